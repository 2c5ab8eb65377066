// Fixture of the replication plan tests: harness hosts A and B (own network
// namespaces, real etcd, apihost with the cluster, front, replica, DR node
// and NAS modules, HTTP between them), each with a loop-mounted btrfs
// "/volume1" (B also "/volume2"). The guest kGuest (one disk file of random
// data) and kGuest2 live on repository kRepoA of A; the DR repositories
// kRepoB and kRepoB2 are on B, where the snapshot receiver runs as the host
// service "snapreceiver". Two snapshot policies (sched_, retention_) exist.
//
// Header only: a test file includes it once and derives its fixture from
// ReplicaFixture (built on ReplicaHosts, replica_hosts.h); its target links
// tvharness qxc drgroup drcore webreplica webcluster btrfs_testing btrfsvol
// and defines WEBREPLICA_MODULE, DRNODEAPI_MODULE, NXOAPI_MODULE and
// TVREPLICA_BIN (see CMakeLists.txt).
#pragma once

#include <btrfsutil.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "btrfsvol/btrfsvol.h"
#include "drgroup/drgroup.h"
#include "drgroup/policy.h"
#include "drgroup/policy_bind.h"
#include "drgroup/replica_task.h"
#include "qxc/store/dashlock.h"
#include "replica_hosts.h"
#include "replica/replica_conf.h"

namespace replica_test {

inline constexpr const char* kRepoA = "4d2f1a60-1b2c-4c3d-8e4f-5a6b7c8d9e01";
inline constexpr const char* kRepoB = "4d2f1a60-1b2c-4c3d-8e4f-5a6b7c8d9e02";
inline constexpr const char* kRepoB2 = "4d2f1a60-1b2c-4c3d-8e4f-5a6b7c8d9e03";
inline constexpr const char* kGuest = "7e1a2b3c-4d5e-4f60-8172-839405a6b701";
inline constexpr const char* kGuest2 = "7e1a2b3c-4d5e-4f60-8172-839405a6b702";
inline constexpr const char* kDisk = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e01";

class ReplicaFixture : public ReplicaHosts {
 protected:
  static void SetUpTestSuite() {
    ClusterOptions o;
    o.hosts = 2;
    o.modules = {"libwebfront.so", "libwebcluster.so", WEBREPLICA_MODULE, DRNODEAPI_MODULE,
                 NXOAPI_MODULE};
#ifdef DRPLANAPI_MODULE
    // The DR plans of replicated disks (switchover and failover promote them).
    o.modules.push_back(DRPLANAPI_MODULE);
#endif
    o.extra_settings = {"cred_plain_http=allow", "serial=TVPLAN0001",
                        std::string("tvreplica_bin=") + TVREPLICA_BIN};
    o.workers = 3;
    if (!StartHosts(o) || !EnableHosts()) return;
    for (int i = 0; i < c_->size(); ++i) {
      const std::string r = c_->host(i).root;
      fs::create_directories(r + "/etc.defaults");
      fs::create_directories(r + "/var/packages/Talvenor");
      std::ofstream(r + "/etc.defaults/VERSION")
          << "majorversion=\"7\"\nminorversion=\"2\"\nbuildnumber=\"24100\"\n"
             "smallfixnumber=\"2\"\n";
      std::ofstream(r + "/var/packages/Talvenor/INFO") << "version=\"1.0.0-0100\"\n";
      if (!AddVolume(i, i, "/volume1", volume_bytes_)) return;
    }
    if (!AddVolume(2, B, "/volume2", 128ull << 20)) return;
    // Receive tokens that no transfer claims (a stopped send) expire soon.
    {
      const std::string conf =
          c_->host(B).root + "/usr/local/ulvobtrfsreplicacore/snapreplica_server.config";
      fs::create_directories(fs::path(conf).parent_path());
      std::ofstream(conf) << "receive_token_timeout=3\n";
    }
    if (!StartReceiver()) return Fail("snapshot receiver of B did not start: " + c_->ServiceOutput(B));
    using RepoRow = std::tuple<const char*, int, const char*>;
    for (auto [id, host, name] : {RepoRow{kRepoA, A, "repo-a"}, RepoRow{kRepoB, B, "repo-b"},
                                  RepoRow{kRepoB2, B, "repo-b2"}})
      if (!PutRepo(id, host, name, id == kRepoB2 ? "/volume2" : "/volume1")) return;
    if (!PutGuest(kGuest, "vm1", kRepoA, {kDisk}) || !PutGuest(kGuest2, "vm2", kRepoA)) return;
    // kGuest's one disk, a file in its repository's folder on A.
    Json::Value disk;
    disk["vdisk_id"] = kDisk;
    disk[K::repository_id] = kRepoA;
    disk[K::guest_id] = kGuest;
    if (!Put(DB::DashCate::vDisk, kDisk, K::object, disk)) return Fail("disk record");
    fs::create_directories(fs::path(DiskFile()).parent_path());
    if (!FillDisk(4 << 20, 1)) return Fail("disk file");
    Json::Value ids;
    if (!c_->RunInJson(
            A,
            [] {
              Json::Value out;
              for (int f : {UlvoQXC::kSnapPolicySched, UlvoQXC::kSnapPolicyRetention}) {
                UlvoQXC::GuestSnapPolicy p;
                p.FormatSet(f);
                p.BasicInfoSet(f == UlvoQXC::kSnapPolicySched ? "hourly" : "keep8");
                std::string id;
                if (p.SnapPolicyCreate(id) != 0) return Json::Value();
                out[f == UlvoQXC::kSnapPolicySched ? "sched" : "retention"] = id;
              }
              return out;
            },
            &ids) ||
        !ids.isObject())
      return Fail("policies");
    sched_ = ids["sched"].asString();
    retention_ = ids["retention"].asString();
  }
  void SetUp() override {
    ASSERT_TRUE(error_.empty()) << error_;
    ClearFaults();
    RemovePlans();
  }
  void TearDown() override {
    if (error_.empty()) ClearFaults();
  }

