// site_promote, site_delete, repair and snap_rollback of
// "ULVO.QXC.GuestReplica" over the DR plans of a guest's replicated disks,
// and the DR plan module behind them, on harness hosts A (the guest's
// repository) and B (the DR repository).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "drgroup/policy.h"
#include "drgroup/policy_info.h"
#include "guestlib/records/dr_plan.h"
#include "guestlib/records/dr_vdisk.h"
#include "replica_hosts.h"
#include "talvenor/json_util.h"

namespace {

// The hosts, the harness names and A, B, kReplica.
using namespace replica_test;

constexpr const char* kRepoA = "5e3a2b71-2c3d-4d4e-9f50-6b7c8d9e0f01";
constexpr const char* kRepoB = "5e3a2b71-2c3d-4d4e-9f50-6b7c8d9e0f02";
// The last site_delete case of BadParametersAre402AndChangeNothing writes this id and kRepoB out
// again inside raw JSON. Change them together, or that case no longer aims at the guest and
// repository that SetUp protects.
constexpr const char* kGuest = "8f2b3c4d-5e6f-4071-8283-94a5b6c7d801";
constexpr const char* kGuest2 = "8f2b3c4d-5e6f-4071-8283-94a5b6c7d802";
constexpr const char* kDisk1 = "4d5e6f70-8192-4a3b-9c4d-5e6f70819201";
constexpr const char* kDisk2 = "4d5e6f70-8192-4a3b-9c4d-5e6f70819202";
constexpr const char* kProtect = "6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c01";
// Snapshot ids as the snapshot library makes them: time-ordered texts.
constexpr const char* kVer1 = "01935a00-0000-7000-8000-000000000001";
// Differs from kVer1 in the last digit, so it sorts after it and is the newer version: disk 1 is
// expected back from this one, and disk 2, which has only kVer1, from that one.
constexpr const char* kVer2 = "01935a00-0000-7000-8000-000000000002";

// Two hosts are started once for the suite, with the repository, guest and disk records that no
// SetUp renews. SetUp then remakes what the tests use up: the targets and plans of kGuest, the
// snapshot versions on B and B's working files. A test that changes a suite-wide record has to put
// it back itself, while table-driven tests call SetUp again for each case to get fresh targets.
class ReplicaSiteTest : public ReplicaHosts {
 protected:
  // Each step returns at the first failure, because the later ones build on the earlier hosts,
  // volumes and records. SetUp checks error_, so a recorded failure shows up in the tests and not
  // here.
  static void SetUpTestSuite() {
    ClusterOptions o;
    o.hosts = 2;
    o.modules = {"libwebcluster.so", DRPLANAPI_MODULE};
    o.workers = 3;
    // The cluster switched on, the Host records as the harness made them.
    if (!StartHosts(o) || !EnableHosts(false)) return;
    for (int i = 0; i < c_->size(); ++i)
      if (!AddVolume(i, i, "/volume1", 128ull << 20)) return;
    if (!PutRepo(kRepoA, A, "repo-a") || !PutRepo(kRepoB, B, "repo-b") ||
        !PutGuest(kGuest, "vm1", kRepoA, {kDisk1, kDisk2}) ||
        !PutGuest(kGuest2, "vm2", kRepoA, {}, true))
      return;
    // The text names the disk, so a test can tell that A's own file was left alone: it must still
    // read "live " and the disk's id. SetUp wipes working files on B only, so these last for the
    // whole suite.
    for (const char* d : {kDisk1, kDisk2}) {
      Json::Value disk;
      disk["vdisk_id"] = d;
      disk[K::repository_id] = kRepoA;
      disk[K::guest_id] = kGuest;
      if (!Put(DB::DashCate::vDisk, d, K::object, disk)) return Fail("disk record");
      if (!WriteFile(Working(A, kRepoA, d), std::string("live ") + d)) return Fail("disk file");
    }
  }
  // Every test starts from kGuest's two disks protected toward kRepoB
  // (fresh targets and plans), two snapshot versions of disk 1 and one of
  // disk 2 on B, no promoted copy and no failure switch.
  void SetUp() override {
    // A fatal failure here keeps gtest from running the test body, but TearDown still runs, which
    // is why TearDown looks at error_ again before it uses the hosts.
    ASSERT_TRUE(error_.empty()) << error_;
    // Goes first, so that a fault set by an earlier case of the same test cannot disturb the
    // removal and the protection below.
    ClearFaults();
    // The result of the removal is dropped, so it does not matter whether an earlier test left
    // targets of kGuest behind.
    c_->RunIn(A, [] {
      UlvoQXC::DrTargetsRemove(kGuest, "");
      return 0;
    });
    Json::Value map;
    ASSERT_TRUE(c_->RunInJson(
        A,
        [] {
          Json::Value m;
          return UlvoQXC::DrTargetsProtect(kGuest, kRepoB, m) == 0 ? m : Json::Value();
        },
        &map));
    // A refused protection comes back as null, which fails here. The size must be 2 because the
    // map has one member per disk: the source disk's id, with the id of its copy's target as
    // value.
    ASSERT_TRUE(map.isObject() && map.size() == 2u) << map;
    map_ = map;
    copy1_ = map[kDisk1].asString();
    copy2_ = map[kDisk2].asString();
    // Versions and promoted files of the previous test must go before the new versions are
    // written. Tests rely on it when they expect "<absent>" for a copy that was not promoted.
    fs::remove_all(c_->host(B).root + "/volume1/@GuestSnap");
    fs::remove_all(c_->host(B).root + "/volume1/@talvenor");
    ASSERT_TRUE(WriteFile(Version(kVer1, kDisk1), "disk1 v1"));
    ASSERT_TRUE(WriteFile(Version(kVer2, kDisk1), "disk1 v2"));
    ASSERT_TRUE(WriteFile(Version(kVer1, kDisk2), "disk2 v1"));
  }
  void TearDown() override {
    if (error_.empty()) ClearFaults();
  }

