/*
 * Answers requests on storage repositories, partly by forwarding them to hosts and partly from the
 * cluster's records. Changes run one path: check the parameters, refuse a conflicting name where
 * one is given, send an "ULVO.QXC.Repo" request, then turn the remote result into a cluster log
 * line and an answer code. A remote 507 is singled out on that path as an incompatible version.
 * Reads combine stored repository, host and guest records with live volume data, and List and Get
 * share GetRepoJson but treat its failure differently. CheckDeletable changes nothing: it sorts
 * its findings into sets and lists and reports the most pressing group.
 */
#include "Repository/repository.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "Utils/front_core.h"
#include "Utils/road.h"
#include "guestlib/front/front_storage.h"
#include "qxc/cluster/membership.h"
#include "qxc/cluster/upgrade.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/store/dashboard.h"
#include "qxc/web/front_support.h"
#include "qxc/peer/sender.h"
#include "qxc/storage/repo_support.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace TalvenorWebAPI {
namespace {

namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;
using ULVO::APIRequest;
using ULVO::APIResponse;

constexpr char kFile[] = "Repository/repository.cc";
constexpr char kRepoApi[] = "ULVO.QXC.Repo";
constexpr char kOpCreate[] = "create storage resource";
constexpr char kOpDelete[] = "delete storage resource";
constexpr char kOpEdit[] = "edit storage resource";
// Used as a format string by AnswerIncompatible with one argument, so it must keep exactly one %s.
// The kOp phrases above fill it.
constexpr char kIncompatible[] =
    "Incompatible operation [%s]. Please upgrade to a compatible NXO version and try again.";

UlvoDRCore::Request RepoRequest(const std::string& method) {
  UlvoDRCore::Request rq;
  rq.setAPI(kRepoApi);
  rq.setVersion(1);
  rq.setMethod(method);
  return rq;
}

// Sends and logs a failed answer.
UlvoDRCore::Response SendLogged(UlvoQXC::Sender& sender, const UlvoDRCore::Request& rq) {
  // The response is handed back whether it failed or not. Logging here does not answer the
  // request; the caller still has to look at the error code.
  UlvoDRCore::Response reply = sender.process(rq);
  if (!reply.isSuccess()) LogBadResponse(kFile, __LINE__, reply, rq);
  return reply;
}

// Writes the incompatibility line and answers 407.
void AnswerIncompatible(const APIRequest* request, APIResponse* response, const char* op) {
  UlvoQXC::ClusterLogAdd(request->GetLoginUserName(), UlvoQXC::kClusterLogError, kIncompatible,
                         op);
  response->SetError(kErrUpgrading, Json::Value());
}

// Gives an empty text when `v` is not an object, lacks the key or holds something other than a
// string there. The isObject test comes first because JsonCpp does not allow a lookup by key on,
// say, an array or a string.
std::string Text(const Json::Value& v, const char* key) {
  return v.isObject() && v[key].isString() ? v[key].asString() : std::string();
}

// The parameters of the three creating methods.
struct CreateParams {
  std::string host_id, volume_path, name;
  Json::Value soft_limit, enable_lower_notify;  // null when not given
};

// Reads and checks them (`check_optional`: also the types of the optional
// ones). False after answering 401.
bool ReadCreateParams(APIRequest* request, APIResponse* response, bool check_optional,
                      CreateParams& p) {
  auto host = request->GetAndCheckString("host_id", ULVO::PARAM_REQUIRED,
                                         UlvoQXC::Utils::IsNotEmpty);
  auto volume = request->GetAndCheckString("volume_path", ULVO::PARAM_REQUIRED,
                                           UlvoQXC::Utils::IsNotEmpty);
  auto name = request->GetAndCheckString("name", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  auto limit = request->GetAndCheckInt("soft_limit", ULVO::PARAM_OPTIONAL);
  auto notify = request->GetAndCheckBool("enable_lower_notify", ULVO::PARAM_OPTIONAL);
  // The three required texts are always checked. ImportCreate passes check_optional as false, so
  // for it a badly typed limit or flag does not refuse the request.
  if (host.IsInvalid() || volume.IsInvalid() || name.IsInvalid() ||
      (check_optional && (limit.IsInvalid() || notify.IsInvalid()))) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return false;
  }
  p.host_id = host.Get();
  p.volume_path = volume.Get();
  p.name = name.Get();
  // A wrongly typed optional value (import_create does not refuse one) is
  // not forwarded.
  if (limit.IsSet() && !limit.IsInvalid()) p.soft_limit = limit.Get();
  if (notify.IsSet() && !notify.IsInvalid()) p.enable_lower_notify = notify.Get();
  return true;
}

// The name check: 0, or the code answered (after logging it).
int NameConflict(const std::string& name, APIResponse* response) {
  int rc = UlvoTalvenor::CheckNameConflict(name, DB::DashCate::Repository);
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Repo name[%s] conflict.", kFile, __LINE__,
                  talvenor::LogText(name).c_str());
    // The code from the check is the answer, unchanged. Callers only have to return on a value
    // other than 0, and must not answer a second time.
    response->SetError(rc, Json::Value());
  }
  return rc;
}

void AddOptional(UlvoDRCore::Request& rq, const CreateParams& p) {
  // Null is the mark for "not given", so a limit of 0 or a flag of false is still sent.
  if (!p.soft_limit.isNull()) rq.addParam("soft_limit", p.soft_limit);
  if (!p.enable_lower_notify.isNull()) rq.addParam("enable_lower_notify", p.enable_lower_notify);
}

