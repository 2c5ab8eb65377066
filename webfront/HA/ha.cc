/*
 * Answers web requests about guest high availability: the parameters are checked, a UlvoQXC ha
 * function does the work, and its return code is turned into a front error code, with a
 * cluster-log line where something was to be changed. The handlers reply directly, except
 * HostEvacuate, which starts WrapperHostEvacuate as a polling task. That wrapper overwrites its
 * response as it goes, from "evacuating" to either an error or "finish". GetPausedHAGuestNames
 * serves both the check before an evacuation and the count after it, so both judge a host by the
 * same rule. Names are looked up for logs and replies, while decisions rest on ids.
 */
#include "HA/ha.h"

#include <syslog.h>

#include <string>
#include <vector>

#include "Utils/road.h"
#include "guestlib/front/front_storage.h"
#include "guestlib/front/ha_front.h"
#include "guestlib/instance/guest_ops.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/store/dashboard.h"
#include "qxc/migration/migrate.h"
#include "qxc/peer/poll.h"
#include "qxc/peer/sender.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace TalvenorWebAPI {
namespace {

namespace DB = UlvoQXC::DB;
using ULVO::APIRequest;
using ULVO::APIResponse;

constexpr char kFile[] = "HA/HA";
// Front error codes, given to SetError. The negative results of haEnable and haEdit are mapped to
// them in the switches of Enable and Set, so the two number ranges must not be mixed.
constexpr int kHaErrStore = 403;
constexpr int kErrEnable = 1601;
constexpr int kErrEnableReserve = 1602;
constexpr int kErrDisable = 1603;
constexpr int kErrEdit = 1604;
constexpr int kErrEditReserve = 1605;
constexpr int kErrEvacuate = 1606;
constexpr int kErrNoPausedGuest = 1607;
constexpr int kErrGuestsLeft = 1608;
constexpr int kErrEnableHostsUnfit = 1609;
constexpr int kErrEditHostsUnfit = 1610;
constexpr int kErrOldFormat = 1611;
constexpr int kErrOtherEvacuating = 1612;
constexpr int kErrListHA = 405;
// Not a front code, unlike those above: it is what PollTaskWait returns when another host is
// already evacuating. WrapperHostEvacuate compares against it and answers 1612 instead.
constexpr int kHostOtherEvacuating = 1504;

// A failed lookup is not reported: the result is whatever GetHostNameById left in `name`, which
// starts empty. Use it for display, not to test whether a host exists.
std::string HostName(const std::string& host_id) {
  std::string name;
  UlvoQXC::Utils::GetHostNameById(host_id, name);
  return name;
}

// Same contract as HostName: the lookup's result is ignored, so an unknown guest shows up as an
// odd or empty name in a log line and does not stop the operation.
std::string GuestName(const std::string& guest_id) {
  std::string name;
  UlvoTalvenor::GetGuestNameById(guest_id, name);
  return name;
}

// [{"name": host name, "errs": [check texts]}] in the order of `errs`.
Json::Value HostErrsToJson(const UlvoQXC::HAHostErrs& errs) {
  // Created as an array so that an empty `errs` serializes as [] and not as null.
  Json::Value out(Json::arrayValue);
  for (const auto& [host, checks] : errs) {
    Json::Value e(Json::objectValue);
    e["name"] = HostName(host);
    e["errs"] = Json::Value(Json::arrayValue);
    for (auto c : checks) e["errs"].append(UlvoTalvenor::GetVMCheckText(c));
    out.append(e);
  }
  return out;
}

// Error data for failures that concern particular hosts, used by Enable and Set for results -2 and
// -3. One unfit host gives {"guest_name": "g", "host_errs": [{"name": "h", "errs": ["text"]}]}.
Json::Value FailureData(const std::string& guest_name, const UlvoQXC::HAHostErrs& errs) {
  Json::Value d(Json::objectValue);
  d["guest_name"] = guest_name;
  d["host_errs"] = HostErrsToJson(errs);
  return d;
}

// The names of the hosts of the guest's group joined with ", "; "unknown"
// when its record cannot be read.
std::string GetHAHostNames(const std::string& guest_id) {
  // The group is read back from its record instead of being taken from the request. After Set this
  // matters: the request holds only the hosts added and dropped, while the log line must name the
  // ones that now protect the guest.
  UlvoQXC::HAInfo info;
  info.guest_id = guest_id;
  if (UlvoQXC::haGet(info) != 0) return "unknown";
  std::string out;
  for (size_t i = 0; i < info.ha_hosts.size(); ++i) {
    // The separator goes before each name but the first. A group without hosts therefore gives an
    // empty string, which differs from "unknown".
    if (i) out += ", ";
    out += HostName(info.ha_hosts[i]);
  }
  return out;
}

// Names of the paused HA guests running on the host into `out` (an array).
// 0, or -1 on failure.
int GetPausedHAGuestNames(const std::string& host_id, Json::Value& out) {
  std::vector<UlvoQXC::HAInfo> list;
  if (UlvoQXC::haList(list) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list ha info", kFile, __LINE__);
    return -1;
  }
  // `out` is replaced only once the list was read. After a -1 from the loop below it can hold part
  // of the names, so callers must discard it on failure, as both do.
  out = Json::Value(Json::arrayValue);
  for (const auto& info : list) {
    // Three outcomes: negative is a failed read, 0 is not paused, positive is paused. One failed
    // read fails the whole call, because a guest silently left out could make a host look fully
    // evacuated.
    int paused = UlvoQXC::haIsPaused(info.ha_group_id);
    if (paused < 0) return -1;
    if (paused == 0) continue;
    // The group's state covers the guest wherever it runs, so the host is compared last. For two
    // paused guests, one on this host and one elsewhere, just the first is named.
    if (info.running_host == host_id) out.append(GuestName(info.guest_id));
  }
  return 0;
}

// `fmt` must hold exactly one %s, which takes `a`. Names go in as the argument and never as the
// format, so a percent sign in a host name is printed as it stands.
void Log1(const APIRequest* request, int priority, const char* fmt, const std::string& a) {
  UlvoQXC::ClusterLogAdd(request->GetLoginUserName(), priority, fmt, a.c_str());
}

Json::Value HostsStatus(const std::string& host_id, const char* status) {
  Json::Value e(Json::objectValue);
  e["host_id"] = host_id;
  e["status"] = status;
  Json::Value d(Json::objectValue);
  // "hosts" does not exist yet; append turns the null value into an array. The result is {"hosts":
  // [{"host_id": ..., "status": ...}]}, with a single entry.
  d["hosts"].append(e);
  return d;
}

// Body of the task that HostEvacuate starts. It asks the host to begin, waits for the host's own
// task, then counts the paused guests still there. Each failure logs, sets an error and returns,
// so the last response written is the outcome.
void WrapperHostEvacuate(APIRequest* request, APIResponse* response) {
  auto host = request->GetAndCheckString("host_id");
  // Read without an IsInvalid test because HostEvacuate has already refused a missing or empty
  // host_id on this same request.
  const std::string host_id = host.Get();
  const std::string name = HostName(host_id);
  const char* failed = "Failed to evacuate the HA-enabled virtual machines on the host [%s].";
  // Published before the blocking calls below, so that the task has a status to show while the
  // host works. Later SetError or SetSuccess calls replace it.
  response->SetSuccess(HostsStatus(host_id, "evacuating"));

  UlvoDRCore::Request rq;
  rq.setAPI("ULVO.QXC.HA");
  rq.setVersion(1);
  rq.setMethod("evacuate");
  UlvoQXC::Sender sender;
  sender.setHost(host_id);
  UlvoDRCore::Response reply = sender.process(rq);
  // A success without "task_id" counts as a failure: there would be no task to wait for, and the
  // outcome would stay unknown.
  if (!reply.isSuccess() || !reply.hasDataField("task_id")) {
    LogBadResponse(kFile, __LINE__, reply, rq);
    // 507 means the cluster is in an incompatible upgrade. It gets its own code and wording, since
    // the user has to upgrade first and a plain retry would not help.
    if (reply.getErrCode() == 507) {
      Log1(request, UlvoQXC::kClusterLogError,
           "Incompatible operation [%s]. Please upgrade to a compatible NXO version and try again.",
           "evacuate virtual machine");
      talvenor::Log(LOG_ERR, "%s:%d Failed to evacuate on host[%s]: cluster under incompatible upgrade",
                    kFile, __LINE__, talvenor::LogText(host_id).c_str());
      response->SetError(kErrUpgrading, Json::Value());
    } else {
      Log1(request, UlvoQXC::kClusterLogError, failed, name);
      talvenor::Log(LOG_ERR, "%s:%d Failed to evacuate on host[%s]", kFile, __LINE__,
                    talvenor::LogText(host_id).c_str());
      response->SetError(kErrEvacuate, Json::Value());
    }
    return;
  }
  // A "task_id" that is not a string is passed on as an empty id. JsonCpp's asString throws on
  // arrays and objects, which would end the task without an answer.
  const Json::Value task = reply.getDataField("task_id");
  // The wait is directed at the host that was asked to evacuate, because the task id comes from
  // its reply and means something only there.
  int rc = UlvoQXC::Utils::PollTaskWait(host_id, task.isString() ? task.asString() : "", nullptr, 1,
                                        UlvoQXC::Utils::PollTaskNoOp,
                                        UlvoQXC::Utils::PollTaskErrHandler);
  if (rc != 0) {
    if (rc == kHostOtherEvacuating) {
      Log1(request, UlvoQXC::kClusterLogError,
           "Failed to evacuate the HA-enabled virtual machines on the host [%s] because some other "
           "host is performing evacuation.",
           name);
      talvenor::Log(LOG_ERR, "%s:%d Failed to evacuate on host[%s]: other host is evacuating",
                    kFile, __LINE__, talvenor::LogText(host_id).c_str());
      response->SetError(kErrOtherEvacuating, Json::Value());
    } else {
      Log1(request, UlvoQXC::kClusterLogError, failed, name);
      talvenor::Log(LOG_ERR, "%s:%d Failed to evacuate on host[%s]", kFile, __LINE__,
                    talvenor::LogText(host_id).c_str());
      response->SetError(kErrEvacuate, Json::Value());
    }
    return;
  }
  // A task that ended with 0 does not prove that the host is clear, so the paused guests are
  // listed again. If two were paused and one has moved, the list holds one name and the answer is
  // 1608 with that name as data.
  Json::Value left(Json::objectValue);
  left["failed_guest_names"] = Json::Value(Json::arrayValue);
  if (GetPausedHAGuestNames(host_id, left["failed_guest_names"]) != 0) {
    Log1(request, UlvoQXC::kClusterLogError, failed, name);
    talvenor::Log(LOG_ERR, "%s:%d Failed to evacuate on host[%s]", kFile, __LINE__,
                  talvenor::LogText(host_id).c_str());
    response->SetError(kErrEvacuate, Json::Value());
    return;
  }
  if (!left["failed_guest_names"].empty()) {
    const std::string names = UlvoTalvenor::JoinJsArray(left["failed_guest_names"], ", ");
    UlvoQXC::ClusterLogAdd(request->GetLoginUserName(), UlvoQXC::kClusterLogWarning,
                           "Failed to perform evacuation on the virtual machines [%s] from the host "
                           "[%s].",
                           names.c_str(), name.c_str());
    talvenor::Log(LOG_ERR, "%s:%d Failed to evacuate the following vm on host[%s]: [%s]", kFile,
                  __LINE__, talvenor::LogText(host_id).c_str(), talvenor::LogText(names).c_str());
    response->SetError(kErrGuestsLeft, left);
    return;
  }
  Log1(request, UlvoQXC::kClusterLogInfo,
       "Successfully evacuated the HA-enabled virtual machines on the host [%s].", name);
  // Replaces "evacuating" in the same shape, so a reader of the status handles both in the same
  // way.
  response->SetSuccess(HostsStatus(host_id, "finish"));
}

}  // namespace

