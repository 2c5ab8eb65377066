// The target map turned around after a switchover, without hosts.
#include <gtest/gtest.h>

#include "GuestReplica/replication.h"
#include "talvenor/json_util.h"

namespace {

TEST(GuestReplicaRoles, InvertTargetMapBuildsAFreshMap) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"a":"b","c":"d"})", R"({"b":"a","d":"c"})"},
      // A value that is also a member name: every pair survives.
      {R"({"a":"b","b":"c"})", R"({"b":"a","c":"b"})"},
      {R"({"a":"b","b":"a"})", R"({"a":"b","b":"a"})"},
      {R"({"a":"a"})", R"({"a":"a"})"},
      {R"({})", R"({})"},
      {R"(null)", R"({})"},
  };
  for (const auto& c : cases) {
    Json::Value in, out;
    ASSERT_TRUE(talvenor::JsonParse(c.in, &in)) << c.in;
    ASSERT_TRUE(talvenor::JsonParse(c.out, &out)) << c.out;
    EXPECT_EQ(UlvoQXCWebAPI::GuestReplicaAPI::InvertTargetMap(in), out) << c.in;
  }
}

}  // namespace
