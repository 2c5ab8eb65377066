/*
 * Serves web requests on guest snapshots: it checks the parameters, finds the host that serves a
 * guest or protection on the main or DR site, and forwards the call to that host's snapshot or
 * replica API. The start entry points run their handler as a polling task; apart from delete, such
 * a handler starts a cluster task, waits for it in PollTaskHandler, which relays progress into the
 * same response, and then writes the cluster log and the final code. Queries ask one or two sites,
 * or all hosts, and merge the answers by snapshot id. The replaceable clock, guarded by a mutex,
 * is the only state kept between calls in memory.
 */
#include "Protection/GuestSnap.h"

#include <syslog.h>

#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "Utils/front_core.h"
#include "drcore/request.h"
#include "drgroup/drgroup.h"
#include "guestlib/front/front_storage.h"
#include "qxc/cluster/membership.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/store/dashboard.h"
#include "qxc/guest/replica_info.h"
#include "qxc/web/mail.h"
#include "qxc/peer/poll.h"
#include "qxc/peer/sender.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace TalvenorWebAPI {
namespace {

namespace DB = UlvoQXC::DB;
namespace _k = UlvoQXC::DB::_k;
using ULVO::APIRequest;
using ULVO::APIResponse;
using UlvoQXC::Utils::isUUID;
using UlvoQXC::Utils::IsJsonStringArray;
using UlvoQXC::Utils::IsNotEmpty;

constexpr char kFile[] = "Protection/GuestSnap";
constexpr char kSnapApi[] = "ULVO.QXC.GuestSnap";
constexpr char kReplicaApi[] = "ULVO.QXC.GuestReplica";
// Longest wait, in seconds, for a task started with a time limit. Create, restore and clone use
// the limit; sync and transfer do not.
constexpr int64_t kWaitLimitSec = 3600;
// The two key types say whether an access key is a guest id or a protection id. They are also sent
// to the other hosts as "key_type", so the values must stay in step with what those hosts expect.
constexpr int kKeyGuest = 0;
constexpr int kKeyProtect = 1;
// The part of a GuestReplica record holding its last operation's report.
constexpr char kOpReport[] = "op_report";
// Cluster event of a failed replication sync.
constexpr int kEventSyncFailed = 19;

// Sync reports this text for any failed local "create" call, whatever error the answer carried.
constexpr char kLocalSnapFailed[] =
    "Failed to take a local snapshot, please check the number of snapshots in local and apply "
    "retention policy if needed.";
// Reason shown for cluster code 2002; the next one belongs to 2003, and the last is the fallback
// when a failure brings no reason of its own.
constexpr char kTaskQueueFailed[] = "Failed to execute from task queue";
constexpr char kTaskQueueFull[] = "Reach the maximum number of task queue";
constexpr char kInternalError[] = "System internal error";

// Request and answer bodies go to the log through here, so that redaction is applied before the
// text is built.
std::string Text(const Json::Value& v) {
  return talvenor::LogText(talvenor::RedactedText(v), 4096);
}

// Logs the whole parameter object and sets 401. The caller passes its own line number so the log
// points at the check that failed, and must return right after.
void BadParams(const APIRequest* request, APIResponse* response, int line) {
  talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: [%s].", kFile, line,
                Text(request->GetParam("")).c_str());
  response->SetError(401, Json::Value());
}

// Only logs; the caller still has to set the error on its response.
void BadResponse(int line, const UlvoDRCore::Response& answer, const Json::Value& sent) {
  talvenor::Log(LOG_ERR, "%s:%d Bad response [%s]/ request [%s]", kFile, line,
                Text(answer.toJson()).c_str(), Text(sent).c_str());
}

// The whole parameter object of a request (an object even when empty).
Json::Value AllParams(const APIRequest* request) {
  // Callers add and remove members on the result, which JsonCpp allows on an object but not on an
  // array or a string, hence the replacement by an empty object.
  Json::Value p = request->GetParam("", Json::Value());
  return p.isObject() ? p : Json::Value(Json::objectValue);
}

// The storage error text of a failed answer; false for a success.
bool GetStorageErrorText(const UlvoDRCore::Response& answer, std::string& text) {
  // A success leaves `text` untouched. Callers that come here because a successful answer had no
  // task id therefore log an empty reason.
  if (answer.isSuccess()) return false;
  if (answer.toJson().isNull()) {
    text = "storage has no response";
    return true;
  }
  // The reason is itself JSON: an answer with error code 1700 gives a text holding the type
  // "storage response" and the code 1700.
  Json::Value v(Json::objectValue);
  v["type"] = "storage response";
  v["code"] = answer.getErrCode();
  text = talvenor::JsonToString(v);
  return true;
}

// A non-empty "error_reason" text of `data`.
bool GetErrorReason(const Json::Value& data, std::string& text) {
  // Reading a missing member of a const value yields null, so an absent reason fails the string
  // test. `text` is written only on success, which lets callers try another source afterwards.
  if (!data.isObject() || !data["error_reason"].isString()) return false;
  std::string reason = data["error_reason"].asString();
  if (reason.empty()) return false;
  text = reason;
  return true;
}

// A part of a protection's GuestReplica record; false when absent.
bool ReplicaPartGet(const std::string& protect_id, const std::string& part, Json::Value& out) {
  // The id is checked before it becomes part of a dashboard key. `out` may have been written even
  // when the result is false, so use it only after true.
  if (!isUUID(protect_id)) return false;
  return DB::Dashboard(DB::DashCate::GuestReplica, protect_id).Get(out, part) == 0 &&
         out.isObject();
}

// Tests for the record without reading it. Exist reports presence with 0, not with a true value.
bool ReplicaExists(const std::string& protect_id) {
  return isUUID(protect_id) &&
         DB::Dashboard(DB::DashCate::GuestReplica, protect_id).Exist(_k::object) == 0;
}

// The host that serves `key` on `site` ("" for this host); false when none.
bool SiteHost(const std::string& key, int key_type, int site, std::string& host,
              Json::Value* info = nullptr) {
  // `host` and `info` are left as they were on failure. On success `info` receives the whole
  // lookup, from which callers holding just a protection id read "guest_id".
  Json::Value lookup(Json::objectValue);
  if (UlvoQXC::ReplicaInfoAppend(key, key_type, site, lookup) != 0) return false;
  host = lookup["host_id"].asString();
  if (info) *info = lookup;
  return true;
}

// The outcome of the lookup is ignored because the name is used for log text alone; a missing name
// must not stop an operation.
std::string SnapGuestName(const std::string& guest_id) {
  std::string name;
  UlvoTalvenor::GetGuestNameById(guest_id, name);
  return name;
}

// Falls back to the id so that a log line can still tell the hosts apart.
std::string SnapHostName(const std::string& host_id) {
  std::string name;
  if (!UlvoQXC::Utils::GetHostNameById(host_id, name)) name = host_id;
  return name;
}

