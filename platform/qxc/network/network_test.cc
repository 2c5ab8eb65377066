// Network records and this host's view of them, on a real etcd member
// (the bridges themselves are exercised on harness hosts running OVS).
#include "qxc/network/network.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "qxc/store/dashboard.h"
#include "testing/etcd_suite.h"

namespace UlvoQXC {
namespace {

using DB::Dashboard;
using DB::DashCate;

// This host (the fixture's host id) and another member.
constexpr char kLocal[] = "11111111-2222-3333-4444-555555555555";
constexpr char kOther[] = "22222222-2222-3333-4444-555555555555";
constexpr char kGuest[] = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr char kVNic[] = "bbbbbbbb-0000-4000-8000-000000000001";

// A malformed literal is reported with its text but does not stop the test: EXPECT_TRUE is not
// fatal, and the caller goes on with the value as the parser left it.
Json::Value J(const char* text) {
  Json::Value v;
  EXPECT_TRUE(Json::Reader().parse(text, v)) << text;
  return v;
}

Json::Value Ref(const std::string& host, const std::string& nic) {
  Json::Value r;
  r["host_id"] = host;
  r["interface_id"] = nic;
  return r;
}

// Gives each test a store without networks, guests or vNICs and with two Host records. Networks
// come from Create and the guest from Guest, so a test controls everything that can block a
// change.
class NetworkTest : public Testing::EtcdSuiteTest {
 protected:
  void SetUp() override {
    for (const auto& c :
         {DashCate::NetworkGroup, DashCate::Host, DashCate::Guest, DashCate::vNic}) {
      std::vector<std::string> ids;
      c.List(ids);
      for (const auto& id : ids) Dashboard(c, id).RmDirForce();
    }
    // Existence is what matters here: NetworkCreate and NetworkHostIDSet refuse a host without a
    // record. Neither host gets a "nics/<id>" part, so an id such as eth1 is its own kernel name.
    for (const char* h : {kLocal, kOther})
      ASSERT_EQ(Dashboard(DashCate::Host, h).Set(J("{}"), "object"), 0);
  }
  // A guest with one vNIC on `net`, running on `host` ("" = stopped).
  static void Guest(const std::string& net, const std::string& host) {
    // Guest and vNIC ids are fixed, so a second call overwrites the first: Guest(id, "") stops the
    // guest, and Guest(priv, kOther) takes its vNIC off the earlier network.
    Json::Value g = J("{}");
    g["guest_id"] = kGuest;
    g["host_id"] = host;
    ASSERT_EQ(Dashboard(DashCate::Guest, kGuest).Set(g, "object"), 0);
    ASSERT_EQ(Dashboard(DashCate::Guest, kGuest).Set(host.empty() ? "off" : "running", "state"), 0);
    Json::Value n = J("{}");
    n["guest_id"] = kGuest;
    n["network_group_id"] = net;
    ASSERT_EQ(Dashboard(DashCate::vNic, kVNic).Set(n, "object"), 0);
  }
  // Uses VLAN 0 and names no host, even for a private network. A failed create is reported, yet
  // the test runs on.
  static std::string Create(const char* name, const Json::Value& refs,
                            const char* type = "external") {
    std::string id;
    EXPECT_EQ(NetworkCreate(id, name, refs, 0, type, ""), 0) << name;
    return id;
  }
};

// The steps build on each other: "n1" must exist before the duplicate name is tried, and exactly
// two networks must remain when the limit drops to 2.
TEST_F(NetworkTest, CreateChecksArgumentsNamesAndTheLimit) {
  Json::Value refs(Json::arrayValue);
  refs.append(Ref(kLocal, "eth1"));
  refs.append(Ref(kLocal, "eth2"));
  refs.append(Ref(kOther, "eth1"));
  const std::string id = Create("n1", refs);
  Json::Value net;
  ASSERT_EQ(NetworkGet(id, net), 0);
  EXPECT_EQ(net["name"], "n1");
  EXPECT_EQ(net["type"], "external");
  EXPECT_EQ(net["vlan_id"], 0);
  EXPECT_EQ(net["network_group_id"], id);
  // Three flat references become two host entries. Interface ids belong to their host, so eth1
  // under both hosts is no duplicate.
  EXPECT_EQ(NetworkNicIds(net["nics"][kLocal]), (std::vector<std::string>{"eth1", "eth2"}));
  EXPECT_EQ(NetworkNicIds(net["nics"][kOther]), (std::vector<std::string>{"eth1"}));
  // The array form is sorted too, and the entry 3 is dropped because it is not a string.
  EXPECT_EQ(NetworkNicIds(J(R"(["b","a",3])")), (std::vector<std::string>{"a", "b"}));

  std::string other;
  Json::Value unknown_host(Json::arrayValue);
  unknown_host.append(Ref("33333333-2222-3333-4444-555555555555", "eth1"));
  Json::Value no_nic(Json::arrayValue);
  no_nic.append(J(R"({"host_id":"11111111-2222-3333-4444-555555555555"})"));
  // Each row breaks one argument and keeps the others valid, so the expected code can come from
  // that argument alone. 4095 and -1 lie just outside 0..4094.
  struct Case {
    const char* name;
    Json::Value refs;
    int vlan;
    const char* type;
    int rc;
  } cases[] = {
      {"n1", Json::Value(), 0, "external", -EEXIST},
      {"", Json::Value(), 0, "external", -EINVAL},
      {"x", Json::Value(), 4095, "external", -EINVAL},
      {"x", Json::Value(), -1, "external", -EINVAL},
      {"x", Json::Value(), 0, "bridge", -EINVAL},
      {"x", unknown_host, 0, "external", -EINVAL},
      {"x", no_nic, 0, "external", -EINVAL},
      {"x", J(R"({"a":1})"), 0, "external", -EINVAL},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NetworkCreate(other, c.name, c.refs, c.vlan, c.type, ""), c.rc) << c.name;

  const std::string id2 = Create("n2", Json::Value(), "private");
  EXPECT_EQ(NetworkNameSet(id2, "n1"), -EEXIST);
  // Keeping its own name is no conflict: only another network holding the name gives -EEXIST.
  EXPECT_EQ(NetworkNameSet(id2, "n2"), 0);
  EXPECT_EQ(NetworkNameSet(id2, "n3"), 0);
  Json::Value list;
  ASSERT_EQ(NetworkList(list), 0);
  // Only the networks now called n1 and n3 are listed, which also shows that no refused create
  // left a record behind.
  ASSERT_EQ(list.size(), 2u);

  // With two networks stored and a limit of 2, the next create is refused although its arguments
  // are valid. The empty configuration afterwards drops the setting again.
  ASSERT_TRUE(etcd_->WriteHostConf(kLocal, "max_networks=2"));
  EXPECT_EQ(NetworkCreate(other, "n4", Json::Value(), 0, "external", ""), kNetworkLimitReached);
  ASSERT_TRUE(etcd_->WriteHostConf(kLocal, ""));

  EXPECT_EQ(NetworkDelete(id2), 0);
  EXPECT_EQ(NetworkDelete(id2), -ENOENT);
  EXPECT_EQ(NetworkGet(id2, net), -ENOENT);
  // A name does not stand in for an id: it fails the UUID check with -EINVAL before absence could
  // give -ENOENT.
  EXPECT_EQ(NetworkGet("n1", net), -EINVAL);
}

// Runs the same calls first with the guest running and then with it stopped, so each refusal is
// tied to the guest and not to the arguments.
TEST_F(NetworkTest, RunningGuestsBlockInterfaceRemovalHostMovesAndVlanChanges) {
  Json::Value refs(Json::arrayValue);
  refs.append(Ref(kLocal, "eth1"));
  const std::string id = Create("n1", refs);
  Json::Value more(Json::arrayValue);
  more.append(Ref(kOther, "eth3"));
  more.append(Ref(kLocal, "eth1"));  // already there
  ASSERT_EQ(NetworkNicAdd(id, more), 0);
  // Null means no interfaces and succeeds, unlike an object, which NetworkCreate refused above.
  ASSERT_EQ(NetworkNicAdd(id, Json::Value()), 0);
  Guest(id, kLocal);

  Json::Value vnics;
  ASSERT_EQ(VNicListByNetwork(id, vnics), 0);
  ASSERT_EQ(vnics.size(), 1u);
  EXPECT_EQ(vnics[0]["vnic_id"], kVNic);
  EXPECT_EQ(vnics[0]["running"][kLocal]["use_vf"], 0);

  // The guest runs on this host: its interfaces stay, the other host's go.
  Json::Value conflicts;
  Json::Value local(Json::arrayValue);
  local.append(Ref(kLocal, "eth1"));
  // A conflict names both sides, the interfaces asked for and the guests in the way, under the
  // host they share.
  EXPECT_EQ(NetworkNicDel(id, local, conflicts), -EBUSY);
  Json::Value want;
  want[kLocal]["nic"]["eth1"] = true;
  want[kLocal]["guest"][kGuest] = true;
  EXPECT_EQ(conflicts, want);
  Json::Value remote(Json::arrayValue);
  remote.append(Ref(kOther, "eth3"));
  Json::Value none;
  EXPECT_EQ(NetworkNicDel(id, remote, none), 0);
  // Success leaves the conflict value untouched, so it is still null.
  EXPECT_TRUE(none.isNull());
  Json::Value net;
  ASSERT_EQ(NetworkGet(id, net), 0);
  // Removing a host's last interface removes the host's key as well, not just its content.
  EXPECT_FALSE(net["nics"].isMember(kOther));

  // The same refusal seen from this host's side.
  Json::Value error;
  // A bare id means an interface of this host, so the conflict equals the one from the full
  // reference.
  EXPECT_EQ(NetworkDoNicDel(id, J(R"(["eth1"])"), error), -EBUSY);
  EXPECT_EQ(error, want);
  EXPECT_EQ(NetworkDoNicDel(id, J(R"({"eth1":1})"), error), -EINVAL);
  Json::Value cnt;
  ASSERT_EQ(VNicPNetRefCntGet(id, cnt), 0);
  // The count is 1 although no bridge exists, since it comes from vNIC and guest records and not
  // from Open vSwitch.
  EXPECT_EQ(cnt, J(R"({"bridge":"","ref_cnt":1})"));
  // A missing bridge answers 0 even while the count is 1; the busy check matters only when there
  // is something to remove.
  EXPECT_EQ(VNicPNetRemove(id), 0);  // no bridge here to remove

  Json::Value guests;
  EXPECT_EQ(NetworkVlanSetCheck(id, guests), -EBUSY);
  EXPECT_EQ(guests, J(R"({"aaaaaaaa-0000-4000-8000-000000000001":true})"));

  // Stopped, nothing holds the network.
  Guest(id, "");
  ASSERT_EQ(VNicListByNetwork(id, vnics), 0);
  EXPECT_TRUE(vnics[0]["running"].isObject() && vnics[0]["running"].empty());
  Json::Value g2;
  EXPECT_EQ(NetworkVlanSetCheck(id, g2), 0);
  Json::Value detail;
  // The refused 4095 is not stored: the next call still reports 0 as the old value.
  EXPECT_EQ(NetworkVlanSet(id, 4095, detail), -EINVAL);
  ASSERT_EQ(NetworkVlanSet(id, 12, detail), 0);
  EXPECT_EQ(detail, J(R"({"old":0,"new":12})"));
  ASSERT_EQ(VNicPNetRefCntGet(id, cnt), 0);
  EXPECT_EQ(cnt["ref_cnt"], 0);
  // The first entry belongs to the other host and is skipped; the bare "eth1" is this host's and
  // goes, which empties `nics`.
  ASSERT_EQ(
      NetworkDoNicDel(
          id,
          J(R"([{"host_id":"22222222-2222-3333-4444-555555555555","interface_id":"eth1"},"eth1"])"),
          error),
      0);
  ASSERT_EQ(NetworkGet(id, net), 0);
  EXPECT_TRUE(net["nics"].empty());
  EXPECT_EQ(net["vlan_id"], 12);

  // Moving a private network waits for its guests.
  const std::string priv = Create("p1", Json::Value(), "private");
  Json::Value moved;
  EXPECT_EQ(NetworkHostIDSet(id, kOther, moved), -EINVAL);  // external
  // The network was created without a host, yet the guest on kOther blocks the move: what counts
  // is that it runs.
  Guest(priv, kOther);
  EXPECT_EQ(NetworkHostIDSet(priv, kLocal, moved), -EBUSY);
  EXPECT_EQ(moved, J(R"({"aaaaaaaa-0000-4000-8000-000000000001":true})"));
  Guest(priv, "");
  EXPECT_EQ(NetworkHostIDSet(priv, "44444444-2222-3333-4444-555555555555", moved), -EINVAL);
  ASSERT_EQ(NetworkHostIDSet(priv, kLocal, moved), 0);
  ASSERT_EQ(NetworkGet(priv, net), 0);
  EXPECT_EQ(net["host_id"], kLocal);
}

TEST(NetworkNames, InterfaceNamesAreSafeArgumentsAndPathSegments) {
  for (const char* ok : {"eth0", "enp1s0f1", "bond0.12", "v@x-1_a"})
    EXPECT_EQ(NetworkInterfaceName("", ok), ok);
  // A leading '-' would read as an option, '/' and ".." would change a path, and ':' and '=' have
  // meaning in ovs-vsctl arguments. The last name has 16 characters, one more than a Linux
  // interface name can hold.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "-eth0", "--db=x", "a b", "port:tag", "a=b",
                          "sixteen-letters1"}) {
    EXPECT_EQ(NetworkInterfaceName("", bad), "") << bad;
  }
}

// "tvn" plus 12 hex digits is 15 characters, the longest interface name Linux takes. Hyphens are
// dropped and letters lowered: 0B5D1A6E-1111 gives 0b5d1a6e1111.
TEST(NetworkNames, BridgeNameFitsAnInterfaceName) {
  EXPECT_EQ(NetworkBridgeName("0B5D1A6E-1111-4a4a-9b9b-00000000000a"), "tvn0b5d1a6e1111");
  EXPECT_EQ(NetworkBridgeName("n1"), "");
}

}  // namespace
}  // namespace UlvoQXC
