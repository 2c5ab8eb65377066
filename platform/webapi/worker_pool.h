// The front's pool of worker processes (see worker.h), started with exec.
// Each worker serves one request at a time, calls wait for a worker in
// arrival order; a worker that dies, breaks the
// protocol or is still busy with one request after the call time-out is
// killed, answered as a failure and replaced.
//
// Thread safety: Call may run from any number of threads at once; each call
// holds one worker for its duration. Start runs once before the calls; Stop
// may run at any time from any thread.
#pragma once

#include <json/json.h>
#include <semaphore.h>
#include <sys/types.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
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
  struct Slot {
    pid_t pid = -1;
    int sock = -1;
    bool busy = false;
  };
  // A call waiting for a worker; a worker that comes free is handed to the
  // longest waiting call directly (first come, first served). The call that
  // frees it also sends the waiting call's message (`text`), so the worker
  // starts on it while the waiting thread wakes up. The waiting thread
  // sleeps on `ready` (no lock to take again once woken): Release posts it
  // once after handing over, Stop once for a call still in the queue.
  struct Waiter {
    Waiter() { sem_init(&ready, 0, 0); }
    ~Waiter() { sem_destroy(&ready); }
    sem_t ready;
    const std::string* text = nullptr;
    bool taken = false;  // handed a worker; `slot` follows
    Slot* slot = nullptr;
    bool sent = false;  // `text` went to that worker whole
  };
  bool Spawn(Slot* slot, Json::Value* ready, std::string* error);
  void Kill(Slot* slot);
  // Gives `slot` to the first waiting call (sending it that call's message
  // when the worker is sound), else marks it idle.
  void Release(Slot* slot);

  Options opt_;
  mutable std::mutex mu_;
  std::deque<Waiter*> waiters_;
  std::vector<Slot> slots_;
  std::vector<std::tuple<std::string, int, std::string>> apis_;
  std::vector<std::string> load_errors_;
  bool stopping_ = false;
};

}  // namespace apihost
