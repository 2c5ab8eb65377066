/*
 * Moves, clones and resets guests, and tells callers whether a guest can be moved, powered on or
 * placed on a host. Move and Clone check the request and the guest, then start a background task;
 * its wrapper body reads the parameters and records again, sends a start request to a host, polls
 * the remote task and turns its end code into a cluster log line and an answer. Reset does its one
 * remote call within the request. CheckMove and CheckPoweron report a blocked guest as a success
 * with "available" false and a reason, and keep errors for bad parameters, refused callers and
 * failed lookups.
 */
#include "Guest/guest_action.h"

#include <syslog.h>

#include <chrono>
#include <cmath>
#include <regex>
#include <set>
#include <vector>

#include "Guest/guest.h"
#include "Utils/front_core.h"
#include "Utils/road.h"
#include "guestlib/front/front_storage.h"
#include "guestlib/front/guest_action.h"
#include "guestlib/front/rights.h"
#include "guestlib/records/guest.h"
#include "guestlib/instance/guest_ops.h"
#include "qxc/cluster/membership.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/migration/migrate.h"
#include "qxc/peer/poll.h"
#include "qxc/peer/sender.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace TalvenorWebAPI {
namespace GuestAPI {
namespace Action {
namespace {

namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;
using ULVO::APIRequest;
using ULVO::APIResponse;
using UlvoQXC::kClusterLogError;
using UlvoQXC::kClusterLogInfo;

constexpr char kFile[] = "Guest/GuestAction";
// Written when a remote host answers 507, with the refused operation filled in; the caller then
// gets 407.
constexpr char kIncompatible[] =
    "Incompatible operation [%s]. Please upgrade to a compatible NXO version and try again.";
// Takes the guest's name first and the host's second, as kMigrated does. Both are plain strings,
// so swapped arguments would compile and only show in the log.
constexpr char kMigrateFailed[] = "Failed to migrate the virtual machine [%s] to the host [%s].";
// Serves both ways of changing a host: the end of a live migration and the direct record change
// that Move makes for a guest that is off.
constexpr char kMigrated[] =
    "The virtual machine [%s] has been successfully migrated to the host [%s].";
// Used both when the start request is refused and when the remote task ends with a code that has
// no line of its own.
constexpr char kStorFailed[] =
    "Failed to migrate storage of the virtual machine [%s] to repository [%s].";
// The default clone failure line: for a start request that fails with anything but 507, and for
// end codes without a row in kCloneFailures.
constexpr char kCloneRwFailed[] =
    "Failed to clone the virtual machine [%s] due to internal read/write error.";
// Seconds of status reads failing in a row after which a live migration
// whose guest still reads as moving is given up (host setting).
constexpr int kLiveMigratePollTimeoutDefault = 600;

// Logs the refusal and answers 409. The line comes in as a parameter because __LINE__ used here
// would name this helper and not the handler that refused. Returning void lets a handler leave
// with "return NotPermitted(...)".
void NotPermitted(const APIRequest* request, APIResponse* response, const std::string& guest_id,
                  int line) {
  talvenor::Log(LOG_ERR, "%s:%d Action on guest[%s] is not allowed from user[%s]", kFile, line,
                guest_id.c_str(), talvenor::LogText(request->GetLoginUserName()).c_str());
  response->SetError(409, Json::Value());
}

// The lookup's result is ignored on purpose of use: the name only fills log lines, so a failed
// lookup must not stop an operation. Do not base a decision on this value.
std::string GuestName(const std::string& guest_id) {
  std::string name;
  UlvoTalvenor::GetGuestNameById(guest_id, name);
  return name;
}

// Like GuestName, for log text only; a failed lookup is not reported to the caller.
std::string HostName(const std::string& host_id) {
  std::string name;
  UlvoQXC::Utils::GetHostNameById(host_id, name);
  return name;
}

// Like GuestName, for log text only.
std::string RepoName(const std::string& repo_id) {
  std::string name;
  UlvoTalvenor::GetRepoNameById(repo_id, name);
  return name;
}

// Starts a task of group "admin" that stays after its end.
void StartTask(APIRequest* request, APIResponse* response, const char* prefix,
               void (*body)(APIRequest*, APIResponse*, void*)) {
  StartKeptTask(request, response, "admin", prefix, body);
}

// Reads a byte or block counter of a task status. A missing, negative or non-numeric member counts
// as 0, which the progress methods take as "total not known yet" and so do not divide by.
uint64_t U64(const Json::Value& v) {
  if (v.isUInt64()) return v.asUInt64();
  if (v.isIntegral() && v.asLargestInt() > 0) return static_cast<uint64_t>(v.asLargestInt());
  return 0;
}

// The range is tested before asInt because jsoncpp throws when a value does not fit an int. A
// missing member, a text or a number such as 3000000000 gives `def`.
int IntOr(const Json::Value& v, int def) {
  return v.isIntegral() && v.asLargestInt() >= INT32_MIN && v.asLargestInt() <= INT32_MAX
             ? v.asInt()
             : def;
}

}  // namespace

// ---------------------------------------------------------------- progress

namespace Progress {

// Turns the step counters into a whole percentage, rounded down: step 1 of 3 gives 1 * 100 / 3 =
// 33. Returns false and leaves `progress` alone while the counters are missing, so the caller can
// tell "nothing known" from 0 percent.
bool LiveMigrate(const Json::Value& status, int& progress) {
  const Json::Value& cur = status["steps_current"];
  const Json::Value& total = status["steps_total"];
  if (!cur.isIntegral() || !total.isIntegral()) return false;
  const long long t = total.asLargestInt();
  // A total of 0 would divide by zero in the next step.
  if (t <= 0) return false;
  progress = static_cast<int>(cur.asLargestInt() * 100 / t);
  return true;
}

// Maps the remote step to a fixed band: step 0 is 5, step 1 (the disk copy) runs from 5 to 85,
// step 2 is 90 and step 3 is 95. With 50 of 200 copied in step 1, 50 / 200 * 100 * 4 / 5 = 20,
// plus 5 gives 25. The value stays below 100 because the end is told by the task's end code. A
// missing or other step returns false and leaves `progress` alone.
bool StorMigrate(const Json::Value& status, int& progress) {
  switch (IntOr(status["steps_current"], -1)) {
    case 0:
      progress = 5;
      return true;
    case 1: {
      const uint64_t t = U64(status["migrate_disk_total"]);
      // The total may not be published yet when the copy step begins. Staying at 5, the value of
      // step 0, avoids a division by zero and a jump in the figure.
      if (t == 0) {
        progress = 5;
        return true;
      }
      const double p = static_cast<double>(U64(status["migrate_disk_progress"]));
      progress = static_cast<int>(std::trunc(p / static_cast<double>(t) * 100.0 * 4.0 / 5.0)) + 5;
      return true;
    }
    case 2:
      progress = 90;
      return true;
    case 3:
      progress = 95;
      return true;
    default:
      return false;
  }
}

// Percentage over a whole series of `count` copies while copy `index` (from 0) is being made. One
// copy runs from 20 to 90 on its own scale, and each finished copy adds 100 before the division.
// For index 1 of 4 with half the data copied: 50 * 7 / 10 + 20 = 55, then (55 + 100) / 4 = 38.
int Clone(const Json::Value& status, int index, int count) {
  int copy = 20;
  // Up to step 2, and while the total is still 0, the copy counts as 20, the same value at which
  // the data copy starts, so the figure does not fall back.
  if (IntOr(status["steps_current"], 0) > 2) {
    const uint64_t t = U64(status["clone_disk_total"]);
    if (t != 0) {
      const double p = static_cast<double>(U64(status["clone_disk_progress"]));
      const int percent = static_cast<int>(std::trunc(p / static_cast<double>(t) * 100.0));
      copy = percent * 7 / 10 + 20;
    }
  }
  // Keeps the division below defined for a count of 0 or less.
  if (count < 1) count = 1;
  return static_cast<int>((static_cast<long long>(copy) + static_cast<long long>(index) * 100) /
                          count);
}

}  // namespace Progress

// Takes `name` itself when it is free, else the first free name with a higher number at its end.
// With "web" taken the next try is "web-1"; with "web-3" and "web-4" taken, "web-3" leads to
// "web-5". Returns false, with `chosen` untouched, when 999 numbers in a row are taken.
bool ChooseCloneName(const std::string& name, const std::vector<std::string>& taken,
                     std::string& chosen) {
  std::string stem = name;
  int start = 0;
  static const std::regex kTail("(.*)-([0-9]+)$", std::regex::ECMAScript);
  std::smatch m;
  // The first group is greedy, so only the last number is split off: "a-1-2" becomes stem "a-1"
  // and number 2. Without such a tail the whole name is the stem and the numbers start from 1.
  if (std::regex_search(name, m, kTail)) {
    stem = m[1].str();
    UlvoQXC::Utils::stoi(m[2].str(), start);  // a number that does not fit leaves 0
  }
  // A set, because up to 999 candidates are looked up in a list that holds every guest name.
  const std::set<std::string> names(taken.begin(), taken.end());
  if (names.count(name) == 0) {
    chosen = name;
    return true;
  }
  // The number in the name can be as large as 2147483647, so the sum is made in long long; in int,
  // adding k would overflow.
  for (long long k = 1; k <= 999; ++k) {
    std::string candidate = stem + "-" + std::to_string(static_cast<long long>(start) + k);
    if (names.count(candidate) == 0) {
      chosen = candidate;
      return true;
    }
  }
  return false;
}

// -------------------------------------------------------------------- move

void wrapperLiveMigrate(APIRequest* request, APIResponse* response, void* /*arg*/) {
  // Body of the "talvenor_guest_move" task, which Move starts for a running guest. It asks the
  // guest's present host to start the migration, follows the remote task and publishes its
  // percentage. The parameters are read without validators here because Move has checked them
  // before starting the task.
  const std::string type = request->GetAndCheckString("type").Get();
  const std::string guest_id = request->GetAndCheckString("guest_id").Get();
  const std::string host_id = request->GetAndCheckString("host_id").Get();

  Json::Value rec;
  // The record is read again since the task runs after Move's own checks, and the guest may have
  // changed host or state in between. The state read here decides which host gets the request.
  if (DB::Dashboard(DB::DashCate::Guest, guest_id).Get(rec, K::object) != 0 || !rec.isObject() ||
      !rec.isMember(K::host_id) || !rec.isMember(K::is_general_vm) || !rec.isMember(K::state)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get guest[%s] object.", kFile, __LINE__,
                  guest_id.c_str());
    response->SetError(403, Json::Value());
    return;
  }
  const std::string current = rec[K::host_id].isString() ? rec[K::host_id].asString() : "";
  if (current.empty() || !rec[K::state].isIntegral()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get host_id or state of guest[%s].", kFile, __LINE__,
                  guest_id.c_str());
    response->SetError(403, Json::Value());
    return;
  }
  // Move starts this body only for type "host"; the test keeps it from migrating anything under
  // another type.
  if (type != "host") {
    talvenor::Log(LOG_ERR, "%s:%d Unsupported migrate type: %s.", kFile, __LINE__,
                  talvenor::LogText(type).c_str());
    response->SetError(401, Json::Value());
    return;
  }
  const std::string guest_name = GuestName(guest_id);
  const std::string host_name = HostName(host_id);
  // A guest that stopped meanwhile is moved by the local host.
  const bool online = UlvoQXC::Utils::IsGuestStateOnline(rec[K::state].asInt());
  // The task id returned below belongs to this host, so the polling has to ask the same one; keep
  // the two uses together.
  const std::string target = online ? current : UlvoQXC::DB::DBLocalhostID();

