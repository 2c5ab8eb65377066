// Switchover, failover and reprotect of a replication plan, and the DR
// site's configuration handlers cfg_sync, cfg_switch and cfg_failover.
#include <errno.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "GuestReplica/replication.h"
#include "GuestReplica/replication_common.h"
#include "drgroup/drgroup.h"
#include "drgroup/policy_bind.h"
#include "drgroup/replica_roles.h"
#include "guestlib/records/dr_vdisk.h"
#include "guestlib/front/repo_store.h"
#include "guestlib/instance/guest_ops.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/dashlock.h"
#include "qxc/web/mail.h"
#include "qxc/store/records.h"
#include "qxc/storage/repo_support.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXCWebAPI {
namespace {

using namespace replication_common;
using Proxy = UlvoQXC::ReplicaMetaProxy;

// First argument of the log lines here and part of the tag that RecordLock gives its lock.
constexpr const char* kFile = "GuestReplica/replication_roles";
// Plan status, as stored in the plan record, at which wrapperFailover turns a failover into a
// forced one. Another value, or one that is not an integer, leaves is_forced as the request sent
// it.
constexpr int kStatusFailover = 3;

// The protection's record lock of one lock site (type 0, 60 s).
template <int Site>
class RecordLock : public SiteLock<Site> {
 public:
  // The Site number goes into the lock's type and tag but not into the table name. Sites 680, 758
  // and 859 therefore name the same table for one protection, which is what keeps switchover,
  // failover and reprotect of that protection apart.
  RecordLock(const std::string& protect_id, const char* function)
      : SiteLock<Site>(kLockWaitSec, DB::DashLockTable::none, ReplicaTable(protect_id),
                       replication_common::Tag<Site>(kFile, function)) {}
};

// The caller passes its own __LINE__, because the macro used in here would expand to this helper's
// line and the log could no longer tell which check refused the request.
void BadParams(ULVO::APIRequest* request, ULVO::APIResponse* response, int line) {
  replication_common::BadParams(kFile, request, response, line);
}

// Sets the answer but does not end the caller, so a return has to follow unless only clean-up is
// left to do, as at the end of CfgSync.
void Fail(ULVO::APIResponse* response, int code) { response->SetError(code, Json::Value()); }

// A notification that cannot be sent is logged and nothing more: the role change has ended by
// then, and its answer must not depend on the mail or message going out.
void Notify(int event, const char* key1, const std::string& v1, const char* key2,
            const std::string& v2) {
  Json::Value p(Json::objectValue);
  p[key1] = v1;
  p[key2] = v2;
  if (UlvoQXC::ClusterNotifyForce(event, p) != 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to send notification of event [%d]", kFile, __LINE__,
                  event);
}

// One member of a record's object as text: true when read and not empty.
bool ObjMember(const DB::DashCate& cate, const std::string& id, const char* key,
               std::string& out) {
  Json::Value v;
  // The order of the tests matters. A malformed id never reaches the store, and the value must be
  // known to be an object before v[key], since JsonCpp treats indexing a text or number by name as
  // an error.
  if (!isUUID(id) || DB::Dashboard(cate, id).Get(v, _k::object) != 0 || !v.isObject() ||
      !v[key].isString() || v[key].asString().empty())
    return false;
  // Written only after every test has passed, so on false the caller's string keeps the value it
  // had.
  out = v[key].asString();
  return true;
}

// One part of the protection's record: the proxy's result (0, 2 absent).
int MetaGet(const std::string& protect_id, int entry, Json::Value& out) {
  Proxy proxy(protect_id);
  // Init gets just the one entry that Get then reads. The codes of both are handed on unchanged,
  // which lets LoadPlanParts tell an absent part (2) from a failed read.
  int rc = proxy.Init({entry}, "");
  if (rc != 0) return rc;
  rc = proxy.Get(entry, out, "");
  return rc;
}

// Loads the plan record and the extra_info part (`extra_rc` 2: absent).
// False (500 answered, the caller's text logged) when either cannot be read.
bool LoadPlanParts(const std::string& protect_id, Json::Value& plan, Json::Value& extra,
                   int& extra_rc, const char* plan_fmt, const char* extra_fmt,
                   ULVO::APIResponse* response) {
  // Stays null while nothing has failed, and otherwise selects which of the caller's two texts is
  // logged. Both serve as printf formats with the same arguments, so each must take a string, an
  // int and a string in that order.
  const char* fmt = nullptr;
  if (MetaGet(protect_id, Proxy::kEntryPlan, plan) != 0 || !plan.isObject()) {
    fmt = plan_fmt;
  } else {
    // An absent extra_info is a normal state: the 2 goes back through extra_rc and the function
    // still returns true, so callers must see extra_rc == 0 before they rely on extra. When the
    // plan cannot be read, extra_rc is left untouched.
    extra_rc = MetaGet(protect_id, Proxy::kEntryExtraInfo, extra);
    if (extra_rc != 0 && extra_rc != 2) fmt = extra_fmt;
  }
  if (!fmt) return true;
  talvenor::Log(LOG_ERR, fmt, kFile, __LINE__, protect_id.c_str());
  Fail(response, 500);
  return false;
}

// Points the guest's replicated disks (role 2) at the DR repository: each
// disk object takes its DR target as storage uuid and `dr_repo` as its
// repository. 0, or 500 logged.
int RepointVdisks(const std::string& guest_id, const std::string& dr_repo) {
  std::vector<UlvoQXC::tagVDiskRep> disks;
  if (UlvoQXC::vDiskCollect(disks, false) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to collect info of vDisks.", kFile, __LINE__);
    return 500;
  }
  for (const auto& d : disks) {
    // Disks of other guests and DR copies keep their records. Only the disks the guest itself runs
    // on move to the DR side.
    if (d.guest_id != guest_id || d.replica_role != UlvoQXC::kReplicaRoleSource) continue;
    // Changed on the disk's record as it is when written (one transaction
    // that compares what it read).
    const int rc = UlvoQXC::UpdateRecordObject(DB::DashCate::vDisk, d.vdisk_id,
                                               [&](Json::Value& obj) {
                                                 // For example, a disk with uuid d1 on repository R1
                                                 // and DR target t1 ends with uuid t1 on R2, under
                                                 // the same record id and with its other members
                                                 // kept. The function can run again when another
                                                 // writer got in between, so it must only set values
                                                 // and have no other effect.
                                                 obj[_k::uuid] = d.dr_target_id;
                                                 obj[_k::repository_id] = dr_repo;
                                                 return 0;
                                               });
    // A disk deleted after the collection has no record left to change and is passed over. Another
    // error ends the loop, with the disks handled before it already rewritten.
    if (rc == -ENOENT) continue;
    if (rc != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to set object to vdisk [%s]: %d", kFile, __LINE__,
                    d.vdisk_id.c_str(), rc);
      return 500;
    }
  }
  return 0;
}

