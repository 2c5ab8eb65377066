#include "worker.h"

#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "webapi/registry.h"
#include "webapi/task_store.h"
#include "wire.h"

namespace apihost {
namespace {

// Effective user and group become `user`; real and saved stay root.
bool DropToUser(const std::string& user, uid_t* uid, gid_t* gid, std::string* error) {
  if (getuid() != 0 || user.empty() || user == "root") {
    *uid = geteuid();
    *gid = getegid();
    return true;
  }
  passwd* pw = getpwnam(user.c_str());
  if (!pw) {
    *error = "no such worker user: " + user;
    return false;
  }
  *uid = pw->pw_uid;
  *gid = pw->pw_gid;
  if (setgroups(1, gid) != 0 || setresgid(0, *gid, 0) != 0 || setresuid(0, *uid, 0) != 0) {
    *error = "cannot switch to worker user " + user;
    return false;
  }
  return true;
}

// True when `v` nests arrays and objects deeper than `limit` levels. The
// descent stops at the limit, so the recursion stays shallow.
bool NestsDeeper(const Json::Value& v, int limit) {
  if (!v.isArray() && !v.isObject()) return false;
  if (limit <= 0) return true;
  for (const Json::Value& member : v)
    if (NestsDeeper(member, limit - 1)) return true;
  return false;
}

Json::Value Failure(const char* why) {
  Json::Value e(Json::objectValue);
  e["success"] = false;
  e["error"]["code"] = ULVO::kErrNoOutcome;
  e["error"]["errors"] = why;
  e["error"]["reason"] = why;
  return e;
}

// The shape the front answers with: an object with a boolean "success"
// and, on failure, an integer error code (read without adding members).
bool WellFormed(const Json::Value& envelope) {
  if (!envelope.isObject()) return false;
  const Json::Value& success = envelope["success"];
  return success.isBool() && (success.asBool() || envelope["error"]["code"].isInt());
}

// Serves one message of the front: the answer, and in `download` the file
// whose descriptor goes with it (kept open until sent). The envelope is
// written here, once, as the client gets it. Never throws: a library
// exception on the way is answered as a failed request, and the worker
// goes on.
Answer Serve(const Json::Value& msg, std::shared_ptr<ULVO::APIDownloadFile>* download) {
  Answer answer;
  download->reset();
  try {
    ULVO::APIRequest request = ULVO::APIRequest::FromJson(msg["request"]);
    ULVO::APIResponse response;
    Json::Value envelope = ULVO::DispatchRequest(&request, &response);
    // An answer that no client's parser would take is not sent.
    if (NestsDeeper(envelope, talvenor::kJsonMaxDepth)) {
      talvenor::Log(LOG_WARNING, "%s:%d answer of %s/%d/%s nested too deeply", "worker.cc",
                    __LINE__, talvenor::LogText(request.GetAPIClass()).c_str(),
                    request.GetAPIVersion(), talvenor::LogText(request.GetAPIMethod()).c_str());
      answer.well_formed = true;
      answer.body = talvenor::JsonToString(Failure("answer nested too deeply"));
      return answer;
    }
    // A malformed envelope is reported as such; the front answers it.
    answer.well_formed = WellFormed(envelope);
    answer.raw = answer.well_formed && response.IsRawOutput();
    if (!answer.well_formed) return answer;
    if (!answer.raw) {
      answer.body = talvenor::JsonToString(envelope);
      return answer;
    }
    // A raw answer's envelope is never sent: the file (or nothing) is.
    if (response.GetDownload()) {
      const auto& f = response.GetDownload();
      Json::Value d(Json::objectValue);
      d["name"] = f->name;
      d["content_type"] = f->content_type;
      d["size"] = static_cast<Json::Int64>(f->size);
      d["headers"] = Json::Value(Json::arrayValue);
      for (const auto& [k, v] : f->headers) {
        Json::Value h(Json::arrayValue);
        h.append(k);
        h.append(v);
        d["headers"].append(h);
      }
      answer.download = talvenor::JsonToString(d);
      *download = f;
    }
  } catch (const std::exception& e) {
    talvenor::Log(LOG_ERR, "%s:%d request failed: %s", "worker.cc", __LINE__,
                  talvenor::LogText(e.what()).c_str());
    answer = Answer();
    answer.well_formed = true;
    answer.body = talvenor::JsonToString(Failure("request failed"));
    download->reset();
  }
  return answer;
}

// The queue and the shared cells belong to the worker alone: a process a
// handler forks (a task) must not take requests, nor keep the queue open.
int g_queue = -1;
void* g_cells = nullptr;
size_t g_cells_size = 0;
void CloseQueueInChild() {
  if (g_queue >= 0) close(g_queue);
  g_queue = -1;
  if (g_cells) munmap(g_cells, g_cells_size);
  g_cells = nullptr;
}

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

bool RestoreWorkerIds(uid_t uid, gid_t gid) {
  // Read once when nothing needs putting back (the common case: two system
  // calls per request rather than four).
  uid_t euid = geteuid();
  gid_t egid = getegid();
  if (euid != uid || egid != gid) {
    (void)setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1));
    (void)setresgid(static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1));
    (void)setresuid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1));
    euid = geteuid();
    egid = getegid();
  }
  return euid == uid && egid == gid;
}

