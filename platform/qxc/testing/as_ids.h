// Running a piece of a test as other ids (a guest's QEMU, an account).
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace UlvoQXC::testing {

// Runs `fn` in a child as `uid`:`gid` with no other group; its answer
// (0..255) is the child's exit code, 250 when the ids could not be taken,
// -1 when it did not exit.
inline int AsIds(uid_t uid, gid_t gid, const std::function<int()>& fn) {
  pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(250);
    _exit(fn());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace UlvoQXC::testing
