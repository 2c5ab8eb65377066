/*
 * Checks against a real kernel that a btrfs fixture mounts, goes away and clears up after a dead
 * predecessor, and that CompareTrees reports each kind of difference tried here. Every test works
 * below a temporary folder of its own. The first two judge by state outside the object, such as
 * the mount table and sysfs, because the fixture they ask about has no live object by then.
 */
#include "testing/btrfs_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace talvenor::testing {
namespace {

// Compares the whole mount point, the second field of a line. The kernel writes blanks in this
// file as octal escapes, so `mp` must not contain one.
bool Mounted(const std::string& mp) {
  std::ifstream in("/proc/self/mounts");
  std::string dev, dir, rest;
  while (in >> dev >> dir && std::getline(in, rest)) {
    if (dir == mp) return true;
  }
  return false;
}

class BtrfsImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvbtrfs-fixture-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
  }
  void TearDown() override { rmdir(tmp_.c_str()); }
  std::string tmp_;
};

TEST_F(BtrfsImageTest, MountsAndCleansUp) {
  std::string mp = tmp_ + "/root/volume1";
  std::string loop, image;
  {
    std::string err;
    auto img = BtrfsImage::Create(mp, 256ull << 20, &err);
    ASSERT_NE(img, nullptr) << err;
    struct statfs sfs;
    ASSERT_EQ(statfs(mp.c_str(), &sfs), 0);
    EXPECT_EQ(static_cast<unsigned long>(sfs.f_type), BTRFS_SUPER_MAGIC);
    loop = img->loop_device();
    image = img->image_path();
    // A busy mount is detached lazily rather than left behind.
    ASSERT_TRUE(WriteFile(img->Path("busy"), "x"));
    // The open descriptor keeps the filesystem busy while reset() runs, so it has to be closed
    // after that call, not before.
    int fd = open(img->Path("busy").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    img.reset();
    close(fd);
  }
  EXPECT_FALSE(Mounted(mp));
  EXPECT_NE(access(image.c_str(), F_OK), 0);
  // Cutting the five characters of "/dev/" turns /dev/loop7 into loop7. A freed device has no such
  // entry and leaves `text` empty, and one taken again by others names another image; both pass.
  std::string backing = "/sys/block/" + loop.substr(5) + "/loop/backing_file";
  std::ifstream in(backing);
  std::string text;
  std::getline(in, text);
  EXPECT_NE(text, image);
  rmdir((tmp_ + "/root").c_str());
}

// A fixture whose process died without cleaning up is swept by the next one.
TEST_F(BtrfsImageTest, SweepsWhatACrashedTestLeft) {
  std::string mp = tmp_ + "/crashed";
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string err;
    auto img = BtrfsImage::Create(mp, 128ull << 20, &err);
    char ok = img ? 1 : 0;
    if (write(p[1], &ok, 1) != 1) _exit(2);
    img.release();  // leak on purpose: no clean-up runs
    _exit(0);
  }
  // If the child died before writing, the read below would block for good as long as this process
  // held a write end too.
  close(p[1]);
  char ok = 0;
  ASSERT_EQ(read(p[0], &ok, 1), 1);
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(ok, 1);
  // Shows that the mount outlived its process; otherwise the check after the next Create would
  // pass without any sweep.
  ASSERT_TRUE(Mounted(mp));
  std::string err;
  auto next = BtrfsImage::Create(tmp_ + "/next", 128ull << 20, &err);
  ASSERT_NE(next, nullptr) << err;
  EXPECT_FALSE(Mounted(mp));
  next.reset();
  rmdir(mp.c_str());
}

// CompareTrees sees each kind of difference it promises to check.
TEST_F(BtrfsImageTest, CompareTreesFindsEachDifference) {
  std::string err;
  auto img = BtrfsImage::Create(tmp_ + "/mnt", 256ull << 20, &err);
  ASSERT_NE(img, nullptr) << err;
  std::string base = img->Path("base");
  ASSERT_TRUE(CreateSubvolume(base, &err)) << err;
  ASSERT_TRUE(WriteFile(base + "/d/file", "hello", 0640, 1000000));
  ASSERT_TRUE(WriteFile(base + "/other", "other", 0644, 1000000));
  ASSERT_EQ(setxattr((base + "/d/file").c_str(), "user.k", "v", 1, 0), 0);
  ASSERT_EQ(symlink("d/file", (base + "/link").c_str()), 0);
  ASSERT_EQ(link((base + "/d/file").c_str(), (base + "/hard").c_str()), 0);
  ASSERT_TRUE(TakeSnapshot(base, img->Path("same"), true, &err)) << err;
  std::string diff;
  EXPECT_TRUE(CompareTrees(base, img->Path("same"), &diff)) << diff;

  struct Case {
    const char* name;
    std::function<bool(const std::string&)> change;
    const char* expect;
  };
  // Each change is made to a fresh copy of `same`, so the cases do not add up. OTHER keeps the
  // length, mode and time of the file it replaces, which leaves the bytes to tell them apart.
  const Case cases[] = {
      {"content",
       [](const std::string& t) { return WriteFile(t + "/other", "OTHER", 0644, 1000000); },
       "content differs"},
      {"mode", [](const std::string& t) { return chmod((t + "/other").c_str(), 0600) == 0; },
       "mode differs"},
      {"mtime",
       [](const std::string& t) {
         // Access time comes first, then modification time, here one second past the 1000000 set
         // at creation.
         struct timespec ts[2] = {{1000000, 0}, {1000001, 0}};
         return utimensat(AT_FDCWD, (t + "/other").c_str(), ts, 0) == 0;
       },
       "mtime"},
      {"xattr",
       [](const std::string& t) {
         return setxattr((t + "/d/file").c_str(), "user.k", "w", 1, 0) == 0;
       },
       "extended attributes differ"},
      {"symlink",
       [](const std::string& t) {
         return unlink((t + "/link").c_str()) == 0 && symlink("other", (t + "/link").c_str()) == 0;
       },
       "symlink target differs"},
      {"hardlink",
       [](const std::string& t) {
         // The new file has the same bytes, mode and time as before but no longer shares an inode
         // with d/file.
         return unlink((t + "/hard").c_str()) == 0 &&
                WriteFile(t + "/hard", "hello", 0640, 1000000);
       },
       "hard links differ"},
      {"missing", [](const std::string& t) { return unlink((t + "/other").c_str()) == 0; },
       "missing in second tree"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string copy = img->Path(std::string("case-") + c.name);
    ASSERT_TRUE(TakeSnapshot(img->Path("same"), copy, false, &err)) << err;
    ASSERT_TRUE(c.change(copy));
    EXPECT_FALSE(CompareTrees(img->Path("same"), copy, &diff));
    EXPECT_NE(diff.find(c.expect), std::string::npos) << diff;
  }
}

}  // namespace
}  // namespace talvenor::testing
