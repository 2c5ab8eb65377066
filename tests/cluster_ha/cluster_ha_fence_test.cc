// One writer per disk, with real guests on three harness hosts A, B and C
// (ha_hosts.h): a member that loses the cluster (its store stalled, its link
// down, its heartbeat daemon killed, its libvirt daemon stopped as well)
// stops its guest before another member starts it, and the guest's disk
// keeps every write acknowledged before; a guest that went elsewhere and
// back never meets an earlier instance of itself again; a guest no other
// member may start runs on through its host's lapse, here and on a
// one-host cluster; a member without a renewal stamp
// starts nothing; the supervisor and an agent killed are both back, and
// an agent stopped (hung) is ended and started again; a guest fenced while
// the store had no quorum runs again once it is back;
// an unfinished recovery is finished by another member, also right after
// the member that claimed it started again; a recovery's
// power-on that timed out counts as started only where the guest runs; a
// guest powered on from two fronts at once runs once.
//
// The guests of the fault cases boot the packaged kernel with a tiny init
// (counter_init.c) that writes one counter block after another into its
// disk, which lies in A's repository and reaches B through A's export.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ha_hosts.h"
#include "harness/guest_writes.h"
#include "qxc/cluster/cluster_init.h"
#include "qxc/failover/recovery_election.h"
#include "qxc/guest/guest_generation.h"
#include "qxc/store/etcd_client.h"

namespace {

using namespace talvenor::test;
using namespace talvenor::test::ha;

// A fault of member B: set off, ended after `seconds`.
struct Fault {
  std::function<bool()> begin;  // true when set off
  std::function<void()> end;
  int seconds = 0;
  bool must_fence = false;  // B's QEMU has to stop on the way
  bool logs_fence = false;  // B writes the fence line to its cluster log
  // The guest's QEMU on B ends before another member may start it.
  bool fenced_before_recovery = false;
};

// How long B's long faults last: well past the lease's lapse and the
// margin after it (ha_hosts.h), so that another member takes the guest up
// while the fault lasts; the shorter ones half as long.
constexpr int kLongFaultSec = 3 * (kLeaseSec + kMarginSec);
constexpr int kFaultSec = 2 * (kLeaseSec + kMarginSec);

// The boots whose blocks follow one another from the first block on, in
// their order (a boot found again after another one shows up twice).
std::vector<std::string> BootsInOrder(const std::vector<CounterBlock>& blocks) {
  std::vector<std::string> order;
  for (size_t i = 0; i < CountersInPlace(blocks); ++i)
    if (order.empty() || order.back() != blocks[i].boot) order.push_back(blocks[i].boot);
  return order;
}

// When the host's lease is held unbroken since, as its beat stamp says
// (boot-clock ms; -1 unreadable).
long long LeaseHeldSince(const Cluster& c, int host) {
  std::istringstream in(ReadFile(c.host(host).root + "/run/talvenor/liveness/beat"));
  std::string boot;
  long long ms = -1, lease = 0, since = -1;
  return in >> boot >> ms >> lease >> since ? since : -1;
}

// The raft term host `host`'s store member reports (-1 unknown): it moves
// on with every election.
long long StoreTerm(Cluster& c, int host) {
  std::string out;
  if (c.Etcdctl(host, {"endpoint", "status", "-w", "fields"}, &out) != 0) return -1;
  const size_t at = out.find("\"RaftTerm\" : ");
  return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + 13);
}

// The lines of host `host`'s log on leases, fencing, HA recovery, exports
// and guest starts, the last `most` of them: what a recovery did, short
// enough to lead a failure message.
std::string RecoveryLines(const Cluster& c, int host, size_t most = 40) {
  static const char* const kMarks[] = {"ha.cc",      "guest_fence", "liveness.cc", "export_",
                                       "disk_export", "guest_events", "\"poweron\"",
                                       "guest_resume", "recovery_election"};
  std::istringstream in(c.LogContents(host));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    for (const char* m : kMarks)
      if (line.find(m) != std::string::npos) {
        lines.push_back(line);
        break;
      }
  std::string out = "\n-- host " + std::to_string(host) + " (recovery lines) --\n";
  for (size_t i = lines.size() > most ? lines.size() - most : 0; i < lines.size(); ++i)
    out += lines[i] + "\n";
  return out;
}

class ClusterHAFence : public HAHosts<ClusterHAFence> {
 protected:
  static void SetUpTestSuite() {
    // Cases here hold a supervisor (SIGSTOP) for longer than a hung one is
    // let be: none is ended for that unless a case asks.
    StartHAHosts({"supervisor_hung_sec=0"});
    if (!error_.empty()) return;
    // The same lease times as the cluster's, as every member's host watch
    // takes them from the store.
    if (c_->RunIn(kA, [] {
          UlvoQXC::LeaseTimes t;
          t.lease_sec = kLeaseSec;
          t.fence_sec = kFenceSec;
          t.margin_sec = kMarginSec;
          std::string why;
          return UlvoQXC::LeaseTimesStore(t, &why) == 0 ? 0 : 1;
        }) != 0) {
      error_ = "lease times not stored";
      return;
    }
    // The counter guest's boot files on every host's volume.
    for (int i = 0; i < 3 && error_.empty(); ++i)
      error_ = WriteTinyGuestBoot(*c_, i, COUNTER_TEST_INIT, kCounterModules);
  }

  static int ServicePid(int host, const char* service) {
    return HostServicePid(*c_, host, service);
  }

  // The pid of the libvirt daemon itself on `host` (the service's process
  // is the launcher that runs it in its mount namespace); 0 when unknown.
  static int LibvirtdPid(int host) {
    const std::string text = ReadFile(c_->host(host).root + "/run/libvirt/libvirtd.pid");
    return text.empty() ? 0 : std::atoi(text.c_str());
  }

  // Stops (SIGSTOP) or continues the service supervisor of `host`: a
  // stopped one restarts nothing, and counts as alive to those who watch it.
  static bool HoldSupervisor(int host, bool hold) {
    const int pid = ServicePid(host, "ulvoqxcd");
    return pid > 0 && kill(pid, hold ? SIGSTOP : SIGCONT) == 0;
  }

  // True once every host copied the cluster's lease times.
  static bool TimesTaken() {
    for (int i : {kA, kB, kC}) {
      Json::Value t;
      if (!c_->RunInJson(
              i, [] { return Json::Value(UlvoQXC::LeaseTimesGet().fence_sec); }, &t) ||
          t.asInt() != kFenceSec)
        return false;
    }
    return true;
  }

  // ---- the counter guest's disk ----

