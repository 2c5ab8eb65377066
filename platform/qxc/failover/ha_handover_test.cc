// The hand-over of a guest's claim between hosts: one transaction that
// holds only while the record is as the caller saw it and, for a guest
// recorded active there, while the old host has no heartbeat (a member that
// came back may still run it).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qxc/failover/liveness.h"
#include "qxc/failover/ha.h"
#include "qxc/store/dashboard.h"
#include "testing/etcd_suite.h"

namespace UlvoQXC {
namespace {

using DB::DashCate;
using DB::Dashboard;

constexpr char kGuest[] = "99999999-0000-4000-8000-000000000001";
constexpr char kB[] = "aaaaaaaa-0000-4000-8000-00000000000b";
constexpr char kC[] = "aaaaaaaa-0000-4000-8000-00000000000c";
constexpr int kOff = 0;
constexpr int kRunning = 1;

class HandOverTest : public Testing::EtcdSuiteTest {
 protected:
  // The guest recorded on `host` in `state`.
  static void Record(const std::string& host, int state) {
    Json::Value o;
    o["name"] = "g";
    o[DB::_k::host_id] = host;
    o[DB::_k::state] = state;
    ASSERT_EQ(Dashboard(DashCate::Guest, kGuest).Set(o, DB::_k::object), 0);
  }
  // "<host>/<state>" as the record says.
  static std::string Where() {
    Json::Value o;
    if (Dashboard(DashCate::Guest, kGuest).Get(o, DB::_k::object) != 0) return "?";
    return o[DB::_k::host_id].asString() + "/" + std::to_string(o[DB::_k::state].asInt());
  }
};

TEST_F(HandOverTest, TheOldHostsHeartbeatKeepsAnActiveGuestThere) {
  HostWatch b(kB);
  const std::string b_on = std::string(kB) + "/" + std::to_string(kRunning);
  const std::string b_off = std::string(kB) + "/" + std::to_string(kOff);
  const std::string c_off = std::string(kC) + "/" + std::to_string(kOff);
  struct Case {
    const char* name;
    int state;        // recorded on B
    bool b_beats;     // B has its heartbeat
    int from_state;   // what the caller saw
    int rc;
    std::string after;
  } cases[] = {
      {"running on a lapsed host", kRunning, false, kRunning, 0, c_off},
      {"running on a host that is back", kRunning, true, kRunning, 1, b_on},
      {"stopped on a live host", kOff, true, kOff, 0, c_off},
      {"state changed since it was read", kOff, false, kRunning, 1, b_off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record(kB, c.state);
    if (c.b_beats) {
      ASSERT_EQ(b.Beat(), 0);
    } else {
      b.Release();
    }
    EXPECT_EQ(haGuestHandOver(kGuest, kB, c.from_state, kC), c.rc);
    EXPECT_EQ(Where(), c.after);
  }
  b.Release();
  // A guest without a record is not handed anywhere.
  ASSERT_EQ(Dashboard(DashCate::Guest, kGuest).RmDirForce(), 0);
  EXPECT_LT(haGuestHandOver(kGuest, kB, kRunning, kC), 0);
}

TEST_F(HandOverTest, OfManyMembersHandingOverAtOnceOneWins) {
  Record(kB, kRunning);
  const std::vector<std::string> targets = {
      "aaaaaaaa-0000-4000-8000-0000000000c1", "aaaaaaaa-0000-4000-8000-0000000000c2",
      "aaaaaaaa-0000-4000-8000-0000000000c3", "aaaaaaaa-0000-4000-8000-0000000000c4",
      "aaaaaaaa-0000-4000-8000-0000000000c5"};
  std::atomic<int> won{0}, lost{0};
  std::vector<std::thread> members;
  for (const auto& to : targets) {
    members.emplace_back([&, to] {
      const int rc = haGuestHandOver(kGuest, kB, kRunning, to);
      if (rc == 0) ++won;
      if (rc == 1) ++lost;
    });
  }
  for (auto& t : members) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), static_cast<int>(targets.size()) - 1);
  const std::string where = Where();
  bool named = false;
  for (const auto& to : targets) named = named || where == to + "/" + std::to_string(kOff);
  EXPECT_TRUE(named) << where;
}

}  // namespace
}  // namespace UlvoQXC
