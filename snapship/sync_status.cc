/*
 * Keeps one JSON status record per token in a file that several processes can share, and runs a
 * forked task that estimates the total transfer size. Getters read the whole record under a shared
 * lock and pick out their fields, while setters go through update, which holds an exclusive lock
 * from the read to the write. setTotalSizeAsync resets the size fields and forks; the child runs
 * processTotalSize and publishes its figures through the same setters, and the parent collects it
 * with waitTotalSizeTask. The record methods work only after init has succeeded.
 */
#include "snapship/sync_status.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "snapship/signal_handler.h"
#include "snapship/utils.h"
#include "snapship/volume_ops.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoBtrfsReplicaCore {
namespace {

constexpr const char kSyncStatusDir[] = "/usr/local/ulvobtrfsreplicacore";
constexpr const char kLockBaseDir[] = "/run/lock/ulvobtrfsreplicacore";
constexpr const char kSyncLockDir[] = "/run/lock/ulvobtrfsreplicacore/sync_status";
constexpr const char kDumpDir[] = "/run/ulvobtrfsreplicacore";
// Niceness of the total-size task (a background estimate beside a transfer).
constexpr int kTotalSizeNice = 10;
// A record larger than this is not a status record.
constexpr size_t kMaxRecordBytes = 16u << 20;

// Replacement hooks set by setSizeEstimator; while one is null, the volume_ops function of the
// same role is used. The forked task gets the values in force at the time of the fork.
SyncStatus::SizeEstimateStart g_estimate_start = nullptr;
SyncStatus::SizeEstimateClose g_estimate_close = nullptr;

// mkdir -p with mode 0777 (less the umask); an existing directory is fine.
bool MakeDirs(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  size_t slash = path.rfind('/');
  // Parents are created first. For "/run/lock/x" the recursion goes to "/run/lock" and then
  // "/run", whose only slash is at position 0, which ends it.
  if (slash != std::string::npos && slash > 0 && !MakeDirs(path.substr(0, slash))) return false;
  // EEXIST counts as success because another process may create the directory between the stat
  // above and this call.
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
    talvenor::Log(LOG_ERR, "%s:%d Faild to mkdir %s, err:(%s).", __FILE__, __LINE__, path.c_str(),
                  strerror(errno));
    return false;
  }
  return true;
}

std::string BaseName(const std::string& token, const std::string& suffix) {
  // Token "abc" with suffix "s" gives "abc.s", and getFileLockName turns that into "abc.s.lock";
  // an empty suffix adds no dot.
  return suffix.empty() ? token : token + "." + suffix;
}

bool ToInt(const Json::Value& v, int* out) {
  // A missing key reads as null, which is not an int, so absent and wrongly typed fields are both
  // reported as false and *out stays unchanged.
  if (!v.isInt()) return false;
  *out = v.asInt();
  return true;
}

bool ToU64(const Json::Value& v, unsigned long long* out) {
  // JsonCpp also answers true here for a signed value that is not negative, so a size is accepted
  // whichever integer type the parser stored it in.
  if (v.isUInt64()) {
    *out = v.asUInt64();
    return true;
  }
  if (v.isInt64()) {
    *out = static_cast<unsigned long long>(v.asInt64());
    return true;
  }
  return false;
}

void LogMissing(int level, const char* key, const std::string& token, bool two_blanks = false) {
  talvenor::Log(level,
                two_blanks ? "%s:%d Do not have member (%s)  token (%s)"
                           : "%s:%d Do not have member (%s) token (%s)",
                __FILE__, __LINE__, key, token.c_str());
}

// Parses the first JSON value of `text`; what follows it is ignored.
Json::Value ParseRecord(const std::string& text) {
  Json::Value v;
  try {
    Json::CharReaderBuilder b;
    b["collectComments"] = false;
    // Extra text is tolerated because setJsonStatusAttr overwrites the file first and shortens it
    // afterwards, so the tail of a longer record can follow a complete new one.
    b["failIfExtra"] = false;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string errs;
    // A parse failure gives a null value rather than an error; getters then report the field as
    // missing, and update starts from an empty object. A newly created, empty file takes this
    // path.
    if (!r->parse(text.data(), text.data() + text.size(), &v, &errs)) return Json::Value();
  } catch (const std::exception&) {
    return Json::Value();
  }
  return v;
}

}  // namespace

