/*
 * Handles the web requests that create, delete, edit, restore, clone, check and list guest
 * snapshots. Handlers validate the parameters first and answer 402 for bad ones, then hand the
 * work to an operation object or a record query and turn its outcome into a response. Create,
 * Restore and Clone set a progress response of 20 before the long work and replace it with the
 * final result; their Start variants run the same code through APIPolling. Extra data for one
 * guest's listing is fetched in bulk and joined by snapshot id, whereas a single snapshot is
 * queried on its own.
 */
#include "GuestSnap/snapshot.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "Guest/move_util.h"
#include "drgroup/drgroup.h"
#include "guestlib/records/guest.h"
#include "guestlib/instance/guest_ops.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/records.h"
#include "qxc/storage/repo_support.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXCWebAPI {
namespace {

using UlvoQXC::Utils::isUUID;
using UlvoQXC::Utils::IsJsonStringArray;
using UlvoQXC::Utils::IsNotEmpty;
namespace DB = UlvoQXC::DB;
namespace _k = UlvoQXC::DB::_k;

constexpr const char* kFile = "snapshot.cc";
// Budget of 30 seconds for the guest to power off, measured from the start of Restore, so the
// safety snapshot uses it up too. It is tested only while waiting for power-off and does not limit
// the restore itself.
constexpr long kRestoreBudgetMs = 30000;

std::string ParamText(ULVO::APIRequest* request) {
  return talvenor::LogText(talvenor::RedactedText(request->GetParam("", Json::Value())));
}

// The caller passes its own __LINE__, as the macro used here would give this helper's line for
// every refusal.
void Refuse(ULVO::APIResponse* response, int line) {
  talvenor::Log(LOG_ERR, "%s:%d Wrong parameters", kFile, line);
  response->SetError(402, Json::Value());
}

// fmt must consume a string, an int and a string in that order, matching the arguments passed
// below; a format that expects anything else would misread them.
void RefuseWithRequest(ULVO::APIRequest* request, ULVO::APIResponse* response, int line,
                       const char* fmt) {
  talvenor::Log(LOG_ERR, fmt, kFile, line, ParamText(request).c_str());
  response->SetError(402, Json::Value());
}

// The cw type to ask for: 0 for a running general guest without agent,
// else 1. 0 on success, -1 on failure.
int GuestCwTypeGet(const std::string& id, UlvoDRGroup::GsnapCwType& cw) {
  int state = 0;
  if (UlvoQXC::vgConfStateGet(id, state) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get state of guest [%s]", kFile, __LINE__, id.c_str());
    return -1;
  }
  Json::Value conf;
  if (UlvoQXC::vgConfGet(id, conf) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get is_general_vm of guest [%s]", kFile, __LINE__,
                  id.c_str());
    return -1;
  }
  const bool general = UlvoQXC::vgIsGeneralVM(conf);
  bool agent = false;
  // The agent is asked about only for general guests, so for others a failing agent query cannot
  // block the snapshot.
  if (general && UlvoQXC::vgConfAgentStateGet(id, agent) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to check the existence of guest agent on guest [%s]",
                  kFile, __LINE__, id.c_str());
    return -1;
  }
  // All three conditions are needed for the crash type: a general guest without agent that is
  // switched off still gets kCwConsistent, as does a running one whose agent is present.
  cw = (state == UlvoQXC::kGuestRunning && general && !agent) ? UlvoDRGroup::kCwCrash
                                                              : UlvoDRGroup::kCwConsistent;
  return 0;
}

// Works for the create, delete, restore and clone operations alike, since each can be passed as an
// ErrRecorder. Call it after the failed run, while the operation object still exists.
Json::Value GuestSnapErrJson(const UlvoDRCore::ErrRecorder& rec) {
  Json::Value out(Json::objectValue);
  out["qxc_error"] = rec.GetErr();
  out["error_reason"] = rec.GetErrCodeStr(rec.GetErrCode());
  return out;
}

// Translates the code left by a runnable check into the reason number CanDo answers. Several codes
// may share a reason: 310 and 324 both give 939, and an unlisted code such as 200 gives 411.
int CanDoReasonMap(int code) {
  switch (code) {
    case 0: return 0;
    case 103: return 402;
    case 300: return 1614;
    case 310: return 939;
    case 316: return 1615;
    case 319: return 1616;
    case 321: return 1618;
    case 324: return 939;
    case 325: return 1620;
    case 326: return 1619;
    default: return 411;
  }
}

