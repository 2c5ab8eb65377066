/*
 * Asks the node of a stored credential to create a credential back toward this host. The
 * credential, the local account and at least one local connection must be set before process() or
 * check() runs. Both let the remote node pick a connection that works, open a temporary session
 * for the account, send the session over with that connection and then delete it. sendReq records
 * failures in the object's own error state, and the final result is read from that state.
 * TempCredReverseCreate supplies its own relayCreate step for temporary credentials.
 */
#include "sitelink/cred_reverse_create.h"

#include "sitelink/dr_log.h"
#include "sitelink/node_api.h"
#include "sitelink/node_db.h"
#include "sitelink/node_sender.h"
#include "sitelink/node_session.h"
#include "talvenor/json_util.h"

namespace UlvoDRNode {
namespace {

constexpr char kSrc[] = "cred_reverse_create";
// Passed as the lifetime of the session handed to the remote node. It has to outlast the create
// call, during which that node logs in with it; normally the session is deleted right afterwards.
constexpr unsigned int kTempSessionTimeout = 300;

std::string ReverseCreateConnText(const Conn& conn) {
  return talvenor::JsonToString(conn.toJson());
}

}  // namespace

// Failure is reported by the return value alone and no error code is recorded, so a caller that
// answers with a code must set one itself.
bool CredReverseCreate::setCredId(const std::string& cred_id) {
  if (cred_id.empty()) {
    DRNODE_ERR(kSrc, "Invalid credid");
    return false;
  }
  if (!DRNodeDB::GetCred(cred_id, cred_)) {
    DRNODE_ERR(kSrc, "Failed to get cred from credId[%s]", cred_id.c_str());
    return false;
  }
  return true;
}

bool CredReverseCreate::setLocalAccount(const std::string& account) {
  if (account.empty()) {
    DRNODE_ERR(kSrc, "Bad cred account");
    return false;
  }
  local_account_ = account;
  return true;
}

bool CredReverseCreate::addLocalConn(const Conn& conn) {
  if (!conn.isValid()) {
    DRNODE_ERR(kSrc, "Invalid conn [%s] to add", ReverseCreateConnText(conn).c_str());
    return false;
  }
  local_conns_.push_back(conn);
  return true;
}

// Stops at the first invalid connection but keeps those already added: valid, invalid, valid
// leaves one new entry and returns false.
bool CredReverseCreate::addLocalConns(const std::vector<Conn>& conns) {
  for (const Conn& c : conns)
    if (!addLocalConn(c)) return false;
  return true;
}

// Both callers clear the error state just before this, so each refusal has to record 401 to give
// them a code to report.
bool CredReverseCreate::checkParameter() {
  if (local_account_.empty() || !cred_.isValid()) {
    DRNODE_ERR(kSrc, "Invalid cred account [%s] or credId[%s]", local_account_.c_str(),
               cred_.getCredId().c_str());
    SetErr(401);
    return false;
  }
  if (local_conns_.empty()) {
    DRNODE_ERR(kSrc, "Empty local connection to relay create to credId[%s]",
               cred_.getCredId().c_str());
    SetErr(401);
    return false;
  }
  return true;
}

// Failure comes in two forms: the sender itself fails, or the node answers with an error. Either
// way the code and message are copied into this object, and the sender's error takes precedence.
// The answer is returned in both cases, so callers still have to test isSuccess().
UlvoDRCore::Response CredReverseCreate::sendReq(const UlvoDRCore::Request& request) {
  if (!request.isValid()) {
    SetErr(401);
    DRNODE_ERR(kSrc, "Invalid req");
    return UlvoDRCore::Response();
  }
  CredNodeSender sender(cred_);
  UlvoDRCore::Response answer = sender.process(request);
  if (sender.GetErrCode() != 0) {
    Json::Value err(Json::objectValue);
    err["err_code"] = sender.GetErrCode();
    if (!sender.GetErrMsg().isNull()) err["err_msg"] = sender.GetErrMsg();
    // Request::toStr masks the session handed over.
    DRNODE_ERR(kSrc, "Failed to send api[%s] to [%s] since error[%s]", request.toStr().c_str(),
               ReverseCreateConnText(cred_.getConn()).c_str(), talvenor::RedactedText(err).c_str());
    SetErr(sender.GetErrCode(), sender.GetErrMsg());
  } else if (!answer.isSuccess()) {
    SetErr(answer.getErrCode(), answer.getErrMsg());
    DRNODE_ERR(kSrc, "Bad resp[%s] of req[%s]", answer.toStr().c_str(), request.toStr().c_str());
  }
  return answer;
}

// The remote node probes local_conns_ and answers with one it can reach, which is written to conn.
// A successful answer that does not parse into a valid connection is turned into failure 522, so
// no session is opened for it.
bool CredReverseCreate::testAvailableConn(Conn& conn) {
  UlvoDRCore::Response answer = sendReq(WebAPI::getDRNodeTestConnectionAPI(local_conns_));
  if (answer.isSuccess()) {
    conn = Conn::fromJson(answer.getData());
    if (!conn.isValid()) {
      DRNODE_ERR(kSrc, "Invalid connection [%s]", ReverseCreateConnText(conn).c_str());
      SetErr(522);
      return false;
    }
  }
  return answer.isSuccess();
}

// Keeps only the src_cred member of the answer as the credential info. On failure the info is left
// alone and sendReq has already recorded the code.
bool CredReverseCreate::relayCreate(const Conn& conn, const std::string& session) {
  UlvoDRCore::Response answer =
      sendReq(WebAPI::getDRNodeCredCreateAPI(conn, session, "unidirection"));
  if (answer.isSuccess()) setCredInfo(answer.getDataField("src_cred"));
  return answer.isSuccess();
}

// Unlike the lasting variant, this keeps the whole answer data as the credential info.
bool TempCredReverseCreate::relayCreate(const Conn& conn, const std::string& session) {
  UlvoDRCore::Response answer = sendReq(WebAPI::getDRNodeTempCredCreateAPI(conn, session));
  if (answer.isSuccess()) setCredInfo(answer.getData());
  return answer.isSuccess();
}

bool CredReverseCreate::process() {
  // The result at the end is "no code recorded", so a code left over from an earlier run would
  // turn a success into a failure.
  SetErr(0, Json::Value());
  if (!checkParameter()) return false;
  Conn conn;
  // Tested before the session is opened, so an unreachable host leaves no session behind to
  // remove.
  if (!testAvailableConn(conn)) {
    DRNODE_ERR(kSrc, "Failed to test available connection to localhost for credId[%s]",
               cred_.getCredId().c_str());
    return false;
  }
  NodeSession sessions;
  std::string session = sessions.CreateTempSession(local_account_, kTempSessionTimeout);
  if (sessions.GetErrCode() != 0) {
    DRNODE_ERR(kSrc, "Failed to create a temp session of account [%s] to remote site [%s]",
               local_account_.c_str(), ReverseCreateConnText(cred_.getConn()).c_str());
    SetErr(sessions.GetErrCode(), sessions.GetErrMsg());
    return false;
  }
  // There is no early return here, because the session must be deleted whether or not the remote
  // create worked. The failure is already recorded and decides the return value below.
  if (!relayCreate(conn, session))
    DRNODE_ERR(kSrc, "Failed to relay credId [%s] to create credential to local node",
               cred_.getCredId().c_str());
  // A separate NodeSession does the delete, so an error from it stays out of this object's state
  // and cannot change the result.
  if (!session.empty()) NodeSession().DeleteBySessionId(session);
  return GetErrCode() == 0;
}

// Takes the same path as process() but sends the test request, which also names the account. The
// credential info is not set, and the temporary session is deleted on success and failure alike.
bool CredReverseCreate::check() {
  SetErr(0, Json::Value());
  if (!checkParameter()) return false;
  Conn conn;
  if (!testAvailableConn(conn)) {
    DRNODE_ERR(kSrc, "Failed to test available connection to localhost for credId[%s]",
               cred_.getCredId().c_str());
    return false;
  }
  NodeSession sessions;
  std::string session = sessions.CreateTempSession(local_account_, kTempSessionTimeout);
  if (sessions.GetErrCode() != 0) {
    DRNODE_ERR(kSrc, "Failed to create a temp session of account [%s] to remote site [%s]",
               local_account_.c_str(), ReverseCreateConnText(cred_.getConn()).c_str());
    SetErr(sessions.GetErrCode(), sessions.GetErrMsg());
    return false;
  }
  UlvoDRCore::Response answer =
      sendReq(WebAPI::getDRNodeTestCredCreateAPI(conn, local_account_, session));
  if (!answer.isSuccess())
    DRNODE_ERR(kSrc, "Failed to check create of credId[%s]", cred_.getCredId().c_str());
  if (!session.empty()) NodeSession().DeleteBySessionId(session);
  return GetErrCode() == 0;
}

}  // namespace UlvoDRNode
