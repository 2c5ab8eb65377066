// One storage daemon per client host (qxc/export/export_daemon.h).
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

#include "qxc/export/export_account.h"
#include "qxc/export/listen_nodelay.h"
#include "qxc/export/storage_daemon.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/random.h"

namespace UlvoQXC {
namespace fs = std::filesystem;

namespace {

constexpr char kFile[] = "export_daemon.cc";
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

// A disk's two nodes in a daemon: its file, and its bytes over it.
std::string FileNode(const std::string& disk) { return "f" + ExportDaemons::NodeName(disk).substr(1); }

// An answer to blockdev-del that means the node is not there.
bool NoSuchNode(const std::string& err) {
  return err.find("not found") != std::string::npos || err.find("Failed to find") != std::string::npos;
}

}  // namespace

// One disk a daemon serves: its file, its export's name and id, and the
// bytes it serves.
struct ExportDaemons::Export {
  std::string file;
  std::string name;
  std::string id;
  uint64_t size = 0;
};

struct ExportDaemons::Daemon {
  std::mutex mu;  // held while the daemon is worked on
  StorageDaemon sd;
  std::string host;
  // Its placements and port are noted under this key: the host's id, with
  // "#" and a number for a daemon that hands over to a successor, "+" for the
  // successor while it starts.
  std::string key;
  std::string node;
  std::string dn;  // the one subject the authorisation admits ("" before it is set)
  int port = 0;
  int gen = 0;  // generation of the TLS credentials object
  std::string tls_tag;
  std::map<std::string, Export> disks;  // disk id -> its export
  bool gone = false;  // ended; a new one is made on the next call
  // Handing over to a successor: ended once no client is connected, or
  // at this time.
  bool retiring = false;
  std::chrono::steady_clock::time_point retire_by;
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

std::string ExportDaemons::NodeDir(const std::string& node) const { return run_dir_ + "/" + node; }

std::string ExportDaemons::TlsTag() const {
  std::lock_guard<std::mutex> l(mu_);
  return tls_tag_;
}

std::shared_ptr<ExportDaemons::Daemon> ExportDaemons::Find(const std::string& host) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = daemons_.find(host);
  return it == daemons_.end() ? nullptr : it->second;
}

void ExportDaemons::Describe(const Daemon& d) {
  Json::Value v;
  v["host"] = d.host;
  v["dn"] = d.dn;
  v["addr"] = addr_;
  v["port"] = d.port;
  v["gen"] = d.gen;
  v["tls_tag"] = d.tls_tag;
  if (d.retiring) v["retiring"] = true;
  v["disks"] = Json::Value(Json::objectValue);
  for (const auto& [disk, x] : d.disks) {
    Json::Value e;
    e["file"] = x.file;
    e["name"] = x.name;
    e["id"] = x.id;
    e["size"] = static_cast<Json::UInt64>(x.size);
    v["disks"][disk] = e;
  }
  d.sd.Describe(run_dir_ + "/" + d.node + ".json", v);
}

bool ExportDaemons::LoadCreds(Daemon* d) {
  Json::Value a, ret;
  std::string err;
  const std::string tag = TlsTag();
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
  d->tls_tag = tag;
  return true;
}

// The authorisation admits `dn` alone. Until the new object is there, a
// handshake finds none and fails.
bool ExportDaemons::SetAuthz(Daemon* d, const std::string& dn) {
  Json::Value ret, a;
  std::string err;
  if (!d->dn.empty()) {
    a["id"] = kAuthzId;
    if (!d->sd.qmp()->Call("object-del", a, &ret, &err) && err.find("not found") == std::string::npos)
      return false;
    d->dn.clear();
  }
  Json::Value o;
  o["qom-type"] = "authz-list";
  o["id"] = kAuthzId;
  o["policy"] = "deny";
  o["rules"] = Json::Value(Json::arrayValue);
  Json::Value r;
  r["match"] = dn;
  r["policy"] = "allow";
  r["format"] = "exact";
  o["rules"].append(r);
  if (!d->sd.qmp()->Call("object-add", o, &ret, &err)) {
    talvenor::Log(LOG_ERR, "%s:%d Export authorisation of host [%s] not set: %s", kFile, __LINE__,
                  d->host.c_str(), talvenor::LogText(err, 256).c_str());
    return false;
  }
  d->dn = dn;
  return true;
}

// The daemon's own folder, the account's alone: its socket and pid file.
bool ExportDaemons::MakeNodeDir(const std::string& dir, const std::string& host) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (mkdir(dir.c_str(), 0700) != 0 || chown(dir.c_str(), uid_, gid_) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d No run folder for the exports to host [%s]", kFile, __LINE__,
                  host.c_str());
    return false;
  }
  return true;
}