  // What each 4 KiB block of the image `file` (under A's root) holds, read
  // beside a running guest.
  static std::vector<CounterBlock> Counters(const std::string& file) {
    std::vector<CounterBlock> blocks = CounterBlocks(*c_, kA, file);
    if (blocks.empty()) ADD_FAILURE() << "the disk " << file << " could not be read";
    return blocks;
  }

  // How many blocks from the first on hold their own counter.
  static size_t InPlace(const std::vector<CounterBlock>& blocks) { return CountersInPlace(blocks); }

  // ---- a guest on B and a fault of B ----

  // A counter guest of group `group` on `hosts` (of none when `group` is
  // "") with its 16 MiB disk in A's repository, running on B through A's
  // export and writing; its id ("" on failure) and disk image file.
  static std::string RunOnB(const std::string& name, const std::string& group,
                            std::string* file, const std::vector<int>& hosts = {kB, kA}) {
    const std::string guest = MakeGuest(name, {16});
    if (guest.empty()) return "";
    EXPECT_TRUE(EditStoreRecord(*c_, kA, DB::DashCate::Guest, guest, [](Json::Value& o) {
      o["boot_kernel"] = "/volume1/boot/vmlinuz";
      o["boot_initrd"] = "/volume1/boot/initrd.cpio";
    }));
    *file = DiskFile(*c_, kA, kRepoA, Record(guest)["vdisks"][0].asString());
    Json::Value hs = GuestIdParam(guest);
    hs["host_id"] = Id(kB);
    EXPECT_TRUE(G(kA, "hostset", hs).success());
    if (!group.empty()) {
      EXPECT_TRUE(Group(group, hosts, {guest}));
    }
    CallResult r = G(kB, "poweron", GuestIdParam(guest));
    EXPECT_TRUE(r.success()) << r.raw << c_->LogContents(kB) << LibvirtdLog(*c_, kB);
    EXPECT_TRUE(Runs(kB, guest));
    EXPECT_NE(Virsh(*c_, kB, {"dumpxml", guest}).find("protocol='nbd'"), std::string::npos);
    return r.success() ? guest : "";
  }

  // Sets off `fault` on B with the guest running there, ends it after its
  // seconds, and watches the guest's QEMU processes ten times a second
  // until 8 s after both the fault's end and the guest's return: never two
  // at once, and one runs (again), for good, where its record says. How
  // long the guest was away is printed: the minute it should take at most
  // is a figure of the run, not a bound (parallel suites on a small
  // machine slow every start); a guest away for more than
  // kBackWithinSec counts as never recovered.
  static constexpr int kBackWithinSec = 180;
  static void NeverTwoAndBack(const std::string& guest, const Fault& fault) {
    ASSERT_EQ(QemuCount(guest), 1);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto elapsed = [&] { return Clock::now() - start; };
    ASSERT_TRUE(fault.begin());
    int most = 0;
    bool fenced = false, healed = false;
    Clock::duration first_down{}, last_down{};
    long long term_at_end = -1;
    while (elapsed() < std::chrono::seconds(fault.seconds + kBackWithinSec + 5)) {
      if (!healed && elapsed() >= std::chrono::seconds(fault.seconds)) {
        term_at_end = StoreTerm(*c_, kA);
        fault.end();
        healed = true;
      }
      const int n = QemuCount(guest);
      most = std::max(most, n);
      if (n == 0) {
        if (!fenced) first_down = elapsed();
        fenced = true;
        last_down = elapsed();
      }
      // Watched on for a while after the fault ended (B reconciles then).
      if (healed && n == 1 && elapsed() >= std::chrono::seconds(fault.seconds + 8) &&
          elapsed() >= last_down + std::chrono::seconds(8))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!healed) fault.end();
    auto secs = [](Clock::duration d) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 1000.0;
    };
    std::cout << "fault of " << fault.seconds << " s: guest stopped at " << secs(first_down)
              << " s, back at " << secs(last_down) << " s; store term at the fault's end "
              << term_at_end << ", after " << StoreTerm(*c_, kA) << std::endl;
    EXPECT_LE(most, 1) << "two QEMU processes of the guest ran at once";
    if (fault.must_fence) {
      EXPECT_TRUE(fenced) << "its QEMU on B was never stopped";
    }
    if (fault.fenced_before_recovery) {
      // Another member may start the guest once the lease lapsed and the
      // margin passed; its QEMU on B ended before.
      EXPECT_TRUE(fenced && first_down < std::chrono::seconds(kLeaseSec + kMarginSec))
          << "its QEMU on B outlived the lease: stopped at " << secs(first_down) << " s"
          << c_->LogContents(kB);
    }
    EXPECT_LE(last_down, std::chrono::seconds(kBackWithinSec))
        << "the guest did not run again" << RecoveryLines(*c_, kA) << RecoveryLines(*c_, kB)
        << RecoveryLines(*c_, kC) << c_->LogContents(kA) << c_->LogContents(kB);
    // It runs where its record says, and only there.
    ASSERT_TRUE(WaitFor([&] { return Record(guest)[K::state].asInt() == 1; })) << Record(guest);
    const std::string host = Record(guest)[K::host_id].asString();
    const int at = host == Id(kA) ? kA : host == Id(kB) ? kB : kC;
    EXPECT_TRUE(Runs(at, guest)) << Record(guest);
    for (int i : {kA, kB, kC}) {
      if (i != at) {
        EXPECT_FALSE(Runs(i, guest)) << "host " << i;
      }
    }
    EXPECT_EQ(QemuCount(guest), 1);
  }

  // Stops the guest (on whichever host runs it) and drops its group; true
  // once no QEMU of it runs.
  static bool EndGuest(const std::string& guest, const char* group) {
    RemoveRecord(*c_, kA, DB::DashCate::HAGroup, group);
    const std::string host = Record(guest)[K::host_id].asString();
    for (int i : {kA, kB, kC})
      if (Id(i) == host) G(i, "poweroff", GuestIdParam(guest));
    return WaitFor([&] { return QemuCount(guest) == 0; });
  }

  // The whole case: a counter guest on B that wrote a few blocks, `make`'s
  // fault of B, the checks above; and, once the guest is off, its disk
  // holds every block written before the fault, each block in its place,
  // nothing else. `after`, when given, looks at the guest once it runs again.
  static void Survives(const std::string& name, const char* group,
                       const std::function<Fault()>& make,
                       const std::function<void(const std::string&)>& after = {}) {
    ASSERT_TRUE(WaitFor(TimesTaken, 30)) << "the cluster's lease times were not taken";
    ASSERT_TRUE(WatchAll());
    std::string file;
    const std::string guest = RunOnB(name, group, &file);
    ASSERT_FALSE(guest.empty());
    ASSERT_TRUE(WaitFor([&] { return InPlace(Counters(file)) >= 5; }, 240))
        << "the guest wrote no counter" << LibvirtdLog(*c_, kB);
    const Fault fault = make();
    const size_t before = InPlace(Counters(file));
    NeverTwoAndBack(guest, fault);
    if (fault.logs_fence) {
      // B says so in its cluster log once it holds its lease again.
      EXPECT_TRUE(WaitFor([&] {
        for (const auto& l : ClusterLogLines(*c_, kB))
          if (l["text"].asString() == "The virtual machine [" + name +
                                          "] was stopped on the host [host1] because the host "
                                          "lost its cluster lease.")
            return true;
        return false;
      })) << ClusterLogLines(*c_, kB) << c_->LogContents(kB);
    }
    if (after) after(guest);
    ASSERT_TRUE(EndGuest(guest, group));
    const std::vector<CounterBlock> blocks = Counters(file);
    const size_t kept = InPlace(blocks);
    EXPECT_GE(kept, before) << "blocks written before the fault are gone";
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (i >= kept) {
        EXPECT_EQ(blocks[i].n, -1) << "block " << i << " beyond the written ones";
      }
    }
  }

  // B's route to A, inside B's namespace: gone (every packet B sends to A
  // dropped) or back.
  static bool RouteToA(bool up) {
    std::string out;
    const int rc = c_->ExecIn(
        kB, {"/usr/sbin/ip", "route", up ? "del" : "add", "blackhole", c_->host(kA).addr + "/32"},
        &out);
    EXPECT_EQ(rc, 0) << out;
    return rc == 0;
  }

  // True once a counter guest whose disk is image `file` wrote `more` blocks
  // after the first `from`, all of them of boot `boot`, and it runs on `host`.
  static bool WritesOn(const std::string& guest, int host, const std::string& file, size_t from,
                       size_t more, const std::string& boot) {
    return WaitFor(
        [&] {
          return Runs(host, guest) && CountersInPlace(Counters(file), 0, boot) >= from + more;
        },
        120);
  }

  // B's own link, inside its namespace.
  static bool LinkB(bool up) {
    std::string out;
    const int rc =
        c_->ExecIn(kB, {"/usr/sbin/ip", "link", "set", "eth0", up ? "up" : "down"}, &out);
    EXPECT_EQ(rc, 0) << out;
    return rc == 0;
  }
};

