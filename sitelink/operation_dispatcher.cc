/*
 * Runs one operation either on this host or on the node named by node_id_. Run checks the
 * parameters, prefers the local path, and sends remotely only to nodes found in the node database;
 * RemoteRun then picks a sender by whether a credential id is given. On success the answer's data
 * lands in result_, otherwise the error state tells why.
 */
#include "sitelink/operation_dispatcher.h"

#include "sitelink/dr_log.h"
#include "sitelink/dr_node.h"
#include "sitelink/node_db.h"
#include "sitelink/node_sender.h"

namespace UlvoDRNode {
namespace {
constexpr char kSrc[] = "operation_dispatcher";
}  // namespace

bool NodeOperationDispatcher::SetNodeId(const std::string& node_id) {
  node_id_ = node_id;
  return true;
}

// An empty id is neither local nor remote, so this and IsRemoteNode are not plain opposites.
bool NodeOperationDispatcher::IsLocalNode() const {
  return !node_id_.empty() && DRNode::isLocalNodeId(node_id_);
}

bool NodeOperationDispatcher::IsRemoteNode() const {
  return !node_id_.empty() && !DRNode::isLocalNodeId(node_id_);
}

bool NodeOperationDispatcher::HasPrivilege() const {
  return IsLocalNode() || DRNodeDB::IsNodeIdExist(node_id_) > 0;
}

bool NodeOperationDispatcher::Run() {
  if (!IsValidParam()) {
    DRNODE_ERR(kSrc, "Bad Parameter");
    SetErr(401);
    return false;
  }
  // Asked first, so a local run needs no database lookup.
  if (IsLocalNode()) return LocalRun();
  if (HasPrivilege()) return RemoteRun();
  DRNODE_ERR(kSrc, "Runner [%s] is not privilege node", node_id_.c_str());
  SetErr(507);
  return false;
}

bool NodeOperationDispatcher::RemoteRun() {
  std::string id = GetCredId();
  return id.empty() ? RunNodeSender() : RunCredNodeSender(id);
}

bool NodeOperationDispatcher::RunNodeSender() {
  NodeSender sender(node_id_);
  UlvoDRCore::Response answer = sender.process(GetRequest());
  if (answer.isSuccess()) {
    result_ = answer.getData();
    return true;
  }
  // The sender's own error wins, since without a usable answer the answer's code says nothing
  // about the cause.
  if (sender.GetErrCode() != 0)
    SetErr(sender.GetErrCode(), sender.GetErrMsg());
  else
    SetErr(answer.getErrCode(), answer.getErrMsg());
  return false;
}

bool NodeOperationDispatcher::RunCredNodeSender(const std::string& cred_id) {
  DRNode cred;
  if (!DRNodeDB::GetCred(cred_id, cred)) {
    SetErr(519, Json::Value());
    return false;
  }
  // A credential of another node would send the request to the wrong host, so it is refused with
  // 518.
  if (cred.getNodeId() != node_id_) {
    SetErr(518, Json::Value());
    return false;
  }
  CredNodeSender sender(cred);
  UlvoDRCore::Response answer = sender.process(GetRequest());
  if (sender.GetErrCode() != 0) {
    SetErr(sender.GetErrCode(), sender.GetErrMsg());
    return false;
  }
  if (answer.isSuccess()) {
    result_ = answer.getData();
    return true;
  }
  SetErr(answer.getErrCode(), answer.getErrMsg());
  return false;
}

}  // namespace UlvoDRNode
