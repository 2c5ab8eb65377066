/*
 * Keeps virtual networks as records in the cluster store and makes this host's Open vSwitch
 * bridges follow them. The record is the wanted state: the record functions validate their input,
 * look for running guests where a change would disturb them, and write by compare and swap. The
 * bridge functions then read the record back and drive ovs-vsctl until bridge, uplinks and VLAN
 * tags agree with it. Creating a network also asks the hosts concerned to do this, while the other
 * record setters leave that step to their caller. Failures are mostly negative errno values, and
 * busy results carry the guests that block the change.
 */
#include "qxc/network/network.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include "qxc/local/run.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/uuid.h"
#include "qxc/network/ovs.h"
#include "qxc/store/records.h"
#include "qxc/peer/sender.h"
#include "qxc/services/service.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoQXC {
namespace {

namespace K = DB::_k;
using DB::Dashboard;
using DB::DashCate;

// Written on a bridge port together with the value "uplink". It is the only thing by which
// BridgePorts tells a physical uplink from a guest's port, so an uplink must never be added
// without it.
constexpr char kRoleKey[] = "external_ids:talvenor_role";
constexpr char kExternal[] = "external";
constexpr char kPrivate[] = "private";

// ---- store helpers ----

// Changes a network object by compare and swap; `change` answers 0 to
// store, anything else to stop with that value.
int UpdateNetwork(const std::string& id, const std::function<int(Json::Value&)>& change) {
  return UpdateRecordObject(DashCate::NetworkGroup, id, change);
}

// The objects of a category, keyed by record key.
int Objects(const DashCate& cate, std::map<std::string, Json::Value>& out) {
  std::vector<std::string> ids;
  const int rc = cate.List(ids);
  // The store answers 2 for a missing key. A category without records is therefore an empty
  // result, not an error.
  if (rc == 2) return 0;
  if (rc != 0) return -EIO;
  for (const auto& id : ids) {
    Json::Value obj;
    const int g = Dashboard(cate, id).Get(obj, K::object);
    if (g == 2) continue;  // removed meanwhile
    if (g != 0) return -EIO;
    if (obj.isObject()) out[id] = obj;
  }
  return 0;
}

// Running host of a guest ("" when it does not run).
std::string RunningHost(const std::string& guest_id) {
  // An invalid id or a configuration that cannot be read also gives "", so callers treat such a
  // guest as not running.
  Json::Value conf;
  if (!Utils::isUUID(guest_id) || vgConfGet(guest_id, conf) != 0) return "";
  bool online = false;
  if (vgConfIsGuestOnline(guest_id, online) != 0 || !online) return "";
  return conf[K::host_id].isString() ? conf[K::host_id].asString() : "";
}

// vNIC objects of a network, keyed by vNIC id.
int NetworkVNics(const std::string& id, std::map<std::string, Json::Value>& out) {
  std::map<std::string, Json::Value> all;
  if (const int rc = Objects(DashCate::vNic, all); rc != 0) return rc;
  for (auto& [vid, obj] : all) {
    if (obj[K::network_group_id].isString() && obj[K::network_group_id].asString() == id) {
      // The id is only the record's key, so it is copied into the object for callers that pass the
      // object on alone.
      obj["vnic_id"] = vid;
      out[vid] = obj;
    }
  }
  return 0;
}

// Running guests using a network: guest id -> host it runs on.
int RunningUsers(const std::string& id, std::map<std::string, std::string>& users) {
  std::map<std::string, Json::Value> vnics;
  if (const int rc = NetworkVNics(id, vnics); rc != 0) return rc;
  for (const auto& [vid, obj] : vnics) {
    const std::string guest = obj[K::guest_id].asString();
    // A guest with several vNICs on the network is entered once, and its host is not looked up
    // again.
    if (users.count(guest)) continue;
    const std::string host = RunningHost(guest);
    if (!host.empty()) users[guest] = host;
  }
  return 0;
}

// An interface reference {"host_id", "interface_id"} with both members
// non-empty texts.
bool IsNicRef(const Json::Value& v) {
  return v.isObject() && v["host_id"].isString() && v["interface_id"].isString() &&
         !v["host_id"].asString().empty() && !v["interface_id"].asString().empty();
}

// The references of a null or array value: host -> interface ids. False for
// anything else or a bad element.
bool NicRefs(const Json::Value& list, std::map<std::string, std::set<std::string>>& out) {
  if (list.isNull()) return true;
  if (!list.isArray()) return false;
  for (const auto& v : list) {
    // Both ids end up in store paths, so they must be valid key segments. On false, `out` may
    // already hold the elements before the bad one and must not be used.
    if (!IsNicRef(v) || !DB::IsValidKeySegment(v["host_id"].asString()) ||
        !DB::IsValidKeySegment(v["interface_id"].asString())) {
      return false;
    }
    out[v["host_id"].asString()].insert(v["interface_id"].asString());
  }
  return true;
}

// `nics` of a record as an object of objects (an array form is converted).
Json::Value NormalNics(const Json::Value& nics) {
  Json::Value out(Json::objectValue);
  if (!nics.isObject()) return out;
  for (const auto& host : nics.getMemberNames()) {
    Json::Value h(Json::objectValue);
    // The list {"h1": ["eth0"]} becomes {"h1": {"eth0": {}}}, while an entry already in object
    // form keeps what is stored under each interface.
    for (const auto& n : NetworkNicIds(nics[host]))
      h[n] = nics[host].isObject() ? nics[host][n] : Json::Value(Json::objectValue);
    out[host] = h;
  }
  return out;
}

int MaxNetworks() {
  const std::string s = HostSetting("max_networks", "");
  char* end = nullptr;
  // `end` is set only when the text is not empty, which is why the emptiness test comes first
  // below. "50" gives 50; "50x", "0" and "100001" all fall back to the default.
  const long v = s.empty() ? 0 : std::strtol(s.c_str(), &end, 10);
  return s.empty() || *end != '\0' || v <= 0 || v > 100000 ? kDefaultMaxNetworks
                                                           : static_cast<int>(v);
}

// ---- this host ----

std::string LocalId() {
  // Turns the store's error marker into "", so callers need a single test for an unknown host id.
  const std::string id = DB::DBLocalhostID();
  return id == DB::kErrorPath ? "" : id;
}

}  // namespace

