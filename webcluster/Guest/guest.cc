// Guest create, guest tasks, and power and placement handlers of
// "ULVO.QXC.Guest".
#include "Guest/guest.h"
#include "Guest/handler_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "guestlib/front/image_store.h"
#include "guestlib/instance/guest_instance.h"
#include "qxc/failover/guest_run_again.h"
#include "qxc/failover/guest_whereabouts.h"
#include "qxc/migration/migrate.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/dashlock.h"
#include "qxc/locks/filelock.h"
#include "qxc/services/host_state.h"
#include "qxc/services/instance.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"
#include "talvenor/reason.h"

namespace UlvoQXCWebAPI {
namespace {

using UlvoQXC::DB::DashCate;
using UlvoQXC::DB::Dashboard;
using UlvoQXC::DB::DashLockTable;
namespace _k = UlvoQXC::DB::_k;
using UlvoQXC::Utils::isUUID;

// Serves the web requests that create guests, start and stop them, and change their placement and
// state: each handler checks parameters, works on the guest through the UlvoQXC library and turns
// its return codes into API error numbers. Creation runs as a background task that publishes
// numbered steps, uses the disk and NIC routines here, and undoes what exists when a step fails.
// Poweroff, shutdown and reboot share one path, which takes the cluster lock normally and a file
// lock when the host is in the minority. Handlers given a guest id check it before locking and
// read the guest's state only after.
constexpr const char* kFile = "guest.cc";
constexpr int kGuestLockWaitSec = 60;
constexpr int kPowerFileLock = 12;
constexpr int kResFileLock = 18;

// The guest lock of one call site, tagged "file:handler:line".
using GuestLock = UlvoQXC::DB::DashLockDBG<>;
std::string Tag(const char* handler, int line) {
  return std::string(kFile) + ":" + handler + ":" + std::to_string(line);
}

// Takes the guest's cluster-wide lock (60 s). 0 when held.
int LockGuest(GuestLock& lock, const std::string& guest_id, bool exclusive) {
  // The lock key is built from the guest id, so callers must have checked that the id is a UUID
  // before they get here; Create passes the id that vgConfCreate has just produced.
  DashLockTable table(Dashboard(DashCate::Guest, guest_id), UlvoQXC::DB::DASHBOARD_LOCK_TYPE);
  // Lock() takes two tables, and the guest's table goes in one slot while the other stays none.
  // The second slot is the exclusive one, the first the shared one, so swapping the arguments
  // would silently change the kind of lock.
  return exclusive ? lock.Lock(kGuestLockWaitSec, DashLockTable::none, table)
                   : lock.Lock(kGuestLockWaitSec, table, DashLockTable::none);
}

// Logs the lock failure and answers 403 with null data.
void LockFailed(ULVO::APIResponse* response, int line, const std::string& guest_id) {
  talvenor::Log(LOG_ERR, "%s:%d Failed to lock guest [%s]", kFile, line, guest_id.c_str());
  response->SetError(403, Json::Value());
}

// The request's parameters for a log line, secrets masked.
std::string ParamsText(const ULVO::APIRequest* request) {
  return talvenor::LogText(talvenor::RedactedText(request->GetParam("")), 4096);
}

// Used where the whole request helps to explain the refusal: it logs the masked parameters.
// WrongParameters below gives the same 402 but logs no parameters.
void BadParameters(ULVO::APIRequest* request, ULVO::APIResponse* response, int line) {
  talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", kFile, line,
                ParamsText(request).c_str());
  response->SetError(402, Json::Value());
}

void WrongParameters(ULVO::APIResponse* response, int line) {
  talvenor::Log(LOG_ERR, "%s:%d Wrong parameters", kFile, line);
  response->SetError(402, Json::Value());
}

// Starting from arrayValue makes an empty list come out as [] and not as null, so a guest without
// NICs or disks still reports arrays.
Json::Value ToArray(const std::vector<std::string>& v) {
  Json::Value a(Json::arrayValue);
  for (const auto& s : v) a.append(s);
  return a;
}

// The "task_id" parameter as text ("" when absent or not a string).
std::string TaskIdParam(const ULVO::APIRequest* request) {
  Json::Value v = request->GetParam("task_id", "");
  // A task id sent as a number is treated like a missing one, so both callers need only the
  // empty() test.
  return v.isString() ? v.asString() : "";
}

}  // namespace

namespace guest_util {

// Answers the request itself on failure, so the caller must simply return when this gives false.
// The request is passed along with the parsed values because only HasParam can tell an iso_images
// that was left out, which is fine, from one sent as null, which is refused.
bool CheckCreateDisksRepoIsos(const ULVO::APIRequest* request, ULVO::APIResponse* response,
                              const char* file, const Json::Value& vdisks,
                              const std::string& repo_id, const Json::Value& iso_images) {
  // The vdisks parameter must be present as an array, but an empty one passes: the loop then has
  // nothing to refuse, and the guest gets no data disks.
  bool disks_ok = vdisks.isArray();
  if (disks_ok)
    for (const Json::Value& d : vdisks) disks_ok = disks_ok && ValidDiskRequest(d);
  if (!disks_ok) {
    talvenor::Log(LOG_ERR, "%s:%d vdisks=[%s]", file, __LINE__,
                  talvenor::LogText(talvenor::JsonToString(vdisks), 4096).c_str());
    response->SetError(402, Json::Value());
    return false;
  }
  if (!UlvoQXC::Utils::isUUID(repo_id)) {
    talvenor::Log(LOG_ERR, "%s:%d invalid disk repo [%s]", file, __LINE__,
                  talvenor::LogText(repo_id).c_str());
    response->SetError(402, Json::Value());
    return false;
  }
  if (request->HasParam("iso_images")) {
    bool ok = iso_images.isArray();
    if (ok)
      for (const Json::Value& iso : iso_images)
        ok = ok && iso.isString() &&
             (UlvoQXC::GuestImageIsValidID(iso.asString()) ||
              UlvoQXC::GuestImageIsValidDsPath(iso.asString()));
    if (!ok) {
      talvenor::Log(LOG_ERR, "%s:%d Bad parameters (iso_images is invalid), request: %s", file,
                    __LINE__, ParamsText(request).c_str());
      response->SetError(402, Json::Value());
      return false;
    }
  }
  return true;
}

}  // namespace guest_util

// ---- provisioning routines ----

