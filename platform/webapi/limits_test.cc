// The front's bounds on requests and connections, against a real apihost on
// loopback: body and field limits (answered 120, connection closed), memory
// that stays near the limits, slow peers that neither stall others nor stay
// for ever, a handler that never returns, connection caps, and a short load
// with slow and oversized requests mixed in.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "request_limits.h"
#include "talvenor/json_util.h"
#include "testing/apihost_fixture.h"
#include "worker_pool.h"

namespace {

using talvenor::testing::AnswerCode;
using talvenor::testing::ApiHost;
using talvenor::testing::ApiHostOptions;
using talvenor::testing::JsonObject;
using Clock = std::chrono::steady_clock;

const char* kBobPassword = "Bob-Secret-Pass-77";

// ---- raw HTTP over loopback -------------------------------------------------

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends until done or the peer stops taking bytes.
bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads up to `n` bytes arriving before `deadline`: bytes read, 0 at the end
// of the stream, -1 on an error or at the deadline.
ssize_t RecvBefore(int fd, char* buf, size_t n, Clock::time_point deadline) {
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    ssize_t got = ::recv(fd, buf, n, 0);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

// True when the peer ends the connection within `ms` (bytes on the way are
// dropped).
bool ClosedWithin(int fd, int ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  char buf[65536];
  while (true) {
    ssize_t r = RecvBefore(fd, buf, sizeof(buf), deadline);
    if (r == 0) return true;
    if (r < 0) return errno == ECONNRESET;
  }
}

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
  Json::Value json;
  bool closed = false;  // the server ended the connection after answering
};

// Reads one answer (head, then a Content-Length body) within `ms`.
bool ReadAnswer(int fd, Answer* a, int ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  std::string in;
  char buf[65536];
  size_t head_end;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t r = RecvBefore(fd, buf, sizeof(buf), deadline);
    if (r <= 0) return false;
    in.append(buf, static_cast<size_t>(r));
  }
  std::string head = in.substr(0, head_end);
  if (sscanf(head.c_str(), "HTTP/1.%*d %d", &a->status) != 1) return false;
  size_t length = 0;
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) length = atol(line.c_str() + 15);
  }
  a->body = in.substr(head_end + 4);
  while (a->body.size() < length) {
    ssize_t r = RecvBefore(fd, buf, sizeof(buf), deadline);
    if (r <= 0) return false;
    a->body.append(buf, static_cast<size_t>(r));
  }
  talvenor::JsonParse(a->body, &a->json);
  return true;
}

// Sends `request` (from a second thread, so that an early answer is read
// while a large body is still going out) and reads the answer; then notes
// whether the server closes the connection within `close_ms`.
Answer Exchange(int port, const std::string& request, int close_ms = 2000) {
  Answer a;
  int fd = Connect(port);
  if (fd < 0) return a;
  std::thread sender([&] { SendAll(fd, request); });
  if (ReadAnswer(fd, &a, 60000) && close_ms > 0) a.closed = ClosedWithin(fd, close_ms);
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  return a;
}

std::string Request(const std::string& method, const std::string& path,
                    const std::vector<std::string>& headers, const std::string& body,
                    bool with_length = true) {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  if (with_length) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

std::string JsonCall(const std::string& method, const std::string& params_text,
                     const std::string& sid = "") {
  std::string body = "{\"api\":\"ULVO.LimitTest\",\"version\":1,\"method\":\"" + method +
                     "\",\"params\":" + params_text + "}";
  std::vector<std::string> h = {"Content-Type: application/json"};
  if (!sid.empty()) h.push_back("X-Talvenor-Sid: " + sid);
  return Request("POST", "/webapi/entry.cgi", h, body);
}

std::string ZerosArray(size_t bytes) {
  std::string s = "[";
  while (s.size() + 2 < bytes) s += "0,";
  return s + "0]";
}

struct Part {
  std::string name;
  std::string filename;  // empty: a text field
  std::string content;
};

constexpr char kUploadPath[] = "/webapi/entry.cgi?api=ULVO.Test&version=1&method=upload";

// A multipart body of `parts` in their order.
std::string MultipartBody(const std::vector<Part>& parts, const std::string& b) {
  std::string body;
  for (const auto& p : parts) {
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
    body += "\r\n";
    if (!p.filename.empty()) body += "Content-Type: application/octet-stream\r\n";
    body += "\r\n" + p.content + "\r\n";
  }
  return body + "--" + b + "--\r\n";
}

std::string Multipart(const std::vector<Part>& parts, const std::string& sid,
                      const std::string& path = kUploadPath) {
  const std::string b = "talvenorlimitboundary";
  std::vector<std::string> h = {"Content-Type: multipart/form-data; boundary=" + b};
  if (!sid.empty()) h.push_back("X-Talvenor-Sid: " + sid);
  return Request("POST", path, h, MultipartBody(parts, b));
}

// Tells whether anything was made in a folder (inotify) since the last look.
class MadeWatch {
 public:
  explicit MadeWatch(const std::string& dir) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~MadeWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Made() {
    char buf[4096];
    bool any = false;
    while (fd_ >= 0 && ::read(fd_, buf, sizeof(buf)) > 0) any = true;
    return any;
  }

 private:
  int fd_ = -1;
};

// ---- processes --------------------------------------------------------------

long StatusKb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  size_t n = strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':')
      return atol(line.c_str() + n + 1);
  return -1;
}

std::set<pid_t> DirectChildren(pid_t parent) {
  std::set<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    // getline, not a stream iterator: a process that ends during the read
    // fails the read instead of throwing.
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string text;
    if (!std::getline(in, text)) continue;
    size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent &&
        state != 'Z')
      out.insert(pid);
  }
  closedir(d);
  return out;
}

// apihost's workers (live).
std::set<pid_t> Children(pid_t parent) {
  return talvenor::testing::ApiHostWorkers(parent, DirectChildren);
}

