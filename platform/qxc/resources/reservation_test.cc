/*
 * Checks grants, releases and capacity figures by asking through the reservation calls and then
 * reading the free, used and total figures back, since a return of 1 says only that something was
 * cut, not which item. Every test starts from the same small capacity and an emptied store, so the
 * expected numbers are plain subtractions from 1000 MiB, 8 virtual cores and 2 pins. Calls without
 * a host land on the local id, while the second id stands for a member whose capacity must first
 * be published. Two tests run threads against the same host, and there the assertions hold for any
 * order the threads finish in.
 */
#include "qxc/resources/reservation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <vector>

#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "talvenor/json_util.h"
#include "testing/etcd_suite.h"

namespace UlvoQXC {
namespace Utils {
namespace {

constexpr char kLocal[] = "11111111-2222-3333-4444-555555555555";
constexpr char kOther[] = "99999999-2222-3333-4444-555555555555";

class ReservationTest : public Testing::EtcdSuiteTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(etcd_->WriteHostConf(kLocal, "reserve_memory_mib=1000\nreserve_cpu_cores=8\nreserve_cpu_pins=2"));
    // Rows left by an earlier test would count as room in use and shift every figure expected
    // below.
    ASSERT_EQ(EtcdClient().Delete("/talvenor/", true), kEtcdOk);
  }
  // Signed, so that a test can also ask for a negative size and expect a refusal.
  static Json::Value Mem(int64_t mib) {
    Json::Value m;
    m["vram_size"] = static_cast<Json::Int64>(mib);
    return m;
  }
  static Json::Value Cpu(int vcpu, int pins = 0, int weight = 0) {
    Json::Value c;
    c["vcpu_num"] = vcpu;
    c["cpu_pin_num"] = pins;
    c["cpu_weight"] = weight;
    return c;
  }
  // Uses EXPECT because the ASSERT macros need a function returning void. With the default empty
  // guest no rows are left out, so everything held on the host counts as used.
  static Json::Value Free(const std::string& host, const std::string& guest = "") {
    Json::Value f;
    EXPECT_EQ(ReservationManageFreeGetOn(host, guest, f), 0);
    return f;
  }
};

TEST_F(ReservationTest, GrantsAndReleases) {
  // All three items fit (600 of 1000, 2 of 8, 1 of 2), which leaves 400 MiB, 6 virtual cores and 1
  // pin.
  EXPECT_EQ(ReservationManageAlloc("g1", kResAppGuest, Mem(600), Cpu(2, 1, 100)), 0);
  Json::Value f = Free(kLocal);
  EXPECT_EQ(f["vram_size"].asInt(), 400);
  EXPECT_EQ(f["vcpu_num"].asInt(), 6);
  EXPECT_EQ(f["cpu_pin_num"].asInt(), 1);
  // The guest's own rows count as free for it.
  EXPECT_EQ(Free(kLocal, "g1")["vram_size"].asInt(), 1000);
  int64_t total = 0;
  ASSERT_EQ(ReservationManageTotalMemMB(total), 0);
  EXPECT_EQ(total, 600);
  Json::Value cpu;
  ASSERT_EQ(ReservationManageGetCpuCore("g1", cpu), 0);
  EXPECT_EQ(cpu["vcpu_num"].asInt(), 2);
  EXPECT_EQ(cpu["cpu_weight"].asInt(), 100);

  // Granted in part: the memory does not fit beside g1, the CPUs do.
  EXPECT_EQ(ReservationManageAlloc("g2", kResAppGuest, Mem(500), Cpu(2)), 1);
  // 600 + 500 is over 1000, so the memory stays at what g2 held before, which is 0 for a new
  // guest. The 2 + 2 virtual cores fit into 8 and are kept.
  uint64_t mem = 0;
  ASSERT_EQ(ReservationManageGetMemSize("g2", mem), 0);
  EXPECT_EQ(mem, 0u);
  ASSERT_EQ(ReservationManageGetCpuCore("g2", cpu), 0);
  EXPECT_EQ(cpu["vcpu_num"].asInt(), 2);

  EXPECT_EQ(ReservationManageFree("g1", kResAppGuest), 0);
  EXPECT_EQ(ReservationManageFree("g1", kResAppGuest), 0);  // nothing to release
  // The same request that was cut above is now granted whole, because g1's 600 MiB are free again.
  EXPECT_EQ(ReservationManageEdit("g2", kResAppGuest, Mem(500), Cpu(2)), 0);
  EXPECT_EQ(Free(kLocal)["vram_size"].asInt(), 500);
  Json::Value used;
  ASSERT_EQ(ReservationManageUsedOn(kLocal, "", used), 0);
  EXPECT_EQ(used["vcpu_num"].asInt(), 2);
}

TEST_F(ReservationTest, BadRequests) {
  // Each row breaks one rule: an empty id, an id with a slash (ids are parts of the store key), a
  // negative figure, or a request that is not an object.
  struct Case {
    const char* guest;
    Json::Value mem, cpu;
  } cases[] = {
      {"", Mem(1), Cpu(1)},
      {"a/b", Mem(1), Cpu(1)},
      {"g", Mem(-1), Cpu(1)},
      {"g", Json::Value("1"), Cpu(1)},
      {"g", Mem(1), Cpu(-1)},
      {"g", Mem(1), Json::Value()},
  };
  for (const auto& c : cases) EXPECT_EQ(ReservationManageAlloc(c.guest, 1, c.mem, c.cpu), -EINVAL) << c.guest;
  EXPECT_EQ(ReservationManageFreeOn("../x", "g", 1), -EINVAL);
  Json::Value f;
  EXPECT_EQ(ReservationManageFreeGetOn("a/b", "", f), -EINVAL);
}

// Grants race in the store: never more than the capacity is handed out.
TEST_F(ReservationTest, ConcurrentGrantsStayWithinCapacity) {
  std::atomic<int> full{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([i, &full] {
      if (ReservationManageAlloc("g" + std::to_string(i), kResAppGuest, Mem(100), Cpu(0)) == 0) ++full;
    });
  }
  for (auto& t : threads) t.join();
  // Ten asks of 100 MiB fill the 1000, so the other six must not report a full grant. The total is
  // read as well, because return codes alone would not show an overcommitted store.
  EXPECT_EQ(full.load(), 10);
  int64_t total = 0;
  ASSERT_EQ(ReservationManageTotalMemMB(total), 0);
  EXPECT_EQ(total, 1000);
}

// Another member: its capacity is the one it publishes; without it the
// member cannot be judged.
TEST_F(ReservationTest, AnotherMemberByItsPublishedCapacity) {
  Json::Value f;
  EXPECT_EQ(ReservationManageFreeGetOn(kOther, "", f), -ENOENT);
  EXPECT_EQ(ReservationManageAllocOn(kOther, "g", kResAppHa, Mem(10), Cpu(1)), -ENOENT);
  Json::Value fig;
  // The published member names differ from those of the free figures: capacity_ram_mib is what
  // comes back as vram_size.
  fig["capacity_ram_mib"] = 2048;
  fig["capacity_cpu_core"] = 4;
  fig["capacity_cpu_pin"] = 0;
  ASSERT_EQ(EtcdClient().Put(DB::Dashboard(DB::DashCate::Host, kOther).PathOf("figures"),
                             talvenor::JsonToString(fig)),
            kEtcdOk);
  EXPECT_EQ(ReservationManageAllocOn(kOther, "g", kResAppHa, Mem(1024), Cpu(2)), 0);
  f = Free(kOther);
  EXPECT_EQ(f["vram_size"].asInt(), 1024);
  EXPECT_EQ(f["vcpu_num"].asInt(), 2);
  // Pins do not fit there.
  EXPECT_EQ(ReservationManageAllocOn(kOther, "h", kResAppHa, Mem(1), Cpu(1, 1)), 1);
  // This host's reservations are apart.
  EXPECT_EQ(Free(kLocal)["vram_size"].asInt(), 1000);
  // h is listed although its pin was refused, since its memory and virtual core were still
  // granted.
  std::vector<std::string> holders;
  ASSERT_EQ(ReservationManageHolders(kOther, holders), 0);
  EXPECT_EQ(holders, (std::vector<std::string>{"g", "h"}));
}

// A guest that starts where it had standby room runs in that room.
TEST_F(ReservationTest, RunningRoomReplacesStandbyRoom) {
  ASSERT_EQ(ReservationManageAlloc("g", kResAppHa, Mem(700), Cpu(2)), 0);
  // 700 + 700 would exceed 1000, so a full grant here shows that the guest's own standby row does
  // not count against it.
  EXPECT_EQ(ReservationManageAlloc("g", kResAppGuest, Mem(700), Cpu(2)), 0);
  int64_t total = 0;
  ASSERT_EQ(ReservationManageTotalMemMB(total), 0);
  EXPECT_EQ(total, 700);
  // The key ends in the application, 2 for standby. The row itself must be gone, not merely left
  // out of the sum.
  std::string v;
  EXPECT_EQ(EtcdClient().Get(std::string("/talvenor/reservation/") + kLocal + "/g/2", &v), kEtcdNotFound);
}

// The host's pin figure (the cores it sets aside for pinning) never drops
// below the pins its guests hold, also while guests are granted pins at
// the same time.
TEST_F(ReservationTest, PinFigureStaysAtLeastThePinsHeld) {
  ASSERT_TRUE(etcd_->WriteHostConf(
      kLocal, "reserve_memory_mib=1000\nreserve_cpu_cores=8\nreserve_cpu_pins=2\ncpu_cores=4"));
  // The record is a file outside the store, so the wipe in SetUp does not reach it, and a leftover
  // one would replace the pin figure from the settings.
  std::filesystem::remove(CpuCoreManager::RecordPath());
  auto set = [](int pins) {
    Json::Value r;
    r["vcpu_num"] = 0;
    r["cpu_pin_num"] = pins;
    r["cpu_weight"] = 1024;
    return ResourceManagerDo(1, r, 3);
  };
  auto figure = [] {
    Json::Value cap;
    EXPECT_EQ(ReservationCapacityGet(kLocal, cap), 0);
    return cap["cpu_pin_num"].asInt();
  };
  ASSERT_EQ(ReservationManageAlloc("g1", kResAppGuest, Mem(10), Cpu(2, 2)), 0);
  // g1 holds 2 pins, so a figure of 1 is refused and nothing is recorded.
  EXPECT_EQ(set(1), -EBUSY);
  EXPECT_EQ(figure(), 2);  // the setting's figure, untouched
  EXPECT_EQ(set(3), 0);
  EXPECT_EQ(figure(), 3);
  EXPECT_EQ(set(2), 0);  // what g1 holds
  EXPECT_EQ(set(0), -EBUSY);
  EXPECT_EQ(figure(), 2);
  ASSERT_EQ(ReservationManageFree("g1", kResAppGuest), 0);
  EXPECT_EQ(set(0), 0);
  EXPECT_EQ(figure(), 0);

  // Lowering races with grants: whoever wins, the figure covers the pins.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    // Back to 3, so that all three pins fit in a round where the lowering comes last and is
    // refused.
    ASSERT_EQ(set(3), 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
      threads.emplace_back([i] {
        // The result is ignored: once the figure is 1, a refused pin is a proper outcome.
        ReservationManageAlloc("p" + std::to_string(i), kResAppGuest, Mem(1), Cpu(1, 1));
      });
    threads.emplace_back([&set] { set(1); });
    for (auto& t : threads) t.join();
    Json::Value used;
    ASSERT_EQ(ReservationManageUsedOn(kLocal, "", used), 0);
    // If the lowering comes first, the figure is 1 and one pin is held; if two pins are granted
    // first, it is refused and the figure stays 3.
    EXPECT_LE(used["cpu_pin_num"].asInt(), figure());
    // Held pins would carry over and could make the next round's grants fall short.
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(ReservationManageFree("p" + std::to_string(i), kResAppGuest), 0);
  }
  std::filesystem::remove(CpuCoreManager::RecordPath());
}

}  // namespace
}  // namespace Utils
}  // namespace UlvoQXC
