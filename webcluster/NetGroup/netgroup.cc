/*
 * Turns requests about one network into calls to the network library. The handlers check their
 * parameters first and answer 402 without calling the library when these are bad. A nonzero
 * library result becomes 411, with the library's error object where the call fills one. Success
 * carries no data, except for the count that PNetGet returns.
 */
#include "NetGroup/netgroup.h"

#include <syslog.h>

#include <string>

#include "qxc/network/network.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/reason.h"

namespace UlvoQXCWebAPI {
namespace {

constexpr const char* kSrc = "NetGroup/netgroup";

// The "network_id" parameter; false (402 answered, request logged) when it
// is missing or not a UUID.
bool NetworkId(ULVO::APIRequest* request, ULVO::APIResponse* response, std::string* id) {
  // On false the response is already complete, so callers must return at once without setting
  // another answer. The id is written only on success, and then it is a valid UUID.
  auto param =
      request->GetAndCheckString("network_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID);
  if (param.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", kSrc, __LINE__,
                  talvenor::RedactedText(request->GetParam("")).c_str());
    response->SetError(402, Json::Value());
    return false;
  }
  *id = param.Get();
  return true;
}

}  // namespace

void NetworkAPI::NicDelete(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  // Reads the id itself instead of using NetworkId, so that either bad parameter leads to the same
  // single log line and 402.
  auto id = request->GetAndCheckString("network_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID);
  auto nics = request->GetAndCheckArray("nics");
  if (id.IsInvalid() || nics.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", kSrc, __LINE__,
                  talvenor::RedactedText(request->GetParam("")).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  Json::Value error;
  // Only the array as a whole is checked above; its entries go to the library as they came.
  if (UlvoQXC::NetworkDoNicDel(id.Get(), nics.Get(), error) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d NetworkNicDelete failed", kSrc, __LINE__);
    response->SetError(411, error);
    return;
  }
  response->SetSuccess(Json::Value());
}

void NetworkAPI::ChangeVlan(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  std::string id;
  if (!NetworkId(request, response, &id)) return;
  Json::Value error;
  // Only the id is handed on; no VLAN value is read from the request here.
  if (UlvoQXC::NetworkChangeVlan(id, error) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d NetworkChangeVlan failed", kSrc, __LINE__);
    response->SetError(411, error);
    return;
  }
  response->SetSuccess(Json::Value());
}

void NetworkAPI::FailOver(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  std::string id;
  if (!NetworkId(request, response, &id)) return;
  std::string why;
  if (UlvoQXC::NetworkFailOver(id, &why) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d NetworkFailOver failed", kSrc, __LINE__);
    // The caller shows the host's own words, not this layer's.
    if (!why.empty()) talvenor::SetReason(why);
    // The error data stays null here; the library's text, when there is one, has gone to SetReason
    // instead.
    response->SetError(411, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

void NetworkAPI::PNetGet(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  std::string id;
  if (!NetworkId(request, response, &id)) return;
  Json::Value count;
  if (UlvoQXC::VNicPNetRefCntGet(id, count) != 0) {
    // The id can be logged as it is, because NetworkId let only a UUID through.
    talvenor::Log(LOG_ERR, "%s:%d Failed to get PnetCnt for %s", kSrc, __LINE__, id.c_str());
    response->SetError(411, Json::Value());
    return;
  }
  response->SetSuccess(count);
}

void NetworkAPI::PNetRemove(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  std::string id;
  if (!NetworkId(request, response, &id)) return;
  // As in the other handlers, any nonzero result counts as failure, whether negative or positive.
  if (UlvoQXC::VNicPNetRemove(id) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to remove %s", kSrc, __LINE__, id.c_str());
    response->SetError(411, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

}  // namespace UlvoQXCWebAPI