  UlvoDRCore::Request rq = MakeRequest("ULVO.QXC.Guest", 1, "migrate_start");
  rq.addParam("guest_id", guest_id);
  rq.addParam("host_id", host_id);
  UlvoQXC::Sender sender(target);
  UlvoDRCore::Response reply = sender.process(rq);
  const Json::Value task_id = reply.getDataField("task_id");
  // A success without a usable task id is treated as a failure, because there would be nothing to
  // poll.
  if (!reply.isSuccess() || !task_id.isString() || task_id.asString().empty()) {
    LogBadResponse(kFile, __LINE__, reply, rq);
    // Code 0 stands for a success that brought no task id. It matches neither special code below
    // and so ends in the general 908 answer.
    const int code = reply.isSuccess() ? 0 : reply.getErrCode();
    if (code == 507) {
      UlvoQXC::ClusterLogAddOnlyFromUser(request, kClusterLogError, kIncompatible,
                                         "migrate virtual machine");
      response->SetError(407, Json::Value());
    } else if (code == 932) {
      UlvoQXC::ClusterLogAddOnlyFromUser(
          request, kClusterLogError,
          "Failed to edit the virtual machine [%s] due to failure when updating iso images.",
          guest_name.c_str());
      response->SetError(930, Json::Value());
    } else {
      UlvoQXC::ClusterLogAddOnlyFromUser(request, kClusterLogError, kMigrateFailed,
                                         guest_name.c_str(), host_name.c_str());
      response->SetError(908, Json::Value());
    }
    return;
  }

  // `v` starts at the default so that a setting which holds no number leaves 600 s in force. This
  // relies on stoi leaving its output alone when it cannot read the text, as ChooseCloneName does.
  const int give_up_after = [] {
    int v = kLiveMigratePollTimeoutDefault;
    UlvoQXC::Utils::stoi(UlvoQXC::HostSetting("live_migrate_poll_timeout", ""), v);
    return v;
  }();
  using Clock = std::chrono::steady_clock;
  // Start of the current run of failed status reads (none while reads work).
  bool failing = false;
  // Has a meaning only while `failing` is true. A steady clock is used so that setting the system
  // time can neither stretch nor cut short the wait.
  Clock::time_point failing_since;

