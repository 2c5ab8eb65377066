// Live migration of a running guest between the hosts' own libvirt daemons,
// and the cluster-record helpers the migration handler relies on: the
// destination mark, the host-local state check, the migration limit, the HA
// host list and the USB hot-unplug.
//
// A live migration is peer to peer: this host's daemon connects to the
// destination's daemon over TLS (qemu+tls://<Host ip>/system?pkipath=<this
// host's certificate folder>; both present certificates of the cluster's
// CA, qxc/ca/cluster_ca.h; the destination's daemon listens in its own network
// namespace, see qxc/services/libvirt_env.h) and leaves the domain defined there and
// undefined here. No disk is copied: each disk keeps its one file in its
// repository, opened directly on the repository's host and through that
// host's export elsewhere (qxc/export/disk_export.h). Disk and boot files in the domain are written relative to
// the destination's host root: the destination's migration hook
// (qxc/services/libvirt_env.h) puts its own root in front of them.
//
// Records: the destination mark is the member "migrate_dest" of the guest's
// configuration object (Guest/<id>).
//
// Every call answers 0 on success and a negative value on failure; nothing
// is thrown. Each call can be made to fail by the failure switch
// (qxc/store/faults.h) under its own name.
//
// Thread safety: each call is a few store requests or daemon calls (virsh,
// a process of its own); any thread, any process.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "qxc/local/run.h"

namespace UlvoQXC {

// Migration limit of a guest: `limited` non-zero means the guest may not
// migrate now; `migrating` is the number of this host's guests already in
// migration (state 6).
struct MIGRATION_LIMIT {
  int32_t limited = 0;
  int32_t migrating = 0;
};

// Fills `limit`: limited when this host already migrates host setting
// migration_limit guests (default 4) other than `guest_id`. 0, or negative
// when the records cannot be read or an id is not a UUID.
int vgInstMigrationLimitCheck(const std::string& guest_id, const std::string& host_id,
                              MIGRATION_LIMIT& limit);

// Destination mark. Set/Clear: 0 or negative (-ENOENT no such guest).
// Get: 0 with the host while a destination is recorded, -2 when none is,
// -1 on failure.
int vgConfMigrateDestSet(const std::string& guest_id, const std::string& host_id);
int vgConfMigrateDestGet(const std::string& guest_id, std::string& host_id);
int vgConfMigrateDestClear(const std::string& guest_id);

// True while this host still holds the guest's local state: a domain
// definition or an instance marker (qxc/services/instance.h). A daemon that cannot
// be asked counts as holding it.
bool vgConfStateLocalExist(const std::string& guest_id);

// HA host list: -2 when the guest belongs to an HA group (HAGroup records,
// member "guests") whose "hosts" do not name `host_id`; -1 when the records
// cannot be read or an id is not a UUID; 0 otherwise.
int haCheckInHostList(const std::string& guest_id, const std::string& host_id);

// Re-sizes the standby room of an edited HA guest on its HA hosts
// (qxc/failover/standby_reserve.h): 0 when every host holds it (or the guest
// has no HA); -1 with `failures` naming, per host, the failed VMCHECK codes
// of the hosts that cannot (the failure switch's "out" object fills
// `failures` too).
int haHostResEdit(const std::string& guest_id, std::map<std::string, std::vector<int>>& failures);

// Detaches one USB device from the guest's instance on this host. Devices
// are names in the guest record (member usbs), not host hardware: 0 for a
// non-empty name of a guest that exists, negative otherwise.
int UsbHotUnplug(const std::string& guest_id, const std::string& usb);

// Migrates the running guest to `host_id` (live, persistent, undefined
// here; each disk given the source the destination reaches it by, nothing
// copied). On success the guest record names `host_id`, its
// state moves 6 -> 1, the destination mark is gone and this host's
// instance marker is cleared. On failure (-1) the guest keeps running here
// and its record is not touched. -EINVAL for ids that are not UUIDs or a
// destination without a usable address.
int vgInstMigrate(const std::string& guest_id, const std::string& host_id);

// On the destination before a live migration: starts this host's daemon
// (the source's connects to it) and asks for the exports of the guest's
// disks that lie in other hosts' repositories, waiting until they are
// announced (qxc/export/disk_export.h). Only for a guest whose destination mark
// names this host; 0 otherwise too. Negative when a record cannot be read
// or an export is not announced in time.
int vgMigratePrepareDisks(const std::string& guest_id);


// The text written in place of this host's root in a migrating domain, and
// the destination's own root put back by its migration hook.
inline constexpr char kMigrateRootMark[] = "@@TALVENOR_ROOT@@";

}  // namespace UlvoQXC
