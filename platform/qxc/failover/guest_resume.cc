// Guests paused by a lost disk export (qxc/failover/guest_resume.h).
#include "qxc/services/agent_alive.h"
#include "qxc/failover/guest_resume.h"

#include <libvirt/libvirt.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <set>
#include <thread>

#include "qxc/cluster/lease_fence.h"
#include "qxc/failover/guest_pause_cause.h"
#include "qxc/failover/ha.h"
#include "qxc/guest/guest_generation.h"
#include "qxc/store/etcd_client.h"
#include "qxc/services/libvirt_env.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "qxc/export/disk_export.h"
#include "qxc/export/export_proxy.h"
#include "qxc/guest/guest_proxy.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"
#include "talvenor/stop_signals.h"

namespace UlvoQXC {
namespace {

constexpr const char* kFile = "guest_resume.cc";
// Seconds between two looks at the paused guests.
constexpr int kEverySec = 3;

// What becomes of a guest paused by an I/O error.
enum class Resume { kGo, kHold, kDestroy };

// The pid of guest `id`'s QEMU from libvirt's pid file; -1 when none runs.
int QemuPid(const std::string& id) {
  talvenor::ScopedRootIds root;
  std::ifstream in(LibvirtRunDir() + "/qemu/" + id + ".pid");
  int pid = -1;
  if (!(in >> pid) || pid <= 0) return -1;
  return kill(pid, 0) == 0 || errno == EPERM ? pid : -1;
}

// The boot-clock milliseconds at which process `pid` started; -1 unknown.
int64_t ProcessStartMs(int pid) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return -1;
  // Fields after the command (which may hold spaces): state is field 3,
  // the start time field 22, in clock ticks since boot.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  for (int n = 3; n <= 22; ++n)
    if (!(rest >> field)) return -1;
  const long ticks = sysconf(_SC_CLK_TCK);
  char* end = nullptr;
  const long long start = strtoll(field.c_str(), &end, 10);
  if (ticks <= 0 || !end || *end != '\0' || start < 0) return -1;
  return start * 1000 / ticks;
}

// Whether this host held its lease without a break since boot-clock time
// `from_ms`: kGo yes (or the host is in no cluster and holds no lease),
// kDestroy no, kHold when that cannot be told (no renewal of this boot
// stamped).
Resume LeaseUnbrokenSince(int64_t from_ms, std::string* why) {
  if (HostSetting("host_id").empty()) return Resume::kGo;
  BeatStamp stamp;
  if (!BeatStampRead(&stamp) || stamp.boot != BootId()) {
    *why = "no renewal of the host's lease is stamped";
    return Resume::kHold;
  }
  if (from_ms < 0) {
    *why = "the start of its QEMU is unknown";
    return Resume::kHold;
  }
  if (stamp.since <= from_ms) return Resume::kGo;
  *why = "the host's lease lapsed since it paused";
  return Resume::kDestroy;
}

// Guest `id`, this host's current instance of it (`exports`, the disks it
// opens), paused while this host's lease lapsed: it runs on only when no
// other member could have started it meanwhile. That is a guest of no HA
// group whose record, read now that the lease is held, still has it
// running here with no migration under way, and each of whose disks is
// still exported to this host under the name its proxy reaches (an export
// that dropped this host, even for a moment, admits it again only under a
// new name). Otherwise it is destroyed; held while that cannot be told.
Resume AfterLapse(const std::string& id, const std::vector<GuestNbdSource>& exports,
                  const std::string& self, std::string* why) {
  const std::string lapsed = "the host's lease lapsed since it paused";
  HAInfo info;
  info.guest_id = id;
  const int ha = haGet(info);
  if (ha < 0) {
    *why = "its HA group cannot be read";
    return Resume::kHold;
  }
  if (ha == 0) {
    *why = lapsed + " (a guest of HA group [" + info.ha_group_id + "])";
    return Resume::kDestroy;
  }
  Json::Value o;
  if (DB::Dashboard(DB::DashCate::Guest, id).Get(o, DB::_k::object) != 0 || !o.isObject()) {
    *why = "its record cannot be read";
    return Resume::kHold;
  }
  // State 1: running; a migration under way names its destination.
  if (!o[DB::_k::state].isInt() || o[DB::_k::state].asInt() != 1 ||
      (o["migrate_dest"].isString() && !o["migrate_dest"].asString().empty())) {
    *why = lapsed + " and its record no longer has it running here";
    return Resume::kDestroy;
  }
  for (const auto& e : exports) {
    if (e.socket.empty()) {
      *why = lapsed + " (disk [" + e.disk + "] is reached without its proxy)";
      return Resume::kDestroy;
    }
    ProxyDisk up;
    if (!ExportProxyUpstream(id, e.disk, &up)) {
      *why = "its proxy of disk [" + e.disk + "] is gone since the host's lease lapsed";
      return Resume::kHold;
    }
    const std::string known = up.name.empty() ? e.disk : up.name;
    const std::string mine = DiskExportNameFor(e.disk, self);
    if (mine.empty()) {
      *why = "the export of disk [" + e.disk + "] is not announced for this host";
      return Resume::kHold;
    }
    if (mine != known) {
      *why = lapsed + " and the export of disk [" + e.disk +
             "] dropped this host meanwhile (export [" + known + "] is now [" + mine + "])";
      return Resume::kDestroy;
    }
    if (!DiskExportAnswers(e.disk, self, up.port, mine)) {
      *why = "the export of disk [" + e.disk + "] does not answer its proxy";
      return Resume::kHold;
    }
  }
  return Resume::kGo;
}

// Whether guest `id`, paused by an I/O error not before boot-clock time
// `paused_after_ms`, may run on now: it is its record's current instance
// on this host, this host holds its lease and has held it since the pause
// (or is in no cluster, or no other member could have started the guest
// meanwhile: AfterLapse), and every export it opens answers. `why` says
// what holds it back or why it is destroyed.
Resume MayResume(const std::string& id, const std::string& xml, int64_t paused_after_ms,
                 const std::map<std::string, DiskFault>& faults, std::string* why) {
  const std::vector<GuestNbdSource> exports = GuestNbdSources(xml);
  const std::vector<GuestLocalSource> locals = GuestLocalSources(xml);
  if (exports.empty() && locals.empty()) {
    *why = "it opens no disk of this host or export";
    return Resume::kHold;
  }
  if (!LeaseAllowsGuests(LeaseVerdictNow())) {
    *why = "the host does not hold its lease";
    return Resume::kHold;
  }
  const std::string self = DB::DBLocalhostID();
  GuestInstanceRecord rec;
  if (self == DB::kErrorPath || GuestInstanceRecordGet(id, &rec) != 0) {
    *why = "its record cannot be read";
    return Resume::kHold;
  }
  const std::string gen = GuestGenerationOfXml(xml);
  switch (GuestDomainJudge(rec, self, gen)) {
    case DomainVerdict::kCurrent:
      break;
    case DomainVerdict::kSpare:
      *why = "its record does not name this host";
      return Resume::kHold;
    case DomainVerdict::kStale:
      // Never resumed; the guest event service destroys it.
      *why = rec.host == self ? "it is not the instance its record names (generation [" + gen +
                                    "], the record's [" + rec.generation + "])"
                              : "its record names host [" + rec.host + "]";
      return Resume::kHold;
  }
  switch (LeaseUnbrokenSince(paused_after_ms, why)) {
    case Resume::kGo:
      break;
    case Resume::kHold:
      return Resume::kHold;
    case Resume::kDestroy:
      return AfterLapse(id, exports, self, why);
  }
  // A disk of this host must take writes again (its file there, its
  // volume writable with room when it failed for want of room, or when
  // libvirt cannot say why it failed).
  for (const auto& l : locals) {
    const auto f = faults.find(l.target);
    const bool need_room =
        faults.empty() || (f != faults.end() && f->second == DiskFault::kNoSpace);
    if (!LocalSourceReady(l, need_room, why)) return Resume::kHold;
  }
  // A disk of another host's repository that failed for want of room waits
  // until that host finds room on its volume again.
  const bool no_space = PauseReason(faults) == kPauseNoSpace;
  for (const auto& e : exports) {
    if (no_space && RepoOfDiskFull(e.disk)) {
      *why = std::string(kPauseNoSpace) + " (disk [" + e.disk + "])";
      return Resume::kHold;
    }
  }
  // The export must answer on the port the domain names: a guest resumed
  // against another one only pauses again. Through the guest's proxy: the
  // port the proxy reaches, the proxy made again for the announced export
  // when it reaches another one or is gone.
  for (const auto& e : exports) {
    if (!e.socket.empty()) {
      ProxyDisk up;
      const bool ready = ExportProxyUpstream(id, e.disk, &up) &&
                         DiskExportAnswers(e.disk, self, up.port, up.name.empty() ? e.disk : up.name);
      if (!ready && (!DiskExportAnswers(e.disk, self) || GuestProxyReady(id, {e.disk}) != 0)) {
        *why = "the export of disk [" + e.disk + "] does not answer its proxy";
        return Resume::kHold;
      }
      continue;
    }
    if (!DiskExportAnswers(e.disk, self, e.port)) {
      *why = "the export of disk [" + e.disk + "] does not answer on port " +
             std::to_string(e.port);
      return Resume::kHold;
    }
  }
  return Resume::kGo;
}

// Destroys a paused domain that must not run on; the guest event service
// hears of its end and records the guest.
void DestroyPaused(virDomainPtr dom, const std::string& id, const std::string& why) {
  if (virDomainDestroy(dom) == 0)
    talvenor::Log(LOG_WARNING, "%s:%d Guest [%s] paused on a disk I/O error destroyed, not "
                  "resumed: %s", kFile, __LINE__, id.c_str(), why.c_str());
  else
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s] paused on a disk I/O error must not run on (%s) "
                  "and could not be destroyed", kFile, __LINE__, id.c_str(), why.c_str());
}

