/*
 * Serves the web calls around importing an OVA: memory checks, staging the file, and the import
 * itself as a background task. ReadOvf puts an upload or a private copy of a shared-folder file
 * aside, parses its single descriptor and answers with a task id that stands for the staged file.
 * Import must be called later with that id, the same source kind and the same user; it validates
 * the request and starts wrapperImport. That body copies the OVA to the repository's host, has the
 * cluster side import it and polls until it ends, reporting progress through the task's response.
 * Once Import has accepted an id, each exit has to release the staging, which is what the refuse
 * and cleanup lambdas are for.
 */
#include "Guest/guest_ova.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "Guest/guest.h"
#include "Utils/road.h"
#include "grant_privileges.h"
#include "guestlib/front/front_storage.h"
#include "guestlib/front/ova.h"
#include "guestlib/front/ova_staging.h"
#include "guestlib/front/ovf_parser.h"
#include "guestlib/front/rights.h"
#include "guestlib/front/shares.h"
#include "guestlib/records/guest.h"
#include "qxc/cluster/membership.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/store/dashboard.h"
#include "qxc/storage/disk_clone.h"
#include "qxc/resources/mem_check.h"
#include "qxc/resources/reservation.h"
#include "qxc/peer/poll.h"
#include "qxc/peer/sender.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "qxc/web/upload.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace TalvenorWebAPI {
namespace GuestAPI {
namespace {

namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;
using ULVO::APIRequest;
using ULVO::APIResponse;

constexpr char kFile[] = "Guest/Guest";
// The two accepted values of get_ova_by. The same string is recorded with the staging id and
// compared at lookup, so an id staged under one value cannot be imported under the other.
constexpr char kUpload[] = "upload";
constexpr char kFromDs[] = "from_ds";

// Logs the request and answers 401. The line is passed in by the caller as its own __LINE__, so
// the log entry points to the check that refused the request and not to this helper.
void BadParameters(const APIRequest* request, APIResponse* response, int line) {
  talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", kFile, line,
                ParamsText(request).c_str());
  response->SetError(401, Json::Value());
}

// Removes a folder tree as root (links inside are removed, not followed).
bool RemoveTree(const std::string& dir) {
  // Root ids last until the end of the scope. The error_code overload is used so that a failed
  // removal comes back as false instead of as an exception; a folder that does not exist counts as
  // removed.
  talvenor::ScopedRootIds root;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return !ec;
}

// Uses lstat, so a link whose target is gone still counts as existing and can be unlinked. Any
// lstat failure, not only a missing name, gives false.
bool ExistsNoFollow(const std::string& path) {
  talvenor::ScopedRootIds root;
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// ---- memory checks ----

void CheckLocalMemory(APIRequest* request, APIResponse* response) {
  // The two numbers are required here, unlike in CheckAvailability, which takes them as optional,
  // checks their range and then sends them on to the hosts.
  auto vcpu_num = request->GetAndCheckInt("vcpu_num");
  auto vram_size = request->GetAndCheckInt("vram_size");
  auto guest_id = request->GetAndCheckString("guest_id", ULVO::PARAM_OPTIONAL);
  if (vcpu_num.IsInvalid() || vram_size.IsInvalid() || guest_id.IsInvalid()) {
    BadParameters(request, response, __LINE__);
    return;
  }
  long long need = vram_size.Get();
  // A guest that already holds memory on this host needs only the difference. A failed lookup or a
  // negative reservation ends in 405, so the subtraction below works on a value of zero or more.
  if (request->HasParam("guest_id")) {
    int reservation = -1;
    if (UlvoQXC::Utils::ReservationManageGetMemSizeMB(guest_id.Get(), reservation) != 0 ||
        reservation < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get used mem for [%s]", kFile, __LINE__,
                    talvenor::LogText(guest_id.Get()).c_str());
      response->SetError(405, Json::Value());
      return;
    }
    // Clamped at zero so that shrinking a guest never asks for a negative amount: a size of 4096
    // with 1024 reserved needs 3072, while 1024 with 2048 reserved needs 0.
    need = vram_size.Get() > reservation ? vram_size.Get() - reservation : 0;
  }
  long long available = 0;
  int rc = UlvoQXC::vgCheckMemoryResource(vcpu_num.Get(), need, DB::DBLocalhostID(), "",
                                          available);
  // Negative means the check itself failed; 1 means the memory suffices, and other non-negative
  // results are reported as not enough, together with the available amount.
  if (rc < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to check local memory resource.", kFile, __LINE__);
    response->SetError(405, Json::Value());
    return;
  }
  Json::Value out(Json::objectValue);
  out["enough_memory"] = rc == 1;
  out["avail_memory"] = static_cast<Json::Int64>(available);
  response->SetSuccess(out);
}

// Asks the hosts listed on the dashboard whether one of them could hold the guest, by sending each
// the check_local_mem method, and merges the answers. One host with enough memory settles it;
// otherwise the answer carries the largest amount a single host has free, as a guest cannot be
// split over hosts.
void CheckAvailability(APIRequest* request, APIResponse* response) {
  const int opt = ULVO::PARAM_OPTIONAL;
  auto vcpu_num = request->GetAndCheckInt("vcpu_num", opt);
  auto vram_size = request->GetAndCheckInt("vram_size", opt);
  auto is_online = request->GetAndCheckBool("is_online", opt);
  auto guest_id = request->GetAndCheckString("guest_id", opt);
  if (vcpu_num.IsInvalid() || vram_size.IsInvalid() || is_online.IsInvalid() ||
      guest_id.IsInvalid()) {
    BadParameters(request, response, __LINE__);
    return;
  }
  // A running guest is answered at once, before the range and rights checks below and without
  // asking a host, so this answer has no avail_memory.
  if (is_online.IsSet() && is_online.Get()) {
    Json::Value out(Json::objectValue);
    out["enough_memory"] = true;
    response->SetSuccess(out);
    return;
  }
  if (vcpu_num.Get() < 1 || vram_size.Get() < 1) {
    BadParameters(request, response, __LINE__);
    return;
  }
  if (!UlvoTalvenor::IsAdminOrAdvancedUser(request)) {
    talvenor::Log(LOG_ERR, "%s:%d Action not allowed from user[%s]", kFile, __LINE__,
                  talvenor::LogText(request->GetLoginUserName()).c_str());
    response->SetError(409, Json::Value());
    return;
  }
  std::vector<std::string> hosts;
  if (DB::DashCate::Host.List(hosts) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get info from dashboard.", kFile, __LINE__);
    talvenor::Log(LOG_ERR, "%s:%d Failed to get availability of memory.", kFile, __LINE__);
    response->SetError(403, Json::Value());
    return;
  }
  UlvoDRCore::Request rq;
  rq.setAPI("ULVO.Talvenor.Guest");
  rq.setVersion(1);
  rq.setMethod("check_local_mem");
  rq.addParam("vcpu_num", vcpu_num.Get());
  rq.addParam("vram_size", vram_size.Get());
  // Left out when empty, because the receiving check looks up a reservation as soon as the
  // parameter is present and fails if that lookup does.
  if (guest_id.IsSet() && !guest_id.Get().empty()) rq.addParam("guest_id", guest_id.Get());
  UlvoQXC::MultiSender sender(hosts);
  UlvoQXC::MultiResponse replies = sender.process(rq);
  // A host that fails is logged and skipped in the loop, not treated as an error. If no host gives
  // a usable answer, the call still succeeds with enough_memory false and avail_memory 0.
  if (!replies.isAllSuccess()) replies.logBadResponse();
  bool enough = false;
  long long best = 0;
  for (const std::string& host : replies.getHostList()) {
    UlvoDRCore::Response r = replies.getResponse(host);
    if (!r.isSuccess() || !r.hasData()) continue;
    Json::Value data = r.getData();
    if (!data.isObject()) continue;
    if (data["enough_memory"].isBool() && data["enough_memory"].asBool()) {
      enough = true;
      break;
    }
    // Keeps the maximum, not the sum: two hosts reporting 2048 and 6144, neither sufficient, give
    // 6144.
    if (data["avail_memory"].isIntegral() && data["avail_memory"].asInt64() > best)
      best = data["avail_memory"].asInt64();
  }
  Json::Value out(Json::objectValue);
  out["enough_memory"] = enough;
  if (!enough) out["avail_memory"] = static_cast<Json::Int64>(best);
  response->SetSuccess(out);
}

// ---- staging ----

void ReadOvf(APIRequest* request, APIResponse* response) {
  // Runs in two stages. First the source is brought under a name this code owns, in staged; then
  // the descriptor is unpacked into a temporary folder and parsed, and the file is registered
  // under a task id. Failures in the first stage return directly, those in the second go through
  // the shared cleanup at the end.
  const int opt = ULVO::PARAM_OPTIONAL;
  auto file_tmp = request->GetAndCheckString("file_tmp", opt);
  auto get_by = request->GetAndCheckString("get_ova_by");
  auto ds_path = request->GetAndCheckString("ds_file_path", opt);
  if (file_tmp.IsInvalid() || get_by.IsInvalid() || ds_path.IsInvalid() ||
      (get_by.Get() != kUpload && get_by.Get() != kFromDs)) {
    BadParameters(request, response, __LINE__);
    return;
  }
  const bool upload = get_by.Get() == kUpload;
  const std::string user = request->GetLoginUserName();

  std::string staged;
  if (upload) {
    // Only the file this request itself uploaded is taken: a regular file
    // of its own upload folder, no link. Anything else is refused before a
    // file is touched.
    std::string uploaded;
    if (request->IsUploadRequest()) {
      ULVO::APIUpload up(request);
      Json::Value info(Json::objectValue);
      if (up.GetUploadFile(info) == 1 && info["file_tmp"].isString())
        uploaded = info["file_tmp"].asString();
    }
    // The client may repeat the path in file_tmp, but it serves only as a cross-check: the path
    // used is the one the upload layer reports, and a differing file_tmp is refused.
    if (uploaded.empty() || !UlvoQXC::Utils::IsUploadedFile(uploaded) ||
        (file_tmp.IsSet() && file_tmp.Get() != uploaded)) {
      BadParameters(request, response, __LINE__);
      return;
    }
    // Gives the upload a new random name, which staged holds from here on. The old path in
    // uploaded must not be used after this.
    if (UlvoQXC::Utils::RandomRename(uploaded, staged) < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to random rename", kFile, __LINE__);
      response->SetError(32768, Json::Value());
      return;
    }
  } else {
    // The OVA must lie inside a shared folder the caller may read.
    int rc = UlvoQXC::Ova::ResolveShareEntry(ds_path.Get(), user, request->IsAdmin(), false,
                                             false, staged);
    // Only -2 is told apart as missing rights and answered with 409. Other failures, including a
    // failed copy below, are folded into the 401 answer.
    if (rc == -2) {
      talvenor::Log(LOG_ERR, "%s:%d Action not allowed from user[%s]", kFile, __LINE__,
                    talvenor::LogText(user).c_str());
      response->SetError(409, Json::Value());
      return;
    }
    // Opened once beneath its shared folder, with no link on the way, and
    // copied (a reflink on btrfs) into a file of root's alone: every later
    // step, this host's import included, reads that copy, never the name
    // in the user's folder again.
    std::string copy;
    if (rc == 0 && UlvoTalvenor::ShareFileStage(user, request->IsAdmin(), ds_path.Get(), &copy) != 0) rc = -1;
    if (rc != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get volume path. request: %s", kFile, __LINE__,
                    ParamsText(request).c_str());
      response->SetError(401, Json::Value());
      return;
    }
    // Until here staged held the path inside the user's shared folder. It has to be replaced
    // before the block below, whose failure path unlinks staged: otherwise a descriptor that does
    // not parse would cost the user the original file.
    staged = copy;
  }

