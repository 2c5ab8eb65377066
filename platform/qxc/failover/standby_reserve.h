// Standby room of HA guests: every host of a guest's HA host list other
// than the one running it keeps room (reservation application 2,
// qxc/resources/reservation.h) for the guest's memory requirement, vCPUs and
// pins, so that a takeover finds it. The room becomes the guest's running
// room when it starts there.
//
// Thread safety: plain functions; a few store requests each.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace UlvoQXC {

// Reserves the guest's standby room on each of `hosts` except the one that
// runs it. A host that cannot hold it keeps nothing for it and is named in
// `failures` with its failed checks (301 memory, 302 CPUs; empty when the
// host cannot be asked). 0 when every host holds it; -3 with `failures`;
// -1 for a guest that cannot be read.
int haStandbyReserve(const std::string& guest_id, const std::vector<std::string>& hosts,
                     std::map<std::string, std::vector<int>>& failures);

// Releases the guest's standby room on every member. 0; negative when a
// member's reservations cannot be changed.
int haStandbyRelease(const std::string& guest_id);

}  // namespace UlvoQXC
