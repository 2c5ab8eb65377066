/*
 * Ends, stops, checks and reports replication plans, on either of a plan's two hosts. Each task
 * and plan-level call loads the stored record into a local Plan, then decides from its status, its
 * op_report and, for deletion and main-host marking, whether the DR host is this one. Failures
 * travel as a false return with the code and details in the response object. The checks leave the
 * plan record unchanged, while deletion asks the other host first and removes the shared record
 * last. No lock is taken here, so the caller must hold the plan's record lock where actions may
 * overlap.
 */
#include "drgroup/replica_actions.h"

#include <syslog.h>

#include <chrono>
#include <thread>
#include <vector>

#include "drgroup/drgroup.h"
#include "drgroup/policy.h"
#include "drgroup/policy_bind.h"
#include "drgroup/replica_common.h"
#include "grant_privileges.h"
#include "guestlib/records/dr_vdisk.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/faults.h"
#include "qxc/failover/ha.h"
#include "qxc/guest/replica_info.h"
#include "qxc/peer/sender.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "drcore/replica_engine.h"
#include "drcore/replica_errors.h"

using UlvoQXC::DB::DashCate;
using UlvoQXC::DB::Dashboard;
namespace _k = UlvoQXC::DB::_k;
namespace Action = UlvoDRGroup::ActionPolicy;

namespace UlvoQXC {
namespace {

constexpr const char* kFile = "replica_actions.cc";
using replica_common::kEditReplicaId;
using replica_common::kReplicaId;
using replica_common::kStatusSyncing;
constexpr int kProbeSec = 2;
// How long a stop waits for a sync the plan shows to reach the engine.
constexpr int kStopWaitSec = 20;

// A copy of the record as it was when loaded. It does not follow later changes in the store, so
// code that waits for a change has to load a new one.
struct Plan {
  Json::Value record;
  std::string op_status;
  std::string guest_id, dr_host, dr_repo, replica_id, main_host;
  int status = 0;
  // Masks out the sync flag, so status 1 is normal with or without a running sync. A caller that
  // must refuse a running sync has to test Syncing() too.
  bool Normal() const { return (status & ~kStatusSyncing) == 1; }
  bool Syncing() const { return (status & kStatusSyncing) != 0; }
  // Failover is kept in the op_report part, not in the status number, so a failed-over plan can
  // still be Normal() and both need testing.
  bool FailedOver() const { return op_status == "failover"; }
};

// Loads a plan record (and its op_report when present); false with the
// error in `resp`.
bool LoadPlan(const std::string& id, Plan& p, Json::Value& resp) {
  Dashboard rec(DashCate::GuestReplica, id);
  if (!Utils::isUUID(id) || rec.Get(p.record, _k::object) != 0 || !p.record.isObject()) {
    resp["err"] = kReplicaErrInternal;
    resp["err_info"]["reason"] = "plan record not read";
    return false;
  }
  Json::Value report;
  // A missing op_report is no error: `op_status` stays empty and the plan counts as not failed
  // over.
  if (rec.Get(report, "op_report") == 0 && report.isObject())
    p.op_status = report[_k::op_status].asString();
  p.guest_id = p.record[_k::guest_id].asString();
  p.dr_host = p.record[_k::dr_host_id].asString();
  p.dr_repo = p.record[_k::dr_repo_id].asString();
  p.replica_id = p.record[kReplicaId].asString();
  // A missing or non-integer status becomes 0, which is neither normal nor syncing, so checks that
  // need a normal plan refuse it.
  p.status = p.record[_k::status].isInt() ? p.record[_k::status].asInt() : 0;
  // The result is not checked, so a plan loads even when its guest's host cannot be found. Users
  // of `main_host` must allow for an empty value.
  GuestRepoHostGet(p.guest_id, p.main_host);
  return true;
}

// The result is false in every case, so a caller can return it directly. With a null `reason`, an
// err_info filled beforehand, such as "engine_err", is kept as it is.
bool Fail(Json::Value& resp, int code, const char* reason) {
  resp["err"] = code;
  if (reason) resp["err_info"]["reason"] = reason;
  return false;
}

// The failure switch of the checks ("ReplicaCheck"): result R != 0 fails
// with {"err": R, "err_info": out}; R == 0 fails without "err".
bool CheckFault(Json::Value& resp) {
  int r = 0;
  Json::Value out;
  if (!FaultTake("ReplicaCheck", &r, &out)) return false;
  if (r != 0) {
    resp["err"] = r;
    if (!out.isNull()) resp["err_info"] = out;
  }
  return true;
}

// A guest in a steady state: running or off (a record without state has
// never been started).
bool GuestSteady(const std::string& guest_id) {
  std::string state;
  int rc = Dashboard(DashCate::Guest, guest_id).Get(state, _k::state);
  return rc == 2 || (rc == 0 && (state == "running" || state == "off" || state.empty()));
}

// Room for one more snapshot of the plan on its DR site; false with 602
// (DR site not reached) or 329 recorded.
bool DrRoom(const std::string& protect_id, const Plan& p, Json::Value& resp) {
  WebapiFunctor list("ULVO.QXC.GuestSnap", 1);
  UlvoDRCore::Response answer;
  Json::Value lp(Json::objectValue);
  lp["access_key"] = protect_id;
  lp["key_type"] = kKeyProtect;
  list("list", lp, answer, p.dr_host);
  if (!answer.isSuccess()) return Fail(resp, kReplicaErrConnect, "DR host not reached");
  const Json::Value count = answer.getDataField("count");
  // The action would add one snapshot, so a count equal to the limit is already full. The reason
  // goes under "dr_site" because the sync check merges it with its own "main_site" finding.
  if (count.isInt() && count.asInt() >= UlvoDRGroup::kGsnapLimit) {
    resp["err"] = kReplicaErrSnapLimit;
    resp["err_info"]["dr_site"]["reason"] = 1618;
    return false;
  }
  return true;
}

// Removes this host's half of an engine replica; an absent one is gone
// already. 0 or the engine's code.
int DropEngineReplica(const std::string& replica_id) {
  // An empty id counts as success, so callers can pass ids the plan may not have.
  if (replica_id.empty()) return 0;
  return Utils::GrantPrivileges([&] {
    UlvoDRCore::ReplicaEngine& engine = UlvoDRCore::GetReplicaEngine();
    std::string peer;
    // A replica the engine does not find needs no deletion. This lets a delete that failed at a
    // later step be run again from the start.
    if (engine.Find(replica_id, &peer) != 0) return 0;
    return engine.Delete(replica_id);
  });
}

// The received snapshot copies of a guest on this host.
bool DeleteReceivedSnaps(const std::string& guest_id) {
  std::vector<UlvoDRGroup::Gsnapshot> snaps;
  if (!UlvoDRGroup::Operation::GsnapshotList(guest_id, snaps, false)) return false;
  std::vector<std::string> ids;
  // Only received copies are picked; snapshots of the guest without that mark stay.
  for (const auto& s : snaps)
    if (s.is_received) ids.push_back(s.gsnap_id);
  if (ids.empty()) return true;
  GuestSnapDelete del(ids, guest_id, kKeyGuest);
  if (!del.Run()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to delete received snapshots of guest [%s]: %s", kFile,
                  __LINE__, guest_id.c_str(), talvenor::JsonToString(del.GetErr()).c_str());
    return false;
  }
  return true;
}

}  // namespace

