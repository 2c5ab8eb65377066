// Site promote, site delete, repair and snapshot rollback of
// "ULVO.QXC.GuestReplica": they act on the DR plans of a guest's replicated
// disks (guestlib/records/dr_vdisk.h) through the DR plan APIs of this host
// (module drplanapi) or of the guest's repository host, answer within the
// request and take no lock.
//
// site_promote, site_delete and snap_rollback try every target and then
// answer 500 with {"failed_target_ids": [...]} when the request of one or
// more targets failed (a disk without a DR plan is passed over), so that a
// caller never reads a partly promoted or deleted site as done.
#include <syslog.h>

#include <set>
#include <string>
#include <vector>

#include "GuestReplica/replication.h"
#include "drgroup/drgroup.h"
#include "drgroup/policy_bind.h"
#include "drgroup/replica_actions.h"
#include "guestlib/records/dr_vdisk.h"
#include "qxc/store/dashboard.h"
#include "qxc/peer/sender.h"
#include "qxc/storage/repo_support.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoQXCWebAPI {
namespace {

using UlvoQXC::Utils::isUUID;
using ULVO::PARAM_REQUIRED;
namespace DB = UlvoQXC::DB;
namespace _k = UlvoQXC::DB::_k;
using Proxy = UlvoQXC::ReplicaMetaProxy;

constexpr const char* kFile = "GuestReplica/replication";
// Repair's answer when the plan's status cannot be saved and when the reprotect request fails.
// Failures to read the records answer 500.
constexpr int kErrRepair = 1724;

// The request is redacted before it is prepared for the log, so handlers should log parameters
// through this and not directly.
std::string ParamText(ULVO::APIRequest* request) {
  return talvenor::LogText(talvenor::RedactedText(request->GetParam("", Json::Value())));
}

// The vdisk records of the guest with replication role `role` (any role
// when negative); false, logged, when the records cannot be collected.
bool CollectDisks(const std::string& guest_id, int role, std::vector<UlvoQXC::tagVDiskRep>& out) {
  // Collects into a list of its own, so that out keeps its content when the collection fails.
  // After success it holds just the matching disks, possibly none, which is not an error.
  std::vector<UlvoQXC::tagVDiskRep> all;
  if (UlvoQXC::vDiskCollect(all, false) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to collect info of vDisks.", kFile, __LINE__);
    return false;
  }
  out.clear();
  for (const auto& d : all)
    if (d.guest_id == guest_id && (role < 0 || d.replica_role == role)) out.push_back(d);
  return true;
}

// Answers success, or 500 naming the targets whose request failed.
void AnswerTargets(const Json::Value& failed, ULVO::APIResponse* response) {
  // An empty list means success, also when there was no target to work on. Otherwise the caller
  // gets the names to try again.
  if (failed.empty()) {
    response->SetSuccess(Json::Value());
    return;
  }
  Json::Value data(Json::objectValue);
  data["failed_target_ids"] = failed;
  response->SetError(500, data);
}

// An object member read as text ("" when absent or not a text).
std::string Text(const Json::Value& obj, const char* key) {
  // The object is taken as const, so looking up a missing member yields null and does not add the
  // member to the caller's value.
  return obj.isObject() && obj[key].isString() ? obj[key].asString() : "";
}

// A record's object: 0, or the store's code.
int ObjectGet(const DB::DashCate& cate, const std::string& id, Json::Value& obj) {
  // An id that is not a UUID gives -1 without asking the store, and so does a record whose object
  // is not a JSON object. With 0 the callers may index obj by name.
  if (!isUUID(id)) return -1;
  int rc = DB::Dashboard(cate, id).Get(obj, _k::object);
  if (rc == 0 && !obj.isObject()) rc = -1;
  return rc;
}

}  // namespace

