// The node database node.db: credentials with which this host reaches remote
// nodes (table node_cred), temporary credentials (temp_cred) and per-node
// attributes of applications (node_attr).
//
// Credential tables have the columns addr, protocol, port, cred_id (unique),
// node_id, session; node_attr has node_id, app, attr, value, unique per
// (node_id, app, attr). The file holds remote session ids, so it is created
// and kept mode 0600, and every statement binds its values (ids, sessions,
// attributes come from requests and remote answers and are stored verbatim).
//
// Every operation opens its own handle (NodeDBHandler::GetHandler) for its
// statement and closes it afterwards; no handle is kept or shared. Results
// are appended to the caller's vectors and records are filled in place.
//
// Thread safety: all operations are static and may run in any thread and
// process at once; SQLite serialises writers. A sequence of statements (a
// look-up then a write) is not atomic unless said otherwise.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

#include "drcore/sqlite.h"
#include "sitelink/conn.h"
#include "sitelink/dr_node.h"

namespace UlvoDRNode {

// A handle on node.db. Opening makes the file (0600) and the three tables
// when missing, and narrows the mode of an existing file to 0600.
class NodeDBHandler : public UlvoDRCore::SqliteDB {
 public:
  NodeDBHandler();
  NodeDBHandler(NodeDBHandler&&) noexcept = default;
  NodeDBHandler& operator=(NodeDBHandler&&) noexcept = default;
  ~NodeDBHandler() override = default;

  static NodeDBHandler GetHandler() { return NodeDBHandler(); }
};

class NodeCredSqliteTable : public UlvoDRCore::SqliteTableHandler {
 public:
  NodeCredSqliteTable() : SqliteTableHandler("node_cred", "") {}
};

class TempCredSqliteTable : public UlvoDRCore::SqliteTableHandler {
 public:
  TempCredSqliteTable() : SqliteTableHandler("temp_cred", "") {}
};

class NodeAttrSqliteTable : public UlvoDRCore::SqliteTableHandler {
 public:
  NodeAttrSqliteTable() : SqliteTableHandler("node_attr", "") {}
};

// One attribute: a named text value of one application for one node.
class DRNodeAttr {
 public:
  DRNodeAttr() = default;
  DRNodeAttr(const std::string& node_id, const std::string& app, const std::string& attr,
             const std::string& value)
      : node_id(node_id), app(app), attr(attr), value(value) {}

  // node_id, app and attr non-empty (the value may be empty).
  bool isValid() const { return !node_id.empty() && !app.empty() && !attr.empty(); }
  // {"node_id", "app", "attr", "value"}, for log lines.
  Json::Value toJson() const;

  std::string node_id;
  std::string app;
  std::string attr;
  std::string value;
};

class DRNodeDB {
 public:
  // Which credential tables to read, as bit flags.
  enum CredType { NODE_CRED = 1, TEMP_CRED = 2, ALL_CRED = 3 };

  // The first lasting credential of a node (or the local node). True also
  // when the node has none: `out` then only gets the node id; test isValid.
  static bool Get(const std::string& node_id, DRNode& out);
  // The credential with that id from node_cred, else temp_cred (or the local
  // node); true when a valid record was found.
  static bool GetCred(const std::string& cred_id, DRNode& out);
  // Appends every credential of the chosen tables (lasting first). Always true.
  static bool List(std::vector<DRNode>& out, CredType type);
  // Appends every credential of one node in the chosen tables; false only
  // for an empty node id.
  static bool ListCred(const std::string& node_id, std::vector<DRNode>& out, CredType type);
  // Removes the node's lasting credentials (temporary ones and attributes stay).
  static bool Delete(const std::string& node_id);
  // Number of the node's node_cred rows, else of its temp_cred rows; -1 on error.
  static int IsNodeIdExist(const std::string& node_id);
  // Changes the connection of one lasting credential.
  static bool SetConn(const std::string& cred_id, const Conn& conn);

  // Stores one credential row (all six columns) into node_cred (NODE_CRED)
  // or temp_cred (TEMP_CRED). False for a record without ids, another type,
  // or when a row with the same cred id exists.
  static bool AddCred(const DRNode& node, CredType type);
  // Removes the row of one cred id from node_cred or temp_cred (or both
  // with ALL_CRED). True also when no row matched.
  static bool DeleteCred(const std::string& cred_id, CredType type);

  // The value of one attribute; false when absent.
  static bool GetAttr(const std::string& node_id, const std::string& app, const std::string& attr,
                      std::string& value);
  // Appends every attribute of one node and application.
  static bool ListAttr(const std::string& node_id, const std::string& app,
                       std::vector<DRNodeAttr>& out);
  // Updates the attribute when it exists, else inserts it.
  static bool SetAttr(const DRNodeAttr& attr);
  static bool SetAttr(const std::string& node_id, const std::string& app, const std::string& attr,
                      const std::string& value);
};

}  // namespace UlvoDRNode