  // Called with each status that could be read. Clearing `failing` first, even when the status
  // holds no counters, makes the time limit count one unbroken run of failures and not their sum.
  auto progress = [&](Json::Value& status) {
    failing = false;  // a status came through
    int p = 0;
    // Before the remote task has published its counters there is nothing
    // to reckon: publish nothing for that status.
    if (!Progress::LiveMigrate(status, p)) return 0;
    Json::Value out(Json::objectValue);
    out["progress"] = p;
    response->SetSuccess(out);
    return 0;
  };
  // Judges the code of a poll. Codes other than a failed read pass through unchanged. A failed
  // read is no proof that the migration failed, so the guest's record is asked: 0 goes on polling,
  // -1 stops. With the default limit, failures seen 0 s and 599 s after the first one go on, and
  // one at 600 s stops.
  auto check = [&](int code) {
    if (code != UlvoQXC::Utils::kPollReadFailed) return code;
    const Clock::time_point now = Clock::now();
    // Only the first failure of a run sets the start time; setting it on each failure would keep
    // the limit from being reached.
    if (!failing) {
      failing = true;
      failing_since = now;
    }
    Json::Value again;
    int rc = DB::Dashboard(DB::DashCate::Guest, guest_id).Get(again, K::object);
    // Code 2 means that the record is gone, so the polling stops at once and does not wait for the
    // time limit.
    if (rc == 2) {
      talvenor::Log(LOG_ERR, "%s:%d Guest[%s] is no longer exist, polling process stop.", kFile,
                    __LINE__, guest_id.c_str());
      return -1;
    }
    const bool timed_out = now - failing_since >= std::chrono::seconds(give_up_after);
    // An unreadable record says nothing about the guest, so it is only logged and the time limit
    // below decides. A readable record whose state is no longer "migrating" stops the polling
    // straight away.
    if (rc != 0 || !again.isObject() || !again.isMember(K::state)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get guest[%s] object", kFile, __LINE__,
                    guest_id.c_str());
    } else if (!again[K::state].isIntegral() ||
               again[K::state].asInt() != UlvoQXC::kGuestMigrating) {
      talvenor::Log(LOG_ERR, "%s:%d Guest[%s] state is not moving, polling process stop.", kFile,
                    __LINE__, guest_id.c_str());
      return -1;
    }
    // The record says moving (or cannot be read) but the migrating host
    // has not answered for too long: it is gone, stop waiting.
    if (timed_out) {
      talvenor::Log(LOG_ERR,
                    "%s:%d Status of guest[%s] migration unreadable for %d s, polling "
                    "process stop.",
                    kFile, __LINE__, guest_id.c_str(), give_up_after);
      return -1;
    }
    return 0;
  };
  // No result is asked for (nullptr), since a live migration is judged by its end code alone.
  int rc = UlvoQXC::Utils::PollTaskWait(target, task_id.asString(), nullptr, 1, progress, check);
  if (rc == 0) {
    UlvoQXC::ClusterLogAddOnlyFromUser(request, kClusterLogInfo, kMigrated, guest_name.c_str(),
                                       host_name.c_str());
    // Replaces the last published percentage, so the final answer carries no data.
    response->SetSuccess(Json::Value());
    return;
  }
  talvenor::Log(LOG_ERR, "%s:%d Failed to migrate guest[%s], errCode[%d]", kFile, __LINE__,
                guest_id.c_str(), rc);
  // Codes 923 and 943 have their own log line and answer; any other end is reported as a general
  // failure with 908.
  if (rc == 923) {
    UlvoQXC::ClusterLogAddOnlyFromUser(request, kClusterLogError,
                                       "Failed to perform live migration of the virtual machine "
                                       "[%s] because other virtual machine is under live "
                                       "migration.",
                                       guest_name.c_str());
    response->SetError(16000, Json::Value());
  } else if (rc == 943) {
    UlvoQXC::ClusterLogAddOnlyFromUser(request, kClusterLogError,
                                       "Failed to perform live migration of the virtual machine "
                                       "[%s] because the virtual machine is suspended.",
                                       guest_name.c_str());
    response->SetError(945, Json::Value());
  } else {
    UlvoQXC::ClusterLogAddOnlyFromUser(request, kClusterLogError, kMigrateFailed,
                                       guest_name.c_str(), host_name.c_str());
    response->SetError(908, Json::Value());
  }
}

void wrapperStorMigrate(APIRequest* request, APIResponse* response, void* /*arg*/) {
  // Body of the "talvenor_guest_stor_migrate" task, which moves the disks of a guest that is off
  // to another repository. For type "both" Move has already changed the guest's host when this
  // starts, and nothing here turns that back, so a failure leaves the guest on the new host with
  // its disks in the old repository.
  const std::string user = request->GetLoginUserName();
  const std::string guest_id =
      request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID).Get();
  const std::string repo_id =
      request->GetAndCheckString("repo_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID).Get();

  Json::Value guest, src, dst;
  if (DB::Dashboard(DB::DashCate::Guest, guest_id).Get(guest, K::object) != 0 ||
      !guest.isObject()) {
    response->SetError(403, Json::Value());
    return;
  }
  // A record without a repository gives an empty id, which cannot equal the checked `repo_id` and
  // is then refused by the isUUID test below.
  const std::string src_repo =
      guest[K::repository_id].isString() ? guest[K::repository_id].asString() : "";
  if (src_repo == repo_id) {
    response->SetSuccess(Json::Value());  // the disks are there already
    return;
  }
  // The id is tested before it is used as a dashboard key; the order of these terms matters
  // because evaluation stops at the first that holds.
  if (!UlvoQXC::Utils::isUUID(src_repo) ||
      DB::Dashboard(DB::DashCate::Repository, src_repo).Get(src, K::object) != 0 ||
      !src.isObject() ||
      DB::Dashboard(DB::DashCate::Repository, repo_id).Get(dst, K::object) != 0 ||
      !dst.isObject()) {
    response->SetError(403, Json::Value());
    return;
  }
  const std::string guest_name = guest[K::name].asString();
  const std::string repo_name = dst[K::name].asString();
  const std::string src_host = src[K::host_id].isString() ? src[K::host_id].asString() : "";
  // The request goes to the host of the source repository, where the disks are now, and not to
  // that of the destination. The local host takes it when the repository's record names no host.
  UlvoQXC::Sender sender =
      src_host.empty() ? UlvoQXC::Sender::localhost() : UlvoQXC::Sender(src_host);

  UlvoDRCore::Request rq = MakeRequest("ULVO.QXC.Guest", 1, "stor_migrate_start");
  rq.addParam("guest_id", guest_id);
  rq.addParam("repo_id", repo_id);
  UlvoDRCore::Response reply = sender.process(rq);
  const Json::Value task_id = reply.getDataField("task_id");
  // As in wrapperLiveMigrate, a success without a task id is a failure. It gets 2000, and only a
  // real 507 gets the upgrade line.
  if (!reply.isSuccess() || !task_id.isString() || task_id.asString().empty()) {
    if (!reply.isSuccess() && reply.getErrCode() == 507) {
      UlvoQXC::ClusterLogAdd(user, kClusterLogError, kIncompatible, "change VM's repository");
      response->SetError(407, Json::Value());
    } else {
      UlvoQXC::ClusterLogAdd(user, kClusterLogError, kStorFailed, guest_name.c_str(),
                             repo_name.c_str());
      response->SetError(2000, Json::Value());
    }
    return;
  }

  Json::Value result;  // null until a status reached the callback
  auto progress = [&](Json::Value& status) {
    int p = 0;
    // A status with an unknown step leaves `result` as it was, so the last good percentage is
    // published again and does not vanish from the answer.
    if (Progress::StorMigrate(status, p)) result["progress"] = p;
    response->SetSuccess(result);
    return 0;
  };
  int rc = UlvoQXC::Utils::PollTaskWait(src_host, task_id.asString(), nullptr, 1, progress,
                                        UlvoQXC::Utils::PollTaskErrHandler);
  if (rc == 0) {
    UlvoQXC::ClusterLogAdd(user, kClusterLogInfo,
                           "The virtual machine [%s] has successfully migrated to the repository "
                           "[%s].",
                           guest_name.c_str(), repo_name.c_str());
    // A success is an answer even when no status reached the callback.
    response->SetSuccess(result);
    return;
  }
  // The source host refuses guests that have snapshots; this gets its own answer, 2004, so the
  // caller can tell it from a failed copy.
  if (rc == 1802) {
    UlvoQXC::ClusterLogAdd(user, kClusterLogError,
                           "Failed to migrate storage of the virtual machine [%s] because the "
                           "number of snapshots isn't zero.",
                           guest_name.c_str());
    response->SetError(2004, Json::Value());
    return;
  }
  UlvoQXC::ClusterLogAdd(user, kClusterLogError, kStorFailed, guest_name.c_str(),
                         repo_name.c_str());
  response->SetError(2000, Json::Value());
}

