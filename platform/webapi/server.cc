#include "server.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <limits>
#include <map>
#include <thread>

#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "tls.h"
#include "webapi/task_store.h"
#include "webapi/webapi.h"

namespace apihost {
namespace {

constexpr int kErrNoSuchApi = 101;
constexpr int kErrWorker = 100;
// Codes of the front's own answers beyond the shared ones (docs/platform.md).
constexpr int kErrBadRequest = 120;
constexpr int kErrNoSuchTask = 160;
constexpr int kErrTaskRunning = 161;
constexpr size_t kMaxBody = 64u << 20;
constexpr size_t kMaxField = 1u << 20;

Json::Value Ok(const Json::Value& data) {
  Json::Value v(Json::objectValue);
  v["success"] = true;
  v["data"] = data;
  return v;
}

Json::Value Err(int code, const Json::Value& errors = Json::Value()) {
  Json::Value v(Json::objectValue);
  v["success"] = false;
  v["error"]["code"] = code;
  v["error"]["errors"] = errors;
  return v;
}

// A form value: JSON when the whole text parses as JSON, else the text.
Json::Value FieldValue(const std::string& text) {
  Json::CharReaderBuilder b;
  b["failIfExtra"] = true;
  b["strictRoot"] = false;
  b["rejectDupKeys"] = true;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  Json::Value v;
  std::string errs;
  if (!text.empty() && r->parse(text.data(), text.data() + text.size(), &v, &errs)) return v;
  return Json::Value(text);
}

bool Restricted(const std::string& api) {
  for (const char* p : {"ULVO.QXC", "ULVO.HVKDR", "ULVO.DR"}) {
    std::string s = p;
    if (api == s || api.rfind(s + ".", 0) == 0) return true;
  }
  return false;
}

void MakeDirs(const std::string& abs, mode_t last_mode) {
  size_t i = 1;
  while (i <= abs.size()) {
    size_t j = abs.find('/', i);
    if (j == std::string::npos) j = abs.size();
    ::mkdir(talvenor::RootPath(abs.substr(0, j)).c_str(), j == abs.size() ? last_mode : 0755);
    i = j + 1;
  }
}

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return "";
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::string HeaderSafe(const std::string& v) {
  std::string out;
  for (char c : v)
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  return out;
}

std::string CookieValue(const std::string& header, const std::string& name) {
  size_t i = 0;
  while (i < header.size()) {
    size_t j = header.find(';', i);
    if (j == std::string::npos) j = header.size();
    std::string part = header.substr(i, j - i);
    size_t b = part.find_first_not_of(' ');
    if (b != std::string::npos) part = part.substr(b);
    if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
    i = j + 1;
  }
  return "";
}

struct FdHolder {
  explicit FdHolder(int f) : fd(f) {}
  ~FdHolder() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// Files of one multipart request, stored as they arrive.
struct UploadSink {
  std::string dir;
  uid_t uid = 0;
  gid_t gid = 0;
  Json::Value files{Json::arrayValue};
  Json::Value fields{Json::objectValue};
  int fd = -1;
  std::string field_name;
  std::string field_value;
  bool in_file = false;
  bool failed = false;

