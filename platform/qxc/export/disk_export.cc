// Guest disks served by the host of their repository (qxc/export/disk_export.h).
#include "qxc/export/disk_export.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "qxc/ca/cluster_ca.h"
#include "qxc/services/qemu_tls.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/services/libvirt_env.h"
#include "qxc/store/records.h"
#include "qxc/services/service.h"
#include "qxc/store/validators.h"
#include "qxc/storage/disk_format.h"
#include "qxc/export/export_account.h"
#include "qxc/export/export_daemon.h"
#include "qxc/export/export_proxy.h"
#include "qxc/export/export_wants.h"
#include "qxc/export/export_worker.h"
#include "qxc/export/local_disk.h"
#include "talvenor/sockaddr.h"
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
// Seconds a want may wait for its export before the loop reads the store
// itself.
constexpr int kWantPatienceSec = 3;
// How long loop devices of a disk nobody here wants must lie unheld before
// the export service detaches them: a device given for a move to this host
// waits unheld for its QEMU, and this pass's view of the wants may lag.
constexpr int kLoopIdleSec = 30;

bool GetObj(const DashCate& cate, const std::string& id, Json::Value* o) {
  return Utils::isUUID(id) && Dashboard(cate, id).Get(*o, _k::object) == 0 && o->isObject();
}

// Reads a record's object: 0 with it, 2 when there is no such record (or
// no valid id), negative when the store did not answer.
int ReadObj(const DashCate& cate, const std::string& id, Json::Value* o) {
  *o = Json::Value();
  if (!Utils::isUUID(id)) return 2;
  const int rc = Dashboard(cate, id).Get(*o, _k::object);
  if (rc < 0) return rc;
  return rc == 0 && o->isObject() ? 0 : 2;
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

// A host's address: 0 with it ("" for a record without one), 2 without the
// record, negative when the store did not answer.
int ReadHostIp(const std::string& host_id, std::string* ip) {
  Json::Value h;
  ip->clear();
  const int rc = ReadObj(DashCate::Host, host_id, &h);
  if (rc == 0) *ip = PlainIp(h[_k::ip].asString());
  return rc;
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

// An export has the size its file had when it was added, and a guest's
// QEMU reading a qcow2 image over it allocates new clusters inside that
// size only: the file of a disk recorded as qcow2 is extended (sparse,
// reading as zeros, which qcow2 counts as free) to room for its recorded
// virtual size `size` plus its tables. The size is the record's alone:
// the image's header is the guest's to write (through the export), so
// whatever it claims changes nothing here. A raw disk's file is left as it
// is, whatever its first bytes, and so is the file of a record without a
// size. False when the file is no qcow2 image or cannot be extended.
bool RoomForClusters(const std::string& file, const std::string& format, uint64_t size) {
  if (format != "qcow2" || size == 0) return true;
  if (size > (1ull << 50)) return false;
  int fd = open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char h[4];
  struct stat st;
  bool ok = pread(fd, h, sizeof(h), 0) == static_cast<ssize_t>(sizeof(h)) &&
            fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok && memcmp(h, "QFI\xfb", 4) != 0) ok = false;
  if (ok) {
    // Tables of a fully written image take well under 1/16 of it.
    const uint64_t mib = 1ull << 20;
    uint64_t want = size + size / 16 + 32 * mib;
    want = (want + mib - 1) / mib * mib;
    if (static_cast<uint64_t>(st.st_size) < want) ok = ftruncate(fd, static_cast<off_t>(want)) == 0;
  }
  close(fd);
  return ok;
}

// The recorded virtual size of vDisk record `d` (0 when it has none).
uint64_t RecordedSize(const Json::Value& d) {
  return d.isObject() && d[_k::size].isUInt64() ? d[_k::size].asUInt64() : 0;
}

// A regular file, no link.
bool PlainFile(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The size of the regular file `path` (0 when it is none).
uint64_t PlainFileSize(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size)
                                                              : 0;
}

// A disk to export: its file, its recorded format and the hosts that may
// reach it.
struct WantedDisk {
  std::string file;
  std::string format;
  std::set<std::string> clients;  // host ids
  uint64_t size = 0;              // recorded virtual size
};

// The announcement of an export: where it answers, whom it admits, the
// export name each admitted host reaches it by and the port of that
// host's daemon ("port": the first of them, for readers that know one
// port alone).
Json::Value Announcement(const std::string& self, const std::string& addr,
                         const std::map<std::string, int>& ports,
                         const std::map<std::string, std::string>& names) {
  Json::Value v;
  v["host"] = self;
  v["addr"] = addr;
  v["port"] = ports.empty() ? 0 : ports.begin()->second;
  v["ports"] = Json::Value(Json::objectValue);
  for (const auto& [host, port] : ports) v["ports"][host] = port;
  v["clients"] = Json::Value(Json::arrayValue);
  v["exports"] = Json::Value(Json::objectValue);
  for (const auto& [host, name] : names) {
    v["clients"].append(host);
    v["exports"][host] = name;
  }
  return v;
}

// The export name host `host_id` reaches a disk by, from the disk's
// announcement `ready`; "" when it is not admitted. An announcement of an
// older service, without names, serves the disk under its id.
std::string ExportNameOf(const Json::Value& ready, const std::string& disk,
                         const std::string& host_id) {
  bool admitted = false;
  for (const auto& c : ready["clients"]) admitted = admitted || c.asString() == host_id;
  if (!admitted) return "";
  if (!ready["exports"].isObject()) return disk;
  return ready["exports"][host_id].isString() ? ready["exports"][host_id].asString() : "";
}

// The port host `host_id` reaches a disk on (its own daemon's), from the
// disk's announcement `ready`; the one port of an older service's.
int ExportPortOf(const Json::Value& ready, const std::string& host_id) {
  if (ready["ports"].isObject() && ready["ports"][host_id].isInt())
    return ready["ports"][host_id].asInt();
  return ready["port"].isInt() ? ready["port"].asInt() : 0;
}

// A tag of a file's content ("" when unreadable): FNV-1a, hex.
std::string ContentTag(const std::string& path) {
  talvenor::ScopedRootIds root;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "";
  uint64_t h = 1469598103934665603ull;
  unsigned char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0)
    for (ssize_t i = 0; i < n; ++i) h = (h ^ buf[i]) * 1099511628211ull;
  close(fd);
  char out[17];
  snprintf(out, sizeof(out), "%016llx", static_cast<unsigned long long>(h));
  return out;
}

struct Exporter {
  ExportDaemons* daemons = nullptr;
  std::string self;
  std::string addr;
  std::map<std::string, Json::Value> announced;  // disk id -> announcement written
  std::map<std::string, std::string> files;      // disk id -> file, of this host's disks
  std::map<std::string, int> locks;              // disk id -> lock of this host's holder
  unsigned passes = 0;
  // disk id -> since when its loop devices lie unheld and unwanted here
  std::map<std::string, std::chrono::steady_clock::time_point> loops_idle;