// Promotes each DR copy of the guest in two stages: a failover of its plan to the last snapshot
// version and, if that is refused, a direct promote of the target. A target counts as failed when
// its version cannot be read or both stages fail, and the loop goes on to the next one.
void GuestReplicaAPI::SitePromote(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto guest = request->GetAndCheckString("guest_id", PARAM_REQUIRED, isUUID);
  if (guest.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, req [%s].", kFile, __LINE__,
                  ParamText(request).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  std::vector<UlvoQXC::tagVDiskRep> disks;
  if (!CollectDisks(guest.Get(), UlvoQXC::kReplicaRoleDrCopy, disks)) {
    response->SetError(500, Json::Value());
    return;
  }
  Json::Value failed(Json::arrayValue);
  UlvoQXC::WebapiFunctor drsite("ULVO.HVKDR.Plan.DRSite", 1);
  for (const auto& d : disks) {
    const std::string& target = d.dr_target_id;
    std::string plan_id, version;
    if (UlvoDRGroup::Operation::ReplicaPlanIdGet(target, plan_id) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get plan id of target [%s].", kFile, __LINE__,
                    talvenor::LogText(target).c_str());
      // A target without a plan has nothing to promote and is not reported, whereas a missing
      // snapshot version below is, since that plan does exist.
      continue;
    }
    if (UlvoDRGroup::Operation::SnapLastVerGet(target, version) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get last snap version of target [%s].", kFile,
                    __LINE__, talvenor::LogText(target).c_str());
      failed.append(target);
      continue;
    }
    Json::Value params(Json::objectValue);
    params["plan_id"] = plan_id;
    params["snapshot_version"] = version;
    UlvoDRCore::Response resp;
    drsite("failover", params, resp, "");
    if (resp.isSuccess()) continue;
    talvenor::Log(LOG_ERR, "%s:%d Failed to force failover of plan [%s], do lun promote instead...",
                  kFile, __LINE__, plan_id.c_str());
    // Reached only after the plan's own failover was refused. If this succeeds, the target counts
    // as promoted and is not listed.
    if (UlvoDRGroup::Operation::PlanSitePromote(target) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to promote target [%s]", kFile, __LINE__,
                    talvenor::LogText(target).c_str());
      failed.append(target);
    }
  }
  AnswerTargets(failed, response);
}

// Deletes the DR plans behind all disks of the guest, whatever their role, and on the DR side also
// relabels the configuration that stays. The repository's volume is looked up first, so an unknown
// repository ends the call before a plan is touched.
void GuestReplicaAPI::SiteDelete(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto guest = request->GetAndCheckString("guest_id", PARAM_REQUIRED, isUUID);
  auto repo = request->GetAndCheckString("del_repo_id", PARAM_REQUIRED, isUUID);
  auto mainsite = request->GetAndCheckBool("is_mainsite", PARAM_REQUIRED);
  auto data_deleted = request->GetAndCheckBool("is_data_deleted", PARAM_REQUIRED);
  if (guest.IsInvalid() || repo.IsInvalid() || mainsite.IsInvalid() || data_deleted.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, req [%s].", kFile, __LINE__,
                  ParamText(request).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  Json::Value repo_obj;
  std::string volume;
  // The volume is assigned inside the condition, which works because the right side of || runs
  // only after the repository was read. An empty volume is refused like an unreadable record.
  if (ObjectGet(DB::DashCate::Repository, repo.Get(), repo_obj) != 0 ||
      (volume = Text(repo_obj, _k::location_volume)).empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get location volume of repo [%s].", kFile, __LINE__,
                  repo.Get().c_str());
    response->SetError(500, Json::Value());
    return;
  }
  std::vector<UlvoQXC::tagVDiskRep> disks;
  // The negative role takes source disks and DR copies alike, as either can lead to a plan.
  if (!CollectDisks(guest.Get(), -1, disks)) {
    response->SetError(500, Json::Value());
    return;
  }
  Json::Value failed(Json::arrayValue);
  UlvoQXC::WebapiFunctor site("ULVO.HVKDR.Plan.Site", 1);
  // A disk and its DR copy share one plan: each plan is deleted once.
  std::set<std::string> plans;
  for (const auto& d : disks) {
    const std::string& target = d.dr_target_id;
    std::string plan_id;
    // A disk without a DR plan is passed over.
    if (UlvoDRGroup::Operation::ReplicaPlanIdGet(target, plan_id) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get plan id of target [%s].", kFile, __LINE__,
                    talvenor::LogText(target).c_str());
      continue;
    }
    // insert reports false for a plan seen before. With targets t1 and t2 on plan p, one delete
    // request is sent, and if it fails only t1 is listed.
    if (!plans.insert(plan_id).second) continue;
    Json::Value params(Json::objectValue);
    params["plan_id"] = plan_id;
    params["is_data_deleted"] = data_deleted.Get();
    UlvoDRCore::Response resp;
    site("delete", params, resp, "");
    if (!resp.isSuccess()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to delete site plan on target [%s]", kFile, __LINE__,
                    talvenor::LogText(target).c_str());
      failed.append(target);
    }
  }
  // Runs even when some plans could not be deleted. Its own failure is logged and leaves the
  // answer alone, which reports on the targets only.
  if (!mainsite.Get() && MarkDrGuestLocalConf(volume, guest.Get()) != 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to modify local conf of guest [%s].", kFile, __LINE__,
                  guest.Get().c_str());
  AnswerTargets(failed, response);
}

