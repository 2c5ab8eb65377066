// tvvncrelay: the console relay of a host (service "ulvovncrelayd",
// guestlib/instance/console_relay.h). Lets clients on any member reach a
// guest's console with a grant of get_vnc_info; SIGTERM ends it.
#include "guestlib/instance/console_relay.h"
#include "talvenor/stop_signals.h"

int main() {
  return UlvoQXC::VncRelayServe(talvenor::StopOnSignals()) == 0 ? 0 : 1;
}
