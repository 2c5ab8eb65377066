// A host as scripts/start-host.sh makes it, and a member brought back whole
// by one start of its services. Harness hosts A and B (own network
// namespaces, real etcd, apihost with the cluster, replica, DR node and NAS
// modules), roots prepared by `start-host.sh --files-only`, each with a
// loop-mounted btrfs "/volume1". The guest kGuest (one disk file) lives on
// A's repository, the DR repository on B.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/host_fixture.h"
#include "replica_hosts.h"
#include "testing/btrfs_image.h"

namespace {

using namespace replica_test;

constexpr const char* kRepoA = "4d2f1a60-1b2c-4c3d-8e4f-5a6b7c8d9e31";
constexpr const char* kRepoB = "4d2f1a60-1b2c-4c3d-8e4f-5a6b7c8d9e32";
constexpr const char* kGuest = "7e1a2b3c-4d5e-4f60-8172-839405a6b731";
constexpr const char* kDisk = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e31";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class MemberRestart : public ReplicaHosts {
 protected:
  static void SetUpTestSuite() {
    ClusterOptions o;
    o.hosts = 2;
    o.modules = {"libwebcluster.so", WEBREPLICA_MODULE, DRNODEAPI_MODULE, NXOAPI_MODULE};
    // No serial, version file or package INFO here: the hosts have what
    // start-host.sh gives them.
    o.extra_settings = {"cred_plain_http=allow", std::string("tvreplica_bin=") + TVREPLICA_BIN};
    o.host_files = true;
    o.workers = 2;
    if (!StartHosts(o) || !EnableHosts()) return;
    // B's daemons listen on its own address alone; A's on all addresses.
    std::ofstream(c_->host(B).root + "/etc/talvenor/host.conf", std::ios::app)
        << "listen_addr=" << c_->host(B).addr << "\n";
    for (int i : {A, B}) {
      if (!AddVolume(i, i, "/volume1", 160ull << 20)) return;
      // Every service of the host up, as start-host.sh brings it up.
      std::string out;
      if (c_->ExecIn(i, {HostCtl(), "start"}, &out) != 0)
        return Fail("tvhostctl start on host " + std::to_string(i) + ": " + out +
                    c_->LogContents(i));
    }
    if (!PutRepo(kRepoA, A, "repo-a") || !PutRepo(kRepoB, B, "repo-b") ||
        !PutGuest(kGuest, "vm1", kRepoA, {kDisk}))
      return;
    Json::Value disk;
    disk["vdisk_id"] = kDisk;
    disk[K::repository_id] = kRepoA;
    disk[K::guest_id] = kGuest;
    if (!Put(DB::DashCate::vDisk, kDisk, K::object, disk)) return Fail("disk record");
    const std::string file =
        c_->host(A).root + "/volume1/@talvenor/" + kRepoA + "/" + kDisk + ".qcow2";
    fs::create_directories(fs::path(file).parent_path());
    if (!talvenor::testing::WriteRandomFile(file, 2 << 20, 3)) return Fail("disk file");
  }
  static void TearDownTestSuite() {
    // libvirtd's own mount namespace holds the volumes' mounts: every
    // service stops before the volumes go.
    if (c_) talvenor::test::StopRunningHosts(*c_);
    ReplicaHosts::TearDownTestSuite();
  }
  void SetUp() override { ASSERT_TRUE(error_.empty()) << error_; }

  // A setting of host i's host.conf (the last line naming it).
  static std::string Setting(int i, const std::string& key) {
    std::istringstream in(ReadAll(c_->host(i).root + "/etc/talvenor/host.conf"));
    std::string line, value;
    while (std::getline(in, line)) {
      if (line.rfind(key + "=", 0) == 0) value = line.substr(key.size() + 1);
    }
    return value;
  }
  static std::string HostCtl() { return talvenor::test::BuildDir() + "/bin/tvhostctl"; }