std::string NetworkInterfaceName(const std::string& host_id, const std::string& nic_id) {
  if (!DB::IsValidKeySegment(nic_id)) return "";
  Json::Value obj;
  // The id itself serves as the name when the host's record offers none, so id "eth0" without a
  // recorded name gives "eth0". Either way the result must pass the checks below. IFNAMSIZ counts
  // the closing null, so on Linux 15 characters are the longest accepted name.
  std::string name = nic_id;
  if (DB::IsValidKeySegment(host_id) &&
      Dashboard(DashCate::Host, host_id).Get(obj, std::string(K::nics) + "/" + nic_id) == 0 &&
      obj.isObject() && obj[K::name].isString() && !obj[K::name].asString().empty()) {
    name = obj[K::name].asString();
  }
  // A kernel interface name, also safe as one path segment and as one
  // ovs-vsctl argument (no option, no column syntax).
  if (name.empty() || name.size() >= IFNAMSIZ || name[0] == '-' || name == "." || name == ".." ||
      name.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.@-") !=
          std::string::npos) {
    return "";
  }
  return name;
}

namespace {

std::string InterfaceName(const std::string& host_id, const std::string& nic_id) {
  return NetworkInterfaceName(host_id, nic_id);
}

// Runs ovs-vsctl against this host's database with root ids; its exit code
// (-1 when it could not run), its standard output in `out` when given.
int Vsctl(const std::vector<std::string>& args, std::string* out = nullptr) {
  // The timeout makes ovs-vsctl give up after ten seconds, so a daemon that hangs cannot block the
  // caller for good.
  std::vector<std::string> argv = {HostSetting("ovs_vsctl_bin", "/usr/bin/ovs-vsctl"),
                                   "--db=unix:" + talvenor::RootPath("/run/talvenor/ovs/db.sock"),
                                   "--timeout=10"};
  argv.insert(argv.end(), args.begin(), args.end());
  return QXCRunArgv(argv, out);
}

// Trailing spaces and carriage returns are cut and empty lines dropped: "a\n\nb \n" gives "a" and
// "b". A last line without a newline is kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) out.push_back(line);
    pos = nl + 1;
  }
  return out;
}

// br-exists answers by exit code. A command that could not run also reads as "no bridge" here.
bool BridgeExists(const std::string& bridge) { return Vsctl({"br-exists", bridge}) == 0; }

