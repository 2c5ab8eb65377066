// Guest NICs on their networks' Open vSwitch bridges (guest_nic.h).
#include "guestlib/instance/guest_nic.h"

#include <syslog.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "qxc/store/dashboard.h"
#include "qxc/services/instance.h"
#include "qxc/network/network.h"
#include "qxc/network/ovs.h"
#include "qxc/store/validators.h"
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
  if (!bridge.empty()) return bridge;
  // The network should have a bridge here when this host holds one of its
  // interfaces (or is its host): make it from the record, starting the
  // switch daemons when this host has none running yet.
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
  // The switch runs in user space and hands frames on as they come: the
  // guest computes its own checksums rather than leaving them to the NIC
  // (a frame with its checksum still open would reach a guest on another
  // host unusable).
  if (!bridge.empty()) x += "<driver><host csum='off'/></driver>";
  if (bridge.empty()) x += "<link state='down'/>";
  x += "</interface>\n";
  return x;
}

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The <interface> element of a live domain description whose MAC is `mac`
// ("" when there is none).
std::string LiveInterface(const std::string& xml, const std::string& mac) {
  static const std::string kEnd = "</interface>";
  const std::string want = "<mac address='" + Lower(mac) + "'";
  for (size_t at = xml.find("<interface "); at != std::string::npos;
       at = xml.find("<interface ", at + 1)) {
    const size_t end = xml.find(kEnd, at);
    if (end == std::string::npos) return "";
    std::string block = xml.substr(at, end + kEnd.size() - at);
    if (Lower(block).find(want) != std::string::npos) return block;
  }
  return "";
}

// The value of attribute `attr` of the first element `tag` ("<source") in
// an element's text ("" when absent). The daemon quotes with '.
std::string Attr(const std::string& block, const std::string& tag, const std::string& attr) {
  const size_t at = block.find(tag + " ");
  if (at == std::string::npos) return "";
  const size_t close = block.find('>', at);
  const size_t a = block.find(" " + attr + "='", at);
  if (a == std::string::npos || a > close) return "";
  const size_t v = a + attr.size() + 3;
  const size_t e = block.find('\'', v);
  return e == std::string::npos ? "" : block.substr(v, e - v);
}

// Removes every element `name` (with its content, or empty) from the text.
void DropElement(std::string& block, const std::string& name) {
  for (size_t at = block.find("<" + name); at != std::string::npos; at = block.find("<" + name)) {
    const size_t gt = block.find('>', at);
    if (gt == std::string::npos) return;
    size_t end = gt + 1;
    if (block[gt - 1] != '/') {
      const size_t c = block.find("</" + name + ">", gt);
      if (c == std::string::npos) return;
      end = c + name.size() + 3;
    }
    // The indentation before it and the line break after it go too.
    size_t from = at;
    while (from > 0 && block[from - 1] == ' ') --from;
    if (end < block.size() && block[end] == '\n') ++end;
    block.erase(from, end - from);
  }
}

int NetworkVlan(const std::string& network_id) {
  Json::Value net;
  if (NetworkGet(network_id, net) != 0 || !net[_k::vlan_id].isIntegral()) return 0;
  const int vlan = net[_k::vlan_id].asInt();
  return vlan > 0 && vlan <= 4094 ? vlan : 0;
}

// The tap's bridge on this host's switch ("" when it is no port).
std::string TapBridge(const std::string& tap) {
  std::string out;
  if (QXCOVSCtl({"port-to-br", tap}, &out) != 0) return "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Hands the daemon a new version of a live interface element.
int UpdateLive(const std::string& guest_id, const std::string& xml, std::string* out) {
  const std::string dir = talvenor::RootPath("/var/lib/talvenor/qxc/domains");
  const std::string file = dir + "/" + guest_id + ".nic.xml";
  {
    talvenor::ScopedRootIds root;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!talvenor::WriteFileAtomic(file, xml, 0600)) return -EIO;
  }
  int rc = VirshRun({"update-device", guest_id, file, "--live"}, out);
  talvenor::ScopedRootIds root;
  std::error_code ec;
  fs::remove(file, ec);
  return rc == 0 ? 0 : -EIO;
}

// Moves a guest's tap device to another bridge of this host's switch,
// keeping what the daemon recorded on its interface, with the network's
// VLAN tag.
int MoveTap(const std::string& tap, const std::string& bridge, int vlan) {
  std::string ids;
  if (QXCOVSCtl({"get", "Interface", tap, "external_ids"}, &ids) != 0) ids.clear();
  while (!ids.empty() && (ids.back() == '\n' || ids.back() == ' ')) ids.pop_back();
  std::vector<std::string> args = {"--", "--if-exists", "del-port", tap,
                                   "--", "add-port", bridge, tap};
  if (vlan > 0) args.push_back("tag=" + std::to_string(vlan));
  if (!ids.empty() && ids != "{}") {
    args.insert(args.end(), {"--", "set", "Interface", tap, "external_ids=" + ids});
  }
  return QXCOVSCtl(args) == 0 ? 0 : -EIO;
}

