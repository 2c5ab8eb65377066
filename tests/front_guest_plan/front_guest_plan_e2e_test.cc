// The front's replication plan actions and list against the real cluster
// methods on harness hosts A and B (tests/guest_replica/replica_fixture.h:
// real etcd, btrfs volumes, replica module, snapshot receiver on B): a plan
// made by the cluster create and synced once through the front.
#include "replica_fixture.h"

namespace {

using namespace replica_test;

class FrontPlanE2E : public ReplicaFixture {};

TEST_F(FrontPlanE2E, ListCheckAndDeleteOfASyncedPlan) {
  const std::string plan = MakePlan();
  ASSERT_FALSE(plan.empty());
  CallResult r = FrontSync(plan);
  ASSERT_TRUE(r.success()) << r.raw << Log(A) << Log(B);

  // All plans of this host: the plan with its report and the counts.
  r = F("list", Json::Value(Json::objectValue));
  ASSERT_TRUE(r.success()) << r.raw << Log(A);
  EXPECT_EQ(r.data()["replica_count"].asInt(), 1) << r.raw;
  EXPECT_EQ(r.data()["snap_count"].asInt(), 0) << r.raw;
  EXPECT_EQ(r.data()["replica_limit"].asInt(), 32) << r.raw;
  ASSERT_EQ(r.data()["protect_ids"].size(), 1u) << r.raw;
  const Json::Value element = r.data()["protect_ids"][0];
  EXPECT_EQ(element["protect_id"].asString(), plan);
  EXPECT_EQ(element["guest_id"].asString(), kGuest) << element;
  EXPECT_EQ(element[K::dr_repo_id].asString(), kRepoB) << element;
  EXPECT_TRUE(element["plan_info"]["status"].isIntegral()) << element;

  // "sync_report" asks A and B: still one element for the guest.
  Json::Value p;
  p["additional"].append("sync_report");
  r = F("list", p);
  ASSERT_TRUE(r.success()) << r.raw << Log(A) << Log(B);
  ASSERT_EQ(r.data()["protect_ids"].size(), 1u) << r.raw;
  EXPECT_EQ(r.data()["protect_ids"][0]["protect_id"].asString(), plan);

  // The checks answer from the hosts; delete asks only A (status normal).
  Json::Value q;
  q["protect_id"] = plan;
  for (const char* action : {"sync", "delete"}) {
    q["action"] = action;
    r = F("can_do", q);
    EXPECT_TRUE(r.success()) << action << r.raw << Log(A);
  }
  q.removeMember("action");
  q["is_data_deleted"] = true;
  q["is_drsite_deleted"] = true;
  Json::Value v = RunFront("delete", q);
  EXPECT_TRUE(v["success"].asBool()) << v << Log(A) << Log(B);
  EXPECT_TRUE(PlanIds().empty());
  EXPECT_TRUE(Logged(3, "The virtual machine [vm1] deleted replication plan successfully."));
  r = F("list", Json::Value(Json::objectValue));
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["replica_count"].asInt(), 0);
  EXPECT_EQ(r.data()["protect_ids"].size(), 0u);
}

TEST_F(FrontPlanE2E, SyncStopDuringASyncEndsTheSync) {
  const std::string plan = MakePlan();
  ASSERT_FALSE(plan.empty());
  // 32 MiB of new data through a link of 16 Mbit/s: about 16 s of sending.
  ASSERT_TRUE(FillDisk(32 << 20, 23));
  ASSERT_EQ(c_->ExecIn(A, {"/usr/sbin/tc", "qdisc", "add", "dev", "eth0", "root", "tbf", "rate",
                           "16mbit", "burst", "32kb", "latency", "2s"}),
            0);
  CallResult answer;
  std::thread sync([&] { answer = FrontSync(plan); });
  // The plan shows a running sync (status bit 4) once the send is under way.
  bool running = false;
  for (int i = 0; i < 300 && !running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    running = (Get(DB::DashCate::GuestReplica, plan)[K::status].asInt() & 4) != 0;
  }
  Json::Value q;
  q["protect_id"] = plan;
  Json::Value v = running ? RunFront("sync_stop", q) : Json::Value();
  sync.join();
  c_->ExecIn(A, {"/usr/sbin/tc", "qdisc", "del", "dev", "eth0", "root"});
  ASSERT_TRUE(running) << Log(A);
  EXPECT_TRUE(v["success"].asBool()) << v << Log(A);
  EXPECT_TRUE(Logged(3, "The virtual machine [vm1] stopped replication successfully."));
  EXPECT_EQ(answer.error_code(), 1921) << answer.raw << Log(A);
}

