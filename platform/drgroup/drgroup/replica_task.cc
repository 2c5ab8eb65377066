/*
 * Builds and runs the replication of a guest: it creates a plan, moves it to another DR repository
 * in two steps and sends snapshots to the DR host. The actions check both sites from the store,
 * obtain a node credential, let the engine make a replica and only then write the plan record,
 * whose replica_id ties later syncs to it. A sync checks the DR host, takes or picks a snapshot,
 * runs the tvreplica program to send it and has the DR host register the copy. The plan record and
 * op_report are shared state, read and rewritten whole, so actions on one protection must not
 * overlap.
 */
#include "drgroup/replica_task.h"

#include <limits.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "btrfsvol/process.h"
#include "drgroup/drgroup.h"
#include "drgroup/policy.h"
#include "drgroup/policy_bind.h"
#include "drgroup/replica_common.h"
#include "drgroup/replica_roles.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/faults.h"
#include "qxc/peer/sender.h"
#include "qxc/local/host_addr.h"
#include "qxc/services/service.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"
#include "grant_privileges.h"
#include "guestlib/records/dr_vdisk.h"
#include "guestlib/front/ova.h"
#include "drcore/node_creds.h"
#include "drcore/replica_engine.h"
#include "drcore/replica_errors.h"

namespace fs = std::filesystem;
using UlvoQXC::DB::DashCate;
using UlvoQXC::DB::Dashboard;
namespace _k = UlvoQXC::DB::_k;

