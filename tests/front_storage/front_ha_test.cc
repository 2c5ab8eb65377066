// The front's HA methods and host evacuation on three harness hosts (real
// etcd, apihost with the front and cluster modules): protecting guests with
// two hosts, the per-host check failures, editing, disabling, and the
// evacuation task that drives the host's own evacuation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/front_fixture.h"
#include "harness/harness.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/dashlock.h"
#include "qxc/failover/ha.h"

namespace {

using talvenor::test::CallResult;
using talvenor::test::Cluster;
using talvenor::test::ClusterOptions;
namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;
namespace fs = std::filesystem;

constexpr const char* kHA = "ULVO.Talvenor.HA";
const std::string kOne = "9c000000-0000-4000-8000-000000000001";   // fits every host
const std::string kBig = "9c000000-0000-4000-8000-000000000002";   // too big for host 2
const std::string kMid = "9c000000-0000-4000-8000-000000000003";   // fits hosts 0 and 1
const std::string kOld = "9c000000-0000-4000-8000-000000000004";   // a legacy disk
const std::string kDisk = "9d000000-0000-4000-8000-000000000004";

class FrontHA : public talvenor::test::FrontSuite<FrontHA> {
 protected:
  static void SetUpTestSuite() {
    if (!Start(talvenor::test::FrontOptions(3))) return;
    for (int i = 0; i < 3; ++i) {
      if (!talvenor::test::SwitchHostOn(*c_, i, false)) {
        error_ = "switching a host on failed";
        return;
      }
    }
    // Standby room on a member is judged by the figures it publishes.
    if (!talvenor::test::WaitHostFigures(*c_, &error_)) return;
    // Host 2 is small: one core, 1536 MiB.
    Json::Value small;
    c_->RunIn(0, [&] {
      DB::Dashboard h(DB::DashCate::Host, c_->host(2).host_id);
      Json::Value obj;
      if (h.Get(obj, K::object) != 0) return 1;
      obj[K::physical_cpu_cores] = 1;
      obj[K::ram_size] = 1536;
      return h.Set(obj, K::object) == 0 ? 0 : 1;
    });
    struct G {
      std::string id, name;
      int vcpu, vram;
    } guests[] = {{kOne, "vm-one", 2, 1024}, {kBig, "big", 8, 4096}, {kMid, "mid", 2, 2048},
                  {kOld, "old", 1, 512}};
    for (const auto& g : guests) {
      Json::Value obj;
      obj[K::name] = g.name;
      obj[K::vcpu_num] = g.vcpu;
      obj[K::vram_size] = g.vram;
      obj[K::host_id] = c_->host(0).host_id;
      obj[K::statevalue] = 1;
      if (!Put(DB::DashCate::Guest, g.id, K::object, obj) ||
          !Put(DB::DashCate::Guest, g.id, K::state, Json::Value("running"))) {
        error_ = "guest records";
        return;
      }
    }
    Json::Value disk;
    disk[K::guest_id] = kOld;
    disk["legacy_format"] = true;
    Put(DB::DashCate::vDisk, kDisk, K::object, disk);
  }

  static const std::string& H(int i) { return c().host(i).host_id; }

  static CallResult Call(const std::string& method, const Json::Value& p) {
    return c().Call(0, kHA, 1, method, p);
  }

  static Json::Value Hosts(std::initializer_list<int> idx) {
    Json::Value a(Json::arrayValue);
    for (int i : idx) a.append(H(i));
    return a;
  }

  static int64_t Mark() {
    Json::Value out;
    c().RunInJson(
        0,
        [] {
          int64_t add = 0, del = 0;
          UlvoQXC::ClusterLogGetSeqNum(&add, &del);
          return Json::Value(Json::Int64(add));
        },
        &out);
    return out.asInt64();
  }
  // Whether host 0's cluster log has a line of admin after `after` with
  // `text` and `priority`.
  static bool Logged(int64_t after, const std::string& text, int priority) {
    return talvenor::test::LoggedBy(c(), 0, "admin", priority, text, after);
  }

  // The failure switch of host 0 (root's, 0600); an empty object clears it.
  static void Faults(const Json::Value& v) { talvenor::test::WriteFaults(c(), 0, v); }

