/*
 * Answers the web front's cluster requests: existence and status, creation and removal, health
 * summary, guest and repository overviews, task progress and the cleanup of staged uploads.
 * Handlers read the dashboard records in the store, call the core on this host through LocalCall,
 * or ask other hosts through Sender and MultiSender, and translate the codes they get into the
 * front's own. Creation runs as a polling task that is found again by its prefix or id. Peers
 * answer with the cluster's rights, so task data coming from them is matched against the caller's
 * login name here before it is passed on or acted upon.
 */
#include "Cluster/cluster.h"

#include <syslog.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "Utils/front_core.h"
#include "Utils/road.h"
#include "grant_privileges.h"
#include "guestlib/front/front_storage.h"
#include "guestlib/records/guest.h"
#include "qxc/cluster/cluster_init.h"
#include "qxc/cluster/membership.h"
#include "qxc/cluster/upgrade.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/store/dashboard.h"
#include "qxc/locks/filelock.h"
#include "qxc/web/front_support.h"
#include "qxc/services/host_state.h"
#include "qxc/services/service.h"
#include "qxc/peer/sender.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace TalvenorWebAPI {
namespace {

namespace DB = UlvoQXC::DB;
using ULVO::APIRequest;
using ULVO::APIResponse;

constexpr char kFile[] = "Cluster/cluster.cc";
constexpr int kErrTaskStatus = 402;
constexpr int kErrTaskList = 405;
// Also compared with what the task API reports and, negated, with the result of
// ClearPollTaskOnHost, so the value has to stay equal to theirs.
constexpr int kErrPermission = 105;
constexpr int kErrStore = 403;
constexpr int kErrClearOnHost = 413;

// An optional string parameter: its text, "" when absent or not a string.
std::string OptString(const APIRequest* request, const char* name) {
  Json::Value v = request->GetParam(name);
  return v.isString() ? v.asString() : std::string();
}

// "everyone", plus "admin" for an administrator.
Json::Value CallerGroups(const APIRequest* request) {
  Json::Value groups(Json::arrayValue);
  groups.append("everyone");
  if (request->IsAdmin()) groups.append("admin");
  return groups;
}

// Task views of the caller's reach (the task API's owner rule), with
// prefix and owner.
bool ListTasks(APIRequest* request, Json::Value& tasks, int& error) {
  ULVO::APIPolling poll;
  poll.SetRequest(request);
  Json::Value out;
  if (!poll.List(out)) {
    error = poll.GetError();
    return false;
  }
  // A reply without a task array becomes an empty one, so callers can loop without checking. On
  // failure `tasks` is left untouched and `error` holds the task API's code.
  tasks = out["tasks"].isArray() ? out["tasks"] : Json::Value(Json::arrayValue);
  return true;
}

// True when `view` is a task the caller may see: administrators see every
// task, others only their own.
bool CallerMaySee(const APIRequest* request, const Json::Value& view) {
  if (request->IsAdmin()) return true;
  // A view without a text owner is hidden from non-administrators, since nothing shows that it is
  // theirs.
  return view.isObject() && view["owner"].isString() &&
         view["owner"].asString() == request->GetLoginUserName();
}

// Body of the task that Create starts. Parameters were checked there, so they are used here
// without another check. The core on this host does the creation, and its error codes are mapped
// to the front's, with the core's message passed on as data where the reason matters to the user.
void WrapperClusterCreate(APIRequest* request, APIResponse* response) {
  const std::string user = request->GetLoginUserName();
  const std::string host = UlvoQXC::Utils::GetHostname();
  Json::Value params(Json::objectValue);
  params["addr"] = request->HasParam("ip") ? request->GetParam("ip").asString() : "127.0.0.1";
  params["volume_paths"] = request->GetParam("volume_paths");
  UlvoDRCore::Request rq = MakeRequest("ULVO.QXC.Cluster", 1, "create", params);
  UlvoDRCore::Response reply = LocalCall(*request, rq);
  if (reply.isSuccess()) {
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogInfo,
                           "Cluster has been successfully created on the host [%s].", host.c_str());
    response->SetSuccess(Json::Value());
    return;
  }
  LogBadResponse(kFile, __LINE__, reply, rq);
  switch (reply.getErrCode()) {
    case 507:
      response->SetError(kErrUpgrading, Json::Value());
      break;
    case 514:
      response->SetError(612, Json::Value());
      break;
    case 515:
      response->SetError(615, reply.getErrMsg());
      break;
    case 524:
      response->SetError(625, reply.getErrMsg());
      break;
    case 530:
      // The host serves no HTTPS, on which its members would call it: the
      // host add's refusal of a host reached without HTTPS, with the reason.
      response->SetError(630, reply.getErrMsg());
      break;
    // Here the cluster exists but its storage does not. Both facts go to the cluster log, the
    // success first, while the caller still gets an error.
    case 700:
      UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogInfo,
                             "Cluster has been successfully created on the host [%s].",
                             host.c_str());
      UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                             "Failed to create storage on the host [%s] because there is existing "
                             "data of the virtual machine(s).",
                             host.c_str());
      response->SetError(503, Json::Value());
      break;
    default:
      response->SetError(500, Json::Value());
  }
}

