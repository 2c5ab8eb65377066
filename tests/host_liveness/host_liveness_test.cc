// Member liveness on three harness hosts running the host watch service:
// every member's figures in the host list, and a member whose processes
// all die shown inaccessible (its running guest with it) with one
// cluster-log line, then running again with one line once it is back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "guestlib/front/auto_select.h"
#include "harness/front_fixture.h"
#include "harness/harness.h"
#include "harness/host_fixture.h"
#include "qxc/store/dashboard.h"
#include "qxc/failover/ha.h"
#include "qxc/failover/liveness.h"
#include "qxc/cluster/package.h"
#include "qxc/services/service.h"

namespace {

using talvenor::test::Cluster;
namespace DB = UlvoQXC::DB;

constexpr const char* kHost = "ULVO.Talvenor.Host";
constexpr const char* kFront = "ULVO.Talvenor.Cluster";
constexpr const char* kGuest = "ULVO.Talvenor.Guest";
constexpr const char* kGuestId = "3d6f3a10-7c1e-4a55-9b0e-00000000b001";

// The suite shares one cluster, so each test sees what earlier ones left: records they don't
// remove stay in the store, and a member that was killed has to be running again before the next
// test.
class HostLiveness : public talvenor::test::FrontSuite<HostLiveness> {
 protected:
  // The order matters: each host's capacity settings and "running" state are in place on all three
  // before any watch starts, and the suite is ready only once host 0 can read figures for every
  // host. A step that fails returns early, most of them leaving the reason in error_.
  static void SetUpTestSuite() {
    talvenor::test::ClusterOptions o = talvenor::test::FrontOptions(3, 2);
    o.modules.push_back("libnxofront.so");
    // A killed member's lease lapses sooner.
    o.extra_settings = talvenor::test::LeaseSettings();
    if (!Start(o)) return;
    if (!talvenor::test::SwitchHostsOn(*c_, &error_)) return;
    for (int i = 0; i < 3; ++i) {
      // Each host its own capacity, so the figures tell the hosts apart.
      std::ofstream conf(c_->host(i).root + "/etc/talvenor/host.conf", std::ios::app);
      // The leading newline keeps the first key off a last line that may lack its own line end.
      // Host 0 reserves 3000 MiB, 4 cores and 3 pins; host 2 reserves 3200 MiB, 6 cores and 5
      // pins.
      conf << "\nreserve_memory_mib=" << MemMib(i) << "\nreserve_cpu_cores=" << Cores(i)
           << "\nreserve_cpu_pins=" << Cores(i) - 1 << "\n";
      // Flushes the settings to the file before the state is written and the watch starts.
      conf.close();
      if (!talvenor::test::PutRecord(*c_, 0, DB::DashCate::Host, c_->host(i).host_id, DB::_k::state,
                                     Json::Value("running"))) {
        error_ = "cannot write the host states";
        return;
      }
    }
    for (int i = 0; i < 3; ++i) {
      if (!StartWatch(i)) {
        error_ = "host watch of host " + std::to_string(i) + " not started";
        return;
      }
    }
    // A started watch has not necessarily published yet, so the tests wait until each host's
    // figures can be read through host 0.
    if (!WaitFor([] {
          for (int i = 0; i < 3; ++i)
            if (Figures(i).isNull()) return false;
          return true;
        })) {
      error_ = "figures not published";
    }
  }

  static int MemMib(int i) { return 3000 + 100 * i; }
  // Pins are set to one less than this, so an answer that mixes up cores and pins fails the
  // checks.
  static int Cores(int i) { return 4 + i; }

  // Restart serves both the first start and a member that comes back after a kill. The exit code
  // of the function run in the host carries the result.
  static bool StartWatch(int i) {
    return c_->RunIn(i, [] {
      return UlvoQXC::QXCServiceManage("hostwatch", UlvoQXC::kServiceRestart) == 0 ? 0 : 1;
    }) == 0;
  }

  // Always read through host 0, so for hosts 1 and 2 a value also shows that their figures reached
  // another member. Null means not published.
  static Json::Value Figures(int i) {
    return talvenor::test::GetRecord(*c_, 0, DB::DashCate::Host, c_->host(i).host_id,
                                     UlvoQXC::kHostFiguresPart);
  }

  // Polls `cond` twice a second for up to a minute.
  static bool WaitFor(const std::function<bool()>& cond) {
    // 120 checks with 500 ms between them make 60 seconds; the time `cond` itself takes comes on
    // top.
    for (int n = 0; n < 120; ++n) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
  }

