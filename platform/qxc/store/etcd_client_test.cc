#include "qxc/store/etcd_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/etcd_fixture.h"
#include "testing/process_stop.h"

namespace UlvoQXC {
namespace {

using Clock = std::chrono::steady_clock;

// The local ports of the IPv4 TCP sockets of this network namespace that
// lead to 127.0.0.1:`port` (any state: a connection this side closed
// stays listed while it waits out its time).
std::set<unsigned> ClientPortsTo(unsigned port) {
  std::set<unsigned> ports;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote;
    f >> slot >> local >> remote;
    // "0100007F:1F90": address and port in hexadecimal.
    if (remote.size() != 13 || remote.substr(0, 8) != "0100007F") continue;
    if (std::stoul(remote.substr(9), nullptr, 16) != port) continue;
    ports.insert(std::stoul(local.substr(9), nullptr, 16));
  }
  return ports;
}

unsigned PortOf(const std::string& url) {
  return static_cast<unsigned>(std::stoul(url.substr(url.rfind(':') + 1)));
}

class EtcdClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(etcd_.Start()); }
  Testing::EtcdFixture etcd_;
};

TEST_F(EtcdClientTest, TheOwnMembersCallsOfAThreadShareOneConnection) {
  const unsigned port = PortOf(etcd_.client_url());
  EtcdClient own;  // the host's own member
  ASSERT_EQ(own.Put("/conn/k", "v"), kEtcdOk);
  const std::set<unsigned> before = ClientPortsTo(port);
  std::string value;
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(own.Put("/conn/k", std::to_string(i)), kEtcdOk);
    ASSERT_EQ(own.Get("/conn/k", &value), kEtcdOk);
    ASSERT_EQ(value, std::to_string(i));
    // Other clients of the member on the same thread use it too.
    ASSERT_EQ(EtcdClient("", 2).Ping(), kEtcdOk);
  }
  std::set<unsigned> opened;
  for (unsigned p : ClientPortsTo(port))
    if (!before.count(p)) opened.insert(p);
  EXPECT_LE(opened.size(), 1u) << opened.size() << " connections opened for 90 calls";
}

TEST_F(EtcdClientTest, ALateAnswerOfAPausedMemberIsNeverTakenForTheNextCall) {
  EtcdClient own("", 1);
  ASSERT_EQ(own.Put("/late/a", "A"), kEtcdOk);
  ASSERT_EQ(own.Put("/late/b", "B"), kEtcdOk);
  std::string value;
  ASSERT_EQ(own.Get("/late/a", &value), kEtcdOk);  // the connection is open
  ASSERT_TRUE(Testing::StopProcess(etcd_.pid()));
  const auto t0 = Clock::now();
  EXPECT_EQ(own.Get("/late/a", &value), kEtcdUnreachable);
  const auto waited = Clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(3));
  ASSERT_EQ(kill(etcd_.pid(), SIGCONT), 0);
  // The member now answers the first read as well; this call hears its own.
  value.clear();
  ASSERT_EQ(own.Get("/late/b", &value), kEtcdOk);
  EXPECT_EQ(value, "B");
  ASSERT_EQ(own.Get("/late/a", &value), kEtcdOk);
  EXPECT_EQ(value, "A");
}

