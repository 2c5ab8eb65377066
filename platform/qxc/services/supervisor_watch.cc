// The watch over the supervisor (qxc/services/supervisor_watch.h).
#include "qxc/services/supervisor_watch.h"

#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "qxc/services/service.h"
#include "qxc/services/service_supervisor.h"
#include "talvenor/log.h"
#include "talvenor/stop_signals.h"

namespace UlvoQXC {
namespace {

constexpr const char* kSupervisor = "ulvoqxcd";

}  // namespace

int SupervisorReviveIfDied() { return QXCServiceRevive(kSupervisor); }

void SupervisorWatchRun(const std::atomic<bool>& stop) {
  using Clock = std::chrono::steady_clock;
  int failures = 0;
  Clock::time_point next = Clock::now();
  while (!stop.load()) {
    if (Clock::now() >= next) {
      const int rc = SupervisorReviveIfDied();
      if (rc > 0) {
        failures = 0;
        talvenor::Log(LOG_WARNING, "%s:%d Service supervisor [%s] had ended: started again",
                      __FILE__, __LINE__, kSupervisor);
      } else if (rc < 0) {
        ++failures;
        const auto wait = SupervisorBackoff(failures);
        talvenor::Log(LOG_ERR,
                      "%s:%d Service supervisor [%s] had ended and does not start (%d): next "
                      "try in %d s",
                      __FILE__, __LINE__, kSupervisor, rc, static_cast<int>(wait.count()));
        next = Clock::now() + wait;
        continue;
      } else {
        failures = 0;
      }
      next = Clock::now() + std::chrono::seconds(1);
    }
    // Asleep until the next look (a stop wakes it).
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    talvenor::SleepUnlessStopped(
        stop, std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(1000)));
  }
}

}  // namespace UlvoQXC