// Returns every host of the cluster with a flag telling whether it belongs to the guest's HA
// group, not just the group's members.
void HAAPI::ListHost(APIRequest* request, APIResponse* response) {
  auto guest = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED,
                                          UlvoQXC::Utils::IsNotEmpty);
  if (guest.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  std::vector<std::string> hosts;
  // 2: the store holds no host (an empty cluster answers null).
  if (int rc = DB::DashCate::Host.List(hosts); rc != 0 && rc != 2) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list host", kFile, __LINE__);
    response->SetError(kHaErrStore, Json::Value());
    return;
  }
  Json::Value result;
  for (const auto& h : hosts) {
    // 0 means the host is in the group and -1 that the check failed; other values mean it is not
    // in it. A failed check is logged and the host is still listed, with "enabled" false, so one
    // bad read does not cost the caller the whole list.
    int rc = UlvoQXC::haCheckInHostList(guest.Get(), h);
    if (rc == -1) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to check if host[%s] is in guest[%s]'s ha_group.",
                    kFile, __LINE__, talvenor::LogText(h).c_str(),
                    talvenor::LogText(guest.Get()).c_str());
    }
    Json::Value e(Json::objectValue);
    e["host_id"] = h;
    e["enabled"] = rc == 0;
    result["hosts"].append(e);
  }
  response->SetSuccess(result);
}