// Starts the daemon in its folder and connects to its monitor.
bool ExportDaemons::Spawn(Daemon* d) {
  const std::string dir = NodeDir(d->node);
  if (!MakeNodeDir(dir, d->host)) return false;
  StorageDaemonArgs a;
  a.monitor = dir + "/qmp.sock";
  a.args = {"--pidfile", dir + "/daemon.pid"};
  a.env = {kExportDaemonMalloc, kExportDaemonSlices};
  a.uid = uid_;
  a.gid = gid_;
  if (!d->sd.Spawn(a)) return false;
  // Described at once: a manager killed before the export serves finds
  // the daemon, ends it and takes its files' entries off.
  Describe(*d);
  if (d->sd.Connect()) return true;
  talvenor::Log(LOG_WARNING, "%s:%d qemu-storage-daemon for host [%s]: %s", kFile, __LINE__,
                d->host.c_str(), d->sd.Condition().c_str());
  talvenor::Log(LOG_ERR, "%s:%d qemu-storage-daemon for host [%s] %s", kFile, __LINE__,
                d->host.c_str(), d->sd.pid() < 0 ? "ended at once" : "did not answer in time");
  return false;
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

// The NBD server on the port the host's proxies know when it is free (a
// daemon that ended is started again there), else on the first free port
// from the base on, up to the last port there is. Ports of this host's
// other daemons are skipped without asking the daemon.
bool ExportDaemons::Listen(int want_port, Daemon* d) {
  std::set<int> taken;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [key, port] : ports_)
      if (key != d->key) taken.insert(port);
  }
  std::vector<int> ports;
  if (want_port > 0 && want_port < 65536 && !taken.count(want_port)) ports.push_back(want_port);
  for (int p = base_port_; p > 0 && p < 65536; ++p)
    if (!taken.count(p) && p != want_port) ports.push_back(p);
  std::string err = "no free port from " + std::to_string(base_port_);
  for (int p : ports) {
    {
      // Claimed before it is tried: another host's start skips it.
      std::lock_guard<std::mutex> l(mu_);
      bool claimed = false;
      for (const auto& [key, port] : ports_) claimed = claimed || (key != d->key && port == p);
      if (claimed) continue;
      ports_[d->key] = p;
    }
    if (StartServer(d, p, 1, &err)) {
      d->port = p;
      return true;
    }
    if (err.find("ddress already in use") == std::string::npos) break;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    ports_.erase(d->key);
  }
  talvenor::Log(LOG_ERR, "%s:%d No NBD server for host [%s]: %s", kFile, __LINE__,
                d->host.c_str(), talvenor::LogText(err, 256).c_str());
  return false;
}

bool ExportDaemons::Start(const HostWant& want, Daemon* d) {
  if (uid_ == 0 || gid_ == 0) return false;
  d->disks.clear();
  d->dn.clear();
  if (!Spawn(d) || !LoadCreds(d) || !SetAuthz(d, want.dn) || !Listen(want.port, d)) return false;
  Describe(*d);
  return true;
}

// Notes that host `host`'s daemon serves `disk` from `file`, and lets the
// account reach the file (and the folders on the way to it).
void ExportDaemons::Place(const std::string& host, const std::string& disk, const std::string& file) {
  std::lock_guard<std::mutex> l(mu_);
  placed_[disk][host] = file;
  ExportAccessGrant(file, uid_, gid_);
}

// Notes that host `host`'s daemon serves `disk` no more; the account loses
// its entry on the file once no daemon serves it.
void ExportDaemons::Unplace(const std::string& host, const std::string& disk) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = placed_.find(disk);
  if (it == placed_.end()) return;
  auto h = it->second.find(host);
  if (h == it->second.end()) return;
  const std::string file = h->second;
  it->second.erase(h);
  if (it->second.empty()) placed_.erase(it);
  for (const auto& [other, hosts] : placed_)
    for (const auto& [oh, f] : hosts)
      if (f == file) return;
  ExportAccessRevoke(file, uid_, KeptLocked(host, disk));
}

// The paths the account still reaches besides `disk` in `host`'s daemon:
// the other exports' files, the TLS folder and the run folder. With mu_.
std::vector<std::string> ExportDaemons::KeptLocked(const std::string& host,
                                                   const std::string& disk) const {
  std::vector<std::string> keep = {tls_dir_, run_dir_};
  for (const auto& [dk, hosts] : placed_)
    for (const auto& [h, f] : hosts)
      if (!(dk == disk && h == host)) keep.push_back(f);
  return keep;
}

