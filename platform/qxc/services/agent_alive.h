// Signs of life of the agents that keep one writer per disk: the guest
// event service (its fencer and resumer) and the host watch (its
// heartbeat). A process that merely exists is not enough: one stopped by a
// signal or stuck in a deadlock leaves the host without a fencer or a
// renewal while the supervisor still sees its pid.
//
// Each watched loop of such an agent beats (AgentLoopBeat) once per round;
// a thread of the agent (AgentAliveRun) writes the agent's stamp,
// <root>/run/talvenor/alive/<service> ("<pid> <boot-clock ms>"), every
// second while every loop beat within its allowance. The supervisor
// (qxc/services/service_supervisor.h) ends an agent whose stamp is older
// than AgentHungAfterMs (or that wrote none that long after it was first
// seen), so that it is started again.
//
// Thread safety: AgentLoopBeat from any thread; one AgentAliveRun per
// process.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace UlvoQXC {

// The services whose liveness the supervisor watches.
const std::vector<std::string>& AgentsWatchedAlive();

// A loop of this process watched for liveness: `allowance_ms` is the
// longest a round of it may take (its slowest bounded call included).
struct AgentLoop {
  const char* name;
  int64_t allowance_ms;
  std::atomic<int64_t> last_ms{0};  // boot-clock ms of its last beat; 0 none yet
};

// The loop starts a round now.
void AgentLoopBeat(AgentLoop& loop);

// Writes `service`'s stamp every second until `stop` is set, while each of
// `loops` beat within its allowance (a loop that has not beaten yet counts
// from this call). A loop that falls behind is logged once.
void AgentAliveRun(const std::atomic<bool>& stop, const std::string& service,
                   const std::vector<AgentLoop*>& loops);

// How long a watched agent may go without a stamp before it counts as hung.
inline constexpr int64_t AgentHungAfterMs = 10000;

// The age in ms of the stamp process `pid` wrote for `service`; -1 when
// there is none of that process.
int64_t AgentStampAgeMs(const std::string& service, pid_t pid);

// The boot clock in ms (CLOCK_BOOTTIME: it runs on through a suspend).
int64_t AgentClockMs();

}  // namespace UlvoQXC
