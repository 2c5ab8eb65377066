// Guest delete of "ULVO.QXC.Guest": removes a guest that does not run,
// with its HA membership, snapshots, disks (or only their records), vNICs,
// the repository's copy of its configuration, its NVRAM file on every host
// and finally its configuration record. A guest with a replication plan is
// refused: the plan finds its main host through the guest, so the plan goes
// first; a local snapshot plan goes with the guest.
#include <syslog.h>

#include "Guest/guest.h"
#include "Guest/handler_util.h"
#include "drcore/request.h"
#include "drgroup/drgroup.h"
#include "drgroup/policy_bind.h"
#include "guestlib/records/guest.h"
#include "guestlib/instance/guest_ops.h"
#include "qxc/store/dashboard.h"
#include "qxc/services/instance.h"
#include "qxc/peer/sender.h"
#include "qxc/storage/repo_support.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/log.h"

namespace UlvoQXCWebAPI {
namespace {

using namespace guest_util;
using UlvoQXC::DB::DashCate;
namespace _k = UlvoQXC::DB::_k;
using UlvoQXC::Utils::isUUID;

constexpr const char* kFile = "guest.cc";

// Collects the id of each virtual-disk record that belongs to `guest_id`.
struct MatchGuestDisk {
  std::string guest_id;
  bool operator()(const Json::Value& rec, std::string& id) const {
    if (!rec.isObject() || rec[_k::guest_id].asString() != guest_id) return false;
    id = rec["vdisk_id"].asString();
    return !id.empty();
  }
};

// The code that refuses the delete of a guest that has a replication plan.
constexpr int kGuestHasReplica = 2005;

// The guest's protections: its replication plan in `replica` (at most one
// protection per guest), its local snapshot plans in `local`. False when
// they cannot be read (logged).
bool GuestProtections(const std::string& id, std::string& replica,
                      std::vector<std::string>& local) {
  std::vector<std::string> ids;
  if (UlvoQXC::ReplicaIdsGetByGuest(id, ids) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list protect ids of guest [%s].", kFile, __LINE__,
                  id.c_str());
    return false;
  }
  for (const std::string& p : ids) {
    Json::Value plan;
    const int rc = UlvoQXC::DB::Dashboard(DashCate::GuestReplica, p).Get(plan, _k::object);
    if (rc == 2) continue;  // gone meanwhile
    if (rc != 0 || !plan.isObject()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get object of protection [%s].", kFile, __LINE__,
                    p.c_str());
      return false;
    }
    if (plan.isMember(_k::dr_repo_id))
      replica = p;
    else
      local.push_back(p);
  }
  return true;
}

}  // namespace

