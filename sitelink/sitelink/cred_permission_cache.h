// Shared caches of what the library learns about remote nodes.
//
// NodeCache (store "node", key = node id): the data of the node's
// "ULVO.DR.Node" "info" answer (members "hostname", "serial",
// "additional"."timezone"); 60 s for a remote node, 5 s and fallback to the
// stored value for this host. A node that cannot be reached keeps its old
// information.
//
// CredPermissionCache (store "dr_cred_premission_cache", key
// "cred_permission_<cred id>", 3 s): whether the remote node lets this host
// run requests with that credential (a JSON boolean; anything else reads as
// privileged). Refreshed by a privilege test sent through the credential.
//
// Both are built on the stack for one use. Thread safety: an object belongs
// to one thread; the entries are files shared by every process of the host
// (the last writer wins).
#pragma once

#include <json/json.h>

#include <ctime>
#include <string>

#include "drcore/cache.h"
#include "drcore/request.h"

namespace UlvoDRNode {

class NodeCache : public UlvoDRCore::Cache {
 public:
  NodeCache(const std::string& node_id, bool keep_stale);
  ~NodeCache() override = default;

  Json::Value GetInfo() const override;
  // Asks the node for its information; keeps the stored value when no
  // credential reaches the node; no data when the node answers an error.
  bool GetUpdatedData(Json::Value& out) const override;
  // Any value for a remote node; for this host a value with "hostname",
  // "serial" and "additional"."timezone".
  bool IsValid(const Json::Value& value) const override;

  // Members of the (refreshed) value; "" when absent or not a string.
  std::string GetHostName() const;
  std::string GetSerialNum() const;
  std::string GetTimeZone() const;

 private:
  std::string node_id_;
};

class CredPermissionCache : public UlvoDRCore::Cache {
 public:
  explicit CredPermissionCache(const std::string& cred_id);
  ~CredPermissionCache() override = default;

  Json::Value GetInfo() const override;
  // Sends a privilege test through the credential; stores whether it succeeded.
  bool GetUpdatedData(Json::Value& out) const override;
  bool IsValid(const Json::Value& value) const override { return value.isBool(); }
  bool IsUpdatedDataRequired() const override { return true; }

  // The value's boolean when it is one, else true.
  bool HasPrivilege(const Json::Value& value) const;
  // Through Read (may refresh).
  bool HasPrivilege() const;
  // The stored value, no refresh.
  bool GetCachedHasPrivilege() const;
  // Stores the verdict (logs when it changes).
  bool SetCacheData(bool privileged) const;
  // Stores true; false for an empty cred id.
  bool SetHasPrivilege() const;
  // Stores false, except for a relayed privilege test; false for an empty cred id.
  bool SetNoPrivilege(const UlvoDRCore::Request& request) const;
  bool SetPrivilege(const UlvoDRCore::Request& request, bool privileged) const;

  bool UpdateWithData(const Json::Value& value) const { return Cache::UpdateWithData(value); }
  bool UpdateWithData(const Json::Value& value, time_t start, time_t end) const {
    return Cache::UpdateWithData(value, start, end);
  }

 private:
  std::string cred_id_;
};

}  // namespace UlvoDRNode
