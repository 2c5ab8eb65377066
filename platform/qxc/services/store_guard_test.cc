#include "qxc/services/store_guard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "qxc/store/etcd_client.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"

namespace UlvoQXC {
namespace {

class StoreGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qxc-guard-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root_ = tmpl;
    talvenor::SetHostRoot(root_);
    std::filesystem::create_directories(root_ + "/etc/talvenor");
  }
  void TearDown() override {
    talvenor::SetHostRoot("");
    std::filesystem::remove_all(root_);
  }
  void Settings(const std::string& text) {
    ASSERT_TRUE(talvenor::WriteFileAtomic(root_ + "/etc/talvenor/host.conf", text, 0644));
  }
  std::string root_;
};

TEST_F(StoreGuardTest, PortsAreThoseOfTheClientListenersAndTheSecondMember) {
  struct Case {
    const char* conf;
    std::vector<unsigned> ports;
  };
  for (const Case& c : std::vector<Case>{
           {"", {2379, 2479}},
           {"etcd_client_url=http://127.0.0.1:3379\n", {2479, 3379}},
           {"etcd_client_url=http://10.0.0.1:2379\n"
            "etcd_listen_client_urls=http://10.0.0.1:2379,http://[::1]:4000/x,https://127.0.0.1:2479\n",
            {2379, 2479, 4000}},
           // Nothing readable: the store's own default.
           {"etcd_listen_client_urls=http://[::1],junk,http://h:99999,http://h:\n", {2379, 2479}},
       }) {
    Settings(c.conf);
    EXPECT_EQ(StoreClientPorts(), c.ports) << c.conf;
  }
}

// Connects to 127.0.0.1:`port` with the ids of account `uid`: 0 when let in.
int ConnectAs(uid_t uid, unsigned port) {
  pid_t pid = fork();
  if (pid == 0) {
    if (uid != 0 && setresuid(uid, uid, uid) != 0) _exit(2);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    _exit(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In a network namespace of its own (as each host of the harness): the
// guests' account and the workers' shared one (nobody) are refused on the
// store's ports, root is let in, and so is a worker (nobody over a real
// root) through the store client; other ports are left alone; a second
// install replaces the table, a removal opens the ports again.
TEST_F(StoreGuardTest, OnlyRootReachesTheStorePortsAndWorkersThroughTheClient) {
  // (getpwnam answers in one static record: each uid is taken at once.)
  passwd* pw = getpwnam("libvirt-qemu");
  const uid_t qemu_uid = pw ? pw->pw_uid : 0;
  pw = getpwnam("nobody");
  const uid_t nobody_uid = pw ? pw->pw_uid : 0;
  if (!qemu_uid || !nobody_uid || access("/usr/sbin/nft", X_OK) != 0)
    GTEST_SKIP() << "no accounts/nft";
  Settings("etcd_client_url=http://127.0.0.1:2379\nworker_user=nobody\n");
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0 || std::system("/usr/sbin/ip link set lo up") != 0) _exit(10);
    int listeners[3];
    const unsigned ports[3] = {2379, 2479, 2380};
    for (int i = 0; i < 3; ++i) {
      listeners[i] = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(ports[i]));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(listeners[i], reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
          listen(listeners[i], 16) != 0)
        _exit(11);
    }
    if (ConnectAs(qemu_uid, 2379) != 0) _exit(12);  // open before the guard
    if (StoreGuardInstall() != 0 || StoreGuardInstall() != 0) _exit(13);
    if (ConnectAs(qemu_uid, 2379) == 0 || ConnectAs(qemu_uid, 2479) == 0) _exit(14);
    if (ConnectAs(nobody_uid, 2379) == 0 || ConnectAs(0, 2379) != 0 || ConnectAs(0, 2479) != 0)
      _exit(15);
    // A worker: effective nobody, real root. Its store client's
    // connection reaches the listener (no store answers it).
    fcntl(listeners[0], F_SETFL, O_NONBLOCK);
    while (accept(listeners[0], nullptr, nullptr) >= 0) {
    }
    if (setresuid(-1, nobody_uid, -1) != 0) _exit(19);
    Json::Value members;
    EtcdClient("http://127.0.0.1:2379", 1).MemberList(&members);
    if (setresuid(-1, 0, -1) != 0) _exit(19);
    if (accept(listeners[0], nullptr, nullptr) < 0) _exit(20);
    if (ConnectAs(qemu_uid, 2380) != 0) _exit(16);  // the peer port has its own guard
    if (StoreGuardRemove() != 0 || StoreGuardRemove() != 0) _exit(17);
    if (ConnectAs(qemu_uid, 2379) != 0) _exit(18);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A worker account that is the guests' own admits root alone (an error).
TEST_F(StoreGuardTest, TheGuestsAccountIsNeverAdmitted) {
  passwd* qemu = getpwnam("libvirt-qemu");
  if (!qemu || access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "no account/nft";
  const std::string qemu_rule = "meta skuid " + std::to_string(qemu->pw_uid) + " ";
  Settings("worker_user=libvirt-qemu\n");
  pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(10);
    _exit(StoreGuardInstall() == -EINVAL ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(root_ + "/run/talvenor/store_guard.nft");
  const std::string nft((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(nft.find("meta skuid 0 return"), std::string::npos) << nft;
  EXPECT_EQ(nft.find(qemu_rule), std::string::npos) << nft;
}

}  // namespace
}  // namespace UlvoQXC
