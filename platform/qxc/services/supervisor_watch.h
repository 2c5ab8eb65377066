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
// Thread safety: plain functions; reviving holds the service's lock, so
// two watchers at once start it once.
#pragma once

#include <atomic>
#include <cstdint>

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

// Looks every second until `stop` is set; each revival is logged, and so
// is a failed one (then tried again after a back-off up to 30 s).
void SupervisorWatchRun(const std::atomic<bool>& stop);

}  // namespace UlvoQXC
