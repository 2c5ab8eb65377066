/*
 * Takes shared and exclusive locks by writing holder keys to etcd in one transaction whose
 * compares demand that no conflicting key exists. Lock turns the two tables into that transaction,
 * repeats it until it commits or the wait runs out, then registers a fence built from the answer's
 * revision and starts a thread that renews the lease. UnLock takes the fence out, joins the thread
 * and revokes the lease, and the keys go with it. The mutex guards the stop flag shared with that
 * thread.
 */
#include "qxc/store/dashlock.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <set>

#include "qxc/store/etcd_client.h"
#include "qxc/store/lock_fence.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoQXC {
namespace DB {
namespace {

using Clock = std::chrono::steady_clock;

// Type 0 and category "Guest" give "/talvenor/lock/0/Guest/". The type is part of the path, so
// entries of different types do not conflict.
std::string EntryBase(const DashLockTable::Entry& e) {
  return std::string(kLockPrefix) + std::to_string(e.type) + "/" + e.category + "/";
}

bool EntryValid(const DashLockTable::Entry& e) {
  return IsValidKeySegment(e.category) && (e.key.empty() || IsValidKeySegment(e.key));
}

// A compare with a range_end is applied to the whole range: an existing key has a create revision
// above 0 and fails it, while a range without keys counts as revision 0 and passes.
Json::Value EmptyRange(const std::string& prefix) {
  Json::Value c = EtcdCompareKeyAbsent(prefix);
  c["range_end"] = EtcdClient::PrefixEnd(prefix);
  return c;
}

// Host, pid and lease in hex, so that two objects of one process get different names: pid 12 with
// lease 255 on host "n1" gives "n1-12-ff".
std::string HolderName(int64_t lease) {
  char host[256] = {0};
  // One byte less than the buffer keeps the final zero. A host name that could not stand in a key
  // is replaced, since it becomes the last segment of every holder key.
  if (gethostname(host, sizeof(host) - 1) != 0 || !IsValidKeySegment(host)) {
    std::snprintf(host, sizeof(host), "host");
  }
  char buf[400];
  std::snprintf(buf, sizeof(buf), "%s-%d-%" PRIx64, host, static_cast<int>(getpid()),
                static_cast<uint64_t>(lease));
  return buf;
}

// True when every entry has valid names; otherwise false, the first refused entry logged.
bool EntriesValid(const std::vector<DashLockTable::Entry>& excl,
                  const std::vector<DashLockTable::Entry>& shrd, const std::string& tag) {
  for (const auto* list : {&excl, &shrd}) {
    for (const auto& e : *list) {
      if (!EntryValid(e)) {
        talvenor::Log(LOG_ERR, "%s:%d Refused lock entry [%s/%s] [%s]", __FILE__, __LINE__,
                      e.category.c_str(), e.key.c_str(), tag.c_str());
        return false;
      }
    }
  }
  return true;
}

// The txn putting each holder key once (listed in *ids) under `lease` if no conflicting key exists.
Json::Value LockTxn(const std::vector<DashLockTable::Entry>& excl,
                    const std::vector<DashLockTable::Entry>& shrd, const std::string& holder,
                    const std::string& value, int64_t lease, std::vector<std::string>* ids) {
  Json::Value txn;
  // Both references stay valid while the other member is added, as jsoncpp keeps object members in
  // a map.
  Json::Value& compare = txn["compare"] = Json::Value(Json::arrayValue);
  Json::Value& success = txn["success"] = Json::Value(Json::arrayValue);
  auto put = [&](const std::string& key) {
    // etcd refuses a transaction that puts the same key twice.
    if (std::find(ids->begin(), ids->end(), key) != ids->end()) return;
    ids->push_back(key);
    Json::Value op;
    op["request_put"]["key"] = key;
    op["request_put"]["value"] = value;
    op["request_put"]["lease"] = std::to_string(lease);
    success.append(op);
  };
  std::set<std::string> compared;
  auto require_empty = [&](const std::string& prefix) {
    // Records of one category share their category checks: two exclusive records ask for eight
    // ranges, of which six are distinct.
    if (compared.insert(prefix).second) compare.append(EmptyRange(prefix));
  };
  // Keys read <base><x or s>/<r or c>/...: exclusive or shared, record or category. The store
  // evaluates the compares before any put, so the keys of this same lock do not conflict with each
  // other, even for a shared record inside an exclusive category.
  for (const auto& e : excl) {
    std::string base = EntryBase(e);
    if (e.key.empty()) {
      // The bare base covers the x/ and s/ keys alike, so any holder in the category blocks this
      // entry.
      require_empty(base);
      put(base + "x/c/" + holder);
    } else {
      // The slash after the key keeps "g1" from matching the holders of "g10".
      require_empty(base + "x/r/" + e.key + "/");
      require_empty(base + "s/r/" + e.key + "/");
      require_empty(base + "x/c/");
      require_empty(base + "s/c/");
      put(base + "x/r/" + e.key + "/" + holder);
    }
  }
  for (const auto& e : shrd) {
    std::string base = EntryBase(e);
    if (e.key.empty()) {
      // Covers x/r/ and x/c/ together: one exclusively held record is enough to block a shared
      // lock on its category.
      require_empty(base + "x/");
      put(base + "s/c/" + holder);
    } else {
      require_empty(base + "x/r/" + e.key + "/");
      require_empty(base + "x/c/");
      put(base + "s/r/" + e.key + "/" + holder);
    }
  }
  return txn;
}

// 0 once `txn` succeeds within `wait_sec`, *lease kept alive; else it is revoked, 1 or store error.
// `answer` gets the store's answer to the transaction that took it.
int CommitWaiting(EtcdClient& etcd, Json::Value& txn, int64_t* lease, int wait_sec,
                  const std::string& tag, Json::Value* answer) {
  const auto deadline = Clock::now() + std::chrono::seconds(std::max(wait_sec, 0));
  auto last_renew = Clock::now();
  int last_error = 0;
  while (true) {
    bool ok = false;
    // Unfenced, so a thread that has lost one lock can still take another. The call encodes a
    // copy, which leaves `txn` in plain text for the next attempt.
    int rc = etcd.TxnUnfenced(txn, &ok, answer);
    if (rc == kEtcdOk && ok) return 0;
    // Reflects the latest attempt alone: a conflict after an earlier store failure resets it to 0,
    // and the final result is then 1. Store errors are made negative so they cannot be mistaken
    // for that 1.
    last_error = rc == kEtcdOk ? 0 : (rc < 0 ? rc : -rc);
    // Checked after the attempt, so a wait of 0 or less still tries once.
    if (Clock::now() >= deadline) {
      etcd.LeaseRevoke(*lease);
      talvenor::Log(LOG_ERR, "%s:%d Failed to take lock [%s] within %d seconds%s", __FILE__,
                    __LINE__, tag.c_str(), wait_sec, last_error ? " (store failure)" : "");
      return last_error ? last_error : 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Keep the lease alive while waiting longer than its lifetime.
    if (Clock::now() - last_renew >= std::chrono::seconds(1)) {
      if (etcd.LeaseKeepAlive(*lease) == kEtcdNotFound) {
        int64_t fresh = 0;
        if (etcd.LeaseGrant(kDashLockTtlSec, &fresh) == kEtcdOk) {
          // Rebuild the holder keys for the new lease.
          etcd.LeaseRevoke(*lease);
          *lease = fresh;
          std::string lease_text = std::to_string(*lease);
          // Just the lease field changes. The key names keep the first lease's hex digits, so the
          // ids the caller already collected still name the keys that get written.
          for (auto& op : txn["success"]) op["request_put"]["lease"] = lease_text;
        }
      }
      last_renew = Clock::now();
    }
  }
}

// The fence of a lock whose holder keys `ids` the transaction answered by
// `answer` created: each key still the one created at that revision (a key
// removed, or made again by another holder, fails it).
Json::Value FenceCompares(const std::vector<std::string>& ids, const Json::Value& answer) {
  // A key put by a transaction has that transaction's revision as its create revision. If the
  // answer says 57, each id must still have create revision 57; a deleted key compares as 0 and a
  // recreated one as something higher.
  Json::Value compares(Json::arrayValue);
  const std::string revision = answer["header"]["revision"].isString()
                                   ? answer["header"]["revision"].asString()
                                   : answer["header"]["revision"].isIntegral()
                                         ? std::to_string(answer["header"]["revision"].asInt64())
                                         : "";
  for (const auto& id : ids) {
    // Without a revision the fence can only ask that the key exists, which does not tell a
    // recreated key from the first one.
    if (revision.empty()) {
      compares.append(EtcdCompareKeyExists(id));
      continue;
    }
    Json::Value c;
    c["key"] = id;
    c["target"] = "CREATE";
    c["result"] = "EQUAL";
    c["create_revision"] = revision;
    compares.append(c);
  }
  return compares;
}

}  // namespace

const DashLockTable DashLockTable::none{};
const DashLockTable DashLockTable::allcategory = [] {
  DashLockTable t;
  for (const auto& c : DashCate::All()) t.add(c, DASHBOARD_LOCK_TYPE);
  return t;
}();

DashLockTable::DashLockTable(const Dashboard& record, int type) { add(record, type); }

DashLockTable::DashLockTable(const DashCate& category, int type) { add(category, type); }

DashLockTable& DashLockTable::add(const Dashboard& record, int type) {
  // A category record becomes an entry with an empty key, equal to the one the DashCate overload
  // makes, so adding both leaves one entry.
  Entry e{record.category().name(), record.IsCategoryRecord() ? "" : record.key(), type};
  if (std::find(entries_.begin(), entries_.end(), e) == entries_.end()) entries_.push_back(e);
  return *this;
}

DashLockTable& DashLockTable::add(const DashCate& category, int type) {
  Entry e{category.name(), "", type};
  if (std::find(entries_.begin(), entries_.end(), e) == entries_.end()) entries_.push_back(e);
  return *this;
}

// Changes the table itself. A non-const table picks this overload even where the result is used as
// a value; the copying one below is chosen for const tables such as allcategory.
DashLockTable& DashLockTable::exclude(const DashCate& category) {
  std::string name = category.name();
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return e.category == name; }),
                 entries_.end());
  return *this;
}

