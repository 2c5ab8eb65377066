/*
 * Serves the virtual switch calls of a web API: listing, reading, creating, editing and deleting
 * switches, and offering host interfaces for them. Handlers check parameters, read or change the
 * stored switch record and answer in JSON; changes also leave a line in the cluster log. The
 * record comes first and the hosts follow: Create stores it and then has each host build its
 * bridge in a task, while Set stores its changes and then calls SendFailOverRequest for the hosts
 * of the added interfaces. A private switch is tied to one host by host_id; an external one maps
 * hosts to interfaces in nics.
 */
#include "Network/network.h"

#include <syslog.h>

#include <algorithm>
#include <set>
#include <vector>

#include "Utils/front_core.h"
#include "Utils/road.h"
#include "guestlib/front/front_storage.h"
#include "guestlib/front/rights.h"
#include "qxc/cluster/upgrade.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/store/dashboard.h"
#include "qxc/web/front_support.h"
#include "qxc/network/network.h"
#include "qxc/network/nic_names.h"
#include "qxc/peer/sender.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/reason.h"

namespace TalvenorWebAPI {
namespace {

namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;
using ULVO::APIRequest;
using ULVO::APIResponse;

constexpr char kFile[] = "Network/Network";
// For List and ListAvailInterface when a stored record cannot be read; Get answers kErrNetGet in
// that case.
constexpr int kErrRecord = 403;

// True when every element is an object with string "host_id" and
// "interface_id" (null: no elements); otherwise logs "Bad member" and
// answers 401.
bool CheckInterfaces(const APIRequest* request, APIResponse* response, const Json::Value& refs) {
  if (refs.isNull()) return true;
  for (const auto& e : refs) {
    // On a const Json::Value a missing key reads as null, so isString() covers both a missing
    // member and a wrong type. isObject() has to come first, because looking up a key in a text or
    // a number is an error in jsoncpp.
    if (!e.isObject() || !e["host_id"].isString() || !e["interface_id"].isString()) {
      talvenor::Log(LOG_ERR, "%s:%d Bad member, request: %s", kFile, __LINE__,
                    talvenor::LogText(talvenor::RedactedText(request->GetParam("")), 4096).c_str());
      response->SetError(kErrBadParam, Json::Value());
      return false;
    }
  }
  return true;
}

// fmt must hold exactly one %s, which a fills. Names go in as the argument and not as part of the
// format, so a percent sign in a switch name stays text.
void Log1(const APIRequest* request, int priority, const char* fmt, const std::string& a) {
  UlvoQXC::ClusterLogAdd(request->GetLoginUserName(), priority, fmt, a.c_str());
}

// Names of the guests keyed in `guests`, in key order; unknown ones left out.
void AppendGuestNames(const Json::Value& guests, std::vector<std::string>& names) {
  // Adds to names without clearing it, so Set can gather the guests of several hosts in one list.
  // Anything but an object adds nothing.
  if (!guests.isObject()) return;
  for (const auto& id : guests.getMemberNames()) {
    std::string name;
    if (UlvoTalvenor::GetGuestNameById(id, name) == 0) names.push_back(name);
  }
}

// Error data for the refusals in Set. The guests are one text and not an array: guests a and b
// give "a,b".
Json::Value NameAndGuests(const std::string& name, const std::vector<std::string>& guests) {
  Json::Value d(Json::objectValue);
  d["name"] = name;
  d["guests"] = UlvoTalvenor::JoinVecString(guests, ",");
  return d;
}

bool HostName(const std::string& host_id, std::string& name) {
  return UlvoQXC::Utils::GetHostNameById(host_id, name);
}

// True when `nics` (host id -> interfaces) lists the interface of the host.
bool Lists(const Json::Value& nics, const std::string& host_id, const std::string& nic_id) {
  if (!nics.isObject() || !nics.isMember(host_id)) return false;
  const Json::Value& e = nics[host_id];
  // A host's entry comes in two shapes, an object keyed by interface id or an array of ids, and
  // both count as listing the interface. NicIds reads the same two shapes, so a third one would
  // have to be added in both places.
  if (e.isObject()) return e.isMember(nic_id);
  if (e.isArray()) {
    for (const auto& v : e) {
      if (v.isString() && v.asString() == nic_id) return true;
    }
  }
  return false;
}

// The interface ids of one host's entry, sorted.
std::vector<std::string> NicIds(const Json::Value& entry) {
  std::vector<std::string> ids;
  if (entry.isObject()) {
    // jsoncpp returns member names in key order, so only the array branch needs a sort.
    ids = entry.getMemberNames();
  } else if (entry.isArray()) {
    for (const auto& v : entry) {
      if (v.isString()) ids.push_back(v.asString());
    }
    std::sort(ids.begin(), ids.end());
  }
  return ids;
}

// One available-interface entry per physical interface of every host.
int ListClusterInterfaces(Json::Value& list) {
  std::vector<std::string> hosts;
  // 2: the store holds no host (nothing to list).
  if (int rc = DB::DashCate::Host.List(hosts); rc != 0 && rc != 2) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list hosts", kFile, __LINE__);
    return -1;
  }
  for (const auto& h : hosts) {
    std::string host_name;
    // One host or interface that cannot be named fails the whole call, so the caller never offers
    // a list with gaps. The list may be partly filled by then; callers drop it on -1.
    if (!HostName(h, host_name)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get host name by %s", kFile, __LINE__,
                    talvenor::LogText(h).c_str());
      return -1;
    }
    std::vector<std::string> nics;
    int rc = DB::Dashboard(DB::DashCate::Host, h).Ls(K::nics, nics);
    // The same code 2 is let through here: a host with no interfaces stored adds no entries.
    if (rc != 0 && rc != 2) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to list nic on host [%s]", kFile, __LINE__,
                    talvenor::LogText(h).c_str());
      return -1;
    }
    for (const auto& nic : nics) {
      std::string ifname;
      if (!UlvoTalvenor::GetInterfaceNameById(h, nic, ifname)) return -1;
      Json::Value e(Json::objectValue);
      e["host_name"] = host_name;
      e["host_id"] = h;
      e["interface_name"] = ifname;
      e["interface_id"] = nic;
      // A starting value: ListAvailInterface turns it to true for the interfaces of the switch
      // asked about.
      e["checked"] = false;
      Json::Value stat;
      // Speed and status are extras. When they cannot be read the entry is still listed, without
      // these two members.
      if (UlvoTalvenor::GetNetStat(h, ifname, stat)) {
        e["speed_mbs"] = stat["speed"];
        e["status"] = stat["status"];
      }
      list.append(e);
    }
  }
  return 0;
}

