// The service manager's watchdog over the main process of the host's unit
// (scripts/systemd/talvenor-host.service, WatchdogSec=): the manager hands
// the process a datagram socket ($NOTIFY_SOCKET, a path, or an abstract
// name when it starts with '@') and the time it waits between two signs of
// life ($WATCHDOG_USEC, for the process $WATCHDOG_PID when named). Each
// sign of life is the datagram "WATCHDOG=1"; once none came for that long
// the manager ends the unit's main process and starts the unit again.
//
// Nothing here throws; the sends answer through their return values.
//
// Thread safety: ServiceWatchdogTake changes the environment: call it once,
// before threads start. ServiceNotify from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace UlvoQXC {

// The watchdog the service manager asks of this process.
struct ServiceWatchdog {
  std::string socket;        // the notify socket ("" none)
  int64_t interval_ms = 0;   // the manager's wait; 0 when it watches none
  bool enabled() const { return !socket.empty() && interval_ms > 0; }
};

// Reads the watchdog from the environment and takes it out of it, so the
// daemons this process starts do not speak for it. Disabled when the
// manager asks none, or asks it of another process ($WATCHDOG_PID).
ServiceWatchdog ServiceWatchdogTake();

// Sends `text` ("WATCHDOG=1") to the notify socket `socket`. 0 when sent;
// -EINVAL for a socket name that does not fit; another negative errno when
// the send failed.
int ServiceNotify(const std::string& socket, const std::string& text);

}  // namespace UlvoQXC
