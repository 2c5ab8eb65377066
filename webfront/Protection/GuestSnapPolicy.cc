/*
 * Serves requests on snapshot policies by checking their parameters, reading or changing policy
 * records in the cluster store and then telling the hosts about the change. A kind, kSched or
 * kRetention, runs through the code: it picks the record's category, the part of the policy JSON
 * that holds its content, and the step that follows a new binding. The plans bound to a policy
 * live apart from the policy object and travel as a ProtectSet, split into snapshot and replica
 * plans. Create, Set and Delete hold the policy's lock in a local object, so its lifetime is that
 * of the enclosing block. The work after a stored change only logs a warning when it fails,
 * because the change itself stands by then.
 */
#include "Protection/GuestSnapPolicy.h"

#include <syslog.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qxc/clusterlog/cluster_log.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/dashlock.h"
#include "qxc/storage/repo_support.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace TalvenorWebAPI {
namespace {

namespace DB = UlvoQXC::DB;
namespace _k = UlvoQXC::DB::_k;
using UlvoQXC::GuestSnapPolicy;
using UlvoQXC::ProtectSet;
using PolicyLock = DB::DashLockDBG<>;

constexpr const char* kFile = "GuestSnapPolicy.cc";
constexpr int kLockWait = 30;
constexpr int kSched = UlvoQXC::kSnapPolicySched;
constexpr int kRetention = UlvoQXC::kSnapPolicyRetention;

std::string Text(const Json::Value& v) { return talvenor::LogText(talvenor::JsonToString(v)); }

// Logs and answers, so a handler can return this call as its last act. The line number comes from
// the caller, which makes the log point at the check that failed. Redact works on the JSON before
// it becomes text, since single fields can no longer be picked out afterwards.
void BadParams(ULVO::APIRequest* request, ULVO::APIResponse* response, int line) {
  talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", kFile, line,
                Text(talvenor::Redact(request->GetParam(""))).c_str());
  response->SetError(401, Json::Value());
}

// Any value other than kSched is taken as retention, so the kind must be settled before this is
// called.
const DB::DashCate& CateOf(int kind) {
  return kind == kSched ? DB::DashCate::SchedPolicy : DB::DashCate::RetentionPolicy;
}

// Locks the policy's record (30 s wait); IsLocked tells the outcome.
void LockPolicy(PolicyLock& lock, int kind, const std::string& id) {
  // The record is named by category and id together, so the kind passed in must belong to the id;
  // with the other kind the lock would name a different record than the one being changed.
  lock.Lock(kLockWait, DB::DashLockTable::none,
            DB::DashLockTable(DB::Dashboard(CateOf(kind), id), 0));
}

bool IsTextArray(const Json::Value& v) { return UlvoQXC::Utils::IsJsonStringArray(v); }

// Empty, or an array of ids of protections of the cluster.
bool CheckProtectIds(const Json::Value& v) {
  // An empty array is accepted without reading the store, and it has a meaning of its own: in Set
  // it counts as given, which leaves the policy with no plans of that kind.
  if (v.isNull() || (v.isArray() && v.empty())) return true;
  if (!IsTextArray(v)) return false;
  std::vector<std::string> all;
  int rc = UlvoQXC::ReplicaMetaProxy::Ls(all);
  // A return of 2 is let through like 0 and the list is used as it stands. If it holds nothing,
  // the first id looked up below is refused.
  if (rc != 0 && rc != 2) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to enum all protection ids", kFile, __LINE__);
    return false;
  }
  for (const auto& e : v) {
    // One unknown id refuses the whole array, so no handler goes on to bind just the known part of
    // a list.
    if (std::find(all.begin(), all.end(), e.asString()) == all.end()) {
      talvenor::Log(LOG_ERR, "%s:%d Error: invalid protection [%s]", kFile, __LINE__,
                    talvenor::LogText(e.asString()).c_str());
      return false;
    }
  }
  return true;
}

