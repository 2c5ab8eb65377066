// QEMU processes of this host's guests (qxc/failover/guest_qemu_procs.h).
#include "qxc/failover/guest_qemu_procs.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "qxc/services/libvirt_env.h"

namespace UlvoQXC {
namespace {

std::string ReadSmall(const std::string& path, size_t limit) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return text;
  char buf[8192];
  ssize_t n;
  while (text.size() < limit && (n = read(fd, buf, sizeof(buf))) > 0)
    text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// A domain name as libvirt's run folder may hold it: no path parts.
bool PlainName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

// True when the command line `cmdline` (NUL-separated) holds the argument
// "guest=<name>" (alone or followed by ",...").
bool NamesGuest(const std::string& cmdline, const std::string& name) {
  const std::string want = "guest=" + name;
  for (size_t at = cmdline.find(want); at != std::string::npos; at = cmdline.find(want, at + 1)) {
    const bool starts = at == 0 || cmdline[at - 1] == '\0';
    const size_t after = at + want.size();
    const bool ends = after == cmdline.size() || cmdline[after] == ',' || cmdline[after] == '\0';
    if (starts && ends) return true;
  }
  return false;
}

// True while the thread whose /proc folder is `task` has not exited (not
// a zombie, not dead).
bool ThreadLives(const std::string& task) {
  const std::string stat = ReadSmall(task + "/stat", 4096);
  if (stat.empty()) return false;
  const size_t close_at = stat.rfind(')');
  if (close_at == std::string::npos || close_at + 2 >= stat.size()) return false;
  return stat[close_at + 2] != 'Z' && stat[close_at + 2] != 'X';
}

}  // namespace

bool GuestQemuRuns(pid_t pid, const std::string& name) {
  namespace fs = std::filesystem;
  if (pid <= 1 || !PlainName(name)) return false;
  // Every thread counts, not only the first: after a SIGKILL the first
  // thread may be a zombie already while another one still has a write
  // under way (in the kernel, uninterruptible). Its command line is read
  // through a thread that still holds the process's memory.
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(proc + "/task", ec)) {
    const std::string task = e.path().string();
    if (!ThreadLives(task)) continue;
    // The command line holds "-name", "guest=<name>,..." (NUL-separated).
    const std::string cmdline = ReadSmall(task + "/cmdline", 1 << 20);
    if (!cmdline.empty()) return NamesGuest(cmdline, name);
  }
  return false;
}

std::vector<GuestQemu> GuestQemusRunning() {
  namespace fs = std::filesystem;
  std::vector<GuestQemu> out;
  const fs::path dir = fs::path(LibvirtRunDir()) / "qemu";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const fs::path file = e.path();
    if (file.extension() != ".pid") continue;
    const std::string name = file.stem().string();
    if (!PlainName(name)) continue;
    const std::string text = ReadSmall(file.string(), 64);
    char* end = nullptr;
    const long pid = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || pid <= 1) continue;
    if (!GuestQemuRuns(static_cast<pid_t>(pid), name)) continue;
    GuestQemu q;
    q.name = name;
    q.pid = static_cast<pid_t>(pid);
    q.definition = ReadSmall((dir / (name + ".xml")).string(), 4 << 20);
    out.push_back(std::move(q));
  }
  return out;
}

bool GuestQemuKill(pid_t pid, const std::string& name, int wait_ms) {
  if (!GuestQemuRuns(pid, name)) return true;
  if (kill(pid, SIGKILL) != 0 && errno != ESRCH) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (GuestQemuRuns(pid, name)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace UlvoQXC
