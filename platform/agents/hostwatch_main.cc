// tvhostwatch: the host watch service of a cluster member. Keeps this
// host's heartbeat in the cluster store, publishes its figures and marks
// members whose heartbeat lapsed inaccessible (and running again when it
// comes back); see qxc/cluster/liveness.h. Stops on SIGTERM or SIGINT.
#include <signal.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "qxc/store/dashboard.h"
#include "qxc/cluster/liveness.h"
#include "talvenor/log.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

}  // namespace

int main() {
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // The host learns its id when it joins; wait for it.
  std::string id;
  while (!g_stop.load()) {
    id = UlvoQXC::DB::DBLocalhostID();
    if (!id.empty() && id != UlvoQXC::DB::kErrorPath) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (g_stop.load()) return 0;
  talvenor::Log(LOG_INFO, "%s:%d Host watch of host [%s] started", __FILE__, __LINE__, id.c_str());
  UlvoQXC::HostWatch watch(id);
  watch.Run(g_stop);
  // The lease is left to lapse: a restart within its life is no outage.
  return 0;
}
