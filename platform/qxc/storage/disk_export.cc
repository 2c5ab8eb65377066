// Guest disks served by the host of their repository (qxc/storage/disk_export.h).
#include "qxc/storage/disk_export.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "qxc/host/cluster_ca.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/host/libvirt_env.h"
#include "qxc/store/records.h"
#include "qxc/host/service.h"
#include "qxc/store/validators.h"
#include "qxc/storage/disk_format.h"
#include "qxc/storage/qmp_client.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"
#include "talvenor/xml_text.h"

namespace UlvoQXC {
namespace fs = std::filesystem;
using DB::DashCate;
using DB::Dashboard;
namespace _k = DB::_k;

namespace {

constexpr char kFile[] = "disk_export.cc";
constexpr char kWantPart[] = "export_want";
constexpr char kReadyPart[] = "export_ready";
// Guest states that keep a remote guest's exports: running, migrating.
constexpr int kStateRunning = 1;
constexpr int kStateMigrating = 6;

bool GetObj(const DashCate& cate, const std::string& id, Json::Value* o) {
  return Utils::isUUID(id) && Dashboard(cate, id).Get(*o, _k::object) == 0 && o->isObject();
}

// An IPv4 or IPv6 address as written in a Host record; "" otherwise.
std::string PlainIp(const std::string& ip) {
  unsigned char buf[sizeof(struct in6_addr)];
  if (inet_pton(AF_INET, ip.c_str(), buf) == 1 || inet_pton(AF_INET6, ip.c_str(), buf) == 1)
    return ip;
  return "";
}

std::string HostIp(const std::string& host_id) {
  Json::Value h;
  if (!GetObj(DashCate::Host, host_id, &h)) return "";
  return PlainIp(h[_k::ip].asString());
}

int OwnPort() {
  long p = std::strtol(HostSetting("diskexport_port", std::to_string(kDiskExportDefaultPort)).c_str(),
                       nullptr, 10);
  return p > 0 && p < 65536 ? static_cast<int>(p) : kDiskExportDefaultPort;
}

// The disk's file as a path of its repository's host; "" when the
// repository's volume is not an absolute path inside the host.
std::string RelFile(const std::string& disk, const Json::Value& repo, const std::string& repo_id) {
  std::string vol = repo[_k::location_volume].asString();
  if (vol.empty() || vol[0] != '/' || !talvenor::PathWithin("/", vol)) return "";
  return talvenor::NormalizePath(vol) + "/@talvenor/" + repo_id + "/" + disk + ".qcow2";
}

// A value inside a QEMU option list: commas doubled.
std::string OptValue(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

// Node and export names of a disk: a letter and 30 hex digits of its id
// (QEMU's node names hold at most 31 characters).
std::string NodeName(const std::string& disk) {
  std::string hex;
  for (char c : disk)
    if (c != '-') hex += c;
  return "n" + hex.substr(0, 30);
}

// An export has the size its file had when it was added, and a guest's
// QEMU reading a qcow2 image over it allocates new clusters inside that
// size only: the file of a disk recorded as qcow2 is extended (sparse,
// reading as zeros, which qcow2 counts as free) to its virtual size plus
// room for its tables. A raw disk's file is left as it is, whatever its
// first bytes. False when the header cannot be read or the file not
// extended.
bool RoomForClusters(const std::string& file, const std::string& format) {
  if (format != "qcow2") return true;
  int fd = open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char h[32];
  struct stat st;
  bool ok = pread(fd, h, sizeof(h), 0) == static_cast<ssize_t>(sizeof(h)) &&
            fstat(fd, &st) == 0;
  if (ok && memcmp(h, "QFI\xfb", 4) != 0) ok = false;
  if (ok) {
    uint64_t size = 0;
    for (int i = 24; i < 32; ++i) size = (size << 8) | h[i];
    // Tables of a fully written image take well under 1/16 of it.
    const uint64_t mib = 1ull << 20;
    uint64_t want = size + size / 16 + 32 * mib;
    want = (want + mib - 1) / mib * mib;
    if (size > (1ull << 50)) ok = false;
    else if (static_cast<uint64_t>(st.st_size) < want) ok = ftruncate(fd, static_cast<off_t>(want)) == 0;
  }
  close(fd);
  return ok;
}

// A regular file, no link.
bool PlainFile(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A disk to export: its file and its recorded format.
struct WantedDisk {
  std::string file;
  std::string format;
};

struct Exporter {
  Qmp* qmp;
  std::string self;
  std::string addr;
  int port;
  std::map<std::string, std::string> exported;  // disk id -> node name

  // Disks of this host's repositories that a guest elsewhere needs: id ->
  // file and format.
  std::map<std::string, WantedDisk> Wanted(std::set<std::string>* ours) {
    std::map<std::string, WantedDisk> want;
    DB::ReadSnapshot view({DashCate::vDisk, DashCate::Guest, DashCate::Repository});
    std::vector<std::string> ids;
    if (int l = DashCate::vDisk.List(ids); l != 0 && l != 2) return want;
    std::map<std::string, Json::Value> repos;
    for (const auto& id : ids) {
      Json::Value d;
      if (!GetObj(DashCate::vDisk, id, &d)) continue;
      const std::string repo_id = d[_k::repository_id].asString();
      auto r = repos.find(repo_id);
      if (r == repos.end()) {
        Json::Value repo;
        if (!GetObj(DashCate::Repository, repo_id, &repo)) repo = Json::Value();
        r = repos.emplace(repo_id, repo).first;
      }
      if (!r->second.isObject() || r->second[_k::host_id].asString() != self) continue;
      ours->insert(id);
      bool need = Dashboard(DashCate::vDisk, id).Exist(kWantPart) == 0;
      Json::Value g;
      if (!need && GetObj(DashCate::Guest, d[_k::guest_id].asString(), &g)) {
        const int state = g[_k::state].isInt() ? g[_k::state].asInt() : 0;
        const std::string host = g[_k::host_id].asString();
        const std::string dest = g["migrate_dest"].asString();
        need = (state == kStateRunning && !host.empty() && host != self) ||
               (state == kStateMigrating &&
                ((!host.empty() && host != self) || (!dest.empty() && dest != self)));
      }
      if (!need) continue;
      std::string rel = RelFile(id, r->second, repo_id);
      if (rel.empty()) continue;
      std::string file = talvenor::RootPath(rel);
      if (!PlainFile(file)) continue;
      const std::string format = vDiskRecordedFormat(d);
      if (format.empty()) continue;
      want[id] = WantedDisk{file, format};
    }
    return want;
  }

  void Announce(const std::string& disk) {
    Json::Value v;
    v["host"] = self;
    v["addr"] = addr;
    v["port"] = port;
    Dashboard(DashCate::vDisk, disk).Set(v, kReadyPart);
  }

  bool Add(const std::string& disk, const WantedDisk& w) {
    const std::string& file = w.file;
    const std::string node = NodeName(disk);
    Json::Value ret, a;
    std::string err;
    if (!RoomForClusters(file, w.format)) {
      talvenor::Log(LOG_ERR, "%s:%d Disk [%s]: its file cannot be exported", kFile, __LINE__,
                    disk.c_str());
      return false;
    }
    a["driver"] = "file";
    a["node-name"] = node;
    a["filename"] = file;
    // The repository's host may open the same file for a guest that
    // migrates from or to it; the guest records let one QEMU write at a
    // time, and the daemon holds no lock of its own on the file.
    a["locking"] = "off";
    a["discard"] = "unmap";
    if (!qmp->Call("blockdev-add", a, &ret, &err) && err.find("Duplicate") == std::string::npos &&
        err.find("already") == std::string::npos) {
      talvenor::Log(LOG_ERR, "%s:%d blockdev-add of disk [%s]: %s", kFile, __LINE__, disk.c_str(),
                    talvenor::LogText(err, 256).c_str());
      return false;
    }
    Json::Value e;
    e["type"] = "nbd";
    e["id"] = node;
    e["node-name"] = node;
    e["name"] = disk;
    e["writable"] = true;
    if (!qmp->Call("block-export-add", e, &ret, &err)) {
      talvenor::Log(LOG_ERR, "%s:%d block-export-add of disk [%s]: %s", kFile, __LINE__,
                    disk.c_str(), talvenor::LogText(err, 256).c_str());
      Json::Value del;
      del["node-name"] = node;
      qmp->Call("blockdev-del", del, &ret, &err);
      return false;
    }
    exported[disk] = node;
    talvenor::Log(LOG_INFO, "%s:%d Disk [%s] exported", kFile, __LINE__, disk.c_str());
    return true;
  }

  // Ends an export once no client holds it ("safe" removal), then its
  // node; false while a client is still connected.
  bool Remove(const std::string& disk, const std::string& node) {
    Json::Value ret, a;
    std::string err;
    Json::Value list;
    bool listed = false;
    if (qmp->Call("query-block-exports", Json::Value(), &list, &err))
      for (const auto& x : list) listed = listed || x["id"].asString() == node;
    if (listed) {
      a["id"] = node;
      if (!qmp->Call("block-export-del", a, &ret, &err)) return false;
      // The export goes once its last request is done; the node then.
      for (int i = 0; i < 50 && listed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        listed = false;
        if (qmp->Call("query-block-exports", Json::Value(), &list, &err))
          for (const auto& x : list) listed = listed || x["id"].asString() == node;
      }
    }
    Json::Value del;
    del["node-name"] = node;
    if (!qmp->Call("blockdev-del", del, &ret, &err)) return false;
    talvenor::Log(LOG_INFO, "%s:%d Export of disk [%s] ended", kFile, __LINE__, disk.c_str());
    return true;
  }

  void Step() {
    std::set<std::string> ours;
    std::map<std::string, WantedDisk> want = Wanted(&ours);
    // The announcements are written first so that no reader waits for a
    // disk already exported.
    for (const auto& [disk, w] : want) {
      if (!exported.count(disk) && !Add(disk, w)) continue;
      if (Dashboard(DashCate::vDisk, disk).Exist(kReadyPart) != 0) Announce(disk);
    }
    for (auto it = exported.begin(); it != exported.end();) {
      if (want.count(it->first)) {
        ++it;
        continue;
      }
      // Unannounced first: no new client comes; the removal waits for the
      // connected ones (the next step tries again).
      Dashboard(DashCate::vDisk, it->first).RmDirForce(kReadyPart);
      if (Remove(it->first, it->second))
        it = exported.erase(it);
      else
        ++it;
    }
    // Announcements left from an earlier run of the service.
    for (const auto& disk : ours)
      if (!exported.count(disk) && Dashboard(DashCate::vDisk, disk).Exist(kReadyPart) == 0)
        Dashboard(DashCate::vDisk, disk).RmDirForce(kReadyPart);
  }
};

}  // namespace

int DiskExportPlace(const std::string& disk, const std::string& host_id, DiskPlace* place) {
  *place = DiskPlace();
  Json::Value d, repo;
  if (!GetObj(DashCate::vDisk, disk, &d)) return -ENOENT;
  const std::string repo_id = d[_k::repository_id].asString();
  if (!GetObj(DashCate::Repository, repo_id, &repo)) return -ENOENT;
  place->rel_file = RelFile(disk, repo, repo_id);
  if (place->rel_file.empty()) return -EINVAL;
  const std::string repo_host = repo[_k::host_id].asString();
  if (repo_host == host_id) {
    place->file = talvenor::RootPath(place->rel_file);
    return 0;
  }
  place->network = true;
  Json::Value ready;
  if (Dashboard(DashCate::vDisk, disk).Get(ready, kReadyPart) == 0 && ready.isObject() &&
      ready["host"].asString() == repo_host && !PlainIp(ready["addr"].asString()).empty() &&
      ready["port"].isInt()) {
    place->addr = ready["addr"].asString();
    place->port = ready["port"].asInt();
    return 0;
  }
  place->addr = HostIp(repo_host);
  if (place->addr.empty()) return -ENOENT;
  place->port = kDiskExportDefaultPort;
  return 0;
}

std::string DiskExportSourceXml(const std::string& disk, const DiskPlace& place) {
  return "<source protocol='nbd' name='" + talvenor::XmlEscape(disk) + "' tls='yes'><host name='" +
         talvenor::XmlEscape(place.addr) + "' port='" + std::to_string(place.port) + "'/></source>";
}

int DiskExportRequest(const std::string& guest_id, const std::vector<std::string>& disks) {
  const std::string self = DB::DBLocalhostID();
  std::vector<std::string> pending;
  for (const auto& disk : disks) {
    DiskPlace place;
    if (int rc = DiskExportPlace(disk, self, &place); rc != 0) return rc;
    if (!place.network) continue;
    Json::Value want;
    want["host"] = self;
    want["guest"] = guest_id;
    want["time"] = static_cast<Json::Int64>(time(nullptr));
    if (Dashboard(DashCate::vDisk, disk).Set(want, kWantPart) != 0) return -EIO;
    pending.push_back(disk);
  }
  long wait = std::strtol(HostSetting("diskexport_wait", "30").c_str(), nullptr, 10);
  if (wait <= 0) wait = 30;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
  while (!pending.empty()) {
    for (auto it = pending.begin(); it != pending.end();) {
      Json::Value ready;
      if (Dashboard(DashCate::vDisk, *it).Get(ready, kReadyPart) == 0 && ready.isObject())
        it = pending.erase(it);
      else
        ++it;
    }
    if (pending.empty()) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      talvenor::Log(LOG_ERR,
                    "%s:%d Guest [%s]: the host of the repository of disk [%s] exported "
                    "nothing (host down or its disk export service stopped)",
                    kFile, __LINE__, guest_id.c_str(), pending.front().c_str());
      return -ETIMEDOUT;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return 0;
}

void DiskExportRelease(const std::vector<std::string>& disks, bool any_host) {
  const std::string self = DB::DBLocalhostID();
  for (const auto& disk : disks) {
    Json::Value want;
    if (!Utils::isUUID(disk) || Dashboard(DashCate::vDisk, disk).Get(want, kWantPart) != 0)
      continue;
    if (any_host || (want.isObject() && want["host"].asString() == self))
      Dashboard(DashCate::vDisk, disk).RmDirForce(kWantPart);
  }
}

std::vector<std::string> DiskExportArgv() {
  std::string bin = QXCProgramPath("diskexport_bin", "tvdiskexport");
  if (bin.empty()) return {};
  return {bin};
}

namespace {
// The service is known to every process that holds this library.
const bool kRegistered = [] {
  QXCServiceRegister(kDiskExportService, [] { return DiskExportArgv(); });
  return true;
}();
}  // namespace

namespace {

// The storage daemon's command line: the NBD server with TLS on this
// host's address and port, its monitor on the local socket `sock`.
std::vector<std::string> StorageDaemonArgv(const std::string& tls, const std::string& addr,
                                           int port, const std::string& sock) {
  return {HostSetting("qemu_storage_daemon_bin", "/usr/bin/qemu-storage-daemon"),
          "--object",
          "tls-creds-x509,id=tls0,endpoint=server,verify-peer=on,dir=" + OptValue(tls),
          "--nbd-server",
          "addr.type=inet,addr.host=" + addr + ",addr.port=" + std::to_string(port) +
              ",tls-creds=tls0",
          "--chardev",
          "socket,id=qmp0,server=on,wait=off,path=" + OptValue(sock),
          "--monitor",
          "chardev=qmp0"};
}

// Starts the storage daemon as a child that ends with this process: its
// pid, or -errno.
pid_t SpawnStorageDaemon(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -errno;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    execv(a[0], a.data());
    _exit(127);
  }
  return pid;
}

// Ends the storage daemon: SIGTERM, up to 5 s, then SIGKILL.
void StopStorageDaemon(pid_t pid) {
  kill(pid, SIGTERM);
  int status;
  for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) != pid; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

// One run of the daemon: until `stop`, or a failure (negative).
int ServeOnce(const std::atomic<bool>& stop) {
  const std::string self = DB::DBLocalhostID();
  if (!Utils::isUUID(self)) return -EINVAL;
  const std::string addr = HostIp(self);
  if (addr.empty() || !ClusterCaHostCertReady()) return -EAGAIN;
  const std::string tls = talvenor::RootPath("/etc/talvenor/nbd/server");
  if (!QemuTlsDirWrite(tls, "server", static_cast<gid_t>(-1))) return -EIO;
  const std::string run = talvenor::RootPath("/run/talvenor");
  const std::string sock = run + "/diskexport.qmp";
  {
    std::error_code ec;
    fs::create_directories(run, ec);
    unlink(sock.c_str());
  }
  const int port = OwnPort();
  pid_t pid = SpawnStorageDaemon(StorageDaemonArgv(tls, addr, port, sock));
  if (pid < 0) return pid;
  auto child_gone = [&] {
    int status;
    return waitpid(pid, &status, WNOHANG) == pid;
  };
  Qmp qmp;
  bool connected = false;
  for (int i = 0; i < 150 && !connected && !stop; ++i) {
    if (child_gone()) {
      talvenor::Log(LOG_ERR, "%s:%d qemu-storage-daemon ended at once", kFile, __LINE__);
      return -EIO;
    }
    connected = access(sock.c_str(), F_OK) == 0 && qmp.Connect(sock);
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  int rc = 0;
  Exporter ex{&qmp, self, addr, port, {}};
  if (!connected) {
    rc = stop ? 0 : -EIO;
  } else {
    talvenor::Log(LOG_NOTICE, "%s:%d Disk exports on [%s]:%d", kFile, __LINE__, addr.c_str(),
                  port);
    while (!stop) {
      ex.Step();
      if (child_gone()) {
        talvenor::Log(LOG_ERR, "%s:%d qemu-storage-daemon ended", kFile, __LINE__);
        rc = -EIO;
        pid = -1;
        break;
      }
      for (int i = 0; i < 5 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Nothing is announced that no longer answers.
  for (const auto& [disk, node] : ex.exported)
    Dashboard(DashCate::vDisk, disk).RmDirForce(kReadyPart);
  if (pid > 0) StopStorageDaemon(pid);
  unlink(sock.c_str());
  return rc;
}

}  // namespace

int DiskExportServe(const std::atomic<bool>& stop) {
  (void)kRegistered;
  // A host that cannot serve yet (no store, no address, no certificate)
  // or whose daemon ended tries again a little later.
  int last = 0;
  while (!stop) {
    int rc = ServeOnce(stop);
    if (stop) break;
    if (rc != last)
      talvenor::Log(LOG_WARNING, "%s:%d No disk exports for now (%d); trying again", kFile,
                    __LINE__, rc);
    last = rc;
    for (int i = 0; i < 50 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}

}  // namespace UlvoQXC
