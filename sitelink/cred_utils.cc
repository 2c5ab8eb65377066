/*
 * Tests whether a remote node still accepts a session, and has the node delete a session that no
 * stored credential here uses any more. The local database is asked first and the remote node is
 * contacted only when the count is zero. True from the delete call means nothing is left to do,
 * not that a delete was sent.
 */
#include "sitelink/cred_utils.h"

#include <vector>

#include "drcore/sqlite.h"
#include "sitelink/dr_log.h"
#include "sitelink/node_api.h"
#include "sitelink/node_db.h"
#include "sitelink/sender.h"
#include "talvenor/json_util.h"

namespace UlvoDRNode {
namespace {

constexpr char kSrc[] = "cred_utils";

// node_cred rows whose session is `session`; -1 on failure.
int GetSessionUsedCount(const std::string& session) {
  if (session.empty()) {
    DRNODE_ERR(kSrc, "invalid session");
    return -1;
  }
  UlvoDRCore::SelectCommand select;
  select.SetTable(NodeCredSqliteTable())
      .AddField("cred_id")
      .SetCondition(UlvoDRCore::SqliteEqual("session", session));
  std::vector<UlvoDRCore::SqliteValueList> rows;
  NodeDBHandler db = NodeDBHandler::GetHandler();
  bool ok = db.SelectRecords(select, rows);
  // One unreadable row fails the whole count, so the caller never decides on a partial result.
  for (const auto& row : rows) {
    std::string id;
    if (!row.GetValue("cred_id", id)) ok = false;
  }
  if (!ok) {
    DRNODE_ERR(kSrc, "Failed to select nodedb");
    return -1;
  }
  return static_cast<int>(rows.size());
}

}  // namespace

namespace CredUtils {

// Valid means that the privilege test succeeds with this session, so an unreachable node gives
// false as well.
bool TestSessionValid(const Conn& conn, const std::string& session) {
  if (!conn.isValid() || session.empty()) return false;
  CredSessionSender sender(conn, session);
  return sender.process(WebAPI::getDRNodeTestPrivilegeAPI()).isSuccess();
}

bool NotifyRemoteNodeDeleteSessionIfNotUsed(const Conn& conn, const std::string& session) {
  if (session.empty()) {
    DRNODE_ERR(kSrc, "Invalid session to notify remote delete");
    return false;
  }
  if (!conn.isValid()) {
    DRNODE_ERR(kSrc, "Bad conn[%s] to notify delete session",
               talvenor::JsonToString(conn.toJson()).c_str());
    return false;
  }
  // A credential being dropped must already be out of the table, or its own row counts as a user.
  // A failed count is kept apart from zero, since treating it as unused could end a session that
  // other credentials need.
  int count = GetSessionUsedCount(session);
  if (count < 0) {
    DRNODE_ERR(kSrc, "Failed to get reference count of session from db");
    return false;
  }
  if (count > 0) {
    DRNODE_INFO(kSrc, "session is used by other cred, not notify remote to delete");
    return true;
  }
  CredSessionSender sender(conn, session);
  if (!sender.process(WebAPI::getDRNodeTestPrivilegeAPI()).isSuccess()) {
    DRNODE_INFO(kSrc, "session has been invalid, no need to delete");
    return true;
  }
  // The request is sent with the very session it deletes, so it has to be the last call through
  // this sender.
  UlvoDRCore::Response answer = sender.process(WebAPI::getDRNodeSessionDeleteAPI(session));
  if (answer.isSuccess()) return true;
  DRNODE_ERR(kSrc, "Failed to notify remote node delete session of conn[%s] with resp [%s]",
             talvenor::JsonToString(conn.toJson()).c_str(), answer.toStr().c_str());
  return false;
}

}  // namespace CredUtils
}  // namespace UlvoDRNode
