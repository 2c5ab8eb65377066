/*
 * Handles protection plan requests for virtual machines in two forms, local snapshot plans and
 * replication plans. An entry handler checks the parameters, finds the plan type (from dr_repo_id
 * on create, otherwise from the stored plan) and passes the matching wrapper to RunPlanTask, which
 * runs it within the request or as a polled task. Local wrappers work through SnapPlanOp, while
 * replication wrappers start a cluster task on the main site's host and follow it with
 * PollTaskHandler. Names for the cluster log are looked up before the change is made, and cluster
 * error codes pass through PlanErrorMap to become front codes.
 */
#include "Protection/GuestPlan.h"

#include <syslog.h>

#include <vector>

#include "drcore/request.h"
#include "drgroup/drgroup.h"
#include "drgroup/policy.h"
#include "drgroup/policy_bind.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/store/dashboard.h"
#include "qxc/peer/poll.h"
#include "qxc/guest/replica_info.h"
#include "qxc/storage/repo_support.h"
#include "qxc/peer/sender.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace TalvenorWebAPI {
namespace guest_plan {

constexpr const char* kSnapApi = "ULVO.Talvenor.GuestProtect.Snap";
// Description of the first snapshot, used when is_init_sync is set, both on creating a replication
// plan and on enabling replication for a local one.
constexpr const char* kInitSnapDesc = "Initial snapshot for replication";

// Parameters as text for a log line. RedactedText is applied first, so LogText and the log receive
// just its output.
std::string ParamText(ULVO::APIRequest* request) {
  return talvenor::LogText(talvenor::RedactedText(request->GetParam("", Json::Value())));
}

// Logs the request and answers 401. The caller passes its own __LINE__, because the macro used in
// here would name this function's line instead of the failed check.
void BadParams(ULVO::APIRequest* request, ULVO::APIResponse* response, int line,
               const char* what = "Bad parameters") {
  talvenor::Log(LOG_ERR, "%s:%d %s, req [%s].", kFile, line, what, ParamText(request).c_str());
  response->SetError(401, Json::Value());
}

// Returns an object whatever the request holds, so callers can add or replace members by name;
// JsonCpp rejects that on a value such as an array or a string. The copy is the caller's own, and
// changes to it do not reach the request.
Json::Value AllParams(ULVO::APIRequest* request) {
  Json::Value p = request->GetParam("", Json::Value());
  return p.isObject() ? p : Json::Value(Json::objectValue);
}

const std::string& User(ULVO::APIRequest* request) { return request->GetLoginUserName(); }


// 1 replication plan, 0 local snapshot plan, 2 record not readable.
int GetPlanType(const std::string& protect_id) {
  Meta proxy(protect_id);
  if (proxy.Init({Meta::kEntryPlan}, "") != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get replica object of protection [%s]", kFile,
                  __LINE__, protect_id.c_str());
    return 2;
  }
  // The presence of dr_repo_id in the plan entry alone decides the type. Callers switch on the
  // result, and 2 falls to their default branch, which answers 403.
  return proxy.IsExist(Meta::kEntryPlan, _k::dr_repo_id) ? 1 : 0;
}

// Runs a wrapper in one of two ways. With async false it has finished, and the response is filled,
// when this returns. With async true it is handed to APIPolling as a task under the prefix below.
// Both ways use the same (request, response, void*) signature, so a wrapper does not need to know
// which one applies.
template <typename Body>
void RunPlanTask(Body body, ULVO::APIRequest* request, ULVO::APIResponse* response, bool async) {
  if (!async) return body(request, response, nullptr);
  ULVO::APIPolling polling;
  polling.SetRequest(request);
  polling.SetGroupAttr("admin");
  polling.SetRemoveAttr(false);
  polling.SetPrefixAttr("talvenor_guest_replica");
  polling.Start(response, body, nullptr);
}

