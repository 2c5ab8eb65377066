// HA moves with real guests on three harness hosts A, B and C (ha_hosts.h):
// the evacuation of a host, a host stop, and the recovery of the guests of a
// host that went offline, asked directly and done by the host watch
// services on their own. (The fencing of a host that cannot renew its lease
// is cluster_ha_fence_test.)
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "guestlib/front/auto_select.h"
#include "guestlib/instance/guest_ops.h"
#include "qxc/guest/guest_ids.h"
#include "qxc/services/instance.h"
#include "ha_hosts.h"
#include "harness/domain_events.h"
#include "harness/guest_writes.h"

namespace {

using namespace talvenor::test;
using namespace talvenor::test::ha;

constexpr const char* kHA = "ULVO.QXC.HA";

class ClusterHAMove : public HAHosts<ClusterHAMove> {
 protected:
  // The suite's guests have no system to heed a shutdown request: a host
  // stop gives them 10 s (guest_shutdown_timeout) before it powers them off.
  static void SetUpTestSuite() {
    StartHAHosts({"guest_shutdown_timeout=10"});
    // The counter guest's boot files on every host's volume.
    for (int i = 0; i < 3 && error_.empty(); ++i)
      error_ = WriteTinyGuestBoot(*c_, i, COUNTER_TEST_INIT, kCounterModules);
  }

