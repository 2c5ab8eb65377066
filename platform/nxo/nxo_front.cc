// NAS operating system web APIs the front module asks of a host (its own or
// one about to join): host discovery, the virtualisation capability, the
// Open vSwitch state, the installed packages and the system utilisation.
//
//   "ULVO.Core.Findhost" list {"total_time", "interval"}: the hosts that
//       answered a discovery search of the local networks (qxc/network/findhost.h);
//       bad timing 120, no socket 117.
//   "ULVO.Core.Talvenor.Host.Capability" get: {"cpu_cores", "memory_size"
//       (KiB), "kvm" (true when guests run with KVM here), "accel" ("kvm" or
//       "tcg"), "accel_setting" (host setting guest_accel), "accel_usable"
//       (false when the setting asks for KVM and no guest runs under it),
//       "accel_reason" (the choice and why, in words)}.
//   "ULVO.Core.Network.OVS" get: {"enabled"} from the NAS settings file
//       <root>/etc/talvenor/nxo.json member "ovs"."enabled" (default true).
//   "ULVO.Core.Package" get {"id"} / list: the product package "Talvenor"
//       ({"id", "version", "status": "running"|"stopped"}); get of a package
//       that is not installed answers 2202, an unknown id 120.
//   "ULVO.Core.System.Utilization" get: {"memory": {"memory_size",
//       "memory_free"} (KiB, /proc/meminfo), "network": [{"device", "rx",
//       "tx"}] (bytes, /proc/net/dev), "space": {"volume": [{"display_name",
//       "write_byte", "read_byte"}]} (the /volumeN folders; no counters
//       here: 0), "cpu": {"usage": percent, the last minute's load over the
//       online processors}, "up_time" (seconds, /proc/uptime)}.
//   "ULVO.Core.Network.Interface" list: [{"ifname", "speed" (Mb/s, 0 when
//       unknown), "status" ("connected"/"disconnected"), "type" ("ethernet"
//       or "wificlient")}] of /sys/class/net, loopback left out.
//   "ULVO.Core.Sharing" get, set, delete, list: the sharing links (nxo_sharing.h).
// Every method needs an administrator (else 105).
//
// Each request is served by one worker process; nothing is shared.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api_table.h"
#include "nxo_sharing.h"
#include "qxc/cluster/package.h"
#include "qxc/guest/guest_accel.h"
#include "qxc/network/findhost.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/privileges.h"
#include "webapi/webapi.h"

namespace {

using ULVO::APIRequest;
using ULVO::APIResponse;

constexpr int kErrPermission = 105;
constexpr int kErrBadParam = 120;
constexpr int kErrSettings = 117;
constexpr int kErrNoPackage = 2202;

bool RequireAdmin(APIRequest* rq, APIResponse* rs) {
  if (rq->IsAdmin()) return true;
  rs->SetError(kErrPermission);
  return false;
}

// A "Key: value kB" figure of /proc/meminfo; 0 when absent.
uint64_t MemInfo(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string name;
  uint64_t value = 0;
  std::string unit;
  while (in >> name >> value) {
    std::getline(in, unit);
    if (name == key + ":") return value;
  }
  return 0;
}

// Searches the local networks for hosts: {"mode" (any text), "total_time"
// (seconds, 1-60, default 6), "interval" (seconds between requests,
// 1-total_time, default 2)}; the records that came back.
void FindhostList(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs)) return;
  auto total = rq->GetAndCheckInt("total_time", ULVO::PARAM_OPTIONAL);
  auto interval = rq->GetAndCheckInt("interval", ULVO::PARAM_OPTIONAL);
  if (total.IsInvalid() || interval.IsInvalid() || total.Get(6) < 1 || total.Get(6) > 60 ||
      interval.Get(2) < 1 || interval.Get(2) > total.Get(6)) {
    rs->SetError(kErrBadParam, "total_time");
    return;
  }
  std::vector<Json::Value> found;
  if (UlvoQXC::FindhostSearch(total.Get(6), interval.Get(2), &found) != 0) {
    rs->SetError(kErrSettings, "findhost");
    return;
  }
  Json::Value records(Json::arrayValue);
  for (auto& r : found) records.append(r);
  rs->SetSuccess(records);
}

// CPU threads, memory and hardware virtualisation of this host.
void CapabilityGet(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs)) return;
  Json::Value data(Json::objectValue);
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  data["cpu_cores"] = static_cast<int>(cpus > 0 ? cpus : 1);
  data["memory_size"] = static_cast<Json::UInt64>(MemInfo("MemTotal"));
  // Whether guests run with KVM here, and why (qxc/guest/guest_accel.h).
  const UlvoQXC::GuestAccelChoice accel = UlvoQXC::GuestAccelNow();
  data["kvm"] = accel.kvm && accel.ok;
  data["accel"] = accel.kvm ? "kvm" : "tcg";
  data["accel_setting"] = accel.setting;
  data["accel_usable"] = accel.ok;
  data["accel_reason"] = accel.reason;
  rs->SetSuccess(data);
}

// Whether Open vSwitch is on (NAS settings, default on).
void OvsGet(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs)) return;
  Json::Value settings;
  talvenor::ScopedRootIds root;
  bool enabled = true;
  if (talvenor::JsonFromFile(talvenor::RootPath("/etc/talvenor/nxo.json"), &settings) &&
      settings.isObject() && settings["ovs"].isObject() && settings["ovs"]["enabled"].isBool())
    enabled = settings["ovs"]["enabled"].asBool();
  Json::Value data(Json::objectValue);
  data["enabled"] = enabled;
  rs->SetSuccess(data);
}

