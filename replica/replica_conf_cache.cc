#include "replica/replica_conf_cache.h"

#include <syslog.h>

#include "talvenor/hostroot.h"
#include "talvenor/log.h"

namespace UlvoBtrfsReplica {

ReplicaConfCache::ReplicaConfCache(std::string id)
    : Cache(talvenor::RootPath("/tmp/.ulvodrcache"), "ulvobtrfsreplica_conf_cache", 86400, true, 3),
      id_(std::move(id)) {}

Json::Value ReplicaConfCache::ReadConf() const {
  if (id_.empty()) return Json::Value();
  Json::Value data = Read();
  if (data.isObject() && data.isMember(id_)) return data[id_];
  Json::Value row;
  if (db_.Get(id_, row)) return row;
  return GetDefaultValue();
}

bool ReplicaConfCache::DropConf() {
  if (id_.empty()) return false;
  Json::Value data = GetCachedData();
  if (!data.isObject()) return Remove();
  data.removeMember(id_);
  if (data.empty()) return Remove();
  if (!UpdateWithData(data)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to update cache for id (%s)", __FILE__, __LINE__,
                  id_.c_str());
    return false;
  }
  return true;
}

bool ReplicaConfCache::HasConf(const std::string& id) {
  Json::Value row = ReplicaConfCache(id).ReadConf();
  return !row.isNull() && !(row.isObject() && row.empty());
}

Json::Value ReplicaConfCache::GetInfo() const {
  Json::Value info(Json::objectValue);
  info["replica_conf_cache.Talvenor"] = "replica_conf_cache";
  return info;
}

bool ReplicaConfCache::GetUpdatedData(Json::Value& out) const {
  Json::Value rows;
  if (!db_.List(rows)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to dump conf from db ", __FILE__, __LINE__);
    return false;
  }
  out = Json::Value(Json::objectValue);
  for (const Json::Value& r : rows) {
    if (!r.isMember("replica_id") || !r["replica_id"].isString()) continue;
    out[r["replica_id"].asString()] = r;
  }
  return true;
}

bool ReplicaConfCache::IsValid(const Json::Value&) const { return !id_.empty(); }

bool ReplicaConfCache::IsNeedUpdate(const Json::Value& value) const {
  return !value.isObject() || !value.isMember(id_);
}

}  // namespace UlvoBtrfsReplica
