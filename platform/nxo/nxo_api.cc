// The NAS operating system web APIs this host's own software asks about
// itself: the batch API "ULVO.Entry.Request", the four VPN server lists, the
// relay service ("ULVO.Core.Farlynx") and the network settings and
// interfaces ("ULVO.Core.Network", ".Ethernet", ".Bond"), and the product
// package ("ULVO.Core.Package", qxc/cluster/package.h). arp_ignore is the kernel
// setting of the host's own network namespace.
//
// Answers come from the host's NAS settings file <root>/etc/talvenor/nxo.json
// and from the real network interfaces (getifaddrs):
//   {"vpn": {"pptp": [...], "openvpn": [...], "openvpnwithconf": [...],
//            "l2tp": [...]},            each entry e.g. {"name","virtual_ip","status"}
//    "farlynx": {"enabled": bool, "server_alias": string},
//    "pppoe": {"enabled": bool, "ip": string},
//    "interfaces": [...]}               optional: replaces the real interface list
// Every method but the batch needs an administrator (else 105). The batch
// runs each sub-request as the caller, past the same checks as a direct
// call (administrator-only namespaces, task ownership; webapi/authz.h).
// A missing file means no VPN server,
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

#include <fstream>
#include <map>
#include <string>

#include "api_table.h"
#include "nxo_storage.h"
#include "qxc/cluster/package.h"
#include "talvenor/privileges.h"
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
// this worker on behalf of the caller (APIRunner::Exec with the caller's
// request, so a sub-request gets the answer a direct call would) and answers
// {"has_fail", "result": [envelopes]}. "compound" is an array or its JSON
// text; a malformed sub-request is answered 120 in its place.
void EntryRequest(APIRequest* rq, APIResponse* rs) {
  Json::Value compound = rq->GetParam("compound");
  if (compound.isString()) {
    Json::Value parsed;
    compound = talvenor::JsonParse(compound.asString(), &parsed) ? parsed : Json::Value();
  }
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
      out["error"]["errors"] = "api, version and method are required";
    } else {
      Json::Value params(Json::objectValue);
      for (const auto& name : sub.getMemberNames())
        if (name != "api" && name != "version" && name != "method") params[name] = sub[name];
      ULVO::APIRunner::Exec(out, sub["api"].asString(), sub["version"].asInt(),
                            sub["method"].asString(), params, *rq);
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

// net.ipv4.conf.all.arp_ignore of this host's own network namespace: its
// value, or -1 when it cannot be read.
int ArpIgnoreGet() {
  std::ifstream in("/proc/sys/net/ipv4/conf/all/arp_ignore");
  int v = -1;
  if (!(in >> v)) return -1;
  return v;
}

// ULVO.Core.Network set {"arp_ignore": bool}: writes the kernel setting
// (1 or 0). 120 for a missing or non-boolean value, 117 when the kernel
// refuses the write.
void NetworkSet(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs)) return;
  auto flag = rq->GetAndCheckBool("arp_ignore", ULVO::PARAM_REQUIRED);
  if (flag.IsInvalid() || !flag.IsSet()) {
    rs->SetError(kErrBadParam, "arp_ignore");
    return;
  }
  bool ok = false;
  {
    talvenor::ScopedRootIds root;
    std::ofstream out("/proc/sys/net/ipv4/conf/all/arp_ignore");
    out << (flag.Get() ? "1" : "0") << "\n";
    out.flush();
    ok = static_cast<bool>(out);
  }
  if (!ok || ArpIgnoreGet() != (flag.Get() ? 1 : 0)) {
    rs->SetError(kErrSettings, "arp_ignore");
    return;
  }
  rs->SetSuccess(Json::Value());
}

// ULVO.Core.Package: this host's product package (record and files of
// qxc/cluster/package.h). status {"name"} -> {"installed","running","version"};
// upload (multipart, part "file") -> {"tmp"}; install {"tmp" or "task_id"
// (an upload of "ULVO.QXC.Utils"), "volume_path"};
// clean {"tmp"}; start {"name"}. 402 for a bad package, volume or upload
// name, 401 for another failure.
bool KnownPackage(APIRequest* rq, APIResponse* rs) {
  auto name = rq->GetAndCheckString("name", ULVO::PARAM_REQUIRED);
  if (name.IsInvalid() || name.Get("") != "Talvenor") {
    rs->SetError(402, "name");
    return false;
  }
  return true;
}
void PackageStatus(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs) || !KnownPackage(rq, rs)) return;
  UlvoQXC::TalvenorPkgState st;
  if (UlvoQXC::TalvenorPkgStateGet(st) != 0) {
    rs->SetError(401);
    return;
  }
  Json::Value data(Json::objectValue);
  data["installed"] = st.installed;
  data["running"] = st.running;
  data["version"] = st.installed ? st.version : "";
  rs->SetSuccess(data);
}
void PackageUpload(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs)) return;
  ULVO::APIUpload upload(rq);
  Json::Value file(Json::objectValue);
  if (upload.GetUploadFile(file) != 1 || !file["path"].isString()) {
    rs->SetError(402, "file");
    return;
  }
  std::string tmp;
  int rc = UlvoQXC::TalvenorPkgUploadAccept(file["path"].asString(), tmp);
  if (rc != 0) {
    rs->SetError(rc == -2 ? 402 : 401);
    return;
  }
  Json::Value data(Json::objectValue);
  data["tmp"] = tmp;
  rs->SetSuccess(data);
}
void PackageInstall(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs)) return;
  const std::string volume = rq->GetAndCheckString("volume_path").Get("");
  // A file pushed by another member is named by its upload task id.
  int rc = rq->HasParam("task_id")
               ? UlvoQXC::TalvenorPkgInstallFromTask(rq->GetAndCheckString("task_id").Get(""), volume)
               : UlvoQXC::TalvenorPkgInstallFrom(rq->GetAndCheckString("tmp").Get(""), volume);
  if (rc != 0) {
    rs->SetError(rc == -2 ? 402 : 401);
    return;
  }
  rs->SetSuccess(Json::Value());
}
void PackageClean(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs)) return;
  if (UlvoQXC::TalvenorPkgClean(rq->GetAndCheckString("tmp").Get("")) != 0) {
    rs->SetError(402, "tmp");
    return;
  }
  rs->SetSuccess(Json::Value());
}
void PackageStart(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs) || !KnownPackage(rq, rs)) return;
  if (UlvoQXC::TalvenorPkgStart() != 0) {
    rs->SetError(401);
    return;
  }
  rs->SetSuccess(Json::Value());
}

