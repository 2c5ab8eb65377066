// The supervisor of a host's services (qxc/services/service_supervisor.h).
#include "qxc/services/service_supervisor.h"

#include <signal.h>
#include <syslog.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "qxc/services/agent_alive.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/local/host_addr.h"
#include "qxc/services/service.h"
#include "talvenor/log.h"
#include "talvenor/stop_signals.h"

namespace UlvoQXC {
namespace {

// A service that ran this long since its last restart runs steadily again.
constexpr auto kSteady = std::chrono::seconds(60);
// The cluster log hears of one service's repeated restarts at most this often.
constexpr auto kClusterLogEvery = std::chrono::minutes(10);
// How long an agent ended with SIGKILL may take to be gone.
constexpr auto kKillGone = std::chrono::seconds(5);
// Restarts in a row of the guest event service that failed before its
// host fences itself.
constexpr int kFencerMissingStreak = 3;
// The service that runs this host's fencer.
constexpr char kFencerService[] = "guestevents";

}  // namespace

// Keeps a host's services running by looking at them again and again. Each look first kills the
// watched agents that hang, then starts the dead services whose wait is over, and last tells the
// fence hook whether this host's fencer is missing. Between looks, tracks_ holds the restarts in a
// row per service, watched_ the pid and times of each watched agent, and fencing_ what the hook
// was last told. The shift stops at 5, so a long streak cannot overflow it: streak 5 gives 16 s,
// streak 6 gives 32 cut to 30.
std::chrono::seconds SupervisorBackoff(int streak) {
  if (streak <= 0) return std::chrono::seconds(0);
  int shift = std::min(streak - 1, 5);
  return std::chrono::seconds(std::min(1 << shift, 30));
}

int ServiceSupervisor::Streak(const std::string& service) const {
  auto it = tracks_.find(service);
  return it == tracks_.end() ? 0 : it->second.streak;
}

bool ServiceSupervisor::CheckAlive(Clock::time_point now) {
  bool fencer_missing = false;
  for (const auto& service : AgentsWatchedAlive()) {
    const int pid = QXCServicePid(service);
    if (pid <= 0) {
      watched_.erase(service);
      continue;
    }
    Watched& w = watched_[service];
    // A new pid starts with a clean record, so neither the silence nor the kill of the process
    // before it counts against it.
    if (w.pid != pid) w = Watched{pid, now, {}};
    const int64_t age = AgentStampAgeMs(service, pid);
    const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(now - w.first);
    // A negative age means there is no stamp to judge this pid by. The time since it was first
    // seen counts then, with twice the allowance.
    const bool hung = age >= 0 ? age > AgentHungAfterMs : silent.count() > 2 * AgentHungAfterMs;
    if (!hung) {
      w.killed = {};
      continue;
    }
    // SIGKILL and the log lines go out once per hang. Later looks that still find the same pid
    // only measure the time since, and from kKillGone on they report the fencer missing.
    if (w.killed == Clock::time_point{}) {
      w.killed = now;
      const long long quiet = age >= 0 ? age : silent.count();
      talvenor::Log(LOG_ERR,
                    "%s:%d Service [%s] (pid %d) gave no sign of life for %lld ms: ended to be "
                    "started again",
                    __FILE__, __LINE__, service.c_str(), pid, quiet);
      ClusterLogAdd("", kClusterLogWarning,
                    "Service [%s] on host [%s] stopped answering and was started again.",
                    service.c_str(), Utils::GetHostname().c_str());
      kill(pid, SIGKILL);
    } else if (now - w.killed >= kKillGone && service == kFencerService) {
      // It does not end: no fencer runs here.
      fencer_missing = true;
    }
  }
  return fencer_missing;
}

int ServiceSupervisor::Tick(Clock::time_point now) {
  // Runs before the list of the dead is read, so an agent killed here can be started again in this
  // same look if it is gone by then.
  bool fencer_missing = CheckAlive(now);
  const std::vector<std::string> died = QXCServicesDied();
  // Services that run steadily again forget their restarts.
  for (auto it = tracks_.begin(); it != tracks_.end();) {
    bool dead = std::find(died.begin(), died.end(), it->first) != died.end();
    // last_start moves on failed tries too, and a service that is dead now keeps its track however
    // old that is. Its streak therefore grows across long back-offs.
    if (!dead && now - it->second.last_start >= kSteady) {
      it = tracks_.erase(it);
    } else {
      ++it;
    }
  }
  int started = 0;
  for (const auto& service : died) {
    Track& t = tracks_[service];
    // A track just made has streak 0, so a first death is tried without a wait.
    if (t.streak > 0 && now < t.next_try) continue;
    int rc = QXCServiceRevive(service);
    if (rc == 0) continue;  // stopped, paused or busy meanwhile
    // Failed starts count like successful ones. A third try in a row, good or bad, sets the next
    // one 4 s later at the earliest.
    ++t.streak;
    t.last_start = now;
    t.next_try = now + SupervisorBackoff(t.streak);
    if (rc > 0) {
      ++started;
      talvenor::Log(LOG_WARNING, "%s:%d Service [%s] had ended: started again (%d in a row)",
                    __FILE__, __LINE__, service.c_str(), t.streak);
    } else {
      talvenor::Log(LOG_ERR, "%s:%d Service [%s] had ended and does not start (%d): next try in %d s",
                    __FILE__, __LINE__, service.c_str(), rc,
                    static_cast<int>(SupervisorBackoff(t.streak).count()));
    }
    // The flag is needed because an unset last_cluster_log is the clock's epoch, which may lie
    // less than 10 minutes back and would hold up the first entry.
    if (t.streak >= 2 && (!t.logged_to_cluster || now - t.last_cluster_log >= kClusterLogEvery)) {
      t.logged_to_cluster = true;
      t.last_cluster_log = now;
      ClusterLogAdd("", kClusterLogWarning,
                    rc > 0 ? "Service [%s] on host [%s] ended %d times in a row and was started "
                             "again."
                           : "Service [%s] on host [%s] ended %d times in a row and does not "
                             "start again.",
                    service.c_str(), Utils::GetHostname().c_str(), t.streak);
    }
  }
  // The fencer's service died and its starts keep failing.
  if (std::find(died.begin(), died.end(), kFencerService) != died.end() &&
      Streak(kFencerService) >= kFencerMissingStreak)
    fencer_missing = true;
  // The list of the dead was read before the restarts, so the look that revives the fencer's
  // service after three or more tries still passes true. The false follows on a later look that
  // finds it running, and clearing fencing_ then keeps the hook quiet.
  if (fence_hook_ && (fencer_missing || fencing_)) {
    if (fencer_missing && !fencing_)
      talvenor::Log(LOG_ERR, "%s:%d The fencer of this host cannot run: the host fences itself",
                    __FILE__, __LINE__);
    if (!fencer_missing)
      talvenor::Log(LOG_NOTICE, "%s:%d The fencer of this host runs again", __FILE__, __LINE__);
    fence_hook_(fencer_missing);
    fencing_ = fencer_missing;
  }
  return started;
}

AgentLoop& SupervisorLoop() {
  static AgentLoop loop{"supervisor", 90000};
  return loop;
}

int ServiceSupervisorRun(const std::atomic<bool>& stop, std::function<void(bool)> fence_hook) {
  ServiceSupervisor supervisor;
  supervisor.SetFenceHook(std::move(fence_hook));
  while (!stop.load()) {
    // Beats before the look, so a Tick that gets stuck lets the stamp grow old.
    AgentLoopBeat(SupervisorLoop());
    supervisor.Tick(ServiceSupervisor::Clock::now());
    talvenor::SleepUnlessStopped(stop, std::chrono::milliseconds(500));
  }
  return 0;
}

}  // namespace UlvoQXC
