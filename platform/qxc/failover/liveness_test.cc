#include "qxc/failover/liveness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qxc/failover/recovery_election.h"
#include "qxc/migration/host_stop.h"
#include "qxc/services/service.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/store_mirror.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "testing/etcd_suite.h"

namespace UlvoQXC {
namespace {

constexpr char kA[] = "11111111-2222-3333-4444-555555555555";  // this host
constexpr char kB[] = "aaaaaaaa-0000-4000-8000-00000000000b";
constexpr char kC[] = "aaaaaaaa-0000-4000-8000-00000000000c";

class LivenessTest : public Testing::EtcdSuiteTest {
 protected:
  void SetUp() override {
    for (const char* id : {kA, kB, kC}) {
      ASSERT_EQ(DB::Dashboard(DB::DashCate::Host, id).RmDirForce(), 0);
      Json::Value obj;
      obj["host_id"] = id;
      obj["hostname"] = std::string("h-") + id[35];
      ASSERT_EQ(DB::Dashboard(DB::DashCate::Host, id).Set(obj, DB::_k::object), 0);
      ASSERT_EQ(DB::Dashboard(DB::DashCate::Host, id).Set("running", DB::_k::state), 0);
    }
    ASSERT_EQ(ClusterLogDBClear(), 0);
  }

  static std::string State(const char* id) {
    std::string s;
    DB::Dashboard(DB::DashCate::Host, id).Get(s, DB::_k::state);
    return s;
  }

