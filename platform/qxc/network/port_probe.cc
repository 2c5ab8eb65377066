/*
 * Tests whether another host's TCP port accepts a connection, over IPv4 and without sending any
 * data. Each attempt starts connect on a non-blocking socket and waits in poll, so the caller's
 * timeout applies instead of the kernel's longer one. A writable socket may also be one whose
 * connect failed, so SO_ERROR decides the outcome.
 */
#include "qxc/network/port_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "qxc/store/etcd_client.h"

namespace UlvoQXC {
namespace Utils {

// Takes a dotted IPv4 address; a host name fails in inet_pton and gives false with no attempt
// made. With tries 3 and timeout_sec 2 the call can block about 8 s: three waits of 2 s and two
// pauses of 1 s.
bool isHostAlive(const std::string& addr, int timeout_sec, int tries) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  int port = std::atoi(HostSetting("http_port", "5000").c_str());
  // atoi gives 0 for text that is not a number, so such a setting ends up at 5000 too.
  if (port < 1 || port > 65535) port = 5000;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) return false;
  for (int i = 0; i < tries; ++i) {
    if (i > 0) sleep(1);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, timeout_sec * 1000) == 1) {
        int err = 0;
        socklen_t len = sizeof(err);
        ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    close(fd);
    if (ok) return true;
  }
  return false;
}

namespace {

// Tries a TCP connection to addr:port within `timeout_s`: 0 when it opens,
// else the error it met (ETIMEDOUT when none came in time), -1 for an
// address or port that is none.
int ConnectError(const std::string& addr, int port, int timeout_s) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (port <= 0 || port > 65535 || inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Stays the result when poll ends without an event; otherwise connect's errno or SO_ERROR
  // replaces it, 0 meaning open.
  int err = ETIMEDOUT;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    err = 0;
  } else if (errno != EINPROGRESS) {
    err = errno;
  } else {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, timeout_s * 1000) == 1) {
      socklen_t len = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
  }
  close(fd);
  return err;
}

}  // namespace

// False does not mean the port is open: a timeout, an unreachable host and a bad address give
// false as well.
bool PortRefused(const std::string& addr, int port, int timeout_s) {
  return ConnectError(addr, port, timeout_s) == ECONNREFUSED;
}

bool PortAnswers(const std::string& addr, int port, int timeout_s) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (port <= 0 || port > 65535 || inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) return false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, timeout_s * 1000) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  close(fd);
  return ok;
}

}  // namespace Utils
}  // namespace UlvoQXC
