// File cache of every replica row, one entry keyed by replica id
// ("/tmp/.ulvodrcache/ulvobtrfsreplica_conf_cache" under the host root, one
// day). A miss for an id refreshes the whole entry from the table.
#pragma once

#include <json/json.h>

#include <string>

#include "drcore/cache.h"
#include "replica/replica_conf_db.h"

namespace UlvoBtrfsReplica {

class ReplicaConfCache : public UlvoDRCore::Cache {
 public:
  explicit ReplicaConfCache(std::string id);
  ~ReplicaConfCache() override = default;

  // The id's row: from the cache, else straight from the table, else null.
  Json::Value ReadConf() const;
  // Removes the id's member from the cache.
  bool DropConf();
  static bool HasConf(const std::string& id);

  Json::Value GetInfo() const override;
  bool GetUpdatedData(Json::Value& out) const override;
  bool IsValid(const Json::Value& value) const override;
  bool IsNeedUpdate(const Json::Value& value) const override;

 private:
  std::string id_;
  ReplicaConfDB db_;
};

}  // namespace UlvoBtrfsReplica
