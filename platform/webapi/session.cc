#include "webapi/session.h"

#include <unistd.h>

#include "wire.h"

namespace ULVO {
namespace internal {
// The worker's channel to the front (task_store.cc); -1 in every other process.
int TaskCloseFd();
}  // namespace internal

namespace {

constexpr int kErrInternal = 100;

// One side request to the front while the current request is being served:
// {"session": ask} out, {"session_reply": answer} back. False when there is
// no front or the channel failed.
bool AskFront(const Json::Value& ask, Json::Value* answer) {
  int sock = internal::TaskCloseFd();
  if (sock < 0) return false;
  Json::Value msg(Json::objectValue);
  msg["session"] = ask;
  if (!apihost::SendMessage(sock, msg)) return false;
  Json::Value reply;
  int fd = -1;
  if (apihost::ReceiveMessage(sock, &reply, &fd) != 1) return false;
  if (fd >= 0) ::close(fd);
  if (!reply.isObject() || !reply["session_reply"].isObject()) return false;
  *answer = reply["session_reply"];
  return true;
}

// Sends a session-making request to the front; 0 with the new id in `sid`,
// else the front's code (kErrInternal when it cannot be asked or answers
// without an id).
int AskForSid(const Json::Value& ask, std::string* sid) {
  Json::Value answer;
  if (!AskFront(ask, &answer)) return kErrInternal;
  int code = answer.get("code", kErrInternal).asInt();
  if (code != 0) return code;
  const Json::Value& id = answer["sid"];
  if (!id.isString() || id.asString().empty()) return kErrInternal;
  *sid = id.asString();
  return 0;
}

}  // namespace

int APISession::Grant(const std::string& user, const std::string& tag, long long ttl_seconds,
                      std::string* sid) {
  Json::Value ask(Json::objectValue);
  ask["op"] = "grant";
  ask["user"] = user;
  ask["tag"] = tag;
  ask["ttl"] = static_cast<Json::Int64>(ttl_seconds);
  return AskForSid(ask, sid);
}

bool APISession::Revoke(const std::string& sid) {
  if (sid.empty()) return false;
  Json::Value ask(Json::objectValue);
  ask["op"] = "revoke";
  ask["sid"] = sid;
  Json::Value answer;
  return AskFront(ask, &answer) && answer.get("code", kErrInternal).asInt() == 0;
}

int APISession::StoreGrant(const std::string& user, const Json::Value& meta,
                           long long ttl_seconds, std::string* sid) {
  Json::Value ask(Json::objectValue);
  ask["op"] = "store_grant";
  ask["user"] = user;
  ask["meta"] = meta;
  ask["ttl"] = static_cast<Json::Int64>(ttl_seconds);
  return AskForSid(ask, sid);
}

bool APISession::StoreList(Json::Value* records) {
  Json::Value ask(Json::objectValue);
  ask["op"] = "store_list";
  Json::Value answer;
  if (!AskFront(ask, &answer) || answer.get("code", kErrInternal).asInt() != 0 ||
      !answer["records"].isArray())
    return false;
  *records = answer["records"];
  return true;
}

bool APISession::StoreRemove(const std::vector<std::string>& keys) {
  Json::Value ask(Json::objectValue);
  ask["op"] = "store_remove";
  ask["keys"] = Json::Value(Json::arrayValue);
  for (const std::string& k : keys) ask["keys"].append(k);
  Json::Value answer;
  return AskFront(ask, &answer) && answer.get("code", kErrInternal).asInt() == 0;
}

bool APISession::StoreFind(const std::string& sid, Json::Value* record) {
  if (sid.empty()) return false;
  Json::Value ask(Json::objectValue);
  ask["op"] = "store_get";
  ask["sid"] = sid;
  Json::Value answer;
  if (!AskFront(ask, &answer) || answer.get("code", kErrInternal).asInt() != 0 ||
      !answer["record"].isObject())
    return false;
  *record = answer["record"];
  return true;
}

}  // namespace ULVO
