// Btrfs replicas between two sites A and B (hosts in network namespaces of
// their own). A's volume is a btrfs subvolume "@vol1" mounted at
// <root>/volume1, B's volume the top level of its file system. Each site runs
// apihost with the replica, DR node and NAS modules, and `tvreplica receiver`;
// the sites reach each other through node credentials.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "btrfsvol/btrfsvol.h"
#include "harness/harness.h"
#include "sitelink/conn.h"
#include "snapship/snap_receive.h"
#include "snapship/snap_send.h"
#include "snapship/ssl.h"
#include "snapship/sync_status.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "testing/btrfs_image.h"
#include "snapship/testing/test_certs.h"
#include "hold_tool.h"
#include "two_sites.h"
#include "replica/replica_conf.h"
#include "replica/snap_replica.h"
#include "replica/utils.h"

namespace {

namespace fs = std::filesystem;
using webreplica_test::ReadAll;
using webreplica_test::SubvolUuid;
using webreplica_test::WriteText;
using talvenor::test::CallResult;
using talvenor::test::Cluster;
using talvenor::test::ClusterOptions;

constexpr char kApi[] = "ULVO.HVKDR.Btrfs.Replica";
constexpr uint64_t kImageBytes = 1024ull << 20;

class ReplicaSites : public webreplica_test::TwoSites {
 protected:
  static void SetUpTestSuite() {
    StartSites("TVREPLICA1", kImageBytes);
    if (HasFatalFailure()) return;
    // TLS: B's receiver certificate, signed by a CA that A trusts.
    UlvoBtrfsReplicaCore::testing::PemPair ca;
    ASSERT_TRUE(UlvoBtrfsReplicaCore::testing::MakeCa(c_->host(0).root, "ca", &ca));
    talvenor::SetHostRoot(c_->host(1).root);
    std::string cert = UlvoBtrfsReplicaCore::SSLTransmission::ServerCertPath();
    std::string key = UlvoBtrfsReplicaCore::SSLTransmission::ServerKeyPath();
    talvenor::SetHostRoot("/");
    fs::create_directories(fs::path(cert).parent_path());
    ASSERT_TRUE(UlvoBtrfsReplicaCore::testing::MakeServerCert(&ca, c_->host(1).addr, cert, key));
    ASSERT_TRUE(WriteText(c_->host(0).root + "/etc/talvenor/receiver-ca.pem", ReadAll(ca.cert_file)));
    ASSERT_TRUE(WriteText(c_->host(0).root +
                              "/usr/local/ulvobtrfsreplicacore/snapreplica_server.config",
                          "receiver_tls_ca_file=/etc/talvenor/receiver-ca.pem\n"));
    // Receive tokens that no transfer claims expire after 3 seconds.
    ASSERT_TRUE(WriteText(c_->host(1).root +
                              "/usr/local/ulvobtrfsreplicacore/snapreplica_server.config",
                          "receive_token_timeout=3\n"));
    LinkSites();
    if (HasFatalFailure()) return;
    share_a_ = vol_a_ + "/share";
    share_b_ = vol_b_ + "/share";
    fs::create_directories(share_a_);
    fs::create_directories(share_b_);
    std::string error;
    ASSERT_TRUE(talvenor::testing::CreateSubvolume(vol_a_ + "/data", &error)) << error;
  }

  static void TearDownTestSuite() { StopSites(); }

  static CallResult Call(int i, const std::string& method, const Json::Value& params) {
    return c_->Call(i, kApi, 1, method, params);
  }

  static Json::Value PlanInfo(int i, const std::string& id) {
    Json::Value v;
    talvenor::JsonFromFile(
        c_->host(i).root + "/var/packages/Talvenor/etc/ulvobtrfsreplica_plan_info/" + id, &v);
    return v;
  }
  static std::string Plan(int i, const std::string& id) {
    return PlanInfo(i, id)["plan_status"].asString();
  }
  static void SetPlan(int i, const std::string& id, const std::string& plan) {
    Json::Value v = PlanInfo(i, id);
    v["plan_status"] = plan;
    ASSERT_TRUE(talvenor::JsonToFile(
        v, c_->host(i).root + "/var/packages/Talvenor/etc/ulvobtrfsreplica_plan_info/" + id,
        0644));
  }

  // The row of `id` on host i as "get" answers it, reconciled with `confinfo`.
  static CallResult Get(int i, const std::string& id, const Json::Value& confinfo) {
    Json::Value p(Json::objectValue);
    p["replica_id"] = id;
    p["confinfo"] = confinfo;
    return Call(i, "get", p);
  }

