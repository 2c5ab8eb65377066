// The guest event service of a host (guestlib/instance/guest_events.h).
#include "guestlib/instance/guest_events.h"

#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qxc/failover/domain_reconcile.h"
#include "qxc/failover/guest_fence.h"
#include "guestlib/instance/guest_follow.h"
#include "qxc/failover/guest_resume.h"
#include "guestlib/records/guest.h"
#include "qxc/cluster/lease_fence.h"
#include "qxc/guest/guest_accel.h"
#include "qxc/guest/guest_generation.h"
#include "qxc/guest/guest_grants.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/services/instance.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/dashlock.h"
#include "qxc/services/libvirt_env.h"
#include "qxc/resources/reservation.h"
#include "qxc/services/agent_alive.h"
#include "qxc/services/supervisor_watch.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"
#include "talvenor/stop_signals.h"

namespace {

constexpr const char* kFile = "guest_events.cc";
// How long one guest's lock is waited for before the guest is tried again.
constexpr int kLockWaitSec = 5;
// Pause before a guest that could not be settled is tried again.
constexpr auto kRetry = std::chrono::seconds(2);

std::atomic<bool> g_stop{false};

void OnSignal(int) {
  g_stop = true;
  talvenor::StopWake();
}

// Libvirt's errors are read where they matter, never printed.
void QuietErrors(void*, virErrorPtr) {}

// Guests to settle, handed from the event loop to the worker.
class Pending {
 public:
  void Add(const std::string& id) {
    std::lock_guard<std::mutex> lk(mu_);
    due_[id] = std::chrono::steady_clock::now();
    cv_.notify_one();
  }
  void AddAll() {
    std::lock_guard<std::mutex> lk(mu_);
    all_ = true;
    cv_.notify_one();
  }
  // The guests granted something here that run nothing here.
  void AddIdle() {
    std::lock_guard<std::mutex> lk(mu_);
    idle_ = true;
    cv_.notify_one();
  }
  void Retry(const std::string& id) {
    std::lock_guard<std::mutex> lk(mu_);
    auto when = std::chrono::steady_clock::now() + kRetry;
    auto it = due_.find(id);
    if (it == due_.end() || it->second > when) due_[id] = when;
  }
  void Stop() {
    std::lock_guard<std::mutex> lk(mu_);
    cv_.notify_all();
  }
  // Waits for work: true with `all`, `idle` or the guests due now; false
  // once the service stops.
  bool Next(bool* all, bool* idle, std::vector<std::string>* ids) {
    std::unique_lock<std::mutex> lk(mu_);
    while (!g_stop) {
      auto now = std::chrono::steady_clock::now();
      auto wake = now + std::chrono::seconds(1);
      *all = all_;
      all_ = false;
      *idle = idle_;
      idle_ = false;
      ids->clear();
      for (auto it = due_.begin(); it != due_.end();) {
        if (it->second <= now) {
          ids->push_back(it->first);
          it = due_.erase(it);
        } else {
          if (it->second < wake) wake = it->second;
          ++it;
        }
      }
      if (*all || *idle || !ids->empty()) return true;
      cv_.wait_until(lk, wake);
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::chrono::steady_clock::time_point> due_;
  bool all_ = false;
  bool idle_ = false;
};

Pending g_pending;

// The worker's own connection to the daemon, opened when needed.
class Query : public UlvoQXC::DomainProbe {
 public:
  ~Query() override { Drop(); }

  // What this host runs for the guest (GuestInstanceSeen), or -2 when the
  // daemon cannot answer.
  int Seen(const std::string& id) {
    if (!conn_) conn_ = virConnectOpen(UlvoQXC::LibvirtURI().c_str());
    if (!conn_) return -2;
    virDomainPtr dom = virDomainLookupByName(conn_, id.c_str());
    if (!dom) {
      virErrorPtr err = virGetLastError();
      if (!err || err->code != VIR_ERR_NO_DOMAIN) {
        Drop();
        return -2;
      }
      std::string marker = talvenor::RootPath("/var/lib/talvenor/qxc/instances/" + id);
      return access(marker.c_str(), F_OK) == 0 ? UlvoQXC::kInstSeenMarkedOnly
                                                : UlvoQXC::kInstSeenNone;
    }
    int active = virDomainIsActive(dom);
    virDomainFree(dom);
    if (active < 0) {
      Drop();
      return -2;
    }
    return active ? UlvoQXC::kInstSeenRunning : UlvoQXC::kInstSeenStopped;
  }

  // Ids of the active domains here (none when the daemon cannot answer).
  std::vector<std::string> Active() {
    std::vector<std::string> ids;
    if (!conn_) conn_ = virConnectOpen(UlvoQXC::LibvirtURI().c_str());
    if (!conn_) return ids;
    virDomainPtr* doms = nullptr;
    int n = virConnectListAllDomains(conn_, &doms, VIR_CONNECT_LIST_DOMAINS_ACTIVE);
    if (n < 0) {
      Drop();
      return ids;
    }
    for (int i = 0; i < n; ++i) {
      const char* name = virDomainGetName(doms[i]);
      if (name && UlvoQXC::Utils::isUUID(name)) ids.push_back(name);
      virDomainFree(doms[i]);
    }
    free(doms);
    return ids;
  }

  // 1 when the guest's domain runs (not paused), 0 when not, -1 unknown.
  int Running(const std::string& id) override {
    if (!conn_) conn_ = virConnectOpen(UlvoQXC::LibvirtURI().c_str());
    if (!conn_) return -1;
    virDomainPtr dom = virDomainLookupByName(conn_, id.c_str());
    if (!dom) {
      virErrorPtr err = virGetLastError();
      return err && err->code == VIR_ERR_NO_DOMAIN ? 0 : -1;
    }
    int state = 0, reason = 0;
    const int rc = virDomainGetState(dom, &state, &reason, 0);
    virDomainFree(dom);
    if (rc < 0) return -1;
    return state == VIR_DOMAIN_RUNNING ? 1 : 0;
  }

  // The generation the guest's active domain carries ("" none): true when
  // the daemon could say.
  bool Generation(const std::string& id, std::string* gen) override {
    if (!conn_) conn_ = virConnectOpen(UlvoQXC::LibvirtURI().c_str());
    if (!conn_) return false;
    virDomainPtr dom = virDomainLookupByName(conn_, id.c_str());
    if (!dom) return false;
    char* raw = virDomainGetMetadata(dom, VIR_DOMAIN_METADATA_ELEMENT,
                                     UlvoQXC::kGuestGenNamespace, VIR_DOMAIN_AFFECT_LIVE);
    bool known = true;
    if (raw) {
      *gen = UlvoQXC::GuestGenerationOfXml(raw);
      free(raw);
    } else {
      virErrorPtr err = virGetLastError();
      known = err && err->code == VIR_ERR_NO_DOMAIN_METADATA;
      gen->clear();
    }
    virDomainFree(dom);
    return known;
  }

  // True when the guest's domain was active here (running, paused or in
  // any other state with a QEMU) and was destroyed.
  bool DestroyActive(const std::string& id) override {
    if (!conn_) conn_ = virConnectOpen(UlvoQXC::LibvirtURI().c_str());
    if (!conn_) return false;
    virDomainPtr dom = virDomainLookupByName(conn_, id.c_str());
    if (!dom) return false;
    bool done = virDomainIsActive(dom) == 1 && virDomainDestroy(dom) == 0;
    virDomainFree(dom);
    return done;
  }

 private:
  void Drop() {
    if (conn_) virConnectClose(conn_);
    conn_ = nullptr;
  }
  virConnectPtr conn_ = nullptr;
};

// Settles one guest under its guest lock, so that no power call of ours
// runs in between. False when it has to be tried again.
bool Settle(Query& query, const std::string& id) {
  namespace DB = UlvoQXC::DB;
  DB::DashLockDBG<> lock(std::string(kFile) + ":Settle:" + std::to_string(__LINE__));
  DB::DashLockTable table(DB::Dashboard(DB::DashCate::Guest, id), DB::DASHBOARD_LOCK_TYPE);
  // While this host's lease is lapsed its guests' records are no longer
  // its own to write (the fencer stops them so that another host can take
  // them over): they are settled once the lease is held again.
  if (!UlvoQXC::LeaseAllowsGuests(UlvoQXC::LeaseVerdictNow())) return false;
  if (lock.Lock(kLockWaitSec, DB::DashLockTable::none, table) != 0) return false;
  int seen = query.Seen(id);
  if (seen == -2) return false;
  // A stale domain goes; a live move its handler left open is finished
  // or rolled back (qxc/failover/domain_reconcile.h).
  const bool active = seen == UlvoQXC::kInstSeenRunning;
  if (!UlvoQXC::SettleStaleDomain(query, id, active)) return false;
  if (!UlvoQXC::SettleOpenMove(query, id, active)) return false;
  int rc = UlvoQXC::vgConfStateFollow(id, seen);
  if (rc < 0 && rc != -ENOENT) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to record the state of guest [%s]: %d", kFile, __LINE__,
                  id.c_str(), rc);
    return false;
  }
  // A QEMU that ended here loses what it was granted here.
  if (seen != UlvoQXC::kInstSeenRunning) UlvoQXC::GuestGrantsRevoke(id);
  // A domain that stopped here gives back the room it held here.
  if (seen == UlvoQXC::kInstSeenStopped &&
      UlvoQXC::Utils::ReservationManageFree(id, UlvoQXC::Utils::kResAppGuest) != 0)
    return false;
  return true;
}

void Work() {
  Query query;
  bool all = false;
  bool idle = false;
  bool unreadable = false;
  std::vector<std::string> ids;
  while (g_pending.Next(&all, &idle, &ids)) {
    if (idle && !all) {
      // Granted here, running nothing here: a move here whose source died
      // leaves that without any event.
      std::vector<std::string> active = query.Active();
      for (const auto& id : UlvoQXC::GuestGrantLedgers())
        if (std::find(active.begin(), active.end(), id) == active.end()) ids.push_back(id);
    }
    if (all) {
      std::vector<std::string> guests;
      if (UlvoQXC::vgConfEnum(guests) != 0) {
        // The store may be away (no quorum, no cluster yet): tried again.
        if (!unreadable)
          talvenor::Log(LOG_WARNING, "%s:%d Guests of this host unreadable; trying again", kFile,
                        __LINE__);
        unreadable = true;
        std::this_thread::sleep_for(kRetry);
        g_pending.AddAll();
      } else {
        unreadable = false;
      }
      ids.insert(ids.end(), guests.begin(), guests.end());
      // And whatever runs here, whoever's record names it.
      std::vector<std::string> active = query.Active();
      ids.insert(ids.end(), active.begin(), active.end());
      // And every guest granted something here (its QEMU may have ended
      // while no one listened).
      std::vector<std::string> granted = UlvoQXC::GuestGrantLedgers();
      ids.insert(ids.end(), granted.begin(), granted.end());
    }
    for (const auto& id : std::set<std::string>(ids.begin(), ids.end())) {
      if (g_stop) return;
      if (!Settle(query, id)) g_pending.Retry(id);
    }
  }
}

// ---- the event loop's side ----

virConnectPtr g_conn = nullptr;
int g_lifecycle_cb = -1;
int g_reboot_cb = -1;
bool g_closed = false;

void Queue(virDomainPtr dom) {
  const char* name = virDomainGetName(dom);
  if (name && UlvoQXC::Utils::isUUID(name)) g_pending.Add(name);
}

int OnLifecycle(virConnectPtr, virDomainPtr dom, int event, int detail, void*) {
  bool stopped = false;  // or moved here: looked at all the same
  switch (event) {
    case VIR_DOMAIN_EVENT_STOPPED:
      // A guest that moved to another host runs on there.
      stopped = detail == VIR_DOMAIN_EVENT_STOPPED_SHUTDOWN ||
                detail == VIR_DOMAIN_EVENT_STOPPED_DESTROYED ||
                detail == VIR_DOMAIN_EVENT_STOPPED_CRASHED ||
                detail == VIR_DOMAIN_EVENT_STOPPED_FAILED;
      break;
    case VIR_DOMAIN_EVENT_SHUTDOWN:
      stopped = detail == VIR_DOMAIN_EVENT_SHUTDOWN_FINISHED;
      break;
    case VIR_DOMAIN_EVENT_CRASHED:
      stopped = true;
      break;
    case VIR_DOMAIN_EVENT_RESUMED:
      // A guest that moved here live: its record is looked at once its
      // move's handler is done (a handler that died leaves it to this host).
      stopped = detail == VIR_DOMAIN_EVENT_RESUMED_MIGRATED;
      break;
    default:
      break;
  }
  if (stopped) Queue(dom);
  return 0;
}

void OnReboot(virConnectPtr, virDomainPtr dom, void*) { Queue(dom); }

void OnClose(virConnectPtr, int reason, void*) {
  talvenor::Log(LOG_WARNING, "%s:%d Connection to libvirtd closed (%d)", kFile, __LINE__, reason);
  g_closed = true;
}

void Disconnect() {
  if (!g_conn) return;
  if (g_lifecycle_cb >= 0) virConnectDomainEventDeregisterAny(g_conn, g_lifecycle_cb);
  if (g_reboot_cb >= 0) virConnectDomainEventDeregisterAny(g_conn, g_reboot_cb);
  virConnectUnregisterCloseCallback(g_conn, OnClose);
  virConnectClose(g_conn);
  g_conn = nullptr;
  g_lifecycle_cb = g_reboot_cb = -1;
}

void ChooseAccel();

// Connects when not connected (the daemon may be starting or restarting):
// events first, then every guest is compared, so nothing falls between.
void Connect() {
  if (g_conn && !g_closed) return;
  Disconnect();
  g_closed = false;
  virConnectPtr conn = virConnectOpen(UlvoQXC::LibvirtURI().c_str());
  if (!conn) return;
  g_conn = conn;
  virConnectSetKeepAlive(conn, 5, 3);
  virConnectRegisterCloseCallback(conn, OnClose, nullptr, nullptr);
  g_lifecycle_cb = virConnectDomainEventRegisterAny(
      conn, nullptr, VIR_DOMAIN_EVENT_ID_LIFECYCLE, VIR_DOMAIN_EVENT_CALLBACK(OnLifecycle),
      nullptr, nullptr);
  g_reboot_cb = virConnectDomainEventRegisterAny(conn, nullptr, VIR_DOMAIN_EVENT_ID_REBOOT,
                                                 VIR_DOMAIN_EVENT_CALLBACK(OnReboot), nullptr,
                                                 nullptr);
  if (g_lifecycle_cb < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to register for guest events", kFile, __LINE__);
    Disconnect();
    return;
  }
  talvenor::Log(LOG_NOTICE, "%s:%d Listening to guest events of %s", kFile, __LINE__,
                UlvoQXC::LibvirtURI().c_str());
  g_pending.AddAll();
  ChooseAccel();
}

void OnTick(int, void*) { Connect(); }

// Every guest granted something here that runs nothing here is looked at
// now and then (the worker lists them).
constexpr int kLedgerSweepMs = 15000;
void OnLedgerSweep(int, void*) { g_pending.AddIdle(); }

// The accelerator of this host's guests is chosen (its probe run) at each
// connection to a daemon that started anew, beside the events, so that the
// first power-on after a host start finds it made.
std::thread g_accel;
std::atomic<bool> g_accel_busy{false};
void ChooseAccel() {
  if (g_accel_busy.exchange(true)) return;
  if (g_accel.joinable()) g_accel.join();
  g_accel = std::thread([] {
    UlvoQXC::GuestAccelNow();
    g_accel_busy = false;
  });
}

}  // namespace

