#include "harness/harness.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "qxc/store/etcd_client.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"

namespace talvenor::test {
namespace {

namespace fs = std::filesystem;

// Two hosts with etcd only: the network, the roots and the store, without
// depending on apihost.
class HarnessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ClusterOptions o;
    o.hosts = 2;
    o.apihost = false;
    o.ipc_namespace = true;
    cluster_ = new Cluster(o);
    ASSERT_TRUE(cluster_->Up()) << cluster_->error();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  static Cluster* cluster_;
};
Cluster* HarnessTest::cluster_ = nullptr;

// Accepts one connection on `port` and writes `text` to it.
int ServeOnce(const std::string& addr, int port, const std::string& text) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(s, 1) != 0) return 2;
  int c = ::accept(s, nullptr, nullptr);
  if (c < 0) return 3;
  bool ok = ::write(c, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(c);
  ::close(s);
  return ok ? 0 : 4;
}

// Connects to addr:port (retrying while nobody listens yet) and reads all.
std::string ReadFrom(const std::string& addr, int port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
      std::string out;
      char buf[256];
      ssize_t n;
      while ((n = ::read(s, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
      ::close(s);
      return out;
    }
    ::close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return "";
}

TEST_F(HarnessTest, HostsReachEachOtherThroughTheBridge) {
  Cluster& c = *cluster_;
  pid_t server = c.SpawnIn(1, [&] { return ServeOnce(c.host(1).addr, 7100, "from-h1"); });
  ASSERT_GT(server, 0);
  Json::Value got;
  ASSERT_TRUE(c.RunInJson(
      0, [&] { return Json::Value(ReadFrom(c.host(1).addr, 7100)); }, &got));
  EXPECT_EQ(got.asString(), "from-h1");
  EXPECT_EQ(c.WaitChild(server), 0);
}

TEST_F(HarnessTest, RunInSeesTheHostRootAndReturnsTheExitCode) {
  Cluster& c = *cluster_;
  for (int i = 0; i < c.size(); ++i) {
    std::string root = c.host(i).root;
    EXPECT_EQ(c.RunIn(i, [&] { return RootPath("/etc/x") == root + "/etc/x" ? 42 : 1; }), 42);
    ASSERT_TRUE(fs::exists(root + "/etc/talvenor/host.conf"));
    EXPECT_EQ(fs::status(root + "/etc/talvenor/cluster.key").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(c.RunIn(0, [] { return ::raise(SIGKILL); }), -1);
}

TEST_F(HarnessTest, HostChildrenNeverHangBesideAThreadThatAllocates) {
  // A watch thread allocating without pause, as the test's watch loops do,
  // while the test forks host children that allocate: without the gate
  // about one child in 400 hangs on an allocator lock copied held. A child
  // not done within 10 s is killed and counted.
  Cluster& c = *cluster_;
  std::atomic<bool> done{false};
  std::thread churn = GatedWatch(done, std::chrono::milliseconds(0), [] {
    std::vector<std::string> v;
    for (int i = 0; i < 200; ++i) v.emplace_back(40 + i % 300, 'x');
  });
  // A few children at a time: each is forked alone (the gate), but their
  // runs and the waits for them overlap.
  constexpr int kChildren = 400;
  constexpr size_t kAtOnce = 6;
  struct Live {
    pid_t pid;
    std::chrono::steady_clock::time_point until;
  };
  // A zombie shows state Z in its stat; a live child anything else.
  const auto ended = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t at = text.rfind(')');
    return at == std::string::npos || text.compare(at, 3, ") Z") == 0;
  };
  std::vector<Live> live;
  int hung = 0;
  int started = 0;
  while (started < kChildren || !live.empty()) {
    while (started < kChildren && live.size() < kAtOnce) {
      const pid_t pid = c.SpawnIn(started % c.size(), [] {
        std::vector<std::string> v;
        for (int i = 0; i < 200; ++i) v.emplace_back(40 + i % 300, 'y');
        return 0;
      });
      ASSERT_GT(pid, 0);
      ++started;
      live.push_back({pid, std::chrono::steady_clock::now() + std::chrono::seconds(10)});
    }
    for (auto it = live.begin(); it != live.end();) {
      const bool done_now = ended(it->pid);
      if (!done_now && std::chrono::steady_clock::now() < it->until) {
        ++it;
        continue;
      }
      if (!done_now) {
        ::kill(it->pid, SIGKILL);
        ++hung;
      }
      c.WaitChild(it->pid);
      it = live.erase(it);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  done = true;
  churn.join();
  EXPECT_EQ(hung, 0);
}

TEST_F(HarnessTest, EachHostKeepsItsOwnIpcNamespace) {
  Cluster& c = *cluster_;
  const key_t key = 0x7456;
  auto exists = [&](int host) {
    return c.RunIn(host, [&] { return ::msgget(key, 0) >= 0 ? 1 : 0; });
  };
  ASSERT_EQ(c.RunIn(0, [&] { return ::msgget(key, IPC_CREAT | 0600) >= 0 ? 0 : 1; }), 0);
  EXPECT_EQ(exists(0), 1) << "the namespace outlives the child that made the queue";
  EXPECT_EQ(exists(1), 0);
  EXPECT_LT(::msgget(key, 0), 0) << "the test's own namespace does not see it";
}

// "net:[<inode>]" of a namespace file, as /proc/<pid>/ns/ links read.
std::string NsLink(const char* type, const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return "missing " + file;
  return std::string(type) + ":[" + std::to_string(st.st_ino) + "]\n";
}

TEST_F(HarnessTest, ExecInRunsAProgramInTheHostsNamespacesWithItsEnvironment) {
  Cluster& c = *cluster_;
  for (int i = 0; i < c.size(); ++i) {
    const HostInfo& h = c.host(i);
    std::string out;
    EXPECT_EQ(c.ExecIn(i, {"readlink", "/proc/self/ns/net"}, &out), 0);
    EXPECT_EQ(out, NsLink("net", "/run/netns/" + h.netns)) << "host " << i;
    EXPECT_EQ(c.ExecIn(i, {"/usr/bin/readlink", "/proc/self/ns/ipc"}, &out), 0);
    EXPECT_EQ(out, NsLink("ipc", h.ipcns)) << "host " << i;
    EXPECT_EQ(c.ExecIn(i, {"/usr/bin/env"}, &out), 0);
    EXPECT_NE(out.find("\nTALVENOR_ROOT=" + h.root + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nTALVENOR_LOG_FILE=" + h.log_file + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nPATH="), std::string::npos) << "the test's own environment: " << out;
  }
  // Exit codes, standard error and input as a child's of RunIn.
  struct Case {
    std::vector<std::string> argv;
    int rc;
    const char* out;  // what the output holds
  } cases[] = {
      {{"/bin/sh", "-c", "echo to-out; echo to-err >&2; exit 42"}, 42, "to-out\nto-err\n"},
      {{"/bin/cat"}, 0, ""},  // its input is empty, not the test's
      {{"/bin/sh", "-c", "kill -9 $$"}, -1, ""},
      {{"/nonexistent/program"}, 127, ""},
      {{"no-such-program-on-the-path"}, 127, ""},
  };
  for (const auto& k : cases) {
    std::string out = "unset";
    EXPECT_EQ(c.ExecIn(1, k.argv, &out), k.rc) << k.argv[0];
    EXPECT_EQ(out, k.out) << k.argv[0];
  }
  EXPECT_EQ(c.ExecIn(0, {"/bin/true"}), 0) << "without an output wanted";
}

TEST_F(HarnessTest, EtcdMembersFormOneClusterAndSurviveARestart) {
  Cluster& c = *cluster_;
  // Host records were written through host 0 and are read on host 1.
  // (Members also publish parts of their own records: only the record
  // objects are counted.)
  std::string range =
      R"({"key":"L3RhbHZlbm9yL2Rhc2hib2FyZC9Ib3N0Lw==","range_end":"L3RhbHZlbm9yL2Rhc2hib2FyZC9Ib3N0MA==","keys_only":true})";
  CallResult r = c.Http(1, c.host(1).etcd_client_url + "/v3/kv/range", &range);
  ASSERT_TRUE(r.transport_ok);
  int objects = 0;
  for (const auto& kv : r.body["kvs"]) {
    std::string key;
    ASSERT_TRUE(UlvoQXC::Base64Decode(kv["key"].asString(), &key)) << r.raw;
    if (key.size() > 7 && key.compare(key.size() - 7, 7, "/object") == 0) ++objects;
  }
  EXPECT_EQ(objects, 2) << r.raw;

  std::string body = "{}";
  r = c.Http(1, c.host(1).etcd_client_url + "/v3/cluster/member/list", &body);
  EXPECT_EQ(r.body["members"].size(), 2u) << r.raw;

  c.Kill(1);
  EXPECT_FALSE(c.Http(0, c.host(1).etcd_client_url + "/health", nullptr, {}, 2).transport_ok);
  ASSERT_TRUE(c.Start(1)) << c.error();
  r = c.Http(0, c.host(1).etcd_client_url + "/health");
  EXPECT_EQ(r.body.get("health", "").asString(), "true") << r.raw;
}

// True when the process no longer runs (absent, or a zombie not yet reaped
// by its new parent).
bool Gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  // getline, not a stream iterator: a read of a process that just ended
  // fails (ESRCH), which the iterator would throw.
  std::string stat;
  std::getline(in, stat);
  size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

TEST(HarnessTeardown, RemovesEverythingAndCleansLeftoversOfDeadRuns) {
  ClusterOptions o;
  o.hosts = 1;
  o.apihost = false;
  o.etcd_via_service = false;  // the harness's own way of running etcd
  std::string ns, root, loop;
  pid_t etcd = -1;
  {
    Cluster c(o);
    ASSERT_TRUE(c.Up()) << c.error();
    ns = c.host(0).netns;
    root = c.host(0).root;
    etcd = c.host(0).etcd_pid;
    ASSERT_TRUE(fs::exists("/run/netns/" + ns));
    c.SpawnIn(0, [] {
      ::pause();
      return 0;
    });
    // A guest's loop device over a disk file of a volume mounted in the
    // root, left attached (a host that died with its guest running).
    const std::string vol = root + "/volume1";
    fs::create_directories(vol);
    ASSERT_EQ(::mount("tmpfs", vol.c_str(), "tmpfs", 0, "size=8m"), 0);
    std::ofstream(vol + "/disk.qcow2").close();
    fs::resize_file(vol + "/disk.qcow2", 1 << 20);
    FILE* out = ::popen(("losetup --find --show " + vol + "/disk.qcow2").c_str(), "r");
    ASSERT_NE(out, nullptr);
    char line[64] = {0};
    if (!::fgets(line, sizeof(line), out)) line[0] = 0;
    ::pclose(out);
    loop = line;
    while (!loop.empty() && loop.back() == '\n') loop.pop_back();
    ASSERT_EQ(loop.rfind("/dev/loop", 0), 0u) << loop;
  }
  EXPECT_FALSE(fs::exists("/run/netns/" + ns));
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(Gone(etcd));
  // Its volume gone, the loop device is gone too (not left serving a file
  // no root names any more).
  std::ifstream backing("/sys/block/" + loop.substr(5) + "/loop/backing_file");
  std::string served;
  std::getline(backing, served);
  EXPECT_EQ(served.find("disk.qcow2"), std::string::npos) << loop << " serves " << served;

  // A start that fails half-way leaves nothing behind either.
  std::string saved = BuildDir();
  ::setenv("TALVENOR_BUILD_DIR", (fs::temp_directory_path() / "no-such-build").c_str(), 1);
  o.apihost = true;
  {
    Cluster c(o);
    ::setenv("TALVENOR_BUILD_DIR", saved.c_str(), 1);
    EXPECT_FALSE(c.Up());
    EXPECT_NE(c.error().find("apihost not found"), std::string::npos) << c.error();
    ASSERT_EQ(c.size(), 1);
    EXPECT_FALSE(fs::exists("/run/netns/" + c.host(0).netns));
    EXPECT_FALSE(fs::exists(c.host(0).root));
  }

  // Leftovers named after a process that is gone are removed; those of a
  // live process are kept.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  std::string tmp = fs::temp_directory_path().string();
  std::string gone_ns = "tvh" + std::to_string(dead) + "c0h0";
  std::string live_dir = tmp + "/tvh1c0.keep";
  ASSERT_EQ(::system(("ip netns add " + gone_ns).c_str()), 0);
  fs::create_directories(tmp + "/tvh" + std::to_string(dead) + "c0.x/h0");
  fs::create_directories(live_dir);
  Cluster::CleanLeftovers();
  EXPECT_FALSE(fs::exists("/run/netns/" + gone_ns));
  EXPECT_FALSE(fs::exists(tmp + "/tvh" + std::to_string(dead) + "c0.x"));
  EXPECT_TRUE(fs::exists(live_dir));
  fs::remove_all(live_dir);
}

}  // namespace
}  // namespace talvenor::test
