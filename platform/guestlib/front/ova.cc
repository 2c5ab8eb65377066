/*
 * Exports a guest in pieces that a caller joins: an OVF descriptor in XML, its disks as
 * stream-optimised VMDK data, and the sending of a file to a cluster member. The descriptor and
 * the disk members are tied together by name and number alone, so both sides must take member
 * names from the same helpers and number the disks from 1 in the same order. A conversion goes
 * through a hidden temporary file beside the archive and is then copied to a byte offset of that
 * archive, which must already exist. An upload gives back a task id, made locally when the target
 * is this host and read from the member's JSON answer otherwise. No state is kept between calls.
 */
#include "guestlib/front/ova.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "guestlib/records/guest.h"
#include "guestlib/records/vdisk.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/faults.h"
#include "qxc/peer/sender.h"
#include "qxc/peer/sender_tls.h"
#include "qxc/store/records.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"
#include "talvenor/random.h"

namespace UlvoQXC {
namespace {

constexpr char kFile[] = "ova.cc";

std::string QemuImgPath() { return "/usr/bin/qemu-img"; }

}  // namespace

namespace Ovf {

// Makes a guest name usable as a single file name of at most 80 bytes. Slashes go first and
// leading dots second, so dots that only become leading once a slash is gone are dropped too:
// "../../etc" turns into "....etc" and then "etc". A name with nothing left becomes "guest".
// Different guests can end up with the same result, so it is no unique key.
std::string OvfVmNameTruncate(const std::string& name) {
  std::string s;
  for (char c : name)
    if (c != '/' && c != '\0') s.push_back(c);
  size_t lead = s.find_first_not_of('.');
  s = lead == std::string::npos ? "" : s.substr(lead);
  if (s.size() > 80) {
    // s[80] is the first byte to be dropped. If it continues a character, the cut moves back to
    // that character's lead byte, which is dropped as well: a three-byte character starting at
    // byte 79 gives a cut of 79.
    size_t cut = 80;
    // Never end inside a UTF-8 sequence: step back over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
  }
  return s.empty() ? "guest" : s;
}

// Builds a printf-style template whose only conversion is the disk number. Per cent signs of the
// name are doubled so that formatting gives them back once: "a%b" yields "a%%b-disk%d.vmdk", which
// formatted with 1 equals OvfDiskMemberName("a%b", 1).
std::string OvfDiskTemplateNameGenerator(const std::string& name) {
  std::string t;
  for (char c : OvfVmNameTruncate(name)) {
    t.push_back(c);
    if (c == '%') t.push_back('%');
  }
  return t + "-disk%d.vmdk";
}

std::string OvfDiskMemberName(const std::string& name, int n) {
  return OvfVmNameTruncate(name) + "-disk" + std::to_string(n) + ".vmdk";
}

namespace {

// Adds the VirtualHardwareSection of a guest to VirtualSystem `vs`: its
// CPUs, its memory and `disks` disks (vmdisk1 onwards).
void AddHardware(xmlNodePtr vs, xmlNsPtr ns, xmlNsPtr rasd, const Json::Value& conf,
                 size_t disks) {
  // The pointer is valid only until the end of the full expression that calls this, which is
  // enough because libxml2 copies the content it is given. Don't keep the result in a variable
  // when the argument is a temporary.
  auto text = [](const std::string& s) { return BAD_CAST s.c_str(); };
  xmlNodePtr hw = xmlNewChild(vs, ns, BAD_CAST "VirtualHardwareSection", nullptr);
  xmlNewChild(hw, ns, BAD_CAST "Info", BAD_CAST "Virtual hardware requirements");
  // One counter runs through all items, so the InstanceID values are unique in the section: 1 for
  // the CPUs, 2 for the memory, 3 onwards for the disks.
  int instance = 1;
  auto item = [&](const char* caption, int type, const std::string& quantity,
                  const char* units) -> xmlNodePtr {
    xmlNodePtr it = xmlNewChild(hw, ns, BAD_CAST "Item", nullptr);
    if (units) xmlNewChild(it, rasd, BAD_CAST "AllocationUnits", BAD_CAST units);
    xmlNewChild(it, rasd, BAD_CAST "ElementName", BAD_CAST caption);
    xmlNewChild(it, rasd, BAD_CAST "InstanceID", text(std::to_string(instance++)));
    xmlNewChild(it, rasd, BAD_CAST "ResourceType", text(std::to_string(type)));
    // An empty quantity leaves the element out; the disks use this, as their size stands in the
    // DiskSection.
    if (!quantity.empty()) xmlNewChild(it, rasd, BAD_CAST "VirtualQuantity", text(quantity));
    return it;
  };
  item("virtual CPUs", 3, std::to_string(conf[DB::_k::vcpu_num].asInt()), "hertz * 10^6");
  // A missing or non-integer size is written as 0 instead of failing the export. The unit is 2^20
  // bytes, so 2048 means 2 GiB.
  long long ram = conf["vram_size"].isIntegral() ? conf["vram_size"].asInt64() : 0;
  item("memory", 4, std::to_string(ram), "byte * 2^20");
  for (size_t i = 0; i < disks; ++i) {
    xmlNodePtr it = item("disk", 17, "", nullptr);
    // The number must match the diskId that write() gives the same disk, hence i + 1 here as
    // there.
    xmlNewChild(it, rasd, BAD_CAST "HostResource", text("ovf:/disk/vmdisk" + std::to_string(i + 1)));
  }
}

// Writes `doc` to `path`, replacing any file there that is not a link:
// 0, -EEXIST for a link, -EIO when it cannot be written.
int SaveDoc(xmlDocPtr doc, const std::string& path) {
  talvenor::ScopedRootIds root;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return -EEXIST;
  ::unlink(path.c_str());
  // libxml2 returns the number of bytes written or -1, so every non-negative count is turned into
  // 0. The 1 asks for indented output.
  return xmlSaveFormatFileEnc(path.c_str(), doc, "UTF-8", 1) < 0 ? -EIO : 0;
}

}  // namespace

// Reads the guest's configuration and disks, builds the whole document in memory and saves it
// last, so a failed lookup leaves the target path untouched. Gives 0, -ENOENT without a
// configuration, -EIO when the disks can't be listed, or the result of SaveDoc.
int OvfWriter::write() {
  Json::Value conf;
  if (vgConfGet(guest_id_, conf) != 0) return -ENOENT;
  std::vector<tagVDisk> all;
  if (vDiskList(guest_id_, all) != 0) return -EIO;
  // Dummy and meta disks are left out before numbering. With a dummy between two real disks, the
  // real ones are still 1 and 2, and the code that packs the members has to skip the same disks.
  std::vector<tagVDisk> disks;
  for (const auto& d : all)
    if (!d.is_dummy && !d.is_meta_disk) disks.push_back(d);
  const std::string name = conf[DB::_k::name].asString();

  // The document owns every node attached to it, so the single xmlFreeDoc at the end releases them
  // all. A return added before that call would leak the tree.
  xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
  xmlNodePtr env = xmlNewNode(nullptr, BAD_CAST "Envelope");
  xmlDocSetRootElement(doc, env);
  // The same namespace is declared twice on purpose: as the default for the elements, and with a
  // prefix for the attributes, since an XML attribute without a prefix belongs to no namespace.
  xmlNsPtr ns = xmlNewNs(env, BAD_CAST "http://schemas.dmtf.org/ovf/envelope/1", nullptr);
  xmlNsPtr ovf = xmlNewNs(env, BAD_CAST "http://schemas.dmtf.org/ovf/envelope/1", BAD_CAST "ovf");
  xmlNsPtr rasd = xmlNewNs(
      env,
      BAD_CAST "http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ResourceAllocationSettingData",
      BAD_CAST "rasd");
  // The root is created without a namespace because a declaration needs a node to hang on; it is
  // put into its own default namespace here.
  xmlSetNs(env, ns);
  xmlNewNsProp(env, ovf, BAD_CAST "version", BAD_CAST "1.0");
  auto text = [](const std::string& s) { return BAD_CAST s.c_str(); };

  xmlNodePtr refs = xmlNewChild(env, ns, BAD_CAST "References", nullptr);
  xmlNodePtr disk_section = xmlNewChild(env, ns, BAD_CAST "DiskSection", nullptr);
  xmlNewChild(disk_section, ns, BAD_CAST "Info", BAD_CAST "Virtual disk information");
  for (size_t i = 0; i < disks.size(); ++i) {
    // This number links the parts of one disk: "file1" joins File and Disk, "vmdisk1" joins Disk
    // and the hardware item, and the href ends in "-disk1.vmdk".
    const std::string n = std::to_string(i + 1);
    xmlNodePtr f = xmlNewChild(refs, ns, BAD_CAST "File", nullptr);
    xmlNewNsProp(f, ovf, BAD_CAST "href", text(OvfDiskMemberName(name, static_cast<int>(i + 1))));
    xmlNewNsProp(f, ovf, BAD_CAST "id", text("file" + n));
    xmlNodePtr d = xmlNewChild(disk_section, ns, BAD_CAST "Disk", nullptr);
    xmlNewNsProp(d, ovf, BAD_CAST "capacity", text(std::to_string(disks[i].size)));
    xmlNewNsProp(d, ovf, BAD_CAST "capacityAllocationUnits", BAD_CAST "byte");
    xmlNewNsProp(d, ovf, BAD_CAST "diskId", text("vmdisk" + n));
    xmlNewNsProp(d, ovf, BAD_CAST "fileRef", text("file" + n));
    xmlNewNsProp(d, ovf, BAD_CAST "populatedSize", text(std::to_string(disks[i].used_size)));
    xmlNewNsProp(d, ovf, BAD_CAST "format",
                 BAD_CAST "vmdk;subformat=streamOptimized");
  }
  xmlNodePtr vs = xmlNewChild(env, ns, BAD_CAST "VirtualSystem", nullptr);
  xmlNewNsProp(vs, ovf, BAD_CAST "id", text(OvfVmNameTruncate(name)));
  xmlNewChild(vs, ns, BAD_CAST "Info", BAD_CAST "A virtual machine");
  // The full, untruncated name goes in here. xmlNewTextChild escapes characters such as "&" and
  // "<", while xmlNewChild expects content that is already escaped.
  xmlNewTextChild(vs, ns, BAD_CAST "Name", text(name));
  AddHardware(vs, ns, rasd, conf, disks.size());
  int rc = SaveDoc(doc, path_);
  xmlFreeDoc(doc);
  return rc;
}

}  // namespace Ovf

namespace {

// Copies all of `in` into `to` from byte `offset` on (copy_file_range, else
// plain reads and writes): true when every byte was written.
bool CopyAt(int in, int to, unsigned long long offset) {
  loff_t src_off = 0;
  // Both offsets are passed explicitly and move forward with each copy, so the descriptors' own
  // positions play no part, and the fallback resumes where copy_file_range stopped. After one full
  // 16 MiB chunk, src_off is 16777216 and dst_off is offset + 16777216.
  loff_t dst_off = static_cast<loff_t>(offset);
  bool ok = true;
  for (;;) {
    ssize_t n = copy_file_range(in, &src_off, to, &dst_off, 1 << 24, 0);
    if (n < 0 && errno == EINTR) continue;
    // Any error but an interruption leads to the fallback, for instance a kernel or file system
    // without support for the call. A real read error shows up again in pread and makes the result
    // false.
    if (n < 0) {
      // Fall back to plain reads and writes.
      char buf[1 << 16];
      for (;;) {
        ssize_t r = pread(in, buf, sizeof(buf), src_off);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) ok = false;
        if (r <= 0) break;
        ssize_t w = pwrite(to, buf, static_cast<size_t>(r), dst_off);
        // A short write counts as a failure and is not continued.
        if (w != r) {
          ok = false;
          break;
        }
        src_off += r;
        dst_off += r;
      }
      break;
    }
    if (n == 0) break;
  }
  return ok;
}

}  // namespace