  // Creates a replica from A (share_a_ -> share_b_); its id or "".
  static std::string CreateOnA(const std::string& src, const std::string& dst,
                               const std::string& node, int* code) {
    Json::Value p(Json::objectValue);
    p["src_path"] = src;
    p["dst_path"] = dst;
    p["dstnodeid"] = node;
    p["additional"] = Json::Value(Json::objectValue);
    p["additional"]["name"] = "plan";
    p["local"] = false;
    CallResult r = Call(0, "create", p);
    *code = r.success() ? 0 : r.error_code();
    return r.success() ? r.data()["replica_id"].asString() : "";
  }

  // `tvreplica send` run in host i: its JSON line.
  static Json::Value Send(int i, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {TVREPLICA_BIN, "send"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    c_->ExecIn(i, argv, &out);
    std::string last;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line[0] == '{') last = line;
    Json::Value v;
    talvenor::JsonParse(last, &v);
    if (!v.isObject()) ADD_FAILURE() << "tvreplica send said: " << out;
    return v;
  }

  static void Snap(const std::string& name, const std::string& content) {
    std::string error;
    ASSERT_TRUE(talvenor::testing::WriteFile(vol_a_ + "/data/" + name + ".txt", content));
    ASSERT_TRUE(talvenor::testing::WriteRandomFile(vol_a_ + "/data/blob_" + name, 3 << 20,
                                                   static_cast<uint32_t>(name.size() * 7 + 1)));
    ASSERT_TRUE(talvenor::testing::TakeSnapshot(vol_a_ + "/data", share_a_ + "/" + name, true,
                                                &error))
        << error;
  }

  // Number of rows on host i (through its list of plan-info files).
  static bool HasPlanInfo(int i, const std::string& id) {
    return fs::exists(c_->host(i).root + "/var/packages/Talvenor/etc/ulvobtrfsreplica_plan_info/" +
                      id);
  }

  static inline std::string share_a_, share_b_;
  static inline std::string id_;  // the replica the send tests share
};

TEST_F(ReplicaSites, CreateMakesBothHalves) {
  ASSERT_FALSE(HasFatalFailure());
  int code = 0;
  fs::create_directories(share_a_ + "_c");
  fs::create_directories(share_b_ + "_c");
  std::string id = CreateOnA(share_a_ + "_c", share_b_ + "_c", node_[1], &code);
  ASSERT_EQ(0, code);
  ASSERT_FALSE(id.empty());
  Json::Value mine(Json::objectValue);
  mine["replica_id"] = id;
  mine["src_path"] = share_a_ + "_c";
  mine["direction"] = 2;
  CallResult b = Get(1, id, mine);
  ASSERT_TRUE(b.success()) << b.raw;
  const Json::Value& conf_b = b.data()["confinfo"];
  EXPECT_EQ(1, conf_b["direction"].asInt());
  EXPECT_EQ(share_b_ + "_c", conf_b["src_path"].asString());
  EXPECT_EQ(share_a_ + "_c", conf_b["dst_path"].asString());
  EXPECT_EQ(node_[0], conf_b["dstnodeid"].asString());
  for (int i = 0; i < 2; ++i) {
    Json::Value info = PlanInfo(i, id);
    EXPECT_EQ("1", info["plan_status"].asString()) << i;
    EXPECT_EQ("", info["token"].asString()) << i;
  }
  mine["direction"] = 1;
  CallResult a = Get(0, id, mine);
  ASSERT_TRUE(a.success()) << a.raw;
  EXPECT_EQ(2, a.data()["confinfo"]["direction"].asInt());
  EXPECT_EQ(node_[1], a.data()["confinfo"]["dstnodeid"].asString());

  // A local replica: one row, direction 4; a given id with local: 1001.
  Json::Value p(Json::objectValue);
  p["src_path"] = share_a_;
  p["dst_path"] = vol_a_ + "/local_copy";
  p["dstnodeid"] = node_[0];
  p["additional"] = Json::Value(Json::objectValue);
  p["local"] = true;
  CallResult l = Call(0, "create", p);
  ASSERT_TRUE(l.success()) << l.raw;
  std::string local_id = l.data()["replica_id"].asString();
  Json::Value lc(Json::objectValue);
  lc["replica_id"] = local_id;
  CallResult lg = Get(0, local_id, lc);
  ASSERT_TRUE(lg.success()) << lg.raw;
  EXPECT_EQ(4, lg.data()["confinfo"]["direction"].asInt());
  EXPECT_EQ(1036, Get(1, local_id, lc).error_code());
  p["replica_id"] = local_id;
  EXPECT_EQ(1001, Call(0, "create", p).error_code());

  // The peer refuses: no row left on A, nothing made on B. B's share must
  // be a folder of one of its btrfs volumes, reached without a link.
  const std::string b_root = c_->host(1).root;
  fs::create_directories(b_root + "/notbtrfs");
  fs::create_directories(b_root + "/volume2");  // a volume that is no btrfs
  fs::create_directories(b_root + "/outside");
  fs::create_symlink(b_root + "/outside", vol_b_ + "/link");
  struct Case {
    std::string dst;
    std::string node;
    int code;
  } cases[] = {
      {b_root + "/notbtrfs", node_[1], 1001},
      {"/notbtrfs/share", node_[1], 1001},
      {"/volume1/../outside/x", node_[1], 1001},
      {"/volume1/./x", node_[1], 1001},
      {"volume1/x", node_[1], 1001},
      {"/volume1", node_[1], 1001},
      {"/volume1/", node_[1], 1001},
      {"/volume7/x", node_[1], 1001},
      {"/volume1/link/x", node_[1], 1001},
      {vol_b_ + "/link", node_[1], 1001},
      {"/volume2/x", node_[1], 1012},
      {vol_a_ + "/dup", node_[0], 1007},  // A itself holds the id already
  };
  for (const Case& k : cases) {
    int got = 0;
    std::string none = CreateOnA(share_a_, k.dst, k.node, &got);
    EXPECT_EQ(k.code, got) << k.dst;
    EXPECT_TRUE(none.empty());
  }
  EXPECT_TRUE(fs::is_empty(b_root + "/outside"));
  EXPECT_FALSE(fs::exists(b_root + "/volume2/x"));
  EXPECT_FALSE(fs::exists(vol_a_ + "/dup"));  // the folder made for it is gone again
  fs::remove(vol_b_ + "/link");
  // Only the two replicas made above have plan-info files on A.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(c_->host(0).root +
                                              "/var/packages/Talvenor/etc/ulvobtrfsreplica_plan_info"))
    files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(2u, files);
}