  // Polls the task until it ends; its final view. `seen` collects each
  // distinct result published while it ran.
  static Json::Value WaitTask(const std::string& task_id, std::vector<Json::Value>* seen = nullptr) {
    return talvenor::test::WaitTask(c(), 0, task_id, 1200, 50, Json::Value("timeout"),
                                    [seen](const Json::Value& view) {
                                      if (seen && std::find(seen->begin(), seen->end(),
                                                            view["data"]) == seen->end())
                                        seen->push_back(view["data"]);
                                    });
  }
};

TEST_F(FrontHA, A_EnableSetDisable) {
  // Bad parameters: 401, nothing changed.
  Json::Value p;
  p["guest_id"] = kOne;
  p["host_ids"] = Hosts({0, 1, 2});
  EXPECT_EQ(Call("enable", p).error_code(), 401);
  EXPECT_NE(c().LogContents(0).find("must specify two hosts"), std::string::npos);
  p["host_ids"] = Json::Value(Json::arrayValue);
  p["host_ids"].append(H(0));
  p["host_ids"].append(5);
  EXPECT_EQ(Call("enable", p).error_code(), 401);
  p["host_ids"] = Hosts({0, 1});
  p["guest_id"] = "";
  EXPECT_EQ(Call("enable", p).error_code(), 401);

  int64_t mark = Mark();
  p["guest_id"] = kOne;
  CallResult r = Call("enable", p);
  ASSERT_TRUE(r.success()) << r.raw << c().LogContents(0);
  EXPECT_TRUE(r.data().isNull());
  EXPECT_TRUE(Logged(mark,
                     "The virtual machine [vm-one] has been successfully configured for HA and "
                     "protected by the host [host0, host1].",
                     3));
  Json::Value q;
  q["guest_id"] = kOne;
  r = Call("list_host", q);
  ASSERT_TRUE(r.success()) << r.raw;
  for (const auto& h : r.data()["hosts"]) {
    EXPECT_EQ(h["enabled"].asBool(), h["host_id"].asString() != H(2)) << r.raw;
  }
  EXPECT_EQ(r.data()["hosts"].size(), 3u);
  // Protecting it again fails.
  EXPECT_EQ(Call("enable", p).error_code(), 1601);

  // A host without the guest's resources: 1609 naming it with its checks.
  Json::Value b;
  b["guest_id"] = kBig;
  b["host_ids"] = Hosts({0, 2});
  mark = Mark();
  r = Call("enable", b);
  EXPECT_EQ(r.error_code(), 1609) << r.raw;
  Json::Value want;
  want["guest_name"] = "big";
  Json::Value herr;
  herr["name"] = "host2";
  herr["errs"].append("Insufficient memory");
  herr["errs"].append("Insufficient CPU");
  want["host_errs"].append(herr);
  // Order of checks: CPU then memory.
  Json::Value want2 = want;
  want2["host_errs"][0]["errs"][0] = "Insufficient CPU";
  want2["host_errs"][0]["errs"][1] = "Insufficient memory";
  EXPECT_TRUE(r.body["error"]["errors"] == want || r.body["error"]["errors"] == want2) << r.raw;
  EXPECT_TRUE(Logged(mark,
                     "Failed to configure the virtual machine [big] for HA because some hosts do "
                     "not meet the specification of the virtual machine.",
                     1));

  // The reservation fails after the configuration: 1602, every host named.
  Json::Value f;
  f["haHostResReserve"]["result"] = -1;
  Faults(f);
  Json::Value m;
  m["guest_id"] = kMid;
  m["host_ids"] = Hosts({0, 1});
  mark = Mark();
  r = Call("enable", m);
  Faults(Json::Value(Json::objectValue));
  EXPECT_EQ(r.error_code(), 1602) << r.raw;
  Json::Value res = r.body["error"]["errors"];
  EXPECT_EQ(res["guest_name"].asString(), "mid");
  ASSERT_EQ(res["host_errs"].size(), 2u) << r.raw;
  EXPECT_EQ(res["host_errs"][0]["name"].asString(), "host0");
  EXPECT_EQ(res["host_errs"][0]["errs"], Json::Value(Json::arrayValue));
  EXPECT_TRUE(Logged(mark,
                     "Failed to reserve CPU or memory after configuration of the virtual machine "
                     "[mid] for HA.",
                     1));

  // An old-format disk: 1611.
  Json::Value o;
  o["guest_id"] = kOld;
  o["host_ids"] = Hosts({0, 1});
  EXPECT_EQ(Call("enable", o).error_code(), 1611);

  // set: host 1 swapped for host 2.
  Json::Value s;
  s["guest_id"] = kOne;
  s["hosts_add"] = Hosts({2});
  s["hosts_del"] = Hosts({1});
  mark = Mark();
  r = Call("set", s);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_TRUE(Logged(mark,
                     "The HA-enabled virtual machine [vm-one] has been successfully edited and "
                     "protected by the host [host0, host2].",
                     3));
  s["hosts_add"] = Json::Value(Json::arrayValue);
  s["hosts_del"] = Json::Value(Json::arrayValue);
  EXPECT_TRUE(Call("set", s).success());
  // mid (protected by the failed reservation above) cannot move to host 2.
  Json::Value ms;
  ms["guest_id"] = kMid;
  ms["hosts_add"] = Hosts({2});
  ms["hosts_del"] = Hosts({1});
  r = Call("set", ms);
  EXPECT_EQ(r.error_code(), 1610) << r.raw;
  EXPECT_EQ(r.body["error"]["errors"]["host_errs"][0]["errs"][0].asString(), "Insufficient memory");
  f = Json::Value();
  f["haHostResReserve"]["result"] = -1;
  Faults(f);
  ms["hosts_add"] = Json::Value(Json::arrayValue);
  ms["hosts_del"] = Json::Value(Json::arrayValue);
  r = Call("set", ms);
  Faults(Json::Value(Json::objectValue));
  EXPECT_EQ(r.error_code(), 1605) << r.raw;
  ms["guest_id"] = kBig;
  EXPECT_EQ(Call("set", ms).error_code(), 1604);
  ms["hosts_add"] = "x";
  EXPECT_EQ(Call("set", ms).error_code(), 401);
  ms["hosts_add"] = Json::Value(Json::arrayValue);
  ms["hosts_add"].append(Json::Value(Json::objectValue));
  EXPECT_EQ(Call("set", ms).error_code(), 401);

  // disable.
  mark = Mark();
  EXPECT_TRUE(Call("disable", q).success());
  EXPECT_TRUE(Logged(mark, "Successfully disabled HA on the virtual machine [vm-one].", 3));
  f = Json::Value();
  f["haDisable"]["result"] = -1;
  Faults(f);
  mark = Mark();
  EXPECT_EQ(Call("disable", q).error_code(), 1603);
  Faults(Json::Value(Json::objectValue));
  EXPECT_TRUE(Logged(mark, "Failed to disable HA on the virtual machine [vm-one].", 1));

  // A member that has published no figures yet (just joined, its host
  // watch not run yet): its capacity is unknown, so the standby room there
  // fails, and the reason names the host and why.
  const std::string fresh = "9e000000-0000-4000-8000-000000000009";
  Json::Value rec;
  rec[K::hostname] = "host9";
  ASSERT_TRUE(Put(DB::DashCate::Host, fresh, K::object, rec));
  p["guest_id"] = kOne;
  p["host_ids"] = Hosts({0});
  p["host_ids"].append(fresh);
  r = Call("enable", p);
  EXPECT_EQ(r.error_code(), 1602) << r.raw;
  ASSERT_EQ(r.body["error"]["errors"]["host_errs"].size(), 1u) << r.raw;
  EXPECT_EQ(r.body["error"]["errors"]["host_errs"][0]["name"].asString(), "host9") << r.raw;
  EXPECT_NE(r.body["error"]["reason"].asString().find(
                "[vm-one] was not reserved on host [host9]: its capacity is not known: it has "
                "published no resource figures yet"),
            std::string::npos)
      << r.raw;
  EXPECT_TRUE(Call("disable", q).success());
  EXPECT_TRUE(talvenor::test::RemoveRecord(c(), 0, DB::DashCate::Host, fresh));

  // Administrators protect vm-one at the same moment through the three
  // hosts' fronts, two each: one succeeds, the others are told it is
  // already protected, and one group lists the guest.
  p["host_ids"] = Hosts({0, 1});
  constexpr int kCalls = 6;
  std::vector<CallResult> at(kCalls);
  {
    std::vector<std::thread> calls;
    for (int i = 1; i < kCalls; ++i)
      calls.emplace_back([&, i] { at[i] = c().Call(i % 3, kHA, 1, "enable", p); });
    at[0] = Call("enable", p);
    for (auto& t : calls) t.join();
  }
  int won = 0;
  for (const auto& r : at) {
    if (r.success()) {
      ++won;
      continue;
    }
    EXPECT_EQ(r.error_code(), 1601) << r.raw;
    EXPECT_NE(r.body["error"]["reason"].asString().find("is already protected"),
              std::string::npos)
        << r.raw;
  }
  EXPECT_EQ(won, 1);
  Json::Value groups;
  ASSERT_TRUE(c().RunInJson(
      0,
      [] {
        std::vector<UlvoQXC::HAInfo> list;
        Json::Value ids(Json::arrayValue);
        if (UlvoQXC::haList(list) != 0) return Json::Value();
        for (const auto& i : list)
          if (i.guest_id == kOne) ids.append(i.ha_group_id);
        return ids;
      },
      &groups));
  EXPECT_EQ(groups.size(), 1u) << groups;
  EXPECT_TRUE(Call("disable", q).success());
}

TEST_F(FrontHA, B_Evacuation) {
  Json::Value p;
  p["host_id"] = "";
  EXPECT_EQ(Call("host_evacuate", p).error_code(), 401);
  EXPECT_EQ(Call("host_evacuate_check", p).error_code(), 401);
  p["host_id"] = H(1);
  EXPECT_EQ(Call("host_evacuate_check", p).error_code(), 1607);

  // mid is protected by hosts 0 and 1 (test A) and runs on host 0; its
  // group is paused: the evacuation of host 0 is about it.
  UlvoQXC::HAInfo info;
  std::string group;
  Json::Value out;
  ASSERT_TRUE(c().RunInJson(
      0,
      [] {
        UlvoQXC::HAInfo i;
        i.guest_id = kMid;
        return UlvoQXC::haGet(i) == 0 ? Json::Value(i.ha_group_id) : Json::Value();
      },
      &out));
  group = out.asString();
  ASSERT_FALSE(group.empty());
  ASSERT_TRUE(Put(DB::DashCate::HAGroup, group, K::state, Json::Value("pause")));
  p["host_id"] = H(0);
  CallResult r = Call("host_evacuate_check", p);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["guest_names"].size(), 1u);
  EXPECT_EQ(r.data()["guest_names"][0].asString(), "mid");

