// Guest clone of "ULVO.QXC.Guest": clone and clone_start.
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Guest/guest.h"
#include "Guest/move_util.h"
#include "guestlib/records/guest.h"
#include "qxc/store/dashboard.h"
#include "qxc/storage/disk_clone.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoQXCWebAPI {
namespace {

using guestmove::GuestLock;
using UlvoQXC::DB::DashCate;
using UlvoQXC::DB::Dashboard;
using UlvoQXC::Utils::isUUID;
namespace _k = UlvoQXC::DB::_k;

constexpr const char* kFile = "clone.cc";
// Every Step call passes this total beside its own number; the closing step passes 5 as well, so
// the count ends at its total.
constexpr int kSteps = 5;

Json::Value ToArray(const std::vector<std::string>& v) {
  Json::Value a(Json::arrayValue);
  for (const auto& s : v) a.append(s);
  return a;
}

// The new guest's configuration from the source's.
Json::Value NewConf(const Json::Value& src, const std::string& name) {
  // Holds only what can be taken over as it stands. The vNICs, disks, state and host of the source
  // are left out, because Clone makes or sets the new guest's own.
  Json::Value c(Json::objectValue);
  // Because src is const, looking up a missing key gives null and adds nothing, so a missing field
  // and one of the wrong type both end up with the default.
  auto str = [&](const char* k, const char* def) {
    c[k] = src[k].isString() ? src[k].asString() : std::string(def);
  };
  auto num = [&](const char* k, int def) { c[k] = src[k].isInt() ? src[k].asInt() : def; };
  c[_k::name] = name;
  // These four have no type test: a missing number becomes 0, a missing repository an empty string
  // and a missing flag false.
  c[_k::vcpu_num] = src[_k::vcpu_num].asUInt();
  c[_k::vram_size] = src[_k::vram_size].asUInt();
  c[_k::repository_id] = src[_k::repository_id].asString();
  c[_k::cpu_passthru] = src[_k::cpu_passthru].asBool();
  // Copied unchanged when present; otherwise the key stays absent instead of getting a default.
  if (src.isMember(_k::autorun)) c[_k::autorun] = src[_k::autorun];
  num(_k::auto_switch, 0);
  c[_k::is_general_vm] = src[_k::is_general_vm].isBool() ? src[_k::is_general_vm].asBool() : false;
  str(_k::video_card, "cirrus");
  c[_k::utc_offset] = src[_k::utc_offset].isIntegral() ? src[_k::utc_offset].asInt64() : 0;
  str(_k::desc, "");
  str(_k::boot_from, "disk");
  num(_k::usb_version, 2);
  // The fallback reads the is_general_vm value already placed in c, so that field has to be set
  // before this one.
  c[_k::hyperv_enlighten] = src[_k::hyperv_enlighten].isBool()
                                ? src[_k::hyperv_enlighten].asBool()
                                : c[_k::is_general_vm].asBool();
  c[_k::use_ovmf] = src[_k::use_ovmf].isBool() ? src[_k::use_ovmf].asBool() : false;
  str(_k::kb_layout, "Default");
  num(_k::cpu_pin_num, 0);
  num(_k::cpu_weight, 256);
  // Keeps the number of ISO slots but none of the images: a source with two entries gives
  // ["unmounted", "unmounted"]. If the source has no array, the key is not written.
  if (src[_k::iso_images].isArray()) {
    Json::Value iso(Json::arrayValue);
    for (Json::ArrayIndex i = 0; i < src[_k::iso_images].size(); ++i) iso.append("unmounted");
    c[_k::iso_images] = iso;
  }
  return c;
}

// Sends the source's host a freeze request: true on success, else
// `code` gets the answer's error code.
bool Freeze(const std::string& host, const std::string& id, bool freeze, int* code) {
  Json::Value p;
  p["guest_id"] = id;
  p["freeze_reason"] = 4;
  UlvoDRCore::Response r =
      guestmove::Send(host, "ULVO.QXC.Guest", freeze ? "fs_freeze" : "fs_unfreeze", p, 185);
  if (r.isSuccess()) return true;
  // A failure must never hand back 0 or a negative code, so those become 999; a positive code
  // passes through unchanged. Callers that don't need the code pass null.
  if (code) *code = r.getErrCode() > 0 ? r.getErrCode() : 999;
  return false;
}

}  // namespace

