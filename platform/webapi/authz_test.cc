// One authorization road, hostile request shapes, log lines and logins,
// over real HTTP to a real apihost (front and worker processes) with the
// batch module "nxoapi" and, when built, the cluster module.

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "auth.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "testing/apihost_fixture.h"

namespace {

using talvenor::testing::AnswerCode;
using talvenor::testing::ApiHost;
using talvenor::testing::ApiHostOptions;
using talvenor::testing::JsonObject;

const char* kBobPassword = "Bob-Authz-Pass-1";
const char* kCarolPassword = "Carol-Authz-Pass-2";
// A module's path when it was built, else "".
std::string Built(const char* path) { return access(path, R_OK) == 0 ? path : ""; }
const std::string kNxo = Built(NXO_MODULE);
const std::string kWebcluster = Built(WEBCLUSTER_MODULE);

Json::Value Parse(const std::string& text) {
  Json::Value v;
  return talvenor::JsonParse(text, &v) ? v : Json::Value();
}

// {"api","version","method", params...}: one sub-request of a batch.
Json::Value Sub(const std::string& api, int version, const std::string& method,
                const Json::Value& params = Json::Value(Json::objectValue)) {
  Json::Value s = params.isObject() ? params : Json::Value(Json::objectValue);
  s["api"] = api;
  s["version"] = version;
  s["method"] = method;
  return s;
}

// `depth` arrays around 1, as JSON text.
std::string Nested(int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

// The direct children of `pid`.
std::set<pid_t> DirectChildren(pid_t pid) {
  std::set<pid_t> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/task/";
  std::ifstream tasks(dir + std::to_string(pid) + "/children");
  pid_t c;
  while (tasks >> c) out.insert(c);
  return out;
}

// apihost's workers.
std::set<pid_t> Children(pid_t pid) {
  return talvenor::testing::ApiHostWorkers(pid, DirectChildren);
}

class AuthzTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_ = new ApiHost();
    ApiHostOptions opt;
    opt.modules = {WEBAPI_TEST_MODULE, WEBAPI_TEST_DISPATCH_MODULE, WEBAPI_AUTHZ_TEST_MODULE};
    if (!kNxo.empty()) opt.modules.push_back(kNxo);
    if (!kWebcluster.empty()) opt.modules.push_back(kWebcluster);
    opt.workers = 2;
    std::string err;
    ASSERT_TRUE(host_->Start(opt, &err)) << err;
    ASSERT_TRUE(host_->AddUser("bob", kBobPassword, false, &err)) << err;
    ASSERT_TRUE(host_->AddUser("carol", kCarolPassword, false, &err)) << err;
    ASSERT_TRUE(host_->SetClusterKey("authz-cluster-key-1"));
    bob_ = host_->Login("bob", kBobPassword);
    carol_ = host_->Login("carol", kCarolPassword);
    ASSERT_FALSE(bob_.empty());
    ASSERT_FALSE(carol_.empty());
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(host_, nullptr); }

  // The batch as `sid` ("cluster": with the cluster credential).
  static Json::Value Batch(const std::string& sid, const Json::Value& compound) {
    Json::Value p = JsonObject({{"mode", "parallel"}, {"compound", compound}});
    if (sid == "cluster") return host_->CallCluster("ULVO.Entry.Request", 2, "request", p);
    return host_->CallAs(sid, "ULVO.Entry.Request", 2, "request", p);
  }
  static Json::Value Direct(const std::string& sid, const std::string& api, int version,
                            const std::string& method, const Json::Value& params) {
    if (sid == "cluster") return host_->CallCluster(api, version, method, params);
    return host_->CallAs(sid, api, version, method, params);
  }
  // Raw POST of `body` to entry.cgi as `sid`: the answer envelope (null when
  // the answer is no JSON).
  static Json::Value Raw(const std::string& body, const std::string& type,
                         const std::string& sid = "", const std::string& query = "") {
    std::vector<std::string> h;
    if (!sid.empty()) h.push_back("X-Talvenor-Sid: " + sid);
    auto r = host_->Post("/webapi/entry.cgi" + query, body, type, h);
    return Parse(r.body);
  }

