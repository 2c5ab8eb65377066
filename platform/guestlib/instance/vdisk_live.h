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
// -ERANGE for a size below the current one (nothing is shrunk); 0 without
// any change for the current size; -EBUSY while the disk's guest runs on
// another host (it reaches the file through the disk export).
int vDiskResize(const std::string& id, unsigned long long size);

// Loads the disk on this host (its file must exist): -ENOENT otherwise.
int vDiskLoad(const std::string& id);
// Unloads it: -ENOENT for an unknown disk, -EBUSY while its guest runs here.
int vDiskUnload(const std::string& id);

// Moves the vNIC to another network: `network_id` a UUID, or "" to leave it
// unconnected. -EINVAL for another text, -ENOENT for an unknown vNIC.
int VNicDoChangeNetwork(const std::string& vnic_id, const std::string& network_id);

}  // namespace UlvoQXC
