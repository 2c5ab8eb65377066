/*
 * Keeps this host's record of the Talvenor package and moves package files between hosts. The
 * record is one JSON file: readers build a state or compatibility view of it, and changes are
 * merged in through TalvenorPkgStateSet. A package file is accepted once its description gives the
 * right name and a valid version; installing then writes INFO and marks the record installed but
 * stopped, and starting is a separate change of the record. Files reach another host in two ways:
 * with a credential session, or as a cluster member with the cluster key. Both upload first, get
 * an id back, and pass that id to the install and clean-up calls.
 */
#include "qxc/cluster/package.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/faults.h"
#include "qxc/cluster/member_upkeep.h"
#include "qxc/store/records.h"
#include "qxc/peer/sender.h"
#include "qxc/peer/sender_tls.h"
#include "qxc/services/service.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"
#include "talvenor/random.h"

using talvenor::RandomHex;

namespace UlvoQXC {
namespace {

namespace fs = std::filesystem;

constexpr char kPackageApi[] = "ULVO.Core.Package";
constexpr char kPackageName[] = "Talvenor";

// A host without this file is in a valid state: TalvenorPkgStateGet then takes the package as
// installed and running.
std::string RecordPath() { return talvenor::RootPath("/etc/talvenor/package.json"); }
std::string PkgDir() { return talvenor::RootPath("/var/lib/talvenor/package"); }
std::string UploadDir() { return PkgDir() + "/upload"; }

// The id becomes part of a file name under the upload folder. Matching the whole text against 32
// lowercase hex digits keeps slashes and dots out of that path.
bool IsTmpId(const std::string& tmp) {
  static const std::regex kId("[0-9a-f]{32}");
  return std::regex_match(tmp, kId);
}

// What a package file says about itself.
struct PackageDesc {
  std::string version;
  std::string firmware;  // "" when the file names none
};

constexpr size_t kTarBlock = 512;
// These two limits bound the work ReadTarMember does on an unknown file: the memory taken for the
// wanted member, and the number of headers walked before giving up.
constexpr size_t kMaxInfo = 64 * 1024;
constexpr int kMaxTarMembers = 4096;

// Octal number of a tar header field (NUL or space ended); false when it is
// not one.
bool TarOctal(const char* field, size_t len, unsigned long long* out) {
  // Leading spaces are skipped, then digits are gathered up to the first other character. The
  // field "0000644" with its closing NUL gives 420.
  unsigned long long v = 0;
  size_t i = 0;
  while (i < len && field[i] == ' ') ++i;
  size_t digits = 0;
  for (; i < len && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
    // Above this value the shift by three bits would drop the top ones. A 12-character field holds
    // at most 36 bits, so this matters for longer fields.
    if (v > (~0ULL >> 3)) return false;
    v = v * 8 + static_cast<unsigned>(field[i] - '0');
  }
  // A blank field is an error, not zero, so a header without a size or checksum is refused.
  if (digits == 0) return false;
  for (; i < len; ++i) {
    if (field[i] != ' ' && field[i] != '\0') return false;
  }
  *out = v;
  return true;
}

// The text of member `name` of the tar archive at `path`, at most kMaxInfo
// bytes. False for anything that is not a well-formed archive holding it as
// a regular file.
bool ReadTarMember(const std::string& path, const std::string& name, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const unsigned long long total = static_cast<unsigned long long>(in.tellg());
  in.seekg(0);
  // Offset of the next unread byte. It stays at or below total on every path, so total - at cannot
  // wrap around.
  unsigned long long at = 0;
  char h[kTarBlock];
  for (int n = 0; n < kMaxTarMembers && at + kTarBlock <= total; ++n) {
    if (!in.read(h, kTarBlock)) return false;
    at += kTarBlock;
    bool zero = true;
    for (char c : h) zero = zero && c == 0;
    if (zero) return false;  // end of archive
    // Five characters are compared, without the byte after them, so both the POSIX and the GNU
    // spelling of the magic pass.
    if (std::memcmp(h + 257, "ustar", 5) != 0) return false;
    unsigned long long sum = 0, want = 0;
    // The tar checksum is the sum of all header bytes with its own eight bytes (148 to 155)
    // counted as spaces. The bytes are added unsigned, since a signed char would change the sum
    // for names outside ASCII.
    for (size_t i = 0; i < kTarBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    if (!TarOctal(h + 148, 8, &want) || want != sum) return false;
    unsigned long long size = 0;
    // Comparing the size with what is left of the file, before it is rounded up below, keeps that
    // rounding from overflowing.
    if (!TarOctal(h + 124, 12, &size) || size > total - at) return false;
    // A name of exactly 100 characters fills its field without a closing NUL, hence the bounded
    // length.
    const std::string member(h, strnlen(h, 100));
    const char type = h[156];
    // Old archives mark a regular file with a NUL type instead of '0', and packing the folder "."
    // puts "./" before each name.
    if ((type == '0' || type == '\0') && (member == name || member == "./" + name)) {
      if (size > kMaxInfo) return false;
      text->assign(size, '\0');
      // A short read answers false after the text was already resized, so its content counts on
      // true alone.
      return static_cast<bool>(in.read(text->data(), static_cast<std::streamsize>(size)));
    }
    // Member data fills whole blocks: 700 bytes take (700 + 511) / 512 = 2 blocks, so 1024 bytes
    // are skipped; an empty member skips none.
    const unsigned long long skip = (size + kTarBlock - 1) / kTarBlock * kTarBlock;
    if (skip > total - at) return false;
    at += skip;
    in.seekg(static_cast<std::streamoff>(at));
  }
  // Reached when the file ends without a closing zero block, or when the member limit is used up.
  return false;
}

// key="value" lines (quotes optional) into `out`.
void ParseInfo(const std::string& text, std::map<std::string, std::string>& out) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first '=' splits the line, so a value may hold more of them. Lines without a key are
    // passed over, and a key given twice keeps its last value.
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string value = line.substr(eq + 1);
    // The length test keeps a value that is a single quote character from counting as both the
    // opening and the closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    out[line.substr(0, eq)] = value;
  }
}

// Reads a package file: a tar archive whose INFO names package "Talvenor"
// and a valid version (optional firmware), or the older description
// {"package":"Talvenor","version","firmware"} of at most 1 MiB.
bool ReadPackageDesc(const std::string& path, PackageDesc* desc) {
  std::string info;
  std::map<std::string, std::string> kv;
  // An archive whose INFO is read but names the wrong package is refused below; it is not tried
  // again as JSON.
  if (ReadTarMember(path, "INFO", &info)) {
    ParseInfo(info, kv);
  } else {
    struct stat st;
    Json::Value v;
    // The size is checked before parsing, so a large file that is not a package is never loaded
    // whole as JSON.
    if (stat(path.c_str(), &st) != 0 || st.st_size > (1 << 20) || !talvenor::JsonFromFile(path, &v) ||
        !v.isObject()) {
      return false;
    }
    for (const char* k : {"package", "version", "firmware"}) {
      if (v[k].isString()) kv[k] = v[k].asString();
    }
  }
  // Looking up a missing key yields an empty string here, so a description without a package name
  // fails the same test as a wrong one.
  if (kv["package"] != kPackageName || !PkgVersion(kv["version"]).isValid()) return false;
  desc->version = kv["version"];
  // A firmware that does not parse is dropped without refusing the package; InstallPackageFile
  // then falls back to the host's own version.
  desc->firmware = PkgVersion(kv["firmware"]).isValid() ? kv["firmware"] : "";
  return true;
}

bool ReadPackage(const std::string& path, std::string& version) {
  PackageDesc d;
  if (!ReadPackageDesc(path, &d)) return false;
  version = d.version;
  return true;
}

// One tar header block for a regular file.
std::string TarHeader(const std::string& name, size_t size) {
  // Starting from zeros leaves the unused fields empty and closes the name, which is cut to 99
  // characters for that reason.
  std::string h(kTarBlock, '\0');
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 99));
  std::snprintf(h.data() + 100, 8, "%07o", 0644);
  std::snprintf(h.data() + 108, 8, "%07o", 0);
  std::snprintf(h.data() + 116, 8, "%07o", 0);
  std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h.data() + 136, 12, "%011llo", static_cast<unsigned long long>(time(nullptr)));
  h[156] = '0';
  // The literal is in two pieces because "\000" in one piece would be read as a single octal
  // escape. Together they give the eight bytes of magic and version.
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  // The checksum field has to hold spaces while the sum is taken, the same rule ReadTarMember
  // checks by. At most 512 * 255 = 130560 can result, which fits the six octal digits.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