namespace UlvoQXC {

int GuestEventsRun() {
  virSetErrorFunc(nullptr, QuietErrors);
  // Only the event loop's thread takes the stop signals: the worker and the
  // threads it makes inherit a mask without them.
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGTERM);
  sigaddset(&stop_set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // The timed loops below sleep until a stop wakes them.
  talvenor::StopWakeOnSignal(&g_stop);
  if (virEventRegisterDefaultImpl() < 0) {
    talvenor::Log(LOG_ERR, "%s:%d No libvirt event loop", kFile, __LINE__);
    return 1;
  }
  std::thread worker(Work);
  // The fencer; a lease held again after a lapse has every guest here
  // compared with its record before anything runs on.
  std::thread fencer([] { GuestFenceRun(g_stop, [] { g_pending.AddAll(); }); });
  // Guests paused by a disk error run on once its cause is gone.
  std::thread resumer([] { GuestResumeRun(g_stop); });
  // The host's service supervisor is started again when it dies; one that
  // hangs and cannot be ended has this host fence itself.
  std::thread supervisor([] {
    SupervisorWatchOptions options;
    options.fence_when_unended = UlvoQXC::GuestFenceNow;
    SupervisorWatchRun(g_stop, options);
  });
  // Signs of life while the fencer and the resumer go round.
  std::thread alive([] {
    AgentAliveRun(g_stop, "guestevents", {&GuestFenceLoop(), &GuestResumeLoop()});
  });
  pthread_sigmask(SIG_UNBLOCK, &stop_set, nullptr);
  Connect();
  // Connection attempts while the daemon is away; a timer, not a poll of
  // the guests.
  virEventAddTimeout(1000, OnTick, nullptr, nullptr);
  virEventAddTimeout(kLedgerSweepMs, OnLedgerSweep, nullptr, nullptr);
  while (!g_stop) {
    if (virEventRunDefaultImpl() < 0) break;
  }
  g_stop = true;
  talvenor::StopWake();
  g_pending.Stop();
  worker.join();
  fencer.join();
  resumer.join();
  supervisor.join();
  alive.join();
  if (g_accel.joinable()) g_accel.join();
  Disconnect();
  return 0;
}

}  // namespace UlvoQXC
