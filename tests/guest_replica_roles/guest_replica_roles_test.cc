// Switchover, failover and reprotect bodies and the DR site's configuration
// handlers (cfg_sync, cfg_switch, cfg_failover) on the replication fixture's
// hosts A and B: real etcd, real files in the repositories' folders, real
// guest snapshots on btrfs, HTTP between the hosts.
#include "replica_fixture.h"

#include "GuestReplica/replication.h"
#include "drgroup/replica_roles.h"
#include "guestlib/records/dr_vdisk.h"
#include "guestlib/instance/guest_instance.h"
#include "sitelink/node_db.h"
#include "replica/replica_conf_db.h"

namespace replica_test {
namespace {

constexpr const char* kPlanId = "6f6f6f6f-1b2c-4c3d-8e4f-5a6b7c8d9e01";
// A guest that exists only in a protection's extra_info.
constexpr const char* kGuest3 = "7e1a2b3c-4d5e-4f60-8172-839405a6b703";

class GuestReplicaRoles : public ReplicaFixture {
 protected:
  void SetUp() override {
    ReplicaFixture::SetUp();
    guest_ = Get(DB::DashCate::Guest, kGuest);
    disk_ = Get(DB::DashCate::vDisk, kDisk);
    ASSERT_TRUE(guest_.isObject()) << guest_;
  }
  // Puts back the records the tests change.
  void TearDown() override {
    Put(DB::DashCate::Guest, kGuest, K::object, guest_);
    Put(DB::DashCate::vDisk, kDisk, K::object, disk_);
    c_->RunIn(A, [] {
      UlvoQXC::DrTargetsRemove(kGuest, "");
      DB::Dashboard(DB::DashCate::Guest, kGuest3).RmDirForce();
      return 0;
    });
    ReplicaFixture::TearDown();
  }
  static CallResult On(int host, const std::string& method, const Json::Value& p) {
    return c_->Call(host, kReplica, 1, method, p, Auth::kAdmin, 120);
  }
  // The three local configuration files of kGuest on B's repository kRepoB.
  static std::vector<std::string> ConfFiles() {
    const std::string dir =
        c_->host(B).root + "/volume1/@talvenor/" + kRepoB + "/guests/" + kGuest;
    return {dir + ".json", dir + ".vdisks.json", dir + ".vnics.json"};
  }
  static int ConfFilesPresent() {
    int n = 0;
    for (const auto& f : ConfFiles()) n += fs::exists(f) ? 1 : 0;
    return n;
  }
  static Json::Value ReadJson(const std::string& path) {
    Json::Value v;
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    talvenor::JsonParse(ss.str(), &v);
    return v;
  }
  static Json::Value Fault(const char* name, int result) {
    Json::Value f;
    f[name]["after"] = 0;
    f[name]["result"] = result;
    return f;
  }
  // Binds the plan: schedules of both kinds, the snapshot plan's retention.
  static void BindPolicies(const std::string& plan) {
    ASSERT_EQ(0, c_->RunIn(A, [&] {
      return UlvoQXC::ProtectSnapPolicySet(plan, sched_, sched_, retention_,
                                           UlvoQXC::kPolicyIdNotSet);
    }));
  }
  static Json::Value Policies(const std::string& plan) {
    Json::Value ids;
    c_->RunInJson(
        A,
        [&] {
          Json::Value out(Json::arrayValue);
          for (const char* kind : {K::snap_plans, K::replica_plans})
            for (int f : {UlvoQXC::kSnapPolicySched, UlvoQXC::kSnapPolicyRetention}) {
              std::string id;
              UlvoQXC::ProtectSnapPolicyIdGet(plan, kind, f, id);
              out.append(id);
            }
          return out;
        },
        &ids);
    return ids;
  }
  // Marks kGuest's disk as replicated to kRepoB: the map {uuid: copy}.
  static Json::Value ProtectDisks() {
    Json::Value map;
    EXPECT_TRUE(c_->RunInJson(
        A,
        [] {
          Json::Value m(Json::objectValue);
          if (UlvoQXC::DrTargetsProtect(kGuest, kRepoB, m) != 0) return Json::Value();
          return m;
        },
        &map));
    EXPECT_EQ(map.size(), 1u) << map;
    return map;
  }
  // A real snapshot of kGuest on A whose copy on B is `copy`, recorded as
  // one disk pair: `target` (a target of A) replicated with `peer`.
  static std::string SnapshotWithCopy(const std::string& copy, const std::string& target,
                                      const std::string& peer) {
    Json::Value out;
    c_->RunInJson(
        A,
        [&] {
          UlvoQXC::GuestSnapCreate op(kGuest, UlvoQXC::kKeyGuest, {}, false);
          if (!op.Run()) return Json::Value();
          Json::Value t;
          t["host_id"] = c_->host(B).host_id;
          t["gsnap_id"] = copy;
          t["protect_id"] = kPlanId;
          t["target_id"] = target;
          t["peer_target_id"] = peer;
          if (UlvoDRGroup::TargetReplicaAdd(op.GsnapId(), t) != 0) return Json::Value();
          return Json::Value(op.GsnapId());
        },
        &out);
    return out.asString();
  }
  // Waits for a task of host i: its final status view.
  static Json::Value WaitOn(int host, const CallResult& started) {
    EXPECT_TRUE(started.success()) << started.raw;
    Json::Value p;
    p["task_id"] = started.data()["task_id"];
    for (int i = 0; i < 3000; ++i) {
      CallResult r = c_->Call(host, "ULVO.API.Task", 1, "status", p);
      if (!r.success()) return r.body;
      if (r.data()["finished"].asBool()) return r.data();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Json::Value();
  }
  // Host i's row of the engine replica `id` in its replica table
  // (snap_replica.db); null when there is none.
  static Json::Value ReplicaRow(int host, const std::string& id) {
    Json::Value row;
    c_->RunInJson(
        host,
        [&] {
          Json::Value r;
          if (!UlvoBtrfsReplica::ReplicaConfDB().Get(id, r)) return Json::Value();
          return r;
        },
        &row);
    return row;
  }
  // The notifications of A after the first `from`.
  static std::vector<Json::Value> EventsSince(size_t from) {
    std::vector<Json::Value> all = Events();
    return std::vector<Json::Value>(all.begin() + std::min(from, all.size()), all.end());
  }

  Json::Value guest_, disk_;
};

TEST_F(GuestReplicaRoles, CfgSyncWritesTheDrCopyAndRemovesItAgain) {
  PutReplicationPlan(kPlanId);
  Json::Value p;
  p["protect_id"] = kPlanId;
  p["dr_repo_id"] = kRepoB;
  CallResult r = On(B, "cfg_sync", p);
  ASSERT_TRUE(r.success()) << r.raw << Log(B);
  ASSERT_EQ(ConfFilesPresent(), 3);
  Json::Value conf = ReadJson(ConfFiles()[0]);
  EXPECT_EQ(conf[K::repository_id].asString(), kRepoB) << conf;
  EXPECT_EQ(conf[K::name].asString(), "vm1");
  EXPECT_EQ(ReadJson(ConfFiles()[1])[0]["vdisk_id"].asString(), kDisk);

  // The copy is marked as such in its own configuration.
  ASSERT_EQ(0, c_->RunIn(B, [] { return UlvoQXCWebAPI::MarkDrGuestLocalConf("/volume1", kGuest); }));
  conf = ReadJson(ConfFiles()[0]);
  EXPECT_EQ(conf[K::name].asString(), "Replication of vm1");
  EXPECT_EQ(conf[K::desc].asString(), "Data of vm1 in replication destination");

  // A failed write removes the three configuration files and nothing else
  // of the guest's home.
  const std::string keep = c_->host(B).root + "/volume1/@talvenor/" + kRepoB + "/keep.qcow2";
  std::ofstream(keep) << "data";
  Faults(B, Fault("RepoVnicLocalConfSyncInLocal", -5));
  r = On(B, "cfg_sync", p);
  EXPECT_EQ(r.error_code(), 706) << r.raw;
  EXPECT_EQ(ConfFilesPresent(), 0);
  EXPECT_TRUE(fs::exists(keep));
  ClearFaults();

  // Rollback of the copy of a guest living elsewhere: the files go.
  ASSERT_TRUE(On(B, "cfg_sync", p).success());
  ASSERT_EQ(ConfFilesPresent(), 3);
  p["is_rollback"] = true;
  r = On(B, "cfg_sync", p);
  EXPECT_TRUE(r.success()) << r.raw << Log(B);
  EXPECT_EQ(ConfFilesPresent(), 0);

  // A clean-up that fails is answered as a failure, after the rest went.
  p["is_rollback"] = false;
  ASSERT_TRUE(On(B, "cfg_sync", p).success());
  p["is_rollback"] = true;
  Faults(B, Fault("CleanVdiskAndPlan", -5));
  r = On(B, "cfg_sync", p);
  EXPECT_EQ(r.error_code(), 500) << r.raw;
  EXPECT_EQ(ConfFilesPresent(), 0);
  ClearFaults();

  // A guest that lives on the DR repository loses nothing.
  p["is_rollback"] = false;
  ASSERT_TRUE(On(B, "cfg_sync", p).success());
  Json::Value moved = guest_;
  moved[K::repository_id] = kRepoB;
  ASSERT_TRUE(Put(DB::DashCate::Guest, kGuest, K::object, moved));
  p["is_rollback"] = true;
  r = On(B, "cfg_sync", p);
  EXPECT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(ConfFilesPresent(), 3);
  ASSERT_TRUE(Put(DB::DashCate::Guest, kGuest, K::object, guest_));

  // A protection that names no guest: nothing is touched.
  p["protect_id"] = "6f6f6f6f-1b2c-4c3d-8e4f-5a6b7c8d9e99";
  r = On(B, "cfg_sync", p);
  EXPECT_EQ(r.error_code(), 500) << r.raw;
  EXPECT_EQ(ConfFilesPresent(), 3);
  EXPECT_NE(Log(B).find("Failed to prepare data"), std::string::npos);
  fs::remove(keep);
  for (const auto& f : ConfFiles()) fs::remove(f);
}

TEST_F(GuestReplicaRoles, CfgSwitchTurnsGuestDisksPlanAndPoliciesAround) {
  PutReplicationPlan(kPlanId);
  Json::Value map = ProtectDisks();
  ASSERT_EQ(map.size(), 1u);
  const std::string uuid = map.getMemberNames()[0];
  const std::string copy = map[uuid].asString();
  Json::Value plan = Get(DB::DashCate::GuestReplica, kPlanId);
  plan[K::dr_target_map] = map;
  ASSERT_TRUE(Put(DB::DashCate::GuestReplica, kPlanId, K::object, plan));
  BindPolicies(kPlanId);

  Json::Value p;
  p["protect_id"] = kPlanId;
  p["guest_id"] = kGuest;
  // No login toward the former main host: nothing is changed.
  const Json::Value unswitched = Get(DB::DashCate::GuestReplica, kPlanId);
  Faults(B, Fault("ReplicaTask::NodeCredential", 1));
  CallResult r = On(B, "cfg_switch", p);
  ClearFaults();
  EXPECT_EQ(r.error_code(), 500) << r.raw;
  EXPECT_EQ(Get(DB::DashCate::Guest, kGuest), guest_);
  EXPECT_EQ(Get(DB::DashCate::vDisk, kDisk)[K::repository_id].asString(), kRepoA);
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, kPlanId), unswitched);

