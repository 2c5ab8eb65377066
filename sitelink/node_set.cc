/*
 * Moves a stored node credential to a new connection and a new session. The caller loads the
 * record with setCredId, prepares the sender with setCred and then calls process, which confirms
 * the remote node's identity, obtains and tests a session, rewrites the database row and tells the
 * remote which session is no longer needed. cred_ holds the record as loaded and new_session_ the
 * session just obtained; comparing the two decides what is written and which session is given up.
 */
#include "sitelink/node_set.h"

#include "drcore/sqlite.h"
#include "sitelink/cred_permission_cache.h"
#include "sitelink/cred_utils.h"
#include "sitelink/dr_log.h"
#include "sitelink/node_api.h"
#include "sitelink/node_db.h"
#include "talvenor/json_util.h"

namespace UlvoDRNode {
namespace {

constexpr char kSrc[] = "node_set";

std::string NodeSetConnText(const Conn& conn) { return talvenor::JsonToString(conn.toJson()); }

}  // namespace

// Refreshing at the end of the object's life lets both caches see the row as process() left it. It
// also happens when process() failed or was never called, and is skipped only when no credential
// with a node id was loaded.
DRNodeCredSet::~DRNodeCredSet() {
  if (!cred_.getNodeId().empty()) {
    NodeCache(cred_.getNodeId(), true).Update();
    CredPermissionCache(cred_.getCredId()).Update();
  }
}

bool DRNodeCredSet::setCredId(const std::string& cred_id) {
  SetErr(407, Json::Value());
  if (cred_id.empty()) {
    SetErr(401);
    DRNODE_ERR(kSrc, "Invalid credId");
    return false;
  }
  // A record that cannot be loaded gives 404, while one that loads but fails its own validity test
  // gives 516.
  if (!DRNodeDB::GetCred(cred_id, cred_)) {
    SetErr(404);
    DRNODE_WARN(kSrc, "Failed to get cred of credId[%s]", cred_id.c_str());
    return false;
  }
  if (!cred_.isValid()) {
    SetErr(516);
    DRNODE_ERR(kSrc, "Invalid cred [%s]", cred_id.c_str());
    return false;
  }
  SetErr(0, Json::Value());
  return true;
}

bool DRNodeCredSet::setCred(const Conn& conn, const std::string& account,
                            const std::string& password, const std::string& otp) {
  // Probes the translated address because BaseCredSender::setConn stores that same translated
  // form. An unreachable host thus gives 500 before the account or password is handed to the
  // sender.
  if (!BaseSender::IsConnectable(Conn::translateFarlynx(conn))) {
    SetErr(500);
    DRNODE_ERR(kSrc, "Connection Failed with conn[%s]", NodeSetConnText(conn).c_str());
    return false;
  }
  if (!sender_.setConn(conn)) {
    SetErr(401);
    DRNODE_ERR(kSrc, "Failed to set conn[%s]", NodeSetConnText(conn).c_str());
    return false;
  }
  if (!sender_.setCred(account, password, otp)) {
    SetErr(401);
    DRNODE_ERR(kSrc, "Failed to set cred[%s]", account.c_str());
    return false;
  }
  // Must come after setConn and setCred, since init() copies the connection and the login data
  // into the library handles. The sender's own error is passed on, so the caller sees why a login
  // was refused.
  if (!sender_.init()) {
    SetErr(sender_.GetErrCode(), sender_.GetErrMsg());
    DRNODE_ERR(kSrc, "Failed to init sender of conn [%s]/account[%s]",
               NodeSetConnText(conn).c_str(), account.c_str());
    return false;
  }
  return true;
}

// Tests the local state before any request is sent: 516 for the loaded record, 520 for the sender.
bool DRNodeCredSet::check() {
  SetErr(407, Json::Value());
  if (!cred_.isValid()) {
    SetErr(516);
    DRNODE_ERR(kSrc, "Invalid credential [%s]", cred_.getCredId().c_str());
    return false;
  }
  if (!sender_.isValid() || !sender_.getConn().isValid()) {
    SetErr(520);
    DRNODE_ERR(kSrc, "sender [%s] is invalid", NodeSetConnText(sender_.getConn()).c_str());
    return false;
  }
  // checkRemoteNodeInfo has already recorded the exact error, so only a log line is added here.
  if (!checkRemoteNodeInfo()) {
    DRNODE_ERR(kSrc, "Failed to check node info of remote node [%s]",
               cred_.getConn().addr.c_str());
    return false;
  }
  SetErr(0, Json::Value());
  return true;
}

bool DRNodeCredSet::checkRemoteNodeInfo() {
  UlvoDRCore::Request request = WebAPI::getDRNodeInfoAPI({});
  UlvoDRCore::Response answer = sender_.process(request);
  // The sender error covers requests that got no usable answer, and also API error 105, which
  // BaseCredSender::process turns into a sender error. Other API failures leave it at 0, which is
  // why the answer needs its own test below.
  if (sender_.GetErrCode() != 0) {
    SetErr(sender_.GetErrCode(), sender_.GetErrMsg());
    DRNODE_ERR(kSrc, "Failed to get remote node info since sender error[%s]",
               talvenor::RedactedText(sender_.GetErr()).c_str());
    return false;
  }
  if (!answer.isSuccess() || !answer.hasDataField("serial") || !answer.hasDataField("node_id")) {
    SetErr(519);
    DRNODE_ERR(kSrc, "Bad response [%s]/req[%s]", answer.toStr().c_str(), request.toStr().c_str());
    return false;
  }
  std::string serial = answer.getDataFieldtoStr("serial");
  std::string node_id = answer.getDataFieldtoStr("node_id");
  if (serial.empty() || node_id.empty()) {
    SetErr(518);
    DRNODE_ERR(kSrc, "Bad serial[%s] or nodeId [%s]", serial.c_str(), node_id.c_str());
    return false;
  }
  // Guards against writing another machine's connection and session into this row. If the record
  // belongs to node "a" and the host answers as "b", the change stops with 518 and the database is
  // untouched.
  if (node_id != cred_.getNodeId()) {
    SetErr(518);
    DRNODE_ERR(kSrc, "Different nodeId [%s] to setCred, [%s] is expected", node_id.c_str(),
               cred_.getNodeId().c_str());
    return false;
  }
  return true;
}

// Failures are only logged here; process() reports 509 for all of them. new_session_ is assigned
// last, so it never holds a session that failed the validity test.
bool DRNodeCredSet::requestRemoteSession() {
  UlvoDRCore::Request request = WebAPI::getDRNodeSessionCreateAPI(DRNode::getLocalNodeId());
  UlvoDRCore::Response answer = sender_.process(request);
  if (!answer.isSuccess()) {
    DRNODE_ERR(kSrc, "Bad resp[%s]/req[%s] of host[%s]", answer.toStr().c_str(),
               request.toStr().c_str(), sender_.getConn().addr.c_str());
    return false;
  }
  if (!answer.hasDataField("session")) {
    DRNODE_ERR(kSrc, "No session field in resp[%s]", answer.toStr().c_str());
    return false;
  }
  std::string session = answer.getDataFieldtoStr("session");
  if (session.empty()) {
    DRNODE_ERR(kSrc, "Empty session field in resp[%s]", answer.toStr().c_str());
    return false;
  }
  if (!CredUtils::TestSessionValid(sender_.getConn(), session)) {
    DRNODE_ERR(kSrc, "Invalie session of conn[%s]", NodeSetConnText(sender_.getConn()).c_str());
    return false;
  }
  new_session_ = session;
  return true;
}

bool DRNodeCredSet::setCredRecord() {
  const Conn& conn = sender_.getConn();
  bool conn_changed = conn != cred_.getConn();
  bool session_changed = new_session_ != cred_.getSession();
  // With neither part changed the update would have no fields to set, so the row is left alone and
  // this counts as success.
  if (!conn_changed && !session_changed) {
    DRNODE_INFO(kSrc, "No change of conn or session of credId[%s]", cred_.getCredId().c_str());
    return true;
  }
  UlvoDRCore::UpdateCommand update;
  update.SetTable(NodeCredSqliteTable());
  // Only the changed parts are written. With a new session on the same connection, the statement
  // sets just the session field.
  if (conn_changed) update.SetFieldValues(conn.ToSqliteRecord());
  if (session_changed) update.AddField("session", new_session_);
  update.SetCondition(UlvoDRCore::SqliteEqual("cred_id", cred_.getCredId()));
  NodeDBHandler db = NodeDBHandler::GetHandler();
  // A row that vanished meanwhile counts as a failed update.
  if (!db.UpdateRecord(update) || db.GetChanges() != 1) {
    SetErr(404);
    // The SQL text holds placeholders only, never the bound session.
    DRNODE_ERR(kSrc, "Failed to update record by sql[%s]", update.ToStr().c_str());
    return false;
  }
  return true;
}

bool DRNodeCredSet::IsSessionChanged() const {
  // An empty new_session_ means none was obtained yet, which must not count as a change.
  return !new_session_.empty() && new_session_ != cred_.getSession();
}

bool DRNodeCredSet::process() {
  SetErr(407, Json::Value());
  if (!check()) {
    DRNODE_ERR(kSrc, "Failed to test set credential of [%s]", cred_.getCredId().c_str());
    return false;
  }
  // Runs after check() so that a session is requested only from a host that has proved to be the
  // expected node.
  if (!requestRemoteSession()) {
    SetErr(509);
    DRNODE_ERR(kSrc, "Failed to request session of remote node [%s]",
               cred_.getConn().addr.c_str());
    return false;
  }
  if (!setCredRecord()) {
    // Whether or not the session changed, the row was not rewritten: the
    // change failed (404 recorded by setCredRecord).
    if (IsSessionChanged()) {
      DRNODE_ERR(kSrc, "Failed to set credId[%s], notify remote to delete new session",
                 cred_.getCredId().c_str());
      // The row still names the old session, so the new one is the one to give up. Without this
      // call it would stay open on the remote with no record of it here.
      CredUtils::NotifyRemoteNodeDeleteSessionIfNotUsed(sender_.getConn(), new_session_);
    }
    return false;
  }
  // cred_ is not updated by setCredRecord, so getSession() still returns the previous session,
  // which the new row has replaced. The call must follow the update, or a failed write would leave
  // the row naming a deleted session. A failed notice is only logged, as the new credential is
  // already stored.
  if (IsSessionChanged() &&
      !CredUtils::NotifyRemoteNodeDeleteSessionIfNotUsed(sender_.getConn(), cred_.getSession()))
    DRNODE_WARN(kSrc, "Failed to notify remote [%s] to delete not used session",
                NodeSetConnText(sender_.getConn()).c_str());
  SetErr(0, Json::Value());
  return true;
}

}  // namespace UlvoDRNode