  // Disks of this host's repositories that a guest needs through the
  // export (this host's own guests too, so that both ends of a live
  // migration are clients of the one export), with the hosts that may
  // reach each: the host its guest record names while
  // the guest runs or migrates there, the destination of a migration, and
  // a host that asked for it (part "export_want") when its guest does not
  // run elsewhere or the record names that host. Every other host is
  // refused, whatever certificate of the cluster it holds.
  //
  // A record the store did not give (as opposed to one that is not there)
  // changes nothing: its disk goes into `unsure` and keeps its export as
  // it is, so that a slow store never takes a right away. False when the
  // disks themselves could not be listed.
  bool Wanted(std::map<std::string, WantedDisk>* want, std::set<std::string>* ours,
              std::set<std::string>* unsure) {
    DB::ReadSnapshot view({DashCate::vDisk, DashCate::Guest, DashCate::Repository});
    std::vector<std::string> ids;
    if (int l = DashCate::vDisk.List(ids); l != 0 && l != 2) return false;
    std::map<std::string, Json::Value> repos;
    for (const auto& id : ids) {
      Json::Value d;
      const int drc = ReadObj(DashCate::vDisk, id, &d);
      if (drc < 0) unsure->insert(id);
      if (drc != 0) continue;
      const std::string repo_id = d[_k::repository_id].asString();
      auto r = repos.find(repo_id);
      if (r == repos.end()) {
        Json::Value repo;
        const int rrc = ReadObj(DashCate::Repository, repo_id, &repo);
        if (rrc < 0) {
          unsure->insert(id);
          continue;
        }
        r = repos.emplace(repo_id, repo).first;
      }
      if (!r->second.isObject() || r->second[_k::host_id].asString() != self) continue;
      ours->insert(id);
      if (const std::string rel = RelFile(id, r->second, repo_id); !rel.empty())
        files[id] = talvenor::RootPath(rel);
      if (!swept) {
        const std::string rel = RelFile(id, r->second, repo_id);
        if (!rel.empty()) sweep.push_back(talvenor::RootPath(rel));
      }
      std::set<std::string> clients;
      if (!Clients(id, d, &clients)) {
        unsure->insert(id);
        continue;
      }
      if (clients.empty()) continue;
      std::string rel = RelFile(id, r->second, repo_id);
      if (rel.empty()) continue;
      std::string file = talvenor::RootPath(rel);
      if (!PlainFile(file)) continue;
      const std::string format = vDiskRecordedFormat(d);
      if (format.empty()) continue;
      (*want)[id] = WantedDisk{file, format, clients, RecordedSize(d)};
    }
    return true;
  }

  // The hosts that may reach disk `id` (record `d`); false when a record
  // it depends on could not be read.
  bool Clients(const std::string& id, const Json::Value& d, std::set<std::string>* clients) {
    Json::Value g;
    int state = 0;
    std::string host, dest;
    const std::string guest = d[_k::guest_id].asString();
    const int grc = ReadObj(DashCate::Guest, guest, &g);
    if (grc < 0) return false;
    if (grc == 0) {
      state = g[_k::state].isInt() ? g[_k::state].asInt() : 0;
      host = g[_k::host_id].asString();
      dest = g["migrate_dest"].asString();
    }
    const bool live = state == kStateRunning || state == kStateMigrating;
    if (live && !host.empty()) clients->insert(host);
    if (state == kStateMigrating && !dest.empty()) clients->insert(dest);
    Json::Value asked;
    const int arc = Dashboard(DashCate::vDisk, id).Get(asked, kWantPart);
    if (arc < 0) return false;
    if (arc == 0 && asked.isObject()) {
      asking.insert(id);
      const std::string h = asked["host"].asString();
      Json::Value member;
      const int hrc = ReadObj(DashCate::Host, h, &member);
      if (hrc < 0) return false;
      if (hrc == 0 && (!live || h == host || h == dest)) {
        clients->insert(h);
        // A want that waits is noted: one that waits too long makes the
        // loop read the store itself.
        if (!waiting.count(id)) waiting[id] = std::chrono::steady_clock::now();
        // A want the copy passed over that the store admits: the copy is
        // out of step.
        if (direct_pass && doubted.count(id)) contradicted = true;
      } else {
        // Passed over (its guest runs elsewhere) or taken away (its host
        // left the cluster) on the strength of a direct read only: the
        // copy may miss a host that joined or a guest that stopped. Until
        // then the disk keeps its export as it is.
        const std::string basis = talvenor::JsonToString(asked) + "|" + std::to_string(hrc) +
                                  "|" + std::to_string(state) + "|" + host + "|" + dest;
        if (!direct_pass) {
          auto c = confirmed.find(id);
          if (c == confirmed.end() || c->second != basis) {
            doubted.insert(id);
            return false;
          }
        } else if (hrc != 0) {
          // A host that left the cluster asks for nothing.
          DropWant(id, h);
        } else {
          confirmed[id] = basis;
        }
      }
    }
    clients->erase("");
    return true;
  }

  // Deletes the want of disk `id` as long as it is still host `h`'s.
  void DropWant(const std::string& id, const std::string& h) {
    const std::string key = Dashboard(DashCate::vDisk, id).PathOf(kWantPart);
    EtcdClient etcd;
    std::string raw;
    Json::Value held;
    if (key.empty() || etcd.Get(key, &raw) != kEtcdOk || !talvenor::JsonParse(raw, &held) ||
        !held.isObject() || held["host"].asString() != h)
      return;
    Json::Value txn;
    txn["compare"].append(EtcdCompareValue(key, raw));
    txn["success"].append(Json::Value())["request_delete_range"]["key"] = key;
    bool done = false;
    if (etcd.Txn(txn, &done) == kEtcdOk && done)
      talvenor::Log(LOG_NOTICE, "%s:%d Disk [%s]: the want of host [%s], which left the cluster, "
                    "is dropped", kFile, __LINE__, id.c_str(), talvenor::LogText(h).c_str());
  }

  // The port host `host`'s daemon listens on: the one it was served on by
  // this run, else the one an earlier run announced for it (noted from the
  // stored announcements as the disks are read); 0 for none.
  int KnownPort(const std::string& host) {
    auto it = ports.find(host);
    if (it != ports.end()) return it->second;
    auto was = announced_ports.find(host);
    return was == announced_ports.end() ? 0 : was->second;
  }

  // Notes the ports an earlier run announced for disk `disk`'s hosts: a
  // daemon started again takes the port its host's proxies know.
  void NoteAnnouncedPorts(const std::string& disk) {
    if (announced.count(disk) || noted.count(disk)) return;
    noted.insert(disk);
    Json::Value stored;
    if (Dashboard(DashCate::vDisk, disk).Get(stored, kReadyPart) != 0 || !stored.isObject() ||
        stored["host"].asString() != self || !stored["ports"].isObject())
      return;
    for (const auto& host : stored["ports"].getMemberNames())
      if (stored["ports"][host].isInt() && !announced_ports.count(host))
        announced_ports[host] = stored["ports"][host].asInt();
  }