void HAAPI::Enable(APIRequest* request, APIResponse* response) {
  auto guest = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED,
                                          UlvoQXC::Utils::IsNotEmpty);
  auto hosts = request->GetAndCheckArray("host_ids");
  if (guest.IsInvalid() || hosts.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  // The count must match exactly. With a maximum of two, as the log text has it, a request with
  // one host or with three gets kErrBadParam before haEnable is called.
  if (hosts.Get().size() != UlvoQXC::HAInfo::maxHosts()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters: must specify two hosts, request: %s", kFile,
                  __LINE__, talvenor::LogText(talvenor::RedactedText(request->GetParam("")), 4096).c_str());
    response->SetError(kErrBadParam, Json::Value());
    return;
  }
  // A host reference that is not a string is a bad parameter.
  std::vector<std::string> ids;
  if (!UlvoQXC::Utils::JsArrayToVector(hosts.Get(), ids)) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  const std::string name = GuestName(guest.Get());
  UlvoQXC::HAInfo info;
  info.guest_id = guest.Get();
  // The priority is fixed here; a caller of Enable has no parameter to choose it.
  info.priority = 3;
  info.ha_hosts = ids;
  UlvoQXC::HAHostErrs errs;
  // `errs` is sent on for -2 and -3 only, where the trouble lies with particular hosts. The other
  // failures carry no host detail.
  switch (UlvoQXC::haEnable(info, errs)) {
    case 0: {
      const std::string host_names = GetHAHostNames(guest.Get());
      UlvoQXC::ClusterLogAdd(request->GetLoginUserName(), UlvoQXC::kClusterLogInfo,
                             "The virtual machine [%s] has been successfully configured for HA and "
                             "protected by the host [%s].",
                             name.c_str(), host_names.c_str());
      response->SetSuccess(Json::Value());
      return;
    }
    case -2:
      Log1(request, UlvoQXC::kClusterLogError,
           "Failed to reserve CPU or memory after configuration of the virtual machine [%s] for HA.",
           name);
      response->SetError(kErrEnableReserve, FailureData(name, errs));
      return;
    case -3:
      Log1(request, UlvoQXC::kClusterLogError,
           "Failed to configure the virtual machine [%s] for HA because some hosts do not meet the "
           "specification of the virtual machine.",
           name);
      response->SetError(kErrEnableHostsUnfit, FailureData(name, errs));
      return;
    // The obstacle is the format of the guest's own disks and not a host, so no host list goes
    // with this error.
    case -4:
      Log1(request, UlvoQXC::kClusterLogError,
           "Failed to configure the virtual machine [%s] for HA, the virtual disks of which store "
           "data in an older format.",
           name);
      response->SetError(kErrOldFormat, Json::Value());
      return;
    default:
      Log1(request, UlvoQXC::kClusterLogError, "Failed to configure the virtual machine [%s] for HA.",
           name);
      response->SetError(kErrEnable, Json::Value());
  }
}

