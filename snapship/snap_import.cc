#include "snapship/snap_import.h"

#include <btrfsutil.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "snapship/receive_token.h"
#include "snapship/signal_handler.h"
#include "snapship/snap_meta_file.h"
#include "snapship/volume_ops.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"

namespace UlvoBtrfsReplicaCore {
namespace {

// Name of the holding folder inside the token's working folder.
constexpr const char* kHoldingName = "import";

bool RemoveToken(const std::string& token) { return RecvToken::removeRecvTokenAttr(token); }

// Reads and bounds-checks the first record header of an opened file.
bool ReadTopHeader(SnapImportExportInstance& instance, CMDExportHeader* h) {
  if (!instance.ReadFull(h, sizeof(*h))) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to read cmd from input file", __FILE__, __LINE__);
    return false;
  }
  return CheckRecordHeader(*h, instance.fileSize());
}

// Moves a received (read-only) subvolume into another folder of its volume:
// a read-only subvolume cannot change its parent folder, so it is writable
// for the rename only and read-only again right after (its received UUID is
// kept). False, with the subvolume read-only where it was, on failure.
bool MoveReceived(const std::string& from, const std::string& to) {
  if (btrfs_util_set_subvolume_read_only(from.c_str(), false) != BTRFS_UTIL_OK) return false;
  bool moved = ::rename(from.c_str(), to.c_str()) == 0;
  int saved = errno;
  const std::string& now = moved ? to : from;
  if (btrfs_util_set_subvolume_read_only(now.c_str(), true) != BTRFS_UTIL_OK) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to make (%s) read-only again", __FILE__, __LINE__,
                  now.c_str());
    return false;
  }
  if (!moved)
    talvenor::Log(LOG_ERR, "%s:%d Failed to rename (%s) to (%s): %s", __FILE__, __LINE__,
                  from.c_str(), to.c_str(), strerror(saved));
  return moved;
}

// Inode number of every subvolume's root folder.
constexpr ino_t kSubvolRootIno = 256;

// True when `path` itself (never a link to it) is a subvolume's root folder.
bool IsSubvolRootNoFollow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_ino == kSubvolRootIno &&
         volume_ops::IsSubvol(path) == 1;
}

// Removes entry `name` of the open folder `dirfd` and all it holds, never
// following a link: subvolumes are deleted, folders emptied and removed,
// anything else unlinked. True when it is gone.
bool RemoveEntryNoFollow(int dirfd, const std::string& name, int depth) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, name.c_str(), 0) == 0;
  if (st.st_ino == kSubvolRootIno) {
    return btrfs_util_delete_subvolume_fd(dirfd, name.c_str(),
                                          BTRFS_UTIL_DELETE_SUBVOLUME_RECURSIVE) == BTRFS_UTIL_OK;
  }
  if (depth > 64) return false;
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  bool ok = true;
  for (const std::string& n : names) ok = RemoveEntryNoFollow(::dirfd(d), n, depth + 1) && ok;
  ::closedir(d);
  return ok && ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0;
}

// Creates `dir` (mode `mode`) unless a real folder (not a link) is there.
bool EnsureRealDir(const std::string& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0) return true;
  struct stat st;
  if (errno == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  if (errno == EEXIST) errno = ENOTDIR;
  return false;
}

// Moves the verified snapshots from the holding folder into place, then
// writes their metadata sections. On a failure, removes what it moved and
// the sections it wrote, so the destination is as before.
bool CommitHeld(SnapImportExportInstance& instance, const std::string& receiveDir) {
  std::vector<std::string> moved;
  std::vector<SnapImportExportInstance::PendingSection*> written;
  bool ok = true;
  for (const std::string& name : instance.heldSnapshots) {
    std::string from = instance.holdDir + "/" + name;
    std::string to = receiveDir + "/" + name;
    struct stat st;
    // Only a subvolume itself is moved: the streams could reach the holding
    // folder and may have left a link under a snapshot's name.
    if (::lstat(to.c_str(), &st) == 0 || !IsSubvolRootNoFollow(from) || !MoveReceived(from, to)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to move snapshot [%s] into place", __FILE__, __LINE__,
                    name.c_str());
      ok = false;
      break;
    }
    moved.push_back(to);
  }
  for (size_t i = 0; ok && i < instance.pendingSections.size(); ++i) {
    SnapImportExportInstance::PendingSection& p = instance.pendingSections[i];
    if (!meta_file::WriteSection(p.file, p.section, p.pairs)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to add section [%s] in meta [%s]", __FILE__, __LINE__,
                    p.section.c_str(), p.file.c_str());
      ok = false;
      break;
    }
    written.push_back(&p);
  }
  if (ok) return true;
  for (const std::string& path : moved)
    if (volume_ops::DeleteSubvolDirect(path) != 0)
      talvenor::Log(LOG_ERR, "%s:%d Failed to delete [%s]", __FILE__, __LINE__, path.c_str());
  for (SnapImportExportInstance::PendingSection* p : written)
    if (!meta_file::RemoveSection(p->file, p->section))
      talvenor::Log(LOG_ERR, "%s:%d Failed to remove section [%s] from [%s]", __FILE__, __LINE__,
                    p->section.c_str(), p->file.c_str());
  return false;
}

}  // namespace

