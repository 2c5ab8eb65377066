// "ULVO.Talvenor.GuestProtect.Plan": the actions on an existing replication
// plan (delete, sync_stop, switchover, failover, reprotect, can_do), the
// speed test toward a DR repository and the plan list.
//
// Each action sends its "ULVO.QXC.GuestReplica" method to the host that
// serves the protection on the right site (failover: the DR site; delete:
// the DR site too after a failover), follows the cluster task it starts and
// writes the outcome to the cluster log in the user's name.
#include <syslog.h>

#include <map>
#include <string>
#include <vector>

#include "Protection/GuestPlan.h"
#include "drcore/request.h"
#include "drgroup/drgroup.h"
#include "drgroup/policy_bind.h"
#include "drgroup/policy_info.h"
#include "guestlib/front/front_guest.h"
#include "nxlib/nxlib.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/store/dashboard.h"
#include "qxc/guest/replica_info.h"
#include "qxc/storage/repo_support.h"
#include "qxc/peer/sender.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace TalvenorWebAPI {

using namespace guest_plan;

namespace {

constexpr const char* kReprotectSnapDesc = "Snapshot after reprotection";
// The file and key that lift the limit on replication plans (the cluster's
// create honours the same key).
constexpr const char* kPlanConf = "/usr/ulvo/etc/qxc/talvenor.conf";
constexpr const char* kSkipReplicaMax = "skip_replica_max";
constexpr int kReplicaLimit = 32;
// Plan status of a plan whose main host was lost.
constexpr int kStatusMainLost = 3;

std::string ProtectId(ULVO::APIRequest* request) {
  return request->GetAndCheckString("protect_id").Get(std::string());
}

// Sends a task-starting method and waits on its task: 0, the wait's code,
// or `refused` when the cluster refused the method or gave no task id.
int RunClusterTask(const char* method, const Json::Value& params, const std::string& host,
                   const std::string& protect_id, ULVO::APIResponse* response, Json::Value* result,
                   int refused) {
  UlvoDRCore::Response answer;
  if (!SendTaskRequest(method, params, host, answer)) return refused;
  return PollTaskHandler(protect_id, host, answer, response, result);
}

// True when a host of a multi-host request gave no answer at all (the
// sender's own failure: the host could not be reached or answered no
// web-API envelope), as opposed to an answer that is an error.
bool NoAnswer(const UlvoDRCore::Response& r) {
  if (r.isSuccess()) return false;
  if (!r.isValid()) return true;
  const int code = r.getErrCode();
  if (code != UlvoQXC::kSenderUnreachable && code != UlvoQXC::kSenderBadAnswer) return false;
  const Json::Value err = r.getErrMsg();
  return err.isObject() && err.isMember("reason") && err.isMember("host");
}

// Reads the protection's plan and op_report entries into `proxy` and the
// plan into `plan`; false (logged) when they cannot be read.
bool ReadPlan(Meta& proxy, const std::string& protect_id, Json::Value& plan) {
  if (proxy.Init({Meta::kEntryPlan, Meta::kEntryOpReport}, "") == 0 &&
      proxy.Get(Meta::kEntryPlan, plan, "") == 0)
    return true;
  talvenor::Log(LOG_ERR, "%s:%d Failed to get replica info of protection [%s]", kFile, __LINE__,
                protect_id.c_str());
  return false;
}

// The delete condition: the plan lost its main host (status 3) or was
// failed over; the DR site then holds the guest and is asked too.
bool DrSiteHoldsGuest(const Meta& proxy) {
  Json::Value status, op;
  proxy.Get(Meta::kEntryPlan, status, _k::status);
  proxy.Get(Meta::kEntryOpReport, op, _k::op_status);
  return (status.isIntegral() && status.asInt() == kStatusMainLost) ||
         (op.isString() && op.asString() == "failover");
}

// True when the plan's guest record is gone (a guest deleted while it kept
// its plan); false when it exists or cannot be read.
bool PlanGuestGone(const std::string& protect_id) {
  Json::Value plan, guest;
  if (DB::Dashboard(DB::DashCate::GuestReplica, protect_id).Get(plan, _k::object) != 0 ||
      !plan.isObject() || !plan[_k::guest_id].isString() ||
      !UlvoQXC::Utils::isUUID(plan[_k::guest_id].asString()))
    return false;
  return DB::Dashboard(DB::DashCate::Guest, plan[_k::guest_id].asString()).Get(guest,
                                                                                 _k::object) == 2;
}

// The hosts that serve the protection on `sites`, in that order (a site
// whose host is not found is left out); none is logged. With `orphans`, the
// main site of a plan whose guest is gone is this host (empty id): its main
// host was found through the guest, and the plan must still be deletable.
std::vector<std::string> SiteHosts(const std::string& protect_id, const std::vector<int>& sites,
                                   bool orphans = false) {
  std::vector<std::string> hosts;
  for (int site : sites) {
    Json::Value info(Json::objectValue);
    if (UlvoQXC::ReplicaInfoAppend(protect_id, UlvoQXC::kKeyProtect, site, info) == 0) {
      hosts.push_back(info["host_id"].asString());
    } else if (orphans && site == UlvoQXC::kSiteMain && PlanGuestGone(protect_id)) {
      talvenor::Log(LOG_WARNING,
                    "%s:%d The guest of protection [%s] is gone: this host deletes the plan",
                    kFile, __LINE__, protect_id.c_str());
      hosts.push_back("");
    }
  }
  if (hosts.empty())
    talvenor::Log(LOG_ERR, "%s:%d Failed to get host id of protection [%s].", kFile, __LINE__,
                  protect_id.c_str());
  return hosts;
}

// Replaces the cluster codes of a check's answer by front codes: "err" and
// each "err_info" member's "reason".
void MapCheckCodes(Json::Value& data) {
  if (!data.isObject()) return;
  if (data.isMember("err") && data["err"].isIntegral())
    data["err"] = GuestPlanAPI::PlanErrorMap(data["err"].asInt());
  if (data["err_info"].isObject())
    for (const std::string& name : data["err_info"].getMemberNames()) {
      Json::Value& item = data["err_info"][name];
      if (item.isObject() && item["reason"].isIntegral())
        item["reason"] = GuestPlanAPI::PlanErrorMap(item["reason"].asInt());
    }
}

bool HasErr(const Json::Value& data) {
  return data.isObject() && data.isMember("err") && !data["err"].isNull();
}

// The limit on replication plans: 32, or -1 when the settings lift it.
int ReplicaLimit() {
  char value[1024] = {0};
  const std::string file = talvenor::RootPath(kPlanConf);
  return NXLIBCFileGetKeyValue(file.c_str(), kSkipReplicaMax, value, sizeof(value), 0) < 1
             ? kReplicaLimit
             : -1;
}

}  // namespace

