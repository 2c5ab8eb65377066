#include "qxc/local/path_lock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using UlvoQXC::PathLock;

class PathLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tv_pathlock_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/g.lock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_, path_;
};

// The holder of a lock unlinks its file and lets go while a second caller
// waits on the file it opened before; a third caller then comes. The
// second and the third must never hold the lock at once.
TEST_F(PathLockTest, AWaiterOnAnUnlinkedFileNeverHoldsItBesideANewCaller) {
  std::atomic<int> inside{0}, most{0};
  std::atomic<bool> second_holds{false};
  auto enter = [&] {
    const int n = ++inside;
    int m = most.load();
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
  };
  auto first = std::make_unique<PathLock>(path_);
  ASSERT_TRUE(first->held());
  std::thread second([&] {
    PathLock l(path_);
    // Told held even when it failed, so the case ends rather than waits.
    if (!l.held()) {
      ADD_FAILURE() << "the second caller got no lock";
      second_holds = true;
      return;
    }
    enter();
    second_holds = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    --inside;
  });
  // The second caller has opened the file and waits for its lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(unlink(path_.c_str()), 0);
  first.reset();
  while (!second_holds) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    PathLock third(path_);
    ASSERT_TRUE(third.held());
    enter();
    --inside;
  }
  second.join();
  EXPECT_EQ(most.load(), 1) << "two callers held the lock at once";
}

TEST_F(PathLockTest, MakesTheFileAndRefusesALinkAtItsPath) {
  {
    PathLock l(path_);
    EXPECT_TRUE(l.held());
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  const std::string link = dir_ + "/link.lock";
  ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
  PathLock l(link);
  EXPECT_FALSE(l.held());
  PathLock missing(dir_ + "/no/such/folder.lock");
  EXPECT_FALSE(missing.held());
}

}  // namespace