// Counts one item into its summary; a non-healthy item also into the
// reason named `reason`.
void AddSummaryCount(const std::string& type, const std::string& reason, Json::Value& reasons,
                     Json::Value& summary) {
  summary[type] = summary.get(type, 0).asInt() + 1;
  if (type == "healthy") return;
  // Items with the same reason share one entry, kept in the order first seen: two warnings with
  // reason A and one with reason B give A with num 2, then B with num 1.
  for (Json::Value& r : reasons) {
    if (r["status"].asString() == reason) {
      r["num"] = r["num"].asInt() + 1;
      return;
    }
  }
  Json::Value r(Json::objectValue);
  r["status"] = reason;
  r["num"] = 1;
  reasons.append(r);
}

// All three keys exist from the start, so an empty cluster still answers with zeros.
Json::Value ZeroSummary() {
  Json::Value s(Json::objectValue);
  s["healthy"] = 0;
  s["warning"] = 0;
  s["error"] = 0;
  return s;
}

// Used for conditions of the cluster as a whole; num is 0 because no single host, repository or
// guest is being counted.
Json::Value OneReason(const char* status) {
  Json::Value reasons(Json::arrayValue);
  Json::Value r(Json::objectValue);
  r["status"] = status;
  r["num"] = 0;
  reasons.append(r);
  return reasons;
}

bool IsGuestStateOnline(const std::string& state) { return state == "running"; }

}  // namespace

// Any result of QXCIsEnabled other than 1 is answered as "does not exist".
void ClusterAPI::CheckExist(APIRequest*, APIResponse* response) {
  Json::Value data(Json::objectValue);
  data["exist"] = UlvoQXC::QXCIsEnabled() == 1;
  response->SetSuccess(data);
}

// The status is a list. Upgrade and not-ready marks may come first, and exactly one of "stop",
// "freeze" or "normal" closes it: a ready host in an upgrade with an ordinary state gives
// ["incompatible_upgrade", "normal"]. Without a cluster the list holds just "not_exist" and
// show_beta_program is absent.
void ClusterAPI::CheckStatus(APIRequest*, APIResponse* response) {
  Json::Value data(Json::objectValue);
  Json::Value status(Json::arrayValue);
  if (UlvoQXC::QXCIsEnabled() != 1) {
    status.append("not_exist");
    data["status"] = status;
    response->SetSuccess(data);
    return;
  }
  const bool upgrading = UlvoQXC::QXCIsIncompatibleUpgrading() == 1;
  const bool ready = UlvoQXC::QXCHostIsReady();
  Json::Value cache;
  UlvoQXC::LoadCache(cache, 0, 10);
  if (upgrading) status.append("incompatible_upgrade");
  if (!ready) status.append("host_not_ready");
  // States other than the two tested below, an empty one included, are reported as "normal".
  const std::string state = cache.get(DB::_k::state, "").asString();
  if (state == UlvoQXC::State::Etcd::notrunning) {
    status.append("stop");
  } else if (state == "inaccessible") {
    status.append("freeze");
  } else {
    status.append("normal");
  }
  data["status"] = status;
  // While this lock is held the setting is not consulted and the answer is false.
  data["show_beta_program"] = UlvoQXC::QXCFileIsLocked(2) ? false : UlvoQXC::ClConfShowBetaProgram();
  response->SetSuccess(data);
}

