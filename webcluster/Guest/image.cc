/*
 * Serves guest image requests and runs adding and exporting as polled tasks. Create and Export
 * hand a task body to StartImageTask; the body checks its parameters, starts a Reporter thread and
 * then blocks in the image call, which gets the same record and mutex that the reporter reads.
 * Once that thread runs, a body has to set all_done under the mutex and join before it publishes
 * its final answer, or a late percentage could replace it. The other handlers work without a
 * thread; those that act on several repositories gather failures into one error code at the end.
 */
#include "Guest/image.h"

#include <syslog.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "guestlib/front/image_store.h"
#include "guestlib/front/ova.h"
#include "guestlib/records/guest.h"
#include "qxc/store/dashboard.h"
#include "qxc/storage/disk_clone.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXCWebAPI {
namespace {

namespace _k = UlvoQXC::DB::_k;
using UlvoQXC::Utils::isUUID;
using UlvoQXC::Utils::IsNotEmpty;
constexpr const char* kFile = "image.cc";

// Redaction is applied to the parameters before they become log text, so the bounded text is cut
// from already redacted content.
std::string ParamsText(const ULVO::APIRequest* request) {
  return talvenor::LogText(talvenor::RedactedText(request->GetParam("")), 4096);
}

// Adds up the per-repository percentages of one progress map. A value that is not integral counts
// as 0; an empty or null map gives 0. Values must not be negative, because asUInt rejects those.
unsigned SumValues(const Json::Value& map) {
  unsigned sum = 0;
  for (const auto& v : map) sum += v.isIntegral() ? v.asUInt() : 0;
  return sum;
}

// The reporter of both tasks: `a`/`b` name the two maps, `first_weight`
// the share of the first in the combined percentage.
void Reporter(ULVO::APIResponse* response, Json::Value* record, std::mutex* mu, const char* a,
              const char* b, int first_weight) {
  const std::string ka = std::string(a) + "_progress", kb = std::string(b) + "_progress";
  Json::Value pub(Json::objectValue);
  // Zeros go out before the first look at the record, so a poll that arrives early already finds
  // the three keys.
  pub[ka] = 0;
  pub[kb] = 0;
  pub["progress"] = 0;
  response->SetSuccess(pub);
  // Kept outside the loop so that a phase whose total is 0 holds its last percentage, 0 at the
  // start.
  unsigned pa = 0, pb = 0;
  for (;;) {
    Json::Value copy;
    {
      // The copy keeps the lock short: the sums and the publication below run without holding the
      // mutex that the image call was given.
      std::lock_guard<std::mutex> g(*mu);
      copy = *record;
    }
    // Leaves without publishing, since the task body is about to write the final answer itself.
    if (copy["all_done"].asBool()) return;
    unsigned ta = copy[std::string(a) + "_total"].asUInt();
    unsigned tb = copy[std::string(b) + "_total"].asUInt();
    // The total is 100 per entry, so the quotient is an average. Two repositories at 100 and 50
    // with a total of 200 give 150 * 100 / 200 = 75. The test on the total also prevents a
    // division by zero.
    if (ta > 0) pa = SumValues(copy[a]) * 100 / ta;
    if (tb > 0) pb = SumValues(copy[b]) * 100 / tb;
    // Each share is truncated on its own. With a first weight of 40, phases at 100 and 50 give 40
    // + 30 = 70, while 99 and 99 give 39 + 59 = 98. A weight of 100 drops the second phase from
    // the figure.
    int progress = static_cast<int>(pa * first_weight / 100 + pb * (100 - first_weight) / 100);
    pub[ka] = pa;
    pub[kb] = pb;
    pub["progress"] = progress;
    response->SetSuccess(pub);
    // Nothing is left to report at 100. The thread may therefore end before all_done is set, and
    // the later join then returns at once.
    if (progress == 100) return;
    ::sleep(1);
  }
}

// Common start of both tasks. The body runs later through the polling object and receives nullptr
// as its third argument, which both bodies ignore.
void StartImageTask(ULVO::APIRequest* request, ULVO::APIResponse* response,
                    void (*body)(ULVO::APIRequest*, ULVO::APIResponse*, void*)) {
  ULVO::APIPolling polling;
  polling.SetRequest(request);
  polling.SetGroupAttr("admin");
  polling.SetRemoveAttr(false);
  polling.SetPrefixAttr("QXCImage");
  polling.Start(response, body, nullptr);
}

}  // namespace