// Starts the clone as a polling task: wrapperClone is the callback, and the null is the extra
// argument it ignores. The interim answers Clone sets while copying are meant for this way of
// running.
void GuestAPI::CloneStart(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  ULVO::APIPolling polling;
  polling.SetRequest(request);
  polling.SetGroupAttr("admin");
  polling.SetRemoveAttr(false);
  polling.SetPrefixAttr("QXCGuest");
  polling.Start(response, wrapperClone, nullptr);
}

// Exists only to give Clone the signature with the extra pointer that the polling callback needs.
void GuestAPI::wrapperClone(ULVO::APIRequest* request, ULVO::APIResponse* response, void*) {
  Clone(request, response);
}

// Builds the new guest in stages: configuration, vNICs, disks, then the switch from creating to
// off. Each stage adds something to undo, so the rollback passed to fail must match how far the
// work has got: none before the configuration exists, then r1, r2 once vNICs exist, and r3 once
// disks exist. A running source is frozen only around the disk copy. Both locks are locals of this
// method, so the rollbacks run before they are destroyed.
void GuestAPI::Clone(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  GuestLock src_lock(guestmove::Tag(kFile, "Clone", __LINE__));
  GuestLock new_lock(guestmove::Tag(kFile, "Clone", __LINE__));
  Json::Value record(Json::objectValue);
  guestmove::Step(response, record, "Start", kSteps, 0);

  auto guest_p = request->GetAndCheckString("guest_id");
  auto name_p = request->GetAndCheckString("name", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  // The order matters: Get is reached only after the getter has reported a valid parameter.
  if (guest_p.IsInvalid() || !isUUID(guest_p.Get()) || name_p.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Wrong parameters", kFile, __LINE__);
    response->SetError(402, Json::Value());
    return;
  }
  const std::string src_id = guest_p.Get();
  // Empty until vgConfCreate fills it. The rollbacks capture id, nics and disks by reference, so
  // they act on the values at the time they run, and none may run before id is set.
  std::string id;
  std::vector<std::string> nics, disks;
  // Rollbacks: R1 the configuration, R2 also the vNICs, R3 also the disks.
  auto r1 = [&] {
    if (UlvoQXC::vgConfDelete(id) < 0)
      talvenor::Log(LOG_ERR, "%s:%d Failed to remove config [%s]", kFile, __LINE__, id.c_str());
  };
  // An empty vNIC list skips the destroy call. A failed destroy is only logged, so the
  // configuration is still removed.
  auto r2 = [&] {
    if (!nics.empty() && DestroyGuestNics(nics, true) != 0)
      talvenor::Log(LOG_ERR, "%s:%d Failed to destroy nic, guest [%s]", kFile, __LINE__, id.c_str());
    r1();
  };
  // Undoes in reverse order of creation: local configuration, disks, vNICs, configuration. It may
  // run before the local configuration was written, and the result of that delete is ignored.
  auto r3 = [&] {
    UlvoQXC::RepoGuestLocalConfDelete(id);
    if (DeleteGuestDisks(disks, false, false, true) != 0)
      talvenor::Log(LOG_ERR, "%s:%d Failed to delete disks [%s]", kFile, __LINE__, id.c_str());
    r2();
  };
  // Logs, sets the error and then rolls back. The format gets the file name, the line and one
  // optional text. It returns nothing, so callers can write "return fail(...)" in this void
  // method.
  auto fail = [&](int code, int line, const char* fmt, const std::string& a = "",
                  const std::function<void()>& rollback = nullptr) {
    talvenor::Log(LOG_ERR, fmt, kFile, line, a.c_str());
    response->SetError(code, Json::Value());
    if (rollback) rollback();
  };

  // Taken before the source record is read, so that the state and the lists used below are read
  // with the lock already obtained.
  if (guestmove::LockGuest(src_lock, src_id, false) != 0)
    return fail(403, __LINE__, "%s:%d Failed to lock src guest [%s]", src_id);
  Json::Value src;
  if (UlvoQXC::vgConfGet(src_id, src) != 0)
    return fail(900, __LINE__, "%s:%d Failed to get src guest [%s]", src_id);
  const int src_state = src[_k::state].isInt() ? src[_k::state].asInt() : 0;
  // Any state between or beside these two is refused here, while nothing has been created and
  // there is nothing to undo.
  if (src_state != UlvoQXC::kGuestOff && src_state != UlvoQXC::kGuestRunning) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s][%d] is neither on nor off for cloning", kFile,
                  __LINE__, src_id.c_str(), src_state);
    response->SetError(910, Json::Value());
    return;
  }

  guestmove::Step(response, record, "Creating config", kSteps, 1);
  Json::Value conf = NewConf(src, name_p.Get());
  if (UlvoQXC::vgConfCreate(id, conf) != 0)
    return fail(500, __LINE__, "%s:%d Failed to create new guest");
  if (guestmove::LockGuest(new_lock, id, true) != 0)
    return fail(403, __LINE__, "%s:%d Failed to lock new guest [%s]", id, r1);
  record["guest_id"] = id;
  talvenor::Log(LOG_INFO, "%s:%d Cloning guest [%s] from [%s], name [%s]", kFile, __LINE__,
                id.c_str(), src_id.c_str(), src[_k::name].asString().c_str());
  // The guest stays marked as creating through all the steps below; the change to off near the end
  // expects to start from this state.
  if (UlvoQXC::vgConfStateSet(id, UlvoQXC::kGuestCreating) != 0)
    return fail(500, __LINE__, "%s:%d Failed to set guest state [%s]", id, r1);
  // Guests that are not general VMs also carry a version, a build time and a serial number. The
  // first two come from the source, while the serial is fetched for the new id. They are added to
  // conf as well, because conf is written out as the local configuration at the end.
  if (!conf[_k::is_general_vm].asBool()) {
    if (!src.isMember(_k::version))
      return fail(500, __LINE__, "%s:%d The object of guest (%s) error.", src_id, r1);
    if (UlvoQXC::vgConfVersionSet(id, src[_k::version].asString()) != 0)
      return fail(500, __LINE__, "%s:%d Failed to set guest version [%s]", id, r1);
    long long ts = src[_k::build_timestamp].isIntegral() ? src[_k::build_timestamp].asInt64() : 0;
    if (UlvoQXC::vgConfBuildTimestampSet(id, ts) != 0)
      return fail(500, __LINE__, "%s:%d Failed to set guest build time stamp [%s]", id, r1);
    std::string serial;
    if (UlvoQXC::vgConfSerialNumberGet(id, serial) != 0)
      return fail(500, __LINE__, "%s:%d Failed to get new guest serial number [%s]", id, r1);
    conf[_k::serial_number] = serial;
    conf[_k::version] = src[_k::version].asString();
    conf[_k::build_timestamp] = static_cast<Json::Int64>(ts);
  }
  std::string self = UlvoQXC::DB::DBLocalhostID();
  if (self == UlvoQXC::DB::kErrorPath)
    return fail(500, __LINE__, "%s:%d Failed to get local host id", "", r1);
  // Records which host is doing the creation; the mark is cleared once the vNICs and disks are
  // attached.
  if (UlvoQXC::vgConfCreatingSet(id, self) != 0)
    return fail(500, __LINE__, "%s:%d Failed to set guest [%s] to host", id, r1);
  // All four USB slots start unmounted, so no device assignment of the source is carried over.
  // Only a negative result counts as failure here.
  if (UlvoQXC::vgConfUsbAtomicSet(id, {"unmounted", "unmounted", "unmounted", "unmounted"}) < 0)
    return fail(500, __LINE__, "%s:%d Failed to set usb unmounted to guest(%s).", id, r1);

  guestmove::Step(response, record, "Creating network", kSteps, 2);
  // A source without vNICs cannot be cloned: the flag starts false, the loop below leaves at once
  // and the request ends with 903.
  bool nic_ok = src[_k::vnics].isArray() && src[_k::vnics].size() > 0;
  if (!nic_ok)
    talvenor::Log(LOG_ERR, "%s:%d No vnics defined in guest obj for guest [%s]", kFile, __LINE__,
                  src_id.c_str());
  Json::Value requests(Json::arrayValue);
  for (const auto& v : src[_k::vnics]) {
    if (!nic_ok) break;
    Json::Value nic;
    if (!v.isString() || !isUUID(v.asString()) ||
        Dashboard(DashCate::vNic, v.asString()).Get(nic, _k::object) != 0 || !nic.isObject()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get nic [%s]", kFile, __LINE__,
                    v.asString().c_str());
      nic_ok = false;
      break;
    }
    // Only the network, the type and the SR-IOV preference are taken from the source's record; a
    // missing type becomes 1. The vNICs are then created in one call, after every source record
    // has been read.
    Json::Value req;
    req["network_id"] = nic[_k::network_group_id];
    req["vnic_type"] = nic[_k::vnic_type].isInt() ? nic[_k::vnic_type].asInt() : 1;
    req["prefer_sriov"] = nic[_k::prefer_sriov].asBool();
    requests.append(req);
  }
  if (nic_ok && CreateGuestNics(id, requests, nics) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to clone nics for guest [%s]", kFile, __LINE__, id.c_str());
    nic_ok = false;
  } else if (nic_ok) {
    talvenor::Log(LOG_INFO, "%s:%d Cloned nic for guest [%s]", kFile, __LINE__, id.c_str());
  }
  if (!nic_ok) return fail(903, __LINE__, "%s:%d Failed to clone nics", "", r1);

  // Decided once from the state read at the start, so that the freeze here and the unfreeze after
  // the copy always go together.
  const bool running = src_state == UlvoQXC::kGuestRunning;
  const std::string src_host = src[_k::host_id].asString();
  if (running) {
    int code = 0;
    if (!Freeze(src_host, src_id, true, &code)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to freeze filesystem on guest[%s]: %d", kFile, __LINE__,
                    src_id.c_str(), code);
      response->SetError(code, Json::Value());
      // The vNICs exist by now but no disk does, so r2 is the matching rollback.
      r2();
      return;
    }
  }

  guestmove::Step(response, record, "cloning disks", kSteps, 3);
  // From here to the unfreeze, errors are kept in disk_rc instead of returning. An early return
  // would leave the file systems of a running source frozen.
  int disk_rc = 0;
  std::vector<std::pair<std::string, uint64_t>> sources;
  uint64_t total = 0;
  if (!src[_k::vdisks].isArray() || src[_k::vdisks].empty()) {
    talvenor::Log(LOG_ERR, "%s:%d No vdisk defined in guest obj for guest [%s]", kFile, __LINE__,
                  src_id.c_str());
    disk_rc = -1;
  }
  for (const auto& d : src[_k::vdisks]) {
    Json::Value rec;
    if (!d.isString() || !isUUID(d.asString()) ||
        Dashboard(DashCate::vDisk, d.asString()).Get(rec, _k::object) != 0 || !rec.isObject()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get source [%s] disk list", kFile, __LINE__,
                    src_id.c_str());
      disk_rc = -1;
      break;
    }
    // Sizes are collected before the first copy starts, so the total is known from the first
    // progress answer on.
    sources.emplace_back(d.asString(), rec[_k::size].asUInt64());
    total += rec[_k::size].asUInt64();
  }
  // Sum of the sizes of finished disks. With disks of 10 and 30 the total is 40; when the second
  // has reached 5, the answer shows 10 + 5 = 15.
  uint64_t copied = 0;
  record["clone_disk_progress"] = static_cast<Json::UInt64>(0);
  record["clone_disk_total"] = static_cast<Json::UInt64>(total);
  response->SetSuccess(record);
  for (size_t i = 0; disk_rc == 0 && i < sources.size(); ++i) {
    const std::string& sd = sources[i].first;
    std::string nd;
    int rc = UlvoQXC::vDiskCloneNonBlocking(sd, id, nd);
    if (rc != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to clone disk [%s] to guest [%s]", kFile, __LINE__,
                    sd.c_str(), id.c_str());
      // Keeps -2 apart from other failures, because it is answered with 410 and the rest with 904.
      disk_rc = rc == -2 ? -2 : -1;
      break;
    }
    // Listed before its copy is finished, so that the cleanup below also deletes a disk whose job
    // fails midway.
    disks.push_back(nd);
    for (;;) {
      int status = 0, job = 0;
      uint64_t progress = 0;
      rc = UlvoQXC::vDiskAsyncJobProgressGet(nd, status, job, progress, true);
      if (rc != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get disk [%s] clone progress: %d", kFile, __LINE__,
                      nd.c_str(), rc);
        disk_rc = -1;
        break;
      }
      if (status != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Disk [%s] clone failed: %d", kFile, __LINE__, nd.c_str(),
                      status);
        disk_rc = -1;
        break;
      }
      // Leaves before publishing this progress value; the finished disk is then counted once, by
      // its recorded size.
      if (UlvoQXC::vDiskCheckAsyncJobDone(job, progress, true)) break;
      record["clone_disk_progress"] = static_cast<Json::UInt64>(copied + progress);
      response->SetSuccess(record);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // The breaks above leave only the polling loop; this one stops the remaining disks and skips
    // the success log and the progress update.
    if (disk_rc != 0) break;
    talvenor::Log(LOG_INFO, "%s:%d Cloned disk [%s] to guest [%s] disk [%s]", kFile, __LINE__,
                  sd.c_str(), id.c_str(), nd.c_str());
    copied += sources[i].second;
    record["clone_disk_progress"] = static_cast<Json::UInt64>(copied);
    response->SetSuccess(record);
  }
  // Deletes finished and partial copies alike. Clearing the list leaves no disks to undo, which is
  // why the failure below uses r2 and not r3.
  if (disk_rc != 0) {
    for (const auto& nd : disks)
      if (UlvoQXC::vDiskDelete(nd, false, true) != 0)
        talvenor::Log(LOG_ERR, "%s:%d Failed to cleanup vdisk [%s]", kFile, __LINE__, nd.c_str());
    disks.clear();
  }
  // Runs after a good copy and a failed one. A failed unfreeze is logged but does not fail the
  // clone, so no code is asked for.
  if (running && !Freeze(src_host, src_id, false, nullptr))
    talvenor::Log(LOG_ERR, "%s:%d Failed to unfreeze filesystem on guest[%s]", kFile, __LINE__,
                  src_id.c_str());
  if (disk_rc != 0)
    return fail(disk_rc == -2 ? 410 : 904, __LINE__, "%s:%d Failed to clone disks", "", r2);

  // Until now the new ids were held only in the local lists. With the disks copied, every failure
  // from here on needs r3.
  if (UlvoQXC::vgConfNicSet(id, nics) != 0)
    return fail(500, __LINE__, "%s:%d Failed to set nic on guest [%s]", id, r3);
  if (UlvoQXC::vgConfDiskSet(id, disks) != 0)
    return fail(500, __LINE__, "%s:%d Failed to set disk on guest [%s]", id, r3);
  if (UlvoQXC::vgConfCreatingClear(id) != 0)
    return fail(500, __LINE__, "%s:%d Guest [%s] failed to clear host", id, r3);
  if (UlvoQXC::vgConfStateChange(id, UlvoQXC::kGuestCreating, UlvoQXC::kGuestOff) != 0)
    return fail(500, __LINE__, "%s:%d Failed to set guest state [%s]", id, r3);
  // Written late so that conf already holds the version, build time and serial number added above.
  if (UlvoQXC::RepoGuestLocalConfSet(id, conf) != 0)
    return fail(703, __LINE__, "%s:%d Failed to create local config in [%s]", id, r3);
  // The one step here whose failure is only logged: the guest is complete, so it is kept and the
  // clone still succeeds.
  if (!UlvoQXC::GuestSnapDBInit(id))
    talvenor::Log(LOG_ERR, "%s:%d Failed to init snapshot related db for guest [%s].", kFile,
                  __LINE__, id.c_str());
  talvenor::Log(LOG_INFO, "%s:%d Guest [%s] clone completed", kFile, __LINE__, id.c_str());
  // Adds the new guest's main values to the record, which already holds its id and the disk
  // progress, for the final answer.
  record["vcpu_num"] = conf[_k::vcpu_num];
  record["cpu_passthru"] = conf[_k::cpu_passthru];
  record["vram_size"] = conf[_k::vram_size];
  record["name"] = conf[_k::name];
  record["vnics"] = ToArray(nics);
  record["vdisks"] = ToArray(disks);
  guestmove::Step(response, record, "Finishing", kSteps, 5);
}

}  // namespace UlvoQXCWebAPI
