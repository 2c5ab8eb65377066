// The hosts of the HA suites with real guests: three harness hosts A, B and
// C (own network and IPC namespaces, loop-mounted btrfs "/volume1" each,
// real etcd, libvirtd and emulated QEMU, the cluster and front modules), A's
// repository and a record of B's, every host started as a member host
// starts (its agents and the supervisor that keeps them); and the steps
// those suites share (guests, HA groups, records, libvirt, the host watch).
//
// Header only: a suite that includes it links tvharness, qxc, guestlib and
// btrfs_testing.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "guestlib/records/guest.h"
#include "harness/cluster_log_lines.h"
#include "harness/guest_fixture.h"
#include "harness/harness.h"
#include "qxc/cluster/lease_fence.h"
#include "qxc/failover/liveness.h"
#include "qxc/failover/ha.h"
#include "qxc/services/service.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/records.h"
#include "qxc/export/disk_export.h"

namespace talvenor::test::ha {

namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;

constexpr int kA = 0;
constexpr int kB = 1;
constexpr int kC = 2;
inline const std::string kRepoA = "5d0c3a61-0000-4000-8000-00000000000a";
inline const std::string kRepoB = "5d0c3a61-0000-4000-8000-00000000000b";

// The kernel modules the counter guest (counter_init.c) loads.
inline const std::vector<std::string> kCounterModules = {
    "drivers/virtio/virtio_ring.ko", "drivers/virtio/virtio.ko",
    "drivers/virtio/virtio_pci_modern_dev.ko", "drivers/virtio/virtio_pci_legacy_dev.ko",
    "drivers/virtio/virtio_pci.ko", "drivers/block/virtio_blk.ko"};

template <class Suite>
class HAHosts : public GuestHostsSuite<Suite> {
 public:
  static constexpr int kLibvirtdHosts = 3;

 protected:
  using SuiteHosts<Suite>::c_;
  using SuiteHosts<Suite>::error_;
  using GuestHostsSuite<Suite>::volumes_;

  // The three hosts with the short lease times (LeaseSettings) and
  // `settings` added to their host settings; what failed in error_.
  static void StartHAHosts(const std::vector<std::string>& settings = {}) {
    ClusterOptions o = GuestOptions(3);
    o.modules = {"libwebcluster.so", "libwebfront.so", "libnxofront.so"};
    o.extra_settings = LeaseSettings();
    o.extra_settings.insert(o.extra_settings.end(), settings.begin(), settings.end());
    if (!SuiteHosts<Suite>::Start(o)) return;
    for (int i = 0; i < 3; ++i) {
      volumes_[i] = MountVolume1(*c_, i, 256ull << 20, &error_);
      if (!volumes_[i]) return;
    }
    if (!WriteRepositoryRecord(*c_, kA, kRepoA, Id(kA), "/volume1", "repo-a") ||
        !WriteRepositoryRecord(*c_, kA, kRepoB, Id(kB), "/volume1", "repo-b")) {
      error_ = "repository records";
      return;
    }
    // Every host starts as a member host does (A's disk export serves the
    // disks, each host's supervisor keeps its agents running), the three at
    // once as the hosts of a cluster that boot together.
    std::string why[3];
    {
      std::vector<std::thread> starts;
      for (int i : {kA, kB, kC})
        starts.emplace_back([i, &why] {
          std::string out;
          const int rc = c_->ExecIn(i, {BuildDir() + "/bin/tvhostctl", "start"}, &out);
          if (rc != 0)
            why[i] = "tvhostctl start answered " + std::to_string(rc) + ": " + out +
                     c_->LogContents(i);
        });
      for (auto& t : starts) t.join();
    }
    for (int i : {kA, kB, kC}) {
      if (!why[i].empty()) {
        error_ = "host start of host " + std::to_string(i) + ": " + why[i];
        return;
      }
    }
  }

  static void TearDownTestSuite() {
    if (c_)
      c_->RunIn(kA, [] {
        return UlvoQXC::QXCServiceManage(UlvoQXC::kDiskExportService, UlvoQXC::kServiceStop);
      });
    GuestHostsSuite<Suite>::TearDownTestSuite();
  }

  static std::string Id(int i) { return c_->host(i).host_id; }

  static CallResult G(int host, const std::string& method, const Json::Value& p) {
    return c_->Call(host, kGuestApi, 1, method, p, Auth::kAdmin, 180);
  }

