// The front's guest snapshot API "ULVO.Talvenor.GuestProtect.Snap" on
// harness hosts A and B (real etcd, libvirtd, QEMU guests, btrfs volumes):
// create, queries, edit, delete, restore, clone and can_do through the
// cluster hosts, DR copies kept on B for a replication plan, the failure
// lines of the cluster log, the task limit of background starts, and the
// wait's one-hour bound on an injected clock.
#include <btrfsutil.h>
#include <sys/wait.h>

#include "Protection/GuestSnap.h"
#include "btrfsvol/btrfsvol.h"
#include "drgroup/drgroup.h"
#include "harness/front_fixture.h"
#include "move_fixture.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/store/validators.h"
#include "webapi/task_store.h"

namespace guest_move_test {
namespace {

constexpr const char* kFront = "ULVO.Talvenor.GuestProtect.Snap";
constexpr const char* kSnapApi = "ULVO.QXC.GuestSnap";
constexpr const char* kRepoB = "5d2e8f10-3c4a-4b6e-9f0a-2b3c4d5e6f70";
constexpr const char* kPlan = "8a7b6c5d-4e3f-4a1b-8c2d-3e4f5a6b7c8d";

// The one-hour bound and the relay of progress, without hosts.
TEST(GuestSnapWait, ProgressIsPublishedUpToAnHourAndStopsAfter) {
  int64_t now = 1000;
  TalvenorWebAPI::GuestSnapAPI::SetClock([&now] { return now; });
  ULVO::APIResponse response;
  Json::Value progress;
  progress["progress"] = 20;
  now = 1000 + 3600;
  EXPECT_EQ(TalvenorWebAPI::GuestSnapAPI::RelayProgress(true, 1000, &response, progress), 0);
  EXPECT_TRUE(response.IsSuccess());
  EXPECT_EQ(response.GetBody(), progress);
  progress["progress"] = 40;
  now = 1000 + 3601;
  EXPECT_EQ(TalvenorWebAPI::GuestSnapAPI::RelayProgress(true, 1000, &response, progress), 1710);
  EXPECT_EQ(response.GetBody()["progress"].asInt(), 20);  // not published
  // Without the bound (sync, transfer) a late value is still relayed.
  EXPECT_EQ(TalvenorWebAPI::GuestSnapAPI::RelayProgress(false, 1000, &response, progress), 0);
  EXPECT_EQ(response.GetBody()["progress"].asInt(), 40);
  TalvenorWebAPI::GuestSnapAPI::SetClock(nullptr);
  EXPECT_GT(TalvenorWebAPI::GuestSnapAPI::Now(), 1700000000);
}

class FrontSnap : public GuestMove {
 protected:
  static void SetUpTestSuite() {
    modules_ = {"libwebcluster.so", "libwebfront.so"};
    GuestMove::SetUpTestSuite();
    if (!error_.empty()) return;
    // Both hosts switched on: the front serves its methods only then.
    for (int i = 0; i < 2; ++i)
      if (!talvenor::test::SwitchHostOn(*c_, i, false)) {
        error_ = "switching a host on";
        return;
      }
    // B's repository: the DR repository of the plan.
    if (!talvenor::test::PutRecord(
            *c_, kB, DB::DashCate::Repository, kRepoB, DB::_k::object,
            talvenor::test::RepoRecord(kRepoB, c_->host(kB).host_id, "/volume1", "repo-b")))
      error_ = "repository record of B";
  }

