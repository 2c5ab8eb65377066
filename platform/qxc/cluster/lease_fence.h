// The times of a member's lease and of its self-fencing, and the stamp
// through which the heartbeat tells the fencer of its last renewal.
//
// The heartbeat (qxc/cluster/liveness.h) writes, after every renewal the
// store acknowledged, the boot clock reading taken just before the request
// went out into <root>/run/talvenor/liveness/beat ("<boot id> <ms>\n").
// The store counts the lease's life from a later moment, so a member whose
// newest stamp is older than the fence time still holds its lease for at
// least lease time minus fence time: the fencer (guestlib/instance/
// guest_fence.h), which reads the stamp and not the heartbeat process,
// stops the guests others could start before the lease lapses. A watcher
// that sees the lease gone waits the fence margin more before recovering
// the member's guests.
//
// Host settings (host.conf): liveness_lease_sec (10), liveness_fence_sec
// (6, kept between 2 and the lease time minus 2), liveness_fence_margin_sec
// (5), liveness_watchdog ("1" arms /dev/watchdog in the fencer; off by
// default).
//
// Thread safety: plain functions; the stamp is written whole (rename).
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

// The times from the host's settings, kept consistent (fence < lease).
LeaseTimes LeaseTimesGet();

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
  int64_t since = 0;
};

// Writes the stamp for a renewal sent at `ms` (boot clock), carrying the
// previous stamp's `since` on when the previous renewal is of this boot
// and less than the fence time old now. True when written.
bool BeatStampWrite(int64_t ms);
// Reads the stamp: false when there is none or it is unreadable.
bool BeatStampRead(BeatStamp* stamp);

// What the fencer makes of the stamp.
enum class LeaseVerdict {
  kNoLease,  // no stamp of this boot: the host never held a lease since it
             // started (outside a cluster, or its watch is still starting)
  kHeld,     // renewed within the fence time
  kLapsed,   // not renewed within the fence time: fence
};

// The verdict for `stamp` (null: none) at boot-clock time `now_ms` of boot
// `boot`, with fence time `fence_sec`. A stamp from the future (clock
// trouble) counts as held.
LeaseVerdict LeaseJudge(const BeatStamp* stamp, const std::string& boot, int64_t now_ms,
                        int fence_sec);

// The verdict on this host's own stamp now, with its settings; kNoLease
// on a host outside any cluster (no host_id setting).
LeaseVerdict LeaseVerdictNow();

}  // namespace UlvoQXC