std::string SnapImport::holdingDir(const std::string& token) {
  std::string vol;
  if (!RecvToken::isTokenSyntaxValid(token) || !RecvToken::getRecvVolPath(token, vol) ||
      vol.empty()) {
    return "";
  }
  return vol + "/" + RecvToken::receivingDirName() + "/" + token + "/" + kHoldingName;
}

bool SnapImport::removeHoldingDir(const std::string& dir) {
  size_t slash = dir.find_last_of('/');
  if (dir.empty() || slash == std::string::npos || slash + 1 == dir.size()) return false;
  const std::string parent = slash == 0 ? "/" : dir.substr(0, slash);
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  bool ok = RemoveEntryNoFollow(fd, dir.substr(slash + 1), 0);
  int saved = errno;
  ::close(fd);
  if (!ok)
    talvenor::Log(LOG_ERR, "%s:%d Failed to remove [%s]: %s", __FILE__, __LINE__, dir.c_str(),
                  strerror(saved));
  return ok;
}

SnapImportExportFactory* SnapImport::getImportExoprtFactory() {
  return new SnapImportExportFactory();
}

int SnapImport::prepareToImport(const std::string& token, const std::string& importFile,
                                const std::string& destination) {
  if (token.empty() || importFile.empty() || destination.empty()) return SNAP_EXPORT_EMPTY_ARG;
  if (!RecvToken::isTokenSyntaxValid(token)) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters: malformed token", __FILE__, __LINE__);
    return SNAP_EXPORT_FAILURE;
  }
  struct stat st;
  if (::stat(importFile.c_str(), &st) != 0 || st.st_size < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get input file [%s] size, err: %s ", __FILE__, __LINE__,
                  importFile.c_str(), strerror(errno));
    return SNAP_EXPORT_FAILURE;
  }
  struct statfs sfs;
  if (::statfs(destination.c_str(), &sfs) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to statfs %s, errno=%s", __FILE__, __LINE__,
                  destination.c_str(), strerror(errno));
    return SNAP_EXPORT_FAILURE;
  }
  unsigned long long free_bytes =
      static_cast<unsigned long long>(sfs.f_bavail) * static_cast<unsigned long long>(sfs.f_bsize);
  unsigned long long size = static_cast<unsigned long long>(st.st_size);
  if (free_bytes < size) {
    talvenor::Log(LOG_ERR,
                  "%s:%d Failed to import to  [%s], volume space not enough, import size[%llu], "
                  "free bytes[%llu]",
                  __FILE__, __LINE__, destination.c_str(), size, free_bytes);
    return SNAP_EXPORT_NO_SPACE;
  }
  if (!SyncStatus::initSyncStatus(status, token)) return SNAP_EXPORT_FAILURE;
  if (!status.setStatus(SYNC_STATE_STANDBY, 0)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to setStatus", __FILE__, __LINE__);
    return SNAP_EXPORT_FAILURE;
  }
  if (!status.setSyncedSize(0)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to setSynced and setSyncedSize", __FILE__, __LINE__);
    return SNAP_EXPORT_FAILURE;
  }
  if (!status.setTotalSize(size)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to setSynced and setTotalSize", __FILE__, __LINE__);
    return SNAP_EXPORT_FAILURE;
  }
  return SNAP_EXPORT_OK;
}