TEST_F(ClusterHAFence, AMemberThatLosesTheStoreFencesBeforeItsGuestStartsElsewhere) {
  // B's store member paused long (a stall, not a crash): B cannot renew its
  // lease and stops the guest itself before A starts it.
  Survives("ha-fence", "g-fence", [] {
    const int etcd = ServicePid(kB, "etcd");
    return Fault{[etcd] { return etcd > 0 && kill(etcd, SIGSTOP) == 0; },
                 [etcd] { kill(etcd, SIGCONT); }, kLongFaultSec, true, true};
  });
}

TEST_F(ClusterHAFence, AMemberThatLosesItsLinkFencesBeforeItsGuestStartsElsewhere) {
  // B's link down long: its store, its lease and A's export out of reach.
  Survives("ha-link", "g-link", [] {
    return Fault{[] { return LinkB(false); }, [] { LinkB(true); }, kLongFaultSec, true, true};
  });
}

TEST_F(ClusterHAFence, AMemberWhoseHostWatchDiesFencesAllTheSame) {
  // Only B's heartbeat daemon killed, and nothing brings it back for a
  // while (B's supervisor stopped as well): its store and libvirt go on, its
  // guest event service fences. The supervisor then starts the watch again.
  Survives("ha-fence2", "g-fence2", [] {
    const int watch = ServicePid(kB, "hostwatch");
    return Fault{[watch] { return watch > 0 && HoldSupervisor(kB, true) && kill(watch, SIGKILL) == 0; },
                 [] { HoldSupervisor(kB, false); }, kFaultSec, true, true};
  });
  EXPECT_TRUE(WaitFor([] { return ServicePid(kB, "hostwatch") > 0; }, 30));
}

TEST_F(ClusterHAFence, AGuestFencedWithoutQuorumRunsAgainOnceTheStoreIsBack) {
  // B's and C's store members paused 30 s: the store has neither quorum nor
  // leader, so B's lease never lapses there and no member recovers B's
  // guest. B cannot renew and its fencer stops the guest all the same;
  // once the store is back, B starts it again: one QEMU, on B, its record
  // without the mark, the blocks written before kept.
  Survives(
      "ha-quorum", "g-quorum",
      [] {
        const int etcd_b = ServicePid(kB, "etcd"), etcd_c = ServicePid(kC, "etcd");
        return Fault{[=] {
                       return etcd_b > 0 && etcd_c > 0 && kill(etcd_b, SIGSTOP) == 0 &&
                              kill(etcd_c, SIGSTOP) == 0;
                     },
                     [=] {
                       kill(etcd_c, SIGCONT);
                       kill(etcd_b, SIGCONT);
                     },
                     30, true, true};
      },
      [](const std::string& guest) {
        EXPECT_TRUE(Runs(kB, guest)) << Record(guest);
        EXPECT_TRUE(WaitFor([&] { return !Record(guest).isMember("run_again"); }, 30))
            << Record(guest);
        EXPECT_TRUE(WaitFor([&] {
          for (const auto& l : ClusterLogLines(*c_, kB))
            if (l["text"].asString() ==
                "The virtual machine [ha-quorum] was started again on the host [host1]: it had "
                "been stopped to keep one writer of its disks.")
              return true;
          return false;
        })) << ClusterLogLines(*c_, kB);
      });
}

TEST_F(ClusterHAFence, AHungAgentIsEndedAndStartedAgain) {
  // B's guest event service (its fencer and resumer), then its host watch
  // (its heartbeat), stopped by SIGSTOP: each keeps its pid but gives no
  // sign of life; the supervisor ends it and starts it again. Then the
  // supervisor itself: those who watch it (the host watch, the guest event
  // service) end it and start it again.
  const std::string conf = c_->host(kB).root + "/etc/talvenor/host.conf";
  for (const char* service : {"guestevents", "hostwatch", "ulvoqxcd"}) {
    SCOPED_TRACE(service);
    const bool supervisor = std::string(service) == "ulvoqxcd";
    // The last line naming a setting wins.
    if (supervisor) {
      std::ofstream(conf, std::ios::app) << "supervisor_hung_sec=5\n";
    }
    ASSERT_TRUE(WatchAll());
    const int pid = ServicePid(kB, service);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    EXPECT_TRUE(WaitFor(
        [&] {
          const int p = ServicePid(kB, service);
          return p > 0 && p != pid;
        },
        60))
        << c_->LogContents(kB);
    kill(pid, SIGCONT);
    if (supervisor) {
      std::ofstream(conf, std::ios::app) << "supervisor_hung_sec=0\n";
      EXPECT_TRUE(Logged("Service [ulvoqxcd] on host [", {kB}));
      // The new one supervises: a service that dies is started again.
      const int watch = ServicePid(kB, "hostwatch");
      ASSERT_GT(watch, 0);
      ASSERT_EQ(kill(watch, SIGKILL), 0);
      EXPECT_TRUE(WaitFor([&] {
        const int p = ServicePid(kB, "hostwatch");
        return p > 0 && p != watch;
      }, 30)) << c_->LogContents(kB);
    }
  }
  EXPECT_TRUE(WaitFor([] { return Beating() == 3 && HoldsLease(kB); }));
}

