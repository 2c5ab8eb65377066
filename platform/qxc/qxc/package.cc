/*
 * Keeps this host's package record in a JSON file and moves package files between hosts. Local
 * changes to the record go through TalvenorPkgStateSet, which merges members into it. On the
 * receiving host TalvenorPkgUploadAccept yields an id, TalvenorPkgInstallFrom uses it,
 * TalvenorPkgStart marks the package running and TalvenorPkgClean drops the upload. The Remote
 * functions ask another host for such steps, one request each, through Call.
 */
#include "qxc/package.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>

#include "qxc/records.h"
#include "qxc/service.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/random.h"

using talvenor::RandomHex;

namespace UlvoQXC {
namespace {

namespace fs = std::filesystem;

constexpr char kPackageApi[] = "ULVO.Core.Package";
constexpr char kPackageName[] = "Talvenor";

std::string RecordPath() { return talvenor::RootPath("/etc/talvenor/package.json"); }
std::string PkgDir() { return talvenor::RootPath("/var/lib/talvenor/package"); }
std::string UploadDir() { return PkgDir() + "/upload"; }

// The id becomes part of a file name under the upload folder, so only 32 lowercase hex digits
// pass: no separator or dot can lead elsewhere.
bool IsTmpId(const std::string& tmp) {
  static const std::regex kId("[0-9a-f]{32}");
  return std::regex_match(tmp, kId);
}

// Reads a package file: {"package":"Talvenor","version":valid}.
bool ReadPackage(const std::string& path, std::string& version) {
  Json::Value v;
  // The object check comes before the member lookup because jsoncpp refuses a lookup by name on
  // other value types.
  if (!talvenor::JsonFromFile(path, &v) || !v.isObject() || v["package"].asString() != kPackageName) {
    return false;
  }
  // The text is stored before it is judged, so after false `version` may hold a rejected version.
  version = v["version"].asString();
  return PkgVersion(version).isValid();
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
  // Code 402 is the other host's refusal and becomes -2; any other code, or an answer without one
  // (read as 0), becomes -1.
  return out["error"]["code"].asInt() == 402 ? -2 : -1;
}

}  // namespace

int TalvenorPkgStateGet(TalvenorPkgState& state) {
  state = TalvenorPkgState();
  Json::Value v(Json::objectValue);
  // An absent file means the defaults, so its presence is tested first; a file that exists but
  // cannot be used is an error.
  if (access(RecordPath().c_str(), F_OK) == 0 &&
      (!talvenor::JsonFromFile(RecordPath(), &v) || !v.isObject())) {
    return -EINVAL;
  }
  PkgCompatRecord rec;
  if (PkgCompatRecordGet(rec) < 0) return -EINVAL;
  state.installed = v.get("installed", true).asBool();
  // Running depends on installed: {"installed":false,"running":true} reads as not running.
  state.running = state.installed && v.get("running", true).asBool();
  // The version comes from the compatibility record, not from the members read above.
  state.version = rec.installed.str();
  state.volume = v.get("volume", "").asString();
  return 0;
}

bool IsTalvenorPkgRunning() {
  // A record that cannot be read counts as not running, so callers cannot tell the two apart.
  TalvenorPkgState s;
  return TalvenorPkgStateGet(s) == 0 && s.running;
}

bool IsTalvenorPkgInstalled() {
  TalvenorPkgState s;
  return TalvenorPkgStateGet(s) == 0 && s.installed;
}

int TalvenorPkgStateSet(const Json::Value& changes) {
  if (!changes.isObject()) return -EINVAL;
  ScopedRootPrivilege root;
  Json::Value v(Json::objectValue);
  if (access(RecordPath().c_str(), F_OK) == 0 &&
      (!talvenor::JsonFromFile(RecordPath(), &v) || !v.isObject())) {
    return -EINVAL;
  }
  // The merge is one level deep: {"running":true} leaves version and volume as they were, while a
  // nested object would be replaced whole.
  for (const auto& k : changes.getMemberNames()) v[k] = changes[k];
  std::error_code ec;
  // The result is not looked at here; a folder that could not be made shows up as the failed write
  // below.
  fs::create_directories(fs::path(RecordPath()).parent_path(), ec);
  return talvenor::JsonToFile(v, RecordPath(), 0644) ? 0 : -EIO;
}

int TalvenorPkgFile(std::string& path) {
  TalvenorPkgState s;
  if (TalvenorPkgStateGet(s) != 0 || !s.installed) return -ENOENT;
  ScopedRootPrivilege root;
  path = PkgDir() + "/Talvenor.tpkg";
  std::string version;
  // An existing file is reused only while it carries the installed version; after an upgrade from
  // 1.0 to 1.1 the 1.0 file is written anew.
  if (ReadPackage(path, version) && version == s.version) return 0;
  std::error_code ec;
  fs::create_directories(PkgDir(), ec);
  Json::Value pkg(Json::objectValue);
  pkg["package"] = kPackageName;
  pkg["version"] = s.version;
  return talvenor::JsonToFile(pkg, path, 0644) ? 0 : -EIO;
}

int TalvenorPkgUploadAccept(const std::string& stored_path, std::string& tmp) {
  // The stored upload and the package folder are root's.
  ScopedRootPrivilege root;
  std::string version;
  // Checked before anything is copied, so a refused upload leaves no file behind.
  if (!ReadPackage(stored_path, version)) return -2;
  tmp = RandomHex(16);
  if (tmp.empty()) return -EIO;
  std::error_code ec;
  fs::create_directories(UploadDir(), ec);
  // Without an overwrite option an existing target is an error. This call also resets `ec`, so the
  // copy alone decides the result.
  fs::copy_file(stored_path, UploadDir() + "/" + tmp + ".tpkg", ec);
  return ec ? -EIO : 0;
}

int TalvenorPkgInstallFrom(const std::string& tmp, const std::string& volume) {
  static const std::regex kVolume("/volume[0-9]+");
  // The whole text must match: "/volume1" passes, "/volume" and "/volume1/x" do not.
  if (!IsTmpId(tmp) || !std::regex_match(volume, kVolume)) return -2;
  ScopedRootPrivilege root;
  std::error_code ec;
  // is_directory follows links, so a link to a folder has to be ruled out separately.
  if (!fs::is_directory(talvenor::RootPath(volume), ec) || fs::is_symlink(talvenor::RootPath(volume), ec)) {
    return -2;
  }
  std::string version;
  if (!ReadPackage(UploadDir() + "/" + tmp + ".tpkg", version)) return -2;
  Json::Value changes(Json::objectValue);
  changes["installed"] = true;
  // An install leaves the package stopped until TalvenorPkgStart. Only the record changes here;
  // the upload stays until TalvenorPkgClean.
  changes["running"] = false;
  changes["version"] = version;
  changes["volume"] = volume;
  return TalvenorPkgStateSet(changes);
}

int TalvenorPkgClean(const std::string& tmp) {
  if (!IsTmpId(tmp)) return -EINVAL;
  ScopedRootPrivilege root;
  std::string path = UploadDir() + "/" + tmp + ".tpkg";
  // An upload that is already gone counts as dropped, so the call can be repeated.
  return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -errno;
}

int TalvenorPkgStart() {
  // An unreadable record also ends here, as -ENOENT.
  if (!IsTalvenorPkgInstalled()) return -ENOENT;
  Json::Value changes(Json::objectValue);
  changes["running"] = true;
  return TalvenorPkgStateSet(changes);
}

int RemotePkgStatus(const ULVOCred* cred, const ULVOCredSess* sess, const std::string& name,
                    bool& installed, bool& running) {
  Json::Value params(Json::objectValue), out;
  params["name"] = name;
  // The two results are left untouched on failure, and a refusal (-2) is folded into -1.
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
  // Passed on unchanged so that the caller can tell a refused package (-2) from a failed request.
  if (rc != 0) return rc;
  tmp = out["data"]["tmp"].asString();
  // Install and clean both need the id, so a success without one is a failure.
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

}  // namespace UlvoQXC
