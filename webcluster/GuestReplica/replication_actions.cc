// Replication plan delete, stop, info, the speed test toward a DR
// repository, and the five pre-checks of "ULVO.QXC.GuestReplica".
#include <syslog.h>

#include <cstdint>
#include <vector>

#include "GuestReplica/replication.h"
#include "GuestReplica/replication_common.h"
#include "drgroup/replica_actions.h"
#include "drgroup/replica_task.h"
#include "guestlib/records/vdisk.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/dashlock.h"
#include "qxc/peer/sender.h"
#include "qxc/store/validators.h"
#include "sitelink/node_create.h"
#include "sitelink/node_db.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoQXCWebAPI {
namespace {

using namespace replication_common;

// The file part of the lock tags and log lines written here. With the function and site number
// added, the lock in wrapperDelete is tagged "GuestReplica/replication:wrapperDelete:580".
constexpr const char* kFile = "GuestReplica/replication";

template <int Site>
std::string Tag(const char* function) {
  // Site also selects the lock type (SiteLock<Site>), so a caller must give the same number to the
  // lock and to its tag, as RunCheck does with its own Site parameter.
  return replication_common::Tag<Site>(kFile, function);
}

// The caller passes its own __LINE__, so the log names the check that refused the request rather
// than this helper.
void BadParams(ULVO::APIRequest* request, ULVO::APIResponse* response, int line) {
  replication_common::BadParams(kFile, request, response, line);
}

// Runs one check action under the plan's lock and answers its mapped value.
// `prepare` may add to the parameters or answer by itself (returning false).
template <typename A, int Site>
void RunCheck(ULVO::APIResponse* response, const char* function,
              int default_code, Json::Value params,
              bool (*prepare)(const std::string&, Json::Value&, ULVO::APIResponse*,
                              Json::Value&) = nullptr) {
  // Read before `prepare` gets `params`, so the lock, the log line and the task use the id that
  // the request gave.
  const std::string protect_id = params["protect_id"].asString();
  // The lock object lives until this function returns, so the record read in `prepare`, the check
  // action and the mapping of its result run under one hold of the lock.
  SiteLock<Site> lock(kLockWaitSec, DB::DashLockTable::none, ReplicaTable(protect_id),
                      Tag<Site>(function));
  if (!lock.IsLocked()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to lock replica on protection [%s]", kFile, __LINE__,
                  protect_id.c_str());
    return response->SetError(403, Json::Value());
  }
  // Stays null unless `prepare` fills it. CanFailover is the one check here that does, so the
  // waiver for a gone main host below cannot apply to the others.
  Json::Value plan;
  if (prepare && !prepare(protect_id, params, response, plan)) return;
  // Must come after `prepare`, since the task is built with the parameters that `prepare` may have
  // extended, such as "is_mainsite" in CanReprotect.
  Task<A> task(protect_id, params, response);
  const bool passed = task.Process();
  Json::Value value = task.GetResp();
  // A check that fails without saying why has not passed.
  if (!passed && !(value.isObject() && value.isMember("err"))) {
    // A null, string or array result is replaced first because a member can be set only on an
    // object. A failed CanSync without a reason becomes {"err": 1709}, and the mapping below
    // leaves it at 1709 through its default case.
    if (!value.isObject()) value = Json::Value(Json::objectValue);
    value["err"] = default_code;
  }
  // A plan whose main host is gone may fail over although the check says
  // so.
  const Json::Value err = value.isObject() ? value.get("err", Json::Value()) : Json::Value();
  // Tested on the library's code, so it must run before the mapping. With 603 and a main-gone
  // status CanFailover answers null, meaning passed; with 603 and another status the caller gets
  // 1712.
  if (err.isInt() && err.asInt() == 603 && plan.isObject() && plan[_k::status].isInt() &&
      plan[_k::status].asInt() == UlvoQXC::kReplicaStatusMainGone)
    value = Json::Value();
  // An empty object and null both mean that there is nothing to report, so callers see one form,
  // null.
  if (value.isObject() && value.empty()) value = Json::Value();
  // A negative check result is still a successful request, with the reason in the "err" member of
  // the data. SetError is kept for a check that could not be run, such as 403 when the lock is not
  // obtained.
  response->SetSuccess(GuestReplicaAPI::MapReplicaCheckError(value, default_code));
}

