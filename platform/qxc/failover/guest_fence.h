// Self-fencing of this host's guests: the fencer of the guest event
// service (guestlib/instance/guest_events.h), which runs whenever libvirtd
// runs and does not depend on the host watch daemon that renews the
// heartbeat lease (qxc/failover/liveness.h).
//
// The fencer reads the heartbeat's stamp (qxc/failover/lease_fence.h) four
// times a second. While the lease is not renewed within the fence time
// (the watch daemon died, was stopped, or the host lost the store) it
// destroys, through this host's libvirt daemon, every active domain that
// others would start elsewhere once the lease lapses: a domain with a disk
// of another host (an export, protocol nbd) or a guest of an HA group.
// The fence loop itself never waits on the store: the HA guests are read
// by a second thread while the lease is held and kept in
// <root>/run/talvenor/liveness/fence-guests, one id a line, for a fencer
// that starts during an outage. Each destroy is logged at once and written
// to the cluster log once the store answers again. A host outside any
// cluster, or without a stamp of this boot (its watch not started yet),
// fences nothing. While the lease is lapsed this host also starts no guest
// (guestlib/instance/guest_instance.h, vgInstCreate) and records no guest's
// stop (guest_events.h).
//
// With host setting liveness_watchdog "1" (off by default, never on in
// tests: the kernel resets the machine) the fencer also keeps
// /dev/watchdog armed with a timeout of lease minus fence time (at least
// 1 s), fed while the lease is held and after each fencing pass that left
// nothing to fence: a host whose fencing hangs resets before its lease
// lapses. A clean stop disarms it.
//
// Thread safety: one GuestFenceRun per process.
#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace UlvoQXC {

// Runs the fencer until `stop` is set; `lease_back` is called (from the
// fencer's thread) each time the lease is held again after a lapse.
void GuestFenceRun(const std::atomic<bool>& stop, const std::function<void()>& lease_back);

// True when the active domain's definition `xml` reaches a disk through
// another host's export.
bool GuestFenceXmlRemoteDisk(const std::string& xml);

}  // namespace UlvoQXC
