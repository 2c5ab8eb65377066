// One qemu-storage-daemon's life as the disk export and the guests' proxies
// run it: started as an unprivileged account (qxc/export/daemon_child.h),
// reached through its monitor socket (qxc/export/qmp_client.h), described
// in a file of root's so that a manager that starts again finds it,
// adopted by such a manager, and stopped.
//
// Waits are bounded: the monitor of a daemon just started must answer
// within kQmpConnectMs (10 s), each command within kQmpCallMs (30 s);
// stopping takes at most kStopMs before the daemon is killed.
//
// A daemon started with `detach` is no child of its starter (init reaps
// it); one started without it is, and is reaped here. An adopted daemon
// is never a child.
//
// Thread safety: one StorageDaemon per thread.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "qxc/export/qmp_client.h"

namespace UlvoQXC {

// The first MiB or so of the file at `path`, never through a symbolic
// link; "" when it cannot be read. For the daemons' small files (their
// descriptions, certificates, /proc status).
std::string ReadSmallFile(const std::string& path);

// How a daemon is started.
struct StorageDaemonArgs {
  std::string monitor;            // its QMP socket, in a folder of the account
  std::vector<std::string> args;  // its options besides the monitor's
  std::vector<std::string> env;   // extra environment ("NAME=value")
  uid_t uid = 0;                  // the account it runs as (never root)
  gid_t gid = 0;
  int pass_fd = -1;     // handed to it as descriptor 3 (-1: none)
  bool detach = false;  // no child of the caller
};

class StorageDaemon {
 public:
  static constexpr int kStopMs = 5000;

  StorageDaemon() = default;
  ~StorageDaemon() = default;
  StorageDaemon(const StorageDaemon&) = delete;
  StorageDaemon& operator=(const StorageDaemon&) = delete;

  // The program (host setting qemu_storage_daemon_bin).
  static std::string Program();
  // True when `pid` runs a storage daemon (its program's name says so) as
  // `uid` (any account when uid is -1).
  static bool Runs(pid_t pid, long uid = -1);
  // True when `path` is a socket (not a link) of `uid`: a monitor is only
  // reached in a folder the account writes when it is the account's.
  static bool SocketOf(const std::string& path, uid_t uid);

  // Starts the daemon (its monitor on `a.monitor`); true once it runs.
  // Its monitor is reached with Connect: the caller may describe it in
  // between, so that a manager killed meanwhile finds it.
  bool Spawn(const StorageDaemonArgs& a);
  // Waits until the monitor of the daemon just spawned answers, at most
  // `timeout_ms`. False when it ended or did not answer in time.
  bool Connect(int timeout_ms = kQmpConnectMs);
  // Takes over `pid`, a running daemon of account `uid` whose monitor is
  // `monitor`: true once its monitor answered, tried for `patience_ms`
  // (0: once). False when `pid` is no storage daemon of that account.
  bool Adopt(pid_t pid, uid_t uid, const std::string& monitor, int patience_ms);
  // Writes `fields` with "pid" set to `path` (root's, 0600).
  bool Describe(const std::string& path, Json::Value fields) const;
  // True when the daemon has ended (a child is reaped); it is then
  // forgotten (pid() is -1).
  bool Ended();
  // Ends the daemon: "quit" through its monitor, SIGTERM after 2 s,
  // SIGKILL after kStopMs. A pid that no longer runs a storage daemon of
  // the account is left alone.
  void Stop();
  // Ends the daemon at once (SIGKILL), for one whose monitor no longer
  // answers: waits until it is gone (at most kStopMs), so that its file
  // locks and its port are free again. A pid that no longer runs a
  // storage daemon of the account is left alone.
  void Kill();
  // Ends whatever storage daemon `pid` runs (of account `uid`, any when
  // -1): SIGTERM, SIGKILL after kStopMs. For a daemon nothing else knows.
  static void StopPid(pid_t pid, long uid = -1);

  // Why it may not answer, for the log: its pid, its process state and
  // the kernel function it waits in, and whether its monitor socket is
  // there.
  std::string Condition() const;

  pid_t pid() const { return pid_; }
  bool child() const { return child_; }
  // The monitor; never null.
  Qmp* qmp() { return qmp_.get(); }
  // Drops the monitor connection (the daemon runs on).
  void Disconnect() { qmp_ = std::make_unique<Qmp>(); }

 private:
  pid_t pid_ = -1;
  long uid_ = -1;
  bool child_ = false;
  std::string monitor_;
  std::unique_ptr<Qmp> qmp_ = std::make_unique<Qmp>();
};

}  // namespace UlvoQXC