  static CallResult F(const std::string& method, const Json::Value& p, int timeout = 240) {
    return c_->Call(kA, kFront, 1, method, p, Auth::kAdmin, timeout);
  }
  static CallResult S(int host, const std::string& method, const Json::Value& p) {
    return c_->Call(host, kSnapApi, 1, method, p, Auth::kAdmin, 180);
  }
  // Polls the task API of A until the task has finished; its last status.
  // `progress`, when given, is set when the running task showed
  // {"progress":20}.
  static Json::Value WaitFront(const std::string& task, bool* progress = nullptr) {
    Json::Value q, st;
    q["task_id"] = task;
    for (int i = 0; i < 4800; ++i) {
      CallResult t = c_->Call(kA, "ULVO.API.Task", 1, "status", q);
      if (!t.success()) return t.body;
      st = t.data();
      if (progress && !st["finished"].asBool() && st["data"]["progress"].asInt() == 20)
        *progress = true;
      if (st["finished"].asBool()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return st;
  }
  static Json::Value FrontTask(const std::string& method, const Json::Value& p,
                               bool* progress = nullptr) {
    CallResult r = F(method + "_start", p);
    EXPECT_TRUE(r.success()) << r.raw;
    const std::string task = r.data()["task_id"].asString();
    EXPECT_EQ(task.rfind("talvenor_guest_snap", 0), 0u) << task;
    return WaitFront(task, progress);
  }
  static Json::Value Key(const std::string& guest) {
    Json::Value p;
    p["access_key"] = guest;
    p["key_type"] = 0;
    return p;
  }
  static Json::Value Taken(const std::string& guest) {
    Json::Value p = Id(guest);
    p["taken_by"] = "tester";
    return p;
  }
  static std::string SnapDir(int host, const std::string& guest) {
    return c_->host(host).root + "/volume1/@GuestSnap/" + guest;
  }
  // Cluster-log lines of the cluster as {"user","priority","text"}.
  static Json::Value LogLines() { return talvenor::test::ClusterLogLines(*c_, kA); }
  static int Logged(int priority, const std::string& text) {
    return talvenor::test::CountLogged(*c_, kA, priority, text);
  }
  static int CountPrefix(int priority, const std::string& prefix) {
    int n = 0;
    for (const auto& l : LogLines())
      if (l["priority"].asInt() == priority && l["text"].asString().rfind(prefix, 0) == 0) ++n;
    return n;
  }
  static bool LoggedPrefix(int priority, const std::string& prefix) {
    return CountPrefix(priority, prefix) > 0;
  }
  static bool SetState(const std::string& id, int state) {
    return c_->RunIn(kA, [&] { return UlvoQXC::vgConfStateSet(id, state); }) == 0;
  }
  static void Plan(const std::string& guest) {
    const std::string b = c_->host(kB).host_id;
    ASSERT_EQ(c_->RunIn(kA,
                        [&] {
                          DB::Dashboard rec(DB::DashCate::GuestReplica, kPlan);
                          Json::Value o(Json::objectValue);
                          o[DB::_k::guest_id] = guest;
                          o[DB::_k::dr_repo_id] = kRepoB;
                          o[DB::_k::dr_host_id] = b;
                          o[DB::_k::status] = 1;
                          Json::Value report(Json::objectValue);
                          report[DB::_k::op_status] = "sync";
                          report[DB::_k::status] = "success";
                          return rec.Set(o, DB::_k::object) == 0 && rec.Set(report, "op_report") == 0
                                     ? 0
                                     : 1;
                        }),
              0);
  }
  static Json::Value OpReport() {
    return talvenor::test::GetRecord(*c_, kA, DB::DashCate::GuestReplica, kPlan, "op_report");
  }
  // Sends A's snapshot to B's volume (btrfs send and receive through a
  // stream file) and registers it there as a received copy.
  static bool CopyToB(const std::string& guest, const std::string& snap) {
    Json::Value g = Key(guest);
    g["gsnap_id"] = snap;
    for (const char* w : {"guest", "guest_disks", "guest_nics"}) g["additional"].append(w);
    CallResult r = S(kA, "get", g);
    if (!r.success()) return false;
    Json::Value record = r.data()["gsnap"];
    const std::string stream = c_->host(kA).root + "/send.stream";
    const std::string btrfs = talvenor::btrfs::RealBtrfsPath();
    fs::create_directories(SnapDir(kB, guest));
    if (c_->ExecIn(kA, {btrfs, "send", "-q", "-f", stream, SnapDir(kA, guest) + "/" + snap}) != 0)
      return false;
    int rc = c_->ExecIn(kB, {btrfs, "receive", "-f", stream, SnapDir(kB, guest)});
    fs::remove(stream);
    if (rc != 0) return false;
    Json::Value targets(Json::arrayValue);
    return c_->RunIn(kB, [&] {
             return UlvoDRGroup::Operation::GsnapSync(guest, "/volume1", record, targets) == 0 ? 0
                                                                                                : 1;
           }) == 0;
  }
  static Json::Value FrontList(const std::string& guest, bool with_plan) {
    Json::Value p = Id(guest);
    if (with_plan) p["protect_id"] = kPlan;
    CallResult r = F("list", p);
    EXPECT_TRUE(r.success()) << r.raw;
    return r.data();
  }
  static const Json::Value* Entry(const Json::Value& list, const std::string& snap) {
    for (const auto& e : list["gsnaps"])
      if (e["gsnap_id"].asString() == snap) return &e;
    return nullptr;
  }
};

TEST_F(FrontSnap, CreateQueriesEditAndDeleteOnTheMainSite) {
  const std::string id = MakeGuest({256}, "front-a");
  ASSERT_FALSE(id.empty());

  // Bad input: 401, nothing sent.
  EXPECT_EQ(F("create", Id(id)).error_code(), 401);
  Json::Value bad = Taken(id);
  bad["is_user_locked"] = "yes";
  EXPECT_EQ(F("create", bad).error_code(), 401);
  EXPECT_EQ(F("create", Taken("0e5c1a6d-0000-4000-8000-000000000000")).error_code(), 1700);

  Json::Value p = Taken(id);
  p["desc"] = "first";
  CallResult r = F("create", p);
  ASSERT_TRUE(r.success()) << r.raw;
  const std::string snap = r.data()["gsnap_id"].asString();
  const std::string name = r.data()["gsnap_name"].asString();
  ASSERT_TRUE(UlvoQXC::Utils::isUUID(snap)) << r.raw;
  EXPECT_EQ(r.data()["cwtype"].asInt(), 1);
  EXPECT_GT(r.data()["create_time"].asInt64(), 0);
  EXPECT_FALSE(r.data().isMember("is_cwtype_changed")) << r.raw;
  EXPECT_EQ(Logged(3, "Took a snapshot [" + name + "] from virtual machine [front-a] by [tester]."),
            1);

  // The background form: same answer as the task's result.
  Json::Value st = FrontTask("create", Taken(id));
  ASSERT_TRUE(st["success"].asBool()) << st;
  const std::string snap2 = st["data"]["gsnap_id"].asString();
  EXPECT_LT(snap, snap2);
  EXPECT_FALSE(st["data"].isMember("is_cwtype_changed"));

  // list: counts, both entries in id order, main only.
  Json::Value l = FrontList(id, false);
  EXPECT_EQ(l["local_count"].asInt(), 2);
  EXPECT_EQ(l["remote_count"].asInt(), 0);
  ASSERT_EQ(l["gsnaps"].size(), 2u) << l;
  EXPECT_EQ(l["gsnaps"][0]["gsnap_id"].asString(), snap);
  EXPECT_TRUE(l["gsnaps"][0]["is_main_exist"].asBool());
  EXPECT_FALSE(l["gsnaps"][0]["is_remote_exist"].asBool());
  p = Id(id);
  p["is_count_only"] = true;
  r = F("list", p);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["local_count"].asInt(), 2);
  EXPECT_EQ(r.data()["gsnaps"], Json::Value(Json::arrayValue));
  p = Id(id);
  p["additional"].append("guest");
  p["additional"].append("guest_disks");
  r = F("list", p);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["gsnaps"][0]["guest"]["name"].asString(), "front-a");
  EXPECT_EQ(r.data()["gsnaps"][1]["guest_disks"].size(), 1u);
  // A refused listing is left out: "additional" [7] makes the host refuse.
  p["additional"] = Json::Value(Json::arrayValue);
  p["additional"].append(7);
  r = F("list", p);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["local_count"].asInt(), 0);
  EXPECT_EQ(r.data()["gsnaps"].size(), 0u);