namespace {

// Loads every module; the load errors as the ready message reports them.
Json::Value LoadModules(const std::vector<std::string>& modules) {
  Json::Value errors(Json::arrayValue);
  for (const auto& m : modules) {
    std::string err;
    if (!ULVO::LoadAPIModule(m, &err)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to load module %s: %s", "worker.cc", __LINE__, m.c_str(),
                    err.c_str());
      errors.append(m + ": " + err);
    }
  }
  return errors;
}

// The worker with its modules loaded (`errors`: what the loads reported).
int ServeAsWorker(const WorkerFds& fds, const Json::Value& errors, const std::string& user);

}  // namespace

int RunWorker(const WorkerFds& fds, const std::vector<std::string>& modules,
              const std::string& user) {
  signal(SIGPIPE, SIG_IGN);
  return ServeAsWorker(fds, LoadModules(modules), user);
}

int RunWorkerTemplate(int control, int queue, int cells, const std::vector<std::string>& modules,
                      const std::string& user) {
  signal(SIGPIPE, SIG_IGN);
  const Json::Value errors = LoadModules(modules);
  // Workers that ended are reaped when the front asks for the next one and
  // when it closes the control socket (their pids stay taken until then, so
  // the front's pid of an ended worker names no other process). The front
  // replaces a worker after its end, and stops them all before it closes.
  auto reap = [] {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  };
  while (true) {
    Json::Value ask;
    int start = -1;
    int r = ReceiveMessage(control, &ask, &start);
    reap();
    if (r != 1) {
      if (start >= 0) close(start);
      return r == 0 ? 0 : 1;
    }
    const Json::Value& slot = ask["slot"];
    pid_t pid = -1;
    if (start >= 0 && slot.isInt() && slot.asInt() >= 0) {
      pid = fork();
      if (pid == 0) {
        close(control);
        WorkerFds fds;
        fds.start = start;
        fds.queue = queue;
        fds.cells = cells;
        fds.slot = slot.asInt();
        exit(ServeAsWorker(fds, errors, user));
      }
    }
    if (start >= 0) close(start);
    // The process descriptor is taken before any reaping can free the pid.
    int pidfd = pid > 0 ? static_cast<int>(syscall(SYS_pidfd_open, pid, 0)) : -1;
    Json::Value reply(Json::objectValue);
    reply["pid"] = static_cast<int>(pid);
    bool sent = SendMessage(control, reply, pidfd);
    if (pidfd >= 0) close(pidfd);
    if (!sent) return 1;
  }
}