// Follows a cluster task: 0 when it succeeded, else a front code. A failed
// replication task marks the protection's op_report "fail".
int PollTaskHandler(const std::string& protect_id, const std::string& host,
                    const UlvoDRCore::Response& answer, ULVO::APIResponse* response,
                    Json::Value* result) {
  // Callers check that task_id is present before coming here; SendTaskRequest and TakePlanSnapshot
  // both do so.
  const std::string task_id = answer.getDataField("task_id").asString();
  ULVO::APIResponse*& rs = response;
  int rc = UlvoQXC::Utils::PollTaskWait(
      host, task_id, result, 1,
      [&rs](Json::Value& progress) {
        // Progress of the cluster task is written into this response as success data, so a long
        // wait has something to show. The wrapper replaces it with the final answer once the wait
        // ends.
        rs->SetSuccess(progress);
        return 0;
      },
      GuestPlanAPI::PlanErrorMap);
  // Codes 2200 to 2203 leave the report untouched, as does an empty protect_id, which a create
  // passes because it has no plan id yet. So 1908 with an id marks the report, while 2201 does
  // not.
  if (rc != 0 && !protect_id.empty() && (rc < 2200 || rc > 2203)) {
    Meta proxy(protect_id);
    Json::Value report;
    if (proxy.Init({Meta::kEntryOpReport}, "") == 0 &&
        proxy.Get(Meta::kEntryOpReport, report, "") == 0 && report.isObject() &&
        report[_k::status] != "fail") {
      // The report is read, changed in this one field and written back whole, which keeps its
      // other fields. A report already at "fail" is not written again, and a failed write is
      // logged without altering the returned code.
      report[_k::status] = "fail";
      if (UlvoQXC::ReplicaMetaSet(protect_id, Meta::kEntryOpReport, report) != 0)
        talvenor::Log(LOG_ERR, "%s:%d Failed to set op_report of protect [%s].", kFile, __LINE__,
                      protect_id.c_str());
    }
  }
  return rc;
}

// Extra information of a plan (part 2); false when it cannot be read.
bool ExtraInfo(const std::string& protect_id, Json::Value& extra) {
  // Success requires an object, because callers go on to index the result by member name.
  Meta proxy(protect_id);
  return proxy.Init({Meta::kEntryExtraInfo}, "") == 0 &&
         proxy.Get(Meta::kEntryExtraInfo, extra, "") == 0 && extra.isObject();
}

// {"guest_name","dr_repo_name"} for log lines: 0, or -1.
int PrepareLogNames(const Json::Value& params, Json::Value& names) {
  // Needs guest_id in params; protect_id and dr_repo_id are optional. names is filled at the very
  // end, so a return of -1 leaves it as it was.
  const std::string guest_id = params["guest_id"].asString();
  const std::string protect_id = params["protect_id"].isString() ? params["protect_id"].asString()
                                                                 : "";
  std::string guest_name, repo_name;
  // The guest's current record is preferred. When it cannot be read, the name kept in the plan's
  // extra_info stands in, which needs a protect_id; a create request without one fails here.
  if (!UlvoQXC::RecordNameGet(DB::DashCate::Guest, guest_id, guest_name)) {
    Json::Value extra;
    if (protect_id.empty()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get name of guest [%s].", kFile, __LINE__,
                    talvenor::LogText(guest_id).c_str());
      return -1;
    }
    if (!ExtraInfo(protect_id, extra) || !extra[_k::guest][_k::name].isString()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get extra_info of protect [%s].", kFile, __LINE__,
                    protect_id.c_str());
      return -1;
    }
    guest_name = extra[_k::guest][_k::name].asString();
  }
  std::string repo_id;
  // A repository given in the request wins over the stored one. An edit that changes the
  // destination therefore logs the new repository's name, and other actions log the one in the
  // plan entry.
  if (params.isMember("dr_repo_id")) {
    repo_id = params["dr_repo_id"].asString();
  } else if (!protect_id.empty()) {
    Meta proxy(protect_id);
    Json::Value v;
    if (proxy.Init({Meta::kEntryPlan}, "") != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get object of protection [%s]", kFile, __LINE__,
                    protect_id.c_str());
      return -1;
    }
    proxy.Get(Meta::kEntryPlan, v, _k::dr_repo_id);
    repo_id = v.asString();
  } else {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get dr repo Id, params: [%s]", kFile, __LINE__,
                  talvenor::LogText(talvenor::JsonToString(params)).c_str());
    return -1;
  }
  // Same fallback as for the guest name: first the repository record, then dr_repo_name from
  // extra_info.
  if (!UlvoQXC::RecordNameGet(DB::DashCate::Repository, repo_id, repo_name)) {
    Json::Value extra;
    if (protect_id.empty()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get dr_repo_name of guest [%s].", kFile, __LINE__,
                    talvenor::LogText(guest_id).c_str());
      return -1;
    }
    if (!ExtraInfo(protect_id, extra) || !extra[_k::dr_repo_name].isString()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get extra_info of protect [%s]", kFile, __LINE__,
                    protect_id.c_str());
      return -1;
    }
    repo_name = extra[_k::dr_repo_name].asString();
  }
  names["guest_name"] = guest_name;
  names["dr_repo_name"] = repo_name;
  return 0;
}

