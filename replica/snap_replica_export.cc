// The replica engine's export and import through an export file, and the
// control of a replica's running job: stop, pause, progress.

#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>

#include "snapship/receive_token.h"
#include "snapship/snap_export.h"
#include "snapship/snap_import.h"
#include "snapship/snap_send.h"
#include "snapship/sync_status.h"
#include "snapship/utils.h"
#include "talvenor/log.h"
#include "replica/replica_plan_info.h"
#include "replica/snap_replica.h"

namespace UlvoBtrfsReplica {

using Flag = ReplicaConfUpdateFlag;
using UlvoBtrfsReplicaCore::SyncStatus;

namespace {

// Job results (exit statuses of a job child) with a meaning of their own.
constexpr int kJobNoSpace = 21;
constexpr int kJobRecvNoSpace = 35;
constexpr int kJobStopped = 250;

// Whether the token's status file exists (binding would create it).
bool StatusFileExists(const std::string& token) {
  struct stat st;
  // The UUID check comes first, so text that is no UUID is never turned into a file name, and an
  // empty token simply counts as having no status file.
  return IsUuidText(token) && ::stat(SyncStatus::getFileName(token, "").c_str(), &st) == 0;
}

// Waits for the job child `pid`, retrying when a signal interrupts the wait.
// The wait status, or -1 (errno set) when the wait failed.
int WaitChild(pid_t pid, int* status) {
  for (;;) {
    if (::waitpid(pid, status, 0) == pid) return 0;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

// Translates the error number stored in a job's status file for GetProgress. Several job codes
// fold into one replica code, and a code with no case of its own, 0 included, passes through
// unchanged: 36 becomes kErrBrokenLink, 21 and 35 both become kErrNoSpace, 0 stays 0.
int SnapReplica::ErrCodeMap(const int& code) {
  switch (code) {
    case 5:
    case 33:
    case 36:
    case 37:
      return kErrBrokenLink;
    case 21:
    case 35:
      return kErrNoSpace;
    default:
      return code;
  }
}

// A child ended by a signal did not finish its job: its status file tells
// whether it still reported a final state (done or stopped); anything else is
// a failure, and the job is marked failed so the record check lets it go.
int SnapReplica::JobEndCode(int wait_status, bool import) {
  if (WIFSIGNALED(wait_status)) {
    int state = -1, err = 0;
    SyncStatus st;
    // Existence is tested before binding because initSyncStatus would create a missing file. The
    // && chain leaves read false as soon as one step fails, and state is then not used to judge
    // the job.
    bool read = StatusFileExists(conf_.token) && SyncStatus::initSyncStatus(st, conf_.token) &&
                st.getState(state, err);
    if (read && state == UlvoBtrfsReplicaCore::SYNC_STATE_DONE) return 0;
    if (read && state == UlvoBtrfsReplicaCore::SYNC_STATE_STOPPED) return kErrStopped;
    talvenor::Log(LOG_ERR, "%s:%d job process ended by signal %d, state %d, replicaID(%s)",
                  __FILE__, __LINE__, WTERMSIG(wait_status), state, conf_.replica_id.c_str());
    // Without a readable status there is no record to mark, so this is skipped. A failure to mark
    // is only logged, since the caller gets kErrSendAbnormal either way.
    if (read && UlvoBtrfsReplicaCore::SnapExport::stopExportWithErr(conf_.token,
                                                                    kErrSendAbnormal) != 0)
      talvenor::Log(LOG_ERR, "%s:%d Failed to mark the job failed. replicaID:(%s)", __FILE__,
                    __LINE__, conf_.replica_id.c_str());
    return kErrSendAbnormal;
  }
  // From here the child ended through _exit, which passes on only the low eight bits of its
  // result. A job result of -1 therefore arrives as 255 and ends in the default case.
  int code = WEXITSTATUS(wait_status);
  switch (code) {
    case 0:
      return 0;
    case kJobNoSpace:
      // Code 21 means no space only for an export. After an import it leaves the switch and is
      // logged and returned as kErrSendAbnormal, while 35 means no space in both directions.
      if (!import) return kErrNoSpace;
      break;
    case kJobRecvNoSpace:
      return kErrNoSpace;
    case kJobStopped:
      return kErrStopped;
    default:
      break;
  }
  talvenor::Log(LOG_ERR, "%s:%d sending process exit abnormaly. exitcode:(%d), replicaID(%s)",
                __FILE__, __LINE__, code, conf_.replica_id.c_str());
  return kErrSendAbnormal;
}

// Plan status 1, except for a record that was deleted while the job ran: no
// plan-info file is written for it again.
void SnapReplica::EndJobPlan() {
  conf_.plan_status = kPlanIdle;
  // The object's own status is already idle at this point, so a deleted record changes nothing for
  // the caller. Only the write to disk is skipped, because Update would bring the record's file
  // back.
  if (!ReplicaPlanInfo(conf_.replica_id).Exists()) {
    talvenor::Log(LOG_INFO, "%s:%d replica (%s) was deleted during its job", __FILE__, __LINE__,
                  conf_.replica_id.c_str());
    return;
  }
  if (conf_.Update(Flag{Flag::kPlanStatus}) != 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to update config. replicaID:(%s)", __FILE__, __LINE__,
                  conf_.replica_id.c_str());
}

// Returns once the job process recorded for `token` is gone, or after about
// ten seconds.
void SnapReplica::WaitJobEnded(const std::string& token) {
  // No status file means no recorded process, so there is nothing to wait for.
  if (!StatusFileExists(token)) return;
  SyncStatus st;
  int pid = -1;
  unsigned long long start = 0;
  // A pid below 1 or a start time of 0 does not identify a process, so the wait ends at once
  // instead of polling for the full time.
  if (!SyncStatus::initSyncStatus(st, token) || !st.getPid(pid, start) || pid < 1 || start == 0)
    return;
  for (int i = 0; i < 1000; ++i) {
    // The pid alone is not enough, because the system can give it to a new process. The job counts
    // as gone once the start time found for this pid differs from the recorded one. 1000 rounds of
    // 10000 microseconds make the ten seconds.
    if (UlvoBtrfsReplicaCore::Utils::processStartTime(pid) != start) return;
    ::usleep(10000);
  }
  talvenor::Log(LOG_WARNING, "%s:%d job process %d of token (%s) still runs", __FILE__, __LINE__,
                pid, token.c_str());
}

// Decides by the status file alone and leans towards yes: a missing file means no job, but a file
// that exists and can't be read counts as a job that may still run. A caller must not take true as
// proof of a live process.
bool SnapReplica::JobMayRun(const std::string& token) {
  if (!StatusFileExists(token)) return false;
  SyncStatus st;
  int state = -1, err = 0;
  if (!SyncStatus::initSyncStatus(st, token) || !st.getState(state, err)) return true;
  return state == UlvoBtrfsReplicaCore::SYNC_STATE_RUNNING;
}

// First half of an export: checks the record, creates a fresh token with its status file, and
// stores token and plan status together. SnapExportStart refuses to work until this has succeeded.
// The order matters, as nothing is removed or written until the peer query, the plan check and the
// direction check have passed.
int SnapReplica::SnapExportBegin() {
  ReplicaConf local, remote;
  int remote_err = 0;
  int r = GetRemote(local, remote, remote_err);
  if (r != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Get failed. replicaID: (%s)", __FILE__, __LINE__,
                  conf_.replica_id.c_str());
    return r;
  }
  r = SendPreCheck();
  if (r != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Can't send err: (%d). replicaID: (%s)", __FILE__, __LINE__, r,
                  conf_.replica_id.c_str());
    return r;
  }
  if (conf_.direction == kDirReceiver) return kErrIsReceiver;
  std::string token;
  // A generated token must also be UUID text, because the later steps refuse any other token and
  // could never stop or report the job.
  if (!UlvoBtrfsReplicaCore::Utils::genToken(token) || !IsUuidText(token)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to getToken. replicaID: (%s)", __FILE__, __LINE__,
                  conf_.replica_id.c_str());
    return kErrRecvToken;
  }
  // The record holds one token at a time. Once it is overwritten below, the former job's status
  // file could no longer be found through it, so the file is removed here.
  if (IsUuidText(conf_.token)) SyncStatus::cleanFile(conf_.token);
  UlvoBtrfsReplicaCore::SnapExport job;
  int p = job.prepareToExport(token);
  if (p != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to prepare to export. err: (%d) replicaID: (%s)",
                  __FILE__, __LINE__, p, conf_.replica_id.c_str());
    return kErrPrepareJob;
  }
  conf_.plan_status = kPlanExport;
  conf_.token = token;
  // Both fields go out in one Update, so the stored plan status and the token it belongs to are
  // written together.
  r = conf_.Update(Flag{Flag::kToken | Flag::kPlanStatus});
  if (r != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to update config. replicaID:(%s)", __FILE__, __LINE__,
                  conf_.replica_id.c_str());
    // The export did not begin as far as the stored record goes, so this object must not claim
    // kPlanExport, or SnapExportStart would accept it.
    conf_.plan_status = kPlanIdle;
    return r;
  }
  return 0;
}

