// Starts a snapshot receiver server in a child process and waits until it
// listens. Header-only so that benchmarks built without the test libraries
// can use it too.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "snapship/snap_receive.h"
#include "talvenor/hostroot.h"

namespace snapship_test {

// `fork_child` makes the child (a plain fork, or a fork into a network
// namespace) and runs the function it is given there, returning the pid.
// The child sets the host root to `root` (unless empty) and serves on
// `port` (0: any free port). Returns the child's pid once the server
// listens, with the port it bound in *bound_port; -1 when it never did.
inline pid_t StartReceiverServer(
    const std::function<pid_t(const std::function<int()>&)>& fork_child, const std::string& root,
    int port, int* bound_port) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = fork_child([fds, root, port]() {
    ::close(fds[0]);
    if (!root.empty()) talvenor::SetHostRoot(root);
    UlvoBtrfsReplicaCore::SnapReceiver server(port);
    int fd = fds[1];
    return server.startWithReady(
        [](int bound, void* arg) {
          int w = *static_cast<int*>(arg);
          (void)!::write(w, &bound, sizeof(bound));
          ::close(w);
        },
        &fd);
  });
  ::close(fds[1]);
  int bound = 0;
  bool ready = pid > 0 && ::read(fds[0], &bound, sizeof(bound)) == static_cast<ssize_t>(sizeof(bound));
  ::close(fds[0]);
  if (!ready) return -1;
  if (bound_port != nullptr) *bound_port = bound;
  return pid;
}

}  // namespace snapship_test