  // Host i's entry of the host list asked on host `on`.
  static Json::Value ListEntry(int on, int i) {
    // A failed call and a host that is not listed both give null, whose "status" reads as an empty
    // string, so a poll on it just goes on.
    auto r = c_->Call(on, kHost, 1, "list");
    if (!r.success()) return Json::Value();
    for (const auto& h : r.data()["hosts"])
      if (h["host_id"].asString() == c_->host(i).host_id) return h;
    return Json::Value();
  }

  // Lines with `text` in the cluster logs of every host that answers.
  static int Logged(const std::string& text) {
    // The sum covers all the logs, so a result of 1 also proves that two members did not each
    // write the line. Only the exact text counts.
    int n = 0;
    for (int i = 0; i < 3; ++i)
      for (const auto& l : talvenor::test::ClusterLogLines(*c_, i))
        if (l["text"].asString() == text) ++n;
    return n;
  }
};

TEST_F(HostLiveness, HostListShowsEveryMembersFigures) {
  for (int i = 0; i < 3; ++i) {
    Json::Value own;
    // The versions are read inside host i itself, to compare with what other members show for it.
    // If the package info cannot be read, the value stays null and the isObject check below fails.
    ASSERT_TRUE(c_->RunInJson(
        i,
        [] {
          UlvoQXC::TalvenorPkgInfo info;
          Json::Value v;
          if (UlvoQXC::TalvenorPkgInfoGet(info) != 0) return v;
          v["version"] = info.nxo_version.ToString();
          v["package_version"] = info.version.ToString();
          return v;
        },
        &own));
    ASSERT_TRUE(own.isObject());
    // Asking hosts 0 and 2 shows each entry at least once from another member: host 0 as seen by
    // 2, host 2 as seen by 0, host 1 by both.
    for (int on : {0, 2}) {
      Json::Value e = ListEntry(on, i);
      ASSERT_TRUE(e.isObject()) << "host " << i << " asked on " << on;
      EXPECT_EQ(e["status"].asString(), "running") << e;
      EXPECT_EQ(e["free_cpu_core"].asInt(), Cores(i)) << e;
      EXPECT_EQ(e["free_cpu_pin"].asInt(), Cores(i) - 1) << e;
      // The list gives KiB: for host 1, 3100 MiB is 3174400.
      EXPECT_EQ(e["free_ram_size_for_guest"].asInt64(), MemMib(i) * 1024LL) << e;
      EXPECT_EQ(e["version"].asString(), own["version"].asString()) << e;
      EXPECT_EQ(e["package_version"].asString(), own["package_version"].asString()) << e;
      // The comparison with the host's own version would also hold if both were "-".
      EXPECT_NE(e["version"].asString(), "-");
    }
  }
  // Another member's free figures in "get" as well.
  Json::Value p;
  p["host_id"] = c_->host(1).host_id;
  auto r = c_->Call(0, kHost, 1, "get", p);
  ASSERT_TRUE(r.success()) << r.raw;
  // "get" names these free_cpu_num and free_ram_size, where "list" has free_cpu_core and
  // free_ram_size_for_guest; the values must be the same.
  EXPECT_EQ(r.data()["free_cpu_num"].asInt(), Cores(1)) << r.raw;
  EXPECT_EQ(r.data()["free_cpu_pin"].asInt(), Cores(1) - 1) << r.raw;
  EXPECT_EQ(r.data()["free_ram_size"].asInt64(), MemMib(1) * 1024LL) << r.raw;
}

TEST_F(HostLiveness, PlacementJudgesOtherMembersByTheirFigures) {
  // By their records alone host 1 has the most memory and host 0 too
  // little; by what they publish only host 2 holds 3152 MiB.
  const long long ram_kib[] = {1LL << 20, 128LL << 20, 64LL << 20};
  // In KiB the records now say 1 GiB, 128 GiB and 64 GiB, while the published figures stay at
  // 3000, 3100 and 3200 MiB. A choice made from the records would take host 1.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(talvenor::test::EditStoreRecord(
        *c_, 0, DB::DashCate::Host, c_->host(i).host_id,
        [&](Json::Value& o) { o[DB::_k::ram_size] = static_cast<Json::Int64>(ram_kib[i]); }));
  }
  const std::string g = "3d6f3a10-7c1e-4a55-9b0e-00000000a5e1";
  Json::Value obj;
  obj["guest_id"] = g;
  obj["name"] = "placed";
  obj["host_id"] = "";
  obj["repository_id"] = "";
  obj["state"] = 0;
  obj["vcpu_num"] = 1;
  // The size lies between the hosts on purpose: 3080 alone would fit host 1's 3100 MiB, but 3152
  // does not, so the test also fails if the hypervisor's share of 72 MiB is left out.
  obj["vram_size"] = 3080;  // 3152 MiB with the hypervisor's share
  ASSERT_TRUE(talvenor::test::PutRecord(*c_, 0, DB::DashCate::Guest, g, DB::_k::object, obj));
  ASSERT_TRUE(
      talvenor::test::PutRecord(*c_, 0, DB::DashCate::Guest, g, DB::_k::state, Json::Value("off")));
  Json::Value out;
  ASSERT_TRUE(c_->RunInJson(
      0,
      [&] {
        Json::Value v(Json::objectValue);
        std::string host;
        v["select"] = UlvoTalvenor::GuestAction::AutoSelectHost(g, host);
        v["host"] = host;
        // Each entry is the return code followed by the reasons against the move, so a host with
        // room gives just [0].
        for (int i : {1, 2}) {
          std::vector<int> codes;
          const int rc = UlvoQXC::vgCheckMigration(g, c_->host(i).host_id, codes);
          Json::Value e(Json::arrayValue);
          e.append(rc);
          for (int code : codes) e.append(code);
          v["check"].append(e);
        }
        return v;
      },
      &out));
  // The guest goes before the results are judged, so it does not count in the guest totals of
  // later tests.
  talvenor::test::RemoveRecord(*c_, 0, DB::DashCate::Guest, g);
  EXPECT_EQ(out["select"].asInt(), 0) << out;
  EXPECT_EQ(out["host"].asString(), c_->host(2).host_id) << out;
  // Host 1 lacks the memory, host 2 has room.
  Json::Value to1(Json::arrayValue), to2(Json::arrayValue);
  to1.append(0);
  // The whole array is compared, so any further reason against host 1 fails as well. The return
  // code is 0 even when a reason is given.
  to1.append(UlvoQXC::kMigNoMemory);
  to2.append(0);
  EXPECT_EQ(out["check"][0], to1) << out;
  EXPECT_EQ(out["check"][1], to2) << out;
}

