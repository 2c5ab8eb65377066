// The front's replication plan actions and plan list
// ("ULVO.Talvenor.GuestProtect.Plan") on harness hosts A and B (own network
// namespaces, real etcd, apihost with the front and cluster modules, HTTP
// between them). The guest and its repository are on A, the DR repository
// on B. A test module (plan_cluster_module.cc), loaded before the cluster
// module, answers the "ULVO.QXC.GuestReplica" methods on both hosts from
// knob files and records the calls it got, so each test sees which host was
// asked with what, and what the front made of the answer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "drgroup/policy.h"
#include "replica_hosts.h"
#include "talvenor/json_util.h"

namespace {

// The hosts, the harness names and A, B, kPlan.
using namespace replica_test;

constexpr const char* kRepoA = "4d2f1a60-1b2c-4c3d-8e4f-5a6b7c8d9e11";
constexpr const char* kRepoB = "4d2f1a60-1b2c-4c3d-8e4f-5a6b7c8d9e12";
constexpr const char* kGuest = "7e1a2b3c-4d5e-4f60-8172-839405a6b711";
constexpr const char* kGuest2 = "7e1a2b3c-4d5e-4f60-8172-839405a6b712";
constexpr const char* kPlanId = "5a5a5a5a-1b2c-4c3d-8e4f-5a6b7c8d9e11";
constexpr const char* kPlanId2 = "5a5a5a5a-1b2c-4c3d-8e4f-5a6b7c8d9e12";

class FrontGuestPlan : public ReplicaHosts {
 protected:
  static void SetUpTestSuite() {
    ClusterOptions o;
    o.hosts = 2;
    o.modules = {talvenor::test::BuildDir() + "/testmodules/libfront_plan_cluster.so",
                 "libwebfront.so", "libwebcluster.so"};
    o.workers = 3;
    if (!StartHosts(o) || !EnableHosts(true, {"host-a", "host-b"})) return;
    if (!PutRepo(kRepoA, A, "repo-a") || !PutRepo(kRepoB, B, "repo-b") ||
        !PutGuest(kGuest, "vm1", kRepoA) || !PutGuest(kGuest2, "vm2", kRepoA))
      return;
    Json::Value ids;
    if (!c_->RunInJson(
            A,
            [] {
              Json::Value out;
              const std::pair<int, const char*> policies[] = {
                  {UlvoQXC::kSnapPolicySched, "hourly"},
                  {UlvoQXC::kSnapPolicySched, "daily"},
                  {UlvoQXC::kSnapPolicyRetention, "keep8"}};
              for (auto [format, name] : policies) {
                UlvoQXC::GuestSnapPolicy p;
                p.FormatSet(format);
                p.BasicInfoSet(name);
                std::string id;
                if (p.SnapPolicyCreate(id) != 0) return Json::Value();
                out[name] = id;
              }
              return out;
            },
            &ids) ||
        !ids.isObject())
      return Fail("policies");
    hourly_ = ids["hourly"].asString();
    daily_ = ids["daily"].asString();
    keep8_ = ids["keep8"].asString();
  }
  void SetUp() override {
    ASSERT_TRUE(error_.empty()) << error_;
    for (int i = 0; i < c_->size(); ++i) {
      fs::remove_all(c_->host(i).root + "/tmp/front_plan");
      fs::create_directories(c_->host(i).root + "/tmp/front_plan");
      // The web workers that record the calls do not run as root.
      fs::permissions(c_->host(i).root + "/tmp/front_plan", fs::perms::all);
    }
    ClearFaults();
    RemovePlans();
  }

  // A replication plan of `guest` toward B; op_report {op_status, "success"};
  // extra_info with the names when `extra`.
  static void PutPlan(const std::string& id, int status = 1, const std::string& op = "sync",
                      bool extra = true, const std::string& guest = kGuest) {
    Json::Value plan;
    plan[K::guest_id] = guest;
    plan[K::dr_repo_id] = kRepoB;
    plan[K::status] = status;
    plan[K::dr_host_id] = c_->host(B).host_id;
    Json::Value report;
    report[K::op_status] = op;
    report[K::status] = "success";
    ASSERT_TRUE(Put(DB::DashCate::GuestReplica, id, K::object, plan));
    ASSERT_TRUE(Put(DB::DashCate::GuestReplica, id, "op_report", report));
    if (extra) {
      Json::Value e;
      e[K::guest][K::name] = "vm1-copy";
      e[K::dr_repo_name] = "repo-b-copy";
      ASSERT_TRUE(Put(DB::DashCate::GuestReplica, id, K::extra_info, e));
    }
  }
  // A local snapshot plan of `guest` (no DR repository).
  static void PutLocalPlan(const std::string& id, const std::string& guest) {
    Json::Value plan;
    plan[K::guest_id] = guest;
    plan[K::status] = 1;
    ASSERT_TRUE(Put(DB::DashCate::GuestReplica, id, K::object, plan));
  }