TEST_F(ReplicaSites, ParameterChecksAndMends) {
  ASSERT_FALSE(HasFatalFailure());
  int code = 0;
  fs::create_directories(share_a_ + "_m");
  fs::create_directories(share_b_ + "_m");
  std::string id = CreateOnA(share_a_ + "_m", share_b_ + "_m", node_[1], &code);
  ASSERT_EQ(0, code);
  std::string unknown = "6f1c1f0e-2b1d-4c55-9a3e-0d9b7f1e2a77";
  auto P = [](std::initializer_list<std::pair<const char*, Json::Value>> kv) {
    Json::Value p(Json::objectValue);
    for (const auto& [k, v] : kv) p[k] = v;
    return p;
  };
  fs::create_directories(c_->host(1).root + "/ext");
  fs::create_directories(vol_b_ + "/unrecorded");
  struct Case {
    const char* what;
    int host;
    const char* method;
    Json::Value params;
    int code;
  } cases[] = {
      {"receive off btrfs", 1, "receive", P({{"recv_path", c_->host(1).root + "/ext"}}), 1012},
      {"receive no folder", 1, "receive", P({{"recv_path", vol_b_ + "/missing"}}), 1021},
      {"receive unrecorded", 1, "receive", P({{"recv_path", vol_b_ + "/unrecorded"}}), 1021},
      {"direction 0", 1, "set_direction", P({{"replica_id", id}, {"direction", 0}}), 1099},
      {"direction 3", 1, "set_direction", P({{"replica_id", id}, {"direction", 3}}), 1099},
      {"direction -1", 1, "set_direction", P({{"replica_id", id}, {"direction", -1}}), 1001},
      {"token unknown", 1, "set_token",
       P({{"replica_id", unknown}, {"token", "0e7c1d9a-3f5b-4a8e-9c2d-1b6f4e8a7d30"}}), 1008},
      {"token path", 1, "set_token", P({{"replica_id", id}, {"token", "../../x"}}), 1001},
      {"list unknown", 1, "list_snap", P({{"replica_id", unknown}}), 1036},
      {"delete dotdot", 1, "delete_subvol", P({{"replica_id", id}, {"snapshots", "../x"}}), 1043},
      {"delete outside", 1, "delete_subvol",
       P({{"replica_id", id}, {"snapshots", vol_b_ + "/unrecorded"}}), 1043},
      {"create empty", 0, "create", P({{"src_path", ""}}), 1001},
      // The record's destination names the peer's folder, never one here.
      {"receive peer folder", 1, "receive", P({{"recv_path", share_a_ + "_m"}}), 1021},
  };
  for (const Case& k : cases) {
    CallResult r = Call(k.host, k.method, k.params);
    EXPECT_EQ(k.code, r.error_code()) << k.what << ": " << r.raw;
  }
  EXPECT_TRUE(fs::exists(vol_b_ + "/unrecorded"));
  EXPECT_EQ("", PlanInfo(1, id)["token"].asString());
  // Receiving into the recorded share works; a second one while the first
  // holds the token is refused.
  CallResult tok = Call(1, "receive", P({{"recv_path", share_b_ + "_m"}}));
  ASSERT_TRUE(tok.success()) << tok.raw;
  EXPECT_EQ(36u, tok.data()["token"].asString().size());

  // A repeated create of an existing id keeps the token and plan status.
  Json::Value t = P({{"replica_id", id}, {"token", "0e7c1d9a-3f5b-4a8e-9c2d-1b6f4e8a7d30"}});
  ASSERT_TRUE(Call(1, "set_token", t).success());
  SetPlan(1, id, "2");
  Json::Value again = P({{"src_path", share_b_ + "_m"},
                         {"dst_path", share_a_ + "_m"},
                         {"dstnodeid", node_[0]},
                         {"additional", Json::Value()},
                         {"replica_id", id}});
  EXPECT_EQ(1007, Call(1, "create", again).error_code());
  EXPECT_EQ("2", Plan(1, id));
  EXPECT_EQ("0e7c1d9a-3f5b-4a8e-9c2d-1b6f4e8a7d30", PlanInfo(1, id)["token"].asString());
  SetPlan(1, id, "1");

  // A local replica's role cannot change.
  Json::Value lp = P({{"src_path", share_a_ + "_m"},
                      {"dst_path", vol_a_ + "/lc"},
                      {"dstnodeid", node_[0]},
                      {"additional", Json::Value(Json::objectValue)},
                      {"local", true}});
  CallResult l = Call(0, "create", lp);
  ASSERT_TRUE(l.success()) << l.raw;
  EXPECT_EQ(1057, Call(0, "set_direction",
                       P({{"replica_id", l.data()["replica_id"]}, {"direction", 1}}))
                      .error_code());
}

