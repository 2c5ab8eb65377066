// Host discovery on the local networks (qxc/network/findhost.h).
#include "qxc/network/findhost.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "qxc/local/host_addr.h"
#include "qxc/store/etcd_client.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/random.h"

namespace UlvoQXC {
namespace {

constexpr char kFile[] = "findhost.cc";
// Requests and answers are small; anything larger is not ours.
constexpr size_t kMaxDatagram = 2048;
// A search pads its request to this size, so that the answer (never
// larger than the request it answers) fits.
constexpr size_t kRequestBytes = 512;
// The responder answers one source address at most once per period, and
// all sources together at most kAnswersPerPeriod times.
constexpr auto kAnswerPeriod = std::chrono::milliseconds(250);
constexpr int kAnswersPerPeriod = 16;
// Source addresses remembered for the per-source bound.
constexpr size_t kMaxSourcesKept = 4096;
// Hosts a search keeps.
constexpr size_t kMaxHosts = 256;

// A closing file descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// key=value lines of the NAS OS version file (quotes taken off).
std::map<std::string, std::string> VersionFile() {
  std::map<std::string, std::string> kv;
  std::ifstream in(talvenor::RootPath("/etc.defaults/VERSION"));
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    kv[line.substr(0, eq)] = v;
  }
  return kv;
}

int IntSetting(const std::string& key, int def, int min, int max) {
  const std::string s = HostSetting(key);
  if (s.empty()) return def;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (end == s.c_str() || *end != '\0' || v < min || v > max) return def;
  return static_cast<int>(v);
}

std::string AddrText(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &a, buf, sizeof(buf));
  return buf;
}

// A UDP socket bound to `port` (0: any port) on `addr` (every address
// unless given), able to send broadcasts; -errno on failure.
int UdpSocket(int port, in_addr addr = in_addr{htonl(INADDR_ANY)}) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr = addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    int e = errno;
    ::close(fd);
    return -e;
  }
  return fd;
}

// One datagram with the local address it reached (IP_PKTINFO); false on
// nothing to read.
bool Receive(int fd, std::string* data, sockaddr_in* from, in_addr* local) {
  char buf[kMaxDatagram + 1];
  char ctl[CMSG_SPACE(sizeof(in_pktinfo))];
  iovec iov{buf, sizeof(buf)};
  msghdr mh{};
  mh.msg_name = from;
  mh.msg_namelen = sizeof(*from);
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = ctl;
  mh.msg_controllen = sizeof(ctl);
  ssize_t n = ::recvmsg(fd, &mh, MSG_DONTWAIT);
  if (n < 0) return false;
  local->s_addr = htonl(INADDR_ANY);
  for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
      local->s_addr = pi.ipi_spec_dst.s_addr;
    }
  }
  data->assign(buf, static_cast<size_t>(n) > kMaxDatagram ? 0 : static_cast<size_t>(n));
  return true;
}

// Waits at most `ms` for the socket to be readable.
bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, std::max(ms, 0)) > 0 && (p.revents & POLLIN);
}

// Parses a datagram as a JSON object; false for anything else.
bool ParseObject(const std::string& data, Json::Value* out) {
  return !data.empty() && talvenor::JsonParse(data.data(), data.data() + data.size(), out, 4) &&
         out->isObject();
}

// The broadcast addresses of this namespace's IPv4 networks that are up
// (loopback and networks of fewer than three addresses left out).
std::vector<in_addr> BroadcastAddrs() {
  std::vector<in_addr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK) ||
        !(i->ifa_flags & IFF_BROADCAST) || !i->ifa_netmask)
      continue;
    // The network's broadcast address, also where none was configured.
    const uint32_t addr = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    const uint32_t mask = reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
    if (ntohl(mask) >= 0xFFFFFFFEu) continue;  // point-to-point /31, single /32
    in_addr b;
    b.s_addr = addr | ~mask;
    if (std::none_of(out.begin(), out.end(), [&](const in_addr& o) { return o.s_addr == b.s_addr; }))
      out.push_back(b);
  }
  freeifaddrs(list);
  return out;
}

// The broadcast address of the network of the local IPv4 address `addr`
// (its interface up, with broadcast, not loopback, a network of three
// addresses or more); false when it has none.
bool BroadcastOf(const in_addr& addr, in_addr* broadcast) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask ||
        reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr != addr.s_addr)
      continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK) ||
        !(i->ifa_flags & IFF_BROADCAST))
      continue;
    const uint32_t mask = reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
    if (ntohl(mask) >= 0xFFFFFFFEu) continue;
    broadcast->s_addr = addr.s_addr | ~mask;
    found = true;
  }
  freeifaddrs(list);
  return found;
}

