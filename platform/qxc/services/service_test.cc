#include "qxc/services/service.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>
#include <vector>

#include "qxc/services/agent_alive.h"
#include "qxc/ca/cluster_ca.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/failover/guest_fence.h"
#include "qxc/failover/liveness.h"
#include "qxc/services/self_fence.h"
#include "qxc/services/service_defs.h"
#include "qxc/services/service_notify.h"
#include "qxc/services/service_supervisor.h"
#include "qxc/services/supervisor_watch.h"
#include "qxc/store/faults.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "testing/etcd_fixture.h"

namespace UlvoQXC {
namespace {

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qxc-svc-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root_ = tmpl;
    talvenor::SetHostRoot(root_);
    std::filesystem::create_directories(root_ + "/etc/talvenor");
    // The test's own lines ("ended right after its start" names the
    // service) go where a failure's message reads them.
    std::filesystem::create_directories(root_ + "/var/log");
    talvenor::SetLogFile(root_ + "/var/log/talvenor.log");
    std::string client = "http://127.0.0.1:" + std::to_string(Testing::FreeLoopbackPort());
    std::string peer = "http://127.0.0.1:" + std::to_string(Testing::FreeLoopbackPort());
    ASSERT_TRUE(talvenor::WriteFileAtomic(
        root_ + "/etc/talvenor/host.conf",
        "host_id=0b5d1a6e-1111-4a4a-9b9b-0000000000bb\netcd_cluster_token=tok-s3cret\n"
        "etcd_client_url=" +
            client + "\netcd_peer_url=" + peer + "\nstatekeeper_bin=" + root_ + "/missing\n",
        0644));
  }
  void TearDown() override {
    // Whatever a failed test left running goes too.
    for (const char* s : {"etcd", "sleeper", "flaky", "hostwatch", "diskexport", "guestevents",
                          "ulvoqxcd", "findhost", "ulvovncrelayd"}) {
      int pid = QXCServicePid(s);
      if (pid > 0) kill(pid, SIGKILL);
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Every service's own log, for a failure's message.
  std::string ServiceLogs() const {
    std::string out;
    std::error_code ec;
    std::vector<std::filesystem::path> files = {root_ + "/var/log/talvenor.log"};
    for (const auto& e : std::filesystem::directory_iterator(root_ + "/var/log/talvenor", ec))
      files.push_back(e.path());
    for (const auto& f : files) {
      std::ifstream in(f);
      std::string text;
      // Our own lines (file and line named), not a daemon's chatter.
      for (std::string line; std::getline(in, line);)
        if (line.find(".cc:") != std::string::npos) text += line + "\n";
      if (text.size() > 4096) text = "..." + text.substr(text.size() - 4096);
      out += "\n--- " + f.filename().string() + "\n" + text;
    }
    return out;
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
  EXPECT_EQ(std::string::npos, read_proc("cmdline").find("tok-s3cret"));
  EXPECT_NE(std::string::npos, read_proc("environ").find("ETCD_INITIAL_CLUSTER_TOKEN=tok-s3cret"));
  // Its runtime gets one processor unless the host says otherwise.
  EXPECT_NE(std::string::npos, read_proc("environ").find(std::string("GOMAXPROCS=1") + '\0'));

  ASSERT_TRUE(QXCIsDashboardWritable(10));
  DB::Dashboard host(DB::DashCate::Host, DB::DBLocalhostID());
  Json::Value obj;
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
  for (const auto& c : cases) {
    EXPECT_EQ(c.rc, QXCServiceManage(c.service, c.action)) << c.service << " " << c.action;
  }

  QXCServiceRegister("sleeper", [] { return std::vector<std::string>{"/bin/sleep", "300"}; });
  ASSERT_EQ(0, QXCServiceManage("sleeper", kServiceStart));
  int pid = QXCServicePid("sleeper");
  ASSERT_GT(pid, 0);
  // A daemon in a session of its own.
  EXPECT_NE(getsid(0), getsid(pid));
  ASSERT_EQ(0, QXCServiceManage("sleeper", kServiceStop));
  EXPECT_EQ(1, QXCServiceManage("sleeper", kServiceStatus));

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
  ASSERT_EQ(0, HostPauseAllService("test:pause:2"));
  ASSERT_EQ(0, HostResumeAllService("test:resume:1"));
  EXPECT_EQ(0, QXCServiceManage("sleeper", kServiceStatus));
  EXPECT_EQ(0, QXCServiceManage("etcd", kServiceStatus));
  EXPECT_TRUE(QXCIsDashboardWritable(10));
  EXPECT_EQ(0, HostResumeAllService("test:resume:2"));  // nothing paused any more
  EXPECT_EQ(0, QXCServiceManage("etcd", kServiceStop));
  EXPECT_EQ(0, QXCServiceManage("sleeper", kServiceStop));
}

// A program of a fake agent under the root: it runs (as sleep) until it is
// stopped, with its own path as its argv[0], as the service manager checks.
std::string FakeAgent(const std::string& root, const std::string& name) {
  std::filesystem::create_directories(root + "/fake");
  std::string path = root + "/fake/" + name;
  talvenor::WriteFileAtomic(path, "#!/bin/bash\nexec -a \"$0\" /bin/sleep 300\n", 0755);
  return path;
}

// Polls `pred` every 100 ms for at most `seconds`.
template <class Pred>
bool WaitFor(Pred pred, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The service manager's end of a notify socket (a datagram socket at
// `path`), as it hands it to the host's unit.
class ManagerSocket {
 public:
  explicit ManagerSocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~ManagerSocket() {
    if (fd_ >= 0) close(fd_);
  }
  ManagerSocket(const ManagerSocket&) = delete;
  ManagerSocket& operator=(const ManagerSocket&) = delete;
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }
  // The next datagram within `ms` ("" none).
  std::string Heard(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return std::string();
    char buf[256];
    const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  // Forgets what was sent so far.
  void Drain() {
    while (!Heard(0).empty()) {
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST_F(ServiceTest, SupervisorStartsADeadServiceAgainWithBackOff) {
  using Clock = ServiceSupervisor::Clock;
  QXCServiceRegister("sleeper", [] { return std::vector<std::string>{"/bin/sleep", "300"}; });
  ASSERT_EQ(0, QXCServiceManage("sleeper", kServiceStart));
  ServiceSupervisor sup;
  const auto t0 = Clock::now();
  EXPECT_EQ(0, sup.Tick(t0));  // all running: nothing to do

  auto kill_and_wait = [](const char* service) {
    int pid = QXCServicePid(service);
    kill(pid, SIGKILL);
    return WaitFor([&] { return QXCServicePid(service) < 0; }, 5);
  };
  ASSERT_TRUE(kill_and_wait("sleeper"));
  EXPECT_EQ(std::vector<std::string>{"sleeper"}, QXCServicesDied());
  // The first death: started again at once.
  EXPECT_EQ(1, sup.Tick(t0));
  int pid = QXCServicePid("sleeper");
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(QXCServicesDied().empty());
  // The second in a row waits its back-off (1 s), then starts.
  ASSERT_TRUE(kill_and_wait("sleeper"));
  EXPECT_EQ(0, sup.Tick(t0 + std::chrono::milliseconds(500)));
  EXPECT_EQ(-1, QXCServicePid("sleeper"));
  EXPECT_EQ(1, sup.Tick(t0 + std::chrono::milliseconds(1500)));
  EXPECT_GT(QXCServicePid("sleeper"), 0);
  EXPECT_EQ(2, sup.Streak("sleeper"));
  // Running for a minute since: its streak is forgotten.
  EXPECT_EQ(0, sup.Tick(t0 + std::chrono::seconds(70)));
  EXPECT_EQ(0, sup.Streak("sleeper"));
  // The repeat went to the cluster log.
  std::vector<ClusterLogEntry> lines;
  ASSERT_EQ(0, ClusterLogRead(&lines));
  bool logged = false;
  for (const auto& l : lines) logged = logged || l.text.find("[sleeper]") != std::string::npos;
  EXPECT_TRUE(logged);

  // A stopped service is not started again, nor a paused one.
  ASSERT_EQ(0, QXCServiceManage("sleeper", kServiceStop));
  EXPECT_TRUE(QXCServicesDied().empty());
  EXPECT_EQ(0, QXCServiceRevive("sleeper"));
  EXPECT_EQ(0, sup.Tick(t0 + std::chrono::seconds(200)));
  EXPECT_EQ(-1, QXCServicePid("sleeper"));
  ASSERT_EQ(0, QXCServiceManage("sleeper", kServiceStart));
  ASSERT_EQ(0, HostPauseAllService("test:pause"));
  EXPECT_EQ(0, sup.Tick(t0 + std::chrono::seconds(300)));
  EXPECT_EQ(-1, QXCServicePid("sleeper"));
  ASSERT_EQ(0, HostResumeAllService("test:resume"));
  EXPECT_GT(QXCServicePid("sleeper"), 0);

  // A restart that fails leaves the service wanted: the next look (after
  // its back-off) tries again.
  static std::string flaky;
  flaky = "/bin/sleep";
  QXCServiceRegister("flaky", [] { return std::vector<std::string>{flaky, "300"}; });
  ASSERT_EQ(0, QXCServiceManage("flaky", kServiceStart));
  ASSERT_TRUE(kill_and_wait("flaky"));
  flaky = "/bin/false";
  EXPECT_EQ(0, sup.Tick(t0 + std::chrono::seconds(400)));
  EXPECT_EQ(std::vector<std::string>{"flaky"}, QXCServicesDied());
  EXPECT_EQ(0, sup.Tick(t0 + std::chrono::milliseconds(400500)));  // back-off
  flaky = "/bin/sleep";
  EXPECT_EQ(1, sup.Tick(t0 + std::chrono::seconds(402)));
  EXPECT_GT(QXCServicePid("flaky"), 0);
  EXPECT_EQ(0, QXCServiceManage("flaky", kServiceStop));
  EXPECT_EQ(0, QXCServiceManage("sleeper", kServiceStop));
}

TEST_F(ServiceTest, SupervisorEndsAHungAgentAndFencesWhileItsFencerCannotRun) {
  // The guest event service stands in as a sleeper: it writes no stamp of
  // its own, the test writes them for it.
  using Clock = ServiceSupervisor::Clock;
  const std::string program = FakeAgent(root_, "guestevents");
  {
    std::ofstream conf(root_ + "/etc/talvenor/host.conf", std::ios::app);
    conf << "guestevents_bin=" << program << "\n";
  }
  ASSERT_EQ(0, QXCServiceManage("guestevents", kServiceStart)) << ServiceLogs();
  std::vector<bool> hook;
  ServiceSupervisor sup;
  sup.SetFenceHook([&](bool fence) { hook.push_back(fence); });
  auto stamp = [&](int pid, int64_t age_ms) {
    std::filesystem::create_directories(root_ + "/run/talvenor/alive");
    ASSERT_TRUE(talvenor::WriteFileAtomic(
        root_ + "/run/talvenor/alive/guestevents",
        std::to_string(pid) + " " + std::to_string(AgentClockMs() - age_ms) + "\n", 0644));
  };
  const auto t0 = Clock::now();
  const auto hung = std::chrono::milliseconds(AgentHungAfterMs);
  const int first = QXCServicePid("guestevents");
  ASSERT_GT(first, 0);
  // A fresh stamp of its own: alive, however long it has run.
  stamp(first, 0);
  sup.Tick(t0);
  sup.Tick(t0 + 3 * hung);
  EXPECT_EQ(first, QXCServicePid("guestevents"));
  // A stale one: ended, then started again (by the same look or the next).
  auto replaced = [&](int pid, Clock::time_point now) {
    return WaitFor(
        [&] {
          sup.Tick(now);
          const int p = QXCServicePid("guestevents");
          return p > 0 && p != pid;
        },
        5);
  };
  stamp(first, AgentHungAfterMs + 1000);
  ASSERT_TRUE(replaced(first, t0 + 3 * hung)) << ServiceLogs();
  const int second = QXCServicePid("guestevents");
  // None of its own (the stamp is the last process's) for twice the
  // allowance after it was first seen: ended as well.
  sup.Tick(t0 + 4 * hung);
  EXPECT_EQ(second, QXCServicePid("guestevents"));
  ASSERT_TRUE(replaced(second, t0 + 6 * hung + std::chrono::seconds(1))) << ServiceLogs();
  EXPECT_TRUE(hook.empty());
  // It does not start again: after a few failed starts the host fences
  // itself, every look while that lasts; once it runs, the hook hears so.
  ASSERT_TRUE(talvenor::WriteFileAtomic(program, "#!/bin/bash\nexit 1\n", 0755));
  kill(QXCServicePid("guestevents"), SIGKILL);
  auto at = t0 + 10 * hung;
  for (int i = 0; i < 6; ++i, at += std::chrono::seconds(31)) {
    WaitFor([] { return QXCServicePid("guestevents") <= 0; }, 5);
    sup.Tick(at);
  }
  ASSERT_FALSE(hook.empty()) << ServiceLogs();
  EXPECT_TRUE(hook.back());
  FakeAgent(root_, "guestevents");
  WaitFor([] { return QXCServicePid("guestevents") <= 0; }, 5);
  EXPECT_EQ(1, sup.Tick(at));
  EXPECT_GT(QXCServicePid("guestevents"), 0);
  sup.Tick(at + std::chrono::seconds(1));
  EXPECT_FALSE(hook.back());
  EXPECT_EQ(0, QXCServiceManage("guestevents", kServiceStop));
}

// The service manager's watchdog hears "WATCHDOG=1" while the supervisor
// gives signs of life, and nothing once it hangs and cannot be ended: the
// host then fences itself (its host watch stops, giving up the lease).
// A supervisor that runs well again brings both back.
TEST_F(ServiceTest, WatchdogIsFedOnlyWhileTheSupervisorIsWell) {
  {
    std::ofstream conf(root_ + "/etc/talvenor/host.conf", std::ios::app);
    conf << "clusterd_bin=" << FakeAgent(root_, "ulvoqxcd") << "\n"
         << "hostwatch_bin=" << FakeAgent(root_, "hostwatch") << "\n"
         << "supervisor_hung_sec=1\n";
  }
  ASSERT_EQ(0, QXCServiceManage("ulvoqxcd", kServiceStart)) << ServiceLogs();
  ASSERT_EQ(0, QXCServiceManage("hostwatch", kServiceStart)) << ServiceLogs();
  const int first = QXCServicePid("ulvoqxcd");
  ASSERT_GT(first, 0);
  auto stamp = [&](int pid, int64_t age_ms) {
    std::filesystem::create_directories(root_ + "/run/talvenor/alive");
    ASSERT_TRUE(talvenor::WriteFileAtomic(
        root_ + "/run/talvenor/alive/ulvoqxcd",
        std::to_string(pid) + " " + std::to_string(AgentClockMs() - age_ms) + "\n", 0644));
  };
  // Fresh for as long as the test runs (a stamp ahead of the clock is of
  // age 0).
  stamp(first, -600000);

  // The manager's end of the notify socket.
  const std::string path = root_ + "/notify";
  ManagerSocket manager(path);
  ASSERT_TRUE(manager.bound());
  auto heard = [&](int ms) { return manager.Heard(ms); };
  auto drain = [&] { manager.Drain(); };

  // The watchdog as the manager hands it over, taken out of the
  // environment for the daemons this process starts.
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  setenv("WATCHDOG_USEC", "120000000", 1);
  setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
  const ServiceWatchdog watchdog = ServiceWatchdogTake();
  EXPECT_TRUE(watchdog.enabled());
  EXPECT_EQ(watchdog.interval_ms, 120000);
  EXPECT_EQ(nullptr, std::getenv("NOTIFY_SOCKET"));
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  setenv("WATCHDOG_USEC", "120000000", 1);
  setenv("WATCHDOG_PID", "1", 1);
  EXPECT_FALSE(ServiceWatchdogTake().enabled());  // another process's

  std::atomic<bool> stop{false};
  SupervisorWatchOptions options;
  options.fence_when_unended = UlvoQXC::GuestFenceNow;
  options.watchdog_socket = watchdog.socket;
  std::thread watch([&] { SupervisorWatchRun(stop, options); });
  EXPECT_EQ("WATCHDOG=1", heard(5000)) << ServiceLogs();

  // Hung, and SIGKILL does not end it: no more signs of life for the
  // manager, and the host fences itself.
  {
    std::ofstream(FaultFilePath()) << R"({"supervisor_kill": 1})";
    ASSERT_EQ(0, chmod(FaultFilePath().c_str(), 0600));
  }
  stamp(first, 10000);
  ASSERT_TRUE(WaitFor([] { return QXCServicePid("hostwatch") <= 0; }, 15)) << ServiceLogs();
  EXPECT_EQ(first, QXCServicePid("ulvoqxcd"));
  drain();
  EXPECT_EQ("", heard(2500));

  // It ends after all and a new one runs: fed again, the lease taken up
  // again.
  std::filesystem::remove(FaultFilePath());
  kill(first, SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return QXCServicePid("hostwatch") > 0; }, 10)) << ServiceLogs();
  EXPECT_NE(first, QXCServicePid("ulvoqxcd"));
  drain();
  EXPECT_EQ("WATCHDOG=1", heard(5000)) << ServiceLogs();
  stop.store(true);
  watch.join();
  EXPECT_EQ(0, QXCServiceManage("hostwatch", kServiceStop));
  EXPECT_EQ(0, QXCServiceManage("ulvoqxcd", kServiceStop));
}

// A supervisor that hangs for good and cannot be ended: each start of the
// host's unit (here: a host start and a watch, as `tvhostctl run` does)
// starts the host watch, which takes a lease, and the watch fences the host
// again seconds later. The third such self-fence within ten minutes holds
// the host out: said in the host log and the cluster log, the next start
// starts no host watch and takes no lease (the real host watch and store
// member of this build), while the watchdog is fed on so that the unit
// stops cycling. An administrator's start ends it: a new lease.
TEST_F(ServiceTest, RepeatedSelfFencesHoldTheHostOutUntilAnAdministratorStartsIt) {
  {
    std::ofstream conf(root_ + "/etc/talvenor/host.conf", std::ios::app);
    conf << "clusterd_bin=" << FakeAgent(root_, "ulvoqxcd") << "\n"
         << "findhost_bin=" << FakeAgent(root_, "findhost") << "\n"
         << "vncrelay_bin=" << FakeAgent(root_, "ulvovncrelayd") << "\n"
         << "libvirtd_bin=" << root_ << "/missing-libvirtd\n"
         << "supervisor_hung_sec=1\n";
  }
  ASSERT_EQ(0, access((ServiceDefs::OwnDir() + "/tvhostwatch").c_str(), X_OK));
  const std::string host_id = "0b5d1a6e-1111-4a4a-9b9b-0000000000bb";
  // The lease the host's heartbeat is written under ("" no heartbeat).
  auto beat_lease = [&] {
    EtcdClient etcd("", 2);
    std::string text;
    Json::Value beat;
    if (etcd.Get(HostHeartbeatKey(host_id), &text) != kEtcdOk || !talvenor::JsonParse(text, &beat))
      return std::string();
    return beat["lease"].asString();
  };
  auto text_of = [](const std::string& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto cluster_log_says = [](const std::string& words) {
    std::vector<ClusterLogEntry> lines;
    if (ClusterLogRead(&lines) != 0) return false;
    for (const auto& l : lines)
      if (l.text.find(words) != std::string::npos) return true;
    return false;
  };
  const std::string held_out_words =
      "fenced itself 3 times in 10 minutes because its service supervisor [ulvoqxcd] hung and "
      "could not be ended";

  ManagerSocket manager(root_ + "/notify");
  ASSERT_TRUE(manager.bound());
  SupervisorWatchOptions options;
  options.fence_when_unended = UlvoQXC::GuestFenceNow;
  options.watchdog_socket = manager.path();
  std::vector<std::pair<std::string, std::string>> steps;
  auto hear = [&](const std::string& service, const std::string& what) {
    steps.emplace_back(service, what);
  };

  // The host comes up well: the host watch beats under its lease.
  HostStartAllService("tvhostctl:run", hear);
  const int supervisor = QXCServicePid("ulvoqxcd");
  ASSERT_GT(supervisor, 0) << ServiceLogs();
  ASSERT_TRUE(WaitFor([&] { return !beat_lease().empty(); }, 15)) << ServiceLogs();

  // The supervisor hangs and SIGKILL does not end it.
  {
    std::ofstream(FaultFilePath()) << R"({"supervisor_kill": 1})";
    ASSERT_EQ(0, chmod(FaultFilePath().c_str(), 0600));
  }
  std::filesystem::create_directories(root_ + "/run/talvenor/alive");
  ASSERT_TRUE(talvenor::WriteFileAtomic(
      root_ + "/run/talvenor/alive/ulvoqxcd",
      std::to_string(supervisor) + " " + std::to_string(AgentClockMs() - 10000) + "\n", 0644));

  // Three runs of the unit, each started again after the watchdog went
  // unfed: each starts the host watch (a lease) and fences the host.
  std::atomic<bool> stop_last{false};
  std::thread last_run;
  struct Joined {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Joined() {
      stop.store(true);
      if (t.joinable()) t.join();
    }
  } joined{stop_last, last_run};
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    if (run > 1) {
      HostStartAllService("tvhostctl:run", hear);
      ASSERT_GT(QXCServicePid("hostwatch"), 0) << ServiceLogs();
    }
    EXPECT_FALSE(HostHeldOut());
    manager.Drain();
    std::atomic<bool> stop{false};
    // The third run goes on after its fence. In the first, the guest
    // event service's watcher fences for the same hang too: one
    // self-fence between them.
    std::vector<std::thread> watchers;
    if (run == 3)
      last_run = std::thread([&] { SupervisorWatchRun(stop_last, options); });
    for (int w = 0; w < (run == 1 ? 2 : run == 2 ? 1 : 0); ++w)
      watchers.emplace_back([&] { SupervisorWatchRun(stop, options); });
    const bool fenced = WaitFor([] { return QXCServicePid("hostwatch") <= 0; }, 15);
    // (Both watchers done with their fence.)
    if (run == 1) std::this_thread::sleep_for(std::chrono::seconds(1));
    stop.store(true);
    for (auto& t : watchers) t.join();
    ASSERT_TRUE(fenced) << ServiceLogs();
    EXPECT_EQ(supervisor, QXCServicePid("ulvoqxcd"));
    EXPECT_TRUE(WaitFor([&] { return SelfFencesRecent() == run; }, 2));
  }
  EXPECT_TRUE(HostHeldOut());
  EXPECT_NE(std::string::npos, text_of(root_ + "/var/log/talvenor.log").find(held_out_words))
      << ServiceLogs();
  // (A read of the cluster log may wait on its database behind the other
  // writers of a loaded machine: it is read again for a while.)
  EXPECT_TRUE(WaitFor([&] { return cluster_log_says(held_out_words); }, 10));
  // The run that held the host out feeds the watchdog on although the
  // supervisor still hangs: the unit is not started again (that would
  // mend nothing).
  manager.Drain();
  EXPECT_EQ("WATCHDOG=1", manager.Heard(3000)) << ServiceLogs();

  // A start of the host now starts no host watch, and says why.
  const std::string last_lease = beat_lease();  // the last run's, until it lapses
  steps.clear();
  HostStartAllService("tvhostctl:run", hear);
  EXPECT_EQ(-1, QXCServicePid("hostwatch"));
  bool told = false;
  for (const auto& [service, what] : steps)
    told = told || (service == "hostwatch" && what.rfind("not started: ", 0) == 0 &&
                    what.find(held_out_words) != std::string::npos &&
                    what.find("tvhostctl start") != std::string::npos);
  EXPECT_TRUE(told) << ::testing::PrintToString(steps);
  EXPECT_TRUE(cluster_log_says("Its services started again without the host watch"));
  // Nothing else brings it back: a revival, a start; and no lease is
  // taken in the store meanwhile.
  EXPECT_EQ(0, QXCServiceRevive("hostwatch"));
  EXPECT_EQ(-EPERM, QXCServiceManage("hostwatch", kServiceStart));
  for (int i = 0; i < 12; ++i) {
    const std::string lease = beat_lease();
    EXPECT_TRUE(lease.empty() || lease == last_lease) << lease << " after " << last_lease;
    EXPECT_EQ(-1, QXCServicePid("hostwatch"));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  stop_last.store(true);
  last_run.join();

  // An administrator's start (`tvhostctl start`) ends the hold-out: the
  // host watch runs and beats under a new lease.
  EXPECT_TRUE(HostHeldOutEnd("tvhostctl:start"));
  EXPECT_EQ(0, SelfFencesRecent());
  HostStartAllService("tvhostctl:start", hear);
  EXPECT_GT(QXCServicePid("hostwatch"), 0) << ServiceLogs();
  EXPECT_TRUE(WaitFor(
      [&] {
        const std::string lease = beat_lease();
        return !lease.empty() && lease != last_lease;
      },
      15))
      << ServiceLogs();
  EXPECT_FALSE(HostHeldOutEnd("tvhostctl:start"));  // nothing held it out any more

  std::filesystem::remove(FaultFilePath());
  kill(supervisor, SIGKILL);
  EXPECT_EQ(0, HostStopAllService("test:stop"));
}

TEST_F(ServiceTest, SupervisorBackOffDoublesUpToHalfAMinute) {
  const int want[] = {0, 1, 2, 4, 8, 16, 30, 30};
  for (int streak = 0; streak < 8; ++streak)
    EXPECT_EQ(want[streak], SupervisorBackoff(streak).count()) << streak;
}

// A member's agents start once what each needs is there, and the cluster
// daemon (the real tvsupervisor of this build) brings a killed one back.
TEST_F(ServiceTest, MemberAgentsStartWithTheirNeedsAndTheSupervisorKeepsThem) {
  std::ofstream conf(root_ + "/etc/talvenor/host.conf", std::ios::app);
  for (const char* a : {"hostwatch", "diskexport", "guestevents"})
    conf << a << "_bin=" << FakeAgent(root_, a) << "\n";
  // No libvirtd here: its start is only recorded.
  conf << "libvirtd_bin=" << root_ << "/missing-libvirtd\n";
  conf.close();
  ASSERT_EQ(0, access((ServiceDefs::OwnDir() + "/tvsupervisor").c_str(), X_OK));

  // Neither the store member, nor libvirtd, nor the host certificate yet:
  // only the supervisor runs.
  ASSERT_EQ(0, QXCMemberAgentsStart("test")) << ServiceLogs();
  EXPECT_GT(QXCServicePid("ulvoqxcd"), 0);
  EXPECT_TRUE(QXCServiceIsAlive("ulvoqxcd"));
  for (const char* a : {"hostwatch", "diskexport", "guestevents"})
    EXPECT_EQ(-1, QXCServicePid(a)) << a;
  EXPECT_EQ(0, QXCServiceManage("libvirtd", kServiceStatus));  // recorded

  ASSERT_EQ(0, QXCServiceManage("etcd", kServiceStart));
  ASSERT_EQ(0, ClusterCaCreate());
  ASSERT_EQ(0, ClusterCaIssueHostCert("127.0.0.1"));
  const int supervisor = QXCServicePid("ulvoqxcd");
  ASSERT_EQ(0, QXCMemberAgentsStart("test")) << ServiceLogs();
  ASSERT_EQ(0, QXCMemberAgentsStart("test")) << ServiceLogs();  // idempotent
  EXPECT_EQ(supervisor, QXCServicePid("ulvoqxcd"));
  const int watch = QXCServicePid("hostwatch");
  const int exports = QXCServicePid("diskexport");
  EXPECT_GT(watch, 0);
  EXPECT_GT(exports, 0);
  EXPECT_EQ(-1, QXCServicePid("guestevents"));  // libvirtd does not run

  // Killed agents run again within seconds, each a new daemon.
  kill(watch, SIGKILL);
  kill(exports, SIGKILL);
  EXPECT_TRUE(WaitFor(
      [&] {
        int w = QXCServicePid("hostwatch"), e = QXCServicePid("diskexport");
        return w > 0 && w != watch && e > 0 && e != exports;
      },
      10));

  // While a host stop moves its guests (every service still runs), the
  // host watch is not started again: its fresh heartbeat would end the
  // host's maintenance before its next start. The others are.
  HostStoppingBegin("test:stop");
  const int watch_then = QXCServicePid("hostwatch");
  const int exports_then = QXCServicePid("diskexport");
  kill(watch_then, SIGKILL);
  kill(exports_then, SIGKILL);
  EXPECT_TRUE(WaitFor(
      [&] {
        const int e = QXCServicePid("diskexport");
        return e > 0 && e != exports_then;
      },
      10));
  EXPECT_FALSE(QXCServiceIsAlive("hostwatch"));
  EXPECT_EQ(-ESHUTDOWN, QXCServiceManage("hostwatch", kServiceStart));
  HostStoppedEnd("test:start");
  EXPECT_TRUE(WaitFor([&] { return QXCServiceIsAlive("hostwatch"); }, 10)) << ServiceLogs();

  // A stop of the host ends the supervisor first: nothing comes back. Each
  // step is told as it happens, the daemon by its pid.
  std::vector<std::pair<std::string, std::string>> steps;
  auto hear = [&](const std::string& service, const std::string& what) {
    steps.emplace_back(service, what);
  };
  const int supervisor_now = QXCServicePid("ulvoqxcd");
  ASSERT_EQ(0, HostStopAllService("test:stop", hear));
  EXPECT_FALSE(QXCServiceIsAlive("ulvoqxcd"));
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps[0], std::make_pair(std::string("ulvoqxcd"),
                                     "stopping (pid " + std::to_string(supervisor_now) + ")"));
  for (size_t i = 0; i + 1 < steps.size(); i += 2) {
    EXPECT_EQ(steps[i].first, steps[i + 1].first);
    EXPECT_EQ(steps[i + 1].second, "stopped") << steps[i].first;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (const char* a : {"hostwatch", "diskexport", "ulvoqxcd", "etcd"})
    EXPECT_EQ(-1, QXCServicePid(a)) << a;

  // A pause too, and the resume brings the supervisor back with the rest.
  // (The host start answers the state daemon's missing program.)
  steps.clear();
  HostStartAllService("test:start", hear);
  EXPECT_GT(QXCServicePid("hostwatch"), 0);
  // The steps name what started with its pid, and what did not with why.
  auto told = [&](const std::string& service, const std::string& what) {
    return std::find(steps.begin(), steps.end(), std::make_pair(service, what)) != steps.end();
  };
  EXPECT_TRUE(told("etcd", "starting"));
  EXPECT_TRUE(told("etcd", "started (pid " + std::to_string(QXCServicePid("etcd")) + ")"));
  EXPECT_TRUE(told("hostwatch", "started (pid " + std::to_string(QXCServicePid("hostwatch")) + ")"));
  EXPECT_TRUE(told("statekeeper", "not started: No such file or directory"))
      << ::testing::PrintToString(steps);
  EXPECT_TRUE(told("guestevents", "waits for libvirtd"));
  EXPECT_GT(QXCServicePid("ulvoqxcd"), 0);
  ASSERT_EQ(0, HostPauseAllService("test:pause"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (const char* a : {"hostwatch", "diskexport", "ulvoqxcd", "etcd"})
    EXPECT_EQ(-1, QXCServicePid(a)) << a;
  ASSERT_EQ(0, HostResumeAllService("test:resume")) << ServiceLogs();
  EXPECT_GT(QXCServicePid("ulvoqxcd"), 0);
  EXPECT_GT(QXCServicePid("diskexport"), 0);
  ASSERT_EQ(0, HostStopAllService("test:stop"));
}

TEST_F(ServiceTest, ClusterSwitch) {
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
  ASSERT_EQ(0, ClusterCaCreate());
  ASSERT_EQ(0, ClusterCaIssuePeerCert("127.0.0.1"));
  ASSERT_EQ(0, QXCServiceManage("etcd", kServiceStart));
  ASSERT_TRUE(QXCIsDashboardWritable(10));
  auto run = [](std::vector<std::string> args) {
    std::string cmd;
    for (const auto& a : args) cmd += "'" + a + "' ";
    return std::system((cmd + ">/dev/null 2>&1").c_str());
  };
  const std::string curl = "/usr/bin/curl";
  const std::string dir = ClusterCaDir();
  // The other address does not answer; plain or certless peers get nothing.
  EXPECT_NE(0, run({curl, "-sf", "--max-time", "5", "http://127.0.0.2:" + port + "/health"}));
  EXPECT_EQ(0, run({curl, "-sf", "--max-time", "5", client + "/health"}));
  EXPECT_NE(0, run({curl, "-sf", "--max-time", "5", "http://127.0.0.1:" + peer_port + "/members"}));
  EXPECT_NE(0, run({curl, "-skf", "--max-time", "5", peer + "/members"}));
  // A certificate of another CA is refused, the member's own accepted.
  CertPair other_ca, other;
  ASSERT_TRUE(ClusterCaMake(&other_ca));
  ASSERT_TRUE(ClusterCaIssue(other_ca, "127.0.0.1", &other));
  ASSERT_TRUE(talvenor::WriteFileAtomic(root_ + "/other.pem", other.cert, 0600));
  ASSERT_TRUE(talvenor::WriteFileAtomic(root_ + "/other.key", other.key, 0600));
  auto with = [&](const std::string& cert, const std::string& key) {
    return run({curl, "-sf", "--http1.1", "--max-time", "5", "--cacert", dir + "/ca.pem", "--cert",
                cert, "--key", key, peer + "/members"});
  };
  EXPECT_NE(0, with(root_ + "/other.pem", root_ + "/other.key"));
  EXPECT_EQ(0, with(dir + "/peer.pem", dir + "/peer.key"));
  // Other certificates of the cluster's own CA are no store peers: QEMU's
  // export-client and migration pairs, a host pair named by its address.
  CertPair ca, export_client, migrate, host;
  ASSERT_TRUE(ClusterCaLoad(&ca));
  ASSERT_TRUE(ClusterCaIssueExportClient(ca, "127.0.0.1", &export_client));
  ASSERT_TRUE(ClusterCaIssueClient(ca, "127.0.0.1", kMigrateUnit, &migrate, true));
  ASSERT_TRUE(ClusterCaIssue(ca, "127.0.0.1", &host));
  for (const auto& [name, pair] : {std::pair<const char*, const CertPair*>{"export", &export_client},
                                   {"migrate", &migrate},
                                   {"host", &host}}) {
    ASSERT_TRUE(talvenor::WriteFileAtomic(root_ + "/" + name + ".pem", pair->cert, 0600));
    ASSERT_TRUE(talvenor::WriteFileAtomic(root_ + "/" + name + ".key", pair->key, 0600));
    EXPECT_NE(0, with(root_ + "/" + name + ".pem", root_ + "/" + name + ".key")) << name;
  }
  ASSERT_EQ(0, QXCServiceManage("etcd", kServiceStop));
  // A member whose peer pair is of an older issue (CN = its address) gets
  // it issued anew at the start, and its peers take it.
  ASSERT_TRUE(talvenor::WriteFileAtomic(dir + "/peer.pem", host.cert, 0644));
  ASSERT_TRUE(talvenor::WriteFileAtomic(dir + "/peer.key", host.key, 0600));
  ASSERT_EQ(0, QXCServiceManage("etcd", kServiceStart));
  EXPECT_NE(ClusterCaPeerCert(), host.cert);
  EXPECT_EQ(0, with(dir + "/peer.pem", dir + "/peer.key"));
  EXPECT_NE(0, with(root_ + "/host.pem", root_ + "/host.key"));
  ASSERT_EQ(0, QXCServiceManage("etcd", kServiceStop));
}

}  // namespace UlvoQXC
