// Replication plan delete, stop, info, speed test and pre-checks on harness
// hosts A and B (own network namespaces, real etcd, apihost with the cluster
// module and the DR node modules, HTTP between them). The guest and its
// repository are on A, the DR repository on B. A host "gone" is one whose
// Host record names a web port nothing listens on, so the store keeps its
// quorum. Check results the hosts cannot produce on demand (a snapshot
// limit, a check failing without a reason) come from the checks' failure
// switch "ReplicaCheck".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "drgroup/replica_task.h"
#include "replica_hosts.h"
#include "sitelink/node_db.h"
#include "talvenor/json_util.h"

namespace {

// The hosts, the harness names and A, B, kReplica.
using namespace replica_test;

constexpr const char* kRepoA = "4d2f1a60-1b2c-4c3d-8e4f-5a6b7c8d9e11";
constexpr const char* kRepoB = "4d2f1a60-1b2c-4c3d-8e4f-5a6b7c8d9e12";
constexpr const char* kGuest = "7e1a2b3c-4d5e-4f60-8172-839405a6b711";
constexpr const char* kDisk1 = "9a000000-1b2c-4c3d-8e4f-5a6b7c8d9e01";
constexpr const char* kDisk2 = "9a000000-1b2c-4c3d-8e4f-5a6b7c8d9e02";
constexpr const char* kPlan = "5c5c5c5c-1b2c-4c3d-8e4f-5a6b7c8d9e01";
constexpr const char* kUnknown = "5d5d5d5d-1b2c-4c3d-8e4f-5a6b7c8d9e01";

Json::Value J(const char* text) {
  Json::Value v;
  talvenor::JsonParse(text, &v);
  return v;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class GuestReplicaActions : public ReplicaHosts {
 protected:
  static void SetUpTestSuite() {
    ClusterOptions o;
    o.hosts = 2;
    o.modules = {"libwebcluster.so", WEBREPLICA_MODULE, DRNODEAPI_MODULE, NXOAPI_MODULE};
    // Node credentials between the members run over member TLS, never
    // plain http.
    o.extra_settings = {"serial=TVACTS0001"};
    o.workers = 3;
    if (!StartHosts(o) || !EnableHosts()) return;
    for (int i = 0; i < c_->size(); ++i) {
      const std::string r = c_->host(i).root;
      fs::create_directories(r + "/usr/ulvo/ulvodr/sbin");
      for (const char* script : {"TestDownloadSpeed.sh", "TestSyncSpeed.sh"}) {
        std::string to = r + "/usr/ulvo/ulvodr/sbin/" + script;
        std::ofstream(to) << ReadFile(std::string(SITELINK_SCRIPTS_DIR) + "/" + script);
        chmod(to.c_str(), 0755);
      }
      // The address the other host downloads the speed test file from.
      std::ofstream(r + "/etc/talvenor/nxo.json")
          << R"({"interfaces":[{"id":"eth0","ip":")" << c_->host(i).addr
          << R"(","mask":"255.255.255.0","status":"connected","type":"lan"}]})";
      if (!AddVolume(i, i, "/volume1", 256ull << 20)) return;
    }
    if (!PutRepo(kRepoA, A, "repo-a") || !PutRepo(kRepoB, B, "repo-b")) return;
    PutGuest(kGuest, "vm1", kRepoA, {kDisk1, kDisk2});
  }

  void SetUp() override {
    ASSERT_TRUE(error_.empty()) << error_;
    ClearFaults();
  }
  void TearDown() override {
    if (!error_.empty()) return;
    ClearFaults();
    // Plan records only: these plans bind no policies.
    RemovePlans(false);
  }

  // A replication plan of kGuest toward B; no engine replica exists for it.
  static void PutPlan(const std::string& id, int status, const char* op_status = "sync") {
    Json::Value plan;
    plan[K::guest_id] = kGuest;
    plan[K::dr_repo_id] = kRepoB;
    plan[K::status] = status;
    plan[K::dr_host_id] = c_->host(B).host_id;
    plan["replica_id"] = "0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f1";
    Json::Value report;
    report[K::op_status] = op_status;
    report[K::status] = "success";
    ASSERT_TRUE(Put(DB::DashCate::GuestReplica, id, K::object, plan));
    ASSERT_TRUE(Put(DB::DashCate::GuestReplica, id, "op_report", report));
  }
  // The checks' failure switch on host i: the next check reports `result`
  // (0: fails without a reason) with `out` as err_info.
  static void CheckFault(int i, int result, const Json::Value& out = Json::Value()) {
    Json::Value f;
    f["ReplicaCheck"]["after"] = 0;
    f["ReplicaCheck"]["result"] = result;
    if (!out.isNull()) f["ReplicaCheck"]["out"] = out;
    Faults(i, f);
  }
  // Points host i's record at a web port nothing listens on (or back).
  static void HostGone(int i, bool gone) {
    ASSERT_EQ(0, c_->RunIn(A, [&] {
      DB::Dashboard h(DB::DashCate::Host, c_->host(i).host_id);
      Json::Value obj;
      if (h.Get(obj, K::object) != 0) return 1;
      // Members reach each other on the HTTPS port.
      obj[K::http_port] = gone ? 5999 : 5000;
      obj[K::https_port] = gone ? 5999 : 5001;
      return h.Set(obj, K::object) == 0 ? 0 : 2;
    }));
  }
  static Json::Value Ids(const std::string& protect_id = kPlan) {
    Json::Value p;
    p["protect_id"] = protect_id;
    p["guest_id"] = kGuest;
    return p;
  }
  static CallResult R(int host, const std::string& method, const Json::Value& p) {
    return c_->Call(host, kReplica, 1, method, p, Auth::kAdmin, 120);
  }
  // Waits for a cluster task of host i: its final status view.
  static Json::Value Wait(int i, const CallResult& started) {
    return WaitOn(i, started, "QXCGuestReplica");
  }
  static std::vector<std::string> TempCreds(int i) {
    Json::Value out;
    c_->RunInJson(
        i,
        [] {
          std::vector<UlvoDRNode::DRNode> creds;
          UlvoDRNode::DRNodeDB::List(creds, UlvoDRNode::DRNodeDB::TEMP_CRED);
          Json::Value a(Json::arrayValue);
          for (const auto& c : creds) a.append(c.getCredId());
          return a;
        },
        &out);
    std::vector<std::string> ids;
    for (const auto& v : out) ids.push_back(v.asString());
    return ids;
  }
  // A guest configuration file in repository `repo` on host i's volume.
  static std::string LocalConfPath(int i, const char* repo) {
    return c_->host(i).root + "/volume1/@talvenor/" + repo + "/guests/" + kGuest + ".json";
  }
  static void PutLocalConf(int i, const char* repo) {
    fs::create_directories(fs::path(LocalConfPath(i, repo)).parent_path());
    std::ofstream(LocalConfPath(i, repo)) << R"({"name":"vm1","desc":"web server"})";
  }
  static Json::Value LocalConf(int i, const char* repo) {
    Json::Value v;
    talvenor::JsonParse(ReadFile(LocalConfPath(i, repo)), &v);
    return v;
  }
  static void PutDisk(const char* id, unsigned long long size, size_t data_bytes) {
    Json::Value d;
    d["vdisk_id"] = id;
    d[K::guest_id] = kGuest;
    d[K::repository_id] = kRepoA;
    d["size"] = Json::UInt64(size);
    ASSERT_TRUE(Put(DB::DashCate::vDisk, id, K::object, d));
    std::string dir = c_->host(A).root + "/volume1/@talvenor/" + kRepoA;
    fs::create_directories(dir);
    std::ofstream(dir + "/" + id + ".qcow2") << std::string(data_bytes, 'x');
  }
  static unsigned long long UsedBytes(const char* id) {
    struct stat st;
    std::string path = c_->host(A).root + "/volume1/@talvenor/" + kRepoA + "/" + id + ".qcow2";
    return stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_blocks) * 512 : 0;
  }
};

