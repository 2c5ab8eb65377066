/*
 * Opens and flocks a path in a loop until the locked inode is the one the path names.
 */
#include "qxc/local/path_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace UlvoQXC {

PathLock::PathLock(const std::string& path) {
  for (;;) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    struct stat held {}, now {};
    // An error here leaves the loop for the cleanup below, so held() answers false.
    if (flock(fd_, LOCK_EX) != 0 || fstat(fd_, &held) != 0) break;
    if (stat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino)
      return;
    // Unlinked (or replaced) while this caller waited: not the lock.
    close(fd_);
  }
  close(fd_);
  fd_ = -1;
}

PathLock::~PathLock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace UlvoQXC