// The answers of one host's compound reply: {utilisation networks, interface
// list}; false when the reply is not usable.
bool LiveFigures(const UlvoDRCore::Response& reply, Json::Value& util, Json::Value& ifaces) {
  if (!reply.isSuccess() || UlvoTalvenor::HasFail(reply) || !reply.hasData()) return false;
  const Json::Value result = reply.getDataField("result");
  // The positions follow the order in which GetSwitchInterfaces builds its compound: 0 is the
  // utilisation, 1 the interface list. A change of order there needs the same change here.
  if (!result.isArray() || result.size() < 2 || !result[0].isObject() || !result[1].isObject()) {
    return false;
  }
  const Json::Value& u = result[0]["data"];
  // A part without its array becomes an empty list and does not fail the reply, so the figures of
  // the other part are still used.
  util = u.isObject() && u["network"].isArray() ? u["network"] : Json::Value(Json::arrayValue);
  ifaces = result[1]["data"].isArray() ? result[1]["data"] : Json::Value(Json::arrayValue);
  return true;
}

// The member interfaces of the switch with their live figures.
int GetSwitchInterfaces(const std::string& id, Json::Value& list) {
  Json::Value obj;
  if (DB::Dashboard(DB::DashCate::NetworkGroup, id).Get(obj, K::object) != 0 || !obj.isObject()) {
    return -1;
  }
  // Any type but "external", a missing one included, takes this branch. The answer is a single row
  // with the host's name and dashes for the figures, or no row at all when the record names no
  // host; both count as success.
  if (!obj[K::type].isString() || obj[K::type].asString() != "external") {
    const std::string host_id = obj[K::host_id].isString() ? obj[K::host_id].asString() : "";
    if (host_id.empty()) return 0;
    std::string name;
    if (!HostName(host_id, name)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get host name [%s]", kFile, __LINE__,
                    talvenor::LogText(host_id).c_str());
      return -1;
    }
    Json::Value e(Json::objectValue);
    e["host_name"] = name;
    for (const char* k : {"interface_name", "has_sriov", "speed_mbs", "status", "rx", "tx"}) e[k] = "-";
    list.append(e);
    return 0;
  }
  const Json::Value nics = obj[K::nics].isObject() ? obj[K::nics] : Json::Value(Json::objectValue);
  const std::vector<std::string> hosts = nics.getMemberNames();
  // Without member hosts there is nobody to ask, so no request is sent.
  if (hosts.empty()) return 0;
  UlvoDRCore::Request rq;
  rq.setAPI("ULVO.Entry.Request");
  rq.setVersion(1);
  rq.setMethod("request");
  // Both questions travel in one request per host. LiveFigures picks the answers by position, so
  // keep the utilisation first and the interface list second.
  Json::Value compound(Json::arrayValue);
  Json::Value util(Json::objectValue);
  util["api"] = "ULVO.Core.System.Utilization";
  util["version"] = 1;
  util["method"] = "get";
  // Appending to a member that does not exist yet makes it an array, here with the single element
  // "network".
  util["resource"].append("network");
  compound.append(util);
  Json::Value ifl(Json::objectValue);
  ifl["api"] = "ULVO.Core.Network.Interface";
  ifl["version"] = 1;
  ifl["method"] = "list";
  compound.append(ifl);
  rq.addParam("compound", compound);
  rq.addParam("mode", "parallel");
  // All hosts are asked before the loop starts; the loop then only picks each host's reply by its
  // id.
  UlvoQXC::MultiResponse replies = UlvoQXC::MultiSender(hosts).process(rq);
  for (const auto& h : hosts) {
    std::string host_name;
    if (!HostName(h, host_name)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get host name [%s]", kFile, __LINE__,
                    talvenor::LogText(h).c_str());
      // Unlike ListClusterInterfaces, this function skips a host or an interface it cannot resolve
      // and still shows the others.
      continue;
    }
    Json::Value util_list, iface_list;
    // A host without a usable reply keeps its rows: the names and the SR-IOV setting come from the
    // store, and only speed, status, rx and tx are left out.
    const bool live = LiveFigures(replies.getResponse(h), util_list, iface_list);
    for (const auto& nic : NicIds(nics[h])) {
      std::string ifname;
      if (!UlvoTalvenor::GetInterfaceNameById(h, nic, ifname)) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get interface name [%s, %s]", kFile, __LINE__,
                      talvenor::LogText(h).c_str(), talvenor::LogText(nic).c_str());
        continue;
      }
      Json::Value e(Json::objectValue);
      e["host_name"] = host_name;
      e["interface_name"] = ifname;
      Json::Value nic_obj;
      if (DB::Dashboard(DB::DashCate::Host, h).Get(nic_obj, std::string(K::nics) + "/" + nic) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get host nic object [%s, %s]", kFile, __LINE__,
                      talvenor::LogText(h).c_str(), talvenor::LogText(nic).c_str());
        continue;
      }
      // Null when the stored interface is not an object.
      e["has_sriov"] = nic_obj.isObject() ? nic_obj[K::enable_sriov] : Json::Value();
      if (live) {
        // Names match exactly ("eth1" is not "eth10"), Open vSwitch prefix aside.
        for (const auto& i : iface_list) {
          if (i.isObject() && i["ifname"].isString() &&
              UlvoQXC::Utils::TrimOVSPrefix(i["ifname"].asString()) == ifname) {
            e["speed_mbs"] = i["speed"];
            e["status"] = i["status"];
            break;
          }
        }
        for (const auto& u : util_list) {
          if (u.isObject() && u["device"].isString() &&
              UlvoQXC::Utils::TrimOVSPrefix(u["device"].asString()) == ifname) {
            e["rx"] = u["rx"];
            e["tx"] = u["tx"];
            break;
          }
        }
      }
      list.append(e);
    }
  }
  return 0;
}

}  // namespace

