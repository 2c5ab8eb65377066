// Delete and stop of a replication plan whose snapshots really travel from
// A to B (the shared two-host fixture of the replication plan tests).
#include <atomic>

#include "replica_fixture.h"

namespace {

using namespace replica_test;

class GuestReplicaActionsE2e : public ReplicaFixture {
 protected:
  static Json::Value Ids(const std::string& id) {
    Json::Value p;
    p["protect_id"] = id;
    p["guest_id"] = kGuest;
    return p;
  }
  static size_t Entries(const std::string& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir, ec), {}));
  }
};

TEST_F(GuestReplicaActionsE2e, DeleteRemovesBothHalvesAndTheDrCopies) {
  const std::string id = MakePlan();
  ASSERT_FALSE(id.empty());
  const std::string replica = Get(DB::DashCate::GuestReplica, id)["replica_id"].asString();
  Json::Value v = RunCluster("sync", Ids(id));
  ASSERT_TRUE(v["success"].asBool()) << v << Log(A) << Log(B);
  ASSERT_GE(ListOn(B, id)["count"].asInt(), 1);
  ASSERT_TRUE(ReplicaOn(A, replica));
  ASSERT_TRUE(ReplicaOn(B, replica));
  const size_t own = Entries(SnapDir(A));
  ASSERT_GE(Entries(SnapDir(B)), 1u);

  Json::Value p = Ids(id);
  p["is_data_deleted"] = true;
  p["is_drsite_deleted"] = true;
  v = RunCluster("delete", p);
  ASSERT_TRUE(v["success"].asBool()) << v << Log(A) << Log(B);
  EXPECT_FALSE(ReplicaOn(A, replica));
  EXPECT_FALSE(ReplicaOn(B, replica));
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, id), Json::Value("absent"));
  // B's received copies went; A keeps the guest's own snapshots.
  EXPECT_EQ(Entries(SnapDir(B)), 0u);
  EXPECT_EQ(Entries(SnapDir(A)), own);
}

// Last: the stopped send leaves B's receive token claimed for a moment.
TEST_F(GuestReplicaActionsE2e, StopEndsARunningSyncWith1721) {
  const std::string id = MakePlan();
  ASSERT_FALSE(id.empty());
  // Nothing runs: stop fails.
  Json::Value v = RunCluster("stop", Ids(id));
  EXPECT_EQ(Code(v), 1703) << v;
  // The plan shows a sync whose send has not reached the engine yet: the stop
  // waits for it, and fails only once the plan no longer shows the sync.
  Json::Value rec = Get(DB::DashCate::GuestReplica, id);
  rec[K::status] = rec[K::status].asInt() | 4;
  ASSERT_TRUE(Put(DB::DashCate::GuestReplica, id, K::object, rec));
  std::atomic<bool> answered{false};
  std::thread early([&] {
    v = RunCluster("stop", Ids(id));
    answered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const bool answered_while_syncing = answered;
  rec[K::status] = rec[K::status].asInt() & ~4;
  EXPECT_TRUE(Put(DB::DashCate::GuestReplica, id, K::object, rec));
  early.join();
  EXPECT_FALSE(answered_while_syncing) << v;
  EXPECT_EQ(Code(v), 1703) << v;
  // 32 MiB of new data through a link of 16 Mbit/s: about 16 s of sending.
  ASSERT_TRUE(FillDisk(32 << 20, 21));
  ASSERT_EQ(c_->ExecIn(A, {"/usr/sbin/tc", "qdisc", "add", "dev", "eth0", "root", "tbf", "rate",
                           "16mbit", "burst", "32kb", "latency", "2s"}),
            0);
  Json::Value sync;
  std::thread t([&] { sync = RunCluster("sync", Ids(id)); });
  bool stopped = false;
  for (int i = 0; i < 150 && !stopped; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stopped = RunCluster("stop", Ids(id))["success"].asBool();
  }
  t.join();
  c_->ExecIn(A, {"/usr/sbin/tc", "qdisc", "del", "dev", "eth0", "root"});
  EXPECT_TRUE(FillDisk(4 << 20, 1));
  EXPECT_TRUE(stopped);
  EXPECT_EQ(Code(sync), 1721) << sync << Log(A);
  EXPECT_EQ(sync["error"]["errors"]["sync_fail_reason"].asString(),
            "User stop replication manually")
      << sync;
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, id)[K::status].asInt(), 1);
}

}  // namespace
