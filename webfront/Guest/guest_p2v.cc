/*
 * Turns disk-image files of this host into a new guest, rates how well each repository could take
 * such images, records a guest's screen into a shared folder and finds a host for a guest that has
 * none. OpenInVm does its checking in the web request and then starts a task whose body,
 * wrapperOpenInVm, reads the same request again, sends the work to the cluster side and follows it
 * to the end. The other handlers answer directly. Image paths pass two gates in order,
 * P2VUserFileResolve and then CallerOpensImage, before anything reads the image. No state is
 * shared between calls; each handler works from its request and the cluster's records.
 */
#include "Guest/guest_p2v.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "Guest/guest.h"
#include "Utils/road.h"
#include "drcore/request.h"
#include "grant_privileges.h"
#include "guestlib/front/auto_select.h"
#include "guestlib/front/front_guest.h"
#include "guestlib/front/front_storage.h"
#include "guestlib/front/guest_rows.h"
#include "guestlib/front/p2v_support.h"
#include "guestlib/front/rights.h"
#include "guestlib/instance/share_file.h"
#include "guestlib/records/guest.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/store/dashboard.h"
#include "qxc/storage/disk_clone.h"
#include "qxc/peer/poll.h"
#include "qxc/peer/sender.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace TalvenorWebAPI {
namespace GuestP2VAPI {
namespace {

namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;
using ULVO::APIRequest;
using ULVO::APIResponse;

// Source tag of the log lines, also passed to shared helpers such as SendCreateRequest and
// AnswerBadParameters so that their messages point back to the caller here.
constexpr char kFile[] = "Guest/GuestP2V";
// Bound of one screen recording (seconds).
constexpr int kMaxRecordSec = 600;

using GuestAPI::JsonText;
using GuestAPI::ParamsText;

// Whether the caller may open the image file `nas_path` now, as the
// cluster side will open it: an administrator as root, any other user
// with her grant on its shared folder and her own ids. 0; 409 when her
// rights refuse it, 401 when it does not open (logged with the reason).
int CallerOpensImage(const std::string& user, bool admin, const std::string& nas_path) {
  // For an administrator nothing is opened, so 0 does not prove that the file exists or can be
  // read.
  if (admin) return 0;
  // The open is only a test and the descriptor is closed at once. O_NONBLOCK keeps the call from
  // hanging if the path turns out to be a FIFO without a writer.
  const int fd = UlvoQXC::ShareFileOpenAs(user, nas_path, O_RDONLY | O_NONBLOCK);
  if (fd >= 0) {
    close(fd);
    return 0;
  }
  talvenor::Log(LOG_ERR, "%s:%d %s", kFile, __LINE__,
                talvenor::LogText(UlvoQXC::ShareFileRefusal(user, nas_path, fd), 1024).c_str());
  // A failed open comes back as a negative errno value, so -EACCES gives 409 while, for example,
  // -ENOENT gives 401.
  return fd == -EPERM || fd == -EACCES ? 409 : 401;
}

// Background body of open_in_vm: forwards the request to the host of the
// repository (this host), follows the remote task as a percentage and gives
// the new guest to its users.
void wrapperOpenInVm(APIRequest* request, APIResponse* response, void* /*argument*/) {
  // The parameters are read afresh from the request, because only the request reaches the task
  // body; the values OpenInVm fetched are not handed over.
  const std::string user = request->GetLoginUserName();
  const int opt = ULVO::PARAM_OPTIONAL;
  // These three readers fall back to the given default when a parameter is absent or invalid, so
  // the defaults in the calls below are the ones a new guest really gets.
  auto str = [&](const char* key, const char* def) {
    auto p = request->GetAndCheckString(key, opt);
    return p.IsSet() && !p.IsInvalid() ? p.Get() : std::string(def);
  };
  auto num = [&](const char* key, int def) {
    auto p = request->GetAndCheckInt(key, opt);
    return p.IsSet() && !p.IsInvalid() ? p.Get() : def;
  };
  auto flag = [&](const char* key, bool def) {
    auto p = request->GetAndCheckBool(key, opt);
    return p.IsSet() && !p.IsInvalid() ? p.Get() : def;
  };
  const std::string name = str("name", "");
  const std::string repo_id = str("repo_id", "");
  Json::Value vnics = request->GetParam("vnics", Json::Value(Json::arrayValue));
  // Anything but an array counts as no network cards, which leads to the single generated card
  // below.
  if (!vnics.isArray()) vnics = Json::Value(Json::arrayValue);
  Json::Value vdisks = request->GetParam("vdisks");
  Json::Value vdisk_struct = request->GetParam("vdisk_struct");
  Json::Value privilege = request->GetParam("guest_privilege", Json::Value(Json::arrayValue));

  // GB here, MB on the cluster side, in 64 bits (the handler bounded them).
  for (Json::Value& d : vdisks)
    d["vdisk_size"] = static_cast<Json::Int64>(d["vdisk_size"].asInt64() * 1024LL);

  Json::Value repo;
  // The repository is looked up here, in the task, because OpenInVm checks only that repo_id has
  // the form of a UUID. An unknown repository therefore shows up as the task's error 403, not as a
  // refusal to start.
  if (DB::Dashboard(DB::DashCate::Repository, repo_id).Get(repo, K::object) != 0 ||
      !repo.isObject()) {
    response->SetError(403, Json::Value());
    return;
  }
  const std::string host = repo[K::host_id].asString();
  // The images are files on this host's volumes, so a repository on another host is refused with
  // 413 before anything is sent.
  if (host != DB::DBLocalhostID()) {
    talvenor::Log(LOG_ERR, "%s:%d Not yet support p2v to remote host.", kFile, __LINE__);
    response->SetError(413, Json::Value());
    return;
  }
  // A request without network cards still gives the guest one, with a newly generated MAC address
  // and an empty network_id. Cards given by the caller are passed on unchanged.
  if (vnics.empty()) {
    std::string mac;
    if (UlvoQXC::VNicMacAddrGen(mac) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to gen mac", kFile, __LINE__);
      response->SetError(413, Json::Value());
      return;
    }
    Json::Value nic;
    nic["prefer_sriov"] = false;
    nic["vnic_type"] = 1;
    nic["type"] = "add";
    nic["mac"] = mac;
    nic["network_id"] = "";
    vnics.append(nic);
  }

  // Names differ between the two sides: the front's repo_id travels as vdiskrepo, and
  // guest_privilege is not sent at all because it is applied here once the guest exists.
  UlvoDRCore::Request rq;
  rq.setAPI("ULVO.QXC.Guest");
  rq.setVersion(1);
  rq.setMethod("p2v_open_in_vm_start");
  rq.addParam("name", name);
  rq.addParam("vcpu_num", num("vcpu_num", 0));
  rq.addParam("cpu_passthru", flag("cpu_passthru", true));
  rq.addParam("autorun", num("autorun", 0));
  rq.addParam("auto_switch", num("auto_switch", 0));
  rq.addParam("usb_version", num("usb_version", 2));
  rq.addParam("video_card", str("video_card", "cirrus"));
  rq.addParam("desc", str("desc", ""));
  rq.addParam("kb_layout", str("kb_layout", "Default"));
  rq.addParam("cpu_pin_num", num("cpu_pin_num", 0));
  rq.addParam("cpu_weight", num("cpu_weight", 256));
  rq.addParam("vram_size", num("vram_size", 0));
  rq.addParam("vnics", vnics);
  rq.addParam("vdiskrepo", repo_id);
  rq.addParam("vdisks", vdisks);
  rq.addParam("vdisk_struct", vdisk_struct);
  rq.addParam("boot_from", str("boot_from", "disk"));
  // The cluster side requires this word (it does not use it): without it
  // every open would be refused.
  rq.addParam("get_ova_by", "from_ds");
  // The cluster side requires the device list: none is an empty one.
  rq.addParam("usbs", request->HasParam("usbs") ? request->GetParam("usbs")
                                                : Json::Value(Json::arrayValue));
  // This flag and the optional ones after it are sent only when the caller gave them, so the
  // cluster side can tell an absent value from false. The parameters above always go out, with a
  // default if need be.
  if (request->HasParam("use_ovmf")) rq.addParam("use_ovmf", flag("use_ovmf", false));
  if (request->HasParam("hyperv_enlighten"))
    rq.addParam("hyperv_enlighten", flag("hyperv_enlighten", false));
  if (request->HasParam("iso_images")) rq.addParam("iso_images", request->GetParam("iso_images"));
  // A user's files of the list open with her rights at every start.
  rq.addParam("iso_user", request->IsAdmin() ? "" : request->GetLoginUserName());
  if (request->HasParam("is_windows_vm"))
    rq.addParam("is_windows_vm", flag("is_windows_vm", false));

  std::string task_id;
  // The helper gets the response along with the request, so nothing more is set here when it
  // fails. On success task_id names the remote task that is polled below.
  if (!GuestAPI::SendCreateRequest(host, rq, user, name, 929, kFile, __LINE__, response, task_id))
    return;

  Json::Value result(Json::objectValue);
  Json::Value remote;
  // Waits for the remote task. Progress goes through result and response, while remote receives
  // the data the task finished with.
  int rc = GuestAPI::PollStepsTask(host, task_id, result, remote, response);
  // The guest id may be read only after this check, since a failed task has no new guest to name.
  if (!GuestAPI::ImportTaskDone(rc, user, name, false, response)) return;
  const std::string guest_id = remote["guest_id"].asString();
  result["guest_id"] = guest_id;
  // The success answer with guest_id is set before the privileges are granted, so GrantNewGuest
  // starts from a response that already names the guest.
  response->SetSuccess(result);

  GuestAPI::GrantNewGuest(request, user, guest_id, name, privilege, response);
}

}  // namespace

// Checks run from cheap to costly: the caller's right, the form of the parameters, the device
// lists, each image file, and last the guest name. The first failure answers and returns, so the
// task starts only for a request that passed them all.
void OpenInVm(APIRequest* request, APIResponse* response) {
  using UlvoQXC::Utils::IsNotEmpty;
  using UlvoQXC::Utils::isUUID;
  const int opt = ULVO::PARAM_OPTIONAL;
  auto name = request->GetAndCheckString("name", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto vcpu_num = request->GetAndCheckInt("vcpu_num");
  auto vram_size = request->GetAndCheckInt("vram_size");
  auto cpu_passthru = request->GetAndCheckBool("cpu_passthru", opt);
  auto autorun = request->GetAndCheckInt("autorun", opt);
  auto auto_switch = request->GetAndCheckInt("auto_switch", opt);
  auto usb_version = request->GetAndCheckInt("usb_version", opt);
  auto repo_id = request->GetAndCheckString("repo_id", ULVO::PARAM_REQUIRED, isUUID);
  auto vnics = request->GetAndCheckArray("vnics", opt);
  auto vdisks = request->GetAndCheckArray("vdisks");
  auto vdisk_struct = request->GetAndCheckArray("vdisk_struct");
  auto privilege = request->GetAndCheckArray("guest_privilege", opt);
  auto nxo_version = request->GetAndCheckString("NXO_version", opt);
  auto video_card = request->GetAndCheckString("video_card", opt);
  auto desc = request->GetAndCheckString("desc", opt);
  auto boot_from = request->GetAndCheckString("boot_from", opt);
  auto use_ovmf = request->GetAndCheckBool("use_ovmf", opt);
  auto usbs = request->GetAndCheckArray("usbs", opt);
  auto is_windows_vm = request->GetAndCheckBool("is_windows_vm", opt);
  auto kb_layout = request->GetAndCheckString("kb_layout", opt);
  auto cpu_pin_num = request->GetAndCheckInt("cpu_pin_num", opt);
  auto cpu_weight = request->GetAndCheckInt("cpu_weight", opt);
  const bool admin = request->IsAdmin();
  // Chosen by the caller's role and handed to StartKeptTask as the group of the task.
  const std::string group = admin ? "admin" : "everyone";
  const std::string user = request->GetLoginUserName();

  // The right is judged before the parameters, so a caller without it gets 409 even when the
  // request is also malformed.
  if (!UlvoTalvenor::IsAdminOrAdvancedUser(request)) {
    talvenor::Log(LOG_ERR, "%s:%d Action not allowed from user[%s]", kFile, __LINE__,
                  talvenor::LogText(user).c_str());
    response->SetError(409, Json::Value());
    return;
  }
  if (name.IsInvalid() || vcpu_num.IsInvalid() || vram_size.IsInvalid() ||
      cpu_passthru.IsInvalid() || autorun.IsInvalid() || auto_switch.IsInvalid() ||
      usb_version.IsInvalid() || repo_id.IsInvalid() || vnics.IsInvalid() || vdisks.IsInvalid() ||
      vdisk_struct.IsInvalid() || privilege.IsInvalid() || nxo_version.IsInvalid() ||
      video_card.IsInvalid() || desc.IsInvalid() || boot_from.IsInvalid() || use_ovmf.IsInvalid() ||
      usbs.IsInvalid() || is_windows_vm.IsInvalid() || kb_layout.IsInvalid() ||
      cpu_pin_num.IsInvalid() || cpu_weight.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  // The task forwards the raw usbs value whenever the key is present, so a value that is present
  // but not an array has to be stopped here.
  if (request->HasParam("usbs") && !request->GetParam("usbs").isArray()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters of usb (%s).", kFile, __LINE__,
                  JsonText(request->GetParam("usbs")).c_str());
    response->SetError(401, Json::Value());
    return;
  }
  // A nonzero result ends the handler without setting an error here; both helpers are given the
  // response for that.
  if (GuestAPI::CheckIsoImagesParam(request, response, __LINE__) != 0 ||
      GuestAPI::CheckVnicsParam(request, vnics.Get(), response, false, __LINE__) != 0)
    return;
  const Json::Value& disks = vdisks.Get();
  const Json::Value& images = vdisk_struct.Get();
  // There may be fewer disk settings than images but never more: one setting for two images
  // passes, three settings for two images give 401.
  if (disks.size() > images.size()) {
    talvenor::Log(LOG_ERR, "%s:%d The number of created vdisk (%d) is smaller than given(%d).",
                  kFile, __LINE__, static_cast<int>(images.size()), static_cast<int>(disks.size()));
    response->SetError(401, Json::Value());
    return;
  }
  if (GuestAPI::CheckVdisksParam(request, disks, response, __LINE__) != 0) return;
  // All images are checked, including those beyond the last entry of vdisks, because the whole
  // list is sent to the cluster side.
  for (Json::ArrayIndex i = 0; i < images.size(); ++i) {
    const Json::Value& e = images[i];
    // isObject has to come first: JsonCpp allows isMember only on an object or null, so a plain
    // string in the list must not reach it.
    if (!e.isObject() || !e.isMember("file_name")) {
      talvenor::Log(LOG_ERR, "%s:%d Bad parameters (jsVdiskStruct[%u] error), request: %s", kFile,
                    __LINE__, i, ParamsText(request).c_str());
      response->SetError(401, Json::Value());
      return;
    }
    // Only a regular file of a shared folder the caller may read becomes a
    // disk.
    std::string real;
    // Any nonzero result refuses the request, a missing file included. RepoP2vSpeedGet is more
    // lenient and lets a missing file through to its later examination.
    if (!e["file_name"].isString() ||
        UlvoTalvenor::P2VUserFileResolve(user, admin, e["file_name"].asString(), false, false,
                                         real) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Bad parameters (jsVdiskStruct[%u] error), request: %s", kFile,
                    __LINE__, i, ParamsText(request).c_str());
      response->SetError(401, Json::Value());
      return;
    }
    // And it opens with her own rights (a folder of another account inside
    // the share stays closed).
    if (int code = CallerOpensImage(user, admin, e["file_name"].asString()); code != 0) {
      response->SetError(code, Json::Value());
      return;
    }
  }
  // The result of the name check is itself the error code for the answer; 0 means the name is
  // free.
  int conflict = UlvoTalvenor::CheckNameConflict(name.Get(), DB::DashCate::Guest);
  if (conflict != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Guest name[%s] conflict.", kFile, __LINE__,
                  talvenor::LogText(name.Get()).c_str());
    response->SetError(conflict, Json::Value());
    return;
  }
  // From here on the answer belongs to the task. Errors that wrapperOpenInVm meets later appear in
  // the task's result, not in the reply to this call.
  GuestAPI::StartKeptTask(request, response, group, "talvenor_guest_p2v_open_in_vm",
                          wrapperOpenInVm);
}

