// The credential work behind the DR node API of this host: registering a
// credential toward another node (this host logs in there and is granted a
// node session), changing the connection and account of one, and asking the
// node of a stored credential to register a credential back toward this host.
//
// Every operation reports an Outcome: code 0 with the answer data, or an
// error code with an error value. Neither ever holds a password, a one-time
// code or a session id, except the "session" member of a granted session,
// which the caller asked for. Files under the host root (node database,
// caches) are touched with raised privileges.
//
// Thread safety: none needed; the operations run in the single-threaded
// worker serving one request. Shared files are locked by the libraries.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

#include "sitelink/conn.h"

namespace drnodeapi {

struct Outcome {
  int code = 0;
  Json::Value errors;
  Json::Value data{Json::objectValue};
};

// Error codes of the DR node API.
enum : int {
  kErrBadParam = 401,
  kErrNotFound = 404,
  kErrUnreachable = 500,
  kErrNoRemoteSession = 509,
  kErrNoSession = 511,
  kErrSessionRemoval = 512,
  kErrBadCred = 516,
  kErrOtherNode = 518,
  kErrNodeInfo = 519,
  kErrNoConn = 522,
  kErrNoUser = 527,
};

// Application name every node session of this host carries.
constexpr char kSessionApp[] = "Halvorine";
// Seconds a temporary session lives.
constexpr long long kTempSessionTtl = 300;

// How this host logs in to the other node: "account" (account, password,
// optional one-time code), "session" (a session that node granted) or
// "cred_id" (a credential of this host already stored).
struct Login {
  std::string auth;
  UlvoDRNode::Conn conn;
  std::string account;
  std::string password;
  std::string otp;
  std::string session;
  std::string cred_id;
};

// Grants a session of this host for `user`: a node session for the node
// `node_id` (lasting until revoked), or a temporary one when `node_id` is
// empty. data {"session"}; 527 unknown user, 105 not allowed, 511 otherwise.
Outcome GrantSession(const std::string& user, const std::string& node_id);

// Registers a credential toward the node `login` reaches: its identity,
// a session it grants this host (node session, or temporary when `temp`),
// checked, then stored (node_cred or temp_cred). data {"cred_id",
// "node_id", "src_cred": {"cred_id","node_id","addr","protocol","port"}}.
Outcome RegisterCred(const Login& login, bool temp);

// Moves the stored credential `cred_id` to a new connection and account:
// logs in there, checks it is the same node, gets a fresh node session,
// rewrites the row and ends the old session on that node when no other
// credential uses it. With `test_only` it stops after the identity check.
// data {"cred_id","node_id","addr","protocol","port"} ({"node_id"} when testing).
Outcome ChangeCred(const std::string& cred_id, const UlvoDRNode::Conn& conn,
                   const std::string& account, const std::string& password, const std::string& otp,
                   bool test_only);

// What the other node is asked to do with the temporary session it gets.
enum class Reverse { kCreate, kTest, kTemp };

// Through the stored credential `cred_id`: finds which of `conns` (this
// host's connections) the other node reaches, grants a temporary session of
// `user` here, asks the node to create (or test, or create a temporary)
// credential toward this host with it, and ends that session. data: the
// other node's answer data.
Outcome ReverseCred(const std::string& cred_id, const std::vector<UlvoDRNode::Conn>& conns,
                    const std::string& user, Reverse kind);

}  // namespace drnodeapi
