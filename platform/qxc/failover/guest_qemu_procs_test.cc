#include "qxc/failover/guest_qemu_procs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qxc/services/libvirt_env.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"

namespace UlvoQXC {
namespace {

constexpr char kGuest[] = "7c1e2f30-0000-4000-8000-000000000001";

// A process whose command line names a guest as a QEMU's does
// ("guest=<name>,debug-threads=on"); it waits until killed.
pid_t FakeQemu(const std::string& name) {
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string arg = "guest=" + name + ",debug-threads=on";
    execl("/bin/sh", "sh", "-c", "while :; do sleep 1; done", arg.c_str(), nullptr);
    _exit(127);
  }
  return pid;
}

// The text of a small /proc file.
std::string ReadSmallForTest(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class GuestQemuProcs : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/guest-qemu-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root_ = tmpl;
    talvenor::SetHostRoot(root_);
    std::filesystem::create_directories(LibvirtRunDir() + "/qemu");
  }
  void TearDown() override {
    for (pid_t p : pids_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  pid_t Start(const std::string& name) {
    const pid_t p = FakeQemu(name);
    if (p > 0) pids_.push_back(p);
    // Its command line is there once it runs the shell.
    for (int i = 0; i < 200 && !GuestQemuRuns(p, name); ++i) usleep(10000);
    return p;
  }
  void PidFile(const std::string& name, const std::string& text) {
    ASSERT_TRUE(talvenor::WriteFileAtomic(LibvirtRunDir() + "/qemu/" + name + ".pid", text, 0644));
  }
  std::string root_;
  std::vector<pid_t> pids_;
};

TEST_F(GuestQemuProcs, FindsAGuestsProcessOnlyByItsOwnNameAndEndsIt) {
  const pid_t qemu = Start(kGuest);
  ASSERT_GT(qemu, 0);
  ASSERT_TRUE(GuestQemuRuns(qemu, kGuest));
  // A pid file must name the process of its own guest: not a prefix of the
  // name, not another process the pid may have gone to.
  const std::string other = "7c1e2f30-0000-4000-8000-000000000002";
  EXPECT_FALSE(GuestQemuRuns(qemu, std::string(kGuest).substr(0, 20)));
  EXPECT_FALSE(GuestQemuRuns(qemu, other));
  EXPECT_FALSE(GuestQemuRuns(getpid(), kGuest));
  PidFile(kGuest, std::to_string(qemu) + "\n");
  PidFile(other, std::to_string(getpid()) + "\n");
  PidFile("../escape", std::to_string(qemu) + "\n");
  PidFile("garbled", "not a pid\n");
  ASSERT_TRUE(talvenor::WriteFileAtomic(LibvirtRunDir() + "/qemu/" + kGuest + ".xml",
                                        "<domstatus><domain/></domstatus>", 0644));
  const std::vector<GuestQemu> found = GuestQemusRunning();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].name, kGuest);
  EXPECT_EQ(found[0].pid, qemu);
  EXPECT_EQ(found[0].definition, "<domstatus><domain/></domstatus>");

  // Killed and seen gone, though nobody reaped it yet (a zombie holds no
  // disk open).
  EXPECT_TRUE(GuestQemuKill(qemu, kGuest, 2000));
  EXPECT_FALSE(GuestQemuRuns(qemu, kGuest));
  EXPECT_TRUE(GuestQemusRunning().empty());
  EXPECT_TRUE(GuestQemuKill(qemu, kGuest, 0));  // nothing left to do
}

TEST_F(GuestQemuProcs, AProcessCountsUntilItsLastThreadIsGone) {
  // A guest's process whose first thread ended while another one goes on
  // (as after a SIGKILL, when a thread still has a write under way): its
  // first thread is a zombie, yet it counts, and it is killed for good.
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string arg = std::string("guest=") + kGuest + ",debug-threads=on";
    execl("/usr/bin/python3", "python3", "-c",
          "import ctypes, threading, time\n"
          "threading.Thread(target=time.sleep, args=(600,)).start()\n"
          "ctypes.CDLL(None).pthread_exit(None)\n",
          arg.c_str(), nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  pids_.push_back(pid);
  auto first_thread = [&] {
    const std::string stat = ReadSmallForTest("/proc/" + std::to_string(pid) + "/stat");
    const size_t at = stat.rfind(')');
    return at == std::string::npos || at + 2 >= stat.size() ? '?' : stat[at + 2];
  };
  for (int i = 0; i < 500 && first_thread() != 'Z'; ++i) usleep(10000);
  ASSERT_EQ(first_thread(), 'Z');
  EXPECT_TRUE(GuestQemuRuns(pid, kGuest));
  EXPECT_FALSE(GuestQemuRuns(pid, "7c1e2f30-0000-4000-8000-000000000002"));
  PidFile(kGuest, std::to_string(pid) + "\n");
  ASSERT_EQ(GuestQemusRunning().size(), 1u);
  EXPECT_TRUE(GuestQemuKill(pid, kGuest, 2000));
  EXPECT_FALSE(GuestQemuRuns(pid, kGuest));
  EXPECT_TRUE(GuestQemusRunning().empty());
}

}  // namespace
}  // namespace UlvoQXC
