// Credentials and node sessions between two real hosts A and B, through
// their DR node APIs over HTTP: B registers a credential toward A with A's
// account (A grants B a node session), uses it, moves it, has A create a
// credential back toward B, and A ends the session on request.

#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "sitelink/dr_node.h"
#include "sitelink/node_db.h"
#include "testing.h"

namespace {

using sitelink_testing::Site;
using UlvoDRNode::Conn;

constexpr char kAdminPassword[] = "Admin-Test-Pass-1";

using talvenor::testing::AnswerCode;
using talvenor::testing::JsonObject;

// The sessions a host keeps (one file each).
size_t SessionsOn(const Site& site) {
  size_t n = 0;
  if (DIR* d = opendir((site.root() + "/var/lib/talvenor/sessions").c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// One credential row of a host's node database (read in this process).
UlvoDRNode::DRNode StoredCred(const Site& site, const std::string& cred_id) {
  sitelink_testing::ActAs(site.root());
  UlvoDRNode::DRNode node;
  UlvoDRNode::DRNodeDB::GetCred(cred_id, node);
  return node;
}

Json::Value CreateParams(const Conn& conn, const std::string& password) {
  return JsonObject({{"conn", conn.toJson()},
                     {"auth", "account"},
                     {"account", "admin"},
                     {"password", password},
                     {"cred_direction", "unidirection"}});
}

class NodeCredApiTest : public sitelink_testing::TwoSiteTest {
 protected:
  // B registers a credential toward A with A's administrator account.
  static std::string RegisterOnB() {
    Json::Value r = b_->host().Call("ULVO.DR.Node.Credential", 1, "create",
                                    CreateParams(a_->conn(), kAdminPassword));
    EXPECT_TRUE(r["success"].asBool()) << r;
    return r["data"]["cred_id"].asString();
  }
};

// Create, follow-up call through the stored session, delete on A.
TEST_F(NodeCredApiTest, RegisterUseAndRevoke) {
  size_t before = SessionsOn(*a_);
  Json::Value r = b_->host().Call("ULVO.DR.Node.Credential", 1, "create",
                                  CreateParams(a_->conn(), kAdminPassword));
  ASSERT_TRUE(r["success"].asBool()) << r;
  std::string cred_id = r["data"]["cred_id"].asString();
  EXPECT_EQ(a_id_, r["data"]["node_id"].asString());
  EXPECT_EQ(cred_id, r["data"]["src_cred"]["cred_id"].asString());
  EXPECT_FALSE(r["data"]["src_cred"].isMember("session"));
  // A keeps the node session only: B's account login has ended.
  EXPECT_EQ(before + 1, SessionsOn(*a_));

  UlvoDRNode::DRNode stored = StoredCred(*b_, cred_id);
  ASSERT_TRUE(stored.isValid());
  EXPECT_EQ(a_id_, stored.getNodeId());
  std::string session = stored.getSession();
  Json::Value who = a_->host().CallAs(session, "ULVO.DR.Node", 1, "test_privilege");
  ASSERT_TRUE(who["success"].asBool()) << who;
  EXPECT_EQ("admin", who["data"]["account"].asString());
  std::string cmd =
      "grep -rlq '" + b_id_ + "' '" + a_->root() + "/var/lib/talvenor/sessions'";
  EXPECT_EQ(0, system(cmd.c_str())) << "the session is tagged with B's node id";

  // B reaches A through the stored credential.
  Json::Value relay = JsonObject({{"cred_id", cred_id}});
  relay["webapi"] = JsonObject({{"api", "ULVO.DR.Node"}, {"version", 1}, {"method", "info"}});
  r = b_->host().Call("ULVO.DR.Node.Credential", 1, "relay", relay);
  ASSERT_TRUE(r["success"].asBool()) << r;
  EXPECT_EQ(a_id_, r["data"]["node_id"].asString());

  // A ends the session on request; then it opens nothing on A.
  Json::Value del = JsonObject({{"session", session}});
  EXPECT_EQ(0, AnswerCode(a_->host().Call("ULVO.DR.Node.Session", 1, "delete", del)));
  EXPECT_EQ(106, AnswerCode(a_->host().CallAs(session, "ULVO.DR.Node", 1, "test_privilege")));
  EXPECT_NE(0, AnswerCode(b_->host().Call("ULVO.DR.Node.Credential", 1, "relay", relay)));
  EXPECT_EQ(512, AnswerCode(a_->host().Call("ULVO.DR.Node.Session", 1, "delete", del)));

  for (const std::string& log : {a_->Log(), b_->Log()}) {
    EXPECT_EQ(std::string::npos, log.find(kAdminPassword));
    EXPECT_EQ(std::string::npos, log.find(session));
  }
}

TEST_F(NodeCredApiTest, RegistrationRefusals) {
  Conn closed = Conn::http("127.0.0.1", talvenor::testing::FreeLoopbackPort());
  Json::Value no_direction = CreateParams(a_->conn(), kAdminPassword);
  no_direction["cred_direction"] = "sideways";
  Json::Value no_auth = CreateParams(a_->conn(), kAdminPassword);
  no_auth["auth"] = "token";
  Json::Value unknown_cred = JsonObject(
      {{"auth", "cred_id"}, {"cred_id", "no-such-cred"}, {"cred_direction", "unidirection"}});
  Json::Value bad_session = CreateParams(a_->conn(), "");
  bad_session["auth"] = "session";
  bad_session["session"] = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    Json::Value params;
    int code;
  };
  const Case cases[] = {
      {"wrong password", CreateParams(a_->conn(), "Wrong-Secret-55"), 501},
      {"unreachable", CreateParams(closed, kAdminPassword), 500},
      {"bad direction", no_direction, 401},
      {"bad auth", no_auth, 401},
      {"unknown stored credential", unknown_cred, 516},
      {"session not valid on A", bad_session, 528},
  };
  size_t before = SessionsOn(*a_);
  for (const Case& c : cases) {
    Json::Value r = b_->host().Call("ULVO.DR.Node.Credential", 1, "create", c.params);
    EXPECT_EQ(c.code, AnswerCode(r)) << c.name << " " << r;
  }
  EXPECT_EQ(before, SessionsOn(*a_)) << "no session left behind on A";
  EXPECT_EQ(std::string::npos, b_->Log().find("Wrong-Secret-55"));
}

TEST_F(NodeCredApiTest, SessionCreateAndTempCreate) {
  Json::Value r =
      a_->host().Call("ULVO.DR.Node.Session", 2, "create", JsonObject({{"node_id", "n-1"}}));
  ASSERT_TRUE(r["success"].asBool()) << r;
  std::string node_session = r["data"]["session"].asString();
  r = a_->host().Call("ULVO.DR.Node.Session", 1, "temp_create");
  ASSERT_TRUE(r["success"].asBool()) << r;
  std::string temp_session = r["data"]["session"].asString();
  ASSERT_NE(node_session, temp_session);
  for (const std::string& s : {node_session, temp_session}) {
    Json::Value g = a_->host().Call("ULVO.DR.Node.Session", 1, "get", JsonObject({{"session", s}}));
    EXPECT_EQ("admin", g["data"]["account"].asString()) << g;
  }
  EXPECT_EQ(401, AnswerCode(a_->host().Call("ULVO.DR.Node.Session", 2, "create")));
  EXPECT_EQ(std::string::npos, a_->Log().find(node_session));
  EXPECT_EQ(std::string::npos, a_->Log().find(temp_session));
}

// set moves the credential to a fresh session and ends the old one on A;
// test_set refuses a connection where another node answers.
TEST_F(NodeCredApiTest, SetReplacesTheSession) {
  std::string cred_id = RegisterOnB();
  ASSERT_FALSE(cred_id.empty());
  std::string old_session = StoredCred(*b_, cred_id).getSession();

  Json::Value params = a_->conn().toJson();
  params["cred_id"] = cred_id;
  params["account"] = "admin";
  params["password"] = kAdminPassword;
  Json::Value r = b_->host().Call("ULVO.DR.Node.Credential", 1, "test_set", params);
  EXPECT_EQ(a_id_, r["data"]["node_id"].asString()) << r;
  // The same account gets the node session it already has: nothing changes.
  r = b_->host().Call("ULVO.DR.Node.Credential", 1, "set", params);
  ASSERT_TRUE(r["success"].asBool()) << r;
  EXPECT_EQ(old_session, StoredCred(*b_, cred_id).getSession());
  EXPECT_NE(std::string::npos, b_->Log().find("No change of conn or session of credId[" + cred_id));

  // Another account of A: a fresh node session, the old one ended on A.
  ASSERT_TRUE(a_->host().AddUser("operator", "Operator-Pass-9", true));
  params["account"] = "operator";
  params["password"] = "Operator-Pass-9";
  r = b_->host().Call("ULVO.DR.Node.Credential", 1, "set", params);
  ASSERT_TRUE(r["success"].asBool()) << r;
  std::string new_session = StoredCred(*b_, cred_id).getSession();
  EXPECT_NE(old_session, new_session);
  EXPECT_EQ(106, AnswerCode(a_->host().CallAs(old_session, "ULVO.DR.Node", 1, "info")));
  EXPECT_EQ(0, AnswerCode(a_->host().CallAs(new_session, "ULVO.DR.Node", 1, "info")));

  Json::Value other = b_->conn().toJson();  // B itself answers there
  other["cred_id"] = cred_id;
  other["account"] = "admin";
  other["password"] = kAdminPassword;
  EXPECT_EQ(518, AnswerCode(b_->host().Call("ULVO.DR.Node.Credential", 1, "test_set", other)));
  other["cred_id"] = "no-such-cred";
  EXPECT_EQ(404, AnswerCode(b_->host().Call("ULVO.DR.Node.Credential", 1, "set", other)));
  EXPECT_EQ(new_session, StoredCred(*b_, cred_id).getSession());
}

// B asks A to create credentials back toward B; the temporary session B
// opened for it is gone afterwards.
TEST_F(NodeCredApiTest, ReverseCreation) {
  std::string cred_id = RegisterOnB();
  ASSERT_FALSE(cred_id.empty());
  struct Case {
    const char* method;
    bool stores;  // A stores a credential toward B
  };
  const Case cases[] = {
      {"test_reverse_create", false}, {"reverse_create", true}, {"temp_reverse_create", true}};
  for (const Case& c : cases) {
    size_t before = SessionsOn(*b_);
    Json::Value r =
        b_->host().Call("ULVO.DR.Node.Credential", 1, c.method,
                        JsonObject({{"cred_id", cred_id}, {"conn", b_->conn().toJson()}}));
    ASSERT_TRUE(r["success"].asBool()) << c.method << " " << r;
    EXPECT_EQ(before + (c.stores ? 1 : 0), SessionsOn(*b_)) << c.method;
    if (!c.stores) continue;
    std::string back = r["data"]["cred_id"].asString();
    EXPECT_EQ(b_id_, r["data"]["node_id"].asString()) << r;
    UlvoDRNode::DRNode stored = StoredCred(*a_, back);
    ASSERT_TRUE(stored.isValid()) << c.method;
    EXPECT_EQ(b_id_, stored.getNodeId());
    EXPECT_EQ(0, AnswerCode(b_->host().CallAs(stored.getSession(), "ULVO.DR.Node", 1, "info")));
  }
  EXPECT_EQ(516, AnswerCode(b_->host().Call("ULVO.DR.Node.Credential", 1, "reverse_create",
                                            JsonObject({{"cred_id", "no-such-cred"}}))));
}

TEST_F(NodeCredApiTest, OnlyAdministrators) {
  std::string error;
  ASSERT_TRUE(a_->host().AddUser("viewer", "Viewer-Pass-3", false, &error)) << error;
  std::string sid = a_->host().Login("viewer", "Viewer-Pass-3");
  ASSERT_FALSE(sid.empty());
  const std::tuple<const char*, int, const char*> methods[] = {
      {"ULVO.DR.Node.Session", 2, "create"},
      {"ULVO.DR.Node.Session", 1, "temp_create"},
      {"ULVO.DR.Node.Credential", 1, "create"},
      {"ULVO.DR.Node.Credential", 1, "temp_create"},
      {"ULVO.DR.Node.Credential", 1, "set"},
      {"ULVO.DR.Node.Credential", 1, "test_set"},
      {"ULVO.DR.Node.Credential", 1, "reverse_create"},
      {"ULVO.DR.Node.Credential", 1, "test_reverse_create"},
      {"ULVO.DR.Node.Credential", 1, "temp_reverse_create"},
  };
  size_t before = SessionsOn(*a_);
  for (const auto& [api, version, method] : methods) {
    Json::Value r = a_->host().CallAs(sid, api, version, method, JsonObject({{"node_id", "n-2"}}));
    EXPECT_EQ(105, AnswerCode(r)) << api << " " << method << " " << r;
  }
  EXPECT_EQ(before, SessionsOn(*a_));
}

}  // namespace
