// The front's guest image methods on three harness hosts A, B, C (real etcd,
// apihost, HTTP between the hosts). Repositories: R_A on A's btrfs
// "/volume1", R_B on B's btrfs "/volume1", R_B2 on B's "/volume2", R_C on
// C's "/volume1". A small HTTP server inside A's namespace stands in for
// both update servers; its answers per path come from a script file.
// Users on A: admin, "adv" (advanced), "joe".
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Guest/guest_image.h"
#include "harness/front_fixture.h"
#include "harness/harness.h"
#include "qxc/store/dashboard.h"
#include "qxc/services/service.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "testing/btrfs_image.h"

namespace {

using talvenor::test::Auth;
using talvenor::test::CallResult;
using talvenor::test::Cluster;
using talvenor::test::ClusterOptions;
namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;
namespace fs = std::filesystem;

constexpr const char* kApi = "ULVO.Talvenor.Guest.Image";
constexpr const char* kPassword = talvenor::test::kUserPassword;
constexpr int A = 0, B = 1, C = 2;
// Both update server addresses set up in SetUpTestSuite point to this port on loopback, and Serve
// binds it there. UseServers, Srv and Serve have to agree on it.
constexpr int kSrvPort = 8088;
constexpr int kDeadPort = 8099;  // nothing listens there
// R_B sorts before R_B2, so image records list them in that order.
const std::string kRA = "1a0d7a52-6c1e-4f0a-9d1b-2a7c5e8f9a01";
const std::string kRB = "2b0d7a52-6c1e-4f0a-9d1b-2a7c5e8f9a02";
const std::string kRB2 = "2c0d7a52-6c1e-4f0a-9d1b-2a7c5e8f9a03";
const std::string kRC = "3d0d7a52-6c1e-4f0a-9d1b-2a7c5e8f9a04";
const std::string kGuest = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A file that cannot be opened gives an empty string and no error, so a check against "" holds for
// a missing file as well as for an empty one.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is flushed and closed at the end of its statement, so the data is on file
// before the mode changes. The explicit chmod makes the final mode independent of the process
// umask. Old content is replaced as a whole.
void WriteAll(const std::string& path, const std::string& data, int mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  chmod(path.c_str(), mode);
}

// Counts overlapping hits too, because the search resumes one character after the last hit: "aa"
// is found twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// An ISO 9660 image as far as the file check looks: "CD001" at byte 32769.
std::string IsoBytes(size_t size) {
  // The size must be at least 32774 (32769 + 5) for the result to keep that length. A smaller
  // string would grow, or throw from replace once it is shorter than 32769. The tests choose
  // different sizes to tell the files apart afterwards.
  std::string s(size, '\0');
  s.replace(32769, 5, "CD001");
  return s;
}

// ---- the update-server stand-in ----
//
// Script {"gen": n, "routes": {"<path>": [step, ...]}}: the k-th request of a
// path (query ignored) gets step k (the last one repeats); counters restart
// when "gen" changes. A step: "status", "location", "body" or "file",
// "chunked" (body in two chunks), "delay" (seconds before answering). Every
// request line goes to the request log.
void ServeOne(int fd, const std::string& script_path, const std::string& log_path,
              std::map<std::string, int>& counts, int& gen) {
  // Reads up to the blank line that ends the request headers. The 65536 bound stops a client that
  // never sends one. A request body is not interpreted, since the routes depend on the path alone.
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    // A peer that closes early gets no answer and leaves no line in the request log, so the log
    // holds just requests whose headers were taken in.
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  std::istringstream line(req.substr(0, req.find("\r\n")));
  std::string method, target;
  line >> method >> target;
  // Logged before the step is chosen and before its delay, so a test sees the request even when
  // the client gives up waiting. Append mode writes at the current end, which is the start again
  // after Script empties the log.
  std::ofstream(log_path, std::ios::app) << method << " " << target << "\n";
  // The script is read afresh for each request, so a test can change the routes while the server
  // process keeps running.
  Json::Value script;
  talvenor::JsonFromFile(script_path, &script);
  if (script["gen"].asInt() != gen) {
    gen = script["gen"].asInt();
    counts.clear();
  }
  const std::string path = target.substr(0, target.find('?'));
  const Json::Value& steps = script["routes"][path];
  Json::Value step;
  if (steps.isArray() && !steps.empty()) {
    // With the four steps of PatchRoutes, requests 0, 1 and 2 get the 503s and request 3 the
    // redirection. Request 4 gives min(4, 3) = 3, the redirection again.
    int k = counts[path]++;
    step = steps[std::min<int>(k, static_cast<int>(steps.size()) - 1)];
  } else {
    step["status"] = 404;
  }
  // Connections are served one after another, so a delay holds back every other client of the
  // server as well.
  if (step["delay"].asInt() > 0) ::sleep(step["delay"].asUInt());
  std::string body = step["file"].isString() ? ReadAll(step["file"].asString())
                                             : step["body"].asString();
  // A step that names just a body or a file is answered with 200.
  int status = step.get("status", 200).asInt();
  // ServeOne answers one request per connection and then returns to Serve, which closes it. The
  // header tells the client not to send a second request on it.
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n";
  if (step["location"].isString()) head += "Location: " + step["location"].asString() + "\r\n";
  const bool chunked = step["chunked"].asBool();
  if (chunked)
    head += "Transfer-Encoding: chunked\r\n\r\n";
  else
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // write may take less than it was given, so the rest is sent in further rounds. A client that
  // hung up makes write fail, which ends the sending without ending the server, as Serve ignores
  // SIGPIPE.
  auto put = [&](const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t w = ::write(fd, s.data() + done, s.size() - done);
      if (w <= 0) return;
      done += static_cast<size_t>(w);
    }
  };
  put(head);
  // A HEAD answer keeps the Content-Length of the body it describes but carries no body bytes.
  if (method == "HEAD") return;
  if (chunked) {
    // A chunked body needs at least two characters. With fewer, the first half is empty and would
    // go out as a chunk of size 0, which marks the end of a chunked body.
    size_t half = body.size() / 2;
    for (const std::string& part : {body.substr(0, half), body.substr(half)}) {
      std::ostringstream c;
      // Chunk sizes are written in hexadecimal without a prefix: a part of 26 bytes is announced
      // as "1a".
      c << std::hex << part.size() << "\r\n";
      put(c.str() + part + "\r\n");
    }
    put("0\r\n\r\n");
  } else {
    put(body);
  }
}

// Runs until it is killed; the one return is 1, when the port cannot be bound or listened on.
// Counters and generation live in this process, so a test resets them through the script file and
// not by a call.
int Serve(const std::string& script_path, const std::string& log_path) {
  // A download cut short by the client, such as the one over the size bound, would otherwise kill
  // the server at its next write and break the tests that follow.
  signal(SIGPIPE, SIG_IGN);
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Lets the port be bound again while connections of an earlier run still linger in TIME_WAIT.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kSrvPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(s, 16) != 0) return 1;
  std::map<std::string, int> counts;
  // Script numbers its generations from 1, so the first scripted request differs from -1 and
  // starts with fresh counters.
  int gen = -1;
  for (;;) {
    int fd = ::accept(s, nullptr, nullptr);
    if (fd < 0) continue;
    ServeOne(fd, script_path, log_path, counts, gen);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}