// ---- replication plan actions ----

namespace {
// Stop and switchover: both ask the main site's host.
void StopOrSwitch(ULVO::APIRequest* request, ULVO::APIResponse* response, bool stop) {
  const std::string protect_id = ProtectId(request);
  Json::Value params = AllParams(request);
  Json::Value info(Json::objectValue), names(Json::objectValue);
  int code = MainSiteNames(protect_id, params, info, names);
  if (code == 0)
    code = RunClusterTask(stop ? "stop" : "switchover", params, info["host_id"].asString(),
                          protect_id, response, nullptr, stop ? 1903 : 1904);
  const std::string guest = names["guest_name"].asString();
  const std::string repo = names["dr_repo_name"].asString();
  if (stop)
    LogOutcome(request, code, "Failed to stop replication of virtual machine [%s].",
               "The virtual machine [%s] stopped replication successfully.", guest);
  else
    LogOutcome(request, code,
               "Failed to do switchover of virtual machine [%s] to new replication source [%s].",
               "The virtual machine [%s] do switchover to new replication source [%s] "
               "successfully.",
               guest, repo);
  Answer(response, code, Json::Value());
}
}  // namespace

template <>
void GuestPlanAPI::wrapperSyncStop<GuestPlanAPI::kPlanReplica>(ULVO::APIRequest* request,
                                                                ULVO::APIResponse* response,
                                                                void*) {
  StopOrSwitch(request, response, true);
}

