// Snapshot policies: schedule and retention records of the cluster store
// and their bindings to protections.
//
// A policy is a record of category SchedPolicy (schedule policies) or
// RetentionPolicy (retention policies), keyed by its id (a UUID):
//   part "object":        {"name", "type" (0 schedule, 1 retention),
//                          "schedule" | "retention": the content}
//   part "snap_plans":    [protection ids of snapshot plans it applies to]
//   part "replica_plans": [protection ids of replication plans]
// A protection has at most one policy of each format for each plan kind:
// binding it to a policy unbinds it from every other policy of that format
// and kind. "id_not_set" names no policy.
//
// Schedule content: UlvoDR::Schedule::ToJson (ulvosched/ulvosched.h).
// Retention content (GuestSnapRetention::ToJson):
//   {"type": "recent_num", "recent_num": N >= 1}
//   {"type": "smart", "hourly", "daily", "weekly", "monthly", "yearly":
//    counts >= 0, at least one above 0}
// User-locked snapshots are always kept and are not counted.
//
// Calls answer 0 on success and a non-zero value on failure (2 where a
// record is absent); nothing is thrown. Thread safety: any thread; each
// object belongs to one caller.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "err_recorder.h"
#include "ulvosched/ulvosched.h"

namespace UlvoQXC {

enum SnapPolicyFormat : int { kSnapPolicySched = 0, kSnapPolicyRetention = 1 };

// The text naming "no policy".
inline constexpr char kPolicyIdNotSet[] = "id_not_set";

// A retention rule installed in a policy with GuestSnapRetention::Set.
class RecentNumRetention {
 public:
  explicit RecentNumRetention(int keep = 8) : keep_(keep) {}
  Json::Value ToJson() const;
  bool IsValid() const { return keep_ >= 1; }

 private:
  int keep_;
};

// Keeps the newest snapshot of each of the last `hourly` hours, `daily`
// days, `weekly` weeks, `monthly` months and `yearly` years.
class SmartRetention {
 public:
  SmartRetention(int hourly, int daily, int weekly, int monthly, int yearly)
      : counts_{hourly, daily, weekly, monthly, yearly} {}
  Json::Value ToJson() const;
  bool IsValid() const;

 private:
  int counts_[5];
};

// One snapshot as retention sees it.
struct RetentionSnap {
  std::string id;
  int64_t create_time = 0;
  bool is_user_locked = false;
};

// The retention part of a policy.
class GuestSnapRetention {
 public:
  // Installs a rule; false (nothing changed) for a rule out of range.
  bool Set(const RecentNumRetention& rule);
  bool Set(const SmartRetention& rule);
  Json::Value ToJson() const { return content_; }
  // False (nothing changed) for anything but a valid retention object.
  bool FromJson(const Json::Value& value);
  // The ids of `snaps` this rule deletes (never a user-locked one), given
  // the current time `now`. An unset rule deletes nothing.
  std::vector<std::string> ToDelete(const std::vector<RetentionSnap>& snaps, int64_t now) const;

 private:
  Json::Value content_;
};

// Two sets of protection ids: snapshot plans (_k::snap_plans) and
// replication plans (_k::replica_plans).
class ProtectSet {
 public:
  using Ids = std::set<std::string>;
  using Kinds = std::set<std::string>;
  // Both kind names, in ascending order.
  static const Kinds& AllKinds();

  // Calls `fn` once for each kind of `kinds` that is a plan kind, with the
  // kind's name and its id set (which `fn` may change).
  void Selector(const Kinds& kinds, const std::function<void(const std::string&, Ids&)>& fn);
  void Selector(const Kinds& kinds,
                const std::function<void(const std::string&, const Ids&)>& fn) const;
  // Non-zero when both sets are empty.
  int isEmpty() const;
  Ids& Get(const std::string& kind);
  const Ids& Get(const std::string& kind) const;
  // {"snap_plans": [...], "replica_plans": [...]}.
  Json::Value ToJson() const;

 private:
  std::map<std::string, Ids> sets_;
};

// A policy record.
class GuestSnapPolicy {
 public:
  // Addresses a stored policy: 0 when it exists; -1 when no policy has this
  // id (or the id is not one); another negative value on a store failure.
  int PolicyIdSet(const std::string& id);
  // Loads the addressed policy: 0, 2 when it is gone, negative on failure.
  int SnapPolicyGet();
  // The id when the record is of `format` ("" otherwise).
  std::string PolicyIdGet(int format) const;
  std::string PolicyNameGet(int format) const;
  int PolicyFormatGet() const { return format_; }
  // {"name", "type", "schedule" | "retention"} for the record's own
  // format; {} for the other one.
  Json::Value ToJson(int format) const;
  // Content from a schedule object or a retention object (the other null):
  // sets the format too. -1 (nothing changed) for bad content.
  int FromJson(const Json::Value& schedule, const Json::Value& retention);
  void BasicInfoSet(const std::string& name) { name_ = name; }
  // Makes this a new policy of `format` with default content (hourly on
  // all days, enabled; keep 8 recent).
  void FormatSet(int format);
  UlvoDR::Schedule& Sched() { return sched_; }
  const UlvoDR::Schedule& Sched() const { return sched_; }
  GuestSnapRetention& Retention() { return retention_; }
  const GuestSnapRetention& Retention() const { return retention_; }

