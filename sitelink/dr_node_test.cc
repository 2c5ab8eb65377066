/*
 * Checks how DRNode judges completeness, refuses bad setter values and converts to and from JSON
 * and database rows. The conversions are tested as round trips into a second object, which shows
 * both what is carried over and what is left alone.
 */
#include "sitelink/dr_node.h"

#include <gtest/gtest.h>

#include "talvenor/json_util.h"
#include "testing/shared_root.h"

namespace UlvoDRNode {
namespace {

using sitelink_test::SharedRoot;

TEST(DRNodeTest, Validity) {
  const std::string local = DRNode::getLocalNodeId();
  ASSERT_FALSE(local.empty());
  // A valid connection is shared by the cases, so a false result in a row that uses it comes from
  // the ids: the last row lacks only its credential id.
  const Conn good = Conn::https("192.0.2.7", 5001);
  DRNode with_session("n1", good, "sess");
  with_session.setCredId("n1");
  DRNode remote("n1", good, "sess");
  remote.setCredId("c1");

  struct Case {
    const char* what;
    DRNode node;
    bool valid;
  } cases[] = {
      {"default", DRNode(), false},
      {"ids only", DRNode("n1", "c1"), false},
      {"local node", DRNode::getLocalNode(), true},
      {"equal ids but not local", DRNode("n1", "n1"), false},
      {"equal ids with conn and session", with_session, true},
      {"remote with conn and session", remote, true},
      {"no cred id", DRNode("n1", good, "sess"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.node.isValid(), c.valid) << c.what;

  EXPECT_TRUE(DRNode::isLocalNodeId(local));
  EXPECT_FALSE(DRNode::isLocalNodeId(""));
  // The local id is compared exactly, so a trailing blank makes it a different node.
  EXPECT_FALSE(DRNode::isLocalNodeId(local + " "));
  EXPECT_EQ(DRNode::getLocalNode().getCredId(), local);
}

TEST(DRNodeTest, SettersRefuseBadValues) {
  DRNode n("n1", "c1");
  EXPECT_FALSE(n.setNodeId(""));
  EXPECT_FALSE(n.setCredId(""));
  // Port -1 makes the connection invalid. The checks below confirm that a refused value leaves the
  // old one in place, here still the default connection.
  EXPECT_FALSE(n.setConn(Conn::https("h", -1)));
  EXPECT_FALSE(n.setSession(""));
  EXPECT_EQ(n.getNodeId(), "n1");
  EXPECT_EQ(n.getCredId(), "c1");
  EXPECT_EQ(n.getConn(), Conn());
  EXPECT_TRUE(n.setConn(Conn::farlynx("relay")));
  EXPECT_TRUE(n.setSession("s"));
  // The log may hold lines from other tests, so the messages are searched for rather than counted.
  std::string log = SharedRoot()->Log();
  EXPECT_NE(log.find("Empty node id is not allowed."), std::string::npos);
  EXPECT_NE(log.find("Empty credId is not allowed."), std::string::npos);
}

TEST(DRNodeTest, JsonNeverHoldsTheSession) {
  DRNode n("n1", Conn::http("10.0.0.5", 5000), "SESSION-SECRET-1");
  n.setCredId("c1");
  Json::Value j = n.toJson();
  // Comparing the complete text shows that no session member is present under any name.
  EXPECT_EQ(talvenor::JsonToString(j),
            R"({"addr":"10.0.0.5","cred_id":"c1","node_id":"n1","port":5000,"protocol":"http"})");

  // Starts with a session of its own, which must survive because the JSON has none to replace it
  // with.
  DRNode back("x", Conn(), "kept");
  EXPECT_TRUE(back.fromJson(j));
  EXPECT_EQ(back.getNodeId(), "n1");
  EXPECT_EQ(back.getCredId(), "c1");
  EXPECT_EQ(back.getConn(), n.getConn());
  EXPECT_EQ(back.getSession(), "kept");

  DRNode untouched("a", "b");
  EXPECT_TRUE(untouched.fromJson(Json::Value()));
  EXPECT_EQ(untouched.getNodeId(), "a");
}

TEST(DRNodeTest, RowMapping) {
  DRNode n("n1", Conn::http("10.0.0.5", 5000), "s1");
  n.setCredId("c1");
  EXPECT_EQ(n.ListSqliteField(), (std::vector<std::string>{"addr", "protocol", "port", "fingerprint",
                                                           "cred_id", "node_id", "session"}));
  UlvoDRCore::SqliteValueList row = n.ToSqliteRecord();
  // Four connection columns plus the two ids and the session make seven, even though this
  // connection was given no fingerprint.
  EXPECT_EQ(row.size(), 7u);
  DRNode back;
  EXPECT_TRUE(back.FromSqliteValues(row));
  EXPECT_EQ(back.getSession(), "s1");
  EXPECT_EQ(back.getConn(), n.getConn());
  // An unknown column name adds no value, so only the session is counted.
  EXPECT_EQ(n.ToSqliteValues({"session", "bogus"}).size(), 1u);
  // A row without a single known column is reported as false.
  EXPECT_FALSE(back.FromSqliteValues(UlvoDRCore::SqliteValueList()));
}

}  // namespace
}  // namespace UlvoDRNode
