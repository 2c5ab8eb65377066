/*
 * Reads a guest's claim and builds the JSON pieces of a store transaction that changes it. The
 * compare and the two operations are only returned, for the caller to commit together. The
 * revision HAClaimRead stores feeds HAClaimUnchanged, so a write in between fails the compare.
 */
#include "qxc/failover/ha_claim.h"

#include <algorithm>
#include <cerrno>

#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "talvenor/json_util.h"

namespace UlvoQXC {
namespace {

using DB::DashCate;
using DB::Dashboard;

std::string ClaimKey(const std::string& guest_id) {
  return Dashboard(DashCate::Guest, guest_id).PathOf(kHAClaimPart);
}

}  // namespace

int HAClaimRead(const std::string& guest_id, HAClaim& claim) {
  claim = HAClaim();
  if (!DB::IsValidKeySegment(guest_id)) return -EINVAL;
  EtcdKv kv;
  const int rc = EtcdClient().GetKv(ClaimKey(guest_id), &kv);
  if (rc == kEtcdNotFound) return 0;
  if (rc != kEtcdOk) return -EIO;
  // Kept even when the value below proves unusable: with revision 7, HAClaimUnchanged compares
  // against 7, while 0 would demand an absent key.
  claim.mod_revision = kv.mod_revision;
  // A value that names no group holds nothing (and is written over).
  Json::Value v;
  if (!talvenor::JsonParse(kv.value, &v) || !v.isString() || !DB::IsValidKeySegment(v.asString()))
    return 0;
  claim.group = v.asString();
  Json::Value group;
  const int g = Dashboard(DashCate::HAGroup, claim.group).Get(group, DB::_k::object);
  // Not a failure: the claim keeps the group's name with held still false.
  if (g == 2) return 0;
  if (g != 0) return -EIO;
  if (!group.isObject() || !group[DB::_k::guests].isArray()) return 0;
  const Json::Value& guests = group[DB::_k::guests];
  claim.held = std::any_of(guests.begin(), guests.end(), [&](const Json::Value& g) {
    return g.isString() && g.asString() == guest_id;
  });
  return 0;
}

Json::Value HAClaimUnchanged(const std::string& guest_id, const HAClaim& claim) {
  const std::string key = ClaimKey(guest_id);
  return claim.mod_revision == 0 ? EtcdCompareKeyAbsent(key)
                                 : EtcdCompareModRevision(key, claim.mod_revision);
}

Json::Value HAClaimPut(const std::string& guest_id, const std::string& group_id) {
  Json::Value op;
  op["request_put"]["key"] = ClaimKey(guest_id);
  // Written as JSON text, quotes included, because HAClaimRead accepts only a value that parses to
  // a string.
  op["request_put"]["value"] = talvenor::JsonToString(Json::Value(group_id));
  return op;
}

Json::Value HAClaimDrop(const std::string& guest_id) {
  Json::Value op;
  op["request_delete_range"]["key"] = ClaimKey(guest_id);
  return op;
}

}  // namespace UlvoQXC
