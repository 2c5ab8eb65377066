// One credential of a DR node, and this host's own node identity.
//
// A DRNode says which node a credential reaches (node id), which credential
// it is (cred id), how to reach the node (connection) and which login
// session on that node it uses. The local node (this host) is the record
// whose node id and cred id are both this host's node id; it needs neither
// connection nor session. The JSON form {"cred_id", "node_id", "addr",
// "protocol", "port"} never holds the session. A record maps to the columns
// "addr", "protocol", "port", "cred_id", "node_id", "session".
//
// The node id is a UUID made once per host and kept in node.info (see
// sitelink/node.h) as the single line node_id="<uuid>".
//
// Thread safety: records are plain values. The identity functions may be
// called from any thread and process at once: node.info is read under a
// shared and written under an exclusive file lock ("drnode.info.lock"), and
// every process that asks at the same time gets the same id.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

#include "drcore/sqlite.h"
#include "sitelink/conn.h"

namespace UlvoDRNode {

class DRNode final : public UlvoDRCore::SqliteRecord {
 public:
  DRNode() = default;
  DRNode(const std::string& node_id, const std::string& cred_id)
      : node_id_(node_id), cred_id_(cred_id) {}
  DRNode(const std::string& node_id, const Conn& conn, const std::string& session)
      : node_id_(node_id), conn_(conn), session_(session) {}
  DRNode(const DRNode&) = default;
  DRNode& operator=(const DRNode&) = default;
  ~DRNode() = default;

  // Both ids set, and either the local node or a valid connection with a session.
  bool isValid() const;

  // Setters refuse an empty id (logged), an invalid connection or an empty
  // session (silently): false and the record unchanged.
  bool setNodeId(const std::string& id);
  bool setCredId(const std::string& id);
  bool setConn(const Conn& conn);
  bool setSession(const std::string& session);

  const std::string& getNodeId() const { return node_id_; }
  const std::string& getCredId() const { return cred_id_; }
  const Conn& getConn() const { return conn_; }
  const std::string& getSession() const { return session_; }

  // {"cred_id", "node_id", "addr", "protocol", "port"}; never the session.
  Json::Value toJson() const;
  // Null changes nothing. String ids replace the ids; the connection is read
  // from the same object (Conn::fromJson); the session is kept. Always true.
  bool fromJson(const Json::Value& json);

  std::vector<std::string> ListSqliteField() const override;
  UlvoDRCore::SqliteValueList ToSqliteValues(const std::vector<std::string>& fields) const override;
  bool FromSqliteValues(const UlvoDRCore::SqliteValueList& values) override;

  // This host's node id, made and stored on first use; "" on failure. Never
  // replaces a stored id.
  static std::string getLocalNodeId();
  // Removes node.info so that the next getLocalNodeId makes a new id.
  // False when the lock could not be taken.
  static bool resetLocalNodeId();
  // DRNode(local id, local id).
  static DRNode getLocalNode();
  // Conn::listLocal().
  static std::vector<Conn> getLocalConn();
  // False for ""; else whether `id` is the local node id, read once per process.
  static bool isLocalNodeId(const std::string& id);
  // The host name ("" when unknown).
  static std::string getLocalHostName();
  // The serial number: setting "serial" of the host settings ("" when unset).
  static std::string getLocalSerial();

 private:
  std::string node_id_;
  std::string cred_id_;
  Conn conn_;
  std::string session_;
};

}  // namespace UlvoDRNode