  // Looks a target up by a source disk's id or by a copy's target id, and asks on A for both. An
  // unknown id gives the text "absent", which tests compare with directly; reading a field by name
  // from that text is a jsoncpp error, so check for it first.
  static Json::Value Target(const std::string& id) {
    Json::Value out;
    c_->RunInJson(
        A,
        [&] {
          Json::Value t;
          return UlvoQXC::DrTargetGet(id, t) == 0 ? t : Json::Value("absent");
        },
        &out);
    return out;
  }
  static bool WriteFile(const std::string& path, const std::string& text) {
    std::error_code ec;
    // The error code is not looked at, because a directory that could not be made lets the open
    // below fail, and the stream's state then returns false.
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    // Keeps a file that cannot be opened apart from an empty one, which gives an empty text.
    if (!in) return "<absent>";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A copy's file is named after the source disk, not after the copy's target: the copy of disk 1
  // is kDisk1 under kRepoB on B, and copy1_ never appears in a path.
  static std::string Working(int host, const char* repo, const std::string& disk) {
    return c_->host(host).root + "/volume1/@talvenor/" + repo + "/" + disk + ".qcow2";
  }
  static std::string Version(const char* ver, const char* disk) {
    return c_->host(B).root + "/volume1/@GuestSnap/" + kGuest + "/" + ver + "/" + disk + ".qcow2";
  }
  // The value to put under the name of the call that is to fail, as in f["DrPlanFailover"], before
  // the whole object is handed to Faults.
  static Json::Value FailAlways(int result = -5) {
    Json::Value f;
    f["after"] = 0;
    f["result"] = result;
    return f;
  }
  static CallResult Call(int host, const std::string& method, const Json::Value& p) {
    return c_->Call(host, kReplica, 1, method, p, Auth::kAdmin, 120);
  }
  // Json arrays compare element by element, so an expected list built here also fixes the order in
  // which failed targets are reported. With no ids it is an empty array, not null.
  static Json::Value Ids(std::initializer_list<std::string> ids) {
    Json::Value a(Json::arrayValue);
    for (const auto& id : ids) a.append(id);
    return a;
  }
  // A replication plan of kGuest toward kRepoB holding the targets' map.
  void PutPlan(int status, const Json::Value& map) {
    Json::Value plan;
    plan[K::guest_id] = kGuest;
    plan[K::dr_repo_id] = kRepoB;
    plan[K::dr_host_id] = c_->host(B).host_id;
    plan[K::status] = status;
    plan[K::dr_target_map] = map;
    // Stored under its own key beside the plan, so that the repair tests can tell whether a repair
    // kept it or removed it.
    Json::Value extra;
    extra[K::guest]["name"] = "vm1";
    // SetUp does not touch this record, so the old one is removed as a whole before the new plan
    // is written. Otherwise an op_report from an earlier repair could decide a later test's check.
    ASSERT_TRUE(c_->RunIn(A, [] {
      return DB::Dashboard(DB::DashCate::GuestReplica, kProtect).RmDirForce() == 0 ? 0 : 1;
    }) == 0);
    ASSERT_TRUE(Put(DB::DashCate::GuestReplica, kProtect, K::object, plan));
    ASSERT_TRUE(Put(DB::DashCate::GuestReplica, kProtect, K::extra_info, extra));
  }

  // Filled anew by each SetUp, as are the ids below. A test that calls SetUp again must read them
  // afterwards and not keep ids from before.
  Json::Value map_;
  std::string copy1_, copy2_;
};

TEST_F(ReplicaSiteTest, BadParametersAre402AndChangeNothing) {
  struct Case {
    const char* method;
    const char* params;
  };
  const Case cases[] = {
      {"site_promote", "{}"},
      {"site_promote", R"({"guest_id":"not-a-uuid"})"},
      {"site_delete", R"({"guest_id":"8f2b3c4d-5e6f-4071-8283-94a5b6c7d801"})"},
      {"site_delete",
       R"({"guest_id":"8f2b3c4d-5e6f-4071-8283-94a5b6c7d801","del_repo_id":"5e3a2b71-2c3d-4d4e-9f50-6b7c8d9e0f02","is_mainsite":"no","is_data_deleted":true})"},
      {"repair", "{}"},
      {"repair", R"({"protect_id":5})"},
      {"snap_rollback", R"({"lun_ids":"a"})"},
      {"snap_rollback", "{}"},
  };
  // The parameters have to parse as JSON first, so that the 402 comes from their content: a
  // required member left out, text that is no uuid, or a value of the wrong type, such as the text
  // "no" for is_mainsite.
  for (const auto& c : cases) {
    Json::Value p;
    ASSERT_TRUE(talvenor::JsonParse(c.params, &p));
    CallResult r = Call(B, c.method, p);
    EXPECT_EQ(r.error_code(), 402) << c.method << " " << c.params << " " << r.raw;
  }
  // The last site_delete case names a real guest and repository and asks for the data to go, so a
  // call that was let through would have had something to change.
  EXPECT_EQ(Target(copy1_)["status"].asString(), "protected");
  EXPECT_EQ(ReadFile(Working(B, kRepoB, kDisk1)), "<absent>");
}

TEST_F(ReplicaSiteTest, CollectionGivesRolesOfDisksAndCopies) {
  Json::Value out;
  ASSERT_TRUE(c_->RunInJson(
      B,
      [] {
        std::vector<UlvoQXC::tagVDiskRep> all;
        Json::Value a(Json::arrayValue);
        // Null has size 0, so a failed collection is caught by the size check below.
        if (UlvoQXC::vDiskCollect(all, false) != 0) return Json::Value();
        for (const auto& d : all) {
          Json::Value e;
          e["vdisk_id"] = d.vdisk_id;
          e["role"] = d.replica_role;
          e["target"] = d.dr_target_id;
          e["repo"] = d.repo_id;
          a.append(e);
        }
        return a;
      },
      &out));
  // Two source disks and their two copies, with the sources first: entry 0 is disk 1 and entry 2
  // is its copy. Both carry the same vdisk_id and the same target id, so only the role (2 for a
  // source, 4 for a copy) and the repository tell them apart.
  ASSERT_EQ(out.size(), 4u) << out;
  EXPECT_EQ(out[0]["role"].asInt(), 2);
  EXPECT_EQ(out[0]["target"].asString(), copy1_);
  EXPECT_EQ(out[2]["role"].asInt(), 4);
  EXPECT_EQ(out[2]["vdisk_id"].asString(), kDisk1);
  EXPECT_EQ(out[2]["target"].asString(), copy1_);
  EXPECT_EQ(out[2]["repo"].asString(), kRepoB);
  // A disk and its copy share one plan, found from either side; the
  // cluster's disk list names it.
  EXPECT_EQ(Target(copy1_)["plan_id"], Target(kDisk1)["plan_id"]);
  Json::Value p;
  p["guest_id"] = kGuest;
  p["additional"].append("lun_plan_id");
  CallResult r = c_->Call(A, "ULVO.QXC.VDisk", 1, "list", p);
  ASSERT_TRUE(r.success()) << r.raw;
  // The list has the guest's own two disks only, where the collection above also returned the two
  // copies.
  ASSERT_EQ(r.data()["vdisks"].size(), 2u) << r.raw;
  EXPECT_EQ(r.data()["vdisks"][0]["lun_plan_id"], Target(kDisk1)["plan_id"]) << r.raw;
}

// kGuest2 was put without disks, so there is no target to promote, and that counts as success. The
// log is searched too, because a good answer alone would not show that no promote was tried.
TEST_F(ReplicaSiteTest, SitePromoteWithoutCopiesSendsNothing) {
  Json::Value p;
  p["guest_id"] = kGuest2;
  CallResult r = Call(B, "site_promote", p);
  EXPECT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(Target(copy1_)["status"].asString(), "protected");
  EXPECT_EQ(c_->LogContents(B).find("do lun promote instead"), std::string::npos);
}

TEST_F(ReplicaSiteTest, SitePromoteMakesCopiesUsableFromTheirLastVersion) {
  Json::Value p;
  p["guest_id"] = kGuest;
  CallResult r = Call(B, "site_promote", p);
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(B);
  // Each copy goes back to its own newest version, not to one common to the guest: disk 1 has
  // kVer1 and kVer2 and gives "disk1 v2", disk 2 has only kVer1 and gives "disk2 v1".
  EXPECT_EQ(ReadFile(Working(B, kRepoB, kDisk1)), "disk1 v2");
  EXPECT_EQ(ReadFile(Working(B, kRepoB, kDisk2)), "disk2 v1");
  EXPECT_EQ(Target(copy1_)["status"].asString(), "promoted");
  EXPECT_EQ(Target(copy1_)["promoted_ver"].asString(), kVer2);
  // The guest's own disks on A are not touched.
  EXPECT_EQ(ReadFile(Working(A, kRepoA, kDisk1)), std::string("live ") + kDisk1);
  // A second promote leaves the promoted copies (and what was written to
  // them since) as they are.
  ASSERT_TRUE(WriteFile(Working(B, kRepoB, kDisk1), "written after promote"));
  EXPECT_TRUE(Call(B, "site_promote", p).success());
  // Had the second call restored the version again, this would read "disk1 v2".
  EXPECT_EQ(ReadFile(Working(B, kRepoB, kDisk1)), "written after promote");
}

TEST_F(ReplicaSiteTest, SitePromoteTriesEveryTargetThenNamesTheFailedOnes) {
  struct Case {
    const char* name;
    // Runs after the case's own SetUp, so it spoils a fresh state: a version taken away, or calls
    // on B made to fail.
    std::function<void()> arrange;
    std::vector<int> failed;  // 1: copy of disk 1, 2: copy of disk 2
    const char* disk1_after;
  };
  const Case cases[] = {
      {"disk 2 has no version", [] { fs::remove(Version(kVer1, kDisk2)); }, {2}, "disk1 v2"},
      {"failover refused, direct promote works",
       [] {
         Json::Value f;
         f["DrPlanFailover"] = FailAlways();
         Faults(B, f);
       },
       {},
       "disk1 v2"},
      {"failover and promote refused",
       [] {
         Json::Value f;
         f["DrPlanFailover"] = FailAlways();
         f["PlanSitePromote"] = FailAlways();
         Faults(B, f);
       },
       {1, 2},
       "<absent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the faults, targets and files of the previous case. Without it the copies promoted by
    // the first case would still be promoted in the second, and "<absent>" could not hold in the
    // third.
    SetUp();
    c.arrange();
    Json::Value p;
    p["guest_id"] = kGuest;
    CallResult r = Call(B, "site_promote", p);
    Json::Value want(Json::arrayValue);
    // The table holds 1 and 2 in place of target ids, because it is built before SetUp makes the
    // ids of the case. In the first case {2} becomes a list with copy2_ alone, while disk 1 is
    // still promoted to "disk1 v2".
    for (int i : c.failed) want.append(i == 1 ? copy1_ : copy2_);
    if (c.failed.empty()) {
      EXPECT_TRUE(r.success()) << r.raw;
    } else {
      EXPECT_EQ(r.error_code(), 500) << r.raw;
      EXPECT_EQ(r.body["error"]["errors"]["failed_target_ids"], want) << r.raw;
    }
    EXPECT_EQ(ReadFile(Working(B, kRepoB, kDisk1)), c.disk1_after);
  }
}

TEST_F(ReplicaSiteTest, SiteDeleteOnTheDrSiteDropsItsSideAndMarksTheLocalConf) {
  // Lies under B's @talvenor directory, which SetUp removes, so the second half of the test has to
  // write the file again after its SetUp.
  const std::string conf = c_->host(B).root + "/volume1/@talvenor/" + kRepoB + "/guests/" +
                           kGuest + ".json";
  ASSERT_TRUE(WriteFile(conf, R"({"name":"vm1","desc":"mine"})"));
  Json::Value p;
  p["guest_id"] = kGuest;
  p["del_repo_id"] = kRepoB;
  p["is_mainsite"] = true;
  p["is_data_deleted"] = false;
  // On the main site's flag the configuration stays as it is.
  ASSERT_TRUE(WriteFile(Working(B, kRepoB, kDisk1), "promoted copy"));
  CallResult r = Call(B, "site_delete", p);
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(B);
  EXPECT_EQ(ReadFile(conf), R"({"name":"vm1","desc":"mine"})");
  EXPECT_EQ(Target(copy1_), Json::Value("absent"));
  EXPECT_EQ(Target(copy2_), Json::Value("absent"));
  // A's side (the guest's own disks) is A's to delete.
  EXPECT_EQ(Target(kDisk1)["role"].asInt(), 2);
  EXPECT_EQ(ReadFile(Working(B, kRepoB, kDisk1)), "promoted copy");

  // Again with data and as the DR site: the copy's file goes, the
  // configuration is marked as a replication copy.
  SetUp();
  ASSERT_TRUE(WriteFile(conf, R"({"name":"vm1","desc":"mine"})"));
  ASSERT_TRUE(WriteFile(Working(B, kRepoB, kDisk1), "promoted copy"));
  p["is_mainsite"] = false;
  p["is_data_deleted"] = true;
  r = Call(B, "site_delete", p);
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(B);
  EXPECT_EQ(ReadFile(Working(B, kRepoB, kDisk1)), "<absent>");
  Json::Value marked;
  ASSERT_TRUE(talvenor::JsonParse(ReadFile(conf), &marked)) << ReadFile(conf);
  // The name is built from the old one, whereas the old desc "mine" is replaced and not kept.
  EXPECT_EQ(marked[K::name].asString(), "Replication of vm1");
  EXPECT_EQ(marked[K::desc].asString(), "Data of vm1 in replication destination");
}

TEST_F(ReplicaSiteTest, SiteDeleteNamesTheTargetsWhosePlanWasNotDeleted) {
  Json::Value f;
  // The parameters are those of the first delete in the test above, so the refused plan delete is
  // all that turns the success there into a 500 here.
  f["DrPlanSiteDelete"] = FailAlways();
  Faults(B, f);
  Json::Value p;
  p["guest_id"] = kGuest;
  p["del_repo_id"] = kRepoB;
  p["is_mainsite"] = true;
  p["is_data_deleted"] = false;
  CallResult r = Call(B, "site_delete", p);
  EXPECT_EQ(r.error_code(), 500) << r.raw;
  // Disk 1's record comes first and names its copy's plan; that plan is
  // asked once.
  EXPECT_EQ(r.body["error"]["errors"]["failed_target_ids"], Ids({copy1_, copy2_})) << r.raw;
  // Role 4 is still readable, so the copy's record outlives a delete that its plan refused.
  EXPECT_EQ(Target(copy1_)["role"].asInt(), 4);
}

TEST_F(ReplicaSiteTest, RepairOfAHealthyPlanOnlyReportsIt) {
  // In status 1: no plan write, extra_info kept; op_report written.
  PutPlan(1, map_);
  Json::Value p;
  p["protect_id"] = kProtect;
  CallResult r = Call(B, "repair", p);
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(B);
  Json::Value report = Get(DB::DashCate::GuestReplica, kProtect, "op_report");
  EXPECT_EQ(report[K::op_status].asString(), "reprotect");
  EXPECT_EQ(report[K::status].asString(), "finish");
  EXPECT_TRUE(Get(DB::DashCate::GuestReplica, kProtect, K::extra_info).isObject());
  EXPECT_NE(c_->LogContents(B).find("is healthy, skip re-protect step"), std::string::npos);

  // In status 3: back to 1 with extra_info gone.
  PutPlan(3, map_);
  r = Call(B, "repair", p);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, kProtect)[K::status].asInt(), 1);
  // An unchanged map shows that the healthy road keeps the existing targets and does not protect
  // the disks again.
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, kProtect)[K::dr_target_map], map_);
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, kProtect, K::extra_info), Json::Value("absent"));
}