// The host a guest runs on once it lives on repository `repo_id`: the
// repository's host (this host, which holds the DR repository, when the
// record does not name one).
std::string RunsOn(const std::string& repo_id) {
  // ObjMember leaves this string alone on failure, so the fallback below is decided by its return
  // value and not by the content of the string.
  std::string host;
  if (ObjMember(DB::DashCate::Repository, repo_id, _k::host_id, host)) return host;
  return DB::DBLocalhostID();
}

// Removes the guest's local configuration files (class 0 to 2) from the
// volume; a file that is already gone is no failure.
void RemoveLocalConf(const std::string& volume, const std::string& guest_id) {
  for (int cls = 0; cls <= 2; ++cls) {
    const std::string path = UlvoQXC::RepoGuestLocalConfPath(volume, guest_id, cls);
    if (path.empty()) continue;
    // Root ids are held for one pass of the loop, around the unlink and its log line, and not
    // while the path is worked out.
    talvenor::ScopedRootIds root;
    // errno is tested directly after unlink, before another call can change it. A failure is
    // logged and the next class is still tried.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
      talvenor::Log(LOG_ERR, "%s:%d Failed to unlink file [%s]", kFile, __LINE__, path.c_str());
  }
}

// Removes the replicated guest's local configuration files (class 0 to 2)
// from the volume, its snapshots on this host and its home folder in the
// repository.
void RemoveDrGuest(const std::string& protect_id, const std::string& guest_id,
                   const std::string& repo_id, const std::string& volume) {
  // This is the rollback road of CfgSync, where the whole copy goes. A failed sync calls
  // RemoveLocalConf alone and keeps the replicated data.
  RemoveLocalConf(volume, guest_id);
  UlvoQXC::DeleteGuestSnapshots(protect_id, UlvoQXC::kKeyProtect);
  UlvoQXC::RepoGuestHomeDelete(repo_id, guest_id);
}

// The names the switchover and failover events carry.
struct EventNames {
  std::string guest, repo;
};

// The events and answer code of one role change.
struct RoleEvents {
  // The callers fill this by position, so the order of the fields matters. {22, 23, "%VM_NAME%",
  // "%REPO_NAME%", 1704} sends event 22 on success, or event 23 with answer code 1704 on failure,
  // and the two keys label the values v1 and v2.
  int ok, failed;
  const char* key1;
  const char* key2;
  int code;
};