// Works in two passes: first every image is resolved and tested against the caller's rights, then
// each repository is rated against the whole list. A refused image thus ends the call before any
// repository is read.
void RepoP2vSpeedGet(APIRequest* request, APIResponse* response) {
  const Json::Value vdisk_struct = request->GetParam("vdisk_struct", Json::Value());
  if (!vdisk_struct.isArray() || vdisk_struct.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, (%s).", kFile, __LINE__,
                  JsonText(vdisk_struct).c_str());
    response->SetError(401, Json::Value());
    return;
  }
  const std::string user = request->GetLoginUserName();
  // Each image: its real path, or "" for a missing file of a readable
  // shared folder (its information cannot be read: 413 when examined).
  std::vector<std::string> images;
  for (const Json::Value& e : vdisk_struct) {
    std::string real;
    // An entry that is no object, or whose file_name is missing or not a string, is treated like a
    // refused path and gives 401.
    int rc = e.isObject() && e["file_name"].isString()
                 ? UlvoTalvenor::P2VUserFileResolve(user, request->IsAdmin(),
                                                    e["file_name"].asString(), false, false, real)
                 : UlvoTalvenor::kUserFileRefused;
    if (rc != 0 && rc != UlvoTalvenor::kUserFileMissing) {
      talvenor::Log(LOG_ERR, "%s:%d Bad parameters (%s).", kFile, __LINE__,
                    JsonText(vdisk_struct).c_str());
      response->SetError(401, Json::Value());
      return;
    }
    // Its header is read only when the caller's own rights open it.
    if (rc == 0 &&
        CallerOpensImage(user, request->IsAdmin(), e["file_name"].asString()) != 0) {
      response->SetError(401, Json::Value());
      return;
    }
    // Exactly one element is added per entry, an empty one for a missing file, so images[i] keeps
    // matching vdisk_struct[i]. The log line in the loop below relies on that.
    images.push_back(real);
  }
  const std::string local = DB::DBLocalhostID();
  std::vector<std::string> repos;
  int rc = DB::DashCate::Repository.List(repos);
  // Code 2 is not treated as a failure; the call goes on with the list as it stands, and an empty
  // list is answered with null.
  if (rc != 0 && rc != 2) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list repo in the cluster, error = (%d).", kFile,
                  __LINE__, rc);
    response->SetError(403, Json::Value());
    return;
  }
  if (repos.empty()) {
    response->SetSuccess(Json::Value());
    return;
  }
  Json::Value list(Json::arrayValue);
  for (const std::string& r : repos) {
    Json::Value rec;
    // One unreadable or incomplete repository record fails the whole call with 403; no partial
    // list is returned.
    if (DB::Dashboard(DB::DashCate::Repository, r).Get(rec, K::object) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get info of repository[%s] from dashboard.", kFile,
                    __LINE__, r.c_str());
      response->SetError(403, Json::Value());
      return;
    }
    if (!rec.isObject() || !rec.isMember(K::location_volume) || !rec.isMember(K::host_id)) {
      talvenor::Log(LOG_ERR, "%s:%d Repo object(%s) error.", kFile, __LINE__,
                    JsonText(rec).c_str());
      response->SetError(403, Json::Value());
      return;
    }
    Json::Value entry;
    entry["repo_id"] = r;
    // A repository of another host is rated without looking at the images. A missing image
    // therefore leads to 413 only if some repository lies on this host.
    if (rec[K::host_id].asString() != local) {
      entry["speed"] = "cannot";
      entry["speed_reason"] = "err_p2v_to_remote_repo";
      list.append(entry);
      continue;
    }
    const std::string volume = rec[K::location_volume].asString();
    std::string reason;
    // The loop ends at the first image that yields a reason, and that reason stands for the whole
    // repository. With a first image that is fine, a second that is not raw and a third, the
    // answer is err_p2v_not_raw_img and the third is not examined for this repository.
    for (size_t i = 0; i < images.size() && reason.empty(); ++i) {
      Json::Value info;
      // The empty path is tested first, so a missing file never reaches GetDiskImageInfo. Failure
      // here ends the whole call, not just this repository's rating.
      if (images[i].empty() ||
          UlvoQXC::Utils::GrantPrivileges(UlvoQXC::Utils::GetDiskImageInfo, images[i], info) < 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get disk info of (%s).", kFile, __LINE__,
                      talvenor::LogText(
                          vdisk_struct[static_cast<Json::ArrayIndex>(i)]["file_name"].asString())
                          .c_str());
        response->SetError(413, Json::Value());
        return;
      }
      // The format is settled before the clone check, so an image that is not raw is never sent to
      // it.
      if (info["format"].asString() != "raw") {
        reason = "err_p2v_not_raw_img";
        break;
      }
      int check =
          UlvoQXC::Utils::GrantPrivileges(UlvoQXC::vDiskLunIsCloneAbleReqSend, images[i], volume);
      // A break in this switch leaves only the switch. It is the loop condition that stops on a
      // filled reason, while case 0 leaves it empty and moves on to the next image.
      switch (check) {
        case 0:
          break;
        case -3:
          reason = "err_p2v_different_mount_point";
          break;
        case -4:
          reason = "err_p2v_no_btrfs";
          break;
        case -5:
          reason = "err_p2v_encryption";
          break;
        case -6:
          reason = "err_p2v_nxo_too_old";
          break;
        case -7:
          reason = "err_p2v_invalid_path";
          break;
        default:
          reason = "err_p2v_unknown_error";
          break;
      }
    }
    if (reason.empty()) {
      entry["speed"] = "fast";
    } else {
      // Only these two reasons rule the repository out; the others mean the images can still be
      // taken, but slowly. So -4 gives slow with err_p2v_no_btrfs, and -7 gives cannot with
      // err_p2v_invalid_path.
      const bool cannot = reason == "err_p2v_invalid_path" || reason == "err_p2v_unknown_error";
      entry["speed"] = cannot ? "cannot" : "slow";
      entry["speed_reason"] = reason;
    }
    list.append(entry);
  }
  Json::Value result;
  result[K::repository] = list;
  response->SetSuccess(result);
}