TEST_F(ReplicaSiteTest, RepairOfABrokenPlanUnprotectsAndAsksTheRepositoryHost) {
  struct Case {
    const char* name;
    // A flag and not part of arrange, because the changed map is built inside the loop from the
    // map_ that this case's SetUp has just filled.
    bool unknown_disk;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"map names an unknown disk", true, [] {}},
      {"a copy was promoted (its plan cannot sync)", false,
       [] {
         Json::Value p;
         p["guest_id"] = kGuest;
         Call(B, "site_promote", p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange();
    // Works on a copy, so map_ keeps its two real disks. The added member points a disk id without
    // a record at an existing copy.
    Json::Value map = map_;
    if (c.unknown_disk) map["0a0b0c0d-0e0f-4a1b-8c2d-3e4f5a6b7c8d"] = copy1_;
    PutPlan(3, map);
    // B's log already holds text from earlier repairs, among them "is healthy", so only what this
    // call adds is searched.
    size_t log_at = c_->LogContents(B).size();
    Json::Value p;
    p["protect_id"] = kProtect;
    CallResult r = Call(B, "repair", p);
    std::string log = c_->LogContents(B).substr(log_at);
    EXPECT_NE(log.find("Start to unprotect all plans of protect"), std::string::npos) << log;
    EXPECT_NE(log.find("Start re-protecting..."), std::string::npos) << log;
    EXPECT_EQ(log.find("is healthy"), std::string::npos) << log;
    // The answer is the repository host's answer to "reprotect": A took it
    // (its task runs on A).
    EXPECT_TRUE(r.success()) << r.raw << log;
    EXPECT_EQ(log.find("Failed to do re-protect of protect"), std::string::npos) << log;
  }
}

TEST_F(ReplicaSiteTest, RepairAnswers1724WhenTheRepositoryHostRefusesTheReprotect) {
  // The unknown disk makes the plan a broken one, which sends the repair down the reprotect road;
  // a healthy plan would never ask the repository's host.
  Json::Value map = map_;
  map["0a0b0c0d-0e0f-4a1b-8c2d-3e4f5a6b7c8d"] = copy1_;
  PutPlan(3, map);
  // A's guest record names no repository host any more: the reprotect goes
  // to a host that does not exist.
  Json::Value repo = Get(DB::DashCate::Repository, kRepoA);
  Json::Value moved = repo;
  moved[K::host_id] = "9f9f9f9f-0000-4000-8000-000000000000";
  ASSERT_TRUE(Put(DB::DashCate::Repository, kRepoA, K::object, moved));
  Json::Value p;
  p["protect_id"] = kProtect;
  CallResult r = Call(B, "repair", p);
  // Put back before the checks, and needed by later tests: kRepoA's record is written once for the
  // suite, and no SetUp restores it.
  ASSERT_TRUE(Put(DB::DashCate::Repository, kRepoA, K::object, repo));
  EXPECT_EQ(r.error_code(), 1724) << r.raw;
  // This road leaves op_report to the reprotect.
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, kProtect, "op_report"), Json::Value("absent"));
}

