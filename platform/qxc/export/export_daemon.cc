// One storage daemon per exported disk (qxc/export/export_daemon.h).
#include "qxc/export/export_daemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "qxc/local/run.h"
#include "qxc/export/export_account.h"
#include "qxc/export/listen_nodelay.h"
#include "qxc/export/storage_daemon.h"
#include "qxc/store/etcd_client.h"
#include "talvenor/random.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoQXC {
namespace fs = std::filesystem;

namespace {

constexpr char kFile[] = "export_daemon.cc";
constexpr char kFileNode[] = "file0";
constexpr char kDiskNode[] = "disk0";
constexpr char kAuthzId[] = "authz0";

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

// One admitted host's export: its subject, the name it reaches the disk
// by and the export's id in the daemon.
struct ExportDaemons::Served {
  std::string dn;
  std::string name;
  std::string id;
};

struct ExportDaemons::Daemon {
  StorageDaemon sd;
  std::string file;  // the disk's file (the account holds an entry on it)
  int port = 0;
  int gen = 0;  // generation of the TLS credentials object
  std::string crl_tag;
  std::string node;
  std::string disk;
  std::vector<std::string> dns;        // the subjects the authorisation admits
  std::map<std::string, Served> exports;  // host id -> its export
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

uint64_t ExportDaemons::DescriptorsNeeded(int base_port) {
  const int first = base_port > 0 && base_port < 65536 ? base_port : 1;
  return static_cast<uint64_t>(65536 - first) + 1024;
}

void ExportDaemons::Describe(const std::string& disk, const Daemon& d) {
  Json::Value v;
  v["disk"] = disk;
  v["file"] = d.file;
  v["addr"] = addr_;
  v["port"] = d.port;
  v["gen"] = d.gen;
  v["crl_tag"] = d.crl_tag;
  v["size"] = static_cast<Json::UInt64>(d.size);
  for (const auto& dn : d.dns) v["dns"].append(dn);
  v["exports"] = Json::Value(Json::objectValue);
  for (const auto& [host, e] : d.exports) {
    Json::Value x;
    x["dn"] = e.dn;
    x["name"] = e.name;
    x["id"] = e.id;
    v["exports"][host] = x;
  }
  d.sd.Describe(run_dir_ + "/" + d.node + ".json", v);
}

bool ExportDaemons::LoadCreds(Daemon* d) {
  Json::Value a, ret;
  std::string err;
  a["qom-type"] = "tls-creds-x509";
  a["id"] = "tls" + std::to_string(d->gen + 1);
  a["endpoint"] = "server";
  a["verify-peer"] = true;
  a["dir"] = tls_dir_;
  if (!d->sd.qmp()->Call("object-add", a, &ret, &err)) {
    talvenor::Log(LOG_ERR, "%s:%d TLS credentials not loaded: %s", kFile, __LINE__,
                  talvenor::LogText(err, 256).c_str());
    return false;
  }
  ++d->gen;
  d->crl_tag = crl_tag_;
  return true;
}

bool ExportDaemons::SetAuthz(Daemon* d, const ExportSpec& spec) {
  std::vector<std::string> dns;
  for (const auto& [host, dn] : spec.clients)
    if (std::find(dns.begin(), dns.end(), dn) == dns.end()) dns.push_back(dn);
  std::sort(dns.begin(), dns.end());
  return SetAuthzDns(d, dns);
}

bool ExportDaemons::SetAuthzDns(Daemon* d, const std::vector<std::string>& dns) {
  Json::Value ret, a;
  std::string err;
  if (d->authz) {
    // Until the new object is there, a handshake finds none and fails.
    a["id"] = kAuthzId;
    if (!d->sd.qmp()->Call("object-del", a, &ret, &err) && err.find("not found") == std::string::npos)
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
  if (!d->sd.qmp()->Call("object-add", o, &ret, &err)) {
    talvenor::Log(LOG_ERR, "%s:%d Export authorisation not set: %s", kFile, __LINE__,
                  talvenor::LogText(err, 256).c_str());
    return false;
  }
  d->authz = true;
  d->dns = dns;
  return true;
}

bool ExportDaemons::AddExport(const Served& x, Daemon* d) {
  Json::Value ret, e;
  std::string err;
  e["type"] = "nbd";
  e["id"] = x.id;
  e["node-name"] = kDiskNode;
  e["name"] = x.name;
  e["writable"] = true;
  if (d->sd.qmp()->Call("block-export-add", e, &ret, &err)) return true;
  talvenor::Log(LOG_ERR, "%s:%d block-export-add of disk [%s] as [%s]: %s", kFile, __LINE__,
                d->disk.c_str(), x.name.c_str(), talvenor::LogText(err, 256).c_str());
  return false;
}

bool ExportDaemons::AddExports(Daemon* d) {
  for (const auto& [host, x] : d->exports)
    if (!AddExport(x, d)) return false;
  return true;
}

// Removes every export, cutting their connections; true once all are gone.
bool ExportDaemons::DelExports(Daemon* d) {
  for (const auto& [host, x] : d->exports)
    if (!d->sd.qmp()->ExportDel(x.id)) return false;
  return true;
}

std::map<std::string, std::string> ExportDaemons::Names(const Daemon& d) {
  std::map<std::string, std::string> out;
  for (const auto& [host, x] : d.exports) out[host] = x.name;
  return out;
}

// Makes the exports admit exactly the hosts of `spec`. Order matters: the
// authorisation first (a host that lost its right cannot connect again),
// then each lost host's export goes the hard way and is confirmed gone
// (its connections with it, from whatever address they came), then the
// new hosts get exports of new names.
bool ExportDaemons::Admit(const ExportSpec& spec, Daemon* d) {
  bool dns_same = true;
  {
    std::vector<std::string> want;
    for (const auto& [host, dn] : spec.clients)
      if (std::find(want.begin(), want.end(), dn) == want.end()) want.push_back(dn);
    std::sort(want.begin(), want.end());
    dns_same = d->authz && want == d->dns;
  }
  if (!dns_same && !SetAuthz(d, spec)) return false;
  for (auto it = d->exports.begin(); it != d->exports.end();) {
    auto keep = spec.clients.find(it->first);
    if (keep != spec.clients.end() && keep->second == it->second.dn) {
      ++it;
      continue;
    }
    if (!d->sd.qmp()->ExportDel(it->second.id)) {
      talvenor::Log(LOG_ERR, "%s:%d Export [%s] of disk [%s] not removed", kFile, __LINE__,
                    it->second.name.c_str(), d->disk.c_str());
      return false;
    }
    talvenor::Log(LOG_NOTICE, "%s:%d Export of disk [%s]: host [%s] lost its right, its "
                  "export [%s] is removed", kFile, __LINE__, d->disk.c_str(), it->first.c_str(),
                  it->second.name.c_str());
    it = d->exports.erase(it);
  }
  for (const auto& [host, dn] : spec.clients) {
    if (d->exports.count(host)) continue;
    const std::string tag = talvenor::RandomHex(8);
    if (tag.size() != 16) return false;
    Served x{dn, d->disk + "." + tag, "x" + tag};
    if (!AddExport(x, d)) return false;
    d->exports[host] = x;
  }
  return true;
}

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
  if (!DelExports(d)) return false;
  Json::Value ret, a;
  std::string err;
  a["node-name"] = kDiskNode;
  a["size"] = static_cast<Json::UInt64>(size);
  if (!d->sd.qmp()->Call("block_resize", a, &ret, &err)) {
    talvenor::Log(LOG_ERR, "%s:%d Export of disk [%s] not grown: %s", kFile, __LINE__,
                  disk.c_str(), talvenor::LogText(err, 256).c_str());
    return false;
  }
  if (!AddExports(d)) return false;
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
  if (!d->sd.qmp()->CallUntil("nbd-server-start", s, &ret, err, tries, 100)) return false;
  const int rc = ListeningSocketNoDelay(d->sd.pid(), port);
  if (rc != 0)
    talvenor::Log(LOG_WARNING, "%s:%d Export on port %d keeps Nagle's algorithm: %s", kFile,
                  __LINE__, port, strerror(-rc));
  return true;
}

// Stops the daemon's NBD server. False when the daemon gave no answer in
// time: QEMU 7.2 waits for ever, its monitor and its port gone with it,
// when a client is still in its handshake (connected, not yet through its
// negotiation); its monitor connection is then closed.
bool ExportDaemons::StopServer(Daemon* d) {
  Json::Value ret;
  std::string err;
  if (d->sd.qmp()->Call("nbd-server-stop", Json::Value(), &ret, &err, kServerStopMs)) return true;
  // An error is an answer too (no server ran).
  return d->sd.qmp()->connected();
}

// A daemon whose server did not stop is killed and started again as it
// was: the same file, port, authorisation and export names, with the
// credentials now in the TLS folder. Its clients connect again, as after
// any restart of the server.
bool ExportDaemons::Respawn(Daemon* d) {
  talvenor::Log(LOG_WARNING, "%s:%d NBD server of disk [%s] on port %d did not stop (a client "
                "still in its handshake holds it): its daemon is started again",
                kFile, __LINE__, d->disk.c_str(), d->port);
  d->sd.Kill();
  const std::string dir = NodeDir(d->node);
  std::string err;
  d->authz = false;
  if (!MakeNodeDir(d->disk, dir) || !Spawn(d->disk, dir, d) || !LoadCreds(d) ||
      !SetAuthzDns(d, std::vector<std::string>(d->dns)) || !OpenDisk(d->disk, d->file, d))
    return false;
  if (!StartServer(d, d->port, 50, &err)) {
    talvenor::Log(LOG_ERR, "%s:%d NBD server not started again on port %d: %s", kFile, __LINE__,
                  d->port, talvenor::LogText(err, 256).c_str());
    return false;
  }
  return AddExports(d);
}

// Cuts every connection: the export and the server go, then come back with
// the current credentials and authorisation on the same port.
bool ExportDaemons::RestartServer(Daemon* d) {
  if (!DelExports(d)) return false;
  if (!StopServer(d)) return Respawn(d);
  std::string err;
  if (!StartServer(d, d->port, 50, &err)) {
    talvenor::Log(LOG_ERR, "%s:%d NBD server not started again on port %d: %s", kFile, __LINE__,
                  d->port, talvenor::LogText(err, 256).c_str());
    return false;
  }
  return AddExports(d);
}

// The daemon's own folder, the account's alone: its socket and pid file.
bool ExportDaemons::MakeNodeDir(const std::string& disk, const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (mkdir(dir.c_str(), 0700) != 0 || chown(dir.c_str(), uid_, gid_) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d No run folder for the export of disk [%s]", kFile, __LINE__,
                  disk.c_str());
    return false;
  }
  return true;
}

// Starts the daemon in `dir` and connects to its monitor.
bool ExportDaemons::Spawn(const std::string& disk, const std::string& dir, Daemon* d) {
  StorageDaemonArgs a;
  a.monitor = dir + "/qmp.sock";
  a.args = {"--pidfile", dir + "/daemon.pid"};
  a.env = {kExportDaemonMalloc, kExportDaemonSlices};
  a.uid = uid_;
  a.gid = gid_;
  if (!d->sd.Spawn(a)) return false;
  // Described at once: a manager killed before the export serves finds
  // the daemon and its file, ends it and takes the file's entry off.
  Describe(disk, *d);
  if (d->sd.Connect()) return true;
  talvenor::Log(LOG_WARNING, "%s:%d qemu-storage-daemon for disk [%s]: %s", kFile, __LINE__,
                disk.c_str(), d->sd.Condition().c_str());
  talvenor::Log(LOG_ERR, "%s:%d qemu-storage-daemon for disk [%s] %s", kFile, __LINE__,
                disk.c_str(), d->sd.pid() < 0 ? "ended at once" : "did not answer in time");
  return false;
}

// The disk's file as the node the exports serve.
bool ExportDaemons::OpenDisk(const std::string& disk, const std::string& file, Daemon* d) {
  Json::Value ret, f;
  std::string err;
  f["driver"] = "file";
  f["node-name"] = kFileNode;
  f["filename"] = file;
  // QEMU's file locks: while the export holds the file, no other QEMU
  // opens it for writing (a guest's QEMU on this host included), and the
  // export does not open a file another QEMU holds.
  f["locking"] = "on";
  f["discard"] = "unmap";
  if (!d->sd.qmp()->Call("blockdev-add", f, &ret, &err)) {
    talvenor::Log(LOG_ERR, "%s:%d Disk [%s] not opened for its export: %s", kFile, __LINE__,
                  disk.c_str(), talvenor::LogText(err, 256).c_str());
    return false;
  }
  d->size = FileSize(file);
  // The file's bytes: a qcow2 image is read by the guest's QEMU itself
  // (QEMU 7.2's NBD client cannot take a larger export while connected,
  // so a virtual disk served here could not grow under a running guest;
  // the image inside the file can, within the file's room).
  Json::Value r;
  r["driver"] = "raw";
  r["node-name"] = kDiskNode;
  r["file"] = kFileNode;
  r["discard"] = "unmap";
  if (!d->sd.qmp()->Call("blockdev-add", r, &ret, &err)) {
    talvenor::Log(LOG_ERR, "%s:%d Disk [%s] not opened for its export: %s", kFile, __LINE__,
                  disk.c_str(), talvenor::LogText(err, 256).c_str());
    return false;
  }
  return true;
}

// The NBD server on the port the disk's clients know when it is free (a
// daemon that ended is started again there: a paused guest's domain names
// it), else on the first free port from the base on, up to the last port
// there is: a port is found again from the disk's description or its
// announcement, never from its place in a range, so the only bound is the
// ports themselves. Ports of this host's other exports are skipped
// without asking the daemon.
bool ExportDaemons::Listen(const std::string& disk, int want_port, Daemon* d) {
  std::set<int> taken;
  for (const auto& [k, other] : daemons_) taken.insert(other->port);
  std::vector<int> ports;
  if (want_port > 0 && want_port < 65536 && !taken.count(want_port)) ports.push_back(want_port);
  for (int p = base_port_; p > 0 && p < 65536; ++p)
    if (!taken.count(p) && p != want_port) ports.push_back(p);
  std::string err = "no free port from " + std::to_string(base_port_);
  for (int p : ports) {
    if (StartServer(d, p, 1, &err)) {
      d->port = p;
      return true;
    }
    if (err.find("ddress already in use") == std::string::npos) break;
  }
  talvenor::Log(LOG_ERR, "%s:%d No NBD server for disk [%s]: %s", kFile, __LINE__, disk.c_str(),
                talvenor::LogText(err, 256).c_str());
  return false;
}

bool ExportDaemons::Start(const std::string& disk, const ExportSpec& spec, Daemon* d) {
  d->node = NodeName(disk);
  d->disk = disk;
  d->file = spec.file;
  if (uid_ == 0 || gid_ == 0) return false;
  const std::string dir = NodeDir(d->node);
  if (!MakeNodeDir(disk, dir)) return false;
  // The account reaches this file (and the folders on the way to it) for
  // as long as the export lasts.
  if (!ExportAccessGrant(spec.file, uid_, gid_)) return false;
  if (!Spawn(disk, dir, d) || !LoadCreds(d) || !SetAuthz(d, spec) ||
      !OpenDisk(disk, spec.file, d) || !Listen(disk, spec.port, d) || !Admit(spec, d))
    return false;
  Describe(disk, *d);
  return true;
}

void ExportDaemons::Kill(const std::string& disk, Daemon* d) {
  d->sd.Stop();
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

// Takes over the daemon of node `node` as its description tells, when it
// is this account's storage daemon for this address and still serves
// every export described; else ends whatever runs there and answers
// nullptr (`left_file`: the file the account may still hold an entry on).
std::unique_ptr<ExportDaemons::Daemon> ExportDaemons::AdoptOne(const std::string& node,
                                                               std::string* left_file) {
  const std::string base = run_dir_ + "/" + node;
  Json::Value v;
  const bool parsed = talvenor::JsonParse(ReadSmallFile(base + ".json"), &v) && v.isObject();
  const std::string disk = parsed ? v["disk"].asString() : "";
  // The pid from the root's description: the daemon's own folder is the
  // account's to write.
  const pid_t pid = parsed && v["pid"].isInt64() ? static_cast<pid_t>(v["pid"].asInt64()) : -1;
  auto d = std::make_unique<Daemon>();
  d->node = node;
  d->disk = disk;
  d->file = parsed ? v["file"].asString() : "";
  // A daemon of an older run as root (or as another account) is ended.
  bool ok = parsed && NodeName(disk) == node && v["addr"].asString() == addr_ &&
            !d->file.empty() && v["exports"].isObject() &&
            d->sd.Adopt(pid, uid_, NodeDir(node) + "/qmp.sock", 0);
  if (ok) {
    d->port = v["port"].asInt();
    d->gen = v["gen"].asInt();
    d->crl_tag = v["crl_tag"].asString();
    d->size = v["size"].isUInt64() ? v["size"].asUInt64() : 0;
    for (const auto& dn : v["dns"]) d->dns.push_back(dn.asString());
    for (const auto& host : v["exports"].getMemberNames()) {
      const Json::Value& x = v["exports"][host];
      d->exports[host] = Served{x["dn"].asString(), x["name"].asString(), x["id"].asString()};
    }
    d->authz = true;
    // Every described export must be there (and nothing else served).
    Json::Value list;
    std::string err;
    std::set<std::string> listed;
    ok = d->sd.qmp()->Call("query-block-exports", Json::Value(), &list, &err);
    for (const auto& x : list) listed.insert(x["id"].asString());
    for (const auto& [host, x] : d->exports) ok = ok && listed.erase(x.id) == 1;
    ok = ok && listed.empty();
  }
  if (ok) return d;
  // Not ours to keep: whatever it serves is ended.
  talvenor::Log(LOG_WARNING, "%s:%d Ending an export daemon left behind [%s]", kFile, __LINE__,
                node.c_str());
  d->sd.Disconnect();
  StorageDaemon::StopPid(pid);
  for (const char* ext : {".qmp", ".pid", ".json"}) unlink((base + ext).c_str());
  std::error_code ec;
  fs::remove_all(NodeDir(node), ec);
  *left_file = d->file;
  return nullptr;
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
    std::string left;
    auto d = AdoptOne(node, &left);
    if (!d) {
      if (!left.empty()) left_files.push_back(left);
      continue;
    }
    talvenor::Log(LOG_NOTICE, "%s:%d Export of disk [%s] taken over (pid %d)", kFile, __LINE__,
                  d->disk.c_str(), static_cast<int>(d->sd.pid()));
    const std::string disk = d->disk;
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

bool ExportDaemons::Serve(const std::string& disk, const ExportSpec& spec, int* port,
                          std::map<std::string, std::string>* names) {
  names->clear();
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
    *names = Names(*d);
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
  const auto before = Names(*d);
  if (!Admit(spec, d)) {
    // A daemon that cannot be told is ended: no client keeps a right it
    // lost.
    talvenor::Log(LOG_ERR, "%s:%d Export of disk [%s] ended: its clients could not be changed",
                  kFile, __LINE__, disk.c_str());
    Kill(disk, d);
    daemons_.erase(it);
    return false;
  }
  *names = Names(*d);
  if (grew || *names != before) Describe(disk, *d);
  return true;
}

void ExportDaemons::End(const std::string& disk) {
  auto it = daemons_.find(disk);
  if (it == daemons_.end()) return;
  Daemon* d = it->second.get();
  // A daemon whose server does not stop is killed at once: its port
  // refuses meanwhile, and the service waits for nothing.
  if (d->sd.qmp()->connected() && (!DelExports(d) || !StopServer(d))) d->sd.Kill();
  Kill(disk, d);
  daemons_.erase(it);
  talvenor::Log(LOG_INFO, "%s:%d Export of disk [%s] ended", kFile, __LINE__, disk.c_str());
}

void ExportDaemons::ReloadTls(const std::string& crl_tag) {
  crl_tag_ = crl_tag;
  for (auto it = daemons_.begin(); it != daemons_.end();) {
    Daemon* d = it->second.get();
    const int old = d->gen;
    const bool ok = LoadCreds(d) && RestartServer(d);
    if (ok) {
      Json::Value ret, del;
      std::string err;
      del["id"] = "tls" + std::to_string(old);
      d->sd.qmp()->Call("object-del", del, &ret, &err);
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
    if (!d->sd.Ended()) {
      ++it;
      continue;
    }
    talvenor::Log(LOG_ERR, "%s:%d qemu-storage-daemon of disk [%s] ended", kFile, __LINE__,
                  it->first.c_str());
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
  while (!daemons_.empty()) {
    // A copy: End erases the entry whose key it would still log.
    const std::string disk = daemons_.begin()->first;
    End(disk);
  }
}

}  // namespace UlvoQXC