// Sends create to the repository's host and answers. `success_fmt` takes
// the name and the host label.
void SendCreate(APIRequest* request, APIResponse* response, const CreateParams& p,
                const std::string& host_label, const std::string& volume_label,
                const char* success_fmt) {
  // The last step of both Create and ForceCreate, which differ here only in their success text.
  // The host id serves twice: as a parameter and as the address of the sender.
  UlvoDRCore::Request rq = RepoRequest("create");
  rq.addParam("host_id", p.host_id);
  rq.addParam("volume", p.volume_path);
  rq.addParam("name", p.name);
  AddOptional(rq, p);
  UlvoQXC::Sender sender;
  sender.setHost(p.host_id);
  UlvoDRCore::Response reply = SendLogged(sender, rq);
  const std::string& user = request->GetLoginUserName();
  if (reply.isSuccess()) {
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogInfo, success_fmt, p.name.c_str(),
                           host_label.c_str());
    response->SetSuccess(Json::Value());
    return;
  }
  // Must come before the general failure below, which would otherwise log a plain creation error
  // and answer kErrRepoCreate for a mere version mismatch.
  if (reply.getErrCode() == 507) {
    AnswerIncompatible(request, response, kOpCreate);
    return;
  }
  UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                         "Failed to create storage from the volume [%s] on the host [%s].",
                         volume_label.c_str(), host_label.c_str());
  response->SetError(kErrRepoCreate, Json::Value());
}

// Limits a label to 1023 bytes, counted as bytes and not as characters. A text of 1500 bytes keeps
// its first 1023; one of 1023 is returned whole.
std::string Bounded(const std::string& s) { return s.size() > 1023 ? s.substr(0, 1023) : s; }

// A decimal text (or number) as an unsigned 64-bit value; 0 when unreadable.
uint64_t U64(const Json::Value& v) {
  // Accepts a JSON number that fits the type, or a text made of digits alone. A negative number is
  // neither, so it ends as 0.
  if (v.isUInt64()) return v.asUInt64();
  if (!v.isString()) return 0;
  const std::string s = v.asString();
  // Needed because strtoull itself would accept leading blanks and a sign; here " 7", "-5" and
  // "1.5" all give 0.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return 0;
  // strtoull reports overflow only through errno and never resets it, so an old value must be
  // cleared first. "18446744073709551616", one above the largest 64-bit value, sets errno and
  // gives 0.
  errno = 0;
  unsigned long long n = std::strtoull(s.c_str(), nullptr, 10);
  return errno == 0 ? n : 0;
}

// Host id -> {"host_id", "hostname", "management_ip"} of every Host record.
// 0; 403 when the hosts cannot be read.
int HostResources(Json::Value& hosts) {
  hosts = Json::Value(Json::objectValue);
  std::vector<std::string> ids;
  int rc = DB::DashCate::Host.List(ids);
  // A return of 2 is treated like 0, which leaves whatever ids were listed, possibly none.
  if (rc != 0 && rc != 2) return kErrRepoRecord;
  for (const auto& id : ids) {
    Json::Value obj;
    // One unreadable host record does not fail the call. The host is left out of the map, and in
    // List its repositories then simply lack the "host" member.
    if (DB::Dashboard(DB::DashCate::Host, id).Get(obj, K::object) != 0) continue;
    Json::Value h(Json::objectValue);
    h["host_id"] = id;
    h["hostname"] = Text(obj, K::hostname);
    h["management_ip"] = Text(obj, K::management_ip);
    hosts[id] = h;
  }
  return 0;
}

// True for anything stat can reach, directories included. Every failure of stat counts as absent,
// a denied path as much as a missing one.
bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

void GetHostAndVolumeLabel(const std::string& host_id, const std::string& volume_path,
                           std::string& host_label, std::string& volume_label) {
  // The result of the lookup is not checked, since the labels only serve log texts; a failure must
  // not stop the request.
  std::string name;
  UlvoQXC::Utils::GetHostNameById(host_id, name);
  host_label = Bounded(name);
  // Drops the first seven characters, the length of "/volume". "/volume1" has eight, so its label
  // is "1"; a path of seven or fewer has nothing left and gets "X".
  volume_label = volume_path.size() > 7 ? Bounded(volume_path.substr(7)) : "X";
}

void RepoAPI::Create(APIRequest* request, APIResponse* response) {
  CreateParams p;
  if (!ReadCreateParams(request, response, true, p)) return;
  if (NameConflict(p.name, response) != 0) return;
  std::string host_label, volume_label;
  GetHostAndVolumeLabel(p.host_id, p.volume_path, host_label, volume_label);
  SendCreate(request, response, p, host_label, volume_label,
             "The storage [%s] has been successfully created on the host [%s].");
}

// Wipes the volume with one request and then creates the repository with a second one, both sent
// to the same host. The checks on parameters and name come first, so a taken name is refused while
// the existing data is still there.
void RepoAPI::ForceCreate(APIRequest* request, APIResponse* response) {
  CreateParams p;
  if (!ReadCreateParams(request, response, true, p)) return;
  if (NameConflict(p.name, response) != 0) return;
  std::string host_label, volume_label;
  GetHostAndVolumeLabel(p.host_id, p.volume_path, host_label, volume_label);

  UlvoDRCore::Request rq = RepoRequest("force_clean");
  rq.addParam("volume", p.volume_path);
  UlvoQXC::Sender sender;
  sender.setHost(p.host_id);
  UlvoDRCore::Response reply = SendLogged(sender, rq);
  // Creation is tried only after the cleaning has succeeded. Past this point the old data is gone,
  // even if the create request that follows fails.
  if (!reply.isSuccess()) {
    if (reply.getErrCode() == 507) {
      AnswerIncompatible(request, response, kOpCreate);
      return;
    }
    UlvoQXC::ClusterLogAdd(request->GetLoginUserName(), UlvoQXC::kClusterLogError,
                           "Failed to create storage from the volume [%s] on the host [%s] "
                           "because existing data cannot be deleted.",
                           volume_label.c_str(), host_label.c_str());
    response->SetError(kErrRepoCreate, Json::Value());
    return;
  }
  SendCreate(request, response, p, host_label, volume_label,
             "The storage [%s] has been successfully created on the host [%s] and all existing "
             "data has been deleted.");
}