  // A replication plan of kGuest toward B (its node credential toward B
  // made on the way); its id, "" on failure.
  static std::string MakePlan() {
    Json::Value p;
    p["guest_id"] = kGuest;
    p["dr_repo_id"] = kRepoB;
    p["is_encrypted"] = false;
    p["is_sched_notify"] = false;
    Json::Value v = Wait(R("create", p), "QXCGuestReplica");
    EXPECT_TRUE(v["success"].asBool()) << v << c_->LogContents(A) << c_->LogContents(B);
    return v["data"]["protect_id"].asString();
  }
  // One sync of the plan (a new snapshot of A sent to B): the task's view.
  static Json::Value Sync(const std::string& id) {
    Json::Value p;
    p["protect_id"] = id;
    p["guest_id"] = kGuest;
    p["desc"] = "sync";
    return Wait(R("sync", p), "QXCGuestReplica");
  }
  // The copies B holds of the plan.
  static int CopiesOnB(const std::string& id) {
    Json::Value p;
    p["access_key"] = id;
    p["key_type"] = 1;
    CallResult r = c_->Call(B, "ULVO.QXC.GuestSnap", 1, "list", p);
    EXPECT_TRUE(r.success()) << r.raw;
    return r.data()["count"].asInt();
  }
  // The running daemon of a service of host i, -1 when none.
  static int Pid(int i, const std::string& service) {
    Json::Value pid;
    if (!c_->RunInJson(
            i, [&] { return Json::Value(UlvoQXC::QXCServicePid(service)); }, &pid))
      return -1;
    return pid.asInt();
  }
  // The addresses TCP sockets of host i's network namespace listen on at
  // `port` ("0.0.0.0", "::", "198.51.100.11", ...), from /proc/net/tcp*.
  static std::multiset<std::string> Listening(int i, unsigned port) {
    std::multiset<std::string> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::string text;
      if (c_->ExecIn(i, {"/bin/cat", table}, &text) != 0) continue;
      std::istringstream in(text);
      std::string line;
      std::getline(in, line);  // the heading
      while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state;
        row >> slot >> local >> remote >> state;
        const size_t colon = local.find(':');
        if (state != "0A" || colon == std::string::npos ||
            std::stoul(local.substr(colon + 1), nullptr, 16) != port)
          continue;
        // Each 32-bit word as the kernel holds it, printed in hex.
        unsigned char bytes[16];
        const size_t words = colon / 8;
        for (size_t w = 0; w < words; ++w) {
          const uint32_t v = static_cast<uint32_t>(std::stoul(local.substr(w * 8, 8), nullptr, 16));
          std::memcpy(bytes + 4 * w, &v, 4);
        }
        char text_addr[INET6_ADDRSTRLEN] = {0};
        inet_ntop(words == 1 ? AF_INET : AF_INET6, bytes, text_addr, sizeof(text_addr));
        out.insert(text_addr);
      }
    }
    return out;
  }
  // Whether the mount table of process `pid` has a mount at `path`.
  static bool Mounted(int pid, const std::string& path) {
    std::istringstream in(ReadAll("/proc/" + std::to_string(pid) + "/mountinfo"));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string id, parent, dev, root, point;
      row >> id >> parent >> dev >> root >> point;
      if (point == path) return true;
    }
    return false;
  }
};