void NetworkAPI::List(APIRequest*, APIResponse* response) {
  Json::Value networks;
  if (UlvoQXC::NetworkList(networks) != 0 || !networks.isArray()) {
    response->SetError(kErrRecord, Json::Value());
    return;
  }
  Json::Value table;
  // Read once for all switches; each switch picks its own rows from it through Lists. If the table
  // stays empty, only "interfaces" is empty, since num_interfaces is counted from the switch
  // record.
  UlvoTalvenor::GetAllInterfaceInfo(table);
  Json::Value result(Json::objectValue);
  result["networks"] = Json::Value(Json::arrayValue);
  for (const auto& n : networks) {
    if (!n.isObject()) continue;
    Json::Value e(Json::objectValue);
    e["name"] = n[K::name];
    e["network_id"] = n[K::network_group_id];
    e["type"] = n[K::type];
    e["host_id"] = n[K::host_id];
    const bool priv = n[K::type].isString() && n[K::type].asString() == "private";
    const Json::Value nics = n[K::nics].isObject() ? n[K::nics] : Json::Value(Json::objectValue);
    // A private switch has no physical interfaces to count. It has one host when host_id is set,
    // otherwise none.
    if (priv) {
      e["num_hosts"] = n[K::host_id].isString() && !n[K::host_id].asString().empty() ? 1 : 0;
      e["num_interfaces"] = 0;
    } else {
      // With two interfaces under host h1 and one under h2, num_hosts is 2 and num_interfaces is
      // 3.
      e["num_hosts"] = nics.size();
      size_t count = 0;
      for (const auto& h : nics.getMemberNames()) count += NicIds(nics[h]).size();
      e["num_interfaces"] = static_cast<Json::UInt64>(count);
    }
    e["interfaces"] = Json::Value(Json::arrayValue);
    for (const auto& t : table) {
      if (Lists(nics, t["host_id"].asString(), t["interface_id"].asString())) {
        e["interfaces"].append(t);
      }
    }
    Json::Value vnics;
    const std::string id = n[K::network_group_id].isString() ? n[K::network_group_id].asString() : "";
    // A failure for one switch fails the whole list, so no switch is shown with wrong counts.
    if (UlvoQXC::VNicListByNetwork(id, vnics) != 0) {
      response->SetError(kErrRecord, Json::Value());
      return;
    }
    // A set, so that a guest with several virtual interfaces on the switch counts once: two
    // interfaces of guest a and one of guest b give num_vinterfaces 3 and num_guests 2.
    std::set<std::string> guests;
    for (const auto& v : vnics) {
      if (v.isObject() && v[K::guest_id].isString()) guests.insert(v[K::guest_id].asString());
    }
    e["num_vinterfaces"] = vnics.size();
    e["num_guests"] = static_cast<Json::UInt64>(guests.size());
    // 0 is answered when the record holds no integer here.
    e["vlan_id"] = n[K::vlan_id].isIntegral() ? n[K::vlan_id].asInt() : 0;
    result["networks"].append(e);
  }
  // Either condition is enough. From the second call only the exact value 1 counts; any other
  // result does not freeze the list.
  result["is_freeze"] =
      !UlvoTalvenor::IsDashboardReady() || UlvoQXC::QXCIsIncompatibleUpgrading() == 1;
  response->SetSuccess(result);
}