// Host network settings: {"server_name", "arp_ignore", "pppoe": {"enabled", "ip"}}.
void NetworkGet(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs)) return;
  Json::Value s = Settings();
  char host[256] = {0};
  gethostname(host, sizeof(host) - 1);
  Json::Value data(Json::objectValue);
  data["server_name"] = host;
  data["arp_ignore"] = ArpIgnoreGet() > 0;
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

// Whether an interface is this host's Open vSwitch bridge (the bridge its
// OVS registration recorded).
bool IsOvsBridge(const std::string& ifname) {
  Json::Value rec;
  if (!talvenor::JsonFromFile(talvenor::RootPath("/var/lib/talvenor/qxc/ovs_register.tmp.json"), &rec) ||
      !rec.isObject()) {
    return false;
  }
  return rec["registered"].asBool() && rec["bridge"].asString() == ifname;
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
      e["type"] = IsBond(name) ? "bond" : IsOvsBridge(name) ? "ovs_bridge" : "lan";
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
    if (e.isObject() && (e["type"].isString() && e["type"].asString() == "bond") == bonds)
      out.append(e);
  rs->SetSuccess(out);
}
// ULVO.Core.User get {name}: success ({"name"}) exactly when the user
// exists in this host's users file; 401 for a missing name, 404 otherwise.
void UserGet(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs)) return;
  Json::Value name = rq->GetParam("name");
  if (!name.isString() || name.asString().empty()) {
    rs->SetError(401, "name");
    return;
  }
  Json::Value users;
  bool read = false;
  {
    talvenor::ScopedRootIds root;
    read = talvenor::JsonFromFile(talvenor::RootPath("/etc/talvenor/users.json"), &users);
  }
  if (!read || !users.isObject() || !users[name.asString()].isObject()) {
    rs->SetError(404, "name");
    return;
  }
  Json::Value data(Json::objectValue);
  data["name"] = name.asString();
  rs->SetSuccess(data);
}

// ULVO.Core.System v2 info {"type":"firmware"}: {"firmware_ver":
// "<major>.<minor>-<build>"} from the host's version file
// (<root>/etc.defaults/VERSION, key=value lines). 401 for another type, 117
// when the file holds no build number.
void SystemInfo(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs)) return;
  Json::Value type = rq->GetParam("type");
  if (!type.isString() || type.asString() != "firmware") {
    rs->SetError(401, "type");
    return;
  }
  std::map<std::string, std::string> kv;
  std::ifstream in(talvenor::RootPath("/etc.defaults/VERSION"));
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    kv[line.substr(0, eq)] = v;
  }
  if (kv["buildnumber"].empty()) {
    rs->SetError(kErrSettings, "buildnumber");
    return;
  }
  std::string major = kv["majorversion"].empty() ? "0" : kv["majorversion"];
  std::string minor = kv["minorversion"].empty() ? "0" : kv["minorversion"];
  Json::Value data(Json::objectValue);
  data["firmware_ver"] = major + "." + minor + "-" + kv["buildnumber"];
  rs->SetSuccess(data);
}

void EthernetList(APIRequest* rq, APIResponse* rs) { InterfaceList(rq, rs, false); }
void BondList(APIRequest* rq, APIResponse* rs) { InterfaceList(rq, rs, true); }

APITableEntry kTable[] = {
    {"ULVO.Entry.Request", 1, "request", EntryRequest},
    {"ULVO.Entry.Request", 2, "request", EntryRequest},
    {"ULVO.Core.Network.VPN.PPTP", 1, "list", VpnPptp},
    {"ULVO.Core.Network.VPN.OpenVPN", 1, "list", VpnOpenVpn},
    {"ULVO.Core.Network.VPN.OpenVPNWithConf", 1, "list", VpnOpenVpnConf},
    {"ULVO.Core.Network.VPN.L2TP", 1, "list", VpnL2tp},
    {"ULVO.Core.Farlynx", 1, "get", FarlynxGet},
    {"ULVO.Core.Network", 1, "get", NetworkGet},
    {"ULVO.Core.Network", 1, "set", NetworkSet},
    {"ULVO.Core.Package", 1, "status", PackageStatus},
    {"ULVO.Core.Package", 1, "upload", PackageUpload},
    {"ULVO.Core.Package", 1, "install", PackageInstall},
    {"ULVO.Core.Package", 1, "clean", PackageClean},
    {"ULVO.Core.Package", 1, "start", PackageStart},
    {"ULVO.Core.Network.Ethernet", 1, "list", EthernetList},
    {"ULVO.Core.Network.Bond", 1, "list", BondList},
    {"ULVO.Core.User", 1, "get", UserGet},
    {"ULVO.Core.System", 2, "info", SystemInfo},
    {"ULVO.Core.Storage.Volume", 1, "list", NxoStorage::VolumeList},
    {"ULVO.Core.Storage.Volume", 1, "get", NxoStorage::VolumeGet},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) APITableEntry* GetAPITable() { return kTable; }