// libcurl hands over the body in pieces and aborts the transfer when the returned count differs
// from the size it passed, so the full size is returned.
size_t Collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// A multipart upload_and_create to A's front: fields first, then the file.
Json::Value PostUpload(const std::string& addr, const std::string& sid,
                       const std::vector<std::pair<std::string, std::string>>& fields,
                       const std::string& content, long rate) {
  // Blocks until the whole body is sent and answered. The callers run it in a child inside A. A
  // rate above 0 caps the sending speed in bytes per second; 0 leaves it unlimited.
  CURL* c = curl_easy_init();
  if (!c) return Json::Value();
  curl_mime* mime = curl_mime_init(c);
  for (const auto& [k, v] : fields) {
    curl_mimepart* p = curl_mime_addpart(mime);
    curl_mime_name(p, k.c_str());
    curl_mime_data(p, v.data(), v.size());
  }
  curl_mimepart* f = curl_mime_addpart(mime);
  curl_mime_name(f, "file");
  // The image's file in the repository carries this name, which the upload test looks for at the
  // end.
  curl_mime_filename(f, "up.iso");
  curl_mime_data(f, content.data(), content.size());
  std::string url = "http://" + addr +
                    ":5000/webapi/entry.cgi?api=ULVO.Talvenor.Guest.Image&version=1&method=upload_and_create";
  curl_slist* headers = curl_slist_append(nullptr, ("X-Talvenor-Sid: " + sid).c_str());
  // The empty value removes the Expect header that libcurl adds to large posts, so the body is
  // sent without waiting for a 100 Continue answer.
  headers = curl_slist_append(headers, "Expect:");
  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  if (rate > 0) curl_easy_setopt(c, CURLOPT_MAX_SEND_SPEED_LARGE, (curl_off_t)rate);
  CURLcode rc = curl_easy_perform(c);
  // The header list and the mime parts are used by the transfer, so they may be freed only after
  // curl_easy_perform has returned.
  curl_slist_free_all(headers);
  curl_mime_free(mime);
  curl_easy_cleanup(c);
  Json::Value v;
  // A failed transfer or an answer that is no JSON becomes an object with the curl code and the
  // raw text. It has no "success", so the caller's check fails and prints the cause.
  if (rc != CURLE_OK || !talvenor::JsonParse(body, &v)) {
    v = Json::Value();
    v["curl"] = static_cast<int>(rc);
    v["raw"] = body;
  }
  return v;
}

// One cluster, one set of volumes and one update server serve every test of the suite. Records,
// images and log lines of one test are still there for the next, so a test has to put back the
// settings it changes, and exact log counts include what ran earlier.
class FrontGuestImage : public talvenor::test::FrontSuite<FrontGuestImage> {
 public:
  static constexpr bool kClearFaultsAroundEachTest = true;

 protected:
  static void SetUpTestSuite() {
    ClusterOptions o = talvenor::test::FrontOptions(3);
    o.modules.push_back("libnxofront.so");
    if (!Start(o) || !talvenor::test::SwitchHostsOn(*c_, &error_)) return;
    std::string err;
    // 192ull << 20 is 201326592 bytes, 192 MiB. It has to hold the images that the tests leave on
    // the volume, among them the 30 MiB upload.
    vol_a_ = talvenor::testing::BtrfsImage::Create(Root(A) + "/volume1", 192ull << 20, &err);
    if (!vol_a_) return Fail("btrfs A: " + err);
    vol_b_ = talvenor::testing::BtrfsImage::Create(Root(B) + "/volume1", 192ull << 20, &err);
    if (!vol_b_) return Fail("btrfs B: " + err);
    // B's second volume and C's volume are plain directories, so the tests cover repositories on
    // btrfs and on an ordinary folder.
    fs::create_directories(Root(B) + "/volume2");
    fs::create_directories(Root(C) + "/volume1");
    struct R {
      std::string id;
      int host;
      const char* volume;
      const char* name;
    } repos[] = {{kRA, A, "/volume1", "ra"},
                 {kRB, B, "/volume1", "rb"},
                 {kRB2, B, "/volume2", "rb2"},
                 {kRC, C, "/volume1", "rc"}};
    for (const auto& r : repos) {
      Json::Value repo = talvenor::test::RepoRecord(r.id, c_->host(r.host).host_id, r.volume, r.name);
      // All records are written from A, since the store is shared by the hosts. Each repository
      // gets its object and its state "online"; the child reports success as 0 and either failed
      // write as 1.
      int rc = c_->RunIn(A, [&] {
        DB::Dashboard d(DB::DashCate::Repository, r.id);
        return d.Set(repo, K::object) == 0 && d.Set(std::string("online"), K::state) == 0 ? 0 : 1;
      });
      if (rc != 0) return Fail("repository record");
    }
    const std::string root = Root(A);
    if (!talvenor::test::AddUsers(*c_, A, {"adv", "joe"}, kPassword, &error_)) return;
    // Only adv gets this step. joe stays an ordinary user, which is why the refusals with 409 are
    // asked for in his name.
    talvenor::test::WriteAdvancedUser(*c_, A, "adv");
    // Their accounts on the host: a user's files are opened with her ids.
    std::ofstream(root + "/etc/passwd", std::ios::app) << "adv:x:1030:100::/home/adv:/bin/sh\n"
                                                       << "joe:x:1031:100::/home/joe:/bin/sh\n";
    // A shared folder "share" on A's volume, readable by adv.
    fs::create_directories(root + "/volume1/share");
    WriteAll(root + "/etc/talvenor/shares.json", R"({"share": {"read": ["adv"]}})", 0600);
    // The update servers: the stand-in in A's namespace.
    UseServers("http://127.0.0.1:" + std::to_string(kSrvPort) + "/u/",
               "http://127.0.0.1:" + std::to_string(kSrvPort) + "/t/");
    // The script file must exist before the server starts. This first one has no routes, so every
    // path answers 404 until a test sets its own.
    Script(Json::Value(Json::objectValue));
    const std::string script = ScriptPath(), log = RequestLog();
    server_ = c_->SpawnIn(A, [script, log] { return Serve(script, log); });
    if (server_ <= 0) return Fail("update server");
  }
  // The order matters: the server is killed and reaped while the cluster object still exists, then
  // the cluster goes down, and the volumes are released last because the hosts work on them until
  // then.
  static void TearDownTestSuite() {
    if (server_ > 0) {
      ::kill(server_, SIGKILL);
      c_->WaitChild(server_);
    }
    FrontSuite::TearDownTestSuite();
    vol_a_.reset();
    vol_b_.reset();
  }

  static std::string Root(int i) { return c_->host(i).root; }
  static std::string ScriptPath() { return Root(A) + "/srv/script.json"; }
  static std::string RequestLog() { return Root(A) + "/srv/requests.log"; }
  // Both addresses must end in a slash, because the request path is appended to them: ".../u/"
  // becomes ".../u/autoupdate/genPatchLinkByPkg.php". Each file is rewritten whole, so this also
  // clears any other key a test has put there.
  static void UseServers(const std::string& update, const std::string& uty) {
    WriteAll(Root(A) + "/etc.defaults/ulvoinfo.conf", "update_server=\"" + update + "\"\n");
    WriteAll(Root(A) + "/usr/ulvo/etc/qxc/qxcinfo.conf", "utyupdate_server=\"" + uty + "\"\n");
  }
  // Replaces the server's routes (counters restart); clears the request log.
  static void Script(const Json::Value& routes) {
    // Shared by the whole suite and raised on each call, so no two scripts have the same number
    // and the server drops its counters each time, even when the routes are the same.
    static int gen = 0;
    Json::Value s;
    s["gen"] = ++gen;
    s["routes"] = routes;
    WriteAll(ScriptPath(), talvenor::JsonToString(s));
    WriteAll(RequestLog(), "");
  }
  // Without a location the key is left out, and the server then sends no Location header.
  static Json::Value Step(int status, const std::string& location = "") {
    Json::Value s;
    s["status"] = status;
    if (!location.empty()) s["location"] = location;
    return s;
  }
  static std::string Srv(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(kSrvPort) + path;
  }
  static const char* PatchPath() { return "/u/autoupdate/genPatchLinkByPkg.php"; }
  // The patch link answers three 503s, then a redirection to the file.
  static Json::Value PatchRoutes(const std::string& file_name, const std::string& file) {
    // file is the full path that the server reads, file_name the last part of the URL. The file
    // route has a single step, which repeats, so the file can be fetched any number of times. Call
    // Script again before a second download if the three 503s are wanted again.
    Json::Value r;
    for (int i = 0; i < 3; ++i) r[PatchPath()].append(Step(503));
    r[PatchPath()].append(Step(302, Srv("/files/" + file_name)));
    Json::Value f = Step(200);
    f["file"] = file;
    r["/files/" + file_name].append(f);
    return r;
  }

  static void Faults(int i, const Json::Value& v) { talvenor::test::WriteFaults(*c_, i, v); }
  static void ClearFaults() { talvenor::test::ClearAllFaults(*c_); }

