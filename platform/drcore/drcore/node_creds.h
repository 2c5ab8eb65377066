// The node credentials of this host (credentials toward the DR nodes it
// calls) as the DR libraries and the guest library use them.
//
// Those libraries sit below the site link library that keeps the
// credentials: they call it through this interface, and the site link
// library sets itself here when it loads (SetNodeCreds from a static
// initializer). Until one is set, every call fails and logs that no node
// credential store is loaded.
//
// A connection travels as its JSON form {"addr","protocol","port"}. The
// calls read and write the node database under the host root, so callers
// hold root ids as they would around the site link library itself.
#pragma once

#include <json/json.h>

#include <map>
#include <string>

namespace UlvoDRCore {

class NodeCreds {
 public:
  virtual ~NodeCreds() = default;

  // The credential `cred_id` when given, else the first lasting one of
  // node `node_id`: its node id in *node and its login session in
  // *session. False when there is none or it is not valid.
  virtual bool Find(const std::string& node_id, const std::string& cred_id, std::string* node,
                    std::string* session) = 0;
  // True when a credential toward node `node_id` answers now.
  virtual bool HasValid(const std::string& node_id) = 0;
  // Stores a lasting credential toward the node reached at `conn` with the
  // login session `session`: its node id in *node_id, else false with the
  // recorded error in *err.
  virtual bool Create(const Json::Value& conn, const std::string& session, std::string* node_id,
                      Json::Value* err) = 0;
  // Each credential whose address is one of `members` (address -> that
  // member's connection) and that is neither a relay connection nor a
  // member connection on that member's port is moved onto the member's
  // connection: a lasting one gets that connection, a temporary one goes.
  // The number moved.
  virtual int MoveToMembers(const std::map<std::string, Json::Value>& members) = 0;
};

// Sets the store (not owned; it lives as long as the process).
void SetNodeCreds(NodeCreds* creds);
// The store set, or one that fails every call.
NodeCreds& GetNodeCreds();

}  // namespace UlvoDRCore
