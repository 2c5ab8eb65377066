// Guest NICs on their networks: a host records its interfaces; a vNIC on a network is a port of the network's
// bridge on the host that runs the guest and gets the frames that reach the
// bridge; a vNIC without a network stays unconnected.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "guestlib/records/vdisk.h"
#include "harness/guest_fixture.h"
#include "harness/harness.h"
#include "qxc/store/dashboard.h"
#include "qxc/services/instance.h"
#include "qxc/network/network.h"
#include "qxc/network/sriov_pool.h"
#include "talvenor/json_util.h"
#include "testing/btrfs_image.h"

namespace {

using namespace talvenor::test;
namespace DB = UlvoQXC::DB;

// A vNIC on a network that has no record: it stays unconnected.
constexpr char kNoNetwork[] = "6f1c2f7e-5a3b-4c1d-9e2f-0a1b2c3d4e5f";

// The founding host never registers Open vSwitch: it starts the switch
// once a network needs a bridge here.
class GuestNic : public FoundedHostSuite<GuestNic> {
 protected:
  // ovs-vsctl on the host's own database: its output without the last
  // newline, or "<failed>".
  static std::string Vsctl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/ovs-vsctl",
                                     "--db=unix:" + c_->host(0).root + "/run/talvenor/ovs/db.sock"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    if (c_->ExecIn(0, argv, &out) != 0) return "<failed>";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  static std::set<std::string> Lines(const std::string& text) {
    std::set<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) out.insert(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  // The port of the bridge whose interface carries a guest MAC ("" none).
  static std::string PortOfMac(const std::string& bridge, const std::string& mac) {
    for (const auto& port : Lines(Vsctl({"list-ports", bridge}))) {
      if (Vsctl({"get", "Interface", port, "external_ids:attached-mac"}) == "\"" + mac + "\"")
        return port;
    }
    return "";
  }
  static std::string Network(const std::string& name, const std::string& type,
                             const std::string& uplink) {
    Json::Value out;
    const std::string host = host_id_;
    c_->RunInJson(
        0,
        [&] {
          Json::Value refs(Json::arrayValue);
          if (!uplink.empty()) {
            Json::Value r;
            r["host_id"] = host;
            r["interface_id"] = uplink;
            refs.append(r);
          }
          std::string id;
          return UlvoQXC::NetworkCreate(id, name, refs, 0, type,
                                        type == "private" ? host : "") == 0
                     ? Json::Value(id)
                     : Json::Value();
        },
        &out);
    return out.asString();
  }
  // A running guest with the given vNICs; its id ("" on failure).
  static std::string RunningGuest(const std::string& name, const Json::Value& vnics,
                                  Json::Value* nics) {
    CallResult r = c_->Call(0, kGuestApi, 1, "create_start",
                            GeneralGuestParams(name, repo_, vnics, VDiskSpecs({16})),
                            Auth::kAdmin, 120);
    if (!r.success()) return "";
    Json::Value st = WaitGuestTask(*c_, 0, r.data()["task_id"].asString());
    if (!st["success"].asBool()) return "";
    const std::string id = st["data"]["guest_id"].asString();
    *nics = Json::Value(Json::arrayValue);
    for (const auto& v : st["data"]["vnics"]) {
      Json::Value n = GetRecord(*c_, 0, DB::DashCate::vNic, v.asString());
      n["vnic_id"] = v;
      nics->append(n);
    }
    Json::Value hs = GuestIdParam(id);
    hs["host_id"] = host_id_;
    if (!c_->Call(0, kGuestApi, 1, "hostset", hs).success()) return "";
    CallResult on = c_->Call(0, kGuestApi, 1, "poweron", GuestIdParam(id), Auth::kAdmin, 120);
    EXPECT_TRUE(on.success()) << on.raw << c_->LogContents(0) << LibvirtdLog(*c_, 0);
    return on.success() ? id : "";
  }
};

TEST_F(GuestNic, HostRecordsItsInterfaces) {
  // The interfaces the store holds for the host are those of its namespace
  // (what the switch pages offer as uplinks).
  std::string links;
  ASSERT_EQ(c_->ExecIn(0, {"/usr/sbin/ip", "-o", "-4", "addr", "show"}, &links), 0) << links;
  std::string mgmt_if;
  for (const auto& line : Lines(links)) {
    if (line.find(" " + c_->host(0).addr + "/") == std::string::npos) continue;
    size_t a = line.find(": ") + 2;
    mgmt_if = line.substr(a, line.find(' ', a) - a);
  }
  ASSERT_FALSE(mgmt_if.empty()) << links;
  Json::Value names;
  c_->RunInJson(
      0,
      [] {
        std::vector<std::string> ids;
        DB::Dashboard(DB::DashCate::Host, DB::DBLocalhostID()).Ls(DB::_k::nics, ids);
        Json::Value a(Json::arrayValue);
        for (const auto& i : ids) a.append(UlvoQXC::NetworkInterfaceName(DB::DBLocalhostID(), i));
        return a;
      },
      &names);
  std::set<std::string> got;
  for (const auto& n : names) got.insert(n.asString());
  EXPECT_TRUE(got.count(mgmt_if)) << names;
  EXPECT_FALSE(got.count("lo")) << names;
}

// The SR-IOV net pool: a hostdev network per physical function of the
// host's sysfs (a fixture tree under the host root here), defined in the
// host's libvirtd and undefined again; a host without virtual functions
// defines none.
TEST_F(GuestNic, SriovNetPoolFollowsThePhysicalFunctions) {
  auto pool = [] {
    Json::Value out;
    c_->RunInJson(
        0,
        [] {
          Json::Value names(Json::arrayValue);
          std::string list;
          UlvoQXC::VirshRun({"net-list", "--all", "--name"}, &list);
          size_t start = 0;
          while (start < list.size()) {
            size_t end = list.find('\n', start);
            if (end == std::string::npos) end = list.size();
            std::string n = list.substr(start, end - start);
            while (!n.empty() && n.back() == ' ') n.pop_back();
            if (n.rfind(UlvoQXC::kSriovNetPrefix, 0) == 0) names.append(n);
            start = end + 1;
          }
          return names;
        },
        &out);
    return out;
  };
  auto run = [](int (*fn)()) { return c_->RunIn(0, [fn] { return fn() == 0 ? 0 : 1; }); };
  const std::string sys = c_->host(0).root + "/sys";
  ASSERT_EQ(run(UlvoQXC::SRIOVNetPoolPrepare), 0);
  EXPECT_EQ(pool().size(), 0u) << pool();
  for (const std::string nic : {"enp5s0f0", "enp5s0f1", "enp6s0"}) {
    std::filesystem::create_directories(sys + "/devices/" + nic);
    if (nic != "enp6s0") std::ofstream(sys + "/devices/" + nic + "/sriov_totalvfs") << "16\n";
    std::filesystem::create_directories(sys + "/class/net/" + nic);
    std::filesystem::create_symlink(sys + "/devices/" + nic, sys + "/class/net/" + nic + "/device");
  }
  ASSERT_EQ(run(UlvoQXC::SRIOVNetPoolPrepare), 0) << c_->LogContents(0);
  Json::Value names = pool();
  ASSERT_EQ(names.size(), 2u) << names;
  EXPECT_EQ(names[0].asString(), "tvsriov-enp5s0f0");
  EXPECT_EQ(names[1].asString(), "tvsriov-enp5s0f1");
  Json::Value xml;
  c_->RunInJson(
      0,
      [] {
        std::string out;
        UlvoQXC::VirshRun({"net-dumpxml", "tvsriov-enp5s0f1"}, &out);
        return Json::Value(out);
      },
      &xml);
  EXPECT_NE(xml.asString().find("<forward mode='hostdev' managed='yes'>"), std::string::npos)
      << xml;
  EXPECT_NE(xml.asString().find("<pf dev='enp5s0f1'/>"), std::string::npos) << xml;
  // Preparing again replaces the definitions.
  ASSERT_EQ(run(UlvoQXC::SRIOVNetPoolPrepare), 0);
  EXPECT_EQ(pool().size(), 2u);
  ASSERT_EQ(run(UlvoQXC::SRIOVNetPoolDestroy), 0);
  EXPECT_EQ(pool().size(), 0u) << pool();
  std::filesystem::remove_all(sys);
}

TEST_F(GuestNic, GuestsOnASwitchArePortsOfItsBridgeAndGetItsFrames) {
  std::string out;
  ASSERT_EQ(c_->ExecIn(0, {"/usr/sbin/ip", "link", "add", "up0", "type", "veth", "peer", "name",
                           "up0p"},
                       &out),
            0)
      << out;
  for (const char* n : {"up0", "up0p"})
    ASSERT_EQ(c_->ExecIn(0, {"/usr/sbin/ip", "link", "set", n, "up"}, &out), 0) << out;
  const std::string sw = Network("lan", "external", "up0");
  ASSERT_FALSE(sw.empty()) << c_->LogContents(0);
  const std::string other = Network("own", "private", "");
  ASSERT_FALSE(other.empty()) << c_->LogContents(0);
  const std::string bridge = UlvoQXC::NetworkBridgeName(sw);
  // The founding host holds both switches' bridges.
  EXPECT_EQ(Vsctl({"br-exists", bridge}), "") << c_->LogContents(0);
  EXPECT_EQ(Vsctl({"br-exists", UlvoQXC::NetworkBridgeName(other)}), "") << c_->LogContents(0);

  Json::Value a_nics(Json::arrayValue), b_nics(Json::arrayValue);
  a_nics.append(VNicSpec(sw));
  b_nics.append(VNicSpec(sw));
  b_nics.append(VNicSpec(kNoNetwork));
  Json::Value na, nb;
  const std::string a = RunningGuest("ga", a_nics, &na);
  ASSERT_FALSE(a.empty()) << c_->LogContents(0);
  const std::string b = RunningGuest("gb", b_nics, &nb);
  ASSERT_FALSE(b.empty()) << c_->LogContents(0);
  ASSERT_EQ(nb.size(), 2u);

  // Each guest's NIC on the switch is a port of its bridge, beside the
  // uplink.
  const std::string pa = PortOfMac(bridge, na[0]["mac_address"].asString());
  const std::string pb = PortOfMac(bridge, nb[0]["mac_address"].asString());
  ASSERT_FALSE(pa.empty()) << Vsctl({"show"}) << LibvirtdLog(*c_, 0);
  ASSERT_FALSE(pb.empty()) << Vsctl({"show"});
  EXPECT_EQ(Lines(Vsctl({"list-ports", bridge})), (std::set<std::string>{"up0", pa, pb}));

  // The NIC without a network is no port anywhere and has no link.
  const std::string xml = Virsh(*c_, 0, {"dumpxml", b});
  EXPECT_EQ(xml.find("type='user'"), xml.rfind("type='user'")) << xml;
  EXPECT_NE(xml.find("<link state='down'/>"), std::string::npos) << xml;
  EXPECT_EQ(Vsctl({"--bare", "--columns=name", "find", "Interface",
                   "external_ids:attached-mac=\"" + nb[1]["mac_address"].asString() + "\""}),
            "");

  // Broadcast frames entering the switch through its uplink reach both
  // guests' tap devices: what the kernel queued on them for the emulator
  // (the queue's own counters; the guest, without a driver, reads nothing).
  auto sent = [&](const std::string& port) {
    std::string text;
    c_->ExecIn(0, {"/usr/sbin/tc", "-s", "qdisc", "show", "dev", port}, &text);
    long long pkts = 0;
    for (size_t at = text.find("Sent "); at != std::string::npos; at = text.find("Sent ", at + 1)) {
      size_t b = text.find(" bytes ", at);
      if (b != std::string::npos) pkts += std::atoll(text.c_str() + b + 7);
    }
    return pkts;
  };
  const long long before_a = sent(pa), before_b = sent(pb);
  ASSERT_EQ(c_->RunIn(0,
                      [] {
                        int fd = socket(AF_PACKET, SOCK_RAW, htons(0x88b5));
                        if (fd < 0) return 1;
                        sockaddr_ll to{};
                        to.sll_family = AF_PACKET;
                        to.sll_ifindex = static_cast<int>(if_nametoindex("up0p"));
                        to.sll_halen = ETH_ALEN;
                        memset(to.sll_addr, 0xff, ETH_ALEN);
                        unsigned char frame[64] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                   0x02, 0, 0, 0, 0, 0x01, 0x88, 0xb5};
                        int bad = 0;
                        for (int i = 0; i < 20; ++i)
                          if (sendto(fd, frame, sizeof(frame), 0,
                                     reinterpret_cast<sockaddr*>(&to), sizeof(to)) < 0)
                            ++bad;
                        close(fd);
                        return bad == 0 ? 0 : 2;
                      }),
            0);
  const long long after_a = sent(pa), after_b = sent(pb);
  EXPECT_GE(after_a, before_a + 20);
  EXPECT_GE(after_b, before_b + 20);