void Move(APIRequest* request, APIResponse* response) {
  // Starts or makes a move of type "host", "repo" or "both". The checks run from parameters to
  // rights, HA group and guest state, and nothing is changed before all have passed. A running
  // guest can only change host, through the live migration task. For a guest that is off, the host
  // is changed in its record at once and the disks, if asked for, are moved by the storage task.
  auto type = request->GetAndCheckString("type", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  auto guest = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID);
  auto host = request->GetAndCheckString("host_id", ULVO::PARAM_OPTIONAL, UlvoQXC::Utils::isUUID);
  auto repo = request->GetAndCheckString("repo_id", ULVO::PARAM_OPTIONAL, UlvoQXC::Utils::isUUID);
  // An optional id that is absent passes here; it is invalid only when given and malformed. Which
  // of the two ids is required depends on the type and is tested below.
  if (type.IsInvalid() || guest.IsInvalid() || host.IsInvalid() || repo.IsInvalid())
    return AnswerBadParameters(kFile, __LINE__, request, response);
  const std::string& t = type.Get();
  const std::string& guest_id = guest.Get();
  const std::string host_id = host.Get("");
  const std::string repo_id = repo.Get("");

  bool ha_check = true;
  if (t == "host") {
    if (host_id.empty()) {
      talvenor::Log(LOG_ERR, "%s:%d Bad parameters (missing host_id). request: %s", kFile, __LINE__,
                    ParamsText(request).c_str());
      response->SetError(401, Json::Value());
      return;
    }
  } else if (t == "repo") {
    if (repo_id.empty()) {
      talvenor::Log(LOG_ERR, "%s:%d Bad parameters (missing repo_id). request: %s", kFile, __LINE__,
                    ParamsText(request).c_str());
      response->SetError(401, Json::Value());
      return;
    }
    // A plain repository move leaves the host as it is, so the HA group matters only when the
    // caller sent a host along.
    ha_check = !host_id.empty();
  } else if (t == "both") {
    if (host_id.empty() || repo_id.empty()) {
      talvenor::Log(LOG_ERR, "%s:%d Bad parameters (missing host_id or repo_id). request: %s",
                    kFile, __LINE__, ParamsText(request).c_str());
      response->SetError(401, Json::Value());
      return;
    }
  } else {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters (invalid type[%s]), request: %s", kFile, __LINE__,
                  talvenor::LogText(t).c_str(), ParamsText(request).c_str());
    response->SetError(401, Json::Value());
    return;
  }
  if (!UlvoTalvenor::IsAdminOrAdvancedUser(request) ||
      !UlvoTalvenor::IsGuestPermitted(request, guest_id))
    return NotPermitted(request, response, guest_id, __LINE__);

  if (ha_check) {
    // -1 is a failed lookup (403) and -2 a host outside the guest's HA group (401). Any other
    // value lets the move go on, which includes guests without such a limit.
    int ha = UlvoQXC::haCheckInHostList(guest_id, host_id);
    if (ha == -1) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to check if host[%s] is in guest[%s]'s ha_group.", kFile,
                    __LINE__, host_id.c_str(), guest_id.c_str());
      response->SetError(403, Json::Value());
      return;
    }
    if (ha == -2) {
      talvenor::Log(LOG_ERR, "%s:%d Guest[%s] has enalbed HA, can't move to non HA dst host[%s]",
                    kFile, __LINE__, guest_id.c_str(), host_id.c_str());
      response->SetError(401, Json::Value());
      return;
    }
  }
  int state = 0;
  if (UlvoQXC::vgConfStateGet(guest_id, state) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get states of guest[%s]", kFile, __LINE__,
                  guest_id.c_str());
    response->SetError(403, Json::Value());
    return;
  }
  const bool running = state == UlvoQXC::kGuestRunning;
  // Only a running guest or one that is off can be moved. Other states, such as a migration
  // already under way, answer 413.
  if (!running && state != UlvoQXC::kGuestOff) {
    talvenor::Log(LOG_ERR, "%s:%d Wrong VM status: [%d]", kFile, __LINE__, state);
    response->SetError(413, Json::Value());
    return;
  }
  // The storage task works on guests that are off, so "repo" and "both" are refused here for a
  // running one.
  if (running && t != "host") {
    talvenor::Log(LOG_ERR, "%s:%d Try to do storage migrate when guest is running", kFile,
                  __LINE__);
    response->SetError(413, Json::Value());
    return;
  }
  // From here on the guest is known to be off. The direct record change below must not be reached
  // for a running guest, whose host changes only through the migration.
  if (running) return StartTask(request, response, "talvenor_guest_move", wrapperLiveMigrate);

  if (t == "host" || t == "both") {
    // Changes the host only while the record still says the guest is off:
    // a guest powered on meanwhile stays where it runs.
    if (UlvoQXC::vgConfHostSet(guest_id, host_id) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to set guest [%s] to host [%s]", kFile, __LINE__,
                    guest_id.c_str(), host_id.c_str());
      response->SetError(403, Json::Value());
      return;
    }
    UlvoQXC::ClusterLogAdd(request->GetLoginUserName(), kClusterLogInfo, kMigrated,
                           GuestName(guest_id).c_str(), HostName(host_id).c_str());
    // A host move is complete with the record change and needs no task; "both" goes on to the
    // disks.
    if (t == "host") {
      response->SetSuccess(Json::Value());
      return;
    }
  }
  // Reached by "repo" and by "both", the latter with the host already changed and logged.
  StartTask(request, response, "talvenor_guest_stor_migrate", wrapperStorMigrate);
}