// A package archive holding only INFO.
std::string MakePackageArchive(const std::string& version, const std::string& firmware) {
  std::string info = "package=\"Talvenor\"\nversion=\"" + version + "\"\n";
  if (!firmware.empty()) info += "firmware=\"" + firmware + "\"\n";
  std::string out = TarHeader("INFO", info.size()) + info;
  // Pads INFO to a whole block. Version 1.2.3 without firmware makes 35 bytes of INFO, so 477
  // zeros follow; the outer modulo adds nothing when the text already ends on a block.
  out.append((kTarBlock - info.size() % kTarBlock) % kTarBlock, '\0');
  // Two zero blocks mark the end of a tar archive.
  out.append(2 * kTarBlock, '\0');
  return out;
}

// One request to the other host; 0 with the answer envelope in `out`.
int Call(const ULVOCred* cred, const ULVOCredSess* sess, const std::string& method,
         const Json::Value& params, Json::Value& out, const std::string& upload = "") {
  out = Json::Value();
  ULVO::CredRequest call;
  if (!ULVO::CredRequest::CreateWebAPIRequest(call, cred, sess, kPackageApi, 1, method, params)) {
    return -1;
  }
  call.SetEncryptMode(2);
  call.SetResponseTimeout(600);
  if (!upload.empty() && !call.SetUploadFile(upload, "file")) return -1;
  if (!call.Process(true, 0) || !talvenor::JsonParse(call.GetResponse(), &out) || !out.isObject()) {
    talvenor::Log(LOG_ERR, "%s:%d Package request [%s] failed [%d]", __FILE__, __LINE__,
                  method.c_str(), call.GetError());
    return -1;
  }
  if (out["success"].asBool()) return 0;
  // Error code 402 from the other host is kept apart as -2. RemotePkgUpload and RemotePkgInstall
  // pass it on, while the other remote calls turn every failure into -1.
  return out["error"]["code"].asInt() == 402 ? -2 : -1;
}