  r = On(B, "cfg_switch", p);
  ASSERT_TRUE(r.success()) << r.raw << Log(B);
  EXPECT_EQ(Get(DB::DashCate::Guest, kGuest)[K::repository_id].asString(), kRepoB);
  Json::Value disk = Get(DB::DashCate::vDisk, kDisk);
  EXPECT_EQ(disk[K::repository_id].asString(), kRepoB) << disk;
  EXPECT_EQ(disk[K::uuid].asString(), copy) << disk;
  plan = Get(DB::DashCate::GuestReplica, kPlanId);
  EXPECT_EQ(plan[K::dr_repo_id].asString(), kRepoA) << plan;
  EXPECT_EQ(plan[K::dr_host_id].asString(), c_->host(A).host_id);
  Json::Value inverted;
  inverted[copy] = uuid;
  EXPECT_EQ(plan[K::dr_target_map], inverted) << plan;
  // Schedules cleared, retentions exchanged.
  EXPECT_EQ(talvenor::JsonToString(Policies(kPlanId)),
            "[\"id_not_set\",\"id_not_set\",\"id_not_set\",\"" + retention_ + "\"]");

  // A plan record that cannot be read changes nothing.
  p["protect_id"] = "6f6f6f6f-1b2c-4c3d-8e4f-5a6b7c8d9e98";
  r = On(B, "cfg_switch", p);
  EXPECT_EQ(r.error_code(), 500) << r.raw;
  p["protect_id"] = "not-a-uuid";
  EXPECT_EQ(On(B, "cfg_switch", p).error_code(), 402);
}

TEST_F(GuestReplicaRoles, CfgFailoverWithoutExtraInfoRepointsGuestAndDisks) {
  PutReplicationPlan(kPlanId);
  Json::Value map = ProtectDisks();
  ASSERT_EQ(map.size(), 1u);
  const std::string uuid = map.getMemberNames()[0];
  const std::string copy = map[uuid].asString();
  const std::string copy_snap = "019c0000-0000-7000-8000-0000000000c1";
  // As the DR site records it: its copy replicated with the guest's disk.
  const std::string gsnap = SnapshotWithCopy(copy_snap, copy, uuid);
  ASSERT_FALSE(gsnap.empty()) << Log(A);

  Json::Value p;
  p["protect_id"] = kPlanId;
  p["guest_id"] = kGuest;
  p["gsnap_id"] = gsnap;
  CallResult r = On(A, "cfg_failover", p);
  ASSERT_TRUE(r.success()) << r.raw << Log(A);
  Json::Value guest = Get(DB::DashCate::Guest, kGuest);
  EXPECT_EQ(guest[K::repository_id].asString(), kRepoB);
  EXPECT_EQ(guest[K::name].asString(), "vm1");
  // The guest now runs where its repository is.
  EXPECT_EQ(guest[K::host_id].asString(), c_->host(B).host_id);
  Json::Value disk = Get(DB::DashCate::vDisk, kDisk);
  EXPECT_EQ(disk[K::repository_id].asString(), kRepoB);
  EXPECT_EQ(disk[K::uuid].asString(), copy);
  Json::Value plan = Get(DB::DashCate::GuestReplica, kPlanId);
  EXPECT_EQ(plan[K::dr_repo_id].asString(), kRepoA);
  EXPECT_EQ(plan[K::dr_host_id].asString(), c_->host(A).host_id);
  // The disk now is the copy; its pair is the former disk.
  Json::Value expect;
  expect[copy] = uuid;
  EXPECT_EQ(plan[K::dr_target_map], expect) << plan;
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, kPlanId, K::extra_info), Json::Value("absent"));

  // A snapshot this host does not know: the map cannot be built.
  p["gsnap_id"] = "019c0000-0000-7000-8000-0000000000c2";
  r = On(A, "cfg_failover", p);
  EXPECT_EQ(r.error_code(), 500) << r.raw;
  EXPECT_NE(Log(A).find("Failed to get target replica list of gsnap"), std::string::npos);
  c_->RunIn(A, [] { return UlvoQXC::DeleteGroupSnapshots(kGuest) ? 0 : 1; });
}

