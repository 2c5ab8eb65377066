/*
 * Runs an export job from argument checks to the final status, and lets other processes stop it or
 * mark it failed. exportSnap binds the `status` member to the token's record, installs the stop
 * handlers, lets beforeExportSnap publish process id and sizes, then has doExportSnap build the
 * file under a temporary name and rename it. The helpers rely on that binding, so they must run
 * after it. Stop requests are looked at after each of the two steps and end the process there. The
 * static operations bind a SyncStatus of their own and reach the job only through its record and a
 * signal.
 */
#include "snapship/snap_export.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "snapship/receive_token.h"
#include "snapship/signal_handler.h"
#include "snapship/utils.h"
#include "snapship/volume_ops.h"
#include "talvenor/log.h"

namespace UlvoBtrfsReplicaCore {
namespace {

// A temporary file beside `path` (same folder, so the final rename stays
// within one file system): its name, or "" on failure.
std::string MakeTempBeside(const std::string& path) {
  // Splits at the last slash: "/a/b" gives folder "/a" and template "/a/.b.partial-XXXXXX", "/b"
  // gives "/.b.partial-XXXXXX", and a bare "b" uses the folder ".".
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmpl = dir + (dir == "/" ? "" : "/") + "." + base + ".partial-XXXXXX";
  // mkostemp writes the chosen name into its argument, so it needs a writable, NUL-terminated
  // copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // The file is created here to reserve the name; the descriptor is closed again because the
  // export instance opens the file by name.
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return "";
  ::close(fd);
  return std::string(buf.data());
}

// Syncs the folder, not the file, so that the new directory entry left by a rename reaches the
// disk. It is best effort: a folder that cannot be opened is skipped without an error.
void SyncFolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

// Virtual, so a subclass can supply another record tree; doExportSnap takes ownership of the
// result and accepts null as a failure.
SnapImportExportFactory* SnapExport::getImportExoprtFactory() {
  return new SnapImportExportFactory();
}

int SnapExport::prepareToExport(const std::string& token) {
  // The syntax check comes first and short-circuits, so a malformed token never reaches the code
  // that sets up its record.
  if (!RecvToken::isTokenSyntaxValid(token) || !Utils::initSendStatus(token)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set init status", __FILE__, __LINE__);
    return SNAP_EXPORT_STATUS_INIT;
  }
  return SNAP_EXPORT_OK;
}

int SnapExport::exportSnap(const std::string& token, std::vector<std::string> snapshots,
                           std::vector<std::string> cloneSources, const std::string& parent,
                           const std::string& metaFile, const std::string& path) {
  int result = SNAP_EXPORT_FAILURE;
  // ERROR is the starting value so that each early break reports a failure; only a result of
  // SNAP_EXPORT_OK turns it into DONE.
  int state = SYNC_STATE_ERROR;
  do {
    if (path.empty() || snapshots.empty() || token.empty()) break;
    // The token names the status file.
    if (!RecvToken::isTokenSyntaxValid(token)) {
      talvenor::Log(LOG_ERR, "%s:%d Bad parameters: malformed token", __FILE__, __LINE__);
      break;
    }
    if (!Utils::isValidSubvols(snapshots, parent, cloneSources)) {
      result = SNAP_EXPORT_NOT_SUBVOL;
      break;
    }
    if (!SyncStatus::initSyncStatus(status, token)) break;
    if (!status.setStatus(SYNC_STATE_STANDBY, 0)) {
      talvenor::Log(LOG_ERR, "%s:%d Faild to set stanby", __FILE__, __LINE__);
      break;
    }
    // finishExportStop finds the record through _token, so it is set before a handler can record a
    // request.
    SignalHandler::_token = token;
    SignalHandler::installExportHandlers();
    if (!beforeExportSnap(token, snapshots, parent, cloneSources)) {
      // A stop can itself make the preparation fail, so it is checked before the failure is
      // reported as 18. finishExportStop does not return.
      if (SignalHandler::stopRequested()) SignalHandler::finishExportStop();
      result = SNAP_EXPORT_JOB_START;
      break;
    }
    result = doExportSnap(token, snapshots, cloneSources, parent, metaFile, path);
    // Checked only after doExportSnap has returned, because the process ends by _exit, which runs
    // no destructors; closing and removing the temporary file must be over by then.
    if (result == SNAP_EXPORT_STOPPED || SignalHandler::stopRequested())
      SignalHandler::finishExportStop();
    if (result != SNAP_EXPORT_OK) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to export snaps, retval: %d", __FILE__, __LINE__,
                    result);
    }
    state = result == SNAP_EXPORT_OK ? SYNC_STATE_DONE : SYNC_STATE_ERROR;
  } while (false);
  // When no record was bound, as with a malformed token on a new object, only the log and the
  // return value carry the failure. Otherwise the result becomes the error code, for example ERROR
  // with 18 after a failed preparation.
  if (!status.isValid() || !status.setStatus(state, result))
    talvenor::Log(LOG_ERR, "%s:%d Faild to set status", __FILE__, __LINE__);
  return result;
}

