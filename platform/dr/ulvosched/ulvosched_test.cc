/*
 * Checks the schedule arithmetic with fixed local times, then the task store and the launching of
 * tasks against a temporary host root. The store tests share the SchedStore fixture, which points
 * the process-wide root at a new folder and puts it back afterwards. Due times are passed in as
 * arguments, so no test waits for the clock. The last test drives the built tvsched program, which
 * sees the tasks through the same files.
 */
#include "ulvosched/ulvosched.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "talvenor/hostroot.h"

namespace fs = std::filesystem;
using UlvoDR::Schedule;
using UlvoDR::UlvoSchedTask;

namespace {

// Local time of a day and clock time (DST resolved by mktime).
int64_t At(int year, int mon, int mday, int hour, int min, int sec = 0) {
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0, so March 2026 is stored as 126 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = mday;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  return mktime(&tm);
}

class SchedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed, because mkdtemp puts the chosen name over the X characters.
    char tmpl[] = "/tmp/ulvosched_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    talvenor::SetHostRoot(root_);
  }
  void TearDown() override {
    // The root is reset first, so that no later code in this process resolves paths under the
    // deleted folder.
    talvenor::SetHostRoot("/");
    fs::remove_all(root_);
  }
  std::string root_;
};

}  // namespace

TEST(Schedule, SettersRefuseOutOfRangeAndKeepTheOldValue) {
  Schedule s;
  // Each row gives the nearest refused value on both sides of a range and its upper limit, with
  // the getter that shows what was kept.
  struct {
    bool (Schedule::*set)(int);
    int bad_low, bad_high, good;
    int (Schedule::*get)() const;
  } cases[] = {
      {&Schedule::SetRepeatMin, 0, 60, 59, &Schedule::RepeatMin},
      {&Schedule::SetRepeatHour, 0, 24, 23, &Schedule::RepeatHour},
      {&Schedule::SetRepeatWeekDays, 0, 128, 127, &Schedule::RepeatWeekDays},
  };
  for (const auto& c : cases) {
    // The good value goes in first, so the final getter check proves that the two refusals left it
    // alone.
    EXPECT_TRUE((s.*c.set)(c.good));
    EXPECT_FALSE((s.*c.set)(c.bad_low));
    EXPECT_FALSE((s.*c.set)(c.bad_high));
    EXPECT_EQ((s.*c.get)(), c.good);
  }
  EXPECT_FALSE(s.SetDailyRepeatType(1));
  EXPECT_TRUE(s.SetDailyRepeatType(0));
  EXPECT_EQ(s.DailyRepeatType(), 0);

  Json::Value j = s.ToJson();
  Schedule back;
  ASSERT_TRUE(back.FromJson(j));
  EXPECT_EQ(back.ToJson(), j);
  // One field just out of range in an otherwise valid object must make FromJson refuse it whole
  // and leave the defaults.
  j["repeat_min"] = 60;
  Schedule untouched;
  EXPECT_FALSE(untouched.FromJson(j));
  EXPECT_EQ(untouched.ToJson(), Schedule().ToJson());
}

TEST(Schedule, NextRunCountsFromMidnightOnEnabledDays) {
  Schedule every15;
  every15.SetDailyRepeatType(Schedule::kRepeatMinutes);
  every15.SetRepeatMin(15);
  // 2026-03-11 is a Wednesday.
  EXPECT_EQ(every15.NextRunAfter(At(2026, 3, 11, 10, 7)), At(2026, 3, 11, 10, 15));
  // A time that is itself a firing yields the following one, so a task that has just run is not
  // due again at once.
  EXPECT_EQ(every15.NextRunAfter(At(2026, 3, 11, 10, 15)), At(2026, 3, 11, 10, 30));
  // The next step after 23:45 is midnight, which is found as the first point of the new day.
  EXPECT_EQ(every15.NextRunAfter(At(2026, 3, 11, 23, 50)), At(2026, 3, 12, 0, 0));

  Schedule every5h;  // 0, 5, 10, 15, 20 o'clock
  every5h.SetRepeatHour(5);
  // 20:00 plus five hours would be 01:00, but the count starts over at midnight.
  EXPECT_EQ(every5h.NextRunAfter(At(2026, 3, 11, 20, 0)), At(2026, 3, 12, 0, 0));
  EXPECT_EQ(every5h.NextRunAfter(At(2026, 3, 11, 11, 0)), At(2026, 3, 11, 15, 0));

  Schedule sundays;  // bit 0 only
  sundays.SetRepeatWeekDays(1);
  // From Wednesday the search passes three disabled days and lands on the start of Sunday the
  // 15th, as the given time lies before that day.
  EXPECT_EQ(sundays.NextRunAfter(At(2026, 3, 11, 9, 30)), At(2026, 3, 15, 0, 0));

  sundays.SetEnable(false);
  EXPECT_EQ(sundays.NextRunAfter(At(2026, 3, 11, 9, 30)), -1);
}