template <>
void GuestPlanAPI::wrapperSwitchover<GuestPlanAPI::kPlanReplica>(ULVO::APIRequest* request,
                                                                  ULVO::APIResponse* response,
                                                                  void*) {
  StopOrSwitch(request, response, false);
}

template <>
void GuestPlanAPI::wrapperFailover<GuestPlanAPI::kPlanReplica>(ULVO::APIRequest* request,
                                                                ULVO::APIResponse* response,
                                                                void*) {
  const std::string protect_id = ProtectId(request);
  Json::Value params = AllParams(request);
  Json::Value info(Json::objectValue), names(Json::objectValue), extra;
  int code = 0;
  Meta proxy(protect_id);
  // An absent extra_info (2) is accepted: the names then come from the store.
  const int loaded = proxy.Init({Meta::kEntryExtraInfo}, "");
  if (loaded != 0 && loaded != 2) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get extra_info of protection [%s]", kFile, __LINE__,
                  protect_id.c_str());
    code = 403;
  } else if (UlvoQXC::ReplicaInfoAppend(protect_id, UlvoQXC::kKeyProtect, UlvoQXC::kSiteDR,
                                        info) != 0) {
    code = 403;
  } else {
    params["guest_id"] = info["guest_id"];
    if (loaded == 0) proxy.Get(Meta::kEntryExtraInfo, extra, "");
    if (extra.isObject() && extra[_k::guest].isObject() && extra.isMember(_k::dr_repo_name)) {
      names["guest_name"] = extra[_k::guest][_k::name].asString();
      names["dr_repo_name"] = extra[_k::dr_repo_name].asString();
    } else if (PrepareLogNames(params, names) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to prepare log", kFile, __LINE__);
      code = 403;
    }
    if (code == 0)
      code = RunClusterTask("failover", params, info["host_id"].asString(), protect_id, response,
                            nullptr, 1905);
  }
  LogOutcome(request, code,
             "Failed to do failover of virtual machine [%s] to replication destination [%s].",
             "The virtual machine [%s] do failover to replication destination [%s] "
             "successfully.",
             names["guest_name"].asString(), names["dr_repo_name"].asString());
  Answer(response, code, Json::Value());
}

template <>
void GuestPlanAPI::wrapperReprotect<GuestPlanAPI::kPlanReplica>(ULVO::APIRequest* request,
                                                                 ULVO::APIResponse* response,
                                                                 void*) {
  auto new_main = request->GetAndCheckString("new_main_site", PARAM_REQUIRED, isUUID);
  auto data_sync = request->GetAndCheckBool("is_data_sync", PARAM_OPTIONAL);
  if (new_main.IsInvalid() || data_sync.IsInvalid())
    return BadParams(request, response, __LINE__, "Bad parameters");
  const std::string protect_id = ProtectId(request);
  Json::Value params = AllParams(request);
  Json::Value result(Json::objectValue), info(Json::objectValue);
  std::string guest_name, host_name;
  int code = 0;
  if (UlvoQXC::ReplicaInfoAppend(protect_id, UlvoQXC::kKeyProtect, UlvoQXC::kSiteMain, info) !=
      0) {
    code = 403;
  } else {
    params["guest_id"] = info["guest_id"];
    const std::string guest_id = info["guest_id"].asString();
    Json::Value guest, repo, host;
    if (!UlvoQXC::RecordNameGet(DB::DashCate::Guest, guest_id, guest_name) ||
        DB::Dashboard(DB::DashCate::Guest, guest_id).Get(guest, _k::object) != 0 ||
        !guest.isObject() ||
        DB::Dashboard(DB::DashCate::Repository, guest[_k::repository_id].asString())
                .Get(repo, _k::object) != 0 ||
        !repo.isObject() || !repo[_k::host_id].isString()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to prepare logs", kFile, __LINE__);
      code = 403;
    } else {
      // The repository name only serves as a check that the record is
      // readable: the DR repository's when the guest's repository host
      // becomes the main site again.
      std::string repo_name;
      bool repo_ok = repo[_k::name].isString();
      if (new_main.Get() == repo[_k::host_id].asString())
        repo_ok = UlvoQXC::RecordNameGet(DB::DashCate::Repository,
                                         info["dr_repo_id"].asString(), repo_name);
      if (!repo_ok ||
          DB::Dashboard(DB::DashCate::Host, new_main.Get()).Get(host, _k::object) != 0 ||
          !host.isObject() || !host[_k::hostname].isString()) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get name of repo or host [%s]", kFile, __LINE__,
                      new_main.Get().c_str());
        code = 403;
      } else {
        host_name = host[_k::hostname].asString();
        code = RunClusterTask("reprotect", params, info["host_id"].asString(), protect_id,
                              response, &result, 1906);
        if (code == 0) {
          UlvoQXC::ClusterLogAdd(User(request), UlvoQXC::kClusterLogInfo,
                                 "The virtual machine [%s] do reprotect from new replication "
                                 "source host [%s] successfully.",
                                 guest_name.c_str(), host_name.c_str());
          if (data_sync.Get(false))
            code = TakePlanSnapshot(guest_id, protect_id, kReprotectSnapDesc, User(request),
                                    response);
          if (code != 0) return response->SetError(code, Json::Value());
          return response->SetSuccess(result);
        }
      }
    }
  }
  UlvoQXC::ClusterLogAdd(User(request), UlvoQXC::kClusterLogError,
                         "Failed to do reprotect of virtual machine [%s] from new replication "
                         "source host [%s].",
                         guest_name.c_str(), host_name.c_str());
  response->SetError(code, Json::Value());
}

