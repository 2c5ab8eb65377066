/*
 * Keeps one JSON record per task in a directory and judges from /proc whether the process behind a
 * record is still running. A record's pid and start time together identify that process, and
 * TaskStatusView combines this check with the stored outcome to build what a caller sees. Ids pass
 * ValidTaskId before they become file names. The internal part holds process-wide state without
 * locks: the worker's channel descriptor, closed in forked children, and the child pids that
 * ReapTaskChildren collects.
 */
#include "webapi/task_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"

namespace ULVO {

std::string TaskDir() { return talvenor::RootPath("/var/run/talvenor/tasks"); }

// An id becomes a file name under TaskDir, so '/' and a leading '.' are refused: neither "../x"
// nor a hidden file can be named.
bool ValidTaskId(const std::string& id) {
  if (id.empty() || id.size() > 128 || id[0] == '.') return false;
  for (char c : id)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
  return true;
}

std::string NewTaskId(const std::string& prefix) {
  std::string safe;
  for (char c : prefix)
    if (isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') safe += c;
  // At most 64 prefix characters, '_' and 16 hex digits make 81, within the 128 that ValidTaskId
  // accepts.
  if (safe.size() > 64) safe.resize(64);
  unsigned char rnd[8] = {0};
  size_t got = 0;
  while (got < sizeof(rnd)) {
    ssize_t n = getrandom(rnd + got, sizeof(rnd) - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  char hex[17];
  for (int i = 0; i < 8; ++i) snprintf(hex + 2 * i, 3, "%02x", rnd[i]);
  return safe.empty() ? std::string(hex) : safe + "_" + hex;
}

namespace {

// Reads /proc/<pid>/stat: state letter and start time.
bool ReadProcStat(pid_t pid, char* state, unsigned long long* start) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  // getline, not a stream iterator: a read of a process that just ended
  // fails (ESRCH), which the iterator would throw.
  std::string text;
  std::getline(in, text);
  // The command name stands in parentheses and may itself hold ')' or spaces, so fields are
  // counted from the last ')': "7 (a) b) S 1" leaves " S 1".
  size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  // Fields after the command name start at field 3 (state); start time is 22.
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return false;
    if (i == 3) *state = field.empty() ? '?' : field[0];
  }
  *start = std::strtoull(field.c_str(), nullptr, 10);
  return true;
}

std::string RecordPath(const std::string& id) { return TaskDir() + "/" + id + ".json"; }

}  // namespace

unsigned long long ProcessStartTime(pid_t pid) {
  char state = '?';
  unsigned long long start = 0;
  return pid > 0 && ReadProcStat(pid, &state, &start) ? start : 0;
}

bool ReadTaskRecord(const std::string& id, Json::Value* record) {
  if (!ValidTaskId(id)) return false;
  return talvenor::JsonFromFile(RecordPath(id), record) && record->isObject();
}

bool WriteTaskRecord(const Json::Value& record) {
  std::string id = record.get("task_id", "").asString();
  if (!ValidTaskId(id)) return false;
  std::string dir = TaskDir();
  std::string parent = talvenor::RootPath("/var/run/talvenor");
  ::mkdir(talvenor::RootPath("/var").c_str(), 0755);
  ::mkdir(talvenor::RootPath("/var/run").c_str(), 0755);
  ::mkdir(parent.c_str(), 0755);
  ::mkdir(dir.c_str(), 0700);
  return talvenor::JsonToFile(record, RecordPath(id), 0600);
}

bool RemoveTaskRecord(const std::string& id) {
  if (!ValidTaskId(id)) return false;
  return ::unlink(RecordPath(id).c_str()) == 0;
}

std::vector<std::string> ListTaskIds() {
  std::vector<std::string> ids;
  DIR* d = opendir(TaskDir().c_str());
  if (!d) return ids;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0) {
      std::string id = n.substr(0, n.size() - 5);
      if (ValidTaskId(id)) ids.push_back(id);
    }
  }
  closedir(d);
  return ids;
}

// A pid can be reused, so the start time must match too. A zombie ('Z') keeps its /proc entry
// until its parent waits for it, yet counts as ended here.
bool TaskProcessAlive(const Json::Value& record) {
  pid_t pid = static_cast<pid_t>(record.get("pid", 0).asInt());
  if (pid <= 0) return false;
  char state = '?';
  unsigned long long start = 0;
  if (!ReadProcStat(pid, &state, &start)) return false;
  if (state == 'Z' || state == 'X') return false;
  return start == record.get("start_time", 0).asUInt64();
}

Json::Value TaskStatusView(const Json::Value& record) {
  Json::Value out(Json::objectValue);
  out["task_id"] = record.get("task_id", "");
  bool finished = record.get("finished", false).asBool();
  out["pid"] = record.get("pid", 0);
  if (!finished && !TaskProcessAlive(record)) {
    // The task may have written its outcome and ended between the caller's
    // read and the liveness check: read the record once more.
    Json::Value again;
    // The record passed on is finished and skips this branch, so the recursion goes one level
    // deep.
    if (ReadTaskRecord(record.get("task_id", "").asString(), &again) &&
        again.get("finished", false).asBool())
      return TaskStatusView(again);
    out["finished"] = true;
    out["success"] = false;
    out["data"] = Json::Value();
    out["error"]["code"] = 100;
    out["error"]["errors"] = "task ended without an outcome";
    out["error"]["reason"] = "the task ended without an outcome";
    return out;
  }
  out["finished"] = finished;
  out["success"] = record.get("success", false);
  out["data"] = record.get("data", Json::Value());
  out["error"] = record.get("error", Json::Value());
  return out;
}

namespace internal {
namespace {
int g_close_fd = -1;
std::vector<pid_t>& Children() {
  static std::vector<pid_t>* c = new std::vector<pid_t>();
  return *c;
}
}  // namespace

// In every process forked from the worker (tasks, helpers a handler forks):
// the channel to the front belongs to the worker alone, so that the front
// sees the worker's end as soon as the worker is gone.
void CloseChannelInChild() {
  if (g_close_fd >= 0) ::close(g_close_fd);
  g_close_fd = -1;
}

// The fork handler is registered once per process, since pthread_atfork handlers cannot be removed
// and would pile up. Forked children close the descriptor through it; FD_CLOEXEC covers programs
// started without running fork handlers. A negative fd clears the channel but does not close the
// old descriptor.
void SetTaskCloseFd(int fd) {
  static bool registered = false;
  if (!registered) {
    pthread_atfork(nullptr, nullptr, CloseChannelInChild);
    registered = true;
  }
  g_close_fd = fd;
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}
int TaskCloseFd() { return g_close_fd; }
void AddTaskChild(pid_t pid) { Children().push_back(pid); }

// Polls with WNOHANG, so children still running are left for a later call. ECHILD means the pid
// was already collected or is no child of this process, so it is dropped too. The last entry
// replaces the removed one and i stays put, so the moved pid is checked next.
void ReapTaskChildren() {
  auto& c = Children();
  for (size_t i = 0; i < c.size();) {
    int status = 0;
    pid_t r = waitpid(c[i], &status, WNOHANG);
    if (r == c[i] || (r < 0 && errno == ECHILD)) {
      c[i] = c.back();
      c.pop_back();
    } else {
      ++i;
    }
  }
}

}  // namespace internal
}  // namespace ULVO
