// tvdiskexport: the disk export service of a host (service "diskexport",
// qxc/storage/disk_export.h). Serves the disks of this host's repositories to the
// guests of the other members over NBD with TLS; SIGTERM ends it.
#include <signal.h>

#include <atomic>

#include "qxc/storage/disk_export.h"

namespace {
std::atomic<bool> g_stop{false};
void OnSignal(int) { g_stop = true; }
}  // namespace

int main() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return UlvoQXC::DiskExportServe(g_stop) == 0 ? 0 : 1;
}