// Takes a snapshot of the plan through the front snapshot API (which also
// replicates it for a replication plan): 0, or an error code.
int TakePlanSnapshot(const std::string& guest_id, const std::string& protect_id,
                     const std::string& desc, const std::string& taken_by,
                     ULVO::APIResponse* response) {
  Json::Value p(Json::objectValue);
  p["guest_id"] = guest_id;
  // The API takes a list of plans. Appending to the absent member turns it into an array, here
  // with one element.
  p["protect_ids"].append(protect_id);
  p["desc"] = desc;
  p["taken_by"] = taken_by;
  UlvoQXC::WebapiFunctor functor(kSnapApi, 1);
  UlvoDRCore::Response answer;
  functor("create_start", p, answer, "");
  // A start that fails, or that returns no task id, gives 1901. Once the task is running, the
  // result is the code PollTaskHandler returns, and a failure there also marks this plan's
  // op_report.
  if (answer.isSuccess() && answer.hasDataField("task_id"))
    return PollTaskHandler(protect_id, "", answer, response, nullptr);
  talvenor::Log(LOG_ERR, "%s:%d Bad response [%s]", kFile, __LINE__,
                talvenor::JsonToString(answer.getErrMsg()).c_str());
  return 1901;
}

// Sends a cluster method that starts a task; false (logged) when the answer
// is a failure or carries no task id.
bool SendTaskRequest(const char* method, const Json::Value& params, const std::string& host,
                     UlvoDRCore::Response& answer) {
  // The caller chooses the host; the wrappers here pass host_id from the main site's replica info.
  // The same host must then be given to PollTaskHandler, since the task is followed there.
  UlvoQXC::WebapiFunctor functor(kReplicaApi, 1);
  functor(method, params, answer, host);
  if (answer.isSuccess() && answer.hasDataField("task_id")) return true;
  talvenor::Log(LOG_ERR, "%s:%d Bad response [%s]", kFile, __LINE__,
                talvenor::JsonToString(answer.getErrMsg()).c_str());
  return false;
}

// Code 0 answers success and any other value answers that error. data goes out in both cases,
// which lets an error carry details such as guest_name.
void Answer(ULVO::APIResponse* response, int code, const Json::Value& data = Json::Value()) {
  if (code == 0) response->SetSuccess(data);
  else response->SetError(code, data);
}

// Adds one cluster log line for a finished action. The code selects both the severity and the
// text, so the failed and done texts must take first and second in the same order.
void LogOutcome(ULVO::APIRequest* request, int code, const char* failed, const char* done,
                const std::string& first, const std::string& second) {
  // The lines are this file's own texts; each has one or two "%s".
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  UlvoQXC::ClusterLogAdd(User(request),
                         code != 0 ? UlvoQXC::kClusterLogError : UlvoQXC::kClusterLogInfo,
                         code != 0 ? failed : done, first.c_str(), second.c_str());
#pragma GCC diagnostic pop
}

// Prepares an action on an existing plan: info receives the main site's replica data, including
// the host_id used for sending, and names receives the log names. Returns 0 or 403.
int MainSiteNames(const std::string& protect_id, Json::Value& params, Json::Value& info,
                  Json::Value& names) {
  if (UlvoQXC::ReplicaInfoAppend(protect_id, UlvoQXC::kKeyProtect, UlvoQXC::kSiteMain, info) !=
      0)
    return 403;
  // Must come before PrepareLogNames, which reads guest_id from params. The same params are later
  // sent to the cluster by the edit wrapper, so guest_id travels with them.
  params["guest_id"] = info["guest_id"];
  if (PrepareLogNames(params, names) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to prepare log", kFile, __LINE__);
    return 403;
  }
  return 0;
}

