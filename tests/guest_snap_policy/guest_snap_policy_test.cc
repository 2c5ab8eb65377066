// Snapshot policies on two harness hosts (real etcd, apihost, HTTP between
// the hosts): the front policy API "ULVO.Talvenor.GuestProtect.Policy", the
// cluster API "ULVO.QXC.GuestSnap.Policy" and the scheduler tasks that the
// policies leave on the host holding a protected guest.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "harness/front_fixture.h"
#include "harness/harness.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/store/dashboard.h"
#include "qxc/services/service.h"
#include "talvenor/json_util.h"

namespace {

using talvenor::test::CallResult;
using talvenor::test::Cluster;
using talvenor::test::ClusterOptions;
namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;
namespace fs = std::filesystem;

// Creates, edits and deletes snapshot policies through the front API and checks their effect in
// three places: the bindings that get returns, the scheduler's tasks.json on both hosts, and the
// cluster log. The suite setup stores repositories, guests and protections directly, and where a
// guest's repository lives decides which host must carry a policy's task. One cluster serves the
// whole suite, so the tests delete the policies they made; a schedule left behind would, for
// example, break the count that list_schedule is checked against.
constexpr const char* kFront = "ULVO.Talvenor.GuestProtect.Policy";
constexpr const char* kCluster = "ULVO.QXC.GuestSnap.Policy";
constexpr int A = 0, B = 1;

// Repositories, guests and protections: guest gA on A's repository, gB on
// B's; pA and pB are snapshot plans of them, pR a replication plan of gA
// with B as DR host.
constexpr const char* kRepoA = "3b0d7a52-6c1e-4f0a-9d1b-2a7c5e8f9a01";
constexpr const char* kRepoB = "3b0d7a52-6c1e-4f0a-9d1b-2a7c5e8f9a02";
constexpr const char* kGuestA = "6f1c2d3e-0000-4000-8000-0000000000a1";
constexpr const char* kGuestB = "6f1c2d3e-0000-4000-8000-0000000000b1";
constexpr const char* kProtA = "9a8b7c6d-0000-4000-8000-0000000000a2";
constexpr const char* kProtB = "9a8b7c6d-0000-4000-8000-0000000000b2";
constexpr const char* kProtR = "9a8b7c6d-0000-4000-8000-0000000000c2";

Json::Value Parse(const char* text) {
  Json::Value v;
  talvenor::JsonParse(text, &v);
  return v;
}

// Starts from an explicit array so that an empty list gives [] and not null. Comparisons with the
// result depend on order, as JSON arrays are compared element by element.
Json::Value Ids(std::initializer_list<const char*> ids) {
  Json::Value a(Json::arrayValue);
  for (const char* id : ids) a.append(id);
  return a;
}

class SnapPolicy : public talvenor::test::FrontSuite<SnapPolicy> {
 protected:
  // Runs once for the suite. QXCEnable goes first on both hosts, then the records are stored from
  // repositories through guests to protections, following the ids by which they refer to each
  // other. A failing step ends the setup through Fail.
  static void SetUpTestSuite() {
    ClusterOptions o;
    o.hosts = 2;
    o.modules = {"libwebfront.so", "libwebcluster.so"};
    o.workers = 3;
    // Puts a program that does nothing in the snapshot timer's place, so a task that comes due
    // during a test takes no snapshot. The same path is expected in the task's argv.
    o.extra_settings = {"snaptimer_bin=/usr/bin/true"};
    if (!Start(o)) return;
    for (int i = 0; i < c_->size(); ++i) {
      if (c_->RunIn(i, [] { return UlvoQXC::QXCEnable(); }) != 0) return Fail("enable");
    }
    auto put = [](const DB::DashCate& cate, const std::string& key, const Json::Value& v) {
      return Put(cate, key, K::object, v);
    };
    // A repository's host_id is what makes a guest local to a host: guest to repository_id to
    // host_id, so gA resolves to A and gB to B.
    for (auto [repo, host] : {std::pair{kRepoA, A}, std::pair{kRepoB, B}}) {
      Json::Value r;
      r[K::repository_id] = repo;
      r[K::host_id] = c_->host(host).host_id;
      r[K::location_volume] = "/volume1";
      r[K::name] = std::string("repo-") + (host == A ? "a" : "b");
      if (!put(DB::DashCate::Repository, repo, r)) return Fail("repository");
    }
    for (auto [guest, repo] : {std::pair{kGuestA, kRepoA}, std::pair{kGuestB, kRepoB}}) {
      Json::Value g;
      g[K::name] = std::string("g-") + guest;
      g[K::repository_id] = repo;
      if (!put(DB::DashCate::Guest, guest, g)) return Fail("guest");
    }
    Json::Value pa, pb, pr;
    pa[K::guest_id] = kGuestA;
    pb[K::guest_id] = kGuestB;
    pr[K::guest_id] = kGuestA;
    // The DR host and repository set the replication plan apart from pA and pB, which have
    // neither. It protects the same guest as pA, so a policy bound to pR alone still concerns host
    // A.
    pr[K::dr_host_id] = c_->host(B).host_id;
    pr[K::dr_repo_id] = kRepoB;
    if (!put(DB::DashCate::GuestReplica, kProtA, pa) ||
        !put(DB::DashCate::GuestReplica, kProtB, pb) ||
        !put(DB::DashCate::GuestReplica, kProtR, pr))
      return Fail("protections");
  }

