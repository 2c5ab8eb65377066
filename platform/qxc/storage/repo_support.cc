/*
 * Answers questions about repositories, protection records, guest replicas, ISO images and guests
 * from the dashboard records in etcd, without writing to them. The list queries load a whole
 * category through CategoryObjects, one prefix read, and filter it in memory, so their cost grows
 * with the category rather than with the matches. A failed category read comes out negative, which
 * lets some functions return a count or a yes/no in the same int. ReplicaMetaProxy instead keeps
 * what its Init calls loaded, so Init must run before its getters have anything to give.
 */
#include "qxc/storage/repo_support.h"

#include <cerrno>

#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/faults.h"
#include "talvenor/json_util.h"

namespace UlvoQXC {
namespace {

namespace K = DB::_k;
using DB::DashCate;
using DB::Dashboard;

// Every record object of a category as (key, object), in key order.
int Objects(const DashCate& cate, std::vector<std::pair<std::string, Json::Value>>& out) {
  out.clear();
  std::map<std::string, Json::Value> all;
  // A failed read leaves `out` empty, since it was cleared first.
  if (int rc = CategoryObjects(cate, all); rc != 0) return rc;
  for (auto& [k, v] : all) out.emplace_back(k, std::move(v));
  return 0;
}

std::string Member(const Json::Value& obj, const char* key) {
  // The type is tested before indexing because a stored value may be null or a non-object; such
  // records read as "".
  if (!obj.isObject() || !obj[key].isString()) return std::string();
  return obj[key].asString();
}

// True when the guest object mounts `iso_id`.
bool Mounts(const Json::Value& guest, const std::string& iso_id) {
  if (!guest.isObject() || !guest[K::iso_images].isArray()) return false;
  for (const auto& v : guest[K::iso_images]) {
    if (v.isString() && v.asString() == iso_id) return true;
  }
  return false;
}

// The guest's part `state`, "" when absent; false on a store failure.
bool GuestState(const std::string& guest_id, std::string& state) {
  state.clear();
  int rc = Dashboard(DashCate::Guest, guest_id).Get(state, K::state);
  // 2 means the part is absent, which counts as success with `state` left empty.
  return rc == 0 || rc == 2;
}

}  // namespace

int CategoryObjects(const DashCate& category, std::map<std::string, Json::Value>& out) {
  out.clear();
  const std::string prefix = std::string(DB::kDashboardPrefix) + category.name() + "/";
  const std::string suffix = std::string("/") + K::object;
  std::vector<EtcdKv> kvs;
  int rc = EtcdClient().GetPrefix(prefix, &kvs);
  // Positive store codes become -EIO, so a caller that returns a count on success can't mistake a
  // failure for one.
  if (rc != kEtcdOk) return rc < 0 ? rc : -EIO;
  for (const auto& kv : kvs) {
    // Only keys of the form prefix + id + suffix pass. The size test comes first: it rejects an
    // empty id and keeps the subtraction in compare() from wrapping below zero.
    if (kv.key.size() <= prefix.size() + suffix.size() ||
        kv.key.compare(kv.key.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    const std::string key = kv.key.substr(prefix.size(), kv.key.size() - prefix.size() - suffix.size());
    // With the id "g1", prefix + "g1" + suffix gives "g1" and is kept, while prefix + "g1/x" +
    // suffix gives "g1/x" and is skipped.
    if (key.find('/') != std::string::npos) continue;  // a deeper part named "object"
    Json::Value v;
    // An unparsable record stays in the map as null, so its id is still listed; readers must check
    // the type before indexing.
    if (!talvenor::JsonParse(kv.value, &v)) v = Json::Value();
    out[key] = v;
  }
  return 0;
}

int RepoHostGet(const std::string& repo_id, std::string& host_id) {
  Json::Value obj;
  int rc = Dashboard(DashCate::Repository, repo_id).Get(obj, K::object);
  if (rc != 0) return rc;
  // A record without a host string gives 2, and `host_id` keeps the caller's value.
  if (!obj.isObject() || !obj[K::host_id].isString()) return 2;
  host_id = obj[K::host_id].asString();
  return 0;
}

int ReplicaIdsGetByRepo(const std::string& repo_id, std::vector<std::string>& ids) {
  ids.clear();
  std::vector<std::pair<std::string, Json::Value>> all;
  int rc = Objects(DashCate::Protection, all);
  if (rc != 0) return rc;
  for (const auto& [id, obj] : all) {
    if (Member(obj, K::repository_id) == repo_id) ids.push_back(id);
  }
  return 0;
}

bool ReplicaMetaProxy::Init(const std::vector<std::string>& parts) {
  Dashboard rec(DashCate::Protection, id_);
  bool all = true;
  for (const auto& part : parts) {
    Json::Value v;
    if (rec.Get(v, part) == 0) {
      parts_[part] = v;
    } else {
      // A part that can't be read doesn't stop the loop: the others are still loaded, and false
      // only says that at least one is lacking.
      all = false;
    }
  }
  return all;
}

const Json::Value& ReplicaMetaProxy::Get(const std::string& part) const {
  // The static null gives the returned reference something to point at when the part was not
  // loaded.
  static const Json::Value kNull;
  return parts_.isMember(part) ? parts_[part] : kNull;
}

namespace {
// The GuestReplica part of an entry number ("" for an unknown one).
const char* ReplicaEntryPart(int entry) {
  switch (entry) {
    case ReplicaMetaProxy::kEntryPlan: return K::object;
    case ReplicaMetaProxy::kEntryOpReport: return "op_report";
    case ReplicaMetaProxy::kEntryExtraInfo: return K::extra_info;
    default: return "";
  }
}
}  // namespace

int ReplicaMetaProxy::Ls(std::vector<std::string>& ids) {
  int failed = 0;
  if (FaultTake("ReplicaMetaProxy::Ls", &failed)) return failed;
  return DashCate::GuestReplica.List(ids);
}

int ReplicaMetaProxy::Init(const std::vector<int>& entries, const std::string& key) {
  Dashboard rec(DashCate::GuestReplica, id_);
  int result = 0;
  for (int entry : entries) {
    const std::string part = ReplicaEntryPart(entry);
    // Entries loaded before an unknown number stay in entries_.
    if (part.empty()) return -EINVAL;
    Json::Value v;
    int rc = rec.Get(v, part);
    if (rc < 0) return rc;
    // An absent part or key turns the result into 2, but the remaining entries are still loaded;
    // only a negative code ends the loop early.
    if (rc != 0 || (!key.empty() && (!v.isObject() || !v.isMember(key)))) {
      result = 2;
      continue;
    }
    // With a key, only that member's value is stored under the entry number. After
    // Init({kEntryPlan}, "a") the value is read by Get(kEntryPlan, out) with an empty key, since
    // "a" is no longer a level of its own.
    entries_[std::to_string(entry)] = key.empty() ? v : v[key];
  }
  return result;
}

bool ReplicaMetaProxy::IsExist(int entry, const std::string& key) const {
  const std::string e = std::to_string(entry);
  if (!entries_.isMember(e)) return false;
  return key.empty() || (entries_[e].isObject() && entries_[e].isMember(key));
}

int ReplicaMetaProxy::Get(int entry, Json::Value& out, const std::string& key) const {
  if (!IsExist(entry, key)) return 2;
  const Json::Value& v = entries_[std::to_string(entry)];
  out = key.empty() ? v : v[key];
  return 0;
}

int ReplicaIdsGetByGuest(const std::string& guest_id, std::vector<std::string>& ids) {
  ids.clear();
  std::vector<std::pair<std::string, Json::Value>> all;
  int rc = Objects(DashCate::GuestReplica, all);
  if (rc != 0) return rc;
  for (const auto& [id, obj] : all) {
    // Member() gives "" for a plan without a guest, so an empty `guest_id` would match those
    // plans; the guard makes it match none.
    if (!guest_id.empty() && Member(obj, K::guest_id) == guest_id) ids.push_back(id);
  }
  return 0;
}

int ReplicaIdsGetByHost(const std::string& host_id, std::vector<std::string>& ids) {
  ids.clear();
  // Hosts that can't be resolved are "" below, so an empty `host_id` would match every plan with
  // an unresolved side.
  if (host_id.empty()) return 0;
  std::vector<std::pair<std::string, Json::Value>> plans;
  std::map<std::string, Json::Value> guests, repos;
  int rc = Objects(DashCate::GuestReplica, plans);
  if (rc == 0) rc = CategoryObjects(DashCate::Guest, guests);
  if (rc == 0) rc = CategoryObjects(DashCate::Repository, repos);
  if (rc != 0) return rc;
  auto repo_host = [&](const std::string& repo_id) {
    auto r = repos.find(repo_id);
    return r == repos.end() ? std::string() : Member(r->second, K::host_id);
  };
  for (const auto& [id, plan] : plans) {
    auto g = guests.find(Member(plan, K::guest_id));
    const std::string source = g == guests.end() ? "" : repo_host(Member(g->second, K::repository_id));
    const std::string dr_repo = Member(plan, K::dr_repo_id);
    std::string replica = repo_host(dr_repo);
    // The plan's own host stands in when its repository is named but has no known host. For host
    // "h2", a plan with dr_repo_id "r9" missing from `repos` and dr_host_id "h2" is listed; with
    // no dr_repo_id it could match by its source only.
    if (replica.empty() && !dr_repo.empty()) replica = Member(plan, K::dr_host_id);
    if (source == host_id || replica == host_id) ids.push_back(id);
  }
  return 0;
}

int ReplicaSyncTaskNum(const std::vector<std::string>& plan_ids) {
  int n = 0;
  for (const auto& id : plan_ids) {
    std::string status;
    Json::Value plan;
    // An id is tried as a protection record first, then as a guest replica, and adds at most one.
    // Unreadable records count as not syncing, and an id given twice is counted twice.
    if (Dashboard(DashCate::Protection, id).Get(status, "sync_status") == 0 &&
        status == "syncing") {
      ++n;
    } else if (Dashboard(DashCate::GuestReplica, id).Get(plan, K::object) == 0 &&
               plan.isObject() && plan[K::status].isInt() &&
               (plan[K::status].asInt() & kReplicaStatusSyncing) != 0) {
      ++n;
    }
  }
  return n;
}

int GuestImageList(Json::Value& images) {
  images = Json::Value(Json::arrayValue);
  std::vector<std::pair<std::string, Json::Value>> all;
  int rc = Objects(DashCate::Image, all);
  if (rc != 0) return rc;
  for (auto& [id, obj] : all) {
    // A record that is not an object still yields an entry, holding just its image_id.
    Json::Value e = obj.isObject() ? obj : Json::Value(Json::objectValue);
    e["image_id"] = id;
    images.append(e);
  }
  return 0;
}

int GetISOsIDByRepoID(const std::string& repo_id, std::vector<std::string>& iso_ids) {
  iso_ids.clear();
  std::vector<std::pair<std::string, Json::Value>> all;
  int rc = Objects(DashCate::Image, all);
  if (rc != 0) return rc;
  for (const auto& [id, obj] : all) {
    // The type test also protects the indexing after it: a non-object reads as type "" and is
    // skipped first.
    if (Member(obj, K::type) != "iso" || !obj[K::repos].isObject()) continue;
    for (const auto& entry : obj[K::repos]) {
      if (Member(entry, "repo_id") == repo_id) {
        iso_ids.push_back(id);
        // Stopping at the first match keeps an image from being listed twice when two entries name
        // the same repository.
        break;
      }
    }
  }
  return static_cast<int>(iso_ids.size());
}

int AllGuestsMountISOAreOnOff(const std::string& iso_id) {
  std::vector<std::pair<std::string, Json::Value>> guests;
  int rc = Objects(DashCate::Guest, guests);
  if (rc != 0) return rc;
  for (const auto& [id, obj] : guests) {
    if (!Mounts(obj, iso_id)) continue;
    std::string state;
    if (!GuestState(id, state)) return -EIO;
    // One mounting guest in another state decides the answer: "running" and "off" give 1,
    // "running" and "paused" give 0. An absent state is accepted, and an ISO mounted by no guest
    // gives 1. Negative means failure, so the result is not a plain boolean.
    if (state != "running" && state != "off" && !state.empty()) return 0;
  }
  return 1;
}

int GetGuestsIDByISOID(const std::string& iso_id, int state, std::vector<std::string>& guest_ids) {
  guest_ids.clear();
  std::vector<std::pair<std::string, Json::Value>> guests;
  int rc = Objects(DashCate::Guest, guests);
  if (rc != 0) return rc;
  for (const auto& [id, obj] : guests) {
    if (!Mounts(obj, iso_id)) continue;
    // Only `state` 1 filters, by running guests; other values list every mounting guest without
    // reading its state. If a state read fails, `guest_ids` keeps the ids found so far.
    if (state == 1) {
      std::string s;
      if (!GuestState(id, s)) return -EIO;
      if (s != "running") continue;
    }
    guest_ids.push_back(id);
  }
  return static_cast<int>(guest_ids.size());
}

namespace Utils {

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // The separator goes before each item but the first, so {"a", "b"} with "," gives "a,b" and an
    // empty list gives "".
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string join(const std::set<std::string>& items, const std::string& sep) {
  // The items come out in the set's sorted order.
  return join(std::vector<std::string>(items.begin(), items.end()), sep);
}

}  // namespace Utils

}  // namespace UlvoQXC
