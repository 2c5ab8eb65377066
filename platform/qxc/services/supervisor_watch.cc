// The watch over the supervisor (qxc/services/supervisor_watch.h).
#include "qxc/services/supervisor_watch.h"

#include <signal.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <algorithm>
#include <chrono>
#include <thread>

#include "qxc/services/agent_alive.h"
#include "qxc/services/self_fence.h"
#include "qxc/services/service_notify.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/services/service.h"
#include "qxc/services/service_supervisor.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/faults.h"
#include "qxc/local/host_addr.h"
#include "talvenor/log.h"
#include "talvenor/stop_signals.h"

namespace UlvoQXC {
namespace {

constexpr const char* kSupervisor = "ulvoqxcd";
// The seconds a supervisor may give no sign of life when the host setting
// does not say.
constexpr long kHungSecDefault = 60;

}  // namespace

int SupervisorReviveIfDied() { return QXCServiceRevive(kSupervisor); }

long SupervisorHungSec() {
  const std::string text = HostSetting("supervisor_hung_sec", "");
  if (text.empty()) return kHungSecDefault;
  char* end = nullptr;
  const long sec = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || sec < 0) return kHungSecDefault;
  return sec;
}

bool SupervisorEndIfHung(SupervisorSeen* seen) {
  const long limit_sec = SupervisorHungSec();
  const int pid = QXCServicePid(kSupervisor);
  if (limit_sec == 0 || pid <= 0) {
    *seen = SupervisorSeen{};
    return false;
  }
  const int64_t now = AgentClockMs();
  if (seen->pid != pid) *seen = SupervisorSeen{pid, now, false};
  const int64_t limit = static_cast<int64_t>(limit_sec) * 1000;
  const int64_t age = AgentStampAgeMs(kSupervisor, pid);
  // One that wrote no stamp yet gets the limit from when it was first seen.
  const int64_t quiet = age >= 0 ? age : now - seen->first_ms;
  if (quiet <= limit || seen->killed) return false;
  seen->killed = true;
  talvenor::Log(LOG_ERR,
                "%s:%d Service supervisor [%s] (pid %d) gave no sign of life for %lld ms: ended "
                "to be started again",
                __FILE__, __LINE__, kSupervisor, pid, static_cast<long long>(quiet));
  ClusterLogAdd("", kClusterLogWarning,
                "Service [%s] on host [%s] stopped answering and was started again.", kSupervisor,
                Utils::GetHostname().c_str());
  // (Fault switch "supervisor_kill": a supervisor that does not end, as
  // one stuck in the kernel.)
  if (Utils::FaultCode("supervisor_kill") == 0) kill(pid, SIGKILL);
  return true;
}

bool SupervisorWell(const SupervisorSeen& seen) {
  const int pid = QXCServicePid(kSupervisor);
  if (pid <= 0 || !QXCServiceIsAlive(kSupervisor)) return true;
  const long limit_sec = SupervisorHungSec();
  if (limit_sec == 0) return true;
  const int64_t age = AgentStampAgeMs(kSupervisor, pid);
  const int64_t quiet =
      age >= 0 ? age : (seen.pid == pid ? AgentClockMs() - seen.first_ms : 0);
  return quiet <= static_cast<int64_t>(limit_sec) * 1000;
}

namespace {

// The host fences itself: a hung supervisor (pid `pid`) did not end.
void FenceForUnended(int pid, int (*fence)()) {
  talvenor::Log(LOG_ERR,
                "%s:%d Service supervisor [%s] (pid %d) does not end: this host fences itself "
                "and gives up its lease",
                __FILE__, __LINE__, kSupervisor, pid);
  ClusterLogAdd("", kClusterLogError,
                "Service [%s] on host [%s] hung and could not be ended: the host stopped its "
                "guests that other hosts can run.",
                kSupervisor, Utils::GetHostname().c_str());
  const int fenced = fence();
  if (fenced < 0)
    talvenor::Log(LOG_ERR, "%s:%d A guest's QEMU still runs after the host fenced itself",
                  __FILE__, __LINE__);
  const int watch_pid = QXCServicePid("hostwatch");
  if (watch_pid > 0 && QXCServiceManage("hostwatch", kServiceStop) != 0)
    talvenor::Log(LOG_ERR, "%s:%d Host watch not stopped: the lease stays held", __FILE__,
                  __LINE__);
  // Counted once per host watch stopped: a host that keeps taking its
  // lease again only to fence itself again holds itself out.
  const int recent = watch_pid > 0 ? SelfFenceNote(watch_pid) : 0;
  if (recent > 0)
    talvenor::Log(LOG_WARNING, "%s:%d Self-fence %d of this host within %d s (held out at %d)",
                  __FILE__, __LINE__, recent, kSelfFenceWindowSec, kSelfFenceLimit);
}

}  // namespace

void SupervisorWatchRun(const std::atomic<bool>& stop) {
  SupervisorWatchRun(stop, SupervisorWatchOptions{});
}

void SupervisorWatchRun(const std::atomic<bool>& stop, const SupervisorWatchOptions& options) {
  using Clock = std::chrono::steady_clock;
  int failures = 0;
  SupervisorSeen seen;
  // The pid of a hung supervisor for which this host fenced itself (0 none).
  int fenced_for = 0;
  int notify_failures = 0;
  Clock::time_point next = Clock::now();
  auto feed = [&] {
    if (options.watchdog_socket.empty()) return;
    const int rc = ServiceNotify(options.watchdog_socket, "WATCHDOG=1");
    if (rc != 0 && notify_failures++ % 60 == 0)
      talvenor::Log(LOG_WARNING, "%s:%d Service manager's watchdog not fed: %s", __FILE__,
                    __LINE__, std::strerror(-rc));
    if (rc == 0) notify_failures = 0;
  };
  while (!stop.load()) {
    if (Clock::now() >= next) {
      // A hung one is ended first, and so started again below.
      if (SupervisorEndIfHung(&seen)) {
        for (int i = 0; i < 50 && QXCServiceIsAlive(kSupervisor); ++i)
          talvenor::SleepUnlessStopped(stop, std::chrono::milliseconds(100));
        if (stop.load()) break;
        // SIGKILL did not end it: nothing starts a dead fencer again.
        if (options.fence_when_unended && QXCServiceIsAlive(kSupervisor) &&
            QXCServicePid(kSupervisor) == seen.pid) {
          fenced_for = seen.pid;
          FenceForUnended(seen.pid, options.fence_when_unended);
        }
      }
      const int rc = SupervisorReviveIfDied();
      // The lease comes back once a supervisor that gives signs of life
      // runs again.
      // A host that holds itself out takes none until an administrator
      // starts it.
      const bool held_out = HostHeldOut();
      if (fenced_for != 0 && !held_out && rc >= 0 && QXCServiceIsAlive(kSupervisor) &&
          QXCServicePid(kSupervisor) != fenced_for && SupervisorWell(seen)) {
        if (QXCServiceManage("hostwatch", kServiceStart) == 0) {
          talvenor::Log(LOG_WARNING,
                        "%s:%d Service supervisor [%s] runs again: host watch started again",
                        __FILE__, __LINE__, kSupervisor);
          fenced_for = 0;
        }
      }
      // Held out, the host has nothing a restart of its unit would mend
      // (that would only fence it again): the watchdog is fed on.
      if (rc >= 0 && (SupervisorWell(seen) || held_out)) feed();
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
