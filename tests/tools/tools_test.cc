// plancli, gsnapcli, snaptimer and guestcheck run inside a harness host's
// namespace with its root, against real etcd.
#include <btrfsutil.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <sstream>

#include "testing/btrfs_image.h"
#include "btrfsvol/btrfsvol.h"
#include "harness/harness.h"
#include "harness/host_fixture.h"
#include "qxc/store/dashboard.h"
#include "qxc/services/service.h"
#include "talvenor/json_util.h"

namespace {

using talvenor::test::Cluster;
using talvenor::test::ClusterOptions;
namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;

// Index of the suite's single host. It is valid because SetUpTestSuite asks for exactly one host,
// and every call into the cluster below goes through it.
constexpr int A = 0;
// The host is shared by the whole suite, so each test that uses this repository id writes its
// record again with the fields it needs, instead of counting on an earlier test having run.
constexpr const char* kRepo = "3b0d7a52-6c1e-4f0a-9d1b-2a7c5e8f9a01";
constexpr const char* kGuest = "6f1c2d3e-0000-4000-8000-0000000000a1";
constexpr const char* kProt = "9a8b7c6d-0000-4000-8000-0000000000a2";

// What one tool run left behind. An exit status on POSIX is 0 to 255, so a tool that ended with -1
// would show up here as 255, never as a negative number.
struct ToolRun {
  int status;
  std::string out;  // stdout and stderr
  // Splits with getline, so the newline that ends the output adds no extra entry, but an empty
  // line in the middle counts: "a\n\nb\n" gives three lines. The line counts expected in the tests
  // rest on this.
  std::vector<std::string> Lines() const {
    std::vector<std::string> v;
    std::stringstream ss(out);
    for (std::string l; std::getline(ss, l);) v.push_back(l);
    return v;
  }
  // Compares whole lines, not parts of them, so leading tabs and trailing spaces must be spelled
  // out by the caller. For a piece of a line, or text across two lines, the tests search `out`
  // directly.
  bool Has(const std::string& line) const {
    for (const auto& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }
  // The text after `prefix` on the first line starting with it.
  std::string After(const std::string& prefix) const {
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    // An empty result means either that no line matched or that nothing followed the prefix;
    // callers that cut an id out of it therefore check its length before using it.
    for (const auto& l : Lines()) {
      if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
    }
    return "";
  }
};

// Fixture whose host is started once and then serves all the tests, so records, the log and
// enabled services carry over from one to the next. Tests either write what they need again, clean
// up at their end, or compare against a count taken just before the step under test.
class Tools : public talvenor::test::SuiteHosts<Tools> {
 protected:
  static void SetUpTestSuite() {
    ClusterOptions o;
    o.hosts = 1;
    o.modules = {"libwebcluster.so"};
    // /usr/bin/true exits 0 and does nothing, so whatever is started through this setting has no
    // effect of its own; the tests run snaptimer themselves through Tool.
    o.extra_settings = {"snaptimer_bin=/usr/bin/true"};
    Start(o);
  }

  // Host A's service supervisor, the cluster daemon guestcheck asks about.
  static bool SupervisorRuns() {
    // The callback brings back an int, so the answer is turned into 1 or 0 inside the host and
    // compared outside. Any other result of the alive check counts as not running.
    return c_->RunIn(A, [] { return UlvoQXC::QXCServiceIsAlive("ulvoqxcd") ? 1 : 0; }) == 1;
  }
  static bool StartSupervisor() {
    // The alive check runs only after the start call returned 0, and it is made once without
    // waiting, so the service has to be up by the time the start call returns.
    return c_->RunIn(A, [] {
             return UlvoQXC::QXCServiceManage("ulvoqxcd", UlvoQXC::kServiceStart);
           }) == 0 &&
           SupervisorRuns();
  }