void ClusterAPI::Create(APIRequest* request, APIResponse* response) {
  auto ip = request->GetAndCheckString("ip", ULVO::PARAM_OPTIONAL, UlvoQXC::Utils::IsIP);
  auto volumes = request->GetAndCheckArray("volume_paths", ULVO::PARAM_REQUIRED);
  // Checked before the task starts, so a bad request is refused at once and leaves no task behind.
  if (ip.IsInvalid() || volumes.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  ULVO::APIPolling poll;
  poll.SetRequest(request);
  poll.SetGroupAttr("admin");
  poll.SetRemoveAttr(false);
  // GetProgress and ClearPollTask select tasks by this prefix, so a client that has no task id can
  // still find the creation.
  poll.SetPrefixAttr(kClusterCreatePrefix);
  poll.StartTask(response, WrapperClusterCreate);
}

// Unlike Create this runs inside the request, so the answer comes after the core has finished.
void ClusterAPI::Delete(APIRequest* request, APIResponse* response) {
  auto reserve = request->GetAndCheckBool("reserve_repo_data", ULVO::PARAM_OPTIONAL);
  if (reserve.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  Json::Value params(Json::objectValue);
  // Without the parameter the core is told not to reserve the repository data; keeping it has to
  // be asked for.
  params["reserve_repo_data"] = reserve.Get(false);
  UlvoDRCore::Request rq = MakeRequest("ULVO.QXC.Cluster", 1, "remove", params);
  UlvoDRCore::Response reply = LocalCall(*request, rq);
  if (reply.isSuccess()) {
    response->SetSuccess(Json::Value());
    return;
  }
  LogBadResponse(kFile, __LINE__, reply, rq);
  const std::string user = request->GetLoginUserName();
  // The core's refusal because of operating guests gets its own log line and code, as the user can
  // act on it; other failures share 501.
  if (reply.getErrCode() == 510) {
    UlvoQXC::ClusterLogAdd(
        user, UlvoQXC::kClusterLogError,
        "Failed to delete the cluster because there are some operating virtual machines.");
    response->SetError(504, Json::Value());
  } else {
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError, "Failed to delete the cluster.");
    response->SetError(501, Json::Value());
  }
}

// Counts every host, repository and guest by health type, collects the reasons for the unhealthy
// ones, and derives one status for the cluster. A failed store read ends the request with
// kErrStore, so a partial count is not presented as the whole. The exception is a guest's missing
// state, which has a default.
void ClusterAPI::Get(APIRequest*, APIResponse* response) {
  const bool upgrading = UlvoQXC::QXCIsIncompatibleUpgrading() == 1;
  const bool ready = UlvoTalvenor::IsDashboardReady();
  std::vector<std::string> hosts, repos, guests;
  // Loads the three id lists in the same way. A result of 2 is accepted like 0 and the list is
  // used as it stands; other codes end the request.
  for (auto [cate, ids] : {std::pair{&DB::DashCate::Host, &hosts},
                           std::pair{&DB::DashCate::Repository, &repos},
                           std::pair{&DB::DashCate::Guest, &guests}}) {
    int rc = cate->List(*ids);
    if (rc != 0 && rc != 2) {
      response->SetError(kErrStore, Json::Value());
      return;
    }
  }
  Json::Value host_summ = ZeroSummary(), repo_summ = ZeroSummary(), guest_summ = ZeroSummary();
  Json::Value reasons(Json::arrayValue);
  std::string status, type;

  for (const auto& id : hosts) {
    std::string state;
    // While the dashboard is not ready the stored state is not used, and the freeze state is
    // computed for the host instead.
    if (!ready) {
      state = UlvoTalvenor::GetHostFreezeState(id);
    } else if (DB::Dashboard(DB::DashCate::Host, id).Get(state, DB::_k::state) != 0) {
      response->SetError(kErrStore, Json::Value());
      return;
    }
    UlvoTalvenor::GetStateType(UlvoTalvenor::kStateHost, state, status, type);
    AddSummaryCount(type, "host_" + state, reasons, host_summ);
  }
  for (const auto& id : repos) {
    // This default stands while the dashboard is not ready: the condition below then stops at
    // `ready` and the store is not read.
    std::string state = "inaccessible";
    if (ready && DB::Dashboard(DB::DashCate::Repository, id).Get(state, DB::_k::state) != 0) {
      response->SetError(kErrStore, Json::Value());
      return;
    }
    UlvoTalvenor::GetStateType(UlvoTalvenor::kStateRepo, state, status, type);
    AddSummaryCount(type, "repo_" + state, reasons, repo_summ);
  }
  std::map<std::string, uint32_t> connected;
  // Loaded once for all guests; the type of each guest is judged with the help of this map.
  UlvoTalvenor::GetGuestsConnectedMap(connected);
  for (const auto& id : guests) {
    DB::Dashboard guest(DB::DashCate::Guest, id);
    Json::Value record;
    std::string state;
    if (guest.Get(record, DB::_k::object) != 0) {
      response->SetError(kErrStore, Json::Value());
      return;
    }
    // A guest with no readable state counts as off, whereas an unreadable record above is an
    // error.
    if (guest.Get(state, DB::_k::state) != 0) state = "off";
    // The state is converted to the shown one first, because both the type and the reason are
    // built from it.
    state = UlvoTalvenor::GuestShownState(record, state);
    UlvoTalvenor::GetGuestStateType(record, connected, id, state, status, type);
    std::string label;
    // Gives reasons such as "guest_running_warning". When not ready the label stays empty, which
    // does not reach the client: the freeze or upgrade reason replaces the list below.
    if (ready) label = IsGuestStateOnline(state) ? std::string("running") : state;
    AddSummaryCount(type, "guest_" + label + "_" + type, reasons, guest_summ);
  }

  Json::Value data(Json::objectValue);
  data["host_summ"] = host_summ;
  data["repo_summ"] = repo_summ;
  data["guest_summ"] = guest_summ;
  auto count = [](const Json::Value& s, const char* k) { return s[k].asInt() > 0; };
  // The order is the precedence: upgrade, then frozen dashboard, then errors, then warnings. One
  // host warning and one repository error on a ready cluster give "error", with both reasons
  // listed. The three summaries are returned in each case, but the first two branches replace the
  // collected reasons by their own.
  if (upgrading) {
    data["cluster_status"] = "warning";
    data["reasons"] = OneReason("incompatible_upgrade");
  } else if (!ready) {
    data["cluster_status"] = "error";
    data["reasons"] = OneReason("freeze");
  } else if (count(guest_summ, "error") || count(repo_summ, "error") ||
             count(host_summ, "error")) {
    data["cluster_status"] = "error";
    data["reasons"] = reasons;
  } else if (count(host_summ, "warning") || count(guest_summ, "warning") ||
             count(repo_summ, "warning")) {
    data["cluster_status"] = "warning";
    data["reasons"] = reasons;
  } else {
    data["cluster_status"] = "normal";
    data["reasons"] = OneReason("normal");
  }
  response->SetSuccess(data);
}

// Only administrators name the groups they ask for; anyone else reaches
// only the tasks the task API gives them (their own).
void ClusterAPI::GetProgress(APIRequest* request, APIResponse* response) {
  const std::string prefix = OptString(request, "prefix");
  const std::string task_id = OptString(request, "task_id");
  // An id takes precedence over a prefix. With an id the answer is one task's view; with a prefix
  // alone it is an array, empty when nothing matches.
  if (!task_id.empty()) {
    ULVO::APIPolling poll;
    poll.SetRequest(request);
    Json::Value view;
    if (!poll.Status(task_id, view)) {
      int err = poll.GetError();
      if (err == kErrPermission) {
        response->SetError(kErrPermission, Json::Value());
      } else {
        // The front's own code is the error and the task API's code travels as its data, so the
        // cause is not lost.
        response->SetError(kErrTaskStatus, err);
      }
      return;
    }
    // The owner lets a caller on another host keep to its own tasks.
    Json::Value tasks;
    int err = 0;
    // If the list cannot be read, the view is still answered, just without the owner added here;
    // CallerMaySee on the asking host hides a view with no owner from a non-administrator.
    if (ListTasks(request, tasks, err)) {
      for (const auto& t : tasks)
        if (t["task_id"].asString() == task_id) view["owner"] = t["owner"];
    }
    response->SetSuccess(view);
    return;
  }
  if (prefix.empty()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  Json::Value tasks;
  int err = 0;
  if (!ListTasks(request, tasks, err)) {
    response->SetError(kErrTaskList, Json::Value());
    return;
  }
  Json::Value out(Json::arrayValue);
  for (const auto& t : tasks)
    if (t["prefix"].asString() == prefix && CallerMaySee(request, t)) out.append(t);
  response->SetSuccess(out);
}

// Sends the query to every host in the store and answers an object keyed by host id, plus
// "local_host" naming this one. A host that fails or returns no data is left out instead of
// failing the whole request.
void ClusterAPI::GetTotalProgress(APIRequest* request, APIResponse* response) {
  const std::string prefix = OptString(request, "prefix");
  const std::string task_id = OptString(request, "task_id");
  if (prefix.empty() && task_id.empty()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  std::vector<std::string> hosts;
  // Stricter than the overviews: any nonzero result is an error, and so is an empty list, since
  // there would be no host to ask.
  if (DB::DashCate::Host.List(hosts) != 0 || hosts.empty()) {
    response->SetError(kErrStore, Json::Value());
    return;
  }
  Json::Value params(Json::objectValue);
  params["prefix"] = prefix;
  params["task_id"] = task_id;
  params["groups"] = CallerGroups(request);
  UlvoQXC::MultiSender sender(hosts);
  UlvoQXC::MultiResponse replies =
      sender.process(MakeRequest("ULVO.Talvenor.Cluster", 1, "get_progress", params));
  Json::Value data(Json::objectValue);
  data["local_host"] = DB::DBLocalhostID();
  for (const auto& host : replies.getHostList()) {
    UlvoDRCore::Response r = replies.getResponse(host);
    if (!r.isSuccess() || !r.hasData()) continue;
    Json::Value d = r.getData();
    // The peer answers with the cluster's rights: keep to the caller's tasks.
    if (d.isArray()) {
      // A filtered array is kept for its host even when it ends up empty, while a single view that
      // is not the caller's drops the host from the answer.
      Json::Value kept(Json::arrayValue);
      for (const auto& t : d)
        if (CallerMaySee(request, t)) kept.append(t);
      d = kept;
    } else if (!CallerMaySee(request, d)) {
      continue;
    }
    data[host] = d;
  }
  response->SetSuccess(data);
}

// Works in three ways: host_id with task_id clears one task on that host, task_id alone clears one
// here, and prefix alone clears all matching tasks here that the caller may see. A host_id without
// a task_id is refused, so a prefix cannot be cleared remotely through this method.
void ClusterAPI::ClearPollTask(APIRequest* request, APIResponse* response) {
  const std::string prefix = OptString(request, "prefix");
  const std::string task_id = OptString(request, "task_id");
  const std::string host_id = OptString(request, "host_id");
  if (!host_id.empty()) {
    if (task_id.empty()) {
      AnswerBadParameters(kFile, __LINE__, request, response);
      return;
    }
    int rc = UlvoTalvenor::ClearPollTaskOnHost(*request, host_id, task_id);
    // The helper returns the negated permission code for a task of someone else; its other
    // negative results become kErrClearOnHost.
    if (rc == -kErrPermission) {
      response->SetError(kErrPermission, Json::Value());
    } else if (rc < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to clear poll task on host, HostId: [%s], TaskId: [%s]",
                    kFile, __LINE__, talvenor::LogText(host_id).c_str(),
                    talvenor::LogText(task_id).c_str());
      response->SetError(kErrClearOnHost, Json::Value());
    } else {
      response->SetSuccess(Json::Value());
    }
    return;
  }
  ULVO::APIPolling poll;
  poll.SetRequest(request);
  if (!task_id.empty()) {
    // Only a permission refusal is reported. Any other failure to stop the task still answers
    // success.
    if (!poll.Stop(task_id, true) && poll.GetError() == kErrPermission) {
      response->SetError(kErrPermission, Json::Value());
      return;
    }
    response->SetSuccess(Json::Value());
    return;
  }
  if (prefix.empty()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  Json::Value tasks;
  int err = 0;
  if (!ListTasks(request, tasks, err)) {
    response->SetError(kErrTaskList, Json::Value());
    return;
  }
  // The loop runs over a list fetched beforehand, so stopping tasks does not disturb it. The
  // result of each stop is ignored, and one failure does not keep the rest from being stopped.
  for (const auto& t : tasks)
    if (t["prefix"].asString() == prefix && CallerMaySee(request, t))
      poll.Stop(t["task_id"].asString(), true);
  response->SetSuccess(Json::Value());
}

namespace {

// The number a device name ends in ("eth12": 12); -1 when it ends in none.
long TrailingNumber(const std::string& device) {
  // Walks back over the digits at the end: for "eth12" i stops at 3 and the number is read from
  // "12".
  size_t i = device.size();
  while (i > 0 && device[i - 1] >= '0' && device[i - 1] <= '9') --i;
  // Nine digits are at most 999999999, which fits a 32-bit long, so std::stol cannot throw for
  // overflow. A longer number is treated like none, as is an empty name.
  if (i == device.size() || device.size() - i > 9) return -1;
  return std::stol(device.substr(i));
}

// Total memory of a host in KiB (the unit of "vmem_used"): its Host record's
// `ram_size`; 0 when unknown.
uint64_t GetHostTotalMemory(const std::string& host_id) {
  Json::Value obj;
  if (DB::Dashboard(DB::DashCate::Host, host_id).Get(obj, DB::_k::object) != 0) return 0;
  const Json::Value& v = obj[DB::_k::ram_size];
  // The sign is tested first because jsoncpp throws when a negative number is asked for as
  // unsigned. A value of 0 tells ApplyGuestFigures that no share can be computed.
  return v.isIntegral() && v.asInt64() > 0 ? v.asUInt64() : 0;
}

}  // namespace

// Adds one host's usage and network reports to the items GetGuest has built, and is called once
// per host that answered. `index` maps a guest id to its position in `guests`, so it has to match
// that array. A reported guest without an entry is logged and skipped, and a report of the wrong
// shape is ignored without affecting the other one.
void ClusterAPI::ApplyGuestFigures(const Json::Value& usage, const Json::Value& network,
                                   uint64_t total, const std::map<std::string, uint32_t>& connected,
                                   const std::map<std::string, Json::ArrayIndex>& index,
                                   Json::Value& guests) {
  if (usage.isObject() && usage["guests"].isArray()) {
    for (const auto& u : usage["guests"]) {
      const std::string id = u.get("guest_id", "").asString();
      auto it = index.find(id);
      if (it == index.end()) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to add usage info of guest[%s] in overview", kFile,
                      __LINE__, talvenor::LogText(id).c_str());
        continue;
      }
      Json::Value& g = guests[it->second];
      g["cpu_usage"] = u["vcpu_usage"];
      // A missing, non-integer or negative figure counts as 0.
      uint64_t used = u["vmem_used"].isIntegral() && u["vmem_used"].asInt64() > 0
                          ? u["vmem_used"].asUInt64()
                          : 0;
      // Guards the division below against an unknown total.
      if (total == 0) {
        talvenor::Log(LOG_ERR, "%s:%d Total memory of the host of guest[%s] unknown", kFile,
                      __LINE__, talvenor::LogText(id).c_str());
        g["ram_usage"] = 0;
      } else {
        // The share is in hundredths of a percent: 1048576 KiB used of 4194304 KiB gives 2500,
        // meaning 25 %. Multiplying first keeps the digits that integer division would drop; what
        // remains is rounded down.
        g["ram_usage"] = static_cast<Json::UInt64>(used * 10000 / total);
      }
    }
  }
  if (!network.isObject() || !network["guests"].isArray()) return;
  for (const auto& n : network["guests"]) {
    const std::string id = n.get("guest_id", "").asString();
    auto it = index.find(id);
    if (it == index.end()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to add network usage info of guest[%s] in overview",
                    kFile, __LINE__, talvenor::LogText(id).c_str());
      continue;
    }
    auto conn = connected.find(id);
    // Takes the card by value, because a status is added to it and the report itself is const.
    auto judge = [&](Json::Value card, long bit) {
      // The map holds 32 bits per guest, one per card, and shifting by 32 or more would be
      // undefined. With the value 5 (binary 101), cards 0 and 2 are connected and card 1 is not. A
      // card without a usable number, or a guest missing from the map, counts as connected.
      if (bit >= 0 && bit <= 31 && conn != connected.end()) {
        card["status"] = (conn->second >> bit) & 1u ? "connected" : "disconnected";
      } else {
        card["status"] = "connected";
      }
      guests[it->second]["nics"].append(card);
    };
    // Here the bit comes from the device name, so "eth1" is looked up as bit 1 whatever its place
    // in the list. When this array is present, "vnics" is not looked at.
    if (n["network"].isArray()) {
      for (const auto& card : n["network"]) {
        const std::string device = card.get("device", "").asString();
        // This entry would otherwise appear among the guest's cards.
        if (device == "total") continue;
        judge(card, TrailingNumber(device));
      }
    } else if (n["vnics"].isArray()) {
      // Cards listed in the guest's own order: card i is bit i.
      for (Json::ArrayIndex i = 0; i < n["vnics"].size(); ++i) judge(n["vnics"][i], i);
    }
  }
}