// Converts the disk into a temporary VMDK and copies that into `archive` from byte `offset` on.
// Gives 0, -EINVAL for bad arguments, -ENOENT for an unknown disk, -EIO for a failed conversion or
// copy, or a code forced by the fault switch. A failed copy may leave part of the data in the
// archive, so its content counts only after 0.
int vDiskConvertTo(const std::string& id, const std::string& archive, const std::string& format,
                   const std::function<void(unsigned long long)>& progress,
                   const std::string& progress_file, unsigned long long offset,
                   const std::string& image_name) {
  int rc = 0;
  if (FaultTake("vDiskConvertTo", &rc)) return rc;
  if (format != "vmdk" || archive.empty() || archive[0] != '/') return -EINVAL;
  tagVDisk disk;
  if (vDiskGet(id, disk) != 0) return -ENOENT;
  const std::string src = vDiskPath(id);
  if (src.empty()) return -ENOENT;
  // The slash is sure to be found, as the path was checked to start with one. "/x.ova" gives an
  // empty directory, which then becomes "/".
  std::string dir = archive.substr(0, archive.rfind('/'));
  if (dir.empty()) dir.assign(1, '/');
  std::string base = image_name.empty() ? "stream.vmdk" : image_name;
  // A slash would move the temporary file out of the archive's directory.
  if (base.find('/') != std::string::npos) return -EINVAL;
  const std::string tmp = dir + "/." + talvenor::NewUuid() + "-" + base;
  // Stays null when no progress file was asked for or it can't be opened; the conversion then runs
  // without one.
  std::ofstream* pf = nullptr;
  std::ofstream pfile;
  if (!progress_file.empty()) {
    talvenor::ScopedRootIds root;
    pfile.open(progress_file, std::ios::trunc);
    if (pfile) pf = &pfile;
  }
  auto on_line = [&](const std::string& line) {
    // qemu-img -p: "    (12.34/100%)"
    size_t open = line.find('(');
    if (open == std::string::npos) return;
    // strtod stops at the slash, so "(12.34/100%)" reads as 12.34. For a disk of 10000 bytes the
    // callback gets 1234: it is told bytes of the disk's size, not per cent or bytes written.
    double pct = std::strtod(line.c_str() + open + 1, nullptr);
    if (pct < 0 || pct > 100) return;
    if (pf) *pf << line << "\n" << std::flush;
    if (progress) progress(static_cast<unsigned long long>(pct * static_cast<double>(disk.size) / 100.0));
  };
  // The disk's file is read in its own format, never guessed: a raw disk
  // holds whatever its guest wrote.
  Json::Value rec;
  if (DB::Dashboard(DB::DashCate::vDisk, id).Get(rec, DB::_k::object) != 0 || !rec.isObject())
    return -ENOENT;
  // Anything other than "raw", a missing value included, is read as qcow2.
  const std::string src_format = rec["file_format"].asString() == "raw" ? "raw" : "qcow2";
  {
    // The converted disk is root's alone from its first byte: qemu-img
    // writes into this file and keeps its mode.
    talvenor::ScopedRootIds root;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -EIO;
    ::close(fd);
  }
  std::string out;
  // -U lets qemu-img open the source although another process, such as a running guest, holds its
  // lock.
  int run = OvaRunChild({QemuImgPath(), "convert", "-p", "-U", "-f", src_format, "-O", "vmdk",
                         "-o", "subformat=streamOptimized", src, tmp},
                        nullptr, on_line, &out);
  talvenor::ScopedRootIds root;
  if (run != 0) {
    talvenor::Log(LOG_ERR, "%s:%d qemu-img convert of [%s] failed: %s", kFile, __LINE__,
                  id.c_str(), talvenor::LogText(out, 512).c_str());
    ::unlink(tmp.c_str());
    return -EIO;
  }
  // Both files are opened before the temporary name is removed. Its data stays readable through
  // the descriptor, and no later return can leave the file behind.
  int in = open(tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // Without O_CREAT and O_TRUNC the archive must exist, and the bytes outside the written range
  // stay as they are.
  int to = open(archive.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  ::unlink(tmp.c_str());
  if (in < 0 || to < 0) {
    if (in >= 0) close(in);
    if (to >= 0) close(to);
    return -EIO;
  }
  bool ok = CopyAt(in, to, offset);
  // Write errors may surface only at the flush or the close, so both count towards the result.
  if (fsync(to) != 0) ok = false;
  close(in);
  if (close(to) != 0) ok = false;
  // Reports the full size once the data is flushed, even if the last line of qemu-img was below
  // 100.
  if (progress && ok) progress(disk.size);
  return ok ? 0 : -EIO;
}

namespace Utils {

namespace {

// Returns the first line of the key file without trailing white space, or "" when the file can't
// be read or the key holds a space or control character. The key becomes part of an HTTP header
// line, which a stray carriage return would break. Callers must treat "" as having no credential.
std::string ClusterKey() {
  talvenor::ScopedRootIds root;
  std::ifstream in(talvenor::RootPath("/etc/talvenor/cluster.key"), std::ios::binary);
  std::string key;
  std::getline(in, key);
  while (!key.empty() && isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
  for (char c : key)
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return "";
  return key;
}

// Write callback of libcurl. Returning less than the size offered makes libcurl abort with a write
// error, which is how an answer above 1 MiB ends the transfer.
size_t Collect(char* ptr, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  if (out->size() + size * n > (1u << 20)) return 0;
  out->append(ptr, size * n);
  return size * n;
}

// The total is 0 until libcurl knows it, hence the check before dividing. 512 of 2048 bytes gives
// 25. The same value may be reported repeatedly, and a non-zero return would abort the transfer.
int OnTransfer(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* cb = static_cast<const std::function<void(int)>*>(user);
  if (*cb && ultotal > 0) (*cb)(static_cast<int>(ulnow * 100 / ultotal));
  return 0;
}

// Posts the file at `path` as multipart field "file" ("export.ova") to the
// upload entry of the member at `ip`:`port` over member TLS as `tls`, with
// the cluster credential `key`, the answer's body into `answer` and the per
// cent sent to `progress`. The transfer's result.
CURLcode PostFile(MemberTlsClient* tls, const std::string& ip, long long port,
                  const std::string& key, const std::string& path,
                  const std::function<void(int)>& progress, std::string* answer) {
  CURLcode cc = CURLE_FAILED_INIT;
  long status = 0;
  // Has to last beyond curl_easy_perform, as libcurl reads the file during the transfer and not
  // when the mime part is set up.
  talvenor::ScopedRootIds root;
  if (CURL* c = curl_easy_init()) {
    curl_slist* connect_to = nullptr;
    const std::string url = MemberTlsSetup(c, tls, ip, port, &connect_to) +
                            "/webapi/entry.cgi?api=ULVO.QXC.Utils&version=1&method=upload";
    std::string cred = "X-Talvenor-Cluster: " + key;
    curl_slist* headers = curl_slist_append(nullptr, cred.c_str());
    // A header name with nothing after the colon removes that header, so curl doesn't wait for a
    // "100 Continue" before sending the body.
    headers = curl_slist_append(headers, "Expect:");
    curl_mime* mime = curl_mime_init(c);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "file");
    curl_mime_filedata(part, path.c_str());
    curl_mime_filename(part, "export.ova");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // "*" turns proxies off for every host, even those set in the environment, so the request goes
    // straight to the member.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    // Limits only the connection phase; a long upload is not cut off by it.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, answer);
    // libcurl calls the progress function only when NOPROGRESS is 0.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnTransfer);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &progress);
    // An HTTP error status still gives CURLE_OK here, so the caller has to judge the answer's
    // body.
    cc = curl_easy_perform(c);
    if (cc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_mime_free(mime);
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
    curl_easy_cleanup(c);
  }
  return cc;
}

}  // namespace

int UploadFileToTargetHost(const std::string& host_id, const std::string& path,
                           std::string& task_id, const std::function<void(int)>& progress) {
  int rc = 0;
  if (FaultTake("UploadFileToTargetHost", &rc)) return rc;
  const std::string self = DB::DBLocalhostID();
  if (self == DB::kErrorPath) return -1;
  // For this host nothing is sent: the task id is made directly for the existing path, and
  // progress jumps to 100.
  if (host_id == self) {
    if (UploadFileTaskIdGenerater(path, task_id) != 0) return -1;
    if (progress) progress(100);
    return 0;
  }
  std::string ip, why;
  long long port = 0;
  MemberTlsClient tls;
  std::string key = ClusterKey();
  if (!Sender(host_id).memberAddress(&ip, &port, &why) || !MemberTlsLoad(&tls, &why) ||
      key.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d No address or credential for host [%s]: %s", kFile, __LINE__,
                  talvenor::LogText(host_id).c_str(),
                  key.empty() ? "no cluster credential" : why.c_str());
    return -1;
  }
  std::string answer;
  const CURLcode cc = PostFile(&tls, ip, port, key, path, progress, &answer);
  std::fill(key.begin(), key.end(), '\0');
  Json::Value out;
  // Success needs a finished transfer, a JSON object with a true "success" and a non-empty string
  // as task id. task_id is written only after all of these hold.
  if (cc != CURLE_OK || !talvenor::JsonParse(answer, &out) || !out.isObject() ||
      !out["success"].asBool() || !out["data"]["task_id"].isString() ||
      out["data"]["task_id"].asString().empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Upload of [%s] to host [%s] failed: %s %s", kFile, __LINE__,
                  path.c_str(), talvenor::LogText(host_id).c_str(), curl_easy_strerror(cc),
                  talvenor::LogText(answer, 256).c_str());
    return -1;
  }
  task_id = out["data"]["task_id"].asString();
  if (progress) progress(100);
  return 0;
}

// Decodes %XX in a single pass: "a%2Fb" becomes "a/b", while "%2541" becomes "%41" and is not
// decoded again. A "+" stays a plus. The result may hold slashes or NUL bytes, so checks on a path
// belong after this call. On a malformed escape it returns false and leaves `out` unchanged.
bool UrlDecode(const std::string& in, std::string& out) {
  std::string s;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      s.push_back(in[i]);
      continue;
    }
    // Both digits must lie inside the string: "%41" passes with i + 2 = 2 and size 3, while "a%2"
    // fails with 3 >= 3. Checking the digits first also keeps std::stoi from throwing.
    if (i + 2 >= in.size() || !isxdigit(static_cast<unsigned char>(in[i + 1])) ||
        !isxdigit(static_cast<unsigned char>(in[i + 2])))
      return false;
    s.push_back(static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16)));
    i += 2;
  }
  out = s;
  return true;
}

}  // namespace Utils
}  // namespace UlvoQXC
