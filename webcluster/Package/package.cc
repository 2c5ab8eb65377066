/*
 * Answers which package versions this host has, brings the package to another host or installs it
 * here, and reads and updates the compatibility record. The handlers keep no state of their own:
 * the installed package and the stored record are read again for each request. Pushing is a chain
 * of remote steps joined by one task id, and updating the record is a read, change and store on a
 * local copy.
 */
#include "Package/package.h"

#include <syslog.h>

#include <string>

#include "qxc/cluster/package.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoQXCWebAPI {
namespace {

constexpr const char* kSrc = "Package/package";

}  // namespace

// Answers the package, firmware and NAS OS versions of this host.
void PackageAPI::InfoGet(ULVO::APIRequest*, ULVO::APIResponse* response) {
  UlvoQXC::TalvenorPkgInfo info;
  const int rc = UlvoQXC::TalvenorPkgInfoGet(info);
  // -2 is tested before the general negative case because it has its own answer, 1002; any other
  // negative result becomes 401.
  if (rc == -2) {
    response->SetError(1002, Json::Value());
    return;
  }
  if (rc < 0) {
    response->SetError(401, Json::Value());
    return;
  }
  Json::Value out(Json::objectValue);
  out["version"] = info.version.ToString();
  out["firmware"] = info.firmware.ToString();
  out["nxo_version"] = info.nxo_version.ToString();
  response->SetSuccess(out);
}

// Pushes this host's package to "host_id": upload, install, clean, stopping
// at the first step that fails.
void PackageAPI::PullRequest(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto host = request->GetAndCheckString("host_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  auto volume = request->GetAndCheckString("volume_path", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  if (host.IsInvalid() || volume.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", kSrc, __LINE__,
                  talvenor::RedactedText(request->GetParam("")).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  const std::string host_id = host.Get();
  const std::string volume_path = volume.Get();
  // Checked before the other host is contacted, since the package to upload is the one installed
  // here.
  if (!UlvoQXC::IsTalvenorPkgInstalled()) {
    talvenor::Log(LOG_ERR, "%s:%d Package is not installed", kSrc, __LINE__);
    response->SetError(1002, Json::Value());
    return;
  }
  // Filled by the upload and handed to the install and clean steps, which use it to refer to that
  // same upload. The three calls therefore cannot be reordered.
  std::string task_id;
  if (!UlvoQXC::TalvenorPkgPushUpload(host_id, task_id)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to upload package to host %s", kSrc, __LINE__,
                  talvenor::LogText(host_id).c_str());
    response->SetError(1003, Json::Value());
    return;
  }
  if (!UlvoQXC::TalvenorPkgPushInstall(host_id, task_id, volume_path)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to install package in host %s volume %s (task id:%s)", kSrc, __LINE__,
                  talvenor::LogText(host_id).c_str(), talvenor::LogText(volume_path).c_str(),
                  talvenor::LogText(task_id).c_str());
    response->SetError(1003, Json::Value());
    return;
  }
  // A failure here also answers 1003, although the install before it has succeeded. A client that
  // sees 1003 cannot conclude that the other host lacks the package.
  if (!UlvoQXC::TalvenorPkgPushClean(host_id, task_id)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to clean ulp in host %s (task id:%s)", kSrc, __LINE__,
                  talvenor::LogText(host_id).c_str(), talvenor::LogText(task_id).c_str());
    response->SetError(1003, Json::Value());
    return;
  }
  talvenor::Log(LOG_INFO, "%s:%d Successfully install package on host %s", kSrc, __LINE__,
                talvenor::LogText(host_id).c_str());
  response->SetSuccess(Json::Value());
}

// Installs the package here when it is missing; success only when it is
// installed afterwards.
void PackageAPI::PushRequest(ULVO::APIRequest*, ULVO::APIResponse* response) {
  // The result of the install attempt is not used; the check that follows decides the answer. A
  // host that already had the package thus succeeds in the same way as one that has just received
  // it.
  UlvoQXC::TalvenorPkgInstallIfNeeded("");
  if (!UlvoQXC::IsTalvenorPkgInstalled()) {
    talvenor::Log(LOG_ERR, "%s:%d Package is not installed", kSrc, __LINE__);
    response->SetError(1002, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

// Answers the four versions of the package compatibility record.
void PackageAPI::PkgCompRecGet(ULVO::APIRequest*, ULVO::APIResponse* response) {
  UlvoQXC::TalvenorPkgCompatibilityRecord rec;
  if (UlvoQXC::TalvenorPkgCompatRecordGet(rec) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get package compatibility record", kSrc, __LINE__);
    response->SetError(1007, Json::Value());
    return;
  }
  Json::Value out(Json::objectValue);
  out["pkg_version"] = rec.pkg_version.ToString();
  out["pkg_version_latest"] = rec.pkg_version_latest.ToString();
  out["pkg_compatible"] = rec.pkg_compatible.ToString();
  out["pkg_compatible_latest"] = rec.pkg_compatible_latest.ToString();
  response->SetSuccess(out);
}

// Sets the record's latest values and stores it; a missing or empty text
// reaches the setter, whose refusal answers 1008, as does a failed store.
void PackageAPI::PkgCompRecUpdate(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  const std::string latest =
      request->GetAndCheckString("pkg_version_latest", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty).Get();
  const std::string compat_latest =
      request->GetAndCheckString("pkg_compatible_latest", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty).Get();
  // Without "update_force" the record is updated and not reset first.
  const bool force = request->GetAndCheckBool("update_force").Get(false);

  // The stored record is loaded first so that pkg_version and pkg_compatible keep their values;
  // the request supplies only the two latest ones.
  UlvoQXC::TalvenorPkgCompatibilityRecord rec;
  if (UlvoQXC::TalvenorPkgCompatRecordGet(rec) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get package compatibility record", kSrc, __LINE__);
    response->SetError(1008, Json::Value());
    return;
  }
  // Both setters change only the local copy. If the second text is refused after the first was
  // accepted, the handler returns before anything is stored, and the record on the host stays as
  // it was.
  if (!rec.SetVerLatest(latest)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set latest version", kSrc, __LINE__);
    response->SetError(1008, Json::Value());
    return;
  }
  if (!rec.SetCompLatest(compat_latest)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set latest compat", kSrc, __LINE__);
    response->SetError(1008, Json::Value());
    return;
  }
  // The reset waits until both texts have been accepted, so a refused request cannot wipe the
  // stored record. rec was read before the reset and still holds all four versions, which the
  // update below then writes.
  if (force) {
    talvenor::Log(LOG_ERR, "%s:%d Reset package compatibility record", kSrc, __LINE__);
    UlvoQXC::TalvenorPkgCompatRecordReset();
  }
  if (UlvoQXC::TalvenorPkgCompatRecordUpdate(rec) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to update package compatibility record by [%s:%s:%s:%s]", kSrc,
                  __LINE__, rec.pkg_version.ToString().c_str(), rec.pkg_version_latest.ToString().c_str(),
                  rec.pkg_compatible.ToString().c_str(), rec.pkg_compatible_latest.ToString().c_str());
    response->SetError(1008, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

}  // namespace UlvoQXCWebAPI
