// The node database as the DR libraries and the guest library reach it
// (drcore/node_creds.h), set when this library loads.
#include <syslog.h>

#include <set>
#include <vector>

#include "drcore/node_creds.h"
#include "sitelink/conn.h"
#include "sitelink/dr_node.h"
#include "sitelink/node_create.h"
#include "sitelink/node_db.h"
#include "sitelink/node_sender.h"
#include "talvenor/log.h"

namespace UlvoDRNode {
namespace {

constexpr const char* kFile = "dr_node_creds.cc";

// Maps the generic credential interface onto the node database, the senders and the create
// workflow. It holds no data of its own, so the single instance below serves every call.
class DRNodeCreds final : public UlvoDRCore::NodeCreds {
 public:
  bool Find(const std::string& node_id, const std::string& cred_id, std::string* node,
            std::string* session) override {
    DRNode found;
    // A credential id decides the lookup on its own, and the node id is used only when it is
    // empty. The outputs are written only for a complete entry.
    bool ok = cred_id.empty() ? DRNodeDB::Get(node_id, found) : DRNodeDB::GetCred(cred_id, found);
    if (!ok || !found.isValid()) return false;
    *node = found.getNodeId();
    *session = found.getSession();
    return true;
  }

  bool HasValid(const std::string& node_id) override {
    return !NodeSender(node_id).getValidCredId().empty();
  }

  bool Create(const Json::Value& conn, const std::string& session, std::string* node_id,
              Json::Value* err) override {
    DRNodeCredCreate cred;
    // A refused login skips process(). The error output is written only on failure and the node id
    // only on success.
    if (!cred.setCred(Conn::fromJson(conn), session) || !cred.process()) {
      *err = cred.GetErr();
      return false;
    }
    *node_id = cred.getNode().getNodeId();
    return true;
  }

  // Points credentials at the members' new connections and returns how many entries were changed,
  // deletions included. Two lasting credentials and one temporary one toward listed hosts give 3
  // when each database call succeeds.
  int MoveToMembers(const std::map<std::string, Json::Value>& members) override {
    std::vector<DRNode> creds;
    DRNodeDB::List(creds, DRNodeDB::ALL_CRED);
    std::vector<DRNode> lasting;
    DRNodeDB::List(lasting, DRNodeDB::NODE_CRED);
    std::set<std::string> lasting_ids;
    for (const auto& n : lasting) lasting_ids.insert(n.getCredId());
    int changed = 0;
    for (const auto& n : creds) {
      const Conn& c = n.getConn();
      auto it = members.find(c.addr);
      // Relay connections and hosts outside the map stay as they are.
      if (c.isFarlynx() || it == members.end()) continue;
      // A member credential follows its host's HTTPS port (a port changed
      // after the host joined is announced at its start).
      if (c.isMember() && c.port == it->second["port"].asInt()) continue;
      // A lasting credential keeps its id and gets the new connection. One that is not in the
      // lasting list is temporary and is deleted instead.
      bool ok = lasting_ids.count(n.getCredId())
                    ? DRNodeDB::SetConn(n.getCredId(), Conn::fromJson(it->second))
                    : DRNodeDB::DeleteCred(n.getCredId(), DRNodeDB::TEMP_CRED);
      talvenor::Log(ok ? LOG_NOTICE : LOG_ERR,
                    "%s:%d %s credential [%s] toward member %s (was %s, port %d)", kFile,
                    __LINE__, ok ? "Moved" : "Failed to move", n.getCredId().c_str(),
                    c.addr.c_str(), c.protocol.c_str(), c.port);
      // Adds 1 for a success and 0 for a failure; a failure does not stop the loop.
      changed += ok;
    }
    return changed;
  }
};

// Defined before the registration object because objects in one source file are constructed in
// order, and the registered pointer must refer to a finished object that lives as long as the
// library.
DRNodeCreds node_creds;

struct Registration {
  Registration() { UlvoDRCore::SetNodeCreds(&node_creds); }
} registration;

}  // namespace
}  // namespace UlvoDRNode