// Starts a host with the limit test module (and the framework's test module
// for uploads) and user bob.
void StartHost(ApiHost* host, std::map<std::string, std::string> settings, int workers = 2,
               std::map<std::string, std::string> env = {}) {
  ApiHostOptions opt;
  opt.modules = {WEBAPI_LIMIT_TEST_MODULE, WEBAPI_TEST_MODULE};
  opt.workers = workers;
  opt.settings = std::move(settings);
  opt.env = std::move(env);
  std::string err;
  ASSERT_TRUE(host->Start(opt, &err)) << err;
  ASSERT_TRUE(host->AddUser("bob", kBobPassword, false, &err)) << err;
}

// A GET or POST with libcurl and a bound on the whole exchange (over TLS
// without a peer check when `tls`).
talvenor::testing::HttpResult Curl(int port, const std::string& path,
                                   const std::string* form_body = nullptr,
                                   const std::vector<std::string>& headers = {}, bool tls = false) {
  talvenor::testing::HttpResult r;
  CURL* c = curl_easy_init();
  std::string url =
      std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  if (form_body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form_body->c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form_body->size()));
  }
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) -> size_t {
        static_cast<std::string*>(u)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK)
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  else
    r.error = curl_easy_strerror(rc);
  if (list) curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

int EnvelopeCode(const std::string& body) {
  Json::Value v;
  if (!talvenor::JsonParse(body, &v)) return -1;
  return AnswerCode(v);
}

// ---- pure checks ------------------------------------------------------------

TEST(RequestLimitChecks, ValueBoundsFieldCountsAndUploadNames) {
  using apihost::JsonValueBound;
  EXPECT_EQ(JsonValueBound("{}"), 2u);
  EXPECT_EQ(JsonValueBound("[0,0,0]"), 4u);
  EXPECT_EQ(JsonValueBound("{\"a\":\"x,[{y\\\",z\"}"), 2u);  // inside a string: not counted
  EXPECT_GE(JsonValueBound(ZerosArray(1000)), 500u);

  EXPECT_EQ(apihost::FormFieldCount(""), 0u);
  EXPECT_EQ(apihost::FormFieldCount("a=1&b=2&&c"), 3u);
  EXPECT_EQ(apihost::FormFieldCount("&&&"), 0u);

  struct Case {
    const char* client;
    const char* base;  // nullptr: refused
  } cases[] = {
      {"x.txt", "x.txt"},
      {"../../x.txt", "x.txt"},
      {"..\\..\\x.txt", "x.txt"},
      {"a b.ova", "a b.ova"},
      {".hidden", ".hidden"},
      {"..", nullptr},
      {".", nullptr},
      {"a/..", nullptr},
      {"dir/", nullptr},
      {"a\\.", nullptr},
      {"", nullptr},
      {"bad\x01name", nullptr},
  };
  for (const auto& c : cases) {
    std::string base;
    bool ok = apihost::SafeUploadName(c.client, &base);
    EXPECT_EQ(ok, c.base != nullptr) << c.client;
    if (ok && c.base) {
      EXPECT_EQ(base, c.base) << c.client;
    }
  }
  std::string base;
  EXPECT_FALSE(apihost::SafeUploadName(std::string(256, 'n'), &base));
  EXPECT_TRUE(apihost::SafeUploadName(std::string(255, 'n'), &base));
}

// ---- bodies and fields ------------------------------------------------------

class BodyLimitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = new ApiHost();
    StartHost(host_, {{"max_body", "262144"},
                      {"max_anon_body", "8192"},
                      {"max_json_values", "5000"},
                      {"max_form_fields", "20"},
                      {"max_form_field", "4096"},
                      {"max_upload_files", "2"},
                      {"max_upload_file", "65536"}});
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(host_ && !host_->admin_sid().empty()); }

  // The request is answered 120 and its connection closed; the host goes on.
  static void ExpectRefused(const std::string& what, const std::string& request, int code = 120) {
    Answer a = Exchange(host_->port(), request);
    EXPECT_EQ(a.status, 200) << what;
    EXPECT_EQ(AnswerCode(a.json), code) << what << ": " << a.body;
    EXPECT_TRUE(a.closed) << what;
    Answer ok = Exchange(host_->port(), JsonCall("size", "{}", host_->admin_sid()), 0);
    EXPECT_TRUE(ok.json["success"].asBool()) << what << ", then: " << ok.body;
  }

  static ApiHost* host_;
};

ApiHost* BodyLimitsTest::host_ = nullptr;