TEST_F(MemberRestart, StartHostFilesLetACredentialTowardBAndAReplicaFromA) {
  // Each host has its own serial number, the NAS OS version file, the
  // package INFO and the speed-test scripts.
  const std::string serial_a = Setting(A, "serial"), serial_b = Setting(B, "serial");
  EXPECT_EQ(serial_a.rfind("TV", 0), 0u) << serial_a;
  EXPECT_EQ(serial_a.size(), 14u) << serial_a;
  EXPECT_NE(serial_a, serial_b);
  for (int i : {A, B}) {
    const std::string r = c_->host(i).root;
    EXPECT_NE(ReadAll(r + "/etc.defaults/VERSION").find("buildnumber=\""), std::string::npos);
    EXPECT_NE(ReadAll(r + "/var/packages/Talvenor/INFO").find("version=\""), std::string::npos);
    for (const char* s : {"TestDownloadSpeed.sh", "TestSyncSpeed.sh"})
      EXPECT_EQ(access((r + "/usr/ulvo/ulvodr/sbin/" + s).c_str(), X_OK), 0) << s;
  }
  // A's credential toward B needs B's serial number (519 without it) ...
  const std::string id = MakePlan();
  ASSERT_FALSE(id.empty());
  // ... and A's send its version file and package INFO (1059 without).
  const int before = CopiesOnB(id);
  Json::Value v = Sync(id);
  EXPECT_TRUE(v["success"].asBool()) << v << c_->LogContents(A);
  EXPECT_EQ(CopiesOnB(id), before + 1);
  // B's sync speed-test script makes its file where B's web server
  // publishes it.
  std::string out;
  ASSERT_EQ(c_->ExecIn(B, {c_->host(B).root + "/usr/ulvo/ulvodr/sbin/TestSyncSpeed.sh", "setup"},
                       &out),
            0)
      << out;
  const std::string name = out.substr(0, out.find('\n'));
  EXPECT_EQ(fs::file_size(c_->host(B).root + "/usr/ulvo/ulvodr/www/" + name), 16u << 20) << out;
  // The script again on a prepared root (every start of a host runs it)
  // keeps the host's serial number.
  ASSERT_EQ(c_->ExecIn(A, {"/usr/bin/env", "TALVENOR_HOST_ROOT=" + c_->host(A).root,
                           "TALVENOR_HOST_BUILD=" + talvenor::test::BuildDir(), "/bin/bash",
                           std::string(TVSOURCE_DIR) + "/scripts/start-host.sh", "--files-only"},
                       &out),
            0)
      << out;
  EXPECT_EQ(Setting(A, "serial"), serial_a);
  const std::string conf = ReadAll(c_->host(A).root + "/etc/talvenor/host.conf");
  EXPECT_EQ(conf.find("serial="), conf.rfind("serial=")) << conf;
}

TEST_F(MemberRestart, DaemonsListenOnTheHostsAddress) {
  // B's snapshot receiver and libvirtd's TLS port (and the disk export
  // service when it runs) are on B's address alone, as its host.conf says.
  const std::multiset<std::string> own = {c_->host(B).addr};
  EXPECT_EQ(Listening(B, 5566), own) << ReadAll(c_->host(B).root + "/etc/talvenor/host.conf");
  EXPECT_EQ(Listening(B, 16514), own) << ReadAll(c_->host(B).root + "/etc/libvirt/libvirtd.conf");
  for (const auto& addr : Listening(B, 10809)) EXPECT_EQ(addr, c_->host(B).addr);
  // A names no address: its receiver takes every address, IPv4 and IPv6.
  EXPECT_EQ(Listening(A, 5566), std::multiset<std::string>{"::"});
  EXPECT_FALSE(Listening(A, 16514).empty());
}