  void Unannounce(const std::string& disk) {
    Dashboard(DashCate::vDisk, disk).RmDirForce(kReadyPart);
    announced.erase(disk);
  }

  // The worker of host `host`'s daemon, made when first needed.
  ExportWorker* Worker(const std::string& host) {
    auto& w = workers[host];
    if (!w) w = std::make_unique<ExportWorker>(daemons, host, [this] { woken = true; });
    return w.get();
  }

  // One pass: every wanted export served to exactly its hosts and
  // announced, the others ended. Records come from the watched copy while
  // it is in step, from the store itself when `direct`. The work on the
  // daemons is handed to each client host's worker; the pass waits for
  // none of them and announces what they finished.
  void Step(bool direct) {
    const DB::ReadSnapshot held(ExportWants::Categories(),
                                direct ? nullptr : wants->mirror().Copy());
    direct_pass = !held.active();
    if (direct_pass) contradicted = false;
    asking.clear();
    // A daemon that ended took its exports with it: its disks are not
    // announced to its host until a new one serves them.
    for (const auto& host : daemons->Reap()) {
      if (auto w = workers.find(host); w != workers.end()) w->second->Forget();
      for (auto it = announced.begin(); it != announced.end();) {
        if (it->second["exports"].isMember(host)) {
          const std::string disk = it->first;
          ++it;
          Unannounce(disk);
        } else {
          ++it;
        }
      }
    }
    std::set<std::string> ours, unsure;
    std::map<std::string, WantedDisk> want;
    // Without the list of disks nothing changes this time.
    if (!Wanted(&want, &ours, &unsure)) return;
    if (direct_pass) {
      doubted.clear();
      for (auto it = confirmed.begin(); it != confirmed.end();)
        it = asking.count(it->first) ? std::next(it) : confirmed.erase(it);
    }
    if (!swept) {
      // Entries of the export account left on this host's disks by
      // daemons that ended while no manager ran (a restart of the host).
      for (const auto& f : sweep) daemons->Revoke(f);
      sweep.clear();
      swept = true;
    }
    // Exports that are no longer wanted lose their announcement first;
    // their daemons drop them below, with their clients.
    const auto placement = daemons->Placement();
    for (const auto& [disk, hosts] : placement)
      if (!want.count(disk) && !unsure.count(disk) && announced.count(disk)) Unannounce(disk);
    // What each client host's daemon is to serve.
    std::map<std::string, HostWant> host_wants;
    std::set<std::string> held_hosts;  // hosts whose want is not known in full this pass
    std::map<std::string, std::set<std::string>> targets;  // disk -> hosts to serve it
    for (auto& [disk, w] : want) ServeOne(disk, &w, placement, &host_wants, &held_hosts, &targets);
    // A disk the store did not give keeps its exports as they are.
    for (const auto& disk : unsure) {
      auto p = placement.find(disk);
      if (p == placement.end()) continue;
      for (const auto& host : p->second) held_hosts.insert(host);
    }
    std::set<std::string> hosts;
    for (const auto& h : daemons->Hosts()) hosts.insert(h);
    for (const auto& [h, hw] : host_wants) hosts.insert(h);
    for (const auto& host : hosts) {
      if (held_hosts.count(host)) continue;
      auto hw = host_wants.find(host);
      if (hw == host_wants.end() || hw->second.disks.empty()) {
        // No disk for this host: its daemon ends (a host that left the
        // cluster, or whose guests stopped), and no other is touched.
        Worker(host)->Post(HostWant(), true);
        continue;
      }
      hw->second.port = KnownPort(host);
      Worker(host)->Post(hw->second);
    }
    AnnounceServed(want, targets);
    // Workers of hosts that have nothing left to do go.
    for (auto it = workers.begin(); it != workers.end();) {
      const bool keep = hosts.count(it->first) && (host_wants.count(it->first) ||
                                                  held_hosts.count(it->first));
      if (!keep && it->second->Idle()) {
        ports.erase(it->first);
        announced_ports.erase(it->first);
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    // Loop devices of disks this host no longer holds (a QEMU that ended
    // while nobody detached them): gone once nothing has held them for a
    // while. A device just given to a starting guest is held by its giver
    // until the QEMU has it.
    if (++passes % 8 == 0) {
      const auto now = std::chrono::steady_clock::now();
      for (const auto& [disk, file] : files) {
        auto w = want.find(disk);
        bool idle = !unsure.count(disk) && (w == want.end() || !w->second.clients.count(self));
        const std::vector<std::string> devs = idle ? LocalDiskDevices(file)
                                                   : std::vector<std::string>();
        for (const auto& dev : devs) idle = idle && LocalDiskHolders(dev).empty();
        if (!idle || devs.empty()) {
          loops_idle.erase(disk);
          continue;
        }
        auto since = loops_idle.emplace(disk, now).first;
        if (now - since->second < std::chrono::seconds(kLoopIdleSec)) continue;
        LocalDiskDetachAll(file, false, 0);
        loops_idle.erase(since);
      }
    }
    for (auto it = exported_once.begin(); it != exported_once.end();)
      it = want.count(*it) || unsure.count(*it) ? std::next(it) : exported_once.erase(it);
    for (auto it = retry_at.begin(); it != retry_at.end();)
      it = want.count(it->first) || unsure.count(it->first) ? std::next(it) : retry_at.erase(it);
    for (auto it = locks.begin(); it != locks.end();) {
      auto w = want.find(it->first);
      const bool held = unsure.count(it->first) || (w != want.end() && w->second.clients.count(self));
      if (held) {
        ++it;
      } else {
        close(it->second);
        it = locks.erase(it);
      }
    }
    // Announcements of disks no longer wanted that no daemon served (this
    // host's holder alone), and those left from an earlier run.
    for (auto it = announced.begin(); it != announced.end();)
      it = want.count(it->first) || unsure.count(it->first) ? std::next(it) : announced.erase(it);
    for (const auto& disk : ours)
      if (!want.count(disk) && !unsure.count(disk) &&
          Dashboard(DashCate::vDisk, disk).Exist(kReadyPart) == 0)
        Dashboard(DashCate::vDisk, disk).RmDirForce(kReadyPart);
    // Wants answered (or gone) wait no more.
    for (auto it = waiting.begin(); it != waiting.end();) {
      auto a = announced.find(it->first);
      bool served = a != announced.end();
      auto w = want.find(it->first);
      if (served && w != want.end())
        for (const auto& h : w->second.clients)
          served = served && a->second["exports"].isMember(h);
      it = served || (w == want.end() && !unsure.count(it->first)) ? waiting.erase(it)
                                                                    : std::next(it);
    }
  }

  // True when a want has waited longer than `bound` for its export.
  bool WantsWait(std::chrono::milliseconds bound) const {
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [disk, since] : waiting)
      if (now - since > bound) return true;
    return false;
  }

  // Announces each wanted disk whose export every host of `targets` has
  // and no other host's daemon still serves (a host that lost its right
  // lost its export before): a host waits for its name in the
  // announcement, so no new client starts before an old one was cut off.
  void AnnounceServed(const std::map<std::string, WantedDisk>& want,
                      const std::map<std::string, std::set<std::string>>& targets) {
    const auto placement = daemons->Placement();
    std::map<std::string, HostServed> results;
    std::map<std::string, bool> exact;
    for (const auto& [host, w] : workers) {
      HostServed r;
      bool ex = false;
      if (w->Result(&r, &ex)) {
        results[host] = r;
        exact[host] = ex;
        if (r.port > 0) {
          ports[host] = r.port;
          // What an earlier run announced served its purpose.
          announced_ports.erase(host);
        }
      }
    }
    for (const auto& [disk, hosts] : targets) {
      auto w = want.find(disk);
      if (w == want.end()) continue;
      auto p = placement.find(disk);
      const std::set<std::string> placed = p == placement.end() ? std::set<std::string>() : p->second;
      bool ready = true;
      std::map<std::string, std::string> names;
      std::map<std::string, int> host_ports;
      uint64_t size = 0;
      for (const auto& h : placed) ready = ready && hosts.count(h);
      for (const auto& h : hosts) {
        auto r = results.find(h);
        if (!ready || r == results.end() || !placed.count(h) || !r->second.names.count(disk)) {
          // A daemon that tried and could not serve it (the file held by
          // another QEMU, say): the disk waits a little before the next try.
          if (ready && r != results.end() && !exact[h] && !r->second.names.count(disk) &&
              workers.count(h) && workers[h]->Idle())
            retry_at[disk] = std::chrono::steady_clock::now() + std::chrono::seconds(2);
          ready = false;
          break;
        }
        names[h] = r->second.names.at(disk);
        host_ports[h] = r->second.port;
        const uint64_t s = r->second.sizes.count(disk) ? r->second.sizes.at(disk) : 0;
        size = size == 0 ? s : std::min(size, s);
      }
      if (!ready) continue;
      retry_at.erase(disk);
      exported_once.insert(disk);
      if (w->second.clients.count(self)) names[self] = "";
      Announce(disk, host_ports, names, size);
    }
  }

  // The hosts `disk` (wanted as `w`) is to be served to, each with its part
  // in its host's want (`host_wants`): those whose address is known. A
  // host that still holds it without the right to (a hand-over) must lose
  // it before a new host gets it. A host record the store did not give
  // holds back every host of the disk (`held`).
  void ServeOne(const std::string& disk, WantedDisk* w,
                const std::map<std::string, std::set<std::string>>& placement,
                std::map<std::string, HostWant>* host_wants, std::set<std::string>* held,
                std::map<std::string, std::set<std::string>>* targets) {
    auto p = placement.find(disk);
    const std::set<std::string> placed = p == placement.end() ? std::set<std::string>() : p->second;
    NoteAnnouncedPorts(disk);
    // This host holds the disk through a loop device, not the export.
    const bool local = w->clients.count(self) > 0;
    std::map<std::string, std::string> dns;
    for (const auto& host : w->clients) {
      if (host == self) continue;
      std::string ip;
      const int rc = ReadHostIp(host, &ip);
      // A host record the store did not give: nothing changes this time.
      if (rc < 0) {
        for (const auto& h : placed) held->insert(h);
        return;
      }
      // A host without an address cannot be named: it is left out.
      const std::string dn = ClusterCaExportClientDn(ip);
      if (!dn.empty()) dns[host] = dn;
    }
    // Kept where it is served already, whatever comes below: only a lost
    // right takes it away.
    auto keep = [&](const std::string& host) {
      auto& hw = (*host_wants)[host];
      hw.dn = dns.at(host);
      hw.disks[disk] = w->file;
    };
    for (const auto& [host, dn] : dns)
      if (placed.count(host)) keep(host);
    // A disk whose export failed (its file held by another QEMU, a port
    // or a daemon that did not start) waits a little before the next try.
    auto wait = retry_at.find(disk);
    if (wait != retry_at.end() && std::chrono::steady_clock::now() < wait->second) return;
    // A hand-over away from this host: no other host is admitted before
    // this host's QEMU let go of the file (killed when it holds on) and its
    // loop devices are gone.
    if (!local && !dns.empty() && LocalDiskDetachAll(w->file, true, 2000) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Disk [%s]: a QEMU here still holds it; no other host is "
                    "admitted", kFile, __LINE__, disk.c_str());
      retry_at[disk] = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      return;
    }
    if (dns.empty()) {
      // This host alone: no export (a host that lost its right loses it
      // with its daemon's part of it, below).
      exported_once.erase(disk);
      // The file held as the export's daemon holds it, so that no stray
      // QEMU opens it for writing beside the guest's loop device. Taken
      // once no daemon holds it any more.
      if (!locks.count(disk) && placed.empty()) {
        const int fd = LocalDiskLockFile(w->file);
        if (fd >= 0)
          locks[disk] = fd;
        else
          talvenor::Log(LOG_WARNING, "%s:%d Disk [%s]: its file is not locked for its holder "
                        "here (%s)", kFile, __LINE__, disk.c_str(), strerror(-fd));
      }
      if (placed.empty()) Announce(disk, {}, {{self, ""}}, PlainFileSize(w->file));
      return;
    }
    // The export's daemons take the file's locks themselves.
    Unlock(disk);
    if (!exported_once.count(disk) && !RoomForClusters(w->file, w->format, w->size)) {
      talvenor::Log(LOG_ERR, "%s:%d Disk [%s]: its file cannot be exported", kFile, __LINE__,
                    disk.c_str());
      retry_at[disk] = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      return;
    }
    for (const auto& [host, dn] : dns) (*targets)[disk].insert(host);
    // A host that lost its right still serves it: the new hosts wait until
    // its export is gone (removed by its own worker).
    for (const auto& h : placed)
      if (!dns.count(h)) return;
    for (const auto& [host, dn] : dns) keep(host);
  }

