/*
 * Resolves an access key to its serving host by following ids through the cluster store: a plan
 * leads to its guest or straight to its DR host, a guest to its repository, and a repository to
 * its host. The first broken link ends the walk with -1.
 */
#include "qxc/guest/replica_info.h"

#include "qxc/store/dashboard.h"
#include "qxc/store/validators.h"

namespace UlvoQXC {
namespace {

namespace _k = DB::_k;

// The object of a record; false when absent, unreadable or not an object.
bool ObjectGet(const DB::DashCate& category, const std::string& key, Json::Value& out) {
  // Checked first, so a malformed id never becomes a store key.
  if (!Utils::isUUID(key)) return false;
  return DB::Dashboard(category, key).Get(out, _k::object) == 0 && out.isObject();
}

}  // namespace

int GuestRepoHostGet(const std::string& guest_id, std::string& host_id) {
  Json::Value guest, repo;
  if (!ObjectGet(DB::DashCate::Guest, guest_id, guest)) return -1;
  if (!guest[_k::repository_id].isString()) return -1;
  if (!ObjectGet(DB::DashCate::Repository, guest[_k::repository_id].asString(), repo)) return -1;
  // A missing member reads as a null value here, which the isString test rejects.
  const Json::Value& host = repo[_k::host_id];
  if (!host.isString() || !Utils::isUUID(host.asString())) return -1;
  host_id = host.asString();
  return 0;
}

int ReplicaInfoAppend(const std::string& key, int key_type, int site, Json::Value& info) {
  std::string host;
  Json::Value add(Json::objectValue);
  if (key_type == 0) {
    // Key type 0 with site 1 fails here before the store is read.
    if (site != kSiteMain || GuestRepoHostGet(key, host) != 0) return -1;
  } else if (key_type == 1) {
    Json::Value plan;
    if (!ObjectGet(DB::DashCate::GuestReplica, key, plan)) return -1;
    const Json::Value& guest = plan[_k::guest_id];
    if (!guest.isString() || !Utils::isUUID(guest.asString())) return -1;
    add["guest_id"] = guest.asString();
    // Optional: a plan without it still succeeds, on either site.
    if (plan[_k::dr_repo_id].isString()) add["dr_repo_id"] = plan[_k::dr_repo_id].asString();
    if (site == kSiteMain) {
      if (GuestRepoHostGet(guest.asString(), host) != 0) return -1;
    } else if (site == kSiteDR) {
      const Json::Value& dr = plan[_k::dr_host_id];
      if (!dr.isString() || !Utils::isUUID(dr.asString())) return -1;
      host = dr.asString();
    } else {
      return -1;
    }
  } else {
    return -1;
  }
  // Nothing can fail from here on, so info is first touched now; same-named members are
  // overwritten, others stay.
  if (!info.isObject()) info = Json::Value(Json::objectValue);
  add["host_id"] = host;
  for (const auto& name : add.getMemberNames()) info[name] = add[name];
  return 0;
}

}  // namespace UlvoQXC
