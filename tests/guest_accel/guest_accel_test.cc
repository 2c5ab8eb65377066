// The accelerator of a host's guests, on a standalone harness host that
// founds its cluster through the API. The test runs in a mount namespace of
// its own whose /dev is an overlay of the machine's, so that it can put the
// /dev/kvm it needs there without touching the machine's: a node that opens
// but runs no guest (the null device's numbers), and, where the machine has
// KVM, a fresh kvm node, root:kvm 0660 as on a real host. The host's
// processes, its libvirtd and its guests' QEMUs all see that /dev.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "harness/guest_fixture.h"
#include "harness/harness.h"
#include "qxc/local/posix_acl.h"
#include "talvenor/json_util.h"

namespace {

using namespace talvenor::test;
namespace fs = std::filesystem;

constexpr const char* kGuest = "ULVO.QXC.Guest";
constexpr const char* kCapability = "ULVO.Core.Talvenor.Host.Capability";

// Gives this process a mount namespace whose /dev is an overlay of the
// machine's (its mounts below /dev bound again). "" or what failed.
std::string OwnDev() {
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
    return std::string("slave: ") + strerror(errno);
  char tmpl[] = "/tmp/tv-accel-XXXXXX";
  if (!mkdtemp(tmpl)) return std::string("mkdtemp: ") + strerror(errno);
  const std::string top = tmpl;
  if (mount("tmpfs", top.c_str(), "tmpfs", 0, "mode=0700") != 0)
    return std::string("tmpfs: ") + strerror(errno);
  for (const char* d : {"/keep", "/u", "/w"}) fs::create_directories(top + d);
  if (mount("/dev", (top + "/keep").c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    return std::string("bind /dev: ") + strerror(errno);
  const std::string opts = "lowerdir=/dev,upperdir=" + top + "/u,workdir=" + top + "/w";
  if (mount("overlay", "/dev", "overlay", 0, opts.c_str()) != 0)
    return std::string("overlay /dev: ") + strerror(errno);
  std::ifstream mounts("/proc/self/mounts");
  std::string dev, at, rest;
  std::vector<std::string> below;
  while (mounts >> dev >> at && std::getline(mounts, rest))
    if (at.rfind(top + "/keep/", 0) == 0) below.push_back(at.substr(top.size() + 5));
  for (const auto& sub : below) {
    const std::string to = "/dev" + sub;
    if (mount((top + "/keep" + sub).c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return "bind " + to + ": " + strerror(errno);
  }
  return "";
}

// Makes /dev/kvm (in this namespace) a character node `major`:`minor`,
// root:kvm 0660, or with `root_only` root:root 0600. "" or what failed.
std::string KvmNode(unsigned major, unsigned minor, bool root_only = false) {
  unlink("/dev/kvm");
  struct group* kvm = getgrnam("kvm");
  if (!kvm) return "no kvm group";
  const gid_t gid = root_only ? 0 : kvm->gr_gid;
  const mode_t mode = root_only ? 0600 : 0660;
  if (mknod("/dev/kvm", S_IFCHR | mode, makedev(major, minor)) != 0 ||
      chown("/dev/kvm", 0, gid) != 0 || chmod("/dev/kvm", mode) != 0)
    return std::string("/dev/kvm: ") + strerror(errno);
  return "";
}

// The named users' entries on /dev/kvm.
std::vector<uint32_t> KvmAclUsers() {
  std::vector<uint32_t> users;
  const int fd = open("/dev/kvm", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return users;
  std::vector<UlvoQXC::PosixAclEntry> acl;
  if (UlvoQXC::PosixAclRead(fd, &acl) >= 0)
    for (const auto& e : acl)
      if (e.tag == UlvoQXC::kAclUser) users.push_back(e.id);
  close(fd);
  return users;
}

// A status line of process `pid` ("Uid:", "Groups:"), without its name.
std::string StatusLine(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name, 0) == 0) return line.substr(name.size());
  return "";
}

// True when process `pid` holds /dev/kvm open.
bool HoldsKvm(int pid) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    if (fs::read_symlink(e.path(), lec) == "/dev/kvm") return true;
  }
  return false;
}

class GuestAccel : public GuestHostsSuite<GuestAccel> {
 protected:
  static void SetUpTestSuite() {
    error_ = OwnDev();
    // A node that opens and answers no KVM call: a guest cannot run under
    // it. Root's alone: the daemon's own look at the device (as the QEMU
    // user) then agrees with what QEMU finds, so it does not probe QEMU
    // again at each use.
    if (error_.empty()) error_ = KvmNode(1, 3, true);
    if (!error_.empty()) return;
    ClusterOptions o;
    o.hosts = 1;
    o.standalone = true;
    o.modules = {"libwebcluster.so", "libnxoapi.so", "libnxofront.so"};
    o.workers = 4;
    if (!Start(o)) return;
    std::string err;
    volumes_[0] = MountVolume1(*c_, 0, 512ull << 20, &err);
    if (!volumes_[0]) {
      error_ = "btrfs: " + err;
      return;
    }
    error_ = FoundClusterOnHost0(*c_, &repo_, &host_id_);
  }

  static CallResult G(const std::string& method, const Json::Value& p, int timeout = 120) {
    return c_->Call(0, kGuest, 1, method, p, Auth::kAdmin, timeout);
  }
  static Json::Value Capability() {
    CallResult r = c_->Call(0, kCapability, 1, "get", Json::Value(), Auth::kAdmin, 120);
    EXPECT_TRUE(r.success()) << r.raw;
    return r.data();
  }

  // A guest without vNICs, on the host, off; its id.
  static std::string MakeGuest(const std::string& name) {
    CallResult r = G("create_start", GeneralGuestParams(name, repo_, Json::Value(Json::arrayValue),
                                                        VDiskSpecs({16})));
    EXPECT_TRUE(r.success()) << r.raw;
    Json::Value st = WaitGuestTask(*c_, 0, r.data()["task_id"].asString());
    EXPECT_TRUE(st["success"].asBool()) << st;
    const std::string id = st["data"]["guest_id"].asString();
    Json::Value hs = GuestIdParam(id);
    hs["host_id"] = host_id_;
    EXPECT_TRUE(G("hostset", hs).success());
    return id;
  }

  // Powers the guest off and waits for its QEMU to end.
  static void PowerOff(const std::string& id) {
    CallResult r = G("poweroff", GuestIdParam(id));
    EXPECT_TRUE(r.success()) << r.raw;
    for (int i = 0; i < 100 && GuestPid(*c_, 0, id) > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_LE(GuestPid(*c_, 0, id), 0) << "its QEMU still runs";
  }

  // Replaces the host's setting guest_accel (none with "").
  static void SetAccel(const std::string& value) {
    const std::string conf = c_->host(0).root + "/etc/talvenor/host.conf";
    std::string text = ReadFile(conf), out;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? text.size() : nl + 1;
      if (line.rfind("guest_accel=", 0) != 0) out += line + "\n";
    }
    if (!value.empty()) out += "guest_accel=" + value + "\n";
    ASSERT_TRUE(talvenor::WriteFileAtomic(conf, out, 0644));
  }

  static std::string Virsh(const std::vector<std::string>& args) {
    return talvenor::test::Virsh(*c_, 0, args);
  }

  inline static std::string repo_;
  inline static std::string host_id_;
};

// The default, auto: /dev/kvm opens, but the probe guest does not run under
// it, so guests run emulated, and the host says why.
TEST_F(GuestAccel, AutoRunsGuestsEmulatedWhereKvmOpensButRunsNone) {
  const Json::Value cap = Capability();
  EXPECT_EQ(cap["accel"].asString(), "tcg") << cap;
  EXPECT_FALSE(cap["kvm"].asBool()) << cap;
  EXPECT_EQ(cap["accel_setting"].asString(), "auto") << cap;
  const std::string reason = cap["accel_reason"].asString();
  EXPECT_NE(reason.find("/dev/kvm opens but a probe guest did not run under it"), std::string::npos)
      << reason;
  EXPECT_NE(reason.find("guests run emulated"), std::string::npos) << reason;
  EXPECT_NE(c_->LogContents(0).find(reason), std::string::npos) << "the choice is logged";
  EXPECT_TRUE(KvmAclUsers().empty()) << "the probe's entry is taken back";

  const std::string id = MakeGuest("emulated");
  CallResult r = G("poweron", GuestIdParam(id));
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(0);
  EXPECT_NE(Virsh({"dumpxml", id}).find("<domain type='qemu'"), std::string::npos);
  EXPECT_NE(Virsh({"domstate", id}).find("running"), std::string::npos);
  EXPECT_TRUE(KvmAclUsers().empty()) << "an emulated guest gets no entry on /dev/kvm";
  PowerOff(id);
}

// Told to use KVM where no guest runs under it, the host starts none and
// says why.
TEST_F(GuestAccel, KvmSettingWhereKvmRunsNoGuestRefusesPowerOnWithTheReason) {
  const std::string id = MakeGuest("refused");
  SetAccel("kvm");
  const Json::Value cap = Capability();
  EXPECT_FALSE(cap["accel_usable"].asBool()) << cap;
  CallResult r = G("poweron", GuestIdParam(id));
  EXPECT_FALSE(r.success()) << r.raw;
  const std::string reason = r.body["error"]["reason"].asString();
  EXPECT_NE(reason.find("host setting guest_accel is kvm"), std::string::npos) << r.raw;
  EXPECT_NE(reason.find("probe guest did not run"), std::string::npos) << r.raw;
  EXPECT_LE(GuestPid(*c_, 0, id), 0) << "no QEMU of the guest";
  EXPECT_TRUE(KvmAclUsers().empty());
  SetAccel("");
  EXPECT_EQ(Capability()["accel"].asString(), "tcg");
}

// Where the machine has KVM: a fresh kvm node root:kvm 0660, as on a real
// host. The guest's QEMU, under the guest's own ids (not in the kvm group),
// holds it open through an entry of its own, which goes with its QEMU.
TEST_F(GuestAccel, KvmGuestOpensTheDeviceThroughItsOwnEntryAndLeavesNone) {
  std::ifstream misc("/proc/misc");
  std::string line;
  bool have_kvm = false;
  while (std::getline(misc, line))
    if (line.find(" kvm") != std::string::npos && line.find("kvm_") == std::string::npos)
      have_kvm = true;
  if (!have_kvm) GTEST_SKIP() << "this machine has no kvm device: skipped";
  ASSERT_EQ(KvmNode(10, 232), "");
  // Chosen again: the setting changed.
  SetAccel("kvm");
  const Json::Value cap = Capability();
  if (!cap["accel_usable"].asBool()) {
    SetAccel("");
    GTEST_SKIP() << "KVM runs no guest on this machine: skipped (" << cap["accel_reason"].asString()
                 << ")";
  }
  const std::string id = MakeGuest("accelerated");
  CallResult r = G("poweron", GuestIdParam(id));
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(0);
  EXPECT_NE(Virsh({"dumpxml", id}).find("<domain type='kvm'"), std::string::npos);
  const int pid = GuestPid(*c_, 0, id);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(HoldsKvm(pid)) << "its QEMU holds /dev/kvm open";
  const std::string uid = StatusLine(pid, "Uid:");
  const unsigned long qemu_uid = std::stoul(uid);
  EXPECT_NE(qemu_uid, 0u);
  struct group* kvm = getgrnam("kvm");
  ASSERT_NE(kvm, nullptr);
  EXPECT_EQ((" " + StatusLine(pid, "Groups:") + " ").find(" " + std::to_string(kvm->gr_gid) + " "),
            std::string::npos)
      << "the guest's QEMU is not in the kvm group";
  const std::vector<uint32_t> during = KvmAclUsers();
  EXPECT_EQ(during, std::vector<uint32_t>{static_cast<uint32_t>(qemu_uid)});
  PowerOff(id);
  for (int i = 0; i < 50 && !KvmAclUsers().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(KvmAclUsers().empty()) << "no entry is left once its QEMU is gone";
  struct stat st;
  ASSERT_EQ(stat("/dev/kvm", &st), 0);
  EXPECT_EQ(st.st_gid, kvm->gr_gid);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  SetAccel("");
}

}  // namespace