TEST_F(GuestReplicaRoles, CfgFailoverRestoresTheGuestFromExtraInfo) {
  // The main site is gone with its records: kGuest3 lives only in the
  // protection's extra_info, under a name kGuest2 already has.
  Json::Value plan;
  plan[K::guest_id] = kGuest3;
  plan[K::dr_repo_id] = kRepoB;
  plan[K::status] = 3;
  plan[K::dr_host_id] = c_->host(B).host_id;
  ASSERT_TRUE(Put(DB::DashCate::GuestReplica, kPlanId, K::object, plan));
  Json::Value extra;
  extra[K::guest][K::guest_id] = kGuest3;
  extra[K::guest][K::name] = "vm2";
  extra[K::guest][K::repository_id] = kRepoA;
  extra[K::guest][K::host_id] = c_->host(A).host_id;
  extra[K::repository] = Get(DB::DashCate::Repository, kRepoA);
  extra[K::serial_number] = "TVSERIAL03";
  extra[K::dr_repo_name] = "repo-b";
  ASSERT_TRUE(Put(DB::DashCate::GuestReplica, kPlanId, K::extra_info, extra));
  // The snapshot's map comes from a snapshot of this host.
  const std::string gsnap = SnapshotWithCopy("019c0000-0000-7000-8000-0000000000c3",
                                             "019c0000-0000-7000-8000-0000000000d1",
                                             "019c0000-0000-7000-8000-0000000000d2");
  ASSERT_FALSE(gsnap.empty()) << Log(A);

  Json::Value p;
  p["protect_id"] = kPlanId;
  p["guest_id"] = kGuest3;
  p["gsnap_id"] = gsnap;
  CallResult r = On(A, "cfg_failover", p);
  ASSERT_TRUE(r.success()) << r.raw << Log(A);
  Json::Value g = Get(DB::DashCate::Guest, kGuest3);
  EXPECT_EQ(g[K::name].asString(), "vm2 (1)") << g;
  EXPECT_EQ(g[K::host_id].asString(), c_->host(B).host_id);
  EXPECT_EQ(g[K::repository_id].asString(), kRepoB);
  EXPECT_EQ(g[K::serial_number].asString(), "TVSERIAL03");
  Json::Value e = Get(DB::DashCate::GuestReplica, kPlanId, K::extra_info);
  EXPECT_EQ(e[K::dst_vol].asString(), "/volume1") << e;
  EXPECT_EQ(e[K::dr_repo_name].asString(), "repo-a");
  plan = Get(DB::DashCate::GuestReplica, kPlanId);
  EXPECT_EQ(plan[K::dr_repo_id].asString(), kRepoA);
  EXPECT_EQ(plan[K::dr_host_id].asString(), c_->host(A).host_id);

  // The guest exists now: its name from extra_info is kept as it is.
  extra[K::guest][K::name] = "vm1";
  ASSERT_TRUE(Put(DB::DashCate::GuestReplica, kPlanId, K::extra_info, extra));
  ASSERT_TRUE(On(A, "cfg_failover", p).success());
  EXPECT_EQ(Get(DB::DashCate::Guest, kGuest3)[K::name].asString(), "vm1");

  // extra_info without the repository is refused before anything is written.
  extra.removeMember(K::repository);
  extra[K::guest][K::name] = "vm9";
  ASSERT_TRUE(Put(DB::DashCate::GuestReplica, kPlanId, K::extra_info, extra));
  r = On(A, "cfg_failover", p);
  EXPECT_EQ(r.error_code(), 500) << r.raw;
  EXPECT_EQ(Get(DB::DashCate::Guest, kGuest3)[K::name].asString(), "vm1");
  EXPECT_NE(Log(A).find("is in wrong format"), std::string::npos);
  c_->RunIn(A, [] { return UlvoQXC::DeleteGroupSnapshots(kGuest) ? 0 : 1; });
}

