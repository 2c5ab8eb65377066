/*
 * Answers web requests that list, inspect, edit, add and remove cluster hosts, and tells whether
 * hosts can go. Reads come from the dashboard store; changes go out as internal requests, by
 * LocalCall or by a Sender to the host concerned, and their error codes are translated to front
 * codes. Add and Remove_v2 check the whole request first and then start a polling task, which
 * takes the hosts one by one and publishes a status list indexed like the request. An add stops at
 * the first failure, while a removal collects failures and goes on unless the cluster is
 * upgrading. CheckDeletable changes nothing: it gathers what stands against a removal and records
 * the reason in words.
 */
#include "Host/host.h"

#include <syslog.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Utils/front_core.h"
#include "Utils/road.h"
#include "qxc/cluster/cluster_init.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/records.h"
#include "qxc/web/front_support.h"
#include "qxc/services/host_state.h"
#include "qxc/failover/liveness.h"
#include "qxc/storage/repo_support.h"
#include "qxc/resources/reservation.h"
#include "qxc/peer/sender.h"
#include "qxc/cluster/membership.h"
#include "qxc/cluster/upgrade.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "cred/cred.h"
#include "talvenor/log.h"
#include "talvenor/reason.h"

namespace TalvenorWebAPI {
namespace {

namespace DB = UlvoQXC::DB;
using ULVO::APIRequest;
using ULVO::APIResponse;

constexpr char kFile[] = "Host/host.cc";
// 403 is also written as a literal below for failed store reads, so this code alone does not tell
// a caller which step failed.
constexpr int kErrNoClusterSize = 403;
constexpr int kErrAddrWithMany = 622;
constexpr int kErrLocalHost = 607;
constexpr int kErrRemoveList = 408;
// A host joins over https, with its certificate's confirmed fingerprint.
constexpr int kErrJoinInsecure = 630;
// The host showed another certificate than the confirmed one.
constexpr int kErrJoinPeerMismatch = 631;

// Parameters as they may be shown in a log line (no secrets).
std::string ShownHosts(const APIRequest* request) {
  // The passwords are taken out while the request is still JSON, before it becomes text and is cut
  // to 4096. Use this, not the raw request, wherever a request with a "hosts" list is logged.
  return talvenor::LogText(
      talvenor::RedactedText(StripHostPasswords(request->GetParam(""))), 4096);
}

// Logs a failed local call with its request stripped of secrets.
void LogBadStripped(int line, const UlvoDRCore::Response& reply, const UlvoDRCore::Request& rq) {
  // A copy, so stripping it leaves the request itself intact. The line number comes from the
  // caller, so the log points at the failed call and not at this helper.
  Json::Value shown = rq.toJson();
  if (shown["params"].isObject()) shown["params"] = StripPassword(shown["params"]);
  talvenor::Log(LOG_ERR, "%s:%d Bad response [%s]/ request [%s]", kFile, line,
                talvenor::LogText(talvenor::RedactedText(reply.toJson()), 4096).c_str(),
                talvenor::LogText(talvenor::RedactedText(shown), 4096).c_str());
}

// True when a host entry carries what member add needs.
bool HostEntryValid(const Json::Value& h) {
  // Must stay first: JsonCpp's operator[] with a key throws on a value that is neither an object
  // nor null, such as a number or an array in the "hosts" list.
  if (!h.isObject()) return false;
  // `h` is const, so a missing key reads as null and inserts nothing. One test thus rejects
  // absent, wrongly typed and empty fields. WrapperHostAdd relies on this when it calls asString
  // on them unchecked.
  for (const char* k : {"name", "ip", "protocol", "username", "password"}) {
    if (!h[k].isString() || h[k].asString().empty()) return false;
  }
  // The port may be left out; WrapperHostAdd then sends 0. When given, it must be a whole number
  // from 0 to 65535, so 65536 and -1 are refused, while JsonCpp also counts a real such as 8443.0
  // as integral.
  const Json::Value& port = h["port"];
  if (!port.isNull() && !port.isIntegral()) return false;
  if (port.isIntegral() && (port.asInt64() < 0 || port.asInt64() > 65535)) return false;
  // Optional, and empty strings pass. For the fingerprint just the type is settled here; Add
  // itself demands one that can be parsed.
  for (const char* k : {"otp_code", "model", "package_volume_path", "fingerprint"}) {
    if (!h[k].isNull() && !h[k].isString()) return false;
  }
  // Member add takes the volumes as an array of paths.
  const Json::Value& volumes = h["volume_paths"];
  // Absent or null is accepted and later sent as an empty list. A single path given as a plain
  // string is refused, as is an array with one element that is not a string.
  if (!volumes.isNull()) {
    if (!volumes.isArray()) return false;
    for (const auto& v : volumes)
      if (!v.isString()) return false;
  }
  return true;
}

// First progress list of an add. Its entries keep the order of `hosts`, since WrapperHostAdd
// updates them by index. The model is optional, hence the type test that name and ip do not need
// after HostEntryValid.
Json::Value HostAddStatus(const Json::Value& hosts) {
  Json::Value status(Json::objectValue);
  status["hosts"] = Json::Value(Json::arrayValue);
  for (const auto& h : hosts) {
    Json::Value e(Json::objectValue);
    e["name"] = h["name"].asString();
    e["model"] = h["model"].isString() ? h["model"].asString() : "";
    e["ip"] = h["ip"].asString();
    e["status"] = "waiting";
    e["status_type"] = "healthy";
    status["hosts"].append(e);
  }
  return status;
}

// The member-add error: front code, cluster-log lines and error data.
void AnswerMemberAddError(const APIRequest* request, const UlvoDRCore::Response& reply,
                          const Json::Value& params, bool add, const std::string& name,
                          APIResponse* response) {
  const std::string user = request->GetLoginUserName();
  const char* n = name.c_str();
  auto line = [&](int prio, const std::string& text) {
    // The finished text is passed as an argument to "%s". It already contains the host name, so
    // using it as the format would let a percent sign in the name be read as a conversion.
    UlvoQXC::ClusterLogAdd(user, prio, "%s", text.c_str());
  };
  auto fmt = [&](const char* f) {
    std::string out(f);
    // Replaces only the first "%s" and leaves a text without one unchanged. With the name "node2",
    // "Failed to import the host [%s]" becomes "Failed to import the host [node2]".
    size_t at = out.find("%s");
    if (at != std::string::npos) out.replace(at, 2, n);
    return out;
  };
  const int E = UlvoQXC::kClusterLogError;
  // These parameters are sent back to the client as error data in several cases, and they hold the
  // password used to join. Use `stripped` there, never `params`.
  Json::Value stripped = StripPassword(params);
  // Some cases below add "hostname" to this value. JsonCpp throws when a key is set on a string or
  // an array, so an error message that is not an object is replaced by an empty one.
  Json::Value err_obj = reply.getErrMsg().isObject() ? reply.getErrMsg() : Json::Value(Json::objectValue);
  // The case labels are codes of member_add, the numbers given to SetError are front codes. `add`
  // selects the wording only in some cases; it does not change the front code.
  switch (reply.getErrCode()) {
    case 506:
      line(E, fmt(add ? "Failed to add the host [%s] because nxo version is incompatible."
                      : "Failed to import the host [%s] because nxo version is incompatible."));
      response->SetError(627, stripped);
      break;
    case 507:
      // Built by hand and not with `fmt`, because the bracket names the operation here and not the
      // host.
      line(E, std::string("Incompatible operation [") + (add ? "add host" : "import host") +
                  "]. Please upgrade to a compatible NXO version and try again.");
      response->SetError(kErrUpgrading, Json::Value());
      break;
    case 508:
      line(E, fmt(add ? "Failed to add the host [%s] to the cluster because the number of hosts in "
                        "the cluster has reached the maximum limit."
                      : "Failed to import the host [%s] to the cluster because the number of "
                        "hosts in the cluster has reached the maximum limit."));
      response->SetError(601, Json::Value());
      break;
    case 514:
      line(E, fmt("Failed to add the host [%s] to the cluster because Virtual Machine and High "
                  "Availability cannot be used together."));
      response->SetError(612, Json::Value());
      break;
    case 516:
      line(E, fmt("Failed to import the host [%s] to the cluster because there are virtual "
                  "machines running on this host or using this host as the storage."));
      err_obj["hostname"] = name;
      response->SetError(617, err_obj);
      break;
    case 517:
      line(E, fmt("Failed to add the host [%s] because Open vSwitch cannot be enabled."));
      err_obj["hostname"] = name;
      response->SetError(618, err_obj);
      break;
    case 524:
      line(E, fmt("Failed to add the host [%s] because the network setting between hosts blocks "
                  "the service availability."));
      response->SetError(625, reply.getErrMsg());
      break;
    // The one case in which the host did join and just its storage failed. Hence two log lines, a
    // success and an error. The answer is still an error, so WrapperHostAdd stops and later hosts
    // are not tried.
    case 700:
      line(UlvoQXC::kClusterLogInfo,
           fmt("The host [%s] has been successfully added to the cluster."));
      line(E, fmt("Failed to create storage on the host [%s] because there is existing data of "
                  "the virtual machine(s)."));
      response->SetError(613, stripped);
      break;
    case 1005:
      line(E, fmt("Failed to add the host [%s] because there is insufficient space for package "
                  "installation."));
      response->SetError(1301, stripped);
      break;
    // member_add makes its own check of protocol and fingerprint. Add refuses the same with the
    // same front code before the task starts, but with a "reason" in the data that this path does
    // not set.
    case 530:
      line(E, fmt("Failed to add the host [%s] because a host joins over HTTPS only, with the "
                  "SHA-256 fingerprint of its certificate confirmed."));
      err_obj["hostname"] = name;
      response->SetError(kErrJoinInsecure, err_obj);
      break;
    case 531:
      line(E, fmt("Failed to add the host [%s] because it showed a certificate other than the "
                  "one whose fingerprint was confirmed."));
      err_obj["hostname"] = name;
      response->SetError(kErrJoinPeerMismatch, err_obj);
      break;
    case 1006:
      line(E, fmt("Failed to add the host [%s] because the Havrik package is not running."));
      response->SetError(1302, stripped);
      break;
    // Codes without a case end here as 600, so a new member_add code needs its own case before the
    // user sees a more exact cause.
    default:
      line(E, fmt(add ? "Failed to add the host [%s] to the cluster."
                      : "Failed to import the host [%s] to the cluster."));
      response->SetError(600, stripped);
  }
}

void WrapperHostAdd(APIRequest* request, APIResponse* response) {
  // Add lets only "add" and "import" through, so false means import here. The host entries are
  // likewise used without further checks because HostEntryValid passed them.
  const bool add = request->GetParam("type").asString() == "add";
  const Json::Value hosts = request->GetParam("hosts");
  const std::string user = request->GetLoginUserName();
  Json::Value status = HostAddStatus(hosts);
  response->SetSuccess(status);

  // Add accepts "addr" only in a cluster of one host. The address is changed before the first
  // join, and a failure here ends the task with no host added.
  if (request->HasParam("addr")) {
    const std::string addr = request->GetParam("addr").asString();
    Json::Value p(Json::objectValue);
    p["addr"] = addr;
    UlvoDRCore::Request rq = MakeRequest("ULVO.QXC.Cluster.Member", 1, "cluster_ip_update", p);
    UlvoDRCore::Response reply = LocalCall(*request, rq);
    if (!reply.isSuccess()) {
      LogBadResponse(kFile, __LINE__, reply, rq);
      UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError, "Failed to update cluster IP to [%s].",
                             addr.c_str());
      talvenor::Log(LOG_ERR, "%s:%d Failed to update cluster ip to [%s]", kFile, __LINE__,
                    talvenor::LogText(addr).c_str());
      response->SetError(621, Json::Value());
      return;
    }
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogInfo, "Cluster IP is updated to [%s].",
                           addr.c_str());
    // The change of address has to settle before member_add is called, so the task waits for the
    // host to be ready again. If that fails the new address stays in place and no host is added.
    Json::Value w(Json::objectValue);
    w["timeout"] = 100;
    rq = MakeRequest("ULVO.QXC.Cluster.Member", 1, "wait_host_ready", w);
    reply = LocalCall(*request, rq);
    if (!reply.isSuccess()) {
      LogBadResponse(kFile, __LINE__, reply, rq);
      UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError, "Failed to wait host ready.");
      talvenor::Log(LOG_ERR, "%s:%d Failed to wait host ready after change cluster ip to [%s][%d]",
                    kFile, __LINE__, talvenor::LogText(addr).c_str(), 100);
      response->SetError(412, Json::Value());
      return;
    }
  }

  // One join at a time, ending at the first failure. With three hosts of which the second fails,
  // the first is a member, the third was not tried, and the response is the error of the second.
  for (Json::ArrayIndex i = 0; i < hosts.size(); ++i) {
    const Json::Value& h = hosts[i];
    const std::string name = h["name"].asString();
    // Changed in `status` first and then published: SetSuccess has to be called again after a
    // change for the response to show it.
    status["hosts"][i]["status"] = add ? "adding" : "importing";
    response->SetSuccess(status);
    Json::Value p(Json::objectValue);
    p["hostname"] = name;
    p["addr"] = h["ip"].asString();
    // Optional values are filled with 0 or an empty string, so member_add finds these keys
    // whatever the client left out.
    p["port"] = h["port"].isIntegral() ? h["port"].asInt() : 0;
    p["protocol"] = h["protocol"].asString();
    p["username"] = h["username"].asString();
    p["password"] = h["password"].asString();
    p["otp_code"] = h["otp_code"].isString() ? h["otp_code"].asString() : "";
    p["fingerprint"] = h["fingerprint"].isString() ? h["fingerprint"].asString() : "";
    if (add) {
      // An entry without volumes asks for none (the joining host needs the
      // list); without a package volume member add picks one itself.
      p["volume_paths"] = h["volume_paths"].isArray() ? h["volume_paths"]
                                                      : Json::Value(Json::arrayValue);
      if (h["package_volume_path"].isString()) p["package_volume_path"] = h["package_volume_path"];
    } else {
      // An import sends no volumes, even when the entry names some; this flag is what tells
      // member_add apart from an add.
      p["import"] = true;
    }
    UlvoDRCore::Request rq = MakeRequest("ULVO.QXC.Cluster", 1, "member_add", p);
    UlvoDRCore::Response reply = LocalCall(*request, rq);
    if (!reply.isSuccess()) {
      // Used instead of LogBadResponse because this request carries the host's password, which
      // must not reach the log.
      LogBadStripped(__LINE__, reply, rq);
      AnswerMemberAddError(request, reply, p, add, name, response);
      talvenor::Log(LOG_ERR, "%s:%d Failed to add member", kFile, __LINE__);
      return;
    }
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogInfo,
                           add ? "The host [%s] has been successfully added to the cluster."
                               : "The host [%s] has been successfully imported to the cluster.",
                           name.c_str());
    // Becomes visible with the next round's SetSuccess. After the last host there is none, and the
    // empty success below replaces the list.
    status["hosts"][i]["status"] = "finish";
  }
  response->SetSuccess(Json::Value());
}

