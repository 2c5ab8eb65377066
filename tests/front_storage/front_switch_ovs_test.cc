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
  // Follows a task of host 0 ("ULVO.Talvenor.Cluster" get_progress) until
  // it ends: its final view, null when it did not end in time.
  static Json::Value Wait(const std::string& task_id, int seconds = 120) {
    Json::Value p;
    p["task_id"] = task_id;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      CallResult r = c_->Call(0, "ULVO.Talvenor.Cluster", 1, "get_progress", p);
      if (r.success() && r.data()["finished"].asBool()) return r.data();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return Json::Value();
  }
  // Creates a switch: the answer names it and its task at once; the task is
  // followed to its end. The final view.
  static Json::Value Create(const Json::Value& p, std::string* id) {
    CallResult r = Net("create", p);
    EXPECT_TRUE(r.success()) << r.raw;
    *id = r.data()["network_id"].asString();
    const std::string task = r.data()["task_id"].asString();
    EXPECT_EQ(task.rfind("talvenor_network_create", 0), 0u) << r.raw;
    EXPECT_FALSE(id->empty()) << r.raw;
    return task.empty() ? Json::Value() : Wait(task);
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
  std::string id;
  Json::Value end = Create(p, &id);
  const std::string br = UlvoQXC::NetworkBridgeName(id);
  ASSERT_FALSE(br.empty()) << end;
  // The task ends once each host of the interfaces built its bridge, every
  // host's step told.
  ASSERT_TRUE(end["success"].asBool()) << end << c_->LogContents(0);
  EXPECT_EQ(end["data"]["network_id"].asString(), id) << end;
  EXPECT_EQ(end["data"]["progress"].asInt(), 100) << end;
  ASSERT_EQ(end["data"]["hosts"].size(), 2u) << end;
  for (const auto& h : end["data"]["hosts"]) {
    EXPECT_TRUE(h["host_id"].asString() == H(0) || h["host_id"].asString() == H(1)) << end;
    EXPECT_EQ(h["status"].asString(), "finish") << end;
  }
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
  CallResult r = Net("set", s);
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
  std::string pid;
  end = Create(q, &pid);
  ASSERT_TRUE(end["success"].asBool()) << end << c_->LogContents(1);
  ASSERT_EQ(end["data"]["hosts"].size(), 1u) << end;
  EXPECT_EQ(end["data"]["hosts"][0]["host_id"].asString(), H(1)) << end;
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

// A switch one of whose hosts lacks the interface named: the answer still
// names the switch and its task at once; the task builds the bridge where
// it can and ends with the failure, the host and the missing interface
// told in words. The switch is kept.
TEST_F(FrontSwitchOvs, CreateWhoseHostLacksTheInterfaceEndsWithTheReason) {
  Json::Value p;
  p["name"] = "sw-missing";
  p["interfaces"].append(Ref(1, "eth10"));
  p["interfaces"].append(Ref(2, "eth99"));
  std::string id;
  Json::Value end = Create(p, &id);
  ASSERT_TRUE(end.isObject()) << "the task did not end";
  EXPECT_FALSE(end["success"].asBool()) << end;
  EXPECT_EQ(end["error"]["code"].asInt(), 800) << end;
  const std::string reason = end["error"]["reason"].asString();
  EXPECT_NE(reason.find("could not build its bridge"), std::string::npos) << end;
  EXPECT_NE(reason.find("the interface eth99 of the virtual switch does not exist"),
            std::string::npos)
      << end;
  const Json::Value& hosts = end["error"]["errors"]["hosts"];
  ASSERT_EQ(hosts.size(), 2u) << end;
  for (const auto& h : hosts) {
    if (h["host_id"].asString() == H(1)) {
      EXPECT_EQ(h["status"].asString(), "finish") << end;
    } else {
      EXPECT_EQ(h["host_id"].asString(), H(2)) << end;
      EXPECT_EQ(h["status"].asString(), "failed") << end;
      EXPECT_NE(h["reason"].asString().find("eth99"), std::string::npos) << end;
    }
  }
  EXPECT_EQ(end["error"]["errors"]["progress"].asInt(), 100) << end;
  // Host 1 built its side; host 2 has none; the switch record stays.
  const std::string br = UlvoQXC::NetworkBridgeName(id);
  EXPECT_EQ(Vsctl(1, {"list-ports", br}), "eth10") << c_->LogContents(1);
  EXPECT_FALSE(BridgeExists(2, br));
  Json::Value g;
  g["network_id"] = id;
  CallResult got = Net("get", g);
  EXPECT_TRUE(got.success()) << got.raw;
}

}  // namespace