void NetworkAPI::ListAvailInterface(APIRequest* request, APIResponse* response) {
  auto net = request->GetAndCheckString("network_id", ULVO::PARAM_OPTIONAL);
  if (net.IsInvalid()) {
    response->SetError(kErrBadParam, Json::Value());
    return;
  }
  Json::Value list(Json::arrayValue);
  const std::string id = net.Get("");
  Json::Value result(Json::objectValue);
  // Captures by reference, so it can be defined before the list is filled and reads it at the time
  // of the call. An empty list is answered as null, not as an empty array.
  auto answer = [&] {
    result["interfaces"] = list.empty() ? Json::Value() : list;
    response->SetSuccess(result);
  };
  // A missing and an empty network_id mean the same: every interface of the cluster, none of them
  // checked.
  if (id.empty()) {
    if (ListClusterInterfaces(list) != 0) {
      response->SetError(kErrNetListInterfaces, Json::Value());
      return;
    }
    answer();
    return;
  }
  Json::Value obj;
  if (DB::Dashboard(DB::DashCate::NetworkGroup, id).Get(obj, K::object) != 0 || !obj.isObject()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get : network/%s/object", kFile, __LINE__,
                  talvenor::LogText(id).c_str());
    response->SetError(kErrRecord, Json::Value());
    return;
  }
  // A switch of any other type, or of none, gets every interface of the cluster, with its own
  // members marked. The client thus sees both the current selection and what could be added.
  if (!obj[K::type].isString() || obj[K::type].asString() != "private") {
    if (ListClusterInterfaces(list) != 0) {
      response->SetError(kErrNetListInterfaces, Json::Value());
      return;
    }
    for (auto& e : list) {
      if (Lists(obj[K::nics], e["host_id"].asString(), e["interface_id"].asString())) {
        e["checked"] = true;
      }
    }
    answer();
    return;
  }
  std::vector<std::string> hosts;
  // 2: the store holds no host (nothing to list).
  if (int rc = DB::DashCate::Host.List(hosts); rc != 0 && rc != 2) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list hosts", kFile, __LINE__);
    response->SetError(kErrNetListInterfaces, Json::Value());
    return;
  }
  // Stays empty when the record names no host; then no row below is checked.
  const std::string own = obj[K::host_id].isString() ? obj[K::host_id].asString() : "";
  for (const auto& h : hosts) {
    std::string name;
    if (!HostName(h, name)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get host name by %s", kFile, __LINE__,
                    talvenor::LogText(h).c_str());
      response->SetError(kErrNetListInterfaces, Json::Value());
      return;
    }
    // A private switch is placed on a host and not on an interface, so there is one row per host.
    // The rows keep the members of the interface rows, with fixed texts where a host has no value
    // to give.
    Json::Value e(Json::objectValue);
    e["host_name"] = name;
    e["host_id"] = h;
    e["interface_name"] = "-";
    e["interface_id"] = "";
    e["checked"] = h == own;
    e["speed_mbs"] = "-";
    e["status"] = "";
    list.append(e);
  }
  answer();
}

void NetworkAPI::Get(APIRequest* request, APIResponse* response) {
  auto net = request->GetAndCheckString("network_id", ULVO::PARAM_REQUIRED,
                                        UlvoQXC::Utils::IsNotEmpty);
  if (net.IsInvalid()) {
    response->SetError(kErrBadParam, Json::Value());
    return;
  }
  const std::string id = net.Get();
  Json::Value obj;
  if (DB::Dashboard(DB::DashCate::NetworkGroup, id).Get(obj, K::object) != 0 || !obj.isObject()) {
    talvenor::Log(LOG_ERR, "%s:%d GetNetName failed", kFile, __LINE__);
    response->SetError(kErrNetGet, Json::Value());
    return;
  }
  Json::Value result(Json::objectValue);
  result["name"] = obj[K::name];
  result["interfaces"] = Json::Value(Json::arrayValue);
  // Fills the array inside result directly, which is why it is set to an empty array beforehand.
  if (GetSwitchInterfaces(id, result["interfaces"]) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d GetNicAndUtil failed", kFile, __LINE__);
    response->SetError(kErrNetGet, Json::Value());
    return;
  }
  std::vector<std::string> guest_ids;
  int rc = DB::DashCate::Guest.List(guest_ids);
  if (rc != 0 && rc != 2) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list guest [%d]", kFile, __LINE__, rc);
    talvenor::Log(LOG_ERR, "%s:%d GetVnic failed", kFile, __LINE__);
    response->SetError(kErrNetGet, Json::Value());
    return;
  }
  // Guests that the store still lists. A virtual interface whose guest is not among them is passed
  // over without a log line, while a listed guest whose name cannot be read is logged below.
  const std::set<std::string> known(guest_ids.begin(), guest_ids.end());
  Json::Value vnics;
  if (UlvoQXC::VNicListByNetwork(id, vnics) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d VNicListByNetwork failed [%s]", kFile, __LINE__,
                  talvenor::LogText(id).c_str());
    talvenor::Log(LOG_ERR, "%s:%d GetVnic failed", kFile, __LINE__);
    response->SetError(kErrNetGet, Json::Value());
    return;
  }
  Json::Value guests(Json::arrayValue);
  for (const auto& v : vnics) {
    if (!v.isObject() || !v[K::guest_id].isString()) continue;
    const std::string gid = v[K::guest_id].asString();
    if (known.count(gid) == 0) continue;
    // Keyed by host id. An interface counts as running when there is at least one host here, and
    // one host with a non-zero use_vf is enough to report use_vf.
    const Json::Value running = v[K::running].isObject() ? v[K::running] : Json::Value(Json::objectValue);
    bool use_vf = false;
    for (const auto& h : running.getMemberNames()) {
      const Json::Value& r = running[h];
      if (r.isObject() && r[K::use_vf].isIntegral() && r[K::use_vf].asInt() != 0) {
        use_vf = true;
        break;
      }
    }
    std::string name;
    if (UlvoTalvenor::GetGuestNameById(gid, name) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get guest name [%s]\n", kFile, __LINE__,
                    talvenor::LogText(gid).c_str());
      continue;
    }
    const std::string vid = v["vnic_id"].isString() ? v["vnic_id"].asString() : "";
    Json::Value g;
    // The interface is named after its position in the guest's own vnics array: with v7 and v9
    // stored in that order, v9 is shown as eth1. An interface that the guest's record does not
    // list has no position, keeps -1 and is left out.
    int index = -1;
    if (DB::Dashboard(DB::DashCate::Guest, gid).Get(g, K::object) == 0 && g.isObject() &&
        g[K::vnics].isArray()) {
      for (Json::ArrayIndex i = 0; i < g[K::vnics].size(); ++i) {
        if (g[K::vnics][i].isString() && g[K::vnics][i].asString() == vid) {
          index = static_cast<int>(i);
          break;
        }
      }
    }
    if (index < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get vnicName %s %s\n", kFile, __LINE__,
                    talvenor::LogText(gid).c_str(), talvenor::LogText(vid).c_str());
      continue;
    }
    Json::Value e(Json::objectValue);
    e["guest_id"] = gid;
    e["name"] = name;
    e["vinterface_names"] = "eth" + std::to_string(index);
    e["prefer_sriov"] = v[K::prefer_sriov].isBool() ? v[K::prefer_sriov].asBool() : false;
    e["mac_addr"] = v[K::mac_address];
    e["use_vf"] = !running.empty() && use_vf;
    e["running"] = !running.empty();
    guests.append(e);
  }
  result["guests"] = guests;
  response->SetSuccess(result);
}