  // Stores a new policy under a new id: 0, or negative (a record without
  // a name or content is refused).
  int SnapPolicyCreate(std::string& id);
  // Stores the changed content and name of the addressed policy.
  int SnapPolicySet();
  // Removes the addressed policy and its bindings.
  int SnapPolicyRemove();

 private:
  std::string id_;
  std::string name_;
  int format_ = kSnapPolicySched;
  UlvoDR::Schedule sched_;
  GuestSnapRetention retention_;
};

// Every policy of a format in id order: 0 (also none), negative on failure.
int SnapPoliciesList(std::vector<GuestSnapPolicy>& out, int format);
int SnapPolicyIdsList(std::vector<std::string>& out, int format);

// Adds the protections bound to policy `id` of `format` to `out`: 0, 2 when
// no such policy, negative on failure.
int SnapPolicyProtectList(const std::string& id, ProtectSet& out, int format);
// Binds exactly `set` to policy `id` of `format` (each kind replaced whole;
// ids bound elsewhere for the same format and kind are moved here).
int SnapPolicyProtectSet(const std::string& id, const ProtectSet& set, int format);

// 0 when every id of `sched_ids` is "id_not_set" or a schedule policy and
// every id of `retention_ids` "id_not_set" or a retention policy ("" is
// neither); -1 otherwise.
int SnapPolicyIdCheck(const std::set<std::string>& sched_ids,
                      const std::set<std::string>& retention_ids);

// Binds a protection: schedule and retention of its snapshot plans and of
// its replication plans ("id_not_set": unbound). Any other id must be a
// policy of the right format (else -1 and nothing changed).
int ProtectSnapPolicySet(const std::string& protect_id, const std::string& sched_id,
                         const std::string& dr_sched_id, const std::string& retention_id,
                         const std::string& dr_retention_id);
// The protection's policy id for a plan kind and format ("id_not_set" when
// none): 0, negative on a store failure.
int ProtectSnapPolicyIdGet(const std::string& protect_id, const std::string& kind, int format,
                           std::string& id);
// The bound policy loaded: 0, 2 when none, negative on failure.
int ProtectSnapPolicyGet(const std::string& protect_id, const std::string& kind, int format,
                         GuestSnapPolicy& out);
// Unbinds the protection from every policy; with `sync_hosts` the hosts'
// local schedules of the schedule policies it left are brought in line.
int ProtectSnapPolicyRemoveAll(const std::string& protect_id, bool sync_hosts);

// Asks every cluster host to sync the local tasks of `policy_ids`
// (ULVO.QXC.GuestSnap.Policy sync_schedule). 0 when all hosts answered
// success, -1 otherwise (every host is tried). `protects` is informative.
int SyncHostSchedule(const std::set<std::string>& policy_ids, const ProtectSet& protects);
// Runs the retention of each protection on the host that holds its guest
// (run_retention). 0 when all succeeded, -1 otherwise.
int RunProtectRetention(const ProtectSet& protects);

// The guests stored on this host's local repositories: 0, negative on
// failure.
namespace Utils {
int GetLocalRepoGuestIDs(std::vector<std::string>& out);
}

// Applies a retention policy to the snapshots of one guest on this host:
// key type 0 (guest id; the snapshot-plan retention of its protection) or
// 1 (protection id; its replication-plan retention). Without a retention
// policy it deletes nothing and succeeds.
class GuestSnapLocalRetention : public UlvoDRCore::ErrRecorder {
 public:
  GuestSnapLocalRetention(const std::string& key, int key_type);
  bool Run();
  // Ids deleted by the last Run.
  const std::vector<std::string>& Deleted() const { return deleted_; }

 private:
  std::string key_;
  int key_type_;
  std::vector<std::string> deleted_;
};

// This host's scheduler task of one schedule policy (owner
// "gsnap_policy:<policy id>", argv: snaptimer run <policy id> <task id>;
// snaptimer is the setting snaptimer_bin, else the program "snaptimer" in
// the folder of the running program).
class GuestSnapLocalSched {
 public:
  explicit GuestSnapLocalSched(const std::string& policy_id) : policy_id_(policy_id) {}
  // Brings the task in line: present, with the policy's schedule, while the
  // policy exists and the guest of one of its protections is stored on this
  // host's local repositories; absent otherwise. Starts the host's
  // scheduler service (tvsched) when a task exists. True on success.
  bool Sync();
  // The policy's task on this host; false when there is none.
  bool GetUlvoSched(UlvoDR::UlvoSchedTask& out) const;
  // Removes the policy's task (true also when there was none).
  bool Clear();

 private:
  std::string policy_id_;
};

// Checks the snapshot records of a guest on this host against the
// subvolumes: records whose subvolume is gone are dropped. Operation
// errors as GuestSnapOperation's (103 unknown guest, 500 store failure).
class GuestSnapRepair : public UlvoDRCore::ErrRecorder {
 public:
  explicit GuestSnapRepair(const std::string& guest_id) : guest_id_(guest_id) {}
  bool Run();
  // Ids of the records dropped by the last Run.
  const std::vector<std::string>& Dropped() const { return dropped_; }

 private:
  std::string guest_id_;
  std::vector<std::string> dropped_;
};

}  // namespace UlvoQXC
