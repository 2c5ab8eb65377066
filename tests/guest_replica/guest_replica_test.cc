// Replication plans on harness hosts A and B (see replica_fixture.h). The
// cluster methods of "ULVO.QXC.GuestReplica" are called on A; the front plans
// of "ULVO.Talvenor.GuestProtect.Plan" on A. A DR host that cannot be reached
// is made with the failure switch of the node credential step.
#include <set>

#include "GuestReplica/replication.h"
#include "guestlib/records/dr_vdisk.h"
#include "replica_fixture.h"

namespace {

using namespace replica_test;

// Runs replication and local snapshot plans through the cluster methods and the front, then checks
// what each call leaves behind: the answer code, the plan record, its op_report, the events and
// the log. Most tests store a plan or create one first, change one condition such as an
// unreachable DR host, and then compare the state with what was read before the call. Several
// tests expect PlanIds() to be empty or to have an exact size, so a plan left over from an earlier
// test breaks them. Order matters too: the last test leaves B's receive token claimed for a
// moment.
class GuestReplica : public ReplicaFixture {};

TEST_F(GuestReplica, BadInputIsRefusedWithTheRequestLoggedAndNothingWritten) {
  struct Case {
    const char* what;
    const char* method;
    // Receives complete, valid create parameters. The create cases spoil one field of them; the
    // cases for other methods replace the whole value.
    std::function<void(Json::Value&)> edit;
    const char* log;
  };
  // Well formed on purpose, so that the cases using it are refused for their other parameters and
  // not for the id. It is captured by reference in the lambdas below and has to outlive the array.
  const std::string plan = "5a5a5a5a-1b2c-4c3d-8e4f-5a6b7c8d9e01";
  const Case cases[] = {
      {"create without is_encrypted", "create", [](Json::Value& p) { p.removeMember("is_encrypted"); },
       "Bad parameters, req ["},
      {"create with a protect id that is no UUID", "create",
       [](Json::Value& p) { p["protect_id"] = "../../etc/x"; }, "Bad parameters, req ["},
      {"create with an unknown schedule", "create",
       [](Json::Value& p) { p["sched_id"] = "1f1f1f1f-1b2c-4c3d-8e4f-5a6b7c8d9e01"; },
       "Bad policy ids, req ["},
      {"create with an empty retention id", "create", [](Json::Value& p) { p["retention_id"] = ""; },
       "Bad policy ids, req ["},
      {"sync with gsnap_id and the default is_take_snap", "sync",
       [&](Json::Value& p) {
         // Assigning an empty value drops the create fields first. The request then names a
         // snapshot but leaves is_take_snap at its default, and that combination is refused.
         p = Json::Value();
         p["protect_id"] = plan;
         p["guest_id"] = kGuest;
         p["gsnap_id"] = "019c0000-0000-7000-8000-000000000001";
       },
       "Bad parameters, req ["},
      {"sync without snapshot and without taking one", "sync",
       [&](Json::Value& p) {
         p = Json::Value();
         p["protect_id"] = plan;
         p["guest_id"] = kGuest;
         // No gsnap_id and no new snapshot leaves nothing to send.
         p["is_take_snap"] = false;
       },
       "Bad parameters, req ["},
      {"edit without guest", "edit",
       [&](Json::Value& p) {
         p = Json::Value();
         p["protect_id"] = plan;
       },
       "Bad parameters, req ["},
      {"transfer with ids that are not an array", "transfer",
       [&](Json::Value& p) {
         p = Json::Value();
         p["protect_id"] = plan;
         p["guest_id"] = kGuest;
         p["gsnap_ids"] = "019c0000-0000-7000-8000-000000000001";
       },
       "Bad parameters, req ["},
  };
  for (const auto& c : cases) {
    Json::Value p = CreateParams();
    c.edit(p);
    CallResult r = R(c.method, p);
    // Parameter refusals of the cluster methods answer 402, while the front answers 401 for its
    // own, as LocalSnapshotPlansThroughTheFront shows.
    EXPECT_EQ(r.error_code(), 402) << c.what << r.raw;
    // A refused request carries no error details. Failed syncs and transfers do fill this member,
    // with sync_fail_reason.
    EXPECT_TRUE(r.body["error"]["errors"].isNull()) << c.what << r.raw;
    EXPECT_NE(Log(A).find(c.log), std::string::npos) << c.what;
  }
  // The log line carries the request's parameters.
  EXPECT_NE(Log(A).find("../../etc/x"), std::string::npos);
  EXPECT_TRUE(PlanIds().empty());
}

// Each bad case departs from a good request in one part, so the 402 can be traced to that part.
// The good request comes last and gets past the parameter checks, which shows that the shared
// parts of the request are valid.
TEST_F(GuestReplica, SnapSyncStoresOnlyASnapshotRecordOfThePlan) {
  const std::string plan = "5b5b5b5b-1b2c-4c3d-8e4f-5a6b7c8d9e01";
  PutReplicationPlan(plan);
  const std::string host_a = c_->host(A).host_id;
  auto params = [&](const std::string& gsnap, const std::string& guest, const Json::Value& map) {
    Json::Value p;
    p["protect_id"] = plan;
    p["guest_snap"]["gsnap_id"] = gsnap;
    p["guest_snap"]["guest_id"] = guest;
    p["guest_snap"]["gsnap_name"] = "s";
    p["target_map"] = map;
    return p;
  };
  Json::Value good_map;
  // The map goes from a host id to the id of the snapshot on that host. The two bad maps below
  // break the key and the value separately.
  good_map[host_a] = "019c0000-0000-7000-8000-000000000001";
  Json::Value bad_name;
  bad_name["not-a-host"] = "019c0000-0000-7000-8000-000000000001";
  Json::Value bad_value;
  bad_value[host_a] = "../../x";
  const struct {
    const char* what;
    Json::Value p;
  } cases[] = {
      {"snapshot id that names a path", params("../../../tmp/x", kGuest, good_map)},
      {"empty target map", params("019c0000-0000-7000-8000-000000000001", kGuest,
                                  Json::Value(Json::objectValue))},
      {"target map naming no host", params("019c0000-0000-7000-8000-000000000001", kGuest, bad_name)},
      {"target map with a bad snapshot id", params("019c0000-0000-7000-8000-000000000001", kGuest,
                                                   bad_value)},
      {"snapshot of another guest", params("019c0000-0000-7000-8000-000000000001", kGuest2,
                                           good_map)},
      {"record member of the wrong type", [&] {
         // The lambda is called on the spot, because this case has to change a member inside
         // guest_snap that params() does not take as an argument.
         Json::Value p = params("019c0000-0000-7000-8000-000000000001", kGuest, good_map);
         p["guest_snap"]["cwtype"] = "consistent";
         return p;
       }()},
  };
  for (const auto& c : cases) {
    CallResult r = R("snap_sync", c.p);
    EXPECT_EQ(r.error_code(), 402) << c.what << r.raw;
  }
  // None of the refused requests may have made the record folder of the guest, nor anything at the
  // place the path-like snapshot id points to.
  EXPECT_FALSE(fs::exists(c_->host(A).root + "/var/packages/Talvenor/etc/drgroup/" + kGuest));
  EXPECT_FALSE(fs::exists(c_->host(A).root + "/tmp/x"));
  // A good record whose subvolume did not arrive: 1722, nothing stored.
  CallResult r = R("snap_sync", params("019c0000-0000-7000-8000-000000000001", kGuest, good_map));
  // 1722 keeps a missing subvolume apart from bad parameters, which answer 402.
  // ArrivedSnapshotIsStoredOnBAndOlderOnesAreNotTransferred makes the subvolume first and
  // succeeds.
  EXPECT_EQ(r.error_code(), 1722) << r.raw;
}

TEST_F(GuestReplica, PlanLimitAndUnreachableDrHostLeaveNoRecord) {
  // 32 replication plans: the cluster answers 1719, the front 1919.
  c_->RunIn(A, [] {
    for (int i = 0; i < 32; ++i) {
      Json::Value plan;
      // The stored plans belong to kGuest2 while the create below is for the guest named vm1, so
      // the limit counts plans across guests.
      plan[K::guest_id] = kGuest2;
      plan[K::dr_repo_id] = kRepoB;
      plan[K::status] = 1;
      char id[64];
      // The counter fills the last group with zeros in front: 31 gives 000000000031. Each id is
      // therefore a distinct, well-formed 36-character UUID, which fits the buffer with its
      // terminator.
      snprintf(id, sizeof(id), "6c6c6c6c-1b2c-4c3d-8e4f-%012d", i);
      if (DB::Dashboard(DB::DashCate::GuestReplica, id).Set(plan, K::object) != 0) return 1;
    }
    return 0;
  });
  // Also catches a failed Set in the loop above, whose return value is not looked at. With fewer
  // than 32 plans the next create would not meet the limit.
  ASSERT_EQ(PlanIds().size(), 32u);
  Json::Value v = RunCluster("create", CreateParams());
  EXPECT_EQ(Code(v), 1719) << v;
  EXPECT_EQ(PlanIds().size(), 32u);

  Json::Value fp = CreateParams();
  fp["is_init_sync"] = true;
  v = RunFront("create", fp);
  EXPECT_EQ(Code(v), 1919) << v;
  // In these tests the first argument is 1 for failure messages and 3 for successes and for a
  // replication stopped by hand.
  EXPECT_TRUE(Logged(1,
                     "Failed to create replication plan of virtual machine [vm1] to repository "
                     "[repo-b] because the number of plans has reached the maximum limit."));
  EXPECT_EQ(PlanIds().size(), 32u);

  // With skip_replica_max the count is not applied; the DR host cannot be
  // reached, so the new record goes again.
  fs::create_directories(c_->host(A).root + "/usr/ulvo/etc/qxc");
  std::ofstream(c_->host(A).root + "/usr/ulvo/etc/qxc/talvenor.conf") << "skip_replica_max=1\n";
  UnreachableDr();
  v = RunCluster("create", CreateParams());
  // 1700 instead of 1719 shows that the create got past the count and failed at the DR host. The
  // size staying at 32, not 33, shows that the new record was taken back.
  EXPECT_EQ(Code(v), 1700) << v;
  EXPECT_EQ(PlanIds().size(), 32u);
  fs::remove(c_->host(A).root + "/usr/ulvo/etc/qxc/talvenor.conf");

  // The switch file is gone, so the stored plans have to go as well. Otherwise the front create
  // would stop at the limit with 1919 and never reach the DR host.
  RemovePlans();
  v = RunFront("create", fp);
  // The front's code is the cluster's plus 200 here: 1700 becomes 1900, as 1719 became 1919 above.
  EXPECT_EQ(Code(v), 1900) << v;
  EXPECT_TRUE(Logged(1,
                     "Failed to create replication plan of virtual machine [vm1] to repository "
                     "[repo-b]."));
  EXPECT_TRUE(PlanIds().empty());
}

// A create that fails at the DR host must undo only what it did itself. A new record is removed,
// as the previous test shows, but a record that existed before has to come back whole, whether it
// was a replication plan or a local one.
TEST_F(GuestReplica, FailedRerunAndConversionKeepThePlanAsItWas) {
  // An existing replication plan run again: its record stays whole.
  const std::string existing = "7d7d7d7d-1b2c-4c3d-8e4f-5a6b7c8d9e01";
  PutReplicationPlan(existing);
  // Record and op_report are read before the failure is switched on and later compared as whole
  // values, so a single field left changed by the failed create is noticed.
  Json::Value before = Get(DB::DashCate::GuestReplica, existing);
  Json::Value report = Get(DB::DashCate::GuestReplica, existing, "op_report");
  UnreachableDr();
  Json::Value p = CreateParams();
  // Naming an existing plan turns the create into a rerun of it instead of a new plan.
  p["protect_id"] = existing;
  Json::Value v = RunCluster("create", p);
  EXPECT_EQ(Code(v), 1700) << v;
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, existing), before);
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, existing, "op_report"), report);
  RemovePlans();

  // A local snapshot plan turned into a replication plan: its record comes
  // back exactly as loaded and the op_report goes.
  Json::Value local;
  ASSERT_TRUE(c_->RunInJson(
      A,
      [&] {
        UlvoQXC::SnapPlanOp op(kGuest, UlvoQXC::kKeyGuest, true);
        Json::Value params, result(Json::objectValue);
        params["sched_id"] = sched_;
        params["retention_id"] = retention_;
        // A failure returns a null value, whose protect_id reads as an empty string. The check for
        // an empty id below then ends the test.
        if (op.Process(UlvoQXC::kSnapPlanCreate, params, &result) != 0) return Json::Value();
        return result;
      },
      &local));
  const std::string id = local["protect_id"].asString();
  ASSERT_FALSE(id.empty());
  before = Get(DB::DashCate::GuestReplica, id);
  // Get answers the string "absent" for something not stored. Without this check a record missing
  // both before and after the create would compare as equal.
  ASSERT_TRUE(before.isObject()) << before;
  p["protect_id"] = id;
  v = RunCluster("create", p);
  EXPECT_EQ(Code(v), 1700) << v;
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, id), before);
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, id, "op_report"), Json::Value("absent"));
}

