// The host's task scheduler: repeating schedules and the tasks that run on
// them.
//
// Tasks live in <root>/var/lib/talvenor/sched/tasks.json (mode 0600):
//   {"next_id": N, "tasks": [{"id", "owner", "argv": [...], "schedule":
//    Schedule::ToJson, "next_run": seconds since the epoch or -1}]}
// Every change is a read-modify-write under an exclusive flock of
// <root>/var/lib/talvenor/sched/tasks.lock and replaces the file atomically,
// so any process of the host may change tasks at any time. The scheduler
// daemon (tvsched) runs each due task's argv directly (no shell; argv[0]
// is an absolute program path) with the host's environment, in a new
// session with its streams on /dev/null, and writes every start and end to
// <root>/var/log/talvenor/tvsched.log.
//
// Thread safety: any thread, any process.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace UlvoDR {

// A repeating schedule: every N minutes (type 0) or hours (type 3) on the
// enabled week days. Setters answer false (and change nothing) out of range.
class Schedule {
 public:
  static constexpr int kRepeatMinutes = 0;
  static constexpr int kRepeatHours = 3;

  bool SetRepeatMin(int minutes);        // 1..59
  bool SetRepeatHour(int hours);         // 1..23
  bool SetDailyRepeatType(int type);     // 0 or 3
  bool SetRepeatWeekDays(int mask);      // 1..127
  void SetEnable(bool enable) { enable_ = enable; }

  int RepeatMin() const { return repeat_min_; }
  int RepeatHour() const { return repeat_hour_; }
  int DailyRepeatType() const { return type_; }
  int RepeatWeekDays() const { return week_days_; }
  bool Enable() const { return enable_; }

  // {"enable": bool, "daily_repeat_type": 0 | 3, "repeat_min": 1..59,
  //  "repeat_hour": 1..23, "week_days": 1..127 (bit 0 Sunday .. bit 6
  //  Saturday)}.
  Json::Value ToJson() const;
  // False (and nothing changed) for anything but a complete, in-range
  // schedule object.
  bool FromJson(const Json::Value& value);

  // The first firing time strictly after `after`, or -1 when the schedule
  // is disabled. It fires at every multiple of the repeat period counted
  // from local midnight, on the enabled week days.
  int64_t NextRunAfter(int64_t after) const;

 private:
  bool enable_ = true;
  int type_ = kRepeatHours;
  int repeat_min_ = 1;
  int repeat_hour_ = 1;
  int week_days_ = 127;
};

// An argv element equal to this is replaced by the task's id when the task
// is added.
inline constexpr char kSchedTaskIdArg[] = "%SCHED_TASK_ID%";

struct UlvoSchedTask {
  int id = -1;
  std::string owner;               // who made the task, to find it again
  std::vector<std::string> argv;   // argv[0]: absolute program path
  Schedule schedule;
  int64_t next_run = -1;           // -1: never (disabled)
  Json::Value ToJson() const;
  bool FromJson(const Json::Value& value);
};

// The tasks file and the scheduler's log file under the host root.
std::string UlvoSchedTasksPath();
std::string UlvoSchedLogPath();

// Adds a task: gives it a new id (written back), replaces kSchedTaskIdArg
// in its argv, computes its next run from now. 0, or -1 (bad argv, file
// failure).
int UlvoSchedTaskAdd(UlvoSchedTask& task);
// Replaces the task of the same id (argv, owner, schedule; next run
// computed again from now). 0, 2 when no such task, -1 on failure.
int UlvoSchedTaskSet(const UlvoSchedTask& task);
// True when the task exists (copied to `out`).
bool UlvoSchedTaskGet(int id, UlvoSchedTask& out);
// The first task of an owner; true when found.
bool UlvoSchedTaskFind(const std::string& owner, UlvoSchedTask& out);
// 0 when removed, 2 when no such task, -1 on failure.
int UlvoSchedTaskRemove(int id);
// The task's next run time, -1 when it has none or does not exist.
int64_t UlvoSchedTaskNextRunTimeGet(int id);
// Every task in id order: 0, -1 on failure (no file: none, 0).
int UlvoSchedTaskList(std::vector<UlvoSchedTask>& out);

// Starts the task's argv now (logged). The pid, or -1 when it could not
// start.
pid_t UlvoSchedTaskStart(const UlvoSchedTask& task);
// Writes the end of a started task to the log.
void UlvoSchedTaskLogExit(int id, pid_t pid, int wait_status);
// Starts every task whose next run is at or before `now` and moves its
// next run on past `now`. Started tasks are added to `started` (task id,
// pid). 0, -1 when the tasks file cannot be used.
int UlvoSchedRunDue(int64_t now, std::vector<std::pair<int, pid_t>>& started);

}  // namespace UlvoDR