  // get: main only, with replica_map null.
  p = Json::Value();
  p["gsnap_id"] = snap;
  p["additional"].append("replica_map");
  r = F("get", p);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["gsnap"]["gsnap_id"].asString(), snap);
  EXPECT_TRUE(r.data()["gsnap"]["replica_map"].isNull());
  EXPECT_TRUE(r.data()["is_main_exist"].asBool());
  EXPECT_FALSE(r.data().isMember("is_remote_exist"));
  p["gsnap_id"] = "0e5c1a6d-0000-7000-8000-000000000000";
  EXPECT_EQ(F("get", p).error_code(), 1704);

  // set edits on the main site; a snapshot no site holds is no success.
  p = Json::Value();
  p["gsnap_id"] = snap;
  p["desc"] = "renamed";
  p["is_user_locked"] = true;
  ASSERT_TRUE(F("set", p).success());
  EXPECT_EQ(FrontList(id, false)["gsnaps"][0]["desc"].asString(), "renamed");
  p["gsnap_id"] = "0e5c1a6d-0000-7000-8000-000000000000";
  EXPECT_EQ(F("set", p).error_code(), 1705);

  // delete: site rules, then one success line.
  p = Json::Value();
  p["gsnap_ids"] = Json::Value(Json::arrayValue);
  p["deleted_by"] = "tester";
  p["site"] = "main";
  EXPECT_EQ(F("delete", p).error_code(), 401);
  p["gsnap_ids"].append(snap2);
  p["site"] = "remote";
  EXPECT_EQ(F("delete", p).error_code(), 401);
  p["site"] = "elsewhere";
  EXPECT_EQ(F("delete", p).error_code(), 401);

