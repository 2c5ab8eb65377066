// Each guest's proxy to its disk exports (qxc/export/export_proxy.h).
#include "qxc/export/export_proxy.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>

#include "qxc/local/path_lock.h"
#include "qxc/local/posix_acl.h"
#include "qxc/ca/cluster_ca.h"
#include "qxc/services/qemu_tls.h"
#include "qxc/store/etcd_client.h"
#include "qxc/export/export_account.h"
#include "qxc/export/export_daemon.h"
#include "qxc/export/proxy_node.h"
#include "qxc/export/qmp_client.h"
#include "qxc/export/storage_daemon.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace fs = std::filesystem;

namespace {

constexpr char kFile[] = "export_proxy.cc";
constexpr char kTlsId[] = "tls0";

std::string RunDir() { return talvenor::RootPath("/run/talvenor/nbdproxy"); }
std::string SockRoot() { return talvenor::RootPath("/run/talvenor/nbdsock"); }
std::string Described(const std::string& guest) { return RunDir() + "/" + guest + ".json"; }
std::string OwnDir(const std::string& guest) { return RunDir() + "/" + guest; }
std::string SockDir(const std::string& guest) { return SockRoot() + "/" + guest; }

bool IsId(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

bool PlainAddr(const std::string& ip) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, ip.c_str(), buf) == 1 || inet_pton(AF_INET6, ip.c_str(), buf) == 1;
}

bool SocketOf(const std::string& path, uid_t uid) { return StorageDaemon::SocketOf(path, uid); }

// The guest's lock, held while one call works on its proxy (its end
// unlinks the file).
class GuestLock : public PathLock {
 public:
  explicit GuestLock(const std::string& guest) : PathLock(RunDir() + "/" + guest + ".lock") {}
};

// The run folder: root's, 0700; the account may only search it.
bool RunDirReady(uid_t uid, gid_t gid) {
  std::error_code ec;
  fs::create_directories(RunDir(), ec);
  fs::create_directories(SockRoot(), ec);
  if (chown(RunDir().c_str(), 0, 0) != 0 || chmod(RunDir().c_str(), 0700) != 0) return false;
  // Guests' folders are found by name only.
  if (chown(SockRoot().c_str(), 0, 0) != 0 || chmod(SockRoot().c_str(), 0711) != 0) return false;
  return ExportSearchGrant(RunDir(), uid, gid);
}

