// Request senders: in-process runs and remote calls through the credential
// library (see sitelink/sender.h).

#include "sitelink/sender.h"

#include <unistd.h>

#include "cred/cred.h"
#include "drcore/util.h"
#include "sitelink/conn_probe.h"
#include "sitelink/dr_log.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/reason.h"
#include "webapi/webapi.h"

// __VA_OPT__ adds the comma only when arguments follow, so a call with just a format, such as the
// "NULL Credential" one, still expands to valid code.
#define SENDER_ERR(fmt, ...) DRNODE_ERR("sender", fmt __VA_OPT__(, ) __VA_ARGS__)
#define SENDER_NOTICE(fmt, ...) DRNODE_NOTICE("sender", fmt __VA_OPT__(, ) __VA_ARGS__)
#define SENDER_DEBUG(fmt, ...) DRNODE_DEBUG("sender", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace UlvoDRNode {
namespace {

std::string SenderConnText(const Conn& conn) { return talvenor::JsonToString(conn.toJson()); }

std::string HostPort(const Conn& conn) {
  bool v6 = conn.addr.find(':') != std::string::npos && conn.addr.front() != '[';
  return (v6 ? "[" + conn.addr + "]" : conn.addr) + ":" + std::to_string(conn.port);
}

}  // namespace

BaseSender::~BaseSender() = default;

// Runs the API inside this process as "admin", with no connection, login or session involved. The
// outcome, good or bad, is found in the returned response.
UlvoDRCore::Response BaseSender::run(const UlvoDRCore::Request& request) {
  Json::Value out;
  ULVO::APIRunner::Exec(out, request.getAPI(), request.getVersion(), request.getMethod(),
                        request.getParams(), "admin");
  return UlvoDRCore::Response(out);
}

BaseCredSender::BaseCredSender() = default;

// A constructor cannot return setConn's result. When the connection is refused, conn_ keeps its
// initial value, which init() and process() test for validity.
BaseCredSender::BaseCredSender(const Conn& conn) { setConn(conn); }

// Derived destructors run before this one, so the logout of CredAccountSender still finds both
// handles alive.
BaseCredSender::~BaseCredSender() {
  if (cred_ != nullptr) ULVOCredFree(cred_);
  if (sess_ != nullptr) ULVOCredSessFree(sess_);
}

// conn_ changes only when the translated connection is valid. The library handle receives it in
// init(), so a change after a successful init() takes effect only after clear() and another
// init().
bool BaseCredSender::setConn(const Conn& conn) {
  Conn t = Conn::translateFarlynx(conn);
  if (!t.isValid()) return false;
  conn_ = t;
  return true;
}

void BaseCredSender::SetErrConst(int code, const Json::Value& value) const {
  // Lets const methods such as initConn record an error. The cast is valid only while the sender
  // object itself is not declared const.
  const_cast<BaseCredSender*>(this)->SetErr(code, value);
}

// Does its work once; later calls return at the first test. Handles allocated before a failure are
// kept and reused by the next attempt, and initialized_ is set only when every step has passed.
bool BaseCredSender::init() {
  if (initialized_) return true;
  if (cred_ == nullptr) cred_ = ULVOCredAlloc();
  if (cred_ == nullptr) {
    SetErr(UlvoDRCore::ERR::kAllocFailed, Json::Value());
    SENDER_ERR("Failed to allocate memory for cred or sess");
    return false;
  }
  if (sess_ == nullptr) sess_ = ULVOCredSessAlloc();
  if (sess_ == nullptr) {
    SetErr(UlvoDRCore::ERR::kAllocFailed, Json::Value());
    SENDER_ERR("Failed to allocate memory for cred or sess");
    return false;
  }
  // Has to precede initCred, because the account sender logs in there and needs the host, port and
  // fingerprint already set in cred_.
  if (!initConn()) {
    SENDER_ERR("Failed to init conn [%s]", SenderConnText(conn_).c_str());
    return false;
  }
  if (!initCred()) {
    SENDER_ERR("Failed to init cred");
    return false;
  }
  initialized_ = true;
  return true;
}

