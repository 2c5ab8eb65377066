/*
 * Serves the web requests that create and edit replication plans of a guest, sync or transfer its
 * snapshots, and store a snapshot record sent by another host. Create, Edit, Sync and Transfer
 * check their parameters at once and pass the request through RunReplicaTask to a wrapper run by
 * polling, which reads the parameters again, locks the plan and runs a Task for the action;
 * SnapSync does its work inline. The state they share is the plan record, stored as entry 0, and
 * its operation report, stored as entry 1. Lock before load and load before write is the order the
 * wrappers keep for an existing plan. Sync and transfer share RunReplicaSync, which turns a failed
 * task into a response code and a readable reason.
 */
#include "GuestReplica/replication.h"
#include "GuestReplica/replication_common.h"

#include <syslog.h>

#include <fstream>
#include <set>
#include <vector>

#include "drgroup/drgroup.h"
#include "drgroup/policy.h"
#include "drgroup/policy_bind.h"
#include "drgroup/replica_task.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/dashlock.h"
#include "qxc/web/mail.h"
#include "qxc/storage/repo_support.h"
#include "qxc/peer/sender.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/random.h"

namespace UlvoQXCWebAPI {
namespace {

using namespace replication_common;

constexpr const char* kFile = "GuestReplica/replication";
// Create compares the current count with this before it writes the new record: at 31 plans another
// one is accepted, at 32 the request ends with error 1719. A setting read by SkipReplicaMax turns
// the limit off.
constexpr int kPlanMax = 32;
constexpr const char* kInternalError = "System internal error";
constexpr const char* kNotFound = "Snapshots cannot be found";
constexpr const char* kNotNormal = "Plan status is not normal";
// Repository states that mean the DR volume has no room.
constexpr const char* kRepoFull = "full";
constexpr const char* kRepoProvisionWarning = "provision_warning";

// The site number is a template argument, so it has to be a compile-time constant. Callers pass
// the same number to SiteLock and to Tag, and the two should be changed together.
template <int Site>
std::string Tag(const char* function) {
  return replication_common::Tag<Site>(kFile, function);
}

// The caller passes its own __LINE__, because the macro used here would give this line for every
// rejected request. It returns void, so a handler can end with "return BadParams(...)".
void BadParams(ULVO::APIRequest* request, ULVO::APIResponse* response, int line,
               const char* what = "Bad parameters") {
  replication_common::BadParams(kFile, request, response, line, what);
}


// Best effort: a notification that cannot be sent is logged and does not change the result of the
// request. A name may be empty when the caller failed before it had looked it up.
void Notify(int event, const std::string& guest_name, const std::string& repo_name) {
  Json::Value p(Json::objectValue);
  p["%VM_NAME%"] = guest_name;
  p["%DST_REPO_NAME%"] = repo_name;
  if (UlvoQXC::ClusterNotifyForce(event, p) != 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to send notification of event [%d]", kFile, __LINE__,
                  event);
}

// Bit 4 is masked out before the comparison, so 1 and 5 count as normal (5 & ~4 = 1), while 4
// gives 0 and 3 stays 3, and both fail. A missing or non-integer status is not normal.
bool PlanStatusNormal(const Json::Value& plan) {
  return plan[_k::status].isInt() && (plan[_k::status].asInt() & ~4) == 1;
}

// The members of a snapshot record that are stored as they came.
bool SnapRecordValid(const Json::Value& r) {
  // An absent member passes, but a present one must have the right type, so an explicit null is
  // rejected.
  auto optional = [&r](const char* name, bool (Json::Value::*is)() const) {
    return !r.isMember(name) || (r[name].*is)();
  };
  // Reading a missing member of a const value gives null, so a record without gsnap_id or guest_id
  // fails at isString. That test has to stand before asString, which throws for an array or
  // object.
  return r["gsnap_id"].isString() && isUUID(r["gsnap_id"].asString()) &&
         r["guest_id"].isString() && optional("gsnap_name", &Json::Value::isString) &&
         optional("desc", &Json::Value::isString) &&
         optional("is_user_locked", &Json::Value::isBool) &&
         optional("cwtype", &Json::Value::isInt) && optional("create_time", &Json::Value::isInt64);
}

// "skip_replica_max" with a non-empty value in the plan settings file.
bool SkipReplicaMax() {
  // A file that cannot be opened makes the first getline fail, so the result is false and the plan
  // limit stays in force.
  std::ifstream in(talvenor::RootPath("/usr/ulvo/etc/qxc/talvenor.conf"));
  std::string line;
  while (std::getline(in, line)) {
    // The first "=" separates key and value, and later ones belong to the value. A line such as
    // "#skip_replica_max=1" has "#skip_replica_max" as its key and therefore does not match.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    // Blanks go first, then one pair of surrounding quotes. A string of blanks is emptied by the
    // first erase; the second then gets npos + 1, which is 0, and has nothing left to remove. The
    // "\r" covers files with CRLF line ends.
    auto trim = [](std::string& s) {
      s.erase(0, s.find_first_not_of(" \t\r"));
      s.erase(s.find_last_not_of(" \t\r") + 1);
      if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    };
    trim(key);
    trim(value);
    // The value itself is not interpreted: "yes", "1" and "no" all count. A quoted empty value is
    // empty after trimming, so the search goes on with the next line.
    if (key == "skip_replica_max" && !value.empty()) return true;
  }
  return false;
}

// A policy parameter: its value, "id_not_set" when not given.
std::string PolicyOf(const ULVO::APIParameter<std::string>& p) {
  // Get is called for a set parameter only. An id sent as an empty string is passed on unchanged,
  // not replaced.
  return p.IsSet() ? p.Get() : UlvoQXC::kPolicyIdNotSet;
}

// The four policy ids of a plan, read and checked together. Callers test Invalid before Check,
// because Check reads the values.
struct PolicyParams {
  ULVO::APIParameter<std::string> sched, dr_sched, retention, dr_retention;
  bool Invalid() const {
    return sched.IsInvalid() || dr_sched.IsInvalid() || retention.IsInvalid() ||
           dr_retention.IsInvalid();
  }
  // Takes the schedule ids as one list and the retention ids as another; an id that was not sent
  // takes part as "not set".
  bool Check() const {
    return UlvoQXC::SnapPolicyIdCheck({PolicyOf(sched), PolicyOf(dr_sched)},
                                      {PolicyOf(retention), PolicyOf(dr_retention)}) == 0;
  }
};

// The values fill PolicyParams by position. The four fields have the same type, so a changed order
// here or in the struct would compile and silently swap policies.
PolicyParams ReadPolicies(ULVO::APIRequest* request) {
  return {request->GetAndCheckString("sched_id", PARAM_OPTIONAL),
          request->GetAndCheckString("dr_sched_id", PARAM_OPTIONAL),
          request->GetAndCheckString("retention_id", PARAM_OPTIONAL),
          request->GetAndCheckString("dr_retention_id", PARAM_OPTIONAL)};
}

// Parameters of sync and sched_sync; false for a bad one or a broken rule.
struct SyncParams {
  std::string protect_id, guest_id, gsnap_id;
  bool sched_trigger = false;
};

// Called twice for a sync: by Sync, to refuse a bad request before polling starts, and by
// SchedSync, for the values. is_take_snap defaults to true, so a request with a gsnap_id must send
// it as false, and one without must not: {gsnap_id} alone fails because true == true. The fields
// desc and is_user_locked are only checked here; out is written when everything has passed.
bool ReadSyncParams(ULVO::APIRequest* request, SyncParams& out) {
  auto protect = request->GetAndCheckString("protect_id", PARAM_REQUIRED, isUUID);
  auto guest = request->GetAndCheckString("guest_id", PARAM_REQUIRED, isUUID);
  auto desc = request->GetAndCheckString("desc", PARAM_OPTIONAL);
  auto gsnap = request->GetAndCheckString("gsnap_id", PARAM_OPTIONAL);
  auto locked = request->GetAndCheckBool("is_user_locked", PARAM_OPTIONAL);
  auto take = request->GetAndCheckBool("is_take_snap", PARAM_OPTIONAL);
  auto sched = request->GetAndCheckBool("sched_trigger", PARAM_OPTIONAL);
  if (protect.IsInvalid() || guest.IsInvalid() || desc.IsInvalid() || gsnap.IsInvalid() ||
      locked.IsInvalid() || take.IsInvalid() || sched.IsInvalid())
    return false;
  // Exactly one of a snapshot taken by the action and a given snapshot.
  if (take.Get(true) == gsnap.IsSet()) return false;
  out.protect_id = protect.Get();
  out.guest_id = guest.Get();
  // An empty id tells SchedSync that no snapshot was given and the action takes one itself.
  out.gsnap_id = gsnap.Get(std::string());
  out.sched_trigger = sched.Get(false);
  return true;
}

// Loads plan record and op_report of a protection.
bool LoadPlan(const std::string& protect_id, Json::Value& plan, Json::Value& op_report) {
  UlvoQXC::ReplicaMetaProxy proxy(protect_id);
  if (proxy.Init({UlvoQXC::ReplicaMetaProxy::kEntryPlan}, "") != 0) return false;
  proxy.Get(UlvoQXC::ReplicaMetaProxy::kEntryPlan, plan, "");
  UlvoQXC::ReplicaMetaProxy report(protect_id);
  op_report = Json::Value(Json::objectValue);
  // A result of 2 is tolerated and leaves op_report an empty object; its op_status then compares
  // unequal to "failover". Other nonzero results fail the load.
  int rc = report.Init({UlvoQXC::ReplicaMetaProxy::kEntryOpReport}, "");
  if (rc == 0) report.Get(UlvoQXC::ReplicaMetaProxy::kEntryOpReport, op_report, "");
  else if (rc != 2) return false;
  return plan.isObject();
}

// Groups failed snapshots by reason. If A and B cannot be found and C has no space, the result is
// two groups, the first with [A, B] and the second with [C], in the order in which the reasons
// first appeared.
void AddFailure(Json::Value& groups, const std::string& id, const std::string& reason) {
  for (auto& g : groups)
    if (g["sync_fail_reason"].asString() == reason) {
      g["failed_gsnap_ids"].append(id);
      return;
    }
  Json::Value g(Json::objectValue);
  // The member is still null here, and append turns a null value into an array.
  g["failed_gsnap_ids"].append(id);
  g["sync_fail_reason"] = reason;
  groups.append(g);
}

// Builds the same array shape as AddFailure with a single group, for a transfer that fails as a
// whole before a snapshot is tried. Clients can thus read both kinds of error in one way.
Json::Value OneGroup(const Json::Value& ids, const char* reason) {
  Json::Value g(Json::objectValue);
  g["failed_gsnap_ids"] = ids;
  g["sync_fail_reason"] = reason;
  Json::Value out(Json::arrayValue);
  out.append(g);
  return out;
}

}  // namespace

// ---- frame ----

void GuestReplicaAPI::RunReplicaTask(Body body, ULVO::APIRequest* request,
                                     ULVO::APIResponse* response, bool async) {
  // Without async the body runs in the calling thread and has filled the response on return. The
  // handlers below pass true.
  if (!async) return body(request, response, nullptr);
  // The body receives the request, the response and a null data pointer. Values a handler has
  // already parsed do not reach it, so each wrapper has to read and check them again.
  ULVO::APIPolling polling;
  polling.SetRequest(request);
  polling.SetGroupAttr("admin");
  polling.SetRemoveAttr(false);
  polling.SetPrefixAttr("QXCGuestReplica");
  polling.Start(response, body, nullptr);
}

// Sets both schedule ids of a plan to "not set". ProtectSnapPolicySet takes all four policy ids in
// one call, so the retention ids have to be read first; a failed read returns -1 before anything
// is written.
int GuestReplicaAPI::ResetProtectSchedPolicy(const std::string& protect_id) {
  std::string snap_retention, replica_retention;
  const std::pair<const char*, std::string*> kinds[] = {{_k::snap_plans, &snap_retention},
                                                        {_k::replica_plans, &replica_retention}};
  for (const auto& [kind, out] : kinds) {
    if (UlvoQXC::ProtectSnapPolicyIdGet(protect_id, kind, UlvoQXC::kSnapPolicyRetention, *out) !=
        0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get retention policy id of protection [%s], site [%s].",
                    kFile, __LINE__, protect_id.c_str(), kind);
      return -1;
    }
  }
  if (UlvoQXC::ProtectSnapPolicySet(protect_id, UlvoQXC::kPolicyIdNotSet, UlvoQXC::kPolicyIdNotSet,
                                    replica_retention, snap_retention) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set snapshot policy of protection [%s]", kFile,
                  __LINE__, protect_id.c_str());
    return -1;
  }
  return 0;
}

