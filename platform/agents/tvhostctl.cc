// tvhostctl: brings every service of this host up, or down, in order (the
// host root comes from TALVENOR_ROOT).
//
//   tvhostctl start   the store member, the state daemon, the snapshot
//                     receiver, Open vSwitch, then every agent a member
//                     runs: libvirtd, the guest event service, the host
//                     watch, the disk export service and the cluster daemon
//                     that supervises them (qxc/host/service.h,
//                     HostStartAllService); nothing on a host outside any
//                     cluster. Idempotent: what runs is left as it is.
//   tvhostctl stop    every daemon the service manager started, the
//                     supervisor first, then the others in the reverse
//                     order
//
// Exit status 0 when every service started (stopped), 1 otherwise (the log
// names the service), 2 for a bad command line.

#include <cstdio>
#include <cstring>
#include <string>

#include "drgroup/replica_task.h"
#include "qxc/host/service.h"

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "start") != 0 && std::strcmp(argv[1], "stop") != 0)) {
    std::fputs("Usage: tvhostctl start|stop\n", stderr);
    return 2;
  }
  const std::string command = argv[1];
  if (command == "start") {
    // The snapshot receiver's command line belongs to the replica library.
    UlvoQXC::SnapReceiverServiceRegister();
    int rc = UlvoQXC::HostStartAllService("tvhostctl:start");
    if (rc != 0) std::fprintf(stderr, "tvhostctl: a service did not start (%d), see the log\n", rc);
    return rc == 0 ? 0 : 1;
  }
  int rc = UlvoQXC::HostStopAllService("tvhostctl:stop");
  if (rc != 0) std::fprintf(stderr, "tvhostctl: a service did not stop (%d), see the log\n", rc);
  return rc == 0 ? 0 : 1;
}
