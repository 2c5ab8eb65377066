// The export loop (DiskExportServe) on a real etcd member with real
// storage daemons: a want its watched copy would drop is decided on a
// read of the store itself. The copy is held out of step
// through the failure switch (one of its watches hears nothing), as a
// member that dropped or left a watch behind would hold it.
#include "qxc/export/disk_export.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "qxc/local/run.h"
#include "qxc/ca/cluster_ca.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/faults.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "testing/etcd_suite.h"

namespace UlvoQXC {
namespace {

using DB::DashCate;
using DB::Dashboard;
namespace fs = std::filesystem;

constexpr char kSelf[] = "11111111-2222-3333-4444-555555555555";  // the fixture's host
constexpr char kJoiner[] = "aaaaaaaa-0000-4000-8000-0000000000a2";
constexpr char kRepo[] = "eeeeeeee-0000-4000-8000-000000000001";
constexpr char kDisk[] = "dddddddd-0000-4000-8000-000000000001";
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

// A TCP port of the loopback free now.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  close(fd);
  return port;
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
    ASSERT_TRUE(etcd_->WriteHostConf(kSelf, "diskexport_port=" + std::to_string(FreePort())));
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

}  // namespace
}  // namespace UlvoQXC
