/*
 * Runs the locks against a real store, with rivals as other objects in this process or as forked
 * children. Conflicts are checked pair by pair, then waiting, sharing, expiry of a dead holder's
 * lease and renewal past its lifetime. The fencing tests remove or outlive a holder's keys and
 * check both the refused result and the value left in the store. Pipes carry the children's
 * results and set the order of steps between processes.
 */
#include "qxc/store/dashlock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "qxc/store/etcd_client.h"
#include "qxc/store/records.h"
#include "testing/etcd_suite.h"

namespace UlvoQXC {
namespace DB {
namespace {

using DashLockTest = Testing::EtcdSuiteTest;

// A child process that takes a lock, reports the result on a pipe and then
// holds it until killed.
class LockHolder {
 public:
  // Returns once the child has reported, so locked() is final after construction. A failed pipe or
  // fork leaves it false.
  LockHolder(const DashLockTable& shared, const DashLockTable& exclusive) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      // Taken after the fork, so the child owns the lock and runs its own renewing thread.
      DashLockDBG<> lock(0, shared, exclusive, "test:holder:1");
      char c = lock.IsLocked() ? 'L' : 'F';
      if (write(fds[1], &c, 1) != 1) _exit(1);
      pause();
      // Leaves without destructors, so the child neither unlocks nor runs the test program's exit
      // handlers.
      _exit(0);
    }
    // With the parent's write end closed, a child that dies early gives end of file instead of a
    // read that blocks forever.
    close(fds[1]);
    char c = 0;
    if (pid_ > 0 && read(fds[0], &c, 1) == 1) locked_ = c == 'L';
    close(fds[0]);
  }
  ~LockHolder() { Kill(SIGTERM); }
  bool locked() const { return locked_; }
  void Kill(int sig) {
    // Makes a second call harmless, as when the destructor follows an explicit Kill. It also keeps
    // -1 from kill(), where it would signal every process it may.
    if (pid_ <= 0) return;
    kill(pid_, sig);
    // Reaps the child, so it is surely gone when Kill returns.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

TEST_F(DashLockTest, ConflictTable) {
  Dashboard g1(DashCate::Guest, "g1");
  Dashboard g2(DashCate::Guest, "g2");
  DashLockTable rec1(g1, DASHBOARD_LOCK_TYPE);
  DashLockTable rec2(g2, DASHBOARD_LOCK_TYPE);
  DashLockTable guests(DashCate::Guest, DASHBOARD_LOCK_TYPE);
  DashLockTable hosts(DashCate::Host, DASHBOARD_LOCK_TYPE);
  // allcategory is const, so this picks the overload that returns a copy and leaves the static
  // table whole.
  DashLockTable all_but_guest = DashLockTable::allcategory.exclude(DashCate::Guest);
  const auto& none = DashLockTable::none;

  // Holds references, so the tables above must outlive the cases.
  struct Side {
    const DashLockTable& shared;
    const DashLockTable& exclusive;
  };
  struct Case {
    const char* name;
    Side first;
    Side second;
    bool second_gets_it;
  } cases[] = {
      {"shared+shared same record", {rec1, none}, {rec1, none}, true},
      {"shared then exclusive", {rec1, none}, {none, rec1}, false},
      {"exclusive then shared", {none, rec1}, {rec1, none}, false},
      {"exclusive then exclusive", {none, rec1}, {none, rec1}, false},
      {"exclusive on another record", {none, rec1}, {none, rec2}, true},
      {"record excl vs category shared", {none, rec1}, {guests, none}, false},
      {"record shared vs category shared", {rec1, none}, {guests, none}, true},
      {"category excl vs record shared", {none, guests}, {rec2, none}, false},
      {"category excl vs other category", {none, guests}, {none, hosts}, true},
      {"all categories excl vs record", {none, DashLockTable::allcategory}, {rec1, none}, false},
      {"all but Guest vs Guest record", {none, all_but_guest}, {none, rec1}, true},
      {"all but Guest vs Host", {none, all_but_guest}, {hosts, none}, false},
  };
  // Each case follows from the key layout. In "record excl vs category shared" the first puts a
  // key under x/r/g1/; the second needs all of x/ empty and gets 1. In "record shared vs category
  // shared" the first key lies under s/, which a shared category does not check, so both hold.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DashLock first;
    ASSERT_EQ(0, first.Lock(0, c.first.shared, c.first.exclusive));
    DashLock second;
    int rc = second.Lock(0, c.second.shared, c.second.exclusive);
    // Exactly 1 means a conflict; a store failure would be negative and fail the case.
    EXPECT_EQ(c.second_gets_it ? 0 : 1, rc);
    EXPECT_EQ(c.second_gets_it, second.IsLocked());
    // Once the first goes, the second always gets it.
    ASSERT_EQ(0, first.UnLock());
    // Locking an object that already holds would return -1. Both objects release at the end of the
    // round, so the next case finds the entries free.
    if (!second.IsLocked()) {
      EXPECT_EQ(0, second.Lock(0, c.second.shared, c.second.exclusive));
    }
  }
}

TEST_F(DashLockTest, OtherProcessExclusiveMakesWaitRunOut) {
  DashLockTable rec(Dashboard(DashCate::Guest, "g-wait"), DASHBOARD_LOCK_TYPE);
  LockHolder holder(DashLockTable::none, rec);
  ASSERT_TRUE(holder.locked());
  auto start = std::chrono::steady_clock::now();
  DashLockDBG<> lock("test:wait:1");
  EXPECT_NE(0, lock.Lock(3, DashLockTable::none, rec));
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The deadline is 3 seconds after the call starts; the bound leaves slack and still catches a
  // Lock that gives up at once.
  EXPECT_GE(waited, 2.5);
  EXPECT_FALSE(lock.IsLocked());
}

TEST_F(DashLockTest, SharedHoldersInTwoProcessesCoexist) {
  DashLockTable rec(Dashboard(DashCate::Guest, "g-shared"), DASHBOARD_LOCK_TYPE);
  LockHolder reader(rec, DashLockTable::none);
  ASSERT_TRUE(reader.locked());
  // Both holders have a key under s/r/g-shared/, told apart by pid and lease. The writer needs
  // that range empty, hence its 1.
  DashLock mine(0, rec, DashLockTable::none);
  EXPECT_TRUE(mine.IsLocked());
  DashLock writer;
  EXPECT_EQ(1, writer.Lock(0, DashLockTable::none, rec));
}

TEST_F(DashLockTest, KilledHolderReleasesWithItsLease) {
  DashLockTable rec(Dashboard(DashCate::Host, "h-killed"), DASHBOARD_LOCK_TYPE);
  LockHolder holder(DashLockTable::none, rec);
  ASSERT_TRUE(holder.locked());
  // SIGKILL leaves no chance to unlock, so the keys stay until the store expires the lease, up to
  // 10 seconds after its last renewal.
  holder.Kill(SIGKILL);
  DashLock lock;
  // Obtained once the dead holder's lease has run out.
  EXPECT_EQ(0, lock.Lock(kDashLockTtlSec * 4, DashLockTable::none, rec));
}

TEST_F(DashLockTest, HeldLongerThanTheLeaseAndReleasedById) {
  DashLockTable rec(Dashboard(DashCate::Guest, "g-long"), DASHBOARD_LOCK_TYPE);
  DashLockDBG<> lock(0, DashLockTable::none, rec, "test:long:1");
  ASSERT_TRUE(lock.IsLocked());
  // One exclusive record makes one holder key.
  ASSERT_EQ(1u, lock.getLockID().size());
  // The keep-alive thread keeps the lock past the lease's lifetime.
  sleep(kDashLockTtlSec + 2);
  DashLock other;
  EXPECT_EQ(1, other.Lock(0, DashLockTable::none, rec));
  // Releasing the holder key by id frees the record at once.
  for (const auto& id : lock.getLockID()) EXPECT_EQ(0, LockImpl::UnLockByID(id));
  EXPECT_EQ(0, other.Lock(0, DashLockTable::none, rec));
  // The lease outlived its deleted key, so revoking it still works and the other holder's key, on
  // its own lease, is untouched.
  EXPECT_EQ(0, lock.UnLock());
  // Refused by the prefix check before any store call.
  EXPECT_LT(LockImpl::UnLockByID("/talvenor/dashboard/Guest/x"), 0);
}

// The record part "p" of `rec` as stored ("" when absent).
std::string Part(const Dashboard& rec) {
  std::string v;
  rec.Get(v, "p");
  return v;
}

TEST_F(DashLockTest, AHolderWhoseKeysWereRemovedCannotWrite) {
  const std::string id = "99999999-0000-4000-8000-00000000000f";
  Dashboard rec(DashCate::Guest, id);
  Json::Value obj;
  obj["name"] = "g";
  ASSERT_EQ(0, rec.Set(obj, _k::object));
  DashLockDBG<> lock(0, DashLockTable::none, DashLockTable(rec, DASHBOARD_LOCK_TYPE),
                     "test:fenced:1");
  ASSERT_TRUE(lock.IsLocked());
  EXPECT_EQ(0, rec.Set("held", "p")) << "writes pass while the lock is held";
  // From here the fence fails: it expects the revision at which the key was created, and a missing
  // key compares as 0. The lock object is not told and IsLocked stays true.
  for (const auto& key : lock.getLockID()) ASSERT_EQ(0, LockImpl::UnLockByID(key));

  const std::string part = rec.PathOf("p");
  Json::Value put_txn;
  put_txn["success"].append(Json::Value())["request_put"]["key"] = part;
  put_txn["success"][0]["request_put"]["value"] = "\"txn\"";
  // Covers the record calls and the client's own Put, Delete and Txn, since each path has to add
  // the fence by itself.
  struct Write {
    const char* name;
    std::function<int()> run;
    int refused;
  } writes[] = {
      {"Set", [&] { return rec.Set("lost", "p"); }, kEtcdLockLost},
      {"RmDirForce", [&] { return rec.RmDirForce("p"); }, kEtcdLockLost},
      {"Put", [&] { return EtcdClient().Put(part, "\"put\""); }, kEtcdLockLost},
      {"Delete", [&] { return EtcdClient().Delete(part); }, kEtcdLockLost},
      {"Txn", [&] { bool ok = false; return EtcdClient().Txn(put_txn, &ok); }, kEtcdLockLost},
      {"UpdateRecordObject",
       [&] {
         return UpdateRecordObject(DashCate::Guest, id, [](Json::Value& o) {
           o["name"] = "lost";
           return 0;
         });
       },
       -ENOLCK},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(w.refused, w.run());
    // Checked after every write, so a call that returns the refusal but changes the value is
    // caught too.
    EXPECT_EQ("held", Part(rec));
  }
  Json::Value now;
  ASSERT_EQ(0, rec.Get(now, _k::object));
  EXPECT_EQ("g", now["name"].asString());
  // Another thread holds no lock: its writes are its own.
  int other = -1;
  // Fences apply to the thread that took the lock, and joining at once makes `other` ready to
  // read.
  std::thread([&] { other = rec.Set("other", "p"); }).join();
  EXPECT_EQ(0, other);
  // A new lock of this thread is taken all the same; its writes stay
  // refused while the lost one is not let go.
  DashLock inner(0, DashLockTable::none, DashLockTable(Dashboard(DashCate::Host, "h-inner"), 0));
  EXPECT_TRUE(inner.IsLocked());
  // The write carries the fences of both locks, and the valid inner one does not make up for the
  // lost outer one.
  EXPECT_EQ(kEtcdLockLost, rec.Set("inner", "p"));
  EXPECT_EQ(0, inner.UnLock());
  // Let go, the thread writes again.
  EXPECT_EQ(0, lock.UnLock());
  EXPECT_EQ(0, rec.Set("after", "p"));
  EXPECT_EQ("after", Part(rec));
}

TEST_F(DashLockTest, AHolderPausedPastItsLeaseCannotOverwriteTheNextHolder) {
  Dashboard rec(DashCate::Guest, "g-paused");
  const DashLockTable table(rec, DASHBOARD_LOCK_TYPE);
  int go[2], done[2];
  ASSERT_EQ(0, pipe(go));
  ASSERT_EQ(0, pipe(done));
  // Forked before any lock is taken: a lock inherited through a fork would not be the child's to
  // renew or release.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The first holder: writes under its lock, then again once resumed.
    DashLockDBG<> lock(0, DashLockTable::none, table, "test:paused:1");
    // -100 stands for a lock not obtained, so the parent's check for 0 covers both steps.
    int rc = lock.IsLocked() ? rec.Set("first", "p") : -100;
    if (write(done[1], &rc, sizeof(rc)) != sizeof(rc)) _exit(1);
    char c;
    // Blocks until the parent sends a byte, which it does after its own write, so "stale" is tried
    // last.
    if (read(go[0], &c, 1) != 1) _exit(1);
    rc = rec.Set("stale", "p");
    if (write(done[1], &rc, sizeof(rc)) != sizeof(rc)) _exit(1);
    _exit(0);
  }
  int rc = -1;
  ASSERT_EQ(static_cast<ssize_t>(sizeof(rc)), read(done[0], &rc, sizeof(rc)));
  ASSERT_EQ(0, rc);
  // Paused (a stalled process, a host cut off): its lease lapses and the
  // next holder takes the lock and writes.
  kill(pid, SIGSTOP);
  DashLockDBG<> next("test:paused:2");
  EXPECT_EQ(0, next.Lock(kDashLockTtlSec * 4, DashLockTable::none, table));
  EXPECT_EQ(0, rec.Set("next", "p"));
  // Resumed, the old holder still believes it holds the lock.
  kill(pid, SIGCONT);
  ASSERT_EQ(1, write(go[1], "g", 1));
  ASSERT_EQ(static_cast<ssize_t>(sizeof(rc)), read(done[0], &rc, sizeof(rc)));
  // The child's key went with its lease, and the next holder's key has another name, so the
  // child's fence finds create revision 0.
  EXPECT_EQ(kEtcdLockLost, rc);
  EXPECT_EQ("next", Part(rec));
  waitpid(pid, nullptr, 0);
  for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
}

TEST_F(DashLockTest, RefusedEntriesAndEmptyTables) {
  DashLock lock;
  // The slash would add a level to the key path; the name is refused before a lease is asked for,
  // and the object can be used again.
  DashLockTable bad(Dashboard(DashCate::Guest, "a/b"), DASHBOARD_LOCK_TYPE);
  EXPECT_LT(lock.Lock(0, DashLockTable::none, bad), 0);
  // Two empty tables succeed without holding anything, so callers cannot take 0 alone as proof of
  // a lock.
  EXPECT_EQ(0, lock.Lock(0, DashLockTable::none, DashLockTable::none));
  EXPECT_FALSE(lock.IsLocked());
}

}  // namespace
}  // namespace DB
}  // namespace UlvoQXC
