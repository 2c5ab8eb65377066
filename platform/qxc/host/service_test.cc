/*
 * Tests the service manager with real processes: etcd, /bin/sleep and /bin/false are started
 * through QXCServiceManage and then checked by status, pid and /proc. The fixture gives each test
 * a host root in a new temporary folder, with a host.conf that puts etcd on free loopback ports,
 * and kills leftover daemons before it deletes the folder. Status answers 0 for a running service
 * and 1 for a stopped one, and bad requests give a negative errno. The TLS test also needs
 * /usr/bin/curl.
 */
#include "qxc/host/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "qxc/host/cluster_ca.h"
#include "qxc/store/dashboard.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "testing/etcd_fixture.h"

namespace UlvoQXC {
namespace {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qxc-svc-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root_ = tmpl;
    // Comes before any service call, so that settings, pid files and etcd's data are looked for
    // under the temporary folder.
    talvenor::SetHostRoot(root_);
    std::filesystem::create_directories(root_ + "/etc/talvenor");
    // Ports are picked for each test, so an etcd already running on this machine does not get in
    // the way.
    std::string client = "http://127.0.0.1:" + std::to_string(Testing::FreeLoopbackPort());
    std::string peer = "http://127.0.0.1:" + std::to_string(Testing::FreeLoopbackPort());
    // statekeeper_bin names a file that does not exist; OtherServicesAndErrors relies on this for
    // its -ENOENT.
    ASSERT_TRUE(talvenor::WriteFileAtomic(
        root_ + "/etc/talvenor/host.conf",
        "host_id=0b5d1a6e-1111-4a4a-9b9b-0000000000bb\netcd_cluster_token=tok-s3cret\n"
        "etcd_client_url=" +
            client + "\netcd_peer_url=" + peer + "\nstatekeeper_bin=" + root_ + "/missing\n",
        0644));
  }
  void TearDown() override {
    // Whatever a failed test left running goes too.
    for (const char* s : {"etcd", "sleeper"}) {
      int pid = QXCServicePid(s);
      // A stopped service has pid -1, and kill(-1) would signal every process the test may reach,
      // hence the check. The pid has to be looked up before the folder goes, since the pid file
      // lies in it.
      if (pid > 0) kill(pid, SIGKILL);
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
};

TEST_F(ServiceTest, EtcdStartsAsDaemonUnderTheRootAndStops) {
  EXPECT_EQ(1, QXCServiceManage("etcd", kServiceStatus));
  EXPECT_FALSE(QXCIsDashboardWritable(0));
  ASSERT_EQ(0, QXCServiceManage("etcd", kServiceStart));
  int pid = QXCServicePid("etcd");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(0, QXCServiceManage("etcd", kServiceStatus));
  EXPECT_EQ(0, QXCServiceManage("etcd", kServiceStart));  // already running: same daemon
  EXPECT_EQ(pid, QXCServicePid("etcd"));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/var/lib/talvenor/etcd/member"));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/run/talvenor/etcd.pid"));
  // The cluster token reaches the daemon, but not through its command line.
  auto read_proc = [&](const char* what) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Other users can normally read a command line in /proc, while the environment is open only to
  // the process's owner and root. The token searched for is the one in the fixture's host.conf.
  EXPECT_EQ(std::string::npos, read_proc("cmdline").find("tok-s3cret"));
  EXPECT_NE(std::string::npos, read_proc("environ").find("ETCD_INITIAL_CLUSTER_TOKEN=tok-s3cret"));

  ASSERT_TRUE(QXCIsDashboardWritable(10));
  DB::Dashboard host(DB::DashCate::Host, DB::DBLocalhostID());
  Json::Value obj;
  // This value is read back after the stop and restart below, which shows that the data was kept
  // on disk.
  obj[DB::_k::hostname] = "nas-1";
  ASSERT_EQ(0, host.Set(obj, DB::_k::object));

  ASSERT_EQ(0, QXCServiceManage("etcd", kServiceStop));
  EXPECT_EQ(1, QXCServiceManage("etcd", kServiceStatus));
  EXPECT_EQ(-1, QXCServicePid("etcd"));
  EXPECT_FALSE(QXCIsDashboardWritable(0));
  EXPECT_EQ(0, QXCServiceManage("etcd", kServiceStop));  // stopping a stopped service