  // One sub-request (method "get") for each API of the cluster module, from
  // the API-info query.
  static std::vector<Json::Value> QxcApis() {
    auto r = host_->Get("/webapi/query.cgi?api=ULVO.API.Info&version=1&method=query");
    Json::Value info = Parse(r.body);
    std::vector<Json::Value> subs;
    for (const auto& api : info["data"].getMemberNames())
      if (api.rfind("ULVO.QXC.", 0) == 0 && api != "ULVO.QXC.TestOnly")
        subs.push_back(Sub(api, info["data"][api]["maxVersion"].asInt(), "get"));
    return subs;
  }

  static ApiHost* host_;
  static std::string bob_;
  static std::string carol_;
};

ApiHost* AuthzTest::host_ = nullptr;
std::string AuthzTest::bob_;
std::string AuthzTest::carol_;

// A sub-request of the batch gets exactly the answer of the same direct
// call, for a plain user, an administrator and the cluster credential.
TEST_F(AuthzTest, BatchSubRequestsGetTheAnswerOfTheDirectCall) {
  if (kNxo.empty()) GTEST_SKIP() << "nxoapi not built";
  struct Case {
    const char* api;
    int version;
    const char* method;
    Json::Value params;
  };
  const std::vector<Case> cases = {
      {"ULVO.QXC.TestOnly", 1, "ping", {}},
      {"ULVO.QXC.Unknown", 1, "no_such_method", {}},
      {"ULVO.QXC", 1, "no_such_method", {}},
      {"ULVO.DR.Node", 1, "no_such_method", {}},
      {"ULVO.HVKDR.Btrfs.Replica", 1, "no_such_method", {}},
      {"ULVO.Test", 1, "echo", {}},
      {"ULVO.Test", 1, "throw", {}},
      {"ULVO.Nothing", 1, "echo", {}},
      {"ULVO.Disp", 1, "known", {}},
      {"ULVO.Disp", 1, "unknown", {}},
      {"ULVO.Core.Farlynx", 1, "get", {}},
      {"ULVO.API.Task", 1, "list", {}},
      {"ULVO.API.Task", 2, "list", {}},
      {"ULVO.API.Task", 1, "status", JsonObject({{"task_id", "no_such_0123456789abcdef"}})},
      {"ULVO.API.Task", 1, "status", JsonObject({{"task_id", "../etc"}})},
      {"ULVO.AuthzTest", 1, "confused", JsonObject({{"name", JsonObject({{"a", 1}})}})},
  };
  Json::Value compound(Json::arrayValue);
  for (const Case& c : cases) compound.append(Sub(c.api, c.version, c.method, c.params));
  for (const std::string& who : {bob_, host_->admin_sid(), std::string("cluster")}) {
    Json::Value b = Batch(who, compound);
    ASSERT_TRUE(b["success"].asBool()) << b;
    ASSERT_EQ(b["data"]["result"].size(), cases.size()) << b;
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      Json::Value direct = Direct(who, c.api, c.version, c.method, c.params);
      const Json::Value& sub = b["data"]["result"][static_cast<int>(i)];
      EXPECT_EQ(AnswerCode(sub), AnswerCode(direct))
          << (who == bob_ ? "bob" : who) << " " << c.api << " " << c.method << " " << sub << " "
          << direct;
    }
  }
  // The plain user is refused the administrators' namespaces through the
  // batch too; the administrator's sub-request runs as himself.
  Json::Value b = Batch(bob_, compound);
  for (int i : {0, 1, 2, 3, 4}) EXPECT_EQ(AnswerCode(b["data"]["result"][i]), 105) << i;
  EXPECT_TRUE(b["data"]["has_fail"].asBool());
  Json::Value a = Batch(host_->admin_sid(), compound);
  EXPECT_EQ(a["data"]["result"][0]["data"].asString(), "admin") << a;
  EXPECT_EQ(a["data"]["result"][5]["data"]["user"].asString(), "admin");
  EXPECT_EQ(a["data"]["result"][5]["data"]["remote_addr"].asString(), "127.0.0.1");
}