// A listening unix socket at `path` for `uid`:`gid` alone (0600), in its
// folder `dir` (root's, 0700, searchable by `uid` alone). The descriptor,
// or -1.
int GuestSocket(const std::string& dir, const std::string& path, uid_t uid, gid_t gid) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (mkdir(dir.c_str(), 0700) != 0) return -1;
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return -1;
  const bool searchable = PosixAclGrant(dfd, uid, gid, 1, false);
  close(dfd);
  // The folders above, when the guest's uid cannot search them yet.
  if (!searchable || !ExportSearchGrant(SockRoot(), uid, gid)) return -1;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sa.sun_path)) {
    talvenor::Log(LOG_ERR, "%s:%d Socket path too long [%s]", kFile, __LINE__, path.c_str());
    return -1;
  }
  memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // No umask change (it is the whole process's): until its mode and owner
  // are set, only root may connect, and its folder is closed to others.
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  if (!bound || chown(path.c_str(), uid, gid) != 0 || chmod(path.c_str(), 0600) != 0 ||
      listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A running proxy, reached through its monitor.
struct Proxy {
  StorageDaemon sd;
  uid_t uid = 0;  // the guest's
  gid_t gid = 0;
  std::string tls = kTlsId;  // the id of its client credentials object
  Json::Value disks = Json::Value(Json::objectValue);  // disk -> {addr, port}
};

bool Describe(const std::string& guest, const Proxy& p) {
  Json::Value v;
  v["guest"] = guest;
  v["uid"] = static_cast<Json::UInt>(p.uid);
  v["gid"] = static_cast<Json::UInt>(p.gid);
  v["time"] = static_cast<Json::Int64>(time(nullptr));
  v["disks"] = p.disks;
  v["tls"] = p.tls;
  return p.sd.Describe(Described(guest), v);
}

bool ReadDescription(const std::string& guest, Json::Value* v) {
  return talvenor::JsonFromFile(Described(guest), v) && v->isObject() &&
         (*v)["guest"].asString() == guest;
}

// Ends whatever is left of `guest`'s proxy: its daemon (when it is a
// storage daemon of the account; "quit" first when its monitor answered),
// folders, socket and description.
void Remove(const std::string& guest, Proxy* p) {
  p->sd.Stop();
  std::error_code ec;
  fs::remove_all(SockDir(guest), ec);
  fs::remove_all(OwnDir(guest), ec);
  unlink(Described(guest).c_str());
}

// Takes over the described proxy of `guest`; false when none answers.
bool Adopt(const std::string& guest, uid_t account, Proxy* p) {
  Json::Value v;
  if (!ReadDescription(guest, &v)) return false;
  const pid_t pid = v["pid"].isInt64() ? static_cast<pid_t>(v["pid"].asInt64()) : -1;
  p->uid = v["uid"].asUInt();
  p->gid = v["gid"].asUInt();
  p->disks = v["disks"].isObject() ? v["disks"] : Json::Value(Json::objectValue);
  p->tls = v["tls"].isString() && v["tls"].asString().rfind("tls", 0) == 0 ? v["tls"].asString()
                                                                          : kTlsId;
  // A live proxy serves a running guest: its monitor is given two seconds
  // before it counts as lost.
  return p->sd.Adopt(pid, account, OwnDir(guest) + "/qmp.sock", 2000);
}

// Starts `guest`'s proxy with no disk yet.
bool Start(const std::string& guest, uid_t account, gid_t account_gid, Proxy* p) {
  const std::string own = OwnDir(guest);
  std::error_code ec;
  fs::remove_all(own, ec);
  if (mkdir(own.c_str(), 0700) != 0 || chown(own.c_str(), account, account_gid) != 0) return false;
  const std::string sock = ExportProxySocket(guest);
  const int lfd = GuestSocket(SockDir(guest), sock, p->uid, p->gid);
  if (lfd < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s]: no socket for its disks", kFile, __LINE__,
                  guest.c_str());
    return false;
  }
  const std::string mon = own + "/qmp.sock";
  if (mon.find(',') != std::string::npos || DiskExportClientDir().find(',') != std::string::npos) {
    close(lfd);
    return false;
  }
  StorageDaemonArgs a;
  a.monitor = mon;
  a.args = {"--object",
            std::string("tls-creds-x509,id=") + kTlsId +
                ",endpoint=client,verify-peer=on,dir=" + DiskExportClientDir(),
            // The socket made above, handed over as descriptor 3: the
            // account writes nothing in the guest's folder.
            "--nbd-server", "addr.type=fd,addr.str=3"};
  a.env = {kExportDaemonMalloc};
  a.uid = account;
  a.gid = account_gid;
  a.pass_fd = lfd;
  a.detach = true;
  const bool spawned = p->sd.Spawn(a);
  close(lfd);
  if (!spawned) return false;
  // Described at once: a caller that dies now leaves a proxy the sweep finds.
  Describe(guest, *p);
  if (p->sd.Connect()) return true;
  talvenor::Log(LOG_WARNING, "%s:%d Guest [%s]: its proxy: %s", kFile, __LINE__, guest.c_str(),
                p->sd.Condition().c_str());
  talvenor::Log(LOG_ERR, "%s:%d Guest [%s]: its proxy %s", kFile, __LINE__, guest.c_str(),
                p->sd.pid() < 0 ? "ended at once" : "did not answer in time");
  return false;
}