// ---- create ----

void GuestReplicaAPI::Create(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  // Parameter errors are answered here, directly. Whatever needs the stored records, such as the
  // plan limit or an existing plan, is decided in wrapperCreate under the lock.
  auto guest = request->GetAndCheckString("guest_id", PARAM_REQUIRED, isUUID);
  auto repo = request->GetAndCheckString("dr_repo_id", PARAM_REQUIRED, isUUID);
  auto enc = request->GetAndCheckBool("is_encrypted", PARAM_REQUIRED);
  auto notify = request->GetAndCheckBool("is_sched_notify", PARAM_REQUIRED);
  // An id given for a plan names store keys and files: a UUID or nothing.
  auto protect = request->GetAndCheckString(
      "protect_id", PARAM_OPTIONAL, [](const std::string& v) { return v.empty() || isUUID(v); });
  auto gsnap = request->GetAndCheckString("gsnap_id", PARAM_OPTIONAL);
  PolicyParams pol = ReadPolicies(request);
  if (guest.IsInvalid() || repo.IsInvalid() || enc.IsInvalid() || notify.IsInvalid() ||
      protect.IsInvalid() || gsnap.IsInvalid() || pol.Invalid())
    return BadParams(request, response, __LINE__);
  if (!pol.Check()) return BadParams(request, response, __LINE__, "Bad policy ids");
  RunReplicaTask(wrapperCreate, request, response, true);
}