// The text elements of `additional` as a sorted set.
std::set<std::string> AdditionalWordsGet(const Json::Value& additional) {
  // A null or non-array value gives an empty set, and non-text elements are dropped, which matters
  // for ListAll and Get because they pass no element check for additional. For example ["guest",
  // 5, "guest"] becomes {"guest"}.
  std::set<std::string> words;
  if (additional.isArray())
    for (const auto& w : additional)
      if (w.isString()) words.insert(w.asString());
  return words;
}

// Guests of this host's local repositories, and the guests whose
// replication plan keeps its DR copies on one of them (ascending).
int GetAllLocalRepoGuestIDs(std::vector<std::string>& ids) {
  ids.clear();
  std::vector<std::string> repos;
  if (UlvoQXC::RepoListInHost(repos) != 0) return -1;
  if (repos.empty()) return 0;
  // The result is kept for the final return and not tested here, so guests from replication plans
  // are still added when this query fails.
  int rc = UlvoQXC::GuestOnRepos(repos, ids, 0);
  std::map<std::string, Json::Value> plans;
  if (UlvoQXC::CategoryObjects(DB::DashCate::GuestReplica, plans) != 0) return -1;
  const std::set<std::string> local(repos.begin(), repos.end());
  for (const auto& [plan_id, plan] : plans) {
    if (!plan.isObject() || !local.count(plan[_k::dr_repo_id].asString())) continue;
    const std::string guest = plan[_k::guest_id].asString();
    if (isUUID(guest)) ids.push_back(guest);
  }
  // unique removes only neighbouring duplicates, so the sort has to come first. A guest found both
  // on a local repository and through a plan is then listed once.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return rc;
}

// The host of the guest's repository: 0, 2 when a record is absent, else
// another non-zero value.
int GuestRepoHost(const std::string& guest, std::string& host) {
  // Follows two records: the guest names its repository and the repository names the host. host is
  // written only when both reads succeed.
  Json::Value g, r;
  int rc = DB::Dashboard(DB::DashCate::Guest, guest).Get(g, _k::object);
  if (rc != 0) return rc;
  std::string repo = g[_k::repository_id].asString();
  // A guest record without a valid repository id is reported like an absent record, so ListAll
  // treats it as not local and does not fail.
  if (!isUUID(repo)) return 2;
  rc = DB::Dashboard(DB::DashCate::Repository, repo).Get(r, _k::object);
  if (rc != 0) return rc;
  host = r[_k::host_id].asString();
  return 0;
}

}  // namespace

// ---- create ----

void GuestSnapAPI::Create(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  // Create settles parameters, guest state and cw type before it reports progress, so a refusal up
  // to there comes without a progress response.
  auto guest = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto desc = request->GetAndCheckString("desc", ULVO::PARAM_OPTIONAL);
  auto retent = request->GetAndCheckBool("is_retent", ULVO::PARAM_OPTIONAL);
  auto sync = request->GetAndCheckBool("is_sync", ULVO::PARAM_OPTIONAL);
  auto locked = request->GetAndCheckBool("is_user_locked", ULVO::PARAM_OPTIONAL);
  if (guest.IsInvalid() || desc.IsInvalid() || retent.IsInvalid() || sync.IsInvalid() ||
      locked.IsInvalid() || !isUUID(guest.Get()))
    return Refuse(response, __LINE__);
  const std::string id = guest.Get();

  int state = 0;
  if (UlvoQXC::vgConfStateGet(id, state) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get state of guest [%s]", kFile, __LINE__, id.c_str());
    response->SetError(500, Json::Value());
    return;
  }
  if (state > UlvoQXC::kGuestRunning || state < 0) {
    talvenor::Log(LOG_ERR,
                  "%s:%d The state of guest [%s] doesn't conform one of the following: online, "
                  "offline",
                  kFile, __LINE__, id.c_str());
    response->SetError(1600, Json::Value());
    return;
  }
  UlvoDRGroup::GsnapMeta meta;
  meta.desc = desc.Get(std::string());
  meta.is_user_locked = locked.Get(false);
  if (GuestCwTypeGet(id, meta.cwtype) != 0) {
    response->SetError(500, Json::Value());
    return;
  }
  // Interim answer; both ways out of the operation below set the response again, and the last one
  // set is the result.
  Json::Value progress;
  progress["progress"] = 20;
  response->SetSuccess(progress);

  // An omitted is_retent counts as true here, while is_user_locked and is_sync default to false.
  UlvoQXC::GuestSnapCreate op(id, UlvoQXC::kKeyGuest, meta, retent.Get(true));
  if (!op.Run()) {
    Json::Value err = GuestSnapErrJson(op);
    talvenor::Log(LOG_ERR, "%s:%d Failed to create guest snapshot of guest [%s] with err [%s]",
                  kFile, __LINE__, id.c_str(), talvenor::JsonToString(err).c_str());
    response->SetError(1600, err);
    return;
  }
  const std::string gsnap = op.GsnapId();
  // By now the snapshot exists, so a failure to queue it is logged and the request still succeeds.
  // Without is_sync the call is not made.
  if (sync.Get(false) && UlvoDRGroup::Operation::AddGsnapToPendingSnap(gsnap) != 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to add snapshot [%s] to pending report", kFile, __LINE__,
                  gsnap.c_str());
  Json::Value out(Json::objectValue);
  out["gsnap_id"] = gsnap;
  out["create_time"] = static_cast<Json::Int64>(op.CreateTime());
  out["gsnap_name"] = UlvoQXC::GetSnapshotNameByGsnapId(gsnap);
  // True only for a downgrade: consistent was asked for and crash was used. If crash was chosen
  // from the start, the field is false.
  out["is_cwtype_changed"] =
      meta.cwtype == UlvoDRGroup::kCwConsistent && op.UsedCwType() == UlvoDRGroup::kCwCrash;
  out["cwtype"] = op.UsedCwType();
  response->SetSuccess(out);
}

