// Host liveness: each member's heartbeat, its Host state and the watch over
// the others (published figures: qxc/cluster/host_figures.h; version
// states: qxc/cluster/version_states.h).
//
// Each member keeps a heartbeat key, /talvenor/liveness/<host id>, bound
// to a store lease (the cluster's lease time, 10 s by default: qxc/cluster/
// lease_fence.h) that its host watch daemon (tvhostwatch, service
// "hostwatch") renews every kHostKeepAliveSec seconds on a thread of its
// own, which does nothing else; each acknowledged renewal is stamped in a
// file the fencer reads. The key vanishes when the lease lapses: every
// process of the host died, or the host lost the store. The same daemon
// watches every member's key: a member whose key is gone is marked
// inaccessible in its Host record (part `state`), one that has its key
// again is marked running. Each change is one store transaction that
// compares the state read before, so among all watching members exactly
// one wins it; only the winner writes the cluster-log line.
//
// Recovery of a lapsed member's guests (the offline handler, HA) is not
// tied to that mark: a watcher that has seen the member's key absent for
// the fence margin (the lease itself ran out before the key went, so lease
// time plus margin have passed since its last renewal) stands for its
// recovery (qxc/failover/recovery_election.h). The one elected runs it, on
// a thread apart from its scans, and again while the key stays absent:
// kHostRecoveryRetrySec seconds after a recovery left something undone,
// after twice the last wait (up to kHostRecoveryIdleSec) after one that
// left nothing. The others stand by: while their copy of the store shows
// the election held by another member they try nothing, else they stand
// again every kHostRecoveryRetrySec seconds; a recoverer that dies or is
// paused loses the election with its lease and the next watcher to stand
// takes over. The handler makes every step a compare-and-swap, so even two
// recoverers at once start nothing twice, and a new recoverer finishes
// what one that died midway left.
//
// Figures (Host record part "figures", refreshed by the daemon with the
// heartbeat): {"free_cpu_core", "free_cpu_pin", "free_ram_mib",
// "reserved_mem_mib", "ram_size_kib", "version" (NAS OS), "vernum",
// "critnum", "package_version", "time" (seconds since the epoch)}.
//
// The watch reads the heartbeats and the Host records from a local copy a
// store watch keeps current (qxc/store/store_mirror.h): an idle cluster's
// scans cost the store nothing; while the copy is not in step (a lost
// watch, a compaction) they read the store as before. States, margins and
// timings are the same either way.
//
// Thread safety: plain functions, each a few store requests; any thread.
// A HostWatch is driven by one thread.
#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include "qxc/cluster/host_figures.h"
#include "qxc/cluster/lease_fence.h"
#include "qxc/cluster/version_states.h"

namespace UlvoQXC {

class StoreMirror;

inline constexpr int kHostKeepAliveSec = 2;
// A failed renewal is tried again after this many milliseconds.
inline constexpr int kHostKeepAliveRetryMs = 500;
// Seconds between two recoveries of one lapsed member by one watcher.
inline constexpr int kHostRecoveryRetrySec = 10;
// A recovery that left nothing undone is run again after twice the last
// wait, up to this many seconds, while the lapse lasts.
inline constexpr int kHostRecoveryIdleSec = 80;
// A member whose heartbeat was never seen by a watcher counts as lapsed
// once the watcher has listed it this long (from the watcher's first scan,
// or from the scan that first found a member added since).
inline constexpr int kHostFirstBeatGraceSec = 15;

// Host record states this file writes.
inline constexpr char kHostStateRunning[] = "running";
inline constexpr char kHostStateInaccessible[] = "inaccessible";
// A member stopping on purpose (qxc/migration/host_stop.h): the end of its
// heartbeat marks it nothing and recovers none of its guests; a heartbeat
// written after the mark (its next start, also one within the old
// lease's life, whose watch writes the key anew with its own lease) moves
// it to running. Placement gives such a member no new guest.
inline constexpr char kHostStateMaintenance[] = "maintenance";

// Store key of a member's heartbeat.
std::string HostHeartbeatKey(const std::string& host_id);

// Ids of the members whose heartbeat key exists. 0; negative on a store
// failure.
int HostHeartbeatList(std::set<std::string>& alive);

// The lease each member's heartbeat key is bound to, by member id (members
// without the key are absent). Every start of a member's host watch, and
// every lapse, grants it a new lease: the lease names the member's
// instance, so that what an earlier instance held (a recovery claim,
// qxc/failover/ha.h) is known as no longer held. 0; negative on a store
// failure.
int HostHeartbeatLeases(std::map<std::string, int64_t>& leases);

// Moves a member's Host state to running (`online`) or inaccessible, in
// one transaction against the state read just before and the member's
// heartbeat (present to go online, absent to go inaccessible). 1 when this
// call made the change, 0 when there was nothing to change, the heartbeat
// says otherwise or another writer got in between, negative on failure (no
// Host record: -ENOENT).
int HostStateTransit(const std::string& host_id, bool online);

// What a member's loss of its heartbeat sets off beyond its state: the HA
// recovery of its guests (qxc/failover/ha.h) sets itself here when its library
// loads. The handler answers 0, or negative when the recovery is incomplete.
using HostOfflineHandler = std::function<int(const std::string& host_id)>;
// Sets the handler Recover calls for each lapsed member; set once, before
// any watcher runs.
void HostOfflineHandlerSet(HostOfflineHandler handler);

// One member's heartbeat and the watch over the others.
struct AgentLoop;
// The heartbeat's loop of the host watch as the liveness watch sees it
// (qxc/services/agent_alive.h): a round renews the lease (a few store
// requests of at most 3 s each).
AgentLoop& HostWatchBeatLoop();

class HostWatch {
 public:
  explicit HostWatch(std::string host_id);
  ~HostWatch();
  HostWatch(const HostWatch&) = delete;
  HostWatch& operator=(const HostWatch&) = delete;

