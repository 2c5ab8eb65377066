#include "worker_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "talvenor/log.h"
#include "wire.h"

extern char** environ;

namespace apihost {
namespace {

// The calling thread's channel pair, kept between its requests: it reads
// `mine`; `theirs` goes with each request (the thread closes its copy) and
// comes back with the answer. A pair that did not come back whole is
// dropped and a fresh one made.
struct ThreadChannel {
  int mine = -1;
  int theirs = -1;
  ino_t theirs_ino = 0;
  ~ThreadChannel() { Drop(); }
  void Drop() {
    for (int* fd : {&mine, &theirs})
      if (*fd >= 0) {
        close(*fd);
        *fd = -1;
      }
  }
  bool Ready() {
    if (mine >= 0 && theirs >= 0) return true;
    Drop();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    struct stat st {};
    if (fstat(sv[1], &st) != 0) {
      close(sv[0]);
      close(sv[1]);
      return false;
    }
    mine = sv[0];
    theirs = sv[1];
    theirs_ino = st.st_ino;
    return true;
  }
  // Takes back the end handed back with an answer (-1: none).
  void TakeBack(int fd) {
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == theirs_ino) {
      theirs = fd;
      return;
    }
    if (fd >= 0) close(fd);
    Drop();
  }
};
thread_local ThreadChannel t_channel;

// A copy of `fd` numbered 10 or more (close-on-exec), so that the dup2 to
// a low number in the child always clears its close-on-exec flag.
int HighCopy(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 10); }

// Starts `exe` with `args` and a --module argument for each of `modules`,
// `fds` as its descriptors 3, 4 and 5. posix_spawn's answer; `pid` set.
int SpawnWithFds(const std::string& exe, std::vector<std::string> args,
                 const std::vector<std::string>& modules, const int (&fds)[3], pid_t* pid) {
  for (const auto& m : modules) {
    args.push_back("--module");
    args.push_back(m);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int i = 0; i < 3; ++i) posix_spawn_file_actions_adddup2(&fa, fds[i], 3 + i);
  const int rc = posix_spawn(pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc;
}

}  // namespace

void WorkerPool::Signal(const Proc& p, int sig) {
  if (p.pidfd >= 0)
    (void)syscall(SYS_pidfd_send_signal, p.pidfd, sig, nullptr, 0);
  else if (p.pid > 0)
    kill(p.pid, sig);
}

bool WorkerPool::Ended(const Proc& p, int wait_ms) {
  if (p.pid <= 0) return true;
  if (p.own) {
    if (wait_ms < 0) return waitpid(p.pid, nullptr, 0) != 0;
    if (waitpid(p.pid, nullptr, WNOHANG) != 0) return true;
    if (wait_ms == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    return waitpid(p.pid, nullptr, WNOHANG) != 0;
  }
  // The template's worker: its process descriptor is readable once it ended.
  if (p.pidfd < 0) return true;
  pollfd pf{p.pidfd, POLLIN, 0};
  int r;
  do {
    r = poll(&pf, 1, wait_ms);
  } while (r < 0 && errno == EINTR);
  return r != 0;
}

void WorkerPool::Kill(Proc* p) {
  if (p->pid > 0) {
    Signal(*p, SIGKILL);
    Ended(*p, -1);
  }
  if (p->pidfd >= 0) close(p->pidfd);
  *p = Proc();
}

bool WorkerPool::StartTemplate(std::string* error) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    *error = "socketpair failed";
    return false;
  }
  int ctl = HighCopy(sv[1]);
  close(sv[1]);
  int queue = HighCopy(queue_worker_);
  int cells = HighCopy(cells_fd_);
  auto close_copies = [&] {
    for (int fd : {ctl, queue, cells})
      if (fd >= 0) close(fd);
  };
  if (ctl < 0 || queue < 0 || cells < 0) {
    close_copies();
    close(sv[0]);
    *error = "fcntl failed";
    return false;
  }
  pid_t pid = -1;
  const int rc = SpawnWithFds(opt_.exe,
                              {opt_.exe, "--worker", "--template", "--fd", "3", "--queue", "4",
                               "--cells", "5", "--user", opt_.user},
                              opt_.modules, {ctl, queue, cells}, &pid);
  close_copies();
  if (rc != 0) {
    close(sv[0]);
    *error = "cannot start the workers' template " + opt_.exe;
    return false;
  }
  std::lock_guard<std::mutex> lk(template_mu_);
  template_pid_ = pid;
  template_ctl_ = sv[0];
  return true;
}

