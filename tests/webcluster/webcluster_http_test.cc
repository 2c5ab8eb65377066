// The cluster module loaded by a real host, called over HTTP.
#include <gtest/gtest.h>

#include <string>

#include "harness/harness.h"
#include "harness/host_fixture.h"
#include "qxc/cluster/upgrade.h"

namespace {

using talvenor::test::Auth;
using talvenor::test::Cluster;
using talvenor::test::ClusterOptions;

// One host serves the whole suite, so calls go to index 0, and state or log lines left by one test
// are still there for the next.
class WebclusterHttp : public talvenor::test::SuiteHosts<WebclusterHttp> {
 protected:
  static void SetUpTestSuite() {
    ClusterOptions o;
    o.hosts = 1;
    o.modules = {"libwebcluster.so"};
    Start(o);
  }

  // The suite's hosts, as its tests name them.
  static inline Cluster*& cluster_ = c_;
};

// "POWERON" differs only in case from the "poweron" that the upgrade test calls, so this row pins
// method lookup as case-sensitive.
TEST_F(WebclusterHttp, UnknownMethodsAnswer401WithTheRequestLogged) {
  struct Case {
    const char* api;
    int version;
    const char* method;
  } cases[] = {
      {"ULVO.QXC.Guest", 1, "no_such_method"},
      {"ULVO.QXC.Guest", 1, "POWERON"},
      {"ULVO.QXC.Cluster.Member", 3, "before_join"},
  };
  for (const auto& c : cases) {
    auto r = cluster_->Call(0, c.api, c.version, c.method);
    // Without an answer from the host the error code would mean nothing, so a transport failure
    // ends the test here and prints the service's output.
    ASSERT_TRUE(r.transport_ok) << cluster_->ServiceOutput(0);
    EXPECT_FALSE(r.success()) << r.raw;
    EXPECT_EQ(r.error_code(), 401) << c.method << ": " << r.raw;
    // For the second row this gives "Failed to run api, req:[ULVO.QXC.Guest,1,POWERON]".
    std::string line = std::string("Failed to run api, req:[") + c.api + "," +
                       std::to_string(c.version) + "," + c.method + "]";
    EXPECT_NE(cluster_->LogContents(0).find(line), std::string::npos) << line;
  }
}

TEST_F(WebclusterHttp, UpgradeGateRefusesUnflaggedRowsOnly) {
  // The upgrading state is set inside the host and outlives a single call. Both answers are
  // therefore collected first and judged only after the state is cleared, so a failed expectation
  // cannot leave the shared host refusing calls.
  ASSERT_EQ(cluster_->RunIn(0, [] { return UlvoQXC::QXCSetIncompatibleUpgrading(); }), 0);
  auto refused = cluster_->Call(0, "ULVO.QXC.Guest", 1, "poweron");
  auto allowed = cluster_->Call(0, "ULVO.QXC.Guest", 1, "list");
  ASSERT_EQ(cluster_->RunIn(0, [] { return UlvoQXC::QXCUnsetIncompatibleUpgrading(); }), 0);
  EXPECT_EQ(refused.error_code(), 507) << refused.raw;
  // The flagged row passes the gate and its handler answers.
  EXPECT_TRUE(allowed.success()) << allowed.raw;
  EXPECT_NE(cluster_->LogContents(0).find(
                "Failed to run api when cluster is under upgrading, req:[ULVO.QXC.Guest,1,poweron]"),
            std::string::npos);
  EXPECT_EQ(cluster_->LogContents(0).find(
                "Failed to run api when cluster is under upgrading, req:[ULVO.QXC.Guest,1,list]"),
            std::string::npos);
}

TEST_F(WebclusterHttp, UnauthenticatedCallsAreRefusedAndNoSecretIsLogged) {
  auto r = cluster_->Call(0, "ULVO.QXC.Guest", 1, "list", Json::Value(Json::objectValue),
                          Auth::kNone);
  ASSERT_TRUE(r.transport_ok);
  EXPECT_FALSE(r.success());
  // In this module 401 means an unknown method, as the first test shows, so it must not appear for
  // a missing login.
  EXPECT_NE(r.error_code(), 401) << "refused by the framework before the module";

  Json::Value bad;
  bad["account"] = "admin";
  bad["passwd"] = "not-the-password-xyzzy";
  auto login = cluster_->Call(0, "ULVO.API.Auth", 1, "login", bad, Auth::kNone);
  EXPECT_FALSE(login.success()) << login.raw;

  // Read after both calls, so the failed login's lines are included. An empty password or key
  // would match at position 0 and fail the check rather than pass unnoticed.
  std::string log = cluster_->LogContents(0);
  EXPECT_EQ(log.find("not-the-password-xyzzy"), std::string::npos);
  EXPECT_EQ(log.find(cluster_->admin_password()), std::string::npos);
  EXPECT_EQ(log.find(cluster_->cluster_key()), std::string::npos);
}

}  // namespace
