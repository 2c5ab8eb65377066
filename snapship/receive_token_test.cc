/*
 * Runs the token operations against a real map file, configuration file and folders below a
 * temporary root. Entries are planted through the public setter with a back-dated issue time, then
 * judged, replaced, locked or removed, and the file is read back to see what was stored. The
 * fixture's time-out of 300 seconds is the limit against which the ages are chosen.
 */
#include "snapship/receive_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "snapship/testing/helpers.h"
#include "snapship/utils.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"

namespace UlvoBtrfsReplicaCore {
namespace {

namespace fs = std::filesystem;

constexpr char kTokenA[] = "0f3c2a10-1b2c-4d5e-8f90-a1b2c3d4e5f6";
constexpr char kTokenB[] = "1f3c2a10-1b2c-4d5e-8f90-a1b2c3d4e5f6";

class RecvTokenTest : public snapship_test::TempRootTest {
 protected:
  RecvTokenTest() : TempRootTest("/tmp/tv-token-XXXXXX") {}
  void SetUp() override {
    TempRootTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function; without this check the
    // lines below would build paths on a root_ that may not be ready.
    if (HasFatalFailure()) return;
    dest_ = root_ + "/dest";
    fs::create_directories(dest_);
    SetTimeout("300 seconds");  // a number followed by letters reads as the number
  }
  void SetTimeout(const std::string& value) {
    std::string path = Utils::transferConfigPath();
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "receive_token_timeout=" << value << "\n";
  }
  // Stores an entry issued `age` seconds ago.
  void Put(const std::string& token, long age, const std::string& lock,
           const std::string& backup = "", bool with_path = true) {
    Json::Value e(Json::objectValue);
    e["time"] = static_cast<Json::Int64>(time(nullptr) - age);
    e["lock"] = lock;
    if (with_path) e["recv_path"] = dest_;
    e["recv_vol_path"] = root_;
    if (!backup.empty()) e["recv_backup_path"] = backup;
    ASSERT_TRUE(RecvToken::setRecvTokenAttr(token, e));
  }
  // Parses the file without going through RecvToken, so a test sees what was written and not what
  // the getters make of it.
  Json::Value Map() {
    Json::Value m;
    Utils::JsonFromFile(m, RecvToken::mapPath());
    return m;
  }
  std::string dest_;
};

TEST_F(RecvTokenTest, NoMapFileReadsAsEmptyAndIssuingCreatesIt) {
  EXPECT_EQ(RecvToken::getRecvTokenTimeout(), 300u);
  Json::Value attr = "untouched";
  EXPECT_TRUE(RecvToken::getRecvTokenAttr(kTokenA, attr));
  EXPECT_EQ(attr.asString(), "untouched");
  EXPECT_EQ(RecvToken::isValidToken(kTokenA), RecvToken::kNoSuchToken);
  EXPECT_TRUE(RecvToken::removeRecvTokenAttr(kTokenA));
  EXPECT_FALSE(fs::exists(RecvToken::mapPath()));

  std::string token;
  ASSERT_EQ(RecvToken::genRecvToken(dest_, token), 0);
  EXPECT_TRUE(RecvToken::isTokenSyntaxValid(token));
  Json::Value m = Map();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[token]["lock"].asString(), "no");
  EXPECT_EQ(m[token]["recv_path"].asString(), dest_);
  EXPECT_FALSE(m[token]["recv_vol_path"].asString().empty());
  EXPECT_EQ(RecvToken::isValidToken(token), 0);
  // A fresh unclaimed token holds the folder.
  std::string second;
  EXPECT_EQ(RecvToken::genRecvToken(dest_, second), -2);
  EXPECT_EQ(RecvToken::genRecvToken(root_ + "/missing", second), -1);
}

TEST_F(RecvTokenTest, TokenJudgementByLockAgeAndBackup) {
  // At exactly 300 seconds the two judgements part: the token may still be presented (0), yet it
  // no longer holds the folder (busy false). The backup path of the last case does not exist; that
  // neither makes the token expire nor keeps the folder busy.
  struct Case {
    const char* what;
    long age;
    const char* lock;
    const char* backup;
    int valid;
    bool busy;
  } cases[] = {
      {"fresh", 5, "no", "", 0, true},
      {"locked", 5, "yes", "", RecvToken::kTokenInUse, true},
      {"exactly at the time-out", 300, "no", "", 0, false},
      {"expired", 400, "no", "", RecvToken::kTokenExpired, false},
      {"resumable never expires", 100000, "no", "/nonexistent/backup", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The ages are whole seconds of the clock: a judgement made after the
    // clock's next second saw an entry a second older, so such a round is
    // made again.
    int valid = 0;
    bool busy = false;
    for (int round = 0; round < 10; ++round) {
      RecvToken::purgeAllToken();
      const time_t start = time(nullptr);
      Put(kTokenA, c.age, c.lock, c.backup);
      valid = RecvToken::isValidToken(kTokenA);
      busy = RecvToken::isRecvPathBusy(dest_);
      // A tick during the 300-second case would make the age 301 and turn the expected 0 into 40.
      // After ten rounds the last result is judged as it is.
      if (time(nullptr) == start) break;
    }
    EXPECT_EQ(valid, c.valid);
    EXPECT_EQ(busy, c.busy);
  }
  // An entry without a destination is judged by lock and time (none: 0).
  RecvToken::purgeAllToken();
  // Creates an entry holding only lock; with time read as 0 its age is the whole time since the
  // epoch, far beyond 300 seconds.
  ASSERT_TRUE(RecvToken::setTokenLocked(kTokenB, false));
  EXPECT_EQ(RecvToken::isValidToken(kTokenB), RecvToken::kTokenExpired);
  // This query also deletes: the entry without a destination is dropped, which the next line
  // checks.
  EXPECT_FALSE(RecvToken::isRecvPathBusy(dest_));
  EXPECT_FALSE(Map().isMember(kTokenB));
}

TEST_F(RecvTokenTest, IssuingReplacesExpiredAndDeadResumableTokens) {
  Put(kTokenA, 400, "no");
  std::string token;
  ASSERT_EQ(RecvToken::genRecvToken(dest_, token), 0);
  EXPECT_NE(token, kTokenA);
  EXPECT_FALSE(Map().isMember(kTokenA));

  RecvToken::purgeAllToken();
  // Ten seconds old and unlocked, this entry would hold the folder and give -2 if it had no backup
  // path. As its backup is gone, it can neither be resumed nor block, and a new token is issued.
  Put(kTokenB, 10, "no", root_ + "/gone-backup");
  ASSERT_EQ(RecvToken::genRecvToken(dest_, token), 0);
  EXPECT_NE(token, kTokenB);
  EXPECT_FALSE(Map().isMember(kTokenB));
}

TEST_F(RecvTokenTest, CheckAndLockAdmitsExactlyOneOfManyProcesses) {
  Put(kTokenA, 1, "no");
  constexpr int kProcs = 8;
  pid_t pids[kProcs];
  for (int i = 0; i < kProcs; ++i) {
    pids[i] = fork();
    ASSERT_GE(pids[i], 0);
    // The child leaves by _exit so that it does not run the parent's test teardown or exit
    // handlers. The result codes, at most 41, fit in the 8 bits of an exit status.
    if (pids[i] == 0) _exit(RecvToken::checkAndLockToken(kTokenA));
  }
  int admitted = 0, refused = 0;
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 0) ++admitted;
    if (WEXITSTATUS(status) == RecvToken::kTokenInUse) ++refused;
  }
  EXPECT_EQ(admitted, 1);
  EXPECT_EQ(refused, kProcs - 1);
  EXPECT_EQ(Map()[kTokenA]["lock"].asString(), "yes");
  EXPECT_EQ(RecvToken::cleanToken(kTokenA), RecvToken::kTokenInUse);
  // cleanToken refuses a locked entry, so the same call gives 41 first, 0 once the lock is
  // cleared, and 32 once the entry is gone.
  EXPECT_TRUE(RecvToken::cleanAllLock());
  EXPECT_EQ(RecvToken::cleanToken(kTokenA), 0);
  EXPECT_EQ(RecvToken::cleanToken(kTokenA), RecvToken::kNoSuchToken);
}