// Works in two passes: first an item is built for each guest from its stored record, with zero
// figures and no cards, then all hosts are asked for live usage, which ApplyGuestFigures writes
// into those items.
void ClusterAPI::GetGuest(APIRequest*, APIResponse* response) {
  const bool ready = UlvoTalvenor::IsDashboardReady();
  const std::string local = DB::DBLocalhostID();
  std::vector<std::string> guests, hosts;
  int rc = DB::DashCate::Guest.List(guests);
  if ((rc != 0 && rc != 2) || DB::DashCate::Host.List(hosts) != 0) {
    response->SetError(kErrStore, Json::Value());
    return;
  }
  Json::Value data(Json::objectValue);
  data["guests"] = Json::Value(Json::arrayValue);
  // With no guests there are no figures to fetch, so the hosts are not contacted.
  if (guests.empty()) {
    response->SetSuccess(data);
    return;
  }
  std::map<std::string, uint32_t> connected;
  UlvoTalvenor::GetGuestsConnectedMap(connected);
  std::map<std::string, Json::ArrayIndex> index;
  bool failed_read = false;
  for (const auto& id : guests) {
    DB::Dashboard guest(DB::DashCate::Guest, id);
    Json::Value record;
    if (guest.Get(record, DB::_k::object) != 0) {
      failed_read = true;
      continue;
    }
    std::string state;
    if (guest.Get(state, DB::_k::state) != 0) state = "off";
    state = UlvoTalvenor::GuestShownState(record, state);
    const std::string host_id = record.get(DB::_k::host_id, "").asString();
    const std::string repo_id = record.get(DB::_k::repository_id, "").asString();
    std::string status, type;
    UlvoTalvenor::GetGuestStateType(record, connected, id, state, status, type);
    Json::Value item(Json::objectValue);
    item["name"] = record.get(DB::_k::name, "");
    item["id"] = id;
    // These defaults remain for guests that no host reports on, such as those that are off or on a
    // host that did not answer.
    item["cpu_usage"] = 0;
    item["ram_usage"] = 0;
    item["nics"] = Json::Value(Json::arrayValue);
    item["type"] = type;
    const bool online = IsGuestStateOnline(state);
    // The first matching branch decides: running, then inaccessible, then healthy but not running,
    // shown as shutdown. What is left is a guest in trouble, and that branch alone adds the
    // reason, host name and repository name.
    if (online) {
      item["status"] = type == "warning" ? "warning" : "none";
      item["desc"] = "info";
    } else if (status == "inaccessible") {
      item["status"] = "inaccessible";
      item["desc"] = "info";
    } else if (type == "healthy") {
      item["status"] = "shutdown";
      item["desc"] = "info";
    } else {
      item["status"] = type;
      int reason = record.get(DB::_k::shutdownreasonvalue, 0).isIntegral()
                       ? record[DB::_k::shutdownreasonvalue].asInt()
                       : 0;
      // Reasons outside the cases below keep "info": 14 gives "poweron_fail", while 10 stays
      // "info".
      const char* desc = "info";
      if (reason == 5) desc = "repo_full";
      if (reason == 6) desc = "repo_crash";
      if (reason == 7) desc = "repo_offline";
      if (reason == 8) desc = "repo_unavail";
      if (reason == 9) desc = "host_offline";
      if (reason >= 12 && reason <= 16) desc = "poweron_fail";
      item["desc"] = desc;
      std::string host_name;
      UlvoQXC::Utils::GetHostNameById(host_id, host_name);
      item["host_name"] = host_name;
      Json::Value repo;
      // Stays empty when the repository record cannot be read; the guest is listed all the same.
      std::string repo_name;
      if (DB::Dashboard(DB::DashCate::Repository, repo_id).Get(repo, DB::_k::object) == 0)
        repo_name = repo.get(DB::_k::name, "").asString();
      item["repo_name"] = repo_name;
    }
    // Applied last so that it overrides the status chosen above. While the dashboard is not ready,
    // just the running guests of this host keep their own status: a running guest on another host
    // is shown as "host_freeze".
    if (!ready && (host_id != local || !online)) {
      item["status"] = "error";
      item["desc"] = "host_freeze";
    }
    // Taken before the append, when the array's size is the position the new item will get.
    index[id] = data["guests"].size();
    data["guests"].append(item);
  }
  if (failed_read) response->SetError(kErrStore, Json::Value());

  // Every host reports its running guests at once.
  Json::Value compound(Json::arrayValue);
  // The order counts: the replies are read below by position, result[0] as usage and result[1] as
  // network usage.
  for (const char* method : {"get_usage_list", "get_network_usage_list"}) {
    Json::Value call(Json::objectValue);
    call["api"] = "ULVO.QXC.Guest";
    call["version"] = 1;
    call["method"] = method;
    compound.append(call);
  }
  Json::Value params(Json::objectValue);
  params["compound"] = compound;
  params["mode"] = "parallel";
  UlvoQXC::MultiSender sender(hosts);
  UlvoQXC::MultiResponse replies =
      sender.process(MakeRequest("ULVO.Entry.Request", 1, "request", params));
  for (const auto& host : replies.getHostList()) {
    UlvoDRCore::Response r = replies.getResponse(host);
    // The guests of a host that failed keep the defaults set in the first pass.
    if (UlvoTalvenor::HasFail(r)) continue;
    Json::Value result = r.getDataField("result");
    // Memory shares are taken against the host that sent the report, not the host named in the
    // guest's record.
    ApplyGuestFigures(result[0]["data"], result[1]["data"], GetHostTotalMemory(host), connected,
                      index, data["guests"]);
  }
  response->SetSuccess(data);
}

