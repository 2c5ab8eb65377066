// A guest's export proxy on this host, for the guest's own disks
// (qxc/export/export_proxy.h over the disks' places, qxc/export/disk_export.h,
// and the guest's QEMU ids, qxc/guest/guest_ids.h).
//
// Thread safety: plain functions.
#pragma once

#include <string>
#include <vector>

namespace UlvoQXC {

// Before guest `guest_id`'s QEMU opens `disks` on this host: its proxy
// serves each of them that this host reaches through an export (their
// exports must admit this host already: DiskExportRequest). No proxy is
// started when none is. 0; -ENOENT for an unknown disk; the proxy's error
// otherwise (logged).
int GuestProxyReady(const std::string& guest_id, const std::vector<std::string>& disks);

// The <source> of network disk `disk` in guest `guest_id`'s domain on a
// host whose root is written as `root_mark` ("" for this host's root): its
// proxy's socket there.
std::string GuestProxySourceXml(const std::string& guest_id, const std::string& disk,
                                const std::string& root_mark = "");

// The guest's QEMU ended here (or never started): its proxy ends too.
void GuestProxyEnd(const std::string& guest_id);

}  // namespace UlvoQXC
