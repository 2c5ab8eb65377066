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

namespace {

using UlvoBtrfsReplicaCore::SnapReceiver;
using UlvoBtrfsReplicaCore::Utils;

const char kReceiverNode[] = "6d7cbb0e-1f0a-4d5e-9a51-3f3f2b0c8e11";
const char kOtherNode[] = "0b9f5c2a-77e4-4c1b-8f0e-5a2d6e4b9c30";

class ValidateConnectTest : public snapship_test::TempRootTest {
 protected:
  ValidateConnectTest() : TempRootTest("/tmp/tvvalidate-XXXXXX") {}

  void SetUp() override {
    TempRootTest::SetUp();
    if (HasFatalFailure()) return;
    if (geteuid() != 0) GTEST_SKIP() << "node database and caches are root's";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    server_ = fork();
    ASSERT_GE(server_, 0);
    if (server_ == 0) {
      ::close(fds[0]);
      SnapReceiver::setLocalNodeIdSource([] { return std::string(kReceiverNode); });
      static int ready_fd;
      ready_fd = fds[1];
      SnapReceiver server(0);
      _exit(server.startWithReady(
          [](int port, void*) {
            (void)!write(ready_fd, &port, sizeof(port));
            ::close(ready_fd);
          },
          nullptr));
    }
    ::close(fds[1]);
    ASSERT_EQ(read(fds[0], &port_, sizeof(port_)), static_cast<ssize_t>(sizeof(port_)));
    ::close(fds[0]);
  }

  void TearDown() override {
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
    ASSERT_TRUE(node.setConn(UlvoDRNode::Conn::http("127.0.0.1", 5000)));
    ASSERT_TRUE(node.setSession("session-of-" + cred_id));
    ASSERT_TRUE(UlvoDRNode::DRNodeDB::AddCred(node, UlvoDRNode::DRNodeDB::NODE_CRED));
  }

  pid_t server_ = -1;
  int port_ = 0;
};

TEST_F(ValidateConnectTest, AnswersByTheNodeTheCredentialNames) {
  Store("cred-right", kReceiverNode);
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
  EXPECT_EQ(Log().find("session-of-"), std::string::npos);
}

}  // namespace