  static CallResult Front(const std::string& method, const Json::Value& p, int host = A) {
    return c_->Call(host, kFront, 1, method, p);
  }
  static CallResult Qxc(const std::string& method, const Json::Value& p, int host = A) {
    return c_->Call(host, kCluster, 1, method, p);
  }
  // A complete schedule in which just repeat_min varies, so the value found in a task can be
  // compared with Sched(n) as a whole.
  static Json::Value Sched(int minutes) {
    Json::Value s;
    s["enable"] = true;
    s["daily_repeat_type"] = 0;
    s["repeat_min"] = minutes;
    s["repeat_hour"] = 1;
    s["week_days"] = 127;
    return s;
  }
  // Works on a copy of extra, so the caller's value keeps no policy_name. After a refusal the
  // missing policy_id reads as an empty string, which callers check with ASSERT_FALSE(empty()).
  static std::string Create(const std::string& name, const Json::Value& extra) {
    Json::Value p = extra;
    p["policy_name"] = name;
    CallResult r = Front("create", p);
    EXPECT_TRUE(r.success()) << r.raw << c_->LogContents(A);
    return r.data()["policy_id"].asString();
  }
  // {"snapshot": [...], "replica": [...]} of a policy.
  static Json::Value Bound(const std::string& id) {
    Json::Value p;
    p["policy_id"] = id;
    p["additional"] = Ids({"protection"});
    CallResult r = Front("get", p);
    EXPECT_TRUE(r.success()) << r.raw;
    const Json::Value& pol = r.data()["policy"];
    // A policy is returned under the name of its kind, either schedule or retention, and the plan
    // lists are in that object's additional member.
    return pol[pol.isMember("schedule") ? "schedule" : "retention"]["additional"];
  }
  // The scheduler tasks file of a host (null when absent).
  static Json::Value Tasks(int host) {
    Json::Value v;
    talvenor::JsonFromFile(c_->host(host).root + "/var/lib/talvenor/sched/tasks.json", &v);
    return v;
  }
  // Finds a policy's task by its owner string, gsnap_policy:<id>. A missing tasks file, an empty
  // list and a list without that owner all end in a null value, so isNull() means that the host
  // has no task for the policy.
  static Json::Value TaskOf(int host, const std::string& policy) {
    const Json::Value tasks = Tasks(host);
    for (const auto& t : tasks["tasks"]) {
      if (t["owner"].asString() == "gsnap_policy:" + policy) return t;
    }
    return Json::Value();
  }
  // The log is read in host A's context and brought back as JSON, which is why the entries are
  // taken apart there and put together again here. A new field of interest has to be added on both
  // sides.
  static std::vector<UlvoQXC::ClusterLogEntry> ClusterLog() {
    Json::Value out;
    c_->RunInJson(
        A,
        [] {
          std::vector<UlvoQXC::ClusterLogEntry> lines;
          UlvoQXC::ClusterLogRead(&lines);
          Json::Value a(Json::arrayValue);
          for (const auto& l : lines) {
            Json::Value e;
            e["user"] = l.user;
            e["priority"] = l.priority;
            e["text"] = l.text;
            a.append(e);
          }
          return a;
        },
        &out);
    std::vector<UlvoQXC::ClusterLogEntry> lines;
    for (const auto& e : out) {
      UlvoQXC::ClusterLogEntry l;
      l.user = e["user"].asString();
      l.priority = e["priority"].asInt();
      l.text = e["text"].asString();
      lines.push_back(l);
    }
    return lines;
  }
  // Text, priority and user must match in the same entry. Lines from earlier tests stay in the
  // log, so the policy name in the text is what ties a match to the right test.
  static bool HasLogLine(const std::string& text, int priority) {
    for (const auto& l : ClusterLog()) {
      if (l.text == text && l.priority == priority && l.user == "admin") return true;
    }
    return false;
  }
};

// The two codes follow the order of the checks. 401 covers an empty name, a wrong type or an
// unknown plan id; 1805 covers neither or both kinds given, or content that is incomplete or out
// of range. The schedule {"enable":true} gives 1805 alone but 401 together with an unknown plan
// id, so the plan ids are checked before the content.
TEST_F(SnapPolicy, CreateChecksItsInputAndChangesNothingOnRefusal) {
  struct {
    const char* params;
    int code;
  } cases[] = {
      {R"({"policy_name":"x"})", 1805},
      {R"({"policy_name":"x","schedule":{},"retention":{"type":"recent_num","recent_num":2}})",
       1805},
      {R"({"policy_name":"","schedule":{}})", 401},
      {R"({"policy_name":"x","schedule":[1]})", 401},
      {R"({"policy_name":"x","schedule":{"enable":true},"snap_plan_ids":["9a8b7c6d-0000-4000-8000-000000000099"]})",
       401},
      {R"({"policy_name":"x","retention":{"type":"recent_num"},"snap_plan_ids":"a"})", 401},
      {R"({"policy_name":"x","schedule":{"enable":true}})", 1805},
      {R"({"policy_name":"x","retention":{"type":"recent_num","recent_num":0}})", 1805},
  };
  for (const auto& c : cases) {
    CallResult r = Front("create", Parse(c.params));
    EXPECT_EQ(r.error_code(), c.code) << c.params << " " << r.raw;
  }
  // The unknown format name "bogus" does not make the request fail.
  CallResult l = Front("list", Parse(R"({"policy_format":["schedule","retention","bogus"]})"));
  ASSERT_TRUE(l.success()) << l.raw;
  // Goes through whichever kinds the answer contains. The refused requests used the name x, apart
  // from the one with the empty name, so finding x would mean that a refusal still stored a
  // policy.
  for (const auto& kind : l.data()["policies"].getMemberNames()) {
    for (const auto& p : l.data()["policies"][kind]) EXPECT_NE(p["policy_name"].asString(), "x");
  }
  EXPECT_TRUE(HasLogLine("Failed to create virtual machine snapshot policy [x].", 1));
}

// Follows two schedule policies as they take plans from each other and checks after each change
// which host has a task. pA and pR lead to host A through gA, and pB leads to host B through gB.
TEST_F(SnapPolicy, ScheduleBindingsFollowTheProtectionsAndTheHostsTasks) {
  Json::Value p;
  p["schedule"] = Sched(15);
  p["snap_plan_ids"] = Ids({kProtA});
  p["replica_plan_ids"] = Ids({kProtR});
  const std::string s1 = Create("sched-1", p);
  ASSERT_FALSE(s1.empty());
  EXPECT_TRUE(HasLogLine(
      "The virtual machine snapshot policy [sched-1] has been successfully created.", 3));

  // Same name within the kind: 406; the other kind may use it.
  CallResult dup = Front("create", Parse(R"({"policy_name":"sched-1","schedule":{"enable":true,
      "daily_repeat_type":3,"repeat_min":1,"repeat_hour":2,"week_days":127}})"));
  EXPECT_EQ(dup.error_code(), 406) << dup.raw;
  // The text must equal the service's log message letter for letter, so the two can only be
  // changed together.
  EXPECT_NE(c_->LogContents(A).find("policy name [sched-1] confilcts"), std::string::npos);
  const std::string r_same =
      Create("sched-1", Parse(R"({"retention":{"type":"recent_num","recent_num":3}})"));
  EXPECT_FALSE(r_same.empty());