// The NAS OS version number of this host: its version text after "NXO ".
std::string HostNxoVersion() {
  // A text such as "NXO 7.2" gives "7.2"; one without "NXO " gives an empty string, which callers
  // treat as an unknown version.
  const std::string ver = UlvoConf::Info("ver", "");
  return ver.find("NXO ") != std::string::npos && ver.size() > 4 ? ver.substr(4) : "";
}

std::string InfoPath() { return talvenor::RootPath("/var/packages/Talvenor/INFO"); }

// Installs the package file at `path` onto `volume` ("/volumeN" present under
// the root, no link): the record says installed (stopped) with its version
// and volume, and INFO is written. -2 for a bad volume or package.
int InstallPackageFile(const std::string& path, const std::string& volume) {
  static const std::regex kVolume("/volume[0-9]+");
  // The whole text must match, so an empty volume or a folder below a volume answers -2.
  // TalvenorPkgInstallIfNeeded relies on this when it finds no volume.
  if (!std::regex_match(volume, kVolume)) return -2;
  ScopedRootPrivilege root;
  std::error_code ec;
  if (!fs::is_directory(talvenor::RootPath(volume), ec) || fs::is_symlink(talvenor::RootPath(volume), ec)) {
    return -2;
  }
  PackageDesc desc;
  if (!ReadPackageDesc(path, &desc)) return -2;
  const std::string& version = desc.version;
  // The package's own firmware wins over the host's version. When neither is valid, the firmware
  // line is left out of INFO.
  const std::string firmware = desc.firmware.empty() ? HostNxoVersion() : desc.firmware;
  fs::create_directories(fs::path(InfoPath()).parent_path(), ec);
  std::string info = "package=\"Talvenor\"\nversion=\"" + version + "\"\n";
  if (PkgVersion(firmware).isValid()) info += "firmware=\"" + firmware + "\"\n";
  // INFO is written before the record, so when it cannot be written the record keeps its former
  // state.
  if (!talvenor::WriteFileAtomic(InfoPath(), info, 0644)) return -EIO;
  // Just these four keys change; the latest versions learned from other members stay in the
  // record.
  Json::Value changes(Json::objectValue);
  changes["installed"] = true;
  changes["running"] = false;
  changes["version"] = version;
  changes["volume"] = volume;
  return TalvenorPkgStateSet(changes);
}

