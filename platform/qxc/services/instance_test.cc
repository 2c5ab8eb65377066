#include "qxc/services/instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qxc/services/libvirt_env.h"
#include "qxc/services/service.h"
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

// A stopped host starts no daemon on demand, and says why; its next start
// lifts that.
TEST_F(DaemonUpTest, StoppedHostStartsNoDaemonUntilItsNextStart) {
  Bind(false);
  ASSERT_EQ(HostStopAllService("test:stop"), 0);
  EXPECT_TRUE(HostStopped());
  EXPECT_FALSE(LibvirtDaemonUp());
  EXPECT_FALSE(StartRecorded());
  EXPECT_EQ(QXCServiceManage("libvirtd", kServiceStart), -ESHUTDOWN);
  EXPECT_FALSE(StartRecorded());

  ASSERT_EQ(HostStartAllService("test:start"), 0);
  EXPECT_FALSE(HostStopped());
  std::thread later([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Bind(true);
  });
  const bool up = LibvirtDaemonUp();
  later.join();
  EXPECT_TRUE(up);
  EXPECT_TRUE(StartRecorded());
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

// A daemon whose domains are in <root>/states ("<name> <state>" lines),
// told by virsh as the real one words them: `list --all` as a table, `domstate`
// one by one (an unknown domain fails to be found, on the error stream).
// Every run also writes what a password agent that found no authority
// writes on the error stream: noise that is never part of an answer.
class StatusListTest : public DaemonUpTest {
 protected:
  void SetUp() override {
    DaemonUpTest::SetUp();
    const std::string script = R"(#!/bin/sh
echo "$*" >> "$(dirname "$0")/virsh.log"
echo "Authorization not available. Check if polkit service is running or see debug message for more information." >&2
shift 3
states="$(dirname "$0")/states"
case "$1" in
  list) n=0
    while read -r name state; do
      n=$((n + 1)); id=$n; [ "$state" = "shut off" ] && id=-
      printf ' %-4s %s   %s\n' "$id" "$name" "$state"
    done < "$states"; echo ;;
  domstate) while read -r name state; do
      [ "$name" = "$2" ] && { echo "$state"; echo; exit 0; }
    done < "$states"
    echo "error: failed to get domain '$2'" >&2; exit 1 ;;
esac
exit 0
)";
    ASSERT_TRUE(talvenor::WriteFileAtomic(root_ + "/virsh", script, 0755));
    std::filesystem::create_directories(root_ + "/etc/libvirt/qemu");
    Bind(true);
  }
  // A guest whose domain this host's daemon defines.
  void Define(const std::string& id) {
    ASSERT_TRUE(
        talvenor::WriteFileAtomic(root_ + "/etc/libvirt/qemu/" + id + ".xml", "<domain/>\n", 0600));
  }
  size_t Runs(const std::string& what) {
    const std::string log = VirshRuns();
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }
};

// Each guest's status from the list is the one vgInstStatus gives it
// alone; the daemon is asked once for them all.
TEST_F(StatusListTest, ListAnswersAsEachStatusDoes) {
  const std::string running = "11111111-1111-4111-8111-111111111111",
                    paused = "22222222-2222-4222-8222-222222222222",
                    off = "33333333-3333-4333-8333-333333333333",
                    crashed = "44444444-4444-4444-8444-444444444444",
                    gone_marked = "55555555-5555-4555-8555-555555555555",
                    gone = "66666666-6666-4666-8666-666666666666",
                    marker_only = "77777777-7777-4777-8777-777777777777",
                    nothing = "88888888-8888-4888-8888-888888888888";
  ASSERT_TRUE(talvenor::WriteFileAtomic(root_ + "/states",
                                        running + " running\n" + paused + " paused\n" + off +
                                            " shut off\n" + crashed + " crashed\n" +
                                            "other in shutdown\n",
                                        0644));
  for (const auto& id : {running, paused, off, crashed, gone_marked, gone}) Define(id);
  ASSERT_EQ(0, vgInstSet(gone_marked, true));
  ASSERT_EQ(0, vgInstSet(marker_only, true));
  const std::vector<std::string> ids = {running, paused,      off,     crashed,     gone_marked,
                                        gone,    marker_only, nothing, "not-an-id", running};
  const std::map<std::string, int> want = {{running, 1},     {paused, 1},      {off, 0},
                                           {crashed, 0},     {gone_marked, 1}, {gone, -1},
                                           {marker_only, 1}, {nothing, -1},    {"not-an-id", -2}};
  for (const auto& [id, status] : want) EXPECT_EQ(vgInstStatus(id), status) << id;
  std::filesystem::remove(root_ + "/virsh.log");
  EXPECT_EQ(vgInstStatusOf(ids), want);
  EXPECT_EQ(Runs(" list --all\n"), 1u) << VirshRuns();
  EXPECT_EQ(Runs(" domstate "), 0u) << VirshRuns();

  // One domain: asked alone, as vgInstStatus asks.
  std::filesystem::remove(root_ + "/virsh.log");
  EXPECT_EQ(vgInstStatusOf({off, nothing}), (std::map<std::string, int>{{off, 0}, {nothing, -1}}));
  EXPECT_EQ(Runs(" domstate " + off + "\n"), 1u) << VirshRuns();
  EXPECT_EQ(Runs(" list "), 0u) << VirshRuns();
}

