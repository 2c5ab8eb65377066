// The SR-IOV net pool of a host: one libvirt network of forward mode
// "hostdev" over each physical function of the host (an interface of
// <root>/sys/class/net whose device/sriov_totalvfs is above 0), so that a
// guest's NIC can take a virtual function from the pool of its card.
// Defining the networks needs no hardware; starting one (and handing out
// its virtual functions) needs the card, so the networks are defined, not
// started.
//
// Network name: "tvsriov-" + the interface's kernel name; XML
//   <network><name>tvsriov-IF</name>
//     <forward mode='hostdev' managed='yes'><pf dev='IF'/></forward>
//   </network>
//
// Thread safety: each call runs virsh against this host's libvirtd.
#pragma once

#include <string>
#include <vector>

namespace UlvoQXC {

inline constexpr char kSriovNetPrefix[] = "tvsriov-";

// The kernel names of this host's physical functions with virtual
// functions, in name order (`sys_root` "" reads <root>/sys).
std::vector<std::string> SRIOVPhysicalFunctions(const std::string& sys_root = "");

// Defines the pool's network of every physical function in this host's
// libvirtd (an existing definition is replaced). Nothing to do, and 0, on
// a host without virtual functions. 0, or negative: -EIO when libvirtd is
// not reachable or refused a definition (the networks defined before stay).
int SRIOVNetPoolPrepare();

// Undefines every network of the pool ("tvsriov-*"; an active one is
// stopped first). 0 when none is left, else -EIO.
int SRIOVNetPoolDestroy();

}  // namespace UlvoQXC