  // gA lives on A: A got a task running snaptimer for the policy, B none.
  Json::Value task = TaskOf(A, s1);
  ASSERT_TRUE(task.isObject()) << Tasks(A);
  // The command line ends with the policy id and the task's own id, so a started timer knows both.
  // The id is read from the task itself because the scheduler assigns it.
  EXPECT_EQ(task["argv"], Ids({"/usr/bin/true", "run", s1.c_str(),
                               std::to_string(task["id"].asInt()).c_str()}));
  EXPECT_EQ(task["schedule"], Sched(15));
  EXPECT_TRUE(TaskOf(B, s1).isNull());
  CallResult ls = Qxc("list_schedule", Json::Value(Json::objectValue), A);
  ASSERT_TRUE(ls.success()) << ls.raw;
  // Exactly one schedule is expected, which holds only while earlier tests leave none behind. The
  // retention policy of the same name must not appear here.
  ASSERT_EQ(ls.data()["schedules"].size(), 1u) << ls.raw;
  EXPECT_EQ(ls.data()["schedules"][0]["policy_id"].asString(), s1);
  // The time reported to the client is the scheduler's next_run, not a second calculation.
  EXPECT_EQ(ls.data()["schedules"][0]["next_trigger_time"].asInt64(),
            task["next_run"].asInt64());
  CallResult lsb = Qxc("list_schedule", Json::Value(Json::objectValue), B);
  ASSERT_TRUE(lsb.success()) << lsb.raw;
  // The answer depends on the host that is asked: B holds none of the bound guests and so lists
  // nothing.
  EXPECT_EQ(lsb.data()["schedules"].size(), 0u);