// Second half of an export: validates and locks the snapshots, runs the job in a forked child and
// blocks until it ends. Whatever the outcome, it sets the plan back to idle and calls the unlock
// hook. The vectors are taken by value because getAndValidateSnapPath rewrites them to paths.
int SnapReplica::SnapExportStart(std::string file, std::string meta_file,
                                 std::vector<std::string> snapshots, std::string parent,
                                 std::vector<std::string> clones) {
  std::vector<std::string> local, remote;
  int result = 0;
  bool ran = false;
  // The loop body runs once. It exists so that each break leads to the shared cleanup below, and
  // an early return here would leave the plan status and the locks behind.
  do {
    if (file.empty() || snapshots.empty()) {
      result = kErrBadParam;
      break;
    }
    if (!(conf_.getPlanStatus() & kPlanExport) || !IsUuidText(conf_.token)) {
      talvenor::Log(LOG_ERR, "%s:%d Export not initialized, planst: %d, token: %s", __FILE__,
                    __LINE__, conf_.plan_status, conf_.token.c_str());
      result = kErrExportNotBegun;
      break;
    }
    // A copy is handed over because the validation may replace the name with a path, and it is the
    // path that the job needs.
    std::string parent_path = parent;
    result = getAndValidateSnapPath(snapshots, parent_path, clones, local, remote);
    if (result != 0) break;
    // After a failed lock the lists are emptied, so the unlock call at the end names no snapshot.
    // If fork fails later, the lists stay filled and that same call releases the locks.
    if (LockSyncSnap(local, remote) != 0) {
      local.clear();
      remote.clear();
      result = kErrLockSnap;
      break;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
      result = kErrOther;
      break;
    }
    // In the child, the inner block lets the job object be destroyed before _exit. _exit then ends
    // the process without the destructors of the outer scopes or the exit handlers inherited from
    // the parent, so the cleanup below is done by the parent alone.
    if (pid == 0) {
      int r = 1;
      {
        UlvoBtrfsReplicaCore::SnapExport job;
        r = job.exportSnap(conf_.token, snapshots, clones, parent_path, meta_file, file);
        if (r != 0)
          talvenor::Log(LOG_ERR, "%s:%d Failed to exportSnap. token: %s, replicaID: %s, ret: %d",
                        __FILE__, __LINE__, conf_.token.c_str(), conf_.replica_id.c_str(), r);
      }
      ::_exit(r & 0xff);
    }
    // From here the child owns the final state in the status file. The parent must not write its
    // own error over it, and JobEndCode steps in only for a child killed by a signal.
    ran = true;
    int status = 0;
    if (WaitChild(pid, &status) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to waitpid. err:%s, replicaID:(%s)", __FILE__,
                    __LINE__, strerror(errno), conf_.replica_id.c_str());
      result = kErrOther;
    } else {
      result = JobEndCode(status, false);
    }
  } while (false);
  // No child was started, so no job will record an end. The result is written to the status file
  // here, provided the token can name one.
  if (!ran && IsUuidText(conf_.token) &&
      UlvoBtrfsReplicaCore::SnapExport::stopExportWithErr(conf_.token, result) != 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to stop export snaps with err. replicaID:(%s)", __FILE__,
                  __LINE__, conf_.replica_id.c_str());
  EndJobPlan();
  // The unlock hook releases what the lock hook locked, on both sites.
  if (UnlockSyncSnap(local, remote) != 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to unlock syncing snaps. replicaID:(%s)", __FILE__,
                  __LINE__, conf_.replica_id.c_str());
  return result;
}