  // Keeps this host's heartbeat: grants a lease and writes the key when
  // there is none (or it lapsed), else renews it; stamps the renewal
  // (BeatStampWrite) with the time the request left. While the host stops
  // (HostStopping, qxc/services/service.h) it renews the lease it holds and
  // writes no key: once the lease is gone the key stays away until the
  // host's next start, and a watch that kept its lease across the stop
  // writes its key again at its first beat after that start. 0; negative
  // on failure (no stamp then).
  int Beat();
  // Looks at every member's heartbeat once and changes the states that
  // differ. 0; negative when the store could not be read.
  int Scan();
  // From now on Scan and Beat read the heartbeats and the Host records
  // from a copy a store watch keeps (the store itself while the copy is not
  // in step). Run calls it.
  void FollowStore();
  // The copy FollowStore keeps (nullptr before).
  StoreMirror* mirror() { return mirror_.get(); }
  // Members whose key this watcher has seen absent for at least
  // `margin_sec` seconds, whose recovery it did not try within its retry
  // wait (kHostRecoveryRetrySec, longer after complete recoveries) and
  // whose election the copy of the store (FollowStore) does not show held
  // by another member (they are noted as tried now).
  std::vector<std::string> RecoveryDue(int margin_sec);
  // Stands for the recovery of each member of RecoveryDue and runs the
  // offline handler for those it is elected for: 0, or negative when a
  // recovery was incomplete or the election could not be held (it is
  // tried again later).
  int Recover(int margin_sec);
  // Stands for the recovery of `id` and runs it when elected; sets the
  // wait before the next try. 1 when another member holds the election,
  // else as Recover.
  int RecoverOne(const std::string& id);
  // Beats on a thread of its own; publishes, scans and recovers (on one
  // more thread) until `stop` is set.
  void Run(const std::atomic<bool>& stop);
  // Revokes the lease (the key goes at once).
  void Release();

 private:
  std::string host_id_;
  std::unique_ptr<StoreMirror> mirror_;
  std::atomic<int64_t> lease_{0};  // written by the beat, read by recoveries
  int lease_sec_ = 0;  // life the lease was granted for
  bool stopping_seen_ = false;  // a host stop seen since the key's last write
  std::map<std::string, int64_t> listed_at_;  // member -> monotonic s it was first listed
  std::set<std::string> seen_;  // members whose key this watcher saw
  // member -> heartbeat state last settled: present, and the key's value
  std::map<std::string, std::pair<bool, std::string>> settled_;
  std::map<std::string, int64_t> lapsed_at_;   // member -> monotonic s its key was first absent
  std::map<std::string, int64_t> recovered_at_;  // member -> monotonic s of its last recovery
  std::mutex retry_mu_;
  std::map<std::string, int> retry_sec_;  // member -> seconds before its next try
};

}  // namespace UlvoQXC