void CheckMove(APIRequest* request, APIResponse* response) {
  // Tells whether a guest can be moved live. The tests stop at the first obstacle, except for
  // mounted images and USB devices, which are both looked at so that the caller can list them
  // together. Many obstacles also leave a cluster log line, which is why the caller's right to the
  // guest is checked first.
  auto guest = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID);
  auto by_ha = request->GetAndCheckBool("called_by_ha", ULVO::PARAM_OPTIONAL);
  if (guest.IsInvalid() || by_ha.IsInvalid())
    return AnswerBadParameters(kFile, __LINE__, request, response);
  const std::string& guest_id = guest.Get();
  const bool called_by_ha = by_ha.Get(false);
  // The answer writes cluster-log lines in the caller's name.
  if (!UlvoTalvenor::IsGuestPermitted(request, guest_id))
    return NotPermitted(request, response, guest_id, __LINE__);

  Json::Value out(Json::objectValue);
  // Sends `out` as it stands at the time of the call, so members added to it earlier, such as
  // "unmounted_item", go out with the answer.
  auto answer = [&](bool available, const std::string& reason) {
    out["available"] = available;
    out["reason"] = reason;
    response->SetSuccess(out);
  };
  Json::Value hosts;
  if (int rc = UlvoTalvenor::GetAllHosts(hosts); rc != 0) {
    response->SetError(rc, Json::Value());
    return;
  }
  // With a single host there is no destination, whatever the state of the guest.
  if (hosts.size() < 2) return answer(false, "live_move_only_one_host");
  int state = 0;
  if (UlvoQXC::vgConfStateGet(guest_id, state) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get states of guest[%s]", kFile, __LINE__,
                  guest_id.c_str());
    response->SetError(403, Json::Value());
    return;
  }
  // The tests below concern live migration only; a guest that is not online needs none of them.
  if (!UlvoQXC::Utils::IsGuestStateOnline(state)) return answer(true, "");

  const std::string guest_name = GuestName(guest_id);
  std::vector<std::string> nics;
  if (UlvoQXC::vgConfNicGet(guest_id, nics) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get vnics of guest[%s]", kFile, __LINE__,
                  guest_id.c_str());
    response->SetError(403, Json::Value());
    return;
  }
  for (const auto& nic_id : nics) {
    Json::Value nic;
    // A card whose record lacks "prefer_sriov" counts as unreadable and ends in 403, because
    // taking it as "no" could let an SR-IOV guest through.
    if (!UlvoQXC::Utils::isUUID(nic_id) ||
        DB::Dashboard(DB::DashCate::vNic, nic_id).Get(nic, K::object) != 0 || !nic.isObject() ||
        !nic.isMember(K::prefer_sriov)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get info of vnic[%s] from dashboard.", kFile,
                    __LINE__, talvenor::LogText(nic_id).c_str());
      response->SetError(403, Json::Value());
      return;
    }
    if (nic[K::prefer_sriov].isBool() && nic[K::prefer_sriov].asBool()) {
      UlvoQXC::ClusterLogAddOnlyFromUser(request, kClusterLogError,
                                         "Failed to perform live migration of the virtual machine "
                                         "[%s] because SR-IOV is active.",
                                         guest_name.c_str());
      return answer(false, "sriov_enabled");
    }
  }
  // Counts the guest's disks whose mode is in the loop-mount set. A negative count is a failed
  // lookup, and a single such disk blocks the live move.
  int loop = UlvoQXC::vDiskCountByMode(guest_id, UlvoQXC::kModeSetLoopMount, false);
  if (loop < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get number of tcm loop mount disks of guest[%s].",
                  kFile, __LINE__, guest_id.c_str());
    response->SetError(403, Json::Value());
    return;
  }
  if (loop > 0) {
    UlvoQXC::ClusterLogAddOnlyFromUser(request, kClusterLogError,
                                       "Failed to perform live migration of the virtual machine "
                                       "[%s] because there are some non-VirtIO hard drives.",
                                       guest_name.c_str());
    return answer(false, "loop_mount_disk_enabled");
  }
  int check = 0;
  // Two results: `rc` tells whether the check could be made at all, `check` what it found. Only
  // the first is answered as an error.
  if (int rc = UlvoTalvenor::CheckGuestRepoCap(guest_id, check); rc != 0) {
    response->SetError(rc, Json::Value());
    return;
  }
  if (check != UlvoTalvenor::kRepoUsable) {
    std::string repo_id;
    // The result is not tested because the repository's name only fills the log lines below.
    UlvoQXC::vgConfRepoIdGet(guest_id, repo_id);
    const std::string repo_name = RepoName(repo_id);
    if (check == UlvoTalvenor::kRepoUnavailable) {
      UlvoQXC::ClusterLogAddOnlyFromUser(request, kClusterLogError,
                                         "Failed to perform live migration of the virtual machine "
                                         "[%s] because the storage [%s] is unavailable.",
                                         guest_name.c_str(), repo_name.c_str());
      return answer(false, "repo_unhealthy");
    }
    if (check == UlvoTalvenor::kRepoConnectionFull) {
      UlvoQXC::ClusterLogAddOnlyFromUser(
          request, kClusterLogError,
          "Failed to perform live migration of the virtual machine [%s] because the number of "
          "virtual disks on the storage [%s] has reached the limit.",
          guest_name.c_str(), repo_name.c_str());
      return answer(false, "repo_connection_full");
    }
    // A finding without a branch of its own still blocks the move and is passed on by number, as
    // in "unknown[7]".
    return answer(false, "unknown[" + std::to_string(check) + "]");
  }
  // A call made by HA stops here, so mounted images and USB devices do not count against the move.
  if (called_by_ha) return answer(true, "");

  bool available = true;
  std::string reason;
  // The ISO images, then the USB devices: any still mounted blocks the move.
  struct Mounted {
    // Fills the list with the ids of one kind of slot; a negative return is a failed lookup. Both
    // readers share this signature, which lets one loop serve them.
    int (*get)(const std::string&, std::vector<std::string>&);
    const char* what;  // as logged
    const char* item;  // as answered
  };
  for (const Mounted& m : {Mounted{UlvoQXC::vgConfIsoImagesGet, "isos", "unmounted_item_iso"},
                           Mounted{UlvoQXC::vgConfUsbGet, "usbs", "unmounted_item_usb"}}) {
    std::vector<std::string> items;
    if (m.get(guest_id, items) < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get %s of guest[%s]", kFile, __LINE__, m.what,
                    guest_id.c_str());
      response->SetError(403, Json::Value());
      return;
    }
    for (const auto& item : items) {
      // The text "unmounted" marks an empty slot; anything else in the list is in use.
      if (item == "unmounted") continue;
      reason = "unmounted";
      out["unmounted_item"].append(m.item);
      available = false;
      // Leaves only the inner loop, so each kind is named once and the next kind is still looked
      // at. A guest with two images and one USB device gets ["unmounted_item_iso",
      // "unmounted_item_usb"].
      break;
    }
  }
  answer(available, reason);
}

// ------------------------------------------------------------------- clone