// Stops serving `disk` (its export, then its nodes); true once all are gone.
bool Drop(Proxy* p, const std::string& disk) {
  if (!ProxyNodeClose(p->sd.qmp(), disk, p->disks[disk]["up"].asString())) return false;
  p->disks.removeMember(disk);
  return true;
}

void Note(Proxy* p, const ProxyDisk& d, const std::string& up) {
  Json::Value at;
  at["addr"] = d.addr;
  at["port"] = d.port;
  at["name"] = d.name;
  at["up"] = up;
  at["tls"] = p->tls;
  p->disks[d.disk] = at;
}

// Opens `d`'s export and serves it on the guest's socket.
bool Add(Proxy* p, const ProxyDisk& d) {
  std::string up;
  if (!ProxyNodeOpen(p->sd.qmp(), d, p->tls, &up)) return false;
  Note(p, d, up);
  return true;
}

// The disk reaches `d` with the proxy's present credentials without its
// guest's connection being cut (the layout with a raw node over the
// client); false when it could not (`refused`, when given: what the
// daemon there refused for certain).
bool Move(Proxy* p, const ProxyDisk& d, ExportRefusal* refused = nullptr) {
  std::string up = p->disks[d.disk]["up"].asString();
  if (up.empty() || !ProxyNodeMove(p->sd.qmp(), d, p->tls, &up, refused)) return false;
  Note(p, d, up);
  return true;
}

// True when the disk reaches `d` with the proxy's present credentials.
bool Reaches(const Proxy& p, const ProxyDisk& d) {
  const Json::Value& at = p.disks[d.disk];
  return at.isObject() && at["addr"].asString() == d.addr && at["port"].asInt() == d.port &&
         at["name"].asString() == d.name;
}

}  // namespace

std::string ExportProxySocketRel(const std::string& guest_id) {
  return "/run/talvenor/nbdsock/" + guest_id + "/nbd.sock";
}

std::string ExportProxySocket(const std::string& guest_id) {
  return talvenor::RootPath(ExportProxySocketRel(guest_id));
}

int ExportProxyEnsure(const std::string& guest_id, uid_t guest_uid, gid_t guest_gid,
                      const std::vector<ProxyDisk>& disks) {
  if (!IsId(guest_id)) return -EINVAL;
  for (const auto& d : disks)
    if (!IsId(d.disk) || !PlainAddr(d.addr) || d.port <= 0 || d.port > 65535 ||
        d.name.size() > 255 ||
        d.name.find_first_not_of("0123456789abcdef-.") != std::string::npos)
      return -EINVAL;
  talvenor::ScopedRootIds root;
  uid_t account;
  gid_t account_gid;
  if (ExportClientAccount(&account, &account_gid) != 0) return -EACCES;
  if (guest_uid == 0 || guest_gid == 0 || guest_uid == account || guest_gid == account_gid) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s]: its QEMU's ids cannot have a proxy", kFile,
                  __LINE__, guest_id.c_str());
    return -EACCES;
  }
  if (!RunDirReady(account, account_gid)) return -EIO;
  GuestLock lock(guest_id);
  if (!lock.held()) return -EIO;
  auto p = std::make_unique<Proxy>();
  const bool adopted = Adopt(guest_id, account, p.get());
  if (adopted && (p->uid != guest_uid || p->gid != guest_gid || !SocketOf(ExportProxySocket(guest_id), guest_uid))) {
    // Another QEMU account than the socket admits: a new proxy.
    Remove(guest_id, p.get());
    p = std::make_unique<Proxy>();
  } else if (!adopted) {
    Remove(guest_id, p.get());
    p = std::make_unique<Proxy>();
  }
  if (p->sd.pid() <= 0) {
    // The client identity, readable by the account alone besides root.
    if (!DiskExportClientCertsWrite(account_gid) ||
        !ExportSearchGrant(DiskExportClientDir(), account, account_gid)) {
      talvenor::Log(LOG_ERR, "%s:%d Guest [%s]: no client identity for its proxy", kFile,
                    __LINE__, guest_id.c_str());
      return -EACCES;
    }
    p->uid = guest_uid;
    p->gid = guest_gid;
    if (!Start(guest_id, account, account_gid, p.get())) {
      Remove(guest_id, p.get());
      return -EIO;
    }
    talvenor::Log(LOG_INFO, "%s:%d Guest [%s]: its proxy started (pid %d)", kFile, __LINE__,
                  guest_id.c_str(), static_cast<int>(p->sd.pid()));
  }
  int rc = 0;
  for (const auto& d : disks) {
    const Json::Value at = p->disks[d.disk];
    if (Reaches(*p, d)) continue;
    // Moved under its guest when the layout allows it, else opened again.
    if (at.isObject() && Move(p.get(), d)) continue;
    if (at.isObject() && !Drop(p.get(), d.disk)) rc = -EIO;
    if (rc == 0 && !Add(p.get(), d)) rc = -EIO;
    if (rc != 0) break;
  }
  if (!Describe(guest_id, *p) && rc == 0) rc = -EIO;
  return rc;
}