// A daemon that cannot be asked: every guest with a domain is -2, the
// others keep what their marker says.
TEST_F(StatusListTest, DaemonThatFailsLeavesDomainsUnknown) {
  ASSERT_TRUE(
      talvenor::WriteFileAtomic(root_ + "/virsh", "#!/bin/sh\necho broken\nexit 1\n", 0755));
  const std::string a = "11111111-1111-4111-8111-111111111111",
                    b = "22222222-2222-4222-8222-222222222222",
                    c = "77777777-7777-4777-8777-777777777777";
  Define(a);
  Define(b);
  ASSERT_EQ(0, vgInstSet(c, true));
  EXPECT_EQ(vgInstStatusOf({a, b, c}), (std::map<std::string, int>{{a, -2}, {b, -2}, {c, 1}}));
  EXPECT_EQ(vgInstStatus(a), -2);
}

// The guest's QEMU is found running from the daemon's pid file while the
// process it names lives and carries the guest's name; a number taken by
// another process, a process gone or no file are not it.
TEST_F(DaemonUpTest, QemuRunsWhileItsProcessLives) {
  const std::string id = "11111111-1111-4111-8111-111111111111",
                    other = "22222222-2222-4222-8222-222222222222";
  std::filesystem::create_directories(LibvirtRunDir() + "/qemu");
  auto pid_file = [&](const std::string& guest, pid_t pid) {
    ASSERT_TRUE(talvenor::WriteFileAtomic(LibvirtRunDir() + "/qemu/" + guest + ".pid",
                                          std::to_string(pid), 0600));
  };
  const std::string name = "guest=" + id + ",debug-threads=on";
  // A shell that stays (a command follows its sleep) stands for QEMU.
  pid_t qemu = fork();
  if (qemu == 0) {
    setpgid(0, 0);
    execl("/bin/sh", "sh", "-c", "sleep 30; :", "-name", name.c_str(), nullptr);
    _exit(127);
  }
  ASSERT_GT(qemu, 0);
  std::string cmdline;
  for (int i = 0; i < 500 && cmdline.find(name) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    talvenor::ReadSmallFile("/proc/" + std::to_string(qemu) + "/cmdline", &cmdline);
  }
  pid_file(id, qemu);
  pid_file(other, qemu);
  const bool found = vgInstQemuRuns(id);
  const bool other_found = vgInstQemuRuns(other);
  pid_file(other, getpid());
  const bool self_found = vgInstQemuRuns(other);
  kill(-qemu, SIGKILL);
  int status = 0;
  waitpid(qemu, &status, 0);
  pid_file(id, qemu);
  EXPECT_TRUE(found);
  EXPECT_FALSE(other_found);
  EXPECT_FALSE(self_found);
  EXPECT_FALSE(vgInstQemuRuns(id));
  std::filesystem::remove(LibvirtRunDir() + "/qemu/" + id + ".pid");
  EXPECT_FALSE(vgInstQemuRuns(id));
  EXPECT_FALSE(vgInstQemuRuns("not-an-id"));
}

}  // namespace
}  // namespace UlvoQXC