TEST_F(GuestReplicaActions, BadInputIsRefusedWith402AndNothingChanged) {
  PutPlan(kPlan, 1);
  struct Case {
    const char* what;
    const char* method;
    std::function<void(Json::Value&)> edit;
  };
  const Case cases[] = {
      {"delete without is_data_deleted", "delete",
       [](Json::Value& p) { p["is_drsite_deleted"] = true; }},
      {"delete with a protect id that is no UUID", "delete",
       [](Json::Value& p) {
         p["protect_id"] = "../../x";
         p["is_data_deleted"] = false;
         p["is_drsite_deleted"] = false;
       }},
      {"delete with is_polling of the wrong type", "delete",
       [](Json::Value& p) {
         p["is_data_deleted"] = false;
         p["is_drsite_deleted"] = false;
         p["is_polling"] = "no";
       }},
      {"stop without guest", "stop", [](Json::Value& p) { p.removeMember("guest_id"); }},
      {"info with protect_ids not an array", "info",
       [](Json::Value& p) { p["protect_ids"] = kPlan; }},
      {"info with additional not an array", "info",
       [](Json::Value& p) {
         p["protect_ids"].append(kPlan);
         p["additional"] = "sync_report";
       }},
      {"can_sync with snapshot ids not texts", "can_sync",
       [](Json::Value& p) { p["gsnap_ids"].append(5); }},
      {"can_delete with a guest id that is no UUID", "can_delete",
       [](Json::Value& p) { p["guest_id"] = "vm1"; }},
      {"can_reprotect without new_main_site", "can_reprotect", [](Json::Value&) {}},
      {"can_reprotect with is_data_sync of the wrong type", "can_reprotect",
       [](Json::Value& p) {
         p["new_main_site"] = c_->host(B).host_id;
         p["is_data_sync"] = 1;
       }},
      {"test_sync_stat without dr_repo_id", "test_sync_stat",
       [](Json::Value& p) { p.removeMember("protect_id"); }},
  };
  for (const auto& c : cases) {
    Json::Value p = Ids();
    c.edit(p);
    CallResult r = R(A, c.method, p);
    EXPECT_EQ(r.error_code(), 402) << c.what << r.raw;
  }
  EXPECT_NE(c_->LogContents(A).find("Bad parameters, req ["), std::string::npos);
  EXPECT_TRUE(Get(DB::DashCate::GuestReplica, kPlan).isObject());
  EXPECT_TRUE(TempCreds(A).empty());
}

