/*
 * Runs a real apihost process on a root directory for tests and talks to it through libcurl. Start
 * writes the configuration, spawns the program, learns its ports from a file and logs in as admin;
 * the requests rely on the ports, root and session id it leaves in the object, so it has to come
 * first. JSON calls go through Post or PostMember down to Perform and return through EntryAnswer,
 * which gives transport and HTTP failures the shape of a failed API answer. Stop ends the server,
 * then the tasks recorded under the root, and last removes a temporary root.
 */
#include "testing/apihost_fixture.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "talvenor/json_util.h"

extern char** environ;

namespace talvenor {
namespace testing {
namespace {

// Several fixtures may start in one process, possibly from different threads; the once flag keeps
// libcurl's global setup to a single run.
void CurlInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl may deliver a body in several pieces, so each is appended. Returning a count other than
// the one offered would make libcurl abort the transfer.
size_t Collect(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

// A file that is missing or cannot be opened reads as an empty string; Start's wait for the port
// file and the /proc check in KillTasks depend on that.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Callback for nftw in Stop. remove() takes both files and empty directories; a non-zero result
// ends the walk.
int RemoveOne(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

std::string RootUrl(const std::string& base, const std::string& path) { return base + path; }

// Runs apihost with the given arguments and extra environment; its stdout and
// stderr go to `out_path`. Returns the pid, or -1.
// `args[0]` is the program (searched in PATH).
pid_t Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& out_path) {
  // posix_spawnp wants arrays of non-const char*, so the strings are copied here. The pointers are
  // taken only once a vector is complete, because growing it could move the strings.
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> e;
  // The child inherits our environment except for the names given in `env`. With PATH=/bin
  // inherited and PATH=/x given, only PATH=/x is passed, so no name from `env` appears twice.
  for (char** p = environ; *p; ++p) {
    std::string kv = *p;
    std::string k = kv.substr(0, kv.find('='));
    if (!env.count(k)) e.push_back(kv);
  }
  for (const auto& [k, v] : env) e.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Opened for appending, so output of an earlier run in the same root is kept. Descriptor 2 is
  // then duplicated from 1, which makes this order necessary.
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, and `pid` means something only when that is 0.
  int rc = posix_spawnp(&pid, a[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Kills the process groups of tasks still running under `root`.
void KillTasks(const std::string& root) {
  std::string dir = root + "/var/run/talvenor/tasks";
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return;
  while (dirent* e = readdir(d.get())) {
    std::string n = e->d_name;
    // The shortest name accepted has one character before the suffix, such as "a.json" with 6.
    if (n.size() < 6 || n.compare(n.size() - 5, 5, ".json") != 0) continue;
    Json::Value rec;
    if (!JsonFromFile(dir + "/" + n, &rec) || !rec.isObject()) continue;
    pid_t pid = static_cast<pid_t>(rec.get("pid", 0).asInt());
    // The pid is negated for kill() below: 0 would hit our own process group and 1 would become
    // -1, which addresses every process we may signal.
    if (pid <= 1) continue;
    std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
    // The second field of /proc/<pid>/stat is the command name in parentheses, which may itself
    // hold spaces or parentheses. Counting fields is reliable only after the last ')'.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string f;
    // What follows the parenthesis begins with field 3, so after 20 reads `f` holds field 22, the
    // start time of the process.
    for (int i = 3; i <= 22 && (rest >> f); ++i) {
    }
    // A pid can be reused after its task ended. Only a process with the recorded start time is the
    // task, and only then is its group killed.
    if (std::strtoull(f.c_str(), nullptr, 10) != rec.get("start_time", 0).asUInt64()) continue;
    ::kill(-pid, SIGKILL);
  }
}

// The entry point's JSON answer in `r`, or a failure (code -1) naming
// what came instead.
Json::Value EntryAnswer(const HttpResult& r) {
  Json::Value out;
  // Only status 200 with a JSON object passes through unchanged. The rest gets the same
  // success/error layout, so callers need no separate path for a dead connection or an HTML error
  // page.
  if (r.status == 200 && JsonParse(r.body, &out) && out.isObject()) return out;
  out = Json::Value(Json::objectValue);
  out["success"] = false;
  out["error"]["code"] = -1;
  out["error"]["errors"] =
      r.status == 0 ? r.error : "HTTP " + std::to_string(r.status) + ": " + r.body;
  return out;
}

}  // namespace

ApiHost::~ApiHost() { Stop(); }

std::string ApiHost::base_url() const {
  return "http://" + connect_host_ + ":" + std::to_string(port_);
}
std::string ApiHost::log_file() const { return root_ + "/var/log/apihost.log"; }
std::string ApiHost::ReadLog() const { return ReadAll(log_file()); }
std::string ApiHost::ReadOutput() const { return ReadAll(root_ + "/apihost.out"); }

// Returns true only once the server answers /healthz and the admin login has worked. After a
// failure a temporary root may still be there, so its output can be inspected; the next Stop,
// Start or the destructor cleans it up.
bool ApiHost::Start(const ApiHostOptions& options, std::string* error) {
  std::string dummy;
  // A caller may pass no error string; the messages then go to a local one and need no null
  // checks.
  if (!error) error = &dummy;
  CurlInitOnce();
  // Has to run before root_, temp_root_ and keep_root_ are set anew, since Stop uses the old
  // values to clean up after an earlier run.
  Stop();
  exe_ = WEBAPI_TESTING_APIHOST;
  keep_root_ = options.keep_root || getenv("TALVENOR_KEEP_TEST_ROOT") != nullptr;
  if (options.root.empty()) {
    char tmpl[] = "/tmp/apihost.XXXXXX";
    if (!mkdtemp(tmpl)) {
      *error = "mkdtemp failed";
      return false;
    }
    // mkdtemp creates the directory with mode 0700. It is widened to 0755 below so that processes
    // under another user id can enter it.
    root_ = tmpl;
    temp_root_ = true;
    ::chmod(root_.c_str(), 0755);
  } else {
    root_ = options.root;
    temp_root_ = false;
    ::mkdir(root_.c_str(), 0755);
  }
  // mkdir makes one level at a time, so parents stand before their children. Errors are ignored
  // because the directories may exist already in a root given by the caller.
  for (const char* d : {"/etc", "/etc/talvenor", "/var", "/var/log"})
    ::mkdir((root_ + d).c_str(), 0755);
  connect_host_ = options.connect_host.empty()
                      ? (options.listen_addr == "0.0.0.0" ? "127.0.0.1" : options.listen_addr)
                      : options.connect_host;
  std::map<std::string, std::string> conf = {{"listen_addr", options.listen_addr},
                                             {"http_port", "0"},
                                             {"https_port", "-1"},
                                             {"worker_user", options.worker_user},
                                             {"log_file", log_file()},
                                             {"pbkdf2_iterations", "10000"},
                                             // No discovery responder: these servers run in
                                             // the machine's own network namespace.
                                             {"findhost", "0"}};
  if (options.workers > 0) conf["workers"] = std::to_string(options.workers);
  // Applied last, so a test's settings replace the defaults above, including `workers`.
  for (const auto& [k, v] : options.settings) conf[k] = v;
  std::string text;
  for (const auto& [k, v] : conf) text += k + "=" + v + "\n";
  if (!WriteFileAtomic(root_ + "/etc/talvenor/host.conf", text, 0644)) {
    *error = "cannot write host.conf";
    return false;
  }
  // A root used before may hold the port file of an earlier run. Left in place, it would end the
  // wait below at once with the old ports.
  std::string port_file = root_ + "/apihost.ports";
  ::unlink(port_file.c_str());
  // With a prefix, its first word is the program Spawn runs and exe_ becomes one of its arguments;
  // pid_ is then the pid of the prefix command as spawned.
  std::vector<std::string> args = options.command_prefix;
  args.push_back(exe_);
  for (const std::string& a : {std::string("--root"), root_, std::string("--port-file"), port_file})
    args.push_back(a);
  for (const auto& m : options.modules) {
    args.push_back("--module");
    args.push_back(m);
  }
  std::map<std::string, std::string> env = options.env;
  // Set after options.env is copied, so these four names cannot be overridden through it.
  env["TALVENOR_ROOT"] = root_;
  env["TALVENOR_LOG_FILE"] = log_file();
  env["TALVENOR_ADMIN_PASSWORD"] = options.admin_password;
  pid_ = Spawn(args, env, root_ + "/apihost.out");
  if (pid_ < 0) {
    *error = "cannot start " + exe_;
    return false;
  }
  // One deadline covers both waits: the port file and the first good answer from /healthz.
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options.start_timeout_ms);
  while (true) {
    std::string ports = ReadAll(port_file);
    if (!ports.empty()) {
      // "http=8080" and "https=8443" on two lines give port_ 8080 and https_port_ 8443; the
      // newline in the format matches any white space.
      sscanf(ports.c_str(), "http=%d\nhttps=%d", &port_, &https_port_);
      break;
    }
    int status = 0;
    // WNOHANG lets the loop notice an early exit without blocking. The child is reaped by this
    // call, so pid_ is reset to keep Stop from signalling a pid that may belong to another process
    // by then.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *error = "apihost ended at start: " + ReadOutput();
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      *error = "apihost did not start in time: " + ReadOutput();
      Stop();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The port file is written before the accept loop runs; wait for it.
  while (Get("/healthz").status != 200) {
    if (std::chrono::steady_clock::now() > deadline) {
      *error = "apihost does not answer";
      Stop();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Json::Value answer;
  // Call and WaitTask use this session id by default.
  admin_sid_ = Login("admin", options.admin_password, &answer);
  if (admin_sid_.empty()) {
    *error = "admin login failed: " + JsonToString(answer);
    Stop();
    return false;
  }
  return true;
}

// May be called repeatedly: pid_ and temp_root_ are reset, so a later call neither signals the old
// pid nor removes the directory again. root_ stays set, which keeps the log and output readable
// when the directory is kept.
void ApiHost::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // waitpid gives 0 while the process still runs. After five seconds SIGKILL follows, and the
    // blocking wait reaps the process.
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }
  // Tasks can outlive the server. They are killed before the root is removed, because their pids
  // are found in record files under it.
  if (!root_.empty()) KillTasks(root_);
  // FTW_DEPTH visits a directory after its contents, so it is empty when removed. FTW_PHYS does
  // not follow symbolic links, so their targets outside the root stay untouched.
  if (temp_root_ && !keep_root_ && !root_.empty())
    nftw(root_.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
  temp_root_ = false;
  admin_sid_.clear();
  port_ = 0;
}

// Runs the same program once more on this root and waits for it to end. exe_ and root_ come from
// Start; the password travels in the environment, not in the arguments.
bool ApiHost::AddUser(const std::string& name, const std::string& password, bool admin,
                      std::string* error, const std::string& otp_secret) {
  std::vector<std::string> args = {exe_, "--root", root_, "--set-user", name};
  if (admin) args.push_back("--admin");
  if (!otp_secret.empty()) {
    args.push_back("--otp-secret");
    args.push_back(otp_secret);
  }
  std::map<std::string, std::string> env = {{"TALVENOR_ROOT", root_},
                                            {"TALVENOR_LOG_FILE", log_file()},
                                            {"TALVENOR_USER_PASSWORD", password}};
  // Spawn appends, so a failure message also contains what earlier AddUser runs in this root
  // printed.
  std::string out = root_ + "/set-user.out";
  pid_t pid = Spawn(args, env, out);
  int status = 0;
  // The pid test comes first because waitpid(-1) would wait for any child, possibly the server. An
  // end by signal counts as failure too.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    if (error) *error = "apihost --set-user failed: " + ReadAll(out);
    return false;
  }
  return true;
}

// Returns the session id, or an empty string when the login failed; `answer` then tells why.
std::string ApiHost::Login(const std::string& user, const std::string& password,
                           Json::Value* answer, const std::string& otp_code) {
  Json::Value p(Json::objectValue);
  p["account"] = user;
  p["passwd"] = password;
  if (!otp_code.empty()) p["otp_code"] = otp_code;
  Json::Value a = CallAs("", "ULVO.API.Auth", 1, "login", p);
  // Copied before the lookups below, since operator[] on a non-const Json::Value adds missing
  // members as null.
  if (answer) *answer = a;
  if (a["success"].asBool() && a["data"]["sid"].isString()) return a["data"]["sid"].asString();
  return "";
}

Json::Value ApiHost::Call(const std::string& api, int version, const std::string& method,
                          const Json::Value& params) {
  return CallAs(admin_sid_, api, version, method, params);
}

// An empty `sid` sends no session header, which is how Login makes its call. Null `params` go out
// as an empty object.
Json::Value ApiHost::CallAs(const std::string& sid, const std::string& api, int version,
                            const std::string& method, const Json::Value& params,
                            const std::vector<std::string>& headers) {
  Json::Value body(Json::objectValue);
  body["api"] = api;
  body["version"] = version;
  body["method"] = method;
  body["params"] = params.isNull() ? Json::Value(Json::objectValue) : params;
  std::vector<std::string> h = headers;
  if (!sid.empty()) h.push_back("X-Talvenor-Sid: " + sid);
  HttpResult r = Post("/webapi/entry.cgi", JsonToString(body), "application/json", h);
  return EntryAnswer(r);
}

bool ApiHost::SetClusterKey(const std::string& secret) {
  cluster_key_ = secret;
  // The test CA and certificate are made only when no member certificate is set, so a pair given
  // earlier through SetMemberFiles stays in use and later calls change just the key.
  if (member_.cert.empty()) {
    TestPair ca, member;
    if (!MakeTestCa("talvenor-test", &ca) || !IssueTestCert(ca, "127.0.0.1", "member", &member) ||
        !SetMemberFiles(ca, TestCrl(ca, {}), member))
      return false;
  }
  return WriteFileAtomic(root_ + "/etc/talvenor/cluster.key", secret + "\n", 0600);
}

// The copies used by PostMember change only after the files were written, so a failed write leaves
// the client side as it was.
bool ApiHost::SetMemberFiles(const TestPair& ca, const std::string& crl, const TestPair& member) {
  if (!WriteMemberFiles(root_, ca, crl, member)) return false;
  member_ca_ = ca;
  member_ = member;
  return true;
}

// Unlike CallAs, this goes over HTTPS and presents the cluster key and member certificate instead
// of a session id.
Json::Value ApiHost::CallCluster(const std::string& api, int version, const std::string& method,
                                 const Json::Value& params) {
  Json::Value body(Json::objectValue);
  body["api"] = api;
  body["version"] = version;
  body["method"] = method;
  body["params"] = params.isNull() ? Json::Value(Json::objectValue) : params;
  HttpResult r = PostMember("/webapi/entry.cgi", JsonToString(body),
                            {"X-Talvenor-Cluster: " + cluster_key_}, &member_);
  return EntryAnswer(r);
}

// Returns the last answer in every case: a failed call, a finished task or a timeout. After a
// timeout data.finished is still false, so the caller must look at it. Even a timeout of 0 asks
// once.
Json::Value ApiHost::WaitTask(const std::string& task_id, int timeout_ms, const std::string& sid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  Json::Value p(Json::objectValue);
  p["task_id"] = task_id;
  while (true) {
    Json::Value a = CallAs(sid.empty() ? admin_sid_ : sid, "ULVO.API.Task", 1, "status", p);
    if (!a["success"].asBool() || a["data"]["finished"].asBool() ||
        std::chrono::steady_clock::now() > deadline)
      return a;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

namespace {

// Takes over the handle and cleans it up, so callers must not touch `c` afterwards. Lists and mime
// data they attached remain theirs to free once this returns.
HttpResult Perform(CURL* c, const std::vector<std::string>& headers) {
  HttpResult r;
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 300L);
  // Keeps libcurl from using signals for timeouts, which could disturb a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Proxy variables in the environment are ignored, so requests to the local server go straight to
  // it.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  CURLcode rc = curl_easy_perform(c);
  // CURLE_OK means only that an answer arrived; a 404 also lands here, with its status. The
  // content type string belongs to the handle and must be copied before the cleanup below.
  if (rc == CURLE_OK) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    char* ct = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
    if (ct) r.content_type = ct;
  } else {
    r.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

}  // namespace

HttpResult ApiHost::Post(const std::string& path, const std::string& body,
                         const std::string& content_type,
                         const std::vector<std::string>& headers) const {
  CURL* c = curl_easy_init();
  std::string url = RootUrl(base_url(), path);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps only this pointer, so `body` must live until Perform returns. The explicit size
  // lets it contain zero bytes.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  std::vector<std::string> h = headers;
  h.push_back("Content-Type: " + content_type);
  return Perform(c, h);
}

HttpResult ApiHost::PostMember(const std::string& path, const std::string& body,
                               const std::vector<std::string>& headers,
                               const TestPair* client) const {
  CURL* c = curl_easy_init();
  const std::string port = std::to_string(https_port_);
  std::string url = "https://member.talvenor.invalid:" + port + path;
  curl_slist* connect_to =
      curl_slist_append(nullptr, ("member.talvenor.invalid:" + port + ":127.0.0.1:" + port).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to);
  // Only the host name check is turned off below; the server's certificate must still chain to
  // this CA.
  curl_blob ca{const_cast<char*>(member_ca_.cert.data()), member_ca_.cert.size(),
               CURL_BLOB_COPY};
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca);
  // The member name is only the server name; the certificate names the address.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  // A null `client` connects without a certificate. The blobs are local to this block, which is
  // fine because CURL_BLOB_COPY makes libcurl keep its own copy.
  if (client) {
    curl_blob cert{const_cast<char*>(client->cert.data()), client->cert.size(), CURL_BLOB_COPY};
    curl_blob key{const_cast<char*>(client->key.data()), client->key.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_SSLCERT_BLOB, &cert);
    curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(c, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
  }
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  std::vector<std::string> h = headers;
  h.push_back("Content-Type: application/json");
  HttpResult r = Perform(c, h);
  // libcurl does not copy this list, so it can be freed only after the transfer.
  curl_slist_free_all(connect_to);
  return r;
}

HttpResult ApiHost::Get(const std::string& path, const std::vector<std::string>& headers) const {
  CURL* c = curl_easy_init();
  std::string url = RootUrl(base_url(), path);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  return Perform(c, headers);
}

HttpResult ApiHost::PostMultipart(const std::string& path,
                                  const std::map<std::string, std::string>& fields,
                                  const std::string& file_field, const std::string& file_path,
                                  const std::string& file_name,
                                  const std::vector<std::string>& headers) const {
  CURL* c = curl_easy_init();
  std::string url = RootUrl(base_url(), path);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_mime* mime = curl_mime_init(c);
  for (const auto& [k, v] : fields) {
    curl_mimepart* p = curl_mime_addpart(mime);
    curl_mime_name(p, k.c_str());
    curl_mime_data(p, v.data(), v.size());
  }
  curl_mimepart* p = curl_mime_addpart(mime);
  curl_mime_name(p, file_field.c_str());
  // The file is read during the transfer, so it must exist until Perform returns. This call also
  // sets the sent name to the path's last part, so curl_mime_filename has to follow to replace it.
  curl_mime_filedata(p, file_path.c_str());
  curl_mime_filename(p, file_name.c_str());
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
  HttpResult r = Perform(c, headers);
  curl_mime_free(mime);
  return r;
}

// When a name occurs twice, the later value wins.
Json::Value JsonObject(std::initializer_list<std::pair<const char*, Json::Value>> members) {
  Json::Value v(Json::objectValue);
  for (auto& [k, val] : members) v[k] = val;
  return v;
}

// Gives 0 for success and otherwise the answer's error code, for example -1 when EntryAnswer
// received no usable JSON.
int AnswerCode(const Json::Value& answer) {
  return answer["success"].asBool() ? 0 : answer["error"]["code"].asInt();
}

namespace {

// True when `port` (0: any) can be bound on the loopback now; the port
// bound in `*bound`.
bool Bindable(int port, int* bound) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // For port 0 the kernel picks a port at bind, and getsockname reads it back. `*bound` is left
  // alone on failure.
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (ok) *bound = ntohs(addr.sin_port);
  // Closing frees the port again: the result says it was free a moment ago and reserves nothing.
  close(fd);
  return ok;
}

}  // namespace

int FreeLoopbackPort() {
  // Below the kernel's range for local ports (32768 on): no outgoing
  // connection of another test takes the port while the daemon given it
  // is stopped for a while (a pause, a restart).
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  int port = -1;
  // Tries up to 200 random ports, then falls back to one the kernel picks; -1 means that failed as
  // well.
  for (int i = 0; i < 200; ++i)
    if (Bindable(pick(rng), &port)) return port;
  return Bindable(0, &port) ? port : -1;
}

// Collects worker pids in both layouts: children of the front itself, and children of a template
// process between them. The template's own pid is left out.
std::set<pid_t> ApiHostWorkers(pid_t front,
                               const std::function<std::set<pid_t>(pid_t)>& direct_children) {
  std::set<pid_t> out;
  for (pid_t c : direct_children(front)) {
    std::ifstream in("/proc/" + std::to_string(c) + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Arguments in /proc/<pid>/cmdline each end in a zero byte. Including it in the search keeps a
    // longer option such as "--template-x" from matching. A child whose command line cannot be
    // read counts as a worker.
    if (cmd.find(std::string("--template") + '\0') == std::string::npos) {
      out.insert(c);
      continue;
    }
    for (pid_t w : direct_children(c)) out.insert(w);
  }
  return out;
}

}  // namespace testing
}  // namespace talvenor