// Why each disk of a paused domain failed (target -> fault), as libvirt
// keeps it until the domain runs on; empty when it cannot say.
std::map<std::string, DiskFault> DiskFaults(virDomainPtr dom) {
  std::map<std::string, DiskFault> out;
  virDomainDiskError errs[32];
  const int n = virDomainGetDiskErrors(dom, errs, 32, 0);
  for (int i = 0; i < n; ++i) {
    if (errs[i].disk && errs[i].error != VIR_DOMAIN_DISK_ERROR_NONE)
      out[errs[i].disk] =
          errs[i].error == VIR_DOMAIN_DISK_ERROR_NO_SPACE ? DiskFault::kNoSpace : DiskFault::kOther;
    free(errs[i].disk);
  }
  return out;
}

// A guest paused again soon after it was resumed waits longer before the
// next try, so that a cause the checks above cannot see (a volume whose
// room is taken at once again) does not pause and resume it every pass.
struct Backoff {
  int64_t resumed_ms = -1;   // when it was last resumed (boot clock)
  int tries = 0;             // pauses soon after a resume, in a row
  int64_t not_before_ms = 0; // no resume before then
};
// A pause this long after a resume is a new one.
constexpr int64_t kSoonMs = 30 * 1000;
// The longest wait between two resumes of a guest that keeps pausing.
constexpr int64_t kBackoffMaxMs = 60 * 1000;