TEST_F(ReplicaSiteTest, RepairOfAnUnknownProtectionWritesNothing) {
  const char* unknown = "6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8cff";
  Json::Value p;
  p["protect_id"] = unknown;
  CallResult r = Call(B, "repair", p);
  // The id is a well-formed uuid, so it passes the parameter check that answers 402 and fails only
  // when the protection is looked up.
  EXPECT_EQ(r.error_code(), 500) << r.raw;
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, unknown, "op_report"), Json::Value("absent"));
}

TEST_F(ReplicaSiteTest, SnapRollbackRollsBackTheTextElements) {
  Json::Value p;
  p["guest_id"] = kGuest;
  // The promote comes first to give both copies a working file and a promoted version; the
  // rollback then has to undo the texts written over them.
  ASSERT_TRUE(Call(B, "site_promote", p).success());
  ASSERT_TRUE(WriteFile(Working(B, kRepoB, kDisk1), "changed 1"));
  ASSERT_TRUE(WriteFile(Working(B, kRepoB, kDisk2), "changed 2"));
  Json::Value q;
  q["lun_ids"].append(copy1_);
  // An element that is not text is passed over and does not fail the call, unlike a lun_ids that
  // is not an array, which is answered with 402.
  q["lun_ids"].append(5);
  q["lun_ids"].append(copy2_);
  CallResult r = Call(B, "snap_rollback", q);
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(B);
  EXPECT_EQ(ReadFile(Working(B, kRepoB, kDisk1)), "disk1 v2");
  EXPECT_EQ(ReadFile(Working(B, kRepoB, kDisk2)), "disk2 v1");

  // An unknown target and one on another host fail; the others are still
  // rolled back.
  ASSERT_TRUE(WriteFile(Working(B, kRepoB, kDisk1), "changed again"));
  Json::Value q2;
  q2["lun_ids"].append("no-such-target");
  q2["lun_ids"].append(kDisk1);  // the source, on A
  // Placed last on purpose: its file returning to "disk1 v2" shows that the two failures ahead of
  // it did not end the loop. The failed ids are expected in the order of the request.
  q2["lun_ids"].append(copy1_);
  r = Call(B, "snap_rollback", q2);
  EXPECT_EQ(r.error_code(), 500) << r.raw;
  EXPECT_EQ(r.body["error"]["errors"]["failed_target_ids"], Ids({"no-such-target", kDisk1}))
      << r.raw;
  EXPECT_EQ(ReadFile(Working(B, kRepoB, kDisk1)), "disk1 v2");
}

