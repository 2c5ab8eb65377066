// Two guests on one switch on two hosts exchange packets: the switch's
// uplinks on both hosts are joined by a link between the hosts, each host
// (neither registered Open vSwitch) makes the switch's bridge, and each
// guest's NIC is a port of the bridge on its host. The tiny guests talk
// UDP and power off once they heard each other.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness/guest_fixture.h"
#include "harness/harness.h"
#include "qxc/store/dashboard.h"
#include "qxc/network/network.h"
#include "talvenor/json_util.h"
#include "testing/btrfs_image.h"

namespace {

namespace fs = std::filesystem;
using namespace talvenor::test;
namespace DB = UlvoQXC::DB;

constexpr char kRepoA[] = "a1a1a1a1-0000-4000-8000-000000000001";
constexpr char kRepoB[] = "b2b2b2b2-0000-4000-8000-000000000002";

class GuestNicTraffic : public GuestHostsSuite<GuestNicTraffic> {
 public:
  static constexpr int kLibvirtdHosts = 2;

 protected:
  static void SetUpTestSuite() {
    Start(GuestOptions(2));
    AddRepositories({{kRepoA, 512ull << 20}, {kRepoB, 512ull << 20}});
  }

  static std::string Vsctl(int host, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/ovs-vsctl",
                                     "--db=unix:" + c_->host(host).root + "/run/talvenor/ovs/db.sock"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    if (c_->ExecIn(host, argv, &out) != 0) return "<failed>";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // The bridge port whose interface carries a MAC ("" none).
  static std::string PortOfMac(int host, const std::string& bridge, const std::string& mac) {
    std::string ports = Vsctl(host, {"list-ports", bridge});
    size_t start = 0;
    while (start < ports.size()) {
      size_t end = ports.find('\n', start);
      if (end == std::string::npos) end = ports.size();
      const std::string port = ports.substr(start, end - start);
      if (Vsctl(host, {"get", "Interface", port, "external_ids:attached-mac"}) == "\"" + mac + "\"")
        return port;
      start = end + 1;
    }
    return "";
  }
  // A powered-on tiny guest on `host` with one NIC on `network` whose init
  // reads `net`; its id and the NIC's MAC ("" on failure).
  static std::string StartGuest(int host, const std::string& repo, const std::string& network,
                                const std::string& net, std::string* mac) {
    const std::string boot_error = WriteTinyGuestBoot(
        *c_, host, NIC_TEST_INIT,
        {"drivers/virtio/virtio_ring.ko", "drivers/virtio/virtio.ko",
         "drivers/virtio/virtio_pci_legacy_dev.ko", "drivers/virtio/virtio_pci_modern_dev.ko",
         "drivers/virtio/virtio_pci.ko", "net/core/failover.ko", "drivers/net/net_failover.ko",
         "drivers/net/virtio_net.ko"},
        {{"net", net}});
    EXPECT_EQ(boot_error, "");

    Json::Value nics(Json::arrayValue);
    nics.append(VNicSpec(network));
    const std::string task = StartGuestTask(
        *c_, host, "create", GeneralGuestParams("g" + std::to_string(host), repo, nics,
                                                Json::Value(Json::arrayValue)),
        120);
    Json::Value st = WaitGuestTask(*c_, host, task);
    if (!st["success"].asBool()) {
      ADD_FAILURE() << st << c_->LogContents(host);
      return "";
    }
    const std::string id = st["data"]["guest_id"].asString();
    *mac = GetRecord(*c_, host, DB::DashCate::vNic, st["data"]["vnics"][0].asString())["mac_address"]
               .asString();
    EXPECT_TRUE(EditStoreRecord(*c_, host, DB::DashCate::Guest, id, [](Json::Value& o) {
      o["boot_kernel"] = "/volume1/boot/vmlinuz";
      o["boot_initrd"] = "/volume1/boot/initrd.cpio";
    }));
    Json::Value hs = GuestIdParam(id);
    hs["host_id"] = c_->host(host).host_id;
    EXPECT_TRUE(c_->Call(host, kGuestApi, 1, "hostset", hs).success());
    CallResult on = c_->Call(host, kGuestApi, 1, "poweron", GuestIdParam(id), Auth::kAdmin, 120);
    if (!on.success()) {
      ADD_FAILURE() << on.raw << c_->LogContents(host) << LibvirtdLog(*c_, host);
      return "";
    }
    return id;
  }
};

TEST_F(GuestNicTraffic, GuestsOnOneSwitchOnTwoHostsTalk) {
  ASSERT_FALSE(PackagedKernel().empty()) << "no packaged kernel in /boot (scripts/install-deps.sh)";
  // The hosts' uplinks: the two ends of one link between their namespaces.
  std::string out;
  ASSERT_EQ(c_->ExecIn(0, {"/usr/sbin/ip", "link", "add", "upa", "type", "veth", "peer", "name",
                           "upb", "netns", c_->host(1).netns},
                       &out),
            0)
      << out;
  ASSERT_EQ(c_->ExecIn(0, {"/usr/sbin/ip", "link", "set", "upa", "up"}, &out), 0) << out;
  ASSERT_EQ(c_->ExecIn(1, {"/usr/sbin/ip", "link", "set", "upb", "up"}, &out), 0) << out;

  const std::string h0 = c_->host(0).host_id, h1 = c_->host(1).host_id;
  Json::Value created;
  ASSERT_TRUE(c_->RunInJson(
      0,
      [&] {
        Json::Value refs(Json::arrayValue);
        for (const auto& [host, nic] : {std::pair{h0, "upa"}, std::pair{h1, "upb"}}) {
          Json::Value r;
          r["host_id"] = host;
          r["interface_id"] = nic;
          refs.append(r);
        }
        std::string id;
        return UlvoQXC::NetworkCreate(id, "lan", refs, 0, "external", "") == 0 ? Json::Value(id)
                                                                               : Json::Value();
      },
      &created));
  const std::string sw = created.asString();
  ASSERT_FALSE(sw.empty()) << c_->LogContents(0);
  const std::string bridge = UlvoQXC::NetworkBridgeName(sw);
  // Both hosts run the switch with its bridge over their uplink.
  EXPECT_EQ(Vsctl(0, {"port-to-br", "upa"}), bridge) << c_->LogContents(0);
  EXPECT_EQ(Vsctl(1, {"port-to-br", "upb"}), bridge) << c_->LogContents(1);

  std::string mac_a, mac_b;
  const std::string b = StartGuest(1, kRepoB, sw, "10.77.0.2 10.77.0.1 answer\n", &mac_b);
  ASSERT_FALSE(b.empty());
  const std::string a = StartGuest(0, kRepoA, sw, "10.77.0.1 10.77.0.2 ask\n", &mac_a);
  ASSERT_FALSE(a.empty());
  // Each guest's NIC is a port of the switch's bridge on its own host.
  EXPECT_FALSE(PortOfMac(0, bridge, mac_a).empty()) << Vsctl(0, {"show"});
  EXPECT_FALSE(PortOfMac(1, bridge, mac_b).empty()) << Vsctl(1, {"show"});

  // Each powers off only once it heard the other: the asking guest on an
  // answer, the answering one when the asking one says it is done.
  bool off_a = false, off_b = false;
  for (int i = 0; i < 300 && !(off_a && off_b); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    off_a = off_a || Virsh(*c_, 0, {"domstate", a}).find("shut off") != std::string::npos;
    off_b = off_b || Virsh(*c_, 1, {"domstate", b}).find("shut off") != std::string::npos;
  }
  auto links = [&](int host) {
    std::string text;
    c_->ExecIn(host, {"/usr/sbin/ip", "-s", "link", "show"}, &text);
    return text;
  };
  EXPECT_TRUE(off_a) << Virsh(*c_, 0, {"domstate", a}) << Vsctl(0, {"show"}) << links(0);
  EXPECT_TRUE(off_b) << Virsh(*c_, 1, {"domstate", b}) << Vsctl(1, {"show"}) << links(1);
}

}  // namespace