TEST_F(GuestReplica, SyncAndTransferRefusals) {
  const std::string plan = "8e8e8e8e-1b2c-4c3d-8e4f-5a6b7c8d9e01";
  // A status of 2 makes the sync refuse the plan; the same plan is stored again with 1 further
  // down.
  PutReplicationPlan(plan, 2);
  // Baseline for the whole test. The three failures that follow must add one event each, so the
  // size is compared with events + 1, + 2 and + 3.
  size_t events = Events().size();
  Json::Value p;
  p["protect_id"] = plan;
  p["guest_id"] = kGuest;
  Json::Value v = RunCluster("sync", p);
  EXPECT_EQ(Code(v), 1701) << v;
  EXPECT_EQ(v["error"]["errors"]["sync_fail_reason"].asString(), "Plan status is not normal") << v;
  std::vector<Json::Value> ev = Events();
  ASSERT_EQ(ev.size(), events + 1);
  EXPECT_EQ(ev.back()["event"].asInt(), 19);
  EXPECT_EQ(ev.back()["params"]["%VM_NAME%"].asString(), "vm1");
  // The refusal for the plan's status leaves the destination name empty in the event. The failure
  // after it, on a normal plan, names repo-b.
  EXPECT_EQ(ev.back()["params"]["%DST_REPO_NAME%"].asString(), "");

  // A normal plan, a snapshot that does not exist (sched_sync runs within
  // the request).
  PutReplicationPlan(plan, 1);
  p["gsnap_id"] = "019c0000-0000-7000-8000-000000000009";
  // A given snapshot needs is_take_snap set to false, since the default together with gsnap_id is
  // refused as bad parameters.
  p["is_take_snap"] = false;
  p["sched_trigger"] = true;
  CallResult r = R("sched_sync", p);
  EXPECT_EQ(r.error_code(), 1701) << r.raw;
  EXPECT_EQ(r.body["error"]["errors"]["sync_fail_reason"].asString(), "Snapshots cannot be found");
  ev = Events();
  ASSERT_EQ(ev.size(), events + 2);
  EXPECT_EQ(ev.back()["event"].asInt(), 19);
  EXPECT_EQ(ev.back()["params"]["%DST_REPO_NAME%"].asString(), "repo-b");

  // transfer of a snapshot B does not know and that A does not hold.
  Json::Value t;
  t["protect_id"] = plan;
  t["guest_id"] = kGuest;
  t["gsnap_ids"].append("019c0000-0000-7000-8000-000000000009");
  v = RunCluster("transfer", t);
  EXPECT_EQ(Code(v), 1716) << v;
  // Unlike sync, which answers one object with one reason, transfer answers an array of groups.
  // Each group holds a reason and the snapshot ids that failed for it.
  Json::Value groups = v["error"]["errors"];
  ASSERT_EQ(groups.size(), 1u) << v;
  EXPECT_EQ(groups[0]["sync_fail_reason"].asString(), "Snapshots cannot be found");
  EXPECT_EQ(groups[0]["failed_gsnap_ids"], t["gsnap_ids"]);
  ev = Events();
  ASSERT_EQ(ev.size(), events + 3);
  // Failed transfers are reported as event 21, failed syncs as event 19.
  EXPECT_EQ(ev.back()["event"].asInt(), 21);

  // The DR repository's host is unknown: the DR side cannot be asked.
  Json::Value repo = Get(DB::DashCate::Repository, kRepoB);
  Json::Value moved = repo;
  moved[K::host_id] = "9f9f9f9f-1b2c-4c3d-8e4f-5a6b7c8d9e01";
  ASSERT_TRUE(Put(DB::DashCate::Repository, kRepoB, K::object, moved));
  r = R("transfer", t);
  // The repository is put back before the answer is checked, so a failed expectation cannot leave
  // it pointing at the unknown host.
  ASSERT_TRUE(Put(DB::DashCate::Repository, kRepoB, K::object, repo));
  EXPECT_EQ(r.error_code(), 1716) << r.raw;
  EXPECT_EQ(r.body["error"]["errors"][0]["sync_fail_reason"].asString(), "System internal error");
}