  static std::vector<std::string> PlanIds() {
    Json::Value out;
    c_->RunInJson(
        A,
        [] {
          std::vector<std::string> ids;
          Json::Value a(Json::arrayValue);
          DB::DashCate::GuestReplica.List(ids);
          for (const auto& id : ids) a.append(id);
          return a;
        },
        &out);
    std::vector<std::string> ids;
    for (const auto& v : out) ids.push_back(v.asString());
    return ids;
  }
  // A replication plan record of kGuest toward B.
  static void PutReplicationPlan(const std::string& id, int status = 1) {
    Json::Value plan;
    plan[K::guest_id] = kGuest;
    plan[K::dr_repo_id] = kRepoB;
    plan[K::status] = status;
    plan[K::dr_host_id] = c_->host(B).host_id;
    plan["replica_id"] = "0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9";
    Json::Value report;
    report[K::op_status] = "create";
    report[K::status] = "success";
    ASSERT_TRUE(Put(DB::DashCate::GuestReplica, id, K::object, plan));
    ASSERT_TRUE(Put(DB::DashCate::GuestReplica, id, "op_report", report));
  }

  // The DR host cannot be reached: the node credential step fails.
  static void UnreachableDr() {
    Json::Value f;
    f["ReplicaTask::NodeCredential"]["after"] = 0;
    f["ReplicaTask::NodeCredential"]["result"] = 1;
    Faults(A, f);
  }

  // Notification lines of A: {"event","params"}.
  static std::vector<Json::Value> Events() {
    std::ifstream in(c_->host(A).root + "/var/log/talvenor/cluster_notify.log");
    std::vector<Json::Value> out;
    std::string line;
    while (std::getline(in, line)) {
      Json::Value v;
      if (talvenor::JsonParse(line, &v)) out.push_back(v);
    }
    return out;
  }
  static Json::Value CreateParams() {
    Json::Value p;
    p["guest_id"] = kGuest;
    p["dr_repo_id"] = kRepoB;
    p["is_encrypted"] = false;
    p["is_sched_notify"] = false;
    return p;
  }
  static std::string Log(int i) { return c_->LogContents(i); }

