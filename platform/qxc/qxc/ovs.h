// Open vSwitch of this host: a per-host ovsdb-server and ovs-vswitchd
// (userspace datapath, no kernel module) run by the service manager with
// every file under the host root (database <root>/var/lib/talvenor/ovs,
// sockets <root>/run/talvenor/ovs). Registration adds a bridge
// "ovs_<interface>" for the management interface, which keeps its address,
// and records it in <root>/var/lib/talvenor/qxc/ovs_register.tmp.json
// {"registered", "bridge", "interface"}.
//
// Thread safety: registration changes host-wide state; callers serialise it
// with the OVS-registration lock (kind 5). Any thread.
#pragma once

#include <string>

namespace ULVO {
namespace OVS {

// 0 when Open vSwitch can run here (its programs and schema are installed),
// else 1.
int IsOVSSupport();
// True while both daemons of this host run.
bool IsOVSRunning();

}  // namespace OVS
}  // namespace ULVO

namespace UlvoQXC {

// True when an OVS error value is an error.
bool HandleOVSError(int value);
// true: starts OVS and adds the management bridge; false: removes the bridge
// and stops OVS. 0 on success.
int QXCHostRegisterOVS(bool reg);
// The bridge of the current registration ("" when none).
std::string QXCOVSBridge();

}  // namespace UlvoQXC

// Feasibility of a platform feature (9 = OVS with the arguments 1, "", "").
// 0 when it may be set up (fault switch "ovs_feasibility" refuses).
int ULVOFeasibilityCheck(int feature, int arg, const char* a, const char* b);