void WorkerPool::EndTemplateLocked() {
  if (template_ctl_ >= 0) {
    // The template ends when its control socket does.
    shutdown(template_ctl_, SHUT_RDWR);
    close(template_ctl_);
    template_ctl_ = -1;
  }
  if (template_pid_ > 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (waitpid(template_pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(template_pid_, SIGKILL);
        waitpid(template_pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    template_pid_ = -1;
  }
}

bool WorkerPool::ForkFromTemplate(size_t i, int start, Proc* proc) {
  std::lock_guard<std::mutex> lk(template_mu_);
  if (template_ctl_ < 0) return false;
  Json::Value ask(Json::objectValue);
  ask["slot"] = static_cast<int>(i);
  Json::Value reply;
  int pidfd = -1;
  if (SendMessage(template_ctl_, ask, start) &&
      ReceiveMessage(template_ctl_, &reply, &pidfd, opt_.start_timeout_ms) == 1 &&
      reply["pid"].isInt() && reply["pid"].asInt() > 0) {
    proc->pid = static_cast<pid_t>(reply["pid"].asInt());
    proc->pidfd = pidfd >= 0 ? pidfd : static_cast<int>(syscall(SYS_pidfd_open, proc->pid, 0));
    if (proc->pidfd >= 0) fcntl(proc->pidfd, F_SETFD, FD_CLOEXEC);
    proc->own = false;
    return true;
  }
  if (pidfd >= 0) close(pidfd);
  talvenor::Log(LOG_WARNING, "%s:%d the workers' template failed; workers start with exec from now on",
                "worker_pool.cc", __LINE__);
  EndTemplateLocked();
  return false;
}

bool WorkerPool::Spawn(size_t i, Proc* proc_out, Json::Value* ready, std::string* error) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    *error = "socketpair failed";
    return false;
  }
  int start = HighCopy(sv[1]);
  close(sv[1]);
  if (start < 0) {
    close(sv[0]);
    *error = "fcntl failed";
    return false;
  }
  // A new worker starts idle.
  cells_[i].seq.store(0);
  cells_[i].pid.store(0);
  Proc proc;
  if (!ForkFromTemplate(i, start, &proc)) {
    int queue = HighCopy(queue_worker_);
    int cells = HighCopy(cells_fd_);
    auto close_copies = [&] {
      for (int fd : {start, queue, cells})
        if (fd >= 0) close(fd);
    };
    if (queue < 0 || cells < 0) {
      close_copies();
      close(sv[0]);
      *error = "fcntl failed";
      return false;
    }
    pid_t pid = -1;
    const int rc = SpawnWithFds(opt_.exe,
                                {opt_.exe, "--worker", "--fd", "3", "--queue", "4", "--cells", "5",
                                 "--slot", std::to_string(i), "--user", opt_.user},
                                opt_.modules, {start, queue, cells}, &pid);
    close_copies();
    start = -1;
    if (rc != 0) {
      close(sv[0]);
      *error = "cannot start worker " + opt_.exe;
      return false;
    }
    proc.pid = pid;
    proc.own = true;
    proc.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (proc.pidfd >= 0) fcntl(proc.pidfd, F_SETFD, FD_CLOEXEC);
  }
  if (start >= 0) close(start);
  int fd = -1;
  int r = ReceiveMessage(sv[0], ready, &fd, opt_.start_timeout_ms);
  if (fd >= 0) close(fd);
  close(sv[0]);
  if (r != 1 || !(*ready)["ready"].asBool()) {
    Kill(&proc);
    *error = "worker did not start";
    return false;
  }
  *proc_out = proc;
  return true;
}

void WorkerPool::Replace(size_t i, pid_t pid) {
  Proc old;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopping_ || i >= slots_.size() || slots_[i].replacing || slots_[i].pid != pid) return;
    slots_[i].replacing = true;
    old = slots_[i].proc;
    slots_[i].proc = Proc();
  }
  Kill(&old);
  Proc fresh;
  Json::Value ready;
  std::string err;
  if (!Spawn(i, &fresh, &ready, &err)) {
    talvenor::Log(LOG_ERR, "%s:%d %s", "worker_pool.cc", __LINE__, err.c_str());
    fresh = Proc();
  }
  bool stopping;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping = stopping_;
    slots_[i].pid = stopping ? -1 : fresh.pid;
    if (!stopping) slots_[i].proc = fresh;
    slots_[i].replacing = false;
  }
  if (stopping) Kill(&fresh);
  Wake();
}

