/*
 * Exercises two caches through their public calls: one keeps a privilege verdict per credential
 * id, the other keeps node information per node id. Each test stores a value and reads it back
 * through the getters, so storing and reading are checked together. The tests that store or
 * refresh values skip without root. The tests share one root directory and its log, so a test that
 * counts log lines has to clear the log first.
 */
#include "sitelink/cred_permission_cache.h"

#include <gtest/gtest.h>

#include "sitelink/dr_node.h"
#include "sitelink/node_api.h"
#include "talvenor/json_util.h"
#include "testing/shared_root.h"

namespace UlvoDRNode {
namespace {

using sitelink_test::SharedRoot;

// Counts matches that do not overlap, since each step moves past the whole match: "aa" in "aaaa"
// gives 2. The searched text must not be empty, because a step of zero would never end the loop.
int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

TEST(CredPermissionCacheTest, StoringVerdicts) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  SharedRoot()->ClearLog();
  CredPermissionCache cache("c1");
  EXPECT_TRUE(cache.GetCachedHasPrivilege());  // no entry: privileged
  EXPECT_EQ(cache.GetFilePath(),
            SharedRoot()->path() + "/tmp/.ulvodrcache/dr_cred_premission_cache/cred_permission_c1");

  EXPECT_TRUE(cache.SetHasPrivilege());  // same verdict: stored, not logged
  EXPECT_TRUE(cache.GetCachedData().isBool());
  EXPECT_EQ(CountOf(SharedRoot()->Log(), "permission cache from"), 0);

  // The stored verdict goes from true to false here, and a change is what gets logged, so exactly
  // one line is expected.
  EXPECT_TRUE(cache.SetNoPrivilege(WebAPI::getDRNodeInfoAPI({})));
  EXPECT_FALSE(cache.GetCachedHasPrivilege());
  EXPECT_EQ(CountOf(SharedRoot()->Log(), "Set cred [c1] permission cache from [true] to [false]"),
            1);

  // A relayed privilege test never records a refusal.
  EXPECT_TRUE(cache.SetPrivilege(WebAPI::getDRNodeInfoAPI({}), true));
  // The relay names c9 while the cache belongs to c1. The refused store leaves the true verdict
  // from just above in place.
  UlvoDRCore::Request relay =
      WebAPI::getDRNodeCredRelayAPI("c9", WebAPI::getDRNodeTestPrivilegeAPI());
  EXPECT_FALSE(cache.SetNoPrivilege(relay));
  EXPECT_TRUE(cache.GetCachedHasPrivilege());
  EXPECT_NE(SharedRoot()->Log().find("Not update no permission of credId[c1]"), std::string::npos);

  // A value that is not a bool is stored but reads as privileged; of the values tried here, only a
  // real false counts as a refusal.
  EXPECT_TRUE(cache.UpdateWithData(Json::Value("odd")));
  EXPECT_TRUE(cache.GetCachedHasPrivilege());
  EXPECT_TRUE(cache.HasPrivilege(Json::Value(3)));
  EXPECT_FALSE(cache.HasPrivilege(Json::Value(false)));

  CredPermissionCache none("");
  EXPECT_FALSE(none.SetHasPrivilege());
  EXPECT_FALSE(none.SetNoPrivilege(WebAPI::getDRNodeInfoAPI({})));
}

TEST(CredPermissionCacheTest, UnknownCredentialIsRefreshedAsNotPrivileged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // Nothing is stored for this id beforehand, and a missing entry would read as privileged. The
  // false from the second call therefore shows that the refresh wrote its verdict to the cache.
  CredPermissionCache cache("no-such-cred");
  EXPECT_FALSE(cache.HasPrivilege());
  EXPECT_FALSE(cache.GetCachedHasPrivilege());
}

TEST(NodeCacheTest, ReadsMembersOfTheStoredInformation) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    const char* stored;
    const char* host;
    const char* serial;
    const char* tz;
  } cases[] = {
      {R"({"hostname":"nas1","serial":"S1","additional":{"timezone":"Europe/Oslo"}})", "nas1", "S1",
       "Europe/Oslo"},
      {R"({"hostname":"nas1","additional":{}})", "nas1", "", ""},
      {R"({"hostname":7,"serial":"S1","additional":{"timezone":3}})", "", "S1", ""},
      {R"({"additional":"text"})", "", "", ""},
      {R"("just text")", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // Every round uses the same node id, so each store must replace the one before: the second
    // case would fail if serial S1 survived from the first.
    NodeCache cache("remote-node", false);
    Json::Value v;
    ASSERT_TRUE(talvenor::JsonParse(c.stored, &v));
    ASSERT_TRUE(cache.UpdateWithData(v));
    EXPECT_EQ(cache.GetHostName(), c.host);
    EXPECT_EQ(cache.GetSerialNum(), c.serial);
    EXPECT_EQ(cache.GetTimeZone(), c.tz);
  }
}

TEST(NodeCacheTest, UnreachableNodeKeepsItsInformation) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  NodeCache cache("unreachable-node", true);
  EXPECT_EQ(cache.GetLifetime(), 60);
  Json::Value old;
  old["hostname"] = "old-name";
  ASSERT_TRUE(cache.UpdateWithData(old));
  EXPECT_TRUE(cache.Update());  // no credential reaches it: the old value stays
  EXPECT_EQ(cache.GetHostName(), "old-name");
}

TEST(NodeCacheTest, LocalNodeNeedsCompleteInformation) {
  const std::string local = DRNode::getLocalNodeId();
  ASSERT_FALSE(local.empty());
  NodeCache mine(local, false);
  EXPECT_EQ(mine.GetLifetime(), 5);
  Json::Value v;
  ASSERT_TRUE(talvenor::JsonParse(R"({"hostname":"h","additional":{"timezone":"UTC"}})", &v));
  EXPECT_FALSE(mine.IsValid(v));
  // The serial was the one member missing, so adding it turns the same value valid. A remote node
  // accepts even a plain string.
  v["serial"] = "S";
  EXPECT_TRUE(mine.IsValid(v));
  EXPECT_TRUE(NodeCache("remote", false).IsValid(Json::Value("anything")));
}

}  // namespace
}  // namespace UlvoDRNode