  // Ids of two guests in one delete: refused as a whole, nothing goes.
  const std::string other = MakeGuest({16}, "front-b", false);
  ASSERT_FALSE(other.empty());
  r = F("create", Taken(other));
  ASSERT_TRUE(r.success()) << r.raw;
  const std::string other_snap = r.data()["gsnap_id"].asString();
  p["site"] = "main";
  p["gsnap_ids"].append(other_snap);
  EXPECT_EQ(F("delete", p).error_code(), 1702);
  EXPECT_TRUE(fs::exists(SnapDir(kA, id) + "/" + snap2));
  EXPECT_TRUE(fs::exists(SnapDir(kA, other) + "/" + other_snap));
  EXPECT_TRUE(LoggedPrefix(1, "Failed to delete snapshots ["));

  p["gsnap_ids"] = Json::Value(Json::arrayValue);
  p["gsnap_ids"].append(snap2);
  st = FrontTask("delete", p);
  EXPECT_TRUE(st["success"].asBool()) << st;
  EXPECT_FALSE(fs::exists(SnapDir(kA, id) + "/" + snap2));
  EXPECT_TRUE(LoggedPrefix(3, "Deleted snapshots [") && LoggedPrefix(3, "Deleted snapshots ["))
      << LogLines();

  // list_all: this host's guests with their snapshots, all local.
  r = F("list_all", Json::Value(Json::objectValue));
  ASSERT_TRUE(r.success()) << r.raw;
  bool found = false;
  for (const auto& g : r.data()["guest_snaps"]) {
    if (g["guest_id"].asString() != id) continue;
    found = true;
    EXPECT_EQ(g["local_count"].asInt(), 1);
    EXPECT_EQ(g["remote_count"].asInt(), 0);
    ASSERT_EQ(g["gsnaps"].size(), 1u);
    EXPECT_EQ(g["gsnaps"][0]["location"].asString(), "local");
  }
  EXPECT_TRUE(found) << r.raw;

  ASSERT_TRUE(G(kA, "delete", Id(id)).success());
  ASSERT_TRUE(G(kA, "delete", Id(other)).success());
}

