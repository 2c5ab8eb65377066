// One qemu-storage-daemon's life (qxc/export/storage_daemon.h).
#include "qxc/export/storage_daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "qxc/export/daemon_child.h"
#include "qxc/store/etcd_client.h"
#include "talvenor/json_util.h"

namespace UlvoQXC {
namespace fs = std::filesystem;

std::string ReadSmallFile(const std::string& path) {
  std::string data;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return data;
  char buf[4096];
  ssize_t n;
  // Reads to the end instead of asking for the size, which /proc files give as 0. The limit is
  // checked before each append, so the result can pass 1 MiB by less than one buffer.
  while ((n = read(fd, buf, sizeof(buf))) > 0 && data.size() < (1u << 20))
    data.append(buf, static_cast<size_t>(n));
  close(fd);
  return data;
}

namespace {

using Clock = std::chrono::steady_clock;

// The real user id `pid` runs as; -1 when unknown.
long ProcStatusUid(pid_t pid) {
  const std::string status = ReadSmallFile("/proc/" + std::to_string(pid) + "/status");
  // The leading line break ties the match to the start of a line. In "\nUid:\t107\t107" the offset
  // 5 lands on the tab, which strtol skips, and the first number, the real uid, gives 107.
  const size_t at = status.find("\nUid:");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + 5, nullptr, 10);
}

// A value inside a QEMU option list: commas doubled.
std::string MonitorOptValue(const std::string& s) {
  // "/run/a,b" becomes "/run/a,,b"; a single comma would end the value and start another option.
  std::string out;
  for (char c : s) {
    out += c;
    if (c == ',') out += ',';
  }
  return out;
}

void PauseMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

std::string StorageDaemon::Program() {
  return HostSetting("qemu_storage_daemon_bin", "/usr/bin/qemu-storage-daemon");
}

bool StorageDaemon::Runs(pid_t pid, long uid) {
  // kill() takes 0 and -1 as whole groups of processes, and 1 is init: none may pass as a daemon,
  // since callers signal what passes here.
  if (pid <= 1) return false;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  // A substring match still holds when the program file was replaced under a running daemon and
  // the link reads "qemu-storage-daemon (deleted)". A process that has exited but is not reaped
  // has no readable link and counts as not running.
  if (ec || exe.filename().string().find("qemu-storage-daemon") == std::string::npos) return false;
  return uid < 0 || ProcStatusUid(pid) == uid;
}

bool StorageDaemon::SocketOf(const std::string& path, uid_t uid) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == uid;
}

bool StorageDaemon::Spawn(const StorageDaemonArgs& a) {
  if (a.monitor.empty()) return false;
  // With wait=off the daemon goes on starting without a monitor client.
  std::vector<std::string> argv = {Program(), "--chardev",
                                   "socket,id=qmp0,server=on,wait=off,path=" + MonitorOptValue(a.monitor),
                                   "--monitor", "chardev=qmp0"};
  argv.insert(argv.end(), a.args.begin(), a.args.end());
  // A session of its own (it outlives its manager), nothing of the
  // manager's open or in its environment, the account with its group
  // alone and no capabilities.
  const pid_t pid = ConfinedDaemonStart(argv, a.env, a.uid, a.gid, a.pass_fd, a.detach);
  if (pid < 0) return false;
  pid_ = pid;
  uid_ = static_cast<long>(a.uid);
  // Decides how the end is noticed later: waitpid works only for a child, any other pid is probed
  // with signal 0.
  child_ = !a.detach;
  monitor_ = a.monitor;
  qmp_ = std::make_unique<Qmp>();
  return true;
}

bool StorageDaemon::Connect(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Checked first in each round, so a daemon that dies while starting is reported at once and
    // not after the whole timeout.
    if (Ended()) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    // The socket appears only some time after the start. The connection gets just the time left,
    // so a busy monitor cannot stretch the total.
    if (SocketOf(monitor_, static_cast<uid_t>(uid_)) &&
        qmp_->Connect(monitor_, static_cast<int>(left)))
      return true;
    PauseMs(100);
  }
}

bool StorageDaemon::Adopt(pid_t pid, uid_t uid, const std::string& monitor, int patience_ms) {
  // Set before the checks, so they stay set when adoption fails; Stop and Kill therefore ask Runs
  // again before they signal a pid that is no child.
  pid_ = pid;
  uid_ = static_cast<long>(uid);
  child_ = false;
  monitor_ = monitor;
  qmp_ = std::make_unique<Qmp>();
  if (!Runs(pid, uid_) || !SocketOf(monitor, uid)) return false;
  // A live daemon serves its clients: its monitor is given a moment
  // before it counts as lost.
  const auto deadline = Clock::now() + std::chrono::milliseconds(patience_ms);
  for (;;) {
    if (qmp_->Connect(monitor)) return true;
    // Looked at only between attempts, so a patience of 0 still makes one, and an attempt under
    // way may run to its own kQmpConnectMs.
    if (Clock::now() >= deadline || !Runs(pid, uid_)) return false;
    PauseMs(100);
  }
}