// Choices of a removal that travel from Remove_v2 into its task and on to "disjoin". The defaults
// equal those Remove_v2 uses when a parameter is absent. The single-host Remove sends neither.
struct RemoveHostOptions {
  bool reserve_repo_data = false;
  bool remain_operational = false;
};

// Joins texts with ", "; `unique` keeps each once, in first-seen order.
std::string JoinNames(const Json::Value& names, bool unique) {
  std::vector<std::string> seen;
  std::string out;
  if (!names.isArray()) return out;
  for (const auto& v : names) {
    // An element that is not a string is shown as its JSON text, so the number 5 appears as 5.
    // asString would throw if the element were an object or an array.
    std::string s = v.isString() ? v.asString() : talvenor::JsonToString(v);
    // For ["a", "b", "a"] the result is "a, b" with `unique` and "a, b, a" without. A std::set
    // would also drop repeats but would sort the names.
    if (unique) {
      bool dup = false;
      for (const auto& x : seen) dup = dup || x == s;
      if (dup) continue;
      seen.push_back(s);
    }
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// Body of the task started by Remove_v2. Hosts are removed in request order; a refusal is noted in
// `errors` and the next host is tried, since one host's guests say nothing about another's.
void WrapperHostRemove(APIRequest* request, APIResponse* response, RemoveHostOptions options) {
  const std::string user = request->GetLoginUserName();
  const Json::Value hosts = request->GetParam("hosts");
  Json::Value errors(Json::arrayValue);
  Json::Value status(Json::objectValue);
  status["hosts"] = Json::Value(Json::arrayValue);
  for (const auto& h : hosts) {
    Json::Value e(Json::objectValue);
    e["host_id"] = h["host_id"].asString();
    e["name"] = h["name"].asString();
    e["status"] = "removing";
    e["status_type"] = "healthy";
    status["hosts"].append(e);
  }
  // The status list is built in full and published before the first "disjoin", so that the task
  // shows all hosts while that call blocks.
  response->SetSuccess(status);
  const int E = UlvoQXC::kClusterLogError;
  for (Json::ArrayIndex i = 0; i < hosts.size(); ++i) {
    const std::string id = hosts[i]["host_id"].asString();
    const std::string name = hosts[i]["name"].asString();
    Json::Value p(Json::objectValue);
    p["hostid"] = id;
    p["reserve_repo_data"] = options.reserve_repo_data;
    p["remain_operational"] = options.remain_operational;
    UlvoDRCore::Request rq = MakeRequest("ULVO.QXC.Cluster", 1, "disjoin", p);
    // Set explicitly for the task's removals; Remove sends the same method with the request's
    // default timeout.
    rq.setTimeout(660);
    UlvoDRCore::Response reply = LocalCall(*request, rq);
    if (reply.isSuccess()) {
      // Done only after the host has left, since a refused removal must keep its permission
      // settings. A failure is logged and no more: the host is out of the cluster by now, so the
      // removal still counts as done.
      if (UlvoQXC::gaResourceDelete(DB::_k::host, id) < 0) {
        talvenor::Log(LOG_ERR,
                      "%s:%d Failed to delete permission settings of host[%s] from all advanced "
                      "user.",
                      kFile, __LINE__, talvenor::LogText(id).c_str());
      }
      UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogInfo,
                             "The host [%s] has been successfully removed from the cluster.",
                             name.c_str());
      status["hosts"][i]["status"] = "finish";
      response->SetSuccess(status);
      continue;
    }
    LogBadResponse(kFile, __LINE__, reply, rq);
    // Codes of "disjoin" on the left, front codes in AppendError. Remove maps the same codes in
    // its own switch, so a new code has to be added in both places.
    switch (reply.getErrCode()) {
      // The one refusal that ends the task at once. An upgrade concerns the whole cluster and not
      // this host, so the rest are not tried and the answer is kErrUpgrading instead of the
      // collected list.
      case 507:
        UlvoQXC::ClusterLogAdd(user, E,
                               "Incompatible operation [%s]. Please upgrade to a compatible NXO "
                               "version and try again.",
                               "remove host");
        response->SetError(kErrUpgrading, Json::Value());
        return;
      case 510:
        UlvoQXC::ClusterLogAdd(user, E,
                               "Failed to remove the host [%s] from the cluster because there are "
                               "some operating virtual machines.",
                               name.c_str());
        UlvoTalvenor::AppendError(name, 608, errors);
        break;
      case 518:
        UlvoQXC::ClusterLogAdd(user, E,
                               "Failed to remove the host [%s] from the cluster because the number "
                               "of hosts in the cluster has reached the minimum limit required.",
                               name.c_str());
        UlvoTalvenor::AppendError(name, 619, errors);
        break;
      // The guests come from the error message when it is an object with an array in it; otherwise
      // the list is empty and the brackets in the log stay blank. The log gets the names as sent,
      // the error data gets each once.
      case 1500: {
        Json::Value msg = reply.getErrMsg();
        Json::Value guests = msg.isObject() && msg["guests"].isArray() ? msg["guests"]
                                                                       : Json::Value(Json::arrayValue);
        UlvoQXC::ClusterLogAdd(user, E,
                               "Failed to remove the host [%s] from the cluster because it serves "
                               "as the host of some HA-enabled virtual machines [%s].",
                               name.c_str(), JoinNames(guests, false).c_str());
        UlvoTalvenor::AppendError(name, JoinNames(guests, true), 610, errors);
        break;
      }
      case 1505:
        UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogWarning,
                               "Failed to remove the host [%s] from the cluster because the "
                               "cluster needs at least three hosts while HA is enabled.",
                               name.c_str());
        UlvoTalvenor::AppendError(name, 626, errors);
        break;
      default:
        UlvoQXC::ClusterLogAdd(user, E, "Failed to remove the host [%s] from the cluster.",
                               name.c_str());
        UlvoTalvenor::AppendError(name, 606, errors);
    }
  }
  // One refusal is enough for an error, even when other hosts were removed. With three hosts of
  // which the second still runs guests (510), the first and third are gone and the answer is 408
  // with a single entry, code 608.
  if (!errors.empty()) {
    response->SetError(kErrRemoveList, errors);
  } else {
    response->SetSuccess(Json::Value());
  }
}

}  // namespace

