// HA enable and disable of one guest against a real store: of enables at
// the same moment one protects the guest and the others leave nothing
// behind; a guest taken out of its group can be protected again; groups and
// claims left by earlier data are read as they are.
#include "guestlib/front/ha_front.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "guestlib/instance/guest_ops.h"
#include "qxc/failover/ha_claim.h"
#include "qxc/resources/reservation.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/faults.h"
#include "talvenor/json_util.h"
#include "talvenor/reason.h"
#include "testing/etcd_suite.h"
#include "testing/store_seed.h"

namespace UlvoQXC {
namespace {

using DB::DashCate;
using DB::Dashboard;
namespace K = DB::_k;

constexpr char kGuest[] = "99999999-0000-4000-8000-0000000000b1";
constexpr char kRuns[] = "bbbbbbbb-0000-4000-8000-000000000001";  // runs the guest, no record
constexpr char kH1[] = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr char kH2[] = "bbbbbbbb-0000-4000-8000-000000000003";
constexpr char kGone[] = "bbbbbbbb-0000-4000-8000-0000000000ff";  // a group id no record has

class HAFrontTest : public Testing::EtcdSuiteTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Testing::StoreEmptied());
    ASSERT_NO_FATAL_FAILURE(Testing::StoreGuest(kGuest, "vm-ha", 512, 1, kRuns));
    for (const char* h : {kH1, kH2}) ASSERT_NO_FATAL_FAILURE(Testing::StoreMember(h, h, 8192, 8));
  }

  // Enables HA of the guest on both hosts: the result and the reason.
  static int Enable(std::string* reason = nullptr, std::string* group = nullptr) {
    talvenor::ReasonScope scope;
    HAInfo info;
    info.guest_id = kGuest;
    info.priority = 3;
    info.ha_hosts = {kH1, kH2};
    HAHostErrs errs;
    const int rc = haEnable(info, errs);
    if (reason) *reason = talvenor::CurrentReason();
    if (group) *group = info.ha_group_id;
    scope.Forget();
    return rc;
  }

  // The groups that list the guest.
  static std::vector<std::string> GroupsOfGuest() {
    std::vector<std::string> ids, out;
    const int rc = DashCate::HAGroup.List(ids);
    EXPECT_TRUE(rc == 0 || rc == 2) << rc;
    for (const auto& id : ids) {
      Json::Value o;
      if (Dashboard(DashCate::HAGroup, id).Get(o, K::object) != 0) continue;
      for (const auto& g : o[K::guests])
        if (g.asString() == kGuest) out.push_back(id);
    }
    return out;
  }

  // The hosts that keep standby room for the guest.
  static std::vector<std::string> RoomOn() {
    std::vector<std::string> out;
    for (const char* h : {kH1, kH2}) {
      std::vector<std::string> holders;
      EXPECT_EQ(Utils::ReservationManageHolders(h, holders), 0);
      if (std::find(holders.begin(), holders.end(), kGuest) != holders.end()) out.push_back(h);
    }
    return out;
  }

  static HAClaim Claim() {
    HAClaim c;
    EXPECT_EQ(HAClaimRead(kGuest, c), 0);
    return c;
  }

  // Stores a group as data written before claims existed: no claim.
  static void StoreGroup(const std::string& id, bool lists_guest) {
    Json::Value o;
    o["hosts"].append(kH1);
    o["hosts"].append(kH2);
    o["guests"] = Json::Value(Json::arrayValue);
    if (lists_guest) o["guests"].append(kGuest);
    ASSERT_EQ(Dashboard(DashCate::HAGroup, id).Set(o, K::object), 0);
  }
};