int CreateDataDisks(const std::string& guest_id, const std::string& repo_id,
                    const Json::Value& disks, unsigned first, bool use_guest_disk_type,
                    std::vector<std::string>& ids) {
  // The disk type comes either from the guest's own record or from the file system of the
  // repository. Up to the creation loop a failure leaves ids untouched and returns -1.
  int type = 0;
  if (use_guest_disk_type) {
    type = UlvoQXC::vgConfDiskTypeGet(guest_id);
    if (type < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get vdisk type of guest[%s].", kFile, __LINE__,
                    guest_id.c_str());
      return -1;
    }
  } else {
    int fstype = UlvoQXC::RepoFSTypeGetById(repo_id);
    if (fstype < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get fs type of repo[%s].", kFile, __LINE__,
                    repo_id.c_str());
      return -1;
    }
    // The two numberings differ: file system type 3 gives disk type 2, and type 2 gives disk type
    // 1. Other file systems are refused here, before a disk has been made.
    if (fstype == 3) {
      type = 2;
    } else if (fstype == 2) {
      type = 1;
    } else {
      talvenor::Log(LOG_ERR, "%s:%d Unsupport fstype[%d].", kFile, __LINE__, fstype);
      return -1;
    }
  }
  constexpr int kFormat = 2;
  // The library gives the first minor number for this guest; the loop then counts on from it by
  // itself, one step per disk that was really created. With a first value of 1, three disks get 1,
  // 2 and 3.
  int minor = 0;
  if (UlvoQXC::vDiskGetMinorInGuest(guest_id, kFormat, minor) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get disk minor id on guest [%s]", kFile, __LINE__,
                  guest_id.c_str());
    return -1;
  }
  // Remembers how many ids the caller already had, since Create passes a list that may hold the
  // cloned boot and system disks. The rollback below must not touch those entries.
  const size_t entry = ids.size();
  // Anything but an array counts as no disks, and a first at or past the count also makes the loop
  // do nothing; both end in success.
  const unsigned count = disks.isArray() ? disks.size() : 0;
  for (unsigned i = first; i < count; ++i) {
    const Json::Value& d = disks[i];
    // The slot is added before the call so that vDiskCreate can write the new id straight into it.
    // Until the call succeeds, the last element of ids is therefore only a placeholder.
    ids.emplace_back();
    // Sizes are MiB; the product is taken in 64 bits (4096 MiB is 4 GiB).
    unsigned long long mib = d[_k::vdisk_size].asLargestUInt();
    unsigned long long bytes = mib * 1048576ULL;
    talvenor::Log(LOG_INFO, "%s:%d Create data disk[%u] size=%lluMB", kFile, __LINE__, i, mib);
    int rc = UlvoQXC::vDiskCreate(repo_id, guest_id, kFormat, minor, d[_k::vdisk_mode].asInt(),
                                  bytes, false, type, d[_k::unmap].asBool(), false, ids.back());
    if (rc != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to create data disk[%u] size=%lluMB", kFile, __LINE__,
                    i, mib);
      // Deletes only this call's finished disks and skips the last slot, whose creation failed.
      // With one id on entry and the third new disk failing, ids has four elements: indexes 1 and
      // 2 are deleted, index 3 is the placeholder and index 0 stays for the caller to undo.
      for (size_t k = entry; k + 1 < ids.size(); ++k) {
        if (UlvoQXC::vDiskDelete(ids[k], false, true) != 0)
          talvenor::Log(LOG_ERR, "%s:%d Failed to rollback : delete vdisk [%s]", kFile, __LINE__,
                        ids[k].c_str());
      }
      ids.resize(entry);
      // The -2 is kept apart because Create answers it with 410, while other failures become -1
      // and end as 904.
      return rc == -2 ? -2 : -1;
    }
    ++minor;
  }
  return 0;
}

// Creates one NIC per entry and gives all or nothing: on failure the NICs made so far are deleted,
// ids is emptied and -1 returned. Callers thus have no NICs of their own to undo after a failure.
// Both arrays and objects are accepted, an object being walked by its values; any other type
// creates nothing and succeeds.
int CreateGuestNics(const std::string& guest_id, const Json::Value& nics,
                    std::vector<std::string>& ids) {
  ids.clear();
  // Differs from ids when a network setting cannot be saved: that NIC already exists and is in
  // made, but has not reached ids. The rollback walks made so that it is deleted too.
  std::vector<std::string> made;
  bool failed = false;
  if (nics.isArray() || nics.isObject()) {
    for (const Json::Value& n : nics) {
      // A missing mac is handed on as an empty string, and VNicCreate gets it as such.
      std::string mac = n.isMember("mac") ? n["mac"].asString() : "";
      std::string network = n["network_id"].asString();
      std::string id;
      if (UlvoQXC::VNicCreate(guest_id, network, n["prefer_sriov"].asBool(),
                              n["vnic_type"].asInt(), mac, id) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to create NIC for network [%s]", kFile, __LINE__,
                      talvenor::LogText(network).c_str());
        failed = true;
        break;
      }
      made.push_back(id);
      if (n.isMember("network_setting") &&
          UlvoQXC::VNicNetParamSet(id, n["network_setting"]) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to save initial network setting.", kFile, __LINE__);
        failed = true;
        break;
      }
      ids.push_back(id);
    }
  }
  if (!failed) return 0;
  for (const auto& id : made) {
    if (UlvoQXC::VNicDelete(id, true) < 0)
      talvenor::Log(LOG_ERR, "%s:%d Failed to delete vnic (%s).", kFile, __LINE__, id.c_str());
  }
  ids.clear();
  return -1;
}

// Goes on after a failed deletion so that one bad NIC does not keep the others alive; the result
// is -1 if at least one failed. Create uses it to undo a creation that got past the NIC step.
int DestroyGuestNics(const std::vector<std::string>& ids, bool lock) {
  int result = 0;
  for (const auto& id : ids) {
    if (UlvoQXC::VNicDelete(id, lock) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to destroy nic [%s]", kFile, __LINE__, id.c_str());
      result = -1;
    }
  }
  return result;
}

// Like the NIC routine, tries each id and reports -1 if one failed. With conf_only set only the
// disk's configuration is deleted, and whole_guest then has no effect, since it is passed to
// vDiskDelete alone.
int DeleteGuestDisks(const std::vector<std::string>& ids, bool whole_guest, bool conf_only,
                     bool lock) {
  int result = 0;
  for (const auto& id : ids) {
    if (conf_only) {
      if (UlvoQXC::vDiskConfDelete(id, lock) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to delete disk [%s] conf", kFile, __LINE__,
                      id.c_str());
        result = -1;
      }
    } else if (UlvoQXC::vDiskDelete(id, whole_guest, lock) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to delete disk [%s]", kFile, __LINE__, id.c_str());
      result = -1;
    }
  }
  return result;
}

// ---- background tasks ----

void GuestAPI::CreateStart(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  ULVO::APIPolling polling;
  polling.SetRequest(request);
  polling.SetGroupAttr("admin");
  polling.SetRemoveAttr(false);
  polling.SetPrefixAttr("QXCGuest");
  // The task's work is wrapperStart, which calls Create. Create therefore runs apart from this
  // request, and what it puts in its response is the progress and result of the task.
  polling.Start(response, wrapperStart, nullptr);
}

// Adapts Create to the callback form that Start() takes, with a context pointer that is not needed
// here.
void GuestAPI::wrapperStart(ULVO::APIRequest* request, ULVO::APIResponse* response, void*) {
  Create(request, response);
}

void GuestAPI::TaskStatus(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  std::string task_id = TaskIdParam(request);
  if (task_id.empty()) {
    response->SetError(114, Json::Value());
    return;
  }
  UlvoQXC::TaskQPolling polling;
  polling.SetRequest(request);
  Json::Value out;
  // The task's state is written to out. When the lookup fails, the poller's own error goes out as
  // the data of code 117, so the client can tell it from the 114 of a missing id.
  if (polling.Status(task_id, out)) {
    response->SetSuccess(out);
  } else {
    response->SetError(117, Json::Value(polling.GetError()));
  }
}

void GuestAPI::TaskStop(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  std::string task_id = TaskIdParam(request);
  if (task_id.empty()) {
    response->SetError(402, Json::Value());
    return;
  }
  UlvoQXC::TaskQPolling polling;
  polling.SetRequest(request);
  polling.Stop(task_id, true);
  response->SetSuccess(Json::Value());
}