  static void Knob(int host, const std::string& method, const Json::Value& v) {
    std::ofstream(c_->host(host).root + "/tmp/front_plan/" + method + ".json")
        << talvenor::JsonToString(v);
  }
  static Json::Value KnobOf(const char* text) {
    Json::Value v;
    EXPECT_TRUE(talvenor::JsonParse(text, &v)) << text;
    return v;
  }
  // The calls the test module got on a host: {"method","params"} in order.
  static std::vector<Json::Value> Calls(int host, const std::string& method = "") {
    std::ifstream in(c_->host(host).root + "/tmp/front_plan/calls.log");
    std::vector<Json::Value> out;
    std::string line;
    while (std::getline(in, line)) {
      Json::Value v;
      if (talvenor::JsonParse(line, &v) && (method.empty() || v["method"] == method))
        out.push_back(v);
    }
    return out;
  }

  static Json::Value Pid(const std::string& id = kPlanId) {
    Json::Value p;
    p["protect_id"] = id;
    return p;
  }

  // B's web port reads as closed: B counts as down for liveness probes and
  // requests sent to it get no answer. Restored by the returned guard.
  struct HostDown {
    explicit HostDown(int i) : i_(i) {
      before_ = Get(DB::DashCate::Host, c_->host(i).host_id);
      Json::Value down = before_;
      down[K::http_port] = 9;
      down[K::https_port] = 9;
      EXPECT_TRUE(Put(DB::DashCate::Host, c_->host(i).host_id, K::object, down));
    }
    ~HostDown() { Put(DB::DashCate::Host, c_->host(i_).host_id, K::object, before_); }
    int i_;
    Json::Value before_;
  };

  static std::string Log(int i) { return c_->LogContents(i); }