// Every API of the cluster module answers a plain user 105, directly and
// through the batch.
TEST_F(AuthzTest, ClusterModuleIsAdministratorsOnlyOnEveryRoad) {
  if (kNxo.empty() || kWebcluster.empty()) GTEST_SKIP() << "nxoapi or webcluster not built";
  std::vector<Json::Value> subs = QxcApis();
  ASSERT_GT(subs.size(), 10u);
  for (size_t start = 0; start < subs.size(); start += 32) {
    Json::Value compound(Json::arrayValue);
    for (size_t i = start; i < std::min(subs.size(), start + 32); ++i) compound.append(subs[i]);
    Json::Value b = Batch(bob_, compound);
    ASSERT_TRUE(b["success"].asBool()) << b;
    for (const Json::Value& sub : b["data"]["result"]) EXPECT_EQ(AnswerCode(sub), 105) << sub;
  }
  for (size_t i = 0; i < subs.size(); i += 7)
    EXPECT_EQ(AnswerCode(host_->CallAs(bob_, subs[i]["api"].asString(), subs[i]["version"].asInt(),
                                       "get")),
              105);
}

// Only a task's owner or an administrator reads, stops or removes it, also
// through the batch.
TEST_F(AuthzTest, TaskOwnershipHoldsInTheBatch) {
  if (kNxo.empty()) GTEST_SKIP() << "nxoapi not built";
  Json::Value start = host_->CallAs(bob_, "ULVO.Test", 1, "long");
  ASSERT_TRUE(start["success"].asBool()) << start;
  Json::Value tid = JsonObject({{"task_id", start["data"]["task_id"]}});
  Json::Value compound(Json::arrayValue);
  compound.append(Sub("ULVO.API.Task", 1, "status", tid));
  compound.append(Sub("ULVO.API.Task", 1, "remove", tid));
  compound.append(Sub("ULVO.API.Task", 1, "stop", tid));
  compound.append(Sub("ULVO.API.Task", 1, "list"));

  Json::Value c = Batch(carol_, compound);
  ASSERT_TRUE(c["success"].asBool()) << c;
  for (int i : {0, 1, 2}) EXPECT_EQ(AnswerCode(c["data"]["result"][i]), 105) << c;
  EXPECT_EQ(c["data"]["result"][3]["data"]["tasks"].size(), 0u) << c;

  Json::Value b = Batch(bob_, compound);
  ASSERT_TRUE(b["success"].asBool()) << b;
  EXPECT_FALSE(b["data"]["result"][0]["data"]["finished"].asBool()) << b;
  EXPECT_EQ(AnswerCode(b["data"]["result"][1]), 161) << b;  // still running
  EXPECT_TRUE(b["data"]["result"][2]["data"]["stopped"].asBool()) << b;
  EXPECT_EQ(b["data"]["result"][3]["data"]["tasks"].size(), 1u) << b;

  Json::Value fin = host_->WaitTask(tid["task_id"].asString(), 30000, bob_);
  EXPECT_TRUE(fin["data"]["finished"].asBool()) << fin;
  Json::Value rm(Json::arrayValue);
  rm.append(Sub("ULVO.API.Task", 1, "remove", tid));
  EXPECT_EQ(AnswerCode(Batch(carol_, rm)["data"]["result"][0]), 105);
  EXPECT_EQ(AnswerCode(Batch(host_->admin_sid(), rm)["data"]["result"][0]), 0);
  EXPECT_EQ(AnswerCode(host_->CallAs(bob_, "ULVO.API.Task", 1, "status", tid)), 160);
}