TEST_F(GuestReplicaRoles, FailedActionsAnswerTheirCodeWithOneEvent) {
  // Switchover of a running guest: the action refuses, one failure event.
  PutReplicationPlan(kPlanId);
  Json::Value running = guest_;
  running[K::state] = 1;
  ASSERT_TRUE(Put(DB::DashCate::Guest, kGuest, K::object, running));
  size_t before = Events().size();
  Json::Value p;
  p["protect_id"] = kPlanId;
  p["guest_id"] = kGuest;
  Json::Value v = RunCluster("switchover", p);
  EXPECT_EQ(Code(v), 1704) << v;
  std::vector<Json::Value> ev = EventsSince(before);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["event"].asInt(), 23);
  EXPECT_EQ(ev[0]["params"]["%VM_NAME%"].asString(), "vm1");
  EXPECT_EQ(ev[0]["params"]["%REPO_NAME%"].asString(), "repo-b");
  ASSERT_TRUE(Put(DB::DashCate::Guest, kGuest, K::object, guest_));

  // Failover to a snapshot this host does not hold: names from extra_info
  // when it has both of them.
  Json::Value extra;
  extra[K::guest][K::name] = "kept-name";
  extra[K::dr_repo_name] = "kept-repo";
  ASSERT_TRUE(Put(DB::DashCate::GuestReplica, kPlanId, K::extra_info, extra));
  p["gsnap_id"] = "019c0000-0000-7000-8000-0000000000d1";
  p["is_forced"] = false;
  before = Events().size();
  v = RunCluster("failover", p);
  EXPECT_EQ(Code(v), 1705) << v;
  ev = EventsSince(before);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["event"].asInt(), 25);
  EXPECT_EQ(ev[0]["params"]["%VM_NAME%"].asString(), "kept-name");
  EXPECT_EQ(ev[0]["params"]["%DST_REPO_NAME%"].asString(), "kept-repo");
  // Only one of the two: both names come from the records.
  extra.removeMember(K::dr_repo_name);
  ASSERT_TRUE(Put(DB::DashCate::GuestReplica, kPlanId, K::extra_info, extra));
  before = Events().size();
  v = RunCluster("failover", p);
  EXPECT_EQ(Code(v), 1705) << v;
  ev = EventsSince(before);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["params"]["%VM_NAME%"].asString(), "vm1");
  EXPECT_EQ(ev[0]["params"]["%DST_REPO_NAME%"].asString(), "repo-b");

  // A bad snapshot id never starts a task.
  p["gsnap_id"] = "";
  EXPECT_EQ(R("failover", p).error_code(), 402);
}

TEST_F(GuestReplicaRoles, ReprotectNeedsTheNewMainSitesNameThenMakesThePlanNormal) {
  PutReplicationPlan(kPlanId, 3);
  Json::Value host = Get(DB::DashCate::Host, c_->host(A).host_id);
  ASSERT_TRUE(host.isObject()) << host;
  Json::Value nameless = host;
  nameless.removeMember(K::hostname);
  ASSERT_TRUE(Put(DB::DashCate::Host, c_->host(A).host_id, K::object, nameless));
  Json::Value p;
  p["protect_id"] = kPlanId;
  p["guest_id"] = kGuest;
  p["new_main_site"] = c_->host(A).host_id;
  size_t before = Events().size();
  Json::Value v = RunCluster("reprotect", p);
  EXPECT_EQ(Code(v), 500) << v;
  EXPECT_TRUE(EventsSince(before).empty());

  Json::Value named = host;
  named[K::hostname] = "host-a";
  ASSERT_TRUE(Put(DB::DashCate::Host, c_->host(A).host_id, K::object, named));
  v = RunCluster("reprotect", p);
  ASSERT_TRUE(Put(DB::DashCate::Host, c_->host(A).host_id, K::object, host));
  EXPECT_TRUE(v["success"].asBool()) << v << Log(A);
  std::vector<Json::Value> ev = EventsSince(before);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["event"].asInt(), 26);
  EXPECT_EQ(ev[0]["params"]["%VM_NAME%"].asString(), "vm1");
  EXPECT_EQ(ev[0]["params"]["%HOST_NAME%"].asString(), "host-a");
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, kPlanId)[K::status].asInt(), 1);
  Json::Value report = Get(DB::DashCate::GuestReplica, kPlanId, "op_report");
  EXPECT_EQ(report[K::op_status].asString(), "reprotect") << report;
}

