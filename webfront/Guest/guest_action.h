// The front's guest actions ("ULVO.Talvenor.Guest.Action"): move (host
// change at once, live migration or storage migration as background tasks),
// the live-migration pre-check, clone series, reset, the power-on pre-check
// and the host resource check.
//
// Every handler checks its parameters and the caller's right on the guest
// before it reads a record or sends a request to another host.
//
// Thread safety: handlers keep no state between calls; a task body runs in
// its own task process, and its callbacks run on that task's thread.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "webapi/webapi.h"

namespace TalvenorWebAPI {
namespace GuestAPI {
namespace Action {

// "move": {"type" ("host", "repo", "both"), "guest_id", "host_id"?,
// "repo_id"?}. A shut-down guest changes host at once (null); a running one
// starts "talvenor_guest_move"; a storage move starts
// "talvenor_guest_stor_migrate".
void Move(ULVO::APIRequest* request, ULVO::APIResponse* response);

// "check_move": {"guest_id", "called_by_ha"?}: {"available", "reason"
// [, "unmounted_item"]}.
void CheckMove(ULVO::APIRequest* request, ULVO::APIResponse* response);

// "clone": {"guest_id", "name", "clone_num"?}: starts
// "talvenor_guest_clone", which makes the copies one after the other.
void Clone(ULVO::APIRequest* request, ULVO::APIResponse* response);

// "reset": {"guest_id"}: resets a running guest on its host; null.
void Reset(ULVO::APIRequest* request, ULVO::APIResponse* response);

// "check_poweron": {"guest_id"}: {"available", "reason"[, "guest_name"]
// [, "not_local_item"]}.
void CheckPoweron(ULVO::APIRequest* request, ULVO::APIResponse* response);

// "check_host_resource": {"guest_id", "type"}: {"hosts": [{"host_id",
// "status", "available"}]}.
void CheckHostResource(ULVO::APIRequest* request, ULVO::APIResponse* response);

// Task bodies (started by Move and Clone; the third argument is not read).
void wrapperLiveMigrate(ULVO::APIRequest* request, ULVO::APIResponse* response, void* arg);
void wrapperStorMigrate(ULVO::APIRequest* request, ULVO::APIResponse* response, void* arg);
void wrapperClone(ULVO::APIRequest* request, ULVO::APIResponse* response, void* arg);

// The percentages the task bodies publish, from one status of the remote
// task (exposed for tests).
namespace Progress {
// Live migration: steps_current * 100 / steps_total. False (nothing to
// publish) when either is missing or not an integer, or steps_total <= 0.
bool LiveMigrate(const Json::Value& status, int& progress);
// Storage migration: step 0 -> 5, step 1 -> 5..85 by the disk bytes, 2 -> 90,
// 3 -> 95; false (the last value stays) for any other step.
bool StorMigrate(const Json::Value& status, int& progress);
// Clone: the progress of copy `index` of `count` over the whole series.
int Clone(const Json::Value& status, int index, int count);
}  // namespace Progress

// The name for the next copy of a series: `name` itself when free, else
// stem-(start+k) for k = 1..999 (stem and start from a trailing "-<digits>"
// of `name`). False when every candidate is taken.
bool ChooseCloneName(const std::string& name, const std::vector<std::string>& taken,
                     std::string& chosen);

}  // namespace Action
}  // namespace GuestAPI
}  // namespace TalvenorWebAPI
