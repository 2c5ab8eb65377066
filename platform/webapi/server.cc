#include "server.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <system_error>
#include <thread>

#include "http_front.h"
#include "member_tls.h"
#include "module_files.h"
#include "request_limits.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/random.h"
#include "tls.h"
#include "webapi/authz.h"
#include "webapi/error_words.h"
#include "webapi/task_store.h"
#include "webapi/webapi.h"

using talvenor::RandomHex;

namespace apihost {
namespace {

constexpr int kErrNoSuchApi = 101;
constexpr int kErrWorker = 100;
// Codes of the front's own answers beyond the shared ones (docs/platform.md).
constexpr int kErrBadRequest = 120;
constexpr int kErrUploadNoRoom = 121;
// Upload bytes stored between two looks at the folder's free space.
constexpr uint64_t kRoomCheckBytes = 4u << 20;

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
  v["error"]["reason"] = errors.isString() ? errors.asString()
                         : errors.isObject() && errors["reason"].isString()
                             ? errors["reason"]
                             : ULVO::ErrorWords("", code);
  return v;
}

// A form or query-string value: JSON when the whole text parses as JSON
// (nesting bounded like every parse), else the text. With `texts`, the text
// of a field `name` whose reading is not a string is kept there (a handler
// reading a string parameter gets what the client sent: a password
// "12345678901234" or "true" stays text).
Json::Value FieldValue(const std::string& text, const std::string& name = "",
                       Json::Value* texts = nullptr) {
  Json::Value v(text);
  if (!text.empty() && !talvenor::JsonTooDeep(text.data(), text.data() + text.size())) {
    Json::CharReaderBuilder b;
    b["failIfExtra"] = true;
    b["strictRoot"] = false;
    b["rejectDupKeys"] = true;
    b["stackLimit"] = talvenor::kJsonMaxDepth + 8;
    Json::Value parsed;
    std::string errs;
    try {
      std::unique_ptr<Json::CharReader> r(b.newCharReader());
      if (r->parse(text.data(), text.data() + text.size(), &parsed, &errs)) v = std::move(parsed);
    } catch (const std::exception&) {
    }
  }
  if (texts) {
    if (v.isString())
      texts->removeMember(name);
    else
      (*texts)[name] = text;
  }
  return v;
}

// Keeps only the field texts whose parameter still holds that text's
// reading (a JSON body may have replaced the field).
void KeepFieldTexts(const Json::Value& params, Json::Value* texts) {
  for (const auto& n : texts->getMemberNames())
    if (!params.isMember(n) || !(FieldValue((*texts)[n].asString()) == params[n]))
      texts->removeMember(n);
}

// The text of parameter `name`: a JSON string, or the text of a form field.
bool ParamText(const Incoming& in, const char* name, std::string* out) {
  const Json::Value& v = in.params[name];
  const Json::Value& t = in.param_text[name];
  if (!v.isString() && !t.isString()) return false;
  *out = v.isString() ? v.asString() : t.asString();
  return true;
}

void ServerMakeDirs(const std::string& abs, mode_t last_mode) {
  size_t i = 1;
  while (i <= abs.size()) {
    size_t j = abs.find('/', i);
    if (j == std::string::npos) j = abs.size();
    ::mkdir(talvenor::RootPath(abs.substr(0, j)).c_str(), j == abs.size() ? last_mode : 0755);
    i = j + 1;
  }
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
  const RequestLimits* lim = nullptr;
  std::string base;        // the upload folder, whose file system holds the files
  uint64_t declared = 0;   // the body's Content-Length
  uint64_t written = 0;    // file bytes stored so far, all files
  uint64_t unchecked = 0;  // file bytes stored since the last look at the room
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
  int code = kErrBadRequest;  // the answer's code, when failed
  std::string why;            // what was refused, when failed
  uint64_t text_parts = 0;  // text fields so far
  uint64_t text_bytes = 0;  // their bytes together
  uint64_t file_bytes = 0;  // bytes of the file being received

  // Starts a part: a text field, or a file stored under a safe base name of
  // the client's name. False (failed, with `why`) past a count limit, for a
  // name that leaves no safe base name, or when the file cannot be made.
  bool Begin(const httplib::MultipartFormData& h) {
    End();
    if (h.filename.empty()) {
      if (++text_parts > lim->max_form_fields)
        return Fail("more than " + std::to_string(lim->max_form_fields) + " form fields");
      in_file = false;
      field_name = h.name;
      field_value.clear();
      return true;
    }
    std::string name;
    if (!SafeUploadName(h.filename, &name)) return Fail("upload file name not acceptable");
    if (files.size() >= lim->max_upload_files)
      return Fail("more than " + std::to_string(lim->max_upload_files) + " upload files");
    if (!Room()) return false;
    if (dir.empty()) {
      std::string d = talvenor::RootPath("/var/run/talvenor/upload/" + RandomHex(16));
      if (::mkdir(d.c_str(), 0700) != 0) return Fail("upload not stored");
      dir = d;
      if (getuid() == 0 && ::chown(dir.c_str(), uid, gid) != 0) return Fail("upload not stored");
    }
    std::string path = dir + "/upload_" + std::to_string(files.size());
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Fail("upload not stored");
    Json::Value f(Json::objectValue);
    f["field"] = h.name;
    f["name"] = name;
    f["path"] = path;
    f["size"] = 0;
    f["content_type"] = h.content_type;
    files.append(f);  // from here on Clean removes the file
    in_file = true;
    file_bytes = 0;
    if (getuid() == 0 && ::fchown(fd, uid, gid) != 0) return Fail("upload not stored");
    return true;
  }
  // Stores part data within the size limits.
  bool Data(const char* d, size_t n) {
    if (failed) return false;
    if (in_file) {
      if (file_bytes + n > lim->max_upload_file)
        return Fail("upload file larger than " + std::to_string(lim->max_upload_file) + " bytes");
      size_t done = 0;
      while (done < n) {
        ssize_t w = ::write(fd, d + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == ENOSPC || errno == EDQUOT)) return NoRoom();
        if (w <= 0) return Fail("upload not stored");
        done += static_cast<size_t>(w);
      }
      file_bytes += n;
      written += n;
      unchecked += n;
      if (unchecked >= kRoomCheckBytes) {
        unchecked = 0;
        if (!Room()) return false;
      }
      files[files.size() - 1]["size"] = static_cast<Json::UInt64>(file_bytes);
      return true;
    }
    if (field_value.size() + n > lim->max_form_field)
      return Fail("form field larger than " + std::to_string(lim->max_form_field) + " bytes");
    text_bytes += n;
    if (text_bytes > lim->max_body)
      return Fail("form fields larger than " + std::to_string(lim->max_body) + " bytes together");
    field_value.append(d, n);
    return true;
  }
  void End() {
    if (in_file) {
      if (fd >= 0) ::close(fd);
      fd = -1;
      in_file = false;
    } else if (!field_name.empty()) {
      fields[field_name] = std::move(field_value);
      field_value.clear();
      field_name.clear();
    }
  }
  bool Fail(const std::string& reason, int with_code = kErrBadRequest) {
    if (!failed) {
      why = reason;
      code = with_code;
    }
    failed = true;
    return false;
  }
  bool NoRoom() { return Fail("no room to store the upload", kErrUploadNoRoom); }
  // Whether the upload folder's file system still has room for what the
  // body may yet bring (its declared length less the file bytes stored),
  // and the reserve beside it; fails the upload otherwise.
  bool Room() {
    struct statvfs fs;
    if (::statvfs(base.c_str(), &fs) != 0) return Fail("upload not stored");
    uint64_t free_bytes = SaturatingMul(fs.f_bavail, fs.f_frsize);
    uint64_t left = declared > written ? declared - written : 0;
    if (SaturatingAdd(left, lim->upload_reserve) > free_bytes) return NoRoom();
    return true;
  }
  // Deletes what is left of the stored files (a handler may have moved them).
  void Clean() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    for (const auto& f : files) ::unlink(f["path"].asCString());
    if (!dir.empty()) ::rmdir(dir.c_str());
  }
};

