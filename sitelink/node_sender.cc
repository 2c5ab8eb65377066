// Node senders (see sitelink/node_sender.h).

#include "sitelink/node_sender.h"

#include <unistd.h>

#include "drcore/cache.h"
#include "drcore/util.h"
#include "sitelink/conn_probe.h"
#include "sitelink/cred_permission_cache.h"
#include "sitelink/dr_log.h"
#include "sitelink/node_db.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

// __VA_OPT__ drops the comma when there are no further arguments, so a call with a format alone
// stays well formed.
#define SENDER_ERR(fmt, ...) DRNODE_ERR("sender", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace UlvoDRNode {
namespace {

// Field access of a credential record.
const std::string& NodeIdOf(const DRNode& d) { return d.getNodeId(); }
const std::string& CredIdOf(const DRNode& d) { return d.getCredId(); }
const Conn& ConnOf(const DRNode& d) { return d.getConn(); }
const std::string& SessionOf(const DRNode& d) { return d.getSession(); }

// One of the two ids is enough, since the local node id can also be used as a credential id.
bool IsLocalRecord(const DRNode& d) {
  return DRNode::isLocalNodeId(NodeIdOf(d)) || DRNode::isLocalNodeId(CredIdOf(d));
}

// The credential reached the node and the node did not refuse it.
bool isCredAccepted(const UlvoDRCore::Response& answer) {
  // Code 105 is the one error taken as a refusal. A valid answer with any other error still shows
  // that the node took the credential, while an invalid answer never counts as accepted.
  return answer.isValid() && (answer.isSuccess() || answer.getErrCode() != 105);
}

// The id of the credential that last carried a request to a node.
class NodeValidCredCache : public UlvoDRCore::Cache {
 public:
  explicit NodeValidCredCache(const std::string& node_id)
      : UlvoDRCore::Cache(DRCacheStorePath("dr_node_cred_cache"), "node_valid_cred_" + node_id, 5,
                          false, 3),
        node_id_(node_id) {}
  ~NodeValidCredCache() override = default;

  Json::Value GetInfo() const override {
    Json::Value v(Json::objectValue);
    v["name"] = "node cred cache";
    v["node_id"] = node_id_;
    return v;
  }
  // Keeps the stored credential while its privilege test passes, else looks
  // for another lasting credential that passes ("" when none).
  bool GetUpdatedData(Json::Value& out) const override {
    Json::Value stored = GetCachedData();
    std::string id = stored.isString() ? stored.asString() : "";
    if (!id.empty()) {
      CredNodeSender sender(id);
      if (sender.testPrivilege()) {
        out = id;
        return true;
      }
    }
    // This searches the credential table and does not go through getCachedCredId, so the stored id
    // that just failed is not simply handed back from the cache.
    out = NodeSender(node_id_).getValidCredId();
    return true;
  }
  // The empty string passes, so "no credential works" can be kept as a result too; readers have to
  // check for it.
  bool IsValid(const Json::Value& value) const override {
    return !value.isNull() && value.isString();
  }
  bool IsUpdatedDataRequired() const override { return true; }

 private:
  std::string node_id_;
};

}  // namespace

NodeSender::NodeSender(const std::string& node_id) : node_id_(node_id) {}

NodeSender::~NodeSender() = default;

// An empty id is refused and the former node stays set.
bool NodeSender::setNode(const std::string& node_id) {
  if (node_id.empty()) return false;
  node_id_ = node_id;
  return true;
}

bool NodeSender::setNode(const DRNode& node) { return setNode(NodeIdOf(node)); }

