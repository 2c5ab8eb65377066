/*
 * Answers three requests that work on this host's share of the cluster's snapshot policies.
 * Listing and syncing read the schedule policies and reach each one's local task through
 * GuestSnapLocalSched, while retention first works out which guests are local and then runs
 * GuestSnapLocalRetention per protection. Both batch handlers carry on after a failing item, sort
 * the ids into ok and failed, and answer plain success when failed is empty, otherwise an error
 * carrying both lists. No state is kept between calls, and file lock 29 covers the Sync calls
 * alone.
 */
#include "GuestSnap/policy.h"

#include <syslog.h>

#include <set>
#include <string>
#include <vector>

#include "drgroup/drgroup.h"
#include "drgroup/policy.h"
#include "qxc/store/dashboard.h"
#include "qxc/locks/filelock.h"
#include "qxc/guest/replica_info.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoQXCWebAPI {
namespace {

namespace _k = UlvoQXC::DB::_k;
using UlvoQXC::Utils::IsJsonStringArray;

constexpr const char* kFile = "policy.cc";
// Host-local lock serialising schedule synchronisation.
constexpr int kSyncLock = 29;
constexpr int kSyncLockWait = 30;

// Starting from arrayValue makes an empty vector come out as [] and not as null.
Json::Value PolicyToArray(const std::vector<std::string>& ids) {
  Json::Value a(Json::arrayValue);
  for (const auto& id : ids) a.append(id);
  return a;
}

}  // namespace

void GuestSnapPolicyAPI::ListSchedule(ULVO::APIRequest* /*request*/,
                                      ULVO::APIResponse* response) {
  std::vector<UlvoQXC::GuestSnapPolicy> policies;
  if (UlvoQXC::SnapPoliciesList(policies, UlvoQXC::kSnapPolicySched) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list policies", kFile, __LINE__);
    response->SetError(1611, Json::Value());
    return;
  }
  Json::Value out(Json::objectValue);
  // Set before the loop so that callers get an empty array when no policy has a local task.
  out["schedules"] = Json::Value(Json::arrayValue);
  for (const auto& p : policies) {
    const std::string id = p.PolicyIdGet(UlvoQXC::kSnapPolicySched);
    UlvoDR::UlvoSchedTask task;
    // A policy without a readable task on this host is left out of the list and is no error.
    if (!UlvoQXC::GuestSnapLocalSched(id).GetUlvoSched(task)) continue;
    Json::Value e(Json::objectValue);
    e["policy_id"] = id;
    e["next_trigger_time"] =
        static_cast<Json::Int64>(UlvoDR::UlvoSchedTaskNextRunTimeGet(task.id));
    out["schedules"].append(e);
  }
  response->SetSuccess(out);
}

// A missing policy_ids selects every schedule policy, whereas an empty array selects none and
// succeeds without taking the lock.
void GuestSnapPolicyAPI::SyncSched(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  const Json::Value given = request->GetParam("policy_ids");
  if (!given.isNull() && !IsJsonStringArray(given)) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: [%s].", kFile, __LINE__,
                  talvenor::LogText(talvenor::JsonToString(request->GetParam(""))).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  std::vector<std::string> ids;
  if (given.isNull()) {
    if (UlvoQXC::SnapPolicyIdsList(ids, UlvoQXC::kSnapPolicySched) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to list policies", kFile, __LINE__);
      response->SetError(1611, Json::Value());
      return;
    }
  } else {
    for (const auto& v : given) ids.push_back(v.asString());
  }
  if (ids.empty()) {
    response->SetSuccess(Json::Value());
    return;
  }
  std::vector<std::string> ok, failed;
  // Without the lock no Sync is attempted and every id counts as failed, so the common answer
  // below becomes 1612 with an empty successful list.
  if (QXCFileLock(kSyncLock, kSyncLockWait) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to lock [%d].", kFile, __LINE__, kSyncLock);
    failed = ids;
  } else {
    for (const auto& id : ids) {
      if (UlvoQXC::GuestSnapLocalSched(id).Sync()) {
        ok.push_back(id);
      } else {
        talvenor::Log(LOG_WARNING, "%s:%d Failed to sync gsnap policy [%s]", kFile, __LINE__,
                      talvenor::LogText(id).c_str());
        failed.push_back(id);
      }
    }
    // The loop above has no early return, so the lock is released whatever Sync returns; a new
    // exit there would have to unlock first. A failed unlock is logged but leaves the result as it
    // is.
    if (QXCFileUnlock(kSyncLock) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to unlock [%d].", kFile, __LINE__, kSyncLock);
    }
  }
  if (failed.empty()) {
    response->SetSuccess(Json::Value());
    return;
  }
  Json::Value data(Json::objectValue);
  data["successful_policy_ids"] = PolicyToArray(ok);
  data["failed_policy_ids"] = PolicyToArray(failed);
  response->SetError(1612, data);
}

