/*
 * Keeps repeating tasks in a JSON file and forks the ones that are due. The functions that touch
 * the store build a TasksFile, which holds the lock for its lifetime, then Load the document, and
 * those that change it edit it in place and Save before the lock goes. Each stored next_run comes
 * from Schedule::NextRunAfter, and UlvoSchedRunDue compares it with the caller's clock, saves the
 * advanced times, and only then starts programs. The caller must wait for the returned pids and
 * hand each status to UlvoSchedTaskLogExit.
 */
#include "ulvosched/ulvosched.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

extern char** environ;

namespace UlvoDR {

bool Schedule::SetRepeatMin(int minutes) {
  if (minutes < 1 || minutes > 59) return false;
  repeat_min_ = minutes;
  return true;
}

bool Schedule::SetRepeatHour(int hours) {
  if (hours < 1 || hours > 23) return false;
  repeat_hour_ = hours;
  return true;
}

bool Schedule::SetDailyRepeatType(int type) {
  if (type != kRepeatMinutes && type != kRepeatHours) return false;
  type_ = type;
  return true;
}

bool Schedule::SetRepeatWeekDays(int mask) {
  if (mask < 1 || mask > 127) return false;
  week_days_ = mask;
  return true;
}

Json::Value Schedule::ToJson() const {
  Json::Value v(Json::objectValue);
  v["enable"] = enable_;
  v["daily_repeat_type"] = type_;
  v["repeat_min"] = repeat_min_;
  v["repeat_hour"] = repeat_hour_;
  v["week_days"] = week_days_;
  return v;
}

bool Schedule::FromJson(const Json::Value& value) {
  if (!value.isObject()) return false;
  // A missing member reads as null, which is not an int, so this loop also refuses incomplete
  // objects.
  for (const char* k : {"daily_repeat_type", "repeat_min", "repeat_hour", "week_days"}) {
    if (!value[k].isInt()) return false;
  }
  if (!value["enable"].isBool()) return false;
  // The setters do the range checks on a scratch object, so a bad later field cannot leave this
  // schedule half changed.
  Schedule s;
  if (!s.SetDailyRepeatType(value["daily_repeat_type"].asInt()) ||
      !s.SetRepeatMin(value["repeat_min"].asInt()) ||
      !s.SetRepeatHour(value["repeat_hour"].asInt()) ||
      !s.SetRepeatWeekDays(value["week_days"].asInt()))
    return false;
  s.SetEnable(value["enable"].asBool());
  *this = s;
  return true;
}

// Walks forward one local day at a time and returns the first grid point that lies in an enabled
// day and after the given time. The grid restarts at every local midnight.
int64_t Schedule::NextRunAfter(int64_t after) const {
  if (!enable_) return -1;
  const int64_t period = type_ == kRepeatMinutes ? repeat_min_ * 60LL : repeat_hour_ * 3600LL;
  time_t t = static_cast<time_t>(after);
  struct tm day {};
  localtime_r(&t, &day);
  day.tm_hour = day.tm_min = day.tm_sec = 0;
  day.tm_isdst = -1;
  // Day 7 is needed when only one week day is enabled and its last firing has passed: from late
  // Sunday with mask 1, the answer is the next Sunday's midnight.
  for (int i = 0; i < 9; ++i) {
    struct tm d = day;
    // mktime carries day overflow into the next month, and tm_isdst -1 makes it work out daylight
    // saving for that date. Taking both midnights this way gives a correct end for days of 23 or
    // 25 hours.
    d.tm_mday += i;
    d.tm_isdst = -1;
    time_t start = mktime(&d);  // normalises d (tm_wday too)
    struct tm n = day;
    n.tm_mday += i + 1;
    n.tm_isdst = -1;
    time_t end = mktime(&n);
    if (start < 0 || end <= start) continue;
    if (!(week_days_ & (1 << d.tm_wday))) continue;
    int64_t first = start;
    // The +1 makes the result strictly later. With a 900 second period and 10:07, 36420 / 900 is
    // 40, so the firing is 41 * 900 = 36900, or 10:15; asked at 10:15 exactly, it gives 10:30.
    if (after >= start) first = start + ((after - start) / period + 1) * period;
    // A point at or past the next midnight belongs to the next day's grid. Every 5 hours, asked at
    // 20:00, gives 25:00 here, so the loop moves on and returns 00:00.
    if (first < end) return first;
  }
  return -1;
}

Json::Value UlvoSchedTask::ToJson() const {
  Json::Value v(Json::objectValue);
  v["id"] = id;
  v["owner"] = owner;
  Json::Value a(Json::arrayValue);
  for (const auto& s : argv) a.append(s);
  v["argv"] = a;
  v["schedule"] = schedule.ToJson();
  v["next_run"] = static_cast<Json::Int64>(next_run);
  return v;
}

bool UlvoSchedTask::FromJson(const Json::Value& v) {
  if (!v.isObject() || !v["id"].isInt() || !v["argv"].isArray() || !v["next_run"].isInt64())
    return false;
  UlvoSchedTask t;
  t.id = v["id"].asInt();
  // A missing owner becomes an empty string, and such a task cannot be found through
  // UlvoSchedTaskFind.
  t.owner = v["owner"].asString();
  for (const auto& a : v["argv"]) {
    if (!a.isString()) return false;
    t.argv.push_back(a.asString());
  }
  if (!t.schedule.FromJson(v["schedule"])) return false;
  t.next_run = v["next_run"].asInt64();
  *this = t;
  return true;
}

namespace {

namespace fs = std::filesystem;

std::string SchedDir() { return talvenor::RootPath("/var/lib/talvenor/sched"); }

// The tasks file under its exclusive lock for one read-modify-write. The
// scheduler's files are root's: a worker raises its ids while it uses them.
class TasksFile {
 public:
  TasksFile() {
    std::error_code ec;
    fs::create_directories(SchedDir(), ec);
    chmod(SchedDir().c_str(), 0700);
    // The lock sits on a file of its own because tasks.json is replaced on each save, and a lock
    // on the replaced file would not hold off those who open the new one.
    fd_ = open((SchedDir() + "/tasks.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~TasksFile() {
    if (fd_ >= 0) close(fd_);  // releases the lock
  }
  bool ok() const { return fd_ >= 0; }

  // The stored document; a missing file is an empty one.
  bool Load(Json::Value& doc) {
    doc = Json::Value(Json::objectValue);
    doc["next_id"] = 1;
    doc["tasks"] = Json::Value(Json::arrayValue);
    // Only an absent file counts as empty. One that is present but malformed must fail, or the
    // next Save would replace its tasks with a nearly empty list.
    if (access(UlvoSchedTasksPath().c_str(), F_OK) != 0 && errno == ENOENT) return true;
    Json::Value v;
    if (!talvenor::JsonFromFile(UlvoSchedTasksPath(), &v) || !v.isObject() ||
        !v["tasks"].isArray() || !v["next_id"].isInt()) {
      talvenor::Log(LOG_ERR, "%s:%d Bad scheduler tasks file [%s]", __FILE__, __LINE__,
                    UlvoSchedTasksPath().c_str());
      return false;
    }
    doc = v;
    return true;
  }

  bool Save(const Json::Value& doc) {
    if (talvenor::JsonToFile(doc, UlvoSchedTasksPath(), 0600)) return true;
    talvenor::Log(LOG_ERR, "%s:%d Failed to write [%s]", __FILE__, __LINE__,
                  UlvoSchedTasksPath().c_str());
    return false;
  }

 private:
  talvenor::ScopedRootIds root_;
  int fd_ = -1;
};

// execve searches no PATH, hence the demand for an absolute program path.
bool ArgvValid(const std::vector<std::string>& argv) {
  return !argv.empty() && !argv[0].empty() && argv[0][0] == '/';
}

std::string NowText() {
  time_t t = time(nullptr);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void LogRun(const std::string& line) {
  talvenor::ScopedRootIds root;
  std::error_code ec;
  fs::create_directories(fs::path(UlvoSchedLogPath()).parent_path(), ec);
  int fd = open(UlvoSchedLogPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // The line goes out in one append write, so processes that log at the same time do not
    // overwrite each other's text.
    std::string text = NowText() + " " + line + "\n";
    if (write(fd, text.data(), text.size()) < 0) {
      // The syslog line below still records the run.
    }
    close(fd);
  }
  talvenor::LogLine(LOG_INFO, "tvsched: " + line);
}

}  // namespace

std::string UlvoSchedTasksPath() { return SchedDir() + "/tasks.json"; }
std::string UlvoSchedLogPath() { return talvenor::RootPath("/var/log/talvenor/tvsched.log"); }

// Ids come from the stored next_id counter, which removal leaves alone, so a removed id is not
// handed out again. The caller's task is updated only once the save has succeeded.
int UlvoSchedTaskAdd(UlvoSchedTask& task) {
  if (!ArgvValid(task.argv)) return -1;
  TasksFile f;
  Json::Value doc;
  if (!f.ok() || !f.Load(doc)) return -1;
  UlvoSchedTask t = task;
  t.id = doc["next_id"].asInt();
  for (auto& a : t.argv) {
    // Only a whole element is replaced; the marker inside a longer argument stays as it is.
    if (a == kSchedTaskIdArg) a = std::to_string(t.id);
  }
  t.next_run = t.schedule.NextRunAfter(time(nullptr));
  doc["next_id"] = t.id + 1;
  doc["tasks"].append(t.ToJson());
  if (!f.Save(doc)) return -1;
  task = t;
  return 0;
}

int UlvoSchedTaskSet(const UlvoSchedTask& task) {
  if (!ArgvValid(task.argv)) return -1;
  TasksFile f;
  Json::Value doc;
  if (!f.ok() || !f.Load(doc)) return -1;
  for (auto& e : doc["tasks"]) {
    if (e["id"].asInt() != task.id) continue;
    UlvoSchedTask t = task;
    // The new time goes only into the stored copy. A caller that needs it must read the task back.
    t.next_run = t.schedule.NextRunAfter(time(nullptr));
    e = t.ToJson();
    return f.Save(doc) ? 0 : -1;
  }
  return 2;
}

int UlvoSchedTaskList(std::vector<UlvoSchedTask>& out) {
  out.clear();
  TasksFile f;
  Json::Value doc;
  if (!f.ok() || !f.Load(doc)) return -1;
  for (const auto& e : doc["tasks"]) {
    UlvoSchedTask t;
    // Entries that do not parse are left out of the result but stay in the file.
    if (t.FromJson(e)) out.push_back(t);
  }
  std::sort(out.begin(), out.end(),
            [](const UlvoSchedTask& a, const UlvoSchedTask& b) { return a.id < b.id; });
  return 0;
}

bool UlvoSchedTaskGet(int id, UlvoSchedTask& out) {
  std::vector<UlvoSchedTask> all;
  if (UlvoSchedTaskList(all) != 0) return false;
  for (const auto& t : all) {
    if (t.id == id) {
      out = t;
      return true;
    }
  }
  return false;
}

bool UlvoSchedTaskFind(const std::string& owner, UlvoSchedTask& out) {
  std::vector<UlvoSchedTask> all;
  if (owner.empty() || UlvoSchedTaskList(all) != 0) return false;
  for (const auto& t : all) {
    // The list is sorted by id, so with several tasks of one owner the lowest id wins.
    if (t.owner == owner) {
      out = t;
      return true;
    }
  }
  return false;
}

int UlvoSchedTaskRemove(int id) {
  TasksFile f;
  Json::Value doc;
  if (!f.ok() || !f.Load(doc)) return -1;
  Json::Value kept(Json::arrayValue);
  bool found = false;
  for (const auto& e : doc["tasks"]) {
    if (e["id"].isInt() && e["id"].asInt() == id) {
      found = true;
    } else {
      // Everything but the given id is carried over, including entries that FromJson would refuse.
      kept.append(e);
    }
  }
  if (!found) return 2;
  doc["tasks"] = kept;
  return f.Save(doc) ? 0 : -1;
}

int64_t UlvoSchedTaskNextRunTimeGet(int id) {
  UlvoSchedTask t;
  return UlvoSchedTaskGet(id, t) ? t.next_run : -1;
}

// Reports only whether the fork worked. The pointer array is built before the fork, since a child
// of a threaded process should not allocate memory, and it borrows the task's strings.
pid_t UlvoSchedTaskStart(const UlvoSchedTask& task) {
  if (!ArgvValid(task.argv)) return -1;
  std::vector<char*> argv;
  for (const auto& a : task.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    LogRun("task " + std::to_string(task.id) + " failed to start: fork failed");
    return -1;
  }
  if (pid == 0) {
    setsid();
    int nul = open("/dev/null", O_RDWR);
    if (nul >= 0) {
      dup2(nul, 0);
      dup2(nul, 1);
      dup2(nul, 2);
      // If a standard stream was closed beforehand, nul may itself be 0, 1 or 2 and must then stay
      // open.
      if (nul > 2) close(nul);
    }
    execve(argv[0], argv.data(), environ);
    // Reached only when execve fails, so a missing program shows up later as "exited 127". _exit
    // skips the exit handlers and the stdio buffers inherited from the parent.
    _exit(127);
  }
  std::string line = "task " + std::to_string(task.id) + " started pid " + std::to_string(pid) + ":";
  for (const auto& a : task.argv) line += " " + a;
  LogRun(line);
  return pid;
}

void UlvoSchedTaskLogExit(int id, pid_t pid, int wait_status) {
  std::string how = WIFEXITED(wait_status)
                        ? "exited " + std::to_string(WEXITSTATUS(wait_status))
                        : "killed by signal " + std::to_string(WTERMSIG(wait_status));
  LogRun("task " + std::to_string(id) + " pid " + std::to_string(pid) + " " + how);
}

int UlvoSchedRunDue(int64_t now, std::vector<std::pair<int, pid_t>>& started) {
  std::vector<UlvoSchedTask> due;
  {
    TasksFile f;
    Json::Value doc;
    if (!f.ok() || !f.Load(doc)) return -1;
    bool changed = false;
    for (auto& e : doc["tasks"]) {
      UlvoSchedTask t;
      // A next_run of -1 marks a disabled task, which must not pass for one long overdue.
      if (!t.FromJson(e) || t.next_run < 0 || t.next_run > now) continue;
      due.push_back(t);
      // Counting from now rather than from the old next_run folds missed firings into one. Every
      // 15 minutes, due at 10:15 and seen at 11:02, a task starts once and moves to 11:15.
      t.next_run = t.schedule.NextRunAfter(now);
      e = t.ToJson();
      changed = true;
    }
    // Saved before anything starts, so another process using the same clock does not start these
    // tasks again; when the save fails, none of them start.
    if (changed && !f.Save(doc)) return -1;
  }
  // Started outside the lock: a task may change the tasks file itself.
  for (const auto& t : due) {
    pid_t pid = UlvoSchedTaskStart(t);
    // A task that failed to start is already logged and waits for its next firing, as its time has
    // moved on.
    if (pid > 0) started.emplace_back(t.id, pid);
  }
  return 0;
}

}  // namespace UlvoDR