// Parameters shared by the checks; false after answering 402.
bool ReadCheckIds(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto protect = request->GetAndCheckString("protect_id", PARAM_REQUIRED, isUUID);
  auto guest = request->GetAndCheckString("guest_id", PARAM_REQUIRED, isUUID);
  if (protect.IsInvalid() || guest.IsInvalid()) {
    BadParams(request, response, __LINE__);
    return false;
  }
  return true;
}

// Accepts an array of strings, the empty one included, and refuses it whole if one element is of
// another type. It looks at the element types, not at the form of the text.
bool IsUuidArray(const Json::Value& v) {
  if (!v.isArray()) return false;
  for (const auto& e : v)
    if (!e.isString()) return false;
  return true;
}

}  // namespace

// ---- check error map ----

Json::Value GuestReplicaAPI::MapReplicaCheckError(const Json::Value& value, int default_code) {
  // A null value from a passed check leaves here unchanged, so success never gains an "err"
  // member.
  if (!value.isObject() || !value.isMember("err")) return value;
  Json::Value out = value;
  const Json::Value& code = value["err"];
  // An "err" that is not an integer counts as 0 and takes the default case. For example, {"err":
  // "x"} with default 1710 becomes {"err": 1710}.
  const int err = code.isInt() ? code.asInt() : 0;
  switch (err) {
    case UlvoQXC::kReplicaErrSnapLimit: out["err"] = 1720; break;
    case UlvoQXC::kReplicaErrEngine: out["err"] = 1712; break;
    case UlvoQXC::kReplicaErrGuestState: out["err"] = 939; break;
    default: out["err"] = default_code; break;
  }
  return out;
}

// ---- delete ----

void GuestReplicaAPI::Delete(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto protect = request->GetAndCheckString("protect_id", PARAM_REQUIRED, isUUID);
  auto guest = request->GetAndCheckString("guest_id", PARAM_REQUIRED, isUUID);
  auto data = request->GetAndCheckBool("is_data_deleted", PARAM_REQUIRED);
  auto drsite = request->GetAndCheckBool("is_drsite_deleted", PARAM_REQUIRED);
  auto polling = request->GetAndCheckBool("is_polling", PARAM_OPTIONAL);
  auto lock = request->GetAndCheckBool("is_lock", PARAM_OPTIONAL);
  if (protect.IsInvalid() || guest.IsInvalid() || data.IsInvalid() || drsite.IsInvalid() ||
      polling.IsInvalid() || lock.IsInvalid())
    return BadParams(request, response, __LINE__);
  // Without "is_polling" the delete runs as a background task; false runs it within the request.
  // "is_lock" is checked above but used in wrapperDelete, which reads it from the request again.
  RunReplicaTask(wrapperDelete, request, response, polling.Get(true));
}