// Sends the request with the cached credential first, then with the node's other credentials,
// lasting before temporary, until one is accepted. When none is, the caller gets the last answer
// received, which may be invalid, and the error of the last attempt.
UlvoDRCore::Response NodeSender::process(const UlvoDRCore::Request& request) {
  ClearErr();
  if (!request.isValid()) {
    SENDER_ERR("Bad api [%s]", request.toStr().c_str());
    SetErr(UlvoDRCore::ERR::kBadParameter, Json::Value());
    return UlvoDRCore::Response();
  }
  // A request to the local node runs here directly and needs no credential.
  if (node_id_ == DRNode::getLocalNodeId()) return run(request);

  UlvoDRCore::Response answer;
  std::string cached = getCachedCredId();
  // With nothing cached the id is "", which sets kBadParameter and returns false. That error stays
  // only if the loop below makes no attempt.
  if (processByCredId(cached, request, answer)) return answer;

  std::vector<DRNode> creds;
  if (!DRNodeDB::ListCred(node_id_, creds, DRNodeDB::ALL_CRED)) return UlvoDRCore::Response();
  for (const DRNode& cred : creds) {
    // The cached credential was tried above. A skipped turn keeps the error
    // of the attempt before it, so a failed send never ends with code 0.
    if (CredIdOf(cred) == cached) continue;
    // processByCred does not clear the error on success. If the first credential fails and the
    // second is accepted, this is what lets the call end without the first one's error.
    ClearErr();
    if (processByCred(cred, request, answer)) break;
  }
  return answer;
}

bool NodeSender::processByCredId(const std::string& cred_id, const UlvoDRCore::Request& request,
                                 UlvoDRCore::Response& answer) {
  if (cred_id.empty() || !request.isValid()) {
    SetErr(UlvoDRCore::ERR::kBadParameter, Json::Value());
    return false;
  }
  DRNode cred;
  if (!DRNodeDB::GetCred(cred_id, cred)) {
    SetErr(UlvoDRCore::ERR::kRecord, Json::Value());
    return false;
  }
  return processByCred(cred, request, answer);
}

// Returns true when the node accepted the credential, not when the request succeeded: an answer
// with an error other than 105 also ends the search. answer is left untouched if the credential or
// the request is invalid.
bool NodeSender::processByCred(const DRNode& cred, const UlvoDRCore::Request& request,
                               UlvoDRCore::Response& answer) {
  if (!cred.isValid() || !request.isValid()) {
    SetErr(UlvoDRCore::ERR::kBadParameter, Json::Value());
    return false;
  }
  CredNodeSender sender(cred);
  answer = sender.process(request);
  if (isCredAccepted(answer)) {
    // The credential moves to the front for the next request to this node, because process tries
    // the cached id first.
    NodeValidCredCache(NodeIdOf(cred)).UpdateWithData(Json::Value(CredIdOf(cred)));
    CredPermissionCache(CredIdOf(cred)).SetHasPrivilege();
    return true;
  }
  if (answer.isValid() && !answer.isSuccess() && answer.getErrCode() == 105)
    CredPermissionCache(CredIdOf(cred)).SetNoPrivilege(request);
  // sender has its own error state and ends with this call, so its error has to be copied to reach
  // the caller.
  if (sender.GetErrCode() != 0) SetErr(sender.GetErrCode(), sender.GetErrMsg());
  return false;
}

std::string NodeSender::getCachedCredId() const {
  Json::Value v = NodeValidCredCache(node_id_).Read();
  return v.isString() ? v.asString() : "";
}

// Considers lasting credentials only and returns the first that passes testPrivilege, or "" when
// none does. The local node also gives "", as it needs no credential.
std::string NodeSender::getValidCredId() const {
  if (node_id_.empty() || DRNode::isLocalNodeId(node_id_)) return "";
  std::vector<DRNode> creds;
  if (!DRNodeDB::ListCred(node_id_, creds, DRNodeDB::NODE_CRED)) return "";
  for (const DRNode& cred : creds) {
    CredNodeSender sender(cred);
    if (sender.testPrivilege()) return CredIdOf(cred);
  }
  return "";
}

// If a credential passes the privilege test, its connection alone decides. Otherwise one reachable
// connection among the lasting credentials is enough, even if its session no longer works.
bool NodeSender::isConnectable() const {
  std::string id = getValidCredId();
  if (!id.empty()) {
    CredNodeSender sender(id);
    return BaseSender::IsConnectable(ConnOf(sender.getNode()));
  }
  std::vector<DRNode> creds;
  if (!DRNodeDB::ListCred(node_id_, creds, DRNodeDB::NODE_CRED)) return false;
  for (const DRNode& cred : creds) {
    if (CredIdOf(cred).empty()) continue;
    if (BaseSender::IsConnectable(ConnOf(cred))) return true;
  }
  return false;
}

