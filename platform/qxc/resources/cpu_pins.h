// The host cores that the pinned vCPUs of this host's running guests hold.
//
// The pool is the last `pins` CPUs this process may run on (CPU 0 and the
// others first stay with the host and the unpinned guests), `pins` being
// this host's pin capacity (qxc/resources/reservation.h). Each running guest
// with pinned vCPUs holds cores of its own, kept in
// <root>/var/lib/talvenor/qxc/cpu_pins.json; a guest whose reservation on
// this host holds no pins any more holds no core either (its entry goes at
// the next take).
//
// Thread safety: any thread, any process (an flock of the record).
#pragma once

#include <string>
#include <vector>

namespace UlvoQXC {

// `count` cores of the pool for the guest (the ones it already holds
// first). 0 with the cores in ascending order; -ENOSPC when the pool has
// not that many free; other negative on failure.
int GuestPinCoresTake(const std::string& guest, int count, std::vector<int>& cores);

// Gives the guest's cores back (none held: nothing).
void GuestPinCoresRelease(const std::string& guest);

}  // namespace UlvoQXC
