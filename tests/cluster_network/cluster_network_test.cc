// "ULVO.QXC.Network" and "ULVO.QXC.Network.SRIOV" answered by a harness
// host: network records in its etcd, bridges in its own Open vSwitch, a
// sysfs tree and the rule file under its root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/host_fixture.h"
#include "qxc/store/dashboard.h"
#include "qxc/network/network.h"
#include "qxc/network/ovs.h"
#include "qxc/network/sriov.h"
#include "talvenor/json_util.h"

namespace {

namespace fs = std::filesystem;
using talvenor::test::CallResult;
using talvenor::test::Cluster;
using talvenor::test::ClusterOptions;
namespace DB = UlvoQXC::DB;

// Drives the network web APIs of one harness host and checks what they leave behind: the answer,
// the records in etcd and the bridge as ovs-vsctl prints it. The suite starts the host once,
// registers Open vSwitch there and adds two veth uplinks for the tests to share. A test changes
// records by running library code inside the host, then makes a web API call and looks whether the
// bridge followed. Records, bridge and rule file live on from step to step, so the steps of a test
// depend on their order.
constexpr char kGuest[] = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr char kVNic[] = "bbbbbbbb-0000-4000-8000-000000000001";

Json::Value Parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(talvenor::JsonParse(text, &v)) << text;
  return v;
}

class ClusterNetwork : public talvenor::test::SuiteHosts<ClusterNetwork> {
 protected:
  static void SetUpTestSuite() {
    ClusterOptions o;
    o.hosts = 1;
    o.modules = {"libwebcluster.so"};
    // The steps below run inside the host, so without a started one there is nothing to prepare.
    if (!Start(o)) return;
    // What a member has once it registered OVS on joining, plus two spare
    // interfaces (veth pairs) for uplinks.
    if (c_->RunIn(0, [] { return UlvoQXC::QXCHostRegisterOVS(true) == 0 ? 0 : 1; }) != 0) {
      error_ = "OVS did not start: " + c_->LogContents(0);
    }
    for (const char* n : {"up0", "up1"}) {
      std::string out;
      // Adding up0 also makes its other end, up0p. The near end alone is set up and used as an
      // uplink.
      if (c_->ExecIn(0,
                     {"/usr/sbin/ip", "link", "add", n, "type", "veth", "peer", "name",
                      std::string(n) + "p"},
                     &out) != 0 ||
          c_->ExecIn(0, {"/usr/sbin/ip", "link", "set", n, "up"}, &out) != 0) {
        error_ = "cannot add " + std::string(n) + ": " + out;
      }
    }
  }

  static const std::string& Host() { return c_->host(0).host_id; }
  static CallResult Call(const std::string& api, const std::string& method, const Json::Value& p) {
    return c_->Call(0, api, 1, method, p);
  }
  static CallResult Net(const std::string& method, const std::string& id,
                        const char* nics = nullptr) {
    Json::Value p(Json::objectValue);
    p["network_id"] = id;
    // The list is given as JSON text so that a test can choose its shape: bare names, objects with
    // a host, or an empty array. A null pointer leaves the key out of the request.
    if (nics) p["nics"] = Parse(nics);
    return Call("ULVO.QXC.Network", method, p);
  }
  // ovs-vsctl on the host's own database; its output without the last
  // newline, or "<failed>".
  static std::string Vsctl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/ovs-vsctl",
                                     "--db=unix:" + c_->host(0).root + "/run/talvenor/ovs/db.sock"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    // br-exists tells its result by exit status alone, so a missing bridge shows up here as
    // "<failed>" and an existing one as an empty string.
    if (c_->ExecIn(0, argv, &out) != 0) return "<failed>";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Runs a record change in the host; true when it answered 0.
  static bool InHost(const std::function<int()>& fn) { return c_->RunIn(0, fn) == 0; }
  // Gives the new network's id, carried out of the host as a JSON string. A failed create returns
  // JSON null, which asString() turns into "", so callers test for an empty id.
  static std::string CreateNetwork(const std::string& name, const std::vector<std::string>& nics) {
    Json::Value out;
    const std::string host = Host();
    c_->RunInJson(
        0,
        [&] {
          Json::Value refs(Json::arrayValue);
          for (const auto& n : nics) {
            Json::Value r;
            r["host_id"] = host;
            r["interface_id"] = n;
            refs.append(r);
          }
          std::string id;
          // NetworkCreate writes the id it chose into the local variable; it is valid only when
          // the call gave 0.
          return UlvoQXC::NetworkCreate(id, name, refs, 0, "external", "") == 0 ? Json::Value(id)
                                                                                : Json::Value();
        },
        &out);
    return out.asString();
  }
  // A guest with one vNIC on `net`, running here or stopped.
  static bool Guest(const std::string& net, bool running) {
    const std::string host = Host();
    return InHost([=] {
      Json::Value g(Json::objectValue), n(Json::objectValue);
      g["guest_id"] = kGuest;
      g["host_id"] = running ? host : "";
      n["guest_id"] = kGuest;
      n["network_group_id"] = net;
      // The single | does not short-circuit: all three records are written, and the result is 0
      // only when each write gave 0. The guest, its state and its vNIC together make the network
      // count as used.
      return DB::Dashboard(DB::DashCate::Guest, kGuest).Set(g, "object") |
             DB::Dashboard(DB::DashCate::Guest, kGuest).Set(running ? "running" : "off", "state") |
             DB::Dashboard(DB::DashCate::vNic, kVNic).Set(n, "object");
    });
  }
  static void WriteFile(const std::string& path, const std::string& text) {
    const std::string file = c_->host(0).root + path;
    fs::create_directories(fs::path(file).parent_path());
    std::ofstream(file) << text;
    // Set explicitly so that the mode does not depend on the umask of the test process.
    chmod(file.c_str(), 0644);
  }
};

