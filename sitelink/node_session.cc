/*
 * Creates, finds and removes "Halvorine" web sessions through the CGI session library, for users
 * that exist on this host and without asking for their password. A node session carries a node id
 * in its extra option and is reused for the same node and user; a temporary session has a positive
 * timeout and no node id. Lookup and bulk removal both walk the session records with a callback
 * whose return value decides whether a record stays. Public methods first record 407 and then
 * replace it with the code of their outcome, so callers read the error state as well as the return
 * value.
 */
#include "sitelink/node_session.h"

#include <cgi/cgi.h>
#include <json-c/json.h>
#include <stdlib.h>

#include <cstring>

#include "sitelink/conn.h"
#include "sitelink/dr_log.h"
#include "sitelink/node_api.h"
#include "sitelink/sender.h"
#include "talvenor/json_util.h"

namespace UlvoDRNode {
namespace {

constexpr char kSrc[] = "node_session";
constexpr char kApp[] = "Halvorine";
constexpr size_t kFieldSize = 1024;
constexpr size_t kUserSize = 492;
constexpr size_t kSidSize = 100;

// Whether `user` exists on this host (ULVO.Core.User get, run here).
bool UserExists(const std::string& user) {
  // An empty name is turned down before the API runs, so a missing user counts as not existing.
  if (user.empty()) return false;
  return BaseSender::run(WebAPI::UlvoCoreUserGetAPI(user)).isSuccess();
}

// Outside a web request, the login looks as if it came from this host's
// own web server address.
void SetRemoteIP() {
  // The values go into the process environment and replace what is there, so this has to run
  // before CgiLogin, as both create methods do.
  char buf[kFieldSize] = {0};
  if (UlvoCgiGetRemoteIP(buf, sizeof(buf)) == -1) {
    DRNODE_INFO(kSrc, "Local create session");
    Conn local = Conn::localHttp("127.0.0.1");
    setenv("REMOTE_ADDR", local.addr.c_str(), 1);
    setenv("REMOTE_PORT", std::to_string(local.port).c_str(), 1);
  } else {
    DRNODE_INFO(kSrc, "create session for [%s]", buf);
  }
}

// Logs `user` in without a password; the new session id or "".
std::string CgiLogin(const std::string& user, int timeout, const std::string& node_id) {
  // "" is the one failure value of this function; each caller turns it into error 511.
  if (user.empty()) {
    DRNODE_ERR(kSrc, "Empty user [%s]", user.c_str());
    return "";
  }
  UlvoCgi cgi;
  UlvoCgiInit("", &cgi);
  char login[kUserSize] = {0};
  // strncpy adds no terminator when the source fills the limit. Copying at most 491 bytes into the
  // zeroed 492-byte buffer leaves the last byte as the terminator.
  std::strncpy(login, user.c_str(), sizeof(login) - 1);
  DRNODE_INFO(kSrc, "login userName [%s] to create drnode session", login);
  char sid[kSidSize] = {0};
  // These four options are required: when one cannot be set, the login is given up and the handle
  // freed. The UI and extra options further down only cause a warning, and the login goes on
  // without them.
  if (!UlvoCgiSetOption(&cgi, 1, 1) || !UlvoCgiSetOption(&cgi, 3, 1) ||
      !UlvoCgiSetOption(&cgi, 7, kApp) || !UlvoCgiSetOption(&cgi, 10, timeout)) {
    DRNODE_ERR(kSrc, "Set cgi option of [%s] failed", login);
    UlvoCgiFree(&cgi);
    return "";
  }
  // Only node sessions come here, as CreateNodeSession passes -1 while CreateTempSession lets
  // positive timeouts through only. The UI template is parsed, changed and written back, so its
  // other settings are kept; if it is no JSON object, text stays empty and the warning is logged.
  if (timeout < 0) {
    Json::Value ui;
    std::string text;
    if (talvenor::JsonParse(UlvoCgiLoginUIJsonConfigTemplate(), &ui) && ui.isObject()) {
      ui["hide"] = true;
      text = talvenor::JsonToString(ui);
    }
    if (text.empty() || !UlvoCgiSetOption(&cgi, 11, text.c_str()))
      DRNODE_WARN(kSrc, "Failed to set ui opt[%s] of user[%s] login", text.c_str(), login);
  }
  // RecordNodeId reads this object back, so the key must stay "node_id" in both places; otherwise
  // an existing session would not be found again.
  if (!node_id.empty()) {
    Json::Value extra(Json::objectValue);
    extra["node_id"] = node_id;
    std::string text = talvenor::JsonToString(extra);
    if (!UlvoCgiSetOption(&cgi, 9, text.c_str()))
      DRNODE_WARN(kSrc, "Failed to set extra opt[%s] of user[%s] login", text.c_str(), login);
  }
  if (UlvoCgiLoginNoAuth(&cgi, sid, sizeof(sid), login) != 1) {
    DRNODE_ERR(kSrc, "Failed to login session of [%s] with user[%s]", kApp, login);
    // Whatever a failed login may have left in the buffer is dropped, so the caller gets "" and
    // not a partial id.
    sid[0] = '\0';
  }
  UlvoCgiFree(&cgi);
  return sid;
}

// A text field of a session record; false when unreadable.
bool Field(json_object* record, int field, std::string* out) {
  char buf[kFieldSize] = {0};
  if (UlvoCgiJsonRecordGet(record, field, buf, sizeof(buf)) == 0) return false;
  *out = buf;
  return true;
}

// The node id of a record's extra option ("" when none).
std::string RecordNodeId(json_object* record) {
  // The object test comes before the key lookup because jsoncpp does not accept a string key on
  // other value types such as arrays. Unreadable, malformed or non-string input gives the same ""
  // as a record without a node id.
  std::string extra;
  Json::Value v;
  if (!Field(record, 14, &extra) || !talvenor::JsonParse(extra, &v) || !v.isObject() ||
      !v["node_id"].isString())
    return "";
  return v["node_id"].asString();
}

// Carries the wanted node id and user into the callback and the session id back out; found stays
// empty when nothing matches.
struct SearchCtx {
  std::string node_id;
  std::string user;
  std::string found;
};

// Keeps every record; notes the session id of the matching node session.
int FindNodeSession(json_object* record, void* ctx) {
  // Returning 1 keeps a record and 0 removes it, so every path here must return 1, also those
  // where a field cannot be read. A 0 would delete a session during a mere lookup.
  auto* search = static_cast<SearchCtx*>(ctx);
  std::string app, user, sid;
  if (!Field(record, 13, &app)) {
    DRNODE_WARN(kSrc, "Failed to get app of cgi");
    return 1;
  }
  if (!Field(record, 1, &user)) {
    DRNODE_WARN(kSrc, "Failed to get username of cgi");
    return 1;
  }
  // Application, user and node id must all agree. A temporary session of the same user has node id
  // "" and so never matches CreateNodeSession, which refuses an empty node id. When several
  // records match, the last one walked wins.
  if (app == kApp && user == search->user && RecordNodeId(record) == search->node_id &&
      Field(record, 2, &sid))
    search->found = sid;
  return 1;
}

// The existing node session of (node id, user), "" when none.
std::string GetSessionId(const std::string& node_id, const std::string& user) {
  SearchCtx search{node_id, user, ""};
  UlvoCgi cgi;
  UlvoCgiInit("", &cgi);
  // The removal walk serves as a search here, since FindNodeSession keeps every record. A failed
  // walk is only logged, and the result is whatever was found until then.
  if (UlvoCgiRemoveSessionByFunc(&cgi, FindNodeSession, &search) != 0)
    DRNODE_WARN(kSrc, "Failed to get session of node [%s] and userName [%s]", node_id.c_str(),
                user.c_str());
  UlvoCgiFree(&cgi);
  return search.found;
}

// Removes "Halvorine" records of the context's user.
int DropUserSession(json_object* record, void* ctx) {
  const std::string& wanted = *static_cast<const std::string*>(ctx);
  std::string app, user;
  // Keeps the record on an unreadable field as well, so only a record proven to match is deleted.
  // The node id is not compared: node sessions and temporary sessions of the user both go.
  if (!Field(record, 13, &app) || app != kApp || !Field(record, 1, &user) || user != wanted)
    return 1;
  DRNODE_WARN(kSrc, "Delete session of userName [%s]/[%s] of nodeId[%s]", user.c_str(),
              wanted.c_str(), RecordNodeId(record).c_str());
  return 0;
}

// Removes every "Halvorine" record.
int DropNodeSession(json_object* record, void*) {
  std::string app;
  // An unreadable application field gives 1, which keeps the record; sessions of other
  // applications stay too.
  return Field(record, 13, &app) && app == kApp ? 0 : 1;
}

// Removes one session by id, whatever its application.
bool CgiLogout(const std::string& session_id) {
  UlvoCgi cgi;
  UlvoCgiInit("", &cgi);
  // Here a non-zero result means success, while UlvoCgiRemoveSessionByFunc reports success with 0.
  // Index 2 is the field from which FindNodeSession reads the session id.
  bool removed = UlvoCgiRemoveSessionByIndex(&cgi, 2, session_id.c_str()) != 0;
  if (!removed) DRNODE_ERR(kSrc, "Failed to remove session");
  UlvoCgiFree(&cgi);
  return removed;
}

}  // namespace

std::string NodeSession::CreateNodeSession(const std::string& node_id, const std::string& user) {
  SetErr(407, Json::Value());
  if (node_id.empty() || user.empty()) {
    SetErr(401);
    DRNODE_ERR(kSrc, "Bad nodeId[%s] / userName[%s]", node_id.c_str(), user.c_str());
    return "";
  }
  if (!UserExists(user)) {
    SetErr(527, user);
    DRNODE_ERR(kSrc, "User [%s] is not existed", user.c_str());
    return "";
  }
  // Looking first makes repeated calls for one node and user return the same session instead of
  // adding a new one each time.
  std::string sid = GetSessionId(node_id, user);
  if (!sid.empty()) {
    DRNODE_INFO(kSrc, "session of userName [%s] for node[%s] has been existed", user.c_str(),
                node_id.c_str());
    SetErr(0);
    return sid;
  }
  SetRemoteIP();
  sid = CgiLogin(user, -1, node_id);
  if (sid.empty()) {
    DRNODE_ERR(kSrc, "Failed to create session for nodeId[%s]", node_id.c_str());
    SetErr(511);
    return "";
  }
  DRNODE_INFO(kSrc, "Create node session for node[%s] with privielge of userName[%s]",
              node_id.c_str(), user.c_str());
  SetErr(0);
  return sid;
}

std::string NodeSession::CreateTempSession(const std::string& user, unsigned int timeout) {
  SetErr(407, Json::Value());
  // The cast turns values above the int range negative: 4294967295 becomes -1 and is refused with
  // 401. Without this test it would enter the branch of CgiLogin meant for node sessions.
  int signed_timeout = static_cast<int>(timeout);
  if (user.empty() || signed_timeout <= 0) {
    SetErr(401);
    DRNODE_WARN(kSrc, "Bad timeout [%d]/userName [%s]", signed_timeout, user.c_str());
    return "";
  }
  if (!UserExists(user)) {
    SetErr(527, user);
    DRNODE_ERR(kSrc, "User [%s] is not existed", user.c_str());
    return "";
  }
  SetRemoteIP();
  std::string sid = CgiLogin(user, signed_timeout, "");
  // A failed login is a failure, not an empty session handed on.
  SetErr(sid.empty() ? 511 : 0);
  return sid;
}

void NodeSession::DeleteBySessionId(const std::string& session_id) {
  SetErr(407, Json::Value());
  if (session_id.empty()) {
    SetErr(401);
    DRNODE_ERR(kSrc, "Bad sessionId[%s]", session_id.c_str());
    return;
  }
  if (CgiLogout(session_id)) {
    SetErr(0);
  } else {
    SetErr(512);
    DRNODE_ERR(kSrc, "Failed to delete session [%s]", MaskSecret(session_id).c_str());
  }
}

void NodeSession::DeleteByUser(const std::string& user) {
  SetErr(407, Json::Value());
  if (user.empty()) {
    SetErr(401);
    DRNODE_ERR(kSrc, "empty userName");
    return;
  }
  UlvoCgi cgi;
  UlvoCgiInit("", &cgi);
  std::string wanted = user;
  if (UlvoCgiRemoveSessionByFunc(&cgi, DropUserSession, &wanted) != 0) {
    DRNODE_ERR(kSrc, "Failed to remove session of userName [%s]", user.c_str());
    SetErr(512);
  } else {
    SetErr(0);
  }
  UlvoCgiFree(&cgi);
}

std::string NodeSession::GetUserBySession(const std::string& session_id) {
  SetErr(407, Json::Value());
  if (session_id.empty()) {
    SetErr(401);
    return "";
  }
  UlvoCgi cgi;
  UlvoCgiInit("", &cgi);
  // Stays null when the lookup delivers no record, which the release at the end checks.
  json_object* record = nullptr;
  std::string user;
  if (UlvoCgiGetSessionBySID(&cgi, session_id.c_str(), &record) != 1) {
    SetErr(528);
  } else if (Field(record, 1, &user)) {
    SetErr(0);
  } else {
    SetErr(528);
    DRNODE_WARN(kSrc, "Failed to get username of cgi");
  }
  UlvoCgiFree(&cgi);
  // Drops the reference obtained from the lookup. The name was already copied into user, so
  // nothing returned points into the record.
  if (record != nullptr) json_object_put(record);
  return user;
}

void NodeSession::DeleteAllNodeSession() {
  SetErr(407, Json::Value());
  UlvoCgi cgi;
  UlvoCgiInit("", &cgi);
  // The result is kept in ok so that the handle can be freed before the outcome is handled.
  bool ok = UlvoCgiRemoveSessionByFunc(&cgi, DropNodeSession, nullptr) == 0;
  UlvoCgiFree(&cgi);
  if (!ok) {
    DRNODE_ERR(kSrc, "Failed to remove all node session");
    SetErr(512);
  } else {
    SetErr(0);
  }
  DRNODE_WARN(kSrc, "Remove all sessions released by ulvodrnode: [%s]", ok ? "success" : "failed");
}

}  // namespace UlvoDRNode