// Enables replication on a local snapshot plan (edit of type 0 with
// "dr_repo_id"): 0, or the answer code. Writes its own log lines.
int EnableReplication(ULVO::APIRequest* request, ULVO::APIResponse* response,
                      const std::string& protect_id, const std::string& guest_id,
                      const std::string& guest_name, const std::string& repo_name) {
  // Failures before and during the cluster task end here, so each is logged once and answered
  // once. The returned code lets the call sites leave with a single return.
  auto fail = [&](int code) {
    UlvoQXC::ClusterLogAdd(
        User(request), UlvoQXC::kClusterLogError,
        "Failed to edit local snapshot plan of the virtual machine [%s] and enable replication "
        "to [%s].",
        guest_name.c_str(), repo_name.c_str());
    response->SetError(code, Json::Value());
    return code;
  };
  // The plan's present local retention policy is fetched first because the cluster's create call
  // needs it. It is put into params as retention_id below, replacing a value of that name from the
  // request.
  std::string retention;
  if (UlvoQXC::ProtectSnapPolicyIdGet(protect_id, _k::snap_plans, UlvoQXC::kSnapPolicyRetention,
                                      retention) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get local retention policy id of protection [%s]",
                  kFile, __LINE__, protect_id.c_str());
    return fail(403);
  }
  Json::Value info(Json::objectValue);
  if (UlvoQXC::ReplicaInfoAppend(guest_id, UlvoQXC::kKeyGuest, UlvoQXC::kSiteMain, info) != 0)
    return fail(403);
  Json::Value params = AllParams(request);
  params["guest_id"] = guest_id;
  // Both flags are written explicitly, so the cluster receives false when the request leaves them
  // out.
  params["is_encrypted"] = request->GetAndCheckBool("is_encrypted", PARAM_OPTIONAL).Get(false);
  params["is_sched_notify"] =
      request->GetAndCheckBool("is_sched_notify", PARAM_OPTIONAL).Get(false);
  params["retention_id"] = retention;
  const std::string host = info["host_id"].asString();
  UlvoDRCore::Response answer;
  if (!SendTaskRequest("create", params, host, answer)) return fail(1908);
  // The mapped task code is dropped here: any failure of the task is answered as 1908.
  if (PollTaskHandler(protect_id, host, answer, response, nullptr) != 0) return fail(1908);
  // Replication is enabled at this point, so success is logged before the optional first snapshot.
  // If that snapshot fails, the answer carries its error code while this line stays valid.
  UlvoQXC::ClusterLogAdd(User(request), UlvoQXC::kClusterLogInfo,
                         "The virtual machine [%s] edited local snapshot plan and enabled "
                         "replication to [%s].",
                         guest_name.c_str(), repo_name.c_str());
  int code = 0;
  if (request->GetAndCheckBool("is_init_sync", PARAM_OPTIONAL).Get(false))
    code = TakePlanSnapshot(guest_id, protect_id, kInitSnapDesc, User(request), response);
  Answer(response, code);
  return code;
}

}  // namespace guest_plan
using namespace guest_plan;

// Translates cluster codes to front codes. Listed cases come first; otherwise 1700 to 1721 move up
// by 200, and other codes pass unchanged. For example 1719 becomes 1919, which the replication
// create wrapper tests for the plan limit, while 1722 stays 1722. Note that 403 becomes 1922 and
// 500 becomes 403, so mapping a code twice would give a wrong result.
int GuestPlanAPI::PlanErrorMap(int code) {
  switch (code) {
    case 402: return 401;
    case 403: return 1922;
    case 500: return 403;
    case 939: return 1709;
    case 1614: return 913;
    case 1615: return 1708;
    case 1616: return 1713;
    case 1618: return 1714;
    case 1619: return 1715;
    case 1620: return 1716;
    default: return code >= 1700 && code <= 1721 ? code + 200 : code;
  }
}

// ---- local snapshot plans ----

template <>
void GuestPlanAPI::wrapperCreate<GuestPlanAPI::kPlanLocal>(ULVO::APIRequest* request,
                                                            ULVO::APIResponse* response, void*) {
  // Runs within the request. Malformed parameters return at once, whereas later failures set code
  // and fall through to the shared log line and answer.
  auto guest = request->GetAndCheckString("guest_id", PARAM_REQUIRED, isUUID);
  auto sched = request->GetAndCheckString("sched_id", PARAM_OPTIONAL);
  auto retention = request->GetAndCheckString("retention_id", PARAM_OPTIONAL);
  if (guest.IsInvalid() || sched.IsInvalid() || retention.IsInvalid())
    return BadParams(request, response, __LINE__);
  std::string name;
  int code = 0;
  Json::Value data;
  // Absent policy ids are checked as empty strings here, while the edit wrapper checks them as
  // kPolicyIdNotSet.
  if (UlvoQXC::SnapPolicyIdCheck({sched.Get(std::string())}, {retention.Get(std::string())}) !=
      0) {
    talvenor::Log(LOG_ERR, "%s:%d Bad policy ids, req [%s].", kFile, __LINE__,
                  ParamText(request).c_str());
    code = 401;
  } else if (!UlvoQXC::RecordNameGet(DB::DashCate::Guest, guest.Get(), name)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get name of guest [%s]", kFile, __LINE__,
                  guest.Get().c_str());
    code = 403;
  } else {
    // The operation is keyed by guest because the plan has no id yet; edit and delete key it by
    // protect_id.
    UlvoQXC::SnapPlanOp op(guest.Get(), UlvoQXC::kKeyGuest, true);
    Json::Value result(Json::objectValue);
    if (op.Process(UlvoQXC::kSnapPlanCreate, AllParams(request), &result) != 0) {
      code = 1900;
      // Only a failure of the operation itself adds guest_name to the error data. The 401 and 403
      // branches answer with null data.
      data["guest_name"] = name;
    } else {
      data = result;
    }
  }
  LogOutcome(request, code, "Failed to create local snapshot plan of virtual machine [%s].",
             "The virtual machine [%s] created local snapshot plan successfully.", name);
  Answer(response, code, data);
}

