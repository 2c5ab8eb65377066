// The export loop's watched copy of its records: a want written or removed
// anywhere is seen (and wakes the loop), the copy answers reads while it is
// in step, and a lost watch or compacted history brings a full read that
// misses nothing.
#include "qxc/export/export_wants.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/faults.h"
#include "talvenor/json_util.h"
#include "testing/etcd_suite.h"
#include "testing/process_stop.h"

namespace UlvoQXC {
namespace {

using DB::DashCate;
using DB::Dashboard;
using ExportWantsTest = Testing::EtcdSuiteTest;

constexpr char kDisk[] = "dddddddd-0000-4000-8000-000000000001";

// Waits up to 5 s for `ok`.
bool Eventually(const std::function<bool()>& ok) {
  for (int i = 0; i < 100; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ok();
}

// The want of kDisk's host as the copy holds it ("" when none), or "-"
// while the copy is not in step.
std::string WantSeen(const ExportWants& w) {
  const DB::ReadSnapshot view = w.View();
  if (!view.active()) return "-";
  Json::Value want;
  if (Dashboard(DashCate::vDisk, kDisk).Get(want, "export_want") != 0) return "";
  return want["host"].asString();
}

// The store copy's own account of its watches, for a failure's message.
std::string LogTail() {
  std::ifstream in(Testing::EtcdSuiteTest::etcd_root() + "/talvenor.log");
  std::string text, line;
  while (std::getline(in, line))
    if (line.find("Store copy") != std::string::npos) text += line + "\n";
  return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
}

Json::Value Want(const std::string& host) {
  Json::Value w;
  w["host"] = host;
  w["guest"] = "g";
  return w;
}

TEST_F(ExportWantsTest, WantAddedAndRemovedIsSeenAndWakes) {
  ASSERT_EQ(0, Dashboard(DashCate::vDisk, kDisk).Set(Json::Value("qcow2"), "format"));
  ExportWants wants;
  wants.Start();
  ASSERT_TRUE(wants.mirror().WaitSynced(5000));
  EXPECT_TRUE(wants.Wait(100));  // the first read
  EXPECT_EQ("", WantSeen(wants));
  EXPECT_FALSE(wants.Wait(200));  // nothing changed

  ASSERT_EQ(0, Dashboard(DashCate::vDisk, kDisk).Set(Want("host-b"), "export_want"));
  EXPECT_TRUE(wants.Wait(3000));
  EXPECT_TRUE(Eventually([&] { return WantSeen(wants) == "host-b"; }));
  ASSERT_EQ(0, Dashboard(DashCate::vDisk, kDisk).RmDirForce("export_want"));
  EXPECT_TRUE(Eventually([&] { return WantSeen(wants) == ""; }));

  // Records outside the held categories neither show nor wake.
  while (wants.Wait(100)) {
  }
  ASSERT_EQ(0, Dashboard(DashCate::Task, "t1").Set(Json::Value("x"), "object"));
  EXPECT_FALSE(wants.Wait(300));
  // The copy answered those reads: one full read, no more.
  EXPECT_EQ(1u, wants.mirror().FullReads());
  wants.Stop();
  EXPECT_EQ("-", WantSeen(wants));
  ASSERT_EQ(0, Dashboard(DashCate::vDisk, kDisk).RmDirForce());
}

TEST_F(ExportWantsTest, LostWatchReadsAgainAndMissesNothing) {
  ExportWants wants;
  wants.Start();
  ASSERT_TRUE(wants.mirror().WaitSynced(5000));
  ASSERT_EQ(0, Dashboard(DashCate::vDisk, kDisk).Set(Want("host-a"), "export_want"));
  ASSERT_TRUE(Eventually([&] { return WantSeen(wants) == "host-a"; }));
  // Cut the watch repeatedly while wants change: every cut brings a full
  // read, and the copy ends where the store is.
  const uint64_t reads = wants.mirror().FullReads();
  const char* hosts[] = {"host-b", "", "host-c", "host-d"};
  for (const char* h : hosts) {
    wants.mirror().CutWatch();
    if (*h)
      ASSERT_EQ(0, Dashboard(DashCate::vDisk, kDisk).Set(Want(h), "export_want"));
    else
      ASSERT_EQ(0, Dashboard(DashCate::vDisk, kDisk).RmDirForce("export_want"));
    EXPECT_TRUE(Eventually([&] { return WantSeen(wants) == h; })) << h;
  }
  EXPECT_GT(wants.mirror().FullReads(), reads);
  // The whole copy matches the store, key by key.
  ASSERT_TRUE(Eventually([&] {
    StoreMirror::Kvs copy;
    std::vector<EtcdKv> store;
    const std::string prefix = std::string(DB::kDashboardPrefix) + "vDisk/";
    if (!wants.mirror().Below(prefix, &copy) || EtcdClient().GetPrefix(prefix, &store) != kEtcdOk ||
        copy.size() != store.size())
      return false;
    for (size_t i = 0; i < copy.size(); ++i)
      if (copy[i].first != store[i].key || copy[i].second != store[i].value) return false;
    return true;
  }));
  ASSERT_EQ(0, Dashboard(DashCate::vDisk, kDisk).RmDirForce());
}

TEST_F(ExportWantsTest, CompactedHistoryIsReported) {
  // A watch from a revision the store compacted away ends at once with the
  // oldest revision kept: the copy then reads everything again.
  EtcdClient etcd;
  const std::string key = "/talvenor/dashboard/vDisk/" + std::string(kDisk) + "/format";
  ASSERT_EQ(kEtcdOk, etcd.Put(key, "\"raw\""));
  int64_t first = 0;
  ASSERT_EQ(kEtcdOk, etcd.Status(nullptr, nullptr, &first));
  ASSERT_EQ(kEtcdOk, etcd.Put(key, "\"qcow2\""));
  int64_t now = 0;
  ASSERT_EQ(kEtcdOk, etcd.Status(nullptr, nullptr, &now));
  ASSERT_EQ(kEtcdOk, etcd.Compact(now));
  int64_t compacted = 0;
  int calls = 0;
  EXPECT_EQ(kEtcdCompacted,
            etcd.Watch({"/talvenor/dashboard/vDisk/"}, first,
                       [&](const std::vector<EtcdEvent>&) { return ++calls, true; }, nullptr,
                       &compacted));
  EXPECT_EQ(now, compacted);
  EXPECT_EQ(0, calls);
  std::vector<EtcdKv> kvs;
  EXPECT_EQ(kEtcdCompacted, etcd.GetPrefix("/talvenor/dashboard/vDisk/", &kvs, false, nullptr, first));
  // From the kept history on, the changes come in order.
  std::vector<std::string> seen;
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    etcd.Put(key, "\"raw\"");
    etcd.Delete(key);
  });
  EXPECT_EQ(kEtcdOk, etcd.Watch({"/talvenor/dashboard/vDisk/", "/talvenor/dashboard/Guest/"},
                                now + 1,
                                [&](const std::vector<EtcdEvent>& ev) {
                                  for (const auto& e : ev)
                                    seen.push_back(e.deleted ? "-" : e.kv.value);
                                  return seen.size() < 2;
                                },
                                nullptr));
  writer.join();
  EXPECT_EQ((std::vector<std::string>{"\"raw\"", "-"}), seen);
}

// Waits up to `ms` for `ok`.
bool Within(int ms, const std::function<bool()>& ok) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ok();
}

