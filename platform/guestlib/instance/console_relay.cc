// Console relay of a host (guestlib/instance/console_relay.h).
#include "guestlib/instance/console_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/des.h>
#include <openssl/evp.h>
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
#include <thread>

#include "guestlib/instance/console.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"
#include "talvenor/random.h"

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

bool WriteU32(int fd, uint32_t v) {
  v = htonl(v);
  return WriteFull(fd, &v, 4);
}

bool ReadU32(int fd, uint32_t* v) {
  if (!ReadFull(fd, v, 4)) return false;
  *v = ntohl(*v);
  return true;
}

// The first line, byte by byte so nothing of the RFB stream behind it is
// taken; false past kMaxLine or on time-out.
bool ReadLine(int fd, std::string* line) {
  line->clear();
  char c;
  while (line->size() <= kMaxLine) {
    if (!ReadFull(fd, &c, 1)) return false;
    if (c == '\n') return true;
    *line += c;
  }
  return false;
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

// The client's side of the handshake: RFB 3.8 (3.3 and 3.7 served too)
// with security type None; on `refuse` the list of none and the reason.
bool ClientHandshake(int fd, bool refuse) {
  if (!WriteFull(fd, "RFB 003.008\n", 12)) return false;
  char v[12];
  if (!ReadFull(fd, v, 12) || std::memcmp(v, "RFB 003.", 8) != 0) return false;
  const int minor = std::atoi(std::string(v + 8, 3).c_str());
  const std::string reason = "access refused";
  if (minor < 7) {  // 3.3: the server names the type
    if (refuse) {
      WriteU32(fd, 0);
      WriteU32(fd, static_cast<uint32_t>(reason.size()));
      WriteFull(fd, reason.data(), reason.size());
      return false;
    }
    return WriteU32(fd, 1);
  }
  if (refuse) {
    unsigned char zero = 0;
    WriteFull(fd, &zero, 1);
    WriteU32(fd, static_cast<uint32_t>(reason.size()));
    WriteFull(fd, reason.data(), reason.size());
    return false;
  }
  const unsigned char offer[2] = {1, 1};
  unsigned char chosen = 0;
  if (!WriteFull(fd, offer, 2) || !ReadFull(fd, &chosen, 1) || chosen != 1) return false;
  return minor < 8 || WriteU32(fd, 0);
}

// Passes bytes both ways until either side ends.
void Splice(int a, int b) {
  char buf[65536];
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof(buf), 0);
      if (n <= 0 || !WriteFull(p[1 - i].fd, buf, static_cast<size_t>(n))) return;
    }
  }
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

void Serve(int client) {
  Fd c(client);
  std::string line;
  if (!ReadLine(c.fd, &line)) return;
  // "TVRELAY 1 <guest> <token>[ hop]"
  std::vector<std::string> w;
  size_t i = 0;
  while (i < line.size() && w.size() < 6) {
    size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    w.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  const bool well_formed = (w.size() == 4 || (w.size() == 5 && w[4] == "hop")) &&
                           w[0] == "TVRELAY" && w[1] == "1" && Utils::isUUID(w[2]) &&
                           w[3].size() == 64;
  if (!well_formed) {
    talvenor::Log(LOG_WARNING, "%s:%d Console relay: bad request line refused", kFile, __LINE__);
    ClientHandshake(c.fd, true);
    return;
  }
  const std::string& id = w[2];
  std::string host, addr;
  const std::string self = DB::DBLocalhostID();
  if (!GuestHost(id, &host, &addr)) {
    ClientHandshake(c.fd, true);
    return;
  }
  if (host != self) {
    if (w.size() == 5) {  // a passed-on request goes no further
      ClientHandshake(c.fd, true);
      return;
    }
    Fd next(Connect(addr, VncRelayPort()));
    const std::string hop = line + " hop\n";
    if (next.fd < 0 || !WriteFull(next.fd, hop.data(), hop.size())) {
      talvenor::Log(LOG_ERR, "%s:%d Console relay of host [%s] not reached", kFile, __LINE__,
                    host.c_str());
      ClientHandshake(c.fd, true);
      return;
    }
    Splice(c.fd, next.fd);
    return;
  }
  int taken;
  {
    talvenor::ScopedRootIds root;
    taken = VncRelayTakeGrant(id, w[3]);
  }
  if (taken != 0) {
    talvenor::Log(LOG_WARNING, "%s:%d Console relay: no grant for guest [%s]", kFile, __LINE__,
                  id.c_str());
    ClientHandshake(c.fd, true);
    return;
  }
  Fd console(OpenConsole(id));
  if (console.fd < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Console of guest [%s] not opened", kFile, __LINE__, id.c_str());
    ClientHandshake(c.fd, true);
    return;
  }
  if (!ClientHandshake(c.fd, false)) return;
  talvenor::Log(LOG_INFO, "%s:%d Console of guest [%s] relayed", kFile, __LINE__, id.c_str());
  Splice(c.fd, console.fd);
}

}  // namespace

int VncRelayPort() {
  const std::string s = HostSetting("vncrelay_port");
  char* end = nullptr;
  long v = s.empty() ? 0 : std::strtol(s.c_str(), &end, 10);
  return !s.empty() && *end == '\0' && v >= 1 && v <= 65535 ? static_cast<int>(v)
                                                            : kVncRelayDefaultPort;
}

int VncRelayGrant(const std::string& id, std::string* token, long long* expires) {
  const std::string ttl_s = HostSetting("vncrelay_token_ttl", "120");
  long ttl = std::strtol(ttl_s.c_str(), nullptr, 10);
  if (ttl < 1 || ttl > 86400) ttl = 120;
  *token = talvenor::RandomHex(32);
  if (token->empty()) return -EIO;
  talvenor::ScopedRootIds root;
  return WithGrants([&](Json::Value& grants, long long now, bool*) {
    *expires = now + ttl;
    Json::Value g(Json::objectValue);
    g["guest"] = id;
    g["expires"] = static_cast<Json::Int64>(*expires);
    grants[Digest(*token)] = g;
    return 0;
  });
}

int VncRelayTakeGrant(const std::string& id, const std::string& token) {
  if (token.empty()) return -EACCES;
  const std::string key = Digest(token);
  int rc = WithGrants([&](Json::Value& grants, long long, bool*) {
    if (!grants.isMember(key) || grants[key]["guest"].asString() != id) return -EACCES;
    grants.removeMember(key);
    return 0;
  });
  return rc == 0 ? 0 : -EACCES;
}

int VncRelayServe(const std::atomic<bool>& stop) {
  const int port = VncRelayPort();
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return -errno;
  int one = 1;
  setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(s.fd, 32) != 0) {
    int e = errno;
    talvenor::Log(LOG_ERR, "%s:%d Console relay port %d not opened: %s", kFile, __LINE__, port,
                  std::strerror(e));
    return -e;
  }
  talvenor::Log(LOG_INFO, "%s:%d Console relay on port %d", kFile, __LINE__, port);
  while (!stop) {
    if (!WaitFd(s.fd, POLLIN, 500)) continue;
    int c = ::accept4(s.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    if (g_connections >= kMaxConnections) {
      ::close(c);
      continue;
    }
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    ++g_connections;
    std::thread([c] {
      Serve(c);
      --g_connections;
    }).detach();
  }
  return 0;
}

}  // namespace UlvoQXC
