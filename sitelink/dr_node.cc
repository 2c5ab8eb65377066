/*
 * Holds what is needed to reach one node: its id, a credential id, a connection and a session,
 * with conversions to JSON and to database rows. The connection converts its own part and the ids
 * are added to it. The session travels in rows but not in JSON.
 */
#include "sitelink/dr_node.h"

#include "sitelink/dr_log.h"

namespace UlvoDRNode {

namespace {
constexpr const char* kSrc = "dr_node";
}  // namespace

// The local node is recognised by both ids being equal to the local id and needs neither
// connection nor session. Equal ids such as n1 and n1 on another node still need both.
bool DRNode::isValid() const {
  if (node_id_.empty() || cred_id_.empty()) return false;
  if (node_id_ == cred_id_ && isLocalNodeId(node_id_)) return true;
  return conn_.isValid() && !session_.empty();
}

bool DRNode::setNodeId(const std::string& id) {
  if (id.empty()) {
    DRNODE_ERR(kSrc, "Empty node id is not allowed.");
    return false;
  }
  node_id_ = id;
  return true;
}

bool DRNode::setCredId(const std::string& id) {
  if (id.empty()) {
    DRNODE_ERR(kSrc, "Empty credId is not allowed.");
    return false;
  }
  cred_id_ = id;
  return true;
}

bool DRNode::setConn(const Conn& conn) {
  if (!conn.isValid()) return false;
  conn_ = conn;
  return true;
}

bool DRNode::setSession(const std::string& session) {
  if (session.empty()) return false;
  session_ = session;
  return true;
}

Json::Value DRNode::toJson() const {
  Json::Value out = conn_.toJson();
  out["cred_id"] = cred_id_;
  out["node_id"] = node_id_;
  return out;
}

// Null changes nothing. Otherwise the ids change only when given as strings, while the connection
// is always replaced. The result is true in every case, so callers that need a complete node must
// ask isValid().
bool DRNode::fromJson(const Json::Value& json) {
  if (json.isNull()) return true;
  if (json.isObject()) {
    if (json["cred_id"].isString()) cred_id_ = json["cred_id"].asString();
    if (json["node_id"].isString()) node_id_ = json["node_id"].asString();
  }
  conn_ = Conn::fromJson(json);
  return true;
}

std::vector<std::string> DRNode::ListSqliteField() const {
  std::vector<std::string> out = conn_.ListSqliteField();
  out.insert(out.end(), {"cred_id", "node_id", "session"});
  return out;
}

UlvoDRCore::SqliteValueList DRNode::ToSqliteValues(const std::vector<std::string>& fields) const {
  UlvoDRCore::SqliteValueList out = conn_.ToSqliteValues(fields);
  for (const std::string& f : fields) {
    if (f == "cred_id")
      out.AddValue("cred_id", cred_id_);
    else if (f == "node_id")
      out.AddValue("node_id", node_id_);
    else if (f == "session")
      out.AddValue("session", session_);
  }
  return out;
}

bool DRNode::FromSqliteValues(const UlvoDRCore::SqliteValueList& values) {
  bool any = false;
  // The |= operator does not short-circuit, so every column is read even after one was found; ||
  // would stop at the first hit. One column present is enough for true.
  any |= values.GetValue("cred_id", cred_id_);
  any |= values.GetValue("node_id", node_id_);
  any |= values.GetValue("session", session_);
  any |= conn_.FromSqliteValues(values);
  return any;
}

std::vector<Conn> DRNode::getLocalConn() { return Conn::listLocal(); }

}  // namespace UlvoDRNode