bool BaseCredSender::initConn() const {
  if (!conn_.isValid()) {
    SetErrConst(UlvoDRCore::ERR::kBadParameter, Json::Value("conn"));
    return false;
  }
  if (ULVOCredItemSetProtocol(cred_, conn_.protocol.c_str()) != 0 ||
      ULVOCredItemSetHost(cred_, conn_.addr.c_str()) != 0 ||
      ULVOCredItemSetPort(cred_, conn_.port) != 0 ||
      ULVOCredItemSetPeerFingerprint(cred_, conn_.fingerprint.c_str()) != 0) {
    SetErrConst(UlvoDRCore::ERR::kCredValue, Json::Value());
    return false;
  }
  // An https peer needs either a fingerprint to compare with or a configured CA. For example, http
  // passes at once and https with a fingerprint passes on the second test; https with neither
  // reaches RefuseUnconfirmedPeer, which returns false.
  return conn_.protocol != "https" || !conn_.fingerprint.empty() || ULVO::CredCaConfigured() ||
         RefuseUnconfirmedPeer();
}

// Always returns false, after recording what the user needs to confirm the host: the connection,
// the fingerprint if one could be read, and a reason text.
bool BaseCredSender::RefuseUnconfirmedPeer() const {
  // Only the handshake is made: the node is told nothing, least of all a
  // password or a session.
  std::string seen;
  int error = 0;
  ULVO::CredRequest::FetchPeerFingerprint(conn_.addr, conn_.port, 10, &seen, &error);
  Json::Value value(Json::objectValue);
  value["conn"] = conn_.toJson();
  std::string words;
  // An empty fingerprint means that the certificate could not be read; the text then gives the
  // library's error number, and the error value has no "fingerprint" key.
  if (!seen.empty()) {
    value["fingerprint"] = seen;
    words = "The certificate of " + HostPort(conn_) +
            " is not confirmed: its SHA-256 fingerprint is " + seen +
            ". Nothing was sent to it. Read the fingerprint at that host itself (its apihost "
            "prints it at its start and logs it), and when it is the same, give it as the "
            "connection's \"fingerprint\"";
  } else {
    words = "The certificate of " + HostPort(conn_) +
            " is not confirmed and could not be read (credential library error " +
            std::to_string(error) +
            "). Nothing was sent to it. Give the SHA-256 fingerprint of its certificate, read at "
            "that host itself, as the connection's \"fingerprint\"";
  }
  SetErrConst(UlvoDRCore::ERR::kPeerNotConfirmed, value);
  talvenor::SetReason(words);
  SENDER_ERR("%s", words.c_str());
  return false;
}

void BaseCredSender::clear() {
  // Comes first so that derived cleanup can still use the handles. Setting them to null afterwards
  // keeps the destructor from freeing them twice and makes init() allocate new ones.
  doClear();
  if (cred_ != nullptr) ULVOCredFree(cred_);
  if (sess_ != nullptr) ULVOCredSessFree(sess_);
  cred_ = nullptr;
  sess_ = nullptr;
  initialized_ = false;
}

void BaseCredSender::SetCredRequestError(ULVO::CredRequest& call) const {
  int e = call.GetError();
  // Without a library error the error state stays as it was, so a caller may pass in any failed
  // call.
  if (e == 0) return;
  SENDER_NOTICE("cred error [%d]", e);
  switch (e) {
    case ULVO::kCredErrRefused:
      SetErrConst(UlvoDRCore::ERR::kNoPrivilege, Json::Value());
      break;
    case ULVO::kCredErrConnect:
    case ULVO::kCredErrTimeout:
      SetErrConst(UlvoDRCore::ERR::kUnreachable, Json::Value());
      // Stores the failure for this connection, so that later calls of process() can stop at the
      // cached verdict instead of waiting for the same host again.
      SetConnCacheVerdict(conn_, false);
      break;
    case ULVO::kCredErrTls:
      SetErrConst(UlvoDRCore::ERR::kCredRequest6, Json::Value());
      break;
    // The certificate differs from the fingerprint stored with the connection. The one seen goes
    // into the error value and the reason text, so the user can compare it at the host before
    // accepting it.
    case ULVO::kCredErrPeerMismatch: {
      Json::Value value(Json::objectValue);
      value["conn"] = conn_.toJson();
      value["fingerprint"] = call.GetPeerFingerprintSeen();
      std::string words = "The certificate of " + HostPort(conn_) +
                          " is not the confirmed one (" + conn_.fingerprint +
                          "): it shows SHA-256 fingerprint " +
                          (call.GetPeerFingerprintSeen().empty() ? std::string("unknown")
                                                                 : call.GetPeerFingerprintSeen()) +
                          ". Nothing was sent to it. If that host's certificate was replaced, "
                          "read the new fingerprint at that host itself and set it on the "
                          "credential";
      SetErrConst(UlvoDRCore::ERR::kPeerChanged, value);
      talvenor::SetReason(words);
      SENDER_ERR("%s", words.c_str());
      break;
    }
    default:
      // Codes without a case of their own keep their number in the error value, so the cause is
      // not lost.
      SetErrConst(UlvoDRCore::ERR::kCredRequest, Json::Value(e));
      break;
  }
}

