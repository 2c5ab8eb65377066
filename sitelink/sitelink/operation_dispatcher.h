// An operation that belongs to one node: run here when the node is this
// host, sent to the node through a stored credential when this host holds
// one, refused otherwise.
//
// A subclass supplies LocalRun, GetRequest (the same operation as a request
// for the owning node), IsValidParam and optionally GetCredId (the one
// credential to go through). After Run the caller reads GetResult (the
// remote answer's data), the subclass's own results (local run) or GetErr.
//
// Errors: 401 bad parameters, 507 node neither local nor known, 518 the
// chosen credential belongs to another node, 519 it does not exist, a
// sender's code when no credential carried the request, else the remote
// answer's code with its message as value.
//
// Thread safety: one object per operation and thread.
#pragma once

#include <json/json.h>

#include <string>

#include "drcore/request.h"
#include "err_recorder.h"

namespace UlvoDRNode {

class NodeOperationDispatcher : public UlvoDRCore::ErrRecorder {
 public:
  NodeOperationDispatcher() = default;
  explicit NodeOperationDispatcher(const std::string& node_id) : node_id_(node_id) {}
  virtual ~NodeOperationDispatcher() = default;

  // Stores the node id unchecked; always true.
  virtual bool SetNodeId(const std::string& node_id);
  const std::string& GetNodeId() const { return node_id_; }
  // The data of the last successful remote run (null before).
  const Json::Value& GetResult() const { return result_; }

  // Runs the operation on this host.
  virtual bool LocalRun() = 0;
  // The request that runs the operation on the owning node.
  virtual UlvoDRCore::Request GetRequest() = 0;
  // Whether the subclass's parameters are complete and valid.
  virtual bool IsValidParam() = 0;
  // The credential a remote run must use; "" for any credential of the node.
  virtual std::string GetCredId() const { return std::string(); }

  // The node id names this host.
  bool IsLocalNode() const;
  // The node id is set and not this host's.
  bool IsRemoteNode() const;
  // This host, or a node this host holds a credential for.
  bool HasPrivilege() const;

  // Checks parameters, then runs locally, remotely or refuses (507).
  bool Run();
  // Through GetCredId's credential, or any credential of the node.
  bool RemoteRun();
  bool RunNodeSender();
  bool RunCredNodeSender(const std::string& cred_id);

 protected:
  Json::Value result_;
  std::string node_id_;
};

}  // namespace UlvoDRNode
