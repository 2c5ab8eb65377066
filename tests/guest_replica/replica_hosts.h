// Two harness hosts A and B for the replication plan suites: own network
// namespaces, real etcd, apihost with the modules a suite names, HTTP
// between them. ReplicaHosts, a FrontSuite, starts them and offers what
// every such suite needs: the cluster switched on, loop-mounted btrfs
// volumes, repository and guest records, store reads and writes, failure
// switches, task waits and cluster log reads. A suite derives its fixture from it (or from
// ReplicaFixture, which builds on it) and keeps its own records and helpers.
//
// Header only; a target that includes it links tvharness qxc drgroup and
// btrfs_testing.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "drgroup/policy.h"
#include "harness/front_fixture.h"
#include "harness/harness.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/dashlock.h"
#include "qxc/services/service.h"
#include "talvenor/json_util.h"
#include "testing/btrfs_image.h"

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
inline constexpr int A = 0, B = 1;

class ReplicaHosts : public talvenor::test::FrontSuite<ReplicaHosts> {
 protected:
  static void TearDownTestSuite() {
    FrontSuite::TearDownTestSuite();
    for (auto*& v : volumes_) {
      delete v;
      v = nullptr;
    }
  }
  // Fail() for the set-up helpers: records `why`, false.
  static bool Failed(const std::string& why) {
    error_ = why;
    return false;
  }

  // Starts the hosts of `o`.
  static bool StartHosts(const ClusterOptions& o) { return Start(o); }
  // Switches the cluster on on every host. With `address` each Host record
  // names the host's harness address as its management IP; `names`, when
  // given, are the hosts' hostnames in host order.
  static bool EnableHosts(bool address = true, const std::vector<std::string>& names = {}) {
    talvenor::test::HostRecordEdit name;
    if (!names.empty())
      name = [&names](int i, Json::Value& obj) {
        if (static_cast<size_t>(i) < names.size()) obj[K::hostname] = names[i];
      };
    return talvenor::test::SwitchHostsOn(*c_, &error_, address, name);
  }
  // A loop-mounted btrfs image of `bytes` at `volume` of host i, kept in
  // volumes_[slot] until the suite ends.
  static bool AddVolume(int slot, int i, const char* volume, uint64_t bytes) {
    std::string err;
    volumes_[slot] =
        talvenor::testing::BtrfsImage::Create(c_->host(i).root + volume, bytes, &err).release();
    return volumes_[slot] != nullptr || Failed("btrfs: " + err);
  }
  static bool PutRepo(const char* id, int host, const char* name,
                      const char* volume = "/volume1") {
    return talvenor::test::WriteRepositoryRecord(*c_, A, id, c_->host(host).host_id, volume,
                                                 name) ||
           Failed("repository record");
  }
  // A guest of host A in `repo` with `disks`; without disks the record has
  // no disk list unless `empty_list`.
  static bool PutGuest(const char* id, const char* name, const char* repo,
                       const std::vector<std::string>& disks = {}, bool empty_list = false) {
    Json::Value g;
    g[K::guest_id] = id;
    g[K::name] = name;
    g[K::repository_id] = repo;
    g[K::host_id] = c_->host(A).host_id;
    if (empty_list) g[K::vdisks] = Json::Value(Json::arrayValue);
    for (const std::string& d : disks) g[K::vdisks].append(d);
    return Put(DB::DashCate::Guest, id, K::object, g) || Failed("guest record");
  }

  // `part` of a record as A reads it; "absent" when it cannot be read.
  static Json::Value Get(const DB::DashCate& cate, const std::string& key,
                         const std::string& part = K::object) {
    return talvenor::test::GetRecord(*c_, A, cate, key, part, Json::Value("absent"));
  }
  // Removes every plan record (and, with `policies`, the plans' policy
  // bindings).
  static void RemovePlans(bool policies = true) {
    c_->RunIn(A, [policies] {
      std::vector<std::string> ids;
      DB::DashCate::GuestReplica.List(ids);
      for (const auto& id : ids) {
        if (policies) UlvoQXC::ProtectSnapPolicyRemoveAll(id, false);
        DB::Dashboard(DB::DashCate::GuestReplica, id).RmDirForce();
      }
      return 0;
    });
  }

  // Host i's failure switches ("faults.json").
  static void Faults(int i, const Json::Value& v) { talvenor::test::WriteFaults(*c_, i, v); }
  static void ClearFaults() { talvenor::test::ClearAllFaults(*c_); }

  static CallResult R(const std::string& method, const Json::Value& p) {
    return c_->Call(A, kReplica, 1, method, p, Auth::kAdmin, 120);
  }
  static CallResult F(const std::string& method, const Json::Value& p) {
    return c_->Call(A, kPlan, 1, method, p, Auth::kAdmin, 120);
  }
  // Waits for a task of host i whose id starts with `prefix`: its final
  // status view.
  static Json::Value WaitOn(int i, const CallResult& started, const char* prefix) {
    EXPECT_TRUE(started.success()) << started.raw;
    std::string task = started.data()["task_id"].asString();
    EXPECT_EQ(task.rfind(prefix, 0), 0u) << task;
    return talvenor::test::WaitTask(*c_, i, task, 3000, 50);
  }
  // Waits for a task of A (a front task unless `prefix` says otherwise).
  static Json::Value Wait(const CallResult& started,
                          const char* prefix = "talvenor_guest_replica") {
    return WaitOn(A, started, prefix);
  }
  static Json::Value RunCluster(const std::string& method, const Json::Value& p) {
    return Wait(R(method, p), "QXCGuestReplica");
  }
  static Json::Value RunFront(const std::string& method, const Json::Value& p) {
    return Wait(F(method, p));
  }
  static int Code(const Json::Value& view) { return view["error"]["code"].asInt(); }

  // How many lines of A's cluster log have `priority` and `text`.
  static int LogCount(int priority, const std::string& text) {
    return talvenor::test::CountLogged(*c_, A, priority, text);
  }
  static bool Logged(int priority, const std::string& text) {
    return LogCount(priority, text) > 0;
  }

  // A child process on host B holding the record lock of plan `plan` for
  // `seconds`, as another request would; its pid once the lock is held, -1
  // when it could not be taken. End it with kill and c_->WaitChild.
  static pid_t HoldPlanLock(const std::string& plan, unsigned seconds) {
    const std::string ready = c_->host(B).root + "/plan_lock_held";
    fs::remove(ready);
    pid_t holder = c_->SpawnIn(B, [plan, ready, seconds] {
      DB::DashLock lock(5, DB::DashLockTable::none,
                        DB::DashLockTable(DB::Dashboard(DB::DashCate::GuestReplica, plan), 0));
      if (!lock.IsLocked()) return 1;
      std::ofstream(ready) << "1";
      sleep(seconds);
      return 0;
    });
    for (int i = 0; i < 100 && !fs::exists(ready); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (fs::exists(ready)) return holder;
    kill(holder, SIGTERM);
    c_->WaitChild(holder);
    return -1;
  }

  // The suite's btrfs volumes (the replication fixture: A's and B's
  // "/volume1", and B's "/volume2").
  static inline talvenor::testing::BtrfsImage* volumes_[3] = {nullptr, nullptr, nullptr};
};

}  // namespace replica_test
