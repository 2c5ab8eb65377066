/*
 * Provides host-wide locks named by a kind number and an optional key, each an exclusive flock on
 * its own file. Locking, unlocking and both queries derive the path through LockPath, so the same
 * pair meets at the same file. A successful lock leaves its descriptor open in a map shared by the
 * process's threads, where unlocking finds it; one thread may therefore release what another took.
 */
#include "qxc/locks/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "qxc/local/root_privilege.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"

namespace UlvoQXC {
namespace {

// Guards only the map. The wait for a flock runs without it, so a waiter does not hold up other
// locks.
std::mutex g_mu;
// Locks held by this process: lock file path -> descriptor.
std::map<std::string, int>& Held() {
  static std::map<std::string, int> held;
  return held;
}

bool ValidKey(const std::string& key) {
  // An empty key passes, and '/' does not, so a key cannot name another directory.
  if (key.size() > 128) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The lock file of (kind, key); "" when refused.
std::string LockPath(int kind, const std::string& key) {
  if (kind < 0 || !ValidKey(key)) return "";
  std::string name = std::to_string(kind);
  // Kind 3 with key "vol1" gives "3.vol1", and without a key "3". The kind is digits only, so the
  // first dot ends it and two pairs cannot share a name.
  if (!key.empty()) name += "." + key;
  return talvenor::RootPath("/run/lock/qxc/") + name;
}

int OpenLockFile(const std::string& path) {
  ScopedRootPrivilege root;
  std::error_code ec;
  // The error is not examined: without the directory the open below fails and reports it.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // The result is computed before `root` is destroyed, so switching ids back cannot alter errno
  // first.
  return fd < 0 ? -errno : fd;
}

}  // namespace

int QXCFileLock(int kind, int wait_sec) { return QXCFileLock(kind, "", wait_sec); }

int QXCFileLock(int kind, const std::string& key, int wait_sec) {
  std::string path = LockPath(kind, key);
  if (path.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Refused file lock name [%d/%s]", __FILE__, __LINE__, kind,
                  key.c_str());
    return -EINVAL;
  }
  int fd = OpenLockFile(path);
  if (fd < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to open lock file [%s] (%d)", __FILE__, __LINE__,
                  path.c_str(), fd);
    return fd;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_sec);
  // Polls because flock has no timeout of its own. A `wait_sec` of 0 gives up at the first
  // conflict, a negative one waits without limit. Each call opens the file anew, so a second lock
  // of the same name conflicts even within this process.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      close(fd);
      return -err;
    }
    if (wait_sec >= 0 && std::chrono::steady_clock::now() >= deadline) {
      close(fd);
      return -EWOULDBLOCK;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::lock_guard<std::mutex> lk(g_mu);
  auto& held = Held();
  auto it = held.find(path);
  if (it != held.end()) close(it->second);  // a stale entry of a forked parent's lock
  held[path] = fd;
  return 0;
}

int QXCFileUnlock(int kind) { return QXCFileUnlock(kind, ""); }

int QXCFileUnlock(int kind, const std::string& key) {
  std::string path = LockPath(kind, key);
  if (path.empty()) return -EINVAL;
  int fd;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    auto& held = Held();
    auto it = held.find(path);
    if (it == held.end()) return -ENOENT;
    fd = it->second;
    // Erased under the mutex, so two unlocking threads cannot both close the same descriptor
    // number.
    held.erase(it);
  }
  // Unlocks explicitly because a forked child may share the descriptor, and closing this copy
  // alone would then leave the lock in place.
  flock(fd, LOCK_UN);
  close(fd);
  return 0;
}

bool QXCFileIsLocked(int kind, const std::string& key) {
  std::string path = LockPath(kind, key);
  if (path.empty()) return false;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (Held().count(path)) return true;
  }
  int fd;
  {
    ScopedRootPrivilege root;
    // Opened without O_CREAT, so asking about a lock leaves no file behind.
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) return false;
  bool locked = false;
  // A shared try fails against an exclusive holder but not against another caller asking the same.
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    locked = errno == EWOULDBLOCK;
  } else {
    flock(fd, LOCK_UN);
  }
  close(fd);
  return locked;
}

// Looks only at this process's map, so a lock held by another process answers false.
bool QXCFileHeldHere(int kind, const std::string& key) {
  std::string path = LockPath(kind, key);
  if (path.empty()) return false;
  std::lock_guard<std::mutex> lk(g_mu);
  return Held().count(path) != 0;
}

}  // namespace UlvoQXC
