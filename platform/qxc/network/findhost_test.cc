#include "qxc/network/findhost.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"

namespace UlvoQXC {
namespace {

namespace fs = std::filesystem;

// A free UDP port of the loopback address.
int FreeUdpPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// A host root with host.conf and the NAS OS version file; a responder on a
// free port of its own.
class Findhost : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvfindhostXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    talvenor::SetHostRoot(root_);
    port_ = FreeUdpPort();
    fs::create_directories(root_ + "/etc/talvenor");
    fs::create_directories(root_ + "/etc.defaults");
    Conf("");
    std::ofstream(root_ + "/etc.defaults/VERSION")
        << "majorversion=\"7\"\nminorversion=\"2\"\nbuildnumber=\"24100\"\n";
  }
  void TearDown() override {
    Stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void Conf(const std::string& extra) {
    std::ofstream(root_ + "/etc/talvenor/host.conf")
        << "hostname=nas-a\nserial=TV0001\nhttp_port=5000\nhttps_port=5001\nfindhost_port="
        << port_ << "\n"
        << extra;
  }
  void Serve() {
    server_ = std::thread([this] { rc_ = FindhostServe(stop_); });
    // The responder is up once it answers.
    for (int i = 0; i < 50; ++i) {
      std::vector<Json::Value> found;
      if (FindhostSearch(1, 1, &found, {"127.0.0.1"}, port_) == 0 && !found.empty()) return;
    }
  }
  void Stop() {
    stop_ = true;
    if (server_.joinable()) server_.join();
  }

  std::string root_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread server_;
  int rc_ = -1;
};

TEST_F(Findhost, RecordNamesTheHost) {
  Json::Value r = FindhostRecord("127.0.0.1");
  EXPECT_EQ(r["sn"].asString(), "TV0001");
  EXPECT_EQ(r["ip"].asString(), "127.0.0.1");
  EXPECT_EQ(r["hostname"].asString(), "nas-a");
  EXPECT_EQ(r["buildnum"].asUInt(), 24100u);
  EXPECT_EQ(r["version"].asString(), "7.2");
  EXPECT_EQ(r["http"].asInt(), 5000);
  EXPECT_EQ(r["https"].asInt(), 5001);
  // Loopback's address is the kernel's own, held for good: no lease.
  EXPECT_FALSE(r["dhcp"].asBool());
  // https off, version file unreadable.
  Conf("https_port=-1\n");
  fs::remove(root_ + "/etc.defaults/VERSION");
  r = FindhostRecord("");
  EXPECT_EQ(r["https"].asInt(), 0);
  EXPECT_EQ(r["buildnum"].asUInt(), 0u);
  EXPECT_EQ(r["version"].asString(), "");
  EXPECT_FALSE(r["dhcp"].asBool());
}

TEST_F(Findhost, SearchGathersTheAnswerOnce) {
  Serve();
  std::vector<Json::Value> found;
  // Requests go out twice (interval 1 of 2 s); the host is listed once.
  ASSERT_EQ(FindhostSearch(2, 1, &found, {"127.0.0.1"}, port_), 0);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["sn"].asString(), "TV0001");
  EXPECT_EQ(found[0]["ip"].asString(), "127.0.0.1");
  EXPECT_FALSE(found[0].isMember("nonce"));
  // Settings are read for each answer.
  Conf("hostname=nas-b\n");
  ASSERT_EQ(FindhostSearch(1, 1, &found, {"127.0.0.1"}, port_), 0);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["hostname"].asString(), "nas-b");
  Stop();
  EXPECT_EQ(rc_, 0);
}

TEST_F(Findhost, ResponderIgnoresWhatIsNoRequest) {
  Serve();
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{0, 300000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port_));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char* bad[] = {"", "not json", "[1]", "{\"findhost\": 2, \"nonce\": \"a\"}",
                       "{\"findhost\": 1}", "{\"findhost\": 1, \"nonce\": 5}",
                       "{\"findhost\": 1, \"nonce\": "
                       "\"0123456789012345678901234567890123456789012345678901234567890123456789\"}"};
  char buf[2048];
  for (const char* b : bad) {
    ::sendto(fd, b, strlen(b), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    EXPECT_LT(::recv(fd, buf, sizeof(buf), 0), 0) << b;
  }
  const std::string good = "{\"findhost\": 1, \"nonce\": \"ab\"}";
  ::sendto(fd, good.data(), good.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
  ASSERT_GT(n, 0);
  Json::Value r;
  ASSERT_TRUE(talvenor::JsonParse(std::string(buf, static_cast<size_t>(n)), &r));
  EXPECT_EQ(r["nonce"].asString(), "ab");
  EXPECT_EQ(r["sn"].asString(), "TV0001");
  ::close(fd);
}

TEST_F(Findhost, SecondResponderWaitsForTheFirst) {
  Serve();
  std::atomic<bool> stop2{false};
  int rc2 = -1;
  std::thread second([&] { rc2 = FindhostServe(stop2); });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  std::vector<Json::Value> found;
  ASSERT_EQ(FindhostSearch(1, 1, &found, {"127.0.0.1"}, port_), 0);
  EXPECT_EQ(found.size(), 1u);
  Stop();
  // The second takes over once the first ended.
  bool answered = false;
  for (int i = 0; i < 5 && !answered; ++i) {
    answered = FindhostSearch(1, 1, &found, {"127.0.0.1"}, port_) == 0 && found.size() == 1;
  }
  EXPECT_TRUE(answered);
  stop2 = true;
  second.join();
  EXPECT_EQ(rc2, 0);
}

}  // namespace
}  // namespace UlvoQXC
