// Credential library: remote logins and web-API calls to other NAS hosts.
//
// A credential handle (ULVOCred) says where a remote host is (protocol,
// host, port) and how to log in there (account and password); a credential
// session handle (ULVOCredSess) holds the login state, that is the session id
// (access token) the remote host granted. `ULVO::CredRequest` is one HTTP
// call over libcurl; `ULVO::CredRequestUtil` logs in and out and asks a host
// where it serves an API; `ULVO::CredRequestFarlynx` turns a relay id into a
// reachable host from the relay directory file
// (<root>/etc/talvenor/farlynx.json: {"<relay id>": {"host","protocol","port"}}).
//
// Transport security: https calls verify the peer against the CA file named
// by the host setting `cred_ca_file` (host.conf, resolved under the host
// root). When none is set the call still runs, unverified, and a warning is
// logged every time. A call marked encrypted (SetEncryptMode(2), used for
// calls that carry passwords or sessions) is refused over plain http unless
// the peer is a loopback address or the host setting `cred_plain_http` is
// "allow" (then a warning is logged).
//
// Members: the protocol "member" (of a credential or of SetURL) calls a
// member of this host's cluster over https with member TLS
// (cred/member_tls.h): this host's member certificate as client identity,
// the called certificate verified against the cluster CA and its revocation
// list, for the member unit and the called address (or the one
// SetMemberIdentity names). Such a call never falls back to plain http; a
// host without a member identity, or a peer that fails the check, gets
// kCredErrTls before any request byte is sent. `cred_ca_file`,
// `cred_plain_http` and a pinned fingerprint do not apply to it.
//
// Unconfirmed peers: CredRequest::FetchPeerFingerprint reads the
// fingerprint an https peer shows without sending it anything (the client
// ends the handshake once it has seen the certificate), so that a caller can
// name it to the administrator who must confirm it; CredCaConfigured tells
// whether `cred_ca_file` verifies peers that are not pinned.
//
// Pinned peers: a credential may carry the SHA-256 fingerprint of the peer's
// HTTPS certificate, confirmed by an administrator
// (ULVOCredItemSetPeerFingerprint). Every call built from that credential
// then accepts only a peer that shows exactly that certificate (checked in
// the TLS handshake, before any request byte is sent; kCredErrPeerMismatch
// otherwise), whatever `cred_ca_file` says. A call marked as carrying the
// cluster's own secrets (SetEncryptMode(3)) runs only over https to a pinned
// peer: never over plain http, not even to loopback or with
// `cred_plain_http=allow`.
//
// Secrets (passwords, one-time codes, session ids) never reach a log line or
// an error value of this library.
//
// Thread safety: handles and CredRequest objects belong to one thread at a
// time; separate objects may be used from many threads at once.
#pragma once

#include <curl/curl.h>
#include <json/json.h>

#include <cstdio>
#include <memory>
#include <string>

struct ULVOCred;
struct ULVOCredSess;

// Handle allocation; null when out of memory. Free accepts null.
ULVOCred* ULVOCredAlloc();
void ULVOCredFree(ULVOCred* cred);
ULVOCredSess* ULVOCredSessAlloc();
void ULVOCredSessFree(ULVOCredSess* sess);

// Setters: 0 on success, -1 for a null handle or a refused value (a protocol
// other than "http"/"https"/"member", a host with characters that do not belong in a
// host name or address, a port outside 1..65535, an empty account).
int ULVOCredItemSetProtocol(ULVOCred* cred, const char* protocol);
int ULVOCredItemSetHost(ULVOCred* cred, const char* host);
int ULVOCredItemSetPort(ULVOCred* cred, int port);
int ULVOCredItemSetRemoteAccount(ULVOCred* cred, const char* account);
int ULVOCredItemSetRemotePasswd(ULVOCred* cred, const char* passwd);
int ULVOCredSessItemSetAccessToken(ULVOCredSess* sess, const char* token);
// The peer's certificate fingerprint (SHA-256, 64 hex digits, colons between
// the bytes allowed, any case); "" removes the pin. -1 for a null handle or a
// malformed fingerprint.
int ULVOCredItemSetPeerFingerprint(ULVOCred* cred, const char* fingerprint);

// Getters ("" / -1 for a null handle or an unset value).
std::string ULVOCredItemGetProtocol(const ULVOCred* cred);
std::string ULVOCredItemGetHost(const ULVOCred* cred);
int ULVOCredItemGetPort(const ULVOCred* cred);
std::string ULVOCredItemGetRemoteAccount(const ULVOCred* cred);
std::string ULVOCredSessItemGetAccessToken(const ULVOCredSess* sess);
// The pinned fingerprint in its normal form ("AB:CD:..."), "" when none.
std::string ULVOCredItemGetPeerFingerprint(const ULVOCred* cred);