// Guest id and display name of a snapshot: from this host's own records,
// else from the snapshot lists of every host. False when no host has it.
bool SnapLookup(const std::string& gsnap_id, std::string& guest_id, std::string& name) {
  // Stops a malformed id before it can cause a request to every host.
  if (!isUUID(gsnap_id)) return false;
  UlvoDRGroup::Gsnapshot local;
  // A hit in the local records spares the round to all hosts below.
  if (UlvoDRGroup::Operation::GsnapshotGet(gsnap_id, local)) {
    // A record without a guest id is identified by its group id instead.
    guest_id = local.guest_id.empty() ? local.group_id : local.guest_id;
    name = local.name;
    return true;
  }
  UlvoDRCore::Request rq;
  rq.setAPI(kSnapApi);
  rq.setVersion(1);
  rq.setMethod("list_all");
  UlvoQXC::MultiSender sender = UlvoQXC::MultiSender::allHosts();
  UlvoQXC::MultiResponse replies = sender.process(rq);
  // The first host that lists the id wins. Hosts that fail to answer are skipped, so false means
  // that none of the answering hosts listed the snapshot.
  for (const std::string& host : replies.getHostList()) {
    UlvoDRCore::Response r = replies.getResponse(host);
    if (!r.isSuccess()) continue;
    for (const Json::Value& g : r.getDataField("guest_snaps")) {
      if (!g.isObject() || !g["gsnaps"].isArray()) continue;
      for (const Json::Value& s : g["gsnaps"]) {
        if (s.isObject() && s["gsnap_id"].asString() == gsnap_id) {
          guest_id = g["guest_id"].asString();
          name = s["gsnap_name"].asString();
          return true;
        }
      }
    }
  }
  return false;
}

// Gives an empty name when the snapshot is not found. Each call may ask all hosts, so fetch the
// name once and keep it.
std::string SnapName(const std::string& gsnap_id) {
  std::string guest, name;
  SnapLookup(gsnap_id, guest, name);
  return name;
}

// Runs one lookup per id, so a long list of snapshots unknown to this host costs one round to all
// hosts for each. Names "a" and "b" become "a,b"; a null value has no elements and gives an empty
// text.
std::string SnapNames(const Json::Value& ids) {
  std::string names;
  for (const Json::Value& id : ids) {
    if (!names.empty()) names += ",";
    names += SnapName(id.asString());
  }
  return names;
}

// Allocated once and never freed, so the lock stays usable for threads that still run while static
// objects are destroyed at exit.
std::mutex& ClockLock() {
  static std::mutex* m = new std::mutex();
  return *m;
}
// Touch the returned clock only while holding ClockLock. An empty function means that the system
// time is used.
GuestSnapAPI::Clock& ClockHook() {
  static GuestSnapAPI::Clock* c = new GuestSnapAPI::Clock();
  return *c;
}

// Waits for the cluster task that `answer` names on `host`, relaying its
// progress to `response`; marks a failed replication task's protection.
int PollTaskHandler(const std::string& host, const UlvoDRCore::Response& answer,
                    const Json::Value& sent, APIResponse* response, bool time_limit,
                    Json::Value* result) {
  // The caller must have checked the answer with HasTaskId, since there is nothing to wait for
  // without a task id.
  const std::string task_id = answer.getDataFieldtoStr("task_id");
  // Taken once before the wait, so the limit covers the whole wait and not the gap between two
  // progress reports.
  const int64_t start = GuestSnapAPI::Now();
  // The lambda refers to locals of this call and must not be kept beyond it. Its 1710 is the code
  // that create, restore and clone look for in the result of the wait.
  auto progress = [&time_limit, &start, &response](Json::Value& value) {
    return GuestSnapAPI::RelayProgress(time_limit, start, response, value);
  };
  int rc = UlvoQXC::Utils::PollTaskWait(host, task_id, result, 1, progress,
                                        UlvoQXC::Utils::PollTaskErrHandler);
  // Runs for each failed wait; the callee picks out replication tasks by their id. For those,
  // `sent` must carry "protect_id", or the record cannot be found.
  if (rc != 0) GuestSnapAPI::MarkReplicaTaskFailed(task_id, sent);
  return rc;
}

// Runs `body` as a polling task, with the same group, prefix and remove settings for all start
// entry points. `body` has to accept the request, the response and a trailing void pointer, as the
// wrapper functions do.
template <typename Body>
void StartSnapPolling(Body body, APIRequest* request, APIResponse* response) {
  ULVO::APIPolling task;
  task.SetRequest(request);
  task.SetGroupAttr("admin");
  task.SetRemoveAttr(false);
  task.SetPrefixAttr("talvenor_guest_snap");
  task.Start(response, body, nullptr);
}

// A success without a usable task id counts as a refusal, because the caller could not follow the
// work. The type is checked before the id is read as text.
bool HasTaskId(const UlvoDRCore::Response& answer) {
  return answer.isSuccess() && answer.getDataField("task_id").isString() &&
         !answer.getDataFieldtoStr("task_id").empty();
}

// A front code for a refused replication request.
int QueueCode(int cluster_code, int other) {
  // `other` is the caller's general failure code: 1901 for sync, 1916 for transfer. Code 2002
  // becomes 2201 for both, while an unlisted code, even 0, becomes `other`, so a refusal never
  // ends up as 0.
  switch (cluster_code) {
    case 2000:
    case 2001: return 2200;
    case 2002: return 2201;
    case 2003: return 2202;
    default: return other;
  }
}

// Translates the reason code of a "can_do" answer into a front code. For example 1614 becomes 913
// and 0 stays 0, while anything unlisted, including the -1 that CanDo passes for a reason that is
// no integer, becomes 413.
int CanDoReason(int reason) {
  switch (reason) {
    case 0: return 0;
    case 402: return 401;
    case 939: return 1709;
    case 1614: return 913;
    case 1615: return 1708;
    case 1616: return 1713;
    case 1618: return 1714;
    case 1619: return 1715;
    case 1620: return 1716;
    default: return 413;
  }
}

}  // namespace

// ---- frame ----

void GuestSnapAPI::SetClock(Clock clock) {
  // Swaps the clock under the lock, so a concurrent Now sees either the old or the new one.
  // Setting an empty function brings back the system time.
  std::lock_guard<std::mutex> lock(ClockLock());
  ClockHook() = std::move(clock);
}

int64_t GuestSnapAPI::Now() {
  {
    // The hook runs with the lock held, so it cannot be replaced in the middle of a call. It must
    // not call Now or SetClock itself, as the mutex is not recursive.
    std::lock_guard<std::mutex> lock(ClockLock());
    if (ClockHook()) return ClockHook()();
  }
  return static_cast<int64_t>(time(nullptr));
}

int GuestSnapAPI::RelayProgress(bool time_limit, int64_t start, APIResponse* response,
                                Json::Value& progress) {
  // The comparison is strict: a wait started at 1000 still relays progress at 4600 and ends with
  // 1710 at 4601. On expiry the response is left alone, so the caller sets the final error.
  if (time_limit && Now() > start + kWaitLimitSec) return 1710;
  // Progress overwrites the response each time, and the handler's last SetSuccess or SetError
  // replaces it in turn. A null response is accepted and just gets no progress.
  if (response) response->SetSuccess(progress);
  return 0;
}

void GuestSnapAPI::MarkReplicaTaskFailed(const std::string& task_id, const Json::Value& sent) {
  // Other tasks pass through PollTaskHandler too; only ids holding one of these two texts belong
  // to replication and touch the record.
  if (task_id.find("QXCGuestReplica") == std::string::npos &&
      task_id.find("replica_sync") == std::string::npos)
    return;
  // The protection is known only from the parameters sent with the task, so without a "protect_id"
  // text there is no record to mark.
  if (!sent.isObject() || !sent["protect_id"].isString()) return;
  const std::string protect = sent["protect_id"].asString();
  Json::Value report;
  if (!ReplicaPartGet(protect, kOpReport, report)) return;
  // A report that already says "fail" is left as it is, which saves a write.
  if (report[_k::status].isString() && report[_k::status].asString() == "fail") return;
  // One field changes in the report just read, and the whole report is written back, so its other
  // fields survive. A failed write is logged and goes no further; the caller still returns the
  // task's own error.
  report[_k::status] = "fail";
  if (DB::Dashboard(DB::DashCate::GuestReplica, protect).Set(report, kOpReport) != 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to set op_report of protect [%s].", kFile, __LINE__,
                  talvenor::LogText(protect).c_str());
}