// Ports of a bridge split into uplinks and access ports.
int BridgePorts(const std::string& bridge, std::set<std::string>& uplinks,
                std::set<std::string>& access) {
  std::string out;
  // list-ports leaves out the port named like the bridge itself, which is why that one is added by
  // hand at the end.
  if (Vsctl({"list-ports", bridge}, &out) != 0) return -EIO;
  for (const auto& port : Lines(out)) {
    std::string role;
    if (Vsctl({"--if-exists", "get", "Port", port, kRoleKey}, &role) != 0) return -EIO;
    // Searched for, not compared, because the printed value ends in a newline and may be quoted. A
    // port without the key prints an empty line and so counts as an access port.
    if (role.find("uplink") != std::string::npos) {
      uplinks.insert(port);
    } else {
      access.insert(port);
    }
  }
  access.insert(bridge);  // the bridge's own internal port
  return 0;
}

// Tags every access port of a bridge with the VLAN (0: untagged).
int ApplyVlan(const std::string& bridge, int vlan) {
  std::set<std::string> uplinks, access;
  if (BridgePorts(bridge, uplinks, access) != 0) return -EIO;
  for (const auto& port : access) {
    // Untagged means an empty tag column, so VLAN 0 clears it instead of storing tag=0. Uplinks
    // are left alone and keep carrying tagged frames.
    const int rc = vlan == 0 ? Vsctl({"clear", "Port", port, "tag"})
                             : Vsctl({"set", "Port", port, "tag=" + std::to_string(vlan)});
    if (rc != 0) return -EIO;
  }
  // Noted on the bridge only after all access ports took the tag. After a failure part of the
  // ports may already have the new tag, and running the function again sets them all.
  if (Vsctl({"set", "Bridge", bridge, "external_ids:talvenor_vlan=" + std::to_string(vlan)}) != 0)
    return -EIO;
  return 0;
}

int EnsureBridge(const std::string& bridge, const std::string& id) {
  // The "--" joins both commands into one database transaction, so the bridge does not appear
  // without its datapath type and network id. With --may-exist a repeated call only writes the
  // same settings again.
  if (Vsctl({"--may-exist", "add-br", bridge, "--", "set", "Bridge", bridge, "datapath_type=netdev",
             "external_ids:talvenor_network=" + id}) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to add bridge [%s]", __FILE__, __LINE__, bridge.c_str());
    return -EIO;
  }
  return 0;
}

bool OVSReady() {
  if (ULVO::OVS::IsOVSRunning()) return true;
  talvenor::Log(LOG_ERR, "%s:%d Open vSwitch is not running on this host", __FILE__, __LINE__);
  return false;
}

int VlanOf(const Json::Value& net) {
  const Json::Value& v = net[K::vlan_id];
  // Gives -1 for a missing, non-integer or out of range value. 0 is valid and means untagged, so
  // callers must test for a negative result, not for zero.
  return v.isInt() && v.asInt() >= 0 && v.asInt() <= 4094 ? v.asInt() : -1;
}

}  // namespace

// ---- records ----

std::vector<std::string> NetworkNicIds(const Json::Value& host_nics) {
  // The set removes duplicates and sorts: ["eth1", "eth0", "eth1"] gives eth0, eth1. Array
  // elements that are not text are skipped, and any other kind of value gives an empty list.
  std::set<std::string> ids;
  if (host_nics.isObject()) {
    for (const auto& n : host_nics.getMemberNames()) ids.insert(n);
  } else if (host_nics.isArray()) {
    for (const auto& n : host_nics) {
      if (n.isString()) ids.insert(n.asString());
    }
  }
  return {ids.begin(), ids.end()};
}

int NetworkGet(const std::string& network_id, Json::Value& network) {
  if (!Utils::isUUID(network_id)) return -EINVAL;
  Json::Value obj;
  const int rc = Dashboard(DashCate::NetworkGroup, network_id).Get(obj, K::object);
  if (rc == 2) return -ENOENT;
  if (rc != 0 || !obj.isObject()) return -EIO;
  // Fills in the id if the record lacks it, so callers can rely on the member. `network` is
  // written only on success.
  if (!obj.isMember(K::network_group_id)) obj[K::network_group_id] = network_id;
  network = obj;
  return 0;
}