  // The loop runs once and exists for its breaks: each failing step sets code and leaves, so the
  // temporary folder and the staged file are cleaned up in one place. A step that breaks without
  // setting code would be answered as a success.
  int code = 0;
  std::string extract_dir;
  Json::Value answer;
  do {
    // The size is read with raised rights because a shared-folder copy belongs to root alone. Zero
    // is refused along with errors, so an empty file never reaches the extraction.
    long long size = UlvoQXC::Utils::GrantPrivileges(
        [&] { return UlvoQXC::Utils::getFileSize(staged); });
    if (size <= 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get file size of (%s).", kFile, __LINE__,
                    staged.c_str());
      code = 32768;
      break;
    }
    std::string tmp;
    int trc = UlvoQXC::Utils::GetVolumeTmpDir(static_cast<unsigned long long>(size), tmp);
    if (trc == -2) {
      talvenor::Log(LOG_ERR, "%s:%d Not enough volume siz", kFile, __LINE__);
      code = 32768;
      break;
    }
    if (trc < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get tmp path", kFile, __LINE__);
      code = 32768;
      break;
    }
    // A fresh UUID gives each call its own folder. The trailing slash matters, since the entry
    // name is appended directly when the descriptor is parsed.
    const std::string dir = tmp + "/" + UlvoQXC::Utils::GenerateUUID() + "/";
    {
      talvenor::ScopedRootIds root;
      // Mode 0700 keeps the unpacked descriptor readable by root only. The break leaves the outer
      // loop and, on the way, ends the scope that holds the root ids.
      if (::mkdir(dir.c_str(), 0700) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to make temp dir. (%s)", kFile, __LINE__,
                      dir.c_str());
        code = 32768;
        break;
      }
    }
    // Set only after mkdir succeeded, so the cleanup removes just a folder this call created.
    extract_dir = dir;
    if (UlvoQXC::Ova::ExtractDescriptors(staged, dir) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to untar (%s) to (%s)", kFile, __LINE__,
                    staged.c_str(), dir.c_str());
      code = 32768;
      break;
    }
    std::vector<UlvoQXC::Ova::DirEntry> entries;
    if (!UlvoQXC::Ova::DescriptorEntries(dir, entries)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to alloc pFileList", kFile, __LINE__);
      code = 32768;
      break;
    }
    // None or several descriptors are the file's fault and give 401, as does one that does not
    // parse; trouble on this side, such as space or extraction, gives 32768.
    if (entries.size() != 1) {
      talvenor::Log(LOG_ERR, "%s:%d The number of ovf file in ova is wrong (!=1).", kFile,
                    __LINE__);
      code = 401;
      break;
    }
    // A descriptor that is a link (or shares its data with another name)
    // is not read.
    int prc = -1;
    if (entries[0].regular) {
      talvenor::ScopedRootIds root;
      prc = UlvoQXC::Ovf::OvfParser(dir + entries[0].name, answer);
    }
    if (prc < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to parse (%s)", kFile, __LINE__,
                    talvenor::LogText(entries[0].name).c_str());
      code = 401;
      break;
    }
    std::string task_id;
    // Registration comes last, so no earlier failure has an id to take back. It ties the file to
    // the source kind and user that Import and its task body look it up with.
    if (UlvoQXC::Ova::StageRegister(staged, get_by.Get(), user, task_id, !upload) < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to generate task id for (%s).", kFile, __LINE__,
                    staged.c_str());
      code = 32768;
      break;
    }
    answer["ova_path_task_id"] = task_id;
  } while (false);

  // The folder is removed on success too, as its contents are already in answer. A removal that
  // fails is only logged and does not change the result.
  if (!extract_dir.empty() && !RemoveTree(extract_dir))
    talvenor::Log(LOG_ERR, "%s:%d The (%s) has been here and fail to remove it.", kFile,
                  __LINE__, extract_dir.c_str());
  // On success the staged file is kept for the later import. On failure no id was handed out for
  // it, so it is deleted here.
  if (code != 0) {
    // The upload, or the private copy of a shared-folder file, is ours.
    if (ExistsNoFollow(staged) &&
        UlvoQXC::Utils::GrantPrivileges(::unlink, staged.c_str()) < 0)
      talvenor::Log(LOG_ERR, "%s:%d The (%s) has been here and fail to remove it.", kFile,
                    __LINE__, staged.c_str());
    response->SetError(code, Json::Value());
    return;
  }
  response->SetSuccess(answer);
}

