// Policy information of protections, as the front's plan list shows it.
//
// Calls answer 0 on success and a negative value on failure; nothing is
// thrown. Thread safety: any thread; each call is a few store reads.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

namespace UlvoQXC {

// Fills `out` with one member per protection id:
//   {"schedule": {"snapshot": P, "replica": P},
//    "retention": {"snapshot": P, "replica": P}}
// where P is the bound policy of the snapshot plans or of the replication
// plans: {"policy_id", "name", "type", "schedule" | "retention"} (the
// policy's own JSON form plus its id), or {"policy_id": "id_not_set"}
// when none is bound. `additional` is accepted for the callers' sake and
// asks for nothing more yet. Members already in `out` are replaced. -1
// when a binding or a bound policy cannot be read.
int ProtectSnapPolicyInfo(const std::vector<std::string>& protect_ids,
                          const Json::Value& additional, Json::Value& out);

}  // namespace UlvoQXC
