#include "qxc/store/dashlock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "qxc/store/etcd_client.h"
#include "testing/etcd_suite.h"

namespace UlvoQXC {
namespace DB {
namespace {

using DashLockTest = Testing::EtcdSuiteTest;

// A child process that takes a lock, reports the result on a pipe and then
// holds it until killed.
class LockHolder {
 public:
  LockHolder(const DashLockTable& shared, const DashLockTable& exclusive) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      DashLockDBG<> lock(0, shared, exclusive, "test:holder:1");
      char c = lock.IsLocked() ? 'L' : 'F';
      if (write(fds[1], &c, 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    close(fds[1]);
    char c = 0;
    if (pid_ > 0 && read(fds[0], &c, 1) == 1) locked_ = c == 'L';
    close(fds[0]);
  }
  ~LockHolder() { Kill(SIGTERM); }
  bool locked() const { return locked_; }
  void Kill(int sig) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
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
  DashLockTable all_but_guest = DashLockTable::allcategory.exclude(DashCate::Guest);
  const auto& none = DashLockTable::none;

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DashLock first;
    ASSERT_EQ(0, first.Lock(0, c.first.shared, c.first.exclusive));
    DashLock second;
    int rc = second.Lock(0, c.second.shared, c.second.exclusive);
    EXPECT_EQ(c.second_gets_it ? 0 : 1, rc);
    EXPECT_EQ(c.second_gets_it, second.IsLocked());
    // Once the first goes, the second always gets it.
    ASSERT_EQ(0, first.UnLock());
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
  EXPECT_GE(waited, 2.5);
  EXPECT_FALSE(lock.IsLocked());
}

TEST_F(DashLockTest, SharedHoldersInTwoProcessesCoexist) {
  DashLockTable rec(Dashboard(DashCate::Guest, "g-shared"), DASHBOARD_LOCK_TYPE);
  LockHolder reader(rec, DashLockTable::none);
  ASSERT_TRUE(reader.locked());
  DashLock mine(0, rec, DashLockTable::none);
  EXPECT_TRUE(mine.IsLocked());
  DashLock writer;
  EXPECT_EQ(1, writer.Lock(0, DashLockTable::none, rec));
}

TEST_F(DashLockTest, KilledHolderReleasesWithItsLease) {
  DashLockTable rec(Dashboard(DashCate::Host, "h-killed"), DASHBOARD_LOCK_TYPE);
  LockHolder holder(DashLockTable::none, rec);
  ASSERT_TRUE(holder.locked());
  holder.Kill(SIGKILL);
  DashLock lock;
  // Obtained once the dead holder's lease has run out.
  EXPECT_EQ(0, lock.Lock(kDashLockTtlSec * 4, DashLockTable::none, rec));
}

TEST_F(DashLockTest, HeldLongerThanTheLeaseAndReleasedById) {
  DashLockTable rec(Dashboard(DashCate::Guest, "g-long"), DASHBOARD_LOCK_TYPE);
  DashLockDBG<> lock(0, DashLockTable::none, rec, "test:long:1");
  ASSERT_TRUE(lock.IsLocked());
  ASSERT_EQ(1u, lock.getLockID().size());
  // The keep-alive thread keeps the lock past the lease's lifetime.
  sleep(kDashLockTtlSec + 2);
  DashLock other;
  EXPECT_EQ(1, other.Lock(0, DashLockTable::none, rec));
  // Releasing the holder key by id frees the record at once.
  for (const auto& id : lock.getLockID()) EXPECT_EQ(0, LockImpl::UnLockByID(id));
  EXPECT_EQ(0, other.Lock(0, DashLockTable::none, rec));
  EXPECT_EQ(0, lock.UnLock());
  EXPECT_LT(LockImpl::UnLockByID("/talvenor/dashboard/Guest/x"), 0);
}

TEST_F(DashLockTest, RefusedEntriesAndEmptyTables) {
  DashLock lock;
  DashLockTable bad(Dashboard(DashCate::Guest, "a/b"), DASHBOARD_LOCK_TYPE);
  EXPECT_LT(lock.Lock(0, DashLockTable::none, bad), 0);
  EXPECT_EQ(0, lock.Lock(0, DashLockTable::none, DashLockTable::none));
  EXPECT_FALSE(lock.IsLocked());
}

}  // namespace
}  // namespace DB
}  // namespace UlvoQXC