// The disk's file as the nodes its export serves.
bool ExportDaemons::OpenDisk(Daemon* d, const std::string& disk, const std::string& file) {
  Json::Value ret, f;
  std::string err;
  f["driver"] = "file";
  f["node-name"] = FileNode(disk);
  f["filename"] = file;
  // QEMU's file locks: while an export holds the file, no other QEMU opens
  // it as a guest's disk (a guest's QEMU on this host included), and the
  // export does not open a file such a QEMU holds. Two exports share it.
  f["locking"] = "on";
  f["discard"] = "unmap";
  if (!d->sd.qmp()->Call("blockdev-add", f, &ret, &err)) {
    talvenor::Log(LOG_ERR, "%s:%d Disk [%s] not opened for its export to host [%s]: %s", kFile,
                  __LINE__, disk.c_str(), d->host.c_str(), talvenor::LogText(err, 256).c_str());
    return false;
  }
  // The file's bytes: a qcow2 image is read by the guest's QEMU itself
  // (QEMU 7.2's NBD client cannot take a larger export while connected,
  // so a virtual disk served here could not grow under a running guest;
  // the image inside the file can, within the file's room).
  Json::Value r;
  r["driver"] = "raw";
  r["node-name"] = NodeName(disk);
  r["file"] = FileNode(disk);
  r["discard"] = "unmap";
  if (!d->sd.qmp()->Call("blockdev-add", r, &ret, &err)) {
    talvenor::Log(LOG_ERR, "%s:%d Disk [%s] not opened for its export to host [%s]: %s", kFile,
                  __LINE__, disk.c_str(), d->host.c_str(), talvenor::LogText(err, 256).c_str());
    Json::Value del;
    del["node-name"] = FileNode(disk);
    d->sd.qmp()->Call("blockdev-del", del, &ret, &err);
    return false;
  }
  return true;
}

bool ExportDaemons::AddExport(Daemon* d, const std::string& disk, const Export& x) {
  Json::Value ret, e;
  std::string err;
  e["type"] = "nbd";
  e["id"] = x.id;
  e["node-name"] = NodeName(disk);
  e["name"] = x.name;
  e["writable"] = true;
  if (d->sd.qmp()->Call("block-export-add", e, &ret, &err)) return true;
  talvenor::Log(LOG_ERR, "%s:%d block-export-add of disk [%s] as [%s]: %s", kFile, __LINE__,
                disk.c_str(), x.name.c_str(), talvenor::LogText(err, 256).c_str());
  return false;
}

// Adds `disk` (file `file`) under a new name. False, with nothing of it
// left in the daemon, when it could not be added.
bool ExportDaemons::AddDisk(Daemon* d, const std::string& disk, const std::string& file) {
  const std::string tag = talvenor::RandomHex(8);
  if (tag.size() != 16) return false;
  Export x{file, disk + "." + tag, "x" + tag, FileSize(file)};
  Place(d->key, disk, file);
  if (!OpenDisk(d, disk, file)) {
    Unplace(d->key, disk);
    return false;
  }
  d->disks[disk] = x;
  if (!AddExport(d, disk, x)) {
    // Its nodes go again; a daemon that cannot drop them is ended by the
    // caller.
    DropDisk(d, disk);
    return false;
  }
  return true;
}

// Removes `disk`'s export the hard way (its connections with it), confirmed
// gone, then its nodes. True once all are gone.
bool ExportDaemons::DropDisk(Daemon* d, const std::string& disk) {
  auto it = d->disks.find(disk);
  if (it == d->disks.end()) return true;
  if (!d->sd.qmp()->ExportDel(it->second.id)) {
    talvenor::Log(LOG_ERR, "%s:%d Export [%s] of disk [%s] to host [%s] not removed", kFile,
                  __LINE__, it->second.name.c_str(), disk.c_str(), d->host.c_str());
    return false;
  }
  for (const std::string& node : {NodeName(disk), FileNode(disk)}) {
    Json::Value ret, a;
    std::string err;
    a["node-name"] = node;
    if (!d->sd.qmp()->Call("blockdev-del", a, &ret, &err) && !NoSuchNode(err)) {
      talvenor::Log(LOG_ERR, "%s:%d Disk [%s] not closed in the exports to host [%s]: %s", kFile,
                    __LINE__, disk.c_str(), d->host.c_str(), talvenor::LogText(err, 256).c_str());
      return false;
    }
  }
  d->disks.erase(it);
  Unplace(d->key, disk);
  return true;
}

