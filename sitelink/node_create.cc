/*
 * Creates a credential for a remote node and stores it locally. A setCred overload must succeed
 * first: it records the connection, installs the sender that carries later requests, and settles
 * the account. process() then fetches the remote ids, obtains a session, inserts the record and
 * refreshes the node cache; check() only verifies the account. The steps share node_, account_,
 * sender_ and the error state, and derived classes choose the session request and the table.
 */
#include "sitelink/node_create.h"

#include <new>

#include "drcore/util.h"
#include "sitelink/cred_permission_cache.h"
#include "sitelink/cred_utils.h"
#include "sitelink/dr_log.h"
#include "sitelink/node_api.h"
#include "sitelink/node_db.h"
#include "sitelink/node_sender.h"
#include "talvenor/json_util.h"

namespace UlvoDRNode {
namespace {

constexpr char kSrc[] = "node_create";

// Returned by value: the temporary lives until the end of the logging statement, so calling
// c_str() on it there is valid.
std::string NodeCreateConnText(const Conn& conn) { return talvenor::JsonToString(conn.toJson()); }

}  // namespace

CredCreate::~CredCreate() { clearSender(); }

// The connection is probed before the sender logs in, and the account is stored first so that a
// failed login can be logged with its name. A failure part way keeps what was already set.
bool CredCreate::setCred(const Conn& conn, const std::string& account, const std::string& password,
                         const std::string& otp) {
  if (!conn.isValid() || account.empty() || password.empty()) {
    DRNODE_ERR(kSrc, "Bad Parameter: conn[%s]/account[%s]/password",
               NodeCreateConnText(conn).c_str(), account.c_str());
    SetErr(401, Json::Value());
    return false;
  }
  if (!setConn(conn) || !setCredAccount(account)) return false;
  // A failed allocation gives null instead of throwing, and setCredSender turns that into error
  // 403.
  return setCredSender(new (std::nothrow) CredAccountSender(conn, account, password, otp));
}

bool CredCreate::setCred(const Conn& conn, const std::string& session) {
  if (!conn.isValid() || session.empty()) {
    DRNODE_ERR(kSrc, "Bad Parameter: conn[%s]/session", NodeCreateConnText(conn).c_str());
    SetErr(401, Json::Value());
    return false;
  }
  if (!setConn(conn)) return false;
  // The sender has to be in place before the account lookup, because the lookup goes out through
  // sendReq.
  if (!setCredSender(new (std::nothrow) CredSessionSender(conn, session))) return false;
  std::string account;
  if (!queryCredAccountBySession(session, account)) return false;
  return setCredAccount(account);
}

// Reuses a stored credential: its connection, its sender and its session, from which the account
// is looked up.
bool CredCreate::setCred(const std::string& cred_id) {
  if (cred_id.empty()) {
    DRNODE_ERR(kSrc, "Bad Parameter: credId[%s]", cred_id.c_str());
    SetErr(401, Json::Value());
    return false;
  }
  DRNode stored;
  if (!DRNodeDB::GetCred(cred_id, stored)) {
    DRNODE_ERR(kSrc, "Failed to get credId [%s]", cred_id.c_str());
    SetErr(516, cred_id);
    return false;
  }
  if (!setConn(stored.getConn())) return false;
  // Goes straight to setSender, so unlike the other two overloads no init() is run here.
  if (!setSender(new (std::nothrow) CredNodeSender(stored))) return false;
  std::string account;
  if (!queryCredAccountBySession(stored.getSession(), account)) return false;
  return setCredAccount(account);
}

bool CredCreate::setConn(const Conn& conn) {
  if (!conn.isValid()) {
    DRNODE_ERR(kSrc, "Invalid connection [%s]", NodeCreateConnText(conn).c_str());
    SetErr(401, "conn");
    return false;
  }
  // The probe uses the translated connection, while node_ keeps the one the caller gave.
  if (!BaseSender::IsConnectable(Conn::translateFarlynx(conn))) {
    SetErr(500, Json::Value());
    DRNODE_ERR(kSrc, "Connection Failed with conn[%s]", NodeCreateConnText(conn).c_str());
    return false;
  }
  if (!node_.setConn(conn)) {
    DRNODE_ERR(kSrc, "Invalid connection [%s]", NodeCreateConnText(conn).c_str());
    SetErr(401, "conn");
    return false;
  }
  return true;
}

// An empty name is refused and leaves the earlier account_ untouched.
bool CredCreate::setCredAccount(const std::string& account) {
  if (account.empty()) {
    SetErr(401, "account");
    return false;
  }
  account_ = account;
  return true;
}

// Takes ownership of the sender. The old one is deleted only after the null check, so a failed
// allocation leaves the current sender working.
bool CredCreate::setSender(BaseSender* sender) {
  if (sender == nullptr) {
    SetErr(403, Json::Value());
    DRNODE_ERR(kSrc, "Null sender");
    return false;
  }
  clearSender();
  sender_ = sender;
  return true;
}

// Takes ownership in every case: an initialised sender passes to setSender, a failed one is
// deleted here, so callers must not use the pointer afterwards.
bool CredCreate::setCredSender(BaseCredSender* sender) {
  if (sender == nullptr) {
    SetErr(403, Json::Value());
    DRNODE_ERR(kSrc, "Null sender");
    return false;
  }
  if (sender->init()) return setSender(sender);
  // The error has to be copied out before the sender is deleted below.
  SetErr(sender->GetErrCode(), sender->GetErrMsg());
  DRNODE_ERR(kSrc, "Failed to set sender of conn[%s]/account[%s] with error [%s]",
             NodeCreateConnText(sender->getConn()).c_str(), account_.c_str(),
             talvenor::RedactedText(GetErr()).c_str());
  delete sender;
  return false;
}

void CredCreate::clearSender() {
  delete sender_;
  // Reset so that a later call, such as the one from the destructor, deletes null, which does
  // nothing.
  sender_ = nullptr;
}

// Reports the first gap found: a missing account or connection gives 401, an absent or invalid
// sender 520. Both check() and process() start here, so neither sends anything before setCred has
// done its work.
bool CredCreate::checkParameter() {
  if (account_.empty()) {
    DRNODE_ERR(kSrc, "login account is empty");
    SetErr(401, "account");
    return false;
  }
  if (!node_.getConn().isValid()) {
    DRNODE_ERR(kSrc, "node [%s] is not initialized",
               talvenor::JsonToString(node_.toJson()).c_str());
    SetErr(401, "conn");
    return false;
  }
  if (sender_ == nullptr || !sender_->isValid()) {
    DRNODE_ERR(kSrc, "sender [%s] is invalid", NodeCreateConnText(node_.getConn()).c_str());
    SetErr(520, Json::Value());
    return false;
  }
  return true;
}

// Asks the remote side for the user; a failure leaves its error code behind through sendReq.
bool CredCreate::checkCredAccount() {
  return sendReq(WebAPI::UlvoCoreUserGetAPI(account_)).isSuccess();
}

bool CredCreate::check() {
  if (!checkParameter()) return false;
  bool ok = checkCredAccount();
  if (!ok) DRNODE_ERR(kSrc, "Failed to check cred account [%s]", account_.c_str());
  return ok;
}

// Sends through the installed sender and records failures at two levels: the sender's own error
// comes first, otherwise the code of an unsuccessful response. Success leaves the error state as
// it was, so callers that preset an error must clear it themselves.
UlvoDRCore::Response CredCreate::sendReq(const UlvoDRCore::Request& request) {
  if (!request.isValid()) {
    DRNODE_ERR(kSrc, "Invalid request");
    SetErr(401, Json::Value());
    return UlvoDRCore::Response();
  }
  if (sender_ == nullptr) {
    DRNODE_ERR(kSrc, "Invalid sender");
    SetErr(520, Json::Value());
    return UlvoDRCore::Response();
  }
  UlvoDRCore::Response answer = sender_->process(request);
  if (sender_->GetErrCode() != 0) {
    // Request::toStr masks passwords, codes and sessions.
    DRNODE_ERR(kSrc, "Failed to send req [%s] since sender[%s] with err[%s]",
               request.toStr().c_str(), NodeCreateConnText(node_.getConn()).c_str(),
               talvenor::RedactedText(sender_->GetErr()).c_str());
    SetErr(sender_->GetErrCode(), sender_->GetErrMsg());
  } else if (!answer.isSuccess()) {
    DRNODE_ERR(kSrc, "Bad resp[%s] of req[%s]", answer.toStr().c_str(), request.toStr().c_str());
    SetErr(answer.getErrCode(), Json::Value());
  }
  return answer;
}

bool CredCreate::getRemoteNodeInfo() {
  // Preset for the exits below that set no code of their own, such as a missing "serial". A
  // failure inside sendReq replaces it with a more specific one.
  SetErr(519, Json::Value());
  UlvoDRCore::Request request = WebAPI::getDRNodeInfoAPI({});
  UlvoDRCore::Response answer = sendReq(request);
  if (!answer.isSuccess()) return false;
  if (!answer.hasDataField("serial") || !answer.hasDataField("node_id")) {
    DRNODE_ERR(kSrc, "Bad response [%s]/req[%s]", answer.toStr().c_str(), request.toStr().c_str());
    return false;
  }
  std::string serial = answer.getDataFieldtoStr("serial");
  std::string node_id = answer.getDataFieldtoStr("node_id");
  if (serial.empty() || node_id.empty()) {
    DRNODE_ERR(kSrc, "Bad serial[%s] or nodeId [%s]", serial.c_str(), node_id.c_str());
    return false;
  }
  std::string cred_id;
  // Draws again while the new id equals the local node's id. An empty id ends the loop, so a
  // failing generator cannot make it spin forever.
  do {
    cred_id = UlvoDRCore::GenerateUUID();
  } while (!cred_id.empty() && DRNode::isLocalNodeId(cred_id));
  if (!node_.setNodeId(node_id) || !node_.setCredId(cred_id)) {
    DRNODE_ERR(kSrc, "Failed to set nodecred by nodeId[%s] and credId[%s]", node_id.c_str(),
               cred_id.c_str());
    return false;
  }
  SetErr(0, Json::Value());
  return true;
}

// Sets no error for a missing, empty or rejected session; process() reports any failure here as
// 509, replacing what sendReq recorded.
bool CredCreate::requestRemoteSession() {
  UlvoDRCore::Response answer = sendReq(getSessionRequestAPI());
  if (!answer.isSuccess()) return false;
  if (!answer.hasDataField("session")) {
    DRNODE_ERR(kSrc, "No session field in resp[%s]", answer.toStr().c_str());
    return false;
  }
  std::string session = answer.getDataFieldtoStr("session");
  if (session.empty()) {
    DRNODE_ERR(kSrc, "Empty session field in resp[%s]", answer.toStr().c_str());
    return false;
  }
  // The session is tried against the remote node before it is stored, so one that doesn't work
  // never reaches the database.
  if (!CredUtils::TestSessionValid(node_.getConn(), session)) {
    DRNODE_ERR(kSrc, "Invalie session[%s] of conn[%s]", MaskSecret(session).c_str(),
               NodeCreateConnText(node_.getConn()).c_str());
    return false;
  }
  if (!node_.setSession(session)) {
    DRNODE_ERR(kSrc, "Bad session of host [%s]", node_.getConn().addr.c_str());
    return false;
  }
  return true;
}

// Needs an installed sender. An empty session ends as 401; any other failure, including an empty
// account in the reply, ends as 528, whatever code sendReq had set.
bool CredCreate::queryCredAccountBySession(const std::string& session, std::string& account) {
  SetErr(407, Json::Value());
  if (session.empty()) {
    SetErr(401, "session");
    return false;
  }
  UlvoDRCore::Response answer = sendReq(WebAPI::getDRNodeSessionGetAPI(session));
  if (answer.isSuccess() && answer.hasDataField("account")) {
    account = answer.getDataFieldtoStr("account");
    if (!account.empty()) {
      SetErr(0, Json::Value());
      return true;
    }
  }
  SetErr(528, Json::Value());
  return false;
}

// Runs last because the node must be valid by then, with the ids and session filled in by the
// earlier steps.
bool CredCreate::insertCredNodeRecord() {
  if (!node_.isValid()) {
    DRNODE_ERR(kSrc, "Failed to insert invalid node[%s]",
               talvenor::JsonToString(node_.toJson()).c_str());
    SetErr(401, "node");
    return false;
  }
  UlvoDRCore::InsertCommand insert;
  insert.SetTable(getCredTableHandler()).SetFieldValues(node_.ToSqliteRecord());
  NodeDBHandler db = NodeDBHandler::GetHandler();
  if (!db.InsertRecord(insert)) {
    // The command text holds placeholders only, never the bound session.
    DRNODE_ERR(kSrc, "Failed to insert record [%s]", insert.ToStr().c_str());
    SetErr(404, Json::Value());
    return false;
  }
  return true;
}

// The order matters: the ids and then the session must be in node_ before the insert, and a
// failure in either step leaves the table unchanged.
bool CredCreate::process() {
  if (!checkParameter()) return false;
  if (!getRemoteNodeInfo()) {
    DRNODE_ERR(kSrc, "Failed to get info of node [%s]", node_.getConn().addr.c_str());
    return false;
  }
  if (!requestRemoteSession()) {
    SetErr(509, Json::Value());
    DRNODE_ERR(kSrc, "Failed to request session of remote node [%s]",
               node_.getConn().addr.c_str());
    return false;
  }
  if (!insertCredNodeRecord()) {
    DRNODE_ERR(kSrc, "Failed to insert crednode to db");
    return false;
  }
  // Only after the insert has succeeded, so a failed creation doesn't touch the cache.
  NodeCache(node_.getNodeId(), true).Update();
  SetErr(0, Json::Value());
  return true;
}

// The session is requested in the name of the local node. With an empty local id the builder
// returns an invalid request, sendReq refuses it with 401, and process() finally reports 509.
UlvoDRCore::Request DRNodeCredCreate::getSessionRequestAPI() const {
  return WebAPI::getDRNodeSessionCreateAPI(DRNode::getLocalNodeId());
}

UlvoDRCore::SqliteTableHandler DRNodeCredCreate::getCredTableHandler() const {
  return NodeCredSqliteTable();
}

// A temporary session needs no node id. This request and the temporary table below belong
// together, as do the two overrides of the regular variant.
UlvoDRCore::Request TempCredCreate::getSessionRequestAPI() const {
  return WebAPI::getDRNodeSessionTempCreateAPI();
}

UlvoDRCore::SqliteTableHandler TempCredCreate::getCredTableHandler() const {
  return TempCredSqliteTable();
}

}  // namespace UlvoDRNode