  static inline std::string hourly_, daily_, keep8_;
};

TEST_F(FrontGuestPlan, EachActionAsksItsSiteAndLogsTheOutcome) {
  PutPlan(kPlanId);
  Knob(A, "reprotect", KnobOf(R"({"data":{"reprotected":true}})"));
  struct Case {
    const char* front;
    const char* cluster;
    int host;
    const char* log;
  };
  const Case cases[] = {
      {"sync_stop", "stop", A, "The virtual machine [vm1] stopped replication successfully."},
      {"switchover", "switchover", A,
       "The virtual machine [vm1] do switchover to new replication source [repo-b] "
       "successfully."},
      // failover takes the names of the plan's extra_info.
      {"failover", "failover", B,
       "The virtual machine [vm1-copy] do failover to replication destination [repo-b-copy] "
       "successfully."},
      {"reprotect", "reprotect", A,
       "The virtual machine [vm1] do reprotect from new replication source host [host-b] "
       "successfully."},
  };
  for (const auto& c : cases) {
    Json::Value p = Pid();
    p["is_forced"] = false;
    if (std::string(c.front) == "reprotect") p["new_main_site"] = c_->host(B).host_id;
    Json::Value v = RunFront(c.front, p);
    EXPECT_TRUE(v["success"].asBool()) << c.front << v << Log(A);
    std::vector<Json::Value> asked = Calls(c.host, c.cluster);
    ASSERT_EQ(asked.size(), 1u) << c.front;
    EXPECT_TRUE(Calls(c.host == A ? B : A, c.cluster).empty()) << c.front;
    // All request parameters reach the cluster, with the plan's guest.
    EXPECT_EQ(asked[0]["params"]["guest_id"].asString(), kGuest) << c.front;
    EXPECT_EQ(asked[0]["params"]["protect_id"].asString(), kPlanId) << c.front;
    EXPECT_FALSE(asked[0]["params"]["is_forced"].asBool()) << c.front;
    EXPECT_TRUE(Logged(3, c.log)) << c.front;
    if (std::string(c.front) == "reprotect") {
      EXPECT_TRUE(v["data"]["reprotected"].asBool()) << v;
    }
  }

  // Without extra_info (absent) failover goes on and takes the store's names.
  c_->RunIn(A, [] {
    return DB::Dashboard(DB::DashCate::GuestReplica, kPlanId).RmDirForce(K::extra_info);
  });
  Json::Value v = RunFront("failover", Pid());
  EXPECT_TRUE(v["success"].asBool()) << v << Log(A);
  EXPECT_TRUE(Logged(
      3, "The virtual machine [vm1] do failover to replication destination [repo-b] successfully."));
  EXPECT_EQ(Calls(B, "failover").size(), 2u);
}

TEST_F(FrontGuestPlan, ProgressOfTheClusterTaskIsRelayedAndTheSnapshotAfterReprotectRuns) {
  PutPlan(kPlanId);
  Knob(A, "switchover", KnobOf(R"({"delay_ms":1500})"));
  CallResult started = F("switchover", Pid());
  ASSERT_TRUE(started.success()) << started.raw;
  Json::Value p;
  p["task_id"] = started.data()["task_id"];
  bool relayed = false;
  Json::Value view;
  for (int i = 0; i < 600; ++i) {
    CallResult r = c_->Call(A, "ULVO.API.Task", 1, "status", p);
    ASSERT_TRUE(r.success()) << r.raw;
    view = r.data();
    if (view["data"]["progress"].asInt() == 50) relayed = true;
    if (view["finished"].asBool()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(relayed) << view;
  EXPECT_TRUE(view["success"].asBool()) << view;

  // The snapshot after a reprotect cannot be taken here (the guest has no
  // volume, its snapshot is refused): the snapshot's code is the answer,
  // yet only the success line is written.
  Json::Value q = Pid();
  q["new_main_site"] = c_->host(B).host_id;
  q["is_data_sync"] = true;
  const std::string failed =
      "Failed to do reprotect of virtual machine [vm1] from new replication source host "
      "[host-b].";
  const std::string done =
      "The virtual machine [vm1] do reprotect from new replication source host [host-b] "
      "successfully.";
  const int failures = LogCount(1, failed), successes = LogCount(3, done);
  Json::Value v = RunFront("reprotect", q);
  EXPECT_FALSE(v["success"].asBool()) << v;
  EXPECT_EQ(Code(v), 1901) << v;  // the snapshot request was refused
  EXPECT_EQ(Calls(A, "reprotect").size(), 1u);
  EXPECT_EQ(LogCount(3, done), successes + 1);
  EXPECT_EQ(LogCount(1, failed), failures);
}

TEST_F(FrontGuestPlan, RefusalsAndFailedTasksGiveFrontCodesAndMarkTheOpReport) {
  PutPlan(kPlanId);
  struct Case {
    const char* what;
    const char* front;
    const char* cluster;
    int host;
    const char* knob;
    int code;
    bool marked;  // the op_report says "fail" afterwards
  };
  const Case cases[] = {
      {"stop refused", "sync_stop", "stop", A, R"({"code":500})", 1903, false},
      {"stop without task", "sync_stop", "stop", A, R"({"no_task":true})", 1903, false},
      {"stopped sync", "sync_stop", "stop", A, R"({"task_code":1721,"delay_ms":300})", 1921, true},
      {"switchover lock", "switchover", "switchover", A, R"({"task_code":403})", 1922, true},
      {"failover refused", "failover", "failover", B, R"({"code":402})", 1905, false},
      {"failover task", "failover", "failover", B, R"({"task_code":1712})", 1912, true},
      {"reprotect refused", "reprotect", "reprotect", A, R"({"code":1711})", 1906, false},
      {"reprotect snapshot-reserved code", "reprotect", "reprotect", A,
       R"({"task_code":2201})", 2201, false},
  };
  for (const auto& c : cases) {
    PutPlan(kPlanId);
    Knob(c.host, c.cluster, KnobOf(c.knob));
    Json::Value p = Pid();
    if (std::string(c.front) == "reprotect") p["new_main_site"] = c_->host(B).host_id;
    Json::Value v = RunFront(c.front, p);
    EXPECT_EQ(Code(v), c.code) << c.what << v;
    EXPECT_EQ(Get(DB::DashCate::GuestReplica, kPlanId, "op_report")[K::status].asString(),
              c.marked ? "fail" : "success")
        << c.what;
    fs::remove(c_->host(c.host).root + "/tmp/front_plan/" + c.cluster + ".json");
  }
  EXPECT_TRUE(Logged(1, "Failed to stop replication of virtual machine [vm1]."));
  EXPECT_TRUE(Logged(1,
                     "Failed to do failover of virtual machine [vm1-copy] to replication "
                     "destination [repo-b-copy]."));
  EXPECT_TRUE(Logged(1,
                     "Failed to do reprotect of virtual machine [vm1] from new replication "
                     "source host [host-b]."));

  // A bad new main site is refused in the task, before any cluster call.
  Json::Value p = Pid();
  p["new_main_site"] = "../../x";
  Json::Value v = RunFront("reprotect", p);
  EXPECT_EQ(Code(v), 401) << v;
  // An unknown new main site: its host name cannot be read.
  p["new_main_site"] = "9f9f9f9f-1b2c-4c3d-8e4f-5a6b7c8d9e01";
  v = RunFront("reprotect", p);
  EXPECT_EQ(Code(v), 403) << v;
  EXPECT_EQ(Calls(A, "reprotect").size(), 2u);  // only the two cases above that reached A
}

TEST_F(FrontGuestPlan, DeleteAsksTheDrSiteAfterAFailoverAndKeepsARecordNoHostDeleted) {
  // Status 3: B (DR site) first, then A.
  PutPlan(kPlanId, 3);
  Json::Value p = Pid();
  p["is_data_deleted"] = true;
  p["is_drsite_deleted"] = false;
  Json::Value v = RunFront("delete", p);
  EXPECT_TRUE(v["success"].asBool()) << v << Log(A);
  ASSERT_EQ(Calls(B, "delete").size(), 1u);
  ASSERT_EQ(Calls(A, "delete").size(), 1u);
  EXPECT_EQ(Calls(B, "delete")[0]["params"]["guest_id"].asString(), kGuest);
  EXPECT_TRUE(Calls(B, "delete")[0]["params"]["is_data_deleted"].asBool());
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, kPlanId).asString(), "absent");
  EXPECT_TRUE(Logged(3, "The virtual machine [vm1] deleted replication plan successfully."));

  // A plan in status 1 and not failed over: only A. "is_polling" false
  // answers within the request.
  PutPlan(kPlanId, 1);
  Knob(A, "delete", KnobOf(R"({"no_task":true})"));
  p["is_polling"] = false;
  CallResult r = F("delete", p);
  EXPECT_TRUE(r.success()) << r.raw;
  EXPECT_FALSE(r.data().isMember("task_id")) << r.raw;
  EXPECT_EQ(Calls(A, "delete").size(), 2u);
  EXPECT_EQ(Calls(B, "delete").size(), 1u);
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, kPlanId).asString(), "absent");

  // op_report "failover" counts as the DR site holding the guest; both
  // hosts refuse: 1902 and the record stays for another try.
  PutPlan(kPlanId, 1, "failover");
  Knob(A, "delete", KnobOf(R"({"code":1702})"));
  Knob(B, "delete", KnobOf(R"({"code":1702})"));
  p.removeMember("is_polling");
  v = RunFront("delete", p);
  EXPECT_EQ(Code(v), 1902) << v;
  EXPECT_EQ(Calls(B, "delete").size(), 2u);
  EXPECT_EQ(Calls(A, "delete").size(), 3u);
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, kPlanId)[K::guest_id].asString(), kGuest);
  EXPECT_TRUE(Logged(1, "Failed to delete replication plan of virtual machine [vm1]."));

  // B deletes, A's task fails afterwards: the plan counts as deleted.
  fs::remove(c_->host(B).root + "/tmp/front_plan/delete.json");
  Knob(A, "delete", KnobOf(R"({"task_code":1702})"));
  v = RunFront("delete", p);
  EXPECT_TRUE(v["success"].asBool()) << v;
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, kPlanId).asString(), "absent");
}