  // The session of `user` on A, logged in on first use ("" while its login
  // fails).
  static std::string Login(const std::string& user) {
    // The reference points into the map, so a session stored here is kept for the rest of the
    // suite. After a failed login it stays empty and the next call tries again.
    std::string& sid = sids_[user];
    if (!sid.empty()) return sid;
    CallResult r = talvenor::test::Login(*c_, A, user,
                                         user == "admin" ? c_->admin_password() : kPassword);
    if (r.success()) sid = r.data()["sid"].asString();
    return sid;
  }
  static CallResult As(const std::string& user, const std::string& method,
                       const Json::Value& params, int version = 2,
                       const std::string& api = kApi) {
    // Calls of admin use the harness's own administrator access; other users go through a
    // logged-in session. A test that needs a raw session id for admin, such as the upload, calls
    // Login itself.
    if (user == "admin") return c_->Call(A, api, version, method, params, Auth::kAdmin, 120);
    return talvenor::test::CallWithSid(*c_, A, Login(user), api, version, method, params);
  }
  // Follows a task of A to its end: {"views": distinct views, "last"}.
  static Json::Value Follow(const std::string& user, const std::string& task_id) {
    return talvenor::test::FollowTask(
        [&](const Json::Value& p) { return As(user, "status", p, 1, "ULVO.API.Task"); }, task_id,
        6000);
  }
  static Json::Value StartAndFollow(const std::string& user, const std::string& method,
                                    const Json::Value& p, int version = 2) {
    // When the call itself is refused there is no task to follow. The result then has "start" and
    // no "last", so an expected code compared with t["last"] reads 0 and the failure message shows
    // the refusal.
    CallResult r = As(user, method, p, version);
    if (!r.success()) {
      Json::Value out;
      out["start"] = r.body;
      return out;
    }
    return Follow(user, r.data()["task_id"].asString());
  }

  static Json::Value LogLines() { return talvenor::test::ClusterLogLines(*c_, A); }
  // Counts over all log lines so far, not just those of the current test. An exact count therefore
  // needs a text that earlier tests cannot have logged, or has to include their lines.
  static int Logged(int priority, const std::string& text) {
    return talvenor::test::CountLogged(*c_, A, priority, text);
  }

  // The name is looked up in a child inside A, and the child's memory is not shared with the test,
  // so the result travels back as JSON.
  static std::string HostName(int i) {
    Json::Value out;
    c_->RunInJson(
        A,
        [&] {
          std::string n;
          UlvoQXC::Utils::GetHostNameById(c_->host(i).host_id, n);
          return Json::Value(n);
        },
        &out);
    return out.asString();
  }
  static Json::Value Image(const std::string& id) {
    return talvenor::test::GetRecord(*c_, A, DB::DashCate::Image, id);
  }
  // Writes the guest straight to the store; no guest is really started. The image is in the first
  // ISO slot and the second is "unmounted". Calling it again overwrites the same record, which is
  // how the tests switch the guest between running and off.
  static bool PutGuest(int host, const std::string& iso, bool running) {
    Json::Value g;
    g[K::guest_id] = kGuest;
    g[K::name] = "g1";
    g[K::host_id] = c_->host(host).host_id;
    g[K::state] = running ? 1 : 0;
    g[K::iso_images].append(iso);
    g[K::iso_images].append("unmounted");
    return c_->RunIn(A, [&] {
             DB::Dashboard d(DB::DashCate::Guest, kGuest);
             return d.Set(g, K::object) == 0 &&
                            d.Set(std::string(running ? "running" : "off"), K::state) == 0
                        ? 0
                        : 1;
           }) == 0;
  }
  static void DropGuest() {
    c_->RunIn(A, [] { return DB::Dashboard(DB::DashCate::Guest, kGuest).RmDirForce(); });
  }
  // The image's folder in a repository's volume.
  static std::string ImageDir(int host, const char* volume, const std::string& id) {
    return Root(host) + volume + "/@GuestImage/" + id;
  }
  // image_repos is sent here as JSON text, for example "[\"id\"]", whereas the edit tests send a
  // real array. An empty list of repositories becomes "[]".
  static Json::Value CreateParams(const std::string& type, const std::string& name,
                                  const std::string& by, const std::vector<std::string>& repos) {
    Json::Value p;
    p["type"] = type;
    p["name"] = name;
    p["get_patch_by"] = by;
    Json::Value a(Json::arrayValue);
    for (const auto& r : repos) a.append(r);
    p["image_repos"] = talvenor::JsonToString(a);
    return p;
  }
  // An image made from a file of A's shared folder into `repos`.
  static std::string FromShare(const std::string& type, const std::string& name,
                               const std::string& file, const std::vector<std::string>& repos) {
    // The file must already be in A's share folder. The check here does not stop the caller: after
    // a failed creation the returned id is empty, so a caller that depends on it has to test for
    // that.
    Json::Value p = CreateParams(type, name, "from_ds", repos);
    p["ds_file_path"] = "/share/" + file;
    Json::Value t = StartAndFollow("admin", "create", p);
    EXPECT_TRUE(t["last"]["success"].asBool()) << t << c_->LogContents(A);
    return t["last"]["data"]["id"].asString();
  }

  inline static std::unique_ptr<talvenor::testing::BtrfsImage> vol_a_, vol_b_;
  // Stays -1 until the server is started. The value must not reach kill, which takes -1 as every
  // process it may signal; hence the test for > 0 in TearDownTestSuite.
  inline static pid_t server_ = -1;
  inline static std::map<std::string, std::string> sids_;
};

TEST_F(FrontGuestImage, CheckServerRetriesAndFollowsRedirections) {
  const std::string file = Root(A) + "/srv/NXO_7.2.pat";
  WriteAll(file, "pat");
  Script(PatchRoutes("NXO_7.2.pat", file));
  auto t0 = std::chrono::steady_clock::now();
  CallResult r = As("adv", "check_server", Json::Value(Json::objectValue), 1);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(A);
  EXPECT_TRUE(r.data()["avail"].asBool()) << r.raw;
  // The reported link is the target of the redirection, not the address that was asked first.
  EXPECT_EQ(r.data()["patch_url"].asString(), Srv("/files/NXO_7.2.pat"));
  // The three 503 answers cost three pauses. duration_cast cuts to whole seconds, so 3 here means
  // that at least three full seconds went by.
  EXPECT_GE(secs.count(), 3);
  const std::string log = c_->LogContents(A);
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(log.find("Bad response code [503] from server, retry[" + std::to_string(i) + "]."),
              std::string::npos)
        << i;
  std::string reqs = ReadAll(RequestLog());
  EXPECT_NE(reqs.find("isBeta=0"), std::string::npos) << reqs;

  // A beta package asks for the beta patch.
  WriteAll(Root(A) + "/etc/talvenor/nxo.json", R"({"package": {"beta": true}})", 0600);
  // A plain 200 with no redirection is accepted as well, and as it comes at once this second query
  // goes through without retries.
  Json::Value direct;
  direct[PatchPath()].append(Step(200));
  Script(direct);
  r = As("admin", "check_server", Json::Value(Json::objectValue), 1);
  EXPECT_TRUE(r.success()) << r.raw;
  reqs = ReadAll(RequestLog());
  EXPECT_NE(reqs.find("isBeta=1"), std::string::npos) << reqs;
  // Later tests ask for the patch again and must not do so as a beta package.
  fs::remove(Root(A) + "/etc/talvenor/nxo.json");

  // The agent ISO: the update query redirects to a chunked installer answer.
  Json::Value agent;
  agent["/t/getUpdate"].append(Step(302, Srv("/t/info.json")));
  Json::Value info = Step(200);
  info["chunked"] = true;
  // Each raw literal ends at the first parenthesis followed by a quote, so the quote before that
  // parenthesis is part of the JSON text and encloses the URL.
  info["body"] = R"({"installer": {"url": ")" + Srv("/files/virtio.iso") + R"("}})";
  agent["/t/info.json"].append(info);
  Script(agent);
  Json::Value p;
  p["download_label"] = "label_agent_iso";
  r = As("admin", "check_server", p, 1);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_TRUE(r.data()["avail"].asBool());
  EXPECT_EQ(r.data()["patch_url"].asString(), Srv("/files/virtio.iso"));

  // Refusals.
  p["download_label"] = "bogus";
  EXPECT_EQ(As("admin", "check_server", p, 1).error_code(), 1408);
  EXPECT_EQ(As("joe", "check_server", Json::Value(Json::objectValue), 1).error_code(), 409);
}