  bool Begin(const httplib::MultipartFormData& h) {
    End();
    if (h.filename.empty()) {
      in_file = false;
      field_name = h.name;
      field_value.clear();
      return true;
    }
    if (dir.empty()) {
      dir = talvenor::RootPath("/var/run/talvenor/upload/" + RandomHex(16));
      if (::mkdir(dir.c_str(), 0700) != 0) return Fail();
      if (getuid() == 0 && ::chown(dir.c_str(), uid, gid) != 0) return Fail();
    }
    std::string path = dir + "/upload_" + std::to_string(files.size());
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Fail();
    if (getuid() == 0 && ::fchown(fd, uid, gid) != 0) return Fail();
    std::string name = h.filename;
    size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos) name = name.substr(slash + 1);
    Json::Value f(Json::objectValue);
    f["field"] = h.name;
    f["name"] = name;
    f["path"] = path;
    f["size"] = 0;
    f["content_type"] = h.content_type;
    files.append(f);
    in_file = true;
    return true;
  }
  bool Data(const char* d, size_t n) {
    if (in_file) {
      size_t done = 0;
      while (done < n) {
        ssize_t w = ::write(fd, d + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return Fail();
        done += static_cast<size_t>(w);
      }
      Json::Value& f = files[files.size() - 1];
      f["size"] = f["size"].asInt64() + static_cast<Json::Int64>(n);
      return true;
    }
    if (field_value.size() + n > kMaxField) return Fail();
    field_value.append(d, n);
    return true;
  }
  void End() {
    if (in_file) {
      if (fd >= 0) ::close(fd);
      fd = -1;
      in_file = false;
    } else if (!field_name.empty()) {
      fields[field_name] = field_value;
      field_name.clear();
    }
  }
  bool Fail() {
    failed = true;
    return false;
  }
  // Deletes what is left of the stored files (a handler may have moved them).
  void Clean() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    for (const auto& f : files) ::unlink(f["path"].asCString());
    if (!dir.empty()) ::rmdir(dir.c_str());
  }
};

}  // namespace

ApiServer::ApiServer(ServerConfig config)
    : cfg_(std::move(config)), auth_(cfg_.session_ttl, cfg_.pbkdf2_iterations) {}

ApiServer::~ApiServer() { Shutdown(); }

bool ApiServer::Start(std::string* generated, std::string* error) {
  MakeDirs("/etc/talvenor", 0755);
  MakeDirs("/var/run/talvenor/tasks", 0700);
  MakeDirs("/var/run/talvenor/upload", 0755);
  MakeDirs("/var/lib/talvenor/sessions", 0700);

  if (getuid() == 0 && !cfg_.worker_user.empty() && cfg_.worker_user != "root") {
    passwd* pw = getpwnam(cfg_.worker_user.c_str());
    if (!pw) {
      *error = "no such worker user: " + cfg_.worker_user;
      return false;
    }
    worker_uid_ = pw->pw_uid;
    worker_gid_ = pw->pw_gid;
    // Workers append to the host's log file with their effective user.
    std::string log = talvenor::LogFile();
    if (!log.empty()) {
      int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      struct stat st;
      if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0) {
        if (::fchown(fd, worker_uid_, worker_gid_) != 0)
          talvenor::Log(LOG_WARNING, "%s:%d cannot hand the log file to the workers", "server.cc",
                        __LINE__);
      }
      if (fd >= 0) ::close(fd);
    }
  } else {
    worker_uid_ = getuid();
    worker_gid_ = getgid();
  }

  if (!auth_.EnsureAdmin(cfg_.admin_password, generated, error)) return false;
  auth_.LoadSessions();

  WorkerPool::Options po;
  po.exe = cfg_.exe;
  po.modules = cfg_.modules;
  po.user = cfg_.worker_user;
  po.count = cfg_.workers;
  if (!pool_.Start(po, error)) return false;
  for (const auto& e : pool_.LoadErrors())
    talvenor::Log(LOG_ERR, "%s:%d module not loaded: %s", "server.cc", __LINE__, e.c_str());
  for (const auto& a : pool_.Apis()) apis_.insert(a);

  http_ = std::make_unique<httplib::Server>();
  Routes(http_.get(), false);
  int http_port = cfg_.http_port;
  if (http_port == 0) {
    http_port = http_->bind_to_any_port(cfg_.listen_addr);
    if (http_port <= 0) {
      *error = "cannot bind an HTTP port";
      return false;
    }
  } else if (!http_->bind_to_port(cfg_.listen_addr, http_port)) {
    *error = "cannot bind HTTP port " + std::to_string(http_port);
    return false;
  }
  int https_port = 0;
  if (cfg_.https_port != 0) {
    std::string cert, key;
    if (!EnsureSelfSignedCert(&cert, &key, error)) return false;
    auto s = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!s->is_valid()) {
      *error = "cannot load the TLS key and certificate";
      return false;
    }
    https_ = std::move(s);
    Routes(https_.get(), true);
    if (cfg_.https_port < 0) {
      https_port = https_->bind_to_any_port(cfg_.listen_addr);
      if (https_port <= 0) {
        *error = "cannot bind an HTTPS port";
        return false;
      }
    } else if (https_->bind_to_port(cfg_.listen_addr, cfg_.https_port)) {
      https_port = cfg_.https_port;
    } else {
      *error = "cannot bind HTTPS port " + std::to_string(cfg_.https_port);
      return false;
    }
  }
  if (!cfg_.port_file.empty() &&
      !talvenor::WriteFileAtomic(
          cfg_.port_file,
          "http=" + std::to_string(http_port) + "\nhttps=" + std::to_string(https_port) + "\n",
          0644)) {
    *error = "cannot write " + cfg_.port_file;
    return false;
  }
  talvenor::Log(LOG_INFO, "%s:%d apihost serving http %d https %d with %d workers", "server.cc",
                __LINE__, http_port, https_port, cfg_.workers);
  return true;
}