TEST_F(GuestReplica, EditFlagsAndPoliciesAndARefusedDestination) {
  const std::string plan = "9a9a9a9a-1b2c-4c3d-8e4f-5a6b7c8d9e01";
  PutReplicationPlan(plan);
  // Fills all four policy slots, so that the slots cleared by the edit can be told from slots that
  // were never set.
  ASSERT_EQ(0, c_->RunIn(A, [&] {
    return UlvoQXC::ProtectSnapPolicySet(plan, sched_, sched_, retention_, retention_);
  }));
  Json::Value p;
  p["protect_id"] = plan;
  p["guest_id"] = kGuest;
  p["dr_repo_id"] = kRepoB;  // the same repository: no replication task
  p["is_sched_notify"] = true;
  p["retention_id"] = retention_;
  Json::Value v = RunCluster("edit", p);
  EXPECT_TRUE(v["success"].asBool()) << v << Log(A);
  Json::Value rec = Get(DB::DashCate::GuestReplica, plan);
  EXPECT_TRUE(rec[K::is_sched_notify].asBool()) << rec;
  EXPECT_EQ(rec[K::dr_repo_id].asString(), kRepoB);
  // Policies not named are cleared.
  Json::Value ids;
  c_->RunInJson(
      A,
      [&] {
        Json::Value out(Json::arrayValue);
        for (const char* kind : {K::snap_plans, K::replica_plans})
          for (int f : {0, 1}) {
            std::string id;
            UlvoQXC::ProtectSnapPolicyIdGet(plan, kind, f, id);
            out.append(id);
          }
        return out;
      },
      &ids);
  // The slots are read as snapshot schedule, snapshot retention, replication schedule and
  // replication retention. The edit named only retention_id, so the second slot holds retention_
  // and the other three answer id_not_set, the replication retention included.
  EXPECT_EQ(talvenor::JsonToString(ids),
            "[\"id_not_set\",\"" + retention_ + "\",\"id_not_set\",\"id_not_set\"]");

  // A DR repository on the guest's own host is refused; the plan keeps B.
  p["dr_repo_id"] = kRepoA;
  v = RunCluster("edit", p);
  // The guest is on A and so is kRepoA. The refusal comes before dr_repo_id is written, so the
  // record read next still names kRepoB.
  EXPECT_EQ(Code(v), 1708) << v;
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, plan)[K::dr_repo_id].asString(), kRepoB);
}