void GuestReplicaAPI::wrapperDelete(ULVO::APIRequest* request, ULVO::APIResponse* response,
                                    void*) {
  const std::string protect_id = request->GetAndCheckString("protect_id").Get(std::string());
  const std::string guest_id = request->GetAndCheckString("guest_id").Get(std::string());
  const bool with_lock = request->GetAndCheckBool("is_lock", PARAM_OPTIONAL).Get(true);
  if (!isUUID(protect_id) || !isUUID(guest_id)) return BadParams(request, response, __LINE__);
  Json::Value params = request->GetParam("", Json::Value(Json::objectValue));
  // Created unlocked at function scope. If "is_lock" is absent or true it is locked below and
  // stays held through the change of the local configuration; if false, the same steps run without
  // it.
  SiteLock<580> lock(Tag<580>("wrapperDelete"));
  if (with_lock &&
      lock.Lock(kLockWaitSec, DB::DashLockTable::none, ReplicaTable(protect_id)) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to lock replica object of protection [%s]", kFile,
                  __LINE__, protect_id.c_str());
    return response->SetError(403, Json::Value());
  }
  Json::Value plan;
  // The plan is read before the delete action runs, because its status, DR host and DR repository
  // are still needed once the action is done.
  if (DB::Dashboard(DB::DashCate::GuestReplica, protect_id).Get(plan, _k::object) != 0 ||
      !plan.isObject()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get replica object of protection [%s]", kFile,
                  __LINE__, protect_id.c_str());
    return response->SetError(500, Json::Value());
  }
  const int status = plan[_k::status].isInt() ? plan[_k::status].asInt() : 0;
  // Overwrites a value sent by the client, so the action works with the status stored in the
  // record. A status that is not an integer is passed as 0.
  params["protect_status"] = status;
  const bool dr_side = plan[_k::dr_host_id].asString() == DB::DBLocalhostID();
  Task<Action::Del> task(protect_id, params, response);
  if (!task.Process()) {
    talvenor::Log(LOG_ERR, "%s:%d Guest Replication Error, Resp %s", kFile, __LINE__,
                  talvenor::JsonToString(task.GetResp()).c_str());
    return response->SetError(1702, Json::Value());
  }
  // Applies when this host is the plan's DR side and the main host was already gone. The guest's
  // configuration on the DR repository's volume is then marked as a replication copy.
  if (dr_side && status == UlvoQXC::kReplicaStatusMainGone) {
    Json::Value repo;
    // By now the delete action has succeeded, so trouble in this step does not change the answer.
    // An unreadable repository record skips the step, and a failed change is logged.
    if (DB::Dashboard(DB::DashCate::Repository, plan[_k::dr_repo_id].asString())
                .Get(repo, _k::object) == 0 &&
        repo.isObject() && repo[_k::location_volume].isString() &&
        MarkDrGuestLocalConf(repo[_k::location_volume].asString(), guest_id) != 0)
      talvenor::Log(LOG_ERR, "%s:%d Failed to modify local conf of guest [%s].", kFile, __LINE__,
                    guest_id.c_str());
  }
  response->SetSuccess(Json::Value());
}

// ---- stop ----

void GuestReplicaAPI::Stop(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  if (!ReadCheckIds(request, response)) return;
  // Stop has no "is_polling" choice and runs as a background task.
  RunReplicaTask(wrapperStop, request, response, true);
}

// Takes no record lock itself, unlike wrapperDelete, so it does not wait here for another body
// that holds the protection's lock.
void GuestReplicaAPI::wrapperStop(ULVO::APIRequest* request, ULVO::APIResponse* response,
                                  void*) {
  Json::Value params = request->GetParam("", Json::Value(Json::objectValue));
  const std::string protect_id = params["protect_id"].asString();
  // The number alone selects the action: 0 is stop, and 1 to 4 are the sync, delete, switchover
  // and failover checks below. A wrong number still compiles if that action exists, but runs
  // something else.
  Task<Action::IntToType<0>> task(protect_id, params, response);
  if (!task.Process()) {
    talvenor::Log(LOG_ERR, "%s:%d Guest Replication Error, Resp %s", kFile, __LINE__,
                  talvenor::JsonToString(task.GetResp()).c_str());
    return response->SetError(1703, Json::Value());
  }
  response->SetSuccess(Json::Value());
}

// ---- info ----

