/*
 * Checks how a host's node id is created, read, reset and protected by its lock file. Each test
 * works in its own temporary root, so the id file starts out absent and the real host is not
 * touched. Real child processes are used for the race on first use, because the id must agree
 * between processes and not only between threads.
 */
#include "sitelink/node.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "drcore/file_lock.h"
#include "sitelink/dr_node.h"
#include "talvenor/json_util.h"
#include "testing/temp_root.h"

namespace UlvoDRNode {
namespace {

// Checks the 8-4-4-4-12 layout: 36 characters with dashes at indexes 8, 13, 18 and 23, and hex
// digits elsewhere. The cast is needed because isxdigit is undefined for negative char values.
bool IsUuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Starts `n` processes that wait on one pipe and then ask for the node id at
// the same moment; returns the ids they found.
std::vector<std::string> IdsOfConcurrentProcesses(int n) {
  int go[2];
  EXPECT_EQ(::pipe(go), 0);
  std::vector<std::pair<pid_t, int>> kids;
  for (int i = 0; i < n; ++i) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      ::close(out[0]);
      char c;
      // Nothing is ever written to this pipe. The read blocks until the last write end is closed
      // and then returns 0, which releases all children together; that is why each child first
      // closes its own copy of go[1].
      while (::read(go[0], &c, 1) > 0) {
      }
      std::string id = DRNode::getLocalNodeId();
      // The exit status tells the parent whether the whole id was written. _exit skips destructors
      // and exit handlers, so a child does not run the cleanup of the test state it inherited.
      ssize_t w = ::write(out[1], id.data(), id.size());
      ::_exit(w == static_cast<ssize_t>(id.size()) ? 0 : 1);
    }
    ::close(out[1]);
    // The parent has closed its write end of this pipe, so its later read loop ends once the child
    // exits.
    kids.push_back({pid, out[0]});
  }
  ::close(go[0]);
  ::close(go[1]);  // all children start now
  std::vector<std::string> ids;
  for (auto& [pid, fd] : kids) {
    std::string id;
    char buf[128];
    ssize_t r;
    while ((r = ::read(fd, buf, sizeof buf)) > 0) id.append(buf, static_cast<size_t>(r));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ids.push_back(id);
  }
  return ids;
}

TEST(NodeIdentityTest, ConcurrentFirstUseGivesOneId) {
  for (int round = 0; round < 5; ++round) {
    // A new root in every round removes the id file again, so each round repeats the first use.
    sitelink_test::TempRoot root;
    std::vector<std::string> ids = IdsOfConcurrentProcesses(4);
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_TRUE(IsUuid(ids[0])) << ids[0];
    // Four equal ids collapse to a set of size 1; a process that made its own id would raise it to
    // 2 or more.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u) << "round " << round;
    EXPECT_EQ(sitelink_test::TempRoot::ReadFile(NodeInfoPath()), "node_id=\"" + ids[0] + "\"\n");
    EXPECT_EQ(sitelink_test::TempRoot::ModeOf(NodeDirPath()), 0755u);
  }
}

TEST(NodeIdentityTest, ReadResetAndRepair) {
  sitelink_test::TempRoot root;
  EXPECT_TRUE(DRNode::resetLocalNodeId());  // no file: nothing to do, nothing logged
  // Must be checked before the reset further down, which does write this text to the log.
  EXPECT_EQ(root.Log().find("Reset local nodeId"), std::string::npos);

  std::string first = DRNode::getLocalNodeId();
  ASSERT_TRUE(IsUuid(first));
  EXPECT_EQ(DRNode::getLocalNodeId(), first);

  EXPECT_TRUE(DRNode::resetLocalNodeId());
  EXPECT_NE(root.Log().find("Reset local nodeId: [success]"), std::string::npos);
  EXPECT_EQ(::access(NodeInfoPath().c_str(), F_OK), -1);
  std::string second = DRNode::getLocalNodeId();
  EXPECT_TRUE(IsUuid(second));
  EXPECT_NE(second, first);

  // An empty value counts as no id: a warning and a new id.
  ASSERT_TRUE(talvenor::WriteFileAtomic(NodeInfoPath(), "node_id=\"\"\n", 0644));
  std::string third = DRNode::getLocalNodeId();
  EXPECT_TRUE(IsUuid(third));
  EXPECT_NE(root.Log().find("Invalid nodeId []"), std::string::npos);

  // The key file format of other writers is read too.
  ASSERT_TRUE(talvenor::WriteFileAtomic(NodeInfoPath(), "# kept\n node_id = abc-123 \n", 0644));
  // The comment line, the blanks around the key and the missing quotes are all accepted, and the
  // value comes back trimmed. An id read from the file need not have UUID form.
  EXPECT_EQ(DRNode::getLocalNodeId(), "abc-123");
}

TEST(NodeIdentityTest, LockedFileIsNeverReplaced) {
  sitelink_test::TempRoot root;
  std::string id = DRNode::getLocalNodeId();
  ASSERT_FALSE(id.empty());
  const std::string before = sitelink_test::TempRoot::ReadFile(NodeInfoPath());

  // Another holder keeps the lock exclusive past the wait bound.
  UlvoDRCore::FileLock other("drnode.info.lock");
  ASSERT_TRUE(other.lock(6, 1));
  // While the lock is held elsewhere the result is "" and not a freshly made id, as a new id would
  // replace the one already in the file.
  EXPECT_EQ(DRNode::getLocalNodeId(), "");
  EXPECT_FALSE(DRNode::resetLocalNodeId());
  other.unlock();

  EXPECT_EQ(sitelink_test::TempRoot::ReadFile(NodeInfoPath()), before);
  // After the unlock the old id is back, so the failed calls left nothing behind.
  EXPECT_EQ(DRNode::getLocalNodeId(), id);
  std::string log = root.Log();
  EXPECT_NE(log.find("Failed to lock ["), std::string::npos);
  EXPECT_NE(log.find("Reset local nodeId: [faled]"), std::string::npos);
}

TEST(NodeIdentityTest, InfoFileHelpers) {
  sitelink_test::TempRoot root;
  const std::string path = root.path() + "/info";
  std::string id;
  EXPECT_FALSE(ReadNodeInfoFile(path, &id));
  // A quote or line break would break the one-line node_id="..." form of the file, so such ids are
  // refused, as is one of 128 characters.
  EXPECT_FALSE(WriteNodeInfoFile(path, "bad\"id"));
  EXPECT_FALSE(WriteNodeInfoFile(path, "line\nbreak"));
  EXPECT_FALSE(WriteNodeInfoFile(path, std::string(128, 'a')));
  EXPECT_TRUE(WriteNodeInfoFile(path, "x-1"));
  EXPECT_TRUE(ReadNodeInfoFile(path, &id));
  EXPECT_EQ(id, "x-1");
  ASSERT_TRUE(talvenor::WriteFileAtomic(path, "other=1\n", 0644));
  // A file that exists but has no node_id key reads as a failure, just like a missing file.
  EXPECT_FALSE(ReadNodeInfoFile(path, &id));
}

}  // namespace
}  // namespace UlvoDRNode
