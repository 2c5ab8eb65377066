// Device and host-side operations of "ULVO.QXC.Guest": disk hot-plug, USB
// devices, ISO images, file-system freeze, CPU cgroup rebalance, NVRAM
// removal and the autostart of guests whose repository is ready. None of
// them takes the guest lock: their senders hold what they need.
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include "Guest/guest.h"
#include "Guest/handler_util.h"
#include "guestlib/records/guest.h"
#include "guestlib/instance/guest_ops.h"
#include "qxc/store/dashboard.h"
#include "qxc/services/instance.h"
#include "qxc/resources/reservation.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXCWebAPI {
namespace {

using namespace guest_util;
using UlvoQXC::DB::DashCate;
using UlvoQXC::DB::Dashboard;
namespace _k = UlvoQXC::DB::_k;
using UlvoQXC::Utils::isUUID;

// Printed with the line number in the log calls here. delete.cc logs under the same name, so an
// entry marked guest.cc does not by itself tell which of the two files wrote it.
constexpr const char* kFile = "guest.cc";

// True when every disk id is a virtual disk recorded on the guest.
bool DisksOfGuest(const std::string& guest_id, const std::vector<std::string>& disks) {
  // Stops at the first id that fails. The UUID test comes first, so text from the request that is
  // not a UUID is never used as a record key.
  for (const auto& d : disks) {
    Json::Value rec;
    if (!isUUID(d) || Dashboard(DashCate::vDisk, d).Get(rec, _k::object) != 0 ||
        !rec.isObject() || rec[_k::guest_id].asString() != guest_id) {
      // The id comes from the request and may hold anything, so it goes through LogText; the guest
      // id was already checked as a UUID by HotplugVDisk.
      talvenor::Log(LOG_ERR, "%s:%d Disk [%s] is not a disk of guest [%s]", kFile, __LINE__,
                    talvenor::LogText(d).c_str(), guest_id.c_str());
      return false;
    }
  }
  // An empty list passes too, since no entry contradicts it.
  return true;
}

// An ISO entry the guest may take: an image id, a NAS share path, or
// "unmounted" (also "", the edit's stand-in for an empty list).
bool ValidIsoEntry(const Json::Value& v) {
  // Tested before asString(), which throws in jsoncpp for an array or an object.
  if (!v.isString()) return false;
  const std::string& s = v.asString();
  return s.empty() || s == "unmounted" || UlvoQXC::GuestImageIsValidID(s) ||
         UlvoQXC::GuestImageIsValidDsPath(s);
}

// fs_freeze and fs_unfreeze: parameters, the core call, its result.
void FreezeMethod(ULVO::APIRequest* request, ULVO::APIResponse* response, bool freeze) {
  // The two directions share parameters and result handling; `freeze` picks the core call and the
  // error code. A negative reason is refused together with a malformed id, before the guest is
  // touched.
  auto guest_id = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED,
                                             UlvoQXC::Utils::IsNotEmpty);
  auto reason = request->GetAndCheckInt("freeze_reason");
  auto timeout = request->GetAndCheckIntegral<unsigned>("timeout", ULVO::PARAM_OPTIONAL);
  if (guest_id.IsInvalid() || reason.IsInvalid() || timeout.IsInvalid() ||
      !isUUID(guest_id.Get()) || reason.Get() < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters [%s][%d][%d]", kFile, __LINE__,
                  talvenor::LogText(guest_id.Get()).c_str(), reason.Get(),
                  static_cast<int>(timeout.Get()));
    response->SetError(402, Json::Value());
    return;
  }
  // Asks whether the parameter was sent instead of testing its value, so an explicit 0 stays 0 and
  // only a missing timeout becomes 90.
  unsigned wait = request->HasParam("timeout") ? timeout.Get() : 90;
  // Filled by the core call and handed back to the caller only for result -2, as the reason in
  // force.
  int current = 0;
  int rc = freeze ? UlvoQXC::vgInstFsFreeze(guest_id.Get(), reason.Get(), wait, current)
                  : UlvoQXC::vgInstFsUnfreeze(guest_id.Get(), reason.Get(), wait, current);
  if (rc == 0) {
    response->SetSuccess(Json::Value());
    return;
  }
  talvenor::Log(LOG_ERR, "%s:%d Failed to %s guest [%s] reason [%d]: %d", kFile, __LINE__,
                freeze ? "freeze" : "unfreeze", guest_id.Get().c_str(), reason.Get(), rc);
  Json::Value data;
  int code = 999;
  // Most results have one code per direction: -1 gives 919 for a freeze and 920 for an unfreeze.
  // Result -7 has a code of its own only when freezing; an unfreeze reports it as 999, like any
  // result not listed.
  switch (rc) {
    case -1: code = freeze ? 919 : 920; break;
    case -2:
      code = freeze ? 921 : 922;
      data["freeze_reason"] = current;
      break;
    case -3: code = 913; break;
    case -4: code = 900; break;
    case -5: code = 925; break;
    case -6: code = 926; break;
    case -7: code = freeze ? 929 : 999; break;
    default: code = 999;
  }
  response->SetError(code, data);
}

}  // namespace

