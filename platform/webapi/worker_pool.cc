#include "worker_pool.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

#include "talvenor/log.h"
#include "wire.h"

extern char** environ;

namespace apihost {

bool WorkerPool::Spawn(Slot* slot, Json::Value* ready, std::string* error) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    *error = "socketpair failed";
    return false;
  }
  // Move the child's end above the low descriptors so that dup2 to 3 always
  // clears its close-on-exec flag.
  int high = fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
  close(sv[1]);
  if (high < 0) {
    close(sv[0]);
    *error = "fcntl failed";
    return false;
  }
  std::vector<std::string> args = {opt_.exe, "--worker", "--fd", "3", "--user", opt_.user};
  for (const auto& m : opt_.modules) {
    args.push_back("--module");
    args.push_back(m);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, high, 3);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, opt_.exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(high);
  if (rc != 0) {
    close(sv[0]);
    *error = "cannot start worker " + opt_.exe;
    return false;
  }
  int fd = -1;
  int r = ReceiveMessage(sv[0], ready, &fd, opt_.start_timeout_ms);
  if (fd >= 0) close(fd);
  if (r != 1 || !(*ready)["ready"].asBool()) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(sv[0]);
    *error = "worker did not start";
    return false;
  }
  slot->pid = pid;
  slot->sock = sv[0];
  return true;
}

void WorkerPool::Kill(Slot* slot) {
  if (slot->pid > 0) {
    kill(slot->pid, SIGKILL);
    waitpid(slot->pid, nullptr, 0);
  }
  if (slot->sock >= 0) close(slot->sock);
  slot->pid = -1;
  slot->sock = -1;
}

bool WorkerPool::Start(const Options& options, std::string* error) {
  opt_ = options;
  if (opt_.count < 1) opt_.count = 1;
  slots_.resize(static_cast<size_t>(opt_.count));
  for (size_t i = 0; i < slots_.size(); ++i) {
    Json::Value ready;
    if (!Spawn(&slots_[i], &ready, error)) {
      if (i == 0) return false;
      talvenor::Log(LOG_ERR, "%s:%d worker %zu: %s", "worker_pool.cc", __LINE__, i, error->c_str());
      continue;
    }
    if (i == 0) {
      for (const auto& row : ready["apis"])
        if (row.isArray() && row.size() == 3)
          apis_.emplace_back(row[0].asString(), row[1].asInt(), row[2].asString());
      for (const auto& e : ready["errors"]) load_errors_.push_back(e.asString());
    }
  }
  return true;
}

