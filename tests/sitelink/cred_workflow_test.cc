// The credential and session workflows between three real hosts A, B and C.
// This test process acts as A (its root, node database and caches) and runs
// the workflows in process; B and C (and A for the requests others send it)
// are apihost processes. Node sessions live in each host's session store and
// are seen through the test module's "list" (which never shows an id).

#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cred/cred.h"
#include "drcore/request.h"
#include "sitelink/cred_permission_cache.h"
#include "sitelink/cred_reverse_create.h"
#include "sitelink/cred_utils.h"
#include "sitelink/dr_node.h"
#include "sitelink/node_create.h"
#include "sitelink/node_db.h"
#include "sitelink/node_sender.h"
#include "sitelink/node_delete.h"
#include "sitelink/node_session.h"
#include "sitelink/node_set.h"
#include "sitelink/operation_dispatcher.h"
#include "talvenor/json_util.h"
#include "testing.h"

namespace {

using sitelink_testing::Site;
using talvenor::testing::AnswerCode;
using talvenor::testing::JsonObject;
using UlvoDRNode::Conn;
using UlvoDRNode::DRNode;
using UlvoDRNode::DRNodeDB;

// Sent as the password of "admin" throughout, and searched for in every log by TearDown, so it has
// to be text that no log would hold by chance.
constexpr char kPassword[] = "Admin-Test-Pass-1";

// Matches may overlap, because each search resumes one character after the last hit: "aa" is found
// twice in "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The sessions a host keeps, without their ids.
Json::Value Sessions(Site& site) {
  // An answer without records gives a null value. Callers loop over it as over an empty list, so
  // zero sessions can also mean that the call failed.
  return site.host().Call("ULVO.Test.NodeSession", 1, "list")["data"]["records"];
}

// The node sessions of `site` for the node `node_id`.
std::vector<Json::Value> NodeSessionsFor(Site& site, const std::string& node_id,
                                         const std::string& user = "admin") {
  std::vector<Json::Value> out;
  for (const Json::Value& r : Sessions(site)) {
    Json::Value extra;
    // The node id sits inside "extra", which is itself JSON text. The parse therefore has to come
    // before the lookup in the && chain, and a record whose text does not parse is skipped.
    if (r["app"].asString() == "Halvorine" && r["user"].asString() == user &&
        talvenor::JsonParse(r["extra"].asString(), &extra) && extra["node_id"] == node_id)
      out.push_back(r);
  }
  return out;
}

// Temporary "Halvorine" sessions (no node) of a host.
size_t TempSessions(Site& site) {
  size_t n = 0;
  // An empty "extra" is what tells a temporary session from a node session, whose "extra" names
  // the node.
  for (const Json::Value& r : Sessions(site))
    if (r["app"].asString() == "Halvorine" && r["extra"].asString().empty()) ++n;
  return n;
}

// Counts in the database of the host this process acts as, which is A once SetUpTestSuite has
// called ActAs.
size_t Rows(DRNodeDB::CredType type) {
  std::vector<DRNode> all;
  DRNodeDB::List(all, type);
  return all.size();
}

// Runs SQL on a node database file.
bool Sql(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  // sqlite3_exec runs all statements in the text, so a trigger with its inner semicolons can be
  // passed as one string. It is reached only if the open succeeded.
  bool ok = sqlite3_open(db_path.c_str(), &db) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  // Runs after a failed open too, since SQLite may hand out a handle even then. Closing a null
  // handle does nothing.
  sqlite3_close(db);
  return ok;
}

// Any failure of stat counts as absent, and a symbolic link is judged by its target.
bool Exists(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

// Files in a folder (not . and ..).
size_t FilesIn(const std::string& dir) {
  // A folder that cannot be opened also gives 0. Subfolders and links are counted like files,
  // while every name starting with a dot is left out.
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The three hosts start once and serve the whole suite. SetUp clears rows in A's database only, so
// sessions and accounts that a test leaves on B or C are still there for the next test.
class CredWorkflowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    // Loops over the addresses of the static pointers so that each can be assigned. A failed
    // assertion returns at once and leaves the later pointers null, which TearDownTestSuite can
    // delete without a check.
    for (Site** s : {&a_, &b_, &c_}) {
      *s = new Site();
      ASSERT_TRUE((*s)->Start(&error, {}, {SITELINK_TEST_MODULE})) << error;
    }
    a_id_ = a_->NodeId();
    b_id_ = b_->NodeId();
    c_id_ = c_->NodeId();
    ASSERT_FALSE(a_id_.empty() || b_id_.empty() || c_id_.empty());
    // Has to come before any DRNodeDB or DRNode call, as those work on the host this process acts
    // as. The next line proves the switch: the id read in process must equal the one A reported.
    sitelink_testing::ActAs(a_->root());
    ASSERT_EQ(a_id_, DRNode::getLocalNodeId());
  }
  static void TearDownTestSuite() {
    for (Site** s : {&a_, &b_, &c_}) {
      delete *s;
      *s = nullptr;
    }
  }
  void SetUp() override {
    // Every test starts with no credential of A toward B.
    DRNodeDB::Delete(b_id_);
    // Temporary credentials are removed whatever node they point to, while the call above names B
    // alone. A test that stores a lasting row for another node has to delete it itself.
    std::vector<DRNode> temps;
    DRNodeDB::List(temps, DRNodeDB::TEMP_CRED);
    for (const DRNode& t : temps) DRNodeDB::DeleteCred(t.getCredId(), DRNodeDB::TEMP_CRED);
  }
  void TearDown() override {
    // No line of any host holds a password or a session id.
    std::vector<std::string> logs = {sitelink_testing::ClientLog(a_->root()), a_->Log(),
                                     b_->Log(), c_->Log()};
    // A has two logs: the one written by the workflows in this process and the one of its apihost.
    // Session ids are checked only if the test passed them to Remember.
    for (const std::string& log : logs) {
      EXPECT_EQ(std::string::npos, log.find(kPassword));
      EXPECT_EQ(std::string::npos, log.find("Operator-Pass-9"));
      for (const std::string& s : seen_sessions_)
        EXPECT_EQ(std::string::npos, log.find(s)) << "a session id was logged";
    }
  }

  // A registers a lasting credential toward B with B's administrator.
  std::string Register() {
    // setCred has to come first: it contacts B and checks the login, and process then obtains the
    // node session and writes the row. EXPECT is used because ASSERT cannot return from a function
    // with a result, so after a failure the returned id may be of no use.
    UlvoDRNode::DRNodeCredCreate create;
    EXPECT_TRUE(create.setCred(b_->conn(), "admin", kPassword, "")) << create.GetErr();
    EXPECT_TRUE(create.process()) << create.GetErr();
    Remember(create.getNode().getSession());
    return create.getNode().getCredId();
  }
  // A missing row is not reported here; the caller gets the node as GetCred left it and can test
  // isValid. Reading through this method also adds the session to those TearDown looks for.
  DRNode Stored(const std::string& cred_id) {
    DRNode node;
    DRNodeDB::GetCred(cred_id, node);
    Remember(node.getSession());
    return node;
  }
  void Remember(const std::string& session) {
    // An empty string is found in every text, so remembering one would make the log check in
    // TearDown fail for no reason.
    if (!session.empty()) seen_sessions_.push_back(session);
  }
  static std::string ClientLog() { return sitelink_testing::ClientLog(a_->root()); }

  static inline Site* a_ = nullptr;
  static inline Site* b_ = nullptr;
  static inline Site* c_ = nullptr;
  static inline std::string a_id_, b_id_, c_id_;
  // Starts empty for each test, because gtest builds a new fixture object every time, unlike the
  // static hosts and ids above.
  std::vector<std::string> seen_sessions_;
};

TEST_F(CredWorkflowTest, CreateRegistersOneNodeSession) {
  UlvoDRNode::DRNodeCredCreate create;
  ASSERT_TRUE(create.setCred(b_->conn(), "admin", kPassword, "")) << create.GetErr();
  ASSERT_TRUE(create.process()) << create.GetErr();
  EXPECT_EQ(JsonObject({{"err_code", 0}}), create.GetErr());
  EXPECT_TRUE(create.check()) << "B knows the account";
  // The counterpart of the check above: B refuses an account it does not have.
  EXPECT_FALSE(b_->host().Call("ULVO.Core.User", 1, "get",
                               JsonObject({{"name", "nobody-here"}}))["success"].asBool());
  DRNode row = Stored(create.getNode().getCredId());
  ASSERT_TRUE(row.isValid());
  EXPECT_EQ(b_id_, row.getNodeId());
  EXPECT_NE(a_id_, row.getCredId());
  EXPECT_EQ(b_->conn(), row.getConn());
  std::vector<Json::Value> on_b = NodeSessionsFor(*b_, a_id_);
  // Exactly one, so neither setCred nor process left a second node session for A behind.
  ASSERT_EQ(1u, on_b.size());
  EXPECT_TRUE(on_b[0]["hidden"].asBool());
  EXPECT_TRUE(on_b[0]["has_id"].asBool());

  // A second registration gets the node session B already granted.
  std::string second = Register();
  EXPECT_NE(row.getCredId(), second);
  // Two rows of A now share one session on B. This is the state in which deleting one credential
  // must not end the session of the other.
  EXPECT_EQ(row.getSession(), Stored(second).getSession());
  EXPECT_EQ(1u, NodeSessionsFor(*b_, a_id_).size());
  // The log line shows that B took the path that reuses a session, which equal ids alone would not
  // explain.
  EXPECT_NE(std::string::npos,
            b_->Log().find("session of userName [admin] for node[" + a_id_ + "] has been existed"));

  // A temporary credential: a temp_cred row with a temporary session.
  size_t temps = TempSessions(*b_);
  UlvoDRNode::TempCredCreate temp;
  ASSERT_TRUE(temp.setCred(b_->conn(), "admin", kPassword, "")) << temp.GetErr();
  ASSERT_TRUE(temp.process()) << temp.GetErr();
  Remember(temp.getNode().getSession());
  std::vector<DRNode> temp_rows;
  DRNodeDB::ListCred(b_id_, temp_rows, DRNodeDB::TEMP_CRED);
  // SetUp removed all temporary rows, so the one found here was made by this test.
  ASSERT_EQ(1u, temp_rows.size());
  EXPECT_EQ(temp.getNode().getCredId(), temp_rows[0].getCredId());
  // Compared with the count taken before, since B is shared and may still hold temporary sessions
  // from elsewhere.
  EXPECT_EQ(temps + 1, TempSessions(*b_));
}

TEST_F(CredWorkflowTest, CreateRefusalsLeaveNoRow) {
  // A loopback port with no listener, so the connection itself fails and no login is attempted.
  Conn closed = Conn::http("127.0.0.1", talvenor::testing::FreeLoopbackPort());
  size_t rows = Rows(DRNodeDB::ALL_CRED);
  {
    UlvoDRNode::DRNodeCredCreate c;
    EXPECT_FALSE(c.setCred(b_->conn(), "admin", "Wrong-Secret-55", ""));
    // A wrong password may give any code from 501 to 505; the test does not tie itself to one of
    // them.
    EXPECT_GE(c.GetErrCode(), 501);
    EXPECT_LE(c.GetErrCode(), 505);
    // A failed setCred leaves the object unusable, so process must refuse as well instead of
    // writing a row.
    EXPECT_FALSE(c.process());
  }
  {
    UlvoDRNode::DRNodeCredCreate c;
    EXPECT_FALSE(c.setCred(closed, "admin", kPassword, ""));
    EXPECT_EQ(500, c.GetErrCode());
    // The log holds the connection as JSON text, so the expected line is built with the same
    // toJson and JsonToString calls.
    EXPECT_NE(std::string::npos, ClientLog().find("Connection Failed with conn[" +
                                                  talvenor::JsonToString(closed.toJson())));
  }
  {
    UlvoDRNode::DRNodeCredCreate c;
    // This overload takes the id of an existing credential. An unknown one gives 516, with the id
    // itself as the message.
    EXPECT_FALSE(c.setCred("no-such-cred"));
    EXPECT_EQ(516, c.GetErrCode());
    EXPECT_EQ(Json::Value("no-such-cred"), c.GetErrMsg());
  }
  // Lambdas without captures convert to plain function pointers, which lets each case call a
  // different setCred overload.
  struct Case {
    const char* name;
    bool (*set)(UlvoDRNode::DRNodeCredCreate&, const Conn&);
  };
  const Case empty_inputs[] = {
      {"empty account",
       [](UlvoDRNode::DRNodeCredCreate& c, const Conn& conn) {
         return c.setCred(conn, "", kPassword, "");
       }},
      {"empty password",
       [](UlvoDRNode::DRNodeCredCreate& c, const Conn& conn) {
         return c.setCred(conn, "admin", "", "");
       }},
      {"empty session",
       [](UlvoDRNode::DRNodeCredCreate& c, const Conn& conn) { return c.setCred(conn, ""); }},
      {"empty cred id",
       [](UlvoDRNode::DRNodeCredCreate& c, const Conn&) { return c.setCred(std::string()); }},
      {"no connection",
       [](UlvoDRNode::DRNodeCredCreate& c, const Conn&) {
         return c.setCred(Conn(), "admin", kPassword, "");
       }},
  };
  for (const Case& k : empty_inputs) {
    // A new object for each case, so that an error code left by the case before cannot pass for
    // this one.
    UlvoDRNode::DRNodeCredCreate c;
    EXPECT_FALSE(k.set(c, b_->conn())) << k.name;
    EXPECT_EQ(401, c.GetErrCode()) << k.name;
  }
  UlvoDRNode::DRNodeCredCreate fresh;
  // Without any setCred, process fails like an empty input, and the message names the account.
  EXPECT_FALSE(fresh.process());
  EXPECT_EQ(401, fresh.GetErrCode());
  EXPECT_EQ(Json::Value("account"), fresh.GetErrMsg());
  // Covers every refusal above at once: none of them may have added a lasting or temporary row.
  EXPECT_EQ(rows, Rows(DRNodeDB::ALL_CRED));
}

TEST_F(CredWorkflowTest, DeleteReleasesTheSessionWithItsLastUser) {
  std::string first = Register();
  DRNode row = Stored(first);
  // The lambda builds a second row with the same node, connection and session as the first, so the
  // session now has two users.
  ASSERT_TRUE(DRNodeDB::AddCred([&] {
    DRNode shared(b_id_, b_->conn(), row.getSession());
    shared.setCredId("shared-cred");
    return shared;
  }(), DRNodeDB::NODE_CRED));
  UlvoDRNode::NodeCache cache(b_id_, false);
  // Confirms that registering left a cache file. Without this the later check that it is gone
  // would prove nothing.
  ASSERT_TRUE(Exists(cache.GetFilePath()));

  EXPECT_TRUE(UlvoDRNode::DRNodeCredDelete("shared-cred").process());
  // Asks B itself: the first credential still uses the session, so it has to stay valid.
  EXPECT_TRUE(UlvoDRNode::CredUtils::TestSessionValid(b_->conn(), row.getSession()));
  EXPECT_NE(std::string::npos,
            ClientLog().find("session is used by other cred, not notify remote to delete"));
  EXPECT_TRUE(Exists(cache.GetFilePath()));

  EXPECT_TRUE(UlvoDRNode::DRNodeCredDelete(first).process());
  // The last row with this session is gone, so this time B must have been told to drop it.
  EXPECT_FALSE(UlvoDRNode::CredUtils::TestSessionValid(b_->conn(), row.getSession()))
      << ClientLog();
  EXPECT_TRUE(NodeSessionsFor(*b_, a_id_).empty());
  EXPECT_FALSE(Exists(cache.GetFilePath())) << "the node's cache entry goes with its last credential";
  EXPECT_EQ(0, DRNodeDB::IsNodeIdExist(b_id_));

  // A session B no longer knows: nothing to delete there, still a success.
  DRNode stale(b_id_, b_->conn(), "0123456789abcdef0123456789abcdef");
  stale.setCredId("stale-cred");
  ASSERT_TRUE(DRNodeDB::AddCred(stale, DRNodeDB::NODE_CRED));
  EXPECT_TRUE(UlvoDRNode::DRNodeCredDelete("stale-cred").process());
  EXPECT_NE(std::string::npos, ClientLog().find("session has been invalid, no need to delete"));
  // An empty id is an error, unlike a session the remote host has forgotten, which still counts as
  // deleted.
  EXPECT_FALSE(UlvoDRNode::DRNodeCredDelete("").process());
}

TEST_F(CredWorkflowTest, SetProvesTheNodeAndKeepsTheRowOnFailure) {
  std::string cred_id = Register();
  DRNode before = Stored(cred_id);
  {
    // C answers at that port: refused, nothing written.
    UlvoDRNode::DRNodeCredSet set(cred_id);
    // C accepts the same account and password, so this step succeeds. That the answer comes from
    // the wrong node is found only in process, which gives 518.
    ASSERT_TRUE(set.setCred(c_->conn(), "admin", kPassword, "")) << set.GetErr();
    EXPECT_FALSE(set.process());
    EXPECT_EQ(518, set.GetErrCode());
  }
  EXPECT_NE(std::string::npos, ClientLog().find("Different nodeId [" + c_id_ +
                                                "] to setCred, [" + b_id_ + "] is expected"));
  EXPECT_EQ(before.getConn(), Stored(cred_id).getConn());
  {
    // Same connection and account: B hands back the same node session.
    UlvoDRNode::DRNodeCredSet set(cred_id);
    ASSERT_TRUE(set.setCred(b_->conn(), "admin", kPassword, "")) << set.GetErr();
    EXPECT_TRUE(set.process()) << set.GetErr();
    EXPECT_EQ(0, set.GetErrCode());
  }
  EXPECT_NE(std::string::npos,
            ClientLog().find("No change of conn or session of credId[" + cred_id + "]"));
  // With nothing changed the set succeeds and the row keeps its session.
  EXPECT_EQ(before.getSession(), Stored(cred_id).getSession());

  // The row update fails: the change fails too, also when the session is unchanged.
  std::string db = a_->root() + "/usr/ulvo/etc/ulvodr/node.db";
  // The trigger aborts each UPDATE of node_cred, so process gets through all remote steps and
  // fails at the write. It is stored in the database file and stays in force until it is dropped
  // below.
  ASSERT_TRUE(Sql(db, "CREATE TRIGGER refuse_update BEFORE UPDATE ON node_cred "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
  {
    // Another address of B, same account and session.
    UlvoDRNode::DRNodeCredSet set(cred_id);
    // Only the host name differs, which is enough to need an UPDATE although B grants the same
    // session.
    ASSERT_TRUE(set.setCred(Conn::http("localhost", b_->port()), "admin", kPassword, ""))
        << set.GetErr();
    EXPECT_FALSE(set.process());
    EXPECT_EQ(404, set.GetErrCode());
  }
  // The account must exist on B, or setCred would already fail and the write would never be tried.
  ASSERT_TRUE(b_->host().AddUser("operator", "Operator-Pass-9", true));
  {
    // A new account: its new node session is deleted on B again.
    UlvoDRNode::DRNodeCredSet set(cred_id);
    ASSERT_TRUE(set.setCred(b_->conn(), "operator", "Operator-Pass-9", "")) << set.GetErr();
    EXPECT_FALSE(set.process());
    EXPECT_EQ(404, set.GetErrCode());
  }
  // Had the new session stayed, B would keep one that no credential of A refers to.
  EXPECT_TRUE(NodeSessionsFor(*b_, a_id_, "operator").empty());
  ASSERT_TRUE(Sql(db, "DROP TRIGGER refuse_update;"));
  DRNode after = Stored(cred_id);
  EXPECT_EQ(before.getConn(), after.getConn());
  EXPECT_EQ(before.getSession(), after.getSession());
  // Cleaning up after the failed sets must not touch the old session, which the unchanged row
  // still uses.
  EXPECT_TRUE(UlvoDRNode::CredUtils::TestSessionValid(b_->conn(), after.getSession()));

  UlvoDRNode::DRNodeCredSet unknown("no-such-cred");
  // The error is there right after construction, before setCred or process is called.
  EXPECT_EQ(404, unknown.GetErrCode());
  UlvoDRNode::DRNodeCredSet empty_password(cred_id);
  EXPECT_FALSE(empty_password.setCred(b_->conn(), "admin", "", ""));
  EXPECT_EQ(401, empty_password.GetErrCode());
}

TEST_F(CredWorkflowTest, NodeSessionsOnB) {
  // "node-x" is none of the three hosts, so sessions already granted to A cannot disturb the
  // result.
  Json::Value ask = JsonObject({{"node_id", "node-x"}});
  Json::Value first = b_->host().Call("ULVO.DR.Node.Session", 2, "create", ask);
  Json::Value again = b_->host().Call("ULVO.DR.Node.Session", 2, "create", ask);
  ASSERT_TRUE(first["success"].asBool()) << first;
  std::string node_session = first["data"]["session"].asString();
  Remember(node_session);
  EXPECT_EQ(node_session, again["data"]["session"].asString());
  // One line for two requests: the second got the stored session. Counted here, before the later
  // create for the same node.
  EXPECT_EQ(1u, Count(b_->Log(), "Create node session for node[node-x] with privielge of "
                                 "userName[admin]"));

  // An ordinary login of the same user serves as the control: both deletions below must leave it
  // working.
  std::string login = b_->host().Login("admin", kPassword);
  ASSERT_FALSE(login.empty());
  Remember(login);
  Json::Value temp = b_->host().Call("ULVO.Test.NodeSession", 1, "temp",
                                     JsonObject({{"user", "admin"}, {"timeout", 300}}));
  EXPECT_EQ(0, temp["data"]["code"].asInt()) << temp;
  Remember(temp["data"]["session"].asString());

  // Deleting by user ends the node session and the temporary session of "admin", which then get
  // 106, but not the ordinary login.
  Json::Value r = b_->host().Call("ULVO.Test.NodeSession", 1, "delete_by_user",
                                  JsonObject({{"user", "admin"}}));
  EXPECT_EQ(0, r["data"]["code"].asInt()) << r;
  EXPECT_EQ(106, AnswerCode(b_->host().CallAs(node_session, "ULVO.DR.Node", 1, "info")));
  EXPECT_EQ(106, AnswerCode(b_->host().CallAs(temp["data"]["session"].asString(), "ULVO.DR.Node",
                                              1, "info")));
  EXPECT_EQ(0, AnswerCode(b_->host().CallAs(login, "ULVO.DR.Node", 1, "info")));

  r = b_->host().Call("ULVO.DR.Node.Session", 2, "create", ask);
  std::string renewed = r["data"]["session"].asString();
  Remember(renewed);
  // After the deletion the same request yields a new session, so the old id is not brought back.
  EXPECT_NE(node_session, renewed);
  r = b_->host().Call("ULVO.Test.NodeSession", 1, "delete_all");
  EXPECT_EQ(0, r["data"]["code"].asInt()) << r;
  EXPECT_EQ(106, AnswerCode(b_->host().CallAs(renewed, "ULVO.DR.Node", 1, "info")));
  EXPECT_EQ(0, AnswerCode(b_->host().CallAs(login, "ULVO.DR.Node", 1, "info")));

  EXPECT_EQ(528, AnswerCode(b_->host().Call(
                     "ULVO.DR.Node.Session", 1, "get",
                     JsonObject({{"session", "0123456789abcdef0123456789abcdef"}}))));
  r = b_->host().Call("ULVO.Test.NodeSession", 1, "temp",
                      JsonObject({{"user", "admin"}, {"timeout", 0}}));
  // A lifetime of zero is refused as a bad parameter (401), while an unknown user in the next call
  // has its own code, 527.
  EXPECT_EQ(401, r["data"]["code"].asInt()) << r;
  r = b_->host().Call("ULVO.Test.NodeSession", 1, "temp",
                      JsonObject({{"user", "nobody-here"}, {"timeout", 300}}));
  EXPECT_EQ(527, r["data"]["code"].asInt()) << r;
}

TEST_F(CredWorkflowTest, ReverseCreateGivesBACredentialTowardA) {
  std::string cred_id = Register();
  // Sent to A's apihost and not run in process, because the workflow needs a temporary session
  // from A's session store, which is out of reach outside a web request.
  Json::Value r = a_->host().Call("ULVO.DR.Node.Credential", 1, "reverse_create",
                                  JsonObject({{"cred_id", cred_id}}));
  ASSERT_TRUE(r["success"].asBool()) << r;
  std::string back = r["data"]["cred_id"].asString();
  // The new credential belongs to B and points at A, so the node id in the answer is A's and the
  // credential id is looked up on B.
  EXPECT_EQ(a_id_, r["data"]["node_id"].asString());
  Json::Value on_b = b_->host().Call("ULVO.DR.Node.Credential", 1, "get",
                                     JsonObject({{"cred_id", back}}));
  ASSERT_TRUE(on_b["success"].asBool()) << on_b;
  EXPECT_EQ(a_id_, on_b["data"]["node_id"].asString());
  EXPECT_EQ(0u, TempSessions(*a_)) << "A's 300-second session is gone";
  EXPECT_NE(std::string::npos, b_->Log().find("ULVO.DR.Node.Credential"));

  // A local account that does not exist: nothing is asked of B.
  std::vector<DRNode> before;
  UlvoDRNode::CredReverseCreate reverse(cred_id);
  // Accepts any name here; whether the account exists is checked in process, which then gives 527.
  ASSERT_TRUE(reverse.setLocalAccount("nobody-here"));
  ASSERT_TRUE(reverse.addLocalConn(a_->conn()));
  std::string b_log = b_->Log();
  EXPECT_FALSE(reverse.process());
  EXPECT_EQ(527, reverse.GetErrCode());
  // The part of B's log after its earlier length holds only what was written since, so lines from
  // the successful create above do not count.
  EXPECT_EQ(0u, Count(b_->Log().substr(b_log.size()), "ULVO.DR.Node.Credential"));

  // Outside a web request the session store cannot be reached: the login
  // fails with 511 and no empty session is handed to B.
  UlvoDRNode::NodeSession local;
  EXPECT_EQ("", local.CreateTempSession("admin", 300));
  EXPECT_EQ(511, local.GetErrCode());
  UlvoDRNode::CredReverseCreate no_store(cred_id);
  // Uses an account that exists, so that the failure comes from the session store and not from the
  // account check.
  no_store.setLocalAccount("admin");
  no_store.addLocalConn(a_->conn());
  b_log = b_->Log();
  EXPECT_FALSE(no_store.process());
  EXPECT_EQ(511, no_store.GetErrCode());
  EXPECT_EQ(0u, Count(b_->Log().substr(b_log.size()), "ULVO.DR.Node.Credential"));

  // No connection: refused before anything is sent.
  UlvoDRNode::CredReverseCreate bare(cred_id);
  bare.setLocalAccount("admin");
  EXPECT_FALSE(bare.process());
  EXPECT_EQ(401, bare.GetErrCode());
  // One invalid entry makes the call return false, yet the valid one is kept, hence the size of 1.
  EXPECT_FALSE(bare.addLocalConns({a_->conn(), Conn()}));
  EXPECT_EQ(1u, bare.getLocalConns().size());
}

// A dispatcher whose local run only notes that it ran.
class EchoDispatcher : public UlvoDRNode::NodeOperationDispatcher {
 public:
  // The flag lets a test see that Run chose the local path, as nothing is done here.
  bool LocalRun() override {
    ran_locally = true;
    return true;
  }
  // What a remote run sends to the other node; a local run has no need of it.
  UlvoDRCore::Request GetRequest() override { return request; }
  bool IsValidParam() override { return valid; }
  std::string GetCredId() const override { return cred_id; }

  UlvoDRCore::Request request;
  bool valid = true;
  bool ran_locally = false;
  std::string cred_id;
};

UlvoDRCore::Request MakeRequest(const std::string& api, const std::string& method,
                                const Json::Value& params = Json::Value()) {
  UlvoDRCore::Request r;
  r.setAPI(api);
  r.setVersion(1);
  r.setMethod(method);
  // The default is a null value, not an object, so a call without params adds none.
  if (params.isObject()) r.addParam(params);
  return r;
}

// B over https: its self-signed certificate names B's host, not the address
// A calls. Nobody confirmed it and A has no CA file: the create refuses
// before any login reaches B and names the certificate B shows; with that
// fingerprint confirmed it works, the row keeps the pin, and a certificate
// other than the confirmed one is refused on every later call.
TEST_F(CredWorkflowTest, HttpsNodeGetsNoSecretUntilItsCertificateIsConfirmed) {
  const std::string b_fp = ULVO::FingerprintOfPemFile(b_->root() + "/etc/talvenor/ssl/host.crt");
  const std::string c_fp = ULVO::FingerprintOfPemFile(c_->root() + "/etc/talvenor/ssl/host.crt");
  // A SHA-256 digest has 32 bytes: 64 hex digits and 31 colons between the pairs make 95
  // characters.
  ASSERT_EQ(95u, b_fp.size());
  ASSERT_NE(b_fp, c_fp);
  // With a CA file the certificate might be judged by that instead, and the fingerprint would not
  // be what decides.
  ASSERT_FALSE(ULVO::CredCaConfigured());
  const Conn unpinned = Conn::https("127.0.0.1", b_->host().https_port());
  const size_t rows = Rows(DRNodeDB::ALL_CRED);
  {
    const std::string before = b_->Log();
    UlvoDRNode::DRNodeCredCreate create;
    // The refusal comes from setCred, the step that would send the password, and not only from
    // process.
    EXPECT_FALSE(create.setCred(unpinned, "admin", kPassword, ""));
    EXPECT_EQ(529, create.GetErrCode()) << create.GetErr();
    EXPECT_EQ(b_fp, create.GetErrMsg()["fingerprint"].asString()) << create.GetErr();
    EXPECT_FALSE(create.process());
    // B saw at most the unauthenticated reachability probe, no API call.
    const std::string after = b_->Log().substr(before.size());
    // B's log shows API calls with this text, so its absence means that no login was received.
    EXPECT_EQ(std::string::npos, after.find("\"api\":\"ULVO")) << "B was sent: " << after;
  }
  {
    // The same through the API, as an administrator of A would: the reason
    // names the fingerprint to confirm.
    const std::string before = b_->Log();
    Json::Value r = a_->host().Call(
        "ULVO.DR.Node.Credential", 1, "create",
        JsonObject({{"conn", unpinned.toJson()},
                    {"auth", "account"},
                    {"account", "admin"},
                    {"password", kPassword},
                    {"cred_direction", "unidirection"}}));
    // The web answer carries the fingerprint inside the reason text, whereas GetErrMsg has it as a
    // field of its own.
    EXPECT_EQ(529, AnswerCode(r)) << r;
    EXPECT_NE(std::string::npos, r["error"]["reason"].asString().find(b_fp)) << r;
    EXPECT_EQ(std::string::npos, b_->Log().substr(before.size()).find("\"api\":\"ULVO"));
  }
  EXPECT_EQ(rows, Rows(DRNodeDB::ALL_CRED));

  // Confirmed (any case, colons or not): registered, and the row keeps the pin.
  Conn pinned = unpinned;
  // Turns the 95 characters into 64 lower-case digits. The row is compared with the original form
  // below, so the bare input has to be brought back to it before it is stored.
  std::string bare = b_fp;
  bare.erase(std::remove(bare.begin(), bare.end(), ':'), bare.end());
  std::transform(bare.begin(), bare.end(), bare.begin(), ::tolower);
  ASSERT_TRUE(pinned.setFingerprint(bare));
  UlvoDRNode::DRNodeCredCreate create;
  ASSERT_TRUE(create.setCred(pinned, "admin", kPassword, "")) << create.GetErr();
  ASSERT_TRUE(create.process()) << create.GetErr();
  const std::string cred_id = create.getNode().getCredId();
  DRNode row = Stored(cred_id);
  EXPECT_EQ(b_fp, row.getConn().fingerprint);
  EXPECT_EQ(b_id_, row.getNodeId());
  UlvoDRNode::CredNodeSender sender(cred_id);
  UlvoDRCore::Response info = sender.process(MakeRequest("ULVO.DR.Node", "info"));
  EXPECT_TRUE(info.isSuccess()) << sender.GetErr();

  // B now shows another certificate than the confirmed one (C's, as far as
  // A can tell): every call through the credential is refused in the
  // handshake, naming what it shows.
  std::string db = a_->root() + "/usr/ulvo/etc/ulvodr/node.db";
  // B's certificate stays as it is. Putting C's fingerprint into A's row gives the same mismatch
  // as a changed certificate would.
  ASSERT_TRUE(Sql(db, "UPDATE node_cred SET fingerprint = '" + c_fp + "' WHERE cred_id = '" +
                          cred_id + "';"));
  const std::string before = b_->Log();
  UlvoDRNode::CredNodeSender changed(cred_id);
  EXPECT_FALSE(changed.process(MakeRequest("ULVO.DR.Node", "info")).isSuccess());
  // 530 stands for a certificate that differs from the confirmed one, 529 above for one that
  // nobody confirmed.
  EXPECT_EQ(530, changed.GetErrCode()) << changed.GetErr();
  EXPECT_EQ(b_fp, changed.GetErrMsg()["fingerprint"].asString()) << changed.GetErr();
  EXPECT_EQ(std::string::npos, b_->Log().substr(before.size()).find("\"api\":\"ULVO"));
  EXPECT_NE(std::string::npos,
            ClientLog().find("is not the confirmed one (" + c_fp + "): it shows SHA-256 "
                             "fingerprint " + b_fp));

  // The administrator confirms the certificate B shows now and sets it: the
  // row takes the new pin and calls go through again.
  {
    UlvoDRNode::DRNodeCredSet set(cred_id);
    ASSERT_TRUE(set.setCred(pinned, "admin", kPassword, "")) << set.GetErr();
    EXPECT_TRUE(set.process()) << set.GetErr();
  }
  // The pin must be written even if B hands back the session the row already has; otherwise every
  // call would go on failing with 530.
  EXPECT_EQ(b_fp, Stored(cred_id).getConn().fingerprint);
  UlvoDRNode::CredNodeSender again(cred_id);
  EXPECT_TRUE(again.process(MakeRequest("ULVO.DR.Node", "info")).isSuccess()) << again.GetErr();
}

TEST_F(CredWorkflowTest, DispatcherDecidesWhereToRun) {
  Register();
  EchoDispatcher local;
  // The id of the acting host itself, so Run calls LocalRun and needs no credential.
  local.SetNodeId(a_id_);
  EXPECT_TRUE(local.Run());
  EXPECT_TRUE(local.ran_locally);

  EchoDispatcher unknown;
  unknown.SetNodeId("unknown-node");
  EXPECT_FALSE(unknown.Run());
  // A has no credential for this node, so there is no way to reach it.
  EXPECT_EQ(507, unknown.GetErrCode());
  EXPECT_NE(std::string::npos, ClientLog().find("Runner [unknown-node] is not privilege node"));

  EchoDispatcher invalid;
  invalid.SetNodeId(b_id_);
  // The node is reachable and has a credential, so 401 can only come from the parameter check.
  invalid.valid = false;
  EXPECT_FALSE(invalid.Run());
  EXPECT_EQ(401, invalid.GetErrCode());

  EchoDispatcher remote;
  remote.SetNodeId(b_id_);
  remote.request = MakeRequest("ULVO.DR.Node", "info");
  EXPECT_TRUE(remote.Run()) << remote.GetErr();
  // The answer holds B's id, which shows that the request was carried out there and not on A.
  EXPECT_EQ(b_id_, remote.GetResult()["node_id"].asString());

  EchoDispatcher refused;
  refused.SetNodeId(b_id_);
  refused.request = MakeRequest("ULVO.DR.Node.Credential", "get",
                                JsonObject({{"cred_id", "no-such-cred"}}));
  EXPECT_FALSE(refused.Run());
  // The code and message are B's own answer, handed on unchanged to the caller of Run.
  EXPECT_EQ(404, refused.GetErrCode());
  EXPECT_EQ(Json::Value("cred_id"), refused.GetErrMsg());

  // A credential of C named for an operation of B: refused, nothing sent.
  DRNode of_c(c_id_, c_->conn(), "0123456789abcdef0123456789abcdef");
  of_c.setCredId("cred-of-c");
  // The session in this row is made up; that does not matter, as the node check has to fail before
  // it is used.
  ASSERT_TRUE(DRNodeDB::AddCred(of_c, DRNodeDB::NODE_CRED));
  std::string c_log = c_->Log();
  EchoDispatcher other;
  other.SetNodeId(b_id_);
  other.cred_id = "cred-of-c";
  other.request = MakeRequest("ULVO.DR.Node", "info");
  EXPECT_FALSE(other.Run());
  EXPECT_EQ(518, other.GetErrCode());
  // The whole log is compared, so not even a probe may have reached C.
  EXPECT_EQ(c_log, c_->Log());
  other.cred_id = "no-such-cred";
  EXPECT_FALSE(other.Run());
  // An unknown credential gives 519, apart from 518 for one that exists but belongs to another
  // node.
  EXPECT_EQ(519, other.GetErrCode());
  // Needed because SetUp clears lasting rows by B's node id and would leave this one of C for
  // later tests.
  DRNodeDB::DeleteCred("cred-of-c", DRNodeDB::NODE_CRED);
}

TEST_F(CredWorkflowTest, SyncSpeedFromAToB) {
  Register();
  std::string www = a_->root() + "/usr/ulvo/ulvodr/www";
  // Both retries and timeout have to be given; the request without them further down gets 401.
  Json::Value ask = JsonObject({{"node_id", b_id_}, {"retries", 1}, {"timeout", 20}});
  Json::Value r = a_->host().Call("ULVO.DR.Node", 1, "test_sync_speed", ask);
  ASSERT_TRUE(r["success"].asBool()) << r;
  std::string speed = r["data"]["speed"].asString();
  EXPECT_FALSE(speed.empty());
  EXPECT_GT(std::stod(speed), 0.0) << speed;
  // The address is A's, since B measures the speed by downloading a file that A publishes for the
  // test.
  std::string prefix = "Download url: http://127.0.0.1:" + std::to_string(a_->port()) +
                       "/webman/modules/ulvodr/speedtest_";
  std::string log = a_->Log();
  size_t at = log.find(prefix);
  ASSERT_NE(std::string::npos, at);
  size_t end = log.find('\n', at);
  // The four characters before the line end must be the extension. A line break inside the random
  // part of the name would cut the line short and fail here.
  EXPECT_EQ(".bin", log.substr(end - 4, 4)) << "no line end inside the name";
  EXPECT_EQ(0u, FilesIn(www)) << "the test file is removed";

  // The published folder serves plain regular files only.
  ASSERT_EQ(0, symlink((a_->root() + "/etc/talvenor/users.json").c_str(), (www + "/link").c_str()));
  ASSERT_EQ(0, mkdir((www + "/sub").c_str(), 0755));
  // In turn a link, the folder itself, a subfolder, a path that climbs out and a hidden name. All
  // get the same 404.
  for (const char* path : {"/webman/modules/ulvodr/link", "/webman/modules/ulvodr/",
                           "/webman/modules/ulvodr/sub", "/webman/modules/ulvodr/../../etc/passwd",
                           "/webman/modules/ulvodr/.hidden"})
    EXPECT_EQ(404, a_->host().Get(path).status) << path;
  // The link and the subfolder have to go, or the last FilesIn check would count 2 instead of 0.
  unlink((www + "/link").c_str());
  rmdir((www + "/sub").c_str());

  // Nothing but web urls reaches the download script.
  for (const char* url : {"file:///etc/passwd", "-o/tmp/x", "ftp://127.0.0.1/x", ""}) {
    // Retries and timeout are given, so a 401 must be due to the url.
    Json::Value bad = JsonObject({{"url", url}, {"retries", 1}, {"timeout", 1}});
    EXPECT_EQ(401, AnswerCode(b_->host().Call("ULVO.DR.Node", 1, "test_download_speed", bad)))
        << url;
  }
  EXPECT_EQ(401, AnswerCode(a_->host().Call("ULVO.DR.Node", 1, "test_sync_speed",
                                            JsonObject({{"node_id", b_id_}}))));

  // No local connection: nothing to offer B, the file is still removed.
  a_->SetInterfaces("[]");
  r = a_->host().Call("ULVO.DR.Node", 1, "test_sync_speed", ask);
  // Put back before the answer is checked, because A is shared and later tests need its
  // connection.
  a_->SetInterfaces(R"([{"id":"lo0","ip":"127.0.0.1","status":"connected","type":"lan"}])");
  EXPECT_EQ(407, AnswerCode(r)) << r;
  // The failed run must clean up like the successful one, or each attempt would leave a test file
  // in the published folder.
  EXPECT_EQ(0u, FilesIn(www));
}

}  // namespace