// A constructor cannot return the result of init, so callers find out through isValid whether the
// file was opened.
SyncStatus::SyncStatus(const std::string& token) { init(token, ""); }

SyncStatus::~SyncStatus() {
  // Reaps a size task that has already ended, so that it does not remain a zombie. WNOHANG means a
  // task still running is neither waited for nor stopped.
  if (task_pid_ > 0) {
    int status;
    ::waitpid(task_pid_, &status, WNOHANG);
  }
  if (lock_fd_ >= 0) Utils::unlockJsonFile(lock_fd_);
  if (status_fd_ >= 0) ::close(status_fd_);
}

bool SyncStatus::init(std::string token, const std::string& suffix) {
  // An object that is already open keeps its token and file; the new arguments are ignored and the
  // call still returns true.
  if (isValid()) return true;
  if (token.empty()) return false;
  for (const char* dir : {kSyncStatusDir, kLockBaseDir, kSyncLockDir}) {
    if (!MakeDirs(talvenor::RootPath(dir))) return false;
  }
  token_ = token;
  status_path_ = getFileName(token, suffix);
  lock_path_ = getFileLockName(token, suffix);
  // There is no O_TRUNC, so a record that another process or an earlier run has written survives
  // the opening. If open fails, status_fd_ stays -1, isValid stays false and init can be called
  // again.
  int fd = ::open(status_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Faild to open %s, err:(%s).", __FILE__, __LINE__,
                  status_path_.c_str(), strerror(errno));
    return false;
  }
  status_fd_ = fd;
  return true;
}

bool SyncStatus::initSyncStatus(SyncStatus& status, const std::string& token,
                                const std::string& suffix) {
  if (!status.init(token, suffix)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to init sync status token(%s)", __FILE__, __LINE__,
                  token.c_str());
    return false;
  }
  return true;
}

bool SyncStatus::initSyncStatus(SyncStatus& status, const std::string& token) {
  return initSyncStatus(status, token, "");
}

bool SyncStatus::isValid() const {
  return status_fd_ != -1 && !token_.empty() && !status_path_.empty();
}

bool SyncStatus::isFileExist() const {
  struct stat st;
  // This looks at the path, not at the open descriptor. After cleanFile has removed the file, an
  // open object is still valid while this returns false.
  return !status_path_.empty() && ::stat(status_path_.c_str(), &st) == 0;
}

std::string SyncStatus::getFileName(const std::string& token, const std::string& suffix) {
  return talvenor::RootPath(kSyncStatusDir) + "/" + BaseName(token, suffix);
}

std::string SyncStatus::getFileLockName(const std::string& token, const std::string& suffix) {
  return talvenor::RootPath(kSyncLockDir) + "/" + BaseName(token, suffix) + ".lock";
}

std::string SyncStatus::getDumpFileName(const std::string& token) {
  std::string dir = talvenor::RootPath(kDumpDir);
  // Asking for the name also creates the directory, so that the path can be opened right away.
  MakeDirs(dir);
  return dir + "/" + token + ".buff.dump";
}

bool SyncStatus::cleanFile(const std::string& token, const std::string& suffix) {
  std::string status = getFileName(token, suffix);
  std::string lock = getFileLockName(token, suffix);
  // The path is put together here because getDumpFileName would create the directory just to
  // delete a file from it.
  std::string dump = talvenor::RootPath(kDumpDir) + "/" + token + ".buff.dump";
  struct stat st;
  if (::stat(status.c_str(), &st) != 0) return true;
  for (const std::string& p : {status, lock, dump}) {
    // The lock or the dump may never have been created, so ENOENT is not worth a message. A
    // failure on one file does not keep the others from being tried.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to unlink file (%s) err:(%s) ", __FILE__, __LINE__,
                    p.c_str(), strerror(errno));
    }
  }
  return true;
}

bool SyncStatus::cleanFile(const std::string& token) { return cleanFile(token, ""); }