TEST_F(GuestReplicaRoles, SwitchoverSendsTheLastChangeAndTurnsThePlanAround) {
  const std::string id = MakePlan();
  ASSERT_FALSE(id.empty());
  const std::string replica = Get(DB::DashCate::GuestReplica, id)["replica_id"].asString();
  const Json::Value pairs = Get(DB::DashCate::GuestReplica, id)[K::dr_target_map];
  ASSERT_EQ(pairs.size(), 1u) << pairs;
  const std::string disk_uuid = pairs.getMemberNames()[0];
  Json::Value p;
  p["protect_id"] = id;
  p["guest_id"] = kGuest;
  Json::Value v = RunCluster("sync", p);
  ASSERT_TRUE(v["success"].asBool()) << v << Log(A) << Log(B);
  // The sync kept the guest for the DR site and wrote its configuration
  // there.
  Json::Value extra = Get(DB::DashCate::GuestReplica, id, K::extra_info);
  EXPECT_EQ(extra[K::guest][K::guest_id].asString(), kGuest) << extra;
  EXPECT_EQ(extra[K::repository][K::name].asString(), "repo-a") << extra;
  EXPECT_EQ(ConfFilesPresent(), 3);

  const int copies = ListOn(B, id)["count"].asInt();
  // Each half names its own folder first: A sends, B receives.
  const Json::Value row_a = ReplicaRow(A, replica), row_b = ReplicaRow(B, replica);
  ASSERT_TRUE(row_a.isObject() && row_b.isObject()) << row_a << row_b;
  EXPECT_EQ(row_a["direction"].asString(), "2") << row_a;
  EXPECT_EQ(row_b["direction"].asString(), "1") << row_b;
  EXPECT_EQ(row_a["src_path"], row_b["dst_path"]) << row_a << row_b;
  EXPECT_EQ(row_b["src_path"], row_a["dst_path"]) << row_a << row_b;
  EXPECT_NE(row_a["src_path"], row_a["dst_path"]) << row_a;
  // A change after the last sync goes over with the switchover.
  ASSERT_TRUE(FillDisk(4 << 20, 11));
  const size_t before = Events().size();
  v = RunCluster("switchover", p);
  ASSERT_TRUE(v["success"].asBool()) << v << Log(A) << Log(B);
  Json::Value list = ListOn(B, id);
  ASSERT_EQ(list["count"].asInt(), copies + 1) << list;
  const std::string last = list["gsnaps"][copies]["gsnap_id"].asString();
  std::string out;
  EXPECT_EQ(c_->ExecIn(A, {"/usr/bin/cmp", SnapDir(B) + "/" + last + "/" + kDisk + ".qcow2",
                           DiskFile()},
                       &out),
            0)
      << out;
  EXPECT_EQ(Get(DB::DashCate::Guest, kGuest)[K::repository_id].asString(), kRepoB);
  // The guest runs on the DR repository's host from now on.
  EXPECT_EQ(Get(DB::DashCate::Guest, kGuest)[K::host_id].asString(), c_->host(B).host_id);
  // The disk is now B's copy, made from the last snapshot.
  EXPECT_EQ(Get(DB::DashCate::vDisk, kDisk)[K::repository_id].asString(), kRepoB);
  const std::string on_b =
      c_->host(B).root + "/volume1/@talvenor/" + kRepoB + "/" + kDisk + ".qcow2";
  EXPECT_EQ(c_->ExecIn(A, {"/usr/bin/cmp", on_b, DiskFile()}, &out), 0) << out;
  Json::Value plan = Get(DB::DashCate::GuestReplica, id);
  EXPECT_EQ(plan[K::dr_repo_id].asString(), kRepoA) << plan;
  EXPECT_EQ(plan[K::dr_host_id].asString(), c_->host(A).host_id);
  // The disk's storage is its former copy, paired with the former disk.
  const std::string copy_target = pairs[disk_uuid].asString();
  EXPECT_EQ(Get(DB::DashCate::vDisk, kDisk)[K::uuid].asString(), copy_target);
  Json::Value turned;
  turned[copy_target] = disk_uuid;
  EXPECT_EQ(plan[K::dr_target_map], turned) << plan;
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, id, "op_report")[K::op_status].asString(),
            "switchover");
  std::vector<Json::Value> ev = EventsSince(before);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back()["event"].asInt(), 22);
  EXPECT_EQ(ev.back()["params"]["%VM_NAME%"].asString(), "vm1");
  EXPECT_EQ(ev.back()["params"]["%REPO_NAME%"].asString(), "repo-b");
  // A's half of the engine replica now receives.
  Json::Value dir;
  c_->RunInJson(
      A,
      [&] {
        UlvoBtrfsReplica::ReplicaConf conf;
        if (UlvoBtrfsReplica::ReplicaConf::Get(replica, conf) != 0) return Json::Value();
        return Json::Value(conf.direction);
      },
      &dir);
  EXPECT_EQ(dir.asInt(), UlvoBtrfsReplica::kDirReceiver);
  // Both hosts' rows turned around: A receives, B sends. Only the
  // directions changed: each row still names its own host's folder as
  // src_path and the other's as dst_path.
  Json::Value turned_a = row_a, turned_b = row_b;
  turned_a["direction"] = row_b["direction"];
  turned_b["direction"] = row_a["direction"];
  Json::Value now_a = ReplicaRow(A, replica), now_b = ReplicaRow(B, replica);
  // The token and plan status belong to the sends.
  for (auto* row : {&turned_a, &turned_b, &now_a, &now_b})
    for (const char* k : {"token", "plan_status"}) row->removeMember(k);
  EXPECT_EQ(now_a, turned_a) << now_a;
  EXPECT_EQ(now_b, turned_b) << now_b;

  // The next sync, with no reprotect, runs on B where the guest now lives,
  // through the turned-around replica back to A, and sends only the change:
  // A's new copy is received on top of the switchover's snapshot, which A
  // holds as its own.
  ASSERT_TRUE(talvenor::testing::WriteRandomFile(on_b, 4 << 20, 13));
  ASSERT_TRUE(StartReceiver(A)) << c_->ServiceOutput(A);
  const int on_a_before = ListOn(A, id)["count"].asInt();
  v = WaitOn(B, On(B, "sync", p));
  ASSERT_TRUE(v["success"].asBool()) << v << Log(B) << Log(A);
  {
    Json::Value on_a = ListOn(A, id);
    ASSERT_EQ(on_a["count"].asInt(), on_a_before + 1) << on_a;
    const std::string copy_on_a =
        SnapDir(A) + "/" + on_a["gsnaps"][on_a_before]["gsnap_id"].asString();
    EXPECT_EQ(c_->ExecIn(A, {"/usr/bin/cmp", copy_on_a + "/" + kDisk + ".qcow2", on_b}, &out), 0)
        << out;
    talvenor::btrfs::SubvolInfo info;
    std::string error;
    ASSERT_TRUE(talvenor::btrfs::GetSubvolInfo(copy_on_a, &info, &error)) << error;
    EXPECT_EQ(talvenor::btrfs::UuidText(info.parent_uuid), SubvolUuid(SnapDir(A) + "/" + last, false))
        << copy_on_a;
  }
  // B's login to A's node, made by the switchover, is kept when asked for
  // again: no second credential.
  auto logins_on_b = [&] {
    Json::Value n;
    c_->RunInJson(
        B,
        [&] {
          std::vector<UlvoDRNode::DRNode> creds;
          UlvoDRNode::DRNodeDB::ListCred(row_b["dstnodeid"].asString(), creds,
                                         UlvoDRNode::DRNodeDB::NODE_CRED);
          return Json::Value(static_cast<int>(creds.size()));
        },
        &n);
    return n.asInt();
  };
  const int logins = logins_on_b();
  EXPECT_GE(logins, 1);
  EXPECT_EQ(0, c_->RunIn(B, [&] {
    return UlvoQXC::ReplicaPeerLoginEnsure(replica, c_->host(A).host_id) ? 0 : 1;
  }));
  EXPECT_EQ(logins_on_b(), logins);

  // Reprotected from B: the plan gets an engine replica that sends from B.
  Json::Value host_b = Get(DB::DashCate::Host, c_->host(B).host_id);
  Json::Value named = host_b;
  named[K::hostname] = "host-b";
  ASSERT_TRUE(Put(DB::DashCate::Host, c_->host(B).host_id, K::object, named));
  Json::Value rp = p;
  rp["new_main_site"] = c_->host(B).host_id;
  v = WaitOn(B, On(B, "reprotect", rp));
  ASSERT_TRUE(Put(DB::DashCate::Host, c_->host(B).host_id, K::object, host_b));
  ASSERT_TRUE(v["success"].asBool()) << v << Log(B) << Log(A);
  plan = Get(DB::DashCate::GuestReplica, id);
  EXPECT_EQ(plan[K::status].asInt(), 1) << plan;
  EXPECT_EQ(plan[K::dr_repo_id].asString(), kRepoA);
  const std::string back = plan["replica_id"].asString();
  EXPECT_NE(back, replica);
  c_->RunInJson(
      B,
      [&] {
        UlvoBtrfsReplica::ReplicaConf conf;
        if (UlvoBtrfsReplica::ReplicaConf::Get(back, conf) != 0) return Json::Value();
        return Json::Value(conf.direction);
      },
      &dir);
  EXPECT_EQ(dir.asInt(), UlvoBtrfsReplica::kDirSender);
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, id, "op_report")[K::op_status].asString(),
            "reprotect");

  // The turned-around map names B's disk and its copy on A: repair finds
  // the plan healthy and leaves it as it is.
  const Json::Value reprotected = Get(DB::DashCate::GuestReplica, id);
  Json::Value rq;
  rq["protect_id"] = id;
  CallResult r = On(A, "repair", rq);
  ASSERT_TRUE(r.success()) << r.raw << Log(A);
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, id), reprotected);
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, id, "op_report")[K::status].asString(), "finish");

  // The next sync runs from B back to A and sends only the change: A's new
  // copy is received on top of a snapshot A already holds.
  ASSERT_TRUE(talvenor::testing::WriteRandomFile(on_b, 4 << 20, 12));
  ASSERT_TRUE(StartReceiver(A)) << c_->ServiceOutput(A);
  v = WaitOn(B, On(B, "sync", p));
  ASSERT_TRUE(v["success"].asBool()) << v << Log(B) << Log(A);
  Json::Value on_a = ListOn(A, id);
  ASSERT_GE(on_a["count"].asInt(), 1) << on_a;
  const std::string newest =
      on_a["gsnaps"][on_a["count"].asInt() - 1]["gsnap_id"].asString();
  const std::string copy_on_a = SnapDir(A) + "/" + newest;
  EXPECT_EQ(c_->ExecIn(A, {"/usr/bin/cmp", copy_on_a + "/" + kDisk + ".qcow2", on_b}, &out), 0)
      << out;
  talvenor::btrfs::SubvolInfo info;
  std::string error;
  ASSERT_TRUE(talvenor::btrfs::GetSubvolInfo(copy_on_a, &info, &error)) << error;
  EXPECT_NE(talvenor::btrfs::UuidText(info.parent_uuid),
            "00000000-0000-0000-0000-000000000000");

  for (const auto& f : ConfFiles()) fs::remove(f);
}