TEST_F(HostLiveness, DeadMemberIsShownInaccessibleAndComesBack) {
  const std::string b = c_->host(1).host_id;
  // A guest recorded as running on host 1.
  Json::Value g;
  g["guest_id"] = kGuestId;
  g["name"] = "on-b";
  g["host_id"] = b;
  g["repository_id"] = "";
  g["state"] = 1;
  g["vcpu_num"] = 1;
  g["vram_size"] = 256;
  ASSERT_TRUE(talvenor::test::PutRecord(*c_, 0, DB::DashCate::Guest, kGuestId, DB::_k::object, g));
  ASSERT_TRUE(talvenor::test::PutRecord(*c_, 0, DB::DashCate::Guest, kGuestId, DB::_k::state,
                                        Json::Value("running")));
  // A failed call or a missing guest gives false, so this can be polled while the cluster settles.
  auto guest_shown = [](const std::string& want_status) {
    auto r = c_->Call(0, kFront, 1, "get_guest");
    if (!r.success()) return false;
    for (const auto& item : r.data()["guests"])
      if (item["id"].asString() == kGuestId) return item["status"].asString() == want_status;
    return false;
  };
  // "none" is what the overview shows for this guest while its host is healthy, although its
  // record says "running".
  ASSERT_TRUE(guest_shown("none"));
  const std::string off_line = "The host [host1] is offline because it stopped responding.";
  const std::string on_line = "The host [host1] is back online.";
  // With no such line beforehand, the single one counted later must come from this kill.
  ASSERT_EQ(Logged(off_line), 0);

  c_->Kill(1);
  // The kill shows only after the member's lease has lapsed, hence the polling. Host 2 is then
  // asked once, without a wait.
  ASSERT_TRUE(WaitFor([] { return ListEntry(0, 1)["status"].asString() == "inaccessible"; }))
      << ListEntry(0, 1);
  EXPECT_EQ(ListEntry(2, 1)["status"].asString(), "inaccessible");
  EXPECT_EQ(ListEntry(0, 0)["status"].asString(), "running");
  EXPECT_EQ(ListEntry(0, 1)["status_type"].asString(), "error");
  // The cluster overview counts the host and its guest as errors.
  auto overview = c_->Call(0, kFront, 1, "get");
  ASSERT_TRUE(overview.success()) << overview.raw;
  EXPECT_EQ(overview.data()["cluster_status"].asString(), "error") << overview.raw;
  // Exactly one host and one guest: the live members must not be counted as errors.
  EXPECT_EQ(overview.data()["host_summ"]["error"].asInt(), 1) << overview.raw;
  EXPECT_EQ(overview.data()["guest_summ"]["error"].asInt(), 1) << overview.raw;
  EXPECT_TRUE(guest_shown("inaccessible"));
  Json::Value gp;
  gp["guest_id"] = kGuestId;
  auto details = c_->Call(0, kGuest, 1, "get", gp);
  ASSERT_TRUE(details.success()) << details.raw;
  EXPECT_FALSE(details.data()["is_online"].asBool()) << details.raw;
  auto list = c_->Call(0, kGuest, 1, "list");
  ASSERT_TRUE(list.success()) << list.raw;
  // Without this flag a list that lacks the guest would pass, as the loop would check nothing.
  bool listed = false;
  for (const auto& row : list.data()["guests"]) {
    if (row["guest_id"].asString() != kGuestId) continue;
    listed = true;
    EXPECT_EQ(row["status"].asString(), "inaccessible") << row;
    EXPECT_FALSE(row["is_online"].asBool()) << row;
  }
  EXPECT_TRUE(listed) << list.raw;
  // The guest's own record is left as it was.
  EXPECT_EQ(talvenor::test::GetRecord(*c_, 0, DB::DashCate::Guest, kGuestId, DB::_k::state),
            Json::Value("running"));
  // Both live members watched; one of them wrote the line. A few more
  // scans change nothing.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(Logged(off_line), 1);

  // Starting the host does not stand in for its watch here; the watch is started separately, as in
  // the suite's setup.
  ASSERT_TRUE(c_->Start(1));
  ASSERT_TRUE(StartWatch(1));
  ASSERT_TRUE(WaitFor([] { return ListEntry(0, 1)["status"].asString() == "running"; }))
      << ListEntry(0, 1);
  EXPECT_TRUE(WaitFor([&] { return guest_shown("none"); }));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(Logged(on_line), 1);
  // The return must not log the loss again. Host 1's own log is counted now too, since it answers
  // again.
  EXPECT_EQ(Logged(off_line), 1);
}

