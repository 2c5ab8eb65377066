/*
 * Checks a list of network interfaces against a rule file and answers the messages the rules give
 * for them. A request passes three gates in order: its parameters (402), loading the rules and
 * applying them (411 for either). The rules are loaded again for each request, so nothing is kept
 * between calls.
 */
#include "NetGroup/sriov.h"

#include <syslog.h>

#include <set>
#include <string>
#include <vector>

#include "qxc/network/sriov.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoQXCWebAPI {
namespace {

constexpr const char* kSrc = "NetGroup/sriov";

}  // namespace

void NetworkSRIOVAPI::Validate(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto nics = request->GetAndCheckArray("nics");
  auto version =
      request->GetAndCheckString("pelmo_version", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  std::vector<std::string> list;
  // An array holding anything but strings converts to nothing, like [].
  if (nics.IsInvalid() || version.IsInvalid() ||
      !UlvoQXC::Utils::JsArrayToVector(nics.Get(), list) || list.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", kSrc, __LINE__,
                  talvenor::RedactedText(request->GetParam("")).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  UlvoQXC::PelmoSRIOVBlacklistRuleSet rules;
  if (rules.Load(UlvoQXC::kPelmoSRIOVBlacklistFile) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to load rule set", kSrc, __LINE__);
    response->SetError(411, Json::Value());
    return;
  }
  // The set drops repeated messages and sorts the rest, so two interfaces that give the same text
  // produce one entry.
  std::set<std::string> messages;
  if (rules.Validate(list, version.Get(), messages) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to validate rule set", kSrc, __LINE__);
    response->SetError(411, Json::Value());
    return;
  }
  Json::Value result(Json::objectValue);
  // Made an array before the loop, so that a list without complaints answers [] and not null.
  result["error_msgs"] = Json::Value(Json::arrayValue);
  for (const auto& m : messages) result["error_msgs"].append(m);
  response->SetSuccess(result);
}

}  // namespace UlvoQXCWebAPI