// Works in the order lock, look up, write, run. Up to the definition of rollback a failure can
// simply return, since nothing has been stored yet; after it, an error return has to call rollback
// first.
void GuestReplicaAPI::wrapperCreate(ULVO::APIRequest* request, ULVO::APIResponse* response,
                                    void*) {
  const std::string guest_id = request->GetAndCheckString("guest_id").Get(std::string());
  const std::string dr_repo = request->GetAndCheckString("dr_repo_id").Get(std::string());
  const std::string gsnap_id =
      request->GetAndCheckString("gsnap_id", PARAM_OPTIONAL).Get(std::string());
  std::string protect_id =
      request->GetAndCheckString("protect_id", PARAM_OPTIONAL).Get(std::string());
  // A missing parameter was read as an empty string, which is not a UUID, so this also catches
  // absent ids. Only protect_id may be empty, and then a new id is made below.
  if (!isUUID(guest_id) || !isUUID(dr_repo) || (!protect_id.empty() && !isUUID(protect_id)))
    return BadParams(request, response, __LINE__);
  Json::Value params = request->GetParam("", Json::Value(Json::objectValue));

  // Makes creations for the same guest wait for each other, even if they name different plans or
  // none. It is taken before the plan lock; code that needs both must keep this order, or two
  // requests could block each other.
  SiteLock<273> guest_lock(kLockWaitSec, DB::DashLockTable::none,
                           DB::DashLockTable(DB::Dashboard(DB::DashCate::Guest, guest_id),
                                             DB::DASHBOARD_LOCK_TYPE),
                           Tag<273>("wrapperCreate"));
  if (!guest_lock.IsLocked()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to lock object of guest [%s]", kFile, __LINE__,
                  guest_id.c_str());
    return response->SetError(403, Json::Value());
  }
  const DB::Dashboard category(DB::DashCate::GuestReplica, DB::kSkipPath);
  // kNew has no record found, kConverted has a record without a DR repository, and kExisting has
  // one that names it. The kind decides whether the limit applies, which record is written and
  // what a rollback restores.
  enum { kNew, kConverted, kExisting } kind = kNew;
  Json::Value loaded;  // the converted plan's record as it was
  // Built unlocked and locked only if a record is found. It is declared outside the if block so
  // that the lock lasts until the function returns, past the task and a rollback.
  SiteLock<272> plan_lock(Tag<272>("wrapperCreate"));
  // Exist returns 0 for a record that is there. A given id without a record stays kNew and is used
  // as the id of the new plan.
  if (!protect_id.empty() && category.Exist(protect_id) == 0) {
    if (plan_lock.Lock(kLockWaitSec, DB::DashLockTable::none, ReplicaTable(protect_id)) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to lock replica object of protection [%s]", kFile,
                    __LINE__, protect_id.c_str());
      return response->SetError(403, Json::Value());
    }
    // Read after locking, because this copy serves as the base of the new record and is what a
    // rollback writes back.
    if (DB::Dashboard(DB::DashCate::GuestReplica, protect_id).Get(loaded, _k::object) != 0 ||
        !loaded.isObject()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get object of protection [%s]", kFile, __LINE__,
                    protect_id.c_str());
      return response->SetError(500, Json::Value());
    }
    kind = loaded.isMember(_k::dr_repo_id) ? kExisting : kConverted;
  }
  // Both names must be readable before anything is stored, so a request for a guest or repository
  // without a readable record ends here with nothing to undo.
  std::string guest_name, repo_name;
  if (!UlvoQXC::RecordNameGet(DB::DashCate::Guest, guest_id, guest_name) ||
      !UlvoQXC::RecordNameGet(DB::DashCate::Repository, dr_repo, repo_name)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to prepare logs", kFile, __LINE__);
    return response->SetError(500, Json::Value());
  }
  if (protect_id.empty()) {
    int rc = 0;
    // Result 0 means that the id is taken and another is tried; 2 means that it is free. Other
    // results also end the loop, but as an error, so a failed lookup is not mistaken for a free
    // id.
    do {
      protect_id = talvenor::NewUuid();
      rc = category.Exist(protect_id);
    } while (rc == 0);
    if (rc != 2) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to list replica record.", kFile, __LINE__);
      return response->SetError(500, Json::Value());
    }
  }
  params["protect_id"] = protect_id;
  params["local_account"] = request->GetLoginUserName();
  if (!gsnap_id.empty()) {
    std::vector<UlvoDRGroup::TargetReplica> targets;
    if (!UlvoDRGroup::Operation::TargetReplicaList(gsnap_id, targets)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get target replica list of snapshot [%s]", kFile,
                    __LINE__, talvenor::LogText(gsnap_id).c_str());
      return response->SetError(500, Json::Value());
    }
    // Replaces a target_map that came with the request. The reference points into params, so the
    // pairs added below land there directly; a target with either id empty forms no pair and is
    // left out.
    Json::Value& map = params["target_map"] = Json::Value(Json::objectValue);
    for (const auto& t : targets)  // disk pairs: target -> target replicated with
      if (!t.First().empty() && !t.Second().empty()) map[t.First()] = t.Second();
  }

  // From here on a failure puts back what this request wrote.
  bool wrote = false;
  // Captures by reference and so sees kind, wrote and protect_id as they are when it is called. A
  // converted plan gets its old record back and loses entry 1; a new plan loses its policies and
  // its whole record, but only if wrote is set, so a record this request did not store is not
  // deleted.
  auto rollback = [&] {
    if (kind == kConverted) {
      if (UlvoQXC::ReplicaMetaSet(protect_id, 0, loaded) != 0)
        talvenor::Log(LOG_ERR, "%s:%d Failed to rollback replica object of protection [%s].",
                      kFile, __LINE__, protect_id.c_str());
      if (UlvoQXC::ReplicaMetaRm(protect_id, 1) != 0)
        talvenor::Log(LOG_ERR, "%s:%d Failed to rm op_report entry of replica meta [%s].", kFile,
                      __LINE__, protect_id.c_str());
    } else if (kind == kNew && wrote) {
      UlvoQXC::ProtectSnapPolicyRemoveAll(protect_id, false);
      if (UlvoQXC::ReplicaMetaRm(protect_id, UlvoQXC::kEntryWholeRecord) != 0)
        talvenor::Log(LOG_ERR, "%s:%d Failed to rm replica meta [%s].", kFile, __LINE__,
                      protect_id.c_str());
    }
    // An existing plan: this request wrote nothing of its record.
  };
  // An existing plan skips the limit, the record writes and the policy parameters, and goes
  // straight to the task.
  if (kind != kExisting) {
    if (!SkipReplicaMax()) {
      // A negative count is an error and must be tested first, since it would otherwise pass as
      // being below the limit.
      int count = UlvoQXC::ReplicaTypeCount(1);
      if (count < 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get count of replication plan.", kFile, __LINE__);
        rollback();
        return response->SetError(500, Json::Value());
      }
      if (count >= kPlanMax) {
        rollback();
        return response->SetError(1719, Json::Value());
      }
    }
    // A converted plan starts from its loaded record, so its other members survive; just the guest
    // and the DR repository are set anew.
    Json::Value plan = kind == kConverted ? loaded : Json::Value(Json::objectValue);
    plan[_k::guest_id] = guest_id;
    plan[_k::dr_repo_id] = dr_repo;
    Json::Value report(Json::objectValue);
    report[_k::op_status] = "create";
    report[_k::status] = "in_process";
    // Set before the writes, not after: if entry 0 is stored and entry 1 fails, the rollback still
    // has to remove the record.
    wrote = true;
    if (UlvoQXC::ReplicaMetaSet(protect_id, 0, plan) != 0 ||
        UlvoQXC::ReplicaMetaSet(protect_id, 1, report) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to set replica of protection [%s].", kFile, __LINE__,
                    protect_id.c_str());
      rollback();
      return response->SetError(500, Json::Value());
    }
    // Makes the four policy ids present in the task's parameters even if the request left them
    // out; those are then empty strings.
    for (const char* name : {"sched_id", "dr_sched_id", "retention_id", "dr_retention_id"})
      params[name] = request->GetAndCheckString(name, PARAM_OPTIONAL).Get(std::string());
  }
  // The record and its "in_process" report must exist before this runs. The task's own error goes
  // to the log, while the client gets 1700.
  Task<Action::Create> task(protect_id, params, response);
  if (!task.Process()) {
    talvenor::Log(LOG_ERR, "%s:%d Guest Replication Error, Resp %s", kFile, __LINE__,
                  talvenor::JsonToString(task.GetResp()).c_str());
    rollback();
    return response->SetError(1700, Json::Value());
  }
  Json::Value data(Json::objectValue);
  data["protect_id"] = protect_id;
  // A converted or existing plan may already have snapshots of the guest, so their target list is
  // renewed from the task's answer. The plan is in place by now, so a failure here is logged and
  // the request still succeeds.
  if (kind != kNew) {
    UlvoDRGroup::GsnapDB db(guest_id, UlvoQXC::kKeyGuest);
    if (db.IsExisted() && !UlvoDRGroup::TargetReplicaRenew(db.Path(), task.GetResp()))
      talvenor::Log(LOG_ERR, "%s:%d Failed to renew target_replica_list of path [%s]", kFile,
                    __LINE__, db.Path().c_str());
  }
  response->SetSuccess(data);
}