// Follows one local plan through its life: refused without policies, created, asked for actions it
// cannot do, edited, refused replication and deleted. The same request value q is carried along,
// so fields are added and removed between the steps.
TEST_F(GuestReplica, LocalSnapshotPlansThroughTheFront) {
  Json::Value p;
  p["guest_id"] = kGuest2;
  CallResult r = F("create", p);
  EXPECT_EQ(r.error_code(), 401) << r.raw;
  // The message names no machine in the brackets, although the request carried a guest_id.
  EXPECT_TRUE(Logged(1, "Failed to create local snapshot plan of virtual machine []."));
  EXPECT_TRUE(PlanIds().empty());

  p["sched_id"] = sched_;
  p["retention_id"] = retention_;
  r = F("create", p);
  ASSERT_TRUE(r.success()) << r.raw << Log(A);
  const std::string id = r.data()["protect_id"].asString();
  ASSERT_FALSE(id.empty()) << r.raw;
  EXPECT_TRUE(Logged(3, "The virtual machine [vm2] created local snapshot plan successfully."));
  Json::Value rec = Get(DB::DashCate::GuestReplica, id);
  EXPECT_EQ(rec[K::guest_id].asString(), kGuest2);
  // The local plan has no DR repository in its record. The methods tried next work on a
  // replication and answer 1923 for such a plan.
  EXPECT_FALSE(rec.isMember(K::dr_repo_id));

  Json::Value q;
  q["protect_id"] = id;
  for (const char* m : {"sync_stop", "switchover", "failover", "reprotect"})
    EXPECT_EQ(F(m, q).error_code(), 1923) << m;
  q["action"] = "delete";
  // can_do has three outcomes: success with null data when the plan allows the action, 1923 when
  // this kind of plan cannot do it, and 401 when the action is unknown.
  r = F("can_do", q);
  EXPECT_TRUE(r.success()) << r.raw;
  EXPECT_TRUE(r.data().isNull());
  q["action"] = "sync";
  EXPECT_EQ(F("can_do", q).error_code(), 1923);
  q["action"] = "rename";
  EXPECT_EQ(F("can_do", q).error_code(), 401);
  q.removeMember("action");

  // A plan edit without the repository.
  q["sched_id"] = sched_;
  r = F("edit", q);
  EXPECT_TRUE(r.success()) << r.raw;
  EXPECT_TRUE(Logged(3, "The virtual machine [vm2] edited local snapshot plan successfully."));

  // Enabling replication toward a DR host that cannot be reached: 1908,
  // the local plan unchanged.
  Json::Value before = Get(DB::DashCate::GuestReplica, id);
  UnreachableDr();
  q["dr_repo_id"] = kRepoB;
  // Naming a DR repository turns the edit into enabling replication, which has to reach the DR
  // host. The answer is therefore waited for with RunFront, while the plain edit above answered
  // directly.
  Json::Value v = RunFront("edit", q);
  EXPECT_EQ(Code(v), 1908) << v;
  EXPECT_TRUE(Logged(1,
                     "Failed to edit local snapshot plan of the virtual machine [vm2] and enable "
                     "replication to [repo-b]."));
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, id), before);
  // Reduces the request to the protect_id for the delete. The DR host is still switched to
  // unreachable, which does not hinder deleting a local plan.
  q.removeMember("dr_repo_id");
  q.removeMember("sched_id");

  r = F("delete", q);
  EXPECT_TRUE(r.success()) << r.raw;
  EXPECT_TRUE(Logged(3, "The virtual machine [vm2] deleted local snapshot plan successfully."));
  EXPECT_TRUE(PlanIds().empty());
  // An unknown protection: 403 from the entry, nothing run.
  EXPECT_EQ(F("delete", q).error_code(), 403);
}

// The edit waits about a minute for the plan's lock, then gives up with 1922 from the front and
// leaves the record as it was.
TEST_F(GuestReplica, ALockHeldElsewhereEndsTheEditWith403) {
  const std::string plan = "abababab-1b2c-4c3d-8e4f-5a6b7c8d9e01";
  PutReplicationPlan(plan);
  // The holder has to outlast the edit's wait. If the lock came free sooner, the edit would go
  // through and the checks on code and waiting time would fail.
  pid_t holder = HoldPlanLock(plan, 75);
  ASSERT_GT(holder, 0);
  Json::Value q;
  q["protect_id"] = plan;
  q["is_sched_notify"] = true;
  auto start = std::chrono::steady_clock::now();
  Json::Value v = RunFront("edit", q);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(Code(v), 1922) << v;
  // The lower bound proves that the edit really waited for the lock and did not fail at once for
  // another reason.
  EXPECT_GE(waited, std::chrono::seconds(59));
  EXPECT_TRUE(Logged(1, "Failed to edit replication plan of the virtual machine [vm1]."));
  EXPECT_FALSE(Get(DB::DashCate::GuestReplica, plan).isMember(K::is_sched_notify));
  // The failed cluster task marked the plan's operation.
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, plan, "op_report")[K::status].asString(), "fail");
  // The holder is ended and waited for, so that neither the process nor its lock outlives the
  // test.
  kill(holder, SIGTERM);
  c_->WaitChild(holder);
}