// A member that stops answering (its process stopped, as a stuck or
// swapped-out member would be): the copy's watch hears nothing, and the
// copy counts as out of step within its deadline, so its readers go to the
// store; once the member runs again the copy is read afresh and follows
// the store again.
TEST_F(ExportWantsTest, AStoppedMemberPutsTheCopyOutOfStepWithinItsDeadline) {
  ExportWants wants;
  wants.mirror().SetDeadline(2000);
  wants.Start();
  ASSERT_TRUE(wants.mirror().WaitSynced(5000));
  ASSERT_EQ(0, Dashboard(DashCate::vDisk, kDisk).Set(Want("host-a"), "export_want"));
  ASSERT_TRUE(Eventually([&] { return WantSeen(wants) == "host-a"; }));
  const uint64_t reads = wants.mirror().FullReads();
  ASSERT_TRUE(Testing::StopProcess(etcd_->pid()));
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{etcd_->pid()};
  // The deadline, plus the second curl takes to look at a quiet stream.
  EXPECT_TRUE(Within(2000 + 1500, [&] { return !wants.mirror().Synced(); }))
      << "the copy of a stopped member still counts as in step";
  kill(etcd_->pid(), SIGCONT);
  ASSERT_TRUE(wants.mirror().WaitSynced(15000));
  EXPECT_GT(wants.mirror().FullReads(), reads);
  ASSERT_EQ(0, Dashboard(DashCate::vDisk, kDisk).Set(Want("host-b"), "export_want"));
  EXPECT_TRUE(Eventually([&] { return WantSeen(wants) == "host-b"; }));
  wants.Stop();
  ASSERT_EQ(0, Dashboard(DashCate::vDisk, kDisk).RmDirForce());
}