void GuestReplicaAPI::Info(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto ids = request->GetAndCheckArray("protect_ids", PARAM_REQUIRED);
  auto additional = request->GetAndCheckArray("additional", PARAM_OPTIONAL);
  if (ids.IsInvalid() || additional.IsInvalid()) return BadParams(request, response, __LINE__);
  const Json::Value wanted = additional.Get(Json::Value(Json::arrayValue));
  Json::Value out(Json::objectValue);
  // An id whose information cannot be obtained is left out of the answer and the loop goes on, so
  // callers must compare the returned keys with the ids they sent. A repeated id fills the same
  // key again.
  for (const auto& v : ids.Get()) {
    const std::string id = v.isString() ? v.asString() : "";
    UlvoQXC::ReplicaInfo info(id);
    if (info.Process(Json::Value(wanted)) != 0) {
      talvenor::Log(LOG_DEBUG, "%s:%d Failed to get replica info", kFile, __LINE__);
      continue;
    }
    out[id] = info.GetInfo();
  }
  // If no id gave a result the answer is null, not an empty object.
  response->SetSuccess(out.empty() ? Json::Value() : out);
}

// ---- speed test ----

void GuestReplicaAPI::TestSyncStat(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto guest = request->GetAndCheckString("guest_id", PARAM_REQUIRED, isUUID);
  auto repo = request->GetAndCheckString("dr_repo_id", PARAM_REQUIRED, isUUID);
  if (guest.IsInvalid() || repo.IsInvalid()) return BadParams(request, response, __LINE__);
  Json::Value guest_obj, repo_obj;
  if (DB::Dashboard(DB::DashCate::Guest, guest.Get()).Get(guest_obj, _k::object) != 0 ||
      !guest_obj.isObject() || !guest_obj[_k::vdisks].isArray() ||
      DB::Dashboard(DB::DashCate::Repository, repo.Get()).Get(repo_obj, _k::object) != 0 ||
      !repo_obj.isObject() || !repo_obj[_k::host_id].isString()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to prepare data", kFile, __LINE__);
    return response->SetError(500, Json::Value());
  }
  // Sizes are summed before the temporary credential is created, so an unreadable disk ends the
  // request with nothing to remove. Disks of 100 and 50 with 40 and 10 used give 150 and 50.
  uint64_t total = 0, used = 0;
  for (const auto& v : guest_obj[_k::vdisks]) {
    UlvoQXC::tagVDisk disk;
    const std::string id = v.isString() ? v.asString() : "";
    if (UlvoQXC::vDiskGet(id, disk) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get info of vdisk [%s]", kFile, __LINE__,
                    talvenor::LogText(id).c_str());
      return response->SetError(1715, Json::Value());
    }
    total += disk.size;
    used += disk.used_size;
  }
  UlvoQXC::Sender sender;
  sender.setHost(repo_obj[_k::host_id].asString());
  UlvoDRNode::Conn conn = sender.getConn();
  // A session is requested only over a valid connection. Otherwise an empty one goes to setCred,
  // whose failure is answered with 1715 below.
  const std::string session = conn.isValid() ? sender.getSession() : "";
  UlvoDRNode::TempCredCreate cred;
  if (!cred.setCred(conn, session) || !cred.process()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set credsession of conn [%s]", kFile, __LINE__,
                  talvenor::JsonToString(conn.toJson()).c_str());
    return response->SetError(1715, Json::Value());
  }
  Json::Value sp(Json::objectValue);
  sp["node_id"] = cred.getNode().getNodeId();
  sp["retries"] = 3;
  sp["timeout"] = 3;
  UlvoQXC::WebapiFunctor speed("ULVO.DR.Node", 1);
  UlvoDRCore::Response answer;
  speed("test_sync_speed", sp, answer);
  // The credential served this test only: it goes whatever the outcome.
  const std::string cred_id = cred.getNode().getCredId();
  // Stands before the test of the answer so that a failed speed test also reaches it. A failed
  // removal is logged and does not change the result.
  if (!UlvoDRNode::DRNodeDB::DeleteCred(cred_id, UlvoDRNode::DRNodeDB::TEMP_CRED))
    talvenor::Log(LOG_ERR, "%s:%d Failed to remove temporary credential [%s]", kFile, __LINE__,
                  cred_id.c_str());
  if (!answer.isSuccess()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad response [%s]", kFile, __LINE__, answer.toLogStr().c_str());
    return response->SetError(1715, Json::Value());
  }
  Json::Value data = answer.getData();
  // The totals are added as members beside the speed figures, which needs an object; any other
  // kind of data is dropped.
  if (!data.isObject()) data = Json::Value(Json::objectValue);
  data["total_size"] = Json::UInt64(total);
  data["total_used_size"] = Json::UInt64(used);
  response->SetSuccess(data);
}

