// Remote-session helpers of the credential workflows.
//
// Thread safety: plain functions; each request uses its own sender.
#pragma once

#include <string>

#include "sitelink/conn.h"

namespace UlvoDRNode {
namespace CredUtils {

// True when the node at `conn` accepts `session` (a privilege test through
// it); false for an invalid connection or an empty session.
bool TestSessionValid(const Conn& conn, const std::string& session);

// Asks the node at `conn` to delete `session` unless a node_cred row still
// uses it. True when nothing is left to do (still used, already invalid or
// deleted); false for bad input, a database failure or a refused delete.
bool NotifyRemoteNodeDeleteSessionIfNotUsed(const Conn& conn, const std::string& session);

}  // namespace CredUtils
}  // namespace UlvoDRNode
