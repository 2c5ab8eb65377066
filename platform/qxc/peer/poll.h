// Waiting on a background task of another host.
//
// A task started on a host with one of its "..._start" methods is followed
// through that host's task API (ULVO.API.Task version 1 "status"), sent with
// a cluster Sender. Each status the task publishes is handed to a progress
// callback on the calling thread; polling errors go through an error map.
//
// Thread safety: the functions may run on many threads at once; the
// callbacks run on the calling thread only, before PollTaskWait returns.
#pragma once

#include <json/json.h>

#include <functional>
#include <string>

namespace UlvoQXC {
namespace Utils {

// progress(status data): 0 = go on; any other value ends the wait and is
// PollTaskWait's return value (kPollStopped by convention).
using PollProgressFn = std::function<int(Json::Value&)>;
// error map(code): 0 = go on polling, any other value ends the wait with it.
using PollErrorFn = std::function<int(int)>;

// Returned when the progress callback asked to stop waiting.
inline constexpr int kPollStopped = -1;
// The code a failed status read (host unreachable, task unknown, refused)
// hands to the error map: a polling error, whatever its cause.
inline constexpr int kPollReadFailed = -1;

// Blocks until the task `task_id` on `host` ("" = this host) has ended.
// `poll_sec` bounds the period between two status reads (values below 1
// count as 1); reads start fast and slow down while nothing changes.
// Calls `progress` once with each status data that differs from the last one
// seen, the final data of a successful task included. A status read that
// fails (host unreachable, task unknown, refused) gives kPollReadFailed to
// `err`; a task that ended in failure gives its own code unchanged. Returns 0 when the task succeeded,
// else the code `err` let through (a failed task whose code `err` maps to 0
// still returns its own code: a failure never reads as success), or the
// non-zero value of `progress` that ended the wait. `result`, when given,
// receives the task's final data (for a failed task that published none
// with its failure, its error value).
int PollTaskWait(const std::string& host, const std::string& task_id, Json::Value* result,
                 int poll_sec, const PollProgressFn& progress, const PollErrorFn& err);

// The default error map: hands every code on unchanged.
int PollTaskErrHandler(int code);

// A progress callback that ignores the status and goes on.
int PollTaskNoOp(Json::Value& status);

}  // namespace Utils
}  // namespace UlvoQXC