// The wrapper given here decides between a plain snapshot and a replication sync, unlike the other
// wrappers, which call one fixed handler.
void GuestSnapAPI::CreateStart(APIRequest* request, APIResponse* response) {
  StartSnapPolling(wrapperCreateStart, request, response);
}
void GuestSnapAPI::TransferStart(APIRequest* request, APIResponse* response) {
  StartSnapPolling(wrapperTransferStart, request, response);
}
void GuestSnapAPI::DeleteStart(APIRequest* request, APIResponse* response) {
  StartSnapPolling(wrapperDeleteStart, request, response);
}
void GuestSnapAPI::RestoreStart(APIRequest* request, APIResponse* response) {
  StartSnapPolling(wrapperRestoreStart, request, response);
}
void GuestSnapAPI::CloneStart(APIRequest* request, APIResponse* response) {
  StartSnapPolling(wrapperCloneStart, request, response);
}
// These wrappers add the unused void pointer that a polling body must accept, so the handlers
// themselves keep the plain two-argument form.
void GuestSnapAPI::wrapperTransferStart(APIRequest* request, APIResponse* response, void*) {
  Transfer(request, response);
}
void GuestSnapAPI::wrapperDeleteStart(APIRequest* request, APIResponse* response, void*) {
  Delete(request, response);
}
void GuestSnapAPI::wrapperRestoreStart(APIRequest* request, APIResponse* response, void*) {
  Restore(request, response);
}
void GuestSnapAPI::wrapperCloneStart(APIRequest* request, APIResponse* response, void*) {
  Clone(request, response);
}

// ---- create, sync, transfer ----

void GuestSnapAPI::Create(APIRequest* request, APIResponse* response) {
  auto guest = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto taken_by = request->GetAndCheckString("taken_by", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto desc = request->GetAndCheckString("desc", ULVO::PARAM_OPTIONAL);
  auto locked = request->GetAndCheckBool("is_user_locked", ULVO::PARAM_OPTIONAL);
  if (guest.IsInvalid() || taken_by.IsInvalid() || desc.IsInvalid() || locked.IsInvalid())
    return BadParams(request, response, __LINE__);
  const std::string user = request->GetLoginUserName();
  // The complete request is forwarded, not just the values checked above, so parameters unknown to
  // this function also reach the host.
  Json::Value params = AllParams(request);
  std::string host;
  if (!SiteHost(guest.Get(), kKeyGuest, UlvoQXC::kSiteMain, host)) {
    response->SetError(1700, Json::Value());
    return;
  }
  // Fetched before the task starts because each log entry below, for success and failure alike,
  // names the guest.
  const std::string name = SnapGuestName(guest.Get());
  UlvoQXC::WebapiFunctor functor(kSnapApi, 1);
  UlvoDRCore::Response answer;
  functor("create_start", params, answer, host);
  // The host refused or gave no task id, so there is nothing to poll: log the reason and finish
  // with 1701.
  if (!HasTaskId(answer)) {
    BadResponse(__LINE__, answer, params);
    std::string reason;
    GetStorageErrorText(answer, reason);
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                           "Failed to take a snapshot from virtual machine [%s] by [%s]. Reason: "
                           "[%s].",
                           name.c_str(), taken_by.Get().c_str(), reason.c_str());
    response->SetError(1701, Json::Value());
    return;
  }
  Json::Value result(Json::objectValue);
  // The wait is limited, so `rc` can be 1710 as well as an error of the task itself.
  int rc = PollTaskHandler(host, answer, params, response, true, &result);
  if (rc == 0) {
    // The task may leave something other than an object here, and the member reads below need one.
    if (!result.isObject()) result = Json::Value(Json::objectValue);
    const std::string snap = result["gsnap_name"].asString();
    // The snapshot exists but the filesystem was not frozen for it. The call still succeeds; only
    // the cluster log entry becomes a warning.
    if (result["is_cwtype_changed"].isBool() && result["is_cwtype_changed"].asBool())
      UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogWarning,
                             "Took a snapshot [%s] from virtual machine [%s] by [%s] without "
                             "filesystem consistency. Reason: [Failed to freeze filesystem]",
                             snap.c_str(), name.c_str(), taken_by.Get().c_str());
    else
      UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogInfo,
                             "Took a snapshot [%s] from virtual machine [%s] by [%s].",
                             snap.c_str(), name.c_str(), taken_by.Get().c_str());
    // The flag has served its purpose in the choice of log entry and is kept out of the client's
    // result.
    result.removeMember("is_cwtype_changed");
    response->SetSuccess(result);
    return;
  }
  // The time limit keeps its own code so a client can tell it from a failed task; every other
  // error becomes 1701.
  const int code = rc == 1710 ? 1710 : 1701;
  std::string reason;
  if (GetErrorReason(result, reason))
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                           "Failed to take a snapshot from virtual machine [%s] by [%s]. Reason: "
                           "[%s].",
                           name.c_str(), taken_by.Get().c_str(), reason.c_str());
  else
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                           "Failed to take a snapshot from virtual machine [%s] by [%s].",
                           name.c_str(), taken_by.Get().c_str());
  response->SetError(code, Json::Value());
}

// Chooses how a snapshot is made. Without "protect_ids" it is a plain snapshot; with one
// protection in normal state and not failed over, the snapshot is also replicated by Sync.
void GuestSnapAPI::wrapperCreateStart(APIRequest* request, APIResponse* response, void*) {
  auto protect_ids = request->GetAndCheckArray("protect_ids", ULVO::PARAM_OPTIONAL);
  if (protect_ids.IsInvalid()) return BadParams(request, response, __LINE__);
  if (!protect_ids.IsSet()) return Create(request, response);
  const Json::Value ids = protect_ids.Get();
  // An empty array is refused here as well, which makes reading the first element below valid.
  if (ids.size() != 1) {
    talvenor::Log(LOG_ERR, "%s:%d Only support one protection plan per guest now.", kFile,
                  __LINE__);
    response->SetError(401, Json::Value());
    return;
  }
  // An id that is not a text becomes empty, fails the UUID check in ReplicaPartGet and so ends
  // with 403.
  const std::string protect = ids[0].isString() ? ids[0].asString() : std::string();
  Json::Value plan, report;
  if (!ReplicaPartGet(protect, _k::object, plan) || !ReplicaPartGet(protect, kOpReport, report)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get replica detail of protection [%s]", kFile,
                  __LINE__, talvenor::LogText(protect).c_str());
    response->SetError(403, Json::Value());
    return;
  }
  // A missing or non-integer status counts as 0, which is not normal and therefore leads to a
  // plain snapshot.
  const int status = plan[_k::status].isIntegral() ? plan[_k::status].asInt() : 0;
  // The bit of value 4 is ignored: status 1 and status 5 both give 1 and are normal, while 0, 3
  // and 4 give 0, 3 and 0 and are not.
  const bool normal = (status & ~4) == 1;
  const bool failover = report[_k::op_status].isString() &&
                        report[_k::op_status].asString() == "failover";
  // There is no sync for a failed-over or abnormal protection, yet the user still gets the local
  // snapshot.
  if (failover || !normal) return Create(request, response);
  Sync(request, response);
}

