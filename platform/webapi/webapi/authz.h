// Who may call what: one decision for every road a call takes. The front
// asks it for a request that came over HTTP; ULVO::APIRunner::Exec asks it
// for a call made inside a process (so every sub-request of the batch API
// "ULVO.Entry.Request" passes the same checks as a direct call).
//
// Thread safety: the functions keep no state of their own.
#pragma once

#include <json/json.h>

#include <string>

namespace ULVO {

// Framework error codes (docs/platform.md).
constexpr int kErrNoSuchMethod = 101;
constexpr int kErrPermissionDenied = 105;
constexpr int kErrBadRequest = 120;
constexpr int kErrNoSuchTask = 160;
constexpr int kErrTaskRunning = 161;

// 0 when `user` may call `api`; kErrPermissionDenied when `api` lies in an
// administrator-only namespace ("ULVO.QXC", "ULVO.HVKDR", "ULVO.DR": the
// name itself or any name below it) and the caller is no administrator.
// A refusal is logged.
int AuthorizeCall(const std::string& api, const std::string& user, bool is_admin);

// True for the one module method any caller reaches without a login:
// "ULVO.QXC.Cluster.Member" version 1 "removal" (whether a host was removed,
// with a tag only the removed host's own credential checks: no secret). A
// removed host asks it, as it holds no credential any member takes. The
// front passes such a call to a worker as no user, whatever credential it
// carries.
bool OpenToAnyone(const std::string& api, int version, const std::string& method);

// True when `user` may read, stop or remove the task of `record`: the
// task's owner (a non-empty name) or an administrator.
bool MayAccessTask(const Json::Value& record, const std::string& user, bool is_admin);

// The framework's task API, "ULVO.API.Task" version 1 (status, stop, list,
// remove; docs/platform.md), answered for `user`: the answer envelope.
// Task records are read with root ids, so an unprivileged worker answers
// the same as the front.
Json::Value TaskApiCall(int version, const std::string& method, const Json::Value& params,
                        const std::string& user, bool is_admin);

}  // namespace ULVO