void GuestAPI::Delete(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  GuestLock lock(Tag(kFile, "Delete", __LINE__));
  auto guest_id = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, isUUID);
  auto reserve = request->GetAndCheckBool("reserve_repo_data", ULVO::PARAM_OPTIONAL);
  auto use_lock = request->GetAndCheckBool("lock", ULVO::PARAM_OPTIONAL);
  if (guest_id.IsInvalid() || reserve.IsInvalid() || use_lock.IsInvalid())
    return BadParameters(request, response, kFile, __LINE__);
  const std::string& id = guest_id.Get();
  const bool keep_data = reserve.Get(false);
  const bool locking = use_lock.Get(true);

  if (locking && LockGuest(lock, id, true) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to lock guest [%s]", kFile, __LINE__, id.c_str());
    response->SetError(403, Json::Value());
    return;
  }

  // -1: no instance on this host (never ran here): not running. A guest
  // whose record says it runs (on another host) is not deleted either.
  int status = UlvoQXC::vgInstStatus(id);
  if (status < -1) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get guest [%s] status", kFile, __LINE__, id.c_str());
    response->SetError(999, Json::Value());
    return;
  }
  int state = UlvoQXC::kGuestOff;
  if (status == 1 ||
      (UlvoQXC::vgConfStateGet(id, state) == 0 && state == UlvoQXC::kGuestRunning)) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s] is running", kFile, __LINE__, id.c_str());
    response->SetError(910, Json::Value());
    return;
  }

  std::string replica;
  std::vector<std::string> local_plans;
  if (!GuestProtections(id, replica, local_plans)) {
    response->SetError(403, Json::Value());
    return;
  }
  if (!replica.empty()) {
    std::string name;
    if (!UlvoQXC::RecordNameGet(DashCate::Guest, id, name) || name.empty()) name = id;
    talvenor::Log(LOG_ERR,
                  "%s:%d Guest [%s] has the replication plan [%s]: delete the plan first", kFile,
                  __LINE__, name.c_str(), replica.c_str());
    response->SetError(kGuestHasReplica, Json::Value());
    return;
  }

  if (UlvoQXC::haDisable(id, locking) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to disable ha for guest [%s]", kFile, __LINE__,
                  id.c_str());
    response->SetError(500, Json::Value());
    return;
  }

  if (!keep_data && !UlvoQXC::DeleteGuestSnapshots(id, 0))
    talvenor::Log(LOG_WARNING, "%s:%d Failed to delete guest snapshot of guest [%s]", kFile,
                  __LINE__, id.c_str());

  // A snapshot schedule of a guest that is gone has nothing to take.
  for (const std::string& p : local_plans) {
    UlvoQXC::SnapPlanOp plan(p, UlvoQXC::kKeyProtect, true);
    if (plan.Process(UlvoQXC::kSnapPlanDelete, Json::Value(), nullptr) != 0)
      talvenor::Log(LOG_ERR, "%s:%d Failed to delete snapshot plan [%s] of guest [%s]", kFile,
                    __LINE__, p.c_str(), id.c_str());
  }

  std::vector<std::string> disks;
  UlvoQXC::DashboardGetter getter;
  if (getter.Filter(DashCate::vDisk, _k::object, MatchGuestDisk{id}, disks) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get guest [%s] disks", kFile, __LINE__, id.c_str());
  } else if (DeleteGuestDisks(disks, true, keep_data, locking) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to remove guest [%s] disks", kFile, __LINE__,
                  id.c_str());
  }

  std::vector<std::string> nics;
  if (UlvoQXC::vgConfNicGet(id, nics) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get guest [%s] nics", kFile, __LINE__, id.c_str());
  } else if (DestroyGuestNics(nics, locking) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to remove guest [%s] nics", kFile, __LINE__,
                  id.c_str());
  }

  if (!keep_data) UlvoQXC::RepoGuestLocalConfDelete(id);

  // The domain this host kept for the guest goes with it.
  if (status == 0 && UlvoQXC::vgInstUndefine(id) != 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to undefine guest [%s]", kFile, __LINE__, id.c_str());

  UlvoDRCore::Request nvram;
  nvram.setAPI("ULVO.QXC.Guest");
  nvram.setVersion(1);
  nvram.setMethod("remove_nvram");
  nvram.addParam("guest_id", id);
  UlvoQXC::MultiResponse answers = UlvoQXC::MultiSender::allHosts().process(nvram);
  bool nvram_failed = false;
  for (const auto& host : answers.getHostList()) {
    if (!answers.getResponse(host).isSuccess()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to remove nvram for guest (%s) in host (%s).", kFile,
                    __LINE__, id.c_str(), host.c_str());
      nvram_failed = true;
    }
  }
  if (nvram_failed)
    talvenor::Log(LOG_ERR, "%s:%d Failed to remove nvram for (%s).", kFile, __LINE__, id.c_str());

  int rc = UlvoQXC::vgConfDelete(id);
  if (rc < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to delete guest [%s] conf", kFile, __LINE__, id.c_str());
    response->SetError(500, Json::Value());
    return;
  }
  if (rc == 0) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s] not found", kFile, __LINE__, id.c_str());
    response->SetError(900, Json::Value());
    return;
  }
  talvenor::Log(LOG_INFO, "%s:%d Deleted guest [%s]", kFile, __LINE__, id.c_str());
  response->SetSuccess(Json::Value());
}

}  // namespace UlvoQXCWebAPI