TEST_F(FrontGuestImage, CheckServerWithServersDown) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(kDeadPort) + "/";
  UseServers(dead, dead);
  auto t0 = std::chrono::steady_clock::now();
  // With the patch server down the call still succeeds: "avail" is false and the link is the
  // unresolved query address. The agent ISO below fails with 1408 instead, as its link is known
  // only from the server's answer.
  CallResult r = As("admin", "check_server", Json::Value(Json::objectValue), 1);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_FALSE(r.data()["avail"].asBool());
  // rfind with position 0 is a prefix test. What follows the question mark is left open.
  EXPECT_EQ(r.data()["patch_url"].asString().rfind(dead + "autoupdate/genPatchLinkByPkg.php?", 0),
            0u)
      << r.raw;
  EXPECT_LT(secs.count(), 3) << "a refused connection is not retried";
  Json::Value p;
  p["download_label"] = "label_agent_iso";
  EXPECT_EQ(As("admin", "check_server", p, 1).error_code(), 1408);

  // Without the utility server's key the fallback is written once.
  WriteAll(Root(A) + "/usr/ulvo/etc/qxc/qxcinfo.conf", "other=\"1\"\n");
  // The answer does not matter here; the call is made for its effect on the configuration file.
  // The key must appear exactly once and the unrelated key must survive.
  As("admin", "check_server", p, 1);
  std::string conf = ReadAll(Root(A) + "/usr/ulvo/etc/qxc/qxcinfo.conf");
  EXPECT_EQ(Count(conf, "utyupdate_server=\"https://"), 1u) << conf;
  EXPECT_NE(conf.find("other=\"1\""), std::string::npos) << conf;
  // Puts the working servers back for the tests that follow, and with them the configuration file
  // that was just altered.
  UseServers(Srv("/u/"), Srv("/t/"));
}