// First half of an import: reads the snapshot names from the file, obtains a receive token for the
// share, prepares the job and stores token and plan status. The names are appended to the caller's
// list, without clearing it, and only after the record was written. On failure the list is
// untouched.
int SnapReplica::SnapImportBegin(const std::string& file, std::vector<std::string>& names) {
  struct stat st;
  if (file.empty() || ::stat(file.c_str(), &st) != 0) return kErrBadParam;
  int r = SendPreCheck();
  if (r != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Can't import err: (%d). replicaID: (%s)", __FILE__, __LINE__, r,
                  conf_.replica_id.c_str());
    return r;
  }
  if (conf_.direction == kDirSender) return kErrIsReceiver;
  // The file is read before any token is handed out or status removed, so
  // a file that is no export file changes nothing.
  UlvoBtrfsReplicaCore::SnapImport job;
  std::vector<std::string> found;
  int n = job.getImportFileSnapshotNames(found, file);
  if (n != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get snapshot names. err: (%d) replicaID: (%s)",
                  __FILE__, __LINE__, n, conf_.replica_id.c_str());
    return kErrPrepareJob;
  }
  std::string token;
  // The token is bound to the share path, and -2 is kept apart from other failures because it
  // reports the share as busy.
  int g = UlvoBtrfsReplicaCore::RecvToken::genRecvToken(conf_.src_path, token);
  if (g == -2) return kErrBusy;
  if (g != 0 || !IsUuidText(token)) return kErrRecvToken;
  int p = job.prepareToImport(token, file, conf_.src_path);
  if (p != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to prepare to import. err: (%d) replicaID: (%s)",
                  __FILE__, __LINE__, p, conf_.replica_id.c_str());
    // A token issued just now (no interrupted receive behind it) is taken
    // back: left in the map it would keep the share busy until it expires.
    std::string backup;
    if (!UlvoBtrfsReplicaCore::RecvToken::getRecvBkupPath(token, backup) || backup.empty())
      UlvoBtrfsReplicaCore::RecvToken::removeRecvTokenAttr(token);
    // Only job code 21 is passed on as a lack of space. Other codes were logged above and become
    // kErrPrepareJob.
    return p == kJobNoSpace ? kErrNoSpace : kErrPrepareJob;
  }
  // The old job's status goes only once the new one is in place (the share's
  // receive token may be the same one again, then its status stays).
  if (IsUuidText(conf_.token) && conf_.token != token) SyncStatus::cleanFile(conf_.token);
  conf_.plan_status = kPlanImport;
  conf_.token = token;
  r = conf_.Update(Flag{Flag::kToken | Flag::kPlanStatus});
  if (r != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to update config. replicaID:(%s)", __FILE__, __LINE__,
                  conf_.replica_id.c_str());
    return r;
  }
  names.insert(names.end(), found.begin(), found.end());
  return 0;
}