// Results -2 to -8 have codes of their own; anything else, -1 and positive values included,
// becomes 1302. For example, -3 gives 1310 and 5 gives 1302. AddTask has a parallel switch that
// picks the log text, so a new result needs a case in both.
int ImageAddResultCode(int result) {
  switch (result) {
    case 0: return 0;
    case -2: return 1307;
    case -3: return 1310;
    case -4: return 1308;
    case -5: return 1309;
    case -6: return 1314;
    case -7: return 1315;
    case -8: return 410;
    default: return 1302;
  }
}

void GuestAPI::Image::Create(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  StartImageTask(request, response, AddTask);
}

void GuestAPI::Image::Export(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  StartImageTask(request, response, ExportTask);
}

// Adds one image to a set of repositories and answers per repository. A failure on some of them is
// still a success response: has_fail is set and image_repos carries a code for each result. Only
// bad parameters or a failed lookup before the work starts give an error response.
void GuestAPI::Image::AddTask(ULVO::APIRequest* request, ULVO::APIResponse* response, void*) {
  auto task_id = request->GetAndCheckString("task_id", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto id = request->GetAndCheckString("id", ULVO::PARAM_REQUIRED, isUUID);
  auto type = request->GetAndCheckString("type", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto name = request->GetAndCheckString("name", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto file_name = request->GetAndCheckString("file_name", ULVO::PARAM_REQUIRED, IsNotEmpty);
  const bool has_repos = request->HasParam("image_repos");
  Json::Value image_repos = request->GetParam("image_repos");
  // A missing list is valid and selects the default repositories further down. A list that is
  // present must be an array of strings; an empty one passes and is not replaced by the defaults.
  bool repos_ok = !has_repos || image_repos.isArray();
  if (repos_ok && has_repos)
    for (const auto& r : image_repos) repos_ok = repos_ok && r.isString();
  if (task_id.IsInvalid() || id.IsInvalid() || type.IsInvalid() || name.IsInvalid() ||
      file_name.IsInvalid() || !repos_ok) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", kFile, __LINE__,
                  ParamsText(request).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  const bool pelmo = type.Get() == "pelmo";
  std::mutex mu;
  Json::Value record(Json::objectValue);
  // Without a list the count is 0, so both totals start at 0 and the reporter skips its divisions
  // for as long as they stay so.
  const unsigned n = has_repos ? image_repos.size() : 0;
  record["all_done"] = false;
  record["move"] = Json::Value(Json::objectValue);
  record["move_total"] = 100 * n;
  record["convert"] = Json::Value(Json::objectValue);
  // The pelmo type has two convert entries per repository, the plain id and the id with "_2",
  // hence 200 each. Two repositories give a move total of 200 and a convert total of 400.
  record["convert_total"] = (pelmo ? 200 : 100) * n;
  std::set<std::string> targets;
  if (has_repos) {
    for (const auto& r : image_repos) {
      targets.insert(r.asString());
      record["move"][r.asString()] = 0;
      record["convert"][r.asString()] = 0;
      if (pelmo) record["convert"][r.asString() + "_2"] = 0;
    }
  } else if (UlvoQXC::GuestImageDefaultRepoGet(targets) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get image repo", kFile, __LINE__);
    response->SetError(1302, Json::Value());
    return;
  }
  std::string path;
  // Looked up before the reporter starts, so this error path has no thread to stop.
  if (UlvoQXC::Utils::UploadTaskGetPathByTaskId(task_id.Get(), path) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get patch path by task id %s", kFile, __LINE__,
                  talvenor::LogText(task_id.Get()).c_str());
    response->SetError(1301, Json::Value());
    return;
  }
  // The thread holds pointers to record and mu on this stack, so it must be joined before the
  // function returns; destroying a joinable std::thread would also end the process. For that
  // reason no return stands between here and the join. An iso is measured by its move phase alone,
  // other types by 40 parts move and 60 parts convert.
  std::thread reporter(Reporter, response, &record, &mu, "move", "convert",
                       type.Get() == "iso" ? 100 : 40);
  auto results = UlvoQXC::GuestImageAdd(id.Get(), type.Get(), name.Get(), file_name.Get(), path,
                                        std::vector<std::string>(targets.begin(), targets.end()),
                                        &record, &mu);
  Json::Value result(Json::objectValue);
  result["has_fail"] = false;
  result["image_repos"] = Json::Value(Json::arrayValue);
  for (const auto& [repo, rc] : results) {
    const int code = ImageAddResultCode(rc);
    // This switch chooses the log line only; the code sent to the caller was already taken from
    // ImageAddResultCode.
    switch (rc) {
      case 0: break;
      case -2: talvenor::Log(LOG_ERR, "%s:%d Guest image operation busy on %s", kFile, __LINE__, repo.c_str()); break;
      case -3: talvenor::Log(LOG_ERR, "%s:%d Bad unique on %s", kFile, __LINE__, repo.c_str()); break;
      case -4: talvenor::Log(LOG_ERR, "%s:%d Junior image not found on %s", kFile, __LINE__, repo.c_str()); break;
      case -5: talvenor::Log(LOG_ERR, "%s:%d volume space not enough to create guest image on %s", kFile, __LINE__, repo.c_str()); break;
      case -6: talvenor::Log(LOG_ERR, "%s:%d Patch is too old on %s", kFile, __LINE__, repo.c_str()); break;
      case -7: talvenor::Log(LOG_ERR, "%s:%d Patch is too new on %s", kFile, __LINE__, repo.c_str()); break;
      case -8: talvenor::Log(LOG_ERR, "%s:%d Max iSCSI LUN number on the host has reached", kFile, __LINE__); break;
      default: talvenor::Log(LOG_ERR, "%s:%d Failed to add guest image on %s", kFile, __LINE__, repo.c_str()); break;
    }
    // Any result but 0 is a failure, a positive one included.
    if (rc != 0) result["has_fail"] = true;
    Json::Value e(Json::objectValue);
    e["repo_id"] = repo;
    e["ret"] = code;
    result["image_repos"].append(e);
  }
  {
    // The flag is set under the mutex because the reporter copies the record under it. The block
    // ends before the join, since a reporter waiting for the lock could not finish otherwise.
    std::lock_guard<std::mutex> g(mu);
    record["all_done"] = true;
  }
  // May take up to about a second, the length of the reporter's sleep.
  reporter.join();
  result["progress"] = 100;
  response->SetSuccess(result);
}

// Exports one image of this host to the given repositories. Unlike AddTask it needs a list with at
// least one entry, has no default, and finds the image by searching this host's image list for the
// id.
void GuestAPI::Image::ExportTask(ULVO::APIRequest* request, ULVO::APIResponse* response, void*) {
  std::mutex mu;
  Json::Value record(Json::objectValue);
  record["all_done"] = false;
  record["upload"] = Json::Value(Json::objectValue);
  record["upload_total"] = 0;
  record["create"] = Json::Value(Json::objectValue);
  record["create_total"] = 0;
  auto id = request->GetAndCheckString("id", ULVO::PARAM_REQUIRED, isUUID);
  Json::Value image_repos = request->GetParam("image_repos");
  bool repos_ok = image_repos.isArray() && !image_repos.empty();
  if (repos_ok)
    for (const auto& r : image_repos) repos_ok = repos_ok && r.isString();
  if (id.IsInvalid() || !repos_ok) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameter, request: %s", kFile, __LINE__,
                  ParamsText(request).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  const std::string self = UlvoQXC::DB::DBLocalhostID();
  // The lookup reports failure through a marker string instead of a return code, so the id must be
  // compared before it is used.
  if (self == UlvoQXC::DB::kErrorPath) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get localhost id", kFile, __LINE__);
    response->SetError(1303, Json::Value());
    return;
  }
  std::vector<UlvoQXC::GuestImageInfo> images;
  if (UlvoQXC::GuestImageList(self, "", images) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get guest image list", kFile, __LINE__);
    response->SetError(1001, Json::Value());
    return;
  }
  // Points into the images vector, which must stay alive and unchanged until the export call has
  // returned.
  const UlvoQXC::GuestImageInfo* image = nullptr;
  for (const auto& i : images)
    if (i.id == id.Get()) {
      image = &i;
      break;
    }
  // An id that is not in the list gets the same code as a list that could not be read.
  if (!image) {
    response->SetError(1001, Json::Value());
    return;
  }
  std::vector<std::string> repos;
  for (const auto& r : image_repos) repos.push_back(r.asString());
  // Upload counts 60 parts for an iso and 35 for other types, create the rest. An iso with upload
  // at 100 and create at 20 shows 60 + 8 = 68.
  std::thread reporter(Reporter, response, &record, &mu, "upload", "create",
                       image->type == "iso" ? 60 : 35);
  // Used on both ways out once the thread runs. The lock is released before the join, because the
  // reporter needs it to see the flag.
  auto stop = [&] {
    {
      std::lock_guard<std::mutex> g(mu);
      record["all_done"] = true;
    }
    reporter.join();
  };
  std::string path;
  if (UlvoQXC::GuestImageGetPatchPath(*image, path, true) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d GuestImageGetPatchPath failed [%s]", kFile, __LINE__,
                  image->id.c_str());
    // The reporter ends before the error, so no later publication covers it.
    stop();
    response->SetError(1001, Json::Value());
    return;
  }
  Json::Value result = UlvoQXC::GuestImageExport(image->id, image->type, image->name,
                                                 image->file_name, path, repos, &record, &mu);
  stop();
  result["progress"] = 100;
  response->SetSuccess(result);
}

