// A host's stop that takes its guests along: before its exports and its
// heartbeat stop, the host is put into maintenance (its heartbeat's end is
// then no failure: HA leaves its guests be), the guests running here that
// can move are live-migrated to another member that is up, and the others,
// with the guests of other hosts whose disks lie in this host's
// repositories, are shut down.
//
// Maintenance is the Host record's state part "maintenance"
// (kHostStateMaintenance, qxc/failover/liveness.h): the liveness watch
// neither marks such a member inaccessible nor recovers its guests, and
// moves it back to running once it beats with a heartbeat started after
// the mark (its next start).
//
// Thread safety: one caller at a time per host; the moves go through this
// host's own guest migration task ("ULVO.QXC.Guest" migrate_start), so the
// host's web API must still serve.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace UlvoQXC {

// One guest a host stop dealt with: its id, its name, and for a moved
// guest the host that runs it now; for one shut down here or still running
// here, why it did not move, in words ("" when the stop did not try: its
// disks lie here).
struct HostStopGuest {
  std::string id;
  std::string name;
  std::string host;
  std::string why;
};

// Told each guest whose move failed, as it fails (before the guest is shut
// down): the guest (`why` saying which hosts were tried and why each
// refused it).
using HostStopNotice = std::function<void(const HostStopGuest&)>;

// Told once, before the stop waits for guests to shut down: how many run
// here and how many run elsewhere on this host's disks, and the seconds
// each gets before it is powered off (guest_shutdown_timeout).
using HostStopWaitNotice = std::function<void(size_t here, size_t elsewhere, long seconds)>;

// What a host stop did with the guests.
struct HostStopReport {
  std::vector<HostStopGuest> moved;             // live-migrated; `host` runs it now
  std::vector<HostStopGuest> shut_down;         // ran here, could not move, shut down
  std::vector<HostStopGuest> remote_shut_down;  // ran elsewhere on this host's disks
  std::vector<HostStopGuest> remained;          // still running here afterwards
};

// Records this host in maintenance (Host state "maintenance"), after
// marking its stop begun (HostStoppingBegin, qxc/services/service.h: only
// the host's next start ends the maintenance from then on). 0;
// -ENOENT when the host is no member; -EIO when the store took no write
// (asked again for up to 15 s: a store may be without a leader a moment).
int HostMaintenanceEnter();

// Puts this host into maintenance, then moves or shuts down its guests as
// said above, one at a time: a running guest whose disks lie in another
// host's repository goes live to the first member that is up (heartbeat
// present, state running) and that its HA group admits, and that takes it;
// every guest still running here, and every running guest of another host
// whose disks lie in this host's repositories, is shut down
// (vgCtrlShutdownGuestAndRepo). A guest whose move failed is told to
// `notice` (optional) and logged at once, with the reason, before any
// shutdown begins; the lines of its shutdown carry that reason too. Such a
// guest (a move tried and failed, not one that found no host to try) is
// noted to run again: it starts here again once this host is back out of
// maintenance (qxc/failover/guest_run_again.h). The
// wait for the shutdowns is told to `waiting` (optional) and logged
// before it begins.
// `report` gets each guest's outcome; each is written to the log (and to
// the cluster log). 0 when no guest remained
// running here (also for a host outside any cluster, which has none);
// -EBUSY when some did; -EIO when another host could not be asked to shut
// its guests down, or when the store took no write of the maintenance: no
// guest can move then, and each one running here is shut down (`report`
// says which).
int HostEvacuateForStop(HostStopReport* report, const HostStopNotice& notice = nullptr,
                        const HostStopWaitNotice& waiting = nullptr);

}  // namespace UlvoQXC
