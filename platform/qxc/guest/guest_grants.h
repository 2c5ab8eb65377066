// What a guest's QEMU may open on this host beyond its own private folders:
// granted to the guest's own ids (qxc/guest/guest_ids.h), never to an
// account other guests share, and taken back when its QEMU ends here.
//
// Each grant is written down first in the guest's ledger on this host
// (<root>/var/lib/talvenor/qxc/grants/<guest>, root's, 0600): the folders
// and files holding an ACL entry for its uid and the files it owns. Revoke
// takes every entry off and gives the owned files back to root; an id is
// the guest's alone, so every entry of it is the guest's.
//
// Thread safety: plain functions; calls for one guest are serialised by the
// callers (power-on, migration, the event service).
#pragma once

#include <string>
#include <vector>

namespace UlvoQXC {

class LocalDiskHolds;  // qxc/export/local_disk.h

// Lets the guest's QEMU search every folder on the way to `file` (the
// folder holding it included). False when the guest has no ids or a folder
// cannot be granted (logged).
bool GuestGrantSearch(const std::string& guest_id, const std::string& file);

// Lets the guest's QEMU read `file` (an ACL entry r on it, search on the
// way): files every QEMU reads, such as TLS certificates and keys. False
// when it cannot be granted.
bool GuestGrantRead(const std::string& guest_id, const std::string& file);

// Lets the guest's QEMU read and write `file` (a disk file of a local
// repository) through an ACL entry, its folders searchable.
bool GuestGrantReadWrite(const std::string& guest_id, const std::string& file);

// Makes `file` (a regular file of the guest's own: its NVRAM, its copies
// of ISO images and boot files) the guest's: owned by its ids, 0600, and
// its folders searchable. False when it is not a plain file or cannot be
// given.
bool GuestGrantOwn(const std::string& guest_id, const std::string& file);

// Gives the guest's QEMU disk `disk` of this host's repository, whose
// file is `file`, as a loop device of its own (qxc/export/local_disk.h):
// the device's node owned by its ids (0600), the disk's link naming it.
// The device is detached when the grants are revoked (once no process
// holds it). With `holds`, this process holds the device open until the
// QEMU has it (LocalDiskHolds). False when it cannot be given (logged).
bool GuestGrantLoopDisk(const std::string& guest_id, const std::string& disk,
                        const std::string& file, LocalDiskHolds* holds = nullptr);

// Grants what every QEMU of the guest reads on this host: the folders of
// the daemon's run and state places, the migration TLS files (those
// present) and, where guests run with KVM (qxc/guest/guest_accel.h), read
// and write of /dev/kvm. Never the disk-export client files: only the export proxies
// read them. False when one cannot be granted.
bool GuestGrantHostFiles(const std::string& guest_id);

// Takes back everything the ledger of `guest_id` holds: ACL entries of its
// uid removed, owned files root's again (0600), its loop devices detached
// (each waited for a few seconds while a process still holds it; one
// still held then is left to the export service, which detaches it once
// it is let go), the ledger gone. Quiet when there is none.
void GuestGrantsRevoke(const std::string& guest_id);

// The guests with a ledger here (the event service looks at each of them
// at its start and revokes the grants of those not running here).
std::vector<std::string> GuestGrantLedgers();

}  // namespace UlvoQXC
