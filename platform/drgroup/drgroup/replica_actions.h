// Replication actions that end, stop, check and report a replication plan
// (a GuestReplica record), beside those of replica_task.h.
//
// ReplicaTask<std::string, Action, 1>(protection id, parameters, response):
//   Del          {guest_id, is_data_deleted, is_drsite_deleted,
//                 protect_status}: on the guest's host (the main site) the
//                 plan's engine replica here goes, with "is_drsite_deleted"
//                 the DR host is asked (ULVO.QXC.GuestReplica "delete",
//                 within the request and without lock: the caller holds it)
//                 to drop its half, then the policy bindings and the whole
//                 record go. On the plan's DR host only the DR half goes:
//                 its engine replica and, with "is_data_deleted", the
//                 received snapshots of the guest here, and the record
//                 stays; an engine replica already gone counts as deleted,
//                 so the DR half's delete can run again.
//   IntToType<0> stop: stops the running send of the plan's replica; the
//                 sync then ends with 604. Nothing running: 5.
//   IntToType<1> can_sync {gsnap_ids?}: plan normal (else 5), not failed
//                 over (5), no sync running (5), the DR host answers (602),
//                 room for a snapshot here and on the DR site (329 with
//                 err_info "main_site"/"dr_site" {"reason":1618}).
//   IntToType<2> can_delete: no sync running (5).
//   IntToType<3> can_switchover: plan normal and not failed over (5), no
//                 sync running (5), the DR host answers (602), the guest in
//                 a steady state (324), room on the DR site (329).
//   IntToType<4> can_failover (asked of the DR host): the main host does
//                 not answer (603); a plan already failed over (5).
//   ReprotectChecker can_reprotect {new_main_site, is_mainsite,
//                 is_data_sync?}: new_main_site one of the plan's two hosts
//                 (5), it answers (603), the other host answers (602), the
//                 guest in a steady state (324), with "is_data_sync" room
//                 for a snapshot (329).
// GetResp() on failure: {"err": code, "err_info": {...}}.
//
// Plan status 3: a plan's DR host that finds the main host (the host of the
// guest's repository) not answering marks a normal plan with status 3
// (`ReplicaPlanMainGoneMark`; the plan report does it on the DR host).
//
// Thread safety: one object per action and thread; objects of one
// protection are kept apart by the caller's record lock.
#pragma once

#include <json/json.h>

#include <string>

#include "drgroup/replica_task.h"
#include "err_recorder.h"

namespace UlvoDRGroup {
namespace ActionPolicy {
struct Del {};
template <int N>
struct IntToType {};
struct ReprotectChecker {};
}  // namespace ActionPolicy
}  // namespace UlvoDRGroup

namespace UlvoQXC {

// Codes of the checks beyond replica_task.h's.
enum ReplicaCheckErr : int {
  kReplicaErrBusy = 5,         // the plan's state does not allow the action
  kReplicaErrGuestState = 324, // the guest is in a passing state
};
// Plan status of a plan whose main host is gone (seen from the DR host).
inline constexpr int kReplicaStatusMainGone = 3;

template <>
bool ReplicaTask<std::string, UlvoDRGroup::ActionPolicy::Del, 1>::Process();
template <>
bool ReplicaTask<std::string, UlvoDRGroup::ActionPolicy::IntToType<0>, 1>::Process();
template <>
bool ReplicaTask<std::string, UlvoDRGroup::ActionPolicy::IntToType<1>, 1>::Process();
template <>
bool ReplicaTask<std::string, UlvoDRGroup::ActionPolicy::IntToType<2>, 1>::Process();
template <>
bool ReplicaTask<std::string, UlvoDRGroup::ActionPolicy::IntToType<3>, 1>::Process();
template <>
bool ReplicaTask<std::string, UlvoDRGroup::ActionPolicy::IntToType<4>, 1>::Process();
template <>
bool ReplicaTask<std::string, UlvoDRGroup::ActionPolicy::ReprotectChecker, 1>::Process();

// The report of one plan as this host sees it:
//   {"guest_id", "plan_info": {"status"}, "dr_repo_id" (replication plans),
//    "sync_report": {"op_status", "status"} (when "additional" names it)}.
// On the plan's DR host a normal plan whose main host does not answer is
// first marked with status 3.
class ReplicaInfo : public UlvoDRCore::ErrRecorder {
 public:
  explicit ReplicaInfo(const std::string& protect_id) : protect_id_(protect_id) {}
  // 0 with the report kept; -1 for an unknown or unreadable plan.
  int Process(const Json::Value& additional);
  const Json::Value& GetInfo() const { return info_; }

 private:
  std::string protect_id_;
  Json::Value info_;
};

// On the plan's DR host: marks a plan of normal status with status 3 when
// the main host does not answer. 1 when marked, 0 when nothing changed, -1
// when the plan cannot be read or written.
int ReplicaPlanMainGoneMark(const std::string& protect_id);

// Ends every running transfer of the protection's replica on this host and
// clears the replica roles of the guest's disks that the protection set,
// so that a new reprotect can start afresh. 0, -1 when a step failed.
int ReplicaPlanUnprotectAll(const std::string& protect_id);

// Number of copies of a snapshot of this host known elsewhere (its target
// replicas); -1 when the snapshot or its list cannot be read.
int GsnapTargetReplicaCount(const std::string& gsnap_id);

namespace Utils {
// Whether one host's web port answers within 2 s (false for an unknown
// host). All hosts at once: guestlib/front/front_guest.h CheckAllHostAlive.
bool IsHostAlive(const std::string& host_id);
}  // namespace Utils

}  // namespace UlvoQXC
