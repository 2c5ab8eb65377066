// The host's own record of the times it fenced itself because its
// supervisor hung and could not be ended (qxc/services/supervisor_watch.h),
// and the hold-out they lead to.
//
// A self-fence counts once per host watch it stopped (per lease given up):
// the watchers that fence for one hung supervisor (the host's unit and the
// guest event service) count once between them, and each start of the
// unit that starts the host watch again and is fenced again counts anew.
// Each is one line of <root>/run/talvenor/self-fences: the boot it
// happened in (the kernel's boot id), the boot clock (ms) and the pid of
// the host watch stopped. Only the fences of the current boot count: a
// reboot ends a process that SIGKILL could not, and the run folder of a
// real host goes with the boot anyway.
//
// Once the host fenced itself kSelfFenceLimit times within
// kSelfFenceWindowSec, it holds itself out of the cluster: the mark
// <root>/run/talvenor/host-held-out (its reason in words) is written, and
// while it is there nothing starts the host watch (a host start, a
// revival, a follower's start or a watcher's start again are refused,
// logged), so the host takes no lease and its guests stay with the
// cluster's recovery. The restarts of the host's unit, which each started
// the host watch again to be fenced again seconds later, so end. Only an
// administrator's start (`tvhostctl start`, HostHeldOutEnd) ends the
// hold-out and forgets the fences.
//
// Thread safety: plain functions over small files; a note reads and
// rewrites the record whole (one watcher fences at a time).
#pragma once

#include <string>

namespace UlvoQXC {

// The self-fences that hold the host out, and the time they fall within.
inline constexpr int kSelfFenceLimit = 3;
inline constexpr int kSelfFenceWindowSec = 600;

// Notes a self-fence now that stopped the host watch `watch_pid` (one
// already noted for that host watch adds nothing). Answers the self-fences
// of this boot within the window, this one included, or a negative errno
// when the record could not be written (-EINVAL for a pid not positive).
// Reaching kSelfFenceLimit writes the hold-out mark and says so in the
// host log and the cluster log.
int SelfFenceNote(int watch_pid);

// The self-fences of this boot within the last kSelfFenceWindowSec.
int SelfFencesRecent();

// True while the host holds itself out (the mark is there).
bool HostHeldOut();

// Why the host holds itself out, in words ("" when it does not).
std::string HostHeldOutReason();

// Ends the hold-out and forgets the self-fences (an administrator's start),
// logged with `tag`. True when the host was held out.
bool HostHeldOutEnd(const std::string& tag);

}  // namespace UlvoQXC
