// Pieces the replication actions (replica_task.cc, replica_actions.cc,
// replica_roles.cc) share: the plan record members only they use, the plan
// record's read and the op_report write.
#pragma once

#include <json/json.h>

#include <string>

#include "drgroup/policy_bind.h"
#include "drgroup/replica_task.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/validators.h"

namespace UlvoQXC::replica_common {

// Members of the plan record.
inline constexpr const char* kReplicaId = "replica_id";
inline constexpr const char* kEditReplicaId = "edit_replica_id";
// Status bit of a plan while a sync runs.
inline constexpr int kStatusSyncing = 4;

// Reads the plan record of protection `id` (with `need_repo`, one naming a
// DR repository). False: `resp` carries the internal error.
inline bool LoadPlan(const std::string& id, Json::Value& plan, Json::Value& resp,
                     bool need_repo) {
  namespace DB = UlvoQXC::DB;
  if (!Utils::isUUID(id) ||
      DB::Dashboard(DB::DashCate::GuestReplica, id).Get(plan, DB::_k::object) != 0 ||
      !plan.isObject() || (need_repo && !plan.isMember(DB::_k::dr_repo_id))) {
    resp["err"] = kReplicaErrInternal;
    resp["err_info"]["reason"] = "plan record not read";
    return false;
  }
  return true;
}

// Writes the protection's op_report {"op_status": op, "status": status}.
inline void OpReport(const std::string& id, const char* op, const char* status) {
  Json::Value r(Json::objectValue);
  r[UlvoQXC::DB::_k::op_status] = op;
  r[UlvoQXC::DB::_k::status] = status;
  ReplicaMetaSet(id, 1, r);
}

}  // namespace UlvoQXC::replica_common
