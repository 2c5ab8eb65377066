// Request senders: one UlvoDRCore::Request in, one UlvoDRCore::Response out,
// run in this process or on another NAS node through a credential.
//
// - BaseSender: the sender interface, with `run` (a request for this host,
//   run in process as "admin") and the connectability probe of a connection
//   (IsConnectable: probe now and store the verdict; GetCachedConnectable:
//   the verdict as the shared connection cache knows it).
// - BaseCredSender: calls one remote node, given by a connection, through
//   one login of the credential library. The first `process` initializes it
//   (handles, connection, login or access token); later calls reuse that
//   state until clear().
// - CredAccountSender: logs in with account, password and optional
//   one-time code; the login is ended by logout(), clear() or destruction.
// - CredSessionSender: presents a session id the remote node granted to
//   this host earlier; that session is never ended here.
//
// Peer check: over https a credential sender talks only to the node whose
// certificate an administrator confirmed: the connection's fingerprint
// (Conn::fingerprint) pins it, else the CA file of the host setting
// `cred_ca_file` verifies it. With neither, init refuses (529) before any
// byte of a request, and names the fingerprint the node shows so that the
// administrator can compare it with the one read at that node; a node that
// shows another certificate than the pinned one is refused in the handshake
// (530). "member" connections use member TLS; plain http carries a secret
// only to loopback or where `cred_plain_http=allow` (cred/cred.h).
//
// Failures are recorded (UlvoDRCore::ErrRecorder), never thrown. A remote
// API error other than 105 is no sender error: the caller reads it from the
// answer. Remote error 105 (no privilege) gives sender error 525; an HTTP
// answer that is no web-API envelope gives 519 and an empty answer. Log lines
// and error values never hold passwords, one-time codes or session ids.
//
// Thread safety: a sender is made, used and destroyed by one thread. The
// only shared state touched is the connection cache, a file store that every
// process of the host shares (the last writer wins).
#pragma once

#include <string>

#include "drcore/request.h"
#include "err_recorder.h"
#include "sitelink/conn.h"

struct ULVOCred;
struct ULVOCredSess;

namespace ULVO {
class CredRequest;
}

namespace UlvoDRNode {

class BaseSender : public UlvoDRCore::ErrRecorder {
 public:
  BaseSender() = default;
  virtual ~BaseSender();

  virtual bool isValid() const = 0;
  virtual UlvoDRCore::Response process(const UlvoDRCore::Request& request) = 0;

  // Runs the request on this host, in this process, as "admin", through the
  // web-API modules loaded in the process (ULVO::APIRunner::Exec). Returns
  // whatever the API answered (an empty response when it answered nothing);
  // the time-out, encryption flag and upload are not used. Records nothing.
  static UlvoDRCore::Response run(const UlvoDRCore::Request& request);

  // Probes the connection now and stores the verdict in the connection cache.
  static bool IsConnectable(const Conn& conn);
  // The connection cache's verdict (refreshed by a probe when stale);
  // anything but a stored false counts as reachable.
  static bool GetCachedConnectable(const Conn& conn);

 protected:
  BaseSender(const BaseSender&) = default;
  BaseSender& operator=(const BaseSender&) = default;
};

class BaseCredSender : public BaseSender {
 public:
  BaseCredSender();
  explicit BaseCredSender(const Conn& conn);
  ~BaseCredSender() override;
  BaseCredSender(const BaseCredSender&) = delete;
  BaseCredSender& operator=(const BaseCredSender&) = delete;

  // Sets the target after relay translation; false (target unchanged) when
  // the translated connection is not valid.
  bool setConn(const Conn& conn);
  const Conn& getConn() const { return conn_; }

  // Allocates the handles, puts the connection into the credential and
  // prepares the login (initCred). True when already initialized.
  bool init();
  // Puts protocol, address, port and the confirmed fingerprint into the
  // credential; 401 for an invalid connection, 506 when the credential
  // library refuses a value, 529 for an https connection without a
  // fingerprint when no CA file (`cred_ca_file`) verifies it.
  bool initConn() const;
  // Ends the login (doClear), frees both handles; the next process
  // initializes again.
  void clear();
  bool isInitialized() const { return initialized_; }

  // Records the failure of a credential request: 4 -> 525, 5/10 -> 500 (and
  // the connection is cached unreachable), 6 -> 526, 12 (not the confirmed
  // certificate) -> 530 with {"conn", "fingerprint": the one shown}, other
  // -> 524 with the number as value. Nothing when the request has no error.
  void SetCredRequestError(ULVO::CredRequest& call) const;

  // The credential is usable and the connection valid.
  bool isValid() const override;
  // The remote call; see the class comment.
  UlvoDRCore::Response process(const UlvoDRCore::Request& request) override;

 protected:
  virtual bool initCred() = 0;
  virtual void doClear() = 0;
  virtual bool isCredValid() const = 0;

  ULVOCred* cred_ = nullptr;
  ULVOCredSess* sess_ = nullptr;

 private:
  // const because SetCredRequestError is: the recorder is this sender's own
  // bookkeeping, not its observable target.
  void SetErrConst(int code, const Json::Value& value = Json::Value()) const;
  // 529 with {"conn", "fingerprint": the one the node shows, read in a
  // handshake that sends nothing} and the reason in words; always false.
  bool RefuseUnconfirmedPeer() const;

  Conn conn_;
  bool initialized_ = false;
};

class CredAccountSender : public BaseCredSender {
 public:
  CredAccountSender() = default;
  CredAccountSender(const Conn& conn, const std::string& account, const std::string& password,
                    const std::string& otp);
  CredAccountSender(const std::string& account, const std::string& password,
                    const std::string& otp);
  // Ends a login first.
  ~CredAccountSender() override;

  // False (nothing changed) when the account or password is empty.
  bool setCred(const std::string& account, const std::string& password, const std::string& otp);
  // Logs in (once); 523 when the login call failed, 501..505 when refused.
  bool login();
  // Ends the login when logged in.
  void logout();
  bool isLoggedIn() const { return logged_in_; }

 protected:
  bool initCred() override;
  void doClear() override { logout(); }
  bool isCredValid() const override { return !account_.empty() && !password_.empty(); }

 private:
  bool logged_in_ = false;
  std::string account_;
  std::string password_;
  std::string otp_;
};

class CredSessionSender : public BaseCredSender {
 public:
  explicit CredSessionSender(const Conn& conn);
  CredSessionSender(const Conn& conn, const std::string& session);
  ~CredSessionSender() override;

  // False when the session is empty.
  bool setCred(const std::string& session);

 protected:
  bool initCred() override;
  void doClear() override {}
  bool isCredValid() const override { return !session_.empty(); }

 private:
  std::string session_;
};

}  // namespace UlvoDRNode