TEST_F(FrontGuestPlan, CanDoMapsCheckCodesAndKeepsAReasonAgainst) {
  PutPlan(kPlanId);
  Json::Value p = Pid();
  p["action"] = "sync";
  Knob(A, "can_sync", KnobOf(R"({"data":{"err":1718}})"));
  CallResult r = F("can_do", p);
  ASSERT_TRUE(r.success()) << r.raw << Log(A);
  EXPECT_EQ(r.data()["err"].asInt(), 1918) << r.raw;
  EXPECT_EQ(Calls(A, "can_sync")[0]["params"]["guest_id"].asString(), kGuest);

  p["action"] = "reprotect";
  Knob(A, "can_reprotect",
       KnobOf(R"({"data":{"err":1720,"err_info":{"d1":{"reason":1619},"d2":{"reason":5}}}})"));
  r = F("can_do", p);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["err"].asInt(), 1920);
  EXPECT_EQ(r.data()["err_info"]["d1"]["reason"].asInt(), 1715);
  EXPECT_EQ(r.data()["err_info"]["d2"]["reason"].asInt(), 5);

  // A host's error answer is the front's answer, mapped.
  p["action"] = "switchover";
  Knob(A, "can_switchover", KnobOf(R"({"code":1712})"));
  EXPECT_EQ(F("can_do", p).error_code(), 1912);

  // failover is asked of B only; B not answering at all: 413.
  p["action"] = "failover";
  {
    HostDown down(B);
    EXPECT_EQ(F("can_do", p).error_code(), 413);
  }
  EXPECT_TRUE(Calls(A, "can_failover").empty());

  // delete in status 3 asks both sites; whichever answers last, an "err"
  // answered by one host is not replaced by the other's answer without one.
  PutPlan(kPlanId, 3);
  p["action"] = "delete";
  for (int with_err : {A, B}) {
    Knob(with_err, "can_delete", KnobOf(R"({"data":{"err":1710}})"));
    Knob(with_err == A ? B : A, "can_delete", KnobOf(R"({"data":{"ready":true}})"));
    r = F("can_do", p);
    ASSERT_TRUE(r.success()) << r.raw;
    EXPECT_EQ(r.data()["err"].asInt(), 1910) << r.raw;
  }
  EXPECT_EQ(Calls(A, "can_delete").size(), 2u);
  EXPECT_EQ(Calls(B, "can_delete").size(), 2u);
  // A plan in status 1 asks only the main site for delete.
  PutPlan(kPlanId, 1);
  fs::remove(c_->host(A).root + "/tmp/front_plan/can_delete.json");
  r = F("can_do", p);
  EXPECT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(Calls(B, "can_delete").size(), 2u);
  // An unknown protection: 403 from the entry.
  EXPECT_EQ(F("can_do", [&] {
              Json::Value q = Pid(kPlanId2);
              q["action"] = "sync";
              return q;
            }())
                .error_code(),
            403);
}

