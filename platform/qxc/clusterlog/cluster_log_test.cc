/*
 * Checks the cluster log against a real SQLite file under a temporary host root. The fixture
 * builds that root with a host.conf naming kHost, and each test starts without a database, as the
 * first log call creates it. The cases cover stored fields and refused priorities, the user
 * filter, sequence numbers across a backup and a clear, and a process whose effective user is not
 * root. That last case is skipped unless the real user is root.
 */
#include "qxc/clusterlog/cluster_log.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "webapi/webapi.h"

namespace UlvoQXC {
namespace {

constexpr char kHost[] = "0b5d1a6e-1111-4a4a-9b9b-0000000000aa";

class ClusterLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qxc-clog-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root_ = tmpl;
    // Must come before any log call, since the database path is resolved against this root.
    talvenor::SetHostRoot(root_);
    std::filesystem::create_directories(root_ + "/etc/talvenor");
    ASSERT_TRUE(talvenor::WriteFileAtomic(root_ + "/etc/talvenor/host.conf",
                                          std::string("host_id=") + kHost + "\n", 0644));
  }
  void TearDown() override {
    std::error_code ec;
    // The error code form does not throw, so a failed cleanup does not fail the test.
    std::filesystem::remove_all(root_, ec);
  }
  std::vector<ClusterLogEntry> All() {
    std::vector<ClusterLogEntry> out;
    // EXPECT and not ASSERT, because a fatal assertion can only return from a void function.
    EXPECT_EQ(0, ClusterLogRead(&out));
    return out;
  }
  std::string root_;
};

TEST_F(ClusterLogTest, LinesLandWithUserPriorityTextAndHost) {
  ASSERT_EQ(0,
            ClusterLogAdd("admin", kClusterLogInfo, "Guest [%s] started on %d cores", "web-1", 4));
  // Text that looks like SQL is stored as it is.
  ASSERT_EQ(0, ClusterLogAdd("eve", kClusterLogError, "%s", "x'); DROP TABLE clusterlog;--"));
  ASSERT_EQ(0, ClusterLogAdd("", kClusterLogWarning, "no user"));
  // 0 and 4 lie just outside the range 1 to 3. The count of three below shows that refused lines
  // are not stored.
  for (int bad : {0, 4, -1}) EXPECT_LT(ClusterLogAdd("admin", bad, "refused"), 0);

  auto lines = All();
  ASSERT_EQ(3u, lines.size());
  EXPECT_EQ("admin", lines[0].user);
  EXPECT_EQ(3, lines[0].priority);
  EXPECT_EQ("Guest [web-1] started on 4 cores", lines[0].text);
  EXPECT_EQ(kHost, lines[0].host_id);
  EXPECT_GT(lines[0].time, 0);
  EXPECT_EQ("x'); DROP TABLE clusterlog;--", lines[1].text);
  EXPECT_EQ(1, lines[1].priority);
  EXPECT_EQ(2, lines[2].priority);

  struct stat st {};
  ASSERT_EQ(0, stat(ClusterLogDBPath().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(root_ + "/var/lib/talvenor/clusterlog.db", ClusterLogDBPath());
}

TEST_F(ClusterLogTest, OnlyFromUser) {
  ULVO::APIRequest user_req("ULVO.Talvenor.Guest", 1, "poweron", Json::Value());
  user_req.SetUser("alice", false);
  ULVO::APIRequest no_user("ULVO.Talvenor.Guest", 1, "poweron", Json::Value());
  ULVO::APIRequest peer("ULVO.QXC.Guest", 1, "poweron", Json::Value());
  // This request has a login user too, so only its auth value can keep the line out.
  peer.SetUser("admin", true);
  peer.SetEnv("auth", "cluster");

  EXPECT_EQ(0, ClusterLogAddOnlyFromUser(&user_req, kClusterLogInfo, "by %s", "alice"));
  EXPECT_EQ(0, ClusterLogAddOnlyFromUser(&no_user, kClusterLogInfo, "nobody"));
  EXPECT_EQ(0, ClusterLogAddOnlyFromUser(&peer, kClusterLogInfo, "peer"));
  EXPECT_EQ(0, ClusterLogAddOnlyFromUser(nullptr, kClusterLogInfo, "null"));
  auto lines = All();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("alice", lines[0].user);
  EXPECT_EQ("by alice", lines[0].text);
}

TEST_F(ClusterLogTest, SequenceNumbersClearAndBackup) {
  // Starting at -1 shows that the call itself writes the zeros.
  int64_t add = -1, del = -1;
  ASSERT_EQ(0, ClusterLogGetSeqNum(&add, &del));
  EXPECT_EQ(0, add);
  EXPECT_EQ(0, del);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, ClusterLogAdd("admin", 3, "line %d", i));

  std::string copy;
  ASSERT_EQ(0, ClusterLogBackupDB(copy));
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(0u, copy.rfind(root_ + "/tmp/", 0));
  struct stat st {};
  ASSERT_EQ(0, stat(copy.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, "SELECT count(*) FROM clusterlog", -1, &q, nullptr));
  ASSERT_EQ(SQLITE_ROW, sqlite3_step(q));
  EXPECT_EQ(3, sqlite3_column_int(q, 0));
  sqlite3_finalize(q);
  sqlite3_close(db);
  unlink(copy.c_str());

  ASSERT_EQ(0, ClusterLogDBClear());
  EXPECT_TRUE(All().empty());
  ASSERT_EQ(0, ClusterLogGetSeqNum(&add, &del));
  // The clear deletes ids 1 to 3, so the deleted number catches up while the added one stays.
  EXPECT_EQ(3, add);
  EXPECT_EQ(3, del);
  ASSERT_EQ(0, ClusterLogAdd("admin", 3, "after clear"));
  ASSERT_EQ(0, ClusterLogGetSeqNum(&add, &del));
  EXPECT_EQ(4, add);  // numbers never go back
}

TEST_F(ClusterLogTest, WorkerWithUnprivilegedEffectiveUser) {
  if (getuid() != 0) GTEST_SKIP() << "needs root as the real user";
  // A web worker: effective user and group "nobody", real and saved root.
  ASSERT_EQ(0, setresgid(-1, 65534, -1));
  // The group has to change before the user: once the effective user is not root, the process may
  // not switch to a group it does not hold.
  ASSERT_EQ(0, setresuid(-1, 65534, -1));
  // The results are only kept here and checked once root is back, so a failed check on them cannot
  // leave the test process running as user 65534.
  int add = ClusterLogAdd("admin", kClusterLogInfo, "from a worker");
  std::string copy;
  int backup = ClusterLogBackupDB(copy);
  uid_t euid = geteuid();
  ASSERT_EQ(0, setresuid(-1, 0, -1));
  ASSERT_EQ(0, setresgid(-1, 0, -1));
  EXPECT_EQ(65534u, euid);  // the library put the worker's ids back
  EXPECT_EQ(0, add);
  ASSERT_EQ(0, backup);
  struct stat st {};
  ASSERT_EQ(0, stat(ClusterLogDBPath().c_str(), &st));
  EXPECT_EQ(0u, st.st_uid);  // the log stays root's
  ASSERT_EQ(0, stat(copy.c_str(), &st));
  EXPECT_EQ(65534u, st.st_uid);  // the copy is the caller's, to send and remove
  unlink(copy.c_str());
  ASSERT_EQ(1u, All().size());
}

}  // namespace
}  // namespace UlvoQXC
