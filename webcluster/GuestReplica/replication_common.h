// Helpers private to the handler files of "ULVO.QXC.GuestReplica"
// (replication.cc, replication_actions.cc, replication_roles.cc): the lock
// sites on a protection's record and the answer to bad parameters.
#pragma once

#include <syslog.h>

#include <string>

#include "drgroup/replica_task.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/dashlock.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "webapi/webapi.h"

namespace UlvoQXCWebAPI::replication_common {

using UlvoQXC::Utils::isUUID;
namespace DB = UlvoQXC::DB;
namespace _k = UlvoQXC::DB::_k;
namespace Action = UlvoDRGroup::ActionPolicy;
using ULVO::PARAM_OPTIONAL;
using ULVO::PARAM_REQUIRED;

// How long a handler waits for a protection's record lock.
inline constexpr int kLockWaitSec = 60;

// A replication task of the plan flow.
template <typename A>
using Task = UlvoQXC::ReplicaTask<std::string, A, UlvoQXC::kReplicaFlowPlan>;

// One lock type per lock site, tagged "<file>:<function>:<site>".
template <int Site>
struct LockSite {};
template <int Site>
using SiteLock = UlvoQXC::DB::DashLockDBG<LockSite<Site>>;

template <int Site>
std::string Tag(const char* file, const char* function) {
  return std::string(file) + ":" + function + ":" + std::to_string(Site);
}

// The lock table of one protection's record (lock type 0).
inline UlvoQXC::DB::DashLockTable ReplicaTable(const std::string& protect_id) {
  namespace DB = UlvoQXC::DB;
  return DB::DashLockTable(DB::Dashboard(DB::DashCate::GuestReplica, protect_id),
                           DB::DASHBOARD_LOCK_TYPE);
}

// The request's parameters for a log line (secrets redacted).
inline std::string ParamText(ULVO::APIRequest* request) {
  return talvenor::LogText(talvenor::RedactedText(request->GetParam("", Json::Value())));
}

// Logs "<file>:<line> <what>, req [<parameters>]." and answers 402.
inline void BadParams(const char* file, ULVO::APIRequest* request, ULVO::APIResponse* response,
                      int line, const char* what = "Bad parameters") {
  talvenor::Log(LOG_ERR, "%s:%d %s, req [%s].", file, line, what, ParamText(request).c_str());
  response->SetError(402, Json::Value());
}

}  // namespace UlvoQXCWebAPI::replication_common
