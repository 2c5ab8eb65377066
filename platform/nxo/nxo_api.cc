// The NAS operating system web APIs this host's own software asks about
// itself: the batch API "ULVO.Entry.Request", the four VPN server lists, the
// relay service ("ULVO.Core.Farlynx") and the network settings and
// interfaces ("ULVO.Core.Network", ".Ethernet", ".Bond").
//
// Answers come from the host's NAS settings file <root>/etc/talvenor/nxo.json
// and from the real network interfaces (getifaddrs):
//   {"vpn": {"pptp": [...], "openvpn": [...], "openvpnwithconf": [...],
//            "l2tp": [...]},            each entry e.g. {"name","virtual_ip","status"}
//    "farlynx": {"enabled": bool, "server_alias": string},
//    "pppoe": {"enabled": bool, "ip": string},
//    "interfaces": [...]}               optional: replaces the real interface list
// Every method but the batch needs an administrator (else 105; the batch
// runs each sub-request as the caller). A missing file means no VPN server,
// relay and PPPoE disabled; a VPN list that is present but not an array is
// answered with 117.
//
// Each request is served by one worker process; nothing is shared.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <map>
#include <string>

#include "api_table.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "webapi/webapi.h"

namespace {

using ULVO::APIRequest;
using ULVO::APIResponse;

constexpr int kErrPermission = 105;
constexpr int kErrBadParam = 120;
constexpr int kErrSettings = 117;
constexpr size_t kMaxCompound = 32;

// The NAS settings file as an object (empty when missing or malformed).
Json::Value Settings() {
  Json::Value v;
  if (!talvenor::JsonFromFile(talvenor::RootPath("/etc/talvenor/nxo.json"), &v) || !v.isObject())
    return Json::Value(Json::objectValue);
  return v;
}

// True for an administrator; otherwise answers 105 and gives false.
bool RequireAdmin(APIRequest* rq, APIResponse* rs) {
  if (rq->IsAdmin()) return true;
  rs->SetError(kErrPermission);
  return false;
}

// Batch: runs each sub-request ({"api","version","method", params...}) in
// this worker as the caller and answers {"has_fail", "result": [envelopes]}.
void EntryRequest(APIRequest* rq, APIResponse* rs) {
  Json::Value compound = rq->GetParam("compound");
  if (compound.isString()) talvenor::JsonParse(compound.asString(), &compound);
  if (!compound.isArray() || compound.size() > kMaxCompound) {
    rs->SetError(kErrBadParam, "compound");
    return;
  }
  Json::Value result(Json::arrayValue);
  bool has_fail = false;
  for (const Json::Value& sub : compound) {
    Json::Value out;
    if (!sub.isObject() || !sub["api"].isString() || !sub["method"].isString() ||
        !sub["version"].isInt() || sub["api"].asString() == "ULVO.Entry.Request") {
      out["success"] = false;
      out["error"]["code"] = kErrBadParam;
    } else {
      Json::Value params(Json::objectValue);
      for (const auto& name : sub.getMemberNames())
        if (name != "api" && name != "version" && name != "method") params[name] = sub[name];
      ULVO::APIRunner::Exec(out, sub["api"].asString(), sub["version"].asInt(),
                            sub["method"].asString(), params, rq->GetLoginUserName());
    }
    if (!out.isObject() || !out.get("success", false).asBool()) has_fail = true;
    result.append(out);
  }
  Json::Value data(Json::objectValue);
  data["has_fail"] = has_fail;
  data["result"] = result;
  rs->SetSuccess(data);
}

// The servers of one VPN kind as listed in the settings.
void VpnList(APIRequest* rq, APIResponse* rs, const char* kind) {
  if (!RequireAdmin(rq, rs)) return;
  Json::Value vpn = Settings()["vpn"];
  Json::Value list = vpn.isObject() ? vpn[kind] : Json::Value();
  if (list.isNull()) {
    rs->SetSuccess(Json::Value(Json::arrayValue));
  } else if (list.isArray()) {
    rs->SetSuccess(list);
  } else {
    rs->SetError(kErrSettings, kind);  // a malformed settings entry
  }
}
void VpnPptp(APIRequest* rq, APIResponse* rs) { VpnList(rq, rs, "pptp"); }
void VpnOpenVpn(APIRequest* rq, APIResponse* rs) { VpnList(rq, rs, "openvpn"); }
void VpnOpenVpnConf(APIRequest* rq, APIResponse* rs) { VpnList(rq, rs, "openvpnwithconf"); }
void VpnL2tp(APIRequest* rq, APIResponse* rs) { VpnList(rq, rs, "l2tp"); }

// The relay service: {"enabled", "server_alias"}.
void FarlynxGet(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs)) return;
  Json::Value f = Settings()["farlynx"];
  Json::Value data(Json::objectValue);
  data["enabled"] = f.isObject() && f["enabled"].isBool() && f["enabled"].asBool();
  data["server_alias"] =
      f.isObject() && f["server_alias"].isString() ? f["server_alias"].asString() : "";
  rs->SetSuccess(data);
}

