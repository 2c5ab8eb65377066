// Console relay of a host (guestlib/instance/console_relay.h).
#include "guestlib/instance/console_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/des.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "guestlib/instance/console.h"
#include "guestlib/instance/relay_stream.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/sockaddr.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"
#include "talvenor/random.h"
#include "talvenor/waiting_pool.h"

namespace UlvoQXC {
namespace {

constexpr char kFile[] = "console_relay.cc";
constexpr size_t kMaxLine = 200;
constexpr int kMaxConnections = 64;
constexpr int kHandshakeMs = 15000;

std::atomic<int> g_connections{0};

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::string GrantsPath() { return talvenor::RootPath("/var/lib/talvenor/vncrelay/grants.json"); }

std::string Digest(const std::string& token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(token.data(), token.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Runs `fn` on the grants (dropping expired ones) under the file's lock,
// writing them back when `fn` says so. The caller holds root ids.
template <typename Fn>
int WithGrants(Fn fn) {
  const std::string path = GrantsPath();
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  ::chmod(std::filesystem::path(path).parent_path().c_str(), 0700);
  Fd lock(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.fd < 0 || ::flock(lock.fd, LOCK_EX) != 0) return -EIO;
  Json::Value grants;
  if (!talvenor::JsonFromFile(path, &grants) || !grants.isObject())
    grants = Json::Value(Json::objectValue);
  const long long now = static_cast<long long>(::time(nullptr));
  for (const auto& k : grants.getMemberNames())
    if (!grants[k].isObject() || grants[k]["expires"].asInt64() <= now) grants.removeMember(k);
  bool write = true;
  int rc = fn(grants, now, &write);
  if (write && !talvenor::WriteFileAtomic(path, talvenor::JsonToString(grants), 0600)) return -EIO;
  return rc;
}

bool WaitFd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, ms) > 0 && (p.revents & (events | POLLHUP | POLLERR));
}

bool ReadFull(int fd, void* buf, size_t n, int ms = kHandshakeMs) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    if (!WaitFd(fd, POLLIN, ms)) return false;
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteFull(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const unsigned char*>(buf);
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool ReadU32(int fd, uint32_t* v) {
  if (!ReadFull(fd, v, 4)) return false;
  *v = ntohl(*v);
  return true;
}

int Connect(const std::string& addr, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

unsigned char Reversed(unsigned char b) {
  b = static_cast<unsigned char>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<unsigned char>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<unsigned char>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// VNC authentication's answer: the challenge under DES with the password
// (its first 8 bytes, zero-padded, each byte's bits reversed) as key.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void VncResponse(const std::string& password, const unsigned char challenge[16],
                 unsigned char response[16]) {
  DES_cblock key;
  for (size_t i = 0; i < 8; ++i)
    key[i] = Reversed(i < password.size() ? static_cast<unsigned char>(password[i]) : 0);
  DES_key_schedule ks;
  DES_set_key_unchecked(&key, &ks);
  for (int b = 0; b < 2; ++b) {
    DES_cblock in;
    std::memcpy(in, challenge + 8 * b, 8);
    DES_ecb_encrypt(&in,
                    reinterpret_cast<DES_cblock*>(response + 8 * b), &ks, DES_ENCRYPT);
  }
  OPENSSL_cleanse(&ks, sizeof(ks));
  OPENSSL_cleanse(key, sizeof(key));
}
#pragma GCC diagnostic pop

// Opens the guest's console with its password: the RFB 3.8 handshake up
// to a successful security result. The connected socket, or -1.
int OpenConsole(const std::string& id) {
  int port = 0;
  if (vgInstVNCPortGet(id, &port) != 0) return -1;
  // A console without a password can only be opened with type None.
  std::string password;
  vgInstVNCPasswordGet(id, password);
  Fd fd(Connect("127.0.0.1", port));
  if (fd.fd < 0) return -1;
  char banner[12];
  if (!ReadFull(fd.fd, banner, 12) || std::memcmp(banner, "RFB 003.", 8) != 0) return -1;
  if (!WriteFull(fd.fd, "RFB 003.008\n", 12)) return -1;
  unsigned char n = 0;
  if (!ReadFull(fd.fd, &n, 1) || n == 0) return -1;
  unsigned char types[255];
  if (!ReadFull(fd.fd, types, n)) return -1;
  bool vnc_auth = false, none = false;
  for (int i = 0; i < n; ++i) {
    vnc_auth |= types[i] == 2;
    none |= types[i] == 1;
  }
  if (vnc_auth && !password.empty()) {
    unsigned char t = 2;
    unsigned char challenge[16], response[16];
    if (!WriteFull(fd.fd, &t, 1) || !ReadFull(fd.fd, challenge, 16)) return -1;
    VncResponse(password, challenge, response);
    OPENSSL_cleanse(&password[0], password.size());
    if (!WriteFull(fd.fd, response, 16)) return -1;
  } else if (none) {
    unsigned char t = 1;
    if (!WriteFull(fd.fd, &t, 1)) return -1;
  } else {
    return -1;
  }
  uint32_t result = 1;
  if (!ReadU32(fd.fd, &result) || result != 0) return -1;
  int out = fd.fd;
  fd.fd = -1;
  return out;
}

// The member that runs guest `id` ("" unknown) and that member's address.
bool GuestHost(const std::string& id, std::string* host, std::string* addr) {
  if (vgConfHostGet(id, *host) != 0 || host->empty()) return false;
  Json::Value h;
  if (DB::Dashboard(DB::DashCate::Host, *host).Get(h, DB::_k::object) != 0 || !h.isObject())
    return false;
  *addr = h[DB::_k::ip].asString();
  return true;
}

// ---- Relay settings and counters.

struct Limits {
  int handshake_ms;  // a whole request, from the connection's start
  talvenor::WaitingLimits waiting;  // connections not yet admitted
  int sessions;      // consoles relayed at once
  int idle_ms;       // a relayed console with no byte either way
};

int IntSetting(const char* key, int def, int lo, int hi) {
  const std::string s = HostSetting(key);
  char* end = nullptr;
  long v = s.empty() ? def : std::strtol(s.c_str(), &end, 10);
  if (!s.empty() && (*end != '\0' || v < lo || v > hi)) return def;
  return static_cast<int>(v);
}

Limits ReadLimits() {
  return Limits{IntSetting("vncrelay_handshake_timeout", 10, 1, 600) * 1000,
                talvenor::WaitingLimits{IntSetting("vncrelay_max_waiting", 512, 1, 65536),
                                        IntSetting("vncrelay_max_per_addr", 8, 1, 4096),
                                        IntSetting("vncrelay_max_per_net", 64, 1, 65536)},
                IntSetting("vncrelay_max_sessions", kMaxConnections, 1, 4096),
                IntSetting("vncrelay_idle_timeout", 1800, 1, 86400 * 7) * 1000};
}

// Connections not yet admitted, of every port of the relay. One pushed out
// for a newcomer is shut down, which ends its thread's wait at once.
talvenor::WaitingPool& Waiting() {
  static talvenor::WaitingPool pool{talvenor::WaitingLimits{}};
  return pool;
}

// A connection's place among those not yet admitted, given back once (its
// owner gives it back before closing the connection).
class PendingSlot {
 public:
  explicit PendingSlot(talvenor::WaitingPool::Id id) : id_(id) {}
  ~PendingSlot() { Release(); }
  void Release() {
    Waiting().Leave(id_);
    id_ = 0;
  }

 private:
  talvenor::WaitingPool::Id id_;
};

// A relayed console's slot: taken just before a grant is spent (given back
// when it is refused), held while the console is relayed.
class SessionSlot {
 public:
  bool Take(int max) {
    if (g_connections.fetch_add(1) >= max) {
      --g_connections;
      return false;
    }
    held_ = true;
    return true;
  }
  ~SessionSlot() {
    if (held_) --g_connections;
  }

 private:
  bool held_ = false;
};

// ---- Viewer grants: a one-time port of the relays and a VNC password.

constexpr char kPortClaimPrefix[] = "/talvenor/vncrelay/port/";

std::string KeyPath() { return talvenor::RootPath("/var/lib/talvenor/vncrelay/key"); }

// The relay's own key (root's, 0600), made at its first use. The caller
// holds root ids and the grants' lock.
std::string RelayKey() {
  std::string key;
  std::ifstream in(KeyPath());
  std::getline(in, key);
  if (key.size() == 64) return key;
  key = talvenor::RandomHex(32);
  if (key.size() != 64 || !talvenor::WriteFileAtomic(KeyPath(), key + "\n", 0600)) return "";
  return key;
}

// The VNC password of the viewer grant whose token digest is `digest`:
// eight letters and digits drawn from the relay key, never stored.
std::string ViewerSecret(const std::string& key, const std::string& digest) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(digest.data()), digest.size(), md, &n);
  static const char kChars[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string out;
  for (int i = 0; i < 8; ++i) out += kChars[md[i] % (sizeof(kChars) - 1)];
  OPENSSL_cleanse(md, sizeof(md));
  return out;
}

int ViewerPortBase() { return VncRelayPort() + 1; }

// Claims one of the relays' viewer ports for guest `id` on this host
// until the lease ends; 0 when none is free or the store does not answer.
int ClaimViewerPort(const std::string& id, int ttl, int64_t* lease) {
  const int count = VncRelayViewerPorts();
  if (count == 0) return 0;
  const int base = ViewerPortBase();
  EtcdClient etcd;
  if (etcd.LeaseGrant(ttl, lease) != kEtcdOk) return 0;
  Json::Value owner(Json::objectValue);
  owner["host"] = DB::DBLocalhostID();
  owner["guest"] = id;
  const int first = static_cast<int>(std::strtoul(talvenor::RandomHex(2).c_str(), nullptr, 16) %
                                     static_cast<unsigned long>(count));
  for (int i = 0; i < count; ++i) {
    const int port = base + (first + i) % count;
    if (port > 65535) continue;
    const std::string key = kPortClaimPrefix + std::to_string(port);
    Json::Value txn;
    txn["compare"].append(EtcdCompareKeyAbsent(key));
    txn["success"][0]["request_put"]["key"] = key;
    txn["success"][0]["request_put"]["value"] = talvenor::JsonToString(owner);
    txn["success"][0]["request_put"]["lease"] = std::to_string(*lease);
    bool won = false;
    if (etcd.TxnUnfenced(txn, &won) != kEtcdOk) break;
    if (won) return port;
  }
  etcd.LeaseRevoke(*lease);
  *lease = 0;
  return 0;
}

// The owner {"host", "guest"} of viewer port `port`; false when unclaimed.
bool ViewerPortOwner(int port, std::string* host, std::string* guest) {
  std::string text;
  Json::Value v;
  if (EtcdClient().Get(kPortClaimPrefix + std::to_string(port), &text) != kEtcdOk ||
      !talvenor::JsonParse(text, &v) || !v.isObject())
    return false;
  *host = v["host"].asString();
  *guest = v["guest"].asString();
  return Utils::isUUID(*guest) && !host->empty();
}

// ---- The RFB ends the relay speaks.

std::string Hex(const unsigned char* p, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += hex[p[i] >> 4];
    out += hex[p[i] & 15];
  }
  return out;
}

bool Unhex(const std::string& s, unsigned char* out, size_t n) {
  if (s.size() != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned v = 0;
    if (std::sscanf(s.c_str() + 2 * i, "%2x", &v) != 1 || !std::isxdigit(s[2 * i]) ||
        !std::isxdigit(s[2 * i + 1]))
      return false;
    out[i] = static_cast<unsigned char>(v);
  }
  return true;
}

bool WriteU32(RelayStream& s, uint32_t v) {
  v = htonl(v);
  return s.WriteAll(&v, 4);
}

void WriteReason(RelayStream& s, const std::string& reason) {
  WriteU32(s, static_cast<uint32_t>(reason.size()));
  s.WriteText(reason);
}

// The client's side of a line client's handshake: RFB 3.8 (3.3 and 3.7
// served too) with security type None; on `refuse` the list of none and
// the reason.
bool LineClientHandshake(RelayStream& c, bool refuse, RelayClock::time_point deadline) {
  if (!c.WriteText("RFB 003.008\n")) return false;
  char v[12];
  if (!c.ReadFull(v, 12, deadline) || std::memcmp(v, "RFB 003.", 8) != 0) return false;
  const int minor = std::atoi(std::string(v + 8, 3).c_str());
  const std::string reason = "access refused";
  if (minor < 7) {  // 3.3: the server names the type
    if (refuse) {
      WriteU32(c, 0);
      WriteReason(c, reason);
      return false;
    }
    return WriteU32(c, 1);
  }
  if (refuse) {
    const unsigned char zero = 0;
    c.WriteAll(&zero, 1);
    WriteReason(c, reason);
    return false;
  }
  const unsigned char offer[2] = {1, 1};
  unsigned char chosen = 0;
  if (!c.WriteAll(offer, 2) || !c.ReadFull(&chosen, 1, deadline) || chosen != 1) return false;
  return minor < 8 || WriteU32(c, 0);
}

// A viewer's handshake up to its VNC authentication answer: the RFB version
// it chose (3, 7 or 8), the challenge it was given and its response.
bool ViewerHandshake(RelayStream& c, RelayClock::time_point deadline, int* minor,
                     unsigned char challenge[16], unsigned char response[16]) {
  if (!c.WriteText("RFB 003.008\n")) return false;
  char v[12];
  if (!c.ReadFull(v, 12, deadline) || std::memcmp(v, "RFB 003.", 8) != 0) return false;
  *minor = std::atoi(std::string(v + 8, 3).c_str()) >= 8   ? 8
           : std::atoi(std::string(v + 8, 3).c_str()) >= 7 ? 7
                                                            : 3;
  if (*minor >= 7) {
    const unsigned char offer[2] = {1, 2};
    unsigned char chosen = 0;
    if (!c.WriteAll(offer, 2) || !c.ReadFull(&chosen, 1, deadline) || chosen != 2) return false;
  } else if (!WriteU32(c, 2)) {
    return false;
  }
  const std::string r = talvenor::RandomHex(16);
  if (r.size() != 32 || !Unhex(r, challenge, 16)) return false;
  return c.WriteAll(challenge, 16) && c.ReadFull(response, 16, deadline);
}

// The end of a viewer's handshake: its security result, with the reason
// of a refusal for 3.8 viewers.
bool ViewerResult(RelayStream& c, int minor, bool ok) {
  if (ok) return WriteU32(c, 0);
  WriteU32(c, 1);
  if (minor >= 8) WriteReason(c, "access refused");
  return false;
}

// ---- Admission.

// What a client presented: a line grant (guest and token) or a viewer's
// answer on a viewer port.
struct Request {
  std::string guest;
  std::string token;  // line grants
  int viewer_port = 0;
  unsigned char challenge[16] = {};
  unsigned char response[16] = {};
};

// Spends the grant `req` names on this host; the guest's id then.
bool SpendLocal(const Request& req, std::string* why) {
  talvenor::ScopedRootIds root;
  int rc = req.viewer_port == 0
               ? VncRelayTakeGrant(req.guest, req.token)
               : VncRelayTakeViewerGrant(req.viewer_port, req.guest, req.challenge, req.response);
  if (rc != 0) *why = "no valid grant for guest [" + req.guest + "]";
  return rc == 0;
}

// Admits `req` on the host that runs its guest: here (the console opened
// into *upstream) or through that host's relay over member TLS (the hop
// into *upstream, past its answer). False with a reason.
bool Admit(Request& req, const Limits& lim, RelayClock::time_point deadline, SessionSlot* slot,
           std::unique_ptr<RelayStream>* upstream, std::string* why) {
  std::string host, addr;
  if (req.viewer_port != 0) {
    if (!ViewerPortOwner(req.viewer_port, &host, &req.guest)) {
      *why = "no grant holds viewer port " + std::to_string(req.viewer_port);
      return false;
    }
  }
  std::string guest_host;
  if (!GuestHost(req.guest, &guest_host, &addr)) {
    *why = "guest [" + req.guest + "] runs on no host";
    return false;
  }
  if (!host.empty() && host != guest_host) {
    *why = "guest [" + req.guest + "] moved since its grant was made";
    return false;
  }
  if (!slot->Take(lim.sessions)) {
    *why = "every console slot is taken";
    return false;
  }
  if (guest_host == DB::DBLocalhostID()) {
    if (!SpendLocal(req, why)) return false;
    int fd = OpenConsole(req.guest);
    if (fd < 0) {
      *why = "the console of guest [" + req.guest + "] did not open";
      return false;
    }
    *upstream = std::make_unique<RelayStream>(fd);
    return true;
  }
  auto hop = std::make_unique<RelayStream>(RelayConnect(addr, VncRelayPort(), deadline));
  if (hop->fd() < 0) {
    *why = "the console relay of host [" + guest_host + "] at " + addr + " is not reached";
    return false;
  }
  if (!hop->ConnectMember(addr, deadline, why)) return false;
  std::string line = "TVRELAY 2 " + req.guest;
  if (req.viewer_port == 0)
    line += " token " + req.token;
  else
    line += " viewer " + std::to_string(req.viewer_port) + " " + Hex(req.challenge, 16) + " " +
            Hex(req.response, 16);
  std::string answer;
  if (!hop->WriteText(line + "\n") || !hop->ReadLine(&answer, kMaxLine, deadline)) {
    *why = "the console relay of host [" + guest_host + "] did not answer";
    return false;
  }
  if (answer != "OK") {
    *why = "host [" + guest_host + "]: " + (answer.size() > 3 ? answer.substr(3) : answer);
    return false;
  }
  *upstream = std::move(hop);
  return true;
}

std::vector<std::string> Words(const std::string& line, size_t max) {
  std::vector<std::string> w;
  size_t i = 0;
  while (i < line.size() && w.size() <= max) {
    size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    w.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  return w;
}

// A hop from another member's relay (member TLS): "TVRELAY 2 <guest> token
// <token>" or "TVRELAY 2 <guest> viewer <port> <challenge> <response>"
// (hex), answered "OK" followed by the console past its security
// handshake, or "NO <reason>".
void ServeHop(RelayStream& c, const Limits& lim, RelayClock::time_point deadline,
              PendingSlot* pending) {
  std::string why, line;
  if (!c.AcceptMember(deadline, &why)) {
    talvenor::Log(LOG_WARNING, "%s:%d Console relay: hop refused: %s", kFile, __LINE__,
                  why.c_str());
    return;
  }
  if (!c.ReadLine(&line, kMaxLine, deadline)) return;
  std::vector<std::string> w = Words(line, 7);
  Request req;
  bool ok = w.size() >= 5 && w[0] == "TVRELAY" && w[1] == "2" && Utils::isUUID(w[2]);
  if (ok) req.guest = w[2];
  if (ok && w[3] == "token" && w.size() == 5 && w[4].size() == 64) {
    req.token = w[4];
  } else if (ok && w[3] == "viewer" && w.size() == 7) {
    req.viewer_port = std::atoi(w[4].c_str());
    ok = req.viewer_port > 0 && Unhex(w[5], req.challenge, 16) && Unhex(w[6], req.response, 16);
  } else {
    ok = false;
  }
  SessionSlot slot;
  std::unique_ptr<RelayStream> console;
  std::string host, addr;
  if (!ok) {
    why = "bad request";
  } else if (!GuestHost(req.guest, &host, &addr) || host != DB::DBLocalhostID()) {
    why = "guest [" + req.guest + "] does not run on this host";
    ok = false;
  } else if (!slot.Take(lim.sessions)) {
    why = "every console slot is taken";
    ok = false;
  } else if (!SpendLocal(req, &why)) {
    ok = false;
  } else {
    int fd = OpenConsole(req.guest);
    if (fd < 0) {
      why = "the console of guest [" + req.guest + "] did not open";
      ok = false;
    } else {
      console = std::make_unique<RelayStream>(fd);
    }
  }
  if (!ok) {
    talvenor::Log(LOG_WARNING, "%s:%d Console relay: hop refused: %s", kFile, __LINE__,
                  why.c_str());
    c.WriteText("NO " + why + "\n");
    return;
  }
  pending->Release();
  if (!c.WriteText("OK\n")) return;
  talvenor::Log(LOG_INFO, "%s:%d Console of guest [%s] relayed to another member", kFile,
                __LINE__, req.guest.c_str());
  RelaySplice(c, *console, lim.idle_ms);
}

// One connection: on the relay port a line client ("TVRELAY 1 <guest>
// <token>") or a hop (member TLS); on a viewer port a VNC viewer.
void Serve(int fd, talvenor::WaitingPool::Id waiting, int viewer_port) {
  RelayStream c(fd);
  const Limits lim = ReadLimits();
  // Given back before the stream closes the connection.
  PendingSlot pending(waiting);
  const auto deadline = RelayClock::now() + std::chrono::milliseconds(lim.handshake_ms);
  Request req;
  int minor = 8;
  if (viewer_port == 0) {
    unsigned char first = 0;
    if (!c.PeekByte(&first, deadline)) return;
    if (first == 0x16) {  // a TLS handshake: a hop from another relay
      ServeHop(c, lim, deadline, &pending);
      return;
    }
    std::string line;
    if (!c.ReadLine(&line, kMaxLine, deadline)) return;
    std::vector<std::string> w = Words(line, 5);
    if (w.size() != 4 || w[0] != "TVRELAY" || w[1] != "1" || !Utils::isUUID(w[2]) ||
        w[3].size() != 64) {
      talvenor::Log(LOG_WARNING, "%s:%d Console relay: bad request line refused%s", kFile,
                    __LINE__, w.size() == 5 ? " (a hop comes over member TLS only)" : "");
      LineClientHandshake(c, true, deadline);
      return;
    }
    req.guest = w[2];
    req.token = w[3];
  } else {
    req.viewer_port = viewer_port;
    if (!ViewerHandshake(c, deadline, &minor, req.challenge, req.response)) return;
  }
  SessionSlot slot;
  std::unique_ptr<RelayStream> upstream;
  std::string why;
  const bool admitted = Admit(req, lim, deadline, &slot, &upstream, &why);
  if (!admitted) {
    talvenor::Log(LOG_WARNING, "%s:%d Console relay: refused: %s", kFile, __LINE__, why.c_str());
    if (viewer_port == 0)
      LineClientHandshake(c, true, deadline);
    else
      ViewerResult(c, minor, false);
    return;
  }
  pending.Release();
  const auto finish = RelayClock::now() + std::chrono::milliseconds(lim.handshake_ms);
  if (viewer_port == 0 ? !LineClientHandshake(c, false, finish) : !ViewerResult(c, minor, true))
    return;
  talvenor::Log(LOG_INFO, "%s:%d Console of guest [%s] relayed", kFile, __LINE__,
                req.guest.c_str());
  RelaySplice(c, *upstream, lim.idle_ms);
}

// A listening socket on listen_addr:port; -errno when it does not open.
int Listen(const std::string& listen_addr, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!talvenor::SockaddrOf(listen_addr, port, &ss, &len)) return -EINVAL;
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return -e;
  }
  return fd;
}

// Logs a refused connection, at most once in ten seconds.
void LogRefusal(const std::string& addr, const std::string& why) {
  static std::atomic<long long> last{0};
  const long long now = static_cast<long long>(::time(nullptr));
  long long seen = last.load();
  if (now - seen < 10 || !last.compare_exchange_strong(seen, now)) return;
  talvenor::Log(LOG_WARNING, "%s:%d Console relay: connection from %s closed: %s", kFile, __LINE__,
                addr.c_str(), why.c_str());
}

}  // namespace