TEST_F(FrontGuestImage, CreateByDownload) {
  const std::string file = Root(A) + "/srv/NXO_7.2.pat";
  WriteAll(file, std::string(300000, 'p'));
  // Bad requests: nothing fetched.
  Script(PatchRoutes("NXO_7.2.pat", file));
  Json::Value bad = CreateParams("pelmo", "p", "download", {});
  // Replaces the empty list with an entry that is no repository id. The empty request log then
  // shows that the parameters are checked before anything is fetched.
  bad["image_repos"] = "[\"x\"]";
  Json::Value t = StartAndFollow("admin", "create", bad);
  EXPECT_EQ(t["last"]["error"]["code"].asInt(), 401) << t;
  EXPECT_EQ(ReadAll(RequestLog()), "");
  // He is refused by the call itself, so the code is in the direct answer and no task is started.
  EXPECT_EQ(As("joe", "create", CreateParams("pelmo", "p", "download", {kRA})).error_code(), 409);
  // A file that is no ISO typed "iso".
  t = StartAndFollow("admin", "create", CreateParams("iso", "p", "download", {kRA}));
  EXPECT_EQ(t["last"]["error"]["code"].asInt(), 1400) << t;

  // The download for the "iso" attempt has used up the 503 steps. Setting the script again
  // restarts the counters, so this creation goes through the retries as well.
  Script(PatchRoutes("NXO_7.2.pat", file));
  t = StartAndFollow("adv", "create", CreateParams("pelmo", "p", "download", {kRA, kRB}));
  const Json::Value& last = t["last"];
  ASSERT_TRUE(last["success"].asBool()) << t << c_->LogContents(A) << c_->LogContents(B);
  const std::string id = last["data"]["id"].asString();
  ASSERT_EQ(last["data"]["image_repos"].size(), 2u) << t;
  for (const auto& e : last["data"]["image_repos"]) EXPECT_EQ(e["ret"].asInt(), 0) << t;
  EXPECT_EQ(ReadAll(ImageDir(A, "/volume1", id) + "/NXO_7.2.pat").size(), 300000u);
  EXPECT_EQ(ReadAll(ImageDir(B, "/volume1", id) + "/NXO_7.2.pat").size(), 300000u);
  int top = -1;
  for (const auto& v : t["views"]) {
    // Some views carry no progress yet and are skipped. Among the rest the value must not fall
    // from one view to the next.
    if (!v["data"]["progress"].isInt()) continue;
    EXPECT_GE(v["data"]["progress"].asInt(), top) << t;
    top = v["data"]["progress"].asInt();
  }
  // The reporter publishes 100 just before the task's result replaces it, so
  // a poll sees progress on the way but may miss the 100 itself.
  EXPECT_GE(top, 0) << t;
  EXPECT_LE(top, 100) << t;
  // Downloaded twice: for the file typed "iso", then here.
  EXPECT_EQ(Logged(3, "The Pelmo installation file has been successfully downloaded."), 2);
  EXPECT_EQ(Logged(3, "The image [p] has been successfully created on volume [ra] on host [" +
                          HostName(A) + "]."),
            1);
  EXPECT_EQ(Logged(3, "The image [p] has been successfully created on volume [rb] on host [" +
                          HostName(B) + "]."),
            1);
  for (const auto& e : fs::directory_iterator(Root(A) + "/volume1/@tmp"))
    EXPECT_EQ(e.path().filename().string().rfind("guest_image_download.", 0), std::string::npos)
        << e.path();
  // The record carries what the list shows.
  Json::Value rec = Image(id);
  // The content is nothing but the letter p, so the version 7 and 2 can only come from the name
  // NXO_7.2.pat; the size is that of the file.
  EXPECT_EQ(rec["size"].asUInt64(), 300000u) << rec;
  EXPECT_EQ(rec["major"].asInt(), 7) << rec;
  EXPECT_EQ(rec["minor"].asInt(), 2) << rec;

  // A remote failure on R_B: "ret" mapped, the task fails with the result.
  Json::Value f;
  // The fault makes B report an overall failure and -2 for R_B, which the front turns into 1401.
  // R_A still succeeds with 0, and the result with both entries is found under "errors" instead of
  // "data".
  f["GuestImageAdd"]["result"] = -1;
  f["GuestImageAdd"]["out"][kRB] = -2;
  Faults(B, f);
  Script(PatchRoutes("NXO_7.2.pat", file));
  t = StartAndFollow("admin", "create", CreateParams("pelmo", "p2", "download", {kRA, kRB}));
  EXPECT_EQ(t["last"]["error"]["code"].asInt(), 1405) << t;
  const Json::Value& data = t["last"]["error"]["errors"];
  ASSERT_EQ(data["image_repos"].size(), 2u) << t;
  EXPECT_EQ(data["image_repos"][0]["ret"].asInt(), 0) << t;
  EXPECT_EQ(data["image_repos"][1]["ret"].asInt(), 1401) << t;
  EXPECT_EQ(data["image_repos"][1]["repo_name"].asString(), "rb") << t;
  ClearFaults();

  // The environment cannot be saved before the creation: 1405 without a
  // result, and the downloaded file is gone.
  f = Json::Value();
  f["EnvBackup"]["result"] = -1;
  Faults(A, f);
  Script(PatchRoutes("NXO_7.2.pat", file));
  t = StartAndFollow("admin", "create", CreateParams("pelmo", "p4", "download", {kRA}));
  ClearFaults();
  EXPECT_EQ(t["last"]["error"]["code"].asInt(), 1405) << t;
  EXPECT_TRUE(t["last"]["error"]["errors"].isNull()) << t;
  for (const auto& e : fs::directory_iterator(Root(A) + "/volume1/@tmp"))
    EXPECT_EQ(e.path().filename().string().rfind("guest_image_download.", 0), std::string::npos)
        << e.path();

  // No temporary folder on the first volume: a download failure (1409)
  // naming the volume.
  f = Json::Value();
  f["VolumeInfoGet"]["result"] = -1;
  Faults(A, f);
  Script(PatchRoutes("NXO_7.2.pat", file));
  // The log grows over the whole suite, so its length is kept and just the part written by this
  // creation is searched.
  const size_t logged = c_->LogContents(A).size();
  t = StartAndFollow("admin", "create", CreateParams("pelmo", "p5", "download", {kRA}));
  ClearFaults();
  EXPECT_EQ(t["last"]["error"]["code"].asInt(), 1409) << t;
  const std::string log = c_->LogContents(A).substr(logged);
  EXPECT_NE(log.find("Failed to get tmp path of /volume1"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to download guest image"), std::string::npos) << log;

  // Downloads refused: a body over the size bound, an installer that is no
  // web URL.
  WriteAll(Root(A) + "/etc/talvenor/host.conf",
           ReadAll(Root(A) + "/etc/talvenor/host.conf") + "image_download_max_bytes=1000\n");
  // The file has 300000 bytes and the bound appended to the host's configuration is 1000, so the
  // download is broken off and reported as 1409.
  Script(PatchRoutes("NXO_7.2.pat", file));
  t = StartAndFollow("admin", "create", CreateParams("pelmo", "p3", "download", {kRA}));
  EXPECT_EQ(t["last"]["error"]["code"].asInt(), 1409) << t;
  std::string conf = ReadAll(Root(A) + "/etc/talvenor/host.conf");
  // erase with a position alone removes everything from there to the end. That restores the file
  // because the line was appended last.
  conf.erase(conf.find("image_download_max_bytes=1000\n"));
  WriteAll(Root(A) + "/etc/talvenor/host.conf", conf);
  Json::Value agent;
  agent["/t/getUpdate"].append(Step(200));
  Json::Value info = Step(200);
  info["body"] = R"({"installer": {"url": "file:///etc/passwd"}})";
  // The first append creates the list of steps; its single entry is then replaced by the answer
  // whose installer address is a file URL.
  agent["/t/getUpdate"][0] = info;
  Script(agent);
  Json::Value p = CreateParams("iso", "agent", "download", {kRA});
  p["download_label"] = "label_agent_iso";
  t = StartAndFollow("admin", "create", p);
  EXPECT_EQ(t["last"]["error"]["code"].asInt(), 1409) << t;
  EXPECT_GE(Logged(1, "Failed to download the Pelmo installation file."), 2);
}

TEST_F(FrontGuestImage, CreateFromSharedFolderOnlyWhereTheCallerMayRead) {
  WriteAll(Root(A) + "/volume1/share/a.iso", IsoBytes(40000));
  WriteAll(Root(A) + "/volume1/private/b.iso", IsoBytes(40000));
  WriteAll(Root(A) + "/etc/talvenor/shares.json", R"({"share": {"read": ["adv"]}})", 0600);
  struct Case {
    const char* user;
    std::string ds;
    int code;
  } cases[] = {
      {"adv", "/private/b.iso", 409},          // no right on that folder
      {"adv", "/share/../private/b.iso", 401},  // leaves the folder
      {"admin", "/share/none.iso", 401},        // nothing there
      {"admin", "/etc/passwd", 401},            // no shared folder
  };
  // The codes tell two refusals apart: 409 when the caller has no right on an existing folder, 401
  // when the path itself is not acceptable, which holds for the administrator too.
  for (const auto& k : cases) {
    Json::Value p = CreateParams("iso", "s", "from_ds", {kRA});
    p["ds_file_path"] = k.ds;
    Json::Value t = StartAndFollow(k.user, "create", p);
    EXPECT_EQ(t["last"]["error"]["code"].asInt(), k.code) << k.ds << t;
  }
  // "upload" takes only the request's own upload: any named file is left.
  Json::Value p = CreateParams("iso", "s", "upload", {kRA});
  p["file"] = "b.iso";
  p["file_tmp"] = Root(A) + "/volume1/private/b.iso";
  Json::Value t = StartAndFollow("admin", "create", p);
  EXPECT_EQ(t["last"]["error"]["code"].asInt(), 401) << t;
  // A received upload is removed together with its task, so a file wrongly taken for one would be
  // missing here.
  EXPECT_TRUE(fs::exists(Root(A) + "/volume1/private/b.iso"));
  EXPECT_NE(c_->LogContents(A).find("Bad parameter, apiDSFilePath.Get(): (/private/b.iso)"),
            std::string::npos);
  // The shared-folder file stays after a good creation.
  t = StartAndFollow("adv", "create", [&] {
    Json::Value q = CreateParams("iso", "shared", "from_ds", {kRC});
    q["ds_file_path"] = "/share/a.iso";
    return q;
  }());
  ASSERT_TRUE(t["last"]["success"].asBool()) << t << c_->LogContents(A);
  EXPECT_TRUE(fs::exists(Root(A) + "/volume1/share/a.iso"));
  EXPECT_TRUE(fs::exists(ImageDir(C, "/volume1", t["last"]["data"]["id"].asString()) + "/a.iso"));
}

// A folder of the caller's share swapped for a link to an administrator's
// folder while images are made from a file below it: the file is opened
// once beneath the share, so an image holds the caller's bytes or is
// refused, never the administrator's file; no private copy is left.
TEST_F(FrontGuestImage, CreateFromSharedFolderFollowsNoLinkSwappedIn) {
  const std::string share = Root(A) + "/volume1/share";
  const std::string secret = Root(A) + "/volume1/private/sub";
  fs::create_directories(share + "/sub");
  WriteAll(share + "/sub/x.iso", IsoBytes(40000));
  // The sizes tell the files apart: 40000 bytes is the caller's file, 50000 the administrator's,
  // which has mode 0600.
  WriteAll(secret + "/x.iso", IsoBytes(50000), 0600);
  fs::remove(share + "/sub.link");
  fs::create_directory_symlink(secret, share + "/sub.link");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string x = share + "/sub", y = share + "/sub.link";
    // RENAME_EXCHANGE swaps the two names in one atomic step, so "sub" exists at every moment,
    // either as the folder or as the link. A plain rename would leave gaps in which the path is
    // simply missing.
    while (!stop) {
      ::renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, y.c_str(), RENAME_EXCHANGE);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  // Which of the two a round meets is a matter of timing, so both a refusal with 401 and a good
  // image are accepted. The loop uses no ASSERT: returning while the thread is still joinable
  // would end the whole program.
  for (int i = 0; i < 10; ++i) {
    Json::Value p = CreateParams("iso", "swap" + std::to_string(i), "from_ds", {kRA});
    p["ds_file_path"] = "/share/sub/x.iso";
    Json::Value t = StartAndFollow("adv", "create", p);
    if (!t["last"]["success"].asBool()) {
      EXPECT_EQ(t["last"]["error"]["code"].asInt(), 401) << t;
      continue;
    }
    const std::string file = ImageDir(A, "/volume1", t["last"]["data"]["id"].asString()) + "/x.iso";
    EXPECT_EQ(fs::file_size(file), 40000u) << "the administrator's file was copied";
  }
  stop = true;
  swapper.join();
  // The folder back in place: made from the caller's file.
  const std::string a = share + "/sub", b = share + "/sub.link";
  // An odd number of exchanges leaves the link under the folder's name, and one more exchange puts
  // it right. After an even number nothing needs to be done.
  if (fs::is_symlink(a)) {
    ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0);
  }
  Json::Value good = CreateParams("iso", "swap-end", "from_ds", {kRA});
  good["ds_file_path"] = "/share/sub/x.iso";
  Json::Value g = StartAndFollow("adv", "create", good);
  ASSERT_TRUE(g["last"]["success"].asBool()) << g << c_->LogContents(A);
  EXPECT_EQ(fs::file_size(ImageDir(A, "/volume1", g["last"]["data"]["id"].asString()) + "/x.iso"),
            40000u);
  std::error_code ec;
  // With the error code given, a missing staging folder yields an empty iteration instead of an
  // exception, so it counts as nothing left behind.
  for (const auto& e : fs::directory_iterator(Root(A) + "/volume1/@talvenor/staging", ec))
    ADD_FAILURE() << "left behind: " << e.path();
  // A link in place of the folder from the start is refused.
  fs::rename(share + "/sub", share + "/sub.dir");
  fs::rename(share + "/sub.link", share + "/sub");
  Json::Value p = CreateParams("iso", "linked", "from_ds", {kRA});
  p["ds_file_path"] = "/share/sub/x.iso";
  // Asked as the administrator, so the refusal comes from the link and not from missing rights.
  Json::Value t = StartAndFollow("admin", "create", p);
  EXPECT_EQ(t["last"]["error"]["code"].asInt(), 401) << t;
  // remove takes away the link itself and leaves the administrator's folder behind it alone.
  fs::remove(share + "/sub");
  fs::remove_all(share + "/sub.dir");
}

TEST_F(FrontGuestImage, UploadAndCreateShowsProgressAndLeavesNothing) {
  // 30 MiB sent at 8 MiB per second takes about 3.75 seconds. The loop below looks every 100
  // milliseconds, which gives it time to see values between 0 and 100.
  const std::string content = IsoBytes(30u << 20);
  auto fields = [](const std::string& name) {
    return std::vector<std::pair<std::string, std::string>>{
        {"type", "iso"},
        {"name", name},
        {"image_repos", "[\"" + kRA + "\"]"},
        {"get_patch_by", "upload"}};
  };
  // An ordinary user is refused before the body is stored.
  const std::string joe = Login("joe");
  const std::string addr = c_->host(A).addr;
  Json::Value refused;
  c_->RunInJson(A, [&] { return PostUpload(addr, joe, fields("j"), IsoBytes(40000), 0); },
                &refused);
  EXPECT_EQ(refused["error"]["code"].asInt(), 409) << refused;

  const std::string sid = Login("admin");
  const std::string out_file = Root(A) + "/srv/upload_answer.json";
  // The child writes this file when its upload has been answered, and its appearance ends the
  // polling loop. A leftover one would end the loop before it began.
  fs::remove(out_file);
  pid_t up = c_->SpawnIn(A, [&] {
    Json::Value v = PostUpload(addr, sid, fields("up"), content, 8 << 20);
    return talvenor::JsonToFile(v, out_file, 0644) ? 0 : 1;
  });
  ASSERT_GT(up, 0);
  const std::string records = Root(A) + "/tmp/NXOTaskMgr/@administrators";
  // The progress of this upload's own record (the first one to appear).
  std::vector<int> seen;
  std::string mine;
  // At most 600 rounds of 100 milliseconds, so about a minute, in case the child never writes its
  // answer.
  for (int i = 0; i < 600 && !fs::exists(out_file); ++i) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(records, ec)) {
      const std::string name = e.path().filename().string();
      // A record's file, not the temporary file of one being rewritten.
      if (name.rfind("talvenor_image_upload", 0) != 0 || name.find(".tmp") != std::string::npos ||
          (!mine.empty() && name != mine))
        continue;
      Json::Value rec;
      // A record can vanish or change between the listing and the reading. Such a round is
      // skipped, and the next one looks again.
      if (!talvenor::JsonFromFile(e.path().string(), &rec)) continue;
      const Json::Value& p = rec["property"]["info"]["param"]["progress"];
      if (!p.isInt()) continue;
      // The first record with a progress number is taken as this upload's own, and from then on
      // every other name is passed over.
      mine = name;
      int v = p.asInt();
      if (seen.empty() || seen.back() != v) seen.push_back(v);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(c_->WaitChild(up), 0);
  Json::Value answer;
  ASSERT_TRUE(talvenor::JsonFromFile(out_file, &answer));
  ASSERT_TRUE(answer["success"].asBool()) << answer << c_->LogContents(A);
  ASSERT_FALSE(seen.empty());
  for (size_t i = 1; i < seen.size(); ++i)
    EXPECT_GE(seen[i], seen[i - 1]) << ::testing::PrintToString(seen);
  // Without a value strictly between the ends, a record that jumps from 0 to 100 would pass for
  // progress.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](int v) { return v > 0 && v < 100; }))
      << ::testing::PrintToString(seen);
  // The record is gone, and no progress child is left behind as a zombie.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(records, ec))
    EXPECT_NE(e.path().filename().string().rfind("talvenor_image_upload", 0), 0u) << e.path();
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string stat = ReadAll(e.path().string() + "/stat");
    // The command name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last closing one. In "12 (a b) Z 7" that is index 7: the state
    // is at 7 + 2 and the parent's id starts at 7 + 4.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.size() < close + 5 || stat[close + 2] != 'Z') continue;
    std::istringstream rest(stat.substr(close + 4));
    int ppid = 0;
    rest >> ppid;
    // Just zombies whose parent's command line names A's root folder count. Those of other
    // processes on the machine are ignored.
    std::string parent = ReadAll("/proc/" + std::to_string(ppid) + "/cmdline");
    EXPECT_EQ(parent.find(Root(A)), std::string::npos) << "zombie " << e.path();
  }
  // The upload's answer only names a task. The image is made after the request has ended, so its
  // result has to be followed separately.
  Json::Value t = Follow("admin", answer["data"]["task_id"].asString());
  ASSERT_TRUE(t["last"]["success"].asBool()) << t << c_->LogContents(A);
  const std::string id = t["last"]["data"]["id"].asString();
  EXPECT_EQ(fs::file_size(ImageDir(A, "/volume1", id) + "/up.iso"), content.size());
  // The received file went with the task.
  for (const auto& e : fs::recursive_directory_iterator(Root(A) + "/var/run/talvenor/upload", ec))
    EXPECT_FALSE(e.is_regular_file()) << e.path();
}

