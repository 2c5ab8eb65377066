// tvclusterd: the cluster daemon of a member (service "ulvoqxcd"): the
// supervisor of the host's other services. A service the service manager
// started whose daemon died is started again within seconds, with back-off
// (qxc/host/service_supervisor.h). A stop or pause of the host's services
// stops it first. Stops on SIGTERM or SIGINT.
#include <signal.h>
#include <syslog.h>

#include <atomic>

#include "qxc/host/service_supervisor.h"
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
  talvenor::Log(LOG_INFO, "%s:%d Service supervisor started", __FILE__, __LINE__);
  return UlvoQXC::ServiceSupervisorRun(g_stop);
}