TEST_F(GuestReplicaActions, ChecksAnswerMappedCodesAndAFailureWithoutReasonIsNoPass) {
  PutPlan(kPlan, 1);
  // A snapshot without copies elsewhere cannot be synced by id.
  Json::Value p = Ids();
  p["gsnap_ids"].append("019c0000-0000-7000-8000-0000000000aa");
  CallResult r = R(A, "can_sync", p);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data(), J(R"({"err":1718})")) << r.raw;

  // The real checks: the plan can sync, be deleted, switched over, failed
  // over and protected again from B; not from a host outside the plan.
  for (const char* method :
       {"can_sync", "can_delete", "can_switchover", "can_failover", "can_reprotect"}) {
    Json::Value q = Ids();
    q["new_main_site"] = c_->host(B).host_id;
    CallResult res = R(A, method, q);
    ASSERT_TRUE(res.success()) << method << res.raw;
    EXPECT_TRUE(res.data().isNull()) << method << res.raw;
  }
  Json::Value q = Ids();
  q["new_main_site"] = kUnknown;
  r = R(A, "can_reprotect", q);
  EXPECT_EQ(r.data()["err"].asInt(), 1714) << r.raw;
  Json::Value limit = J(R"({"main_site":{"reason":1618}})");
  const struct {
    const char* method;
    int library_code;
    Json::Value info;
    const char* answer;
  } cases[] = {
      {"can_sync", 329, limit, R"({"err":1720,"err_info":{"main_site":{"reason":1618}}})"},
      {"can_delete", 5, Json::Value(), R"({"err":1710})"},
      {"can_switchover", 324, Json::Value(), R"({"err":939})"},
      {"can_failover", 603, Json::Value(), R"({"err":1712})"},
      {"can_reprotect", 602, Json::Value(), R"({"err":1714})"},
      // A check that fails without saying why answers its method's code.
      {"can_sync", 0, Json::Value(), R"({"err":1709})"},
      {"can_delete", 0, Json::Value(), R"({"err":1710})"},
      {"can_switchover", 0, Json::Value(), R"({"err":1711})"},
      {"can_failover", 0, Json::Value(), R"({"err":1713})"},
      {"can_reprotect", 0, Json::Value(), R"({"err":1714})"},
  };
  for (const auto& c : cases) {
    CheckFault(A, c.library_code, c.info);
    Json::Value q = Ids();
    q["new_main_site"] = c_->host(B).host_id;
    CallResult res = R(A, c.method, q);
    ASSERT_TRUE(res.success()) << c.method << res.raw;
    EXPECT_EQ(res.data(), J(c.answer)) << c.method << " " << c.library_code;
  }
  ClearFaults();

  // A sync running keeps the plan from being deleted; a plan in status 3
  // whose check reports its main host gone may fail over.
  PutPlan(kPlan, 5);
  r = R(A, "can_delete", Ids());
  EXPECT_EQ(r.data()["err"].asInt(), 1710) << r.raw;
  PutPlan(kPlan, 3);
  CheckFault(A, 603);
  r = R(A, "can_failover", Ids());
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_TRUE(r.data().isNull()) << r.raw;
}

