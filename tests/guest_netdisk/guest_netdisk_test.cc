// Guest disks served by the host of their repository: three harness hosts
// A, B and C, each in its own network and IPC namespace with its own
// libvirtd; the repository lies on A's loop-mounted btrfs "/volume1" and A
// runs the disk export service. Guests are real (emulated) QEMU processes
// booting the packaged kernel with a tiny init that keeps writing a marker
// into its disk. C holds a second repository on its own "/volume1" and runs
// the snapshot receiver: the replica target of a replication plan from A.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drgroup/replica_task.h"
#include "guestlib/records/guest.h"
#include "guestlib/instance/guest_instance.h"
#include "guestlib/instance/guest_ops.h"
#include "qxc/failover/guest_pause_cause.h"
#include "qxc/failover/guest_resume.h"
#include "guestlib/instance/vdisk_live.h"
#include "harness/domain_events.h"
#include "harness/front_fixture.h"
#include "harness/guest_fixture.h"
#include "harness/guest_writes.h"
#include "harness/harness.h"
#include "qxc/guest/guest_ids.h"
#include "qxc/ca/cluster_ca.h"
#include "qxc/services/instance.h"
#include "qxc/services/libvirt_env.h"
#include "qxc/store/dashboard.h"
#include "qxc/export/disk_export.h"
#include "qxc/export/export_account.h"
#include "qxc/export/export_daemon.h"
#include "qxc/export/local_disk.h"
#include "qxc/services/service.h"
#include "talvenor/json_util.h"
#include "testing/btrfs_image.h"

