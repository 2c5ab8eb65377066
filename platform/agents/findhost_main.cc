// tvfindhost: the discovery responder of a host (service "findhost",
// qxc/network/findhost.h). Answers discovery requests on the local networks
// with this host's serial number, address, name, build and DHCP flag.
// A host outside any cluster runs it beside its web API (apihost starts
// it); a member's service manager starts it with the host's other
// services. Only one serves at a time (the other waits). SIGTERM ends it;
// so does the end of the program that started it with --with-parent.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "qxc/network/findhost.h"
#include "talvenor/stop_signals.h"

int main(int argc, char** argv) {
  std::atomic<bool>& stop = talvenor::StopOnSignals();
  if (argc == 2 && std::strcmp(argv[1], "--with-parent") == 0) {
    // Ends with the web API server that started it (also when that one
    // was already gone before this line).
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1) return 0;
  } else if (argc != 1) {
    return 2;
  }
  return UlvoQXC::FindhostServe(stop) == 0 ? 0 : 1;
}