// Takes a running guest's NIC off its switch (no bridge for its network
// here): its port goes and its link goes down. 0 or -EIO.
int LeaveSwitch(const std::string& guest_id, const std::string& mac, const std::string& tap,
                bool on_bridge) {
  std::string out;
  if (on_bridge && !PlainBridge(tap)) return -EIO;
  if (on_bridge && QXCOVSCtl({"--if-exists", "del-port", tap}) != 0) return -EIO;
  if (VirshRun({"domif-setlink", guest_id, on_bridge ? tap : mac, "down"}, nullptr, &out) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d virsh domif-setlink [%s]: %s", kFile, __LINE__,
                  guest_id.c_str(), talvenor::LogText(out, 1024).c_str());
    return -EIO;
  }
  return 0;
}

// The live interface element `block` with the new source bridge, the
// network's VLAN tag (none for 0) and its link up: the daemon keeps its
// tap, MAC, port id and address and moves the port itself. "" when the
// element names no source bridge.
std::string RebridgedInterface(const std::string& block, const std::string& bridge, int vlan) {
  std::string x = block;
  const std::string old_bridge = Attr(block, "<source", "bridge");
  const size_t src = x.find("<source bridge='" + old_bridge + "'");
  if (src == std::string::npos) return "";
  x.replace(src, 16 + old_bridge.size() + 1, "<source bridge='" + bridge + "'");
  DropElement(x, "vlan");
  DropElement(x, "link");
  std::string extra;
  if (vlan > 0) extra += "<vlan><tag id='" + std::to_string(vlan) + "'/></vlan>";
  extra += "<link state='up'/>";
  x.insert(x.rfind("</interface>"), extra);
  return x;
}

// Moves a running guest's tap to `bridge`: through the daemon, else on the
// switch with the link brought up (the definition follows the records at
// the next start). 0 once the tap is on the bridge, else -EIO.
int MoveToBridge(const std::string& guest_id, const std::string& block, const std::string& tap,
                 const std::string& bridge, int vlan) {
  const std::string x = RebridgedInterface(block, bridge, vlan);
  if (x.empty()) return -EIO;
  std::string out;
  int rc = UpdateLive(guest_id, x + "\n", &out);
  if (rc == 0 && TapBridge(tap) == bridge) return 0;
  if (rc != 0) {
    talvenor::Log(LOG_NOTICE, "%s:%d virsh update-device [%s]: %s; moving the port", kFile,
                  __LINE__, guest_id.c_str(), talvenor::LogText(out, 1024).c_str());
  }
  // The daemon would not move it: move the port on the switch, then bring
  // the link up.
  if (MoveTap(tap, bridge, vlan) != 0 || TapBridge(tap) != bridge) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to move [%s] of guest [%s] to [%s]", kFile, __LINE__,
                  tap.c_str(), guest_id.c_str(), bridge.c_str());
    return -EIO;
  }
  VirshRun({"domif-setlink", guest_id, tap, "up"}, &out);
  return 0;
}

}  // namespace

int GuestNicUpdateLive(const std::string& guest_id, const Json::Value& nic) {
  if (!Utils::isUUID(guest_id)) return -EINVAL;
  if (vgInstStatus(guest_id) != 1 || !vgInstDefined(guest_id)) return 0;
  const std::string mac = nic[_k::mac_address].asString();
  std::string live;
  if (!PlainMac(mac) || VirshRun({"dumpxml", guest_id}, &live) != 0) return -EIO;
  std::string block = LiveInterface(live, mac);
  if (block.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s] has no NIC [%s]", kFile, __LINE__, guest_id.c_str(),
                  mac.c_str());
    return -EIO;
  }
  const std::string network_id = nic[_k::network_group_id].asString();
  std::string bridge = network_id.empty() ? "" : GuestNicBridge(network_id);
  if (!bridge.empty() && !PlainBridge(bridge)) bridge.clear();
  const int vlan = bridge.empty() ? 0 : NetworkVlan(network_id);
  const std::string tap = Attr(block, "<target", "dev");
  const bool on_bridge = Attr(block, "<interface", "type") == "bridge";
  // No bridge here: the NIC leaves its switch and loses its link.
  if (bridge.empty()) return LeaveSwitch(guest_id, mac, tap, on_bridge);
  if (!on_bridge || !PlainBridge(tap)) {
    // A NIC the guest started without a switch has no tap to move: it
    // joins the bridge at the guest's next start.
    talvenor::Log(LOG_WARNING, "%s:%d NIC [%s] of guest [%s] joins [%s] at the next start", kFile,
                  __LINE__, mac.c_str(), guest_id.c_str(), bridge.c_str());
    return -EIO;
  }
  return MoveToBridge(guest_id, block, tap, bridge, vlan);
}

}  // namespace UlvoQXC