template <>
void GuestPlanAPI::wrapperDelete<GuestPlanAPI::kPlanReplica>(ULVO::APIRequest* request,
                                                              ULVO::APIResponse* response, void*) {
  const std::string protect_id = ProtectId(request);
  const bool polling = request->GetAndCheckBool("is_polling", PARAM_OPTIONAL).Get(true);
  Json::Value params = AllParams(request);
  Json::Value names(Json::objectValue), plan;
  bool deleted = false;
  Meta proxy(protect_id);
  if (ReadPlan(proxy, protect_id, plan)) {
    std::vector<int> sites;
    if (DrSiteHoldsGuest(proxy)) sites.push_back(UlvoQXC::kSiteDR);
    sites.push_back(UlvoQXC::kSiteMain);
    params["guest_id"] = plan[_k::guest_id];
    const std::vector<std::string> hosts = SiteHosts(protect_id, sites, true);
    if (!hosts.empty() && PrepareLogNames(params, names) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to prepare log", kFile, __LINE__);
    } else {
      // No host found (logged): nothing is asked and the delete fails.
      UlvoQXC::WebapiFunctor functor(kReplicaApi, 1);
      for (const std::string& host : hosts) {
        UlvoDRCore::Response answer;
        functor("delete", params, answer, host);
        if (!answer.isSuccess()) {
          talvenor::Log(LOG_ERR, "%s:%d Bad response [%s]", kFile, __LINE__,
                        talvenor::JsonToString(answer.getErrMsg()).c_str());
          continue;
        }
        if (!polling) {
          deleted = true;
          continue;
        }
        if (!answer.hasDataField("task_id")) continue;
        const int rc = PollTaskHandler(protect_id, host, answer, response, nullptr);
        if (rc != 0) {
          response->SetError(rc, Json::Value());
          break;
        }
        deleted = true;
      }
    }
  }
  // The record goes only with a plan deleted on some host: a plan that every
  // host kept stays listed, so that its delete can be tried again.
  if (deleted && UlvoQXC::ReplicaMetaRm(protect_id, UlvoQXC::kEntryWholeRecord) != 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to RmDir: GuestReplica/%s", kFile, __LINE__,
                  protect_id.c_str());
  const int code = deleted ? 0 : 1902;
  LogOutcome(request, code, "Failed to delete replication plan of virtual machine [%s].",
             "The virtual machine [%s] deleted replication plan successfully.",
             names["guest_name"].asString());
  Answer(response, code, Json::Value());
}