// The product package's entry; false when it is not installed.
bool PackageEntry(Json::Value& entry) {
  UlvoQXC::TalvenorPkgState st;
  if (UlvoQXC::TalvenorPkgStateGet(st) != 0 || !st.installed) return false;
  entry = Json::Value(Json::objectValue);
  entry["id"] = "Talvenor";
  entry["version"] = st.version;
  entry["status"] = st.running ? "running" : "stopped";
  return true;
}

void PackageGet(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs)) return;
  auto id = rq->GetAndCheckString("id", ULVO::PARAM_REQUIRED);
  if (id.IsInvalid() || id.Get("") != "Talvenor") {
    rs->SetError(kErrBadParam, "id");
    return;
  }
  Json::Value entry;
  if (!PackageEntry(entry)) {
    rs->SetError(kErrNoPackage, Json::Value());
    return;
  }
  // "additional": ["beta"] adds {"beta"}: the NAS settings' "package"."beta"
  // (default false).
  const Json::Value more = rq->GetParam("additional");
  if (more.isArray() && std::find(more.begin(), more.end(), Json::Value("beta")) != more.end()) {
    Json::Value settings;
    talvenor::ScopedRootIds root;
    bool beta = talvenor::JsonFromFile(talvenor::RootPath("/etc/talvenor/nxo.json"), &settings) &&
                settings.isObject() && settings["package"].isObject() &&
                settings["package"]["beta"].isBool() && settings["package"]["beta"].asBool();
    entry["additional"]["beta"] = beta;
  }
  rs->SetSuccess(entry);
}

void PackageList(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs)) return;
  Json::Value data(Json::objectValue);
  data["packages"] = Json::Value(Json::arrayValue);
  Json::Value entry;
  if (PackageEntry(entry)) data["packages"].append(entry);
  data["total"] = data["packages"].size();
  rs->SetSuccess(data);
}

// Memory, network traffic, volumes and up time of this host.
void UtilizationGet(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs)) return;
  Json::Value data(Json::objectValue);
  data["memory"]["memory_size"] = static_cast<Json::UInt64>(MemInfo("MemTotal"));
  data["memory"]["memory_free"] = static_cast<Json::UInt64>(MemInfo("MemAvailable"));
  data["network"] = Json::Value(Json::arrayValue);
  std::ifstream dev("/proc/net/dev");
  std::string line;
  while (std::getline(dev, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    std::istringstream fields(line.substr(colon + 1));
    uint64_t v[9] = {};
    for (auto& x : v) fields >> x;
    if (!fields) continue;
    Json::Value n(Json::objectValue);
    n["device"] = name;
    n["rx"] = static_cast<Json::UInt64>(v[0]);
    n["tx"] = static_cast<Json::UInt64>(v[8]);
    data["network"].append(n);
  }
  data["space"]["volume"] = Json::Value(Json::arrayValue);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(talvenor::RootPath("/"), ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("volume", 0) != 0 || name.size() == 6 || !e.is_directory(ec)) continue;
    if (name.find_first_not_of("0123456789", 6) != std::string::npos) continue;
    Json::Value v(Json::objectValue);
    v["display_name"] = name;
    v["write_byte"] = 0;
    v["read_byte"] = 0;
    data["space"]["volume"].append(v);
  }
  // CPU use: the last minute's load over the online processors, in percent.
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  int usage = static_cast<int>(load * 100 / static_cast<double>(cpus > 0 ? cpus : 1));
  data["cpu"]["usage"] = usage < 0 ? 0 : (usage > 100 ? 100 : usage);
  double up = 0;
  std::ifstream uptime("/proc/uptime");
  uptime >> up;
  data["up_time"] = static_cast<Json::Int64>(up);
  rs->SetSuccess(data);
}

// One line of a /sys/class/net file ("" when unreadable).
std::string SysNet(const std::string& ifname, const char* file) {
  std::ifstream in("/sys/class/net/" + ifname + "/" + file);
  std::string v;
  std::getline(in, v);
  return v;
}

// The host's network interfaces (/sys/class/net, loopback left out).
void InterfaceList(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs)) return;
  Json::Value list(Json::arrayValue);
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net", ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (name == "lo") continue;
    Json::Value i(Json::objectValue);
    i["ifname"] = name;
    long speed = std::strtol(SysNet(name, "speed").c_str(), nullptr, 10);
    i["speed"] = static_cast<Json::Int64>(speed > 0 ? speed : 0);
    i["status"] = SysNet(name, "operstate") == "up" ? "connected" : "disconnected";
    const bool wireless = std::filesystem::exists("/sys/class/net/" + name + "/wireless", ec);
    i["type"] = wireless ? "wificlient" : "ethernet";
    list.append(i);
  }
  rs->SetSuccess(list);
}

APITableEntry kTable[] = {
    {"ULVO.Core.Findhost", 1, "list", FindhostList},
    {"ULVO.Core.Talvenor.Host.Capability", 1, "get", CapabilityGet},
    {"ULVO.Core.Network.OVS", 1, "get", OvsGet},
    {"ULVO.Core.Package", 1, "get", PackageGet},
    {"ULVO.Core.Package", 1, "list", PackageList},
    {"ULVO.Core.System.Utilization", 1, "get", UtilizationGet},
    {"ULVO.Core.Network.Interface", 1, "list", InterfaceList},
    {"ULVO.Core.Sharing", 1, "get", NxoSharing::Get},
    {"ULVO.Core.Sharing", 1, "set", NxoSharing::Set},
    {"ULVO.Core.Sharing", 1, "delete", NxoSharing::Delete},
    {"ULVO.Core.Sharing", 1, "list", NxoSharing::List},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) APITableEntry* GetAPITable() { return kTable; }
