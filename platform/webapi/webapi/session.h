// Login sessions granted by a module: a handler that must hand a caller a
// session of this host (for another node to present later, say) asks the
// front process for one. The front keeps it with the logins (only its
// SHA-256 is stored, with the user, the tag and the expiry), so it is
// checked, ended and kept across restarts like a login session.
//
// Who may grant: a request of an administrator (or of the cluster
// credential) for any existing user; any other request for its own user
// only. Revoke: an administrator's request ends any session, any other
// request only sessions of its own user. The front checks this against the
// request the worker is serving, whatever the module asks.
//
// Works in the worker serving a request (also in APIRunner::Exec calls made
// there). Background tasks and tools that load modules themselves have no
// front to ask: Grant answers kErrNoOutcome and Revoke false.
//
// Session ids are secrets: never log them or put them into error values.
//
// Not thread safe: called from the single-threaded worker.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

namespace ULVO {

class APISession {
 public:
  // Grants a new session of `user`, tagged with `tag` (free text kept with
  // the session, for example "<application>:<node id>"), valid for
  // `ttl_seconds` (0 or less: until revoked). 0 and the new 32-hex-digit id
  // in `sid`; otherwise a framework code: 105 the request may not grant for
  // that user, 400 no such user, 100 no front to ask or the store failed.
  static int Grant(const std::string& user, const std::string& tag, long long ttl_seconds,
                   std::string* sid);

  // Ends a session of this host. True when it existed (and the request may
  // end it) and is now gone.
  static bool Revoke(const std::string& sid);

  // The session store itself, for the NAS CGI session library stand-in
  // (platform/cgi). Same limits as Grant; List, Remove and Find need an
  // administrator's request.
  //
  // StoreGrant: Grant with options `meta` {"app","extra","hidden","keep_id"}.
  static int StoreGrant(const std::string& user, const Json::Value& meta, long long ttl_seconds,
                        std::string* sid);
  // Live sessions [{"key","user","app","extra","hidden"[,"sid"]}]: "sid" only
  // for sessions granted with keep_id. False without a front.
  static bool StoreList(Json::Value* records);
  // Ends the sessions stored under these keys; false without a front.
  static bool StoreRemove(const std::vector<std::string>& keys);
  // The record of one live session; false when unknown or no front.
  static bool StoreFind(const std::string& sid, Json::Value* record);
};

}  // namespace ULVO