// Returns a code that the callers pass on as the answer: 403 when the policies cannot be listed,
// 406 when the name is taken, 0 when it is free. Names are compared exactly and only within one
// kind, so a schedule and a retention policy may share a name.
int CheckPolicyNameConflict(const std::string& name, int kind) {
  std::vector<GuestSnapPolicy> policies;
  if (UlvoQXC::SnapPoliciesList(policies, kind) != 0) return 403;
  for (const auto& p : policies) {
    if (p.PolicyNameGet(kind) == name) {
      talvenor::Log(LOG_ERR, "%s:%d policy name [%s] confilcts", kFile, __LINE__,
                    talvenor::LogText(name).c_str());
      return 406;
    }
  }
  return 0;
}

// The schedule policies bound to any protection of `set` (same kind).
int GetSchedPolicyByProtectIds(const ProtectSet& set, std::set<std::string>& out) {
  // With nothing to look for, `out` is left as it came, before the clear below; the callers pass
  // in a fresh set.
  if (set.isEmpty()) return 0;
  std::vector<GuestSnapPolicy> policies;
  if (UlvoQXC::SnapPoliciesList(policies, kSched) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list policies", kFile, __LINE__);
    return -1;
  }
  // From here `out` is built up policy by policy. On a later failure it holds the matches found so
  // far, and the callers carry on with those after a warning.
  out.clear();
  for (const auto& p : policies) {
    const std::string id = p.PolicyIdGet(kSched);
    ProtectSet bound;
    if (UlvoQXC::SnapPolicyProtectList(id, bound, kSched) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get protection ids by policy [%s]", kFile,
                    __LINE__, id.c_str());
      return -1;
    }
    // Ids are matched within their own kind, so a snapshot plan never matches a replica plan. For
    // a policy bound to snapshot plans {a, b} and a set asking for snapshot plan b, a misses, b
    // hits, the policy id is added and the break ends the search of that kind.
    bound.Selector(ProtectSet::AllKinds(), [&](const std::string& kind, const ProtectSet::Ids& ids) {
      const auto& want = set.Get(kind);
      for (const auto& pid : ids) {
        if (want.count(pid)) {
          out.insert(id);
          break;
        }
      }
    });
  }
  return 0;
}

Json::Value ToArray(const ProtectSet::Ids& ids) {
  // Starting from an array value makes an empty set come out as [] rather than null.
  Json::Value a(Json::arrayValue);
  for (const auto& id : ids) a.append(id);
  return a;
}

// Builds the answer's entry for one policy under one kind, used by List and Get. `additional` is
// null or an array of words that ask for more; a word not known here is passed over. On -1 `out`
// may be partly filled, and both callers drop it.
int GetPolicyJson(const GuestSnapPolicy& policy, const Json::Value& additional, int kind,
                  Json::Value& out) {
  const std::string id = policy.PolicyIdGet(kind);
  const Json::Value obj = policy.ToJson(kind);
  // Whatever the caller had in `out` is discarded, so entries of several policies cannot mix.
  out = Json::Value(Json::objectValue);
  out["policy_id"] = id;
  out["policy_name"] = obj[_k::name];
  out["policy_type"] = obj[_k::type];
  if (additional.isNull()) return 0;
  if (!IsTextArray(additional)) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, jsAdditional = [%s]", kFile, __LINE__,
                  Text(additional).c_str());
    return -1;
  }
  for (const auto& w : additional) {
    const std::string word = w.asString();
    if (word == "content") {
      out["additional"]["content"] = obj[kind == kSched ? _k::schedule : _k::retention];
    } else if (word == "protection") {
      // The bound plans are not part of the policy object, so they are read from the store for
      // this request. If that read fails the whole entry fails, rather than showing a policy that
      // seems to protect nothing.
      ProtectSet set;
      if (UlvoQXC::SnapPolicyProtectList(id, set, kind) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get protection ids by policy [%s]", kFile,
                      __LINE__, id.c_str());
        return -1;
      }
      // These are the same two lists that Create and Set take as snap_plan_ids and
      // replica_plan_ids.
      out["additional"]["snapshot"] = ToArray(set.Get(_k::snap_plans));
      out["additional"]["replica"] = ToArray(set.Get(_k::replica_plans));
    }
  }
  return 0;
}