std::string StorageDaemon::Condition() const {
  if (pid_ <= 0) return "no process";
  const std::string proc = "/proc/" + std::to_string(pid_);
  // "pid (comm) S ...": the state follows the last ')'.
  const std::string stat = ReadSmallFile(proc + "/stat");
  // The name may itself hold parentheses: in "12 (a) b) S 1" only the last one is followed by the
  // state, two characters on.
  const size_t paren = stat.rfind(')');
  const std::string state =
      paren != std::string::npos && paren + 2 < stat.size() ? stat.substr(paren + 2, 1) : "?";
  std::string wchan = ReadSmallFile(proc + "/wchan");
  if (wchan.empty() || wchan == "0") wchan = "-";
  return "pid " + std::to_string(pid_) + ", state " + state + ", waiting in " + wchan +
         ", monitor socket " +
         (SocketOf(monitor_, static_cast<uid_t>(uid_)) ? "present" : "absent");
}

bool StorageDaemon::Describe(const std::string& path, Json::Value fields) const {
  fields["pid"] = static_cast<Json::Int64>(pid_);
  return talvenor::JsonToFile(fields, path, 0600);
}

// For a child this also reaps it, which frees the pid; pid_ is then cleared so that a later
// process with the same number is never signalled. A process that is no child still counts as
// present until its own parent reaps it, hence the extra Runs test in the loops of Stop and Kill.
bool StorageDaemon::Ended() {
  if (pid_ <= 0) return true;
  bool gone;
  if (child_)
    gone = waitpid(pid_, nullptr, WNOHANG) == pid_;
  else
    gone = kill(pid_, 0) != 0 && errno == ESRCH;
  if (gone) {
    pid_ = -1;
    qmp_ = std::make_unique<Qmp>();
  }
  return gone;
}

void StorageDaemon::Stop() {
  if (pid_ <= 0) return;
  if (qmp_->connected()) {
    Json::Value ret;
    std::string err;
    // The outcome is ignored: the daemon may go before it answers, and the loop below finds out
    // whether it ended.
    qmp_->Call("quit", Json::Value(), &ret, &err);
  }
  qmp_ = std::make_unique<Qmp>();
  // A child needs no such test: its pid cannot be given to another process until it is reaped
  // here.
  if (!child_ && !Runs(pid_, uid_)) {
    pid_ = -1;
    return;
  }
  // The clock starts after "quit" has returned. From here the daemon is polled every 50 ms, gets
  // one SIGTERM at 2000 ms and SIGKILL at 5000 ms.
  const auto start = Clock::now();
  bool termed = false;
  // A daemon that is no child is gone once its pid runs it no more (its
  // parent may not have reaped it yet).
  while (!Ended() && (child_ || Runs(pid_, uid_))) {
    const auto spent = Clock::now() - start;
    if (spent >= std::chrono::milliseconds(kStopMs)) {
      // A foreign pid is only signalled while it is still the daemon.
      if (child_ || Runs(pid_, uid_)) kill(pid_, SIGKILL);
      // Blocks until the killed child is reaped, so no zombie stays behind.
      if (child_) waitpid(pid_, nullptr, 0);
      pid_ = -1;
      break;
    }
    if (!termed && spent >= std::chrono::milliseconds(2000)) {
      if (child_ || Runs(pid_, uid_)) kill(pid_, SIGTERM);
      termed = true;
    }
    PauseMs(50);
  }
  pid_ = -1;
}

void StorageDaemon::Kill() {
  if (pid_ <= 0) return;
  qmp_ = std::make_unique<Qmp>();
  if (!child_ && !Runs(pid_, uid_)) {
    pid_ = -1;
    return;
  }
  kill(pid_, SIGKILL);
  const auto start = Clock::now();
  while (!Ended() && (child_ || Runs(pid_, uid_)) &&
         Clock::now() - start < std::chrono::milliseconds(kStopMs))
    PauseMs(20);
  // Forgotten even when the wait ran out, so a further Kill or Stop does nothing.
  pid_ = -1;
}

void StorageDaemon::StopPid(pid_t pid, long uid) {
  if (!Runs(pid, uid)) return;
  kill(pid, SIGTERM);
  const auto start = Clock::now();
  // Signal 0 still succeeds for an exited child that nobody reaped, so the waitpid inside is what
  // lets the loop end early for a child; for any other pid it just fails.
  while (kill(pid, 0) == 0 && Clock::now() - start < std::chrono::milliseconds(kStopMs)) {
    waitpid(pid, nullptr, WNOHANG);
    PauseMs(50);
  }
  // Asked again because the number may belong to another process by now.
  if (Runs(pid, uid)) kill(pid, SIGKILL);
  waitpid(pid, nullptr, WNOHANG);
}

}  // namespace UlvoQXC
