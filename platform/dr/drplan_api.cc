// Web-API module `drplanapi`: the DR plans of replicated disks (one plan per
// pair of DR targets, guestlib/records/dr_plan.h), served on the host that holds a
// plan's target.
//
// Every method needs an administrator (the cluster credential is one); any
// other caller gets 105. Parameters: "plan_id" a UUID (401 otherwise).
//
// Methods:
//   ULVO.HVKDR.Plan 1 can_sync {plan_id} -> {} when the plan can sync, or
//       {"error": {"code", "msg"}} when it cannot (no DR copy, the copy was
//       promoted, the source is not on this host or its disk is gone);
//       404 for an unknown plan.
//   ULVO.HVKDR.Plan.Site 1 delete {plan_id, is_data_deleted (bool)} -> null:
//       removes this host's side of the plan (with its copy's working file
//       when asked; nothing when no target of it is here); 404 for an
//       unknown plan.
//   ULVO.HVKDR.Plan.DRSite 1 failover {plan_id, snapshot_version (text)} ->
//       null: makes the plan's DR copy on this host usable from that
//       snapshot; 404 for an unknown plan or version, 403 when the copy is
//       not on this host.
// Other failures answer 500.

#include <cerrno>
#include <string>

#include "api_table.h"
#include "guestlib/records/dr_plan.h"
#include "qxc/store/validators.h"
#include "talvenor/log.h"
#include "webapi/webapi.h"

namespace {

using ULVO::APIRequest;
using ULVO::APIResponse;

constexpr int kErrPermission = 105;
constexpr int kErrBadParam = 401;
constexpr int kErrNotHere = 403;
constexpr int kErrNotFound = 404;
constexpr int kErrFailed = 500;

bool RequireAdmin(APIRequest* rq, APIResponse* rs) {
  if (rq->IsAdmin()) return true;
  rs->SetError(kErrPermission);
  return false;
}

// The request's "plan_id"; answers 401 and gives false when it is bad.
bool PlanId(APIRequest* rq, APIResponse* rs, std::string& plan_id) {
  auto p = rq->GetAndCheckString("plan_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID);
  if (p.IsInvalid()) {
    rs->SetError(kErrBadParam);
    return false;
  }
  plan_id = p.Get();
  return true;
}

// Answers a call's negative errno result.
void AnswerRc(int rc, APIResponse* rs) {
  if (rc == 0) {
    rs->SetSuccess(Json::Value());
  } else if (rc == -ENOENT) {
    rs->SetError(kErrNotFound);
  } else if (rc == -EXDEV) {
    rs->SetError(kErrNotHere);
  } else {
    rs->SetError(kErrFailed);
  }
}

void CanSync(APIRequest* rq, APIResponse* rs) {
  std::string plan_id;
  if (!RequireAdmin(rq, rs) || !PlanId(rq, rs, plan_id)) return;
  Json::Value reason;
  int rc = UlvoQXC::DrPlanCanSync(plan_id, reason);
  if (rc < 0) {
    AnswerRc(rc, rs);
    return;
  }
  Json::Value data(Json::objectValue);
  if (rc != 0) data["error"] = reason;
  rs->SetSuccess(data);
}

void SiteDelete(APIRequest* rq, APIResponse* rs) {
  std::string plan_id;
  if (!RequireAdmin(rq, rs) || !PlanId(rq, rs, plan_id)) return;
  auto data = rq->GetAndCheckBool("is_data_deleted");
  if (data.IsInvalid()) {
    rs->SetError(kErrBadParam);
    return;
  }
  AnswerRc(UlvoQXC::DrPlanSiteDelete(plan_id, data.Get()), rs);
}

void DrSiteFailover(APIRequest* rq, APIResponse* rs) {
  std::string plan_id;
  if (!RequireAdmin(rq, rs) || !PlanId(rq, rs, plan_id)) return;
  auto ver = rq->GetAndCheckString("snapshot_version", ULVO::PARAM_REQUIRED,
                                   UlvoQXC::Utils::isUUID);
  if (ver.IsInvalid()) {
    rs->SetError(kErrBadParam);
    return;
  }
  AnswerRc(UlvoQXC::DrPlanFailover(plan_id, ver.Get()), rs);
}

APITableEntry kTable[] = {
    {"ULVO.HVKDR.Plan", 1, "can_sync", CanSync},
    {"ULVO.HVKDR.Plan.Site", 1, "delete", SiteDelete},
    {"ULVO.HVKDR.Plan.DRSite", 1, "failover", DrSiteFailover},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) APITableEntry* GetAPITable() { return kTable; }