bool EqualsNoCase(const std::string& a, const char* b) {
  size_t n = strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// A Content-Length value: decimal digits only, no overflow.
bool ParseLength(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

// The largest multipart body the limits allow: the files, the text fields
// and room for the part headers.
uint64_t UploadBound(const RequestLimits& lim) {
  uint64_t files = SaturatingMul(lim.max_upload_files, lim.max_upload_file);
  uint64_t heads = SaturatingMul(SaturatingAdd(lim.max_upload_files, lim.max_form_fields), 16384);
  return SaturatingAdd(SaturatingAdd(files, lim.max_body), heads);
}

// The headers of `req`: those its scope has read already (each request's
// checks and handler share one reading), else read now into `local`.
const RequestHeads& HeadsOf(const httplib::Request& req, RequestHeads* local) {
  if (HttpFront::Scope* scope = HttpFront::Current()) return scope->Heads(req);
  local->Read(req);
  return *local;
}

// Text that can be one JSON object: it begins with "{" and ends with "}".
// A worker's envelope text is taken on this look alone: the worker is our
// own program and writes it with the same writer as the front.
bool EnvelopeText(const std::string& text) {
  return text.size() >= 2 && text.front() == '{' && text.back() == '}';
}

// A copy of `v` with at most about `*budget` values, for a log line: a large
// request is not copied whole to show its first members.
Json::Value Preview(const Json::Value& v, int* budget) {
  --*budget;
  if (v.isArray()) {
    Json::Value out(Json::arrayValue);
    for (const auto& e : v) {
      if (*budget <= 0) {
        out.append("...");
        break;
      }
      out.append(Preview(e, budget));
    }
    return out;
  }
  if (v.isObject()) {
    Json::Value out(Json::objectValue);
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (*budget <= 0) {
        out["..."] = "...";
        break;
      }
      out[it.name()] = Preview(*it, budget);
    }
    return out;
  }
  return v;
}

// The id of a relayed request as its header names it: 1 to 64 letters,
// digits or '-', else "" (the id goes into log lines as it is).
std::string RequestIdOf(const std::string& header) {
  if (header.empty() || header.size() > 64) return "";
  for (char c : header)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-') return "";
  return header;
}

// Logs the failure of a request another host relayed here, with the id its
// caller logs too: code and reason of the answer, never its parameters.
void LogRelayedFailure(const Incoming& in, const Outgoing& out) {
  if (in.request_id.empty() || out.raw) return;
  Json::Value parsed;
  const Json::Value* env = &out.envelope;
  if (!out.body.empty()) {
    if (!talvenor::JsonParse(out.body, &parsed)) return;
    env = &parsed;
  }
  if (!env->isObject() || (*env)["success"].asBool()) return;
  const Json::Value& err = (*env)["error"];
  const Json::Value& errors = err["errors"];
  std::string reason = err["reason"].isString() ? err["reason"].asString()
                       : errors.isObject() && errors["reason"].isString()
                           ? errors["reason"].asString()
                           : (errors.isNull() ? "" : talvenor::RedactedText(errors));
  talvenor::Log(LOG_WARNING, "%s:%d %s.%s from %s failed: %d %s (request %s)", "server.cc",
                __LINE__, talvenor::LogText(in.api, 128).c_str(),
                talvenor::LogText(in.method, 128).c_str(), in.remote_addr.c_str(),
                err["code"].asInt(), talvenor::LogText(reason, 512).c_str(),
                in.request_id.c_str());
}

}  // namespace