namespace Utils {

bool IsHostAlive(const std::string& host_id) {
  if (!isUUID(host_id)) return false;
  DB::DashState state;
  state.SetWebapiTimeout(kProbeSec);
  // The target is added before Commit() sends the probe, and Alive() is asked only after the wait.
  // Called earlier it would report on a host that had no time to answer.
  state.AddTarget(DashCate::Host, host_id);
  if (state.Commit() != 0) return false;
  state.WaitUntil(kProbeSec);
  return state.Alive(host_id);
}

}  // namespace Utils

int ReplicaPlanMainGoneMark(const std::string& protect_id) {
  Plan p;
  Json::Value resp;
  if (!LoadPlan(protect_id, p, resp)) return -1;
  // The probe stands last because it can take seconds; the tests before it settle most calls
  // without network traffic. When both sites are the same host, there is no separate main host to
  // lose.
  if (p.dr_repo.empty() || p.dr_host != DB::DBLocalhostID() || !p.Normal() || p.main_host.empty() ||
      p.main_host == p.dr_host || Utils::IsHostAlive(p.main_host))
    return 0;
  // Replaces the whole status number, the sync flag included. The other members go back as they
  // were loaded.
  p.record[_k::status] = kReplicaStatusMainGone;
  if (Dashboard(DashCate::GuestReplica, protect_id).Set(p.record, _k::object) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to mark protection [%s] with main host gone", kFile,
                  __LINE__, protect_id.c_str());
    return -1;
  }
  talvenor::Log(LOG_WARNING, "%s:%d Main host [%s] of protection [%s] does not answer: status 3",
                kFile, __LINE__, p.main_host.c_str(), protect_id.c_str());
  return 1;
}

