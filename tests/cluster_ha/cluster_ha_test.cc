// HA evacuation and placement check answered by three harness hosts, each
// in its own namespace with an etcd member and apihost.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"
#include "harness/host_fixture.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/dashlock.h"
#include "qxc/failover/ha.h"
#include "qxc/services/instance.h"
#include "qxc/store/records.h"

namespace {

using talvenor::test::CallResult;
using talvenor::test::Cluster;
using talvenor::test::ClusterOptions;
namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;

constexpr const char* kHA = "ULVO.QXC.HA";

// Guests and groups of the fixture.
const std::string kRepoA = "7a1d0c4e-0000-4000-8000-00000000000a";
const std::string kRepoC = "7a1d0c4e-0000-4000-8000-00000000000c";
const std::string kEvacGuest = "9b2e0000-0000-4000-8000-000000000001";
const std::string kCheckGuest = "9b2e0000-0000-4000-8000-000000000002";
const std::string kPausedGuest = "9b2e0000-0000-4000-8000-000000000003";
const std::string kPlainGuest = "9b2e0000-0000-4000-8000-000000000004";
// A host with a record but nothing behind its address.
const std::string kDeadHost = "00000000-dead-4000-8000-000000000000";

Json::Value Strings(const std::vector<std::string>& v) {
  Json::Value a(Json::arrayValue);
  for (const auto& s : v) a.append(s);
  return a;
}

class ClusterHA : public talvenor::test::SuiteHosts<ClusterHA> {
 protected:
  static void SetUpTestSuite() {
    ClusterOptions o;
    o.hosts = 3;
    o.modules = {"libwebcluster.so"};
    // Small capacity: a 4 GiB guest does not fit, its 2 vCPUs do.
    o.extra_settings = {"reserve_memory_mib=1024", "reserve_cpu_cores=8", "reserve_cpu_pins=2"};
    if (Start(o) && !WriteRecords()) error_ = "writing the records failed";
  }

  static std::string Id(int i) { return c_->host(i).host_id; }

  static bool WriteRecords() {
    const std::string a = Id(0), b = Id(1), c = Id(2);
    return c_->RunIn(0, [=] {
      auto guest = [](const std::string& id, const std::string& host, const std::string& repo) {
        Json::Value g(Json::objectValue);
        g[K::guest_id] = id;
        g[K::name] = "vm-" + id.substr(id.size() - 1);
        g[K::host_id] = host;
        g[K::repository_id] = repo;
        g[K::vcpu_num] = 2;
        g[K::vram_size] = 4096;
        g[K::cpu_pin_num] = 0;
        g[K::cpu_weight] = 100;
        g[K::state] = 1;
        DB::Dashboard rec(DB::DashCate::Guest, id);
        return rec.Set(g, K::object) == 0 && rec.Set("running", K::state) == 0;
      };
      auto repo = [](const std::string& id, const std::string& host) {
        Json::Value r(Json::objectValue);
        r[K::repository_id] = id;
        r[K::host_id] = host;
        return DB::Dashboard(DB::DashCate::Repository, id).Set(r, K::object) == 0;
      };
      auto group = [](const std::string& id, const std::vector<std::string>& hosts,
                      const std::vector<std::string>& guests) {
        Json::Value g(Json::objectValue);
        g["hosts"] = Strings(hosts);
        g["guests"] = Strings(guests);
        return DB::Dashboard(DB::DashCate::HAGroup, id).Set(g, K::object) == 0;
      };
      Json::Value dead(Json::objectValue);
      dead[K::host_id] = kDeadHost;
      dead[K::ip] = "198.51.100.250";  // on the cluster's network, no one there
      dead[K::http_port] = 5000;
      bool ok = DB::Dashboard(DB::DashCate::Host, kDeadHost).Set(dead, K::object) == 0;
      ok = ok && repo(kRepoA, a) && repo(kRepoC, c);
      ok = ok && guest(kEvacGuest, a, kRepoA) && guest(kCheckGuest, a, kRepoA) &&
           guest(kPausedGuest, b, kRepoC) && guest(kPlainGuest, a, kRepoA);
      // The dead host comes first among the recovery hosts: B takes over.
      ok = ok && group("g-evac", {a, kDeadHost, b, c}, {kEvacGuest});
      ok = ok && group("g-check", {c, b, a}, {kCheckGuest});
      ok = ok && group("g-paused", {b, a}, {kPausedGuest}) &&
           UlvoQXC::haStateSet("g-paused", UlvoQXC::State::HAGroup::pause) == 0;
      return ok ? 0 : 1;
    }) == 0;
  }

  static std::string GuestHost(const std::string& guest) {
    Json::Value out;
    c_->RunInJson(
        0,
        [=] {
          Json::Value g;
          DB::Dashboard(DB::DashCate::Guest, guest).Get(g, K::object);
          return g[K::host_id];
        },
        &out);
    return out.asString();
  }