  // The group's only other host is excluded: the host finds no live host
  // for mid and leaves it, still paused: 1608 and a warning.
  auto group_object = [&] {
    Json::Value o;
    c().RunInJson(
        0,
        [&] {
          Json::Value v;
          DB::Dashboard(DB::DashCate::HAGroup, group).Get(v, K::object);
          return v;
        },
        &o);
    return o;
  };
  auto group_state = [&] {
    Json::Value o;
    c().RunInJson(
        0,
        [&] {
          std::string st;
          return UlvoQXC::haStateGet(group, st) == 0 ? Json::Value(st) : Json::Value();
        },
        &o);
    return o.asString();
  };
  Json::Value gobj = group_object();
  ASSERT_TRUE(gobj.isObject());
  gobj["excluded_hosts"] = Hosts({1});
  ASSERT_TRUE(Put(DB::DashCate::HAGroup, group, K::object, gobj));
  int64_t mark = Mark();
  r = Call("host_evacuate", p);
  ASSERT_TRUE(r.success()) << r.raw;
  const std::string task = r.data()["task_id"].asString();
  EXPECT_EQ(task.rfind("talvenor_host_evacuate", 0), 0u) << task;
  Json::Value end = WaitTask(task);
  EXPECT_FALSE(end["success"].asBool()) << end;
  EXPECT_EQ(end["error"]["code"].asInt(), 1608) << end;
  EXPECT_TRUE(end["data"].isNull()) << end;  // no "finish" published
  Json::Value left;
  left["failed_guest_names"].append("mid");
  EXPECT_EQ(end["error"]["errors"], left) << end;
  EXPECT_TRUE(Logged(mark,
                     "Failed to perform evacuation on the virtual machines [mid] from the host "
                     "[host0].",
                     2));
  EXPECT_EQ(group_state(), "pause");
  gobj.removeMember("excluded_hosts");
  ASSERT_TRUE(Put(DB::DashCate::HAGroup, group, K::object, gobj));