int ReplicaPlanUnprotectAll(const std::string& protect_id) {
  Plan p;
  Json::Value resp;
  if (!LoadPlan(protect_id, p, resp)) return -1;
  // The two steps are independent: a failed stop is remembered in `rc`, and the disks' DR targets
  // are still removed.
  int rc = 0;
  if (!p.replica_id.empty()) {
    int r = Utils::GrantPrivileges([&] {
      UlvoDRCore::ReplicaEngine& engine = UlvoDRCore::GetReplicaEngine();
      std::string peer;
      if (engine.Find(p.replica_id, &peer) != 0) return 0;
      int s = engine.Stop(p.replica_id);
      // Having no job to stop is the wanted end state, so it counts as success.
      return s == UlvoBtrfsReplica::kErrNoJob ? 0 : s;
    });
    if (r != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to stop replica [%s] of protection [%s], err=%d", kFile,
                    __LINE__, p.replica_id.c_str(), protect_id.c_str(), r);
      rc = -1;
    }
  }
  if (!p.guest_id.empty() && DrTargetsRemove(p.guest_id, "") != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to remove DR targets of guest [%s]", kFile, __LINE__,
                  p.guest_id.c_str());
    rc = -1;
  }
  return rc;
}

int GsnapTargetReplicaCount(const std::string& gsnap_id) {
  std::vector<UlvoDRGroup::TargetReplica> targets;
  if (!Utils::isUUID(gsnap_id) || !UlvoDRGroup::Operation::TargetReplicaList(gsnap_id, targets))
    return -1;
  return static_cast<int>(targets.size());
}

int ReplicaInfo::Process(const Json::Value& additional) {
  info_ = Json::Value();
  if (!Utils::isUUID(protect_id_)) {
    SetErr(402, Json::Value());
    return -1;
  }
  // The DR host sees the main host gone first.
  ReplicaPlanMainGoneMark(protect_id_);
  // Loaded after the marking, so a status just set to 3 shows in this report. A failed marking
  // does not prevent the report.
  Plan p;
  Json::Value resp;
  if (!LoadPlan(protect_id_, p, resp)) {
    SetErr(resp["err"].asInt(), resp["err_info"]);
    return -1;
  }
  Json::Value out(Json::objectValue);
  out["guest_id"] = p.guest_id;
  out["plan_info"]["status"] = p.status;
  if (!p.dr_repo.empty()) out[_k::dr_repo_id] = p.dr_repo;
  bool sync_report = false;
  if (additional.isArray())
    for (const auto& a : additional) sync_report = sync_report || a.asString() == "sync_report";
  if (sync_report) {
    Json::Value report;
    // Read again because LoadPlan keeps only `op_status`, while the report hands out the whole
    // part. Without a stored part, the result holds just "is_syncing".
    Dashboard(DashCate::GuestReplica, protect_id_).Get(report, "op_report");
    out["sync_report"] = report.isObject() ? report : Json::Value(Json::objectValue);
    out["sync_report"]["is_syncing"] = p.Syncing();
  }
  info_ = out;
  SetErr(0, Json::Value());
  return 0;
}

// ---- delete ----

