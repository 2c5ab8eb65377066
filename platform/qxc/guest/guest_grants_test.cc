#include "qxc/guest/guest_grants.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "qxc/export/local_disk.h"
#include "qxc/guest/guest_ids.h"
#include "qxc/store/dashboard.h"
#include "testing/as_ids.h"
#include "testing/etcd_suite.h"

namespace UlvoQXC {
namespace {

namespace fs = std::filesystem;
using GuestGrantsTest = Testing::EtcdSuiteTest;

std::string MakeGuest(int n) {
  char buf[40];
  snprintf(buf, sizeof(buf), "7b2d0e3f-0000-4000-8000-%012d", n);
  Json::Value o(Json::objectValue);
  o["name"] = buf;
  EXPECT_EQ(DB::Dashboard(DB::DashCate::Guest, buf).Set(o, DB::_k::object), 0);
  return buf;
}

using UlvoQXC::testing::AsIds;

int OpenErrno(const std::string& path, int flags) {
  int fd = open(path.c_str(), flags);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

// True when `path` holds an ACL entry of user `uid`.
bool Entry(const std::string& path, uid_t uid) {
  unsigned char buf[4096];
  ssize_t n = lgetxattr(path.c_str(), "system.posix_acl_access", buf, sizeof(buf));
  for (ssize_t i = 4; i + 8 <= n; i += 8)
    if ((buf[i] | (buf[i + 1] << 8)) == 2 &&
        (buf[i + 4] | (buf[i + 5] << 8) | (buf[i + 6] << 16) |
         (static_cast<uint32_t>(buf[i + 7]) << 24)) == uid)
      return true;
  return false;
}

// A guest's own file and a shared key file are granted to its ids only,
// and taken back whole: owner, mode and every ACL entry.
TEST_F(GuestGrantsTest, GrantsReachOnlyTheirGuestAndGoWhole) {
  const std::string a = MakeGuest(1), b = MakeGuest(2);
  uid_t ua, ub;
  gid_t ga, gb;
  ASSERT_TRUE(GuestQemuIds(a, &ua, &ga));
  ASSERT_TRUE(GuestQemuIds(b, &ub, &gb));
  const std::string top = etcd_->root() + "/grants-t";
  const std::string own_dir = top + "/media/" + a, key_dir = top + "/tls";
  fs::create_directories(own_dir);
  fs::create_directories(key_dir);
  for (const std::string& d : {top, top + "/media", own_dir, key_dir}) chmod(d.c_str(), 0700);
  // The test's root above is closed to others as well (0700): the grants
  // open the way there too.
  const std::string own = own_dir + "/copy.img", key = key_dir + "/client-key.pem";
  std::ofstream(own) << "medium";
  std::ofstream(key) << "key";
  chmod(own.c_str(), 0600);
  chmod(key.c_str(), 0640);

  ASSERT_TRUE(GuestGrantOwn(a, own));
  ASSERT_TRUE(GuestGrantRead(a, key));
  struct stat st;
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ua);
  EXPECT_EQ(st.st_gid, ga);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto ledgers = GuestGrantLedgers();
  EXPECT_NE(std::find(ledgers.begin(), ledgers.end(), a), ledgers.end());
  struct Case {
    const char* what;
    uid_t uid;
    gid_t gid;
    std::string path;
    int flags;
    int want;
  } running[] = {
      {"A its copy", ua, ga, own, O_RDWR, 0},
      {"A the key", ua, ga, key, O_RDONLY, 0},
      {"A writes the key", ua, ga, key, O_WRONLY, EACCES},
      {"B A's copy", ub, gb, own, O_RDONLY, EACCES},
      {"B the key", ub, gb, key, O_RDONLY, EACCES},
  };
  for (const Case& k : running)
    EXPECT_EQ(AsIds(k.uid, k.gid, [&] { return OpenErrno(k.path, k.flags); }), k.want) << k.what;

  GuestGrantsRevoke(a);
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const std::string& p : {etcd_->root(), top, top + "/media", own_dir, key_dir, key, own})
    EXPECT_FALSE(Entry(p, ua)) << p;
  EXPECT_EQ(AsIds(ua, ga, [&] { return OpenErrno(own, O_RDONLY); }), EACCES);
  EXPECT_EQ(AsIds(ua, ga, [&] { return OpenErrno(key, O_RDONLY); }), EACCES);
  const auto after = GuestGrantLedgers();
  EXPECT_EQ(std::find(after.begin(), after.end(), a), after.end());
  GuestGrantsRevoke(a);  // nothing left: quiet