// Lists the repositories from the store and asks each one's host for the volume's size, one after
// another, so the time taken grows with their number.
void ClusterAPI::GetRepo(APIRequest*, APIResponse* response) {
  const bool ready = UlvoTalvenor::IsDashboardReady();
  std::vector<std::string> repos;
  int rc = DB::DashCate::Repository.List(repos);
  if (rc != 0 && rc != 2) {
    response->SetError(kErrStore, Json::Value());
    return;
  }
  Json::Value data(Json::objectValue);
  data["repos"] = Json::Value(Json::arrayValue);
  for (const auto& id : repos) {
    DB::Dashboard repo(DB::DashCate::Repository, id);
    Json::Value obj, host;
    std::string state;
    // A repository with an unreadable record or state, or whose host record is unreadable, is left
    // out of the list; the summary in Get fails on such a read instead.
    if (repo.Get(obj, DB::_k::object) != 0 || repo.Get(state, DB::_k::state) != 0) continue;
    const std::string host_id = obj.get(DB::_k::host_id, "").asString();
    if (DB::Dashboard(DB::DashCate::Host, host_id).Get(host, DB::_k::object) != 0) continue;
    std::string status, type;
    UlvoTalvenor::GetStateType(UlvoTalvenor::kStateRepo, state, status, type);
    Json::Value item(Json::objectValue);
    item["id"] = id;
    item["name"] = obj.get(DB::_k::name, "");
    item["host_name"] = host.get(DB::_k::hostname, "");
    const std::string volume = obj.get(DB::_k::location_volume, "").asString();
    item["volume_path"] = volume;
    item["type"] = type;
    item["status"] = status;
    item["desc"] = "info";
    // A dashboard that is not ready overrides the repository's own state. Otherwise "online"
    // becomes "none" and the two failed states become "error" with the finer status as
    // description; the rest keep what GetStateType gave.
    if (!ready) {
      item["type"] = "error";
      item["status"] = "error";
      item["desc"] = "repo_freeze";
    } else if (state == "online") {
      item["status"] = "none";
    } else if (state == "inaccessible" || state == "crashed") {
      item["status"] = "error";
      item["desc"] = status;
    }
    Json::Value info;
    Json::Value ask(Json::objectValue);
    ask["volume_path"] = volume;
    // When the host gives no volume data, the repository is still listed, without "size" and
    // "used".
    if (UlvoTalvenor::GetVolumeInfo(host_id, ask, info)) {
      // Sizes may come as JSON numbers or as decimal text; anything else counts as 0.
      auto number = [](const Json::Value& v) -> uint64_t {
        if (v.isIntegral()) return v.asUInt64();
        if (v.isString()) return std::strtoull(v.asCString(), nullptr, 10);
        return 0;
      };
      const Json::Value& total = info["volume"]["size_total_byte"];
      uint64_t t = number(total), f = number(info["volume"]["size_free_byte"]);
      item["size"] = total;
      // Answered as text. A total of 100 with 30 free gives "70"; more free than total gives "0",
      // where the unsigned subtraction would wrap to a huge number.
      item["used"] = std::to_string(t >= f ? t - f : 0);
    }
    data["repos"].append(item);
  }
  response->SetSuccess(data);
}

