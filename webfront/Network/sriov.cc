/*
 * Validates a switch's interfaces by reading its network group record, sending one validate
 * request per host named under nics, and merging the error messages the hosts return into a single
 * list. The request carries the host's interface ids, reduced to a plain string array by NicIds,
 * together with the given version. Parameter and record errors end the call before a host is
 * contacted.
 */
#include "Network/sriov.h"

#include <syslog.h>

#include <set>
#include <string>

#include "Utils/road.h"
#include "qxc/store/dashboard.h"
#include "qxc/peer/sender.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace TalvenorWebAPI {
namespace {

namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;

constexpr char kFile[] = "Network/SRIOV";
// Answered both when the record cannot be read and when its nics field is missing or not an
// object; the log line tells the two apart.
constexpr int kErrRecord = 403;

// The interface ids of one host's entry: the member names of an object
// (ascending), the strings of an array; nothing for anything else.
Json::Value NicIds(const Json::Value& entry) {
  Json::Value ids(Json::arrayValue);
  if (entry.isObject()) {
    for (const auto& name : entry.getMemberNames()) ids.append(name);
  } else if (entry.isArray()) {
    for (const auto& v : entry) {
      // Non-string elements are dropped, so ["eth0", 3] yields ["eth0"].
      if (v.isString()) ids.append(v);
    }
  }
  return ids;
}

}  // namespace

void NetworkSRIOVAPI::Validate(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto network = request->GetAndCheckString("network_id", ULVO::PARAM_REQUIRED,
                                            UlvoQXC::Utils::isUUID);
  auto version = request->GetAndCheckString("pelmo_version", ULVO::PARAM_REQUIRED,
                                            UlvoQXC::Utils::IsNotEmpty);
  Json::Value result(Json::objectValue);
  result["error_msgs"] = Json::Value(Json::arrayValue);
  if (network.IsInvalid() || version.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  Json::Value obj;
  if (DB::Dashboard(DB::DashCate::NetworkGroup, network.Get()).Get(obj, K::object) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get netgroup by id [%s]", kFile, __LINE__,
                  talvenor::LogText(network.Get()).c_str());
    response->SetError(kErrRecord, Json::Value());
    return;
  }
  if (!obj.isObject() || !obj.isMember(K::nics) || !obj[K::nics].isObject()) {
    talvenor::Log(LOG_ERR, "%s:%d Netgroup corrupt [%s]", kFile, __LINE__,
                  talvenor::LogText(talvenor::JsonToString(obj), 4096).c_str());
    response->SetError(kErrRecord, Json::Value());
    return;
  }
  // nics is keyed by host, so its member names are the hosts to ask.
  const Json::Value& nics = obj[K::nics];
  UlvoQXC::MultiSender sender;
  const auto hosts = nics.getMemberNames();
  for (const auto& host : hosts) {
    UlvoDRCore::Request rq;
    rq.setAPI("ULVO.QXC.Network.SRIOV");
    rq.setVersion(1);
    rq.setMethod("validate");
    rq.addParam("nics", NicIds(nics[host]));
    rq.addParam("pelmo_version", version.Get());
    sender.addHostRequest(host, rq);
  }
  // The set merges equal texts from several hosts and sorts them: "B" and "A" from one host and
  // "A" from another give ["A","B"].
  std::set<std::string> messages;
  // A switch without hosts skips the send and answers an empty error_msgs array.
  if (!hosts.empty()) {
    UlvoQXC::MultiResponse replies = sender.process();
    if (!replies.isSuccess()) replies.logBadResponse();
    for (const auto& host : replies.getHostList()) {
      UlvoDRCore::Response r = replies.getResponse(host);
      // A host whose answer failed adds no messages and does not fail the call.
      if (!r.isSuccess()) continue;
      const Json::Value msgs = r.getDataField("error_msgs");
      if (!msgs.isArray()) continue;
      for (const auto& m : msgs) {
        if (m.isString()) messages.insert(m.asString());
      }
    }
  }
  for (const auto& m : messages) result["error_msgs"].append(m);
  response->SetSuccess(result);
}

}  // namespace TalvenorWebAPI
