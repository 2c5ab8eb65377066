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
// Thread safety: a ServiceSupervisor is used by one thread.
#pragma once

#include <atomic>
#include <chrono>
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

 private:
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

// Runs the supervisor until `stop` is set: a look every 500 ms. 0 at the end.
int ServiceSupervisorRun(const std::atomic<bool>& stop);

}  // namespace UlvoQXC