TEST_F(GuestReplicaRoles, FailoverOnTheDrSiteBringsTheGuestUpFromItsCopy) {
  const std::string id = MakePlan();
  ASSERT_FALSE(id.empty());
  // The plan pairs the guest's disk with its DR copy.
  const Json::Value pairs = Get(DB::DashCate::GuestReplica, id)[K::dr_target_map];
  ASSERT_EQ(pairs.size(), 1u) << pairs;
  const std::string disk_uuid = pairs.getMemberNames()[0];
  Json::Value p;
  p["protect_id"] = id;
  p["guest_id"] = kGuest;
  Json::Value v = RunCluster("sync", p);
  ASSERT_TRUE(v["success"].asBool()) << v << Log(A) << Log(B);
  // B lists every copy of the guest; the newest is this sync's.
  Json::Value list = ListOn(B, id);
  ASSERT_GE(list["count"].asInt(), 1) << list;
  const std::string copy = list["gsnaps"][list["count"].asInt() - 1]["gsnap_id"].asString();
  // The main site is taken for gone: the plan shows status 3.
  Json::Value plan = Get(DB::DashCate::GuestReplica, id);
  plan[K::status] = 3;
  ASSERT_TRUE(Put(DB::DashCate::GuestReplica, id, K::object, plan));
  const std::string notify_b = c_->host(B).root + "/var/log/talvenor/cluster_notify.log";
  const size_t before = fs::exists(notify_b) ? fs::file_size(notify_b) : 0;

  p["gsnap_id"] = copy;
  p["is_forced"] = false;
  v = WaitOn(B, On(B, "failover", p));
  ASSERT_TRUE(v["success"].asBool()) << v << Log(B);
  Json::Value guest = Get(DB::DashCate::Guest, kGuest);
  EXPECT_EQ(guest[K::repository_id].asString(), kRepoB) << guest;
  EXPECT_EQ(guest[K::name].asString(), "vm1");
  EXPECT_EQ(guest[K::host_id].asString(), c_->host(B).host_id);
  EXPECT_EQ(Get(DB::DashCate::vDisk, kDisk)[K::repository_id].asString(), kRepoB);
  const std::string on_b =
      c_->host(B).root + "/volume1/@talvenor/" + kRepoB + "/" + kDisk + ".qcow2";
  std::string out;
  EXPECT_EQ(c_->ExecIn(B, {"/usr/bin/cmp", on_b, SnapDir(B) + "/" + copy + "/" + kDisk + ".qcow2"},
                       &out),
            0)
      << out;
  plan = Get(DB::DashCate::GuestReplica, id);
  EXPECT_EQ(plan[K::dr_repo_id].asString(), kRepoA) << plan;
  EXPECT_EQ(plan[K::dr_host_id].asString(), c_->host(A).host_id);
  // B's disk is now the copy, paired with the disk it copied.
  Json::Value turned;
  turned[pairs[disk_uuid].asString()] = disk_uuid;
  EXPECT_EQ(plan[K::dr_target_map], turned) << plan;
  Json::Value extra = Get(DB::DashCate::GuestReplica, id, K::extra_info);
  EXPECT_EQ(extra[K::dr_repo_name].asString(), "repo-a") << extra;
  EXPECT_EQ(extra[K::dst_vol].asString(), "/volume1");
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, id, "op_report")[K::op_status].asString(),
            "failover");
  // One success event on B, with the names kept for the DR site.
  std::ifstream in(notify_b);
  in.seekg(static_cast<std::streamoff>(before));
  std::vector<Json::Value> ev;
  std::string line;
  while (std::getline(in, line)) {
    Json::Value e;
    if (talvenor::JsonParse(line, &e)) ev.push_back(e);
  }
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["event"].asInt(), 24);
  EXPECT_EQ(ev[0]["params"]["%VM_NAME%"].asString(), "vm1");
  EXPECT_EQ(ev[0]["params"]["%DST_REPO_NAME%"].asString(), "repo-b");
  for (const auto& f : ConfFiles()) fs::remove(f);
}