// Disk images that would make the converter read other files (a root-only
// file of A's), or of a format not taken, are refused with 1400 and no image
// is made.
TEST_F(FrontGuestImage, DiskImagesNamingOtherFilesAreRefused) {
  const std::string key = Root(A) + "/etc/talvenor/secret.bin";
  // 4096 bytes are 8 sectors of 512, which matches the "RW 8" extent in the descriptor below: the
  // descriptor is consistent and would expose the whole file if it were converted.
  WriteAll(key, std::string(4096, 'K'), 0600);
  const std::string share = Root(A) + "/volume1/share";
  WriteAll(share + "/abs.vmdk",
           "# Disk DescriptorFile\nversion=1\ncreateType=\"monolithicFlat\"\nRW 8 FLAT \"" + key +
               "\" 0\n");
  std::string out;
  ASSERT_EQ(c_->ExecIn(A, {"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", "-b", key, "-F",
                           "raw", share + "/back.qcow2"},
                       &out),
            0)
      << out;
  ASSERT_EQ(c_->ExecIn(A, {"/usr/bin/qemu-img", "create", "-q", "-f", "qed", share + "/a.qed",
                           "1M"},
                       &out),
            0)
      << out;
  // Counted before the attempts and compared afterwards, so images left by earlier tests do not
  // matter.
  const size_t images = talvenor::test::CountStoreRecords(*c_, A, DB::DashCate::Image);
  for (const char* file : {"abs.vmdk", "back.qcow2", "a.qed"}) {
    Json::Value p = CreateParams("disk", "bad", "from_ds", {kRA});
    p["ds_file_path"] = std::string("/share/") + file;
    Json::Value t = StartAndFollow("admin", "create", p);
    EXPECT_EQ(t["last"]["error"]["code"].asInt(), 1400) << file << t;
  }
  EXPECT_EQ(talvenor::test::CountStoreRecords(*c_, A, DB::DashCate::Image), images);
}

