// One storage daemon per exported disk (qxc/export/export_daemon.h).
#include "qxc/export/export_daemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "qxc/local/run.h"
#include "qxc/export/daemon_child.h"
#include "qxc/export/export_account.h"
#include "qxc/export/listen_nodelay.h"
#include "qxc/store/etcd_client.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoQXC {
namespace fs = std::filesystem;

namespace {

constexpr char kFile[] = "export_daemon.cc";
// Ports tried from the base port on.
constexpr int kPortSpan = 1024;
constexpr char kFileNode[] = "file0";
constexpr char kDiskNode[] = "disk0";
constexpr char kExportId[] = "exp0";
constexpr char kAuthzId[] = "authz0";

// A value inside a QEMU option list: commas doubled.
std::string OptValue(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

std::string ReadSmall(const std::string& path) {
  std::string data;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return data;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0 && data.size() < (1u << 20))
    data.append(buf, static_cast<size_t>(n));
  close(fd);
  return data;
}

// True when `pid` runs a storage daemon (its program's name says so).
bool IsStorageDaemon(pid_t pid) {
  if (pid <= 1) return false;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return !ec && exe.filename().string().find("qemu-storage-daemon") != std::string::npos;
}

// True when `path` is a socket (not a link) of `uid`: the manager talks to
// nothing else in a folder the account writes.
bool SocketOf(const std::string& path, uid_t uid) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == uid;
}

// The real user id `pid` runs as; -1 when unknown.
long ProcessUid(pid_t pid) {
  const std::string status = ReadSmall("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("\nUid:");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + 5, nullptr, 10);
}

// Ends a process not known to be our child: SIGTERM, up to 5 s, SIGKILL.
void EndForeign(pid_t pid) {
  if (!IsStorageDaemon(pid)) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) {
    waitpid(pid, nullptr, WNOHANG);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (kill(pid, 0) == 0) kill(pid, SIGKILL);
  waitpid(pid, nullptr, WNOHANG);
}

// The size of the file at `path`; 0 when it cannot be read.
uint64_t FileSize(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size)
                                                              : 0;
}

// The listening address of nbd-server-start (QMP's legacy socket form).
Json::Value ServerAddr(const std::string& addr, int port) {
  Json::Value a;
  a["type"] = "inet";
  a["data"]["host"] = addr;
  a["data"]["port"] = std::to_string(port);
  return a;
}

}  // namespace

struct ExportDaemons::Daemon {
  pid_t pid = -1;
  std::string file;    // the disk's file (the account holds an entry on it)
  bool child = false;  // started by this process (reaped with waitpid)
  std::unique_ptr<Qmp> qmp;
  int port = 0;
  int gen = 0;  // generation of the TLS credentials object
  std::string crl_tag;
  std::string node;
  std::vector<std::string> dns;
  std::vector<std::string> addrs;
  bool authz = false;  // the authorisation object exists
  uint64_t size = 0;   // bytes the export serves
};

ExportDaemons::ExportDaemons(std::string addr, int base_port, std::string run_dir,
                             std::string tls_dir, uid_t uid, gid_t gid)
    : addr_(std::move(addr)),
      base_port_(base_port),
      run_dir_(std::move(run_dir)),
      tls_dir_(std::move(tls_dir)),
      uid_(uid),
      gid_(gid) {}

ExportDaemons::~ExportDaemons() = default;

std::string ExportDaemons::NodeName(const std::string& disk) {
  std::string hex;
  for (char c : disk)
    if (c != '-') hex += c;
  return "n" + hex.substr(0, 30);
}

void ExportDaemons::Describe(const std::string& disk, const Daemon& d) {
  Json::Value v;
  v["disk"] = disk;
  v["file"] = d.file;
  v["addr"] = addr_;
  v["port"] = d.port;
  v["pid"] = static_cast<Json::Int64>(d.pid);
  v["gen"] = d.gen;
  v["crl_tag"] = d.crl_tag;
  v["size"] = static_cast<Json::UInt64>(d.size);
  for (const auto& dn : d.dns) v["dns"].append(dn);
  for (const auto& a : d.addrs) v["addrs"].append(a);
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  talvenor::WriteFileAtomic(run_dir_ + "/" + d.node + ".json", Json::writeString(b, v), 0600);
}