TEST_F(BodyLimitsTest, KnownCallersGetTheBodyLimitOthersALoginsWorth) {
  std::string sid = host_->admin_sid();
  // Within the limits.
  Answer a = Exchange(host_->port(),
                      JsonCall("size", "{\"blob\":\"" + std::string(100000, 'x') + "\"}", sid));
  EXPECT_TRUE(a.json["success"].asBool()) << a.body;
  EXPECT_EQ(a.json["data"]["blob"].asUInt64(), 100000u);
  EXPECT_FALSE(a.closed);
  std::string login =
      "api=ULVO.API.Auth&version=1&method=login&account=bob&passwd=" + std::string(kBobPassword);
  a = Exchange(host_->port(), Request("POST", "/webapi/entry.cgi",
                                      {"Content-Type: application/x-www-form-urlencoded"}, login));
  EXPECT_TRUE(a.json["success"].asBool()) << a.body;

  // A caller known only from its body (a "_sid" member) is not known before it.
  ExpectRefused("anonymous 16 KiB body", JsonCall("size", "{\"_sid\":\"" + sid + "\",\"blob\":\"" +
                                                              std::string(16384, 'x') + "\"}"));
  ExpectRefused("wrong session, 16 KiB body",
                JsonCall("size", "{\"blob\":\"" + std::string(16384, 'x') + "\"}",
                         "0123456789abcdef0123456789abcdef"));
  ExpectRefused("known caller, 300 KiB body",
                JsonCall("size", "{\"blob\":\"" + std::string(300000, 'x') + "\"}", sid));
  // Without a length the limit holds while the body is read.
  std::string big =
      "{\"api\":\"ULVO.LimitTest\",\"version\":1,\"method\":\"size\",\"params\":{"
      "\"blob\":\"" +
      std::string(300000, 'x') + "\"}}";
  std::string chunked;
  for (size_t i = 0; i < big.size(); i += 4096) {
    std::string piece = big.substr(i, 4096);
    char len[32];
    snprintf(len, sizeof(len), "%zx\r\n", piece.size());
    chunked += len + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  ExpectRefused("known caller, 300 KiB chunked",
                Request("POST", "/webapi/entry.cgi",
                        {"Content-Type: application/json", "X-Talvenor-Sid: " + sid,
                         "Transfer-Encoding: chunked"},
                        chunked, false));
}

TEST_F(BodyLimitsTest, MalformedAndOverlyComplexBodies) {
  std::string sid = host_->admin_sid();
  std::string form = "Content-Type: application/x-www-form-urlencoded";
  std::string deep = std::string(200, '[') + std::string(200, ']');
  std::string deeper = std::string(5000, '[') + std::string(5000, ']');
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"too many JSON values", JsonCall("size", "{\"a\":" + ZerosArray(20000) + "}", sid)},
      {"nested too deeply", JsonCall("size", "{\"a\":" + deep + "}", sid)},
      {"nested far too deeply", JsonCall("size", "{\"a\":" + deeper + "}", sid)},
      {"not JSON", Request("POST", "/webapi/entry.cgi", {"Content-Type: application/json"}, "{")},
      {"too many form fields",
       Request("POST", "/webapi/entry.cgi", {form, "X-Talvenor-Sid: " + sid},
               "api=ULVO.LimitTest&version=1&method=size&a=1&b=2&c=3&d=4&e=5&f=6&g=7&h=8&i=9&j="
               "10&k=11&l=12&m=13&n=14&o=15&p=16&q=17&r=18&s=19")},
      {"too many values in form fields",
       Request("POST", "/webapi/entry.cgi", {form, "X-Talvenor-Sid: " + sid},
               "api=ULVO.LimitTest&version=1&method=size&a=" + ZerosArray(20000))},
      {"deep form field", Request("POST", "/webapi/entry.cgi", {form, "X-Talvenor-Sid: " + sid},
                                  "api=ULVO.LimitTest&version=1&method=size&a=" + deeper)},
      {"deep query field",
       Request("GET", "/webapi/entry.cgi?api=ULVO.LimitTest&version=1&method=size&a=" + deep,
               {"X-Talvenor-Sid: " + sid}, "", false)},
      {"GET with a body", Request("GET", "/webapi/entry.cgi", {}, "api=ULVO.API.Info")},
      {"bad length", "POST /webapi/entry.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 12a\r\n\r\n"},
      {"two lengths",
       "POST /webapi/entry.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: "
       "3\r\n\r\n{}"},
      {"length and chunked",
       "POST /webapi/entry.cgi HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\nTransfer-Encoding: "
       "chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
      {"unknown transfer coding",
       "POST /webapi/entry.cgi HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"compressed body", Request("POST", "/webapi/entry.cgi",
                                  {"Content-Type: application/json", "Content-Encoding: gzip",
                                   "X-Talvenor-Sid: " + sid},
                                  "\x1f\x8b")},
  };
  for (const auto& c : cases) ExpectRefused(c.what, c.request);

  // A head past its 64 KiB ends its connection (with httplib's 400 when the
  // peer still reads it); the host goes on.
  std::string huge = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 4000; ++i)
    huge += "X-Pad-" + std::to_string(i) + ": " + std::string(100, 'p') + "\r\n";
  Answer h = Exchange(host_->port(), huge + "\r\n");
  EXPECT_NE(h.status, 200);
  EXPECT_EQ(Curl(host_->port(), "/healthz").status, 200);
}