// A plan just made is healthy: repair finds its disk pairs in place and
// changes neither the plan record nor the engine replica.
TEST_F(GuestReplicaRoles, RepairOfAFreshPlanLeavesItAlone) {
  const std::string id = MakePlan();
  ASSERT_FALSE(id.empty());
  const Json::Value before = Get(DB::DashCate::GuestReplica, id);
  ASSERT_EQ(before[K::dr_target_map].size(), 1u) << before;
  Json::Value p;
  p["protect_id"] = id;
  CallResult r = On(A, "repair", p);
  ASSERT_TRUE(r.success()) << r.raw << Log(A);
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, id), before);
  Json::Value report = Get(DB::DashCate::GuestReplica, id, "op_report");
  EXPECT_EQ(report[K::op_status].asString(), "reprotect") << report;
  EXPECT_EQ(report[K::status].asString(), "finish") << report;
  EXPECT_NE(Log(A).find("is healthy, skip re-protect step"), std::string::npos);
  for (const auto& f : ConfFiles()) fs::remove(f);
}

TEST_F(GuestReplicaRoles, ReprotectWithDataSyncSendsASnapshotAfterReprotection) {
  const std::string id = MakePlan();
  ASSERT_FALSE(id.empty());
  const std::string replica = Get(DB::DashCate::GuestReplica, id)["replica_id"].asString();
  Json::Value host_a = Get(DB::DashCate::Host, c_->host(A).host_id);
  Json::Value named = host_a;
  named[K::hostname] = "host-a";
  ASSERT_TRUE(Put(DB::DashCate::Host, c_->host(A).host_id, K::object, named));
  Json::Value p;
  p["protect_id"] = id;
  p["guest_id"] = kGuest;
  p["new_main_site"] = c_->host(A).host_id;
  p["is_data_sync"] = true;
  Json::Value v = RunCluster("reprotect", p);
  ASSERT_TRUE(Put(DB::DashCate::Host, c_->host(A).host_id, K::object, host_a));
  ASSERT_TRUE(v["success"].asBool()) << v << Log(A) << Log(B);
  Json::Value list = ListOn(B, id);
  ASSERT_GE(list["count"].asInt(), 1) << list;
  EXPECT_EQ(list["gsnaps"][list["count"].asInt() - 1]["desc"].asString(),
            "Snapshot after reprotection")
      << list;
  EXPECT_NE(Get(DB::DashCate::GuestReplica, id)["replica_id"].asString(), replica);
  for (const auto& f : ConfFiles()) fs::remove(f);
}