// key="value" lines of the installed package's INFO; false when absent.
bool ReadInfo(std::map<std::string, std::string>& out) {
  std::ifstream in(InfoPath());
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  ParseInfo(ss.str(), out);
  return true;
}

// The cluster credential of this host ("" when none).
std::string ClusterKeyText() {
  ScopedRootPrivilege root;
  std::ifstream in(talvenor::RootPath("/etc/talvenor/cluster.key"), std::ios::binary);
  std::string key;
  std::getline(in, key);
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
  // The key is sent as an HTTP header value, where a control character could end the line early. A
  // key with a space or control byte inside it therefore counts as no key at all.
  for (char c : key) {
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return "";
  }
  return key;
}

// Returning fewer bytes than offered makes curl abort the transfer with a write error, so an
// answer above 1 MiB fails the upload instead of filling memory.
size_t CollectAnswer(char* ptr, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  if (out->size() + size * n > (1u << 20)) return 0;
  out->append(ptr, size * n);
  return size * n;
}

// Posts `file` as a web-API upload (multipart part "file") of `api` /
// `method` to member `host_id` with the cluster credential. True with the
// answer envelope in `out`.
bool UploadToHost(const std::string& host_id, const std::string& api, const std::string& method,
                  const std::string& file, Json::Value& out) {
  std::string ip, why;
  long long port = 0;
  MemberTlsClient tls;
  std::string key = ClusterKeyText();
  if (!Sender(host_id).memberAddress(&ip, &port, &why) || !MemberTlsLoad(&tls, &why) ||
      key.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d No address or credential for host [%s]: %s", __FILE__,
                  __LINE__, talvenor::LogText(host_id).c_str(),
                  key.empty() ? "no cluster credential" : why.c_str());
    return false;
  }
  std::string answer;
  // Starts as a failure so that a handle curl could not create is reported through the same check
  // as a failed transfer.
  CURLcode cc = CURLE_FAILED_INIT;
  {
    // The package file is root's; curl opens it while sending.
    ScopedRootPrivilege root;
    if (CURL* c = curl_easy_init()) {
      curl_slist* connect_to = nullptr;
      const std::string url = MemberTlsSetup(c, &tls, ip, port, &connect_to) +
                              "/webapi/entry.cgi?api=" + api + "&version=1&method=" + method;
      std::string cred = "X-Talvenor-Cluster: " + key;
      curl_slist* headers = curl_slist_append(nullptr, cred.c_str());
      // An empty Expect header stops curl from asking for "100 Continue" and waiting for it before
      // it sends a large body.
      headers = curl_slist_append(headers, "Expect:");
      curl_mime* mime = curl_mime_init(c);
      curl_mimepart* part = curl_mime_addpart(mime);
      curl_mime_name(part, "file");
      curl_mime_filedata(part, file.c_str());
      curl_mime_filename(part, "Talvenor.tpkg");
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      // Keeps curl from using signals for its timeouts, which is needed when other threads run in
      // the process.
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
      // Ignores proxy settings from the environment, so the request with the cluster key goes
      // straight to the member.
      curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 5L);
      curl_easy_setopt(c, CURLOPT_TIMEOUT, 600L);
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CollectAnswer);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
      cc = curl_easy_perform(c);
      // The lists and the form are freed after the transfer because curl keeps pointers to them
      // and makes no copy.
      curl_mime_free(mime);
      curl_slist_free_all(headers);
      curl_slist_free_all(connect_to);
      curl_easy_cleanup(c);
    }
  }
  std::fill(key.begin(), key.end(), '\0');
  // True means that a JSON object came back, not that the member accepted the file; the caller
  // still has to look at "success".
  if (cc != CURLE_OK || !talvenor::JsonParse(answer, &out) || !out.isObject()) {
    talvenor::Log(LOG_ERR, "%s:%d Upload to host [%s] failed: %s", __FILE__, __LINE__,
                  talvenor::LogText(host_id).c_str(), curl_easy_strerror(cc));
    return false;
  }
  return true;
}