TEST_F(BodyLimitsTest, UploadLimitsAndFileNames) {
  std::string sid = host_->admin_sid();
  std::string upload_dir = host_->root() + "/var/run/talvenor/upload";
  auto stored = [&] {
    size_t n = 0;
    DIR* d = opendir(upload_dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
      if (e->d_name[0] != '.') ++n;
    if (d) closedir(d);
    return n;
  };
  // Within the limits, with a client name that carries folders.
  Answer a = Exchange(host_->port(), Multipart({{"note", "", "hi"},
                                                {"file", "..\\..\\x.txt", "content"},
                                                {"more", "b/c.bin", std::string(65536, 'z')}},
                                               sid));
  ASSERT_TRUE(a.json["success"].asBool()) << a.body;
  EXPECT_EQ(a.json["data"]["file"]["name"].asString(), "x.txt");
  EXPECT_EQ(a.json["data"]["content"].asString(), "content");
  EXPECT_EQ(a.json["data"]["fields"]["note"].asString(), "hi");

  std::vector<Part> many_fields;
  for (int i = 0; i < 21; ++i) many_fields.push_back({"f" + std::to_string(i), "", "v"});
  struct Case {
    const char* what;
    std::vector<Part> parts;
  } cases[] = {
      {"name ..", {{"file", "..", "x"}}},
      {"name .", {{"file", ".", "x"}}},
      {"name a/..", {{"file", "a/..", "x"}}},
      {"name dir/", {{"file", "dir/", "x"}}},
      {"three files", {{"a", "1", "x"}, {"b", "2", "x"}, {"c", "3", "x"}}},
      {"file over the limit", {{"a", "1", std::string(65537, 'x')}}},
      {"field over the limit", {{"note", "", std::string(4097, 'x')}}},
      {"too many fields", many_fields},
  };
  for (const auto& c : cases) {
    ExpectRefused(c.what, Multipart(c.parts, sid));
    EXPECT_EQ(stored(), 0u) << c.what;
  }
  // Nothing is stored for a caller not known before the body.
  ExpectRefused("anonymous upload", Multipart({{"file", "x.txt", "x"}}, ""), 119);
  EXPECT_EQ(stored(), 0u);
}

// A file part is stored only once its request's api and method are known
// (from the query string or the text fields before it) and its caller may
// call that method of a module: any other upload is refused before anything
// of it is stored, without waiting for the rest of its body.
TEST_F(BodyLimitsTest, UploadsAreCheckedBeforeTheirFileIsStored) {
  const std::string admin = host_->admin_sid();
  const std::string bob = host_->Login("bob", kBobPassword);
  ASSERT_FALSE(bob.empty());
  MadeWatch watch(host_->root() + "/var/run/talvenor/upload");
  ASSERT_TRUE(watch.ok());
  const std::string file(60000, 'f');
  const std::string entry = "/webapi/entry.cgi";
  const std::string q = entry + "?";

  // The fields first, as a form sends them: stored and handed over.
  Answer a = Exchange(host_->port(), Multipart({{"api", "", "ULVO.Test"},
                                                {"version", "", "1"},
                                                {"method", "", "upload"},
                                                {"file", "a.bin", file}},
                                               bob, entry));
  ASSERT_TRUE(a.json["success"].asBool()) << a.body.substr(0, 300);
  EXPECT_EQ(a.json["data"]["content"].asString(), file);
  EXPECT_TRUE(watch.Made());

  const std::vector<Part> file_first = {{"file", "a.bin", file},
                                        {"api", "", "ULVO.Test"},
                                        {"version", "", "1"},
                                        {"method", "", "upload"}};
  const std::vector<Part> only_file = {{"file", "a.bin", file}};
  struct Case {
    const char* what;
    std::string path;
    std::vector<Part> parts;
    std::string sid;
    int code;
  } cases[] = {
      {"file before the fields", entry, file_first, admin, 120},
      {"no method", q + "api=ULVO.Test&version=1", only_file, admin, 120},
      {"administrators' API", q + "api=ULVO.QXC.Utils&version=1&method=upload", only_file, bob,
       105},
      {"no such method", q + "api=ULVO.Test&version=1&method=nosuch", only_file, bob, 101},
      {"no such version", q + "api=ULVO.Test&version=9&method=upload", only_file, admin, 101},
      {"the front's own API", q + "api=ULVO.API.Auth&version=1&method=logout", only_file, bob,
       101},
  };
  for (const auto& c : cases) {
    ExpectRefused(c.what, Multipart(c.parts, c.sid, c.path), c.code);
    EXPECT_FALSE(watch.Made()) << c.what;
  }

  // The answer comes while most of the refused file is still unsent.
  std::string whole = Multipart(file_first, admin, entry);
  int fd = Connect(host_->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, whole.substr(0, whole.size() - 50000)));
  Answer early;
  EXPECT_TRUE(ReadAnswer(fd, &early, 10000));
  EXPECT_EQ(AnswerCode(early.json), 120) << early.body;
  EXPECT_TRUE(ClosedWithin(fd, 5000));
  ::close(fd);
  EXPECT_FALSE(watch.Made());
}

// An upload is stored only while the upload folder's file system holds the
// rest of its declared body and the reserve (`upload_reserve`); one that
// does not fit, before or while it is stored, is answered 121 and leaves
// nothing behind. The folder is a 16 MiB tmpfs in apihost's own mount
// namespace.
TEST(UploadRoom, UploadsThatDoNotFitAreRefusedAndLeaveNothing) {
  char tmpl[] = "/tmp/apihost-room.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  ::chmod(root.c_str(), 0755);
  const std::string upload = root + "/var/run/talvenor/upload";
  ASSERT_EQ(system(("mkdir -p '" + upload + "'").c_str()), 0);
  ApiHost host;
  ApiHostOptions opt;
  opt.root = root;
  opt.modules = {WEBAPI_TEST_MODULE};
  opt.settings = {{"upload_reserve", "1048576"}};
  opt.command_prefix = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                        "mount -t tmpfs -o size=16m,mode=0755 tmpfs \"$0\" && exec \"$@\"",
                        upload};
  std::string err;
  ASSERT_TRUE(host.Start(opt, &err)) << err;
  // The folder as apihost sees it.
  const std::string seen = "/proc/" + std::to_string(host.pid()) + "/root" + upload;
  auto entries = [&] {
    std::vector<std::string> names;
    DIR* d = opendir(seen.c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    if (d) closedir(d);
    return names;
  };
  const std::string sid = host.admin_sid();
  const std::string b = "roomboundary";
  auto upload_of = [&](size_t bytes) {
    std::string body =
        MultipartBody({{"note", "", "n"}, {"file", "big.bin", std::string(bytes, 'r')}}, b);
    return Request("POST", kUploadPath,
                   {"Content-Type: multipart/form-data; boundary=" + b, "X-Talvenor-Sid: " + sid},
                   body);
  };

  // 8 MiB fits beside the reserve.
  Answer a = Exchange(host.port(), upload_of(8u << 20));
  ASSERT_TRUE(a.json["success"].asBool()) << a.body.substr(0, 300);
  EXPECT_EQ(a.json["data"]["file"]["size"].asUInt64(), 8u << 20);
  EXPECT_TRUE(entries().empty());

  // 20 MiB declared: refused at once, nothing stored.
  std::string big = upload_of(20u << 20);
  int fd = Connect(host.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, big.substr(0, 1u << 20)));
  Answer refused;
  EXPECT_TRUE(ReadAnswer(fd, &refused, 10000));
  EXPECT_EQ(AnswerCode(refused.json), 121) << refused.body;
  EXPECT_TRUE(ClosedWithin(fd, 5000));
  ::close(fd);
  EXPECT_TRUE(entries().empty());

  // The room goes while a file arrives: the receive ends, the part stored
  // so far is removed.
  std::string eight = upload_of(8u << 20);
  fd = Connect(host.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, eight.substr(0, 2u << 20)));
  auto until = Clock::now() + std::chrono::seconds(20);
  while (entries().empty() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(entries().size(), 1u);
  {
    std::ofstream filler(seen + "/filler", std::ios::binary);
    filler << std::string(12u << 20, 'z');
  }
  std::thread rest([&] { SendAll(fd, eight.substr(2u << 20)); });
  Answer cut;
  EXPECT_TRUE(ReadAnswer(fd, &cut, 30000));
  EXPECT_EQ(AnswerCode(cut.json), 121) << cut.body;
  ::shutdown(fd, SHUT_RDWR);
  rest.join();
  ::close(fd);
  EXPECT_EQ(entries(), std::vector<std::string>{"filler"});
  host.Stop();
  ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
}

