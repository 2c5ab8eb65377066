/*
 * Creates, edits, lists, imports and deletes storage repositories, and handles the configuration
 * files that guests keep on a volume. Each handler checks its parameters, hands the work to the
 * guest library and turns a failure into an error code of its own. Where a request names a volume,
 * it must be one that IsHostVolume accepts, or the answer is 402 before anything is touched.
 * Create, import and edit share one way of building the settings object, in which options that
 * were not sent are left out. Handlers with several steps run them in a fixed order and do not
 * undo earlier steps when a later one fails.
 */
#include "Repo/repo.h"

#include <syslog.h>
#include <unistd.h>

#include <cmath>
#include <map>

#include "guestlib/front/ova.h"
#include "guestlib/front/repo_store.h"
#include "guestlib/records/guest.h"
#include "guestlib/instance/guest_ops.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXCWebAPI {
namespace {

namespace _k = UlvoQXC::DB::_k;
using UlvoQXC::Utils::isUUID;
using UlvoQXC::Utils::IsNotEmpty;

constexpr const char* kFile = "repo.cc";

// Handlers write "return Bad(response)", which is legal because both functions return void, so
// that refusing and leaving stay one statement.
void Bad(ULVO::APIResponse* response) { response->SetError(402, Json::Value()); }

// Redaction comes first, so LogText is only given text that has already been redacted.
std::string RepoParamsText(const ULVO::APIRequest* request) {
  return talvenor::LogText(talvenor::RedactedText(request->GetParam("")), 4096);
}

// The settings object of create, import and edit.
Json::Value Settings(const ULVO::APIParameter<int>& soft_limit,
                     const ULVO::APIParameter<bool>& notify) {
  // IsSet() tells an option that was not sent from one sent as 0 or false. A request with
  // soft_limit 0 and no notify flag gives {soft_limit: 0}, and with neither option the object
  // stays empty, which Create tests for.
  Json::Value s(Json::objectValue);
  if (soft_limit.IsSet()) s[_k::soft_limit] = soft_limit.Get();
  if (notify.IsSet()) s[_k::enable_lower_notify] = notify.Get();
  return s;
}

}  // namespace