// Gives the same words that List accepts in policy_format; Get uses them as keys of its answer.
const char* KindWord(int kind) { return kind == kSched ? "schedule" : "retention"; }

// The request's id arrays per plan kind ("snap_plan_ids",
// "replica_plan_ids"); empty texts are skipped when `skip_empty`.
void FillRequested(ProtectSet& set, const Json::Value& snap_ids, const Json::Value& replica_ids,
                   bool skip_empty) {
  set.Selector(ProtectSet::AllKinds(), [&](const std::string& kind, ProtectSet::Ids& ids) {
    const Json::Value& src = kind == _k::snap_plans ? snap_ids : replica_ids;
    // An array the request left out arrives here as null and adds nothing to its kind. Whether
    // that means "none" or "keep the old ones" is decided later, by KeepUngivenKinds in Set.
    if (!src.isArray()) return;
    for (const auto& e : src) {
      if (skip_empty && e.asString().empty()) continue;
      ids.insert(e.asString());
    }
  });
}

// Kinds whose array the request did not give keep the policy's current
// protections of that kind.
void KeepUngivenKinds(ProtectSet& requested, const ProtectSet& current, bool snap_given,
                      bool replica_given) {
  requested.Selector(ProtectSet::AllKinds(), [&](const std::string& kind, ProtectSet::Ids& ids) {
    // Takes over the current plans only where the array was absent. For a policy with snapshot
    // plan a and replica plan r, a request giving only snap_plan_ids [b] ends as snapshot {b},
    // replica {r}.
    bool given = kind == _k::snap_plans ? snap_given : replica_given;
    if (!given) ids = current.Get(kind);
  });
}

}  // namespace

void GuestSnapPolicyAPI::List(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto formats = request->GetAndCheckArray("policy_format", ULVO::PARAM_REQUIRED, IsTextArray);
  auto additional = request->GetAndCheckArray("additional", ULVO::PARAM_OPTIONAL, IsTextArray);
  if (formats.IsInvalid() || additional.IsInvalid()) return BadParams(request, response, __LINE__);
  // Null stands for "no extras asked" and makes GetPolicyJson return right after the three basic
  // fields.
  const Json::Value words = additional.IsSet() ? additional.Get() : Json::Value();
  Json::Value out(Json::objectValue);
  for (const auto& f : formats.Get()) {
    const std::string word = f.asString();
    int kind;
    if (word == "schedule") {
      kind = kSched;
    } else if (word == "retention") {
      kind = kRetention;
    } else {
      // An unknown format word is skipped, not refused. A request with only unknown words
      // therefore succeeds with an empty object.
      continue;
    }
    std::vector<GuestSnapPolicy> policies;
    if (UlvoQXC::SnapPoliciesList(policies, kind) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to list policies", kFile, __LINE__);
      response->SetError(1800, Json::Value());
      return;
    }
    for (const auto& p : policies) {
      Json::Value j;
      if (GetPolicyJson(p, words, kind, j) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get Json of policy", kFile, __LINE__);
        response->SetError(1800, Json::Value());
        return;
      }
      // The array is created by the first append, so a kind that has no policies gets no key in
      // the answer.
      out["policies"][word].append(j);
    }
  }
  response->SetSuccess(out);
}

void GuestSnapPolicyAPI::Get(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto id = request->GetAndCheckString("policy_id", ULVO::PARAM_REQUIRED,
                                       [](const std::string& s) { return !s.empty(); });
  auto additional = request->GetAndCheckArray("additional", ULVO::PARAM_OPTIONAL, IsTextArray);
  if (id.IsInvalid() || additional.IsInvalid()) return BadParams(request, response, __LINE__);
  const Json::Value words = additional.IsSet() ? additional.Get() : Json::Value();
  GuestSnapPolicy policy;
  // The id has to be set first, because SnapPolicyGet takes no argument and loads whatever policy
  // the object points to.
  if (policy.PolicyIdSet(id.Get()) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set policy [%s]", kFile, __LINE__,
                  talvenor::LogText(id.Get()).c_str());
    response->SetError(1801, Json::Value());
    return;
  }
  if (policy.SnapPolicyGet() != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get policy object [%s]", kFile, __LINE__,
                  id.Get().c_str());
    response->SetError(1801, Json::Value());
    return;
  }
  Json::Value out(Json::objectValue);
  // The caller gives an id without its kind, so both are tried and one for which the object holds
  // no id is left out. The answer nests the entry under "schedule" or "retention".
  for (int kind : {kSched, kRetention}) {
    if (policy.PolicyIdGet(kind).empty()) continue;
    Json::Value j;
    if (GetPolicyJson(policy, words, kind, j) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get Json of policy by policy [%s]", kFile,
                    __LINE__, id.Get().c_str());
      response->SetError(1801, Json::Value());
      return;
    }
    out["policy"][KindWord(kind)] = j;
  }
  response->SetSuccess(out);
}