// Everything is checked before the task starts, in this order: parameters, type, cluster size
// against "addr", the host entries, then protocol and fingerprint. Nothing has changed in the
// cluster when one of these refuses.
void HostAPI::Add(APIRequest* request, APIResponse* response) {
  auto type = request->GetAndCheckString("type", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  auto hosts = request->GetAndCheckArray("hosts", ULVO::PARAM_REQUIRED);
  auto addr = request->GetAndCheckString("addr", ULVO::PARAM_OPTIONAL, UlvoQXC::Utils::IsNotEmpty);
  if (type.IsInvalid() || hosts.IsInvalid() || addr.IsInvalid()) {
    // Logged here and not through AnswerBadParameters, because the request holds host passwords
    // and needs ShownHosts.
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", kFile, __LINE__,
                  ShownHosts(request).c_str());
    response->SetError(kErrBadParam, Json::Value());
    return;
  }
  if (type.Get() != "add" && type.Get() != "import") {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters: Unknown type[%s]", kFile, __LINE__,
                  talvenor::LogText(type.Get()).c_str());
    response->SetError(kErrBadParam, Json::Value());
    return;
  }
  unsigned size = 0;
  // A size of 0 stands for a failed read, since this host itself would count. The lambda stores
  // the value as it tests it, so `size` holds the last reading when Retry ends.
  if (!UlvoQXC::Utils::Retry(10, 3, [&] { return (size = UlvoQXC::QXCSizeCluster()) != 0; })) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get cluster size", kFile, __LINE__);
    response->SetError(kErrNoClusterSize, Json::Value());
    return;
  }
  const bool has_addr = addr.IsSet();
  // A lone host must give "addr" and a larger cluster must not. Size 1 without it is a bad
  // parameter, size 3 with it is 622, and the other two combinations pass.
  if ((size == 1 && !has_addr) || (size > 1 && has_addr)) {
    talvenor::Log(LOG_ERR,
                  "%s:%d Bad parameters, cluster size is [%d] and request: [%s], it may be "
                  "because cluster busy",
                  kFile, __LINE__, static_cast<int>(size), ShownHosts(request).c_str());
    response->SetError(size == 1 ? kErrBadParam : kErrAddrWithMany, Json::Value());
    return;
  }
  const Json::Value& list = hosts.Get();
  // All entries are checked before one is used, so a malformed third entry cannot leave the first
  // two already joined.
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    if (!HostEntryValid(list[i])) {
      talvenor::Log(LOG_ERR, "%s:%d Bad parameters in host[%u], request: %s", kFile, __LINE__, i,
                    ShownHosts(request).c_str());
      response->SetError(kErrBadParam, Json::Value());
      return;
    }
  }
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    // The join hands the host the cluster's secrets: refused at once, before
    // any change, when they could reach another host than the one meant.
    std::string pin;
    // The comparison is exact, so "HTTPS" is refused too. NormalizeFingerprint serves as a test
    // here: `pin` is dropped and the task sends the fingerprint as the client wrote it.
    if (list[i]["protocol"].asString() != "https" || !list[i]["fingerprint"].isString() ||
        !ULVO::NormalizeFingerprint(list[i]["fingerprint"].asString(), &pin)) {
      talvenor::Log(LOG_ERR, "%s:%d Refused host[%u]: not https with a certificate fingerprint",
                    kFile, __LINE__, i);
      // Names the first host that fails the test; the ones after it are not looked at.
      Json::Value why(Json::objectValue);
      why["hostname"] = list[i]["name"].asString();
      why["reason"] =
          "a host joins over https only, with the SHA-256 fingerprint of its certificate "
          "given as \"fingerprint\" (its apihost prints it at its start and logs it on that "
          "host: read it there, not over the network)";
      response->SetError(kErrJoinInsecure, why);
      return;
    }
  }
  ULVO::APIPolling poll;
  poll.SetRequest(request);
  poll.SetGroupAttr("admin");
  poll.SetRemoveAttr(false);
  poll.SetPrefixAttr(kHostAddPrefix);
  // The wrapper reads the hosts, type and address again from the request. The checks above are
  // what allow it to convert them without testing.
  poll.StartTask(response, WrapperHostAdd);
}

