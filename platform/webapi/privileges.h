// Framework-internal: raises the effective ids to root for the framework's own
// bookkeeping files (task records, uploads) inside a worker, and puts the ids
// back when the scope ends. Does nothing when the process is not running with
// root as its real user, or is already root.
//
// Not thread safe (effective ids belong to the process); used in the
// single-threaded workers and their tasks only.
#pragma once

#include <sys/types.h>
#include <unistd.h>

namespace ULVO {
namespace internal {

class ScopedRootIds {
 public:
  ScopedRootIds();
  ~ScopedRootIds();
  ScopedRootIds(const ScopedRootIds&) = delete;
  ScopedRootIds& operator=(const ScopedRootIds&) = delete;

 private:
  bool raised_ = false;
  uid_t euid_ = 0;
  gid_t egid_ = 0;
};

}  // namespace internal
}  // namespace ULVO