TEST_F(RecvTokenTest, MalformedTokensNameNoFileAndRemoveNothing) {
  // A folder that "../../x" would reach from the working-folder parent.
  fs::create_directories(root_ + "/x");
  fs::create_directories(root_ + "/@sharesnap_receiving");
  Put(kTokenA, 1, "no");
  const std::string before = Map().toStyledString();
  // The third text is a near miss, with 11 digits instead of 12 in its last group; the others are
  // empty or contain path steps.
  for (const char* bad : {"../../x", "", "0f3c2a10-1b2c-4d5e-8f90-a1b2c3d4e5f", "x/../../../etc"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(RecvToken::isTokenSyntaxValid(bad));
    EXPECT_EQ(RecvToken::isValidToken(bad), RecvToken::kNoSuchToken);
    EXPECT_EQ(RecvToken::checkAndLockToken(bad), RecvToken::kNoSuchToken);
    EXPECT_FALSE(RecvToken::setTokenLocked(bad, true));
    EXPECT_FALSE(RecvToken::removeReceiveTmpDir(root_, bad));
    EXPECT_EQ(RecvToken::cleanToken(bad), RecvToken::kNoSuchToken);
    std::string dir;
    EXPECT_FALSE(RecvToken::getOrCreateReceiveTmpDir(bad, dir));
  }
  EXPECT_TRUE(fs::is_directory(root_ + "/x"));
  EXPECT_EQ(Map().toStyledString(), before);
}

TEST_F(RecvTokenTest, WorkingFolderIsCreatedAndRemoved) {
  Put(kTokenA, 1, "no");
  std::string dir;
  ASSERT_TRUE(RecvToken::getOrCreateReceiveTmpDir(kTokenA, dir));
  EXPECT_EQ(dir, root_ + "/@sharesnap_receiving/" + kTokenA);
  EXPECT_TRUE(fs::is_directory(dir));
  // Only the token is passed, so the volume has to come from its entry, which must still be in the
  // map here.
  EXPECT_TRUE(RecvToken::removeReceiveTmpDir(kTokenA));
  EXPECT_FALSE(fs::exists(dir));
  // No recv_vol_path: nothing is created.
  ASSERT_TRUE(RecvToken::setTokenLocked(kTokenB, false));
  EXPECT_FALSE(RecvToken::getOrCreateReceiveTmpDir(kTokenB, dir));
}

}  // namespace
}  // namespace UlvoBtrfsReplicaCore
