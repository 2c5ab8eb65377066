#include "guestlib/instance/console_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "talvenor/hostroot.h"

namespace UlvoQXC {
namespace {

namespace fs = std::filesystem;

constexpr char kGuest[] = "0c7e2a31-5b6d-4e8f-9a1b-2c3d4e5f6a7b";
constexpr char kOther[] = "1d8f3b42-6c7e-4f9a-8b2c-3d4e5f6a7b8c";

class RelayGrants : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in the relay daemon (talvenor::StopOnSignals): a peer that went
    // away is a failed write, not the end of the process.
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/tvrelayXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    talvenor::SetHostRoot(root_);
    fs::create_directories(root_ + "/etc/talvenor");
    Conf("");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void Conf(const std::string& text) { std::ofstream(root_ + "/etc/talvenor/host.conf") << text; }

  std::string root_;
};

TEST_F(RelayGrants, AGrantOpensItsGuestOnceUntilItExpires) {
  std::string token;
  long long expires = 0;
  ASSERT_EQ(VncRelayGrant(kGuest, &token, &expires), 0);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_GE(expires, static_cast<long long>(time(nullptr)) + 119);
  // Only digests are kept, in a file of root's alone.
  const std::string file = root_ + "/var/lib/talvenor/vncrelay/grants.json";
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find(token), std::string::npos) << text;
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(VncRelayTakeGrant(kOther, token), -EACCES);  // another guest's console
  EXPECT_EQ(VncRelayTakeGrant(kGuest, std::string(64, 'a')), -EACCES);
  EXPECT_EQ(VncRelayTakeGrant(kGuest, ""), -EACCES);
  EXPECT_EQ(VncRelayTakeGrant(kGuest, token), 0);
  EXPECT_EQ(VncRelayTakeGrant(kGuest, token), -EACCES);  // spent

  // Two grants stand side by side; an expired one opens nothing.
  std::string a, b;
  ASSERT_EQ(VncRelayGrant(kGuest, &a, &expires), 0);
  Conf("vncrelay_token_ttl=1\n");
  ASSERT_EQ(VncRelayGrant(kGuest, &b, &expires), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(VncRelayTakeGrant(kGuest, b), -EACCES);
  EXPECT_EQ(VncRelayTakeGrant(kGuest, a), 0);
}

TEST_F(RelayGrants, PortSetting) {
  EXPECT_EQ(VncRelayPort(), kVncRelayDefaultPort);
  const struct {
    const char* text;
    int port;
  } cases[] = {{"vncrelay_port=6001\n", 6001}, {"vncrelay_port=0\n", kVncRelayDefaultPort},
               {"vncrelay_port=70000\n", kVncRelayDefaultPort},
               {"vncrelay_port=12ab\n", kVncRelayDefaultPort}};
  for (const auto& c : cases) {
    Conf(c.text);
    EXPECT_EQ(VncRelayPort(), c.port) << c.text;
  }
}


// The relay's door, with no cluster behind it (every request is refused
// once read): the port binds listen_addr alone, a connection waits for
// admission only while its request comes whole within the handshake time,
// one address holds at most its share of waiting connections while
// another is still answered, and a request that claims to be passed on
// from another relay is refused in plain.
class RelayDoor : public RelayGrants {
 protected:
  void SetUp() override {
    RelayGrants::SetUp();
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.3", &sa.sin_addr);
    socklen_t len = sizeof(sa);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    close(s);
    Conf("listen_addr=127.0.0.3\nvncrelay_port=" + std::to_string(port_) +
         "\nvncrelay_viewer_ports=0\nvncrelay_handshake_timeout=1\nvncrelay_max_per_addr=2\n"
         "etcd_client_url=http://127.0.0.1:9\n");
    relay_ = std::thread([this] { VncRelayServe(stop_); });
    for (int i = 0; i < 100 && (probe_ = Connect("127.0.0.3", "127.0.0.1")) < 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(probe_, 0);
    close(probe_);
  }
  void TearDown() override {
    stop_ = true;
    relay_.join();
    RelayGrants::TearDown();
  }
  int Connect(const char* to, const char* from) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    inet_pton(AF_INET, from, &src.sin_addr);
    inet_pton(AF_INET, to, &dst.sin_addr);
    dst.sin_port = htons(static_cast<uint16_t>(port_));
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  // What the relay sends before it ends the connection ("" when it ends
  // it without a word, "timeout" when it still holds it after 5 s).
  static std::string Answer(int fd) {
    std::string out;
    char buf[256];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n < 0) return errno == EAGAIN ? "timeout" : out;
      if (n == 0) return out;
      out.append(buf, static_cast<size_t>(n));
      if (out.size() >= 12 && out.compare(0, 12, "RFB 003.008\n") == 0) {
        (void)!write(fd, "RFB 003.008\n", 12);
      }
    }
  }