// Removes one host and answers when that is done, without a task or cluster-log lines. Use
// Remove_v2 for several hosts or for its two options.
void HostAPI::Remove(APIRequest* request, APIResponse* response) {
  auto host_id =
      request->GetAndCheckString("host_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  if (host_id.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  // The host serving this request cannot remove itself; it is refused before "disjoin" is sent.
  if (host_id.Get() == DB::DBLocalhostID()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to remove host[%s]: local host.", kFile, __LINE__,
                  talvenor::LogText(host_id.Get()).c_str());
    response->SetError(kErrLocalHost, Json::Value());
    return;
  }
  Json::Value p(Json::objectValue);
  p["hostid"] = host_id.Get();
  UlvoDRCore::Request rq = MakeRequest("ULVO.QXC.Cluster", 1, "disjoin", p);
  UlvoDRCore::Response reply = LocalCall(*request, rq);
  if (reply.isSuccess()) {
    response->SetSuccess(Json::Value());
    return;
  }
  LogBadResponse(kFile, __LINE__, reply, rq);
  // The general failure, kept when no case below matches.
  int code = 606;
  switch (reply.getErrCode()) {
    case 507: code = kErrUpgrading; break;
    case 510: code = 608; break;
    case 518: code = 619; break;
    case 1500: code = 610; break;
    case 1505: code = 626; break;
  }
  response->SetError(code, Json::Value());
}

