// Virtual switches through the front on three harness hosts that each run
// their own Open vSwitch (ovsdb-server and ovs-vswitchd on the userspace
// datapath in the host's namespace, registered as a member does on joining)
// with spare interfaces eth1 and eth10 (veth pairs): the hosts named by an
// edit's added interfaces build their bridges, and deleting a private
// switch removes its host's bridge.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness/front_fixture.h"
#include "harness/harness.h"
#include "qxc/network/network.h"
#include "qxc/network/ovs.h"
#include "qxc/services/service.h"

namespace {

using talvenor::test::CallResult;
using talvenor::test::Cluster;
using talvenor::test::ClusterOptions;

class FrontSwitchOvs : public talvenor::test::FrontSuite<FrontSwitchOvs> {
 protected:
  static void SetUpTestSuite() {
    if (!Start(talvenor::test::FrontOptions(3))) return;
    for (int i = 0; i < 3 && error_.empty(); ++i) {
      if (!talvenor::test::SwitchHostOn(*c_, i, false)) {
        error_ = "switching host " + std::to_string(i) + " on failed";
        break;
      }
      if (c_->RunIn(i, [] { return UlvoQXC::QXCHostRegisterOVS(true) == 0 ? 0 : 1; }) != 0) {
        error_ = "OVS did not start on host " + std::to_string(i) + ": " + c_->LogContents(i);
        break;
      }
      for (const std::string n : {"eth1", "eth10"}) {
        std::string out;
        if (c_->ExecIn(i, {"/usr/sbin/ip", "link", "add", n, "type", "veth", "peer", "name", n + "p"},
                       &out) != 0 ||
            c_->ExecIn(i, {"/usr/sbin/ip", "link", "set", n, "up"}, &out) != 0) {
          error_ = "cannot add " + n + ": " + out;
          break;
        }
      }
    }
  }

  static const std::string& H(int i) { return c_->host(i).host_id; }
  static Json::Value Ref(int host, const std::string& nic) {
    return talvenor::test::InterfaceRef(*c_, host, nic);
  }
  static CallResult Net(const std::string& method, const Json::Value& p) {
    return c_->Call(0, "ULVO.Talvenor.Network", 1, method, p);
  }
  // ovs-vsctl on host i's own database: its output without the last
  // newline, or "<failed>".
  static std::string Vsctl(int i, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/ovs-vsctl",
                                     "--db=unix:" + c_->host(i).root + "/run/talvenor/ovs/db.sock"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    if (c_->ExecIn(i, argv, &out) != 0) return "<failed>";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  static bool BridgeExists(int i, const std::string& br) {
    std::vector<std::string> argv = {"/usr/bin/ovs-vsctl",
                                     "--db=unix:" + c_->host(i).root + "/run/talvenor/ovs/db.sock",
                                     "br-exists", br};
    return c_->ExecIn(i, argv) == 0;
  }
};

TEST_F(FrontSwitchOvs, AddedInterfacesBuildTheirHostsBridges) {
  Json::Value p;
  p["name"] = "sw1";
  p["interfaces"].append(Ref(0, "eth1"));
  p["interfaces"].append(Ref(1, "eth1"));
  CallResult r = Net("create", p);
  ASSERT_TRUE(r.success()) << r.raw;
  const std::string id = r.data()["network_id"].asString();
  const std::string br = UlvoQXC::NetworkBridgeName(id);
  ASSERT_FALSE(br.empty()) << r.raw;
  // Creation builds the bridge on each host of the interfaces.
  EXPECT_EQ(Vsctl(0, {"list-ports", br}), "eth1") << c_->LogContents(0);
  EXPECT_EQ(Vsctl(1, {"list-ports", br}), "eth1") << c_->LogContents(1);
  EXPECT_FALSE(BridgeExists(2, br));

  // eth10 of host 0 and eth1 of host 2 join: those two hosts bring their
  // bridges in line with the record; host 1's stays as it was.
  Json::Value s;
  s["network_id"] = id;
  s["name"] = "sw1";
  s["interfaces_add"].append(Ref(0, "eth10"));
  s["interfaces_add"].append(Ref(2, "eth1"));
  r = Net("set", s);
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(0);
  EXPECT_EQ(Vsctl(0, {"list-ports", br}), "eth1\neth10") << c_->LogContents(0);
  EXPECT_EQ(Vsctl(2, {"list-ports", br}), "eth1") << c_->LogContents(2);
  EXPECT_EQ(Vsctl(1, {"list-ports", br}), "eth1");
  // The uplinks carry their role.
  EXPECT_EQ(Vsctl(2, {"get", "Port", "eth1", "external_ids:talvenor_role"}), "uplink");

  // A private switch of host 1 gets its bridge there at creation; deleting
  // the switch removes it.
  Json::Value q;
  q["name"] = "priv";
  q["type"] = "private";
  q["host_id"] = H(1);
  r = Net("create", q);
  ASSERT_TRUE(r.success()) << r.raw;
  const std::string pid = r.data()["network_id"].asString();
  const std::string pbr = UlvoQXC::NetworkBridgeName(pid);
  ASSERT_TRUE(BridgeExists(1, pbr)) << c_->LogContents(1);
  EXPECT_FALSE(BridgeExists(0, pbr));
  Json::Value d;
  d["network_id"] = pid;
  r = Net("delete", d);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_FALSE(BridgeExists(1, pbr)) << c_->LogContents(1);
  // The external switch's bridges stay.
  EXPECT_TRUE(BridgeExists(0, br));
  EXPECT_TRUE(BridgeExists(2, br));
}

}  // namespace