DashLockTable DashLockTable::exclude(const DashCate& category) const {
  DashLockTable copy = *this;
  copy.exclude(category);
  return copy;
}

DashLock::DashLock() = default;

// The result code is dropped here, so callers ask IsLocked.
DashLock::DashLock(int wait_sec, const DashLockTable& shared, const DashLockTable& exclusive) {
  Lock(wait_sec, shared, exclusive);
}

DashLock::~DashLock() { UnLock(); }

int DashLock::Lock(int wait_sec, const DashLockTable& shared, const DashLockTable& exclusive) {
  if (IsLocked()) {
    talvenor::Log(LOG_ERR, "%s:%d Lock [%s] is already held by this object", __FILE__, __LINE__,
                  tag_.c_str());
    return -1;
  }
  // Entries locked exclusively are not locked shared as well.
  std::vector<DashLockTable::Entry> excl = exclusive.entries();
  std::vector<DashLockTable::Entry> shrd;
  for (const auto& e : shared.entries()) {
    // Drops exact matches of category, key and type. A shared record under an exclusive category
    // stays in the list and gets its own key.
    if (std::find(excl.begin(), excl.end(), e) == excl.end()) shrd.push_back(e);
  }
  if (!EntriesValid(excl, shrd, tag_)) return -1;
  // Success without a lock: IsLocked stays false and a later UnLock has nothing to do.
  if (excl.empty() && shrd.empty()) return 0;

  EtcdClient etcd;
  int64_t lease = 0;
  int rc = etcd.LeaseGrant(kDashLockTtlSec, &lease);
  if (rc != kEtcdOk) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get a lease for lock [%s] (%d)", __FILE__, __LINE__,
                  tag_.c_str(), rc);
    return rc < 0 ? rc : -rc;
  }
  Json::Value info;
  info["pid"] = static_cast<int>(getpid());
  info["tag"] = tag_;
  std::vector<std::string> ids;
  Json::Value txn =
      LockTxn(excl, shrd, HolderName(lease), talvenor::JsonToString(info), lease, &ids);
  Json::Value answer;
  // May replace `lease` if the first one expired during the wait, so lease_ is set from it
  // afterwards.
  rc = CommitWaiting(etcd, txn, &lease, wait_sec, tag_, &answer);
  if (rc != 0) return rc;
  lease_ = lease;
  ids_ = std::move(ids);
  owner_pid_ = getpid();
  LockFenceAdd(this, etcd.endpoint(), tag_, FenceCompares(ids_, answer));
  {
    std::lock_guard<std::mutex> lk(mu_);
    // An earlier UnLock on this object left the flag true; a thread started with it would end at
    // once without renewing.
    stop_ = false;
  }
  keeper_ = std::make_unique<std::thread>(&DashLock::KeepAliveLoop, this, lease);
  return 0;
}