// Works in stages: refuse a taken name, store the policy, then lock it, bind the plans and inform
// the hosts. Once the record exists, a failure to lock or bind removes it again, so a policy does
// not stay behind without the plans asked for.
void GuestSnapPolicyAPI::Create(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto name = request->GetAndCheckString("policy_name", ULVO::PARAM_REQUIRED,
                                         [](const std::string& s) { return !s.empty(); });
  auto sched = request->GetAndCheckObject("schedule", ULVO::PARAM_OPTIONAL);
  auto retent = request->GetAndCheckObject("retention", ULVO::PARAM_OPTIONAL);
  auto snap_ids = request->GetAndCheckArray("snap_plan_ids", ULVO::PARAM_OPTIONAL, CheckProtectIds);
  auto replica_ids =
      request->GetAndCheckArray("replica_plan_ids", ULVO::PARAM_OPTIONAL, CheckProtectIds);
  if (name.IsInvalid() || sched.IsInvalid() || retent.IsInvalid() || snap_ids.IsInvalid() ||
      replica_ids.IsInvalid())
    return BadParams(request, response, __LINE__);
  // Exactly one of the two must be given. The flags are equal both when the request has neither
  // and when it has both, and either case answers 1805.
  if (sched.IsSet() == retent.IsSet()) {
    response->SetError(1805, Json::Value());
    return;
  }
  const int kind = sched.IsSet() ? kSched : kRetention;
  const std::string user = request->GetLoginUserName();
  if (int rc = CheckPolicyNameConflict(name.Get(), kind); rc != 0) {
    response->SetError(rc, Json::Value());
    return;
  }
  const Json::Value js_sched = sched.IsSet() ? sched.Get() : Json::Value();
  const Json::Value js_retent = retent.IsSet() ? retent.Get() : Json::Value();
  // Reports the failure in the cluster log and in the answer, but undoes nothing. A path that runs
  // after SnapPolicyCreate must also remove the record itself.
  auto fail = [&]() {
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                           "Failed to create virtual machine snapshot policy [%s].",
                           name.Get().c_str());
    response->SetError(1805, Json::Value());
  };
  GuestSnapPolicy policy;
  // The part that was not given is passed as null, which leaves FromJson one part to read.
  if (policy.FromJson(js_sched, js_retent) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to parse policy from json [schedule] %s, [retention] %s",
                  kFile, __LINE__, Text(js_sched).c_str(), Text(js_retent).c_str());
    return fail();
  }
  // The name is not in either JSON part, so it has to be set before SnapPolicyCreate stores the
  // record.
  policy.BasicInfoSet(name.Get());
  std::string new_id;
  if (policy.SnapPolicyCreate(new_id) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to create policy, schedule [%s], retention [%s]", kFile,
                  __LINE__, Text(js_sched).c_str(), Text(js_retent).c_str());
    return fail();
  }
  // Without any plan list the policy is complete once stored: there is nothing to bind, so no lock
  // is taken and no host is told.
  if (snap_ids.IsSet() || replica_ids.IsSet()) {
    PolicyLock lock("Protection/GuestSnapPolicy:Create:444");
    // The lock can only come after creation, since the id it names is produced there.
    LockPolicy(lock, kind, new_id);
    if (!lock.IsLocked()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to lock policy [%s]", kFile, __LINE__, new_id.c_str());
      response->SetError(1805, Json::Value());
      // Takes back the record just made, as its plans cannot be bound without the lock. If the
      // removal fails too, that is only logged and the answer stays 1805.
      if (policy.SnapPolicyRemove() != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to remove policy by policy [%s]", kFile, __LINE__,
                      new_id.c_str());
      }
      return;
    }
    ProtectSet requested;
    FillRequested(requested, snap_ids.Get(Json::Value()), replica_ids.Get(Json::Value()), false);
    // Collected before the new binding is written, so it names the other schedules that cover
    // these plans. A failure here is not fatal; the sync then works with what was found.
    std::set<std::string> others;
    if (kind == kSched && GetSchedPolicyByProtectIds(requested, others) != 0) {
      talvenor::Log(LOG_WARNING, "%s:%d Failed to get policy ids by protection ids", kFile,
                    __LINE__);
    }
    if (UlvoQXC::SnapPolicyProtectSet(new_id, requested, kind) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to set protection(s) [%s] to policy [%s]", kFile,
                    __LINE__, Text(snap_ids.Get(Json::Value())).c_str(), new_id.c_str());
      fail();
      if (policy.SnapPolicyRemove() != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to remove policy [%s]", kFile, __LINE__,
                      new_id.c_str());
      }
      return;
    }
    if (kind == kSched) {
      // The new policy was not bound yet when `others` was gathered, so it must be added by hand
      // for the hosts to learn of it.
      others.insert(new_id);
      if (UlvoQXC::SyncHostSchedule(others, requested) != 0) {
        talvenor::Log(LOG_WARNING, "%s:%d Failed to sync host schedule", kFile, __LINE__);
      }
    } else if (UlvoQXC::RunProtectRetention(requested) != 0) {
      talvenor::Log(LOG_WARNING, "%s:%d Failed to run protection retention", kFile, __LINE__);
    }
  }
  UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogInfo,
                         "The virtual machine snapshot policy [%s] has been successfully created.",
                         name.Get().c_str());
  Json::Value out(Json::objectValue);
  out["policy_id"] = new_id;
  response->SetSuccess(out);
}

