// Memory check of a host for a guest: what the host can still give.
//
// A host's memory is its Host record's `ram_size` (KiB, MemTotal) less the
// memory its guest reservations hold (qxc/resources/reservation.h), for this host
// and any other member alike.
//
// Can be made to fail through the failure switch (qxc/store/faults.h) under the
// name "vgCheckMemoryResource": R is returned and "out" {"available": MiB}
// fills the available memory.
//
// Thread safety: plain function; any thread.
#pragma once

#include <string>

namespace UlvoQXC {

// Whether host `host_id` can give `memory_mib` MiB to a guest of `vcpu_num`
// processors: 1 when it can, 0 when it cannot, negative when the Host
// record or the reservations cannot be read (or the arguments are
// negative). `available` gets the MiB the host can still give (at least 0).
// `other` is reserved and must be "".
int vgCheckMemoryResource(int vcpu_num, long long memory_mib, const std::string& host_id,
                          const std::string& other, long long& available);

}  // namespace UlvoQXC