void GuestSnapAPI::Sync(APIRequest* request, APIResponse* response) {
  auto guest = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, isUUID);
  auto taken_by = request->GetAndCheckString("taken_by", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto protect_ids = request->GetAndCheckArray("protect_ids");
  auto desc = request->GetAndCheckString("desc", ULVO::PARAM_OPTIONAL);
  auto locked = request->GetAndCheckBool("is_user_locked", ULVO::PARAM_OPTIONAL);
  // The order of the tests matters: the first element is read only after the array is known to be
  // valid and not empty.
  if (guest.IsInvalid() || taken_by.IsInvalid() || protect_ids.IsInvalid() || desc.IsInvalid() ||
      locked.IsInvalid() || protect_ids.Get().empty() || !protect_ids.Get()[0].isString())
    return BadParams(request, response, __LINE__);
  const std::string user = request->GetLoginUserName();
  const std::string protect = protect_ids.Get()[0].asString();
  Json::Value params = AllParams(request);
  Json::Value result(Json::objectValue);
  std::string guest_name, repo_name;
  int code = 0;

  // Each step that fails sets `code` and returns from the lambda, so all paths meet in the one
  // ending below that writes the cluster log and the response. A new step must do the same and not
  // answer the request itself.
  [&] {
    // The names start empty and are filled on the way, so a log entry for an early failure may
    // show an empty guest or destination.
    if (UlvoQXC::vgConfNameGet(guest.Get(), guest_name) != 0) {
      guest_name.clear();
      talvenor::Log(LOG_ERR, "%s:%d Failed to get object from dashboard", kFile, __LINE__);
      code = 403;
      return;
    }
    Json::Value plan, repo;
    if (!ReplicaPartGet(protect, _k::object, plan)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get record of protection [%s]", kFile, __LINE__,
                    talvenor::LogText(protect).c_str());
      code = 403;
      return;
    }
    const std::string repo_id = plan[_k::dr_repo_id].asString();
    if (!isUUID(repo_id) ||
        DB::Dashboard(DB::DashCate::Repository, repo_id).Get(repo, _k::object) != 0 ||
        !repo.isObject()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get object of repository [%s]", kFile, __LINE__,
                    talvenor::LogText(repo_id).c_str());
      code = 403;
      return;
    }
    repo_name = repo[_k::name].asString();
    // From here on the request speaks of a single protection. The sync call receives this id, and
    // MarkReplicaTaskFailed reads it from these same parameters when the task fails.
    params["protect_id"] = protect;
    params.removeMember("protect_ids");
    std::string host;
    if (!SiteHost(protect, kKeyProtect, UlvoQXC::kSiteMain, host)) {
      code = 1700;
      return;
    }
    if (!desc.IsSet()) params["desc"] = "Snapshot for replication sync.";
    params["is_sync"] = true;
    UlvoQXC::WebapiFunctor functor(kSnapApi, 1);
    UlvoDRCore::Response answer;
    // Unlike Create, this uses "create" and not "create_start": the answer itself must bring the
    // snapshot id, as there is no task to wait for.
    functor("create", params, answer, host);
    if (!answer.isSuccess()) {
      BadResponse(__LINE__, answer, params);
      code = 1901;
      result["sync_fail_reason"] = kLocalSnapFailed;
      // A failed local snapshot means that no replication starts at all, so the sync-failed event
      // is raised here. The replication steps below raise none from this function.
      Json::Value event(Json::objectValue);
      event["%VM_NAME%"] = guest_name;
      event["%DST_REPO_NAME%"] = repo_name;
      UlvoQXC::ClusterNotifyForce(kEventSyncFailed, event);
      return;
    }
    // Hands the new snapshot to the replica API and tells it not to take another one.
    params["gsnap_id"] = answer.getDataField("gsnap_id");
    params["is_take_snap"] = false;
    // The functor is reused for a second API, so what the first call left in it is cleared before
    // the next call.
    functor.setAPI(kReplicaApi);
    functor.clear();
    functor("sync", params, answer, host);
    // Keeps the cluster's own code beside the front code, because the choice of the queue texts
    // below depends on it.
    int step_code = 0;
    if (!HasTaskId(answer)) {
      talvenor::Log(LOG_ERR, "%s:%d Bad response [%s]", kFile, __LINE__,
                    Text(answer.toJson()).c_str());
      step_code = answer.getErrCode();
      // With 2003, for instance, the front code is 2202 and the reason becomes the full-queue
      // text.
      code = QueueCode(step_code, 1901);
    } else {
      // No time limit applies, so the wait lasts until the task ends or polling fails.
      step_code = PollTaskHandler(host, answer, params, response, false, &result);
      // Task code 1721 means that someone stopped the replication; it becomes 1921, which the
      // ending logs as information and not as an error.
      code = step_code == 0 ? 0 : step_code == 1721 ? 1921 : 1901;
    }
    // The wait may have stored another kind of value, and a reason can be added only to an object.
    if (!result.isObject()) result = Json::Value(Json::objectValue);
    if (step_code == 2002) result["sync_fail_reason"] = kTaskQueueFailed;
    if (step_code == 2003) result["sync_fail_reason"] = kTaskQueueFull;
  }();

  if (code == 0) {
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogInfo,
                           "The virtual machine [%s] replicated to destination [%s] successfully.",
                           guest_name.c_str(), repo_name.c_str());
    response->SetSuccess(Json::Value());
    return;
  }
  // A manual stop is no fault in the log, but the client still gets an error answer, with code
  // 1921.
  if (code == 1921) {
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogInfo,
                           "The replication task of virtual machine [%s] to destination [%s] has "
                           "been stopped manually.",
                           guest_name.c_str(), repo_name.c_str());
  } else {
    // Reasons come from the steps above or from the task's own result. Steps that set none, such
    // as a missing record, end up with the internal-error text.
    std::string reason =
        result.isObject() && result["sync_fail_reason"].isString()
            ? result["sync_fail_reason"].asString()
            : std::string();
    if (reason.empty()) reason = kInternalError;
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                           "Failed to replicate data of virtual machine [%s] to destination [%s]. "
                           "Reason [%s].",
                           guest_name.c_str(), repo_name.c_str(), reason.c_str());
  }
  response->SetError(code, Json::Value());
}