// Differs from Create in that a single "import" request takes over the data on the volume and
// makes the repository. It is also more lenient about the optional parameters, which it drops when
// their type is wrong.
void RepoAPI::ImportCreate(APIRequest* request, APIResponse* response) {
  CreateParams p;
  if (!ReadCreateParams(request, response, false, p)) return;
  if (NameConflict(p.name, response) != 0) return;
  std::string host_label, volume_label;
  GetHostAndVolumeLabel(p.host_id, p.volume_path, host_label, volume_label);

  // Carries no host_id, unlike the create request; the host is chosen by the sender alone.
  UlvoDRCore::Request rq = RepoRequest("import");
  rq.addParam("volume", p.volume_path);
  rq.addParam("name", p.name);
  AddOptional(rq, p);
  UlvoQXC::Sender sender;
  sender.setHost(p.host_id);
  UlvoDRCore::Response reply = SendLogged(sender, rq);
  const std::string& user = request->GetLoginUserName();
  if (reply.isSuccess()) {
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogInfo,
                           "The storage [%s] has been successfully created on the host [%s] and "
                           "all existing data has been imported.",
                           p.name.c_str(), host_label.c_str());
    response->SetSuccess(Json::Value());
    return;
  }
  if (reply.getErrCode() == 507) {
    AnswerIncompatible(request, response, kOpCreate);
    return;
  }
  UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                         "Failed to create storage and import existing data from the volume [%s] "
                         "on the host [%s].",
                         volume_label.c_str(), host_label.c_str());
  response->SetError(kErrRepoCreate, Json::Value());
}

// Asks the repository's host to delete it and, if that fails for a reason not singled out below,
// tries once more on this host. Once either attempt has worked, the permission settings for the
// repository are cleared.
void RepoAPI::Delete(APIRequest* request, APIResponse* response) {
  auto host = request->GetAndCheckString("host_id", ULVO::PARAM_REQUIRED,
                                         UlvoQXC::Utils::IsNotEmpty);
  auto repo = request->GetAndCheckString("repo_id", ULVO::PARAM_REQUIRED,
                                         UlvoQXC::Utils::IsNotEmpty);
  auto reserve = request->GetAndCheckBool("reserve_repo_data", ULVO::PARAM_OPTIONAL);
  if (host.IsInvalid() || repo.IsInvalid() || reserve.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  const std::string host_id = host.Get();
  const std::string repo_id = repo.Get();
  const std::string& user = request->GetLoginUserName();
  std::string host_name, repo_name;
  // Both names are looked up before the deletion because the log lines need them, and afterwards
  // the repository's record may no longer be there.
  UlvoQXC::Utils::GetHostNameById(host_id, host_name);
  UlvoTalvenor::GetRepoNameById(repo_id, repo_name);

  UlvoDRCore::Request rq = RepoRequest("delete");
  rq.addParam("repo_id", repo_id);
  // The flag is always sent; when the request leaves it out, it goes as false.
  rq.addParam("reserve_repo_data", reserve.Get(false));
  UlvoQXC::Sender sender;
  sender.setHost(host_id);
  UlvoDRCore::Response reply = SendLogged(sender, rq);
  bool done = reply.isSuccess();
  if (!done) {
    if (reply.getErrCode() == 507) {
      AnswerIncompatible(request, response, kOpDelete);
      return;
    }
    // Guests are still running on the storage. This is a final refusal, so it returns before the
    // second attempt below, which would ask this host to delete storage in use.
    if (reply.getErrCode() == 707) {
      UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                             "Failed to delete the storage [%s] because there are some operating "
                             "virtual machines using this storage.",
                             repo_name.c_str());
      response->SetError(kErrRepoBusy, Json::Value());
      return;
    }
    const std::string local_id = DB::DBLocalhostID();
    // The same request is repeated locally, for example when the other host cannot be reached. If
    // the repository's host is this one, a repeat would only ask the same host again.
    if (host_id != local_id) {
      talvenor::Log(LOG_ERR,
                    "%s:%d Failed to send repo delete to host[%s], try to delete it on local "
                    "host[%s].",
                    kFile, __LINE__, talvenor::LogText(host_id).c_str(),
                    talvenor::LogText(local_id).c_str());
      reply.clear();
      UlvoQXC::Sender local = UlvoQXC::Sender::localhost();
      reply = SendLogged(local, rq);
      done = reply.isSuccess();
      if (!done && reply.getErrCode() == 507) {
        AnswerIncompatible(request, response, kOpDelete);
        return;
      }
    }
  }
  if (!done) {
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                           "Failed to delete the storage [%s] on the host [%s].",
                           repo_name.c_str(), host_name.c_str());
    response->SetError(kErrRepoDelete, Json::Value());
    return;
  }
  // Runs only after the deletion has worked. A failure is logged but does not change the answer,
  // since the repository itself is already gone.
  if (UlvoQXC::gaResourceDelete(K::repository, repo_id) < 0) {
    talvenor::Log(LOG_ERR,
                  "%s:%d Failed to delete permission settings of repo[%s] from all advanced user.",
                  kFile, __LINE__, talvenor::LogText(repo_id).c_str());
  }
  UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogInfo,
                         "The storage [%s] has been successfully deleted.", repo_name.c_str());
  response->SetSuccess(Json::Value());
}