TEST_F(FrontGuestImage, ListEditAndDelete) {
  // An ISO image I on R_B, a disk image on R_A.
  WriteAll(Root(A) + "/volume1/share/i.iso", IsoBytes(50000));
  const std::string id = FromShare("iso", "I", "i.iso", {kRB});
  ASSERT_FALSE(id.empty());
  std::string out;
  ASSERT_EQ(c_->ExecIn(A, {"/usr/bin/qemu-img", "create", "-f", "qcow2",
                           Root(A) + "/volume1/share/d.qcow2", "64M"},
                       &out),
            0)
      << out;
  const std::string disk = FromShare("disk", "D", "d.qcow2", {kRA});
  ASSERT_TRUE(PutGuest(B, id, true));

  EXPECT_EQ(As("admin", "list", [] {
              Json::Value p;
              p["id"] = "abc";
              return p;
            }()).error_code(),
            401);
  CallResult r = As("admin", "list", Json::Value(Json::objectValue));
  ASSERT_TRUE(r.success()) << r.raw;
  bool saw_iso = false, saw_disk = false;
  for (const auto& e : r.data()["images"]) {
    if (e["id"].asString() == id) {
      saw_iso = true;
      EXPECT_EQ(e["repo_name"].asString(), "rb");
      EXPECT_EQ(e["status"].asString(), "online");
      ASSERT_EQ(e["guests"].size(), 1u) << e;
      EXPECT_EQ(e["guests"][0]["guest_name"].asString(), "g1");
      EXPECT_EQ(e["guests"][0]["in_use_type"].asString(), "image_in_use");
      // used_size is the length of the ISO file. For the disk image below virtual_size is 64 << 20
      // = 67108864, the size that the guest would see and not that of the qcow2 file.
      EXPECT_EQ(e["used_size"].asUInt64(), 50000u);
    }
    if (e["id"].asString() == disk) {
      saw_disk = true;
      EXPECT_EQ(e["virtual_size"].asUInt64(), 64ull << 20) << e;
    }
  }
  EXPECT_TRUE(saw_iso && saw_disk) << r.raw;
  // The flag is set straight in the store, and the list has to report it as "is_freeze". It is set
  // back to 0 right after, before the edits start.
  ASSERT_EQ(c_->RunIn(A, [] {
              return DB::Dashboard(DB::DashCate::ClusterController, DB::kSkipPath)
                                 .Set(Json::Value(1), K::incompatible_upgrading) == 0
                         ? 0
                         : 1;
            }),
            0);
  r = As("admin", "list", Json::Value(Json::objectValue));
  EXPECT_TRUE(r.data()["is_freeze"].asBool()) << r.raw;
  c_->RunIn(A, [] {
    return DB::Dashboard(DB::DashCate::ClusterController, DB::kSkipPath)
        .Set(Json::Value(0), K::incompatible_upgrading);
  });
  // The guest is switched off so that the next edit may remove the copy on R_B.
  ASSERT_TRUE(PutGuest(B, id, false));

  // Edit: refusals first.
  auto edit = [&](const std::string& name, const std::vector<std::string>& repos) {
    Json::Value p;
    p["id"] = id;
    p["name"] = name;
    p["image_repos"] = Json::arrayValue;
    for (const auto& x : repos) p["image_repos"].append(x);
    return p;
  };
  EXPECT_EQ(As("admin", "edit", edit("I2", {})).error_code(), 401);
  EXPECT_EQ(As("admin", "edit", edit("I2", {"x"})).error_code(), 401);
  EXPECT_EQ(As("joe", "edit", edit("I2", {kRB2})).error_code(), 409);
  // None of the refused edits may have touched the record, not even the name.
  EXPECT_EQ(Image(id)["name"].asString(), "I");

  // Rename and move from R_B to R_B2 (the export copies within B).
  Json::Value t = StartAndFollow("admin", "edit", edit("I2", {kRB2}));
  ASSERT_TRUE(t["last"]["success"].asBool()) << t << c_->LogContents(A) << c_->LogContents(B);
  EXPECT_EQ(Logged(3, "Rename the image [I] to [I2]."), 1);
  EXPECT_EQ(Logged(3, "The image [I2] has been successfully edited. Added on volumes [rb2]. "
                      "Deleted on volumes [rb]."),
            1)
      << LogLines();
  EXPECT_TRUE(fs::exists(ImageDir(B, "/volume2", id) + "/i.iso"));
  EXPECT_FALSE(fs::exists(ImageDir(B, "/volume1", id)));

  // Mounted on B: the copy on B stays, entry 1417, task 1414.
  ASSERT_TRUE(PutGuest(B, id, true));
  // The image is now on R_B2 alone and R_B is asked for. The new copy is made, but the old one is
  // in use by the running guest on B and stays, so the image is on both afterwards.
  t = StartAndFollow("admin", "edit", edit("I2", {kRB}));
  EXPECT_EQ(t["last"]["error"]["code"].asInt(), 1414) << t;
  bool mounted = false;
  for (const auto& e : t["last"]["error"]["errors"]["image_repos"])
    if (e["repo_id"].asString() == kRB2 && e["ret"].asInt() == 1417) mounted = true;
  EXPECT_TRUE(mounted) << t;
  EXPECT_TRUE(fs::exists(ImageDir(B, "/volume2", id) + "/i.iso"));

  // B's guests cannot be read: its copy stays, and is reported.
  Json::Value f;
  // The fault makes the listing of guests fail and names B as the host that could not be read. It
  // is written on A, where the edit runs. Without knowing the guests the copy must be kept, with
  // 1412 in place of 1417.
  f["vgConfEnumOnHost"]["result"] = -5;
  f["vgConfEnumOnHost"]["out"].append(c_->host(B).host_id);
  Faults(A, f);
  t = StartAndFollow("admin", "edit", edit("I2", {kRB}));
  EXPECT_EQ(t["last"]["error"]["code"].asInt(), 1414) << t;
  bool unread = false;
  for (const auto& e : t["last"]["error"]["errors"]["image_repos"])
    if (e["repo_id"].asString() == kRB2 && e["ret"].asInt() == 1412) unread = true;
  EXPECT_TRUE(unread) << t;
  EXPECT_TRUE(fs::exists(ImageDir(B, "/volume2", id) + "/i.iso"));
  EXPECT_TRUE(Image(id)[K::repos][c_->host(B).host_id].isMember(kRB2));
  ClearFaults();

  // Delete: refused while mounted, then done.
  Json::Value d;
  d["id"] = id;
  // With "blocking" the answer carries the outcome itself, so the tests read the code from the
  // call and follow no task.
  d["blocking"] = true;
  EXPECT_EQ(As("joe", "delete", d).error_code(), 409);
  r = As("admin", "delete", d);
  EXPECT_EQ(r.error_code(), 1417) << r.raw;
  EXPECT_EQ(r.body["error"]["errors"], [] {
    Json::Value a(Json::arrayValue);
    a.append(kGuest);
    return a;
  }()) << r.raw;
  EXPECT_EQ(Logged(1, "Failed to delete the image [I2]."), 1);
  ASSERT_TRUE(PutGuest(B, id, false));
  r = As("admin", "delete", d);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_TRUE(r.data().isNull());
  // Both volumes are named because the failed edits above had added the copy on R_B and kept the
  // one on R_B2.
  EXPECT_EQ(Logged(3, "The image [I2] has been successfully deleted on the volumes: [rb],[rb2]."),
            1)
      << LogLines();
  EXPECT_FALSE(fs::exists(ImageDir(B, "/volume1", id)));
  EXPECT_FALSE(fs::exists(ImageDir(B, "/volume2", id)));
  EXPECT_TRUE(Image(id).isNull());
  Json::Value g;
  c_->RunInJson(
      A,
      [] {
        Json::Value v;
        DB::Dashboard(DB::DashCate::Guest, kGuest).Get(v, K::object);
        return v;
      },
      &g);
  // Deleting an image also changes the guests that refer to it: the slot that held the id now
  // reads "unmounted".
  EXPECT_EQ(g[K::iso_images][0].asString(), "unmounted") << g;
  DropGuest();
}

// An edit that adds repositories of other hosts: the host holding the image
// sends the file to each of them and their image creation adds the copy.
TEST_F(FrontGuestImage, EditCopiesTheImageToOtherHosts) {
  WriteAll(Root(A) + "/volume1/share/x.iso", IsoBytes(70000));
  const std::string id = FromShare("iso", "X", "x.iso", {kRA});
  ASSERT_FALSE(id.empty());
  Json::Value p;
  p["id"] = id;
  p["name"] = "X2";
  p["image_repos"].append(kRB);
  p["image_repos"].append(kRC);
  Json::Value t = StartAndFollow("admin", "edit", p);
  ASSERT_TRUE(t["last"]["success"].asBool())
      << t << c_->LogContents(A) << c_->LogContents(B) << c_->LogContents(C);
  EXPECT_EQ(Logged(3, "Rename the image [X] to [X2]."), 1);
  EXPECT_EQ(Logged(3, "The image [X2] has been successfully edited. Added on volumes [rb],[rc]. "
                      "Deleted on volumes [ra]."),
            1)
      << LogLines();
  for (const auto& [host, volume] : {std::pair<int, const char*>{B, "/volume1"}, {C, "/volume1"}}) {
    const std::string file = ImageDir(host, volume, id) + "/x.iso";
    // Compares the whole content, since a copy that was cut and padded could still have the right
    // length.
    EXPECT_EQ(ReadAll(file), IsoBytes(70000)) << file;
    EXPECT_TRUE(fs::exists(ImageDir(host, volume, id) + "/image.json")) << host;
  }
  EXPECT_FALSE(fs::exists(ImageDir(A, "/volume1", id)));
  const Json::Value rec = Image(id);
  EXPECT_EQ(rec["name"].asString(), "X2") << rec;
  EXPECT_TRUE(rec[K::repos][c_->host(B).host_id].isMember(kRB)) << rec;
  EXPECT_TRUE(rec[K::repos][c_->host(C).host_id].isMember(kRC)) << rec;
  // When the last repository of a host is removed, the host's own entry leaves the record too, not
  // just the repository below it.
  EXPECT_FALSE(rec[K::repos].isMember(c_->host(A).host_id)) << rec;
  // The uploads made for the copies are gone from the receiving hosts.
  for (int h : {B, C}) {
    std::error_code ec;
    for (const auto& e :
         fs::recursive_directory_iterator(Root(h) + "/var/run/talvenor/upload", ec))
      EXPECT_FALSE(e.is_regular_file()) << e.path();
  }

  // A receiving host that fails its creation: its code on its repository,
  // the copy on the other host made, the task 1414.
  Json::Value f;
  f["GuestImageAdd"]["result"] = -5;
  Faults(C, f);
  WriteAll(Root(A) + "/volume1/share/y.iso", IsoBytes(40000));
  const std::string y = FromShare("iso", "Y", "y.iso", {kRA});
  ASSERT_FALSE(y.empty());
  p["id"] = y;
  p["name"] = "Y";
  // p is used again from the first edit, so the list is emptied first; appending alone would keep
  // the earlier entries.
  p["image_repos"] = Json::arrayValue;
  p["image_repos"].append(kRA);
  p["image_repos"].append(kRB);
  p["image_repos"].append(kRC);
  t = StartAndFollow("admin", "edit", p);
  EXPECT_EQ(t["last"]["error"]["code"].asInt(), 1414) << t;
  std::map<std::string, int> ret;
  for (const auto& e : t["last"]["error"]["errors"]["image_repos"])
    ret[e["repo_id"].asString()] = e["ret"].asInt();
  // A repository missing from the result reads as 0 in this map. For R_C that fails the check
  // below, and for R_B the file on disk is the proof.
  EXPECT_EQ(ret[kRB], 0) << t;
  EXPECT_NE(ret[kRC], 0) << t;
  EXPECT_TRUE(fs::exists(ImageDir(B, "/volume1", y) + "/y.iso"));
  EXPECT_FALSE(fs::exists(ImageDir(C, "/volume1", y) + "/y.iso"));
  ClearFaults();

  Json::Value d;
  d["blocking"] = true;
  // Both images are deleted, which also shows that an image left by a partly failed edit can still
  // be removed.
  for (const std::string& image : {id, y}) {
    d["id"] = image;
    CallResult r = As("admin", "delete", d);
    EXPECT_TRUE(r.success()) << r.raw;
  }
  EXPECT_FALSE(fs::exists(ImageDir(B, "/volume1", id)));
  EXPECT_FALSE(fs::exists(ImageDir(C, "/volume1", id)));
}