int WorkerPool::Holder(uint64_t seq, int64_t* taken_ns) const {
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (cells_[i].seq.load() != seq) continue;
    int64_t taken = cells_[i].taken_ns.load();
    // Still this request's once the time is read (a worker writes the time
    // before the number of its next request).
    if (cells_[i].seq.load() != seq) continue;
    if (taken_ns) *taken_ns = taken;
    return static_cast<int>(i);
  }
  return -1;
}

void WorkerPool::WakeSpares(int n) {
  gate_->spare_gen.fetch_add(1);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&gate_->spare_gen), FUTEX_WAKE, n, nullptr,
          nullptr, 0);
}

void WorkerPool::Wake() {
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof(one));
  }
}

void WorkerPool::Watch() {
  // One process descriptor per live worker: readable once it ended.
  std::map<pid_t, int> watched;
  while (true) {
    std::vector<std::pair<size_t, pid_t>> live;
    std::vector<size_t> empty;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopping_) break;
      for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].replacing) continue;
        if (slots_[i].pid > 0)
          live.emplace_back(i, slots_[i].pid);
        else
          empty.push_back(i);
      }
    }
    for (auto it = watched.begin(); it != watched.end();) {
      bool still = std::any_of(live.begin(), live.end(),
                               [&](const auto& l) { return l.second == it->first; });
      if (still) {
        ++it;
      } else {
        close(it->second);
        it = watched.erase(it);
      }
    }
    std::vector<pollfd> fds = {{wake_fd_, POLLIN, 0}};
    std::vector<std::pair<size_t, pid_t>> polled;
    std::vector<std::pair<size_t, pid_t>> ended;
    for (const auto& [i, pid] : live) {
      auto it = watched.find(pid);
      if (it == watched.end()) {
        int pfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (pfd < 0) {
          ended.emplace_back(i, pid);  // gone already
          continue;
        }
        fcntl(pfd, F_SETFD, FD_CLOEXEC);
        it = watched.emplace(pid, pfd).first;
      }
      fds.push_back({it->second, POLLIN, 0});
      polled.emplace_back(i, pid);
    }
    if (ended.empty()) {
      // A slot left empty (its worker could not start) is tried again now
      // and then.
      int r = poll(fds.data(), fds.size(), empty.empty() ? -1 : 2000);
      if (r < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        uint64_t n;
        (void)!read(wake_fd_, &n, sizeof(n));
      }
      for (size_t k = 1; k < fds.size(); ++k)
        if (fds[k].revents) ended.push_back(polled[k - 1]);
      if (r == 0)
        for (size_t i : empty) ended.emplace_back(i, -1);
    }
    for (const auto& [i, pid] : ended) {
      if (pid > 0)
        talvenor::Log(LOG_ERR, "%s:%d worker %d ended; replacing it", "worker_pool.cc", __LINE__,
                      static_cast<int>(pid));
      Replace(i, pid);
    }
  }
  for (const auto& [pid, pfd] : watched) close(pfd);
}