namespace ULVO {

struct MemberTlsClient;

// Error numbers of CredRequest::GetError.
enum CredRequestErr : int {
  kCredErrNone = 0,
  kCredErrArgument = 1,  // bad argument, or the call was never set up
  kCredErrInit = 2,      // libcurl could not be initialised
  kCredErrUrl = 3,       // the URL was refused
  kCredErrRefused = 4,   // the remote host refused the call (HTTP 401/403)
  kCredErrConnect = 5,   // no connection (refused, unreachable, name not resolved)
  kCredErrTls = 6,       // TLS handshake or certificate verification failed
  kCredErrInsecure = 7,  // an encrypted call over plain http was refused
  kCredErrHttp = 8,      // another transfer failure
  kCredErrUpload = 9,    // the upload file could not be read
  kCredErrTimeout = 10,  // no answer within the time-out
  kCredErrTooLarge = 11,  // the answer body passed the download size bound
  kCredErrPeerMismatch = 12,  // the peer's certificate is not the pinned one
};

// What error number `code` of CredRequest::GetError means, in words.
std::string CredErrorText(int code);

// The normal form of a SHA-256 certificate fingerprint: 32 bytes as
// upper-case hex pairs joined by colons ("AB:CD:..."). Accepts 64 hex digits
// in either case, with or without colons between the pairs; false (out
// untouched) for anything else.
bool NormalizeFingerprint(const std::string& text, std::string* out);
// The SHA-256 fingerprint of a DER certificate, in the normal form.
std::string FingerprintOfDer(const unsigned char* der, size_t len);
// The same of the first certificate of a PEM file ("" when unreadable).
std::string FingerprintOfPemFile(const std::string& path);
// True when the host setting `cred_ca_file` names a CA file: https peers
// that are not pinned are then verified against it.
bool CredCaConfigured();

// One HTTP call. Set it up with SetURL (or CreateWebAPIRequest), then
// Process. The answer text is kept in memory (GetResponse) unless a
// response stream was set.
class CredRequest {
 public:
  CredRequest();
  ~CredRequest();
  CredRequest(const CredRequest&) = delete;
  CredRequest& operator=(const CredRequest&) = delete;

  // URL protocol://host:port/path; protocol "member" is https over member
  // TLS (see above). False (error kCredErrUrl) when the
  // protocol is not http/https/member, the host is empty or holds characters that
  // do not belong in a host name or address, the port is outside 1..65535 or
  // the path holds control characters or blanks.
  bool SetURL(const std::string& protocol, const std::string& host, int port,
              const std::string& path);
  // A complete http or https URL (checked as above; never a member call).
  bool SetURL(const std::string& url);
  const std::string& GetURL() const { return url_; }

  // Whole-transfer bound in seconds when no response time-out is set
  // (default 120). False for values below 1.
  bool SetDefaultTimeout(int seconds);
  // Whole-transfer bound in seconds for this call; values below 1 are refused.
  bool SetResponseTimeout(int seconds);
  // 2: the call carries secrets and must travel encrypted (see above);
  // 3: the call carries the cluster's own secrets: https to a pinned peer
  // only (kCredErrInsecure otherwise, before any connection);
  // 0: no requirement. Other values are refused.
  bool SetEncryptMode(int mode);
  // For a member call: the address the called member's certificate must
  // name when the call goes to another of its addresses ("" : the address
  // called). False for text that is no IP address.
  bool SetMemberIdentity(const std::string& ip);
  bool IsMemberCall() const { return member_; }
  // Accept only a peer whose certificate has this SHA-256 fingerprint (any
  // form NormalizeFingerprint takes; "" removes the pin). False for a
  // malformed fingerprint.
  bool SetPeerFingerprint(const std::string& fingerprint);
  // Sends the body as multipart form: the parameters as fields and this file
  // as the part `field`.
  bool SetUploadFile(const std::string& path, const std::string& field);
  // Body (POST) with its content type; without one the call is a GET.
  void SetBody(const std::string& body, const std::string& content_type);
  void AddHeader(const std::string& header);
  // Writes the answer body to `file` (with `write_fn`, or fwrite when null)
  // instead of keeping it in memory. False for a null file.
  bool SetRespStream(FILE* file, curl_write_callback write_fn = nullptr);
  // Download policy, for files fetched from outside servers: redirections
  // are followed (at most `max_redirs`), the URL and every redirection must
  // be https (http too when `allow_http`), the peer is always verified
  // (against `ca_file` under the host root when set, else the system CA
  // store; the `cred_ca_file` setting does not apply) and the answer body may
  // hold at most `max_bytes` bytes (0: no bound; a larger body ends the
  // transfer, error kCredErrTooLarge). Applies from the next Process.
  void SetDownloadPolicy(bool allow_http, const std::string& ca_file,
                         unsigned long long max_bytes, int max_redirs = 5);