// Runs the role change's replication task and sends its one event: success
// with JSON null, or the method's fixed code (the library's value is only
// logged).
template <typename A>
void RunRoleTask(const std::string& protect_id, const Json::Value& params,
                 ULVO::APIResponse* response, const RoleEvents& ev, const std::string& v1,
                 const std::string& v2) {
  // A selects the kind of role change at compile time. The task is built from params as they are
  // now, so the wrappers have to finish filling them, such as is_forced or target_map, before they
  // call this.
  Task<A> task(protect_id, params, response);
  if (task.Process()) {
    Notify(ev.ok, ev.key1, v1, ev.key2, v2);
    return response->SetSuccess(Json::Value());
  }
  talvenor::Log(LOG_ERR, "%s:%d Guest Replication Error, Resp %s", kFile, __LINE__,
                talvenor::JsonToString(task.GetResp()).c_str());
  // Carries the same keys and values as the success event, so only the event number tells the
  // outcomes apart.
  Notify(ev.failed, ev.key1, v1, ev.key2, v2);
  Fail(response, ev.code);
}

// The name of a guest or repository; false (500 answered) when unreadable.
bool NameOf(const DB::DashCate& cate, const std::string& id, std::string& name,
            ULVO::APIResponse* response) {
  // On false the answer has been set already, and the caller only has to return.
  if (UlvoQXC::RecordNameGet(cate, id, name)) return true;
  talvenor::Log(LOG_ERR, "%s:%d Failed to get name of %s [%s]", kFile, __LINE__,
                cate == DB::DashCate::Guest ? "guest" : "repo", id.c_str());
  Fail(response, 500);
  return false;
}

// False (403 answered) when the record lock was not obtained.
bool LockHeld(bool locked, const std::string& protect_id, ULVO::APIResponse* response) {
  // Takes the state of the lock and not the lock itself: the RecordLock object has to stay a local
  // of the wrapper, so that it lives until the role change is over.
  if (locked) return true;
  talvenor::Log(LOG_ERR, "%s:%d Failed to lock replica on protection [%s]", kFile, __LINE__,
                protect_id.c_str());
  Fail(response, 403);
  return false;
}

}  // namespace

// ---- switchover ----

void GuestReplicaAPI::Switchover(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  // Only checks the parameters. The work is in wrapperSwitchover, which RunReplicaTask receives as
  // a function together with the request and response. Failover and Reprotect are split in the
  // same way.
  auto protect = request->GetAndCheckString("protect_id", PARAM_REQUIRED, isUUID);
  auto guest = request->GetAndCheckString("guest_id", PARAM_REQUIRED, isUUID);
  if (protect.IsInvalid() || guest.IsInvalid()) return BadParams(request, response, __LINE__);
  RunReplicaTask(wrapperSwitchover, request, response, true);
}

// Checks the ids, takes the record lock, gathers the two names for the event and then runs the
// task. A name or plan that cannot be read ends the call before the task starts, so such a failure
// sends no event and begins no role change.
void GuestReplicaAPI::wrapperSwitchover(ULVO::APIRequest* request, ULVO::APIResponse* response,
                                        void*) {
  // With the empty default, an id that is missing meets the isUUID test below instead of being
  // used unset. The ids go into the lock's table name and into record lookups, so they are checked
  // here even though the handler did so too.
  const std::string protect_id = request->GetAndCheckString("protect_id").Get(std::string());
  const std::string guest_id = request->GetAndCheckString("guest_id").Get(std::string());
  if (!isUUID(protect_id) || !isUUID(guest_id)) return BadParams(request, response, __LINE__);
  Json::Value params = request->GetParam("", Json::Value(Json::objectValue));
  // Taken before the plan is read, so that the plan and the task that acts on it fall under one
  // hold of the lock.
  RecordLock<680> lock(protect_id, "wrapperSwitchover");
  if (!LockHeld(lock.IsLocked(), protect_id, response)) return;
  EventNames names;
  if (!NameOf(DB::DashCate::Guest, guest_id, names.guest, response)) return;
  Json::Value plan;
  if (MetaGet(protect_id, Proxy::kEntryPlan, plan) != 0 || !plan.isObject()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get object from dashboard", kFile, __LINE__);
    return Fail(response, 500);
  }
  // Read before the task runs. CfgSwitch stores the guest's former repository as dr_repo_id, so a
  // read after a switchover could name the side the guest has just left.
  const std::string dr_repo = plan[_k::dr_repo_id].asString();
  if (!NameOf(DB::DashCate::Repository, dr_repo, names.repo, response)) return;
  RunRoleTask<Action::Switchover>(protect_id, params, response,
                             {22, 23, "%VM_NAME%", "%REPO_NAME%", 1704}, names.guest, names.repo);
}

// ---- failover ----

