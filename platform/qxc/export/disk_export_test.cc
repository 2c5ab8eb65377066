// The export loop (DiskExportServe) on a real etcd member with real
// storage daemons: a want its watched copy would drop is decided on a
// read of the store itself. The copy is held out of step
// through the failure switch (one of its watches hears nothing), as a
// member that dropped or left a watch behind would hold it. The client
// side on its own: a guest's proxy follows its export's announcements to a
// successor daemon under a running reader, and stays on the daemon it
// reaches when an announcement points at nothing that serves it.
#include "qxc/export/disk_export.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qxc/ca/cluster_ca.h"
#include "qxc/export/export_account.h"
#include "qxc/export/export_daemon.h"
#include "qxc/export/export_proxy.h"
#include "qxc/local/run.h"
#include "qxc/services/qemu_tls.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/faults.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "testing/etcd_suite.h"
#include "testing/export_io.h"

namespace UlvoQXC {
namespace {

using DB::DashCate;
using DB::Dashboard;
namespace fs = std::filesystem;

constexpr char kSelf[] = "11111111-2222-3333-4444-555555555555";  // the fixture's host
constexpr char kJoiner[] = "aaaaaaaa-0000-4000-8000-0000000000a2";
constexpr char kRepo[] = "eeeeeeee-0000-4000-8000-000000000001";
constexpr char kDisk[] = "dddddddd-0000-4000-8000-000000000001";
constexpr char kDisk2[] = "dddddddd-0000-4000-8000-000000000002";
constexpr char kThird[] = "aaaaaaaa-0000-4000-8000-0000000000a3";
constexpr char kGuest[] = "99999999-0000-4000-8000-000000000001";

// Up to `ms` for `ok`.
bool Within(int ms, const std::function<bool()>& ok) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ok();
}

Json::Value HostRecord(const std::string& ip) {
  Json::Value h;
  h[DB::_k::ip] = ip;
  return h;
}

// This host with its repository and one stopped guest's qcow2 disk there,
// the cluster's CA, and the export loop running on it.
class DiskExportLoop : public Testing::EtcdSuiteTest {
 protected:
  void SetUp() override {
    const std::string root = etcd_->root();
    ASSERT_TRUE(etcd_->WriteHostConf(
        kSelf, "diskexport_port=" + std::to_string(Testing::FreeLoopbackPort())));
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(Dashboard(DashCate::Host, kSelf).Set(HostRecord("127.0.0.1"), DB::_k::object), 0);
    ASSERT_EQ(ClusterCaCreate(), 0);
    Json::Value repo;
    repo[DB::_k::host_id] = kSelf;
    repo[DB::_k::location_volume] = "/volume1";
    ASSERT_EQ(Dashboard(DashCate::Repository, kRepo).Set(repo, DB::_k::object), 0);
    const std::string dir = root + "/volume1/@talvenor/" + kRepo;
    fs::create_directories(dir);
    file_ = dir + "/" + kDisk + ".qcow2";
    std::string out;
    ASSERT_EQ(QXCRunArgv({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", file_, "16M"}, &out),
              0)
        << out;
    Json::Value disk;
    disk[DB::_k::repository_id] = kRepo;
    disk[DB::_k::guest_id] = kGuest;
    disk["format"] = "qcow2";
    disk[DB::_k::size] = static_cast<Json::UInt64>(16ull << 20);
    ASSERT_EQ(Dashboard(DashCate::vDisk, kDisk).Set(disk, DB::_k::object), 0);
    Json::Value guest;
    guest[DB::_k::state] = 0;
    guest[DB::_k::host_id] = kSelf;
    ASSERT_EQ(Dashboard(DashCate::Guest, kGuest).Set(guest, DB::_k::object), 0);
  }
  void TearDown() override {
    StopLoop();
    unlink(FaultFilePath().c_str());
    for (const auto& c : {DashCate::vDisk, DashCate::Guest, DashCate::Repository, DashCate::Host})
      EtcdClient().Delete(std::string(DB::kDashboardPrefix) + c.name() + "/", true);
    fs::remove_all(etcd_->root() + "/volume1");
  }

  // One watch of every stream that asks for progress notices hears nothing
  // (`which`, in the order of the loop's categories: vDisk, Guest,
  // Repository, Host, the cluster's record).
  static void MuteWatch(int which) {
    std::ofstream(FaultFilePath()) << R"({"EtcdWatchMuteOne": {"after": 0, "result": )" << which
                                   << "}}";
    chmod(FaultFilePath().c_str(), 0600);
  }

  void StartLoop() {
    stop_ = false;
    loop_ = std::thread([this] { DiskExportServe(stop_); });
  }
  void StopLoop() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
  }

  // The want of the disk as the store holds it (the host asking; "" when none).
  static std::string StoredWant() {
    Json::Value want;
    if (Dashboard(DashCate::vDisk, kDisk).Get(want, "export_want") != 0) return "";
    return want["host"].asString();
  }
  // Whether the disk's announced export admits host `host`.
  static bool Admits(const std::string& host) {
    Json::Value ready;
    return Dashboard(DashCate::vDisk, kDisk).Get(ready, "export_ready") == 0 &&
           ready["exports"].isMember(host);
  }
  // Writes host `host`'s want of the disk for its guest.
  static int WriteWant(const std::string& host) {
    Json::Value want;
    want["host"] = host;
    want["guest"] = kGuest;
    return Dashboard(DashCate::vDisk, kDisk).Set(want, "export_want");
  }
  // Writes `parts` (record part key -> value) in one transaction.
  static bool WriteTogether(const std::vector<std::pair<std::string, Json::Value>>& parts) {
    Json::Value txn;
    for (const auto& [key, value] : parts) {
      Json::Value& put = txn["success"].append(Json::Value())["request_put"];
      put["key"] = key;
      put["value"] = talvenor::JsonToString(value);
    }
    bool done = false;
    return EtcdClient().Txn(txn, &done) == kEtcdOk && done;
  }
  // This host's own want served: the loop runs, its copy read.
  void LoopServesItsOwnWant() {
    ASSERT_EQ(WriteWant(kSelf), 0);
    ASSERT_TRUE(Within(30000, [] { return Admits(kSelf); }))
        << "the loop never served this host's want";
  }

  std::string file_;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

// A host joins and asks for the disk in one write; the copy's watch of the
// Host records hears nothing, so the copy knows the want but not its host:
// on the copy's word the want is a departed host's and would be deleted.
// The store holds the host: the want stays and the export admits it.
TEST_F(DiskExportLoop, AWantOfAHostTheCopyMissesIsKeptAndServed) {
  MuteWatch(3);
  StartLoop();
  ASSERT_NO_FATAL_FAILURE(LoopServesItsOwnWant());
  Json::Value want;
  want["host"] = kJoiner;
  want["guest"] = kGuest;
  ASSERT_TRUE(WriteTogether(
      {{Dashboard(DashCate::Host, kJoiner).PathOf(DB::_k::object), HostRecord("127.0.0.2")},
       {Dashboard(DashCate::vDisk, kDisk).PathOf("export_want"), want}}));
  EXPECT_TRUE(Within(10000, [] { return Admits(kJoiner); }))
      << "the export never admitted the host that joined";
  EXPECT_EQ(StoredWant(), kJoiner) << "the want of a host in the cluster was deleted";
  // A host that really left: its want goes.
  ASSERT_EQ(EtcdClient().Delete(Dashboard(DashCate::Host, kJoiner).PathOf(DB::_k::object)),
            kEtcdOk);
  EXPECT_TRUE(Within(15000, [] { return StoredWant().empty(); }))
      << "the want of a host that left stayed";
}

// The guest's reads: one qemu-io of `n` reads of 64 KiB, each of bytes
// 0x5c, 3 ms apart, over its proxy's socket (no TLS, as the guest's
// QEMU); its output in `out`.
pid_t Reader(const std::string& socket, int n, const std::string& out) {
  return Testing::QemuIoStart(
      {"-f", "raw", "nbd+unix:///" + std::string(kDisk) + "?socket=" + socket},
      Testing::ReadsOf64k(n, 0x5c, 3), out);
}

// A port of the loopback in front of port `to` (0: of nothing, each
// connection cut as soon as it is taken) that counts the connections made
// to it and carries their bytes through.
class CountingDoor {
 public:
  explicit CountingDoor(int to) : to_(to) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && listen(fd_, 16) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
      port_ = ntohs(sa.sin_port);
    loop_ = std::thread([this] { Run(); });
  }
  ~CountingDoor() {
    stop_ = true;
    loop_.join();
    close(fd_);
  }
  CountingDoor(const CountingDoor&) = delete;
  CountingDoor& operator=(const CountingDoor&) = delete;
  int port() const { return port_; }
  int count() const { return count_; }

 private:
  void Run() {
    std::vector<std::thread> pipes;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++count_;
      const int u = to_ > 0 ? Testing::ConnectLoopback(to_) : -1;
      if (u < 0) {
        close(c);
        continue;
      }
      pipes.emplace_back([this, c, u] { Carry(c, u); });
    }
    for (auto& t : pipes) t.join();
  }
  // Bytes both ways until one side closes.
  void Carry(int c, int u) {
    pollfd p[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
    char buf[16384];
    for (bool open = true; open && !stop_;) {
      if (poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (p[i].revents == 0) continue;
        ssize_t n = read(p[i].fd, buf, sizeof(buf));
        open = n > 0;
        for (ssize_t sent = 0; open && sent < n;) {
          const ssize_t w =
              send(p[1 - i].fd, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
          open = w > 0;
          sent += w > 0 ? w : 0;
        }
      }
    }
    close(c);
    close(u);
  }

  int to_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> count_{0};
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

// What the log file holds from byte `from` on.
std::string LogSince(size_t from) {
  std::ifstream in(talvenor::LogFile());
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.size() > from ? all.substr(from) : "";
}

// This host as a client: its guest's proxy reaches the disk through the
// repository host's daemon for this host while a reader goes through it.
// Announcements the proxy must not follow leave it on that daemon, every
// read answering, each with its reason logged: a port where nothing
// listens and one that cuts each connection (which may pass: tried again
// for a while), another host's daemon, which refuses this host's identity,
// and a daemon of this host's identity without the disk's export (certain:
// given up after one try); an export name or an address that is not the
// one it reaches (left to the resumer's checks, not tried). The daemon's
// successor announced: the disk moves there under the reader, and the
// former daemon, its last client gone, ends.
TEST_F(DiskExportLoop, AProxyFollowsOnlyAnAnnouncedPortThatServesItsDisk) {
  const std::string root = etcd_->root();
  talvenor::SetLogFile(root + "/follow.log");
  // The repository's side: its daemons on the server identity.
  uid_t uid;
  gid_t gid;
  ASSERT_EQ(ExportAccount(&uid, &gid), 0);
  CertPair server;
  std::string ca, crl;
  ASSERT_TRUE(ClusterCaExportServerReady(&server));
  ASSERT_TRUE(QemuTlsClusterCa(&ca, &crl));
  const std::string tls = root + "/etc/talvenor/nbd/server";
  ASSERT_TRUE(QemuTlsSharedDirWrite(tls, gid, ca, crl,
                                    {{"server-key.pem", server.key},
                                     {"server-cert.pem", server.cert}}));
  const std::string raw = root + "/volume1/disk.raw", raw2 = root + "/volume1/disk2.raw";
  for (const std::string& f : {raw, raw2}) {
    std::ofstream(f).close();
    fs::resize_file(f, 1 << 20);
  }
  ExportDaemons daemons("127.0.0.1", Testing::FreeLoopbackPort(), root + "/run/talvenor/diskexport",
                        tls, uid, gid);
  daemons.Adopt("");
  HostWant mine, other, bare;
  mine.dn = ClusterCaExportClientDn("127.0.0.1");
  mine.disks[kDisk] = raw;
  other.dn = ClusterCaExportClientDn("127.0.0.2");
  other.disks[kDisk] = raw;
  // A daemon that admits this host's identity but serves another disk.
  bare.dn = mine.dn;
  bare.disks[kDisk2] = raw2;
  HostServed at, others, bares;
  ASSERT_TRUE(daemons.Serve(kSelf, mine, &at));
  ASSERT_TRUE(daemons.Serve(kJoiner, other, &others));
  ASSERT_TRUE(daemons.Serve(kThird, bare, &bares));
  const std::string name = at.names[kDisk];

  // This host's side: the guest's proxy, and a reader through it.
  constexpr uid_t kQemu = 4711;
  ASSERT_EQ(ExportProxyEnsure(kGuest, kQemu, kQemu, {{kDisk, "127.0.0.1", at.port, name}}), 0);
  struct Ends {
    ExportDaemons* daemons;
    pid_t reader = -1;
    ~Ends() {
      if (reader > 0 && kill(reader, SIGKILL) == 0) waitpid(reader, nullptr, 0);
      ExportProxyEnd(kGuest);
      daemons->StopAll();
    }
  } ends{&daemons};
  const std::string sock = ExportProxySocket(kGuest);
  std::string out;
  ASSERT_EQ(QXCRunArgv({"/usr/bin/qemu-io", "-f", "raw", "nbd+unix:///" + std::string(kDisk) +
                        "?socket=" + sock, "-c", "write -P 0x5c 0 1M"}, &out),
            0)
      << out;
  const std::string reads = root + "/reads.out";
  ends.reader = Reader(sock, 15000, reads);

  auto announce = [&](const std::string& addr, int port, const std::string& as) {
    Json::Value ready;
    ready["host"] = kSelf;
    ready["addr"] = addr;
    ready["port"] = port;
    ready["ports"][kSelf] = port;
    ready["clients"].append(kSelf);
    ready["exports"][kSelf] = as;
    ASSERT_EQ(Dashboard(DashCate::vDisk, kDisk).Set(ready, "export_ready"), 0);
  };
  auto reached = [] {
    ProxyDisk up;
    return ExportProxyUpstream(kGuest, kDisk, &up) ? up.port : -1;
  };
  // Doors that count the follower's connections: one cutting each, and
  // one in front of each daemon that refuses.
  CountingDoor cuts(0), to_other(others.port), to_bare(bares.port);
  ASSERT_GT(cuts.port(), 0);
  ASSERT_GT(to_other.port(), 0);
  ASSERT_GT(to_bare.port(), 0);
  constexpr char kNoAnswer[] = "its export did not answer it on the announced port";
  struct Case {
    const char* what;
    std::string addr;
    int port;
    std::string name;
    const char* said;          // the follower's reason logged ("": passed over, nothing logged)
    bool refused;              // given up at once (else tried again while it may pass)
    const CountingDoor* door;  // the port's, when it counts the tries
  };
  const Case cases[] = {
      {"a port where nothing listens", "127.0.0.1", Testing::FreeLoopbackPort(), name, kNoAnswer,
       false, nullptr},
      {"a port that cuts each connection", "127.0.0.1", cuts.port(), name, kNoAnswer, false, &cuts},
      {"another host's daemon", "127.0.0.1", to_other.port(), name,
       "this host's identity was refused on the announced port", true, &to_other},
      {"a daemon of this host without the export", "127.0.0.1", to_bare.port(), name,
       "no export of that name is served on the announced port", true, &to_bare},
      {"another export name", "127.0.0.1", others.port, others.names[kDisk], "", false, nullptr},
      {"another address", "127.0.0.2", others.port, name, "", false, nullptr},
  };
  for (const Case& k : cases) {
    const std::string log = talvenor::LogFile();
    const size_t from = fs::exists(log) ? fs::file_size(log) : 0;
    ASSERT_NO_FATAL_FAILURE(announce(k.addr, k.port, k.name));
    ProxiesFollowExports(kSelf);
    EXPECT_EQ(reached(), at.port) << k.what << ": the proxy left the daemon it reaches";
    const std::string said = LogSince(from);
    const std::string port = std::to_string(k.port);
    if (*k.said) {
      EXPECT_NE(said.find("stays on port " + std::to_string(at.port) + ": " + k.said + " " + port),
                std::string::npos)
          << k.what << ": " << said;
      // QEMU's reason, and whether it was tried again.
      EXPECT_NE(said.find(k.refused ? "refused on port " + port : "not reached on port " + port),
                std::string::npos)
          << k.what << ": QEMU's reason was not logged: " << said;
      EXPECT_EQ(said.find("not tried again") != std::string::npos, k.refused)
          << k.what << ": " << said;
    } else {
      EXPECT_EQ(said.find("port " + port), std::string::npos) << k.what << " was tried: " << said;
    }
    if (k.door && k.refused)
      EXPECT_EQ(k.door->count(), 1) << k.what << ": a certain refusal was asked again";
    if (k.door && !k.refused)
      EXPECT_GT(k.door->count(), 1) << k.what << ": a failure that may pass was not tried again";
    EXPECT_EQ(waitpid(ends.reader, nullptr, WNOHANG), 0) << k.what << ": the reader ended";
  }

  // The daemon's successor, announced: the disk moves under the reader.
  daemons.Renew("next");
  HostServed now;
  ASSERT_TRUE(daemons.Served(kSelf, &now));
  ASSERT_NE(now.port, at.port);
  ASSERT_EQ(now.names[kDisk], name);
  ASSERT_NO_FATAL_FAILURE(announce("127.0.0.1", now.port, name));
  ProxiesFollowExports(kSelf);
  EXPECT_EQ(reached(), now.port) << "the proxy did not follow its daemon's successor";
  EXPECT_TRUE(Within(10000, [&] {
    daemons.Reap();
    const int fd = Testing::ConnectLoopback(at.port);
    if (fd >= 0) close(fd);
    return fd < 0;
  })) << "the former daemon stayed after its client moved";
  usleep(300000);
  ASSERT_EQ(kill(ends.reader, SIGKILL), 0) << "the reader ended before the moves did";
  waitpid(ends.reader, nullptr, 0);
  ends.reader = -1;
  EXPECT_GT(Testing::GoodReads(reads), 0) << "a read through the proxy failed or read other bytes";
}

}  // namespace
}  // namespace UlvoQXC