  // Lets go of the lock held on disk `disk`'s file for this host's holder.
  void Unlock(const std::string& disk) {
    auto l = locks.find(disk);
    if (l == locks.end()) return;
    close(l->second);
    locks.erase(l);
  }

  // Announces disk `disk` as served on `port` to the hosts of `names`
  // (this host's name "": its loop device), `size` bytes. Announced once
  // the export admits exactly these hosts (a host that lost its right lost
  // its export before): a host waits for its name in it, so no new client
  // starts before an old one was cut off.
  void Announce(const std::string& disk, const std::map<std::string, int>& host_ports,
                const std::map<std::string, std::string>& names, uint64_t size) {
    Json::Value a = Announcement(self, addr, host_ports, names);
    a["size"] = static_cast<Json::UInt64>(size);
    auto have = announced.find(disk);
    if (have != announced.end() && have->second == a) return;
    Json::Value stored;
    if (!(Dashboard(DashCate::vDisk, disk).Get(stored, kReadyPart) == 0 && stored == a) &&
        !WriteWhileRecorded(disk, a))
      return;
    announced[disk] = a;
  }

  // Writes `a` as disk `disk`'s announcement only while its record exists:
  // a disk deleted while it was being served (a hot-plug undone) leaves no
  // announcement behind, which would list the disk without its record.
  static bool WriteWhileRecorded(const std::string& disk, const Json::Value& a) {
    const Dashboard rec(DashCate::vDisk, disk);
    const std::string key = rec.PathOf(kReadyPart), obj = rec.PathOf(_k::object);
    if (key.empty() || obj.empty()) return false;
    Json::Value txn;
    txn["compare"].append(EtcdCompareKeyExists(obj));
    Json::Value& put = txn["success"].append(Json::Value())["request_put"];
    put["key"] = key;
    put["value"] = talvenor::JsonToString(a);
    DB::ReadSnapshot::DropAll();
    bool ok = false;
    EtcdClient etcd;
    if (etcd.Txn(txn, &ok) != kEtcdOk) return false;
    if (!ok)
      talvenor::Log(LOG_NOTICE, "%s:%d Disk [%s]: its record is gone, not announced", kFile,
                    __LINE__, disk.c_str());
    return ok;
  }