// Second half of an import, with the same shape as SnapExportStart: one pass through the loop, a
// forked job, then shared cleanup. It differs in how results come back, as the received snapshots
// are read from the status file and not from the job object.
int SnapReplica::SnapImportStart(const std::string& file, const std::string& meta_file,
                                 const std::string& clone_dir, const std::string& recv_dir,
                                 std::vector<std::string>& received) {
  int result = kErrOther;
  bool ran = false;
  SyncStatus status;
  struct stat st;
  do {
    if (file.empty() || ::stat(file.c_str(), &st) != 0) {
      result = kErrBadParam;
      break;
    }
    if (!(conf_.getPlanStatus() & kPlanImport) || !IsUuidText(conf_.token)) {
      talvenor::Log(LOG_ERR, "%s:%d Import not initialized, planst: %d, token: %s", __FILE__,
                    __LINE__, conf_.plan_status, conf_.token.c_str());
      result = kErrImportNotBegun;
      break;
    }
    // The status is bound before the fork and kept until after the job, because the parent reads
    // the list of received snapshots through it. Failing here avoids starting a job whose result
    // could not be collected.
    if (!SyncStatus::initSyncStatus(status, conf_.token)) {
      result = kErrOther;
      break;
    }
    // The list of a former job of the token never reads as this one's.
    status.setSuccessSnapshots({});
    pid_t pid = ::fork();
    if (pid < 0) {
      result = kErrOther;
      break;
    }
    if (pid == 0) {
      int r = 1;
      {
        UlvoBtrfsReplicaCore::SnapImport job;
        // This list lives in the child's own memory and vanishes with it. The parent therefore
        // can't use it and asks the status file instead.
        std::vector<std::string> got;
        r = job.importSnap(conf_.token, recv_dir, clone_dir, file, meta_file, got);
        if (r != 0)
          talvenor::Log(LOG_ERR, "%s:%d Failed to importSnap. err: %d token: %s replicaID: %s",
                        __FILE__, __LINE__, r, conf_.token.c_str(), conf_.replica_id.c_str());
      }
      ::_exit(r & 0xff);
    }
    ran = true;
    int wst = 0;
    if (WaitChild(pid, &wst) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to waitpid. err:%s, replicaID:(%s)", __FILE__,
                    __LINE__, strerror(errno), conf_.replica_id.c_str());
      result = kErrOther;
    } else {
      result = JobEndCode(wst, true);
    }
  } while (false);
  if (!ran && IsUuidText(conf_.token) &&
      UlvoBtrfsReplicaCore::SnapExport::stopExportWithErr(conf_.token, result) != 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to stop import snaps with err. replicaID:(%s)", __FILE__,
                  __LINE__, conf_.replica_id.c_str());
  // The list is read after failed and stopped jobs too, so the caller may get snapshots together
  // with an error code. If it can't be read, a successful job is turned into kErrOther, since
  // success with an unknown list would mislead the caller. An earlier error code is kept.
  received.clear();
  if (!status.isValid() || !status.getSuccessSnapshots(received)) {
    received.clear();
    if (result == 0) result = kErrOther;
  }
  EndJobPlan();
  // An import locks no snapshots of its own, so the unlock hook gets empty lists.
  if (UnlockSyncSnap({}, {}) != 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to unlock syncing snaps. replicaID:(%s)", __FILE__,
                  __LINE__, conf_.replica_id.c_str());
  return result;
}

