// The guests' export proxies (qxc/export/export_proxy.h): what a call
// refuses before anything starts, and what the sweep ends or keeps, on a
// host root of the test's own. (A proxy serving a running guest is tried in
// tests/guest_netdisk.)
#include "qxc/export/export_proxy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "qxc/export/export_account.h"
#include "talvenor/json_util.h"

namespace {

namespace fs = std::filesystem;

constexpr char kGuest[] = "0b6f1c2e-4d5a-4e8b-9c7d-1a2b3c4d5e6f";
constexpr char kOther[] = "7e8f9a0b-1c2d-4e3f-8a5b-6c7d8e9f0a1b";
constexpr char kDisk[] = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";

class ExportProxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/export_proxy_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("TALVENOR_ROOT", root_.c_str(), 1);
    fs::create_directories(root_ + "/etc/talvenor");
    fs::create_directories(root_ + "/run/talvenor/nbdproxy");
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }

  // A proxy's description as a start leaves it, with `pid` and `age`
  // seconds old, and its socket folder.
  static void Described(const std::string& guest, pid_t pid, int age) {
    Json::Value v;
    v["guest"] = guest;
    v["pid"] = static_cast<Json::Int64>(pid);
    v["time"] = static_cast<Json::Int64>(time(nullptr) - age);
    v["disks"][kDisk]["addr"] = "10.0.0.1";
    v["disks"][kDisk]["port"] = 10809;
    ASSERT_TRUE(talvenor::JsonToFile(v, root_ + "/run/talvenor/nbdproxy/" + guest + ".json"));
    fs::create_directories(root_ + "/run/talvenor/nbdsock/" + guest);
  }
  static bool Left(const std::string& guest) {
    return fs::exists(root_ + "/run/talvenor/nbdproxy/" + guest + ".json") ||
           fs::exists(root_ + "/run/talvenor/nbdsock/" + guest);
  }

  static std::string root_;
};
std::string ExportProxy::root_;

TEST_F(ExportProxy, RefusesBadNamesAndForeignIdsBeforeAnythingStarts) {
  uid_t account;
  gid_t account_gid;
  ASSERT_EQ(UlvoQXC::ExportClientAccount(&account, &account_gid), 0);
  struct Case {
    const char* what;
    std::string guest;
    UlvoQXC::ProxyDisk disk;
    uid_t uid;
    gid_t gid;
    int rc;
  };
  const Case cases[] = {
      {"guest id with a path", "../" + std::string(kGuest).substr(3), {kDisk, "10.0.0.1", 10809},
       4000, 4000, -EINVAL},
      {"disk id not an id", kGuest, {"disk,driver=file", "10.0.0.1", 10809}, 4000, 4000, -EINVAL},
      {"address a name", kGuest, {kDisk, "a.example,tls-creds=x", 10809}, 4000, 4000, -EINVAL},
      {"port 0", kGuest, {kDisk, "10.0.0.1", 0}, 4000, 4000, -EINVAL},
      {"port too high", kGuest, {kDisk, "10.0.0.1", 65536}, 4000, 4000, -EINVAL},
      {"guest QEMU as root", kGuest, {kDisk, "10.0.0.1", 10809}, 0, 4000, -EACCES},
      {"guest QEMU in root's group", kGuest, {kDisk, "10.0.0.1", 10809}, 4000, 0, -EACCES},
      {"guest QEMU as the proxies' account", kGuest, {kDisk, "10.0.0.1", 10809}, account, 4000,
       -EACCES},
      {"guest QEMU in the proxies' group", kGuest, {kDisk, "10.0.0.1", 10809}, 4000, account_gid,
       -EACCES},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(UlvoQXC::ExportProxyEnsure(k.guest, k.uid, k.gid, {k.disk}), k.rc) << k.what;
    EXPECT_FALSE(Left(kGuest)) << k.what;
  }
}

// The sweep ends what is left of a proxy whose guest runs no more (a dead
// pid is never signalled as if it were the daemon), keeps a running
// guest's and a proxy made moments ago (its QEMU not started yet).
TEST_F(ExportProxy, SweepEndsOnlyStaleProxiesOfGuestsNotRunning) {
  // A pid that is no storage daemon: this test itself.
  Described(kGuest, getpid(), 600);
  Described(kOther, getpid(), 600);
  const std::string fresh = "1c1c1c1c-2d2d-4e4e-8f8f-3a3a3a3a3a3a";
  Described(fresh, getpid(), 1);
  const auto ended = UlvoQXC::ExportProxySweep({kOther}, 120);
  EXPECT_EQ(ended, std::vector<std::string>{kGuest});
  EXPECT_FALSE(Left(kGuest));
  EXPECT_TRUE(Left(kOther));
  EXPECT_TRUE(Left(fresh));
  UlvoQXC::ProxyDisk up;
  EXPECT_TRUE(UlvoQXC::ExportProxyUpstream(kOther, kDisk, &up));
  EXPECT_EQ(up.port, 10809);
  EXPECT_FALSE(UlvoQXC::ExportProxyUpstream(kGuest, kDisk, &up));
  EXPECT_TRUE(UlvoQXC::ExportProxyEnd(kOther));
  EXPECT_TRUE(UlvoQXC::ExportProxyEnd(fresh));
  EXPECT_FALSE(Left(kOther));
  EXPECT_FALSE(Left(fresh));
  EXPECT_TRUE(UlvoQXC::ExportProxyGuests().empty());
}

}  // namespace