  // disk id -> when a want of it was first seen unanswered
  std::map<std::string, std::chrono::steady_clock::time_point> waiting;
  std::set<std::string> exported_once;
  std::map<std::string, std::chrono::steady_clock::time_point> retry_at;
  ExportWants* wants = nullptr;
  bool swept = false;
  std::vector<std::string> sweep;
  // client host id -> the port its daemon was served on (kept while it
  // has a daemon)
  std::map<std::string, int> ports;
  // client host id -> the port an earlier run announced for it
  std::map<std::string, int> announced_ports;
  std::set<std::string> noted;  // disks whose stored announcement was read
  // A worker finished a piece of work since the loop last looked.
  std::atomic<bool> woken{false};
  // client host id -> the worker of its daemon (last: its threads end
  // before what they touch goes)
  std::map<std::string, std::unique_ptr<ExportWorker>> workers;
  // This pass reads the store itself (not the watched copy).
  bool direct_pass = false;
  // Disks with a want this pass (any host's).
  std::set<std::string> asking;
  // Disks whose want the copy would pass over or take away, left for a
  // direct pass to confirm; such a pass that admitted one of them
  // (`contradicted`) found the copy out of step.
  std::set<std::string> doubted;
  bool contradicted = false;
  // disk id -> what a direct pass passed its want over on; a pass on the
  // copy that reads the same passes it over again.
  std::map<std::string, std::string> confirmed;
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
  Json::Value ready;
  const bool announced = Dashboard(DashCate::vDisk, disk).Get(ready, kReadyPart) == 0 &&
                         ready.isObject() && ready["host"].asString() == repo_host &&
                         !PlainIp(ready["addr"].asString()).empty() && ready["port"].isInt();
  if (repo_host == host_id) {
    // The repository's host is a holder admitted by its own export service
    // whenever it serves exports (for this host: its export service runs;
    // for another: the disk's export is announced): its QEMU opens the file
    // through a loop device, one local hop, and the service admits no other
    // host while it holds it.
    const bool serves =
        host_id == DB::DBLocalhostID() ? QXCServicePid(kDiskExportService) > 0 : announced;
    place->file = talvenor::RootPath(place->rel_file);
    if (serves) {
      place->local = true;
      place->rel_dev = LocalDiskLinkRel(disk);
      place->dev = LocalDiskLink(disk);
    }
    return 0;
  }
  place->network = true;
  if (announced) {
    place->addr = ready["addr"].asString();
    place->port = ExportPortOf(ready, host_id);
    place->name = ExportNameOf(ready, disk, host_id);
    return 0;
  }
  place->addr = HostIp(repo_host);
  if (place->addr.empty()) return -ENOENT;
  place->port = kDiskExportDefaultPort;
  return 0;
}

bool DiskExportMakeRoom(const std::string& disk, uint64_t size) {
  talvenor::ScopedRootIds root;
  DiskPlace place;
  Json::Value d;
  if (!GetObj(DashCate::vDisk, disk, &d) || DiskExportPlace(disk, DB::DBLocalhostID(), &place) != 0)
    return false;
  const std::string file = talvenor::RootPath(place.rel_file);
  if (!PlainFile(file)) return false;
  return RoomForClusters(file, vDiskRecordedFormat(d), std::max(size, RecordedSize(d)));
}

bool DiskExportServes(const std::string& disk, uint64_t bytes) {
  Json::Value ready;
  return Utils::isUUID(disk) && Dashboard(DashCate::vDisk, disk).Get(ready, kReadyPart) == 0 &&
         ready.isObject() && ready["size"].isUInt64() && ready["size"].asUInt64() >= bytes;
}

uint64_t DiskExportFileSize(const std::string& disk) {
  talvenor::ScopedRootIds root;
  DiskPlace place;
  if (DiskExportPlace(disk, DB::DBLocalhostID(), &place) != 0) return 0;
  struct stat st;
  const std::string file = talvenor::RootPath(place.rel_file);
  return lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size)
                                                              : 0;
}

std::string DiskExportSourceXml(const std::string& disk, const std::string& socket) {
  return "<source protocol='nbd' name='" + talvenor::XmlEscape(disk) +
         "'><host transport='unix' socket='" + talvenor::XmlEscape(socket) + "'/></source>";
}

namespace {

constexpr char kStopPolicies[] = " error_policy='stop' rerror_policy='stop'";
// A loop device with direct I/O under QEMU without a host cache: the file
// is written through, so both ends of a migration see the same bytes.
constexpr char kLocalCache[] = " cache='none' io='native'";

// Removes attribute `name` ("name='...'" with its leading space) from
// element text `el`.
void DropAttr(std::string* el, const std::string& name) {
  const size_t a = el->find(" " + name + "=");
  if (a == std::string::npos) return;
  const size_t q = a + name.size() + 2;
  if (q >= el->size()) return;
  const size_t e = el->find((*el)[q], q + 1);
  if (e == std::string::npos) return;
  el->erase(a, e + 1 - a);
}

// True when a TCP connection to addr:port is taken within `ms`.
bool PortAnswers(const std::string& addr, int port, int ms) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!talvenor::SockaddrOf(addr, port, &ss, &len)) return false;
  const int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t el = sizeof(err);
    ok = poll(&p, 1, ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0;
  }
  close(fd);
  return ok;
}

}  // namespace

std::string DiskDriverXml(const std::string& format, bool network) {
  return "<driver name='qemu' type='" + talvenor::XmlEscape(format) + "'" +
         (network ? kStopPolicies : "") + "/>";
}

std::string DiskDriverLocalXml(const std::string& format) {
  return "<driver name='qemu' type='" + talvenor::XmlEscape(format) + "'" + kLocalCache + "/>";
}

std::string DiskLocalSourceXml(const std::string& link) {
  return "<source dev='" + talvenor::XmlEscape(link) + "'/>";
}