template <typename S>
void ApiServer::Routes(S* s, bool https) {
  // Keep-alive clients hold a thread each; leave room for many.
  s->new_task_queue = [] { return new httplib::ThreadPool(64); };
  s->set_keep_alive_max_count(1000);
  s->set_tcp_nodelay(true);
  s->set_read_timeout(60, 0);
  s->set_write_timeout(60, 0);
  auto get = [this, https](const httplib::Request& q, httplib::Response& r) {
    OnEntry(q, r, nullptr, https);
  };
  auto post = [this, https](const httplib::Request& q, httplib::Response& r,
                            const httplib::ContentReader& rd) { OnEntry(q, r, &rd, https); };
  for (const char* p : {"/webapi/entry.cgi", "/webapi/query.cgi"}) {
    s->Get(p, get);
    s->Post(p, post);
  }
  s->Get("/healthz", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("ok\n", "text/plain");
  });
}

void ApiServer::Serve() {
  std::thread tls;
  if (https_) tls = std::thread([this] { https_->listen_after_bind(); });
  if (http_) http_->listen_after_bind();
  if (tls.joinable()) tls.join();
}

void ApiServer::Shutdown() {
  if (http_) http_->stop();
  if (https_) https_->stop();
  // Requests still waiting on a worker end now, so the servers' threads can
  // be joined.
  pool_.Stop();
}

bool ApiServer::Serves(const std::string& api, int version, const std::string& method) const {
  if (apis_.count(std::make_tuple(api, version, method)) > 0) return true;
  // An API name a module serves goes to the worker even without an exact
  // row: a module that routes its whole API through one dispatcher answers
  // unknown methods itself (the worker answers 101 otherwise).
  auto it = apis_.lower_bound(std::make_tuple(api, std::numeric_limits<int>::min(), std::string()));
  return it != apis_.end() && std::get<0>(*it) == api;
}