void GuestReplicaAPI::Failover(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto protect = request->GetAndCheckString("protect_id", PARAM_REQUIRED, isUUID);
  auto guest = request->GetAndCheckString("guest_id", PARAM_REQUIRED, isUUID);
  // The snapshot id only has to be non-empty here; unlike the other ids it is not required to be a
  // UUID. It reaches the task as part of the request's parameters.
  auto gsnap = request->GetAndCheckString("gsnap_id", PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  auto forced = request->GetAndCheckBool("is_forced", PARAM_OPTIONAL);
  if (protect.IsInvalid() || guest.IsInvalid() || gsnap.IsInvalid() || forced.IsInvalid())
    return BadParams(request, response, __LINE__);
  RunReplicaTask(wrapperFailover, request, response, true);
}

// Differs from the switchover in that it must also work when the guest's own record is gone. It
// therefore loads extra_info as well and takes the event's names from there when it can.
void GuestReplicaAPI::wrapperFailover(ULVO::APIRequest* request, ULVO::APIResponse* response,
                                      void*) {
  const std::string protect_id = request->GetAndCheckString("protect_id").Get(std::string());
  const std::string guest_id = request->GetAndCheckString("guest_id").Get(std::string());
  if (!isUUID(protect_id) || !isUUID(guest_id)) return BadParams(request, response, __LINE__);
  Json::Value params = request->GetParam("", Json::Value(Json::objectValue));
  RecordLock<758> lock(protect_id, "wrapperFailover");
  if (!LockHeld(lock.IsLocked(), protect_id, response)) return;
  Json::Value plan, extra;
  int rc = 0;
  if (!LoadPlanParts(protect_id, plan, extra, rc, "%s:%d Failed to get object of protection [%s]",
                     "%s:%d Failed to get extra_info of protection [%s]", response))
    return;
  EventNames names;
  // The saved names are preferred because a failover may run while this host has no record of the
  // guest, in which case CfgFailover creates one from the same data. Both members must be there;
  // with one missing, both names come from the records.
  if (rc == 0 && extra.isObject() && extra.isMember(_k::guest) &&
      extra.isMember(_k::dr_repo_name)) {
    names.guest = extra[_k::guest][_k::name].asString();
    names.repo = extra[_k::dr_repo_name].asString();
  } else {
    if (!NameOf(DB::DashCate::Guest, guest_id, names.guest, response)) return;
    const std::string dr_repo = plan[_k::dr_repo_id].asString();
    if (!NameOf(DB::DashCate::Repository, dr_repo, names.repo, response)) return;
  }
  // A plan already in the failover status is run as forced even when the request said is_forced
  // false or left it out. Other states keep the caller's choice.
  if (plan[_k::status].isInt() && plan[_k::status].asInt() == kStatusFailover)
    params["is_forced"] = true;
  RunRoleTask<Action::Failover>(protect_id, params, response,
                             {24, 25, "%VM_NAME%", "%DST_REPO_NAME%", 1705}, names.guest, names.repo);
}

// ---- reprotect ----

void GuestReplicaAPI::Reprotect(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto protect = request->GetAndCheckString("protect_id", PARAM_REQUIRED, isUUID);
  auto guest = request->GetAndCheckString("guest_id", PARAM_REQUIRED, isUUID);
  auto site = request->GetAndCheckString("new_main_site", PARAM_REQUIRED, isUUID);
  if (protect.IsInvalid() || guest.IsInvalid() || site.IsInvalid())
    return BadParams(request, response, __LINE__);
  RunReplicaTask(wrapperReprotect, request, response, true);
}

// Works out which repository becomes the destination of the new direction, adds it and the target
// map to the request's parameters, and runs the task. Everything the event needs is read first, so
// an unreadable name stops the call before the task starts.
void GuestReplicaAPI::wrapperReprotect(ULVO::APIRequest* request, ULVO::APIResponse* response,
                                       void*) {
  const std::string protect_id = request->GetAndCheckString("protect_id").Get(std::string());
  const std::string guest_id = request->GetAndCheckString("guest_id").Get(std::string());
  const std::string new_main = request->GetAndCheckString("new_main_site").Get(std::string());
  if (!isUUID(protect_id) || !isUUID(guest_id) || !isUUID(new_main))
    return BadParams(request, response, __LINE__);
  // True when the site chosen as the new main one is the host that handles this request. It
  // decides where the destination repository is looked up and is also passed to the task.
  const bool is_mainsite = new_main == DB::DBLocalhostID();
  Json::Value params = request->GetParam("", Json::Value(Json::objectValue));
  RecordLock<859> lock(protect_id, "wrapperReprotect");
  if (!LockHeld(lock.IsLocked(), protect_id, response)) return;
  std::string guest_name;
  if (!NameOf(DB::DashCate::Guest, guest_id, guest_name, response)) return;
  Json::Value plan;
  if (MetaGet(protect_id, Proxy::kEntryPlan, plan) != 0 || !plan.isObject()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get replica object of protection [%s].", kFile,
                  __LINE__, protect_id.c_str());
    return Fail(response, 500);
  }
  std::string repo_id;
  // Suppose the plan's DR repository is R2 and the guest's record says R1. If this host becomes
  // the main site, the destination is R2 as the plan has it. If another host does, the destination
  // is R1, the repository the guest is recorded on.
  if (is_mainsite) {
    repo_id = plan[_k::dr_repo_id].asString();
  } else if (!ObjMember(DB::DashCate::Guest, guest_id, _k::repository_id, repo_id)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get repository id of guest [%s]", kFile, __LINE__,
                  guest_id.c_str());
    return Fail(response, 500);
  }
  // The host name goes into the event and the repository name is read as a check, so both must be
  // readable for the reprotect to start.
  std::string repo_name, host_name;
  if (!ObjMember(DB::DashCate::Repository, repo_id, _k::name, repo_name) ||
      !ObjMember(DB::DashCate::Host, new_main, _k::hostname, host_name)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to prepare logs", kFile, __LINE__);
    return Fail(response, 500);
  }
  Json::Value map(Json::objectValue);
  const Json::Value& old_map = plan[_k::dr_target_map];
  // Keeps the disks of the old map but drops their targets: {d1:t1, d2:t2} becomes {d1:"", d2:""}.
  // A plan without a map gives an empty object, not null.
  if (old_map.isObject())
    for (const auto& name : old_map.getMemberNames()) map[name] = "";
  params["target_map"] = map;
  // These four members overwrite whatever the request carried under the same names, so a caller
  // cannot choose them.
  params["dr_repo_id"] = repo_id;
  params["local_account"] = request->GetLoginUserName();
  params["is_mainsite"] = is_mainsite;
  RunRoleTask<Action::Reprotect>(protect_id, params, response,
                                 {26, 27, "%VM_NAME%", "%HOST_NAME%", 1706}, guest_name, host_name);
}