// True when `src` is an address of one of this namespace's IPv4 networks
// that are up (a neighbour on a link of this host, or the host itself),
// not a network's broadcast address.
bool OnOwnLink(const in_addr& src) {
  const uint32_t s = ntohl(src.s_addr);
  if (s == 0 || s == 0xFFFFFFFFu) return false;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool ok = false;
  for (ifaddrs* i = list; i && !ok; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask ||
        !(i->ifa_flags & IFF_UP))
      continue;
    const uint32_t addr = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    const uint32_t mask = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    if (s == addr) ok = true;
    else if ((s & mask) == (addr & mask) && mask < 0xFFFFFFFEu) ok = (s | mask) != 0xFFFFFFFFu;
  }
  freeifaddrs(list);
  return ok;
}

// The responder's bound on answers: one per source address per period,
// kAnswersPerPeriod in all per period.
class AnswerBound {
 public:
  bool Take(const in_addr& src) {
    const auto now = std::chrono::steady_clock::now();
    if (now - window_ >= kAnswerPeriod) {
      window_ = now;
      in_window_ = 0;
      // Forget the sources whose period has passed.
      for (auto it = last_.begin(); it != last_.end();)
        it = now - it->second >= kAnswerPeriod ? last_.erase(it) : std::next(it);
    }
    if (in_window_ >= kAnswersPerPeriod) return false;
    auto it = last_.find(src.s_addr);
    if (it != last_.end() && now - it->second < kAnswerPeriod) return false;
    if (it == last_.end() && last_.size() >= kMaxSourcesKept) return false;
    last_[src.s_addr] = now;
    ++in_window_;
    return true;
  }

 private:
  std::map<uint32_t, std::chrono::steady_clock::time_point> last_;
  std::chrono::steady_clock::time_point window_{};
  int in_window_ = 0;
};

// Answers one request datagram, from the local address it reached: only a
// source on one of this host's own links, with no more bytes than the
// request carried, and within the bound.
void Answer(int fd, const std::string& data, const sockaddr_in& from, const in_addr& local,
            AnswerBound* bound) {
  Json::Value rq;
  if (!ParseObject(data, &rq) || rq["findhost"] != Json::Value(1) || !rq["nonce"].isString() ||
      rq["nonce"].asString().size() > 64 || !OnOwnLink(from.sin_addr) ||
      !bound->Take(from.sin_addr))
    return;
  Json::Value rec = FindhostRecord(local.s_addr == htonl(INADDR_ANY) ? "" : AddrText(local));
  rec["nonce"] = rq["nonce"];
  const std::string text = talvenor::JsonToString(rec);
  if (text.size() > data.size()) return;
  char ctl[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  iovec iov{const_cast<char*>(text.data()), text.size()};
  msghdr mh{};
  mh.msg_name = const_cast<sockaddr_in*>(&from);
  mh.msg_namelen = sizeof(from);
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  if (local.s_addr != htonl(INADDR_ANY)) {
    // Sent from the address the request reached, so the asker sees the
    // address of that network.
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof(ctl);
    cmsghdr* c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo pi{};
    pi.ipi_spec_dst = local;
    std::memcpy(CMSG_DATA(c), &pi, sizeof(pi));
  }
  if (::sendmsg(fd, &mh, MSG_DONTWAIT) < 0)
    talvenor::Log(LOG_WARNING, "%s:%d Discovery answer to %s not sent: %s", kFile, __LINE__,
                  AddrText(from.sin_addr).c_str(), std::strerror(errno));
}

// A text of 0..`max` characters, each a letter, digit or one of `extra`.
bool PlainText(const Json::Value& v, size_t min, size_t max, const char* extra) {
  if (!v.isString()) return false;
  const std::string t = v.asString();
  if (t.size() < min || t.size() > max) return false;
  for (unsigned char c : t)
    if (!std::isalnum(c) && !std::strchr(extra, c)) return false;
  return true;
}

bool Port(const Json::Value& v) { return v.isIntegral() && v.isInt() && v.asInt() >= 0 && v.asInt() <= 65535; }

// The record of an answer that came from `source`: its known members, each
// of its type and length, "ip" the source (an answer that names another
// address is no answer of that host). False for anything else.
bool CheckedRecord(const Json::Value& in, const std::string& source, Json::Value* out) {
  if (in.isMember("ip") && !(in["ip"].isString() && (in["ip"].asString().empty() ||
                                                      in["ip"].asString() == source)))
    return false;
  if (!PlainText(in["sn"], 0, 64, "-_.") || !PlainText(in["hostname"], 1, 64, "-_.") ||
      !in["dhcp"].isBool() || !in["buildnum"].isIntegral() || !in["buildnum"].isUInt() ||
      !PlainText(in["version"], 0, 16, ".-") || !Port(in["http"]) || !Port(in["https"]))
    return false;
  Json::Value r(Json::objectValue);
  r["sn"] = in["sn"].asString();
  r["ip"] = source;
  r["hostname"] = in["hostname"].asString();
  r["dhcp"] = in["dhcp"].asBool();
  r["buildnum"] = in["buildnum"].asUInt();
  r["version"] = in["version"].asString();
  r["http"] = in["http"].asInt();
  r["https"] = in["https"].asInt();
  *out = r;
  return true;
}

}  // namespace