void SyncStatus::dumpBufferToFile(const std::string& token, const char* data,
                                  unsigned long length) {
  std::string path = getDumpFileName(token);
  if (data == nullptr || length == 0) return;
  // O_TRUNC replaces an earlier dump of the same token, and O_NOFOLLOW makes the open fail when
  // the last path component is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to open file [%s]", __FILE__, __LINE__, path.c_str());
    return;
  }
  // An existing file keeps no wider mode than the new one.
  if (::fchmod(fd, 0600) != 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to chmod file [%s]", __FILE__, __LINE__, path.c_str());
  unsigned long done = 0;
  while (done < length) {
    // write may accept only part of the data, so the loop goes on from done; an interrupted call
    // is repeated with the same range.
    ssize_t n = ::write(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to write file [%s]", __FILE__, __LINE__, path.c_str());
      break;
    }
    done += static_cast<unsigned long>(n);
  }
  ::close(fd);
}

bool SyncStatus::lockFile(bool exclusive) {
  if (!isValid()) {
    talvenor::Log(LOG_ERR, "%s:%d Invalid object token (%s)", __FILE__, __LINE__, token_.c_str());
    return false;
  }
  // An object holds one lock at a time, so an earlier one is released before the new request.
  // Because the getters and setters lock and unlock through this same field, a lock that the
  // caller took itself does not outlast a call to them.
  if (lock_fd_ >= 0) {
    Utils::unlockJsonFile(lock_fd_);
    lock_fd_ = -1;
  }
  int fd = -1;
  bool ok = Utils::lockJsonFile(lock_path_, exclusive, fd);
  if (!ok) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to lock file (%s) token (%s)", __FILE__, __LINE__,
                  status_path_.c_str(), token_.c_str());
    // A failed attempt may still have handed back an open descriptor, which would leak if it were
    // not closed.
    if (fd >= 0) ::close(fd);
    lock_fd_ = -1;
    return false;
  }
  lock_fd_ = fd;
  return true;
}

bool SyncStatus::unlockFile() {
  if (!isValid()) return false;
  // With no lock held there is nothing to undo, and that counts as success.
  if (lock_fd_ < 0) return true;
  if (!Utils::unlockJsonFile(lock_fd_)) return false;
  lock_fd_ = -1;
  return true;
}

Json::Value SyncStatus::getJsonStatusAttr() {
  if (!isValid()) {
    talvenor::Log(LOG_ERR, "%s:%d Invalid object token (%s)", __FILE__, __LINE__, token_.c_str());
    return Json::Value();
  }
  std::string text;
  char buf[4096];
  off_t off = 0;
  for (;;) {
    // pread takes its own offset. The forked size task shares the open file, and with it the file
    // position, with its parent, so plain reads in the two processes would move each other's
    // place.
    ssize_t n = ::pread(status_fd_, buf, sizeof(buf), off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to read file token (%s), err(%s)", __FILE__, __LINE__,
                    token_.c_str(), strerror(errno));
      return Json::Value();
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    off += n;
    // The check follows each block, so at most one buffer of 4096 bytes is held beyond the limit
    // before the file is given up.
    if (text.size() > kMaxRecordBytes) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to read file token (%s), err(%s)", __FILE__, __LINE__,
                    token_.c_str(), "record too large");
      return Json::Value();
    }
  }
  return ParseRecord(text);
}

