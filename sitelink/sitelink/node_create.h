// Registering a credential of this host toward another NAS node.
//
// The caller says how to reach the node and how to log in there (an account
// with password and optional one-time code, a session that node granted, or
// a credential already stored), then calls process: the node is asked who
// it is, grants this host a session (checked), and the credential is stored
// as one row of node.db, after which the node cache is refreshed.
// DRNodeCredCreate asks for a node session of this host's node id and
// stores into node_cred; TempCredCreate asks for a temporary session and
// stores into temp_cred.
//
// Errors (ErrRecorder): 401 "account"/"conn"/"session"/"node" or null, 403
// no sender, 404 insert failed, 407, 500 unreachable, 509 no usable remote
// session, 516 unknown cred id (value: the id), 519 node identity not read,
// 520 no usable sender, 528 session account unknown, or the sender's / the
// remote answer's code. A failed process leaves no row. Log lines never show
// a password, one-time code or session id.
//
// Thread safety: one object per registration and thread.
#pragma once

#include <string>

#include "drcore/request.h"
#include "drcore/sqlite.h"
#include "err_recorder.h"
#include "sitelink/conn.h"
#include "sitelink/dr_node.h"
#include "sitelink/sender.h"

namespace UlvoDRNode {

class CredCreate : public UlvoDRCore::ErrRecorder {
 public:
  CredCreate() = default;
  virtual ~CredCreate();
  CredCreate(const CredCreate&) = delete;
  CredCreate& operator=(const CredCreate&) = delete;

  // Log in with an account (the one-time code may be empty).
  bool setCred(const Conn& conn, const std::string& account, const std::string& password,
               const std::string& otp);
  // Log in with a session the node granted; the account is asked from it.
  bool setCred(const Conn& conn, const std::string& session);
  // Use a stored credential's connection, session and account.
  bool setCred(const std::string& cred_id);
  // Checks, probes and stores the connection.
  bool setConn(const Conn& conn);
  bool setCredAccount(const std::string& account);
  // Takes ownership of a ready sender (403 for null).
  bool setSender(BaseSender* sender);
  // Initialises (logs in) and takes ownership of a credential sender; on
  // failure the sender is deleted and its error copied.
  bool setCredSender(BaseCredSender* sender);
  void clearSender();

  // The registration; see the file comment.
  bool process();
  // checkParameter, then checkCredAccount.
  bool check();
  bool checkParameter();
  // The node knows the account (ULVO.Core.User get).
  bool checkCredAccount();
  // One request through the sender, failures recorded.
  UlvoDRCore::Response sendReq(const UlvoDRCore::Request& request);
  bool getRemoteNodeInfo();
  bool requestRemoteSession();
  bool queryCredAccountBySession(const std::string& session, std::string& account);
  bool insertCredNodeRecord();

  const DRNode& getNode() const { return node_; }
  const std::string& getAccount() const { return account_; }

 protected:
  virtual UlvoDRCore::Request getSessionRequestAPI() const = 0;
  virtual UlvoDRCore::SqliteTableHandler getCredTableHandler() const = 0;

 private:
  DRNode node_;
  std::string account_;
  BaseSender* sender_ = nullptr;
};

class DRNodeCredCreate : public CredCreate {
 public:
  DRNodeCredCreate() = default;

 protected:
  UlvoDRCore::Request getSessionRequestAPI() const override;
  UlvoDRCore::SqliteTableHandler getCredTableHandler() const override;
};

class TempCredCreate : public CredCreate {
 public:
  TempCredCreate() = default;

 protected:
  UlvoDRCore::Request getSessionRequestAPI() const override;
  UlvoDRCore::SqliteTableHandler getCredTableHandler() const override;
};

}  // namespace UlvoDRNode
