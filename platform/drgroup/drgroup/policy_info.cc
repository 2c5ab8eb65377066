// Policy information of protections (drgroup/policy_info.h).
#include "drgroup/policy_info.h"

#include <syslog.h>

#include "drgroup/policy.h"
#include "qxc/store/dashboard.h"
#include "talvenor/log.h"

namespace UlvoQXC {
namespace {

constexpr const char* kFile = "policy_info.cc";
constexpr const char* kNotSet = "id_not_set";

// The policy of one kind and format bound to the protection: 0 with its
// JSON in `out`, -1 on failure.
int BoundPolicyJson(const std::string& protect_id, const std::string& kind, int format,
                    Json::Value& out) {
  // Cleared first, so a failed read leaves an empty object rather than the caller's earlier data.
  out = Json::Value(Json::objectValue);
  GuestSnapPolicy policy;
  int rc = ProtectSnapPolicyGet(protect_id, kind, format, policy);
  // Code 2 means nothing is bound. That is a valid answer: `out` holds only "policy_id":
  // "id_not_set", and the call still succeeds.
  if (rc == 2) {
    out["policy_id"] = kNotSet;
    return 0;
  }
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get policy of protection [%s], kind [%s]", kFile,
                  __LINE__, protect_id.c_str(), kind.c_str());
    return -1;
  }
  out = policy.ToJson(format);
  // Adding a member to a JSON array or string is an error in jsoncpp, so any other form is
  // replaced by an empty object before the id goes in.
  if (!out.isObject()) out = Json::Value(Json::objectValue);
  out["policy_id"] = policy.PolicyIdGet(format);
  return 0;
}

}  // namespace

int ProtectSnapPolicyInfo(const std::vector<std::string>& protect_ids,
                          const Json::Value& /*additional*/, Json::Value& out) {
  if (!out.isObject()) out = Json::Value(Json::objectValue);
  struct Kind {
    const char* kind;
    const char* name;
  };
  const Kind kinds[] = {{DB::_k::snap_plans, "snapshot"}, {DB::_k::replica_plans, "replica"}};
  for (const std::string& id : protect_ids) {
    Json::Value info(Json::objectValue);
    for (const Kind& k : kinds) {
      Json::Value sched, retention;
      // Two kinds times two formats make four reads per id. The first failure ends the whole call,
      // and ids finished earlier stay in `out`.
      if (BoundPolicyJson(id, k.kind, kSnapPolicySched, sched) != 0 ||
          BoundPolicyJson(id, k.kind, kSnapPolicyRetention, retention) != 0)
        return -1;
      info[DB::_k::schedule][k.name] = sched;
      info[DB::_k::retention][k.name] = retention;
    }
    // Stored only once all four policies are read, so no id appears half filled.
    out[id] = info;
  }
  return 0;
}

}  // namespace UlvoQXC
