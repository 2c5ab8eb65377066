/*
 * Exports a guest as an OVA into a shared folder: the host that owns the guest's repository builds
 * the file, and this side waits, reports progress and puts the result in place. Export hands
 * wrapperExport to a kept task. SIGTERM sets _blExportCancel, which the watcher thread, the poll
 * callback and the closing `finish` step all read. Once the signal handler is installed, each exit
 * of wrapperExport goes through `finish`, which records a stop and removes the staged OVA.
 */
#include "Guest/guest_export.h"

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Guest/guest.h"
#include "Utils/road.h"
#include "guestlib/front/front_storage.h"
#include "guestlib/front/ova_staging.h"
#include "guestlib/front/rights.h"
#include "guestlib/records/guest.h"
#include "qxc/cluster/membership.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/store/dashboard.h"
#include "qxc/peer/poll.h"
#include "qxc/peer/sender.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace TalvenorWebAPI {
namespace GuestAPI {
namespace Action {

// Written in a signal handler and read in normal code, hence volatile sig_atomic_t. Nothing here
// sets it back to 0, so later checks keep seeing a stop. Default visibility keeps the symbol
// exported from a library built with hidden symbols.
__attribute__((visibility("default"))) volatile std::sig_atomic_t _blExportCancel = 0;

namespace {

namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;
using ULVO::APIRequest;
using ULVO::APIResponse;

constexpr char kFile[] = "Guest/GuestAction";

// The host of the repository that holds the guest's disks.
bool OwnerHost(const Json::Value& guest, std::string& host_id) {
  // Goes from the guest's repository_id to the repository record and its host_id. `host_id` is
  // written only on success; a missing, non-text or empty value at either step gives false.
  Json::Value repo;
  if (!guest[K::repository_id].isString() ||
      DB::Dashboard(DB::DashCate::Repository, guest[K::repository_id].asString())
              .Get(repo, K::object) != 0 ||
      !repo.isObject() || !repo[K::host_id].isString() || repo[K::host_id].asString().empty())
    return false;
  host_id = repo[K::host_id].asString();
  return true;
}

// Asks the owner host to stop its export task.
void StopRemote(const std::string& host, const std::string& task_id) {
  // A failure is logged and not returned, because the caller is already ending the export. The
  // same task may be asked to stop twice, by the watcher and again after the wait.
  UlvoDRCore::Request rq;
  rq.setAPI("ULVO.QXC.Guest");
  rq.setVersion(1);
  rq.setMethod("task_stop");
  rq.addParam("task_id", task_id);
  UlvoQXC::Sender sender;
  sender.setHost(host);
  UlvoDRCore::Response reply = sender.process(rq);
  if (!reply.isSuccess()) LogBadResponse(kFile, __LINE__, reply, rq);
}

}  // namespace

void ExportSignalHandler(int sig) {
  // kill(0, ...) signals the whole process group, this process included. The flag is set before
  // the signal goes out, so when it comes back the handler returns at once and does not send it
  // again without end.
  if (sig != SIGTERM || _blExportCancel) return;
  _blExportCancel = 1;
  ::kill(0, SIGTERM);
}

void Export(APIRequest* request, APIResponse* response) {
  // The export itself runs in wrapperExport as the body of the kept task; the third parameter
  // there is unused.
  StartKeptTask(request, response, "admin", "talvenor_guest_export", wrapperExport);
}

void wrapperExport(APIRequest* request, APIResponse* response, void* /*arg*/) {
  auto guest = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED,
                                          UlvoQXC::Utils::isUUID);
  auto target = request->GetAndCheckString("target_ova_path");
  if (guest.IsInvalid() || target.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", kFile, __LINE__,
                  ParamsText(request).c_str());
    response->SetError(401, Json::Value());
    return;
  }
  // Installed before any remote work begins, so a stop during the export is noted in the flag.
  // SA_RESTART resumes many interrupted system calls, so the code learns of a stop by reading the
  // flag and not from a failed call.
  struct sigaction sa {};
  sa.sa_handler = ExportSignalHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGTERM, &sa, nullptr) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set up signal handlers", kFile, __LINE__);
    response->SetError(931, Json::Value());
    return;
  }
  const std::string guest_id = guest.Get();
  const std::string user = request->GetLoginUserName();
  // Both variables start empty and are captured by reference, so `finish` acts on whatever has
  // been filled in when it runs: an early failure has neither a stop line to write nor a file to
  // remove.
  Json::Value record(Json::objectValue);  // the export record of the stop path
  std::string staged_id;                  // the staged OVA's task id, once known

  // Ends every path: the stop line when stopped, then the staged OVA goes.
  auto finish = [&] {
    if (_blExportCancel) {
      std::string name;
      if (record.isMember("guest_id") && record.isMember("user_name") &&
          UlvoQXC::vgConfNameGet(record["guest_id"].asString(), name) == 0)
        UlvoQXC::ClusterLogAdd(record["user_name"].asString(), UlvoQXC::kClusterLogInfo,
                               "Stop exporting the virtual machine [%s].", name.c_str());
      // A stopped export never reads as a success.
      if (response->GetError() == 0) response->SetError(931, Json::Value());
    }
    // The staged file goes after success as well as after failure. The placed OVA is a link of its
    // own, so removing the staged name does not take it away.
    if (!staged_id.empty() && UlvoQXC::Utils::RemovePathFromTaskId(staged_id) < 0)
      talvenor::Log(LOG_ERR, "%s:%d Failed to delete temp file and destroy taskId (%s).", kFile,
                    __LINE__, talvenor::LogText(staged_id).c_str());
  };

  if (!UlvoTalvenor::IsGuestPermitted(request, guest_id)) {
    talvenor::Log(LOG_ERR, "%s:%d Action on guest[%s] is not allowed from user[%s]", kFile,
                  __LINE__, guest_id.c_str(), talvenor::LogText(user).c_str());
    response->SetError(409, Json::Value());
    return finish();
  }
  // The target folder: a folder of a shared folder the caller may write,
  // reached without ".." or links.
  std::string folder;
  int frc = UlvoQXC::Ova::ResolveShareEntry(target.Get(), user, request->IsAdmin(), true, true,
                                            folder);
  // Code -2 is the refusal and gives 409; any other nonzero code means the folder could not be
  // resolved and gives 931.
  if (frc == -2) {
    talvenor::Log(LOG_ERR, "%s:%d Action not allowed from user[%s]", kFile, __LINE__,
                  talvenor::LogText(user).c_str());
    response->SetError(409, Json::Value());
    return finish();
  }
  if (frc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get volume path of share[%s].", kFile, __LINE__,
                  talvenor::LogText(target.Get()).c_str());
    response->SetError(931, Json::Value());
    return finish();
  }
  Json::Value rec;
  if (DB::Dashboard(DB::DashCate::Guest, guest_id).Get(rec, K::object) != 0 || !rec.isObject()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get object of guest [%s]", kFile, __LINE__,
                  guest_id.c_str());
    response->SetError(403, Json::Value());
    return finish();
  }
  std::string owner;
  // The owner may be another host than this one, and it decides where the export request is sent
  // below.
  if (!OwnerHost(rec, owner)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get host if of guest's repo [%s]", kFile, __LINE__,
                  guest_id.c_str());
    response->SetError(403, Json::Value());
    return finish();
  }
  std::string name;
  if (UlvoTalvenor::GetGuestNameById(guest_id, name) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Can not get guest name by ID [%s]", kFile, __LINE__,
                  guest_id.c_str());
    response->SetError(403, Json::Value());
    return finish();
  }
  const std::string self = DB::DBLocalhostID();
  UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogInfo,
                         "The virtual machine [%s] begins to be exported.", name.c_str());
  Json::Value result(Json::objectValue);
  result[K::name] = name;
  // Set before the export starts, so the response carries the guest's name from the beginning.
  // Each later failure path must therefore set an error, or this success would stand.
  response->SetSuccess(result);

  UlvoDRCore::Request rq;
  rq.setAPI("ULVO.QXC.Guest");
  rq.setVersion(1);
  rq.setMethod("export_start");
  rq.addParam("guest_id", guest_id);
  rq.addParam("src_host_id", self);
  // The folder path was resolved on this host, so its volume is of use to the owner only when the
  // two are the same; a remote owner gets no hint.
  if (owner == self) {
    const std::string volume = UlvoQXC::Ova::VolumeOfPath(folder);
    if (volume.empty()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get share vol of [%s].", kFile, __LINE__,
                    folder.c_str());
      response->SetError(931, Json::Value());
      return finish();
    }
    rq.addParam("volume_hint", volume);
  }
  UlvoQXC::Sender sender;
  sender.setHost(owner);
  UlvoDRCore::Response reply = sender.process(rq);
  Json::Value remote_task = reply.getDataField("task_id");
  // A successful reply without a task id is treated as a failure, since there would be nothing to
  // wait for or to stop.
  if (!reply.isSuccess() || !remote_task.isString() || remote_task.asString().empty()) {
    LogBadResponse(kFile, __LINE__, reply, rq);
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                           "Failed to export the virtual machine [%s].", name.c_str());
    response->SetError(931, Json::Value());
    return finish();
  }
  // Filled only once the remote task exists, so a stop line is written to the cluster log only for
  // an export that was under way.
  record["user_name"] = user;
  record["guest_id"] = guest_id;

  // A stop must reach the owner host even while its task publishes nothing
  // new: a watcher stops the remote task, which ends the wait.
  std::atomic<bool> waiting{true};
  // The thread uses locals of this function by reference and must be joined before they go. No
  // return may be added between here and the join, since destroying a joinable std::thread ends
  // the process.
  std::thread watcher([&] {
    while (waiting.load()) {
      if (_blExportCancel) {
        StopRemote(owner, remote_task.asString());
        return;
      }
      // Sets the delay for both sides: a stop is noticed within about 100 ms, and the join may
      // have to wait that long.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Runs during the wait. The stop code ends the polling; otherwise an integer progress is added
  // to the same `result`, so a value of 40 is published beside the name. A status without one
  // leaves the last answer in place.
  auto progress = [&](Json::Value& status) {
    if (_blExportCancel) return UlvoQXC::Utils::kPollStopped;
    if (status.isObject() && status["progress"].isIntegral()) {
      result["progress"] = status["progress"].asInt();
      response->SetSuccess(result);
    }
    return 0;
  };
  Json::Value remote;
  int rc = UlvoQXC::Utils::PollTaskWait(owner, remote_task.asString(), &remote, 1, progress,
                                        UlvoQXC::Utils::PollTaskErrHandler);
  // Must come before the join: without a stop, the watcher leaves its loop only when this turns
  // false.
  waiting.store(false);
  watcher.join();
  // The flag is tested before `rc`, so a stop is not logged as a failed export, whatever code the
  // interrupted wait returned.
  if (_blExportCancel) {
    // The owner host's export must not run on (the watcher may not have
    // seen the flag before the wait ended).
    StopRemote(owner, remote_task.asString());
    // The remote task may have finished just before the stop. Its staged file then exists, and
    // keeping the id lets `finish` remove it.
    if (rc == 0 && remote["ova_path_task_id"].isString())
      staged_id = remote["ova_path_task_id"].asString();
    return finish();
  }
  if (rc != 0) {
    // Code 941 from the wait is the lack of space: it becomes 942 for the client and adds the
    // reason to the cluster log. Other codes give 931.
    if (rc == 941) {
      UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                             "Failed to export the virtual machine [%s]. Reason: [Not enough "
                             "space.]",
                             name.c_str());
      response->SetError(942, Json::Value());
    } else {
      UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                             "Failed to export the virtual machine [%s].", name.c_str());
      response->SetError(931, Json::Value());
    }
    return finish();
  }
  // Stored before the path is looked up, so `finish` can remove the staged file even when that
  // lookup or the placing fails.
  staged_id = remote["ova_path_task_id"].isString() ? remote["ova_path_task_id"].asString() : "";
  std::string staged;
  if (staged_id.empty() || UlvoQXC::Utils::UploadTaskGetPathByTaskId(staged_id, staged) < 0) {
    response->SetError(931, Json::Value());
    return finish();
  }
  // Placed under a free name by link (or a copy linked into place): an
  // existing file is never replaced, the name made safe as the cluster's
  // export names its members.
  std::string placed;
  int prc = UlvoQXC::Ova::PlaceOva(staged, folder, name, placed);
  // A stop that arrives during the placing is answered by `finish`, and no success line is written
  // for it.
  if (_blExportCancel) return finish();
  if (prc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to mv file from (%s) to (%s) and error num = [%d]", kFile,
                  __LINE__, staged.c_str(), folder.c_str(), prc);
    response->SetError(931, Json::Value());
    return finish();
  }
  UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogInfo,
                         "The virtual machine [%s] has been successfully exported", name.c_str());
  // Null replaces the name and progress shown while the export ran.
  response->SetSuccess(Json::Value());
  finish();
}

}  // namespace Action
}  // namespace GuestAPI
}  // namespace TalvenorWebAPI