// ---- edit ----

void GuestReplicaAPI::Edit(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto protect = request->GetAndCheckString("protect_id", PARAM_REQUIRED, isUUID);
  auto guest = request->GetAndCheckString("guest_id", PARAM_REQUIRED, isUUID);
  auto repo = request->GetAndCheckString("dr_repo_id", PARAM_OPTIONAL, isUUID);
  auto enc = request->GetAndCheckBool("is_encrypted", PARAM_OPTIONAL);
  auto notify = request->GetAndCheckBool("is_sched_notify", PARAM_OPTIONAL);
  PolicyParams pol = ReadPolicies(request);
  if (protect.IsInvalid() || guest.IsInvalid() || repo.IsInvalid() || enc.IsInvalid() ||
      notify.IsInvalid() || pol.Invalid())
    return BadParams(request, response, __LINE__);
  if (!pol.Check()) return BadParams(request, response, __LINE__, "Bad policy ids");
  RunReplicaTask(wrapperEdit, request, response, true);
}

// Applies the changes in three steps: flags, policies, then the DR repository. Each step is stored
// before the next begins, and a failure returns at once without undoing the earlier ones.
void GuestReplicaAPI::wrapperEdit(ULVO::APIRequest* request, ULVO::APIResponse* response, void*) {
  const std::string protect_id = request->GetAndCheckString("protect_id").Get(std::string());
  const std::string guest_id = request->GetAndCheckString("guest_id").Get(std::string());
  auto repo = request->GetAndCheckString("dr_repo_id", PARAM_OPTIONAL, isUUID);
  auto enc = request->GetAndCheckBool("is_encrypted", PARAM_OPTIONAL);
  auto notify = request->GetAndCheckBool("is_sched_notify", PARAM_OPTIONAL);
  PolicyParams pol = ReadPolicies(request);
  if (!isUUID(protect_id) || !isUUID(guest_id) || repo.IsInvalid() || enc.IsInvalid() ||
      notify.IsInvalid() || pol.Invalid())
    return BadParams(request, response, __LINE__);
  // Taken before LoadPlan and held to the end, so no other holder of this lock can change the
  // record between reading it and writing it back.
  SiteLock<978> lock(kLockWaitSec, DB::DashLockTable::none, ReplicaTable(protect_id),
                     Tag<978>("wrapperEdit"));
  if (!lock.IsLocked()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to lock replica on protection [%s]", kFile, __LINE__,
                  protect_id.c_str());
    return response->SetError(403, Json::Value());
  }
  Json::Value plan, report;
  if (!LoadPlan(protect_id, plan, report)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get replica object of protection [%s]", kFile,
                  __LINE__, protect_id.c_str());
    return response->SetError(500, Json::Value());
  }
  // The whole record is written back with the changed flags, so members not named in the request
  // keep their values. Without either flag there is no write.
  if (enc.IsSet() || notify.IsSet()) {
    if (enc.IsSet()) plan["is_encrypted"] = enc.Get();
    if (notify.IsSet()) plan[_k::is_sched_notify] = notify.Get();
    if (UlvoQXC::ReplicaMetaSet(protect_id, 0, plan) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to set replica object of guest [%s]", kFile, __LINE__,
                    guest_id.c_str());
      return response->SetError(1708, Json::Value());
    }
  }
  // Kept as specified: policies not named in the request are cleared.
  if (UlvoQXC::ProtectSnapPolicySet(protect_id, PolicyOf(pol.sched), PolicyOf(pol.dr_sched),
                                    PolicyOf(pol.retention), PolicyOf(pol.dr_retention)) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set snapshot policy of guest [%s]", kFile, __LINE__,
                  guest_id.c_str());
    return response->SetError(1708, Json::Value());
  }
  // Sending the current repository again is not a change and starts no task. The comparison uses
  // the record loaded under the lock.
  if (repo.IsSet() && repo.Get() != plan[_k::dr_repo_id].asString()) {
    Json::Value p(Json::objectValue);
    p["guest_id"] = guest_id;
    p["dr_repo_id"] = repo.Get();
    p["local_account"] = request->GetLoginUserName();
    Task<Action::EditPrepare> prepare(protect_id, p, response);
    if (!prepare.Process()) {
      talvenor::Log(LOG_ERR, "%s:%d Guest Replication Error, Resp %s", kFile, __LINE__,
                    talvenor::JsonToString(prepare.GetResp()).c_str());
      return response->SetError(1708, Json::Value());
    }
    // Runs only after the prepare task has succeeded, with the same parameters. If prepare fails,
    // the function has returned and no cleanup is done.
    Task<Action::EditCleanup> cleanup(protect_id, p, response);
    if (!cleanup.Process()) {
      talvenor::Log(LOG_ERR, "%s:%d Guest Replication Error, Resp %s", kFile, __LINE__,
                    talvenor::JsonToString(cleanup.GetResp()).c_str());
      return response->SetError(1708, Json::Value());
    }
  }
  response->SetSuccess(Json::Value());
}

