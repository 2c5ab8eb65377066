// tvhostwatch: the host watch service of a cluster member. Keeps this
// host's heartbeat in the cluster store, publishes its figures and marks
// members whose heartbeat lapsed inaccessible (and running again when it
// comes back); see qxc/failover/liveness.h. Starts the host's service
// supervisor again when it dies (qxc/services/supervisor_watch.h). Stops on
// SIGTERM or SIGINT.
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "qxc/store/dashboard.h"
#include "qxc/failover/liveness.h"
#include "qxc/services/agent_alive.h"
#include "qxc/services/supervisor_watch.h"
#include "talvenor/log.h"
#include "talvenor/stop_signals.h"

int main() {
  std::atomic<bool>& stop = talvenor::StopOnSignals();
  std::thread supervisor([&stop] { UlvoQXC::SupervisorWatchRun(stop); });
  // Signs of life while the heartbeat goes round.
  std::thread alive([&stop] {
    UlvoQXC::AgentAliveRun(stop, "hostwatch", {&UlvoQXC::HostWatchBeatLoop()});
  });
  // The host learns its id when it joins; wait for it.
  std::string id;
  while (!stop.load()) {
    id = UlvoQXC::DB::DBLocalhostID();
    if (!id.empty() && id != UlvoQXC::DB::kErrorPath) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (stop.load()) {
    supervisor.join();
    alive.join();
    return 0;
  }
  talvenor::Log(LOG_INFO, "%s:%d Host watch of host [%s] started", __FILE__, __LINE__, id.c_str());
  UlvoQXC::HostWatch watch(id);
  watch.Run(stop);
  supervisor.join();
  alive.join();
  // The lease is left to lapse: a restart within its life is no outage.
  return 0;
}