template <>
void GuestPlanAPI::wrapperCanDo<GuestPlanAPI::kPlanReplica>(ULVO::APIRequest* request,
                                                             ULVO::APIResponse* response, void*) {
  const std::string protect_id = ProtectId(request);
  const std::string action = request->GetAndCheckString("action").Get(std::string());
  std::vector<int> sites{action == "failover" ? UlvoQXC::kSiteDR : UlvoQXC::kSiteMain};
  Meta proxy(protect_id);
  Json::Value plan;
  if (!ReadPlan(proxy, protect_id, plan)) return response->SetError(403, Json::Value());
  Json::Value params = AllParams(request);
  params["guest_id"] = plan[_k::guest_id];
  if (action == "delete" && DrSiteHoldsGuest(proxy)) sites.push_back(UlvoQXC::kSiteDR);
  std::vector<std::string> hosts = SiteHosts(protect_id, sites, action == "delete");
  if (hosts.empty()) return response->SetError(403, Json::Value());
  // An empty host id names this host.
  for (std::string& h : hosts)
    if (h.empty()) h = DB::DBLocalhostID();
  response->SetSuccess(Json::Value());
  UlvoDRCore::Request rq;
  rq.setAPI(kReplicaApi);
  rq.setVersion(1);
  rq.setMethod("can_" + action);
  rq.addParam(params);
  UlvoQXC::MultiResponse replies = UlvoQXC::MultiSender(hosts).process(rq);
  bool answered = false;
  Json::Value best;
  for (const std::string& host : replies.getHostList()) {
    const UlvoDRCore::Response r = replies.getResponse(host);
    if (r.isSuccess()) {
      answered = true;
      Json::Value data = r.getData();
      if (data.isNull() || (data.isObject() && data.empty())) continue;
      MapCheckCodes(data);
      // A reason against, once answered, is not hidden by a later host's
      // answer without one.
      if (HasErr(best) && !HasErr(data)) continue;
      best = data;
      response->SetSuccess(best);
    } else if (NoAnswer(r)) {
      continue;
    } else {
      return response->SetError(PlanErrorMap(r.getErrCode()), Json::Value());
    }
  }
  if (!answered) response->SetError(413, Json::Value());
}

// ---- speed test ----

void GuestPlanAPI::TestSyncStat(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto guest = request->GetAndCheckString("guest_id", PARAM_REQUIRED, isUUID);
  if (guest.IsInvalid()) return BadParams(request, response, __LINE__, "Bad parameters");
  Json::Value info(Json::objectValue);
  if (UlvoQXC::ReplicaInfoAppend(guest.Get(), UlvoQXC::kKeyGuest, UlvoQXC::kSiteMain, info) != 0)
    return response->SetError(403, Json::Value());
  UlvoQXC::WebapiFunctor functor(kReplicaApi, 1);
  UlvoDRCore::Response answer;
  functor("test_sync_stat", AllParams(request), answer, info["host_id"].asString());
  if (answer.isSuccess()) return response->SetSuccess(answer.getData());
  response->SetError(PlanErrorMap(answer.getErrCode()), Json::Value());
}

// ---- plan list ----