// ---- memory -----------------------------------------------------------------

// What the front and its workers hold at their peak stays within a few times
// the limits whatever the bodies (before, 16 MiB of zeros made GBs).
TEST(RequestMemory, PeakStaysNearTheLimits) {
  // The sanitizer's quarantine would keep every freed block resident.
  std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  ApiHost host;
  StartHost(&host, {{"max_body", "2097152"}, {"max_json_values", "50000"}}, 2,
            {{"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0"}});
  if (::testing::Test::HasFatalFailure()) return;
  std::string sid = host.admin_sid();
  // Warm up every worker.
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(Exchange(host.port(), JsonCall("size", "{}", sid)).json["success"].asBool());
  std::set<pid_t> workers = Children(host.pid());
  ASSERT_EQ(workers.size(), 2u);
  long front_before = StatusKb(host.pid(), "VmHWM");
  std::map<pid_t, long> worker_before;
  for (pid_t w : workers) worker_before[w] = StatusKb(w, "VmHWM");

  std::string zeros =
      "{\"api\":\"ULVO.LimitTest\",\"version\":1,\"method\":\"size\",\"params\":{"
      "\"a\":" +
      ZerosArray(16u << 20) + "}}";
  std::string chunked;
  for (size_t i = 0; i < zeros.size(); i += 65536) {
    std::string piece = zeros.substr(i, 65536);
    char len[32];
    snprintf(len, sizeof(len), "%zx\r\n", piece.size());
    chunked += len + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  std::string json = "Content-Type: application/json";
  std::string as_admin = "X-Talvenor-Sid: " + sid;
  EXPECT_EQ(
      AnswerCode(Exchange(host.port(), Request("POST", "/webapi/entry.cgi", {json}, zeros)).json),
      120);
  EXPECT_EQ(AnswerCode(
                Exchange(host.port(), Request("POST", "/webapi/entry.cgi", {json, as_admin}, zeros))
                    .json),
            120);
  EXPECT_EQ(AnswerCode(Exchange(host.port(), Request("POST", "/webapi/entry.cgi",
                                                     {json, as_admin, "Transfer-Encoding: chunked"},
                                                     chunked, false))
                           .json),
            120);
  EXPECT_EQ(
      AnswerCode(Exchange(host.port(),
                          JsonCall("size", "{\"a\":" + ZerosArray((2u << 20) - 200) + "}", sid))
                     .json),
      120);
  // The largest requests the limits let through reach the handler whole.
  std::string many = ZerosArray(90000);
  Answer a = Exchange(host.port(), JsonCall("size", "{\"a\":" + many + "}", sid));
  EXPECT_TRUE(a.json["success"].asBool()) << a.body.substr(0, 200);
  EXPECT_EQ(a.json["data"]["values"].asInt64(), std::count(many.begin(), many.end(), '0') + 2);
  a = Exchange(host.port(),
               JsonCall("size", "{\"blob\":\"" + std::string((2u << 20) - 200, 'b') + "\"}", sid));
  EXPECT_TRUE(a.json["success"].asBool()) << a.body.substr(0, 200);

  long front_growth = StatusKb(host.pid(), "VmHWM") - front_before;
  EXPECT_LT(front_growth, 48 * 1024) << "front VmHWM grew by " << front_growth << " kB";
  for (pid_t w : Children(host.pid())) {
    long base = worker_before.count(w) ? worker_before[w] : 0;
    long growth = StatusKb(w, "VmHWM") - base;
    EXPECT_LT(growth, 64 * 1024) << "worker " << w << " VmHWM grew by " << growth << " kB";
  }
}

// ---- slow peers ---------------------------------------------------------------

// Peers that send half a request and wait hold only their own connections:
// every other caller is served meanwhile.
TEST(SlowPeers, DoNotStallOtherCallers) {
  ApiHost host;
  // Long enough that nothing below is served because the slow peers were cut.
  StartHost(&host, {{"request_timeout", "600"}, {"read_timeout", "600"}});
  if (::testing::Test::HasFatalFailure()) return;
  std::vector<int> slow;
  for (int i = 0; i < 64; ++i) {
    int fd = Connect(host.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, i % 2 ? "POST /webapi/entry.cgi HT"
                                  : "POST /webapi/entry.cgi HTTP/1.1\r\nHost: x\r\nContent-Le"));
    slow.push_back(fd);
  }
  auto health = Curl(host.port(), "/healthz");
  EXPECT_EQ(health.status, 200) << health.error;
  EXPECT_EQ(health.body, "ok\n");
  std::string login =
      "api=ULVO.API.Auth&version=1&method=login&account=bob&passwd=" + std::string(kBobPassword);
  auto l = Curl(host.port(), "/webapi/entry.cgi", &login);
  EXPECT_EQ(EnvelopeCode(l.body), 0) << l.error << l.body;
  auto info = Curl(host.port(), "/webapi/query.cgi?api=ULVO.API.Info&version=1&method=query");
  EXPECT_EQ(EnvelopeCode(info.body), 0) << info.error << info.body;
  Answer a = Exchange(host.port(), JsonCall("size", "{}", host.admin_sid()));
  EXPECT_TRUE(a.json["success"].asBool()) << a.body;
  for (int fd : slow) ::close(fd);
}

