// Request builders: empty requests for refused arguments.

#include "replica/webapiget.h"

#include <gtest/gtest.h>

namespace {

using namespace UlvoBtrfsReplica::WebAPI;

// Runs the builders on good and refused arguments and compares the outcome with a flag per row,
// then looks at the parameters of a few accepted requests.
TEST(WebAPIBuilders, RefusedArgumentsGiveEmptyRequests) {
  Json::Value conf(Json::objectValue);
  conf["replica_id"] = "x";
  // The requests are built while the table is initialised, so the loop below only inspects
  // finished results. The name is printed on failure to identify the row.
  struct Case {
    const char* name;
    UlvoDRCore::Request req;
    bool valid;
  } cases[] = {
      {"create", getReplicaCreateAPI("/a", "/b", "n", Json::Value(), ""), true},
      {"create no dst", getReplicaCreateAPI("/a", "", "n", Json::Value(), "id"), false},
      {"create no node", getReplicaCreateAPI("/a", "/b", "", Json::Value(), "id"), false},
      {"list empty id", getListSnapshotAPI(""), true},
      {"get", getGetAPI("id", conf), true},
      {"get empty object", getGetAPI("id", Json::Value(Json::objectValue)), false},
      {"get null", getGetAPI("id", Json::Value()), false},
      {"get no id", getGetAPI("", conf), false},
      {"receive", getReceiveAPI("/v/s"), true},
      {"receive empty", getReceiveAPI(""), false},
      {"token", getSetTokenAPI("t", "id"), true},
      {"token empty", getSetTokenAPI("", "id"), false},
      {"direction 4", getSetDirectionAPI("id", 4), true},
      {"direction 0", getSetDirectionAPI("id", 0), false},
      {"direction -1", getSetDirectionAPI("id", -1), false},
      {"delete", getDeleteSubvolAPI("id", "s1"), true},
      {"delete empty", getDeleteSubvolAPI("id", ""), false},
      {"recv server", getStartRecvServerAPI(), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.valid, c.req.isValid()) << c.name;
    // A refused request must look untouched, with no API name and version 0, so that a builder
    // which fills in the header before refusing would fail here.
    if (!c.valid) {
      EXPECT_TRUE(c.req.getAPI().empty()) << c.name;
      EXPECT_EQ(0, c.req.getVersion()) << c.name;
    } else {
      EXPECT_EQ("ULVO.HVKDR.Btrfs.Replica", c.req.getAPI()) << c.name;
      EXPECT_EQ(1, c.req.getVersion()) << c.name;
    }
  }
  // With an empty id the replica_id member must be absent, not empty, while additional must be
  // present even though it is null.
  UlvoDRCore::Request create = getReplicaCreateAPI("/a", "/b", "n", Json::Value(), "");
  EXPECT_FALSE(create.getParams().isMember("replica_id"));
  EXPECT_TRUE(create.getParams().isMember("additional"));
  // Pins the JSON types: one snapshot travels as a string, and a direction as an integer rather
  // than as text.
  EXPECT_TRUE(getDeleteSubvolAPI("id", "s1").getParams()["snapshots"].isString());
  EXPECT_TRUE(getSetDirectionAPI("id", 4).getParams()["direction"].isInt());
}

}  // namespace