int VNicListByNetwork(const std::string& network_id, Json::Value& vnics) {
  if (!Utils::isUUID(network_id)) return -EINVAL;
  std::map<std::string, Json::Value> found;
  if (const int rc = NetworkVNics(network_id, found); rc != 0) return rc;
  Json::Value out(Json::arrayValue);
  for (auto& [vid, obj] : found) {
    Json::Value running(Json::objectValue);
    const std::string host = RunningHost(obj[K::guest_id].asString());
    // A virtual function handed to the vNIC is recorded as its `use_vf`.
    const bool vf = obj.isObject() && obj[K::use_vf].isIntegral() && obj[K::use_vf].asInt() != 0;
    // `running` is {} for a stopped guest and {"<host>": {"use_vf": 0 or 1}} for a running one.
    // NetworkDelete depends on this form.
    if (!host.empty()) running[host][K::use_vf] = vf ? 1 : 0;
    obj[K::running] = running;
    out.append(obj);
  }
  vnics = out;
  return 0;
}

int NetworkCreateRecord(std::string& network_id, const std::string& name,
                        const Json::Value& interfaces, int vlan_id, const std::string& type,
                        const std::string& host_id) {
  std::map<std::string, std::set<std::string>> refs;
  // Everything is checked before the store is written, so a refused call leaves no partial record.
  // Null `interfaces` is accepted and gives a network without uplinks.
  if (name.empty() || vlan_id < 0 || vlan_id > 4094 || (type != kExternal && type != kPrivate) ||
      !NicRefs(interfaces, refs) || (!host_id.empty() && !DB::IsValidKeySegment(host_id))) {
    return -EINVAL;
  }
  for (const auto& [host, ids] : refs) {
    if (Dashboard(DashCate::Host, host).Exist(K::object) != 0) return -EINVAL;
  }
  std::map<std::string, Json::Value> all;
  if (Objects(DashCate::NetworkGroup, all) != 0) return -EIO;
  // The limit is the number of networks allowed to exist: with a limit of 10, the tenth is created
  // and the eleventh refused.
  if (static_cast<int>(all.size()) >= MaxNetworks()) return kNetworkLimitReached;
  for (const auto& [id, obj] : all) {
    if (obj[K::name].asString() == name) return -EEXIST;
  }
  Json::Value nics(Json::objectValue);
  for (const auto& [host, ids] : refs) {
    // An interface is a member name with an empty object as its value, the same form that
    // NormalNics produces.
    for (const auto& n : ids) nics[host][n] = Json::Value(Json::objectValue);
  }
  const std::string id = Utils::GenerateUUID();
  if (!Utils::isUUID(id)) return -EIO;
  Json::Value obj(Json::objectValue);
  obj[K::network_group_id] = id;
  obj[K::name] = name;
  obj[K::type] = type;
  obj[K::host_id] = host_id;
  obj[K::nics] = nics;
  obj[K::vlan_id] = vlan_id;
  if (Dashboard(DashCate::NetworkGroup, id).Set(obj, K::object) != 0) return -EIO;
  // The caller's id is set only once the record is stored, so a failed call leaves it as it was.
  network_id = id;
  return 0;
}

std::set<std::string> NetworkBridgeHosts(const Json::Value& network) {
  std::set<std::string> hosts;
  if (!network.isObject()) return hosts;
  // A private network lives on the one host in its host_id, or nowhere when that is empty. An
  // external one lives on the hosts that give it at least one interface.
  if (network[K::type].asString() == kPrivate) {
    if (!network[K::host_id].asString().empty()) hosts.insert(network[K::host_id].asString());
    return hosts;
  }
  const Json::Value& nics = network[K::nics];
  if (!nics.isObject()) return hosts;
  for (const auto& host : nics.getMemberNames())
    if (!NetworkNicIds(nics[host]).empty()) hosts.insert(host);
  return hosts;
}

int NetworkCreate(std::string& network_id, const std::string& name, const Json::Value& interfaces,
                  int vlan_id, const std::string& type, const std::string& host_id) {
  std::string id;
  if (int rc = NetworkCreateRecord(id, name, interfaces, vlan_id, type, host_id); rc != 0)
    return rc;
  network_id = id;
  Json::Value net;
  // The record already exists, so a host that cannot build its bridge does not make the creation
  // fail. The call still returns 0, and the bad replies are logged.
  if (NetworkGet(id, net) == 0) NetworkFailOverOnHosts(id, NetworkBridgeHosts(net));
  return 0;
}