void GuestSnapAPI::Transfer(APIRequest* request, APIResponse* response) {
  auto protect = request->GetAndCheckString("protect_id", ULVO::PARAM_REQUIRED, isUUID);
  auto gsnap_ids = request->GetAndCheckArray("gsnap_ids");
  if (protect.IsInvalid() || gsnap_ids.IsInvalid())
    return BadParams(request, response, __LINE__);
  const std::string user = request->GetLoginUserName();
  // Collects failure groups, each with the ids that failed and the reason they share. It stays
  // empty when the failure brings no groups.
  Json::Value result(Json::arrayValue);
  Json::Value params = AllParams(request);
  Json::Value info;
  std::string host;
  // The request names only the protection; the guest comes from this lookup.
  if (!SiteHost(protect.Get(), kKeyProtect, UlvoQXC::kSiteMain, host, &info)) {
    response->SetError(403, Json::Value());
    return;
  }
  const std::string guest_id = info["guest_id"].asString();
  std::string guest_name, repo_name;
  if (UlvoQXC::vgConfNameGet(guest_id, guest_name) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get object from dashboard", kFile, __LINE__);
    response->SetError(403, Json::Value());
    return;
  }
  Json::Value plan, repo;
  const bool plan_ok = ReplicaPartGet(protect.Get(), _k::object, plan);
  // A plan that could not be read gives an empty repository id, so one check below covers a
  // missing plan, a bad id and a missing repository.
  const std::string repo_id = plan_ok ? plan[_k::dr_repo_id].asString() : std::string();
  if (!plan_ok || !isUUID(repo_id) ||
      DB::Dashboard(DB::DashCate::Repository, repo_id).Get(repo, _k::object) != 0 ||
      !repo.isObject()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get object from dashboard", kFile, __LINE__);
    response->SetError(403, Json::Value());
    return;
  }
  repo_name = repo[_k::name].asString();

  params["guest_id"] = guest_id;
  UlvoQXC::WebapiFunctor functor(kReplicaApi, 1);
  UlvoDRCore::Response answer;
  functor("transfer", params, answer, host);
  int code = 0, step_code = 0;
  if (!HasTaskId(answer)) {
    talvenor::Log(LOG_ERR, "%s:%d Bad response [%s]", kFile, __LINE__,
                  Text(answer.toJson()).c_str());
    step_code = answer.getErrCode();
    code = QueueCode(step_code, 1916);
    // A transfer refused at once with its failure groups keeps them, so
    // each group's own reason reaches the log.
    if ((step_code == 1716 || step_code == 1717) && answer.getErrMsg().isArray())
      result = answer.getErrMsg();
  } else {
    step_code = PollTaskHandler(host, answer, params, response, false, &result);
    if (step_code != 0) {
      code = 1916;
      // Only codes 1716 and 1717 bring failure groups. Whatever else the task left is dropped, so
      // the loop below reads no unrelated data as groups.
      if ((step_code != 1716 && step_code != 1717) || !result.isArray())
        result = Json::Value(Json::arrayValue);
    }
  }
  if (code == 0) {
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogInfo,
                           "The virtual machine [%s] transfered snapshots to replication "
                           "destination [%s] successfully.",
                           guest_name.c_str(), repo_name.c_str());
    response->SetSuccess(Json::Value());
    return;
  }
  // Without groups, all the requested snapshots become one failed group with a reason taken from
  // the queue code, so that the loop below logs at least one entry.
  if (result.empty()) {
    Json::Value item(Json::objectValue);
    item["failed_gsnap_ids"] = gsnap_ids.Get();
    item["sync_fail_reason"] = step_code == 2002   ? kTaskQueueFailed
                               : step_code == 2003 ? kTaskQueueFull
                                                   : kInternalError;
    result.append(item);
  }
  // Writes one log entry per group, since snapshots in one transfer can fail for different
  // reasons. With two groups the log gets two entries, but the client gets one code.
  for (const Json::Value& item : result) {
    std::string reason = item.isObject() && item["sync_fail_reason"].isString()
                             ? item["sync_fail_reason"].asString()
                             : std::string();
    if (reason.empty()) reason = kInternalError;
    // A group that is not an object gives a null id list, which SnapNames turns into an empty
    // text.
    const std::string names = SnapNames(item.isObject() ? item["failed_gsnap_ids"] : Json::Value());
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                           "Failed to transfer snapshots [%s] of virtual machine [%s] to "
                           "replication destination [%s]. Reason [%s].",
                           names.c_str(), guest_name.c_str(), repo_name.c_str(), reason.c_str());
  }
  response->SetError(code, Json::Value());
}

// ---- delete, restore, clone ----

void GuestSnapAPI::Delete(APIRequest* request, APIResponse* response) {
  auto ids = request->GetAndCheckArray("gsnap_ids", ULVO::PARAM_REQUIRED, IsJsonStringArray);
  auto deleted_by = request->GetAndCheckString("deleted_by", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto site = request->GetAndCheckString("site");
  auto protect = request->GetAndCheckString("protect_id", ULVO::PARAM_OPTIONAL);
  // The validator above guarantees that the elements are texts and this check that there is at
  // least one, so the first id can be read below.
  if (ids.IsInvalid() || deleted_by.IsInvalid() || site.IsInvalid() || protect.IsInvalid() ||
      ids.Get().empty())
    return BadParams(request, response, __LINE__);
  const std::string where = site.Get();
  // The DR site is addressed by protection id, so "remote" and "both" need "protect_id" while
  // "main" works without it.
  if ((where != "main" && where != "remote" && where != "both") ||
      (where != "main" && !protect.IsSet()))
    return BadParams(request, response, __LINE__);
  const std::string user = request->GetLoginUserName();

  // The main site comes first, and `hosts` is filled in the same order, so equal indexes belong
  // together.
  std::vector<int> sites;
  if (where != "remote") sites.push_back(UlvoQXC::kSiteMain);
  if (where != "main") sites.push_back(UlvoQXC::kSiteDR);
  const bool by_protect = protect.IsSet();
  const std::string lookup_key = by_protect ? protect.Get() : std::string();
  std::string guest_id, unused;
  std::vector<std::string> hosts;
  // All hosts are resolved before the first delete. If one of two sites cannot be found, the
  // request ends with 1700 and nothing has been removed.
  for (int s : sites) {
    Json::Value info;
    std::string host;
    bool ok;
    if (by_protect) {
      ok = SiteHost(lookup_key, kKeyProtect, s, host, &info);
      if (ok) guest_id = info["guest_id"].asString();
    } else {
      // Reached only for the main site, as the other choices require a protection. The first
      // snapshot determines the guest for the whole list.
      ok = SnapLookup(ids.Get()[0].asString(), guest_id, unused) &&
           SiteHost(guest_id, kKeyGuest, s, host);
    }
    if (!ok) {
      talvenor::Log(LOG_ERR, "%s:%d Replication Info Append Failed", kFile, __LINE__);
      response->SetError(1700, Json::Value());
      return;
    }
    hosts.push_back(host);
  }
  const std::string guest_name = SnapGuestName(guest_id);
  // The names have to be read now: once the snapshots are deleted, the lookup could no longer find
  // them for the log.
  const std::string names = SnapNames(ids.Get());
  bool failed = false;
  for (size_t i = 0; i < sites.size(); ++i) {
    const std::string host_name = SnapHostName(hosts[i]);
    Json::Value params(Json::objectValue);
    params["gsnap_ids"] = ids.Get();
    // Each site has its own kind of key: the guest id on the main site, the protection id on the
    // DR site.
    if (sites[i] == UlvoQXC::kSiteMain) {
      params["access_key"] = guest_id;
      params["key_type"] = kKeyGuest;
    } else {
      params["access_key"] = protect.Get();
      params["key_type"] = kKeyProtect;
    }
    UlvoQXC::WebapiFunctor functor(kSnapApi, 1);
    UlvoDRCore::Response answer;
    functor("delete", params, answer, hosts[i]);
    if (answer.isSuccess()) {
      UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogInfo,
                             "Deleted snapshots [%s] from virtual machine [%s] by [%s] on the "
                             "host [%s].",
                             names.c_str(), guest_name.c_str(), deleted_by.Get().c_str(),
                             host_name.c_str());
      continue;
    }
    BadResponse(__LINE__, answer, params);
    std::string reason;
    // The detailed reason is preferred; the general storage text serves only when there is none.
    if (!GetErrorReason(answer.getErrMsg(), reason)) GetStorageErrorText(answer, reason);
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                           "Failed to delete snapshots [%s] from virtual machine [%s] by [%s] on "
                           "the host [%s]. Reason: [%s].",
                           names.c_str(), guest_name.c_str(), deleted_by.Get().c_str(),
                           host_name.c_str(), reason.c_str());
    // The loop goes on, so the other site is still tried. One failure makes the answer 1702 even
    // if the other site did delete its copies.
    failed = true;
  }
  if (failed)
    response->SetError(1702, Json::Value());
  else
    response->SetSuccess(Json::Value());
}

