/*
 * Maps named records onto flat store keys and rebuilds JSON values from what it reads. Dashboard
 * calls have PathOf check the names and build a key; reads and listings then go through
 * ReadPrefix, which answers from this thread's chain of ReadSnapshot views when one holds the
 * range and asks etcd otherwise. Writes go straight to etcd and first end the views that were read
 * from the store, so a later read does not get their older data. Store codes pass through
 * MapStoreError, which keeps absence distinct from failure.
 */
#include "qxc/store/dashboard.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "qxc/store/etcd_client.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoQXC {
namespace DB {
namespace {

// Splits "a/b/c" into its segments; false when a segment is refused.
bool SplitPart(const std::string& part, std::vector<std::string>* segs) {
  segs->clear();
  size_t i = 0;
  // `<=` rather than `<` lets a trailing slash show up as an empty last segment: for "a/" the
  // second round starts at i = 2 = size, yields "" and is refused. An empty part is refused the
  // same way.
  while (i <= part.size()) {
    size_t j = part.find('/', i);
    if (j == std::string::npos) j = part.size();
    std::string seg = part.substr(i, j - i);
    if (!IsValidKeySegment(seg)) return false;
    segs->push_back(std::move(seg));
    i = j + 1;
  }
  return true;
}

// Stored values are JSON texts; a value that some other writer stored as
// plain text reads back as a JSON string.
Json::Value ParseStored(const std::string& text) {
  Json::Value v;
  if (talvenor::JsonParse(text, &v)) return v;
  return Json::Value(text);
}

// Keeps success and "not found" as they are and forces any other code negative, so a positive code
// 5 becomes -5 and cannot be taken for the answer "absent".
int MapStoreError(int rc) {
  if (rc == kEtcdOk || rc == kEtcdNotFound) return rc;
  return rc < 0 ? rc : -rc;
}

// The store's keys below `prefix`, from this thread's read snapshot when
// one holds them.
int ReadPrefix(const std::string& prefix, std::vector<EtcdKv>* kvs, bool keys_only) {
  std::vector<std::pair<std::string, std::string>> held;
  if (ReadSnapshot::Lookup(prefix, &held)) {
    kvs->clear();
    // `held` is this call's own copy of the pairs, so moving out of it leaves the shared view
    // intact.
    for (auto& [k, v] : held) {
      EtcdKv kv;
      kv.key = std::move(k);
      if (!keys_only) kv.value = std::move(v);
      kvs->push_back(std::move(kv));
    }
    return kEtcdOk;
  }
  return EtcdClient().GetPrefix(prefix, kvs, keys_only);
}

// Head of this thread's linked list of views, innermost first, chained through `outer_`. The
// pointers do not own the views.
thread_local ReadSnapshot* t_snapshot = nullptr;

// Names of the segments directly below `dir` (which ends with '/').
int ListChildren(const std::string& dir, std::vector<std::string>* names) {
  names->clear();
  std::vector<EtcdKv> kvs;
  int rc = ReadPrefix(dir, &kvs, true);
  if (rc != kEtcdOk) return MapStoreError(rc);
  // Many keys share a first segment; the set keeps one of each and sorts them. Below ".../g1/",
  // the keys "nics/a/name" and "nics/b/name" both give "nics".
  std::set<std::string> seen;
  for (const auto& kv : kvs) {
    std::string rest = kv.key.substr(dir.size());
    std::string first = rest.substr(0, rest.find('/'));
    if (!first.empty()) seen.insert(first);
  }
  names->assign(seen.begin(), seen.end());
  return names->empty() ? 2 : 0;
}

}  // namespace

bool IsValidKeySegment(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 names, pass; as
  // negative signed values they would fall under the 0x20 test.
  for (unsigned char c : name) {
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

ReadSnapshot::ReadSnapshot(const std::vector<DashCate>& categories) {
  // The closing '/' keeps categories apart: without it the prefix for Guest would also match
  // GuestReplica and GuestAdmin.
  for (const auto& c : categories)
    prefixes_.push_back(std::string(kDashboardPrefix) + c.name() + "/");
  // Held already by an active view of this thread: nothing to read.
  for (const ReadSnapshot* s = t_snapshot; s != nullptr; s = s->outer_) {
    if (!s->active_) continue;
    bool all = true;
    // One view must hold all the wanted prefixes; two outer views that hold half each are not
    // combined.
    for (const auto& p : prefixes_) {
      bool held = false;
      for (const auto& q : s->prefixes_) held = held || p.compare(0, q.size(), q) == 0;
      all = all && held;
    }
    if (!all) continue;
    // Shares the outer view's data without copying. It may hold further categories, but Lookup
    // goes by this view's own `prefixes_`. Taking over `lasting_` makes a write end both views or
    // neither.
    kvs_ = s->kvs_;
    lasting_ = s->lasting_;
    Enter();
    return;
  }
  EtcdClient etcd;
  auto kvs = std::make_shared<Held>();
  for (const auto& prefix : prefixes_) {
    std::vector<EtcdKv> got;
    if (etcd.GetPrefix(prefix, &got) != kEtcdOk) {
      // The object stays inactive and is never linked into the chain, so a partial read cannot
      // pass for a full one.
      prefixes_.clear();
      return;
    }
    for (auto& kv : got) kvs->emplace_back(std::move(kv.key), std::move(kv.value));
  }
  // Lookup does a binary search, which needs one order over all keys, while the ranges were
  // appended in the order the caller named the categories.
  std::sort(kvs->begin(), kvs->end());
  kvs_ = std::move(kvs);
  Enter();
}

// `held` must already be sorted by key, since it is used as it comes and Lookup searches it by
// halves.
ReadSnapshot::ReadSnapshot(const std::vector<DashCate>& categories,
                           std::shared_ptr<const Held> held) {
  if (!held) return;
  for (const auto& c : categories)
    prefixes_.push_back(std::string(kDashboardPrefix) + c.name() + "/");
  kvs_ = std::move(held);
  lasting_ = true;
  Enter();
}

// Called last by the constructors, because Lookup dereferences `kvs_` of any active view it meets
// in the chain.
void ReadSnapshot::Enter() {
  active_ = true;
  outer_ = t_snapshot;
  t_snapshot = this;
}

ReadSnapshot::~ReadSnapshot() {
  // Unlinks only the head, hence the reverse order of destruction. A view that never entered the
  // chain is not the head and changes nothing.
  if (t_snapshot == this) t_snapshot = outer_;
}

bool ReadSnapshot::active() const { return active_; }

// True with an empty `out` means the view knows there are no such keys; only false sends the
// caller to the store.
bool ReadSnapshot::Lookup(const std::string& prefix,
                          std::vector<std::pair<std::string, std::string>>* out) {
  for (const ReadSnapshot* s = t_snapshot; s != nullptr; s = s->outer_) {
    if (!s->active_) continue;
    bool held = false;
    for (const auto& p : s->prefixes_) held = held || prefix.compare(0, p.size(), p) == 0;
    if (!held) continue;
    out->clear();
    // Paired with an empty value, the smallest string, the search lands on the first key not below
    // `prefix`; matching keys follow it without gaps.
    auto it = std::lower_bound(s->kvs_->begin(), s->kvs_->end(),
                               std::make_pair(prefix, std::string()));
    for (; it != s->kvs_->end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
      out->push_back(*it);
    return true;
  }
  return false;
}

// Ended views stay linked, so their destructors can still unwind the chain in order.
void ReadSnapshot::DropAll() {
  for (ReadSnapshot* s = t_snapshot; s != nullptr; s = s->outer_)
    if (!s->lasting_) s->active_ = false;
}

bool DashCate::operator==(const DashCate& o) const {
  return name_ == o.name_ || std::strcmp(name_, o.name_) == 0;
}

const std::vector<DashCate>& DashCate::All() {
  // Kept by hand: a category constant added to the header must be added here too.
  static const std::vector<DashCate> all = {
      ClusterController, Host,         Guest,       Repository,      Image,   vNic,    vDisk,
      NetworkGroup,      GuestReplica, SchedPolicy, RetentionPolicy, Setting, HAGroup, Notification,
      Protection,        Task,         GuestAdmin};
  return all;
}

int DashCate::List(std::vector<std::string>& ids) const {
  return ListChildren(std::string(kDashboardPrefix) + name_ + "/", &ids);
}

Dashboard::Dashboard(const DashCate& category, std::string key)
    : category_(category), key_(std::move(key)) {}

// Guest, key "g1" and part "nics/a" give "/talvenor/dashboard/Guest/g1/nics/a". Only an empty part
// gives a path ending in '/', which Ls and RmDirForce test for.
std::string Dashboard::PathOf(const std::string& part) const {
  if (!IsValidKeySegment(key_)) return "";
  std::string path = std::string(kDashboardPrefix) + category_.name() + "/";
  if (!IsCategoryRecord()) path += key_ + "/";
  if (part.empty()) return path;
  std::vector<std::string> segs;
  if (!SplitPart(part, &segs)) return "";
  return path + part;
}

int Dashboard::Get(Json::Value& out, const std::string& part) const {
  if (part.empty()) return kEtcdBadArgument;
  std::string path = PathOf(part);
  if (path.empty()) return kEtcdBadArgument;
  std::vector<EtcdKv> kvs;
  // One range read fetches the part and its sub-parts together. It also brings siblings that
  // merely start alike ("nics" when asked for "nic"), which the loop skips.
  int rc = ReadPrefix(path, &kvs, false);
  if (rc != kEtcdOk) return MapStoreError(rc);
  Json::Value composed(Json::objectValue);
  bool found = false;
  for (const auto& kv : kvs) {
    if (kv.key == path) {
      out = ParseStored(kv.value);
      return 0;
    }
    if (kv.key.compare(0, path.size() + 1, path + "/") != 0) continue;
    // A sub-part: place it in the composed object by its segments.
    std::vector<std::string> segs;
    if (!SplitPart(kv.key.substr(path.size() + 1), &segs)) continue;
    Json::Value* node = &composed;
    // Walks down to the parent of the last segment, creating objects on the way. Reading "nics"
    // with a key "nics/nic-a/name" holding "m1" builds {"nic-a": {"name": "m1"}}.
    for (size_t i = 0; i + 1 < segs.size(); ++i) {
      Json::Value& child = (*node)[segs[i]];
      if (!child.isObject()) child = Json::Value(Json::objectValue);
      node = &child;
    }
    Json::Value& leaf = (*node)[segs.back()];
    // An object already filled from deeper keys is kept rather than overwritten by a value stored
    // at the same name.
    if (!leaf.isObject() || leaf.empty()) leaf = ParseStored(kv.value);
    found = true;
  }
  if (!found) return 2;
  out = std::move(composed);
  return 0;
}

int Dashboard::Get(std::string& out, const std::string& part) const {
  Json::Value v;
  int rc = Get(v, part);
  if (rc != 0) return rc;
  out = v.isString() ? v.asString() : talvenor::JsonToString(v);
  return 0;
}

int Dashboard::Set(const Json::Value& value, const std::string& part) const {
  if (part.empty()) return kEtcdBadArgument;
  std::string path = PathOf(part);
  if (path.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Refused record name [%s/%s/%s]", __FILE__, __LINE__,
                  category_.name(), key_.c_str(), part.c_str());
    return kEtcdBadArgument;
  }
  // Done before the Put, so the views end even when the Put reports a failure.
  ReadSnapshot::DropAll();
  int rc = EtcdClient().Put(path, talvenor::JsonToString(value));
  if (rc != kEtcdOk) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to store [%s] (%d)", __FILE__, __LINE__, path.c_str(), rc);
  }
  return MapStoreError(rc);
}

int Dashboard::Set(const std::string& value, const std::string& part) const {
  // Wrapping the text as a JSON string stores it quoted, so the text 8 reads back as a string and
  // not a number.
  return Set(Json::Value(value), part);
}

int Dashboard::Exist(const std::string& part) const {
  if (part.empty()) return kEtcdBadArgument;
  std::string path = PathOf(part);
  if (path.empty()) return kEtcdBadArgument;
  std::vector<EtcdKv> kvs;
  int rc = ReadPrefix(path, &kvs, true);
  if (rc != kEtcdOk) return MapStoreError(rc);
  for (const auto& kv : kvs) {
    if (kv.key == path || kv.key.compare(0, path.size() + 1, path + "/") == 0) return 0;
  }
  return 2;
}

int Dashboard::Ls(const std::string& part, std::vector<std::string>& names) const {
  names.clear();
  std::string path = PathOf(part);
  if (path.empty()) return kEtcdBadArgument;
  // The added '/' confines the listing to what lies below the part and cuts the names at the right
  // place.
  if (path.back() != '/') path += '/';
  return ListChildren(path, &names);
}

int Dashboard::RmDirForce(const std::string& part) const {
  // The category's own record with no part would be the whole category.
  if (part.empty() && IsCategoryRecord()) {
    talvenor::Log(LOG_ERR, "%s:%d Refused to remove the whole category [%s]", __FILE__, __LINE__,
                  category_.name());
    return kEtcdBadArgument;
  }
  std::string path = PathOf(part);
  if (path.empty()) return kEtcdBadArgument;
  ReadSnapshot::DropAll();
  EtcdClient etcd;
  if (path.back() == '/') {
    // The whole record: everything below "<category>/<key>/".
    return MapStoreError(etcd.Delete(path, true));
  }
  // Two deletes, the exact key and then everything below it, because one prefix delete of "nic"
  // would take "nics" along. The second is sent only when the first succeeded.
  int rc = etcd.Delete(path, false);
  if (rc == kEtcdOk) rc = etcd.Delete(path + "/", true);
  if (rc != kEtcdOk) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to remove [%s] (%d)", __FILE__, __LINE__, path.c_str(),
                  rc);
  }
  return MapStoreError(rc);
}

std::string DBLocalhostID() {
  std::string id = HostSetting("host_id");
  // The marker is itself a valid key segment, so callers must compare with it before using the id
  // as a record key.
  if (!IsValidKeySegment(id)) return kErrorPath;
  return id;
}

}  // namespace DB
}  // namespace UlvoQXC
