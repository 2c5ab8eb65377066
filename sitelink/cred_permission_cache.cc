/*
 * Provides two caches that refill themselves by asking a node: one holds a node's host name,
 * serial number and time zone, the other whether a credential has the needed privilege. The
 * getters call Read, which may send a request, while GetCachedHasPrivilege uses only the stored
 * value. Callers that already know a privilege result store it through SetPrivilege, which leaves
 * out certain requests. An unusable privilege entry counts as privileged.
 */
#include "sitelink/cred_permission_cache.h"

#include <vector>

#include "sitelink/conn_probe.h"
#include "sitelink/dr_log.h"
#include "sitelink/dr_node.h"
#include "sitelink/node_api.h"
#include "sitelink/node_sender.h"

namespace UlvoDRNode {

namespace {

constexpr const char* kSrc = "cred_permission_cache";

// Missing members, members of another type and values that are not objects all give "". The object
// test must come first, since other JSON types cannot be indexed by name.
std::string StringMember(const Json::Value& v, const char* name) {
  if (!v.isObject() || !v[name].isString()) return "";
  return v[name].asString();
}

const char* PermissionWord(bool b) { return b ? "true" : "false"; }

}  // namespace

// For the local node keep_stale is on whatever the caller passes, and the base receives 5 instead
// of 60.
NodeCache::NodeCache(const std::string& node_id, bool keep_stale)
    : UlvoDRCore::Cache(DRCacheStorePath("node"), node_id, DRNode::isLocalNodeId(node_id) ? 5 : 60,
                        keep_stale || DRNode::isLocalNodeId(node_id), 3),
      node_id_(node_id) {}

Json::Value NodeCache::GetInfo() const {
  Json::Value info(Json::objectValue);
  info["name"] = "node cache";
  info["node_id"] = node_id_;
  return info;
}

bool NodeCache::GetUpdatedData(Json::Value& out) const {
  NodeSender sender(node_id_);
  UlvoDRCore::Response answer = sender.process(WebAPI::getDRNodeInfoAPI({"timezone"}));
  // When the sender itself reports an error, the stored value is handed back as the update, so
  // known data is kept. An answer that arrives but is not successful gives no data instead. The
  // code is meaningful only after process has run.
  if (sender.GetErrCode() != 0) {
    out = GetCachedData();
    return true;
  }
  if (answer.isSuccess()) {
    out = answer.getData();
    return true;
  }
  return false;
}

bool NodeCache::IsValid(const Json::Value& value) const {
  // For other nodes any value is accepted, even null, so the getters must cope with missing
  // members. The local node's entry must hold every field they read.
  if (!DRNode::isLocalNodeId(node_id_)) return true;
  return value.isObject() && value.isMember("hostname") && value.isMember("serial") &&
         value["additional"].isObject() && value["additional"].isMember("timezone");
}

std::string NodeCache::GetHostName() const { return StringMember(Read(), "hostname"); }

std::string NodeCache::GetSerialNum() const { return StringMember(Read(), "serial"); }

std::string NodeCache::GetTimeZone() const {
  Json::Value v = Read();
  // Guards the lookup of additional; if that member is missing, StringMember receives null and
  // returns "".
  if (!v.isObject()) return "";
  return StringMember(v["additional"], "timezone");
}

CredPermissionCache::CredPermissionCache(const std::string& cred_id)
    : UlvoDRCore::Cache(DRCacheStorePath("dr_cred_premission_cache"), "cred_permission_" + cred_id,
                        3, false, 3),
      cred_id_(cred_id) {}

Json::Value CredPermissionCache::GetInfo() const {
  Json::Value info(Json::objectValue);
  info["name"] = "cred permission cache";
  info["cred_id"] = cred_id_;
  return info;
}

bool CredPermissionCache::GetUpdatedData(Json::Value& out) const {
  CredNodeSender sender(cred_id_);
  UlvoDRCore::Response answer = sender.process(WebAPI::getDRNodeTestPrivilegeAPI());
  // Any unsuccessful answer is recorded as no privilege, and the update itself counts as done
  // either way.
  out = answer.isSuccess();
  return true;
}

bool CredPermissionCache::HasPrivilege(const Json::Value& value) const {
  // The validity test comes first because asBool on a missing, null entry would give false and so
  // deny the privilege.
  return IsValid(value) ? value.asBool() : true;
}

bool CredPermissionCache::HasPrivilege() const { return HasPrivilege(Read()); }

bool CredPermissionCache::GetCachedHasPrivilege() const { return HasPrivilege(GetCachedData()); }

bool CredPermissionCache::SetCacheData(bool privileged) const {
  // Read before storing, and from the cache alone, so that logging a change sends no request.
  bool old = GetCachedHasPrivilege();
  if (old != privileged) {
    DRNODE_NOTICE(kSrc, "Set cred [%s] permission cache from [%s] to [%s]", cred_id_.c_str(),
                  PermissionWord(old), PermissionWord(privileged));
  }
  return UpdateWithData(Json::Value(privileged));
}

bool CredPermissionCache::SetHasPrivilege() const {
  // An empty id would give the bare key "cred_permission_", which belongs to no credential.
  if (cred_id_.empty()) return false;
  return SetCacheData(true);
}

bool CredPermissionCache::SetNoPrivilege(const UlvoDRCore::Request& request) const {
  if (cred_id_.empty()) return false;
  // A failed relay test is not recorded against the credential, so the earlier entry stays as it
  // was.
  if (WebAPI::isRelayTestPrivilegeAPI(request)) {
    DRNODE_NOTICE(kSrc,
                  "Not update no permission of credId[%s] in cache for relay test privilege "
                  "request",
                  cred_id_.c_str());
    return false;
  }
  return SetCacheData(false);
}

// The request matters only for a refusal. False means that nothing was stored, which includes the
// skipped cases and is not a statement about the privilege.
bool CredPermissionCache::SetPrivilege(const UlvoDRCore::Request& request, bool privileged) const {
  return privileged ? SetHasPrivilege() : SetNoPrivilege(request);
}

}  // namespace UlvoDRNode
