// Self-fencing of this host's guests: the fencer of the guest event
// service (guestlib/instance/guest_events.h), which runs whenever libvirtd
// runs and does not depend on the host watch daemon that renews the
// heartbeat lease (qxc/failover/liveness.h).
//
// The fencer reads the heartbeat's stamp (qxc/cluster/lease_fence.h) four
// times a second. While the lease is not renewed within the fence time
// (the watch daemon died, was stopped, or the host lost the store) it
// stops every active domain that others could start elsewhere once the
// lease lapses: a guest of an HA group, or a domain with a disk of another
// host (an export, protocol nbd) unless it is the current instance of a
// guest only this host may run. Such a guest (of no HA group, its record
// naming this host, running, no migration under way, and the generation
// of the domain here; read while the lease was held) keeps its export,
// which admits no other host while the record stays so: it pauses while
// the export is out of reach, or runs on, and the resumer lets it run on
// once the lease is back (guest_resume.h). In a cluster of one (the last
// member count read while the lease was held) no other member could start
// any of them: they run on. A member without a stamp of this boot (its watch never
// renewed, or the stamp was lost) counts as lapsed once the fence time has
// passed since the fencer started.
//
// Each pass first asks the libvirt daemon to destroy them, on a thread of
// its own, and waits for it at most 1 s; then every such domain's QEMU
// that still runs (libvirt's pid file under the host root; the process's
// command line names the guest) is killed with SIGKILL and seen gone. So a
// stopped, stuck or dead libvirt daemon delays no fencing. Every failure
// of a pass is logged (the same failure again at most every 5 s).
//
// The fence loop itself never waits on the store: the HA guests, the
// guests only this host may run and the member count are read by a second
// thread while the lease is held (every 5 s: a guest started since is
// fenced) and kept in <root>/run/talvenor/liveness/fence-guests (one id a
// line), fence-kept ("<id> <generation>" a line) and fence-members, for a
// fencer that starts during an outage. Each stop is
// logged at once and written to the cluster log once the store answers
// again. A host outside any cluster fences nothing. While the lease is not
// held this host also starts no guest (guestlib/instance/guest_instance.h,
// vgInstCreate), resumes none and records no guest's stop (guest_events.h).
//
// With host setting liveness_watchdog "1" (off by default, never on in
// tests: the kernel resets the machine) the fencer also keeps
// /dev/watchdog armed with a timeout of lease minus fence time (at least
// 1 s), fed while the lease is held and after each fencing pass that left
// nothing to fence: a host whose fencing hangs resets before its lease
// lapses. A clean stop disarms it.
//
// Every guest the fencer stops is noted to run again once the fault is
// over (qxc/failover/guest_run_again.h), and a thread of the fencer starts
// the guests so marked for this host once the lease is held again.
//
// The fencer's loop beats for the liveness watch (GuestFenceLoop,
// qxc/services/agent_alive.h).
//
// Thread safety: one GuestFenceRun per process.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "qxc/services/agent_alive.h"

namespace UlvoQXC {

// Runs the fencer until `stop` is set; `lease_back` is called (from the
// fencer's thread) each time the lease is held again after a lapse.
void GuestFenceRun(const std::atomic<bool>& stop, const std::function<void()>& lease_back);

// The fencer's loop as the liveness watch sees it.
AgentLoop& GuestFenceLoop();

// Fences at once without the fencer (the supervisor, when the guest event
// service cannot run): every QEMU here the fencer would stop on a lapse,
// by the lists it last wrote down, is killed and noted to run again. The
// number killed; -1 when one still runs.
int GuestFenceNow();

// True when the active domain's definition `xml` reaches a disk through
// another host's export.
bool GuestFenceXmlRemoteDisk(const std::string& xml);

}  // namespace UlvoQXC