// The export takes the file's present size: an NBD export's size is fixed
// while it serves, so the export goes (its clients are cut) and comes back
// at the new size under the same name. QEMU's NBD client takes the new
// size when it connects again (a guest paused by the cut is resumed by its
// host).
bool ExportDaemons::Grow(Daemon* d, const std::string& disk, Export* x) {
  const uint64_t size = FileSize(x->file);
  if (size <= x->size) return true;
  if (!d->sd.qmp()->ExportDel(x->id)) return false;
  Json::Value ret, a;
  std::string err;
  a["node-name"] = NodeName(disk);
  a["size"] = static_cast<Json::UInt64>(size);
  if (!d->sd.qmp()->Call("block_resize", a, &ret, &err)) {
    talvenor::Log(LOG_ERR, "%s:%d Export of disk [%s] not grown: %s", kFile, __LINE__,
                  disk.c_str(), talvenor::LogText(err, 256).c_str());
    return false;
  }
  if (!AddExport(d, disk, *x)) return false;
  x->size = size;
  talvenor::Log(LOG_NOTICE, "%s:%d Export of disk [%s] to host [%s] grown to %llu bytes", kFile,
                __LINE__, disk.c_str(), d->host.c_str(), static_cast<unsigned long long>(size));
  return true;
}

void ExportDaemons::Kill(Daemon* d) {
  d->sd.Stop();
  std::error_code ec;
  fs::remove_all(NodeDir(d->node), ec);
  unlink((run_dir_ + "/" + d->node + ".json").c_str());
  // The daemon is gone: the account no longer reaches its files (those
  // another daemon serves excepted).
  for (const auto& [disk, x] : d->disks) Unplace(d->key, disk);
  d->disks.clear();
  d->gone = true;
  std::lock_guard<std::mutex> l(mu_);
  ports_.erase(d->key);
  auto it = daemons_.find(d->host);
  if (it != daemons_.end() && it->second.get() == d) daemons_.erase(it);
  auto r = retiring_.find(d->key);
  if (r != retiring_.end() && r->second.get() == d) retiring_.erase(r);
}

// A daemon whose server did not stop is killed and started again as it
// was: the same port, authorisation and export names, with the
// credentials now in the TLS folder. Its clients connect again, as after
// any restart of the server.
bool ExportDaemons::Respawn(Daemon* d) {
  talvenor::Log(LOG_WARNING, "%s:%d NBD server of host [%s] on port %d did not stop (a client "
                "still in its handshake holds it): its daemon is started again",
                kFile, __LINE__, d->host.c_str(), d->port);
  d->sd.Kill();
  const std::string dn = d->dn;
  d->dn.clear();
  std::string err;
  if (!Spawn(d) || !LoadCreds(d) || !SetAuthz(d, dn)) return false;
  if (!StartServer(d, d->port, 50, &err)) {
    talvenor::Log(LOG_ERR, "%s:%d NBD server not started again on port %d: %s", kFile, __LINE__,
                  d->port, talvenor::LogText(err, 256).c_str());
    return false;
  }
  for (const auto& [disk, x] : d->disks)
    if (!OpenDisk(d, disk, x.file) || !AddExport(d, disk, x)) return false;
  return true;
}

void ExportDaemons::Fill(const Daemon& d, HostServed* served) const {
  *served = HostServed();
  if (d.gone) return;
  served->port = d.port;
  for (const auto& [disk, x] : d.disks) {
    served->names[disk] = x.name;
    served->sizes[disk] = x.size;
  }
}