TEST_F(ReplicaSites, RolesAndSends) {
  ASSERT_FALSE(HasFatalFailure());
  int code = 0;
  std::string id = CreateOnA(share_a_, share_b_, node_[1], &code);
  ASSERT_EQ(0, code);
  Snap("s1", "one");
  std::string b_addr = c_->host(1).addr;
  auto P = [&](int dir) {
    Json::Value p(Json::objectValue);
    p["replica_id"] = id;
    p["direction"] = dir;
    return p;
  };

  // Both claim the sender role: conflict on both after a get.
  ASSERT_TRUE(Call(1, "set_direction", P(2)).success());
  Json::Value r = Send(0, {id, b_addr, "s1"});
  EXPECT_EQ(1020, r["begin"].asInt()) << r;
  EXPECT_EQ("4", Plan(0, id));
  EXPECT_EQ("4", Plan(1, id));
  ASSERT_TRUE(Call(1, "set_direction", P(1)).success());
  Json::Value mine(Json::objectValue);
  mine["replica_id"] = id;
  mine["direction"] = 2;
  ASSERT_TRUE(Get(1, id, mine).success());
  EXPECT_EQ("1", Plan(1, id));

  // B receiving cannot send.
  r = Send(1, {id, c_->host(0).addr, "s1"});
  EXPECT_EQ(1033, r["begin"].asInt()) << r;

  // Full send of s1.
  r = Send(0, {id, b_addr, "s1"});
  EXPECT_EQ(0, r["begin"].asInt()) << r;
  EXPECT_EQ(0, r["start"].asInt()) << r;
  EXPECT_EQ("1", Plan(0, id));
  std::string token = PlanInfo(0, id)["token"].asString();
  EXPECT_EQ(36u, token.size());
  EXPECT_EQ(token, PlanInfo(1, id)["token"].asString());
  std::string b_s1 = share_b_ + "/s1";
  ASSERT_EQ(1, ULVOBtrfsIsSubVol(b_s1.c_str()));
  talvenor::btrfs::SubvolInfo info;
  std::string error;
  ASSERT_TRUE(talvenor::btrfs::GetSubvolInfo(b_s1, &info, &error)) << error;
  EXPECT_TRUE(info.read_only);
  std::string u1 = SubvolUuid(share_a_ + "/s1", false);
  EXPECT_EQ(u1, SubvolUuid(b_s1, true));
  std::string diff;
  EXPECT_TRUE(talvenor::testing::CompareTrees(share_a_ + "/s1", b_s1, &diff)) << diff;
  talvenor::SetHostRoot(c_->host(0).root);
  std::string status_file = UlvoBtrfsReplicaCore::SyncStatus::getFileName(token, "");
  talvenor::SetHostRoot("/");
  Json::Value status;
  ASSERT_TRUE(talvenor::JsonFromFile(status_file, &status)) << status_file;
  EXPECT_EQ(5, status["state"].asInt()) << status;
  Json::Value lp(Json::objectValue);
  lp["replica_id"] = id;
  CallResult ls = Call(1, "list_snap", lp);
  ASSERT_TRUE(ls.success()) << ls.raw;
  ASSERT_EQ(1u, ls.data()["snapshots"].size()) << ls.raw;
  EXPECT_EQ("s1", ls.data()["snapshots"][0].asString());
  EXPECT_EQ(u1, ls.data()["ruuid"][0].asString());

  // Over TLS with the search: parent s1, s2 and s3 placed incrementally.
  Snap("s2", "two");
  Snap("s3", "three");
  r = Send(0, {id, b_addr, "--tls", "--search", "s2", "s3"});
  EXPECT_EQ(0, r["begin"].asInt()) << r;
  EXPECT_EQ(0, r["start"].asInt()) << r;
  EXPECT_EQ(share_a_ + "/s1", r["parent"].asString()) << r;
  for (const char* s : {"s2", "s3"}) {
    EXPECT_TRUE(talvenor::testing::CompareTrees(share_a_ + "/" + s, share_b_ + "/" + s, &diff))
        << s << diff;
    EXPECT_EQ(SubvolUuid(share_a_ + "/" + s, false), SubvolUuid(share_b_ + "/" + s, true)) << s;
  }

  // UUIDs to paths, on both layouts (A's volume is the subvolume "@vol1").
  std::string u3 = SubvolUuid(share_a_ + "/s3", false);
  Json::Value q(Json::objectValue);
  q["replica_id"] = id;
  q["ruuid"]["ruuid"].append(u1);
  q["ruuid"]["ruuid"].append("6f1c1f0e-2b1d-4c55-9a3e-0d9b7f1e2a99");
  q["ruuid"]["ruuid"].append(u3);
  CallResult gp = Call(1, "get_remote_snap_path", q);
  ASSERT_TRUE(gp.success()) << gp.raw;
  const Json::Value& ans = gp.data()["snapshots"];
  ASSERT_EQ(2u, ans["ruuid"].size()) << gp.raw;
  EXPECT_EQ(u1, ans["ruuid"][0].asString());
  EXPECT_EQ(u3, ans["ruuid"][1].asString());
  EXPECT_EQ(fs::canonical(share_b_ + "/s1").string(), ans["remote_path"][0].asString());
  EXPECT_EQ(fs::canonical(share_b_ + "/s3").string(), ans["remote_path"][1].asString());
  // On A, the copies of B's received snapshots: A's s1 has itself received
  // nothing, so ask with the UUID A's share holds after a send back is not
  // possible here; instead check A's lookup of an unknown UUID and of none.
  Json::Value qa(Json::objectValue);
  qa["replica_id"] = id;
  qa["ruuid"]["ruuid"] = Json::Value(Json::arrayValue);
  CallResult ga = Call(0, "get_remote_snap_path", qa);
  ASSERT_TRUE(ga.success()) << ga.raw;
  EXPECT_EQ(0u, ga.data()["snapshots"]["remote_path"].size());

  // Re-send of s2: the other site holds it.
  r = Send(0, {id, b_addr, "--parent", "s1", "s2"});
  EXPECT_EQ(0, r["begin"].asInt()) << r;
  EXPECT_EQ(1037, r["start"].asInt()) << r;
  EXPECT_EQ("1", Plan(0, id));
  // The token B handed out for that begin is never claimed: it expires.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));

  // A send already running (plan 2 with a running job): 1016.
  token = PlanInfo(0, id)["token"].asString();
  talvenor::SetHostRoot(c_->host(0).root);
  status_file = UlvoBtrfsReplicaCore::SyncStatus::getFileName(token, "");
  talvenor::SetHostRoot("/");
  Json::Value running;
  ASSERT_TRUE(talvenor::JsonFromFile(status_file, &running));
  Json::Value saved = running;
  running["state"] = 1;
  ASSERT_TRUE(talvenor::JsonToFile(running, status_file, 0644));
  SetPlan(0, id, "2");
  Snap("s4", "four");
  r = Send(0, {id, b_addr, "s4"});
  EXPECT_EQ(1016, r["begin"].asInt()) << r;
  // The job is not running any more: the record check clears the bit.
  ASSERT_TRUE(talvenor::JsonToFile(saved, status_file, 0644));
  r = Send(0, {id, b_addr, "--search", "s4"});
  EXPECT_EQ(0, r["begin"].asInt()) << r;
  EXPECT_EQ(0, r["start"].asInt()) << r;
  EXPECT_EQ(share_a_ + "/s3", r["parent"].asString()) << r;

  // delete_subvol of a real snapshot of the share, on B.
  Json::Value d(Json::objectValue);
  d["replica_id"] = id;
  d["snapshots"] = "s4";
  EXPECT_TRUE(Call(1, "delete_subvol", d).success());
  EXPECT_FALSE(fs::exists(share_b_ + "/s4"));

  // B's row gone: plan 8 on A, begin 1020.
  ASSERT_EQ(0, c_->RunIn(1, [&] {
    talvenor::SetHostRoot(c_->host(1).root);
    return UlvoBtrfsReplica::ReplicaConf::Delete(id);
  }));
  r = Send(0, {id, b_addr, "s4"});
  EXPECT_EQ(1020, r["begin"].asInt()) << r;
  EXPECT_EQ("8", Plan(0, id));
}