template <>
bool ReplicaTask<std::string, Action::Del, 1>::Process() {
  resp_ = Json::Value(Json::objectValue);
  Plan p;
  if (!LoadPlan(key_, p, resp_)) return false;
  const bool data_deleted = params_["is_data_deleted"].asBool();
  // The same action runs on both hosts, and this test picks the half. The DR branch returns before
  // the bindings and the record are touched, since the main site still needs them.
  if (!p.dr_host.empty() && p.dr_host == DB::DBLocalhostID()) {
    // The DR half: its engine replica and, when asked, the copies.
    int r = DropEngineReplica(p.replica_id);
    if (r != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to delete replica [%s] on DR host, err=%d", kFile,
                    __LINE__, p.replica_id.c_str(), r);
      resp_["err_info"]["engine_err"] = r;
      return Fail(resp_, kReplicaErrEngine, nullptr);
    }
    if (data_deleted && !DeleteReceivedSnaps(p.guest_id))
      return Fail(resp_, kReplicaErrInternal, "received snapshots not deleted");
    return true;
  }
  if (!p.dr_host.empty() && params_["is_drsite_deleted"].asBool()) {
    // The DR host drops its half within its request; this task holds the
    // plan's lock, so it takes none.
    Json::Value dp(Json::objectValue);
    dp["protect_id"] = key_;
    dp["guest_id"] = p.guest_id;
    dp["is_data_deleted"] = data_deleted;
    // The DR host must not pass the request on again; it deals only with its own half.
    dp["is_drsite_deleted"] = false;
    dp["is_polling"] = false;
    dp["is_lock"] = false;
    WebapiFunctor del("ULVO.QXC.GuestReplica", 1);
    UlvoDRCore::Response answer;
    del("delete", dp, answer, p.dr_host);
    if (!answer.isSuccess()) {
      // A DR host that is gone keeps its half; the plan still goes here.
      talvenor::Log(LOG_WARNING, "%s:%d DR host [%s] did not delete its half of protection [%s]: %s",
                    kFile, __LINE__, p.dr_host.c_str(), key_.c_str(), answer.toLogStr().c_str());
      // Sets err_info without "err" and carries on, so a successful delete can still carry
      // details. Callers must judge by the return value.
      resp_["err_info"]["dr_site"]["err"] = answer.getErrCode();
    }
  }
  // A plan may hold a second engine replica under `kEditReplicaId`. If there is none, the id is
  // empty and the drop succeeds at once.
  for (const std::string& id : {p.replica_id, p.record[kEditReplicaId].asString()}) {
    int r = DropEngineReplica(id);
    if (r != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to delete replica [%s], err=%d", kFile, __LINE__,
                    id.c_str(), r);
      resp_["err_info"]["engine_err"] = r;
      return Fail(resp_, kReplicaErrEngine, nullptr);
    }
  }
  // A failure here is only logged; the plan is removed all the same.
  if (!p.guest_id.empty() && !p.dr_repo.empty() && DrTargetsRemove(p.guest_id, p.dr_repo) != 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to remove DR targets of guest [%s]", kFile, __LINE__,
                  p.guest_id.c_str());
  // The record goes last and only once the bindings are gone. After any earlier failure it still
  // exists, so the delete can be repeated with the replica ids it holds.
  if (ProtectSnapPolicyRemoveAll(key_, false) != 0 ||
      ReplicaMetaRm(key_, kEntryWholeRecord) != 0)
    return Fail(resp_, kReplicaErrInternal, "plan record not removed");
  return true;
}

// ---- stop ----