void GuestAPI::Image::List(ULVO::APIRequest*, ULVO::APIResponse* response) {
  Json::Value data(Json::objectValue);
  data["images"] = Json::Value(Json::arrayValue);
  response->SetSuccess(data);
}

// Accepts two kinds of value in one parameter: a path that GuestImageIsValidDsPath recognises,
// checked for existence, or the UUID of an image, looked up in the dashboard. "avail" carries the
// answer, while an id without a usable object is an error.
void GuestAPI::Image::CheckIsoExist(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto path = request->GetAndCheckString("ds_file_path", ULVO::PARAM_REQUIRED, IsNotEmpty);
  if (path.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", kFile, __LINE__,
                  ParamsText(request).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  Json::Value data(Json::objectValue);
  if (UlvoQXC::GuestImageIsValidDsPath(path.Get())) {
    data["avail"] = UlvoQXC::GuestImageExistOnDs(path.Get());
  } else {
    Json::Value obj;
    // The order matters: the value is proved to be a UUID before it becomes a dashboard key, and
    // obj is proved to be an object before isMember, which accepts no other type but null.
    if (!isUUID(path.Get()) ||
        UlvoQXC::DB::Dashboard(UlvoQXC::DB::DashCate::Image, path.Get()).Get(obj, _k::object) !=
            0 ||
        !obj.isObject() || !obj.isMember(_k::repos)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get object of iso image[%s].", kFile, __LINE__,
                    talvenor::LogText(path.Get()).c_str());
      response->SetError(1001, Json::Value());
      return;
    }
    // The repos object is keyed by host id, so membership of this host's id means the image is
    // held here.
    data["avail"] = obj[_k::repos].isObject() &&
                    obj[_k::repos].isMember(UlvoQXC::DB::DBLocalhostID());
  }
  response->SetSuccess(data);
}