  // The data outlives the daemon.
  ASSERT_EQ(0, QXCServiceManage("etcd", kServiceRestart));
  Json::Value back;
  ASSERT_EQ(0, host.Get(back, DB::_k::object));
  EXPECT_EQ("nas-1", back[DB::_k::hostname].asString());
  ASSERT_EQ(0, QXCServiceManage("etcd", kServiceStop));
}

TEST_F(ServiceTest, OtherServicesAndErrors) {
  struct Case {
    const char* service;
    int action;
    int rc;
  } cases[] = {
      {"nosuch", kServiceStart, -EINVAL},
      {"../etcd", kServiceStatus, -EINVAL},
      {"etcd", 9, -EINVAL},
      {"statekeeper", kServiceStart, -ENOENT},  // its program is missing
      {"statekeeper", kServiceStatus, 1},
  };
  // An unknown name, a name with path parts and an unknown action are all refused with -EINVAL.
  // Status of statekeeper is a plain 1: asking for it does not need the program, starting it does.
  for (const auto& c : cases) {
    EXPECT_EQ(c.rc, QXCServiceManage(c.service, c.action)) << c.service << " " << c.action;
  }

  // The registered function supplies the argument list. 300 seconds outlast the test, so the
  // service ends by the stop and not by itself.
  QXCServiceRegister("sleeper", [] { return std::vector<std::string>{"/bin/sleep", "300"}; });
  ASSERT_EQ(0, QXCServiceManage("sleeper", kServiceStart));
  int pid = QXCServicePid("sleeper");
  ASSERT_GT(pid, 0);
  // A daemon in a session of its own.
  EXPECT_NE(getsid(0), getsid(pid));
  ASSERT_EQ(0, QXCServiceManage("sleeper", kServiceStop));
  EXPECT_EQ(1, QXCServiceManage("sleeper", kServiceStatus));

  // /bin/false exits at once, so the start has to notice an early end and must not report success
  // just because the process was launched.
  QXCServiceRegister("dies", [] { return std::vector<std::string>{"/bin/false"}; });
  EXPECT_EQ(-EIO, QXCServiceManage("dies", kServiceStart));
}

TEST_F(ServiceTest, PauseAndResumeAll) {
  QXCServiceRegister("sleeper", [] { return std::vector<std::string>{"/bin/sleep", "300"}; });
  ASSERT_EQ(0, QXCServiceManage("sleeper", kServiceStart));
  ASSERT_EQ(0, QXCServiceManage("etcd", kServiceStart));
  ASSERT_EQ(0, HostPauseAllService("test:pause:1"));
  EXPECT_EQ(1, QXCServiceManage("sleeper", kServiceStatus));
  EXPECT_EQ(1, QXCServiceManage("etcd", kServiceStatus));
  // A second pause (with etcd brought up in between) keeps the whole list.
  ASSERT_EQ(0, QXCServiceManage("etcd", kServiceStart));
  // Only etcd runs at this point. If the second pause stored a new list in place of the first, the
  // resume would bring back etcd but not sleeper, and the status check on sleeper below would
  // fail.
  ASSERT_EQ(0, HostPauseAllService("test:pause:2"));
  ASSERT_EQ(0, HostResumeAllService("test:resume:1"));
  EXPECT_EQ(0, QXCServiceManage("sleeper", kServiceStatus));
  EXPECT_EQ(0, QXCServiceManage("etcd", kServiceStatus));
  EXPECT_TRUE(QXCIsDashboardWritable(10));
  EXPECT_EQ(0, HostResumeAllService("test:resume:2"));  // nothing paused any more
  EXPECT_EQ(0, QXCServiceManage("etcd", kServiceStop));
  EXPECT_EQ(0, QXCServiceManage("sleeper", kServiceStop));
}

