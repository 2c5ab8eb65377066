/*
 * Runs DRNodeDB against a real SQLite file under a shared test root and checks what is stored,
 * what is refused and what is logged. The fixture removes the file before each test, so a test
 * starts from no rows, and two tests prepare a file by hand with the sqlite3 API to see what
 * opening does to it. The expected values also fix the rules between the lasting and the temporary
 * table: which one is read first, which is counted and which a change leaves alone.
 */
#include "sitelink/node_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "sitelink/node.h"
#include "testing/shared_root.h"

namespace UlvoDRNode {
namespace {

using sitelink_test::SharedRoot;

class NodeDBTest : public ::testing::Test {
 protected:
  // Only the database file is removed, not its directory, so tests that create the directory
  // themselves have to accept EEXIST. The log is cleared so that a search finds only messages of
  // the running test.
  void SetUp() override {
    ::unlink(NodeDbPath().c_str());
    SharedRoot()->ClearLog();
  }

  // The default connection is https on "h", port 5001; later checks compare against exactly that
  // value to show that a row was not changed.
  static DRNode Cred(const std::string& node_id, const std::string& cred_id,
                     const std::string& session, const Conn& conn = Conn::https("h", 5001)) {
    DRNode n(node_id, conn, session);
    n.setCredId(cred_id);
    return n;
  }
  static std::vector<std::string> CredIds(const std::vector<DRNode>& nodes) {
    std::vector<std::string> out;
    for (const DRNode& n : nodes) out.push_back(n.getCredId());
    return out;
  }
};

TEST_F(NodeDBTest, HostileValuesRoundTripVerbatimInAPrivateFile) {
  // Quotes and SQL text would break a statement that had values pasted into it, and "%s%n%x" would
  // break a log call that used a value as its format.
  const std::string hostile[] = {
      "'; DROP TABLE node_cred; --", "x\" OR \"1\"=\"1", "line\nbreak\ttab", "ünïcødé ✓", "%s%n%x",
  };
  int i = 0;
  for (const std::string& v : hostile) {
    // The suffix makes the credential id differ from the node id. The first one becomes "'; DROP
    // TABLE node_cred; --#0", which is used again at the end of the test.
    std::string cred_id = v + "#" + std::to_string(i++);
    DRNode n = Cred(v, cred_id, v, Conn(v, "https", 5001));
    ASSERT_TRUE(DRNodeDB::AddCred(n, DRNodeDB::NODE_CRED)) << v;
    DRNode back;
    ASSERT_TRUE(DRNodeDB::GetCred(cred_id, back)) << v;
    EXPECT_EQ(back.getNodeId(), v);
    EXPECT_EQ(back.getSession(), v);
    EXPECT_EQ(back.getConn().addr, v);

    ASSERT_TRUE(DRNodeDB::SetAttr(v, v, v, v));
    std::string value;
    ASSERT_TRUE(DRNodeDB::GetAttr(v, v, v, value));
    EXPECT_EQ(value, v);
  }
  std::vector<DRNode> all;
  EXPECT_TRUE(DRNodeDB::List(all, DRNodeDB::ALL_CRED));
  // One row per value shows that the table survived and that no insert was lost or doubled.
  EXPECT_EQ(all.size(), std::size(hostile));
  EXPECT_EQ(sitelink_test::TempRoot::ModeOf(NodeDbPath()), 0600u);
  // Sessions never reach the log, also when a write is refused.
  EXPECT_FALSE(DRNodeDB::AddCred(Cred("n", "'; DROP TABLE node_cred; --#0", "SESS-LEAK-CHECK"),
                                 DRNodeDB::NODE_CRED));
  // The add above is refused because the first turn of the loop already stored that cred_id in
  // node_cred. AddCred logs the failure, so there is a message in which the session could have
  // shown up.
  EXPECT_EQ(SharedRoot()->Log().find("SESS-LEAK-CHECK"), std::string::npos);
}

TEST_F(NodeDBTest, ExistingFileIsNarrowedTo0600) {
  ASSERT_EQ(::mkdir(NodeDirPath().c_str(), 0755) == 0 || errno == EEXIST, true);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(NodeDbPath().c_str(), &db), SQLITE_OK);
  sqlite3_close(db);
  // The mode is set explicitly, so the start value does not depend on the umask of the test run.
  ASSERT_EQ(::chmod(NodeDbPath().c_str(), 0644), 0);
  std::vector<DRNode> out;
  // The first store call opens the file, and with it the mode is narrowed.
  EXPECT_TRUE(DRNodeDB::List(out, DRNodeDB::ALL_CRED));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(sitelink_test::TempRoot::ModeOf(NodeDbPath()), 0600u);
}

TEST_F(NodeDBTest, FileOfTheOlderFormGainsTheFingerprintColumn) {
  ASSERT_EQ(::mkdir(NodeDirPath().c_str(), 0755) == 0 || errno == EEXIST, true);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(NodeDbPath().c_str(), &db), SQLITE_OK);
  // This table has six columns and no fingerprint. Since it already exists, creating the tables
  // does not add the column; only the AddColumn step can.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE node_cred (addr TEXT, protocol TEXT, port INTEGER, cred_id "
                         "TEXT NOT NULL UNIQUE, node_id TEXT, session TEXT);"
                         "INSERT INTO node_cred VALUES ('h', 'https', 5001, 'old', 'n1', 's');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  DRNode old;
  ASSERT_TRUE(DRNodeDB::GetCred("old", old));
  EXPECT_EQ(old.getConn(), Conn::https("h", 5001)) << "no pin: its calls are refused until set";

