// The service manager's watchdog (qxc/services/service_notify.h).
#include "qxc/services/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace UlvoQXC {

// Lets the host process answer a watchdog kept by its service manager. ServiceWatchdogTake
// collects the request from the environment once, and its socket name is what ServiceNotify takes
// for each sign of life. ServiceNotify keeps no state: it opens, uses and closes a socket of its
// own on every call.
ServiceWatchdog ServiceWatchdogTake() {
  ServiceWatchdog w;
  const char* socket = std::getenv("NOTIFY_SOCKET");
  const char* usec = std::getenv("WATCHDOG_USEC");
  const char* pid = std::getenv("WATCHDOG_PID");
  bool mine = true;
  if (pid != nullptr && *pid != '\0') {
    char* end = nullptr;
    const long long p = std::strtoll(pid, &end, 10);
    mine = *end == '\0' && p == static_cast<long long>(getpid());
  }
  long long us = 0;
  if (usec != nullptr) {
    char* end = nullptr;
    us = std::strtoll(usec, &end, 10);
    // Trailing characters or a negative number count as no watchdog at all, so half-read text
    // never becomes an interval.
    if (*end != '\0' || us < 0) us = 0;
  }
  if (mine && socket != nullptr && us > 0) {
    w.socket = socket;
    // Rounds down to milliseconds but never to 0, which enabled() would read as no watchdog: 1500
    // us gives 1, and 500 us gives 1 too.
    w.interval_ms = us / 1000 > 0 ? us / 1000 : 1;
  }
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
  return w;
}

int ServiceNotify(const std::string& socket, const std::string& text) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path, or an abstract name ('@' stands for its leading zero byte).
  if (socket.size() < 2 || socket.size() >= sizeof(addr.sun_path) ||
      (socket[0] != '/' && socket[0] != '@'))
    return -EINVAL;
  std::memcpy(addr.sun_path, socket.data(), socket.size());
  if (socket[0] == '@') addr.sun_path[0] = '\0';
  // The length ends with the name's last byte. In an abstract name every counted byte belongs to
  // the name, so passing sizeof(addr) would address another socket.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  const ssize_t sent = sendto(fd, text.data(), text.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&addr), len);
  // Saved first, as close may overwrite errno.
  const int err = errno;
  close(fd);
  if (sent < 0) return -err;
  return static_cast<size_t>(sent) == text.size() ? 0 : -EIO;
}

}  // namespace UlvoQXC