void wrapperClone(APIRequest* request, APIResponse* response, void* /*arg*/) {
  // Body of the "talvenor_guest_clone" task. It makes the copies one after another: choose a name,
  // start the clone on the repository's host, wait for its end, then give the copy the permissions
  // of its source. A failed copy ends the series, and the copies finished before it stay.
  const std::string guest_id = request->GetAndCheckString("guest_id").Get();
  const std::string name = request->GetAndCheckString("name").Get();
  auto num = request->GetAndCheckInt("clone_num", ULVO::PARAM_OPTIONAL);
  const int clone_num = num.Get(1);
  const std::string user = request->GetLoginUserName();

  Json::Value guest, repo;
  if (DB::Dashboard(DB::DashCate::Guest, guest_id).Get(guest, K::object) != 0 ||
      !guest.isObject()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get guest[%s] object.", kFile, __LINE__,
                  guest_id.c_str());
    response->SetError(403, Json::Value());
    return;
  }
  const std::string repo_id =
      guest[K::repository_id].isString() ? guest[K::repository_id].asString() : "";
  if (!UlvoQXC::Utils::isUUID(repo_id) ||
      DB::Dashboard(DB::DashCate::Repository, repo_id).Get(repo, K::object) != 0 ||
      !repo.isObject()) {
    response->SetError(403, Json::Value());
    return;
  }
  // The host of the repository does the copying, not the host that the guest is assigned to, so a
  // repository without a host cannot be cloned from.
  const std::string host = repo[K::host_id].isString() ? repo[K::host_id].asString() : "";
  if (host.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get host_id of repo[%s] in guest[%s].", kFile, __LINE__,
                  repo_id.c_str(), guest_id.c_str());
    response->SetError(403, Json::Value());
    return;
  }
  const std::string src_name = GuestName(guest_id);
  // A count of 0 or less asks for nothing and is answered as a success, before any remote call.
  if (clone_num < 1) {
    response->SetSuccess(Json::Value());
    return;
  }

  Json::Value progress_obj(Json::objectValue);
  bool rights_failed = false;
  for (int i = 0; i < clone_num; ++i) {
    // A new object for each copy, so that the "guest_id" of an earlier copy cannot be taken for
    // that of this one.
    Json::Value result;
    auto progress = [&](Json::Value& status) {
      // Uses the position in the series, so the percentage goes on from one copy to the next and
      // does not start again at 20.
      progress_obj["progress"] = Progress::Clone(status, i, clone_num);
      response->SetSuccess(progress_obj);
      return 0;
    };

    std::string chosen;
    std::vector<std::string> names;
    bool named = false;
    // The names are read anew for each copy because the copies just made now occupy some. Three
    // clones named "web" become "web", "web-1" and "web-2" when all of these are free.
    if (UlvoQXC::Utils::GetNameList(DB::DashCate::Guest, {}, names) != 0)
      talvenor::Log(LOG_ERR, "%s:%d Failed to get all guest name list", kFile, __LINE__);
    else
      named = ChooseCloneName(name, names, chosen);
    if (!named) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get valid guest name when cloning VM[%d].", kFile,
                    __LINE__, i);
      response->SetError(916, Json::Value());
      return;
    }

    UlvoDRCore::Request rq = MakeRequest("ULVO.QXC.Guest", 1, "clone_start");
    rq.addParam("guest_id", guest_id);
    rq.addParam("name", chosen);
    UlvoQXC::Sender sender(host);
    UlvoDRCore::Response reply = sender.process(rq);
    const Json::Value task_id = reply.getDataField("task_id");
    // A refused start ends the whole series: 407 with the upgrade line for 507, else 916, also for
    // a success that lacks a task id.
    if (!reply.isSuccess() || !task_id.isString() || task_id.asString().empty()) {
      LogBadResponse(kFile, __LINE__, reply, rq);
      int code = 916;
      if (!reply.isSuccess() && reply.getErrCode() == 507) {
        UlvoQXC::ClusterLogAdd(user, kClusterLogError, kIncompatible, "clone virtual machine");
        code = 407;
      } else {
        UlvoQXC::ClusterLogAdd(user, kClusterLogError, kCloneRwFailed, src_name.c_str());
      }
      talvenor::Log(LOG_ERR,
                    "%s:%d Failed to send clone start webapi when cloning VM[%d], "
                    "err[%d].",
                    kFile, __LINE__, i, code);
      response->SetError(code, Json::Value());
      return;
    }

    // Unlike the migrations, a clone asks for the task's result, since the id of the new guest
    // comes back in it.
    int rc = UlvoQXC::Utils::PollTaskWait(host, task_id.asString(), &result, 1, progress,
                                          UlvoQXC::Utils::PollTaskErrHandler);
    if (rc != 0) {
      // The remote codes with a line and answer of their own; any other is
      // a failed copy.
      static constexpr struct {
        int rc;
        const char* line;
        int code;
      } kCloneFailures[] = {
          {410,
           "Failed to clone the virtual machine [%s] because the number of iSCSI LUN has "
           "reached the system limit.",
           411},
          {903, "Failed to clone the virtual machine [%s] due to network configuration error.",
           917},
          {904,
           "Failed to clone the virtual machine [%s] because the virtual disk cannot be created.",
           918},
      };
      // The defaults hold unless a row of the table matches: an end code of 903 gives its network
      // line and 917, while an unlisted code keeps the read/write line and 916.
      const char* line = kCloneRwFailed;
      int code = 916;
      for (const auto& f : kCloneFailures) {
        if (f.rc != rc) continue;
        line = f.line;
        code = f.code;
      }
      UlvoQXC::ClusterLogAdd(user, kClusterLogError, line, src_name.c_str());
      response->SetError(code, Json::Value());
      return;
    }
    UlvoQXC::ClusterLogAdd(user, kClusterLogInfo,
                           "The virtual machine [%s] has been successfully cloned from the "
                           "virtual machine [%s].",
                           chosen.c_str(), src_name.c_str());
    const std::string new_id = result["guest_id"].isString() ? result["guest_id"].asString() : "";
    // Gives the new guest the permission settings of its source. It can only run after the copy
    // has ended, since the new id is not known before.
    if (UlvoQXC::gaGuestClone(guest_id, new_id) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to clone guest admin [%s]", kFile, __LINE__,
                    new_id.c_str());
      UlvoQXC::ClusterLogAdd(user, kClusterLogError,
                             "Failed to configure permission settings for the virtual machine "
                             "[%s].",
                             chosen.c_str());
      // The copy stays; the series goes on and ends with the failure.
      rights_failed = true;
    }
  }
  // Answered only after the whole series. Code 1005 therefore means that all copies exist but at
  // least one lacks its permission settings.
  if (rights_failed) {
    response->SetError(1005, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

void Clone(APIRequest* request, APIResponse* response) {
  // Checks a clone request and starts the task; the copying and the final choice of names happen
  // in wrapperClone.
  auto guest = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID);
  auto name = request->GetAndCheckString("name", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  auto num = request->GetAndCheckInt("clone_num", ULVO::PARAM_OPTIONAL);
  if (guest.IsInvalid() || name.IsInvalid() || num.IsInvalid())
    return AnswerBadParameters(kFile, __LINE__, request, response);
  const std::string& guest_id = guest.Get();
  if (!UlvoTalvenor::IsAdminOrAdvancedUser(request) ||
      !UlvoTalvenor::IsGuestPermitted(request, guest_id))
    return NotPermitted(request, response, guest_id, __LINE__);
  // Without "clone_num" the caller means this exact name, so a name in use is an error now. With a
  // number given, even 1, the name is a base and wrapperClone adds numbers to get past the taken
  // ones.
  if (!num.IsSet()) {
    int rc = UlvoTalvenor::CheckNameConflict(name.Get(), DB::DashCate::Guest);
    if (rc != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Guest name[%s] conflict.", kFile, __LINE__,
                    talvenor::LogText(name.Get()).c_str());
      response->SetError(rc, Json::Value());
      return;
    }
  }
  int disk_type = UlvoQXC::vgConfDiskTypeGet(guest_id);
  if (disk_type < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get vdisk type of guest[%s].", kFile, __LINE__,
                  guest_id.c_str());
    response->SetError(403, Json::Value());
    return;
  }
  // Guests of other disk types cannot be cloned and get 941, which is distinct from the 403 of a
  // type that could not be read.
  if (disk_type != 1 && disk_type != 2) {
    response->SetError(941, Json::Value());
    return;
  }
  StartTask(request, response, "talvenor_guest_clone", wrapperClone);
}

// ------------------------------------------------------------------- reset

void Reset(APIRequest* request, APIResponse* response) {
  // Resets a guest's system settings through its host and waits for the reply within the request,
  // without a background task. The guest must have a host on record, because that host does the
  // work.
  auto guest = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID);
  if (guest.IsInvalid()) return AnswerBadParameters(kFile, __LINE__, request, response);
  const std::string& guest_id = guest.Get();
  if (!UlvoTalvenor::IsGuestPermitted(request, guest_id))
    return NotPermitted(request, response, guest_id, __LINE__);
  Json::Value rec;
  if (DB::Dashboard(DB::DashCate::Guest, guest_id).Get(rec, K::object) != 0 || !rec.isObject()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get object of guest [%s]", kFile, __LINE__,
                  guest_id.c_str());
    response->SetError(403, Json::Value());
    return;
  }
  const std::string host = rec[K::host_id].isString() ? rec[K::host_id].asString() : "";
  if (host.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get host id of guest [%s]", kFile, __LINE__,
                  guest_id.c_str());
    response->SetError(403, Json::Value());
    return;
  }
  const std::string user = request->GetLoginUserName();
  const std::string guest_name = GuestName(guest_id);
  UlvoDRCore::Request rq = MakeRequest("ULVO.QXC.Guest", 1, "reset");
  rq.addParam("guest_id", guest_id);
  UlvoQXC::Sender sender(host);
  UlvoDRCore::Response reply = sender.process(rq);
  if (reply.isSuccess()) {
    UlvoQXC::ClusterLogAdd(user, kClusterLogInfo,
                           "The system settings of the virtual machine [%s] have been reset to "
                           "default value.",
                           guest_name.c_str());
    response->SetSuccess(Json::Value());
    return;
  }
  LogBadResponse(kFile, __LINE__, reply, rq);
  // Every failure is logged first; 507 then gets the upgrade line and 407, and the rest get 921.
  if (reply.getErrCode() == 507) {
    UlvoQXC::ClusterLogAdd(user, kClusterLogError, kIncompatible, "reset virtual machine");
    response->SetError(407, Json::Value());
    return;
  }
  UlvoQXC::ClusterLogAdd(user, kClusterLogError,
                         "Failed to reset the system settings of the virtual machine [%s].",
                         guest_name.c_str());
  response->SetError(921, Json::Value());
}

