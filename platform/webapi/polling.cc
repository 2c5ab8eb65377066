// APIPolling: background tasks forked from the single-threaded worker.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "settings.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"
#include "talvenor/reason.h"
#include "webapi/authz.h"
#include "webapi/error_words.h"
#include "webapi/task_store.h"
#include "webapi/webapi.h"

namespace ULVO {
namespace internal {
int TaskCloseFd();
void AddTaskChild(pid_t pid);
}  // namespace internal

namespace {

Json::Value NewRecord(const std::string& id, const APIRequest& request, const std::string& group,
                      bool remove, const std::string& prefix, pid_t pid) {
  Json::Value r(Json::objectValue);
  r["task_id"] = id;
  r["prefix"] = prefix;
  r["owner"] = request.GetLoginUserName();
  r["group"] = group;
  r["remove"] = remove;
  r["api"] = request.GetAPIClass();
  r["method"] = request.GetAPIMethod();
  r["pid"] = static_cast<int>(pid);
  r["start_time"] = static_cast<Json::UInt64>(ProcessStartTime(pid));
  r["created"] = static_cast<Json::Int64>(time(nullptr));
  r["updated"] = r["created"];
  r["finished"] = false;
  r["success"] = false;
  r["data"] = Json::Value();
  r["error"] = Json::Value();
  return r;
}

bool WriteRecordAsRoot(const Json::Value& record) {
  talvenor::ScopedRootIds root;
  return WriteTaskRecord(record);
}

// The response handed to a task body: every outcome it sets replaces the
// task's status record at once.
class TaskResponse : public APIResponse {
 public:
  explicit TaskResponse(Json::Value record) : record_(std::move(record)) {}

  void SetSuccess(const Json::Value& data) override {
    APIResponse::SetSuccess(data);
    Publish(false);
  }
  void SetError(int code, const Json::Value& data) override {
    APIResponse::SetError(code, data);
    Publish(false);
  }
  // Final record; a body that set nothing ends as an error.
  void Finish() {
    if (!set_) APIResponse::SetError(kErrNoOutcome, "task set no outcome");
    Publish(true);
  }

 private:
  void Publish(bool finished) {
    record_["finished"] = finished;
    record_["updated"] = static_cast<Json::Int64>(time(nullptr));
    bool ok = IsSuccess();
    record_["success"] = ok;
    record_["data"] = ok ? data_ : Json::Value();
    if (ok) {
      record_["error"] = Json::Value();
    } else {
      record_["error"] = Json::Value(Json::objectValue);
      record_["error"]["code"] = code_;
      record_["error"]["errors"] = data_;
      std::string words = talvenor::CurrentReason();
      record_["error"]["reason"] =
          !words.empty() ? words : ErrorWords(record_["api"].asString(), code_);
    }
    if (!WriteRecordAsRoot(record_))
      talvenor::Log(LOG_ERR, "%s:%d Failed to write status of task %s", "polling.cc", __LINE__,
                    record_["task_id"].asCString());
  }

