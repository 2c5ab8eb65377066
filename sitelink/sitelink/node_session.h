// Login sessions this host grants to remote nodes, in the NAS session store
// (platform/cgi): node sessions (one per remote node id and local user,
// hidden, until removed, id kept readable so a second request gets the
// same one) and temporary sessions (a local user's login with a time-out).
// Every session made here carries the application name "Halvorine".
//
// Errors: 0, 401 bad argument, 407 not done, 511 no session created, 512
// removal failed, 527 no such user (value: the name), 528 session not
// found. Session ids never reach a log line.
//
// Works inside a worker serving a request (the session store is the
// front's). Thread safety: SetRemoteIP changes process environment
// variables; do not race it with threads that read them.
#pragma once

#include <string>

#include "err_recorder.h"

namespace UlvoDRNode {

class NodeSession : public UlvoDRCore::ErrRecorder {
 public:
  NodeSession() = default;

  // The node session of (node id, user): an existing one, else a new one.
  std::string CreateNodeSession(const std::string& node_id, const std::string& user);
  // A new login of `user` for `timeout` seconds (0 or, as signed, negative: 401).
  std::string CreateTempSession(const std::string& user, unsigned int timeout);
  // Removes any session by id.
  void DeleteBySessionId(const std::string& session_id);
  // Removes the "Halvorine" sessions of `user`.
  void DeleteByUser(const std::string& user);
  // The user of a session ("" and 528 when unknown).
  std::string GetUserBySession(const std::string& session_id);
  // Removes every "Halvorine" session.
  void DeleteAllNodeSession();
};

}  // namespace UlvoDRNode