// CreateStart, RestoreStart and CloneStart follow one pattern: each gives the request to
// APIPolling under the common prefix QXCGuestSnap and leaves the parameter checks to the wrapped
// handler.
void GuestSnapAPI::CreateStart(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  ULVO::APIPolling polling;
  polling.SetRequest(request);
  polling.SetGroupAttr("admin");
  polling.SetRemoveAttr(false);
  polling.SetPrefixAttr("QXCGuestSnap");
  polling.Start(response, wrapperCreateStart, nullptr);
}

void GuestSnapAPI::wrapperCreateStart(ULVO::APIRequest* request, ULVO::APIResponse* response,
                                      void*) {
  Create(request, response);
}

// ---- delete / set ----

void GuestSnapAPI::Delete(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto ids = request->GetAndCheckArray("gsnap_ids", ULVO::PARAM_REQUIRED, IsJsonStringArray);
  auto key = request->GetAndCheckString("access_key", ULVO::PARAM_REQUIRED, isUUID);
  auto type = request->GetAndCheckInt("key_type");
  std::vector<std::string> list;
  // Conversion to a vector is the last test in the condition, so it sees ids only after the array
  // has passed its check.
  if (ids.IsInvalid() || key.IsInvalid() || type.IsInvalid() ||
      !UlvoQXC::Utils::ConvertJsonStringArrayToVector(ids.Get(), list))
    return Refuse(response, __LINE__);
  UlvoQXC::GuestSnapDelete op(list, key.Get(), type.Get());
  if (!op.Run()) {
    Json::Value err = GuestSnapErrJson(op);
    std::string joined;
    // Builds a comma-separated list for the log; the separator is added from the second id on, so
    // a and b give "a,b".
    for (const auto& s : list) joined += (joined.empty() ? "" : ",") + s;
    talvenor::Log(LOG_ERR, "%s:%d Failed to delete guest snapshot of gsnap_ids [%s] with err [%s]",
                  kFile, __LINE__, talvenor::LogText(joined).c_str(),
                  talvenor::JsonToString(err).c_str());
    response->SetError(1604, err);
    return;
  }
  response->SetSuccess(Json::Value());
}