int ExportProxyRemove(const std::string& guest_id, const std::string& disk) {
  if (!IsId(guest_id) || !IsId(disk)) return -EINVAL;
  talvenor::ScopedRootIds root;
  uid_t account;
  gid_t account_gid;
  if (ExportClientAccount(&account, &account_gid) != 0) return -EACCES;
  if (access(Described(guest_id).c_str(), F_OK) != 0) return 0;
  GuestLock lock(guest_id);
  if (!lock.held()) return -EIO;
  Proxy p;
  if (!Adopt(guest_id, account, &p)) return 0;
  if (!p.disks.isMember(disk)) return 0;
  const bool dropped = Drop(&p, disk);
  Describe(guest_id, p);
  return dropped ? 0 : -EIO;
}

int ExportProxyRefresh(const std::string& guest_id, const std::string& disk) {
  if (!IsId(guest_id) || !IsId(disk)) return -EINVAL;
  talvenor::ScopedRootIds root;
  uid_t account;
  gid_t account_gid;
  if (ExportClientAccount(&account, &account_gid) != 0) return -EACCES;
  GuestLock lock(guest_id);
  if (!lock.held()) return -EIO;
  Proxy p;
  if (!Adopt(guest_id, account, &p) || !p.disks[disk].isObject()) return -ENOENT;
  ProxyDisk d{disk, p.disks[disk]["addr"].asString(), p.disks[disk]["port"].asInt(),
              p.disks[disk]["name"].asString()};
  // The new connection to the export is made while the guest's export
  // stays up, which then goes and comes back at once over it
  // (ProxyNodeRenew). A proxy of the older layout, or one where that
  // failed, is dropped and opened again (the guest's export is missing
  // meanwhile).
  const std::string was = p.disks[disk]["up"].asString();
  std::string up = was;
  bool ok = !was.empty() && ProxyNodeRenew(p.sd.qmp(), d, p.tls, &up);
  if (up != was) Note(&p, d, up);
  if (!ok) ok = Drop(&p, disk) && Add(&p, d);
  Describe(guest_id, p);
  return ok ? 0 : -EIO;
}

bool ExportProxyEnd(const std::string& guest_id) {
  if (!IsId(guest_id)) return false;
  talvenor::ScopedRootIds root;
  uid_t account;
  gid_t account_gid;
  if (ExportClientAccount(&account, &account_gid) != 0) return false;
  if (access(Described(guest_id).c_str(), F_OK) != 0 &&
      access(SockDir(guest_id).c_str(), F_OK) != 0 && access(OwnDir(guest_id).c_str(), F_OK) != 0)
    return true;
  GuestLock lock(guest_id);
  if (!lock.held()) return false;
  Proxy p;
  Adopt(guest_id, account, &p);
  Remove(guest_id, &p);
  unlink((RunDir() + "/" + guest_id + ".lock").c_str());
  talvenor::Log(LOG_INFO, "%s:%d Guest [%s]: its proxy ended", kFile, __LINE__, guest_id.c_str());
  return access(Described(guest_id).c_str(), F_OK) != 0;
}