bool WorkerPool::Start(const Options& options, std::string* error) {
  opt_ = options;
  if (opt_.count < 1) opt_.count = 1;
  int q[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, q) != 0) {
    *error = "socketpair failed";
    return false;
  }
  queue_front_ = q[0];
  queue_worker_ = q[1];
  const size_t cells_size = static_cast<size_t>(opt_.count) * sizeof(WorkerCell) + sizeof(PoolGate);
  cells_fd_ = memfd_create("apihost-workers", MFD_CLOEXEC);
  void* map = MAP_FAILED;
  if (cells_fd_ >= 0 && ftruncate(cells_fd_, static_cast<off_t>(cells_size)) == 0)
    map = mmap(nullptr, cells_size, PROT_READ | PROT_WRITE, MAP_SHARED, cells_fd_, 0);
  if (map == MAP_FAILED) {
    *error = "cannot make the workers' table";
    return false;
  }
  cells_ = static_cast<WorkerCell*>(map);
  cells_size_ = cells_size;
  gate_ = reinterpret_cast<PoolGate*>(static_cast<char*>(map) + cells_size - sizeof(PoolGate));
  // Half the workers (rounded up) wait on the queue; the rest are spares.
  gate_->hot.store((opt_.count + 1) / 2);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    *error = "eventfd failed";
    return false;
  }
  slots_.resize(static_cast<size_t>(opt_.count));
  std::string template_error;
  if (!StartTemplate(&template_error))
    talvenor::Log(LOG_WARNING, "%s:%d %s; workers start with exec", "worker_pool.cc", __LINE__,
                  template_error.c_str());
  for (size_t i = 0; i < slots_.size(); ++i) {
    Json::Value ready;
    if (!Spawn(i, &slots_[i].proc, &ready, error)) {
      if (i == 0) return false;
      talvenor::Log(LOG_ERR, "%s:%d worker %zu: %s", "worker_pool.cc", __LINE__, i, error->c_str());
      continue;
    }
    slots_[i].pid = slots_[i].proc.pid;
    if (i == 0) {
      for (const auto& row : ready["apis"])
        if (row.isArray() && row.size() == 3)
          apis_.emplace_back(row[0].asString(), row[1].asInt(), row[2].asString());
      for (const auto& e : ready["errors"]) load_errors_.push_back(e.asString());
    }
  }
  watch_ = std::thread(&WorkerPool::Watch, this);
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
  const auto bound = std::chrono::milliseconds(opt_.call_timeout_ms);
  std::string text;
  if (!MessageText(msg, &text)) {
    *failure = "request too large";
    return false;
  }
  auto stopping = [&] {
    std::lock_guard<std::mutex> lk(mu_);
    return stopping_;
  };
  if (queue_front_ < 0 || stopping()) return false;
  // The request's channel: the worker that takes it answers there.
  ThreadChannel& chan = t_channel;
  if (!chan.Ready()) {
    talvenor::Log(LOG_ERR, "%s:%d socketpair failed", "worker_pool.cc", __LINE__);
    return false;
  }
  const uint64_t seq = next_seq_++;
  // The bound runs first for the wait for a worker, then again from the
  // hand-over: a handler that never returns costs its caller this long,
  // then its worker.
  auto deadline = Clock::now() + bound;
  bool timed_out = false;
  bool queued = SendQueued(queue_front_, seq, text, chan.theirs, opt_.call_timeout_ms, &timed_out);
  // From here the worker's end is the queue's (then its worker's) alone.
  close(chan.theirs);
  chan.theirs = -1;
  const int ch = chan.mine;
  if (!queued) {
    chan.Drop();
    if (stopping()) return false;
    if (timed_out) {
      talvenor::Log(LOG_WARNING, "%s:%d no worker free within %d ms", "worker_pool.cc", __LINE__,
                    opt_.call_timeout_ms);
      *failure = "no worker free";
    } else {
      talvenor::Log(LOG_ERR, "%s:%d cannot queue a request", "worker_pool.cc", __LINE__);
    }
    return false;
  }
  auto left_ms = [&]() -> int {
    if (!bounded) return -1;
    // Rounded up: a wait cut short by the rounding would read as a failed
    // worker rather than an overrun.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
  };
  Clock::duration side_time{0};
  int holder = -1;  // the slot whose worker took the request, once looked up
  // Until a worker is seen holding the request, the wait looks every
  // kSpareAfterMs and wakes a spare while the request lies untaken.
  bool seen_taken = gate_->hot.load() >= opt_.count;
  bool ok = false;
  bool overran = false;
  bool never_taken = false;
  while (true) {
    Json::Value ask;
    int back = -1;
    int r = ReceiveReply(ch, &ask, reply, fd, left_ms(), &back, seen_taken ? -1 : kSpareAfterMs);
    if (r == kNothingYet) {
      if (Holder(seq) >= 0)
        seen_taken = true;
      else
        WakeSpares(1);
      continue;
    }
    if (r == 2) seen_taken = true;
    if (r == 1) {
      ok = true;  // the answer
      chan.TakeBack(back);
      break;
    }
    if (r == 2 && ask.isObject() && ask.isMember("session")) {
      // A side request of the handler; its answer goes back, then the wait
      // for the reply goes on.
      if (*fd >= 0) close(*fd);
      *fd = -1;
      Json::Value answer(Json::objectValue);
      // The front's time on a side request (an upload still arriving) is
      // not the handler's: the bound moves on by it.
      auto side_start = Clock::now();
      if (side)
        answer = side(ask["session"]);
      else
        answer["code"] = 100;
      auto spent = Clock::now() - side_start;
      deadline += spent;
      side_time += spent;
      Json::Value to_worker(Json::objectValue);
      to_worker["session_reply"] = answer;
      if (SendMessage(ch, to_worker)) continue;
      break;
    }
    if (r == -1 && bounded && Clock::now() >= deadline) {
      // Out of time: taken by a worker, or still queued?
      int64_t taken = 0;
      int h = Holder(seq, &taken);
      if (h >= 0 && holder < 0) {
        holder = h;
        deadline = Clock::time_point(std::chrono::nanoseconds(taken)) + bound + side_time;
        if (Clock::now() < deadline) continue;
      }
      if (h < 0) {
        // Still queued: the channel closes first, so a worker taking the
        // request from now on finds its caller gone and skips it.
        chan.Drop();
        h = Holder(seq);
        // Found now: taken just before, by a worker that runs a request
        // nobody waits for; it is ended as an overrun.
        never_taken = h < 0;
      }
      holder = h;
      overran = !never_taken;
    }
    break;  // the channel ended (the worker died), broke or timed out
  }
  if (!ok) chan.Drop();
  if (ok && !reply->retire) return true;
  // The worker that held the request and its pid (as it wrote them itself:
  // a slot already given a new worker is not touched).
  if (holder < 0) holder = Holder(seq);
  pid_t pid = holder >= 0 ? static_cast<pid_t>(cells_[holder].pid.load()) : -1;
  if (ok) {
    // The worker answered but cannot serve again (it ends itself): it is
    // replaced before this call returns.
    talvenor::Log(LOG_WARNING, "%s:%d worker %d retired; replacing it", "worker_pool.cc", __LINE__,
                  static_cast<int>(pid));
    if (holder >= 0 && pid > 0) Replace(static_cast<size_t>(holder), pid);
    return true;
  }
  if (*fd >= 0) close(*fd);
  *fd = -1;
  if (stopping()) return false;  // Stop ends the workers
  if (never_taken) {
    talvenor::Log(LOG_WARNING, "%s:%d no worker free within %d ms", "worker_pool.cc", __LINE__,
                  opt_.call_timeout_ms);
    *failure = "no worker free";
    return false;
  }
  if (overran) {
    talvenor::Log(LOG_ERR, "%s:%d worker %d still busy after %d ms; replacing it", "worker_pool.cc",
                  __LINE__, static_cast<int>(pid), opt_.call_timeout_ms);
    *failure = "request took too long";
  } else {
    talvenor::Log(LOG_ERR, "%s:%d worker %d failed; replacing it", "worker_pool.cc", __LINE__,
                  static_cast<int>(pid));
  }
  if (holder >= 0 && pid > 0) Replace(static_cast<size_t>(holder), pid);
  return false;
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
  }
  Wake();
  if (watch_.joinable()) watch_.join();
  // Requests still queued are dropped: their channels close with them, and
  // their callers return false.
  auto drain = [&] {
    if (queue_worker_ >= 0) DropQueued(queue_worker_);
  };
  drain();
  // No request can be queued any more, and idle workers read the end of
  // the queue and exit; a busy one gets SIGTERM, then SIGKILL after two
  // seconds.
  if (queue_front_ >= 0) shutdown(queue_front_, SHUT_RDWR);
  drain();
  if (gate_) WakeSpares(INT32_MAX);
  std::vector<Proc> procs;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& s : slots_)
      if (s.pid > 0 && !s.replacing) {
        procs.push_back(s.proc);
        s.proc = Proc();
      }
  }
  for (const Proc& p : procs) Signal(p, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (Proc& p : procs) {
    while (!Ended(p, 20)) {
      if (std::chrono::steady_clock::now() > deadline) {
        Kill(&p);
        break;
      }
    }
    if (p.pidfd >= 0) close(p.pidfd);
    p = Proc();
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& s : slots_)
      if (!s.replacing) s.pid = -1;
  }
  std::lock_guard<std::mutex> lk(template_mu_);
  EndTemplateLocked();
}

WorkerPool::~WorkerPool() {
  Stop();
  // Every caller has returned by now; the descriptors can go.
  for (int fd : {queue_front_, queue_worker_, cells_fd_, wake_fd_})
    if (fd >= 0) close(fd);
  if (cells_) munmap(cells_, cells_size_);
}

}  // namespace apihost
