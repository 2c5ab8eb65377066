// The times of a member's lease and of its self-fencing, and the stamp
// through which the heartbeat tells the fencer of its last renewal.
//
// The heartbeat (qxc/failover/liveness.h) writes, after every renewal the
// store acknowledged, the boot clock reading taken just before the request
// went out into <root>/run/talvenor/liveness/beat ("<boot id> <ms>
// <lease s> <since ms>\n": the life the store granted the lease, and the
// renewal since which the lease is held unbroken; the reader takes the
// shorter forms "<boot id> <ms> <lease s>" and "<boot id> <ms>" too).
// The store counts the lease's life from a later moment, so a member whose
// newest stamp is older than the fence time still holds its lease for at
// least lease time minus fence time: the fencer (qxc/failover/
// guest_fence.h), which reads the stamp and not the heartbeat process,
// stops the guests others could start before the lease lapses. A watcher
// that sees the lease gone waits the fence margin more before recovering
// the member's guests.
//
// The lease time, the fence time and the fence margin are the cluster's:
// one value each in the store (the cluster controller record, part
// "liveness_times": {"lease_sec", "fence_sec", "margin_sec"}), set when the
// cluster is created from the creating host's settings liveness_lease_sec
// (10), liveness_fence_sec (6) and liveness_fence_margin_sec (5), each
// default when unset. Values below the floor are refused with the reason
// (LeaseTimesCheck): the fence time at least 3 s (a renewal is due every
// 2 s: one late renewal is no outage), the lease at least 2 s longer than
// the fence time (the fencer's time to act before the lease can lapse),
// the margin at least 2 s; none above 300 s. Every member's host watch
// reads them from the store and keeps them on the host
// (<root>/var/lib/talvenor/liveness/times), where LeaseTimesGet reads
// them: the fencer never waits on the store. A host with no copy (outside
// a cluster, or its watch has not read the store yet) takes its own
// settings, kept consistent.
//
// Host setting liveness_watchdog ("1" arms /dev/watchdog in the fencer;
// off by default) stays the host's own.
//
// Thread safety: plain functions; the stamp and the copy are written
// whole (rename).
#pragma once

#include <cstdint>
#include <string>

namespace UlvoQXC {

struct LeaseTimes {
  int lease_sec = 10;   // life of the heartbeat lease
  int fence_sec = 6;    // a member that renewed nothing for this long fences
  int margin_sec = 5;   // waited after a lapse before recovery starts
  bool watchdog = false;
};

// The cluster's times as this host keeps them, else from the host's
// settings kept consistent (fence < lease).
LeaseTimes LeaseTimesGet();

// Floors and ceilings of the cluster's times: "" when `t` may be used,
// else the reason in words.
std::string LeaseTimesCheck(const LeaseTimes& t);

// The times the host settings ask for, as they are (defaults for unset or
// unreadable ones); for the creation of a cluster.
LeaseTimes LeaseTimesFromSettings();

// Stores `t` as the cluster's times after LeaseTimesCheck, and keeps them
// on this host. 0; -EINVAL with the reason in `why` when refused; -EIO
// when the store did not take them.
int LeaseTimesStore(const LeaseTimes& t, std::string* why);

// Reads the cluster's times from the store and keeps them on this host.
// 1 when this host's copy changed, 0 when it was current or the store
// holds none, negative when the store could not be read or its values are
// refused (the copy stays).
int LeaseTimesFollowStore();

// Milliseconds of the boot clock (counts suspended time too).
int64_t BootClockMs();
// This boot's id ("" when unreadable).
std::string BootId();

// <root>/run/talvenor/liveness/beat.
std::string BeatStampPath();

// The last acknowledged renewal as the heartbeat wrote it, and since when
// the host holds its lease without a break: the renewal that began the
// run of renewals none of which came a fence time or more after the one
// before ("<boot id> <ms> <since>\n"; a stamp without it counts as held
// since `ms`).
struct BeatStamp {
  std::string boot;
  int64_t ms = 0;
  int lease_sec = 0;  // the granted lease's life; 0 unknown
  // Since when the host holds its lease without a break: the renewal
  // that began the run of renewals none of which came a fence time or
  // more after the one before. A stamp without it counts as held since
  // `ms`.
  int64_t since = 0;
};

// Writes the stamp for a renewal sent at `ms` (boot clock) of a lease
// granted for `lease_sec`, carrying the previous stamp's `since` on when
// the previous renewal is of this boot and less than its fence time old
// now. True when written.
bool BeatStampWrite(int64_t ms, int lease_sec);
// Reads the stamp: false when there is none or it is unreadable.
bool BeatStampRead(BeatStamp* stamp);

// What the fencer makes of the stamp.
enum class LeaseVerdict {
  kOutside,  // the host belongs to no cluster (no host_id setting): it
             // holds no lease and needs none
  kNoLease,  // a member without a readable stamp of this boot: its watch
             // is still starting, died before its first renewal, or the
             // stamp was lost. Treated as not held: no start, no resume,
             // and the fencer fences once the fence time has passed
             // since it started.
  kHeld,     // renewed within the fence time
  kLapsed,   // not renewed within the fence time: fence
};

// The verdict for `stamp` (null: none) at boot-clock time `now_ms` of boot
// `boot`, with fence time `fence_sec`. A stamp from the future (clock
// trouble) counts as held.
LeaseVerdict LeaseJudge(const BeatStamp* stamp, const std::string& boot, int64_t now_ms,
                        int fence_sec);

// The fence time for a stamp of a lease granted for `lease_sec` (0:
// unknown): the cluster's, and never closer than 2 s to the lease's end
// (the times may have grown since the lease was granted).
int FenceSecFor(const LeaseTimes& t, int lease_sec);

// The verdict on this host's own stamp now, with its settings; kOutside
// on a host outside any cluster (no host_id setting).
LeaseVerdict LeaseVerdictNow();

// True when a host with verdict `v` may start or resume a guest and
// write its guests' records: it holds its lease, or it is in no cluster.
bool LeaseAllowsGuests(LeaseVerdict v);

}  // namespace UlvoQXC
