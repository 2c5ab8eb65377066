/*
 * Keeps the credentials, connections and attributes of nodes in one SQLite file. The DRNodeDB
 * calls check their arguments, build a command and pass it to the handler from
 * NodeDBHandler::GetHandler(), whose constructor narrows the file mode and sets up the tables.
 * Credentials live in two tables of the same shape, node_cred for lasting rows and temp_cred for
 * temporary ones; a look-up by credential id tries node_cred first, and listings put its rows
 * first. Attributes have a table of their own and stay when credentials are deleted.
 */
#include "sitelink/node_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sitelink/dr_log.h"
#include "sitelink/node.h"
#include "talvenor/json_util.h"

namespace UlvoDRNode {

namespace {

constexpr const char* kSrc = "node_db";

// UNIQUE on cred_id holds within one table only: the same id may stand in node_cred and temp_cred
// at once, and GetCred settles which row is used. node_id may repeat, since a node can have
// several credentials.
const UlvoDRCore::SqliteTableHandler kNodeCredDef(
    "node_cred",
    "addr TEXT, protocol TEXT, port INTEGER, cred_id TEXT NOT NULL UNIQUE, node_id TEXT, "
    "session TEXT, fingerprint TEXT");
const UlvoDRCore::SqliteTableHandler kTempCredDef(
    "temp_cred",
    "addr TEXT, protocol TEXT, port INTEGER, cred_id TEXT NOT NULL UNIQUE, node_id TEXT, "
    "session TEXT, fingerprint TEXT");
// One row per (node_id, app, attr). A second insert of the same key fails, and SetAttr counts on
// that to notice a row added after its own look-up.
const UlvoDRCore::SqliteTableHandler kNodeAttrDef(
    "node_attr",
    "node_id TEXT NOT NULL, app TEXT NOT NULL, attr TEXT NOT NULL, value TEXT, "
    "UNIQUE(node_id, app, attr)");

// Appends the rows of `table` (of one node when `node_id` is set).
bool ListRecords(const UlvoDRCore::SqliteTableHandler& table, const std::string& node_id,
                 std::vector<UlvoDRCore::SqliteValueList>& rows) {
  UlvoDRCore::SelectCommand select;
  select.SetTable(table);
  // An empty id sets no condition, so the whole table is read. ListCred therefore has to refuse an
  // empty node id before it gets here, or it would return the credentials of other nodes.
  if (!node_id.empty()) select.SetCondition(UlvoDRCore::SqliteEqual("node_id", node_id));
  if (!NodeDBHandler::GetHandler().SelectRecords(select, rows)) {
    DRNODE_ERR(kSrc, "Failed to list cred from table [%s]", table.GetName().c_str());
    return false;
  }
  return true;
}

// A row that FromSqliteValues refuses is dropped without an error. isValid is not asked here, so
// code that wants to use a listed credential has to ask it, as NodeSender::processByCred does.
void AppendRecords(const std::vector<UlvoDRCore::SqliteValueList>& rows, std::vector<DRNode>& out) {
  for (const auto& row : rows) {
    DRNode node;
    if (node.FromSqliteValues(row)) out.push_back(node);
  }
}

// Gives the number of rows of the node, 0 when it has none, and -1 for an empty id or a failed
// read.
int GetNodeRecordNum(const std::string& node_id, const UlvoDRCore::SqliteTableHandler& table) {
  if (node_id.empty()) {
    DRNODE_ERR(kSrc, "Bad nodeId [%s]", node_id.c_str());
    return -1;
  }
  UlvoDRCore::SelectCommand select;
  select.SetTable(table).AddField("node_id").SetCondition(
      UlvoDRCore::SqliteEqual("node_id", node_id));
  std::vector<UlvoDRCore::SqliteValueList> rows;
  if (!NodeDBHandler::GetHandler().SelectRecords(select, rows)) return -1;
  // A single row whose node_id cannot be read turns the whole count into -1.
  for (const auto& row : rows) {
    std::string id;
    if (!row.GetValue("node_id", id)) return -1;
  }
  return static_cast<int>(rows.size());
}

// Reads one row and accepts it only when the resulting DRNode is valid. out can already hold the
// rejected row when this returns false.
bool GetCredFrom(const UlvoDRCore::SqliteTableHandler& table, const std::string& cred_id,
                 DRNode& out) {
  if (cred_id.empty()) {
    DRNODE_ERR(kSrc, "Invalid credId [%s]", cred_id.c_str());
    return false;
  }
  UlvoDRCore::SelectCommand select;
  select.SetTable(table).SetCondition(UlvoDRCore::SqliteEqual("cred_id", cred_id));
  UlvoDRCore::SqliteValueList row;
  if (!NodeDBHandler::GetHandler().SelectRecord(select, row)) return false;
  if (!out.FromSqliteValues(row)) return false;
  return out.isValid();
}

// These are the columns of the table's UNIQUE rule, so a condition built here matches at most one
// row.
UlvoDRCore::SqliteAnd AttrKey(const std::string& node_id, const std::string& app,
                              const std::string& attr) {
  return UlvoDRCore::SqliteAnd(UlvoDRCore::SqliteEqual("node_id", node_id),
                               UlvoDRCore::SqliteEqual("app", app),
                               UlvoDRCore::SqliteEqual("attr", attr));
}

// SELECT value FROM the attribute table WHERE node_id, app and attr match, LIMIT 1.
UlvoDRCore::SelectCommand AttrValueSelect(const std::string& node_id, const std::string& app,
                                          const std::string& attr) {
  UlvoDRCore::SelectCommand select;
  select.SetTable(NodeAttrSqliteTable())
      .AddField("value")
      .SetCondition(AttrKey(node_id, app, attr));
  select.SetLimit(1);
  return select;
}

std::string AttrText(const DRNodeAttr& attr) { return talvenor::JsonToString(attr.toJson()); }

// An absent attribute and a failed read both give false. SetAttr then tries an insert, which the
// UNIQUE rule refuses if the row is there after all.
bool IsAttrExist(const std::string& node_id, const std::string& app, const std::string& attr) {
  if (node_id.empty() || app.empty()) {
    DRNODE_ERR(kSrc, "Invalid nodeId[%s]/app[%s]", node_id.c_str(), app.c_str());
    return false;
  }
  UlvoDRCore::SelectCommand select = AttrValueSelect(node_id, app, attr);
  UlvoDRCore::SqliteValueList row;
  if (!NodeDBHandler::GetHandler().SelectRecord(select, row)) {
    DRNODE_ERR(kSrc, "Failed to get attr[%s]/app[%s]/nodeId[%s]", attr.c_str(), app.c_str(),
               node_id.c_str());
    return false;
  }
  return !row.empty();
}

// Only the value changes; the key columns serve as the condition. An update that matches no row is
// not reported as a failure, so SetAttr makes sure that the row exists before it comes here.
bool UpdateAttr(const DRNodeAttr& attr) {
  if (!attr.isValid()) {
    DRNODE_ERR(kSrc, "invalid attr[%s]", AttrText(attr).c_str());
    return false;
  }
  UlvoDRCore::UpdateCommand update;
  update.SetTable(NodeAttrSqliteTable())
      .AddField("value", attr.value)
      .SetCondition(AttrKey(attr.node_id, attr.app, attr.attr));
  if (!NodeDBHandler::GetHandler().UpdateRecord(update)) {
    DRNODE_ERR(kSrc, "Failed to update node");
    return false;
  }
  return true;
}

bool InsertAttr(const DRNodeAttr& attr) {
  if (!attr.isValid()) {
    DRNODE_ERR(kSrc, "Failed to insert invalid attr[%s]", AttrText(attr).c_str());
    return false;
  }
  UlvoDRCore::InsertCommand insert;
  insert.SetTable(NodeAttrSqliteTable())
      .AddField("node_id", attr.node_id)
      .AddField("app", attr.app)
      .AddField("attr", attr.attr)
      .AddField("value", attr.value);
  return NodeDBHandler::GetHandler().InsertRecord(insert);
}

}  // namespace

// The base class opens the file before this body runs. The order below matters: first the file
// mode, then the tables, then the columns that older tables lack.
NodeDBHandler::NodeDBHandler() : UlvoDRCore::SqliteDB(NodeDbPath(), 20, "ulvodrcore_db_info") {
  if (!IsOpen()) return;
  // The file holds remote session ids: owner only, whoever made it.
  int fd = ::open(GetPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Mode check and change go through one descriptor, so both act on the same file, and O_NOFOLLOW
  // makes the open fail when the last part of the path is a symbolic link. A file with mode 0644
  // differs from 0600 and is changed; one that already has 0600 is left alone.
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
    ::close(fd);
  }
  // The tables must exist before AddColumn can change them. A node_cred table from an older file
  // keeps its rows here and gets its missing column from the calls further down.
  CreateTable(kNodeCredDef);
  CreateTable(kTempCredDef);
  CreateTable(kNodeAttrDef);
  // Files made before credentials kept the peer's confirmed certificate.
  AddColumn(kNodeCredDef, "fingerprint", "TEXT");
  AddColumn(kTempCredDef, "fingerprint", "TEXT");
}

Json::Value DRNodeAttr::toJson() const {
  Json::Value out(Json::objectValue);
  out["node_id"] = node_id;
  out["app"] = app;
  out["attr"] = attr;
  out["value"] = value;
  return out;
}

// Fills out with the first lasting credential of the node. A node without one still gives true:
// only the node id is then set and the other fields stay as the caller left them. False means that
// the id itself was refused.
bool DRNodeDB::Get(const std::string& node_id, DRNode& out) {
  if (!out.setNodeId(node_id)) {
    DRNODE_ERR(kSrc, "Bad node Id[%s]", node_id.c_str());
    return false;
  }
  if (DRNode::isLocalNodeId(node_id)) {
    out = DRNode::getLocalNode();
    return true;
  }
  std::vector<DRNode> creds;
  if (ListCred(node_id, creds, NODE_CRED) && !creds.empty()) out = creds.front();
  return true;
}

// A node_cred row that is not valid does not end the search. With "dup" stored without a session
// in node_cred and with one in temp_cred, the temporary row is returned. The local node id is
// accepted as a credential id and needs no row.
bool DRNodeDB::GetCred(const std::string& cred_id, DRNode& out) {
  if (cred_id.empty()) {
    DRNODE_ERR(kSrc, "Invalid credId [%s]", cred_id.c_str());
    return false;
  }
  if (DRNode::isLocalNodeId(cred_id)) {
    out = DRNode::getLocalNode();
    return true;
  }
  if (GetCredFrom(NodeCredSqliteTable(), cred_id, out)) return true;
  return GetCredFrom(TempCredSqliteTable(), cred_id, out);
}

// type is a set of bits, so ALL_CRED reads both tables. Here and in ListCred the results are added
// to what out already holds, so a caller that reuses a vector has to clear it.
bool DRNodeDB::List(std::vector<DRNode>& out, CredType type) {
  std::vector<UlvoDRCore::SqliteValueList> rows;
  if (type & NODE_CRED) ListRecords(NodeCredSqliteTable(), "", rows);
  if (type & TEMP_CRED) ListRecords(TempCredSqliteTable(), "", rows);
  AppendRecords(rows, out);
  return true;
}

bool DRNodeDB::ListCred(const std::string& node_id, std::vector<DRNode>& out, CredType type) {
  if (node_id.empty()) {
    DRNODE_ERR(kSrc, "Invalid nodeId [%s]", node_id.c_str());
    return false;
  }
  std::vector<UlvoDRCore::SqliteValueList> rows;
  if (type & NODE_CRED) ListRecords(NodeCredSqliteTable(), node_id, rows);
  if (type & TEMP_CRED) ListRecords(TempCredSqliteTable(), node_id, rows);
  AppendRecords(rows, out);
  return true;
}

// Removes the lasting credentials only. Temporary rows of the node remain and still count in
// IsNodeIdExist.
bool DRNodeDB::Delete(const std::string& node_id) {
  if (!NodeDBHandler::GetHandler().DeleteRecord(UlvoDRCore::SqliteEqual("node_id", node_id),
                                                NodeCredSqliteTable())) {
    DRNODE_ERR(kSrc, "Failed to delete record of node [%s]", node_id.c_str());
    return false;
  }
  return true;
}

// Returns a count, not a bool, so test it with > 0: -1 would also pass as true. Temporary rows are
// counted only when node_cred yields no positive number; a node with two lasting rows and one
// temporary row gives 2, not 3.
int DRNodeDB::IsNodeIdExist(const std::string& node_id) {
  if (node_id.empty()) {
    DRNODE_ERR(kSrc, "Bad nodeId [%s]", node_id.c_str());
    return -1;
  }
  int n = GetNodeRecordNum(node_id, NodeCredSqliteTable());
  if (n > 0) return n;
  return GetNodeRecordNum(node_id, TempCredSqliteTable());
}

// Replaces the connection of a lasting credential and keeps its node id and session. True means
// that the statement ran: an id that only temp_cred holds changes nothing and still gives true.
// The fingerprint is written along with the address, so a Conn without one also replaces the
// stored one.
bool DRNodeDB::SetConn(const std::string& cred_id, const Conn& conn) {
  if (cred_id.empty() || !conn.isValid()) {
    DRNODE_ERR(kSrc, "invalid credId[%s] or conn", cred_id.c_str());
    return false;
  }
  UlvoDRCore::UpdateCommand update;
  update.SetTable(NodeCredSqliteTable())
      .AddField("addr", conn.addr)
      .AddField("protocol", conn.protocol)
      .AddField("port", conn.port)
      .AddField("fingerprint", conn.fingerprint)
      .SetCondition(UlvoDRCore::SqliteEqual("cred_id", cred_id));
  if (!NodeDBHandler::GetHandler().UpdateRecord(update)) {
    DRNODE_ERR(kSrc, "Failed to update node");
    return false;
  }
  return true;
}

// Exactly one table has to be named, so ALL_CRED is refused here although the listings and
// DeleteCred take it. A node without a session is stored, but GetCred will not return that row.
bool DRNodeDB::AddCred(const DRNode& node, CredType type) {
  if (node.getCredId().empty() || node.getNodeId().empty() ||
      (type != NODE_CRED && type != TEMP_CRED)) {
    DRNODE_ERR(kSrc, "Invalid cred [%s] or table [%d]",
               talvenor::JsonToString(node.toJson()).c_str(), static_cast<int>(type));
    return false;
  }
  UlvoDRCore::InsertCommand insert;
  if (type == NODE_CRED)
    insert.SetTable(NodeCredSqliteTable());
  else
    insert.SetTable(TempCredSqliteTable());
  insert.SetFieldValues(node.ToSqliteRecord());
  // A cred_id already present in the chosen table makes the insert fail. The message names the id
  // alone, which keeps the session out of the log.
  if (!NodeDBHandler::GetHandler().InsertRecord(insert)) {
    DRNODE_ERR(kSrc, "Failed to insert cred [%s]", node.getCredId().c_str());
    return false;
  }
  return true;
}

bool DRNodeDB::DeleteCred(const std::string& cred_id, CredType type) {
  if (cred_id.empty()) {
    DRNODE_ERR(kSrc, "Invalid credId [%s]", cred_id.c_str());
    return false;
  }
  // Each delete stands to the left of "&& ok", so temp_cred is handled even when node_cred failed.
  // Written the other way round, a first failure would skip the second delete.
  bool ok = true;
  if (type & NODE_CRED)
    ok = NodeDBHandler::GetHandler().DeleteRecord(UlvoDRCore::SqliteEqual("cred_id", cred_id),
                                                  NodeCredSqliteTable()) &&
         ok;
  if (type & TEMP_CRED)
    ok = NodeDBHandler::GetHandler().DeleteRecord(UlvoDRCore::SqliteEqual("cred_id", cred_id),
                                                  TempCredSqliteTable()) &&
         ok;
  if (!ok) DRNODE_ERR(kSrc, "Failed to delete cred [%s]", cred_id.c_str());
  return ok;
}

bool DRNodeDB::GetAttr(const std::string& node_id, const std::string& app, const std::string& attr,
                       std::string& value) {
  if (node_id.empty() || app.empty()) {
    DRNODE_ERR(kSrc, "Invalid nodeId[%s]/app[%s]", node_id.c_str(), app.c_str());
    return false;
  }
  UlvoDRCore::SelectCommand select = AttrValueSelect(node_id, app, attr);
  UlvoDRCore::SqliteValueList row;
  // The text is read into a local first, so value keeps its old content on failure. A stored empty
  // string is a success, not a missing attribute.
  std::string text;
  if (!NodeDBHandler::GetHandler().SelectRecord(select, row) || !row.GetValue("value", text)) {
    DRNODE_ERR(kSrc, "Failed to get attr[%s]/app[%s]/nodeId[%s]", attr.c_str(), app.c_str(),
               node_id.c_str());
    return false;
  }
  value = text;
  return true;
}

bool DRNodeDB::ListAttr(const std::string& node_id, const std::string& app,
                        std::vector<DRNodeAttr>& out) {
  if (node_id.empty() || app.empty()) {
    DRNODE_ERR(kSrc, "Invalid nodeId[%s]/app[%s]", node_id.c_str(), app.c_str());
    return false;
  }
  UlvoDRCore::SelectCommand select;
  select.SetTable(NodeAttrSqliteTable())
      .AddField("attr")
      .AddField("value")
      .SetCondition(UlvoDRCore::SqliteAnd(UlvoDRCore::SqliteEqual("node_id", node_id),
                                          UlvoDRCore::SqliteEqual("app", app)));
  std::vector<UlvoDRCore::SqliteValueList> rows;
  if (!NodeDBHandler::GetHandler().SelectRecords(select, rows)) return false;
  for (const auto& row : rows) {
    // The query does not select node_id and app, since they are the same for each row; they are
    // filled in from the arguments.
    DRNodeAttr a(node_id, app, "", "");
    row.GetValue("attr", a.attr);
    row.GetValue("value", a.value);
    out.push_back(a);
  }
  return true;
}

// Updates an existing key and inserts a new one. After a failed insert the key is looked up again:
// if it is there now, the value is updated, and if not, the insert failed for another reason and
// the result is false.
bool DRNodeDB::SetAttr(const DRNodeAttr& attr) {
  if (!attr.isValid()) {
    DRNODE_ERR(kSrc, "Failed to insert invalid attr[%s]", AttrText(attr).c_str());
    return false;
  }
  if (IsAttrExist(attr.node_id, attr.app, attr.attr)) return UpdateAttr(attr);
  if (InsertAttr(attr)) return true;
  // Another writer may have inserted the same attribute in between.
  return IsAttrExist(attr.node_id, attr.app, attr.attr) && UpdateAttr(attr);
}

bool DRNodeDB::SetAttr(const std::string& node_id, const std::string& app, const std::string& attr,
                       const std::string& value) {
  return SetAttr(DRNodeAttr(node_id, app, attr, value));
}

}  // namespace UlvoDRNode
