// "ULVO.Talvenor.GuestProtect.Plan": the front's protection plans of guests.
//
// A plan is a local snapshot plan (type 0: scheduled snapshots kept on the
// guest's own cluster, run in process through UlvoQXC::SnapPlanOp) or a
// replication plan (type 1: run by "ULVO.QXC.GuestReplica" on the host that
// holds the guest, whose task the front follows, relaying its progress).
// Entry handlers check their parameters (401 and nothing else for a bad
// one), find the plan's type (403 when its record cannot be read) and run
// the type's body inline or as a background task (prefix
// "talvenor_guest_replica", group "admin", kept after its end). Outcomes go
// to the cluster log in the requesting user's name.
//
// Thread safety: no state between requests.
#pragma once

#include <json/json.h>

#include <string>

#include "qxc/store/dashboard.h"
#include "qxc/storage/repo_support.h"
#include "qxc/store/validators.h"
#include "webapi/webapi.h"

namespace UlvoDRCore {
class Response;
}

namespace TalvenorWebAPI {

class GuestPlanAPI {
 public:
  enum PlanType : int { kPlanLocal = 0, kPlanReplica = 1 };

  static void Create(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Delete(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void SyncStop(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Switchover(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Failover(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Reprotect(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Edit(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void CanDo(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // Replication plan actions and the plan list (GuestPlanActions.cc).
  static void TestSyncStat(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void List(ULVO::APIRequest* request, ULVO::APIResponse* response);

  template <PlanType T>
  static void wrapperCreate(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);
  template <PlanType T>
  static void wrapperEdit(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);
  template <PlanType T>
  static void wrapperDelete(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);
  template <PlanType T>
  static void wrapperCanDo(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);
  template <PlanType T>
  static void wrapperSyncStop(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);
  template <PlanType T>
  static void wrapperSwitchover(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);
  template <PlanType T>
  static void wrapperFailover(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);
  template <PlanType T>
  static void wrapperReprotect(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);

  // The front code of a cluster code.
  static int PlanErrorMap(int code);
};

// The bodies of replication plans that act on an existing plan, defined in
// GuestPlanActions.cc.
template <>
void GuestPlanAPI::wrapperDelete<GuestPlanAPI::kPlanReplica>(ULVO::APIRequest*,
                                                              ULVO::APIResponse*, void*);
template <>
void GuestPlanAPI::wrapperCanDo<GuestPlanAPI::kPlanReplica>(ULVO::APIRequest*,
                                                             ULVO::APIResponse*, void*);
template <>
void GuestPlanAPI::wrapperSyncStop<GuestPlanAPI::kPlanReplica>(ULVO::APIRequest*,
                                                                ULVO::APIResponse*, void*);
template <>
void GuestPlanAPI::wrapperSwitchover<GuestPlanAPI::kPlanReplica>(ULVO::APIRequest*,
                                                                  ULVO::APIResponse*, void*);
template <>
void GuestPlanAPI::wrapperFailover<GuestPlanAPI::kPlanReplica>(ULVO::APIRequest*,
                                                                ULVO::APIResponse*, void*);
template <>
void GuestPlanAPI::wrapperReprotect<GuestPlanAPI::kPlanReplica>(ULVO::APIRequest*,
                                                                 ULVO::APIResponse*, void*);

// Helpers of the plan sources (GuestPlan.cc, used by GuestPlanActions.cc).
namespace guest_plan {
// The names both plan sources use.
using UlvoQXC::Utils::isUUID;
using ULVO::PARAM_OPTIONAL;
using ULVO::PARAM_REQUIRED;
namespace DB = UlvoQXC::DB;
namespace _k = UlvoQXC::DB::_k;
using Meta = UlvoQXC::ReplicaMetaProxy;
// The source name in the plan sources' system log lines.
inline constexpr const char* kFile = "Protection/GuestPlan";
inline constexpr const char* kReplicaApi = "ULVO.QXC.GuestReplica";
// The requesting user's name.
const std::string& User(ULVO::APIRequest* request);
// The request's whole parameter object ({} when it is none).
Json::Value AllParams(ULVO::APIRequest* request);
// Logs "Bad parameters, req [..]." with the request's parameters; 401.
void BadParams(ULVO::APIRequest* request, ULVO::APIResponse* response, int line,
               const char* what);
// Success with `data` for 0, else the code with `data`.
void Answer(ULVO::APIResponse* response, int code, const Json::Value& data);
// Follows a cluster task on `host`: 0 when it succeeded, else a front code;
// a failed task marks the protection's op_report "fail".
int PollTaskHandler(const std::string& protect_id, const std::string& host,
                    const UlvoDRCore::Response& answer, ULVO::APIResponse* response,
                    Json::Value* result);
// {"guest_name","dr_repo_name"} for log lines: 0, or -1.
int PrepareLogNames(const Json::Value& params, Json::Value& names);
// A snapshot of the plan through the front snapshot API: 0, or a code.
int TakePlanSnapshot(const std::string& guest_id, const std::string& protect_id,
                     const std::string& desc, const std::string& taken_by,
                     ULVO::APIResponse* response);
// Sends a "ULVO.QXC.GuestReplica" method that starts a task; false (logged)
// when the answer is a failure or carries no task id.
bool SendTaskRequest(const char* method, const Json::Value& params, const std::string& host,
                     UlvoDRCore::Response& answer);
// Writes an action's outcome to the cluster log in the user's name: the
// error line `failed` when `code` is not 0, else the line `done`; `first`
// and `second` fill their "%s" in that order.
void LogOutcome(ULVO::APIRequest* request, int code, const char* failed, const char* done,
                const std::string& first, const std::string& second = std::string());
// The main site of a protection: its host info in `info`, params["guest_id"]
// set and the log names in `names`. 0, or 403 (logged).
int MainSiteNames(const std::string& protect_id, Json::Value& params, Json::Value& info,
                  Json::Value& names);
}  // namespace guest_plan

}  // namespace TalvenorWebAPI
