// Moving a stored credential of this host to a new connection and account:
// log in there, prove the node answering is the credential's node, obtain a
// fresh node session, rewrite the node_cred row, release the old session on
// the node when no other credential uses it.
//
// Errors: 401, 404 (unknown id, failed row update), 407, 500, 509, 516,
// 518 (another node answers), 519, 520, or the login's own code.
// Destruction refreshes the node and privilege caches and ends the login.
//
// Thread safety: one object per change and thread.
#pragma once

#include <string>

#include "err_recorder.h"
#include "sitelink/conn.h"
#include "sitelink/dr_node.h"
#include "sitelink/sender.h"

namespace UlvoDRNode {

class DRNodeCredSet : public UlvoDRCore::ErrRecorder {
 public:
  DRNodeCredSet() = default;
  explicit DRNodeCredSet(const std::string& cred_id) { setCredId(cred_id); }
  ~DRNodeCredSet();
  DRNodeCredSet(const DRNodeCredSet&) = delete;
  DRNodeCredSet& operator=(const DRNodeCredSet&) = delete;

  // Loads the stored record (401 empty, 404 unknown, 516 not valid).
  bool setCredId(const std::string& cred_id);
  // Probes the new connection and logs in there with the account.
  bool setCred(const Conn& conn, const std::string& account, const std::string& password,
               const std::string& otp);
  // The whole change.
  bool process();
  // Validity checks and the remote identity check; changes nothing.
  bool check();
  bool checkRemoteNodeInfo();
  bool requestRemoteSession();
  bool setCredRecord();
  // The new session is set and differs from the stored one.
  bool IsSessionChanged() const;

  const DRNode& getCred() const { return cred_; }

 private:
  DRNode cred_;
  CredAccountSender sender_;
  std::string new_session_;
};

}  // namespace UlvoDRNode