namespace UlvoQXC {
namespace {

constexpr const char* kFile = "replica_task.cc";
using replica_common::kEditReplicaId;
using replica_common::kReplicaId;
using replica_common::kStatusSyncing;
using replica_common::OpReport;
// Members of the plan record that only the replication actions use.
constexpr const char* kIsEncrypted = "is_encrypted";
constexpr const char* kEditRepoId = "edit_dr_repo_id";
constexpr const char* kEditHostId = "edit_dr_host_id";

// Null stands for a malformed id, a failed read and a record that is not an object alike, so
// callers need one test.
Json::Value TaskObj(const DashCate& cate, const std::string& id) {
  Json::Value v;
  if (!Utils::isUUID(id) || Dashboard(cate, id).Get(v, _k::object) != 0 || !v.isObject())
    return Json::Value();
  return v;
}

// "/volumeN" (N 1..999): a volume of another host, named only.
bool IsVolumeName(const std::string& v) {
  // "/volume" has 7 characters, so a length of 8 to 10 leaves one to three digits: "/volume12" (9)
  // passes, "/volume1000" (11) does not. The test of v[7] refuses "/volume0" and "/volume01".
  if (v.size() < 8 || v.size() > 10 || v.compare(0, 7, "/volume") != 0 || v[7] == '0') return false;
  for (size_t i = 7; i < v.size(); ++i)
    if (v[i] < '0' || v[i] > '9') return false;
  return true;
}

// Everything an action needs to know about the two sites of a plan.
struct Sites {
  // The guest's host and volume come from the repository the guest lives in, the DR ones from the
  // DR repository.
  std::string guest_id, guest_name, guest_host, guest_vol;
  std::string dr_repo, dr_repo_name, dr_host, dr_vol;
};

// Fills the sites of a guest and a DR repository; false with the error in
// `resp`.
bool LoadSites(const std::string& guest_id, const std::string& dr_repo, Sites& s,
               Json::Value& resp) {
  s.guest_id = guest_id;
  s.dr_repo = dr_repo;
  Json::Value guest = TaskObj(DashCate::Guest, guest_id);
  // An unknown guest yields an empty repository id, which TaskObj refuses, so `repo` is null as
  // well and the test below catches both cases.
  Json::Value repo = TaskObj(DashCate::Repository, guest[_k::repository_id].asString());
  Json::Value drrepo = TaskObj(DashCate::Repository, dr_repo);
  if (guest.isNull() || repo.isNull() || drrepo.isNull()) {
    resp["err"] = kReplicaErrBadRequest;
    resp["err_info"]["reason"] = "unknown guest or repository";
    return false;
  }
  s.guest_name = guest[_k::name].asString();
  s.guest_host = repo[_k::host_id].asString();
  s.guest_vol = repo[_k::location_volume].asString();
  s.dr_repo_name = drrepo[_k::name].asString();
  s.dr_host = drrepo[_k::host_id].asString();
  s.dr_vol = drrepo[_k::location_volume].asString();
  // The guest's volume must exist on this host, since its snapshots are read here. The DR volume
  // lies on another host, so only the form of its name can be checked.
  if (!Utils::IsHostVolume(s.guest_vol) || !IsVolumeName(s.dr_vol) ||
      !Utils::isUUID(s.dr_host)) {
    resp["err"] = kReplicaErrBadRequest;
    resp["err_info"]["reason"] = "repository without volume or host";
    return false;
  }
  // A copy on the same host would be lost together with the guest.
  if (s.dr_host == s.guest_host) {
    resp["err"] = kReplicaErrBadRequest;
    resp["err_info"]["reason"] = "DR repository on the guest's own host";
    return false;
  }
  return true;
}

// The DR repository's state part must be "online" (absent: never set,
// online).
bool DrRepoOnline(const std::string& repo_id, Json::Value& resp) {
  std::string state;
  int rc = Dashboard(DashCate::Repository, repo_id).Get(state, _k::state);
  if (rc == 2 || (rc == 0 && state == "online")) return true;
  resp["err"] = kReplicaErrRepoState;
  // A failed read is reported as "unknown" and refused like a state other than "online".
  resp["err_info"]["dr_repo_state"] = rc == 0 ? state : "unknown";
  return false;
}

// A node credential of this host toward the DR host; its node id.
}  // namespace

// Maps each member's address to its current connection and hands the map to the credential store.
// Members without a valid connection are left out. Callers here ignore the result, so a failed
// refresh does not stop their action.
int MemberNodeConnsRefresh() {
  // The cluster address of each member, with its HTTPS port.
  std::vector<std::string> hosts;
  if (DashCate::Host.List(hosts) != 0) return -1;
  std::map<std::string, Json::Value> members;
  for (const std::string& id : hosts) {
    UlvoDRNode::Conn c = Sender(id).getConn();
    if (c.isValid()) members[c.addr] = c.toJson();
  }
  // Root ids hold until the function returns, which covers the credential store call below.
  talvenor::ScopedRootIds root;
  return UlvoDRCore::GetNodeCreds().MoveToMembers(members);
}

namespace {

bool NodeCredential(const std::string& dr_host, std::string& node_id, Json::Value& resp) {
  int fault = 0;
  // An injected fault ends here with the connection error, before the DR host is contacted.
  if (FaultTake("ReplicaTask::NodeCredential", &fault)) {
    resp["err"] = kReplicaErrConnect;
    return false;
  }
  Sender sender(dr_host);
  UlvoDRNode::Conn conn = sender.getConn();
  // No session is asked for without a valid connection, and an empty session in turn keeps Create
  // from being called.
  std::string session = conn.isValid() ? sender.getSession() : "";
  Json::Value err;
  if (session.empty() ||
      !UlvoDRCore::GetNodeCreds().Create(conn.toJson(), session, &node_id, &err)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to make a node credential toward host [%s]: %s", kFile,
                  __LINE__, dr_host.c_str(), talvenor::JsonToString(err).c_str());
    // Whatever went wrong, the caller sees a connection error; the detail in `err` goes to the log
    // only.
    resp["err"] = kReplicaErrConnect;
    return false;
  }
  // Credentials an older host made toward members over plain http are not
  // used in clear again.
  MemberNodeConnsRefresh();
  return !node_id.empty();
}

// Folds the engine's codes into the few that replication reports. Unlisted ones become the general
// engine error, so callers also put the raw number into `engine_err`.
int EngineErr(int code) {
  switch (code) {
    case UlvoBtrfsReplica::kErrUnreachable:
    case UlvoBtrfsReplica::kErrBrokenLink:
    case UlvoBtrfsReplica::kErrConnection: return kReplicaErrConnect;
    case UlvoBtrfsReplica::kErrNoSpace: return kReplicaErrSpace;
    case UlvoBtrfsReplica::kErrStopped: return kReplicaErrStopped;
    default: return kReplicaErrEngine;
  }
}

// A new engine replica from the guest's snapshot folder to the DR volume's.
bool MakeReplica(const Sites& s, const std::string& node_id, std::string& replica_id,
                 Json::Value& resp) {
  // The same relative path serves both sides. A guest G on /volume1 with DR volume /volume2 is
  // sent from /volume1/@GuestSnap/G to /volume2/@GuestSnap/G. Only the source gets the local root
  // prefix, as the destination is a path on the other host.
  const std::string rel = "/@GuestSnap/" + s.guest_id;
  const std::string src = talvenor::RootPath(s.guest_vol) + rel;
  // Create may pass in the id of a replica that no longer exists; clearing it keeps that id from
  // surviving a failed call.
  replica_id.clear();
  int rc = Utils::GrantPrivileges([&] {
    // The guest's snapshot folder, as the snapshot library makes it.
    std::error_code ec;
    fs::create_directories(src, ec);
    // Set on each call, so the snapshot folder and its parent are closed to other users even when
    // they existed before with wider modes.
    chmod(fs::path(src).parent_path().c_str(), 0700);
    chmod(src.c_str(), 0700);
    return UlvoDRCore::GetReplicaEngine().Create(src, s.dr_vol + rel, node_id,
                                                 Json::Value(Json::objectValue),
                                                 Json::Value(Json::objectValue), false, &replica_id);
  });
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to create replica of guest [%s], err=%d", kFile, __LINE__,
                  s.guest_id.c_str(), rc);
    resp["err"] = EngineErr(rc);
    resp["err_info"]["engine_err"] = rc;
    return false;
  }
  return true;
}