  // run false: prepares the libcurl handle only (configure it further with
  // GetCurlHandler and run it yourself). run true: performs the call; true
  // when an HTTP answer came (any status but 401/403, which give
  // kCredErrRefused). `connect_timeout`: seconds allowed to connect (0 = the
  // library default).
  bool Process(bool run, int connect_timeout);

  // The SHA-256 fingerprint (normal form) the peer showed in the last
  // handshake of a pinned call; "" when none was seen. After
  // kCredErrPeerMismatch it is the certificate that was refused.
  const std::string& GetPeerFingerprintSeen() const { return pin_seen_; }

  // The fingerprint of the certificate the https server at host:port shows,
  // read in a handshake that the client ends before any request byte (so
  // nothing, and no secret, reaches the server). False with `error` (a
  // CredRequestErr) when no certificate was seen.
  static bool FetchPeerFingerprint(const std::string& host, int port, int connect_timeout,
                                   std::string* fingerprint, int* error);

  // The libcurl easy handle (valid for the life of this object).
  CURL* GetCurlHandler() const { return curl_; }
  int GetError() const { return error_; }
  long GetHttpStatus() const { return status_; }
  const std::string& GetResponse() const { return response_; }

  // Sets up a web-API call of `api`/`version`/`method` with `params` to the
  // host of `cred`, authenticated by the session of `sess` (when it has an
  // access token). The body is the JSON request. False with kCredErrArgument
  // or kCredErrUrl when the credential does not name a host.
  static bool CreateWebAPIRequest(CredRequest& call, const ULVOCred* cred, const ULVOCredSess* sess,
                                  const std::string& api, int version, const std::string& method,
                                  const Json::Value& params);
  // The same into a new object; null on failure.
  static std::unique_ptr<CredRequest> CreateWebAPIRequest(const ULVOCred* cred,
                                                          const ULVOCredSess* sess,
                                                          const std::string& api, int version,
                                                          const std::string& method,
                                                          const Json::Value& params);

 private:
  bool Prepare(int connect_timeout);
  bool PrepareMember();

  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  curl_mime* mime_ = nullptr;
  std::string url_;
  std::string protocol_;
  std::string host_;
  int port_ = -1;
  std::string path_;
  bool member_ = false;
  std::string member_name_ip_;
  std::string member_url_;
  std::unique_ptr<MemberTlsClient> member_tls_;
  curl_slist* connect_to_ = nullptr;
  std::string body_;
  std::string content_type_;
  bool has_body_ = false;
  std::string upload_path_;
  std::string upload_field_;
  Json::Value form_params_;
  int default_timeout_ = 120;
  int response_timeout_ = 0;
  int encrypt_mode_ = 0;
  FILE* stream_ = nullptr;
  curl_write_callback stream_fn_ = nullptr;
  int error_ = kCredErrNone;
  long status_ = 0;
  std::string response_;
  std::string ca_file_;
  std::string pin_;  // normal form, "" when none
  bool pin_failed_ = false;
  std::string pin_seen_;     // what the peer showed in a pinned handshake
  bool fetch_only_ = false;  // FetchPeerFingerprint's call: its refusal is no failure to log
  std::shared_ptr<void> pin_state_;  // what the pin check of the handshake reads
  bool download_ = false;
  bool download_http_ = false;
  std::string download_ca_;
  unsigned long long download_max_ = 0;
  int download_redirs_ = 5;
};

class CredRequestUtil {
 public:
  // Logs in to the credential's host with its account and password and the
  // one-time code (may be empty). `reply` gets the host's answer envelope
  // (or {"cred_error": <CredRequestErr>, "cred_reason": <its words>} when
  // none came; the session id is
  // never copied into it);
  // true when logged in, and the session then holds the session id.
  static bool LoginWithOTP(const ULVOCred* cred, const std::string& otp, ULVOCredSess* sess,
                           Json::Value& reply);
  // Ends the session's login on the host and forgets the session id. True
  // when the host confirmed.
  static bool Logout(const ULVOCred* cred, ULVOCredSess* sess);
  // The path under which the credential's host serves `api` (from its
  // API-info query), "" when it does not serve it or cannot be asked.
  static std::string GetWebAPIPath(const ULVOCred* cred, const std::string& api);
  // The same; `error` gets the call's CredRequestErr when no answer came
  // (kCredErrNone when the host answered, whether it serves `api` or not).
  static std::string GetWebAPIPath(const ULVOCred* cred, const std::string& api, int* error);
};

class CredRequestFarlynx {
 public:
  // Fills `info` with {"host","protocol","port"} of the relay id from the
  // relay directory file. False (info null) when the id is unknown or the
  // file cannot be read. `opts` is unused.
  static bool GetConnInfo(const std::string& relay_id, Json::Value& info, const void* opts);
};

}  // namespace ULVO
