// The supervisor of a host's services, run as the cluster daemon
// "ulvoqxcd" (program tvsupervisor): a service that QXCServiceManage started
// and whose daemon died (no stop, no pause) is started again, at once the
// first time, then after a back-off that doubles from 1 s up to 30 s while
// it keeps dying; one that has run for 60 s since its last restart starts
// afresh. Every restart is logged; from the second in a row on, the
// cluster log says so too (at most once per 10 minutes and service).
// The supervisor itself is started again by the host watch and the guest
// event service when it dies (qxc/services/supervisor_watch.h).
//
// The agents that keep one writer (AgentsWatchedAlive: the guest event
// service with the fencer and the resumer, the host watch with the
// heartbeat) are watched for life, not only for death: one whose stamp
// (qxc/services/agent_alive.h) is older than AgentHungAfterMs, or that wrote
// none that long after it was first seen with its pid, is ended with
// SIGKILL and so started again. When the guest event service cannot be
// had again (it does not end, or does not start), the fencer of this host
// is missing: the fence hook (SetFenceHook) is called with true every look
// while that lasts, and once with false when it runs again.
//
// Thread safety: a ServiceSupervisor is used by one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>

namespace UlvoQXC {

class ServiceSupervisor {
 public:
  using Clock = std::chrono::steady_clock;

  // One look at the host's services at `now`: every service that died
  // (QXCServicesDied) and whose back-off has passed is started again
  // (QXCServiceRevive). The number of services started again.
  int Tick(Clock::time_point now);

  // The restarts in a row of `service` so far (0 when it runs steadily).
  int Streak(const std::string& service) const;

  // What fences this host while its fencer cannot run (see above).
  void SetFenceHook(std::function<void(bool fence)> hook) { fence_hook_ = std::move(hook); }

 private:
  // Ends the watched agents that gave no sign of life; true while the
  // guest event service is missing for good (hung and not ended, or not
  // started again).
  bool CheckAlive(Clock::time_point now);

  struct Watched {
    int pid = 0;
    Clock::time_point first{};   // when this pid was first seen
    Clock::time_point killed{};  // when it was ended as hung; {} none
  };
  std::map<std::string, Watched> watched_;
  std::function<void(bool)> fence_hook_;
  bool fencing_ = false;
  struct Track {
    int streak = 0;
    Clock::time_point next_try{};
    Clock::time_point last_start{};
    Clock::time_point last_cluster_log{};
    bool logged_to_cluster = false;
  };
  std::map<std::string, Track> tracks_;
};

// The wait before the next restart after `streak` restarts in a row.
std::chrono::seconds SupervisorBackoff(int streak);

// Runs the supervisor until `stop` is set: a look every 500 ms, with
// `fence_hook` as its fence hook; each look beats SupervisorLoop(), whose
// stamp (qxc/services/agent_alive.h, service "ulvoqxcd") those who watch
// the supervisor check (qxc/services/supervisor_watch.h). 0 at the end.
int ServiceSupervisorRun(const std::atomic<bool>& stop,
                         std::function<void(bool fence)> fence_hook = {});

// The supervisor's look, watched for liveness: a look may start a
// service, which may take a while, hence its allowance of 90 s.
struct AgentLoop;
AgentLoop& SupervisorLoop();

}  // namespace UlvoQXC