// Accepts an empty id, so callers can pass a plan member that was never set. The result of the
// delete is dropped and does not fail the action.
void DropReplica(const std::string& replica_id) {
  if (replica_id.empty()) return;
  Utils::GrantPrivileges([&] { return UlvoDRCore::GetReplicaEngine().Delete(replica_id); });
}

// Accepts plans without a DR repository too; Sync tests for that itself and answers with its own
// error.
bool LoadPlan(const std::string& id, Json::Value& plan, Json::Value& resp) {
  return replica_common::LoadPlan(id, plan, resp, false);
}

// The receiver port of the DR hosts.
unsigned ReceiverPort() {
  // The whole text must be a number from 1 to 65535: "8080x" and "70000" both fall back to the
  // engine's port. This host's value serves its own receiver and also its sends to the DR host, so
  // both hosts have to use the same port.
  std::string v = HostSetting("snap_receiver_port");
  char* end = nullptr;
  long p = v.empty() ? 0 : strtol(v.c_str(), &end, 10);
  return (p > 0 && p < 65536 && end && !*end) ? static_cast<unsigned>(p)
                                              : UlvoDRCore::GetReplicaEngine().ReceiverPort();
}

// Sets or clears the syncing bit of the plan status (read, change, store).
void MarkSyncing(const std::string& id, bool on) {
  // Reads the record again instead of using the caller's plan, since a long send lies between the
  // two calls. Setting turns 1 into 5, clearing turns 5 back into 1, and the other bits stay. An
  // unreadable record is left alone.
  Dashboard rec(DashCate::GuestReplica, id);
  Json::Value plan;
  if (rec.Get(plan, _k::object) != 0 || !plan.isObject()) return;
  int status = plan[_k::status].isInt() ? plan[_k::status].asInt() : 0;
  plan[_k::status] = on ? (status | kStatusSyncing) : (status & ~kStatusSyncing);
  rec.Set(plan, _k::object);
}

// {storage uuid of each disk of the guest: its DR copy's target id} on the
// DR repository, making the pairs that are missing. A failure is logged and
// leaves the map empty: the plan works on, and repair pairs the disks later.
Json::Value PairTargets(const std::string& guest_id, const std::string& dr_repo) {
  Json::Value pairs;
  if (DrTargetsProtect(guest_id, dr_repo, pairs) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to pair the disks of guest [%s] with DR targets", kFile,
                  __LINE__, guest_id.c_str());
    return Json::Value(Json::objectValue);
  }
  return pairs.isObject() ? pairs : Json::Value(Json::objectValue);
}