void GuestSnapAPI::Restore(APIRequest* request, APIResponse* response) {
  auto guest = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto gsnap = request->GetAndCheckString("gsnap_id", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto created = request->GetAndCheckBool("is_gsnap_created", ULVO::PARAM_OPTIONAL);
  auto poweroff = request->GetAndCheckBool("poweroff_guest", ULVO::PARAM_OPTIONAL);
  if (guest.IsInvalid() || gsnap.IsInvalid() || created.IsInvalid() || poweroff.IsInvalid())
    return BadParams(request, response, __LINE__);
  const std::string user = request->GetLoginUserName();
  std::string host;
  if (!SiteHost(guest.Get(), kKeyGuest, UlvoQXC::kSiteMain, host)) {
    response->SetError(1700, Json::Value());
    return;
  }
  const std::string snap_name = SnapName(gsnap.Get());
  const std::string guest_name = SnapGuestName(guest.Get());
  // Only these four values are sent, in contrast to Create, which forwards the whole request.
  Json::Value params(Json::objectValue);
  params["guest_id"] = guest.Get();
  params["gsnap_id"] = gsnap.Get();
  // When the client leaves them out, "is_gsnap_created" is sent as true and "poweroff_guest" as
  // false.
  params["is_gsnap_created"] = created.Get(true);
  params["poweroff_guest"] = poweroff.Get(false);
  UlvoQXC::WebapiFunctor functor(kSnapApi, 1);
  UlvoDRCore::Response answer;
  functor("restore_start", params, answer, host);
  if (!HasTaskId(answer)) {
    BadResponse(__LINE__, answer, params);
    std::string reason;
    GetStorageErrorText(answer, reason);
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                           "Failed to restore virtual machine [%s] from snapshot [%s]. Reason: "
                           "[%s].",
                           guest_name.c_str(), snap_name.c_str(), reason.c_str());
    response->SetError(1706, Json::Value());
    return;
  }
  Json::Value result;
  int rc = PollTaskHandler(host, answer, params, response, true, &result);
  if (rc == 0) {
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogInfo,
                           "Restored virtual machine [%s] from snapshot [%s].", guest_name.c_str(),
                           snap_name.c_str());
    response->SetSuccess(result);
    return;
  }
  // `result` may be null or hold no reason; GetErrorReason accepts both, and the shorter log entry
  // is used then.
  std::string reason;
  if (GetErrorReason(result, reason))
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                           "Failed to restore virtual machine [%s] from snapshot [%s]. Reason: "
                           "[%s].",
                           guest_name.c_str(), snap_name.c_str(), reason.c_str());
  else
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                           "Failed to restore virtual machine [%s] from snapshot [%s].",
                           guest_name.c_str(), snap_name.c_str());
  response->SetError(rc == 1710 ? 1710 : 1706, Json::Value());
}

void GuestSnapAPI::Clone(APIRequest* request, APIResponse* response) {
  auto gsnap = request->GetAndCheckString("gsnap_id", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto new_name = request->GetAndCheckString("cloned_guest_name", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto protect = request->GetAndCheckString("protect_id", ULVO::PARAM_OPTIONAL);
  if (gsnap.IsInvalid() || new_name.IsInvalid() || protect.IsInvalid())
    return BadParams(request, response, __LINE__);
  const std::string user = request->GetLoginUserName();
  std::string guest_id, snap_name;
  // The snapshot name serves the log. The guest id is the access key unless a protection is given,
  // in which case it is replaced after the host lookup.
  SnapLookup(gsnap.Get(), guest_id, snap_name);
  // A protection id means cloning from the DR site's copy, and key, key type and site must all
  // switch together.
  const bool dr = protect.IsSet();
  const std::string key = dr ? protect.Get() : guest_id;
  const int key_type = dr ? kKeyProtect : kKeyGuest;
  std::string host;
  Json::Value info;
  if (!SiteHost(key, key_type, dr ? UlvoQXC::kSiteDR : UlvoQXC::kSiteMain, host, &info)) {
    response->SetError(1700, Json::Value());
    return;
  }
  // The protection's own record names the guest, which also works when the snapshot lookup found
  // nothing.
  if (dr) guest_id = info["guest_id"].asString();
  const std::string source_name = SnapGuestName(guest_id);
  Json::Value params(Json::objectValue);
  params["gsnap_id"] = gsnap.Get();
  params["access_key"] = key;
  params["key_type"] = key_type;
  params["cloned_guest_name"] = new_name.Get();
  UlvoQXC::WebapiFunctor functor(kSnapApi, 1);
  UlvoDRCore::Response answer;
  functor("clone_start", params, answer, host);
  if (!HasTaskId(answer)) {
    BadResponse(__LINE__, answer, params);
    std::string reason;
    GetStorageErrorText(answer, reason);
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                           "Failed to clone virtual machine [%s] from snapshot [%s] of virtual "
                           "machine [%s] due to [%s].",
                           new_name.Get().c_str(), snap_name.c_str(), source_name.c_str(),
                           reason.c_str());
    response->SetError(1707, Json::Value());
    return;
  }
  Json::Value result;
  // The wait is limited as for create and restore: 1710 reports the expired limit and 1707 any
  // other failure.
  int rc = PollTaskHandler(host, answer, params, response, true, &result);
  if (rc == 0) {
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogInfo,
                           "Cloned virtual machine [%s] from snapshot [%s] of virtual machine "
                           "[%s].",
                           new_name.Get().c_str(), snap_name.c_str(), source_name.c_str());
    response->SetSuccess(result);
    return;
  }
  std::string reason;
  if (GetErrorReason(result, reason))
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                           "Failed to clone virtual machine [%s] from snapshot [%s] of virtual "
                           "machine [%s] due to [%s].",
                           new_name.Get().c_str(), snap_name.c_str(), source_name.c_str(),
                           reason.c_str());
  else
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                           "Failed to clone virtual machine [%s] from snapshot [%s] of virtual "
                           "machine [%s].",
                           new_name.Get().c_str(), snap_name.c_str(), source_name.c_str());
  response->SetError(rc == 1710 ? 1710 : 1707, Json::Value());
}

// ---- queries ----

