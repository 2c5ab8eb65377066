// tvguestevents: the guest event service of a host
// (guestlib/instance/guest_events.h); SIGTERM ends it.
#include "guestlib/instance/guest_events.h"

// Runs the service until it is stopped: 0, or 1 without libvirt's event loop.
int main() { return UlvoQXC::GuestEventsRun(); }
