// tvvncrelay: the console relay of a host (service "ulvovncrelayd",
// guestlib/instance/console_relay.h). Lets clients on any member reach a
// guest's console with a grant of get_vnc_info; SIGTERM ends it.
#include <signal.h>

#include <atomic>

#include "guestlib/instance/console_relay.h"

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
  return UlvoQXC::VncRelayServe(g_stop) == 0 ? 0 : 1;
}