void DashLock::KeepAliveLoop(int64_t lease) {
  EtcdClient etcd("", 2);
  std::unique_lock<std::mutex> lk(mu_);
  const auto period = std::chrono::seconds(1);
  int failed = 0;
  while (!cv_.wait_for(lk, period, [this] { return stop_; })) {
    // The mutex is free during the store call, so StopKeepAlive can set the flag meanwhile.
    lk.unlock();
    int rc = etcd.LeaseKeepAlive(lease);
    lk.lock();
    // Warns on the third failure in a row, then the sixth and so on; a success resets the count.
    if (rc != kEtcdOk && rc != kEtcdNotFound && ++failed % 3 == 0) {
      talvenor::Log(LOG_WARNING, "%s:%d Lock [%s]: its lease was not renewed for %d s (%d)",
                    __FILE__, __LINE__, tag_.c_str(), failed, rc);
    }
    if (rc == kEtcdOk) failed = 0;
    if (rc == kEtcdNotFound) {
      talvenor::Log(LOG_ERR, "%s:%d Lock [%s] lost: its lease expired; the holder's writes are refused",
                    __FILE__, __LINE__, tag_.c_str());
      return;
    }
  }
}

void DashLock::StopKeepAlive() {
  if (!keeper_) return;
  // Must come before the mutex, which the keep-alive thread may have held at the moment of the
  // fork. Destroying a joinable std::thread would end the process, hence the release.
  if (owner_pid_ != getpid()) {
    // A forked copy: the thread does not exist here; forget it.
    (void)keeper_.release();
    return;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Set under the mutex so that the wake-up cannot fall between the thread's check of the flag
    // and its wait.
    stop_ = true;
  }
  cv_.notify_all();
  keeper_->join();
  keeper_.reset();
}

