// Loop devices of this host's disks given to a guest's QEMU
// (qxc/export/local_disk.h), on real loop devices over files in a
// temporary host root; the holders are real processes of another uid.
#include "qxc/export/local_disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <grp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "talvenor/hostroot.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kGuestUid = 64123;  // a guest's QEMU ids, as power-on gives them
constexpr gid_t kGuestGid = 64123;
constexpr char kDisk[] = "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";

class LocalDisk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/local_disk_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    chmod(root_.c_str(), 0755);
    talvenor::SetHostRoot(root_);
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  void SetUp() override {
    if (access("/dev/loop-control", R_OK | W_OK) != 0) GTEST_SKIP() << "no loop devices here";
    file_ = root_ + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
            ".qcow2";
    const int fd = open(file_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 16 << 20), 0);
    close(fd);
  }
  void TearDown() override {
    for (pid_t p : holders_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    UlvoQXC::LocalDiskDetachAll(file_, false, 0);
    unlink(file_.c_str());
  }

  // A process of `uid` that opens `dev` for writing and waits; -1 when it
  // could not open it.
  pid_t Holder(const std::string& dev, uid_t uid) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      char ok = 'n';
      if (setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0 &&
          open(dev.c_str(), O_RDWR | O_CLOEXEC) >= 0)
        ok = 'y';
      (void)!write(ready[1], &ok, 1);
      if (ok != 'y') _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char ok = 'n';
    (void)!read(ready[0], &ok, 1);
    close(ready[0]);
    if (ok != 'y') {
      waitpid(child, nullptr, 0);
      return -1;
    }
    holders_.push_back(child);
    return child;
  }
  void EndHolder(pid_t p) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
    std::erase(holders_, p);
  }

  static uint64_t DevSize(const std::string& dev) {
    const int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    uint64_t size = 0;
    if (fd >= 0) {
      if (ioctl(fd, BLKGETSIZE64, &size) != 0) size = 0;
      close(fd);
    }
    return size;
  }
  static std::string Sys(const std::string& dev, const char* attr) {
    std::ifstream in("/sys/block/" + fs::path(dev).filename().string() + "/loop/" + attr);
    std::string v;
    std::getline(in, v);
    return v;
  }

  static std::string root_;
  std::string file_;
  std::vector<pid_t> holders_;
};

std::string LocalDisk::root_;

