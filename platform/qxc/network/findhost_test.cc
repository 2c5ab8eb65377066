#include "qxc/network/findhost.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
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

// A discovery request of `nonce` padded to 512 bytes, as a search sends it.
std::string PaddedRequest(const std::string& nonce) {
  std::string r = "{\"findhost\": 1, \"nonce\": \"" + nonce + "\", \"pad\": \"";
  r += std::string(512 - r.size() - 2, '.');
  return r + "\"}";
}

// A UDP socket bound to `addr`:`port` (0: any port).
int BoundUdp(const std::string& addr, int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The link d0 of a test's own network namespace, seen from its peer d1:
// requests written into d1 from any source address come in through d0 as
// a neighbour's would (d0's link address 02:00:00:00:00:01), and every
// frame through d0 is seen (outgoing ones reach only an all-protocol tap).
struct ForgedLink {
  int tap = -1;
  int raw = -1;
  int port = 0;
  sockaddr_ll peer{};

  struct Seen {
    int count = 0;
    size_t largest = 0;  // UDP payload
  };

  bool Open(int responder_port) {
    port = responder_port;
    tap = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = static_cast<int>(if_nametoindex("d0"));
    if (tap < 0 || ::bind(tap, reinterpret_cast<sockaddr*>(&ll), sizeof(ll)) != 0) return false;
    int big = 4 << 20;
    setsockopt(tap, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
    raw = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (raw < 0) return false;
    peer.sll_family = AF_PACKET;
    peer.sll_protocol = htons(ETH_P_IP);
    peer.sll_ifindex = static_cast<int>(if_nametoindex("d1"));
    peer.sll_halen = 6;
    const unsigned char d0_mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    std::memcpy(peer.sll_addr, d0_mac, 6);
    return true;
  }

  // One UDP datagram from `src`:4444 to 10.9.0.1 at the responder's port.
  void Send(const char* src, const std::string& payload) {
    std::string pkt(sizeof(iphdr) + sizeof(udphdr) + payload.size(), '\0');
    auto* ip = reinterpret_cast<iphdr*>(pkt.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(static_cast<uint16_t>(pkt.size()));
    inet_pton(AF_INET, src, &ip->saddr);
    inet_pton(AF_INET, "10.9.0.1", &ip->daddr);
    uint32_t sum = 0;
    for (size_t i = 0; i < sizeof(iphdr); i += 2) {
      uint16_t w;
      std::memcpy(&w, pkt.data() + i, 2);
      sum += w;
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip->check = static_cast<uint16_t>(~sum);
    auto* udp = reinterpret_cast<udphdr*>(pkt.data() + sizeof(iphdr));
    udp->source = htons(4444);
    udp->dest = htons(static_cast<uint16_t>(port));
    udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
    pkt.replace(sizeof(iphdr) + sizeof(udphdr), payload.size(), payload);
    ::sendto(raw, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
  }

  // The responder's answers seen on d0 since the last call, by destination
  // address.
  std::map<std::string, Seen> Answers() {
    std::map<std::string, Seen> out;
    char b[4096];
    ssize_t got;
    while ((got = ::recv(tap, b, sizeof(b), MSG_DONTWAIT)) > 0) {
      auto* ip = reinterpret_cast<iphdr*>(b);
      if (static_cast<size_t>(got) < sizeof(iphdr) + sizeof(udphdr) || ip->version != 4 ||
          ip->protocol != IPPROTO_UDP)
        continue;
      auto* udp = reinterpret_cast<udphdr*>(b + ip->ihl * 4);
      if (ntohs(udp->source) != port) continue;
      char dst[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &ip->daddr, dst, sizeof(dst));
      Seen& s = out[dst];
      ++s.count;
      s.largest = std::max<size_t>(s.largest, ntohs(udp->len) - sizeof(udphdr));
    }
    return out;
  }
};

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
                       ("{\"findhost\": 1, \"nonce\": "
                        "\"0123456789012345678901234567890123456789012345678901234567890123456789\"}"),
                       // Shorter than its answer: never answered.
                       "{\"findhost\": 1, \"nonce\": \"ab\"}"};
  char buf[2048];
  for (const char* b : bad) {
    ::sendto(fd, b, strlen(b), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    EXPECT_LT(::recv(fd, buf, sizeof(buf), 0), 0) << b;
  }
  const std::string good = PaddedRequest("ab");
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


// Answers from strangers who saw the search's nonce: one naming another
// address than its source, markup in a name, a member of the wrong type,
// members nobody asked for, a thousand serial numbers from one address
// and twelve hundred sources. The list keeps the checked members of real
// answers, each at its source address, and stays bounded.
TEST_F(Findhost, ForgedAnswersNeverReachTheListAsSuch) {
  // The "responder" at 127.0.0.2 is the stranger.
  int fake = BoundUdp("127.0.0.2", port_);
  ASSERT_GE(fake, 0);
  std::vector<Json::Value> found;
  std::thread search([&] { FindhostSearch(2, 2, &found, {"127.0.0.2"}, port_); });
  char buf[2048];
  sockaddr_in asker{};
  socklen_t alen = sizeof(asker);
  ssize_t n = ::recvfrom(fake, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&asker), &alen);
  ASSERT_GT(n, 0);
  Json::Value rq;
  ASSERT_TRUE(talvenor::JsonParse(std::string(buf, static_cast<size_t>(n)), &rq));
  EXPECT_EQ(n, 512) << "the request is padded";
  auto answer = [&](const std::string& from, const Json::Value& rec) {
    int fd = BoundUdp(from, 0);
    if (fd < 0) return;
    Json::Value r = rec;
    r["nonce"] = rq["nonce"];
    const std::string t = talvenor::JsonToString(r);
    ::sendto(fd, t.data(), t.size(), 0, reinterpret_cast<sockaddr*>(&asker), alen);
    ::close(fd);
  };
  Json::Value good = FindhostRecord("");
  good.removeMember("ip");
  struct Case {
    const char* from;
    const char* member;
    Json::Value value;
    bool listed;
  } cases[] = {
      {"127.0.0.2", "ip", "127.0.0.9", false},
      {"127.0.0.3", "hostname", "<img src=x onerror=alert(1)>", false},
      {"127.0.0.5", "buildnum", "24100", false},
      {"127.0.0.7", "https", 70000, false},
      {"127.0.0.8", "sn", std::string(65, 'A'), false},
      {"127.0.0.4", "evil", Json::Value(Json::objectValue), true},
  };
  for (const auto& c : cases) {
    Json::Value r = good;
    r["sn"] = std::string("SN-") + c.from;
    r[c.member] = c.value;
    answer(c.from, r);
  }
  for (int i = 0; i < 1000; ++i) {
    Json::Value r = good;
    r["sn"] = "ONE-" + std::to_string(i);
    answer("127.0.0.6", r);
  }
  for (int i = 0; i < 1200; ++i) {
    Json::Value r = good;
    r["sn"] = "MANY-" + std::to_string(i);
    answer("127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1), r);
    if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  search.join();
  ::close(fake);
  EXPECT_EQ(found.size(), 256u);
  int from_one = 0;
  bool evil_listed = false;
  for (const auto& r : found) {
    const std::string ip = r["ip"].asString();
    for (const auto& c : cases)
      if (ip == c.from || r["sn"].asString() == std::string("SN-") + c.from) {
        EXPECT_TRUE(c.listed) << talvenor::JsonToString(r);
      }
    if (ip == "127.0.0.4") evil_listed = true;
    if (ip == "127.0.0.6") ++from_one;
    EXPECT_EQ(r.getMemberNames(),
              (std::vector<std::string>{"buildnum", "dhcp", "hostname", "http", "https", "ip",
                                        "sn", "version"}))
        << talvenor::JsonToString(r);
  }
  EXPECT_TRUE(evil_listed);
  EXPECT_EQ(from_one, 1);
}

// The responder seen from the wire (a namespace of its own: a veth link
// 10.9.0.0/24, and a route to 198.51.100.0/24 over it): requests with a
// forged source draw at most one answer per source and period, no larger
// than the request, and none at all for a source off the host's links or
// a request smaller than its answer.
TEST_F(Findhost, ForgedSourceRequestsDrawNoMoreThanTheyBring) {
  if (access("/usr/sbin/ip", X_OK) != 0) GTEST_SKIP() << "no ip program";
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0 ||
        std::system("/usr/sbin/ip link set lo up && /usr/sbin/ip link add d0 address 02:00:00:00:00:01 "
                    "type veth peer name d1 && "
                    "/usr/sbin/ip link set d1 up && /usr/sbin/ip link set d0 arp off && "
                    "/usr/sbin/ip addr add 10.9.0.1/24 dev d0 && /usr/sbin/ip link set d0 up && "
                    "/usr/sbin/ip route add 198.51.100.0/24 dev d0") != 0)
      _exit(10);
    Serve();
    ForgedLink link;
    if (!link.Open(port_)) _exit(11);
    auto send_from = [&](const char* src, const std::string& payload) { link.Send(src, payload); };
    // The answers to `dst` seen on d0 since the last call: their count and
    // largest UDP payload.
    auto answers_to = [&](const char* dst, size_t* largest) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      auto seen = link.Answers();
      *largest = seen[dst].largest;
      return seen[dst].count;
    };
    const std::string padded = PaddedRequest("ab");
    const std::string bare = "{\"findhost\":1,\"nonce\":\"ab\"}";
    size_t largest = 0;
    // The responder answers at the end of each 250-ms period: a request
    // answered just now marks one, so the flood below falls inside the next
    // period, and the look after it sees that period's end alone.
    send_from("10.9.0.7", padded);
    bool marked = false;
    for (int i = 0; i < 100 && !marked; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      marked = link.Answers()["10.9.0.7"].count > 0;
    }
    if (!marked) _exit(16);
    // A neighbour's forged flood: one answer, no larger than one request.
    for (int i = 0; i < 20; ++i) send_from("10.9.0.7", padded);
    if (answers_to("10.9.0.7", &largest) != 1 || largest > padded.size() || largest == 0)
      _exit(13);
    // The next period: one more.
    for (int i = 0; i < 20; ++i) send_from("10.9.0.7", padded);
    if (answers_to("10.9.0.7", &largest) != 1) _exit(14);
    // A small request, a source off the host's links, the link's broadcast
    // address: nothing.
    const struct {
      const char* src;
      const std::string* payload;
    } silent[] = {{"10.9.0.8", &bare}, {"198.51.100.7", &padded}, {"10.9.0.255", &padded}};
    for (const auto& c : silent) {
      for (int i = 0; i < 5; ++i) send_from(c.src, *c.payload);
      if (answers_to(c.src, &largest) != 0) _exit(15);
    }
    Stop();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 namespace, 11 tap or raw socket, 13 flood answered "
                                       "more than once or too large, 14 next period not answered, "
                                       "15 answered what it must not, 16 a single request not "
                                       "answered";
}

// A stranger holding 64 addresses of the host's network asks from each of
// them again and again. A neighbour on another of the host's networks is
// answered in the stranger's first period, and one on the stranger's own
// network once each of the stranger's addresses had its turn; the
// responder never answers more than its bound.
TEST_F(Findhost, StrangerWithManyAddressesLeavesOthersAnswered) {
  if (access("/usr/sbin/ip", X_OK) != 0) GTEST_SKIP() << "no ip program";
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0 ||
        std::system(
            "/usr/sbin/ip link set lo up && /usr/sbin/ip link add d0 address 02:00:00:00:00:01 "
            "type veth peer name d1 && "
            "/usr/sbin/ip link set d1 up && /usr/sbin/ip link set d0 arp off && "
            "/usr/sbin/ip addr add 10.9.0.1/24 dev d0 && "
            "/usr/sbin/ip addr add 10.9.3.1/24 dev d0 && /usr/sbin/ip link set d0 up") != 0)
      _exit(10);
    Serve();
    ForgedLink link;
    if (!link.Open(port_)) _exit(11);
    const std::string padded = PaddedRequest("ab");
    std::vector<std::string> stranger;
    for (int i = 100; i < 164; ++i) stranger.push_back("10.9.0." + std::to_string(i));
    // Rounds of a little more than one period: the stranger's 64 requests,
    // then (rounds 0 and 6) a neighbour's one.
    for (int round = 0; round < 7; ++round) {
      for (const auto& a : stranger) link.Send(a.c_str(), padded);
      const char* neighbour = round == 0 ? "10.9.3.5" : round == 6 ? "10.9.0.5" : nullptr;
      if (neighbour) link.Send(neighbour, padded);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      auto seen = link.Answers();
      int total = 0;
      for (const auto& [dst, s] : seen) {
        total += s.count;
        // At most once per period per address: two periods at most here.
        if (s.count > 2) _exit(12);
      }
      // Sixteen per period.
      if (total > 32) _exit(13);
      if (neighbour && seen[neighbour].count != 1) _exit(round == 0 ? 14 : 15);
      if (!neighbour && total == 0) _exit(16);
    }
    Stop();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10 namespace, 11 tap or raw socket, 12 an address answered more than once a period, "
         "13 more than sixteen answers a period, 14 the other network's neighbour not answered, "
         "15 the stranger's network's neighbour not answered, 16 the stranger never answered";
}

}  // namespace
}  // namespace UlvoQXC

namespace UlvoQXC {
namespace {

// Where the web API serves one address (listen_addr), the responder serves
// it alone: it answers there and on its network's broadcast address, and
// holds the port on no other address; on every address it holds them all.
TEST_F(Findhost, ResponderServesTheListenAddressAlone) {
  if (access("/usr/sbin/ip", X_OK) != 0) GTEST_SKIP() << "no ip program";
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0 ||
        std::system("/usr/sbin/ip link set lo up && "
                    "/usr/sbin/ip link add d0 type veth peer name d1 && "
                    "/usr/sbin/ip link add d2 type veth peer name d3 && "
                    "/usr/sbin/ip addr add 10.9.1.1/24 dev d0 && "
                    "/usr/sbin/ip addr add 10.9.2.1/24 dev d2 && "
                    "for l in d0 d1 d2 d3; do /usr/sbin/ip link set $l up || exit 1; done") != 0)
      _exit(10);
    Conf("listen_addr=10.9.1.1\n");
    Serve();
    // Found on its address's network alone, as that address, also when
    // asked on the others.
    std::vector<Json::Value> found;
    if (FindhostSearch(1, 1, &found, {"127.0.0.1", "10.9.2.1"}, port_) != 0 || found.size() != 1 ||
        found[0]["ip"].asString() != "10.9.1.1")
      _exit(11);
    // The port of the other addresses is free.
    for (const char* other : {"127.0.0.1", "10.9.2.1"}) {
      const int fd = BoundUdp(other, port_);
      if (fd < 0) _exit(12);
      ::close(fd);
    }
    Stop();
    // Every address: the port is held on each.
    stop_ = false;
    Conf("");
    Serve();
    if (FindhostSearch(1, 1, &found, {"127.0.0.1"}, port_) != 0 || found.size() != 1) _exit(13);
    const int fd = BoundUdp("10.9.2.1", port_);
    if (fd >= 0) _exit(14);
    Stop();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 namespace, 11 not found as its listen address alone, "
                                       "12 another address's port held, 13 not found on every "
                                       "address, 14 another address's port free";
}

}  // namespace
}  // namespace UlvoQXC