int NetworkFailOverOnHost(const std::string& network_id, const std::string& host,
                          std::string* why) {
  UlvoDRCore::Request rq;
  rq.setAPI("ULVO.QXC.Network");
  rq.setVersion(1);
  rq.setMethod("fail_over");
  rq.addParam("network_id", network_id);
  UlvoDRCore::Response reply = Sender(host).process(rq);
  if (reply.isSuccess()) return 0;
  // `why` is optional and is filled only on failure, with a general text when the reply gives no
  // reason of its own.
  if (why) {
    *why = SenderFailureReason(reply);
    if (why->empty()) *why = "the host did not answer";
  }
  return -EIO;
}

void NetworkFailOverOnHosts(const std::string& network_id, const std::set<std::string>& hosts) {
  // Without hosts there is nobody to ask, so no request is sent.
  if (hosts.empty()) return;
  UlvoDRCore::Request rq;
  rq.setAPI("ULVO.QXC.Network");
  rq.setVersion(1);
  rq.setMethod("fail_over");
  rq.addParam("network_id", network_id);
  MultiSender sender;
  for (const auto& h : hosts) sender.addHostRequest(h, rq);
  MultiResponse replies = sender.process();
  // Nothing is returned to the caller, so this log entry is the only trace of a host that failed.
  // NetworkFailOverOnHost is the variant that reports its result.
  if (!replies.isSuccess()) replies.logBadResponse();
}

int NetworkDelete(const std::string& network_id) {
  Json::Value net;
  if (const int rc = NetworkGet(network_id, net); rc != 0) return rc;
  Json::Value vnics;
  if (VNicListByNetwork(network_id, vnics) != 0) return -EIO;
  for (const auto& v : vnics) {
    for (const auto& host : v[K::running].getMemberNames()) {
      // Only a running guest that holds a virtual function blocks the deletion here; other running
      // guests do not.
      if (v[K::running][host][K::use_vf].asInt() != 0) return kNetworkSriovInUse;
    }
  }
  // Only the record goes; no bridge is touched. Afterwards NetworkFailOver answers -ENOENT for
  // this id, so a bridge left on a host has to go through VNicPNetRemove, which needs no network
  // record.
  return Dashboard(DashCate::NetworkGroup, network_id).RmDirForce() == 0 ? 0 : -EIO;
}

int NetworkNameSet(const std::string& network_id, const std::string& name) {
  if (name.empty()) return -EINVAL;
  std::map<std::string, Json::Value> all;
  if (Objects(DashCate::NetworkGroup, all) != 0) return -EIO;
  for (const auto& [id, obj] : all) {
    // The network's own record is skipped, so setting the name it already has succeeds.
    if (id != network_id && obj[K::name].asString() == name) return -EEXIST;
  }
  return UpdateNetwork(network_id, [&](Json::Value& o) {
    o[K::name] = name;
    return 0;
  });
}

int NetworkNicAdd(const std::string& network_id, const Json::Value& interfaces) {
  std::map<std::string, std::set<std::string>> refs;
  if (!NicRefs(interfaces, refs)) return -EINVAL;
  for (const auto& [host, ids] : refs) {
    if (Dashboard(DashCate::Host, host).Exist(K::object) != 0) return -EINVAL;
  }
  return UpdateNetwork(network_id, [&](Json::Value& o) {
    Json::Value nics = NormalNics(o[K::nics]);
    for (const auto& [host, ids] : refs) {
      for (const auto& n : ids) {
        // An interface that is already a member keeps its stored object, so adding it twice
        // changes nothing.
        if (!nics[host].isMember(n)) nics[host][n] = Json::Value(Json::objectValue);
      }
    }
    o[K::nics] = nics;
    return 0;
  });
}

int NetworkNicDel(const std::string& network_id, const Json::Value& interfaces,
                  Json::Value& conflicts) {
  std::map<std::string, std::set<std::string>> refs;
  if (!NicRefs(interfaces, refs)) return -EINVAL;
  if (!Utils::isUUID(network_id)) return -EINVAL;
  if (refs.empty()) return 0;
  std::map<std::string, std::string> users;
  if (RunningUsers(network_id, users) != 0) return -EIO;
  Json::Value found(Json::objectValue);
  // The running guest's host decides, not the interface its traffic uses: one guest on h1 blocks
  // the removal of all named interfaces of h1. The answer then looks like {"h1": {"nic": {"eth0":
  // true}, "guest": {"<guest id>": true}}}.
  for (const auto& [guest, host] : users) {
    auto it = refs.find(host);
    if (it == refs.end()) continue;
    for (const auto& n : it->second) found[host]["nic"][n] = true;
    found[host]["guest"][guest] = true;
  }
  if (!found.empty()) {
    conflicts = found;
    return -EBUSY;
  }
  return UpdateNetwork(network_id, [&](Json::Value& o) {
    Json::Value nics = NormalNics(o[K::nics]);
    for (const auto& [host, ids] : refs) {
      // Without this test, nics[host] would create an empty entry for a host that is not a member.
      if (!nics.isMember(host)) continue;
      for (const auto& n : ids) nics[host].removeMember(n);
      // A host whose last interface is gone is dropped, so the record lists no host without an
      // uplink.
      if (nics[host].empty()) nics.removeMember(host);
    }
    o[K::nics] = nics;
    return 0;
  });
}