TEST_F(ReplicaSiteTest, DrPlanModuleAnswers) {
  std::string plan = Target(copy1_)["plan_id"].asString();
  ASSERT_FALSE(plan.empty());
  auto call = [](int host, const char* api, const char* method, const Json::Value& p) {
    return c_->Call(host, api, 1, method, p, Auth::kAdmin, 60);
  };
  Json::Value p;
  // The order of the calls below matters. can_sync on A has no objection until the failover on B
  // promotes the copy, after which the same question gets code 2.
  p["plan_id"] = plan;
  // can_sync on the source's host: no "error"; on B (no source there): one.
  CallResult r = call(A, "ULVO.HVKDR.Plan", "can_sync", p);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_FALSE(r.data().isMember("error")) << r.raw;
  r = call(B, "ULVO.HVKDR.Plan", "can_sync", p);
  ASSERT_TRUE(r.success()) << r.raw;
  // A plan that cannot sync is still a successful call: the reason is in the data under "error".
  // Only a request that cannot be judged, such as one without plan_id (401) or with an unknown
  // plan (404), fails as a call.
  EXPECT_EQ(r.data()["error"]["code"].asInt(), 3) << r.raw;
  // failover needs a version that holds the disk and the copy's host.
  p["snapshot_version"] = kVer2;
  // A holds the source and not the copy, so it refuses with 403 even though the plan and the
  // version are valid.
  EXPECT_EQ(call(A, "ULVO.HVKDR.Plan.DRSite", "failover", p).error_code(), 403);
  Json::Value bad = p;
  bad["snapshot_version"] = "01935a00-0000-7000-8000-0000000000ff";
  EXPECT_EQ(call(B, "ULVO.HVKDR.Plan.DRSite", "failover", bad).error_code(), 404);
  EXPECT_TRUE(call(B, "ULVO.HVKDR.Plan.DRSite", "failover", p).success());
  EXPECT_EQ(ReadFile(Working(B, kRepoB, kDisk1)), "disk1 v2");
  // A promoted copy cannot sync.
  r = call(A, "ULVO.HVKDR.Plan", "can_sync", Json::Value(Json::objectValue));
  EXPECT_EQ(r.error_code(), 401);
  Json::Value q;
  q["plan_id"] = plan;
  r = call(A, "ULVO.HVKDR.Plan", "can_sync", q);
  EXPECT_EQ(r.data()["error"]["code"].asInt(), 2) << r.raw;
  // Unknown plans, and callers who are not administrators.
  q["plan_id"] = "6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8cee";
  EXPECT_EQ(call(A, "ULVO.HVKDR.Plan", "can_sync", q).error_code(), 404);
  EXPECT_EQ(c_->Call(A, "ULVO.HVKDR.Plan", 1, "can_sync", q, Auth::kNone).error_code() > 0, true);
}

