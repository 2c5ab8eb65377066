// Guest instances of the guest core: real QEMU guests run by this host's
// own libvirt daemon (qxc/services/libvirt_env.h), defined from the guest's records
// (guestlib/records/guest.h): creation and power of the domain, its state
// and QEMU process, the resource check of a host, and the image format a
// domain declares for each disk.
//
// Every call answers 0 on success and a negative value on failure (the
// codes named per call); nothing is thrown. Each call named in the failure
// switch (qxc/store/faults.h) can be made to fail with its name.
//
// Thread safety: each call is a few store requests, file operations or
// daemon calls; any thread, any process.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

#include "guestlib/records/guest.h"

namespace UlvoQXC {

// Defines and starts the guest's domain: 0, or -2 daemon failure, -3 a disk
// missing, -4 a vNIC missing, -5 already running, -6 ... -9 refusals, -10
// an ISO file the user who named it may no longer read (logged with her
// name and the file).
int vgInstCreate(const std::string& id);
// 1 running, 7 suspended (paused), 5 shut off (or no domain), negative
// only when the daemon cannot answer.
int vgInstDetailStatus(const std::string& id);
// ACPI power button; -2 refused.
int vgInstShutdown(const std::string& id);
int vgInstReboot(const std::string& id);
int vgInstDestroy(const std::string& id);
int vgInstReset(const std::string& id);
// 0 when the guest has an active domain here (state and reason out).
int vgInstVMStatus(const std::string& id, int& state, int& reason);
// The pid of the guest's QEMU process (the driver's pid file), or -1.
int vgInstPid(const std::string& id);
// Fills `checks` with the failed VMCHECK codes (empty: the guest fits).
int vgCheckResource(const std::string& id, const std::string& host_id, std::vector<int>& checks);
int vgResPrepare(const std::string& id, bool flag, Json::Value& boot_params);
int vgResDestroy(const std::string& id, bool flag);

// The image format a guest's domain declares for the disk, "raw" or
// "qcow2": its record's alone (qxc/storage/disk_format.h), never read from
// the file, so that a guest writing into its raw disk never changes how
// the disk is read. "" without a readable record or with another format.
std::string vDiskImageFormat(const std::string& id);

}  // namespace UlvoQXC
