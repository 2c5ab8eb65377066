// Deletes one credential of this host (its node_cred row) and releases the
// remote session when no other credential uses it; the node's cache entry
// is refreshed, or removed with the node's last credential.
//
// The outcome is process()'s result only; details go to the system log.
// Thread safety: one object per deletion and thread.
#pragma once

#include <string>

namespace UlvoDRNode {

class DRNodeCredDelete {
 public:
  explicit DRNodeCredDelete(const std::string& cred_id) : cred_id_(cred_id) {}
  ~DRNodeCredDelete() = default;

  // False for an empty id or a failed row deletion; the remote clean-up and
  // the cache refresh never change the result.
  bool process();
  // Deletes every node_cred row of the id.
  bool DeleteRecord() const;

 private:
  std::string cred_id_;
};

}  // namespace UlvoDRNode