TEST_F(ServiceTest, ClusterSwitch) {
  // The new host root holds no earlier choice, so this also pins down the default: disabled.
  EXPECT_EQ(0, QXCIsEnabled());
  ASSERT_EQ(0, QXCEnable());
  EXPECT_EQ(1, QXCIsEnabled());
  ASSERT_EQ(0, QXCDisable());
  EXPECT_EQ(0, QXCIsEnabled());
  EXPECT_EQ(0, QXCDisable());
}

}  // namespace
// A member with TLS peers: clients only on loopback even when older
// settings name another address, peers only with a certificate of the
// cluster's CA that its revocation list does not name.
TEST_F(ServiceTest, EtcdWithTlsPeersServesOnlyLoopbackClientsAndCertifiedPeers) {
  const std::string port = std::to_string(Testing::FreeLoopbackPort());
  const std::string peer_port = std::to_string(Testing::FreeLoopbackPort());
  const std::string client = "http://127.0.0.1:" + port;
  const std::string peer = "https://127.0.0.1:" + peer_port;
  ASSERT_TRUE(talvenor::WriteFileAtomic(
      root_ + "/etc/talvenor/host.conf",
      "host_id=0b5d1a6e-1111-4a4a-9b9b-0000000000bb\netcd_client_url=" + client +
          "\netcd_listen_client_urls=" + client + ",http://127.0.0.2:" + port +
          "\netcd_peer_url=" + peer + "\netcd_listen_peer_urls=" + peer + "\n",
      0644));
  // The order matters: the CA issues the peer certificate, and etcd needs both in place when it
  // starts with an https peer address.
  ASSERT_EQ(0, ClusterCaCreate());
  ASSERT_EQ(0, ClusterCaIssuePeerCert("127.0.0.1"));
  ASSERT_EQ(0, QXCServiceManage("etcd", kServiceStart));
  ASSERT_TRUE(QXCIsDashboardWritable(10));
  auto run = [](std::vector<std::string> args) {
    std::string cmd;
    // Each argument goes in single quotes, so none may contain one. std::system returns a wait
    // status and not the bare exit code, which is why results are only compared with 0.
    for (const auto& a : args) cmd += "'" + a + "' ";
    return std::system((cmd + ">/dev/null 2>&1").c_str());
  };
  const std::string curl = "/usr/bin/curl";
  const std::string dir = ClusterCaDir();
  // The other address does not answer; plain or certless peers get nothing.
  EXPECT_NE(0, run({curl, "-sf", "--max-time", "5", "http://127.0.0.2:" + port + "/health"}));
  EXPECT_EQ(0, run({curl, "-sf", "--max-time", "5", client + "/health"}));
  EXPECT_NE(0, run({curl, "-sf", "--max-time", "5", "http://127.0.0.1:" + peer_port + "/members"}));
  // With -k curl accepts whatever certificate the server shows, so a failure here comes from etcd
  // turning away a client that has none.
  EXPECT_NE(0, run({curl, "-skf", "--max-time", "5", peer + "/members"}));
  // A certificate of another CA is refused, the member's own accepted.
  CertPair other_ca, other;
  ASSERT_TRUE(ClusterCaMake(&other_ca));
  // Issued for the same address as the member's own certificate, so that the issuer is what sets
  // the two apart.
  ASSERT_TRUE(ClusterCaIssue(other_ca, "127.0.0.1", &other));
  ASSERT_TRUE(talvenor::WriteFileAtomic(root_ + "/other.pem", other.cert, 0600));
  ASSERT_TRUE(talvenor::WriteFileAtomic(root_ + "/other.key", other.key, 0600));
  auto with = [&](const std::string& cert, const std::string& key) {
    // The server is checked against the cluster's CA in both calls and just the client's pair
    // changes. The second call succeeding shows that the first failed because of its certificate,
    // not because of the connection.
    return run({curl, "-sf", "--http1.1", "--max-time", "5", "--cacert", dir + "/ca.pem", "--cert",
                cert, "--key", key, peer + "/members"});
  };
  EXPECT_NE(0, with(root_ + "/other.pem", root_ + "/other.key"));
  EXPECT_EQ(0, with(dir + "/peer.pem", dir + "/peer.key"));
  ASSERT_EQ(0, QXCServiceManage("etcd", kServiceStop));
}

}  // namespace UlvoQXC