TEST_F(FrontGuestPlan, TestSyncStatRelaysTheGuestsHostAnswer) {
  Json::Value p;
  p["guest_id"] = kGuest;
  p["dr_repo_id"] = kRepoB;
  Knob(A, "test_sync_stat",
       KnobOf(R"({"data":{"total_size":300,"total_used_size":120,"speed":42}})"));
  CallResult r = F("test_sync_stat", p);
  ASSERT_TRUE(r.success()) << r.raw << Log(A);
  EXPECT_EQ(r.data()["total_size"].asInt(), 300);
  EXPECT_EQ(r.data()["speed"].asInt(), 42);
  ASSERT_EQ(Calls(A, "test_sync_stat").size(), 1u);
  EXPECT_EQ(Calls(A, "test_sync_stat")[0]["params"]["dr_repo_id"].asString(), kRepoB);

  // An unreadable disk on the cluster (1619) reads 1715 at the front.
  Knob(A, "test_sync_stat", KnobOf(R"({"code":1715})"));
  EXPECT_EQ(F("test_sync_stat", p).error_code(), 1915);
  p["guest_id"] = "../x";
  EXPECT_EQ(F("test_sync_stat", p).error_code(), 401);
  p["guest_id"] = "7e1a2b3c-4d5e-4f60-8172-839405a6b7ff";  // no such guest
  EXPECT_EQ(F("test_sync_stat", p).error_code(), 403);
  EXPECT_EQ(Calls(A, "test_sync_stat").size(), 2u);
}

