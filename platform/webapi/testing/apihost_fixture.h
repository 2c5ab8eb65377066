// Test helper: runs a real apihost process for a test, with its own host
// root in a temporary folder, on a free loopback port, with the given
// modules, and talks to it over HTTP (libcurl).
//
//   talvenor::testing::ApiHost host;
//   talvenor::testing::ApiHostOptions opt;
//   opt.modules = {"/path/to/libwebcluster.so"};
//   ASSERT_TRUE(host.Start(opt, &error)) << error;     // logs in as "admin"
//   Json::Value answer = host.Call("ULVO.QXC.Guest", 1, "list", params);
//   // answer is the envelope: {"success":true,"data":...} or
//   // {"success":false,"error":{"code":N,"errors":...}}; a transport failure
//   // reads as code -1.
//
// The host root (options.root, else a new /tmp/apihost.XXXXXX, mode 0755 so
// the worker user can enter it) gets etc/talvenor/host.conf with:
// listen_addr (127.0.0.1), http_port=0 (any free port), https_port=-1 (any
// free port: members' calls need HTTPS), workers, worker_user, log_file=<root>/
// var/log/apihost.log, pbkdf2_iterations=10000 (fast logins in tests), then
// options.settings. Stop (and the destructor) ends apihost and every task
// process it left running, and removes a temporary root it made (unless
// options.keep_root).
//
// Workers run with the effective user options.worker_user ("nobody" as on a
// real host): handlers that touch root-owned files must raise with
// UlvoQXC::Utils::GrantPrivileges, or the test sets worker_user = "root".
//
// Thread safety: one ApiHost belongs to one test thread; Call and the other
// request functions may run from several threads at once.
#pragma once

#include <json/json.h>
#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testing/member_pki.h"

namespace talvenor {
namespace testing {

// A loopback TCP port that was free a moment ago (nothing listens on it), or
// -1. Taken below the kernel's range for local ports, so that no outgoing
// connection takes it while its daemon is stopped.
int FreeLoopbackPort();

// A JSON object made of {"key", value} members.
Json::Value JsonObject(std::initializer_list<std::pair<const char*, Json::Value>> members);
// The error code of an answer envelope; 0 when it reports success.
int AnswerCode(const Json::Value& answer);

struct ApiHostOptions {
  std::vector<std::string> modules;  // .so paths, each given as --module
  std::string admin_password = "Admin-Test-Pass-1";
  int workers = 2;  // 0: apihost's default (the host's processors)
  std::string worker_user = "nobody";  // "root" keeps the workers' ids at root
  std::string root;                    // empty: a new temporary folder
  bool keep_root = false;  // keep a temporary root after Stop (or TALVENOR_KEEP_TEST_ROOT set)
  bool https = true;       // HTTPS is always served (kept for older callers)
  std::map<std::string, std::string> settings;  // more host.conf keys
  std::map<std::string, std::string> env;       // more environment for apihost
  int start_timeout_ms = 60000;
  // Where apihost listens and where the helper connects (another host's
  // address inside a network namespace, for example).
  std::string listen_addr = "127.0.0.1";
  std::string connect_host;  // empty: listen_addr, or 127.0.0.1 for 0.0.0.0
  // Put before the apihost command line, e.g. {"ip", "netns", "exec", "ns1"}
  // (the wrapper must exec apihost in place, keeping the pid).
  std::vector<std::string> command_prefix;
};

struct HttpResult {
  long status = 0;  // 0 when the transport failed
  std::string body;
  std::string content_type;
  std::string error;  // libcurl's text when the transport failed
};

class ApiHost {
 public:
  ApiHost() = default;
  ~ApiHost();
  ApiHost(const ApiHost&) = delete;
  ApiHost& operator=(const ApiHost&) = delete;

  // Starts apihost, waits until it listens and logs in as "admin". False
  // (with a reason) when any step fails; the process is then stopped.
  bool Start(const ApiHostOptions& options, std::string* error = nullptr);
  // Ends apihost (SIGTERM, then SIGKILL after 5 s) and the task processes it
  // left; removes the temporary root. Safe to call twice.
  void Stop();

