// What every front handler shares on the way of a request: the bad-parameter
// answer, the bad-response line, the mapping of cluster codes to front
// codes, password stripping and the compound-reply check.
//
// Lines that show requests or replies show them redacted (secrets masked).
//
// Thread safety: plain functions without state.
#pragma once

#include <json/json.h>

#include "drcore/request.h"
#include "webapi/webapi.h"

namespace TalvenorWebAPI {

// Front code of a bad parameter.
constexpr int kErrBadParam = 401;
// Front code of a cluster refused during an incompatible upgrade.
constexpr int kErrUpgrading = 407;

// Logs "<file>:<line> Bad parameters, request: <params>" with the request's
// whole parameter object redacted, and answers 401 with null data.
void AnswerBadParameters(const char* file, int line, const ULVO::APIRequest* request,
                         ULVO::APIResponse* response);

// Logs "<file>:<line> Bad response [<reply>]/ request [<request>]", both
// redacted.
void LogBadResponse(const char* file, int line, const UlvoDRCore::Response& reply,
                    const UlvoDRCore::Request& request);

// The front code for a cluster code: 507 becomes 407, others stay.
int MapClusterError(int code);

// Copies without the top-level "password" and "otp_code", or without the
// "password" and "otp_code" of every element of "hosts".
Json::Value StripPassword(const Json::Value& params);
Json::Value StripHostPasswords(const Json::Value& params);

}  // namespace TalvenorWebAPI

namespace UlvoTalvenor {

// True when a compound reply ("ULVO.Entry.Request" "request") is not usable:
// the reply failed, it has no "result" array, or any call in it failed.
bool HasFail(const UlvoDRCore::Response& reply);

}  // namespace UlvoTalvenor