// Records through a local request that blocks until the recording is finished, then hands the
// resulting files to the caller. Everything that can refuse the call, the user's ids included, is
// settled before recording starts.
void RecordScreen(APIRequest* request, APIResponse* response) {
  auto guest_id =
      request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID);
  auto seconds = request->GetAndCheckInt("record_time_sec");
  auto interval = request->GetAndCheckInt("frame_interval_sec");
  auto path = request->GetAndCheckString("record_path");
  const std::string user = request->GetLoginUserName();
  if (guest_id.IsInvalid() || seconds.IsInvalid() || interval.IsInvalid() || path.IsInvalid())
    return AnswerBadParameters(kFile, __LINE__, request, response);
  if (!UlvoTalvenor::IsGuestPermitted(request, guest_id.Get())) {
    talvenor::Log(LOG_ERR, "%s:%d Action on guest[%s] is not allowed from user[%s]", kFile,
                  __LINE__, guest_id.Get().c_str(), talvenor::LogText(user).c_str());
    response->SetError(409, Json::Value());
    return;
  }
  // A bounded recording into a folder of a shared folder the caller may
  // write.
  std::string folder;
  // The interval may not exceed the length: 60 seconds with a frame every 10 passes, with one
  // every 61 it is refused. The path is resolved last, only once the numbers are in range, and
  // leaves the real folder in folder.
  if (seconds.Get() < 1 || seconds.Get() > kMaxRecordSec || interval.Get() < 1 ||
      interval.Get() > seconds.Get() ||
      UlvoTalvenor::P2VUserFileResolve(user, request->IsAdmin(), path.Get(), true, true, folder) !=
          0)
    return AnswerBadParameters(kFile, __LINE__, request, response);
  uid_t uid = 0;
  gid_t gid = 0;
  // Looked up before the recording so that an account without system ids is refused with 401
  // instead of leaving files that cannot be handed over.
  if (ULVOUserGetUGID(user.c_str(), &uid, &gid) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get System ugid of user[%s]", kFile, __LINE__,
                  talvenor::LogText(user).c_str());
    response->SetError(401, Json::Value());
    return;
  }
  UlvoDRCore::Request rq;
  rq.setAPI("ULVO.QXC.Guest.VNC");
  rq.setVersion(1);
  rq.setMethod("record_screen");
  rq.addParam("guest_id", guest_id.Get());
  rq.addParam("record_time_sec", seconds.Get());
  rq.addParam("frame_interval_sec", interval.Get());
  rq.addParam("record_path", path.Get());
  // The reply comes only after the recording, so the wait must outlast it: the longest recording
  // of 600 seconds gets 635.
  rq.setTimeout(seconds.Get() + 35);
  UlvoDRCore::Response reply = UlvoQXC::Sender::localhost().process(rq);
  if (!reply.isSuccess()) {
    LogBadResponse(kFile, __LINE__, reply, rq);
    response->SetError(413, Json::Value());
    return;
  }
  Json::Value result(Json::objectValue);
  result["image_names"] = reply.getDataField("image_names");
  const Json::Value& names = result["image_names"];
  // Gives one file to the caller, by name relative to the open folder. Neither call follows a
  // link, so a link fails the regular-file test and its target keeps its owner. errno is set by
  // hand for that case because fstatat succeeded and the log line prints %m.
  auto give = [&](int dir, const std::string& name) -> int {
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
      errno = EINVAL;
      return -1;
    }
    return fchownat(dir, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
  };
  // The folder is opened once by its resolved path and all files are reached through this
  // descriptor, so the path is not walked again for each file. O_NOFOLLOW makes the open fail if
  // the last component is a link.
  int dir = UlvoQXC::Utils::GrantPrivileges(
      [&] { return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  for (const Json::Value& n : names) {
    const std::string name = n.isString() ? n.asString() : "";
    const std::string file = path.Get() + "/" + name;
    // Only a plain file name inside the folder changes owner.
    const bool plain =
        !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
    // A failure for one file, or a folder that did not open, is only logged: the loop goes on and
    // the answer still lists every name the recording returned.
    if (dir < 0 || !plain || UlvoQXC::Utils::GrantPrivileges(give, dir, name) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to chown image [%s][%d][%d][%d][%d][%m]", kFile,
                    __LINE__, talvenor::LogText(file).c_str(), static_cast<int>(uid),
                    static_cast<int>(gid), static_cast<int>(getuid()), static_cast<int>(geteuid()));
    }
  }
  if (dir >= 0) close(dir);
  response->SetSuccess(result);
}

