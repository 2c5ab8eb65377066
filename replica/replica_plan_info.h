// The plan-info file of one replica: a small JSON object {"token",
// "plan_status"} that holds the two fields a transfer changes, beside the
// replica's row. Writers take an exclusive record lock on the replica's lock
// file, readers a shared one; the file is replaced atomically (mode 0644).
// Links at the file's or the lock's place are never followed.
//
// A replica id names files here, so only UUID text is accepted as an id;
// any other id counts as empty and touches nothing.
//
// Thread safety: record locks are per process; one object per thread.
#pragma once

#include <string>

namespace UlvoBtrfsReplica {

class ReplicaPlanInfo {
 public:
  // Builds the paths and creates the folders (0755) when missing.
  explicit ReplicaPlanInfo(const std::string& id);

  // True when the id is usable (UUID text).
  bool IsValid() const { return !id_.empty(); }
  // Sets `key` to the string `value` in the file (created when missing).
  bool SetKeyValue(const std::string& key, const std::string& value);
  // The text of `key`; "" when absent or on any failure.
  std::string GetKeyValue(const std::string& key) const;
  // Removes the file and its lock file; true unless the lock file could not
  // be removed.
  bool UnlinkFile();
  // Whether the info file exists.
  bool Exists() const;

  const std::string& InfoPath() const { return info_path_; }
  const std::string& LockPath() const { return lock_path_; }

  static std::string InfoDir();
  static std::string LockDir();

 private:
  std::string id_;
  std::string info_path_;
  std::string lock_path_;
};

}  // namespace UlvoBtrfsReplica