  Conn pinned = Conn::https("h", 5001);
  ASSERT_TRUE(pinned.setFingerprint(std::string(64, 'a')));
  ASSERT_TRUE(DRNodeDB::SetConn("old", pinned));
  ASSERT_TRUE(DRNodeDB::AddCred(Cred("n1", "new", "s", pinned), DRNodeDB::TEMP_CRED));
  // "old" is read from node_cred after an update and "new" from temp_cred after an insert, so the
  // fingerprint is checked in both tables and on both ways of writing it.
  for (const char* id : {"old", "new"}) {
    DRNode back;
    ASSERT_TRUE(DRNodeDB::GetCred(id, back)) << id;
    EXPECT_EQ(back.getConn(), pinned) << id;
  }
}

TEST_F(NodeDBTest, CredentialLookups) {
  ASSERT_TRUE(DRNodeDB::AddCred(Cred("n1", "a", "s"), DRNodeDB::NODE_CRED));
  ASSERT_TRUE(DRNodeDB::AddCred(Cred("n1", "b", "s"), DRNodeDB::NODE_CRED));
  ASSERT_TRUE(DRNodeDB::AddCred(Cred("n1", "t", "s"), DRNodeDB::TEMP_CRED));
  ASSERT_TRUE(DRNodeDB::AddCred(Cred("n2", "c", "s"), DRNodeDB::NODE_CRED));
  // A lasting row without session is invalid: the look-up goes on to temp_cred.
  ASSERT_TRUE(DRNodeDB::AddCred(Cred("n3", "dup", ""), DRNodeDB::NODE_CRED));
  ASSERT_TRUE(DRNodeDB::AddCred(Cred("n3", "dup", "tmp-s"), DRNodeDB::TEMP_CRED));
  ASSERT_TRUE(DRNodeDB::AddCred(Cred("n4", "nosess", ""), DRNodeDB::NODE_CRED));
  // "a" is already in node_cred, so UNIQUE refuses it, while "dup" above was accepted twice
  // because its rows are in different tables.
  EXPECT_FALSE(DRNodeDB::AddCred(Cred("n1", "a", "again"), DRNodeDB::NODE_CRED));

  std::vector<DRNode> list;
  EXPECT_TRUE(DRNodeDB::ListCred("n1", list, DRNodeDB::ALL_CRED));
  // Lasting rows come first and the temporary row last, as node_cred is read before temp_cred.
  EXPECT_EQ(CredIds(list), (std::vector<std::string>{"a", "b", "t"}));
  // ListCred appends; without this the next comparison would still see "a", "b" and "t".
  list.clear();
  EXPECT_TRUE(DRNodeDB::ListCred("n1", list, DRNodeDB::TEMP_CRED));
  EXPECT_EQ(CredIds(list), (std::vector<std::string>{"t"}));
  EXPECT_FALSE(DRNodeDB::ListCred("", list, DRNodeDB::ALL_CRED));
  EXPECT_NE(SharedRoot()->Log().find("Invalid nodeId []"), std::string::npos);

  DRNode found;
  EXPECT_TRUE(DRNodeDB::GetCred("t", found));
  EXPECT_EQ(found.getNodeId(), "n1");
  EXPECT_TRUE(DRNodeDB::GetCred("dup", found));
  EXPECT_EQ(found.getSession(), "tmp-s");
  // The row exists but has no session, and temp_cred has no row to fall back on.
  EXPECT_FALSE(DRNodeDB::GetCred("nosess", found));
  EXPECT_FALSE(DRNodeDB::GetCred("", found));
  const std::string local = DRNode::getLocalNodeId();
  EXPECT_TRUE(DRNodeDB::GetCred(local, found));
  EXPECT_EQ(found.getNodeId(), local);

  DRNode first;
  EXPECT_TRUE(DRNodeDB::Get("n1", first));
  EXPECT_EQ(first.getCredId(), "a");
  // Get gives true for an unknown node and sets only the node id, so "keep" has to survive as the
  // credential id.
  DRNode none("old", "keep");
  EXPECT_TRUE(DRNodeDB::Get("unknown", none));
  EXPECT_EQ(none.getNodeId(), "unknown");
  EXPECT_EQ(none.getCredId(), "keep");
  EXPECT_FALSE(DRNodeDB::Get("", none));

  // n1 has three rows but gives 2, since its temporary one is not counted beside lasting ones. n3
  // likewise gives 1 for its two rows.
  struct Count {
    const char* node;
    int n;
  } counts[] = {{"n1", 2}, {"n3", 1}, {"unknown", 0}, {"", -1}};
  for (const Count& c : counts) EXPECT_EQ(DRNodeDB::IsNodeIdExist(c.node), c.n) << c.node;
  ASSERT_TRUE(DRNodeDB::DeleteCred("dup", DRNodeDB::NODE_CRED));
  EXPECT_EQ(DRNodeDB::IsNodeIdExist("n3"), 1);  // the temporary row counts now
}

