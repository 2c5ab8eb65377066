// The guest event service of a host (program tvguestevents). Listens to
// the lifecycle events of this host's libvirt daemon and makes the Guest
// record of a guest of this host follow its QEMU: a guest that shut itself
// down, crashed, failed or was destroyed is recorded off as a power-off
// records it (guestlib/instance/guest_follow.h). At each connection to the
// daemon (the service's start, the daemon's restart) every guest of this
// host is compared with what the daemon runs, as events may have been
// missed; stale domains and live moves left open are settled by
// qxc/failover/domain_reconcile.h (a domain running here whose record
// names another host is destroyed, never resumed, with a cluster-log line;
// a move whose source died is finished or rolled back), while a record
// naming this host whose guest another host runs is left to that host. The
// same comparison runs whenever this host's lease is held again after a
// lapse, and every 15 s for the guests granted something here that run
// nothing here.
// The service also runs the fencer (qxc/failover/guest_fence.h) and
// the resumer of guests paused by a lost disk export
// (qxc/failover/guest_resume.h), and starts the host's service
// supervisor again when it dies (qxc/services/supervisor_watch.h).
//
// Started by the service manager with libvirtd (qxc/services/service.h, service
// "guestevents").
#pragma once

namespace UlvoQXC {

// Runs the service in the calling process until SIGTERM or SIGINT (it
// takes both, and ignores SIGPIPE): 0 then, 1 when libvirt offers no event
// loop. Once per process, from its main thread.
int GuestEventsRun();

}  // namespace UlvoQXC