bool DiskDriverPolicyFit(std::string* disk_el, bool network, bool local) {
  const size_t b = disk_el->find("<driver ");
  if (b == std::string::npos) return false;
  size_t e = disk_el->find('>', b);
  if (e == std::string::npos) return false;
  if ((*disk_el)[e - 1] == '/') --e;
  std::string driver = disk_el->substr(b, e - b);
  DropAttr(&driver, "error_policy");
  DropAttr(&driver, "rerror_policy");
  // The loop device's cache mode is its own: an export's disk takes the
  // default again; a file keeps what it names.
  if (network || local) {
    DropAttr(&driver, "cache");
    DropAttr(&driver, "io");
  }
  if (network) driver += kStopPolicies;
  if (local && !network) driver += kLocalCache;
  disk_el->replace(b, e - b, driver);
  return true;
}

std::string DiskExportNameFor(const std::string& disk, const std::string& host_id) {
  Json::Value ready;
  if (!Utils::isUUID(disk) || Dashboard(DashCate::vDisk, disk).Get(ready, kReadyPart) != 0 ||
      !ready.isObject())
    return "";
  return ExportNameOf(ready, disk, host_id);
}

bool DiskExportAnswers(const std::string& disk, const std::string& host_id, int port,
                       const std::string& name) {
  Json::Value ready;
  if (!Utils::isUUID(disk) || Dashboard(DashCate::vDisk, disk).Get(ready, kReadyPart) != 0 ||
      !ready.isObject())
    return false;
  const int at = ExportPortOf(ready, host_id);
  if (at <= 0 || (port > 0 && at != port)) return false;
  const std::string mine = ExportNameOf(ready, disk, host_id);
  if (mine.empty() || (!name.empty() && name != mine)) return false;
  const std::string addr = PlainIp(ready["addr"].asString());
  return !addr.empty() && PortAnswers(addr, at, 1000);
}

namespace {

// A compare that `kv` (as read; absent when its create_revision is 0) is
// unchanged.
Json::Value CompareUnchanged(const std::string& key, const EtcdKv* kv) {
  Json::Value c;
  c["key"] = key;
  c["result"] = "EQUAL";
  if (kv) {
    c["target"] = "MOD";
    c["mod_revision"] = std::to_string(kv->mod_revision);
  } else {
    c["target"] = "CREATE";
    c["create_revision"] = "0";
  }
  return c;
}

// Writes this host's request for the export of `disk` for `guest_id` in one
// transaction, only while the request stored is absent, this host's or
// (unless `own_host_only`) this guest's, and the disk's record is the one
// read: two hosts asking at once cannot both win. 0; -EBUSY when another
// request holds the disk; -ENOENT without the record; -EIO on a store
// failure (-ENOLCK when a record lock of this thread was taken away).
int WantWrite(const std::string& disk, const std::string& guest_id, const std::string& self,
              bool own_host_only) {
  const Dashboard rec(DashCate::vDisk, disk);
  const std::string dir = rec.PathOf("");
  const std::string want_key = rec.PathOf(kWantPart);
  const std::string obj_key = rec.PathOf(_k::object);
  if (dir.empty() || want_key.empty() || obj_key.empty()) return -EINVAL;
  EtcdClient etcd;
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::vector<EtcdKv> kvs;
    if (etcd.GetPrefix(dir, &kvs) != kEtcdOk) return -EIO;
    const EtcdKv* want = nullptr;
    const EtcdKv* obj = nullptr;
    for (const auto& kv : kvs) {
      if (kv.key == want_key) want = &kv;
      if (kv.key == obj_key) obj = &kv;
    }
    if (!obj) return -ENOENT;
    if (want) {
      Json::Value held;
      talvenor::JsonParse(want->value, &held);
      const std::string host = held.isObject() ? held["host"].asString() : "";
      const bool mine = host == self ||
                        (!own_host_only && held.isObject() && held["guest"].asString() == guest_id);
      if (!mine) {
        talvenor::Log(LOG_ERR, "%s:%d Disk [%s]: host [%s] asked for its export already",
                      kFile, __LINE__, disk.c_str(), talvenor::LogText(host).c_str());
        return -EBUSY;
      }
    }
    Json::Value value;
    value["host"] = self;
    value["guest"] = guest_id;
    value["time"] = static_cast<Json::Int64>(time(nullptr));
    Json::Value txn;
    txn["compare"].append(CompareUnchanged(want_key, want));
    txn["compare"].append(CompareUnchanged(obj_key, obj));
    Json::Value& put = txn["success"].append(Json::Value())["request_put"];
    put["key"] = want_key;
    put["value"] = talvenor::JsonToString(value);
    bool ok = false;
    const int rc = etcd.Txn(txn, &ok);
    if (rc == kEtcdLockLost) return -ENOLCK;
    if (rc != kEtcdOk) return -EIO;
    if (ok) {
      DB::ReadSnapshot::DropAll();
      return 0;
    }
  }
  return -EBUSY;
}

}  // namespace