TEST_F(FrontSnap, CanDoTranslatesTheHostsReasons) {
  const std::string id = MakeGuest({16}, "cando", false);
  ASSERT_FALSE(id.empty());
  Json::Value p = Id(id);
  p["action"] = "create";
  CallResult r = F("can_do", p);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["main_site"]["reason"].asInt(), 0);
  EXPECT_EQ(r.data()["main_site"]["rotate_warn"], Json::Value(false));
  EXPECT_FALSE(r.data().isMember("dr_site"));

  ASSERT_TRUE(SetState(id, 6));
  r = F("can_do", p);
  EXPECT_EQ(r.data()["main_site"]["reason"].asInt(), 1709) << r.raw;
  // A state-6 guest cannot be snapped: 1701 and a failure line.
  EXPECT_EQ(F("create", Taken(id)).error_code(), 1701);
  EXPECT_TRUE(LoggedPrefix(1, "Failed to take a snapshot from virtual machine [cando] by [tester]."))
      << LogLines();
  ASSERT_TRUE(SetState(id, 0));

  Json::Value f;
  f["GuestSnapCreate::CheckGuestRunnable"]["result"] = 999;
  Faults(kA, f);
  EXPECT_EQ(F("can_do", p).data()["main_site"]["reason"].asInt(), 413);
  ClearFaults();

  // A wait that still sees progress an hour and a second after it began
  // ends with 1710 (the handler run in A's namespace on a moved clock);
  // the task itself goes on and makes its snapshot. A task that finished
  // before the wait's first status read saw no progress and succeeds: the
  // try is made again (a loaded machine may need several).
  const std::string failed = "Failed to take a snapshot from virtual machine [cando] by [tester]";
  const int failures = CountPrefix(1, failed);
  Json::Value waited;
  for (int attempt = 0; attempt < 8 && waited.asInt() != 1710; ++attempt) {
    ASSERT_TRUE(c_->RunInJson(
        kA,
        [&] {
          int calls = 0;
          TalvenorWebAPI::GuestSnapAPI::SetClock([&calls] { return calls++ ? 4601 : 1000; });
          Json::Value params = Taken(id);
          ULVO::APIRequest request(kFront, 1, "create", params);
          ULVO::APIResponse response;
          TalvenorWebAPI::GuestSnapAPI::Create(&request, &response);
          return Json::Value(response.GetError());
        },
        &waited));
    ASSERT_TRUE(waited.asInt() == 0 || waited.asInt() == 1710) << waited;
  }
  EXPECT_EQ(waited.asInt(), 1710);
  EXPECT_EQ(CountPrefix(1, failed), failures + 1);

  p["action"] = "delete";
  EXPECT_EQ(F("can_do", p).error_code(), 401);
  p["action"] = "restore";
  p["protect_ids"].append("0e5c1a6d-0000-4000-8000-000000000000");
  EXPECT_EQ(F("can_do", p).error_code(), 403);
  ASSERT_TRUE(G(kA, "delete", Id(id)).success());
}