std::vector<ProxyDisk> ExportProxyDisks(const std::string& guest_id, std::vector<bool>* stale) {
  std::vector<ProxyDisk> out;
  if (stale) stale->clear();
  if (!IsId(guest_id)) return out;
  talvenor::ScopedRootIds root;
  Json::Value v;
  if (!ReadDescription(guest_id, &v) || !v["disks"].isObject()) return out;
  const std::string tls = v["tls"].isString() ? v["tls"].asString() : kTlsId;
  for (const auto& disk : v["disks"].getMemberNames()) {
    const Json::Value& at = v["disks"][disk];
    out.push_back(ProxyDisk{disk, at["addr"].asString(), at["port"].asInt(), at["name"].asString()});
    if (stale) stale->push_back((at["tls"].isString() ? at["tls"].asString() : kTlsId) != tls);
  }
  return out;
}

int ExportProxyRepoint(const std::string& guest_id, const ProxyDisk& d) {
  if (!IsId(guest_id) || !IsId(d.disk) || !PlainAddr(d.addr) || d.port <= 0 || d.port > 65535 ||
      d.name.size() > 255 || d.name.find_first_not_of("0123456789abcdef-.") != std::string::npos)
    return -EINVAL;
  talvenor::ScopedRootIds root;
  uid_t account;
  gid_t account_gid;
  if (ExportClientAccount(&account, &account_gid) != 0) return -EACCES;
  if (access(Described(guest_id).c_str(), F_OK) != 0) return -ENOENT;
  GuestLock lock(guest_id);
  if (!lock.held()) return -EIO;
  Proxy p;
  if (!Adopt(guest_id, account, &p) || !p.disks[d.disk].isObject()) return -ENOENT;
  const std::string was_tls = p.disks[d.disk]["tls"].isString() ? p.disks[d.disk]["tls"].asString()
                                                                 : kTlsId;
  if (Reaches(p, d) && was_tls == p.tls) return 0;
  if (p.disks[d.disk]["up"].asString().empty()) return -ENOTSUP;
  ExportRefusal refused = ExportRefusal::kNone;
  if (!Move(&p, d, &refused)) {
    switch (refused) {
      case ExportRefusal::kIdentity:
        return -EPERM;
      case ExportRefusal::kNoExport:
        return -ENXIO;
      case ExportRefusal::kNone:
        break;
    }
    return -EIO;
  }
  Describe(guest_id, p);
  talvenor::Log(LOG_INFO, "%s:%d Guest [%s]: disk [%s] moved to port %d under it", kFile, __LINE__,
                guest_id.c_str(), d.disk.c_str(), d.port);
  // Credentials no disk uses any more go.
  bool used = was_tls == p.tls;
  for (const auto& disk : p.disks.getMemberNames())
    used = used || p.disks[disk]["tls"].asString() == was_tls;
  if (!used) {
    Json::Value del, ret;
    std::string err;
    del["id"] = was_tls;
    p.sd.qmp()->Call("object-del", del, &ret, &err);
  }
  return 0;
}

bool ExportProxyUpstream(const std::string& guest_id, const std::string& disk, ProxyDisk* up) {
  if (!IsId(guest_id)) return false;
  talvenor::ScopedRootIds root;
  Json::Value v;
  if (!ReadDescription(guest_id, &v) || !v["disks"][disk].isObject()) return false;
  const pid_t pid = v["pid"].isInt64() ? static_cast<pid_t>(v["pid"].asInt64()) : -1;
  if (pid <= 1 || kill(pid, 0) != 0) return false;
  up->disk = disk;
  up->addr = v["disks"][disk]["addr"].asString();
  up->port = v["disks"][disk]["port"].asInt();
  up->name = v["disks"][disk]["name"].asString();
  return true;
}

