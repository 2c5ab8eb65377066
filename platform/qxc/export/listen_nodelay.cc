/*
 * Turns Nagle's algorithm off on a listening socket that another process owns. It walks that
 * process's descriptors in /proc, duplicates each socket into this process and lets ListeningPort
 * pick the TCP listener on the wanted port. The duplicate refers to the same socket, so the option
 * set through it holds for the owner, and closing it leaves the owner's descriptor open.
 */
#include "qxc/export/listen_nodelay.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace UlvoQXC {
namespace {

// The local port of a listening TCP socket; 0 for any other descriptor.
int ListeningPort(int fd) {
  int listening = 0, type = 0;
  socklen_t len = sizeof(listening);
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) return 0;
  len = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return 0;
  sockaddr_storage sa{};
  len = sizeof(sa);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  // A listening Unix stream socket passes the checks above too; its family sends it to the final
  // 0.
  if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
  return 0;
}

}  // namespace

int ListeningSocketNoDelay(pid_t pid, int port) {
  if (pid <= 0 || port <= 0 || port > 65535) return -EINVAL;
  // The pidfd stays bound to this process, so pidfd_getfd cannot reach a later one that reuses the
  // number.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -errno;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    const int err = errno;
    close(pidfd);
    return -err;
  }
  int rc = -ENOENT;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long target = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    // Only sockets are taken: the daemon's disk and other files stay its own.
    char link[64];
    // The link reads like "socket:[12345]" and readlinkat adds no terminator, hence the explicit
    // length.
    const ssize_t n = readlinkat(dirfd(d), e->d_name, link, sizeof(link) - 1);
    if (n <= 0 || std::string(link, static_cast<size_t>(n)).rfind("socket:", 0) != 0) continue;
    const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, static_cast<int>(target), 0));
    if (fd < 0) {
      // Other failures, such as a descriptor closed since it was listed, leave rc alone; a later
      // match still overwrites -EPERM.
      if (errno == EPERM) rc = -EPERM;
      continue;
    }
    if (ListeningPort(fd) == port) {
      const int on = 1;
      rc = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0 ? 0 : -errno;
    }
    close(fd);
    if (rc == 0) break;
  }
  closedir(d);
  close(pidfd);
  return rc;
}

}  // namespace UlvoQXC