TEST_F(FrontSnap, RestoreRefusesARunningGuestUnlessAskedToPowerItOff) {
  const std::string id = MakeGuest({32}, "restored", false);
  ASSERT_FALSE(id.empty());
  const std::string disk = Record(DB::DashCate::Guest, id)["vdisks"][0].asString();
  ASSERT_TRUE(Fill(disk, 8, 'x'));
  CallResult r = F("create", Taken(id));
  ASSERT_TRUE(r.success()) << r.raw;
  const std::string snap = r.data()["gsnap_id"].asString();
  const std::string name = r.data()["gsnap_name"].asString();
  const std::string snap_disk = SnapDir(kA, id) + "/" + snap + "/" + disk + ".qcow2";
  ASSERT_TRUE(Fill(disk, 8, 'y'));
  ASSERT_NE(Compare(snap_disk, DiskFile(disk)), 0);
  ASSERT_TRUE(PowerOn(id));

  // Running without agent: crash-consistent, said by "cwtype" only.
  r = F("create", Taken(id));
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["cwtype"].asInt(), 0) << r.raw;
  EXPECT_FALSE(r.data().isMember("is_cwtype_changed"));
  // With an agent whose freeze fails: the warning line, still a success.
  Json::Value f;
  f["vgConfAgentStateGet"]["result"] = 0;
  f["vgConfAgentStateGet"]["out"] = true;
  f["vgInstFsFreeze"]["result"] = -1;
  Faults(kA, f);
  r = F("create", Taken(id));
  ClearFaults();
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_FALSE(r.data().isMember("is_cwtype_changed"));
  EXPECT_EQ(Logged(2, "Took a snapshot [" + r.data()["gsnap_name"].asString() +
                          "] from virtual machine [restored] by [tester] without filesystem "
                          "consistency. Reason: [Failed to freeze filesystem]"),
            1)
      << LogLines();

  // Default: the running guest is left alone, its disks untouched, and no
  // safety snapshot is left behind.
  const Json::Value::ArrayIndex snaps = FrontList(id, false)["gsnaps"].size();
  Json::Value p = Id(id);
  p["gsnap_id"] = snap;
  EXPECT_EQ(F("restore", p).error_code(), 1706);
  EXPECT_EQ(FrontList(id, false)["gsnaps"].size(), snaps);
  EXPECT_NE(Virsh(kA, {"domstate", id}).find("running"), std::string::npos);
  EXPECT_TRUE(LoggedPrefix(1, "Failed to restore virtual machine [restored] from snapshot [" +
                                  name + "]. Reason: ["));

  // Asked to: powered off, a locked safety snapshot kept, disks as at the
  // snapshot; the task relays the host's progress.
  p["poweroff_guest"] = true;
  bool saw_progress = false;
  Json::Value st = FrontTask("restore", p, &saw_progress);
  ASSERT_TRUE(st["success"].asBool()) << st << c_->LogContents(kA);
  EXPECT_TRUE(saw_progress);
  EXPECT_EQ(Compare(snap_disk, DiskFile(disk)), 0);
  EXPECT_EQ(Virsh(kA, {"domstate", id}).find("running"), std::string::npos);
  EXPECT_EQ(Logged(3, "Restored virtual machine [restored] from snapshot [" + name + "]."), 1);
  Json::Value l = FrontList(id, false);
  ASSERT_GE(l["gsnaps"].size(), 4u) << l;
  const Json::Value& safety = l["gsnaps"][l["gsnaps"].size() - 1];
  EXPECT_EQ(safety["desc"].asString(), "Snapshot before restoring");
  EXPECT_TRUE(safety["is_user_locked"].asBool());

  // Clone: a new guest with the snapshot's disk content.
  Json::Value c;
  c["gsnap_id"] = snap;
  c["cloned_guest_name"] = "restored-clone";
  EXPECT_EQ(F("clone", Json::Value(Json::objectValue)).error_code(), 401);
  st = FrontTask("clone", c);
  ASSERT_TRUE(st["success"].asBool()) << st;
  const std::string clone = st["data"]["guest_id"].asString();
  ASSERT_TRUE(UlvoQXC::Utils::isUUID(clone)) << st;
  const std::string clone_disk = Record(DB::DashCate::Guest, clone)["vdisks"][0].asString();
  EXPECT_EQ(Compare(snap_disk, DiskFile(clone_disk)), 0);
  EXPECT_EQ(Logged(3, "Cloned virtual machine [restored-clone] from snapshot [" + name +
                          "] of virtual machine [restored]."),
            1);
  ASSERT_TRUE(G(kA, "delete", Id(clone)).success());
  ASSERT_TRUE(G(kA, "delete", Id(id)).success());
}

