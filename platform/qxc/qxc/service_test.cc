/*
 * Drives the service manager with daemons it really starts, inside a temporary host root. The
 * fixture writes the host configuration before any service call and kills leftover daemons before
 * it deletes the root. The tests cover etcd's life cycle and the data it keeps, error codes,
 * pausing and resuming, and the cluster switch. Throughout, a status of 0 means running and 1
 * means stopped.
 */
#include "qxc/service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "qxc/dashboard.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "testing/etcd_fixture.h"

namespace UlvoQXC {
namespace {

// Gives each test a root, ports and configuration of its own, so no daemon or record carries over
// from one test to the next.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qxc-svc-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root_ = tmpl;
    talvenor::SetHostRoot(root_);
    std::filesystem::create_directories(root_ + "/etc/talvenor");
    // Free ports keep this etcd apart from one that already runs on the machine.
    std::string client = "http://127.0.0.1:" + std::to_string(Testing::FreeLoopbackPort());
    std::string peer = "http://127.0.0.1:" + std::to_string(Testing::FreeLoopbackPort());
    // statekeeper_bin names a file that does not exist; the -ENOENT case in OtherServicesAndErrors
    // relies on it.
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
      // The pids are asked for while the root still exists, since etcd's pid file lies under it.
      int pid = QXCServicePid(s);
      // A stopped service has pid -1, and kill with -1 would signal every process this user may
      // signal.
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
    // Both files separate their entries with NUL bytes. Reading through iterators into a
    // std::string keeps those bytes, so find searches past the first entry.
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Other users can normally read a process's command line, while its environment is restricted,
  // hence the token must appear only in the latter.
  EXPECT_EQ(std::string::npos, read_proc("cmdline").find("tok-s3cret"));
  EXPECT_NE(std::string::npos, read_proc("environ").find("ETCD_INITIAL_CLUSTER_TOKEN=tok-s3cret"));

  ASSERT_TRUE(QXCIsDashboardWritable(10));
  DB::Dashboard host(DB::DashCate::Host, DB::DBLocalhostID());
  Json::Value obj;
  obj[DB::_k::hostname] = "nas-1";
  // Stored now so that the read after the stop and restart can prove that the data was kept on
  // disk.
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
  // Each row is one call and its expected code: an unknown name, a name with a path in it, an
  // unknown action, a missing program, and the status of a known service that is not running.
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
  for (const auto& c : cases) {
    EXPECT_EQ(c.rc, QXCServiceManage(c.service, c.action)) << c.service << " " << c.action;
  }

  // The registered callback supplies the argument vector, program first.
  QXCServiceRegister("sleeper", [] { return std::vector<std::string>{"/bin/sleep", "300"}; });
  ASSERT_EQ(0, QXCServiceManage("sleeper", kServiceStart));
  int pid = QXCServicePid("sleeper");
  ASSERT_GT(pid, 0);
  // A daemon in a session of its own.
  EXPECT_NE(getsid(0), getsid(pid));
  ASSERT_EQ(0, QXCServiceManage("sleeper", kServiceStop));
  EXPECT_EQ(1, QXCServiceManage("sleeper", kServiceStatus));

  QXCServiceRegister("dies", [] { return std::vector<std::string>{"/bin/false"}; });
  // /bin/false exits at once, so the start has to notice the early death instead of reporting
  // success.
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
  // Only etcd runs at this second pause. If its list replaced the first one, the resume would
  // leave sleeper stopped and the status check below would fail.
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
  EXPECT_EQ(0, QXCIsEnabled());
  ASSERT_EQ(0, QXCEnable());
  EXPECT_EQ(1, QXCIsEnabled());
  ASSERT_EQ(0, QXCDisable());
  EXPECT_EQ(0, QXCIsEnabled());
  // Disabling a cluster that is already disabled succeeds.
  EXPECT_EQ(0, QXCDisable());
}

}  // namespace
}  // namespace UlvoQXC