TEST_F(NodeDBTest, DeleteAndSetConn) {
  ASSERT_TRUE(DRNodeDB::AddCred(Cred("n1", "a", "s"), DRNodeDB::NODE_CRED));
  ASSERT_TRUE(DRNodeDB::AddCred(Cred("n1", "t", "s"), DRNodeDB::TEMP_CRED));
  ASSERT_TRUE(DRNodeDB::SetAttr("n1", "app", "k", "v"));

  EXPECT_FALSE(DRNodeDB::SetConn("", Conn::http("x", 80)));
  // Port -1 makes an http connection invalid, while the "flx" connection in the next check is
  // accepted with the same port.
  EXPECT_FALSE(DRNodeDB::SetConn("a", Conn::http("x", -1)));
  EXPECT_TRUE(DRNodeDB::SetConn("a", Conn("relay", "flx", -1)));
  EXPECT_TRUE(DRNodeDB::SetConn("t", Conn::http("x", 80)));  // temp rows are never changed
  DRNode a, t;
  ASSERT_TRUE(DRNodeDB::GetCred("a", a));
  EXPECT_EQ(a.getConn(), Conn("relay", "flx", -1));
  ASSERT_TRUE(DRNodeDB::GetCred("t", t));
  EXPECT_EQ(t.getConn(), Conn::https("h", 5001));

  EXPECT_TRUE(DRNodeDB::Delete("n1"));
  // The remaining row is the temporary "t"; Delete removed only "a" from node_cred.
  EXPECT_EQ(DRNodeDB::IsNodeIdExist("n1"), 1);
  std::string v;
  EXPECT_TRUE(DRNodeDB::GetAttr("n1", "app", "k", v));
}

TEST_F(NodeDBTest, Attributes) {
  EXPECT_TRUE(DRNodeDB::SetAttr("n1", "app", "k", "first"));
  // The second write of the same key has to take the update path, or UNIQUE would refuse it.
  EXPECT_TRUE(DRNodeDB::SetAttr(DRNodeAttr("n1", "app", "k", "second")));
  EXPECT_TRUE(DRNodeDB::SetAttr("n1", "app", "empty", ""));
  std::string v = "unset";
  EXPECT_TRUE(DRNodeDB::GetAttr("n1", "app", "k", v));
  EXPECT_EQ(v, "second");
  // v still holds "second" here, so reading "" afterwards proves that the empty value was really
  // written to it.
  EXPECT_TRUE(DRNodeDB::GetAttr("n1", "app", "empty", v));
  EXPECT_EQ(v, "");

  std::vector<DRNodeAttr> attrs;
  EXPECT_TRUE(DRNodeDB::ListAttr("n1", "app", attrs));
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_TRUE(DRNodeDB::ListAttr("n1", "other", attrs));
  // An app without attributes is a success that adds nothing; the two entries are those of the
  // call before.
  EXPECT_EQ(attrs.size(), 2u);

  // Each entry leaves one of the three key fields empty, and each alone is enough for a refusal.
  struct Refused {
    DRNodeAttr attr;
    const char* log;
  } refused[] = {
      {DRNodeAttr("n1", "app", "", "v"), "Failed to insert invalid attr["},
      {DRNodeAttr("", "app", "k", "v"), "Failed to insert invalid attr["},
      {DRNodeAttr("n1", "", "k", "v"), "Failed to insert invalid attr["},
  };
  for (const Refused& r : refused) {
    // The expected message is the same for all entries, so without clearing, the first one would
    // satisfy the later checks.
    SharedRoot()->ClearLog();
    EXPECT_FALSE(DRNodeDB::SetAttr(r.attr));
    EXPECT_NE(SharedRoot()->Log().find(r.log), std::string::npos);
  }
  SharedRoot()->ClearLog();
  EXPECT_FALSE(DRNodeDB::GetAttr("n1", "app", "missing", v));
  EXPECT_NE(SharedRoot()->Log().find("Failed to get attr[missing]/app[app]/nodeId[n1]"),
            std::string::npos);
  EXPECT_FALSE(DRNodeDB::ListAttr("n1", "", attrs));
  EXPECT_NE(SharedRoot()->Log().find("Invalid nodeId[n1]/app[]"), std::string::npos);
}

}  // namespace
}  // namespace UlvoDRNode