// A test stand-in of the snapshot-tree library: its candidates are fixed
// snapshot names of one object.
class FixedTree : public UlvoBtrfsReplica::SnapTreeLibrary {
 public:
  explicit FixedTree(std::vector<std::string> names) : names_(std::move(names)) {}
  int findCloneSrcSnap(const std::string& volume, const std::string& object, const std::string&,
                       std::vector<UlvoBtrfsReplica::SnapTreeNode>& out) override {
    if (volume.empty() || object != "obj") return -1;
    for (const auto& n : names_) out.push_back({object, n});
    return 0;
  }

 private:
  std::vector<std::string> names_;
};

// A driver's engine that supplies both snapshot-tree hooks.
class TreeEngine : public UlvoBtrfsReplica::SnapReplica {
 public:
  TreeEngine(const std::string& id, std::string share) : SnapReplica(id), share_(std::move(share)) {}
  int getSnapTreeVolumeAndObjectName(const std::string& share, std::string& volume,
                                     std::string& object) const override {
    volume = share;
    object = "obj";
    return 0;
  }
  int getSnapPathByObject(const std::string&, const std::string& snap,
                          std::string& path) const override {
    path = share_ + "/" + snap;
    return 0;
  }

 private:
  std::string share_;
};

// The common-snapshot search through the snapshot-tree hooks, and its
// fall-back to the listings when the switch turns it off.
TEST_F(ReplicaSites, CommonSnapshotSearch) {
  ASSERT_FALSE(HasFatalFailure());
  int code = 0;
  std::string sa = share_a_ + "_t", sb = share_b_ + "_t";
  fs::create_directories(sa);
  fs::create_directories(sb);
  std::string id = CreateOnA(sa, sb, node_[1], &code);
  ASSERT_EQ(0, code);
  std::string error;
  for (const char* t : {"t1", "t2", "t3"})
    ASSERT_TRUE(talvenor::testing::TakeSnapshot(vol_a_ + "/data", sa + "/" + t, true, &error));
  Json::Value r = Send(0, {id, c_->host(1).addr, "t1"});
  ASSERT_EQ(0, r["start"].asInt()) << r;
  r = Send(0, {id, c_->host(1).addr, "--parent", "t1", "t3"});
  ASSERT_EQ(0, r["start"].asInt()) << r;

  std::string config = c_->host(0).root + "/usr/local/ulvobtrfsreplica/btrfsreplica.config";
  struct Case {
    const char* setting;  // null: no file
    bool tree;
  } cases[] = {{nullptr, true}, {"disable_snaptree=true\n", false},
               {"disable_snaptree=trueish\n", false}, {"disable_snaptree=false\n", true}};
  for (const Case& k : cases) {
    fs::remove(config);
    if (k.setting) {
      ASSERT_TRUE(WriteText(config, k.setting));
    }
    Json::Value out;
    ASSERT_TRUE(c_->RunInJson(
        0,
        [&] {
          talvenor::SetHostRoot(c_->host(0).root);
          UlvoBtrfsReplica::SnapReplica::SetSnapTreeLibrary(
              [] { return std::make_unique<FixedTree>(std::vector<std::string>{"t3", "t2", "t1"}); });
          TreeEngine engine(id, sa);
          std::vector<std::string> candidates;
          Json::Value v(Json::objectValue);
          v["code"] = engine.SnapTreeFindCandidateCommonSnaps("t4", candidates);
          v["path_mode"] = engine.pathMode();
          std::string parent;
          std::vector<std::string> clones;
          UlvoBtrfsReplica::SnapReplica::FindParentAndCloneSrcSnap(candidates, parent, clones);
          v["parent"] = parent;
          for (const auto& c : candidates) v["candidates"].append(c);
          for (const auto& c : clones) v["clones"].append(c);
          return v;
        },
        &out));
    std::string what = k.setting ? k.setting : "no config";
    EXPECT_EQ(0, out["code"].asInt()) << what << out;
    EXPECT_EQ(k.tree, out["path_mode"].asBool()) << what << out;
    EXPECT_EQ(sa + "/t3", out["parent"].asString()) << what << out;
    ASSERT_EQ(1u, out["clones"].size()) << what << out;
    EXPECT_EQ(sa + "/t1", out["clones"][0].asString()) << what << out;
    if (k.tree) {
      ASSERT_EQ(2u, out["candidates"].size()) << out;
      EXPECT_EQ(sa + "/t1", out["candidates"][0].asString());
    }
  }
  fs::remove(config);
}