// Checks the whole list and then leaves the removals to WrapperHostRemove as a task, so a bad
// entry at the end refuses the request before the first host is touched.
void HostAPI::Remove_v2(APIRequest* request, APIResponse* response) {
  auto hosts = request->GetAndCheckArray("hosts", ULVO::PARAM_REQUIRED);
  auto reserve = request->GetAndCheckBool("reserve_repo_data", ULVO::PARAM_OPTIONAL);
  auto remain = request->GetAndCheckBool("remain_operational", ULVO::PARAM_OPTIONAL);
  if (hosts.IsInvalid() || reserve.IsInvalid() || remain.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  RemoveHostOptions options;
  options.reserve_repo_data = reserve.Get(false);
  options.remain_operational = remain.Get(false);
  const std::string local = DB::DBLocalhostID();
  for (const auto& h : hosts.Get()) {
    // A missing or wrongly typed id becomes an empty string and then fails the UUID test, so
    // malformed entries need no branch of their own. The name is optional because it is used for
    // messages only.
    const std::string id = h.isObject() && h["host_id"].isString() ? h["host_id"].asString() : "";
    const std::string name = h.isObject() && h["name"].isString() ? h["name"].asString() : "";
    if (!UlvoQXC::Utils::isUUID(id)) {
      talvenor::Log(LOG_ERR, "%s:%d Bad parameters, [%s] is not a valid UUID.", kFile, __LINE__,
                    talvenor::LogText(id).c_str());
      response->SetError(kErrBadParam, Json::Value());
      return;
    }
    if (id == local) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to remove host[%s]: local host.", kFile, __LINE__,
                    talvenor::LogText(id).c_str());
      // The error data is the name from the request, so the client can tell which of several hosts
      // was the local one.
      response->SetError(kErrLocalHost, name);
      return;
    }
  }
  ULVO::APIPolling poll;
  poll.SetRequest(request);
  poll.SetGroupAttr("admin");
  poll.SetRemoveAttr(false);
  poll.SetPrefixAttr(kHostRemovePrefix);
  // The options are captured by value: the task can run on after this function has returned, when
  // a reference to the local variable would dangle.
  poll.StartTask(response, [options](APIRequest* rq, APIResponse* rs) {
    WrapperHostRemove(rq, rs, options);
  });
}

namespace {

// The host object of `host_id`, or 403.
bool ReadHostObject(const std::string& host_id, Json::Value& obj, APIResponse* response) {
  // On failure the response is already set, so callers just return. A record that is not a JSON
  // object counts as unreadable, because the callers look up fields in it and JsonCpp throws on
  // other types.
  if (DB::Dashboard(DB::DashCate::Host, host_id).Get(obj, DB::_k::object) == 0 && obj.isObject())
    return true;
  response->SetError(403, Json::Value());
  return false;
}

// The stored host limit; -1 when it is unreadable or not a whole number.
int MaxHostNum() {
  std::string text;
  if (DB::Dashboard(DB::DashCate::ClusterController, DB::kSkipPath)
          .Get(text, DB::_k::max_size_cluster) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get cluster size limit", kFile, __LINE__);
    return -1;
  }
  // Nine digits at most, so the largest value, 999999999, fits in an int and std::stoi cannot
  // throw. "2147483648" has ten digits and gives -1. The digit test below also turns down signs
  // and spaces.
  if (text.empty() || text.size() > 9) return -1;
  for (char ch : text)
    if (ch < '0' || ch > '9') return -1;
  return std::stoi(text);
}

}  // namespace

// Works in two passes: stored data for each host first, then, unless the caller declines, live
// state and free figures added to the same entries.
void HostAPI::List(APIRequest* request, APIResponse* response) {
  auto realtime = request->GetAndCheckBool("show_realtime_data", ULVO::PARAM_OPTIONAL);
  if (realtime.IsInvalid()) {
    response->SetError(kErrBadParam, Json::Value());
    return;
  }
  // Read once, so that all hosts of one answer are judged by the same readiness.
  const bool ready = UlvoTalvenor::IsDashboardReady();
  std::vector<std::string> ids;
  // An empty list is an error here, since a running cluster has at least the host that answers.
  // HAAPI::ListHost treats it as a valid result.
  if (DB::DashCate::Host.List(ids) != 0 || ids.empty()) {
    response->SetError(403, Json::Value());
    return;
  }
  Json::Value data(Json::objectValue);
  data["hosts"] = Json::Value(Json::arrayValue);
  // Kept parallel to `ids` and to data["hosts"]: index i is the same host in all three. The second
  // pass relies on this and need not read the objects again.
  std::vector<Json::Value> objects;
  for (const auto& id : ids) {
    Json::Value obj;
    // One unreadable host fails the whole answer. Skipping it would shift the indexes and show a
    // cluster with too few hosts.
    if (!ReadHostObject(id, obj, response)) return;
    Json::Value e(Json::objectValue);
    e["host_id"] = id;
    e["model"] = obj.get(DB::_k::model_name, "");
    e["cpu_num"] = obj.get(DB::_k::cpu_cores, 0);
    e["cpu_pin_num"] = obj.get(DB::_k::cpu_pin_num, 0);
    e["name"] = obj.get(DB::_k::hostname, "");
    data["hosts"].append(e);
    objects.push_back(obj);
  }
  // Frozen when the dashboard is not ready or an incompatible upgrade is under way. Only the value
  // 1 counts as such an upgrade; other results of the query do not freeze the view.
  data["is_freeze"] = !ready || UlvoQXC::QXCIsIncompatibleUpgrading() == 1;
  data["max_host_num"] = MaxHostNum();
  // Live data is the default: a request without the parameter goes on to the second pass.
  if (!realtime.Get(true)) {
    response->SetSuccess(data);
    return;
  }
  // Versions and free figures as each member publishes them with its
  // heartbeat (qxc/failover/liveness.h).
  std::map<std::string, std::string> os_states, os_versions, pkg_states, pkg_versions;
  UlvoQXC::QXCVersionStateGetAllHosts(os_states, os_versions);
  UlvoQXC::VirtPkgVersionStateGetAll(pkg_states, pkg_versions);
  // A host that has published nothing is absent from these maps. It gets the unknown state or "-"
  // as its version instead of failing the list.
  auto find_or = [](const std::map<std::string, std::string>& m, const std::string& k,
                    const std::string& def) {
    auto it = m.find(k);
    return it == m.end() ? def : it->second;
  };
  for (Json::ArrayIndex i = 0; i < ids.size(); ++i) {
    Json::Value& e = data["hosts"][i];
    std::string state;
    if (DB::Dashboard(DB::DashCate::Host, ids[i]).Get(state, DB::_k::state) != 0) {
      response->SetError(403, Json::Value());
      return;
    }
    // While the dashboard is not ready the stored state is not relied on. A host with a published
    // version is taken as running, since versions come with the heartbeat; for the others
    // GetHostFreezeState decides.
    if (!ready) state = os_versions.count(ids[i]) ? std::string(UlvoQXC::kHostStateRunning)
                                                  : UlvoTalvenor::GetHostFreezeState(ids[i]);
    const std::string unknown = UlvoQXC::State::Version::unknown;
    const std::string q = find_or(os_states, ids[i], unknown);
    const std::string k = find_or(pkg_states, ids[i], unknown);
    // Of the package state `k` and the system state `q`, the one with the higher priority is
    // shown; on a tie it is `q`.
    const std::string version_state = UlvoTalvenor::CompareVersionStatePriority(k, q) > 0 ? k : q;
    // Decides which of the two states the user sees: the host's own state when the category is
    // kStateHost, otherwise the version state.
    const int cate = UlvoTalvenor::GetHostStateCate(state, version_state);
    std::string status, type;
    UlvoTalvenor::GetStateType(cate, cate == UlvoTalvenor::kStateHost ? state : version_state,
                               status, type);
    e["status"] = status;
    e["status_type"] = type;
    e["version"] = find_or(os_versions, ids[i], "-");
    e["package_version"] = find_or(pkg_versions, ids[i], "-");
    Json::Value fig;
    if (UlvoQXC::HostFiguresGet(ids[i], fig) == 0) {
      // Published in MiB, returned in KiB: 2048 becomes 2097152. Zero or less is returned as -1,
      // the same value as for a host without figures. The CPU figures differ: a negative one
      // becomes 0, so -3 free cores read as none free.
      const int64_t mem = fig.get("free_ram_mib", 0).asInt64();
      e["free_ram_size_for_guest"] = static_cast<Json::Int64>(mem > 0 ? mem * 1024 : -1);
      e["free_cpu_core"] = std::max(0, fig.get("free_cpu_core", 0).asInt());
      e["free_cpu_pin"] = std::max(0, fig.get("free_cpu_pin", 0).asInt());
    } else {
      // No figures were published, so -1 marks them as unknown; for CPU this is distinct from 0,
      // which means none free.
      e["free_ram_size_for_guest"] = -1;
      e["free_cpu_core"] = -1;
      e["free_cpu_pin"] = -1;
    }
    Json::Value ip_list(Json::arrayValue);
    // The list holds one address, or none when the record has no management address.
    if (objects[i].isMember(DB::_k::management_ip)) ip_list.append(objects[i][DB::_k::management_ip]);
    e["ipList"] = ip_list;
  }
  response->SetSuccess(data);
}

