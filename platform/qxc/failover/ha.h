// High availability of guests: HA groups in the cluster store, the state
// reading of their hosts, the migration check and the evacuation of a host.
//
// An HA group is a record of category HAGroup (key = group id) whose part
// "object" holds {"hosts": [host ids, in recovery order], "guests": [guest
// ids], "priority": integer, "excluded_hosts": [host ids]} (the last two
// optional) and whose part "state" holds the group's state text
// (State::HAGroup::normal when absent, State::HAGroup::pause while paused).
// A guest's running host is its Guest record's host_id; its repository host
// the host_id of the Repository record its repository_id names.
//
// Every call answers 0 on success and a negative value on a store failure
// unless said otherwise; nothing is thrown.
//
// Thread safety: each call is a few store requests; any thread. DashState
// objects belong to one thread.
#pragma once

#include <json/json.h>

#include <map>
#include <string>
#include <vector>

#include "qxc/store/dashboard.h"
#include "qxc/store/dashlock.h"

namespace UlvoQXC {

namespace State {
namespace HAGroup {
inline constexpr char normal[] = "normal";
inline constexpr char pause[] = "pause";
}  // namespace HAGroup
}  // namespace State

// One HA-protected guest as its group sees it.
struct HAInfo {
  std::string ha_group_id;
  std::string guest_id;
  std::string running_host;  // "" when the guest names no host
  std::string repo_host;     // "" when its repository is unknown
  int priority = 0;
  std::vector<std::string> ha_hosts;        // the group's hosts, recovery order
  std::vector<std::string> excluded_hosts;  // hosts the group must not use
  // The number of hosts an HA group has.
  static constexpr size_t maxHosts() { return 2; }
};

// Fills `info` for the guest `info.guest_id`: 0 when a group protects it,
// 1 when none does, negative on failure.
int haGet(HAInfo& info);
// Every protected guest of every group, groups in key order, guests in the
// group's order. 0 (also for none), negative on failure.
int haList(std::vector<HAInfo>& list);
// The group's state text (State::HAGroup::normal when none is stored).
// Negative on failure or for a group that does not exist.
int haStateGet(const std::string& group_id, std::string& state);
int haStateSet(const std::string& group_id, const std::string& state);

// The cluster-wide lock an evacuation holds (exclusive) while it runs.
DB::DashLockTable haEvacuateLockTable();

// Moves the HA guests of this host away: each guest of a paused group whose
// record names this host (running or not), and each running guest of a
// group that is not paused, goes to the first live host of its group's list
// other than this one and not excluded that takes it, along this host's
// guest migration task ("ULVO.QXC.Guest" migrate_start, waited for): a
// running guest migrates live, a stopped one moves by its record and is
// then powered on by its new host ("poweron" sent there; when that fails and
// that host's daemon does not run it either, its record comes back here and
// the next host is tried; when the daemon cannot tell, it stays there). Each guest that found
// no host is written to the cluster log. A paused group whose guests here
// all moved is resumed (state normal); a paused guest that found no host
// stays here and its group stays paused, for the caller to report. 0 when
// that is all, also when there was nothing to move; -2 while another
// evacuation holds the lock; -1 when a running guest of a group that is not
// paused found no host, a moved guest could be neither started nor taken
// back, or a store read or write failed (the other guests still move).
int haEvacuate();

// Hands the claim on `guest` from host `from` to host `to` in one store
// transaction: only while its Guest record names `from` in state
// `from_state` (0 off, 1 running) and, unless that state is off, while
// `from` has no heartbeat (qxc/failover/liveness.h): a member that is back
// may still run the guest. The record then names `to` in state off. 0 when
// handed over, 1 when the record no longer matches or `from` is back,
// negative on a store failure. The recovery below and the evacuation's
// returns go through it.
int haGuestHandOver(const std::string& guest, const std::string& from, int from_state,
                    const std::string& to);

// Recovers the HA guests of the member `host_id`, whose heartbeat lease
// lapsed; every live member's host watch calls it (after the fence margin,
// qxc/failover/liveness.h) and again while the lapse lasts. Each HA guest
// whose record names that host in state running (or off with a mark to run
// again there, qxc/failover/guest_run_again.h: that host stopped it to keep
// one writer and fell silent before it started it again; the hand-over
// then asks for that host without heartbeat as well, and drops the mark)
// is started on the first
// live, not excluded other host of its group's list when its disks are
// reachable (its repository's host is live and is not `host_id`). The
// guest's claim moves first: one store transaction, only while the record
// still names `host_id` as running, makes it name the new host in state off
// with a recovery mark (Guest object field "ha_recovery": {"from": host_id,
// "by": member, "at": epoch seconds of the claim, "lease": the member's
// heartbeat lease, which names its instance}), so the returning host
// never runs it again and a second caller finds nothing to do; that host's
// "poweron" then starts it (a failed or timed-out power-on asks that host's
// libvirt daemon over TLS whether the domain runs all the same; on a clear
// no the next host is tried; with no answer the guest stays named there).
// The mark goes once the guest runs; while it stays, any member takes the
// recovery up again when its claim is released, older than 400 s, held by
// a member without heartbeat or by an earlier instance of its member (one
// whose heartbeat lease is another now: it started again, so whatever
// claimed is gone); the host its record names is asked first
// (one without heartbeat that cannot answer has fenced itself and counts as
// running nothing). One cluster-log line per guest started,
// one per guest that failed (once per process). 0 when every such guest
// runs elsewhere (also when there were none), -EAGAIN while `host_id` still
// has its heartbeat, -1 when some could not be started (yet), another
// negative value when the store cannot be read.
int haRecoverOfflineHost(const std::string& host_id);

// Checks whether `dst_host` can take the guest over: its Host record must
// exist and its free capacity must hold the guest's memory, vCPUs and pins:
// this host's from its reservation manager, another member's as it
// publishes it with its heartbeat (qxc/failover/liveness.h). `codes` gets one
// finding per shortfall: kMigNoMemory, kMigNoVcpu, kMigNoPin. 0 when the
// check ran (findings or not); negative when it could not run: guest or
// host record unreadable, or another member that published no figures.
inline constexpr int kMigNoMemory = 1;
inline constexpr int kMigNoVcpu = 2;
inline constexpr int kMigNoPin = 3;
int vgCheckMigration(const std::string& guest_id, const std::string& dst_host,
                     std::vector<int>& codes);

namespace DB {

// Batch reader of dashboard records with the liveness of the hosts among
// them: add targets, Commit reads every record once, WaitUntil probes the
// web port of each Host target at once (all in parallel).
class DashState {
 public:
  // Seconds each web-port probe may take (default 2).
  void SetWebapiTimeout(int seconds) { timeout_ = seconds > 0 ? seconds : 1; }
  // A record to read (the same record may be added more than once).
  void AddTarget(const DashCate& category, const std::string& key);
  // Reads the object of every target, and the state of each Host target.
  // 0, or negative when the store fails (an absent record is no failure).
  int Commit();
  // Probes the Host targets, waiting at most `seconds` in all. 0.
  int WaitUntil(int seconds);

  // The target's object (null when absent or not read).
  Json::Value Object(const DashCate& category, const std::string& key) const;
  // True when the Host target answered on its web port.
  bool Alive(const std::string& host_id) const;
  // True when the Host target's state is maintenance (liveness.h).
  bool InMaintenance(const std::string& host_id) const;

 private:
  int timeout_ = 2;
  std::vector<std::pair<const char*, std::string>> targets_;  // category, key
  std::map<std::string, Json::Value> objects_;                // "cate/key"
  std::map<std::string, bool> alive_;                         // host id
  std::map<std::string, std::string> host_states_;            // host id -> state part
};

// State of a host as an HA group sees it.
class HostState {
 public:
  static constexpr int kOnline = 0;
  static constexpr int kUnreachable = 1;  // record present, web port silent
  static constexpr int kNoRecord = 2;     // no Host record
  static constexpr int kExcluded = 3;     // in the group's excluded list
  static constexpr int kMaintenance = 4;  // in maintenance: takes no guest
  // The host's state from a committed and waited reader.
  static int Get(const DashState& state, const std::string& host_id,
                 const std::vector<std::string>& excluded);
};

}  // namespace DB
}  // namespace UlvoQXC
