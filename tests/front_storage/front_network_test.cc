// The front's SR-IOV validation of a virtual switch on two harness hosts:
// each host checks its own interfaces (sysfs under its root) against its
// blacklist, the front merges the messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "harness/front_fixture.h"
#include "harness/harness.h"
#include "qxc/store/dashboard.h"

namespace {

using talvenor::test::CallResult;
using talvenor::test::Cluster;
using talvenor::test::ClusterOptions;
namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;
namespace fs = std::filesystem;

// Sends virtual-switch requests to the front on host 0 and checks the answers, the stored records
// and the cluster log. The suite's set-up plants a small sysfs tree and a blacklist under the root
// of both hosts. Tests then write guests, vNICs and host interfaces straight into the store, or
// switches through PutNet, and send requests with Net and Validate. The tests share one cluster
// and its store: SwitchQueries reads the switches, guest and vNICs that SwitchCreateSetDelete
// leaves behind, so it has to run after it.
constexpr const char* kSriov = "ULVO.Talvenor.Network.SRIOV";
const std::string kNet = "5e000000-0000-4000-8000-000000000001";

// The parent directories come first because an ofstream does not create them. The stream is a
// temporary, so the file is flushed and closed before the function returns and a request sent next
// sees the full text.
void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

class FrontNetwork : public talvenor::test::FrontSuite<FrontNetwork> {
 protected:
  // gtest runs this once, before the first test of the suite. A step that fails leaves its text in
  // error_ and returns early.
  static void SetUpTestSuite() {
    ClusterOptions o = talvenor::test::FrontOptions(2, 2);
    o.modules.insert(o.modules.begin(),
                     talvenor::test::BuildDir() + "/testmodules/libfront_storage_nas.so");
    // With a limit of three, sw1, sw2 and sw3 fit and the attempt to create sw4 answers 808.
    o.extra_settings = {"max_networks=3"};
    if (!Start(o)) return;
    // Host 0 gets eth1 and host 1 gets eth2, so a message that carries the interface name also
    // tells which host it came from.
    const char* nics[] = {"eth1", "eth2"};
    for (int i = 0; i < 2; ++i) {
      if (!talvenor::test::SwitchHostOn(*c_, i, false)) {
        error_ = "switching a host on failed";
        return;
      }
      const std::string root = c_->host(i).root;
      // The first rule yields a different text on each host through {nic}. The second yields the
      // same text on both, which the merge has to reduce to one.
      Write(root + "/var/packages/Talvenor/target/etc/qxc/sriov_pelmo_blacklist.conf",
            "# test rules\n"
            "vendor=0x8086 sriov=any message=Interface {nic} cannot be used\n"
            "vendor=0x8086 sriov=any message=Same text on every host\n");
      const std::string dev = root + "/sys/class/net/" + nics[i] + "/device/";
      // The vendor must equal the one in the blacklist rules, otherwise neither rule matches the
      // interface.
      Write(dev + "vendor", "0x8086\n");
      Write(dev + "device", "0x1521\n");
      Write(dev + "sriov_totalvfs", "7\n");
    }
  }

  // Replaces the switch record directly, without the create method, so that a test can also store
  // malformed interface members.
  static bool PutNet(const Json::Value& obj) {
    return talvenor::test::PutRecord(*c_, 0, DB::DashCate::NetworkGroup, kNet, K::object, obj);
  }
  // Both parameters are sent even when empty, so an empty version is tested as a present but empty
  // value, not as a missing one.
  static CallResult Validate(const std::string& id, const std::string& version) {
    Json::Value p;
    p["network_id"] = id;
    p["pelmo_version"] = version;
    return c_->Call(0, kSriov, 1, "validate", p);
  }

