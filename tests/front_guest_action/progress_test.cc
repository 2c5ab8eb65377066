// The percentages the front's move and clone tasks publish, and the naming
// rule of a clone series.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Guest/guest_action.h"

namespace {

namespace P = TalvenorWebAPI::GuestAPI::Action::Progress;
using TalvenorWebAPI::GuestAPI::Action::ChooseCloneName;

// The result of parse() is dropped, so a mistyped literal does not fail here. It would reach the
// test as a null or partly filled value and look like a status with missing counters.
Json::Value Status(const char* json) {
  Json::Value v;
  Json::Reader().parse(json, v);
  return v;
}

TEST(LiveMigrateProgress, StepsAsPercentAndNothingWithoutATotal) {
  // With a total of four a step is worth 25, so step 3 gives 75 and step 4 gives 100. The start
  // value -1 makes step 0 prove that its 0 was really written.
  int p = -1;
  for (int step = 0; step <= 4; ++step) {
    Json::Value s;
    s["steps_total"] = 4;
    s["steps_current"] = step;
    ASSERT_TRUE(P::LiveMigrate(s, p));
    EXPECT_EQ(p, step * 25);
  }
  // A status before the remote task published its counters: nothing, and
  // no division by zero.
  p = -1;
  // A zero, missing or textual total and a null status are all refused. The single check after
  // them shows that none of the four wrote to p.
  EXPECT_FALSE(P::LiveMigrate(Status(R"({"steps_current": 1, "steps_total": 0})"), p));
  EXPECT_FALSE(P::LiveMigrate(Status(R"({"steps_current": 1})"), p));
  EXPECT_FALSE(P::LiveMigrate(Status(R"({"steps_current": 1, "steps_total": "4"})"), p));
  EXPECT_FALSE(P::LiveMigrate(Json::Value(), p));
  EXPECT_EQ(p, -1);
}

// Step 1 spreads the copied bytes over 5 to 85: 1023 of 1024 gives 80 * 1023 / 1024 = 79, plus 5
// is 84. Without usable byte counts it stays at 5. With 2^63 bytes of 2^64 - 1 the answer is 45; a
// plain 64-bit product 80 * 2^63 would wrap to 0 and give 5.
TEST(StorMigrateProgress, ByStepAndBytes) {
  struct Case {
    const char* status;
    bool set;
    int progress;
  } cases[] = {
      {R"({"steps_current": 0})", true, 5},
      {R"({"steps_current": 1, "migrate_disk_progress": 512, "migrate_disk_total": 1024})", true,
       45},
      {R"({"steps_current": 1, "migrate_disk_progress": 1023, "migrate_disk_total": 1024})", true,
       84},
      {R"({"steps_current": 1, "migrate_disk_progress": 1024, "migrate_disk_total": 1024})", true,
       85},
      {R"({"steps_current": 1, "migrate_disk_total": 1024})", true, 5},
      {R"({"steps_current": 1, "migrate_disk_progress": 7, "migrate_disk_total": 0})", true, 5},
      {R"({"steps_current": 1,
           "migrate_disk_progress": 9223372036854775808,
           "migrate_disk_total": 18446744073709551615})",
       true, 45},
      {R"({"steps_current": 2})", true, 90},
      {R"({"steps_current": 3})", true, 95},
      {R"({"steps_current": 4})", false, 0},
      {R"({"steps_current": -1})", false, 0},
      {R"({})", false, 0},
  };
  for (const auto& c : cases) {
    // The -7 is no percentage the function can publish, so it shows that a refused status leaves
    // the argument alone.
    int p = -7;
    EXPECT_EQ(P::StorMigrate(Status(c.status), p), c.set) << c.status;
    EXPECT_EQ(p, c.set ? c.progress : -7) << c.status;
  }
}

// A single copy counts 20 outside step 3 and 20 to 90 within it. The series value is (100 * index
// + own) / count, cut to a whole number: one third of the last of three copies is (200 + 20 + 23)
// / 3 = 81.
TEST(CloneProgress, OnePercentageOverTheSeries) {
  struct Case {
    const char* status;
    int index, count, progress;
  } cases[] = {
      {R"({"steps_current": 0})", 0, 1, 20},
      {R"({"steps_current": 2, "clone_disk_progress": 5, "clone_disk_total": 10})", 0, 1, 20},
      {R"({"steps_current": 3, "clone_disk_progress": 5, "clone_disk_total": 10})", 0, 1, 55},
      {R"({"steps_current": 3, "clone_disk_progress": 10, "clone_disk_total": 10})", 0, 1, 90},
      {R"({"steps_current": 3, "clone_disk_total": 0})", 0, 1, 20},
      {R"({"steps_current": 4})", 0, 1, 20},
      // Half of the second copy's bytes in a series of two: (20+35+100)/2.
      {R"({"steps_current": 3, "clone_disk_progress": 512, "clone_disk_total": 1024})", 1, 2, 77},
      {R"({"steps_current": 1})", 1, 2, 60},
      {R"({"steps_current": 1})", 0, 2, 10},
      {R"({"steps_current": 3, "clone_disk_progress": 1, "clone_disk_total": 3})", 2, 3, 81},
  };
  for (const auto& c : cases)
    EXPECT_EQ(P::Clone(Status(c.status), c.index, c.count), c.progress) << c.status;
}

// A number after the last dash is counted up and loses its leading zeros, so web-07 is followed by
// web-8. Without such a number "-1" is appended. Names are compared with regard to case, and
// counting goes on past the largest int.
TEST(CloneName, FirstFreeCandidate) {
  struct Case {
    std::string name;
    std::vector<std::string> taken;
    std::string chosen;  // "" = none can be chosen
  } cases[] = {
      {"vm", {}, "vm"},
      {"vm", {"vm"}, "vm-1"},
      {"vm", {"vm", "vm-1"}, "vm-2"},
      {"web-07", {"web-07"}, "web-8"},
      {"web-07", {"web-07", "web-8"}, "web-9"},
      {"web-07", {"WEB-07"}, "web-07"},
      {"db-", {"db-"}, "db--1"},
      {"a-1-2", {"a-1-2"}, "a-1-3"},
      // A digit tail that does not fit an int starts at 0.
      {"x-99999999999", {"x-99999999999"}, "x-1"},
      {"n-2147483647", {"n-2147483647"}, "n-2147483648"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(ChooseCloneName(c.name, c.taken, out)) << c.name;
    EXPECT_EQ(out, c.chosen) << c.name;
  }
  // The name and all its 999 successors taken: none.
  std::vector<std::string> all = {"vm"};
  for (int k = 1; k <= 999; ++k) all.push_back("vm-" + std::to_string(k));
  std::string out = "unchanged";
  // With vm and vm-1 to vm-999 taken the search gives up and must leave out as it was. Freeing the
  // last entry shows that 999 itself is still tried.
  EXPECT_FALSE(ChooseCloneName("vm", all, out));
  EXPECT_EQ(out, "unchanged");
  all.pop_back();
  ASSERT_TRUE(ChooseCloneName("vm", all, out));
  EXPECT_EQ(out, "vm-999");
}

}  // namespace