int FindhostPort() { return IntSetting("findhost_port", kFindhostDefaultPort, 1, 65535); }

// NLMSG_OK, with both sides of each comparison of one signedness.
static bool NetlinkMessageFits(const nlmsghdr* h, int left) {
  return left >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
         h->nlmsg_len <= static_cast<unsigned>(left);
}

bool FindhostAddrIsLeased(const std::string& addr) {
  in_addr want;
  if (inet_pton(AF_INET, addr.c_str(), &want) != 1) return false;
  Fd nl(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (nl.fd < 0) return false;
  struct {
    nlmsghdr nh;
    ifaddrmsg ifa;
  } rq{};
  rq.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  rq.nh.nlmsg_type = RTM_GETADDR;
  rq.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  rq.nh.nlmsg_seq = 1;
  rq.ifa.ifa_family = AF_INET;
  if (::send(nl.fd, &rq, rq.nh.nlmsg_len, 0) < 0) return false;
  std::vector<char> buf(32768);
  for (;;) {
    if (!WaitReadable(nl.fd, 2000)) return false;
    ssize_t n = ::recv(nl.fd, buf.data(), buf.size(), 0);
    if (n <= 0) return false;
    int left = static_cast<int>(n);
    for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf.data()); NetlinkMessageFits(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return false;
      if (h->nlmsg_type != RTM_NEWADDR) continue;
      auto* ifa = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
      uint32_t flags = ifa->ifa_flags;
      bool match = false;
      int len = static_cast<int>(IFA_PAYLOAD(h));
      for (rtattr* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == IFA_LOCAL && RTA_PAYLOAD(a) == sizeof(in_addr))
          match = std::memcmp(RTA_DATA(a), &want, sizeof(in_addr)) == 0;
        if (a->rta_type == IFA_FLAGS && RTA_PAYLOAD(a) == sizeof(uint32_t))
          std::memcpy(&flags, RTA_DATA(a), sizeof(flags));
      }
      if (match) return (flags & IFA_F_PERMANENT) == 0;
    }
  }
}

Json::Value FindhostRecord(const std::string& local_addr) {
  auto version = VersionFile();
  Json::Value r(Json::objectValue);
  r["sn"] = HostSetting("serial");
  r["ip"] = local_addr;
  r["hostname"] = Utils::GetHostname();
  r["dhcp"] = !local_addr.empty() && FindhostAddrIsLeased(local_addr);
  char* end = nullptr;
  const std::string build = version["buildnumber"];
  unsigned long b = std::strtoul(build.c_str(), &end, 10);
  r["buildnum"] = static_cast<Json::UInt>(end != build.c_str() && *end == '\0' ? b : 0);
  r["version"] = version["majorversion"].empty()
                     ? std::string()
                     : version["majorversion"] + "." + version["minorversion"];
  r["http"] = IntSetting("http_port", 5000, 0, 65535);
  r["https"] = std::max(0, IntSetting("https_port", 5001, -1, 65535));
  return r;
}

int FindhostServe(const std::atomic<bool>& stop) {
  // One responder per host: a second one waits until the first ends.
  const std::string run = talvenor::RootPath("/run/talvenor");
  std::error_code ec;
  std::filesystem::create_directories(run, ec);
  Fd lock(::open((run + "/findhost.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.fd < 0) return -errno;
  while (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (stop) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  const int port = FindhostPort();
  // The responder serves where the web API does (setting listen_addr):
  // every address, or that one address alone, where it takes requests sent
  // to the address and to its network's broadcast address (on a socket of
  // its own: one bound to the address receives no broadcast), and answers
  // from the address.
  std::string listen;
  if (!Utils::HostListenAddr(&listen)) return -EINVAL;
  in_addr at{htonl(INADDR_ANY)};
  if (!listen.empty() && inet_pton(AF_INET, listen.c_str(), &at) != 1) {
    talvenor::Log(LOG_NOTICE, "%s:%d The web API serves [%s] alone: no discovery (IPv4 only)",
                  kFile, __LINE__, listen.c_str());
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return 0;
  }
  Fd sock(UdpSocket(port, at));
  if (sock.fd < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Discovery port %s:%d not opened: %s", kFile, __LINE__,
                  listen.empty() ? "*" : listen.c_str(), port, std::strerror(-sock.fd));
    return sock.fd;
  }
  Fd cast(-1);
  in_addr broadcast{};
  if (!listen.empty() && BroadcastOf(at, &broadcast)) {
    cast.fd = UdpSocket(port, broadcast);
    if (cast.fd < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Discovery port %s:%d not opened: %s", kFile, __LINE__,
                    AddrText(broadcast).c_str(), port, std::strerror(-cast.fd));
      return cast.fd;
    }
  }
  talvenor::Log(LOG_INFO, "%s:%d Discovery responder on UDP %s:%d%s%s", kFile, __LINE__,
                listen.empty() ? "*" : listen.c_str(), port, cast.fd >= 0 ? " and " : "",
                cast.fd >= 0 ? AddrText(broadcast).c_str() : "");
  AnswerBound bound;
  while (!stop) {
    pollfd p[2] = {{sock.fd, POLLIN, 0}, {cast.fd, POLLIN, 0}};
    if (::poll(p, cast.fd >= 0 ? 2 : 1, 500) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & POLLIN)) continue;
      std::string data;
      sockaddr_in from{};
      in_addr local{};
      while (Receive(p[i].fd, &data, &from, &local)) {
        // Bound to one address, the answer always comes from it.
        if (!listen.empty()) local = at;
        Answer(sock.fd, data, from, local, &bound);
      }
    }
  }
  return 0;
}