void GuestAPI::FileUpload(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto file = request->GetAndCheckString("file_tmp", ULVO::PARAM_REQUIRED,
                                         UlvoQXC::Utils::IsNotEmpty);
  if (file.IsInvalid()) {
    BadParameters(request, response, __LINE__);
    return;
  }
  // Only a regular file that the framework stored for an upload is taken;
  // links are not followed.
  if (!UlvoQXC::Utils::IsUploadedFile(file.Get())) {
    talvenor::Log(LOG_ERR, "%s:%d Not an uploaded file [%s]", kFile, __LINE__,
                  talvenor::LogText(file.Get()).c_str());
    BadParameters(request, response, __LINE__);
    return;
  }
  std::string renamed;
  // The file is renamed before its task id is made, because the id is generated from the new name.
  // The client gets only the task id back, not the path.
  if (UlvoQXC::Utils::RandomRename(file.Get(), renamed) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to random rename [%s]", kFile, __LINE__,
                  talvenor::LogText(file.Get()).c_str());
    response->SetError(411, Json::Value());
    return;
  }
  std::string task_id;
  if (UlvoQXC::Utils::UploadFileTaskIdGenerater(renamed, task_id) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to generate task id", kFile, __LINE__);
    response->SetError(401, Json::Value());
    return;
  }
  Json::Value data(Json::objectValue);
  data["task_id"] = task_id;
  response->SetSuccess(data);
}

// ---- create ----

