// CPU weights of running guests on a harness host whose guest is a real
// QEMU process: the guest's libvirt domain gets its configured weight as
// its CPU shares from power-on, an edit or a cpu_cgroup_rebalance of
// "ULVO.QXC.Guest" changes them live, the QEMU process stays in the control
// group the daemon gave it, and the daemon's partition for guests weighs at
// least what its guest weighs.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/guest_fixture.h"
#include "harness/harness.h"
#include "qxc/services/cpu_weight.h"
#include "qxc/store/dashboard.h"
#include "testing/btrfs_image.h"

namespace {

using namespace talvenor::test;
namespace DB = UlvoQXC::DB;
namespace fs = std::filesystem;

constexpr const char* kGuest = "ULVO.QXC.Guest";

// The CPU controller's group of a process, relative to the controller's
// mount ("" when not found).
std::string CpuGroupOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  std::string line, v2;
  while (std::getline(in, line)) {
    size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    std::string ctrls = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (ctrls.empty()) v2 = path;
    std::stringstream ss(ctrls);
    for (std::string c; std::getline(ss, c, ',');)
      if (c == "cpu") return path;
  }
  return v2;
}

// The guest's group of the daemon: the QEMU main thread's group, or its
// parent when that is the daemon's "emulator" group of the guest.
std::string MachineGroup(int pid) {
  std::string g = CpuGroupOf(pid);
  const std::string emu = "/emulator";
  if (g.size() > emu.size() && g.compare(g.size() - emu.size(), emu.size(), emu) == 0)
    g.resize(g.size() - emu.size());
  return g;
}

// The "cpu_shares" value `virsh schedinfo` reads back ("" when none).
std::string SchedShares(Cluster& c, const std::string& id) {
  std::stringstream ss(Virsh(c, 0, {"schedinfo", id}));
  for (std::string line; std::getline(ss, line);) {
    if (line.rfind("cpu_shares", 0) != 0) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) return "";
    std::string v = line.substr(colon + 1);
    v.erase(0, v.find_first_not_of(' '));
    while (!v.empty() && isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
    return v;
  }
  return "";
}

long ReadLong(const std::string& path) {
  std::string text = ReadFile(path);
  return text.empty() ? -1 : std::stol(text);
}

// The CPUs each vCPU thread of the running guest may run on, as the
// daemon reads them from the threads (`virsh vcpuinfo`): one "y"/"-" map
// per vCPU.
std::vector<std::string> VcpuAffinity(Cluster& c, const std::string& id) {
  std::stringstream ss(Virsh(c, 0, {"vcpuinfo", id}));
  std::vector<std::string> maps;
  for (std::string line; std::getline(ss, line);) {
    if (line.rfind("CPU Affinity:", 0) != 0) continue;
    std::string m = line.substr(13);
    m.erase(0, m.find_first_not_of(' '));
    while (!m.empty() && isspace(static_cast<unsigned char>(m.back()))) m.pop_back();
    maps.push_back(m);
  }
  return maps;
}

TEST(GuestCpuWeight, MappingOfWeightsToShares) {
  struct Case {
    Json::Value stored;  // null: no cpu_weight in the configuration
    int weight, v1, v2;
  } cases[] = {{Json::Value(), 256, 1024, 100}, {512, 512, 2048, 200}, {3, 8, 32, 3},
               {5000, 1024, 4096, 400},         {"300", 300, 1200, 117}, {"x", 256, 1024, 100},
               {-7, 8, 32, 3},                  {Json::UInt64(1) << 63, 1024, 4096, 400}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.stored.toStyledString());
    Json::Value conf(Json::objectValue);
    if (!k.stored.isNull()) conf["cpu_weight"] = k.stored;
    EXPECT_EQ(UlvoQXC::GuestCpuWeight(conf), k.weight);
    EXPECT_EQ(UlvoQXC::GuestCpuShares(k.weight, false), k.v1);
    EXPECT_EQ(UlvoQXC::GuestCpuShares(k.weight, true), k.v2);
  }
}