template <>
void GuestPlanAPI::wrapperEdit<GuestPlanAPI::kPlanLocal>(ULVO::APIRequest* request,
                                                          ULVO::APIResponse* response, void*) {
  auto protect = request->GetAndCheckString("protect_id", PARAM_REQUIRED, isUUID);
  auto repo = request->GetAndCheckString("dr_repo_id", PARAM_OPTIONAL, isUUID);
  auto enc = request->GetAndCheckBool("is_encrypted", PARAM_OPTIONAL);
  auto notify = request->GetAndCheckBool("is_sched_notify", PARAM_OPTIONAL);
  auto dr_sched = request->GetAndCheckString("dr_sched_id", PARAM_OPTIONAL);
  auto sched = request->GetAndCheckString("sched_id", PARAM_OPTIONAL);
  auto retention = request->GetAndCheckString("retention_id", PARAM_OPTIONAL);
  // The lookup is skipped for an invalid protect_id. An id that belongs to no guest gives an empty
  // string and is answered as a bad parameter, 401.
  const std::string guest_id =
      protect.IsInvalid() ? "" : UlvoQXC::GuestIdGetByAccessKey(protect.Get(), UlvoQXC::kKeyProtect);
  if (protect.IsInvalid() || repo.IsInvalid() || enc.IsInvalid() || notify.IsInvalid() ||
      dr_sched.IsInvalid() || sched.IsInvalid() || retention.IsInvalid() || guest_id.empty())
    return BadParams(request, response, __LINE__);
  std::string guest_name, repo_name;
  // Captures the names by reference, so it logs whatever has been looked up by the time it is
  // called. Whether dr_repo_id was given decides between the two texts.
  auto fail = [&](int code) {
    if (repo.IsSet())
      UlvoQXC::ClusterLogAdd(User(request), UlvoQXC::kClusterLogError,
                             "Failed to edit local snapshot plan of the virtual machine [%s] and "
                             "enable replication to [%s].",
                             guest_name.c_str(), repo_name.c_str());
    else
      UlvoQXC::ClusterLogAdd(User(request), UlvoQXC::kClusterLogError,
                             "Failed to edit local snapshot plan of the virtual machine [%s].",
                             guest_name.c_str());
    response->SetError(code, Json::Value());
  };
  bool names_ok = UlvoQXC::RecordNameGet(DB::DashCate::Guest, guest_id, guest_name);
  if (names_ok && repo.IsSet()) names_ok = UlvoQXC::RecordNameGet(DB::DashCate::Repository, repo.Get(), repo_name);
  if (!names_ok) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to prepare logs", kFile, __LINE__);
    return fail(403);
  }
  // With dr_repo_id the edit turns the plan into a replication plan. EnableReplication writes its
  // own log lines and answer, so nothing may be added to the response afterwards.
  if (repo.IsSet()) {
    EnableReplication(request, response, protect.Get(), guest_id, guest_name, repo_name);
    return;
  }
  if (UlvoQXC::SnapPolicyIdCheck({sched.Get(UlvoQXC::kPolicyIdNotSet)},
                                 {retention.Get(UlvoQXC::kPolicyIdNotSet)}) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Bad policy ids, req [%s].", kFile, __LINE__,
                  ParamText(request).c_str());
    return fail(401);
  }
  UlvoQXC::SnapPlanOp op(protect.Get(), UlvoQXC::kKeyProtect, true);
  if (op.Process(UlvoQXC::kSnapPlanEdit, AllParams(request), nullptr) != 0) return fail(1908);
  UlvoQXC::ClusterLogAdd(User(request), UlvoQXC::kClusterLogInfo,
                         "The virtual machine [%s] edited local snapshot plan successfully.",
                         guest_name.c_str());
  response->SetSuccess(Json::Value());
}

