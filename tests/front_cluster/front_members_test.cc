// A host's way into and out of a cluster through the front, on two
// standalone harness hosts: H0 founds its cluster through the front's
// "create"; H1, a newer NAS with a newer package record, is added without
// the optional volume fields, tells the members its versions, is checked
// for removal while it holds a replication plan's copy, and leaves again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/front_fixture.h"
#include "harness/harness.h"
#include "qxc/store/dashboard.h"

namespace {

using talvenor::test::CallResult;
using talvenor::test::Cluster;
namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;

constexpr const char* kFront = "ULVO.Talvenor.Cluster";
constexpr const char* kHost = "ULVO.Talvenor.Host";

constexpr const char* kRepo0 = "2b7c1d40-5e6f-4a1b-8c2d-3e4f5a6b7c01";
constexpr const char* kRepo1 = "2b7c1d40-5e6f-4a1b-8c2d-3e4f5a6b7c02";
constexpr const char* kGuest = "2b7c1d40-5e6f-4a1b-8c2d-3e4f5a6b7c03";
constexpr const char* kPlan = "2b7c1d40-5e6f-4a1b-8c2d-3e4f5a6b7c04";

class FrontMembers : public talvenor::test::FrontSuite<FrontMembers> {
 protected:
  static void SetUpTestSuite() {
    if (Start(talvenor::test::StandaloneFrontOptions()) && !Create())
      Fail("cluster create: " + c_->error());
  }

