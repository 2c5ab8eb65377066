/*
 * Helpers around one cluster request: refusing bad input, logging a bad exchange, translating an
 * error code, copying JSON without credentials and judging a compound reply. They share no state
 * and do not call each other. The strip functions edit a copy, so the caller's value keeps its
 * passwords.
 */
#include "Utils/road.h"

#include <syslog.h>

#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace TalvenorWebAPI {

void AnswerBadParameters(const char* file, int line, const ULVO::APIRequest* request,
                         ULVO::APIResponse* response) {
  talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", file, line,
                talvenor::LogText(talvenor::RedactedText(request->GetParam("")), 4096).c_str());
  response->SetError(kErrBadParam, Json::Value());
}

void LogBadResponse(const char* file, int line, const UlvoDRCore::Response& reply,
                    const UlvoDRCore::Request& request) {
  talvenor::Log(LOG_ERR, "%s:%d Bad response [%s]/ request [%s]", file, line,
                talvenor::LogText(talvenor::RedactedText(reply.toJson()), 4096).c_str(),
                talvenor::LogText(talvenor::RedactedText(request.toJson()), 4096).c_str());
}

int MapClusterError(int code) { return code == 507 ? kErrUpgrading : code; }

Json::Value StripPassword(const Json::Value& params) {
  Json::Value copy = params;
  // JsonCpp's removeMember rejects arrays and scalars, so these come back as plain copies.
  // Removing an absent key does nothing.
  if (copy.isObject()) {
    copy.removeMember("password");
    copy.removeMember("otp_code");
  }
  return copy;
}

Json::Value StripHostPasswords(const Json::Value& params) {
  Json::Value copy = params;
  // isMember first: indexing a missing member would add it as null.
  if (copy.isObject() && copy.isMember("hosts") && copy["hosts"].isArray())
    for (Json::Value& host : copy["hosts"])
      if (host.isObject()) {
        host.removeMember("password");
        host.removeMember("otp_code");
      }
  return copy;
}

}  // namespace TalvenorWebAPI

namespace UlvoTalvenor {

bool HasFail(const UlvoDRCore::Response& reply) {
  if (!reply.isSuccess()) return true;
  // A non-const copy: operator[] below adds a null for a missing "result", which then fails
  // isArray.
  Json::Value data = reply.getData();
  if (!data.isObject() || !data["result"].isArray()) return true;
  if (data["has_fail"].isBool() && data["has_fail"].asBool()) return true;
  // A call without "success" counts as failed. An empty "result" passes, as the loop has nothing
  // to refuse.
  for (const Json::Value& call : data["result"])
    if (!call.isObject() || !call.get("success", false).asBool()) return true;
  return false;
}

}  // namespace UlvoTalvenor