void HostAPI::GetResource(APIRequest* request, APIResponse* response) {
  auto host_id = request->GetAndCheckString("host_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID);
  if (host_id.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  Json::Value obj;
  if (!ReadHostObject(host_id.Get(), obj, response)) return;
  Json::Value data(Json::objectValue);
  // Returned as stored: a record without the field gives null here, whereas List puts 0 in its
  // place.
  data["cpu_num"] = obj[DB::_k::cpu_cores];
  response->SetSuccess(data);
}

void HostAPI::GetSetting(APIRequest* request, APIResponse* response) {
  auto host_id = request->GetAndCheckString("host_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID);
  if (host_id.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  Json::Value obj;
  if (!ReadHostObject(host_id.Get(), obj, response)) return;
  Json::Value data(Json::objectValue);
  // As in GetResource there is no default, so null tells the client that no pin count is stored,
  // which differs from a stored 0.
  data["cpu_pin_num"] = obj[DB::_k::cpu_pin_num];
  response->SetSuccess(data);
}

// Without "cpu_pin_num" nothing is forwarded, so the host keeps its value.
void HostAPI::Set(APIRequest* request, APIResponse* response) {
  auto host_id = request->GetAndCheckString("host_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID);
  auto pins = request->GetAndCheckInt("cpu_pin_num", ULVO::PARAM_OPTIONAL);
  if (host_id.IsInvalid() || pins.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  // Needed for the log lines, and fetched before the request goes out so that an id without a host
  // is refused while nothing has changed.
  std::string name;
  if (!UlvoQXC::Utils::GetHostNameById(host_id.Get(), name)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get host name by id [%s]", kFile, __LINE__,
                  talvenor::LogText(host_id.Get()).c_str());
    response->SetError(403, Json::Value());
    return;
  }
  Json::Value p(Json::objectValue);
  if (pins.IsSet()) p["cpu_pin_num"] = pins.Get();
  UlvoDRCore::Request rq = MakeRequest("ULVO.QXC.Cluster.Member", 1, "set", p);
  // Sent to the host being edited and not through LocalCall, because the threads are reserved on
  // that host.
  UlvoQXC::Sender sender(host_id.Get());
  UlvoDRCore::Response reply = sender.process(rq);
  const std::string user = request->GetLoginUserName();
  if (reply.isSuccess()) {
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogInfo,
                           "The host [%s] has been successfully edited.", name.c_str());
    response->SetSuccess(Json::Value());
    return;
  }
  LogBadResponse(kFile, __LINE__, reply, rq);
  // 521 is a failed reservation of CPU threads and has its own code, so the user knows that the
  // pin count was the obstacle. Other failures share 413.
  if (reply.getErrCode() == 521) {
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                           "Failed to edit the host [%s] due to failure when reserving cpu threads.",
                           name.c_str());
    response->SetError(623, Json::Value());
  } else {
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError, "Failed to edit the host [%s].",
                           name.c_str());
    response->SetError(413, Json::Value());
  }
}

void HostAPI::GetTmpToken(APIRequest* request, APIResponse* response) {
  auto host_id = request->GetAndCheckString("host_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID);
  if (host_id.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  // Checked before anything is sent, so a user who is not an administrator causes no token to be
  // created on the other host.
  if (!request->IsAdmin()) {
    talvenor::Log(LOG_WARNING, "%s:%d Temporary token refused to user %s", kFile, __LINE__,
                  talvenor::LogText(request->GetLoginUserName()).c_str());
    response->SetError(105, Json::Value());
    return;
  }
  Json::Value p(Json::objectValue);
  // The address comes from the web server's environment and not from a parameter, so the caller
  // cannot name a different one.
  p["remote_user_ip"] = request->GetEnv("REMOTE_ADDR");
  UlvoDRCore::Request rq = MakeRequest("ULVO.QXC.Cluster.Member", 1, "create_user_tmp_token", p);
  UlvoQXC::Sender sender(host_id.Get());
  UlvoDRCore::Response reply = sender.process(rq);
  // A success without data is treated as a failure, because there would be no token to return.
  if (reply.isSuccess() && reply.hasData()) {
    response->SetSuccess(reply.getData());
    return;
  }
  LogBadResponse(kFile, __LINE__, reply, rq);
  response->SetError(616, Json::Value());
}

namespace {

// Every record object of a category by id; false when the store fails.
bool AllObjects(const DB::DashCate& cate, std::map<std::string, Json::Value>& out) {
  std::vector<std::string> ids;
  int rc = cate.List(ids);
  // 2 means that the category is empty, which is a valid result with nothing added. Other codes
  // are failures, after which `out` may be partly filled and must not be used.
  if (rc != 0 && rc != 2) return false;
  for (const auto& id : ids) {
    Json::Value obj;
    // One unreadable record fails the call. CheckDeletable draws conclusions from what is absent,
    // and a skipped record could hide a guest that stands in the way.
    if (DB::Dashboard(cate, id).Get(obj, DB::_k::object) != 0) return false;
    out[id] = obj;
  }
  return true;
}

// Names of records ("" ids skipped); false when one cannot be read.
bool NameList(const DB::DashCate& cate, const std::set<std::string>& ids, Json::Value& names) {
  names = Json::Value(Json::arrayValue);
  for (const auto& id : ids) {
    Json::Value obj;
    if (DB::Dashboard(cate, id).Get(obj, DB::_k::object) != 0) return false;
    // Hosts keep their name under another key than guests do. The names follow the order of the
    // ids in the set, not the alphabet, and a record without a name adds an empty string.
    names.append(obj.get(cate == DB::DashCate::Host ? DB::_k::hostname : DB::_k::name, ""));
  }
  return true;
}

// "[a], [b]": names of NameList, for a reason in words.
std::string Bracketed(const Json::Value& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "[" : ", [") + n.asString() + "]";
  return out;
}

}  // namespace

// Looks for obstacles in a fixed order and answers with the first that decides: 504 for a running
// guest when the cluster is deleted, 608 for a guest elsewhere with its disks here, 2203 for a
// plan that is syncing. What remains is gathered and answered as 609; with nothing found the
// result is a success without data.
void HostAPI::CheckDeletable(APIRequest* request, APIResponse* response) {
  auto hosts = request->GetAndCheckArray("hosts");
  auto type = request->GetAndCheckString("type", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  if (hosts.IsInvalid() || type.IsInvalid() ||
      (type.Get() != "remove_host" && type.Get() != "delete_cluster")) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  const bool remove = type.Get() == "remove_host";
  // Reachable hosts, in request order. The data a host holds in the
  // cluster store (guests in its repositories, replication plans from or
  // toward it, image copies) is counted for every named host, reachable or
  // not: its removal drops that data all the same, so the answer does not
  // depend on whether the host answers at the moment.
  std::vector<std::string> reachable, named;
  for (const auto& e : hosts.Get()) {
    const std::string id = e.isObject() ? e.get(DB::_k::host_id, "").asString() : "";
    DB::Dashboard rec(DB::DashCate::Host, id);
    std::string state;
    if (rec.Get(state, DB::_k::state) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get state of host [%s]", kFile, __LINE__,
                    talvenor::LogText(id).c_str());
      response->SetError(403, Json::Value());
      return;
    }
    // A host listed twice is kept once, so its plans are not checked twice. This comes before the
    // reachability tests, since `named` must hold unreachable hosts too.
    if (std::find(named.begin(), named.end(), id) == named.end()) named.push_back(id);
    if (state == "inaccessible") continue;
    Json::Value obj;
    if (rec.Get(obj, DB::_k::object) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get object of host [%s]", kFile, __LINE__,
                    talvenor::LogText(id).c_str());
      response->SetError(403, Json::Value());
      return;
    }
    // The stored state can be out of date, so a host not marked inaccessible must also answer on
    // its management address to count as reachable.
    if (UlvoQXC::Utils::isHostAlive(obj.get(DB::_k::management_ip, "").asString(), 1, 3))
      reachable.push_back(id);
  }
  auto is_reachable = [&](const std::string& id) {
    return std::find(reachable.begin(), reachable.end(), id) != reachable.end();
  };
  auto is_named = [&](const std::string& id) {
    return std::find(named.begin(), named.end(), id) != named.end();
  };
  // A lookup that fails ends the check: 403, the failure logged.
  auto refuse = [&](int line, const std::string& what) {
    talvenor::Log(LOG_ERR, "%s:%d %s", kFile, line, what.c_str());
    response->SetError(403, Json::Value());
  };
  // Every list below is read from one view of the store.
  DB::ReadSnapshot view({DB::DashCate::Guest, DB::DashCate::Repository, DB::DashCate::Image});
  std::map<std::string, Json::Value> guests, repos;
  // Decides the final answer: 609 if it holds a host, success if it is empty. The flags only
  // describe why, so code that sets one must also insert the host, or the finding is lost.
  std::set<std::string> holding;
  bool running_vm = false;
  if (!remove) {
    // Any guest online in the cluster keeps it; a guest whose state
    // cannot be read might be one.
    bool listed = AllObjects(DB::DashCate::Guest, guests);
    // The loop ends at the first guest found online or at the first unreadable state. An online
    // guest found first gives 504 even if a later state could not have been read, since one is
    // enough to keep the cluster.
    std::string busy;
    for (auto g = guests.begin(); listed && busy.empty() && g != guests.end(); ++g) {
      bool online = false;
      if (UlvoQXC::vgConfIsGuestOnline(g->first, online) != 0)
        listed = false;
      else if (online)
        busy = g->second.get(DB::_k::name, g->first).asString();
    }
    if (!listed) {
      talvenor::SetReason("the guests' states cannot be read: whether one still runs is unknown");
      return refuse(__LINE__, "Failed to list online guests");
    }
    if (!busy.empty()) {
      talvenor::SetReason("guest [" + busy +
                          "] runs: the cluster is deleted only once every guest is off");
      response->SetError(504, Json::Value());
      return;
    }
  } else {
    // A guest online on a host that stays, whose repository is on a host
    // that goes, blocks the removal.
    std::set<std::string> block_hosts, block_guests;
    bool listed =
        AllObjects(DB::DashCate::Guest, guests) && AllObjects(DB::DashCate::Repository, repos);
    for (auto g = guests.begin(); listed && g != guests.end(); ++g) {
      // Followed from guest to repository to host. A guest whose repository has no record leads to
      // no host and is passed over.
      auto r = repos.find(g->second.get(DB::_k::repository_id, "").asString());
      const std::string repo_host =
          r == repos.end() ? "" : r->second.get(DB::_k::host_id, "").asString();
      // Goes on only if the disks are on a leaving host and the guest is on a staying one. When
      // host A is removed, a guest on B with its disks on A blocks; one on A is dealt with further
      // down, and one with its disks on B does not matter. This comes before the online test,
      // which then runs for few guests.
      if (!is_reachable(repo_host) || is_reachable(g->second.get(DB::_k::host_id, "").asString()))
        continue;
      bool online = false;
      if (UlvoQXC::vgConfIsGuestOnline(g->first, online) != 0) {
        listed = false;
      } else if (online) {
        // Sets, so a host with several such guests is named once in the error.
        block_hosts.insert(repo_host);
        block_guests.insert(g->first);
      }
    }
    if (!listed) {
      talvenor::SetReason("the guests' states cannot be read: whether one runs from a "
                          "repository of these hosts is unknown");
      return refuse(__LINE__, "Failed to list guests which block remove hosts");
    }
    if (!block_hosts.empty()) {
      Json::Value data(Json::objectValue);
      if (!NameList(DB::DashCate::Host, block_hosts, data["hosts"]))
        return refuse(__LINE__, "Failed to get host name by id");
      if (!NameList(DB::DashCate::Guest, block_guests, data["guests"]))
        return refuse(__LINE__, "Failed to get guest name by id");
      talvenor::SetReason("guests " + Bracketed(data["guests"]) +
                          " run on other hosts with their disks in the repositories of " +
                          Bracketed(data["hosts"]) + ": power them off or move them first");
      // The same front code as a removal refused with 510, here with the hosts and guests as data
      // so the user knows what to power off or move.
      response->SetError(608, data);
      return;
    }
    // Hosts with a guest online on them.
    std::map<std::string, Json::Value> local;
    if (!AllObjects(DB::DashCate::Guest, local))
      return refuse(__LINE__, "Failed to list local guests running on hosts");
    // Unlike the block above, a guest running on a leaving host does not refuse at once: the host
    // is added to `holding` and the check goes on. The first online guest settles the matter for
    // that host, hence the break.
    for (const auto& h : reachable) {
      for (const auto& [gid, gobj] : local) {
        if (gobj.get(DB::_k::host_id, "").asString() != h) continue;
        bool online = false;
        if (UlvoQXC::vgConfIsGuestOnline(gid, online) != 0) {
          talvenor::SetReason("the state of guest [" + gobj.get(DB::_k::name, gid).asString() +
                              "] cannot be read: whether it runs on the host is unknown");
          return refuse(__LINE__, "Failed to check guest [" + talvenor::LogText(gid) + "] is online");
        }
        if (online) {
          holding.insert(h);
          running_vm = true;
          break;
        }
      }
    }
  }
  // Hosts whose repositories hold guests' disks.
  bool disks_held = false, images_held = false;
  // The host removal branch has already filled this map, and AllObjects only adds entries. Without
  // the clear, the list would mix two readings.
  repos.clear();
  std::map<std::string, Json::Value> guests_of_repos;
  bool guests_read = false;
  if (!AllObjects(DB::DashCate::Repository, repos))
    return refuse(__LINE__, "Failed to filter repos");
  for (const auto& [rid, robj] : repos) {
    const std::string host = robj.get(DB::_k::host_id, "").asString();
    // Tested by name and not by reachability: the disks are lost with the host whether or not it
    // answers.
    if (!is_named(host)) continue;
    // The guests, read again at the first repository kept.
    if (!guests_read && !AllObjects(DB::DashCate::Guest, guests_of_repos))
      return refuse(__LINE__, "Failed to enum guests on repo [" + talvenor::LogText(rid) + "]");
    // Makes the guest list be read once at most, and not at all when none of the named hosts has a
    // repository.
    guests_read = true;
    for (const auto& [gid, gobj] : guests_of_repos) {
      if (gobj.get(DB::_k::repository_id, "").asString() == rid) {
        holding.insert(host);
        disks_held = true;
        break;
      }
    }
  }
  // Replication: a host that is the source or the replica of a plan with a
  // DR repository holds data, and refuses while one of its plans syncs.
  bool replica_exist = false;
  for (const auto& h : named) {
    // `ids` holds the plans that touch the host, `replicated` those of them that have a DR
    // repository. Only the second kind counts below; a host with none is skipped without asking
    // about syncs.
    std::vector<std::string> ids, replicated;
    if (UlvoQXC::ReplicaIdsGetByHost(h, ids) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to list protect ids of host [%s].", kFile, __LINE__,
                    talvenor::LogText(h).c_str());
      response->SetError(403, Json::Value());
      return;
    }
    for (const auto& id : ids) {
      UlvoQXC::ReplicaMetaProxy proxy(id);
      if (proxy.Init({UlvoQXC::ReplicaMetaProxy::kEntryPlan}, "") == 0 &&
          proxy.IsExist(UlvoQXC::ReplicaMetaProxy::kEntryPlan, DB::_k::dr_repo_id)) {
        replicated.push_back(id);
      }
    }
    if (replicated.empty()) continue;
    // Anything but 0 refuses at once with 2203, and what was gathered in `holding` so far is not
    // reported. A sync ends by itself, so the user is told to try again.
    if (UlvoQXC::ReplicaSyncTaskNum(replicated) != 0) {
      Json::Value name;
      // Falls back to the id when the name cannot be read, so a failed lookup does not replace the
      // 2203 with another error.
      const std::string who = NameList(DB::DashCate::Host, {h}, name) ? Bracketed(name) : h;
      talvenor::SetReason("a replication plan of host " + who +
                          " is sending a snapshot: try again once it ends");
      response->SetError(2203, Json::Value());
      return;
    }
    holding.insert(h);
    replica_exist = true;
  }
  std::map<std::string, Json::Value> images;
  if (!AllObjects(DB::DashCate::Image, images))
    return refuse(__LINE__, "Failed to list all images");
  for (const auto& [iid, iobj] : images) {
    // The image's "repos" object is keyed by host id, so membership is enough to show that a copy
    // is there. The type is tested first because isMember throws on a value that is neither an
    // object nor null.
    for (const auto& h : named)
      if (iobj[DB::_k::repos].isObject() && iobj[DB::_k::repos].isMember(h)) {
        holding.insert(h);
        images_held = true;
      }
  }
  // For a cluster deletion this can be reached with an empty "hosts" list: the guests were checked
  // cluster-wide above and there is no host whose data could be held.
  if (holding.empty()) {
    response->SetSuccess(Json::Value());
    return;
  }
  Json::Value data(Json::objectValue);
  if (!NameList(DB::DashCate::Host, holding, data["hosts"])) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get host name by id", kFile, __LINE__);
    response->SetError(403, Json::Value());
    return;
  }
  // Running guests and replication get flags of their own. Disks and images are told apart only in
  // the reason text, so a client that reads just the data sees their hosts but not the cause.
  data["is_replica_exist"] = replica_exist;
  data["is_local_running_vm_exist"] = running_vm;
  std::string what;
  // Appends a phrase when its flag is set, with "; " between phrases. With running guests and
  // images the text is "guests run there; images are stored there".
  auto add = [&what](bool on, const char* words) {
    if (on) what += (what.empty() ? "" : "; ") + std::string(words);
  };
  add(running_vm, "guests run there");
  add(disks_held, "guests' disks are in its repositories");
  add(replica_exist, "a replication plan copies from or to it");
  add(images_held, "images are stored there");
  talvenor::SetReason("hosts " + Bracketed(data["hosts"]) + " hold what their removal takes away: " +
                      what);
  response->SetError(609, data);
}

}  // namespace TalvenorWebAPI