void GuestAPI::Create(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  // Constructed empty here and taken only after vgConfCreate, since the id to lock does not exist
  // before that. It lives to the end of the function, and so covers each later step and its
  // rollback.
  GuestLock lock(Tag("Create", __LINE__));
  Json::Value progress(Json::objectValue);
  // Sends the whole progress object each time, so fields added between steps appear from the next
  // call on: guest_id is set after step 2 and is first seen with step 3. Steps 4 and 5 are
  // published only if there is such a disk to write, so a client may see 3 followed by 6.
  auto publish = [&](int step, const char* desc) {
    progress["step_desc"] = desc;
    progress["steps_total"] = 7;
    progress["steps_current"] = step;
    response->SetSuccess(progress);
  };
  publish(0, "Start");

  auto name = request->GetAndCheckString("name");
  auto vcpu_num = request->GetAndCheckInt("vcpu_num");
  auto cpu_passthru = request->GetAndCheckBool("cpu_passthru");
  auto vram_size = request->GetAndCheckInt("vram_size");
  auto vdiskrepo = request->GetAndCheckString("vdiskrepo");
  auto autorun = request->GetAndCheckInt("autorun", ULVO::PARAM_OPTIONAL);
  auto auto_switch = request->GetAndCheckInt("auto_switch", ULVO::PARAM_OPTIONAL);
  auto usb_version = request->GetAndCheckInt("usb_version", ULVO::PARAM_OPTIONAL);
  auto is_general_vm = request->GetAndCheckBool("is_general_vm", ULVO::PARAM_OPTIONAL);
  auto image_id = request->GetAndCheckString("image_id", ULVO::PARAM_OPTIONAL, isUUID);
  Json::Value iso_images = request->GetParam("iso_images");
  auto video_card = request->GetAndCheckString("video_card", ULVO::PARAM_OPTIONAL);
  auto desc = request->GetAndCheckString("desc", ULVO::PARAM_OPTIONAL);
  auto boot_from = request->GetAndCheckString("boot_from", ULVO::PARAM_OPTIONAL);
  auto use_ovmf = request->GetAndCheckBool("use_ovmf", ULVO::PARAM_OPTIONAL);
  Json::Value vnics = request->GetParam("vnics");
  auto hyperv = request->GetAndCheckBool("hyperv_enlighten", ULVO::PARAM_OPTIONAL);
  auto is_windows_vm = request->GetAndCheckBool("is_windows_vm", ULVO::PARAM_OPTIONAL);
  auto kb_layout = request->GetAndCheckString("kb_layout", ULVO::PARAM_OPTIONAL);
  auto cpu_pin_num = request->GetAndCheckInt("cpu_pin_num", ULVO::PARAM_OPTIONAL);
  auto cpu_weight = request->GetAndCheckInt("cpu_weight", ULVO::PARAM_OPTIONAL);
  Json::Value vdisks = request->GetParam("vdisks");
  Json::Value usbs = request->GetParam("usbs");

  // The vnics parameter must be sent, as an absent one is null and fails here; an empty list is
  // accepted and gives a guest without NICs.
  bool nics_ok = vnics.isArray() || vnics.isObject();
  if (nics_ok)
    for (const Json::Value& n : vnics) nics_ok = nics_ok && guest_util::ValidNicRequest(n);
  if (name.IsInvalid() || vcpu_num.IsInvalid() || cpu_passthru.IsInvalid() ||
      vram_size.IsInvalid() || vdiskrepo.IsInvalid() || autorun.IsInvalid() ||
      auto_switch.IsInvalid() || usb_version.IsInvalid() || is_general_vm.IsInvalid() ||
      image_id.IsInvalid() || video_card.IsInvalid() || desc.IsInvalid() ||
      boot_from.IsInvalid() || use_ovmf.IsInvalid() || hyperv.IsInvalid() ||
      is_windows_vm.IsInvalid() || kb_layout.IsInvalid() || cpu_pin_num.IsInvalid() ||
      cpu_weight.IsInvalid() || !nics_ok) {
    BadParameters(request, response, __LINE__);
    return;
  }
  if (vcpu_num.Get() < 1 || vdiskrepo.Get().empty()) {
    WrongParameters(response, __LINE__);
    return;
  }
  if (!guest_util::CheckCreateDisksRepoIsos(request, response, kFile, vdisks, vdiskrepo.Get(),
                                            iso_images))
    return;
  if (boot_from.IsSet() && boot_from.Get() != "iso" && boot_from.Get() != "disk") {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters (boot_from is invalid), request: %s", kFile,
                  __LINE__, ParamsText(request).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  // Required as well: a guest without USB devices sends an empty array. The elements must be
  // strings because asString() is used on them later to build the list for the guest.
  bool usbs_ok = usbs.isArray();
  if (usbs_ok)
    for (const Json::Value& u : usbs) usbs_ok = usbs_ok && u.isString();
  if (!usbs_ok) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, jsUsbs (%s).", kFile, __LINE__,
                  talvenor::LogText(talvenor::JsonToString(usbs), 4096).c_str());
    response->SetError(402, Json::Value());
    return;
  }

  // Step 1: the image's copy in the repository, made when it has none.
  // An image record may name boot and system disks; a disk image's own
  // file is the system disk.
  publish(1, "Exporting image");
  // Nothing has been created for the guest up to the end of this step, so its failures answer
  // directly and need no rollback.
  const std::string repo = vdiskrepo.Get();
  const bool general = is_general_vm.Get(false);
  std::string boot_disk, system_disk, system_file;
  Json::Value image(Json::objectValue);
  if (image_id.IsSet()) {
    int rc = UlvoQXC::GuestImageGet(image_id.Get(), repo, image);
    // -2 leads to an import of the image into the repository and a second read, which must then
    // succeed. If the import itself gives -2, the client gets 940, otherwise 411.
    if (rc == -2) {
      int copied = UlvoQXC::GuestImageImport(repo, image_id.Get());
      if (copied != 0) {
        response->SetError(copied == -2 ? 940 : 411, Json::Value());
        return;
      }
      if (UlvoQXC::GuestImageGet(image_id.Get(), repo, image) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get image %s", kFile, __LINE__,
                      image_id.Get().c_str());
        response->SetError(411, Json::Value());
        return;
      }
    } else if (rc < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get image info", kFile, __LINE__);
      response->SetError(411, Json::Value());
      return;
    }
    boot_disk = image["boot_vdisk_id"].asString();
    system_disk = image["system_vdisk_id"].asString();
    // The file is used only when the record names no system disk, so at most one of system_disk
    // and system_file is filled. If both stay empty, the step that writes the root disk is
    // skipped.
    if (system_disk.empty() && image["type"].asString() == "disk")
      system_file = image["path"].asString();
  }

  // Step 2: the configuration record.
  publish(2, "Creating config");
  // This object is used twice: vgConfCreate makes the guest's record from it, and at the end
  // RepoGuestLocalConfSet writes it to the repository with the version fields added in between. A
  // field added after vgConfCreate reaches only the second of the two, unless it is also set in
  // the record by a call of its own.
  Json::Value conf(Json::objectValue);
  conf[_k::name] = name.Get();
  conf[_k::vcpu_num] = vcpu_num.Get();
  conf[_k::cpu_passthru] = cpu_passthru.Get();
  conf["vram_size"] = vram_size.Get();
  conf[_k::repository_id] = repo;
  conf[_k::autorun] = autorun.Get(0);
  conf[_k::auto_switch] = auto_switch.Get(0);
  conf[_k::usb_version] = usb_version.Get(2);
  conf["is_general_vm"] = general;
  // Whose rights open a user's file of the list at each start: the
  // caller's, named by the front (none: root's, an administrator's).
  conf["iso_user"] = request->GetParam("iso_user").isString() ? request->GetParam("iso_user")
                                                              : Json::Value("");
  if (request->HasParam("iso_images")) {
    conf[_k::iso_images] = iso_images;
  } else if (general) {
    // A general guest whose request has no list gets two entries marked as unmounted. A guest that
    // is not general gets no iso_images field at all in that case.
    conf[_k::iso_images].append("unmounted");
    conf[_k::iso_images].append("unmounted");
  }
  conf[_k::video_card] = video_card.Get("cirrus");
  conf[_k::desc] = desc.Get("");
  conf[_k::boot_from] = boot_from.Get("disk");
  conf[_k::use_ovmf] = use_ovmf.Get(false);
  // The default follows the kind of guest: on for a general guest and off for others, unless the
  // request says otherwise.
  conf[_k::hyperv_enlighten] = hyperv.Get(general);
  conf[_k::utc_offset] = is_windows_vm.Get(false) ? UlvoQXC::Utils::GetNXOTimezoneOffset() : 0;
  conf[_k::kb_layout] = kb_layout.Get("Default");
  conf["cpu_pin_num"] = cpu_pin_num.Get(0);
  conf[_k::cpu_weight] = cpu_weight.Get(256);

  std::string id;
  // From here on something exists that must be removed on failure, so later errors have to leave
  // through fail() and not through a plain return.
  if (UlvoQXC::vgConfCreate(id, conf) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to create guest config", kFile, __LINE__);
    response->SetError(500, Json::Value());
    return;
  }
  progress["guest_id"] = id;
  std::vector<std::string> nic_ids, disk_ids;
  // Rollback stages, by what exists.
  enum Stage { kConf, kNics, kDisks };
  // Undoes in the reverse order of creation: disks, then NICs, then the record. The id lists are
  // captured by reference, so it sees what they hold at the moment of failure. A new step must
  // push its ids before it can fail with them, or they stay behind. The error replaces the
  // progress last published.
  auto fail = [&](Stage stage, int code) {
    // The local configuration is written near the end, so for an earlier failure at this stage the
    // delete finds nothing that this run has written.
    if (stage >= kDisks) {
      UlvoQXC::RepoGuestLocalConfDelete(id);
      DeleteGuestDisks(disk_ids, false, false, true);
    }
    if (stage >= kNics) DestroyGuestNics(nic_ids, true);
    UlvoQXC::vgConfDelete(id);
    response->SetError(code, Json::Value());
  };

  if (LockGuest(lock, id, true) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to lock guest [%s]", kFile, __LINE__, id.c_str());
    return fail(kConf, 403);
  }
  talvenor::Log(LOG_INFO, "%s:%d Creating guest [%s], name [%s]", kFile, __LINE__, id.c_str(),
                talvenor::LogText(name.Get()).c_str());
  if (UlvoQXC::vgConfStateSet(id, UlvoQXC::kGuestCreating) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set guest state [%s]", kFile, __LINE__, id.c_str());
    return fail(kConf, 500);
  }
  if (!general) {
    const Json::Value& v = image["version"];
    char version[96];
    // The image's three version numbers become text, for example [3, 2, 41] gives "NXO 3.2-41".
    // Without an image the values are null, which JsonCpp reads as 0, and the text is "NXO 0.0-0".
    snprintf(version, sizeof(version), "NXO %d.%d-%d", v[0].asInt(), v[1].asInt(), v[2].asInt());
    long long ts = image["build_timestamp"].asInt64();
    // Takes the first twelve hex digits of the UUID, stepping over the hyphen at index 8:
    // "12ab34cd-56ef-..." gives "12ab34cd56ef".
    std::string serial = id.substr(0, 8) + id.substr(9, 4);
    if (UlvoQXC::vgConfVersionSet(id, version) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to set guest version [%s]", kFile, __LINE__, id.c_str());
      return fail(kConf, 500);
    }
    if (UlvoQXC::vgConfBuildTimestampSet(id, ts) < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to set guest build timestamp [%s]", kFile, __LINE__,
                    id.c_str());
      return fail(kConf, 500);
    }
    // The record got the version and timestamp by the two calls above; these assignments are for
    // the copy that goes to the repository.
    conf[_k::serial_number] = serial;
    conf["version"] = version;
    conf[_k::build_timestamp] = static_cast<Json::Int64>(ts);
  }
  std::string self = UlvoQXC::DB::DBLocalhostID();
  if (self == UlvoQXC::DB::kErrorPath) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get local host id", kFile, __LINE__);
    return fail(kConf, 411);
  }
  // Names this host as the one creating the guest. The mark has to be cleared again with
  // vgConfCreatingClear before the guest is declared off.
  if (UlvoQXC::vgConfCreatingSet(id, self) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set guest [%s] to host [%s]", kFile, __LINE__,
                  id.c_str(), self.c_str());
    return fail(kConf, 411);
  }
  std::vector<std::string> usb_list;
  for (const Json::Value& u : usbs) usb_list.push_back(u.asString());
  // One call sets the whole list. Its -2 means that a device is used already and gets its own
  // code, 938, so that the client can tell a conflict from a storage error.
  int usb_rc = UlvoQXC::vgConfUsbAtomicSet(id, usb_list);
  if (usb_rc == -1) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set usb to guest(%s).", kFile, __LINE__, id.c_str());
    return fail(kConf, 500);
  }
  if (usb_rc == -2) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set usb to guest(%s). Reason: [USB used]", kFile,
                  __LINE__, id.c_str());
    return fail(kConf, 938);
  }
  if (usb_rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Unknown response: [%d]", kFile, __LINE__, usb_rc);
    return fail(kConf, 411);
  }

  // Step 3: vNICs.
  publish(3, "Creating network");
  if (CreateGuestNics(id, vnics, nic_ids) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to add nics [%s]", kFile, __LINE__, id.c_str());
    // Still kConf although NICs were being made: CreateGuestNics has removed its own and emptied
    // nic_ids. Only from the next failure on, when the NICs exist but are not saved in the record,
    // is kNics needed.
    return fail(kConf, 903);
  }
  if (UlvoQXC::vgConfNicSet(id, nic_ids) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to save nic config [%s]", kFile, __LINE__, id.c_str());
    return fail(kNics, 500);
  }

  // Steps 4 and 5: disks cloned from the image.
  unsigned first = 0;
  if (!boot_disk.empty()) {
    publish(4, "Writing boot disk");
    std::string disk;
    int rc = UlvoQXC::vDiskClone(boot_disk, id, disk);
    if (rc != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to clone boot image, vdisk[%s], guest [%s]", kFile,
                    __LINE__, boot_disk.c_str(), id.c_str());
      // kDisks is right even with no disk made yet: disk_ids is then empty and the deletion loop
      // does nothing, while the NICs and the record still go.
      return fail(kDisks, rc == -2 ? 410 : 905);
    }
    disk_ids.push_back(disk);
  }
  if (!system_disk.empty() || !system_file.empty()) {
    publish(5, "Writing root disk");
    std::string disk;
    // For a general guest, entry 0 of vdisks describes the system disk; otherwise mode 1 without
    // unmap is used. Only the clone from a file takes these values directly.
    const int mode = general && vdisks.size() > 0 ? vdisks[0][_k::vdisk_mode].asInt() : 1;
    const bool unmap = general && vdisks.size() > 0 && vdisks[0][_k::unmap].asBool();
    // The clone from a file is also given the disk's position, which is the number of disks so
    // far: 0 without a boot disk, 1 after one.
    int rc = system_disk.empty()
                 ? UlvoQXC::vDiskCloneFromImage(repo, id, system_file,
                                                static_cast<unsigned>(disk_ids.size()), mode,
                                                unmap, disk)
                 : UlvoQXC::vDiskClone(system_disk, id, disk);
    if (rc != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to clone system image by vdisk %s, guest [%s]", kFile,
                    __LINE__, system_disk.empty() ? image_id.Get().c_str() : system_disk.c_str(),
                    id.c_str());
      return fail(kDisks, rc == -2 ? 410 : 905);
    }
    // Pushed before the mode and unmap settings, so that a failure of either still gets this disk
    // deleted by fail().
    disk_ids.push_back(disk);
    if (general && vdisks.size() > 0) {
      // vDiskClone has no mode or unmap argument, so a disk cloned from another one gets the
      // requested values only here.
      if (UlvoQXC::vDiskModeSet(disk, vdisks[0][_k::vdisk_mode].asInt()) < 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to set vdisk[%s] mode, guest[%s]", kFile, __LINE__,
                      disk.c_str(), id.c_str());
        return fail(kDisks, 904);
      }
      if (UlvoQXC::vDiskUnmapSet(disk, vdisks[0][_k::unmap].asBool()) < 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to set vdisk[%s] unmap option of guest[%s].", kFile,
                      __LINE__, disk.c_str(), id.c_str());
        return fail(kDisks, 904);
      }
      // Without this the first entry would be made a second time as an empty data disk. With three
      // entries and an image, the guest gets the system disk from entry 0 and data disks from
      // entries 1 and 2.
      first = 1;
    }
  }

  // Step 6: data disks, then the guest is complete and off.
  publish(6, "Writing data disks");
  // Appends to disk_ids after the cloned disks, so the order saved below is boot, system, data. On
  // failure it has removed its own disks, and fail() deletes the cloned ones still in the list.
  int disks_rc = CreateDataDisks(id, repo, vdisks, first, false, disk_ids);
  if (disks_rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to add disks [%s]", kFile, __LINE__, id.c_str());
    return fail(kDisks, disks_rc == -2 ? 410 : 904);
  }
  if (UlvoQXC::vgConfDiskSet(id, disk_ids) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to save disk config [%s]", kFile, __LINE__, id.c_str());
    return fail(kDisks, 500);
  }
  if (UlvoQXC::vgConfCreatingClear(id) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s] failed to clear host", kFile, __LINE__, id.c_str());
    return fail(kDisks, 500);
  }
  // Expects the state set at the start and changes it to off. PowerOn and HostSet accept only a
  // guest that is off, so this is what opens the guest to them; the lock still held keeps them
  // waiting until the remaining steps are over.
  if (UlvoQXC::vgConfStateChange(id, UlvoQXC::kGuestCreating, UlvoQXC::kGuestOff) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to change guest state [%s]", kFile, __LINE__, id.c_str());
    return fail(kDisks, 500);
  }
  if (UlvoQXC::RepoGuestLocalConfSet(id, conf) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to create local config in [%s]", kFile, __LINE__,
                  repo.c_str());
    return fail(kDisks, 703);
  }

  // Step 7.
  if (!UlvoQXC::GuestSnapDBInit(id))
    talvenor::Log(LOG_ERR, "%s:%d Failed to init snapshot related db for guest [%s].", kFile,
                  __LINE__, id.c_str());
  talvenor::Log(LOG_INFO, "%s:%d Created guest [%s]", kFile, __LINE__, id.c_str());
  progress[_k::vcpu_num] = vcpu_num.Get();
  progress[_k::cpu_passthru] = cpu_passthru.Get();
  progress["vram_size"] = vram_size.Get();
  progress[_k::name] = name.Get();
  progress["vnics"] = ToArray(nic_ids);
  progress["vdisks"] = ToArray(disk_ids);
  publish(7, "Finishing");
}