// The disk pairs of a plan record (members with a text value only).
Json::Value PlanPairs(const Json::Value& plan) {
  // The values are used later as target ids and as member names, so entries that are not text are
  // dropped here.
  Json::Value pairs(Json::objectValue);
  const Json::Value& map = plan[_k::dr_target_map];
  if (map.isObject())
    for (const auto& name : map.getMemberNames())
      if (map[name].isString()) pairs[name] = map[name];
  return pairs;
}

}  // namespace

bool ReplicaNodeCredentialCreate(const std::string& host_id, std::string& node_id,
                                 Json::Value& resp) {
  return NodeCredential(host_id, node_id, resp);
}

// The host setting wins; without it the program is expected beside the running executable. An
// empty result means the path is unknown, which Sync and the receiver service check for.
std::string TvreplicaPath() {
  std::string bin = HostSetting("tvreplica_bin");
  if (!bin.empty()) return bin;
  char buf[PATH_MAX];
  // readlink does not terminate the text, so one byte is kept back for the zero added below.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  return fs::path(buf).parent_path().string() + "/tvreplica";
}

void SnapReceiverServiceRegister() {
  QXCServiceRegister("snapreceiver", [] {
    std::string bin = TvreplicaPath();
    std::string addr;
    // An empty command line is the answer when the program is missing or not executable, or the
    // listen address cannot be determined. An empty address with a true result is different: the
    // receiver then runs without "--addr".
    if (bin.empty() || access(bin.c_str(), X_OK) != 0 || !Utils::HostListenAddr(&addr))
      return std::vector<std::string>{};
    std::vector<std::string> argv = {bin, "receiver", "--port", std::to_string(ReceiverPort())};
    // The host's own address, as its web API's; all addresses when it
    // names none.
    if (!addr.empty()) argv.insert(argv.end(), {"--addr", addr});
    return argv;
  });
}

// A failed start is logged as a warning and the code handed back, leaving it to the caller whether
// that matters.
int SnapReceiverServiceStart() {
  SnapReceiverServiceRegister();
  int rc = QXCServiceManage("snapreceiver", kServiceStart);
  if (rc != 0)
    talvenor::Log(LOG_WARNING, "%s:%d Failed to start the snapshot receiver, err=%d", kFile,
                  __LINE__, rc);
  return rc;
}

namespace {
// Every process of this library knows the service, so that a pause and
// resume of the host services (QXCServiceManage by name) finds it.
[[maybe_unused]] const bool kReceiverKnown = (SnapReceiverServiceRegister(), true);
}  // namespace

