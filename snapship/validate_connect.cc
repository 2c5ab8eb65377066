// Connection check against the node that a stored credential names.
#include <syslog.h>

#include "sitelink/dr_node.h"
#include "sitelink/node_db.h"
#include "snapship/snap_send.h"
#include "snapship/utils.h"
#include "talvenor/log.h"

namespace UlvoBtrfsReplicaCore {

int Utils::ValidateConnect(const std::string& credId, const std::string& host, unsigned port) {
  // Arguments are judged before the lookup, so a bad port gives 14 even for an unknown credential.
  // The range check also keeps the cast to int below lossless.
  if (credId.empty() || host.empty() || port == 0 || port > 65535) return 14;
  UlvoDRNode::DRNode node;
  if (!UlvoDRNode::DRNodeDB::GetCred(credId, node)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to GetCred for (%s)", "validate_connect.cc", __LINE__,
                  credId.c_str());
    return 1;
  }
  // The expected id comes from the stored node, not from the caller.
  return SnapSender::isValidConnection(node.getNodeId(), host, static_cast<int>(port)) ? 0 : 4;
}

}  // namespace UlvoBtrfsReplicaCore