// While another process holds the plan's record lock, switchover, failover
// and reprotect each wait out the lock (60 s) and answer 403 having changed
// nothing. The three handlers answer with a task at once, so their tasks
// run side by side and the test waits for the lock once.
TEST_F(GuestReplicaRoles, ALockHeldElsewhereEndsEachRoleChangeWith403) {
  const std::string id = MakePlan();
  ASSERT_FALSE(id.empty());
  const std::string replica = Get(DB::DashCate::GuestReplica, id)["replica_id"].asString();
  auto state = [&] {
    Json::Value s;
    s["plan"] = Get(DB::DashCate::GuestReplica, id);
    s["op_report"] = Get(DB::DashCate::GuestReplica, id, "op_report");
    s["extra_info"] = Get(DB::DashCate::GuestReplica, id, K::extra_info);
    s["guest"] = Get(DB::DashCate::Guest, kGuest);
    s["row_a"] = ReplicaRow(A, replica);
    s["row_b"] = ReplicaRow(B, replica);
    return s;
  };
  const Json::Value before = state();
  ASSERT_TRUE(before["row_a"].isObject() && before["row_b"].isObject()) << before;
  const size_t events = Events().size();

  pid_t holder = HoldPlanLock(id, 80);
  ASSERT_GT(holder, 0);

  Json::Value p;
  p["protect_id"] = id;
  p["guest_id"] = kGuest;
  Json::Value fp = p;
  fp["gsnap_id"] = "019c0000-0000-7000-8000-0000000000d1";
  fp["is_forced"] = false;
  Json::Value rp = p;
  rp["new_main_site"] = c_->host(A).host_id;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::pair<const char*, CallResult>> started;
  for (const auto& [method, params] :
       {std::pair<const char*, Json::Value>{"switchover", p}, {"failover", fp}, {"reprotect", rp}})
    started.emplace_back(method, On(A, method, params));
  for (auto& [method, call] : started) {
    Json::Value v = WaitOn(A, call);
    EXPECT_EQ(Code(v), 403) << method << " " << v;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(59));
  kill(holder, SIGTERM);
  c_->WaitChild(holder);

  EXPECT_EQ(state(), before);
  EXPECT_EQ(Events().size(), events);
  // Each of the three logged its lock failure.
  const std::string log = Log(A), line = "Failed to lock replica on protection [" + id + "]";
  size_t logged = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++logged;
  EXPECT_EQ(logged, 3u);
  for (const auto& f : ConfFiles()) fs::remove(f);
}

// After a switchover the guest runs on the DR site: the DR site's front
// powers it on there, on B's copy of its disk, with B's QEMU.
TEST_F(GuestReplicaRoles, AfterSwitchoverTheDrSitesFrontPowersTheGuestOnThere) {
  // A disk image QEMU opens: an empty qcow2 in place of the random data.
  std::string out;
  ASSERT_EQ(c_->ExecIn(A, {"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", DiskFile(), "16M"},
                       &out),
            0)
      << out;
  const std::string id = MakePlan();
  ASSERT_FALSE(id.empty());
  Json::Value p;
  p["protect_id"] = id;
  p["guest_id"] = kGuest;
  Json::Value v = RunCluster("switchover", p);
  ASSERT_TRUE(v["success"].asBool()) << v << Log(A) << Log(B);
  EXPECT_EQ(Get(DB::DashCate::Guest, kGuest)[K::host_id].asString(), c_->host(B).host_id);

  Json::Value on;
  on["guest_id"] = kGuest;
  on["action"] = "poweron";
  CallResult r = c_->Call(B, "ULVO.Talvenor.Guest.Action", 1, "pwr_ctl", on, Auth::kAdmin, 180);
  EXPECT_TRUE(r.success()) << r.raw << Log(B);
  Json::Value pid;
  c_->RunInJson(B, [] { return Json::Value(UlvoQXC::vgInstPid(kGuest)); }, &pid);
  EXPECT_GT(pid.asInt(), 0) << Log(B);
  // Nothing of the guest runs on A.
  Json::Value pid_a;
  c_->RunInJson(A, [] { return Json::Value(UlvoQXC::vgInstPid(kGuest)); }, &pid_a);
  EXPECT_LE(pid_a.asInt(), 0);
  on["action"] = "poweroff";
  if (r.success()) {
    r = c_->Call(B, "ULVO.Talvenor.Guest.Action", 1, "pwr_ctl", on, Auth::kAdmin, 180);
    EXPECT_TRUE(r.success()) << r.raw;
  }
  for (const auto& f : ConfFiles()) fs::remove(f);
  ASSERT_TRUE(FillDisk(4 << 20, 1));
}

}  // namespace
}  // namespace replica_test