// Editor::DisksAdd sends this to the host that runs the guest. It has created the disks and saved
// the guest's disk list by then, and the check below needs the records to name the guest already.
void GuestAPI::HotplugVDisk(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto guest_id = request->GetAndCheckString("guest_id");
  auto offset = request->GetAndCheckInt("vdisk_offset");
  std::vector<std::string> disks;
  if (guest_id.IsInvalid() || !isUUID(guest_id.Get()) || offset.IsInvalid() ||
      !StringList(request->GetParam("vdisk_id"), &disks))
    return WrongParameters(response, kFile, __LINE__);
  const std::string& id = guest_id.Get();
  talvenor::Log(LOG_INFO, "%s:%d hotplugging to guest [%s] [%zu] disk(s)", kFile, __LINE__,
                id.c_str(), disks.size());
  // Only disks recorded on this guest are plugged: another guest's disk
  // (or any other id) never reaches it.
  if (!DisksOfGuest(id, disks)) {
    response->SetError(904, Json::Value());
    return;
  }
  // Answers 904 just as the ownership check does, so the sender cannot tell the two failures apart
  // by code.
  if (UlvoQXC::vgInstDiskHotplug(id, disks) != 0) {
    response->SetError(904, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

// Editor::DisksDel sends this when the guest runs on another host. It has already saved the
// shortened disk list and puts the old one back if the answer is an error.
void GuestAPI::HotUnplugVDisk(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto guest_id = request->GetAndCheckString("guest_id");
  std::vector<std::string> disks;
  if (guest_id.IsInvalid() || !isUUID(guest_id.Get()) ||
      !StringList(request->GetParam("vdisk_id"), &disks))
    return WrongParameters(response, kFile, __LINE__);
  const std::string& id = guest_id.Get();
  talvenor::Log(LOG_INFO, "%s:%d unplugging from guest [%s] [%zu] disk(s)", kFile, __LINE__,
                id.c_str(), disks.size());
  int rc = UlvoQXC::vgInstDiskHotUnplug(id, disks);
  if (rc == 0) {
    response->SetSuccess(Json::Value());
    return;
  }
  // The sender maps 924 back to -2, so a remote unplug ends in the same answer as a local one.
  response->SetError(rc == -2 ? 924 : 904, Json::Value());
}

void GuestAPI::UsbList(ULVO::APIRequest*, ULVO::APIResponse* response) {
  Json::Value usbs;
  if (UlvoQXC::UsbListFromSDK(usbs) == -1) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list usb device by sdk.", kFile, __LINE__);
    response->SetError(401, Json::Value());
    return;
  }
  Json::Value r(Json::objectValue);
  r["usbs"] = usbs;
  response->SetSuccess(r);
}

// Both lists are mandatory: a missing parameter reads as null and fails the array test.
// Editor::Usbs, which sends this request, fills each list up to at least four entries with
// "unmounted".
void GuestAPI::UsbSet(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto guest_id = request->GetAndCheckString("guest_id");
  Json::Value old_ids = request->GetParam("old_usb_ids");
  Json::Value new_ids = request->GetParam("usb_ids");
  std::vector<std::string> old_list, new_list;
  if (guest_id.IsInvalid() || !isUUID(guest_id.Get()) || !old_ids.isArray() ||
      !new_ids.isArray() || !StringList(old_ids, &old_list) || !StringList(new_ids, &new_list)) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters (%s).", kFile, __LINE__,
                  ParamsText(request).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  // Only a negative result is a failure; zero and positive values both count as success.
  if (UlvoQXC::vgInstUsbAction(guest_id.Get(), old_list, new_list) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to do usb action for guest(%s).", kFile, __LINE__,
                  guest_id.Get().c_str());
    response->SetError(401, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

void GuestAPI::UpdateIsoImages(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto guest_id = request->GetAndCheckString("guest_id");
  Json::Value isos = request->GetParam("iso_images");
  // Null and empty values are refused, so a caller who wants no image has to send a list with one
  // empty string, which is what Editor::Isos does.
  if (guest_id.IsInvalid() || !isUUID(guest_id.Get()) || isos.isNull() ||
      ((isos.isArray() || isos.isObject() || isos.isString()) && isos.empty()) ||
      (isos.isString() && isos.asString().empty()))
    return WrongParameters(response, kFile, __LINE__);
  const std::string& id = guest_id.Get();
  int status = UlvoQXC::vgInstStatus(id);
  if (status == -1) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s] not found on this host.", kFile, __LINE__,
                  id.c_str());
    response->SetError(932, Json::Value());
    return;
  }
  // Only image ids, NAS share paths and "unmounted" reach the guest: a
  // host file named as an ISO is refused.
  bool valid = isos.isArray() || isos.isObject();
  // An object is accepted as well as an array; the loop then visits its values and ignores the
  // keys. One bad entry refuses the whole set, so no part of it is applied.
  if (valid)
    for (const auto& v : isos) valid = valid && ValidIsoEntry(v);
  if (!valid) {
    talvenor::Log(LOG_ERR, "%s:%d Invalid iso images for guest [%s]: %s", kFile, __LINE__,
                  id.c_str(), talvenor::LogText(talvenor::JsonToString(isos), 1024).c_str());
    response->SetError(932, Json::Value());
    return;
  }
  // Only a guest running here is changed now. For one that is stopped here the entries are checked
  // and the answer is success, since Editor::Isos stores the list in the configuration before it
  // sends this request.
  if (status == 1) {
    int rc = UlvoQXC::vgInstUpdateIsoImages(id, isos);
    if (rc != 0) {
      talvenor::Log(LOG_ERR, "%s:%d vgInstUpdateIsoImages fail in guest [%s].", kFile, __LINE__,
                    id.c_str());
      Json::Value data;
      // Editor::Isos reads "ret" to work out how many entries of the new list to keep when it
      // rolls back. It is left out for -1 because the sender assumes -1 when the field is missing.
      if (rc != -1) data["ret"] = rc;
      response->SetError(932, data);
      return;
    }
  }
  response->SetSuccess(Json::Value());
}

void GuestAPI::FsFreeze(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  FreezeMethod(request, response, true);
}

void GuestAPI::FsUnfreeze(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  FreezeMethod(request, response, false);
}

// Takes no parameters, so the request names no guest. Editor::Settings sends it to the guest's
// host after the resource change there has succeeded.
void GuestAPI::CpuCgroupRebalance(ULVO::APIRequest*, ULVO::APIResponse* response) {
  if (UlvoQXC::Utils::IPCCpuCgroupRebalance() < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to send cpu cgroup rebalance ipc", kFile, __LINE__);
    response->SetError(415, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

void GuestAPI::RemoveNvram(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto guest_id = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, isUUID);
  if (guest_id.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters.", kFile, __LINE__);
    response->SetError(402, Json::Value());
    return;
  }
  // The path is built only from an id that passed isUUID, so request text cannot lead the unlink
  // below, done with raised rights, to another file.
  std::string path = UlvoQXC::GuestNvramPath(guest_id.Get());
  talvenor::ScopedRootIds root;
  // A missing file is a success. GuestAPI::Delete sends this to all hosts and logs an error for
  // each one that does not succeed, so a host that never held the file must not fail; repeating
  // the request is harmless for the same reason.
  if (access(path.c_str(), F_OK) == 0 && unlink(path.c_str()) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to remove nvram (%s).", kFile, __LINE__, path.c_str());
    response->SetError(401, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

void GuestAPI::RepoReady(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  Json::Value repo_list = request->GetParam("repo_list");
  std::vector<std::string> repos;
  // A list that is missing, or is not an array, is refused before any guest is looked up.
  if (!repo_list.isArray() || !StringList(repo_list, &repos)) {
    response->SetError(402, Json::Value());
    return;
  }
  for (const auto& r : repos)
    talvenor::Log(LOG_INFO, "%s:%d repo [%s] ready", kFile, __LINE__,
                  talvenor::LogText(r).c_str());
  std::vector<std::string> guests;
  if (UlvoQXC::GuestOnRepos(repos, guests, 1) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to enum guest on repo", kFile, __LINE__);
    response->SetError(500, Json::Value());
    return;
  }
  for (const auto& g : guests) {
    // A guest that does not start is logged and the loop goes on, so one failure neither holds
    // back the others nor changes the answer, which stays success.
    if (UlvoQXC::vgCtrlAutoStart(g) != 0)
      talvenor::Log(LOG_ERR, "%s:%d guest [%s] auto start failed", kFile, __LINE__, g.c_str());
  }
  response->SetSuccess(Json::Value());
}

}  // namespace UlvoQXCWebAPI