  // Another host holds the evacuation: 1612.
  const std::string flags = c().host(2).root + "/tmp";
  fs::create_directories(flags);
  const std::string held = flags + "/held", release = flags + "/release";
  pid_t holder = c().SpawnIn(2, [=] {
    DB::DashLock lock;
    if (lock.Lock(10, DB::DashLockTable::none, UlvoQXC::haEvacuateLockTable()) != 0) return 1;
    std::ofstream(held) << "1";
    for (int n = 0; n < 600 && !fs::exists(release); ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return lock.UnLock() == 0 ? 0 : 2;
  });
  ASSERT_GT(holder, 0);
  for (int n = 0; n < 200 && !fs::exists(held); ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  mark = Mark();
  r = Call("host_evacuate", p);
  ASSERT_TRUE(r.success()) << r.raw;
  end = WaitTask(r.data()["task_id"].asString());
  EXPECT_EQ(end["error"]["code"].asInt(), 1612) << end;
  EXPECT_TRUE(Logged(mark,
                     "Failed to evacuate the HA-enabled virtual machines on the host [host0] "
                     "because some other host is performing evacuation.",
                     1));
  std::ofstream(release) << "1";
  EXPECT_EQ(c().WaitChild(holder), 0);

  // An incompatible upgrade: 407.
  ASSERT_TRUE(Put(DB::DashCate::ClusterController, DB::kSkipPath, K::incompatible_upgrading,
                  Json::Value(1)));
  mark = Mark();
  r = Call("host_evacuate", p);
  ASSERT_TRUE(r.success()) << r.raw;
  end = WaitTask(r.data()["task_id"].asString());
  EXPECT_EQ(end["error"]["code"].asInt(), 407) << end;
  EXPECT_TRUE(Logged(mark,
                     "Incompatible operation [evacuate virtual machine]. Please upgrade to a "
                     "compatible NXO version and try again.",
                     1));
  ASSERT_TRUE(Put(DB::DashCate::ClusterController, DB::kSkipPath, K::incompatible_upgrading,
                  Json::Value(0)));

  // Host 1 is live again for mid: the paused guest moves there and its
  // group's pause ends; the task shows "evacuating" while it runs and ends
  // with exactly one "finish" entry.
  mark = Mark();
  r = Call("host_evacuate", p);
  ASSERT_TRUE(r.success()) << r.raw;
  std::vector<Json::Value> seen;
  end = WaitTask(r.data()["task_id"].asString(), &seen);
  Json::Value running;
  Json::Value re;
  re["host_id"] = H(0);
  re["status"] = "evacuating";
  running["hosts"].append(re);
  Json::Value fin;
  Json::Value e;
  e["host_id"] = H(0);
  e["status"] = "finish";
  fin["hosts"].append(e);
  // A poll between the last publication and the task's end reads "finish".
  for (const auto& v : seen) EXPECT_TRUE(v.isNull() || v == running || v == fin) << v;
  ASSERT_TRUE(end["success"].asBool()) << end << c().LogContents(0);
  EXPECT_EQ(end["data"], fin) << end;
  EXPECT_TRUE(Logged(mark, "Successfully evacuated the HA-enabled virtual machines on the host [host0].",
                     3));
  Json::Value g;
  ASSERT_TRUE(c().RunInJson(
      0,
      [] {
        Json::Value o;
        DB::Dashboard(DB::DashCate::Guest, kMid).Get(o, K::object);
        return o;
      },
      &g));
  EXPECT_EQ(g[K::host_id].asString(), H(1));
  EXPECT_EQ(group_state(), "normal");
  p["host_id"] = H(0);
  EXPECT_EQ(Call("host_evacuate_check", p).error_code(), 1607);
}

}  // namespace