// Compares the plan's map with the guest's disks and DR copies and asks for each mapped plan
// whether it can sync. If all agree, it just sets the status to 1; otherwise it drops the plans
// and has the guest's repository host set up the replication again.
void GuestReplicaAPI::Repair(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto protect = request->GetAndCheckString("protect_id", PARAM_REQUIRED);
  if (protect.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad Parameter, %s", kFile, __LINE__, ParamText(request).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  const std::string protect_id = protect.Get();
  // Whether the record exists, so that the closing op_report write never
  // makes a record of its own for an unknown protection.
  bool record_exists = true;
  // Ends with the op_report write (except on the reprotect road).
  auto finish = [&]() {
    if (!record_exists) return;
    Json::Value report(Json::objectValue);
    report[_k::op_status] = "reprotect";
    report[_k::status] = "finish";
    if (UlvoQXC::ReplicaMetaSet(protect_id, Proxy::kEntryOpReport, report) != 0)
      talvenor::Log(LOG_ERR, "%s:%d Failed to set op_report of protect [%s].", kFile, __LINE__,
                    talvenor::LogText(protect_id).c_str());
  };
  // The answer is set before the report is written, so a report that cannot be stored changes
  // nothing for the caller.
  auto fail = [&](int code) {
    response->SetError(code, Json::Value());
    finish();
  };

  Proxy proxy(protect_id);
  Json::Value plan;
  // An id that is not a UUID skips the store and leaves -1, which the next test treats like a
  // failed read.
  int rc = isUUID(protect_id) ? proxy.Init({Proxy::kEntryPlan}, "") : -1;
  if (rc == 0) rc = proxy.Get(Proxy::kEntryPlan, plan, "");
  if (rc != 0 || !plan.isObject()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get object of protect [%s].", kFile, __LINE__,
                  talvenor::LogText(protect_id).c_str());
    // Code 2 means there is no such record. A record that exists but cannot be read still gets its
    // closing report, so that the operation does not look unfinished.
    record_exists = rc != 2 && isUUID(protect_id);
    fail(500);
    return;
  }
  const std::string guest_id = Text(plan, _k::guest_id);
  Json::Value map = plan[_k::dr_target_map];
  if (!map.isObject()) map = Json::Value(Json::objectValue);

  Json::Value guest_obj, repo_obj;
  if (ObjectGet(DB::DashCate::Guest, guest_id, guest_obj) != 0 ||
      !guest_obj[_k::vdisks].isArray()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get vdisks of guest [%s].", kFile, __LINE__,
                  talvenor::LogText(guest_id).c_str());
    fail(500);
    return;
  }
  std::string repo_host;
  if (ObjectGet(DB::DashCate::Repository, Text(guest_obj, _k::repository_id), repo_obj) != 0 ||
      (repo_host = Text(repo_obj, _k::host_id)).empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get repo host id of guest [%s].", kFile, __LINE__,
                  guest_id.c_str());
    fail(500);
    return;
  }

  // The disks' storage uuids and the DR copies' targets of the guest.
  std::set<std::string> disk_set, target_set;
  for (const auto& v : guest_obj[_k::vdisks]) {
    std::string vdisk_id = v.isString() ? v.asString() : "";
    Json::Value disk;
    // A disk that cannot be read is left out of the set. If the map names its uuid, the set grows
    // below and the plan is found unhealthy.
    if (ObjectGet(DB::DashCate::vDisk, vdisk_id, disk) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get uuid of vDisk [%s].", kFile, __LINE__,
                    talvenor::LogText(vdisk_id).c_str());
      continue;
    }
    // A disk record without a uuid of its own is stored under its id.
    std::string uuid = Text(disk, _k::uuid);
    disk_set.insert(uuid.empty() ? vdisk_id : uuid);
  }
  std::vector<UlvoQXC::tagVDiskRep> copies;
  if (!CollectDisks(guest_id, UlvoQXC::kReplicaRoleDrCopy, copies)) {
    fail(500);
    return;
  }
  for (const auto& d : copies) target_set.insert(d.dr_target_id);
  // The sizes are noted before the map's entries are added, and growth then shows an entry that
  // fits no disk. Disks {d1,d2}, copies {t1,t2} and map {d1:t1, d2:t2} stay at 2 and 2; with d2:t3
  // the targets grow to 3 and the plan is not healthy.
  const size_t disks = disk_set.size(), targets = target_set.size();
  for (const auto& name : map.getMemberNames()) {
    disk_set.insert(name);
    // A target that is not a text is added as its JSON text instead of being dropped, so that it
    // shows up as an unknown target.
    target_set.insert(map[name].isString() ? map[name].asString() : talvenor::JsonToString(map[name]));
  }

  bool healthy = disk_set.size() == disks && target_set.size() == targets;
  if (healthy) {
    UlvoQXC::WebapiFunctor dr_plan("ULVO.HVKDR.Plan", 1);
    // The first plan that is missing or cannot sync settles the matter, because one broken disk
    // already calls for the reprotect of the whole guest.
    for (const auto& name : map.getMemberNames()) {
      std::string target = map[name].isString() ? map[name].asString() : "";
      std::string plan_id;
      if (UlvoDRGroup::Operation::ReplicaPlanIdGet(target, plan_id) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get plan id of target [%s].", kFile, __LINE__,
                      talvenor::LogText(target).c_str());
        healthy = false;
        break;
      }
      Json::Value params(Json::objectValue);
      params["plan_id"] = plan_id;
      UlvoDRCore::Response resp;
      dr_plan("can_sync", params, resp, repo_host);
      // A request that succeeded can still carry an error field in its data, and that too means
      // the plan cannot sync.
      if (!resp.isSuccess() || resp.hasDataField("error")) {
        healthy = false;
        break;
      }
    }
  }

  if (healthy) {
    talvenor::Log(LOG_INFO, "%s:%d Replication plan [%s] is healthy, skip re-protect step...",
                  kFile, __LINE__, protect_id.c_str());
    // Status 1 needs no write. Otherwise the saved extra_info is removed along with the reset; a
    // failed removal is only logged, while a failed status write ends with kErrRepair.
    if (!(plan[_k::status].isInt() && plan[_k::status].asInt() == 1)) {
      if (UlvoQXC::ReplicaMetaRm(protect_id, Proxy::kEntryExtraInfo) != 0)
        talvenor::Log(LOG_ERR, "%s:%d Failed to rm extra_info of protect [%s].", kFile, __LINE__,
                      protect_id.c_str());
      plan[_k::status] = 1;
      if (UlvoQXC::ReplicaMetaSet(protect_id, Proxy::kEntryPlan, plan) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to set replica obejct of protection [%s].", kFile,
                      __LINE__, protect_id.c_str());
        fail(kErrRepair);
        return;
      }
    }
    response->SetSuccess(Json::Value());
    finish();
    return;
  }

  talvenor::Log(LOG_INFO, "%s:%d Start to unprotect all plans of protect [%s].", kFile, __LINE__,
                protect_id.c_str());
  // The old plans are taken down before the new protection is requested, as the reprotect sets up
  // its own.
  UlvoQXC::ReplicaPlanUnprotectAll(protect_id);
  talvenor::Log(LOG_INFO, "%s:%d Start re-protecting...", kFile, __LINE__);
  Json::Value params(Json::objectValue);
  params["protect_id"] = protect_id;
  params["guest_id"] = guest_id;
  // The guest's repository host is both the receiver of the request and the new main site. When
  // Reprotect finds its own host id here, it takes the plan's DR repository as the destination.
  params["new_main_site"] = repo_host;
  UlvoQXC::WebapiFunctor replica("ULVO.QXC.GuestReplica", 1);
  UlvoDRCore::Response resp;
  replica("reprotect", params, resp, repo_host);
  if (!resp.isSuccess()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to do re-protect of protect [%s].", kFile, __LINE__,
                  protect_id.c_str());
    // Neither outcome of this road calls finish, so no "finish" report is written from here over
    // what the reprotect may have reported.
    response->SetError(kErrRepair, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

// Rolls back each listed target on its own, so one failure does not keep the others from being
// tried. Entries that are not texts are passed over and not reported, and an empty list answers
// success.
void GuestReplicaAPI::SnapRollback(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto luns = request->GetAndCheckArray("lun_ids", PARAM_REQUIRED);
  if (luns.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad Parameter, %s", kFile, __LINE__, ParamText(request).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  Json::Value failed(Json::arrayValue);
  for (const auto& lun : luns.Get()) {
    if (!lun.isString()) continue;
    if (UlvoDRGroup::Operation::DrSnapRollback(lun.asString()) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to rollback snapshot of target [%s]", kFile, __LINE__,
                    talvenor::LogText(talvenor::JsonToString(lun)).c_str());
      // The entry goes back exactly as the caller sent it, which lets the caller match it against
      // its own list.
      failed.append(lun);
    }
  }
  AnswerTargets(failed, response);
}

}  // namespace UlvoQXCWebAPI