void RepoAPI::Create(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto host_id = request->GetAndCheckString("host_id", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto volume = request->GetAndCheckString("volume", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto name = request->GetAndCheckString("name", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto soft_limit = request->GetAndCheckInt("soft_limit", ULVO::PARAM_OPTIONAL);
  auto notify = request->GetAndCheckBool("enable_lower_notify", ULVO::PARAM_OPTIONAL);
  if (host_id.IsInvalid() || volume.IsInvalid() || name.IsInvalid() || soft_limit.IsInvalid() ||
      notify.IsInvalid() || !UlvoQXC::Utils::IsHostVolume(volume.Get()))
    return Bad(response);
  // A repository is only created on the host that serves the request.
  if (host_id.Get() != UlvoQXC::DB::DBLocalhostID()) return Bad(response);
  std::vector<std::string> ids;
  Json::Value settings(Json::arrayValue);
  // RepoCreate works on lists, so the single repository is passed as one-element lists; path, name
  // and settings belong together by their index.
  settings.append(Settings(soft_limit, notify));
  // An empty id list counts as a failure even when the call reports success, because ids[0] is
  // read right after this.
  if (UlvoQXC::RepoCreate({volume.Get()}, {name.Get()}, settings, false, ids) < 0 || ids.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to do RepoCreate on volume path (%s)", kFile, __LINE__,
                  volume.Get().c_str());
    response->SetError(700, Json::Value());
    return;
  }
  // Skipped when neither optional setting was sent, as there is nothing to write. By now the
  // repository exists, so the answer carries its id whatever the edit returns.
  if (!settings[0].empty()) UlvoQXC::RepoEdit(ids[0], settings[0]);
  Json::Value data(Json::objectValue);
  data["repo_id"] = ids[0];
  response->SetSuccess(data);
}

void RepoAPI::Delete(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto repo_id = request->GetAndCheckString("repo_id", ULVO::PARAM_REQUIRED, IsNotEmpty);
  if (repo_id.IsInvalid()) return Bad(response);
  // Without "reserve_repo_data" the repository is deleted with reserve off.
  bool reserve = false;
  if (request->HasParam("reserve_repo_data")) {
    auto r = request->GetAndCheckBool("reserve_repo_data", ULVO::PARAM_OPTIONAL);
    reserve = r.Get(false);
  }
  int rc = UlvoQXC::RepoDelete(repo_id.Get(), reserve);
  if (rc < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to do Repo Delete", kFile, __LINE__);
    // -2 is the one failure with a code of its own, 707; the others answer 401.
    response->SetError(rc == -2 ? 707 : 401, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

void RepoAPI::List(ULVO::APIRequest*, ULVO::APIResponse* response) {
  std::vector<UlvoQXC::tagRepo> repos;
  if (UlvoQXC::RepoList(repos) != 0) {
    // Answered rather than left to the framework's default.
    talvenor::Log(LOG_ERR, "%s:%d Failed to list repositories", kFile, __LINE__);
    response->SetError(500, Json::Value());
    return;
  }
  Json::Value data(Json::objectValue);
  // Set up as an array first, so that a cluster without repositories answers [] and not null.
  data["repos"] = Json::Value(Json::arrayValue);
  for (const auto& r : repos) {
    Json::Value o(Json::objectValue);
    o["repo_id"] = r.repo_id;
    o["host_id"] = r.host_id;
    o["name"] = r.name;
    o["volume"] = r.volume;
    data["repos"].append(o);
  }
  response->SetSuccess(data);
}

void RepoAPI::Edit(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  // Edit insists on a UUID, while Delete takes any text that is not empty.
  auto repo_id = request->GetAndCheckString("repo_id", ULVO::PARAM_REQUIRED, isUUID);
  auto name = request->GetAndCheckString("name", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto soft_limit = request->GetAndCheckInt("soft_limit", ULVO::PARAM_OPTIONAL);
  auto notify = request->GetAndCheckBool("enable_lower_notify", ULVO::PARAM_OPTIONAL);
  if (repo_id.IsInvalid() || name.IsInvalid() || soft_limit.IsInvalid() || notify.IsInvalid())
    return Bad(response);
  Json::Value settings = Settings(soft_limit, notify);
  // The name is required and written each time, so a client that only wants to change the limit
  // must send the current name along.
  settings[_k::name] = name.Get();
  // Turning the notification on also records how much space is free at this moment as the last
  // notified threshold. Turning it off, or leaving the flag out, does not touch the threshold.
  if (notify.IsSet() && notify.Get()) {
    Json::Value repo;
    if (UlvoQXC::DB::Dashboard(UlvoQXC::DB::DashCate::Repository, repo_id.Get())
            .Get(repo, _k::object) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get repo object: %s", kFile, __LINE__,
                    repo_id.Get().c_str());
      response->SetError(500, Json::Value());
      return;
    }
    double percent = 0;
    if (UlvoQXC::RepoFreePercentGet(repo[_k::location_volume].asString(), percent) == 0) {
      // Rounded up to a whole percent: 12.3 percent free is stored as 13, and exactly 12 stays 12.
      settings[_k::last_notify_threshold] = std::ceil(percent);
    } else {
      // Not fatal: the name and the other settings are still saved, only without a new threshold.
      // A repository that cannot be looked up above does end the request with 500.
      talvenor::Log(LOG_ERR, "%s:%d Failed to get repo free percent: %s", kFile, __LINE__,
                    repo_id.Get().c_str());
    }
  }
  if (UlvoQXC::RepoEdit(repo_id.Get(), settings) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to update repository: %s, info: %s", kFile, __LINE__,
                  repo_id.Get().c_str(), talvenor::JsonToString(settings).c_str());
    response->SetError(500, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

void RepoAPI::CheckEmpty(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto volume = request->GetAndCheckString("volume", ULVO::PARAM_REQUIRED, IsNotEmpty);
  if (volume.IsInvalid() || !UlvoQXC::Utils::IsHostVolume(volume.Get())) {
    talvenor::Log(LOG_ERR, "%s:%d error parameter", kFile, __LINE__);
    return Bad(response);
  }
  // Runs before the emptiness tests so that they see updated repositories. When it fails, the
  // request goes on and answers from the state as it is.
  if (UlvoQXC::RepoUpdater({volume.Get()}) < 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to update repo.", kFile, __LINE__);
  Json::Value data(Json::objectValue);
  // Both kinds of content must be absent: a volume with no repository but with an image is not
  // empty.
  data["is_empty"] = UlvoQXC::IsRepoEmptyInVolume(volume.Get()) &&
                     UlvoQXC::IsImageEmptyInVolume(volume.Get());
  response->SetSuccess(data);
}

void RepoAPI::ForceClean(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto volume = request->GetAndCheckString("volume", ULVO::PARAM_REQUIRED, IsNotEmpty);
  // Only a volume of this host reaches the forced delete.
  if (volume.IsInvalid() || !UlvoQXC::Utils::IsHostVolume(volume.Get())) return Bad(response);
  // A volume without repositories is already in the wanted state, so repeating the request
  // succeeds. Images are not considered here, unlike in CheckEmpty.
  if (UlvoQXC::IsRepoEmptyInVolume(volume.Get())) {
    response->SetSuccess(Json::Value());
    return;
  }
  if (UlvoQXC::RepoForceDeleteAll(volume.Get()) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to force clean volume: %s", kFile, __LINE__,
                  volume.Get().c_str());
    response->SetError(701, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

void RepoAPI::Import(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto volume = request->GetAndCheckString("volume", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto name = request->GetAndCheckString("name", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto soft_limit = request->GetAndCheckInt("soft_limit", ULVO::PARAM_OPTIONAL);
  auto notify = request->GetAndCheckBool("enable_lower_notify", ULVO::PARAM_OPTIONAL);
  if (volume.IsInvalid() || name.IsInvalid() || soft_limit.IsInvalid() || notify.IsInvalid() ||
      !UlvoQXC::Utils::IsHostVolume(volume.Get()))
    return Bad(response);
  std::string repo_id;
  // The repository must exist first, because both imports below need its id. A failure here
  // answers 702 with null, which lets a client tell it from a failed import.
  if (UlvoQXC::RepoCreateNoLock(volume.Get(), name.Get(), Settings(soft_limit, notify), true,
                                repo_id) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to create repo on volume path (%s)", kFile, __LINE__,
                  volume.Get().c_str());
    response->SetError(702, Json::Value());
    return;
  }
  // Collects the parts that failed. The image import runs even if the guest import did not work,
  // so one answer can report both: ["guest"], ["image"] or ["guest","image"].
  Json::Value failed(Json::arrayValue);
  if (UlvoQXC::RepoGuestImport(volume.Get(), name.Get(), repo_id) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to do RepoImport on volume path (%s)", kFile, __LINE__,
                  volume.Get().c_str());
    failed.append("guest");
  }
  if (UlvoQXC::RepoImageImport(volume.Get(), repo_id) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to do image repo import on volume path (%s)", kFile,
                  __LINE__, volume.Get().c_str());
    failed.append("image");
  }
  // One failed part makes the whole request a 702, and the answer then has no repo_id. The
  // repository and whatever was imported remain, as nothing here removes them.
  if (!failed.empty()) {
    Json::Value data(Json::objectValue);
    data["import_fail_item"] = failed;
    response->SetError(702, data);
    return;
  }
  Json::Value data(Json::objectValue);
  data["repo_id"] = repo_id;
  response->SetSuccess(data);
}

void RepoAPI::LocalConfGet(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto guest_id = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, isUUID);
  auto volume = request->GetAndCheckString("volume", ULVO::PARAM_REQUIRED, IsNotEmpty);
  if (guest_id.IsInvalid() || volume.IsInvalid() ||
      !UlvoQXC::Utils::IsHostVolume(volume.Get())) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, req [%s].", kFile, __LINE__,
                  RepoParamsText(request).c_str());
    return Bad(response);
  }
  // The last argument selects which of the guest's three files the path is for. The keys are also
  // the member names of the answer.
  std::map<std::string, std::string> paths = {
      {"guest_conf", UlvoQXC::RepoGuestLocalConfPath(volume.Get(), guest_id.Get(), 0)},
      {"vdisk_conf", UlvoQXC::RepoGuestLocalConfPath(volume.Get(), guest_id.Get(), 1)},
      {"vnic_conf", UlvoQXC::RepoGuestLocalConfPath(volume.Get(), guest_id.Get(), 2)}};
  Json::Value data(Json::objectValue);
  // All or nothing: the first file that is missing or cannot be read ends the request with 709,
  // and files already read are not returned.
  for (const auto& [key, path] : paths) {
    // access() also fails when a directory on the way may not be searched, so a miss is tested
    // again with root ids before the file is called missing. An empty path fails both tests.
    if (path.empty() || access(path.c_str(), F_OK) != 0) {
      talvenor::ScopedRootIds root;
      if (path.empty() || access(path.c_str(), F_OK) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get local conf of path [%s].", kFile, __LINE__,
                      path.c_str());
        response->SetError(709, Json::Value());
        return;
      }
    }
    if (UlvoQXC::RepoLocalConfGet(path, data[key]) != 0) {
      response->SetError(709, Json::Value());
      return;
    }
  }
  response->SetSuccess(data);
}

void RepoAPI::LocalConfSet(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto repo_id = request->GetAndCheckString("repo_id", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto guest_id = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, isUUID);
  auto value = request->GetAndCheckString("value", ULVO::PARAM_REQUIRED, IsNotEmpty);
  if (repo_id.IsInvalid() || guest_id.IsInvalid() || value.IsInvalid()) return Bad(response);
  // "value" is a string that itself contains JSON, so it is parsed here; text that is not JSON is
  // a bad parameter and answers 402.
  Json::Value conf;
  if (!talvenor::JsonParse(value.Get(), &conf)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to parse conf value string: %s", kFile, __LINE__,
                  talvenor::LogText(value.Get()).c_str());
    return Bad(response);
  }
  // An empty document such as {} leaves the guest's file alone but still runs the two syncs below,
  // so it can be sent to refresh only the disk and network files.
  if (!conf.empty() &&
      UlvoQXC::RepoGuestLocalConfSetInLocal(repo_id.Get(), guest_id.Get(), conf) < 0) {
    response->SetError(706, Json::Value());
    return;
  }
  // The network sync is not tried once the disk sync has failed. The guest configuration written
  // above stays in place, and the client gets the same 706 for each of the three steps.
  if (UlvoQXC::RepoVdiskLocalConfSyncInLocal(repo_id.Get(), guest_id.Get()) < 0 ||
      UlvoQXC::RepoVnicLocalConfSyncInLocal(repo_id.Get(), guest_id.Get()) < 0) {
    response->SetError(706, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

void RepoAPI::LocalConfDel(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto guest_id = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, isUUID);
  if (guest_id.IsInvalid()) return Bad(response);
  // The snapshots go first: if they cannot be cleared, the configuration is kept and the request
  // can be repeated. This call reports success as true, whereas the delete below reports failure
  // as a negative number.
  if (!UlvoQXC::DeleteGuestSnapshots(guest_id.Get(), 0)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to clear snapshot db of guest [%s]", kFile, __LINE__,
                  guest_id.Get().c_str());
    response->SetError(708, Json::Value());
    return;
  }
  if (UlvoQXC::RepoGuestLocalConfDelete(guest_id.Get()) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to delete repo's conf of guest [%s]", kFile, __LINE__,
                  guest_id.Get().c_str());
    response->SetError(708, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

void RepoAPI::GuestConfDirList(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto repo_id = request->GetAndCheckString("repo_id", ULVO::PARAM_REQUIRED, IsNotEmpty);
  if (repo_id.IsInvalid()) return Bad(response);
  std::vector<std::string> names;
  if (UlvoQXC::RepoGetAllGuestDirByRepoId(repo_id.Get(), names) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get guest dirs on [%s]", kFile, __LINE__,
                  talvenor::LogText(repo_id.Get()).c_str());
    response->SetError(705, Json::Value());
    return;
  }
  Json::Value data(Json::objectValue);
  // Created before the loop so that a repository without guest directories answers an empty array.
  data[_k::guests] = Json::Value(Json::arrayValue);
  for (const auto& n : names) data[_k::guests].append(n);
  response->SetSuccess(data);
}

}  // namespace UlvoQXCWebAPI