bool ExportDaemons::Serve(const std::string& host, const HostWant& want, HostServed* served) {
  *served = HostServed();
  std::shared_ptr<Daemon> d;
  bool fresh = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = daemons_.find(host);
    if (it == daemons_.end()) {
      d = std::make_shared<Daemon>();
      d->host = host;
      d->key = host;
      d->node = HostNodeName(host);
      daemons_[host] = d;
      fresh = true;
    } else {
      d = it->second;
    }
  }
  std::lock_guard<std::mutex> dl(d->mu);
  if (d->gone) return false;
  if (fresh) {
    if (!Start(want, d.get())) {
      Kill(d.get());
      return false;
    }
    talvenor::Log(LOG_INFO, "%s:%d Exports to host [%s] on port %d", kFile, __LINE__,
                  host.c_str(), d->port);
  }
  bool exact = true;
  bool changed = fresh;
  // A daemon that cannot be told is ended: no host keeps a right it lost.
  auto fail = [&](const char* what, const std::string& disk) {
    talvenor::Log(LOG_ERR, "%s:%d Exports to host [%s] ended: %s [%s]", kFile, __LINE__,
                  host.c_str(), what, disk.c_str());
    Kill(d.get());
    return false;
  };
  if (d->dn != want.dn) {
    // Another subject (the host's address moved): every export goes first,
    // with its connections; names are made anew.
    std::vector<std::string> all;
    for (const auto& [disk, x] : d->disks) all.push_back(disk);
    for (const auto& disk : all)
      if (!DropDisk(d.get(), disk)) return fail("a disk could not be removed", disk);
    if (!SetAuthz(d.get(), want.dn)) return fail("its authorisation could not be set", "");
    changed = true;
  }
  // The daemon this one took over from loses what the host lost too (a
  // hand-over cuts every connection of the old host to the disk), and
  // ends once it serves nothing.
  for (const std::shared_ptr<Daemon>& r : Retiring(host)) {
    std::lock_guard<std::mutex> rl(r->mu);
    if (!r->gone) {
      bool ok = r->dn == want.dn;
      std::vector<std::string> lost;
      for (const auto& [disk, x] : r->disks) {
        auto w = want.disks.find(disk);
        if (w == want.disks.end() || w->second != x.file) lost.push_back(disk);
      }
      for (const auto& disk : lost) ok = ok && DropDisk(r.get(), disk);
      if (!ok || r->disks.empty()) {
        Kill(r.get());
      } else if (!lost.empty()) {
        Describe(*r);
      }
    }
  }
  std::vector<std::string> drop;
  for (const auto& [disk, x] : d->disks) {
    auto w = want.disks.find(disk);
    if (w == want.disks.end() || w->second != x.file) drop.push_back(disk);
  }
  for (const auto& disk : drop) {
    changed = true;
    if (!DropDisk(d.get(), disk)) return fail("a disk could not be removed", disk);
    talvenor::Log(LOG_NOTICE, "%s:%d Export of disk [%s] to host [%s] removed", kFile, __LINE__,
                  disk.c_str(), host.c_str());
  }
  for (auto& [disk, x] : d->disks) {
    const uint64_t was = x.size;
    if (!Grow(d.get(), disk, &x)) return fail("a disk could not grow", disk);
    changed = changed || x.size != was;
  }
  for (const auto& [disk, file] : want.disks) {
    if (d->disks.count(disk)) continue;
    changed = true;
    if (!AddDisk(d.get(), disk, file)) {
      // The daemon still holding a part of it cannot be trusted to be told.
      if (d->disks.count(disk) || !d->sd.qmp()->connected())
        return fail("a disk could not be added", disk);
      exact = false;
      continue;
    }
    talvenor::Log(LOG_INFO, "%s:%d Disk [%s] exported to host [%s]", kFile, __LINE__, disk.c_str(),
                  host.c_str());
  }
  if (changed) Describe(*d);
  Fill(*d, served);
  return exact;
}

void ExportDaemons::End(const std::string& host) {
  for (const std::shared_ptr<Daemon>& r : Retiring(host)) {
    std::lock_guard<std::mutex> rl(r->mu);
    if (!r->gone) Kill(r.get());
  }
  std::shared_ptr<Daemon> d = Find(host);
  if (!d) return;
  std::lock_guard<std::mutex> dl(d->mu);
  if (d->gone) return;
  // The daemon ends with its connections; nothing waits on a server that
  // would not stop.
  Kill(d.get());
  talvenor::Log(LOG_INFO, "%s:%d Exports to host [%s] ended", kFile, __LINE__, host.c_str());
}

void ExportDaemons::TlsChanged(const std::string& tls_tag) {
  std::lock_guard<std::mutex> l(mu_);
  tls_tag_ = tls_tag;
}

// The daemon loads the credentials again in place: every export and the
// server go, then come back with them on the same port (its clients are
// cut and reconnect). With d->mu; false when it was ended.
bool ExportDaemons::ReloadOne(Daemon* d) {
  const int old = d->gen;
  bool ok = LoadCreds(d);
  if (ok) {
    for (const auto& [disk, x] : d->disks) ok = ok && d->sd.qmp()->ExportDel(x.id);
    if (ok && !StopServer(d)) {
      ok = Respawn(d);
    } else if (ok) {
      std::string err;
      ok = StartServer(d, d->port, 50, &err);
      for (const auto& [disk, x] : d->disks) ok = ok && AddExport(d, disk, x);
      Json::Value ret, del;
      del["id"] = "tls" + std::to_string(old);
      d->sd.qmp()->Call("object-del", del, &ret, &err);
    }
  }
  if (!ok) {
    talvenor::Log(LOG_ERR, "%s:%d Exports to host [%s] ended: their TLS credentials could not "
                  "be loaded again", kFile, __LINE__, d->host.c_str());
    Kill(d);
    return false;
  }
  Describe(*d);
  return true;
}

