// HA settings of one guest as the front changes them: protect a guest with
// a group of hosts, change its hosts, and the pause test of the evacuation
// (haDisable is in guestlib/instance/guest_ops.h, haCheckInHostList in
// qxc/migration/migrate.h). The groups themselves are the HAGroup records of
// qxc/failover/ha.h (object {"hosts", "guests"}, part state "normal" | "pause").
//
// A host can take a guest unless its Host object names fewer resources
// than the guest needs: `physical_cpu_cores` (when present) times four
// below the guest's `vcpu_num` gives kCheckCpu, `ram_size` (MiB, when
// present) below the guest's `vram_size` gives kCheckMemory. A guest one of
// whose vDisk records has "legacy_format" true stores data in the older
// format. The group's hosts then keep the guest's standby room
// (qxc/failover/standby_reserve.h); the failure switch "haHostResReserve"
// makes that fail for every host.
//
// Thread safety: plain functions; each is a few store requests. Of several
// enables of one guest at once (any threads, processes or hosts) at most one
// makes a group: the group is stored in one transaction with the guest's
// claim (qxc/failover/ha_claim.h), and the others answer -1 as for a guest
// already protected, leaving nothing stored or reserved. Each edit writes
// the group as it is then (compared).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "guestlib/records/guest.h"
#include "qxc/failover/ha.h"

namespace UlvoQXC {

// (host id, the checks it failed), for the hosts that cannot take a guest.
using HAHostErrs = std::vector<std::pair<std::string, std::vector<VMCHECK>>>;

// Protects `info.guest_id` with the hosts `info.ha_hosts` (a new group in
// state normal). 0; -2 when the reservation failed after the group was
// stored (`errs` names the hosts); -3 when hosts cannot take the guest
// (`errs` names them, nothing stored); -4 when a disk of the guest is in
// the older format; -1 otherwise (no such guest, already protected, also
// by an enable of the guest that came first at the same moment, not
// maxHosts() distinct known hosts, store failure).
int haEnable(HAInfo& info, HAHostErrs& errs);

// Adds and removes hosts of the guest's group; the result must have
// maxHosts() hosts. 0; -2 reservation failed after the edit; -3 an added
// host cannot take the guest (nothing stored); -1 otherwise.
int haEdit(const std::string& guest_id, const std::vector<std::string>& add,
           const std::vector<std::string>& del, HAHostErrs& errs);

// The group protecting each guest that one protects (guest id -> group
// id), from the groups' own guest lists: a guest record's optional
// ha_group_id is not kept by the core, which names the group in the group.
// 0; -1 when the groups cannot be read.
int haGroupsByGuest(std::map<std::string, std::string>& by_guest);

// 1 when the group (an HAInfo's ha_group_id) is paused, 0 when not,
// negative on failure.
int haIsPaused(const std::string& ha_group_id);

}  // namespace UlvoQXC
