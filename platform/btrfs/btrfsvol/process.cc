/*
 * Starts programs without a shell and collects what they print. Spawn launches a child, WaitStatus
 * reaps it and ExitCode turns the wait status into one number. RunCapture chains the three and
 * drains the child's pipes before it waits.
 */
#include "btrfsvol/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace talvenor::btrfs {

pid_t Spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd) {
  if (argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int fds[3] = {in_fd, out_fd, err_fd};
  for (int i = 0; i < 3; ++i) {
    // The copies made by dup2 lack the close-on-exec flag, so the child keeps them while O_CLOEXEC
    // originals close.
    if (fds[i] >= 0 && fds[i] != i) posix_spawn_file_actions_adddup2(&fa, fds[i], i);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling (SIGPIPE in particular).
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A signal blocked in the calling thread would otherwise stay blocked in the child.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number and need not set errno.
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

int WaitStatus(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

int ExitCode(int status) {
  if (status == -1) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // SIGKILL is 9, so a child killed by it gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int RunCapture(const std::vector<std::string>& argv, std::string* out, std::string* err) {
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int po[2] = {-1, -1}, pe[2] = {-1, -1};
  if (devnull < 0 || pipe2(po, O_CLOEXEC) != 0 || (err && pipe2(pe, O_CLOEXEC) != 0)) {
    int saved = errno;
    for (int fd : {devnull, po[0], po[1], pe[0], pe[1]})
      if (fd >= 0) close(fd);
    errno = saved;
    return -1;
  }
  pid_t pid = Spawn(argv, devnull, po[1], err ? pe[1] : -1);
  close(devnull);
  // The parent's write ends must be closed, or the reads below would never see end of file.
  close(po[1]);
  if (err) close(pe[1]);
  if (pid < 0) {
    close(po[0]);
    if (err) close(pe[0]);
    return -1;
  }
  // Both pipes are watched together, because a child blocked on a full stderr pipe would never
  // finish its stdout. poll skips a negative descriptor, which marks an unused or finished pipe.
  struct pollfd pfd[2] = {{po[0], POLLIN, 0}, {err ? pe[0] : -1, POLLIN, 0}};
  int open_count = err ? 2 : 1;
  char buf[65536];
  while (open_count > 0) {
    if (poll(pfd, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (pfd[i].fd < 0 || !(pfd[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(pfd[i].fd, buf, sizeof(buf));
      if (n > 0) {
        (i == 0 ? out : err)->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(pfd[i].fd);
        pfd[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& p : pfd)
    if (p.fd >= 0) close(p.fd);
  return ExitCode(WaitStatus(pid));
}

}  // namespace talvenor::btrfs