void RepoAPI::Set(APIRequest* request, APIResponse* response) {
  // The edit goes to this host, not to the one that holds the repository; the request has no
  // host_id parameter to address another.
  UlvoQXC::Sender sender = UlvoQXC::Sender::localhost();
  auto repo = request->GetAndCheckString("repo_id", ULVO::PARAM_REQUIRED,
                                         UlvoQXC::Utils::IsNotEmpty);
  auto name = request->GetAndCheckString("name", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  auto limit = request->GetAndCheckInt("soft_limit", ULVO::PARAM_OPTIONAL);
  auto notify = request->GetAndCheckBool("enable_lower_notify", ULVO::PARAM_OPTIONAL);
  if (repo.IsInvalid() || name.IsInvalid() || limit.IsInvalid() || notify.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  std::string old_name;
  if (UlvoTalvenor::GetRepoNameById(repo.Get(), old_name) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get repo original name.", kFile, __LINE__);
    // A dash stands in for the unknown name in the log lines. It also makes the next comparison
    // treat the given name as a new one, so the conflict check runs.
    old_name.assign(1, '-');
  }
  // An unchanged name skips the conflict check, so an edit of the limit alone is not held up by
  // the name the repository already has.
  const bool renamed = name.Get() != old_name;
  if (renamed && NameConflict(name.Get(), response) != 0) return;

  UlvoDRCore::Request rq = RepoRequest("edit");
  rq.addParam("repo_id", repo.Get());
  rq.addParam("name", name.Get());
  if (limit.IsSet()) rq.addParam("soft_limit", limit.Get());
  if (notify.IsSet()) rq.addParam("enable_lower_notify", notify.Get());
  UlvoDRCore::Response reply = SendLogged(sender, rq);
  const std::string& user = request->GetLoginUserName();
  if (reply.isSuccess()) {
    if (renamed) {
      UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogInfo,
                             "The storage [%s] has been successfully edited and renamed to [%s].",
                             old_name.c_str(), name.Get().c_str());
    } else {
      UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogInfo,
                             "The storage [%s] has been successfully edited.", old_name.c_str());
    }
    response->SetSuccess(Json::Value());
    return;
  }
  if (reply.getErrCode() == 507) {
    AnswerIncompatible(request, response, kOpEdit);
    return;
  }
  UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError, "Failed to edit the storage [%s].",
                         old_name.c_str());
  response->SetError(kErrRepoEdit, Json::Value());
}