void GuestSnapAPI::List(APIRequest* request, APIResponse* response) {
  auto guest = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto protect = request->GetAndCheckString("protect_id", ULVO::PARAM_OPTIONAL);
  auto count_only = request->GetAndCheckBool("is_count_only", ULVO::PARAM_OPTIONAL);
  auto additional = request->GetAndCheckArray("additional", ULVO::PARAM_OPTIONAL);
  if (guest.IsInvalid() || protect.IsInvalid() || count_only.IsInvalid() || additional.IsInvalid())
    return BadParams(request, response, __LINE__);
  Json::Value out(Json::objectValue);
  // Both counts start at 0, so a site that is not asked or does not answer properly shows 0; the
  // listing as a whole still succeeds.
  out["local_count"] = 0;
  out["remote_count"] = 0;
  std::vector<int> sites{UlvoQXC::kSiteMain};
  Json::Value plan;
  // The DR site is asked only if the protection's plan can be read and names a repository.
  if (protect.IsSet() && ReplicaPartGet(protect.Get(), _k::object, plan) &&
      plan.isMember(_k::dr_repo_id))
    sites.push_back(UlvoQXC::kSiteDR);

  // Keyed by snapshot id, so a snapshot kept on both sites appears once, and the output is ordered
  // by id.
  std::map<std::string, Json::Value> merged;
  for (int s : sites) {
    const bool main = s == UlvoQXC::kSiteMain;
    const std::string key = main ? guest.Get() : protect.Get();
    const int key_type = main ? kKeyGuest : kKeyProtect;
    std::string host;
    if (!SiteHost(key, key_type, s, host)) continue;
    Json::Value params(Json::objectValue);
    params["access_key"] = key;
    params["key_type"] = key_type;
    if (count_only.IsSet()) params["is_count_only"] = count_only.Get();
    if (additional.IsSet()) params["additional"] = additional.Get();
    UlvoQXC::WebapiFunctor functor(kSnapApi, 1);
    UlvoDRCore::Response answer;
    functor("list", params, answer, host);
    Json::Value data = answer.getData();
    // The list itself may be missing only if the client asked for counts alone; otherwise the
    // answer is ignored, its count included.
    if (!answer.isSuccess() || !data.isObject() || !data.isMember("count") ||
        (!count_only.Get(false) && !data.isMember("gsnaps")))
      continue;
    out[main ? "local_count" : "remote_count"] = data["count"];
    if (!data["gsnaps"].isArray()) continue;
    for (const Json::Value& snap : data["gsnaps"]) {
      if (!snap.isObject()) continue;
      const std::string id = snap["gsnap_id"].asString();
      auto it = merged.find(id);
      if (it != merged.end()) {
        // The main site is read first, so its fields stay and the DR copy adds just a flag. A
        // snapshot on both sites starts with main true and remote false, and then remote turns
        // true.
        it->second[main ? "is_main_exist" : "is_remote_exist"] = true;
        continue;
      }
      Json::Value entry = snap;
      entry["is_main_exist"] = main;
      entry["is_remote_exist"] = !main;
      merged.emplace(id, entry);
    }
  }
  // Set explicitly so that the client gets an empty array, not a missing member, when there are no
  // snapshots.
  out["gsnaps"] = Json::Value(Json::arrayValue);
  for (auto& [id, entry] : merged) out["gsnaps"].append(entry);
  response->SetSuccess(out);
}

void GuestSnapAPI::ListAll(APIRequest* request, APIResponse* response) {
  auto additional = request->GetAndCheckArray("additional", ULVO::PARAM_OPTIONAL);
  if (additional.IsInvalid()) return BadParams(request, response, __LINE__);
  Json::Value params(Json::objectValue);
  if (additional.IsSet()) params["additional"] = additional.Get();
  UlvoDRCore::Request rq;
  rq.setAPI(kSnapApi);
  rq.setVersion(1);
  rq.setMethod("list_all");
  if (!params.empty()) rq.addParam(params);
  UlvoQXC::MultiSender sender = UlvoQXC::MultiSender::allHosts();
  UlvoQXC::MultiResponse replies = sender.process(rq);

  // Gathers what the hosts report about one guest. Counts are taken from the hosts' answers and
  // not computed from the merged snapshots.
  struct GuestMerge {
    std::map<std::string, Json::Value> snaps;
    Json::Value local_count = 0;
    Json::Value remote_count = 0;
  };
  std::map<std::string, GuestMerge> guests;
  // Tells a cluster without snapshots, which is a success with an empty list, from one where no
  // host gave a usable answer, which is error 1703.
  bool answered = false;
  for (const std::string& host : replies.getHostList()) {
    UlvoDRCore::Response r = replies.getResponse(host);
    if (!r.isSuccess() || !r.hasDataField("guest_snaps")) continue;
    answered = true;
    const Json::Value items = r.getDataField("guest_snaps");
    if (!items.isArray()) continue;
    for (const Json::Value& item : items) {
      if (!item.isObject() || !item["gsnaps"].isArray()) continue;
      // Creates the guest's entry on first sight, so a guest with an empty snapshot list still
      // appears in the output with counts of 0.
      GuestMerge& g = guests[item["guest_id"].asString()];
      // A missing or non-boolean flag counts as remote.
      const bool local = item["local_snaps"].isBool() && item["local_snaps"].asBool();
      const char* location = local ? "local" : "remote";
      // The count is copied inside this loop, so an item without any snapshot objects leaves the
      // guest's counts as they were.
      for (const Json::Value& snap : item["gsnaps"]) {
        if (!snap.isObject()) continue;
        const std::string id = snap["gsnap_id"].asString();
        auto it = g.snaps.find(id);
        // The first copy seen supplies the fields; another sighting of the same id under this
        // guest only changes its location to "both".
        if (it != g.snaps.end()) {
          it->second["location"] = "both";
        } else {
          Json::Value copy = snap;
          copy["location"] = location;
          g.snaps.emplace(id, copy);
        }
        (local ? g.local_count : g.remote_count) = item["count"];
      }
    }
  }
  if (!answered) {
    replies.logBadResponse();
    response->SetError(1703, Json::Value());
    return;
  }
  Json::Value out(Json::objectValue);
  out["guest_snaps"] = Json::Value(Json::arrayValue);
  for (auto& [id, g] : guests) {
    Json::Value entry(Json::objectValue);
    entry["guest_id"] = id;
    entry["gsnaps"] = Json::Value(Json::arrayValue);
    for (auto& [sid, snap] : g.snaps) entry["gsnaps"].append(snap);
    entry["local_count"] = g.local_count;
    entry["remote_count"] = g.remote_count;
    out["guest_snaps"].append(entry);
  }
  response->SetSuccess(out);
}