// --------------------------------------------------------- power-on check

namespace {

// The first other guest whose vNIC has the MAC address of one of the
// guest's own: 0 with `other_name` ("" when none), negative on failure.
int CheckMacAddr(const std::string& guest_id, std::string& other_name) {
  // An empty name is how "no conflict" is reported, so a value left over from the caller has to go
  // first.
  other_name.clear();
  // The cluster's whole card list is read once and then compared with each of the guest's own
  // cards.
  std::vector<UlvoQXC::tagVNic> all;
  if (UlvoQXC::VNicList(all) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list vnic", kFile, __LINE__);
    return -1;
  }
  std::vector<std::string> nics;
  if (UlvoQXC::vgConfNicGet(guest_id, nics) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get nic id for [%s]", kFile, __LINE__,
                  guest_id.c_str());
    return -1;
  }
  for (const auto& nic_id : nics) {
    Json::Value nic;
    if (UlvoQXC::VNicGet(nic_id, nic) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get vnic [%s]", kFile, __LINE__,
                    talvenor::LogText(nic_id).c_str());
      return -1;
    }
    const std::string mac = nic[K::mac_address].isString() ? nic[K::mac_address].asString() : "";
    for (const auto& other : all) {
      // Cards of the same guest are passed over by guest id, or each card would be in conflict
      // with itself. The addresses are compared as plain text.
      if (other.guest_id == guest_id || other.mac_address != mac) continue;
      // A conflict whose guest cannot be named is returned as a failure; returning 0 with an empty
      // name would read as "no conflict".
      if (UlvoQXC::vgConfNameGet(other.guest_id, other_name) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get guest name [%s]", kFile, __LINE__,
                      talvenor::LogText(other.guest_id).c_str());
        return -1;
      }
      return 0;
    }
  }
  return 0;
}

}  // namespace

void CheckPoweron(APIRequest* request, APIResponse* response) {
  // Tells whether a guest can be powered on, without starting it. It looks at duplicate MAC
  // addresses, the storage, the assigned host and then the images and USB devices that this host
  // must be able to reach. The first three end the check when they fail; the last two are
  // gathered.
  auto guest = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID);
  if (guest.IsInvalid()) return AnswerBadParameters(kFile, __LINE__, request, response);
  const std::string& guest_id = guest.Get();
  if (!UlvoTalvenor::IsGuestPermitted(request, guest_id))
    return NotPermitted(request, response, guest_id, __LINE__);
  const std::string user = request->GetLoginUserName();

  Json::Value out(Json::objectValue);
  auto answer = [&](bool available, const std::string& reason) {
    out["available"] = available;
    out["reason"] = reason;
    response->SetSuccess(out);
  };

  std::string other;
  if (CheckMacAddr(guest_id, other) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d CheckMacAddr failed", kFile, __LINE__);
    response->SetError(403, Json::Value());
    return;
  }
  // The other guest's name goes out with the reason, so the caller can say which guest holds the
  // address.
  if (!other.empty()) {
    out["guest_name"] = other;
    return answer(false, "macaddr_conflict");
  }

  int check = 0;
  if (int rc = UlvoTalvenor::CheckGuestRepoCap(guest_id, check); rc != 0) {
    response->SetError(rc, Json::Value());
    return;
  }
  // The findings and reasons are those of CheckMove, but the log lines speak of power-on; a
  // finding added in one place needs its branch in both.
  if (check != UlvoTalvenor::kRepoUsable) {
    std::string repo_id, guest_name;
    UlvoQXC::vgConfRepoIdGet(guest_id, repo_id);
    UlvoTalvenor::GetGuestNameById(guest_id, guest_name);
    const std::string repo_name = RepoName(repo_id);
    if (check == UlvoTalvenor::kRepoUnavailable) {
      UlvoQXC::ClusterLogAdd(user, kClusterLogError,
                             "Failed to power on the virtual machine [%s] because the storage "
                             "[%s] is unavailable.",
                             guest_name.c_str(), repo_name.c_str());
      return answer(false, "repo_unhealthy");
    }
    if (check == UlvoTalvenor::kRepoConnectionFull) {
      UlvoQXC::ClusterLogAdd(user, kClusterLogError,
                             "Failed to power on the virtual machine [%s] because the number of "
                             "virtual disks on the storage [%s] has reached the limit.",
                             guest_name.c_str(), repo_name.c_str());
      return answer(false, "repo_connection_full");
    }
    return answer(false, "unknown[" + std::to_string(check) + "]");
  }

  std::string host;
  // 0 fills `host`, -1 is a failed lookup and -2 means that no host is assigned. The last is a
  // normal state and is answered as a finding, not as an error.
  int rc = UlvoQXC::vgConfHostGet(guest_id, host);
  if (rc == -1) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get host of guest[%s]", kFile, __LINE__,
                  guest_id.c_str());
    response->SetError(403, Json::Value());
    return;
  }
  if (rc == -2) {
    // A host is chosen at power-on when the cluster selects one.
    if (!UlvoQXC::ClConfAutoSelHostGet()) return answer(false, "host_not_set");
    // The remaining tests all need a known host, so they are left out when one is chosen only at
    // power-on.
    return answer(true, "");
  }
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d unhandled errcode[%d]", kFile, __LINE__, rc);
    response->SetError(403, Json::Value());
    return;
  }
  std::string host_state;
  if (UlvoQXC::QXCHostStateGet(host, host_state) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get host (%s) state.", kFile, __LINE__, host.c_str());
    response->SetError(403, Json::Value());
    return;
  }
  // Must come before the image test below, which sends a request to this host.
  if (host_state == UlvoQXC::State::Host::inaccessible) return answer(false, "host_offline");

  bool available = true;
  std::string reason;
  std::vector<std::string> isos;
  if (UlvoQXC::vgConfIsoImagesGet(guest_id, isos) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get isos of guest[%s]", kFile, __LINE__,
                  guest_id.c_str());
    response->SetError(403, Json::Value());
    return;
  }
  for (const auto& iso : isos) {
    if (iso == "unmounted") continue;
    bool usable = false;
    // A slot holds either a shared-folder path or an image id. Whether a path exists can only be
    // told by the host, so it is asked; for an id, the image's record tells which hosts have it.
    if (UlvoQXC::GuestImageIsValidDsPath(iso)) {
      UlvoDRCore::Request rq = MakeRequest("ULVO.QXC.Guest.Image", 1, "check_iso_exist");
      rq.addParam("ds_file_path", iso);
      UlvoQXC::Sender sender(host);
      UlvoDRCore::Response reply = sender.process(rq);
      const Json::Value avail = reply.getDataField("avail");
      // A failed or malformed reply is logged and counts as "not usable", so the guest is reported
      // as blocked and the request does not fail. An unreadable image record, by contrast, is a
      // 403.
      if (reply.isSuccess() && reply.hasData() && avail.isBool())
        usable = avail.asBool();
      else
        LogBadResponse(kFile, __LINE__, reply, rq);
    } else {
      Json::Value image;
      if (!UlvoQXC::Utils::isUUID(iso) ||
          DB::Dashboard(DB::DashCate::Image, iso).Get(image, K::object) != 0 || !image.isObject() ||
          !image.isMember(K::repos)) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get object of iso image[%s].", kFile, __LINE__,
                      talvenor::LogText(iso).c_str());
        response->SetError(403, Json::Value());
        return;
      }
      // "repos" is an object keyed by host id, so having the key means that the image is present
      // on that host.
      usable = image[K::repos].isObject() && image[K::repos].isMember(host);
    }
    if (!usable) {
      reason = "not_local";
      out["not_local_item"].append("not_local_item_iso");
      available = false;
      // One unusable image is enough. The USB test still runs, so the answer can hold both
      // "not_local_item_iso" and "not_local_item_usb".
      break;
    }
  }
  std::vector<std::string> usbs;
  if (UlvoQXC::vgConfUsbGet(guest_id, usbs) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get usb ids of guest (%s).", kFile, __LINE__,
                  guest_id.c_str());
    response->SetError(403, Json::Value());
    return;
  }
  if (!UlvoQXC::UsbExistInHost(usbs, host)) {
    reason = "not_local";
    out["not_local_item"].append("not_local_item_usb");
    available = false;
  }
  answer(available, reason);
}

