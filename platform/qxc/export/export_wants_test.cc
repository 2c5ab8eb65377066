// The export loop's watched copy of its records: a want written or removed
// anywhere is seen (and wakes the loop), the copy answers reads while it is
// in step, and a lost watch or compacted history brings a full read that
// misses nothing.
#include "qxc/export/export_wants.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "talvenor/json_util.h"
#include "testing/etcd_suite.h"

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

}  // namespace
}  // namespace UlvoQXC
