/*
 * Sets up, moves and mirrors credentials between this host and another node, keeping the local
 * database row and the sessions on both ends in step. RegisterCred and ChangeCred follow one path:
 * a reachability test, a login through a sender, the remote node's id, a session granted by that
 * node and proved by use, and last the row and the caches. ReverseCred goes the other way, lending
 * the remote node a short session from GrantSession so that it can call back. Steps hand on an
 * Outcome, and a non-zero code ends the operation. A remote session that cannot be stored is
 * handed back through ReleaseRemoteSession.
 */
#include "node_cred_ops.h"

#include <memory>

#include "drcore/sqlite.h"
#include "drcore/util.h"
#include "sitelink/cred_permission_cache.h"
#include "sitelink/dr_log.h"
#include "sitelink/dr_node.h"
#include "sitelink/node_api.h"
#include "sitelink/node_db.h"
#include "sitelink/node_sender.h"
#include "sitelink/sender.h"
#include "talvenor/json_util.h"
#include "talvenor/privileges.h"
#include "webapi/session.h"

namespace drnodeapi {
namespace {

using UlvoDRCore::Request;
using UlvoDRCore::Response;
using UlvoDRNode::Conn;
using UlvoDRNode::DRNode;
namespace WebAPI = UlvoDRNode::WebAPI;

constexpr char kSrc[] = "node_cred_ops";

Outcome Fail(int code, const Json::Value& errors = Json::Value()) {
  Outcome o;
  o.code = code;
  o.errors = errors;
  return o;
}

// The failure of one exchange through `sender`: the sender's own error
// (already free of secrets), else the remote answer's code, else `fallback`.
// Code 0 when the answer is a success.
Outcome Check(const UlvoDRNode::BaseSender& sender, const Response& answer, int fallback) {
  // Both error values pass through Redact before they enter the Outcome. With fallback 519, an
  // invalid answer gives 519, while a valid answer that failed with 105 keeps 105.
  if (sender.GetErrCode() != 0) return Fail(sender.GetErrCode(), talvenor::Redact(sender.GetErr()));
  if (!answer.isValid()) return Fail(fallback);
  if (!answer.isSuccess()) return Fail(answer.getErrCode(), talvenor::Redact(answer.getErrMsg()));
  return Outcome();
}

// Probes the translated form of the connection; `conn` itself stays unchanged, and it is the
// untranslated one that callers log in with and store.
bool Reachable(const Conn& conn) {
  return UlvoDRNode::BaseSender::IsConnectable(Conn::translateFarlynx(conn));
}

// Whether the other node accepts `session` (a privilege test through it).
bool SessionValid(const Conn& conn, const std::string& session) {
  // Missing input is refused here without any exchange with the other node.
  if (!conn.isValid() || session.empty()) return false;
  UlvoDRNode::CredSessionSender sender(conn, session);
  return sender.process(WebAPI::getDRNodeTestPrivilegeAPI()).isSuccess();
}

// Asks the other node to end `session`, unless a credential of this host
// still uses it. True when nothing is left to do.
bool ReleaseRemoteSession(const Conn& conn, const std::string& session) {
  // Nothing can be asked without a session and a connection, and this counts as not done:
  // ChangeCred logs its warning when the replaced session was empty.
  if (session.empty() || !conn.isValid()) return false;
  std::vector<DRNode> creds;
  UlvoDRNode::DRNodeDB::List(creds, UlvoDRNode::DRNodeDB::ALL_CRED);
  // Compares the session text alone, so a row that still holds the session blocks the removal. A
  // caller that replaces a session must rewrite its row first, or that row would keep the old
  // session alive.
  for (const DRNode& c : creds)
    if (c.getSession() == session) {
      DRNODE_INFO(kSrc, "session is used by other cred, not notify remote to delete");
      return true;
    }
  UlvoDRNode::CredSessionSender sender(conn, session);
  // The session authenticates its own removal. One that fails this test is taken as already ended,
  // so there is nothing to delete.
  if (!sender.process(WebAPI::getDRNodeTestPrivilegeAPI()).isSuccess()) return true;
  bool ok = sender.process(WebAPI::getDRNodeSessionDeleteAPI(session)).isSuccess();
  if (!ok)
    DRNODE_ERR(kSrc, "Failed to notify remote node delete session of conn[%s]",
               talvenor::JsonToString(conn.toJson()).c_str());
  return ok;
}

// The sender that logs in as `login` says; `conn` gets the connection it
// reaches (a stored credential brings its own).
Outcome MakeSender(const Login& login, std::unique_ptr<UlvoDRNode::BaseSender>* sender,
                   Conn* conn) {
  *conn = login.conn;
  // The match is exact, and any other value ends in 401 "auth". `otp` may be empty, unlike the
  // account and password.
  if (login.auth == "account") {
    if (login.account.empty() || login.password.empty()) return Fail(kErrBadParam, "account");
    sender->reset(
        new UlvoDRNode::CredAccountSender(login.conn, login.account, login.password, login.otp));
  } else if (login.auth == "session") {
    if (login.session.empty()) return Fail(kErrBadParam, "session");
    sender->reset(new UlvoDRNode::CredSessionSender(login.conn, login.session));
  } else if (login.auth == "cred_id") {
    DRNode stored;
    if (login.cred_id.empty()) return Fail(kErrBadParam, "cred_id");
    if (!UlvoDRNode::DRNodeDB::GetCred(login.cred_id, stored) || !stored.isValid())
      return Fail(kErrBadCred, login.cred_id);
    *conn = stored.getConn();
    sender->reset(new UlvoDRNode::CredNodeSender(stored));
  } else {
    return Fail(kErrBadParam, "auth");
  }
  // Tested after the branches so that it covers the caller's connection and the stored one alike.
  if (!conn->isValid()) return Fail(kErrBadParam, "conn");
  return Outcome();
}

// The other node's id from its info answer.
Outcome RemoteNodeId(UlvoDRNode::BaseSender* sender, std::string* node_id) {
  Response info = sender->process(WebAPI::getDRNodeInfoAPI({}));
  Outcome o = Check(*sender, info, kErrNodeInfo);
  if (o.code != 0) return o;
  // "serial" is not read, but an answer lacking it is not accepted as node info. A missing field
  // gives 519, whereas a node_id that is present but empty gives 518.
  if (!info.hasDataField("node_id") || !info.hasDataField("serial")) return Fail(kErrNodeInfo);
  *node_id = info.getDataFieldtoStr("node_id");
  if (node_id->empty()) return Fail(kErrOtherNode);
  return Outcome();
}

// A session the other node grants this host, checked through `conn`.
Outcome RemoteSession(UlvoDRNode::BaseSender* sender, const Conn& conn, bool temp,
                      std::string* session) {
  // A node session is requested under this host's node id; a temporary one names no node.
  Request ask = temp ? WebAPI::getDRNodeSessionTempCreateAPI()
                     : WebAPI::getDRNodeSessionCreateAPI(DRNode::getLocalNodeId());
  if (!ask.isValid()) return Fail(kErrNoRemoteSession);
  Response answer = sender->process(ask);
  Outcome o = Check(*sender, answer, kErrNoRemoteSession);
  if (o.code != 0) {
    DRNODE_ERR(kSrc, "Failed to request session of remote node [%s] (%d)", conn.addr.c_str(),
               o.code);
    return o;
  }
  *session = answer.getDataFieldtoStr("session");
  // The session is tried over the same connection the credential will use, so one that does not
  // work there is never stored.
  if (session->empty() || !SessionValid(conn, *session)) {
    DRNODE_ERR(kSrc, "No usable session from remote node [%s]", conn.addr.c_str());
    return Fail(kErrNoRemoteSession);
  }
  return Outcome();
}

}  // namespace

Outcome GrantSession(const std::string& user, const std::string& node_id) {
  // For node id "ab" the tag is "Halvorine:ab" and the lifetime argument 0, which sets no expiry;
  // for an empty id the tag is "Halvorine" and the lifetime 300 seconds.
  std::string tag = std::string(kSessionApp) + (node_id.empty() ? "" : ":" + node_id);
  std::string sid;
  int rc = ULVO::APISession::Grant(user, tag, node_id.empty() ? kTempSessionTtl : 0, &sid);
  if (rc == 400) {
    DRNODE_ERR(kSrc, "User [%s] is not existed", user.c_str());
    return Fail(kErrNoUser, user);
  }
  if (rc != 0) {
    DRNODE_ERR(kSrc, "Failed to create session for nodeId[%s] (%d)", node_id.c_str(), rc);
    // A refusal with 105 keeps its code so the caller can tell missing permission from other
    // failures, which become 511.
    return Fail(rc == 105 ? 105 : kErrNoSession);
  }
  DRNODE_INFO(kSrc, "Create %s session for node[%s] with privilege of userName[%s]",
              node_id.empty() ? "temporary" : "node", node_id.c_str(), user.c_str());
  Outcome o;
  o.data["session"] = sid;
  return o;
}

Outcome RegisterCred(const Login& login, bool temp) {
  talvenor::ScopedRootIds root;
  // A "cred_id" login may come without a connection, since MakeSender takes it from the stored
  // credential.
  if (!login.conn.isValid() && login.auth != "cred_id") return Fail(kErrBadParam, "conn");
  std::unique_ptr<UlvoDRNode::BaseSender> sender;
  Conn conn;
  Outcome o = MakeSender(login, &sender, &conn);
  if (o.code != 0) return o;
  if (!Reachable(conn)) {
    DRNODE_ERR(kSrc, "Connection Failed with conn[%s]",
               talvenor::JsonToString(conn.toJson()).c_str());
    return Fail(kErrUnreachable);
  }
  std::string node_id;
  if ((o = RemoteNodeId(sender.get(), &node_id)).code != 0) return o;
  std::string cred_id;
  // A credential id must not equal this host's own node id, so such a draw is repeated. An empty
  // result leaves the loop instead of spinning.
  do {
    cred_id = UlvoDRCore::GenerateUUID();
  } while (!cred_id.empty() && DRNode::isLocalNodeId(cred_id));
  std::string session;
  if ((o = RemoteSession(sender.get(), conn, temp, &session)).code != 0) return o;

  DRNode node(node_id, conn, session);
  if (!node.setCredId(cred_id) ||
      !UlvoDRNode::DRNodeDB::AddCred(
          node, temp ? UlvoDRNode::DRNodeDB::TEMP_CRED : UlvoDRNode::DRNodeDB::NODE_CRED)) {
    DRNODE_ERR(kSrc, "Failed to insert crednode to db");
    // The session would be left unused on the other node.
    ReleaseRemoteSession(conn, session);
    return Fail(kErrNotFound);
  }
  // Refreshed after the insert, so that the update can see the new row.
  UlvoDRNode::NodeCache(node_id, true).Update();
  o = Outcome();
  o.data["cred_id"] = cred_id;
  o.data["node_id"] = node_id;
  o.data["src_cred"] = node.toJson();
  return o;
}

Outcome ChangeCred(const std::string& cred_id, const Conn& conn, const std::string& account,
                   const std::string& password, const std::string& otp, bool test_only) {
  talvenor::ScopedRootIds root;
  if (cred_id.empty()) return Fail(kErrBadParam, "cred_id");
  DRNode stored;
  if (!UlvoDRNode::DRNodeDB::GetCred(cred_id, stored)) return Fail(kErrNotFound, cred_id);
  if (!stored.isValid()) return Fail(kErrBadCred, cred_id);
  if (!conn.isValid()) return Fail(kErrBadParam, "conn");
  if (account.empty() || password.empty()) return Fail(kErrBadParam, "account");
  if (!Reachable(conn)) return Fail(kErrUnreachable);
  UlvoDRNode::CredAccountSender sender(conn, account, password, otp);
  std::string node_id;
  Outcome o = RemoteNodeId(&sender, &node_id);
  if (o.code != 0) return o;
  // The row keeps its node id through a change, so the new address must lead to the same node;
  // otherwise the credential would pair one node's id with another's session.
  if (node_id != stored.getNodeId()) {
    DRNODE_ERR(kSrc, "Different nodeId [%s] to setCred, [%s] is expected", node_id.c_str(),
               stored.getNodeId().c_str());
    return Fail(kErrOtherNode);
  }
  // Stops before a session is requested, so a test leaves the row and both caches as they were.
  if (test_only) {
    o.data["node_id"] = node_id;
    return o;
  }
  std::string session;
  if ((o = RemoteSession(&sender, conn, false, &session)).code != 0) return o;

  bool conn_changed = conn != stored.getConn();
  bool session_changed = session != stored.getSession();
  if (conn_changed || session_changed) {
    UlvoDRCore::UpdateCommand update;
    update.SetTable(UlvoDRNode::NodeCredSqliteTable());
    // Only columns that differ are written; if neither the connection nor the session changed, the
    // update is skipped.
    if (conn_changed)
      update.AddField("addr", conn.addr)
          .AddField("protocol", conn.protocol)
          .AddField("port", conn.port);
    if (session_changed) update.AddField("session", session);
    update.SetCondition(UlvoDRCore::SqliteEqual("cred_id", cred_id));
    UlvoDRNode::NodeDBHandler db = UlvoDRNode::NodeDBHandler::GetHandler();
    // Exactly one row must change. An update that runs but matches no row, as when the credential
    // was deleted meanwhile, counts as a failure.
    if (!db.UpdateRecord(update) || db.GetChanges() != 1) {
      DRNODE_ERR(kSrc, "Failed to set credId[%s]", cred_id.c_str());
      // The fresh session has no row to use it and is ended. If it equals the stored one, the
      // unchanged row still needs it, so it stays.
      if (session_changed) ReleaseRemoteSession(conn, session);
      return Fail(kErrNotFound, cred_id);
    }
    // Runs after the update, when this row no longer holds the old session and cannot block its
    // removal. The new connection serves, as the id check showed it reaches the same node.
    if (session_changed && !ReleaseRemoteSession(conn, stored.getSession()))
      DRNODE_WARN(kSrc, "Failed to notify remote [%s] to delete not used session",
                  talvenor::JsonToString(conn.toJson()).c_str());
  }
  UlvoDRNode::NodeCache(node_id, true).Update();
  UlvoDRNode::CredPermissionCache(cred_id).Update();
  // Assigning the connection replaces the whole data object, so the ids have to be added after it.
  o.data = conn.toJson();
  o.data["cred_id"] = cred_id;
  o.data["node_id"] = node_id;
  return o;
}

Outcome ReverseCred(const std::string& cred_id, const std::vector<Conn>& conns,
                    const std::string& user, Reverse kind) {
  talvenor::ScopedRootIds root;
  if (cred_id.empty()) return Fail(kErrBadParam, "cred_id");
  DRNode cred;
  if (!UlvoDRNode::DRNodeDB::GetCred(cred_id, cred) || !cred.isValid())
    return Fail(kErrBadCred, cred_id);
  Request probe = WebAPI::getDRNodeTestConnectionAPI(conns);
  if (!probe.isValid()) return Fail(kErrBadParam, "conn");
  UlvoDRNode::CredNodeSender sender(cred);
  Response reached = sender.process(probe);
  Outcome o = Check(sender, reached, kErrUnreachable);
  if (o.code != 0) return o;
  // The answer carries the connection on which the other node reached this host; that one goes
  // into the request below.
  Conn back = Conn::fromJson(reached.getData());
  if (!back.isValid()) return Fail(kErrNoConn);

  // Granted only once a way back is known, so the failures above leave no session behind. The
  // empty node id makes it temporary, which bounds its life to 300 seconds even if the revoke is
  // never reached.
  if ((o = GrantSession(user, "")).code != 0) return o;
  std::string session = o.data["session"].asString();
  Request ask = kind == Reverse::kCreate
                    ? WebAPI::getDRNodeCredCreateAPI(back, session, "unidirection")
                : kind == Reverse::kTest ? WebAPI::getDRNodeTestCredCreateAPI(back, user, session)
                                         : WebAPI::getDRNodeTempCredCreateAPI(back, session);
  Response answer = sender.process(ask);
  // The temporary session served this one request only.
  ULVO::APISession::Revoke(session);
  // Checked after the revoke, so the early return on failure cannot skip it.
  o = Check(sender, answer, kErrUnreachable);
  if (o.code != 0) {
    DRNODE_ERR(kSrc, "Failed to relay credId [%s] to create credential to local node (%d)",
               cred_id.c_str(), o.code);
    return o;
  }
  o.data = answer.getData();
  return o;
}

}  // namespace drnodeapi
