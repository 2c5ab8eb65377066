// The supervisor supervised: the cluster daemon "ulvoqxcd" (program
// tvsupervisor, qxc/services/service_supervisor.h) starts the host's services
// again when they die, and the host watch and the guest event service,
// two of those services, start it again when it dies. So one death of any
// of them leaves nothing down for more than a few seconds, and no service
// waits on an administrator.
//
// Only a death counts: a supervisor that a stop or a pause of the host's
// services ended (no pid file, or on the pause list) stays down.
//
// Thread safety: plain functions; reviving holds the service's lock, so
// two watchers at once start it once.
#pragma once

#include <atomic>

namespace UlvoQXC {

// One look: starts the supervisor again when its daemon died. 1 when it
// was started, 0 when there was nothing to do, negative when the start
// failed.
int SupervisorReviveIfDied();

// Looks every second until `stop` is set; each revival is logged, and so
// is a failed one (then tried again after a back-off up to 30 s).
void SupervisorWatchRun(const std::atomic<bool>& stop);

}  // namespace UlvoQXC