// Host network settings: {"server_name", "arp_ignore", "pppoe": {"enabled", "ip"}}.
void NetworkGet(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs)) return;
  Json::Value s = Settings();
  char host[256] = {0};
  gethostname(host, sizeof(host) - 1);
  Json::Value data(Json::objectValue);
  data["server_name"] = host;
  data["arp_ignore"] = s["network"].isObject() && s["network"]["arp_ignore"].isBool()
                           ? s["network"]["arp_ignore"].asBool()
                           : false;
  Json::Value pppoe(Json::objectValue);
  bool enabled =
      s["pppoe"].isObject() && s["pppoe"]["enabled"].isBool() && s["pppoe"]["enabled"].asBool();
  pppoe["enabled"] = enabled;
  pppoe["ip"] = enabled && s["pppoe"]["ip"].isString() ? s["pppoe"]["ip"].asString() : "";
  data["pppoe"] = pppoe;
  rs->SetSuccess(data);
}

// Whether an interface is a bond (by the kernel's bonding folder or its name).
bool IsBond(const std::string& ifname) {
  struct stat st;
  std::string p = "/sys/class/net/" + ifname + "/bonding";
  return ::stat(p.c_str(), &st) == 0 || ifname.rfind("bond", 0) == 0;
}

// The host's interfaces other than loopback: {"id","ip","mask","status","type"}
// with status "connected" when the interface is up and running, and the
// IPv4 address (empty when it has none).
Json::Value Interfaces() {
  Json::Value s = Settings();
  if (s["interfaces"].isArray()) return s["interfaces"];
  std::map<std::string, Json::Value> by_name;
  std::vector<std::string> order;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Json::Value(Json::arrayValue);
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr || (a->ifa_flags & IFF_LOOPBACK)) continue;
    std::string name = a->ifa_name;
    if (!by_name.count(name)) {
      Json::Value e(Json::objectValue);
      e["id"] = name;
      e["ip"] = "";
      e["mask"] = "";
      bool up = (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING);
      e["status"] = up ? "connected" : "disconnected";
      e["type"] = IsBond(name) ? "bond" : "lan";
      by_name[name] = e;
      order.push_back(name);
    }
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET &&
        by_name[name]["ip"].asString().empty()) {
      char buf[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof(buf));
      by_name[name]["ip"] = buf;
      if (a->ifa_netmask != nullptr) {
        char m[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr, m, sizeof(m));
        by_name[name]["mask"] = m;
      }
    }
  }
  freeifaddrs(list);
  Json::Value out(Json::arrayValue);
  for (const auto& n : order) out.append(by_name[n]);
  return out;
}

// The ethernet (bonds false) or bond (bonds true) interfaces.
void InterfaceList(APIRequest* rq, APIResponse* rs, bool bonds) {
  if (!RequireAdmin(rq, rs)) return;
  Json::Value out(Json::arrayValue);
  for (const Json::Value& e : Interfaces())
    if (e.isObject() && (e["type"].asString() == "bond") == bonds) out.append(e);
  rs->SetSuccess(out);
}
void EthernetList(APIRequest* rq, APIResponse* rs) { InterfaceList(rq, rs, false); }
void BondList(APIRequest* rq, APIResponse* rs) { InterfaceList(rq, rs, true); }

APITableEntry kTable[] = {
    {"ULVO.Entry.Request", 2, "request", EntryRequest},
    {"ULVO.Core.Network.VPN.PPTP", 1, "list", VpnPptp},
    {"ULVO.Core.Network.VPN.OpenVPN", 1, "list", VpnOpenVpn},
    {"ULVO.Core.Network.VPN.OpenVPNWithConf", 1, "list", VpnOpenVpnConf},
    {"ULVO.Core.Network.VPN.L2TP", 1, "list", VpnL2tp},
    {"ULVO.Core.Farlynx", 1, "get", FarlynxGet},
    {"ULVO.Core.Network", 1, "get", NetworkGet},
    {"ULVO.Core.Network.Ethernet", 1, "list", EthernetList},
    {"ULVO.Core.Network.Bond", 1, "list", BondList},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) APITableEntry* GetAPITable() { return kTable; }