void GuestSnapAPI::Set(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto gsnap = request->GetAndCheckString("gsnap_id", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto desc = request->GetAndCheckString("desc");
  auto locked = request->GetAndCheckBool("is_user_locked");
  auto key = request->GetAndCheckString("access_key", ULVO::PARAM_REQUIRED, isUUID);
  auto type = request->GetAndCheckInt("key_type");
  if (gsnap.IsInvalid() || desc.IsInvalid() || locked.IsInvalid() || key.IsInvalid() ||
      type.IsInvalid())
    return Refuse(response, __LINE__);
  UlvoDRGroup::GsnapMeta meta;
  meta.desc = desc.Get();
  meta.is_user_locked = locked.Get();
  if (UlvoQXC::GuestSnapSet(gsnap.Get(), key.Get(), type.Get(), meta) == -1) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set guest snapshot of gsnap_id [%s]", kFile, __LINE__,
                  talvenor::LogText(gsnap.Get()).c_str());
    response->SetError(1607, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

// ---- restore ----

void GuestSnapAPI::Restore(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  // Restore runs in a fixed order: advance check, safety snapshot, power-off, then the real
  // restore, with a return to the safety snapshot if that fails. The clock starts before
  // everything else because the power-off wait is measured against it.
  const auto start = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  };
  auto guest = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto gsnap = request->GetAndCheckString("gsnap_id", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto created = request->GetAndCheckBool("is_gsnap_created", ULVO::PARAM_OPTIONAL);
  auto poweroff = request->GetAndCheckBool("poweroff_guest", ULVO::PARAM_OPTIONAL);
  auto conf_only = request->GetAndCheckBool("is_conf_only", ULVO::PARAM_OPTIONAL);
  if (guest.IsInvalid() || gsnap.IsInvalid() || created.IsInvalid() || poweroff.IsInvalid() ||
      conf_only.IsInvalid() || !isUUID(guest.Get()) || !isUUID(gsnap.Get()))
    return RefuseWithRequest(request, response, __LINE__, "%s:%d Bad parameters, request: [%s].");
  const std::string id = guest.Get(), snap_id = gsnap.Get();
  Json::Value progress;
  progress["progress"] = 20;
  response->SetSuccess(progress);

  // A restore that would be refused (another guest's snapshot, a running
  // guest not to be powered off) is refused before the safety snapshot, so
  // that it leaves nothing behind.
  UlvoQXC::GuestSnapRestore check(id, snap_id);
  // Check receives the negated flag: an omitted poweroff_guest counts as true and passes false, so
  // a running guest is refused only when the caller has ruled out power-off.
  if (!check.Check(!poweroff.Get(true))) {
    Json::Value err = GuestSnapErrJson(check);
    response->SetError(1608, err);
    talvenor::Log(LOG_ERR, "%s:%d Failed to restore guest [%s] with snapshot [%s] with err [%s]",
                  kFile, __LINE__, id.c_str(), snap_id.c_str(), talvenor::JsonToString(err).c_str());
    return;
  }

  UlvoDRGroup::Gsnapshot safety;
  // On unless the caller sends is_gsnap_created as false; safety then stays as constructed, which
  // the rollback test at the end relies on.
  if (created.Get(true)) {
    UlvoDRGroup::GsnapMeta meta;
    meta.desc = "Snapshot before restoring";
    meta.is_user_locked = true;
    // The cw type is read before any power-off, so a running general guest without agent gets the
    // crash type for its safety snapshot.
    if (GuestCwTypeGet(id, meta.cwtype) != 0) {
      response->SetError(500, Json::Value());
      return;
    }
    UlvoQXC::GuestSnapCreate op(id, UlvoQXC::kKeyGuest, meta, true);
    if (!op.Run()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to create backup snapshot before restoring [%s] of guest[%s]",
                    kFile, __LINE__, snap_id.c_str(), id.c_str());
      // The operation's own code is passed on when it has one; 0 would look like no error, so 500
      // replaces it.
      response->SetError(op.GetErrCode() ? op.GetErrCode() : 500, Json::Value());
      return;
    }
    safety = op.Snapshot();
  }

  // Power-off comes after the safety snapshot, so that snapshot is taken before this step changes
  // the guest's state.
  if (poweroff.Get(true)) {
    int state = 0;
    if (UlvoQXC::vgConfStateGet(id, state) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get state of guest [%s]", kFile, __LINE__, id.c_str());
      response->SetError(500, Json::Value());
      return;
    }
    if (state == UlvoQXC::kGuestRunning) {
      std::string host;
      if (UlvoQXC::vgConfHostGet(id, host) == -1) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get the running host of the guest [%s]", kFile,
                      __LINE__, id.c_str());
        response->SetError(500, Json::Value());
        return;
      }
      Json::Value p;
      p["guest_id"] = id;
      UlvoDRCore::Response r = guestmove::Send(host, "ULVO.QXC.Guest", "poweroff", p);
      if (!r.isSuccess()) {
        talvenor::Log(LOG_ERR, "%s:%d Bad response [%s]/ request [%s]", kFile, __LINE__,
                      talvenor::JsonToString(r.toJson()).c_str(),
                      talvenor::JsonToString(p).c_str());
        response->SetError(r.getErrCode() > 0 ? r.getErrCode() : 500, Json::Value());
        return;
      }
      // Success of the power-off call is not taken as proof that the guest is down, so its state
      // is polled about once a second. The state is read before the pause and judged after it: a
      // guest that first reads off on the third pass is left after roughly three seconds. The
      // budget test comes before the break and applies on that pass as well.
      for (;;) {
        if (UlvoQXC::vgConfStateGet(id, state) != 0) {
          talvenor::Log(LOG_ERR, "%s:%d Failed to get the state of the guest [%s]", kFile,
                        __LINE__, id.c_str());
          response->SetError(500, Json::Value());
          return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (elapsed_ms() > kRestoreBudgetMs) {
          talvenor::Log(LOG_ERR, "%s:%d Failed to restore since the guest [%s] does not down in time",
                        kFile, __LINE__, id.c_str());
          response->SetError(412, Json::Value());
          return;
        }
        if (state == UlvoQXC::kGuestOff) break;
      }
    }
  }

  UlvoQXC::GuestSnapRestore op(id, snap_id);
  const bool ok = conf_only.Get(false) ? op.GuestConfRestore() : op.Run();
  if (ok) {
    response->SetSuccess(Json::Value());
    return;
  }
  Json::Value err = GuestSnapErrJson(op);
  // The failure is answered before the rollback is tried, and the rollback does not touch the
  // response: the caller sees 1608 whether or not it works.
  response->SetError(1608, err);
  talvenor::Log(LOG_ERR, "%s:%d Failed to restore guest [%s] with snapshot [%s] with err [%s]",
                kFile, __LINE__, id.c_str(), snap_id.c_str(), talvenor::JsonToString(err).c_str());
  // Holds only if a safety snapshot was taken in this call; without one there is nothing to return
  // to.
  if (!safety.gsnap_id.empty() && safety.create_time > 0) {
    talvenor::Log(LOG_WARNING, "%s:%d Restore backup snapshot [%s] for guest [%s] restore [%s] failed",
                  kFile, __LINE__, safety.gsnap_id.c_str(), id.c_str(), snap_id.c_str());
    UlvoQXC::GuestSnapRestore back(id, safety.gsnap_id);
    if (!back.Run()) {
      Json::Value e(Json::objectValue);
      e["err_code"] = back.GetErrCode();
      std::string text = back.GetErrCodeStr(back.GetErrCode());
      if (!text.empty()) e["err_code_str"] = text;
      if (!back.GetErrMsg().isNull()) e["err_msg"] = back.GetErrMsg();
      talvenor::Log(LOG_WARNING, "%s:%d Failed to restore backup snapshot of guest[%s] since err[%s]",
                    kFile, __LINE__, id.c_str(), talvenor::JsonToString(e).c_str());
    }
  }
}

