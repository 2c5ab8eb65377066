// The front process of apihost: HTTP and HTTPS servers (threads allowed),
// authentication, the built-in APIs (ULVO.API.Auth, ULVO.API.Info,
// ULVO.API.Task) and the hand-off of every module request to a worker.
//
// Thread safety: after Start, requests are served concurrently by the
// connections' threads (http_front.h); Shutdown may be called from any thread.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "auth.h"
#include "http_front.h"
#include "member_tls.h"
#include "request_limits.h"
#include "worker_pool.h"

namespace apihost {

// Why a request carrying the cluster credential was refused when it did not
// come over a member's TLS connection.
inline constexpr char kClusterOffMemberTls[] =
    "the cluster credential is accepted only over TLS with a member certificate of the cluster";

// The default number of workers: the processors this process may run on
// (at least 1, at most 256).
int DefaultWorkers();

struct ServerConfig {
  std::string listen_addr = "0.0.0.0";
  int http_port = 5000;   // 0: any free port (see port_file)
  int https_port = 5001;  // 0: no HTTPS (-1 with port_file: any free port)
  std::string worker_user = "nobody";
  int workers = DefaultWorkers();
  std::vector<std::string> modules;
  long long session_ttl = 86400;
  int pbkdf2_iterations = 600000;
  std::string port_file;  // written as "http=<port>\nhttps=<port>\n" once bound
  std::string exe;        // this program, for the workers
  RequestLimits limits;
  ConnectionLimits connections;
  int handler_timeout_ms = 600000;  // a worker still busy after this is replaced
  std::string admin_password;
};

// An upload whose file is still arriving while its handler runs: the
// connection's thread stores the body and then marks it done; the handler's
// side request "upload_wait" waits for that (APIUpload::GetUploadFile).
struct UploadStream {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int code = 0;     // 0: received whole; else an APIUpload error number
  Json::Value info;  // {"fields","files"} once done
  std::atomic<bool> answered{false};  // the request has its answer
  bool cut = false;  // the body's reading was ended for that answer
};

// One request as the front sees it, before authentication.
struct Incoming {
  std::string api;
  int version = 0;
  std::string method;
  Json::Value params{Json::objectValue};
  // Text of the form and query-string fields whose JSON reading is not a
  // string, by name (APIRequest::SetParamText).
  Json::Value param_text{Json::objectValue};
  std::string sid;
  bool has_cluster_key = false;
  std::string cluster_key;
  std::string remote_addr;
  int remote_port = 0;
  // The peer's cluster address from its verified member certificate
  // (HttpFront::Scope::member_peer); "" unless the request came over a
  // member's TLS connection. The cluster credential counts only then.
  std::string member_peer;
  // The id another host gave the request it relayed here (header
  // X-Talvenor-Request; letters, digits and '-' only, else ""): logged with
  // the request and with its failure, as the caller logs it.
  std::string request_id;
  long long content_length = 0;
  bool upload = false;
  Json::Value upload_info;
  // Set while the upload's file is still arriving (handed over early).
  std::shared_ptr<UploadStream> stream;
  bool https = false;
  // The caller as the pre-routing check found it (HttpFront::Scope), when
  // it checked one: used again when it names the same session or credential.
  const HttpFront::Scope* checked = nullptr;
};

struct Outgoing {
  Json::Value envelope;
  // The envelope's text as a worker wrote it; when set, it is the answer
  // (and `envelope` unused).
  std::string body;
  bool raw = false;
  int fd = -1;  // download descriptor (owned by the receiver)
  Json::Value download;
  std::string set_cookie;
};

class ApiServer {
 public:
  explicit ApiServer(ServerConfig config);
  ~ApiServer();

  // Makes the root's folders, the first administrator, the workers and the
  // TLS identity, and binds the ports. `generated` receives the
  // administrator's password when one was generated.
  bool Start(std::string* generated, std::string* error);
  // Serves until Shutdown.
  void Serve();
  void Shutdown();

  // The SHA-256 fingerprint of the HTTPS certificate ("AB:CD:..."), "" when
  // HTTPS is off. Set by Start.
  const std::string& https_fingerprint() const { return https_fingerprint_; }

  // Runs one request (authentication, built-ins, workers).
  // The parameters move out of `in` on their way to a worker.
  void Handle(Incoming& in, Outgoing* out);

 private:
  void Routes(HttpFront* server, bool https);
  // Admits the body of `req` from its head alone (Expect: 100-continue and
  // pre-routing): true, or false with the refusal set in `res` and the
  // connection to close after it.
  bool Admit(const httplib::Request& req, httplib::Response& res);
  // 0 when the body may be read (its limit and presence then noted in
  // `scope`), else the framework's code with a reason in `why`.
  int AdmitBody(const httplib::Request& req, HttpFront::Scope* scope, std::string* why);
  void OnEntry(const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader* reader, bool https);
  // 0 when the headers, cookie or query string name a valid caller, else
  // the framework's error code.
  int PreAuthorize(const httplib::Request& req);
  // 0 and the caller in `who` when the request's cluster credential or
  // session (from the request's peer address) is valid, else the framework's
  // code.
  // A cluster credential that did not come over a member's TLS connection
  // is refused without being checked. A valid caller's connection leaves
  // the front's waiting connections (HttpFront::Scope::Known).
  int Caller(const Incoming& in, Identity* who);
  int CheckCaller(const Incoming& in, Identity* who);
  // Logs such a refusal (never the credential).
  static void LogClusterOffMemberTls(const std::string& remote_addr);
  // 0 when a file part of `in` (its api and method known) may be stored:
  // the caller is valid and may call the method, and a module serves that
  // method; else the code the request is answered.
  int UploadGate(const Incoming& in);
  void Login(const Incoming& in, Outgoing* out);
  void Info(const Incoming& in, Outgoing* out);
  // {"https": bool, "fingerprint_sha256": "AB:CD:..." or ""}: what an
  // administrator compares before handing this host a cluster's secrets.
  void Certificate(Outgoing* out);
  void Task(const Incoming& in, const Identity& who, Outgoing* out);
  void ToWorker(Incoming& in, const Identity& who, Outgoing* out);
  // Answers a worker's session request (webapi/session.h) made while it
  // serves a request of `who`: {"code"[,"sid"]}.
  Json::Value SessionSide(const Json::Value& ask, const Identity& who);
  // Answers a worker's "upload_wait" once the upload's body has been read:
  // {"code":0,"info":{"fields","files"}} or {"code":N}.
  static Json::Value UploadWaitSide(const std::shared_ptr<UploadStream>& stream);
  bool Serves(const std::string& api, int version, const std::string& method) const;

  ServerConfig cfg_;
  Auth auth_;
  WorkerPool pool_;
  std::set<std::tuple<std::string, int, std::string>> apis_;
  uid_t worker_uid_ = 0;
  gid_t worker_gid_ = 0;
  MemberTls member_tls_;  // outlives https_
  std::unique_ptr<HttpFront> http_;
  std::unique_ptr<HttpFront> https_;
  std::string https_fingerprint_;
};

}  // namespace apihost