TEST_F(ClusterHAFence, ANonHAGuestRunsOnThroughItsHostsLapse) {
  // A guest of no HA group on B, its disk in A's repository: no other
  // member may start it while B's lease is lapsed, so B neither stops it nor
  // records it off. It pauses while A's export is out of its reach (or runs
  // on), and the same QEMU, the same boot, writes on after: every block
  // kept. First B's route to A alone goes; then B's store pauses as well, so
  // that the lease surely lapses.
  ASSERT_TRUE(WaitFor(TimesTaken, 30)) << "the cluster's lease times were not taken";
  ASSERT_TRUE(WatchAll());
  std::string file;
  const std::string guest = RunOnB("solo", "", &file);
  ASSERT_FALSE(guest.empty());
  ASSERT_TRUE(WaitFor([&] { return InPlace(Counters(file)) >= 5; }, 240))
      << "the guest wrote no counter" << LibvirtdLog(*c_, kB);
  const std::vector<pid_t> qemu = QemuPids(guest);
  const std::string boot = Counters(file)[0].boot;
  ASSERT_EQ(qemu.size(), 1u);
  // B's fencer has read, while it held its lease, that only B may run it.
  const std::string kept = c_->host(kB).root + "/run/talvenor/liveness/fence-kept";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(kept).find(guest) != std::string::npos; }, 30))
      << c_->LogContents(kB);
  const int etcd = ServicePid(kB, "etcd");
  ASSERT_GT(etcd, 0);
  constexpr int kCutSec = kFaultSec;  // over the lease and the margin
  const struct {
    const char* what;
    bool store_paused;
  } cases[] = {{"B's route to A gone", false}, {"B's route to A gone, B's store paused", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const size_t written = InPlace(Counters(file));
    ASSERT_TRUE(RouteToA(false));
    EXPECT_TRUE(!k.store_paused || kill(etcd, SIGSTOP) == 0);
    bool lapsed = false, same = true;
    for (int n = 0; n < kCutSec * 2; ++n) {
      lapsed = lapsed || Beating() < 3;
      same = same && QemuPids(guest) == qemu;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (k.store_paused) kill(etcd, SIGCONT);
    RouteToA(true);
    std::cout << k.what << ": B's lease " << (lapsed ? "lapsed" : "held") << std::endl;
    if (k.store_paused) {
      EXPECT_TRUE(lapsed) << "B's heartbeat never went";
    }
    EXPECT_TRUE(same) << "the guest's QEMU on B was stopped" << c_->LogContents(kB);
    EXPECT_TRUE(WritesOn(guest, kB, file, written, 10, boot))
        << Virsh(*c_, kB, {"domstate", guest, "--reason"}) << c_->LogContents(kB);
    EXPECT_EQ(QemuPids(guest), qemu);
    const Json::Value rec = Record(guest);
    EXPECT_EQ(rec[K::state].asInt(), 1) << rec;
    EXPECT_EQ(rec[K::host_id].asString(), Id(kB)) << rec;
  }
  EXPECT_EQ(QemuCount(guest), 1);
  EXPECT_TRUE(G(kB, "poweroff", GuestIdParam(guest)).success());
  EXPECT_TRUE(WaitFor([&] { return QemuCount(guest) == 0; }));
}

TEST_F(ClusterHAFence, AStaleInstanceIsNeverResumedOverNewerWrites) {
  // An HA guest of group {B, C} on B. B's supervisor and guest event
  // service are killed, then B's store pauses: HA runs the guest on C, which
  // writes on. B comes back; later C's store pauses and the guest goes back
  // to B. Nothing of B's first instance ever runs again: never two QEMUs,
  // every block acknowledged before C's pause stays as it was, and the
  // blocks' boots follow one another, none coming back after another.
  ASSERT_TRUE(WaitFor(TimesTaken, 30)) << "the cluster's lease times were not taken";
  ASSERT_TRUE(WatchAll());
  std::string file;
  const std::string guest = RunOnB("stale", "g-stale", &file, {kB, kC});
  ASSERT_FALSE(guest.empty());
  ASSERT_TRUE(WaitFor([&] { return InPlace(Counters(file)) >= 5; }, 240))
      << "the guest wrote no counter" << LibvirtdLog(*c_, kB);
  const std::string first_gen = Record(guest)[UlvoQXC::kGuestGenMember].asString();
  std::atomic<bool> done{false};
  std::atomic<int> most{0};
  std::thread watch = talvenor::test::GatedWatch(done, std::chrono::milliseconds(100), [&] {
    most = std::max(most.load(), QemuCount(guest));
  });
  auto runs_at = [&](int host) {
    const Json::Value rec = Record(guest);
    return rec[K::host_id].asString() == Id(host) && rec[K::state].asInt() == 1 &&
           !rec.isMember("ha_recovery") && Runs(host, guest);
  };
  const int supervisor = ServicePid(kB, "ulvoqxcd"), events = ServicePid(kB, "guestevents");
  const int etcd_b = ServicePid(kB, "etcd"), etcd_c = ServicePid(kC, "etcd");
  EXPECT_GT(supervisor, 0);
  EXPECT_GT(events, 0);
  EXPECT_GT(etcd_b, 0);
  EXPECT_GT(etcd_c, 0);
  if (supervisor > 0 && events > 0 && etcd_b > 0 && etcd_c > 0) {
    EXPECT_EQ(kill(supervisor, SIGKILL), 0);
    EXPECT_EQ(kill(events, SIGKILL), 0);
    EXPECT_EQ(kill(etcd_b, SIGSTOP), 0);
    const bool on_c = WaitFor([&] { return runs_at(kC); }, 120);
    const size_t at_c = InPlace(Counters(file));
    const bool c_writes = on_c && WritesOn(guest, kC, file, at_c, 10, "");
    kill(etcd_b, SIGCONT);
    EXPECT_TRUE(on_c) << Record(guest) << c_->LogContents(kA) << c_->LogContents(kC);
    EXPECT_TRUE(c_writes) << LibvirtdLog(*c_, kC);
    // B is back: its heartbeat, its lease, its agents.
    EXPECT_TRUE(WaitFor([] { return Beating() == 3 && HoldsLease(kB); }));
    EXPECT_TRUE(WaitFor(
        [&] {
          const int e = ServicePid(kB, "guestevents");
          return e > 0 && e != events;
        },
        30));
    const std::vector<CounterBlock> acked = Counters(file);
    EXPECT_EQ(kill(etcd_c, SIGSTOP), 0);
    const bool on_b = WaitFor([&] { return runs_at(kB); }, 120);
    // C wrote on until it fenced: the blocks B's instance writes come after
    // C's last one, not after those acknowledged before C's pause.
    const size_t at_b = InPlace(Counters(file));
    kill(etcd_c, SIGCONT);
    EXPECT_TRUE(on_b) << Record(guest) << c_->LogContents(kA) << c_->LogContents(kB);
    EXPECT_TRUE(on_b && WritesOn(guest, kB, file, at_b, 10, "")) << LibvirtdLog(*c_, kB);
    EXPECT_NE(Record(guest)[UlvoQXC::kGuestGenMember].asString(), first_gen);
    EXPECT_TRUE(WaitFor([] { return Beating() == 3; }));
    EXPECT_TRUE(EndGuest(guest, "g-stale"));
    const std::vector<CounterBlock> blocks = Counters(file);
    const size_t kept = InPlace(blocks);
    EXPECT_GE(kept, InPlace(acked));
    for (size_t i = 0; i < InPlace(acked) && i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].boot, acked[i].boot) << "block " << i << " written again";
    }
    for (size_t i = kept; i < blocks.size(); ++i) {
      EXPECT_EQ(blocks[i].n, -1) << "block " << i << " beyond the written ones";
    }
    const std::vector<std::string> boots = BootsInOrder(blocks);
    EXPECT_EQ(std::set<std::string>(boots.begin(), boots.end()).size(), boots.size())
        << "an earlier boot wrote again after a later one";
    EXPECT_GE(boots.size(), 3u) << "B, C, then B again";
  }
  done = true;
  watch.join();
  EXPECT_LE(most.load(), 1) << "two QEMU processes of the guest ran at once";
}