// ---- DR-site configuration ----

void GuestReplicaAPI::CfgSync(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  // Writes or, with is_rollback, removes the guest's configuration files on the DR repository. The
  // forward road builds them from the guest's record, and the rollback road clears away all that
  // the copy left on this site.
  auto protect = request->GetAndCheckString("protect_id", PARAM_REQUIRED, isUUID);
  auto repo = request->GetAndCheckString("dr_repo_id", PARAM_REQUIRED, isUUID);
  auto rollback = request->GetAndCheckBool("is_rollback", PARAM_OPTIONAL);
  if (protect.IsInvalid() || repo.IsInvalid() || rollback.IsInvalid())
    return BadParams(request, response, __LINE__);
  const std::string& protect_id = protect.Get();
  const std::string& dr_repo = repo.Get();
  // The request names only the protection, and the guest is found through it. An empty result
  // means that no guest was found and ends the call below.
  const std::string guest_id =
      UlvoQXC::GuestIdGetByAccessKey(protect_id, UlvoQXC::kKeyProtect);
  // Both roads need the volume: the rollback for its removals, and the sync for taking back its
  // files when writing fails. It is read up front so that the clean-up cannot fail for want of it.
  std::string volume;
  if (guest_id.empty() ||
      !ObjMember(DB::DashCate::Repository, dr_repo, _k::location_volume, volume)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to prepare data", kFile, __LINE__);
    return Fail(response, 500);
  }
  if (rollback.Get(false)) {
    // A guest that lives on the DR repository is the guest itself, not a
    // copy: nothing of it goes.
    std::string current;
    if (ObjMember(DB::DashCate::Guest, guest_id, _k::repository_id, current) &&
        current == dr_repo)
      return response->SetSuccess(Json::Value());
    // The caller learns how the clean-up went: a disk clean-up that failed
    // is an error, after every other leftover was removed all the same.
    bool ok = true;
    if (UlvoQXC::CleanVdiskAndPlan(guest_id, dr_repo, volume) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to clean vDisk", kFile, __LINE__);
      ok = false;
    }
    RemoveDrGuest(protect_id, guest_id, dr_repo, volume);
    return ok ? response->SetSuccess(Json::Value()) : Fail(response, 500);
  }
  // A local copy of the record's object. The changes below shape what is written to the
  // repository's files, and this method does not save them back to the record.
  Json::Value guest;
  if (DB::Dashboard(DB::DashCate::Guest, guest_id).Get(guest, _k::object) != 0 ||
      !guest.isObject()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get object of guest [%s].", kFile, __LINE__,
                  guest_id.c_str());
    return Fail(response, 500);
  }
  std::string serial;
  // A serial number that cannot be read does not stop the sync; the object then goes out with what
  // the record held.
  if (UlvoQXC::vgConfSerialNumberGet(guest_id, serial) == 0) guest[_k::serial_number] = serial;
  guest[_k::repository_id] = dr_repo;
  // Guest, disks and network cards are written in this order, and the first failure skips the
  // rest. All three must succeed, since a partly written set would describe a guest that cannot be
  // relied on.
  if (UlvoQXC::RepoGuestLocalConfSetInLocal(dr_repo, guest_id, guest) == 0 &&
      UlvoQXC::RepoVdiskLocalConfSyncInLocal(dr_repo, guest_id) == 0 &&
      UlvoQXC::RepoVnicLocalConfSyncInLocal(dr_repo, guest_id) == 0)
    return response->SetSuccess(Json::Value());
  talvenor::Log(LOG_ERR, "%s:%d Failed to set local config of guest [%s].", kFile, __LINE__,
                guest_id.c_str());
  Fail(response, 706);
  // Only the configuration files this call writes go: the guest's snapshots
  // and home folder on the DR repository stay, so a later sync can go on
  // from them.
  RemoveLocalConf(volume, guest_id);
}