TEST_F(GuestReplica, FailedSendsGiveTheirReasonsAndLeaveThePlanNormal) {
  const std::string plan = "bcbcbcbc-1b2c-4c3d-8e4f-5a6b7c8d9e01";
  PutReplicationPlan(plan);
  const struct {
    int engine_code;
    int code;
    const char* reason;
  } cases[] = {
      {1054, 1701, "Connection failed. Please check the network connection"},
      {1056, 1701, "Insufficient space in repository"},
      {1040, 1721, "User stop replication manually"},
  };
  size_t events = Events().size();
  for (const auto& c : cases) {
    Json::Value f;
    // The fault makes Send give the engine code, so each case goes through the translation of
    // codes without a real network or disk problem.
    f["ReplicaTask::Send"]["after"] = 0;
    f["ReplicaTask::Send"]["result"] = c.engine_code;
    Faults(A, f);
    Json::Value p;
    p["protect_id"] = plan;
    p["guest_id"] = kGuest;
    p["desc"] = "sync";
    Json::Value v = RunCluster("sync", p);
    EXPECT_EQ(Code(v), c.code) << v << Log(A);
    EXPECT_EQ(v["error"]["errors"]["sync_fail_reason"].asString(), c.reason) << v;
    Json::Value rec = Get(DB::DashCate::GuestReplica, plan);
    // The plan has to be normal again after each failure. With another status the next round would
    // be refused with "Plan status is not normal" and never reach the send. The failure shows only
    // in the op_report.
    EXPECT_EQ(rec[K::status].asInt(), 1) << rec;
    EXPECT_EQ(Get(DB::DashCate::GuestReplica, plan, "op_report")[K::status].asString(), "fail");
    std::vector<Json::Value> ev = Events();
    // Exactly one event is allowed per failed sync; the increment moves the baseline for the next
    // round.
    ASSERT_EQ(ev.size(), ++events);
    EXPECT_EQ(ev.back()["event"].asInt(), 19);
    EXPECT_EQ(ev.back()["params"]["%DST_REPO_NAME%"].asString(), "repo-b");
  }
  // Each sync took its snapshot on A first.
  size_t snaps = 0;
  for (const auto& e :
       fs::directory_iterator(c_->host(A).root + "/volume1/@GuestSnap/" + kGuest))
    snaps += e.is_directory();
  // One snapshot folder for each of the three cases. The count is absolute, so it changes with the
  // number of cases and needs a guest without earlier snapshots on A.
  EXPECT_EQ(snaps, 3u);
}

TEST_F(GuestReplica, ArrivedSnapshotIsStoredOnBAndOlderOnesAreNotTransferred) {
  const std::string plan = "cdcdcdcd-1b2c-4c3d-8e4f-5a6b7c8d9e01";
  PutReplicationPlan(plan);
  const std::string latest = "019c0000-0000-7000-8000-00000000000a";
  std::string err;
  // The plan's guest is kGuest; the copy for it arrives under its group.
  const std::string group = c_->host(B).root + "/volume1/@GuestSnap/" + kGuest;
  fs::create_directories(group);
  // The subvolume has to be in place before snap_sync is called, because a record without it
  // answers 1722.
  ASSERT_TRUE(talvenor::testing::CreateSubvolume(group + "/" + latest, &err)) << err;
  Json::Value p;
  p["protect_id"] = plan;
  p["guest_snap"]["gsnap_id"] = latest;
  p["guest_snap"]["guest_id"] = kGuest;
  p["guest_snap"]["gsnap_name"] = "arrived";
  p["guest_snap"]["create_time"] = 1700000000;
  p["target_map"][c_->host(A).host_id] = latest;
  CallResult r = c_->Call(B, kReplica, 1, "snap_sync", p);
  ASSERT_TRUE(r.success()) << r.raw << Log(B);
  Json::Value lp;
  lp["access_key"] = plan;
  lp["key_type"] = 1;
  r = c_->Call(B, "ULVO.QXC.GuestSnap", 1, "list", lp);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["count"].asInt(), 1) << r.raw;

  Json::Value t;
  t["protect_id"] = plan;
  t["guest_id"] = kGuest;
  // Version 7 UUIDs begin with their time, so their order is the order of creation. B holds
  // 019c...0a; 019c...0b is newer and 019b...01 is older. One older id is enough to refuse the
  // whole request, which is why both ids are listed as failed.
  t["gsnap_ids"].append("019c0000-0000-7000-8000-00000000000b");
  t["gsnap_ids"].append("019b0000-0000-7000-8000-000000000001");
  r = R("transfer", t);
  EXPECT_EQ(r.error_code(), 1717) << r.raw;
  ASSERT_EQ(r.body["error"]["errors"].size(), 1u) << r.raw;
  EXPECT_EQ(r.body["error"]["errors"][0]["sync_fail_reason"].asString(),
            "Old snapshots cannot be transferred");
  EXPECT_EQ(r.body["error"]["errors"][0]["failed_gsnap_ids"], t["gsnap_ids"]);
  EXPECT_NE(Log(A).find("Cannot transfer old snapshots before current [" + latest + "]"),
            std::string::npos);
  // The latest itself and newer ones start a task (they fail later: A holds
  // none of them).
  t["gsnap_ids"] = Json::Value(Json::arrayValue);
  t["gsnap_ids"].append(latest);
  t["gsnap_ids"].append("019c0000-0000-7000-8000-00000000000b");
  Json::Value v = RunCluster("transfer", t);
  // 1716 instead of 1717 shows that the check for old snapshots let both ids through, the one
  // equal to the latest included.
  EXPECT_EQ(Code(v), 1716) << v;
  EXPECT_EQ(v["error"]["errors"][0]["failed_gsnap_ids"].size(), 2u) << v;
}