  // A link, or a file with a second name, is never made a guest's.
  const std::string link = own_dir + "/link.img", other = top + "/other";
  std::ofstream(other) << "root's";
  chmod(other.c_str(), 0600);
  fs::create_symlink(other, link);
  EXPECT_FALSE(GuestGrantOwn(a, link));
  const std::string hard = own_dir + "/hard.img";
  fs::create_hard_link(other, hard);
  EXPECT_FALSE(GuestGrantOwn(a, hard));
  ASSERT_EQ(stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  GuestGrantsRevoke(a);
  fs::remove_all(top);
}

// A loop device given to a guest goes back at its revoke; once detached
// and bound to another file, its number in the ledger names another disk's
// device, which the revoke leaves alone even when its owner has the same
// id (a guest of another cluster on the same kernel).
TEST_F(GuestGrantsTest, RevokeReleasesOnlyTheLoopDeviceOfItsOwnDisk) {
  if (access("/dev/loop-control", R_OK | W_OK) != 0) GTEST_SKIP() << "no loop devices here";
  const std::string a = MakeGuest(3);
  uid_t ua;
  gid_t ga;
  ASSERT_TRUE(GuestQemuIds(a, &ua, &ga));
  const std::string top = etcd_->root() + "/loops-t";
  fs::create_directories(top);
  const std::string mine = top + "/mine.qcow2", other = top + "/other.qcow2";
  for (const auto& f : {mine, other}) {
    std::ofstream(f).close();
    fs::resize_file(f, 8 << 20);
  }
  const char kDisk[] = "3c1f5e7a-0000-4000-8000-000000000003";
  auto served = [](const std::string& dev) {
    LocalDiskFile f;
    return LocalDiskBacking(dev, &f) ? std::to_string(f.dev) + ":" + std::to_string(f.ino)
                                     : std::string();
  };
  auto owner = [](const std::string& dev) {
    struct stat st;
    return stat(dev.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  };

  ASSERT_TRUE(GuestGrantLoopDisk(a, kDisk, mine));
  const auto devs = LocalDiskDevices(mine);
  ASSERT_EQ(devs.size(), 1u);
  const std::string dev = devs[0];
  EXPECT_EQ(owner(dev), ua);
  GuestGrantsRevoke(a);
  EXPECT_TRUE(LocalDiskDevices(mine).empty()) << "its own device stays attached";
  EXPECT_EQ(owner(dev), 0u);

  // Given again, then detached as a disk hand-over does, its number bound
  // to another file and given to the same id.
  ASSERT_TRUE(GuestGrantLoopDisk(a, kDisk, mine));
  const auto given = LocalDiskDevices(mine);
  ASSERT_EQ(given.size(), 1u);
  const std::string again = given[0];
  const std::string mine_id = served(again);
  ASSERT_EQ(LocalDiskDetachAll(mine, false, 1000), 0);
  ASSERT_EQ(system(("losetup " + again + " " + other).c_str()), 0);
  ASSERT_EQ(chown(again.c_str(), ua, ga), 0);
  ASSERT_NE(served(again), mine_id);
  GuestGrantsRevoke(a);
  EXPECT_EQ(LocalDiskDevices(other), std::vector<std::string>{again})
      << "another disk's device was detached";
  EXPECT_EQ(owner(again), ua) << "another disk's device was taken from its owner";
  LocalDiskDetachAll(other, false, 1000);
  fs::remove_all(top);
}

}  // namespace
}  // namespace UlvoQXC