namespace {

// This host's export-client identity, written as a guest's start writes it
// for its proxy.
bool ClientIdentityWrite() {
  uid_t uid;
  gid_t gid;
  return UlvoQXC::ExportClientAccount(&uid, &gid) == 0 && UlvoQXC::DiskExportClientCertsWrite(gid);
}

using namespace talvenor::test;
namespace DB = UlvoQXC::DB;
namespace fs = std::filesystem;

constexpr const char* kRepo = "8b4f2c6d-1e3a-4b5c-9d7e-2f1a0b3c4d5e";
// The replica target's repository, on C.
constexpr const char* kRepoC = "8b4f2c6d-1e3a-4b5c-9d7e-2f1a0b3c4d5f";
constexpr int kA = 0;
constexpr int kB = 1;
constexpr int kC = 2;
constexpr int kHosts = 3;

// The marker line the test guest keeps writing into its disk's first
// sector.
struct Marker {
  bool ok = false;
  std::string boot;
  unsigned long n = 0;
  std::string prev;
  unsigned long err = 0;  // writes of this boot that failed inside the guest
  unsigned long long size = 0;  // the disk's size as the guest sees it
  unsigned long long end = 0;   // where its last read of the disk's final 4 KiB ended
};

std::string Field(const std::string& line, const std::string& key) {
  size_t p = line.find(key);
  if (p == std::string::npos) return "";
  p += key.size();
  size_t e = line.find_first_of(" \n", p);
  return line.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

class GuestNetDisk : public GuestHostsSuite<GuestNetDisk> {
 public:
  static constexpr int kLibvirtdHosts = kHosts;

 protected:
  static void SetUpTestSuite() {
    ClusterOptions o;
    o.hosts = kHosts;
    // The DR node and replica modules (and the NAS OS files of the hosts)
    // let A make a node credential toward C and send it snapshots.
    // The front module: guests are moved as a person moves them there.
    o.modules = {"libwebcluster.so", "libwebfront.so", WEBREPLICA_MODULE, DRNODEAPI_MODULE,
                 NXOAPI_MODULE};
    o.workers = 4;
    o.ipc_namespace = true;
    o.host_files = true;
    o.extra_settings = {"diskexport_wait=15", "cred_plain_http=allow",
                        std::string("tvreplica_bin=") + TVREPLICA_BIN};
    if (!Start(o)) return;
    std::string err;
    volumes_[0] = MountVolume1(*c_, kA, 512ull << 20, &err);
    if (!volumes_[0]) {
      error_ = "btrfs: " + err;
      return;
    }
    if (!WriteRepositoryRecord(*c_, kA, kRepo, c_->host(kA).host_id, "/volume1", "repo-a")) {
      error_ = "repository record";
      return;
    }
    error_ = AddVolumeWithRepository(*c_, kC, 256ull << 20, kRepoC, "repo-c", &volumes_[1]);
    if (!error_.empty()) return;
    if (!StartReceiver(kC)) {
      error_ = "snapshot receiver of C: " + c_->error() + c_->ServiceOutput(kC) +
               c_->LogContents(kC);
      return;
    }
    // The boot files of the guest on every host's volume.
    for (int i = 0; i < kHosts && error_.empty(); ++i)
      error_ = WriteTinyGuestBoot(
          *c_, i, NETDISK_TEST_INIT,
          {"drivers/virtio/virtio_ring.ko", "drivers/virtio/virtio.ko",
           "drivers/virtio/virtio_pci_modern_dev.ko", "drivers/virtio/virtio_pci_legacy_dev.ko",
           "drivers/virtio/virtio_pci.ko", "drivers/block/virtio_blk.ko"});
    if (!error_.empty()) return;
    // A starts as a member host does: its disk export serves the disks.
    if (!c_->HostStart(kA)) error_ = "host start of A: " + c_->error();
  }

  static void TearDownTestSuite() {
    if (c_) ServeDisks(false);
    GuestHostsSuite::TearDownTestSuite();
  }

  static bool ServeDisks(bool on) {
    return c_->RunIn(kA, [on] {
             return UlvoQXC::QXCServiceManage(UlvoQXC::kDiskExportService,
                                              on ? UlvoQXC::kServiceStart : UlvoQXC::kServiceStop);
           }) == 0;
  }

  // The snapshot receiver of host i, started by the host's start with its
  // other services; true once it listens.
  static bool StartReceiver(int i) {
    if (!c_->HostStart(i)) return false;
    for (int n = 0; n < 100; ++n) {
      if (ReadFile(c_->host(i).root + "/var/log/talvenor/snapreceiver.log").find("listening") !=
          std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // A replication plan task of A ("create", "sync"): its final view.
  static Json::Value RunReplica(const std::string& method, const Json::Value& p) {
    CallResult r = c_->Call(kA, "ULVO.QXC.GuestReplica", 1, method, p, Auth::kAdmin, 120);
    EXPECT_TRUE(r.success()) << r.raw;
    return WaitTask(*c_, kA, r.data()["task_id"].asString(), 3000, 50);
  }

  static CallResult G(int host, const std::string& method, const Json::Value& p,
                      int timeout = 180) {
    return c_->Call(host, kGuestApi, 1, method, p, Auth::kAdmin, timeout);
  }

  static Json::Value RunTask(int host, const std::string& method, const Json::Value& p) {
    std::string task = StartGuestTask(*c_, host, method, p, 180);
    TaskWait w;
    w.polls = 1500;
    w.every_ms = 100;
    w.call_timeout = 180;
    return WaitGuestTask(*c_, host, task, w);
  }

  static Json::Value Record(const DB::DashCate& cate, const std::string& id) {
    return GetRecord(*c_, kA, cate, id);
  }

  static std::string Virsh(int host, const std::vector<std::string>& args) {
    return talvenor::test::Virsh(*c_, host, args);
  }

  static bool Running(int host, const std::string& id) {
    return Virsh(host, {"domstate", id}).find("running") != std::string::npos;
  }

  // A general guest in A's repository with one 32 MiB disk that boots the
  // test kernel, assigned to `host`; its id and disk id.
  static std::string MakeGuest(int host, std::string* disk) {
    Json::Value p = GeneralGuestParams("nd", kRepo, Json::Value(Json::arrayValue), VDiskSpecs({32}));
    Json::Value st = RunTask(kA, "create", p);
    EXPECT_TRUE(st["success"].asBool()) << st;
    const std::string id = st["data"]["guest_id"].asString();
    EXPECT_TRUE(EditStoreRecord(*c_, kA, DB::DashCate::Guest, id, [](Json::Value& o) {
      o["boot_kernel"] = "/volume1/boot/vmlinuz";
      o["boot_initrd"] = "/volume1/boot/initrd.cpio";
    }));
    Json::Value hs = GuestIdParam(id);
    hs["host_id"] = c_->host(host).host_id;
    EXPECT_TRUE(G(kA, "hostset", hs).success());
    *disk = Record(DB::DashCate::Guest, id)["vdisks"][0].asString();
    return id;
  }

  // The marker in the first sector of the image `file` (a path under A's
  // root, of image format `format`), read with qemu-img beside the running
  // guest.
  static Marker ReadMarker(const std::string& file, const std::string& format = "qcow2") {
    Marker m;
    const std::string out = c_->host(kA).root + "/tmp/marker.raw";
    fs::create_directories(fs::path(out).parent_path());
    fs::remove(out);
    std::string text;
    if (c_->ExecIn(kA, {"/usr/bin/qemu-img", "dd", "-U", "-f", format, "-O", "raw", "bs=512",
                        "count=1", "if=" + file, "of=" + out},
                   &text) != 0)
      return m;
    const std::string sector = ReadFile(out);
    if (sector.rfind("TVMARK ", 0) != 0) return m;
    const std::string line = sector.substr(0, sector.find('\n'));
    m.ok = true;
    m.boot = Field(line, "boot=");
    m.n = std::strtoul(Field(line, " n=").c_str(), nullptr, 10);
    m.prev = Field(line, "prev=");
  m.err = std::strtoul(Field(line, " err=").c_str(), nullptr, 10);
    m.size = std::strtoull(Field(line, " size=").c_str(), nullptr, 10);
    m.end = std::strtoull(Field(line, " end=").c_str(), nullptr, 10);
    return m;
  }

  // Reads the marker until `want` holds (at most `seconds`).
  static Marker WaitMarker(const std::string& file, const std::function<bool(const Marker&)>& want,
                           int seconds = 120, const std::string& format = "qcow2") {
    Marker m;
    for (int i = 0; i < seconds * 2; ++i) {
      m = ReadMarker(file, format);
      if (m.ok && want(m)) return m;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ADD_FAILURE() << "marker not reached; last: " << (m.ok ? m.boot + " " + std::to_string(m.n) : "none");
    return m;
  }

  // The text around the guest kernel's panic message in its memory (its
  // console is a pty nobody reads): the memory saved by its QEMU into a
  // file of its own under /tmp, searched, and removed. "" when none.
  static std::string GuestPanicText(int host, const std::string& id) {
    const std::string file = "/tmp/tvguestmem-" + id + ".bin";
    fs::remove(file);
    // All of its memory, as its record gives it (MiB).
    const unsigned long long bytes =
        Record(DB::DashCate::Guest, id)["vram_size"].asUInt64() << 20;
    Virsh(host, {"qemu-monitor-command", id, "--hmp",
                 "pmemsave 0 " + std::to_string(bytes) + " \"" + file + "\""});
    const std::string mem = ReadFile(file);
    fs::remove(file);
    // The kernel's own format string ("...not syncing: %s") is in its
    // memory too; the log's lines carry the reason in its place.
    const std::string words = "Kernel panic - not syncing: ";
    std::string out;
    for (size_t at = mem.find(words); at != std::string::npos && out.size() < 8192;
         at = mem.find(words, at + 1)) {
      if (mem.compare(at + words.size(), 2, "%s") == 0) continue;
      const size_t from = at > 2048 ? at - 2048 : 0;
      for (size_t i = from; i < std::min(mem.size(), at + 1024); ++i) {
        const char c = mem[i];
        out += (c == '\n' || (c >= 32 && c < 127)) ? c : '.';
      }
      out += "\n...\n";
    }
    return out;
  }

  // What the guest's QEMU on `host` wrote to its log.
  static std::string QemuLog(int host, const std::string& id) {
    return ReadFile(c_->host(host).root + "/var/log/libvirt/qemu/" + id + ".log");
  }

  // What the guest's QEMU on `host` and A's export service wrote.
  // `from`: the host the guest came from by its last move (-1: none), whose
  // log and QEMU log are added.
  static std::string Diagnostics(int host, const std::string& id, int from = -1) {
    return "\n--- disk stats:\n" + Virsh(host, {"domblkstat", id, "vda"}) +
           "\n--- state:\n" + Virsh(host, {"domstate", id, "--reason"}) +
           Virsh(host, {"domblkerror", id}) +
           // The block layer's own view: I/O status, failed and in-flight
           // requests, time since the last one.
           Virsh(host, {"qemu-monitor-command", id, "{\"execute\":\"query-blockstats\"}"}) +
           Virsh(host, {"qemu-monitor-command", id, "{\"execute\":\"query-block\"}"}) +
           // The disk's request queue as the device and the guest left it:
           // requests the guest made available and the device did not take,
           // or took and did not signal.
           "\n--- virtio queue:\n" +
           Virsh(host, {"qemu-monitor-command", id, "--hmp",
                        "info virtio-queue-status /machine/peripheral/virtio-disk0/virtio-backend 0"}) +
           // The processor and its timer: halted with an armed timer, or not.
           Virsh(host, {"qemu-monitor-command", id, "--hmp", "info registers"}) +
           Virsh(host, {"qemu-monitor-command", id, "--hmp", "info lapic"}) +
           "\n--- the guest kernel's last words:\n" + GuestPanicText(host, id) +
           "\n--- QEMU log:\n" + QemuLog(host, id) +
           "\n--- export service:\n" +
           ReadFile(c_->host(kA).root + "/var/log/talvenor/diskexport.log") +
           "\n--- A's log:\n" + c_->LogContents(kA) +
           (host == kA ? std::string() : "\n--- the guest host's log:\n" + c_->LogContents(host)) +
           (from < 0 || from == host
                ? std::string()
                : "\n--- the move's source, its QEMU log:\n" + QemuLog(from, id) +
                      (from == kA ? std::string()
                                  : "\n--- the source's log:\n" + c_->LogContents(from)));
  }

  // The port of a disk's export as A announces it; 0 when not announced.
  static int ExportPort(const std::string& disk) {
    Json::Value ready = GetRecord(*c_, kA, DB::DashCate::vDisk, disk, "export_ready");
    return ready.isObject() && ready["port"].isInt() ? ready["port"].asInt() : 0;
  }

  // The name A's export of `disk` serves host i by, as A announces it;
  // "" while i is not admitted.
  static std::string ExportName(const std::string& disk, int host) {
    Json::Value ready = GetRecord(*c_, kA, DB::DashCate::vDisk, disk, "export_ready");
    return ready["exports"][c_->host(host).host_id].asString();
  }

  // Runs qemu-io command `op` on A's export named `name` from host `host`
  // with the x509 folder `dir` ("" for no TLS); true when it succeeded.
  static bool ExportIo(int host, const std::string& dir, const std::string& name, int port,
                       const std::string& op, std::string* out) {
    std::vector<std::string> argv = {"/usr/bin/qemu-io"};
    std::string opts = "driver=nbd,server.type=inet,server.host=" + c_->host(kA).addr +
                       ",server.port=" + std::to_string(port) + ",export=" + name;
    if (!dir.empty()) {
      argv.push_back("--object");
      argv.push_back("tls-creds-x509,id=tls0,endpoint=client,dir=" + dir);
      opts += ",tls-creds=tls0";
    }
    argv.insert(argv.end(), {"--image-opts", opts, "-c", op});
    // qemu-io reports a failed command in its output with exit code 0.
    return c_->ExecIn(host, argv, out) == 0 && out->find("failed") == std::string::npos &&
           out->find("rror") == std::string::npos && out->find("Could not") == std::string::npos;
  }

  // How many times `text` occurs in `in`.
  static size_t CountIn(const std::string& in, const std::string& text) {
    size_t n = 0;
    for (size_t p = in.find(text); p != std::string::npos; p = in.find(text, p + text.size())) ++n;
    return n;
  }

  // True when a log of host i (its own and its services') has `text`.
  static bool LogsHave(int i, const std::string& text) {
    if (c_->LogContents(i).find(text) != std::string::npos) return true;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(c_->host(i).root + "/var/log/talvenor", ec))
      if (e.is_regular_file() && ReadFile(e.path().string()).find(text) != std::string::npos)
        return true;
    return false;
  }

  // Host i's index for its id (-1 for none).
  static int HostIndex(const std::string& host_id) {
    for (int i = 0; i < kHosts; ++i)
      if (c_->host(i).host_id == host_id) return i;
    return -1;
  }

  // Moves the running guest `id` live from host `from` to host `to`
  // through the front of host `front`, as an administrator moves it there,
  // and follows the front's task to its end. Meanwhile its QEMU processes
  // are watched ten times a second: on `from` and `to` only, at most one
  // on each (the destination's waits for the guest's state). Then the
  // guest runs where its record says: one QEMU, on `to` only, watched for
  // half a second; `from` keeps no domain of it.
  static void FrontMove(int front, const std::string& id, int from, int to) {
    SCOPED_TRACE("move " + std::to_string(from) + " -> " + std::to_string(to) + " from front " +
                 std::to_string(front));
    LiveMoveWatch paused(*c_, id, from, to);
    std::atomic<bool> done{false};
    size_t most = 0;
    std::vector<int> strays;
    std::thread watch = GatedWatch(done, std::chrono::milliseconds(100), [&] {
      std::vector<int> on = QemuHosts(*c_, id);
      most = std::max(most, on.size());
      std::sort(on.begin(), on.end());
      if (std::adjacent_find(on.begin(), on.end()) != on.end()) strays.push_back(on.front());
      for (int h : on)
        if (h != from && h != to) strays.push_back(h);
    });
    Json::Value p;
    p["type"] = "host";
    p["guest_id"] = id;
    p["host_id"] = c_->host(to).host_id;
    CallResult r = c_->Call(front, "ULVO.Talvenor.Guest.Action", 1, "move", p, Auth::kAdmin, 180);
    Json::Value last;
    if (r.success()) last = WaitTask(*c_, front, r.data()["task_id"].asString(), 1800, 100);
    done = true;
    watch.join();
    ASSERT_TRUE(r.success()) << r.raw;
    ASSERT_TRUE(last["success"].asBool()) << last << c_->LogContents(front)
                                          << c_->LogContents(from) << c_->LogContents(to)
                                          << LibvirtdLog(*c_, to);
    EXPECT_LE(most, 2u);
    EXPECT_TRUE(strays.empty()) << "a QEMU of the guest on host " << strays.front();
    const Json::Value rec = Record(DB::DashCate::Guest, id);
    EXPECT_EQ(HostIndex(rec["host_id"].asString()), to) << rec;
    EXPECT_EQ(rec["state"].asInt(), 1) << rec;
    // One QEMU, where the record says, and it stays so.
    const std::vector<int> only{to};
    bool settled = false;
    for (int i = 0; i < 100 && !settled; ++i) {
      settled = QemuHosts(*c_, id) == only;
      if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(settled) << "QEMU processes of the guest on other hosts after the move";
    for (int i = 0; i < 5 && settled; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(QemuHosts(*c_, id), only);
    }
    EXPECT_TRUE(Running(to, id)) << Virsh(to, {"list", "--all"});
    EXPECT_EQ(Virsh(from, {"list", "--all", "--name"}).find(id), std::string::npos);
    // Live: never paused, its one halt the switch-over.
    EXPECT_EQ(paused.Paused(), "");
  }

  // The counter blocks of boot `boot` in A's `file` from block 1 on hold
  // every count up to the marker read just before them, each at its place
  // (no gap, no block of another count or boot), and only zeros lie beyond
  // the written ones.
  static void CountedInPlace(const std::string& file, const std::string& boot) {
    const Marker m = ReadMarker(file);
    ASSERT_TRUE(m.ok);
    ASSERT_EQ(m.boot, boot);
    const std::vector<CounterBlock> blocks = CounterBlocks(*c_, kA, file);
    ASSERT_GT(blocks.size(), m.n + 1);
    const size_t kept = CountersInPlace(blocks, 1, boot);
    const size_t next = kept + 1;  // the first block without its count
    EXPECT_GE(kept, m.n) << "acknowledged counter blocks are missing: block " << next
                         << " holds " << blocks[next].n << " of boot " << blocks[next].boot;
    // Beyond the written ones, only zeros.
    for (size_t i = next; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].n, -1) << "block " << i << " beyond the written ones";
      if (blocks[i].n != -1) break;
    }
  }

  // Guest `id` runs on host `host` with its disk `disk` through its own
  // proxy: the domain names the proxy's socket and no TLS, QEMU's command
  // line holds no TLS object, the proxy is a storage daemon running as the
  // proxies' account with no capability and no new privileges, the guest's
  // uid reads no export key but connects to its socket, and another uid
  // does not.
  static void ThroughItsProxy(int host, const std::string& id, const std::string& disk) {
    const std::string root = c_->host(host).root;
    const std::string sock = root + "/run/talvenor/nbdsock/" + id + "/nbd.sock";
    const std::string xml = Virsh(host, {"dumpxml", id});
    EXPECT_NE(xml.find("protocol='nbd' name='" + disk + "'"), std::string::npos) << xml;
    EXPECT_NE(xml.find("transport='unix' socket='" + sock + "'"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("tls='yes'"), std::string::npos) << xml;
    const std::vector<pid_t> qemu = QemuPids(id);
    ASSERT_EQ(qemu.size(), 1u);
    std::string cmdline = ReadFile("/proc/" + std::to_string(qemu[0]) + "/cmdline");
    EXPECT_EQ(cmdline.find("tls-creds"), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("x509"), std::string::npos) << cmdline;

    Json::Value described;
    ASSERT_TRUE(talvenor::JsonParse(ReadFile(root + "/run/talvenor/nbdproxy/" + id + ".json"),
                                    &described));
    EXPECT_TRUE(described["disks"].isMember(disk)) << described;
    const std::string pid = std::to_string(described["pid"].asInt64());
    const std::string status = ReadFile("/proc/" + pid + "/status");
    struct passwd* pw = getpwnam(UlvoQXC::kExportClientUser);
    ASSERT_NE(pw, nullptr);
    const std::string u = std::to_string(pw->pw_uid);
    EXPECT_NE(status.find("\nUid:\t" + u + "\t" + u + "\t" + u + "\t" + u + "\n"),
              std::string::npos)
        << status;
    EXPECT_NE(status.find("\nCapEff:\t0000000000000000\n"), std::string::npos) << status;
    EXPECT_NE(status.find("\nNoNewPrivs:\t1\n"), std::string::npos) << status;
    std::error_code ec;
    EXPECT_NE(fs::read_symlink("/proc/" + pid + "/exe", ec).string().find("qemu-storage-daemon"),
              std::string::npos);

    // Who reaches what: 0 for the guest's uid (its socket, no key), 0 for
    // another uid (neither).
    const std::string key = root + "/etc/talvenor/nbd/client/client-key.pem";
    auto reach = [&](bool as_guest) {
      return c_->RunIn(host, [&] {
        uid_t uid;
        gid_t gid;
        if (as_guest) {
          if (!UlvoQXC::GuestQemuIds(id, &uid, &gid)) return 9;
        } else {
          struct passwd* other = getpwnam("nobody");
          if (!other) return 9;
          uid = other->pw_uid;
          gid = other->pw_gid;
        }
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 9;
        int fd = open(key.c_str(), O_RDONLY);
        if (fd >= 0) return 1;
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", sock.c_str());
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
        close(fd);
        return connected == as_guest ? 0 : 2;
      });
    };
    EXPECT_EQ(reach(true), 0) << "the guest's uid: 1 read the key, 2 could not connect";
    EXPECT_EQ(reach(false), 0) << "another uid: 1 read the key, 2 connected";
  }

  // Guest `id` runs on A, its repository's host, with its disk `disk` on a
  // loop device of its own over the file: the domain names the disk's
  // link as a block disk without a host cache, the link names a loop
  // device serving A's file with direct I/O, owned by the guest's QEMU ids
  // alone, which its one QEMU holds open; no proxy and no NBD.
  static void OnItsLoopDevice(const std::string& id, const std::string& disk) {
    const std::string root = c_->host(kA).root;
    const std::string link = root + "/run/talvenor/localdisk/" + disk;
    const std::string xml = Virsh(kA, {"dumpxml", id});
    EXPECT_NE(xml.find("<disk type='block' device='disk'>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<source dev='" + link + "'"), std::string::npos) << xml;
    EXPECT_NE(xml.find("cache='none'"), std::string::npos) << xml;
    EXPECT_NE(xml.find("io='native'"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("protocol='nbd'"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("<source file='" + DiskFile(*c_, kA, kRepo, disk)), std::string::npos);
    const std::vector<std::string> loops = UlvoQXC::LocalDiskDevices(DiskFile(*c_, kA, kRepo, disk));
    ASSERT_EQ(loops.size(), 1u);
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(link, ec).string(), loops[0]);
    EXPECT_EQ(ReadFile("/sys/block/" + fs::path(loops[0]).filename().string() + "/loop/dio"),
              "1\n");
    // 0: the node is the guest's QEMU uid's alone; 1: no ids, 2: no node,
    // 3: another owner, 4: another mode.
    EXPECT_EQ(c_->RunIn(kA, [&] {
                uid_t uid = 0;
                gid_t gid = 0;
                if (!UlvoQXC::GuestQemuIds(id, &uid, &gid)) return 1;
                struct stat st;
                if (stat(loops[0].c_str(), &st) != 0) return 2;
                if (st.st_uid != uid || st.st_gid != gid) return 3;
                return (st.st_mode & 07777) == 0600 ? 0 : 4;
              }),
              0);
    const std::vector<pid_t> qemu = QemuPids(id);
    ASSERT_EQ(qemu.size(), 1u);
    EXPECT_EQ(UlvoQXC::LocalDiskHolders(loops[0]), qemu);
    // Its descriptors: the loop device, no proxy socket, not the file.
    bool loop_fd = false;
    const std::string fds = "/proc/" + std::to_string(qemu[0]) + "/fd";
    for (const auto& e : fs::directory_iterator(fds, ec)) {
      const std::string to = fs::read_symlink(e.path(), ec).string();
      loop_fd = loop_fd || to == loops[0];
      EXPECT_EQ(to.find("nbd.sock"), std::string::npos) << to;
      EXPECT_EQ(to.find(disk + ".qcow2"), std::string::npos) << to;
    }
    EXPECT_TRUE(loop_fd) << "no descriptor of " << loops[0] << " in " << fds;
    EXPECT_TRUE(ProxyGone(kA, id, 1));
    // Admitted by A's export service as a holder, with no export of its own.
    Json::Value ready = GetRecord(*c_, kA, DB::DashCate::vDisk, disk, "export_ready");
    ASSERT_EQ(ready["clients"].size(), 1u) << ready;
    EXPECT_EQ(ready["clients"][0].asString(), c_->host(kA).host_id) << ready;
    EXPECT_EQ(ExportName(disk, kA), "") << ready;
  }

  // No loop device serves A's file of `disk` (within `sec`).
  static bool NoLoopDevice(const std::string& disk, int sec = 10) {
    for (int i = 0; i < sec * 5; ++i) {
      if (UlvoQXC::LocalDiskDevices(DiskFile(*c_, kA, kRepo, disk)).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  // Grown live at A on its loop device: the file gets the room of the new
  // size, the device follows it, and the guest sees the new size and
  // writes on without an error.
  static void GrowsLiveOnItsLoopDevice(const std::string& id, const std::string& disk,
                                       const std::string& file_a, const std::string& boot,
                                       const Marker& at_a) {
    const unsigned long long size = Record(DB::DashCate::vDisk, disk)["size"].asUInt64();
    const unsigned long long bigger = size + (64ull << 20);
    ASSERT_EQ(c_->RunIn(kA, [&] { return UlvoQXC::vDiskResize(disk, bigger) == 0 ? 0 : 1; }), 0)
        << c_->LogContents(kA);
    EXPECT_EQ(Record(DB::DashCate::vDisk, disk)["size"].asUInt64(), bigger);
    const std::vector<std::string> loops = UlvoQXC::LocalDiskDevices(file_a);
    ASSERT_EQ(loops.size(), 1u);
    EXPECT_EQ(std::stoull(ReadFile("/sys/block/" + fs::path(loops[0]).filename().string() +
                                   "/size")) * 512,
              fs::file_size(file_a));
    EXPECT_GT(fs::file_size(file_a), bigger);
    const std::string info = Virsh(kA, {"domblkinfo", id, "vda"});
    EXPECT_NE(info.find(std::to_string(bigger)), std::string::npos) << info;
    const Marker grown = WaitMarker(file_a, [&](const Marker& m) {
      return m.boot == boot && m.n > at_a.n + 5;
    });
    EXPECT_GT(grown.n, at_a.n + 5) << Diagnostics(kA, id);
    EXPECT_EQ(grown.err, 0u) << "the guest saw failed writes";
  }

  // Nothing of guest `id`'s proxy is left on host `host` (within `sec`).
  static bool ProxyGone(int host, const std::string& id, int sec = 10) {
    const std::string root = c_->host(host).root;
    for (int i = 0; i < sec * 5; ++i) {
      bool left = fs::exists(root + "/run/talvenor/nbdproxy/" + id + ".json") ||
                  fs::exists(root + "/run/talvenor/nbdsock/" + id);
      if (!left) {
        for (const auto& e : fs::directory_iterator("/proc")) {
          const std::string cmd = ReadFile(e.path().string() + "/cmdline");
          if (cmd.find("qemu-storage-daemon") != std::string::npos &&
              cmd.find("/run/talvenor/nbdproxy/" + id + "/") != std::string::npos &&
              cmd.find(root) != std::string::npos)
            left = true;
        }
      }
      if (!left) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  // Whether a file named `name` lies anywhere under host `host`'s root.
  static bool FileUnderRoot(int host, const std::string& name) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             c_->host(host).root, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->path().filename() == name) return true;
    }
    return false;
  }

  // The export holds the file with QEMU's lock: a stray QEMU on A cannot
  // open the image for writing, nor qemu-img read it without sharing.
  static void ExportHoldsTheFileLock(const std::string& file_a) {
    std::string out;
    EXPECT_NE(c_->ExecIn(kA, {"/usr/bin/timeout", "30", "/usr/bin/qemu-system-x86_64", "-machine",
                              "none", "-nographic", "-nodefaults", "-drive",
                              "file=" + file_a + ",format=qcow2,if=none,id=d0"},
                         &out),
              0)
        << out;
    EXPECT_NE(out.find("lock"), std::string::npos) << out;
    out.clear();
    EXPECT_NE(c_->ExecIn(kA, {"/usr/bin/qemu-img", "info", file_a}, &out), 0) << out;
    EXPECT_NE(out.find("lock"), std::string::npos) << out;
  }

  // Three rounds A -> B -> C -> A through the fronts while the guest
  // writes, each move started at the front of the third host: after each
  // the guest runs where its record says, its counter goes on from where
  // it was (no rewind), and its disk holds every count in place (no gap).
  static void MovesThroughTheFronts(const std::string& id, const std::string& file_a,
                                    const std::string& boot, Marker* seen) {
    for (int i : {kA, kB, kC}) ASSERT_EQ(c_->RunIn(i, [] { return UlvoQXC::QXCEnable(); }), 0);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      for (const auto& [from, to] : {std::pair{kA, kB}, std::pair{kB, kC}, std::pair{kC, kA}}) {
        ASSERT_NO_FATAL_FAILURE(FrontMove(3 - from - to, id, from, to));
        const Marker now = ReadMarker(file_a);
        EXPECT_EQ(now.boot, boot) << "the guest booted again";
        EXPECT_GE(now.n, seen->n) << "the counter went back";
        *seen = WaitMarker(file_a, [&](const Marker& m) {
          return m.boot == boot && m.n > now.n + 2;
        });
        ASSERT_GT(seen->n, now.n + 2) << Diagnostics(to, id, from);
      }
    }
    ASSERT_NO_FATAL_FAILURE(CountedInPlace(file_a, boot));
    for (int i : {kA, kB, kC}) c_->RunIn(i, [] { return UlvoQXC::QXCDisable(); });
    EXPECT_EQ(seen->err, 0u) << "the guest saw failed writes";
  }

  // Replicated from A's repository to C's while it runs on B: one sync
  // sends a snapshot of the disk, and C's copy holds what this boot wrote.
  static void ReplicatesToC(const std::string& id, const std::string& disk, const Marker& again) {
    Json::Value plan;
    plan["guest_id"] = id;
    plan["dr_repo_id"] = kRepoC;
    plan["is_encrypted"] = false;
    plan["is_sched_notify"] = false;
    Json::Value v = RunReplica("create", plan);
    ASSERT_TRUE(v["success"].asBool()) << v << c_->LogContents(kA) << c_->LogContents(kC);
    Json::Value sp;
    sp["protect_id"] = v["data"]["protect_id"];
    sp["guest_id"] = id;
    v = RunReplica("sync", sp);
    ASSERT_TRUE(v["success"].asBool()) << v << c_->LogContents(kA) << c_->LogContents(kC);
    const std::string copies = c_->host(kC).root + "/volume1/@GuestSnap/" + id;
    std::vector<fs::path> on_c;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(copies, ec)) on_c.push_back(e.path());
    ASSERT_EQ(on_c.size(), 1u) << copies;
    const Marker copied = ReadMarker(on_c[0].string() + "/" + disk + ".qcow2");
    ASSERT_TRUE(copied.ok) << on_c[0];
    EXPECT_EQ(copied.boot, again.boot);
    EXPECT_GE(copied.n, again.n);
  }
};

TEST_F(GuestNetDisk, RunsAndMovesLiveWithItsOneDiskInTheRepository) {
  std::string disk;
  const std::string id = MakeGuest(kB, &disk);
  ASSERT_FALSE(id.empty());
  const std::string file_a = DiskFile(*c_, kA, kRepo, disk);

  // Powered on at B: it runs there on A's export; B holds no copy.
  CallResult r = G(kB, "poweron", GuestIdParam(id));
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(kB) << LibvirtdLog(*c_, kB);
  EXPECT_TRUE(Running(kB, id));
  ASSERT_NO_FATAL_FAILURE(ThroughItsProxy(kB, id, disk));
  EXPECT_FALSE(FileUnderRoot(kB, disk + ".qcow2"));
  const Marker first = WaitMarker(file_a, [](const Marker& m) { return m.n >= 3; });
  ASSERT_TRUE(first.ok) << Diagnostics(kB, id);
  EXPECT_EQ(first.prev, "-:0");

  // Live to C: the same QEMU state goes on writing into A's file.
  Json::Value p = GuestIdParam(id);
  p["host_id"] = c_->host(kC).host_id;
  std::optional<LiveMoveWatch> watch;
  watch.emplace(*c_, id, kB, kC);
  Json::Value st = RunTask(kB, "migrate", p);
  ASSERT_TRUE(st["success"].asBool()) << st << c_->LogContents(kB) << LibvirtdLog(*c_, kB)
                                      << c_->LogContents(kC) << LibvirtdLog(*c_, kC);
  // Live: never paused, its one halt the switch-over.
  EXPECT_EQ(watch->Paused(), "");
  watch.reset();
  EXPECT_TRUE(Running(kC, id)) << Virsh(kC, {"list", "--all"});
  EXPECT_EQ(Virsh(kB, {"list", "--all", "--name"}).find(id), std::string::npos);
  // Its proxy moved with it: C's serves it, B's is gone.
  ASSERT_NO_FATAL_FAILURE(ThroughItsProxy(kC, id, disk));
  EXPECT_TRUE(ProxyGone(kB, id));
  Json::Value rec = Record(DB::DashCate::Guest, id);
  EXPECT_EQ(rec["host_id"].asString(), c_->host(kC).host_id) << rec;
  EXPECT_EQ(rec["state"].asInt(), 1) << rec;
  EXPECT_FALSE(FileUnderRoot(kB, disk + ".qcow2"));
  EXPECT_FALSE(FileUnderRoot(kC, disk + ".qcow2"));
  const Marker before = ReadMarker(file_a);
  const Marker moved = WaitMarker(file_a, [&](const Marker& m) {
    return m.boot == first.boot && m.n > before.n + 5;
  });
  EXPECT_EQ(moved.boot, first.boot) << "the guest did not boot again";
  ASSERT_GT(moved.n, before.n + 5) << "the marker at the move's end: " << before.n
                                    << Diagnostics(kC, id, kB);

  // Live to A, the repository's host: there its QEMU opens the file
  // through a loop device of its own, one local hop; the destination's
  // block disk without a host cache needs no unsafe migration, and C's
  // QEMU writes through the export until the switch-over.
  p["host_id"] = c_->host(kA).host_id;
  watch.emplace(*c_, id, kC, kA);
  st = RunTask(kC, "migrate", p);
  ASSERT_TRUE(st["success"].asBool()) << st << c_->LogContents(kC) << LibvirtdLog(*c_, kC)
                                      << c_->LogContents(kA) << LibvirtdLog(*c_, kA);
  EXPECT_EQ(watch->Paused(), "");
  watch.reset();
  EXPECT_TRUE(Running(kA, id));
  EXPECT_EQ(Virsh(kC, {"list", "--all", "--name"}).find(id), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(OnItsLoopDevice(id, disk));
  EXPECT_TRUE(ProxyGone(kC, id));
  EXPECT_FALSE(LogsHave(kC, "--unsafe"));
  const Marker at_a = WaitMarker(file_a, [&](const Marker& m) {
    return m.boot == first.boot && m.n > moved.n + 5;
  });
  EXPECT_EQ(at_a.boot, first.boot);
  ASSERT_GT(at_a.n, moved.n + 5) << Diagnostics(kA, id, kC);
  EXPECT_EQ(at_a.err, 0u) << "the guest saw failed writes";
  // Neither move paused the guest: no host saw it stop on a disk error
  // (a source cut off before the switch-over would).
  for (int h : {kA, kB, kC})
    EXPECT_FALSE(LogsHave(h, "Guest [" + id + "] paused on a disk I/O error"))
        << "host " << h << Diagnostics(h, id);

  ASSERT_NO_FATAL_FAILURE(GrowsLiveOnItsLoopDevice(id, disk, file_a, first.boot, at_a));

  // The export service holds the file's locks for its holder here.
  ExportHoldsTheFileLock(file_a);

  Marker seen = at_a;
  ASSERT_NO_FATAL_FAILURE(MovesThroughTheFronts(id, file_a, first.boot, &seen));

  // And live back to C, through the export again; A's loop device goes
  // with A's QEMU.
  p["host_id"] = c_->host(kC).host_id;
  watch.emplace(*c_, id, kA, kC);
  st = RunTask(kA, "migrate", p);
  ASSERT_TRUE(st["success"].asBool()) << st << c_->LogContents(kA) << LibvirtdLog(*c_, kA)
                                      << c_->LogContents(kC) << LibvirtdLog(*c_, kC);
  EXPECT_EQ(watch->Paused(), "");
  watch.reset();
  EXPECT_TRUE(Running(kC, id));
  EXPECT_TRUE(NoLoopDevice(disk)) << Diagnostics(kA, id);
  const Marker back = WaitMarker(file_a, [&](const Marker& m) {
    return m.boot == first.boot && m.n > seen.n + 5;
  });
  ASSERT_GT(back.n, seen.n + 5) << Diagnostics(kC, id);
  EXPECT_EQ(back.boot, first.boot);

  // A snapshot of the repository taken now holds those writes.
  std::string out;
  const std::string snap = c_->host(kA).root + "/volume1/snap1";
  ASSERT_EQ(c_->ExecIn(kA, {"/usr/bin/btrfs", "subvolume", "snapshot", "-r",
                            c_->host(kA).root + "/volume1", snap},
                       &out),
            0)
      << out;
  const Marker in_snap = ReadMarker(snap + "/@talvenor/" + kRepo + "/" + disk + ".qcow2");
  ASSERT_TRUE(in_snap.ok);
  EXPECT_EQ(in_snap.boot, first.boot);
  EXPECT_GE(in_snap.n, back.n);

  // Powered off on C and moved, stopped, to B: every write is kept, and
  // the next boot on B finds the last marker of the one before.
  ASSERT_TRUE(G(kC, "poweroff", GuestIdParam(id)).success());
  EXPECT_FALSE(Running(kC, id));
  EXPECT_TRUE(ProxyGone(kC, id)) << "the proxy outlived its guest";
  const Marker last = ReadMarker(file_a);
  ASSERT_TRUE(last.ok);
  EXPECT_GE(last.n, back.n);
  p["host_id"] = c_->host(kB).host_id;
  st = RunTask(kC, "migrate", p);
  ASSERT_TRUE(st["success"].asBool()) << st;
  rec = Record(DB::DashCate::Guest, id);
  EXPECT_EQ(rec["host_id"].asString(), c_->host(kB).host_id) << rec;
  EXPECT_EQ(rec["state"].asInt(), 0) << rec;
  const Marker kept = ReadMarker(file_a);
  EXPECT_EQ(kept.boot, last.boot);
  EXPECT_EQ(kept.n, last.n);
  r = G(kB, "poweron", GuestIdParam(id));
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(kB);
  const std::string prev = last.boot + ":" + std::to_string(last.n);
  const Marker again = WaitMarker(file_a, [&](const Marker& m) { return m.boot != last.boot; });
  ASSERT_NE(again.boot, last.boot) << Diagnostics(kB, id);
  EXPECT_EQ(again.prev, prev);

  ASSERT_NO_FATAL_FAILURE(ReplicatesToC(id, disk, again));
  EXPECT_TRUE(G(kB, "poweroff", GuestIdParam(id)).success());
}

// A guest powered on at A, its repository's host, opens its disk through
// a loop device of its own (no NBD, no proxy, no TLS), writes and reads
// it; at power-off the device goes. While it runs no other host is
// admitted: a load elsewhere is refused, and a hand-over of its record to
// C admits C only once A's QEMU is gone (killed, as it still held the
// device) and its loop device with it.
TEST_F(GuestNetDisk, AGuestOnItsRepositorysHostHoldsItsDiskThroughALoopDevice) {
  std::string disk;
  const std::string id = MakeGuest(kA, &disk);
  ASSERT_FALSE(id.empty());
  const std::string file_a = DiskFile(*c_, kA, kRepo, disk);
  CallResult r = G(kA, "poweron", GuestIdParam(id));
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(kA) << LibvirtdLog(*c_, kA);
  ASSERT_NO_FATAL_FAILURE(OnItsLoopDevice(id, disk));
  const Marker first = WaitMarker(file_a, [](const Marker& m) { return m.n >= 3; });
  ASSERT_TRUE(first.ok) << Diagnostics(kA, id);
  EXPECT_EQ(first.prev, "-:0");
  EXPECT_EQ(first.err, 0u);
  ExportHoldsTheFileLock(file_a);

  // Powered off: the loop device and its link go; the node is root's.
  const std::vector<std::string> loops = UlvoQXC::LocalDiskDevices(file_a);
  ASSERT_EQ(loops.size(), 1u);
  const std::string dev = loops[0];
  ASSERT_TRUE(G(kA, "poweroff", GuestIdParam(id)).success());
  EXPECT_TRUE(NoLoopDevice(disk)) << Diagnostics(kA, id);
  EXPECT_FALSE(fs::is_symlink(c_->host(kA).root + "/run/talvenor/localdisk/" + disk));
  struct stat st;
  if (stat(dev.c_str(), &st) == 0) {
    EXPECT_EQ(st.st_uid, 0u);
  }
  const Marker last = ReadMarker(file_a);
  ASSERT_TRUE(last.ok);

  // Again: it reads what the first boot wrote last.
  r = G(kA, "poweron", GuestIdParam(id));
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(kA);
  ASSERT_NO_FATAL_FAILURE(OnItsLoopDevice(id, disk));
  const Marker again = WaitMarker(file_a, [&](const Marker& m) {
    return m.boot != last.boot && m.n >= 2;
  });
  EXPECT_EQ(again.prev, last.boot + ":" + std::to_string(last.n));

  // One writer: B may not load the disk while A's guest runs.
  EXPECT_EQ(c_->RunIn(kB, [&] { return -UlvoQXC::vDiskLoad(disk); }), EBUSY);

  // The record goes to C, stopped, while A's QEMU runs on; C asks as its
  // start would and is admitted only once A's QEMU let go of the disk.
  ASSERT_TRUE(EditStoreRecord(*c_, kA, DB::DashCate::Guest, id, [&](Json::Value& o) {
    o["host_id"] = c_->host(kC).host_id;
    o["state"] = 0;
  }));
  ASSERT_EQ(c_->RunIn(kC, [&] {
              if (!ClientIdentityWrite()) return 1;
              return UlvoQXC::DiskExportRequest(id, {disk}) == 0 ? 0 : 2;
            }),
            0)
      << c_->LogContents(kA) << ReadFile(c_->host(kA).root + "/var/log/talvenor/diskexport.log");
  EXPECT_TRUE(QemuPids(id).empty()) << "A's QEMU outlived C's admission";
  EXPECT_TRUE(UlvoQXC::LocalDiskDevices(file_a).empty());
  Json::Value ready = GetRecord(*c_, kA, DB::DashCate::vDisk, disk, "export_ready");
  ASSERT_EQ(ready["clients"].size(), 1u) << ready;
  EXPECT_EQ(ready["clients"][0].asString(), c_->host(kC).host_id) << ready;
  EXPECT_TRUE(LogsHave(kA, "holds [" + dev + "]") || LogsHave(kA, "killed"));
  // A's guest writes no more.
  const Marker cut = ReadMarker(file_a);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const Marker later = ReadMarker(file_a);
  EXPECT_EQ(later.boot, cut.boot);
  EXPECT_EQ(later.n, cut.n) << "A's guest still writes";
  std::string out;
  EXPECT_TRUE(ExportIo(kC, c_->host(kC).root + "/etc/talvenor/nbd/client", ExportName(disk, kC),
                       ready["port"].asInt(), "read 0 512", &out))
      << out;

  ASSERT_EQ(c_->RunIn(kC, [&] {
              UlvoQXC::DiskExportRelease({disk});
              return 0;
            }),
            0);
  Virsh(kA, {"destroy", id});
}

// A's volume fills while a guest of A (its disk through a loop device) and
// a guest of B (through A's export) write: both pause, no write fails inside
// them. While the volume stays full they stay paused (B's is not resumed
// every pass to pause again), A's record and front say why, and a snapshot
// is refused for want of room in those words. Once the room is back, A's
// guest runs on within 30 s by itself, and B's too: the same boots, every
// count written before and after in place.
TEST_F(GuestNetDisk, AGuestOnItsRepositorysHostRunsOnOnceItsFullVolumeHasRoomAgain) {
  std::string disk_a, disk_b;
  const std::string id_a = MakeGuest(kA, &disk_a);
  const std::string id_b = MakeGuest(kB, &disk_b);
  ASSERT_FALSE(id_a.empty());
  ASSERT_FALSE(id_b.empty());
  const std::string file_a = DiskFile(*c_, kA, kRepo, disk_a);
  const std::string file_b = DiskFile(*c_, kA, kRepo, disk_b);
  CallResult r = G(kA, "poweron", GuestIdParam(id_a));
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(kA);
  r = G(kB, "poweron", GuestIdParam(id_b));
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(kB);
  const Marker first_a = WaitMarker(file_a, [](const Marker& m) { return m.n >= 3; });
  const Marker first_b = WaitMarker(file_b, [](const Marker& m) { return m.n >= 3; });
  ASSERT_TRUE(first_a.ok && first_b.ok) << Diagnostics(kA, id_a);

  // The volume filled up by a file of its own (removed whatever happens).
  const std::string volume = c_->host(kA).root + "/volume1";
  const std::string filler = volume + "/filler";
  struct Remove {
    std::string path;
    ~Remove() { fs::remove(path); }
  } remove{filler};
  {
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Most of the room taken in large extents at once, the rest written.
    off_t end = 0;
    for (off_t size : {off_t{64} << 20, off_t{4} << 20})
      while (fallocate(fd, 0, end, size) == 0) end += size;
    ASSERT_EQ(lseek(fd, end, SEEK_SET), end);
    std::vector<char> chunk(1 << 20, 'x');
    for (size_t size : {size_t{1} << 20, size_t{4096}})
      while (write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
      }
    fsync(fd);
    close(fd);
  }
  const size_t resumed_b = CountIn(c_->LogContents(kB), "Guest [" + id_b + "] resumed");
  std::string state_a, state_b;
  for (int i = 0; i < 80 && (state_a.find("paused") == std::string::npos ||
                             state_b.find("paused") == std::string::npos);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    state_a = Virsh(kA, {"domstate", id_a, "--reason"});
    state_b = Virsh(kB, {"domstate", id_b, "--reason"});
  }
  EXPECT_NE(state_a.find("paused (I/O error)"), std::string::npos)
      << state_a << Diagnostics(kA, id_a);
  EXPECT_NE(state_b.find("paused (I/O error)"), std::string::npos)
      << state_b << Diagnostics(kB, id_b);

  // Full for a while: still paused; the record and the front say why.
  const auto full = std::chrono::steady_clock::now();
  Json::Value snap;
  snap["guest_id"] = id_a;
  r = c_->Call(kA, "ULVO.QXC.GuestSnap", 1, "create_start", snap, Auth::kAdmin, 60);
  ASSERT_TRUE(r.success()) << r.raw;
  const Json::Value taken = WaitTask(*c_, kA, r.data()["task_id"].asString(), 1200, 50);
  EXPECT_NE(talvenor::JsonToString(taken).find("No space left on the repository's volume"),
            std::string::npos)
      << taken;
  std::this_thread::sleep_until(full + std::chrono::seconds(15));
  EXPECT_NE(Virsh(kA, {"domstate", id_a, "--reason"}).find("paused (I/O error)"),
            std::string::npos);
  EXPECT_NE(Virsh(kB, {"domstate", id_b, "--reason"}).find("paused (I/O error)"),
            std::string::npos);
  // At most one try of B's guest meanwhile (before A found its volume full).
  EXPECT_LE(CountIn(c_->LogContents(kB), "Guest [" + id_b + "] resumed"), resumed_b + 1)
      << c_->LogContents(kB);
  EXPECT_EQ(Record(DB::DashCate::Guest, id_a)["pause_reason"].asString(),
            "no space left on the repository's volume");
  EXPECT_EQ(Record(DB::DashCate::Guest, id_b)["pause_reason"].asString(),
            "no space left on the repository's volume");
  EXPECT_EQ(Record(DB::DashCate::Guest, id_a)["state"].asInt(), 1);
  CallResult shown =
      c_->Call(kA, "ULVO.Talvenor.Guest", 1, "get_basic", GuestIdParam(id_a), Auth::kAdmin, 60);
  EXPECT_EQ(shown.data()["guest"]["status"].asString(), "paused") << shown.raw;
  Json::Value got = GuestIdParam(id_a);
  shown = c_->Call(kA, "ULVO.Talvenor.Guest", 1, "get", got, Auth::kAdmin, 60);
  EXPECT_NE(shown.raw.find("no space left on the repository's volume"), std::string::npos)
      << shown.raw;
  const Marker during_a = ReadMarker(file_a);
  const Marker during_b = ReadMarker(file_b);

  // Room again.
  fs::remove(filler);
  {
    const int fd = open(volume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    syncfs(fd);
    close(fd);
  }
  const auto back = std::chrono::steady_clock::now();
  bool running_a = false;
  while (!running_a && std::chrono::steady_clock::now() - back < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    running_a = Running(kA, id_a);
  }
  EXPECT_TRUE(running_a) << "A's guest still paused 30 s after the room came back"
                         << Virsh(kA, {"domstate", id_a, "--reason"}) << Diagnostics(kA, id_a);
  const Marker after_a = WaitMarker(file_a, [&](const Marker& m) {
    return m.boot == first_a.boot && m.n > during_a.n + 5;
  }, 60);
  const Marker after_b = WaitMarker(file_b, [&](const Marker& m) {
    return m.boot == first_b.boot && m.n > during_b.n + 5;
  }, 90);
  EXPECT_EQ(after_a.boot, first_a.boot) << "A's guest booted again";
  EXPECT_EQ(after_b.boot, first_b.boot) << "B's guest booted again" << Diagnostics(kB, id_b);
  EXPECT_EQ(after_a.err, 0u) << "a write failed inside A's guest";
  EXPECT_EQ(after_b.err, 0u) << "a write failed inside B's guest";
  EXPECT_TRUE(Running(kB, id_b));
  for (int i = 0; i < 20 && Record(DB::DashCate::Guest, id_a).isMember("pause_reason"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(Record(DB::DashCate::Guest, id_a).isMember("pause_reason"));
  EXPECT_TRUE(G(kA, "poweroff", GuestIdParam(id_a)).success());
  EXPECT_TRUE(G(kB, "poweroff", GuestIdParam(id_b)).success());
  CountedInPlace(file_a, first_a.boot);
  CountedInPlace(file_b, first_b.boot);
}

// An export admits only the disk-export identity of the host its guest's
// record names: another member's identity, the host's libvirt pair, a
// stranger's certificate or no certificate reads and writes nothing; the
// QEMU account reads its export key but none of libvirt's; a departed
// host's requests go with it; an export ends once no host needs it.
TEST_F(GuestNetDisk, ExportAdmitsOnlyTheExportIdentityOfTheGuestsHost) {
  std::string disk;
  const std::string id = MakeGuest(kB, &disk);
  ASSERT_FALSE(id.empty());
  // B asks for the export as a start does; C holds its own identity.
  ASSERT_EQ(c_->RunIn(kB, [&] {
              if (!UlvoQXC::ClusterCaHostCertReady() || !ClientIdentityWrite())
                return 1;
              return UlvoQXC::DiskExportRequest(id, {disk}) == 0 ? 0 : 2;
            }),
            0)
      << c_->LogContents(kB) << c_->LogContents(kA);
  ASSERT_EQ(c_->RunIn(kC, [&] { return ClientIdentityWrite() ? 0 : 1; }), 0)
      << c_->LogContents(kC);
  const int port = ExportPort(disk);
  ASSERT_GT(port, 0);
  // B's own export; the others try it too.
  const std::string name_b = ExportName(disk, kB);
  ASSERT_FALSE(name_b.empty());

  // The QEMU account of B reads no key: not the export key (its guests'
  // proxies hold it), never libvirt's.
  const std::string nbd_key = c_->host(kB).root + "/etc/talvenor/nbd/client/client-key.pem";
  const std::string pki = c_->host(kB).root + "/etc/libvirt/pki";
  EXPECT_NE(ReadFile(nbd_key), ReadFile(pki + "/clientkey.pem"));
  EXPECT_NE(ReadFile(nbd_key), ReadFile(pki + "/serverkey.pem"));
  EXPECT_EQ(c_->RunIn(kB, [&] {
              uid_t uid;
              gid_t gid;
              if (!UlvoQXC::QemuUserIds(&uid, &gid) || setgroups(0, nullptr) != 0 ||
                  setgid(gid) != 0 || setuid(uid) != 0)
                return 9;
              auto readable = [](const std::string& f) {
                int fd = open(f.c_str(), O_RDONLY);
                if (fd >= 0) close(fd);
                return fd >= 0;
              };
              if (readable(nbd_key)) return 1;
              for (const char* f : {"/clientkey.pem", "/serverkey.pem"})
                if (readable(pki + f)) return 2;
              return 0;
            }),
            0);

  char tmpl[] = "/tmp/guest_netdisk_pki.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string tmp = tmpl;
  const std::string cluster_ca = ReadFile(c_->host(kA).root + "/etc/libvirt/pki/cacert.pem");
  ASSERT_FALSE(cluster_ca.empty());
  // A stranger: its own CA signs its client certificate for B's address.
  UlvoQXC::CertPair own;
  ASSERT_TRUE(UlvoQXC::ClusterCaMake(&own));
  ASSERT_EQ(UlvoQXC::ClusterCaWriteHostFiles(tmp + "/pki", own, c_->host(kB).addr), 0);
  for (const char* d : {"/stranger", "/ca_only", "/libvirt_b"}) fs::create_directories(tmp + d);
  std::ofstream(tmp + "/stranger/ca-cert.pem") << cluster_ca;
  fs::copy_file(tmp + "/pki/clientcert.pem", tmp + "/stranger/client-cert.pem");
  fs::copy_file(tmp + "/pki/clientkey.pem", tmp + "/stranger/client-key.pem");
  std::ofstream(tmp + "/ca_only/ca-cert.pem") << cluster_ca;
  // B's libvirt pair: of the cluster's CA and B's address, not an export identity.
  std::ofstream(tmp + "/libvirt_b/ca-cert.pem") << cluster_ca;
  fs::copy_file(pki + "/clientcert.pem", tmp + "/libvirt_b/client-cert.pem");
  fs::copy_file(pki + "/clientkey.pem", tmp + "/libvirt_b/client-key.pem");

  struct Case {
    const char* what;
    int host;
    std::string dir;
    bool opens;
  };
  const Case cases[] = {
      {"B's export identity (the guest's host)", kB,
       c_->host(kB).root + "/etc/talvenor/nbd/client", true},
      {"C's export identity (another member)", kC,
       c_->host(kC).root + "/etc/talvenor/nbd/client", false},
      {"B's libvirt certificate", kB, tmp + "/libvirt_b", false},
      {"no TLS", kB, "", false},
      {"no client certificate", kB, tmp + "/ca_only", false},
      {"certificate of another CA", kB, tmp + "/stranger", false},
  };
  for (const Case& k : cases) {
    for (const char* op : {"read 0 512", "write -P 0 4096 512"}) {
      std::string out;
      const bool ok = ExportIo(k.host, k.dir, name_b, port, op, &out);
      EXPECT_EQ(ok, k.opens) << k.what << " " << op << ": " << out;
    }
  }

  // C's identity lists nothing at B's daemon either (a client lists only
  // what its own host's daemon serves).
  {
    std::string out;
    EXPECT_NE(c_->ExecIn(kC, {"/usr/bin/qemu-nbd", "--list", "--object",
                              "tls-creds-x509,id=t0,endpoint=client,dir=" + c_->host(kC).root +
                                  "/etc/talvenor/nbd/client",
                              "--tls-creds", "t0", "-b", c_->host(kA).addr, "-p",
                              std::to_string(port)},
                         &out),
              0)
        << out;
    EXPECT_EQ(out.find(name_b), std::string::npos) << out;
  }

  // C uses another disk meanwhile (its own daemon, its own port).
  std::string disk_c;
  const std::string id_c = MakeGuest(kC, &disk_c);
  ASSERT_EQ(c_->RunIn(kC, [&] { return UlvoQXC::DiskExportRequest(id_c, {disk_c}) == 0 ? 0 : 2; }),
            0)
      << c_->LogContents(kA);
  const int port_c = ExportPort(disk_c);
  const std::string name_c = ExportName(disk_c, kC);
  EXPECT_NE(port_c, port);
  auto daemon_json = [&](int host) {
    return c_->host(kA).root + "/run/talvenor/diskexport/" +
           UlvoQXC::ExportDaemons::HostNodeName(c_->host(host).host_id) + ".json";
  };
  Json::Value described_c;
  ASSERT_TRUE(talvenor::JsonParse(ReadFile(daemon_json(kC)), &described_c));

  // The service killed and started again: its storage daemon served on
  // meanwhile and is taken over, same process, same port.
  const std::string node_json = daemon_json(kB);
  Json::Value described;
  ASSERT_TRUE(talvenor::JsonParse(ReadFile(node_json), &described)) << node_json;
  const pid_t daemon_pid = static_cast<pid_t>(described["pid"].asInt64());
  ASSERT_EQ(c_->RunIn(kA, [] {
              return kill(UlvoQXC::QXCServicePid(UlvoQXC::kDiskExportService), SIGKILL) == 0 ? 0
                                                                                           : 1;
            }),
            0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(kill(daemon_pid, 0), 0) << "the storage daemon ended with its manager";
  ASSERT_TRUE(ServeDisks(true));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(kill(daemon_pid, 0), 0);
  EXPECT_EQ(ExportPort(disk), port);
  {
    std::string out;
    EXPECT_EQ(ExportName(disk, kB), name_b);
    EXPECT_TRUE(ExportIo(kB, c_->host(kB).root + "/etc/talvenor/nbd/client", name_b, port,
                         "read 0 512", &out))
        << out << c_->LogContents(kA);
  }

  // B leaves the cluster as far as the exports go: its request is
  // withdrawn and A ends the export, which then admits nobody.
  ASSERT_EQ(c_->RunIn(kA, [&] {
              return UlvoQXC::DiskExportForgetHost(c_->host(kB).host_id) == 0 ? 0 : 1;
            }),
            0);
  EXPECT_TRUE(GetRecord(*c_, kA, DB::DashCate::vDisk, disk, "export_want").isNull());
  bool gone = false;
  for (int i = 0; i < 60 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    gone = ExportPort(disk) == 0;
  }
  EXPECT_TRUE(gone);
  std::string out;
  EXPECT_FALSE(
      ExportIo(kB, c_->host(kB).root + "/etc/talvenor/nbd/client", name_b, port, "read 0 512", &out))
      << out;
  // B's daemon ended with it; C's served on untouched: the same process,
  // port and export name.
  EXPECT_FALSE(fs::exists(node_json));
  Json::Value still_c;
  ASSERT_TRUE(talvenor::JsonParse(ReadFile(daemon_json(kC)), &still_c));
  EXPECT_EQ(still_c["pid"], described_c["pid"]);
  EXPECT_EQ(ExportPort(disk_c), port_c);
  EXPECT_EQ(ExportName(disk_c, kC), name_c);
  EXPECT_TRUE(ExportIo(kC, c_->host(kC).root + "/etc/talvenor/nbd/client", name_c, port_c,
                       "read 0 512", &out))
      << out;
  ASSERT_EQ(c_->RunIn(kC, [&] {
              UlvoQXC::DiskExportRelease({disk_c});
              return 0;
            }),
            0);
  fs::remove_all(tmp);
}

// A hand-over (the record names another host, as HA recovery writes it)
// while the old host's QEMU still runs: A removes the old host's export,
// and with it that QEMU's connection, before it announces the export to
// the new host, and the old host's identity no longer opens it; the new
// host's does. B reaches A from another address of its own than its Host
// record names (a second address, as a second NIC would give it): the
// cut does not depend on where the connection comes from.
TEST_F(GuestNetDisk, AHandOverCutsTheOldHostOffTheExport) {
  const std::string second = "198.51.100.111";
  ASSERT_NE(second, c_->host(kB).addr);
  std::string out;
  ASSERT_EQ(c_->ExecIn(kB, {"/usr/sbin/ip", "addr", "add", second + "/24", "dev", "eth0"}, &out), 0)
      << out;
  ASSERT_EQ(c_->ExecIn(kB, {"/usr/sbin/ip", "route", "add", c_->host(kA).addr + "/32", "dev",
                            "eth0", "src", second},
                       &out),
            0)
      << out;
  struct Undo {
    std::string a, second;
    ~Undo() {
      c_->ExecIn(kB, {"/usr/sbin/ip", "route", "del", a + "/32"});
      c_->ExecIn(kB, {"/usr/sbin/ip", "addr", "del", second + "/24", "dev", "eth0"});
    }
  } undo{c_->host(kA).addr, second};

  std::string disk;
  const std::string id = MakeGuest(kB, &disk);
  ASSERT_FALSE(id.empty());
  const std::string file_a = DiskFile(*c_, kA, kRepo, disk);
  CallResult r = G(kB, "poweron", GuestIdParam(id));
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(kB);
  const Marker first = WaitMarker(file_a, [](const Marker& m) { return m.n >= 2; });
  ASSERT_TRUE(first.ok) << Diagnostics(kB, id);
  const int port = ExportPort(disk);
  ASSERT_GT(port, 0);
  const std::string name_b = ExportName(disk, kB);
  ASSERT_FALSE(name_b.empty());
  // B's connection to the export does come from the other address.
  ASSERT_EQ(c_->ExecIn(kB, {"/usr/bin/ss", "-H", "-t", "-n", "state", "established", "dst",
                            c_->host(kA).addr, "dport", "=", ":" + std::to_string(port)},
                       &out),
            0);
  EXPECT_NE(out.find(second + ":"), std::string::npos) << out;

  // The record goes to C, stopped, while B's QEMU runs on.
  ASSERT_TRUE(EditStoreRecord(*c_, kA, DB::DashCate::Guest, id, [&](Json::Value& o) {
    o["host_id"] = c_->host(kC).host_id;
    o["state"] = 0;
  }));
  // C asks as its start would: its request is answered only once B is out.
  ASSERT_EQ(c_->RunIn(kC, [&] {
              if (!ClientIdentityWrite()) return 1;
              return UlvoQXC::DiskExportRequest(id, {disk}) == 0 ? 0 : 2;
            }),
            0)
      << c_->LogContents(kA);
  Json::Value ready = GetRecord(*c_, kA, DB::DashCate::vDisk, disk, "export_ready");
  ASSERT_EQ(ready["clients"].size(), 1u) << ready;
  EXPECT_EQ(ready["clients"][0].asString(), c_->host(kC).host_id) << ready;
  const std::string name_c = ExportName(disk, kC);
  EXPECT_FALSE(name_c.empty());
  EXPECT_NE(name_c, name_b);
  // B's QEMU is still there, paused by the lost disk once it wrote, and not
  // resumed: its record names C.
  EXPECT_EQ(Virsh(kB, {"domstate", id}).find("shut off"), std::string::npos);
  // B's guest writes no more: its marker stands still.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const Marker cut = ReadMarker(file_a);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const Marker later = ReadMarker(file_a);
  EXPECT_EQ(later.boot, cut.boot);
  EXPECT_EQ(later.n, cut.n) << "the old host still writes" << Diagnostics(kB, id);
  // Neither B's old export nor C's, with B's identity.
  for (const std::string& name : {name_b, name_c})
    EXPECT_FALSE(ExportIo(kB, c_->host(kB).root + "/etc/talvenor/nbd/client", name,
                          ready["port"].asInt(), "read 0 512", &out))
        << name << ": " << out;
  EXPECT_TRUE(ExportIo(kC, c_->host(kC).root + "/etc/talvenor/nbd/client", name_c,
                       ready["port"].asInt(), "read 0 512", &out))
      << out;

  Virsh(kB, {"destroy", id});
  ASSERT_EQ(c_->RunIn(kC, [&] {
              UlvoQXC::DiskExportRelease({disk});
              return 0;
            }),
            0);
}

// The export out of reach for a while (A resets every connection to its
// port) while the guest on B writes: the guest pauses on the I/O error,
// stays paused while the port refuses, and runs on by itself once the port
// answers again; the guest saw no failed write and did not boot again. The
// same when the export's processes on A are killed for 20 s and the host's
// supervisor brings them back.
TEST_F(GuestNetDisk, AGuestPausesWhileItsExportIsAwayAndRunsOnAfter) {
  std::string disk;
  const std::string id = MakeGuest(kB, &disk);
  ASSERT_FALSE(id.empty());
  const std::string file_a = DiskFile(*c_, kA, kRepo, disk);
  // Another disk's export, asked for by C as a load does, holds the first
  // port meanwhile (C's daemon; it ends before the export's processes die
  // below).
  std::string other;
  const std::string other_guest = MakeGuest(kC, &other);
  ASSERT_EQ(c_->RunIn(kC, [&] {
              if (!UlvoQXC::ClusterCaHostCertReady() || !ClientIdentityWrite())
                return 1;
              return UlvoQXC::DiskExportRequest(other_guest, {other}) == 0 ? 0 : 2;
            }),
            0)
      << c_->LogContents(kA);
  CallResult r = G(kB, "poweron", GuestIdParam(id));
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(kB);
  const std::string xml = Virsh(kB, {"dumpxml", id});
  EXPECT_NE(xml.find("error_policy='stop' rerror_policy='stop'"), std::string::npos) << xml;
  const Marker first = WaitMarker(file_a, [](const Marker& m) { return m.n >= 3; });
  ASSERT_TRUE(first.ok) << Diagnostics(kB, id);
  const int port = ExportPort(disk);
  ASSERT_GT(port, 0);

  const std::string rules = c_->host(kA).root + "/tmp/netdisk-cut.nft";
  fs::create_directories(fs::path(rules).parent_path());
  {
    std::ofstream f(rules);
    f << "table inet tvnetdisk {\n  chain in {\n    type filter hook input priority 0;\n"
      << "    tcp dport " << port << " reject with tcp reset\n  }\n}\n";
  }
  std::string out;
  ASSERT_EQ(c_->ExecIn(kA, {"/usr/sbin/nft", "-f", rules}, &out), 0) << out;
  const auto cut = std::chrono::steady_clock::now();
  std::string state;
  for (int i = 0; i < 40 && state.find("paused") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    state = Virsh(kB, {"domstate", id, "--reason"});
  }
  EXPECT_NE(state.find("paused (I/O error)"), std::string::npos) << state << Diagnostics(kB, id);
  // Still paused after several rounds of the resumer while the port refuses.
  std::this_thread::sleep_until(cut + std::chrono::seconds(12));
  state = Virsh(kB, {"domstate", id, "--reason"});
  EXPECT_NE(state.find("paused (I/O error)"), std::string::npos) << state;
  const Marker during = ReadMarker(file_a);
  ASSERT_EQ(c_->ExecIn(kA, {"/usr/sbin/nft", "delete", "table", "inet", "tvnetdisk"}, &out), 0)
      << out;

  const Marker after = WaitMarker(file_a, [&](const Marker& m) {
    return m.boot == first.boot && m.n > during.n + 5;
  }, 60);
  EXPECT_EQ(after.boot, first.boot) << "the guest booted again" << Diagnostics(kB, id);
  EXPECT_EQ(after.err, 0u) << "a write failed inside the guest";
  EXPECT_TRUE(Running(kB, id));
  EXPECT_NE(c_->LogContents(kB).find("resumed: its disk exports answer"), std::string::npos)
      << c_->LogContents(kB);

  // Then the export's processes die on A for 20 s: its supervisor held off
  // (stopped, else it starts the service again at once), the disk export
  // service and B's storage daemon killed, after C's daemon ended with the
  // other disk's export and left its lower port free. The guest pauses on the
  // I/O error and stays paused; once the supervisor runs on, the product
  // brings the export back by itself, on the port the guest's domain
  // names, and the guest runs on: the same boot, no failed write, every
  // count written before in place.
  ASSERT_LT(ExportPort(other), port);
  ASSERT_EQ(c_->RunIn(kC, [&] {
              UlvoQXC::DiskExportRelease({other});
              return 0;
            }),
            0);
  for (int i = 0; i < 40 && ExportPort(other) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  ASSERT_EQ(ExportPort(other), 0);
  const int supervisor = HostServicePid(*c_, kA, "ulvoqxcd");
  const int service = HostServicePid(*c_, kA, UlvoQXC::kDiskExportService);
  Json::Value described;
  ASSERT_TRUE(talvenor::JsonParse(
      ReadFile(c_->host(kA).root + "/run/talvenor/diskexport/" +
               UlvoQXC::ExportDaemons::HostNodeName(c_->host(kB).host_id) + ".json"),
      &described));
  const pid_t daemon = static_cast<pid_t>(described["pid"].asInt64());
  ASSERT_GT(supervisor, 0);
  ASSERT_GT(service, 0);
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(described["port"].asInt(), port);
  ASSERT_EQ(kill(supervisor, SIGSTOP), 0);
  const Marker before_kill = ReadMarker(file_a);
  const bool killed = kill(service, SIGKILL) == 0 && kill(daemon, SIGKILL) == 0;
  const auto death = std::chrono::steady_clock::now();
  state.clear();
  for (int i = 0; killed && i < 40 && state.find("paused") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    state = Virsh(kB, {"domstate", id, "--reason"});
  }
  EXPECT_NE(state.find("paused (I/O error)"), std::string::npos) << state << Diagnostics(kB, id);
  std::this_thread::sleep_until(death + std::chrono::seconds(20));
  state = Virsh(kB, {"domstate", id, "--reason"});
  const Marker dead = ReadMarker(file_a);
  kill(supervisor, SIGCONT);
  ASSERT_TRUE(killed);
  EXPECT_NE(state.find("paused (I/O error)"), std::string::npos) << state;
  EXPECT_EQ(dead.boot, first.boot);
  EXPECT_GE(dead.n, before_kill.n);

  const Marker revived = WaitMarker(file_a, [&](const Marker& m) {
    return m.boot == first.boot && m.n > dead.n + 5;
  }, 90);
  EXPECT_GT(revived.n, dead.n + 5) << "the guest did not run on" << Diagnostics(kB, id)
                                   << Virsh(kB, {"domstate", id, "--reason"})
                                   << Virsh(kB, {"dumpxml", id})
                                   << GetRecord(*c_, kA, DB::DashCate::vDisk, disk, "export_ready");
  EXPECT_EQ(revived.boot, first.boot) << "the guest booted again";
  EXPECT_EQ(revived.err, 0u) << "a write failed inside the guest";
  EXPECT_TRUE(Running(kB, id));
  EXPECT_GT(HostServicePid(*c_, kA, UlvoQXC::kDiskExportService), 0);
  EXPECT_EQ(ExportPort(disk), port);
  CountedInPlace(file_a, first.boot);
  EXPECT_TRUE(G(kB, "poweroff", GuestIdParam(id)).success());
}

// A's export service starts with a watch of the store that hears nothing
// (every stream of it deaf, through A's failure switch, as a stuck member
// or a dead connection would leave it): its copy of the records is given
// up at each silence and read again, so the first power-on at B still
// gets its export and the guest runs and writes.
TEST_F(GuestNetDisk, AnExportServiceWhoseWatchHearsNothingStillExports) {
  Json::Value faults;
  faults["EtcdWatchDeaf"]["after"] = 0;
  faults["EtcdWatchDeaf"]["result"] = 0;
  WriteFaults(*c_, kA, faults);
  struct Heal {
    ~Heal() {
      ClearFaults(*c_, kA);
      ServeDisks(false);
      ServeDisks(true);
    }
  } heal;
  ASSERT_TRUE(ServeDisks(false));
  ASSERT_TRUE(ServeDisks(true));
  std::string disk;
  const std::string id = MakeGuest(kB, &disk);
  ASSERT_FALSE(id.empty());
  const std::string file_a = DiskFile(*c_, kA, kRepo, disk);
  CallResult r = G(kB, "poweron", GuestIdParam(id));
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(kB) << Diagnostics(kB, id);
  EXPECT_TRUE(Running(kB, id));
  const Marker first = WaitMarker(file_a, [](const Marker& m) { return m.n >= 3; });
  EXPECT_TRUE(first.ok) << Diagnostics(kB, id);
  EXPECT_TRUE(LogsHave(kA, "said nothing for")) << "the watch was not deaf";
  EXPECT_TRUE(G(kB, "poweroff", GuestIdParam(id)).success());
}

// Without the repository host's export a guest elsewhere does not start;
// once served it does, and takes a further disk of A's repository live.
TEST_F(GuestNetDisk, PowerOnRefusedWhileTheRepositoryHostServesNothing) {
  std::string disk;
  const std::string id = MakeGuest(kC, &disk);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(ServeDisks(false));
  CallResult r = G(kC, "poweron", GuestIdParam(id));
  EXPECT_EQ(r.error_code(), 904) << r.raw;
  EXPECT_FALSE(Running(kC, id));
  EXPECT_EQ(Record(DB::DashCate::Guest, id)["state"].asInt(), 0);
  ASSERT_TRUE(ServeDisks(true));
  r = G(kC, "poweron", GuestIdParam(id));
  EXPECT_TRUE(r.success()) << r.raw << c_->LogContents(kC);
  EXPECT_TRUE(Running(kC, id));

  // A second disk, made in A's repository, plugged into the guest on C.
  Json::Value made;
  ASSERT_TRUE(c_->RunInJson(
      kA,
      [&] {
        std::string nid;
        if (UlvoQXC::vDiskCreate(kRepo, id, 0, 1, 1, 16ull << 20, false, 0, false, false, nid) != 0)
          return Json::Value();
        return Json::Value(nid);
      },
      &made));
  ASSERT_TRUE(made.isString()) << made;
  const std::string disk2 = made.asString();
  EXPECT_EQ(c_->RunIn(kC, [&] { return UlvoQXC::vgInstDiskHotplug(id, {disk2}); }), 0)
      << c_->LogContents(kC);
  EXPECT_NE(Virsh(kC, {"dumpxml", id}).find("protocol='nbd' name='" + disk2 + "'"),
            std::string::npos)
      << Virsh(kC, {"dumpxml", id});
  EXPECT_FALSE(FileUnderRoot(kC, disk2 + ".qcow2"));

  // The disk grows while its guest writes from C, edited there as a
  // person edits it: the guest sees the new size and writes on without a
  // failure.
  const std::string file_a = DiskFile(*c_, kA, kRepo, disk);
  const unsigned long long size = Record(DB::DashCate::vDisk, disk)["size"].asUInt64();
  ASSERT_GT(size, 0u);
  const Marker before = WaitMarker(file_a, [&](const Marker& m) { return m.size == size; });
  ASSERT_TRUE(before.ok) << Diagnostics(kC, id);
  Json::Value edit = GuestIdParam(id);
  Json::Value e;
  e["vdisk_id"] = disk;
  e["is_vdisk_size_edit"] = true;
  e["vdisk_size"] = static_cast<Json::UInt>((size >> 20) + 16);
  edit["vdisks_edit"].append(e);
  r = G(kC, "set", edit);
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(kC) << c_->LogContents(kA);
  EXPECT_EQ(Record(DB::DashCate::vDisk, disk)["size"].asUInt64(), size + (16ull << 20));
  const Marker grown = WaitMarker(file_a, [&](const Marker& m) {
    return m.size == size + (16ull << 20) && m.n > before.n + 3;
  });
  EXPECT_EQ(grown.size, size + (16ull << 20)) << Diagnostics(kC, id);
  EXPECT_EQ(grown.err, 0u) << "the guest saw failed writes";
  EXPECT_TRUE(Running(kC, id));
  EXPECT_TRUE(G(kC, "poweroff", GuestIdParam(id)).success());
  EXPECT_EQ(ImageVirtualSize(*c_, kA, file_a), size + (16ull << 20));
}

// A raw disk (kept as an imported raw image is: its bytes in the disk's
// file, recorded raw) grows live under its guest on C, edited there as a
// person edits it: A grows the file and its export serves the new size,
// C's QEMU connects again and takes it. The guest sees the new size, reads
// the disk's new end and writes on without a failure.
TEST_F(GuestNetDisk, ARawDiskGrowsLiveUnderItsGuestOnAnotherHost) {
  std::string disk;
  const std::string id = MakeGuest(kC, &disk);
  ASSERT_FALSE(id.empty());
  const std::string file_a = DiskFile(*c_, kA, kRepo, disk);
  const unsigned long long size = Record(DB::DashCate::vDisk, disk)["size"].asUInt64();
  ASSERT_GT(size, 0u);
  std::string out;
  ASSERT_EQ(c_->ExecIn(kA, {"/usr/bin/qemu-img", "convert", "-f", "qcow2", "-O", "raw", file_a,
                            file_a + ".raw"},
                       &out),
            0)
      << out;
  // The bytes into the disk's own file (its owner and mode kept).
  fs::copy_file(file_a + ".raw", file_a, fs::copy_options::overwrite_existing);
  fs::remove(file_a + ".raw");
  ASSERT_EQ(fs::file_size(file_a), size);
  ASSERT_TRUE(EditStoreRecord(*c_, kA, DB::DashCate::vDisk, disk, [](Json::Value& o) {
    o["file_format"] = "raw";
    o["format"] = 1;
  }));
  CallResult r = G(kC, "poweron", GuestIdParam(id));
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(kC) << Diagnostics(kC, id);
  const Marker before = WaitMarker(
      file_a, [&](const Marker& m) { return m.size == size && m.end == size && m.n >= 3; }, 120,
      "raw");
  ASSERT_TRUE(before.ok) << Diagnostics(kC, id);

  const unsigned long long grown_size = size + (16ull << 20);
  Json::Value edit = GuestIdParam(id);
  Json::Value e;
  e["vdisk_id"] = disk;
  e["is_vdisk_size_edit"] = true;
  e["vdisk_size"] = static_cast<Json::UInt>(grown_size >> 20);
  edit["vdisks_edit"].append(e);
  r = G(kC, "set", edit);
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(kC) << c_->LogContents(kA);
  EXPECT_EQ(Record(DB::DashCate::vDisk, disk)["size"].asUInt64(), grown_size);
  EXPECT_EQ(fs::file_size(file_a), grown_size);
  const Marker grown = WaitMarker(
      file_a,
      [&](const Marker& m) {
        return m.size == grown_size && m.end == grown_size && m.n > before.n + 3;
      },
      120, "raw");
  EXPECT_EQ(grown.size, grown_size) << Diagnostics(kC, id);
  EXPECT_EQ(grown.end, grown_size) << "the guest did not read its disk's new end";
  EXPECT_EQ(grown.boot, before.boot) << "the guest booted again";
  EXPECT_EQ(grown.err, 0u) << "the guest saw failed writes";
  EXPECT_TRUE(Running(kC, id));
  EXPECT_TRUE(G(kC, "poweroff", GuestIdParam(id)).success());
  EXPECT_EQ(fs::file_size(file_a), grown_size);
}

// A raw disk whose guest wrote a qcow2 header (of a 1 PiB image) at its
// start: its format is its record's, so the file keeps its size and the
// export serves its bytes as they are, at that size.
TEST_F(GuestNetDisk, ARawDiskThatLooksLikeQcow2IsServedRawAtItsOwnSize) {
  std::string disk;
  const std::string id = MakeGuest(kB, &disk);
  ASSERT_FALSE(id.empty());
  const std::string file = DiskFile(*c_, kA, kRepo, disk);
  constexpr uint64_t kSize = 4ull << 20;
  std::string header(32, '\0');
  header.replace(0, 4, "QFI\xfb");
  header[7] = 3;    // version 3
  header[23] = 16;  // 64 KiB clusters
  header[25] = 4;   // virtual size 2^50, big-endian
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(header.data(), static_cast<std::streamsize>(header.size()));
  }
  fs::resize_file(file, kSize);
  ASSERT_TRUE(EditStoreRecord(*c_, kA, DB::DashCate::vDisk, disk, [&](Json::Value& o) {
    o["file_format"] = "raw";
    o["size"] = static_cast<Json::UInt64>(kSize);
  }));
  ASSERT_EQ(c_->RunIn(kB, [&] {
              if (!UlvoQXC::ClusterCaHostCertReady() || !ClientIdentityWrite())
                return 1;
              if (UlvoQXC::vDiskImageFormat(disk) != "raw") return 2;
              return UlvoQXC::DiskExportRequest(id, {disk}) == 0 ? 0 : 3;
            }),
            0)
      << c_->LogContents(kB) << c_->LogContents(kA);
  EXPECT_EQ(fs::file_size(file), kSize) << "the disk's file grew";

  // Read back through B's export with B's cluster certificate.
  const std::string name_b = ExportName(disk, kB);
  ASSERT_FALSE(name_b.empty());
  const std::string opts = "driver=nbd,server.type=inet,server.host=" + c_->host(kA).addr +
                           ",server.port=" + std::to_string(ExportPort(disk)) +
                           ",export=" + name_b + ",tls-creds=tls0";
  const std::string tls = "tls-creds-x509,id=tls0,endpoint=client,dir=" + c_->host(kB).root +
                          "/etc/talvenor/nbd/client";
  std::string out;
  ASSERT_EQ(c_->ExecIn(kB, {"/usr/bin/qemu-img", "info", "-U", "--output=json", "--object", tls,
                            "--image-opts", opts},
                       &out),
            0)
      << out;
  Json::Value info;
  ASSERT_TRUE(talvenor::JsonParse(out.substr(std::min(out.find('{'), out.size())), &info)) << out;
  EXPECT_EQ(info["virtual-size"].asUInt64(), kSize) << out;
  ASSERT_EQ(c_->ExecIn(kB, {"/usr/bin/qemu-io", "-r", "--object", tls, "--image-opts", opts, "-c",
                            "read -v 0 32"},
                       &out),
            0)
      << out;
  EXPECT_NE(out.find("51 46 49 fb 00 00 00 03"), std::string::npos) << out;
  EXPECT_EQ(fs::file_size(file), kSize);

  ASSERT_EQ(c_->RunIn(kB, [&] {
              UlvoQXC::DiskExportRelease({disk});
              return 0;
            }),
            0);
}

// A qcow2 disk whose guest rewrote its image's header to claim 1 PiB (it
// can, through the export): the file gets room for the recorded size
// only.
TEST_F(GuestNetDisk, AQcow2HeaderClaimingAPebibyteLeavesTheFileAtItsRecordedSize) {
  std::string disk;
  const std::string id = MakeGuest(kB, &disk);
  ASSERT_FALSE(id.empty());
  const std::string file = DiskFile(*c_, kA, kRepo, disk);
  const uint64_t recorded = Record(DB::DashCate::vDisk, disk)["size"].asUInt64();
  ASSERT_GT(recorded, 0u);
  const uint64_t before = fs::file_size(file);
  {
    std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
    char magic[4] = {};
    f.read(magic, 4);
    ASSERT_EQ(std::string(magic, 4), std::string("QFI\xfb", 4)) << "a qcow2 image";
    const char size[8] = {0, 4, 0, 0, 0, 0, 0, 0};  // 2^50, big-endian
    f.seekp(24);
    f.write(size, sizeof(size));
  }
  ASSERT_EQ(c_->RunIn(kB, [&] {
              if (!UlvoQXC::ClusterCaHostCertReady() || !ClientIdentityWrite()) return 1;
              return UlvoQXC::DiskExportRequest(id, {disk}) == 0 ? 0 : 3;
            }),
            0)
      << c_->LogContents(kB) << c_->LogContents(kA);
  // Room for the recorded size and its tables, rounded up to 1 MiB.
  const uint64_t mib = 1ull << 20;
  const uint64_t room = (recorded + recorded / 16 + 32 * mib + mib - 1) / mib * mib;
  EXPECT_EQ(fs::file_size(file), std::max(before, room)) << "recorded " << recorded;
  ASSERT_EQ(c_->RunIn(kB, [&] {
              UlvoQXC::DiskExportRelease({disk});
              return 0;
            }),
            0);
}

// The driver of a disk that moves between file and export gets the error
// policies of its kind, whatever it carried; the resumer finds the exports
// a domain opens, in either quoting.
TEST(NetDiskXml, DriverPoliciesAndExportsOfADomain) {
  EXPECT_EQ(UlvoQXC::DiskDriverXml("qcow2", true),
            "<driver name='qemu' type='qcow2' error_policy='stop' rerror_policy='stop'/>");
  EXPECT_EQ(UlvoQXC::DiskDriverXml("raw", false), "<driver name='qemu' type='raw'/>");
  struct Case {
    const char* what;
    std::string el;
    bool network;
    bool fits;
    std::string want;
    bool local = false;
  };
  const std::vector<Case> cases = {
      {"file to export", "<disk type='file'><driver name='qemu' type='qcow2'/><source/></disk>",
       true, true,
       "<disk type='file'><driver name='qemu' type='qcow2' error_policy='stop' "
       "rerror_policy='stop'/><source/></disk>"},
      {"export to file",
       "<disk><driver name='qemu' type='raw' error_policy='stop' rerror_policy='stop' "
       "cache='none'/></disk>",
       false, true, "<disk><driver name='qemu' type='raw' cache='none'/></disk>"},
      {"other policies replaced",
       "<disk><driver name='qemu' error_policy='report' rerror_policy=\"ignore\"></driver></disk>",
       true, true,
       "<disk><driver name='qemu' error_policy='stop' rerror_policy='stop'></driver></disk>"},
      {"no driver", "<disk><source/></disk>", true, false, "<disk><source/></disk>"},
      {"export to loop device",
       "<disk type='network'><driver name='qemu' type='qcow2' error_policy='stop' "
       "rerror_policy='stop'/></disk>",
       false, true,
       "<disk type='network'><driver name='qemu' type='qcow2' cache='none' io='native'/></disk>",
       true},
      {"loop device to export",
       "<disk><driver name='qemu' type='qcow2' cache='none' io='native'/></disk>", true, true,
       "<disk><driver name='qemu' type='qcow2' error_policy='stop' rerror_policy='stop'/></disk>"},
      {"loop device again", "<disk><driver name='qemu' cache='writeback' io='threads'/></disk>",
       false, true, "<disk><driver name='qemu' cache='none' io='native'/></disk>", true},
  };
  EXPECT_EQ(UlvoQXC::DiskDriverLocalXml("raw"),
            "<driver name='qemu' type='raw' cache='none' io='native'/>");
  EXPECT_EQ(UlvoQXC::DiskLocalSourceXml("/r/run/talvenor/localdisk/d'1"),
            "<source dev='/r/run/talvenor/localdisk/d&apos;1'/>");
  for (const Case& k : cases) {
    std::string el = k.el;
    EXPECT_EQ(UlvoQXC::DiskDriverPolicyFit(&el, k.network, k.local), k.fits) << k.what;
    EXPECT_EQ(el, k.want) << k.what;
  }
  const std::string dom =
      "<domain><devices>"
      "<disk type='network' device='disk'><driver name='qemu'/><source protocol='nbd' "
      "name='d1' tls='yes'><host name='10.0.0.1' port='10809'/></source></disk>"
      "<disk type='file' device='disk'><source file='/v/d2.qcow2'/></disk>"
      "<disk type=\"network\"><source protocol=\"nbd\" name=\"d3\"/></disk>"
      "<disk type='network' device='cdrom'><source protocol='http' name='iso'/></disk>"
      "<disk type='network' device='disk'>" +
      UlvoQXC::DiskExportSourceXml("d4", "/r/run/talvenor/nbdsock/g/nbd.sock") +
      "</disk></devices></domain>";
  EXPECT_EQ(UlvoQXC::GuestResumeExports(dom), (std::vector<std::string>{"d1", "d3", "d4"}));
  const auto sources = UlvoQXC::GuestNbdSources(dom);
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0].port, 10809);
  EXPECT_EQ(sources[1].port, 0);
  EXPECT_EQ(sources[2].port, 0);
  EXPECT_EQ(sources[2].socket, "/r/run/talvenor/nbdsock/g/nbd.sock");
  EXPECT_TRUE(sources[0].socket.empty());
  EXPECT_TRUE(UlvoQXC::GuestResumeExports("<domain/>").empty());

  // The disks of this host a paused guest waits for: its writable file and
  // block disks, not its CD-ROMs, read-only disks or exports.
  const std::string local =
      "<domain><devices>"
      "<disk type='block' device='disk'><driver name='qemu' type='qcow2' cache='none'/>"
      "<source dev='/r/run/talvenor/localdisk/d1'/><target dev='vda' bus='virtio'/></disk>"
      "<disk type=\"file\" device=\"disk\"><source file=\"/v/d2.qcow2\"/>"
      "<target dev=\"vdb\"/></disk>"
      "<disk type='file' device='cdrom'><source file='/v/i.iso'/><target dev='sda'/>"
      "<readonly/></disk>"
      "<disk type='file' device='disk'><source file='/v/ro.raw'/><target dev='vdc'/>"
      "<readonly/></disk>"
      "<disk type='network' device='disk'><source protocol='nbd' name='d3'/>"
      "<target dev='vdd'/></disk></devices></domain>";
  const auto locals = UlvoQXC::GuestLocalSources(local);
  ASSERT_EQ(locals.size(), 2u);
  EXPECT_TRUE(locals[0].block);
  EXPECT_EQ(locals[0].path, "/r/run/talvenor/localdisk/d1");
  EXPECT_EQ(locals[0].target, "vda");
  EXPECT_FALSE(locals[1].block);
  EXPECT_EQ(locals[1].path, "/v/d2.qcow2");
  EXPECT_EQ(locals[1].target, "vdb");
  // A file that is there takes writes again; one that is gone, or a link
  // to no device, holds its guest and says so.
  char dir[] = "/tmp/tvpause-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string there = std::string(dir) + "/disk.qcow2";
  std::ofstream(there) << "x";
  std::string why;
  EXPECT_TRUE(UlvoQXC::LocalSourceReady({"vda", there, false}, true, &why)) << why;
  EXPECT_FALSE(UlvoQXC::LocalSourceReady({"vda", there + ".gone", false}, false, &why));
  EXPECT_NE(why.find("disk [vda]"), std::string::npos) << why;
  fs::create_symlink("/dev/loop-none", std::string(dir) + "/link");
  EXPECT_FALSE(UlvoQXC::LocalSourceReady({"vdb", std::string(dir) + "/link", true}, false, &why));
  EXPECT_NE(why.find("is gone"), std::string::npos) << why;
  fs::remove_all(dir);
  // The words of a pause: want of room first.
  using F = UlvoQXC::DiskFault;
  EXPECT_EQ(UlvoQXC::PauseReason({{"vda", F::kOther}, {"vdb", F::kNoSpace}}),
            "no space left on the repository's volume");
  EXPECT_EQ(UlvoQXC::PauseReason({{"vda", F::kOther}}), "an I/O error of disk [vda]");
  EXPECT_EQ(UlvoQXC::PauseReason({}), "a disk I/O error");
  // A record says paused only for the instance the reason was written for.
  struct Rec {
    const char* what;
    int state;
    const char* gen;
    const char* pause_gen;
    const char* want;
  };
  for (const Rec& k : std::vector<Rec>{
           {"this instance", 1, "g2", "g2", "no room"},
           {"an earlier instance", 1, "g3", "g2", ""},
           {"recorded off", 0, "g2", "g2", ""},
           {"no reason", 1, "g2", nullptr, ""},
       }) {
    Json::Value rec;
    rec["state"] = k.state;
    rec["instance_gen"] = k.gen;
    if (k.pause_gen) {
      rec["pause_reason"] = "no room";
      rec["pause_gen"] = k.pause_gen;
    }
    EXPECT_EQ(UlvoQXC::GuestRecordPauseReason(rec), k.want) << k.what;
  }
}

// A load on a host outside the repository's is that host's admission to
// the export: B reads the disk through it with its export identity, and
// the disk counts as attached on A; C cannot load it meanwhile (one
// writer). The unload withdraws it (A stops serving B); A's detach ends a
// load as well. A guest running on B keeps its disk attached on A.
TEST_F(GuestNetDisk, ALoadElsewhereIsAnAdmissionToTheExport) {
  std::string disk;
  const std::string id = MakeGuest(kB, &disk);
  ASSERT_FALSE(id.empty());
  auto vdisk = [&](int host, const std::string& method) {
    Json::Value p;
    p["vdisk_id"] = disk;
    return c_->Call(host, "ULVO.QXC.VDisk", 1, method, p, Auth::kAdmin, 120);
  };
  auto attached = [&] {
    return c_->RunIn(kA, [&] {
      Json::Value d;
      if (UlvoQXC::DB::Dashboard(UlvoQXC::DB::DashCate::vDisk, disk).Get(d, "object") != 0) return 2;
      d["vdisk_id"] = disk;
      return UlvoQXC::IsvDiskAttached(d) ? 1 : 0;
    });
  };
  auto wait_attached = [&](int want) {
    for (int i = 0; i < 40 && attached() != want; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return attached();
  };
  const std::string nbd_b = c_->host(kB).root + "/etc/talvenor/nbd/client";
  EXPECT_EQ(attached(), 0);

  CallResult r = vdisk(kB, "load");
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(kB) << c_->LogContents(kA);
  Json::Value ready = GetRecord(*c_, kA, DB::DashCate::vDisk, disk, "export_ready");
  ASSERT_EQ(ready["clients"].size(), 1u) << ready;
  EXPECT_EQ(ready["clients"][0].asString(), c_->host(kB).host_id);
  const int port = ready["port"].asInt();
  const std::string name_b = ExportName(disk, kB);
  std::string out;
  ASSERT_EQ(c_->ExecIn(kB, {"/usr/bin/qemu-img", "info", "-U", "--output=json", "--object",
                            "tls-creds-x509,id=tls0,endpoint=client,dir=" + nbd_b, "--image-opts",
                            "driver=qcow2,file.driver=nbd,file.server.type=inet,file.server.host=" +
                                c_->host(kA).addr + ",file.server.port=" + std::to_string(port) +
                                ",file.export=" + name_b + ",file.tls-creds=tls0"},
                       &out),
            0)
      << out;
  Json::Value info;
  ASSERT_TRUE(talvenor::JsonParse(out.substr(std::min(out.find('{'), out.size())), &info)) << out;
  EXPECT_EQ(info["virtual-size"].asUInt64(), 32ull << 20) << out;
  EXPECT_EQ(attached(), 1);
  // B's check of its loads finds this one admitted.
  EXPECT_TRUE(c_->Call(kB, "ULVO.QXC.Cluster.Member", 1, "update_storage_key",
                       Json::Value(Json::objectValue), Auth::kAdmin, 60)
                  .success());
  // One writer: C is refused while B holds it.
  EXPECT_EQ(vdisk(kC, "load").error_code(), 602);
  EXPECT_EQ(GetRecord(*c_, kA, DB::DashCate::vDisk, disk, "export_want")["host"].asString(),
            c_->host(kB).host_id);

  ASSERT_TRUE(vdisk(kB, "unload").success());
  EXPECT_TRUE(GetRecord(*c_, kA, DB::DashCate::vDisk, disk, "export_want").isNull());
  EXPECT_EQ(wait_attached(0), 0);
  EXPECT_FALSE(ExportIo(kB, nbd_b, name_b, port, "read 0 512", &out)) << out;

  // A's detach (before a new cluster) ends B's load.
  ASSERT_TRUE(vdisk(kB, "load").success());
  EXPECT_EQ(attached(), 1);
  EXPECT_EQ(c_->RunIn(kA, [&] { return UlvoQXC::vDiskDetach(disk) == 0 ? 0 : 1; }), 0);
  EXPECT_EQ(attached(), 0);
  EXPECT_TRUE(GetRecord(*c_, kA, DB::DashCate::vDisk, disk, "export_want").isNull());

  // The guest running on B: attached on A, no load elsewhere; detached
  // once it is off.
  ASSERT_TRUE(G(kB, "poweron", GuestIdParam(id)).success()) << c_->LogContents(kB);
  EXPECT_EQ(attached(), 1);
  EXPECT_EQ(c_->RunIn(kA, [&] { return UlvoQXC::vDiskDetach(disk) == -EBUSY ? 0 : 1; }), 0);
  EXPECT_EQ(vdisk(kC, "load").error_code(), 602);
  EXPECT_TRUE(G(kB, "poweroff", GuestIdParam(id)).success());
  EXPECT_EQ(wait_attached(0), 0);
}



TEST_F(GuestNetDisk, CreateFromAnImageOnlyAnotherHostHoldsBringsItsCopyOver) {
  const std::string image = "7e3a9c10-2b4d-4e5f-8a6b-1c2d3e4f5a13";
  const std::string src = c_->host(kA).root + "/volume1/@GuestImage/" + image + "/sys.qcow2";
  fs::create_directories(fs::path(src).parent_path());
  std::string out;
  ASSERT_EQ(c_->ExecIn(kA, {"/usr/bin/qemu-img", "create", "-f", "qcow2", src, "16M"}, &out), 0)
      << out;
  FillImage(*c_, kA, src, 0x5d, 2);
  Json::Value rec;
  rec["name"] = "sys";
  rec["type"] = "disk";
  rec["file_name"] = "sys.qcow2";
  rec["repos"][c_->host(kA).host_id][kRepo] = true;
  ASSERT_TRUE(PutRecord(*c_, kA, DB::DashCate::Image, image, DB::_k::object, rec));

  // Created on C in C's repository: A sends its copy, C clones the disk.
  Json::Value p = GeneralGuestParams("imgc", kRepoC, Json::Value(Json::arrayValue), VDiskSpecs({1}));
  p["image_id"] = image;
  Json::Value st = RunTask(kC, "create", p);
  ASSERT_TRUE(st["success"].asBool()) << st << c_->LogContents(kC) << c_->LogContents(kA);
  const std::string copy = c_->host(kC).root + "/volume1/@GuestImage/" + image + "/sys.qcow2";
  EXPECT_EQ(ReadFile(copy), ReadFile(src));
  Json::Value repos = Record(DB::DashCate::Image, image)["repos"];
  EXPECT_TRUE(repos[c_->host(kC).host_id][kRepoC].asBool()) << repos;
  EXPECT_TRUE(repos[c_->host(kA).host_id][kRepo].asBool()) << repos;
  const std::string guest = st["data"]["guest_id"].asString();
  Json::Value disks = Record(DB::DashCate::Guest, guest)["vdisks"];
  ASSERT_EQ(disks.size(), 1u) << disks;
  const std::string disk = c_->host(kC).root + "/volume1/@talvenor/" + kRepoC + "/" +
                           disks[0].asString() + ".qcow2";
  EXPECT_TRUE(SameImages(*c_, kC, disk, copy));
  EXPECT_TRUE(G(kC, "delete", GuestIdParam(guest)).success());
}

// A's export daemon (B's, the client host's) runs as the export account,
// with its group alone and no capabilities, and that account reaches the
// file it serves while the export lasts and nothing else: not a disk no
// export serves, no key but the export's own server key. When the export
// ends (B has no other disk) its daemon and entry are gone and the disk is
// root's 0600 again.
TEST_F(GuestNetDisk, TheExportDaemonRunsAsItsOwnAccountAndReachesOnlyItsDisk) {
  std::string disk, other;
  const std::string id = MakeGuest(kB, &disk);
  const std::string stopped = MakeGuest(kB, &other);
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(stopped.empty());
  const std::string file = DiskFile(*c_, kA, kRepo, disk);
  const std::string other_file = DiskFile(*c_, kA, kRepo, other);
  struct passwd* pw = getpwnam(UlvoQXC::kExportUser);
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  ASSERT_TRUE(G(kB, "poweron", GuestIdParam(id)).success());
  ASSERT_TRUE(Running(kB, id));

  // The real daemon, from A's description of the export.
  const std::string run = c_->host(kA).root + "/run/talvenor/diskexport/";
  Json::Value desc;
  ASSERT_TRUE(talvenor::JsonParse(
      ReadFile(run + UlvoQXC::ExportDaemons::HostNodeName(c_->host(kB).host_id) + ".json"), &desc));
  const std::string status = ReadFile("/proc/" + std::to_string(desc["pid"].asInt()) + "/status");
  ASSERT_NE(status.find("qemu-storage"), std::string::npos) << status;
  const std::string ids = std::to_string(uid), gids = std::to_string(gid);
  EXPECT_NE(status.find("\nUid:\t" + ids + "\t" + ids + "\t" + ids + "\t" + ids + "\n"),
            std::string::npos) << status;
  EXPECT_NE(status.find("\nGid:\t" + gids + "\t" + gids + "\t" + gids + "\t" + gids + "\n"),
            std::string::npos) << status;
  EXPECT_NE(status.find("\nGroups:\t" + gids + " \n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nCapEff:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nCapPrm:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_TRUE(UlvoQXC::ExportAccessHeld(file, uid));
  EXPECT_FALSE(UlvoQXC::ExportAccessHeld(other_file, uid));

  // What the account reads: tried as it.
  auto reads = [](const std::string& path) {
    const std::string cmd = "runuser -u " + std::string(UlvoQXC::kExportUser) +
                            " -- cat '" + path + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  };
  const std::string root = c_->host(kA).root;
  EXPECT_TRUE(reads(root + "/etc/talvenor/nbd/server/server-key.pem"));
  for (const std::string& f :
       {other_file, root + "/etc/talvenor/cluster_pki/ca.key",
        root + "/etc/talvenor/cluster_pki/export-client.key",
        root + "/etc/libvirt/pki/serverkey.pem", root + "/etc/libvirt/pki/clientkey.pem",
        root + "/etc/talvenor/nbd/client/client-key.pem"}) {
    struct stat st;
    if (stat(f.c_str(), &st) != 0) continue;
    EXPECT_FALSE(reads(f)) << "the export account reads " << f;
  }
  // Its server key is not libvirtd's.
  EXPECT_NE(ReadFile(root + "/etc/talvenor/nbd/server/server-key.pem"),
            ReadFile(root + "/etc/libvirt/pki/serverkey.pem"));

  // The export ends with the guest: the entry goes, the disk is root's
  // 0600 again.
  EXPECT_TRUE(G(kB, "poweroff", GuestIdParam(id)).success());
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !UlvoQXC::ExportAccessHeld(file, uid) &&
           !fs::exists(run + UlvoQXC::ExportDaemons::HostNodeName(c_->host(kB).host_id) + ".json");
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone) << Diagnostics(kB, id);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << st.st_mode;
  EXPECT_FALSE(reads(file));
  EXPECT_TRUE(G(kA, "delete", GuestIdParam(id)).success());
  EXPECT_TRUE(G(kA, "delete", GuestIdParam(stopped)).success());
}

}  // namespace