  static int Lines(const std::string& text) {
    std::vector<ClusterLogEntry> lines;
    ClusterLogRead(&lines);
    int n = 0;
    for (const auto& l : lines) n += l.text == text ? 1 : 0;
    return n;
  }
};

TEST_F(LivenessTest, ConcurrentWritersChangeAStateOnce) {
  HostWatch b(kB);
  // A member still beating is not marked inaccessible.
  ASSERT_EQ(b.Beat(), 0);
  EXPECT_EQ(HostStateTransit(kB, false), 0);
  EXPECT_EQ(State(kB), kHostStateRunning);
  b.Release();
  for (bool online : {false, true}) {
    if (online) {
      // Nor marked running again before it beats.
      EXPECT_EQ(HostStateTransit(kB, true), 0);
      ASSERT_EQ(b.Beat(), 0);
    }
    std::atomic<int> won{0}, failed{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 6; ++i) {
      writers.emplace_back([&] {
        int rc = HostStateTransit(kB, online);
        if (rc == 1) ++won;
        if (rc < 0) ++failed;
      });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(won.load(), 1) << "online " << online;
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(State(kB), online ? kHostStateRunning : kHostStateInaccessible);
    EXPECT_EQ(HostStateTransit(kB, online), 0) << "nothing left to change";
  }
  b.Release();
  // A host without its record is refused.
  EXPECT_EQ(HostStateTransit("aaaaaaaa-0000-4000-8000-0000000000ff", false), -ENOENT);
  EXPECT_LT(HostStateTransit("../x", false), 0);
}

TEST_F(LivenessTest, LapsedHeartbeatMarksTheMemberAndItsReturnBringsItBack) {
  HostWatch a(kA), b(kB);
  ASSERT_EQ(a.Beat(), 0);
  ASSERT_EQ(b.Beat(), 0);
  std::set<std::string> alive;
  ASSERT_EQ(HostHeartbeatList(alive), 0);
  EXPECT_EQ(alive, (std::set<std::string>{kA, kB}));
  ASSERT_EQ(a.Scan(), 0);
  // C never beat, but the watcher has just started: C may still be coming.
  EXPECT_EQ(State(kB), kHostStateRunning);
  EXPECT_EQ(State(kC), kHostStateRunning);

  const std::string off = "The host [h-b] is offline because it stopped responding.";
  const std::string on = "The host [h-b] is back online.";
  b.Release();  // the lease ends as if it had lapsed
  ASSERT_EQ(a.Scan(), 0);
  ASSERT_EQ(a.Scan(), 0);
  EXPECT_EQ(State(kB), kHostStateInaccessible);
  EXPECT_EQ(State(kA), kHostStateRunning);
  EXPECT_EQ(Lines(off), 1);

  ASSERT_EQ(b.Beat(), 0);
  ASSERT_EQ(a.Scan(), 0);
  ASSERT_EQ(b.Scan(), 0);
  EXPECT_EQ(State(kB), kHostStateRunning);
  EXPECT_EQ(Lines(on), 1);
  EXPECT_EQ(Lines(off), 1);
  a.Release();
  b.Release();
}

// A member added while the watcher runs gets the same grace for its first
// beat as the members listed at the watcher's start: a host that joins is
// not reported offline before its own watch could beat.
TEST_F(LivenessTest, AMemberAddedLaterHasItsOwnGraceForItsFirstBeat) {
  constexpr char kD[] = "aaaaaaaa-0000-4000-8000-00000000000d";
  DB::Dashboard d(DB::DashCate::Host, kD);
  ASSERT_EQ(d.RmDirForce(), 0);
  HostWatch a(kA), b(kB);
  ASSERT_EQ(a.Beat(), 0);
  ASSERT_EQ(b.Beat(), 0);
  ASSERT_EQ(a.Scan(), 0);
  std::this_thread::sleep_for(std::chrono::seconds(kHostFirstBeatGraceSec + 1));
  ASSERT_EQ(a.Beat(), 0);
  ASSERT_EQ(b.Beat(), 0);
  // C, listed from the start and never beating, is lapsed by now.
  ASSERT_EQ(a.Scan(), 0);
  EXPECT_EQ(State(kC), kHostStateInaccessible);
  EXPECT_EQ(Lines("The host [h-c] is offline because it stopped responding."), 1);

  // D joins now: not marked before its grace ends, and its first beat is
  // no return from an outage.
  Json::Value obj;
  obj["host_id"] = kD;
  obj["hostname"] = "h-d";
  ASSERT_EQ(d.Set(obj, DB::_k::object), 0);
  ASSERT_EQ(d.Set("running", DB::_k::state), 0);
  ASSERT_EQ(a.Scan(), 0);
  ASSERT_EQ(a.Scan(), 0);
  EXPECT_EQ(State(kD), kHostStateRunning);
  HostWatch dw(kD);
  ASSERT_EQ(dw.Beat(), 0);
  ASSERT_EQ(a.Scan(), 0);
  EXPECT_EQ(State(kD), kHostStateRunning);
  EXPECT_EQ(Lines("The host [h-d] is offline because it stopped responding."), 0);
  EXPECT_EQ(Lines("The host [h-d] is back online."), 0);
  // Seen beating once, its loss is a lapse at once.
  dw.Release();
  ASSERT_EQ(a.Scan(), 0);
  EXPECT_EQ(State(kD), kHostStateInaccessible);
  a.Release();
  b.Release();
  ASSERT_EQ(d.RmDirForce(), 0);
}

TEST_F(LivenessTest, ScansFromTheWatchedCopySeeEveryLapseAndReturnAcrossALostWatch) {
  HostWatch a(kA), b(kB);
  a.FollowStore();
  ASSERT_TRUE(a.mirror()->WaitSynced(5000));
  ASSERT_EQ(a.Beat(), 0);
  ASSERT_EQ(b.Beat(), 0);
  // Scans until `state` is B's (each scan reads the copy only).
  auto until = [&](const char* state) {
    for (int i = 0; i < 100; ++i) {
      if (a.Scan() == 0 && State(kB) == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  const std::string off = "The host [h-b] is offline because it stopped responding.";
  const std::string on = "The host [h-b] is back online.";
  // The copy sees B beat, and a scan sees it there.
  StoreMirror::Kvs beat;
  for (int i = 0; i < 100 && (!a.mirror()->Below(HostHeartbeatKey(kB), &beat) || beat.empty()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(beat.size(), 1u);
  ASSERT_EQ(a.Scan(), 0);
  b.Release();
  ASSERT_TRUE(until(kHostStateInaccessible));
  EXPECT_EQ(a.RecoveryDue(0), (std::vector<std::string>{kB}));
  const uint64_t reads = a.mirror()->FullReads();
  // B comes back while the watch is lost: the copy is read again and the
  // return is seen all the same.
  a.mirror()->CutWatch();
  ASSERT_EQ(b.Beat(), 0);
  ASSERT_TRUE(until(kHostStateRunning));
  for (int i = 0; i < 100 && a.mirror()->FullReads() == reads; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GT(a.mirror()->FullReads(), reads);
  ASSERT_TRUE(a.mirror()->WaitSynced(5000));
  ASSERT_EQ(a.Scan(), 0);
  EXPECT_EQ(State(kB), kHostStateRunning);
  EXPECT_TRUE(a.RecoveryDue(0).empty());
  EXPECT_EQ(Lines(off), 1);
  EXPECT_EQ(Lines(on), 1);
  // A copy out of step leaves the scans to the store itself.
  a.mirror()->Stop();
  EXPECT_EQ(a.Scan(), 0);
  EXPECT_EQ(State(kB), kHostStateRunning);
  a.Release();
  b.Release();
}

TEST_F(LivenessTest, AStartWithinTheOldLeasesLifeEndsTheMaintenance) {
  // B stops for maintenance and starts again before its old lease ran
  // out (a quick restart, or a one-member store that kept the lease across
  // its own stop): its key never went. The watcher A, which settled B's
  // heartbeat long before, and B's own new watch, which finds its old key
  // before its first beat, both read B again once the new watch writes it.
  HostWatch a(kA), b(kB);
  ASSERT_EQ(a.Beat(), 0);
  ASSERT_EQ(b.Beat(), 0);
  ASSERT_EQ(a.Scan(), 0);
  ASSERT_EQ(DB::Dashboard(DB::DashCate::Host, kB).Set(kHostStateMaintenance, DB::_k::state), 0);
  ASSERT_EQ(a.Scan(), 0);
  EXPECT_EQ(State(kB), kHostStateMaintenance);
  {
    // B's next watch: its old key is still there before it beats.
    HostWatch again(kB);
    ASSERT_EQ(again.Scan(), 0);
    ASSERT_EQ(a.Scan(), 0);
    EXPECT_EQ(State(kB), kHostStateMaintenance);
    ASSERT_EQ(again.Beat(), 0);
    ASSERT_EQ(again.Scan(), 0);
    EXPECT_EQ(State(kB), kHostStateRunning);
    ASSERT_EQ(DB::Dashboard(DB::DashCate::Host, kB).Set(kHostStateMaintenance, DB::_k::state), 0);
    // The watcher alone reads it again too.
    HostWatch third(kB);
    ASSERT_EQ(third.Beat(), 0);
    ASSERT_EQ(a.Scan(), 0);
    EXPECT_EQ(State(kB), kHostStateRunning);
    third.Release();
    again.Release();
  }
  a.Release();
  b.Release();
}

TEST_F(LivenessTest, AMemberInMaintenanceIsNotMarkedWhenItStopsAndRunsAgainOnItsNextStart) {
  HostWatch a(kA), b(kB);
  ASSERT_EQ(a.Beat(), 0);
  ASSERT_EQ(b.Beat(), 0);
  ASSERT_EQ(a.Scan(), 0);
  // B goes into maintenance while it still beats: its running heartbeat
  // does not end the maintenance.
  ASSERT_EQ(DB::Dashboard(DB::DashCate::Host, kB).Set(kHostStateMaintenance, DB::_k::state), 0);
  EXPECT_EQ(HostStateTransit(kB, true), 0);
  HostWatch fresh(kC);
  ASSERT_EQ(fresh.Scan(), 0);
  EXPECT_EQ(State(kB), kHostStateMaintenance);

  // Its heartbeat ends: nothing is marked, nothing recovered, nothing logged.
  b.Release();
  ASSERT_EQ(a.Scan(), 0);
  ASSERT_EQ(a.Scan(), 0);
  EXPECT_EQ(HostStateTransit(kB, false), 0);
  EXPECT_EQ(State(kB), kHostStateMaintenance);
  EXPECT_EQ(Lines("The host [h-b] is offline because it stopped responding."), 0);

  // Its next start beats afresh: running again.
  HostWatch again(kB);
  ASSERT_EQ(again.Beat(), 0);
  ASSERT_EQ(a.Scan(), 0);
  EXPECT_EQ(State(kB), kHostStateRunning);
  // And a later loss is a failure again.
  again.Release();
  ASSERT_EQ(a.Scan(), 0);
  EXPECT_EQ(State(kB), kHostStateInaccessible);
  EXPECT_EQ(a.RecoveryDue(0), (std::vector<std::string>{kB}));
  a.Release();
}

// A host stop (this host, A) holds the maintenance until the host's next
// start: neither the watch that runs on across it, nor one started again
// during it (by the supervisor, after its lease lapsed), beats the host
// back; the start does, also through a watch that kept its lease.
TEST_F(LivenessTest, OnlyTheHostsStartEndsTheMaintenanceOfItsStop) {
  HostWatch c(kC);
  ASSERT_EQ(c.Beat(), 0);
  auto beats = [] {
    std::set<std::string> alive;
    EXPECT_EQ(HostHeartbeatList(alive), 0);
    return alive.count(kA) != 0;
  };
  for (const bool lease_lapses : {false, true}) {
    SCOPED_TRACE(lease_lapses ? "the watch's lease lapses" : "the watch runs on");
    HostWatch w(kA);
    ASSERT_EQ(w.Beat(), 0);
    ASSERT_EQ(c.Scan(), 0);
    ASSERT_EQ(HostMaintenanceEnter(), 0);
    ASSERT_EQ(c.Scan(), 0);
    EXPECT_EQ(State(kA), kHostStateMaintenance);
    // The running watch renews its lease and writes nothing anew.
    ASSERT_EQ(w.Beat(), 0);
    ASSERT_EQ(c.Scan(), 0);
    EXPECT_EQ(State(kA), kHostStateMaintenance);
    HostWatch again(kA);
    if (lease_lapses) {
      w.Release();
      ASSERT_EQ(c.Scan(), 0);
      // Nothing starts the host watch again, and one that runs anyway
      // (started before the stop began) grants no lease and writes no key.
      EXPECT_EQ(QXCServiceManage("hostwatch", kServiceStart), -ESHUTDOWN);
      ASSERT_EQ(again.Beat(), 0);
      ASSERT_EQ(again.Beat(), 0);
      EXPECT_FALSE(beats());
    }
    ASSERT_EQ(c.Scan(), 0);
    ASSERT_EQ(c.Scan(), 0);
    EXPECT_EQ(State(kA), kHostStateMaintenance);
    EXPECT_EQ(Lines("The host [h-5] is offline because it stopped responding."), 0);

    // The host's start: its watch beats it back.
    HostStoppedEnd("test:start");
    HostWatch& back = lease_lapses ? again : w;
    ASSERT_EQ(back.Beat(), 0);
    EXPECT_TRUE(beats());
    ASSERT_EQ(c.Scan(), 0);
    EXPECT_EQ(State(kA), kHostStateRunning);
    w.Release();
    again.Release();
  }
  c.Release();
}

TEST_F(LivenessTest, FiguresAreRewrittenOnlyWhenTheyChangeOrGrowOld) {
  ASSERT_EQ(HostFiguresPublish(), 0);
  const std::string key = DB::Dashboard(DB::DashCate::Host, kA).PathOf(kHostFiguresPart);
  auto stored = [&](EtcdKv* kv) {
    std::vector<EtcdKv> kvs;
    ASSERT_EQ(EtcdClient().GetPrefix(key, &kvs), kEtcdOk);
    ASSERT_FALSE(kvs.empty());
    *kv = kvs.front();
  };
  EtcdKv first;
  ASSERT_NO_FATAL_FAILURE(stored(&first));
  Json::Value figures;
  ASSERT_TRUE(talvenor::JsonParse(first.value, &figures));
  struct Case {
    const char* what;
    std::function<void(Json::Value&)> edit;  // of the stored figures; null: none
    bool rewritten;
  };
  const std::vector<Case> cases = {
      {"unchanged and fresh", nullptr, false},
      {"a figure changed", [](Json::Value& f) { f["free_cpu_core"] = 12345; }, true},
      {"unchanged but old",
       [](Json::Value& f) { f["time"] = f["time"].asInt64() - kHostFiguresSlowRefreshSec - 1; },
       true},
  };
  for (const auto& c : cases) {
    if (c.edit) {
      Json::Value edited = figures;
      c.edit(edited);
      ASSERT_EQ(EtcdClient().Put(key, talvenor::JsonToString(edited)), kEtcdOk);
    }
    EtcdKv before, after;
    ASSERT_NO_FATAL_FAILURE(stored(&before));
    ASSERT_EQ(HostFiguresPublish(), 0) << c.what;
    ASSERT_NO_FATAL_FAILURE(stored(&after));
    EXPECT_EQ(after.mod_revision != before.mod_revision, c.rewritten) << c.what;
    Json::Value now;
    ASSERT_TRUE(talvenor::JsonParse(after.value, &now));
    EXPECT_EQ(now["free_cpu_core"], figures["free_cpu_core"]) << c.what;
    if (c.rewritten) {
      EXPECT_GE(now["time"].asInt64(), figures["time"].asInt64()) << c.what;
    }
  }
}

// The host watch publishes its figures through a view of its watched copy
// of the Host records: the copy's stored figures decide whether they are
// written again, and the write still needs the record in the store.
TEST_F(LivenessTest, FiguresAreReadFromAWatchedCopyAndWrittenOnlyIntoAStoredRecord) {
  ASSERT_EQ(HostFiguresPublish(), 0);
  const DB::Dashboard rec(DB::DashCate::Host, kA);
  const std::string key = rec.PathOf(kHostFiguresPart);
  auto revision = [&]() -> int64_t {
    std::vector<EtcdKv> kvs;
    EXPECT_EQ(EtcdClient().GetPrefix(key, &kvs), kEtcdOk);
    return kvs.empty() ? 0 : kvs.front().mod_revision;
  };
  const int64_t first = revision();
  ASSERT_GT(first, 0);
  StoreMirror copy({std::string(DB::kDashboardPrefix) + DB::DashCate::Host.name() + "/"});
  copy.Start();
  ASSERT_TRUE(copy.WaitSynced(10000));
  // The copy in step, the figures unchanged and fresh: nothing written.
  {
    const DB::ReadSnapshot held({DB::DashCate::Host}, copy.Copy());
    ASSERT_TRUE(held.active());
    ASSERT_EQ(HostFiguresPublish(), 0);
  }
  EXPECT_EQ(revision(), first);
  // A copy whose figures differ from this host's (the store's do not):
  // the figures are written again.
  auto edited = std::make_shared<StoreMirror::Kvs>(*copy.Copy());
  bool found = false;
  for (auto& [k, v] : *edited) {
    if (k != key) continue;
    Json::Value f;
    ASSERT_TRUE(talvenor::JsonParse(v, &f));
    f["free_cpu_core"] = 12345;
    v = talvenor::JsonToString(f);
    found = true;
  }
  ASSERT_TRUE(found);
  {
    const DB::ReadSnapshot held({DB::DashCate::Host}, edited);
    ASSERT_EQ(HostFiguresPublish(), 0);
  }
  const int64_t second = revision();
  EXPECT_GT(second, first);
  // A copy that still holds a record the store no longer has: nothing
  // is written.
  ASSERT_EQ(rec.RmDirForce(), 0);
  {
    const DB::ReadSnapshot held({DB::DashCate::Host}, edited);
    EXPECT_EQ(HostFiguresPublish(), -ENOENT);
  }
  EXPECT_EQ(revision(), 0);
  copy.Stop();
}

TEST(LeaseFence, VerdictFollowsTheStampOnAFakeClock) {
  const BeatStamp beat{"boot-1", 100000};
  struct Case {
    const BeatStamp* stamp;
    const char* boot;
    int64_t now_ms;
    LeaseVerdict want;
  } cases[] = {
      {nullptr, "boot-1", 100000, LeaseVerdict::kNoLease},       // never renewed
      {&beat, "boot-2", 100000, LeaseVerdict::kNoLease},         // a stamp of an older boot
      {&beat, "boot-1", 100000, LeaseVerdict::kHeld},            // just renewed
      {&beat, "boot-1", 105999, LeaseVerdict::kHeld},            // within the fence time
      {&beat, "boot-1", 106000, LeaseVerdict::kLapsed},          // fence time reached
      {&beat, "boot-1", 400000, LeaseVerdict::kLapsed},          // long gone
      {&beat, "boot-1", 90000, LeaseVerdict::kHeld},             // clock behind the stamp
  };
  for (const auto& c : cases)
    EXPECT_EQ(LeaseJudge(c.stamp, c.boot, c.now_ms, 6), c.want) << c.now_ms << " " << c.boot;
}

// The stamp tells since when the lease is held without a break: renewals
// closer than the fence time keep it, a gap of the fence time or more (a
// lapse anyone could have seen) starts it anew.
TEST_F(LivenessTest, TheStampKeepsSinceWhenTheLeaseIsHeldUnbroken) {
  unlink(BeatStampPath().c_str());
  const LeaseTimes t = LeaseTimesGet();
  const int lease = t.lease_sec;
  const int fence_ms = FenceSecFor(t, lease) * 1000;
  const int64_t now = BootClockMs();
  BeatStamp s;
  ASSERT_TRUE(BeatStampWrite(now - fence_ms / 2, lease));
  ASSERT_TRUE(BeatStampRead(&s));
  EXPECT_EQ(s.since, now - fence_ms / 2) << "a first renewal begins the run";
  EXPECT_EQ(s.lease_sec, lease);
  ASSERT_TRUE(BeatStampWrite(now, lease));
  ASSERT_TRUE(BeatStampRead(&s));
  EXPECT_EQ(s.ms, now);
  EXPECT_EQ(s.lease_sec, lease) << "the lease and since travel together";
  EXPECT_EQ(s.since, now - fence_ms / 2) << "a renewal within the fence time carries it on";

  // The previous renewal a fence time old when the next is stamped.
  ASSERT_TRUE(BeatStampWrite(BootClockMs() - fence_ms - 1000, lease));
  const int64_t back = BootClockMs();
  ASSERT_TRUE(BeatStampWrite(back, lease));
  ASSERT_TRUE(BeatStampRead(&s));
  EXPECT_EQ(s.since, back) << "after a lapse the run begins anew";

  // A stamp of another boot, or one written without `since` (the older
  // forms, with or without the lease), proves nothing before its own
  // renewal.
  ASSERT_TRUE(talvenor::WriteFileAtomic(BeatStampPath(), "other-boot 5 10 1\n", 0644));
  ASSERT_TRUE(BeatStampWrite(back, lease));
  ASSERT_TRUE(BeatStampRead(&s));
  EXPECT_EQ(s.since, back);
  struct Old {
    std::string text;
    int lease;
  } olds[] = {
      {BootId() + " " + std::to_string(back) + " " + std::to_string(lease) + "\n", lease},
      {BootId() + " " + std::to_string(back) + "\n", 0},
  };
  for (const auto& o : olds) {
    ASSERT_TRUE(talvenor::WriteFileAtomic(BeatStampPath(), o.text, 0644));
    ASSERT_TRUE(BeatStampRead(&s)) << o.text;
    EXPECT_EQ(s.ms, back) << o.text;
    EXPECT_EQ(s.lease_sec, o.lease) << o.text;
    EXPECT_EQ(s.since, back) << o.text;
    // The next renewal of this boot carries the old stamp's renewal on.
    const int64_t next = BootClockMs();
    ASSERT_TRUE(BeatStampWrite(next, lease));
    ASSERT_TRUE(BeatStampRead(&s));
    EXPECT_EQ(s.since, back) << o.text;
  }
  unlink(BeatStampPath().c_str());
}

TEST_F(LivenessTest, RenewalStampsTheLeaseAndLapsedMembersAreDueAfterTheMargin) {
  // Fence time below the lease; a setting beyond it is kept below.
  const LeaseTimes t = LeaseTimesGet();
  EXPECT_EQ(t.lease_sec, 10);
  EXPECT_EQ(t.fence_sec, 6);
  EXPECT_FALSE(t.watchdog);
  unlink(BeatStampPath().c_str());
  HostWatch a(kA), b(kB);
  const int64_t before = BootClockMs();
  ASSERT_EQ(a.Beat(), 0);
  BeatStamp stamp;
  ASSERT_TRUE(BeatStampRead(&stamp));
  EXPECT_EQ(stamp.boot, BootId());
  EXPECT_GE(stamp.ms, before);
  EXPECT_LE(stamp.ms, BootClockMs());
  EXPECT_EQ(LeaseJudge(&stamp, BootId(), BootClockMs(), t.fence_sec), LeaseVerdict::kHeld);
  ASSERT_EQ(a.Beat(), 0);  // a renewal stamps again
  BeatStamp again;
  ASSERT_TRUE(BeatStampRead(&again));
  EXPECT_GE(again.ms, stamp.ms);

  ASSERT_EQ(b.Beat(), 0);
  ASSERT_EQ(a.Scan(), 0);
  EXPECT_TRUE(a.RecoveryDue(0).empty()) << "B beats";
  b.Release();
  ASSERT_EQ(a.Scan(), 0);
  // Due at once without margin, then not again until the retry time; with
  // a margin not before it has passed.
  EXPECT_TRUE(a.RecoveryDue(60).empty());
  EXPECT_EQ(a.RecoveryDue(0), (std::vector<std::string>{kB}));
  EXPECT_TRUE(a.RecoveryDue(0).empty());
  // Back: nothing due.
  ASSERT_EQ(b.Beat(), 0);
  ASSERT_EQ(a.Scan(), 0);
  EXPECT_TRUE(a.RecoveryDue(0).empty());
  a.Release();
  b.Release();
}

TEST_F(LivenessTest, PublishedFiguresAndVersionStates) {
  ASSERT_EQ(HostFiguresPublish(), 0);
  Json::Value mine;
  ASSERT_EQ(HostFiguresGet(kA, mine), 0);
  for (const char* k : {"free_cpu_core", "free_cpu_pin", "free_ram_mib", "reserved_mem_mib",
                        "vernum", "critnum", "time"})
    EXPECT_TRUE(mine[k].isIntegral()) << k << ": " << mine;
  EXPECT_TRUE(mine["version"].isString()) << mine;
  EXPECT_TRUE(mine["package_version"].isString()) << mine;
  Json::Value none;
  EXPECT_EQ(HostFiguresGet(kC, none), 2);

  // B runs an older system and package than this host.
  Json::Value older = mine;
  older["vernum"] = mine["vernum"].asInt() - 1;
  older["version"] = "older";
  older["package_version"] = "0.0.1";
  ASSERT_EQ(DB::Dashboard(DB::DashCate::Host, kB).Set(older, kHostFiguresPart), 0);
  std::map<std::string, std::string> states, versions;
  ASSERT_EQ(QXCVersionStateGetAllHosts(states, versions), 0);
  EXPECT_EQ(states[kA], State::Version::normal);
  EXPECT_EQ(states[kB], State::Version::upgradable);
  EXPECT_EQ(versions[kB], "older");
  EXPECT_EQ(states.count(kC), 0u);
  ASSERT_EQ(VirtPkgVersionStateGetAll(states, versions), 0);
  EXPECT_EQ(versions[kA], mine["package_version"].asString());
  EXPECT_EQ(versions[kB], "0.0.1");
  EXPECT_NE(states[kB], State::Version::normal);
  EXPECT_EQ(states.count(kC), 0u);
}

TEST_F(LivenessTest, LeaseTimesAreTheClustersAndKeepTheirFloor) {
  struct Case {
    int lease, fence, margin;
    bool ok;
  } cases[] = {
      {10, 6, 5, true},     // the defaults
      {5, 3, 2, true},      // every floor just held
      {10, 2, 5, false},    // fence time below a renewal's time and one more second
      {7, 6, 5, false},     // no time left to the fencer before the lease lapses
      {10, 6, 1, false},    // margin below its floor
      {10, 6, 0, false},    // no margin at all
      {301, 6, 5, false},   // beyond the ceiling
      {10, 6, 301, false},  // margin beyond the ceiling
  };
  for (const auto& c : cases) {
    LeaseTimes t;
    t.lease_sec = c.lease;
    t.fence_sec = c.fence;
    t.margin_sec = c.margin;
    EXPECT_EQ(LeaseTimesCheck(t).empty(), c.ok) << c.lease << "/" << c.fence << "/" << c.margin;
  }

  // A lease granted before the times grew keeps its fencer 2 s ahead of
  // its end.
  LeaseTimes d;  // fence time 6
  EXPECT_EQ(FenceSecFor(d, 0), 6);   // a stamp that does not say
  EXPECT_EQ(FenceSecFor(d, 10), 6);
  EXPECT_EQ(FenceSecFor(d, 5), 3);
  EXPECT_EQ(FenceSecFor(d, 2), 1);

  // Stored for the cluster, kept on the host that stored them.
  const std::string copy = talvenor::RootPath("/var/lib/talvenor/liveness/times");
  LeaseTimes t;
  t.lease_sec = 8;
  t.fence_sec = 5;
  t.margin_sec = 2;
  std::string why;
  ASSERT_EQ(LeaseTimesStore(t, &why), 0) << why;
  EXPECT_EQ(LeaseTimesGet().fence_sec, 5);
  // A host without the copy takes its own settings until it follows the
  // store, then the cluster's.
  ASSERT_EQ(unlink(copy.c_str()), 0);
  EXPECT_EQ(LeaseTimesGet().lease_sec, 10);
  EXPECT_EQ(LeaseTimesFollowStore(), 1);
  const LeaseTimes got = LeaseTimesGet();
  EXPECT_EQ(got.lease_sec, 8);
  EXPECT_EQ(got.fence_sec, 5);
  EXPECT_EQ(got.margin_sec, 2);
  EXPECT_EQ(LeaseTimesFollowStore(), 0);
  // Values below the floor are refused with the reason; the stored ones stay.
  t.fence_sec = 7;
  why.clear();
  EXPECT_EQ(LeaseTimesStore(t, &why), -EINVAL);
  EXPECT_EQ(why, "the lease time must be at least 2 s longer than the fence time");
  ASSERT_EQ(unlink(copy.c_str()), 0);
  EXPECT_EQ(LeaseTimesFollowStore(), 1);
  EXPECT_EQ(LeaseTimesGet().fence_sec, 5);

  // The defaults again for the other cases.
  ASSERT_EQ(LeaseTimesStore(LeaseTimes{}, &why), 0) << why;
  ASSERT_EQ(unlink(copy.c_str()), 0);
}

// Who runs the offline handler: the watcher named by the calling thread.
thread_local std::string t_watcher;

TEST_F(LivenessTest, OneWatcherRecoversALapsedMemberAndTheNextTakesOverWhenItDies) {
  std::mutex mu;
  std::vector<std::string> runs;  // watcher of each recovery of B
  HostOfflineHandlerSet([&](const std::string& id) {
    // The dead recoverer's own recovery is not counted.
    if (id != kB) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard<std::mutex> lock(mu);
    runs.push_back(t_watcher);
    return 0;
  });
  HostWatch a(kA), b(kB), c(kC);
  for (HostWatch* w : {&a, &c}) {
    w->FollowStore();
    ASSERT_TRUE(w->mirror()->WaitSynced(5000));
  }
  for (HostWatch* w : {&a, &b, &c}) ASSERT_EQ(w->Beat(), 0);
  ASSERT_EQ(a.Scan(), 0);
  ASSERT_EQ(c.Scan(), 0);
  b.Release();
  // Both see B lapse and stand for its recovery at once: one runs it.
  std::vector<std::thread> watchers;
  for (auto [w, name] : {std::pair{&a, "a"}, std::pair{&c, "c"}})
    watchers.emplace_back([w = w, name = name] {
      t_watcher = name;
      for (int i = 0; i < 100 && w->RecoveryDue(0).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        w->Scan();
      }
    });
  for (auto& t : watchers) t.join();
  watchers.clear();
  for (auto [w, name] : {std::pair{&a, "a"}, std::pair{&c, "c"}})
    watchers.emplace_back([w = w, name = name] {
      t_watcher = name;
      w->RecoverOne(kB);
    });
  for (auto& t : watchers) t.join();
  ASSERT_EQ(runs.size(), 1u);
  const std::string first = runs[0];
  HostWatch& elected = first == "a" ? a : c;
  HostWatch& standby = first == "a" ? c : a;
  // The one standing by tries nothing while its copy shows the election
  // held; the elected one runs it again later, itself.
  StoreMirror::Kvs held;
  for (int i = 0; i < 100 && !(standby.mirror()->Below(RecovererKey(kB), &held) && !held.empty());
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(held.size(), 1u);
  t_watcher = first == "a" ? "c" : "a";
  EXPECT_EQ(standby.Recover(0), 0);
  EXPECT_EQ(runs.size(), 1u);
  // The elected watcher dies (its lease goes with its heartbeat): the
  // other takes the recovery over as soon as its copy shows it. (A try of
  // the standby's above that found its copy out of step, as a busy machine
  // can leave it for a moment, waits the retry interval first.)
  elected.Release();
  for (int i = 0; i < (kHostRecoveryRetrySec + 5) * 20 && runs.size() < 2; ++i) {
    standby.Scan();
    standby.Recover(0);
    if (runs.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1], t_watcher);
  // B back: its recoverer gives the election up.
  ASSERT_EQ(b.Beat(), 0);
  for (int i = 0; i < 100; ++i) {
    std::string v;
    standby.Scan();
    if (EtcdClient().Get(RecovererKey(kB), &v) == kEtcdNotFound) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string v;
  EXPECT_EQ(EtcdClient().Get(RecovererKey(kB), &v), kEtcdNotFound) << v;
  HostOfflineHandlerSet(nullptr);
  for (HostWatch* w : {&a, &b, &c}) w->Release();
}

}  // namespace
}  // namespace UlvoQXC