void ExportDaemons::ReloadTls(const std::string& tls_tag) {
  TlsChanged(tls_tag);
  for (const auto& host : Hosts()) {
    std::shared_ptr<Daemon> d = Find(host);
    if (!d) continue;
    std::lock_guard<std::mutex> dl(d->mu);
    if (!d->gone) ReloadOne(d.get());
  }
  talvenor::Log(LOG_NOTICE, "%s:%d Disk exports loaded the new CA", kFile, __LINE__);
}

// A successor of `d` (with d->mu): a daemon of its own with the TLS
// folder's credentials now, the same authorisation and the same disks
// under the same export names, on a port of its own. Filled into `n`
// (noted under key host + "+"; its node the host's with the next number);
// false when it could not serve every disk.
bool ExportDaemons::Succeed(Daemon* d, Daemon* n) {
  n->host = d->host;
  n->key = d->host + "+";
  // Nodes "h<30 hex>", then "h<30 hex>-1", "-2"...
  const std::string first = HostNodeName(d->host);
  const int seq = d->node.size() > first.size() + 1 ? atoi(d->node.c_str() + first.size() + 1) : 0;
  n->node = first + "-" + std::to_string(seq + 1);
  if (uid_ == 0 || gid_ == 0 || !Spawn(n) || !LoadCreds(n) || !SetAuthz(n, d->dn) || !Listen(0, n))
    return false;
  for (const auto& [disk, x] : d->disks) {
    Place(n->key, disk, x.file);
    if (!OpenDisk(n, disk, x.file)) {
      Unplace(n->key, disk);
      return false;
    }
    n->disks[disk] = x;
    if (!AddExport(n, disk, x)) return false;
  }
  Describe(*n);
  return true;
}

void ExportDaemons::Renew(const std::string& tls_tag) {
  TlsChanged(tls_tag);
  int moved = 0, reloaded = 0;
  for (const auto& host : Hosts()) {
    std::shared_ptr<Daemon> d = Find(host);
    if (!d) continue;
    // One that still hands over from an earlier change (the stages of one
    // re-key follow each other within seconds) goes on until its clients
    // have moved: they move straight to the newest.
    std::lock_guard<std::mutex> dl(d->mu);
    if (d->gone) continue;
    auto n = std::make_shared<Daemon>();
    if (!Succeed(d.get(), n.get())) {
      // Its clients are cut once instead (their guests pause and resume).
      talvenor::Log(LOG_WARNING, "%s:%d Exports to host [%s]: no daemon took over on the new "
                    "credentials; the daemon loads them in place", kFile, __LINE__, host.c_str());
      Kill(n.get());
      if (ReloadOne(d.get())) ++reloaded;
      continue;
    }
    // The successor serves the host from now on; the former one keeps its
    // clients until they have moved to the new port.
    {
      std::lock_guard<std::mutex> l(mu_);
      const std::string was = host + "#" + std::to_string(++retired_), fresh = host + "+";
      for (auto& [disk, hosts] : placed_) {
        auto h = hosts.find(host);
        if (h != hosts.end()) hosts[was] = h->second;
        auto f = hosts.find(fresh);
        if (f != hosts.end()) {
          hosts[host] = f->second;
          hosts.erase(f);
        }
      }
      ports_[was] = ports_[host];
      ports_[host] = ports_[fresh];
      ports_.erase(fresh);
      d->key = was;
      n->key = host;
      daemons_[host] = n;
      retiring_[was] = d;
    }
    d->retiring = true;
    d->retire_by = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRetireMs);
    Describe(*d);
    Describe(*n);
    ++moved;
    talvenor::Log(LOG_NOTICE, "%s:%d Exports to host [%s] taken over on port %d (from port %d)",
                  kFile, __LINE__, host.c_str(), n->port, d->port);
  }
  talvenor::Log(LOG_NOTICE, "%s:%d Disk exports follow the new CA: %d daemons taken over, %d "
                "loaded it in place", kFile, __LINE__, moved, reloaded);
}

std::vector<std::shared_ptr<ExportDaemons::Daemon>> ExportDaemons::Retiring(
    const std::string& host) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::shared_ptr<Daemon>> out;
  for (const auto& [key, r] : retiring_)
    if (r->host == host) out.push_back(r);
  return out;
}