// ---- power and state ----

namespace {

// 0 when no move of the guest is open (with `open_move_counts`) and every
// other member of the cluster that holds its lease said it does not run the
// guest (qxc/failover/guest_whereabouts.h; the caller found it not running
// here); otherwise the answer's code, with the reason in words: 918 while a move of it is open or another host
// runs it, 911 when a member could not be asked (the record is left as it
// is).
int RunsElsewhere(const std::string& id, bool open_move_counts = true) {
  // The recorded state is read first, because an open move is reason enough to stop without asking
  // the other members. StateReset passes false and so goes on to ask them even while a move is
  // open.
  int state = 0;
  if (UlvoQXC::vgConfStateGet(id, state) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get guest state [%s]", kFile, __LINE__, id.c_str());
    return 999;
  }
  if (open_move_counts && state == UlvoQXC::kGuestMigrating) {
    std::string dest;
    UlvoQXC::vgConfMigrateDestGet(id, dest);
    talvenor::SetReason("Guest [" + id + "] is moving to host [" +
                        UlvoQXC::Utils::HostNameOrId(dest) +
                        "]: its move is finished or rolled back first");
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s] has an open move to host [%s]: record left", kFile,
                  __LINE__, id.c_str(), dest.c_str());
    return 918;
  }
  std::string host, why;
  // 0 means no other member runs it and 1 that host does; other values mean it is not known, with
  // the explanation in why. Not knowing must stay an error here, since the callers go on to change
  // the record of a guest that might be alive elsewhere.
  const int rc = UlvoQXC::GuestRunsElsewhere(id, &host, &why);
  if (rc == 0) return 0;
  if (rc == 1) {
    talvenor::SetReason("Guest [" + id + "] runs on host [" +
                        UlvoQXC::Utils::HostNameOrId(host) + "]");
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s] runs on host [%s]: record left", kFile, __LINE__,
                  id.c_str(), host.c_str());
    return 918;
  }
  talvenor::SetReason("Guest [" + id + "] is not running here, and whether it runs elsewhere "
                      "is not known: " + why);
  talvenor::Log(LOG_ERR, "%s:%d Guest [%s] not reset: %s", kFile, __LINE__, id.c_str(),
                why.c_str());
  return 911;
}

}  // namespace