// Turns the records round after a switchover. Take a guest on R1 of host H1 and a plan with DR
// repository R2 and map {d1:t1}. Afterwards the disk has uuid t1 on R2, the guest's configuration
// names R2 and its host, and the plan holds H1, R1 and {t1:d1}.
void GuestReplicaAPI::CfgSwitch(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto protect = request->GetAndCheckString("protect_id", PARAM_REQUIRED, isUUID);
  auto guest = request->GetAndCheckString("guest_id", PARAM_REQUIRED, isUUID);
  if (protect.IsInvalid() || guest.IsInvalid()) return BadParams(request, response, __LINE__);
  const std::string& protect_id = protect.Get();
  const std::string& guest_id = guest.Get();
  Json::Value plan;
  if (MetaGet(protect_id, Proxy::kEntryPlan, plan) != 0 || !plan.isObject()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get object of protection [%s].", kFile, __LINE__,
                  protect_id.c_str());
    return Fail(response, 500);
  }
  // The former repository and host have to be read now. Once vgConfSet below has moved the guest
  // to the DR repository, its record can no longer be relied on for them, and the plan needs both
  // as its new destination.
  std::string repo_id, host_id;
  if (!ObjMember(DB::DashCate::Guest, guest_id, _k::repository_id, repo_id) ||
      !ObjMember(DB::DashCate::Repository, repo_id, _k::host_id, host_id)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to prepare data", kFile, __LINE__);
    return Fail(response, 500);
  }
  // This host sends the plan's next syncs through its half of the engine
  // replica, which calls the former main host's node: it needs a login
  // there, as the main host got one toward this host at plan create. Made
  // first, so that a failure leaves every record as it was.
  if (!UlvoQXC::ReplicaPeerLoginEnsure(plan["replica_id"].asString(), host_id)) {
    talvenor::Log(LOG_ERR, "%s:%d No login toward host [%s] for protection [%s]", kFile, __LINE__,
                  host_id.c_str(), protect_id.c_str());
    return Fail(response, 500);
  }
  // Copied out with an empty object in place of a missing map, so that InvertTargetMap works on
  // the old direction whatever happens to the plan's members later.
  const Json::Value map = plan[_k::dr_target_map].isObject() ? plan[_k::dr_target_map]
                                                             : Json::Value(Json::objectValue);
  // Also a copy: plan[dr_repo_id] is overwritten further down, while this still has to mean the
  // guest's new home.
  const std::string dr_repo = plan[_k::dr_repo_id].asString();
  if (int rc = RepointVdisks(guest_id, dr_repo); rc != 0) return Fail(response, rc);
  Json::Value conf(Json::objectValue);
  conf[_k::repository_id] = dr_repo;
  conf[_k::host_id] = RunsOn(dr_repo);
  if (UlvoQXC::vgConfSet(guest_id, conf) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set config of guest [%s]", kFile, __LINE__,
                  guest_id.c_str());
    return Fail(response, 500);
  }
  // Until here the plan was only read. Its host, repository and map change together and are stored
  // by one write, so the record does not show a new destination with the old map.
  plan[_k::dr_host_id] = host_id;
  plan[_k::dr_repo_id] = repo_id;
  plan[_k::dr_target_map] = InvertTargetMap(map);
  if (UlvoQXC::ReplicaMetaSet(protect_id, Proxy::kEntryPlan, plan) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set replica object of protection [%s]", kFile,
                  __LINE__, protect_id.c_str());
    return Fail(response, 500);
  }
  // Comes last, when the plan record already holds the new direction. If it fails the answer is
  // 500 although the disks, the guest and the plan have been switched.
  if (ResetProtectSchedPolicy(protect_id) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to switch retention policy of protection [%s].", kFile,
                  __LINE__, protect_id.c_str());
    return Fail(response, 500);
  }
  response->SetSuccess(Json::Value());
}

