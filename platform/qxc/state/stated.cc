/*
 * Turns Get and Set into JSON requests holding act, key and val, and judges the answers by their
 * retcode. Both go through Call, which does the text round trip over the inherited Request, then
 * read what they need from the parsed reply.
 */
#include "qxc/state/stated.h"

#include "talvenor/json_util.h"

namespace UlvoQXC {
namespace State {

const char kStatedEndpoint[] = "ipc://@qxc-ipc-stated";
const char kStatedBroadcastEndpoint[] = "ipc://@qxc-ipc-broadcast-stated";

StatedConnection::StatedConnection() = default;
StatedConnection::~StatedConnection() = default;

std::string StatedConnection::Endpoint() const { return kStatedEndpoint; }

int StatedConnection::Call(const Json::Value& request, Json::Value* reply) {
  std::string text;
  if (Request(talvenor::JsonToString(request), &text) != 0) return -1;
  // Parsed into a local first, so *reply keeps its old content on every failure.
  Json::Value parsed;
  if (!talvenor::JsonParse(text, &parsed) || !parsed.isObject()) return -1;
  *reply = std::move(parsed);
  return 0;
}

namespace {

// The reply's "retcode" when it is an integer, else a value no caller
// treats as success.
int RetCode(const Json::Value& reply) {
  // A missing member reads as null here, so a reply without a retcode gives -1, as does the text
  // "0".
  const Json::Value& rc = reply["retcode"];
  return rc.isInt() ? rc.asInt() : -1;
}

}  // namespace

int StatedConnection::Get(const std::string& key, std::string& value, uint64_t* idx) {
  Json::Value req(Json::objectValue);
  req["act"] = kActGet;
  req["key"] = key;
  req["val"] = "";
  Json::Value reply;
  if (Call(req, &reply) != 0) return -1;
  int rc = RetCode(reply);
  // Tested before the general failure, so callers can tell an absent key from a failed call; a
  // retcode of 2 becomes -1.
  if (rc == 1) return 1;
  if (rc != 0) return -1;
  const Json::Value& val = reply["retval"];
  if (val.isString()) {
    value = val.asString();
  } else if (val.isObject()) {
    value = talvenor::JsonToString(val);
  } else {
    return -1;
  }
  // A missing or negative index is reported as 0 and the read still succeeds.
  if (idx) *idx = reply["retidx"].isUInt64() ? reply["retidx"].asUInt64() : 0;
  return 0;
}

int StatedConnection::Set(const std::string& key, const std::string& value, uint64_t* idx) {
  Json::Value req(Json::objectValue);
  req["act"] = kActSet;
  req["key"] = key;
  req["val"] = value;
  Json::Value reply;
  // Unlike in Get, a retcode of 1 is a plain failure here.
  if (Call(req, &reply) != 0 || RetCode(reply) != 0) return -1;
  if (idx) *idx = reply["retidx"].isUInt64() ? reply["retidx"].asUInt64() : 0;
  return 0;
}

}  // namespace State
}  // namespace UlvoQXC