TEST_F(EtcdClientTest, AMemberThatEndedIsFoundAtOnceOnTheKeptConnection) {
  EtcdClient own("", 5);
  ASSERT_EQ(own.Ping(), kEtcdOk);
  const pid_t pid = etcd_.pid();
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  // Ended (its sockets closed) once it is a zombie; the fixture reaps it.
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    std::ifstream in(stat);
    std::string text;
    std::getline(in, text);
    const size_t paren = text.rfind(')');
    ended = paren != std::string::npos && text.size() > paren + 2 && text[paren + 2] == 'Z';
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(ended);
  // Refused at once, not after the call's time-out.
  const auto t0 = Clock::now();
  EXPECT_EQ(own.Ping(), kEtcdUnreachable);
  EXPECT_EQ(own.Put("/gone", "1"), kEtcdUnreachable);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(EtcdClientTest, AForkedChildCallsOnAConnectionOfItsOwn) {
  EtcdClient own;
  ASSERT_EQ(own.Put("/fork/parent", "0"), kEtcdOk);  // the parent's connection is open
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    EtcdClient in_child;
    int bad = 0;
    std::string value;
    for (int i = 0; i < 20; ++i) {
      bad += in_child.Put("/fork/child", std::to_string(i)) != kEtcdOk;
      bad += in_child.Get("/fork/child", &value) != kEtcdOk || value != std::to_string(i);
    }
    _exit(bad == 0 ? 0 : 1);
  }
  std::string value;
  int bad = 0;
  for (int i = 0; i < 20; ++i) {
    bad += own.Put("/fork/parent", std::to_string(i)) != kEtcdOk;
    bad += own.Get("/fork/parent", &value) != kEtcdOk || value != std::to_string(i);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(bad, 0);
  ASSERT_EQ(own.Get("/fork/child", &value), kEtcdOk);
  EXPECT_EQ(value, "19");
}

TEST_F(EtcdClientTest, ThreadsSharingOneClientEachHearTheirOwnAnswers) {
  const EtcdClient own;
  std::vector<std::thread> threads;
  std::vector<int> bad(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&own, &bad, t] {
      const std::string key = "/threads/" + std::to_string(t);
      std::string value;
      std::vector<EtcdKv> kvs;
      for (int i = 0; i < 25; ++i) {
        const std::string mine = std::to_string(t * 1000 + i);
        bad[t] += own.Put(key, mine) != kEtcdOk;
        bad[t] += own.Get(key, &value) != kEtcdOk || value != mine;
        bad[t] += own.GetPrefix(key, &kvs) != kEtcdOk || kvs.size() != 1 || kvs[0].value != mine;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

// A watch of many prefixes on one stream hears every one of them: the
// member's gateway must get all the create requests, however long the
// request is and however soon the first answers go out.
TEST_F(EtcdClientTest, AWatchOfManyPrefixesHearsEveryOne) {
  EtcdClient etcd;
  ASSERT_EQ(etcd.Put("/many/start", "x"), kEtcdOk);
  std::vector<EtcdKv> kvs;
  int64_t revision = 0;
  ASSERT_EQ(etcd.GetPrefix("/many/start", &kvs, false, &revision), kEtcdOk);
  for (size_t count : {3u, 5u, 12u}) {
    std::vector<std::string> prefixes;
    for (size_t i = 0; i < count; ++i)
      prefixes.push_back("/many/" + std::to_string(count) + "/category-" + std::to_string(i) + "/");
    // Changes from the watch's start revision on: one under each prefix.
    for (const auto& p : prefixes) ASSERT_EQ(etcd.Put(p + "k", "v"), kEtcdOk);
    std::set<std::string> seen;
    EtcdWatchControl control;
    std::atomic<bool> done{false};
    std::thread guard([&] {
      for (int i = 0; i < 200 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      control.Cut();
    });
    const int rc = etcd.Watch(prefixes, revision + 1,
                              [&](const std::vector<EtcdEvent>& ev) {
                                for (const auto& e : ev) seen.insert(e.kv.key);
                                return seen.size() < count;
                              },
                              &control);
    done = true;
    guard.join();
    EXPECT_EQ(rc, kEtcdOk) << count << " prefixes: " << seen.size() << " heard";
    EXPECT_EQ(seen.size(), count);
  }
  // More than one stream can ask for is refused, not half created.
  std::vector<std::string> too_many;
  for (int i = 0; i < 40; ++i) too_many.push_back("/many/40/category-" + std::to_string(i) + "/");
  EtcdWatchControl control;
  EXPECT_EQ(etcd.Watch(too_many, revision + 1, [](const std::vector<EtcdEvent>&) { return false; },
                       &control),
            kEtcdBadArgument);
}

}  // namespace
}  // namespace UlvoQXC
