// The export daemons' account and the entries that let it reach the files
// it serves (qxc/export/export_account.h), on a real file system, tried as
// that account.
#include "qxc/export/export_account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class ExportAccount : public ::testing::Test {
 protected:
  // One host root for the suite (the process keeps the first it sees).
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/export_account_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    chmod(root_.c_str(), 0755);
    setenv("TALVENOR_ROOT", root_.c_str(), 1);
    fs::create_directories(root_ + "/etc/talvenor");
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  void SetUp() override {
    ASSERT_EQ(UlvoQXC::ExportAccount(&uid_, &gid_), 0);
    // A repository as the product keeps it: folders of 0750 or tighter,
    // disks 0600, root's.
    dir_ = root_ + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    repo_ = dir_ + "/volume1/@talvenor/repo";
    fs::create_directories(repo_);
    fs::create_directories(dir_ + "/etc/talvenor");
    for (const std::string& d : {dir_ + "/volume1", dir_ + "/volume1/@talvenor", repo_})
      chmod(d.c_str(), 0750);
    for (const char* f : {"a.qcow2", "b.qcow2"}) {
      std::ofstream(repo_ + "/" + f) << "disk " << f;
      chmod((repo_ + "/" + f).c_str(), 0600);
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  // True when the export account can read `path` (tried as it).
  static bool Reads(const std::string& path) {
    const std::string cmd = "runuser -u " + std::string(UlvoQXC::kExportUser) + " -- cat '" +
                            path + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  static inline std::string root_;
  std::string dir_, repo_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// While a disk is served the account reads and writes it and no other
// disk beside it; once no export serves it, the entries on the file and on
// the folders go and every mode is what it was.
TEST_F(ExportAccount, ReachesOnlyTheServedDiskAndLosesItWhenTheExportEnds) {
  const std::string a = repo_ + "/a.qcow2", b = repo_ + "/b.qcow2";
  EXPECT_FALSE(Reads(a));
  ASSERT_TRUE(UlvoQXC::ExportAccessGrant(a, uid_, gid_));
  EXPECT_TRUE(Reads(a));
  EXPECT_FALSE(Reads(b));
  EXPECT_TRUE(UlvoQXC::ExportAccessHeld(a, uid_));
  EXPECT_TRUE(UlvoQXC::ExportAccessHeld(repo_, uid_));
  // Granted twice (a daemon started again): still one entry, still fine.
  ASSERT_TRUE(UlvoQXC::ExportAccessGrant(a, uid_, gid_));
  // b served as well, then a's export ends: the folders stay for b.
  ASSERT_TRUE(UlvoQXC::ExportAccessGrant(b, uid_, gid_));
  EXPECT_TRUE(UlvoQXC::ExportAccessRevoke(a, uid_, {b}));
  EXPECT_FALSE(Reads(a));
  EXPECT_TRUE(Reads(b));
  EXPECT_FALSE(UlvoQXC::ExportAccessHeld(a, uid_));
  EXPECT_TRUE(UlvoQXC::ExportAccessHeld(repo_, uid_));
  // The last export ends: nothing of the account is left.
  EXPECT_TRUE(UlvoQXC::ExportAccessRevoke(b, uid_, {}));
  EXPECT_FALSE(Reads(b));
  for (const std::string& p : {a, b, repo_, dir_ + "/volume1/@talvenor", dir_ + "/volume1"})
    EXPECT_FALSE(UlvoQXC::ExportAccessHeld(p, uid_)) << p;
  EXPECT_EQ(Mode(a), 0600u);
  EXPECT_EQ(Mode(b), 0600u);
  EXPECT_EQ(Mode(repo_), 0750u);
  EXPECT_EQ(Mode(dir_ + "/volume1"), 0750u);
  // Taking off what is not there is no failure.
  EXPECT_TRUE(UlvoQXC::ExportAccessRevoke(a, uid_, {}));
}

// A file narrowed while it is served (chmod 0600 of a disk that was 0644)
// stays narrowed once the export ends: taking the entry off widens nothing.
TEST_F(ExportAccount, ANarrowingWhileServedOutlastsTheExport) {
  const std::string a = repo_ + "/a.qcow2";
  chmod(a.c_str(), 0644);
  ASSERT_TRUE(UlvoQXC::ExportAccessGrant(a, uid_, gid_));
  ASSERT_EQ(chmod(a.c_str(), 0600), 0);
  EXPECT_TRUE(UlvoQXC::ExportAccessRevoke(a, uid_, {}));
  EXPECT_EQ(Mode(a), 0600u);
}

// A link anywhere on the way, or a file that is not a regular one, gets no
// entry: the account reaches no file through a name swapped for a link.
TEST_F(ExportAccount, NoEntryThroughALinkOrOnAFolder) {
  const std::string secret = dir_ + "/etc/talvenor/cluster.key";
  std::ofstream(secret) << "key";
  chmod(secret.c_str(), 0600);
  fs::create_symlink(secret, repo_ + "/link.qcow2");
  fs::create_directory_symlink(dir_ + "/etc/talvenor", dir_ + "/volume1/@talvenor/linked");
  for (const std::string& p :
       {repo_ + "/link.qcow2", dir_ + "/volume1/@talvenor/linked/cluster.key", repo_,
        repo_ + "/../repo/a.qcow2", std::string("relative/a.qcow2")})
    EXPECT_FALSE(UlvoQXC::ExportAccessGrant(p, uid_, gid_)) << p;
  EXPECT_FALSE(UlvoQXC::ExportAccessHeld(secret, uid_));
  EXPECT_FALSE(Reads(secret));
}

// The account is its own: root, or the account of the front's workers, of
// the guests' QEMU or of the converter, named as export_user, is refused.
TEST_F(ExportAccount, AccountIsNobodyElses) {
  const std::string conf = root_ + "/etc/talvenor/host.conf";
  EXPECT_NE(uid_, 0u);
  for (const char* who : {"root", "0", "nobody", "libvirt-qemu", "tvconvert", "no-such-user"}) {
    std::ofstream(conf) << "export_user=" << who << "\n";
    uid_t u;
    gid_t g;
    EXPECT_EQ(UlvoQXC::ExportAccount(&u, &g), -EACCES) << who;
  }
  fs::remove(conf);
}

// The export proxies' account likewise: its own (made when missing), and
// neither root nor any other account of the product, the export account
// included (either way round).
TEST_F(ExportAccount, ProxyAccountIsNobodyElses) {
  const std::string conf = root_ + "/etc/talvenor/host.conf";
  uid_t u;
  gid_t g;
  ASSERT_EQ(UlvoQXC::ExportClientAccount(&u, &g), 0);
  EXPECT_NE(u, 0u);
  EXPECT_NE(u, uid_);
  EXPECT_NE(g, gid_);
  for (const char* who :
       {"root", "0", "nobody", "libvirt-qemu", "tvconvert", UlvoQXC::kExportUser, "no-such-user"}) {
    std::ofstream(conf) << "export_client_user=" << who << "\n";
    EXPECT_EQ(UlvoQXC::ExportClientAccount(&u, &g), -EACCES) << who;
  }
  std::ofstream(conf) << "export_user=" << UlvoQXC::kExportClientUser << "\n";
  EXPECT_EQ(UlvoQXC::ExportAccount(&u, &g), -EACCES);
  fs::remove(conf);
}

}  // namespace