  // Runs a built program inside the host through env, which sets the root for that one process and
  // then becomes the program, so the status is the tool's own. Leak detection is off because in a
  // sanitizer build a leak report would change both the exit status and the output that the tests
  // compare.
  static ToolRun Tool(const std::string& prog, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/env", "TALVENOR_ROOT=" + c_->host(A).root,
                                     "ASAN_OPTIONS=detect_leaks=0",
                                     talvenor::test::BuildDir() + "/bin/" + prog};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolRun r;
    r.status = c_->ExecIn(A, argv, &r.out);
    return r;
  }
  // Writes one whole record from inside the host. Set's result is reduced to 0 or 1 for the trip
  // back, and the helper is true only when Set returned 0.
  static bool Put(const DB::DashCate& cate, const std::string& key, const Json::Value& v) {
    return c_->RunIn(A, [&] { return DB::Dashboard(cate, key).Set(v, K::object) == 0 ? 0 : 1; }) ==
           0;
  }
  // Reads the task file straight from the host's root directory, so a test can check what is
  // stored without going through snaptimer.
  static Json::Value Tasks() {
    Json::Value v;
    talvenor::JsonFromFile(c_->host(A).root + "/var/lib/talvenor/sched/tasks.json", &v);
    return v;
  }
};

// The rows show three outcomes. No arguments print the usage and exit 0; a rejected parameter
// exits 255 and adds one line to the usage, so plancli goes from 14 to 15, gsnapcli from 11 to 12
// and snaptimer from 3 to 4; the remaining rows exit 255 with the bare usage.
TEST_F(Tools, UsageAndArgumentChecks) {
  struct {
    const char* prog;
    std::vector<std::string> args;
    int status;
    size_t usage_lines;  // 0: not checked
    const char* line;    // a line that must be printed ("" none)
  } cases[] = {
      {"plancli", {}, 0, 14, "create[c] <sched|retent> <name>"},
      {"gsnapcli", {}, 0, 11, "test_restore[tr] <guest_id>"},
      {"snaptimer", {}, 0, 3, "run <policy_id> <sched_id>"},
      {"plancli", {"get_policy", "x"}, 255, 14, ""},
      {"plancli", {"c", "sched"}, 255, 15, "Invalid parameter"},
      {"plancli", {"ss", "id", "1", "2", "3"}, 255, 15, "invalid parameter"},
      {"plancli", {"sn", "9a8b7c6d-0000-4000-8000-000000000001", "x"}, 255, 15,
       "invalid parameter"},
      {"plancli", {"sn", "9a8b7c6d-0000-4000-8000-000000000001", "0"}, 255, 15,
       "invalid parameter"},
      {"gsnapcli", {"l"}, 255, 12, "invalid parameter"},
      {"gsnapcli", {"o", "g"}, 255, 12, "invalid parameter"},
      {"snaptimer", {"run", "p1"}, 255, 4, "invalid parameter"},
      {"snaptimer", {"run", "p1", "1", "2"}, 255, 4, "invalid parameter"},
      {"snaptimer", {"run", "p1", "x1"}, 255, 4, "invalid parameter"},
      {"snaptimer", {"bogus"}, 255, 3, ""},
  };
  for (const auto& c : cases) {
    ToolRun r = Tool(c.prog, c.args);
    std::string what = std::string(c.prog) + " " + (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(r.status, c.status) << what << "\n" << r.out;
    if (c.usage_lines) {
      EXPECT_EQ(r.Lines().size(), c.usage_lines) << what << "\n" << r.out;
    }
    // Tests the first character, so "" skips the check. Passing "" on to Has would instead look
    // for an empty line.
    if (*c.line) {
      EXPECT_TRUE(r.Has(c.line)) << what << "\n" << r.out;
    }
  }
  // Kept out of the table because the expected text spans two lines and Has compares one line at a
  // time. The status differs too: 1 here, not 255.
  ToolRun g = Tool("guestcheck", {"-x"});
  EXPECT_EQ(g.status, 1);
  EXPECT_NE(g.out.find("Usage:\n\t-s\tcheck whether host is safe to shutdown\n"),
            std::string::npos)
      << g.out;
}

TEST_F(Tools, PlancliManagesPoliciesAndTheirTasks) {
  // The JSON can be compared as fixed text because jsoncpp keeps object members sorted by name.
  // After removes the "Create [" prefix but not the end of the line, which is why the expected
  // text ends with "]".
  ToolRun c = Tool("plancli", {"c", "sched", "p1"});
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.After("Create ["),
            R"({"name":"p1","schedule":{"daily_repeat_type":3,"enable":true,"repeat_hour":1,"repeat_min":1,"week_days":127},"type":0}])");
  // A UUID in text form is 32 hex digits and 4 hyphens, hence 36 characters. If the line is
  // missing, After gives "" and the length check stops the test before an empty id is used.
  const std::string id = c.After("Create policy: [").substr(0, 36);
  ASSERT_EQ(id.size(), 36u) << c.out;
  EXPECT_TRUE(std::regex_search(c.out, std::regex("cost time: \\[[0-9]+\\] sec"))) << c.out;

  ToolRun r = Tool("plancli", {"c", "retent", "r1"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.After("Create ["),
            R"({"name":"r1","retention":{"recent_num":8,"type":"recent_num"},"type":1}])");
  const std::string rid = r.After("Create policy: [").substr(0, 36);

  // The list is split at commas, blanks around names are dropped, and so are empty and repeated
  // names: "a, b,,a" becomes a and b. The empty last argument gives an empty replication list.
  ToolRun sg = Tool("plancli", {"sg", id, "a, b,,a", ""});
  EXPECT_EQ(sg.status, 0) << sg.out;
  EXPECT_TRUE(sg.Has("Success"));
  ToolRun g = Tool("plancli", {"g", id});
  EXPECT_EQ(g.status, 0);
  EXPECT_TRUE(g.Has(R"(Snapshot plans: ["a","b"])")) << g.out;
  EXPECT_TRUE(g.Has("Replication plans: []")) << g.out;

  // Only the number changes, from the default 8 to 2; the name and the retention type must come
  // back as they were.
  ToolRun sn = Tool("plancli", {"sn", rid, "2"});
  EXPECT_EQ(sn.status, 0) << sn.out;
  ToolRun gr = Tool("plancli", {"g", rid});
  EXPECT_TRUE(gr.Has(R"({"name":"r1","retention":{"recent_num":2,"type":"recent_num"},"type":1})"))
      << gr.out;
  // Failures exit 1 after their line.
  ToolRun sc = Tool("plancli", {"sc", id, "15", "sec"});
  // A well-formed command whose operation fails exits 1, while the argument errors in the usage
  // test exit 255. The rejected schedule must not spoil the policy, since the next `sc` on the
  // same id has to succeed.
  EXPECT_EQ(sc.status, 1);
  EXPECT_TRUE(sc.Has("Invalid sched: 15 sec")) << sc.out;
  ToolRun missing = Tool("plancli", {"g", "9a8b7c6d-0000-4000-8000-000000000001"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.Has("Policy [9a8b7c6d-0000-4000-8000-000000000001] is not existed"));
  ToolRun sc2 = Tool("plancli", {"sc", id, "20", "min"});
  EXPECT_EQ(sc2.status, 0) << sc2.out;

  // The policy's protection is a guest on this host's repository: the local
  // sync writes its task; snaptimer sees it.
  Json::Value repo, guest, prot;
  // The records form a chain that ends at this host: the policy will name kProt, kProt names the
  // guest, the guest names the repository, and the repository names the host by its id.
  repo[K::repository_id] = kRepo;
  repo[K::host_id] = c_->host(A).host_id;
  repo[K::location_volume] = "/volume1";
  guest[K::repository_id] = kRepo;
  guest[K::guest_id] = kGuest;
  prot[K::guest_id] = kGuest;
  ASSERT_TRUE(Put(DB::DashCate::Repository, kRepo, repo));
  ASSERT_TRUE(Put(DB::DashCate::Guest, kGuest, guest));
  ASSERT_TRUE(Put(DB::DashCate::GuestReplica, kProt, prot));
  // The plan id now names a real protection record, unlike "a" and "b" before. This has to come
  // before the `cs` call, which syncs the schedule for what the policy holds at that moment.
  ASSERT_EQ(Tool("plancli", {"sg", id, kProt, ""}).status, 0);
  ToolRun cs = Tool("plancli", {"cs", id});
  EXPECT_EQ(cs.status, 0);
  EXPECT_EQ(cs.After("req: "),
            R"({"api":"ULVO.QXC.GuestSnap.Policy","method":"sync_schedule","policy_ids":[")" + id +
                R"("],"version":1})")
      << cs.out;
  // Only the success member is looked for, so other members of the response may change without
  // breaking the test.
  EXPECT_NE(cs.After("resp: ").find(R"("success":true)"), std::string::npos) << cs.out;
  ToolRun cg = Tool("snaptimer", {"g", id});
  ASSERT_EQ(cg.status, 0) << cg.out;
  Json::Value task;
  ASSERT_TRUE(talvenor::JsonParse(cg.Lines()[0], &task)) << cg.out;
  // The stored arguments match snaptimer's own usage, run <policy_id> <sched_id>: index 1 is the
  // command and index 2 the policy. The task's id, read here, is the sched id for the runs below,
  // and the value stays at hand after the task itself is gone.
  EXPECT_EQ(task["argv"][1].asString(), "run");
  EXPECT_EQ(task["argv"][2].asString(), id);
  EXPECT_EQ(task["schedule"]["repeat_min"].asInt(), 20);
  ToolRun pg = Tool("plancli", {"gp", kProt});
  // The same policy seen from the protection's side. Setting 20 minutes changed daily_repeat_type
  // from 3 to 0 and repeat_min from 1 to 20; the hour, the week days and the enabled flag kept
  // their defaults.
  EXPECT_TRUE(pg.Has(std::string("[snap_plans][Schedule] ") + R"({"name":"p1","schedule":{"daily_repeat_type":0,"enable":true,"repeat_hour":1,"repeat_min":20,"week_days":127},"type":0})"))
      << pg.out;