bool ExportDaemons::LoadCreds(Daemon* d) {
  Json::Value a, ret;
  std::string err;
  a["qom-type"] = "tls-creds-x509";
  a["id"] = "tls" + std::to_string(d->gen + 1);
  a["endpoint"] = "server";
  a["verify-peer"] = true;
  a["dir"] = tls_dir_;
  if (!d->qmp->Call("object-add", a, &ret, &err)) {
    talvenor::Log(LOG_ERR, "%s:%d TLS credentials not loaded: %s", kFile, __LINE__,
                  talvenor::LogText(err, 256).c_str());
    return false;
  }
  ++d->gen;
  d->crl_tag = crl_tag_;
  return true;
}

bool ExportDaemons::SetAuthz(Daemon* d, const ExportSpec& spec) {
  const std::vector<std::string>& dns = spec.dns;
  Json::Value ret, a;
  std::string err;
  if (d->authz) {
    // Until the new object is there, a handshake finds none and fails.
    a["id"] = kAuthzId;
    if (!d->qmp->Call("object-del", a, &ret, &err) && err.find("not found") == std::string::npos)
      return false;
    d->authz = false;
  }
  Json::Value o;
  o["qom-type"] = "authz-list";
  o["id"] = kAuthzId;
  o["policy"] = "deny";
  o["rules"] = Json::Value(Json::arrayValue);
  for (const auto& dn : dns) {
    Json::Value r;
    r["match"] = dn;
    r["policy"] = "allow";
    r["format"] = "exact";
    o["rules"].append(r);
  }
  if (!d->qmp->Call("object-add", o, &ret, &err)) {
    talvenor::Log(LOG_ERR, "%s:%d Export authorisation not set: %s", kFile, __LINE__,
                  talvenor::LogText(err, 256).c_str());
    return false;
  }
  d->authz = true;
  d->dns = dns;
  d->addrs = spec.addrs;
  return true;
}