// A failed step keeps its error: the answer is success only when the task
// id was forgotten and the staged file (for an upload) is gone.
void ClusterAPI::CleanEnv(APIRequest* request, APIResponse* response) {
  auto task_id = request->GetAndCheckString("task_id");
  auto get_ova_by = request->GetAndCheckString("get_ova_by");
  if (task_id.IsInvalid() || get_ova_by.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  const std::string id = task_id.Get();
  // With no id there is no registry entry to look up, so nothing is cleaned and the answer is
  // success.
  if (id.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d The TaskId for cleaning is empty. We trust the file does not exist.",
                  kFile, __LINE__);
    response->SetSuccess(Json::Value());
    return;
  }
  std::string path;
  // The path has to be fetched before the id is destroyed below, as the id is what leads to it.
  if (UlvoQXC::Utils::UploadTaskGetPathByTaskId(id, path) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get path from task id (%s)", kFile, __LINE__,
                  talvenor::LogText(id).c_str());
    response->SetError(kErrBadParam, Json::Value());
    return;
  }
  // A failure is noted instead of returned at once, so the file is still removed when forgetting
  // the id fails.
  bool failed = false;
  if (UlvoQXC::Utils::UploadTaskIdDestroy(id) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to destroy task id (%s)", kFile, __LINE__,
                  talvenor::LogText(id).c_str());
    failed = true;
  }
  // For any other source the file is left in place and just the task id is forgotten.
  if (get_ova_by.Get() == "upload") {
    struct stat st;
    // lstat looks at the entry itself, without following a symbolic link, as unlink does. A file
    // that is already gone is no failure, so cleaning may be repeated as far as the file is
    // concerned.
    bool exists = UlvoQXC::Utils::GrantPrivileges([&] { return lstat(path.c_str(), &st) == 0; });
    // Only a staged upload is removed: a registry entry naming any other
    // file is refused.
    if (exists && (!UlvoQXC::Utils::IsUploadedFile(path) ||
                   UlvoQXC::Utils::GrantPrivileges([&] { return unlink(path.c_str()); }) < 0)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to rm (%s).", kFile, __LINE__,
                    talvenor::LogText(path).c_str());
      failed = true;
    }
  }
  if (failed) {
    response->SetError(32768, Json::Value());
  } else {
    response->SetSuccess(Json::Value());
  }
}

}  // namespace TalvenorWebAPI

