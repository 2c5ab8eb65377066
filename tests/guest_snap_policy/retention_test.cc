// Retention rules of snapshot policies: which snapshots a rule deletes.
#include <gtest/gtest.h>

#include <ctime>

#include "drgroup/policy.h"

using UlvoQXC::GuestSnapRetention;
using UlvoQXC::RecentNumRetention;
using UlvoQXC::RetentionSnap;
using UlvoQXC::SmartRetention;

namespace {

// tm_year counts from 1900 and tm_mon from 0, so At(2026, 3, 9, 8) stores 126 and 2. The result is
// local time, and tm_isdst = -1 leaves it to mktime to work out whether daylight saving applies.
int64_t At(int year, int mon, int mday, int hour, int min = 0) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = mday;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// Works on its own copy, so the tests compare which names ToDelete returns without depending on
// their order.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST(Retention, RecentNumKeepsTheNewestAndNeverALockedOne) {
  GuestSnapRetention r;
  EXPECT_FALSE(r.Set(RecentNumRetention(0)));
  EXPECT_TRUE(r.ToJson().isNull());  // nothing installed
  EXPECT_TRUE(r.ToDelete({{"a", 1, false}}, 10).empty());
  ASSERT_TRUE(r.Set(RecentNumRetention(2)));
  std::vector<RetentionSnap> snaps = {
      {"s1", 100, false}, {"s2", 200, true}, {"s3", 300, false}, {"s4", 400, false},
      {"s5", 500, false}};
  // Locked s2 is kept and not counted: s5, s4 kept; s1, s3 go.
  EXPECT_EQ(Sorted(r.ToDelete(snaps, 600)), (std::vector<std::string>{"s1", "s3"}));
  Json::Value j = r.ToJson();
  EXPECT_EQ(j["type"].asString(), "recent_num");
  EXPECT_EQ(j["recent_num"].asInt(), 2);
}

TEST(Retention, SmartKeepsTheNewestOfEachPeriod) {
  GuestSnapRetention r;
  EXPECT_FALSE(r.Set(SmartRetention(0, 0, 0, 0, 0)));
  EXPECT_FALSE(r.Set(SmartRetention(-1, 1, 0, 0, 0)));
  // The newest snapshot of a period stands for it: d3b (10:40) beats d3a (10:05) for the 10h hour.
  // d1b is the newest of the 9th, but that is the third day back and only two are kept. d3c fills
  // an hourly and a daily place at once.
  ASSERT_TRUE(r.Set(SmartRetention(2, 2, 0, 0, 0)));
  std::vector<RetentionSnap> snaps = {
      {"d1a", At(2026, 3, 9, 8), false},   {"d1b", At(2026, 3, 9, 20), false},
      {"d2a", At(2026, 3, 10, 9), false},  {"d3a", At(2026, 3, 11, 10, 5), false},
      {"d3b", At(2026, 3, 11, 10, 40), false}, {"d3c", At(2026, 3, 11, 11, 10), false},
  };
  // Hourly 2: d3c (11h), d3b (10h). Daily 2: d3c (11th), d2a (10th).
  EXPECT_EQ(Sorted(r.ToDelete(snaps, At(2026, 3, 11, 12))),
            (std::vector<std::string>{"d1a", "d1b", "d3a"}));
}

TEST(Retention, FromJsonRefusesBadContentAndKeepsTheOld) {
  GuestSnapRetention r;
  ASSERT_TRUE(r.Set(RecentNumRetention(3)));
  const Json::Value before = r.ToJson();
  // Each text is valid JSON, so the refusal has to come from FromJson: a zero count, a count given
  // as a string, a smart rule with fields left out, an unknown type, and an array in place of an
  // object.
  for (const char* bad : {R"({"type":"recent_num","recent_num":0})",
                          R"({"type":"recent_num","recent_num":"2"})",
                          R"({"type":"smart","hourly":1})", R"({"type":"other"})", R"([])"}) {
    Json::Value v;
    ASSERT_TRUE(Json::Reader().parse(bad, v));
    EXPECT_FALSE(r.FromJson(v)) << bad;
    EXPECT_EQ(r.ToJson(), before);
  }
}
