// Host handlers that refuse before reaching any other host, on a temporary
// host root outside a cluster.
#include "Host/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Utils/road.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"
#include "webapi/webapi.h"

namespace TalvenorWebAPI {
namespace {

// Gives each test its own host root and log file under a fresh temporary directory, so log checks
// see only what that test's handlers wrote.
class HostApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/front-host-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root_ = tmpl;
    talvenor::SetHostRoot(root_);
    std::filesystem::create_directories(root_ + "/etc/talvenor");
    talvenor::SetLogFile(root_ + "/log");
  }
  void TearDown() override {
    // The error_code overload reports failure without throwing, so a failed cleanup does not fail
    // the test.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // Returns an empty string when the log file cannot be opened, so a check that some text is
  // absent proves nothing unless another check shows the log was written.
  std::string Log() {
    std::ifstream in(root_ + "/log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Calls the handler directly with a hand-built request; the user defaults to an administrator,
  // so only permission tests need to pass one.
  static ULVO::APIResponse Run(void (*fn)(ULVO::APIRequest*, ULVO::APIResponse*),
                               const Json::Value& params, const std::string& user = "admin",
                               bool admin = true) {
    ULVO::APIRequest rq("ULVO.Talvenor.Host", 1, "x", params);
    rq.SetUser(user, admin);
    ULVO::APIResponse rs;
    fn(&rq, &rs);
    return rs;
  }
  std::string root_;
};

TEST_F(HostApiTest, TemporaryTokensOnlyForAdministrators) {
  Json::Value p;
  p["host_id"] = "6f1b0a52-0000-4000-8000-000000000001";
  auto rs = Run(HostAPI::GetTmpToken, p, "bob", false);
  EXPECT_EQ(rs.GetError(), 105);
  EXPECT_NE(Log().find("Temporary token refused to user bob"), std::string::npos);
  // With the default administrator the call gets past the 105 refusal, and the malformed id yields
  // 401 instead.
  p["host_id"] = "h1";
  EXPECT_EQ(Run(HostAPI::GetTmpToken, p).GetError(), 401);
}

TEST_F(HostApiTest, SecretsNeverReachTheLog) {
  Json::Value p;
  p["type"] = "add";
  p["hosts"][0]["password"] = "pw-one-7781";
  p["hosts"][0]["otp_code"] = "551177";
  p["addr"] = 5;  // not a text: refused with the parameters logged
  EXPECT_EQ(Run(HostAPI::Add, p).GetError(), 401);
  std::string log = Log();
  // Shows that the request was logged at all; without it the two absence checks below would also
  // pass on an empty log.
  EXPECT_NE(log.find("Bad parameters, request:"), std::string::npos);
  EXPECT_EQ(log.find("pw-one-7781"), std::string::npos) << log;
  EXPECT_EQ(log.find("551177"), std::string::npos) << log;

  Json::Value top;
  top["password"] = "a";
  top["otp_code"] = "b";
  top["hostname"] = "n";
  Json::Value stripped = StripPassword(top);
  EXPECT_FALSE(stripped.isMember("password"));
  EXPECT_FALSE(stripped.isMember("otp_code"));
  EXPECT_EQ(stripped["hostname"].asString(), "n");
  Json::Value hosts = StripHostPasswords(p);
  EXPECT_FALSE(hosts["hosts"][0].isMember("otp_code"));
  // Input without a hosts list must come back equal, which also rules out an empty "hosts" member
  // being added by a lookup.
  Json::Value none(Json::objectValue);
  none["x"] = 1;
  EXPECT_EQ(StripHostPasswords(none), none);
}

TEST_F(HostApiTest, RemoveRefusesBadHostLists) {
  Json::Value v1(Json::objectValue);
  EXPECT_EQ(Run(HostAPI::Remove, v1).GetError(), 401);
  v1["host_id"] = "";
  EXPECT_EQ(Run(HostAPI::Remove, v1).GetError(), 401);
  Json::Value v2;
  v2["hosts"][0]["host_id"] = "6f1b0a52-0000-4000-8000-000000000001";
  // One malformed id after a well-formed one is enough to refuse the whole list, and the log names
  // the bad entry.
  v2["hosts"][1]["host_id"] = "nope";
  EXPECT_EQ(Run(HostAPI::Remove_v2, v2).GetError(), 401);
  EXPECT_NE(Log().find("[nope] is not a valid UUID."), std::string::npos);
  v2["reserve_repo_data"] = "yes";
  EXPECT_EQ(Run(HostAPI::Remove_v2, v2).GetError(), 401);
}

}  // namespace
}  // namespace TalvenorWebAPI