// Attached with direct I/O, the node the guest's alone, the link naming
// it; what is written on the device is in the file; a second attach while
// nothing holds the device takes the same device again.
TEST_F(LocalDisk, AttachGivesTheGuestItsOwnDirectDeviceOverTheFile) {
  std::string dev;
  ASSERT_EQ(UlvoQXC::LocalDiskAttach(kDisk, file_, kGuestUid, kGuestGid, &dev), 0);
  ASSERT_EQ(UlvoQXC::LocalDiskDevices(file_), std::vector<std::string>{dev});
  EXPECT_EQ(Sys(dev, "dio"), "1");
  struct stat st;
  ASSERT_EQ(stat(dev.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kGuestUid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(UlvoQXC::LocalDiskLink(kDisk), root_ + "/run/talvenor/localdisk/" + kDisk);
  EXPECT_EQ(fs::read_symlink(UlvoQXC::LocalDiskLink(kDisk)).string(), dev);
  EXPECT_EQ(DevSize(dev), 16u << 20);

  // Written through the device as the guest, read in the file.
  const pid_t writer = fork();
  if (writer == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kGuestGid) != 0 || setuid(kGuestUid) != 0) _exit(2);
    const int fd = open(UlvoQXC::LocalDiskLink(kDisk).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) _exit(3);
    char block[4096] = {};
    memcpy(block, "written by the guest", 20);
    _exit(pwrite(fd, block, sizeof(block), 1 << 20) == sizeof(block) && fsync(fd) == 0 ? 0 : 4);
  }
  int status = 0;
  waitpid(writer, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(file_);
  in.seekg(1 << 20);
  char got[21] = {};
  in.read(got, 20);
  EXPECT_STREQ(got, "written by the guest");

  // Another uid may not open it.
  EXPECT_EQ(Holder(dev, kGuestUid + 1), -1);

  std::string again;
  ASSERT_EQ(UlvoQXC::LocalDiskAttach(kDisk, file_, kGuestUid, kGuestGid, &again), 0);
  EXPECT_EQ(again, dev);
  EXPECT_EQ(UlvoQXC::LocalDiskDevices(file_).size(), 1u);
}

// A device held by another guest's QEMU is not taken; neither is a file
// that is no plain file.
TEST_F(LocalDisk, AttachRefusesADeviceAnotherGuestHoldsAndALink) {
  std::string dev;
  ASSERT_EQ(UlvoQXC::LocalDiskAttach(kDisk, file_, kGuestUid, kGuestGid, &dev), 0);
  ASSERT_GT(Holder(dev, kGuestUid), 0);
  std::string other;
  EXPECT_EQ(UlvoQXC::LocalDiskAttach(kDisk, file_, kGuestUid + 7, kGuestGid, &other), -EBUSY);
  EXPECT_EQ(fs::read_symlink(UlvoQXC::LocalDiskLink(kDisk)).string(), dev);
  struct stat st;
  ASSERT_EQ(stat(dev.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kGuestUid) << "the holder's device changed hands";

  const std::string link = file_ + ".link";
  ASSERT_EQ(symlink(file_.c_str(), link.c_str()), 0);
  EXPECT_EQ(UlvoQXC::LocalDiskAttach(kDisk, link, kGuestUid, kGuestGid, &other), -ENOENT);
  unlink(link.c_str());
}

// Never detached while held: a release waits, then leaves it; once let go
// it is detached, its node root's again and its link gone. A release by
// another guest's uid leaves the device alone.
TEST_F(LocalDisk, ReleaseDetachesOnlyOnceNothingHoldsIt) {
  std::string dev;
  ASSERT_EQ(UlvoQXC::LocalDiskAttach(kDisk, file_, kGuestUid, kGuestGid, &dev), 0);
  const pid_t qemu = Holder(dev, kGuestUid);
  ASSERT_GT(qemu, 0);
  EXPECT_EQ(UlvoQXC::LocalDiskHolders(dev), std::vector<pid_t>{qemu});
  EXPECT_EQ(UlvoQXC::LocalDiskRelease(dev, kGuestUid, 300), -EBUSY);
  EXPECT_EQ(UlvoQXC::LocalDiskDevices(file_), std::vector<std::string>{dev});
  EndHolder(qemu);
  EXPECT_EQ(UlvoQXC::LocalDiskRelease(dev, kGuestUid + 1, 0), 0);
  EXPECT_EQ(UlvoQXC::LocalDiskDevices(file_), std::vector<std::string>{dev})
      << "released for another guest";
  EXPECT_EQ(UlvoQXC::LocalDiskRelease(dev, kGuestUid, 300), 0);
  EXPECT_TRUE(UlvoQXC::LocalDiskDevices(file_).empty());
  EXPECT_FALSE(fs::is_symlink(UlvoQXC::LocalDiskLink(kDisk)));
  struct stat st;
  if (stat(dev.c_str(), &st) == 0) {
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

// A hand-over: the guest's QEMU that still holds the device is killed and
// the device detached; without the kill it stays.
TEST_F(LocalDisk, DetachAllKillsTheOwnersQemuOnlyWhenAsked) {
  std::string dev;
  ASSERT_EQ(UlvoQXC::LocalDiskAttach(kDisk, file_, kGuestUid, kGuestGid, &dev), 0);
  const pid_t qemu = Holder(dev, kGuestUid);
  ASSERT_GT(qemu, 0);
  EXPECT_EQ(UlvoQXC::LocalDiskDetachAll(file_, false, 300), -EBUSY);
  EXPECT_EQ(kill(qemu, 0), 0);
  EXPECT_EQ(UlvoQXC::LocalDiskDevices(file_).size(), 1u);
  EXPECT_EQ(UlvoQXC::LocalDiskDetachAll(file_, true, 3000), 0);
  int status = 0;
  ASSERT_EQ(waitpid(qemu, &status, 0), qemu);
  std::erase(holders_, qemu);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_TRUE(UlvoQXC::LocalDiskDevices(file_).empty());
}

// A grown file: the device takes its size, held or not.
TEST_F(LocalDisk, RefreshFollowsAGrownFile) {
  std::string dev;
  ASSERT_EQ(UlvoQXC::LocalDiskAttach(kDisk, file_, kGuestUid, kGuestGid, &dev), 0);
  ASSERT_GT(Holder(dev, kGuestUid), 0);
  ASSERT_EQ(truncate(file_.c_str(), 48 << 20), 0);
  EXPECT_EQ(DevSize(dev), 16u << 20);
  EXPECT_EQ(UlvoQXC::LocalDiskRefresh(file_), 0);
  EXPECT_EQ(DevSize(dev), 48u << 20);
}

// At a host start, devices of this host's repositories that nothing holds
// go; one held, and one of a file elsewhere, stay.
TEST_F(LocalDisk, SweepDetachesWhatNothingHoldsOfThisHostsDisks) {
  const std::string repo = root_ + "/volume1/@talvenor/repo-sweep";
  fs::create_directories(repo);
  const std::string left = repo + "/left.qcow2", held = repo + "/held.qcow2";
  for (const auto& f : {left, held}) {
    const int fd = open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 8 << 20), 0);
    close(fd);
  }
  std::string dev_left, dev_held, dev_elsewhere;
  ASSERT_EQ(UlvoQXC::LocalDiskAttach(kDisk, left, kGuestUid, kGuestGid, &dev_left), 0);
  ASSERT_EQ(UlvoQXC::LocalDiskAttach(kDisk, held, kGuestUid, kGuestGid, &dev_held), 0);
  ASSERT_EQ(UlvoQXC::LocalDiskAttach(kDisk, file_, kGuestUid, kGuestGid, &dev_elsewhere), 0);
  ASSERT_GT(Holder(dev_held, kGuestUid), 0);
  // The file of a device may be gone meanwhile.
  const std::string gone = repo + "/gone.qcow2";
  ASSERT_EQ(rename(left.c_str(), gone.c_str()), 0);
  ASSERT_EQ(unlink(gone.c_str()), 0);

  EXPECT_EQ(UlvoQXC::LocalDiskSweepStale(), 1);
  // Another suite may take the freed device at once: it no longer serves
  // the removed file, and while nobody took it, it is root's again.
  const std::string now = Sys(dev_left, "backing_file");
  EXPECT_EQ(now.find("/repo-sweep/"), std::string::npos) << now;
  struct stat st;
  ASSERT_EQ(stat(dev_left.c_str(), &st), 0);
  if (now.empty()) EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(UlvoQXC::LocalDiskDevices(held), std::vector<std::string>{dev_held});
  EXPECT_EQ(UlvoQXC::LocalDiskDevices(file_), std::vector<std::string>{dev_elsewhere});
  for (pid_t p : std::vector<pid_t>(holders_)) EndHolder(p);
  UlvoQXC::LocalDiskDetachAll(held, false, 0);
  fs::remove_all(root_ + "/volume1");
}

// Between its attach and its QEMU's open, a start holds the device: a
// detacher of what nobody holds leaves it; one that came all the same (it
// looked before the hold) only marks it to go, takes its node and drops its
// link, and Confirm gives all of it back; the device then stays after the
// hold ends, with its QEMU, and goes only by a release.
TEST_F(LocalDisk, AHeldDeviceWaitsForItsQemu) {
  std::string dev;
  {
    UlvoQXC::LocalDiskHolds holds;
    ASSERT_EQ(UlvoQXC::LocalDiskAttach(kDisk, file_, kGuestUid, kGuestGid, &dev, &holds), 0);
    EXPECT_EQ(UlvoQXC::LocalDiskHolders(dev), std::vector<pid_t>{getpid()});
    EXPECT_EQ(UlvoQXC::LocalDiskDetachAll(file_, false, 0), -EBUSY);
    EXPECT_EQ(UlvoQXC::LocalDiskDevices(file_), std::vector<std::string>{dev});
    EXPECT_EQ(fs::read_symlink(UlvoQXC::LocalDiskLink(kDisk)).string(), dev);

    const int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ioctl(fd, LOOP_CLR_FD, 0), 0);
    close(fd);
    ASSERT_EQ(chown(dev.c_str(), 0, 0), 0);
    ASSERT_EQ(unlink(UlvoQXC::LocalDiskLink(kDisk).c_str()), 0);
    EXPECT_EQ(Sys(dev, "autoclear"), "1");

    EXPECT_EQ(holds.Confirm(), 0);
    EXPECT_EQ(Sys(dev, "autoclear"), "0");
    EXPECT_EQ(fs::read_symlink(UlvoQXC::LocalDiskLink(kDisk)).string(), dev);
    struct stat st;
    ASSERT_EQ(stat(dev.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kGuestUid);
    ASSERT_GT(Holder(dev, kGuestUid), 0);
  }
  EXPECT_EQ(UlvoQXC::LocalDiskDevices(file_), std::vector<std::string>{dev});
  for (pid_t p : std::vector<pid_t>(holders_)) EndHolder(p);
  EXPECT_EQ(UlvoQXC::LocalDiskDevices(file_), std::vector<std::string>{dev});
  EXPECT_EQ(UlvoQXC::LocalDiskRelease(dev, kGuestUid, 300), 0);
  EXPECT_TRUE(UlvoQXC::LocalDiskDevices(file_).empty());
}

}  // namespace
