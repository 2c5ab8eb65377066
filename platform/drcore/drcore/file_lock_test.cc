#include "drcore/file_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "drcore/test_support.h"
#include "talvenor/hostroot.h"

namespace UlvoDRCore {
namespace {

// A child process that takes the lock with `op`, reports, then holds it
// until told to go (one byte on its pipe). With `unlock_first` false it
// exits still holding the lock, which the kernel then releases.
class Holder {
 public:
  Holder(const std::string& name, int op) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      FileLock lock(name);
      char ok = lock.lock(op, 0) ? '1' : '0';
      (void)!::write(up[1], &ok, 1);
      char go;
      (void)!::read(down[0], &go, 1);
      if (go == 'u') lock.unlock();
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    to_child_ = down[1];
    char ok = '0';
    (void)!::read(up[0], &ok, 1);
    ::close(up[0]);
    locked_ = ok == '1';
  }
  ~Holder() { Release('x'); }
  bool locked() const { return locked_; }
  // 'u': unlock then exit; anything else: exit holding the lock.
  void Release(char how) {
    if (pid_ <= 0) return;
    if (!sent_) (void)!::write(to_child_, &how, 1);
    ::close(to_child_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  // Tells the child to release while the caller waits in lock().
  void ReleaseSoon() {
    (void)!::write(to_child_, "u", 1);
    sent_ = true;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  bool locked_ = false;
  bool sent_ = false;
};

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override { talvenor::SetHostRoot(dir_.path()); }
  void TearDown() override { talvenor::SetHostRoot("/"); }
  drcore_test::TempDir dir_;
};

TEST_F(FileLockTest, ExcludesOtherProcesses) {
  FileLock mine("drnode.info.lock");
  EXPECT_EQ(mine.getPath(), dir_.path() + "/run/lock/drnode.info.lock");
  {
    Holder other("drnode.info.lock", 6);
    ASSERT_TRUE(other.locked());
    EXPECT_FALSE(mine.lock(5, 0));
    EXPECT_FALSE(mine.lock(6, 0));
    other.Release('u');
    EXPECT_TRUE(mine.lock(6, 0));
    EXPECT_TRUE(mine.unlock());
  }
  {
    Holder reader("drnode.info.lock", 5);
    ASSERT_TRUE(reader.locked());
    EXPECT_TRUE(mine.lock(5, 0));   // shared with shared
    EXPECT_FALSE(mine.lock(6, 0));  // a failed conversion holds nothing
    EXPECT_FALSE(mine.isLocked());
    reader.Release('x');  // the child exits holding it: the kernel releases it
    EXPECT_TRUE(mine.lock(6, 0));
  }
  // While we hold it, a child cannot take it; after our destructor it can.
  { EXPECT_FALSE(Holder("drnode.info.lock", 5).locked()); }
  mine.unlock();
  { EXPECT_TRUE(Holder("drnode.info.lock", 6).locked()); }
}

TEST_F(FileLockTest, WaitsForRelease) {
  Holder other("wait.lock", 6);
  ASSERT_TRUE(other.locked());
  other.ReleaseSoon();
  FileLock mine("wait.lock");
  EXPECT_TRUE(mine.lock(6, 60));  // retries until the holder lets go
}

TEST_F(FileLockTest, RefusesBadNamesAndOps) {
  for (const char* name : {"", ".", "..", "a/b", "../x"}) {
    FileLock lock(name);
    EXPECT_TRUE(lock.getPath().empty()) << name;
    EXPECT_FALSE(lock.lock(6, 0)) << name;
  }
  FileLock lock("ok.lock");
  EXPECT_FALSE(lock.lock(4, 0));  // neither shared nor exclusive
}

}  // namespace
}  // namespace UlvoDRCore