namespace UlvoTalvenor {

// Returns 0 when the peer cleared the task, -105 when the task is not the caller's, and -1 for
// other failures. ClusterAPI::ClearPollTask relies on -105 being the negated kErrPermission. An
// administrator costs one call to the peer, anyone else two.
int ClearPollTaskOnHost(const ULVO::APIRequest& caller, const std::string& host_id,
                        const std::string& task_id) {
  UlvoQXC::Sender sender(host_id);
  Json::Value params(Json::objectValue);
  params["task_id"] = task_id;
  if (!caller.IsAdmin()) {
    // The peer acts with the cluster's rights: check the owner here first.
    UlvoDRCore::Response view = sender.process(
        TalvenorWebAPI::MakeRequest("ULVO.Talvenor.Cluster", 1, "get_progress", params));
    // If the task cannot be looked up its owner is unknown, so a non-administrator's request stops
    // before anything is cleared.
    if (!view.isSuccess()) return -1;
    if (view.getDataField("owner").asString() != caller.GetLoginUserName()) return -105;
  }
  UlvoDRCore::Response r = sender.process(
      TalvenorWebAPI::MakeRequest("ULVO.Talvenor.Cluster", 1, "clear_poll_task", params));
  return r.isSuccess() ? 0 : -1;
}

}  // namespace UlvoTalvenor
