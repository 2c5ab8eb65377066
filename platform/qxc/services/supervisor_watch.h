// The supervisor supervised: the cluster daemon "ulvoqxcd" (program
// tvsupervisor, qxc/services/service_supervisor.h) starts the host's services
// again when they die, and the host watch and the guest event service,
// two of those services, start it again when it dies. So one death of any
// of them leaves nothing down for more than a few seconds, and no service
// waits on an administrator.
//
// A hang counts too: the supervisor writes a stamp every second while its
// looks go round (qxc/services/agent_alive.h, service "ulvoqxcd"); one
// whose stamp is older than host setting supervisor_hung_sec (60 s by
// default; 0 never) is ended (SIGKILL, logged and told to the cluster log)
// and so started again.
//
// Otherwise only a death counts: a supervisor that a stop or a pause of the
// host's services ended (no pid file, or on the pause list) stays down.
//
// A hung supervisor that SIGKILL does not end within 5 s (stuck in the
// kernel, say) leaves the host with nothing that starts a dead fencer
// again: a watcher asked to (`fence_when_unended`) then fences the host
// itself as the supervisor does while the fencer cannot run (the fence it
// gives, GuestFenceNow of qxc/failover: the QEMUs another member could
// start are ended and noted to run again)
// and stops the host watch, so the lease lapses and the others recover
// them; once a supervisor that gives signs of life runs again, that
// watcher starts the host watch again. Each such self-fence is noted
// (qxc/services/self_fence.h): after kSelfFenceLimit of them within
// kSelfFenceWindowSec the host holds itself out (no host watch, no lease,
// said in the host log and the cluster log) until an administrator's
// start, and the watch feeds the watchdog on while it is held out.
//
// The main process of the host's systemd unit also feeds the service
// manager's watchdog (qxc/services/service_notify.h): "WATCHDOG=1" at each
// look that finds the supervisor well (its stamp fresh, or none running
// and none to start), never while it is hung or does not start. A hung
// supervisor that cannot be ended so has the unit started again.
//
// Thread safety: plain functions; reviving holds the service's lock, so
// two watchers at once start it once.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace UlvoQXC {

// What a watcher saw of the supervisor's process: its pid, when it was
// first seen (boot-clock ms), and whether it was ended as hung.
struct SupervisorSeen {
  int pid = 0;
  int64_t first_ms = 0;
  bool killed = false;
};

// The seconds the supervisor may give no sign of life (0: not watched).
long SupervisorHungSec();

// One look for a hang: ends the supervisor (SIGKILL) when it gave no sign
// of life for SupervisorHungSec(). True when it was ended now.
bool SupervisorEndIfHung(SupervisorSeen* seen);

// One look: starts the supervisor again when its daemon died. 1 when it
// was started, 0 when there was nothing to do, negative when the start
// failed.
int SupervisorReviveIfDied();

// True when the supervisor gives signs of life: it runs and its stamp (or,
// while it wrote none, the time since `seen` first saw it) is within
// SupervisorHungSec() (any age when that is 0), or none runs.
bool SupervisorWell(const SupervisorSeen& seen);

// What a watcher does besides reviving the supervisor.
struct SupervisorWatchOptions {
  // The fence to run when a hung supervisor does not end (above; none:
  // only logged).
  int (*fence_when_unended)() = nullptr;
  // Feed the service manager's watchdog through this notify socket ("" none)
  // at each look that finds the supervisor well.
  std::string watchdog_socket;
};

// Looks every second until `stop` is set; each revival is logged, and so
// is a failed one (then tried again after a back-off up to 30 s).
void SupervisorWatchRun(const std::atomic<bool>& stop);
void SupervisorWatchRun(const std::atomic<bool>& stop, const SupervisorWatchOptions& options);

}  // namespace UlvoQXC
