// The guest NICs of this host's domains. A vNIC on a network (vNIC record
// member `network_group_id`) is a port of that network's Open vSwitch bridge
// (qxc/network/network.h NetworkBridgeName) on the host that runs the guest: a tap
// device libvirt adds to the bridge with ovs-vsctl (virtualport type
// openvswitch), tagged with the network's VLAN. A vNIC without a network,
// or whose network has no bridge here, stays unconnected: its link is down
// and it reaches nothing.
//
// Thread safety: each call reads the store and runs ovs-vsctl or virsh
// (processes of their own, argv, no shell); any thread.
#pragma once

#include <json/json.h>

#include <string>

namespace UlvoQXC {

// The bridge of a network on this host, made from the record when this host
// should hold it and does not yet; "" when this host has none.
std::string GuestNicBridge(const std::string& network_id);
// Makes the bridges of the networks of a guest's vNICs (guest object part
// `object`) on this host, as a guest starting or arriving here needs them.
void GuestNicBridgesPrepare(const Json::Value& guest);
// The domain <interface> element of a vNIC record (one line, indented by
// four blanks, with its newline).
std::string GuestNicXml(const Json::Value& nic);
// Applies a vNIC record to the running domain of `guest_id` on this host:
// the NIC's tap device moves to the bridge of its new network here, keeping
// its MAC and tap name (virsh update-device --live of the live interface
// element with the new source; when the daemon refuses, the port moves on
// the switch with ovs-vsctl and keeps the daemon's interface ids). A NIC
// whose new network has no bridge here leaves its bridge and loses its
// link. 0 when the guest runs elsewhere or not at all, or the NIC moved;
// -EINVAL for a bad id; -EIO when it could not move (a NIC the guest
// started unconnected has no tap: it joins at the next start).
int GuestNicUpdateLive(const std::string& guest_id, const Json::Value& nic);

}  // namespace UlvoQXC