TEST_F(FrontGuestImage, DefaultImageRepositoriesPerHost) {
  Json::Value p;
  p["image_repos"].append(kRA);
  p["image_repos"].append(kRB);
  p["image_repos"].append(kRB2);
  EXPECT_EQ(As("joe", "default_image_repo_set", p, 1).error_code(), 409);
  CallResult r = As("admin", "default_image_repo_set", p, 1);
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(A);
  // Reads the list that the host has stored for itself. Without a file the value stays null, which
  // is not the same as an empty array, so "[]" on C shows that a host without repositories is
  // written to as well.
  auto defaults = [](int i) {
    Json::Value v;
    talvenor::JsonFromFile(Root(i) + "/var/lib/talvenor/qxc/image_default_repos.json", &v);
    return talvenor::JsonToString(v);
  };
  EXPECT_EQ(defaults(A), "[\"" + kRA + "\"]");
  EXPECT_EQ(defaults(B), "[\"" + kRB + "\",\"" + kRB2 + "\"]");
  EXPECT_EQ(defaults(C), "[]");
  r = As("admin", "default_image_repo_get", Json::Value(Json::objectValue), 1);
  ASSERT_TRUE(r.success()) << r.raw;
  // A set, because the order of the answer is not part of the check. Id and name are joined so
  // that a name attached to the wrong repository is noticed.
  std::set<std::string> got;
  for (const auto& e : r.data()["image_repos"]) got.insert(e["repo_id"].asString() + e["repo_name"].asString());
  EXPECT_EQ(got, (std::set<std::string>{kRA + "ra", kRB + "rb", kRB2 + "rb2"})) << r.raw;

  Json::Value f;
  // One failing host is enough for 1411, and "bad_hosts" names that host and no other.
  f["GuestImageDefaultRepoSet"]["result"] = -1;
  Faults(C, f);
  r = As("admin", "default_image_repo_set", p, 1);
  EXPECT_EQ(r.error_code(), 1411) << r.raw;
  EXPECT_EQ(r.body["error"]["errors"]["bad_hosts"][0].asString(), c_->host(C).host_id) << r.raw;
  EXPECT_EQ(r.body["error"]["errors"]["bad_hosts"].size(), 1u) << r.raw;
  Json::Value bad;
  bad["image_repos"] = "x";
  EXPECT_EQ(As("admin", "default_image_repo_set", bad, 1).error_code(), 401);
  ClearFaults();

  // A host whose state cannot be read (a record without its object): 403,
  // and no host gets a partial view.
  const std::string ghost = "9f9f9f9f-1111-4222-8333-444444444444";
  ASSERT_EQ(c_->RunIn(A, [&] {
              return DB::Dashboard(DB::DashCate::Host, ghost).Set(std::string("running"), K::state) == 0
                         ? 0
                         : 1;
            }),
            0);
  Json::Value only_a;
  only_a["image_repos"].append(kRA);
  r = As("admin", "default_image_repo_set", only_a, 1);
  EXPECT_EQ(r.error_code(), 403) << r.raw;
  EXPECT_NE(c_->LogContents(A).find("Failed to get host [" + ghost + "] state"), std::string::npos);
  // Carried out, the request for R_A alone would have left B with an empty list. The unchanged one
  // shows that it was refused before anything was sent out.
  EXPECT_EQ(defaults(B), "[\"" + kRB + "\",\"" + kRB2 + "\"]");
  // While this record exists, setting the defaults fails with 403, so it must not outlast the
  // test.
  c_->RunIn(A, [&] { return DB::Dashboard(DB::DashCate::Host, ghost).RmDirForce(); });
}

// The reporter's weighting, and counters whose sum times 100 passes 32
// bits; it runs without a cluster.
class Recorder : public ULVO::APIResponse {
 public:
  void SetSuccess(const Json::Value& data) override {
    // The reporter calls this from its own thread, so the list is guarded. The value is stored
    // before it is passed on to the base class.
    std::lock_guard<std::mutex> g(mu);
    seen.push_back(data);
    ULVO::APIResponse::SetSuccess(data);
  }
  std::mutex mu;
  std::vector<Json::Value> seen;
};

TEST(ImageProgressReporter, WeighsUploadAndCreation) {
  struct Case {
    const char* type;
    long long counter, total;
    int up, progress;
  } cases[] = {
      {"iso", 50, 100, 50, 50},                // 30 + 20
      {"pelmo", 50, 100, 50, 49},              // 17 + 32
      {"disk", 30000000, 60000000, 50, 49},    // sum x 100 is above 2^31
      {"iso", 2000000000, 2000000000, 100, 100},
  };
  for (const auto& k : cases) {
    // The record is filled before the thread starts, so no lock is needed yet. A single host "h"
    // has the same counter for upload and creation, which makes both percentages equal to k.up.
    UlvoQXC::ImageProgress p;
    p.record["allDone"] = false;
    p.record["upload"]["h"] = static_cast<Json::Int64>(k.counter);
    p.record["upload_total"] = static_cast<Json::Int64>(k.total);
    p.record["create"]["h"] = static_cast<Json::Int64>(k.counter);
    p.record["create_total"] = static_cast<Json::Int64>(k.total);
    Recorder r;
    // The reporter works on this very p, hence std::ref; the change of "allDone" below is how it
    // learns that it should finish.
    std::thread t(TalvenorWebAPI::GuestAPI::Image::ImageProgressReporter, &r, std::ref(p),
                  std::string(k.type));
    // The wait has to be long enough for the reporter to publish at least twice before the end,
    // since the second value is the one examined below.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    {
      // From the start of the thread the record is shared, so changes to it are made under its
      // mutex.
      std::lock_guard<std::mutex> g(p.mu);
      p.record["allDone"] = true;
    }
    t.join();
    std::lock_guard<std::mutex> g(r.mu);
    // Checked after the join, so a failure that leaves the test does not destroy a running thread.
    // At least three values are needed: the one at index 1 is compared and the last must be the
    // final 100.
    ASSERT_GE(r.seen.size(), 3u) << k.type;
    const Json::Value& v = r.seen[1];
    EXPECT_EQ(v["upload_progress"].asInt(), k.up) << k.type << " " << k.counter;
    EXPECT_EQ(v["create_progress"].asInt(), k.up) << k.type << " " << k.counter;
    // Half done gives 49 for "pelmo" and "disk" because the parts are cut to whole numbers before
    // they are added, 17 + 32. In the third case 30000000 x 100 = 3000000000 exceeds 2147483647,
    // so 32-bit arithmetic would give a wrong percentage.
    EXPECT_EQ(v["progress"].asInt(), k.progress) << k.type << " " << k.counter;
    // Once "allDone" is set the last value is 100 whatever the counters say; in three of the cases
    // they still stand at half.
    EXPECT_EQ(r.seen.back()["progress"].asInt(), 100);
  }
}

}  // namespace