// Requests nested up to the parser's limit, answers nested past it and
// values of the wrong type get an answer envelope, directly and through the
// batch, and no worker ends.
TEST_F(AuthzTest, DeepAndTypeConfusedRequestsLeaveTheWorkersRunning) {
  const std::set<pid_t> workers = Children(host_->pid());
  ASSERT_EQ(workers.size(), 2u);
  const std::string sid = host_->admin_sid();
  const std::string kJson = "application/json", kForm = "application/x-www-form-urlencoded";
  auto body = [](const std::string& api, const std::string& method, const std::string& params) {
    return R"({"api":")" + api + R"(","version":1,"method":")" + method + R"(","params":)" +
           params + "}";
  };
  struct Case {
    std::string body;
    std::string type;
    int code;
  };
  const int max = talvenor::kJsonMaxDepth;
  const std::vector<Case> cases = {
      // The request at the limit is served; its echo would nest past it.
      {body("ULVO.Test", "echo", R"({"x":)" + Nested(max - 2) + "}"), kJson, 100},
      {body("ULVO.Test", "echo", R"({"x":)" + Nested(max - 1) + "}"), kJson, 120},
      {"api=ULVO.Test&version=1&method=echo&x=" + Nested(max), kForm, 100},
      {body("ULVO.AuthzTest", "deep", R"({"depth":)" + std::to_string(max - 1) + "}"), kJson, 0},
      {body("ULVO.AuthzTest", "deep", R"({"depth":)" + std::to_string(max) + "}"), kJson, 100},
      {body("ULVO.AuthzTest", "deep", R"({"depth":5000})"), kJson, 100},
      // Values of the wrong type.
      {R"({"api":["ULVO.Test"],"version":1,"method":"echo"})", kJson, 101},
      {R"({"api":"ULVO.Test","version":{"v":1},"method":"echo"})", kJson, 101},
      {R"({"api":"ULVO.Test","version":"1","method":"echo","params":[1]})", kJson, 0},
      {body("ULVO.AuthzTest", "confused", R"({"name":[1]})"), kJson, 100},
      {body("ULVO.API.Task", "status", R"({"task_id":{"a":1}})"), kJson, 120},
      {body("ULVO.API.Auth", "login", R"({"account":{"a":1},"passwd":[1]})"), kJson, 400},
      {body("ULVO.API.Auth", "login",
            R"({"account":"nobody-here","passwd":"x","otp_code":18446744073709551615})"),
       kJson, 400},
  };
  for (const Case& c : cases) {
    Json::Value a = Raw(c.body, c.type, sid);
    ASSERT_TRUE(a.isObject() && a["success"].isBool()) << c.body.substr(0, 200) << " " << a;
    EXPECT_EQ(AnswerCode(a), c.code) << c.body.substr(0, 200) << " " << a;
  }

  if (!kNxo.empty()) {
    // Sub-requests: deep, malformed and type-confused ones each get their
    // own answer; a compound nested past the limit is refused whole.
    Json::Value subs = Parse(R"([1, "x", null, {"api":1,"version":1,"method":"echo"},
        {"api":"ULVO.Test","version":"1","method":"echo"},
        {"api":"ULVO.Test","version":1.5,"method":"echo"},
        {"api":"ULVO.Entry.Request","version":2,"method":"request","compound":[]},
        {"api":"ULVO.AuthzTest","version":1,"method":"confused","name":{"a":1}},
        {"api":"ULVO.Test","version":1,"method":"echo","x":[[1]]}])");
    ASSERT_EQ(subs.size(), 9u);
    Json::Value b = Batch(sid, subs);
    ASSERT_TRUE(b["success"].asBool()) << b;
    std::vector<int> codes;
    for (const Json::Value& r : b["data"]["result"]) codes.push_back(AnswerCode(r));
    EXPECT_EQ(codes, (std::vector<int>{120, 120, 120, 120, 120, 120, 120, 100, 0})) << b;

    std::string deep_sub =
        R"([{"api":"ULVO.Test","version":1,"method":"echo","x":)" + Nested(max - 2) + "}]";
    EXPECT_EQ(AnswerCode(Batch(sid, deep_sub)), 100);  // its answer nests too deeply
    std::string too_deep =
        R"([{"api":"ULVO.Test","version":1,"method":"echo","x":)" + Nested(max - 1) + "}]";
    EXPECT_EQ(AnswerCode(Batch(sid, too_deep)), 120);
  }

  EXPECT_EQ(Children(host_->pid()), workers) << "a worker was replaced";
  EXPECT_TRUE(host_->Call("ULVO.Test", 1, "echo")["success"].asBool());
}