// Established TCP connections whose local port is `port` (this network's).
int ExportDaemons::ClientsOn(int port) {
  char want[8];
  snprintf(want, sizeof(want), ":%04X", port);
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE* f = fopen(table, "re");
    if (!f) continue;
    char line[512];
    while (fgets(line, sizeof(line), f)) {
      char local[128], remote[128], st[8];
      if (sscanf(line, "%*s %127s %127s %7s", local, remote, st) != 3) continue;
      const size_t len = strlen(local);
      if (len > 5 && strcmp(local + len - 5, want) == 0 && strcmp(st, "01") == 0) ++n;
    }
    fclose(f);
  }
  return n;
}

std::vector<std::string> ExportDaemons::Reap() {
  std::vector<std::shared_ptr<Daemon>> retiring;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [key, r] : retiring_) retiring.push_back(r);
  }
  for (const auto& r : retiring) {
    std::unique_lock<std::mutex> rl(r->mu, std::try_to_lock);
    if (!rl.owns_lock() || r->gone) continue;
    const bool ended = r->sd.Ended();
    const bool late = std::chrono::steady_clock::now() >= r->retire_by;
    if (!ended && !late && ClientsOn(r->port) > 0) continue;
    talvenor::Log(late && !ended ? LOG_WARNING : LOG_INFO,
                  "%s:%d Former exports to host [%s] on port %d ended%s", kFile, __LINE__,
                  r->host.c_str(), r->port,
                  ended ? "" : late ? ": clients still on it are cut" : ": its clients moved");
    Kill(r.get());
  }
  std::vector<std::string> gone;
  for (const auto& host : Hosts()) {
    std::shared_ptr<Daemon> d = Find(host);
    if (!d) continue;
    // A daemon being worked on is looked at next time.
    std::unique_lock<std::mutex> dl(d->mu, std::try_to_lock);
    if (!dl.owns_lock() || d->gone || !d->sd.Ended()) continue;
    talvenor::Log(LOG_ERR, "%s:%d qemu-storage-daemon of the exports to host [%s] ended", kFile,
                  __LINE__, host.c_str());
    Kill(d.get());
    gone.push_back(host);
  }
  return gone;
}

std::vector<std::string> ExportDaemons::Hosts() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  for (const auto& [host, d] : daemons_) out.push_back(host);
  return out;
}

std::map<std::string, std::set<std::string>> ExportDaemons::Placement() const {
  std::lock_guard<std::mutex> l(mu_);
  std::map<std::string, std::set<std::string>> out;
  for (const auto& [disk, hosts] : placed_)
    for (const auto& [key, file] : hosts) {
      // A daemon handing over (or taking over) serves its host all the same.
      out[disk].insert(key.substr(0, key.find_first_of("#+")));
    }
  return out;
}

bool ExportDaemons::Served(const std::string& host, HostServed* served) const {
  *served = HostServed();
  std::shared_ptr<Daemon> d = Find(host);
  if (!d) return false;
  std::lock_guard<std::mutex> dl(d->mu);
  Fill(*d, served);
  return !d->gone;
}

void ExportDaemons::StopAll() {
  for (const auto& host : Hosts()) End(host);
  std::vector<std::string> left;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [key, r] : retiring_) left.push_back(r->host);
  }
  for (const auto& host : left) End(host);
}

void ExportDaemons::Revoke(const std::string& file) {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& [disk, hosts] : placed_)
    for (const auto& [host, f] : hosts)
      if (f == file) return;
  if (ExportAccessHeld(file, uid_)) {
    talvenor::Log(LOG_NOTICE, "%s:%d The export account's entry taken off [%s]", kFile, __LINE__,
                  file.c_str());
    ExportAccessRevoke(file, uid_, KeptLocked("", ""));
  }
}