TEST_F(FrontSnap, CopiesOnTheDRSiteJoinTheMainSitesSnapshots) {
  const std::string id = MakeGuest({16}, "protected", false);
  ASSERT_FALSE(id.empty());
  Plan(id);
  CallResult r = F("create", Taken(id));
  ASSERT_TRUE(r.success()) << r.raw;
  const std::string both = r.data()["gsnap_id"].asString();
  r = F("create", Taken(id));
  ASSERT_TRUE(r.success()) << r.raw;
  const std::string local_only = r.data()["gsnap_id"].asString();
  ASSERT_TRUE(CopyToB(id, both));

  // list with the plan: one entry on both sites, counts of each site.
  Json::Value l = FrontList(id, true);
  EXPECT_EQ(l["local_count"].asInt(), 2) << l;
  EXPECT_EQ(l["remote_count"].asInt(), 1) << l;
  ASSERT_EQ(l["gsnaps"].size(), 2u) << l;
  const Json::Value* e = Entry(l, both);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE((*e)["is_main_exist"].asBool());
  EXPECT_TRUE((*e)["is_remote_exist"].asBool());
  e = Entry(l, local_only);
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE((*e)["is_remote_exist"].asBool());

  // set edits the copy too.
  Json::Value p;
  p["gsnap_id"] = both;
  p["protect_id"] = kPlan;
  p["desc"] = "on both";
  p["is_user_locked"] = false;
  ASSERT_TRUE(F("set", p).success()) << LogLines();
  Json::Value bk = Key(kPlan);
  bk["key_type"] = 1;
  r = S(kB, "list", bk);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["gsnaps"][0]["desc"].asString(), "on both");

  // delete "both" of a snapshot B does not hold: A deletes, B refuses.
  p = Json::Value();
  p["gsnap_ids"].append(local_only);
  p["deleted_by"] = "tester";
  p["site"] = "both";
  p["protect_id"] = kPlan;
  EXPECT_EQ(F("delete", p).error_code(), 1702);
  EXPECT_FALSE(fs::exists(SnapDir(kA, id) + "/" + local_only));
  EXPECT_TRUE(LoggedPrefix(3, "Deleted snapshots ["));
  EXPECT_TRUE(LoggedPrefix(1, "Failed to delete snapshots ["));

  // Main copy gone: B's copy alone.
  p["gsnap_ids"] = Json::Value(Json::arrayValue);
  p["gsnap_ids"].append(both);
  p["site"] = "main";
  ASSERT_TRUE(F("delete", p).success());
  p = Json::Value();
  p["gsnap_id"] = both;
  p["protect_id"] = kPlan;
  r = F("get", p);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_FALSE(r.data()["is_main_exist"].asBool());
  EXPECT_TRUE(r.data()["is_remote_exist"].asBool());
  EXPECT_EQ(r.data()["gsnap"]["gsnap_id"].asString(), both);

  // list_all: B reports the copy as remote.
  r = F("list_all", Json::Value(Json::objectValue));
  ASSERT_TRUE(r.success()) << r.raw;
  bool found = false;
  for (const auto& g : r.data()["guest_snaps"]) {
    if (g["guest_id"].asString() != id) continue;
    found = true;
    EXPECT_EQ(g["remote_count"].asInt(), 1);
    ASSERT_EQ(g["gsnaps"].size(), 1u) << g;
    EXPECT_EQ(g["gsnaps"][0]["location"].asString(), "remote");
  }
  EXPECT_TRUE(found) << r.raw;

  // can_do with the plan asks both sites.
  p = Id(id);
  p["action"] = "create";
  p["protect_ids"].append(kPlan);
  r = F("can_do", p);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["main_site"]["reason"].asInt(), 0);
  EXPECT_TRUE(r.data()["dr_site"].isMember("reason")) << r.raw;

  // sync whose local snapshot fails: 1901, event 19, the failure line.
  ASSERT_TRUE(SetState(id, 6));
  p = Taken(id);
  p["protect_ids"].append(kPlan);
  EXPECT_EQ(F("sync", p).error_code(), 1901);
  ASSERT_TRUE(SetState(id, 0));
  EXPECT_EQ(Logged(1, "Failed to replicate data of virtual machine [protected] to destination "
                      "[repo-b]. Reason [Failed to take a local snapshot, please check the "
                      "number of snapshots in local and apply retention policy if needed.]."),
            1)
      << LogLines();
  std::ifstream notify(c_->host(kA).root + "/var/log/talvenor/cluster_notify.log");
  std::string line, last;
  while (std::getline(notify, line)) last = line;
  Json::Value ev;
  ASSERT_TRUE(talvenor::JsonParse(last, &ev)) << last;
  EXPECT_EQ(ev["event"].asInt(), 19);
  EXPECT_EQ(ev["params"]["%VM_NAME%"].asString(), "protected");
  EXPECT_EQ(ev["params"]["%DST_REPO_NAME%"].asString(), "repo-b");
  EXPECT_GT(ev["time"].asInt64(), 0);

  // A failed replication task marks the plan's report "fail"; other tasks
  // leave it alone.
  Json::Value sent;
  sent["protect_id"] = kPlan;
  c_->RunIn(kA, [&] {
    TalvenorWebAPI::GuestSnapAPI::MarkReplicaTaskFailed("QXCGuestSnap_0123", sent);
    return 0;
  });
  EXPECT_EQ(OpReport()["status"].asString(), "success");
  c_->RunIn(kA, [&] {
    TalvenorWebAPI::GuestSnapAPI::MarkReplicaTaskFailed("QXCGuestReplica_0123", sent);
    return 0;
  });
  EXPECT_EQ(OpReport()["status"].asString(), "fail");
  EXPECT_EQ(OpReport()["op_status"].asString(), "sync");

  // The DR host unreachable (a host the cluster does not know): list
  // answers the main site's part.
  r = F("create", Taken(id));
  ASSERT_TRUE(r.success()) << r.raw;
  ASSERT_EQ(c_->RunIn(kA,
                      [] {
                        DB::Dashboard rec(DB::DashCate::GuestReplica, kPlan);
                        Json::Value o;
                        if (rec.Get(o, DB::_k::object) != 0) return 1;
                        o[DB::_k::dr_host_id] = "0e5c1a6d-0000-4000-8000-00000000000b";
                        return rec.Set(o, DB::_k::object) == 0 ? 0 : 1;
                      }),
            0);
  l = FrontList(id, true);
  EXPECT_EQ(l["local_count"].asInt(), 1) << l;
  EXPECT_EQ(l["remote_count"].asInt(), 0) << l;
  ASSERT_EQ(l["gsnaps"].size(), 1u) << l;
  EXPECT_TRUE(l["gsnaps"][0]["is_main_exist"].asBool());
  c_->RunIn(kA, [] { return DB::Dashboard(DB::DashCate::GuestReplica, kPlan).RmDirForce(); });
  ASSERT_TRUE(G(kA, "delete", Id(id)).success());
}

