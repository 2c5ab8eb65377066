// Having the node of a stored credential create a credential back toward
// this host, with no password typed there: find which local connection the
// node reaches, open a 300-second session of a local account here, hand the
// node that connection and session, end the session once it answered.
// TempCredReverseCreate asks for a temporary credential; check() only asks
// the node to test the creation.
//
// Errors: 0, 401 missing parameters or invalid request, 511/527 the local
// session could not be opened, 522 the node named no valid connection, or
// the sender's / remote answer's code.
//
// Thread safety: one object per call and thread.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

#include "drcore/request.h"
#include "err_recorder.h"
#include "sitelink/conn.h"
#include "sitelink/dr_node.h"

namespace UlvoDRNode {

class CredReverseCreate : public UlvoDRCore::ErrRecorder {
 public:
  CredReverseCreate() = default;
  explicit CredReverseCreate(const std::string& cred_id) { setCredId(cred_id); }
  virtual ~CredReverseCreate() = default;

  bool setCredId(const std::string& cred_id);
  bool setLocalAccount(const std::string& account);
  void setCredInfo(const Json::Value& info) { cred_info_ = info; }
  const Json::Value& getCredInfo() const { return cred_info_; }
  bool addLocalConn(const Conn& conn);
  // Stops at the first refused connection (earlier ones stay).
  bool addLocalConns(const std::vector<Conn>& conns);
  const std::vector<Conn>& getLocalConns() const { return local_conns_; }

  bool checkParameter();
  UlvoDRCore::Response sendReq(const UlvoDRCore::Request& request);
  // The local connection the node reaches (522 when it names none).
  bool testAvailableConn(Conn& conn);
  virtual bool relayCreate(const Conn& conn, const std::string& session);

  // The whole creation; true exactly when the recorded error is 0.
  bool process();
  // The same road with the node's test of the creation.
  bool check();

 protected:
  std::string local_account_;
  DRNode cred_;
  std::vector<Conn> local_conns_;
  Json::Value cred_info_;
};

class TempCredReverseCreate : public CredReverseCreate {
 public:
  TempCredReverseCreate() = default;
  explicit TempCredReverseCreate(const std::string& cred_id) : CredReverseCreate(cred_id) {}
  bool relayCreate(const Conn& conn, const std::string& session) override;
};

}  // namespace UlvoDRNode