// A guest that keeps a replication plan is not deleted (the plan finds its
// main host through the guest); the refusal names the plan. A plan whose
// guest is gone all the same (left so by an older version's guest delete)
// is still deleted, on both sites.
TEST_F(FrontPlanE2E, AGuestWithAPlanStaysAndAnOrphanedPlanStillGoes) {
  const std::string plan = MakePlan();
  ASSERT_FALSE(plan.empty());
  const std::string replica = Get(DB::DashCate::GuestReplica, plan)["replica_id"].asString();
  ASSERT_TRUE(ReplicaOn(A, replica) && ReplicaOn(B, replica)) << Log(A) << Log(B);

  Json::Value g;
  g["guest_id"] = kGuest;
  CallResult r = c_->Call(A, "ULVO.Talvenor.Guest", 1, "delete", g, Auth::kAdmin, 120);
  EXPECT_EQ(r.error_code(), 2005) << r.raw << Log(A);
  EXPECT_NE(r.body["error"]["reason"].asString().find("replication plan [" + plan + "]"),
            std::string::npos)
      << r.raw;
  EXPECT_TRUE(Get(DB::DashCate::Guest, kGuest).isObject()) << "the guest was deleted";
  EXPECT_TRUE(Get(DB::DashCate::vDisk, kDisk).isObject()) << "its disk was deleted";
  EXPECT_EQ(PlanIds(), std::vector<std::string>{plan});

  // The guest's record goes as an older version's delete left it.
  ASSERT_EQ(0, c_->RunIn(A, [] {
    return DB::Dashboard(DB::DashCate::Guest, kGuest).RmDirForce() == 0 ? 0 : 1;
  }));
  struct Restore {
    ~Restore() { PutGuest(kGuest, "vm1", kRepoA, {kDisk}); }
  } restore;
  Json::Value q;
  q["protect_id"] = plan;
  q["action"] = "delete";
  r = F("can_do", q);
  EXPECT_TRUE(r.success()) << r.raw << Log(A);
  q.removeMember("action");
  q["is_data_deleted"] = true;
  q["is_drsite_deleted"] = true;
  Json::Value v = RunFront("delete", q);
  EXPECT_TRUE(v["success"].asBool()) << v << Log(A) << Log(B);
  EXPECT_TRUE(PlanIds().empty());
  EXPECT_FALSE(ReplicaOn(A, replica)) << "the main site kept its replica";
  EXPECT_FALSE(ReplicaOn(B, replica)) << "the DR site kept its replica";
  EXPECT_TRUE(Logged(3, "The virtual machine [vm1] deleted replication plan successfully."));

  // A local snapshot plan does not hold its guest back: it goes with it.
  struct RestoreSecond {
    ~RestoreSecond() { PutGuest(kGuest2, "vm2", kRepoA); }
  } restore_second;
  Json::Value lp;
  lp["guest_id"] = kGuest2;
  lp["sched_id"] = sched_;
  lp["retention_id"] = retention_;
  r = F("create", lp);
  ASSERT_TRUE(r.success()) << r.raw << Log(A);
  ASSERT_EQ(PlanIds().size(), 1u);
  g["guest_id"] = kGuest2;
  r = c_->Call(A, "ULVO.Talvenor.Guest", 1, "delete", g, Auth::kAdmin, 120);
  EXPECT_TRUE(r.success()) << r.raw << Log(A);
  EXPECT_EQ(Get(DB::DashCate::Guest, kGuest2), Json::Value("absent"));
  EXPECT_TRUE(PlanIds().empty());
}

}  // namespace