// Destroys every TCP connection from `addr` to the daemon's port: the
// client's next handshake meets the daemon's current authorisation.
bool ExportDaemons::CutClient(const Daemon& d, const std::string& addr) {
  if (addr.empty() || addr.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
    return false;
  const std::string peer = addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
  std::string out;
  int rc = QXCRunArgv({HostSetting("ss_bin", "/usr/bin/ss"), "-K", "-H", "-t", "dst", peer,
                       "sport", "=", ":" + std::to_string(d.port)},
                      &out);
  if (rc != 0)
    talvenor::Log(LOG_ERR, "%s:%d Connections of [%s] to port %d not cut: %s", kFile, __LINE__,
                  addr.c_str(), d.port, talvenor::LogText(out, 256).c_str());
  return rc == 0;
}

bool ExportDaemons::AddExport(const std::string& disk, Daemon* d) {
  Json::Value ret, e;
  std::string err;
  e["type"] = "nbd";
  e["id"] = kExportId;
  e["node-name"] = kDiskNode;
  e["name"] = disk;
  e["writable"] = true;
  if (d->qmp->Call("block-export-add", e, &ret, &err)) return true;
  talvenor::Log(LOG_ERR, "%s:%d block-export-add of disk [%s]: %s", kFile, __LINE__, disk.c_str(),
                talvenor::LogText(err, 256).c_str());
  return false;
}

// Removes the export, cutting its connections; true once it is gone.
bool ExportDaemons::DelExport(Daemon* d) { return d->qmp->ExportDel(kExportId); }

// The export takes the file's present size: an NBD export's size is fixed
// while it serves, so the export goes (its clients are cut) and comes back
// at the new size on the same port. QEMU's NBD client takes the new size
// when it connects again (a guest paused by the cut is resumed by its
// host).
bool ExportDaemons::Grow(const std::string& disk, const std::string& file, Daemon* d,
                        bool* grew) {
  *grew = false;
  const uint64_t size = FileSize(file);
  if (size <= d->size) return true;
  if (!DelExport(d)) return false;
  Json::Value ret, a;
  std::string err;
  a["node-name"] = kDiskNode;
  a["size"] = static_cast<Json::UInt64>(size);
  if (!d->qmp->Call("block_resize", a, &ret, &err)) {
    talvenor::Log(LOG_ERR, "%s:%d Export of disk [%s] not grown: %s", kFile, __LINE__,
                  disk.c_str(), talvenor::LogText(err, 256).c_str());
    return false;
  }
  if (!AddExport(disk, d)) return false;
  d->size = size;
  *grew = true;
  talvenor::Log(LOG_NOTICE, "%s:%d Export of disk [%s] grown to %llu bytes", kFile, __LINE__,
                disk.c_str(), static_cast<unsigned long long>(size));
  return true;
}

// Starts the daemon's NBD server on `port` with the current credentials
// and authorisation, tried `tries` times 100 ms apart, and turns Nagle's
// algorithm off on its listening socket, so replies leave without waiting
// for the client's acknowledgements (a failure there only costs speed).
bool ExportDaemons::StartServer(Daemon* d, int port, int tries, std::string* err) {
  Json::Value s, ret;
  s["addr"] = ServerAddr(addr_, port);
  s["tls-creds"] = "tls" + std::to_string(d->gen);
  s["tls-authz"] = kAuthzId;
  if (!d->qmp->CallUntil("nbd-server-start", s, &ret, err, tries, 100)) return false;
  const int rc = ListeningSocketNoDelay(d->pid, port);
  if (rc != 0)
    talvenor::Log(LOG_WARNING, "%s:%d Export on port %d keeps Nagle's algorithm: %s", kFile,
                  __LINE__, port, strerror(-rc));
  return true;
}

// Cuts every connection: the export and the server go, then come back with
// the current credentials and authorisation on the same port.
bool ExportDaemons::RestartServer(const std::string& disk, Daemon* d) {
  if (!DelExport(d)) return false;
  Json::Value ret;
  std::string err;
  d->qmp->Call("nbd-server-stop", Json::Value(), &ret, &err);
  if (!StartServer(d, d->port, 50, &err)) {
    talvenor::Log(LOG_ERR, "%s:%d NBD server not started again on port %d: %s", kFile, __LINE__,
                  d->port, talvenor::LogText(err, 256).c_str());
    return false;
  }
  return AddExport(disk, d);
}

bool ExportDaemons::Start(const std::string& disk, const ExportSpec& spec, Daemon* d) {
  d->node = NodeName(disk);
  d->file = spec.file;
  if (uid_ == 0 || gid_ == 0) return false;
  // The daemon's own folder, the account's alone: its socket and pid file.
  const std::string dir = NodeDir(d->node);
  {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (mkdir(dir.c_str(), 0700) != 0 || chown(dir.c_str(), uid_, gid_) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d No run folder for the export of disk [%s]", kFile, __LINE__,
                    disk.c_str());
      return false;
    }
  }
  const std::string sock = dir + "/qmp.sock";
  const std::string pidfile = dir + "/daemon.pid";
  // The account reaches this file (and the folders on the way to it) for
  // as long as the export lasts.
  if (!ExportAccessGrant(spec.file, uid_, gid_)) return false;
  std::vector<std::string> argv = {
      HostSetting("qemu_storage_daemon_bin", "/usr/bin/qemu-storage-daemon"),
      "--chardev",
      "socket,id=qmp0,server=on,wait=off,path=" + OptValue(sock),
      "--monitor",
      "chardev=qmp0",
      "--pidfile",
      pidfile};
  // A session of its own (it outlives its manager), nothing of the
  // manager's open or in its environment, the export account with its
  // group alone and no capabilities.
  const pid_t pid = ConfinedDaemonStart(argv, {kExportDaemonMalloc}, uid_, gid_, -1, false);
  if (pid < 0) return false;
  d->pid = pid;
  d->child = true;
  // Described at once: a manager killed before the export serves finds
  // the daemon and its file, ends it and takes the file's entry off.
  Describe(disk, *d);
  d->qmp = std::make_unique<Qmp>();
  bool connected = false;
  for (int i = 0; i < 150 && !connected; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      d->pid = -1;
      talvenor::Log(LOG_ERR, "%s:%d qemu-storage-daemon for disk [%s] ended at once", kFile,
                    __LINE__, disk.c_str());
      return false;
    }
    connected = SocketOf(sock, uid_) && d->qmp->Connect(sock);
    if (!connected) {
      d->qmp = std::make_unique<Qmp>();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (!connected || !LoadCreds(d) || !SetAuthz(d, spec)) return false;
  Json::Value ret, f;
  std::string err;
  f["driver"] = "file";
  f["node-name"] = kFileNode;
  f["filename"] = spec.file;
  // QEMU's file locks: while the export holds the file, no other QEMU
  // opens it for writing (a guest's QEMU on this host included), and the
  // export does not open a file another QEMU holds.
  f["locking"] = "on";
  f["discard"] = "unmap";
  if (!d->qmp->Call("blockdev-add", f, &ret, &err)) {
    talvenor::Log(LOG_ERR, "%s:%d Disk [%s] not opened for its export: %s", kFile, __LINE__,
                  disk.c_str(), talvenor::LogText(err, 256).c_str());
    return false;
  }
  d->size = FileSize(spec.file);
  // The file's bytes: a qcow2 image is read by the guest's QEMU itself
  // (QEMU 7.2's NBD client cannot take a larger export while connected,
  // so a virtual disk served here could not grow under a running guest;
  // the image inside the file can, within the file's room).
  Json::Value r;
  r["driver"] = "raw";
  r["node-name"] = kDiskNode;
  r["file"] = kFileNode;
  r["discard"] = "unmap";
  if (!d->qmp->Call("blockdev-add", r, &ret, &err)) {
    talvenor::Log(LOG_ERR, "%s:%d Disk [%s] not opened for its export: %s", kFile, __LINE__,
                  disk.c_str(), talvenor::LogText(err, 256).c_str());
    return false;
  }
  // The port the disk's clients know when it is free (a daemon that
  // ended is started again there: a paused guest's domain names it), else
  // the first free port from the base on; ports of this host's other
  // exports are skipped.
  std::set<int> taken;
  for (const auto& [k, other] : daemons_) taken.insert(other->port);
  std::vector<int> ports;
  if (spec.port > 0 && spec.port < 65536 && !taken.count(spec.port)) ports.push_back(spec.port);
  for (int p = base_port_; p < base_port_ + kPortSpan && p < 65536; ++p)
    if (!taken.count(p) && p != spec.port) ports.push_back(p);
  bool started = false;
  for (int p : ports) {
    if (started) break;
    started = StartServer(d, p, 1, &err);
    if (started) d->port = p;
    else if (err.find("ddress already in use") == std::string::npos) break;
  }
  if (!started) {
    talvenor::Log(LOG_ERR, "%s:%d No NBD server for disk [%s]: %s", kFile, __LINE__, disk.c_str(),
                  talvenor::LogText(err, 256).c_str());
    return false;
  }
  if (!AddExport(disk, d)) return false;
  Describe(disk, *d);
  return true;
}

void ExportDaemons::Kill(const std::string& disk, Daemon* d) {
  if (d->pid > 0) {
    if (d->qmp) {
      Json::Value ret;
      std::string err;
      d->qmp->Call("quit", Json::Value(), &ret, &err);
    }
    d->qmp.reset();
    if (d->child) {
      int status;
      bool gone = false;
      for (int i = 0; i < 100 && !gone; ++i) {
        gone = waitpid(d->pid, &status, WNOHANG) == d->pid;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (i == 40) kill(d->pid, SIGTERM);
      }
      if (!gone) {
        kill(d->pid, SIGKILL);
        waitpid(d->pid, &status, 0);
      }
    } else {
      for (int i = 0; i < 40 && kill(d->pid, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EndForeign(d->pid);
    }
  }
  const std::string node = d->node.empty() ? NodeName(disk) : d->node;
  std::error_code ec;
  fs::remove_all(NodeDir(node), ec);
  unlink((run_dir_ + "/" + node + ".json").c_str());
  // The daemon is gone: the account no longer reaches its file.
  if (!d->file.empty()) ExportAccessRevoke(d->file, uid_, Kept(disk));
}

std::string ExportDaemons::NodeDir(const std::string& node) const { return run_dir_ + "/" + node; }

// The paths the account still reaches besides the export of `except`: the
// other exports' files, the TLS folder and the run folder.
std::vector<std::string> ExportDaemons::Kept(const std::string& except) const {
  std::vector<std::string> keep = {tls_dir_, run_dir_};
  for (const auto& [disk, d] : daemons_)
    if (disk != except && !d->file.empty()) keep.push_back(d->file);
  return keep;
}

void ExportDaemons::Revoke(const std::string& file) {
  for (const auto& [disk, d] : daemons_)
    if (d->file == file) return;
  if (ExportAccessHeld(file, uid_)) {
    talvenor::Log(LOG_NOTICE, "%s:%d The export account's entry taken off [%s]", kFile, __LINE__,
                  file.c_str());
    ExportAccessRevoke(file, uid_, Kept(""));
  }
}

void ExportDaemons::Adopt(const std::string& crl_tag) {
  crl_tag_ = crl_tag;
  {
    std::error_code ec;
    fs::create_directories(run_dir_, ec);
    chmod(run_dir_.c_str(), 0700);
    // The daemons reach their own folders in the run folder and read the
    // TLS folder; nothing else of either.
    ExportSearchGrant(run_dir_, uid_, gid_);
    ExportSearchGrant(tls_dir_, uid_, gid_);
  }
  std::vector<std::string> found, left_files;
  if (DIR* dir = opendir(run_dir_.c_str())) {
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
        found.push_back(name.substr(0, name.size() - 5));
    }
    closedir(dir);
  }
  for (const auto& node : found) {
    const std::string base = run_dir_ + "/" + node;
    Json::Value v;
    Json::CharReaderBuilder rb;
    std::string errs, text = ReadSmall(base + ".json");
    std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
    bool parsed = reader->parse(text.data(), text.data() + text.size(), &v, &errs) && v.isObject();
    const std::string disk = parsed ? v["disk"].asString() : "";
    // The pid from the root's description: the daemon's own folder is the
    // account's to write.
    pid_t pid = parsed && v["pid"].isInt64() ? static_cast<pid_t>(v["pid"].asInt64()) : -1;
    auto d = std::make_unique<Daemon>();
    d->node = node;
    d->pid = pid;
    d->file = parsed ? v["file"].asString() : "";
    d->qmp = std::make_unique<Qmp>();
    // A daemon of an older run as root (or as another account) is ended.
    bool ok = parsed && NodeName(disk) == node && v["addr"].asString() == addr_ &&
              !d->file.empty() && IsStorageDaemon(pid) &&
              ProcessUid(pid) == static_cast<long>(uid_) &&
              SocketOf(NodeDir(node) + "/qmp.sock", uid_) &&
              d->qmp->Connect(NodeDir(node) + "/qmp.sock");
    if (ok) {
      d->port = v["port"].asInt();
      d->gen = v["gen"].asInt();
      d->crl_tag = v["crl_tag"].asString();
      d->size = v["size"].isUInt64() ? v["size"].asUInt64() : 0;
      for (const auto& dn : v["dns"]) d->dns.push_back(dn.asString());
      for (const auto& a : v["addrs"]) d->addrs.push_back(a.asString());
      d->authz = true;
      Json::Value list, ret;
      std::string err;
      bool listed = false;
      if (d->qmp->Call("query-block-exports", Json::Value(), &list, &err))
        for (const auto& x : list) listed = listed || x["id"].asString() == kExportId;
      ok = listed;
    }
    if (!ok) {
      // Not ours to keep: whatever it serves is ended.
      talvenor::Log(LOG_WARNING, "%s:%d Ending an export daemon left behind [%s]", kFile,
                    __LINE__, node.c_str());
      d->qmp.reset();
      if (pid > 0 && IsStorageDaemon(pid)) EndForeign(pid);
      for (const char* ext : {".qmp", ".pid", ".json"}) unlink((base + ext).c_str());
      std::error_code ec;
      fs::remove_all(NodeDir(node), ec);
      if (!d->file.empty()) left_files.push_back(d->file);
      continue;
    }
    talvenor::Log(LOG_NOTICE, "%s:%d Export of disk [%s] taken over (pid %d)", kFile, __LINE__,
                  disk.c_str(), static_cast<int>(pid));
    daemons_[disk] = std::move(d);
  }
  // Files of the daemons that were ended: the account loses its entries
  // (the adopted ones' files are kept).
  for (const auto& f : left_files) Revoke(f);
  if (!crl_tag.empty()) {
    for (auto& [disk, d] : daemons_)
      if (d->crl_tag != crl_tag) {
        ReloadTls(crl_tag);
        break;
      }
  }
}

bool ExportDaemons::Serve(const std::string& disk, const ExportSpec& spec, int* port) {
  auto it = daemons_.find(disk);
  if (it == daemons_.end()) {
    auto d = std::make_unique<Daemon>();
    if (!Start(disk, spec, d.get())) {
      Kill(disk, d.get());
      return false;
    }
    talvenor::Log(LOG_INFO, "%s:%d Disk [%s] exported on port %d", kFile, __LINE__, disk.c_str(),
                  d->port);
    *port = d->port;
    daemons_[disk] = std::move(d);
    return true;
  }
  Daemon* d = it->second.get();
  *port = d->port;
  bool grew = false;
  if (!Grow(disk, spec.file, d, &grew)) {
    talvenor::Log(LOG_ERR, "%s:%d Export of disk [%s] ended: it could not grow", kFile, __LINE__,
                  disk.c_str());
    Kill(disk, d);
    daemons_.erase(it);
    return false;
  }
  if (d->dns == spec.dns) {
    if (grew) Describe(disk, *d);
    return true;
  }
  std::vector<std::string> gone;
  for (size_t i = 0; i < d->dns.size(); ++i)
    if (std::find(spec.dns.begin(), spec.dns.end(), d->dns[i]) == spec.dns.end())
      gone.push_back(i < d->addrs.size() ? d->addrs[i] : "");
  bool ok = SetAuthz(d, spec);
  // A client that lost its right is cut; one whose address is unknown
  // takes every client with it.
  for (const auto& a : gone) {
    if (!ok) break;
    ok = a.empty() ? RestartServer(disk, d) : CutClient(*d, a) || RestartServer(disk, d);
  }
  const bool cut = !gone.empty();
  if (!ok) {
    // A daemon that cannot be told is ended: no client keeps a right it
    // lost.
    talvenor::Log(LOG_ERR, "%s:%d Export of disk [%s] ended: its clients could not be changed",
                  kFile, __LINE__, disk.c_str());
    Kill(disk, d);
    daemons_.erase(it);
    return false;
  }
  if (cut)
    talvenor::Log(LOG_NOTICE, "%s:%d Export of disk [%s]: a client lost its right and was cut",
                  kFile, __LINE__, disk.c_str());
  Describe(disk, *d);
  return true;
}

void ExportDaemons::End(const std::string& disk) {
  auto it = daemons_.find(disk);
  if (it == daemons_.end()) return;
  Daemon* d = it->second.get();
  if (d->qmp) {
    Json::Value ret, a;
    std::string err;
    a["id"] = kExportId;
    a["mode"] = "hard";
    d->qmp->Call("block-export-del", a, &ret, &err);
    d->qmp->Call("nbd-server-stop", Json::Value(), &ret, &err);
  }
  Kill(disk, d);
  daemons_.erase(it);
  talvenor::Log(LOG_INFO, "%s:%d Export of disk [%s] ended", kFile, __LINE__, disk.c_str());
}

void ExportDaemons::ReloadTls(const std::string& crl_tag) {
  crl_tag_ = crl_tag;
  for (auto it = daemons_.begin(); it != daemons_.end();) {
    Daemon* d = it->second.get();
    const int old = d->gen;
    const bool ok = LoadCreds(d) && RestartServer(it->first, d);
    if (ok) {
      Json::Value ret, del;
      std::string err;
      del["id"] = "tls" + std::to_string(old);
      d->qmp->Call("object-del", del, &ret, &err);
    }
    if (!ok) {
      talvenor::Log(LOG_ERR, "%s:%d Export of disk [%s] ended: its TLS credentials could not "
                    "be loaded again", kFile, __LINE__, it->first.c_str());
      Kill(it->first, d);
      it = daemons_.erase(it);
      continue;
    }
    Describe(it->first, *d);
    ++it;
  }
  talvenor::Log(LOG_NOTICE, "%s:%d Disk exports loaded the new revocation list", kFile, __LINE__);
}

std::vector<std::string> ExportDaemons::Reap() {
  std::vector<std::string> gone;
  for (auto it = daemons_.begin(); it != daemons_.end();) {
    Daemon* d = it->second.get();
    bool dead = d->child ? waitpid(d->pid, nullptr, WNOHANG) == d->pid
                         : (kill(d->pid, 0) != 0 && errno == ESRCH);
    if (!dead) {
      ++it;
      continue;
    }
    talvenor::Log(LOG_ERR, "%s:%d qemu-storage-daemon of disk [%s] ended", kFile, __LINE__,
                  it->first.c_str());
    d->pid = -1;
    Kill(it->first, d);
    gone.push_back(it->first);
    it = daemons_.erase(it);
  }
  return gone;
}

uint64_t ExportDaemons::Size(const std::string& disk) const {
  auto it = daemons_.find(disk);
  return it == daemons_.end() ? 0 : it->second->size;
}

std::vector<std::string> ExportDaemons::Disks() const {
  std::vector<std::string> out;
  for (const auto& [disk, d] : daemons_) out.push_back(disk);
  return out;
}

void ExportDaemons::StopAll() {
  while (!daemons_.empty()) End(daemons_.begin()->first);
}

}  // namespace UlvoQXC