void GuestSnapAPI::Get(APIRequest* request, APIResponse* response) {
  auto gsnap = request->GetAndCheckString("gsnap_id", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto protect = request->GetAndCheckString("protect_id", ULVO::PARAM_OPTIONAL);
  auto additional = request->GetAndCheckArray("additional", ULVO::PARAM_OPTIONAL);
  if (gsnap.IsInvalid() || protect.IsInvalid() || additional.IsInvalid())
    return BadParams(request, response, __LINE__);
  std::string guest_id, name;
  // A failed lookup is tolerated: the guest id stays empty, and the loop can still obtain it
  // through the protection.
  SnapLookup(gsnap.Get(), guest_id, name);
  std::vector<int> sites{UlvoQXC::kSiteMain};
  if (protect.IsSet() && ReplicaExists(protect.Get())) sites.push_back(UlvoQXC::kSiteDR);
  Json::Value params(Json::objectValue);
  params["gsnap_id"] = gsnap.Get();
  if (additional.IsSet()) params["additional"] = additional.Get();
  Json::Value out(Json::objectValue);
  // Holds an entry just for the sites that were asked. Without a known protection, this function
  // adds no "is_remote_exist" to the answer.
  std::map<int, bool> found;
  for (int s : sites) {
    const bool main = s == UlvoQXC::kSiteMain;
    found[s] = false;
    std::string key = main ? guest_id : protect.Get();
    if (main && key.empty() && protect.IsSet()) {
      // A copy only the DR site keeps: the protection names the guest.
      Json::Value info;
      std::string h;
      if (SiteHost(protect.Get(), kKeyProtect, UlvoQXC::kSiteMain, h, &info))
        key = info["guest_id"].asString();
    }
    const int key_type = main ? kKeyGuest : kKeyProtect;
    std::string host;
    if (!SiteHost(key, key_type, s, host)) continue;
    // One parameter object serves both sites, so both key fields must be overwritten in each
    // round.
    params["access_key"] = key;
    params["key_type"] = key_type;
    UlvoQXC::WebapiFunctor functor(kSnapApi, 1);
    UlvoDRCore::Response answer;
    functor("get", params, answer, host);
    if (answer.isSuccess() && answer.hasDataField("gsnap")) {
      found[s] = true;
      // The first site that has the snapshot supplies the details, the main site before the DR
      // site. A later hit only affects the flags.
      if (out.empty()) out = answer.getData();
    }
  }
  // No site returned the snapshot, whether it is gone or its hosts could not be reached; both
  // cases end with 1704.
  if (out.empty() || !out.isObject()) {
    response->SetError(1704, Json::Value());
    return;
  }
  for (const auto& [s, f] : found)
    out[s == UlvoQXC::kSiteMain ? "is_main_exist" : "is_remote_exist"] = f;
  response->SetSuccess(out);
}

void GuestSnapAPI::Set(APIRequest* request, APIResponse* response) {
  auto gsnap = request->GetAndCheckString("gsnap_id", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto protect = request->GetAndCheckString("protect_id", ULVO::PARAM_OPTIONAL);
  auto desc = request->GetAndCheckString("desc");
  auto locked = request->GetAndCheckBool("is_user_locked");
  if (gsnap.IsInvalid() || protect.IsInvalid() || desc.IsInvalid() || locked.IsInvalid())
    return BadParams(request, response, __LINE__);
  const std::string user = request->GetLoginUserName();
  std::string guest_id, snap_name;
  SnapLookup(gsnap.Get(), guest_id, snap_name);
  std::vector<int> sites{UlvoQXC::kSiteMain};
  if (protect.IsSet() && ReplicaExists(protect.Get())) sites.push_back(UlvoQXC::kSiteDR);
  std::vector<std::pair<int, std::string>> hosts;
  // A site without a host is left out, and the edit goes to those that remain. This differs from
  // Delete, where one missing host stops everything.
  for (int s : sites) {
    const bool main = s == UlvoQXC::kSiteMain;
    std::string host;
    if (SiteHost(main ? guest_id : protect.Get(), main ? kKeyGuest : kKeyProtect, s, host))
      hosts.emplace_back(s, host);
  }
  // No site to edit on: nothing was edited, so this is no success.
  if (hosts.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d No host holds snapshot [%s]", kFile, __LINE__,
                  talvenor::LogText(gsnap.Get()).c_str());
    response->SetError(1705, Json::Value());
    return;
  }
  const std::string guest_name = SnapGuestName(guest_id);
  Json::Value params(Json::objectValue);
  params["gsnap_id"] = gsnap.Get();
  // Description and lock are sent together to each site, so copies on both sites get the same
  // values.
  params["desc"] = desc.Get();
  params["is_user_locked"] = locked.Get();
  bool failed = false;
  for (const auto& [s, host] : hosts) {
    const bool main = s == UlvoQXC::kSiteMain;
    params["access_key"] = main ? guest_id : protect.Get();
    params["key_type"] = main ? kKeyGuest : kKeyProtect;
    UlvoQXC::WebapiFunctor functor(kSnapApi, 1);
    UlvoDRCore::Response answer;
    functor("set", params, answer, host);
    if (answer.isSuccess()) continue;
    BadResponse(__LINE__, answer, params);
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                           "Failed to edit a snapshot [%s] from virtual machine [%s] on the host "
                           "[%s].",
                           snap_name.c_str(), guest_name.c_str(), SnapHostName(host).c_str());
    // Later hosts are still tried. The answer is 1705 if any host failed, although others may
    // already hold the new values.
    failed = true;
  }
  if (failed)
    response->SetError(1705, Json::Value());
  else
    response->SetSuccess(Json::Value());
}

void GuestSnapAPI::CanDo(APIRequest* request, APIResponse* response) {
  auto guest = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto action = request->GetAndCheckString("action", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto protect_ids = request->GetAndCheckArray("protect_ids", ULVO::PARAM_OPTIONAL);
  if (guest.IsInvalid() || action.IsInvalid() || protect_ids.IsInvalid())
    return BadParams(request, response, __LINE__);
  // Host lookups and checks below depend on the dashboard, so an unready one gets its own code 405
  // instead of a misleading 403.
  if (!UlvoTalvenor::IsDashboardReady()) {
    talvenor::Log(LOG_ERR, "%s:%d Dashboard not ready.", kFile, __LINE__);
    response->SetError(405, Json::Value());
    return;
  }
  // Only these two actions are passed on; anything else is refused before any host is asked.
  if (action.Get() != "create" && action.Get() != "restore") {
    talvenor::Log(LOG_ERR, "%s:%d Not supported action [%s]", kFile, __LINE__,
                  talvenor::LogText(action.Get()).c_str());
    response->SetError(401, Json::Value());
    return;
  }
  std::vector<int> sites{UlvoQXC::kSiteMain};
  // Giving "protect_ids" is what brings in the DR site. Only the first id is used, so it must
  // exist and be a text.
  if (protect_ids.IsSet()) {
    if (protect_ids.Get().empty() || !protect_ids.Get()[0].isString())
      return BadParams(request, response, __LINE__);
    sites.push_back(UlvoQXC::kSiteDR);
  }
  Json::Value out(Json::objectValue);
  for (int s : sites) {
    const bool main = s == UlvoQXC::kSiteMain;
    const std::string key = main ? guest.Get() : protect_ids.Get()[0].asString();
    const int key_type = main ? kKeyGuest : kKeyProtect;
    std::string host;
    // The answer must cover every site asked, so one that cannot be found or gives no reason ends
    // the whole call with 403, where List would skip it.
    if (!SiteHost(key, key_type, s, host)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get replica info of access key [%s], key type [%d].",
                    kFile, __LINE__, talvenor::LogText(key).c_str(), key_type);
      response->SetError(403, Json::Value());
      return;
    }
    Json::Value params(Json::objectValue);
    params["access_key"] = key;
    params["key_type"] = key_type;
    params["action"] = action.Get();
    UlvoQXC::WebapiFunctor functor(kSnapApi, 1);
    UlvoDRCore::Response answer;
    functor("can_do", params, answer, host);
    Json::Value data = answer.getData();
    if (!answer.isSuccess() || !data.isObject() || !data.isMember("reason")) {
      BadResponse(__LINE__, answer, params);
      response->SetError(403, Json::Value());
      return;
    }
    // Replaces the host's reason with the front code and keeps the other fields of the answer. A
    // reason of 1615 reaches the client as 1708.
    data["reason"] = CanDoReason(data["reason"].isIntegral() ? data["reason"].asInt() : -1);
    out[main ? "main_site" : "dr_site"] = data;
  }
  response->SetSuccess(out);
}

}  // namespace TalvenorWebAPI