// One request to member `host_id`; true on a success answer.
bool CallHost(const std::string& host_id, const std::string& api, const std::string& method,
              const Json::Value& params) {
  UlvoDRCore::Request rq;
  rq.setAPI(api);
  rq.setVersion(1);
  rq.setMethod(method);
  rq.addParam(params);
  rq.setTimeout(600);
  return Sender(host_id).process(rq).isSuccess();
}

}  // namespace

int TalvenorPkgStateGet(TalvenorPkgState& state) {
  state = TalvenorPkgState();
  Json::Value v(Json::objectValue);
  // A missing record is fine and leaves the defaults below, but one that exists and does not parse
  // is an error, so damage is not mistaken for a fresh host.
  if (access(RecordPath().c_str(), F_OK) == 0 &&
      (!talvenor::JsonFromFile(RecordPath(), &v) || !v.isObject())) {
    return -EINVAL;
  }
  PkgCompatRecord rec;
  if (PkgCompatRecordGet(rec) < 0) return -EINVAL;
  state.installed = v.get("installed", true).asBool();
  // A package that is not installed never reads as running, whatever the record says.
  state.running = state.installed && v.get("running", true).asBool();
  state.version = rec.installed.str();
  state.volume = v.get("volume", "").asString();
  return 0;
}

// A record that cannot be read counts as not running, so callers cannot tell an error from a
// stopped package here.
bool IsTalvenorPkgRunning() {
  TalvenorPkgState s;
  return TalvenorPkgStateGet(s) == 0 && s.running;
}

bool IsTalvenorPkgInstalled() {
  TalvenorPkgState s;
  return TalvenorPkgStateGet(s) == 0 && s.installed;
}

// Merges the given keys over the stored ones and writes the whole record back. A record that does
// not parse is refused, not replaced, since replacing it would lose the keys the caller did not
// name.
int TalvenorPkgStateSet(const Json::Value& changes) {
  if (!changes.isObject()) return -EINVAL;
  ScopedRootPrivilege root;
  Json::Value v(Json::objectValue);
  if (access(RecordPath().c_str(), F_OK) == 0 &&
      (!talvenor::JsonFromFile(RecordPath(), &v) || !v.isObject())) {
    return -EINVAL;
  }
  for (const auto& k : changes.getMemberNames()) v[k] = changes[k];
  std::error_code ec;
  fs::create_directories(fs::path(RecordPath()).parent_path(), ec);
  return talvenor::JsonToFile(v, RecordPath(), 0644) ? 0 : -EIO;
}

