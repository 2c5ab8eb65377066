// Virtual disks and vNICs where a guest running on this host is concerned:
// growing a disk (qemu-img, or the running guest's block device), loading
// and unloading a disk on this host, and moving a vNIC to another network
// (at once on the running guest where the daemon can). The disk records
// and listings (guestlib/records/vdisk.h) and the instance calls
// (guestlib/instance/guest_instance.h) are reachable through this header.
//
// Every call answers 0 on success and a negative value on failure; nothing
// is thrown. Each call can be made to fail through the failure switch
// (qxc/store/faults.h) with its own name.
//
// Thread safety: each call is a few store requests, file operations or
// child programs; any thread, any process.
#pragma once

#include <string>

#include "guestlib/instance/guest_instance.h"
#include "guestlib/records/vdisk.h"

namespace UlvoQXC {

// Grows the disk to `size` bytes and records the size: qemu-img on the file,
// or the guest's block device when the disk's guest runs on this host.
// A disk whose guest runs on another host (through this host's export)
// gets room in its file for the new size (a qcow2 image sparse room, a raw
// file its new size), served by the export, and the size recorded: its
// guest's host then grows the disk live (vDiskGrowLive). -ERANGE for a
// size below the current one (nothing is shrunk); 0 without any change for
// the current size; -EBUSY while the disk's guest migrates.
int vDiskResize(const std::string& id, unsigned long long size);

// On the host running the disk's guest, after the disk's repository host
// grew it (vDiskResize there): the guest's proxy takes the export's new
// room and the guest's QEMU grows the disk to `size` bytes (a qcow2 image
// inside the room; a raw disk once its NBD client connected again and saw
// the export's new size), which the guest sees at once. 0 with nothing to do where the guest does not run
// here or the disk lies in this host's repository; -EIO on failure.
int vDiskGrowLive(const std::string& guest_id, const std::string& id, unsigned long long size);

// Makes the disk reachable from this host. In a repository of this host:
// its file is there (a regular file), else -ENOENT. In another host's:
// asks that host for the disk's export (vDisk part "export_want") and
// waits until the export admits this host (DiskExportRequest; host setting
// diskexport_wait); the request stays until vDiskUnload. -ENOENT for an
// unknown disk; -EBUSY while its guest runs or migrates on another host or
// another host asked for the export (one writer); -ETIMEDOUT when the
// repository's host exported nothing (its request is withdrawn); -EIO
// without this host's id or export client certificate.
int vDiskLoad(const std::string& id);
// Withdraws this host's request for the disk's export (nothing to do for a
// disk of this host's repositories): the repository's host stops admitting
// this host. -ENOENT for an unknown disk, -EBUSY while its guest runs here.
int vDiskUnload(const std::string& id);

// Moves the vNIC to another network: `network_id` a UUID, or "" to leave it
// unconnected. -EINVAL for another text, -ENOENT for an unknown vNIC.
int VNicDoChangeNetwork(const std::string& vnic_id, const std::string& network_id);

}  // namespace UlvoQXC