// What the resumer keeps from one pass to the next.
struct PassState {
  std::set<std::string> paused;             // guests seen paused, each pause logged once
  std::map<std::string, int64_t> running;   // when each guest was last seen running
  std::map<std::string, Backoff> backoff;   // guests resumed lately
  std::map<std::string, bool> repo_full;    // this host's repositories, full or not
  std::set<std::string> recorded;           // guests whose record says paused
  bool swept = false;                       // left pause reasons removed once
};

// One look at the domains here.
void Pass(virConnectPtr* conn, PassState* st) {
  RepoSpacePublish(&st->repo_full);
  if (!*conn) *conn = virConnectOpen(LibvirtURI().c_str());
  if (!*conn) return;
  virDomainPtr* doms = nullptr;
  const int n = virConnectListAllDomains(*conn, &doms, VIR_CONNECT_LIST_DOMAINS_ACTIVE);
  if (n < 0) {
    virConnectClose(*conn);
    *conn = nullptr;
    return;
  }
  const std::string self = DB::DBLocalhostID();
  const bool store = self != DB::kErrorPath && !self.empty();
  const int64_t now_ms = BootClockMs();
  std::set<std::string> now;
  std::map<std::string, int64_t> seen_running;
  std::map<std::string, Backoff> backoff;
  for (int i = 0; i < n; ++i) {
    const char* name = virDomainGetName(doms[i]);
    const std::string id = name ? name : "";
    int state = 0, reason = 0;
    if (!Utils::isUUID(id) || virDomainGetState(doms[i], &state, &reason, 0) != 0) {
      virDomainFree(doms[i]);
      continue;
    }
    auto b = st->backoff.find(id);
    if (b != st->backoff.end() &&
        (state != VIR_DOMAIN_RUNNING || now_ms - b->second.resumed_ms < kSoonMs))
      backoff[id] = b->second;
    if (state == VIR_DOMAIN_RUNNING) seen_running[id] = now_ms;
    if (state == VIR_DOMAIN_PAUSED && reason == VIR_DOMAIN_PAUSED_IOERROR) {
      if (st->running.count(id)) seen_running[id] = st->running[id];
      char* raw = virDomainGetXMLDesc(doms[i], 0);
      const std::string xml = raw ? raw : "";
      free(raw);
      now.insert(id);
      Backoff& back = backoff[id];
      const bool fresh = !st->paused.count(id);
      // Paused again soon after the last resume: the next try waits longer.
      if (fresh && back.resumed_ms >= 0 && now_ms - back.resumed_ms < kSoonMs) {
        ++back.tries;
        back.not_before_ms =
            now_ms + std::min<int64_t>(int64_t{kEverySec} * 1000 << std::min(back.tries, 10),
                                       kBackoffMaxMs);
      }
      const auto last = st->running.find(id);
      const int64_t after =
          last != st->running.end() ? last->second : ProcessStartMs(QemuPid(id));
      const std::map<std::string, DiskFault> faults = DiskFaults(doms[i]);
      const std::string cause = PauseReason(faults);
      std::string why;
      Resume verdict = MayResume(id, xml, after, faults, &why);
      if (verdict == Resume::kGo && now_ms < back.not_before_ms) {
        verdict = Resume::kHold;
        why = "it paused again " + std::to_string((now_ms - back.resumed_ms) / 1000) +
              " s after its last resume (" + std::to_string(back.tries) +
              " times); tried again in " +
              std::to_string((back.not_before_ms - now_ms + 999) / 1000) + " s";
      }
      if (fresh)
        talvenor::Log(LOG_WARNING, "%s:%d Guest [%s] paused on a disk I/O error (%s)%s%s", kFile,
                      __LINE__, id.c_str(), cause.c_str(), verdict == Resume::kGo ? "" : "; held: ",
                      verdict == Resume::kGo ? "" : why.c_str());
      if (verdict == Resume::kDestroy) {
        DestroyPaused(doms[i], id, why);
        now.erase(id);
      } else if (verdict == Resume::kGo) {
        if (virDomainResume(doms[i]) == 0) {
          talvenor::Log(LOG_NOTICE, "%s:%d Guest [%s] resumed: %s", kFile, __LINE__, id.c_str(),
                        GuestNbdSources(xml).empty() ? "its disks take writes again"
                                                     : "its disk exports answer");
          now.erase(id);
          back.resumed_ms = now_ms;
        } else {
          talvenor::Log(LOG_WARNING, "%s:%d Guest [%s] not resumed yet", kFile, __LINE__,
                        id.c_str());
        }
      } else if (store && GuestPauseRecord(id, self, cause, GuestGenerationOfXml(xml)) == 0) {
        // Held: its record says it is paused, and why.
        st->recorded.insert(id);
      }
    }
    virDomainFree(doms[i]);
  }
  free(doms);
  // Guests that run on, or stopped, are paused no more in their records.
  if (store) {
    for (auto it = st->recorded.begin(); it != st->recorded.end();) {
      if (!now.count(*it) && GuestPauseRecord(*it, self, "") == 0)
        it = st->recorded.erase(it);
      else
        ++it;
    }
    if (!st->swept) st->swept = GuestPauseRecordSweep(self, now) == 0;
  }
  st->paused = std::move(now);
  st->running = std::move(seen_running);
  st->backoff = std::move(backoff);
}

