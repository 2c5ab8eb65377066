// Status records of background tasks (APIPolling), one JSON file per task
// under <root>/var/run/talvenor/tasks/<task_id>.json (mode 0600, written
// atomically). Record members: "task_id", "prefix", "owner", "group",
// "remove", "pid", "start_time" (the process start time in clock ticks since
// boot, which tells a live task from a reused pid), "created", "updated",
// "finished", "success", "data", "error" ({"code","errors"} or null).
//
// Thread safety: the functions keep no state; concurrent writers of one
// record are serialised by the atomic rename (the last write wins).
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace ULVO {

// <root>/var/run/talvenor/tasks
std::string TaskDir();

// True for ids made of [A-Za-z0-9_.-], 1..128 characters, not starting with a dot.
bool ValidTaskId(const std::string& id);

// A new task id: the prefix (reduced to safe characters) followed by "_" and
// 16 random hex digits; only the hex digits when the prefix is empty.
std::string NewTaskId(const std::string& prefix);

// Start time (field 22 of /proc/<pid>/stat), 0 when the process is gone.
unsigned long long ProcessStartTime(pid_t pid);

bool ReadTaskRecord(const std::string& id, Json::Value* record);
bool WriteTaskRecord(const Json::Value& record);
bool RemoveTaskRecord(const std::string& id);
std::vector<std::string> ListTaskIds();

// True while the task's process (pid and start time of the record) runs and
// is no zombie.
bool TaskProcessAlive(const Json::Value& record);

// The status answer: {"task_id","finished","success","data","error","pid"}.
// A record left unfinished by a process that is gone reads as finished with
// error 100 ("task ended without an outcome").
Json::Value TaskStatusView(const Json::Value& record);

namespace internal {
// Worker side: the worker's channel to the front, made close-on-exec and
// closed in every child forked from the worker; and the reaping of ended
// task processes.
void SetTaskCloseFd(int fd);
void ReapTaskChildren();
}  // namespace internal

}  // namespace ULVO