template <>
void GuestPlanAPI::wrapperDelete<GuestPlanAPI::kPlanLocal>(ULVO::APIRequest* request,
                                                            ULVO::APIResponse* response, void*) {
  // The entry handler Delete has already checked that protect_id is a UUID.
  const std::string protect_id = request->GetAndCheckString("protect_id").Get(std::string());
  auto lock = request->GetAndCheckBool("is_lock", PARAM_OPTIONAL);
  if (lock.IsInvalid()) return response->SetError(401, Json::Value());
  std::string name;
  int code = 0;
  // Guest id and name are fetched before the delete, because the guest is found through the plan
  // and the log line below needs the name.
  const std::string guest_id = UlvoQXC::GuestIdGetByAccessKey(protect_id, UlvoQXC::kKeyProtect);
  if (guest_id.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get guest id of protection [%s]", kFile, __LINE__,
                  protect_id.c_str());
    code = 403;
  } else if (!UlvoQXC::RecordNameGet(DB::DashCate::Guest, guest_id, name)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get name of guest [%s]", kFile, __LINE__,
                  guest_id.c_str());
    code = 403;
  } else {
    // is_lock counts as true when absent; create and edit pass true outright.
    UlvoQXC::SnapPlanOp op(protect_id, UlvoQXC::kKeyProtect, lock.Get(true));
    if (op.Process(UlvoQXC::kSnapPlanDelete, AllParams(request), nullptr) != 0) code = 1902;
  }
  LogOutcome(request, code, "Failed to delete local snapshot plan of virtual machine [%s].",
             "The virtual machine [%s] deleted local snapshot plan successfully.", name);
  Answer(response, code);
}

template <>
void GuestPlanAPI::wrapperCanDo<GuestPlanAPI::kPlanLocal>(ULVO::APIRequest* request,
                                                           ULVO::APIResponse* response, void*) {
  // Deleting is the one action a local plan allows. For "sync", "switchover", "failover" or
  // "reprotect" the answer is 1923, the same code the stubs below give.
  const std::string action = request->GetAndCheckString("action").Get(std::string());
  if (action == "delete") return response->SetSuccess(Json::Value());
  response->SetError(1923, Json::Value());
}

// Replication actions do not exist for a local snapshot plan.
template <>
void GuestPlanAPI::wrapperSyncStop<GuestPlanAPI::kPlanLocal>(ULVO::APIRequest*,
                                                              ULVO::APIResponse* response, void*) {
  response->SetError(1923, Json::Value());
}
template <>
void GuestPlanAPI::wrapperSwitchover<GuestPlanAPI::kPlanLocal>(ULVO::APIRequest*,
                                                                ULVO::APIResponse* response,
                                                                void*) {
  response->SetError(1923, Json::Value());
}
template <>
void GuestPlanAPI::wrapperFailover<GuestPlanAPI::kPlanLocal>(ULVO::APIRequest*,
                                                              ULVO::APIResponse* response, void*) {
  response->SetError(1923, Json::Value());
}
template <>
void GuestPlanAPI::wrapperReprotect<GuestPlanAPI::kPlanLocal>(ULVO::APIRequest*,
                                                               ULVO::APIResponse* response,
                                                               void*) {
  response->SetError(1923, Json::Value());
}

// ---- replication plans ----

template <>
void GuestPlanAPI::wrapperCreate<GuestPlanAPI::kPlanReplica>(ULVO::APIRequest* request,
                                                              ULVO::APIResponse* response, void*) {
  // Runs as a polled task. The steps form a chain in which the first failure sets code and skips
  // the rest, so the shared log line below is written exactly once.
  auto guest = request->GetAndCheckString("guest_id", PARAM_REQUIRED, isUUID);
  auto repo = request->GetAndCheckString("dr_repo_id", PARAM_OPTIONAL, isUUID);
  auto init = request->GetAndCheckBool("is_init_sync", PARAM_REQUIRED);
  if (guest.IsInvalid() || repo.IsInvalid() || init.IsInvalid())
    return BadParams(request, response, __LINE__);
  Json::Value params = AllParams(request);
  Json::Value names(Json::objectValue), info(Json::objectValue);
  int code = 0;
  Json::Value data;
  UlvoDRCore::Response answer;
  Json::Value result(Json::objectValue);
  if (UlvoQXC::ReplicaInfoAppend(guest.Get(), UlvoQXC::kKeyGuest, UlvoQXC::kSiteMain, info) !=
      0) {
    code = 403;
  } else if (PrepareLogNames(params, names) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to prepare log", kFile, __LINE__);
    code = 403;
  } else if (!SendTaskRequest("create", params, info["host_id"].asString(), answer)) {
    code = 1900;
    data["guest_name"] = names["guest_name"];
  } else {
    // No protect_id is passed, as the plan is only now being created and has no op_report to mark.
    // result receives the task's data, from which the first snapshot takes the new protect_id.
    code = PollTaskHandler("", info["host_id"].asString(), answer, response, &result);
  }
  const std::string guest_name = names["guest_name"].asString();
  const std::string repo_name = names["dr_repo_name"].asString();
  LogOutcome(request, code,
             code == 1919 ? "Failed to create replication plan of virtual machine [%s] to "
                            "repository [%s] because the number of plans has reached the "
                            "maximum limit."
                          : "Failed to create replication plan of virtual machine [%s] to "
                            "repository [%s].",
             "The virtual machine [%s] created replication plan to repository [%s] "
             "successfully.",
             guest_name, repo_name);
  // Leaves before the snapshot step, since a failed create has no plan to take a snapshot of.
  if (code != 0) return response->SetError(code, data);
  if (init.Get()) {
    // The create has already been logged as successful. A failure here changes the answer to the
    // snapshot's error code, without the new plan's data, but the log line remains.
    code = TakePlanSnapshot(guest.Get(), result["protect_id"].asString(), kInitSnapDesc,
                            User(request), response);
    if (code != 0) return response->SetError(code, Json::Value());
  }
  response->SetSuccess(result);
}