TEST(GuestCpuWeight, LibvirtGivesTheGuestItsWeightAtPowerOnAndLive) {
  std::string top;
  bool v2 = false;
  if (!UlvoQXC::CpuControllerDir(&top, &v2)) GTEST_SKIP() << "no CPU cgroup controller here";
  UlvoQXC::CpuPartition part;
  const bool ours = UlvoQXC::GuestCpuPartition(&part);
  const char* weight_file = v2 ? "/cpu.weight" : "/cpu.shares";
  Cluster* c = nullptr;
  talvenor::testing::BtrfsImage* volume = nullptr;
  std::string repo, host_id;
  std::string err = StartFoundedHost(&c, &volume, &repo, &host_id);
  ASSERT_TRUE(err.empty()) << err;
  auto call = [&](const std::string& method, const Json::Value& p) {
    return c->Call(0, kGuest, 1, method, p, Auth::kAdmin, 120);
  };
  auto shares = [&](int weight) { return UlvoQXC::GuestCpuShares(weight, v2); };

  Json::Value none(Json::arrayValue);
  Json::Value create = GeneralGuestParams("w1", repo, none, none);
  create["cpu_weight"] = 512;
  CallResult r = call("create_start", create);
  ASSERT_TRUE(r.success()) << r.raw;
  Json::Value st = WaitGuestTask(*c, 0, r.data()["task_id"].asString());
  ASSERT_TRUE(st["success"].asBool()) << st;
  const std::string id = st["data"]["guest_id"].asString();
  Json::Value hs = GuestIdParam(id);
  hs["host_id"] = host_id;
  ASSERT_TRUE(call("hostset", hs).success());

  // Power-on alone: the daemon's group of the guest has the weight, and
  // the partition above it weighs at least as much (never diluted to one
  // ordinary task shared by every guest).
  r = call("poweron", GuestIdParam(id));
  ASSERT_TRUE(r.success()) << r.raw << LibvirtdLog(*c, 0);
  const int pid = GuestPid(*c, 0, id);
  ASSERT_GT(pid, 0);
  const std::string proc_cgroup = "/proc/" + std::to_string(pid) + "/cgroup";
  const std::string placed = ReadFile(proc_cgroup);
  const std::string group = MachineGroup(pid);
  EXPECT_NE(group.find(id), std::string::npos) << placed;
  EXPECT_EQ(SchedShares(*c, id), std::to_string(shares(512))) << LibvirtdLog(*c, 0);
  EXPECT_EQ(ReadLong(top + group + weight_file), shares(512));
  // Every QEMU thread (vCPUs included) is in the guest's group.
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    EXPECT_EQ(CpuGroupOf(std::stoi(t.path().filename().string())).rfind(group, 0), 0u);
  auto expect_partition = [&](long own) {
    if (!ours) return;
    EXPECT_EQ(top + fs::path(group).parent_path().string(), part.dir);
    const long w = ReadLong(part.dir + weight_file);
    EXPECT_GE(w, std::min(own, part.most)) << "the guests' partition starves its guests";
    EXPECT_GE(w, part.least);
    EXPECT_LE(w, part.most);
  };
  expect_partition(shares(512));

  auto expect_weight = [&](int weight) {
    EXPECT_EQ(SchedShares(*c, id), std::to_string(shares(weight)));
    EXPECT_EQ(ReadLong(top + group + weight_file), shares(weight));
    EXPECT_EQ(ReadFile(proc_cgroup), placed);  // never moved
    expect_partition(shares(weight));
  };

  // An edit of the running guest's weight: live.
  Json::Value set = GuestIdParam(id);
  set["cpu_weight"] = 700;
  r = call("set", set);
  ASSERT_TRUE(r.success()) << r.raw << c->LogContents(0);
  expect_weight(700);

  // A rebalance gives the stored weight, whatever the store holds.
  struct Case {
    Json::Value stored;  // null: no cpu_weight in the configuration
    int weight;
  } cases[] = {{1024, 1024}, {Json::Value(), 256}, {3, 8}, {"300", 300}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.stored.toStyledString());
    ASSERT_TRUE(EditStoreRecord(*c, 0, DB::DashCate::Guest, id, [&](Json::Value& o) {
      if (k.stored.isNull())
        o.removeMember("cpu_weight");
      else
        o["cpu_weight"] = k.stored;
    }));
    r = call("cpu_cgroup_rebalance", Json::Value(Json::objectValue));
    ASSERT_TRUE(r.success()) << r.raw << c->LogContents(0);
    expect_weight(k.weight);
  }

  // A guest that stopped: the daemon removes its group; a rebalance
  // without running guests succeeds.
  ASSERT_TRUE(call("poweroff", GuestIdParam(id)).success());
  for (int i = 0; i < 100 && (kill(pid, 0) == 0 || fs::exists(top + group)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(top + group));
  EXPECT_TRUE(call("cpu_cgroup_rebalance", Json::Value(Json::objectValue)).success());
  if (ours) {
    EXPECT_GE(ReadLong(part.dir + weight_file), part.least);
  }

  // The pinning checks below set one core aside, and a host never gives
  // away the first processor it may run on: they need 2.
  cpu_set_t affinity;
  CPU_ZERO(&affinity);
  ASSERT_EQ(sched_getaffinity(0, sizeof(affinity), &affinity), 0);
  if (CPU_COUNT(&affinity) < 2)
    GTEST_SKIP() << "pinning not checked: this run has one processor, the checks need 2 (the "
                    "weight checks above ran)";

  // Pinning: the member sets 1 core aside; a guest with cpu_pin_num 1 of
  // its 2 vCPUs gets one vCPU thread on a core of its own (the other stays
  // free to move), and the host's pin figure counts it.
  auto set_pins = [&](int n) {
    Json::Value pins;
    pins["cpu_pin_num"] = n;
    return c->Call(0, "ULVO.QXC.Cluster.Member", 1, "set", pins, Auth::kAdmin, 60);
  };
  r = set_pins(1);
  ASSERT_TRUE(r.success()) << r.raw;
  auto pinned_guest = [&](const std::string& name, int vcpus, int pin) {
    Json::Value p = GeneralGuestParams(name, repo, none, none);
    p["vcpu_num"] = vcpus;
    p["cpu_pin_num"] = pin;
    CallResult made = call("create_start", p);
    EXPECT_TRUE(made.success()) << made.raw;
    Json::Value done = WaitGuestTask(*c, 0, made.data()["task_id"].asString());
    EXPECT_TRUE(done["success"].asBool()) << done;
    const std::string g = done["data"]["guest_id"].asString();
    Json::Value where = GuestIdParam(g);
    where["host_id"] = host_id;
    EXPECT_TRUE(call("hostset", where).success());
    return g;
  };
  auto used_pins = [&] {
    Json::Value cpu;
    cpu["resource"].append("cpu");
    CallResult u = c->Call(0, "ULVO.QXC.Cluster.Member", 1, "utilization_get", cpu, Auth::kAdmin, 60);
    EXPECT_TRUE(u.success()) << u.raw;
    return u.data()["cpu"]["used_pins"].asInt();
  };
  const std::string pinned = pinned_guest("p1", 2, 1);
  r = call("poweron", GuestIdParam(pinned));
  ASSERT_TRUE(r.success()) << r.raw << c->LogContents(0);
  std::vector<std::string> maps = VcpuAffinity(*c, pinned);
  ASSERT_EQ(maps.size(), 2u) << Virsh(*c, 0, {"vcpuinfo", pinned});
  EXPECT_EQ(std::count(maps[0].begin(), maps[0].end(), 'y'), 1) << maps[0];
  EXPECT_GT(std::count(maps[1].begin(), maps[1].end(), 'y'), 1) << maps[1];
  EXPECT_EQ(used_pins(), 1);

  // The set-aside core is held: a further pinned guest does not start, and
  // the member cannot set aside fewer cores than its running guests hold
  // (521, said in words); the figure stays.
  const std::string more = pinned_guest("q1", 1, 1);
  EXPECT_FALSE(call("poweron", GuestIdParam(more)).success());
  EXPECT_LE(GuestPid(*c, 0, more), 0);
  r = set_pins(0);
  EXPECT_EQ(r.error_code(), 521) << r.raw;
  EXPECT_NE(r.body["error"]["reason"].asString().find("hold [1] pinned cores"), std::string::npos)
      << r.raw;
  EXPECT_FALSE(call("poweron", GuestIdParam(more)).success());
  EXPECT_EQ(VcpuAffinity(*c, pinned), maps);

  // Once the first guest is off its core is free: the second gets it.
  ASSERT_TRUE(call("poweroff", GuestIdParam(pinned)).success());
  r = call("poweron", GuestIdParam(more));
  ASSERT_TRUE(r.success()) << r.raw << c->LogContents(0);
  std::vector<std::string> second = VcpuAffinity(*c, more);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], maps[0]);
  EXPECT_EQ(used_pins(), 1);
  // With no pinned guest running the member may set none aside.
  ASSERT_TRUE(call("poweroff", GuestIdParam(more)).success());
  r = set_pins(0);
  EXPECT_TRUE(r.success()) << r.raw;

  EndCluster(c, 1);
  delete volume;
}

}  // namespace
