#include "qxc/services/libvirt_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/small_file.h"

namespace UlvoQXC {
namespace {

// The daemon's hook as the host's launch writes it, run as the daemon runs
// it (in a mount namespace where /etc/libvirt is the host's folder) on a
// partition folder made here in place of the kernel's CPU controller.
class QemuHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qxc-hook-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root_ = tmpl;
    talvenor::SetHostRoot(root_);
    std::filesystem::create_directories(root_ + "/etc/talvenor");
    if (geteuid() != 0 || access("/etc/libvirt", F_OK) != 0 || LibvirtdLaunchArgv().empty())
      GTEST_SKIP() << "no libvirtd, QEMU user or root here";
    ASSERT_EQ(0, access((root_ + "/etc/libvirt/hooks/qemu").c_str(), X_OK));
    part_ = root_ + "/cg/machine";
  }
  void TearDown() override {
    talvenor::SetHostRoot("");
    std::filesystem::remove_all(root_);
  }
  // Where the hook finds the partition: folder, weight file, least, most.
  void Bounds(const std::string& dir) {
    ASSERT_TRUE(talvenor::WriteFileAtomic(root_ + "/etc/libvirt/hooks/talvenor_cpu",
                                          dir + "\ncpu.weight\n100\n800\n", 0600));
  }
  void Put(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(part_ + "/" + rel).parent_path());
    ASSERT_TRUE(talvenor::WriteFileAtomic(part_ + "/" + rel, text, 0644));
  }
  std::string Weight() {
    std::string text;
    if (!talvenor::ReadSmallFile(part_ + "/cpu.weight", &text)) return "(none)";
    return text;
  }
  // Runs the hook for a guest's `phase`: its exit code.
  int Hook(const std::string& phase) {
    const std::string etc = root_ + "/etc/libvirt";
    pid_t pid = fork();
    if (pid == 0) {
      int in = open("/dev/null", O_RDONLY);
      if (in < 0 || dup2(in, 0) != 0) _exit(120);
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
          mount(etc.c_str(), "/etc/libvirt", nullptr, MS_BIND, nullptr) != 0)
        _exit(121);
      execl("/etc/libvirt/hooks/qemu", "/etc/libvirt/hooks/qemu",
            "6f1c1b6e-7d0a-4a35-9a0c-3f7f2f6f9a01", phase.c_str(), "begin", "-", nullptr);
      _exit(122);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string root_, part_;
};

// The partition weighs what its guests' busy groups weigh together (a
// process in the group or in one of its subgroups), held to its bounds;
// groups of stopped guests and weights that are no number count nothing.
// Other phases leave it; the hook never fails the guest.
TEST_F(QemuHookTest, PartitionWeighsItsBusyGuests) {
  struct Group {
    const char* name;
    const char* weight;  // nullptr: no weight file
    const char* procs;
    const char* sub_procs;  // nullptr: no subgroup
  };
  struct Case {
    const char* what;
    const char* phase;
    std::vector<Group> groups;
    const char* before;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"busy groups summed",
       "started",
       {{"a.libvirt-qemu", "200\n", "101\n", nullptr},
        {"b.libvirt-qemu", "300\n", "", "102\n"},
        {"c.libvirt-qemu", "500\n", "", ""},
        {"d.libvirt-qemu", nullptr, "103\n", nullptr},
        {"e.libvirt-qemu", "abc\n", "104\n", nullptr},
        {"f.libvirt-qemu", "700\n", "", nullptr}},
       "100\n",
       "500\n"},
      {"no busy group: the least",
       "release",
       {{"a.libvirt-qemu", "200\n", "", ""}},
       "350\n",
       "100\n"},
      {"held to the most",
       "reconnect",
       {{"a.libvirt-qemu", "600\n", "1\n", nullptr}, {"b.libvirt-qemu", "700\n", "", "2\n3\n"}},
       "100\n",
       "800\n"},
      {"already so", "started", {{"a.libvirt-qemu", "250\n", "7\n", nullptr}}, "250\n", "250\n"},
      {"other phase", "prepare", {{"a.libvirt-qemu", "250\n", "7\n", nullptr}}, "123\n", "123\n"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root_ + "/cg");
    for (const Group& g : c.groups) {
      const std::string dir = std::string(g.name) + "/";
      if (g.weight) Put(dir + "cpu.weight", g.weight);
      Put(dir + "cgroup.procs", g.procs);
      if (g.sub_procs) Put(dir + "vcpu0/cgroup.procs", g.sub_procs);
    }
    Put("cpu.weight", c.before);
    Bounds(part_);
    EXPECT_EQ(Hook(c.phase), 0) << c.what;
    EXPECT_EQ(Weight(), c.want) << c.what;
  }
}

// No partition to weigh (none given, or its folder gone): nothing is
// written and the guest goes on.
TEST_F(QemuHookTest, MissingPartitionNeverFailsTheGuest) {
  unlink((root_ + "/etc/libvirt/hooks/talvenor_cpu").c_str());
  EXPECT_EQ(Hook("started"), 0);
  Bounds(part_);
  EXPECT_EQ(Hook("started"), 0);
  EXPECT_EQ(Hook("release"), 0);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/cg"));
}

}  // namespace
}  // namespace UlvoQXC
