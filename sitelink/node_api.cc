/*
 * Builds the Request objects that nodes send to each other's web APIs, without sending anything. A
 * typical builder checks its arguments, returns a default-constructed Request when they are
 * unusable, and otherwise fills in API name, method, version and parameters through the shared
 * helpers. Builders that add a password themselves also mark the request as requiring encryption.
 * A finished request can be wrapped in a relay request, and the last function recognises one
 * particular wrapped form.
 */
#include "sitelink/node_api.h"

#include "sitelink/dr_log.h"
#include "talvenor/json_util.h"

namespace UlvoDRNode {
namespace WebAPI {

namespace {

constexpr const char* kSrc = "node_api";
constexpr const char* kNodeApi = "ULVO.DR.Node";
constexpr const char* kSessionApi = "ULVO.DR.Node.Session";
constexpr const char* kCredApi = "ULVO.DR.Node.Credential";

// Turns a connection into text for the error messages below.
std::string ConnText(const Conn& conn) { return talvenor::JsonToString(conn.toJson()); }

// Version 1 applies unless given; getDRNodeSessionCreateAPI is the one caller that passes another,
// 2.
Request Make(const char* api, const char* method, int version = 1) {
  Request r;
  r.setAPI(api);
  r.setMethod(method);
  r.setVersion(version);
  return r;
}

// account, password, then otpcode when given.
void AddAccount(Request& r, const std::string& account, const std::string& password) {
  r.addParam("account", account);
  r.addParam("password", password);
}
void AddOtp(Request& r, const std::string& otp_code) {
  // An empty code leaves the parameter out altogether instead of sending an empty string.
  if (!otp_code.empty()) r.addParam("otpcode", otp_code);
}

// A credential created with an account: account, password, the connection,
// auth "account", then otpcode when given; sent encrypted.
Request AccountCreate(const char* method, const Conn& conn, const std::string& account,
                      const std::string& password, const std::string& otp_code) {
  // Shared by the test_create and temp_create methods. It adds no cred_direction, which is why the
  // plain create with an account builds its request by itself.
  Request r = Make(kCredApi, method);
  AddAccount(r, account, password);
  r.addParam("conn", conn.toJson());
  r.addParam("auth", "account");
  AddOtp(r, otp_code);
  r.setEncryptRequired(true);
  return r;
}

// A credential's account changed: account, password, otpcode when given,
// cred_id, then the connection's own fields at the top level; sent encrypted.
Request AccountSet(const char* method, const std::string& cred_id, const Conn& conn,
                   const std::string& account, const std::string& password,
                   const std::string& otp_code) {
  Request r = Make(kCredApi, method);
  AddAccount(r, account, password);
  AddOtp(r, otp_code);
  r.addParam("cred_id", cred_id);
  // The one-argument addParam merges the fields, so they share a level with account, password and
  // cred_id. AccountCreate instead nests them under conn; the two layouts are not interchangeable.
  r.addParam(conn.toJson());
  r.setEncryptRequired(true);
  return r;
}

}  // namespace

Request UlvoCoreUserGetAPI(const std::string& name) {
  // An empty name gives an empty Request without a log line.
  if (name.empty()) return Request();
  Request r = Make("ULVO.Core.User", "get");
  r.addParam("name", name);
  return r;
}

Request getDRNodeSessionCreateAPI(const std::string& node_id) {
  if (node_id.empty()) {
    DRNODE_ERR(kSrc, "Bad nodeId[%s]", node_id.c_str());
    return Request();
  }
  Request r = Make(kSessionApi, "create", 2);
  r.addParam("node_id", node_id);
  return r;
}

// Takes no input, so there is nothing to check and no failure result.
Request getDRNodeSessionTempCreateAPI() { return Make(kSessionApi, "temp_create"); }

Request getDRNodeSessionDeleteAPI(const std::string& session) {
  if (session.empty()) {
    DRNODE_ERR(kSrc, "Bad sessionId");
    return Request();
  }
  Request r = Make(kSessionApi, "delete");
  r.addParam("session", session);
  return r;
}

Request getDRNodeSessionGetAPI(const std::string& session) {
  // Unlike the delete builder above, an empty session is turned away here without logging.
  if (session.empty()) return Request();
  Request r = Make(kSessionApi, "get");
  r.addParam("session", session);
  return r;
}

Request getDRNodeInfoAPI(const std::vector<std::string>& additional) {
  Request r = Make(kNodeApi, "info");
  // With no extra names the parameter is omitted. Otherwise they go out as one JSON array in the
  // given order, so a and b become ["a","b"].
  if (!additional.empty()) {
    Json::Value list(Json::arrayValue);
    for (const std::string& a : additional) list.append(a);
    r.addParam("additional", list);
  }
  return r;
}

// One of three create overloads, told apart on the wire by the auth parameter: session here,
// account and cred_id in the next two. Each sends only the proof that its auth value names, so the
// pair has to be changed together.
Request getDRNodeCredCreateAPI(const Conn& conn, const std::string& session,
                               const std::string& cred_direction) {
  if (!conn.isValid() || session.empty() || cred_direction.empty()) {
    // The message mentions the session but does not print it, since whoever holds a session id may
    // be able to use it.
    DRNODE_ERR(kSrc, "invalid conn[%s]/empty session or bad credType[%s]", ConnText(conn).c_str(),
               cred_direction.c_str());
    return Request();
  }
  Request r = Make(kCredApi, "create");
  r.addParam("session", session);
  r.addParam("conn", conn.toJson());
  r.addParam("auth", "session");
  r.addParam("cred_direction", cred_direction);
  r.setEncryptRequired(true);
  return r;
}

// The otp code is the one argument that may be empty; any other empty value, or an invalid
// connection, is refused before a request is built.
Request getDRNodeCredCreateAPI(const Conn& conn, const std::string& account,
                               const std::string& password, const std::string& otp_code,
                               const std::string& cred_direction) {
  if (!conn.isValid() || account.empty() || password.empty() || cred_direction.empty()) {
    // Prints the account but only names the password, keeping its value out of the log.
    DRNODE_ERR(kSrc, "Invalid conn[%s] or empty account[%s]/password or bad credType[%s]",
               ConnText(conn).c_str(), account.c_str(), cred_direction.c_str());
    return Request();
  }
  Request r = Make(kCredApi, "create");
  AddAccount(r, account, password);
  AddOtp(r, otp_code);
  r.addParam("conn", conn.toJson());
  r.addParam("auth", "account");
  r.addParam("cred_direction", cred_direction);
  r.setEncryptRequired(true);
  return r;
}

// Refers to an existing credential by its id. No password or session is sent, encryption is not
// requested, and the direction is fixed instead of being chosen by the caller.
Request getDRNodeCredCreateAPI(const std::string& cred_id) {
  if (cred_id.empty()) {
    DRNODE_ERR(kSrc, "Invalid credId[%s]", cred_id.c_str());
    return Request();
  }
  Request r = Make(kCredApi, "create");
  r.addParam("cred_id", cred_id);
  r.addParam("auth", "cred_id");
  r.addParam("cred_direction", "unidirection");
  return r;
}

Request getDRNodeCredGetAPI(const std::string& cred_id) {
  if (cred_id.empty()) {
    DRNODE_ERR(kSrc, "credId[%s]", cred_id.c_str());
    return Request();
  }
  Request r = Make(kCredApi, "get");
  r.addParam("cred_id", cred_id);
  return r;
}

// Changes an existing credential, so cred_id is required along with a full set of account data;
// there is no form that updates just one field. getDRNodeTestCredSetAPI applies the same checks
// and layout with the method test_set.
Request getDRNodeCredSetAPI(const std::string& cred_id, const Conn& conn,
                            const std::string& account, const std::string& password,
                            const std::string& otp_code) {
  if (!conn.isValid() || account.empty() || password.empty() || cred_id.empty()) {
    DRNODE_ERR(kSrc, "empty conn[%s] or empty account[%s]/password/credId[%s]",
               ConnText(conn).c_str(), account.c_str(), cred_id.c_str());
    return Request();
  }
  return AccountSet("set", cred_id, conn, account, password, otp_code);
}

Request getDRNodeTestSyncSpeedAPI(const std::string& node_id, int retries, int timeout) {
  // Zero is accepted for both numbers: 0 and 0 pass, while -1 for either gives an empty Request.
  if (node_id.empty() || retries < 0 || timeout < 0) {
    DRNODE_ERR(kSrc, "invalid nodeId[%s], retries[%d], or timeout[%d]", node_id.c_str(), retries,
               timeout);
    return Request();
  }
  Request r = Make(kNodeApi, "test_sync_speed");
  r.addParam("node_id", node_id);
  r.addParam("retries", retries);
  r.addParam("timeout", timeout);
  return r;
}

Request getDRNodeTestDownloadSpeedAPI(const std::string& url, int retries, int timeout) {
  // Only an empty url is refused here; the http or https prefix is tested by
  // Node::TestDownloadSpeed. Node::TestSyncSpeed hands its numbers on unchecked, so a negative one
  // is caught at this point.
  if (url.empty() || retries < 0 || timeout < 0) {
    DRNODE_ERR(kSrc, "invalid url[%s], retries[%d], or timeout[%d]", url.c_str(), retries, timeout);
    return Request();
  }
  Request r = Make(kNodeApi, "test_download_speed");
  r.addParam("url", url);
  r.addParam("retries", retries);
  r.addParam("timeout", timeout);
  return r;
}

// isRelayTestPrivilegeAPI looks for this same API and method pair, so a change to either must be
// made in both places.
Request getDRNodeTestPrivilegeAPI() { return Make(kNodeApi, "test_privilege"); }

// Packs a complete request, with its own API, method and parameters, under webapi, next to the
// credential id it goes with. The inner request is checked first, so a builder's failure result
// that is not valid is not wrapped.
Request getDRNodeCredRelayAPI(const std::string& cred_id, const Request& inner) {
  if (cred_id.empty() || !inner.isValid()) {
    DRNODE_ERR(kSrc, "Invalid credId [%s] or relayAPI [%s]", cred_id.c_str(),
               inner.toStr().c_str());
    return Request();
  }
  Request r = Make(kCredApi, "relay");
  r.addParam("webapi", inner.toJson());
  r.addParam("cred_id", cred_id);
  return r;
}

Request getDRNodeTestConnectionAPI(const std::vector<Conn>& conns) {
  Json::Value list(Json::arrayValue);
  for (const Conn& c : conns)
    if (c.isValid()) list.append(c.toJson());
  if (list.empty()) {
    DRNODE_ERR(kSrc, "Empty connections");
    return Request();
  }
  Request r = Make(kNodeApi, "test_connection");
  r.addParam("conns", list);
  return r;
}

namespace {

Request ReverseCreate(const char* method, const std::string& cred_id, const Conn& conn) {
  Request r = Make(kCredApi, method);
  r.addParam("cred_id", cred_id);
  // The connection is optional: an invalid one is left out and the request is still built. That is
  // why the three callers below check cred_id alone.
  if (conn.isValid()) r.addParam("conn", conn.toJson());
  return r;
}

}  // namespace

Request getDRNodeCredReverseCreateAPI(const std::string& cred_id, const Conn& conn) {
  if (cred_id.empty()) {
    DRNODE_ERR(kSrc, "Bad credId[%s]", cred_id.c_str());
    return Request();
  }
  return ReverseCreate("reverse_create", cred_id, conn);
}

// Same parameters as the plain reverse create; the method name alone separates the plain, test and
// temp forms.
Request getDRNodeTestCredReverseCreateAPI(const std::string& cred_id, const Conn& conn) {
  if (cred_id.empty()) {
    DRNODE_ERR(kSrc, "Bad credId [%s]", cred_id.c_str());
    return Request();
  }
  return ReverseCreate("test_reverse_create", cred_id, conn);
}

Request getDRNodeTempCredReverseCreateAPI(const std::string& cred_id, const Conn& conn) {
  if (cred_id.empty()) {
    DRNODE_ERR(kSrc, "Bad credId[%s]", cred_id.c_str());
    return Request();
  }
  return ReverseCreate("temp_reverse_create", cred_id, conn);
}

// The third argument is a session, not a password: the overload below takes a password and an otp
// code in its place. The account is sent as well, although auth is session.
Request getDRNodeTestCredCreateAPI(const Conn& conn, const std::string& account,
                                   const std::string& session) {
  if (!conn.isValid() || account.empty() || session.empty()) {
    DRNODE_ERR(kSrc, "invalid conn[%s] or empty account [%s] /empty session",
               ConnText(conn).c_str(), account.c_str());
    return Request();
  }
  Request r = Make(kCredApi, "test_create");
  r.addParam("account", account);
  r.addParam("session", session);
  r.addParam("conn", conn.toJson());
  r.addParam("auth", "session");
  r.setEncryptRequired(true);
  return r;
}

// The account form of the test. It shares AccountCreate with the temp_create builder, so a change
// to that helper alters both requests.
Request getDRNodeTestCredCreateAPI(const Conn& conn, const std::string& account,
                                   const std::string& password, const std::string& otp_code) {
  if (!conn.isValid() || account.empty() || password.empty()) {
    DRNODE_ERR(kSrc, "invalid conn[%s] or empty account [%s] /empty password",
               ConnText(conn).c_str(), account.c_str());
    return Request();
  }
  return AccountCreate("test_create", conn, account, password, otp_code);
}

Request getDRNodeTestCredSetAPI(const std::string& cred_id, const Conn& conn,
                                const std::string& account, const std::string& password,
                                const std::string& otp_code) {
  if (cred_id.empty() || !conn.isValid() || account.empty() || password.empty()) {
    DRNODE_ERR(kSrc, "invalid credId[%s] or conn[%s] or empty account [%s] /empty password",
               cred_id.c_str(), ConnText(conn).c_str(), account.c_str());
    return Request();
  }
  return AccountSet("test_set", cred_id, conn, account, password, otp_code);
}

// Uses the same checks as the test_create account form, with temp_create as the method.
Request getDRNodeTempCredCreateAPI(const Conn& conn, const std::string& account,
                                   const std::string& password, const std::string& otp_code) {
  if (!conn.isValid() || account.empty() || password.empty()) {
    DRNODE_ERR(kSrc, "invalid conn[%s] or empty account [%s] /empty password",
               ConnText(conn).c_str(), account.c_str());
    return Request();
  }
  return AccountCreate("temp_create", conn, account, password, otp_code);
}

// Needs no account, unlike the session form of test_create, and is marked for encryption because
// it carries the session.
Request getDRNodeTempCredCreateAPI(const Conn& conn, const std::string& session) {
  if (!conn.isValid() || session.empty()) {
    DRNODE_ERR(kSrc, "invalid conn[%s]/empty session", ConnText(conn).c_str());
    return Request();
  }
  Request r = Make(kCredApi, "temp_create");
  r.addParam("session", session);
  r.addParam("conn", conn.toJson());
  r.addParam("auth", "session");
  r.setEncryptRequired(true);
  return r;
}

// True for a relay request whose inner request is test_privilege on the node API, the shape made
// by passing getDRNodeTestPrivilegeAPI to getDRNodeCredRelayAPI. Only one level is unwrapped: a
// relay inside a relay gives false, because the inner method is then relay. Versions and cred_id
// play no part.
bool isRelayTestPrivilegeAPI(const Request& request) {
  if (request.getMethod() != "relay") return false;
  if (request.getAPI() != kCredApi) return false;
  const Json::Value& params = request.getParams();
  if (params.isNull()) return false;
  // The object test has to come before isMember, which JsonCpp does not allow on values such as
  // strings or arrays.
  if (!params.isObject() || !params.isMember("webapi")) return false;
  Request inner(params["webapi"]);
  return inner.getMethod() == "test_privilege" && inner.getAPI() == kNodeApi;
}

}  // namespace WebAPI
}  // namespace UlvoDRNode