// Restore may block for many seconds while it waits for power-off, so this entry lets a client
// poll for the outcome.
void GuestSnapAPI::RestoreStart(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  ULVO::APIPolling polling;
  polling.SetRequest(request);
  polling.SetGroupAttr("admin");
  polling.SetRemoveAttr(false);
  polling.SetPrefixAttr("QXCGuestSnap");
  polling.Start(response, wrapperRestoreStart, nullptr);
}

void GuestSnapAPI::wrapperRestoreStart(ULVO::APIRequest* request, ULVO::APIResponse* response,
                                       void*) {
  Restore(request, response);
}

// ---- clone ----

void GuestSnapAPI::Clone(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto gsnap = request->GetAndCheckString("gsnap_id", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto key = request->GetAndCheckString("access_key", ULVO::PARAM_REQUIRED, isUUID);
  auto type = request->GetAndCheckInt("key_type");
  auto name = request->GetAndCheckString("cloned_guest_name", ULVO::PARAM_REQUIRED, IsNotEmpty);
  if (gsnap.IsInvalid() || key.IsInvalid() || type.IsInvalid() || name.IsInvalid())
    return Refuse(response, __LINE__);
  Json::Value progress;
  progress["progress"] = 20;
  response->SetSuccess(progress);
  UlvoQXC::GuestSnapClone op(gsnap.Get(), key.Get(), type.Get(), name.Get());
  if (!op.Run()) {
    Json::Value err = GuestSnapErrJson(op);
    talvenor::Log(LOG_ERR, "%s:%d Failed to clone snapshot [%s] to new guest name [%s] with err [%s]",
                  kFile, __LINE__, talvenor::LogText(gsnap.Get()).c_str(),
                  talvenor::LogText(name.Get()).c_str(), talvenor::JsonToString(err).c_str());
    response->SetError(1609, err);
    return;
  }
  Json::Value out(Json::objectValue);
  out["guest_id"] = op.NewGuestId();
  response->SetSuccess(out);
}

void GuestSnapAPI::CloneStart(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  ULVO::APIPolling polling;
  polling.SetRequest(request);
  polling.SetGroupAttr("admin");
  polling.SetRemoveAttr(false);
  polling.SetPrefixAttr("QXCGuestSnap");
  polling.Start(response, wrapperCloneStart, nullptr);
}

void GuestSnapAPI::wrapperCloneStart(ULVO::APIRequest* request, ULVO::APIResponse* response,
                                     void*) {
  Clone(request, response);
}

// ---- can_do ----

void GuestSnapAPI::CanDo(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  // A refusal by the runnable check is still a successful answer, with the cause in reason; error
  // responses are kept for bad parameters, a key without a guest and an unknown action.
  auto key = request->GetAndCheckString("access_key", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto type = request->GetAndCheckInt("key_type", ULVO::PARAM_OPTIONAL);
  auto action = request->GetAndCheckString("action", ULVO::PARAM_REQUIRED, IsNotEmpty);
  if (key.IsInvalid() || type.IsInvalid() || action.IsInvalid())
    return RefuseWithRequest(request, response, __LINE__, "%s:%d Bad parameters, request: (%s).");
  const int key_type = type.Get(-1);
  const std::string guest = UlvoQXC::GuestIdGetByAccessKey(key.Get(), key_type);
  Json::Value out(Json::objectValue);
  out["reason"] = 0;
  if (guest.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get guest id by access key [%s], key type [%d].",
                  kFile, __LINE__, talvenor::LogText(key.Get()).c_str(), key_type);
    response->SetError(402, Json::Value());
    return;
  }
  if (action.Get() == "create") {
    UlvoQXC::GuestSnapCreate op(key.Get(), key_type);
    // rotate_warn is present only when the check passes. With 254 snapshots it is false, from 255
    // on it is true; the answer stays a success either way.
    if (op.CheckGuestRunnable())
      out["rotate_warn"] = UlvoQXC::GuestSnapCountGet(guest) >= 255;
    else
      out["reason"] = CanDoReasonMap(op.GetErrCode());
  } else if (action.Get() == "restore") {
    UlvoQXC::GuestSnapRestore op(guest);
    if (!op.CheckGuestRunnable()) out["reason"] = CanDoReasonMap(op.GetErrCode());
  } else {
    talvenor::Log(LOG_ERR, "%s:%d Not supported action [%s]", kFile, __LINE__,
                  talvenor::LogText(action.Get()).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  response->SetSuccess(out);
}

// ---- listings ----

bool GuestSnapAPI::ListGuestConf(const std::string& key, int key_type, RecordMap& out) {
  // This and the next two wrappers fill a RecordMap for the snapshots under the key;
  // ListAdditionalSet later looks entries up by snapshot id.
  return UlvoQXC::GuestSnapConfList(key, key_type, out);
}
bool GuestSnapAPI::ListGuestDisks(const std::string& key, int key_type, RecordMap& out) {
  return UlvoQXC::GuestSnapDiskList(key, key_type, out);
}
bool GuestSnapAPI::ListGuestNics(const std::string& key, int key_type, RecordMap& out) {
  return UlvoQXC::GuestSnapNicList(key, key_type, out);
}

// Loads only the record kinds that were asked for, each with one query for the guest, and stops at
// the first failure. Words it does not know, replica_map among them, are ignored and cause no
// error.
bool GuestSnapAPI::ListAdditionalInit(const std::set<std::string>& additional,
                                      const std::string& key, int key_type, RecordMap& confs,
                                      RecordMap& disks, RecordMap& nics) {
  for (const auto& w : additional) {
    if (w == "guest" && !ListGuestConf(key, key_type, confs)) return false;
    if (w == "guest_disks" && !ListGuestDisks(key, key_type, disks)) return false;
    if (w == "guest_nics" && !ListGuestNics(key, key_type, nics)) return false;
  }
  return true;
}

// Second half of the pair with ListAdditionalInit: it must get the same words, as a map that was
// not loaded is empty and every lookup in it would fail.
bool GuestSnapAPI::ListAdditionalSet(const std::set<std::string>& additional,
                                     const RecordMap& confs, const RecordMap& disks,
                                     const RecordMap& nics, Json::Value& entry) {
  if (!entry["gsnap_id"].isString()) return false;
  const std::string id = entry["gsnap_id"].asString();
  struct Word {
    const char* word;
    const RecordMap* map;
    const char* what;
  };
  const Word words[] = {{"guest", &confs, "conf"},
                        {"guest_disks", &disks, "guest_disks"},
                        {"guest_nics", &nics, "guest_nics"}};
  for (const auto& w : words) {
    if (!additional.count(w.word)) continue;
    auto it = w.map->find(id);
    // A snapshot with no record counts as an error, and List then drops the whole answer with
    // 1603.
    if (it == w.map->end()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get %s of gsnap [%s]", kFile, __LINE__, w.what,
                    id.c_str());
      return false;
    }
    entry[w.word] = it->second;
  }
  return true;
}

// Counterpart of the two list helpers for a single snapshot: each known word triggers its own
// query for this id. It also knows replica_map, which the list helpers ignore. On false the entry
// may be partly filled, so the caller must not send it.
bool GuestSnapAPI::GetAdditional(const std::set<std::string>& additional, const std::string& key,
                                 int key_type, Json::Value& entry) {
  if (!entry["gsnap_id"].isString()) return false;
  const std::string id = entry["gsnap_id"].asString();
  for (const auto& w : additional) {
    Json::Value v;
    if (w == "guest") {
      if (!UlvoQXC::GuestSnapConfGet(id, key, key_type, v)) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get additional guest info of gsnap [%s]", kFile,
                      __LINE__, id.c_str());
        return false;
      }
      entry["guest"] = v;
    } else if (w == "guest_disks") {
      if (!UlvoQXC::GuestSnapDisksGet(id, key, key_type, v)) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get additional guest disks info of gsnap [%s]",
                      kFile, __LINE__, id.c_str());
        return false;
      }
      entry["guest_disks"] = v;
    } else if (w == "guest_nics") {
      if (!UlvoQXC::GuestSnapNicGet(id, key, key_type, v)) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get additional guest nics info of gsnap [%s]",
                      kFile, __LINE__, id.c_str());
        return false;
      }
      entry["guest_nics"] = v;
    } else if (w == "replica_map") {
      std::vector<UlvoDRGroup::TargetReplica> targets;
      if (!UlvoDRGroup::Operation::TargetReplicaList(id, targets)) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get target replica list of gsnap [%s]", kFile,
                      __LINE__, id.c_str());
        return false;
      }
      // Stays null without targets, since append is what turns a null value into an array in
      // JsonCpp; two targets give an array of two.
      Json::Value map;
      for (const auto& t : targets) map.append(t.ToJson());
      entry["replica_map"] = map;
    }
  }
  return true;
}