bool BaseCredSender::isValid() const { return isCredValid() && conn_.isValid(); }

UlvoDRCore::Response BaseCredSender::process(const UlvoDRCore::Request& request) {
  UlvoDRCore::Response answer;
  ULVO::CredRequest call;
  // Errors of an earlier request must not leak into this one, since callers take a non-zero error
  // code as the failure of this very call.
  ClearErr();
  // The loop body runs once. Each break leaves at the failed step and lands at the shared debug
  // log below, with answer still in the state reached so far.
  do {
    if (!request.isValid()) {
      // The logged form of the request: secrets masked.
      SetErr(UlvoDRCore::ERR::kBadParameter, request.toLogJson());
      SENDER_ERR("Invalid api");
      break;
    }
    if (!isValid()) {
      SetErr(UlvoDRCore::ERR::kBadParameter, Json::Value());
      SENDER_ERR("invalid conn [%s] or cred", SenderConnText(conn_).c_str());
      break;
    }
    // The first request sets up the handles, which for an account sender includes the login.
    // init() has recorded the error, so only a log line is added.
    if (!initialized_ && !init()) {
      SENDER_ERR("Failed to init cred for conn [%s]", SenderConnText(conn_).c_str());
      break;
    }
    if (!GetCachedConnectable(conn_)) {
      SENDER_NOTICE("Failed to send req [%s] since cache [%s] not connectable",
                    request.toStr().c_str(), SenderConnText(conn_).c_str());
      SetErr(UlvoDRCore::ERR::kUnreachable, conn_.toJson());
      break;
    }
    if (!ULVO::CredRequest::CreateWebAPIRequest(call, cred_, sess_, request.getAPI(),
                                                request.getVersion(), request.getMethod(),
                                                request.getParams())) {
      ::talvenor::Log(LOG_DEBUG, "%s:%d(%s)[%s][%d]: Failed to create cred request for request[%s]",
                      "sender", __LINE__, "CreateUlvoWebAPIRequest", "DEBUG",
                      static_cast<int>(getpid()), request.toStr().c_str());
      SetCredRequestError(call);
      SENDER_NOTICE("Failed to create cred request [%s]", request.toStr().c_str());
      break;
    }
    call.SetResponseTimeout(request.getTimeout());
    if (request.isEncryptRequired()) call.SetEncryptMode(2);
    const auto& upload = request.getUploadFile();
    // An upload needs both parts of the pair; with one of them empty the request goes out without
    // a file.
    if (!upload.first.empty() && !upload.second.empty())
      call.SetUploadFile(upload.first, upload.second);
    if (!call.Process(true, 0)) {
      SetCredRequestError(call);
      SENDER_NOTICE("Failed to process cred request [%s]", request.toStr().c_str());
      break;
    }
    // An answer that is no web-API envelope is a failure of its own, never
    // an empty answer with error 0.
    if (!answer.setResp(call.GetResponse())) {
      Json::Value why(Json::objectValue);
      why["http_status"] = static_cast<Json::Int64>(call.GetHttpStatus());
      SetErr(UlvoDRCore::ERR::kBadAnswer, why);
      SENDER_NOTICE("Bad answer of cred request [%s]", request.toStr().c_str());
      break;
    }
    // Only API error 105 is also recorded as a sender error. Other API failures, say code 400,
    // stay in the answer while the sender error remains 0, so callers must check both.
    if (!answer.isSuccess() && answer.getErrCode() == 105)
      SetErr(UlvoDRCore::ERR::kNoPrivilege, Json::Value());
  } while (false);
  if (GetErrCode() != 0) {
    SENDER_DEBUG("Failed to process request[%s] to conn [%s] since error [%s]",
                 request.toStr().c_str(), SenderConnText(conn_).c_str(),
                 talvenor::RedactedText(GetErr()).c_str());
  }
  return answer;
}

CredAccountSender::CredAccountSender(const Conn& conn, const std::string& account,
                                     const std::string& password, const std::string& otp)
    : BaseCredSender(conn), account_(account), password_(password), otp_(otp) {}

CredAccountSender::CredAccountSender(const std::string& account, const std::string& password,
                                     const std::string& otp)
    : account_(account), password_(password), otp_(otp) {}