// Each request's head must arrive within request_timeout of its first byte
// and its body at body_min_rate, however the bytes are spread; an idle kept
// connection ends after keep_alive_timeout.
TEST(SlowPeers, AreCutAtTheirDeadlines) {
  ApiHost host;
  StartHost(&host, {{"request_timeout", "2"},
                    {"keep_alive_timeout", "1"},
                    {"read_timeout", "3"},
                    {"body_min_rate", "2000"}});
  if (::testing::Test::HasFatalFailure()) return;

  // Connected, silent.
  int idle = Connect(host.port());
  EXPECT_TRUE(ClosedWithin(idle, 30000));
  ::close(idle);

  // Trickles: a byte every 200 ms would take a minute for the text; the
  // server ends the connection long before.
  auto trickle = [&](const std::string& head, const std::string& text) {
    int fd = Connect(host.port());
    if (!SendAll(fd, head)) {
      ::close(fd);
      return true;
    }
    bool cut = false;
    for (size_t i = 0; i < text.size() && !cut; ++i) {
      cut = !SendAll(fd, text.substr(i, 1));
      pollfd p{fd, POLLIN, 0};
      if (!cut && ::poll(&p, 1, 200) > 0) cut = ClosedWithin(fd, 100);
    }
    ::close(fd);
    return cut;
  };
  EXPECT_TRUE(trickle("", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(300, 'p')))
      << "a trickled head was never cut";
  std::string body =
      "{\"api\":\"ULVO.LimitTest\",\"version\":1,\"method\":\"size\",\"params\":{"
      "\"blob\":\"" +
      std::string(300, 'b') + "\"}}";
  EXPECT_TRUE(trickle(
      "POST /webapi/entry.cgi HTTP/1.1\r\nHost: x\r\nContent-Type: "
      "application/json\r\nX-Talvenor-Sid: " +
          host.admin_sid() + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
      body))
      << "a trickled body was never cut";

  // A kept connection that goes quiet after its answer.
  int kept = Connect(host.port());
  Answer a;
  ASSERT_TRUE(SendAll(kept, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(ReadAnswer(kept, &a, 30000));
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(ClosedWithin(kept, 30000));
  ::close(kept);
  EXPECT_EQ(Curl(host.port(), "/healthz").status, 200);
}

// The same bounds hold over TLS: a peer that never completes its handshake
// is cut, bodies are read and limited through the encrypted stream.
TEST(SlowPeers, TlsHandshakeDeadlineAndBodyLimits) {
  ApiHost host;
  ApiHostOptions opt;
  opt.modules = {WEBAPI_LIMIT_TEST_MODULE};
  opt.workers = 1;
  opt.https = true;
  opt.settings = {{"request_timeout", "2"}, {"max_anon_body", "4096"}};
  std::string err;
  ASSERT_TRUE(host.Start(opt, &err)) << err;
  int silent = Connect(host.https_port());
  EXPECT_TRUE(ClosedWithin(silent, 30000));
  ::close(silent);
  std::vector<std::string> json = {"Content-Type: application/json",
                                   "X-Talvenor-Sid: " + host.admin_sid()};
  std::string ok =
      "{\"api\":\"ULVO.LimitTest\",\"version\":1,\"method\":\"size\","
      "\"params\":{\"blob\":\"" +
      std::string(100000, 'x') + "\"}}";
  auto r = Curl(host.https_port(), "/webapi/entry.cgi", &ok, json, true);
  Json::Value v;
  ASSERT_TRUE(talvenor::JsonParse(r.body, &v)) << r.error << r.body;
  EXPECT_EQ(v["data"]["blob"].asInt(), 100000) << r.body;
  r = Curl(host.https_port(), "/webapi/entry.cgi", &ok, {"Content-Type: application/json"}, true);
  EXPECT_EQ(EnvelopeCode(r.body), 120) << r.error << r.body;
  EXPECT_EQ(Curl(host.https_port(), "/healthz", nullptr, {}, true).body, "ok\n");
}

// ---- handlers that never return -------------------------------------------------

TEST(HandlerBound, EndsTheWorkerAndAnswers100) {
  ApiHost host;
  StartHost(&host, {{"handler_timeout", "3"}});
  if (::testing::Test::HasFatalFailure()) return;
  std::set<pid_t> before = Children(host.pid());
  ASSERT_EQ(before.size(), 2u);
  Json::Value hung;
  std::thread caller([&] { hung = host.Call("ULVO.LimitTest", 1, "hang"); });
  // The other worker serves meanwhile.
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(host.Call("ULVO.LimitTest", 1, "size")["success"].asBool());
  caller.join();
  EXPECT_EQ(AnswerCode(hung), 100) << hung;
  EXPECT_EQ(hung["error"]["errors"].asString(), "request took too long");
  std::set<pid_t> after = Children(host.pid());
  EXPECT_EQ(after.size(), 2u);
  EXPECT_NE(after, before);  // the hung worker was replaced
  std::set<int> served;
  for (int i = 0; i < 6; ++i) {
    Json::Value s = host.Call("ULVO.LimitTest", 1, "size");
    EXPECT_TRUE(s["success"].asBool()) << s;
    served.insert(s["data"]["pid"].asInt());
  }
  for (int pid : served) EXPECT_TRUE(after.count(pid)) << pid;
}

// A worker killed while it serves a request: its caller is answered at once
// (not at the time-out) and the pool is whole again.
TEST(HandlerBound, WorkerKilledWhileServingIsAnsweredAndReplaced) {
  ApiHost host;
  StartHost(&host, {{"handler_timeout", "300"}});
  if (::testing::Test::HasFatalFailure()) return;
  std::set<pid_t> before = Children(host.pid());
  ASSERT_EQ(before.size(), 2u);
  Json::Value hung;
  auto start = std::chrono::steady_clock::now();
  std::thread caller([&] { hung = host.Call("ULVO.LimitTest", 1, "hang"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The other worker answers meanwhile: the one that does not holds the call.
  std::set<pid_t> holders = before;
  for (int i = 0; i < 3; ++i) {
    Json::Value s = host.Call("ULVO.LimitTest", 1, "size");
    EXPECT_TRUE(s["success"].asBool()) << s;
    holders.erase(s["data"]["pid"].asInt());
  }
  ASSERT_EQ(holders.size(), 1u);
  pid_t holder = *holders.begin();
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(AnswerCode(hung), 100) << hung;
  EXPECT_EQ(hung["error"]["errors"].asString(), "worker failed");
  std::set<pid_t> after;
  for (int i = 0; i < 200; ++i) {
    after = Children(host.pid());
    if (after.size() == 2u && !after.count(holder)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(after.size(), 2u);
  EXPECT_FALSE(after.count(holder));
  for (int i = 0; i < 6; ++i) {
    Json::Value s = host.Call("ULVO.LimitTest", 1, "size");
    EXPECT_TRUE(s["success"].asBool()) << s;
    EXPECT_TRUE(after.count(s["data"]["pid"].asInt())) << s;
  }
}

// ---- the worker pool itself -----------------------------------------------------

Json::Value LimitRequest(const char* method) {
  Json::Value m(Json::objectValue);
  m["request"]["api"] = "ULVO.LimitTest";
  m["request"]["version"] = 1;
  m["request"]["method"] = method;
  m["request"]["params"] = Json::Value(Json::objectValue);
  m["request"]["user"] = "admin";
  m["request"]["is_admin"] = true;
  return m;
}

// Stop while one call is served and others wait in the queue: every one of
// them returns false, the workers are ended and reaped, and later calls
// return false at once.
TEST(WorkerPoolStop, EndsServedAndQueuedCalls) {
  apihost::WorkerPool pool;
  apihost::WorkerPool::Options o;
  o.exe = WEBAPI_APIHOST;
  o.modules = {WEBAPI_LIMIT_TEST_MODULE};
  o.user = "";  // the test's own ids
  o.count = 1;
  std::string err;
  ASSERT_TRUE(pool.Start(o, &err)) << err;
  apihost::Answer a;
  int fd = -1;
  ASSERT_TRUE(pool.Call(LimitRequest("size"), &a, &fd));
  EXPECT_NE(a.body.find("\"success\":true"), std::string::npos) << a.body;
  std::vector<pid_t> pids = pool.Pids();
  ASSERT_EQ(pids.size(), 1u);
  std::atomic<int> succeeded{0};
  std::vector<std::thread> calls;
  auto call = [&](const char* method) {
    apihost::Answer r;
    int f = -1;
    if (pool.Call(LimitRequest(method), &r, &f)) ++succeeded;
    if (f >= 0) close(f);
  };
  calls.emplace_back(call, "hang");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 3; ++i) calls.emplace_back(call, "size");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  pool.Stop();
  for (auto& t : calls) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(succeeded.load(), 0);
  EXPECT_TRUE(pool.Pids().empty());
  EXPECT_NE(::kill(pids[0], 0), 0);  // ended and reaped
  EXPECT_FALSE(pool.Call(LimitRequest("size"), &a, &fd));
}

// Workers are forked by the workers' template, which loaded the modules
// once; they serve as workers started with exec do. With the template gone,
// a worker that ends is replaced by one started with exec, and the pool
// serves on.
TEST(WorkerPoolTemplate, ForksWorkersAndFallsBackToExecWithoutIt) {
  apihost::WorkerPool pool;
  apihost::WorkerPool::Options o;
  o.exe = WEBAPI_APIHOST;
  o.modules = {WEBAPI_LIMIT_TEST_MODULE};
  o.user = "";
  o.count = 2;
  std::string err;
  ASSERT_TRUE(pool.Start(o, &err)) << err;
  auto parent_of = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    size_t close = text.rfind(')');
    char state = 0;
    int ppid = 0;
    if (close == std::string::npos ||
        sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2)
      return -1;
    return ppid;
  };
  std::set<pid_t> direct = DirectChildren(getpid());
  ASSERT_EQ(direct.size(), 1u) << "the template alone is this process's child";
  const pid_t tmpl = *direct.begin();
  std::vector<pid_t> pids = pool.Pids();
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t pid : pids) EXPECT_EQ(parent_of(pid), tmpl) << pid;
  for (int i = 0; i < 3; ++i) {
    apihost::Answer a;
    int fd = -1;
    ASSERT_TRUE(pool.Call(LimitRequest("size"), &a, &fd)) << i;
    Json::Value v;
    ASSERT_TRUE(talvenor::JsonParse(a.body, &v)) << a.body;
    pid_t server = v["data"]["pid"].asInt();
    EXPECT_TRUE(server == pids[0] || server == pids[1]) << "served by a forked worker: " << server;
  }

  ASSERT_EQ(::kill(tmpl, SIGKILL), 0);
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  pid_t fresh = 0;
  for (int i = 0; i < 600 && fresh == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (pid_t pid : pool.Pids())
      if (pid != pids[0] && pid != pids[1]) fresh = pid;
  }
  ASSERT_NE(fresh, 0) << "the ended worker was not replaced";
  EXPECT_EQ(parent_of(fresh), getpid()) << "started with exec";
  for (int i = 0; i < 4; ++i) {
    apihost::Answer a;
    int fd = -1;
    EXPECT_TRUE(pool.Call(LimitRequest("size"), &a, &fd)) << i;
    if (fd >= 0) close(fd);
  }
  pool.Stop();
  EXPECT_TRUE(pool.Pids().empty());
  EXPECT_NE(::kill(fresh, 0), 0);  // ended and reaped
  EXPECT_NE(::kill(tmpl, 0), 0);   // reaped
}

// Three workers: two wait on the queue, one is a spare. While both of the
// first are held by hung calls, calls are still served (by the spare, woken
// for them), and Stop ends the spare too, whether it sleeps or serves.
TEST(WorkerPoolSpares, ServeWhileTheOthersAreHeldAndEndAtStop) {
  apihost::WorkerPool pool;
  apihost::WorkerPool::Options o;
  o.exe = WEBAPI_APIHOST;
  o.modules = {WEBAPI_LIMIT_TEST_MODULE};
  o.user = "";
  o.count = 3;
  std::string err;
  ASSERT_TRUE(pool.Start(o, &err)) << err;
  std::vector<pid_t> pids = pool.Pids();
  ASSERT_EQ(pids.size(), 3u);
  std::vector<std::thread> hung;
  for (int i = 0; i < 2; ++i)
    hung.emplace_back([&] {
      apihost::Answer r;
      int f = -1;
      (void)pool.Call(LimitRequest("hang"), &r, &f);
      if (f >= 0) close(f);
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::set<int> servers;
  // Woken for each call, not at its once-a-second look.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    apihost::Answer a;
    int fd = -1;
    ASSERT_TRUE(pool.Call(LimitRequest("size"), &a, &fd)) << i;
    Json::Value v;
    ASSERT_TRUE(talvenor::JsonParse(a.body, &v)) << a.body;
    servers.insert(v["data"]["pid"].asInt());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // One worker served them all: the two others are held.
  EXPECT_EQ(servers.size(), 1u);
  pool.Stop();
  for (auto& t : hung) t.join();
  EXPECT_TRUE(pool.Pids().empty());
  for (pid_t pid : pids) EXPECT_NE(::kill(pid, 0), 0) << pid;  // ended and reaped
}

// ---- connection caps ------------------------------------------------------------

TEST(ConnectionCaps, RefuseBeyondTheCapAndRecover) {
  ApiHost host;
  StartHost(&host, {{"max_connections", "16"}, {"max_connections_per_addr", "4"}});
  if (::testing::Test::HasFatalFailure()) return;
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(Connect(host.port()));
    ASSERT_GE(held.back(), 0);
  }
  // Wait until the front has taken all four.
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    Answer a = Exchange(host.port(), "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    refused = a.status == 503;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(refused);
  for (int fd : held) ::close(fd);
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    served = Curl(host.port(), "/healthz").status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served);
}

// Idle connections of a stranger from many addresses of two networks take
// only the places of callers not known yet: a caller with a valid session
// and a newcomer's login are still served (the stranger's oldest
// connections make way), where the open connections alone fill the front.
TEST(ConnectionCaps, StrangersOfManyAddressesLeaveRoomForOthers) {
  ApiHost host;
  StartHost(&host, {{"max_connections", "16"},
                    {"max_waiting_per_addr", "2"},
                    {"max_waiting_per_net", "8"}});
  if (::testing::Test::HasFatalFailure()) return;
  std::vector<int> idle;
  for (int net : {9, 10})
    for (int a = 1; a <= 8; ++a)
      for (int i = 0; i < 2; ++i) {
        const std::string from = "127.0." + std::to_string(net) + "." + std::to_string(a);
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in src{}, dst{};
        src.sin_family = dst.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &src.sin_addr);
        dst.sin_port = htons(static_cast<uint16_t>(host.port()));
        dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)), 0) << from;
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)), 0) << from;
        idle.push_back(fd);
      }
  Answer known = Exchange(host.port(), JsonCall("size", "{}", host.admin_sid()), 0);
  EXPECT_TRUE(known.json["success"].asBool()) << known.status << " " << known.body;
  std::string login =
      "api=ULVO.API.Auth&version=1&method=login&account=bob&passwd=" + std::string(kBobPassword);
  Answer in = Exchange(host.port(), Request("POST", "/webapi/entry.cgi",
                                            {"Content-Type: application/x-www-form-urlencoded"},
                                            login));
  EXPECT_TRUE(in.json["success"].asBool()) << in.status << " " << in.body;
  for (int fd : idle) ::close(fd);
}

