// Child programs of the guest core (guestlib/instance/child_run.h).
#include "guestlib/instance/child_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace {

std::atomic<pid_t> g_child{0};

}  // namespace

pid_t OvaChildPid() { return g_child.load(); }

int OvaRunChild(const std::vector<std::string>& argv, std::string* out,
                const std::function<void(const std::string&)>& on_line) {
  if (argv.empty()) return -1;
  talvenor::ScopedRootIds root;
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  // The argument list is built before the fork: a child of a process with
  // other threads must not allocate before exec (a lock another thread
  // held at the fork stays held in the child).
  std::vector<char*> a;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(pipefd[0]);
    close(pipefd[1]);
    return -1;
  }
  if (pid == 0) {
    signal(SIGTERM, SIG_DFL);
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    execv(a[0], a.data());
    _exit(127);
  }
  g_child.store(pid);
  close(pipefd[1]);
  std::string text, line;
  char buf[4096];
  for (;;) {
    ssize_t n = read(pipefd[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out && text.size() < (1u << 20)) text.append(buf, static_cast<size_t>(n));
    if (on_line) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\n' || buf[i] == '\r') {
          if (!line.empty()) on_line(line);
          line.clear();
        } else if (line.size() < 4096) {
          line.push_back(buf[i]);
        }
      }
    }
  }
  if (on_line && !line.empty()) on_line(line);
  close(pipefd[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  g_child.store(0);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace UlvoQXC