void HAAPI::Set(APIRequest* request, APIResponse* response) {
  auto guest = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED,
                                          UlvoQXC::Utils::IsNotEmpty);
  auto add = request->GetAndCheckArray("hosts_add");
  auto del = request->GetAndCheckArray("hosts_del");
  // Filled by the condition below as a side effect. The order of its tests matters: the arrays are
  // converted only after the three parameters proved valid, and both vectors are complete only
  // when the branch is not taken.
  std::vector<std::string> add_ids, del_ids;
  // A host reference that is not a string is a bad parameter.
  if (guest.IsInvalid() || add.IsInvalid() || del.IsInvalid() ||
      !UlvoQXC::Utils::JsArrayToVector(add.Get(), add_ids) ||
      !UlvoQXC::Utils::JsArrayToVector(del.Get(), del_ids)) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  const std::string name = GuestName(guest.Get());
  UlvoQXC::HAHostErrs errs;
  // haEdit takes the difference, not the wished-for group: to swap host A for B, B goes in
  // `add_ids` and A in `del_ids`. No count is checked here, unlike in Enable, and there is no case
  // for -4, which would end in the default.
  switch (UlvoQXC::haEdit(guest.Get(), add_ids, del_ids, errs)) {
    case 0: {
      const std::string host_names = GetHAHostNames(guest.Get());
      UlvoQXC::ClusterLogAdd(request->GetLoginUserName(), UlvoQXC::kClusterLogInfo,
                             "The HA-enabled virtual machine [%s] has been successfully edited and "
                             "protected by the host [%s].",
                             name.c_str(), host_names.c_str());
      response->SetSuccess(Json::Value());
      return;
    }
    case -2:
      Log1(request, UlvoQXC::kClusterLogError,
           "Failed to reserve CPU or memory after editing the HA-enabled virtual machine [%s].", name);
      response->SetError(kErrEditReserve, FailureData(name, errs));
      return;
    case -3:
      Log1(request, UlvoQXC::kClusterLogError,
           "Failed to edit the HA-enabled virtual machine [%s] because some hosts do not meet the "
           "specification of the virtual machine.",
           name);
      response->SetError(kErrEditHostsUnfit, FailureData(name, errs));
      return;
    default:
      Log1(request, UlvoQXC::kClusterLogError, "Failed to edit the HA-enabled virtual machine [%s].",
           name);
      response->SetError(kErrEdit, Json::Value());
  }
}