TEST_F(GuestReplicaActions, MainHostGoneMarksStatus3OnTheDrHostAndAllowsFailover) {
  PutPlan(kPlan, 1);
  HostGone(A, true);
  // Status 1: the DR host's failover check reports the main host gone.
  CallResult r = R(B, "can_failover", Ids());
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["err"].asInt(), 1712) << r.raw;
  // The DR host's report finds the main host gone: status 3.
  Json::Value ip;
  ip["protect_ids"].append(kPlan);
  r = R(B, "info", ip);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()[kPlan]["plan_info"]["status"].asInt(), 3) << r.raw;
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, kPlan)[K::status].asInt(), 3);
  r = R(B, "can_failover", Ids());
  HostGone(A, false);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_TRUE(r.data().isNull()) << r.raw;
  // The main host's own report changes nothing.
  PutPlan(kPlan, 1);
  r = R(A, "info", ip);
  EXPECT_EQ(r.data()[kPlan]["plan_info"]["status"].asInt(), 1) << r.raw;
}

TEST_F(GuestReplicaActions, InfoReportsOnlyThePlansItKnows) {
  PutPlan(kPlan, 1, "create");
  Json::Value p;
  p["protect_ids"].append(kPlan);
  p["protect_ids"].append(kUnknown);
  p["protect_ids"].append("../../etc");
  CallResult r = R(A, "info", p);
  ASSERT_TRUE(r.success()) << r.raw;
  ASSERT_EQ(r.data().getMemberNames(), std::vector<std::string>{kPlan}) << r.raw;
  const Json::Value& rep = r.data()[kPlan];
  EXPECT_EQ(rep["guest_id"].asString(), kGuest);
  EXPECT_EQ(rep[K::dr_repo_id].asString(), kRepoB);
  EXPECT_EQ(rep["plan_info"]["status"].asInt(), 1);
  EXPECT_FALSE(rep.isMember("sync_report"));
  p["additional"].append("sync_report");
  r = R(A, "info", p);
  EXPECT_EQ(r.data()[kPlan]["sync_report"][K::op_status].asString(), "create") << r.raw;
  // Nothing known: null.
  Json::Value none;
  none["protect_ids"].append(kUnknown);
  r = R(A, "info", none);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_TRUE(r.data().isNull()) << r.raw;
}

TEST_F(GuestReplicaActions, DeleteRemovesThePlanWithinTheRequestOrAsATask) {
  PutPlan(kPlan, 1);
  Json::Value p = Ids();
  p["is_data_deleted"] = false;
  p["is_drsite_deleted"] = true;
  p["is_polling"] = false;
  CallResult r = R(A, "delete", p);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_FALSE(r.data().isMember("task_id")) << r.raw;
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, kPlan), Json::Value("absent"));
  // The DR host dropped its half: no complaint about it.
  EXPECT_EQ(c_->LogContents(A).find("did not delete its half"), std::string::npos);

  // As a task (the default); a DR host that cannot be reached keeps its
  // half and the plan still goes here.
  PutPlan(kPlan, 1);
  p.removeMember("is_polling");
  HostGone(B, true);
  Json::Value view = Wait(A, R(A, "delete", p));
  HostGone(B, false);
  EXPECT_TRUE(view["success"].asBool()) << view;
  EXPECT_EQ(Get(DB::DashCate::GuestReplica, kPlan), Json::Value("absent"));
  EXPECT_NE(c_->LogContents(A).find("did not delete its half"), std::string::npos);

  // A plan that is gone: 500.
  p["is_polling"] = false;
  r = R(A, "delete", p);
  EXPECT_EQ(r.error_code(), 500) << r.raw;
}

TEST_F(GuestReplicaActions, DeleteOnTheDrHostAtStatus3MarksTheGuestConfAsACopy) {
  PutLocalConf(B, kRepoB);
  Json::Value p = Ids();
  p["is_data_deleted"] = false;
  p["is_drsite_deleted"] = false;
  p["is_polling"] = false;
  // Another status: the configuration is left alone.
  PutPlan(kPlan, 1);
  CallResult r = R(B, "delete", p);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(LocalConf(B, kRepoB)[K::name].asString(), "vm1");
  PutPlan(kPlan, 3);
  r = R(B, "delete", p);
  ASSERT_TRUE(r.success()) << r.raw;
  Json::Value conf = LocalConf(B, kRepoB);
  EXPECT_EQ(conf[K::name].asString(), "Replication of vm1");
  EXPECT_EQ(conf["desc"].asString(), "Data of vm1 in replication destination");
  // The DR host drops only its half: the record is the main site's.
  EXPECT_TRUE(Get(DB::DashCate::GuestReplica, kPlan).isObject());
}