int NetworkHostIDSet(const std::string& network_id, const std::string& host_id,
                     Json::Value& guests) {
  Json::Value net;
  if (const int rc = NetworkGet(network_id, net); rc != 0) return rc;
  if (net[K::type].asString() != kPrivate) return -EINVAL;
  if (!host_id.empty() && Dashboard(DashCate::Host, host_id).Exist(K::object) != 0) return -EINVAL;
  // Comes before the guest check, so repeating the present host succeeds even while guests run. An
  // empty host_id is allowed and takes the network off its host.
  if (net[K::host_id].asString() == host_id) return 0;
  std::map<std::string, std::string> users;
  if (RunningUsers(network_id, users) != 0) return -EIO;
  if (!users.empty()) {
    Json::Value g(Json::objectValue);
    for (const auto& [guest, host] : users) g[guest] = true;
    guests = g;
    return -EBUSY;
  }
  return UpdateNetwork(network_id, [&](Json::Value& o) {
    o[K::host_id] = host_id;
    return 0;
  });
}

// Only a question: it changes nothing and lists the running guests in `guests` with -EBUSY.
// NetworkVlanSet does not ask it, so a caller that wants to spare running guests must call this
// first.
int NetworkVlanSetCheck(const std::string& network_id, Json::Value& guests) {
  Json::Value net;
  if (const int rc = NetworkGet(network_id, net); rc != 0) return rc;
  std::map<std::string, std::string> users;
  if (RunningUsers(network_id, users) != 0) return -EIO;
  if (users.empty()) return 0;
  Json::Value g(Json::objectValue);
  for (const auto& [guest, host] : users) g[guest] = true;
  guests = g;
  return -EBUSY;
}

int NetworkVlanSet(const std::string& network_id, int vlan_id, Json::Value& detail) {
  if (vlan_id < 0 || vlan_id > 4094) return -EINVAL;
  Json::Value old;
  const int rc = UpdateNetwork(network_id, [&](Json::Value& o) {
    // Read inside the update, so "old" is the value of the very record being replaced. A change
    // from 10 to 20 reports {"old": 10, "new": 20}.
    old = o[K::vlan_id];
    o[K::vlan_id] = vlan_id;
    return 0;
  });
  if (rc != 0) return rc;
  Json::Value d(Json::objectValue);
  d["old"] = old;
  d["new"] = vlan_id;
  detail = d;
  return 0;
}

// ---- this host's bridges ----

std::string NetworkBridgeName(const std::string& network_id) {
  if (!Utils::isUUID(network_id)) return "";
  // The first 12 hex digits in lower case follow "tvn", so 3F2A91C4-7B1E-... gives
  // tvn3f2a91c47b1e. That makes 15 characters, the longest interface name Linux takes, so the
  // prefix cannot grow without shortening the digits. The name depends on the id alone, so it can
  // be worked out without the record.
  std::string hex;
  for (char c : network_id) {
    if (c != '-') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (hex.size() == 12) break;
  }
  return "tvn" + hex;
}