int FindhostSearch(int total_s, int interval_s, std::vector<Json::Value>* found,
                   const std::vector<std::string>& extra_targets, int port) {
  found->clear();
  total_s = std::clamp(total_s, 1, 60);
  interval_s = std::clamp(interval_s, 1, total_s);
  if (port <= 0) port = FindhostPort();
  Fd sock(UdpSocket(0));
  if (sock.fd < 0) return sock.fd;
  const std::string nonce = talvenor::RandomHex(16);
  if (nonce.empty()) return -EIO;
  Json::Value rq(Json::objectValue);
  rq["findhost"] = 1;
  rq["nonce"] = nonce;
  rq["pad"] = "";
  // Padded to kRequestBytes: a responder answers no more bytes than it
  // was sent.
  const size_t bare = talvenor::JsonToString(rq).size();
  rq["pad"] = std::string(kRequestBytes > bare ? kRequestBytes - bare : 0, '.');
  const std::string text = talvenor::JsonToString(rq);
  std::vector<in_addr> targets;
  for (const auto& t : extra_targets) {
    in_addr a;
    if (inet_pton(AF_INET, t.c_str(), &a) == 1) targets.push_back(a);
  }
  auto send_all = [&] {
    std::vector<in_addr> all = BroadcastAddrs();
    all.insert(all.end(), targets.begin(), targets.end());
    for (const auto& a : all) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port));
      to.sin_addr = a;
      if (::sendto(sock.fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof(to)) < 0)
        talvenor::Log(LOG_WARNING, "%s:%d Discovery request to %s not sent: %s", kFile, __LINE__,
                      AddrText(a).c_str(), std::strerror(errno));
    }
  };
  std::map<std::string, Json::Value> hosts;  // by serial number, else address
  std::map<std::string, std::string> key_of_addr;
  std::vector<std::string> order;
  bool full = false;
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::seconds(total_s);
  auto next_send = Clock::now();
  for (;;) {
    auto now = Clock::now();
    if (now >= end) break;
    if (now >= next_send) {
      send_all();
      next_send += std::chrono::seconds(interval_s);
    }
    auto until = std::min(end, next_send);
    int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    if (!WaitReadable(sock.fd, ms)) continue;
    std::string data;
    sockaddr_in from{};
    in_addr local{};
    while (Receive(sock.fd, &data, &from, &local)) {
      Json::Value answer, rec;
      const std::string source = AddrText(from.sin_addr);
      if (!ParseObject(data, &answer) || !answer["nonce"].isString() ||
          answer["nonce"].asString() != nonce || !CheckedRecord(answer, source, &rec))
        continue;
      // One host per serial number and one per address: a second serial
      // number from an address that answered already is not another host.
      const std::string key = rec["sn"].asString().empty() ? "ip:" + source : "sn:" + rec["sn"].asString();
      auto by_addr = key_of_addr.find(source);
      if (by_addr != key_of_addr.end() && by_addr->second != key) continue;
      if (!hosts.count(key)) {
        if (order.size() >= kMaxHosts) {
          if (!full)
            talvenor::Log(LOG_WARNING, "%s:%d Discovery keeps %zu hosts; further answers dropped",
                          kFile, __LINE__, kMaxHosts);
          full = true;
          continue;
        }
        order.push_back(key);
      }
      key_of_addr[source] = key;
      hosts[key] = rec;
    }
  }
  for (const auto& k : order) found->push_back(hosts[k]);
  return 0;
}

}  // namespace UlvoQXC