bool WorkerPool::Call(const Json::Value& msg, Answer* reply, int* fd, const SideHandler& side,
                      std::string* failure) {
  *fd = -1;
  std::string ignored;
  if (!failure) failure = &ignored;
  failure->clear();
  using Clock = std::chrono::steady_clock;
  const bool bounded = opt_.call_timeout_ms >= 0;
  auto deadline_after = [&] {
    return Clock::now() + std::chrono::milliseconds(opt_.call_timeout_ms);
  };
  std::string text;
  if (!MessageText(msg, &text)) {
    *failure = "request too large";
    return false;
  }
  Slot* slot = nullptr;
  bool sent = false;
  bool handed = false;  // by Release, which sent the message when it could
  {
    std::unique_lock<std::mutex> lk(mu_);
    if (stopping_) return false;
    for (auto& s : slots_)
      if (!s.busy && waiters_.empty()) {
        slot = &s;
        break;
      }
    if (slot) {
      slot->busy = true;
    } else {
      // Queued: the next worker to come free is handed over in turn, with
      // this message already sent to it.
      Waiter w;
      w.text = &text;
      waiters_.push_back(&w);
      auto deadline = deadline_after();
      timespec until{};
      if (bounded) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch())
                      .count();
        until.tv_sec = static_cast<time_t>(ns / 1000000000);
        until.tv_nsec = static_cast<long>(ns % 1000000000);
      }
      bool unbounded = !bounded;
      while (true) {
        lk.unlock();
        int r = unbounded ? sem_wait(&w.ready) : sem_clockwait(&w.ready, CLOCK_MONOTONIC, &until);
        int e = errno;
        lk.lock();
        if (r == 0) {
          // Posted: handed a worker, or stopping while still queued.
          if (w.slot || (stopping_ && !w.taken)) break;
          continue;
        }
        if (e == EINTR) continue;
        // Out of time: a call still queued gives up; one in hand already
        // waits for its post (the worker has its message).
        if (!w.taken) break;
        unbounded = true;
      }
      slot = w.slot;
      sent = w.sent;
      handed = slot != nullptr;
      if (!slot) {
        if (!w.taken) waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
        if (stopping_) return false;
        talvenor::Log(LOG_WARNING, "%s:%d no worker free within %d ms", "worker_pool.cc",
                      __LINE__, opt_.call_timeout_ms);
        *failure = "no worker free";
        return false;
      }
    }
  }
  auto release = [&] { Release(slot); };
  // A worker that ended while idle is found by the send (its socket has no
  // reader any more) and replaced; the message then goes to the new one.
  auto replace = [&]() -> bool {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopping_) {
        slot->busy = false;
        return false;
      }
    }
    Kill(slot);
    Json::Value ready;
    std::string err;
    if (!Spawn(slot, &ready, &err)) {
      talvenor::Log(LOG_ERR, "%s:%d %s", "worker_pool.cc", __LINE__, err.c_str());
      release();
      return false;
    }
    return true;
  };
  if (handed && !sent && !replace()) return false;
  if (!sent && !SendText(slot->sock, text)) {
    if (!replace()) return false;
    sent = SendText(slot->sock, text);
  } else {
    sent = true;
  }
  // The bound runs from the hand-over: a handler that never returns costs
  // its caller this long, then its worker.
  auto deadline = deadline_after();
  auto left_ms = [&]() -> int {
    if (!bounded) return -1;
    // Rounded up: a wait cut short by the rounding would read as a failed
    // worker rather than an overrun.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
  };
  bool ok = sent;
  while (ok) {
    Json::Value ask;
    int r = ReceiveReply(slot->sock, &ask, reply, fd, left_ms());
    if (r == 1) break;  // the answer
    // Anything but a side request breaks the protocol.
    ok = r == 2 && ask.isObject() && ask.isMember("session");
    if (!ok) break;
    // A side request of the handler; its answer goes back, then the wait
    // for the reply goes on.
    if (*fd >= 0) close(*fd);
    *fd = -1;
    Json::Value answer(Json::objectValue);
    // The front's time on a side request (an upload still arriving) is not
    // the handler's: the bound moves on by it.
    auto side_start = Clock::now();
    if (side)
      answer = side(ask["session"]);
    else
      answer["code"] = 100;
    deadline += Clock::now() - side_start;
    Json::Value back(Json::objectValue);
    back["session_reply"] = answer;
    ok = SendMessage(slot->sock, back);
  }
  if (!ok) {
    bool overran = bounded && Clock::now() >= deadline;
    if (overran) {
      talvenor::Log(LOG_ERR, "%s:%d worker %d still busy after %d ms; replacing it",
                    "worker_pool.cc", __LINE__, static_cast<int>(slot->pid), opt_.call_timeout_ms);
      *failure = "request took too long";
    } else {
      talvenor::Log(LOG_ERR, "%s:%d worker %d failed; replacing it", "worker_pool.cc", __LINE__,
                    static_cast<int>(slot->pid));
    }
    if (*fd >= 0) close(*fd);
    *fd = -1;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopping_) return false;  // Stop reaps the workers
    }
    Kill(slot);
    Json::Value ready;
    std::string err;
    if (!Spawn(slot, &ready, &err))
      talvenor::Log(LOG_ERR, "%s:%d %s", "worker_pool.cc", __LINE__, err.c_str());
  } else if (reply->retire) {
    // The worker answered but cannot serve again (it ends itself): it is
    // replaced before anyone else is handed to it.
    talvenor::Log(LOG_WARNING, "%s:%d worker %d retired; replacing it", "worker_pool.cc",
                  __LINE__, static_cast<int>(slot->pid));
    bool stopping;
    {
      std::lock_guard<std::mutex> lk(mu_);
      stopping = stopping_;
    }
    if (!stopping) {
      Kill(slot);
      Json::Value ready;
      std::string err;
      if (!Spawn(slot, &ready, &err))
        talvenor::Log(LOG_ERR, "%s:%d %s", "worker_pool.cc", __LINE__, err.c_str());
    }
  }
  release();
  return ok;
}

void WorkerPool::Release(Slot* slot) {
  Waiter* w = nullptr;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (waiters_.empty() || stopping_) {
      slot->busy = false;
      return;
    }
    w = waiters_.front();
    waiters_.pop_front();
    w->taken = true;  // the slot stays busy: the waiting call owns it now
  }
  // The waiting call's message goes out from here; a worker found gone (or
  // a send cut short) is left to the waiting call, which replaces it.
  bool sent = SendText(slot->sock, *w->text);
  if (!sent && slot->sock >= 0) shutdown(slot->sock, SHUT_RDWR);
  // The waiting call reads these only once it has taken the post (which
  // orders the writes before its reads), so no lock is needed; the post
  // comes last, and the call leaves only after taking it.
  w->slot = slot;
  w->sent = sent;
  sem_post(&w->ready);
}

std::vector<std::tuple<std::string, int, std::string>> WorkerPool::Apis() const {
  std::lock_guard<std::mutex> lk(mu_);
  return apis_;
}

std::vector<std::string> WorkerPool::LoadErrors() const {
  std::lock_guard<std::mutex> lk(mu_);
  return load_errors_;
}

std::vector<pid_t> WorkerPool::Pids() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<pid_t> out;
  for (const auto& s : slots_)
    if (s.pid > 0) out.push_back(s.pid);
  return out;
}

void WorkerPool::Stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (Waiter* w : waiters_) sem_post(&w->ready);
  }
  // Closing the socket ends an idle worker; a busy one gets SIGTERM, then
  // SIGKILL after two seconds.
  for (auto& s : slots_) {
    if (s.sock >= 0) shutdown(s.sock, SHUT_RDWR);
    if (s.pid > 0) kill(s.pid, SIGTERM);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (auto& s : slots_) {
    if (s.pid <= 0) continue;
    while (waitpid(s.pid, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(s.pid, SIGKILL);
        waitpid(s.pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    s.pid = -1;
  }
}

WorkerPool::~WorkerPool() {
  Stop();
  // Every caller has returned by now; the sockets can go.
  for (auto& s : slots_)
    if (s.sock >= 0) close(s.sock);
}

}  // namespace apihost