int SnapImport::getImportFileSnapshotNames(std::vector<std::string>& names,
                                           const std::string& importFile) {
  SnapImportExportInstance instance(importFile, "rb");
  std::unique_ptr<SnapImportExportFactory> factory(getImportExoprtFactory());
  if (!factory || !instance.OpenFile()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to open file, path: %s", __FILE__, __LINE__,
                  importFile.c_str());
    return SNAP_EXPORT_FAILURE;
  }
  instance.snapshotManageArgs.push_back(CmdSnapshotArg());
  CMDExportHeader h;
  if (!ReadTopHeader(instance, &h)) return SNAP_EXPORT_FAILURE;
  std::unique_ptr<SnapImportExportCmdBase> root(
      factory->GetDefaultSnapImportGetSnapshotNames(instance, h.type));
  if (!root) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to Unknown cmd: %u", __FILE__, __LINE__, h.type);
    return SNAP_EXPORT_FAILURE;
  }
  int rc = root->Import(h);
  if (rc != SNAP_EXPORT_OK) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get snapshot names from input file : %s", __FILE__,
                  __LINE__, importFile.c_str());
    return rc;
  }
  names.insert(names.end(), instance.importedSnapshots.begin(), instance.importedSnapshots.end());
  return SNAP_EXPORT_OK;
}

int SnapImport::importSnap(const std::string& token, const std::string& receiveDir,
                           const std::string& snapshotDir, const std::string& importFile,
                           const std::string& metaFile,
                           std::vector<std::string>& importedSnapshots) {
  int result = SNAP_EXPORT_FAILURE;
  int state = SYNC_STATE_ERROR;
  bool locked = false;
  do {
    if (importFile.empty() || receiveDir.empty() || token.empty() ||
        !RecvToken::isTokenSyntaxValid(token)) {
      talvenor::Log(LOG_ERR, "%s:%d Bad parameters", __FILE__, __LINE__);
      break;
    }
    if (!SyncStatus::initSyncStatus(status, token)) break;
    SignalHandler::_token = token;
    // The stop path removes the token only once this job holds it.
    SignalHandler::setRecvEntryRemover(nullptr);
    SignalHandler::installImportHandlers();
    int rc = beforeImportSnap(token);
    if (rc != SNAP_EXPORT_OK) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to do before importSnap.", __FILE__, __LINE__);
      result = rc;
      break;
    }
    locked = true;
    SignalHandler::setRecvEntryRemover(&RemoveToken);
    if (SignalHandler::stopRequested()) SignalHandler::finishImportStop();
    result = doImportSnap(token, receiveDir, snapshotDir, importFile, metaFile, importedSnapshots);
    if (result == SNAP_EXPORT_STOPPED || SignalHandler::stopRequested())
      SignalHandler::finishImportStop();
    if (result != SNAP_EXPORT_OK) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to import snaps, retval: %d", __FILE__, __LINE__,
                    result);
    } else {
      state = SYNC_STATE_DONE;
    }
  } while (false);
  if (!status.isValid() || !status.setStatus(state, result))
    talvenor::Log(LOG_ERR, "%s:%d Faild to set status", __FILE__, __LINE__);
  // Only a token this job locked is its own to remove: a refused one may
  // belong to another transfer.
  if (locked && !RecvToken::removeRecvTokenAttr(token))
    talvenor::Log(LOG_ERR, "%s:%d Failed to remove recv token", __FILE__, __LINE__);
  return result;
}

int SnapImport::beforeImportSnap(const std::string& token) {
  if (!status.setPid(getpid())) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to setPid", __FILE__, __LINE__);
    return SNAP_EXPORT_JOB_START;
  }
  if (!status.setSyncedSize(0)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to setSyncedSize", __FILE__, __LINE__);
    return SNAP_EXPORT_JOB_START;
  }
  if (!status.setStatus(SYNC_STATE_RUNNING, 0)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to setStatus", __FILE__, __LINE__);
    return SNAP_EXPORT_JOB_START;
  }
  int rc = RecvToken::checkAndLockToken(token);
  if (rc != RecvToken::kTokenOk) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to lock recv token, code %d", __FILE__, __LINE__, rc);
    return rc == RecvToken::kTokenFailure ? SNAP_EXPORT_JOB_START : rc;
  }
  return SNAP_EXPORT_OK;
}