  // Places a stopped guest on `host` (hostset through A) and powers it on
  // there: the power-on's answer.
  static CallResult PowerOnAt(const std::string& guest, int host) {
    Json::Value hs = GuestIdParam(guest);
    hs["host_id"] = Id(host);
    EXPECT_TRUE(G(kA, "hostset", hs).success());
    return G(host, "poweron", GuestIdParam(guest));
  }
};

TEST_F(ClusterHAMove, EvacuationMigratesRunningGuestsAndStartsPausedOnes) {
  // Running on A, group {A, B}: migrates live to B. Stopped on A, paused
  // group {A, C}: moves to C and is started there, and its group resumes.
  // (Both without disks: they run on any host.)
  const std::string live = MakeGuest("ha-live", {});
  const std::string paused = MakeGuest("ha-paused", {});
  ASSERT_FALSE(live.empty() || paused.empty());
  ASSERT_TRUE(Group("g-live", {kA, kB}, {live}));
  ASSERT_TRUE(Group("g-paused", {kA, kC}, {paused}, true));
  CallResult r = G(kA, "poweron", GuestIdParam(live));
  ASSERT_TRUE(r.success()) << r.raw << LibvirtdLog(*c_, kA);
  ASSERT_TRUE(Runs(kA, live));

  std::optional<LiveMoveWatch> watch;
  watch.emplace(*c_, live, kA, kB);
  r = c_->Call(kA, kHA, 1, "evacuate");
  ASSERT_TRUE(r.success()) << r.raw;
  Json::Value p;
  p["task_id"] = r.data()["task_id"].asString();
  Json::Value end;
  for (int i = 0; i < 3000; ++i) {
    CallResult s = c_->Call(kA, "ULVO.API.Task", 1, "status", p);
    ASSERT_TRUE(s.success()) << s.raw;
    if (s.data()["finished"].asBool()) {
      end = s.data();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(end["success"].asBool()) << end << c_->LogContents(kA) << c_->LogContents(kB);
  EXPECT_EQ(end["data"], Json::Value("finish"));

  EXPECT_TRUE(Runs(kB, live)) << Virsh(*c_, kB, {"list", "--all"}) << LibvirtdLog(*c_, kB);
  EXPECT_FALSE(Defined(kA, live)) << Virsh(*c_, kA, {"list", "--all"});
  // Live: never paused, its one halt the switch-over.
  EXPECT_EQ(watch->Paused(), "");
  watch.reset();
  Json::Value rec = Record(live);
  EXPECT_EQ(rec[K::host_id].asString(), Id(kB)) << rec;
  EXPECT_EQ(rec[K::state].asInt(), 1) << rec;

  EXPECT_TRUE(Runs(kC, paused)) << Virsh(*c_, kC, {"list", "--all"}) << c_->LogContents(kC);
  EXPECT_FALSE(Defined(kA, paused));
  rec = Record(paused);
  EXPECT_EQ(rec[K::host_id].asString(), Id(kC)) << rec;
  EXPECT_EQ(rec[K::state].asInt(), 1) << rec;
  Json::Value state;
  c_->RunInJson(
      kA,
      [] {
        std::string s;
        UlvoQXC::haStateGet("g-paused", s);
        return Json::Value(s);
      },
      &state);
  EXPECT_EQ(state.asString(), UlvoQXC::State::HAGroup::normal);

  // Those two are done with: out of HA, so B's end below leaves them be.
  for (const char* g : {"g-live", "g-paused"})
    ASSERT_TRUE(RemoveRecord(*c_, kA, DB::DashCate::HAGroup, g));
}

// With every member up, watched and publishing its figures (A runs no
// guest since its evacuation): a guest running on B holds its room there,
// as every member sees it; checks, automatic placement and HA standby room
// count it.
TEST_F(ClusterHAMove, ARunningGuestHoldsItsRoomOnItsHost) {
  ASSERT_TRUE(WatchAll());
  for (int i : {kA, kB, kC}) {
    Json::Value p;
    p["host_id"] = Id(i);
    CallResult got;
    ASSERT_TRUE(WaitFor([&] {
      got = c_->Call(kA, "ULVO.Talvenor.Host", 1, "get", p);
      return got.success();
    })) << "figures of host " << i << ": " << got.raw << c_->LogContents(kA);
  }
  // B's free memory for guests (KiB) as A's host list and host get show it.
  auto shown = [](int of) {
    std::pair<int64_t, int64_t> kib{-2, -2};
    CallResult list = c_->Call(kA, "ULVO.Talvenor.Host", 1, "list");
    EXPECT_TRUE(list.success()) << list.raw;
    for (const auto& h : list.data()["hosts"])
      if (h["host_id"].asString() == Id(of)) kib.first = h["free_ram_size_for_guest"].asInt64();
    Json::Value p;
    p["host_id"] = Id(of);
    CallResult get = c_->Call(kA, "ULVO.Talvenor.Host", 1, "get", p);
    EXPECT_TRUE(get.success()) << get.raw;
    kib.second = get.data()["free_ram_size"].asInt64();
    return kib;
  };
  const std::string id = MakeGuest("res-run", {});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(EditStoreRecord(*c_, kA, DB::DashCate::Guest, id, [](Json::Value& o) {
    o[K::vram_size] = 1024;
    o[K::vcpu_num] = 1;
  }));
  const int64_t need_kib = (1024 + 64 + 8) * 1024;
  Json::Value hs = GuestIdParam(id);
  hs["host_id"] = Id(kB);
  ASSERT_TRUE(G(kA, "hostset", hs).success());
  const auto before = shown(kB);
  ASSERT_GT(before.first, need_kib);
  EXPECT_EQ(before.first, before.second);

  CallResult r = G(kB, "poweron", GuestIdParam(id));
  ASSERT_TRUE(r.success()) << r.raw << LibvirtdLog(*c_, kB);
  ASSERT_TRUE(Runs(kB, id));
  const auto running = shown(kB);
  EXPECT_EQ(running.first, before.first - need_kib);
  EXPECT_EQ(running.second, before.second - need_kib);

  // A stopped guest that needs more than B has left: refused for B, not for
  // the empty A.
  const std::string big = MakeGuest("res-big", {});
  ASSERT_FALSE(big.empty());
  const int64_t big_vram = running.first / 1024 - 64 - 8 + 1;
  ASSERT_TRUE(EditStoreRecord(*c_, kA, DB::DashCate::Guest, big, [&](Json::Value& o) {
    o[K::vram_size] = static_cast<Json::Int64>(big_vram);
    o[K::vcpu_num] = 1;
  }));
  Json::Value ch = GuestIdParam(big);
  ch["check_type"] = "boot";
  r = G(kA, "check_host", ch);
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(kA);
  for (const auto& e : r.data()) {
    Json::Value expected(Json::arrayValue);
    if (e["host_id"].asString() == Id(kB)) expected.append(301);
    if (e["host_id"].asString() != Id(kC)) {
      EXPECT_EQ(e["failed_check"], expected) << r.raw;
    }
  }

  // Automatic placement passes over B and C, which run guests, for the
  // empty A. (The members' records name their memory, as a join records
  // it: all alike.)
  for (int i : {kA, kB, kC}) {
    ASSERT_TRUE(EditStoreRecord(*c_, kA, DB::DashCate::Host, Id(i), [](Json::Value& o) {
      o[K::ram_size] = static_cast<Json::Int64>(64ll << 20);
    }));
  }
  const std::string small = MakeGuest("res-auto", {});
  ASSERT_FALSE(small.empty());
  ASSERT_TRUE(EditStoreRecord(*c_, kA, DB::DashCate::Guest, small, [](Json::Value& o) {
    o.removeMember(K::host_id);
  }));
  Json::Value chosen;
  ASSERT_TRUE(c_->RunInJson(
      kA,
      [&] {
        std::string host;
        return Json::Value(UlvoTalvenor::GuestAction::AutoSelectHost(small, host) == 0 ? host : "");
      },
      &chosen));
  EXPECT_EQ(chosen.asString(), Id(kA)) << c_->LogContents(kA);

  // HA: the stopped guest on A, group {A, B}: B keeps standby room for it
  // while it fits; an edit that makes it too large for B answers 1503 naming
  // B, which then holds nothing for it.
  const std::string ha = MakeGuest("res-ha", {});
  ASSERT_FALSE(ha.empty());
  ASSERT_TRUE(Group("g-res", {kA, kB}, {ha}));
  Json::Value edit = GuestIdParam(ha);
  edit["vram_size"] = 256;
  r = G(kA, "set", edit);
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(kA);
  EXPECT_EQ(shown(kB).first, running.first - (256 + 64 + 8) * 1024);
  edit["vram_size"] = static_cast<Json::Int64>(big_vram);
  r = G(kA, "set", edit);
  EXPECT_EQ(r.error_code(), 1503) << r.raw;
  Json::Value failed(Json::objectValue);
  failed[Id(kB)] = Json::Value(Json::arrayValue);
  failed[Id(kB)].append(301);
  EXPECT_EQ(r.data(), failed) << r.raw;
  EXPECT_EQ(shown(kB).first, running.first);
  // Out of HA: nothing held for it anywhere.
  edit["vram_size"] = 256;
  ASSERT_EQ(G(kA, "set", edit).error_code(), 0);
  EXPECT_EQ(shown(kB).first, running.first - (256 + 64 + 8) * 1024);
  ASSERT_EQ(c_->RunIn(kA, [&] { return UlvoQXC::haDisable(ha, true); }), 0);
  EXPECT_EQ(shown(kB).first, running.first);
  ASSERT_TRUE(RemoveRecord(*c_, kA, DB::DashCate::HAGroup, "g-res"));

  // Powered off: B's room is back.
  r = G(kB, "poweroff", GuestIdParam(id));
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_TRUE(WaitFor([&] { return shown(kB) == before; })) << shown(kB).first << " " << before.first;
  for (const auto& g : {id, big, small, ha}) {
    Json::Value del = GuestIdParam(g);
    EXPECT_TRUE(G(kA, "delete", del).success()) << g;
  }
}

TEST_F(ClusterHAMove, HostStopMovesItsGuestAwayBeforeItsHeartbeatEnds) {
  ASSERT_TRUE(WatchAll());
  // Running on C, group {C, A} (without disks: it runs on any host). Were
  // C's stop taken for a failure, HA would start it on A.
  const std::string guest = MakeGuest("stop-live", {});
  ASSERT_FALSE(guest.empty());
  Json::Value hs = GuestIdParam(guest);
  hs["host_id"] = Id(kC);
  ASSERT_TRUE(G(kA, "hostset", hs).success());
  ASSERT_TRUE(Group("g-stop", {kC, kA}, {guest}));
  CallResult r = G(kC, "poweron", GuestIdParam(guest));
  ASSERT_TRUE(r.success()) << r.raw << LibvirtdLog(*c_, kC);
  ASSERT_TRUE(Runs(kC, guest));

  const char* build = std::getenv("TALVENOR_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  std::string out;
  std::optional<LiveMoveWatch> watch;
  watch.emplace(*c_, guest, kC, kA);
  const int rc = c_->ExecIn(kC, {std::string(build) + "/bin/tvhostctl", "stop"}, &out);
  EXPECT_EQ(rc, 0) << out << c_->LogContents(kC);
  {
    // "guest NAME (ID) moved to host HOSTNAME (HOST ID)"
    const std::string head = "guest stop-live (" + guest + ") moved to host ";
    const size_t at = out.find(head);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find("(" + Id(kA) + ")"), std::string::npos) << out;
  }
  // Its QEMU runs on A, none on C; its record names A.
  EXPECT_TRUE(Runs(kA, guest)) << Virsh(*c_, kA, {"list", "--all"}) << c_->LogContents(kC);
  EXPECT_GT(GuestPid(*c_, kA, guest), 0);
  EXPECT_LE(GuestPid(*c_, kC, guest), 0);
  EXPECT_EQ(Record(guest)[K::host_id].asString(), Id(kA));
  // Live: never paused, its one halt the switch-over (C's daemon stopped
  // after the move).
  EXPECT_EQ(watch->Paused(), "");
  watch.reset();
  // Moved while C still beat: the move is logged before the host watch stops.
  const std::string log = c_->LogContents(kC);
  const size_t moved = log.find("moved to host [" + Id(kA) + "] for the stop of this host");
  const size_t watch_stop = log.find("Stop service [hostwatch]");
  ASSERT_NE(moved, std::string::npos) << log;
  ASSERT_NE(watch_stop, std::string::npos) << log;
  EXPECT_LT(moved, watch_stop);

  // C's heartbeat is gone: C stays in maintenance, nothing is recovered.
  ASSERT_TRUE(WaitFor([] { return Beating() == 2; }));
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the watchers' scans
  EXPECT_EQ(GetRecord(*c_, kA, DB::DashCate::Host, Id(kC), K::state), Json::Value("maintenance"));
  EXPECT_EQ(LoggedOn({kA, kB}, "The host [host2] is offline because it stopped responding."), 0);
  EXPECT_FALSE(Logged("The HA-enabled virtual machine [stop-live]", {kA, kB}));
  EXPECT_TRUE(Runs(kA, guest));
  EXPECT_EQ(Record(guest)[K::host_id].asString(), Id(kA));

  // C's next start ends its maintenance.
  ASSERT_TRUE(c_->Restart(kC)) << c_->error();
  EXPECT_TRUE(WaitFor([] {
    return GetRecord(*c_, kA, DB::DashCate::Host, Id(kC), K::state) == Json::Value("running");
  }));
  ASSERT_TRUE(RemoveRecord(*c_, kA, DB::DashCate::HAGroup, "g-stop"));
  EXPECT_TRUE(G(kA, "poweroff", GuestIdParam(guest)).success());
}

// A host stop whose live moves fail names the guest, the hosts tried and
// why at once, before the guest's shutdown, and shuts it down with that
// reason. While the stopped host is in maintenance placement passes it
// over; started again at once (its heartbeat key outlives the stop by its
// lease), it leaves maintenance by itself and runs the guest again, once.
TEST_F(ClusterHAMove, AStopWhoseMovesFailSaysWhyAndItsQuickStartEndsTheMaintenance) {
  // A lease longer than C's start takes, so that C's key surely outlives
  // its stop; every member's watch takes it, and the short one after.
  auto lease = [](int sec) {
    if (c_->RunIn(kA, [sec] {
          UlvoQXC::LeaseTimes t;
          t.lease_sec = sec;
          t.fence_sec = kFenceSec;
          t.margin_sec = kMarginSec;
          std::string why;
          return UlvoQXC::LeaseTimesStore(t, &why) == 0 ? 0 : 1;
        }) != 0)
      return false;
    for (int i : {kA, kB, kC})
      if (c_->RunIn(i, [] { return UlvoQXC::LeaseTimesFollowStore() >= 0 ? 0 : 1; }) != 0)
        return false;
    return WatchAll();
  };
  ASSERT_TRUE(lease(60));
  const std::string guest = MakeGuest("stop-nomove", {});
  ASSERT_FALSE(guest.empty());
  CallResult r = PowerOnAt(guest, kC);
  ASSERT_TRUE(r.success()) << r.raw << LibvirtdLog(*c_, kC);
  ASSERT_TRUE(Runs(kC, guest));
  // Every live migration of C fails.
  Json::Value faults;
  faults["vgInstMigrate"]["result"] = -1;
  WriteFaults(*c_, kC, faults);

  const char* build = std::getenv("TALVENOR_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  std::string out;
  c_->ExecIn(kC, {std::string(build) + "/bin/tvhostctl", "stop"}, &out);
  ClearFaults(*c_, kC);
  // C's key outlives its stop: C's start below comes within its lease.
  // (The store may be between leaders a moment after C's member left.)
  EXPECT_TRUE(WaitFor([] { return Beating() == 3; }, 10));
  // "guest NAME (ID) not moved: its migration to the host [NAME] failed:
  // REASON; ..." for both other members, before the shutdown.
  const std::string head = "guest stop-nomove (" + guest + ") not moved: ";
  const size_t said = out.find(head);
  ASSERT_NE(said, std::string::npos) << out << c_->LogContents(kC);
  const std::string line = out.substr(said, out.find('\n', said) - said);
  for (const char* h : {"host0", "host1"}) {
    const std::string tried = std::string("its migration to the host [") + h + "] failed: ";
    const size_t at = line.find(tried);
    ASSERT_NE(at, std::string::npos) << line;
    // A reason follows, in words.
    EXPECT_GT(line.find_first_of(";", at + tried.size()), at + tried.size() + 3) << line;
  }
  const size_t shut = out.find("guest stop-nomove (" + guest + ") shut down: not moved: its migration");
  ASSERT_NE(shut, std::string::npos) << out;
  EXPECT_LT(said, shut) << out;
  // The wait for the shutdown is said before it begins.
  const size_t wait = out.find("tvhostctl: waiting for ");
  EXPECT_NE(out.find("guest", wait), std::string::npos) << out;
  EXPECT_LT(said, wait) << out;
  EXPECT_LT(wait, shut) << out;
  EXPECT_TRUE(Logged("The virtual machine [stop-nomove] could not be migrated away from the host "
                     "[host2], which is stopping: its migration to the host [",
                     {kC}));
  // Shut down: no QEMU of it anywhere, its record off and still on C.
  EXPECT_EQ(QemuCount(guest), 0);
  EXPECT_EQ(Record(guest)[K::state].asInt(), 0) << Record(guest);
  EXPECT_EQ(Record(guest)[K::host_id].asString(), Id(kC));
  // Shut down for its failed move, not by anyone's wish: C noted it to run
  // again (the note may have become the record's mark before C's services
  // stopped).
  {
    const std::string notes = ReadFile(c_->host(kC).root + "/var/lib/talvenor/qxc/run-again");
    const Json::Value mark = Record(guest)["run_again"];
    EXPECT_TRUE(notes.find(guest + " ") != std::string::npos ||
                (mark["host"].asString() == Id(kC) && mark["by"].asString() == "stop"))
        << notes << Record(guest);
  }

  // In maintenance C takes no new guest: with A and B too small for it,
  // nothing is chosen; once C runs again, C is.
  EXPECT_EQ(GetRecord(*c_, kA, DB::DashCate::Host, Id(kC), K::state), Json::Value("maintenance"));
  Json::Value ram[3];
  for (int i : {kA, kB, kC})
    ram[i] = GetRecord(*c_, kA, DB::DashCate::Host, Id(i), K::object)[K::ram_size];
  // Hosts A and B too small for the guest (`small`), or as they were.
  auto shrink = [&](bool small) {
    for (int i : {kA, kB, kC})
      EXPECT_TRUE(EditStoreRecord(*c_, kA, DB::DashCate::Host, Id(i), [&](Json::Value& o) {
        if (small) {
          o[K::ram_size] = static_cast<Json::Int64>(i == kC ? 64ll << 20 : 1024);
        } else if (ram[i].isNull()) {
          o.removeMember(K::ram_size);
        } else {
          o[K::ram_size] = ram[i];
        }
      }));
  };
  // The guest unplaced while it is looked at; its host is C otherwise.
  auto unplaced = [&](bool yes) {
    EXPECT_TRUE(EditStoreRecord(*c_, kA, DB::DashCate::Guest, guest, [&](Json::Value& o) {
      if (yes) {
        o.removeMember(K::host_id);
      } else {
        o[K::host_id] = Id(kC);
      }
    }));
  };
  auto placed = [&] {
    Json::Value chosen;
    c_->RunInJson(
        kA,
        [&] {
          std::string host;
          const int rc = UlvoTalvenor::GuestAction::AutoSelectHost(guest, host);
          return Json::Value(rc == 0 ? host : std::to_string(rc));
        },
        &chosen);
    return chosen.asString();
  };
  shrink(true);
  unplaced(true);
  EXPECT_EQ(placed(), "-2");
  unplaced(false);
  shrink(false);

  ASSERT_TRUE(c_->Restart(kC)) << c_->error();
  EXPECT_TRUE(WaitFor([] {
    return GetRecord(*c_, kA, DB::DashCate::Host, Id(kC), K::state) == Json::Value("running");
  })) << GetRecord(*c_, kA, DB::DashCate::Host, Id(kC), K::state) << c_->LogContents(kC);
  // Back out of maintenance, C runs the guest its stop shut down again:
  // once, one QEMU, and the mark is gone.
  EXPECT_TRUE(WaitFor([&] { return Runs(kC, guest) && Record(guest)[K::state].asInt() == 1; }))
      << Record(guest) << c_->LogContents(kC);
  EXPECT_EQ(QemuCount(guest), 1);
  EXPECT_TRUE(WaitFor([&] { return !Record(guest).isMember("run_again"); }, 10)) << Record(guest);
  EXPECT_TRUE(Logged("The virtual machine [stop-nomove] was started again on the host [host2]",
                     {kC}));
  // An administrator's stop leaves nothing to run it again.
  ASSERT_TRUE(G(kC, "poweroff", GuestIdParam(guest)).success());
  std::this_thread::sleep_for(std::chrono::seconds(6));  // three passes of C's
  EXPECT_EQ(QemuCount(guest), 0);

  shrink(true);
  unplaced(true);
  EXPECT_TRUE(WaitFor([&] { return placed() == Id(kC); })) << placed();
  EXPECT_TRUE(lease(kLeaseSec));
  shrink(false);
  EXPECT_TRUE(G(kA, "delete", GuestIdParam(guest)).success());
}

TEST_F(ClusterHAMove, HostStopWithoutItsStoreShutsItsGuestsDownThere) {
  ASSERT_TRUE(WatchAll());
  // A guest of no group, without disks, on C; then C's store member stalls:
  // nothing can move and nothing is recorded, yet the guest must not outlive
  // C's services.
  const std::string guest = MakeGuest("stop-nostore", {});
  ASSERT_FALSE(guest.empty());
  CallResult r = PowerOnAt(guest, kC);
  ASSERT_TRUE(r.success()) << r.raw << LibvirtdLog(*c_, kC);
  ASSERT_GT(GuestPid(*c_, kC, guest), 0);
  const int etcd = HostServicePid(*c_, kC, "etcd");
  ASSERT_GT(etcd, 0);
  ASSERT_EQ(kill(etcd, SIGSTOP), 0);

  const char* build = std::getenv("TALVENOR_BUILD_DIR");
  ASSERT_NE(build, nullptr);
  std::string out;
  const int rc = c_->ExecIn(kC, {std::string(build) + "/bin/tvhostctl", "stop"}, &out);
  kill(etcd, SIGCONT);
  EXPECT_NE(rc, 0) << out;
  EXPECT_NE(out.find("(" + guest + ") shut down"), std::string::npos)
      << out << c_->LogContents(kC);
  EXPECT_NE(out.find("the cluster store or another host did not answer"), std::string::npos)
      << out;
  EXPECT_LE(GuestPid(*c_, kC, guest), 0) << out;

  // C's next start finds the guest gone and records it off.
  ASSERT_TRUE(c_->Restart(kC)) << c_->error();
  EXPECT_TRUE(WaitFor([&] { return Record(guest)[K::state].asInt() == 0; }, 120)) << Record(guest);
  EXPECT_LE(GuestPid(*c_, kC, guest), 0);
}

TEST_F(ClusterHAMove, WatchStartsTheGuestsOfAKilledMemberOnTheOtherHost) {
  // Every member running, as a cluster made or joined records it, and
  // each runs its host watch; all heartbeats are there.
  ASSERT_TRUE(WatchAll());
  // Recorded running on B (its instance there), disks in A's repository,
  // group {B, A}.
  const std::string guest = MakeGuest("ha-watch", {16});
  ASSERT_FALSE(guest.empty());
  ASSERT_TRUE(EditStoreRecord(*c_, kA, DB::DashCate::Guest, guest, [&](Json::Value& o) {
    o[K::host_id] = Id(kB);
    o[K::state] = 1;
  }));
  ASSERT_TRUE(PutRecord(*c_, kA, DB::DashCate::Guest, guest, K::state, Json::Value("running")));
  ASSERT_EQ(c_->RunIn(kB, [&] { return UlvoQXC::vgInstSet(guest, true); }), 0);
  ASSERT_TRUE(Group("g-watch", {kB, kA}, {guest}));
  // Its QEMU ids, as a third member gives them: the same on every host.
  Json::Value ids;
  ASSERT_TRUE(c_->RunInJson(
      kC,
      [&] {
        uid_t u;
        gid_t g;
        return UlvoQXC::GuestQemuIds(guest, &u, &g) ? Json::Value(Json::UInt(u)) : Json::Value();
      },
      &ids));
  ASSERT_TRUE(ids.isUInt());
  const std::string offline = "The host [host1] is offline because it stopped responding.";
  const std::string started = "The HA-enabled virtual machine [ha-watch] has been started on the "
                              "host [host0] because the host [host1] went offline.";
  // (Earlier cases of the suite may have had B offline for a while.)
  const int offline_before = LoggedOn({kA, kC}, offline);

  c_->Kill(kB);
  // Nobody asks: the watchers of A and C see B's heartbeat lapse, and the
  // one that marks B starts the guest on A.
  ASSERT_TRUE(WaitFor([&] {
    return Runs(kA, guest) && Record(guest)[K::host_id].asString() == Id(kA);
  })) << Virsh(*c_, kA, {"list", "--all"}) << Record(guest) << c_->LogContents(kA)
      << c_->LogContents(kC);
  const Json::Value rec = Record(guest);
  EXPECT_EQ(rec[K::state].asInt(), 1) << rec;
  EXPECT_EQ(GetRecord(*c_, kA, DB::DashCate::Guest, guest, K::state), Json::Value("running"));
  // The recovered QEMU runs as the guest's own ids.
  {
    std::ifstream in("/proc/" + std::to_string(GuestPid(*c_, kA, guest)) + "/status");
    std::string line, uid_line;
    while (std::getline(in, line))
      if (line.rfind("Uid:", 0) == 0) uid_line = line;
    const std::string u = std::to_string(ids.asUInt());
    EXPECT_EQ(uid_line, "Uid:\t" + u + "\t" + u + "\t" + u + "\t" + u);
  }
  // A's host list shows B down.
  CallResult list = c_->Call(kA, "ULVO.Talvenor.Host", 1, "list");
  ASSERT_TRUE(list.success()) << list.raw;
  Json::Value b;
  for (const auto& h : list.data()["hosts"])
    if (h["host_id"].asString() == Id(kB)) b = h;
  EXPECT_EQ(b["status"].asString(), "inaccessible") << list.raw;
  // One line each, by the one member that won B's mark (the second once
  // the start has answered).
  EXPECT_TRUE(WaitFor([&] { return LoggedOn({kA, kC}, started) > 0; }));
  EXPECT_EQ(LoggedOn({kA, kC}, offline), offline_before + 1);
  EXPECT_EQ(LoggedOn({kA, kC}, started), 1);
  ASSERT_TRUE(RemoveRecord(*c_, kA, DB::DashCate::HAGroup, "g-watch"));
}

TEST_F(ClusterHAMove, RecoveryStartsReachableGuestsOfAnOfflineHostOnce) {
  // Both recorded running on B, group {B, A}: one whose disks lie in A's
  // repository (its file on A), one whose repository is B's.
  const std::string reachable = MakeGuest("ha-rec", {16});
  ASSERT_FALSE(reachable.empty());
  const std::string lost = "5d0c3a61-0000-4000-8000-0000000000f4";
  Json::Value g(Json::objectValue);
  g[K::guest_id] = lost;
  g[K::name] = "ha-lost";
  g[K::repository_id] = kRepoB;
  ASSERT_TRUE(PutRecord(*c_, kA, DB::DashCate::Guest, lost, K::object, g));
  for (const auto& id : {reachable, lost}) {
    ASSERT_TRUE(EditStoreRecord(*c_, kA, DB::DashCate::Guest, id, [&](Json::Value& o) {
      o[K::host_id] = Id(kB);
      o[K::state] = 1;
    }));
    ASSERT_TRUE(PutRecord(*c_, kA, DB::DashCate::Guest, id, K::state, Json::Value("running")));
    ASSERT_EQ(c_->RunIn(kB, [&] { return UlvoQXC::vgInstSet(id, true); }), 0);
  }
  ASSERT_TRUE(Group("g-rec", {kB, kA}, {reachable}));
  ASSERT_TRUE(Group("g-lost", {kB, kA}, {lost}));

  // (B may be down already; its Host record then says so and no watcher
  // starts a recovery of its own.)
  c_->Kill(kB);
  // The member that marks B offline writes that mark first: the store has
  // its quorum again by then.
  bool store = false;
  for (int i = 0; i < 300 && !store; ++i) {
    store = PutRecord(*c_, kA, DB::DashCate::HAGroup, "g-probe", K::state, Json::Value("normal"));
    if (!store) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(store);
  ASSERT_TRUE(RemoveRecord(*c_, kA, DB::DashCate::HAGroup, "g-probe"));
  // Recovery waits for B's lease to lapse.
  ASSERT_TRUE(WaitFor([] {
    Json::Value gone;
    c_->RunInJson(
        kA,
        [] {
          std::set<std::string> alive;
          return Json::Value(UlvoQXC::HostHeartbeatList(alive) == 0 && !alive.count(Id(kB)));
        },
        &gone);
    return gone.asBool();
  }));
  // Once by the member that saw B go, and once more: one start only.
  int pid = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // -1: one guest could not be started.
    EXPECT_EQ(c_->RunIn(kA, [&] { return UlvoQXC::haRecoverOfflineHost(Id(kB)) == -1 ? 0 : 1; }),
              0)
        << c_->LogContents(kA);
    // (The host watches of A and C retry B's recovery too: one of them may
    // be the one starting it.)
    EXPECT_TRUE(WaitFor([&] { return Runs(kA, reachable) && Record(reachable)[K::state].asInt() == 1; }))
        << Virsh(*c_, kA, {"list", "--all"}) << c_->LogContents(kA);
    if (round == 0) pid = GuestPid(*c_, kA, reachable);
    EXPECT_GT(pid, 0);
    EXPECT_EQ(GuestPid(*c_, kA, reachable), pid);
    Json::Value rec = Record(reachable);
    EXPECT_EQ(rec[K::host_id].asString(), Id(kA)) << rec;
    EXPECT_EQ(rec[K::state].asInt(), 1) << rec;
    // Its disks are out of reach: named, left as it was.
    EXPECT_FALSE(Defined(kA, lost));
    rec = Record(lost);
    EXPECT_EQ(rec[K::host_id].asString(), Id(kB)) << rec;
    EXPECT_EQ(rec[K::state].asInt(), 1) << rec;
  }
  // Logged by whichever of A and C started it or gave up on it.
  EXPECT_TRUE(
      Logged("The HA-enabled virtual machine [ha-rec] has been started on the host [", {kA, kC}));
  EXPECT_TRUE(Logged(
      "Failed to recover the HA-enabled virtual machine [ha-lost] from the offline host [",
      {kA, kC}));
}

// Live moves B -> C whose source dies: at the switch-over (its migration's
// process ends as C resumes the guest, then B is killed whole), and before
// the destination's domain starts (after C prepared the guest's export
// connection). The first ends with the record on C, which runs it; in the
// second C, which never ran it, ends the move once B's lease lapsed (B
// stays away): off on B, marked to run again, which B does when it is
// back. Neither leaves a second QEMU after a power-on, nor C an export
// connection for a guest it never ran. The third is the second with the
// guest in an HA group: the recovery of B ends the move (off, nowhere
// running it) and then starts the guest once on C, its other group
// member; neither a power-on through any member nor B once back starts a
// second QEMU.
TEST_F(ClusterHAMove, ALiveMoveWhoseSourceDiesEndsOnTheHostThatRunsIt) {
  // (The cases before may have left B killed.)
  if (!c_->Call(kB, "ULVO.API.Info", 1, "query", Json::Value(Json::objectValue)).success())
    ASSERT_TRUE(c_->Restart(kB)) << c_->error();
  ASSERT_TRUE(WatchAll());
  // The command lines of every process (every host's are seen here); one
  // that ends meanwhile is passed over.
  auto cmdlines = [] {
    std::vector<std::string> all;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const int fd = open((it->path().string() + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      std::string cmd;
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) cmd.append(buf, n);
      close(fd);
      all.push_back(cmd);
    }
    return all;
  };
  // QEMUs of the guest on any host.
  auto qemus = [&](const std::string& guest) {
    int n = 0;
    for (const auto& cmd : cmdlines())
      if (cmd.find("qemu-system") != std::string::npos && cmd.find(guest) != std::string::npos)
        ++n;
    return n;
  };
  // Something of the guest's export connection left on host `h`: its
  // proxy's state or socket, or the proxy's storage daemon.
  auto proxy_on = [&](int h, const std::string& guest) {
    const std::string root = c_->host(h).root;
    if (std::filesystem::exists(root + "/run/talvenor/nbdproxy/" + guest + ".json") ||
        std::filesystem::exists(root + "/run/talvenor/nbdsock/" + guest))
      return true;
    for (const auto& cmd : cmdlines()) {
      if (cmd.find("qemu-storage-daemon") != std::string::npos &&
          cmd.find(root + "/run/talvenor/nbdproxy/" + guest + "/") != std::string::npos)
        return true;
    }
    return false;
  };
  // A guest with its disk in A's repository, running on B; with `counter`,
  // the guest that writes numbered blocks to its disk.
  auto on_b = [&](const std::string& name, bool counter = false) {
    const std::string guest = MakeGuest(name, {16});
    if (guest.empty()) return guest;
    if (counter)
      EXPECT_TRUE(EditStoreRecord(*c_, kA, DB::DashCate::Guest, guest, [](Json::Value& o) {
        o["boot_kernel"] = "/volume1/boot/vmlinuz";
        o["boot_initrd"] = "/volume1/boot/initrd.cpio";
      }));
    CallResult r = PowerOnAt(guest, kB);
    EXPECT_TRUE(r.success()) << r.raw << LibvirtdLog(*c_, kB);
    EXPECT_TRUE(Runs(kB, guest));
    return guest;
  };
  auto move_to_c = [&](const std::string& guest) {
    Json::Value p = GuestIdParam(guest);
    p["host_id"] = Id(kC);
    CallResult r = G(kB, "migrate_start", p);
    EXPECT_TRUE(r.success()) << r.raw;
  };

  {
    SCOPED_TRACE("the source dies at the switch-over");
    const std::string guest = on_b("mv-switched", true);
    ASSERT_FALSE(guest.empty());
    // The blocks its disk holds, read beside the running guest.
    const std::string file = DiskFile(*c_, kA, kRepoA, Record(guest)["vdisks"][0].asString());
    std::vector<CounterBlock> blocks;
    auto written = [&] {
      blocks = CounterBlocks(*c_, kA, file);
      return CountersInPlace(blocks);
    };
    ASSERT_TRUE(WaitFor([&] { return written() >= 3; })) << c_->LogContents(kB);
    const std::string boot = blocks[0].boot;
    WriteFaultsText(*c_, kB, R"({"vgInstMigrateDiesAfterSwitch": {"after": 0, "result": 0}})");
    move_to_c(guest);
    ASSERT_TRUE(WaitFor([&] { return Runs(kC, guest); }, 120))
        << Virsh(*c_, kC, {"list", "--all"}) << c_->LogContents(kB) << LibvirtdLog(*c_, kB);
    c_->Kill(kB);
    ClearFaults(*c_, kB);
    // C, which runs it, takes the record.
    EXPECT_TRUE(WaitFor([&] {
      const Json::Value rec = Record(guest);
      return rec[K::host_id].asString() == Id(kC) && rec[K::state].asInt() == 1;
    })) << Record(guest) << c_->LogContents(kC);
    ASSERT_TRUE(c_->Restart(kB)) << c_->error();
    ASSERT_TRUE(WaitFor([] { return HoldsLease(kB); }));
    std::this_thread::sleep_for(std::chrono::seconds(3));  // B's look at its guests
    Json::Value rec = Record(guest);
    EXPECT_EQ(rec[K::host_id].asString(), Id(kC)) << rec;
    EXPECT_EQ(rec[K::state].asInt(), 1) << rec;
    EXPECT_FALSE(rec.isMember("migrate_dest")) << rec;
    EXPECT_EQ(GetRecord(*c_, kA, DB::DashCate::Guest, guest, K::state), Json::Value("running"));
    EXPECT_TRUE(Runs(kC, guest));
    EXPECT_EQ(qemus(guest), 1);
    // Power actions through either host start nothing and write nothing off.
    for (int h : {kA, kB, kC}) {
      SCOPED_TRACE(h);
      EXPECT_FALSE(G(h, "poweron", GuestIdParam(guest)).success());
    }
    EXPECT_FALSE(G(kB, "poweroff", GuestIdParam(guest)).success());
    EXPECT_EQ(qemus(guest), 1);
    rec = Record(guest);
    EXPECT_EQ(rec[K::host_id].asString(), Id(kC)) << rec;
    EXPECT_EQ(rec[K::state].asInt(), 1) << rec;
    // The disk: the guest's one boot wrote every block from the first on in
    // its place, and goes on writing on C. (A block of another boot, out of
    // place or missing below the last would be a second instance's write or
    // a lost one.)
    const size_t before = written();
    EXPECT_TRUE(WaitFor([&] { return written() >= before + 5; }, 30)) << before;
    size_t counted = 0;
    for (const auto& b : blocks) counted += b.n >= 0;
    const size_t kept = CountersInPlace(blocks, 0, boot);
    EXPECT_EQ(kept, counted) << "block " << kept << " of " << counted << " written holds "
                             << (kept < blocks.size() ? blocks[kept].n : -1) << " of boot "
                             << (kept < blocks.size() ? blocks[kept].boot : "") << ", not "
                             << boot;
    EXPECT_TRUE(G(kC, "poweroff", GuestIdParam(guest)).success());
  }

  // The guest of the second case, which the third takes up.
  std::string unstarted;
  {
    SCOPED_TRACE("the source dies before the destination's domain starts");
    ASSERT_TRUE(WatchAll());
    const std::string guest = unstarted = on_b("mv-unstarted");
    ASSERT_FALSE(guest.empty());
    WriteFaultsText(*c_, kB, R"({"vgInstMigrateDiesBeforeStart": {"after": 0, "result": 0}})");
    move_to_c(guest);
    // C prepared it (its export connection), B's move ended there.
    ASSERT_TRUE(WaitFor([&] {
      return c_->LogContents(kB).find("Failpoint vgInstMigrateDiesBeforeStart") !=
             std::string::npos;
    }, 120)) << c_->LogContents(kB);
    EXPECT_TRUE(proxy_on(kC, guest));
    c_->Kill(kB);
    ClearFaults(*c_, kB);
    EXPECT_EQ(Record(guest)[K::state].asInt(), 6);
    // C drops its export connection for a guest it never ran.
    EXPECT_TRUE(WaitFor([&] { return !proxy_on(kC, guest); })) << c_->LogContents(kC);
    EXPECT_FALSE(Defined(kC, guest));
    // B stays away: once its lease lapsed, C, which does not run the guest,
    // ends the move: off on B, marked to run again there.
    EXPECT_TRUE(WaitFor([&] {
      const Json::Value rec = Record(guest);
      return rec[K::state].asInt() == 0 && !rec.isMember("migrate_dest");
    })) << Record(guest) << c_->LogContents(kC);
    Json::Value rec = Record(guest);
    EXPECT_EQ(rec[K::host_id].asString(), Id(kB)) << rec;
    EXPECT_EQ(rec["run_again"]["host"].asString(), Id(kB)) << rec;
    EXPECT_EQ(rec["run_again"]["by"].asString(), "move") << rec;
    EXPECT_EQ(qemus(guest), 0);
    EXPECT_FALSE(proxy_on(kC, guest));
    // B back: it runs the guest again, once; a power-on anywhere starts no
    // second one.
    ASSERT_TRUE(c_->Restart(kB)) << c_->error();
    EXPECT_TRUE(WaitFor([&] { return Runs(kB, guest) && Record(guest)[K::state].asInt() == 1; }))
        << Record(guest) << c_->LogContents(kB);
    EXPECT_TRUE(WaitFor([&] { return !Record(guest).isMember("run_again"); }, 10))
        << Record(guest);
    for (int h : {kB, kC}) {
      SCOPED_TRACE(h);
      EXPECT_FALSE(G(h, "poweron", GuestIdParam(guest)).success());
    }
    EXPECT_EQ(qemus(guest), 1);
  }

  {
    SCOPED_TRACE("an HA guest's source dies before the destination's domain starts");
    // The same guest, running on B again, now in HA group {B, C}.
    const std::string guest = unstarted;
    ASSERT_TRUE(Runs(kB, guest));
    ASSERT_TRUE(Group("g-mv-lost", {kB, kC}, {guest}));
    WriteFaultsText(*c_, kB, R"({"vgInstMigrateDiesBeforeStart": {"after": 0, "result": 0}})");
    const size_t log_before = c_->LogContents(kB).size();
    // (The second case's move ended the same way.)
    const std::string rolled_back =
        "The live migration of the virtual machine [mv-unstarted] from the offline host [host1] "
        "to the host [host2] did not end there and was rolled back: the virtual machine is off "
        "until it is started again.";
    const int rolled_back_before = LoggedOn({kA, kC}, rolled_back);
    move_to_c(guest);
    ASSERT_TRUE(WaitFor([&] {
      return c_->LogContents(kB).find("Failpoint vgInstMigrateDiesBeforeStart", log_before) !=
             std::string::npos;
    }, 120)) << c_->LogContents(kB);
    Json::Value rec = Record(guest);
    ASSERT_EQ(rec[K::state].asInt(), 6) << rec;
    ASSERT_EQ(rec["migrate_dest"].asString(), Id(kC)) << rec;
    c_->Kill(kB);
    ClearFaults(*c_, kB);
    EXPECT_TRUE(WaitFor([&] { return qemus(guest) == 0; }, 10));
    // Once B's lease lapsed, the recovery of B ends the move (or C does)
    // and starts the guest on C, its only other group member: recorded
    // there, once.
    ASSERT_TRUE(WaitFor([&] {
      const Json::Value r = Record(guest);
      return Runs(kC, guest) && r[K::host_id].asString() == Id(kC) && r[K::state].asInt() == 1;
    }, 120)) << Record(guest) << Virsh(*c_, kC, {"list", "--all"}) << c_->LogContents(kA)
             << c_->LogContents(kC);
    rec = Record(guest);
    EXPECT_FALSE(rec.isMember("migrate_dest")) << rec;
    EXPECT_FALSE(rec.isMember("run_again")) << rec;
    EXPECT_EQ(GetRecord(*c_, kA, DB::DashCate::Guest, guest, K::state), Json::Value("running"));
    EXPECT_EQ(qemus(guest), 1);
    EXPECT_TRUE(WaitFor([&] {
      return LoggedOn({kA, kC}, "The HA-enabled virtual machine [mv-unstarted] has been started "
                                "on the host [host2] because the host [host1] went offline.") == 1;
    }, 10));
    EXPECT_EQ(LoggedOn({kA, kC}, rolled_back), rolled_back_before + 1);
    // Power-ons through the front start no second one, nor does B once
    // it is back.
    for (int h : {kA, kC}) {
      SCOPED_TRACE(h);
      EXPECT_FALSE(G(h, "poweron", GuestIdParam(guest)).success());
    }
    EXPECT_EQ(qemus(guest), 1);
    ASSERT_TRUE(c_->Restart(kB)) << c_->error();
    ASSERT_TRUE(WaitFor([] { return HoldsLease(kB); }));
    std::this_thread::sleep_for(std::chrono::seconds(3));  // B's look at its guests
    EXPECT_FALSE(G(kB, "poweron", GuestIdParam(guest)).success());
    EXPECT_FALSE(Runs(kB, guest));
    EXPECT_EQ(qemus(guest), 1);
    rec = Record(guest);
    EXPECT_EQ(rec[K::host_id].asString(), Id(kC)) << rec;
    EXPECT_EQ(rec[K::state].asInt(), 1) << rec;
    EXPECT_TRUE(G(kC, "poweroff", GuestIdParam(guest)).success());
    ASSERT_TRUE(RemoveRecord(*c_, kA, DB::DashCate::HAGroup, "g-mv-lost"));
  }
}

}  // namespace