// Can run again on an existing protection: the stored record is the starting point and a replica
// that still exists is reused. The record is written after credential and replica exist, so a
// failure before that leaves it as it was.
template <>
bool ReplicaTask<std::string, UlvoDRGroup::ActionPolicy::Create, 1>::Process() {
  resp_ = Json::Value(Json::objectValue);
  const std::string guest_id = params_["guest_id"].asString();
  const std::string dr_repo = params_["dr_repo_id"].asString();
  Sites s;
  if (!Utils::isUUID(key_) || !LoadSites(guest_id, dr_repo, s, resp_)) {
    // A malformed key skips LoadSites, which would have set the error, so it is filled in here.
    if (!resp_.isMember("err")) resp_["err"] = kReplicaErrBadRequest;
    return false;
  }
  if (!DrRepoOnline(dr_repo, resp_)) return false;
  Dashboard rec(DashCate::GuestReplica, key_);
  Json::Value plan;
  if (rec.Get(plan, _k::object) != 0 || !plan.isObject()) plan = Json::Value(Json::objectValue);
  std::string node_id;
  if (!NodeCredential(s.dr_host, node_id, resp_)) return false;
  // A rerun keeps a replica that still exists here.
  std::string replica_id = plan[kReplicaId].asString();
  // Marks a replica made by this run. Only such a one may be deleted on failure, because a reused
  // replica still belongs to the stored plan.
  bool made = false;
  std::string peer;
  if (replica_id.empty() || Utils::GrantPrivileges([&] {
        return UlvoDRCore::GetReplicaEngine().Find(replica_id, &peer);
      }) != 0) {
    if (!MakeReplica(s, node_id, replica_id, resp_)) return false;
    made = true;
  }
  plan[_k::guest_id] = guest_id;
  plan[_k::dr_repo_id] = dr_repo;
  plan[_k::status] = 1;
  plan[_k::dr_host_id] = s.dr_host;
  // The target map pairs each disk's storage uuid with its DR copy.
  plan[_k::dr_target_map] = PairTargets(guest_id, dr_repo);
  // Flags that are missing or not boolean leave the stored value as it is.
  if (params_[kIsEncrypted].isBool()) plan[kIsEncrypted] = params_[kIsEncrypted];
  if (params_[_k::is_sched_notify].isBool())
    plan[_k::is_sched_notify] = params_[_k::is_sched_notify];
  plan[kReplicaId] = replica_id;
  Json::Value extra(Json::objectValue);
  extra[_k::guest][_k::name] = s.guest_name;
  extra[_k::dr_repo_name] = s.dr_repo_name;
  bool ok = rec.Set(plan, _k::object) == 0 && ReplicaMetaSet(key_, 2, extra) == 0;
  // The presence of "sched_id" decides whether policies are touched at all, even if its value is
  // empty.
  if (ok && params_.isMember("sched_id")) {
    // A policy the request leaves out keeps what the protection has (none
    // for a new plan; a converted local plan keeps its own).
    const char* names[4] = {"sched_id", "dr_sched_id", "retention_id", "dr_retention_id"};
    const char* kinds[4] = {_k::snap_plans, _k::replica_plans, _k::snap_plans, _k::replica_plans};
    std::string ids[4];
    // Index 0 and 1 are schedules, 2 and 3 retentions; even ones belong to the local snapshots,
    // odd ones to the replicas. An empty dr_retention_id (3) is thus looked up as the retention
    // policy in the replica plans. The first failed lookup ends the loop.
    for (int i = 0; i < 4 && ok; ++i) {
      ids[i] = params_[names[i]].isString() ? params_[names[i]].asString() : "";
      if (ids[i].empty())
        ok = ProtectSnapPolicyIdGet(key_, kinds[i], i < 2 ? kSnapPolicySched : kSnapPolicyRetention,
                                    ids[i]) == 0;
    }
    ok = ok && ProtectSnapPolicySet(key_, ids[0], ids[1], ids[2], ids[3]) == 0;
  }
  if (!ok) {
    if (made) DropReplica(replica_id);
    resp_["err"] = kReplicaErrInternal;
    resp_["err_info"]["reason"] = "plan record or policies not written";
    return false;
  }
  OpReport(key_, "create", "success");
  resp_["protect_id"] = key_;
  resp_["host_id"] = s.dr_host;
  return true;
}

// Prepares a move to another DR repository without disturbing the plan: the new replica is
// recorded under the edit_ members while replica_id keeps naming the one in use. EditCleanup makes
// the change effective.
template <>
bool ReplicaTask<std::string, UlvoDRGroup::ActionPolicy::EditPrepare, 1>::Process() {
  resp_ = Json::Value(Json::objectValue);
  Json::Value plan;
  if (!LoadPlan(key_, plan, resp_)) return false;
  Sites s;
  if (!LoadSites(params_["guest_id"].asString(), params_["dr_repo_id"].asString(), s, resp_))
    return false;
  if (!DrRepoOnline(s.dr_repo, resp_)) return false;
  std::string node_id, replica_id;
  if (!NodeCredential(s.dr_host, node_id, resp_) || !MakeReplica(s, node_id, replica_id, resp_))
    return false;
  // An earlier preparation that was never completed is replaced. Its replica goes only after the
  // new one has been made.
  DropReplica(plan[kEditReplicaId].asString());
  plan[kEditReplicaId] = replica_id;
  plan[kEditRepoId] = s.dr_repo;
  plan[kEditHostId] = s.dr_host;
  if (Dashboard(DashCate::GuestReplica, key_).Set(plan, _k::object) != 0) {
    // Without the record nothing would name the new replica, so it is removed again.
    DropReplica(replica_id);
    resp_["err"] = kReplicaErrInternal;
    return false;
  }
  return true;
}