// ---- sync ----

int GuestReplicaAPI::SyncErrorMap(const Json::Value& resp, Json::Value& err_data) {
  err_data["sync_fail_reason"] = kInternalError;
  Json::Value info = resp.isObject() ? resp.get("err_info", Json::Value()) : Json::Value();
  // An answer that is not an object, or has no integer "err", becomes 0 and takes the default
  // branch.
  int err = resp.isObject() && resp["err"].isInt() ? resp["err"].asInt() : 0;
  switch (err) {
    case UlvoQXC::kReplicaErrSnapLimit: {
      if (info.isObject() && !info.empty()) {
        // The main site is looked at first and the DR site if there is no main_site member. With
        // reason 1618 at both sites the text says "source and destination", at the DR site alone
        // "destination", and at the main site alone "source".
        const bool main = info.isMember("main_site");
        const Json::Value& site = main ? info["main_site"] : info["dr_site"];
        if (site.isObject() && site.get("reason", 0).asInt() == 1618) {
          std::string where;
          if (main) where = "source";
          if (info["dr_site"].isObject() && info["dr_site"].get("reason", 0).asInt() == 1618)
            where += where.empty() ? "destination" : " and destination";
          err_data["sync_fail_reason"] =
              "Maximum number of snapshots in " + where + ". " +
              "Please delete snapshots or apply retention policy and unlock snapshots for "
              "retention";
        }
      }
      return 1701;
    }
    case UlvoQXC::kReplicaErrRepoState:
      if (info.isObject() && info.isMember("dr_repo_state")) {
        // A full repository and one with a provision warning both read as lack of space to the
        // user; other states are reported as abnormal.
        std::string state = info["dr_repo_state"].asString();
        err_data["sync_fail_reason"] = state == kRepoFull || state == kRepoProvisionWarning
                                           ? "Insufficient space in repository"
                                           : "Abnormal repository state";
      }
      return 1701;
    case UlvoQXC::kReplicaErrSpace:
      err_data["sync_fail_reason"] = "Insufficient space in repository";
      return 1701;
    case UlvoQXC::kReplicaErrConnect:
      err_data["sync_fail_reason"] = "Connection failed. Please check the network connection";
      return 1701;
    // Has a code of its own, so that a client can tell a deliberate stop from a failure.
    case UlvoQXC::kReplicaErrStopped:
      err_data["sync_fail_reason"] = "User stop replication manually";
      return 1721;
    default: return 1701;
  }
}

