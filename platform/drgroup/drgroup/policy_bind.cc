/*
 * Creates, edits, deletes, counts and re-keys the protection records of guests, and maintains the
 * replica targets noted for each snapshot in a group's database. SnapPlanOp::Process dispatches to
 * one action: Create locks the guest's record, while Edit and Delete go through OpenLocalPlan,
 * which locks the plan's own record and turns away replication plans. A protection's parts lie in
 * the store under GuestReplica but its policy bindings lie with the policies, so making or
 * removing a protection has to change both. The store answers 2 for something absent, which is
 * handled apart from a real failure. The UlvoDRGroup half rewrites a JSON array held in the
 * targets column of gsnap.db.
 */
#include "drgroup/policy_bind.h"

#include <syslog.h>

#include <filesystem>
#include <memory>

#include "drcore/sqlite.h"
#include "drgroup/drgroup.h"
#include "drgroup/policy.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/dashlock.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"
#include "talvenor/random.h"

namespace fs = std::filesystem;
using UlvoQXC::DB::DashCate;
using UlvoQXC::DB::Dashboard;
namespace _k = UlvoQXC::DB::_k;

namespace UlvoQXC {
namespace {

constexpr const char* kFile = "policy_bind.cc";
constexpr int kLockWaitSec = 30;

// Maps an entry number to the record part that stores it. Any other number gives nullptr, so
// callers taking the number from outside must test the result before using it as a part name.
const char* EntryPart(int entry) {
  switch (entry) {
    case 0: return _k::object;
    case 1: return "op_report";
    case 2: return _k::extra_info;
    default: return nullptr;
  }
}

// Params that are no object, a missing or non-string member and an empty string all become
// "id_not_set". The empty case matters because SnapPolicyIdCheck refuses "".
std::string PolicyId(const Json::Value& params, const char* name) {
  std::string v = params.isObject() && params[name].isString() ? params[name].asString() : "";
  return v.empty() ? kPolicyIdNotSet : v;
}

// The "sched_id" and "retention_id" of `params` ("id_not_set" when
// absent), checked; false with 402 recorded on `err` when they are no
// usable policies.
bool ReadPolicyIds(UlvoDRCore::ErrRecorder& err, const Json::Value& params, std::string& sched,
                   std::string& retention) {
  sched = PolicyId(params, "sched_id");
  retention = PolicyId(params, "retention_id");
  if (SnapPolicyIdCheck({sched}, {retention}) == 0) return true;
  err.SetErr(402, "bad policy ids");
  return false;
}

// The start of an edit or delete of a plan record `rec`: needs a protection
// id (`key_ok`), takes the record's lock into `lock` (when `take_lock`) and
// reads the record, which must be a local snapshot plan. 0; -1 with the
// error recorded on `err`.
int OpenLocalPlan(UlvoDRCore::ErrRecorder& err, bool key_ok, bool take_lock,
                  DB::DashLockDBG<>& lock, Dashboard& rec) {
  if (!key_ok) {
    err.SetErr(402, "a protection id is needed");
    return -1;
  }
  // The lock object belongs to the caller, so the lock outlasts this function and covers the
  // caller's changes too. It is taken before the read, so the check below still holds when the
  // caller acts on it.
  if (take_lock &&
      lock.Lock(kLockWaitSec, DB::DashLockTable::none, DB::DashLockTable(rec, 0)) != 0) {
    err.SetErr(403, "plan lock not obtained");
    return -1;
  }
  Json::Value plan;
  int rc = rec.Get(plan, _k::object);
  if (rc != 0) {
    err.SetErr(rc == 2 ? 103 : 500, "plan not read");
    return -1;
  }
  // The presence of dr_repo_id, whatever its value, is what marks a replication plan;
  // ReplicaTypeCount uses the same test.
  if (plan.isMember(_k::dr_repo_id)) {
    err.SetErr(409, "not a local snapshot plan");
    return -1;
  }
  return 0;
}

}  // namespace

// Leaves `name` untouched on failure. An id that is not a UUID is refused before the store is
// asked.
bool RecordNameGet(const DB::DashCate& category, const std::string& id, std::string& name) {
  Json::Value obj;
  if (!Utils::isUUID(id) || Dashboard(category, id).Get(obj, _k::object) != 0 ||
      !obj.isObject() || !obj[_k::name].isString())
    return false;
  name = obj[_k::name].asString();
  return true;
}

int ReplicaMetaSet(const std::string& protect_id, int entry, const Json::Value& value) {
  const char* part = EntryPart(entry);
  if (!part || !Utils::isUUID(protect_id)) return -EINVAL;
  return Dashboard(DashCate::GuestReplica, protect_id).Set(value, part);
}

int ReplicaMetaRm(const std::string& protect_id, int entry) {
  if (!Utils::isUUID(protect_id)) return -EINVAL;
  Dashboard rec(DashCate::GuestReplica, protect_id);
  if (entry == kEntryWholeRecord) return rec.RmDirForce();
  const char* part = EntryPart(entry);
  if (!part) return -EINVAL;
  return rec.RmDirForce(part);
}

// Type 1 counts the records with a dr_repo_id, any other value the ones without. With three
// records of which one has it, type 1 gives 1 and type 0 gives 2.
int ReplicaTypeCount(int type) {
  std::vector<std::string> ids;
  int rc = DashCate::GuestReplica.List(ids);
  if (rc == 2) return 0;
  if (rc != 0) return -1;
  int count = 0;
  for (const auto& id : ids) {
    Json::Value obj;
    rc = Dashboard(DashCate::GuestReplica, id).Get(obj, _k::object);
    // A record may vanish between List and Get; it is then not counted, and the count goes on.
    if (rc == 2) continue;
    if (rc != 0) return -1;
    bool replication = obj.isObject() && obj.isMember(_k::dr_repo_id);
    if ((type == 1) == replication) ++count;
  }
  return count;
}

// Moves a protection to a fresh id by copy, bind, then remove. The old record and its bindings are
// touched last, so a failure up to that point drops the copy and leaves the old protection in
// place. `new_id` may be null and is written only on success.
int ReplicaProtectIdChange(const std::string& protect_id, std::string* new_id) {
  if (!Utils::isUUID(protect_id)) return -EINVAL;
  Dashboard old_rec(DashCate::GuestReplica, protect_id);
  std::string ids[4];
  const char* kinds[2] = {_k::snap_plans, _k::replica_plans};
  // The slot is k * 2 + f, with f being the policy format: the replication schedule (k = 1, f = 0)
  // lands in ids[2]. A failed read stops here, before anything is written.
  for (int k = 0; k < 2; ++k)
    for (int f = 0; f < 2; ++f)
      if (ProtectSnapPolicyIdGet(protect_id, kinds[k], f, ids[k * 2 + f]) != 0) return -1;
  std::string id;
  for (int tries = 0; tries < 8; ++tries) {
    id = talvenor::NewUuid();
    // Only the answer 2 proves the id free. A taken id or a store error clears it, so an empty id
    // after the loop means that all 8 tries failed.
    if (Dashboard(DashCate::GuestReplica, id).Exist(_k::object) == 2) break;
    id.clear();
  }
  if (id.empty()) return -1;
  Dashboard new_rec(DashCate::GuestReplica, id);
  for (int entry = 0; entry < 3; ++entry) {
    Json::Value v;
    int rc = old_rec.Get(v, EntryPart(entry));
    // A part the old record lacks is left out of the copy as well.
    if (rc == 2) continue;
    if (rc != 0 || new_rec.Set(v, EntryPart(entry)) != 0) {
      new_rec.RmDirForce();
      return -1;
    }
  }
  // ids: [snap sched, snap retention, replica sched, replica retention].
  if (ProtectSnapPolicySet(id, ids[0], ids[2], ids[1], ids[3]) != 0) {
    new_rec.RmDirForce();
    return -1;
  }
  // Host sync is off because the same policies now hold the copy, which names the same guest.
  ProtectSnapPolicyRemoveAll(protect_id, false);
  old_rec.RmDirForce();
  if (new_id) *new_id = id;
  return 0;
}

SnapPlanOp::SnapPlanOp(const std::string& key, int key_type, bool lock)
    : key_(key), key_type_(key_type), lock_(lock) {}

int SnapPlanOp::Process(int act, const Json::Value& params, Json::Value* result) {
  // Drops the error of an earlier call, so that one object can run several actions.
  ClearErr();
  switch (act) {
    case kSnapPlanCreate: return Create(params, result);
    case kSnapPlanEdit: return Edit(params);
    case kSnapPlanDelete: return Delete();
    default: SetErr(402, "unknown action"); return -1;
  }
}

int SnapPlanOp::Create(const Json::Value& params, Json::Value* result) {
  if (key_type_ != kKeyGuest || !Utils::isUUID(key_)) {
    SetErr(402, "a guest id is needed");
    return -1;
  }
  std::string sched, retention;
  if (!ReadPolicyIds(*this, params, sched, retention)) return -1;
  DB::DashLockDBG<> lock("drgroup/policy_bind:SnapPlanOp::Create:1");
  // The protection has no record to lock yet, so the guest's is used. It is held to the end of the
  // function, which keeps a second locking Create for this guest from passing the duplicate check
  // before this one has written its record.
  if (lock_ && lock.Lock(kLockWaitSec, DB::DashLockTable::none,
                         DB::DashLockTable(Dashboard(DashCate::Guest, key_), 0)) != 0) {
    SetErr(403, "guest lock not obtained");
    return -1;
  }
  Json::Value guest;
  int rc = Dashboard(DashCate::Guest, key_).Get(guest, _k::object);
  if (rc == 2) {
    SetErr(103, "no such guest");
    return -1;
  }
  if (rc != 0) {
    SetErr(500, "guest record not read");
    return -1;
  }
  std::vector<std::string> ids;
  rc = DashCate::GuestReplica.List(ids);
  // The answer 2 means no protections are stored yet, so `ids` stays empty and the duplicate check
  // passes.
  if (rc != 0 && rc != 2) {
    SetErr(500, "protections not listed");
    return -1;
  }
  for (const auto& id : ids)
    if (GuestIdGetByAccessKey(id, kKeyProtect) == key_) {
      SetErr(409, "the guest already has a protection");
      return -1;
    }
  std::string id;
  for (int tries = 0; tries < 8 && id.empty(); ++tries) {
    id = talvenor::NewUuid();
    if (Dashboard(DashCate::GuestReplica, id).Exist(_k::object) != 2) id.clear();
  }
  Json::Value plan(Json::objectValue);
  plan[_k::guest_id] = key_;
  plan[_k::status] = 1;
  Json::Value extra(Json::objectValue);
  extra[_k::guest][_k::name] = guest[_k::name];
  // The parts are written in order and the first failure stops the chain. What was written is then
  // removed, unless no free id was found and there is nothing to remove.
  if (id.empty() || ReplicaMetaSet(id, 0, plan) != 0 || ReplicaMetaSet(id, 2, extra) != 0) {
    if (!id.empty()) ReplicaMetaRm(id, kEntryWholeRecord);
    SetErr(500, "record not written");
    return -1;
  }
  // The replication slots stay unset, as a local snapshot plan has no replication side. If binding
  // fails the new record is removed, so no plan is left without its policies.
  if (ProtectSnapPolicySet(id, sched, kPolicyIdNotSet, retention, kPolicyIdNotSet) != 0) {
    ReplicaMetaRm(id, kEntryWholeRecord);
    SetErr(500, "policies not bound");
    return -1;
  }
  if (result) (*result)["protect_id"] = id;
  return 0;
}

// Replaces both bindings, not just the ones given: params with only a sched_id bind that schedule
// and unbind the retention policy, since the missing id reads as "id_not_set".
int SnapPlanOp::Edit(const Json::Value& params) {
  DB::DashLockDBG<> lock("drgroup/policy_bind:SnapPlanOp::Edit:1");
  Dashboard rec(DashCate::GuestReplica, key_);
  if (OpenLocalPlan(*this, key_type_ == kKeyProtect && Utils::isUUID(key_), lock_, lock, rec) != 0)
    return -1;
  std::string sched, retention;
  if (!ReadPolicyIds(*this, params, sched, retention)) return -1;
  if (ProtectSnapPolicySet(key_, sched, kPolicyIdNotSet, retention, kPolicyIdNotSet) != 0) {
    SetErr(500, "policies not bound");
    return -1;
  }
  return 0;
}

int SnapPlanOp::Delete() {
  DB::DashLockDBG<> lock("drgroup/policy_bind:SnapPlanOp::Delete:1");
  Dashboard rec(DashCate::GuestReplica, key_);
  if (OpenLocalPlan(*this, key_type_ == kKeyProtect && Utils::isUUID(key_), lock_, lock, rec) != 0)
    return -1;
  // Unbinding comes first and must succeed before the record goes. If it fails, the record is
  // still there and Delete can be called again. Host sync is on so that hosts can drop local tasks
  // no longer needed.
  if (ProtectSnapPolicyRemoveAll(key_, true) != 0 || rec.RmDirForce() != 0) {
    SetErr(500, "plan not removed");
    return -1;
  }
  return 0;
}

}  // namespace UlvoQXC