// ---- load ---------------------------------------------------------------------

// 64 clients, a few rounds each: every well-formed request is answered while
// slow and oversized requests come and go among them.
TEST(FrontLoad, WellFormedRequestsAreAllAnswered) {
  ApiHost host;
  StartHost(&host,
            {{"request_timeout", "3"},
             {"max_body", "65536"},
             {"max_anon_body", "4096"},
             {"max_connections_per_addr", "0"}},
            4);
  if (::testing::Test::HasFatalFailure()) return;
  const int kClients = 64, kRounds = 3;
  std::string sid = host.admin_sid();
  std::atomic<int> answered{0}, refused{0};
  std::vector<std::string> failures;
  std::mutex mu;
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> lk(mu);
    failures.push_back(what);
  };
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::vector<int> slow;
      for (int r = 0; r < kRounds; ++r) {
        if (c % 4 == 0) {  // a peer that stops in the middle of its request line
          int fd = Connect(host.port());
          if (fd >= 0 && SendAll(fd, "POST /webapi/entry.cgi HTTP/1.1\r\nHo")) slow.push_back(fd);
        }
        if (c % 3 == 0) {  // oversized, anonymous and known
          Answer o = Exchange(host.port(),
                              JsonCall("size", "{\"blob\":\"" + std::string(8192, 'o') + "\"}"));
          Answer k = Exchange(
              host.port(), JsonCall("size", "{\"blob\":\"" + std::string(70000, 'o') + "\"}", sid));
          if (AnswerCode(o.json) == 120 && AnswerCode(k.json) == 120)
            ++refused;
          else
            fail("oversized not refused: " + o.body + " / " + k.body);
        }
        std::string what;
        bool ok = false;
        switch ((c + r) % 4) {
          case 0: {
            auto h = Curl(host.port(), "/healthz");
            what = "healthz " + h.error;
            ok = h.status == 200 && h.body == "ok\n";
            break;
          }
          case 1: {  // a form body from a caller not known
            std::string form = "api=ULVO.API.Info&version=1&method=query&query=ULVO.API.Auth";
            auto l = Curl(host.port(), "/webapi/entry.cgi", &form);
            what = "info form " + l.error + l.body;
            ok = EnvelopeCode(l.body) == 0;
            break;
          }
          case 2: {
            Answer a = Exchange(host.port(),
                                JsonCall("size", "{\"n\":" + std::to_string(c) + "}", sid), 0);
            what = "size " + a.body;
            ok = a.json["success"].asBool() && a.json["data"]["members"].asInt() == 1;
            break;
          }
          default: {
            auto i =
                Curl(host.port(), "/webapi/query.cgi?api=ULVO.API.Info&version=1&method=query");
            what = "info " + i.error + i.body;
            ok = EnvelopeCode(i.body) == 0;
          }
        }
        if (ok)
          ++answered;
        else
          fail(what);
      }
      for (int fd : slow) ::close(fd);
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(answered.load(), kClients * kRounds);
  EXPECT_EQ(refused.load(), ((kClients + 2) / 3) * kRounds);
  EXPECT_EQ(Curl(host.port(), "/healthz").status, 200);
}

}  // namespace
