// Cluster networks (virtual switches) on NetworkGroup records, and their
// Open vSwitch bridges on each host.
//
// Record (category NetworkGroup, key = network id, part `object`):
//   network_group_id  the network id (a UUID)
//   name              display name, unique among networks
//   type              "external" (uplinks on physical interfaces of one or
//                     more hosts) or "private" (a bridge on one host only)
//   host_id           the host of a private network ("" when none)
//   nics              {host id: {interface id: {}}}: the uplinks of each
//                     host (an array of interface ids is read the same way)
//   vlan_id           0 (untagged) or 1..4094
// An interface id names a physical interface of its host: the member
// `name` of the Host record's part "nics/<interface id>" when present, else
// the id itself is the kernel interface name.
//
// On a host a network is one OVS bridge (the "physical network"), named
// "tvn" + the first 12 hex digits of the id, with external_ids
// talvenor_network=<id>. Uplink ports carry external_ids
// talvenor_role=uplink; every other port of the bridge (its own internal
// port included) is an access port and carries the network's VLAN as its
// tag. The host operations below need this host's OVS running (a member
// starts it when it registers OVS on joining).
//
// Every call answers 0 on success and a negative errno value otherwise
// unless said differently; nothing is thrown.
//
// Thread safety: record changes are store transactions (compare and swap),
// so concurrent changes of one record never lose each other; OVS changes
// are single ovs-vsctl transactions. Any thread, any process.
#pragma once

#include <json/json.h>

#include <set>
#include <string>
#include <vector>

namespace UlvoQXC {

// Most networks a cluster holds (NetworkCreate answers kNetworkLimitReached
// beyond it); host setting `max_networks`.
inline constexpr int kDefaultMaxNetworks = 64;
// NetworkCreate: the cluster holds the most networks it may.
inline constexpr int kNetworkLimitReached = 502;
// NetworkDelete: running guests use virtual functions of the network.
inline constexpr int kNetworkSriovInUse = 500;

// ---- records (any host) ----

// Every network object, each with its `network_group_id`, sorted by id.
// (Defined beside the other record listings.)
int NetworkList(Json::Value& networks);
// One network object. -EINVAL for an id that is not a UUID, -ENOENT when
// there is no such network.
int NetworkGet(const std::string& network_id, Json::Value& network);
// The vNIC records attached to a network (sorted by vNIC id), each with
// "vnic_id" and `running`: {<host id>: {"use_vf": 0}} while its guest runs
// on that host, else {}.
int VNicListByNetwork(const std::string& network_id, Json::Value& vnics);
// The interface ids a `nics` entry of one host lists (object members or
// array strings), sorted.
std::vector<std::string> NetworkNicIds(const Json::Value& host_nics);
// The kernel name of a host's interface id (see above); "" when it cannot
// name an interface: empty, 16 bytes or longer, "." or "..", a leading '-'
// or a byte outside letters, digits and "_.@-".
std::string NetworkInterfaceName(const std::string& host_id, const std::string& nic_id);

// Creates a network: `interfaces` is null or an array of {"host_id",
// "interface_id"}; `type` "external" or "private". -EINVAL for a bad
// argument or an interface of no known host, -EEXIST for a name in use,
// kNetworkLimitReached at the limit. Once the record is written, the hosts
// of its interfaces (a private network: its host) are asked to build their
// side of it (NetworkFailOverOnHosts); their failures do not undo it.
int NetworkCreate(std::string& network_id, const std::string& name, const Json::Value& interfaces,
                  int vlan_id, const std::string& type, const std::string& host_id);
// NetworkCreate without asking any host to build its side: the record only
// (the front's switch create builds the bridges in a task of its own, host
// by host, NetworkFailOverOnHost).
int NetworkCreateRecord(std::string& network_id, const std::string& name,
                        const Json::Value& interfaces, int vlan_id, const std::string& type,
                        const std::string& host_id);
// The hosts that carry a bridge of the network object `network`: a private
// network's host; an external network's hosts with at least one uplink.
std::set<std::string> NetworkBridgeHosts(const Json::Value& network);
// Deletes a network record (and nothing else). kNetworkSriovInUse while a
// running guest's vNIC on it uses a virtual function; -ENOENT when absent.
int NetworkDelete(const std::string& network_id);
// Renames a network. -EEXIST when another network has the name.
int NetworkNameSet(const std::string& network_id, const std::string& name);
// Adds interface references (null: none) to the record's `nics`.
int NetworkNicAdd(const std::string& network_id, const Json::Value& interfaces);
// Removes interface references (null: none) from the record. -EBUSY when a
// running guest on a host of those interfaces uses the network; `conflicts`
// is then {host id: {"nic": {interface id: true}, "guest": {guest id: true}}}.
int NetworkNicDel(const std::string& network_id, const Json::Value& interfaces,
                  Json::Value& conflicts);
// Moves a private network to another host. -EBUSY with `guests` {guest id:
// true} while guests on it run; -EINVAL for an external network.
int NetworkHostIDSet(const std::string& network_id, const std::string& host_id,
                     Json::Value& guests);
// 0 when the VLAN may change: no running guest uses the network; else
// -EBUSY with `guests` {guest id: true}.
int NetworkVlanSetCheck(const std::string& network_id, Json::Value& guests);
// Stores a VLAN id (0..4094); `detail` gets {"old", "new"}.
int NetworkVlanSet(const std::string& network_id, int vlan_id, Json::Value& detail);

// ---- this host's bridges ----

// The bridge name of a network on every host ("" for an id that is not a
// UUID).
std::string NetworkBridgeName(const std::string& network_id);
// Brings this host's bridge in line with the record: made when this host
// has uplinks (external) or is the network's host (private), uplinks added
// and dropped to match `nics`, VLAN applied; otherwise the bridge is
// removed (-EBUSY while guests running here use it). -ENODEV when an
// uplink interface does not exist here. On failure `why` (optional) says
// why in words (the interface that is missing, the step Open vSwitch
// refused).
int NetworkFailOver(const std::string& network_id, std::string* why = nullptr);

// Asks each of `hosts` ("ULVO.QXC.Network" "fail_over", all at once) to
// bring its side of the network in line with the record; failed answers are
// logged.
void NetworkFailOverOnHosts(const std::string& network_id, const std::set<std::string>& hosts);
// Asks one host ("ULVO.QXC.Network" "fail_over") and waits for its answer:
// 0, or negative with `why` (optional) the host's reason in words (or why
// it could not be asked).
int NetworkFailOverOnHost(const std::string& network_id, const std::string& host,
                          std::string* why = nullptr);
// Applies the record's VLAN to this host's bridge (nothing to do without
// one). On failure `error` gets {"network_id", "bridge", "vlan_id"}.
int NetworkChangeVlan(const std::string& network_id, Json::Value& error);
// Removes this host's interfaces named in `nics` (an array of {"host_id",
// "interface_id"} or of interface ids; entries of other hosts are
// ignored) from the bridge and from the record. -EBUSY while a guest
// running here uses the network; `error` then holds the conflict object of
// NetworkNicDel for this host. -EINVAL for a `nics` that is not an array.
int NetworkDoNicDel(const std::string& network_id, const Json::Value& nics, Json::Value& error);
// This host's physical-network reference count: {"bridge": name or "",
// "ref_cnt": vNICs of the network whose guests run here}.
int VNicPNetRefCntGet(const std::string& network_id, Json::Value& out);
// Removes this host's bridge of the network. -EBUSY while the reference
// count is above 0; 0 when there is no bridge.
int VNicPNetRemove(const std::string& network_id);

}  // namespace UlvoQXC