TEST_F(GuestReplicaActions, StopWithoutARunningSyncFails1703) {
  PutPlan(kPlan, 1);
  Json::Value view = Wait(A, R(A, "stop", Ids()));
  EXPECT_EQ(view["error"]["code"].asInt(), 1703) << view;
  EXPECT_NE(c_->LogContents(A).find("Guest Replication Error, Resp"), std::string::npos);
}

TEST_F(GuestReplicaActions, TestSyncStatSumsTheDisksAndLeavesNoTemporaryCredential) {
  PutDisk(kDisk1, 1ull << 30, 1 << 20);
  PutDisk(kDisk2, 2ull << 30, 3 << 20);
  Json::Value p;
  p["guest_id"] = kGuest;
  p["dr_repo_id"] = kRepoB;
  CallResult r = R(A, "test_sync_stat", p);
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(A);
  EXPECT_EQ(r.data()["total_size"].asUInt64(), 3ull << 30) << r.raw;
  EXPECT_EQ(r.data()["total_used_size"].asUInt64(), UsedBytes(kDisk1) + UsedBytes(kDisk2));
  EXPECT_GE(r.data()["total_used_size"].asUInt64(), 4ull << 20);
  // The speed answer's own members stay.
  EXPECT_TRUE(r.data()["speed"].isString()) << r.raw;
  EXPECT_TRUE(TempCreds(A).empty());

  // A second disk that cannot be read: 1715, no speed test, no credential.
  ASSERT_EQ(0, c_->RunIn(A, [] {
    return DB::Dashboard(DB::DashCate::vDisk, kDisk2).RmDirForce() == 0 ? 0 : 1;
  }));
  const std::string www = c_->host(A).root + "/usr/ulvo/ulvodr/www";
  size_t files_before = fs::exists(www) ? std::distance(fs::directory_iterator(www), {}) : 0;
  r = R(A, "test_sync_stat", p);
  EXPECT_EQ(r.error_code(), 1715) << r.raw;
  EXPECT_NE(c_->LogContents(A).find("Failed to get info of vdisk [" + std::string(kDisk2)),
            std::string::npos);
  EXPECT_TRUE(TempCreds(A).empty());
  size_t files_after = fs::exists(www) ? std::distance(fs::directory_iterator(www), {}) : 0;
  EXPECT_EQ(files_after, files_before);
}

TEST_F(GuestReplicaActions, NodeCredentialsTowardAMemberOverHttpMoveOntoMemberTls) {
  // Rows as an older version left them on A: toward member B over plain
  // http (lasting and temporary), and toward a site outside the cluster.
  const std::string b = c_->host(B).addr;
  ASSERT_EQ(0, c_->RunIn(A, [&] {
    using UlvoDRNode::DRNodeDB;
    UlvoDRNode::DRNode lasting("node-b", UlvoDRNode::Conn::http(b, 5000), "s1");
    UlvoDRNode::DRNode temp("node-b", UlvoDRNode::Conn::http(b, 5000), "s2");
    UlvoDRNode::DRNode remote("node-r", UlvoDRNode::Conn::http("192.0.2.9", 5000), "s3");
    bool ok = lasting.setCredId("old-lasting") && temp.setCredId("old-temp") &&
         remote.setCredId("old-remote") && DRNodeDB::AddCred(lasting, DRNodeDB::NODE_CRED) &&
         DRNodeDB::AddCred(temp, DRNodeDB::TEMP_CRED) &&
         DRNodeDB::AddCred(remote, DRNodeDB::NODE_CRED);
    return ok ? 0 : 1;
  }));
  Json::Value out;
  c_->RunInJson(
      A,
      [] {
        Json::Value r(Json::objectValue);
        r["changed"] = UlvoQXC::MemberNodeConnsRefresh();
        for (const char* id : {"old-lasting", "old-temp", "old-remote"}) {
          UlvoDRNode::DRNode n;
          r[id] = UlvoDRNode::DRNodeDB::GetCred(id, n) ? n.getConn().toJson() : Json::Value();
        }
        return r;
      },
      &out);
  EXPECT_EQ(out["changed"].asInt(), 2) << out;
  // The lasting row reaches B over member TLS on its HTTPS port; the
  // temporary one is gone; the outside site is left as it was.
  EXPECT_EQ(UlvoDRNode::Conn::fromJson(out["old-lasting"]), UlvoDRNode::Conn::member(b, 5001))
      << out;
  EXPECT_TRUE(out["old-temp"].isNull()) << out;
  EXPECT_EQ(UlvoDRNode::Conn::fromJson(out["old-remote"]),
            UlvoDRNode::Conn::http("192.0.2.9", 5000))
      << out;
}

}  // namespace