  // Polls a task until it ends; `seen` gets every distinct data value read
  // while it still ran.
  static Json::Value WaitTask(int i, const std::string& task_id, std::vector<Json::Value>* seen) {
    Json::Value p;
    p["task_id"] = task_id;
    for (int n = 0; n < 600; ++n) {
      CallResult r = c_->Call(i, "ULVO.API.Task", 1, "status", p);
      if (!r.success()) return r.body;
      const Json::Value& d = r.data();
      if (d["finished"].asBool()) return d;
      if (seen && std::find(seen->begin(), seen->end(), d["data"]) == seen->end()) {
        seen->push_back(d["data"]);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Json::Value("timeout");
  }
};

TEST_F(ClusterHA, EvacuateRefusedDuringAnotherThenReportsGuestsNoHostTook) {
  // Host C holds the evacuation lock: A's evacuation ends with 1504 and
  // moves nothing.
  const std::string flag_dir = c_->host(2).root + "/tmp";
  std::filesystem::create_directories(flag_dir);
  const std::string held = flag_dir + "/ha_lock_held", release = flag_dir + "/ha_lock_release";
  pid_t holder = c_->SpawnIn(2, [=] {
    DB::DashLock lock;
    if (lock.Lock(10, DB::DashLockTable::none, UlvoQXC::haEvacuateLockTable()) != 0) return 1;
    std::ofstream(held) << "1";
    for (int n = 0; n < 600 && !std::filesystem::exists(release); ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return lock.UnLock() == 0 ? 0 : 2;
  });
  ASSERT_GT(holder, 0);
  for (int n = 0; n < 200 && !std::filesystem::exists(held); ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(std::filesystem::exists(held));

  CallResult r = c_->Call(0, kHA, 1, "evacuate");
  ASSERT_TRUE(r.success()) << r.raw;
  std::string task = r.data()["task_id"].asString();
  EXPECT_EQ(task.rfind("QXCHA_evacuate_", 0), 0u) << r.raw;
  EXPECT_EQ(r.data().size(), 1u) << r.raw;
  Json::Value end = WaitTask(0, task, nullptr);
  EXPECT_FALSE(end["success"].asBool()) << end;
  EXPECT_EQ(end["error"]["code"].asInt(), 1504) << end;
  EXPECT_EQ(GuestHost(kEvacGuest), Id(0));

  std::ofstream(release) << "1";
  EXPECT_EQ(c_->WaitChild(holder), 0);

  // Free again. The HA guests recorded running here have no QEMU behind
  // them: no live host of their groups takes them over (the dead host is
  // passed over), so the task fails with 1502, each is named in the cluster
  // log and stays here; guests of other hosts and outside any group stay.
  // (Their instance markers keep them recorded running here.)
  ASSERT_EQ(c_->RunIn(0,
                      [] {
                        for (const auto& g : {kEvacGuest, kCheckGuest, kPlainGuest}) {
                          if (UlvoQXC::vgInstSet(g, true) != 0) return 1;
                        }
                        return 0;
                      }),
            0);
  r = c_->Call(0, kHA, 1, "evacuate");
  ASSERT_TRUE(r.success()) << r.raw;
  task = r.data()["task_id"].asString();
  std::vector<Json::Value> seen;
  end = WaitTask(0, task, &seen);
  EXPECT_FALSE(end["success"].asBool()) << end;
  EXPECT_EQ(end["error"]["code"].asInt(), 1502) << end << c_->LogContents(0);
  EXPECT_NE(std::find(seen.begin(), seen.end(), Json::Value("evacuating")), seen.end())
      << "the task never showed its running state";
  for (const auto& g : {kEvacGuest, kCheckGuest, kPlainGuest}) EXPECT_EQ(GuestHost(g), Id(0)) << g;
  EXPECT_EQ(GuestHost(kPausedGuest), Id(1));
  Json::Value lines;
  ASSERT_TRUE(c_->RunInJson(
      0,
      [] {
        std::vector<UlvoQXC::ClusterLogEntry> entries;
        UlvoQXC::ClusterLogRead(&entries);
        Json::Value a(Json::arrayValue);
        for (const auto& e : entries) a.append(e.text);
        return a;
      },
      &lines));
  for (const char* name : {"vm-1", "vm-2"}) {
    const std::string want = std::string("Failed to evacuate the HA-enabled virtual machine [") +
                             name + "] from the host [";
    bool found = false;
    for (const auto& l : lines) found = found || l.asString().rfind(want, 0) == 0;
    EXPECT_TRUE(found) << want << "\n" << lines;
  }

  // Both stopped: nothing left to move, success.
  ASSERT_EQ(c_->RunIn(0,
                      [] {
                        for (const auto& g : {kEvacGuest, kCheckGuest}) {
                          if (UlvoQXC::vgInstSet(g, false) != 0 ||
                              DB::Dashboard(DB::DashCate::Guest, g).Set("off", K::state) != 0)
                            return 1;
                        }
                        return 0;
                      }),
            0);
  r = c_->Call(0, kHA, 1, "evacuate");
  ASSERT_TRUE(r.success()) << r.raw;
  end = WaitTask(0, r.data()["task_id"].asString(), nullptr);
  EXPECT_TRUE(end["success"].asBool()) << end;
  EXPECT_EQ(end["data"], Json::Value("finish"));
}

TEST_F(ClusterHA, PreCheckGivesRolesInHostOrderAndFindingsUnlessPaused) {
  // Put the check guest back on A, its repository host.
  ASSERT_EQ(c_->RunIn(0,
                      [] {
                        Json::Value g;
                        DB::Dashboard rec(DB::DashCate::Guest, kCheckGuest);
                        if (rec.Get(g, K::object) != 0) return 1;
                        g[K::host_id] = UlvoQXC::DB::DBLocalhostID();
                        return rec.Set(g, K::object) == 0 ? 0 : 1;
                      }),
            0);
  const std::string a = Id(0), b = Id(1), c = Id(2);
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  auto ids = [](const Json::Value& hosts) {
    std::vector<std::string> out;
    for (const auto& h : hosts) out.push_back(h["host_id"].asString());
    return out;
  };
  auto find = [](const Json::Value& hosts, const std::string& id) {
    for (const auto& h : hosts) {
      if (h["host_id"] == id) return h;
    }
    return Json::Value();
  };
  auto roles = [](std::initializer_list<const char*> r) {
    Json::Value a(Json::arrayValue);
    for (auto* s : r) a.append(s);
    return a;
  };

  // Asked on B: B's own capacity is known (the 4 GiB guest does not fit);
  // C's is C's own, and C answers for it: first as small as B's, then with
  // room for the guest (a remote host with room has no finding).
  Json::Value no_memory(Json::arrayValue);
  no_memory.append(UlvoQXC::kMigNoMemory);
  Json::Value p;
  p["guestid"] = kCheckGuest;
  for (bool room : {false, true}) {
    SCOPED_TRACE(room ? "C with room" : "C without room");
    if (room) std::ofstream(c_->host(2).root + "/etc/talvenor/host.conf", std::ios::app)
                  << "\nreserve_memory_mib=8192\n";
    CallResult r = c_->Call(1, kHA, 1, "pre_check", p);
    ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(1);
    ASSERT_EQ(r.data().getMemberNames(), std::vector<std::string>{kCheckGuest}) << r.raw;
    Json::Value hosts = r.data()[kCheckGuest]["hosts"];
    EXPECT_EQ(ids(hosts), sorted({a, b, c})) << r.raw;
    Json::Value ha = find(hosts, a), hb = find(hosts, b), hc = find(hosts, c);
    EXPECT_EQ(ha["ha_host_role"], roles({"running_host", "repo_host"})) << r.raw;
    EXPECT_FALSE(ha.isMember("ha_warn_host_not_compatible")) << r.raw;
    EXPECT_EQ(hb["ha_host_role"], roles({"recovery_host"}));
    EXPECT_EQ(hb["ha_warn_host_not_compatible"], no_memory) << r.raw;
    if (room) {
      EXPECT_FALSE(hc.isMember("ha_warn_host_not_compatible")) << r.raw << c_->LogContents(2);
    } else {
      EXPECT_EQ(hc["ha_warn_host_not_compatible"], no_memory) << r.raw << c_->LogContents(2);
    }
    for (const auto& h : hosts) EXPECT_EQ(h["ha_warn_host_rocky"], Json::Value(0)) << r.raw;
  }

  // All groups (no guestid, or one that is not a UUID): the paused group's
  // entries carry roles and ids only; a repository host outside the HA
  // list is "repo_host" alone; the dead host reads unreachable.
  for (const Json::Value& params : {Json::Value(Json::objectValue), [] {
                                      Json::Value q;
                                      q["guestid"] = "not-a-uuid";
                                      return q;
                                    }()}) {
    CallResult r = c_->Call(1, kHA, 1, "pre_check", params);
    ASSERT_TRUE(r.success()) << r.raw;
    EXPECT_EQ(sorted(r.data().getMemberNames()), sorted({kEvacGuest, kCheckGuest, kPausedGuest}));
    Json::Value paused = r.data()[kPausedGuest]["hosts"];
    EXPECT_EQ(ids(paused), sorted({a, b, c})) << r.raw;
    for (const auto& h : paused) EXPECT_EQ(h.getMemberNames().size(), 2u) << r.raw;
    EXPECT_EQ(find(paused, c)["ha_host_role"], roles({"repo_host"}));
    EXPECT_EQ(find(paused, b)["ha_host_role"], roles({"running_host"}));
    Json::Value evac = r.data()[kEvacGuest]["hosts"];
    EXPECT_EQ(find(evac, kDeadHost)["ha_warn_host_rocky"], Json::Value(1)) << r.raw;
    EXPECT_EQ(find(evac, b)["ha_warn_host_rocky"], Json::Value(0)) << r.raw;
  }

  // A guest outside any group: {}.
  p["guestid"] = kPlainGuest;
  CallResult r = c_->Call(1, kHA, 1, "pre_check", p);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data(), Json::Value(Json::objectValue)) << r.raw;
}

}  // namespace
