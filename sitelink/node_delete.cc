/*
 * Deletes one stored credential and then brings the remote node and the node's cache into line.
 * The record is read first, because its connection, session and node id are needed once the row is
 * gone. A failed read or remote notice only logs a warning, but a failed delete ends the work
 * before the remote node and the cache are touched.
 */
#include "sitelink/node_delete.h"

#include "drcore/sqlite.h"
#include "sitelink/cred_permission_cache.h"
#include "sitelink/cred_utils.h"
#include "sitelink/dr_log.h"
#include "sitelink/dr_node.h"
#include "sitelink/node_db.h"
#include "talvenor/json_util.h"

namespace UlvoDRNode {
namespace {
constexpr char kSrc[] = "node_delete";
}  // namespace

bool DRNodeCredDelete::process() {
  if (cred_id_.empty()) {
    DRNODE_ERR(kSrc, "Invalid credId to delete");
    return false;
  }
  DRNode record;
  if (!DRNodeDB::GetCred(cred_id_, record))
    DRNODE_WARN(kSrc, "Failed to get cred[%s] from db", cred_id_.c_str());
  if (!DeleteRecord()) {
    DRNODE_ERR(kSrc, "Failed to delete record of cred[%s]", cred_id_.c_str());
    return false;
  }
  if (!CredUtils::NotifyRemoteNodeDeleteSessionIfNotUsed(record.getConn(), record.getSession()))
    DRNODE_WARN(kSrc, "Failed to notify remote [%s] to delete session",
                talvenor::JsonToString(record.getConn().toJson()).c_str());
  NodeCache cache(record.getNodeId(), false);
  // Counted after the delete, so a node that lost its last row gives 0 and its cache entry is
  // removed.
  if (DRNodeDB::IsNodeIdExist(record.getNodeId()) > 0)
    cache.Update();
  else
    cache.Remove();
  return true;
}

bool DRNodeCredDelete::DeleteRecord() const {
  NodeDBHandler db = NodeDBHandler::GetHandler();
  bool ok = db.DeleteRecord(UlvoDRCore::SqliteEqual("cred_id", cred_id_), NodeCredSqliteTable());
  if (!ok) DRNODE_ERR(kSrc, "Failed to delete node with credId[%s] from db", cred_id_.c_str());
  return ok;
}

}  // namespace UlvoDRNode