TEST_F(FrontSnap, BackgroundStartsStopAtTheTaskLimit) {
  const std::string conf = c_->host(kA).root + "/etc/talvenor/host.conf";
  std::string saved;
  {
    std::ifstream in(conf);
    saved.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // One running task (a live process of its own) and a limit of one.
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  const std::string record = c_->host(kA).root + "/var/run/talvenor/tasks/busy_0001.json";
  Json::Value rec;
  rec["task_id"] = "busy_0001";
  rec["pid"] = static_cast<int>(child);
  rec["start_time"] = static_cast<Json::UInt64>(ULVO::ProcessStartTime(child));
  rec["finished"] = false;
  rec["owner"] = "admin";
  fs::create_directories(fs::path(record).parent_path());
  ASSERT_TRUE(talvenor::JsonToFile(rec, record));
  std::ofstream(conf, std::ios::app) << "\ntask_limit=1\n";

  CallResult r = F("create_start", Taken("0e5c1a6d-0000-4000-8000-000000000000"));
  EXPECT_EQ(r.error_code(), 2003) << r.raw;

  // Below the limit it starts (and this task fails on its own: no guest).
  fs::remove(record);
  r = F("create_start", Taken("0e5c1a6d-0000-4000-8000-000000000000"));
  EXPECT_TRUE(r.success()) << r.raw;
  if (r.success()) {
    Json::Value st = WaitFront(r.data()["task_id"].asString());
    EXPECT_EQ(st["error"]["code"].asInt(), 1700) << st;
  }
  std::ofstream(conf, std::ios::trunc) << saved;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace guest_move_test