  // Only snap_plan_ids given: the replication plans stay.
  Json::Value set;
  set["policy_id"] = s1;
  set["snap_plan_ids"] = Ids({kProtB});
  CallResult r = Front("set", set);
  ASSERT_TRUE(r.success()) << r.raw;
  Json::Value b = Bound(s1);
  // A given list replaces the old one: pA is gone, not joined by pB.
  EXPECT_EQ(b["snapshot"], Ids({kProtB}));
  EXPECT_EQ(b["replica"], Ids({kProtR}));
  // Still local to A through pR; now also B through pB.
  EXPECT_TRUE(TaskOf(A, s1).isObject());
  EXPECT_TRUE(TaskOf(B, s1).isObject()) << Tasks(B);

  // A second policy taking pR and pB leaves s1 without protection on A's
  // guest; both hosts' tasks follow.
  Json::Value p2;
  p2["schedule"] = Sched(30);
  // A plan has at most one schedule policy. Binding pB and pR here takes them away from sched-1,
  // which is left with two empty lists and so with no task on either host.
  p2["snap_plan_ids"] = Ids({kProtB});
  p2["replica_plan_ids"] = Ids({kProtR});
  const std::string s2 = Create("sched-2", p2);
  ASSERT_FALSE(s2.empty());
  b = Bound(s1);
  EXPECT_EQ(b["snapshot"], Json::Value(Json::arrayValue));
  EXPECT_EQ(b["replica"], Json::Value(Json::arrayValue));
  EXPECT_TRUE(TaskOf(A, s1).isNull()) << Tasks(A);
  EXPECT_TRUE(TaskOf(B, s1).isNull()) << Tasks(B);
  EXPECT_TRUE(TaskOf(A, s2).isObject());
  EXPECT_TRUE(TaskOf(B, s2).isObject());

  // A wrong kind of content, a name used by the policy itself.
  set = Json::Value();
  set["policy_id"] = s2;
  set["retention"] = Parse(R"({"type":"recent_num","recent_num":2})");
  // The kind is fixed at creation: a schedule policy cannot be given retention content.
  EXPECT_EQ(Front("set", set).error_code(), 1803);
  // Starts from an empty request again, since a retention member left over from the step before
  // would be sent along with the name.
  set = Json::Value();
  set["policy_id"] = s2;
  set["policy_name"] = "sched-2";
  EXPECT_EQ(Front("set", set).error_code(), 406);

  // Deleting s2 removes its tasks; a missing id fails alone.
  Json::Value del;
  // One existing and one unknown id. The answer is the error 1806, yet s2 is deleted: the failed
  // list names just the unknown id, and the get below no longer finds s2.
  del["policy_ids"] = Ids({s2.c_str(), "missing"});
  CallResult d = Front("delete", del);
  EXPECT_EQ(d.error_code(), 1806) << d.raw;
  EXPECT_EQ(d.data(), Parse(R"({"failed_policy_ids":["missing"]})"));
  EXPECT_TRUE(HasLogLine(
      "The virtual machine snapshot policy [sched-2] has been successfully deleted.", 3));
  Json::Value g;
  g["policy_id"] = s2;
  EXPECT_EQ(Front("get", g).error_code(), 1801);
  // 1806 skipped the host sync; an explicit one clears the orphaned task.
  Json::Value sync;
  sync["policy_ids"] = Ids({s2.c_str()});
  CallResult sr = Qxc("sync_schedule", sync, A);
  EXPECT_TRUE(sr.success()) << sr.raw;
  // A sync for an id whose policy no longer exists counts as success and removes the task.
  EXPECT_TRUE(TaskOf(A, s2).isNull()) << Tasks(A);