void ApiServer::OnEntry(const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader* reader, bool https) {
  Incoming in;
  in.https = https;
  in.remote_addr = req.remote_addr;
  in.remote_port = req.remote_port;
  in.content_length = std::strtoll(req.get_header_value("Content-Length").c_str(), nullptr, 10);
  std::map<std::string, Json::Value> fields;
  for (const auto& [k, v] : req.params) fields[k] = FieldValue(v);
  Json::Value json_params(Json::objectValue);

  UploadSink upload;
  upload.uid = worker_uid_;
  upload.gid = worker_gid_;
  bool bad = false;
  std::string bad_reason;
  if (reader) {
    if (req.is_multipart_form_data()) {
      // Files are stored only for a caller already known from the headers,
      // the cookie or the query string.
      int code = PreAuthorize(req);
      if (code != 0) {
        // The body stays unread, so this connection cannot carry another request.
        res.set_header("Connection", "close");
        res.set_content(talvenor::JsonToString(Err(code)), "application/json");
        return;
      }
      bool ok = (*reader)([&](const httplib::MultipartFormData& h) { return upload.Begin(h); },
                          [&](const char* d, size_t n) { return upload.Data(d, n); });
      upload.End();
      if (!ok || upload.failed) {
        bad = true;
        bad_reason = "upload not received";
      }
      for (const auto& n : upload.fields.getMemberNames())
        fields[n] = FieldValue(upload.fields[n].asString());
      in.upload = true;
      in.upload_info["fields"] = upload.fields;
      in.upload_info["files"] = upload.files;
    } else {
      std::string body;
      bool ok = (*reader)([&](const char* d, size_t n) {
        if (body.size() + n > kMaxBody) return false;
        body.append(d, n);
        return true;
      });
      std::string ct = req.get_header_value("Content-Type");
      if (!ok) {
        bad = true;
        bad_reason = "request body too large or cut short";
      } else if (ct.rfind("application/json", 0) == 0) {
        Json::Value v;
        if (!talvenor::JsonParse(body, &v) || !v.isObject()) {
          bad = true;
          bad_reason = "request body is not a JSON object";
        } else {
          // "params" holds the handler's parameters as they are (a parameter
          // may be called "version" or "api"); other members route.
          for (const auto& n : v.getMemberNames()) {
            if (n == "params" && v[n].isObject())
              json_params = v[n];
            else
              fields[n] = v[n];
          }
        }
      } else if (!body.empty()) {
        httplib::Params ps;
        httplib::detail::parse_query_text(body, ps);
        for (const auto& [k, val] : ps) fields[k] = FieldValue(val);
      }
    }
  }

  for (auto& [k, v] : fields) {
    if (k == "api") {
      in.api = v.isString() ? v.asString() : "";
    } else if (k == "method") {
      in.method = v.isString() ? v.asString() : "";
    } else if (k == "version") {
      Json::Value n = v.isString() ? FieldValue(v.asString()) : v;
      in.version = n.isIntegral() && n.isInt() ? n.asInt() : 0;
    } else if (k == "_sid") {
      if (v.isString()) in.sid = v.asString();
    } else {
      in.params[k] = v;
    }
  }
  for (const auto& n : json_params.getMemberNames()) {
    if (n == "_sid") {
      if (json_params[n].isString() && in.sid.empty()) in.sid = json_params[n].asString();
      continue;
    }
    in.params[n] = json_params[n];
  }
  std::string sid = req.get_header_value("X-Talvenor-Sid");
  if (sid.empty()) sid = CookieValue(req.get_header_value("Cookie"), "id");
  if (!sid.empty()) in.sid = sid;
  if (req.has_header("X-Talvenor-Cluster")) {
    in.has_cluster_key = true;
    in.cluster_key = req.get_header_value("X-Talvenor-Cluster");
  }

  Outgoing out;
  if (bad) {
    // A body read only in part leaves the connection out of step.
    res.set_header("Connection", "close");
    out.envelope = Err(kErrBadRequest, bad_reason);
  } else {
    Handle(in, &out);
  }
  upload.Clean();

  if (!out.set_cookie.empty()) res.set_header("Set-Cookie", out.set_cookie);
  if (!out.raw) {
    res.set_content(talvenor::JsonToString(out.envelope), "application/json");
    return;
  }
  if (out.fd < 0) {
    res.status = 200;
    return;
  }
  auto holder = std::make_shared<FdHolder>(out.fd);
  const Json::Value& d = out.download;
  bool have_disposition = false;
  for (const auto& h : d["headers"]) {
    if (!h.isArray() || h.size() != 2) continue;
    std::string k = HeaderSafe(h[0].asString());
    std::string lower;
    for (char c : k) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (lower == "content-type" || lower == "content-length" || k.empty()) continue;
    if (lower == "content-disposition") have_disposition = true;
    res.set_header(k.c_str(), HeaderSafe(h[1].asString()));
  }
  if (!have_disposition) {
    std::string name;
    for (char c : d.get("name", "download").asString())
      if (c != '"' && c != '\\' && c != '\r' && c != '\n' && c != '\0') name += c;
    res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
  }
  // The length comes from the open file itself, not from the worker's word.
  struct stat st;
  if (::fstat(holder->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    res.set_content(talvenor::JsonToString(Err(kErrWorker, "download not readable")),
                    "application/json");
    return;
  }
  size_t size = static_cast<size_t>(st.st_size);
  res.set_content_provider(
      size, HeaderSafe(d.get("content_type", "application/octet-stream").asString()),
      [holder](size_t offset, size_t length, httplib::DataSink& sink) {
        char buf[65536];
        size_t n = std::min(length, sizeof(buf));
        ssize_t r = ::pread(holder->fd, buf, n, static_cast<off_t>(offset));
        if (r <= 0) return false;
        sink.write(buf, static_cast<size_t>(r));
        return true;
      },
      [holder](bool) {});
}

int ApiServer::PreAuthorize(const httplib::Request& req) {
  if (req.has_header("X-Talvenor-Cluster"))
    return auth_.CheckClusterKey(req.get_header_value("X-Talvenor-Cluster")) ? 0 : kErrPermission;
  std::string sid = req.get_header_value("X-Talvenor-Sid");
  if (sid.empty()) sid = CookieValue(req.get_header_value("Cookie"), "id");
  if (sid.empty() && req.has_param("_sid")) sid = req.get_param_value("_sid");
  if (sid.empty()) return kErrNotLoggedIn;
  Identity who;
  return auth_.CheckSession(sid, &who) == kAuthOk ? 0 : kErrSessionInvalid;
}

void ApiServer::Handle(const Incoming& in, Outgoing* out) {
  Json::Value view(Json::objectValue);
  view["api"] = in.api;
  view["version"] = in.version;
  view["method"] = in.method;
  view["params"] = in.params;
  std::string shown = talvenor::RedactedText(view);
  if (shown.size() > 2048) shown = shown.substr(0, 2048) + "...";
  talvenor::Log(LOG_INFO, "%s:%d request from %s:%d %s", "server.cc", __LINE__,
                in.remote_addr.c_str(), in.remote_port, shown.c_str());

  if (in.api.empty() || in.method.empty()) {
    out->envelope = Err(kErrNoSuchApi, "api and method are required");
    return;
  }
  if (in.api == "ULVO.API.Info") {
    if (in.version == 1 && in.method == "query")
      Info(in, out);
    else
      out->envelope = Err(kErrNoSuchApi);
    return;
  }
  if (in.api == "ULVO.API.Auth" && in.version == 1 && in.method == "login") {
    Login(in, out);
    return;
  }

  Identity who;
  if (in.has_cluster_key) {
    if (!auth_.CheckClusterKey(in.cluster_key)) {
      talvenor::Log(LOG_WARNING, "%s:%d cluster credential refused from %s", "server.cc", __LINE__,
                    in.remote_addr.c_str());
      out->envelope = Err(kErrPermission);
      return;
    }
    who.user = "admin";
    who.admin = true;
    who.cluster = true;
  } else if (in.sid.empty()) {
    out->envelope = Err(kErrNotLoggedIn);
    return;
  } else if (auth_.CheckSession(in.sid, &who) != kAuthOk) {
    out->envelope = Err(kErrSessionInvalid);
    return;
  }

  if (in.api == "ULVO.API.Auth") {
    if (in.version == 1 && in.method == "logout") {
      if (!who.cluster) auth_.Logout(in.sid);
      out->envelope = Ok(Json::Value());
    } else {
      out->envelope = Err(kErrNoSuchApi);
    }
    return;
  }
  if (in.api == "ULVO.API.Task") {
    Task(in, who, out);
    return;
  }
  if (Restricted(in.api) && !who.admin) {
    talvenor::Log(LOG_WARNING, "%s:%d %s refused to user %s", "server.cc", __LINE__, in.api.c_str(),
                  who.user.c_str());
    out->envelope = Err(kErrPermission);
    return;
  }
  if (!Serves(in.api, in.version, in.method)) {
    out->envelope = Err(kErrNoSuchApi);
    return;
  }
  ToWorker(in, who, out);
}

void ApiServer::Login(const Incoming& in, Outgoing* out) {
  const Json::Value& a = in.params["account"];
  const Json::Value& p = in.params["passwd"];
  const Json::Value& o = in.params["otp_code"];
  if (!a.isString() || !p.isString()) {
    out->envelope = Err(kErrBadAccount, "account and passwd are required");
    return;
  }
  std::string otp = o.isString() ? o.asString() : "";
  if (o.isIntegral() && o.asInt64() >= 0 && o.asInt64() < 1000000) {
    // A code sent as a number loses its leading zeros; put them back.
    char buf[16];
    snprintf(buf, sizeof(buf), "%06lld", static_cast<long long>(o.asInt64()));
    otp = buf;
  }
  std::string sid;
  int rc = auth_.Login(a.asString(), p.asString(), otp, &sid);
  talvenor::Log(rc == kAuthOk ? LOG_INFO : LOG_WARNING, "%s:%d login of %s from %s: %s",
                "server.cc", __LINE__, a.asString().c_str(), in.remote_addr.c_str(),
                rc == kAuthOk ? "accepted" : "refused");
  if (rc != kAuthOk) {
    out->envelope = Err(rc, rc == kErrOtp          ? "one-time code needed or wrong"
                            : rc == kErrBadAccount ? "wrong account or password"
                                                   : "cannot start a session");
    return;
  }
  Json::Value data(Json::objectValue);
  data["sid"] = sid;
  out->envelope = Ok(data);
  out->set_cookie = "id=" + sid + "; Path=/; HttpOnly; SameSite=Strict";
  if (in.https) out->set_cookie += "; Secure";
}

void ApiServer::Info(const Incoming& in, Outgoing* out) {
  std::map<std::string, std::pair<int, int>> versions = {
      {"ULVO.API.Auth", {1, 1}}, {"ULVO.API.Info", {1, 1}}, {"ULVO.API.Task", {1, 1}}};
  for (const auto& [api, v, m] : apis_) {
    auto it = versions.find(api);
    if (it == versions.end())
      versions[api] = {v, v};
    else
      it->second = {std::min(it->second.first, v), std::max(it->second.second, v)};
  }
  std::set<std::string> wanted;
  const Json::Value& q = in.params["query"];
  if (q.isString() && q.asString() != "all" && q.asString() != "ALL") {
    std::string s = q.asString();
    size_t i = 0;
    while (i <= s.size()) {
      size_t j = s.find(',', i);
      if (j == std::string::npos) j = s.size();
      if (j > i) wanted.insert(s.substr(i, j - i));
      i = j + 1;
    }
  }
  Json::Value data(Json::objectValue);
  for (const auto& [api, mm] : versions) {
    if (!wanted.empty() && !wanted.count(api)) continue;
    data[api]["minVersion"] = mm.first;
    data[api]["maxVersion"] = mm.second;
    data[api]["path"] = "entry.cgi";
  }
  out->envelope = Ok(data);
}

void ApiServer::Task(const Incoming& in, const Identity& who, Outgoing* out) {
  if (in.version != 1) {
    out->envelope = Err(kErrNoSuchApi);
    return;
  }
  auto may = [&](const Json::Value& rec) {
    return who.admin || rec.get("owner", "").asString() == who.user;
  };
  if (in.method == "list") {
    Json::Value tasks(Json::arrayValue);
    for (const auto& id : ULVO::ListTaskIds()) {
      Json::Value rec;
      if (!ULVO::ReadTaskRecord(id, &rec) || !may(rec)) continue;
      Json::Value v = ULVO::TaskStatusView(rec);
      v["owner"] = rec.get("owner", "");
      v["prefix"] = rec.get("prefix", "");
      v["created"] = rec.get("created", 0);
      tasks.append(v);
    }
    Json::Value data(Json::objectValue);
    data["tasks"] = tasks;
    out->envelope = Ok(data);
    return;
  }
  if (in.method != "status" && in.method != "stop" && in.method != "remove") {
    out->envelope = Err(kErrNoSuchApi);
    return;
  }
  const Json::Value& idv = in.params["task_id"];
  if (!idv.isString() || !ULVO::ValidTaskId(idv.asString())) {
    out->envelope = Err(kErrBadRequest, "task_id is required");
    return;
  }
  std::string id = idv.asString();
  Json::Value rec;
  if (!ULVO::ReadTaskRecord(id, &rec)) {
    out->envelope = Err(kErrNoSuchTask, "no such task");
    return;
  }
  if (!may(rec)) {
    talvenor::Log(LOG_WARNING, "%s:%d task %s %s refused to user %s", "server.cc", __LINE__,
                  id.c_str(), in.method.c_str(), who.user.c_str());
    out->envelope = Err(kErrPermission);
    return;
  }
  Json::Value view = ULVO::TaskStatusView(rec);
  bool alive = !rec.get("finished", false).asBool() && ULVO::TaskProcessAlive(rec);
  if (in.method == "status") {
    if (view["finished"].asBool() && rec.get("remove", false).asBool()) ULVO::RemoveTaskRecord(id);
    out->envelope = Ok(view);
  } else if (in.method == "stop") {
    bool stopped = false;
    if (alive) {
      pid_t pid = static_cast<pid_t>(rec["pid"].asInt());
      stopped = ::kill(-pid, SIGTERM) == 0 || ::kill(pid, SIGTERM) == 0;
      talvenor::Log(LOG_INFO, "%s:%d task %s stopped by %s", "server.cc", __LINE__, id.c_str(),
                    who.user.c_str());
    }
    Json::Value data(Json::objectValue);
    data["task_id"] = id;
    data["stopped"] = stopped;
    out->envelope = Ok(data);
  } else {
    if (alive) {
      out->envelope = Err(kErrTaskRunning, "task is running; stop it first");
      return;
    }
    ULVO::RemoveTaskRecord(id);
    out->envelope = Ok(Json::Value());
  }
}

void ApiServer::ToWorker(const Incoming& in, const Identity& who, Outgoing* out) {
  ULVO::APIRequest r(in.api, in.version, in.method, in.params);
  r.SetUser(who.user, who.admin);
  r.SetEnv("REMOTE_ADDR", in.remote_addr);
  r.SetEnv("REMOTE_PORT", std::to_string(in.remote_port));
  r.SetEnv("CONTENT_LENGTH", std::to_string(in.content_length));
  if (in.https) r.SetEnv("HTTPS", "on");
  r.SetUpload(in.upload);
  if (in.upload) r.SetUploadInfo(in.upload_info);
  Json::Value msg(Json::objectValue);
  msg["request"] = r.ToJson();
  Json::Value reply;
  int fd = -1;
  auto side = [this, &who](const Json::Value& ask) { return SessionSide(ask, who); };
  if (!pool_.Call(msg, &reply, &fd, side)) {
    out->envelope = Err(kErrWorker, "worker failed");
    return;
  }
  const Json::Value& env = reply["envelope"];
  bool well_formed = env.isObject() && env["success"].isBool() &&
                     (env["success"].asBool() || env["error"]["code"].isInt());
  out->envelope = well_formed ? env : Err(kErrWorker, "worker failed");
  out->raw = well_formed && reply.get("raw", false).asBool();
  if (out->raw) {
    out->fd = fd;
    out->download = reply["download"];
  } else if (fd >= 0) {
    ::close(fd);
  }
}

Json::Value ApiServer::SessionSide(const Json::Value& ask, const Identity& who) {
  Json::Value answer(Json::objectValue);
  answer["code"] = kErrWorker;
  std::string op = ask.get("op", "").asString();
  if (op == "grant") {
    std::string user = ask.get("user", "").asString();
    if (!who.admin && user != who.user) {
      talvenor::Log(LOG_WARNING, "%s:%d session for %s refused to a request of %s", "server.cc",
                    __LINE__, user.c_str(), who.user.c_str());
      answer["code"] = kErrPermission;
      return answer;
    }
    std::string tag = ask.get("tag", "").asString();
    std::string sid;
    int rc = auth_.Grant(user, tag, ask.get("ttl", 0).asInt64(), &sid);
    talvenor::Log(rc == kAuthOk ? LOG_INFO : LOG_WARNING, "%s:%d session of %s [%s] granted: %s",
                  "server.cc", __LINE__, user.c_str(), tag.c_str(), rc == kAuthOk ? "yes" : "no");
    answer["code"] = rc;
    if (rc == kAuthOk) answer["sid"] = sid;
  } else if (op == "revoke") {
    bool ended = auth_.Revoke(ask.get("sid", "").asString(), who.admin ? "" : who.user);
    talvenor::Log(LOG_INFO, "%s:%d session revoked by a request of %s: %s", "server.cc", __LINE__,
                  who.user.c_str(), ended ? "yes" : "not found");
    answer["code"] = ended ? kAuthOk : kErrSessionInvalid;
  }
  return answer;
}

}  // namespace apihost