TEST_F(ReplicaSiteTest, PolicyInformationNamesTheBoundPolicies) {
  Json::Value out;
  ASSERT_TRUE(c_->RunInJson(
      A,
      [] {
        std::string sched, keep;
        UlvoQXC::GuestSnapPolicy s, r;
        s.FormatSet(UlvoQXC::kSnapPolicySched);
        s.BasicInfoSet("hourly");
        r.FormatSet(UlvoQXC::kSnapPolicyRetention);
        r.BasicInfoSet("keep8");
        // Both calls hand back the new policy's id through their argument. Any failure in this
        // block returns null, which the isObject check after it reports.
        if (s.SnapPolicyCreate(sched) != 0 || r.SnapPolicyCreate(keep) != 0) return Json::Value();
        // Snapshot plans: schedule only; replication plans: retention only.
        if (UlvoQXC::ProtectSnapPolicySet(kProtect, sched, "id_not_set", "id_not_set", keep) != 0)
          return Json::Value();
        Json::Value info;
        if (UlvoQXC::ProtectSnapPolicyInfo({kProtect}, Json::Value(Json::arrayValue), info) != 0)
          return Json::Value();
        // The ids are made inside this block, so they travel back beside the policy information
        // for the comparisons below.
        info["ids"]["sched"] = sched;
        info["ids"]["keep"] = keep;
        // Has to follow the query, as it takes away the bindings being reported; it also keeps
        // them from reaching later tests.
        UlvoQXC::ProtectSnapPolicyRemoveAll(kProtect, false);
        return info;
      },
      &out));
  ASSERT_TRUE(out.isObject()) << out;
  const Json::Value& p = out[kProtect];
  EXPECT_EQ(p["schedule"]["snapshot"]["policy_id"], out["ids"]["sched"]) << out;
  EXPECT_EQ(p["schedule"]["snapshot"]["name"].asString(), "hourly") << out;
  // A slot without a policy is still reported, with "id_not_set" as its id, so readers need not
  // test for the member first.
  EXPECT_EQ(p["schedule"]["replica"]["policy_id"].asString(), "id_not_set") << out;
  EXPECT_EQ(p["retention"]["replica"]["policy_id"], out["ids"]["keep"]) << out;
  EXPECT_EQ(p["retention"]["snapshot"]["policy_id"].asString(), "id_not_set") << out;
}