// Returns 0, or the error code with the reason in err_data, which is left untouched on success. It
// does not set the error on the response itself: SchedSync answers with it directly, while
// wrapperTransfer collects it and goes on with the next snapshot.
int GuestReplicaAPI::RunReplicaSync(const std::string& protect_id, const Json::Value& params,
                                    ULVO::APIResponse* response, Json::Value& err_data) {
  Task<Action::Sync> task(protect_id, params, response);
  if (task.Process()) return 0;
  talvenor::Log(LOG_ERR, "%s:%d Guest Replication Error, Resp %s", kFile, __LINE__,
                talvenor::JsonToString(task.GetResp()).c_str());
  return SyncErrorMap(task.GetResp(), err_data);
}

// Adds to params what the sync task needs for a given snapshot: its record as guest_snap and its
// disk pairs in target_map. Returns -1 if either cannot be read.
int GuestReplicaAPI::AppendGsnapReplicaInfo(const std::string& gsnap_id, Json::Value& params) {
  // A map that is already there is kept and extended, and a pair with the same first id is
  // overwritten. Anything that is not an object is replaced, since it could not take members.
  if (!params.isMember("target_map") || !params["target_map"].isObject())
    params["target_map"] = Json::Value(Json::objectValue);
  UlvoDRGroup::Gsnapshot snap;
  if (!UlvoDRGroup::Operation::GsnapshotGet(gsnap_id, snap)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get snapshot info of id [%s]", kFile, __LINE__,
                  talvenor::LogText(gsnap_id).c_str());
    return -1;
  }
  // A snapshot not sent anywhere yet has no copies: only a list that cannot
  // be read fails.
  std::vector<UlvoDRGroup::TargetReplica> targets;
  if (!UlvoDRGroup::Operation::TargetReplicaList(gsnap_id, targets)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get target replica list of snapshot [%s]", kFile,
                  __LINE__, gsnap_id.c_str());
    return -1;
  }
  for (const auto& t : targets)
    if (!t.First().empty() && !t.Second().empty()) params["target_map"][t.First()] = t.Second();
  // Set last, after both reads have succeeded, so a failed call adds no snapshot record to params.
  params["guest_snap"] = snap.ToJson();
  return 0;
}

// The parsed values are dropped; this call only gives the client an immediate answer to bad
// parameters.
void GuestReplicaAPI::Sync(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  SyncParams sp;
  if (!ReadSyncParams(request, sp)) return BadParams(request, response, __LINE__);
  RunReplicaTask(wrapperSchedSync, request, response, true);
}

// Adapts SchedSync to the signature RunReplicaTask expects. SchedSync can also be called without
// polling and then does the whole sync before it returns.
void GuestReplicaAPI::wrapperSchedSync(ULVO::APIRequest* request, ULVO::APIResponse* response,
                                       void*) {
  SchedSync(request, response);
}

void GuestReplicaAPI::SchedSync(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  SyncParams sp;
  if (!ReadSyncParams(request, sp)) return BadParams(request, response, __LINE__);
  Json::Value err_data(Json::objectValue);
  // Errors 403 and 500 below set no reason of their own and are sent with this one.
  err_data["sync_fail_reason"] = kInternalError;
  Json::Value params = request->GetParam("", Json::Value(Json::objectValue));
  std::string guest_name, repo_name;
  int code = 0;
  bool notify_success = false;
  {
    // The inner block ends the lock's life before notifications are sent and the response is set,
    // so a slow notification does not hold up other work on the plan.
    SiteLock<483> lock(kLockWaitSec, DB::DashLockTable::none, ReplicaTable(sp.protect_id),
                       Tag<483>("SchedSync"));
    // The branches below set a code instead of returning, so that a failure passes through the one
    // place that sends the failure notification. Their order matters: the plan must be loaded
    // before its status and repository are read.
    Json::Value plan, report;
    if (!lock.IsLocked()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to lock replica on guest [%s]", kFile, __LINE__,
                    sp.guest_id.c_str());
      code = 403;
    } else if (!UlvoQXC::RecordNameGet(DB::DashCate::Guest, sp.guest_id, guest_name)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get name of guest [%s]", kFile, __LINE__,
                    sp.guest_id.c_str());
      code = 500;
    } else if (!LoadPlan(sp.protect_id, plan, report)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get record of protection [%s]", kFile, __LINE__,
                    sp.protect_id.c_str());
      code = 500;
    } else if (!PlanStatusNormal(plan) || report[_k::op_status] == "failover") {
      // Reached for a status other than 1 or 5, or when the last reported operation is a failover.
      err_data["sync_fail_reason"] = kNotNormal;
      code = 1701;
    } else if (!UlvoQXC::RecordNameGet(DB::DashCate::Repository, plan[_k::dr_repo_id].asString(), repo_name)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get name of repo [%s]", kFile, __LINE__,
                    plan[_k::dr_repo_id].asString().c_str());
      code = 500;
    } else if (!sp.gsnap_id.empty() && AppendGsnapReplicaInfo(sp.gsnap_id, params) != 0) {
      err_data["sync_fail_reason"] = kNotFound;
      code = 1701;
    } else {
      code = RunReplicaSync(sp.protect_id, params, response, err_data);
      // A sync started by hand reports success regardless of the plan's setting; a scheduled one
      // does so only if is_sched_notify is set. Failures are reported in both cases.
      notify_success = code == 0 && (!sp.sched_trigger || plan[_k::is_sched_notify].asBool());
    }
  }
  if (code != 0) {
    // If the failure came before the repository lookup, repo_name is still empty, and with a
    // failed lock guest_name is too.
    Notify(19, guest_name, repo_name);
    return response->SetError(code, err_data);
  }
  if (notify_success) Notify(18, guest_name, repo_name);
  response->SetSuccess(Json::Value());
}