TEST_F(MemberRestart, AVolumeUnmountedOnTheSystemLeavesLibvirtdFree) {
  // A folder of A whose mounts propagate, as a NAS's volumes do, holding a
  // loop-mounted volume while libvirtd starts.
  const std::string shared = c_->host(A).root + "/shared";
  fs::create_directories(shared);
  ASSERT_EQ(mount(shared.c_str(), shared.c_str(), nullptr, MS_BIND, nullptr), 0);
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{shared};
  ASSERT_EQ(mount(nullptr, shared.c_str(), nullptr, MS_SHARED, nullptr), 0);
  std::string err;
  auto volume = talvenor::testing::BtrfsImage::Create(shared + "/volume9", 120ull << 20, &err);
  ASSERT_TRUE(volume) << err;
  ASSERT_EQ(c_->RunIn(A, [] {
    return UlvoQXC::QXCServiceManage("libvirtd", UlvoQXC::kServiceRestart) == 0 ? 0 : 1;
  }), 0) << c_->LogContents(A);
  const int daemon = Pid(A, "libvirtd");
  ASSERT_GT(daemon, 0);
  EXPECT_TRUE(Mounted(daemon, volume->mount_point()));

  // Unmounted on the system, the volume leaves libvirtd's view and its loop
  // device detaches.
  const std::string loop = volume->loop_device().substr(volume->loop_device().rfind('/') + 1);
  const std::string backing = "/sys/block/" + loop + "/loop/backing_file";
  ASSERT_EQ(access(backing.c_str(), F_OK), 0) << backing;
  ASSERT_EQ(umount2(volume->mount_point().c_str(), 0), 0) << strerror(errno);
  EXPECT_FALSE(Mounted(daemon, volume->mount_point()));
  for (int i = 0; i < 50 && access(backing.c_str(), F_OK) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(access(backing.c_str(), F_OK), 0) << "the loop device stays busy";
  EXPECT_EQ(Pid(A, "libvirtd"), daemon);
}

TEST_F(MemberRestart, AKilledMemberComesBackWholeWithOneStart) {
  const std::string id = MakePlan();
  ASSERT_FALSE(id.empty());
  // B holds an Open vSwitch database: its switch belongs to its services.
  const std::string ovs = c_->host(B).root + "/var/lib/talvenor/ovs";
  fs::create_directories(ovs);
  std::string out;
  ASSERT_EQ(c_->ExecIn(B, {"/usr/bin/ovsdb-tool", "create", ovs + "/conf.db",
                           "/usr/share/openvswitch/vswitch.ovsschema"},
                       &out),
            0)
      << out;
  const std::vector<std::string> services = {"etcd",     "statekeeper",  "snapreceiver",
                                             "libvirtd", "guestevents", "ovsdb-server",
                                             "ovs-vswitchd"};
  std::map<std::string, int> before;
  for (const auto& s : services) before[s] = Pid(B, s);
  ASSERT_GT(before["libvirtd"], 0) << c_->LogContents(B);

  c_->Kill(B);
  for (const auto& s : services) EXPECT_EQ(Pid(B, s), -1) << s;

  // B comes back on another HTTPS port (the last case: nothing after it
  // calls B on the harness's port).
  std::ofstream(c_->host(B).root + "/etc/talvenor/host.conf", std::ios::app) << "https_port=5002\n";
  ASSERT_TRUE(c_->Restart(B)) << c_->error();
  ASSERT_FALSE(Listening(B, 5002).empty());
  EXPECT_TRUE(Listening(B, 5001).empty());
  // Every service runs again, as new processes.
  for (const auto& s : services) {
    const int pid = Pid(B, s);
    EXPECT_GT(pid, 0) << s << c_->LogContents(B);
    EXPECT_NE(pid, before[s]) << s;
  }
  // B's member rejoined the store with its data: a write on A is read on B
  // (a linearizable read needs B to be a voting member again).
  const std::string etcd_cmd =
      ReadAll("/proc/" + std::to_string(Pid(B, "etcd")) + "/cmdline");
  EXPECT_NE(etcd_cmd.find("--initial-cluster-state=existing"), std::string::npos) << etcd_cmd;
  ASSERT_EQ(c_->Etcdctl(A, {"put", "/talvenor/test/member_restart", "back"}, &out), 0) << out;
  ASSERT_EQ(c_->Etcdctl(B, {"get", "--print-value-only", "/talvenor/test/member_restart"}, &out),
            0)
      << out;
  EXPECT_EQ(out, "back\n");
  // The state daemon answers on B.
  Json::Value keys;
  keys["keys"] = Json::Value(Json::arrayValue);
  CallResult st = c_->Call(B, "ULVO.QXC.Cluster", 1, "state_get", keys);
  EXPECT_TRUE(st.success()) << st.raw;
  // A sync toward B goes through with no other step: A calls B on its new
  // port, the node credential made toward the old one included.
  const int copies = CopiesOnB(id);
  Json::Value v = Sync(id);
  EXPECT_TRUE(v["success"].asBool()) << v << c_->LogContents(A) << c_->LogContents(B);
  EXPECT_EQ(CopiesOnB(id), copies + 1);
}

}  // namespace