  // A guest made on A in A's repository with disks of `disk_mib`, assigned
  // to A, stopped; its id ("" on failure).
  static std::string MakeGuest(const std::string& name, const std::vector<int>& disk_mib) {
    Json::Value p = GeneralGuestParams(name, kRepoA, Json::Value(Json::arrayValue),
                                       VDiskSpecs(disk_mib));
    std::string task = StartGuestTask(*c_, kA, "create", p, 180);
    TaskWait w;
    w.polls = 1500;
    w.every_ms = 100;
    Json::Value st = WaitGuestTask(*c_, kA, task, w);
    EXPECT_TRUE(st["success"].asBool()) << st;
    const std::string id = st["data"]["guest_id"].asString();
    Json::Value hs = GuestIdParam(id);
    hs["host_id"] = Id(kA);
    EXPECT_TRUE(G(kA, "hostset", hs).success());
    return id;
  }

  static bool Group(const std::string& id, const std::vector<int>& hosts,
                    const std::vector<std::string>& guests, bool paused = false) {
    Json::Value g(Json::objectValue);
    g["hosts"] = Json::Value(Json::arrayValue);
    for (int h : hosts) g["hosts"].append(Id(h));
    g["guests"] = Json::Value(Json::arrayValue);
    for (const auto& s : guests) g["guests"].append(s);
    return c_->RunIn(kA, [&] {
      if (DB::Dashboard(DB::DashCate::HAGroup, id).Set(g, K::object) != 0) return 1;
      return UlvoQXC::haStateSet(id, paused ? UlvoQXC::State::HAGroup::pause
                                            : UlvoQXC::State::HAGroup::normal) == 0
                 ? 0
                 : 1;
    }) == 0;
  }

  // The guest's record as A reads it. A read that fails is not a value: the
  // store may be between leaders for a moment right after a member stops,
  // so such a read is made again for up to 10 s.
  static Json::Value Record(const std::string& guest) {
    const Json::Value failed("<the read failed>");
    for (int i = 0; i < 20; ++i) {
      Json::Value v = GetRecord(*c_, kA, DB::DashCate::Guest, guest, K::object, failed);
      if (v != failed) return v;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return Json::Value();
  }

  static bool Runs(int host, const std::string& guest) {
    return Virsh(*c_, host, {"domstate", guest}).find("running") != std::string::npos;
  }
  static bool Defined(int host, const std::string& guest) {
    return Virsh(*c_, host, {"list", "--all", "--name"}).find(guest) != std::string::npos;
  }

  // Polls `cond` twice a second for up to `seconds`.
  static bool WaitFor(const std::function<bool()>& cond, int seconds = 60) {
    for (int n = 0; n < seconds * 2; ++n) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
  }

  // Cluster-log lines equal to `text` on the hosts `on`.
  static int LoggedOn(const std::vector<int>& on, const std::string& text) {
    int n = 0;
    for (int i : on)
      for (const auto& l : ClusterLogLines(*c_, i))
        if (l["text"].asString() == text) ++n;
    return n;
  }

  // True when a cluster-log line of one of hosts `on` begins with `prefix`.
  // (Each member keeps its own cluster log.)
  static bool Logged(const std::string& prefix, const std::vector<int>& on = {kA}) {
    for (int i : on)
      for (const auto& l : ClusterLogLines(*c_, i))
        if (l["text"].asString().rfind(prefix, 0) == 0) return true;
    return false;
  }

  // How many members hold their heartbeat lease, as A reads it (-1 when
  // unreadable).
  static int Beating() {
    Json::Value n;
    c_->RunInJson(
        kA,
        [] {
          std::set<std::string> alive;
          return Json::Value(UlvoQXC::HostHeartbeatList(alive) == 0 ? int(alive.size()) : -1);
        },
        &n);
    return n.isInt() ? n.asInt() : -1;
  }

  // True when member `i` holds its lease by its own reckoning (its watch
  // stamped a renewal within the fence time): only then does it start
  // guests.
  static bool HoldsLease(int i) {
    Json::Value held;
    return c_->RunInJson(
               i,
               [] {
                 return Json::Value(UlvoQXC::LeaseVerdictNow() == UlvoQXC::LeaseVerdict::kHeld);
               },
               &held) &&
           held.asBool();
  }

  // Restarts the host watch of every member and waits until all three
  // heartbeats are there (every member recorded running) and every member
  // holds its lease.
  static bool WatchAll() {
    for (int i = 0; i < 3; ++i) {
      if (!PutRecord(*c_, kA, DB::DashCate::Host, Id(i), K::state, Json::Value("running")))
        return false;
      if (c_->RunIn(i, [] {
            return UlvoQXC::QXCServiceManage("hostwatch", UlvoQXC::kServiceRestart) == 0 ? 0 : 1;
          }) != 0)
        return false;
    }
    return WaitFor(
        [] { return Beating() == 3 && HoldsLease(kA) && HoldsLease(kB) && HoldsLease(kC); });
  }
};

}  // namespace talvenor::test::ha