TEST_F(ClusterNetwork, BadParametersAnswer402) {
  const std::string id = "0b5d1a6e-1111-4a4a-9b9b-00000000000a";
  // The network ids fail in different ways: absent, not a uuid, a number, empty, or one character
  // short of a uuid. With a good id, nic_delete still needs nics, and as an array. For validate,
  // nics must be a non-empty array of strings and the version a non-empty string.
  struct Case {
    const char* api;
    const char* method;
    const char* params;
  } cases[] = {
      {"ULVO.QXC.Network", "fail_over", "{}"},
      {"ULVO.QXC.Network", "fail_over", R"({"network_id":"n1"})"},
      {"ULVO.QXC.Network", "change_vlan", R"({"network_id":7})"},
      {"ULVO.QXC.Network", "pnet_get", R"({"network_id":""})"},
      {"ULVO.QXC.Network", "pnet_remove",
       R"({"network_id":"0b5d1a6e-1111-4a4a-9b9b-00000000000"})"},
      {"ULVO.QXC.Network", "nic_delete",
       R"({"network_id":"0b5d1a6e-1111-4a4a-9b9b-00000000000a"})"},
      {"ULVO.QXC.Network", "nic_delete",
       R"({"network_id":"0b5d1a6e-1111-4a4a-9b9b-00000000000a","nics":"up0"})"},
      {"ULVO.QXC.Network", "nic_delete", R"({"network_id":"x","nics":[]})"},
      {"ULVO.QXC.Network.SRIOV", "validate", R"({"nics":[],"pelmo_version":"2.0"})"},
      {"ULVO.QXC.Network.SRIOV", "validate", R"({"nics":[1],"pelmo_version":"2.0"})"},
      {"ULVO.QXC.Network.SRIOV", "validate", R"({"nics":"up0","pelmo_version":"2.0"})"},
      {"ULVO.QXC.Network.SRIOV", "validate", R"({"nics":["up0"],"pelmo_version":""})"},
      {"ULVO.QXC.Network.SRIOV", "validate", R"({"nics":["up0"]})"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.api, c.method, Parse(c.params));
    EXPECT_EQ(r.error_code(), 402) << c.method << " " << c.params << " " << r.raw;
    EXPECT_TRUE(r.data().isNull()) << r.raw;
  }
  // A well-formed id of no network: the operations fail (411, null).
  for (const char* m : {"fail_over", "change_vlan", "nic_delete"}) {
    // The empty array goes along because nic_delete without nics would stop at 402 and never reach
    // the lookup of the network.
    auto r = Net(m, id, "[]");
    EXPECT_EQ(r.error_code(), 411) << m << " " << r.raw;
    EXPECT_TRUE(r.data().isNull()) << r.raw;
  }
  EXPECT_NE(c_->LogContents(0).find("Bad parameters, request: "), std::string::npos);
}

