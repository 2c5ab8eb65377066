// Record clean-ups of a leaving host and the small helpers of member add,
// on a real etcd member.
#include "qxc/cluster/membership.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "qxc/ca/cluster_ca.h"
#include "qxc/store/dashboard.h"
#include "talvenor/hostroot.h"
#include "testing/etcd_suite.h"
#include "qxc/cluster/upgrade.h"

namespace UlvoQXC {
namespace {

using DB::Dashboard;
using DB::DashCate;

class MembershipTest : public Testing::EtcdSuiteTest {
 protected:
  void SetUp() override {
    for (const auto& c : {DashCate::Repository, DashCate::Guest, DashCate::vDisk, DashCate::Image,
                          DashCate::NetworkGroup, DashCate::Host, DashCate::Task}) {
      std::vector<std::string> ids;
      c.List(ids);
      for (const auto& id : ids) Dashboard(c, id).RmDirForce();
    }
  }
  static void Put(const DashCate& c, const std::string& id, const char* json) {
    Json::Value v;
    ASSERT_TRUE(Json::Reader().parse(json, v));
    ASSERT_EQ(Dashboard(c, id).Set(v, "object"), 0);
  }
  static bool Has(const DashCate& c, const std::string& id) {
    return Dashboard(c, id).Exist("object") == 0;
  }
};

TEST_F(MembershipTest, RepoCleanupRefusesWhileAGuestOfTheHostRunsAnywhere) {
  Put(DashCate::Repository, "r1", R"({"repository_id":"r1","host_id":"hA"})");
  Put(DashCate::Repository, "r2", R"({"repository_id":"r2","host_id":"hB"})");
  Put(DashCate::Guest, "g1", R"({"guest_id":"g1","name":"a","repository_id":"r1","host_id":"hB"})");
  Put(DashCate::Guest, "g2", R"({"guest_id":"g2","name":"b","repository_id":"r2","host_id":"hA"})");
  Put(DashCate::vDisk, "d1", R"({"vdisk_id":"d1","repository_id":"r1"})");
  Put(DashCate::vDisk, "d2", R"({"vdisk_id":"d2","repository_id":"r2"})");
  ASSERT_EQ(Dashboard(DashCate::Guest, "g1").Set("running", "state"), 0);

  // The guest stored on hA runs on hB: nothing of hA is removed.
  EXPECT_EQ(RepoCleanupNoLock("hA", false), -2);
  EXPECT_TRUE(Has(DashCate::Repository, "r1"));
  EXPECT_TRUE(Has(DashCate::Guest, "g1"));
  EXPECT_TRUE(Has(DashCate::vDisk, "d1"));
  // ... and hB may not leave while the guest runs there.
  QXCResult can = HostCanRemove("hB", false);
  EXPECT_EQ(can.code, 510);
  EXPECT_EQ(can.data["guests"][0].asString(), "a");
  EXPECT_EQ(HostCanRemove("hA", false).code, 0);

  ASSERT_EQ(Dashboard(DashCate::Guest, "g1").Set("stopped", "state"), 0);
  EXPECT_EQ(RepoCleanupNoLock("hA", false), 0);
  EXPECT_FALSE(Has(DashCate::Repository, "r1"));
  EXPECT_FALSE(Has(DashCate::Guest, "g1"));
  EXPECT_FALSE(Has(DashCate::vDisk, "d1"));
  // Another host's records stay, even a guest whose host is hA.
  EXPECT_TRUE(Has(DashCate::Repository, "r2"));
  EXPECT_TRUE(Has(DashCate::Guest, "g2"));
  EXPECT_TRUE(Has(DashCate::vDisk, "d2"));
}

TEST_F(MembershipTest, ImagesNetworksTasksAndHostRecordLoseTheHost) {
  Put(DashCate::Image, "i1", R"({"name":"i1","repos":{"hA":{"path":"/volume1/i"}}})");
  Put(DashCate::Image, "i2", R"({"name":"i2","repos":{"hA":{},"hB":{}}})");
  Put(DashCate::NetworkGroup, "n1", R"({"network_group_id":"n1","host_id":"hA","nics":{"hA":["eth0"],"hB":["eth1"]}})");
  Put(DashCate::Task, "t1", R"({"host_id":"hA"})");
  Put(DashCate::Task, "t2", R"({"host_id":"hB"})");
  Put(DashCate::Host, "hA", R"({"host_id":"hA"})");
  ASSERT_EQ(Dashboard(DashCate::Host, "hA").Set("123", "etcd_member_id"), 0);

  EXPECT_EQ(GuestImageOnHostDisjoin("hA", false), 0);
  EXPECT_FALSE(Has(DashCate::Image, "i1"));
  Json::Value i2;
  ASSERT_EQ(Dashboard(DashCate::Image, "i2").Get(i2, "object"), 0);
  EXPECT_FALSE(i2["repos"].isMember("hA"));
  EXPECT_TRUE(i2["repos"].isMember("hB"));

  EXPECT_EQ(NetworkOnHostDisjoin("hA"), 0);
  Json::Value n1;
  ASSERT_EQ(Dashboard(DashCate::NetworkGroup, "n1").Get(n1, "object"), 0);
  EXPECT_EQ(n1["host_id"].asString(), "");
  EXPECT_FALSE(n1["nics"].isMember("hA"));
  EXPECT_EQ(n1["nics"]["hB"][0].asString(), "eth1");

  EXPECT_EQ(TaskDBCleanupByHost("hA", false), 0);
  EXPECT_FALSE(Has(DashCate::Task, "t1"));
  EXPECT_TRUE(Has(DashCate::Task, "t2"));

  EXPECT_EQ(QXCDBHostCleanupNoLock("hA"), 0);
  EXPECT_EQ(Dashboard(DashCate::Host, "hA").Exist("etcd_member_id"), 2);
  EXPECT_LT(QXCDBHostCleanupNoLock("../x"), 0);
}

}  // namespace

namespace {

TEST_F(MembershipTest, IncompatibleUpgradeEndsWhenNoIncompatibleMemberIsLeft) {
  Dashboard cc(DashCate::ClusterController, DB::kSkipPath);
  // Outside an upgrade there is nothing to end.
  ASSERT_EQ(QXCIsIncompatibleUpgrading(), 0);
  EXPECT_EQ(QXCCheckRemoveIncompatibleUpgrading(), 0);

  // hNew raised the cluster's record past what hOld1 and hOld2 run.
  Json::Value rec;
  ASSERT_TRUE(Json::Reader().parse(
      R"({"vernum":6000,"critnum":0,"compatible_vernum":6000,"compatible_critnum":0})", rec));
  ASSERT_EQ(cc.Set(rec, "compatibility_record"), 0);
  for (const auto& [id, vernum] : {std::pair{"hNew", 6000}, std::pair{"hOld1", 5000}, std::pair{"hOld2", 5000}}) {
    Put(DashCate::Host, id, "{}");
    Json::Value fig;
    fig["vernum"] = vernum;
    fig["critnum"] = 0;
    ASSERT_EQ(Dashboard(DashCate::Host, id).Set(fig, "figures"), 0);
  }
  ASSERT_EQ(QXCSetIncompatibleUpgrading(), 0);

  struct Step {
    const char* what;
    std::function<void()> change;
    int rc;
    int marked;
  } steps[] = {
      {"every member known, two incompatible", [] {}, 1, 1},
      {"one incompatible member left", [] { ASSERT_EQ(QXCDBHostCleanupNoLock("hOld1"), 0); }, 1, 1},
      // A member whose versions cannot be had (no figures, no address to
      // ask) may be the incompatible one.
      {"the last one's versions unknown",
       [] { ASSERT_EQ(Dashboard(DashCate::Host, "hOld2").RmDirForce("figures"), 0); }, 1, 1},
      // The store's mark goes; hNew cannot be told to drop its backup (no
      // address), which the answer reports.
      {"no incompatible member left", [] { ASSERT_EQ(QXCDBHostCleanupNoLock("hOld2"), 0); }, -EIO, 0},
      {"already out of the upgrade", [] {}, 0, 0},
  };
  for (const auto& s : steps) {
    s.change();
    EXPECT_EQ(QXCCheckRemoveIncompatibleUpgrading(), s.rc) << s.what;
    EXPECT_EQ(QXCIsIncompatibleUpgrading(), s.marked) << s.what;
  }
  EXPECT_EQ(cc.RmDirForce("compatibility_record"), 0);
}

TEST_F(MembershipTest, IdMapAndValidators) {
  EXPECT_EQ(DB::DBUpdateIdMap("77", "h1"), 0);
  std::string v;
  ASSERT_EQ(Dashboard(DashCate::ClusterController, DB::kSkipPath).Get(v, "id_map/77"), 0);
  EXPECT_EQ(v, "h1");
  EXPECT_EQ(DB::DBUpdateIdMap("77", ""), 0);
  EXPECT_EQ(Dashboard(DashCate::ClusterController, DB::kSkipPath).Get(v, "id_map/77"), 2);
  EXPECT_LT(DB::DBUpdateIdMap("a/b", "x"), 0);

  int n = 0;
  EXPECT_TRUE(Utils::stoi("16", n));
  EXPECT_EQ(n, 16);
  for (const char* bad : {"", "1x", " 1", "99999999999"}) EXPECT_FALSE(Utils::stoi(bad, n)) << bad;
  EXPECT_TRUE(Utils::IsHostname("h1"));
  for (const char* bad : {"", "-a", "a b", "a.b", "a/b"}) EXPECT_FALSE(Utils::IsHostname(bad)) << bad;
  EXPECT_TRUE(Utils::IsProtocol("https"));
  EXPECT_FALSE(Utils::IsProtocol("ftp"));
  Json::Value j;
  j["data"]["arp_ignore"] = false;
  EXPECT_TRUE(Utils::jsChkMemberInDepth(j, "data/arp_ignore"));
  EXPECT_FALSE(Utils::jsChkMemberInDepth(j, "data/other"));
  EXPECT_EQ(Utils::GenerateUUID().size(), 36u);
}

}  // namespace
// The CA's list gains the certificates recorded for a host that has no Host
// record any more, in the store and here; renewals open only with this
// host's own peer key, and lists of another CA are refused.
TEST_F(MembershipTest, DepartedHostsCertificatesAreRevokedAndRenewalsOpenOnlyHere) {
  ASSERT_EQ(ClusterCaCreate(), 0);
  ASSERT_EQ(ClusterCaIssuePeerCert("10.0.0.1"), 0);
  const std::string own = ClusterCaPeerCert();
  const std::string self = DB::DBLocalhostID();
  Put(DashCate::Host, self, R"({"ip":"10.0.0.1"})");
  ASSERT_EQ(ClusterCaRecordOwnCerts(), 0);
  CertPair ca, gone;
  ASSERT_TRUE(ClusterCaLoad(&ca));
  ASSERT_TRUE(ClusterCaIssue(ca, "10.0.0.2", &gone));
  const std::string gone_serial = ClusterCaSerial(gone.cert);
  ASSERT_FALSE(gone_serial.empty());
  Dashboard cc(DashCate::ClusterController, DB::kSkipPath);
  ASSERT_EQ(cc.Set("99999999-2222-3333-4444-555555555555", "ca_issued/" + gone_serial), 0);

  EXPECT_FALSE(ClusterCaIsRevoked(gone.cert));
  ASSERT_EQ(vgAuthRenew(), 0);
  EXPECT_TRUE(ClusterCaIsRevoked(gone.cert));
  EXPECT_FALSE(ClusterCaIsRevoked(own));
  std::string stored;
  ASSERT_EQ(cc.Get(stored, "ca_crl"), 0);
  std::ifstream in(ClusterCaDir() + "/crl.pem");
  std::stringstream local;
  local << in.rdbuf();
  EXPECT_EQ(stored, local.str());
  EXPECT_EQ(cc.Exist("ca_issued/" + gone_serial), 2);
  EXPECT_EQ(cc.Exist("ca_issued/" + ClusterCaSerial(own)), 0) << "a member's own stays valid";
  // The CA was re-keyed: the copy of its key the departed host took signs
  // nothing this member's CA file chains; its member pair and its store
  // peer pair (on the same key: what is sealed for it still opens) come
  // from the new CA, the only one the store's peers trust now.
  CertPair rekeyed;
  ASSERT_TRUE(ClusterCaLoad(&rekeyed));
  EXPECT_NE(rekeyed.key, ca.key);
  EXPECT_EQ(ClusterCaOrganisation(rekeyed.cert), ClusterCaOrganisation(ca.cert));
  EXPECT_FALSE(ClusterCaCertMatches(rekeyed.cert, gone.cert, "10.0.0.2"));
  std::ifstream member_in(ClusterCaDir() + "/member.pem");
  std::stringstream member;
  member << member_in.rdbuf();
  EXPECT_TRUE(ClusterCaCertMatches(rekeyed.cert, member.str(), "10.0.0.1"));
  EXPECT_EQ(cc.Exist("ca_issued/" + ClusterCaSerial(member.str())), 0);
  EXPECT_TRUE(ClusterCaCertMatches(rekeyed.cert, ClusterCaPeerCert(), "10.0.0.1"));
  EXPECT_EQ(cc.Exist("ca_issued/" + ClusterCaSerial(ClusterCaPeerCert())), 0);
  EXPECT_FALSE(std::filesystem::exists(ClusterCaDir() + "/store-ca.pem"));
  EXPECT_EQ(cc.Exist("ca_rekey"), 2) << "no member left pending";
  EXPECT_FALSE(ClusterCaRekeyPending());
  ASSERT_EQ(vgAuthRenew(), 0);
  EXPECT_TRUE(ClusterCaIsRevoked(gone.cert)) << "the list keeps what it revoked";

  Json::Value sealed, p;
  ASSERT_TRUE(ClusterSeal(own, "fresh-key", &sealed));
  p["sealed"] = sealed;
  ASSERT_EQ(QXCDBSessionRenew(p), 0);
  std::ifstream key(talvenor::RootPath("/etc/talvenor/cluster.key"));
  std::string line;
  std::getline(key, line);
  EXPECT_EQ(line, "fresh-key");
  ASSERT_TRUE(ClusterSeal(gone.cert, "other-key", &sealed));
  p["sealed"] = sealed;
  EXPECT_EQ(QXCDBSessionRenew(p), -EINVAL) << "sealed for another host";
  EXPECT_EQ(QXCDBSessionRenew(Json::Value(Json::objectValue)), -EINVAL);
  CertPair stranger;
  ASSERT_TRUE(ClusterCaMake(&stranger));
  const std::string dir = talvenor::RootPath("/tmp/stranger_ca");
  ASSERT_EQ(ClusterCaWriteFiles(dir, stranger), 0);
  std::ifstream sin(dir + "/crl.pem");
  std::stringstream foreign;
  foreign << sin.rdbuf();
  Json::Value crl;
  crl["crl"] = foreign.str();
  EXPECT_EQ(QXCDBSessionRenew(crl), -EINVAL);
  // The store's list as it is now (the second renewal made a newer one) is
  // taken; the first one, older than the installed list, is refused.
  std::string current;
  ASSERT_EQ(cc.Get(current, "ca_crl"), 0);
  ASSERT_NE(current, stored);
  crl["crl"] = current;
  EXPECT_EQ(QXCDBSessionRenew(crl), 0);
  crl["crl"] = stored;
  EXPECT_EQ(QXCDBSessionRenew(crl), -EINVAL) << "an older list";
}

// Two members made a list each from one base and one of them stored its
// own: the other member's serials reach the store too, under a number above
// both, and the next removal's list follows them all, even when the store
// held an older list meanwhile.
TEST_F(MembershipTest, ListsOfTwoMakersFromOneBaseBothReachTheStore) {
  ASSERT_EQ(ClusterCaCreate(), 0);
  Put(DashCate::Host, DB::DBLocalhostID(), R"({"ip":"10.0.0.1"})");
  CertPair ca, a, b, c;
  ASSERT_TRUE(ClusterCaLoad(&ca));
  for (CertPair* p : {&a, &b, &c}) ASSERT_TRUE(ClusterCaIssue(ca, "10.0.0.7", p));
  auto local = [] {
    std::ifstream in(ClusterCaDir() + "/crl.pem");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  Dashboard cc(DashCate::ClusterController, DB::kSkipPath);
  ASSERT_EQ(cc.RmDirForce("ca_issued"), 0);
  const std::string base = local();
  const std::string theirs = ClusterCaNextCrl(ca, base, {ClusterCaSerial(a.cert)});
  const std::string mine = ClusterCaNextCrl(ca, base, {ClusterCaSerial(b.cert)});
  ASSERT_EQ(cc.Set(theirs, "ca_crl"), 0);
  ASSERT_EQ(ClusterCaInstallCrl(mine), 0);
  ASSERT_EQ(ClusterCaSyncCrl(), 0);
  std::string stored;
  ASSERT_EQ(cc.Get(stored, "ca_crl"), 0);
  EXPECT_EQ(stored, local()) << "the list naming both reached the store";
  EXPECT_TRUE(ClusterCaIsRevoked(a.cert));
  EXPECT_TRUE(ClusterCaIsRevoked(b.cert));
  EXPECT_EQ(ClusterCaSyncCrl(), 0) << "nothing more to do";
  EXPECT_EQ(cc.Get(stored, "ca_crl"), 0);
  EXPECT_EQ(stored, local());

  // The store holds an older list again (another member's late write):
  // the removal's list follows this host's newer one and replaces it.
  ASSERT_EQ(cc.Set(theirs, "ca_crl"), 0);
  ASSERT_EQ(cc.Set("99999999-2222-3333-4444-555555555555", "ca_issued/" + ClusterCaSerial(c.cert)),
            0);
  std::string made;
  ASSERT_EQ(ClusterCaRevokeDeparted(&made), 0);
  ASSERT_EQ(cc.Get(stored, "ca_crl"), 0);
  EXPECT_EQ(stored, made);
  EXPECT_EQ(local(), made);
  for (const CertPair* p : {&a, &b, &c}) EXPECT_TRUE(ClusterCaIsRevoked(p->cert));
}

}  // namespace UlvoQXC