  // A run starts its children and returns at once (the guest here is only
  // a record, so the child's snapshot fails on its own).
  ToolRun started = Tool("snaptimer", {"run", id, std::to_string(task["id"].asInt())});
  EXPECT_EQ(started.status, 0) << started.out;

  // Deleted: the next run drops the task and answers 254.
  ASSERT_EQ(Tool("plancli", {"d", id}).status, 0);
  ToolRun run = Tool("snaptimer", {"run", id, std::to_string(task["id"].asInt())});
  EXPECT_EQ(run.status, 254) << run.out;
  // Asking for the task now fails as well, and the task file below must be empty, so the run
  // really removed the task and did not just refuse to work.
  EXPECT_EQ(Tool("snaptimer", {"g", id}).status, 254);
  EXPECT_EQ(Tasks()["tasks"].size(), 0u) << Tasks();
  ASSERT_EQ(Tool("plancli", {"d", rid}).status, 0);
}

// Runs one policy against a single replication plan in three states. Status 2, or status 1 with a
// "failover" operation, must cause no sync call; status 1 with an empty operation must cause one.
// Calls are recognised by their traces in the host's log.
TEST_F(Tools, SnaptimerSyncsOnlyNormalReplicationPlans) {
  const char* prot = "9a8b7c6d-0000-4000-8000-0000000000d3";
  Json::Value repo, guest;
  repo[K::repository_id] = kRepo;
  repo[K::host_id] = c_->host(A).host_id;
  guest[K::repository_id] = kRepo;
  guest[K::guest_id] = kGuest;
  ASSERT_TRUE(Put(DB::DashCate::Repository, kRepo, repo));
  ASSERT_TRUE(Put(DB::DashCate::Guest, kGuest, guest));
  // Reads the host's record, adds the address and writes it back, so the fields already there
  // survive. A failure of either step returns 1 and stops the test.
  ASSERT_EQ(c_->RunIn(A, [&] {
              DB::Dashboard h(DB::DashCate::Host, c_->host(A).host_id);
              Json::Value o;
              if (h.Get(o, K::object) != 0) return 1;
              o[K::management_ip] = c_->host(A).addr;
              return h.Set(o, K::object) == 0 ? 0 : 1;
            }),
            0);
  // Writes both parts of the record each time, the object and its op_report. The last case needs
  // this: it has to replace the "failover" left by the case before it with an empty status.
  auto plan = [&](int status, const std::string& op_status) {
    Json::Value p, report;
    p[K::guest_id] = kGuest;
    p[K::dr_host_id] = c_->host(A).host_id;
    p[K::dr_repo_id] = kRepo;
    p[K::status] = status;
    report[K::op_status] = op_status;
    return c_->RunIn(A, [&] {
             DB::Dashboard rec(DB::DashCate::GuestReplica, prot);
             return rec.Set(p, K::object) == 0 && rec.Set(report, "op_report") == 0 ? 0 : 1;
           }) == 0;
  };
  ToolRun c = Tool("plancli", {"c", "sched", "replica-sched"});
  const std::string id = c.After("Create policy: [").substr(0, 36);
  ASSERT_EQ(id.size(), 36u) << c.out;
  // The plan goes into the fourth argument, the replication list, and the snapshot list stays
  // empty, so a run of this policy has only the replication plan to act on.
  ASSERT_EQ(Tool("plancli", {"sg", id, "", prot}).status, 0);
  // Front sync calls of the run's children: their requests to this host's
  // cluster module, or their failure line (this host is not "ready", so
  // the front answers 620 before sending anything).
  auto calls = [&] {
    // Counts the places where either mark occurs in the whole log, which keeps growing through the
    // suite. The first mark also matches longer names that begin with it, so only the difference
    // between two counts means anything.
    std::string log = c_->LogContents(A);
    size_t n = 0;
    for (const char* mark : {"ULVO.QXC.Guest", "Failed to do replica sync of"}) {
      for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++n;
    }
    return n;
  };
  for (auto [status, op] : {std::pair{2, std::string("")}, std::pair{1, std::string("failover")}}) {
    ASSERT_TRUE(plan(status, op));
    const size_t before = calls();
    EXPECT_EQ(Tool("snaptimer", {"run", id, "1"}).status, 0);
    // `run` returns before its children are done, so that nothing was called can only be judged
    // after giving them time to act; three seconds is that margin.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(calls(), before) << status << " " << op;
  }
  ASSERT_TRUE(plan(1, ""));
  // Taken before the run starts, so a call made by a quick child still counts as new.
  const size_t before = calls();
  EXPECT_EQ(Tool("snaptimer", {"run", id, "1"}).status, 0);
  bool called = false;
  // Here a call is expected, so the loop polls and ends as soon as one shows up: at most 100
  // rounds of 100 ms, about ten seconds.
  for (int i = 0; i < 100 && !called; ++i) {
    called = calls() > before;
    if (!called) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(called) << c_->LogContents(A);
  ASSERT_EQ(Tool("plancli", {"d", id}).status, 0);
}

// The guest id ending in ff has no record in these tests, so both commands fail in their
// operation, not on their arguments, and exit 1. The restore message is checked only up to its
// error text.
TEST_F(Tools, GsnapcliFailuresExitOne) {
  ToolRun l = Tool("gsnapcli", {"l", "6f1c2d3e-0000-4000-8000-0000000000ff"});
  EXPECT_EQ(l.status, 1);
  EXPECT_TRUE(l.Has("failed to list snapshot of guest [6f1c2d3e-0000-4000-8000-0000000000ff]"))
      << l.out;
  ToolRun r = Tool("gsnapcli", {"r", "6f1c2d3e-0000-4000-8000-0000000000ff", "x"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("Failed to restore guest snapshot [x] of guest with err ["),
            std::string::npos)
      << r.out;
}

// Has to start with a host where QXC is not enabled yet. That holds because gtest runs tests in
// the order they are defined by default, and no test above enables it.
TEST_F(Tools, GuestcheckSoftAndHardChecks) {
  // Not in a cluster yet: nothing else is looked at.
  ToolRun off = Tool("guestcheck", {"-h"});
  ASSERT_EQ(off.status, 0);
  EXPECT_EQ(off.out, "QXC is not enabled.\n");
  ASSERT_EQ(c_->RunIn(A, [] { return UlvoQXC::QXCEnable(); }), 0);
  // A member whose service supervisor (the cluster daemon) does not run is
  // not fully up: nothing is checked.
  ASSERT_FALSE(SupervisorRuns());
  // The same call without options is made twice. Here it exits 0 without the usage because the
  // supervisor is down; once the supervisor runs, it exits 1 and prints the usage.
  ToolRun down = Tool("guestcheck", {});
  EXPECT_EQ(down.status, 0) << down.out;
  EXPECT_EQ(down.out.find("Usage:"), std::string::npos) << down.out;
  ASSERT_TRUE(StartSupervisor());
  ToolRun none = Tool("guestcheck", {});
  EXPECT_EQ(none.status, 1) << none.out;
  EXPECT_EQ(none.out.rfind("Usage:", 0), 0u) << none.out;

  Json::Value repo;
  repo[K::repository_id] = kRepo;
  repo[K::host_id] = c_->host(A).host_id;
  ASSERT_TRUE(Put(DB::DashCate::Repository, kRepo, repo));
  // Listed first, and its state cannot be read (its id names no record);
  // the running guest comes later.
  Json::Value broken, running;
  // The record is stored under the key ending in b0 but names a guest_id of zeros, so a lookup of
  // its state by that id finds nothing. Making the two equal further down is what repairs it.
  broken[K::repository_id] = kRepo;
  broken[K::guest_id] = "00000000-0000-4000-8000-000000000000";
  running[K::repository_id] = kRepo;
  running[K::guest_id] = "6f1c2d3e-0000-4000-8000-0000000000c1";
  running[K::state] = 1;
  ASSERT_TRUE(Put(DB::DashCate::Guest, "00000000-0000-4000-8000-0000000000b0", broken));
  ASSERT_TRUE(Put(DB::DashCate::Guest, "6f1c2d3e-0000-4000-8000-0000000000c1", running));
  // The unreadable guest must not end the soft check early: the running one behind it still has to
  // be found and reported.
  ToolRun s = Tool("guestcheck", {"-s"});
  EXPECT_EQ(s.status, 1) << s.out;
  EXPECT_TRUE(s.Has("Some guests using my repo are running")) << s.out;
  // -s -H runs only the hard check: nothing migrates, no soft output.
  ToolRun h = Tool("guestcheck", {"-s", "-H"});
  EXPECT_EQ(h.status, 0) << h.out;
  EXPECT_EQ(h.out.find("repo "), std::string::npos) << h.out;
  // The hard check fails open on an unreadable state; once readable, a
  // guest migrating on this host's repository keeps the host up.
  EXPECT_EQ(Tool("guestcheck", {"--shutdown-hard-check"}).status, 0);
  // The id now matches the key, so the check gets past this guest, which has no state set, and
  // reaches the second one. The same command that exited 0 just above must now exit 1.
  broken[K::guest_id] = "00000000-0000-4000-8000-0000000000b0";
  ASSERT_TRUE(Put(DB::DashCate::Guest, "00000000-0000-4000-8000-0000000000b0", broken));
  running[K::state] = 6;
  ASSERT_TRUE(Put(DB::DashCate::Guest, "6f1c2d3e-0000-4000-8000-0000000000c1", running));
  EXPECT_EQ(Tool("guestcheck", {"--shutdown-hard-check"}).status, 1);
  running[K::state] = 0;
  ASSERT_TRUE(Put(DB::DashCate::Guest, "6f1c2d3e-0000-4000-8000-0000000000c1", running));
  // With the second guest's state back at 0 and none set on the first, neither counts as running,
  // and the soft check lets the host go.
  ToolRun idle = Tool("guestcheck", {"-s"});
  EXPECT_EQ(idle.status, 0) << idle.out;
  EXPECT_TRUE(idle.Has("No local guests are running")) << idle.out;
}

TEST_F(Tools, GroupsnapcliSnapshotsSharesAndComparesWithTheDisk) {
  std::string err;
  const std::string vol = c_->host(A).root + "/volume1";
  // 256ull << 20 is 256 MiB, or 268435456 bytes. The image is kept in a variable so that it lives
  // until the end of the test, as everything below works on its file system.
  auto image = talvenor::testing::BtrfsImage::Create(vol, 256ull << 20, &err);
  ASSERT_TRUE(image) << err;
  for (const char* share : {"s1", "s2"}) {
    // The shares are made as subvolumes because btrfs can take a snapshot of a subvolume but not
    // of a plain folder.
    ASSERT_EQ(btrfs_util_create_subvolume((vol + "/" + share).c_str(), 0, nullptr, nullptr),
              BTRFS_UTIL_OK);
  }
  ToolRun usage = Tool("groupsnapcli", {});
  EXPECT_EQ(usage.status, 0);
  EXPECT_EQ(usage.Lines().size(), 11u);
  EXPECT_EQ(usage.Lines().back(), "\tshow_diff: true/false(default)");
  ToolRun p = Tool("groupsnapcli", {"p"});
  EXPECT_EQ(p.status, 255);
  EXPECT_EQ(p.Lines().size(), 11u) << p.out;
  EXPECT_EQ(Tool("groupsnapcli", {"c", "disk", "s1"}).status, 255);

  // The blank after the comma and the trailing comma are ignored, leaving s1 and s2. Both get a
  // snapshot under the same id, stored as @GroupSnap/<share>/<id>.
  ToolRun c = Tool("groupsnapcli", {"c", "share", "s1, s2,", "first"});
  ASSERT_EQ(c.status, 0) << c.out;
  const std::string id = c.After("gsnap_id: [").substr(0, 36);
  ASSERT_EQ(id.size(), 36u) << c.out;
  EXPECT_EQ(ULVOBtrfsIsSubVol((vol + "/@GroupSnap/s1/" + id).c_str()), 1);
  EXPECT_EQ(ULVOBtrfsIsSubVol((vol + "/@GroupSnap/s2/" + id).c_str()), 1);
  // The cost is printed in whole seconds, so a quick run may show 0 or, when it crosses a second,
  // 1.
  EXPECT_TRUE(c.Has("cost time: [0] sec") || c.Has("cost time: [1] sec")) << c.out;

  ToolRun l = Tool("groupsnapcli", {"l", "share"});
  EXPECT_EQ(l.status, 0);
  EXPECT_TRUE(l.Has("[0] gsnap_id: [" + id + "] /desc[first] /user_locked:[0] /status [0]"))
      << l.out;
  EXPECT_TRUE(l.Has("\ttargets:[{\"kind\":2,\"name\":\"s1\"},{\"kind\":2,\"name\":\"s2\"}]"))
      << l.out;

  // No group name was given when the snapshot was made, so it went into testgroup_share. SAME
  // means the group's records and the snapshots on disk agree for that target.
  ToolRun same = Tool("groupsnapcli", {"status", "testgroup_share", "true"});
  EXPECT_EQ(same.status, 0);
  EXPECT_TRUE(same.Has("[0]: {\"kind\":2,\"name\":\"s1\"} | SAME")) << same.out;
  EXPECT_TRUE(same.Has("[1]: {\"kind\":2,\"name\":\"s2\"} | SAME")) << same.out;
  // A snapshot made by hand is one the group does not know.
  ASSERT_EQ(ULVOBtrfsSnapshotTake((vol + "/s1").c_str(), (vol + "/@GroupSnap/s1/manual").c_str()),
            0);
  ToolRun diff = Tool("groupsnapcli", {"status", "testgroup_share", "true"});
  EXPECT_TRUE(diff.Has("[0]: {\"kind\":2,\"name\":\"s1\"} | DIFF")) << diff.out;
  EXPECT_TRUE(diff.Has("\tlost snapshots count : 1")) << diff.out;
  EXPECT_NE(diff.out.find("\"tsnap_id\":\"manual\""), std::string::npos) << diff.out;
  // Only "true" turns the details on; "yes" is treated like the default, false.
  ToolRun quiet = Tool("groupsnapcli", {"status", "testgroup_share", "yes"});
  EXPECT_EQ(quiet.out.find("lost snapshots"), std::string::npos) << quiet.out;

  ToolRun lg = Tool("groupsnapcli", {"lg"});
  EXPECT_TRUE(lg.Has("testgroup_share")) << lg.out;
  EXPECT_TRUE(lg.Has(".test_share_testgroup_share")) << lg.out;

  // A metadata folder outside the group folder is refused.
  ToolRun outside = Tool("groupsnapcli", {"c", "share", "s1", "", "false", "0", "g2", "/etc"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_NE(outside.out.find("Failed to create gsnapshot with err ["), std::string::npos)
      << outside.out;

  ToolRun d = Tool("groupsnapcli", {"d", id});
  EXPECT_EQ(d.status, 0) << d.out;
  EXPECT_EQ(d.After("Deleted gsnapshot:").rfind("{", 0), 0u) << d.out;
  // -1 is the answer for a path that is gone, against 1 for a subvolume. With the `g` that fails
  // next, this shows that both the data and the record were deleted.
  EXPECT_EQ(ULVOBtrfsIsSubVol((vol + "/@GroupSnap/s1/" + id).c_str()), -1);
  EXPECT_EQ(Tool("groupsnapcli", {"g", id}).status, 1);
  // The manual snapshot is in no group record, so the test removes it itself.
  ULVOBtrfsDeleteSubvolFaultTolerant((vol + "/@GroupSnap/s1/manual").c_str());

  // A LUN is a virtual disk's file: its group snapshot is a reflinked copy
  // that keeps the content of the moment.
  const std::string lun = "7e000000-0000-4000-8000-0000000000d1";
  Json::Value repo;
  repo[K::repository_id] = kRepo;
  repo[K::host_id] = c_->host(A).host_id;
  repo[K::location_volume] = "/volume1";
  ASSERT_TRUE(Put(DB::DashCate::Repository, kRepo, repo));
  Json::Value disk;
  disk[K::repository_id] = kRepo;
  ASSERT_TRUE(Put(DB::DashCate::vDisk, lun, disk));
  // The disk's path comes from two records: the disk names its repository, and the repository
  // names the volume. The file is <volume>/@talvenor/<repository>/<disk>.qcow2.
  const std::string file = vol + "/@talvenor/" + kRepo + "/" + lun + ".qcow2";
  std::filesystem::create_directories(vol + "/@talvenor/" + kRepo);
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
  // file, so the tool sees the full 1 MiB.
  std::ofstream(file) << std::string(1 << 20, 'a');
  ToolRun cl = Tool("groupsnapcli", {"c", "lun", lun + ",", "disks"});
  ASSERT_EQ(cl.status, 0) << cl.out;
  const std::string lid = cl.After("gsnap_id: [").substr(0, 36);
  ASSERT_EQ(lid.size(), 36u) << cl.out;
  const std::string snap = vol + "/@GroupSnap/@lun/" + lun + "/" + lid;
  // Overwrites the same file in place with as many bytes. If the snapshot were only another link
  // to that file, it would now read 'b' as well.
  std::ofstream(file) << std::string(1 << 20, 'b');
  std::ifstream in(snap, std::ios::binary);
  // The extra parentheses around the first iterator keep the compiler from reading this line as a
  // function declaration.
  const std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(held, std::string(1 << 20, 'a')) << snap;
  ToolRun ll = Tool("groupsnapcli", {"l", "lun"});
  EXPECT_TRUE(ll.Has("[0] gsnap_id: [" + lid + "] /desc[disks] /user_locked:[0] /status [0]"))
      << ll.out;
  EXPECT_TRUE(ll.Has("\ttargets:[{\"kind\":1,\"name\":\"" + lun + "\"}]")) << ll.out;
  ToolRun ls = Tool("groupsnapcli", {"status", "testgroup_lun", "true"});
  EXPECT_TRUE(ls.Has("[0]: {\"kind\":1,\"name\":\"" + lun + "\"} | SAME")) << ls.out;
  // Not a disk id, or a disk this host has no file of: refused, nothing made.
  for (const std::string& bad : {std::string("../x"), std::string("7e000000-0000-4000-8000-0000000000ff")}) {
    ToolRun r = Tool("groupsnapcli", {"c", "lun", bad});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Failed to create gsnapshot with err [{\"err_code\":402"), std::string::npos)
        << r.out;
  }
  // Still one record: its four lines and the cost line.
  EXPECT_EQ(Tool("groupsnapcli", {"l", "lun"}).Lines().size(), 5u);
  ToolRun dl = Tool("groupsnapcli", {"d", lid});
  EXPECT_EQ(dl.status, 0) << dl.out;
  EXPECT_FALSE(std::filesystem::exists(snap));
  EXPECT_TRUE(std::filesystem::exists(file));
}

// Returns the file's bytes unchanged. A file that cannot be opened gives an empty string, so
// comparing it with content that is not empty fails, as it should.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Restore puts a group snapshot's data back into each kind of target and
// clone makes new targets holding it, checked byte for byte.
TEST_F(Tools, GroupsnapcliRestoresAndClonesEachKindOfTarget) {
  std::string err;
  // A volume of its own, with its own repository and disk ids, so nothing left by the test before
  // can affect the byte comparisons.
  const std::string vol = c_->host(A).root + "/volume2";
  auto image = talvenor::testing::BtrfsImage::Create(vol, 256ull << 20, &err);
  ASSERT_TRUE(image) << err;
  ASSERT_EQ(btrfs_util_create_subvolume((vol + "/r1").c_str(), 0, nullptr, nullptr),
            BTRFS_UTIL_OK);
  const std::string repo_id = "3b0d7a52-6c1e-4f0a-9d1b-2a7c5e8f9a02";
  const std::string lun = "7e000000-0000-4000-8000-0000000000d2";
  Json::Value repo;
  repo[K::repository_id] = repo_id;
  repo[K::host_id] = c_->host(A).host_id;
  repo[K::location_volume] = "/volume2";
  ASSERT_TRUE(Put(DB::DashCate::Repository, repo_id, repo));
  Json::Value disk;
  disk[K::repository_id] = repo_id;
  ASSERT_TRUE(Put(DB::DashCate::vDisk, lun, disk));
  const std::string disk_dir = vol + "/@talvenor/" + repo_id;
  const std::string disk_file = disk_dir + "/" + lun + ".qcow2";
  ASSERT_TRUE(talvenor::testing::WriteRandomFile(disk_file, 3 << 20, 7));
  const std::string disk_then = ReadAll(disk_file);

  struct {
    const char* kind;
    std::string name;
    std::string dir;  // where the data lives ("" for a LUN: the disk file)
  } cases[] = {{"share", "r1", vol + "/r1"}, {"volume", "volume2", vol}, {"lun", lun, ""}};
  // The order matters. The volume case compares the disk file with the content saved before the
  // loop, so it has to come before the lun case, which rewrites that file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    if (!c.dir.empty()) {
      ASSERT_TRUE(talvenor::testing::WriteRandomFile(c.dir + "/data", 2 << 20, 1));
      ASSERT_TRUE(talvenor::testing::WriteFile(c.dir + "/sub/keep", "kept", 0640));
      std::filesystem::create_symlink("data", c.dir + "/ln");
    }
    ToolRun made = Tool("groupsnapcli", {"c", c.kind, c.name, "", "false", "0",
                                         std::string("g_") + c.kind});
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string id = made.After("gsnap_id: [").substr(0, 36);
    ASSERT_EQ(id.size(), 36u) << made.out;
    const std::string data = c.dir.empty() ? disk_file : c.dir + "/data";
    const std::string then = ReadAll(data);
    // Changes after the snapshot: new content, a removed and an added entry.
    ASSERT_TRUE(talvenor::testing::WriteRandomFile(data, 1 << 20, 2));
    if (!c.dir.empty()) {
      std::filesystem::remove(c.dir + "/sub/keep");
      ASSERT_TRUE(talvenor::testing::WriteFile(c.dir + "/new/extra", "x"));
    }
    const bool volume = std::string(c.kind) == "volume";
    if (volume) {
      // r1 is a subvolume inside the volume, and a btrfs snapshot does not descend into nested
      // subvolumes. This file, written after the snapshot, must therefore still be there after the
      // restore.
      ASSERT_TRUE(talvenor::testing::WriteFile(vol + "/r1/after", "share's own"));
    }
    ToolRun r = Tool("groupsnapcli", {"r", id});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.Has("Restore gsnapshot: ")) << r.out;
    EXPECT_EQ(ReadAll(data), then);
    if (!c.dir.empty()) {
      EXPECT_EQ(ReadAll(c.dir + "/sub/keep"), "kept");
      EXPECT_EQ(std::filesystem::status(c.dir + "/sub/keep").permissions(),
                std::filesystem::perms(0640));
      EXPECT_EQ(std::filesystem::read_symlink(c.dir + "/ln"), "data");
      // Restoring also removes what was added since: the folder made after the snapshot must be
      // gone, not merged with the old content.
      EXPECT_FALSE(std::filesystem::exists(c.dir + "/new"));
    }
    if (volume) {
      // A volume's restore leaves its shares and system folders alone.
      EXPECT_EQ(ReadAll(vol + "/r1/after"), "share's own");
      EXPECT_EQ(ReadAll(disk_file), disk_then);
    }

    ToolRun o = Tool("groupsnapcli", {"o", id});
    ASSERT_EQ(o.status, 0) << o.out;
    EXPECT_TRUE(o.Has("Success to clone gsnap")) << o.out;
    // A clone lands beside its source, with the snapshot's id added to the name: /volume2/r1_<id>
    // for the share, /volume2/volume2_<id> for the volume, and <disk>_<id>.qcow2 in the repository
    // folder for the LUN. The tool prints this path without the host's root, which is put in front
    // below to reach the file.
    const std::string clone =
        c.dir.empty() ? "/volume2/@talvenor/" + repo_id + "/" + lun + "_" + id + ".qcow2"
                      : "/volume2/" + c.name + "_" + id;
    const int kind = std::string(c.kind) == "lun" ? 1 : std::string(c.kind) == "share" ? 2 : 3;
    EXPECT_TRUE(o.Has("target [" + clone + "] cloned by {\"kind\":" + std::to_string(kind) +
                      ",\"name\":\"" + c.name + "\"}"))
        << o.out;
    const std::string at = c_->host(A).root + clone;
    EXPECT_EQ(ReadAll(c.dir.empty() ? at : at + "/data"), then);
    if (!c.dir.empty()) {
      EXPECT_EQ(ULVOBtrfsIsSubVol(at.c_str()), 1);
      EXPECT_EQ(ReadAll(at + "/sub/keep"), "kept");
    }
    // A second clone of the same snapshot would take the same name.
    ToolRun again = Tool("groupsnapcli", {"o", id});
    EXPECT_EQ(again.status, 1) << again.out;
    EXPECT_TRUE(again.Has("Failed to clone gsnapshot [" + id +
                          "] with err [{\"err_code\":409,\"err_msg\":\"clone [" + clone +
                          "] exists\"}]"))
        << again.out;

    if (c.dir.empty()) {
      // A disk that a process holds open is busy: nothing is restored.
      ASSERT_TRUE(talvenor::testing::WriteRandomFile(data, 1 << 20, 3));
      // The disk is changed once more after the successful restore, so its content differs from
      // the snapshot. If it still equals `now` afterwards, the refused restore wrote nothing.
      const std::string now = ReadAll(data);
      // The open stream is what makes the disk busy; it has to stay in scope until the tool has
      // finished.
      std::ifstream held(data);
      ToolRun busy = Tool("groupsnapcli", {"r", id});
      EXPECT_EQ(busy.status, 1) << busy.out;
      EXPECT_TRUE(busy.Has("Failed to restore gsnapshot [" + id +
                           "] with err [{\"err_code\":409,\"err_msg\":\"target [" + lun +
                           "] is busy\"}]"))
          << busy.out;
      EXPECT_EQ(ReadAll(data), now);
    }
  }

  // An id that no snapshot has: both commands must fail with 404 and exit 1, while a restore
  // without any id is a usage error and exits 255.
  const std::string unknown = "00000000-0000-7000-8000-000000000000";
  struct {
    std::vector<std::string> args;
    int status;
    std::string line;
  } errors[] = {
      {{"r", unknown}, 1,
       "Failed to restore gsnapshot [" + unknown +
           "] with err [{\"err_code\":404,\"err_msg\":\"no such snapshot\"}]"},
      {{"o", unknown}, 1,
       "Failed to clone gsnapshot [" + unknown +
           "] with err [{\"err_code\":404,\"err_msg\":\"no such snapshot\"}]"},
      {{"restore"}, 255, "restore[r] <gsnap_id>"},
  };
  for (const auto& e : errors) {
    ToolRun r = Tool("groupsnapcli", e.args);
    EXPECT_EQ(r.status, e.status) << r.out;
    EXPECT_TRUE(r.Has(e.line)) << r.out;
  }
}

TEST_F(Tools, GuestcheckShutdownStopsTheHostsGuests) {
  // Enables QXC only if it is off, so this test works both on its own and after the earlier
  // guestcheck test that already enabled it.
  if (c_->RunIn(A, [] { return UlvoQXC::QXCIsEnabled() == 1 ? 0 : 1; }) != 0) {
    ASSERT_EQ(c_->RunIn(A, [] { return UlvoQXC::QXCEnable(); }), 0);
  }
  ASSERT_TRUE(StartSupervisor());
  const std::string dir = c_->host(A).root + "/var/lib/talvenor/qxc/instances";
  const std::string faults = c_->host(A).root + "/etc/talvenor/faults.json";
  const std::vector<std::string> guests = {"6f1c2d3e-0000-4000-8000-0000000000e1",
                                           "6f1c2d3e-0000-4000-8000-0000000000e2"};
  std::filesystem::create_directories(dir);
  // Each guest is represented by a file named after its id. The test takes the file's presence as
  // running and its absence as stopped.
  for (const auto& g : guests) std::ofstream(dir + "/" + g) << "1";
  // The shutdown fails: its code is the exit status, the guests keep running.
  std::filesystem::create_directories(c_->host(A).root + "/etc/talvenor");
  std::ofstream(faults) << "{\"guest_shutdown\": 3}";
  ToolRun failed = Tool("guestcheck", {"-S"});
  EXPECT_EQ(failed.status, 3) << failed.out;
  for (const auto& g : guests) EXPECT_TRUE(std::filesystem::exists(dir + "/" + g)) << g;
  // The fault file must be gone before the second run, or the shutdown would fail again with the
  // same code 3.
  std::filesystem::remove(faults);
  ToolRun ok = Tool("guestcheck", {"--shutdown-guest-repo"});
  EXPECT_EQ(ok.status, 0) << ok.out;
  for (const auto& g : guests) EXPECT_FALSE(std::filesystem::exists(dir + "/" + g)) << g;
}

}  // namespace