// List reads the snapshots first, leaves early if only the count is wanted, then loads extra
// records once for the guest and joins them to each snapshot.
void GuestSnapAPI::List(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto key = request->GetAndCheckString("access_key", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto type = request->GetAndCheckInt("key_type", ULVO::PARAM_OPTIONAL);
  auto latest = request->GetAndCheckBool("is_latest_only", ULVO::PARAM_OPTIONAL);
  auto count_only = request->GetAndCheckBool("is_count_only", ULVO::PARAM_OPTIONAL);
  auto additional = request->GetAndCheckArray("additional", ULVO::PARAM_OPTIONAL, IsJsonStringArray);
  // is_count_only and additional exclude each other by being present, so even is_count_only set to
  // false together with additional is refused.
  if (key.IsInvalid() || type.IsInvalid() || latest.IsInvalid() || count_only.IsInvalid() ||
      additional.IsInvalid() || (count_only.IsSet() && additional.IsSet()))
    return Refuse(response, __LINE__);
  const int key_type = type.Get(-1);
  const std::string guest = UlvoQXC::GuestIdGetByAccessKey(key.Get(), key_type);
  if (guest.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get guest id by access key [%s]", kFile, __LINE__,
                  talvenor::LogText(key.Get()).c_str());
    response->SetError(500, Json::Value());
    return;
  }
  std::vector<UlvoDRGroup::Gsnapshot> snaps;
  if (!UlvoDRGroup::Operation::GsnapshotList(guest, snaps, latest.Get(false))) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list guest snapshots of guest [%s]", kFile, __LINE__,
                  guest.c_str());
    response->SetError(1601, Json::Value());
    return;
  }
  Json::Value out(Json::objectValue);
  out["count"] = static_cast<Json::UInt>(snaps.size());
  if (count_only.Get(false)) {
    response->SetSuccess(out);
    return;
  }
  const std::set<std::string> words = AdditionalWordsGet(additional.Get(Json::Value()));
  RecordMap confs, disks, nics;
  if (additional.IsSet() && !ListAdditionalInit(words, key.Get(), key_type, confs, disks, nics)) {
    response->SetError(1602, Json::Value());
    return;
  }
  Json::Value list(Json::arrayValue);
  for (const auto& s : snaps) {
    Json::Value entry = s.ToJson();
    if (additional.IsSet() && !ListAdditionalSet(words, confs, disks, nics, entry)) {
      response->SetError(1603, Json::Value());
      return;
    }
    std::vector<UlvoDRGroup::TargetReplica> targets;
    if (!UlvoDRGroup::Operation::TargetReplicaList(s.gsnap_id, targets)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get target replica list of gsnap [%s]", kFile,
                    __LINE__, s.gsnap_id.c_str());
      response->SetError(1601, Json::Value());
      return;
    }
    entry["is_replica_exist"] = !targets.empty();
    list.append(entry);
  }
  out["gsnaps"] = list;
  response->SetSuccess(out);
}