// A watch whose stream goes silent while the member is well (every byte
// of it lost on the way, through the failure switch): each such stream is
// given up at its deadline and the copy read again, so a want written
// meanwhile is seen all the same.
TEST_F(ExportWantsTest, ASilentWatchIsGivenUpAndTheCopyReadAgain) {
  {
    std::ofstream(FaultFilePath()) << R"({"EtcdWatchDeaf": {"after": 0, "result": 0}})";
    chmod(FaultFilePath().c_str(), 0600);
  }
  struct Clear {
    ~Clear() { unlink(FaultFilePath().c_str()); }
  } clear;
  ExportWants wants;
  wants.mirror().SetDeadline(1500);
  wants.Start();
  ASSERT_TRUE(wants.mirror().WaitSynced(5000));
  ASSERT_EQ(0, Dashboard(DashCate::vDisk, kDisk).Set(Want("host-c"), "export_want"));
  EXPECT_TRUE(Within(10000, [&] { return WantSeen(wants) == "host-c"; }))
      << "a silent watch kept the copy as it was";
  EXPECT_GT(wants.mirror().FullReads(), 1u);
  wants.Stop();
  ASSERT_EQ(0, Dashboard(DashCate::vDisk, kDisk).RmDirForce());
}

// Several watches share one stream and the member's progress notices come
// per watch: one watch that hears nothing (its messages lost on the way,
// through the failure switch, as a watch the member dropped or left
// behind would) while the others hear on ends the stream at its deadline.
TEST_F(ExportWantsTest, OneSilentWatchOfAStreamEndsTheStream) {
  {
    std::ofstream(FaultFilePath()) << R"({"EtcdWatchMuteOne": {"after": 0, "result": 0}})";
    chmod(FaultFilePath().c_str(), 0600);
  }
  struct Clear {
    ~Clear() { unlink(FaultFilePath().c_str()); }
  } clear;
  EtcdClient etcd;
  int64_t now = 0;
  ASSERT_EQ(kEtcdOk, etcd.Status(nullptr, nullptr, &now));
  const std::string vdisk = "/talvenor/dashboard/vDisk/" + std::string(kDisk) + "/format";
  const std::string guest = "/talvenor/dashboard/Guest/g1/object";
  std::vector<std::string> seen;
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    etcd.Put(vdisk, "\"raw\"");
    etcd.Put(guest, "{}");
  });
  // Bounds the watch should it never end.
  EtcdWatchControl control;
  std::atomic<bool> done{false};
  std::thread guard([&] {
    for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!done) control.Cut();
  });
  EtcdWatchProgress progress;
  // Longer than the other watch's quiet spells (its notice after a change
  // comes up to two seconds later): that one keeps the stream alive.
  progress.deadline_ms = 2500;
  progress.expect_progress = true;
  const auto start = std::chrono::steady_clock::now();
  const int rc = etcd.Watch({"/talvenor/dashboard/vDisk/", "/talvenor/dashboard/Guest/"}, now + 1,
                            [&](const std::vector<EtcdEvent>& ev) {
                              for (const auto& e : ev) seen.push_back(e.kv.key);
                              return true;
                            },
                            &control, nullptr, &progress);
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  guard.join();
  writer.join();
  EXPECT_EQ(kEtcdStalled, rc) << "a watch that heard nothing kept its stream";
  // The deadline, a skipped notice, and the second curl takes to look.
  EXPECT_LT(took, std::chrono::milliseconds(2500 + 1000 + 1500));
  // The other watch heard on: its change came, the silent one's did not.
  EXPECT_EQ(std::vector<std::string>{guest}, seen);
  ASSERT_EQ(kEtcdOk, etcd.Delete(vdisk));
  ASSERT_EQ(kEtcdOk, etcd.Delete(guest));
}