// ---- transfer ----

void GuestReplicaAPI::Transfer(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  // Does more than check parameters: it asks the DR host for its latest snapshot, so that a
  // request with older ids is refused before a task starts. No lock is held here, and the wrapper
  // loads the plan again under the lock.
  auto protect = request->GetAndCheckString("protect_id", PARAM_REQUIRED, isUUID);
  auto guest = request->GetAndCheckString("guest_id", PARAM_REQUIRED, isUUID);
  auto ids = request->GetAndCheckArray("gsnap_ids", PARAM_REQUIRED,
                                       UlvoQXC::Utils::IsJsonStringArray);
  auto sched = request->GetAndCheckBool("sched_trigger", PARAM_OPTIONAL);
  if (protect.IsInvalid() || guest.IsInvalid() || ids.IsInvalid() || sched.IsInvalid())
    return BadParams(request, response, __LINE__);
  Json::Value plan;
  if (DB::Dashboard(DB::DashCate::GuestReplica, protect.Get()).Get(plan, _k::object) != 0 ||
      !plan.isObject()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get object from dashboard", kFile, __LINE__);
    return response->SetError(500, Json::Value());
  }
  std::string dr_host;
  if (UlvoQXC::RepoHostGet(plan[_k::dr_repo_id].asString(), dr_host) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get host id of repo [%s]", kFile, __LINE__,
                  plan[_k::dr_repo_id].asString().c_str());
    return response->SetError(500, Json::Value());
  }
  Json::Value lp(Json::objectValue);
  // Asks for the plan's snapshots by protection id and limits the answer to the latest one. The
  // call goes to the host that holds the DR repository, not to this one.
  lp["access_key"] = protect.Get();
  lp["key_type"] = 1;
  lp["is_latest_only"] = true;
  UlvoQXC::WebapiFunctor list("ULVO.QXC.GuestSnap", 1);
  UlvoDRCore::Response answer;
  list("list", lp, answer, dr_host);
  if (!answer.isSuccess()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get the latest snapshot id of guest [%s]", kFile,
                  __LINE__, guest.Get().c_str());
    return response->SetError(1716, OneGroup(ids.Get(), kInternalError));
  }
  // Sorted by plain string comparison and used for the order test alone; the wrapper works through
  // the ids in the order they were sent. Repeated ids collapse here.
  std::set<std::string> set;
  for (const auto& id : ids.Get()) set.insert(id.asString());
  // Stays empty unless the answer holds exactly one snapshot with a string id. With count 0, for
  // example, there is nothing to compare against and the order test is skipped.
  std::string latest;
  const Json::Value count = answer.getDataField("count");
  const Json::Value gsnaps = answer.getDataField("gsnaps");
  if (count.isInt() && count.asInt() == 1 && gsnaps.isArray() && gsnaps.size() == 1 &&
      gsnaps[0]["gsnap_id"].isString()) {
    latest = gsnaps[0]["gsnap_id"].asString();
    set.insert(latest);
  }
  // The latest id is itself in the set, so the set is not empty here, and it comes first unless a
  // requested id sorts before it. With latest "5a" and requested "3c" and "7e", the first is "3c"
  // and the whole request is refused with 1717.
  if (!latest.empty() && *set.begin() != latest) {
    talvenor::Log(LOG_ERR, "%s:%d Cannot transfer old snapshots before current [%s]", kFile,
                  __LINE__, talvenor::LogText(latest).c_str());
    return response->SetError(1717, OneGroup(ids.Get(), "Old snapshots cannot be transferred"));
  }
  RunReplicaTask(wrapperTransfer, request, response, true);
}