bool SnapExport::beforeExportSnap(const std::string& token, std::vector<std::string> snapshots,
                                  const std::string& parent,
                                  std::vector<std::string> cloneSources) {
  (void)token;
  // The process id goes in first, since stopExport gives up with 3 when none is recorded. RUNNING
  // is written last, once id and sizes are in place.
  if (!status.setPid(getpid())) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to setPid", __FILE__, __LINE__);
    return false;
  }
  if (!status.setSyncedSize(0)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to setSyncedSize", __FILE__, __LINE__);
    return false;
  }
  // The ULL suffix selects the numeric overload; a plain 0 is also a null pointer constant and
  // could match the FILE* one.
  if (!status.setTotalSize(0ULL)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to setTotalSize", __FILE__, __LINE__);
    return false;
  }
  FILE* stream = nullptr;
  unsigned long long size = 0;
  bool ok = true;
  // Success with a null stream is accepted and leaves the total at the 0 written above.
  if (!SyncStatus::getTotalSize(snapshots, parent, cloneSources, size, &stream)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get total size", __FILE__, __LINE__);
    ok = false;
  } else if (stream != nullptr && !status.setTotalSize(stream)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to setTotalSize by file stream", __FILE__, __LINE__);
    ok = false;
  }
  // Failures above only clear `ok`, so that an opened stream is closed here on the failing paths
  // too.
  if (stream != nullptr) volume_ops::CloseSizeEstimate(stream);
  if (!ok) return false;
  if (!status.setStatus(SYNC_STATE_RUNNING, 0)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to setStatus", __FILE__, __LINE__);
    return false;
  }
  return true;
}

int SnapExport::doExportSnap(const std::string& token, std::vector<std::string> snapshots,
                             std::vector<std::string> cloneSources, const std::string& parent,
                             const std::string& metaFile, const std::string& path) {
  std::string temp = MakeTempBeside(path);
  if (temp.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to open file, path: %s (%s)", __FILE__, __LINE__,
                  path.c_str(), strerror(errno));
    return errno == ENOSPC ? SNAP_EXPORT_NO_SPACE : SNAP_EXPORT_FAILURE;
  }
  int result = SNAP_EXPORT_FAILURE;
  {
    // The inner scope ends the record tree, factory and instance before the rename. They are
    // destroyed in reverse order, so the tree goes before the instance it was built on.
    SnapImportExportInstance instance(temp, "wb+");
    std::unique_ptr<SnapImportExportFactory> factory(getImportExoprtFactory());
    std::unique_ptr<SnapImportExportCmdBase> root(factory ? factory->GetDefaultSnapExport(instance)
                                                          : nullptr);
    if (!root || !instance.OpenFile()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to open file, path: %s", __FILE__, __LINE__,
                    temp.c_str());
    } else {
      CmdSnapshotArg arg;
      arg.token = token;
      arg.snapshots = snapshots;
      arg.cloneSources = cloneSources;
      arg.parent = parent;
      arg.metaFile = metaFile;
      uint64_t size = 0;
      // The sizing pass learns every record's length (nothing is written),
      // so the writing pass writes each header right the first time and
      // the file is hashed as it is written.
      instance.BeginSizingPass();
      instance.snapshotManageArgs.push_back(arg);
      result = root->Export(size);
      // A failed sizing pass skips the writing pass; its code is logged below and returned.
      if (result == SNAP_EXPORT_OK) {
        instance.BeginWritingPass();
        instance.snapshotManageArgs.push_back(arg);
        // No fsync before the rename: a file torn by a crash fails its
        // integrity check on import, and syncing would double the job's time.
        result = root->Export(size);
      }
      if (result != SNAP_EXPORT_OK) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to export snaps, retval: %d", __FILE__, __LINE__,
                      result);
      }
    }
    instance.CloseFile();
  }
  if (result == SNAP_EXPORT_OK) {
    // Replaces an existing target in one step, so a reader opening `path` finds either the old
    // file or the new one.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to move export file to [%s] (%s)", __FILE__, __LINE__,
                    path.c_str(), strerror(errno));
      result = SNAP_EXPORT_FAILURE;
    } else {
      SyncFolderOf(path);
      return SNAP_EXPORT_OK;
    }
  }
  // Reached when the export failed or was stopped, and when the rename failed. A file that is
  // already gone is fine, and a failed removal is only logged, so the caller still gets the
  // original code.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to remove output file [%s] (%s)", __FILE__, __LINE__,
                  temp.c_str(), strerror(errno));
  }
  return result;
}

int SnapExport::stopExport(const std::string& token) {
  SyncStatus st;
  if (token.empty() || !RecvToken::isTokenSyntaxValid(token) ||
      !SyncStatus::initSyncStatus(st, token))
    return SNAP_EXPORT_FAILURE;
  int pid = -1;
  // The id read here serves the log message and the separate result 3; the signal itself goes
  // through signalJobProcess.
  if (!st.getPid(pid)) {
    // Only the first eight characters of the token are logged; substr returns a shorter token
    // whole.
    talvenor::Log(LOG_ERR, "%s:%d Failed to get pid. token (%s).", __FILE__, __LINE__,
                  token.substr(0, 8).c_str());
    return 3;
  }
  if (st.signalJobProcess(SIGTERM) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d (%s)[%d]: failed to send signal [%d] to [%d], err=%s", __FILE__,
                  __LINE__, "stopExport", static_cast<int>(getpid()), SIGTERM, pid,
                  strerror(errno));
    return SNAP_EXPORT_FAILURE;
  }
  // The job writes the same state and error code 0 in finishExportStop, so the order of these two
  // writes does not matter.
  if (!st.setStatus(SYNC_STATE_STOPPED, 0)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to setStatus", __FILE__, __LINE__);
    return SNAP_EXPORT_FAILURE;
  }
  return SNAP_EXPORT_OK;
}

// Changes the record only: no signal is sent, so a job that is still running is not ended by this
// call.
int SnapExport::stopExportWithErr(const std::string& token, int code) {
  SyncStatus st;
  if (token.empty() || !RecvToken::isTokenSyntaxValid(token) ||
      !SyncStatus::initSyncStatus(st, token))
    return SNAP_EXPORT_FAILURE;
  if (!st.setStatus(SYNC_STATE_ERROR, code)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to setStatus", __FILE__, __LINE__);
    return SNAP_EXPORT_FAILURE;
  }
  return SNAP_EXPORT_OK;
}

}  // namespace UlvoBtrfsReplicaCore