  // B's snapshot receiver, the host service "snapreceiver", as a host
  // starts it with its other services.
  static bool StartReceiver(int i = B) {
    int rc = c_->RunIn(i, [] { return UlvoQXC::SnapReceiverServiceStart() == 0 ? 0 : 1; });
    const std::string log = c_->host(i).root + "/var/log/talvenor/snapreceiver.log";
    for (int i = 0; rc == 0 && i < 100; ++i) {
      std::ifstream in(log);
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str().find("listening") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  static bool StopReceiver() {
    return c_->RunIn(B, [] {
      return UlvoQXC::QXCServiceManage("snapreceiver", UlvoQXC::kServiceStop) == 0 ? 0 : 1;
    }) == 0;
  }
  // Writes `bytes` random bytes (seeded) as the content of kGuest's disk.
  static bool FillDisk(uint64_t bytes, uint32_t seed) {
    return talvenor::testing::WriteRandomFile(DiskFile(), bytes, seed);
  }
  static std::string DiskFile() {
    return c_->host(A).root + "/volume1/@talvenor/" + kRepoA + "/" + kDisk + ".qcow2";
  }
  // The snapshot folder of kGuest on host i's volume.
  static std::string SnapDir(int i, const char* volume = "/volume1") {
    return c_->host(i).root + volume + "/@GuestSnap/" + kGuest;
  }
  static std::string SubvolUuid(const std::string& path, bool received) {
    talvenor::btrfs::SubvolInfo info;
    std::string error;
    if (!talvenor::btrfs::GetSubvolInfo(path, &info, &error)) return "";
    return talvenor::btrfs::UuidText(received ? info.received_uuid : info.uuid);
  }
  static bool ReadOnly(const std::string& path) {
    bool ro = false;
    return btrfs_util_get_subvolume_read_only(path.c_str(), &ro) == BTRFS_UTIL_OK && ro;
  }
  // Host i's snapshots of a protection (key type 1), as "list" answers.
  static Json::Value ListOn(int i, const std::string& protect_id) {
    Json::Value p;
    p["access_key"] = protect_id;
    p["key_type"] = 1;
    CallResult r = c_->Call(i, "ULVO.QXC.GuestSnap", 1, "list", p);
    EXPECT_TRUE(r.success()) << r.raw;
    return r.data();
  }
  // A replication plan of kGuest toward `repo` made by the cluster create
  // (no first sync); its id, "" on failure.
  static std::string MakePlan(const char* repo = kRepoB) {
    Json::Value p = CreateParams();
    p["dr_repo_id"] = repo;
    Json::Value v = RunCluster("create", p);
    EXPECT_TRUE(v["success"].asBool()) << v << Log(A) << Log(B);
    return v["data"]["protect_id"].asString();
  }
  // The front's sync of a plan (front Snap "sync", synchronous): the answer.
  static CallResult FrontSync(const std::string& protect_id) {
    Json::Value p;
    p["guest_id"] = kGuest;
    p["taken_by"] = "admin";
    p["protect_ids"].append(protect_id);
    return c_->Call(A, "ULVO.Talvenor.GuestProtect.Snap", 1, "sync", p, Auth::kAdmin, 300);
  }
  static bool ReplicaOn(int host, const std::string& rid) {
    return c_->RunIn(host, [&] {
      UlvoBtrfsReplica::ReplicaConf conf;
      return UlvoBtrfsReplica::ReplicaConf::Get(rid, conf) == 0 ? 0 : 1;
    }) == 0;
  }

  // Size of each "/volume1" image (a benchmark sets more before set-up).
  static inline uint64_t volume_bytes_ = 256ull << 20;
  static inline std::string sched_, retention_;
};


}  // namespace replica_test