  // Waits for a front task of H0: its final status view (null on time-out).
  static Json::Value Wait(const CallResult& started) {
    if (!started.success()) return started.body;
    Json::Value q;
    q["task_id"] = started.data()["task_id"];
    for (int i = 0; i < 1500; ++i) {
      auto r = c_->Call(0, kFront, 1, "get_progress", q);
      if (r.success() && r.data()["finished"].asBool()) return r.data();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return Json::Value();
  }
  static bool Create() {
    Json::Value p;
    p["volume_paths"] = Json::Value(Json::arrayValue);
    Json::Value end = Wait(c_->Call(0, kFront, 1, "create", p));
    return end["success"].asBool();
  }
  static void WriteFile(int i, const std::string& path, const std::string& text) {
    const std::string full = c().host(i).root + path;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full) << text;
  }
  static std::string IdOf(int i) {
    Json::Value id;
    c().RunInJson(i, [] { return Json::Value(DB::DBLocalhostID()); }, &id);
    return id.asString();
  }
  static bool Put(const DB::DashCate& cate, const std::string& key, const Json::Value& v) {
    return c().RunIn(0, [&] { return DB::Dashboard(cate, key).Set(v, K::object) == 0 ? 0 : 1; }) == 0;
  }
  static void Remove(const DB::DashCate& cate, const std::string& key) {
    c().RunIn(0, [&] { return DB::Dashboard(cate, key).RmDirForce() == 0 ? 0 : 1; });
  }
  // H0's view of the two compatibility records.
  static Json::Value PkgRecord() {
    return c().Call(0, "ULVO.QXC.Package", 1, "pkg_comp_rec_get").data();
  }
  static Json::Value NxRecord() {
    Json::Value p;
    p["nxinfo_get"] = false;
    return c().Call(0, "ULVO.QXC.Cluster.Member", 1, "comp_rec_get", p).data();
  }
};

// H1 joins with only the required entry fields; its newer versions reach
// H0's records.
TEST_F(FrontMembers, A_AddWithoutTheOptionalVolumeFields) {
  WriteFile(1, "/etc/talvenor/version.json",
            "{\"vernum\": 5100, \"critnum\": 3, \"compatible_vernum\": 4000, "
            "\"compatible_critnum\": 0}\n");
  WriteFile(1, "/etc/talvenor/package.json",
            "{\"version\": \"1.0.0\", \"latest\": \"1.3.0-0300\", \"compatible\": \"1.0.0\"}\n");
  EXPECT_EQ(PkgRecord()["pkg_version_latest"].asString(), "1.0.0");
  EXPECT_EQ(NxRecord()["vernum"].asInt(), 5000);

  Json::Value host;
  host["name"] = "h1";
  host["ip"] = c().host(1).addr;
  host["port"] = 5001;
  host["protocol"] = "https";
  host["fingerprint"] = c().HttpsFingerprint(1);
  host["username"] = "admin";
  host["password"] = c().admin_password();
  Json::Value p;
  p["type"] = "add";
  p["addr"] = c().host(0).addr;
  p["hosts"].append(host);
  // A volume list that is no list of paths is refused before any task.
  Json::Value bad = p;
  bad["hosts"][0]["volume_paths"] = "/volume1";
  EXPECT_EQ(c().Call(0, kHost, 1, "add", bad).error_code(), 401);

  Json::Value end = Wait(c().Call(0, kHost, 1, "add", p));
  ASSERT_TRUE(end["finished"].asBool()) << end;
  ASSERT_TRUE(end["success"].asBool()) << end << c().LogContents(0) << c().LogContents(1);
  Json::Value list;
  list["show_realtime_data"] = false;
  EXPECT_EQ(c().Call(0, kHost, 1, "list", list).data()["hosts"].size(), 2u);

  Json::Value pkg = PkgRecord();
  EXPECT_EQ(pkg["pkg_version"].asString(), "1.0.0") << pkg;
  EXPECT_EQ(pkg["pkg_version_latest"].asString(), "1.3.0-0300") << pkg;
  Json::Value nx = NxRecord();
  EXPECT_EQ(nx["vernum"].asInt(), 5100) << nx;
  EXPECT_EQ(nx["critnum"].asInt(), 3) << nx;
}

// A host that holds a replication plan's copy, or is its source, holds
// data; while the plan syncs the check refuses.
TEST_F(FrontMembers, B_CheckDeletableCountsReplicationPlans) {
  const std::string h0 = IdOf(0), h1 = IdOf(1);
  Json::Value r0, r1, g, plan;
  r0[K::name] = "r0";
  r0[K::host_id] = h0;
  r0[K::location_volume] = "/volume1";
  r1 = r0;
  r1[K::name] = "r1";
  r1[K::host_id] = h1;
  g[K::guest_id] = kGuest;
  g[K::name] = "g1";
  g[K::repository_id] = kRepo0;
  g[K::host_id] = h0;
  ASSERT_TRUE(Put(DB::DashCate::Repository, kRepo0, r0));
  ASSERT_TRUE(Put(DB::DashCate::Repository, kRepo1, r1));
  ASSERT_TRUE(Put(DB::DashCate::Guest, kGuest, g));
  auto check = [&](const char* type, std::initializer_list<std::string> hosts) {
    Json::Value p;
    p["type"] = type;
    for (const auto& h : hosts) {
      Json::Value e;
      e[K::host_id] = h;
      p["hosts"].append(e);
    }
    return c().Call(0, kHost, 1, "check_deletable", p);
  };
  // Without a plan H1 holds nothing.
  CallResult r = check("remove_host", {h1});
  EXPECT_TRUE(r.success()) << r.raw;
  EXPECT_TRUE(r.data().isNull()) << r.raw;

  plan[K::guest_id] = kGuest;
  plan[K::dr_repo_id] = kRepo1;
  plan[K::dr_host_id] = h1;
  struct Case {
    int status;
    const char* type;
    bool both;  // both hosts asked for
    int code;
    std::vector<std::string> names;
  } cases[] = {
      {1, "remove_host", false, 609, {"h1"}},       // the copy's host
      {1, "delete_cluster", true, 609, {"h0", "h1"}},  // source and copy
      {5, "remove_host", false, 2203, {}},           // a sync runs
      {5, "delete_cluster", true, 2203, {}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(std::string(t.type) + " status " + std::to_string(t.status));
    plan[K::status] = t.status;
    ASSERT_TRUE(Put(DB::DashCate::GuestReplica, kPlan, plan));
    r = t.both ? check(t.type, {h0, h1}) : check(t.type, {h1});
    ASSERT_EQ(r.error_code(), t.code) << r.raw << c().LogContents(0);
    // The answer says why in words, naming what holds the host.
    const std::string reason = r.body["error"]["reason"].asString();
    EXPECT_NE(reason.find(t.code == 609 ? "replication plan copies" : "is sending a snapshot"),
              std::string::npos) << r.raw;
    if (t.code != 609) continue;
    for (const auto& n : t.names) EXPECT_NE(reason.find("[" + n + "]"), std::string::npos) << r.raw;
    EXPECT_EQ(reason.find("guests run there"), std::string::npos) << r.raw;
    const Json::Value d = r.body["error"]["errors"];
    EXPECT_TRUE(d["is_replica_exist"].asBool()) << r.raw;
    EXPECT_FALSE(d["is_local_running_vm_exist"].asBool()) << r.raw;
    std::vector<std::string> names;
    for (const auto& n : d["hosts"]) names.push_back(n.asString());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, t.names) << r.raw;
  }

  // A guest whose state cannot be read might run: the check stops there
  // with 403 and says so, for a removal (H0 holds the guest) and for the
  // cluster's deletion.
  Json::Value fault;
  fault["vgConfIsGuestOnline"]["result"] = -5;
  struct Unread {
    const char* type;
    std::vector<std::string> hosts;
    std::string line;
  } unread[] = {
      {"remove_host", {h0}, std::string("Failed to check guest [") + kGuest + "] is online"},
      {"delete_cluster", {h0, h1}, "Failed to list online guests"},
  };
  for (const auto& u : unread) {
    SCOPED_TRACE(u.type);
    talvenor::test::WriteFaults(c(), 0, fault);
    const size_t logged = c().LogContents(0).size();
    r = u.hosts.size() == 1 ? check(u.type, {u.hosts[0]}) : check(u.type, {u.hosts[0], u.hosts[1]});
    talvenor::test::ClearFaults(c(), 0);
    // Not the 2203 of the plan's sync, which a later step finds.
    EXPECT_EQ(r.error_code(), 403) << r.raw;
    EXPECT_NE(r.body["error"]["reason"].asString().find("cannot be read"), std::string::npos)
        << r.raw;
    const std::string log = c().LogContents(0).substr(logged);
    EXPECT_NE(log.find(u.line), std::string::npos) << log;
  }

  // The plan's copy is what H1's removal drops, whether H1 answers now or
  // not: marked inaccessible, it is still named.
  plan[K::status] = 1;
  ASSERT_TRUE(Put(DB::DashCate::GuestReplica, kPlan, plan));
  Json::Value state;
  ASSERT_TRUE(c().RunInJson(0, [&] {
              Json::Value v;
              std::string text;
              if (DB::Dashboard(DB::DashCate::Host, h1).Get(text, K::state) == 0) v = text;
              return v;
            }, &state));
  auto set_state = [&](const std::string& text) {
    return c().RunIn(0, [&] {
             return DB::Dashboard(DB::DashCate::Host, h1).Set(text, K::state) == 0 ? 0 : 1;
           }) == 0;
  };
  ASSERT_TRUE(set_state("inaccessible"));
  r = check("remove_host", {h1});
  EXPECT_EQ(r.error_code(), 609) << r.raw;
  EXPECT_TRUE(r.body["error"]["errors"]["is_replica_exist"].asBool()) << r.raw;
  EXPECT_TRUE(set_state(state.isString() ? state.asString() : "running"));
  Remove(DB::DashCate::GuestReplica, kPlan);
  Remove(DB::DashCate::Guest, kGuest);
  Remove(DB::DashCate::Repository, kRepo0);
  Remove(DB::DashCate::Repository, kRepo1);
}

// After H1 left, the records are H0's own again, and no replication plan
// is left toward H1's repository (every send of it would fail for good):
// H0 deleted its half.
TEST_F(FrontMembers, C_RemoveTakesTheLeftHostsVersionsAway) {
  const std::string h0 = IdOf(0), h1 = IdOf(1);
  Json::Value r0, r1, g, plan;
  r0[K::name] = "r0";
  r0[K::host_id] = h0;
  r1[K::name] = "r1";
  r1[K::host_id] = h1;
  g[K::guest_id] = kGuest;
  g[K::name] = "g1";
  g[K::repository_id] = kRepo0;
  g[K::host_id] = h0;
  plan[K::guest_id] = kGuest;
  plan[K::dr_repo_id] = kRepo1;
  plan[K::dr_host_id] = h1;
  plan[K::status] = 1;
  ASSERT_TRUE(Put(DB::DashCate::Repository, kRepo0, r0));
  ASSERT_TRUE(Put(DB::DashCate::Repository, kRepo1, r1));
  ASSERT_TRUE(Put(DB::DashCate::Guest, kGuest, g));
  ASSERT_TRUE(Put(DB::DashCate::GuestReplica, kPlan, plan));
  auto exists = [&](const DB::DashCate& cate, const std::string& key) {
    return c().RunIn(0, [&] { return DB::Dashboard(cate, key).Exist(K::object) == 0 ? 1 : 0; }) == 1;
  };
  Json::Value e;
  e["host_id"] = IdOf(1);
  e["name"] = "h1";
  Json::Value p;
  p["hosts"].append(e);
  Json::Value end = Wait(c().Call(0, kHost, 2, "remove", p));
  ASSERT_TRUE(end["success"].asBool()) << end << c().LogContents(0);
  EXPECT_FALSE(exists(DB::DashCate::GuestReplica, kPlan)) << c().LogContents(0);
  EXPECT_NE(c().LogContents(0).find("Replication plan [" + std::string(kPlan) + "] toward host [" +
                                    h1 + "] deleted on host [" + h0 + "]"),
            std::string::npos)
      << c().LogContents(0);
  EXPECT_TRUE(exists(DB::DashCate::Guest, kGuest)) << "the guest of H0 stays";
  EXPECT_FALSE(exists(DB::DashCate::Repository, kRepo1));
  Remove(DB::DashCate::Guest, kGuest);
  Remove(DB::DashCate::Repository, kRepo0);
  Json::Value pkg = PkgRecord();
  EXPECT_EQ(pkg["pkg_version_latest"].asString(), "1.0.0") << pkg;
  Json::Value nx = NxRecord();
  EXPECT_EQ(nx["vernum"].asInt(), 5000) << nx;
  EXPECT_EQ(nx["critnum"].asInt(), 0) << nx;
}

}  // namespace