  static CallResult Net(const std::string& method, const Json::Value& p) {
    return c_->Call(0, "ULVO.Talvenor.Network", 1, method, p);
  }
  // The element that create and set take for an interface. It holds a host_id and an interface_id,
  // which the bad-reference cases below spoil one at a time.
  static Json::Value Ref(int host, const std::string& nic) {
    return talvenor::test::InterfaceRef(*c_, host, nic);
  }
  // The stored switch record, or null once the switch has been deleted.
  static Json::Value Object(const std::string& id) {
    return talvenor::test::GetRecord(*c_, 0, DB::DashCate::NetworkGroup, id);
  }
  // Whether host 0's cluster log has a line of admin with `text` and
  // `priority`.
  static bool Logged(const std::string& text, int priority) {
    return talvenor::test::LoggedBy(*c_, 0, "admin", priority, text);
  }
};

TEST_F(FrontNetwork, SriovMessagesMergedOnceAscending) {
  Json::Value net;
  net[K::network_group_id] = kNet;
  net[K::name] = "sriov";
  net[K::type] = "external";
  // A Json object orders its members by key, not by insertion, so the host ids decide which host
  // comes first. The expected messages are in text order regardless.
  net[K::nics][c_->host(1).host_id]["eth2"] = Json::Value(Json::objectValue);
  net[K::nics][c_->host(0).host_id]["eth1"] = Json::Value(Json::objectValue);
  ASSERT_TRUE(PutNet(net));
  CallResult r = Validate(kNet, "1.2");
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(0);
  // Two hosts with two matching rules give four messages. The shared text is kept once, which
  // leaves three, and "Interface" sorts before "Same".
  Json::Value want;
  want["error_msgs"].append("Interface eth1 cannot be used");
  want["error_msgs"].append("Interface eth2 cannot be used");
  want["error_msgs"].append("Same text on every host");
  EXPECT_EQ(r.data(), want) << r.raw;

  // A host whose entry is empty refuses; the other host's messages stay.
  net[K::nics][c_->host(1).host_id] = Json::Value(Json::objectValue);
  ASSERT_TRUE(PutNet(net));
  r = Validate(kNet, "1.2");
  ASSERT_TRUE(r.success()) << r.raw;
  // What remains is host 0's share: its eth1 message and the common text.
  EXPECT_EQ(r.data()["error_msgs"].size(), 2u) << r.raw;

  // No interfaces at all: no request, an empty list.
  net[K::nics] = Json::Value(Json::objectValue);
  ASSERT_TRUE(PutNet(net));
  r = Validate(kNet, "1.2");
  ASSERT_TRUE(r.success()) << r.raw;
  Json::Value none;
  // The array type is set explicitly because a default Json value is null, and null does not
  // compare equal to an empty array.
  none["error_msgs"] = Json::Value(Json::arrayValue);
  EXPECT_EQ(r.data(), none);

  // Interface member missing or not an object: 403; bad parameters: 401.
  net[K::nics] = Json::Value(Json::arrayValue);
  net[K::nics].append("eth1");
  ASSERT_TRUE(PutNet(net));
  EXPECT_EQ(Validate(kNet, "1.2").error_code(), 403);
  net.removeMember(K::nics);
  ASSERT_TRUE(PutNet(net));
  EXPECT_EQ(Validate(kNet, "1.2").error_code(), 403);
  // This id is well formed but has no record, so it passes the parameter check and fails at the
  // lookup with 403. The next id fails the format check with 401.
  EXPECT_EQ(Validate("5e000000-0000-4000-8000-00000000000f", "1.2").error_code(), 403);
  EXPECT_EQ(Validate("not-a-uuid", "1.2").error_code(), 401);
  EXPECT_EQ(Validate(kNet, "").error_code(), 401);
  // The record would otherwise stay in the shared store as one more switch next to sw1, sw2 and
  // sw3, under a limit of three.
  c_->RunIn(0, [] { return DB::Dashboard(DB::DashCate::NetworkGroup, kNet).RmDirForce(); });
}

TEST_F(FrontNetwork, SwitchCreateSetDelete) {
  // Bad references are refused before the name test; taken names after it.
  Json::Value p;
  p["name"] = "sw1";
  p["interfaces"].append(Ref(0, "eth1"));
  p["interfaces"].append(Ref(1, "eth1"));
  CallResult r = Net("create", p);
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(0);
  const std::string sw1 = r.data()["network_id"].asString();
  Json::Value obj = Object(sw1);
  // The request named neither a type nor a VLAN, so these two values are the defaults that create
  // fills in.
  EXPECT_EQ(obj[K::type].asString(), "external");
  EXPECT_EQ(obj[K::vlan_id].asInt(), 0);
  EXPECT_TRUE(obj[K::nics][c_->host(0).host_id].isMember("eth1")) << obj;
  EXPECT_TRUE(obj[K::nics][c_->host(1).host_id].isMember("eth1")) << obj;
  EXPECT_TRUE(Logged("The virtual switch [sw1] has been successfully created.", 3));

  // The copy keeps the taken name sw1. Getting 401 here and 803 for the intact request shows that
  // the references are checked before the name.
  Json::Value bad = p;
  bad["interfaces"][1].removeMember("interface_id");
  EXPECT_EQ(Net("create", bad).error_code(), 401);
  bad["interfaces"][1] = "x";
  EXPECT_EQ(Net("create", bad).error_code(), 401);
  bad["interfaces"][1] = Ref(1, "eth1");
  bad["interfaces"][1]["host_id"] = 7;
  EXPECT_EQ(Net("create", bad).error_code(), 401);
  EXPECT_EQ(Net("create", p).error_code(), 803);

  // A private switch is tied to a host by host_id instead of by a list of interfaces.
  Json::Value priv;
  priv["name"] = "sw2";
  priv["type"] = "private";
  priv["host_id"] = c_->host(1).host_id;
  r = Net("create", priv);
  ASSERT_TRUE(r.success()) << r.raw;
  const std::string sw2 = r.data()["network_id"].asString();
  Json::Value third;
  third["name"] = "sw3";
  r = Net("create", third);
  ASSERT_TRUE(r.success()) << r.raw;
  const std::string sw3 = r.data()["network_id"].asString();
  // Apart from its free name, the request equals the one that just made sw3, so the limit alone
  // can be the reason for 808.
  third["name"] = "sw4";
  EXPECT_EQ(Net("create", third).error_code(), 808);
  EXPECT_TRUE(Logged("Failed to create the virtual switch [sw4] because the number of virtual "
                     "switches has reached the maximum limit",
                     1));

  // A guest running on host 0 with a vNIC on sw1 and one on sw2.
  const std::string guest = "6a000000-0000-4000-8000-000000000001";
  Json::Value g;
  g[K::name] = "g-run";
  g[K::host_id] = c_->host(0).host_id;
  // The guest's state is a key of its own beside the object, so a running guest takes two writes.
  ASSERT_TRUE(Put(DB::DashCate::Guest, guest, K::object, g));
  ASSERT_TRUE(Put(DB::DashCate::Guest, guest, K::state, Json::Value("running")));
  int n = 0;
  // The vNIC ids end in 1 for sw1 and 2 for sw2. SwitchQueries later lists the first of them in
  // the guest's record.
  for (const auto& net : {sw1, sw2}) {
    Json::Value v;
    v[K::guest_id] = guest;
    v[K::network_group_id] = net;
    ASSERT_TRUE(Put(DB::DashCate::vNic, "6b000000-0000-4000-8000-00000000000" + std::to_string(++n),
                    K::object, v));
  }

  // Removing host 0's interface while the guest uses the switch: 806.
  Json::Value s;
  s["network_id"] = sw1;
  s["name"] = "sw1";
  s["interfaces_remove"].append(Ref(0, "eth1"));
  r = Net("set", s);
  EXPECT_EQ(r.error_code(), 806) << r.raw;
  Json::Value want;
  want["name"] = "sw1";
  want["guests"] = "g-run";
  // The interface is reported by host name and a LAN number one higher than the number in its
  // device name: eth1 becomes LAN 2.
  want["interfaces"] = "host0 - LAN 2";
  EXPECT_EQ(r.body["error"]["errors"], want) << r.raw;
  // The VLAN cannot change while guests are connected, even to the same id.
  s.removeMember("interfaces_remove");
  s["vlan_id"] = 0;
  r = Net("set", s);
  EXPECT_EQ(r.error_code(), 809) << r.raw;
  EXPECT_EQ(r.body["error"]["errors"]["guests"].asString(), "g-run") << r.raw;
  // The private switch cannot move while a guest on it runs.
  Json::Value mv;
  // The guest's second vNIC sits on sw2, and the target is the other host, so this is a real move.
  mv["network_id"] = sw2;
  mv["name"] = "sw2";
  mv["host_id"] = c_->host(0).host_id;
  r = Net("set", mv);
  EXPECT_EQ(r.error_code(), 810) << r.raw;
  EXPECT_TRUE(Logged("Failed to changed host for private virtual switch [sw2] because there are "
                     "virtual machines is running.",
                     1));
  // A rename: success line, and a taken name is refused.
  s.removeMember("vlan_id");
  s["name"] = "sw2";
  EXPECT_EQ(Net("set", s).error_code(), 803);
  // The refused rename changed nothing, so the success line still gives sw1 as the old name.
  s["name"] = "sw1b";
  r = Net("set", s);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_TRUE(Logged("The virtual switch [sw1] has been successfully edited and renamed to [sw1b].", 3));
  EXPECT_EQ(Object(sw1)[K::name].asString(), "sw1b");

  // A vNIC holding a virtual function keeps the switch: 807 at information
  // priority.
  Json::Value vf;
  vf[K::guest_id] = guest;
  vf[K::network_group_id] = sw3;
  vf[K::use_vf] = 1;
  // The switch sw3 has no other vNIC, so the one with use_vf set is what holds it.
  ASSERT_TRUE(Put(DB::DashCate::vNic, "6b000000-0000-4000-8000-000000000009", K::object, vf));
  Json::Value d;
  d["network_id"] = sw3;
  EXPECT_EQ(Net("delete", d).error_code(), 807);
  EXPECT_TRUE(Logged("Failed to delete the virtual switch [sw3] because there are virtual machines "
                     "using SR-IOV.",
                     3));
  // The private switch goes (its host is asked to drop its bridge).
  d["network_id"] = sw2;
  r = Net("delete", d);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_TRUE(Logged("The virtual switch [sw2] has been successfully deleted.", 3));
  EXPECT_TRUE(Object(sw2).isNull());
  // An unknown switch: the store refuses, the line names it with empty text.
  d["network_id"] = "6c000000-0000-4000-8000-000000000001";
  EXPECT_EQ(Net("delete", d).error_code(), 802);
  EXPECT_TRUE(Logged("Failed to delete the virtual switch [].", 1));
  EXPECT_EQ(Net("delete", Json::Value(Json::objectValue)).error_code(), 401);
}

// Checks list, get and list_avail_interface against planted host records and figures, then counts
// the fail-over requests that a change of interfaces causes.
TEST_F(FrontNetwork, SwitchQueries) {
  const std::string h0 = c_->host(0).host_id, h1 = c_->host(1).host_id;
  Json::Value nic;
  nic["name"] = "eth1";
  nic[K::enable_sriov] = true;
  ASSERT_TRUE(Put(DB::DashCate::Host, h0, "nics/eth1", nic));
  ASSERT_TRUE(Put(DB::DashCate::Host, h1, "nics/eth1", nic));
  // The name eth10 begins with eth1, so a lookup that compared only the start of a name would pick
  // up the wrong figures.
  nic["name"] = "eth10";
  nic[K::enable_sriov] = false;
  ASSERT_TRUE(Put(DB::DashCate::Host, h0, "nics/eth10", nic));
  // Host 0 lists eth10 before eth1; host 1 gives no figures.
  Write(c_->host(0).root + "/tmp/front_storage/nas.json",
        R"({"network": [{"device": "ovs_eth10", "rx": 5, "tx": 6},
                        {"device": "ovs_eth1", "rx": 1, "tx": 2}],
            "interfaces": [{"ifname": "eth10", "speed": 10000, "status": "connected"},
                           {"ifname": "eth1", "speed": 1000, "status": "disconnected"}]})");

  CallResult r = Net("list", Json::Value(Json::objectValue));
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_FALSE(r.data()["is_freeze"].asBool());
  std::string sw1;
  for (const auto& n : r.data()["networks"]) {
    // The switch is known by the name that the earlier test gave it.
    if (n["name"].asString() != "sw1b") continue;
    sw1 = n["network_id"].asString();
    EXPECT_EQ(n["num_hosts"].asInt(), 2) << n;
    EXPECT_EQ(n["num_interfaces"].asInt(), 2) << n;
    EXPECT_EQ(n["interfaces"].size(), 2u) << n;
    // Of the stored vNICs, only the one whose id ends in 1 is on this switch. The others refer to
    // sw2 and sw3.
    EXPECT_EQ(n["num_vinterfaces"].asInt(), 1) << n;
    EXPECT_EQ(n["num_guests"].asInt(), 1) << n;
    EXPECT_EQ(n["vlan_id"].asInt(), 0) << n;
  }
  // Without a match the loop above would have checked nothing, so a missing switch has to fail
  // here.
  ASSERT_FALSE(sw1.empty()) << r.raw;

  // The guest names its vNIC first: "eth0".
  const std::string guest = "6a000000-0000-4000-8000-000000000001";
  Json::Value g;
  g[K::name] = "g-run";
  g[K::host_id] = h0;
  g[K::vnics].append("6b000000-0000-4000-8000-000000000001");
  // Rewrites the whole guest object, now with a vNIC list. The state key is untouched, which is
  // why get still reports the guest as running.
  ASSERT_TRUE(Put(DB::DashCate::Guest, guest, K::object, g));
  Json::Value q;
  q["network_id"] = sw1;
  r = Net("get", q);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["name"].asString(), "sw1b");
  ASSERT_EQ(r.data()["interfaces"].size(), 2u) << r.raw;
  for (const auto& e : r.data()["interfaces"]) {
    EXPECT_EQ(e["interface_name"].asString(), "eth1") << e;
    EXPECT_TRUE(e["has_sriov"].asBool()) << e;
    if (e["host_name"].asString() == "host0") {
      // eth1's own figures, not those of eth10 listed before it.
      EXPECT_EQ(e["speed_mbs"].asInt(), 1000) << e;
      EXPECT_EQ(e["status"].asString(), "disconnected") << e;
      EXPECT_EQ(e["rx"].asInt(), 1) << e;
      EXPECT_EQ(e["tx"].asInt(), 2) << e;
    } else {
      // For a host without figures the members are left out rather than set to zero.
      EXPECT_FALSE(e.isMember("speed_mbs")) << e;
      EXPECT_FALSE(e.isMember("rx")) << e;
    }
  }
  ASSERT_EQ(r.data()["guests"].size(), 1u) << r.raw;
  const Json::Value& ge = r.data()["guests"][0];
  EXPECT_EQ(ge["name"].asString(), "g-run");
  EXPECT_EQ(ge["vinterface_names"].asString(), "eth0");
  EXPECT_TRUE(ge["running"].asBool());
  EXPECT_FALSE(ge["use_vf"].asBool());
  q["network_id"] = "6c000000-0000-4000-8000-000000000001";
  // An unknown switch gets 804 from get, whereas list_avail_interface answers 403 and delete 802.
  EXPECT_EQ(Net("get", q).error_code(), 804);
  EXPECT_EQ(Net("get", Json::Value(Json::objectValue)).error_code(), 401);

  // Interfaces a switch may use: every interface, the switch's own checked.
  q["network_id"] = sw1;
  r = Net("list_avail_interface", q);
  ASSERT_TRUE(r.success()) << r.raw;
  // Three host interface records were stored: eth1 on both hosts and eth10 on host 0.
  ASSERT_EQ(r.data()["interfaces"].size(), 3u) << r.raw;
  for (const auto& e : r.data()["interfaces"]) {
    EXPECT_EQ(e["checked"].asBool(), e["interface_id"].asString() == "eth1") << e;
    if (e["host_id"].asString() == h0 && e["interface_id"].asString() == "eth1") {
      EXPECT_EQ(e["speed_mbs"].asInt(), 1000) << e;
    }
  }
  // Without a network_id there is no switch to compare with, so nothing is checked.
  r = Net("list_avail_interface", Json::Value(Json::objectValue));
  ASSERT_TRUE(r.success()) << r.raw;
  for (const auto& e : r.data()["interfaces"]) EXPECT_FALSE(e["checked"].asBool()) << e;
  // A private switch: one entry per host, its own host checked.
  Json::Value priv;
  priv["name"] = "own";
  priv["type"] = "private";
  priv["host_id"] = h1;
  // The deletion of sw2 freed a place, so this is again the third switch and still within the
  // limit.
  r = Net("create", priv);
  ASSERT_TRUE(r.success()) << r.raw;
  q["network_id"] = r.data()["network_id"];
  r = Net("list_avail_interface", q);
  ASSERT_TRUE(r.success()) << r.raw;
  ASSERT_EQ(r.data()["interfaces"].size(), 2u) << r.raw;
  for (const auto& e : r.data()["interfaces"]) {
    EXPECT_EQ(e["interface_name"].asString(), "-");
    EXPECT_EQ(e["checked"].asBool(), e["host_id"].asString() == h1) << e;
  }
  q["network_id"] = "6c000000-0000-4000-8000-000000000001";
  EXPECT_EQ(Net("list_avail_interface", q).error_code(), 403);

  // Interfaces added on one host: that host alone is asked to fail over,
  // once (its answer, a failure here without the interfaces, is only
  // logged).
  std::string sw3;
  const CallResult all = Net("list", Json::Value(Json::objectValue));
  for (const auto& n : all.data()["networks"]) {
    if (n["name"].asString() == "sw3") sw3 = n["network_id"].asString();
  }
  ASSERT_FALSE(sw3.empty());
  auto count = [](const std::string& text) {
    size_t n = 0;
    // The search resumes one character after the last match, so the count covers the whole text
    // and the loop ends.
    for (size_t at = text.find("NetworkFailOver failed"); at != std::string::npos;
         at = text.find("NetworkFailOver failed", at + 1)) {
      ++n;
    }
    return n;
  };
  // The logs already hold lines from earlier requests, so the test compares the growth and not the
  // totals.
  const size_t before0 = count(c_->LogContents(0)), before1 = count(c_->LogContents(1));
  Json::Value s;
  s["network_id"] = sw3;
  s["name"] = "sw3";
  s["interfaces_add"].append(Ref(1, "eth5"));
  s["interfaces_add"].append(Ref(1, "eth6"));
  r = Net("set", s);
  ASSERT_TRUE(r.success()) << r.raw;
  // Two interfaces were added on host 1. One request per interface would raise the count by two.
  EXPECT_EQ(count(c_->LogContents(1)), before1 + 1);
  EXPECT_EQ(count(c_->LogContents(0)), before0);
}

}  // namespace