// Form and query-string fields keep their text for the string getters;
// numbers, booleans and JSON values still read as such.
TEST_F(AuthzTest, FormFieldsKeepTheirText) {
  std::string err;
  const std::string kForm = "application/x-www-form-urlencoded";
  for (const char* p : {"12345678901234", "true", "null", "007"}) {
    const std::string pw = p;
    std::string user = "form" + std::to_string(pw.size()) + pw.substr(0, 1);
    ASSERT_TRUE(host_->AddUser(user, pw, false, &err)) << err;
    std::string fields =
        "api=ULVO.API.Auth&version=1&method=login&account=" + user + "&passwd=" + pw;
    Json::Value a = Raw(fields, kForm);
    EXPECT_TRUE(a["success"].asBool()) << pw << " form " << a;
    a = Raw("", kForm, "", "?" + fields);
    EXPECT_TRUE(a["success"].asBool()) << pw << " query " << a;
    EXPECT_FALSE(host_->Login(user, pw).empty()) << pw << " json";
  }
  // A one-time code sent as a form field.
  const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  ASSERT_TRUE(host_->AddUser("ivan", "Ivan-Pass-1", false, &err, secret)) << err;
  Json::Value a =
      Raw("api=ULVO.API.Auth&version=1&method=login&account=ivan&passwd=Ivan-Pass-1"
          "&otp_code=" +
              apihost::Auth::TotpCode(secret, time(nullptr)),
          kForm);
  EXPECT_TRUE(a["success"].asBool()) << a;

  // What a handler's typed getters read.
  auto reading = [](const Json::Value& s, const Json::Value& i, const Json::Value& b) {
    return JsonObject({{"string", s}, {"int", i}, {"bool", b}});
  };
  const Json::Value null;
  Json::Value t =
      Raw("api=ULVO.AuthzTest&version=1&method=typed&value=12345678901234&flag=true&n=5"
          "&q=%22quoted%22&arr=%5B1%5D&none=null&plain=text",
          kForm, host_->admin_sid());
  ASSERT_TRUE(t["success"].asBool()) << t;
  EXPECT_EQ(t["data"]["value"], reading("12345678901234", null, null));
  EXPECT_EQ(t["data"]["flag"], reading("true", null, true));
  EXPECT_EQ(t["data"]["n"], reading("5", 5, null));
  EXPECT_EQ(t["data"]["q"], reading("quoted", null, null));
  EXPECT_EQ(t["data"]["arr"], reading("[1]", null, null));
  EXPECT_EQ(t["data"]["none"], reading("null", null, null));
  EXPECT_EQ(t["data"]["plain"], reading("text", null, null));
  // JSON values keep their type checks; a JSON body's value replaces a
  // query-string field of the same name, text included.
  t = host_->Call("ULVO.AuthzTest", 1, "typed", JsonObject({{"value", 5}}));
  EXPECT_EQ(t["data"]["value"], reading(null, 5, null)) << t;
  t = Raw(R"({"api":"ULVO.AuthzTest","version":1,"method":"typed","params":{"value":456}})",
          "application/json", host_->admin_sid(), "?value=123");
  EXPECT_EQ(t["data"]["value"], reading(null, 456, null)) << t;
}

// Values from requests are logged escaped and cut: no request forges or
// bloats a log line; secrets in a batch sent as JSON text stay out.
TEST_F(AuthzTest, RequestValuesCannotForgeOrBloatLogLines) {
  Json::Value a;
  EXPECT_TRUE(host_->Login("eve\n<4> [1] forged-login-line", "x", &a).empty());
  EXPECT_EQ(AnswerCode(a), 400);
  std::string api = "ULVO.QXC.\r\n<4> [1] forged-api-line" + std::string(20000, 'A');
  EXPECT_EQ(AnswerCode(host_->CallAs(bob_, api, 1, "x")), 105);
  if (!kWebcluster.empty()) {
    // The cluster module logs the method name of a request it cannot route.
    std::vector<Json::Value> qxc = QxcApis();
    ASSERT_FALSE(qxc.empty());
    EXPECT_EQ(AnswerCode(host_->Call(qxc[0]["api"].asString(), qxc[0]["version"].asInt(),
                                     "x\n<4> [1] forged-method-line")),
              401);
  }
  if (!kNxo.empty()) {
    std::string text = R"([{"api":"ULVO.Test","version":1,"method":"echo",)"
                       R"("passwd":"Batch-Secret-Pw-1","_sid":")" +
                       carol_ + R"("}])";
    EXPECT_TRUE(Batch(bob_, text)["success"].asBool());
    EXPECT_EQ(AnswerCode(Batch(bob_, R"([{"api":"ULVO.Test","passwd":"Batch-Secret-Pw-2")")), 120);
  }
  std::string log = host_->ReadLog();
  std::istringstream lines(log);
  std::string line;
  bool escaped_login = false;
  while (std::getline(lines, line)) {
    EXPECT_NE(line.rfind("<4> [1] forged", 0), 0u) << line;
    EXPECT_LE(line.size(), talvenor::kMaxLogLine + 100) << line.substr(0, 200);
    if (line.find("forged-api-line") != std::string::npos) {
      EXPECT_LT(line.size(), 4000u);
    }
    if (line.find("login of eve\\n<4> [1] forged-login-line") != std::string::npos)
      escaped_login = true;
  }
  EXPECT_TRUE(escaped_login) << log;
  for (const std::string& secret :
       {std::string("Batch-Secret-Pw-1"), std::string("Batch-Secret-Pw-2"), carol_})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// Secrets inside JSON text are redacted like those of a JSON value; an