namespace {

// The status of a switch create's task: {"network_id", "name", "hosts":
// [{"host_id", "name", "status": "waiting" | "building" | "finish" |
// "failed", "reason" (when failed)}], "progress": percent of the hosts
// done}.
Json::Value BuildStatus(const std::string& id, const std::string& name,
                        const std::set<std::string>& hosts) {
  Json::Value status(Json::objectValue);
  status["network_id"] = id;
  status["name"] = name;
  status["hosts"] = Json::Value(Json::arrayValue);
  for (const auto& h : hosts) {
    Json::Value e(Json::objectValue);
    std::string shown;
    e["host_id"] = h;
    // The id stands in for a name that cannot be read, so the host still appears in the status.
    e["name"] = UlvoQXC::Utils::GetHostNameById(h, shown) ? shown : h;
    e["status"] = "waiting";
    status["hosts"].append(e);
  }
  // With no hosts the loop in BuildSwitchOnHosts does not run and would not raise the progress, so
  // the status starts out complete.
  status["progress"] = hosts.empty() ? 100 : 0;
  return status;
}

// The task of a switch create: each host of the switch builds its bridge
// in turn, the status telling each host's step; it ends with the status
// when every host built its side, else with kErrNetCreate, the status as
// its errors and the first failure's reason in words (the switch stays:
// the set or delete methods mend or end it).
void BuildSwitchOnHosts(APIRequest* request, APIResponse* task, const std::string& id,
                        const std::string& name, const std::set<std::string>& hosts) {
  Json::Value status = BuildStatus(id, name, hosts);
  // Set before any work begins, so that a client polling early sees every host as waiting. Each
  // later change to status is followed by another SetSuccess, without which the client would not
  // see it.
  task->SetSuccess(status);
  std::string failure;
  Json::ArrayIndex done = 0;
  for (Json::ArrayIndex i = 0; i < status["hosts"].size(); ++i) {
    // A reference into status, so the changes made through e show in the next status that is set.
    Json::Value& e = status["hosts"][i];
    e["status"] = "building";
    task->SetSuccess(status);
    std::string why;
    // A failure does not end the loop: the remaining hosts still get their turn, and the outcome
    // of the whole task is decided after it.
    if (UlvoQXC::NetworkFailOverOnHost(id, e["host_id"].asString(), &why) == 0) {
      e["status"] = "finish";
    } else {
      e["status"] = "failed";
      e["reason"] = why;
      UlvoQXC::ClusterLogAdd(request->GetLoginUserName(), UlvoQXC::kClusterLogError,
                             "Failed to build the virtual switch [%s] on the host [%s].",
                             name.c_str(), e["name"].asString().c_str());
      // Keeps the first failure only; the reason of every failed host is in its own entry of the
      // status.
      if (failure.empty())
        failure = "the virtual switch [" + name + "] was created, but the host [" +
                  e["name"].asString() + "] could not build its bridge: " + why +
                  " (the switch is kept: set or delete it)";
    }
    ++done;
    // Failed hosts count as done too. Multiplying before the integer division gives 33, 66 and 100
    // for three hosts; dividing first would leave 0 until the last one.
    status["progress"] = static_cast<int>(done * 100 / status["hosts"].size());
    task->SetSuccess(status);
  }
  if (!failure.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d %s", kFile, __LINE__, talvenor::LogText(failure, 512).c_str());
    talvenor::SetReason(failure);
    task->SetError(kErrNetCreate, status);
    return;
  }
  task->SetSuccess(status);
}

}  // namespace