int DiskExportRequest(const std::string& guest_id, const std::vector<std::string>& disks,
                      bool own_host_only) {
  const std::string self = DB::DBLocalhostID();
  std::vector<std::string> pending;
  for (const auto& disk : disks) {
    DiskPlace place;
    if (int rc = DiskExportPlace(disk, self, &place); rc != 0) return rc;
    // A file this host's QEMU opens itself (no export service here) needs
    // no admission; a loop device of this host's repository does, as any
    // other host's export does.
    if (!place.network && !place.local) continue;
    if (int rc = WantWrite(disk, guest_id, self, own_host_only); rc != 0)
      return rc == -EBUSY || rc == -ENOENT || rc == -ENOLCK ? rc : -EIO;
    pending.push_back(disk);
  }
  long wait = std::strtol(HostSetting("diskexport_wait", "30").c_str(), nullptr, 10);
  if (wait <= 0) wait = 30;
  const auto asked = std::chrono::steady_clock::now();
  auto deadline = asked + std::chrono::seconds(wait);
  // What a start on this host waits for, named while it waits.
  if (!pending.empty())
    talvenor::Log(LOG_INFO,
                  "%s:%d Guest [%s]: waiting up to %ld s for the export of %zu disk(s) from the "
                  "host of their repository (first [%s])",
                  kFile, __LINE__, guest_id.c_str(), wait, pending.size(), pending.front().c_str());
  const size_t asked_disks = pending.size();
  while (!pending.empty()) {
    for (auto it = pending.begin(); it != pending.end();) {
      Json::Value ready;
      bool admitted = false;
      if (Dashboard(DashCate::vDisk, *it).Get(ready, kReadyPart) == 0 && ready.isObject())
        for (const auto& c : ready["clients"]) admitted = admitted || c.asString() == self;
      if (admitted)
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
  if (asked_disks > 0)
    talvenor::Log(LOG_INFO, "%s:%d Guest [%s]: the export of %zu disk(s) admits this host after %lld ms",
                  kFile, __LINE__, guest_id.c_str(), asked_disks,
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - asked)
                                             .count()));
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

int DiskExportForgetHost(const std::string& host_id) {
  if (!Utils::isUUID(host_id)) return -EINVAL;
  std::vector<std::string> ids;
  if (int l = DashCate::vDisk.List(ids); l != 0 && l != 2) return -EIO;
  int rc = 0;
  for (const auto& id : ids) {
    Json::Value want;
    if (Dashboard(DashCate::vDisk, id).Get(want, kWantPart) != 0 || !want.isObject() ||
        want["host"].asString() != host_id)
      continue;
    if (Dashboard(DashCate::vDisk, id).RmDirForce(kWantPart) != 0) rc = -EIO;
  }
  return rc;
}

namespace {

// The export daemons' TLS folder: the CA, this host's export-server pair
// (never libvirtd's) and the revocation list, root's with the export
// account's group `gid` (the folder 0750, the key 0640): the account
// reads this key and no other.
bool ExportServerTlsWrite(const std::string& dir, gid_t gid) {
  CertPair server;
  if (!ClusterCaExportServerReady(&server)) return false;
  std::string ca, crl;
  if (!QemuTlsClusterCa(&ca, &crl)) return false;
  // The key first, so a certificate never lies beside a key it does not
  // match for longer than one file's write.
  return QemuTlsSharedDirWrite(dir, gid, ca, crl,
                               {{"server-key.pem", server.key}, {"server-cert.pem", server.cert}});
}

// Lets this process hold the descriptors its exports may need
// (ExportDaemons::DescriptorsNeeded: a monitor connection per daemon); the
// default of 1,024 would stop it short of the host's disks. The kernel's
// ceiling (fs.nr_open) bounds it; a limit already higher stays.
void RaiseDescriptorLimit(int base_port) {
  rlim_t want = static_cast<rlim_t>(ExportDaemons::DescriptorsNeeded(base_port));
  unsigned long long ceiling = 0;
  if (FILE* f = fopen("/proc/sys/fs/nr_open", "re")) {
    if (fscanf(f, "%llu", &ceiling) != 1) ceiling = 0;
    fclose(f);
  }
  if (ceiling > 0 && want > ceiling) want = static_cast<rlim_t>(ceiling);
  struct rlimit now {};
  if (getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur >= want) return;
  struct rlimit raised = now;
  raised.rlim_cur = want;
  if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max < want) raised.rlim_max = want;
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    // Without the right to raise the hard limit: as far as it goes.
    raised.rlim_max = now.rlim_max;
    raised.rlim_cur = now.rlim_max == RLIM_INFINITY ? want : std::min(want, now.rlim_max);
    if (raised.rlim_cur <= now.rlim_cur || setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      talvenor::Log(LOG_WARNING, "%s:%d Descriptor limit stays at %llu (%llu wanted): %s", kFile,
                    __LINE__, static_cast<unsigned long long>(now.rlim_cur),
                    static_cast<unsigned long long>(want), strerror(errno));
      return;
    }
  }
  talvenor::Log(LOG_INFO, "%s:%d Descriptor limit raised to %llu", kFile, __LINE__,
                static_cast<unsigned long long>(raised.rlim_cur));
}

}  // namespace

void ProxiesFollowExports(const std::string& self) {
  for (const auto& guest : ExportProxyGuests()) {
    std::vector<bool> stale;
    const std::vector<ProxyDisk> disks = ExportProxyDisks(guest, &stale);
    for (size_t i = 0; i < disks.size(); ++i) {
      const ProxyDisk& at = disks[i];
      Json::Value ready;
      if (Dashboard(DashCate::vDisk, at.disk).Get(ready, kReadyPart) != 0 || !ready.isObject())
        continue;
      const std::string name = ExportNameOf(ready, at.disk, self);
      const int port = ExportPortOf(ready, self);
      if (name.empty() || name != at.name || ready["addr"].asString() != at.addr || port <= 0 ||
          (port == at.port && !stale[i]))
        continue;
      ProxyDisk to = at;
      to.port = port;
      const int rc = ExportProxyRepoint(guest, to);
      const char* why = rc == -EIO     ? "its export did not answer it on the announced port"
                        : rc == -EPERM ? "this host's identity was refused on the announced port"
                        : rc == -ENXIO ? "no export of that name is served on the announced port"
                                       : "its proxy could not be moved to the announced port";
      if (rc != 0 && rc != -ENOTSUP)
        talvenor::Log(LOG_WARNING, "%s:%d Guest [%s]: disk [%s] stays on port %d: %s %d%s", kFile,
                      __LINE__, guest.c_str(), at.disk.c_str(), at.port, why, port,
                      rc == -EPERM || rc == -ENXIO ? " (given up at once)" : "");
    }
  }
}

