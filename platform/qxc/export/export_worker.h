// The worker of one client host's export daemon (qxc/export/export_daemon.h):
// a thread of its own that makes the daemon serve what the export loop last
// asked of it, so that the loop hands work to every host at once and never
// waits on one host's daemon for the others (a daemon that hangs holds up
// its own host's disks alone, until its calls time out and it is ended).
//
// The loop posts the latest want (a newer one replaces one not yet begun)
// and reads the last result without waiting; `wake` is called after each
// piece of work.
//
// Thread safety: Post, Result, Idle and Forget from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "qxc/export/export_daemon.h"

namespace UlvoQXC {

class ExportWorker {
 public:
  ExportWorker(ExportDaemons* daemons, std::string host, std::function<void()> wake);
  // Waits for the piece of work under way (bounded by the daemon's own
  // time limits), then ends the thread.
  ~ExportWorker();
  ExportWorker(const ExportWorker&) = delete;
  ExportWorker& operator=(const ExportWorker&) = delete;

  // Asks for `want` (with `end`: the daemon ends).
  void Post(const HostWant& want, bool end = false);
  // What the daemon served after the last piece of work; false while none
  // finished since the start or the last Forget. `exact`: it served what
  // was asked.
  bool Result(HostServed* served, bool* exact = nullptr) const;
  // True while nothing is asked or under way.
  bool Idle() const;
  // The last result no longer holds (the daemon ended on its own).
  void Forget();

 private:
  void Run();

  ExportDaemons* daemons_;
  std::string host_;
  std::function<void()> wake_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool pending_ = false;
  bool busy_ = false;
  bool end_ = false;
  HostWant want_;
  bool have_ = false;
  bool exact_ = false;
  HostServed served_;
  std::thread thread_;
};

}  // namespace UlvoQXC