// ---- checks ----

void GuestReplicaAPI::CanSync(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  if (!ReadCheckIds(request, response)) return;
  auto gsnaps = request->GetAndCheckArray("gsnap_ids", PARAM_OPTIONAL, IsUuidArray);
  if (gsnaps.IsInvalid()) return BadParams(request, response, __LINE__);
  for (const auto& v : gsnaps.Get(Json::Value(Json::arrayValue))) {
    // The first snapshot without a positive count ends the check before the lock is taken. 1718 is
    // answered directly because the mapping in RunCheck would turn it into the default, 1709.
    if (UlvoQXC::GsnapTargetReplicaCount(v.asString()) <= 0) {
      Json::Value out(Json::objectValue);
      out["err"] = 1718;
      return response->SetSuccess(out);
    }
  }
  RunCheck<Action::IntToType<1>, 1643>(response, "CanSync", 1709,
                                       request->GetParam("", Json::Value(Json::objectValue)));
}

void GuestReplicaAPI::CanDelete(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  if (!ReadCheckIds(request, response)) return;
  RunCheck<Action::IntToType<2>, 1669>(response, "CanDelete", 1710,
                                       request->GetParam("", Json::Value(Json::objectValue)));
}

void GuestReplicaAPI::CanSwitchover(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  if (!ReadCheckIds(request, response)) return;
  RunCheck<Action::IntToType<3>, 1700>(response, "CanSwitchover", 1711,
                                       request->GetParam("", Json::Value(Json::objectValue)));
}

void GuestReplicaAPI::CanFailover(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  if (!ReadCheckIds(request, response)) return;
  RunCheck<Action::IntToType<4>, 1733>(
      response, "CanFailover", 1713, request->GetParam("", Json::Value(Json::objectValue)),
      [](const std::string& protect_id, Json::Value&, ULVO::APIResponse* resp, Json::Value& plan) {
        // Runs under RunCheck's lock and hands the plan back through `plan`, where its status
        // decides whether a 603 is waived.
        if (DB::Dashboard(DB::DashCate::GuestReplica, protect_id).Get(plan, _k::object) != 0 ||
            !plan.isObject()) {
          talvenor::Log(LOG_ERR, "%s:%d Failed to get object of protection [%s]", kFile, __LINE__,
                        protect_id.c_str());
          resp->SetError(500, Json::Value());
          // The error is already set, so false makes RunCheck return without running the action or
          // answering a second time.
          return false;
        }
        return true;
      });
}

void GuestReplicaAPI::CanReprotect(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  if (!ReadCheckIds(request, response)) return;
  auto new_main = request->GetAndCheckString("new_main_site", PARAM_REQUIRED, isUUID);
  auto data_sync = request->GetAndCheckBool("is_data_sync", PARAM_OPTIONAL);
  if (new_main.IsInvalid() || data_sync.IsInvalid())
    return BadParams(request, response, __LINE__);
  RunCheck<Action::ReprotectChecker, 1779>(
      response, "CanReprotect", 1714,
      request->GetParam("", Json::Value(Json::objectValue)),
      [](const std::string&, Json::Value& params, ULVO::APIResponse*, Json::Value&) {
        // Worked out here by comparing the requested new main site with this host's id, replacing
        // any "is_mainsite" the client sent. It is true on the host that would become the main
        // site.
        params["is_mainsite"] = params["new_main_site"].asString() == DB::DBLocalhostID();
        return true;
      });
}

}  // namespace UlvoQXCWebAPI
