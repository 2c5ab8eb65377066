// apihost over real HTTP: real front and worker processes, the test module.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "auth.h"
#include "talvenor/json_util.h"
#include "testing/apihost_fixture.h"

namespace {

// The body answered at `path` of the host's own HTTPS port (self-signed:
// no peer check), posting `post` as JSON when given; empty when the
// transfer failed.
std::string SelfSignedHttps(int port, const std::string& path,
                            const std::vector<std::string>& headers, const std::string* post) {
  CURL* c = curl_easy_init();
  if (c == nullptr) return "";
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + path;
  std::string body;
  curl_slist* h = nullptr;
  for (const auto& line : headers) h = curl_slist_append(h, line.c_str());
  if (post) {
    h = curl_slist_append(h, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post->c_str());
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) -> size_t {
        static_cast<std::string*>(u)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  const bool ok = curl_easy_perform(c) == CURLE_OK;
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return ok ? body : "";
}

using talvenor::testing::ApiHost;
using talvenor::testing::ApiHostOptions;

const char* kBobPassword = "Bob-Secret-Pass-77";
const char* kCarolPassword = "Carol-Secret-Pass-88";

using talvenor::testing::AnswerCode;
using talvenor::testing::JsonObject;

// True once the process is gone or a zombie.
bool Gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  // getline, not a stream iterator: a read of a process that just ended
  // fails (ESRCH), which the iterator would throw.
  std::string text;
  std::getline(in, text);
  size_t close = text.rfind(')');
  return close == std::string::npos || text.size() < close + 3 || text[close + 2] == 'Z';
}

bool WaitGone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (Gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

class ApiHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = new ApiHost();
    ApiHostOptions opt;
    opt.modules = {WEBAPI_TEST_MODULE, WEBAPI_TEST_DISPATCH_MODULE};
    opt.workers = 2;
    std::string err;
    ASSERT_TRUE(host_->Start(opt, &err)) << err;
    ASSERT_TRUE(host_->AddUser("bob", kBobPassword, false, &err)) << err;
    ASSERT_TRUE(host_->AddUser("carol", kCarolPassword, false, &err)) << err;
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(host_, nullptr); }

  static ApiHost* host_;
};

ApiHost* ApiHostTest::host_ = nullptr;

TEST_F(ApiHostTest, LoginAndSessions) {
  Json::Value a;
  std::string sid = host_->Login("bob", kBobPassword, &a);
  ASSERT_FALSE(sid.empty()) << a;
  EXPECT_EQ(sid.size(), 32u);

  // Wrong password and unknown account get the same refusal.
  EXPECT_TRUE(host_->Login("bob", "wrong", &a).empty());
  EXPECT_EQ(AnswerCode(a), 400);
  EXPECT_TRUE(host_->Login("nobody-here", kBobPassword, &a).empty());
  EXPECT_EQ(AnswerCode(a), 400);
  EXPECT_EQ(
      AnswerCode(host_->CallAs("", "ULVO.API.Auth", 1, "login", JsonObject({{"account", "bob"}}))),
      400);

  // Unauthenticated, bad and ended sessions.
  EXPECT_EQ(AnswerCode(host_->CallAs("", "ULVO.Test", 1, "echo")), 119);
  EXPECT_EQ(AnswerCode(host_->CallAs("0123456789abcdef0123456789abcdef", "ULVO.Test", 1, "echo")),
            106);
  Json::Value e = host_->CallAs(sid, "ULVO.Test", 1, "echo");
  ASSERT_TRUE(e["success"].asBool()) << e;
  EXPECT_EQ(e["data"]["user"].asString(), "bob");
  EXPECT_FALSE(e["data"]["is_admin"].asBool());
  EXPECT_TRUE(host_->CallAs(sid, "ULVO.API.Auth", 1, "logout")["success"].asBool());
  EXPECT_EQ(AnswerCode(host_->CallAs(sid, "ULVO.Test", 1, "echo")), 106);

  // The session travels as cookie or parameter too.
  sid = host_->Login("bob", kBobPassword);
  auto r = host_->Post("/webapi/entry.cgi", "api=ULVO.Test&version=1&method=echo",
                       "application/x-www-form-urlencoded", {"Cookie: lang=en; id=" + sid});
  EXPECT_NE(r.body.find("\"success\":true"), std::string::npos) << r.body;
  r = host_->Post("/webapi/entry.cgi", "api=ULVO.Test&version=1&method=echo&_sid=" + sid,
                  "application/x-www-form-urlencoded");
  Json::Value v;
  ASSERT_TRUE(talvenor::JsonParse(r.body, &v)) << r.body;
  EXPECT_TRUE(v["success"].asBool()) << r.body;
  EXPECT_FALSE(v["data"]["params"].isMember("_sid"));
}

TEST_F(ApiHostTest, OneTimeCode) {
  // RFC 6238 test key "12345678901234567890".
  const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  std::string err;
  ASSERT_TRUE(host_->AddUser("dave", "Dave-Pass-1", false, &err, secret)) << err;
  Json::Value a;
  EXPECT_TRUE(host_->Login("dave", "Dave-Pass-1", &a).empty());
  EXPECT_EQ(AnswerCode(a), 403);
  std::string good = apihost::Auth::TotpCode(secret, time(nullptr));
  std::string bad = good == "000000" ? "111111" : "000000";
  EXPECT_TRUE(host_->Login("dave", "Dave-Pass-1", &a, bad).empty());
  EXPECT_EQ(AnswerCode(a), 403);
  EXPECT_TRUE(host_->Login("dave", "Wrong-Pass", &a, good).empty());
  EXPECT_EQ(AnswerCode(a), 400);
  EXPECT_FALSE(host_->Login("dave", "Dave-Pass-1", &a, good).empty()) << a;
}