// Supplies a file to send to other hosts. The kept file is reused while its version equals the
// recorded one; otherwise a small archive with just INFO is made in its place.
int TalvenorPkgFile(std::string& path) {
  TalvenorPkgState s;
  if (TalvenorPkgStateGet(s) != 0 || !s.installed) return -ENOENT;
  ScopedRootPrivilege root;
  path = PkgDir() + "/Talvenor.tpkg";
  std::string version;
  if (ReadPackage(path, version) && version == s.version) return 0;
  std::error_code ec;
  fs::create_directories(PkgDir(), ec);
  std::map<std::string, std::string> kv;
  ReadInfo(kv);
  std::string firmware = kv.count("firmware") && PkgVersion(kv["firmware"]).isValid() ? kv["firmware"] : "";
  return talvenor::WriteFileAtomic(path, MakePackageArchive(s.version, firmware), 0644) ? 0 : -EIO;
}

int TalvenorPkgUploadAccept(const std::string& stored_path, std::string& tmp) {
  // The stored upload and the package folder are root's.
  ScopedRootPrivilege root;
  std::string version;
  if (!ReadPackage(stored_path, version)) return -2;
  // The random id names the copy and is what TalvenorPkgInstallFrom and TalvenorPkgClean take
  // later. The uploaded original is left where it is.
  tmp = RandomHex(16);
  if (tmp.empty()) return -EIO;
  std::error_code ec;
  fs::create_directories(UploadDir(), ec);
  // The folder's creation is not checked on its own: without the folder this copy fails, and its
  // error gives -EIO.
  fs::copy_file(stored_path, UploadDir() + "/" + tmp + ".tpkg", ec);
  return ec ? -EIO : 0;
}

int TalvenorPkgInstallFrom(const std::string& tmp, const std::string& volume) {
  if (!IsTmpId(tmp)) return -2;
  return InstallPackageFile(UploadDir() + "/" + tmp + ".tpkg", volume);
}

// A file that is already gone counts as removed, so the clean-up can be repeated. Installing does
// not delete the upload, which is why this call is needed after it.
int TalvenorPkgClean(const std::string& tmp) {
  if (!IsTmpId(tmp)) return -EINVAL;
  ScopedRootPrivilege root;
  std::string path = UploadDir() + "/" + tmp + ".tpkg";
  return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -errno;
}

// Sets the running flag and nothing else. An unreadable record answers -ENOENT, the same as a
// package that is not installed.
int TalvenorPkgStart() {
  if (!IsTalvenorPkgInstalled()) return -ENOENT;
  Json::Value changes(Json::objectValue);
  changes["running"] = true;
  return TalvenorPkgStateSet(changes);
}

int RemotePkgStatus(const ULVOCred* cred, const ULVOCredSess* sess, const std::string& name,
                    bool& installed, bool& running) {
  Json::Value params(Json::objectValue), out;
  params["name"] = name;
  // The outputs are written after this check, so they keep their former values on failure. A flag
  // missing from the answer reads as false.
  if (Call(cred, sess, "status", params, out) != 0 || !out["data"].isObject()) return -1;
  installed = out["data"]["installed"].asBool();
  running = out["data"]["running"].asBool();
  return 0;
}

int RemotePkgUpload(const ULVOCred* cred, const ULVOCredSess* sess, std::string& tmp) {
  std::string path;
  if (TalvenorPkgFile(path) != 0) return -1;
  Json::Value out;
  int rc = Call(cred, sess, "upload", Json::Value(Json::objectValue), out, path);
  if (rc != 0) return rc;
  tmp = out["data"]["tmp"].asString();
  // A success answer without an id is a failure, because neither install nor clean could name the
  // file.
  return tmp.empty() ? -1 : 0;
}

int RemotePkgInstall(const ULVOCred* cred, const ULVOCredSess* sess, const std::string& tmp,
                     const std::string& volume) {
  Json::Value params(Json::objectValue), out;
  params["tmp"] = tmp;
  params["volume_path"] = volume;
  return Call(cred, sess, "install", params, out);
}

int RemotePkgClean(const ULVOCred* cred, const ULVOCredSess* sess, const std::string& tmp) {
  Json::Value params(Json::objectValue), out;
  params["tmp"] = tmp;
  return Call(cred, sess, "clean", params, out) == 0 ? 0 : -1;
}