// The reset swaps the retention policies of the snapshot and replication sides and clears both
// schedules. In slot order, [sched_, retention_, sched_, other] becomes [id_not_set, other,
// id_not_set, retention_].
TEST_F(GuestReplica, ResetProtectSchedPolicyExchangesRetentionAndClearsSchedules) {
  const std::string plan = "dededede-1b2c-4c3d-8e4f-5a6b7c8d9e01";
  PutReplicationPlan(plan);
  Json::Value out;
  ASSERT_TRUE(c_->RunInJson(
      A,
      [&] {
        // A second retention policy is needed because with the same id on both sides the exchange
        // could not be seen.
        UlvoQXC::GuestSnapPolicy other;
        other.FormatSet(UlvoQXC::kSnapPolicyRetention);
        other.BasicInfoSet("keep8-dr");
        std::string other_id;
        Json::Value r(Json::objectValue);
        // Every early return leaves "rc" out of the result. The check for that member after the
        // call thus tells a failed preparation from a failed reset.
        if (other.SnapPolicyCreate(other_id) != 0) return r;
        // Snapshot plans keep `retention_`, replication plans `other_id`.
        if (UlvoQXC::ProtectSnapPolicySet(plan, sched_, sched_, retention_, other_id) != 0)
          return r;
        r["other"] = other_id;
        r["rc"] = UlvoQXCWebAPI::GuestReplicaAPI::ResetProtectSchedPolicy(plan);
        for (const char* kind : {K::snap_plans, K::replica_plans})
          for (int f : {0, 1}) {
            std::string id;
            UlvoQXC::ProtectSnapPolicyIdGet(plan, kind, f, id);
            r["ids"].append(id);
          }
        return r;
      },
      &out));
  ASSERT_TRUE(out.isMember("rc")) << out;
  EXPECT_EQ(out["rc"].asInt(), 0);
  Json::Value want(Json::arrayValue);
  want.append("id_not_set");
  want.append(out["other"]);
  want.append("id_not_set");
  want.append(retention_);
  EXPECT_EQ(out["ids"], want);
}

// B makes the replica's folder on its own volume (under its own root) when
// the replica is created toward it.
TEST_F(GuestReplica, ReplicationPlanCreateAndDestinationChange) {
  Json::Value p = CreateParams();
  p["is_init_sync"] = false;
  p["is_encrypted"] = true;
  Json::Value v = RunFront("create", p);
  ASSERT_TRUE(v["success"].asBool()) << v << Log(A) << Log(B);
  const std::string id = v["data"]["protect_id"].asString();
  ASSERT_FALSE(id.empty()) << v;
  EXPECT_TRUE(Logged(3,
                     "The virtual machine [vm1] created replication plan to repository [repo-b] "
                     "successfully."));
  Json::Value rec = Get(DB::DashCate::GuestReplica, id);
  EXPECT_EQ(rec[K::status].asInt(), 1) << rec;
  EXPECT_EQ(rec[K::guest_id].asString(), kGuest);
  EXPECT_EQ(rec[K::dr_repo_id].asString(), kRepoB);
  EXPECT_EQ(rec[K::dr_host_id].asString(), c_->host(B).host_id);
  // The target map pairs the guest's disk with its DR copy on kRepoB (the
  // pairs the disks have: asking again makes none).
  auto pairs_on = [&](const char* repo) {
    Json::Value m;
    c_->RunInJson(
        A,
        [&] {
          Json::Value out;
          return UlvoQXC::DrTargetsProtect(kGuest, repo, out) == 0 ? out : Json::Value();
        },
        &m);
    return m;
  };
  ASSERT_EQ(rec[K::dr_target_map].size(), 1u) << rec;
  EXPECT_EQ(rec[K::dr_target_map], pairs_on(kRepoB)) << rec;
  EXPECT_TRUE(rec["is_encrypted"].asBool());
  const std::string replica = rec["replica_id"].asString();
  ASSERT_FALSE(replica.empty()) << rec;
  Json::Value report = Get(DB::DashCate::GuestReplica, id, "op_report");
  EXPECT_EQ(report[K::op_status].asString(), "create");
  EXPECT_EQ(report[K::status].asString(), "success");
  Json::Value extra = Get(DB::DashCate::GuestReplica, id, K::extra_info);
  EXPECT_EQ(extra[K::guest][K::name].asString(), "vm1");
  EXPECT_EQ(extra[K::dr_repo_name].asString(), "repo-b");
  // Looks for the replica's configuration in the context of the given host, since A and B each
  // keep their own.
  auto replica_on = [&](int host, const std::string& rid) {
    return c_->RunIn(host, [&] {
      UlvoBtrfsReplica::ReplicaConf conf;
      return UlvoBtrfsReplica::ReplicaConf::Get(rid, conf) == 0 ? 0 : 1;
    }) == 0;
  };
  EXPECT_TRUE(replica_on(A, replica));
  EXPECT_TRUE(replica_on(B, replica));
  struct stat st {};
  ASSERT_EQ(stat(SnapDir(B).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // A second plan for the same guest's rerun keeps the replica.
  Json::Value rerun = CreateParams();
  rerun["protect_id"] = id;
  v = RunCluster("create", rerun);
  EXPECT_TRUE(v["success"].asBool()) << v;
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, id)["replica_id"].asString(), replica);

  // Another DR repository: a new replica, the old one gone, same protection
  // id (the old DR host is a host of this cluster).
  Json::Value q;
  q["protect_id"] = id;
  q["dr_repo_id"] = kRepoB2;
  v = RunFront("edit", q);
  ASSERT_TRUE(v["success"].asBool()) << v << Log(A);
  rec = Get(DB::DashCate::GuestReplica, id);
  EXPECT_EQ(rec[K::dr_repo_id].asString(), kRepoB2) << rec;
  ASSERT_EQ(rec[K::dr_target_map].size(), 1u) << rec;
  EXPECT_EQ(rec[K::dr_target_map], pairs_on(kRepoB2)) << rec;
  // The change of destination makes a new replica under the same protection id, so a caller must
  // not hold on to a replica_id across such an edit. The edit_replica_id member must not remain
  // once the edit is through.
  EXPECT_NE(rec["replica_id"].asString(), replica);
  EXPECT_FALSE(rec.isMember("edit_replica_id")) << rec;
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, id, K::extra_info)[K::dr_repo_name].asString(),
            "repo-b2");
  EXPECT_FALSE(replica_on(A, replica));
  EXPECT_TRUE(replica_on(A, rec["replica_id"].asString()));
  EXPECT_TRUE(replica_on(B, rec["replica_id"].asString()));
  EXPECT_TRUE(fs::is_directory(SnapDir(B, "/volume2")));
  EXPECT_TRUE(Logged(3,
                     "The virtual machine [vm1] edited and changed replication destination to "
                     "[repo-b2]."));
}