  const std::string& root() const { return root_; }
  int port() const { return port_; }
  int https_port() const { return https_port_; }
  pid_t pid() const { return pid_; }
  std::string base_url() const;    // "http://127.0.0.1:<port>"
  std::string log_file() const;    // <root>/var/log/apihost.log
  std::string ReadLog() const;     // its whole content
  std::string ReadOutput() const;  // apihost's stdout and stderr
  const std::string& admin_sid() const { return admin_sid_; }

  // Adds or replaces a user with `apihost --set-user`.
  bool AddUser(const std::string& name, const std::string& password, bool admin,
               std::string* error = nullptr, const std::string& otp_secret = "");

  // ULVO.API.Auth login; the session id, or "" with the envelope in `answer`.
  std::string Login(const std::string& user, const std::string& password,
                    Json::Value* answer = nullptr, const std::string& otp_code = "");

  // Posts {"api","version","method","params"} as JSON to /webapi/entry.cgi as
  // the administrator; the answer envelope.
  Json::Value Call(const std::string& api, int version, const std::string& method,
                   const Json::Value& params = Json::Value(Json::objectValue));
  // The same with the session `sid` (header X-Talvenor-Sid; none when empty)
  // and extra headers ("Name: value").
  Json::Value CallAs(const std::string& sid, const std::string& api, int version,
                     const std::string& method,
                     const Json::Value& params = Json::Value(Json::objectValue),
                     const std::vector<std::string>& headers = {});

  // Writes the cluster credential (<root>/etc/talvenor/cluster.key, 0600)
  // and, on first use, a member identity of a test CA for 127.0.0.1
  // (member_pki.h; member_ca(), member()). CallCluster posts as the
  // cluster (header X-Talvenor-Cluster) without a session, as a member
  // does: over member TLS showing member().
  bool SetClusterKey(const std::string& secret);
  Json::Value CallCluster(const std::string& api, int version, const std::string& method,
                          const Json::Value& params = Json::Value(Json::objectValue));
  const TestPair& member_ca() const { return member_ca_; }
  const TestPair& member() const { return member_; }
  // Replaces the member identity files (CA, revocation list, this host's pair).
  bool SetMemberFiles(const TestPair& ca, const std::string& crl, const TestPair& member);
  // Posts JSON to the HTTPS port naming the member server name, trusting
  // member_ca() and showing `client` (no client certificate when null).
  HttpResult PostMember(const std::string& path, const std::string& body,
                        const std::vector<std::string>& headers, const TestPair* client) const;

  // Polls ULVO.API.Task status every 50 ms until the task is finished or
  // `timeout_ms` passed; the last status envelope.
  Json::Value WaitTask(const std::string& task_id, int timeout_ms = 30000,
                       const std::string& sid = "");

  // Raw HTTP to this host: `path` may carry a query string.
  HttpResult Post(const std::string& path, const std::string& body, const std::string& content_type,
                  const std::vector<std::string>& headers = {}) const;
  HttpResult Get(const std::string& path, const std::vector<std::string>& headers = {}) const;
  // A multipart upload: `fields` as form fields, then one file part named
  // `file_field` with the content of `file_path` and the client name `file_name`.
  HttpResult PostMultipart(const std::string& path,
                           const std::map<std::string, std::string>& fields,
                           const std::string& file_field, const std::string& file_path,
                           const std::string& file_name,
                           const std::vector<std::string>& headers = {}) const;

 private:
  std::string exe_;
  std::string root_;
  bool temp_root_ = false;
  bool keep_root_ = false;
  pid_t pid_ = -1;
  int port_ = 0;
  int https_port_ = 0;
  std::string admin_sid_;
  std::string connect_host_ = "127.0.0.1";
  std::string cluster_key_;
  TestPair member_ca_;
  TestPair member_;
};

// An API host's workers: the children of its front (`front`), the workers'
// template (which forks them) replaced by the template's children.
// `direct_children` lists a process's children as the caller counts them.
std::set<pid_t> ApiHostWorkers(pid_t front,
                               const std::function<std::set<pid_t>(pid_t)>& direct_children);

}  // namespace testing
}  // namespace talvenor