int RemotePkgStart(const ULVOCred* cred, const ULVOCredSess* sess, const std::string& name) {
  Json::Value params(Json::objectValue), out;
  params["name"] = name;
  return Call(cred, sess, "start", params, out) == 0 ? 0 : -1;
}

// Text that does not parse leaves the former value in place and answers false; SetCompLatest works
// the same way.
bool TalvenorPkgCompatibilityRecord::SetVerLatest(const std::string& text) {
  TalvenorPkgVer v(text);
  if (!v.IsValid()) return false;
  pkg_version_latest = v;
  return true;
}

bool TalvenorPkgCompatibilityRecord::SetCompLatest(const std::string& text) {
  TalvenorPkgVer v(text);
  if (!v.IsValid()) return false;
  pkg_compatible_latest = v;
  return true;
}

int TalvenorPkgInfoGet(TalvenorPkgInfo& info) {
  TalvenorPkgState state;
  if (TalvenorPkgStateGet(state) != 0) return -EINVAL;
  if (!state.installed) return -2;
  std::map<std::string, std::string> kv;
  // The result is ignored on purpose of the fallbacks below: without INFO the map stays empty, and
  // the record's version and the host's own version are used.
  ReadInfo(kv);
  TalvenorPkgInfo got;
  got.version = TalvenorPkgVer(kv.count("version") ? kv["version"] : state.version);
  got.firmware = TalvenorPkgVer(kv.count("firmware") ? kv["firmware"] : HostNxoVersion());
  got.nxo_version = TalvenorPkgVer(HostNxoVersion());
  // The values are gathered in a local first, so the caller's info changes only when all three
  // versions are valid.
  if (!got.version.IsValid() || !got.firmware.IsValid() || !got.nxo_version.IsValid()) return -EINVAL;
  info = got;
  return 0;
}

int TalvenorPkgCompatRecordGet(TalvenorPkgCompatibilityRecord& rec) {
  PkgCompatRecord r;
  if (PkgCompatRecordGet(r) != 0) return -EINVAL;
  rec.pkg_version = TalvenorPkgVer(r.installed.str());
  rec.pkg_version_latest = TalvenorPkgVer(r.latest.str());
  rec.pkg_compatible = TalvenorPkgVer(r.compatible.str());
  rec.pkg_compatible_latest = TalvenorPkgVer(r.latest_compatible.str());
  return 0;
}

int TalvenorPkgCompatRecordUpdate(const TalvenorPkgCompatibilityRecord& rec) {
  int fault = 0;
  if (FaultTake("TalvenorPkgCompatRecordUpdate", &fault)) return fault;
  if (!rec.pkg_version_latest.IsValid() || !rec.pkg_compatible_latest.IsValid()) return -EINVAL;
  TalvenorPkgCompatibilityRecord stored;
  if (TalvenorPkgCompatRecordGet(stored) != 0) return -EINVAL;
  Json::Value changes(Json::objectValue);
  // The latest values can only rise here, each judged on its own: with 2.0 stored, a received 1.9
  // is ignored while a newer compatible version in the same record is still taken. A stored value
  // that is not valid gives way to the received one.
  if (!stored.pkg_version_latest.IsValid() || stored.pkg_version_latest < rec.pkg_version_latest) {
    changes["latest"] = rec.pkg_version_latest.ToString();
  }
  if (!stored.pkg_compatible_latest.IsValid() || stored.pkg_compatible_latest < rec.pkg_compatible_latest) {
    changes["latest_compatible"] = rec.pkg_compatible_latest.ToString();
  }
  if (changes.empty()) return 0;
  return TalvenorPkgStateSet(changes) == 0 ? 0 : -EIO;
}

// Sets both latest values back to what this host itself has. TalvenorPkgCompatRecordUpdate cannot
// lower them, so this has to run first when they should go down, as after the newest member left.
int TalvenorPkgCompatRecordReset() {
  TalvenorPkgCompatibilityRecord stored;
  if (TalvenorPkgCompatRecordGet(stored) != 0) return -EINVAL;
  Json::Value changes(Json::objectValue);
  changes["latest"] = stored.pkg_version.ToString();
  changes["latest_compatible"] = stored.pkg_compatible.ToString();
  return TalvenorPkgStateSet(changes) == 0 ? 0 : -EIO;
}