int NetworkFailOver(const std::string& network_id, std::string* why) {
  std::string scratch;
  // Lets the code below set a reason without testing `why` each time.
  std::string& reason = why ? *why : scratch;
  Json::Value net;
  if (const int rc = NetworkGet(network_id, net); rc != 0) {
    reason = rc == -ENOENT ? "there is no virtual switch " + network_id
                           : "the virtual switch's record cannot be read";
    return rc;
  }
  const std::string local = LocalId();
  if (local.empty()) {
    reason = "this host does not know its own host id";
    return -EIO;
  }
  const int vlan = VlanOf(net);
  if (vlan < 0) {
    reason = "the virtual switch's record holds no valid VLAN id";
    return -EINVAL;
  }
  const std::string bridge = NetworkBridgeName(network_id);
  const bool is_private = net[K::type].asString() == kPrivate;

  // Names are resolved and checked for all interfaces before the bridge is touched, so one missing
  // device ends the call with the present bridge unchanged.
  std::set<std::string> wanted;
  if (!is_private) {
    for (const auto& n : NetworkNicIds(net[K::nics][local])) {
      const std::string ifname = InterfaceName(local, n);
      if (ifname.empty() || if_nametoindex(ifname.c_str()) == 0) {
        talvenor::Log(LOG_ERR, "%s:%d No interface [%s] for network [%s]", __FILE__, __LINE__,
                      talvenor::LogText(n).c_str(), network_id.c_str());
        reason = "the interface " + (ifname.empty() ? talvenor::LogText(n) : ifname) +
                 " of the virtual switch does not exist on this host";
        return -ENODEV;
      }
      wanted.insert(ifname);
    }
  }
  const bool here = is_private ? net[K::host_id].asString() == local : !wanted.empty();
  // The network left this host (or never came): its bridge goes once no
  // guest here uses it. Without a switch daemon there is no bridge to take.
  if (!here) {
    if (!ULVO::OVS::IsOVSRunning()) return 0;
    // The removal counts the vNICs of guests running here and refuses with -EBUSY while there are
    // some, so a bridge in use survives the network's move.
    const int rc = BridgeExists(bridge) ? VNicPNetRemove(network_id) : 0;
    if (rc == -EBUSY) reason = "guests running on this host still use the bridge " + bridge;
    else if (rc != 0) reason = "the bridge " + bridge + " could not be removed";
    return rc;
  }
  // A member that never registered Open vSwitch (the founding host) starts
  // it now, without touching its management interface.
  if (!ULVO::OVS::IsOVSRunning() && QXCHostOVSStart() != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to start Open vSwitch for network [%s]", __FILE__,
                  __LINE__, network_id.c_str());
  }
  if (!OVSReady()) {
    reason = "Open vSwitch does not run on this host";
    return -EIO;
  }
  if (EnsureBridge(bridge, network_id) != 0) {
    reason = "Open vSwitch refused to make the bridge " + bridge;
    return -EIO;
  }

  std::set<std::string> uplinks, access;
  if (BridgePorts(bridge, uplinks, access) != 0) {
    reason = "the ports of the bridge " + bridge + " cannot be read";
    return -EIO;
  }
  // Only ports marked as uplinks can be removed here, so guest ports stay. With uplinks {eth0,
  // eth1} and wanted {eth1, eth2}, eth0 is taken off, eth1 is left undisturbed, and eth2 is added
  // in the next loop.
  for (const auto& port : uplinks) {
    if (!wanted.count(port) && Vsctl({"--if-exists", "del-port", bridge, port}) != 0) {
      reason = "Open vSwitch refused to take the uplink " + port + " off the bridge " + bridge;
      return -EIO;
    }
  }
  for (const auto& ifname : wanted) {
    if (uplinks.count(ifname)) continue;
    // Port and role are set in one transaction. Without the role, the ApplyVlan call below would
    // take the new port for an access port and tag it.
    if (Vsctl({"--may-exist", "add-port", bridge, ifname, "--", "set", "Port", ifname,
               std::string(kRoleKey) + "=uplink"}) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to add [%s] to bridge [%s]", __FILE__, __LINE__,
                    ifname.c_str(), bridge.c_str());
      reason = "Open vSwitch refused to add the uplink " + ifname + " to the bridge " + bridge;
      return -EIO;
    }
  }
  // Comes last because it reads the ports anew and so sees the uplinks just added with their role.
  if (ApplyVlan(bridge, vlan) != 0) {
    reason = "Open vSwitch refused the VLAN " + std::to_string(vlan) + " on the bridge " + bridge;
    return -EIO;
  }
  return 0;
}

