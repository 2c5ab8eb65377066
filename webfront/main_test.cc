/*
 * Tests the front module through its exported tables and its dispatcher. The fixture's Call builds
 * a request, runs the dispatcher and hands back the answer, while a replaced readiness probe
 * counts how often the gate is asked. Error codes, that count and the log text together show how
 * far a request got: row lookup, rights, gate, then handler. The table tests pin row order and
 * flags, because the dispatcher pairs the two tables by index.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "main.h"
#include "talvenor/log.h"
#include "webapi/registry.h"

// Stand-in for the cluster core's readiness probe: counts the questions and
// answers what the test says. The module resolves it here first.
static bool g_ready = false;
static int g_asked = 0;
namespace UlvoQXC {
bool QXCHostIsReady() {
  ++g_asked;
  return g_ready;
}
}  // namespace UlvoQXC

namespace {

using TalvenorWebAPI::APIHandlerTable;
using TalvenorWebAPI::gTable;
using TalvenorWebAPI::kMethodCount;

// Each test starts with the host not ready, a zero count and no log file. A test that wants
// requests to pass the gate must set g_ready itself.
class Front : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = ::testing::TempDir() + "webfront_log." + std::to_string(getpid());
    std::remove(log_.c_str());
    talvenor::SetLogFile(log_);
    g_ready = false;
    g_asked = 0;
  }
  void TearDown() override { std::remove(log_.c_str()); }
  // Returns the whole log of the current test, so a search also sees lines written by earlier
  // calls in that test.
  std::string Log() {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The default caller is an administrator, so rights refuse nothing unless a test names another
  // user. The parameters are an empty object, which is why handlers that need parameters answer
  // 401 here.
  ULVO::APIResponse Call(const char* api, int version, const char* method,
                         const std::string& user = "admin", bool admin = true) {
    ULVO::APIRequest req(api, version, method, Json::Value(Json::objectValue));
    req.SetUser(user, admin);
    ULVO::APIResponse resp;
    TalvenorWebAPI::TalvenorAPIWrapper(&req, &resp);
    return resp;
  }
  std::string log_;
};

// Builds text such as "ULVO.Talvenor.Host/2/remove". The pointers must not be null, so the end row
// must not be passed in.
std::string Key(const char* api, int version, const char* method) {
  return std::string(api) + "/" + std::to_string(version) + "/" + method;
}

TEST_F(Front, ExportedTableHas144RowsInOrderAndAnEndRowNamingTheDispatcher) {
  APITableEntry* t = GetAPITable();
  ASSERT_EQ(t, gTable);
  size_t n = 0;
  std::set<std::string> seen;
  // Walks to the null api of the end row instead of trusting kMethodCount, so a missing or early
  // end row shows up in the count.
  while (t[n].api != nullptr) {
    EXPECT_EQ(t[n].handler, &TalvenorWebAPI::TalvenorAPIWrapper);
    // The dispatcher stops at the first match, so a second row with the same key would never be
    // reached.
    EXPECT_TRUE(seen.insert(Key(t[n].api, t[n].version, t[n].method)).second)
        << "duplicate row " << Key(t[n].api, t[n].version, t[n].method);
    ++n;
  }
  EXPECT_EQ(n, 144u);
  EXPECT_EQ(t[n].method, nullptr);
  EXPECT_EQ(t[n].version, 0);
  EXPECT_EQ(t[n].handler, &TalvenorWebAPI::TalvenorAPIWrapper);

  // Anchors along the table: position -> row.
  struct Anchor {
    // Positions count from 0. A row added or dropped in the middle shifts the later anchors, so
    // the first one that fails narrows down where the change is.
    size_t at;
    const char* api;
    int version;
    const char* method;
  } anchors[] = {
      {0, "ULVO.Talvenor.Cluster", 1, "check_exist"},
      {13, "ULVO.Talvenor.Cluster", 1, "check_multi_host_upload"},
      {14, "ULVO.Talvenor.Host", 1, "add"},
      {17, "ULVO.Talvenor.Host", 1, "remove"},
      {18, "ULVO.Talvenor.Host", 2, "remove"},
      {28, "ULVO.Talvenor.Host", 1, "net_analyze"},
      {45, "ULVO.Talvenor.Network.SRIOV", 1, "validate"},
      {46, "ULVO.Talvenor.Guest", 1, "create"},
      {66, "ULVO.Talvenor.Guest", 1, "usb_list"},
      {75, "ULVO.Talvenor.Guest.Image", 1, "check_server"},
      {76, "ULVO.Talvenor.Guest.Image", 2, "create"},
      {102, "ULVO.Talvenor.GuestProtect.Snap", 1, "can_do"},
      {120, "ULVO.Talvenor.Log", 1, "export"},
      {129, "ULVO.Talvenor.User", 1, "get_login_info"},
      {136, "ULVO.Talvenor.Sharing.VNC", 1, "get"},
      {143, "ULVO.Talvenor.Package", 1, "list"},
  };
  for (const Anchor& a : anchors) {
    EXPECT_STREQ(t[a.at].api, a.api) << a.at;
    EXPECT_EQ(t[a.at].version, a.version) << a.at;
    EXPECT_STREQ(t[a.at].method, a.method) << a.at;
  }
}

// The dispatcher finds index i in gTable and takes rights, flag and handler from
// APIHandlerTable[i]. If the tables drifted apart, a request would run under another row's rights
// and handler.
TEST_F(Front, InnerTableMirrorsTheExportedOneAndCarriesTheGateFlags) {
  std::set<std::string> free_rows;
  for (size_t i = 0; i < kMethodCount; ++i) {
    EXPECT_STREQ(APIHandlerTable[i].api, gTable[i].api) << i;
    EXPECT_EQ(APIHandlerTable[i].version, gTable[i].version) << i;
    EXPECT_STREQ(APIHandlerTable[i].method, gTable[i].method) << i;
    if (APIHandlerTable[i].runs_when_host_not_ready)
      free_rows.insert(Key(gTable[i].api, gTable[i].version, gTable[i].method));
  }
  // Index 144 is the end row, one past the last index the dispatcher visits.
  const TalvenorWebAPI::APIHandlerEntry& end = APIHandlerTable[kMethodCount];
  EXPECT_EQ(end.runs_when_host_not_ready, 0);
  EXPECT_EQ(end.api, nullptr);
  EXPECT_EQ(end.version, 0);
  EXPECT_EQ(end.method, nullptr);
  EXPECT_EQ(end.handler, nullptr);

  // 43 of the 144 rows skip the readiness question, which leaves 101 behind the gate. Changing a
  // flag in the rows must change this number too.
  EXPECT_EQ(free_rows.size(), 43u);
  for (const char* k : {"ULVO.Talvenor.Cluster/1/create", "ULVO.Talvenor.Host/1/list",
                        "ULVO.Talvenor.Host/1/set", "ULVO.Talvenor.Guest/1/host_set",
                        "ULVO.Talvenor.Guest.Image/2/list", "ULVO.Talvenor.Log/1/export",
                        "ULVO.Talvenor.User/1/get_login_info"})
    EXPECT_TRUE(free_rows.count(k)) << k;
  // Versions of one method are separate rows with their own flags, so the key includes the
  // version.
  for (const char* k : {"ULVO.Talvenor.Host/1/add", "ULVO.Talvenor.Host/2/remove",
                        "ULVO.Talvenor.Log/1/clear", "ULVO.Talvenor.Package/1/list",
                        "ULVO.Talvenor.Sharing.VNC/1/list"})
    EXPECT_FALSE(free_rows.count(k)) << k;
}

TEST_F(Front, SharingTableLetsEverythingPass) {
  TalvenorWebAPI::SharingCheckEntry* s = GetAPISharingCheckTable();
  EXPECT_STREQ(s[0].api, ".*");
  EXPECT_EQ(s[0].version, 0);
  EXPECT_STREQ(s[0].method, ".*");
  EXPECT_EQ(s[0].check, &TalvenorWebAPI::dummyFuncCheck);
  // An API name that the module does not serve, to show that the check does not look at the
  // request.
  ULVO::APIRequest req("ULVO.Anything", 9, "x", Json::Value(Json::objectValue));
  ULVO::APIResponse resp;
  EXPECT_EQ(s[0].check(&req, &resp), 1);
  // Null pointers show that neither argument is dereferenced.
  EXPECT_EQ(s[0].check(nullptr, nullptr), 1);
  EXPECT_FALSE(resp.IsSet());
}

TEST_F(Front, UnknownRowsAnswer405WithTheLogLine) {
  // Near misses: a version the table lacks, a name in another letter case, an Image method asked
  // with the other method's version, an unknown API and empty fields. Each must fail the exact
  // comparison.
  struct Case {
    const char* api;
    int version;
    const char* method;
  } cases[] = {
      {"ULVO.Talvenor.Host", 3, "remove"},
      {"ULVO.talvenor.Host", 1, "add"},
      {"ULVO.Talvenor.Guest.Image", 1, "create"},
      {"ULVO.Talvenor.Guest.Image", 2, "check_server"},
      {"ULVO.Talvenor.Nothing", 1, "list"},
      {"", 0, ""},
  };
  // With the host ready, a request that wrongly matched a row would go on to its handler instead
  // of stopping at the gate.
  g_ready = true;
  for (const Case& c : cases) {
    ULVO::APIResponse r = Call(c.api, c.version, c.method);
    EXPECT_EQ(r.GetError(), 405) << Key(c.api, c.version, c.method);
    EXPECT_TRUE(r.GetBody().isNull());
    // For the first case this is " Failed to run api, req:[ULVO.Talvenor.Host,3,remove]". The log
    // grows over the loop, but each case has its own text.
    std::string line = std::string(" Failed to run api, req:[") + c.api + "," +
                       std::to_string(c.version) + "," + c.method + "]";
    EXPECT_NE(Log().find(line), std::string::npos) << line;
  }
  EXPECT_EQ(g_asked, 0) << "the gate is asked only for a matching row";
}

TEST_F(Front, HostReadyGateAppliesToFlagZeroRowsOnly) {
  g_ready = false;
  ULVO::APIResponse add = Call("ULVO.Talvenor.Host", 1, "add");
  EXPECT_EQ(add.GetError(), 620);
  EXPECT_TRUE(add.GetBody().isNull());
  EXPECT_EQ(g_asked, 1);
  // The gate returns at once with its own code and does not fall through to the unknown-method
  // line.
  EXPECT_EQ(Log().find("Failed to run api"), std::string::npos);

  // Flag 1 rows pass without asking: the handler runs and refuses the
  // missing parameters (401).
  ULVO::APIResponse create = Call("ULVO.Talvenor.Cluster", 1, "create");
  EXPECT_EQ(create.GetError(), 401);
  // Still 1 from the earlier call: the flag is tested first, and && then skips the probe.
  EXPECT_EQ(g_asked, 1);

  // Ready: the gate passes and the handler runs (401 without parameters).
  g_ready = true;
  ULVO::APIResponse again = Call("ULVO.Talvenor.Host", 1, "add");
  EXPECT_EQ(again.GetError(), 401);
  EXPECT_EQ(g_asked, 2);
}

TEST_F(Front, RightsAreCheckedBeforeTheGateAndTheHandler) {
  // A user who is neither administrator nor advanced user (no advanced-users
  // file here): administrator rows and advanced rows are refused with 409
  // and the log line, before the readiness question.
  g_ready = true;
  for (auto [api, method] : {std::pair{"ULVO.Talvenor.Host", "add"},
                             {"ULVO.Talvenor.Log", "clear"},
                             {"ULVO.Talvenor.Setting.Notify", "set"},
                             {"ULVO.Talvenor.Cluster", "get_host"}}) {
    ULVO::APIResponse r = Call(api, 1, method, "joe", false);
    EXPECT_EQ(r.GetError(), 409) << api << " " << method;
    EXPECT_TRUE(r.GetBody().isNull());
  }
  // The host is ready, yet the count stays 0: the refusal returned before the gate was looked at.
  EXPECT_EQ(g_asked, 0);
  EXPECT_NE(Log().find("Action not allowed from user[joe]"), std::string::npos) << Log();
  // A guest row without a guest the caller may act on.
  ULVO::APIResponse g = Call("ULVO.Talvenor.GuestProtect.Snap", 1, "list", "joe", false);
  // Call sends no "guest_id", so the dispatcher uses an empty one and logs "guest[]". Guest rows
  // have this log line of their own and return before the general one.
  EXPECT_EQ(g.GetError(), 409);
  EXPECT_NE(Log().find("Action on guest[] is not allowed from user[joe]"), std::string::npos);
  // Rows open to every user reach their handler: get_login_info answers the
  // level of a user (not 409), and the administrator reaches Host add.
  EXPECT_NE(Call("ULVO.Talvenor.User", 1, "get_login_info", "joe", false).GetError(), 409);
  // Same row that refused joe above. As administrator the request passes rights and gate, and the
  // 401 comes from the handler.
  EXPECT_EQ(Call("ULVO.Talvenor.Host", 1, "add").GetError(), 401);
}

TEST_F(Front, FrameworkRoutesACaseVariantOfAServedNameToTheDispatcher) {
  // The lookups below need the table registered first.
  ULVO::RegisterAPITable(GetAPITable());
  EXPECT_EQ(ULVO::FindAPIHandler("ULVO.talvenor.Host", 1, "add"),
            &TalvenorWebAPI::TalvenorAPIWrapper);
  // The table has no version 7 and no method "x", so this lookup goes by API name without regard
  // to letter case. The exact match is left to the dispatcher.
  EXPECT_EQ(ULVO::FindAPIHandler("ULVO.TALVENOR.LOG", 7, "x"),
            &TalvenorWebAPI::TalvenorAPIWrapper);
  EXPECT_EQ(ULVO::FindAPIHandler("ULVO.Other", 1, "add"), nullptr);
  g_ready = true;
  ULVO::APIRequest req("ULVO.talvenor.Host", 1, "add", Json::Value(Json::objectValue));
  ULVO::APIResponse resp;
  Json::Value env = ULVO::DispatchRequest(&req, &resp);
  // Routing succeeds for the variant spelling, but the dispatcher compares names exactly, finds no
  // row and answers 405, here read from the reply envelope.
  EXPECT_EQ(env["error"]["code"].asInt(), 405) << env;
}

}  // namespace
