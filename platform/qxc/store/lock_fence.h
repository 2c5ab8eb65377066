// Record locks as fencing tokens.
//
// While a thread holds a record lock (qxc/store/dashlock.h), the lock is a
// fence on that thread's store writes: every write it makes through a
// store client of the lock's endpoint (EtcdClient Put, Delete and Txn)
// carries, in its own transaction, compares that the lock's holder keys
// are still the very keys the lock created. A holder whose lock was taken
// away (its lease lapsed while it was paused or cut off, or its keys were
// removed) can then no longer write: the store refuses the write and the
// call answers kEtcdLockLost, whatever the holder believes.
//
// Only the writes of the thread that took the lock are fenced, and only in
// the process that took it: a forked copy of the holder (a task process)
// does not hold the lock and its writes carry no fence.
//
// Thread safety: the fences are per thread; these functions touch only the
// calling thread's.
#pragma once

#include <json/json.h>

#include <string>

namespace UlvoQXC {

// Registers the fence of the lock `owner` on this thread: `compares` (an
// array of transaction compares) hold while the lock is held on the store
// at `endpoint`; `tag` names the lock in the log.
void LockFenceAdd(const void* owner, const std::string& endpoint, const std::string& tag,
                  const Json::Value& compares);

// Drops the fence of `owner` (its lock was released) from this thread.
void LockFenceRemove(const void* owner);

// Appends to `compares` (an array) the compares of every fence this thread
// holds on `endpoint` in this process; `tags` (optional) gets the locks'
// tags. False when there is none.
bool LockFenceCompares(const std::string& endpoint, Json::Value* compares,
                       std::string* tags = nullptr);

}  // namespace UlvoQXC