TEST_F(ApiHostTest, EnvelopeAndRouting) {
  // Parameters named like the request line stay parameters.
  Json::Value params = JsonObject({{"a", 1}, {"b", "x"}, {"version", 9}, {"api", "other"}});
  Json::Value e = host_->Call("ULVO.Test", 1, "echo", params);
  ASSERT_TRUE(e["success"].asBool()) << e;
  EXPECT_EQ(e.getMemberNames(), (std::vector<std::string>{"data", "success"}));
  EXPECT_EQ(e["data"]["params"], params);
  EXPECT_EQ(e["data"]["remote_addr"].asString(), "127.0.0.1");
  EXPECT_FALSE(e["data"]["remote_port"].asString().empty());
  EXPECT_GT(std::stoll(e["data"]["content_length"].asString()), 0);
  // The worker runs with the unprivileged effective user, root as real user,
  // and can raise for one call.
  EXPECT_EQ(e["data"]["ruid"].asInt(), 0);
  EXPECT_NE(e["data"]["euid"].asInt(), 0);
  Json::Value p = host_->Call("ULVO.Test", 1, "privileged");
  EXPECT_EQ(p["data"]["inside"].asInt(), 0) << p;
  EXPECT_EQ(p["data"]["after"].asInt(), e["data"]["euid"].asInt());

  // Form fields: JSON when they parse, else text; version as text.
  auto r =
      host_->Post("/webapi/entry.cgi?api=ULVO.Test&version=1",
                  "method=echo&n=5&list=%5B1%2C2%5D&s=plain&q=%22quoted%22",
                  "application/x-www-form-urlencoded", {"X-Talvenor-Sid: " + host_->admin_sid()});
  Json::Value f;
  ASSERT_TRUE(talvenor::JsonParse(r.body, &f)) << r.body;
  EXPECT_EQ(f["data"]["params"],
            JsonObject({{"n", 5},
                        {"list", talvenor::JsonParse("[1,2]", &p) ? p : Json::Value()},
                        {"s", "plain"},
                        {"q", "quoted"}}))
      << r.body;

  struct Case {
    const char* api;
    int version;
    const char* method;
    int code;
  } cases[] = {
      {"ULVO.Test", 2, "echo", 0},
      {"ULVO.Test", 3, "echo", 101},
      {"ULVO.Test", 1, "ECHO", 101},
      {"ULVO.Nothing", 1, "echo", 101},
      {"ULVO.Test", 1, "nothing", 100},
      {"ULVO.Test", 1, "throw", 100},
      {"ULVO.API.Task", 1, "bogus", 101},
      {"ULVO.API.Auth", 2, "login", 101},
      // A module whose table ends in a dispatcher answers its own unknown methods.
      {"ULVO.Disp", 1, "known", 0},
      {"ULVO.Disp", 1, "unknown", 401},
      {"ULVO.Disp", 7, "known", 401},
      {"ULVO.Dis", 1, "known", 101},
  };
  for (const auto& c : cases) {
    Json::Value a = host_->Call(c.api, c.version, c.method);
    EXPECT_EQ(AnswerCode(a), c.code) << c.api << " " << c.version << " " << c.method << " " << a;
    if (c.code) {
      EXPECT_TRUE(a["error"].isMember("errors")) << a;
    }
  }

  // Bad JSON bodies are refused clearly.
  r = host_->Post("/webapi/entry.cgi", "{not json", "application/json");
  ASSERT_TRUE(talvenor::JsonParse(r.body, &f)) << r.body;
  EXPECT_FALSE(f["success"].asBool());

  // The API-info query needs no login, at query.cgi too.
  r = host_->Get("/webapi/query.cgi?api=ULVO.API.Info&version=1&method=query&query=ULVO.Test");
  ASSERT_TRUE(talvenor::JsonParse(r.body, &f)) << r.body;
  EXPECT_EQ(f["data"]["ULVO.Test"],
            JsonObject({{"minVersion", 1}, {"maxVersion", 2}, {"path", "entry.cgi"}}));
  EXPECT_EQ(f["data"].size(), 1u);
}

TEST_F(ApiHostTest, AdministratorOnlyApisAndClusterKey) {
  std::string bob = host_->Login("bob", kBobPassword);
  EXPECT_EQ(AnswerCode(host_->CallAs(bob, "ULVO.QXC.TestOnly", 1, "ping")), 105);
  EXPECT_EQ(AnswerCode(host_->CallAs(bob, "ULVO.QXC.Unknown", 1, "ping")), 105);
  EXPECT_EQ(host_->Call("ULVO.QXC.TestOnly", 1, "ping")["data"].asString(), "admin");
  EXPECT_EQ(AnswerCode(host_->Call("ULVO.QXC.TestOnly", 1, "pong")), 101);

  // No key file: the header opens nothing. With the key: runs as "admin".
  EXPECT_EQ(AnswerCode(host_->CallAs("", "ULVO.QXC.TestOnly", 1, "ping", Json::Value(),
                                     {"X-Talvenor-Cluster: guess"})),
            105);
  ASSERT_TRUE(host_->SetClusterKey("cluster-secret-1234"));
  Json::Value a = host_->CallCluster("ULVO.QXC.TestOnly", 1, "ping");
  EXPECT_EQ(a["data"].asString(), "admin") << a;
  EXPECT_EQ(AnswerCode(host_->CallAs("", "ULVO.QXC.TestOnly", 1, "ping", Json::Value(),
                                     {"X-Talvenor-Cluster: cluster-secret-123"})),
            105);
  EXPECT_FALSE(host_
                   ->CallAs("", "ULVO.QXC.TestOnly", 1, "ping", Json::Value(),
                            {"X-Talvenor-Cluster;"})["success"]
                   .asBool());
}

// The cluster credential counts only on a member's TLS connection: over
// plain HTTP or the host's own HTTPS it is refused unchecked, and the
// member server name admits only a current member certificate of the
// cluster CA.
TEST_F(ApiHostTest, ClusterCredentialOnlyOverMemberTls) {
  const std::string key = "cluster-secret-tls-5678";
  ASSERT_TRUE(host_->SetClusterKey(key));
  using talvenor::testing::TestPair;
  TestPair other_ca, foreign, export_client, revoked;
  ASSERT_TRUE(talvenor::testing::MakeTestCa("talvenor-other", &other_ca));
  ASSERT_TRUE(talvenor::testing::IssueTestCert(other_ca, "127.0.0.1", "member", &foreign));
  ASSERT_TRUE(talvenor::testing::IssueTestCert(host_->member_ca(), "127.0.0.1", "disk-export",
                                               &export_client));
  ASSERT_TRUE(
      talvenor::testing::IssueTestCert(host_->member_ca(), "127.0.0.1", "member", &revoked));
  // A list naming `revoked` takes effect at the next connection.
  ASSERT_TRUE(host_->SetMemberFiles(host_->member_ca(),
                                    talvenor::testing::TestCrl(host_->member_ca(), {revoked.cert}),
                                    host_->member()));
  const std::string ping = R"({"api":"ULVO.QXC.TestOnly","version":1,"method":"ping"})";
  const std::vector<std::string> cred = {"X-Talvenor-Cluster: " + key};

  // Plain HTTP, and the host's own certificate (no member name): an answer
  // that says why, and no call.
  for (const std::string& text :
       {host_->Post("/webapi/entry.cgi", ping, "application/json", cred).body,
        SelfSignedHttps(host_->https_port(), "/webapi/entry.cgi", cred, &ping)}) {
    Json::Value a;
    ASSERT_TRUE(talvenor::JsonParse(text, &a)) << text;
    EXPECT_EQ(AnswerCode(a), 105) << a;
    EXPECT_NE(a["error"]["errors"]["reason"].asString().find("member certificate"),
              std::string::npos)
        << a;
    EXPECT_FALSE(a["data"].isString()) << a;
  }

  // The member server name: the handshake itself fails for anything but a
  // current member certificate of the cluster CA.
  struct Case {
    const char* name;
    const TestPair* client;
  } refused[] = {{"no client certificate", nullptr},
                 {"certificate of another CA", &foreign},
                 {"certificate of another unit", &export_client},
                 {"revoked member certificate", &revoked}};
  for (const auto& k : refused) {
    talvenor::testing::HttpResult r = host_->PostMember("/webapi/entry.cgi", ping, cred, k.client);
    EXPECT_EQ(r.status, 0) << k.name << ": " << r.body;
  }
  talvenor::testing::HttpResult ok =
      host_->PostMember("/webapi/entry.cgi", ping, cred, &host_->member());
  EXPECT_NE(ok.body.find("\"admin\""), std::string::npos) << ok.body << ok.error;

  std::string log = host_->ReadLog();
  EXPECT_NE(log.find("cluster credential refused from 127.0.0.1"), std::string::npos) << log;
  EXPECT_EQ(log.find(key), std::string::npos);
}

