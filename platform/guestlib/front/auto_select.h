// Host choice for a guest that has none: the live host with the most free
// memory that can hold the guest.
//
// A host's free memory is what vgCheckMemoryResource (qxc/resources/mem_check.h)
// reports, for another member bounded by the free memory and processors it
// publishes with its heartbeat (qxc/failover/liveness.h; a member without figures,
// marked inaccessible or in maintenance is not chosen); the guest needs its memory plus the
// hypervisor's share (GuestMemoryRequirementCalc of qxc/resources/reservation.h).
//
// Thread safety: plain functions; each call reads the store and probes the
// hosts' web ports.
#pragma once

#include <string>

namespace UlvoTalvenor {
namespace GuestAction {

// Picks, among the cluster's live hosts (web port answering), the one with
// the most free memory on which the guest's memory and processors fit
// (vgCheckMemoryResource), records it as the guest's host (under the
// guest's record lock, which a power-on holds: only while the guest is off)
// and gives its id in `host_id`. 0 on success; -2 when no host fits (the
// request's reason says what the guest needs), -1 when the guest's record
// cannot be read or written; nothing is recorded then.
int AutoSelectHost(const std::string& guest_id, std::string& host_id);

}  // namespace GuestAction
}  // namespace UlvoTalvenor