  // Removes what is left of this test, the first schedule policy and the retention policy with the
  // same name, so that the next test starts without them.
  del["policy_ids"] = Ids({s1.c_str(), r_same.c_str()});
  EXPECT_TRUE(Front("delete", del).success());
}

// Separates a missing plan list, which leaves the bindings alone, from an empty one, which clears
// them. The policy has plans of both kinds so that a change to one shows whether the other was
// touched.
TEST_F(SnapPolicy, RenamingARetentionPolicyKeepsItsProtections) {
  Json::Value p;
  p["retention"] = Parse(R"({"type":"smart","hourly":24,"daily":7,"weekly":4,"monthly":0,"yearly":0})");
  p["snap_plan_ids"] = Ids({kProtA, kProtB});
  p["replica_plan_ids"] = Ids({kProtR});
  const std::string r1 = Create("keep-1", p);
  ASSERT_FALSE(r1.empty());
  Json::Value set;
  set["policy_id"] = r1;
  // Sends the name and no plan list, so both lists must come back as they were.
  set["policy_name"] = "keep-renamed";
  CallResult r = Front("set", set);
  ASSERT_TRUE(r.success()) << r.raw;
  Json::Value b = Bound(r1);
  EXPECT_EQ(b["snapshot"], Ids({kProtA, kProtB}));
  EXPECT_EQ(b["replica"], Ids({kProtR}));

  // An explicit empty array clears that kind only.
  set = Json::Value();
  set["policy_id"] = r1;
  set["replica_plan_ids"] = Json::Value(Json::arrayValue);
  ASSERT_TRUE(Front("set", set).success());
  b = Bound(r1);
  EXPECT_EQ(b["snapshot"], Ids({kProtA, kProtB}));
  EXPECT_EQ(b["replica"], Json::Value(Json::arrayValue));

  Json::Value get;
  get["policy_id"] = r1;
  get["additional"] = Ids({"content"});
  CallResult g = Front("get", get);
  ASSERT_TRUE(g.success()) << g.raw;
  EXPECT_EQ(g.data()["policy"]["retention"]["policy_name"].asString(), "keep-renamed");
  EXPECT_EQ(g.data()["policy"]["retention"]["policy_type"].asInt(), 1);
  // The content comes back as it was given, including the counts that are 0.
  EXPECT_EQ(g.data()["policy"]["retention"]["additional"],
            Parse(R"({"content":{"type":"smart","hourly":24,"daily":7,"weekly":4,"monthly":0,"yearly":0}})"));
  Json::Value del;
  del["policy_ids"] = Ids({r1.c_str()});
  EXPECT_TRUE(Front("delete", del).success());
}

