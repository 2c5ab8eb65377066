// The node probe of a stored credential against a real receiver on loopback.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sitelink/conn.h"
#include "sitelink/dr_node.h"
#include "sitelink/node_db.h"
#include "snapship/snap_receive.h"
#include "snapship/testing/helpers.h"
#include "snapship/utils.h"
#include "snapship/testing/receiver_server.h"

namespace {

using UlvoBtrfsReplicaCore::SnapReceiver;
using UlvoBtrfsReplicaCore::Utils;

const char kReceiverNode[] = "6d7cbb0e-1f0a-4d5e-9a51-3f3f2b0c8e11";
const char kOtherNode[] = "0b9f5c2a-77e4-4c1b-8f0e-5a2d6e4b9c30";

// Gives each test a receiver in a child process that answers with kReceiverNode on port_.
class ValidateConnectTest : public snapship_test::TempRootTest {
 protected:
  ValidateConnectTest() : TempRootTest("/tmp/tvvalidate-XXXXXX") {}

  void SetUp() override {
    TempRootTest::SetUp();
    // A failed ASSERT in the base leaves only the base's SetUp, so it has to be checked before a
    // server is started.
    if (HasFatalFailure()) return;
    if (geteuid() != 0) GTEST_SKIP() << "node database and caches are root's";
    // The server child inherits the node id it answers with.
    SnapReceiver::setLocalNodeIdSource([] { return std::string(kReceiverNode); });
    server_ = snapship_test::StartReceiverServer(
        [](const std::function<int()>& fn) {
          // The child leaves through _exit, so it never returns into the test runner.
          pid_t pid = fork();
          if (pid == 0) _exit(fn());
          return pid;
        },
        "", 0, &port_);
    ASSERT_GT(server_, 0) << "receiver server did not start";
  }

  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when server_ can still be -1, and
    // kill(-1) would signal every process within reach.
    if (server_ > 0) {
      kill(server_, SIGTERM);
      waitpid(server_, nullptr, 0);
    }
    TempRootTest::TearDown();
  }

  static void Store(const std::string& cred_id, const std::string& node_id) {
    UlvoDRNode::DRNode node;
    ASSERT_TRUE(node.setNodeId(node_id));
    ASSERT_TRUE(node.setCredId(cred_id));
    // This address is not the one probed: ValidateConnect takes host and port from its arguments
    // and only the node id from the record.
    ASSERT_TRUE(node.setConn(UlvoDRNode::Conn::http("127.0.0.1", 5000)));
    ASSERT_TRUE(node.setSession("session-of-" + cred_id));
    ASSERT_TRUE(UlvoDRNode::DRNodeDB::AddCred(node, UlvoDRNode::DRNodeDB::NODE_CRED));
  }

  pid_t server_ = -1;
  int port_ = 0;
};

TEST_F(ValidateConnectTest, AnswersByTheNodeTheCredentialNames) {
  Store("cred-right", kReceiverNode);
  // Both credentials are tried on the same receiver, so the node id alone decides between 0 and 4.
  Store("cred-other", kOtherNode);
  struct Case {
    const char* cred;
    const char* host;
    int port;  // 0: the receiver's port
    int want;
  } cases[] = {
      {"cred-right", "127.0.0.1", 0, 0},
      {"cred-other", "127.0.0.1", 0, 4},
      {"cred-missing", "127.0.0.1", 0, 1},
      {"", "127.0.0.1", 0, 14},
      {"cred-right", "", 0, 14},
      {"cred-right", "127.0.0.1", 70000, 14},
  };
  for (const auto& c : cases) {
    unsigned port = c.port == 0 ? static_cast<unsigned>(port_) : static_cast<unsigned>(c.port);
    EXPECT_EQ(Utils::ValidateConnect(c.cred, c.host, port), c.want) << c.cred << " " << c.host;
  }
  EXPECT_NE(Log().find("Failed to GetCred for (cred-missing)"), std::string::npos);
  // Store gives every session this prefix, so one search shows whether any session text got into
  // the log.
  EXPECT_EQ(Log().find("session-of-"), std::string::npos);
}

}  // namespace