TEST_F(HostLiveness, MinoritySideFreezesGuestStates) {
  // Two guests recorded as running: one on host 0 with its instance there,
  // one on host 2.
  struct Case {
    const char* id;
    int host;
    bool instance;
    // The status the list must show for the guest when host 0 is asked during the fault.
    const char* shown;
  } cases[] = {{"3d6f3a10-7c1e-4a55-9b0e-00000000f0a0", 0, true, "running"},
               {"3d6f3a10-7c1e-4a55-9b0e-00000000f0a2", 2, false, "inaccessible"}};
  for (const auto& k : cases) {
    Json::Value g;
    g["guest_id"] = k.id;
    // The ids have 36 characters, so index 35 is the last one: the names become "frozen-0" and
    // "frozen-2", matching the host numbers.
    g["name"] = std::string("frozen-") + k.id[35];
    g["host_id"] = c_->host(k.host).host_id;
    g["repository_id"] = "";
    g["state"] = 1;
    g["vcpu_num"] = 1;
    g["vram_size"] = 256;
    ASSERT_TRUE(talvenor::test::PutRecord(*c_, 0, DB::DashCate::Guest, k.id, DB::_k::object, g));
    ASSERT_TRUE(talvenor::test::PutRecord(*c_, 0, DB::DashCate::Guest, k.id, DB::_k::state,
                                          Json::Value("running")));
    if (k.instance) {
      const std::string dir = c_->host(k.host).root + "/var/lib/talvenor/qxc/instances";
      std::filesystem::create_directories(dir);
      // The temporary stream is closed at the end of the statement, so the file is complete before
      // the list is asked for.
      std::ofstream(dir + "/" + k.id) << "1\n";
    }
  }
  // Host 0 loses its quorum.
  Json::Value faults;
  // The loss is only simulated: the fault makes the quorum check on host 0 answer 1, while all
  // three hosts keep running.
  faults["QXCHostIsMinor"]["result"] = 1;
  talvenor::test::WriteFaults(*c_, 0, faults);
  auto r = c_->Call(0, kGuest, 1, "list");
  // Cleared before the first check, since a failed ASSERT leaves the test and would otherwise keep
  // the fault in the shared cluster.
  talvenor::test::ClearFaults(*c_, 0);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_TRUE(r.data()["is_freeze"].asBool()) << r.raw;
  for (const auto& k : cases) {
    Json::Value row;
    for (const auto& g : r.data()["guests"])
      if (g["guest_id"].asString() == k.id) row = g;
    ASSERT_TRUE(row.isObject()) << k.id << " " << r.raw;
    // Host 0 can vouch for the guest whose instance it holds, but not for the one on host 2, even
    // though both records say "running".
    EXPECT_EQ(row["status"].asString(), k.shown) << row;
    EXPECT_EQ(row["is_online"].asBool(), std::string(k.shown) == "running") << row;
  }
  for (const auto& k : cases) talvenor::test::RemoveRecord(*c_, 0, DB::DashCate::Guest, k.id);
}

}  // namespace
