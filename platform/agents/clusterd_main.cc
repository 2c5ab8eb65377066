// tvclusterd: the cluster daemon of a member (service "ulvoqxcd"): the
// supervisor of the host's other services. A service the service manager
// started whose daemon died is started again within seconds, with back-off
// (qxc/host/service_supervisor.h). A stop or pause of the host's services
// stops it first. Once an hour it also gives back the free pages of the
// host's store member when they waste much of its file
// (qxc/store/store_upkeep.h). Stops on SIGTERM or SIGINT.
#include <signal.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "qxc/host/service_supervisor.h"
#include "qxc/store/store_upkeep.h"
#include "talvenor/log.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop.store(true); }

// Hourly defragmentation of the host's store member, when due.
void StoreUpkeep() {
  constexpr int kEverySec = 3600;
  int waited = 0;
  while (!g_stop.load()) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (++waited < kEverySec) continue;
    waited = 0;
    int rc = UlvoQXC::StoreDefragmentIfWasteful();
    if (rc < 0)
      talvenor::Log(LOG_WARNING, "%s:%d Store member not defragmented: %d", __FILE__, __LINE__, rc);
  }
}

}  // namespace

int main() {
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  talvenor::Log(LOG_INFO, "%s:%d Service supervisor started", __FILE__, __LINE__);
  std::thread upkeep(StoreUpkeep);
  int rc = UlvoQXC::ServiceSupervisorRun(g_stop);
  g_stop.store(true);
  upkeep.join();
  return rc;
}
