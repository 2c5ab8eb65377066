// Replication actions of one protection (a GuestReplica record) on the
// replica engine.
//
// One engine replica per replication plan copies the guest's snapshot folder
// <volume>/@GuestSnap/<guest id> on the guest's repository volume to the same
// folder on the DR repository's volume, through a node credential of this
// host toward the DR host (made from a temporary session of the cluster
// sender). Snapshots travel with `tvreplica send --search` to the DR host's
// snapshot receiver, the host service "snapreceiver" (`tvreplica receiver`),
// which a sync never starts; the DR host then registers the copy through
// ULVO.QXC.GuestReplica "snap_sync".
//
// ReplicaTask<std::string, Action, 1>(protection id, parameters, response):
//   Create       {guest_id, dr_repo_id, is_encrypted, is_sched_notify,
//                 local_account, [sched_id, dr_sched_id, retention_id,
//                 dr_retention_id]}: credential and replica, then the plan
//                 record (status 1, dr_host_id, dr_target_map, flags,
//                 replica_id), op_report {"create","success"}, extra_info and,
//                 when the policy ids are given, the four bindings. GetResp
//                 after success: {"protect_id","host_id"}.
//   EditPrepare  {guest_id, dr_repo_id, local_account}: credential and a new
//                 replica toward the new DR repository, kept aside in the
//                 plan record.
//   EditCleanup  the same: the plan record takes the new DR repository, host
//                 and replica; the old replica is deleted.
//   Sync         {guest_id, is_take_snap, gsnap_id / guest_snap, desc,
//                 is_user_locked}: takes or picks the snapshot, sends it and
//                 has the DR host register it. Plan status bit 4 while it runs.
//
// GetResp() on failure: {"err": code, "err_info": {...}}; codes: 329 the
// snapshot limit (err_info "main_site"/"dr_site" {"reason":1618}), 500 a
// store or local failure, 600 DR repository not online (err_info
// "dr_repo_state"), 601 DR volume full, 602 DR host or receiver not reached,
// 603 the replica engine refused, 604 the send was stopped, 605 bad request
// (a DR repository on the guest's own host, an unknown guest or repository).
//
// Thread safety: one object per action and thread; objects of one
// protection are kept apart by the caller's record lock.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

#include "err_recorder.h"

namespace ULVO {
class APIResponse;
}

namespace UlvoDRGroup {
namespace ActionPolicy {
struct Create {};
struct EditPrepare {};
struct EditCleanup {};
struct Sync {};
}  // namespace ActionPolicy
}  // namespace UlvoDRGroup

namespace UlvoQXC {

enum ReplicaFlow : int { kReplicaFlowPlan = 1 };

// The replication library's error codes (GetResp "err").
enum ReplicaErr : int {
  kReplicaErrSnapLimit = 329,
  kReplicaErrInternal = 500,
  kReplicaErrRepoState = 600,
  kReplicaErrSpace = 601,
  kReplicaErrConnect = 602,
  kReplicaErrEngine = 603,
  kReplicaErrStopped = 604,
  kReplicaErrBadRequest = 605,
};

template <typename Key, typename Action, int Flow>
class ReplicaTask : public UlvoDRCore::ErrRecorder {
 public:
  ReplicaTask(const Key& key, const Json::Value& params, ULVO::APIResponse* response)
      : key_(key), params_(params), response_(response) {}
  // Runs the action; true on success.
  bool Process();
  const Json::Value& GetResp() const { return resp_; }

 private:
  Key key_;
  Json::Value params_;
  ULVO::APIResponse* response_;
  Json::Value resp_{Json::objectValue};
};

template <>
bool ReplicaTask<std::string, UlvoDRGroup::ActionPolicy::Create, 1>::Process();
template <>
bool ReplicaTask<std::string, UlvoDRGroup::ActionPolicy::EditPrepare, 1>::Process();
template <>
bool ReplicaTask<std::string, UlvoDRGroup::ActionPolicy::EditCleanup, 1>::Process();
template <>
bool ReplicaTask<std::string, UlvoDRGroup::ActionPolicy::Sync, 1>::Process();

// Moves every node credential of this host whose connection is the cluster
// address of a member but not a member connection (plain http or https,
// made by an older host), or a member connection on another port than the
// member's Host record names now, onto member TLS at that port: lasting
// ones get the member connection (their session stays), temporary ones are
// removed. The number changed, -1 when the members cannot be listed.
int MemberNodeConnsRefresh();

// Registers a node credential of this host toward host `host_id` (a node
// session that host grants over the cluster sender), as plan create does,
// so that this host's engine replicas reach that host's node; its node id
// out. False with `resp` {"err"} set, logged.
bool ReplicaNodeCredentialCreate(const std::string& host_id, std::string& node_id,
                                 Json::Value& resp);

// The `tvreplica` program: setting tvreplica_bin, else "tvreplica" in the
// folder of the running program.
std::string TvreplicaPath();
// Registers the host service "snapreceiver" (`tvreplica receiver`, port
// setting snap_receiver_port, default 5566, on the host's listen address:
// setting listen_addr, all addresses when it names none) with the host
// services.
void SnapReceiverServiceRegister();
// Registers and starts "snapreceiver" with the other host services when the
// host creates or joins a cluster. 0 when it runs; failures are logged.
int SnapReceiverServiceStart();

}  // namespace UlvoQXC