// Returns 0 or the API error code to answer with. It takes no lock itself: the callers here hold
// either the cluster lock or the power file lock of the guest. With skip set, the shutdown reason
// is not written to the record.
int RunLocalPowerAction(const std::string& guest_id, int action, int reason, bool skip) {
  if (!isUUID(guest_id)) return 402;
  std::string host;
  int rc = UlvoQXC::vgConfHostGet(guest_id, host);
  if (rc == -1) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get host guest [%s]", kFile, __LINE__,
                  guest_id.c_str());
    return 999;
  }
  if (rc == -2) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s] still being created", kFile, __LINE__,
                  guest_id.c_str());
    return 918;
  }
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Unknown error [%d] guest [%s]", kFile, __LINE__, rc,
                  guest_id.c_str());
    return 999;
  }
  // The action works on the instance on this host, so a guest placed elsewhere is refused with 918
  // and not forwarded.
  if (host != UlvoQXC::DB::DBLocalhostID()) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s] assigned to host [%s] not localhost", kFile, __LINE__,
                  guest_id.c_str(), host.c_str());
    return 918;
  }
  int status = UlvoQXC::vgInstDetailStatus(guest_id);
  if (status < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get guest status [%s]", kFile, __LINE__,
                  guest_id.c_str());
    return 999;
  }
  if (status == 5) {
    // Not running here: its record goes off only while no move of it is
    // open and every member said it does not run it.
    const int elsewhere = RunsElsewhere(guest_id);
    if (elsewhere != 0) return elsewhere;
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s] is not running. Reset state.", kFile, __LINE__,
                  guest_id.c_str());
    if (UlvoQXC::vgConfStateSet(guest_id, UlvoQXC::kGuestOff) != 0)
      talvenor::Log(LOG_ERR, "%s:%d Guest [%s] failed to reset state", kFile, __LINE__,
                    guest_id.c_str());
    UlvoQXC::vgInstSet(guest_id, false);
    // The request still fails with 911 after the record has been put right, because there was no
    // running guest to act on.
    return 911;
  }
  // Called with the reason before the action and with 0 to take it back if the action fails. A
  // failed write is only logged, so it does not keep a guest from being stopped.
  auto record_reason = [&](int value) {
    if (skip) return;
    if (UlvoQXC::vgConfShutdownReasonSet(guest_id, value) != 0) {
      if (value == 0)
        talvenor::Log(LOG_ERR, "%s:%d Failed to reset reason", kFile, __LINE__);
      else
        talvenor::Log(LOG_ERR, "%s:%d Failed log shutdown reason [%s]", kFile, __LINE__,
                      guest_id.c_str());
    }
  };
  switch (action) {
    case kPowerShutdown: {
      // Written before the shutdown is asked for, so that the reason is already in the record when
      // the guest goes down.
      record_reason(reason);
      int r = UlvoQXC::vgInstShutdown(guest_id);
      if (r != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to shutdown guest [%s] in state [%d].", kFile,
                      __LINE__, guest_id.c_str(), status);
        record_reason(0);
        // -2 from the library becomes 915 and other failures 908, here and for a reboot. Poweroff
        // makes no such difference and gives 908 for each failure.
        return r == -2 ? 915 : 908;
      }
      return 0;
    }
    case kPowerReboot: {
      // A reboot records no reason, so there is nothing to take back when it fails.
      int r = UlvoQXC::vgInstReboot(guest_id);
      if (r != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to reboot guest [%s] in state [%d].", kFile,
                      __LINE__, guest_id.c_str(), status);
        return r == -2 ? 915 : 908;
      }
      return 0;
    }
    case kPowerOff: {
      record_reason(reason);
      if (UlvoQXC::vgInstDestroy(guest_id) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to destroy guest [%s] in state [%d].", kFile,
                      __LINE__, guest_id.c_str(), status);
        record_reason(0);
        return 908;
      }
      return 0;
    }
    default:
      talvenor::Log(LOG_ERR, "%s:%d Unknown action [%d]", kFile, __LINE__, action);
      return 999;
  }
}

int RunMinorityPowerAction(const std::string& guest_id, int action, int reason) {
  // Accepts the range from kPowerOff to kPowerReboot; a number inside it without a case of its own
  // would still end in the 999 of RunLocalPowerAction.
  if (action < kPowerOff || action > kPowerReboot) {
    talvenor::Log(LOG_ERR, "%s:%d Invalid operation in minor: %d", kFile, __LINE__, action);
    return 999;
  }
  // Stands in for the cluster lock, which RunPowerMethod does not take on this path. It is keyed
  // by the guest, so actions on different guests do not wait for each other.
  if (UlvoQXC::QXCFileLock(kPowerFileLock, guest_id, 10) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get flock", kFile, __LINE__);
    return 403;
  }
  int rc = RunLocalPowerAction(guest_id, action, reason, true);
  // Released before the result is looked at, so a failed action does not leave the lock behind.
  UlvoQXC::QXCFileUnlock(kPowerFileLock, guest_id);
  return rc;
}

namespace {

// poweroff, shutdown and reboot: the id is checked before any lock.
void RunPowerMethod(ULVO::APIRequest* request, ULVO::APIResponse* response, int action,
                 const char* handler) {
  // The three methods share this line, so only the handler name in the tag tells their locks
  // apart.
  GuestLock lock(Tag(handler, __LINE__));
  auto guest_id = request->GetAndCheckString("guest_id");
  auto reason = request->GetAndCheckInt("reason", ULVO::PARAM_OPTIONAL);
  if (guest_id.IsInvalid() || reason.IsInvalid() || !isUUID(guest_id.Get())) {
    WrongParameters(response, __LINE__);
    return;
  }
  const std::string& id = guest_id.Get();
  // A reboot ignores the request's reason; for the other two a missing one counts as 2.
  const int why = action == kPowerReboot ? 0 : reason.Get(2);
  int rc;
  // Decides which lock protects the action and how the mark to run again is dropped: in the
  // minority only the note is forgotten, otherwise the mark itself, under the lock. In both cases
  // this comes before the stop, so that the guest is not started again just after it goes down.
  if (UlvoQXC::QXCHostIsMinor()) {
    if (action == kPowerOff)
      talvenor::Log(LOG_WARNING, "%s:%d Powering off guest [%s] in minor", kFile, __LINE__,
                    id.c_str());
    else if (action == kPowerShutdown)
      talvenor::Log(LOG_WARNING, "%s:%d Shutting down guest [%s] reason [%d] in minor", kFile,
                    __LINE__, id.c_str(), why);
    else
      talvenor::Log(LOG_WARNING, "%s:%d Rebooting guest [%s] in minor", kFile, __LINE__,
                    id.c_str());
    // Stopped by someone: the fencer's note, if any, must not start it again.
    if (action != kPowerReboot && UlvoQXC::GuestRunAgainForgetNote(id) != 0)
      talvenor::Log(LOG_WARNING, "%s:%d Guest [%s]: its note to run again was not dropped", kFile,
                    __LINE__, id.c_str());
    rc = RunMinorityPowerAction(id, action, why);
  } else {
    if (LockGuest(lock, id, true) != 0) return LockFailed(response, __LINE__, id);
    // Someone stops it: it is not to start again by itself
    // (qxc/failover/guest_run_again.h).
    if (action != kPowerReboot && UlvoQXC::GuestRunAgainForget(id) != 0)
      talvenor::Log(LOG_WARNING, "%s:%d Guest [%s]: its mark to run again was not dropped", kFile,
                    __LINE__, id.c_str());
    if (action == kPowerOff)
      talvenor::Log(LOG_INFO, "%s:%d Powering off guest [%s]", kFile, __LINE__, id.c_str());
    else if (action == kPowerShutdown)
      talvenor::Log(LOG_INFO, "%s:%d Shutting down guest [%s] reason [%d]", kFile, __LINE__,
                    id.c_str(), why);
    else
      talvenor::Log(LOG_INFO, "%s:%d Rebooting guest [%s]", kFile, __LINE__, id.c_str());
    rc = RunLocalPowerAction(id, action, why, false);
  }
  if (rc != 0) {
    response->SetError(rc, Json::Value());
    return;
  }
  if (action == kPowerOff)
    talvenor::Log(LOG_INFO, "%s:%d Powered off guest [%s]", kFile, __LINE__, id.c_str());
  response->SetSuccess(Json::Value());
}

// Reads a required guest id that must be a UUID; answers 402 otherwise.
bool GuestIdParam(ULVO::APIRequest* request, ULVO::APIResponse* response, std::string* id) {
  // On success the id is written to the caller's string; on failure the 402 is already sent and
  // the string is left as it was, so callers only return.
  auto guest_id = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, isUUID);
  if (guest_id.IsInvalid()) {
    WrongParameters(response, __LINE__);
    return false;
  }
  *id = guest_id.Get();
  return true;
}

}  // namespace