template <>
bool ReplicaTask<std::string, Action::IntToType<0>, 1>::Process() {
  resp_ = Json::Value(Json::objectValue);
  Plan p;
  if (!LoadPlan(key_, p, resp_)) return false;
  if (p.replica_id.empty()) return Fail(resp_, kReplicaErrBadRequest, "not a replication plan");
  // A sync marks its plan before its send process has asked the DR host for
  // a token and registered with the engine, so the engine shows no job for a
  // moment after the plan shows the sync. A stop in that moment waits for the
  // send to appear (and stops it) or for the sync to end, up to a bound.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(kStopWaitSec);
  int r = 0;
  for (;;) {
    r = Utils::GrantPrivileges(
        [&] { return UlvoDRCore::GetReplicaEngine().Stop(p.replica_id); });
    // Only "no job" is worth another try; success or any other engine error ends the loop at once.
    // With 100 ms pauses this gives at most about 200 attempts.
    if (r != UlvoBtrfsReplica::kErrNoJob || std::chrono::steady_clock::now() >= give_up) break;
    Json::Value ignored;
    Plan now;
    // Needs a fresh load, as `p` still shows the status from before the wait. When the sync has
    // ended or the record is gone, `r` stays "no job" and the answer is 5.
    if (!LoadPlan(key_, now, ignored) || !now.Syncing()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (r == UlvoBtrfsReplica::kErrNoJob) return Fail(resp_, kReplicaErrBusy, "no sync running");
  if (r != 0) {
    resp_["err_info"]["engine_err"] = r;
    return Fail(resp_, kReplicaErrEngine, nullptr);
  }
  return true;
}

// ---- checks ----

template <>
bool ReplicaTask<std::string, Action::IntToType<1>, 1>::Process() {
  resp_ = Json::Value(Json::objectValue);
  if (CheckFault(resp_)) return false;
  Plan p;
  if (!LoadPlan(key_, p, resp_)) return false;
  // Tests on the loaded record come before the probe and the DR request, so a plan in the wrong
  // state is refused without network traffic.
  if (p.dr_repo.empty() || !p.Normal() || p.FailedOver() || p.Syncing())
    return Fail(resp_, kReplicaErrBusy, "plan status does not allow a sync");
  if (!Utils::IsHostAlive(p.dr_host)) return Fail(resp_, kReplicaErrConnect, "DR host gone");
  Json::Value dr(Json::objectValue);
  // The DR answer goes to its own object, so a full DR site does not hide a full main site. Any
  // other DR failure is returned alone.
  bool dr_ok = DrRoom(key_, p, dr);
  if (!dr_ok && dr["err"].asInt() != kReplicaErrSnapLimit) {
    resp_ = dr;
    return false;
  }
  if (GuestSnapCountGet(p.guest_id) >= UlvoDRGroup::kGsnapLimit)
    resp_["err_info"]["main_site"]["reason"] = 1618;
  if (!dr_ok) resp_["err_info"]["dr_site"] = dr["err_info"]["dr_site"];
  // The presence of err_info is the sign that a site is full. With both full, the answer is 329
  // with reason 1618 under "main_site" and under "dr_site".
  if (resp_.isMember("err_info")) {
    resp_["err"] = kReplicaErrSnapLimit;
    return false;
  }
  return true;
}

template <>
bool ReplicaTask<std::string, Action::IntToType<2>, 1>::Process() {
  resp_ = Json::Value(Json::objectValue);
  if (CheckFault(resp_)) return false;
  Plan p;
  if (!LoadPlan(key_, p, resp_)) return false;
  // The sync flag is the only condition, so local snapshot plans and failed-over plans pass as
  // well.
  if (p.Syncing()) return Fail(resp_, kReplicaErrBusy, "a sync is running");
  return true;
}

template <>
bool ReplicaTask<std::string, Action::IntToType<3>, 1>::Process() {
  resp_ = Json::Value(Json::objectValue);
  if (CheckFault(resp_)) return false;
  Plan p;
  if (!LoadPlan(key_, p, resp_)) return false;
  // The first failing test sets the code, going from the local record to the DR host, the guest
  // and finally the DR site's room.
  if (p.dr_repo.empty() || !p.Normal() || p.FailedOver() || p.Syncing())
    return Fail(resp_, kReplicaErrBusy, "plan status does not allow a switchover");
  if (!Utils::IsHostAlive(p.dr_host)) return Fail(resp_, kReplicaErrConnect, "DR host gone");
  if (!GuestSteady(p.guest_id)) return Fail(resp_, kReplicaErrGuestState, "guest state");
  return DrRoom(key_, p, resp_);
}

template <>
bool ReplicaTask<std::string, Action::IntToType<4>, 1>::Process() {
  resp_ = Json::Value(Json::objectValue);
  if (CheckFault(resp_)) return false;
  Plan p;
  if (!LoadPlan(key_, p, resp_)) return false;
  // Normal() and Syncing() are not asked, so a plan marked with status 3 or with a sync flag still
  // set gets as far as the host probe.
  if (p.dr_repo.empty() || p.FailedOver())
    return Fail(resp_, kReplicaErrBusy, "plan status does not allow a failover");
  if (p.main_host.empty() || !Utils::IsHostAlive(p.main_host))
    return Fail(resp_, kReplicaErrEngine, "main host gone");
  return true;
}

template <>
bool ReplicaTask<std::string, Action::ReprotectChecker, 1>::Process() {
  resp_ = Json::Value(Json::objectValue);
  if (CheckFault(resp_)) return false;
  Plan p;
  if (!LoadPlan(key_, p, resp_)) return false;
  const std::string new_main = params_["new_main_site"].asString();
  // Failed-over plans are let through, as neither FailedOver() nor Normal() is asked. An empty
  // site id can match an unresolved main host here, but the probe below refuses it.
  if (p.dr_repo.empty() || p.Syncing() || (new_main != p.main_host && new_main != p.dr_host))
    return Fail(resp_, kReplicaErrBusy, "new main site is not a site of the plan");
  // With main host A and DR host B, choosing B makes A the other site. Each is probed, and the
  // code tells which is gone: 603 for the new main, 602 for the other.
  const std::string other = new_main == p.main_host ? p.dr_host : p.main_host;
  if (!Utils::IsHostAlive(new_main)) return Fail(resp_, kReplicaErrEngine, "new main host gone");
  if (!Utils::IsHostAlive(other)) return Fail(resp_, kReplicaErrConnect, "DR host gone");
  if (!GuestSteady(p.guest_id)) return Fail(resp_, kReplicaErrGuestState, "guest state");
  // The snapshot count matters only when both flags are set; otherwise a guest at the limit
  // passes.
  if (params_["is_data_sync"].asBool() && params_["is_mainsite"].asBool() &&
      GuestSnapCountGet(p.guest_id) >= UlvoDRGroup::kGsnapLimit) {
    resp_["err"] = kReplicaErrSnapLimit;
    resp_["err_info"]["main_site"]["reason"] = 1618;
    return false;
  }
  return true;
}

}  // namespace UlvoQXC