// ------------------------------------------------------------ host check

void CheckHostResource(APIRequest* request, APIResponse* response) {
  // Lists the hosts with whether the guest could go there and why or why not. The local host is
  // asked for the raw check of each host; this method adds the HA group, SR-IOV and storage
  // location and turns the failed codes into texts.
  auto guest = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID);
  auto type = request->GetAndCheckString("type", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  if (guest.IsInvalid() || type.IsInvalid())
    return AnswerBadParameters(kFile, __LINE__, request, response);
  const std::string& guest_id = guest.Get();
  const std::string& t = type.Get();

  std::string current;
  // Only -1 is an error. A guest without an assigned host goes on with `current` empty, and the
  // "current_host" test below allows for that.
  if (UlvoQXC::vgConfHostGet(guest_id, current) == -1) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get current host of guest[%s]", kFile, __LINE__,
                  guest_id.c_str());
    response->SetError(403, Json::Value());
    return;
  }
  // The host of the guest's repository, where its disks are; it is marked "best_io" in the list.
  std::string io_host;
  if (UlvoQXC::vgConfRepoHostIdGet(guest_id, io_host) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get best_io host of guest[%s]", kFile, __LINE__,
                  guest_id.c_str());
    response->SetError(403, Json::Value());
    return;
  }
  bool prefers_sriov = false;
  {
    Json::Value rec;
    bool ok = true;
    if (DB::Dashboard(DB::DashCate::Guest, guest_id).Get(rec, K::object) != 0 || !rec.isObject()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get info of guest[%s] from dashboard.", kFile,
                    __LINE__, guest_id.c_str());
      ok = false;
    } else {
      for (const auto& v : rec[K::vnics]) {
        Json::Value nic;
        const std::string nic_id = v.isString() ? v.asString() : "";
        if (!UlvoQXC::Utils::isUUID(nic_id) ||
            DB::Dashboard(DB::DashCate::vNic, nic_id).Get(nic, K::object) != 0 || !nic.isObject()) {
          talvenor::Log(LOG_ERR, "%s:%d Failed to get info of vnic[%s] from dashboard.", kFile,
                        __LINE__, talvenor::LogText(nic_id).c_str());
          ok = false;
          break;
        }
        // One card that prefers SR-IOV is enough, so the remaining cards are not read.
        if (nic[K::prefer_sriov].isBool() && nic[K::prefer_sriov].asBool()) {
          prefers_sriov = true;
          break;
        }
      }
    }
    if (!ok) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get whether guest use sriov", kFile, __LINE__);
      response->SetError(403, Json::Value());
      return;
    }
  }
  int state = 0;
  if (UlvoQXC::vgConfStateGet(guest_id, state) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get state of guest[%s]", kFile, __LINE__,
                  guest_id.c_str());
    response->SetError(403, Json::Value());
    return;
  }
  // "poweron" asks for the boot check whatever the guest's state. For any other type the state
  // decides: an online guest needs the migration check, one that is off the check of its
  // specification.
  const char* check_type = t == "poweron"                              ? "boot"
                           : UlvoQXC::Utils::IsGuestStateOnline(state) ? "migrate"
                                                                       : "spec";
  UlvoDRCore::Request rq = MakeRequest("ULVO.QXC.Guest", 1, "check_host");
  rq.addParam("guest_id", guest_id);
  rq.addParam("check_type", check_type);
  UlvoDRCore::Response reply = UlvoQXC::Sender::localhost().process(rq);
  if (!reply.isSuccess() || !reply.hasData()) {
    LogBadResponse(kFile, __LINE__, reply, rq);
    // 507 becomes 407. Other failures, and a success without data, become 404.
    response->SetError(!reply.isSuccess() && reply.getErrCode() == 507 ? 407 : 404, Json::Value());
    return;
  }
  const Json::Value data = reply.getData();
  Json::Value hosts(Json::arrayValue);
  for (const auto& entry : data) {
    if (!entry.isObject()) continue;
    const std::string host_id = entry["host_id"].isString() ? entry["host_id"].asString() : "";
    Json::Value item(Json::objectValue);
    item["host_id"] = host_id;
    item["status"] = Json::Value(Json::arrayValue);
    Json::Value host_rec;
    if (!UlvoQXC::Utils::isUUID(host_id) ||
        DB::Dashboard(DB::DashCate::Host, host_id).Get(host_rec, K::object) != 0 ||
        !host_rec.isObject()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get object of host[%s].", kFile, __LINE__,
                    talvenor::LogText(host_id).c_str());
      // A host whose record cannot be read is left out of the list, so one bad record does not
      // spoil the answer for the others. The failed HA lookup below is handled in the same way.
      continue;
    }
    const bool host_sriov =
        host_rec[K::support_sriov].isBool() && host_rec[K::support_sriov].asBool();
    bool available = true;
    // For a move the present host is no destination; it is listed as unavailable and needs no
    // further check.
    if (t == "move" && !current.empty() && host_id == current) {
      item["status"].append("current_host");
      available = false;
    } else {
      int ha = UlvoQXC::haCheckInHostList(guest_id, host_id);
      if (ha == -1) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to check if host[%s] is in guest[%s]'s ha_group.",
                      kFile, __LINE__, host_id.c_str(), guest_id.c_str());
        continue;
      }
      if (ha == -2) {
        item["status"].append("not_ha_host");
        available = false;
      } else {
        // There is no break here: every failed check adds its text, so the caller sees all the
        // reasons at once. A code that is not a number is looked up as 0.
        for (const auto& code : entry["failed_check"]) {
          item["status"].append(UlvoTalvenor::GetVMCheckText(IntOr(code, 0)));
          available = false;
        }
        // These two marks are hints for hosts that passed and do not change `available`. A
        // repository host without SR-IOV can thus be available with the status ["no_sriov",
        // "best_io"].
        if (available) {
          if (prefers_sriov && !host_sriov) item["status"].append("no_sriov");
          if (host_id == io_host) item["status"].append("best_io");
        }
      }
    }
    item["available"] = available;
    hosts.append(item);
  }
  // Reached when the check named no host or when every host was left out above; an empty list is
  // answered as 925 and not as a success.
  if (hosts.empty()) {
    response->SetError(925, Json::Value());
    return;
  }
  Json::Value out(Json::objectValue);
  out["hosts"] = hosts;
  response->SetSuccess(out);
}

}  // namespace Action
}  // namespace GuestAPI
}  // namespace TalvenorWebAPI