  int port_ = 0;
  int probe_ = -1;
  std::atomic<bool> stop_{false};
  std::thread relay_;
};

TEST_F(RelayDoor, AdmitsOnlyWholeRequestsInTimeAndSharesWaitingByAddress) {
  EXPECT_LT(Connect("127.0.0.2", "127.0.0.1"), 0);  // listen_addr only

  // One byte now and then: ended at the handshake time, not held.
  int slow = Connect("127.0.0.3", "127.0.0.1");
  ASSERT_GE(slow, 0);
  std::thread trickle([slow] {
    for (int i = 0; i < 20; ++i) {
      if (send(slow, "T", 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  EXPECT_EQ(Answer(slow), "");  // a relay that held it would leave the 5 s wait unanswered
  trickle.join();
  close(slow);

  // Two silent connections of 127.0.0.1 fill its share: a third is closed
  // at once, while 127.0.0.4 is still answered.
  int a = Connect("127.0.0.3", "127.0.0.1"), b = Connect("127.0.0.3", "127.0.0.1");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int c = Connect("127.0.0.3", "127.0.0.1");
  ASSERT_GE(c, 0);
  EXPECT_EQ(Answer(c), "");
  close(c);
  int other = Connect("127.0.0.3", "127.0.0.4");
  ASSERT_GE(other, 0);
  const std::string line = std::string("TVRELAY 1 ") + kGuest + " " + std::string(64, 'a') + "\n";
  ASSERT_EQ(send(other, line.data(), line.size(), 0), static_cast<ssize_t>(line.size()));
  EXPECT_NE(Answer(other).find("access refused"), std::string::npos);
  close(other);
  close(a);
  close(b);

  // Plain requests claiming to come from another relay.
  for (const std::string& l :
       {line.substr(0, line.size() - 1) + " hop\n",
        std::string("TVRELAY 2 ") + kGuest + " token " + std::string(64, 'a') + "\n"}) {
    int fd = Connect("127.0.0.3", "127.0.0.4");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, l.data(), l.size(), 0), static_cast<ssize_t>(l.size()));
    EXPECT_NE(Answer(fd).find("access refused"), std::string::npos) << l;
    close(fd);
  }
}

// A stranger with 64 addresses of one network, 8 waiting connections each,
// fills the relay's 512 waiting places no more: its network keeps its share
// (vncrelay_max_per_net) and the rest is closed at once, so a viewer of the
// same network, and one of another, still have their request read.
TEST_F(RelayDoor, AStrangerOfManyAddressesLeavesRoomForViewers) {
  Conf("listen_addr=127.0.0.3\nvncrelay_port=" + std::to_string(port_) +
       "\nvncrelay_viewer_ports=0\nvncrelay_handshake_timeout=30\n"
       "etcd_client_url=http://127.0.0.1:9\n");
  std::vector<int> idle;
  for (int a = 1; a <= 64; ++a)
    for (int i = 0; i < 8; ++i) {
      int fd = Connect("127.0.0.3", ("127.0.7." + std::to_string(a)).c_str());
      ASSERT_GE(fd, 0) << a;
      idle.push_back(fd);
    }
  const std::string line = std::string("TVRELAY 1 ") + kGuest + " " + std::string(64, 'a') + "\n";
  for (const char* from : {"127.0.7.200", "127.0.0.4"}) {
    int fd = Connect("127.0.0.3", from);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    EXPECT_NE(Answer(fd).find("access refused"), std::string::npos) << from;
    close(fd);
  }
  // The stranger kept its network's share (64) of its 512, no more.
  int open = 0;
  for (int fd : idle) {
    char b;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 0 || (recv(fd, &b, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN)) ++open;
    close(fd);
  }
  EXPECT_LE(open, 64);
}

}  // namespace
}  // namespace UlvoQXC