// Ends the job named by the record's token, choosing the stop call by plan status, and sets the
// plan to idle. An idle plan yields kErrNoJob. If the job can't be stopped, the method returns
// before the plan is changed, so the record still shows the job and Stop can be called again.
int SnapReplica::Stop() {
  if (!conf_.isValid()) {
    talvenor::Log(LOG_ERR, "%s:%d Invalid replica conf (%s)", __FILE__, __LINE__,
                  conf_.replica_id.c_str());
    return kErrConfInvalid;
  }
  int plan = conf_.getPlanStatus();
  if (plan & kPlanIdle) return kErrNoJob;
  const std::string& token = conf_.getToken();
  if (plan & kPlanSending) {
    // A token that is not UUID text counts as a failed stop with -1 and never reaches the stop
    // call. The export branch below follows the same rule.
    int r = IsUuidText(token) ? UlvoBtrfsReplicaCore::SnapSender::stopSend(token) : -1;
    if (r != 0) {
      talvenor::Log(LOG_ERR,
                    "%s:%d Failed to stop sending process. err(%d), token (%s), replicaID:(%s)",
                    __FILE__, __LINE__, r, token.c_str(), conf_.replica_id.c_str());
      return kErrStopSend;
    }
  } else if (plan & (kPlanExport | kPlanImport)) {
    // Export and import share one stop call, because both are addressed through the token's
    // status. Only the log text tells them apart.
    int r = IsUuidText(token) ? UlvoBtrfsReplicaCore::SnapExport::stopExport(token) : -1;
    if (r != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to stop %s process. err(%d) token (%s), replicaID:(%s)",
                    __FILE__, __LINE__, (plan & kPlanExport) ? "exporting" : "importing", r,
                    token.c_str(), conf_.replica_id.c_str());
      return kErrStopJob;
    }
  }
  conf_.plan_status = kPlanIdle;
  int r = conf_.Update(Flag{Flag::kPlanStatus});
  if (r != 0) {
    // The detailed error appears only in this log line, as the caller gets kErrConfWrite whatever
    // Update returned.
    talvenor::Log(LOG_ERR, "%s:%d Failed to update config. err(%d) replicaID:(%s)", __FILE__,
                  __LINE__, r, conf_.replica_id.c_str());
    return kErrConfWrite;
  }
  return 0;
}