// While the cluster CA is re-keyed a member trusts both CAs, each with its
// own revocation list; once the former CA leaves the files, its
// certificates (a copy of its key mints any) are refused at the handshake.
TEST_F(ApiHostTest, MemberTlsFollowsTheCasOfAReKey) {
  const std::string key = "cluster-secret-rekey-9012";
  ASSERT_TRUE(host_->SetClusterKey(key));
  using talvenor::testing::TestPair;
  const TestPair former = host_->member_ca(), former_member = host_->member();
  TestPair next, next_member, next_revoked, minted;
  ASSERT_TRUE(talvenor::testing::MakeTestCa("talvenor-rekey", &next));
  ASSERT_TRUE(talvenor::testing::IssueTestCert(next, "127.0.0.1", "member", &next_member));
  ASSERT_TRUE(talvenor::testing::IssueTestCert(next, "127.0.0.1", "member", &next_revoked));
  ASSERT_TRUE(talvenor::testing::IssueTestCert(former, "127.0.0.1", "member", &minted));
  const std::string ping = R"({"api":"ULVO.QXC.TestOnly","version":1,"method":"ping"})";
  const std::vector<std::string> cred = {"X-Talvenor-Cluster: " + key};
  auto admitted = [&](const TestPair& client) {
    talvenor::testing::HttpResult r = host_->PostMember("/webapi/entry.cgi", ping, cred, &client);
    return r.body.find("\"admin\"") != std::string::npos;
  };

  const TestPair both{former.cert + next.cert, former.key};
  ASSERT_TRUE(host_->SetMemberFiles(both,
                                    talvenor::testing::TestCrl(former, {}) +
                                        talvenor::testing::TestCrl(next, {next_revoked.cert}),
                                    former_member));
  EXPECT_TRUE(admitted(former_member));
  EXPECT_TRUE(admitted(next_member));
  EXPECT_FALSE(admitted(next_revoked)) << "the second CA's list counts too";

  ASSERT_TRUE(host_->SetMemberFiles(next, talvenor::testing::TestCrl(next, {}), next_member));
  EXPECT_TRUE(admitted(next_member));
  EXPECT_FALSE(admitted(former_member));
  EXPECT_FALSE(admitted(minted));
}

