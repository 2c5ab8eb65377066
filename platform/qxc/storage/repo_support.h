// Repository helpers of the cluster core that the front's storage handlers
// read: the repository's host, its protections and replication plans, the
// guest images and the ISO images with the guests that mount them.
//
// Records (part `object` unless said otherwise):
// - Repository: `name`, `host_id`, `location_volume`, `soft_limit`,
//   `hard_limit`, optional `enable_lower_notify`; part `state` (text, see
//   State::Repo). The Host record lists its repositories as sub-parts
//   `repositories/<repository id>`.
// - Protection (key = protection id): `repository_id`; a replication plan
//   also holds `dr_repo_id`; part `sync_status` "syncing" while a sync runs.
// - Image (key = image id): `name`, `type` ("iso" for an ISO image), `repos`
//   {host id: {"repo_id", ...}}.
// - Guest: `iso_images` (image ids or paths); part `state` ("running",
//   "off", or a passing state such as "booting").
//
// Every call answers 0 on success and a negative value on a store failure
// unless it says otherwise; nothing is thrown.
//
// Thread safety: plain functions; each reads the store afresh, any thread.
#pragma once

#include <json/json.h>

#include "qxc/store/dashboard.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace UlvoQXC {

namespace State {
namespace Repo {
inline constexpr char online[] = "online";
inline constexpr char inaccessible[] = "inaccessible";
inline constexpr char crashed[] = "crashed";
}  // namespace Repo
}  // namespace State

// Every record object of a category, by record key, read in one range
// read of the store (records without an object are left out; an object
// that is not JSON text reads as null). 0; negative on a store failure.
int CategoryObjects(const DB::DashCate& category, std::map<std::string, Json::Value>& out);

// The host id of a repository (member `host_id` of its object). 0; 2 when
// the record or member is absent; negative on a store failure.
int RepoHostGet(const std::string& repo_id, std::string& host_id);

// Ids of the Protection records whose `repository_id` is `repo_id`,
// ascending. 0 (also for none); negative on a store failure.
int ReplicaIdsGetByRepo(const std::string& repo_id, std::vector<std::string>& ids);

// Ids of the GuestReplica records (replication plans) whose object's
// `guest_id` is `guest_id`, ascending. 0 (also for none); negative on a
// store failure.
int ReplicaIdsGetByGuest(const std::string& guest_id, std::vector<std::string>& ids);

// Reads the named parts of one Protection record.
class ReplicaMetaProxy {
 public:
  explicit ReplicaMetaProxy(std::string protection_id) : id_(std::move(protection_id)) {}
  // Reads each part of `parts` (kPlan: the plan's object). True when every
  // part was read.
  bool Init(const std::vector<std::string>& parts);
  // The part read by Init (null when not read).
  const Json::Value& Get(const std::string& part) const;

  static constexpr char kPlan[] = "object";

  // ---- the GuestReplica record of the same id (replication plans) ----
  // Entries: 0 the plan's object, 1 its operation report (part
  // "op_report"), 2 its extra information (part `extra_info`).
  enum Entry : int { kEntryPlan = 0, kEntryOpReport = 1, kEntryExtraInfo = 2 };
  // Ids of the GuestReplica records, sorted: 0, 2 when there is none,
  // negative on a store failure.
  static int Ls(std::vector<std::string>& ids);
  // Reads each entry of the GuestReplica record (`key` "" the whole part).
  // 0 when all were read, 2 when the record or an entry is absent,
  // negative on a store failure.
  int Init(const std::vector<int>& entries, const std::string& key);
  // True when Init read the entry (and it holds `key`, unless "").
  bool IsExist(int entry, const std::string& key) const;
  // The entry read by Init (its member `key` unless ""). 0, or 2 absent.
  int Get(int entry, Json::Value& out, const std::string& key) const;

 private:
  std::string id_;
  Json::Value parts_{Json::objectValue};
  Json::Value entries_{Json::objectValue};  // GuestReplica entries by number
};

// Ids of the GuestReplica records (replication plans) that involve a host:
// the host of the plan's guest's repository (the source) or the host of its
// `dr_repo_id` repository (the replica; `dr_host_id` when that repository
// is not a record of this cluster). In key order. 0 (also for none);
// negative on a store failure.
int ReplicaIdsGetByHost(const std::string& host_id, std::vector<std::string>& ids);

// Status bit of a replication plan's object (`status`) while a sync runs.
inline constexpr int kReplicaStatusSyncing = 4;

// How many of the given replication plans are syncing (Protection part
// `sync_status` "syncing", or the GuestReplica object's `status` with
// kReplicaStatusSyncing); a plan that cannot be read counts as not syncing.
int ReplicaSyncTaskNum(const std::vector<std::string>& plan_ids);

// Every Image record as {"image_id", plus the object's members}, in id
// order. 0; negative on a store failure.
int GuestImageList(Json::Value& images);

// Ids of the ISO images (Image `type` "iso") one of whose `repos` entries
// has `repo_id` equal to `repo_id`, ascending. The count (0 or more); negative
// on a store failure.
int GetISOsIDByRepoID(const std::string& repo_id, std::vector<std::string>& iso_ids);

// 1 when every guest mounting the ISO (its id in the guest's `iso_images`)
// is running or off; 0 when one is in a passing state; negative on a store
// failure.
int AllGuestsMountISOAreOnOff(const std::string& iso_id);

// Guests mounting the ISO: `state` 1 counts only running ones, 0 all. The
// count; negative on a store failure.
int GetGuestsIDByISOID(const std::string& iso_id, int state, std::vector<std::string>& guest_ids);

namespace Utils {
// The texts joined with `sep` between them.
std::string join(const std::vector<std::string>& items, const std::string& sep);
std::string join(const std::set<std::string>& items, const std::string& sep);
}  // namespace Utils

}  // namespace UlvoQXC