// Job results of a send that another process pauses or stops, or whose
// receiver session ends: each mapped to its code, plan 1 after every start;
// the send after them places the snapshots unchanged.
TEST_F(ReplicaSites, JobResults) {
  ASSERT_FALSE(HasFatalFailure());
  int code = 0;
  std::string sa = share_a_ + "_j", sb = share_b_ + "_j";
  fs::create_directories(sa);
  fs::create_directories(sb);
  std::string id = CreateOnA(sa, sb, node_[1], &code);
  ASSERT_EQ(0, code);
  std::string error;
  ASSERT_TRUE(talvenor::testing::CreateSubvolume(vol_a_ + "/big", &error)) << error;
  ASSERT_TRUE(talvenor::testing::WriteRandomFile(vol_a_ + "/big/blob", 160ull << 20, 5));
  ASSERT_TRUE(talvenor::testing::TakeSnapshot(vol_a_ + "/big", sa + "/j1", true, &error));
  ASSERT_TRUE(talvenor::testing::WriteRandomFile(vol_a_ + "/big/blob2", 160ull << 20, 6));
  ASSERT_TRUE(talvenor::testing::TakeSnapshot(vol_a_ + "/big", sa + "/j2", true, &error));
  std::string out = c_->host(0).root + "/var/log/tvreplica-send.out";
  // The interrupted sends run their btrfs tool through a hold point, so each
  // job is still running when the signal reaches it.
  webreplica_test::HoldTool hold(c_->host(0).root + "/hold-send");

  // Runs a send in the background, waits until its begin is done and its
  // stream is held, then interrupts it with `interrupt(token)` run in host
  // `where`, releases the stream; the JSON line.
  auto interrupted = [&](int where, const std::function<int(const std::string&)>& interrupt) {
    fs::remove(out);
    hold.Arm();
    pid_t pid = c_->SpawnIn(0, [&] {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) return 1;
      dup2(fd, 1);
      setenv("TALVENOR_BTRFS_TOOL", hold.tool().c_str(), 1);
      execl(TVREPLICA_BIN, "tvreplica", "send", id.c_str(), c_->host(1).addr.c_str(), "j1", "j2",
            static_cast<char*>(nullptr));
      return 127;
    });
    bool begun = false;
    for (int k = 0; k < 6000 && !begun; ++k) {
      begun = Plan(0, id) == "2";
      if (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(begun);
    EXPECT_TRUE(hold.WaitHeld());
    // Processes are signalled by pid, which the namespaces do not change.
    // The token is written just after the plan status, and the receiver's
    // session records its process once it took the token: try until the
    // signal went out.
    talvenor::SetHostRoot(c_->host(where).root);
    int rc = -1;
    for (int k = 0; k < 3000 && rc != 0; ++k) {
      rc = interrupt(PlanInfo(0, id)["token"].asString());
      if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(0, rc);
    talvenor::SetHostRoot("/");
    hold.Release();
    c_->WaitChild(pid);
    Json::Value v;
    std::string text = ReadAll(out);
    talvenor::JsonParse(text.substr(0, text.find('\n')), &v);
    return v;
  };

  Json::Value r = interrupted(0, [](const std::string& t) {
    return UlvoBtrfsReplicaCore::SnapSender::pauseSend(t);
  });
  EXPECT_EQ(1064, r["start"].asInt()) << r;
  EXPECT_EQ("1", Plan(0, id));
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));

  r = interrupted(0, [](const std::string& t) {
    return UlvoBtrfsReplicaCore::SnapSender::stopSend(t);
  });
  EXPECT_EQ(1040, r["start"].asInt()) << r;
  EXPECT_EQ("1", Plan(0, id));
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));

  r = interrupted(1, [](const std::string& t) {
    return UlvoBtrfsReplicaCore::SnapReceiver::stopReceiver(t) == 0 ? 0 : 1;
  });
  EXPECT_EQ(1055, r["start"].asInt()) << r;
  EXPECT_EQ("1", Plan(0, id));
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));

  // The send goes through afterwards and places both snapshots unchanged.
  r = Send(0, {id, c_->host(1).addr, "j1", "j2"});
  EXPECT_EQ(0, r["start"].asInt()) << r;
  std::string diff;
  for (const char* s : {"j1", "j2"})
    EXPECT_TRUE(talvenor::testing::CompareTrees(sa + "/" + s, sb + "/" + s, &diff)) << s << diff;
  EXPECT_EQ("1", Plan(0, id));

  // A start without a begin: 1023, plan 1.
  SetPlan(0, id, "2");
  Json::Value v;
  ASSERT_TRUE(c_->RunInJson(
      0,
      [&] {
        talvenor::SetHostRoot(c_->host(0).root);
        UlvoBtrfsReplica::SnapReplica engine(id);
        return Json::Value(engine.SnapSendStart({"j1"}, "", {}));
      },
      &v));
  EXPECT_EQ(1023, v.asInt());
  EXPECT_EQ("1", Plan(0, id));

  // Delete stops a running send first; a job that cannot be signalled
  // keeps the replica (1018), an ended one lets it go with its status file.
  std::string token = PlanInfo(0, id)["token"].asString();
  talvenor::SetHostRoot(c_->host(0).root);
  std::string status_file = UlvoBtrfsReplicaCore::SyncStatus::getFileName(token, "");
  talvenor::SetHostRoot("/");
  Json::Value status;
  ASSERT_TRUE(talvenor::JsonFromFile(status_file, &status));
  auto del = [&] {
    Json::Value d;
    c_->RunInJson(
        0,
        [&] {
          talvenor::SetHostRoot(c_->host(0).root);
          UlvoBtrfsReplica::SnapReplica engine(id);
          return Json::Value(engine.Delete());
        },
        &d);
    return d.asInt();
  };
  Json::Value stuck = status;
  stuck["state"] = 1;
  stuck["pid"] = -1;
  ASSERT_TRUE(talvenor::JsonToFile(stuck, status_file, 0644));
  SetPlan(0, id, "2");
  EXPECT_EQ(1018, del());
  EXPECT_TRUE(HasPlanInfo(0, id));
  status["state"] = 5;
  ASSERT_TRUE(talvenor::JsonToFile(status, status_file, 0644));
  EXPECT_EQ(0, del());
  EXPECT_FALSE(HasPlanInfo(0, id));
  EXPECT_FALSE(fs::exists(status_file));
}