TEST_F(ApiHostTest, PollingTaskPublishesEachResultThenTheFinalOne) {
  std::string dir = host_->root() + "/progress";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::string bob = host_->Login("bob", kBobPassword);
  std::string carol = host_->Login("carol", kCarolPassword);
  Json::Value start = host_->CallAs(bob, "ULVO.Test", 1, "progress", JsonObject({{"dir", dir}}));
  ASSERT_TRUE(start["success"].asBool()) << start;
  ASSERT_EQ(start["data"].getMemberNames(), std::vector<std::string>{"task_id"});
  std::string id = start["data"]["task_id"].asString();
  EXPECT_EQ(id.rfind("test_progress_", 0), 0u) << id;
  Json::Value tid = JsonObject({{"task_id", id}});

  // Only the owner or an administrator may read or stop it.
  EXPECT_EQ(AnswerCode(host_->CallAs(carol, "ULVO.API.Task", 1, "status", tid)), 105);
  EXPECT_EQ(AnswerCode(host_->CallAs(carol, "ULVO.API.Task", 1, "stop", tid)), 105);
  EXPECT_EQ(AnswerCode(host_->CallAs(carol, "ULVO.API.Task", 1, "remove", tid)), 105);
  EXPECT_EQ(host_->CallAs(carol, "ULVO.API.Task", 1, "list")["data"]["tasks"].size(), 0u);

  Json::Value s = host_->CallAs(bob, "ULVO.API.Task", 1, "status", tid);
  ASSERT_TRUE(s["success"].asBool()) << s;
  EXPECT_FALSE(s["data"]["finished"].asBool());
  EXPECT_TRUE(s["data"]["data"].isNull());
  EXPECT_GT(s["data"]["pid"].asInt(), 0);

  for (int i = 1; i <= 3; ++i) {
    std::ofstream(dir + "/go" + std::to_string(i)) << "";
    Json::Value st;
    for (int t = 0; t < 400; ++t) {
      st = host_->CallAs(bob, "ULVO.API.Task", 1, "status", tid);
      if (st["data"]["data"]["step"] == Json::Value(i)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(st["data"]["data"]["step"], Json::Value(i)) << st;
    EXPECT_FALSE(st["data"]["finished"].asBool()) << st;
  }
  std::ofstream(dir + "/go4") << "";
  Json::Value fin = host_->WaitTask(id, 30000, bob);
  ASSERT_TRUE(fin["data"]["finished"].asBool()) << fin;
  EXPECT_TRUE(fin["data"]["success"].asBool());
  EXPECT_EQ(fin["data"]["data"]["step"].asString(), "done");
  EXPECT_TRUE(fin["data"]["error"].isNull());

  // The record is private and stays after reading (remove attribute false).
  struct stat st;
  ASSERT_EQ(stat((host_->root() + "/var/run/talvenor/tasks/" + id + ".json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(host_->Call("ULVO.API.Task", 1, "status", tid)["success"].asBool());
  Json::Value list = host_->CallAs(bob, "ULVO.API.Task", 1, "list");
  ASSERT_EQ(list["data"]["tasks"].size(), 1u) << list;
  EXPECT_EQ(list["data"]["tasks"][0]["owner"].asString(), "bob");
  EXPECT_TRUE(host_->CallAs(bob, "ULVO.API.Task", 1, "remove", tid)["success"].asBool());
  EXPECT_EQ(AnswerCode(host_->CallAs(bob, "ULVO.API.Task", 1, "status", tid)), 160);
  EXPECT_EQ(
      AnswerCode(host_->Call("ULVO.API.Task", 1, "status", JsonObject({{"task_id", "../etc"}}))),
      120);
}

TEST_F(ApiHostTest, StopEndsTheTaskProcessGroup) {
  Json::Value start = host_->Call("ULVO.Test", 1, "long");
  ASSERT_TRUE(start["success"].asBool()) << start;
  Json::Value tid = JsonObject({{"task_id", start["data"]["task_id"]}});
  Json::Value st;
  for (int t = 0; t < 400 && st["data"]["data"]["child"].isNull(); ++t) {
    st = host_->Call("ULVO.API.Task", 1, "status", tid);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  pid_t self = st["data"]["data"]["self"].asInt();
  pid_t child = st["data"]["data"]["child"].asInt();
  ASSERT_GT(self, 0) << st;
  ASSERT_GT(child, 0) << st;
  EXPECT_EQ(getpgid(child), self);
  EXPECT_EQ(AnswerCode(host_->Call("ULVO.API.Task", 1, "remove", tid)), 161);

  Json::Value s = host_->Call("ULVO.API.Task", 1, "stop", tid);
  EXPECT_TRUE(s["data"]["stopped"].asBool()) << s;
  EXPECT_TRUE(WaitGone(self));
  EXPECT_TRUE(WaitGone(child));
  Json::Value fin = host_->Call("ULVO.API.Task", 1, "status", tid);
  EXPECT_TRUE(fin["data"]["finished"].asBool()) << fin;
  EXPECT_FALSE(fin["data"]["success"].asBool()) << fin;

  // A task whose body sets nothing ends as an error (and is removed once read).
  Json::Value silent = host_->Call("ULVO.Test", 1, "silent_task");
  ASSERT_TRUE(silent["success"].asBool()) << silent;
  Json::Value sf = host_->WaitTask(silent["data"]["task_id"].asString());
  EXPECT_TRUE(sf["data"]["finished"].asBool()) << sf;
  EXPECT_FALSE(sf["data"]["success"].asBool());
  EXPECT_EQ(sf["data"]["error"]["code"].asInt(), 100);
  EXPECT_EQ(AnswerCode(host_->Call("ULVO.API.Task", 1, "status",
                                   JsonObject({{"task_id", silent["data"]["task_id"]}}))),
            160);
}

TEST_F(ApiHostTest, CrashedWorkerIsAnsweredAndReplaced) {
  for (int i = 0; i < 3; ++i) {
    Json::Value c = host_->Call("ULVO.Test", 1, "crash");
    EXPECT_EQ(AnswerCode(c), 100) << c;
    EXPECT_NE(c["error"]["errors"], Json::Value("never sent"));
  }
  // A child the handler left behind does not keep the dead worker's channel open.
  EXPECT_EQ(AnswerCode(host_->Call("ULVO.Test", 1, "fork_and_crash")), 100);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(host_->Call("ULVO.Test", 1, "echo")["success"].asBool());
}

// Many more callers than workers: each queued request is handed to the next
// worker to come free, and every caller gets the answer to its own request,
// also while workers crash and are replaced among them.
TEST_F(ApiHostTest, QueuedCallersEachGetTheirOwnAnswer) {
  const int kCallers = 24, kRounds = 8;
  std::vector<std::string> wrong;
  std::mutex mu;
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int r = 0; r < kRounds; ++r) {
        if (c % 8 == 0 && r == kRounds / 2) {
          Json::Value crash = host_->Call("ULVO.Test", 1, "crash");
          if (AnswerCode(crash) != 100) {
            std::lock_guard<std::mutex> lk(mu);
            wrong.push_back("crash: " + talvenor::JsonToString(crash));
          }
        }
        Json::Value p(Json::objectValue);
        p["n"] = c * 1000 + r;
        Json::Value a = host_->Call("ULVO.Test", 1, "echo", p);
        if (!a["success"].asBool() || a["data"]["params"]["n"] != p["n"]) {
          std::lock_guard<std::mutex> lk(mu);
          wrong.push_back(std::to_string(c * 1000 + r) + ": " + talvenor::JsonToString(a));
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& w : wrong) ADD_FAILURE() << w;
}

// Requests reach the worker within the queue's message when small and in a
// memory file when large (both sides of the bound, up to the body limit);
// answers of several MiB come back whole.
TEST_F(ApiHostTest, LargeRequestsAndAnswersArriveWhole) {
  for (size_t size : {size_t{100}, size_t{15 * 1024}, size_t{16 * 1024}, size_t{17 * 1024},
                      size_t{1} << 20, size_t{3} << 20}) {
    std::string blob(size, '\0');
    for (size_t i = 0; i < size; ++i) blob[i] = static_cast<char>('a' + i % 26);
    Json::Value a = host_->Call("ULVO.Test", 1, "echo", JsonObject({{"blob", blob}}));
    ASSERT_TRUE(a["success"].asBool()) << size << ": " << talvenor::JsonToString(a).substr(0, 300);
    EXPECT_TRUE(a["data"]["params"]["blob"].asString() == blob) << size;
  }
}

TEST_F(ApiHostTest, UploadDownloadAndInProcessCalls) {
  std::string file = host_->root() + "/upload-src";
  std::ofstream(file, std::ios::binary) << std::string("line one\nline two\n");
  auto r = host_->PostMultipart("/webapi/entry.cgi?api=ULVO.Test&version=1&method=upload",
                                {{"file_size", "18"}, {"note", "hi"}}, "file", file, "../../x.txt",
                                {"X-Talvenor-Sid: " + host_->admin_sid()});
  Json::Value u;
  ASSERT_TRUE(talvenor::JsonParse(r.body, &u)) << r.body;
  ASSERT_TRUE(u["success"].asBool()) << u;
  EXPECT_EQ(u["data"]["content"].asString(), "line one\nline two\n");
  EXPECT_EQ(u["data"]["fields"], JsonObject({{"file_size", "18"}, {"note", "hi"}}));
  EXPECT_EQ(u["data"]["file"]["name"].asString(), "x.txt");
  EXPECT_EQ(u["data"]["file"]["size"].asInt(), 18);
  std::string stored = u["data"]["file"]["path"].asString();
  EXPECT_EQ(stored.rfind(host_->root() + "/var/run/talvenor/upload/", 0), 0u) << stored;
  EXPECT_NE(access(stored.c_str(), F_OK), 0);  // removed when the request ended
  EXPECT_EQ(AnswerCode(host_->Call("ULVO.Test", 1, "upload")), 2);  // no upload request
  // Without a caller known before the body, nothing is stored.
  r = host_->PostMultipart("/webapi/entry.cgi?api=ULVO.Test&version=1&method=upload", {}, "file",
                           file, "x.txt");
  ASSERT_TRUE(talvenor::JsonParse(r.body, &u)) << r.body;
  EXPECT_EQ(AnswerCode(u), 119);

  r = host_->Post("/webapi/entry.cgi", "api=ULVO.Test&version=1&method=download&text=hello%20file",
                  "application/x-www-form-urlencoded", {"X-Talvenor-Sid: " + host_->admin_sid()});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello file");

  Json::Value x = host_->Call("ULVO.Test", 1, "exec",
                              JsonObject({{"target", "echo"}, {"args", JsonObject({{"k", 2}})}}));
  ASSERT_TRUE(x["success"].asBool()) << x;
  EXPECT_TRUE(x["data"]["ok"].asBool());
  EXPECT_EQ(x["data"]["out"]["data"]["user"].asString(), "SYSTEM");
  EXPECT_TRUE(x["data"]["out"]["data"]["is_admin"].asBool());
  EXPECT_EQ(x["data"]["out"]["data"]["params"], JsonObject({{"k", 2}}));
  x = host_->Call("ULVO.Test", 1, "exec", JsonObject({{"target", "nothing"}}));
  EXPECT_FALSE(x["data"]["ok"].asBool());
  EXPECT_EQ(x["data"]["out"]["error"]["code"].asInt(), 100);
  x = host_->Call("ULVO.Test", 1, "exec", JsonObject({{"target", "missing"}}));
  EXPECT_EQ(x["data"]["out"]["error"]["code"].asInt(), 101);
}

// Every failure says why in words beside its code, and code and errors stay
// as the handler set them: the first error line of the failing layer, a
// task's own failure in its status, an in-process call's failure, and the
// framework's words where nothing was said.
TEST_F(ApiHostTest, FailuresCarryTheirReasonInWords) {
  struct Case {
    const char* method;
    Json::Value params;
    int code;
    const char* reason;  // "" for any words
  } cases[] = {
      {"fail_logged", Json::Value(Json::objectValue), 904, "Guest state not allowed"},
      {"fail_logged", JsonObject({{"why", "Export of disk [d] not reached"}}), 904,
       "Export of disk [d] not reached"},
      {"exec", JsonObject({{"target", "fail_logged"}}), 0, ""},
      {"nothing", Json::Value(Json::objectValue), 100, ""},
      {"throw", Json::Value(Json::objectValue), 100, ""},
      {"crash", Json::Value(Json::objectValue), 100, ""},
  };
  for (const auto& c : cases) {
    Json::Value a = host_->Call("ULVO.Test", 1, c.method, c.params);
    ASSERT_EQ(AnswerCode(a), c.code) << c.method << " " << a;
    if (c.code == 0) continue;
    const Json::Value& e = a["error"];
    EXPECT_TRUE(e["reason"].isString()) << a;
    EXPECT_FALSE(e["reason"].asString().empty()) << a;
    if (*c.reason) {
      EXPECT_EQ(e["reason"].asString(), c.reason) << a;
    }
    EXPECT_EQ(e.getMemberNames(), (std::vector<std::string>{"code", "errors", "reason"})) << a;
  }
  // Bad parameters name those the typed getters refused, and why; a
  // parameter a handler only probed is not named in another failure.
  struct Typed {
    Json::Value params;
    int code;
    std::vector<std::string> named;
  } typed[] = {
      {Json::Value(Json::objectValue), 402, {"\"name\" is missing", "\"count\" is missing"}},
      {JsonObject({{"name", ""}, {"count", "3"}, {"flag", 1}}), 402,
       {"\"name\" was refused", "\"count\" is not an integer in range",
        "\"flag\" is not a boolean"}},
      {JsonObject({{"name", "a"}, {"count", 3}, {"id", "abc"}}), 904, {}},
      // A long request in the log line gives way to the names.
      {JsonObject({{"name", std::string(2000, 'x')}}), 402, {"\"count\" is missing"}},
  };
  for (const auto& c : typed) {
    Json::Value a = host_->Call("ULVO.Test", 1, "typed", c.params);
    ASSERT_EQ(AnswerCode(a), c.code) << a;
    const std::string reason = a["error"]["reason"].asString();
    if (c.named.empty()) {
      EXPECT_EQ(reason, "Guest state not allowed") << a;
    }
    for (const auto& n : c.named) {
      EXPECT_NE(reason.find(n), std::string::npos) << n << " " << a;
    }
    EXPECT_EQ(reason.find("Bad parameters"), c.code == 402 ? 0u : std::string::npos) << a;
  }

  Json::Value x = host_->Call("ULVO.Test", 1, "exec", JsonObject({{"target", "fail_logged"}}));
  EXPECT_EQ(x["data"]["out"]["error"]["code"].asInt(), 904) << x;
  EXPECT_TRUE(x["data"]["out"]["error"]["errors"].isNull()) << x;
  EXPECT_EQ(x["data"]["out"]["error"]["reason"].asString(), "Guest state not allowed") << x;
  // Unknown methods and refused callers say why too.
  for (const auto& [api, method] : std::vector<std::pair<std::string, std::string>>{
           {"ULVO.Test", "missing"}, {"ULVO.Disp", "unknown"}}) {
    Json::Value a = host_->Call(api, 1, method);
    EXPECT_FALSE(a["error"]["reason"].asString().empty()) << a;
  }

  Json::Value t = host_->Call("ULVO.Test", 1, "fail_task");
  ASSERT_TRUE(t["success"].asBool()) << t;
  Json::Value st = host_->WaitTask(t["data"]["task_id"].asString());
  EXPECT_FALSE(st["data"]["success"].asBool()) << st;
  EXPECT_EQ(st["data"]["error"]["code"].asInt(), 904) << st;
  EXPECT_TRUE(st["data"]["error"]["errors"].isNull()) << st;
  EXPECT_EQ(st["data"]["error"]["reason"].asString(), "Guest state not allowed") << st;
}

// A multipart upload over a raw connection, sent in pieces: the text field
// "note", then one file part of `size` bytes.
class RawUpload {
 public:
  RawUpload(int port, const std::string& sid, const std::string& method, size_t size) {
    std::string pre =
        "--BOUND\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n"
        "--BOUND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n";
    content_.resize(size);
    for (size_t i = 0; i < size; ++i) content_[i] = static_cast<char>('a' + i % 23);
    std::string body = pre + content_ + "\r\n--BOUND--\r\n";
    wire_ = "POST /webapi/entry.cgi?api=ULVO.Test&version=1&method=" + method +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Talvenor-Sid: " + sid +
            "\r\nContent-Type: multipart/form-data; boundary=BOUND\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
    head_and_fields_ = wire_.size() - body.size() + pre.size();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) Close();
  }
  ~RawUpload() { Close(); }
  const std::string& content() const { return content_; }
  // Sends everything up to `file_bytes` of the file.
  bool SendUpTo(size_t file_bytes) { return SendTo(head_and_fields_ + file_bytes); }
  bool SendRest() { return SendTo(wire_.size()); }
  // The answer's body once the answer is complete (or the connection ends),
  // within `seconds`.
  std::string Answer(int seconds) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (fd_ >= 0 && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      ssize_t r = ::recv(fd_, buf, sizeof(buf), 0);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
      size_t head = got.find("\r\n\r\n");
      size_t len = got.find("Content-Length: ");
      if (head != std::string::npos && len != std::string::npos && len < head &&
          got.size() >= head + 4 + std::stoul(got.substr(len + 16)))
        return got.substr(head + 4);
    }
    size_t head = got.find("\r\n\r\n");
    return head == std::string::npos ? "" : got.substr(head + 4);
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool SendTo(size_t end) {
    while (fd_ >= 0 && sent_ < end) {
      ssize_t w = ::send(fd_, wire_.data() + sent_, end - sent_, MSG_NOSIGNAL);
      if (w <= 0) return false;
      sent_ += static_cast<size_t>(w);
    }
    return fd_ >= 0;
  }
  int fd_ = -1;
  std::string content_, wire_;
  size_t head_and_fields_ = 0, sent_ = 0;
};

// The handler runs while the file still arrives: it may answer before the
// body's end (the rest is not read, nothing is kept), GetUploadFile waits for
// the end, and a body cut short leaves nothing behind.
TEST_F(ApiHostTest, UploadHandlerRunsWhileTheFileArrives) {
  const std::string uploads = host_->root() + "/var/run/talvenor/upload";
  // A request folder may vanish during a walk: such a walk is done again.
  auto stored = [&] {
    size_t n = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
      n = 0;
      std::error_code ec;
      for (std::filesystem::recursive_directory_iterator it(uploads, ec), end; !ec && it != end;
           it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_regular_file(type_ec)) ++n;
      }
      if (!ec) break;
    }
    return n;
  };
  {
    RawUpload u(host_->port(), host_->admin_sid(), "upload_peek", 1 << 20);
    ASSERT_TRUE(u.SendUpTo(65536));
    Json::Value a;
    ASSERT_TRUE(talvenor::JsonParse(u.Answer(30), &a));
    ASSERT_TRUE(a["success"].asBool()) << a;
    std::string receiving = a["data"]["receiving"].asString();
    EXPECT_EQ(receiving.rfind(uploads + "/", 0), 0u) << receiving;
    EXPECT_GE(a["data"]["size_now"].asInt64(), 0);
    EXPECT_LE(a["data"]["size_now"].asInt64(), 65536);
    EXPECT_EQ(a["data"]["fields"], JsonObject({{"note", "hi"}}));
    EXPECT_NE(access(receiving.c_str(), F_OK), 0);
  }
  {
    RawUpload u(host_->port(), host_->admin_sid(), "upload", 1 << 20);
    ASSERT_TRUE(u.SendUpTo(100000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(u.SendRest());
    Json::Value a;
    ASSERT_TRUE(talvenor::JsonParse(u.Answer(60), &a));
    ASSERT_TRUE(a["success"].asBool()) << a;
    EXPECT_EQ(a["data"]["file"]["size"].asInt64(), 1 << 20);
    EXPECT_TRUE(a["data"]["content"].asString() == u.content());
  }
  {
    RawUpload u(host_->port(), host_->admin_sid(), "upload", 1 << 20);
    ASSERT_TRUE(u.SendUpTo(100000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    u.Close();
  }
  // The waiting handler is answered and its worker serves again; the part
  // received is deleted.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (stored() != 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(stored(), 0u);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(host_->Call("ULVO.Test", 1, "echo")["success"].asBool());
}

// Sessions a module grants: who may grant for whom, the granted session
// working like a login, revocation, and no front to ask inside a task.
TEST_F(ApiHostTest, ModuleGrantedSessions) {
  std::string bob = host_->Login("bob", kBobPassword);
  ASSERT_FALSE(bob.empty());
  struct Case {
    const char* caller;  // "admin" or "bob"
    const char* user;
    int code;
  };
  const Case cases[] = {
      {"admin", "carol", 0},    {"admin", "admin", 0}, {"bob", "bob", 0},
      {"bob", "admin", 105},    {"bob", "carol", 105}, {"admin", "no-such-user", 400},
      {"admin", "../etc", 400},
  };
  for (const Case& c : cases) {
    std::string caller_sid = std::string(c.caller) == "admin" ? host_->admin_sid() : bob;
    Json::Value g =
        host_->CallAs(caller_sid, "ULVO.Test", 1, "grant_session",
                      JsonObject({{"user", c.user}, {"tag", "App:node-1"}, {"ttl", 0}}));
    ASSERT_EQ(AnswerCode(g), c.code) << c.caller << " for " << c.user << " " << g;
    if (c.code != 0) continue;
    std::string sid = g["data"]["sid"].asString();
    ASSERT_EQ(sid.size(), 32u);
    Json::Value e = host_->CallAs(sid, "ULVO.Test", 1, "echo");
    ASSERT_TRUE(e["success"].asBool()) << e;
    EXPECT_EQ(e["data"]["user"].asString(), c.user);
  }

  // Revocation: bob ends only his own sessions, an administrator any.
  std::string granted = host_
                            ->Call("ULVO.Test", 1, "grant_session",
                                   JsonObject({{"user", "carol"}, {"ttl", 300}}))["data"]["sid"]
                            .asString();
  ASSERT_FALSE(granted.empty());
  Json::Value r =
      host_->CallAs(bob, "ULVO.Test", 1, "revoke_session", JsonObject({{"sid", granted}}));
  EXPECT_FALSE(r["data"]["ended"].asBool()) << r;
  EXPECT_TRUE(host_->CallAs(granted, "ULVO.Test", 1, "echo")["success"].asBool());
  r = host_->Call("ULVO.Test", 1, "revoke_session", JsonObject({{"sid", granted}}));
  EXPECT_TRUE(r["data"]["ended"].asBool()) << r;
  EXPECT_EQ(AnswerCode(host_->CallAs(granted, "ULVO.Test", 1, "echo")), 106);
  r = host_->Call("ULVO.Test", 1, "revoke_session", JsonObject({{"sid", granted}}));
  EXPECT_FALSE(r["data"]["ended"].asBool()) << "already gone";

  Json::Value t = host_->Call("ULVO.Test", 1, "grant_in_task");
  ASSERT_TRUE(t["success"].asBool()) << t;
  Json::Value st = host_->WaitTask(t["data"]["task_id"].asString());
  EXPECT_EQ(st["data"]["data"].asInt(), 100) << st;

  // Granted sessions are kept hashed, with their tag, never in clear.
  std::string dir = host_->root() + "/var/lib/talvenor/sessions";
  std::string cmd = "grep -rl App:node-1 '" + dir + "' >/dev/null";
  EXPECT_EQ(system(cmd.c_str()), 0);
  cmd = "grep -rl " + granted + " '" + dir + "' >/dev/null";
  EXPECT_NE(system(cmd.c_str()), 0);
  EXPECT_EQ(host_->ReadLog().find(granted), std::string::npos);
}

// A JSON call to `host` made from the local address `from` (a loopback
// address): the answer envelope, or code -1 when the transport failed.
Json::Value CallFrom(const ApiHost& host, const char* from, const std::string& sid,
                     const std::string& method) {
  std::string body =
      "{\"api\":\"ULVO.Test\",\"version\":1,\"method\":\"" + method + "\",\"params\":{}}";
  std::string out;
  CURL* c = curl_easy_init();
  std::string url = host.base_url() + "/webapi/entry.cgi";
  curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
  h = curl_slist_append(h, ("X-Talvenor-Sid: " + sid).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_INTERFACE, from);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) -> size_t {
        static_cast<std::string*>(u)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  Json::Value v;
  if (rc != CURLE_OK || !talvenor::JsonParse(out, &v)) v = JsonObject({{"success", false}});
  if (rc != CURLE_OK) v["error"]["code"] = -1;
  return v;
}

// A session granted for one client address (tag "remote_ip:<address>", as
// the cluster's temporary tokens are) serves requests from that address
// only; from any other it is no session, and it stays for its own address.
TEST_F(ApiHostTest, AddressBoundSessionsServeTheirAddressOnly) {
  struct Case {
    const char* tag;
    int from_1;  // answer code from 127.0.0.1
    int from_2;  // from 127.0.0.2
  } cases[] = {
      {"remote_ip:127.0.0.2", 106, 0},
      {"remote_ip:::ffff:127.0.0.2", 106, 0},
      {"remote_ip:127.0.0.1", 0, 106},
      {"remote_ip:not-an-address", 106, 106},
      {"remote_ip:", 106, 106},
      {"App:remote_ip:127.0.0.2", 0, 0},  // another tag binds nothing
  };
  for (const Case& c : cases) {
    Json::Value g = host_->Call("ULVO.Test", 1, "grant_session",
                                JsonObject({{"user", "admin"}, {"tag", c.tag}, {"ttl", 300}}));
    ASSERT_TRUE(g["success"].asBool()) << g;
    std::string sid = g["data"]["sid"].asString();
    for (int round = 0; round < 2; ++round) {
      Json::Value one = CallFrom(*host_, "127.0.0.1", sid, "echo");
      Json::Value two = CallFrom(*host_, "127.0.0.2", sid, "echo");
      EXPECT_EQ(AnswerCode(one), c.from_1) << c.tag << " " << one;
      EXPECT_EQ(AnswerCode(two), c.from_2) << c.tag << " " << two;
      if (AnswerCode(two) == 0) {
        EXPECT_EQ(two["data"]["user"].asString(), "admin");
      }
    }
  }
  // The refusal names the bound address, never the session.
  EXPECT_NE(host_->ReadLog().find("bound to 127.0.0.2 refused from 127.0.0.1"), std::string::npos);
}

// Runs last: every secret used above must be absent from the host's log.
TEST_F(ApiHostTest, ZZNoSecretInTheLog) {
  std::string sid = host_->Login("bob", kBobPassword);
  host_->CallAs(sid, "ULVO.Test", 1, "echo", JsonObject({{"passwd", "Echo-Secret-Value"}}));
  host_->Post("/webapi/entry.cgi",
              "api=ULVO.API.Auth&version=1&method=login&account=bob&passwd=Form-Secret-Value",
              "application/x-www-form-urlencoded");
  std::string log = host_->ReadLog();
  ASSERT_NE(log.find("request from"), std::string::npos);
  for (std::string secret :
       {std::string(kBobPassword), std::string(kCarolPassword), std::string("Admin-Test-Pass-1"),
        std::string("Echo-Secret-Value"), std::string("Form-Secret-Value"), sid, host_->admin_sid(),
        std::string("cluster-secret-1234")})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// Starts `host` with the test module, one worker and `settings`.
void StartOneWorker(ApiHost* host,
                    std::map<std::string, std::string> settings = {}) {
  ApiHostOptions opt;
  opt.modules = {WEBAPI_TEST_MODULE};
  opt.workers = 1;
  opt.settings = std::move(settings);
  std::string err;
  ASSERT_TRUE(host->Start(opt, &err)) << err;
}

// The time a handler waits for its upload's body is the front's, not the
// handler's: a slow upload outlasts handler_timeout and is still served.
TEST(ApiHostStart, UploadWaitDoesNotCountTowardsTheHandlerTimeout) {
  ApiHost host;
  StartOneWorker(&host, {{"handler_timeout", "1"}});
  if (::testing::Test::HasFatalFailure()) return;
  RawUpload u(host.port(), host.admin_sid(), "upload", 200000);
  ASSERT_TRUE(u.SendUpTo(1000));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(u.SendRest());
  Json::Value a;
  ASSERT_TRUE(talvenor::JsonParse(u.Answer(30), &a));
  ASSERT_TRUE(a["success"].asBool()) << a;
  EXPECT_TRUE(a["data"]["content"].asString() == u.content());
}

// A worker whose ids cannot be put back after a handler answers that
// request, then ends; its replacement serves the next one with the worker
// user's ids.
TEST(ApiHostStart, WorkerThatCannotRestoreItsIdsEnds) {
  ApiHost host;
  StartOneWorker(&host);
  if (::testing::Test::HasFatalFailure()) return;
  Json::Value before = host.Call("ULVO.Test", 1, "echo");
  ASSERT_TRUE(before["success"].asBool()) << before;
  Json::Value lost = host.Call("ULVO.Test", 1, "lose_root");
  ASSERT_TRUE(lost["success"].asBool()) << lost;
  EXPECT_EQ(lost["data"]["pid"], before["data"]["pid"]);
  Json::Value after = host.Call("ULVO.Test", 1, "echo");
  ASSERT_TRUE(after["success"].asBool()) << after;
  EXPECT_NE(after["data"]["pid"], before["data"]["pid"]);
  EXPECT_EQ(after["data"]["euid"], before["data"]["euid"]);
  EXPECT_NE(host.ReadLog().find("Cannot restore the worker's ids"), std::string::npos);
}

// A worker that died while idle is found when the next request goes to it:
// that request is served by its replacement, not answered as a failure.
TEST(ApiHostStart, IdleWorkerThatDiedIsReplacedForTheNextRequest) {
  ApiHost host;
  StartOneWorker(&host);
  if (::testing::Test::HasFatalFailure()) return;
  for (int round = 0; round < 2; ++round) {
    Json::Value before = host.Call("ULVO.Test", 1, "echo");
    ASSERT_TRUE(before["success"].asBool()) << before;
    pid_t worker = static_cast<pid_t>(before["data"]["pid"].asInt());
    ASSERT_GT(worker, 1);
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    ASSERT_TRUE(WaitGone(worker));
    Json::Value after = host.Call("ULVO.Test", 1, "echo");
    ASSERT_TRUE(after["success"].asBool()) << after;
    EXPECT_NE(after["data"]["pid"], before["data"]["pid"]);
  }
}

// A request still queued when its time is up is answered "no worker free"
// and never run: the worker that comes free later finds its caller gone,
// drops it and serves on (it is not replaced).
TEST(ApiHostStart, QueuedRequestPastItsTimeIsDroppedNotRun) {
  ApiHost host;
  StartOneWorker(&host, {{"handler_timeout", "1"}});
  if (::testing::Test::HasFatalFailure()) return;
  Json::Value before = host.Call("ULVO.Test", 1, "echo");
  ASSERT_TRUE(before["success"].asBool()) << before;
  // The one worker waits for an upload's body (the front's time: not bounded).
  RawUpload u(host.port(), host.admin_sid(), "upload", 200000);
  ASSERT_TRUE(u.SendUpTo(1000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto start = std::chrono::steady_clock::now();
  Json::Value queued = host.Call("ULVO.Test", 1, "echo");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(AnswerCode(queued), 100) << queued;
  EXPECT_EQ(queued["error"]["errors"].asString(), "no worker free");
  ASSERT_TRUE(u.SendRest());
  Json::Value a;
  ASSERT_TRUE(talvenor::JsonParse(u.Answer(30), &a));
  ASSERT_TRUE(a["success"].asBool()) << a;
  bool dropped = false;
  for (int i = 0; i < 100 && !dropped; ++i) {
    dropped = host.ReadLog().find("request dropped") != std::string::npos;
    if (!dropped) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(dropped);
  Json::Value after = host.Call("ULVO.Test", 1, "echo");
  ASSERT_TRUE(after["success"].asBool()) << after;
  EXPECT_EQ(after["data"]["pid"], before["data"]["pid"]);
}

TEST(ApiHostStart, HttpsAndGeneratedPassword) {
  ApiHost host;
  ApiHostOptions opt;
  opt.https = true;
  opt.workers = 1;
  std::string err;
  ASSERT_TRUE(host.Start(opt, &err)) << err;
  EXPECT_GT(host.https_port(), 0);
  struct stat st;
  ASSERT_EQ(stat((host.root() + "/etc/talvenor/ssl/host.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((host.root() + "/etc/talvenor/users.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same API over TLS (self-signed: no peer check here).
  const std::string body = SelfSignedHttps(
      host.https_port(), "/webapi/query.cgi?api=ULVO.API.Info&version=1&method=query", {}, nullptr);
  EXPECT_NE(body.find("\"ULVO.API.Task\""), std::string::npos) << body;
}

}  // namespace

namespace {

// Runs a shell-free command; true on exit status 0.
bool Sh(std::vector<std::string> args) {
  std::string cmd;
  for (auto& a : args) cmd += a + " ";
  cmd += ">/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

// A host in its own network namespace, reached over a veth pair.
TEST(ApiHostStart, InANetworkNamespace) {
  if (geteuid() != 0 || !Sh({"ip", "-V"})) GTEST_SKIP() << "needs root and iproute2";
  std::string ns = "wapi" + std::to_string(getpid());
  std::string out = "wo" + std::to_string(getpid()), in = "wi" + std::to_string(getpid());
  struct Cleanup {
    std::string ns, out;
    ~Cleanup() {
      Sh({"ip", "link", "del", out});
      Sh({"ip", "netns", "del", ns});
    }
  } cleanup{ns, out};
  ASSERT_TRUE(Sh({"ip", "netns", "add", ns}));
  ASSERT_TRUE(Sh({"ip", "link", "add", out, "type", "veth", "peer", "name", in}));
  ASSERT_TRUE(Sh({"ip", "link", "set", in, "netns", ns}));
  ASSERT_TRUE(Sh({"ip", "addr", "add", "198.51.100.201/30", "dev", out}));
  ASSERT_TRUE(Sh({"ip", "link", "set", out, "up"}));
  ASSERT_TRUE(Sh({"ip", "netns", "exec", ns, "ip", "addr", "add", "198.51.100.202/30", "dev", in}));
  ASSERT_TRUE(Sh({"ip", "netns", "exec", ns, "ip", "link", "set", in, "up"}));
  ASSERT_TRUE(Sh({"ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up"}));

  ApiHost host;
  ApiHostOptions opt;
  opt.modules = {WEBAPI_TEST_MODULE};
  opt.workers = 1;
  opt.listen_addr = "198.51.100.202";
  opt.command_prefix = {"ip", "netns", "exec", ns};
  std::string err;
  ASSERT_TRUE(host.Start(opt, &err)) << err;
  Json::Value e = host.Call("ULVO.Test", 1, "echo");
  EXPECT_EQ(e["data"]["remote_addr"].asString(), "198.51.100.201") << e;
  host.Stop();
}

}  // namespace