  Json::Value record_;
};

// Tasks of this host still running: unfinished records whose process lives.
int RunningTaskCount() {
  talvenor::ScopedRootIds root;
  int n = 0;
  for (const std::string& id : ListTaskIds()) {
    Json::Value record;
    if (ReadTaskRecord(id, &record) && !record.get("finished", false).asBool() &&
        TaskProcessAlive(record))
      ++n;
  }
  return n;
}

// The host setting `task_limit` (at least 1), read at each start so that a
// changed setting applies without a restart.
long long TaskLimit() {
  apihost::HostSettings settings;
  settings.Load(talvenor::RootPath("/etc/talvenor/host.conf"));
  return settings.GetInt("task_limit", kDefaultTaskLimit, 1, 1000000);
}

}  // namespace

bool APIPolling::StartTask(APIResponse* response, const Body& body) {
  if (!response) return false;
  if (!request_ || !body) {
    response->SetError(kErrNoOutcome, "task has no request or body");
    return false;
  }
  if (RunningTaskCount() >= TaskLimit()) {
    talvenor::Log(LOG_ERR, "%s:%d Reach the maximum number of running tasks", "polling.cc",
                  __LINE__);
    response->SetError(kErrTaskLimit, "too many running tasks");
    return false;
  }
  std::string id = NewTaskId(prefix_);
  int sync[2];
  if (pipe2(sync, O_CLOEXEC) != 0) {
    response->SetError(kErrTaskStart, "cannot start task");
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) {
    close(sync[0]);
    close(sync[1]);
    talvenor::Log(LOG_ERR, "%s:%d Failed to fork task %s", "polling.cc", __LINE__, id.c_str());
    response->SetError(kErrTaskStart, "cannot start task");
    return false;
  }
  if (pid == 0) {
    // The task: its own session and process group, apart from the worker's
    // channel; waits until the parent has written the first record.
    setsid();
    close(sync[1]);
    if (internal::TaskCloseFd() >= 0) close(internal::TaskCloseFd());
    char c = 0;
    ssize_t n;
    do {
      n = read(sync[0], &c, 1);
    } while (n < 0 && errno == EINTR);
    close(sync[0]);
    if (n != 1) _exit(1);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    TaskResponse task(NewRecord(id, *request_, group_, remove_, prefix_, getpid()));
    // The task's failures say why in words of their own, not the launcher's.
    talvenor::ReasonScope why;
    try {
      body(request_, &task);
    } catch (...) {
      task.APIResponse::SetError(kErrNoOutcome, "task failed");
    }
    task.Finish();
    _exit(0);
  }
  close(sync[0]);
  internal::AddTaskChild(pid);
  if (!WriteRecordAsRoot(NewRecord(id, *request_, group_, remove_, prefix_, pid))) {
    close(sync[1]);  // the task sees EOF and ends without running
    talvenor::Log(LOG_ERR, "%s:%d Failed to record task %s", "polling.cc", __LINE__, id.c_str());
    response->SetError(kErrTaskRecord, "cannot record task");
    return false;
  }
  ssize_t w;
  do {
    w = write(sync[1], "g", 1);
  } while (w < 0 && errno == EINTR);
  close(sync[1]);
  Json::Value data(Json::objectValue);
  data["task_id"] = id;
  response->SetSuccess(data);
  return true;
}

namespace {

// One call of the task API as the request's user; fills `data` on success,
// else `error` with the answer's code.
bool TaskCall(const APIRequest* request, const std::string& method, const Json::Value& params,
              Json::Value* data, int* error) {
  std::string user = request ? request->GetLoginUserName() : std::string();
  bool admin = request ? request->IsAdmin() : false;
  Json::Value out = TaskApiCall(1, method, params, user, admin);
  if (out.get("success", false).asBool()) {
    *error = 0;
    if (data) *data = out.get("data", Json::Value());
    return true;
  }
  *error = out["error"]["code"].isInt() ? out["error"]["code"].asInt() : kErrNoOutcome;
  return false;
}

}  // namespace

bool APIPolling::Status(const std::string& task_id, Json::Value& out) {
  Json::Value params(Json::objectValue);
  params["task_id"] = task_id;
  return TaskCall(request_, "status", params, &out, &error_);
}

bool APIPolling::List(Json::Value& out) {
  return TaskCall(request_, "list", Json::Value(Json::objectValue), &out, &error_);
}

bool APIPolling::Stop(const std::string& task_id, bool remove) {
  Json::Value params(Json::objectValue);
  params["task_id"] = task_id;
  if (!TaskCall(request_, "stop", params, nullptr, &error_)) return false;
  if (!remove) return true;
  // The record goes once the stopped task's process has ended.
  for (int i = 0; i < 50; ++i) {
    if (TaskCall(request_, "remove", params, nullptr, &error_)) return true;
    if (error_ != kErrTaskRunning) return false;
    usleep(100 * 1000);
  }
  return false;
}

}  // namespace ULVO