void AutoSelectHost(APIRequest* request, APIResponse* response) {
  auto guest_id =
      request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID);
  if (guest_id.IsInvalid()) return AnswerBadParameters(kFile, __LINE__, request, response);
  const std::string& id = guest_id.Get();
  if (!UlvoTalvenor::IsGuestPermitted(request, id)) {
    talvenor::Log(LOG_ERR, "%s:%d Action on guest[%s] is not allowed from user[%s]", kFile,
                  __LINE__, id.c_str(), talvenor::LogText(request->GetLoginUserName()).c_str());
    response->SetError(409, Json::Value());
    return;
  }
  std::string host;
  // Only -2 from the first lookup starts a selection. A guest that already has a host keeps it,
  // and any other error falls through to the second lookup.
  if (UlvoQXC::vgConfHostGet(id, host) == -2 &&
      UlvoTalvenor::GuestAction::AutoSelectHost(id, host) < 0) {
    response->SetError(932, Json::Value());
    return;
  }
  // The configuration is read again instead of relying on the selection's result, so success means
  // a host can really be read back for the guest. An error of the first lookup that persists ends
  // here as 403.
  if (UlvoQXC::vgConfHostGet(id, host) != 0) {
    response->SetError(403, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

}  // namespace GuestP2VAPI
}  // namespace TalvenorWebAPI
