/*
 * Carries out the role changes of a plan and keeps the records a DR site needs to take the guest
 * over. The actions load the plan first, then run their steps in a fixed order and stop at the
 * first failed one with the error in resp_; steps already done are not undone here. Sending is
 * left to the Sync action, run in place with the same key and response object. Record and disk
 * work goes out as requests, to the DR host or, with an empty host name, to this one.
 */
#include "drgroup/replica_roles.h"

#include <syslog.h>

#include <set>
#include <vector>

#include "drgroup/drgroup.h"
#include "drgroup/policy_bind.h"
#include "drcore/node_creds.h"
#include "drcore/replica_engine.h"
#include "drgroup/replica_common.h"
#include "guestlib/records/dr_vdisk.h"
#include "guestlib/records/guest.h"
#include "qxc/store/dashboard.h"
#include "qxc/peer/sender.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "grant_privileges.h"

using UlvoQXC::DB::DashCate;
using UlvoQXC::DB::Dashboard;
namespace _k = UlvoQXC::DB::_k;
namespace Action = UlvoDRGroup::ActionPolicy;

namespace UlvoQXC {
namespace {

constexpr const char* kFile = "replica_roles.cc";
constexpr const char* kReplicaApi = "ULVO.QXC.GuestReplica";
constexpr const char* kDrSiteApi = "ULVO.HVKDR.Plan.DRSite";
// Stored over the whole status field by Reprotect, so other bits go with it: a plan at 5 (1 plus
// the syncing bit 4) ends at 1.
constexpr int kStatusNormal = 1;

using replica_common::OpReport;

// Role changes need a DR repository, so a plan record without one is refused here, before a step
// has changed anything.
bool RolesLoadPlan(const std::string& id, Json::Value& plan, Json::Value& resp) {
  return replica_common::LoadPlan(id, plan, resp, true);
}

// The constant false lets a bool function end with "return Error(...)"; ReplicaSyncDrConf uses
// only the filling of `resp` and returns its own code.
bool Error(Json::Value& resp, int code, const std::string& reason) {
  resp["err"] = code;
  resp["err_info"]["reason"] = reason;
  return false;
}

// Sends one request; true on a success answer (logged otherwise).
bool Send(const char* api, const char* method, const Json::Value& params,
          const std::string& host) {
  WebapiFunctor call(api, 1);
  UlvoDRCore::Response answer;
  call(method, params, answer, host);
  if (answer.isSuccess()) return true;
  talvenor::Log(LOG_ERR, "%s:%d %s %s on host [%s] failed: %s", kFile, __LINE__, api, method,
                host.empty() ? "local" : host.c_str(), answer.toLogStr().c_str());
  return false;
}

// Makes the DR copies of the guest's disks usable from snapshot `version`
// on `host` (their DR plans fail over there).
bool PromoteCopies(const std::string& guest_id, const std::string& version,
                   const std::string& host, Json::Value& resp) {
  std::vector<tagVDiskRep> disks;
  if (vDiskCollect(disks, false) != 0) return Error(resp, kReplicaErrInternal, "disks not read");
  for (const auto& d : disks) {
    // The list holds disks of other guests too. Only disks in the source role are promoted, so
    // this has to run before DrTargetsSwap; a guest without such a disk passes with true.
    if (d.guest_id != guest_id || d.replica_role != kReplicaRoleSource) continue;
    Json::Value target;
    if (DrTargetGet(d.dr_target_id, target) != 0)
      return Error(resp, kReplicaErrInternal, "DR copy of disk " + d.vdisk_id + " unknown");
    Json::Value p(Json::objectValue);
    p["plan_id"] = target["plan_id"];
    p["snapshot_version"] = version;
    // The first refusal ends the loop. Copies promoted in earlier rounds stay promoted.
    if (!Send(kDrSiteApi, "failover", p, host))
      return Error(resp, kReplicaErrEngine, "DR copy of disk " + d.vdisk_id + " not promoted");
  }
  return true;
}

// Turns the plan's engine replica around: this site receives, the DR site
// sends. Only the directions change: each site's record keeps its own share
// as src_path and the other site's as dst_path, which is what sends,
// receives and snapshot lists work on.
bool SwapReplicaRoles(const std::string& replica_id, Json::Value& resp) {
  int rc = Utils::GrantPrivileges([&] {
    return UlvoDRCore::GetReplicaEngine().TurnAround(replica_id);
  });
  if (rc == 0) return true;
  talvenor::Log(LOG_ERR, "%s:%d Failed to turn replica [%s] around, err=%d", kFile, __LINE__,
                replica_id.c_str(), rc);
  // `err` carries the coarse replication code and `engine_err` the engine's own number, which
  // callers would otherwise lose.
  resp["err"] = kReplicaErrEngine;
  resp["err_info"]["engine_err"] = rc;
  return false;
}

}  // namespace

bool ReplicaPeerLoginEnsure(const std::string& replica_id, const std::string& host_id) {
  // The node this host's half calls (none without a half here).
  std::string peer;
  Utils::GrantPrivileges([&] {
    // Find writes into a local first, so `peer` stays empty unless the lookup succeeded; an empty
    // peer means no usable half and leads to a new credential.
    std::string node;
    if (UlvoDRCore::GetReplicaEngine().Find(replica_id, &node) == 0) peer = node;
    return 0;
  });
  if (!peer.empty() && UlvoDRCore::GetNodeCreds().HasValid(peer)) return true;
  std::string node_id;
  Json::Value err;
  if (!ReplicaNodeCredentialCreate(host_id, node_id, err)) return false;
  // A differing node is only logged: the credential toward `host_id` exists by now and the result
  // stays true.
  if (!peer.empty() && node_id != peer)
    talvenor::Log(LOG_WARNING, "%s:%d Host [%s] is node [%s], replica [%s] calls node [%s]", kFile,
                  __LINE__, host_id.c_str(), node_id.c_str(), replica_id.c_str(), peer.c_str());
  return true;
}

int ReplicaSyncDrConf(const std::string& protect_id, const Json::Value& plan, Json::Value& resp) {
  const std::string guest_id = plan[_k::guest_id].asString();
  Json::Value guest, repo;
  if (Dashboard(DashCate::Guest, guest_id).Get(guest, _k::object) != 0 || !guest.isObject() ||
      Dashboard(DashCate::Repository, guest[_k::repository_id].asString()).Get(repo, _k::object) !=
          0 ||
      !repo.isObject()) {
    Error(resp, kReplicaErrInternal, "guest or repository record not read");
    return kReplicaErrInternal;
  }
  // Starts from the stored extra_info so that other members, such as the DR repository's name,
  // survive the write below. An unreadable record starts as an empty object instead of failing the
  // sync.
  Json::Value extra;
  if (Dashboard(DashCate::GuestReplica, protect_id).Get(extra, _k::extra_info) != 0 ||
      !extra.isObject())
    extra = Json::Value(Json::objectValue);
  extra[_k::guest] = guest;
  extra[_k::repository] = repo;
  std::string serial;
  // The serial number is optional: when it cannot be read, the one stored by an earlier sync stays
  // in place.
  if (vgConfSerialNumberGet(guest_id, serial) == 0) extra[_k::serial_number] = serial;
  if (ReplicaMetaSet(protect_id, 2, extra) != 0) {
    Error(resp, kReplicaErrInternal, "extra_info not written");
    return kReplicaErrInternal;
  }
  // The request carries ids only, no guest object, and goes out after extra_info is stored. If the
  // DR host refuses, the local copy is already the new one.
  Json::Value p(Json::objectValue);
  p["protect_id"] = protect_id;
  p["dr_repo_id"] = plan[_k::dr_repo_id];
  if (!Send(kReplicaApi, "cfg_sync", p, plan[_k::dr_host_id].asString())) {
    Error(resp, kReplicaErrEngine, "configuration not written on the DR site");
    return kReplicaErrEngine;
  }
  return 0;
}

namespace Utils {
// Collects the names in use once, then tries candidates against that set. The match is exact, case
// included. Nothing is reserved, so the name is free only as of this listing.
int GetUniqueGuestName(std::string& name) {
  std::vector<std::string> ids;
  int rc = DashCate::Guest.List(ids);
  // Code 2 counts as "no guests yet", which leaves every name free; other failures end the search
  // rather than risk a duplicate.
  if (rc != 0 && rc != 2) return -1;
  std::set<std::string> taken;
  for (const auto& id : ids) {
    Json::Value g;
    if (Dashboard(DashCate::Guest, id).Get(g, _k::object) == 0 && g[_k::name].isString())
      taken.insert(g[_k::name].asString());
  }
  if (!taken.count(name)) return 0;
  // With "web" and "web (1)" taken, n = 1 is skipped and the result is "web (2)". The last number
  // tried is 9999; after that `name` is unchanged and -1 is returned.
  for (int n = 1; n < 10000; ++n) {
    std::string candidate = name + " (" + std::to_string(n) + ")";
    if (!taken.count(candidate)) {
      name = candidate;
      return 0;
    }
  }
  return -1;
}
}  // namespace Utils

// Order matters: the final sync needs this site still as sender, the promotion needs the snapshot
// that sync delivered, and the local disk roles change last because the promotion selects by them.
template <>
bool ReplicaTask<std::string, Action::Switchover, 1>::Process() {
  resp_ = Json::Value(Json::objectValue);
  Json::Value plan;
  if (!RolesLoadPlan(key_, plan, resp_)) return false;
  const std::string guest_id = plan[_k::guest_id].asString();
  const std::string dr_host = plan[_k::dr_host_id].asString();
  int state = -1;
  // A running guest would keep writing after the final snapshot, and those writes would be missing
  // on the DR site.
  if (vgConfStateGet(guest_id, state) != 0 || state != kGuestOff)
    return Error(resp_, 324, "the guest is not off");
  // The last change goes over first: the DR copy is then the guest as it
  // was stopped.
  Json::Value sp(Json::objectValue);
  sp["guest_id"] = guest_id;
  sp["is_take_snap"] = true;
  sp["desc"] = "Snapshot before switchover";
  ReplicaTask<std::string, Action::Sync, 1> sync(key_, sp, response_);
  // Run in place, not queued, so its gsnap_id can be read right after. A failed sync hands its
  // error on unchanged, and no role has been touched yet.
  if (!sync.Process()) {
    resp_ = sync.GetResp();
    return false;
  }
  const std::string gsnap_id = sync.GetResp()["gsnap_id"].asString();
  if (!SwapReplicaRoles(plan["replica_id"].asString(), resp_)) return false;
  if (!PromoteCopies(guest_id, gsnap_id, dr_host, resp_)) return false;
  Json::Value cp(Json::objectValue);
  cp["protect_id"] = key_;
  cp["guest_id"] = guest_id;
  if (!Send(kReplicaApi, "cfg_switch", cp, dr_host))
    return Error(resp_, kReplicaErrInternal, "records not switched on the DR site");
  if (DrTargetsSwap(guest_id) != 0)
    return Error(resp_, kReplicaErrInternal, "disk roles not swapped");
  OpReport(key_, "switchover", "success");
  resp_["gsnap_id"] = gsnap_id;
  return true;
}

template <>
bool ReplicaTask<std::string, Action::Failover, 1>::Process() {
  resp_ = Json::Value(Json::objectValue);
  Json::Value plan;
  if (!RolesLoadPlan(key_, plan, resp_)) return false;
  const std::string guest_id = plan[_k::guest_id].asString();
  const std::string gsnap_id = params_["gsnap_id"].asString();
  UlvoDRGroup::Gsnapshot snap;
  // The snapshot must be known here and belong to this guest; otherwise the disks could come up
  // from another guest's data.
  if (!UlvoDRGroup::Operation::GsnapshotGet(gsnap_id, snap) || snap.guest_id != guest_id)
    return Error(resp_, kReplicaErrBadRequest, "snapshot not found on this site");
  // The copies here come up from the snapshot, then the records follow.
  if (!PromoteCopies(guest_id, gsnap_id, "", resp_)) return false;
  Json::Value cp(Json::objectValue);
  cp["protect_id"] = key_;
  cp["guest_id"] = guest_id;
  cp["gsnap_id"] = gsnap_id;
  if (!Send(kReplicaApi, "cfg_failover", cp, ""))
    return Error(resp_, kReplicaErrInternal, "records not turned around");
  if (DrTargetsSwap(guest_id) != 0)
    return Error(resp_, kReplicaErrInternal, "disk roles not swapped");
  OpReport(key_, "failover", "success");
  return true;
}

// Only the new main site replaces the engine replica; the other site just resets the status and
// writes the report. An optional sync runs last, on the finished plan.
template <>
bool ReplicaTask<std::string, Action::Reprotect, 1>::Process() {
  resp_ = Json::Value(Json::objectValue);
  Json::Value plan;
  if (!RolesLoadPlan(key_, plan, resp_)) return false;
  if (params_.get("is_mainsite", false).asBool()) {
    // This host is the new main site: the plan gets an engine replica from
    // here toward the DR side (a node credential of this host), in place of
    // the one that sent the other way. The target map stays as it was.
    const Json::Value map = plan[_k::dr_target_map];
    Json::Value ep(Json::objectValue);
    ep["guest_id"] = plan[_k::guest_id];
    ep["dr_repo_id"] = plan[_k::dr_repo_id];
    ep["local_account"] = params_["local_account"];
    // Both steps get the same parameters: EditCleanup accepts the change only when its dr_repo_id
    // equals the one EditPrepare recorded.
    ReplicaTask<std::string, Action::EditPrepare, 1> prepare(key_, ep, response_);
    ReplicaTask<std::string, Action::EditCleanup, 1> cleanup(key_, ep, response_);
    if (!prepare.Process()) {
      resp_ = prepare.GetResp();
      return false;
    }
    if (!cleanup.Process()) {
      resp_ = cleanup.GetResp();
      return false;
    }
    // The two steps stored a new replica_id. Writing the plan read at the start would bring back
    // the id of the replica just deleted.
    if (!RolesLoadPlan(key_, plan, resp_)) return false;
    plan[_k::dr_target_map] = map;
  }
  Dashboard rec(DashCate::GuestReplica, key_);
  plan[_k::status] = kStatusNormal;
  if (rec.Set(plan, _k::object) != 0)
    return Error(resp_, kReplicaErrInternal, "plan record not written");
  // With "is_data_sync" the sync below writes its own op_report after this one. If that sync fails
  // the action returns false, though the plan is already reprotected.
  OpReport(key_, "reprotect", "finish");
  if (params_.get("is_data_sync", false).asBool()) {
    Json::Value sp(Json::objectValue);
    sp["guest_id"] = plan[_k::guest_id];
    sp["is_take_snap"] = true;
    sp["desc"] = "Snapshot after reprotection";
    ReplicaTask<std::string, Action::Sync, 1> sync(key_, sp, response_);
    if (!sync.Process()) {
      resp_ = sync.GetResp();
      return false;
    }
  }
  return true;
}

}  // namespace UlvoQXC
