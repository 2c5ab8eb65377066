// A storage daemon started as an unprivileged account
// (qxc/export/daemon_child.h).
#include "qxc/export/daemon_child.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

namespace UlvoQXC {

namespace {

// In the new process: session, descriptors, ids, then the program. Never
// returns.
[[noreturn]] void BecomeDaemon(char* const* args, char* const* env, uid_t uid, gid_t gid,
                               int pass_fd) {
  setsid();
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
  }
  // The handed descriptor as 3 (open across the exec), nothing else.
  if (pass_fd >= 0) {
    if (pass_fd != 3 && dup2(pass_fd, 3) != 3) _exit(126);
    if (fcntl(3, F_SETFD, 0) != 0) _exit(126);
  }
  close_range(pass_fd >= 0 ? 4 : 3, ~0u, 0);
  if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0 || getuid() != uid ||
      geteuid() != uid || setuid(0) == 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    _exit(126);
  execve(args[0], args, env);
  _exit(127);
}

}  // namespace

pid_t ConfinedDaemonStart(const std::vector<std::string>& argv,
                          const std::vector<std::string>& extra_env, uid_t uid, gid_t gid,
                          int pass_fd, bool detach) {
  if (uid == 0 || gid == 0 || argv.empty() || argv[0].empty() || argv[0][0] != '/') return -1;
  // Everything the new process needs is made before the fork.
  std::vector<std::string> own = argv;
  std::vector<char*> args;
  for (auto& s : own) args.push_back(s.data());
  args.push_back(nullptr);
  std::vector<std::string> env_text = extra_env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (v.rfind("PATH=", 0) == 0 || v.rfind("LANG=", 0) == 0 || v.rfind("LC_ALL=", 0) == 0 ||
        v.rfind("TZ=", 0) == 0)
      env_text.emplace_back(*e);
  }
  std::vector<char*> env;
  for (auto& s : env_text) env.push_back(s.data());
  env.push_back(nullptr);
  if (!detach) {
    pid_t pid = fork();
    if (pid == 0) BecomeDaemon(args.data(), env.data(), uid, gid, pass_fd);
    return pid < 0 ? -1 : pid;
  }
  // Detached: a middle process starts the daemon, tells its pid and ends.
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t mid = fork();
  if (mid < 0) {
    close(p[0]);
    close(p[1]);
    return -1;
  }
  if (mid == 0) {
    close(p[0]);
    pid_t pid = fork();
    if (pid == 0) BecomeDaemon(args.data(), env.data(), uid, gid, pass_fd);
    ssize_t w = write(p[1], &pid, sizeof(pid));
    _exit(w == static_cast<ssize_t>(sizeof(pid)) ? 0 : 1);
  }
  close(p[1]);
  pid_t pid = -1;
  if (read(p[0], &pid, sizeof(pid)) != static_cast<ssize_t>(sizeof(pid))) pid = -1;
  close(p[0]);
  waitpid(mid, nullptr, 0);
  return pid > 0 ? pid : -1;
}

}  // namespace UlvoQXC
