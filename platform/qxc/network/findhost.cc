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
// The responder answers at the end of each period: one source address at
// most once per period, all sources together at most kAnswersPerPeriod
// times.
constexpr auto kAnswerPeriod = std::chrono::milliseconds(250);
constexpr int kAnswersPerPeriod = 16;
// Requests waiting for their answer: per source network (/24), in all.
constexpr int kWaitingPerNet = 32;
constexpr size_t kWaitingTotal = 128;
// Source addresses remembered with their last answer, and for how long.
constexpr size_t kMaxSourcesKept = 4096;
constexpr auto kRemembered = std::chrono::seconds(30);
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

// The requests waiting for their answer. A source address holds one place
// (a newer request takes its older one's place), a source network (/24)
// holds at most kWaitingPerNet places, and all of them together
// kWaitingTotal. The answers go out at the end of each period,
// kAnswersPerPeriod at most, one per source address per period: first to
// the networks answered least in this period, within them to the addresses
// answered longest ago (never answered first), then in order of arrival.
// A newcomer that finds its network's places (or all places) taken takes
// the place of the waiting request whose address was answered last when
// its own address was answered longer ago; for all places, a network less
// busy than the busiest one always gets one. So a stranger holding many
// addresses, asking again and again, pushes out only its own requests and
// is answered in turn: an asker it does not share an address with is
// answered within a few periods.
class AnswerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  struct Request {
    sockaddr_in from{};
    in_addr local{};
    std::string nonce;
    size_t bytes = 0;  // the request's size: the answer's bound
    uint64_t seq = 0;
  };

  // Takes a request; false when it found no place.
  bool Offer(const sockaddr_in& from, const in_addr& local, const std::string& nonce,
             size_t bytes) {
    const uint32_t addr = from.sin_addr.s_addr;
    auto mine = waiting_.find(addr);
    if (mine != waiting_.end()) {
      mine->second.from = from;
      mine->second.local = local;
      mine->second.nonce = nonce;
      mine->second.bytes = bytes;
      return true;
    }
    const uint32_t net = NetOf(addr);
    const int ours = Count(net);
    if (ours >= kWaitingPerNet) {
      if (!TakePlace(net, addr)) return false;
    } else if (waiting_.size() >= kWaitingTotal) {
      uint32_t busiest = net;
      int most = ours;
      for (const auto& [n, count] : per_net_)
        if (count > most) {
          busiest = n;
          most = count;
        }
      if (busiest != net) {
        Drop(Lowest(busiest));
      } else if (!TakePlace(net, addr)) {
        return false;
      }
    }
    Request r;
    r.from = from;
    r.local = local;
    r.nonce = nonce;
    r.bytes = bytes;
    r.seq = next_seq_++;
    waiting_.emplace(addr, std::move(r));
    ++per_net_[net];
    return true;
  }

  // The requests to answer at the end of the period at `tick` (a period's
  // time, not the clock's: so each address's periods run whole), each one
  // recorded answered then.
  std::vector<Request> Due(Clock::time_point tick) {
    Forget(tick);
    std::vector<Request> out;
    std::map<uint32_t, int> answered;  // per network, in this period
    while (out.size() < static_cast<size_t>(kAnswersPerPeriod)) {
      auto best = waiting_.end();
      for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        auto last = last_.find(it->first);
        if (last != last_.end() && tick - last->second < kAnswerPeriod) continue;
        if (best == waiting_.end() || Before(it, best, answered)) best = it;
      }
      if (best == waiting_.end()) break;
      ++answered[NetOf(best->first)];
      last_[best->first] = tick;
      out.push_back(best->second);
      Drop(best->first);
    }
    return out;
  }

  size_t size() const { return waiting_.size(); }

 private:
  using Waiting = std::map<uint32_t, Request>;

  static uint32_t NetOf(uint32_t addr) { return htonl(ntohl(addr) & 0xFFFFFF00u); }

  int Count(uint32_t net) const {
    auto it = per_net_.find(net);
    return it == per_net_.end() ? 0 : it->second;
  }

  // When the address was last answered; the clock's beginning for never
  // (or forgotten).
  Clock::time_point LastAnswer(uint32_t addr) const {
    auto it = last_.find(addr);
    return it == last_.end() ? Clock::time_point::min() : it->second;
  }

  // Whether `a` is answered before `b`.
  bool Before(Waiting::const_iterator a, Waiting::const_iterator b,
              std::map<uint32_t, int>& answered) const {
    const int na = answered[NetOf(a->first)], nb = answered[NetOf(b->first)];
    if (na != nb) return na < nb;
    const auto la = LastAnswer(a->first), lb = LastAnswer(b->first);
    if (la != lb) return la < lb;
    return a->second.seq < b->second.seq;
  }

  // The waiting request of `net` answered last of all (the latest to
  // arrive among equals): the first to give up its place.
  uint32_t Lowest(uint32_t net) const {
    uint32_t low = 0;
    bool found = false;
    for (const auto& [addr, r] : waiting_) {
      if (NetOf(addr) != net) continue;
      if (!found || LastAnswer(addr) > LastAnswer(low) ||
          (LastAnswer(addr) == LastAnswer(low) && r.seq > waiting_.at(low).seq)) {
        low = addr;
        found = true;
      }
    }
    return low;
  }

  // A place of `net` for a newcomer from `addr`: the lowest waiting request
  // of the network gives it up when `addr` was answered longer ago.
  bool TakePlace(uint32_t net, uint32_t addr) {
    const uint32_t low = Lowest(net);
    if (!waiting_.count(low) || LastAnswer(addr) >= LastAnswer(low)) return false;
    Drop(low);
    return true;
  }

  void Drop(uint32_t addr) {
    auto it = waiting_.find(addr);
    if (it == waiting_.end()) return;
    auto n = per_net_.find(NetOf(addr));
    if (n != per_net_.end() && --n->second <= 0) per_net_.erase(n);
    waiting_.erase(it);
  }

  // Addresses answered long ago are forgotten (answered "never" again: the
  // same rank as the oldest); the memory is bounded.
  void Forget(Clock::time_point now) {
    for (auto it = last_.begin(); it != last_.end();)
      it = now - it->second >= kRemembered ? last_.erase(it) : std::next(it);
    while (last_.size() > kMaxSourcesKept) {
      auto oldest = last_.begin();
      for (auto it = last_.begin(); it != last_.end(); ++it)
        if (it->second < oldest->second) oldest = it;
      last_.erase(oldest);
    }
  }

  Waiting waiting_;                             // by source address
  std::map<uint32_t, int> per_net_;             // waiting requests per source network
  std::map<uint32_t, Clock::time_point> last_;  // last answer per source address
  uint64_t next_seq_ = 1;
};