// Sends the snapshots one after another under a single plan lock. A snapshot that fails is noted
// with its reason and the rest are still tried.
void GuestReplicaAPI::wrapperTransfer(ULVO::APIRequest* request, ULVO::APIResponse* response,
                                      void*) {
  const std::string protect_id = request->GetAndCheckString("protect_id").Get(std::string());
  const std::string guest_id = request->GetAndCheckString("guest_id").Get(std::string());
  auto ids = request->GetAndCheckArray("gsnap_ids", PARAM_REQUIRED,
                                       UlvoQXC::Utils::IsJsonStringArray);
  const bool sched_trigger = request->GetAndCheckBool("sched_trigger", PARAM_OPTIONAL).Get(false);
  if (!isUUID(protect_id) || !isUUID(guest_id) || ids.IsInvalid())
    return BadParams(request, response, __LINE__);
  Json::Value params = request->GetParam("", Json::Value(Json::objectValue));
  SiteLock<1885> lock(kLockWaitSec, DB::DashLockTable::none, ReplicaTable(protect_id),
                      Tag<1885>("wrapperTransfer"));
  if (!lock.IsLocked()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to lock replica on guest [%s]", kFile, __LINE__,
                  guest_id.c_str());
    return response->SetError(403, Json::Value());
  }
  std::string guest_name, repo_name;
  if (!UlvoQXC::RecordNameGet(DB::DashCate::Guest, guest_id, guest_name)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get name of guest [%s]", kFile, __LINE__,
                  guest_id.c_str());
    return response->SetError(500, Json::Value());
  }
  Json::Value plan, report;
  if (!LoadPlan(protect_id, plan, report)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get replica info of protection [%s].", kFile,
                  __LINE__, protect_id.c_str());
    return response->SetError(500, Json::Value());
  }
  // The same test as in SchedSync, but it fails the request for all ids at once and returns before
  // a notification is sent.
  if (!PlanStatusNormal(plan) || report[_k::op_status] == "failover")
    return response->SetError(1716, OneGroup(ids.Get(), kNotNormal));
  if (!UlvoQXC::RecordNameGet(DB::DashCate::Repository, plan[_k::dr_repo_id].asString(), repo_name)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get name of repo [%s]", kFile, __LINE__,
                  plan[_k::dr_repo_id].asString().c_str());
    return response->SetError(500, Json::Value());
  }
  // The snapshots are given by id, so the task must not take a new one, whatever the request said.
  params["is_take_snap"] = false;
  params["guest_id"] = guest_id;
  Json::Value groups(Json::arrayValue);
  for (const auto& v : ids.Get()) {
    const std::string id = v.asString();
    // Fresh for each snapshot, so that a reason cannot carry over from the one before.
    Json::Value item(Json::objectValue);
    // params is reused in the loop, and the record of the previous snapshot must not stay beside
    // the new gsnap_id.
    params.removeMember("guest_snap");
    params["gsnap_id"] = id;
    if (AppendGsnapReplicaInfo(id, params) != 0) {
      AddFailure(groups, id, kNotFound);
      continue;
    }
    // Has to succeed before the snapshot is sent; otherwise it is skipped and listed with the "not
    // found" reason.
    if (UlvoDRGroup::Operation::AddGsnapToPendingSnap(id) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to add to pending snap report of gsnap [%s]", kFile,
                    __LINE__, id.c_str());
      AddFailure(groups, id, kNotFound);
      continue;
    }
    if (RunReplicaSync(protect_id, params, response, item) != 0)
      AddFailure(groups, id, item["sync_fail_reason"].asString());
  }
  // One failed snapshot is enough for error 1716. The answer lists the failed ids only, so ids
  // missing from it were sent. One notification covers the whole request.
  if (!groups.empty()) {
    Notify(21, guest_name, repo_name);
    return response->SetError(1716, groups);
  }
  // Follows the same rule as SchedSync: manual transfers report success, scheduled ones only if
  // the plan asks for it.
  if (!sched_trigger || plan[_k::is_sched_notify].asBool()) Notify(20, guest_name, repo_name);
  response->SetSuccess(Json::Value());
}

// ---- snap_sync ----

void GuestReplicaAPI::SnapSync(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  // Stores the record of a snapshot that was replicated to this host. It runs inline without
  // polling, so the response is complete when the handler returns.
  auto protect = request->GetAndCheckString("protect_id", PARAM_REQUIRED, isUUID);
  auto snap = request->GetAndCheckObject("guest_snap", PARAM_REQUIRED);
  auto map = request->GetAndCheckObject("target_map", PARAM_REQUIRED);
  if (protect.IsInvalid() || snap.IsInvalid() || map.IsInvalid())
    return BadParams(request, response, __LINE__);
  // The record is stored as sent: its snapshot id names a subvolume and the
  // target map the disk pairs of the copy (target here: target it is
  // replicated with), or for a plan without pairs the sending host
  // (host id: snapshot id).
  const Json::Value& record = snap.Get();
  // An empty map is refused, because the stored snapshot would then have no entry telling where
  // its copy is.
  bool map_ok = map.Get().size() > 0;
  for (const auto& name : map.Get().getMemberNames())
    map_ok = map_ok && isUUID(name) && map.Get()[name].isString() &&
             isUUID(map.Get()[name].asString());
  if (!SnapRecordValid(record) || !map_ok) return BadParams(request, response, __LINE__);
  Json::Value plan;
  if (DB::Dashboard(DB::DashCate::GuestReplica, protect.Get()).Get(plan, _k::object) != 0 ||
      !plan.isObject()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get replica object of protection [%s]", kFile,
                  __LINE__, protect.Get().c_str());
    return response->SetError(500, Json::Value());
  }
  const std::string guest_id = plan[_k::guest_id].asString();
  // The guest is taken from the stored plan, and a record for another guest is refused, so a plan
  // cannot be used to file snapshots under a different guest.
  if (record["guest_id"].asString() != guest_id) return BadParams(request, response, __LINE__);
  Json::Value repo;
  if (DB::Dashboard(DB::DashCate::Repository, plan[_k::dr_repo_id].asString())
              .Get(repo, _k::object) != 0 ||
      !repo.isObject()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get replica object of protection [%s]", kFile,
                  __LINE__, protect.Get().c_str());
    return response->SetError(500, Json::Value());
  }
  Json::Value targets(Json::arrayValue);
  for (const auto& name : map.Get().getMemberNames()) {
    Json::Value t(Json::objectValue);
    const std::string value = map.Get()[name].asString();
    // The value tells the two map forms apart. With snapshot S, {H: S} gives an entry with host_id
    // H, while {T1: T2} gives target_id T1 and peer_target_id T2.
    if (value == record["gsnap_id"].asString()) {
      t["host_id"] = name;
    } else {
      t["target_id"] = name;
      t["peer_target_id"] = value;
    }
    t["gsnap_id"] = record["gsnap_id"];
    t["protect_id"] = protect.Get();
    targets.append(t);
  }
  Json::Value stored = record;
  stored["guest_id"] = guest_id;
  // The plan's repository decides the volume. If storing fails, the request ends with 1722 and
  // retention is not run.
  if (UlvoDRGroup::Operation::GsnapSync(guest_id, repo[_k::location_volume].asString(), stored,
                                        targets) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to sync guest snapshot of guest [%s]", kFile, __LINE__,
                  guest_id.c_str());
    return response->SetError(1722, Json::Value());
  }
  // Runs after the new snapshot is stored, so retention works on a list that includes it. The
  // snapshot is already in place, so a retention failure is logged and the sender still gets
  // success.
  UlvoQXC::GuestSnapLocalRetention retention(protect.Get(), UlvoQXC::kKeyProtect);
  if (!retention.Run())
    talvenor::Log(LOG_ERR, "%s:%d Failed to run drsite retention of guest [%s] with error [%s]",
                  kFile, __LINE__, guest_id.c_str(),
                  talvenor::JsonToString(retention.GetErr()).c_str());
  response->SetSuccess(Json::Value());
}

}  // namespace UlvoQXCWebAPI