// Works like Stop but covers sends only. An export or import can't be paused and is answered with
// kErrNoJob, just like an idle plan.
int SnapReplica::Pause() {
  if (!conf_.isValid()) {
    talvenor::Log(LOG_ERR, "%s:%d Invalid replica conf (%s)", __FILE__, __LINE__,
                  conf_.replica_id.c_str());
    return kErrConfInvalid;
  }
  int plan = conf_.getPlanStatus();
  if (plan & (kPlanIdle | kPlanExport | kPlanImport)) return kErrNoJob;
  if (plan & kPlanSending) {
    const std::string& token = conf_.getToken();
    int r = IsUuidText(token) ? UlvoBtrfsReplicaCore::SnapSender::pauseSend(token) : -1;
    if (r != 0) {
      talvenor::Log(LOG_ERR,
                    "%s:%d Failed to pause sending process. err(%d), token (%s), replicaID:(%s)",
                    __FILE__, __LINE__, r, token.c_str(), conf_.replica_id.c_str());
      return kErrStopSend;
    }
  }
  conf_.plan_status = kPlanIdle;
  int r = conf_.Update(Flag{Flag::kPlanStatus});
  if (r != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to update config. err(%d) replicaID:(%s)", __FILE__,
                  __LINE__, r, conf_.replica_id.c_str());
    return kErrConfWrite;
  }
  return 0;
}

// Reads the job's state from its status file, so it also works from a process that did not start
// the job. The output arguments are assigned only on success, and on an error code the caller must
// not rely on them.
int SnapReplica::GetProgress(int& state, uint64_t& done, uint64_t& total, int& errcode) {
  if (!conf_.isValid()) {
    talvenor::Log(LOG_ERR, "%s:%d Invalid replica conf (%s)", __FILE__, __LINE__,
                  conf_.replica_id.c_str());
    return kErrConfInvalid;
  }
  const std::string& token = conf_.getToken();
  // A token that is not UUID text names no job.
  if (!IsUuidText(token)) {
    talvenor::Log(LOG_ERR, "%s:%d Token is empty (%s)", __FILE__, __LINE__,
                  conf_.replica_id.c_str());
    return kErrNoToken;
  }
  SyncStatus status;
  int s = 0, e = 0;
  unsigned long long d = 0, t = 0;
  // A missing status file is not created just to be read.
  if (!StatusFileExists(token)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to getStateAndProgress for token (%s) replicaID:(%s)",
                  __FILE__, __LINE__, token.c_str(), conf_.replica_id.c_str());
    return kErrJobStatus;
  }
  if (!SyncStatus::initSyncStatus(status, token)) return kErrOther;
  if (!status.getStateAndProgress(s, e, d, t)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to getStateAndProgress for token (%s) replicaID:(%s)",
                  __FILE__, __LINE__, token.c_str(), conf_.replica_id.c_str());
    return kErrJobStatus;
  }
  state = s;
  done = d;
  // The total is never reported below the amount done, so a percentage stays within 100. With 120
  // done and a recorded total of 100, total becomes 120.
  total = t < d ? d : t;
  errcode = ErrCodeMap(e);
  return 0;
}

}  // namespace UlvoBtrfsReplica