// outside value is shown on one line and cut.
TEST(LogSafety, RedactionAndLogText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"compound":"[{\"passwd\":\"p\",\"x\":1}]"})",
       R"({"compound":"[{\"passwd\":\"******\",\"x\":1}]"})"},
      {R"({"conn":" {\"_sid\":\"s\"}"})", R"({"conn":"{\"_sid\":\"******\"}"})"},
      {R"({"compound":"[{\"passwd\":\"p\""})", R"({"compound":"******"})"},
      {R"({"name":"[draft] vm1"})", R"({"name":"[draft] vm1"})"},
      {R"({"list":["{\"token\":1}"]})", R"({"list":["{\"token\":\"******\"}"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(talvenor::RedactedText(Parse(c.in)), c.out) << c.in;

  EXPECT_EQ(talvenor::LogText("a\nb\r\tc\\d\x01\x7f"), "a\\nb\\r\\tc\\\\d\\x01\\x7f");
  std::string cut = talvenor::LogText(std::string(1000, 'x'), 10);
  EXPECT_EQ(cut, std::string(10, 'x') + "...(1000 bytes)");
}

// Failed logins: a delay per account and per address once a few failed in
// a row, logged once per burst, ended by a success.
TEST(LoginThrottling, FailuresAreThrottledPerAccountAndAddress) {
  ApiHost host;
  ApiHostOptions opt;
  opt.workers = 1;
  std::string err;
  ASSERT_TRUE(host.Start(opt, &err)) << err;
  ASSERT_TRUE(host.AddUser("judy", "Judy-Pass-1", false, &err)) << err;
  Json::Value a;
  for (int i = 0; i < apihost::LoginThrottle::kFree; ++i) {
    EXPECT_TRUE(host.Login("judy", "wrong-" + std::to_string(i), &a).empty());
    EXPECT_EQ(AnswerCode(a), 400) << a;
  }
  // Even the right password waits now, and so does every account of this
  // address.
  EXPECT_TRUE(host.Login("judy", "Judy-Pass-1", &a).empty());
  ASSERT_EQ(AnswerCode(a), 407) << a;
  long long wait = a["error"]["errors"]["retry_after"].asInt64();
  EXPECT_EQ(wait, 1) << a;
  EXPECT_TRUE(host.Login("admin", opt.admin_password, &a).empty());
  EXPECT_EQ(AnswerCode(a), 407) << a;

  std::this_thread::sleep_for(std::chrono::milliseconds(wait * 1000 + 100));
  EXPECT_FALSE(host.Login("judy", "Judy-Pass-1", &a).empty()) << a;
  // The success ended the burst: the next failure is the first of a new one.
  EXPECT_TRUE(host.Login("judy", "wrong-again", &a).empty());
  EXPECT_EQ(AnswerCode(a), 400) << a;

  std::string log = host.ReadLog();
  auto count = [&log](const std::string& text) {
    size_t n = 0;
    for (size_t i = log.find(text); i != std::string::npos; i = log.find(text, i + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("login of judy from 127.0.0.1 refused"), 2u) << log;
  EXPECT_EQ(count("login of judy from 127.0.0.1 accepted after 5 failed attempts"), 1u) << log;
}

}  // namespace
