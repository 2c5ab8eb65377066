// NXLIBCPopen / NXLIBCPclose: a program run with fork and execv, its
// standard output (or input) as a stdio stream.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "nxlib/nxlib.h"

namespace {

std::mutex g_mu;
// Child process of each open stream.
std::map<FILE*, pid_t>& Children() {
  static std::map<FILE*, pid_t> children;
  return children;
}

}  // namespace

extern "C" {

// Starts `path` with the given arguments; null when it cannot be started.
FILE* NXLIBCPopen(const char* path, const char* mode, ...) {
  if (path == nullptr || mode == nullptr || (std::strcmp(mode, "r") != 0 && std::strcmp(mode, "w") != 0))
    return nullptr;
  bool read_mode = mode[0] == 'r';
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path));
  va_list ap;
  va_start(ap, mode);
  while (const char* arg = va_arg(ap, const char*)) argv.push_back(const_cast<char*>(arg));
  va_end(ap);
  argv.push_back(nullptr);

  int io[2];
  int status[2];  // closed by a successful exec; carries errno otherwise
  if (pipe2(io, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(status, O_CLOEXEC) != 0) {
    close(io[0]);
    close(io[1]);
    return nullptr;
  }
  pid_t pid = fork();
  if (pid < 0) {
    close(io[0]);
    close(io[1]);
    close(status[0]);
    close(status[1]);
    return nullptr;
  }
  if (pid == 0) {
    int target = read_mode ? STDOUT_FILENO : STDIN_FILENO;
    int mine = read_mode ? io[1] : io[0];
    if (dup2(mine, target) >= 0) execv(path, argv.data());
    int err = errno;
    (void)!write(status[1], &err, sizeof(err));
    _exit(127);
  }
  close(status[1]);
  close(read_mode ? io[1] : io[0]);
  int keep = read_mode ? io[0] : io[1];
  int err = 0;
  ssize_t n;
  do {
    n = read(status[0], &err, sizeof(err));
  } while (n < 0 && errno == EINTR);
  close(status[0]);
  if (n > 0) {
    close(keep);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
  }
  FILE* f = fdopen(keep, mode);
  if (f == nullptr) {
    close(keep);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
  }
  std::lock_guard<std::mutex> lk(g_mu);
  Children()[f] = pid;
  return f;
}

// Closes the stream and reaps its program.
int NXLIBCPclose(FILE* stream) {
  pid_t pid;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    auto it = Children().find(stream);
    if (it == Children().end()) return -1;
    pid = it->second;
    Children().erase(it);
  }
  fclose(stream);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return wstatus;
}

}  // extern "C"
