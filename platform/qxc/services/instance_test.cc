#include "qxc/services/instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "qxc/services/libvirt_env.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/small_file.h"

namespace UlvoQXC {
namespace {

// A host whose libvirtd cannot start (its program is missing: a start is
// only recorded) and whose virsh writes down each run and answers 0.
class DaemonUpTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeRoot("/tmp/qxc-inst-XXXXXX"); }
  void TearDown() override {
    if (listener_ >= 0) close(listener_);
    talvenor::SetHostRoot("");
    std::filesystem::remove_all(root_);
  }
  void MakeRoot(const std::string& pattern) {
    std::string tmpl = pattern;
    ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
    root_ = tmpl;
    talvenor::SetHostRoot(root_);
    std::filesystem::create_directories(root_ + "/etc/talvenor");
    std::filesystem::create_directories(root_ + "/run/libvirt");
    ASSERT_TRUE(talvenor::WriteFileAtomic(
        root_ + "/virsh", "#!/bin/sh\necho \"$*\" >> " + root_ + "/virsh.log\nexit 0\n", 0755));
    ASSERT_TRUE(talvenor::WriteFileAtomic(
        root_ + "/etc/talvenor/host.conf",
        "libvirtd_bin=" + root_ + "/missing-libvirtd\nvirsh_bin=" + root_ + "/virsh\n", 0644));
  }
  // Binds the daemon's socket; listens unless `listen` is false (a socket
  // file left by a daemon that is gone).
  void Bind(bool listen) {
    const std::string path = LibvirtRunDir() + "/libvirt-sock";
    unlink(path.c_str());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(0, bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    if (listen) {
      ASSERT_EQ(0, ::listen(listener_, 4));
    } else {
      close(listener_);
      listener_ = -1;
    }
  }
  std::string VirshRuns() {
    std::string text;
    talvenor::ReadSmallFile(root_ + "/virsh.log", &text);
    return text;
  }
  bool StartRecorded() {
    return access((root_ + "/run/talvenor/recorded/libvirtd").c_str(), F_OK) == 0;
  }
  std::string root_;
  int listener_ = -1;
};

// A daemon that listens is up: no program runs, nothing is started.
TEST_F(DaemonUpTest, ListeningDaemonIsUpWithoutAProgram) {
  Bind(true);
  EXPECT_TRUE(LibvirtDaemonUp());
  EXPECT_TRUE(LibvirtDaemonUp());
  EXPECT_EQ(VirshRuns(), "");
  EXPECT_FALSE(StartRecorded());
}

// A socket without a daemon behind it: the daemon is started, and once it
// listens it counts as up when virsh has its answer.
TEST_F(DaemonUpTest, GoneDaemonIsStartedAndWaitedFor) {
  Bind(false);
  std::thread later([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Bind(true);
  });
  const bool up = LibvirtDaemonUp();
  later.join();
  EXPECT_TRUE(up);
  EXPECT_TRUE(StartRecorded());
  const std::string runs = VirshRuns();
  EXPECT_NE(runs.find("version --daemon\n"), std::string::npos) << runs;
  EXPECT_NE(runs.find("-c " + LibvirtURI() + " "), std::string::npos) << runs;
}

// A socket path too long for an address: virsh asks the daemon, as a
// client of the URI would reach it.
TEST_F(DaemonUpTest, SocketPathTooLongForAnAddressAsksVirsh) {
  const std::string first = root_;
  MakeRoot(first + "/" + std::string(100, 'r') + "-XXXXXX");
  ASSERT_GE((LibvirtRunDir() + "/libvirt-sock").size(), sizeof(sockaddr_un{}.sun_path));
  EXPECT_TRUE(LibvirtDaemonUp());
  EXPECT_EQ(VirshRuns(), "-q -c " + LibvirtURI() + " version --daemon\n");
  EXPECT_FALSE(StartRecorded());
  talvenor::SetHostRoot("");
  std::filesystem::remove_all(root_);
  root_ = first;
}

}  // namespace
}  // namespace UlvoQXC