// One network taken through its life: bridge made, VLAN set, held by a guest, uplinks swapped,
// bridge removed, made again and removed for want of uplinks. Each step starts from the record and
// bridge the one before left.
TEST_F(ClusterNetwork, BridgeFollowsTheRecordAndGuestsHoldIt) {
  const std::string id = CreateNetwork("n1", {"up0", "up1"});
  ASSERT_FALSE(id.empty());
  // The name follows from the id alone, so the test can work it out without asking the host.
  const std::string br = UlvoQXC::NetworkBridgeName(id);

  auto r = Net("fail_over", id);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_TRUE(r.data().isNull());
  // list-ports leaves out the bridge's own port of the same name, so just the two uplinks appear.
  EXPECT_EQ(Vsctl({"list-ports", br}), "up0\nup1");
  EXPECT_EQ(Vsctl({"get", "Port", "up0", "external_ids:talvenor_role"}), "uplink");
  // ovs-vsctl prints an unset optional column as "[]": no VLAN yet.
  EXPECT_EQ(Vsctl({"get", "Port", br, "tag"}), "[]");

  // A VLAN stored on the record reaches the bridge's access ports only.
  ASSERT_TRUE(InHost([=] {
    Json::Value d;
    // This changes the stored record; the bridge keeps its old tag until change_vlan is called.
    return UlvoQXC::NetworkVlanSet(id, 12, d);
  }));
  r = Net("change_vlan", id);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(Vsctl({"get", "Port", br, "tag"}), "12");
  // An uplink without a tag stays a trunk and goes on carrying all VLANs.
  EXPECT_EQ(Vsctl({"get", "Port", "up0", "tag"}), "[]");

  r = Net("pnet_get", id);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data(), Parse("{\"bridge\":\"" + br + "\",\"ref_cnt\":0}"));

  // A guest running here on the network holds its bridge and uplinks.
  ASSERT_TRUE(Guest(id, true));
  // No virtual machine is started. The records written by Guest() are enough to raise the count
  // from 0 to 1.
  r = Net("pnet_get", id);
  EXPECT_EQ(r.data()["ref_cnt"], 1) << r.raw;
  r = Net("pnet_remove", id);
  EXPECT_EQ(r.error_code(), 411) << r.raw;
  EXPECT_TRUE(r.data().isNull());
  r = Net("nic_delete", id, R"(["up0"])");
  EXPECT_EQ(r.error_code(), 411) << r.raw;
  Json::Value conflict;
  // A refused removal names its cause by host: the interfaces asked for and the guests that hold
  // them, each as a key with the value true.
  conflict[Host()]["nic"]["up0"] = true;
  conflict[Host()]["guest"][kGuest] = true;
  EXPECT_EQ(r.data(), conflict);
  // The refusal must come before any change, so both uplinks are still on the bridge.
  EXPECT_EQ(Vsctl({"list-ports", br}), "up0\nup1");

  ASSERT_TRUE(Guest(id, false));
  // The same interface as before, now named with its host. Both forms are accepted; the bare name
  // above was taken as one of this host.
  r = Net("nic_delete", id,
          ("[{\"host_id\":\"" + Host() + "\",\"interface_id\":\"up0\"}]").c_str());
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(Vsctl({"list-ports", br}), "up1");
  Json::Value net;
  ASSERT_TRUE(c_->RunInJson(
      0,
      [=] {
        Json::Value n;
        UlvoQXC::NetworkGet(id, n);
        return n;
      },
      &net));
  // Removal changes the record as well as the bridge; otherwise a later fail_over would bring up0
  // back.
  EXPECT_EQ(UlvoQXC::NetworkNicIds(net["nics"][Host()]), (std::vector<std::string>{"up1"}));

  // fail_over brings the bridge back in line with a changed record.
  const std::string host = Host();
  ASSERT_TRUE(InHost([=] {
    Json::Value add(Json::arrayValue), del(Json::arrayValue), conflicts;
    add.append(Parse("{\"host_id\":\"" + host + "\",\"interface_id\":\"up0\"}"));
    del.append(Parse("{\"host_id\":\"" + host + "\",\"interface_id\":\"up1\"}"));
    // The record goes from up1 to up0 while the bridge still holds up1, which gives fail_over a
    // difference to settle.
    return UlvoQXC::NetworkNicAdd(id, add) | UlvoQXC::NetworkNicDel(id, del, conflicts);
  }));
  r = Net("fail_over", id);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(Vsctl({"list-ports", br}), "up0");
  // Swapping the uplinks must not lose the VLAN set earlier.
  EXPECT_EQ(Vsctl({"get", "Port", br, "tag"}), "12");

  // An uplink that does not exist here fails the fail-over.
  ASSERT_TRUE(InHost([=] {
    Json::Value add(Json::arrayValue);
    add.append(Parse("{\"host_id\":\"" + host + "\",\"interface_id\":\"nope0\"}"));
    // The record accepts an interface that does not exist; the error appears once fail_over tries
    // to attach it. nope0 stays in the record until it is deleted further down.
    return UlvoQXC::NetworkNicAdd(id, add);
  }));
  r = Net("fail_over", id);
  EXPECT_EQ(r.error_code(), 411) << r.raw;
  EXPECT_TRUE(r.data().isNull());

  r = Net("pnet_remove", id);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_TRUE(r.data().isNull());
  EXPECT_EQ(Vsctl({"br-exists", br}), "<failed>");
  // Removing a bridge that is already gone counts as success, so the call can be repeated.
  r = Net("pnet_remove", id);
  EXPECT_TRUE(r.success()) << r.raw;
  r = Net("pnet_get", id);
  // The network record still exists; the empty name says that this host has no bridge for it.
  EXPECT_EQ(r.data(), Parse(R"({"bridge":"","ref_cnt":0})")) << r.raw;

  // Once this host has no uplink left the network leaves it: fail_over
  // removes the bridge it made again.
  ASSERT_TRUE(InHost([=] {
    Json::Value del(Json::arrayValue), conflicts;
    del.append(Parse("{\"host_id\":\"" + host + "\",\"interface_id\":\"nope0\"}"));
    return UlvoQXC::NetworkNicDel(id, del, conflicts);
  }));
  ASSERT_TRUE(Net("fail_over", id).success());
  // With nope0 gone from the record, fail_over builds the bridge anew from up0. The last step
  // needs this bridge, or its removal would prove nothing.
  EXPECT_EQ(Vsctl({"list-ports", br}), "up0");
  ASSERT_TRUE(InHost([=] {
    Json::Value del(Json::arrayValue), conflicts;
    del.append(Parse("{\"host_id\":\"" + host + "\",\"interface_id\":\"up0\"}"));
    return UlvoQXC::NetworkNicDel(id, del, conflicts);
  }));
  r = Net("fail_over", id);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(Vsctl({"br-exists", br}), "<failed>");
}