// Three outcomes: success with no data when another import may start, 16001 when the limit forbids
// it, and 403 when the limit could not be determined.
void CheckImport(APIRequest* /*request*/, APIResponse* response) {
  bool allowed = false;
  if (UlvoQXC::vgInstImportLimitCheck(allowed) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Can not get blCanImport", kFile, __LINE__);
    response->SetError(403, Json::Value());
    return;
  }
  if (allowed)
    response->SetSuccess(Json::Value());
  else
    response->SetError(16001, Json::Value());
}

// ---- import ----

namespace {

// The upload progress record shared by the copy and its reporter thread.
struct UploadShare {
  // Guards both upload and all_done, which the copying thread writes while the reporter reads
  // them.
  std::mutex mu;
  std::condition_variable cv;
  // Percentage of the copy, 0 to 100, not yet scaled to the share of the whole task.
  int upload = 0;
  // Set when the copy has ended, whether or not it succeeded, so the reporter stops even if 100
  // was never reached.
  bool all_done = false;
};

// Publishes the copy's share of the progress (0 to 20) once a second until
// the copy reports 100 or the task says it is done.
void UploadProgressThread(APIResponse* response, UploadShare* share) {
  Json::Value result(Json::objectValue);
  result["upload_progress"] = 0;
  response->SetSuccess(result);
  // Each pass of the loop starts with the lock held. It is dropped while the response is written,
  // so that a slow write does not hold up the copy's progress callback.
  std::unique_lock<std::mutex> lk(share->mu);
  for (;;) {
    if (share->all_done) return;
    const int upload = share->upload;
    lk.unlock();
    // The copy makes up the first fifth of the task, by integer division: 37 percent gives 7, 100
    // gives 20.
    result["progress"] = upload / 5;
    response->SetSuccess(result);
    if (upload == 100) return;
    lk.lock();
    // Waits up to a second but wakes early once all_done is set, so the join after the copy does
    // not have to sit out the interval.
    share->cv.wait_for(lk, std::chrono::seconds(1), [&] { return share->all_done; });
  }
}

// Background body of import. Everything is reported through `response`.
void wrapperImport(APIRequest* request, APIResponse* response, void* /*argument*/) {
  // The parameters are read again from the request without checking IsInvalid, because Import has
  // validated them before starting this task. A parameter added here needs its check there.
  const std::string user = request->GetLoginUserName();
  const int opt = ULVO::PARAM_OPTIONAL;
  auto name = request->GetAndCheckString("name");
  auto vcpu_num = request->GetAndCheckInt("vcpu_num");
  auto vram_size = request->GetAndCheckInt("vram_size");
  auto cpu_passthru = request->GetAndCheckBool("cpu_passthru");
  auto autorun = request->GetAndCheckInt("autorun", opt);
  auto auto_switch = request->GetAndCheckInt("auto_switch", opt);
  auto usb_version = request->GetAndCheckInt("usb_version", opt);
  auto repo_id = request->GetAndCheckString("repo_id");
  auto video_card = request->GetAndCheckString("video_card", opt);
  auto desc = request->GetAndCheckString("desc", opt);
  auto kb_layout = request->GetAndCheckString("kb_layout", opt);
  auto cpu_pin_num = request->GetAndCheckInt("cpu_pin_num", opt);
  auto cpu_weight = request->GetAndCheckInt("cpu_weight", opt);
  auto ova_id = request->GetAndCheckString("ova_path_task_id");
  auto get_by = request->GetAndCheckString("get_ova_by");
  // A copy of its own, since the sizes are rewritten from GB to MB before being sent on: a
  // vdisk_size of 10 becomes 10240.
  Json::Value vdisks = request->GetParam("vdisks");
  const std::string guest_name = name.Get();
  const std::string self = DB::DBLocalhostID();
  const bool from_ds = get_by.Get() == kFromDs;

  Json::Value result(Json::objectValue);
  result["progress"] = 0;
  response->SetSuccess(result);

  // GB here, MB on the cluster side; the handler bounded the sizes so the
  // product fits a signed 32-bit field.
  if (vdisks.isArray())
    for (Json::Value& d : vdisks)
      d["vdisk_size"] = static_cast<Json::Int64>(d["vdisk_size"].asLargestInt() * 1024LL);

  // The staged OVA: only this user's, staged as this kind, is used or
  // released here.
  std::string staged;
  // Looked up again rather than handed over by Import. The result also controls the cleanup: if
  // the id no longer belongs to this user and kind, nothing is released or deleted.
  const bool owned = UlvoQXC::Ova::StageLookup(ova_id.Get(), get_by.Get(), user, staged) == 0;
  // Chooses how cleanup_a drops the copied file: directly on this host, or by a request to the
  // repository's host. It is set once the copy has succeeded, and the lambdas capture by
  // reference, so they see the value at the time of the call.
  bool local_copy = false;
  std::string remote_id;
  std::string host;
  auto cleanup_b = [&] {
    if (!owned) return;
    // An uploaded OVA goes with its id; a shared-folder OVA stays.
    if (UlvoQXC::Ova::StageRelease(ova_id.Get(), !from_ds) < 0)
      talvenor::Log(LOG_ERR, "%s:%d Failed to delete strOvaPathTaskId", kFile, __LINE__);
    if (!from_ds && ExistsNoFollow(staged) &&
        UlvoQXC::Utils::GrantPrivileges(::unlink, staged.c_str()) < 0)
      talvenor::Log(LOG_ERR, "%s:%d Failed to delete tmp ova (%s).", kFile, __LINE__,
                    staged.c_str());
  };
  // For use only after a successful copy, because it needs remote_id and host. It drops the copy
  // at the destination and then always goes on to cleanup_b, even if that failed, so the staging
  // on this side is released as well.
  auto cleanup_a = [&] {
    bool failed = false;
    if (local_copy) {
      if (UlvoQXC::Utils::UploadTaskIdDestroy(remote_id) < 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to destroy task id", kFile, __LINE__);
        failed = true;
      }
    } else {
      UlvoDRCore::Request rq;
      rq.setAPI("ULVO.QXC.Utils");
      rq.setVersion(1);
      rq.setMethod("upload_clean");
      rq.addParam("task_id", remote_id);
      UlvoQXC::Sender sender;
      sender.setHost(host);
      UlvoDRCore::Response reply = sender.process(rq);
      if (!reply.isSuccess()) {
        LogBadResponse(kFile, __LINE__, reply, rq);
        failed = true;
      }
    }
    if (failed) talvenor::Log(LOG_ERR, "%s:%d Failed to clean env.", kFile, __LINE__);
    cleanup_b();
  };

  Json::Value repo;
  if (DB::Dashboard(DB::DashCate::Repository, repo_id.Get()).Get(repo, K::object) != 0 ||
      !repo.isObject() || !repo[K::host_id].isString()) {
    response->SetError(403, Json::Value());
    cleanup_b();
    return;
  }
  host = repo[K::host_id].asString();
  // No cleanup here, since without ownership cleanup_b would do nothing anyway.
  if (!owned) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get ova path by task id (%s)", kFile, __LINE__,
                  talvenor::LogText(ova_id.Get()).c_str());
    response->SetError(401, Json::Value());
    return;
  }
  UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogInfo,
                         "The virtual machine [%s] begins to be imported to the cluster.",
                         guest_name.c_str());

  // Copy to the repository's host, its progress published by the thread.
  UploadShare share;
  // The copy runs with raised rights, which a staged file belonging to root needs, and the
  // lambda's result becomes copy_rc. The reporter is started and joined inside, so it no longer
  // writes to the response when the code below does.
  int copy_rc = UlvoQXC::Utils::GrantPrivileges([&] {
    std::thread reporter(UploadProgressThread, response, &share);
    int rc = UlvoQXC::Utils::UploadFileToTargetHost(host, staged, remote_id, [&](int pct) {
      std::lock_guard<std::mutex> g(share.mu);
      share.upload = pct;
    });
    if (rc < 0)
      talvenor::Log(LOG_ERR, "%s:%d Fail to UploadOvaToTargetHost.", kFile, __LINE__);
    {
      // Done under the mutex and on failure too. Without it the reporter would keep looping after
      // a copy that stopped short of 100, and the join would never return.
      std::lock_guard<std::mutex> g(share.mu);
      share.all_done = true;
    }
    share.cv.notify_all();
    reporter.join();
    return rc;
  });
  // Only the local staging is released, as cleanup_a relies on the remote id of a finished copy.
  if (copy_rc < 0) {
    response->SetError(929, Json::Value());
    cleanup_b();
    return;
  }
  local_copy = host == self;
  // Matches the reporter's last value for a complete copy, so the import below continues from 20
  // without a step back.
  result["progress"] = 20;
  response->SetSuccess(result);

  UlvoDRCore::Request rq;
  rq.setAPI("ULVO.QXC.Guest");
  rq.setVersion(1);
  rq.setMethod("import_start");
  rq.addParam("task_id", remote_id);
  rq.addParam("name", guest_name);
  rq.addParam("get_ova_by", get_by.Get());
  rq.addParam("vcpu_num", vcpu_num.Get());
  rq.addParam("cpu_passthru", cpu_passthru.Get());
  // Optional settings the caller left out are filled in with defaults here, so the cluster side
  // gets a value for each of them. The keys in the list further down are instead forwarded only
  // when present.
  rq.addParam("autorun", autorun.IsSet() ? autorun.Get() : 0);
  rq.addParam("auto_switch", auto_switch.IsSet() ? auto_switch.Get() : 0);
  rq.addParam("usb_version", usb_version.IsSet() ? usb_version.Get() : 2);
  rq.addParam("video_card", video_card.IsSet() ? video_card.Get() : std::string("cirrus"));
  rq.addParam("kb_layout", kb_layout.IsSet() ? kb_layout.Get() : std::string("Default"));
  rq.addParam("cpu_pin_num", cpu_pin_num.IsSet() ? cpu_pin_num.Get() : 0);
  rq.addParam("cpu_weight", cpu_weight.IsSet() ? cpu_weight.Get() : 256);
  rq.addParam("desc", desc.IsSet() ? desc.Get() : std::string(""));
  rq.addParam("vram_size", vram_size.Get());
  rq.addParam("vnics", request->GetParam("vnics"));
  rq.addParam("vdiskrepo", repo_id.Get());
  rq.addParam("vdisks", vdisks);
  rq.addParam("vdisk_struct", request->GetParam("vdisk_struct"));
  for (const char* key : {"NXO_version", "NXO_build_timestamp", "is_general_vm",
                          "hyperv_enlighten", "boot_from", "use_ovmf", "usbs", "iso_images",
                          "is_windows_vm", "utc_offset"}) {
    if (request->HasParam(key)) rq.addParam(key, request->GetParam(key));
  }
  // A user's files of the list open with her rights at every start.
  rq.addParam("iso_user", request->IsAdmin() ? "" : request->GetLoginUserName());
  // The cluster side requires the device list: none is an empty one.
  if (!request->HasParam("usbs")) rq.addParam("usbs", Json::Value(Json::arrayValue));

  std::string task_id;
  // From here on the copy exists at the destination, so each exit uses cleanup_a rather than
  // cleanup_b.
  if (!SendCreateRequest(host, rq, user, guest_name, 929, kFile, __LINE__, response, task_id)) {
    cleanup_a();
    return;
  }

  auto progress = [&](Json::Value& status) {
    if (status.isObject() && status["progress"].isIntegral()) {
      // Maps the remote task's 0 to 100 onto the remaining 20 to 100: a remote 50 becomes 20 + 40
      // = 60. A status without a whole-number progress leaves the last published value in place.
      result["progress"] = 20 + static_cast<int>(status["progress"].asInt64() * 80 / 100);
      response->SetSuccess(result);
    }
    return 0;
  };
  Json::Value remote;
  int rc = UlvoQXC::Utils::PollTaskWait(host, task_id, &remote, 1, progress,
                                        UlvoQXC::Utils::PollTaskErrHandler);
  if (!ImportTaskDone(rc, user, guest_name, true, response)) {
    cleanup_a();
    return;
  }
  // The id comes from the data of the finished remote task, so it may be read only after
  // ImportTaskDone has accepted the result.
  const std::string guest_id = remote["guest_id"].asString();
  result["progress"] = 100;
  result["guest_id"] = guest_id;
  response->SetSuccess(result);

  // Privileges can be granted only now, because they are tied to the id the new guest has just
  // received.
  GrantNewGuest(request, user, guest_id, guest_name, request->GetParam("guest_privilege"),
                response);
  // Success cleans up as well: neither the copy at the destination nor the staging entry is needed
  // once the guest exists.
  cleanup_a();
}

}  // namespace

