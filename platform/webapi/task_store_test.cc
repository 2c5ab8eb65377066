// Status answers of task records whose process has ended.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "talvenor/hostroot.h"
#include "webapi/task_store.h"

namespace {

class TaskStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/task_store_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    talvenor::SetHostRoot(root_);
    // A pid that has certainly ended: a reaped child of ours.
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    stale_["task_id"] = "talvenor_test_task-1";
    stale_["pid"] = static_cast<int>(pid);
    stale_["start_time"] = 1;
    stale_["finished"] = false;
  }
  void TearDown() override {
    talvenor::SetHostRoot("/");
    std::filesystem::remove_all(root_);
  }
  std::string root_;
  Json::Value stale_;
};

// The task wrote its outcome and ended after the caller read the record:
// the outcome is answered, not error 100.
TEST_F(TaskStatus, OutcomeWrittenJustBeforeTheProcessEndedIsAnswered) {
  Json::Value done = stale_;
  done["finished"] = true;
  done["success"] = true;
  done["data"]["protect_id"] = "p1";
  ASSERT_TRUE(ULVO::WriteTaskRecord(done));
  Json::Value view = ULVO::TaskStatusView(stale_);
  EXPECT_TRUE(view["finished"].asBool()) << view;
  EXPECT_TRUE(view["success"].asBool()) << view;
  EXPECT_EQ(view["data"]["protect_id"].asString(), "p1") << view;
}

// A process that ended without writing an outcome, or whose record is gone.
TEST_F(TaskStatus, ProcessGoneWithoutOutcomeReadsAsError100) {
  for (bool on_disk : {true, false}) {
    if (on_disk) ASSERT_TRUE(ULVO::WriteTaskRecord(stale_));
    else ULVO::RemoveTaskRecord(stale_["task_id"].asString());
    Json::Value view = ULVO::TaskStatusView(stale_);
    EXPECT_TRUE(view["finished"].asBool()) << view;
    EXPECT_FALSE(view["success"].asBool()) << view;
    EXPECT_EQ(view["error"]["code"].asInt(), 100) << view;
  }
}

}  // namespace
