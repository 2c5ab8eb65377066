// Named advisory file locks shared by the processes of one host.
//
// FileLock("name") locks the file <root>/run/lock/name (the folder is made
// when missing). lock(op, wait) takes it shared (op 5 = LOCK_SH|LOCK_NB) or
// exclusive (op 6 = LOCK_EX|LOCK_NB; plain LOCK_SH/LOCK_EX are accepted too)
// and never blocks inside the kernel: it retries every 100 ms until `wait`
// seconds have passed. Taking the lock again with the other kind converts
// it; a conversion that fails leaves no lock held. unlock() and the
// destructor release it. Names holding '/', and "." or
// "..", are refused. A link at the lock file's path is refused.
//
// Thread safety: one FileLock object belongs to one thread. Two objects,
// also in one process, exclude each other like two processes do.
#pragma once

#include <string>

namespace UlvoDRCore {

class FileLock {
 public:
  explicit FileLock(const std::string& name);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // True when the lock is held as asked.
  bool lock(int op, int wait);
  // Releases the lock; true when none is held afterwards.
  bool unlock();
  bool isLocked() const { return fd_ >= 0 && held_ != 0; }
  // The lock file's path (empty for a refused name).
  const std::string& getPath() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  int held_ = 0;  // LOCK_SH or LOCK_EX while held
};

}  // namespace UlvoDRCore