// The export loop's copy with one of its watches silent (the vDisk one,
// through the failure switch, on every stream) while the others hear on:
// the copy goes out of step at the deadline and is read in full again, so
// a want written meanwhile is seen all the same.
TEST_F(ExportWantsTest, ACopyWithOneSilentWatchIsReadAgain) {
  {
    std::ofstream(FaultFilePath()) << R"({"EtcdWatchMuteOne": {"after": 0, "result": 0}})";
    chmod(FaultFilePath().c_str(), 0600);
  }
  struct Clear {
    ~Clear() { unlink(FaultFilePath().c_str()); }
  } clear;
  ExportWants wants;
  wants.mirror().SetDeadline(1500);
  wants.Start();
  ASSERT_TRUE(wants.mirror().WaitSynced(5000));
  const uint64_t reads = wants.mirror().FullReads();
  ASSERT_EQ(0, Dashboard(DashCate::vDisk, kDisk).Set(Want("host-c"), "export_want"));
  // Out of step within the deadline, a skipped notice and the second curl
  // takes to look.
  EXPECT_TRUE(Within(1500 + 1000 + 1500, [&] { return !wants.mirror().Synced(); }))
      << "a copy with a silent watch still counts as in step";
  EXPECT_TRUE(Within(10000, [&] { return WantSeen(wants) == "host-c"; }))
      << "a silent watch kept the copy as it was";
  EXPECT_GT(wants.mirror().FullReads(), reads);
  // Healed, the copy follows the store on one watch again.
  unlink(FaultFilePath().c_str());
  const uint64_t cut_at = wants.mirror().FullReads();
  wants.mirror().CutWatch();
  ASSERT_TRUE(Within(5000, [&] {
    return wants.mirror().FullReads() > cut_at && wants.mirror().Synced();
  }));
  // (A stream that was opening as the watch was cut ends too: one more
  // read may follow at once.)
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(wants.mirror().Synced());
  const uint64_t healed = wants.mirror().FullReads();
  ASSERT_EQ(0, Dashboard(DashCate::vDisk, kDisk).Set(Want("host-d"), "export_want"));
  EXPECT_TRUE(Eventually([&] { return WantSeen(wants) == "host-d"; }));
  // Longer than the deadline with a skipped notice: a watch that changed
  // hears its notices again in time.
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  EXPECT_EQ(healed, wants.mirror().FullReads()) << "a healthy watch was given up\n" << LogTail();
  wants.Stop();
  ASSERT_EQ(0, Dashboard(DashCate::vDisk, kDisk).RmDirForce());
}

}  // namespace
}  // namespace UlvoQXC