template <>
void GuestPlanAPI::wrapperEdit<GuestPlanAPI::kPlanReplica>(ULVO::APIRequest* request,
                                                            ULVO::APIResponse* response, void*) {
  const std::string protect_id = request->GetAndCheckString("protect_id").Get(std::string());
  auto repo = request->GetAndCheckString("dr_repo_id", PARAM_OPTIONAL, isUUID);
  if (repo.IsInvalid() || !isUUID(protect_id)) return BadParams(request, response, __LINE__);
  Json::Value params = AllParams(request);
  Json::Value names(Json::objectValue), info(Json::objectValue), plan;
  int code = 0;
  Meta proxy(protect_id);
  UlvoDRCore::Response answer;
  // The plan is read before the edit is sent, because the check after the edit needs the DR host
  // the plan had until then.
  if (proxy.Init({Meta::kEntryPlan}, "") != 0 ||
      proxy.Get(Meta::kEntryPlan, plan, "") != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get replica object of protection [%s]", kFile,
                  __LINE__, protect_id.c_str());
    code = 403;
  } else {
    code = MainSiteNames(protect_id, params, info, names);
    // A request that cannot be started gives 1908, while a task that started and failed keeps its
    // mapped code. If MainSiteNames failed, neither branch runs and its 403 stands.
    if (code == 0 && !SendTaskRequest("edit", params, info["host_id"].asString(), answer))
      code = 1908;
    else if (code == 0)
      code = PollTaskHandler(protect_id, info["host_id"].asString(), answer, response, nullptr);
  }
  if (code == 0 && repo.IsSet()) {
    // A plan whose old DR host is not a host of this cluster gets a new id.
    const std::string old_host = plan[_k::dr_host_id].asString();
    // Reached only after a successful edit that named a repository. A failed id change is logged
    // and the edit is still answered as a success.
    if (DB::Dashboard(DB::DashCate::Host, DB::kSkipPath).Exist(old_host) != 0 &&
        UlvoQXC::ReplicaProtectIdChange(protect_id) != 0)
      talvenor::Log(LOG_ERR, "%s:%d Failed to change protect id of [%s].", kFile, __LINE__,
                    protect_id.c_str());
  }
  const std::string guest_name = names["guest_name"].asString();
  const std::string repo_name = names["dr_repo_name"].asString();
  // When the names could not be read they are null, which converts to empty strings, so the line
  // is still written with empty brackets.
  if (repo.IsSet())
    LogOutcome(request, code,
               "Failed to edit replication plan of the virtual machine [%s] and change "
               "replication destination to [%s].",
               "The virtual machine [%s] edited and changed replication destination to [%s].",
               guest_name, repo_name);
  else
    LogOutcome(request, code, "Failed to edit replication plan of the virtual machine [%s].",
               "The virtual machine [%s] edited replication plan successfully.", guest_name);
  Answer(response, code);
}

// The replication plan actions (delete, stop, switchover, failover,
// reprotect, can_do) are in GuestPlanActions.cc.

// ---- entry handlers ----

void GuestPlanAPI::Create(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  // A request with dr_repo_id creates a replication plan as a polled task, as it waits for a
  // cluster task. Without it a local plan is created within the request.
  auto guest = request->GetAndCheckString("guest_id", PARAM_REQUIRED, isUUID);
  auto repo = request->GetAndCheckString("dr_repo_id", PARAM_OPTIONAL, isUUID);
  if (guest.IsInvalid() || repo.IsInvalid()) return BadParams(request, response, __LINE__);
  if (repo.IsSet()) return RunPlanTask(wrapperCreate<kPlanReplica>, request, response, true);
  RunPlanTask(wrapperCreate<kPlanLocal>, request, response, false);
}