TEST_F(FrontGuestPlan, ListCountsPlansAndMergesTheSitesReports) {
  PutPlan(kPlanId, 1, "sync", true, kGuest);
  PutLocalPlan(kPlanId2, kGuest2);
  // Snapshot plans hourly, replication plans daily, both kept by keep8.
  for (const char* id : {kPlanId, kPlanId2})
    ASSERT_EQ(0, c_->RunIn(A, [&] {
      return UlvoQXC::ProtectSnapPolicySet(id, hourly_, daily_, keep8_, keep8_);
    }));
  CallResult r = F("list", Json::Value(Json::objectValue));
  ASSERT_TRUE(r.success()) << r.raw << Log(A);
  EXPECT_EQ(r.data()["replica_count"].asInt(), 1);
  EXPECT_EQ(r.data()["snap_count"].asInt(), 1);
  EXPECT_EQ(r.data()["replica_limit"].asInt(), 32);
  ASSERT_EQ(r.data()["protect_ids"].size(), 2u) << r.raw;
  // Without "plan_info" or "sync_report" this host is asked for all plans.
  ASSERT_EQ(Calls(A, "info").size(), 1u);
  EXPECT_EQ(Calls(A, "info")[0]["params"]["protect_ids"].size(), 2u);
  EXPECT_TRUE(Calls(B, "info").empty());
  // A replication plan shows its replication schedule, a local plan its
  // snapshot schedule.
  const Json::Value& plans = r.data()["protect_ids"];
  EXPECT_EQ(plans[0]["protect_id"].asString(), kPlanId);
  EXPECT_EQ(plans[0]["schedule"]["policy_id"].asString(), daily_) << plans[0];
  EXPECT_EQ(plans[1]["protect_id"].asString(), kPlanId2);
  EXPECT_EQ(plans[1]["schedule"]["policy_id"].asString(), hourly_) << plans[1];
  EXPECT_EQ(plans[1]["retention"]["snapshot"]["policy_id"].asString(), keep8_) << plans[1];

  // The limit is lifted by the plan settings.
  fs::create_directories(c_->host(A).root + "/usr/ulvo/etc/qxc");
  std::ofstream(c_->host(A).root + "/usr/ulvo/etc/qxc/talvenor.conf") << "skip_replica_max=1\n";
  r = F("list", Pid());
  fs::remove(c_->host(A).root + "/usr/ulvo/etc/qxc/talvenor.conf");
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["replica_limit"].asInt(), -1);
  EXPECT_EQ(r.data()["protect_ids"].size(), 1u);

  // "sync_report": the plan is asked of A (main) and B (DR); the two reports
  // make one element with the statuses OR'ed.
  Knob(A, "info", KnobOf(R"({"status":1})"));
  Knob(B, "info", KnobOf(R"({"status":4})"));
  Json::Value p = Pid();
  p["additional"].append("sync_report");
  r = F("list", p);
  ASSERT_TRUE(r.success()) << r.raw;
  ASSERT_EQ(r.data()["protect_ids"].size(), 1u) << r.raw;
  EXPECT_EQ(r.data()["protect_ids"][0]["plan_info"]["status"].asInt(), 5) << r.raw;
  EXPECT_EQ(Calls(B, "info").size(), 1u);
  EXPECT_EQ(Calls(B, "info")[0]["params"]["additional"][0].asString(), "sync_report");

  // B down: its site is asked of this host.
  {
    HostDown down(B);
    r = F("list", p);
  }
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["protect_ids"][0]["plan_info"]["status"].asInt(), 1) << r.raw;
  EXPECT_EQ(Calls(B, "info").size(), 1u);
  std::vector<Json::Value> on_a = Calls(A, "info");
  ASSERT_FALSE(on_a.empty());
  EXPECT_EQ(on_a.back()["params"]["protect_ids"].size(), 2u) << on_a.back();

  // A protection without guest: 403; bad parameters: 401.
  EXPECT_EQ(F("list", Pid("5a5a5a5a-1b2c-4c3d-8e4f-5a6b7c8d9eff")).error_code(), 403);
  Json::Value bad;
  bad["additional"] = "sync_report";
  EXPECT_EQ(F("list", bad).error_code(), 401);
}

TEST_F(FrontGuestPlan, ListWithoutPlansIsEmptyAndAnUnreadableStoreIs1907) {
  CallResult r = F("list", Json::Value(Json::objectValue));
  ASSERT_TRUE(r.success()) << r.raw << Log(A);
  EXPECT_EQ(r.data()["protect_ids"].size(), 0u);
  EXPECT_EQ(r.data()["replica_count"].asInt(), 0);

  PutPlan(kPlanId);
  // The store's list of protections cannot be read.
  Faults(A, KnobOf(R"({"ReplicaMetaProxy::Ls":{"after":0,"result":-5}})"));
  r = F("list", Json::Value(Json::objectValue));
  ClearFaults();
  EXPECT_EQ(r.error_code(), 1907) << r.raw;
}

}  // namespace