// A receiving volume too small for the snapshot: 1056, plan 1, and the
// receiver keeps nothing of it.
TEST_F(ReplicaSites, ReceiverOutOfSpace) {
  ASSERT_FALSE(HasFatalFailure());
  std::string error;
  std::string vol2 = c_->host(1).root + "/volume2";
  std::unique_ptr<talvenor::testing::BtrfsImage> small(
      talvenor::testing::BtrfsImage::Create(vol2, 128ull << 20, &error));
  ASSERT_NE(nullptr, small) << error;
  std::string sa = share_a_ + "_s", sb = vol2 + "/share";
  fs::create_directories(sa);
  fs::create_directories(sb);
  int code = 0;
  std::string id = CreateOnA(sa, sb, node_[1], &code);
  ASSERT_EQ(0, code);
  if (!fs::exists(vol_a_ + "/big")) {
    ASSERT_TRUE(talvenor::testing::CreateSubvolume(vol_a_ + "/big", &error)) << error;
  }
  ASSERT_TRUE(talvenor::testing::WriteRandomFile(vol_a_ + "/big/fill", 200ull << 20, 9));
  ASSERT_TRUE(talvenor::testing::TakeSnapshot(vol_a_ + "/big", sa + "/k1", true, &error));
  Json::Value r = Send(0, {id, c_->host(1).addr, "k1"});
  EXPECT_EQ(0, r["begin"].asInt()) << r;
  EXPECT_EQ(1056, r["start"].asInt()) << r;
  EXPECT_EQ("1", Plan(0, id));
  EXPECT_FALSE(fs::exists(sb + "/k1"));
  // Sessions may still hold the volume for a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

// The peer's apihost is down: 1054, and A keeps no row.
TEST_F(ReplicaSites, UnreachablePeer) {
  ASSERT_FALSE(HasFatalFailure());
  Json::Value q(Json::objectValue);
  q["type"] = "firmware";
  CallResult fw = c_->Call(1, "ULVO.Core.System", 2, "info", q);
  ASSERT_TRUE(fw.success()) << fw.raw;
  EXPECT_EQ("7.2-24100", fw.data()["firmware_ver"].asString());
  auto ask = [&] {
    Json::Value v;
    c_->RunInJson(
        0,
        [&] {
          talvenor::SetHostRoot(c_->host(0).root);
          unsigned build = 0;
          Json::Value r(Json::arrayValue);
          r.append(UlvoBtrfsReplica::Utils::askRemoteVersion(build, node_[1]));
          r.append(build);
          return r;
        },
        &v);
    return v;
  };
  Json::Value v = ask();
  EXPECT_EQ(0, v[0].asInt()) << v;
  EXPECT_EQ(24100u, v[1].asUInt()) << v;

  ASSERT_TRUE(c_->Stop(1));
  int code = 0;
  std::string none = CreateOnA(share_a_, share_b_, node_[1], &code);
  EXPECT_EQ(1054, code);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(1054, ask()[0].asInt());
  ASSERT_TRUE(c_->Start(1)) << c_->error();
  ASSERT_TRUE(StartReceiver(1));
}

}  // namespace