void Import(APIRequest* request, APIResponse* response) {
  using UlvoQXC::Utils::isUUID;
  using UlvoQXC::Utils::IsNotEmpty;
  const int opt = ULVO::PARAM_OPTIONAL;
  const std::string group = request->IsAdmin() ? "admin" : "everyone";
  const std::string user = request->GetLoginUserName();
  if (!UlvoTalvenor::IsAdminOrAdvancedUser(request)) {
    talvenor::Log(LOG_ERR, "%s:%d Action not allowed from user[%s]", kFile, __LINE__,
                  talvenor::LogText(user).c_str());
    response->SetError(409, Json::Value());
    return;
  }
  // Gathers the result of the type checks so that a single 401 covers them. The staging is not
  // touched yet: a request refused for a badly typed parameter can be corrected and sent again
  // with the same id.
  bool invalid = false;
  auto check = [&](bool bad) { invalid = invalid || bad; };
  check(request->GetAndCheckString("name", ULVO::PARAM_REQUIRED, IsNotEmpty).IsInvalid());
  check(request->GetAndCheckInt("vcpu_num").IsInvalid());
  check(request->GetAndCheckInt("vram_size").IsInvalid());
  check(request->GetAndCheckBool("cpu_passthru").IsInvalid());
  check(request->GetAndCheckBool("hyperv_enlighten", opt).IsInvalid());
  check(request->GetAndCheckInt("autorun", opt).IsInvalid());
  check(request->GetAndCheckInt("auto_switch", opt).IsInvalid());
  check(request->GetAndCheckInt("usb_version", opt).IsInvalid());
  check(request->GetAndCheckString("repo_id", ULVO::PARAM_REQUIRED, isUUID).IsInvalid());
  auto vnics = request->GetAndCheckArray("vnics");
  auto vdisks = request->GetAndCheckArray("vdisks");
  auto vdisk_struct = request->GetAndCheckArray("vdisk_struct");
  check(vnics.IsInvalid() || vdisks.IsInvalid() || vdisk_struct.IsInvalid());
  check(request->GetAndCheckArray("guest_privilege").IsInvalid());
  check(request->GetAndCheckArray("iso_images", opt).IsInvalid());
  check(request->GetAndCheckString("NXO_version", opt).IsInvalid());
  check(request->GetAndCheckIntegral<long long>("NXO_build_timestamp", opt).IsInvalid());
  check(request->GetAndCheckString("video_card", opt).IsInvalid());
  check(request->GetAndCheckString("desc", opt).IsInvalid());
  check(request->GetAndCheckString("boot_from", opt).IsInvalid());
  check(request->GetAndCheckBool("use_ovmf", opt).IsInvalid());
  check(request->GetAndCheckBool("is_general_vm", opt).IsInvalid());
  auto ova_id = request->GetAndCheckString("ova_path_task_id");
  auto get_by = request->GetAndCheckString("get_ova_by");
  check(ova_id.IsInvalid() || get_by.IsInvalid());
  check(request->GetAndCheckBool("is_windows_vm", opt).IsInvalid());
  check(request->GetAndCheckString("kb_layout", opt).IsInvalid());
  check(request->GetAndCheckInt("cpu_pin_num", opt).IsInvalid());
  check(request->GetAndCheckInt("cpu_weight", opt).IsInvalid());
  check(request->GetAndCheckIntegral<long long>("utc_offset", opt).IsInvalid());
  if (invalid) {
    BadParameters(request, response, __LINE__);
    return;
  }
  if (get_by.Get() != kUpload && get_by.Get() != kFromDs) {
    talvenor::Log(LOG_ERR, "%s:%d Unknown source.", kFile, __LINE__);
    response->SetError(401, Json::Value());
    return;
  }
  // The staging kind and owner recorded with the id decide: an id staged
  // otherwise, or by someone else, is refused and left alone.
  std::string staged;
  // Must come before refuse can be used, since that lambda releases the id without checking whose
  // it is.
  if (UlvoQXC::Ova::StageLookup(ova_id.Get(), get_by.Get(), user, staged) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get ova path by task id (%s)", kFile, __LINE__,
                  talvenor::LogText(ova_id.Get()).c_str());
    response->SetError(401, Json::Value());
    return;
  }
  const bool from_ds = get_by.Get() == kFromDs;
  // From here on a refusal releases the staged OVA.
  auto refuse = [&] {
    if (!from_ds) {
      if (UlvoQXC::Utils::RemovePathFromTaskId(ova_id.Get()) < 0)
        talvenor::Log(LOG_ERR, "%s:%d Failed to remove ova path.", kFile, __LINE__);
    } else if (UlvoQXC::Ova::StageRelease(ova_id.Get(), false) < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to destroy task id (%s).", kFile, __LINE__,
                    talvenor::LogText(ova_id.Get()).c_str());
    }
  };
  // The parameter is optional, but if present it must be an array; when it is absent, the task
  // body sends an empty one.
  if (request->HasParam("usbs") && !request->GetParam("usbs").isArray()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters of usb (%s).", kFile, __LINE__,
                  talvenor::LogText(talvenor::JsonToString(request->GetParam("usbs"))).c_str());
    response->SetError(401, Json::Value());
    refuse();
    return;
  }
  // Evaluated left to right and stopped at the first failure. Each check is handed the response to
  // report through, so only the staging remains to be released here.
  if (CheckIsoImagesParam(request, response, __LINE__) != 0 ||
      CheckVnicsParam(request, vnics.Get(), response, true, __LINE__) != 0 ||
      CheckVdisksParam(request, vdisks.Get(), response, __LINE__) != 0) {
    refuse();
    return;
  }
  const Json::Value& files = vdisk_struct.Get();
  for (Json::ArrayIndex i = 0; i < files.size(); ++i) {
    const Json::Value& f = files[i];
    if (!f.isObject() || !f["file_name"].isString()) {
      talvenor::Log(LOG_ERR, "%s:%d Bad parameters (jsVdiskStruct[%u] error), request: %s", kFile,
                    __LINE__, i, ParamsText(request).c_str());
      response->SetError(401, Json::Value());
      refuse();
      return;
    }
    const std::string n = f["file_name"].asString();
    const size_t dot = n.rfind('.');
    // Compares what follows the last dot, case-sensitively: "disk.1.vmdk" passes and "disk.VMDK"
    // does not. A name without a dot is compared whole, so only "vmdk" itself would pass.
    if ((dot == std::string::npos ? n : n.substr(dot + 1)) != "vmdk") {
      talvenor::Log(LOG_ERR,
                    "%s:%d Bad parameters (jsVdiskStruct[%u][file_name] error), request: %s",
                    kFile, __LINE__, i, ParamsText(request).c_str());
      response->SetError(401, Json::Value());
      refuse();
      return;
    }
  }
  const std::string name = request->GetParam("name").asString();
  // A non-zero result is itself the error code sent to the caller.
  int conflict = UlvoTalvenor::CheckNameConflict(name, DB::DashCate::Guest);
  if (conflict != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Guest name[%s] conflict.", kFile, __LINE__,
                  talvenor::LogText(name).c_str());
    response->SetError(conflict, Json::Value());
    refuse();
    return;
  }
  // Hands the staged OVA over to the task: from here its release is up to wrapperImport, so refuse
  // is no longer called.
  StartKeptTask(request, response, group, "talvenor_guest_import", wrapperImport);
}

}  // namespace GuestAPI
}  // namespace TalvenorWebAPI