// The DR host makes a new replica's folder only inside its own volume: a
// link on the way fails the create, and nothing is made where it points.
TEST_F(GuestReplica, TheDrHostMakesTheReplicaFolderOnlyInsideItsVolume) {
  const std::string outside = c_->host(B).root + "/outside";
  fs::create_directories(outside);
  fs::create_directories(c_->host(B).root + "/volume1/@GuestSnap");
  const std::string link = c_->host(B).root + "/volume1/@GuestSnap/" + kGuest2;
  // Clears a real folder that may stand in the link's place, since the link cannot be made over
  // it. The link takes the place of kGuest2's folder, so the create has to be for that guest.
  fs::remove_all(link);
  fs::create_directory_symlink(outside, link);
  Json::Value p = CreateParams();
  p["guest_id"] = kGuest2;
  Json::Value v = RunCluster("create", p);
  // Removes only the link, not the folder it points to, which is then checked to be still empty.
  fs::remove(link);
  EXPECT_EQ(Code(v), 1700) << v;
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(PlanIds().empty());
}

TEST_F(GuestReplica, FrontPlanWithFirstSyncCopiesTheSnapshotToB) {
  ASSERT_TRUE(FillDisk(6 << 20, 7));
  Json::Value p = CreateParams();
  p["is_init_sync"] = true;
  const size_t events = Events().size();
  // The snapshot names already on A. The first sync's snapshot is found later as the one name that
  // is not in this set.
  std::set<std::string> before;
  if (fs::exists(SnapDir(A)))
    for (const auto& e : fs::directory_iterator(SnapDir(A))) before.insert(e.path().filename());
  // While B's web service is held the create waits for it: the new plan
  // shows its operation in process.
  const pid_t api_b = c_->host(B).api_pid;
  // The signals go to the negated id, meaning the whole process group of B's web service. An id of
  // 0 would signal the test's own group instead.
  ASSERT_GT(api_b, 0);
  ASSERT_EQ(kill(-api_b, SIGSTOP), 0);
  CallResult started = F("create", p);
  bool seen = false;
  // Looks up to 100 times with 100 ms between, about 10 s, and gives up at once if the create was
  // not accepted.
  for (int i = 0; i < 100 && !seen && started.success(); ++i) {
    for (const auto& id : PlanIds()) {
      Json::Value rep = Get(DB::DashCate::GuestReplica, id, "op_report");
      seen = seen || (rep[K::op_status].asString() == "create" &&
                      rep[K::status].asString() == "in_process");
    }
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // B is resumed before anything is checked. A fatal check placed between stop and resume would
  // leave B's web service held for the tests that follow.
  kill(-api_b, SIGCONT);
  EXPECT_TRUE(seen);
  Json::Value v = Wait(started, "talvenor_guest_replica");
  ASSERT_TRUE(v["success"].asBool()) << v << Log(A) << Log(B);
  const std::string id = v["data"]["protect_id"].asString();
  ASSERT_EQ(id.size(), 36u) << v;
  EXPECT_TRUE(Logged(3,
                     "The virtual machine [vm1] created replication plan to repository [repo-b] "
                     "successfully."));
  EXPECT_TRUE(Logged(3, "The virtual machine [vm1] replicated to destination [repo-b] successfully."));
  Json::Value rec = Get(DB::DashCate::GuestReplica, id);
  EXPECT_EQ(rec[K::status].asInt(), 1) << rec;

  // The snapshot the first sync took on A.
  std::vector<std::string> taken;
  for (const auto& e : fs::directory_iterator(SnapDir(A)))
    if (!before.count(e.path().filename())) taken.push_back(e.path().filename());
  ASSERT_EQ(taken.size(), 1u);
  const std::string snap = taken[0];
  // B lists the copy under the plan; it is a read-only subvolume received
  // from A's snapshot, with the disk's content.
  Json::Value list = ListOn(B, id);
  bool listed = false;
  for (const auto& g : list["gsnaps"]) listed = listed || g["gsnap_id"].asString() == snap;
  EXPECT_TRUE(listed) << list;
  const std::string on_a = SnapDir(A) + "/" + snap;
  const std::string on_b = SnapDir(B) + "/" + snap;
  // Two empty UUIDs would compare as equal, so A's is checked first. The next line compares the
  // received UUID on B with the subvolume's own UUID on A, which ties the copy to exactly this
  // snapshot.
  ASSERT_FALSE(SubvolUuid(on_a, false).empty());
  EXPECT_EQ(SubvolUuid(on_b, true), SubvolUuid(on_a, false));
  EXPECT_TRUE(ReadOnly(on_b));
  std::string out;
  // Compares the disk in B's copy with the guest's disk file byte by byte. It holds because
  // nothing writes to the disk after FillDisk.
  EXPECT_EQ(c_->ExecIn(A, {"/usr/bin/cmp", on_b + "/" + kDisk + ".qcow2", DiskFile()}, &out), 0)
      << out;

  std::vector<Json::Value> ev = Events();
  bool synced = false;
  // Searches all events since the baseline, because the sync's event need not be the last one.
  for (size_t i = events; i < ev.size(); ++i) synced = synced || ev[i]["event"].asInt() == 18;
  EXPECT_TRUE(synced);
}

TEST_F(GuestReplica, TransferSendsTheSnapshotsFoundAndNamesTheMissing) {
  const std::string id = MakePlan();
  ASSERT_FALSE(id.empty());
  std::string snaps[2];
  for (auto& g : snaps) {
    Json::Value p;
    p["guest_id"] = kGuest;
    CallResult r = c_->Call(A, "ULVO.QXC.GuestSnap", 1, "create", p, Auth::kAdmin, 120);
    ASSERT_TRUE(r.success()) << r.raw;
    g = r.data()["gsnap_id"].asString();
  }
  // Newer than every snapshot B holds (older ones are refused first).
  const std::string missing = "01ffffff-0000-7000-8000-000000000009";
  const size_t events = Events().size();
  Json::Value t;
  t["protect_id"] = id;
  t["guest_id"] = kGuest;
  t["gsnap_ids"].append(snaps[0]);
  t["gsnap_ids"].append(snaps[1]);
  t["gsnap_ids"].append(missing);
  Json::Value v = RunCluster("transfer", t);
  // A transfer is not all or nothing: one missing snapshot makes the answer 1716, yet the two that
  // exist must still arrive on B, and only the missing id is listed.
  EXPECT_EQ(Code(v), 1716) << v << Log(A);
  Json::Value groups = v["error"]["errors"];
  ASSERT_EQ(groups.size(), 1u) << v;
  EXPECT_EQ(groups[0]["sync_fail_reason"].asString(), "Snapshots cannot be found");
  ASSERT_EQ(groups[0]["failed_gsnap_ids"].size(), 1u) << v;
  EXPECT_EQ(groups[0]["failed_gsnap_ids"][0].asString(), missing);
  for (const auto& g : snaps)
    EXPECT_EQ(SubvolUuid(SnapDir(B) + "/" + g, true), SubvolUuid(SnapDir(A) + "/" + g, false))
        << g;
  Json::Value listed = ListOn(B, id);
  for (const auto& g : snaps) {
    bool found = false;
    for (const auto& e : listed["gsnaps"]) found = found || e["gsnap_id"].asString() == g;
    EXPECT_TRUE(found) << g << listed;
  }
  std::vector<Json::Value> ev = Events();
  // Makes sure that the last event is one sent since the baseline before its number is read.
  ASSERT_GT(ev.size(), events);
  EXPECT_EQ(ev.back()["event"].asInt(), 21);
}

TEST_F(GuestReplica, ASyncFailsWhileTheReceiverOfBIsStopped) {
  const std::string id = MakePlan();
  ASSERT_FALSE(id.empty());
  // The plan may already have copies on B, so the later counts are relative to this one.
  const int copies = ListOn(B, id)["count"].asInt();
  Json::Value p;
  p["protect_id"] = id;
  p["guest_id"] = kGuest;
  p["desc"] = "sync";
  ASSERT_TRUE(StopReceiver());
  Json::Value v = RunCluster("sync", p);
  // The receiver is started again before the answer is checked, and the result is asserted only
  // later, so a failed check does not leave B without a receiver.
  const bool restarted = StartReceiver();
  EXPECT_EQ(Code(v), 1701) << v;
  EXPECT_EQ(v["error"]["errors"]["sync_fail_reason"].asString(),
            "Connection failed. Please check the network connection")
      << v;
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, id)[K::status].asInt(), 1);
  ASSERT_TRUE(restarted);
  // The failed send claimed B's receive token before it found no receiver;
  // the token stays claimed until it expires (3 s in this fixture).
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  // With the receiver back the same sync goes through.
  v = RunCluster("sync", p);
  EXPECT_TRUE(v["success"].asBool()) << v << Log(A);
  // One more than at the start, not two: the failed sync left no copy on B.
  EXPECT_EQ(ListOn(B, id)["count"].asInt(), copies + 1);

  // A scheduled sync of a plan that does not notify for schedules: the
  // snapshot arrives and no event 18 is sent.
  const size_t events = Events().size();
  Json::Value s = p;
  s["sched_trigger"] = true;
  s["is_take_snap"] = true;
  CallResult r = R("sched_sync", s);
  EXPECT_TRUE(r.success()) << r.raw << Log(A);
  EXPECT_EQ(ListOn(B, id)["count"].asInt(), copies + 2);
  const std::vector<Json::Value> ev = Events();
  for (size_t i = events; i < ev.size(); ++i) EXPECT_NE(ev[i]["event"].asInt(), 18) << ev[i];
}