void GuestAPI::Image::Delete(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto id = request->GetAndCheckString("id", ULVO::PARAM_REQUIRED, isUUID);
  const bool has_repos = request->HasParam("image_repos");
  Json::Value image_repos = request->GetParam("image_repos");
  bool ok = !has_repos || image_repos.isArray();
  if (ok && has_repos)
    for (const auto& r : image_repos) ok = ok && r.isString();
  if (id.IsInvalid() || !ok) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", kFile, __LINE__,
                  ParamsText(request).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  // With no list given, the image is removed from the repositories that RepoListInHost returns for
  // this host.
  std::vector<std::string> repos;
  if (has_repos) {
    for (const auto& r : image_repos) repos.push_back(r.asString());
  } else if (UlvoQXC::RepoListInHost(repos) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list repo in local", kFile, __LINE__);
    response->SetError(1303, Json::Value());
    return;
  }
  bool failed = false;
  // A failure does not stop the loop, so the remaining repositories are still cleaned. The caller
  // then gets a single 1303, and what was cleaned before or after the failure is not restored.
  for (const auto& r : repos) {
    if (UlvoQXC::GuestImageClean(r, id.Get(), true) < 0) {
      talvenor::Log(LOG_ERR, "%s:%d GuestImageClean has Error %s, %s", kFile, __LINE__,
                    talvenor::LogText(r).c_str(), id.Get().c_str());
      failed = true;
    }
  }
  if (failed) {
    response->SetError(1303, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

// Writes the image's dashboard object into the local configuration of each repository on this host
// that holds the image. Repositories are handled independently, and one failure turns the final
// answer into 1318 without undoing the others.
void GuestAPI::Image::UpdateLocalConf(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto id = request->GetAndCheckString("id", ULVO::PARAM_REQUIRED, isUUID);
  if (id.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameter, request: %s", kFile, __LINE__,
                  ParamsText(request).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  Json::Value obj;
  if (UlvoQXC::DB::Dashboard(UlvoQXC::DB::DashCate::Image, id.Get()).Get(obj, _k::object) != 0 ||
      !obj.isObject()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to Get: Image/%s/object", kFile, __LINE__,
                  id.Get().c_str());
    response->SetError(1318, Json::Value());
    return;
  }
  const std::string self = UlvoQXC::DB::DBLocalhostID();
  std::vector<std::string> repos;
  if (UlvoQXC::RepoListInHost(repos) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list all repos in host [%s]", kFile, __LINE__,
                  self.c_str());
    response->SetError(1318, Json::Value());
    return;
  }
  bool failed = false;
  for (const auto& r : repos) {
    // The object is nested as repos, host id, repository id. If this host has no entry, the lookup
    // yields null, isMember is false for each repository and the request succeeds without writing.
    if (!obj[_k::repos][self].isMember(r)) continue;
    std::string vol;
    if (UlvoQXC::RepoVolumePathGetByID(r, vol) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get volume path of repo [%s]", kFile, __LINE__,
                    r.c_str());
      failed = true;
      continue;
    }
    const std::string dir = talvenor::RootPath(vol) + "/@GuestImage";
    bool exists;
    {
      // The scope covers the existence test alone, so the raised rights end before the logging and
      // the configuration write.
      talvenor::ScopedRootIds root;
      exists = access(dir.c_str(), F_OK) == 0;
    }
    if (!exists) {
      talvenor::Log(LOG_ERR, "%s:%d DirPath [%s] file not exists", kFile, __LINE__, dir.c_str());
      failed = true;
      continue;
    }
    if (UlvoQXC::GuestImageLocalConfSet(obj, dir, id.Get(), r, self) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to update local conf of image [%s] on repo [%s]",
                    kFile, __LINE__, id.Get().c_str(), r.c_str());
      failed = true;
    }
  }
  if (failed) {
    response->SetError(1318, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

void GuestAPI::Image::DefaultImageRepoGet(ULVO::APIRequest*, ULVO::APIResponse* response) {
  std::set<std::string> repos;
  if (UlvoQXC::GuestImageDefaultRepoGet(repos) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get image repos", kFile, __LINE__);
    response->SetError(1312, Json::Value());
    return;
  }
  Json::Value data(Json::objectValue);
  data["image_repos"] = Json::Value(Json::arrayValue);
  // The set makes the answer sorted and free of duplicates.
  for (const auto& r : repos) data["image_repos"].append(r);
  response->SetSuccess(data);
}

// Replaces the default repositories as a whole. The ids are all checked before the one save, so a
// bad id leaves the stored defaults as they were. An empty array passes and saves an empty set.
void GuestAPI::Image::DefaultImageRepoSet(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  Json::Value image_repos = request->GetParam("image_repos");
  bool ok = image_repos.isArray();
  if (ok)
    for (const auto& r : image_repos) ok = ok && r.isString();
  if (!ok) {
    response->SetError(402, Json::Value());
    return;
  }
  std::set<std::string> repos;
  for (const auto& r : image_repos) {
    int local = UlvoQXC::RepoInLocal(r.asString());
    // Both 0 and negative results are refused with 1313; the log line keeps the value that tells
    // them apart.
    if (local < 1) {
      talvenor::Log(LOG_ERR, "%s:%d Repo %s not in local [%d]", kFile, __LINE__,
                    talvenor::LogText(r.asString()).c_str(), local);
      response->SetError(1313, Json::Value());
      return;
    }
    repos.insert(r.asString());
  }
  if (UlvoQXC::GuestImageDefaultRepoSet(repos) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set defualt repos", kFile, __LINE__);
    response->SetError(1312, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

}  // namespace UlvoQXCWebAPI
