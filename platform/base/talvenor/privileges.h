// Root ids for a platform library's own files.
//
// Workers run with an unprivileged effective user and root as real and saved
// user. A stand-in library that keeps root-owned files (caches, databases,
// lock files, keys) raises its effective ids to root for the duration of one
// ScopedRootIds and puts them back when the last such scope of the process
// ends. Does nothing when the real user is not root or the process already
// runs as root.
//
// Thread safety: effective ids belong to the whole process. Scopes are
// counted under one mutex: the first scope raises, the last one restores, so
// threads inside overlapping scopes all keep root until every scope ended.
// Other threads of the process also run as root meanwhile. A child forked
// while scopes are open keeps root only for the scopes of the thread that
// forked (they are on its copied stack and drop root when they end there);
// when that thread had none open, the child starts with the ids restored.
#pragma once

namespace talvenor {

class ScopedRootIds {
 public:
  ScopedRootIds();
  ~ScopedRootIds();
  ScopedRootIds(const ScopedRootIds&) = delete;
  ScopedRootIds& operator=(const ScopedRootIds&) = delete;

  // True when this scope made the process root (or it already was).
  bool ok() const { return ok_; }

  // Ends the scope now; the destructor then does nothing. When it was the
  // last one, the process is made root again first if code inside changed
  // the ids, then given back the ids found before the first scope. False
  // when that could not be done (the code inside gave up root for good):
  // the process runs on with the ids it has, and the caller decides what
  // follows (the destructor, which leaves the same way, ends the process
  // instead).
  bool Leave();

 private:
  bool counted_ = false;
  bool ok_ = false;
};

}  // namespace talvenor