// Covers the guests of this host instead of one key's guest, and reports each with its snapshots.
// A guest whose snapshot list cannot be read is skipped; an unexpected error on its repository
// record ends the whole request.
void GuestSnapAPI::ListAll(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto additional = request->GetAndCheckArray("additional", ULVO::PARAM_OPTIONAL);
  if (additional.IsInvalid()) return Refuse(response, __LINE__);
  const std::set<std::string> words = AdditionalWordsGet(additional.Get(Json::Value()));
  std::vector<std::string> guests;
  // A failure is only logged, because the vector may still hold usable ids, for example from
  // replication plans.
  if (GetAllLocalRepoGuestIDs(guests) != 0)
    talvenor::Log(LOG_WARNING, "%s:%d Failed to get local repo guests", kFile, __LINE__);
  Json::Value out(Json::objectValue);
  out["guest_snaps"] = Json::Value(Json::arrayValue);
  // No local guests is a success with an empty array, distinct from the 1601 at the end, where
  // guests exist but none could be listed.
  if (guests.empty()) {
    response->SetSuccess(out);
    return;
  }
  const std::string self = DB::DBLocalhostID();
  for (const auto& g : guests) {
    std::vector<UlvoDRGroup::Gsnapshot> snaps;
    if (!UlvoDRGroup::Operation::GsnapshotList(g, snaps, false)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to list guest snapshots of guest [%s]", kFile,
                    __LINE__, g.c_str());
      continue;
    }
    std::string host;
    int rc = GuestRepoHost(g, host);
    bool local = false;
    // Return value 2 leaves local at false and the guest stays in the list: a missing record means
    // only that the guest cannot be called local.
    if (rc == 0) {
      local = host == self;
    } else if (rc != 2) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get guest: [%s] in dashboard, err: [%d]", kFile,
                    __LINE__, g.c_str(), rc);
      response->SetError(1601, Json::Value());
      return;
    }
    Json::Value o(Json::objectValue);
    o["guest_id"] = g;
    o["count"] = static_cast<Json::UInt>(snaps.size());
    o["gsnaps"] = Json::Value(Json::arrayValue);
    for (const auto& s : snaps) o["gsnaps"].append(s.ToJson());
    o["local_snaps"] = local;
    out["guest_snaps"].append(o);
  }
  if (words.count("current_time")) {
    // Read once before the loop so every entry carries the same time.
    const Json::Int64 now = time(nullptr);
    for (auto& o : out["guest_snaps"]) o["current_time"] = now;
  }
  if (out["guest_snaps"].empty()) {
    response->SetError(1601, Json::Value());
    return;
  }
  response->SetSuccess(out);
}