namespace UlvoDRGroup {
namespace {

// The snapshot table of a group database (made by the snapshot library).
const UlvoDRCore::SqliteTableHandler kGsnapTable("gsnap", "");

// Overwrites the whole targets column of the snapshot's row, so `t` must be the full array and not
// just the new entries.
bool WriteTargets(UlvoDRCore::SqliteDB& db, const std::string& gsnap_id, const Json::Value& t) {
  UlvoDRCore::UpdateCommand up;
  up.SetTable(kGsnapTable)
      .AddField("targets", talvenor::JsonToString(t))
      .SetCondition(UlvoDRCore::SqliteEqual("gsnap_id", gsnap_id));
  return db.UpdateRecord(up);
}

}  // namespace

// The path stays empty when the key leads to no guest or the guest to no group folder; IsExisted
// then answers false.
GsnapDB::GsnapDB(const std::string& key, int key_type) {
  std::string guest = UlvoQXC::GuestIdGetByAccessKey(key, key_type);
  if (!guest.empty() && !GroupDir(guest).empty()) path_ = GroupDir(guest) + "/gsnap.db";
}

bool GsnapDB::IsExisted() const {
  // With an error code passed, a failing file check gives false instead of throwing.
  std::error_code ec;
  return !path_.empty() && fs::is_regular_file(path_, ec);
}

// Points the targets of one protection at a new host, across all snapshots in the database. With
// value {P, h2}, a target {P, h1} becomes {P, h2}, while targets of other protections and the
// remaining members of each target are kept.
bool TargetReplicaRenew(const std::string& db_path, const Json::Value& value) {
  talvenor::ScopedRootIds root;
  if (!value.isObject() || !value["protect_id"].isString() || !value["host_id"].isString())
    return false;
  UlvoDRCore::SqliteDB db(db_path, 50, "");
  if (!db.IsOpen()) return false;
  UlvoDRCore::SelectCommand sel;
  sel.SetTable(kGsnapTable);
  std::vector<UlvoDRCore::SqliteValueList> rows;
  if (!db.SelectRecords(sel, rows)) return false;
  for (const auto& row : rows) {
    std::string id, text;
    Json::Value targets;
    row.GetValue("gsnap_id", id);
    // A row whose targets are missing, unreadable or not an array is passed over and does not fail
    // the call.
    if (!row.GetValue("targets", text) || !talvenor::JsonParse(text, &targets) ||
        !targets.isArray())
      continue;
    bool changed = false;
    for (auto& t : targets)
      if (t.isObject() && t["protect_id"] == value["protect_id"] && t["host_id"] != value["host_id"]) {
        t["host_id"] = value["host_id"];
        changed = true;
      }
    // Rows already naming the host are not written, so repeating the call with the same value
    // changes nothing.
    if (changed && !WriteTargets(db, id, targets)) return false;
  }
  return true;
}

// Replaces the targets of one protection on a snapshot. With A on h1 and B on h2 stored, adding A
// on h3 gives B on h2, A on h3. `target` may be one object or an array; an empty array or any
// other type is refused with -1.
int TargetReplicaAdd(const std::string& gsnap_id, const Json::Value& target) {
  talvenor::ScopedRootIds root;
  Gsnapshot snap;
  Json::Value added(Json::arrayValue);
  if (target.isObject()) added.append(target);
  else if (target.isArray()) added = target;
  if (added.empty() || !Operation::GsnapshotGet(gsnap_id, snap)) return -1;
  // All added entries must share the first one's protect_id, because that single id decides which
  // stored entries are dropped below.
  const Json::Value protect_id = added[0]["protect_id"];
  for (const auto& t : added)
    if (!t.isObject() || t["protect_id"] != protect_id) return -1;
  std::vector<TargetReplica> list;
  if (!Operation::TargetReplicaList(gsnap_id, list)) return -1;
  Json::Value targets(Json::arrayValue);
  for (const auto& t : list)
    if (t.info["protect_id"] != protect_id) targets.append(t.info);
  for (const auto& t : added) targets.append(t);
  UlvoDRCore::SqliteDB db(GroupDir(snap.group_id) + "/gsnap.db", 50, "");
  return db.IsOpen() && WriteTargets(db, gsnap_id, targets) ? 0 : -1;
}

}  // namespace UlvoDRGroup