// Takes over the daemon of node `node` as its description tells, when it
// is this account's storage daemon for this address and still serves
// every export described and nothing else; else ends whatever runs there
// and answers nullptr (`left_files`: the files the account may still hold
// entries on).
std::unique_ptr<ExportDaemons::Daemon> ExportDaemons::AdoptOne(
    const std::string& node, std::vector<std::string>* left_files) {
  const std::string base = run_dir_ + "/" + node;
  Json::Value v;
  const bool parsed = talvenor::JsonParse(ReadSmallFile(base + ".json"), &v) && v.isObject();
  // The pid from the root's description: the daemon's own folder is the
  // account's to write.
  const pid_t pid = parsed && v["pid"].isInt64() ? static_cast<pid_t>(v["pid"].asInt64()) : -1;
  auto d = std::make_unique<Daemon>();
  d->node = node;
  d->host = parsed ? v["host"].asString() : "";
  if (parsed && v["disks"].isObject())
    for (const auto& disk : v["disks"].getMemberNames()) {
      const Json::Value& x = v["disks"][disk];
      d->disks[disk] = Export{x["file"].asString(), x["name"].asString(), x["id"].asString(),
                              x["size"].isUInt64() ? x["size"].asUInt64() : 0};
    }
  // A daemon of one disk (older versions) names its file alone.
  if (parsed && v["file"].isString()) left_files->push_back(v["file"].asString());
  // A daemon of an older run as root (or as another account) is ended.
  // A daemon that was handing over to a successor is not taken: its
  // clients reconnect to the successor (their guests pause once).
  bool ok = parsed && !d->host.empty() && !v["retiring"].asBool() &&
            (node == HostNodeName(d->host) || node.rfind(HostNodeName(d->host) + "-", 0) == 0) &&
            v["addr"].asString() == addr_ && !v["dn"].asString().empty() &&
            d->sd.Adopt(pid, uid_, NodeDir(node) + "/qmp.sock", 0);
  for (const auto& [disk, x] : d->disks) ok = ok && !x.file.empty() && !x.id.empty();
  if (ok) {
    d->key = d->host;
    d->dn = v["dn"].asString();
    d->port = v["port"].asInt();
    d->gen = v["gen"].asInt();
    d->tls_tag = v["tls_tag"].asString();
    // Every described export must be there (and nothing else served).
    Json::Value list;
    std::string err;
    std::set<std::string> listed;
    ok = d->sd.qmp()->Call("query-block-exports", Json::Value(), &list, &err);
    for (const auto& x : list) listed.insert(x["id"].asString());
    for (const auto& [disk, x] : d->disks) ok = ok && listed.erase(x.id) == 1;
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
  for (const auto& [disk, x] : d->disks) left_files->push_back(x.file);
  return nullptr;
}

void ExportDaemons::Adopt(const std::string& tls_tag) {
  TlsChanged(tls_tag);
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
    auto d = AdoptOne(node, &left_files);
    if (!d) continue;
    // Two daemons of one host (a manager that ended while one took over
    // from the other): the one on the credentials now stays.
    if (std::shared_ptr<Daemon> other = Find(d->host)) {
      const bool keep_new = d->tls_tag == tls_tag && other->tls_tag != tls_tag;
      Daemon* loser = keep_new ? other.get() : d.get();
      talvenor::Log(LOG_WARNING, "%s:%d Ending a second export daemon of one host [%s]", kFile,
                    __LINE__, loser->node.c_str());
      loser->sd.Stop();
      std::error_code ec;
      fs::remove_all(NodeDir(loser->node), ec);
      unlink((run_dir_ + "/" + loser->node + ".json").c_str());
      for (const auto& [disk, x] : loser->disks) left_files.push_back(x.file);
      if (!keep_new) continue;
      std::lock_guard<std::mutex> l(mu_);
      for (auto& [disk, hosts] : placed_) hosts.erase(d->host);
      ports_.erase(d->host);
      daemons_.erase(d->host);
    }
    talvenor::Log(LOG_NOTICE, "%s:%d Exports to host [%s] taken over (pid %d, %zu disks)", kFile,
                  __LINE__, d->host.c_str(), static_cast<int>(d->sd.pid()), d->disks.size());
    std::lock_guard<std::mutex> l(mu_);
    ports_[d->host] = d->port;
    for (const auto& [disk, x] : d->disks) placed_[disk][d->host] = x.file;
    const std::string host = d->host;
    daemons_[host] = std::shared_ptr<Daemon>(std::move(d));
  }
  // Files of the daemons that were ended: the account loses its entries
  // (the adopted ones' files are kept).
  for (const auto& f : left_files) Revoke(f);
  // A daemon that loaded another CA (changed while no manager ran) loads
  // the credentials again; another revocation list alone changes nothing.
  auto ca_of = [](const std::string& tag) {
    return tag.size() >= 16 ? tag.substr(tag.size() - 16) : std::string();
  };
  if (ca_of(tls_tag).empty()) return;
  bool other_ca = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [host, d] : daemons_) other_ca = other_ca || ca_of(d->tls_tag) != ca_of(tls_tag);
  }
  if (other_ca) Renew(tls_tag);
}

}  // namespace UlvoQXC
