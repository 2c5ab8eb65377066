// Job signal handling and the total-size task, in real child processes; the
// subvolume cases run on a real btrfs file system in a loop-mounted image.
#include "snapship/signal_handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "snapship/sync_status.h"
#include "snapship/testing/helpers.h"
#include "snapship/utils.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"

#ifdef TALVENOR_HAVE_BTRFS_TESTING
#include "testing/btrfs_image.h"
#endif

namespace UlvoBtrfsReplicaCore {
namespace {

namespace fs = std::filesystem;

// Reaps `pid` and folds both endings into one number: a normal exit gives its status, a death by
// signal gives 128 plus the signal. A child killed by an unhandled SIGTERM (15) yields 143, which
// differs from the 7 and 250 the tests expect.
int ExitCode(pid_t pid) {
  int status = 0;
  // The wait is repeated when a signal interrupts it, since `status` is only filled in once
  // waitpid succeeds.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Estimate stream stand-in: a pipe holding `g_lines`; kept open (the task
// then waits for more) unless `g_close` says the estimate is over.
std::string g_lines;
bool g_close = true;
bool FakeEstimate(const std::vector<std::string>&, const std::vector<std::string>&,
                  const std::string&, FILE** stream) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  // The text is written before the stream is handed over, so it has to fit in the pipe's buffer or
  // this write would block; the short lines used here do.
  if (write(fds[1], g_lines.data(), g_lines.size()) != static_cast<ssize_t>(g_lines.size()))
    return false;
  // Closing the write end lets the reader see end of file after the last line. Left open, the
  // reader blocks once the lines are used up, which holds a task in its estimating state.
  if (g_close) close(fds[1]);
  *stream = fdopen(fds[0], "r");
  return *stream != nullptr;
}
int FakeClose(FILE* stream) { return fclose(stream); }

class SignalHandlerTest : public snapship_test::TempRootTest {
 protected:
  SignalHandlerTest() : TempRootTest("/tmp/tv-signals-XXXXXX") {}
  void SetUp() override {
    TempRootTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so the failure has to
    // be checked here before going on.
    if (HasFatalFailure()) return;
    // The token, flags and estimator are process-wide and pass to forked children, so a leftover
    // from an earlier test would reach this one's jobs.
    SignalHandler::_token.clear();
    SignalHandler::reset();
    SyncStatus::setSizeEstimator(nullptr, nullptr);
  }
  void TearDown() override {
#ifdef TALVENOR_HAVE_BTRFS_TESTING
    // The image lies under root_, so it is released before the base class takes down its root.
    image_.reset();
#endif
    SyncStatus::setSizeEstimator(nullptr, nullptr);
    TempRootTest::TearDown();
  }
  // A real subvolume holding some data; empty when btrfs is not available.
  std::string MakeSubvolume() {
#ifdef TALVENOR_HAVE_BTRFS_TESTING
    std::string error;
    image_ = talvenor::testing::BtrfsImage::Create(root_ + "/vol", 256ull << 20, &error);
    if (!image_) {
      ADD_FAILURE() << error;
      return "";
    }
    std::string sv = image_->Path("share");
    // The file is written before the snapshot is taken, so snap1 holds its 3 << 20 = 3145728
    // bytes, the lower bound checked by the platform-estimate test.
    if (!talvenor::testing::CreateSubvolume(sv, &error) ||
        !talvenor::testing::WriteRandomFile(sv + "/data.bin", 3u << 20, 7) ||
        !talvenor::testing::TakeSnapshot(sv, image_->Path("snap1"), true, &error)) {
      ADD_FAILURE() << error;
      return "";
    }
    return image_->Path("snap1");
#else
    return "";
#endif
  }

#ifdef TALVENOR_HAVE_BTRFS_TESTING
  std::unique_ptr<talvenor::testing::BtrfsImage> image_;
#endif
};

TEST_F(SignalHandlerTest, SendJobOnlyRaisesFlagsAndFaultsKeepTheirDefault) {
  EXPECT_FALSE(SignalHandler::install(SIGSEGV, SignalHandler::handleSnapSend));
  int to_parent[2];
  ASSERT_EQ(pipe(to_parent), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sigset_t block, empty;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGUSR1);
    // Both signals stay blocked except inside sigsuspend, which swaps the mask and sleeps in one
    // step. A signal sent between a flag check and the sleep stays pending and ends the sleep,
    // instead of being handled too early and leaving the child asleep.
    sigprocmask(SIG_BLOCK, &block, nullptr);
    SignalHandler::installSendHandlers();
    struct sigaction segv;
    // Whatever handled faults before (the default, or a sanitizer) still does.
    if (sigaction(SIGSEGV, nullptr, &segv) != 0 || segv.sa_handler == SignalHandler::handleSnapSend)
      _exit(92);
    sigemptyset(&empty);
    char c = 'r';
    if (write(to_parent[1], &c, 1) != 1) _exit(90);
    while (!SignalHandler::gblPaused.load()) sigsuspend(&empty);
    c = SignalHandler::gblStopped.load() ? 'X' : 'p';  // still running, only paused
    if (write(to_parent[1], &c, 1) != 1) _exit(91);
    while (!SignalHandler::gblStopped.load()) sigsuspend(&empty);
    _exit(7);
  }
  // With the parent's copy closed, a child that dies early makes the reads return 0 and fail their
  // assertions instead of hanging.
  close(to_parent[1]);
  char c = 0;
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(kill(child, SIGTERM), 0);
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  EXPECT_EQ(c, 'p');
  // Sent only after the second byte was read, so that byte reports the effect of SIGTERM alone;
  // exit status 7 then shows that SIGUSR1 raised the other flag.
  ASSERT_EQ(kill(child, SIGUSR1), 0);
  EXPECT_EQ(ExitCode(child), 7);
  close(to_parent[0]);
}

// Succeeds only when the marker existed, since fs::remove returns false for a missing file. It
// runs in the child, so the parent checks its effect on disk.
bool RemoveMarker(const std::string& token) {
  return fs::remove(talvenor::RootPath("/recv-entry-" + token));
}

TEST_F(SignalHandlerTest, StoppedExportAndImportJobsRecordTheStopAndEndWith250) {
  struct Case {
    const char* name;
    bool import;
    std::string token;
    int want_state;  // -1: the record is left as it was
  } cases[] = {
      {"export", false, "exp1", SYNC_STATE_STOPPED},
      {"export without a token", false, "", -1},
      {"import", true, "imp1", SYNC_STATE_STOPPED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case without a token still gets a record, named "unset", to show that a job with an
    // empty _token leaves it alone.
    std::string token = c.token.empty() ? "unset" : c.token;
    SyncStatus job(token);
    // Error 5 makes the stop visible: a stopped job must replace it with 0, while the untouched
    // record still reads RUNNING and 5.
    ASSERT_TRUE(job.setStatus(SYNC_STATE_RUNNING, 5));
    std::ofstream(talvenor::RootPath("/recv-entry-" + token)) << "x";
    // The write end of `never` stays open in both processes, so the child's wait sees neither data
    // nor end of file and only the signal can end it.
    int ready[2], never[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(never), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      SignalHandler::_token = c.token;
      if (c.import) {
        SignalHandler::setRecvEntryRemover(RemoveMarker);
        SignalHandler::installImportHandlers();
      } else {
        SignalHandler::installExportHandlers();
      }
      // Written after the handlers are in place, so the parent's SIGTERM cannot meet the default
      // action and end the child as 143.
      char one = 1;
      if (write(ready[1], &one, 1) != 1) _exit(90);
      // The job's flow: waiting for input that never comes.
      if (SignalHandler::waitReadable(never[0]) == 0) {
        // Both finish functions are noreturn, so an import never falls through to the export
        // ending, and status 91 means the wait ended without a stop request.
        if (c.import) SignalHandler::finishImportStop();
        SignalHandler::finishExportStop();
      }
      _exit(91);
    }
    close(ready[1]);
    char one;
    ASSERT_EQ(read(ready[0], &one, 1), 1);
    ASSERT_EQ(kill(child, SIGTERM), 0);
    EXPECT_EQ(ExitCode(child), SyncStatus::kStoppedExitStatus);
    close(ready[0]);
    close(never[0]);
    close(never[1]);
    int state = -1, err = -1;
    ASSERT_TRUE(job.getState(state, err));
    if (c.want_state < 0) {
      EXPECT_EQ(state, SYNC_STATE_RUNNING);
      EXPECT_EQ(err, 5);
    } else {
      EXPECT_EQ(state, c.want_state);
      EXPECT_EQ(err, 0);
    }
    // Only the import ending calls the remover, so the export cases must still find their marker.
    EXPECT_EQ(fs::exists(talvenor::RootPath("/recv-entry-" + token)), !c.import);
  }
}

TEST_F(SignalHandlerTest, TotalSizeTaskFailsOnBadPaths) {
  struct Case {
    const char* name;
    std::vector<std::string> snapshots;
    std::string parent;
    const char* logged;
  } cases[] = {
      {"no snapshots", {}, "", "Failed to set total size through file stream"},
      {"parent not a subvolume", {root_}, root_, "is not a btrfs subvol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncStatus st(std::string("bad-") + (c.parent.empty() ? "a" : "b"));
    pid_t task = -1;
    // Starting the task returns 0 even for bad input; the failure shows later, as exit code 1 and
    // as the FAILED state in the record.
    ASSERT_EQ(st.setTotalSizeAsync(c.snapshots, c.parent, {}, &task), 0);
    int code = -1;
    ASSERT_TRUE(SyncStatus::waitTotalSizeTask(task, &code, true));
    EXPECT_EQ(code, 1);
    int state = -1;
    ASSERT_TRUE(st.getTotalSizeTaskState(state));
    EXPECT_EQ(state, TOTAL_SIZE_TASK_FAILED);
    EXPECT_NE(Log().find(c.logged), std::string::npos);
  }
}

TEST_F(SignalHandlerTest, TotalSizeTaskPublishesEstimatesAndStopsOnSigterm) {
  std::string snap = MakeSubvolume();
  if (snap.empty()) GTEST_SKIP() << "no btrfs image";
  SyncStatus::setSizeEstimator(FakeEstimate, FakeClose);

  // Runs to its end: the last estimate line wins, other lines are ignored.
  g_lines = "About:100\nsome other text\nAbout:250\n";
  // Both globals are set before the start because the task is a separate process and does not see
  // later changes.
  g_close = true;
  SyncStatus done("task-done");
  pid_t task = -1;
  // The list of clone sources contains an empty string, which must not make the task fail: exit
  // code 0 is expected with it.
  ASSERT_EQ(done.setTotalSizeAsync({snap}, "", {"", snap}, &task), 0);
  int code = -1;
  ASSERT_TRUE(done.waitTotalSizeTask(&code, true));
  EXPECT_EQ(code, 0);
  int state = -1;
  ASSERT_TRUE(done.getTotalSizeTaskState(state));
  EXPECT_EQ(state, TOTAL_SIZE_TASK_DONE);
  EXPECT_EQ(done.getTotalSize(), 250u);

  // Still estimating when SIGTERM comes: state 4, exit status 250.
  g_lines = "About:100\n";
  g_close = false;
  SyncStatus running("task-stop");
  ASSERT_EQ(running.setTotalSizeAsync({snap}, "", {}, &task), 0);
  while (running.getTotalSize() != 100) usleep(1000);  // the task is waiting for more lines
  // A published size of 100 proves the task has consumed its only line and has no end of file to
  // finish on, so DOING is stable here and SIGTERM arrives in mid-estimate.
  ASSERT_TRUE(running.getTotalSizeTaskState(state));
  EXPECT_EQ(state, TOTAL_SIZE_TASK_DOING);
  int pid = 0;
  ASSERT_TRUE(running.getTotalSizeTaskPid(pid));
  EXPECT_EQ(pid, task);
  ASSERT_EQ(running.signalTotalSizeTask(SIGTERM), 0);
  ASSERT_TRUE(SyncStatus::waitTotalSizeTask(task, &code, true));
  EXPECT_EQ(code, SyncStatus::kStoppedExitStatus);
  ASSERT_TRUE(running.getTotalSizeTaskState(state));
  EXPECT_EQ(state, TOTAL_SIZE_TASK_STOPPED);
}

TEST_F(SignalHandlerTest, TotalSizeTaskWithThePlatformEstimate) {
  std::string snap = MakeSubvolume();
  if (snap.empty()) GTEST_SKIP() << "no btrfs image";
  SyncStatus st("task-real");
  pid_t task = -1;
  // SetUp cleared the estimator and no fake is set here, so the task uses the built-in estimate.
  ASSERT_EQ(st.setTotalSizeAsync({snap}, "", {}, &task), 0);
  int code = -1;
  ASSERT_TRUE(SyncStatus::waitTotalSizeTask(task, &code, true));
  EXPECT_EQ(code, 0) << Log();
  int state = -1;
  ASSERT_TRUE(st.getTotalSizeTaskState(state));
  EXPECT_EQ(state, TOTAL_SIZE_TASK_DONE);
  EXPECT_GE(st.getTotalSize(), 3u << 20);  // at least the file's bytes
}

}  // namespace
}  // namespace UlvoBtrfsReplicaCore