int VncRelayPort() {
  const std::string s = HostSetting("vncrelay_port");
  char* end = nullptr;
  long v = s.empty() ? 0 : std::strtol(s.c_str(), &end, 10);
  return !s.empty() && *end == '\0' && v >= 1 && v <= 65535 ? static_cast<int>(v)
                                                            : kVncRelayDefaultPort;
}

int VncRelayViewerPorts() {
  return std::min(IntSetting("vncrelay_viewer_ports", kVncRelayDefaultViewerPorts, 0, 1024),
                  65535 - VncRelayPort());
}

int VncRelayGrant(const std::string& id, std::string* token, long long* expires,
                  VncViewerGrant* viewer) {
  const std::string ttl_s = HostSetting("vncrelay_token_ttl", "120");
  long ttl = std::strtol(ttl_s.c_str(), nullptr, 10);
  if (ttl < 1 || ttl > 86400) ttl = 120;
  *token = talvenor::RandomHex(32);
  if (token->empty()) return -EIO;
  int64_t lease = 0;
  int port = 0;
  if (viewer) {
    *viewer = VncViewerGrant();
    port = ClaimViewerPort(id, static_cast<int>(ttl), &lease);
    if (port == 0)
      talvenor::Log(LOG_WARNING, "%s:%d No viewer port free for guest [%s]", kFile, __LINE__,
                    id.c_str());
  }
  talvenor::ScopedRootIds root;
  int rc = WithGrants([&](Json::Value& grants, long long now, bool*) {
    *expires = now + ttl;
    const std::string digest = Digest(*token);
    Json::Value g(Json::objectValue);
    g["guest"] = id;
    g["expires"] = static_cast<Json::Int64>(*expires);
    if (port != 0) {
      const std::string key = RelayKey();
      if (key.empty()) return -EIO;
      g["port"] = port;
      g["lease"] = static_cast<Json::Int64>(lease);
      viewer->port = port;
      viewer->secret = ViewerSecret(key, digest);
    }
    grants[digest] = g;
    return 0;
  });
  if ((rc != 0 || !viewer || viewer->port == 0) && lease != 0) EtcdClient().LeaseRevoke(lease);
  return rc;
}

