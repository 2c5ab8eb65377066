// Cluster-wide shared/exclusive locks on cluster store records.
//
// A lock is taken on two tables at once: the entries of the shared table
// are locked shared, those of the exclusive table exclusive. An entry is one
// record (category and key) or a whole category. Many shared holders of an
// entry coexist; an exclusive holder excludes every other holder, on every
// host. A category entry covers every record of the category.
//
// Each holder writes its own keys under /talvenor/lock/, attached to a
// store lease of a few seconds that a thread of the holder renews; the
// whole table is taken in one store transaction, so a lock is either held
// completely or not at all. When the holder dies, its lease runs out and
// the lock is free again within the lease's lifetime.
//
// The lock is a fencing token as well (qxc/store/lock_fence.h): while it is
// held, every store write of the thread that took it compares, in its own
// transaction, that the lock's keys are still the ones it created. A holder
// whose lock was taken away (its lease lapsed while it was paused or cut
// off from the store) has each later write refused (kEtcdLockLost from the
// store client, negative from the record calls) instead of writing over
// the next holder's work.
//
// Thread safety: one DashLock object belongs to one thread (its keep-alive
// thread is internal). A forked copy of a holder neither renews nor
// releases the lock: it stays with the process that took it. Different objects, in one process or
// many, exclude each other as their tables say (two objects of one process do too).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qxc/store/dashboard.h"

namespace UlvoQXC {
namespace DB {

// The lock type of the dashboard record locks.
inline constexpr int DASHBOARD_LOCK_TYPE = 0;

// Lifetime of a holder's lease, in seconds: how long a lock outlives a
// holder that died. The holder renews it every second, each renewal given
// two seconds, so a store that is slow for a few seconds (an election, a
// loaded machine) does not take a living holder's lock away.
inline constexpr int kDashLockTtlSec = 10;

// A set of lock entries.
class DashLockTable {
 public:
  struct Entry {
    std::string category;
    std::string key;  // empty: the whole category
    int type = DASHBOARD_LOCK_TYPE;
    bool operator==(const Entry& o) const = default;
  };

  // The empty table.
  DashLockTable() = default;
  // One record.
  DashLockTable(const Dashboard& record, int type);
  // A whole category.
  DashLockTable(const DashCate& category, int type);

  // Adds an entry (a record or a category); returns *this.
  DashLockTable& add(const Dashboard& record, int type = DASHBOARD_LOCK_TYPE);
  DashLockTable& add(const DashCate& category, int type = DASHBOARD_LOCK_TYPE);
  // Drops every entry of `category` (whole-category and record entries).
  DashLockTable& exclude(const DashCate& category);
  DashLockTable exclude(const DashCate& category) const;

  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }

  // The empty table.
  static const DashLockTable none;
  // Every category of the store, whole.
  static const DashLockTable allcategory;

 private:
  std::vector<Entry> entries_;
};

class DashLock {
 public:
  // An unlocked object.
  DashLock();
  // Locks at once; IsLocked tells whether it was obtained.
  DashLock(int wait_sec, const DashLockTable& shared, const DashLockTable& exclusive);
  virtual ~DashLock();
  DashLock(const DashLock&) = delete;
  DashLock& operator=(const DashLock&) = delete;

  // Takes the lock, waiting at most `wait_sec` seconds for conflicting
  // holders to go (0: one attempt). 0 when held; 1 when other holders kept
  // it for the whole wait; negative on a store failure or when this object
  // already holds a lock. An entry with a refused name fails at once.
  int Lock(int wait_sec, const DashLockTable& shared, const DashLockTable& exclusive);

  // Releases the lock. 0 when released or when nothing was held; negative
  // when the store could not be told (the object no longer holds the lock
  // and stops renewing it, so it ends within kDashLockTtlSec seconds).
  int UnLock();

  bool IsLocked() const { return lease_ != 0; }

  // The store keys this object holds (each can be released on its own with
  // LockImpl::UnLockByID).
  std::vector<std::string> getLockID() const { return ids_; }

  const std::string& tag() const { return tag_; }

 protected:
  std::string tag_;

 private:
  void KeepAliveLoop(int64_t lease);
  void StopKeepAlive();

  int64_t lease_ = 0;
  std::vector<std::string> ids_;
  std::unique_ptr<std::thread> keeper_;
  int owner_pid_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

// A DashLock carrying a debug tag (conventionally "file:function:line"),
// written into the holder's keys and into the log lines about the lock.
// `Tag` only tells lock sites apart as types; any type (or none) will do.
template <typename Tag = void>
class DashLockDBG : public DashLock {
 public:
  explicit DashLockDBG(std::string tag = "") { tag_ = std::move(tag); }
  DashLockDBG(int wait_sec, const DashLockTable& shared, const DashLockTable& exclusive,
              std::string tag) {
    tag_ = std::move(tag);
    Lock(wait_sec, shared, exclusive);
  }
  ~DashLockDBG() override = default;
};

// Release of single holder keys by id.
class LockImpl {
 public:
  // Removes one holder key named by DashLock::getLockID. 0 when removed or
  // already gone; negative for a key outside the lock space or on a store
  // failure.
  static int UnLockByID(const std::string& id);
};

// Store key prefix of all lock keys.
inline constexpr char kLockPrefix[] = "/talvenor/lock/";

}  // namespace DB
}  // namespace UlvoQXC
