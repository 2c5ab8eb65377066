/*
 * Exercises the status record through real files below a temporary root, so path layout, locking
 * and truncation are checked on an actual file system. Most cases bind an object to a token, write
 * through setters that each merge one change into the stored record, and read back through
 * getters, the raw record or the file text. Where a second process matters, a child is forked,
 * because record locks do not exclude two objects of one process.
 */
#include "snapship/sync_status.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "snapship/testing/helpers.h"
#include "snapship/utils.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoBtrfsReplicaCore {
namespace {

namespace fs = std::filesystem;

class SyncStatusTest : public snapship_test::TempRootTest {
 protected:
  SyncStatusTest() : TempRootTest("/tmp/tv-syncstatus-XXXXXX") {}
  // Cuts or pads each name to exactly len characters: Names(200, 60) turns "snap-7-" into those 7
  // characters plus 53 x. Keep len longer than the numbered prefix, or the numbers are cut off and
  // names repeat.
  static std::vector<std::string> Names(int n, size_t len) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      std::string name = "snap-" + std::to_string(i) + "-";
      name.resize(len, 'x');
      out.push_back(name);
    }
    return out;
  }
};

TEST_F(SyncStatusTest, BindingAndFreshRecord) {
  SyncStatus unbound;
  EXPECT_FALSE(unbound.init("", ""));
  // An empty token has to be refused before any folder is created.
  EXPECT_FALSE(fs::exists(root_ + "/usr/local/ulvobtrfsreplicacore"));
  // 9 is no valid state, so finding it unchanged later proves that a failed getter leaves its
  // outputs alone.
  int state = 9, err = 9;
  EXPECT_FALSE(unbound.getState(state, err));
  EXPECT_FALSE(unbound.setStatus(1, 0));

  SyncStatus st;
  ASSERT_TRUE(SyncStatus::initSyncStatus(st, "tok1"));
  EXPECT_TRUE(st.isValid());
  EXPECT_EQ(st.statusPath(), root_ + "/usr/local/ulvobtrfsreplicacore/tok1");
  EXPECT_EQ(SyncStatus::getFileLockName("tok1", "recv"),
            root_ + "/run/lock/ulvobtrfsreplicacore/sync_status/tok1.recv.lock");
  // Success here does not mean rebinding: the object keeps its first token.
  EXPECT_TRUE(st.init("other", ""));
  EXPECT_EQ(st.token(), "tok1");

  EXPECT_FALSE(st.getState(state, err));
  EXPECT_EQ(state, 9);
  EXPECT_EQ(st.getTotalSize(), 0u);
  ASSERT_TRUE(st.setSyncedSize(12));
  Json::Value rec = st.getJsonStatusAttr();
  ASSERT_TRUE(rec.isObject());
  // A setter adds its own key only; the other fields stay absent rather than getting defaults.
  EXPECT_EQ(rec.size(), 1u);

  ASSERT_TRUE(st.setStatus(SYNC_STATE_ERROR, 31));
  ASSERT_TRUE(st.getState(state, err));
  EXPECT_EQ(state, 2);
  EXPECT_EQ(err, 31);
  unsigned long long synced = 0, total = 0;
  // The synced size is recorded by now but the total is not, and one missing key fails the whole
  // getter.
  EXPECT_FALSE(st.getProgress(synced, total));
  // Needs more than 32 bits, so a narrower integer on the way to or from JSON would show.
  ASSERT_TRUE(st.setTotalSize(1ULL << 40));
  ASSERT_TRUE(st.getStateAndProgress(state, err, synced, total));
  EXPECT_EQ(synced, 12u);
  EXPECT_EQ(total, 1ULL << 40);
}