// Completes a prepared move by turning the edit_ members into the active ones, then removes the
// replica that was in use.
template <>
bool ReplicaTask<std::string, UlvoDRGroup::ActionPolicy::EditCleanup, 1>::Process() {
  resp_ = Json::Value(Json::objectValue);
  Json::Value plan;
  if (!LoadPlan(key_, plan, resp_)) return false;
  // The caller must name the repository that was prepared. Since the edit_ members are removed on
  // success, a second run is refused here.
  if (plan[kEditRepoId].asString() != params_["dr_repo_id"].asString() ||
      plan[kEditReplicaId].asString().empty()) {
    resp_["err"] = kReplicaErrBadRequest;
    resp_["err_info"]["reason"] = "no prepared DR repository change";
    return false;
  }
  // Taken before replica_id is overwritten below; it is needed for the delete at the end.
  const std::string old_replica = plan[kReplicaId].asString();
  Json::Value extra;
  Dashboard(DashCate::GuestReplica, key_).Get(extra, _k::extra_info);
  if (!extra.isObject()) extra = Json::Value(Json::objectValue);
  extra[_k::dr_repo_name] = TaskObj(DashCate::Repository, plan[kEditRepoId].asString())[_k::name];
  plan[_k::dr_repo_id] = plan[kEditRepoId];
  plan[_k::dr_host_id] = plan[kEditHostId];
  plan[kReplicaId] = plan[kEditReplicaId];
  plan[_k::dr_target_map] =
      PairTargets(plan[_k::guest_id].asString(), plan[_k::dr_repo_id].asString());
  plan.removeMember(kEditRepoId);
  plan.removeMember(kEditHostId);
  plan.removeMember(kEditReplicaId);
  // Until this write succeeds the stored plan still names the old replica, so that one is deleted
  // only afterwards. After a failure both replicas exist and the step can be repeated.
  if (Dashboard(DashCate::GuestReplica, key_).Set(plan, _k::object) != 0) {
    resp_["err"] = kReplicaErrInternal;
    return false;
  }
  ReplicaMetaSet(key_, 2, extra);
  DropReplica(old_replica);
  return true;
}