// Takes one request datagram, from the local address it reached, to be
// answered: only a request from a source on one of this host's own links.
void Take(const std::string& data, const sockaddr_in& from, const in_addr& local,
          AnswerQueue* queue) {
  Json::Value rq;
  if (!ParseObject(data, &rq) || rq["findhost"] != Json::Value(1) || !rq["nonce"].isString() ||
      rq["nonce"].asString().size() > 64 || !OnOwnLink(from.sin_addr))
    return;
  queue->Offer(from, local, rq["nonce"].asString(), data.size());
}

// Answers one request from the local address it reached, with no more bytes
// than the request carried.
void Answer(int fd, const AnswerQueue::Request& rq) {
  const sockaddr_in& from = rq.from;
  const in_addr& local = rq.local;
  Json::Value rec = FindhostRecord(local.s_addr == htonl(INADDR_ANY) ? "" : AddrText(local));
  rec["nonce"] = rq.nonce;
  const std::string text = talvenor::JsonToString(rec);
  if (text.size() > rq.bytes) return;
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
  AnswerQueue queue;
  using Clock = AnswerQueue::Clock;
  auto tick = Clock::now() + kAnswerPeriod;
  while (!stop) {
    const auto now = Clock::now();
    if (now >= tick) {
      for (const auto& rq : queue.Due(tick)) Answer(sock.fd, rq);
      // A responder that fell behind (a stopped process) starts its
      // periods anew.
      tick = std::max(tick + kAnswerPeriod, now);
      continue;
    }
    pollfd p[2] = {{sock.fd, POLLIN, 0}, {cast.fd, POLLIN, 0}};
    const int ms = static_cast<int>(
                       std::chrono::duration_cast<std::chrono::milliseconds>(tick - now).count()) +
                   1;
    if (::poll(p, cast.fd >= 0 ? 2 : 1, std::min(ms, 500)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & POLLIN)) continue;
      std::string data;
      sockaddr_in from{};
      in_addr local{};
      while (Receive(p[i].fd, &data, &from, &local)) {
        // Bound to one address, the answer always comes from it.
        if (!listen.empty()) local = at;
        Take(data, from, local, &queue);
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
