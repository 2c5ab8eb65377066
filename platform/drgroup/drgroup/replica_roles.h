// Role changes of a replication plan (switchover, failover, reprotect) and
// what a sync keeps for the DR site.
//
// ReplicaTask<std::string, Action, 1>(protection id, parameters, response):
//   Switchover  {guest_id}: on the main site; the guest must be off. A last
//               snapshot is taken and sent (the Sync action), the DR host
//               turns the records around ("cfg_switch" there), the guest's
//               disks are put in place on the DR repository from that
//               snapshot, and the engine replica's paths are exchanged on
//               both sites (the sender becomes the receiver).
//   Failover    {guest_id, gsnap_id, is_forced}: on the DR site; the
//               records are turned around from the copy kept in extra_info
//               ("cfg_failover" here) and the disks come from the named
//               snapshot. Plan status 3 when the main site was not reached.
//   Reprotect   {guest_id, target_map, dr_repo_id, local_account,
//               is_mainsite, [is_data_sync]}: on the new main site
//               (is_mainsite) a new engine replica from this host toward
//               the plan's DR repository replaces the old one; then plan
//               status 1 and op_report {"reprotect","finish"}; with
//               "is_data_sync" a snapshot "Snapshot after reprotection" is
//               taken and sent (incremental from the last common one).
// GetResp() on failure: {"err": code, "err_info": {...}} with the codes of
// drgroup/replica_task.h.
//
// Thread safety: as replica_task.h (one object per action and thread; the
// caller's record lock keeps actions of one protection apart).
#pragma once

#include <json/json.h>

#include <string>

#include "drgroup/replica_task.h"

namespace UlvoDRGroup {
namespace ActionPolicy {
struct Switchover {};
struct Failover {};
struct Reprotect {};
}  // namespace ActionPolicy
}  // namespace UlvoDRGroup

namespace UlvoQXC {

template <>
bool ReplicaTask<std::string, UlvoDRGroup::ActionPolicy::Switchover, 1>::Process();
template <>
bool ReplicaTask<std::string, UlvoDRGroup::ActionPolicy::Failover, 1>::Process();
template <>
bool ReplicaTask<std::string, UlvoDRGroup::ActionPolicy::Reprotect, 1>::Process();

// After a snapshot of the plan reached the DR host: keeps the guest's
// object, its repository's object and serial number in the plan's
// extra_info (members `guest`, `repository`, `serial_number`; other
// members stay) and asks the DR host to write the guest's local
// configuration into the DR repository ("cfg_sync"). 0, or the replication
// error code with `resp` {"err","err_info"} filled.
int ReplicaSyncDrConf(const std::string& protect_id, const Json::Value& plan, Json::Value& resp);

// On the DR host during a switchover ("cfg_switch"), whose half of the
// engine replica `replica_id` sends from then on and calls the node of the
// former main host `host_id`: makes sure this host can log in there. A
// stored credential toward that node that reaches it is kept; else one is
// registered as plan create does (`ReplicaNodeCredentialCreate`). False
// when none could be made (logged).
bool ReplicaPeerLoginEnsure(const std::string& replica_id, const std::string& host_id);

namespace Utils {
// Leaves `name` as it is when no guest has it, else makes it
// "<name> (<n>)" with the smallest n from 1 that no guest has. 0, or -1
// when the guests cannot be listed or no free name is found.
int GetUniqueGuestName(std::string& name);
}  // namespace Utils

}  // namespace UlvoQXC