int SnapImport::doImportSnap(const std::string& token, const std::string& receiveDir,
                             const std::string& snapshotDir, const std::string& importFile,
                             const std::string& metaFile,
                             std::vector<std::string>& importedSnapshots) {
  int result = SNAP_EXPORT_FAILURE;
  SnapImportExportInstance instance(importFile, "rb");
  std::unique_ptr<SnapImportExportFactory> factory(getImportExoprtFactory());
  // Streams are received into the holding folder under the token's working
  // folder at the volume root, and moved into place only once the whole
  // file's digest matches.
  std::string vol;
  const std::string hold = holdingDir(token);
  const size_t cut = hold.find_last_of('/');
  const std::string work = cut == std::string::npos ? "" : hold.substr(0, cut);
  bool held = false;
  do {
    if (!factory || !instance.OpenFile()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to open file, path: %s", __FILE__, __LINE__,
                    importFile.c_str());
      break;
    }
    // The snapshots are renamed from the holding folder into place: both on
    // the token's volume.
    if (hold.empty() || !RecvToken::getRecvVolPath(token, vol) ||
        !talvenor::PathWithin(vol, receiveDir)) {
      talvenor::Log(LOG_ERR, "%s:%d The token has no volume, or receive folder [%s] is not on it",
                    __FILE__, __LINE__, receiveDir.c_str());
      break;
    }
    if (!EnsureRealDir(vol + "/" + RecvToken::receivingDirName(), 0755) ||
        !EnsureRealDir(work, 0700) || !removeHoldingDir(hold) || ::mkdir(hold.c_str(), 0700) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to create receiving folder [%s]: %s", __FILE__, __LINE__,
                    hold.c_str(), strerror(errno));
      break;
    }
    held = true;
    instance.holdDir = hold;
    CmdSnapshotArg arg;
    arg.token = token;
    arg.receiveDir = receiveDir;
    arg.snapshotDir = snapshotDir;
    arg.metaFile = metaFile;
    instance.snapshotManageArgs.push_back(arg);
    CMDExportHeader h = {};
    if (!ReadTopHeader(instance, &h)) {
      // A copy cut short: its first record runs past the end of the file.
      if (RecordRunsPastEnd(h, instance.fileSize())) result = SNAP_EXPORT_INTEGRITY;
      break;
    }
    std::unique_ptr<SnapImportExportCmdBase> root(factory->GetDefaultSnapImport(instance, h.type));
    if (!root) {
      if (h.type == SNAP_CMD_SNAPSHOT_MANAGE || h.type == SNAP_CMD_VERSION) {
        talvenor::Log(LOG_ERR, "%s:%d Input file has no integrity record (top cmd %u), refused",
                      __FILE__, __LINE__, h.type);
        result = SNAP_EXPORT_INTEGRITY;
      } else {
        talvenor::Log(LOG_ERR, "%s:%d Failed to Unknown cmd: %u", __FILE__, __LINE__, h.type);
      }
      break;
    }
    result = root->Import(h);
    if (result == SNAP_EXPORT_STOPPED || SignalHandler::stopRequested()) {
      result = SNAP_EXPORT_STOPPED;
      break;
    }
    // A damaged or truncated file is reported as such even when the damage
    // made the receive fail first.
    std::string actual;
    bool digested = instance.FinishDigest(&actual);
    if (digested && actual != instance.expectedDigest) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to check md5, expect [%s] actually [%s]", __FILE__,
                    __LINE__, instance.expectedDigest.c_str(), actual.c_str());
      result = SNAP_EXPORT_INTEGRITY;
    } else if (!digested) {
      // The file ends before its integrity record does (a short read).
      talvenor::Log(LOG_ERR, "%s:%d Failed to digest input file %s", __FILE__, __LINE__,
                    importFile.c_str());
      result = SNAP_EXPORT_INTEGRITY;
    }
    // A stop that came while the digest was finished moves nothing into place.
    if (result == SNAP_EXPORT_OK && SignalHandler::stopRequested()) {
      result = SNAP_EXPORT_STOPPED;
      break;
    }
    if (result == SNAP_EXPORT_OK && !CommitHeld(instance, receiveDir)) result = SNAP_EXPORT_FAILURE;
    if (result != SNAP_EXPORT_OK)
      talvenor::Log(LOG_ERR, "%s:%d Failed to import snaps, retval: %d", __FILE__, __LINE__,
                    result);
  } while (false);
  if (held && !removeHoldingDir(hold))
    talvenor::Log(LOG_ERR, "%s:%d Failed to clean receiving folder [%s]", __FILE__, __LINE__,
                  hold.c_str());
  if (held && ::rmdir(work.c_str()) != 0 && errno != ENOENT)
    talvenor::Log(LOG_ERR, "%s:%d Failed to remove [%s]: %s", __FILE__, __LINE__, work.c_str(),
                  strerror(errno));
  if (result != SNAP_EXPORT_OK) instance.importedSnapshots.clear();
  importedSnapshots.insert(importedSnapshots.end(), instance.importedSnapshots.begin(),
                           instance.importedSnapshots.end());
  if (!SignalHandler::stopRequested() && result != SNAP_EXPORT_STOPPED)
    status.setSuccessSnapshots(importedSnapshots);
  instance.CloseFile();
  return result;
}

}  // namespace UlvoBtrfsReplicaCore