void NetworkAPI::Create(APIRequest* request, APIResponse* response) {
  auto name = request->GetAndCheckString("name", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  auto vlan = request->GetAndCheckInt("vlan_id", ULVO::PARAM_OPTIONAL);
  auto refs = request->GetAndCheckArray("interfaces", ULVO::PARAM_OPTIONAL);
  auto type = request->GetAndCheckString("type", ULVO::PARAM_OPTIONAL, UlvoQXC::Utils::IsNotEmpty);
  auto host = request->GetAndCheckString("host_id", ULVO::PARAM_OPTIONAL,
                                         UlvoQXC::Utils::IsNotEmpty);
  if (name.IsInvalid() || vlan.IsInvalid() || refs.IsInvalid() || type.IsInvalid() ||
      host.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  const Json::Value interfaces = refs.IsSet() ? refs.Get() : Json::Value();
  if (!CheckInterfaces(request, response, interfaces)) return;
  // Checked before the record is written, so a conflict leaves nothing behind. The code of the
  // check is answered unchanged.
  if (int rc = UlvoTalvenor::CheckNameConflict(name.Get(), DB::DashCate::NetworkGroup); rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Netgroup name[%s] conflict.", kFile, __LINE__,
                  talvenor::LogText(name.Get()).c_str());
    response->SetError(rc, Json::Value());
    return;
  }
  // The record first (the answer names the switch), then the hosts build
  // their bridges in a task, which the answer names too.
  std::string id;
  // Fills id, which the answer and the task need. Parameters that were not sent become VLAN 0,
  // type "external" and an empty host.
  int rc = UlvoQXC::NetworkCreateRecord(id, name.Get(), interfaces, vlan.Get(0),
                                        type.Get("external"), host.Get(""));
  // Told apart from other failures so that the user learns that the limit was the cause.
  if (rc == UlvoQXC::kNetworkLimitReached) {
    Log1(request, UlvoQXC::kClusterLogError,
         "Failed to create the virtual switch [%s] because the number of virtual switches has "
         "reached the maximum limit",
         name.Get());
    response->SetError(kErrNetLimit, Json::Value());
    return;
  }
  if (rc != 0) {
    Log1(request, UlvoQXC::kClusterLogError, "Failed to create the virtual switch [%s].", name.Get());
    response->SetError(kErrNetCreate, Json::Value());
    return;
  }
  // Speaks of the stored record. A host that cannot build its bridge later gets its own error line
  // from the task.
  Log1(request, UlvoQXC::kClusterLogInfo, "The virtual switch [%s] has been successfully created.",
       name.Get());
  Json::Value net;
  std::set<std::string> hosts;
  // The hosts are taken from the record just stored and not from the request. If it cannot be read
  // the set stays empty, and the task ends at once with progress 100.
  if (UlvoQXC::NetworkGet(id, net) == 0) hosts = UlvoQXC::NetworkBridgeHosts(net);
  const std::string shown = name.Get();
  ULVO::APIPolling poll;
  poll.SetRequest(request);
  poll.SetGroupAttr("admin");
  poll.SetRemoveAttr(false);
  poll.SetPrefixAttr(kNetCreatePrefix);
  Json::Value data(Json::objectValue);
  data["network_id"] = id;
  // Captured by value: the task can run on after this method has returned, when references to its
  // locals would no longer be valid.
  if (poll.StartTask(response, [id, shown, hosts](APIRequest* rq, APIResponse* rs) {
        BuildSwitchOnHosts(rq, rs, id, shown, hosts);
      })) {
    // Has to be read before the SetSuccess below, which sets a new body without StartTask's own.
    data["task_id"] = response->GetBody()["task_id"];
  } else {
    // No task could start: the hosts build their side before the answer.
    talvenor::Log(LOG_WARNING, "%s:%d No task for switch [%s]: its hosts build it now", kFile,
                  __LINE__, id.c_str());
    UlvoQXC::NetworkFailOverOnHosts(id, hosts);
  }
  response->SetSuccess(data);
}

void NetworkAPI::Delete(APIRequest* request, APIResponse* response) {
  auto net = request->GetAndCheckString("network_id", ULVO::PARAM_REQUIRED,
                                        UlvoQXC::Utils::IsNotEmpty);
  if (net.IsInvalid()) {
    response->SetError(kErrBadParam, Json::Value());
    return;
  }
  const std::string id = net.Get();
  Json::Value obj;
  std::string name;
  // Read before the delete, because the name, type and host are needed once the record is gone. A
  // failed read does not stop the delete: the log lines then carry an empty name, and no host is
  // told.
  const bool read = DB::Dashboard(DB::DashCate::NetworkGroup, id).Get(obj, K::object) == 0 &&
                    obj.isObject();
  if (!read) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get network %s", kFile, __LINE__,
                  talvenor::LogText(id).c_str());
  } else if (obj[K::name].isString()) {
    name = obj[K::name].asString();
  }
  int rc = UlvoQXC::NetworkDelete(id);
  // Needs its own answer, since the user can act on it by changing the guests that use SR-IOV.
  if (rc == UlvoQXC::kNetworkSriovInUse) {
    Log1(request, UlvoQXC::kClusterLogInfo,
         "Failed to delete the virtual switch [%s] because there are virtual machines using SR-IOV.",
         name);
    response->SetError(kErrNetSriovInUse, Json::Value());
    return;
  }
  if (rc != 0) {
    Log1(request, UlvoQXC::kClusterLogError, "Failed to delete the virtual switch [%s].", name);
    response->SetError(kErrNetDelete, Json::Value());
    return;
  }
  // Runs only once the switch is gone, so a failure is logged and the call still succeeds. Only a
  // negative result counts as one.
  if (UlvoQXC::gaResourceDelete(K::network, id) < 0) {
    talvenor::Log(LOG_ERR,
                  "%s:%d Failed to delete permission settings of network [%s] from all advanced "
                  "user.",
                  kFile, __LINE__, talvenor::LogText(id).c_str());
  }
  // Only a private switch with a host gets this request, sent to that host alone. The record is
  // already deleted, so a bad reply is logged and does not change the answer. Testing read first
  // keeps obj from being used when it was not loaded.
  if (read && obj[K::type].isString() && obj[K::type].asString() == "private" &&
      obj[K::host_id].isString() && !obj[K::host_id].asString().empty()) {
    UlvoDRCore::Request rq;
    rq.setAPI("ULVO.QXC.Network");
    rq.setVersion(1);
    rq.setMethod("pnet_remove");
    rq.addParam("network_id", id);
    UlvoQXC::Sender sender;
    sender.setHost(obj[K::host_id].asString());
    UlvoDRCore::Response reply = sender.process(rq);
    if (!reply.isSuccess()) {
      talvenor::Log(LOG_ERR, "%s:%d Bad response [%s]", kFile, __LINE__,
                    talvenor::LogText(talvenor::RedactedText(reply.toJson()), 4096).c_str());
    }
  }
  Log1(request, UlvoQXC::kClusterLogInfo, "The virtual switch [%s] has been successfully deleted.",
       name);
  response->SetSuccess(Json::Value());
}

