// The front's pool of worker processes (see worker.h), forked by the
// workers' template process (which loaded the modules once) or, when the
// template cannot, started with exec.
// Each worker serves one request at a time; calls queue in one kernel queue
// that every idle worker reads (wire.h), so they are taken in arrival order
// and a worker that finishes takes the next one without the front's help.
// Half of the workers wait on the queue; the others are spares, woken when a
// request lies untaken (wire.h PoolGate).
// A worker that dies, breaks the protocol or is still busy with one request
// after the call time-out is killed, answered as a failure and replaced; one
// that ends while idle is replaced by the pool's watch thread.
//
// Thread safety: Call may run from any number of threads at once; each call
// holds one worker for its duration. Start runs once before the calls; Stop
// may run at any time from any thread.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "wire.h"

namespace apihost {

class WorkerPool {
 public:
  struct Options {
    std::string exe;  // the apihost binary
    std::vector<std::string> modules;
    std::string user;
    int count = 4;
    int start_timeout_ms = 60000;
    // Longest wait for a free worker and, again, for its answer to one
    // message (the front's time answering side requests not counted);
    // < 0: no bound.
    int call_timeout_ms = -1;
  };
  ~WorkerPool();

  // Starts every worker and waits until each reported ready. False when the
  // first one cannot start.
  bool Start(const Options& options, std::string* error);

  // What the front answers to a worker's side request {"session": ask} made
  // while it serves the message of one Call.
  using SideHandler = std::function<Json::Value(const Json::Value& ask)>;

  // Sends `msg` to an idle worker and reads its answer (and the descriptor it
  // attached, -1 when none). Side requests of the worker on the way are
  // answered with `side` (without one: code 100). False when no worker was
  // free in time or the worker failed or overran the call time-out (it is
  // then replaced); `failure` then says which.
  bool Call(const Json::Value& msg, Answer* reply, int* fd, const SideHandler& side = nullptr,
            std::string* failure = nullptr);

  // The methods the workers serve (from the first ready message) and the
  // module load errors they reported.
  std::vector<std::tuple<std::string, int, std::string>> Apis() const;
  std::vector<std::string> LoadErrors() const;
  // Pids of the live workers.
  std::vector<pid_t> Pids() const;

  // Ends every worker (a busy one gets SIGTERM, then SIGKILL after two
  // seconds); calls in progress or waiting return false. May run while other
  // threads are in Call; the sockets are closed by the destructor.
  void Stop();

 private:
  // A worker process: its pid, its process descriptor (signals and the wait
  // for its end go through it), and whether it is this process's child (one
  // started with exec, reaped here) or the template's.
  struct Proc {
    pid_t pid = -1;
    int pidfd = -1;
    bool own = false;
  };
  struct Slot {
    pid_t pid = -1;
    bool replacing = false;  // one thread ends and restarts it
    Proc proc;
  };
  // Starts the worker of slot `i`; it in `*proc`.
  bool Spawn(size_t i, Proc* proc, Json::Value* ready, std::string* error);
  // Asks the template for a worker of slot `i` with start socket `start`.
  // False when the template cannot (it is then ended, and workers are started
  // with exec from then on).
  bool ForkFromTemplate(size_t i, int start, Proc* proc);
  // Starts the template (false: none, workers are started with exec).
  bool StartTemplate(std::string* error);
  // Ends the template; template_mu_ held.
  void EndTemplateLocked();
  static void Signal(const Proc& p, int sig);
  // True once `p` ended (reaped when it is this process's child).
  static bool Ended(const Proc& p, int wait_ms);
  // Kills `p`, waits for its end and closes its descriptor.
  static void Kill(Proc* p);
  // Ends the worker `pid` of slot `i` (when it is still that slot's) and
  // starts another in its place; with pid -1, starts one in an empty slot.
  void Replace(size_t i, pid_t pid);
  // The slot whose worker holds request `seq`, or -1; `*taken_ns` when it
  // took it.
  int Holder(uint64_t seq, int64_t* taken_ns = nullptr) const;
  // Replaces workers that ended while idle (or could not be started).
  void Watch();
  void Wake();
  // Wakes up to `n` spare workers to look at the queue.
  void WakeSpares(int n);

  int queue_front_ = -1;   // the front's end of the request queue
  int queue_worker_ = -1;  // the workers' end, given to each worker
  int cells_fd_ = -1;
  WorkerCell* cells_ = nullptr;
  PoolGate* gate_ = nullptr;  // after the cells, in the same mapping
  size_t cells_size_ = 0;
  std::atomic<uint64_t> next_seq_{1};
  int wake_fd_ = -1;  // eventfd: the watch thread looks again
  std::thread watch_;
  Options opt_;
  mutable std::mutex mu_;
  std::vector<Slot> slots_;
  std::vector<std::tuple<std::string, int, std::string>> apis_;
  std::vector<std::string> load_errors_;
  bool stopping_ = false;
  // The workers' template (worker.h RunWorkerTemplate) and its control
  // socket; one request at a time.
  std::mutex template_mu_;
  pid_t template_pid_ = -1;
  int template_ctl_ = -1;
};

}  // namespace apihost