TEST_F(ReplicaSiteTest, CleanUpOfAReplicatedGuestOnTheDrRepository) {
  const std::string guests = c_->host(B).root + "/volume1/@talvenor/" + kRepoB + "/guests/";
  for (const char* suffix : {".json", ".vdisks.json", ".vnics.json"})
    ASSERT_TRUE(WriteFile(guests + kGuest + suffix, "{}"));
  ASSERT_TRUE(WriteFile(guests + kGuest2 + ".json", "{}"));
  ASSERT_TRUE(WriteFile(Working(B, kRepoB, kDisk1), "promoted copy"));
  auto on_b = [](std::function<int()> fn) { return c_->RunIn(B, fn); };
  // Not on the guest's own repository, nor on another host's.
  EXPECT_EQ(c_->RunIn(A, [] { return -UlvoQXC::CleanVdiskAndPlan(kGuest, kRepoA, "/volume1"); }),
            EBUSY);
  EXPECT_EQ(on_b([] { return -UlvoQXC::RepoGuestHomeDelete(kRepoA, kGuest); }), EXDEV);
  EXPECT_EQ(ReadFile(Working(A, kRepoA, kDisk1)), std::string("live ") + kDisk1);

  EXPECT_EQ(on_b([] { return UlvoQXC::CleanVdiskAndPlan(kGuest, kRepoB, "/volume1"); }), 0);
  EXPECT_EQ(ReadFile(Working(B, kRepoB, kDisk1)), "<absent>");
  EXPECT_EQ(Target(copy1_), Json::Value("absent"));
  // Goes further than site_delete on B, which leaves the source's record to A: here the records of
  // both the copy and the source disk are gone.
  EXPECT_EQ(Target(kDisk1), Json::Value("absent"));
  EXPECT_EQ(on_b([] { return UlvoQXC::RepoGuestHomeDelete(kRepoB, kGuest); }), 0);
  for (const char* suffix : {".json", ".vdisks.json", ".vnics.json"})
    EXPECT_FALSE(fs::exists(guests + kGuest + suffix)) << suffix;
  // The other guest's file in the same directory stays, so the deletion goes by guest id and does
  // not empty the directory.
  EXPECT_TRUE(fs::exists(guests + kGuest2 + ".json"));
}

}  // namespace