TEST_F(ClusterHAFence, AMemberWhoseLibvirtDaemonIsStoppedFencesAllTheSame) {
  // B's libvirt daemon stopped (it answers nothing), then B's store member
  // paused: the fencer cannot destroy through libvirt and ends the guest's
  // QEMU itself before another member may start the guest.
  Survives("ha-fence3", "g-fence3", [] {
    const int libvirtd = LibvirtdPid(kB);
    const int etcd = ServicePid(kB, "etcd");
    Fault f{[libvirtd, etcd] {
              return libvirtd > 0 && etcd > 0 && kill(libvirtd, SIGSTOP) == 0 &&
                     kill(etcd, SIGSTOP) == 0;
            },
            [libvirtd, etcd] {
              kill(etcd, SIGCONT);
              kill(libvirtd, SIGCONT);
            },
            kFaultSec, true, true};
    f.fenced_before_recovery = true;
    return f;
  });
}

TEST_F(ClusterHAFence, TheSupervisorAndThenAnAgentKilledAreBothBack) {
  // B's supervisor killed, then its guest event service: with no command,
  // the host watch starts the supervisor again, and the supervisor the
  // guest event service.
  const int supervisor = ServicePid(kB, "ulvoqxcd");
  const int events = ServicePid(kB, "guestevents");
  ASSERT_GT(supervisor, 0);
  ASSERT_GT(events, 0);
  ASSERT_EQ(kill(supervisor, SIGKILL), 0);
  ASSERT_EQ(kill(events, SIGKILL), 0);
  EXPECT_TRUE(WaitFor(
      [&] {
        const int s = ServicePid(kB, "ulvoqxcd"), e = ServicePid(kB, "guestevents");
        return s > 0 && s != supervisor && e > 0 && e != events;
      },
      30))
      << c_->LogContents(kB);
}

TEST_F(ClusterHAFence, AMemberWithoutARenewalStampStartsNothing) {
  // A's host watch stopped and its stamp gone: A has not shown that it
  // holds its lease, so a power-on there starts nothing; once the watch
  // renews again it does.
  ASSERT_TRUE(WatchAll());
  const std::string guest = MakeGuest("no-stamp", {});
  ASSERT_FALSE(guest.empty());
  ASSERT_EQ(c_->RunIn(kA, [] {
              return UlvoQXC::QXCServiceManage("hostwatch", UlvoQXC::kServiceStop) == 0 ? 0 : 1;
            }),
            0);
  ASSERT_EQ(unlink((c_->host(kA).root + "/run/talvenor/liveness/beat").c_str()), 0);
  EXPECT_FALSE(G(kA, "poweron", GuestIdParam(guest)).success());
  EXPECT_EQ(QemuCount(guest), 0);
  EXPECT_FALSE(Runs(kA, guest));
  ASSERT_EQ(c_->RunIn(kA, [] {
              return UlvoQXC::QXCServiceManage("hostwatch", UlvoQXC::kServiceStart) == 0 ? 0 : 1;
            }),
            0);
  // A's heartbeat key may outlive the stop by its lease: the stamp shows
  // the watch's own renewal.
  ASSERT_TRUE(WaitFor([] { return Beating() == 3; }));
  const std::string beat = c_->host(kA).root + "/run/talvenor/liveness/beat";
  ASSERT_TRUE(WaitFor([&] { return access(beat.c_str(), F_OK) == 0; }));
  CallResult r = G(kA, "poweron", GuestIdParam(guest));
  EXPECT_TRUE(r.success()) << r.raw << c_->LogContents(kA);
  EXPECT_TRUE(Runs(kA, guest));
  G(kA, "poweroff", GuestIdParam(guest));
  EXPECT_TRUE(WaitFor([&] { return QemuCount(guest) == 0; }));
  EXPECT_TRUE(G(kA, "delete", GuestIdParam(guest)).success());
}