namespace {

// `guest`'s proxy loads the client folder again as a new credentials
// object, which its disks take as they move (ExportProxyRepoint): the
// connections it holds stay up meanwhile. 0 or negative.
int ReloadProxyTls(const std::string& guest, uid_t account) {
  GuestLock lock(guest);
  if (!lock.held()) return -EIO;
  Proxy p;
  if (!Adopt(guest, account, &p)) return 0;  // none runs
  const std::string fresh = "tls" + std::to_string(std::stoul("0" + p.tls.substr(3)) + 1);
  Json::Value o, ret;
  std::string err;
  o["qom-type"] = "tls-creds-x509";
  o["id"] = fresh;
  o["endpoint"] = "client";
  o["verify-peer"] = true;
  o["dir"] = DiskExportClientDir();
  if (!p.sd.qmp()->Call("object-add", o, &ret, &err)) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s]: its proxy did not load the client identity: %s",
                  kFile, __LINE__, guest.c_str(), talvenor::LogText(err, 256).c_str());
    return -EIO;
  }
  p.tls = fresh;
  return Describe(guest, p) ? 0 : -EIO;
}

}  // namespace

int ExportProxiesFollowCa() {
  talvenor::ScopedRootIds root;
  uid_t account;
  gid_t account_gid;
  if (ExportClientAccount(&account, &account_gid) != 0) return -EACCES;
  CertPair client;
  std::string ca, crl;
  if (!ClusterCaExportClientReady(&client) || !QemuTlsClusterCa(&ca, &crl)) return -EIO;
  const std::string dir = DiskExportClientDir();
  if (ReadSmallFile(dir + "/client-cert.pem") == client.cert && ReadSmallFile(dir + "/ca-cert.pem") == ca)
    return 0;
  // A folder no proxy uses yet is written by the next proxy's start.
  if (access(dir.c_str(), F_OK) != 0) return 0;
  if (!DiskExportClientCertsWrite(account_gid)) return -EIO;
  int rc = 0;
  for (const auto& guest : ExportProxyGuests()) {
    if (ReloadProxyTls(guest, account) != 0) rc = -EIO;
  }
  talvenor::Log(rc == 0 ? LOG_NOTICE : LOG_ERR, "%s:%d Disk proxies %s the cluster CA's change",
                kFile, __LINE__, rc == 0 ? "followed" : "did not all follow");
  return rc;
}

std::vector<std::string> ExportProxyGuests() {
  talvenor::ScopedRootIds root;
  std::set<std::string> out;
  for (const std::string& dir : {RunDir(), SockRoot()}) {
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      for (const char* ext : {".json", ".lock"})
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ext) == 0)
          name = name.substr(0, name.size() - 5);
      if (IsId(name)) out.insert(name);
    }
    closedir(d);
  }
  return {out.begin(), out.end()};
}

std::vector<std::string> ExportProxySweep(const std::set<std::string>& keep, int grace_sec) {
  std::vector<std::string> ended;
  const time_t now = time(nullptr);
  for (const auto& guest : ExportProxyGuests()) {
    if (keep.count(guest)) continue;
    Json::Value v;
    bool fresh = false;
    {
      talvenor::ScopedRootIds root;
      struct stat st;
      // A proxy being made (its description not written yet) is fresh too.
      if (ReadDescription(guest, &v))
        fresh = v["time"].isInt64() && now - v["time"].asInt64() < grace_sec;
      else if (lstat((RunDir() + "/" + guest + ".lock").c_str(), &st) == 0)
        fresh = now - st.st_mtime < grace_sec;
    }
    if (fresh) continue;
    if (ExportProxyEnd(guest)) ended.push_back(guest);
  }
  return ended;
}

}  // namespace UlvoQXC