TEST_F(SchedStore, TasksAreKeptPrivatelyAndFoundByIdAndOwner) {
  UlvoSchedTask t;
  t.owner = "me";
  t.argv = {"relative/prog"};
  EXPECT_EQ(UlvoDR::UlvoSchedTaskAdd(t), -1);  // no absolute program
  t.argv = {"/bin/true", "run", UlvoDR::kSchedTaskIdArg};
  ASSERT_EQ(UlvoDR::UlvoSchedTaskAdd(t), 0);
  // Copied after the add, so its argv already holds the first task's id instead of the marker;
  // only the id field is assigned anew.
  UlvoSchedTask t2 = t;
  t2.owner = "other";
  ASSERT_EQ(UlvoDR::UlvoSchedTaskAdd(t2), 0);
  EXPECT_NE(t.id, t2.id);
  EXPECT_EQ(t.argv[2], std::to_string(t.id));
  EXPECT_GT(t.next_run, time(nullptr));

  struct stat st {};
  ASSERT_EQ(stat(UlvoDR::UlvoSchedTasksPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(UlvoDR::UlvoSchedTasksPath(), root_ + "/var/lib/talvenor/sched/tasks.json");

  UlvoSchedTask got;
  ASSERT_TRUE(UlvoDR::UlvoSchedTaskFind("other", got));
  EXPECT_EQ(got.id, t2.id);
  EXPECT_EQ(UlvoDR::UlvoSchedTaskNextRunTimeGet(t.id), t.next_run);

  got.schedule.SetEnable(false);
  EXPECT_EQ(UlvoDR::UlvoSchedTaskSet(got), 0);
  // Saving a disabled schedule recomputes next_run as -1, although the task still exists.
  EXPECT_EQ(UlvoDR::UlvoSchedTaskNextRunTimeGet(t2.id), -1);

  EXPECT_EQ(UlvoDR::UlvoSchedTaskRemove(t.id), 0);
  EXPECT_EQ(UlvoDR::UlvoSchedTaskRemove(t.id), 2);
  EXPECT_FALSE(UlvoDR::UlvoSchedTaskGet(t.id, got));
  EXPECT_EQ(UlvoDR::UlvoSchedTaskNextRunTimeGet(t.id), -1);

  // A broken file is refused, not taken for an empty one.
  std::ofstream(UlvoDR::UlvoSchedTasksPath()) << "{not json";
  std::vector<UlvoSchedTask> all;
  EXPECT_EQ(UlvoDR::UlvoSchedTaskList(all), -1);
  // Adding must fail as well, because writing a new document would wipe out whatever the broken
  // file held.
  EXPECT_EQ(UlvoDR::UlvoSchedTaskAdd(t), -1);
}

TEST_F(SchedStore, DueTasksRunTheirArgvWithoutShellAndAreLogged) {
  // A shell would split this at the semicolon and run a second touch. As one argv element it names
  // a single file.
  const std::string mark = root_ + "/ran; touch injected";
  UlvoSchedTask t;
  t.owner = "due";
  t.argv = {"/usr/bin/touch", mark};
  ASSERT_EQ(UlvoDR::UlvoSchedTaskAdd(t), 0);
  UlvoSchedTask later = t;
  later.owner = "later";
  ASSERT_EQ(UlvoDR::UlvoSchedTaskAdd(later), 0);

  std::vector<std::pair<int, pid_t>> started;
  // One second early starts nothing, while the exact time does, which pins the "at or before"
  // comparison.
  ASSERT_EQ(UlvoDR::UlvoSchedRunDue(t.next_run - 1, started), 0);
  EXPECT_TRUE(started.empty());
  ASSERT_EQ(UlvoDR::UlvoSchedRunDue(t.next_run, started), 0);
  ASSERT_EQ(started.size(), 2u);  // both share the schedule
  for (const auto& [id, pid] : started) {
    int status = 0;
    // The started programs are children of this test, so it has to reap them before it can check
    // their result or log their end.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    UlvoDR::UlvoSchedTaskLogExit(id, pid, status);
  }
  EXPECT_TRUE(fs::exists(mark));
  // A relative name, because a second touch run by a shell would have created it in the working
  // directory.
  EXPECT_FALSE(fs::exists("injected"));
  EXPECT_GT(UlvoDR::UlvoSchedTaskNextRunTimeGet(t.id), t.next_run);

  std::ifstream log(UlvoDR::UlvoSchedLogPath());
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("task " + std::to_string(t.id) + " started pid"), std::string::npos);
  EXPECT_NE(text.find("exited 0"), std::string::npos);
}

TEST_F(SchedStore, RunCommandRunsOneTaskNowAndPassesItsStatus) {
  const char* bindir = getenv("TALVENOR_BUILD_DIR");
  ASSERT_NE(bindir, nullptr);
  const std::string tvsched = std::string(bindir) + "/bin/tvsched";
  UlvoSchedTask t;
  t.argv = {"/bin/false"};
  ASSERT_EQ(UlvoDR::UlvoSchedTaskAdd(t), 0);
  auto run = [&](const std::string& arg) {
    // SetHostRoot only affects this process, so the child program is given the root through its
    // environment.
    std::string cmd = "TALVENOR_ROOT=" + root_ + " " + tvsched + " run " + arg + " 2>/dev/null";
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  // The program's own exit status comes through: /bin/false gives 1, while an unknown id and a
  // malformed one both give 2.
  EXPECT_EQ(run(std::to_string(t.id)), 1);
  EXPECT_EQ(run("999"), 2);
  EXPECT_EQ(run("x1"), 2);
}