bool TalvenorPkgPushUpload(const std::string& host_id, std::string& task_id) {
  int fault = 0;
  if (FaultTake("TalvenorPkgPushUpload", &fault)) return false;
  std::string path;
  if (TalvenorPkgFile(path) != 0) return false;
  Json::Value out;
  // Two failures are told apart by the helper but not here: no usable answer, and an answer that
  // says the upload was refused.
  if (!UploadToHost(host_id, "ULVO.QXC.Utils", "upload", path, out) || !out["success"].asBool()) {
    return false;
  }
  const Json::Value& id = out["data"]["task_id"];
  if (!id.isString() || id.asString().empty()) return false;
  task_id = id.asString();
  return true;
}

bool TalvenorPkgPushInstall(const std::string& host_id, const std::string& task_id,
                            const std::string& volume_path) {
  Json::Value params(Json::objectValue);
  params["task_id"] = task_id;
  params["volume_path"] = volume_path;
  return CallHost(host_id, kPackageApi, "install", params);
}

// Goes to the API that took the upload in TalvenorPkgPushUpload, not to the package API that the
// install request uses.
bool TalvenorPkgPushClean(const std::string& host_id, const std::string& task_id) {
  Json::Value params(Json::objectValue);
  params["task_id"] = task_id;
  return CallHost(host_id, "ULVO.QXC.Utils", "upload_clean", params);
}

int TalvenorPkgInstallFromTask(const std::string& task_id, const std::string& volume) {
  // The id is put into the path of the upload record, so dots and slashes are not allowed in it.
  static const std::regex kTaskId("[A-Za-z0-9_]{1,64}");
  if (!std::regex_match(task_id, kTaskId)) return -2;
  ScopedRootPrivilege root;
  Json::Value rec;
  const std::string rec_path = talvenor::RootPath("/var/lib/talvenor/qxc/uploads/" + task_id + ".json");
  if (!talvenor::JsonFromFile(rec_path, &rec) || !rec.isObject() || !rec["path"].isString()) return -2;
  const std::string path = rec["path"].asString();
  // Only a plain file of this host's root, not followed through a link, and
  // small enough to be a package description.
  const std::string root_prefix = talvenor::RootPath("/");
  struct stat st;
  if (path.compare(0, root_prefix.size(), root_prefix) != 0 || path.find("/../") != std::string::npos ||
      lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) {
    return -2;
  }
  return InstallPackageFile(path, volume);
}

int TalvenorPkgInstallIfNeeded(const std::string& path) {
  TalvenorPkgState state;
  if (TalvenorPkgStateGet(state) != 0) return -EINVAL;
  if (state.installed) return 0;
  // An empty path means the package file that TalvenorPkgFile keeps on this host.
  const std::string file = path.empty() ? PkgDir() + "/Talvenor.tpkg" : path;
  std::string volume = state.volume;
  if (volume.empty()) {
    ScopedRootPrivilege root;
    std::error_code ec;
    // Without a recorded volume, the lowest-numbered real directory from /volume1 to /volume99 is
    // taken. When there is none, the volume stays empty and the install below answers -2.
    for (int i = 1; i < 100 && volume.empty(); ++i) {
      std::string v = "/volume" + std::to_string(i);
      if (fs::is_directory(talvenor::RootPath(v), ec) && !fs::is_symlink(talvenor::RootPath(v), ec)) volume = v;
    }
  }
  int rc = InstallPackageFile(file, volume);
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Package install from [%s] on [%s] failed [%d]", __FILE__, __LINE__,
                  talvenor::LogText(file).c_str(), talvenor::LogText(volume).c_str(), rc);
  }
  return rc;
}

}  // namespace UlvoQXC