bool SyncStatus::setJsonStatusAttr(const Json::Value& record) {
  std::string text = talvenor::JsonToString(record);
  if (!isValid()) {
    talvenor::Log(LOG_ERR, "%s:%d Invalid object token (%s)", __FILE__, __LINE__, token_.c_str());
    return false;
  }
  size_t done = 0;
  while (done < text.size()) {
    // The record is rewritten in place instead of through a renamed temporary file, so descriptors
    // that other processes hold keep referring to the current record. If the old text had 120
    // bytes and the new one has 90, bytes 90 to 119 stay until the ftruncate below.
    ssize_t n =
        ::pwrite(status_fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 does not set errno, so EIO stands in for the message.
      talvenor::Log(LOG_ERR, "%s:%d Failed to write file token (%s), err(%s)", __FILE__, __LINE__,
                    token_.c_str(), strerror(n < 0 ? errno : EIO));
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // Drop whatever an earlier, longer record left behind.
  if (::ftruncate(status_fd_, static_cast<off_t>(text.size())) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to write file token (%s), err(%s)", __FILE__, __LINE__,
                  token_.c_str(), strerror(errno));
    return false;
  }
  return true;
}

Json::Value SyncStatus::readLocked() {
  bool locked = lockFile(false);
  if (!locked && isValid())
    talvenor::Log(LOG_ERR, "%s:%d lock failed token (%s)", __FILE__, __LINE__, token_.c_str());
  Json::Value record = getJsonStatusAttr();
  if (locked) unlockFile();
  return record;
}

// Runs fn on the parsed record and writes the result back, all under one exclusive lock. Without
// the lock around both halves, two processes could start from the same old record and the later
// write would undo the earlier one. Fields that fn does not touch are kept.
template <typename Fn>
bool SyncStatus::update(Fn&& fn) {
  if (!isValid()) {
    talvenor::Log(LOG_ERR, "%s:%d Invalid object token (%s)", __FILE__, __LINE__, token_.c_str());
    return false;
  }
  if (!lockFile(true)) {
    talvenor::Log(LOG_ERR, "%s:%d lock failed token (%s)", __FILE__, __LINE__, token_.c_str());
    return false;
  }
  Json::Value record = getJsonStatusAttr();
  // A new file yields null, which has no members; fn always gets an object to assign into.
  if (!record.isObject()) record = Json::Value(Json::objectValue);
  fn(record);
  bool ok = setJsonStatusAttr(record);
  unlockFile();
  return ok;
}

bool SyncStatus::setValue(const char* key, const Json::Value& value) {
  return update([&](Json::Value& r) { r[key] = value; });
}

bool SyncStatus::getString(const char* key, std::string& value) {
  Json::Value r = readLocked();
  if (!r.isObject() || !r.isMember(key) || !r[key].isString()) {
    LogMissing(LOG_DEBUG, key, token_);
    return false;
  }
  value = r[key].asString();
  return true;
}

// Both fields come from a single read, so they belong together. The results are assigned only
// after both have been checked, and a failure leaves the caller's variables as they were.
bool SyncStatus::getState(int& state, int& errcode) {
  Json::Value r = readLocked();
  int s = 0, e = 0;
  // Indexing with a missing key adds a null member, but only to this local copy, which is never
  // written back.
  if (!r.isObject() || !ToInt(r["state"], &s)) {
    LogMissing(LOG_ERR, "state", token_);
    return false;
  }
  if (!ToInt(r["errcode"], &e)) {
    LogMissing(LOG_ERR, "errcode", token_);
    return false;
  }
  state = s;
  errcode = e;
  return true;
}

bool SyncStatus::getProgress(unsigned long long& synced, unsigned long long& total) {
  Json::Value r = readLocked();
  unsigned long long a = 0, b = 0;
  if (!r.isObject() || !ToU64(r["sync_size"], &a)) {
    LogMissing(LOG_ERR, "sync_size", token_);
    return false;
  }
  if (!ToU64(r["total_sync_size"], &b)) {
    LogMissing(LOG_ERR, "total_sync_size", token_);
    return false;
  }
  synced = a;
  total = b;
  return true;
}

bool SyncStatus::getStateAndProgress(int& state, int& errcode, unsigned long long& synced,
                                     unsigned long long& total) {
  Json::Value r = readLocked();
  int s = 0, e = 0;
  unsigned long long a = 0, b = 0;
  struct {
    const char* key;
    // The entries are evaluated in the order they are listed, and the isObject test comes first in
    // each, so a record that is not an object is never indexed. The loop below then names the
    // first field that failed.
    bool ok;
  } checks[] = {{"state", r.isObject() && ToInt(r["state"], &s)},
                {"errcode", r.isObject() && ToInt(r["errcode"], &e)},
                {"sync_size", r.isObject() && ToU64(r["sync_size"], &a)},
                {"total_sync_size", r.isObject() && ToU64(r["total_sync_size"], &b)}};
  for (const auto& c : checks) {
    if (!c.ok) {
      LogMissing(LOG_ERR, c.key, token_);
      return false;
    }
  }
  state = s;
  errcode = e;
  synced = a;
  total = b;
  return true;
}

bool SyncStatus::getSyncedSize(unsigned long long& synced) {
  Json::Value r = readLocked();
  unsigned long long a = 0;
  if (!r.isObject() || !ToU64(r["sync_size"], &a)) {
    LogMissing(LOG_DEBUG, "sync_size", token_);
    return false;
  }
  synced = a;
  return true;
}

bool SyncStatus::getPid(int& pid) {
  unsigned long long start = 0;
  return getPid(pid, start);
}

bool SyncStatus::getPid(int& pid, unsigned long long& start_time) {
  Json::Value r = readLocked();
  int p = 0;
  if (!r.isObject() || !ToInt(r["pid"], &p)) {
    LogMissing(LOG_ERR, "pid", token_, true);
    return false;
  }
  unsigned long long s = 0;
  // The result is ignored on purpose: a record with a pid but no start time is still accepted, and
  // the start time is returned as 0.
  ToU64(r["pid_start_time"], &s);
  pid = p;
  start_time = s;
  return true;
}

bool SyncStatus::getTotalSizeTaskPid(int& pid) {
  unsigned long long start = 0;
  return getTotalSizeTaskPid(pid, start);
}

bool SyncStatus::getTotalSizeTaskPid(int& pid, unsigned long long& start_time) {
  Json::Value r = readLocked();
  int p = 0;
  if (!r.isObject() || !ToInt(r["total_size_task_pid"], &p)) {
    LogMissing(LOG_ERR, "total_size_task_pid", token_);
    return false;
  }
  unsigned long long s = 0;
  ToU64(r["total_size_task_pid_start_time"], &s);
  pid = p;
  start_time = s;
  return true;
}

bool SyncStatus::getTotalSizeTaskState(int& state) {
  Json::Value r = readLocked();
  int s = 0;
  if (!r.isObject() || !ToInt(r["total_size_task_state"], &s)) {
    LogMissing(LOG_DEBUG, "total_size_task_state", token_);
    return false;
  }
  state = s;
  return true;
}

bool SyncStatus::getSenderNXO(std::string& value) { return getString("sender_nxo", value); }
bool SyncStatus::getSenderPkgVer(std::string& value) { return getString("sender_pkg_ver", value); }
bool SyncStatus::getParent(std::string& value) { return getString("parent", value); }
bool SyncStatus::getCloneSrc(std::string& value) { return getString("clone_src", value); }

bool SyncStatus::getSuccessSnapshots(std::vector<std::string>& names) {
  // Unlike the other getters, this one clears the caller's result even when it fails.
  names.clear();
  Json::Value r = readLocked();
  if (!r.isObject() || !r.isMember("success_snapshots")) {
    LogMissing(LOG_ERR, "success_snapshots", token_, true);
    return false;
  }
  const Json::Value& list = r["success_snapshots"];
  // Null means an empty list, because that is how setSuccessSnapshots stores one.
  if (list.isNull()) return true;
  if (!list.isArray()) {
    LogMissing(LOG_ERR, "success_snapshots", token_, true);
    return false;
  }
  for (const auto& v : list)
    if (v.isString()) names.push_back(v.asString());
  return true;
}

unsigned long long SyncStatus::getTotalSize() {
  Json::Value r = readLocked();
  unsigned long long total = 0;
  // A record without a usable total gives 0, the same value that setTotalSizeAsync stores before
  // an estimate exists, so callers cannot tell the two apart.
  if (r.isObject()) ToU64(r["total_sync_size"], &total);
  return total;
}

bool SyncStatus::setStatus(const int& state, const int& errcode) {
  // State and error code change in one update, so a reader holding the shared lock never sees a
  // new state with the old code.
  return update([&](Json::Value& r) {
    r["state"] = state;
    r["errcode"] = errcode;
  });
}

bool SyncStatus::setSyncedSize(const unsigned long long& synced) {
  return setValue("sync_size", Json::Value(static_cast<Json::UInt64>(synced)));
}

bool SyncStatus::setTotalSize(const unsigned long long& total) {
  return setValue("total_sync_size", Json::Value(static_cast<Json::UInt64>(total)));
}

bool SyncStatus::setPid(const int& pid) {
  // The start time is stored with the pid because the system reuses pids; the pair tells the
  // recorded process from a later one with the same number. For a placeholder such as -1 it is 0.
  unsigned long long start = pid > 0 ? Utils::processStartTime(pid) : 0;
  return update([&](Json::Value& r) {
    r["pid"] = pid;
    r["pid_start_time"] = static_cast<Json::UInt64>(start);
  });
}

bool SyncStatus::setTotalSizeTaskPid(const int& pid) {
  unsigned long long start = pid > 0 ? Utils::processStartTime(pid) : 0;
  return update([&](Json::Value& r) {
    r["total_size_task_pid"] = pid;
    r["total_size_task_pid_start_time"] = static_cast<Json::UInt64>(start);
  });
}

bool SyncStatus::setTotalSizeTaskState(const int& state) {
  return setValue("total_size_task_state", state);
}

bool SyncStatus::setSenderNXO(const std::string& value) { return setValue("sender_nxo", value); }
bool SyncStatus::setSenderPkgVer(const std::string& value) {
  return setValue("sender_pkg_ver", value);
}
bool SyncStatus::setParent(const std::string& value) { return setValue("parent", value); }
bool SyncStatus::setCloneSrc(const std::string& value) { return setValue("clone_src", value); }

bool SyncStatus::setSuccessSnapshots(const std::vector<std::string>& names) {
  // A default Json::Value is null, so an empty vector is written as null and not as an empty
  // array.
  Json::Value list;
  if (!names.empty()) {
    list = Json::Value(Json::arrayValue);
    for (const auto& n : names) list.append(n);
  }
  return setValue("success_snapshots", list);
}

int SyncStatus::signalJobProcess(int signal) {
  int pid = -1;
  unsigned long long start = 0;
  // Pid and start time come from the same read and go to killByPID together; without a recorded
  // pid nothing is signalled.
  if (!getPid(pid, start)) return -1;
  return Utils::killByPID(pid, signal, start);
}

int SyncStatus::signalTotalSizeTask(int signal) {
  int pid = -1;
  unsigned long long start = 0;
  if (!getTotalSizeTaskPid(pid, start)) return -1;
  return Utils::killByPID(pid, signal, start);
}

// ---- Total-size task ----

void SyncStatus::setSizeEstimator(SizeEstimateStart start, SizeEstimateClose close) {
  // Each hook falls back on its own, so a caller that replaces start should also supply a close
  // that can handle the stream it opens. Both must be set before setTotalSizeAsync forks.
  g_estimate_start = start;
  g_estimate_close = close;
}

bool SyncStatus::getTotalSize(std::vector<std::string> snapshots, std::string parent,
                              std::vector<std::string> cloneSources, unsigned long long& size,
                              FILE** stream) {
  (void)size;
  // With no snapshots the call succeeds without starting an estimate, and *stream is left as it
  // was.
  if (snapshots.empty()) return true;
  if (!parent.empty() && !Utils::isBtrfsSubvol(parent)) {
    talvenor::Log(LOG_ERR, "%s:%d Parent snapshot path (%s) is not a btrfs subvol", __FILE__,
                  __LINE__, parent.c_str());
    return false;
  }
  for (const auto& s : snapshots) {
    if (!Utils::isBtrfsSubvol(s)) {
      talvenor::Log(LOG_ERR, "%s:%d Snapshot path (%s) is not a btrfs subvol", __FILE__, __LINE__,
                    s.c_str());
      return false;
    }
  }
  std::vector<std::string> clones;
  for (const auto& c : cloneSources) {
    // Empty clone sources are skipped instead of refused, and only the remaining ones are passed
    // to the estimator.
    if (c.empty()) continue;
    if (!Utils::isBtrfsSubvol(c)) {
      talvenor::Log(LOG_ERR, "%s:%d Clone source path (%s) is not a btrfs subvol", __FILE__,
                    __LINE__, c.c_str());
      return false;
    }
    clones.push_back(c);
  }
  SizeEstimateStart start = g_estimate_start ? g_estimate_start : volume_ops::StartSizeEstimate;
  if (!start(snapshots, clones, parent, stream)) {
    talvenor::Log(LOG_ERR, "%s:%d ULVOShareSnapCalculateTotalSize failed. err:(%s)", __FILE__,
                  __LINE__, strerror(errno));
    return false;
  }
  return true;
}

// Follows the estimator's output to its end and stores each figure as it arrives, so the last
// valid line decides the total. It reads the descriptor directly, so nothing may have been read
// through the FILE buffer beforehand. False covers a stop request, a read error and a failed
// record update alike.
bool SyncStatus::setTotalSize(FILE* stream) {
  if (stream == nullptr) return false;
  int fd = fileno(stream);
  if (fd < 0) return false;
  std::string pending;
  char buf[4096];
  // Publishes one complete line (or a final unterminated one).
  auto publish = [&](const std::string& line) -> bool {
    // Lines that hold no estimate return true, which means carry on; false is kept for a total
    // that could not be stored.
    if (line.compare(0, 6, "About:") != 0) return true;
    const char* digits = line.c_str() + 6;
    // strtoull would also accept leading blanks and a sign, and would turn "-1" into a huge
    // number. Requiring a digit directly after the colon rules this out.
    if (*digits < '0' || *digits > '9') return true;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(digits, &end, 10);
    // A number too large for the type sets ERANGE, and the line is passed over instead of storing
    // the capped value.
    if (errno != 0) return true;
    while (*end == ' ' || *end == '\t' || *end == '\r') ++end;
    // Only trailing blanks may follow the number: "About:1048576" with a carriage return stores
    // 1048576, while "About:12MB" is ignored.
    if (*end != '\0') return true;
    if (!setTotalSize(v)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to setTotalsize. token (%s)", __FILE__, __LINE__,
                    token_.c_str());
      return false;
    }
    return true;
  };
  for (;;) {
    // Waiting here before each read lets a stop request end the loop even while the estimator is
    // silent; an interrupted read also comes back through this wait.
    int w = SignalHandler::waitReadable(fd);
    if (w == 0) return false;  // stop requested
    if (w < 0) return false;
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return false;
    if (n == 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    // A read can end in the middle of a line. If "About:10" is followed by "24", a newline and
    // "Abo", this stores 1024 once and keeps "Abo" for the next block.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!publish(line)) return false;
    }
    // A line longer than any estimate line cannot be one: drop it.
    if (pending.size() > 1023) pending.clear();
  }
  if (!pending.empty() && !publish(pending)) return false;
  return true;
}

