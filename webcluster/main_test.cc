/*
 * Checks the dispatcher and the exported method table, with the cluster's upgrade state replaced
 * by a variable the tests set. Call sends one request straight to QXCAPIWrapper, Log returns what
 * that wrote, and the two globals steer and count the upgrade probe. The tests cover the table's
 * shape, the 401 for unmatched requests and the 507 of the upgrade gate.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "main.h"
#include "talvenor/log.h"

// Stand-in for the cluster core's upgrade probe: counts the questions and
// answers what the test says. The module resolves it here first.
static int g_upgrading = 0;
// Shows whether the gate was consulted at all: it has to stay 0 for unmatched requests and for
// rows allowed during an upgrade.
static int g_asked = 0;
namespace UlvoQXC {
int QXCIsIncompatibleUpgrading() {
  ++g_asked;
  return g_upgrading;
}
}  // namespace UlvoQXC

namespace {

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of one another's log, and
    // removing a leftover stops old lines from satisfying a search.
    log_ = ::testing::TempDir() + "webcluster_log." + std::to_string(getpid());
    std::remove(log_.c_str());
    talvenor::SetLogFile(log_);
    g_upgrading = 0;
    g_asked = 0;
  }
  void TearDown() override { std::remove(log_.c_str()); }
  std::string Log() {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  ULVO::APIResponse Call(const char* api, int version, const char* method) {
    ULVO::APIRequest req(api, version, method, Json::Value(Json::objectValue));
    ULVO::APIResponse resp;
    UlvoQXCWebAPI::QXCAPIWrapper(&req, &resp);
    return resp;
  }
  std::string log_;
};

TEST_F(Dispatch, ExportedTableHas175RowsAndAnEndRowNamingTheDispatcher) {
  APITableEntry* t = GetAPITable();
  size_t n = 0;
  // The key joins API, version and method, so the same method under another version is no
  // duplicate.
  std::set<std::string> seen;
  while (t[n].api != nullptr) {
    EXPECT_EQ(t[n].handler, &UlvoQXCWebAPI::QXCAPIWrapper);
    EXPECT_TRUE(seen.insert(std::string(t[n].api) + "/" + std::to_string(t[n].version) + "/" +
                            t[n].method)
                    .second)
        << "duplicate row " << t[n].api << " " << t[n].method;
    ++n;
  }
  // n is now the index of the end row, which the next checks read.
  EXPECT_EQ(n, 175u);
  EXPECT_EQ(t[n].method, nullptr);
  EXPECT_EQ(t[n].version, 0);
  EXPECT_EQ(t[n].handler, &UlvoQXCWebAPI::QXCAPIWrapper);
  EXPECT_STREQ(t[0].method, "create");
  EXPECT_STREQ(t[174].api, "ULVO.QXC.Utils");
  EXPECT_STREQ(t[174].method, "net_status_check");
}

TEST_F(Dispatch, UnmatchedRequestsAnswer401WithoutAskingAboutTheUpgrade) {
  // With the upgrade on, a gate applied before the lookup would show up as 507 instead of 401.
  g_upgrading = 1;
  struct Case {
    const char* api;
    int version;
    const char* method;
  } cases[] = {
      {"ULVO.QXC.Guest", 1, "POWERON"},
      {"ULVO.QXC.Guest", 1, "no_such_method"},
      {"ULVO.QXC.Cluster.Member", 3, "before_join"},
      {"ULVO.Other", 1, "list"},
  };
  for (const auto& c : cases) {
    ULVO::APIResponse r = Call(c.api, c.version, c.method);
    EXPECT_EQ(r.GetError(), 401) << c.method;
    EXPECT_TRUE(r.GetBody().isNull());
    std::string line = std::string("Failed to run api, req:[") + c.api + "," +
                       std::to_string(c.version) + "," + c.method + "]";
    EXPECT_NE(Log().find(line), std::string::npos) << line;
  }
  EXPECT_EQ(g_asked, 0);
}

TEST_F(Dispatch, UpgradeGateLetsExactlyTheFlaggedRowsThrough) {
  g_upgrading = 1;
  APITableEntry* t = GetAPITable();
  int refused = 0, passed = 0;
  for (size_t i = 0; t[i].api != nullptr; ++i) {
    g_asked = 0;
    ULVO::APIResponse r = Call(t[i].api, t[i].version, t[i].method);
    if (r.GetError() == 507) {
      ++refused;
      EXPECT_EQ(g_asked, 1) << t[i].method;
    } else {
      // A row allowed during the upgrade gets past the gate without the question.
      EXPECT_EQ(g_asked, 0) << t[i].method;
      ++passed;
    }
  }
  // 36 + 139 = 175, the whole table: changing a row's flag shifts one between the two counts, and
  // a new row raises one of them.
  EXPECT_EQ(passed, 36);
  EXPECT_EQ(refused, 139);
  EXPECT_NE(Log().find("Failed to run api when cluster is under upgrading, req:[ULVO.QXC.Guest,1,poweron]"),
            std::string::npos);
}

TEST_F(Dispatch, FlaggedAndUnflaggedRowsBehaveAsOutsideAnUpgrade) {
  struct Case {
    const char* method;
    bool flagged;
  } cases[] = {{"list", true}, {"poweron", false}};
  for (const auto& c : cases) {
    g_upgrading = 1;
    ULVO::APIResponse during = Call("ULVO.QXC.Guest", 1, c.method);
    EXPECT_EQ(during.GetError() == 507, !c.flagged) << c.method;
    g_upgrading = 0;
    // Any code but 507 will do, since the handler runs with empty parameters and may fail for
    // reasons of its own.
    ULVO::APIResponse outside = Call("ULVO.QXC.Guest", 1, c.method);
    EXPECT_NE(outside.GetError(), 507) << c.method;
  }
}

}  // namespace