namespace {

// What a failed start of a guest's domain (vgInstCreate) answered, in words.
std::string StartFailureText(int rc) {
  switch (rc) {
    case -9:
      return "this host refused to start it";
    case -8:
      return "this host has not enough free memory for it";
    case -7:
      return "this host has not enough free processor cores for it";
    case -6:
      return "a device it needs is in use or missing here";
    case -5:
      return "it runs here already";
    case -4:
      return "one of its virtual network interfaces cannot be set up here";
    case -3:
      return "one of its disks cannot be reached or given to it here";
    case -2:
      return "this host's libvirt daemon did not start it";
    default:
      return "its start failed (" + std::to_string(rc) + ")";
  }
}

}  // namespace

void GuestAPI::PowerOff(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  RunPowerMethod(request, response, kPowerOff, "PowerOff");
}
void GuestAPI::Shutdown(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  RunPowerMethod(request, response, kPowerShutdown, "Shutdown");
}
void GuestAPI::Reboot(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  RunPowerMethod(request, response, kPowerReboot, "Reboot");
}

// Goes from the cheap checks to the costly ones, all under the exclusive lock: recorded state,
// mark, placement, other members, resources, and only then the start. The lock has to span them
// all, or another request could change the state or host between a check and vgInstCreate.
void GuestAPI::PowerOn(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  GuestLock lock(Tag("PowerOn", __LINE__));
  std::string id;
  if (!GuestIdParam(request, response, &id)) return;
  if (LockGuest(lock, id, true) != 0) return LockFailed(response, __LINE__, id);
  int state = 0;
  if (UlvoQXC::vgConfStateGet(id, state) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get guest state [%s]", kFile, __LINE__, id.c_str());
    response->SetError(500, Json::Value());
    return;
  }
  if (state != UlvoQXC::kGuestOff) {
    talvenor::SetReason("Guest [" + id + "] is not off: it is " + UlvoQXC::GuestStateText(state));
    talvenor::Log(LOG_ERR, "%s:%d Error: Powering on guest [%s] while state [%d] not off", kFile,
                  __LINE__, id.c_str(), state);
    response->SetError(910, Json::Value());
    return;
  }
  // The start again of a guest stopped to keep one writer: only while its
  // record's mark still asks for that instance (an administrator's stop
  // drops it).
  auto again = request->GetAndCheckString(UlvoQXC::kRunAgainMark, ULVO::PARAM_OPTIONAL);
  if (again.IsInvalid()) {
    WrongParameters(response, __LINE__);
    return;
  }
  if (again.IsSet()) {
    Json::Value conf;
    // The mark must be an object whose "gen" equals the text sent. If the request carries "7" and
    // the record has "8" by now, or no mark at all, the start is refused with 910.
    if (UlvoQXC::vgConfGet(id, conf) != 0 || !conf[UlvoQXC::kRunAgainMark].isObject() ||
        conf[UlvoQXC::kRunAgainMark]["gen"].asString() != again.Get()) {
      talvenor::SetReason("Guest [" + id + "] is no longer to run again: its mark was dropped");
      talvenor::Log(LOG_NOTICE, "%s:%d Guest [%s] is no longer to run again", kFile, __LINE__,
                    id.c_str());
      response->SetError(910, Json::Value());
      return;
    }
  }
  std::string host;
  int rc = UlvoQXC::vgConfHostGet(id, host);
  if (rc != 0) {
    int code = 999;
    if (rc == -1) {
      talvenor::Log(LOG_ERR, "%s:%d Guest [%s] failed to get host", kFile, __LINE__, id.c_str());
    } else if (rc == -2) {
      talvenor::Log(LOG_ERR, "%s:%d Guest [%s] not set host yet", kFile, __LINE__, id.c_str());
      code = 918;
    } else {
      talvenor::Log(LOG_ERR, "%s:%d Guest [%s] unknown error [%d]", kFile, __LINE__, id.c_str(),
                    rc);
    }
    response->SetError(code, Json::Value());
    return;
  }
  std::string self = UlvoQXC::DB::DBLocalhostID();
  // As with the power actions, the start happens on this host only, and the caller must send the
  // request to the host named in the record.
  if (host != self) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s] assigned to host [%s] not localhost", kFile, __LINE__,
                  id.c_str(), host.c_str());
    response->SetError(918, Json::Value());
    return;
  }
  // No second instance: no other member may run it already (a leftover
  // here is the start's own to destroy). A member that cannot be asked
  // holds no record of it and is only logged.
  {
    std::string where, why;
    // Calls the library directly and not RunsElsewhere above, because the rule differs: only a
    // clear yes stops the start, while an unknown answer gives a warning. RunsElsewhere would turn
    // the unknown answer into an error.
    const int runs = UlvoQXC::GuestRunsElsewhere(id, &where, &why);
    if (runs == 1) {
      talvenor::SetReason("Guest [" + id + "] runs on host [" +
                          UlvoQXC::Utils::HostNameOrId(where) + "] already");
      talvenor::Log(LOG_ERR, "%s:%d Guest [%s] not powered on: %s", kFile, __LINE__, id.c_str(),
                    why.c_str());
      response->SetError(910, Json::Value());
      return;
    }
    if (runs != 0)
      talvenor::Log(LOG_WARNING, "%s:%d Guest [%s]: not every member said whether it runs it: %s",
                    kFile, __LINE__, id.c_str(), why.c_str());
  }
  std::vector<int> checks;
  if (UlvoQXC::vgCheckResource(id, self, checks) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to check resource [%s]", kFile, __LINE__, id.c_str());
    response->SetError(999, Json::Value());
    return;
  }
  if (!checks.empty()) {
    Json::Value list(Json::arrayValue);
    for (int c : checks) list.append(c);
    talvenor::Log(LOG_ERR, "%s:%d Guest %s insufficient res: %s", kFile, __LINE__, id.c_str(),
                  talvenor::JsonToString(list).c_str());
    int code;
    // All failed checks are logged, but only the first one chooses the code: [302, 301] answers
    // 928 and [301, 302] answers 927.
    switch (checks[0]) {
      case 301:
      case 502: code = 927; break;
      case 302: code = 928; break;
      case 305: code = 917; break;
      case 308: code = 935; break;
      case 310: code = 942; break;
      case 311: code = 945; break;
      default:
        talvenor::Log(LOG_ERR, "%s:%d UNHANDLED CHECK RESULT [%s]", kFile, __LINE__, id.c_str());
        code = 999;
    }
    response->SetError(code, Json::Value());
    return;
  }
  rc = UlvoQXC::vgInstCreate(id);
  if (rc != 0) {
    // The start's own words, when it said none before.
    talvenor::NoteReason("Failed creating guest [" + id + "]: " + StartFailureText(rc));
    talvenor::Log(LOG_ERR, "%s:%d Failed creating guest [%s] reason [%d]", kFile, __LINE__,
                  id.c_str(), rc);
    int code;
    // Shortages get the same codes as in the check above, 927 for memory and 928 for processor
    // cores, so the client sees one meaning whether the check or the start itself finds them.
    switch (rc) {
      case -10: code = 932; break;  // an ISO file closed to its user (logged)
      case -9: code = 942; break;
      case -8: code = 927; break;
      case -7: code = 928; break;
      case -6: code = 908; break;
      case -5: code = 910; break;
      case -4: code = 903; break;
      case -3: code = 904; break;
      case -2: code = 500; break;
      default: code = 999;
    }
    response->SetError(code, Json::Value());
    return;
  }
  // The guest runs by now, so trouble in clearing the old shutdown reason or the HA pause is
  // logged and the answer stays a success.
  if (UlvoQXC::vgConfShutdownReasonSet(id, 0) != 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to clear shutdown reason [%s]", kFile, __LINE__,
                  id.c_str());
  if (UlvoQXC::haGuestPauseClear(id) < 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to clear HA pause of guest [%s]", kFile, __LINE__,
                  id.c_str());
  response->SetSuccess(Json::Value());
}