// Body of the forked task; the return value becomes its exit status. The single-pass loop lets a
// failing step break out to the common end, where the stream is closed and the final state is
// written.
int SyncStatus::processTotalSize(const std::vector<std::string>& snapshots,
                                 const std::string& parent,
                                 const std::vector<std::string>& cloneSources) {
  bool ok = false;
  FILE* stream = nullptr;
  SizeEstimateClose close_fn = g_estimate_close ? g_estimate_close : volume_ops::CloseSizeEstimate;
  do {
    if (!setTotalSizeTaskPid(getpid())) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to set total-size task PID, token: %s", __FILE__,
                    __LINE__, token_.c_str());
      break;
    }
    if (!setTotalSizeTaskState(TOTAL_SIZE_TASK_DOING)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to set total-size task DOING state, token: %s", __FILE__,
                    __LINE__, token_.c_str());
      break;
    }
    if (SignalHandler::stopRequested()) SignalHandler::finishTotalSizeStop(this);
    unsigned long long size = 0;
    if (!getTotalSize(snapshots, parent, cloneSources, size, &stream)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get total size", __FILE__, __LINE__);
      break;
    }
    if (!setTotalSize(stream)) {
      // A false result can mean a stop or a real failure, and stopRequested tells which, so that a
      // stop is not handled as an error.
      if (SignalHandler::stopRequested()) SignalHandler::finishTotalSizeStop(this);
      talvenor::Log(LOG_ERR, "%s:%d Failed to set total size through file stream", __FILE__,
                    __LINE__);
      break;
    }
    ok = true;
  } while (false);
  if (stream != nullptr) {
    // The stream is closed on the failure path too. A non-zero status is only logged; DONE or
    // FAILED depends on ok, that is, on whether the output was read and stored to the end.
    int rc = close_fn(stream);
    if (rc != 0)
      talvenor::Log(LOG_WARNING, "%s:%d size estimate ended with status %d, token: %s", __FILE__,
                    __LINE__, rc, token_.c_str());
  }
  // A stop that arrived during the last steps is dealt with before DONE or FAILED is written.
  if (SignalHandler::stopRequested()) SignalHandler::finishTotalSizeStop(this);
  if (!setTotalSizeTaskState(ok ? TOTAL_SIZE_TASK_DONE : TOTAL_SIZE_TASK_FAILED)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set final state of the total-size task", __FILE__,
                  __LINE__);
  }
  return ok ? 0 : 1;
}