// The type comes from the stored plan. is_polling matters for replication plans alone: it counts
// as true when absent, and false makes the caller wait for the delete to finish.
void GuestPlanAPI::Delete(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto protect = request->GetAndCheckString("protect_id", PARAM_REQUIRED, isUUID);
  auto polling = request->GetAndCheckBool("is_polling", PARAM_OPTIONAL);
  if (protect.IsInvalid() || polling.IsInvalid()) return BadParams(request, response, __LINE__);
  switch (GetPlanType(protect.Get())) {
    case 0: return RunPlanTask(wrapperDelete<kPlanLocal>, request, response, false);
    case 1:
      return RunPlanTask(wrapperDelete<kPlanReplica>, request, response, polling.Get(true));
    default: return response->SetError(403, Json::Value());
  }
}

namespace {
// The entry of sync_stop, switchover, failover and reprotect.
template <typename Local, typename Replica>
void ProtectOnly(ULVO::APIRequest* request, ULVO::APIResponse* response, Local local,
                 Replica replica) {
  // Both wrappers are passed in and the stored plan type picks one. The local one runs within the
  // request, as it merely answers 1923; the replication one runs as a polled task.
  auto protect = request->GetAndCheckString("protect_id", PARAM_REQUIRED, isUUID);
  if (protect.IsInvalid()) return BadParams(request, response, __LINE__);
  switch (GetPlanType(protect.Get())) {
    case 0: return RunPlanTask(local, request, response, false);
    case 1: return RunPlanTask(replica, request, response, true);
    default: return response->SetError(403, Json::Value());
  }
}
}  // namespace

void GuestPlanAPI::SyncStop(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  ProtectOnly(request, response, wrapperSyncStop<kPlanLocal>, wrapperSyncStop<kPlanReplica>);
}
void GuestPlanAPI::Switchover(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  ProtectOnly(request, response, wrapperSwitchover<kPlanLocal>, wrapperSwitchover<kPlanReplica>);
}
void GuestPlanAPI::Failover(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  ProtectOnly(request, response, wrapperFailover<kPlanLocal>, wrapperFailover<kPlanReplica>);
}
void GuestPlanAPI::Reprotect(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  ProtectOnly(request, response, wrapperReprotect<kPlanLocal>, wrapperReprotect<kPlanReplica>);
}

void GuestPlanAPI::Edit(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto protect = request->GetAndCheckString("protect_id", PARAM_REQUIRED, isUUID);
  auto repo = request->GetAndCheckString("dr_repo_id", PARAM_OPTIONAL, isUUID);
  auto dr_retention = request->GetAndCheckString("dr_retention_id", PARAM_OPTIONAL);
  auto enc = request->GetAndCheckBool("is_encrypted", PARAM_OPTIONAL);
  auto notify = request->GetAndCheckBool("is_sched_notify", PARAM_OPTIONAL);
  if (protect.IsInvalid() || repo.IsInvalid() || dr_retention.IsInvalid() || enc.IsInvalid() ||
      notify.IsInvalid())
    return BadParams(request, response, __LINE__);
  switch (GetPlanType(protect.Get())) {
    // A local edit becomes a polled task just when dr_repo_id is set, since enabling replication
    // waits for a cluster task and perhaps a first snapshot. A plain policy edit finishes within
    // the request.
    case 0: return RunPlanTask(wrapperEdit<kPlanLocal>, request, response, repo.IsSet());
    case 1: return RunPlanTask(wrapperEdit<kPlanReplica>, request, response, true);
    default: return response->SetError(403, Json::Value());
  }
}

void GuestPlanAPI::CanDo(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto protect = request->GetAndCheckString("protect_id", PARAM_REQUIRED, isUUID);
  // An action outside these five is answered 401 before the plan is read.
  auto action = request->GetAndCheckString("action", PARAM_REQUIRED, [](const std::string& a) {
    return a == "sync" || a == "delete" || a == "switchover" || a == "failover" ||
           a == "reprotect";
  });
  if (protect.IsInvalid() || action.IsInvalid()) return BadParams(request, response, __LINE__);
  // Both types answer within the request, so the caller gets the verdict directly and not a task
  // to follow.
  switch (GetPlanType(protect.Get())) {
    case 0: return RunPlanTask(wrapperCanDo<kPlanLocal>, request, response, false);
    case 1: return RunPlanTask(wrapperCanDo<kPlanReplica>, request, response, false);
    default: return response->SetError(403, Json::Value());
  }
}

}  // namespace TalvenorWebAPI