// Locality is decided per protection. For snapshot plans the host of the guest's repository
// counts, for replication plans the DR host.
TEST_F(SnapPolicy, RetentionRunsOnlyForGuestsThisHostHolds) {
  // pB's guest is on B: A refuses it, also when no given protection is local.
  Json::Value p;
  // The request names protections while the answer lists guests, so pB is reported as gB.
  p["protect_ids"] = Ids({kProtB});
  p["plan_type"] = K::snap_plans;
  CallResult r = Qxc("run_retention", p, A);
  EXPECT_EQ(r.error_code(), 1613) << r.raw;
  EXPECT_EQ(r.data()["failed_guest_ids"], Ids({kGuestB}));
  EXPECT_EQ(r.data()["successful_guest_ids"], Json::Value(Json::arrayValue));
  EXPECT_NE(c_->LogContents(A).find(std::string("Warning: Guest [") + kGuestB +
                                    "] is not local repo guest"),
            std::string::npos);
  // With a local one among them, only the local one runs.
  p["protect_ids"] = Ids({kProtA, kProtB});
  r = Qxc("run_retention", p, A);
  // The code is 1613 even though gA was processed. A caller has to read both lists to see what was
  // done.
  EXPECT_EQ(r.error_code(), 1613) << r.raw;
  EXPECT_EQ(r.data()["successful_guest_ids"], Ids({kGuestA}));
  EXPECT_EQ(r.data()["failed_guest_ids"], Ids({kGuestB}));
  p["protect_ids"] = Ids({kProtA});
  EXPECT_TRUE(Qxc("run_retention", p, A).success());

  // Replication plans run on their DR host.
  p["protect_ids"] = Ids({kProtR});
  p["plan_type"] = K::replica_plans;
  // gA itself lives on A, yet B accepts the plan and A refuses it, because pR names B as its
  // dr_host_id.
  EXPECT_TRUE(Qxc("run_retention", p, B).success());
  EXPECT_EQ(Qxc("run_retention", p, A).error_code(), 1613);

  // A missing plan_type, a string in place of the id list and a number as an id. The cluster API
  // answers such input with 402, where the front API uses 401.
  for (const char* bad : {R"({"protect_ids":["x"]})", R"({"protect_ids":"x","plan_type":"a"})",
                          R"({"protect_ids":[1],"plan_type":"snap_plans"})"}) {
    EXPECT_EQ(Qxc("run_retention", Parse(bad), A).error_code(), 402) << bad;
  }
}

TEST_F(SnapPolicy, SyncScheduleUnderItsHostLock) {
  // An empty list is a valid request with nothing to do, and its answer has null data. Leaving
  // policy_ids out means something else: the call at the end of this test then covers the schedule
  // policies in general.
  CallResult r = Qxc("sync_schedule", Parse(R"({"policy_ids":[]})"), A);
  EXPECT_TRUE(r.success()) << r.raw;
  EXPECT_TRUE(r.data().isNull());
  EXPECT_EQ(Qxc("sync_schedule", Parse(R"({"policy_ids":"x"})"), A).error_code(), 402);

  Json::Value p;
  p["schedule"] = Sched(5);
  p["snap_plan_ids"] = Ids({kProtA});
  const std::string s = Create("locked", p);
  ASSERT_FALSE(s.empty());
  ASSERT_TRUE(TaskOf(A, s).isObject());

  // Another process of A holds lock 29: every id fails after the wait.
  const std::string lock = c_->host(A).root + "/run/lock/qxc/29";
  // The lock's directory may not exist yet, and open creates the file but no directory above it.
  fs::create_directories(fs::path(lock).parent_path());
  int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file description, so this lock shuts out the service, which opens
  // the file for itself. It has to be held before the sync is sent.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  Json::Value ids;
  ids["policy_ids"] = Ids({s.c_str(), "other"});
  r = Qxc("sync_schedule", ids, A);
  // Closing the descriptor releases the lock. It comes before the checks, so the lock is free
  // again even if one of them fails, and the syncs below can run.
  close(fd);
  EXPECT_EQ(r.error_code(), 1612) << r.raw;
  EXPECT_EQ(r.data()["successful_policy_ids"], Json::Value(Json::arrayValue));
  // The id "other" names no policy and is still reported like the real one: without the lock none
  // of them gets as far as being looked up.
  EXPECT_EQ(r.data()["failed_policy_ids"], Ids({s.c_str(), "other"}));
  EXPECT_NE(c_->LogContents(A).find("Failed to lock [29]."), std::string::npos);

  // Without policy_ids every schedule policy is brought in line: a task
  // removed by hand comes back.
  const Json::Value before = TaskOf(A, s);
  Json::Value tasks = Tasks(A);
  // Empties the task list and keeps the rest of the file as the scheduler wrote it.
  tasks["tasks"] = Json::Value(Json::arrayValue);
  ASSERT_TRUE(talvenor::JsonToFile(tasks, c_->host(A).root + "/var/lib/talvenor/sched/tasks.json"));
  r = Qxc("sync_schedule", Json::Value(Json::objectValue), A);
  EXPECT_TRUE(r.success()) << r.raw;
  // Compares the schedule alone, since a task made anew may have another id and another next_run.
  EXPECT_EQ(TaskOf(A, s)["schedule"], before["schedule"]);

  Json::Value del;
  del["policy_ids"] = Ids({s.c_str()});
  EXPECT_TRUE(Front("delete", del).success());
  // Deleting the policy also removes its task from the host, here without a sync call, because no
  // id in the request failed.
  EXPECT_TRUE(TaskOf(A, s).isNull());
}

}  // namespace