// Seconds a new proxy waits for its guest's QEMU before a sweep may end it.
constexpr int kProxyGraceSec = 120;

// Ends the export proxies of guests whose QEMU no longer runs here.
void SweepProxies(virConnectPtr conn) {
  if (!conn) return;
  virDomainPtr* doms = nullptr;
  const int n = virConnectListAllDomains(conn, &doms, VIR_CONNECT_LIST_DOMAINS_ACTIVE);
  if (n < 0) return;
  std::set<std::string> running;
  for (int i = 0; i < n; ++i) {
    const char* name = virDomainGetName(doms[i]);
    if (name) running.insert(name);
    virDomainFree(doms[i]);
  }
  free(doms);
  for (const auto& g : ExportProxySweep(running, kProxyGraceSec))
    talvenor::Log(LOG_NOTICE, "%s:%d Guest [%s] runs here no more: its disk proxy ended", kFile,
                  __LINE__, g.c_str());
}

}  // namespace

std::vector<GuestNbdSource> GuestNbdSources(const std::string& xml) {
  std::vector<GuestNbdSource> out;
  // The value of attribute `key` (quoted with `q`) in `el` from `from` on.
  auto attr = [](const std::string& el, size_t from, const std::string& key, const char* q) {
    const std::string mark = " " + key + "=" + q;
    const size_t k = el.find(mark, from);
    const size_t e = k == std::string::npos ? k : el.find(q, k + mark.size());
    return e == std::string::npos ? std::string() : el.substr(k + mark.size(), e - k - mark.size());
  };
  size_t pos = 0;
  while ((pos = xml.find("<disk ", pos)) != std::string::npos) {
    const size_t end = xml.find("</disk>", pos);
    const std::string el = xml.substr(pos, end == std::string::npos ? end : end - pos);
    for (const char* q : {"'", "\""}) {
      const std::string mark = std::string("protocol=") + q + "nbd" + q;
      const size_t s = el.find("<source ");
      if (s == std::string::npos || el.find(mark, s) == std::string::npos) continue;
      GuestNbdSource src;
      src.disk = attr(el, s, "name", q);
      if (src.disk.empty()) continue;
      const size_t h = el.find("<host ", s);
      const std::string port = h == std::string::npos ? "" : attr(el, h, "port", q);
      if (h != std::string::npos && attr(el, h, "transport", q) == "unix")
        src.socket = attr(el, h, "socket", q);
      if (!port.empty() && port.size() < 6 && port.find_first_not_of("0123456789") == std::string::npos)
        src.port = std::stoi(port);
      out.push_back(src);
    }
    if (end == std::string::npos) break;
    pos = end;
  }
  return out;
}

