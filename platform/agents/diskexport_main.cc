// tvdiskexport: the disk export service of a host (service "diskexport",
// qxc/export/disk_export.h). Serves the disks of this host's repositories to the
// guests of the other members over NBD with TLS; SIGTERM ends it.
#include "qxc/export/disk_export.h"
#include "talvenor/stop_signals.h"

int main() {
  return UlvoQXC::DiskExportServe(talvenor::StopOnSignals()) == 0 ? 0 : 1;
}