namespace {

int ServeAsWorker(const WorkerFds& fds, const Json::Value& errors, const std::string& user) {
  // This worker's cell of the table the front reads.
  struct stat st {};
  if (fds.queue < 0 || fds.cells < 0 || fds.slot < 0 || fstat(fds.cells, &st) != 0 ||
      static_cast<size_t>(st.st_size) <
          (static_cast<size_t>(fds.slot) + 1) * sizeof(WorkerCell) + sizeof(PoolGate))
    return 1;
  g_cells_size = static_cast<size_t>(st.st_size);
  g_cells = mmap(nullptr, g_cells_size, PROT_READ | PROT_WRITE, MAP_SHARED, fds.cells, 0);
  close(fds.cells);
  if (g_cells == MAP_FAILED) {
    g_cells = nullptr;
    return 1;
  }
  WorkerCell* cell = static_cast<WorkerCell*>(g_cells) + fds.slot;
  // The gate is the table's last record.
  PoolGate* gate = reinterpret_cast<PoolGate*>(static_cast<char*>(g_cells) + g_cells_size -
                                               sizeof(PoolGate));
  const bool spare = fds.slot >= gate->hot.load();
  cell->pid.store(static_cast<int32_t>(getpid()));
  g_queue = fds.queue;
  pthread_atfork(nullptr, nullptr, CloseQueueInChild);

  Json::Value ready(Json::objectValue);
  ready["ready"] = true;
  ready["pid"] = static_cast<int>(getpid());
  ready["errors"] = errors;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string err;
  if (!DropToUser(user, &uid, &gid, &err)) {
    talvenor::Log(LOG_ERR, "%s:%d %s", "worker.cc", __LINE__, err.c_str());
    return 1;
  }
  Json::Value apis(Json::arrayValue);
  for (const auto& [api, version, method] : ULVO::RegisteredAPIs()) {
    Json::Value row(Json::arrayValue);
    row.append(api);
    row.append(version);
    row.append(method);
    apis.append(row);
  }
  ready["apis"] = apis;
  bool told = SendMessage(fds.start, ready);
  close(fds.start);
  if (!told) return 1;

  while (true) {
    Json::Value msg;
    uint64_t seq = 0;
    int channel = -1;
    int r;
    if (!spare) {
      r = ReceiveQueued(g_queue, &seq, &msg, &channel);
    } else {
      // A spare takes what is queued, then sleeps until a caller finds its
      // request untaken (or a second has passed: a wake-up missed costs no
      // more than that).
      while (true) {
        uint32_t gen = gate->spare_gen.load();
        r = ReceiveQueued(g_queue, &seq, &msg, &channel, false);
        if (r != kNothingYet) break;
        timespec second{1, 0};
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&gate->spare_gen), FUTEX_WAIT, gen,
                &second, nullptr, 0);
      }
    }
    if (r <= 0) return r == 0 ? 0 : 1;
    ULVO::internal::ReapTaskChildren();
    if (r != 1 || !msg.isObject() || !msg["request"].isObject()) {
      // Closing the channel answers the caller as a failed worker.
      if (channel >= 0) close(channel);
      continue;
    }
    // Marked as this worker's before the look at the caller: a caller that
    // gave up while its request was queued closed its end first, so either
    // it finds the mark (and ends this worker) or the look finds it gone.
    cell->taken_ns.store(MonotonicNs());
    cell->seq.store(seq);
    pollfd p{channel, 0, 0};
    if (poll(&p, 1, 0) != 0 && (p.revents & (POLLHUP | POLLERR))) {
      talvenor::Log(LOG_WARNING, "%s:%d request dropped: its caller gave up while it was queued",
                    "worker.cc", __LINE__);
      close(channel);
      cell->seq.store(0);
      continue;
    }
    // Side requests go over the channel; a process the handler forks does
    // not keep it open.
    ULVO::internal::SetTaskCloseFd(channel);
    std::shared_ptr<ULVO::APIDownloadFile> download;
    Answer reply = Serve(msg, &download);
    // A handler that left raised ids behind is put back before the next one.
    // When they cannot be put back, this worker answers and ends: it must
    // not serve another request with raised ids (the front replaces it).
    // The line goes out before the answer: the front ends a retiring worker
    // as soon as the answer arrives.
    bool restored = RestoreWorkerIds(uid, gid);
    if (!restored) {
      talvenor::Log(LOG_ERR, "%s:%d Cannot restore the worker's ids (%d, %d), ending the worker",
                    "worker.cc", __LINE__, static_cast<int>(uid), static_cast<int>(gid));
      reply.retire = true;
    }
    // The channel goes back with the answer for the caller's next request
    // when nothing of this one is left in it (a side request's reply read
    // only in part would be read as the next one's). A caller that gave up
    // meanwhile is not this worker's failure.
    pollfd left{channel, POLLIN, 0};
    bool clean = poll(&left, 1, 0) == 0;
    (void)SendAnswer(channel, reply, download ? download->fd : -1, clean ? channel : -1);
    download.reset();
    ULVO::internal::SetTaskCloseFd(-1);
    close(channel);
    // A retiring worker keeps its mark: the front finds by it whom to end.
    if (!restored) return 1;
    cell->seq.store(0);
    ULVO::internal::ReapTaskChildren();
  }
}

}  // namespace

}  // namespace apihost