TEST_F(SyncStatusTest, LongRecordsAreWholeAndTheFileShrinks) {
  SyncStatus st("tok");
  ASSERT_TRUE(st.isValid());
  std::vector<std::string> names = Names(200, 60);  // about 13 KB of text
  ASSERT_TRUE(st.setSuccessSnapshots(names));
  // Changing another field rereads and rewrites the long list, which must survive the cycle uncut.
  ASSERT_TRUE(st.setStatus(SYNC_STATE_DONE, 0));
  std::vector<std::string> got;
  ASSERT_TRUE(st.getSuccessSnapshots(got));
  EXPECT_EQ(got, names);
  EXPECT_GT(fs::file_size(st.statusPath()), 1023u);

  ASSERT_TRUE(st.setSuccessSnapshots({}));
  got = {"stale"};
  ASSERT_TRUE(st.getSuccessSnapshots(got));
  EXPECT_TRUE(got.empty());
  std::string text = ReadFile(st.statusPath());
  Json::Value parsed;
  ASSERT_TRUE(talvenor::JsonParse(text, &parsed)) << text;  // nothing stale after the record
  EXPECT_TRUE(parsed["success_snapshots"].isNull());
  int state = 0, err = 1;
  ASSERT_TRUE(st.getState(state, err));
  EXPECT_EQ(state, 5);

  // A record followed by stray bytes (as older writers left them) still reads.
  {
    // Written directly because a setter truncates the file to its record and could not leave such
    // a tail.
    std::ofstream out(st.statusPath(), std::ios::binary | std::ios::trunc);
    out << R"({"state":1,"errcode":0})"
        << "5,\"old\":true}";
  }
  ASSERT_TRUE(st.getState(state, err));
  EXPECT_EQ(state, 1);
}

TEST_F(SyncStatusTest, SharedAcrossProcessesAndReadableAtEveryMoment) {
  SyncStatus st("shared");
  // Every field the loop reads is set before the fork; otherwise a missing key would count as a
  // bad read.
  ASSERT_TRUE(st.setSyncedSize(0));
  ASSERT_TRUE(st.setSuccessSnapshots({}));
  ASSERT_TRUE(st.setStatus(SYNC_STATE_RUNNING, 0));
  const std::vector<std::string> names = Names(50, 80);
  const int kRounds = 300;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another process with its own object: long and short records in turn.
    SyncStatus writer("shared");
    for (int i = 1; i <= kRounds; ++i) {
      // Odd rounds store 50 names of 80 characters, even rounds none, so the file keeps growing
      // and shrinking under the reader.
      if (!writer.setSuccessSnapshots(i % 2 ? names : std::vector<std::string>{})) _exit(2);
      if (!writer.setSyncedSize(static_cast<unsigned long long>(i))) _exit(3);
      // State and error code change together.
      if (!(i % 2 ? writer.setStatus(SYNC_STATE_ERROR, 31)
                  : writer.setStatus(SYNC_STATE_RUNNING, 0)))
        _exit(4);
    }
    // _exit skips the exit handlers and destructors the child inherited from the test process.
    _exit(0);
  }
  int bad = 0;
  unsigned long long last = 0;
  bool done = false;
  while (!done) {
    int status;
    // Polls without blocking. The reads below still run once after the child has ended, so at
    // least one pass is checked.
    done = waitpid(child, &status, WNOHANG) == child;
    if (done) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    unsigned long long synced = 0;
    std::vector<std::string> got;
    if (!st.getSyncedSize(synced) || !st.getSuccessSnapshots(got)) ++bad;
    if (!got.empty() && got != names) ++bad;
    int state = 0, err = 0;
    // The writer pairs state 2 with error 31 and state 1 with error 0; a mix such as 2 with 0
    // would mean the two were not written in one cycle.
    if (!st.getState(state, err) || (state == SYNC_STATE_ERROR) != (err == 31)) ++bad;
    EXPECT_GE(synced, last);
    last = synced;
  }
  EXPECT_EQ(bad, 0);
  unsigned long long synced = 0;
  ASSERT_TRUE(st.getSyncedSize(synced));
  EXPECT_EQ(synced, static_cast<unsigned long long>(kRounds));
}

TEST_F(SyncStatusTest, SetterWithoutItsLockFailsAndWritesNothing) {
  SyncStatus st("locked");
  ASSERT_TRUE(st.setStatus(SYNC_STATE_RUNNING, 0));
  std::string before = ReadFile(st.statusPath());
  // A lock file that cannot be opened for writing makes every lock fail.
  std::string lock = SyncStatus::getFileLockName("locked", "");
  fs::remove(lock);
  // Opening a directory for writing fails even for root, whom permission bits would not stop.
  ASSERT_TRUE(fs::create_directory(lock));
  EXPECT_FALSE(st.setStatus(SYNC_STATE_ERROR, 7));
  EXPECT_FALSE(st.setSyncedSize(5));
  EXPECT_EQ(ReadFile(st.statusPath()), before);
}

