// DR plans of replicated disks (see guestlib/records/dr_vdisk.h for the target
// records and their files): the DR-group operations on one target and the
// plan requests that module `drplanapi` serves on the host of a target.
//
// UlvoDRGroup::Operation (drgroup/drgroup.h) reaches the per-target calls
// as ReplicaPlanIdGet, SnapLastVerGet, PlanSitePromote and DrSnapRollback.
//
// Every call answers 0 on success and a negative errno value on failure;
// nothing is thrown. Each call can be made to fail through the failure
// switch (qxc/store/faults.h) under its own name. The calls that touch files act
// only on targets whose repository belongs to this host (-EXDEV else).
//
// Thread safety: any thread, any process; a promotion or rollback replaces
// the working file in one rename, so a reader sees the old or the new file.
#pragma once

#include <json/json.h>

#include <string>

#include "guestlib/records/dr_vdisk.h"

namespace UlvoQXC {

// The target's last snapshot version: the newest snapshot id of the
// guest's snapshot folder on the target's volume holding the disk's file.
// -ENOENT when the target or every version is missing.
int DrTargetLastVersion(const std::string& target_id, std::string& version);
// Makes a DR copy usable without its plan: its working file from the last
// version, status "promoted". A copy already promoted is left as it is (0).
// -EINVAL for a source target.
int DrTargetPromote(const std::string& target_id);
// Puts the target's working file back to its last version. -EBUSY while the
// guest runs from that file.
int DrTargetRollback(const std::string& target_id);

// ULVO.HVKDR.Plan "can_sync" on the source's host: 0 when the plan can
// sync (`reason` null), 1 when it cannot, with `reason` {"code", "msg"}:
// 1 no DR copy, 2 the copy was promoted, 3 the source is not on this host,
// 4 the source disk is gone. -ENOENT for an unknown plan.
int DrPlanCanSync(const std::string& plan_id, Json::Value& reason);
// ULVO.HVKDR.Plan.DRSite "failover" on the copy's host: promotes the copy
// from snapshot `version` (which must hold the disk). A copy already
// promoted is left as it is. -ENOENT for an unknown plan or version.
int DrPlanFailover(const std::string& plan_id, const std::string& version);
// ULVO.HVKDR.Plan.Site "delete": removes this host's side of the plan (its
// target records here); with `is_data_deleted` also the working file of a
// copy that no disk record uses (a source's file is the guest's disk and
// stays). A plan with no target on this host has nothing to remove here
// (0). -ENOENT for an unknown plan.
int DrPlanSiteDelete(const std::string& plan_id, bool is_data_deleted);

}  // namespace UlvoQXC
