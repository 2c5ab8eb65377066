// Running a program as a child (talvenor/child.h).
#include "talvenor/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace talvenor {

namespace {

constexpr size_t kMaxGathered = 1u << 20;
constexpr size_t kMaxLine = 4096;

// True when this process has a controlling terminal (it can open it).
bool HasTerminal() {
  const int fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  close(fd);
  return true;
}

void ClosePair(int p[2]) {
  if (p[0] >= 0) close(p[0]);
  if (p[1] >= 0) close(p[1]);
  p[0] = p[1] = -1;
}

// Splits what came into lines for `on_line`.
class LineSplitter {
 public:
  explicit LineSplitter(const std::function<void(const std::string&)>& on_line)
      : on_line_(on_line) {}
  void Add(const char* buf, size_t n) {
    if (!on_line_) return;
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] == '\n' || buf[i] == '\r') {
        if (!line_.empty()) on_line_(line_);
        line_.clear();
      } else if (line_.size() < kMaxLine) {
        line_.push_back(buf[i]);
      }
    }
  }
  void End() {
    if (on_line_ && !line_.empty()) on_line_(line_);
    line_.clear();
  }

 private:
  const std::function<void(const std::string&)>& on_line_;
  std::string line_;
};

}  // namespace

int RunChild(const std::vector<std::string>& argv, ChildRun* run) {
  ChildRun ignored;
  if (run == nullptr) run = &ignored;
  run->out.clear();
  run->err.clear();
  if (argv.empty()) return -1;
  const bool gather_out = run->out_fd < 0;
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if ((gather_out && pipe2(out_pipe, O_CLOEXEC) != 0) || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ClosePair(out_pipe);
    return -1;
  }
  // The argument list is built before the child starts: it must not
  // allocate before its exec.
  std::vector<char*> a;
  a.reserve(argv.size() + 1);
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);

  // The child starts without a copy of this process's memory (a spawn
  // shares it until the exec): a fork of a large process copied its page
  // tables, and every page this process wrote afterwards took a
  // copy-on-write fault.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    ClosePair(out_pipe);
    ClosePair(err_pipe);
    return -1;
  }
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    ClosePair(out_pipe);
    ClosePair(err_pipe);
    return -1;
  }
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, s);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A terminal of the caller is never the child's: a client library that
  // finds one (virsh's password agent) would take it and write to it.
  if (HasTerminal()) flags |= POSIX_SPAWN_SETSID;
  // Output first: the descriptor given may be a low one.
  const bool set =
      posix_spawnattr_setflags(&attr, flags) == 0 &&
      posix_spawnattr_setsigmask(&attr, &none) == 0 &&
      posix_spawnattr_setsigdefault(&attr, &defaults) == 0 &&
      posix_spawn_file_actions_adddup2(&actions, gather_out ? out_pipe[1] : run->out_fd, 1) ==
          0 &&
      posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2) == 0 &&
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0;
  pid_t pid = -1;
  const int spawned = set ? posix_spawn(&pid, a[0], &actions, &attr, a.data(), environ) : -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) {
    ClosePair(out_pipe);
    ClosePair(err_pipe);
    // Not started (no such program, not executable): as a child whose
    // exec failed.
    return set ? 127 : -1;
  }
  if (run->running) run->running->store(pid);
  if (out_pipe[1] >= 0) close(out_pipe[1]);
  close(err_pipe[1]);

  // Both streams are read as they come: a child that fills one pipe while
  // the other is read would wait for ever.
  LineSplitter lines(run->on_line);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  char buf[4096];
  int open_fds = (out_pipe[0] >= 0 ? 1 : 0) + 1;
  while (open_fds > 0) {
    const int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buf, sizeof(buf));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      std::string& into = i == 0 ? run->out : run->err;
      if (into.size() < kMaxGathered)
        into.append(buf, std::min(static_cast<size_t>(got), kMaxGathered - into.size()));
      if (i == 0) lines.Add(buf, static_cast<size_t>(got));
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  lines.End();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (run->running) run->running->store(0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ChildErrorLine(const std::string& err) {
  size_t end = err.size();
  while (end > 0) {
    while (end > 0 && isspace(static_cast<unsigned char>(err[end - 1]))) --end;
    if (end == 0) break;
    size_t begin = err.rfind('\n', end - 1);
    begin = begin == std::string::npos ? 0 : begin + 1;
    std::string line = err.substr(begin, end - begin);
    size_t lead = 0;
    while (lead < line.size() && isspace(static_cast<unsigned char>(line[lead]))) ++lead;
    line = line.substr(lead);
    if (!line.empty()) return line.size() > 512 ? line.substr(0, 512) : line;
    end = begin;
  }
  return "";
}

}  // namespace talvenor