namespace {

// How long after a change of the CA this host's proxies look for their
// exports' new daemons (the repository hosts take the change on their own
// time), and how long at a start (one that came in the middle of it).
constexpr int kFollowSec = 120;

// How long the exports serve on with the TLS folder as it was while a
// new one cannot be written (its server pair not issued or not recorded);
// then every export ends, as none would be trusted to admit only members.
constexpr int kTlsWriteGraceSec = 30;

// ServeOnce's answer when the host's address changed under it.
constexpr int kAddressMoved = 1;

// One run of the service: until `stop`, a failure (negative) or a move of
// the host's address (kAddressMoved). Daemons of an earlier run are taken
// over; at `stop` or a move every export ends.
int ServeOnce(const std::atomic<bool>& stop) {
  const std::string self = DB::DBLocalhostID();
  if (!Utils::isUUID(self)) return -EINVAL;
  const std::string addr = HostIp(self);
  if (addr.empty() || !ClusterCaHostCertReady()) return -EAGAIN;
  ClusterCaSyncCrl();
  uid_t uid;
  gid_t gid;
  if (int rc = ExportAccount(&uid, &gid); rc != 0) return rc;
  const std::string tls = talvenor::RootPath("/etc/talvenor/nbd/server");
  if (!ExportServerTlsWrite(tls, gid)) return -EIO;
  const std::string run = talvenor::RootPath("/run/talvenor/diskexport");
  // The single daemon of older versions.
  unlink(talvenor::RootPath("/run/talvenor/diskexport.qmp").c_str());
  std::string crl_tag = ContentTag(tls + "/ca-crl.pem");
  std::string ca_tag = ContentTag(tls + "/ca-cert.pem");
  RaiseDescriptorLimit(OwnPort());
  ExportDaemons daemons(addr, OwnPort(), run, tls, uid, gid);
  daemons.Adopt(crl_tag + ca_tag);
  ExportWants wants;
  wants.Start();
  Exporter ex;
  ex.daemons = &daemons;
  ex.self = self;
  ex.addr = addr;
  ex.wants = &wants;
  talvenor::Log(LOG_NOTICE, "%s:%d Disk exports on [%s] from port %d", kFile, __LINE__,
                addr.c_str(), OwnPort());
  int rc = 0;
  bool move_logged = false;
  auto last_direct = std::chrono::steady_clock::time_point();
  std::chrono::steady_clock::duration patience = std::chrono::seconds(kWantPatienceSec);
  auto follow_until = std::chrono::steady_clock::now() + std::chrono::seconds(kFollowSec);
  std::atomic<bool> following{false};
  std::thread follower;
  // Since when the TLS folder could not be written (none: it could).
  std::chrono::steady_clock::time_point tls_failing_since;
  for (unsigned tick = 1; !stop; ++tick) {
    // The host's address moved (a one-host cluster given its real address
    // when a second host joins): the exports listen, and their server
    // certificate names, the old one, which other hosts do not reach. The
    // service starts over on the new address once no export serves a
    // running guest (their proxies know only the old one: cutting them
    // would fail the guests' disks).
    if (tick % 4 == 0) {
      std::string now_addr;
      int read_rc;
      {
        // From the copy while it is in step.
        const DB::ReadSnapshot held = wants.View();
        read_rc = ReadHostIp(self, &now_addr);
      }
      if (read_rc == 0 && !now_addr.empty() && now_addr != addr) {
        if (daemons.Hosts().empty()) {
          talvenor::Log(LOG_NOTICE, "%s:%d This host's address moved from [%s] to [%s]", kFile,
                        __LINE__, addr.c_str(), now_addr.c_str());
          rc = kAddressMoved;
          break;
        }
        if (!move_logged) {
          talvenor::Log(LOG_WARNING,
                        "%s:%d This host's address moved from [%s] to [%s]: the exports move "
                        "once the guests using them are off",
                        kFile, __LINE__, addr.c_str(), now_addr.c_str());
          move_logged = true;
        }
      }
    }
    // The revocation list: the store's when newer, then every export
    // loads it (its clients reconnect; a revoked one cannot).
    if (tick % 10 == 0) {
      {
        // From the copy while it is in step.
        const DB::ReadSnapshot held = wants.View();
        ClusterCaSyncCrl();
      }
      std::string tag = ContentTag(ClusterCaDir() + "/crl.pem");
      bool written = true;
      if (tag != ContentTag(tls + "/ca-crl.pem")) {
        written = ExportServerTlsWrite(tls, gid);
        const auto now = std::chrono::steady_clock::now();
        if (written) {
          tls_failing_since = {};
        } else if (tls_failing_since == std::chrono::steady_clock::time_point()) {
          // (A re-key restarts the store's members one at a time, and the
          // server pair issued anew is recorded there: tried again at the
          // next look while the exports serve on as they are.)
          tls_failing_since = now;
          talvenor::Log(LOG_WARNING, "%s:%d The exports' TLS folder could not be written; "
                        "trying again", kFile, __LINE__);
        } else if (now - tls_failing_since > std::chrono::seconds(kTlsWriteGraceSec)) {
          rc = -EIO;
          break;
        }
        tag = ContentTag(tls + "/ca-crl.pem");
      }
      if (written && tag != crl_tag) {
        crl_tag = tag;
        const std::string now_ca = ContentTag(tls + "/ca-cert.pem");
        if (now_ca != ca_tag) {
          // A new CA: what the old one signed may name any host, so every
          // daemon is taken over by one on the new credentials; the
          // clients move to it under their guests and the old one ends.
          ca_tag = now_ca;
          ex.workers.clear();
          daemons.Renew(crl_tag + ca_tag);
        } else {
          // A revocation list alone: each daemon admits one member's
          // identity, and a host that left took its daemon with it; the
          // daemons started from now on load it, no running one is cut.
          daemons.TlsChanged(crl_tag + ca_tag);
        }
        // The CA itself may have changed (a re-key): this host's proxies
        // present the new client pair and trust what the members do.
        ExportProxiesFollowCa();
        follow_until = std::chrono::steady_clock::now() + std::chrono::seconds(kFollowSec);
      }
    }
    // Meanwhile the disks of this host's proxies follow their exports to
    // the daemons that took over.
    // (Read from the store itself: what the repository host announced. On
    // a thread of its own: an export that does not answer a proxy holds
    // up no pass of this host's own exports.)
    if (tick % 4 == 2 && std::chrono::steady_clock::now() < follow_until &&
        !following.exchange(true)) {
      if (follower.joinable()) follower.join();
      follower = std::thread([&following, &self] {
        ProxiesFollowExports(self);
        following = false;
      });
    }
    // A want that waits longer than a few seconds (a copy that missed it,
    // or a failed try) makes the pass read the store itself, and the copy
    // is read afresh.
    // (A want that keeps waiting, for a file another QEMU holds say, reads
    // the store less and less often: every 3, 6, 12... up to 96 seconds.)
    const auto now = std::chrono::steady_clock::now();
    const bool waits = ex.WantsWait(std::chrono::seconds(kWantPatienceSec));
    if (!waits) patience = std::chrono::seconds(kWantPatienceSec);
    const bool direct = waits && now - last_direct > patience;
    if (direct) {
      // The copy is read afresh once per wait.
      if (patience == std::chrono::seconds(kWantPatienceSec)) wants.mirror().CutWatch();
      patience = std::min<std::chrono::steady_clock::duration>(
          patience * 2, std::chrono::seconds(kWantPatienceSec * 32));
      last_direct = now;
    }
    ex.Step(direct);
    // A want the copy alone would have passed over or taken away is
    // decided on a direct read, at once; when the store says otherwise,
    // the copy is read afresh.
    if (!ex.direct_pass && !ex.doubted.empty()) {
      ex.Step(true);
      if (ex.contradicted) {
        talvenor::Log(LOG_WARNING, "%s:%d The watched copy passed over a want the store "
                      "holds: the copy is read afresh", kFile, __LINE__);
        wants.mirror().CutWatch();
      }
    }
    // Half a second, or from 0.1 s on when a record changed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // (A worker that finished wakes it too: what it served is announced.)
    for (int i = 0; i < 4 && !stop && !ex.woken.exchange(false) && !wants.Wait(100); ++i) {
    }
  }
  // Nothing is announced that no longer answers. (This host's holders
  // keep their loop devices; their announcement goes with the others, and
  // the next run admits them again.)
  if (follower.joinable()) follower.join();
  ex.workers.clear();
  for (const auto& [disk, hosts] : daemons.Placement())
    Dashboard(DashCate::vDisk, disk).RmDirForce(kReadyPart);
  for (const auto& [disk, fd] : ex.locks) close(fd);
  daemons.StopAll();
  return rc;
}

}  // namespace

int DiskExportServe(const std::atomic<bool>& stop) {
  // A host that cannot serve yet (no store, no address, no certificate)
  // or whose daemon ended tries again a little later.
  int last = 0;
  while (!stop) {
    int rc = ServeOnce(stop);
    if (stop) break;
    if (rc == kAddressMoved) continue;  // at once, on the new address
    if (rc != last)
      talvenor::Log(LOG_WARNING, "%s:%d No disk exports for now (%d); trying again", kFile,
                    __LINE__, rc);
    last = rc;
    for (int i = 0; i < 50 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}

}  // namespace UlvoQXC
