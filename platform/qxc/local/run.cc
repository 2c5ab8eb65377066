#include "qxc/local/run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "talvenor/privileges.h"

namespace UlvoQXC {

namespace {

// Runs `argv` with root ids: its standard output into `out_fd` when that is
// not negative, else into the pipe with its standard error; what the pipe
// carried into `text` (at most 1 MiB). Its exit code, or -1.
int Run(const std::vector<std::string>& argv, int out_fd, std::string* out) {
  if (argv.empty()) return -1;
  talvenor::ScopedRootIds root;
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  // The argument list is built before the child starts: it must not
  // allocate before its exec.
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  // The child starts without a copy of this process's memory (a spawn
  // shares it until the exec): a fork of a large process copied its page
  // tables, and every page this process wrote afterwards took a
  // copy-on-write fault.
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    close(pipefd[0]);
    close(pipefd[1]);
    return -1;
  }
  // Output first: the descriptor given may be a low one.
  const bool set = posix_spawn_file_actions_adddup2(&actions, out_fd >= 0 ? out_fd : pipefd[1],
                                                    1) == 0 &&
                   posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2) == 0 &&
                   posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0;
  pid_t pid = -1;
  const int spawned = set ? posix_spawn(&pid, a[0], &actions, nullptr, a.data(), environ) : -1;
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    close(pipefd[0]);
    close(pipefd[1]);
    if (!set) return -1;
    // Not started (no such program, not executable): as a child whose
    // exec failed.
    if (out) out->clear();
    return 127;
  }
  close(pipefd[1]);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(pipefd[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (text.size() < (1u << 20)) text.append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int QXCRunArgv(const std::vector<std::string>& argv, std::string* out) {
  return Run(argv, -1, out);
}

int QXCRunArgvToFd(const std::vector<std::string>& argv, int out_fd, std::string* err) {
  if (out_fd < 0) return -1;
  return Run(argv, out_fd, err);
}

}  // namespace UlvoQXC
