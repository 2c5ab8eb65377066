// cpu_cgroup_rebalance of "ULVO.QXC.Guest" on a harness host whose guest is
// a real QEMU process: after a rebalance the kernel's CPU controller holds
// the guest's process in a group with the guest's configured weight.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "harness/guest_fixture.h"
#include "harness/harness.h"
#include "qxc/host/cpu_weight.h"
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

TEST(GuestCpuWeight, RebalanceGivesEachRunningGuestItsConfiguredWeight) {
  std::string top;
  bool v2 = false;
  if (!UlvoQXC::CpuControllerDir(&top, &v2)) GTEST_SKIP() << "no CPU cgroup controller here";
  Cluster* c = nullptr;
  talvenor::testing::BtrfsImage* volume = nullptr;
  std::string repo, host_id;
  std::string err = StartFoundedHost(&c, &volume, &repo, &host_id);
  ASSERT_TRUE(err.empty()) << err;
  auto call = [&](const std::string& method, const Json::Value& p) {
    return c->Call(0, kGuest, 1, method, p, Auth::kAdmin, 120);
  };

  Json::Value none(Json::arrayValue);
  CallResult r = call("create_start", GeneralGuestParams("w1", repo, none, none));
  ASSERT_TRUE(r.success()) << r.raw;
  Json::Value st = WaitGuestTask(*c, 0, r.data()["task_id"].asString());
  ASSERT_TRUE(st["success"].asBool()) << st;
  const std::string id = st["data"]["guest_id"].asString();
  Json::Value hs = GuestIdParam(id);
  hs["host_id"] = host_id;
  ASSERT_TRUE(call("hostset", hs).success());
  r = call("poweron", GuestIdParam(id));
  ASSERT_TRUE(r.success()) << r.raw << LibvirtdLog(*c, 0);
  const int pid = GuestPid(*c, 0, id);
  ASSERT_GT(pid, 0);

  const std::string group = "/talvenor/" + host_id + "/" + id;
  const std::string weight_file = top + group + (v2 ? "/cpu.weight" : "/cpu.shares");
  struct Case {
    Json::Value stored;  // null: no cpu_weight in the configuration
    int weight;
  } cases[] = {{512, 512}, {Json::Value(), 256}, {3, 8}, {5000, 1024}, {"300", 300}};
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
    EXPECT_EQ(CpuGroupOf(pid), group);
    EXPECT_EQ(ReadFile(weight_file), std::to_string(k.weight) + "\n");
    // Every QEMU thread (vCPUs included) is in the group.
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
      EXPECT_EQ(CpuGroupOf(std::stoi(t.path().filename().string())), group);
  }

  // A guest that stopped loses its group at the next rebalance.
  ASSERT_TRUE(call("poweroff", GuestIdParam(id)).success());
  for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(call("cpu_cgroup_rebalance", Json::Value(Json::objectValue)).success());
  EXPECT_FALSE(fs::exists(top + group));

  EndCluster(c, 1);
  delete volume;
  rmdir((top + "/talvenor/" + host_id).c_str());
  rmdir((top + "/talvenor").c_str());  // stays while other hosts use it
}

}  // namespace