  // A network change moves the running guest's tap to the new switch's
  // bridge at once, with its MAC and name; the record follows.
  auto change = [&](const Json::Value& vnic, const std::string& network) {
    Json::Value p;
    p["vnic_id"] = vnic;
    p["network_id"] = network;
    CallResult r = c_->Call(0, "ULVO.QXC.VNic", 1, "change_network", p, Auth::kAdmin, 120);
    EXPECT_TRUE(r.success()) << r.raw;
    EXPECT_EQ(GetRecord(*c_, 0, DB::DashCate::vNic, vnic.asString())["network_group_id"].asString(),
              network);
  };
  const std::string other_bridge = UlvoQXC::NetworkBridgeName(other);
  change(na[0]["vnic_id"], other);
  EXPECT_EQ(Vsctl({"port-to-br", pa}), other_bridge) << Vsctl({"show"}) << c_->LogContents(0);
  EXPECT_EQ(PortOfMac(other_bridge, na[0]["mac_address"].asString()), pa) << Vsctl({"show"});
  EXPECT_EQ(Lines(Vsctl({"list-ports", bridge})), (std::set<std::string>{"up0", pb}));
  // And back again.
  change(na[0]["vnic_id"], sw);
  EXPECT_EQ(Vsctl({"port-to-br", pa}), bridge) << Vsctl({"show"}) << c_->LogContents(0);
  // A network without a bridge here takes the NIC off its switch and its
  // link down.
  change(nb[0]["vnic_id"], kNoNetwork);
  EXPECT_EQ(Vsctl({"port-to-br", pb}), "<failed>") << Vsctl({"show"});
  EXPECT_NE(Virsh(*c_, 0, {"domif-getlink", b, pb}).find("down"), std::string::npos);
  EXPECT_NE(Virsh(*c_, 0, {"domstate", a}).find("running"), std::string::npos);
}

}  // namespace