void GuestPlanAPI::List(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto protect = request->GetAndCheckString("protect_id", PARAM_OPTIONAL, isUUID);
  auto additional = request->GetAndCheckArray("additional", PARAM_OPTIONAL);
  if (protect.IsInvalid() || additional.IsInvalid())
    return BadParams(request, response, __LINE__, "Bad parameters");
  const Json::Value extra = additional.Get(Json::Value(Json::arrayValue));
  Json::Value answer(Json::objectValue);
  answer["protect_ids"] = Json::Value(Json::arrayValue);

  std::vector<std::string> ids;
  if (protect.IsSet()) {
    ids.push_back(protect.Get());
  } else {
    // No record at all (2) is an empty list; a store that cannot be read is
    // an error, not a cluster without plans.
    const int rc = Meta::Ls(ids);
    if (rc != 0 && rc != 2) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to list the protections (%d)", kFile, __LINE__, rc);
      return response->SetError(1907, Json::Value());
    }
  }
  std::map<std::string, std::string> guests;  // protection id -> guest id
  for (const std::string& id : ids) {
    const std::string guest = UlvoQXC::GuestIdGetByAccessKey(id, UlvoQXC::kKeyProtect);
    if (guest.empty()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get guest id of protection [%s]", kFile, __LINE__,
                    id.c_str());
      return response->SetError(403, Json::Value());
    }
    guests[id] = guest;
  }
  const int limit = ReplicaLimit();
  const int snap_count = UlvoQXC::ReplicaTypeCount(0);
  const int replica_count = UlvoQXC::ReplicaTypeCount(1);
  if (snap_count < 0 || replica_count < 0) return response->SetError(1907, Json::Value());
  Json::Value policies(Json::objectValue);
  if (UlvoQXC::ProtectSnapPolicyInfo(ids, extra, policies) != 0)
    return response->SetError(1907, Json::Value());

  // Host id -> protections to ask it about.
  std::map<std::string, std::vector<std::string>> groups;
  const std::string self = DB::DBLocalhostID();
  bool per_site = false;
  for (const Json::Value& item : extra)
    if (item.isString() && (item.asString() == "plan_info" || item.asString() == "sync_report")) {
      per_site = true;
      break;
    }
  if (per_site) {
    std::map<std::string, bool> alive;
    if (UlvoQXC::Utils::CheckAllHostAlive(alive) != 0)
      return response->SetError(403, Json::Value());
    for (const auto& [id, guest] : guests) {
      for (int site : {UlvoQXC::kSiteMain, UlvoQXC::kSiteDR}) {
        Json::Value info(Json::objectValue);
        const int rc = site == UlvoQXC::kSiteMain
                           ? UlvoQXC::ReplicaInfoAppend(guest, UlvoQXC::kKeyGuest,
                                                        UlvoQXC::kSiteMain, info)
                           : UlvoQXC::ReplicaInfoAppend(id, UlvoQXC::kKeyProtect,
                                                        UlvoQXC::kSiteDR, info);
        std::string host = info["host_id"].asString();
        auto up = alive.find(host);
        if (rc != 0 || host.empty() || up == alive.end() || !up->second) host = self;
        groups[host].push_back(id);
      }
    }
  } else if (!ids.empty()) {
    groups[self] = ids;
  }

  Json::Value& list = answer["protect_ids"];
  UlvoQXC::WebapiFunctor functor(kReplicaApi, 1);
  for (const auto& [host, group] : groups) {
    Json::Value p(Json::objectValue);
    p["additional"] = extra;
    p["protect_ids"] = Json::Value(Json::arrayValue);
    for (const std::string& id : group) p["protect_ids"].append(id);
    UlvoDRCore::Response reply;
    functor("info", p, reply, host == self ? "" : host);
    if (!reply.isSuccess()) continue;
    const Json::Value reports = reply.getData();
    if (!reports.isObject()) continue;
    for (const std::string& id : reports.getMemberNames()) {
      const Json::Value& report = reports[id];
      if (!report.isObject()) continue;
      bool merged = false;
      for (Json::Value& element : list) {
        if (element["guest_id"].asString() != report["guest_id"].asString()) continue;
        element["plan_info"]["status"] =
            element["plan_info"]["status"].asInt() | report["plan_info"]["status"].asInt();
        merged = true;
        break;
      }
      if (merged) continue;
      Json::Value element = report;
      const Json::Value& policy = policies[id];
      element["schedule"] = report.isMember(_k::dr_repo_id) ? policy["schedule"]["replica"]
                                                            : policy["schedule"]["snapshot"];
      element["retention"] = policy["retention"];
      element["protect_id"] = id;
      list.append(element);
    }
  }
  answer["snap_count"] = snap_count;
  answer["replica_count"] = replica_count;
  answer["replica_limit"] = limit;
  response->SetSuccess(answer);
}

}  // namespace TalvenorWebAPI
