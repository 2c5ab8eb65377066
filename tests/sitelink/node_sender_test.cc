// Node senders between two real hosts: this test process acts as host A
// (A's root, node id and node database), B is a real apihost. Covers the
// credential fail-over, the valid-credential and connection caches, a
// stopped and restarted B, the refusal 105, and the relay through A's own
// apihost.

#include "sitelink/node_sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "drcore/cache.h"
#include "sitelink/dr_node.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "testing.h"

namespace {

using sitelink_testing::AddCred;
using sitelink_testing::ClientLog;
using sitelink_testing::Site;
using UlvoDRNode::Conn;

// Sends requests from this process, acting as host A, to a live host B and then reads the cache
// entries the senders left behind. The set-up logs in to B once and stores two credentials for B's
// node, the one with a closed port first, so a send has to fail over to reach B. Later tests go
// through A's own API instead, to cover relay, login and session handling from outside. Hosts,
// caches and stored credentials are shared by the suite, so a test that needs another credential
// adds it under a node id of its own.
constexpr char kAdminPassword[] = "Admin-Test-Pass-1";

UlvoDRCore::Request Req(const std::string& api, const std::string& method) {
  UlvoDRCore::Request r;
  r.setAPI(api);
  r.setVersion(1);
  r.setMethod(method);
  return r;
}

// Reads one entry beneath the current root, so A's caches are seen only after ActAs. Store and key
// have to match the senders' own spelling: with a wrong key the null check in
// LocalNodeRunsInProcess would prove nothing.
Json::Value Entry(const std::string& store, const std::string& key) {
  return UlvoDRCore::Cache(talvenor::RootPath("/tmp/.ulvodrcache//" + store), key, 5, false, 3)
      .GetCachedData();
}

std::string ConnKey(const Conn& c) {
  Json::Value j = c.toJson();
  return "conn_" + j["protocol"].asString() + "_" + std::to_string(j["port"].asInt()) + "_" +
         j["addr"].asString();
}

class NodeSenderTest : public sitelink_testing::TwoSiteTest {
 protected:
  static void SetUpTestSuite() {
    StartSites();
    // A failed ASSERT inside StartSites() returns from that function only. Without this check the
    // set-up would go on with hosts that did not start.
    if (HasFatalFailure()) return;
    std::string error;
    ASSERT_TRUE(b_->host().AddUser("operator", "Operator-Pass-7", false, &error)) << error;
    // From here on this process works on A's root, so the credentials below have to be added after
    // it to land in A's node database.
    sitelink_testing::ActAs(a_->root());
    b_sid_ = b_->host().Login("admin", kAdminPassword);
    ASSERT_FALSE(b_sid_.empty());
    closed_ = Conn::http("127.0.0.1", talvenor::testing::FreeLoopbackPort());
    // B's first credential points to a closed port, the second to B.
    ASSERT_TRUE(AddCred(b_id_, "cred-closed", closed_, b_sid_));
    ASSERT_TRUE(AddCred(b_id_, "cred-good", b_->conn(), b_sid_));
  }
  static inline std::string b_sid_;
  static inline Conn closed_;
};

TEST_F(NodeSenderTest, LocalNodeRunsInProcess) {
  EXPECT_EQ(a_id_, UlvoDRNode::DRNode::getLocalNodeId());
  // The fixture stores no credential for A's own id, yet the call succeeds. The null entry below
  // confirms that no valid credential was recorded on the way.
  UlvoDRNode::NodeSender sender(a_id_);
  UlvoDRCore::Response r = sender.process(Req("ULVO.DR.Node", "info"));
  ASSERT_TRUE(r.isSuccess()) << r.toStr();
  EXPECT_EQ(a_id_, r.getDataFieldtoStr("node_id"));
  EXPECT_TRUE(Entry("dr_node_cred_cache", "node_valid_cred_" + a_id_).isNull());
}

// In order: fail-over to the second credential, B stopped, B back.
TEST_F(NodeSenderTest, FailOverStopAndRestart) {
  UlvoDRNode::NodeSender sender(b_id_);
  UlvoDRCore::Response r = sender.process(Req("ULVO.DR.Node", "info"));
  ASSERT_TRUE(r.isSuccess()) << r.toStr() << " " << sender.GetErr();
  EXPECT_EQ(b_id_, r.getDataFieldtoStr("node_id"));
  EXPECT_EQ(0, sender.GetErrCode());
  // The fail-over leaves two traces: the credential that worked, kept per node, and the verdict
  // false for the closed port, kept per connection.
  EXPECT_EQ(Json::Value("cred-good"), Entry("dr_node_cred_cache", "node_valid_cred_" + b_id_));
  EXPECT_EQ(Json::Value(false), Entry("dr_node_conn_cache", ConnKey(closed_)));
  EXPECT_EQ("cred-good", sender.getCachedCredId());

  b_->Stop();
  UlvoDRNode::NodeSender down(b_id_);
  r = down.process(Req("ULVO.DR.Node", "info"));
  // An invalid response means that no usable answer came back. A remote refusal is different: it
  // is valid but not a success, as in RefusalMarksNoPrivilege.
  EXPECT_FALSE(r.isValid());
  EXPECT_EQ(500, down.GetErrCode()) << down.GetErr();
  EXPECT_EQ(Json::Value(false), Entry("dr_node_conn_cache", ConnKey(b_->conn())));

  std::string error;
  // The stored credential keeps its connection and session, so the wait below can succeed only if
  // B returns on the same port and still knows that session.
  ASSERT_TRUE(b_->Restart(&error)) << error;
  // The unreachable verdict lasts until it expires; then the next send
  // probes again and succeeds (bounded wait, no timing asserted).
  bool ok = false;
  // Sixty tries with 500 ms after each failure wait 30 seconds at most, besides the time of the
  // calls. Each round builds a new sender, so no state of a failed one is reused.
  for (int i = 0; i < 60 && !ok; ++i) {
    UlvoDRNode::NodeSender again(b_id_);
    ok = again.process(Req("ULVO.DR.Node", "info")).isSuccess();
    if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(ok);
}

TEST_F(NodeSenderTest, RefusalMarksNoPrivilege) {
  std::string user_sid = b_->host().Login("operator", "Operator-Pass-7");
  ASSERT_FALSE(user_sid.empty());
  // "node-x" is an invented id whose single credential leads to B with an ordinary user's session,
  // so there is no second credential to fall back on.
  ASSERT_TRUE(AddCred("node-x", "cred-user", b_->conn(), user_sid));
  UlvoDRNode::NodeSender sender("node-x");
  UlvoDRCore::Response r = sender.process(Req("ULVO.DR.Node", "info"));
  ASSERT_TRUE(r.isValid());
  // 105 is B's answer, handed on in the response; 525 is the sender's own error for it. The
  // verdict is cached per credential, since another credential for the same connection may have
  // the privilege.
  EXPECT_EQ(105, r.getErrCode());
  EXPECT_EQ(525, sender.GetErrCode());
  EXPECT_EQ(Json::Value(false), Entry("dr_cred_premission_cache", "cred_permission_cred-user"));
  EXPECT_EQ(std::string::npos, ClientLog(a_->root()).find(user_sid));
}

TEST_F(NodeSenderTest, RelayThroughHostA) {
  Json::Value params(Json::objectValue);
  params["cred_id"] = "cred-good";
  // The inner request travels as JSON within the outer one. A finds "cred-good" in the node
  // database this process filled, so the node id in the answer is B's and not A's.
  params["webapi"] = Req("ULVO.DR.Node", "info").toJson();
  Json::Value r = a_->host().Call("ULVO.DR.Node.Credential", 1, "relay", params);
  ASSERT_TRUE(r["success"].asBool()) << r;
  EXPECT_EQ(b_id_, r["data"]["node_id"].asString());

  params["cred_id"] = "cred-unknown";
  r = a_->host().Call("ULVO.DR.Node.Credential", 1, "relay", params);
  EXPECT_FALSE(r["success"].asBool());
  EXPECT_EQ(516, r["error"]["code"].asInt()) << r;
  EXPECT_EQ(std::string::npos, a_->Log().find(b_sid_));
}

TEST_F(NodeSenderTest, TestCreateLogsInThroughHostA) {
  struct Case {
    const char* password;
    bool success;
    int code;
  };
  const Case cases[] = {{kAdminPassword, true, 0}, {"Wrong-Secret-77", false, 501}};
  // The two calls differ in the password alone, so the 501 can come only from B's refusal of the
  // login.
  for (const Case& c : cases) {
    Json::Value params(Json::objectValue);
    params["conn"] = b_->conn().toJson();
    params["auth"] = "account";
    params["account"] = "admin";
    params["password"] = c.password;
    Json::Value r = a_->host().Call("ULVO.DR.Node.Credential", 1, "test_create", params);
    EXPECT_EQ(c.success, r["success"].asBool()) << r;
    if (c.success) {
      EXPECT_EQ(b_id_, r["data"]["node_id"].asString());
    } else {
      EXPECT_EQ(c.code, r["error"]["code"].asInt()) << r;
    }
  }
  for (const std::string& log : {a_->Log(), b_->Log()}) {
    EXPECT_EQ(std::string::npos, log.find(kAdminPassword));
    EXPECT_EQ(std::string::npos, log.find("Wrong-Secret-77"));
  }
}

TEST_F(NodeSenderTest, SessionGetAndDeleteOnHostA) {
  // A separate login, because the test ends it: the session first answers, is deleted, then opens
  // nothing, and a further "get" reports 528.
  std::string sid = a_->host().Login("admin", kAdminPassword);
  ASSERT_FALSE(sid.empty());
  Json::Value params(Json::objectValue);
  params["session"] = sid;
  Json::Value r = a_->host().Call("ULVO.DR.Node.Session", 1, "get", params);
  ASSERT_TRUE(r["success"].asBool()) << r;
  EXPECT_EQ("admin", r["data"]["account"].asString());

  r = a_->host().Call("ULVO.DR.Node.Session", 1, "delete", params);
  EXPECT_TRUE(r["success"].asBool()) << r;
  EXPECT_FALSE(a_->host().CallAs(sid, "ULVO.DR.Node", 1, "info")["success"].asBool());
  r = a_->host().Call("ULVO.DR.Node.Session", 1, "get", params);
  EXPECT_EQ(528, r["error"]["code"].asInt()) << r;
  EXPECT_EQ(std::string::npos, a_->Log().find(sid));
}

TEST_F(NodeSenderTest, DrNodeApiNeedsAdministrator) {
  std::string error;
  ASSERT_TRUE(a_->host().AddUser("viewer", "Viewer-Pass-3", false, &error)) << error;
  std::string sid = a_->host().Login("viewer", "Viewer-Pass-3");
  ASSERT_FALSE(sid.empty());
  const std::pair<const char*, const char*> calls[] = {
      {"ULVO.DR.Node", "info"},
      {"ULVO.DR.Node", "test_privilege"},
      {"ULVO.DR.Node", "test_connection"},
      {"ULVO.DR.Node.Credential", "get"},
      {"ULVO.DR.Node.Credential", "relay"},
      {"ULVO.DR.Node.Credential", "test_create"},
      {"ULVO.DR.Node.Session", "get"},
      {"ULVO.DR.Node.Session", "delete"},
  };
  for (const auto& [api, method] : calls) {
    // The calls carry no parameters, so 105 also shows that the privilege is checked before
    // missing parameters are complained about.
    Json::Value r = a_->host().CallAs(sid, api, 1, method);
    EXPECT_EQ(105, r["error"]["code"].asInt()) << api << " " << method << " " << r;
  }
}

TEST_F(NodeSenderTest, TestConnectionNamesTheFirstReachable) {
  Json::Value params(Json::objectValue);
  // The closed connection comes first, so the answer has to skip it and return B's connection as a
  // whole. With the closed one alone, nothing is left to name and the code is 500.
  params["conns"].append(closed_.toJson());
  params["conns"].append(b_->conn().toJson());
  Json::Value r = a_->host().Call("ULVO.DR.Node", 1, "test_connection", params);
  ASSERT_TRUE(r["success"].asBool()) << r;
  EXPECT_EQ(b_->conn().toJson(), r["data"]);
  params["conns"] = Json::Value(Json::arrayValue);
  params["conns"].append(closed_.toJson());
  r = a_->host().Call("ULVO.DR.Node", 1, "test_connection", params);
  EXPECT_EQ(500, r["error"]["code"].asInt()) << r;
}

}  // namespace