int NetworkChangeVlan(const std::string& network_id, Json::Value& error) {
  Json::Value net;
  if (const int rc = NetworkGet(network_id, net); rc != 0) return rc;
  const std::string bridge = NetworkBridgeName(network_id);
  const int vlan = VlanOf(net);
  // Prepared once for both failures below. It shows vlan_id as stored, so an invalid value is
  // visible to the caller.
  Json::Value err(Json::objectValue);
  err["network_id"] = network_id;
  err["bridge"] = bridge;
  err["vlan_id"] = net[K::vlan_id];
  if (vlan < 0) {
    error = err;
    return -EINVAL;
  }
  // A host without the bridge has nothing to retag, which counts as success.
  if (!ULVO::OVS::IsOVSRunning() || !BridgeExists(bridge)) return 0;  // no bridge of it here
  if (ApplyVlan(bridge, vlan) != 0) {
    error = err;
    return -EIO;
  }
  return 0;
}

int NetworkDoNicDel(const std::string& network_id, const Json::Value& nics, Json::Value& error) {
  if (!nics.isArray()) return -EINVAL;
  Json::Value net;
  if (const int rc = NetworkGet(network_id, net); rc != 0) return rc;
  const std::string local = LocalId();
  if (local.empty()) return -EIO;
  std::set<std::string> ids;
  for (const auto& v : nics) {
    if (v.isString() && DB::IsValidKeySegment(v.asString())) {
      ids.insert(v.asString());
    } else if (IsNicRef(v) && DB::IsValidKeySegment(v["interface_id"].asString())) {
      // Elements may be plain interface ids, taken as this host's own, or full references. A valid
      // reference to another host is skipped, so the same list can be given to several hosts.
      if (v["host_id"].asString() == local) ids.insert(v["interface_id"].asString());
    } else {
      return -EINVAL;
    }
  }
  if (ids.empty()) return 0;
  std::map<std::string, std::string> users;
  if (RunningUsers(network_id, users) != 0) return -EIO;
  Json::Value conflict(Json::objectValue);
  for (const auto& [guest, host] : users) {
    // Guests on other hosts do not use this host's uplinks, so they do not block the removal.
    if (host != local) continue;
    for (const auto& n : ids) conflict[local]["nic"][n] = true;
    conflict[local]["guest"][guest] = true;
  }
  if (!conflict.empty()) {
    error = conflict;
    return -EBUSY;
  }
  const std::string bridge = NetworkBridgeName(network_id);
  if (ULVO::OVS::IsOVSRunning() && BridgeExists(bridge)) {
    // The ports go before the record changes. If one cannot be removed, the record still lists the
    // interfaces and the call can be repeated, since --if-exists passes over ports already gone.
    for (const auto& n : ids) {
      const std::string ifname = InterfaceName(local, n);
      if (!ifname.empty() && Vsctl({"--if-exists", "del-port", bridge, ifname}) != 0) return -EIO;
    }
  }
  return UpdateNetwork(network_id, [&](Json::Value& o) {
    Json::Value all = NormalNics(o[K::nics]);
    if (all.isMember(local)) {
      for (const auto& n : ids) all[local].removeMember(n);
      if (all[local].empty()) all.removeMember(local);
    }
    o[K::nics] = all;
    return 0;
  });
}

int VNicPNetRefCntGet(const std::string& network_id, Json::Value& out) {
  if (!Utils::isUUID(network_id)) return -EINVAL;
  const std::string local = LocalId();
  if (local.empty()) return -EIO;
  std::map<std::string, Json::Value> vnics;
  if (NetworkVNics(network_id, vnics) != 0) return -EIO;
  int count = 0;
  for (const auto& [vid, obj] : vnics) {
    // Counts vNICs, not guests: a guest running here with two vNICs on the network adds 2.
    if (RunningHost(obj[K::guest_id].asString()) == local) ++count;
  }
  const std::string bridge = NetworkBridgeName(network_id);
  Json::Value o(Json::objectValue);
  // An empty text means that this host has no such bridge or that the switch daemon is not
  // running.
  o["bridge"] = ULVO::OVS::IsOVSRunning() && BridgeExists(bridge) ? bridge : "";
  o["ref_cnt"] = count;
  out = o;
  return 0;
}

int VNicPNetRemove(const std::string& network_id) {
  Json::Value cnt;
  if (const int rc = VNicPNetRefCntGet(network_id, cnt); rc != 0) return rc;
  // Tested before the count, so a missing bridge is a success whatever the count says, and a
  // repeated removal returns 0.
  if (cnt["bridge"].asString().empty()) return 0;
  if (cnt["ref_cnt"].asInt() > 0) return -EBUSY;
  return Vsctl({"--if-exists", "del-br", cnt["bridge"].asString()}) == 0 ? 0 : -EIO;
}

}  // namespace UlvoQXC
