// Founding a cluster on standalone hosts and the member-side methods around
// it, over real etcd members, each host in its own network namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "harness/harness.h"
#include "harness/host_fixture.h"
#include "qxc/cluster/cluster_init.h"
#include "qxc/ca/cluster_ca.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/locks/filelock.h"
#include "qxc/services/instance.h"
#include "qxc/network/ovs.h"
#include "qxc/services/service.h"
#include "qxc/peer/sender.h"
#include "qxc/store/records.h"
#include "talvenor/json_util.h"

namespace {

using talvenor::test::Cluster;
using talvenor::test::ClusterOptions;
namespace DB = UlvoQXC::DB;

constexpr const char* kCluster = "ULVO.QXC.Cluster";
constexpr const char* kMember = "ULVO.QXC.Cluster.Member";

// Accepts the 8-4-4-4-12 form: 36 characters, dashes at 8, 13, 18 and 23, hex digits of either
// case elsewhere. The dash test works both ways, so a dash in another place fails as surely as a
// missing one. An empty string fails on its length.
bool IsUuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    // isxdigit is undefined for negative values, which a plain char may hold, hence the cast.
    if (!dash && !isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Standalone hosts with the cluster module, shared by a test suite.
template <class Suite>
class StandaloneHosts : public talvenor::test::SuiteHosts<Suite> {
 protected:
  static ClusterOptions Options(int hosts) {
    ClusterOptions o;
    o.hosts = hosts;
    o.standalone = true;
    o.modules = {"libwebcluster.so", "libnxoapi.so"};
    o.workers = 3;
    return o;
  }

  // A record part read on host i ("" when absent).
  static Json::Value Read(Cluster* c, int i, const DB::DashCate& cate, const std::string& key,
                          const std::string& part) {
    // The lambda runs on host i and its value comes back as JSON. A failed Get gives a null value,
    // which reads as "" through asString() and 0 through asInt(), so callers can compare without a
    // check first; isNull() tells an absent part from an empty one.
    Json::Value out;
    c->RunInJson(
        i,
        [&] {
          Json::Value v;
          return DB::Dashboard(cate, key).Get(v, part) == 0 ? v : Json::Value();
        },
        &out);
    return out;
  }

  // Founds a cluster on host i at that host's own address. volume_paths is an empty array and not
  // left out, because a create without the field is refused with 402.
  static Json::Value Create(Cluster* c, int i) {
    Json::Value p;
    p["addr"] = c->host(i).addr;
    p["volume_paths"] = Json::Value(Json::arrayValue);
    auto r = c->Call(i, kCluster, 1, "create", p, talvenor::test::Auth::kAdmin, 120);
    // EXPECT and not ASSERT, since Google Test's fatal checks need a function that returns void. A
    // failed create therefore still returns its data, and the caller has to look at hostid before
    // using it.
    EXPECT_TRUE(r.success()) << r.raw << c->LogContents(i);
    return r.data();
  }
};

class CreateTest : public StandaloneHosts<CreateTest> {
 protected:
  // The one host is started once and shared, and Google Test runs a suite's tests in the order
  // they are defined. The tests after the first work on the cluster that the first one founds, so
  // they fail when run alone or shuffled.
  static void SetUpTestSuite() {
    Start(Options(1));
  }
  // The suite's hosts, as its tests name them.
  static inline Cluster*& cluster_ = c_;
};

TEST_F(CreateTest, FoundsAOneMemberClusterOnceAndRefusesBadInput) {
  Cluster& c = *cluster_;
  // Before any cluster: export has nothing to give.
  auto early = c.Call(0, kMember, 1, "export");
  EXPECT_EQ(early.error_code(), 505) << early.raw;

  struct Case {
    Json::Value params;
    int code;
  };
  // Each case spoils one thing. A host name instead of an address and a missing volume_paths are
  // parameter errors, 402; a well-formed address that the host does not hold gets its own code,
  // 516.
  Json::Value by_name;
  by_name["addr"] = "h0.local";
  by_name["volume_paths"] = Json::Value(Json::arrayValue);
  Json::Value no_volumes;
  no_volumes["addr"] = c.host(0).addr;
  Json::Value not_here;
  not_here["addr"] = "198.51.100.200";
  not_here["volume_paths"] = Json::Value(Json::arrayValue);
  for (const auto& k : std::vector<Case>{{by_name, 402}, {no_volumes, 402}, {not_here, 516}}) {
    auto r = c.Call(0, kCluster, 1, "create", k.params);
    EXPECT_EQ(r.error_code(), k.code) << r.raw;
  }
  EXPECT_NE(c.LogContents(0).find("error parameter"), std::string::npos);
  {
    // A host whose HTTPS is off is refused with the reason, at create and
    // at its join's pre-check: members call each other over HTTPS only.
    const std::string conf = c.host(0).root + "/etc/talvenor/host.conf";
    // The whole configuration is kept in memory, so that the added line can be undone by writing
    // back the same bytes.
    std::string kept;
    {
      std::ifstream in(conf);
      kept.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The temporary stream closes at the end of this statement, so the line is on disk before the
    // calls below. The leading newline keeps it apart from a last line that might not end in one.
    std::ofstream(conf, std::ios::app) << "\nhttps_port=0\n";
    Json::Value create;
    create["addr"] = c.host(0).addr;
    create["volume_paths"] = Json::Value(Json::arrayValue);
    Json::Value pre;
    pre["vernum"] = 5000;
    pre["critnum"] = 0;
    pre["pkg_version"] = "1.0.0";
    pre["addr"] = c.host(0).addr;
    // The braced list is built before the loop body runs, so both calls are made, in this order,
    // while HTTPS is off. The checks inside are non-fatal, so a failure still reaches the restore
    // of the configuration after the loop.
    for (const auto& r : {c.Call(0, kCluster, 1, "create", create),
                          c.Call(0, kMember, 2, "before_join", pre)}) {
      EXPECT_EQ(r.error_code(), 530) << r.raw;
      EXPECT_NE(r.body["error"]["errors"]["reason"].asString().find("https_port"),
                std::string::npos)
          << r.raw;
    }
    std::ofstream(conf, std::ios::trunc) << kept;
  }
  Json::Value pid;
  // A pid of 0 or less counts as not running here. This comes after the refusals above, so it
  // covers them together.
  ASSERT_TRUE(c.RunInJson(0, [] { return Json::Value(UlvoQXC::QXCServicePid("etcd")); }, &pid));
  EXPECT_LE(pid.asInt(), 0) << "a refused create starts no etcd";

  Json::Value data = Create(cluster_, 0);
  std::string hostid = data["hostid"].asString();
  // Fatal, because the record reads below use this id as their key.
  ASSERT_TRUE(IsUuid(hostid)) << data;

  std::string token = Read(cluster_, 0, DB::DashCate::ClusterController, DB::kSkipPath, "token").asString();
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(Read(cluster_, 0, DB::DashCate::ClusterController, DB::kSkipPath, "max_size_cluster").asInt(), 16);
  Json::Value host = Read(cluster_, 0, DB::DashCate::Host, hostid, "object");
  EXPECT_EQ(host["host_id"].asString(), hostid);
  EXPECT_EQ(host["hostname"].asString(), "h0");
  EXPECT_EQ(host["management_ip"].asString(), c.host(0).addr);
  EXPECT_EQ(host["ip"].asString(), c.host(0).addr);
  EXPECT_EQ(host["http_port"].asInt(), 5000);

  Json::Value members;
  ASSERT_TRUE(c.RunInJson(
      0,
      [] {
        Json::Value m;
        UlvoQXC::EtcdClient().MemberList(&m);
        return m;
      },
      &members));
  ASSERT_EQ(members.size(), 1u) << members;
  // The host record keeps etcd's own member ID. It is compared as text with what etcd reports,
  // which ties the record to the one running member.
  EXPECT_EQ(Read(cluster_, 0, DB::DashCate::Host, hostid, "etcd_member_id").asString(),
            members[0]["ID"].asString());
  std::string list;
  ASSERT_EQ(c.Etcdctl(0, {"member", "list"}, &list), 0) << list;
  // The commas on both sides make the match cover whole fields, so a longer name or port cannot
  // pass. The list has one line per member, so counting newlines counts members.
  EXPECT_NE(list.find(", h0, https://" + c.host(0).addr + ":2380,"), std::string::npos) << list;
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;

  // The credential is on disk, private, and never in the store.
  std::string key = c.HostClusterKey(0);
  EXPECT_EQ(key.size(), 64u);
  EXPECT_TRUE(
      Read(cluster_, 0, DB::DashCate::ClusterController, DB::kSkipPath, "cluster_key").isNull());
  struct stat st;
  ASSERT_EQ(stat((c.host(0).root + "/etc/talvenor/cluster.key").c_str(), &st), 0);
  // The mask strips the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for the others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second create would rebuild the store: refused, nothing changed.
  Json::Value again;
  // The same parameters that succeeded above, so the cluster that now exists is the one reason
  // left for a refusal.
  again["addr"] = c.host(0).addr;
  again["volume_paths"] = Json::Value(Json::arrayValue);
  auto r = c.Call(0, kCluster, 1, "create", again);
  EXPECT_EQ(r.error_code(), 509) << r.raw;
  EXPECT_EQ(Read(cluster_, 0, DB::DashCate::ClusterController, DB::kSkipPath, "token").asString(), token);
  EXPECT_TRUE(Read(cluster_, 0, DB::DashCate::Host, hostid, "object").isObject());
}

}  // namespace

namespace {

// Three standalone hosts: H0 founds a cluster, H1 founds its own, is seeded
// with data, exported, and joins H0's cluster with it; H2 joins with none.
class JoinTest : public StandaloneHosts<JoinTest> {
 protected:
  // The letters in the test names follow the order of definition, which is the order in which
  // Google Test runs them. State passes from one to the next through the three hosts, seed_ and
  // export1_: A_ fills both, D_ joins H1 with them, E_ adds H2, and F_ needs the three-member
  // cluster that results.
  static void SetUpTestSuite() {
    Start(Options(3));
  }

  // Ids of the seeded records of H1.
  struct Seed {
    // host is the id that H1's create gave; the others are fresh UUIDs. repo_excluded lies on
    // /volume2, while repo_foreign belongs to another host.
    std::string host, repo, repo_excluded, repo_foreign, guest, guest_foreign, vdisk, vnic, net,
        admin, image, replica, policy;
  };

  // Writes records straight into host i's store instead of going through the API, which lets it
  // mix entries of this host with entries of "other-host". The export has to tell them apart.
  // guest_foreign gets an id and a place in the administrator's guest list here, but its record
  // comes from AddForeignRunningGuest.
  static Seed SeedHost(int i, const std::string& host_id) {
    Seed s;
    s.host = host_id;
    s.repo = talvenor::test::NewUuid();
    s.repo_excluded = talvenor::test::NewUuid();
    s.repo_foreign = talvenor::test::NewUuid();
    s.guest = talvenor::test::NewUuid();
    s.guest_foreign = talvenor::test::NewUuid();
    s.vdisk = talvenor::test::NewUuid();
    s.vnic = talvenor::test::NewUuid();
    s.net = talvenor::test::NewUuid();
    s.admin = talvenor::test::NewUuid();
    s.image = talvenor::test::NewUuid();
    s.replica = talvenor::test::NewUuid();
    s.policy = talvenor::test::NewUuid();
    std::string root = cluster_->host(i).root;
    // The volume has to exist under the host's root, with its .fstype file, before the records
    // refer to it. repo_excluded is placed there, and A_ expects the export to leave that
    // repository out.
    std::filesystem::create_directories(root + "/volume2");
    std::ofstream(root + "/volume2/.fstype") << "2\n";
    int rc = cluster_->RunIn(i, [&] {
      using DB::DashCate;
      // Takes JSON text and the name of a part, for records with more than one part: the schedule
      // policy has both "object" and "snap_plans". The set lambda below covers the plain case of
      // one "object" part.
      auto put = [](const DashCate& c, const std::string& k, const char* part, const char* text) {
        Json::Value v;
        talvenor::JsonParse(text, &v);
        return DB::Dashboard(c, k).Set(v, part) == 0;
      };
      auto obj = [](std::initializer_list<std::pair<const char*, Json::Value>> kv) {
        Json::Value o(Json::objectValue);
        for (const auto& [k, v] : kv) o[k] = v;
        return o;
      };
      auto set = [](const DashCate& c, const std::string& k, const Json::Value& v) {
        return DB::Dashboard(c, k).Set(v, "object") == 0;
      };
      Json::Value arr_vnic(Json::arrayValue), arr_iso(Json::arrayValue), nics(Json::objectValue),
          eth(Json::arrayValue), guests(Json::arrayValue), hosts(Json::arrayValue),
          repos(Json::arrayValue), nets(Json::arrayValue), image_repos(Json::objectValue);
      arr_vnic.append(s.vnic);
      arr_iso.append("a.iso");
      eth.append("eth0");
      // nics maps a host id to its interfaces. The export flattens the map to this host's own
      // list, so nics[s.host] = ["eth0"] comes out as nics = ["eth0"].
      nics[s.host] = eth;
      nics["other-host"] = eth;
      guests.append(s.guest);
      guests.append(s.guest_foreign);
      hosts.append(s.host);
      hosts.append("other-host");
      repos.append(s.repo);
      repos.append("other-repo");
      nets.append(s.net);
      nets.append("other-net");
      // The two hosts have different paths, so the result shows whose entry was taken: the export
      // must give /volume1/img as repos.path, and not /volume9/img.
      image_repos[s.host] = obj({{"path", "/volume1/img"}});
      image_repos["other-host"] = obj({{"path", "/volume9/img"}});
      // The chain stops at the first write that fails and is reduced to one result, 0 or 1, for
      // RunIn. The guest's instance state is set last, after the records that describe it.
      bool ok =
          set(DashCate::Repository, s.repo,
              obj({{"repository_id", s.repo}, {"host_id", s.host}, {"location_volume", "/volume1"}, {"name", "r1"}})) &&
          set(DashCate::Repository, s.repo_excluded,
              obj({{"repository_id", s.repo_excluded}, {"host_id", s.host}, {"location_volume", "/volume2"}, {"name", "r2"}})) &&
          set(DashCate::Repository, s.repo_foreign,
              obj({{"repository_id", s.repo_foreign}, {"host_id", "other-host"}, {"location_volume", "/volume1"}, {"name", "rf"}})) &&
          set(DashCate::Guest, s.guest,
              obj({{"guest_id", s.guest}, {"name", "g1"}, {"repository_id", s.repo}, {"host_id", s.host},
                   {"is_general_vm", false}, {"serial_number", "SN1"}, {"vnics", arr_vnic}, {"iso_images", arr_iso}})) &&
          set(DashCate::vDisk, s.vdisk,
              obj({{"vdisk_id", s.vdisk}, {"repository_id", s.repo}, {"guest_id", s.guest}})) &&
          set(DashCate::vNic, s.vnic, obj({{"vnic_id", s.vnic}, {"network_group_id", s.net}})) &&
          set(DashCate::NetworkGroup, s.net,
              obj({{"network_group_id", s.net}, {"name", "n1"}, {"host_id", s.host}, {"nics", nics}})) &&
          set(DashCate::GuestAdmin, s.admin,
              obj({{"type", "local"}, {"host", s.host}, {"guests", guests}, {"authlevel", "basic"},
                   {"resources", obj({{"host", hosts}, {"repository", repos}, {"network_group", nets}})}})) &&
          set(DashCate::Image, s.image, obj({{"name", "i1"}, {"repos", image_repos}})) &&
          set(DashCate::GuestReplica, s.replica, obj({{"guest_id", s.guest}, {"status", 1}})) &&
          put(DashCate::SchedPolicy, s.policy, "object", "{\"name\":\"daily\"}") &&
          put(DashCate::SchedPolicy, s.policy, "snap_plans", "[\"p1\"]") &&
          UlvoQXC::vgInstSet(s.guest, true) == 0;
      return ok ? 0 : 1;
    });
    // Non-fatal because this function returns a value. The caller gets the ids even if seeding
    // failed, and the export checks then fail as well.
    EXPECT_EQ(rc, 0);
    return s;
  }

  // Adds a guest that runs on this host while its repository belongs to another one. The export
  // must list it under block_action and not among the guests to move. The ASSERT inside ends just
  // this helper, not the test that called it.
  static void AddForeignRunningGuest(int i, const Seed& s) {
    ASSERT_EQ(cluster_->RunIn(i, [&] {
      Json::Value g(Json::objectValue);
      g["guest_id"] = s.guest_foreign;
      g["name"] = "gf";
      g["repository_id"] = s.repo_foreign;
      g["host_id"] = s.host;
      g["is_general_vm"] = true;
      return DB::Dashboard(DB::DashCate::Guest, s.guest_foreign).Set(g, "object") == 0 &&
                     UlvoQXC::vgInstSet(s.guest_foreign, true) == 0
                 ? 0
                 : 1;
    }), 0);
  }

  // The suite's hosts, as its tests name them.
  static inline Cluster*& cluster_ = c_;
  // Static because Google Test builds a new fixture object for each test, so ordinary members
  // would not carry over from A_ to the later tests.
  static Seed seed_;
  static Json::Value export1_;
};
JoinTest::Seed JoinTest::seed_;
Json::Value JoinTest::export1_;

TEST_F(JoinTest, A_ExportGivesEveryKeyOfTheSeededHost) {
  Cluster& c = *cluster_;
  Create(cluster_, 0);
  // H1 gets a cluster of its own, separate from H0's. The id is kept because the seeded records
  // must name this host as their owner to be exported.
  std::string h1 = Create(cluster_, 1)["hostid"].asString();
  seed_ = SeedHost(1, h1);
  AddForeignRunningGuest(1, seed_);
  auto r = c.Call(1, kMember, 1, "export");
  ASSERT_TRUE(r.success()) << r.raw << c.LogContents(1);
  const Json::Value& d = r.data();
  const Json::Value& host = d["host"];
  EXPECT_EQ(host["host_id"].asString(), h1);
  EXPECT_EQ(host["management_ip"].asString(), c.host(1).addr);
  // Three repositories were seeded and one is left: the one on /volume2 and the one of the other
  // host are filtered out.
  ASSERT_EQ(host["repositories"].size(), 1u) << host;
  EXPECT_EQ(host["repositories"][0]["repository_id"].asString(), seed_.repo);
  ASSERT_EQ(host["guests"].size(), 1u) << host;
  const Json::Value& g = host["guests"][0];
  EXPECT_EQ(g["guest_id"].asString(), seed_.guest);
  EXPECT_EQ(g["host_id"].asString(), h1);
  EXPECT_EQ(g["serial_number"].asString(), "SN1");
  // The seeded guest had "a.iso" here. The export replaces the name in this list, and D_ accounts
  // for it when it compares the data after the join.
  EXPECT_EQ(g["iso_images"][0].asString(), "unmounted");
  ASSERT_EQ(host["block_action"]["guests"].size(), 1u) << host;
  EXPECT_EQ(host["block_action"]["guests"][0]["guest_id"].asString(), seed_.guest_foreign);
  ASSERT_EQ(host["change_guest_id_check"]["guests"].size(), 1u) << host;
  EXPECT_EQ(host["change_guest_id_check"]["guests"][0]["guest_id"].asString(), seed_.guest);
  ASSERT_EQ(host["vdisks"].size(), 1u);
  // is_attached was not part of the seeded vdisk record, so the export itself must have worked it
  // out.
  EXPECT_TRUE(host["vdisks"][0]["is_attached"].asBool());
  EXPECT_EQ(d["vnics"][seed_.vnic]["network_group_id"].asString(), seed_.net);
  const Json::Value& net = d["network_groups"][seed_.net];
  // The seeded network belonged to H1. Its host_id is blanked, and the per-host interface map has
  // become a plain list.
  EXPECT_EQ(net["host_id"].asString(), "");
  EXPECT_EQ(net["nics"][0].asString(), "eth0");
  const Json::Value& admin = d["guest_admin"][seed_.admin];
  // The administrator was seeded with two entries in guests and in each kind of resource, one
  // exported and one foreign. Each list must shrink to the one entry that travels with the host,
  // or the import would carry references to records it does not have.
  ASSERT_EQ(admin["guests"].size(), 1u) << admin;
  EXPECT_EQ(admin["resources"]["host"].size(), 1u);
  EXPECT_EQ(admin["resources"]["repository"].size(), 1u);
  // The exported network stays in the administrator's resources.
  ASSERT_EQ(admin["resources"]["network_group"].size(), 1u) << admin;
  EXPECT_EQ(admin["resources"]["network_group"][0].asString(), seed_.net);
  EXPECT_EQ(d["image"][seed_.image]["repos"]["path"].asString(), "/volume1/img");
  // Seeded as 1, so the 0 shows that the export resets the status and does not copy it.
  EXPECT_EQ(d["guest_replica"][seed_.replica]["status"].asInt(), 0);
  EXPECT_EQ(d["sched_policy"][seed_.policy]["snap_plans"][0].asString(), "p1");
  // No retention policy was seeded. The section is then missing altogether, not present and empty.
  EXPECT_FALSE(d.isMember("retention_policy"));
  EXPECT_EQ(d["version"].asInt(), 1);

  // Without etcd the export has nothing to read.
  ASSERT_EQ(c.RunIn(1, [] { return UlvoQXC::QXCServiceManage("etcd", UlvoQXC::kServiceStop); }), 0);
  EXPECT_EQ(c.Call(1, kMember, 1, "export").error_code(), 501);
  // Started again before the steps below, which delete a record from the store and export once
  // more.
  ASSERT_EQ(c.RunIn(1, [] { return UlvoQXC::QXCServiceManage("etcd", UlvoQXC::kServiceStart); }), 0);

  // The foreign guest leaves the host before it joins.
  ASSERT_EQ(c.RunIn(1, [&] {
    // Both halves are needed: the record goes from the store and the running state is cleared. The
    // export taken after this is the one that D_ imports.
    return DB::Dashboard(DB::DashCate::Guest, seed_.guest_foreign).RmDirForce() == 0 &&
                   UlvoQXC::vgInstSet(seed_.guest_foreign, false) == 0
               ? 0
               : 1;
  }), 0);
  auto again = c.Call(1, kMember, 1, "export");
  ASSERT_TRUE(again.success()) << again.raw;
  // Assigned after the fatal check, so it stays null when A_ fails early. D_ tests for an object
  // before it relies on it.
  export1_ = again.data();
}

TEST_F(JoinTest, B_BeforeJoinChecksVersionsAndHandsTheTokenOfAClusterHost) {
  Cluster& c = *cluster_;
  // Version 1 of the method answers 1009, the same code that a pkg_version of 0.9.9 gets below; a
  // version number of 3 gets 401.
  EXPECT_EQ(c.Call(1, kMember, 1, "before_join").error_code(), 1009);
  EXPECT_EQ(c.Call(1, kMember, 3, "before_join").error_code(), 401);
  // Gives parameters that are right except for what the two arguments change, so each refusal
  // below has one cause.
  auto params = [&](int vernum, const char* pkg) {
    Json::Value p;
    p["vernum"] = vernum;
    p["critnum"] = 0;
    p["pkg_version"] = pkg;
    p["addr"] = c.host(1).addr;
    return p;
  };
  EXPECT_EQ(c.Call(1, kMember, 2, "before_join", params(5000, "")).error_code(), 402);
  // A vernum of 3000 fails with 506 though the package version is good, while 5000 with package
  // 0.9.9 fails with 1009. The two are checked separately, and 5000 with 1.0.0 passes both.
  EXPECT_EQ(c.Call(1, kMember, 2, "before_join", params(3000, "1.0.0")).error_code(), 506);
  EXPECT_EQ(c.Call(1, kMember, 2, "before_join", params(5000, "0.9.9")).error_code(), 1009);
  auto ok = c.Call(1, kMember, 2, "before_join", params(5000, "1.0.0"));
  ASSERT_TRUE(ok.success()) << ok.raw;
  std::string token =
      Read(cluster_, 1, DB::DashCate::ClusterController, DB::kSkipPath, "token").asString();
  // H1 is still in its own cluster at this point, so the token handed out is the one in H1's
  // store, not H0's.
  EXPECT_EQ(ok.data()["access_token"].asString(), token);
}

TEST_F(JoinTest, C_NetStatusCheckReportsPortsFirewallAndRoutes) {
  Cluster& c = *cluster_;
  const std::string local = c.host(0).addr;
  Json::Value none;
  // With no targets there is nothing to check against, and the answer is a success with null data.
  // The later cases copy this value and add to it.
  none["local_mgt_ip"] = local;
  auto r = c.Call(0, "ULVO.QXC.Utils", 1, "net_status_check", none);
  EXPECT_TRUE(r.success()) << r.raw;
  EXPECT_TRUE(r.data().isNull());

  Json::Value bad;
  // A target list that is present but empty is a parameter error, unlike the missing list above.
  bad["target_mgt_ips"] = Json::Value(Json::arrayValue);
  EXPECT_EQ(c.Call(0, "ULVO.QXC.Utils", 1, "net_status_check", bad).error_code(), 402);
  EXPECT_NE(c.LogContents(0).find("Bas parameters"), std::string::npos);

  // H0's etcd holds the cluster ports: a host outside a cluster would clash.
  Json::Value ports = none;
  // Setting has_cluster to false makes the check look at the ports a new member would need. 2379
  // is in use by H0's running etcd and comes back as a string. H1 can be reached, so no
  // route_unavail appears.
  ports["has_cluster"] = false;
  ports["target_mgt_ips"].append(c.host(1).addr);
  r = c.Call(0, "ULVO.QXC.Utils", 1, "net_status_check", ports);
  EXPECT_EQ(r.error_code(), 524) << r.raw;
  EXPECT_EQ(r.data()[local]["occupied"][0].asString(), "2379") << r.raw;
  EXPECT_FALSE(r.data()[local].isMember("route_unavail"));

  Json::Value route = none;
  // One entry of each kind: a number, a reachable host and an address with no route. The expected
  // single result shows that the number is passed over and the reachable host is not reported.
  route["target_mgt_ips"].append(7);
  route["target_mgt_ips"].append(c.host(1).addr);
  route["target_mgt_ips"].append("203.0.113.9");
  r = c.Call(0, "ULVO.QXC.Utils", 1, "net_status_check", route);
  EXPECT_EQ(r.error_code(), 524) << r.raw;
  ASSERT_EQ(r.data()[local]["route_unavail"].size(), 1u) << r.raw;
  // Each route_unavail entry is itself an array with the address first, hence the second index.
  EXPECT_EQ(r.data()[local]["route_unavail"][0][0].asString(), "203.0.113.9");

  std::string out;
  ASSERT_EQ(c.ExecIn(0, {"/usr/sbin/nft", "-f", "-"}, &out), 0) << out;  // empty input: no-op
  ASSERT_EQ(c.ExecIn(0, {"/usr/sbin/nft", "add table inet tvtest"}, &out), 0) << out;
  // nft needs the table before the chain and the chain before the rule. The input hook makes this
  // a base chain, so packets really pass through it; the rule then drops peer port 2380 on eth0
  // and leaves 2379 open, which is why fw_deny must hold exactly one port.
  ASSERT_EQ(c.ExecIn(0, {"/usr/sbin/nft",
                         "add chain inet tvtest in { type filter hook input priority 0 ; }"},
                     &out),
            0)
      << out;
  ASSERT_EQ(c.ExecIn(0, {"/usr/sbin/nft", "add rule inet tvtest in iifname eth0 tcp dport 2380 drop"},
                     &out),
            0)
      << out;
  Json::Value fw = none;
  fw["target_mgt_ips"].append("203.0.113.9");
  r = c.Call(0, "ULVO.QXC.Utils", 1, "net_status_check", fw);
  // Deleting the table takes its chain and rule with it. This comes before the checks because a
  // fatal one would end the test and leave port 2380 blocked for the joins that follow.
  c.ExecIn(0, {"/usr/sbin/nft", "delete table inet tvtest"}, &out);
  EXPECT_EQ(r.error_code(), 524) << r.raw;
  ASSERT_EQ(r.data()[local]["fw_deny"].size(), 1u) << r.raw;
  EXPECT_EQ(r.data()[local]["fw_deny"][0].asString(), "2380");
  // The target is the same address that was reported as having no route a moment ago, so its
  // absence here comes from the denied port.
  EXPECT_FALSE(r.data()[local].isMember("route_unavail")) << "a denial suppresses route checks";
}

}  // namespace

namespace {

// H0 adds its temporary member, then H1's member, and answers the
// initial-cluster setting H1 joins with.
std::string AddMemberOnH0(Cluster& c, int joining) {
  // For joining = 1 the answer is a comma-separated list of name=peerURL pairs that ends up
  // holding h0, the temporary member and h1, each with its own URL. A failure at any step gives
  // "". After success the temporary member is still running, and the caller has to remove it with
  // QXCServiceEtcdHyperRemove.
  Json::Value out;
  std::string peer = "https://" + c.host(joining).addr + ":2380";
  std::string name = "h" + std::to_string(joining);
  bool ok = c.RunInJson(
      0,
      [&] {
        Json::Value r;
        // Short-circuits, so the wait for a writable store starts only once the temporary member
        // was created. MemberAdd changes the cluster and would fail on a store that cannot take
        // writes yet.
        if (UlvoQXC::QXCServiceEtcdHyperCreate() != 0 || !UlvoQXC::QXCIsDashboardWritable(60)) {
          return r;
        }
        // etcd accepts a further voter only once the temporary member has
        // been connected for a few seconds.
        Json::Value added;
        bool added_ok = false;
        // Up to 60 tries with half a second after each failed one, so about 30 seconds of waiting
        // besides the calls themselves.
        for (int i = 0; i < 60 && !added_ok; ++i) {
          added_ok = UlvoQXC::EtcdClient().MemberAdd({peer}, &added) == UlvoQXC::kEtcdOk;
          if (!added_ok) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        if (!added_ok) return r;
        Json::Value members;
        UlvoQXC::EtcdClient().MemberList(&members);
        std::string initial;
        for (const auto& m : members) {
          std::string p = m["peerURLs"][0].asString();
          // etcd shows no name for a member that was added but has not started yet. The joining
          // host is therefore recognised by its peer URL and given its name here, for example
          // "h1"; another member without a name is skipped, as the setting has no form for it.
          std::string n = p == peer ? name : m["name"].asString();
          if (n.empty()) continue;
          initial += (initial.empty() ? "" : ",") + n + "=" + p;
        }
        r = initial;
        return r;
      },
      &out);
  // The lambda returns null on its failure paths and a string at the end, so a type check is
  // enough to tell them apart.
  return ok && out.isString() ? out.asString() : "";
}

// What H0 hands a joining host: the cluster's credential and CA.
Json::Value SecretsOfH0(Cluster& c) {
  Json::Value out;
  c.RunInJson(
      0, [] { return UlvoQXC::ClusterSecretsExport(); }, &out);
  return out;
}

// Takes a member (by peer URL) and the temporary member out of H0's cluster.
void RemoveMemberOnH0(Cluster& c, int leaving) {
  // Removal needs the member's ID, which is looked up by peer URL because a member that never
  // started has no name. The matching member is what this takes out; D_ removes the temporary one
  // right afterwards with QXCServiceEtcdHyperRemove.
  std::string peer = "https://" + c.host(leaving).addr + ":2380";
  c.RunIn(0, [&] {
    Json::Value members;
    UlvoQXC::EtcdClient().MemberList(&members);
    for (const auto& m : members) {
      if (m["peerURLs"][0].asString() == peer) UlvoQXC::EtcdClient().MemberRemove(m["ID"].asString());
    }
    return 0;
  });
}

// Polls every 200 ms against the steady clock, which clock adjustments do not move.
bool WaitFor(const std::function<bool()>& cond, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // One last look after the deadline catches a condition that came true during the final sleep. It
  // also means that cond runs at least once, even for 0 seconds.
  return cond();
}

}  // namespace

TEST_F(JoinTest, D_JoinWithDataFailsBackThenSucceeds) {
  Cluster& c = *cluster_;
  ASSERT_TRUE(export1_.isObject());
  const std::string h1 = seed_.host;
  // Taken before the first join attempt, which brings H0's credential; the rollback is later
  // checked against this value.
  const std::string old_key = c.HostClusterKey(1);
  const std::string token =
      Read(cluster_, 0, DB::DashCate::ClusterController, DB::kSkipPath, "token").asString();
  // Builds the full request anew each time, since the initial-cluster setting differs between
  // attempts and the secrets are read from H0 at that moment. uuid is H1's old id, so the host_id
  // in the imported records still names this host. importdata travels as JSON text, not as a
  // nested object.
  auto join_params = [&](const std::string& initial) {
    Json::Value p;
    p["etcdToken"] = token;
    p["addr"] = c.host(1).addr;
    p["etcdEnvInitialCluster"] = initial;
    p["uuid"] = h1;
    p["importdata"] = talvenor::JsonToString(export1_);
    p["volume_paths"] = Json::Value(Json::arrayValue);
    p["clusterSecrets"] = SecretsOfH0(c);
    return p;
  };
  // Without Open vSwitch the join is refused at once.
  auto no_ovs =
      c.Call(1, kMember, 1, "join", join_params("h1=https://" + c.host(1).addr + ":2380"));
  // No member has been added on H0 yet and the setting names H1 alone, so the refusal has to come
  // before the join acts on it.
  EXPECT_EQ(no_ovs.error_code(), 515) << no_ovs.raw;

  // Registers Open vSwitch on H1 and waits until it can be used. The method may answer before the
  // bridge is up, so success alone is not enough: the ovs_eth0 link must exist and the daemon must
  // run within 60 seconds. The fatal checks inside return from this lambda only, not from the
  // test.
  auto register_ovs = [&] {
    auto r = c.Call(1, kMember, 1, "registerovs");
    ASSERT_TRUE(r.success()) << r.raw;
    std::string out;
    ASSERT_TRUE(WaitFor(
        [&] {
          return c.ExecIn(1, {"/usr/sbin/ip", "link", "show", "ovs_eth0"}, &out) == 0 &&
                 c.RunIn(1, [] { return ULVO::OVS::IsOVSRunning() ? 0 : 1; }) == 0;
        },
        60))
        << c.LogContents(1) << out;
    auto eth = c.Call(1, "ULVO.Core.Network.Ethernet", 1, "list");
    bool listed = false;
    for (const auto& e : eth.data()) {
      listed = listed || (e["id"].asString() == "ovs_eth0" &&
                          e["type"].asString().find("ovs") != std::string::npos);
    }
    EXPECT_TRUE(listed) << eth.raw;
  };

  // A guest import that fails puts H1 back as it was.
  std::string initial = AddMemberOnH0(c, 1);
  ASSERT_FALSE(initial.empty()) << c.LogContents(0) << c.ServiceOutput(0);
  // The temporary member is as closed as the host's own: from H2 its client
  // port does not answer, its peer port takes only a cluster certificate.
  for (const std::string& url : {"http://" + c.host(0).addr + ":2479/health",
                                 "http://" + c.host(0).addr + ":2480/members",
                                 "https://" + c.host(0).addr + ":2480/members"}) {
    std::string out;
    // With -f an HTTP error also makes curl exit non-zero, and -k skips the check of the server's
    // certificate. An https failure here therefore does not come from curl distrusting the
    // cluster's CA.
    EXPECT_NE(c.ExecIn(2, {"/usr/bin/curl", "-sSfk", "--max-time", "10", url}, &out), 0)
        << url << ": " << out;
    EXPECT_EQ(out.find("peerURLs"), std::string::npos) << url << ": " << out;
  }
  register_ovs();
  // Makes the import fail part way with a code of the test's choosing, so the 777 below proves
  // that the join got as far as the import. The file is removed before the first check, so that it
  // cannot affect the second join.
  std::ofstream(c.host(1).root + "/etc/talvenor/faults.json") << "{\"import_category_3\": 777}\n";
  // (H1's own create started its member agents before; the failed join
  // starts none.)
  const size_t before_join = c.LogContents(1).size();
  auto failed = c.Call(1, kMember, 1, "join", join_params(initial), talvenor::test::Auth::kAdmin, 300);
  std::filesystem::remove(c.host(1).root + "/etc/talvenor/faults.json");
  EXPECT_EQ(failed.error_code(), 777) << failed.raw << c.LogContents(1);
  Json::Value state;
  // Collected in one run on the host so the values belong together. After the rollback the host is
  // disabled and its etcd is down, but it still answers to its old id.
  ASSERT_TRUE(c.RunInJson(
      1,
      [] {
        Json::Value s;
        s["enabled"] = UlvoQXC::QXCIsEnabled();
        s["etcd"] = UlvoQXC::QXCServicePid("etcd");
        s["host_id"] = DB::DBLocalhostID();
        return s;
      },
      &state));
  EXPECT_EQ(state["enabled"].asInt(), 0);
  EXPECT_LE(state["etcd"].asInt(), 0);
  EXPECT_EQ(state["host_id"].asString(), h1);
  EXPECT_EQ(c.HostClusterKey(1), old_key) << "the host's own credential is back";
  // Cut to what this join wrote, because H1's own create logged the same service names earlier.
  // etcd was started, so the join got that far; libvirtd was not, so it stopped before the agents.
  std::string log = c.LogContents(1).substr(before_join);
  EXPECT_NE(log.find("Start service [etcd]"), std::string::npos);
  EXPECT_EQ(log.find("Start service [libvirtd]"), std::string::npos);
  std::string out;
  EXPECT_NE(c.ExecIn(1, {"/usr/sbin/ip", "link", "show", "ovs_eth0"}, &out), 0) << "OVS withdrawn";
  // The order matters for quorum. H0, the temporary member and H1 are three voters with H1 down,
  // so two of three can still agree to drop H1. Taking the temporary member out first would leave
  // two voters with one down, and etcd could no longer accept the second removal.
  RemoveMemberOnH0(c, 1);
  ASSERT_EQ(c.RunIn(0, [] { return UlvoQXC::QXCServiceEtcdHyperRemove(); }), 0);

  // H1's own cluster comes back with its data; then it joins for real.
  ASSERT_EQ(c.RunIn(1, [] {
    return UlvoQXC::QXCServiceManage("etcd", UlvoQXC::kServiceStart) == 0 && UlvoQXC::QXCEnable() == 0 ? 0 : 1;
  }), 0);
  auto back = c.Call(1, kMember, 1, "export");
  ASSERT_TRUE(back.success()) << back.raw;
  // Compares the whole export, so any record lost or changed by the failed join and its rollback
  // would show.
  EXPECT_EQ(back.data(), export1_);

  initial = AddMemberOnH0(c, 1);
  ASSERT_FALSE(initial.empty());
  register_ovs();
  size_t log_mark = c.LogContents(1).size();
  auto joined = c.Call(1, kMember, 1, "join", join_params(initial), talvenor::test::Auth::kAdmin, 300);
  ASSERT_TRUE(joined.success()) << joined.raw << c.LogContents(1);
  // By now H1 runs as a voter, so H0 and H1 keep quorum when the temporary member leaves.
  ASSERT_EQ(c.RunIn(0, [] { return UlvoQXC::QXCServiceEtcdHyperRemove(); }), 0);

  log = c.LogContents(1).substr(log_mark);
  // Each search begins where the previous match was found, so the services must have been started
  // in this order, not merely all have been started.
  size_t at = 0;
  for (const char* s : {"statekeeper", "etcd", "libvirtd", "ulvoqxcd", "ulvohostcommd", "ulvohostcmdd",
                        "ulvovncrelayd"}) {
    size_t next = log.find(std::string("Start service [") + s + "]", at);
    ASSERT_NE(next, std::string::npos) << s << "\n" << log;
    at = next;
  }
  std::string list;
  ASSERT_EQ(c.Etcdctl(0, {"member", "list"}, &list), 0) << list;
  EXPECT_NE(list.find(", started, h1, https://" + c.host(1).addr + ":2380,"), std::string::npos)
      << list;

  // H0 reaches H1 through H1's record and the shared credential.
  Json::Value reached;
  // Goes from H0 through Sender with nothing but H1's id, so it works only if H0 can find H1's
  // address in the shared store and H1 accepts the request.
  ASSERT_TRUE(c.RunInJson(
      0,
      [&] {
        UlvoDRCore::Request req;
        req.setAPI(kMember);
        req.setVersion(1);
        req.setMethod("export");
        return UlvoQXC::Sender(h1).process(req).toJson();
      },
      &reached));
  // The records come back as exported; only the ISO images a guest had
  // mounted stay unmounted after the move.
  Json::Value expected = export1_;
  // The names in host.guests were already "unmounted" in the export, so this list is the one that
  // has to be adjusted before the comparison.
  for (auto& g : expected["host"]["change_guest_id_check"]["guests"]) {
    for (auto& iso : g["iso_images"]) iso = "unmounted";
  }
  EXPECT_TRUE(reached["success"].asBool()) << reached;
  EXPECT_EQ(reached["data"], expected);
  auto after = c.Call(1, kMember, 1, "export");
  ASSERT_TRUE(after.success()) << after.raw;
  EXPECT_EQ(after.data(), expected);
  // The join dropped the copy of H1's earlier data.
  EXPECT_FALSE(std::filesystem::exists(c.host(1).root + "/var/lib/talvenor/backup/local"));
}

TEST_F(CreateTest, MemberSettingsRaftMarkersAndConnections) {
  Cluster& c = *cluster_;
  // Runs after the create test of this suite: H0 is a one-host cluster.
  const std::string root = c.host(0).root;
  Json::Value check;
  check["handle"] = "check";
  Json::Value restart;
  restart["handle"] = "restart";
  // There is no marker yet, so a restart has nothing to act on and gets 401; a request without a
  // handle is a parameter error, 402.
  EXPECT_EQ(c.Call(0, kMember, 1, "raft_corrupted_handle", restart).error_code(), 401);
  EXPECT_EQ(c.Call(0, kMember, 1, "raft_corrupted_handle", Json::Value(Json::objectValue)).error_code(), 402);
  // A marker that is a link is not followed (and not taken for a marker).
  std::filesystem::create_symlink(root + "/etc/talvenor/host.conf", root + "/tmp/qxc.etcd.raft.corrupted");
  // The same answer as for a missing marker. The link is removed by hand afterwards, because a
  // real file has to take its place at the same path.
  EXPECT_EQ(c.Call(0, kMember, 1, "raft_corrupted_handle", check).error_code(), 401);
  std::filesystem::remove(root + "/tmp/qxc.etcd.raft.corrupted");
  std::ofstream(root + "/tmp/qxc.etcd.raft.corrupted") << "";
  // The two handles form a sequence kept in files: "check" consumes the corrupted marker and
  // leaves wait.for.restart, then "restart" consumes that one. An empty file is enough, since its
  // presence is the signal.
  auto r = c.Call(0, kMember, 1, "raft_corrupted_handle", check);
  EXPECT_TRUE(r.success()) << r.raw;
  EXPECT_FALSE(std::filesystem::exists(root + "/tmp/qxc.etcd.raft.corrupted"));
  EXPECT_TRUE(std::filesystem::exists(root + "/tmp/qxc.etcd.wait.for.restart"));
  r = c.Call(0, kMember, 1, "raft_corrupted_handle", restart, talvenor::test::Auth::kAdmin, 120);
  EXPECT_TRUE(r.success()) << r.raw;
  EXPECT_FALSE(std::filesystem::exists(root + "/tmp/qxc.etcd.wait.for.restart"));

  // Pins: granted, then a grant in part puts the old count back.
  Json::Value one;
  one["cpu_pin_num"] = 1;
  r = c.Call(0, kMember, 1, "set", one);
  EXPECT_TRUE(r.success()) << r.raw << c.LogContents(0);
  Json::Value many;
  many["cpu_pin_num"] = 100000;
  // The request is far above what the host can give. The record read next must still say 1, not
  // the part that could be granted.
  EXPECT_EQ(c.Call(0, kMember, 1, "set", many).error_code(), 521);
  Json::Value rec;
  ASSERT_TRUE(talvenor::JsonFromFile(root + "/tmp/qxc.cpucore.allocation.record", &rec));
  EXPECT_EQ(rec["/host"]["cpu_pin_num"].asInt(), 1) << rec;
  Json::Value text;
  text["cpu_pin_num"] = "two";
  EXPECT_EQ(c.Call(0, kMember, 1, "set", text).error_code(), 402);
  // A request without cpu_pin_num is accepted, unlike one where the value is not a number.
  EXPECT_TRUE(c.Call(0, kMember, 1, "set", Json::Value(Json::objectValue)).success());

  // Connection probe of every host.
  EXPECT_TRUE(c.Call(0, kMember, 1, "update_connection").success());
  EXPECT_NE(c.LogContents(0).find("] become connectable."), std::string::npos);
  Json::Value bad;
  // hostid is optional, as the call above without it shows, but a value that is given has to be
  // well formed.
  bad["hostid"] = "not-a-uuid";
  EXPECT_EQ(c.Call(0, kMember, 1, "update_connection", bad).error_code(), 402);
}

TEST_F(CreateTest, ForceNewClusterRebuildsTheStoreFromTheHostsOwnData) {
  Cluster& c = *cluster_;
  const std::string root = c.host(0).root;
  // Joins the log texts of H0 into one string, so that the checks can search it without knowing
  // the position of an entry.
  auto clog = [&] {
    Json::Value out;
    c.RunInJson(
        0,
        [] {
          std::vector<UlvoQXC::ClusterLogEntry> lines;
          UlvoQXC::ClusterLogRead(&lines);
          Json::Value texts(Json::arrayValue);
          for (const auto& l : lines) texts.append(l.text);
          return texts;
        },
        &out);
    return talvenor::JsonToString(out);
  };
  // A guest that will not stop keeps the host busy: 907, lock 28 free again.
  std::string guest = talvenor::test::NewUuid();
  ASSERT_EQ(c.RunIn(0, [&] { return UlvoQXC::vgInstSet(guest, true); }), 0);
  // Names the guest set as running above, so that its shutdown does not take effect. The file is
  // removed straight after the call, or the second attempt would run into it too.
  std::ofstream(root + "/etc/talvenor/faults.json") << "{\"guest_keep_running\":\"" << guest << "\"}\n";
  auto busy = c.Call(0, kCluster, 1, "force_new_cluster", Json::Value(Json::objectValue),
                     talvenor::test::Auth::kAdmin, 120);
  std::filesystem::remove(root + "/etc/talvenor/faults.json");
  EXPECT_EQ(busy.error_code(), 907) << busy.raw;
  EXPECT_EQ(c.RunIn(0, [] { return QXCFileIsLocked(28) ? 1 : 0; }), 0);
  EXPECT_NE(clog().find("Failed to force create a new cluster on the host [h0]."), std::string::npos);

  Json::Value p;
  // The guest is still set as running for this call and is cleared at the end of the test. The
  // rebuild therefore succeeds with a local guest in place.
  p["shutdown_remote_guest_only"] = true;
  auto r = c.Call(0, kCluster, 1, "force_new_cluster", p, talvenor::test::Auth::kAdmin, 300);
  ASSERT_TRUE(r.success()) << r.raw << c.LogContents(0);
  EXPECT_TRUE(r.data()["host"].isObject()) << r.raw;
  EXPECT_EQ(r.data()["host"]["management_ip"].asString(), c.host(0).addr);
  std::string list;
  ASSERT_EQ(c.Etcdctl(0, {"member", "list"}, &list), 0) << list;
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;
  EXPECT_NE(clog().find("Cluster has been force created on the host [h0] successfully."),
            std::string::npos);
  EXPECT_EQ(c.RunIn(0, [] { return QXCFileIsLocked(28) ? 1 : 0; }), 0);
  ASSERT_EQ(c.RunIn(0, [&] { return UlvoQXC::vgInstSet(guest, false); }), 0);
}

namespace {

// The cluster log texts of host i, as one JSON text.
std::string ClusterLogText(Cluster& c, int i) {
  Json::Value out;
  c.RunInJson(
      i,
      [] {
        std::vector<UlvoQXC::ClusterLogEntry> lines;
        UlvoQXC::ClusterLogRead(&lines);
        Json::Value texts(Json::arrayValue);
        for (const auto& l : lines) texts.append(l.text);
        return texts;
      },
      &out);
  return talvenor::JsonToString(out);
}

}  // namespace

TEST_F(CreateTest, ForceNewClusterRefusesWhileAnotherOneRuns) {
  Cluster& c = *cluster_;
  const std::string root = c.host(0).root;
  const std::string held = root + "/tmp/tvtest.force.held";
  const std::string release = root + "/tmp/tvtest.force.release";
  // Another force_new_cluster holds its lock the whole time.
  pid_t holder = c.SpawnIn(0, [&] {
    // Runs in a process of its own, so the two sides signal through files: "held" appears once the
    // lock is taken, and "release" asks for it back. The exit code tells the steps apart: 1 when
    // the lock was not obtained, 2 when unlocking failed.
    if (QXCFileLock(UlvoQXC::kForceNewClusterLock, 5) != 0) return 1;
    std::ofstream(held) << "";
    // 1200 rounds of 100 ms end the wait after about two minutes, so the holder does not live on
    // if the test stops before it writes the release file.
    for (int i = 0; i < 1200 && !std::filesystem::exists(release); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return QXCFileUnlock(UlvoQXC::kForceNewClusterLock) == 0 ? 0 : 2;
  });
  ASSERT_GT(holder, 0);
  // The call must not start before the lock is held, or it would take the lock itself and rebuild
  // the cluster.
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(held); }, 30));
  auto start = std::chrono::steady_clock::now();
  auto r = c.Call(0, kCluster, 1, "force_new_cluster", Json::Value(Json::objectValue),
                  talvenor::test::Auth::kAdmin, 120);
  // Measured before the release file is written, so the lock was held for the whole of this time
  // and the call cannot have got it.
  auto waited = std::chrono::steady_clock::now() - start;
  std::ofstream(release) << "";
  EXPECT_EQ(c.WaitChild(holder), 0);
  EXPECT_EQ(r.error_code(), 403) << r.raw;
  EXPECT_GE(waited, std::chrono::seconds(9)) << "the call waits for the lock before it gives up";
  // The refused call changed nothing: still one member, lock free again.
  std::string list;
  ASSERT_EQ(c.Etcdctl(0, {"member", "list"}, &list), 0) << list;
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;
  EXPECT_EQ(c.RunIn(0, [] { return QXCFileIsLocked(UlvoQXC::kForceNewClusterLock) ? 1 : 0; }), 0);
  std::filesystem::remove(held);
  std::filesystem::remove(release);
}

TEST_F(CreateTest, ClusterIpUpdateMovesTheOneHostCluster) {
  Cluster& c = *cluster_;
  const std::string home = c.host(0).addr;
  const std::string moved = "192.0.2.50";
  std::string out;
  // Added as a second address beside the first, so the host can be reached at either one and the
  // cluster can move back later.
  ASSERT_EQ(c.ExecIn(0, {"/usr/sbin/ip", "addr", "add", moved + "/24", "dev", "eth0"}, &out), 0) << out;
  auto move = [&](const std::string& addr) {
    Json::Value p;
    p["addr"] = addr;
    return c.Call(0, kMember, 1, "cluster_ip_update", p, talvenor::test::Auth::kAdmin, 120);
  };
  // Looks the host id up afresh and reads the address from the stored record, so it shows what the
  // store holds and not what the call answered.
  auto host_ip = [&] {
    Json::Value id;
    c.RunInJson(0, [] { return Json::Value(DB::DBLocalhostID()); }, &id);
    return Read(cluster_, 0, DB::DashCate::Host, id.asString(), "object")["management_ip"].asString();
  };
  // Bad input changes nothing.
  EXPECT_EQ(move("").error_code(), 402);
  EXPECT_EQ(move("198.51.100.200").error_code(), 516);
  EXPECT_EQ(host_ip(), home);

  // Moves away and back again. The return leg leaves the cluster at the address that the harness
  // and the later tests use, and it has to be done before the added address is deleted below.
  for (const std::string& to : {moved, home}) {
    auto r = move(to);
    ASSERT_TRUE(r.success()) << to << " " << r.raw << c.LogContents(0);
    EXPECT_EQ(host_ip(), to);
    std::string list;
    ASSERT_EQ(c.Etcdctl(0, {"member", "list"}, &list), 0) << list;
    EXPECT_NE(list.find(", h0, https://" + to + ":2380,"), std::string::npos) << list;
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;
  }
  c.ExecIn(0, {"/usr/sbin/ip", "addr", "del", moved + "/24", "dev", "eth0"}, &out);
}

TEST_F(CreateTest, RegisterOvsRefusesWhenOpenVSwitchCannotRun) {
  Cluster& c = *cluster_;
  const std::string root = c.host(0).root;
  const std::string conf = root + "/etc/talvenor/host.conf";
  std::string saved;
  {
    std::ifstream in(conf);
    saved.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_FALSE(saved.empty());
  // The switch daemon is missing.
  std::ofstream(conf, std::ios::app) << "\novs_vswitchd_bin = " << root << "/no/ovs-vswitchd\n";
  // Each of the three obstacles is set up, tried and undone before its result is checked, so that
  // one does not hide another; they share the code 515.
  auto missing = c.Call(0, kMember, 1, "registerovs");
  std::ofstream(conf, std::ios::trunc) << saved;
  EXPECT_EQ(missing.error_code(), 515) << missing.raw;
  // The feasibility check says no.
  std::ofstream(root + "/etc/talvenor/faults.json") << "{\"ovs_feasibility\": 1}\n";
  auto infeasible = c.Call(0, kMember, 1, "registerovs");
  std::filesystem::remove(root + "/etc/talvenor/faults.json");
  EXPECT_EQ(infeasible.error_code(), 515) << infeasible.raw;
  // No tun device to open for the userspace datapath.
  std::ofstream(conf, std::ios::app) << "\ntun_device = " << root << "/no/tun\n";
  auto no_tun = c.Call(0, kMember, 1, "registerovs");
  std::ofstream(conf, std::ios::trunc) << saved;
  EXPECT_EQ(no_tun.error_code(), 515) << no_tun.raw;
  EXPECT_EQ(c.RunIn(0, [] { return ULVO::OVS::IsOVSRunning() ? 1 : 0; }), 0) << "nothing started";
}

TEST_F(CreateTest, CpuRecordThatIsALinkIsReplacedNotFollowed) {
  Cluster& c = *cluster_;
  const std::string root = c.host(0).root;
  const std::string record = root + "/tmp/qxc.cpucore.allocation.record";
  const std::string target = root + "/etc/talvenor/tvtest.target";
  std::ofstream(target) << "keep\n";
  // create_symlink throws if the path already exists, and an earlier pin test may have left a
  // record there.
  std::filesystem::remove(record);
  std::filesystem::create_symlink(target, record);
  Json::Value one;
  one["cpu_pin_num"] = 1;
  auto r = c.Call(0, kMember, 1, "set", one);
  EXPECT_TRUE(r.success()) << r.raw << c.LogContents(0);
  std::string kept;
  {
    std::ifstream in(target);
    kept.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(kept, "keep\n") << "the link's target is never written";
  // symlink_status looks at the path itself. The plain status follows links and would call a link
  // to a regular file regular too, so it could not show that the link was replaced.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(record)));
  Json::Value rec;
  ASSERT_TRUE(talvenor::JsonFromFile(record, &rec));
  EXPECT_EQ(rec["/host"]["cpu_pin_num"].asInt(), 1) << rec;
  std::filesystem::remove(target);
}

TEST_F(JoinTest, E_EmptyJoinWithAFailingRepositoryStillStartsEveryService) {
  Cluster& c = *cluster_;
  const std::string token =
      Read(cluster_, 0, DB::DashCate::ClusterController, DB::kSkipPath, "token").asString();
  ASSERT_FALSE(token.empty());
  // H2 was started standalone and never founded a cluster, so this is a join without any earlier
  // data on the host.
  std::string initial = AddMemberOnH0(c, 2);
  ASSERT_FALSE(initial.empty()) << c.LogContents(0);
  auto ovs = c.Call(2, kMember, 1, "registerovs");
  ASSERT_TRUE(ovs.success()) << ovs.raw;
  ASSERT_TRUE(WaitFor([&] { return c.RunIn(2, [] { return ULVO::OVS::IsOVSRunning() ? 0 : 1; }) == 0; }, 60))
      << c.LogContents(2);
  Json::Value p;
  p["etcdToken"] = token;
  p["addr"] = c.host(2).addr;
  p["etcdEnvInitialCluster"] = initial;
  // H2 has no earlier host id to keep, so it gets a new one, and no importdata is sent. The last
  // check of this test expects H2 to report this id as its own.
  p["uuid"] = talvenor::test::NewUuid();
  p["volume_paths"].append("/volume1");
  p["clusterSecrets"] = SecretsOfH0(c);
  // The repository cannot be made: the join still completes, in part.
  const std::string faults = c.host(2).root + "/etc/talvenor/faults.json";
  // The fault hits the repository on /volume1 and the join answers 700. Unlike the failed import
  // in D_, this does not roll the host back: the services below are started and the membership
  // stays.
  std::ofstream(faults) << "{\"repo_create\": 5}\n";
  size_t log_mark = c.LogContents(2).size();
  auto r = c.Call(2, kMember, 1, "join", p, talvenor::test::Auth::kAdmin, 300);
  std::filesystem::remove(faults);
  // Done before the result is checked, so the member count below sees three lines, for H0, H1 and
  // H2, without the temporary member.
  ASSERT_EQ(c.RunIn(0, [] { return UlvoQXC::QXCServiceEtcdHyperRemove(); }), 0);
  EXPECT_EQ(r.error_code(), 700) << r.raw << c.LogContents(2);
  std::string log = c.LogContents(2).substr(log_mark);
  size_t at = 0;
  for (const char* s : {"statekeeper", "etcd", "libvirtd", "ulvoqxcd", "ulvohostcommd", "ulvohostcmdd",
                        "ulvovncrelayd"}) {
    size_t next = log.find(std::string("Start service [") + s + "]", at);
    ASSERT_NE(next, std::string::npos) << s << "\n" << log;
    at = next;
  }
  std::string list;
  ASSERT_EQ(c.Etcdctl(0, {"member", "list"}, &list), 0) << list;
  EXPECT_NE(list.find(", started, h2, https://" + c.host(2).addr + ":2380,"), std::string::npos)
      << list;
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 3) << list;
  Json::Value host;
  ASSERT_TRUE(c.RunInJson(2, [] { return Json::Value(DB::DBLocalhostID()); }, &host));
  EXPECT_EQ(host.asString(), p["uuid"].asString());
}

TEST_F(JoinTest, F_MembersOfALargerClusterAndLostPeers) {
  Cluster& c = *cluster_;
  // Only a one-host cluster moves.
  Json::Value move;
  // H0's own current address is valid input, so the 509 comes from the size of the cluster and not
  // from the address.
  move["addr"] = c.host(0).addr;
  auto r = c.Call(0, kMember, 1, "cluster_ip_update", move, talvenor::test::Auth::kAdmin, 120);
  EXPECT_EQ(r.error_code(), 509) << r.raw;

  // A stopped host is reported inconnectable; the others stay connectable.
  ASSERT_TRUE(c.Stop(2));
  size_t mark = c.LogContents(0).size();
  r = c.Call(0, kMember, 1, "update_connection");
  EXPECT_TRUE(r.success()) << r.raw;
  std::string log = c.LogContents(0).substr(mark);
  Json::Value h2;
  // Finds H2's id by comparing the management_ip of each host record, because the log names hosts
  // by id. The store can still be read here: two of three members are up, which is a quorum.
  ASSERT_TRUE(c.RunInJson(
      0,
      [&] {
        std::vector<std::string> ids;
        DB::DashCate::Host.List(ids);
        for (const auto& id : ids) {
          Json::Value o;
          if (DB::Dashboard(DB::DashCate::Host, id).Get(o, "object") == 0 &&
              o["management_ip"].asString() == c.host(2).addr) {
            return Json::Value(id);
          }
        }
        return Json::Value();
      },
      &h2));
  ASSERT_TRUE(h2.isString());
  EXPECT_NE(log.find("Connection to host[" + h2.asString() + "] become inconnectable."), std::string::npos)
      << log;
  EXPECT_NE(log.find("Connection to host[" + seed_.host + "] become connectable."), std::string::npos)
      << log;

  // With both peers gone H0 has no quorum: it rebuilds a one-member
  // cluster from its own data.
  ASSERT_TRUE(c.Stop(1));
  // With H1 stopped as well, one of three voters is left where two are needed, so the rebuild
  // cannot count on the old cluster agreeing to a change.
  Json::Value p;
  p["shutdown_remote_guest_only"] = true;
  r = c.Call(0, kCluster, 1, "force_new_cluster", p, talvenor::test::Auth::kAdmin, 300);
  ASSERT_TRUE(r.success()) << r.raw << c.LogContents(0);
  EXPECT_EQ(r.data()["host"]["management_ip"].asString(), c.host(0).addr) << r.raw;
  std::string list;
  ASSERT_EQ(c.Etcdctl(0, {"member", "list"}, &list), 0) << list;
  // One line means that H1 and H2 are no longer members, although neither was removed one by one.
  // H0 keeps its name and peer address, as the next check shows.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;
  EXPECT_NE(list.find(", h0, https://" + c.host(0).addr + ":2380,"), std::string::npos) << list;
  EXPECT_NE(ClusterLogText(c, 0).find("Cluster has been force created on the host [h0] successfully."),
            std::string::npos);
  EXPECT_EQ(c.RunIn(0, [] { return QXCFileIsLocked(UlvoQXC::kForceNewClusterLock) ? 1 : 0; }), 0);
}