TEST_F(ClusterHAFence, AGuestPoweredOnFromTwoFrontsAtOnceRunsOnce) {
  // Ten rounds, from B's and C's fronts at the same moment: a guest
  // assigned to A, and one without host (each front picks one). Every
  // member is up, publishes its figures and has its memory in its record,
  // as a join records it.
  ASSERT_TRUE(WatchAll());
  for (int i : {kA, kB, kC}) {
    ASSERT_TRUE(EditStoreRecord(*c_, kA, DB::DashCate::Host, Id(i), [](Json::Value& o) {
      o[K::ram_size] = static_cast<Json::Int64>(64ll << 20);
    }));
  }
  const std::string guest = MakeGuest("twice", {});
  ASSERT_FALSE(guest.empty());
  // The fronts serve members with the cluster switched on.
  for (int i : {kA, kB, kC}) ASSERT_EQ(c_->RunIn(i, [] { return UlvoQXC::QXCEnable(); }), 0);
  Json::Value p = GuestIdParam(guest);
  p["action"] = "poweron";
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    if (round % 2) {
      ASSERT_TRUE(EditStoreRecord(*c_, kA, DB::DashCate::Guest, guest,
                                  [](Json::Value& o) { o.removeMember(K::host_id); }));
    } else {
      Json::Value hs = GuestIdParam(guest);
      hs["host_id"] = Id(kA);
      ASSERT_TRUE(G(kA, "hostset", hs).success());
    }
    std::atomic<int> ready{0};
    CallResult r[2];
    auto call = [&](int k, int front) {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      r[k] = c_->Call(front, "ULVO.Talvenor.Guest.Action", 1, "pwr_ctl", p, Auth::kAdmin, 180);
    };
    std::thread b(call, 0, kB), c(call, 1, kC);
    b.join();
    c.join();
    EXPECT_NE(r[0].success(), r[1].success()) << r[0].raw << " / " << r[1].raw;
    for (const auto& one : r) {
      EXPECT_TRUE(one.transport_ok) << one.raw;
      if (!one.success()) {
        EXPECT_GT(one.error_code(), 0) << one.raw;
      }
    }
    EXPECT_EQ(QemuCount(guest), 1);
    const Json::Value rec = Record(guest);
    EXPECT_EQ(rec[K::state].asInt(), 1) << rec;
    int at = -1;
    for (int i : {kA, kB, kC})
      if (Id(i) == rec[K::host_id].asString()) at = i;
    ASSERT_GE(at, 0) << rec;
    EXPECT_TRUE(Runs(at, guest)) << rec;
    ASSERT_TRUE(G(at, "poweroff", GuestIdParam(guest)).success());
    ASSERT_TRUE(WaitFor([&] { return QemuCount(guest) == 0; }));
  }
  EXPECT_TRUE(G(kA, "delete", GuestIdParam(guest)).success());
  for (int i : {kA, kB, kC}) c_->RunIn(i, [] { return UlvoQXC::QXCDisable(); });
}