TEST_F(SyncStatusTest, DumpFileIsPrivateAndCleanFileRemovesTheRecord) {
  std::string dump = SyncStatus::getDumpFileName("tokd");
  {
    std::ofstream out(dump);
    out << "old content that is longer";
  }
  // A creation mode has no effect on an existing file, so this checks that the dump narrows 0644
  // to 0600 itself.
  ASSERT_EQ(chmod(dump.c_str(), 0644), 0);
  const char data[] = "guest\0bytes";
  // Passes 12 bytes, including the inner and the final null; treating the data as a C string would
  // keep only 5.
  SyncStatus::dumpBufferToFile("tokd", data, sizeof(data));
  struct stat sb;
  ASSERT_EQ(stat(dump.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(dump), std::string(data, sizeof(data)));

  // Without a status file nothing is removed.
  EXPECT_TRUE(SyncStatus::cleanFile("tokd"));
  EXPECT_TRUE(fs::exists(dump));
  {
    SyncStatus st("tokd");
    // Calling a setter also brings the lock file into being, so its absence after cleaning means
    // something.
    ASSERT_TRUE(st.setPid(-1));
  }
  EXPECT_TRUE(SyncStatus::cleanFile("tokd"));
  EXPECT_FALSE(fs::exists(SyncStatus::getFileName("tokd", "")));
  EXPECT_FALSE(fs::exists(SyncStatus::getFileLockName("tokd", "")));
  EXPECT_FALSE(fs::exists(dump));
}

TEST_F(SyncStatusTest, ResetKeepsProgressOnlyWhenATotalIsRecorded) {
  EXPECT_FALSE(Utils::initSendStatus(""));
  struct {
    unsigned long long total;
    // With total 0 the recorded 400 is reset to 0; with total 1000 it stays 400.
    unsigned long long want_synced;
  } cases[] = {{0, 0}, {1000, 400}};
  for (const auto& c : cases) {
    std::string token = "reset" + std::to_string(c.total);
    {
      SyncStatus st(token);
      ASSERT_TRUE(st.setStatus(SYNC_STATE_PAUSED, 0));
      ASSERT_TRUE(st.setSyncedSize(400));
      ASSERT_TRUE(st.setTotalSize(c.total));
      ASSERT_TRUE(st.setPid(getpid()));
    }
    ASSERT_TRUE(Utils::initSendStatus(token));
    SyncStatus st(token);
    int state = -1, err = -1, pid = 0;
    unsigned long long synced = 9, total = 9;
    ASSERT_TRUE(st.getStateAndProgress(state, err, synced, total));
    EXPECT_EQ(state, 0);
    EXPECT_EQ(synced, c.want_synced);
    EXPECT_EQ(total, c.total);
    ASSERT_TRUE(st.getPid(pid));
    EXPECT_EQ(pid, -1);
  }
}

TEST_F(SyncStatusTest, RecordedPidIsSignalledOnlyWhileItIsTheSameProcess) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  SyncStatus st("sig");
  ASSERT_TRUE(st.setPid(child));
  int pid = 0;
  unsigned long long start = 0;
  ASSERT_TRUE(st.getPid(pid, start));
  EXPECT_EQ(pid, child);
  EXPECT_EQ(start, Utils::processStartTime(child));

  // The same pid with another start time stands for a reused pid.
  Json::Value rec = st.getJsonStatusAttr();
  rec["pid_start_time"] = static_cast<Json::UInt64>(start + 1);
  ASSERT_TRUE(st.setJsonStatusAttr(rec));
  EXPECT_EQ(st.signalJobProcess(SIGTERM), -1);
  // A result of 0 means the child is still running, so the refused signal did not end it.
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0);

  // Records the true start time again, so the same pid now matches.
  ASSERT_TRUE(st.setPid(child));
  EXPECT_EQ(st.signalJobProcess(SIGTERM), 0);
  int status = 0;
  // Until it is reaped, an ended child keeps its pid as a zombie; the last check needs that pid
  // gone.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(st.signalJobProcess(SIGTERM), -1);  // gone
}

}  // namespace
}  // namespace UlvoBtrfsReplicaCore