void NetworkAPI::Set(APIRequest* request, APIResponse* response) {
  auto net = request->GetAndCheckString("network_id", ULVO::PARAM_REQUIRED,
                                        UlvoQXC::Utils::IsNotEmpty);
  auto name = request->GetAndCheckString("name", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  auto vlan = request->GetAndCheckInt("vlan_id", ULVO::PARAM_OPTIONAL);
  auto add = request->GetAndCheckArray("interfaces_add", ULVO::PARAM_OPTIONAL);
  auto del = request->GetAndCheckArray("interfaces_remove", ULVO::PARAM_OPTIONAL);
  auto host = request->GetAndCheckString("host_id", ULVO::PARAM_OPTIONAL,
                                         UlvoQXC::Utils::IsNotEmpty);
  if (net.IsInvalid() || name.IsInvalid() || vlan.IsInvalid() || add.IsInvalid() ||
      del.IsInvalid() || host.IsInvalid()) {
    response->SetError(kErrBadParam, Json::Value());
    return;
  }
  // Null when not sent; CheckInterfaces takes that as a list without elements.
  const Json::Value adds = add.IsSet() ? add.Get() : Json::Value();
  const Json::Value dels = del.IsSet() ? del.Get() : Json::Value();
  // The check that fails sets the answer itself. The || stops at the first bad list, so the error
  // is logged and set once.
  if (!CheckInterfaces(request, response, adds) || !CheckInterfaces(request, response, dels)) return;
  const std::string id = net.Get();
  const std::string new_name = name.Get();
  std::string old_name;
  if (UlvoTalvenor::GetNameById(DB::DashCate::NetworkGroup, id, old_name) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get netgroup original name.", kFile, __LINE__);
    // Stands for the name in the log lines. As it differs from nearly any new name, the request is
    // then handled as a rename and the new name is stored.
    old_name.assign(1, '-');
  }
  // The name is required even when it does not change. The conflict check runs only for a new one,
  // because the switch's present name is already taken by the switch itself.
  const bool renamed = new_name != old_name;
  if (renamed) {
    if (int rc = UlvoTalvenor::CheckNameConflict(new_name, DB::DashCate::NetworkGroup); rc != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Netgroup name[%s] conflict.", kFile, __LINE__,
                    talvenor::LogText(new_name).c_str());
      response->SetError(rc, Json::Value());
      return;
    }
  }
  auto general_failure = [&] {
    Log1(request, UlvoQXC::kClusterLogError, "Failed to edit the virtual switch [%s].", old_name);
    response->SetError(kErrNetSet, Json::Value());
  };

  // The steps run in a fixed order: add, remove, host, name, VLAN. The first to fail sets the
  // answer and ends the call, so the success line and SendFailOverRequest are reached only after
  // all of them.
  if (UlvoQXC::NetworkNicAdd(id, adds) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to add nics [%s]", kFile, __LINE__,
                  talvenor::LogText(id).c_str());
    general_failure();
    return;
  }
  Json::Value conflicts(Json::objectValue);
  if (UlvoQXC::NetworkNicDel(id, dels, conflicts) != 0) {
    std::vector<std::string> nics, guests;
    // Read as host id to an object with "nic" and "guest", each keyed by id. The names found are
    // gathered over all hosts into two flat lists, an interface as "host - interface". Ids that
    // cannot be resolved are left out, so that the user still gets the rest.
    if (conflicts.isObject()) {
      for (const auto& host_id : conflicts.getMemberNames()) {
        std::string host_name;
        if (!UlvoQXC::Utils::GetHostNameById(host_id, host_name)) {
          talvenor::Log(LOG_ERR, "%s:%d Failed to get host name %s", kFile, __LINE__,
                        talvenor::LogText(host_id).c_str());
          continue;
        }
        const Json::Value& entry = conflicts[host_id];
        if (!entry.isObject()) continue;
        if (entry["nic"].isObject()) {
          for (const auto& nic : entry["nic"].getMemberNames()) {
            std::string nic_name;
            if (UlvoTalvenor::GetInterfaceNameById(host_id, nic, nic_name)) {
              nics.push_back(host_name + " - " + UlvoQXC::Utils::NicNameConvert(nic_name));
            } else {
              talvenor::Log(LOG_ERR, "%s:%d Failed to get nic name [%s,%s]", kFile, __LINE__,
                            talvenor::LogText(host_id).c_str(), talvenor::LogText(nic).c_str());
            }
          }
        }
        AppendGuestNames(entry["guest"], guests);
      }
    }
    Log1(request, UlvoQXC::kClusterLogError,
         "Failed to edit the virtual switch [%s] because there are virtual machines connected to "
         "the selected physical interfaces.",
         old_name);
    Json::Value data(Json::objectValue);
    data["name"] = old_name;
    data["guests"] = UlvoTalvenor::JoinVecString(guests, ", ");
    data["interfaces"] = UlvoTalvenor::JoinVecString(nics, ", ");
    response->SetError(kErrNetNicInUse, data);
    return;
  }
  if (host.IsSet()) {
    Json::Value guests(Json::objectValue);
    if (UlvoQXC::NetworkHostIDSet(id, host.Get(), guests) != 0) {
      // Guests handed back mean that they stand in the way, and their names go into the answer.
      // Without any, the cause is something else and the general error is given.
      if (guests.isObject() && !guests.empty()) {
        std::vector<std::string> names;
        AppendGuestNames(guests, names);
        Log1(request, UlvoQXC::kClusterLogError,
             "Failed to changed host for private virtual switch [%s] because there are virtual "
             "machines is running.",
             old_name);
        response->SetError(kErrNetHostInUse, NameAndGuests(old_name, names));
      } else {
        general_failure();
      }
      return;
    }
  }
  if (renamed && UlvoQXC::NetworkNameSet(id, new_name) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set network name [%s, %s]", kFile, __LINE__,
                  talvenor::LogText(id).c_str(), talvenor::LogText(new_name).c_str());
    general_failure();
    return;
  }
  // A VLAN that was not sent leaves the stored one untouched; 0 is a sent value and is passed on
  // like any other.
  if (vlan.IsSet()) {
    Json::Value guests(Json::objectValue);
    // Asked before the change, so that guests in the way are named while the VLAN is still as it
    // was.
    if (UlvoQXC::NetworkVlanSetCheck(id, guests) != 0) {
      if (guests.isObject() && !guests.empty()) {
        std::vector<std::string> names;
        AppendGuestNames(guests, names);
        Log1(request, UlvoQXC::kClusterLogError,
             "Failed to edit the virtual switch [%s] because there are virtual machines connected "
             "to the selected physical interfaces.",
             old_name);
        response->SetError(kErrNetVlanInUse, NameAndGuests(old_name, names));
      } else {
        general_failure();
      }
      return;
    }
    Json::Value detail(Json::objectValue);
    if (UlvoQXC::NetworkVlanSet(id, vlan.Get(), detail) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d NetworkVlanSet failed [%s %s]", kFile, __LINE__,
                    talvenor::LogText(id).c_str(),
                    talvenor::LogText(talvenor::JsonToString(detail)).c_str());
      general_failure();
      return;
    }
  }
  if (renamed) {
    UlvoQXC::ClusterLogAdd(request->GetLoginUserName(), UlvoQXC::kClusterLogInfo,
                           "The virtual switch [%s] has been successfully edited and renamed to "
                           "[%s].",
                           old_name.c_str(), new_name.c_str());
  } else {
    Log1(request, UlvoQXC::kClusterLogInfo, "The virtual switch [%s] has been successfully edited.",
         old_name);
  }
  response->SetSuccess(Json::Value());
  // The answer is set already, so what the hosts do here does not change it. Only hosts with added
  // interfaces are named; an edit that adds none passes an empty set.
  SendFailOverRequest(id, adds);
}

void NetworkAPI::SendFailOverRequest(const std::string& network_id, const Json::Value& interfaces) {
  // A set, so a host named by several interfaces is asked once: two interfaces on h1 and one on h2
  // give h1 and h2. Null, from a request without additions, leaves it empty.
  std::set<std::string> hosts;
  if (interfaces.isArray()) {
    for (const auto& e : interfaces) {
      if (e.isObject() && e["host_id"].isString()) hosts.insert(e["host_id"].asString());
    }
  }
  UlvoQXC::NetworkFailOverOnHosts(network_id, hosts);
}

}  // namespace TalvenorWebAPI