// True means that a valid answer came back, which may still carry an error from the node. out is
// filled in both cases.
bool NodeSender::process(const std::string& node_id, const std::string& api,
                         const std::string& method, int version, const Json::Value& params,
                         Json::Value& out) {
  UlvoDRCore::Request request;
  request.setAPI(api);
  request.setVersion(version);
  request.setMethod(method);
  request.addParam(params);
  NodeSender sender(node_id);
  UlvoDRCore::Response answer = sender.process(request);
  out = answer.toJson();
  return answer.isValid();
}

// Takes the node unchecked, unlike setCred; process and testPrivilege check it when they are
// called.
CredNodeSender::CredNodeSender(const DRNode& node) : node_(node) {}

// The result of setCred is dropped here, so a failed look-up shows only in the error code and in
// isValid.
CredNodeSender::CredNodeSender(const std::string& cred_id) { setCred(cred_id); }

CredNodeSender::~CredNodeSender() = default;

// kNotDone is set first and replaced on each way out. node_ changes only when the new node is
// valid, so a refused one leaves the former credential in use.
bool CredNodeSender::setCred(const DRNode& node) {
  SetErr(UlvoDRCore::ERR::kNotDone, Json::Value());
  if (!node.isValid()) {
    SetErr(UlvoDRCore::ERR::kInvalidCred, Json::Value());
    return false;
  }
  node_ = node;
  SetErr(0, Json::Value());
  return true;
}

bool CredNodeSender::setCred(const std::string& cred_id) {
  SetErr(UlvoDRCore::ERR::kNotDone, Json::Value());
  if (cred_id.empty()) {
    SetErr(UlvoDRCore::ERR::kBadParameter, Json::Value());
    return false;
  }
  DRNode found;
  if (!DRNodeDB::GetCred(cred_id, found)) {
    SetErr(UlvoDRCore::ERR::kInvalidCred, Json::Value());
    return false;
  }
  return setCred(found);
}

bool CredNodeSender::isValid() const { return node_.isValid(); }

UlvoDRCore::Response CredNodeSender::process(const UlvoDRCore::Request& request) {
  ClearErr();
  // Asked before isValid, so a local record runs without having to pass as a remote credential.
  if (IsLocalRecord(node_)) return run(request);
  if (!node_.isValid()) {
    SetErr(UlvoDRCore::ERR::kInvalidCred, Json::Value());
    return UlvoDRCore::Response();
  }
  SetErr(UlvoDRCore::ERR::kNotDone, Json::Value());
  CredSessionSender sender(ConnOf(node_), SessionOf(node_));
  UlvoDRCore::Response answer = sender.process(request);
  CredPermissionCache(CredIdOf(node_)).SetPrivilege(request, isCredAccepted(answer));
  if (sender.GetErrCode() != 0)
    SetErr(sender.GetErrCode(), sender.GetErrMsg());
  else
    ClearErr();
  return answer;
}

// Checks in a fixed order and stops at the first failure, so the error code names the first
// obstacle: an unreachable node gives kUnreachable even if the credential has also lost its
// privilege. It relies on cached reachability, so the result can lag behind the real state.
bool CredNodeSender::testPrivilege() {
  SetErr(UlvoDRCore::ERR::kNotDone, Json::Value());
  if (!node_.isValid()) {
    SetErr(UlvoDRCore::ERR::kInvalidCred, Json::Value());
    return false;
  }
  if (IsLocalRecord(node_)) {
    SetErr(0, Json::Value());
    return true;
  }
  if (!BaseSender::GetCachedConnectable(ConnOf(node_))) {
    SetErr(UlvoDRCore::ERR::kUnreachable, Json::Value());
    return false;
  }
  if (CredPermissionCache(CredIdOf(node_)).HasPrivilege()) {
    SetErr(0, Json::Value());
    return true;
  }
  SetErr(UlvoDRCore::ERR::kNoPrivilege, Json::Value());
  return false;
}

bool CredNodeSender::IsConnectable(const DRNode& node) {
  // The local node counts as reachable without a look at its connection.
  if (IsLocalRecord(node)) return true;
  return BaseSender::IsConnectable(ConnOf(node));
}

bool CredNodeSender::GetCachedConnectable(const DRNode& node) {
  if (IsLocalRecord(node)) return true;
  return BaseSender::GetCachedConnectable(ConnOf(node));
}

}  // namespace UlvoDRNode
