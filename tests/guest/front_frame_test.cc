// The front module as the framework serves it, on a standalone harness host
// (outside any cluster): the host-ready gate with the real readiness probe,
// 405 for unknown rows and for API names that differ only in letter case.
#include <gtest/gtest.h>

#include <string>

#include "harness/harness.h"

namespace {

using talvenor::test::Cluster;
using talvenor::test::ClusterOptions;

TEST(FrontFrame, OutsideAClusterGatedRowsAnswer620AndUnknownOnes405) {
  ClusterOptions o;
  o.hosts = 1;
  o.standalone = true;
  o.modules = {"libwebfront.so"};
  Cluster c(o);
  ASSERT_TRUE(c.Up()) << c.error();

  auto add = c.Call(0, "ULVO.Talvenor.Host", 1, "add");
  EXPECT_EQ(add.error_code(), 620) << add.raw;
  EXPECT_TRUE(add.body["error"]["errors"].isNull()) << add.raw;

  struct Case {
    const char* api;
    int version;
    const char* method;
  } cases[] = {
      {"ULVO.Talvenor.Host", 3, "remove"},
      {"ULVO.talvenor.Host", 1, "add"},
  };
  // A flag-1 row runs outside a cluster: its handler refuses the missing
  // parameters.
  EXPECT_EQ(c.Call(0, "ULVO.Talvenor.Cluster", 1, "create").error_code(), 401);
  for (const Case& k : cases) {
    auto r = c.Call(0, k.api, k.version, k.method);
    EXPECT_EQ(r.error_code(), 405) << k.api << " " << r.raw;
    std::string line = std::string("Failed to run api, req:[") + k.api + "," +
                       std::to_string(k.version) + "," + k.method + "]";
    EXPECT_NE(c.LogContents(0).find(line), std::string::npos) << line;
  }
}

}  // namespace