int VncRelayTakeGrant(const std::string& id, const std::string& token) {
  if (token.empty()) return -EACCES;
  const std::string key = Digest(token);
  int64_t lease = 0;
  int rc = WithGrants([&](Json::Value& grants, long long, bool*) {
    if (!grants.isMember(key) || grants[key]["guest"].asString() != id) return -EACCES;
    lease = grants[key]["lease"].asInt64();
    grants.removeMember(key);
    return 0;
  });
  if (rc == 0 && lease != 0) EtcdClient().LeaseRevoke(lease);
  return rc == 0 ? 0 : -EACCES;
}

int VncRelayTakeViewerGrant(int port, const std::string& id, const unsigned char challenge[16],
                            const unsigned char response[16]) {
  int64_t lease = 0;
  int rc = WithGrants([&](Json::Value& grants, long long, bool* write) {
    *write = false;
    const std::string key = RelayKey();
    if (key.empty()) return -EACCES;
    for (const auto& digest : grants.getMemberNames()) {
      const Json::Value& g = grants[digest];
      if (g["port"].asInt() != port || g["guest"].asString() != id) continue;
      std::string secret = ViewerSecret(key, digest);
      unsigned char want[16];
      VncResponse(secret, challenge, want);
      OPENSSL_cleanse(&secret[0], secret.size());
      if (CRYPTO_memcmp(want, response, 16) != 0) return -EACCES;
      lease = g["lease"].asInt64();
      grants.removeMember(digest);
      *write = true;
      return 0;
    }
    return -EACCES;
  });
  if (rc == 0 && lease != 0) EtcdClient().LeaseRevoke(lease);
  return rc == 0 ? 0 : -EACCES;
}