int SyncStatus::setTotalSizeAsync(const std::vector<std::string>& snapshots,
                                  const std::string& parent,
                                  const std::vector<std::string>& cloneSources, pid_t* task_pid) {
  // The three resets come before the fork, so a reader never takes the total, pid or state of an
  // earlier run for those of the new task. The ULL suffix selects the integer overload; a plain 0
  // would be ambiguous with the FILE* one.
  if (!setTotalSize(0ULL)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set total size as 0. token (%s)", __FILE__, __LINE__,
                  token_.c_str());
    return 1;
  }
  if (!setTotalSizeTaskPid(-1)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to initalize total-size task PID, token: %s", __FILE__,
                  __LINE__, token_.c_str());
    return 1;
  }
  if (!setTotalSizeTaskState(TOTAL_SIZE_TASK_STANDBY)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set total-size task STANDBY state, token: %s", __FILE__,
                  __LINE__, token_.c_str());
    return 1;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to fork() err:(%s)", __FILE__, __LINE__, strerror(errno));
    // Failing to fork has its own code, while the record updates above return 1.
    return 17;
  }
  if (pid == 0) {
    // The estimate only feeds the progress figure: it yields the CPU to the
    // transfer it describes (the tools it runs inherit this). Best effort.
    ::setpriority(PRIO_PROCESS, 0, kTotalSizeNice);
    // The child inherits the signal setup of its parent, so that is reset first and the handlers
    // of the size task are installed before any work begins.
    SignalHandler::reset();
    SignalHandler::installTotalSizeHandlers();
    // _exit skips destructors, exit handlers and stdio flushing, which belong to the parent;
    // running them in the child could write buffered output twice.
    _exit(processTotalSize(snapshots, parent, cloneSources));
  }
  // Collects an earlier task of this object if it has already ended, without blocking, before its
  // pid is overwritten.
  if (task_pid_ > 0) {
    int st;
    ::waitpid(task_pid_, &st, WNOHANG);
  }
  task_pid_ = pid;
  if (task_pid != nullptr) *task_pid = pid;
  return 0;
}

bool SyncStatus::waitTotalSizeTask(pid_t pid, int* exit_status, bool block) {
  if (pid <= 0) return false;
  int st = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid, &st, block ? 0 : WNOHANG);
  } while (rc < 0 && errno == EINTR);
  // With WNOHANG a running task gives 0, and a pid that is not a child gives -1; both return false
  // and leave *exit_status alone.
  if (rc != pid) return false;
  if (exit_status != nullptr) {
    // A normal exit reports its own code, and death by a signal is reported as 128 plus the
    // number, so SIGTERM (15) gives 143.
    if (WIFEXITED(st))
      *exit_status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
      *exit_status = 128 + WTERMSIG(st);
  }
  return true;
}

bool SyncStatus::waitTotalSizeTask(int* exit_status, bool block) {
  // With no task outstanding there is nothing to wait for; the call returns true and *exit_status
  // is not written.
  if (task_pid_ <= 0) return true;
  if (!waitTotalSizeTask(task_pid_, exit_status, block)) return false;
  // Once the child is reaped the system may reuse its pid, so it is forgotten here and the
  // destructor does not wait for it. After a false result the pid is kept, so the caller can poll
  // again.
  task_pid_ = -1;
  return true;
}

}  // namespace UlvoBtrfsReplicaCore