// Last: the stopped send leaves B's receive token claimed for a moment.
TEST_F(GuestReplica, ASyncStoppedByTvreplicaStop) {
  const std::string id = MakePlan();
  ASSERT_FALSE(id.empty());
  const std::string replica = Get(DB::DashCate::GuestReplica, id)["replica_id"].asString();
  ASSERT_FALSE(replica.empty());
  // 32 MiB of new data through a link of 16 Mbit/s: about 16 s of sending.
  ASSERT_TRUE(FillDisk(32 << 20, 11));
  // The slow link keeps the send running long enough for the stop to meet it: 32 MiB are about 268
  // million bits, which take some 16 s at 16 Mbit/s. At full speed the sync could end before the
  // first stop.
  ASSERT_EQ(c_->ExecIn(A, {"/usr/sbin/tc", "qdisc", "add", "dev", "eth0", "root", "tbf", "rate",
                           "16mbit", "burst", "32kb", "latency", "2s"}),
            0);
  CallResult answer;
  // FrontSync blocks until the sync ends, so it needs its own thread. The answer may be read only
  // after join, and nothing before the join may leave the test, since destroying a joinable thread
  // ends the program.
  std::thread sync([&] { answer = FrontSync(id); });
  bool stopped = false;
  // A stop that comes before the send has begun does not give result 0, so it is repeated every
  // 200 ms, up to 300 times or at least a minute.
  for (int i = 0; i < 300 && !stopped; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string out;
    c_->ExecIn(A, {TVREPLICA_BIN, "stop", replica}, &out);
    Json::Value r;
    // Parsing starts at the last brace, which skips any text printed before the JSON. With no
    // brace rfind gives npos; the minimum turns that into the length, so substr returns an empty
    // string instead of throwing.
    stopped = talvenor::JsonParse(out.substr(std::min(out.size(), out.rfind('{'))), &r) &&
              r.isObject() && r["result"].isInt() && r["result"].asInt() == 0;
  }
  sync.join();
  // The limit comes off only after the sync has ended, and before any check, so later traffic from
  // A is not slowed down.
  c_->ExecIn(A, {"/usr/sbin/tc", "qdisc", "del", "dev", "eth0", "root"});
  EXPECT_TRUE(FillDisk(4 << 20, 1));
  EXPECT_TRUE(stopped);
  // Fits the cluster's 1721 for a stop by the user. It is logged as a stop and not as a failure,
  // and the plan stays normal, so it can be synced again.
  EXPECT_EQ(answer.error_code(), 1921) << answer.raw << Log(A);
  EXPECT_TRUE(Logged(3,
                     "The replication task of virtual machine [vm1] to destination [repo-b] has "
                     "been stopped manually."));
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, id)[K::status].asInt(), 1);
}

}  // namespace