int DefaultWorkers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
  if (n <= 0) n = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(n, 1, 256);
}

ApiServer::ApiServer(ServerConfig config)
    : cfg_(std::move(config)), auth_(cfg_.session_ttl, cfg_.pbkdf2_iterations) {}

ApiServer::~ApiServer() { Shutdown(); }

bool ApiServer::Start(std::string* generated, std::string* error) {
  ServerMakeDirs("/etc/talvenor", 0755);
  ServerMakeDirs("/var/run/talvenor/tasks", 0700);
  ServerMakeDirs("/var/run/talvenor/upload", 0755);
  ServerMakeDirs("/var/lib/talvenor/sessions", 0700);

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
  po.call_timeout_ms = cfg_.handler_timeout_ms;
  if (!pool_.Start(po, error)) return false;
  for (const auto& e : pool_.LoadErrors())
    talvenor::Log(LOG_ERR, "%s:%d module not loaded: %s", "server.cc", __LINE__, e.c_str());
  for (const auto& a : pool_.Apis()) apis_.insert(a);

  http_ = std::make_unique<HttpFront>(cfg_.connections);
  Routes(http_.get(), false);
  int http_port = http_->Bind(cfg_.listen_addr, cfg_.http_port, error);
  if (http_port <= 0) return false;
  int https_port = 0;
  if (cfg_.https_port != 0) {
    std::string cert, key;
    if (!EnsureSelfSignedCert(&cert, &key, error)) return false;
    https_fingerprint_ = CertFingerprint(cert);
    if (https_fingerprint_.empty()) {
      *error = "cannot read the certificate " + cert;
      return false;
    }
    https_ = std::make_unique<HttpFront>(cfg_.connections);
    if (!https_->UseTls(cert, key, error)) return false;
    // Members reach this port by the member server name (member_tls.h).
    https_->UseMemberTls(&member_tls_);
    Routes(https_.get(), true);
    https_port = https_->Bind(cfg_.listen_addr, cfg_.https_port < 0 ? 0 : cfg_.https_port, error);
    if (https_port <= 0) return false;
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
  if (!https_fingerprint_.empty())
    talvenor::Log(LOG_INFO, "%s:%d HTTPS certificate SHA-256 fingerprint %s", "server.cc",
                  __LINE__, https_fingerprint_.c_str());
  return true;
}

void ApiServer::Routes(HttpFront* s, bool https) {
  // Every request's body is admitted (or refused) from its head alone, with
  // Expect: 100-continue before the client sends it.
  s->set_expect_100_continue_handler(
      [this](const httplib::Request& q, httplib::Response& r) { return Admit(q, r) ? 100 : 200; });
  s->set_pre_routing_handler([this](const httplib::Request& q, httplib::Response& r) {
    return Admit(q, r) ? httplib::Server::HandlerResponse::Unhandled
                       : httplib::Server::HandlerResponse::Handled;
  });
  // An exception that escapes a handler is still answered with an envelope.
  s->set_exception_handler([](const httplib::Request&, httplib::Response& r, std::exception_ptr) {
    r.status = 200;
    r.set_content(talvenor::JsonToString(Err(kErrWorker, "request failed")), "application/json");
  });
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
  ServeModuleFiles(*s);
}

bool ApiServer::Admit(const httplib::Request& req, httplib::Response& res) {
  HttpFront::Scope* scope = HttpFront::Current();
  std::string why;
  int code = AdmitBody(req, scope, &why);
  if (code == 0) return true;
  talvenor::Log(LOG_NOTICE, "%s:%d request from %s:%d refused before its body: %s", "server.cc",
                __LINE__, req.remote_addr.c_str(), req.remote_port,
                why.empty() ? "caller not known" : why.c_str());
  res.status = 200;
  res.set_header("Connection", "close");
  res.set_content(talvenor::JsonToString(Err(code, why.empty() ? Json::Value() : Json::Value(why))),
                  "application/json");
  if (scope) scope->CloseAfter();
  return false;
}

int ApiServer::AdmitBody(const httplib::Request& req, HttpFront::Scope* scope, std::string* why) {
  const RequestLimits& lim = cfg_.limits;
  RequestHeads local;
  const RequestHeads& heads = HeadsOf(req, &local);
  size_t lengths = heads.lengths;
  size_t encodings = heads.encodings;
  if (encodings > 1 ||
      (encodings == 1 && !EqualsNoCase(RequestHeads::Text(heads.transfer_encoding), "chunked"))) {
    *why = "unsupported Transfer-Encoding";
    return kErrBadRequest;
  }
  bool chunked = encodings == 1;
  if (lengths > 1 || (chunked && lengths == 1)) {
    *why = "ambiguous body length";
    return kErrBadRequest;
  }
  const std::string& coding = RequestHeads::Text(heads.content_encoding);
  if (!coding.empty() && !EqualsNoCase(coding, "identity")) {
    *why = "compressed request bodies are not accepted";
    return kErrBadRequest;
  }
  uint64_t length = 0;
  if (lengths == 1 && !ParseLength(RequestHeads::Text(heads.content_length), &length)) {
    *why = "bad Content-Length";
    return kErrBadRequest;
  }
  bool present = chunked || length > 0;
  if (scope) {
    scope->checked = true;
    scope->body_present = present;
  }
  if (!present) {
    if (scope) scope->BeginBody(0);
    return 0;
  }
  if (req.method != "POST") {
    *why = "only a POST request carries a body";
    return kErrBadRequest;
  }
  uint64_t limit = 0;
  if (heads.multipart) {
    // Files are stored only for a caller already known from the headers,
    // the cookie or the query string.
    if (int code = PreAuthorize(req); code != 0) return code;
    if (chunked) {
      *why = "an upload needs a Content-Length";
      return kErrBadRequest;
    }
    limit = UploadBound(lim);
  } else {
    // A caller not known before its body may send a login's worth.
    limit = PreAuthorize(req) == 0 ? lim.max_body : lim.max_anon_body;
  }
  if (length > limit) {
    *why = "request body larger than " + std::to_string(limit) + " bytes";
    return kErrBadRequest;
  }
  if (scope) {
    scope->body_limit = limit;
    // A chunked body's framing is bounded too (a chunk line can be long).
    scope->BeginBody(chunked ? SaturatingAdd(SaturatingMul(limit, 2), 65536) : length);
  }
  return 0;
}

void ApiServer::Serve() {
  std::thread tls;
  if (https_) tls = std::thread([this] { https_->Serve(); });
  if (http_) http_->Serve();
  if (tls.joinable()) tls.join();
}

void ApiServer::Shutdown() {
  if (http_) http_->Stop();
  if (https_) https_->Stop();
  // Requests still waiting on a worker end now, so the connections' threads
  // can end.
  pool_.Stop();
}

bool ApiServer::Serves(const std::string& api, int version, const std::string& method) const {
  if (apis_.count(std::make_tuple(api, version, method)) > 0) return true;
  // An API name a module serves goes to the worker even without an exact
  // row: a module that routes its whole API through one dispatcher answers
  // unknown methods itself (the worker answers 101 otherwise).
  auto it = apis_.lower_bound(std::make_tuple(api, std::numeric_limits<int>::min(), std::string()));
  if (it != apis_.end() && std::get<0>(*it) == api) return true;
  // So does a name differing from a served one only in letter case.
  for (const auto& row : apis_)
    if (strcasecmp(std::get<0>(row).c_str(), api.c_str()) == 0) return true;
  return false;
}

void ApiServer::OnEntry(const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader* reader, bool https) {
  Incoming in;
  in.https = https;
  in.checked = HttpFront::Current();
  if (in.checked) in.member_peer = in.checked->member_peer;
  in.remote_addr = req.remote_addr;
  in.remote_port = req.remote_port;
  RequestHeads local_heads;
  const RequestHeads& heads = HeadsOf(req, &local_heads);
  in.content_length = std::strtoll(RequestHeads::Text(heads.content_length).c_str(), nullptr, 10);
  in.request_id = RequestIdOf(RequestHeads::Text(heads.request_id));
  std::map<std::string, Json::Value> fields;
  Json::Value json_params(Json::objectValue);
  const RequestLimits& lim = cfg_.limits;
  HttpFront::Scope* scope = HttpFront::Current();
  bool bad = false;
  std::string bad_reason;
  // Every text parsed as JSON below is counted (and depth-checked) first, so
  // that what the front builds stays within the limits.
  uint64_t field_count = 0;
  uint64_t value_count = 0;
  auto admit_field = [&](const std::string& text) {
    ++field_count;
    value_count += JsonValueBound(text);
    if (field_count > lim.max_form_fields) {
      bad_reason = "more than " + std::to_string(lim.max_form_fields) + " fields";
    } else if (value_count > lim.max_json_values) {
      bad_reason = "more than " + std::to_string(lim.max_json_values) + " JSON values";
    } else if (talvenor::JsonTooDeep(text.data(), text.data() + text.size())) {
      bad_reason = "a field is nested too deeply";
    } else {
      return true;
    }
    bad = true;
    return false;
  };
  for (const auto& [k, v] : req.params) {
    if (!admit_field(v)) break;
    fields[k] = FieldValue(v, k, &in.param_text);
  }

  // The fields become the request line and parameters (once).
  auto build_in = [&] {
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
        in.params[k] = std::move(v);
      }
    }
    for (auto it = json_params.begin(); it != json_params.end(); ++it) {
      std::string n = it.name();
      if (n == "_sid") {
        if (it->isString() && in.sid.empty()) in.sid = it->asString();
        continue;
      }
      in.params[n] = std::move(*it);
    }
    KeepFieldTexts(in.params, &in.param_text);
    std::string sid = RequestHeads::Text(heads.sid);
    if (sid.empty()) sid = CookieValue(RequestHeads::Text(heads.cookie), "id");
    if (!sid.empty()) in.sid = std::move(sid);
    if (heads.cluster) {
      in.has_cluster_key = true;
      in.cluster_key = *heads.cluster;
    }
  };

  UploadSink upload;
  upload.lim = &lim;
  upload.base = talvenor::RootPath("/var/run/talvenor/upload");
  upload.declared = in.content_length > 0 ? static_cast<uint64_t>(in.content_length) : 0;
  upload.uid = worker_uid_;
  upload.gid = worker_gid_;
  // A body is read only when the head announced one (a request without a
  // length has none) and the pre-routing check admitted it.
  bool body_present = !scope || scope->body_present;
  bool handed = false;            // the handler runs while the file arrives
  bool stopped_by_answer = false;  // it answered before the body's end
  bool built = false;              // build_in ran
  int bad_code = kErrBadRequest;   // the refusal's code, when bad
  std::thread handler;
  Outgoing streamed_out;
  if (reader && !bad) {
    if (heads.multipart) {
      // Files are stored only for a caller already known from the headers,
      // the cookie or the query string.
      int code = PreAuthorize(req);
      if (code != 0) {
        // The body stays unread, so this connection cannot carry another request.
        res.set_header("Connection", "close");
        if (scope) scope->CloseAfter();
        res.set_content(talvenor::JsonToString(Err(code)), "application/json");
        return;
      }
      // A file part is stored only for a request whose api and method are
      // known before it (from the query string or the text fields before
      // it) and that the caller may make: nothing of a refused upload is
      // stored, and the rest of its body is not read.
      auto refuse = [&](int code, const std::string& why) {
        bad = true;
        bad_code = code;
        bad_reason = why;
        return false;
      };
      auto gate = [&] {
        auto named = [&](const char* k) {
          return fields.count(k) > 0 || upload.fields.isMember(k);
        };
        if (!named("api") || !named("method"))
          return refuse(kErrBadRequest, "the api and method fields must come before the file");
        for (const auto& n : upload.fields.getMemberNames()) {
          if (!admit_field(upload.fields[n].asString())) return false;
          fields[n] = FieldValue(upload.fields[n].asString(), n, &in.param_text);
        }
        build_in();
        built = true;
        if (int code = UploadGate(in); code != 0)
          return refuse(code, "upload of " + in.api + " " + in.method + " refused: code " +
                                  std::to_string(code));
        return true;
      };
      // Once the text fields before the first file are read, the request
      // goes to its handler while the file keeps arriving; the handler waits
      // for its end in APIUpload::GetUploadFile.
      auto hand_off = [&] {
        in.upload = true;
        in.upload_info["fields"] = upload.fields;
        in.upload_info["files"] = upload.files;
        in.upload_info["streaming"] = true;
        auto stream = std::make_shared<UploadStream>();
        in.stream = stream;
        try {
          handler = std::thread([this, &in, &streamed_out, stream, scope] {
            try {
              Handle(in, &streamed_out);
            } catch (const std::exception& e) {
              talvenor::Log(LOG_ERR, "%s:%d upload request failed: %s", "server.cc", __LINE__,
                            e.what());
              streamed_out = Outgoing();
              streamed_out.envelope = Err(kErrWorker, "request failed");
            }
            stream->answered = true;
            // A body still arriving for an answered request is not waited for.
            std::lock_guard<std::mutex> lk(stream->mu);
            if (!stream->done && scope) {
              stream->cut = true;
              scope->StopReading();
            }
          });
        } catch (const std::system_error&) {
          bad = true;
          bad_reason = "upload not received";
          return false;
        }
        handed = true;
        return true;
      };
      bool ok = true;
      if (body_present) {
        ok = (*reader)(
            [&](const httplib::MultipartFormData& h) {
              if (!h.filename.empty() && !handed) {
                upload.End();  // the text part before it is complete
                if (!gate()) return false;
              }
              if (!upload.Begin(h)) return false;
              return handed || !upload.in_file || hand_off();
            },
            [&](const char* d, size_t n) {
              // A handler that answered without taking the file ends the receive.
              if (handed && in.stream->answered) {
                stopped_by_answer = true;
                return false;
              }
              return upload.Data(d, n);
            });
      }
      upload.End();
      if (handed) {
        bool failed = !ok || upload.failed;
        {
          std::lock_guard<std::mutex> lk(in.stream->mu);
          in.stream->done = true;
          in.stream->code = failed ? ULVO::kErrUploadFailed : 0;
          in.stream->info["fields"] = upload.fields;
          in.stream->info["files"] = upload.files;
        }
        in.stream->cv.notify_all();
        handler.join();
        if (in.stream->cut) stopped_by_answer = true;
        if (failed && !stopped_by_answer) {
          bad = true;
          if (bad_reason.empty()) bad_reason = upload.failed ? upload.why : "upload not received";
          if (upload.failed) bad_code = upload.code;
        }
      } else {
        if ((!ok || upload.failed) && !bad) {
          bad = true;
          bad_reason = upload.failed ? upload.why : "upload not received";
          if (upload.failed) bad_code = upload.code;
        }
        for (const auto& n : upload.fields.getMemberNames()) {
          if (bad || !admit_field(upload.fields[n].asString())) break;
          fields[n] = FieldValue(upload.fields[n].asString(), n, &in.param_text);
        }
        in.upload = true;
        in.upload_info["fields"] = upload.fields;
        in.upload_info["files"] = upload.files;
      }
    } else {
      uint64_t limit = scope && scope->checked ? scope->body_limit : lim.max_body;
      std::string body;
      bool ok = true;
      bool over = false;
      if (body_present) {
        if (in.content_length > 0 && static_cast<uint64_t>(in.content_length) <= limit)
          body.reserve(static_cast<size_t>(in.content_length));
        ok = (*reader)([&](const char* d, size_t n) {
          if (body.size() + n > limit) {
            over = true;
            return false;
          }
          body.append(d, n);
          return true;
        });
      }
      const std::string& ct = RequestHeads::Text(heads.content_type);
      if (!ok) {
        bad = true;
        bad_reason = over ? "request body larger than " + std::to_string(limit) + " bytes"
                          : "request body cut short";
      } else if (ct.rfind("application/json", 0) == 0) {
        Json::Value v;
        if (value_count + JsonValueBound(body) > lim.max_json_values) {
          bad = true;
          bad_reason = "more than " + std::to_string(lim.max_json_values) + " JSON values";
        } else if (talvenor::JsonTooDeep(body.data(), body.data() + body.size())) {
          bad = true;
          bad_reason = "request body nested too deeply";
        } else if (!talvenor::JsonParse(body, &v) || !v.isObject()) {
          bad = true;
          bad_reason = "request body is not a JSON object";
        } else {
          std::string().swap(body);  // parsed once; the text goes
          // "params" holds the handler's parameters as they are (a parameter
          // may be called "version" or "api"); other members route. Members
          // move: the parsed body is not copied.
          for (auto it = v.begin(); it != v.end(); ++it) {
            std::string n = it.name();
            if (n == "params" && it->isObject())
              json_params = std::move(*it);
            else
              fields[std::move(n)] = std::move(*it);
          }
        }
      } else if (!body.empty()) {
        if (field_count + FormFieldCount(body) > lim.max_form_fields) {
          bad = true;
          bad_reason = "more than " + std::to_string(lim.max_form_fields) + " fields";
        } else {
          httplib::Params ps;
          httplib::detail::parse_query_text(body, ps);
          for (const auto& [k, val] : ps) {
            if (!admit_field(val)) break;
            fields[k] = FieldValue(val, k, &in.param_text);
          }
        }
      }
    }
  }

  if (!handed && !built) build_in();

  Outgoing out;
  if (bad) {
    // A body read only in part leaves the connection out of step.
    res.set_header("Connection", "close");
    if (scope) scope->CloseAfter();
    res.status = 200;  // the body reader may have set its own status
    talvenor::Log(LOG_NOTICE, "%s:%d request from %s:%d refused: %s", "server.cc", __LINE__,
                  in.remote_addr.c_str(), in.remote_port, bad_reason.c_str());
    out.envelope = bad_code == kErrBadRequest || bad_code == kErrUploadNoRoom
                       ? Err(bad_code, bad_reason)
                       : Err(bad_code);
  } else if (handed) {
    out = std::move(streamed_out);
    if (stopped_by_answer) {
      // The rest of the body stays unread.
      res.set_header("Connection", "close");
      if (scope) scope->CloseAfter();
    }
  } else {
    Handle(in, &out);
  }
  LogRelayedFailure(in, out);
  upload.Clean();

  if (!out.set_cookie.empty()) res.set_header("Set-Cookie", out.set_cookie);
  if (!out.raw) {
    // A worker's text is the body as it is (moved, not copied).
    res.body = out.body.empty() ? talvenor::JsonToString(out.envelope) : std::move(out.body);
    res.set_header("Content-Type", "application/json");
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

void ApiServer::LogClusterOffMemberTls(const std::string& remote_addr) {
  // The credential itself is never logged.
  talvenor::Log(LOG_WARNING, "%s:%d cluster credential refused from %s: %s", "server.cc", __LINE__,
                remote_addr.c_str(), kClusterOffMemberTls);
}

int ApiServer::PreAuthorize(const httplib::Request& req) {
  HttpFront::Scope* scope = HttpFront::Current();
  if (scope && scope->caller_checked) return scope->caller_code;
  int code = 0;
  Identity who;
  std::string sid;
  RequestHeads local;
  const RequestHeads& heads = HeadsOf(req, &local);
  bool cluster = heads.cluster != nullptr;
  if (cluster) {
    // The cluster credential counts only on a member's verified TLS
    // connection; elsewhere it is refused unchecked.
    if (scope == nullptr || scope->member_peer.empty()) {
      LogClusterOffMemberTls(req.remote_addr);
      code = kErrPermission;
    } else {
      code = auth_.CheckClusterKey(*heads.cluster) ? 0 : kErrPermission;
    }
  } else {
    sid = RequestHeads::Text(heads.sid);
    if (sid.empty()) sid = CookieValue(RequestHeads::Text(heads.cookie), "id");
    if (sid.empty() && req.has_param("_sid")) sid = req.get_param_value("_sid");
    if (sid.empty())
      code = kErrNotLoggedIn;
    else
      code = auth_.CheckSession(sid, &who, req.remote_addr) == kAuthOk ? 0 : kErrSessionInvalid;
  }
  if (scope) {
    if (code == 0) scope->Known();
    scope->caller_checked = true;
    scope->caller_code = code;
    scope->caller_by_cluster = cluster;
    scope->caller_sid = sid;
    scope->caller_user = who.user;
    scope->caller_admin = who.admin;
  }
  return code;
}

void ApiServer::Handle(Incoming& in, Outgoing* out) {
  Json::Value view(Json::objectValue);
  view["api"] = in.api;
  view["version"] = in.version;
  view["method"] = in.method;
  int budget = 200;
  view["params"] = Preview(in.params, &budget);
  std::string shown = talvenor::RedactedText(view);
  if (shown.size() > 2048) shown = shown.substr(0, 2048) + "...";
  talvenor::Log(LOG_INFO, "%s:%d request from %s:%d%s%s%s %s", "server.cc", __LINE__,
                in.remote_addr.c_str(), in.remote_port, in.request_id.empty() ? "" : " (request ",
                in.request_id.c_str(), in.request_id.empty() ? "" : ")", shown.c_str());

  if (in.api.empty() || in.method.empty()) {
    out->envelope = Err(kErrNoSuchApi, "api and method are required");
    return;
  }
  if (in.api == "ULVO.API.Info") {
    if (in.version == 1 && in.method == "query")
      Info(in, out);
    else if (in.version == 1 && in.method == "certificate")
      Certificate(out);
    else
      out->envelope = Err(kErrNoSuchApi);
    return;
  }
  if (in.api == "ULVO.API.Auth" && in.version == 1 && in.method == "login") {
    Login(in, out);
    return;
  }

  Identity who;
  if (ULVO::OpenToAnyone(in.api, in.version, in.method)) {
    // Served as no user: the handler answers the same to anyone.
    if (!Serves(in.api, in.version, in.method)) {
      out->envelope = Err(kErrNoSuchApi);
      return;
    }
    ToWorker(in, who, out);
    return;
  }
  if (int code = Caller(in, &who); code != 0) {
    Json::Value why;
    if (in.has_cluster_key && in.member_peer.empty()) why["reason"] = kClusterOffMemberTls;
    out->envelope = Err(code, why);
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
  // The same decision as for a call made inside a worker (APIRunner::Exec).
  if (int code = ULVO::AuthorizeCall(in.api, who.user, who.admin); code != 0) {
    out->envelope = Err(code);
    return;
  }
  if (in.api == "ULVO.API.Task") {
    Task(in, who, out);
    return;
  }
  if (!Serves(in.api, in.version, in.method)) {
    out->envelope = Err(kErrNoSuchApi);
    return;
  }
  ToWorker(in, who, out);
}

int ApiServer::Caller(const Incoming& in, Identity* who) {
  int code = CheckCaller(in, who);
  // A known caller's connection no longer waits among strangers.
  if (code == 0)
    if (HttpFront::Scope* scope = HttpFront::Current()) scope->Known();
  return code;
}

int ApiServer::CheckCaller(const Incoming& in, Identity* who) {
  // The pre-routing check of this same request already knows the caller
  // named by the same credential or session id.
  const HttpFront::Scope* pre = in.checked && in.checked->caller_checked ? in.checked : nullptr;
  if (in.has_cluster_key) {
    if (in.member_peer.empty()) {
      if (!(pre && pre->caller_by_cluster)) LogClusterOffMemberTls(in.remote_addr);
      return kErrPermission;
    }
    bool known = pre && pre->caller_by_cluster ? pre->caller_code == 0
                                               : auth_.CheckClusterKey(in.cluster_key);
    if (!known) {
      talvenor::Log(LOG_WARNING, "%s:%d cluster credential refused from %s", "server.cc", __LINE__,
                    in.remote_addr.c_str());
      return kErrPermission;
    }
    who->user = "admin";
    who->admin = true;
    who->cluster = true;
    return 0;
  }
  if (in.sid.empty()) return kErrNotLoggedIn;
  if (pre && !pre->caller_by_cluster && pre->caller_sid == in.sid) {
    if (pre->caller_code != 0) return kErrSessionInvalid;
    who->user = pre->caller_user;
    who->admin = pre->caller_admin;
    return 0;
  }
  return auth_.CheckSession(in.sid, who, in.remote_addr) == kAuthOk ? 0 : kErrSessionInvalid;
}

int ApiServer::UploadGate(const Incoming& in) {
  if (in.api.empty() || in.method.empty()) return kErrNoSuchApi;
  Identity who;
  if (int code = Caller(in, &who); code != 0) return code;
  // The same decision as the handler's call would meet (Handle).
  if (int code = ULVO::AuthorizeCall(in.api, who.user, who.admin); code != 0) return code;
  // Only a method that a module serves takes a file (the front's own APIs
  // take none).
  if (apis_.count(std::make_tuple(in.api, in.version, in.method)) == 0) return kErrNoSuchApi;
  return 0;
}

void ApiServer::Login(const Incoming& in, Outgoing* out) {
  std::string account, passwd, otp;
  if (!ParamText(in, "account", &account) || !ParamText(in, "passwd", &passwd)) {
    out->envelope = Err(kErrBadAccount, "account and passwd are required");
    return;
  }
  const Json::Value& o = in.params["otp_code"];
  if (!ParamText(in, "otp_code", &otp) && o.isInt64() && o.asInt64() >= 0 &&
      o.asInt64() < 1000000) {
    // A code sent as a JSON number loses its leading zeros; put them back.
    char buf[16];
    snprintf(buf, sizeof(buf), "%06lld", static_cast<long long>(o.asInt64()));
    otp = buf;
  }
  std::string sid;
  long long retry_after = 0;
  // Auth logs the outcome (a burst of failures once).
  int rc = auth_.Login(account, passwd, otp, in.remote_addr, &sid, &retry_after);
  if (rc == kErrLoginThrottled) {
    Json::Value errors(Json::objectValue);
    errors["reason"] = "too many failed logins; try again later";
    errors["retry_after"] = static_cast<Json::Int64>(retry_after);
    out->envelope = Err(rc, errors);
    return;
  }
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

void ApiServer::Certificate(Outgoing* out) {
  Json::Value data(Json::objectValue);
  data["https"] = https_ != nullptr;
  data["fingerprint_sha256"] = https_fingerprint_;
  out->envelope = Ok(data);
}

void ApiServer::Task(const Incoming& in, const Identity& who, Outgoing* out) {
  // Served by the framework library, with the owner check that calls made
  // inside a worker get too.
  out->envelope = ULVO::TaskApiCall(in.version, in.method, in.params, who.user, who.admin);
}

void ApiServer::ToWorker(Incoming& in, const Identity& who, Outgoing* out) {
  // The request as APIRequest::ToJson writes it, built in place: the
  // parameters move into the message rather than being copied, so the front
  // holds one parsed form of a request. The worker matches the field texts
  // against them (APIRequest::FromJson).
  Json::Value msg(Json::objectValue);
  Json::Value& request = msg["request"];
  request = Json::Value(Json::objectValue);
  request["api"] = in.api;
  request["version"] = in.version;
  request["method"] = in.method;
  request["params"] = std::move(in.params);
  request["user"] = who.user;
  request["is_admin"] = who.admin;
  request["upload"] = in.upload;
  Json::Value& env = request["env"];
  env = Json::Value(Json::objectValue);
  env["REMOTE_ADDR"] = in.remote_addr;
  env["REMOTE_PORT"] = std::to_string(in.remote_port);
  env["CONTENT_LENGTH"] = std::to_string(in.content_length);
  if (in.https) env["HTTPS"] = "on";
  env["AUTH_TYPE"] = who.cluster ? "cluster" : "session";
  if (in.upload && !in.upload_info.isNull()) request["upload_info"] = in.upload_info;
  if (!in.param_text.empty()) request["param_text"] = in.param_text;
  Answer reply;
  int fd = -1;
  auto side = [this, &who, stream = in.stream](const Json::Value& ask) {
    if (ask.get("op", "").asString() == "upload_wait") return UploadWaitSide(stream);
    return SessionSide(ask, who);
  };
  std::string failure;
  if (!pool_.Call(msg, &reply, &fd, side, &failure)) {
    out->envelope = Err(kErrWorker, failure.empty() ? "worker failed" : failure);
    return;
  }
  // The worker checked the envelope's shape and wrote its text; what goes to
  // the client is still one JSON object (a cheap look at its ends) or the
  // download's head, else the worker failed.
  bool raw = reply.well_formed && reply.raw;
  Json::Value download;
  bool sound = reply.well_formed &&
               (raw ? reply.download.empty() || (talvenor::JsonParse(reply.download, &download) &&
                                                 download.isObject())
                    : EnvelopeText(reply.body));
  if (!sound) {
    out->envelope = Err(kErrWorker, "worker failed");
  } else if (raw) {
    out->raw = true;
    out->fd = fd;
    out->download = std::move(download);
    return;
  } else {
    // The text moves on as the answer's body: it is not parsed here.
    out->body = std::move(reply.body);
  }
  if (fd >= 0) ::close(fd);
}

Json::Value ApiServer::UploadWaitSide(const std::shared_ptr<UploadStream>& stream) {
  Json::Value answer(Json::objectValue);
  if (!stream) {
    answer["code"] = ULVO::kErrUploadNoFile;
    return answer;
  }
  std::unique_lock<std::mutex> lk(stream->mu);
  stream->cv.wait(lk, [&] { return stream->done; });
  answer["code"] = stream->code;
  if (stream->code == 0) answer["info"] = stream->info;
  return answer;
}

Json::Value ApiServer::SessionSide(const Json::Value& ask, const Identity& who) {
  Json::Value answer(Json::objectValue);
  answer["code"] = kErrWorker;
  std::string op = ask.get("op", "").asString();
  if (op.rfind("store_", 0) == 0) return SessionStoreSide(auth_, ask, who);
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