// Logs out here and not in the base class, whose destructor frees the handles that the logout
// needs.
CredAccountSender::~CredAccountSender() { logout(); }

bool CredAccountSender::setCred(const std::string& account, const std::string& password,
                                const std::string& otp) {
  // A refused call leaves the earlier account data in place. The one-time code may be empty, the
  // other two may not.
  if (account.empty() || password.empty()) return false;
  account_ = account;
  password_ = password;
  otp_ = otp;
  return true;
}

bool CredAccountSender::initCred() {
  if (cred_ == nullptr) {
    SetErr(UlvoDRCore::ERR::kNoHandle, Json::Value());
    SENDER_ERR("NULL Credential");
    return false;
  }
  if (account_.empty() || password_.empty()) {
    SetErr(UlvoDRCore::ERR::kBadParameter, Json::Value());
    SENDER_ERR("Bad parameter of credHost [%s]", getConn().addr.c_str());
    return false;
  }
  if (ULVOCredItemSetRemoteAccount(cred_, account_.c_str()) != 0 ||
      ULVOCredItemSetRemotePasswd(cred_, password_.c_str()) != 0) {
    SetErr(UlvoDRCore::ERR::kCredValue, Json::Value());
    SENDER_ERR("Failed to set the credential infomation of host [%s]", account_.c_str());
    return false;
  }
  // The login belongs to the setup, so init() succeeds only when the remote host has accepted the
  // account.
  return login();
}

bool CredAccountSender::login() {
  if (logged_in_) return true;
  Json::Value reply;
  // A failed call does not return here, because the reply may still hold a more exact code.
  // kLoginCall survives only if the reply turns out not to be a valid response.
  if (!ULVO::CredRequestUtil::LoginWithOTP(cred_, otp_, sess_, reply))
    SetErr(UlvoDRCore::ERR::kLoginCall, Json::Value());
  UlvoDRCore::Response resp(reply);
  if (resp.isSuccess()) {
    logged_in_ = true;
    return true;
  }
  int code = UlvoDRCore::ERR::kLoginRefused;
  if (resp.isValid()) {
    // Maps the login API's codes to this module's own: 403 gives 504, for instance, and an
    // unlisted code such as 407 gives 501.
    switch (resp.getErrCode()) {
      case 400:
        code = 501;
        break;
      case 401:
        code = 502;
        break;
      case 402:
        code = 503;
        break;
      case 403:
        code = 504;
        break;
      case 404:
        code = 505;
        break;
      default:
        code = 501;
        break;
    }
    // The code from a valid reply replaces the general kLoginCall set above.
    SetErr(code, Json::Value());
  } else if (GetErrCode() == 0) {
    SetErr(code, Json::Value());
  }
  SENDER_ERR("Failed to login of server with resp[%s] for user[%s]/err[%s]",
             talvenor::RedactedText(reply).c_str(), account_.c_str(),
             UlvoDRCore::ERR::ToString(GetErrCode()).c_str());
  return false;
}

void CredAccountSender::logout() {
  // Makes repeated calls harmless, also the one from the destructor after an explicit logout or
  // when no login took place. The handles must still exist when the flag is set.
  if (!logged_in_) return;
  ULVO::CredRequestUtil::Logout(cred_, sess_);
  logged_in_ = false;
}

CredSessionSender::CredSessionSender(const Conn& conn) : BaseCredSender(conn) {}

CredSessionSender::CredSessionSender(const Conn& conn, const std::string& session)
    : BaseCredSender(conn), session_(session) {}

CredSessionSender::~CredSessionSender() = default;

bool CredSessionSender::setCred(const std::string& session) {
  if (session.empty()) return false;
  session_ = session;
  return true;
}

bool CredSessionSender::initCred() {
  if (session_.empty()) {
    SetErr(UlvoDRCore::ERR::kBadParameter, Json::Value("session"));
    SENDER_ERR("Bad parameter [%s]", "");
    return false;
  }
  // init() has allocated sess_ before it calls this. The token is only stored and nothing is sent,
  // so a session the host no longer accepts shows up with the first request.
  if (ULVOCredSessItemSetAccessToken(sess_, session_.c_str()) != 0) {
    SetErr(UlvoDRCore::ERR::kCredValue, Json::Value());
    SENDER_ERR("Failed to set the credential session of host [%s]", getConn().addr.c_str());
    return false;
  }
  return true;
}

}  // namespace UlvoDRNode
