// Host liveness: each member's heartbeat, its Host state and the watch over
// the others (published figures: qxc/cluster/host_figures.h; version
// states: qxc/cluster/version_states.h).
//
// Each member keeps a heartbeat key, /talvenor/liveness/<host id>, bound
// to a store lease of kHostLeaseTtlSec seconds that its host watch daemon
// (tvhostwatch, service "hostwatch") renews every kHostKeepAliveSec
// seconds. The key vanishes when the lease lapses: every process of the
// host died, or the host lost the store. The same daemon watches every
// member's key: a member whose key is gone is marked inaccessible in its
// Host record (part `state`), one that has its key again is marked
// running. Each change is one store transaction that compares the state
// read before, so among all watching members exactly one wins it; only the
// winner writes the cluster-log line (and, for a lapse, starts the HA
// recovery of the host).
//
// Figures (Host record part "figures", refreshed by the daemon with the
// heartbeat): {"free_cpu_core", "free_cpu_pin", "free_ram_mib",
// "reserved_mem_mib", "ram_size_kib", "version" (NAS OS), "vernum",
// "critnum", "package_version", "time" (seconds since the epoch)}.
//
// Thread safety: plain functions, each a few store requests; any thread.
// A HostWatch is driven by one thread.
#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "qxc/cluster/host_figures.h"
#include "qxc/cluster/version_states.h"

namespace UlvoQXC {

inline constexpr int kHostLeaseTtlSec = 10;
inline constexpr int kHostKeepAliveSec = 3;
// A member whose heartbeat was never seen by a watcher counts as lapsed
// once the watcher has run this long.
inline constexpr int kHostFirstBeatGraceSec = 15;

// Host record states this file writes.
inline constexpr char kHostStateRunning[] = "running";
inline constexpr char kHostStateInaccessible[] = "inaccessible";
// A member stopping on purpose (qxc/guest/host_stop.h): the end of its
// heartbeat marks it nothing and recovers none of its guests; a heartbeat
// it starts after the mark (its next start) moves it to running.
inline constexpr char kHostStateMaintenance[] = "maintenance";

// Store key of a member's heartbeat.
std::string HostHeartbeatKey(const std::string& host_id);

// Ids of the members whose heartbeat key exists. 0; negative on a store
// failure.
int HostHeartbeatList(std::set<std::string>& alive);

// Moves a member's Host state to running (`online`) or inaccessible, in
// one transaction against the state read just before and the member's
// heartbeat (present to go online, absent to go inaccessible). 1 when this
// call made the change, 0 when there was nothing to change, the heartbeat
// says otherwise or another writer got in between, negative on failure (no
// Host record: -ENOENT).
int HostStateTransit(const std::string& host_id, bool online);

// What a member's loss of its heartbeat sets off beyond its state: the HA
// recovery of its guests (qxc/guest/ha.h) sets itself here when its library
// loads. The handler answers 0, or negative when the recovery is incomplete.
using HostOfflineHandler = std::function<int(const std::string& host_id)>;
// Sets the handler Scan calls for each member it marks offline; set once,
// before any watcher runs.
void HostOfflineHandlerSet(HostOfflineHandler handler);

// One member's heartbeat and the watch over the others.
class HostWatch {
 public:
  explicit HostWatch(std::string host_id);
  ~HostWatch();
  HostWatch(const HostWatch&) = delete;
  HostWatch& operator=(const HostWatch&) = delete;

  // Keeps this host's heartbeat: grants a lease and writes the key when
  // there is none (or it lapsed), else renews it. 0; negative on failure.
  int Beat();
  // Looks at every member's heartbeat once and changes the states that
  // differ. 0; negative when the store could not be read.
  int Scan();
  // Beats, publishes and scans until `stop` is set.
  void Run(const std::atomic<bool>& stop);
  // Revokes the lease (the key goes at once).
  void Release();

 private:
  std::string host_id_;
  int64_t lease_ = 0;
  int64_t started_ = 0;         // monotonic seconds of the first scan
  std::set<std::string> seen_;  // members whose key this watcher saw
  std::map<std::string, bool> settled_;  // member -> heartbeat state last settled
};

}  // namespace UlvoQXC