void GuestSnapPolicyAPI::Set(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto id = request->GetAndCheckString("policy_id", ULVO::PARAM_REQUIRED,
                                       [](const std::string& s) { return !s.empty(); });
  auto name = request->GetAndCheckString("policy_name", ULVO::PARAM_OPTIONAL);
  auto sched = request->GetAndCheckObject("schedule", ULVO::PARAM_OPTIONAL);
  auto retent = request->GetAndCheckObject("retention", ULVO::PARAM_OPTIONAL);
  auto snap_ids = request->GetAndCheckArray("snap_plan_ids", ULVO::PARAM_OPTIONAL, CheckProtectIds);
  auto replica_ids =
      request->GetAndCheckArray("replica_plan_ids", ULVO::PARAM_OPTIONAL, CheckProtectIds);
  if (id.IsInvalid() || name.IsInvalid() || sched.IsInvalid() || retent.IsInvalid() ||
      snap_ids.IsInvalid() || replica_ids.IsInvalid())
    return BadParams(request, response, __LINE__);
  // A request that names nothing to change succeeds at once. The policy is not looked up, so an
  // unknown id gets the same answer.
  if (!name.IsSet() && !sched.IsSet() && !retent.IsSet() && !snap_ids.IsSet() &&
      !replica_ids.IsSet()) {
    response->SetSuccess(Json::Value());
    return;
  }
  GuestSnapPolicy policy;
  if (policy.PolicyIdSet(id.Get()) != 0 || policy.SnapPolicyGet() != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get policy [%s]", kFile, __LINE__,
                  talvenor::LogText(id.Get()).c_str());
    response->SetError(1803, Json::Value());
    return;
  }
  // The kind is taken from the stored policy, not from what the request contains. It decides the
  // lock, the name check and the follow-up below.
  const int kind = policy.PolicyFormatGet();
  PolicyLock lock("Protection/GuestSnapPolicy:Set:297");
  LockPolicy(lock, kind, id.Get());
  // This check comes before the lock result is looked at. If the name is taken and the lock failed
  // as well, the caller gets 406 rather than 1803.
  if (name.IsSet()) {
    if (int rc = CheckPolicyNameConflict(name.Get(), kind); rc != 0) {
      response->SetError(rc, Json::Value());
      return;
    }
  }
  if (!lock.IsLocked()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to lock policy [%s]", kFile, __LINE__, id.Get().c_str());
    response->SetError(1803, Json::Value());
    return;
  }
  // A policy cannot change kind. Retention content sent to a schedule policy ends here with 1803,
  // before anything has been stored.
  if ((kind == kSched && retent.IsSet()) || (kind == kRetention && sched.IsSet())) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set nonexistent policy [%s]", kFile, __LINE__,
                  id.Get().c_str());
    response->SetError(1803, Json::Value());
    return;
  }
  const Json::Value js_sched = sched.IsSet() ? sched.Get() : Json::Value();
  const Json::Value js_retent = retent.IsSet() ? retent.Get() : Json::Value();
  // Skipped for a mere rename or rebinding, so the content loaded by SnapPolicyGet stays in the
  // object and is not parsed over with two nulls.
  if (sched.IsSet() || retent.IsSet()) {
    if (policy.FromJson(js_sched, js_retent) != 0) {
      talvenor::Log(LOG_ERR,
                    "%s:%d Failed to parse policy from json [schedule] %s, [retention] %s", kFile,
                    __LINE__, Text(js_sched).c_str(), Text(js_retent).c_str());
      response->SetError(1803, Json::Value());
      return;
    }
  }
  if (name.IsSet()) policy.BasicInfoSet(name.Get());
  // Name and content are stored with one write. A request that only changes the plans leaves the
  // policy record alone.
  if ((sched.IsSet() || retent.IsSet() || name.IsSet()) && policy.SnapPolicySet() != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set policy [%s]", kFile, __LINE__, id.Get().c_str());
    response->SetError(1803, Json::Value());
    return;
  }
  // Two sets are needed: `requested` becomes what the policy is bound to, while `current` gathers
  // old and new plans for the hosts. With snapshot plan a bound and [b] requested, `requested` is
  // {b} and `current` is {a, b}, so the sync covers both the plan that loses the policy and the
  // one that gains it.
  ProtectSet requested;
  if (snap_ids.IsSet() || replica_ids.IsSet())
    FillRequested(requested, snap_ids.Get(Json::Value()), replica_ids.Get(Json::Value()), true);
  // The policy's protections before the change (added to the requested
  // ids, which the host schedules must also see).
  ProtectSet current = requested;
  if (UlvoQXC::SnapPolicyProtectList(id.Get(), current, kind) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get protection list of policy [%s]", kFile, __LINE__,
                  id.Get().c_str());
  }
  // A kind whose array is not given keeps its protections, for retention
  // policies as for schedules: a rename must not unbind anything.
  KeepUngivenKinds(requested, current, snap_ids.IsSet(), replica_ids.IsSet());
  if (UlvoQXC::SnapPolicyProtectSet(id.Get(), requested, kind) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set protection(s) [%s] to policy [%s]", kFile,
                  __LINE__, Text(snap_ids.Get(Json::Value())).c_str(), id.Get().c_str());
    response->SetError(1803, Json::Value());
    return;
  }
  if (kind == kSched) {
    std::set<std::string> others;
    if (GetSchedPolicyByProtectIds(current, others) != 0) {
      talvenor::Log(LOG_WARNING, "%s:%d Failed to get policy ids by protection ids", kFile,
                    __LINE__);
    }
    // Added by hand because the new binding is already stored: a policy that just lost its last
    // plan would no longer be found through the plans.
    others.insert(id.Get());
    if (UlvoQXC::SyncHostSchedule(others, current) != 0) {
      talvenor::Log(LOG_WARNING, "%s:%d Failed to sync host schedule", kFile, __LINE__);
    }
  } else if (UlvoQXC::RunProtectRetention(requested) != 0) {
    talvenor::Log(LOG_WARNING, "%s:%d Failed to run protection retention", kFile, __LINE__);
  }
  response->SetSuccess(Json::Value());
}