int VncRelayServe(const std::atomic<bool>& stop) {
  const int port = VncRelayPort();
  const std::string listen_addr = HostSetting("listen_addr", "0.0.0.0");
  std::vector<int> ports{port};
  for (int i = 0, n = VncRelayViewerPorts(); i < n; ++i) ports.push_back(port + 1 + i);
  std::vector<std::unique_ptr<Fd>> socks;
  std::vector<pollfd> polls;
  std::vector<int> open_ports;
  for (int p : ports) {
    int fd = Listen(listen_addr, p);
    if (fd < 0) {
      talvenor::Log(p == port ? LOG_ERR : LOG_WARNING,
                    "%s:%d Console relay port %s:%d not opened: %s", kFile, __LINE__,
                    listen_addr.c_str(), p, std::strerror(-fd));
      // Without its relay port the relay serves nothing; a viewer port
      // another program holds only serves no viewer here.
      if (p == port) return fd;
      continue;
    }
    socks.push_back(std::make_unique<Fd>(fd));
    polls.push_back({fd, POLLIN, 0});
    open_ports.push_back(p);
  }
  ports = open_ports;
  talvenor::Log(LOG_INFO, "%s:%d Console relay on %s port %d with %zu viewer ports", kFile,
                __LINE__, listen_addr.c_str(), port, ports.size() - 1);
  while (!stop) {
    for (auto& p : polls) p.revents = 0;
    if (::poll(polls.data(), polls.size(), 500) <= 0) continue;
    for (size_t i = 0; i < polls.size(); ++i) {
      if (!(polls[i].revents & POLLIN)) continue;
      sockaddr_storage ss{};
      socklen_t len = sizeof(ss);
      int c = ::accept4(polls[i].fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (c < 0) continue;
      const talvenor::WaitingSource src = talvenor::SourceOf(reinterpret_cast<sockaddr*>(&ss), len);
      Waiting().SetLimits(ReadLimits().waiting);
      const talvenor::WaitingPool::Outcome place =
          Waiting().Admit(src, [c] { ::shutdown(c, SHUT_RDWR); });
      if (place.id == 0) {
        LogRefusal(src.addr, place.why);
        ::close(c);
        continue;
      }
      const int viewer_port = i == 0 ? 0 : ports[i];
      const talvenor::WaitingPool::Id id = place.id;
      std::thread([c, id, viewer_port] {
        // The place taken above goes back when the connection is admitted
        // or ends.
        Serve(c, id, viewer_port);
      }).detach();
    }
  }
  return 0;
}

}  // namespace UlvoQXC
