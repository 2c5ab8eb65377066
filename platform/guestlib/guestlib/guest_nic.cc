// Guest NICs on their networks' Open vSwitch bridges (guest_nic.h).
#include "guestlib/guest_nic.h"

#include <syslog.h>

#include <cctype>
#include <cerrno>
#include <filesystem>

#include "qxc/dashboard.h"
#include "qxc/instance.h"
#include "qxc/network.h"
#include "qxc/ovs.h"
#include "qxc/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {

namespace fs = std::filesystem;
namespace _k = DB::_k;

namespace {

constexpr char kFile[] = "guest_nic.cc";

// "52:54:00:12:34:56": six pairs of hex digits split by colons.
bool PlainMac(const std::string& mac) {
  if (mac.size() != 17) return false;
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i % 3 == 2 ? mac[i] != ':' : !std::isxdigit(static_cast<unsigned char>(mac[i])))
      return false;
  }
  return true;
}

// The bridge name is built from the id: letters and digits only.
bool PlainBridge(const std::string& name) {
  if (name.empty() || name.size() > 15) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string BridgeHere(const std::string& network_id) {
  Json::Value cnt;
  if (VNicPNetRefCntGet(network_id, cnt) != 0) return "";
  return cnt["bridge"].asString();
}

}  // namespace

std::string GuestNicBridge(const std::string& network_id) {
  if (!Utils::isUUID(network_id)) return "";
  Json::Value net;
  if (NetworkGet(network_id, net) != 0) return "";
  std::string bridge = BridgeHere(network_id);
  if (!bridge.empty() || !ULVO::OVS::IsOVSRunning()) return bridge;
  // The network should have a bridge here when this host holds one of its
  // interfaces (or is its host): make it from the record.
  if (int rc = NetworkFailOver(network_id); rc != 0)
    talvenor::Log(LOG_WARNING, "%s:%d No bridge of network [%s] here [%d]", kFile, __LINE__,
                  network_id.c_str(), rc);
  return BridgeHere(network_id);
}

void GuestNicBridgesPrepare(const Json::Value& guest) {
  if (!guest.isObject() || !guest["vnics"].isArray()) return;
  for (const auto& v : guest["vnics"]) {
    Json::Value nic;
    if (!v.isString() || !Utils::isUUID(v.asString()) ||
        DB::Dashboard(DB::DashCate::vNic, v.asString()).Get(nic, _k::object) != 0 ||
        !nic.isObject())
      continue;
    GuestNicBridge(nic[_k::network_group_id].asString());
  }
}

std::string GuestNicXml(const Json::Value& nic) {
  const std::string network_id = nic[_k::network_group_id].asString();
  std::string bridge = network_id.empty() ? "" : GuestNicBridge(network_id);
  if (!bridge.empty() && !PlainBridge(bridge)) bridge.clear();
  std::string x;
  if (!bridge.empty()) {
    x = "    <interface type='bridge'><source bridge='" + bridge +
        "'/><virtualport type='openvswitch'/>";
    Json::Value net;
    int vlan = NetworkGet(network_id, net) == 0 && net[_k::vlan_id].isIntegral()
                   ? net[_k::vlan_id].asInt()
                   : 0;
    if (vlan > 0 && vlan <= 4094) x += "<vlan><tag id='" + std::to_string(vlan) + "'/></vlan>";
  } else {
    if (!network_id.empty())
      talvenor::Log(LOG_WARNING, "%s:%d Network [%s] has no bridge here: vNIC left unconnected",
                    kFile, __LINE__, talvenor::LogText(network_id).c_str());
    // No backend reaches anything: the link is down, so the emulator drops
    // every frame the guest sends.
    x = "    <interface type='user'>";
  }
  const std::string mac = nic[_k::mac_address].asString();
  if (PlainMac(mac)) x += "<mac address='" + mac + "'/>";
  x += "<model type='virtio'/>";
  if (bridge.empty()) x += "<link state='down'/>";
  x += "</interface>\n";
  return x;
}

int GuestNicUpdateLive(const std::string& guest_id, const Json::Value& nic) {
  if (!Utils::isUUID(guest_id)) return -EINVAL;
  if (vgInstStatus(guest_id) != 1 || !vgInstDefined(guest_id)) return 0;
  const std::string dir = talvenor::RootPath("/var/lib/talvenor/qxc/domains");
  const std::string file = dir + "/" + guest_id + ".nic.xml";
  {
    talvenor::ScopedRootIds root;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!talvenor::WriteFileAtomic(file, GuestNicXml(nic), 0600)) return -EIO;
  }
  std::string out;
  // The definition is written afresh from the records at each start.
  int rc = VirshRun({"update-device", guest_id, file, "--live"}, &out);
  {
    talvenor::ScopedRootIds root;
    std::error_code ec;
    fs::remove(file, ec);
  }
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d virsh update-device [%s]: %s", kFile, __LINE__,
                  guest_id.c_str(), talvenor::LogText(out, 1024).c_str());
    return -EIO;
  }
  return 0;
}

}  // namespace UlvoQXC
