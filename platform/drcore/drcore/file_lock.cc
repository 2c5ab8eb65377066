/*
 * Turns a name into a file under the host's lock folder and guards it with flock(). The
 * constructor only settles the path; the first lock() opens the file, and the descriptor then
 * stays open until unlock() or a failed attempt closes it. An empty path marks a refused name, and
 * lock() checks for it before touching the disk.
 */
#include "talvenor/privileges.h"
#include "drcore/file_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "drcore/internal.h"
#include "drcore/util.h"
#include "talvenor/hostroot.h"

namespace UlvoDRCore {

namespace {

std::string LockDir() { return talvenor::RootPath("/run/lock"); }

double Monotonic() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

FileLock::FileLock(const std::string& name) {
  // A NUL byte is refused because c_str() would cut the name there and lock a different file.
  if (!name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
      name.find('\0') == std::string::npos)
    path_ = LockDir() + "/" + name;
}

FileLock::~FileLock() { unlock(); }

bool FileLock::lock(int op, int wait) {
  talvenor::ScopedRootIds root_ids;  // the library's own files are root's
  // Op 6 (2|4) gives LOCK_EX and op 5 (1|4) gives LOCK_SH; op 4 alone gives 0 and is refused.
  int kind = (op & LOCK_EX) ? LOCK_EX : (op & LOCK_SH) ? LOCK_SH : 0;
  if (path_.empty() || kind == 0) {
    DRCORE_LOG(LOG_ERR, "ERR", "Bad lock request [%s] op [%d]", path_.c_str(), op);
    return false;
  }
  if (fd_ >= 0 && held_ == kind) return true;
  // A conversion reuses the open descriptor, since a second open() of the file would conflict with
  // our own lock.
  if (fd_ < 0) {
    if (!File::CreateDir(LockDir(), 0755)) return false;
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      DRCORE_LOG(LOG_ERR, "ERR", "Failed to open lock [%s]: %s", path_.c_str(), strerror(errno));
      return false;
    }
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      DRCORE_LOG(LOG_ERR, "ERR", "Refused lock [%s]: not a plain file", path_.c_str());
      ::close(fd_);
      fd_ = -1;
      return false;
    }
  }
  // With wait 0 or below the deadline is already reached after the first try, so flock() is called
  // once.
  double deadline = Monotonic() + (wait > 0 ? wait : 0);
  while (true) {
    if (::flock(fd_, kind | LOCK_NB) == 0) {
      held_ = kind;
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      DRCORE_LOG(LOG_ERR, "ERR", "Failed to lock [%s]: %s", path_.c_str(), strerror(errno));
      break;
    }
    if (Monotonic() >= deadline) break;
    struct timespec pause = {0, 100 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  // A failed conversion keeps nothing: flock may already have dropped the
  // old lock, so no lock is claimed.
  unlock();
  return false;
}

bool FileLock::unlock() {
  if (fd_ < 0) return true;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
  held_ = 0;
  return true;
}

}  // namespace UlvoDRCore