void GuestAPI::Reset(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  GuestLock lock(Tag("Reset", __LINE__));
  std::string id;
  if (!GuestIdParam(request, response, &id)) return;
  if (LockGuest(lock, id, true) != 0) return LockFailed(response, __LINE__, id);
  int state = 0;
  if (UlvoQXC::vgConfStateGet(id, state) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s] failed to get state", kFile, __LINE__, id.c_str());
    response->SetError(500, Json::Value());
    return;
  }
  // Judges by the recorded state and not by asking the instance; a guest that is off, being
  // created or moving is refused with 911.
  if (state != UlvoQXC::kGuestRunning) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s] is not running(%d). Cannot reset.", kFile, __LINE__,
                  id.c_str(), state);
    response->SetError(911, Json::Value());
    return;
  }
  if (UlvoQXC::vgInstReset(id) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s] reset failed", kFile, __LINE__, id.c_str());
    response->SetError(999, Json::Value());
    return;
  }
  talvenor::Log(LOG_INFO, "%s:%d Guest [%s] reset done", kFile, __LINE__, id.c_str());
  response->SetSuccess(Json::Value());
}

void GuestAPI::HostSet(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  GuestLock lock(Tag("HostSet", __LINE__));
  auto guest_id = request->GetAndCheckString("guest_id");
  auto host_id = request->GetAndCheckString("host_id");
  // The ids are checked before the lock: its key never comes from
  // unchecked text.
  if (guest_id.IsInvalid() || host_id.IsInvalid() || !isUUID(guest_id.Get()) ||
      (!host_id.Get().empty() && !isUUID(host_id.Get()))) {
    WrongParameters(response, __LINE__);
    return;
  }
  const std::string& id = guest_id.Get();
  if (LockGuest(lock, id, true) != 0) return LockFailed(response, __LINE__, id);
  int state = 0;
  if (UlvoQXC::vgConfStateGet(id, state) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get guest [%s] status", kFile, __LINE__, id.c_str());
    response->SetError(500, Json::Value());
    return;
  }
  // Placement may change only while the guest is off, since the power actions trust the recorded
  // host to find a running guest. An empty host_id is allowed by the check above and is passed on
  // as it is.
  if (state != UlvoQXC::kGuestOff) {
    talvenor::SetReason("Guest [" + id + "] is not off: it is " + UlvoQXC::GuestStateText(state));
    talvenor::Log(LOG_ERR, "%s:%d Error, setting state while guest [%s] state [%d] not off.",
                  kFile, __LINE__, id.c_str(), state);
    response->SetError(910, Json::Value());
    return;
  }
  if (UlvoQXC::vgConfHostSet(id, host_id.Get()) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set guest [%s] to host [%s]", kFile, __LINE__,
                  id.c_str(), host_id.Get().c_str());
    response->SetError(500, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

void GuestAPI::ResPrepare(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  GuestLock lock(Tag("ResPrepare", __LINE__));
  std::string id;
  if (!GuestIdParam(request, response, &id)) return;
  // A shared lock is enough here, unlike in the power and placement handlers. It lets several
  // holders in at once but keeps out those that ask for the exclusive one, such as PowerOn.
  if (LockGuest(lock, id, false) != 0) return LockFailed(response, __LINE__, id);
  Json::Value boot;
  if (UlvoQXC::vgResPrepare(id, true, boot) != 0) {
    response->SetError(906, Json::Value());
    return;
  }
  // Runs only after the resources are prepared, and its failure is logged without undoing them.
  if (UlvoQXC::vgAuthUpdate() != 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to update auth", kFile, __LINE__);
  response->SetSuccess(Json::Value());
}

void GuestAPI::ResDestroy(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  GuestLock lock(Tag("ResDestroy", __LINE__));
  std::string id;
  if (!GuestIdParam(request, response, &id)) return;
  if (LockGuest(lock, id, false) != 0) return LockFailed(response, __LINE__, id);
  // The shared cluster lock does not keep two of these requests apart, so a file lock on the same
  // guest id does, and vgResDestroy runs once at a time for a guest among its holders.
  if (UlvoQXC::QXCFileLock(kResFileLock, id, 15) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to lock guest [%s]", kFile, __LINE__, id.c_str());
    response->SetError(999, Json::Value());
    return;
  }
  int rc = UlvoQXC::vgResDestroy(id, true);
  // Unlocked before rc is tested, so that both the success and the error path release it.
  UlvoQXC::QXCFileUnlock(kResFileLock, id);
  if (rc != 0) {
    response->SetError(907, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

// Brings a guest's record back to a plain state whatever the instance is doing: a running instance
// is destroyed, one that is not running here has its resources freed, and then the record is
// reset. The record comes last, so it does not claim a reset while the instance is still alive.
void GuestAPI::StateReset(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  GuestLock lock(Tag("StateReset", __LINE__));
  auto guest_id = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED,
                                             UlvoQXC::Utils::IsNotEmpty);
  if (guest_id.IsInvalid() || !isUUID(guest_id.Get())) {
    WrongParameters(response, __LINE__);
    return;
  }
  const std::string& id = guest_id.Get();
  if (LockGuest(lock, id, false) != 0) return LockFailed(response, __LINE__, id);
  int vm_state = 0, vm_reason = 0;
  // A guest that does not run here is reset only once every member said
  // it does not run it there (a move left open included).
  if (UlvoQXC::vgInstVMStatus(id, vm_state, vm_reason) != 0 && RunsElsewhere(id, false) != 0) {
    response->SetError(902, Json::Value());
    return;
  }
  if (UlvoQXC::vgInstVMStatus(id, vm_state, vm_reason) != 0) {
    // Leftover resources do not stop the reset, so this failure is only logged. Failing to destroy
    // a live instance does stop it with 908, and the record stays as it was.
    if (UlvoQXC::vgResDestroy(id, true) != 0)
      talvenor::Log(LOG_ERR, "%s:%d Failed freeing resource guest [%s]", kFile, __LINE__,
                    id.c_str());
  } else if (UlvoQXC::vgInstDestroy(id) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to destroy guest [%s]", kFile, __LINE__, id.c_str());
    response->SetError(908, Json::Value());
    return;
  }
  if (UlvoQXC::vgConfStateReset(id) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to reset guest [%s]", kFile, __LINE__, id.c_str());
    response->SetError(902, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

}  // namespace UlvoQXCWebAPI
