// An exclusive lock on a file of this host, held for a scope.
//
// The file is made when missing (0600, a link at its path refused). Its
// holder may unlink it: a caller that opened it before and waited takes the
// lock of a file that is gone, so a lock counts only once the file it holds
// is still the one at the path; otherwise the caller opens the path again.
//
// Thread safety: one object belongs to one thread; two objects, also in one
// process, exclude each other like two processes do.
#pragma once

#include <string>

namespace UlvoQXC {

class PathLock {
 public:
  explicit PathLock(const std::string& path);
  ~PathLock();
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace UlvoQXC