// Enables of one guest from several threads at once, round after round with
// a disable between: each round exactly one protects it, one group lists it,
// the claim names that group and its room is held once; the others answer
// -1 as for a protected guest. After the disable nothing is left.
TEST_F(HAFrontTest, EnablesAtOnceProtectTheGuestOnce) {
  constexpr int kThreads = 6;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<int> ready{0};
    std::vector<int> rc(kThreads, 99);
    std::vector<std::string> reason(kThreads), group(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        rc[i] = Enable(&reason[i], &group[i]);
      });
    }
    for (auto& t : threads) t.join();
    std::string winner;
    int won = 0;
    for (int i = 0; i < kThreads; ++i) {
      if (rc[i] == 0) {
        ++won;
        winner = group[i];
        continue;
      }
      EXPECT_EQ(rc[i], -1) << reason[i];
      EXPECT_NE(reason[i].find("is already protected"), std::string::npos) << reason[i];
    }
    ASSERT_EQ(won, 1);
    EXPECT_EQ(GroupsOfGuest(), std::vector<std::string>{winner});
    // The losers stored no group at all (earlier rounds' groups stay, empty).
    std::vector<std::string> ids;
    ASSERT_EQ(DashCate::HAGroup.List(ids), 0);
    EXPECT_EQ(ids.size(), static_cast<size_t>(round + 1));
    const HAClaim c = Claim();
    EXPECT_EQ(c.group, winner);
    EXPECT_TRUE(c.held);
    std::string state;
    EXPECT_EQ(haStateGet(winner, state), 0);
    EXPECT_EQ(state, State::HAGroup::normal);
    EXPECT_EQ(RoomOn(), (std::vector<std::string>{kH1, kH2}));
    // A later enable is refused the same way.
    std::string why;
    EXPECT_EQ(Enable(&why), -1);
    EXPECT_NE(why.find("is already protected by HA group [" + winner + "]"), std::string::npos)
        << why;

    ASSERT_EQ(haDisable(kGuest, true), 0);
    EXPECT_TRUE(GroupsOfGuest().empty());
    EXPECT_EQ(Claim().mod_revision, 0) << "the claim outlived the guest's group";
    EXPECT_TRUE(RoomOn().empty());
  }
}

// Stored data a guest's claim cannot describe: a group from before claims
// (no claim) still protects its guest, and a disable takes the guest out; a
// claim whose group is gone or no longer lists the guest is free.
TEST_F(HAFrontTest, GroupsWithoutClaimsAndStaleClaims) {
  const std::string old_group = "bbbbbbbb-0000-4000-8000-0000000000a0";
  struct Case {
    const char* name;
    bool old_group_lists_guest;
    const char* claim;  // the claim stored, nullptr for none
    bool protected_before;
  } cases[] = {
      {"a group from before claims", true, nullptr, true},
      {"a claim whose group is gone", false, kGone, false},
      {"a claim whose group no longer lists the guest", false, "bbbbbbbb-0000-4000-8000-0000000000a0",
       false},
      {"a claim that names no group", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    StoreGroup(old_group, c.old_group_lists_guest);
    if (c.claim) {
      ASSERT_EQ(Dashboard(DashCate::Guest, kGuest).Set(Json::Value(c.claim), kHAClaimPart), 0);
    }
    std::string why;
    if (c.protected_before) {
      EXPECT_EQ(Enable(&why), -1);
      EXPECT_NE(why.find("is already protected by HA group [" + old_group + "]"),
                std::string::npos)
          << why;
      ASSERT_EQ(haDisable(kGuest, true), 0);
      EXPECT_TRUE(GroupsOfGuest().empty());
    }
    std::string made;
    ASSERT_EQ(Enable(&why, &made), 0) << why;
    EXPECT_EQ(GroupsOfGuest(), std::vector<std::string>{made});
    EXPECT_EQ(Claim().group, made);
    ASSERT_EQ(haDisable(kGuest, true), 0);
    EXPECT_EQ(Claim().mod_revision, 0);
  }
}

// Two groups from before claims that both list the guest (two enables at
// once then stored both): a disable takes it out of each, so that neither
// goes on protecting it, and it can be protected again.
TEST_F(HAFrontTest, ADisableLeavesNoGroupListingTheGuest) {
  StoreGroup("bbbbbbbb-0000-4000-8000-0000000000a1", true);
  StoreGroup("bbbbbbbb-0000-4000-8000-0000000000a2", true);
  ASSERT_EQ(GroupsOfGuest().size(), 2u);
  ASSERT_EQ(haDisable(kGuest, true), 0);
  EXPECT_TRUE(GroupsOfGuest().empty());
  HAInfo info;
  info.guest_id = kGuest;
  EXPECT_EQ(haGet(info), 1) << info.ha_group_id;
  std::string why, made;
  ASSERT_EQ(Enable(&why, &made), 0) << why;
  EXPECT_EQ(GroupsOfGuest(), std::vector<std::string>{made});
  EXPECT_EQ(RoomOn(), (std::vector<std::string>{kH1, kH2}));
  ASSERT_EQ(haDisable(kGuest, true), 0);
  EXPECT_TRUE(GroupsOfGuest().empty());
  EXPECT_TRUE(RoomOn().empty());
}

}  // namespace
}  // namespace UlvoQXC