// Handles the ids one by one and goes on after a failure, collecting the outcome in `deleted` and
// `failed`. The answer is a success only if `failed` stays empty.
void GuestSnapPolicyAPI::Delete(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto ids = request->GetAndCheckArray("policy_ids", ULVO::PARAM_REQUIRED, IsTextArray);
  if (ids.IsInvalid()) return BadParams(request, response, __LINE__);
  const std::string user = request->GetLoginUserName();
  std::set<std::string> deleted, failed;
  ProtectSet protects;
  for (const auto& v : ids.Get()) {
    const std::string id = v.asString();
    ProtectSet bound;
    // The bindings must be read before the policy is removed, for the host sync at the end. The
    // tests run in this order so that only an existing schedule policy is asked for its plans; for
    // a retention policy `bound` stays empty and adds nothing to the sync.
    if (UlvoQXC::Utils::isUUID(id) &&
        DB::Dashboard(DB::DashCate::SchedPolicy, DB::kSkipPath).Exist(id) == 0 &&
        UlvoQXC::SnapPolicyProtectList(id, bound, kSched) != 0) {
      talvenor::Log(LOG_WARNING, "%s:%d Failed to get protection ids by policy [%s]", kFile,
                    __LINE__, id.c_str());
    }
    GuestSnapPolicy policy;
    if (policy.PolicyIdSet(id) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to find policy [%s]", kFile, __LINE__,
                    talvenor::LogText(id).c_str());
      failed.insert(id);
      continue;
    }
    const int kind = policy.PolicyFormatGet();
    // Failing to load the content does not stop the deletion; the removal is still tried, with
    // whatever name the object has.
    if (policy.SnapPolicyGet() != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get policy object [%s]", kFile, __LINE__,
                    id.c_str());
    }
    // Fetched before the removal because the cluster log lines below name the policy.
    const std::string pname = policy.PolicyNameGet(kind);
    // Declared inside the loop, so the lock object ends with its iteration and the handler does
    // not gather locks on several policies.
    PolicyLock lock("Protection/GuestSnapPolicy:Delete:547");
    LockPolicy(lock, kind, id);
    if (!lock.IsLocked()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to lock policy [%s]", kFile, __LINE__, id.c_str());
      UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                             "Failed to delete virtual machine snapshot policy [%s].",
                             pname.c_str());
      failed.insert(id);
      continue;
    }
    if (policy.SnapPolicyRemove() != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to remove policy by policy [%s]", kFile, __LINE__,
                    id.c_str());
      UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                             "Failed to delete virtual machine snapshot policy [%s].",
                             pname.c_str());
      failed.insert(id);
      continue;
    }
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogInfo,
                           "The virtual machine snapshot policy [%s] has been successfully "
                           "deleted.",
                           pname.c_str());
    deleted.insert(id);
    // Reached only after a successful removal, so plans of a policy that could not be deleted are
    // not handed to the sync.
    protects.Selector(ProtectSet::AllKinds(), [&](const std::string& kind_name,
                                                  ProtectSet::Ids& out) {
      const auto& add = bound.Get(kind_name);
      out.insert(add.begin(), add.end());
    });
  }
  // One failure turns the whole answer into 1806, although the policies in `deleted` are already
  // gone. The list lets the caller tell which ids failed.
  if (!failed.empty()) {
    Json::Value data(Json::objectValue);
    data["failed_policy_ids"] = Json::Value(Json::arrayValue);
    for (const auto& f : failed) data["failed_policy_ids"].append(f);
    response->SetError(1806, data);
    return;
  }
  // Without affected plans, as when only retention policies were deleted, there is no host
  // schedule to bring in line.
  if (!deleted.empty() && !protects.isEmpty() &&
      UlvoQXC::SyncHostSchedule(deleted, protects) != 0) {
    talvenor::Log(LOG_WARNING, "%s:%d Failed to sync host schedule", kFile, __LINE__);
  }
  response->SetSuccess(Json::Value());
}

}  // namespace TalvenorWebAPI
