/*
 * Checks named host locks between processes and within one, under a temporary host root made for
 * each test. A forked child takes a lock and reports through a pipe, so the parent's attempts
 * start only once it is held. Ending the child frees the lock.
 */
#include "qxc/locks/filelock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "talvenor/hostroot.h"

namespace UlvoQXC {
namespace {

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qxc-flock-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root_ = tmpl;
    talvenor::SetHostRoot(root_);
  }
  void TearDown() override {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // A child process that takes (kind, key) and holds it until killed.
  bool HoldInChild(int kind, const std::string& key) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    child_ = fork();
    // The child leaves by _exit, so it never runs the fixture's teardown, which would remove the
    // root the parent still uses.
    if (child_ == 0) {
      close(fds[0]);
      char c = QXCFileLock(kind, key, 0) == 0 ? 'L' : 'F';
      if (write(fds[1], &c, 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    // With this end closed, a child that dies before writing gives end of file: read returns 0 and
    // the result is false, not a hang.
    close(fds[1]);
    char c = 0;
    bool ok = read(fds[0], &c, 1) == 1 && c == 'L';
    close(fds[0]);
    return ok;
  }
  void KillChild() {
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
    // Keeps TearDown from signalling a pid already reaped, which the system may have reused.
    child_ = -1;
  }
  std::string root_;
  pid_t child_ = -1;
};

TEST_F(FileLockTest, ExcludesOtherProcessesUntilTheHolderEnds) {
  // An empty key names the same lock as no key, so the keyless calls below meet the child's lock.
  ASSERT_TRUE(HoldInChild(28, ""));
  EXPECT_TRUE(QXCFileIsLocked(28));
  EXPECT_EQ(-EWOULDBLOCK, QXCFileLock(28, 0));
  EXPECT_EQ(-EWOULDBLOCK, QXCFileLock(28, 1));
  // Other kinds and keys are free.
  EXPECT_EQ(0, QXCFileLock(2, 0));
  EXPECT_EQ(0, QXCFileUnlock(2));
  KillChild();
  EXPECT_FALSE(QXCFileIsLocked(28));
  EXPECT_EQ(0, QXCFileLock(28, 10));
  EXPECT_TRUE(QXCFileIsLocked(28));
  // Within one process a second taker is refused as well.
  EXPECT_EQ(-EWOULDBLOCK, QXCFileLock(28, 0));
  EXPECT_EQ(0, QXCFileUnlock(28));
  EXPECT_EQ(-ENOENT, QXCFileUnlock(28));
}

TEST_F(FileLockTest, KeyedLocksAndRefusedKeys) {
  const std::string g1 = "0b5d1a6e-1111-4a4a-9b9b-000000000001";
  ASSERT_TRUE(HoldInChild(12, g1));
  EXPECT_EQ(-EWOULDBLOCK, QXCFileLock(12, g1, 0));
  EXPECT_EQ(0, QXCFileLock(12, "0b5d1a6e-1111-4a4a-9b9b-000000000002", 0));
  EXPECT_EQ(0, QXCFileUnlock(12, "0b5d1a6e-1111-4a4a-9b9b-000000000002"));
  for (const char* bad : {"../etc", "a/b", "a b", "x\n"}) {
    EXPECT_EQ(-EINVAL, QXCFileLock(12, bad, 0)) << bad;
  }
  EXPECT_EQ(-EINVAL, QXCFileLock(-1, 0));
  // The lock files stay inside the host root.
  EXPECT_TRUE(std::filesystem::exists(root_ + "/run/lock/qxc/12." + g1));
}

}  // namespace
}  // namespace UlvoQXC
