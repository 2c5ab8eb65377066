// A guest's HA claim: part "ha_group" of its Guest record, the id of the HA
// group that protects it (a JSON text).
//
// The claim is written in the store transaction that makes the group and
// removed in the one that takes the guest out of it. A group is made only
// while the guest's claim is still as its maker read it, and free then, so
// of several enables of one guest at once (two administrators, two hosts'
// fronts) one makes its group and the others make nothing.
//
// A claim holds while the group it names lists the guest; one whose group
// does not (a group removed or emptied some other way) is free and may be
// taken over. Groups made before the claim existed have none: the scan of
// every group (haGet) still finds them.
//
// Thread safety: each call is a few store requests or builds a value; any
// thread.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

namespace UlvoQXC {

// The part of the Guest record that holds the claim.
inline constexpr char kHAClaimPart[] = "ha_group";

// A guest's claim as read.
struct HAClaim {
  std::string group;         // the group it names; "" when none
  int64_t mod_revision = 0;  // the store revision it was last written at; 0 when absent
  bool held = false;         // its group exists and lists the guest
};

// Reads the claim of `guest_id` and whether it holds. 0; -EINVAL for a
// guest id that is not a key segment, -EIO when the store cannot be read.
int HAClaimRead(const std::string& guest_id, HAClaim& claim);

// A transaction compare (EtcdClient::Txn): the claim is still as `claim`
// was read (absent, or not written since).
Json::Value HAClaimUnchanged(const std::string& guest_id, const HAClaim& claim);
// Transaction operations: the claim names `group_id`; the claim removed.
Json::Value HAClaimPut(const std::string& guest_id, const std::string& group_id);
Json::Value HAClaimDrop(const std::string& guest_id);

}  // namespace UlvoQXC