std::vector<std::string> GuestResumeExports(const std::string& xml) {
  std::vector<std::string> out;
  for (const auto& e : GuestNbdSources(xml)) out.push_back(e.disk);
  return out;
}

AgentLoop& GuestResumeLoop() {
  // A pass asks libvirt and the store, each bounded.
  static AgentLoop loop{"resumer", 60000};
  return loop;
}

void GuestResumeRun(const std::atomic<bool>& stop) {
  virConnectPtr conn = nullptr;
  PassState state;
  auto last = std::chrono::steady_clock::now() - std::chrono::seconds(kEverySec);
  while (!stop.load()) {
    AgentLoopBeat(GuestResumeLoop());
    if (std::chrono::steady_clock::now() - last >= std::chrono::seconds(kEverySec)) {
      last = std::chrono::steady_clock::now();
      Pass(&conn, &state);
      SweepProxies(conn);
    }
    // Asleep until the next pass (a stop wakes it).
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        last + std::chrono::seconds(kEverySec) - std::chrono::steady_clock::now());
    talvenor::SleepUnlessStopped(stop, std::clamp(left, std::chrono::milliseconds(1),
                                                  std::chrono::milliseconds(kEverySec * 1000)));
  }
  if (conn) virConnectClose(conn);
}

}  // namespace UlvoQXC