int DashLock::UnLock() {
  if (!IsLocked()) return 0;
  bool forked_copy = owner_pid_ != getpid();
  LockFenceRemove(this);
  StopKeepAlive();
  int64_t lease = lease_;
  // Cleared before the store is asked, so the object can lock again whatever the revoke returns.
  lease_ = 0;
  ids_.clear();
  // The lock belongs to the process that took it, not to a forked copy.
  if (forked_copy) return 0;
  int rc = EtcdClient().LeaseRevoke(lease);
  if (rc != kEtcdOk && rc != kEtcdNotFound) {
    // No longer renewed, the keys go by themselves when the lease runs out;
    // the caller still learns that they were not released now.
    talvenor::Log(LOG_WARNING, "%s:%d Failed to release lock [%s] (%d); it ends with its lease",
                  __FILE__, __LINE__, tag_.c_str(), rc);
    return rc < 0 ? rc : -rc;
  }
  return 0;
}

// Deletes one key and leaves the holder's lease and object as they are; the holder notices when
// its fence refuses a write. A key already gone also gives 0.
int LockImpl::UnLockByID(const std::string& id) {
  if (id.compare(0, std::strlen(kLockPrefix), kLockPrefix) != 0 ||
      id.find("/../") != std::string::npos) {
    return kEtcdBadArgument;
  }
  Json::Value txn;
  txn["success"].append(Json::Value())["request_delete_range"]["key"] = id;
  bool done = false;
  // With no compares the success branch runs. Unfenced, so a holder can remove its remaining keys
  // after the first one is gone.
  int rc = EtcdClient().TxnUnfenced(txn, &done);
  return rc == kEtcdOk ? 0 : (rc < 0 ? rc : -rc);
}

}  // namespace DB
}  // namespace UlvoQXC
