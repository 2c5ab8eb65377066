// A guest's record following its instance on this host: what the guest
// event service (tvguestevents) records when a guest's QEMU stops or runs
// without a power call of ours.
//
// Thread safety: a few store requests and one marker file; any thread,
// any process. Callers serialise changes of one guest with the guest lock.
#pragma once

#include <string>

namespace UlvoQXC {

// What this host runs for a guest.
enum GuestInstanceSeen : int {
  kInstSeenNone = -1,      // no domain here, no instance marker
  kInstSeenStopped = 0,    // the domain is defined here and not active
  kInstSeenRunning = 1,    // the domain is active here
  kInstSeenMarkedOnly = 2, // no domain here, the instance marker is set
};

// Makes the record of a guest assigned to this host agree with `seen`:
//   - not running here (kInstSeenNone, kInstSeenStopped) while the record
//     says running: recorded off as a power-off records it (state 0 and
//     "off", no instance marker); a shutdown reason recorded before (a
//     shutdown request's) stays, else the default reason 2 is recorded;
//   - the domain active here while the record says off: recorded running
//     (state 1 and "running", instance marker set).
// Other states (creating, moving) and guests of other hosts are left
// alone, as is a guest only marked running (kInstSeenMarkedOnly).
// 1 when the record changed, 0 when nothing had to, negative when the
// record cannot be read or written.
int vgConfStateFollow(const std::string& id, int seen);

}  // namespace UlvoQXC
