// tvsupervisor: the cluster daemon of a member (service "ulvoqxcd"): the
// supervisor of the host's other services. A service the service manager
// started whose daemon died is started again within seconds, with back-off
// (qxc/services/service_supervisor.h). A stop or pause of the host's services
// stops it first. Once an hour it also gives back the free pages of the
// host's store member when they waste much of its file
// (qxc/store/store_upkeep.h), and it finishes a re-key of the cluster CA
// that this member did not finish (qxc/cluster/rekey_retry.h: the re-key
// restarts the store member, which the host watch must not wait on). Its
// own sign of life is a stamp that those who start it again check
// (qxc/services/supervisor_watch.h): a hung one is ended and started again.
// Stops on SIGTERM or SIGINT.
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "qxc/cluster/rekey_retry.h"
#include "qxc/failover/guest_fence.h"
#include "qxc/services/agent_alive.h"
#include "qxc/services/service.h"
#include "qxc/services/service_supervisor.h"
#include "qxc/store/store_upkeep.h"
#include "talvenor/log.h"
#include "talvenor/stop_signals.h"

namespace {

// Hourly defragmentation of the host's store member, when due.
void StoreUpkeep(const std::atomic<bool>& stop) {
  constexpr int kEverySec = 3600;
  int waited = 0;
  while (!stop.load()) {
    if (talvenor::SleepUnlessStopped(stop, std::chrono::seconds(1))) break;
    if (++waited < kEverySec) continue;
    waited = 0;
    int rc = UlvoQXC::StoreDefragmentIfWasteful();
    if (rc < 0)
      talvenor::Log(LOG_WARNING, "%s:%d Store member not defragmented: %d", __FILE__, __LINE__, rc);
  }
}

}  // namespace

int main() {
  std::atomic<bool>& stop = talvenor::StopOnSignals();
  talvenor::Log(LOG_INFO, "%s:%d Service supervisor started", __FILE__, __LINE__);
  std::thread upkeep(StoreUpkeep, std::cref(stop));
  // Its sign of life, which the host watch, the guest event service and
  // the host's service process check (qxc/services/supervisor_watch.h).
  std::thread alive([&stop] {
    UlvoQXC::AgentAliveRun(stop, "ulvoqxcd", {&UlvoQXC::SupervisorLoop()});
  });
  std::thread rekey(UlvoQXC::RekeyJobRetryRun, std::cref(stop));
  // While the guest event service cannot run, no fencer guards this
  // host's guests: the host fences itself (its QEMUs that another member
  // could start are ended) and gives up its lease (the host watch stops,
  // so the others recover them); both come back with the fencer, the host
  // watch only once the host is not stopping (its fresh heartbeat would
  // end the maintenance of a host stop under way: the host's next start
  // brings it back).
  bool watch_stopped = false;
  int rc = UlvoQXC::ServiceSupervisorRun(stop, [&watch_stopped](bool fence) {
    if (!fence) {
      if (watch_stopped && !UlvoQXC::HostStopping() &&
          UlvoQXC::QXCServiceManage("hostwatch", UlvoQXC::kServiceStart) == 0)
        watch_stopped = false;
      return;
    }
    UlvoQXC::GuestFenceNow();
    if (!watch_stopped && UlvoQXC::QXCServiceIsAlive("hostwatch")) {
      watch_stopped = UlvoQXC::QXCServiceManage("hostwatch", UlvoQXC::kServiceStop) == 0;
      if (watch_stopped)
        talvenor::Log(LOG_ERR, "%s:%d Host watch stopped: this host gives up its lease until "
                      "its fencer runs again", __FILE__, __LINE__);
    }
  });
  stop.store(true);
  talvenor::StopWake();
  upkeep.join();
  alive.join();
  rekey.join();
  return rc;
}