void GuestSnapPolicyAPI::RunRetention(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  const Json::Value protects = request->GetParam("protect_ids");
  const Json::Value plan_type = request->GetParam("plan_type");
  if (!IsJsonStringArray(protects) || !plan_type.isString()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: [%s].", kFile, __LINE__,
                  talvenor::LogText(talvenor::JsonToString(request->GetParam(""))).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  // Any string other than snap_plans is handled as the replication kind; there is no 402 for an
  // unknown one.
  const bool snap_plans = plan_type.asString() == _k::snap_plans;
  // The guests whose snapshots this host keeps for the plan kind: guests on
  // its own repositories (snapshot plans), guests whose replication plan
  // has this host as DR host (replication plans).
  std::set<std::string> local;
  if (snap_plans) {
    std::vector<std::string> ids;
    // After a failure the run goes on with whatever ids were filled in; guests missing from them
    // end up in the failed list.
    if (UlvoQXC::Utils::GetLocalRepoGuestIDs(ids) != 0) {
      talvenor::Log(LOG_WARNING, "%s:%d Failed to get local repo guests", kFile, __LINE__);
    }
    local.insert(ids.begin(), ids.end());
  } else {
    const std::string me = UlvoQXC::DB::DBLocalhostID();
    Json::Value info(Json::objectValue);
    for (const auto& p : protects) {
      if (UlvoQXC::ReplicaInfoAppend(p.asString(), UlvoQXC::kKeyProtect, UlvoQXC::kSiteDR,
                                     info) == 0 &&
          info[_k::host_id].asString() == me)
        local.insert(info[_k::guest_id].asString());
    }
  }
  // A guest this host does not hold is never retained here, also when none
  // of the given protections is local: its snapshots live elsewhere.
  std::vector<std::string> ok, failed;
  for (const auto& p : protects) {
    const std::string protect = p.asString();
    const std::string guest = UlvoQXC::GuestIdGetByAccessKey(protect, UlvoQXC::kKeyProtect);
    if (guest.empty() || !local.count(guest)) {
      talvenor::Log(LOG_WARNING, "%s:%d Warning: Guest [%s] is not local repo guest", kFile,
                    __LINE__, talvenor::LogText(guest).c_str());
      // When no guest can be resolved the protection id is reported instead, so failed_guest_ids
      // may mix both kinds of id.
      failed.push_back(guest.empty() ? protect : guest);
      continue;
    }
    // Id and key kind must change together: a snapshot plan is run by guest id, a replication plan
    // by protection id.
    UlvoQXC::GuestSnapLocalRetention retention(snap_plans ? guest : protect,
                                               snap_plans ? UlvoQXC::kKeyGuest
                                                          : UlvoQXC::kKeyProtect);
    if (retention.Run()) {
      ok.push_back(guest);
    } else {
      talvenor::Log(LOG_WARNING, "%s:%d Failed to run retention of guest [%s] with error [%s]",
                    kFile, __LINE__, guest.c_str(),
                    talvenor::LogText(talvenor::JsonToString(retention.GetErr())).c_str());
      failed.push_back(guest);
    }
  }
  if (failed.empty()) {
    response->SetSuccess(Json::Value());
    return;
  }
  Json::Value data(Json::objectValue);
  data["successful_guest_ids"] = PolicyToArray(ok);
  data["failed_guest_ids"] = PolicyToArray(failed);
  response->SetError(1613, data);
}

}  // namespace UlvoQXCWebAPI