// Any result of haDisable other than 0 gives the same kErrDisable; the particular cause is not
// passed on to the caller.
void HAAPI::Disable(APIRequest* request, APIResponse* response) {
  auto guest = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED,
                                          UlvoQXC::Utils::IsNotEmpty);
  if (guest.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  const std::string name = GuestName(guest.Get());
  if (UlvoQXC::haDisable(guest.Get(), true) == 0) {
    Log1(request, UlvoQXC::kClusterLogInfo, "Successfully disabled HA on the virtual machine [%s].",
         name);
    response->SetSuccess(Json::Value());
    return;
  }
  Log1(request, UlvoQXC::kClusterLogError, "Failed to disable HA on the virtual machine [%s].", name);
  response->SetError(kErrDisable, Json::Value());
}

// Tells what HostEvacuate would have to move, without starting anything. A host with no paused
// guest is answered with error 1607 and not with an empty list, so a success carries at least one
// name.
void HAAPI::HostEvacuateCheck(APIRequest* request, APIResponse* response) {
  auto host = request->GetAndCheckString("host_id", ULVO::PARAM_REQUIRED,
                                         UlvoQXC::Utils::IsNotEmpty);
  if (host.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  Json::Value result(Json::objectValue);
  result["guest_names"] = Json::Value(Json::arrayValue);
  if (GetPausedHAGuestNames(host.Get(), result["guest_names"]) != 0) {
    response->SetError(kErrListHA, Json::Value());
    return;
  }
  if (result["guest_names"].empty()) {
    response->SetError(kErrNoPausedGuest, Json::Value());
    return;
  }
  response->SetSuccess(result);
}

// The parameter is checked here, before the task exists, so a bad host_id is answered at once and
// not through polling.
void HAAPI::HostEvacuate(APIRequest* request, APIResponse* response) {
  auto host = request->GetAndCheckString("host_id", ULVO::PARAM_REQUIRED,
                                         UlvoQXC::Utils::IsNotEmpty);
  if (host.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  ULVO::APIPolling poll;
  poll.SetRequest(request);
  poll.SetGroupAttr("admin");
  poll.SetRemoveAttr(false);
  poll.SetPrefixAttr(kHostEvacuatePrefix);
  // The wrapper can be a plain function because it reads host_id again from the request; no other
  // value has to travel into the task.
  poll.StartTask(response, WrapperHostEvacuate);
}

}  // namespace TalvenorWebAPI