// Failures up to the first op_report leave report and status untouched. From there on the syncing
// bit is set, and each outcome has to pass the line that clears it.
template <>
bool ReplicaTask<std::string, UlvoDRGroup::ActionPolicy::Sync, 1>::Process() {
  resp_ = Json::Value(Json::objectValue);
  Json::Value plan;
  if (!LoadPlan(key_, plan, resp_)) return false;
  const std::string guest_id = plan[_k::guest_id].asString();
  const std::string dr_host = plan[_k::dr_host_id].asString();
  const std::string replica_id = plan[kReplicaId].asString();
  if (!plan.isMember(_k::dr_repo_id) || replica_id.empty() || !Utils::isUUID(dr_host)) {
    resp_["err"] = kReplicaErrBadRequest;
    resp_["err_info"]["reason"] = "not a replication plan";
    return false;
  }
  if (!DrRepoOnline(plan[_k::dr_repo_id].asString(), resp_)) return false;
  // The replica's node credential may be one an older host made over
  // plain http: it goes over member TLS from now on.
  MemberNodeConnsRefresh();
  const Json::Value pairs = PlanPairs(plan);
  // The DR site's snapshot limit.
  WebapiFunctor list("ULVO.QXC.GuestSnap", 1);
  UlvoDRCore::Response answer;
  Json::Value lp(Json::objectValue);
  lp["access_key"] = key_;
  lp["key_type"] = kKeyProtect;
  list("list", lp, answer, dr_host);
  // This query also proves the DR host is reachable before a snapshot is taken, so an unreachable
  // host leaves no extra snapshot behind.
  if (!answer.isSuccess()) {
    talvenor::Log(LOG_ERR, "%s:%d DR host [%s] not reached: %s", kFile, __LINE__, dr_host.c_str(),
                  answer.toLogStr().c_str());
    resp_["err"] = kReplicaErrConnect;
    return false;
  }
  const Json::Value count = answer.getDataField("count");
  // Reaching the limit already counts as full, since the sync would add one more. A missing or
  // non-numeric count does not block the sync.
  bool dr_full = count.isInt() && count.asInt() >= UlvoDRGroup::kGsnapLimit;
  // The snapshot: taken now, or the caller's.
  UlvoDRGroup::Gsnapshot snap;
  if (params_.get("is_take_snap", true).asBool()) {
    if (dr_full) {
      resp_["err"] = kReplicaErrSnapLimit;
      resp_["err_info"]["dr_site"]["reason"] = 1618;
      return false;
    }
    UlvoDRGroup::GsnapMeta meta;
    meta.desc = params_["desc"].asString();
    meta.is_user_locked = params_["is_user_locked"].asBool();
    meta.cwtype = UlvoDRGroup::kCwConsistent;
    GuestSnapCreate op(guest_id, kKeyGuest, meta, false);
    if (!op.Run()) {
      // Code 321 is reported as the snapshot limit of the main site, set apart from the DR site's
      // limit by the member name; other failures are passed on as internal with their details.
      if (op.GetErrCode() == 321) {
        resp_["err"] = kReplicaErrSnapLimit;
        resp_["err_info"]["main_site"]["reason"] = 1618;
      } else {
        resp_["err"] = kReplicaErrInternal;
        resp_["err_info"]["snapshot"] = op.GetErr();
      }
      return false;
    }
    snap = op.Snapshot();
  } else {
    std::string id = params_["gsnap_id"].asString();
    // A `guest_snap` object takes precedence over a plain gsnap_id. Either way the snapshot must
    // belong to the plan's guest.
    if (params_["guest_snap"].isObject()) id = params_["guest_snap"]["gsnap_id"].asString();
    if (!UlvoDRGroup::Operation::GsnapshotGet(id, snap) || snap.guest_id != guest_id) {
      resp_["err"] = kReplicaErrBadRequest;
      resp_["err_info"]["reason"] = "snapshot not found";
      return false;
    }
    if (dr_full) {
      resp_["err"] = kReplicaErrSnapLimit;
      resp_["err_info"]["dr_site"]["reason"] = 1618;
      return false;
    }
  }
  const std::string path = UlvoDRGroup::GsnapPath(snap.volume, snap.group_id, snap.gsnap_id);
  const std::string bin = TvreplicaPath();
  // An unknown DR host gives a null record and so an empty address, which the test below turns
  // into an error before the status changes.
  Json::Value host_rec = TaskObj(DashCate::Host, dr_host);
  const std::string addr = host_rec[_k::ip].asString();
  if (path.empty() || bin.empty() || addr.empty()) {
    resp_["err"] = kReplicaErrInternal;
    resp_["err_info"]["reason"] = "snapshot path, program or DR address unknown";
    return false;
  }
  OpReport(key_, "sync", "in_process");
  // There is no return between here and the call that clears the bit; failures in between travel
  // in `code`. A new early return would leave the plan marked as syncing.
  MarkSyncing(key_, true);
  std::vector<std::string> argv = {bin,      "send",   replica_id, addr,
                                   "--port", std::to_string(ReceiverPort()), "--search"};
  if (plan[kIsEncrypted].asBool()) argv.push_back("--tls");
  // The snapshot path goes last, so further options have to be added before this line.
  argv.push_back(path);
  std::string out, err;
  int exit_code = 0;
  int fault = 0;
  if (FaultTake("ReplicaTask::Send", &fault)) {
    // An injected fault takes the form of a failed send and so runs through the same parsing:
    // fault 5 gives {"begin":5} with exit code 1, and `code` becomes 5.
    out = "{\"begin\":" + std::to_string(fault) + "}";
    exit_code = 1;
  } else {
    // The send reads the root-only snapshot folder and the replica store
    // (root ids without holding the privilege lock for the whole send).
    talvenor::ScopedRootIds root;
    exit_code = talvenor::btrfs::RunCapture(argv, &out, &err);
  }
  Json::Value result;
  int code = 0;
  if (exit_code != 0) {
    code = UlvoBtrfsReplica::kErrSendAbnormal;
    if (talvenor::JsonParse(out, &result) && result.isObject()) {
      int begin = result["begin"].isInt() ? result["begin"].asInt() : 0;
      int start = result["start"].isInt() ? result["start"].asInt() : 0;
      // A nonzero `begin` wins, then a nonzero `start`, else the general abnormal code stays.
      // begin 0 with start 7 gives 7; output that is not a JSON object gives the abnormal code.
      code = begin != 0 ? begin : (start != 0 ? start : code);
    }
    talvenor::Log(LOG_ERR, "%s:%d Send of snapshot [%s] failed (exit %d): %s %s", kFile, __LINE__,
                  snap.gsnap_id.c_str(), exit_code, talvenor::LogText(out).c_str(),
                  talvenor::LogText(err).c_str());
  }
  if (code == 0) {
    // The DR host registers its copy.
    Json::Value record = snap.ToJson();
    for (const char* which : {"guest", "guest_disks", "guest_nics"}) {
      Json::Value v;
      // The guest, disk and NIC records travel with the snapshot when they exist; a missing one is
      // left out and does not stop the sync.
      if (UlvoDRGroup::Operation::GsnapRecord(snap.gsnap_id, which, v)) record[which] = v;
    }
    Json::Value sp(Json::objectValue);
    sp["protect_id"] = key_;
    sp["guest_snap"] = record;
    // The DR site records its copies from its own side: DR copy -> disk.
    // Without pairs the sending host names the copy, as a plan whose disks
    // could not be paired has no targets to name.
    sp["target_map"] = Json::Value(Json::objectValue);
    // The stored pairs run disk to copy and are turned round for the DR site: {"A": "T1"} is sent
    // as {"T1": "A"}.
    for (const auto& disk : pairs.getMemberNames())
      sp["target_map"][pairs[disk].asString()] = disk;
    if (pairs.empty()) sp["target_map"][DB::DBLocalhostID()] = snap.gsnap_id;
    WebapiFunctor snap_sync("ULVO.QXC.GuestReplica", 1);
    UlvoDRCore::Response reg;
    snap_sync("snap_sync", sp, reg, dr_host);
    if (!reg.isSuccess()) {
      talvenor::Log(LOG_ERR, "%s:%d DR host [%s] did not register snapshot [%s]: %s", kFile,
                    __LINE__, dr_host.c_str(), snap.gsnap_id.c_str(), reg.toLogStr().c_str());
      resp_["err"] = kReplicaErrEngine;
      resp_["err_info"]["reason"] = "snapshot not registered on the DR site";
      // Marks the failure for the steps below; the caller gets the error set just above, not this
      // number.
      code = -1;
    }
  } else {
    resp_["err"] = EngineErr(code);
    resp_["err_info"]["engine_err"] = code;
  }
  // The configuration follows only once the DR host has registered the snapshot. If it fails the
  // whole sync counts as failed, though the snapshot has already arrived there.
  if (code == 0) code = ReplicaSyncDrConf(key_, plan, resp_);
  MarkSyncing(key_, false);
  if (code != 0) {
    OpReport(key_, "sync", "fail");
    return false;
  }
  // One target entry per disk pair (one without a pair when there is none,
  // so the snapshot still counts as replicated).
  Json::Value targets(Json::arrayValue);
  Json::Value target(Json::objectValue);
  target["host_id"] = dr_host;
  target["gsnap_id"] = snap.gsnap_id;
  target["protect_id"] = key_;
  // append stores a copy, so the one `target` object can be refilled for each disk while host,
  // snapshot and protection ids stay the same.
  for (const auto& disk : pairs.getMemberNames()) {
    target["target_id"] = disk;
    target["peer_target_id"] = pairs[disk].asString();
    targets.append(target);
  }
  if (targets.empty()) targets.append(target);
  // By now the snapshot is sent and registered, so a failure to record the copies is logged and
  // the sync still succeeds.
  if (UlvoDRGroup::TargetReplicaAdd(snap.gsnap_id, targets) != 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to record the copies of snapshot [%s]", kFile, __LINE__,
                  snap.gsnap_id.c_str());
  OpReport(key_, "sync", "success");
  // Switchover reads this id to promote the disk copies from exactly the snapshot sent here.
  resp_["gsnap_id"] = snap.gsnap_id;
  return true;
}

}  // namespace UlvoQXC