// Exchanges names and values: {d1:t1, d2:t2} gives {t1:d1, t2:d2}. A value that is not an object
// gives an empty map.
Json::Value GuestReplicaAPI::InvertTargetMap(const Json::Value& map) {
  // A fresh map: inverting in place would let one member's new entry be
  // removed again by a later member ({a:b, b:c} must give {b:a, c:b}).
  Json::Value out(Json::objectValue);
  if (!map.isObject()) return out;
  // The values become names and must therefore be distinct: for {x:t, y:t} the later of the two
  // visited would replace the earlier, and one disk would be lost from the map.
  for (const auto& name : map.getMemberNames()) out[map[name].asString()] = name;
  return out;
}

// Does after a failover what CfgSwitch does after a switchover, but without counting on the other
// site. The guest's former place comes from the records or, when extra_info was saved, from there,
// and the new target map is built from the snapshot's replicas and not by inverting the old one.
void GuestReplicaAPI::CfgFailover(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto protect = request->GetAndCheckString("protect_id", PARAM_REQUIRED, isUUID);
  auto guest = request->GetAndCheckString("guest_id", PARAM_REQUIRED, isUUID);
  auto gsnap = request->GetAndCheckString("gsnap_id", PARAM_REQUIRED);
  if (protect.IsInvalid() || guest.IsInvalid() || gsnap.IsInvalid())
    return BadParams(request, response, __LINE__);
  const std::string& protect_id = protect.Get();
  const std::string& guest_id = guest.Get();
  Json::Value plan, extra;
  int rc = 0;
  if (!LoadPlanParts(protect_id, plan, extra, rc,
                     "%s:%d Failed to get object of protection [%s].",
                     "%s:%d Failed to get extra_info if protection [%s]", response))
    return;
  // An extra_info that is absent, not an object or empty counts as none, and the records of this
  // host are used instead.
  const bool has_extra = rc == 0 && extra.isObject() && !extra.empty();
  std::string former_repo, former_host, former_name, former_vol;
  if (!has_extra) {
    // As in CfgSwitch, the former repository is read before vgConfSet replaces it.
    if (!ObjMember(DB::DashCate::Guest, guest_id, _k::repository_id, former_repo)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get repository id of guest [%s]", kFile, __LINE__,
                    guest_id.c_str());
      return Fail(response, 500);
    }
    Json::Value repo;
    if (DB::Dashboard(DB::DashCate::Repository, former_repo).Get(repo, _k::object) != 0 ||
        !repo.isObject() || repo[_k::host_id].asString().empty()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get host_id of repo [%s]", kFile, __LINE__,
                    former_repo.c_str());
      return Fail(response, 500);
    }
    former_host = repo[_k::host_id].asString();
    former_name = repo[_k::name].asString();
    former_vol = repo[_k::location_volume].asString();
  } else {
    // Checked before anything is written, because the guest's record is about to be replaced by
    // what stands in here.
    if (!extra[_k::guest].isObject() || !extra[_k::repository].isObject()) {
      talvenor::Log(LOG_ERR, "%s:%d The extra_info of protection [%s] is in wrong format, [%s]",
                    kFile, __LINE__, protect_id.c_str(),
                    talvenor::LogText(talvenor::JsonToString(extra)).c_str());
      return Fail(response, 500);
    }
    Json::Value obj = extra[_k::guest];
    std::string name = obj[_k::name].asString();
    const DB::Dashboard category(DB::DashCate::Guest, DB::kSkipPath);
    // A new name is sought only when this host has no record of the guest. An existing guest keeps
    // the saved name, which would otherwise clash with the guest's own record.
    if (category.Exist(guest_id) != 0 && UlvoQXC::Utils::GetUniqueGuestName(name) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get new guest name by [%s]", kFile, __LINE__,
                    talvenor::LogText(name).c_str());
      return Fail(response, 500);
    }
    obj[_k::name] = name;
    // The saved host is not valid for this site. It is blanked here, and vgConfSet below fills in
    // the host of the DR repository.
    obj[_k::host_id] = "";
    // Written over the record as it was read (or while there still is none):
    // a writer in between makes it read again.
    if (UlvoQXC::UpdateOrCreateRecordObject(DB::DashCate::Guest, guest_id, [&](Json::Value& o) {
          o = obj;
          return 0;
        }) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to restore guest info of protection [%s]", kFile,
                    __LINE__, protect_id.c_str());
      return Fail(response, 500);
    }
    // Done after the guest's record has been written, as the number belongs to that guest. Without
    // a saved number this step is skipped.
    if (extra.isMember(_k::serial_number) &&
        UlvoQXC::vgConfSerialNumberSet(guest_id, extra[_k::serial_number].asString()) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to set serial number of guest [%s]", kFile, __LINE__,
                    guest_id.c_str());
      return Fail(response, 500);
    }
    const Json::Value& repo = extra[_k::repository];
    // The repository id comes from the saved guest, while its host, name and volume come from the
    // saved repository. This still is the former place, since only name and host_id of obj were
    // changed.
    former_repo = obj[_k::repository_id].asString();
    former_host = repo[_k::host_id].asString();
    former_name = repo[_k::name].asString();
    former_vol = repo[_k::location_volume].asString();
  }
  const std::string dr_repo = plan[_k::dr_repo_id].asString();
  Json::Value conf(Json::objectValue);
  conf[_k::repository_id] = dr_repo;
  conf[_k::host_id] = RunsOn(dr_repo);
  if (UlvoQXC::vgConfSet(guest_id, conf) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set config of guest [%s]", kFile, __LINE__,
                  guest_id.c_str());
    return Fail(response, 500);
  }
  // Follows the guest's configuration here, so that with extra_info the guest's record has been
  // restored before its disks are pointed at the new repository.
  if (int code = RepointVdisks(guest_id, dr_repo); code != 0) return Fail(response, code);
  // From now on the saved data describes the former site as the destination. wrapperFailover reads
  // dr_repo_name from here for the event of a later failover.
  if (has_extra) {
    extra[_k::dst_vol] = former_vol;
    extra[_k::dr_repo_name] = former_name;
    if (UlvoQXC::ReplicaMetaSet(protect_id, Proxy::kEntryExtraInfo, extra) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to set extra_info of protection [%s]", kFile,
                    __LINE__, protect_id.c_str());
      return Fail(response, 500);
    }
  }
  // Only the copy in memory changes here. If the replica list cannot be read below, the stored
  // plan keeps its old direction.
  plan[_k::dr_host_id] = former_host;
  plan[_k::dr_repo_id] = former_repo;
  std::vector<UlvoDRGroup::TargetReplica> targets;
  if (!UlvoDRGroup::Operation::TargetReplicaList(gsnap.Get(), targets)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get target replica list of gsnap [%s]", kFile,
                  __LINE__, talvenor::LogText(gsnap.Get()).c_str());
    return Fail(response, 500);
  }
  // Built from nothing, so targets of the old map do not survive. A pair (t1, d1) becomes {t1:d1},
  // the same form InvertTargetMap gives for {d1:t1}; a pair with an empty half is left out.
  Json::Value map(Json::objectValue);
  for (const auto& t : targets)  // this site's DR copy -> the disk it copies
    if (!t.First().empty() && !t.Second().empty()) map[t.First()] = t.Second();
  plan[_k::dr_target_map] = map;
  if (UlvoQXC::ReplicaMetaSet(protect_id, Proxy::kEntryPlan, plan) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set replica object of protection [%s]", kFile,
                  __LINE__, protect_id.c_str());
    return Fail(response, 500);
  }
  if (ResetProtectSchedPolicy(protect_id) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to switch retention policy of protection [%s].", kFile,
                  __LINE__, protect_id.c_str());
    return Fail(response, 500);
  }
  response->SetSuccess(Json::Value());
}

// Relabels the copy a site delete leaves behind, so that it is not taken for the guest itself. It
// changes the class 0 file on the volume and no record. SiteDelete calls it for a site that is not
// the main one.
int MarkDrGuestLocalConf(const std::string& volume, const std::string& guest_id) {
  const std::string path = UlvoQXC::RepoGuestLocalConfPath(volume, guest_id, 0);
  Json::Value conf;
  // The path is tested first, so an empty one is never opened, and a file without a JSON object is
  // refused because members are set on it below.
  if (path.empty() || UlvoQXC::RepoLocalConfGet(path, conf) != 0 || !conf.isObject()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get local conf of path [%s].", kFile, __LINE__,
                  path.c_str());
    return -1;
  }
  // Read before the name is replaced, as both texts are made from it: web becomes "Replication of
  // web" with the description "Data of web in replication destination".
  const std::string name = conf[_k::name].asString();
  conf[_k::name] = "Replication of " + name;
  conf[_k::desc] = "Data of " + name + " in replication destination";
  if (UlvoQXC::RepoGuestLocalConfSetByPath(path, conf) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set local config of guest [%s].", kFile, __LINE__,
                  guest_id.c_str());
    return -1;
  }
  return 0;
}

}  // namespace UlvoQXCWebAPI
