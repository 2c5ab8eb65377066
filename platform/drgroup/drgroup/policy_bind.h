// Protections in the cluster store as the plan handlers change them: writing
// and removing the parts of a GuestReplica record, counting plans, local
// snapshot plans (a GuestReplica record without `dr_repo_id`), moving a
// plan to a new protection id, and the target replicas of snapshots.
//
// GuestReplica record (key: protection id) parts, numbered as
// ReplicaMetaProxy's entries: 0 "object" (the plan record: `guest_id`,
// `status`, and for a replication plan `dr_repo_id`, `dr_host_id`,
// `dr_target_map`, `is_encrypted`, `is_sched_notify`, `replica_id`), 1
// "op_report" {`op_status`, `status`}, 2 `extra_info` {`guest`: {`name`},
// `dr_repo_name`}; 3 names the whole record.
//
// Calls answer 0 on success and a non-zero value on failure; nothing is
// thrown. Thread safety: any thread; each object belongs to one caller.
#pragma once

#include <json/json.h>

#include <string>

#include "err_recorder.h"
#include "qxc/store/dashboard.h"

namespace UlvoQXC {

inline constexpr int kEntryWholeRecord = 3;

// The display name (`_k::name` of the object) of a record such as a guest or
// a repository: true when it was read.
bool RecordNameGet(const DB::DashCate& category, const std::string& id, std::string& name);

// Stores one part of the protection's record (the value replaces the part).
// 0; negative for an unknown entry or a store failure.
int ReplicaMetaSet(const std::string& protect_id, int entry, const Json::Value& value);
// Removes one part, or the whole record for kEntryWholeRecord. Removing what
// is absent succeeds.
int ReplicaMetaRm(const std::string& protect_id, int entry);

// Number of plans of a type: 1 replication plans (records with
// `dr_repo_id`), 0 local snapshot plans. Negative on a store failure.
int ReplicaTypeCount(int type);

// Moves the protection to a new id: the record's parts and its four policy
// bindings. 0 (the new id in `new_id` when given), non-zero with nothing
// removed from the old id when a step fails.
int ReplicaProtectIdChange(const std::string& protect_id, std::string* new_id = nullptr);

// Local snapshot plan operations (front plans of type 0).
enum SnapPlanAct : int { kSnapPlanCreate = 0, kSnapPlanEdit = 1, kSnapPlanDelete = 2 };

class SnapPlanOp : public UlvoDRCore::ErrRecorder {
 public:
  // `key`: a guest id (key type 0, create) or a protection id (key type 1,
  // edit and delete); `lock`: take the record's cluster lock (30 s).
  SnapPlanOp(const std::string& key, int key_type, bool lock);
  // create {"sched_id","retention_id"} -> result {"protect_id"}: a new
  //   GuestReplica record {guest_id, status 1} bound to the two policies;
  //   refused when the guest is unknown or already has a protection.
  // edit {"sched_id","retention_id"} (absent: "id_not_set"): rebinds the
  //   snapshot-plan policies of a local plan.
  // delete: unbinds every policy and removes the record of a local plan.
  // 0 on success; -1 with the error recorded (103 unknown guest or plan,
  // 409 not a local plan / guest already protected, 403 lock not obtained,
  // 402 bad policy ids, 500 store).
  int Process(int act, const Json::Value& params, Json::Value* result);

 private:
  int Create(const Json::Value& params, Json::Value* result);
  int Edit(const Json::Value& params);
  int Delete();
  std::string key_;
  int key_type_;
  bool lock_;
};

}  // namespace UlvoQXC

namespace UlvoDRGroup {

// The snapshot database of a guest on this host (key type 0: guest id).
class GsnapDB {
 public:
  GsnapDB(const std::string& key, int key_type);
  bool IsExisted() const;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Renews the target replicas of every snapshot in the database at `db_path`
// after a plan was made again: `value` {"protect_id", "host_id"}; each
// target entry of that protection gets the host id. True on success.
bool TargetReplicaRenew(const std::string& db_path, const Json::Value& value);

// Sets the target entries of one protection on a snapshot of this host:
// `target` is one entry (TargetReplica) or an array of entries of the same
// "protect_id"; they replace every entry of that protection the snapshot
// had. 0 or -1.
int TargetReplicaAdd(const std::string& gsnap_id, const Json::Value& target);

}  // namespace UlvoDRGroup
