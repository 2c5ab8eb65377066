// Fixture of the replication plan tests: harness hosts A and B (own network
// namespaces, real etcd, apihost with the cluster, front, replica, DR node
// and NAS modules, HTTP between them), each with a loop-mounted btrfs
// "/volume1" (B also "/volume2"). The guest kGuest (one disk file of random
// data) and kGuest2 live on repository kRepoA of A; the DR repositories
// kRepoB and kRepoB2 are on B, where the snapshot receiver runs as the host
// service "snapreceiver". Two snapshot policies (sched_, retention_) exist.
//
// Header only: a test file includes it once and derives its fixture from
// ReplicaFixture; its target links tvharness qxc drgroup drcore webreplica
// webcluster btrfs_testing btrfsvol and defines WEBREPLICA_MODULE,
// DRNODEAPI_MODULE, NXOAPI_MODULE and TVREPLICA_BIN (see CMakeLists.txt).
#pragma once

#include <btrfsutil.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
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
#include "harness/harness.h"
#include "qxc/cluster_log.h"
#include "qxc/dashboard.h"
#include "qxc/dashlock.h"
#include "qxc/service.h"
#include "talvenor/json_util.h"
#include "testing/btrfs_image.h"
#include "webreplica/replica_conf.h"

namespace replica_test {

using talvenor::test::Auth;
using talvenor::test::CallResult;
using talvenor::test::Cluster;
using talvenor::test::ClusterOptions;
namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;
namespace fs = std::filesystem;

inline constexpr const char* kReplica = "ULVO.QXC.GuestReplica";
inline constexpr const char* kPlan = "ULVO.Talvenor.GuestProtect.Plan";
inline constexpr const char* kRepoA = "4d2f1a60-1b2c-4c3d-8e4f-5a6b7c8d9e01";
inline constexpr const char* kRepoB = "4d2f1a60-1b2c-4c3d-8e4f-5a6b7c8d9e02";
inline constexpr const char* kRepoB2 = "4d2f1a60-1b2c-4c3d-8e4f-5a6b7c8d9e03";
inline constexpr const char* kGuest = "7e1a2b3c-4d5e-4f60-8172-839405a6b701";
inline constexpr const char* kGuest2 = "7e1a2b3c-4d5e-4f60-8172-839405a6b702";
inline constexpr const char* kDisk = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e01";
inline constexpr int A = 0, B = 1;

class ReplicaFixture : public ::testing::Test {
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
    c_ = new Cluster(o);
    if (!c_->Up()) return Fail("harness: " + c_->error());
    for (int i = 0; i < c_->size(); ++i) {
      int rc = c_->RunIn(i, [&] {
        if (UlvoQXC::QXCEnable() != 0) return 1;
        DB::Dashboard h(DB::DashCate::Host, c_->host(i).host_id);
        Json::Value obj;
        if (h.Get(obj, K::object) != 0) return 2;
        obj[K::management_ip] = c_->host(i).addr;
        return h.Set(obj, K::object) == 0 ? 0 : 3;
      });
      if (rc != 0) return Fail("switching host " + std::to_string(i) + " on failed");
    }
    for (int i = 0; i < c_->size(); ++i) {
      const std::string r = c_->host(i).root;
      fs::create_directories(r + "/etc.defaults");
      fs::create_directories(r + "/var/packages/Talvenor");
      std::ofstream(r + "/etc.defaults/VERSION")
          << "majorversion=\"7\"\nminorversion=\"2\"\nbuildnumber=\"24100\"\n"
             "smallfixnumber=\"2\"\n";
      std::ofstream(r + "/var/packages/Talvenor/INFO") << "version=\"1.0.0-0100\"\n";
      std::string err;
      volumes_[i] = talvenor::testing::BtrfsImage::Create(c_->host(i).root + "/volume1",
                                                         volume_bytes_, &err)
                        .release();
      if (!volumes_[i]) return Fail("btrfs: " + err);
    }
    {
      std::string err;
      volumes_[2] = talvenor::testing::BtrfsImage::Create(c_->host(B).root + "/volume2",
                                                         128ull << 20, &err)
                        .release();
      if (!volumes_[2]) return Fail("btrfs: " + err);
    }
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
                                  RepoRow{kRepoB2, B, "repo-b2"}}) {
      Json::Value repo;
      repo[K::repository_id] = id;
      repo[K::host_id] = c_->host(host).host_id;
      repo[K::location_volume] = id == kRepoB2 ? "/volume2" : "/volume1";
      repo[K::name] = name;
      if (!Put(DB::DashCate::Repository, id, K::object, repo)) return Fail("repository record");
    }
    using GuestRow = std::pair<const char*, const char*>;
    for (auto [id, name] : {GuestRow{kGuest, "vm1"}, GuestRow{kGuest2, "vm2"}}) {
      Json::Value g;
      g[K::guest_id] = id;
      g[K::name] = name;
      g[K::repository_id] = kRepoA;
      g[K::host_id] = c_->host(A).host_id;
      if (id == std::string(kGuest)) g[K::vdisks].append(kDisk);
      if (!Put(DB::DashCate::Guest, id, K::object, g)) return Fail("guest record");
    }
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
  static void TearDownTestSuite() {
    delete c_;
    c_ = nullptr;
    for (auto*& v : volumes_) {
      delete v;
      v = nullptr;
    }
  }
  static void Fail(const std::string& why) { error_ = why; }

  void SetUp() override {
    ASSERT_TRUE(error_.empty()) << error_;
    ClearFaults();
    RemovePlans();
  }
  void TearDown() override {
    if (error_.empty()) ClearFaults();
  }

  static bool Put(const DB::DashCate& cate, const std::string& key, const std::string& part,
                  const Json::Value& v) {
    return c_->RunIn(A, [&] { return DB::Dashboard(cate, key).Set(v, part) == 0 ? 0 : 1; }) == 0;
  }
  static Json::Value Get(const DB::DashCate& cate, const std::string& key,
                         const std::string& part = K::object) {
    Json::Value out;
    c_->RunInJson(
        A,
        [&] {
          Json::Value v;
          if (DB::Dashboard(cate, key).Get(v, part) != 0) return Json::Value("absent");
          return v;
        },
        &out);
    return out;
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
  static void RemovePlans() {
    c_->RunIn(A, [] {
      std::vector<std::string> ids;
      DB::DashCate::GuestReplica.List(ids);
      for (const auto& id : ids) {
        UlvoQXC::ProtectSnapPolicyRemoveAll(id, false);
        DB::Dashboard(DB::DashCate::GuestReplica, id).RmDirForce();
      }
      return 0;
    });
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

  static void Faults(int i, const Json::Value& v) {
    std::string path = c_->host(i).root + "/etc/talvenor/faults.json";
    std::ofstream(path) << talvenor::JsonToString(v);
    chmod(path.c_str(), 0600);
  }
  static void ClearFaults() {
    for (int i = 0; i < c_->size(); ++i) fs::remove(c_->host(i).root + "/etc/talvenor/faults.json");
  }
  // The DR host cannot be reached: the node credential step fails.
  static void UnreachableDr() {
    Json::Value f;
    f["ReplicaTask::NodeCredential"]["after"] = 0;
    f["ReplicaTask::NodeCredential"]["result"] = 1;
    Faults(A, f);
  }

  static CallResult R(const std::string& method, const Json::Value& p) {
    return c_->Call(A, kReplica, 1, method, p, Auth::kAdmin, 120);
  }
  static CallResult F(const std::string& method, const Json::Value& p) {
    return c_->Call(A, kPlan, 1, method, p, Auth::kAdmin, 120);
  }
  // Waits for a task of A: its final status view.
  static Json::Value Wait(const CallResult& started, const char* prefix) {
    EXPECT_TRUE(started.success()) << started.raw;
    std::string task = started.data()["task_id"].asString();
    EXPECT_EQ(task.rfind(prefix, 0), 0u) << task;
    Json::Value p;
    p["task_id"] = task;
    for (int i = 0; i < 3000; ++i) {
      CallResult r = c_->Call(A, "ULVO.API.Task", 1, "status", p);
      if (!r.success()) return r.body;
      if (r.data()["finished"].asBool()) return r.data();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Json::Value();
  }
  static Json::Value RunCluster(const std::string& method, const Json::Value& p) {
    return Wait(R(method, p), "QXCGuestReplica");
  }
  static Json::Value RunFront(const std::string& method, const Json::Value& p) {
    return Wait(F(method, p), "talvenor_guest_replica");
  }
  static int Code(const Json::Value& view) { return view["error"]["code"].asInt(); }

  static bool Logged(int priority, const std::string& text) {
    Json::Value out;
    c_->RunInJson(
        A,
        [] {
          std::vector<UlvoQXC::ClusterLogEntry> lines;
          Json::Value a(Json::arrayValue);
          UlvoQXC::ClusterLogRead(&lines, 0);
          for (const auto& l : lines) {
            Json::Value e;
            e["priority"] = l.priority;
            e["text"] = l.text;
            a.append(e);
          }
          return a;
        },
        &out);
    for (const auto& l : out)
      if (l["priority"].asInt() == priority && l["text"].asString() == text) return true;
    return false;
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
  static bool StartReceiver() {
    int rc = c_->RunIn(B, [] { return UlvoQXC::SnapReceiverServiceStart() == 0 ? 0 : 1; });
    const std::string log = c_->host(B).root + "/var/log/talvenor/snapreceiver.log";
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
  static inline Cluster* c_ = nullptr;
  // A's and B's "/volume1", and B's "/volume2" (the second DR repository).
  static inline talvenor::testing::BtrfsImage* volumes_[3] = {nullptr, nullptr, nullptr};
  static inline std::string error_, sched_, retention_;
};


}  // namespace replica_test