void GuestSnapAPI::Get(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto gsnap = request->GetAndCheckString("gsnap_id", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto key = request->GetAndCheckString("access_key", ULVO::PARAM_REQUIRED, isUUID);
  auto type = request->GetAndCheckInt("key_type");
  auto additional = request->GetAndCheckArray("additional", ULVO::PARAM_OPTIONAL);
  if (gsnap.IsInvalid() || key.IsInvalid() || type.IsInvalid() || additional.IsInvalid())
    return Refuse(response, __LINE__);
  // Only a snapshot of the key's guest is answered.
  const std::string guest = UlvoQXC::GuestIdGetByAccessKey(key.Get(), type.Get());
  UlvoDRGroup::Gsnapshot snap;
  // An empty guest must be tested on its own: it would otherwise match a snapshot whose group_id
  // is empty. All three failures answer 1605, so the code does not tell the caller whether a
  // snapshot is absent or belongs to another guest.
  if (!UlvoDRGroup::Operation::GsnapshotGet(gsnap.Get(), snap) || guest.empty() ||
      snap.group_id != guest) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get guest snapshot of gsnap_id [%s]", kFile, __LINE__,
                  talvenor::LogText(gsnap.Get()).c_str());
    response->SetError(1605, Json::Value());
    return;
  }
  Json::Value entry = snap.ToJson();
  // additional.Get() is reached only when the parameter was sent, so no fallback is needed, and
  // the key has been matched to the snapshot before any extra record is read.
  if (additional.IsSet() && !GetAdditional(AdditionalWordsGet(additional.Get()), key.Get(),
                                           type.Get(), entry)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get additional info of gsnap [%s].", kFile, __LINE__,
                  snap.gsnap_id.c_str());
    response->SetError(1606, Json::Value());
    return;
  }
  Json::Value out(Json::objectValue);
  out["gsnap"] = entry;
  response->SetSuccess(out);
}

}  // namespace UlvoQXCWebAPI