TEST_F(ClusterNetwork, SriovValidateAppliesTheRuleFileToSysfs) {
  const std::string file = UlvoQXC::kPelmoSRIOVBlacklistFile;
  // Makes sure that the first call finds no rule file, whatever an earlier run left under the
  // root.
  fs::remove(c_->host(0).root + file);
  const Json::Value two = Parse(R"({"nics":["enp1s0f0","enp1s0f1"],"pelmo_version":"2.3"})");
  auto r = Call("ULVO.QXC.Network.SRIOV", "validate", two);
  EXPECT_EQ(r.error_code(), 411) << r.raw;  // no rule file
  EXPECT_TRUE(r.data().isNull());
  EXPECT_NE(c_->LogContents(0).find("Failed to load rule set"), std::string::npos);

  // Two ports of a VF-capable card, and a plain interface.
  const std::string root = c_->host(0).root;
  // The interfaces exist only as files under the host's root; validate reads vendor, device and VF
  // count from there. eth9 below gets a bare directory and so matches no vendor rule.
  for (const char* n : {"enp1s0f0", "enp1s0f1"}) {
    WriteFile(std::string("/sys/class/net/") + n + "/device/vendor", "0x8086\n");
    WriteFile(std::string("/sys/class/net/") + n + "/device/device", "0x1572\n");
    WriteFile(std::string("/sys/class/net/") + n + "/device/sriov_totalvfs", "64\n");
  }
  fs::create_directories(root + "/sys/class/net/eth9");
  chmod((root + "/sys").c_str(), 0755);
  WriteFile(file,
            "vendor=0x8086 device=0x1572 versions=-2.3 message=Interface {nic} needs version 2.4\n"
            "vendor=0x8086 message=Check the firmware\n"
            "vendor=0x8086 versions=2.0- message=Check the firmware\n");
  r = Call("ULVO.QXC.Network.SRIOV", "validate", two);
  ASSERT_TRUE(r.success()) << r.raw;
  // Version 2.3 still falls under "-2.3", so the upper bound is inclusive, and {nic} gives one
  // message for each port. The two firmware rules match both ports with the same text, which is
  // reported once. The answer is in alphabetical order, not in the order of the rules.
  EXPECT_EQ(r.data(),
            Parse(R"({"error_msgs":["Check the firmware","Interface enp1s0f0 needs version 2.4",)"
                  R"("Interface enp1s0f1 needs version 2.4"]})"));
  r = Call("ULVO.QXC.Network.SRIOV", "validate",
           Parse(R"({"nics":["eth9"],"pelmo_version":"2.3"})"));
  ASSERT_TRUE(r.success()) << r.raw;
  // An interface to which no rule applies is a success with an empty list, not an error.
  EXPECT_EQ(r.data(), Parse(R"({"error_msgs":[]})"));

  for (const char* p : {R"({"nics":["eth8"],"pelmo_version":"2.3"})",       // no such interface
                        R"({"nics":["../../etc"],"pelmo_version":"2.3"})",  // not an interface name
                        R"({"nics":["eth9"],"pelmo_version":"two"})"}) {
    r = Call("ULVO.QXC.Network.SRIOV", "validate", Parse(p));
    EXPECT_EQ(r.error_code(), 411) << p << " " << r.raw;
  }
  EXPECT_NE(c_->LogContents(0).find("Failed to validate rule set"), std::string::npos);

  // A misspelt key fails the whole call; the rule is not skipped in silence.
  WriteFile(file, "vendor=0x8086 mesage=typo\n");
  r = Call("ULVO.QXC.Network.SRIOV", "validate", two);
  EXPECT_EQ(r.error_code(), 411) << r.raw;
}

}  // namespace
