// Node senders: a request for another NAS node, addressed by node id or by
// one stored credential.
//
// - NodeSender(node id): runs the request in process when the node is this
//   host; otherwise tries the credential that worked last (the
//   valid-credential cache entry "node_valid_cred_<node id>", 5 s), then
//   every stored credential of the node (lasting ones first, then temporary
//   ones) until one is accepted. An answer is accepted when it is valid and
//   not the remote refusal 105; the accepted credential is cached and marked
//   privileged, a 105 marks it not privileged.
// - CredNodeSender(credential): sends through that credential's session
//   with a CredSessionSender and records the credential's privilege.
//
// Errors (UlvoDRCore::ErrRecorder): 401 invalid request or empty id, 404
// credential not found, 407 provisional while a call runs, 500 unreachable,
// 516 invalid or unknown credential, 525 no privilege, and any code of the
// credential senders, copied from the last attempt. A remote API error other
// than 105 is no sender error.
//
// Thread safety: a sender is used by one thread. The caches it reads and
// writes are file entries shared by every process of the host (the last
// writer wins).
#pragma once

#include <string>
#include <vector>

#include "sitelink/dr_node.h"
#include "sitelink/sender.h"

namespace UlvoDRNode {

class NodeSender : public BaseSender {
 public:
  explicit NodeSender(const std::string& node_id = "");
  ~NodeSender() override;

  bool setNode(const std::string& node_id);
  bool setNode(const DRNode& node);
  const std::string& getNodeId() const { return node_id_; }

  bool isValid() const override { return !node_id_.empty(); }
  UlvoDRCore::Response process(const UlvoDRCore::Request& request) override;

  // One attempt through the credential with this id / this record; true when
  // the answer was accepted.
  bool processByCredId(const std::string& cred_id, const UlvoDRCore::Request& request,
                       UlvoDRCore::Response& answer);
  bool processByCred(const DRNode& cred, const UlvoDRCore::Request& request,
                     UlvoDRCore::Response& answer);

  // The node's entry of the valid-credential cache ("" when none).
  std::string getCachedCredId() const;
  // The first lasting credential of the node whose privilege test passes.
  std::string getValidCredId() const;
  // Whether one of the node's credentials reaches it (probes now).
  bool isConnectable() const;

  // Sends (api, version, method, params) to the node; `out` gets the whole
  // reply. True when an answer came.
  static bool process(const std::string& node_id, const std::string& api, const std::string& method,
                      int version, const Json::Value& params, Json::Value& out);

 private:
  std::string node_id_;
};

class CredNodeSender : public BaseSender {
 public:
  explicit CredNodeSender(const DRNode& node);
  explicit CredNodeSender(const std::string& cred_id);
  ~CredNodeSender() override;

  // 516 when the record is not valid / the id is unknown; 401 for an empty id.
  bool setCred(const DRNode& node);
  bool setCred(const std::string& cred_id);
  const DRNode& getNode() const { return node_; }

  bool isValid() const override;
  UlvoDRCore::Response process(const UlvoDRCore::Request& request) override;
  // The cached privilege of the credential (refreshed by a privilege test
  // when stale); 500 when its connection is cached unreachable, 525 when not
  // privileged.
  bool testPrivilege();

  static bool IsConnectable(const DRNode& node);
  static bool GetCachedConnectable(const DRNode& node);

 private:
  DRNode node_;
};

}  // namespace UlvoDRNode