TEST_F(ClusterHAFence, ARecovererStartedAgainLeavesNoClaimBehind) {
  // B's heartbeat ends (its host watch killed, its supervisor stopped so
  // that nothing starts the watch again); its store member keeps the
  // quorum with the others'. The member elected to recover B (E) claims
  // B's HA guest and hands it to itself, but its power-on stalls (E's web
  // front stopped); E's whole host is killed right after the claim and
  // started again at once. The claim named E's earlier instance: the other
  // member takes the recovery up once E's election lapsed, not after the
  // claim's age, and the guest runs once.
  ASSERT_TRUE(WatchAll());
  const std::string guest = MakeGuest("ha-reclaim", {});
  ASSERT_FALSE(guest.empty());
  auto recoverer = [&] {
    Json::Value v;
    c_->RunInJson(
        kA,
        [&] {
          std::string holder;
          UlvoQXC::EtcdClient().Get(UlvoQXC::RecovererKey(Id(kB)), &holder);
          return Json::Value(holder);
        },
        &v);
    return v.asString();
  };
  const int watch = ServicePid(kB, "hostwatch");
  ASSERT_GT(watch, 0);
  ASSERT_TRUE(HoldSupervisor(kB, true));
  ASSERT_EQ(kill(watch, SIGKILL), 0);
  std::string elected;
  ASSERT_TRUE(WaitFor([&] { return !(elected = recoverer()).empty(); })) << "nobody recovers B";
  ASSERT_TRUE(elected == Id(kA) || elected == Id(kC)) << elected;
  const int e = elected == Id(kA) ? kA : kC;
  const int o = e == kA ? kC : kA;
  const pid_t front = c_->host(e).api_pid;
  ASSERT_GT(front, 0);
  ASSERT_EQ(kill(front, SIGSTOP), 0);
  // The guest as B left it, running there, group {B, E, O}: E's next
  // recovery of B claims it.
  ASSERT_TRUE(EditStoreRecord(*c_, kA, DB::DashCate::Guest, guest, [&](Json::Value& obj) {
    obj[K::host_id] = Id(kB);
    obj[K::state] = 1;
  }));
  ASSERT_TRUE(PutRecord(*c_, kA, DB::DashCate::Guest, guest, K::state, Json::Value("running")));
  ASSERT_TRUE(Group("g-reclaim", {kB, e, o}, {guest}));
  ASSERT_TRUE(WaitFor(
      [&] {
        const Json::Value m = Record(guest)["ha_recovery"];
        return m["by"].asString() == Id(e) && m["at"].asInt64() != 0;
      },
      120))
      << Record(guest) << RecoveryLines(*c_, e);
  c_->Kill(e);
  ASSERT_TRUE(c_->Restart(e)) << c_->error();
  const auto back = std::chrono::steady_clock::now();
  int most = 0;
  bool runs = false;
  Json::Value rec;
  while (std::chrono::steady_clock::now() - back < std::chrono::seconds(kBackWithinSec)) {
    most = std::max(most, QemuCount(guest));
    rec = Record(guest);
    const std::string at = rec[K::host_id].asString();
    if (rec[K::state].asInt() == 1 && !rec.isMember("ha_recovery") && at != Id(kB) &&
        Runs(at == Id(kA) ? kA : kC, guest)) {
      runs = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::cout << "the guest ran again "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                back)
                   .count()
            << " s after its recoverer's start" << std::endl;
  EXPECT_TRUE(runs) << "the old claim held the recovery back" << rec << RecoveryLines(*c_, kA)
                    << RecoveryLines(*c_, kC);
  EXPECT_LE(most, 1) << "two QEMU processes of the guest ran at once";
  EXPECT_EQ(QemuCount(guest), 1);
  // B's supervisor, let go, starts the killed watch again by itself.
  HoldSupervisor(kB, false);
  EXPECT_TRUE(WaitFor([] { return ServicePid(kB, "hostwatch") > 0; }, 30));
  EXPECT_TRUE(EndGuest(guest, "g-reclaim"));
  EXPECT_TRUE(WaitFor([] { return Beating() == 3; }));
}

TEST_F(ClusterHAFence, AnUnfinishedRecoveryIsFinishedByAnotherMember) {
  // The guest of the killed B, group {B, A}, handed over to A by C's
  // recovery, which ended before A's power-on (as it stands in the store
  // then: named on A, off, with C's claim).
  ASSERT_TRUE(WatchAll());
  const std::string guest = MakeGuest("ha-retry", {});
  ASSERT_FALSE(guest.empty());
  ASSERT_TRUE(Group("g-retry", {kB, kA}, {guest}));
  auto claim = [&](int by, int64_t at) {
    return EditStoreRecord(*c_, kA, DB::DashCate::Guest, guest, [&](Json::Value& o) {
      o[K::host_id] = Id(kA);
      o[K::state] = 0;
      o["ha_recovery"]["from"] = Id(kB);
      o["ha_recovery"]["by"] = Id(by);
      o["ha_recovery"]["at"] = static_cast<Json::Int64>(at);
    });
  };
  const std::string started =
      "The HA-enabled virtual machine [ha-retry] has been started on the host [host0] because "
      "the host [host1] went offline.";
  // Starts of the guest asked of A (by a recovery: nobody else powers it on here).
  auto starts_on_a = [&] {
    std::istringstream log(c_->LogContents(kA));
    int n = 0;
    for (std::string line; std::getline(log, line);)
      if (line.find("\"method\":\"poweron\"") != std::string::npos &&
          line.find(guest) != std::string::npos)
        ++n;
    return n;
  };
  // The member elected to recover `lapsed` ("" while none is).
  auto recoverer = [&](int lapsed) {
    Json::Value v;
    c_->RunInJson(
        kA,
        [&] {
          std::string holder;
          UlvoQXC::EtcdClient().Get(UlvoQXC::RecovererKey(Id(lapsed)), &holder);
          return Json::Value(holder);
        },
        &v);
    return v.asString();
  };
  c_->Kill(kB);
  ASSERT_TRUE(WaitFor([] { return Beating() == 2; }));
  // A claim its live member holds is left to it: C starts nothing.
  ASSERT_TRUE(claim(kA, time(nullptr)));
  EXPECT_EQ(c_->RunIn(kC, [] { return UlvoQXC::haRecoverOfflineHost(Id(kB)); }), 0)
      << c_->LogContents(kC);
  EXPECT_EQ(LoggedOn({kC}, started), 0);
  // A's own watch takes its own claim up at once when it is the member
  // elected to recover B (as after a recovery of its own that ended without
  // releasing it): the guest then runs on A, started by A, and is powered
  // off again for what follows.
  std::string elected;
  ASSERT_TRUE(WaitFor([&] { return !(elected = recoverer(kB)).empty(); })) << "nobody recovers B";
  if (elected == Id(kA)) {
    ASSERT_TRUE(WaitFor([&] {
      const Json::Value rec = Record(guest);
      return Runs(kA, guest) && rec[K::state].asInt() == 1 && !rec.isMember("ha_recovery");
    }, 90)) << Record(guest) << c_->LogContents(kA);
    EXPECT_EQ(starts_on_a(), 1);
    ASSERT_TRUE(G(kA, "poweroff", GuestIdParam(guest)).success());
    ASSERT_TRUE(WaitFor([&] { return QemuCount(guest) == 0; }));
  } else {
    EXPECT_EQ(elected, Id(kC));
    EXPECT_EQ(QemuCount(guest), 0);
    EXPECT_TRUE(Record(guest)["ha_recovery"].isObject()) << Record(guest);
  }
  const int starts_before = starts_on_a(), logged_before = LoggedOn({kA, kC}, started);

  // C's claim, and C's heartbeat ends (its host watch killed, its
  // supervisor stopped so that nothing starts the watch again): the other
  // member takes the recovery up and finishes it, once.
  ASSERT_TRUE(claim(kC, time(nullptr)));
  const int watch = ServicePid(kC, "hostwatch");
  ASSERT_GT(watch, 0);
  ASSERT_TRUE(HoldSupervisor(kC, true));
  ASSERT_EQ(kill(watch, SIGKILL), 0);
  // The recovery drops its claim right after the start it made, so the
  // record may show the guest running a moment before the claim is gone.
  ASSERT_TRUE(WaitFor([&] { return Runs(kA, guest) && Record(guest)[K::state].asInt() == 1; }, 90))
      << Record(guest) << c_->LogContents(kA);
  WaitFor([&] { return !Record(guest).isMember("ha_recovery"); }, 30);
  const Json::Value rec = Record(guest);
  EXPECT_EQ(rec[K::host_id].asString(), Id(kA)) << rec;
  EXPECT_FALSE(rec.isMember("ha_recovery")) << rec;
  EXPECT_EQ(QemuCount(guest), 1);
  EXPECT_EQ(starts_on_a(), starts_before + 1);
  EXPECT_EQ(LoggedOn({kA, kC}, started), logged_before + 1);

  // A's own claim, left by a recovery of A's that ended without releasing
  // it (the store refused the release): A takes it up at once, not after
  // the claim grows old.
  ASSERT_TRUE(G(kA, "poweroff", GuestIdParam(guest)).success());
  ASSERT_TRUE(WaitFor([&] { return QemuCount(guest) == 0; }));
  ASSERT_TRUE(claim(kA, time(nullptr)));
  EXPECT_EQ(c_->RunIn(kA, [] { return UlvoQXC::haRecoverOfflineHost(Id(kB)); }), 0)
      << c_->LogContents(kA);
  // (A's own recoverer, which looks at the lapsed B meanwhile, may take the
  // claim up first; the call here then leaves it to that one: either way
  // well before the claim's age frees it.)
  EXPECT_TRUE(WaitFor([&] { return Runs(kA, guest) && !Record(guest).isMember("ha_recovery"); },
                      60))
      << Record(guest) << c_->LogContents(kA);
  EXPECT_EQ(QemuCount(guest), 1);
  ASSERT_TRUE(G(kA, "poweroff", GuestIdParam(guest)).success());
  HoldSupervisor(kC, false);
  // C's supervisor, let go, starts the killed watch again by itself (B
  // stays down).
  EXPECT_TRUE(WaitFor([] { return ServicePid(kC, "hostwatch") > 0; }, 30));
  RemoveRecord(*c_, kA, DB::DashCate::HAGroup, "g-retry");
}

TEST_F(ClusterHAFence, APowerOnThatTimedOutCountsAsStartedOnlyWhereTheGuestRuns) {
  // B is down (killed; the case before may have done so already); the
  // members wait 5 s for a recovery's power-on. The guest of group
  // {B, A, C} as B left it, running there; A's web front stalls (stopped):
  // before the power-on reached it, the power-on never ran and the guest
  // starts on C (the late request is refused); once A's worker has the
  // domain defined, A runs it and that counts though the answer never came.
  c_->Kill(kB);
  ASSERT_TRUE(WaitFor([] { return Beating() == 2; }, 90));
  for (int i : {kA, kC})
    ASSERT_EQ(c_->RunIn(i, [] { return UlvoQXC::HostSettingsUpdate({{"ha_poweron_wait", "5"}}); }),
              0);
  const struct {
    const char* name;
    bool reached_a;
  } cases[] = {{"lost-on-a", false}, {"slow-on-a", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string guest = MakeGuest(tc.name, {});
    ASSERT_FALSE(guest.empty());
    const std::string group = std::string("g-") + tc.name;
    ASSERT_TRUE(Group(group, {kB, kA, kC}, {guest}));
    const pid_t front = c_->host(kA).api_pid;
    ASSERT_GT(front, 0);
    bool stopped = !tc.reached_a && kill(front, SIGSTOP) == 0;
    ASSERT_TRUE(EditStoreRecord(*c_, kA, DB::DashCate::Guest, guest, [&](Json::Value& o) {
      o[K::host_id] = Id(kB);
      o[K::state] = 1;
    }));
    ASSERT_TRUE(PutRecord(*c_, kA, DB::DashCate::Guest, guest, K::state, Json::Value("running")));
    // The host watches of A and C take it up.
    int most = 0;
    Json::Value rec;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < until) {
      if (!stopped && Defined(kA, guest)) stopped = kill(front, SIGSTOP) == 0;
      most = std::max(most, QemuCount(guest));
      rec = Record(guest);
      if (rec[K::host_id].asString() != Id(kB) && rec[K::state].asInt() == 1 &&
          !rec.isMember("ha_recovery"))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(front, SIGCONT);
    // The stalled answer (or request) goes on now: still one QEMU.
    for (int n = 0; n < 50; ++n) {
      most = std::max(most, QemuCount(guest));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(stopped);
    EXPECT_LE(most, 1) << "two QEMU processes of the guest ran at once";
    const int at = tc.reached_a ? kA : kC;
    rec = Record(guest);
    EXPECT_EQ(rec[K::host_id].asString(), Id(at)) << rec << c_->LogContents(kA)
                                                  << c_->LogContents(kC);
    EXPECT_EQ(rec[K::state].asInt(), 1) << rec;
    EXPECT_FALSE(rec.isMember("ha_recovery")) << rec;
    EXPECT_TRUE(Runs(at, guest));
    EXPECT_EQ(QemuCount(guest), 1);
    // The power-on to A did time out.
    const std::string timed_out = "failed to power on guest [" + guest + "]";
    EXPECT_TRUE(c_->LogContents(kA).find(timed_out) != std::string::npos ||
                c_->LogContents(kC).find(timed_out) != std::string::npos);
    RemoveRecord(*c_, kA, DB::DashCate::HAGroup, group);
    EXPECT_TRUE(G(at, "poweroff", GuestIdParam(guest)).success());
  }
  for (int i : {kA, kC})
    c_->RunIn(i, [] { return UlvoQXC::HostSettingsUpdate({}, {"ha_poweron_wait"}); });
}

// ---- a cluster of one ----

// A host that founded its cluster alone (through the API, which starts its
// agents, and stores the lease times of its settings as the cluster's),
// with the counter guest's boot files.
class OneHostFence : public FoundedHostSuite<OneHostFence> {
 protected:
  static void SetUpTestSuite() {
    error_ = StartFoundedHost(&c_, &volumes_[0], &repo_, &host_id_, LeaseSettings());
    if (error_.empty()) error_ = WriteTinyGuestBoot(*c_, 0, COUNTER_TEST_INIT, kCounterModules);
  }
  static CallResult G(const std::string& method, const Json::Value& p) {
    return c_->Call(0, kGuestApi, 1, method, p, Auth::kAdmin, 180);
  }
};

TEST_F(OneHostFence, ItsGuestsRunOnWhileItsStorePauses) {
  // No other member could start its guests: the store member paused past
  // the lease, the guest (its disk in the host's repository, reached
  // through the host's own export) runs on, the same QEMU and boot, and
  // every block stays.
  Json::Value p = GeneralGuestParams("alone", repo_, Json::Value(Json::arrayValue),
                                     VDiskSpecs({16}));
  TaskWait w;
  w.polls = 1500;
  w.every_ms = 100;
  const Json::Value st = WaitGuestTask(*c_, 0, StartGuestTask(*c_, 0, "create", p, 180), w);
  ASSERT_TRUE(st["success"].asBool()) << st;
  const std::string guest = st["data"]["guest_id"].asString();
  ASSERT_TRUE(EditStoreRecord(*c_, 0, DB::DashCate::Guest, guest, [](Json::Value& o) {
    o["boot_kernel"] = "/volume1/boot/vmlinuz";
    o["boot_initrd"] = "/volume1/boot/initrd.cpio";
  }));
  const Json::Value rec = GetRecord(*c_, 0, DB::DashCate::Guest, guest);
  const std::string file = DiskFile(*c_, 0, repo_, rec["vdisks"][0].asString());
  Json::Value hs = GuestIdParam(guest);
  hs["host_id"] = host_id_;
  ASSERT_TRUE(G("hostset", hs).success());
  CallResult r = G("poweron", GuestIdParam(guest));
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(0) << LibvirtdLog(*c_, 0);
  auto in_place = [&](const std::string& boot) {
    return CountersInPlace(CounterBlocks(*c_, 0, file), 0, boot);
  };
  auto wait = [](const std::function<bool()>& cond) {
    for (int n = 0; n < 240; ++n) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return false;
  };
  ASSERT_TRUE(wait([&] { return in_place("") >= 5; })) << LibvirtdLog(*c_, 0);
  const std::string boot = CounterBlocks(*c_, 0, file)[0].boot;
  const std::vector<pid_t> qemu = QemuPids(guest);
  ASSERT_EQ(qemu.size(), 1u);
  const long long since = LeaseHeldSince(*c_, 0);
  const int etcd = HostServicePid(*c_, 0, "etcd");
  ASSERT_GT(etcd, 0);
  const size_t written = in_place(boot);
  ASSERT_EQ(kill(etcd, SIGSTOP), 0);
  bool same = true;
  for (int n = 0; n < (kLeaseSec + 4) * 2; ++n) {  // past the lease
    same = same && QemuPids(guest) == qemu;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  kill(etcd, SIGCONT);
  EXPECT_TRUE(same) << "the guest's QEMU was stopped" << c_->LogContents(0);
  EXPECT_TRUE(wait([&] { return in_place(boot) >= written + 10; }))
      << Virsh(*c_, 0, {"domstate", guest, "--reason"}) << c_->LogContents(0);
  EXPECT_EQ(QemuPids(guest), qemu);
  EXPECT_TRUE(wait([&] { return LeaseHeldSince(*c_, 0) > since; }))
      << "the host's lease never lapsed";
  EXPECT_EQ(GetRecord(*c_, 0, DB::DashCate::Guest, guest)[K::state].asInt(), 1);
  EXPECT_TRUE(G("poweroff", GuestIdParam(guest)).success());
}

}  // namespace