void RepoAPI::CheckEmpty(APIRequest* request, APIResponse* response) {
  auto host = request->GetAndCheckString("host_id", ULVO::PARAM_REQUIRED,
                                         UlvoQXC::Utils::IsNotEmpty);
  auto volume = request->GetAndCheckString("volume_path", ULVO::PARAM_REQUIRED,
                                           UlvoQXC::Utils::IsNotEmpty);
  if (host.IsInvalid() || volume.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  UlvoDRCore::Request rq = RepoRequest("check_empty");
  rq.addParam("volume", volume.Get());
  UlvoQXC::Sender sender;
  sender.setHost(host.Get());
  // Sent without SendLogged because a successful reply that lacks "is_empty" is a failure here
  // too. Both cases are logged together further down.
  UlvoDRCore::Response reply = sender.process(rq);
  if (reply.isSuccess() && reply.hasDataField("is_empty")) {
    Json::Value data(Json::objectValue);
    const Json::Value v = reply.getDataField("is_empty");
    // JsonCpp throws when asBool is called on a text or an array, hence the test. A reply of 1
    // reads as true, while a value that cannot be converted reads as false, so an unclear reply
    // does not declare a volume empty.
    data["is_empty"] = v.isConvertibleTo(Json::booleanValue) ? v.asBool() : false;
    response->SetSuccess(data);
    return;
  }
  LogBadResponse(kFile, __LINE__, reply, rq);
  // An incompatible version gets the same code as elsewhere but no cluster log line, as this
  // request only asks a question.
  response->SetError(reply.getErrCode() == 507 ? kErrUpgrading : kErrRepoEdit, Json::Value());
}

// Fills `out` from the repository, host and state records and then from the host's live volume
// data. If a record cannot be read, `out` is left untouched; if only the volume data is missing,
// it already holds the stored fields although the result is false. List depends on that partial
// result.
bool GetRepoJson(const std::string& repo_id, Json::Value& out) {
  Json::Value obj, host;
  std::string state;
  if (DB::Dashboard(DB::DashCate::Repository, repo_id).Get(obj, K::object) != 0 ||
      !obj.isObject()) {
    return false;
  }
  const std::string host_id = Text(obj, K::host_id);
  if (DB::Dashboard(DB::DashCate::Host, host_id).Get(host, K::object) != 0 || !host.isObject()) {
    return false;
  }
  if (DB::Dashboard(DB::DashCate::Repository, repo_id).Get(state, K::state) != 0) return false;
  std::string status, type;
  UlvoTalvenor::GetStateType(UlvoTalvenor::kStateRepo, state, status, type);
  out["name"] = obj[K::name];
  out["host_name"] = host[K::hostname];
  out["volume_path"] = obj[K::location_volume];
  out["repo_id"] = repo_id;
  out["host_id"] = obj[K::host_id];
  out["status"] = status;
  out["status_type"] = type;
  out["soft_limit"] = obj[K::soft_limit];
  out["hard_limit"] = obj["hard_limit"];
  // Added only when the record has it, so its absence shows in the answer. The limits, in
  // contrast, come out as null when the record lacks them.
  if (obj.isMember(K::enable_lower_notify)) out["enable_lower_notify"] = obj[K::enable_lower_notify];

  Json::Value params(Json::objectValue), info;
  params["volume_path"] = obj[K::location_volume];
  // The size figures are not taken from the records read above. This lookup comes last so that the
  // stored fields are in place even if it fails.
  if (!UlvoTalvenor::GetVolumeInfo(host_id, params, info)) return false;
  const Json::Value& vol = info["volume"];
  out["size"] = vol["size_total_byte"];
  // Converted only for the subtraction; "size" above keeps the form it was delivered in. A total
  // of "1000" with "400" free gives used "600". An unreadable total counts as 0 and leads to "0".
  const uint64_t total = U64(vol["size_total_byte"]);
  const uint64_t free_bytes = U64(vol["size_free_byte"]);
  // A volume reporting more free than total bytes shows nothing used.
  out["used"] = std::to_string(total >= free_bytes ? total - free_bytes : 0);
  out["raid_type"] = vol.isMember("raid_type") ? vol["raid_type"] : Json::Value("");
  return true;
}

// Returns an entry for every listed repository, including those whose details cannot be read.
// Store failures that affect the whole list end the request, while trouble with one repository
// only leaves gaps in its entry.
void RepoAPI::List(APIRequest* request, APIResponse* response) {
  // Read once, so that is_freeze and the status of the entries below agree within one answer.
  const bool ready = UlvoTalvenor::IsDashboardReady();
  auto additional = request->GetAndCheckArray("additional", ULVO::PARAM_OPTIONAL,
                                              UlvoQXC::Utils::IsJsonStringArray);
  if (additional.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  std::vector<std::string> ids;
  int rc = DB::DashCate::Repository.List(ids);
  if (rc != 0 && rc != 2) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list repos", kFile, __LINE__);
    response->SetError(kErrRepoRecord, Json::Value());
    return;
  }
  Json::Value data(Json::objectValue);
  data["is_freeze"] = !ready || UlvoQXC::QXCIsIncompatibleUpgrading() == 1;
  data["repos"] = Json::Value(Json::arrayValue);
  // Returns before the hosts are asked about migration, which would be of no use without
  // repositories.
  if (ids.empty()) {
    response->SetSuccess(data);
    return;
  }

  bool check_migrate = false;
  if (additional.IsSet()) {
    for (const auto& v : additional.Get()) {
      if (v.asString() == "check_stor_migrate") check_migrate = true;
    }
  }
  std::map<std::string, int> migrate;  // host id -> non-zero support value
  // Asking all hosts takes a round trip through the cluster, so it is done only on request.
  if (check_migrate) {
    UlvoDRCore::Request rq;
    rq.setAPI("ULVO.QXC.Guest");
    rq.setVersion(1);
    rq.setMethod("check_stor_migrate");
    UlvoQXC::MultiResponse replies = UlvoQXC::MultiSender::allHosts().process(rq);
    for (const auto& host : replies.getHostList()) {
      UlvoDRCore::Response r = replies.getResponse(host);
      // A host that does not answer gets no entry in the map. Its repositories then look the same
      // as those of a host that reported 0: no reason is given.
      if (!r.isSuccess() || !r.hasData()) continue;
      Json::Value v = r.getDataField("stor_migrate_support");
      if (v.isInt() && v.asInt() != 0) migrate[host] = v.asInt();
    }
  }
  Json::Value hosts;
  if (int err = HostResources(hosts); err != 0) {
    response->SetError(err, Json::Value());
    return;
  }
  for (const auto& id : ids) {
    Json::Value entry(Json::objectValue);
    // Set beforehand so that the key exists, as null, even when GetRepoJson fails before writing
    // anything.
    entry["host_id"] = Json::Value();
    // The result is ignored on purpose of the listing: a repository whose record or volume cannot
    // be read is still shown, with the fields that could be filled.
    GetRepoJson(id, entry);
    // Overrides the stored state, because while the dashboard is not ready that state is not
    // presented as the current one.
    if (!ready) {
      entry["status"] = "freeze";
      entry["status_type"] = "error";
    }
    const std::string host_id = entry["host_id"].isString() ? entry["host_id"].asString() : "";
    if (hosts.isMember(host_id)) entry["host"] = hosts[host_id];
    auto m = migrate.find(host_id);
    if (m != migrate.end()) {
      // Translates the host's value into the reason shown to the caller: 1803 becomes 2002, 1804
      // becomes 2006 and 1801 becomes 2003. Any other value that is not 0 adds no reason.
      if (m->second == 1803) entry["migrate_unavail_reason"] = 2002;
      if (m->second == 1804) entry["migrate_unavail_reason"] = 2006;
      if (m->second == 1801) entry["migrate_unavail_reason"] = 2003;
    }
    data["repos"].append(entry);
  }
  response->SetSuccess(data);
}

void RepoAPI::Get(APIRequest* request, APIResponse* response) {
  auto repo = request->GetAndCheckString("repo_id", ULVO::PARAM_REQUIRED,
                                         UlvoQXC::Utils::IsNotEmpty);
  if (repo.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  const std::string repo_id = repo.Get();
  Json::Value out(Json::objectValue);
  // Stricter than List: details that cannot be completed, the live volume data included, end the
  // request with an error.
  if (!GetRepoJson(repo_id, out)) {
    response->SetError(kErrRepoRecord, Json::Value());
    return;
  }
  out["guests"] = Json::Value(Json::arrayValue);
  std::map<std::string, Json::Value> guests;
  Json::Value obj;
  // The records of all guests are read in one go and filtered below by repository. The
  // repository's own record is read again because GetRepoJson does not hand it out.
  if (UlvoQXC::CategoryObjects(DB::DashCate::Guest, guests) != 0 ||
      DB::Dashboard(DB::DashCate::Repository, repo_id).Get(obj, K::object) != 0) {
    response->SetError(kErrRepoRecord, Json::Value());
    return;
  }
  const std::string host_id = Text(obj, K::host_id);
  for (const auto& [gid, g] : guests) {
    if (Text(g, K::repository_id) != repo_id) continue;
    Json::Value usage(Json::objectValue);
    // The result is not checked. For a guest without figures the two sizes become empty texts,
    // which keeps "unknown" apart from a usage of 0.
    UlvoTalvenor::GetVdiskUsage(gid, host_id, usage);
    Json::Value e(Json::objectValue);
    e["name"] = g[K::name];
    e["total_size"] = usage.isMember("total_size") ? usage["total_size"].asString() : "";
    e["total_used"] = usage.isMember("total_used") ? usage["total_used"].asString() : "";
    out["guests"].append(e);
  }
  response->SetSuccess(out);
}

// Asks one host after another for its internal volumes and keeps those that could take a new
// repository. The same request object is sent to each host; only the sender changes.
void RepoAPI::ListAvailVolume(APIRequest*, APIResponse* response) {
  UlvoDRCore::Request rq;
  rq.setAPI("ULVO.Core.Storage.Volume");
  rq.setVersion(1);
  rq.setMethod("list");
  rq.addParam("offset", 0);
  rq.addParam("limit", -1);
  rq.addParam("location", "internal");
  Json::Value data(Json::objectValue);
  data["volumes"] = Json::Value(Json::arrayValue);

  std::vector<std::string> hosts;
  // Stricter than the listing of repositories: here any return but 0 is an error, and so is an
  // empty list, since without hosts there is nobody to ask.
  if (DB::DashCate::Host.List(hosts) != 0 || hosts.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list all hosts from dashboard.", kFile, __LINE__);
    response->SetError(kErrRepoRecord, Json::Value());
    return;
  }
  // Looked for on the host that runs this handler, not on the one that owns the volume. While the
  // file exists, ext4 volumes are offered as well.
  const std::string ext4_marker = talvenor::RootPath("/tmp/qxc/vol_ext4");
  // A host whose volumes cannot be listed is skipped; when none could be,
  // the empty list would say there are no volumes: an error instead.
  size_t listed = 0;
  for (const auto& host_id : hosts) {
    DB::Dashboard host(DB::DashCate::Host, host_id);
    Json::Value host_obj;
    // A store record that cannot be read ends the whole request, unlike a host that does not
    // answer, which is only skipped.
    if (host.Get(host_obj, K::object) != 0) {
      response->SetError(kErrRepoRecord, Json::Value());
      return;
    }
    std::vector<std::string> used;
    // Tested first so that a host without a repositories entry passes with an empty `used` list
    // and is not mistaken for a failed listing.
    if (host.Exist(K::repositories) == 0) {
      std::vector<std::string> repos;
      if (host.Ls(K::repositories, repos) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get repositories on host[%s].", kFile, __LINE__,
                      talvenor::LogText(host_id).c_str());
        response->SetError(kErrRepoRecord, Json::Value());
        return;
      }
      for (const auto& rid : repos) {
        Json::Value robj;
        // This cannot be skipped: without the record its volume would be missing from `used`, and
        // a volume that already carries a repository would be offered as free.
        if (DB::Dashboard(DB::DashCate::Repository, rid).Get(robj, K::object) != 0) {
          talvenor::Log(LOG_ERR, "%s:%d Failed to get object of repository[%s].", kFile, __LINE__,
                        talvenor::LogText(rid).c_str());
          response->SetError(kErrRepoRecord, Json::Value());
          return;
        }
        used.push_back(Text(robj, K::location_volume));
      }
    }
    UlvoQXC::Sender sender;
    sender.setHost(host_id);
    UlvoDRCore::Response reply = sender.process(rq);
    if (!reply.isSuccess() || !reply.hasDataField("volumes")) {
      LogBadResponse(kFile, __LINE__, reply, rq);
      continue;
    }
    // Counts hosts that answered, not volumes found. A host whose volumes are all taken still
    // counts, so the final answer can be a genuine empty list.
    ++listed;
    const Json::Value volumes = reply.getDataField("volumes");
    if (!volumes.isArray()) continue;
    for (const auto& v : volumes) {
      if (!v.isObject()) continue;
      if (UlvoTalvenor::IsContain(used, Text(v, "volume_path"))) continue;
      // Only an explicit true leaves the volume out; a missing flag, or one of another type,
      // counts as writable.
      if (v["readonly"].isBool() && v["readonly"].asBool()) continue;
      const std::string fs = Text(v, "fs_type");
      // btrfs passes at once and ext4 only with the marker file, which is tested anew for each
      // ext4 volume. Any other file system is skipped, as is a volume that does not name one.
      if (fs != "btrfs" && !(fs == "ext4" && FileExists(ext4_marker))) continue;
      Json::Value e(Json::objectValue);
      e["host_name"] = host_obj.isObject() ? host_obj[K::hostname] : Json::Value();
      e["host_id"] = host_id;
      e["volume_path"] = v["volume_path"];
      e["size"] = v["size_total_byte"];
      e["free_size"] = v["size_free_byte"];
      e["fs_type"] = v["fs_type"];
      data["volumes"].append(e);
    }
  }
  if (listed == 0) {
    talvenor::Log(LOG_ERR, "%s:%d No host listed its volumes (%zu asked).", kFile, __LINE__,
                  hosts.size());
    response->SetError(kErrRepoRecord, Json::Value());
    return;
  }
  response->SetSuccess(data);
}

// Finds out what stands in the way of deleting the given repositories. The first pass picks those
// that can be used, later ones look for guests, images and ISO files that depend on them, and the
// end answers with one group of names. Failures of the store end the request early, as does a
// running replication.
void RepoAPI::CheckDeletable(APIRequest* request, APIResponse* response) {
  auto repos_param = request->GetAndCheckArray("repos", ULVO::PARAM_REQUIRED);
  if (repos_param.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  const Json::Value repos = repos_param.Get();
  Json::Value accepted(Json::arrayValue);
  std::map<std::string, std::string> names;  // repository id -> name
  std::set<std::string> busy, in_use;
  bool is_replica_exist = false;
  std::vector<std::string> iso_running, iso_warn;

  // First pass: which repositories are usable, and their replication plans.
  // An element that is not an object reads as empty members.
  for (const auto& e : repos) {
    const std::string repo_id = Text(e, "repo_id");
    std::string state;
    if (DB::Dashboard(DB::DashCate::Repository, repo_id).Get(state, K::state) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get state of repository [%s]", kFile, __LINE__,
                    talvenor::LogText(repo_id).c_str());
      response->SetError(kErrRepoRecord, Json::Value());
      return;
    }
    // A repository in such a state is left out of the replication, guest and image checks, so
    // these cannot block its removal. The ISO check further down still covers it.
    if (state == UlvoQXC::State::Repo::inaccessible || state == UlvoQXC::State::Repo::crashed) {
      continue;
    }
    std::string host_id;
    if (UlvoQXC::RepoHostGet(repo_id, host_id) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get host id of repository [%s]", kFile, __LINE__,
                    talvenor::LogText(repo_id).c_str());
      response->SetError(kErrRepoRecord, Json::Value());
      return;
    }
    Json::Value host;
    if (DB::Dashboard(DB::DashCate::Host, host_id).Get(host, K::object) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get object of host [%s]", kFile, __LINE__,
                    talvenor::LogText(host_id).c_str());
      response->SetError(kErrRepoRecord, Json::Value());
      return;
    }
    // Treated like a broken repository: with its host down, it does not enter `accepted`.
    if (!UlvoQXC::Utils::isHostAlive(Text(host, K::management_ip), 1, 3)) continue;
    accepted.append(e);
    std::vector<std::string> protections;
    if (UlvoQXC::ReplicaIdsGetByRepo(repo_id, protections) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to list protect ids of repo [%s].", kFile, __LINE__,
                    talvenor::LogText(repo_id).c_str());
      response->SetError(kErrRepoRecord, Json::Value());
      return;
    }
    std::vector<std::string> plans;
    for (const auto& pid : protections) {
      UlvoQXC::ReplicaMetaProxy proxy(pid);
      // Only protections whose plan names a target repository are counted. One whose plan cannot
      // be loaded is passed over without an error.
      if (proxy.Init({UlvoQXC::ReplicaMetaProxy::kPlan}) &&
          proxy.Get(UlvoQXC::ReplicaMetaProxy::kPlan).isMember(K::dr_repo_id)) {
        plans.push_back(pid);
      }
    }
    if (!plans.empty()) {
      // Anything but 0 refuses the whole request at once, a negative return as well, and the
      // remaining repositories are no longer examined.
      if (UlvoQXC::ReplicaSyncTaskNum(plans) != 0) {
        response->SetError(kErrRepoSyncing, Json::Value());
        return;
      }
      // Recorded even when nothing is being transferred: a repository that has replication plans
      // counts as in use.
      in_use.insert(repo_id);
      is_replica_exist = true;
    }
  }

  // Second pass: the accepted ids must be UUIDs.
  for (const auto& e : accepted) {
    const std::string repo_id = Text(e, "repo_id");
    if (!UlvoQXC::Utils::isUUID(repo_id)) {
      talvenor::Log(LOG_ERR, "%s:%d Bad parameters, [%s] is not a valid UUID.", kFile, __LINE__,
                    talvenor::LogText(repo_id).c_str());
      talvenor::Log(LOG_ERR, "%s:%d Failed to get repo id name map by repos [%s]", kFile,
                    __LINE__, talvenor::LogText(talvenor::JsonToString(accepted), 4096).c_str());
      response->SetError(kErrBadParam, Json::Value());
      return;
    }
    // The name comes from the request, not from the store, and is used only to word the answer.
    // From here on, the keys of this map define which repositories the guest and image checks look
    // at.
    names[repo_id] = Text(e, "name");
  }

  // Every guest record in one read of the store.
  std::map<std::string, Json::Value> guests;
  if (UlvoQXC::CategoryObjects(DB::DashCate::Guest, guests) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list guests", kFile, __LINE__);
    response->SetError(kErrRepoRecord, Json::Value());
    return;
  }
  for (const auto& [gid, g] : guests) {
    const std::string rid = Text(g, K::repository_id);
    if (names.count(rid) == 0) continue;
    // A state value of 0, or one that is missing or not a whole number, counts as not operating
    // and makes the repository merely in use. With 1, for example, it is busy. One repository may
    // land in both sets through different guests; the order at the end lets busy win.
    const bool operating = g[K::statevalue].isIntegral() && g[K::statevalue].asInt64() != 0;
    (operating ? busy : in_use).insert(rid);
  }

  Json::Value images;
  if (UlvoQXC::GuestImageList(images) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list all images", kFile, __LINE__);
    response->SetError(kErrRepoRecord, Json::Value());
    return;
  }
  for (const auto& img : images) {
    // The field is searched as text, so it does not matter whether the ids are keys or values or
    // how deep they are nested. This relies on the UUID check above: ids of equal, fixed form
    // cannot be found as a part of one another.
    const std::string text = talvenor::JsonToString(img[K::repos]);
    for (const auto& [rid, unused] : names) {
      if (text.find(rid) != std::string::npos) in_use.insert(rid);
    }
  }

  // ISO images of every requested repository, skipped ones included; a
  // repository the first pass left out is named by its element's own name.
  for (const auto& e : repos) {
    const std::string repo_id = Text(e, "repo_id");
    // Looked up with find because names[repo_id] would add an entry for a repository that the
    // first pass had left out.
    auto mapped = names.find(repo_id);
    const std::string name = mapped != names.end() ? mapped->second : Text(e, "name");
    std::vector<std::string> isos;
    if (UlvoQXC::GetISOsIDByRepoID(repo_id, isos) < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get ISO files from Repo [%s]", kFile, __LINE__,
                    talvenor::LogText(repo_id).c_str());
      response->SetError(kErrRepoRecord, Json::Value());
      return;
    }
    // One sweep over the ISOs: `state` 1 counts running guests, 0 all.
    // 1: a guest counted; 0: none; -1: stop with this element; -2: failed.
    auto sweep = [&](int state) -> int {
      for (const auto& iso : isos) {
        // Tested for each ISO before its guests are counted, since a count of running guests means
        // little while some are neither on nor off. The sweep then ends with -1, even if later
        // ISOs have not been looked at.
        if (UlvoQXC::AllGuestsMountISOAreOnOff(iso) <= 0) {
          talvenor::Log(LOG_ERR, "%s:%d Some guests mounted by ISO [%s] are not on or off", kFile,
                        __LINE__, talvenor::LogText(iso).c_str());
          return -1;
        }
        std::vector<std::string> ids;
        int n = UlvoQXC::GetGuestsIDByISOID(iso, state, ids);
        if (n < 0) {
          talvenor::Log(LOG_ERR,
                        state == 1 ? "%s:%d Failed to get running guests infos from ISO files [%s]"
                                   : "%s:%d Failed to get guests infos from ISO files [%s]",
                        kFile, __LINE__, talvenor::LogText(iso).c_str());
          return -2;
        }
        if (n > 0) return 1;
      }
      return 0;
    };
    // Running guests are sought across all ISOs before the others are counted. If the first ISO is
    // mounted by a stopped guest and the second by a running one, this sweep passes the first with
    // 0 and finds the second. A single sweep over all guests would stop at the first and miss the
    // more serious case.
    int r = sweep(1);
    if (r == -2) {
      response->SetError(kErrRepoRecord, Json::Value());
      return;
    }
    if (r == 1) {
      iso_running.push_back(name);
      // A repository reported as running needs no second sweep, so it appears in one of the two
      // ISO lists at most.
      continue;
    }
    if (r == -1) continue;
    r = sweep(0);
    if (r == -2) {
      response->SetError(kErrRepoRecord, Json::Value());
      return;
    }
    if (r == 1) iso_warn.push_back(name);
  }

  auto names_of = [&](const std::set<std::string>& ids) {
    std::vector<std::string> out;
    // Every id in the two sets belongs to an accepted repository and so has an entry in `names`;
    // the lookup therefore adds nothing. This holds only after the second pass has filled the map.
    for (const auto& id : ids) out.push_back(names[id]);
    return UlvoQXC::Utils::join(out, ", ");
  };
  Json::Value data(Json::objectValue);
  // Only the first group that applies is reported. With one repository busy and another holding an
  // ISO of a running guest, the answer names just the busy one, and the other shows up once that
  // is resolved.
  if (!busy.empty()) {
    data["repos"] = names_of(busy);
    response->SetError(kErrRepoBusy, data);
  } else if (!iso_running.empty()) {
    data["repos"] = UlvoQXC::Utils::join(iso_running, ", ");
    response->SetError(kErrRepoIsoRunning, data);
  } else if (!in_use.empty()) {
    data["repos"] = names_of(in_use);
    // Tells whether any of the examined repositories has replication plans; it does not say which
    // of the names listed it refers to.
    data["is_replica_exist"] = is_replica_exist;
    if (!iso_warn.empty()) data["repos_iso_warn"] = UlvoQXC::Utils::join(iso_warn, ", ");
    response->SetError(kErrRepoInUse, data);
  } else if (!iso_warn.empty()) {
    // Shares its code with the case above, but has no "repos" member: only stopped guests that
    // mount ISO files from these repositories were found.
    data["repos_iso_warn"] = UlvoQXC::Utils::join(iso_warn, ", ");
    response->SetError(kErrRepoInUse, data);
  } else {
    response->SetSuccess(Json::Value());
  }
}

}  // namespace TalvenorWebAPI
