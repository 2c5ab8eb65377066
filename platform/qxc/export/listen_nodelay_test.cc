// Nagle's algorithm turned off on another process's listening socket
// (qxc/export/listen_nodelay.h): the connections it accepts afterwards
// send small replies at once.
#include "qxc/export/listen_nodelay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A TCP listener on 127.0.0.1 with a free port; its port through `port`.
int Listen(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return -1;
  *port = ntohs(sa.sin_port);
  return fd;
}

bool Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  close(fd);
  return ok;
}

// A child process with two listeners (the daemon's own and another) that
// reports, for each connection it accepts on either, whether the accepted
// socket has TCP_NODELAY.
struct Child {
  pid_t pid = -1;
  int ports[2] = {0, 0};
  int report = -1;
  bool Start() {
    int p[2];
    if (pipe(p) != 0) return false;
    int fds[2];
    for (int i = 0; i < 2; ++i)
      if ((fds[i] = Listen(&ports[i])) < 0) return false;
    pid = fork();
    if (pid == 0) {
      close(p[0]);
      for (;;) {
        for (int i = 0; i < 2; ++i) {
          int c = accept(fds[i], nullptr, nullptr);
          int on = 0;
          socklen_t len = sizeof(on);
          getsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, &len);
          char b = on ? '1' : '0';
          if (write(p[1], &b, 1) != 1) _exit(1);
          close(c);
        }
      }
    }
    close(p[1]);
    for (int fd : fds) close(fd);
    report = p[0];
    return pid > 0;
  }
  char Accepted(int which) {
    char b = '?';
    if (!Connect(ports[which]) || read(report, &b, 1) != 1) return '?';
    return b;
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (report >= 0) close(report);
  }
};

TEST(ListenNoDelay, ConnectionsAcceptedOnTheChosenPortGetIt) {
  Child child;
  ASSERT_TRUE(child.Start());
  EXPECT_EQ(child.Accepted(0), '0');
  EXPECT_EQ(child.Accepted(1), '0');

  ASSERT_EQ(UlvoQXC::ListeningSocketNoDelay(child.pid, child.ports[0]), 0);
  EXPECT_EQ(child.Accepted(0), '1');
  EXPECT_EQ(child.Accepted(1), '0') << "another listener of the process changed too";
}

TEST(ListenNoDelay, RefusesWhatItCannotFind) {
  Child child;
  ASSERT_TRUE(child.Start());
  int unused_port = 0;
  int fd = Listen(&unused_port);  // this process's listener, not the child's
  ASSERT_GE(fd, 0);
  EXPECT_EQ(UlvoQXC::ListeningSocketNoDelay(child.pid, unused_port), -ENOENT);
  close(fd);
  EXPECT_EQ(UlvoQXC::ListeningSocketNoDelay(child.pid, 0), -EINVAL);
  EXPECT_LT(UlvoQXC::ListeningSocketNoDelay(999999999, child.ports[0]), 0);
}

}  // namespace
