// Open vSwitch of this host: a per-host ovsdb-server and ovs-vswitchd
// (userspace datapath, no kernel module) run by the service manager with
// every file under the host root (database <root>/var/lib/talvenor/ovs,
// sockets <root>/run/talvenor/ovs). Registration adds a bridge
// "ovs_<interface>" for the management interface, which keeps its address,
// and records it in <root>/var/lib/talvenor/qxc/ovs_register.tmp.json
// {"registered", "bridge", "interface"}. A member that never registered
// (the founding host) starts the daemons without that bridge once one of
// its networks needs a bridge here.
//
// Thread safety: registration changes host-wide state; callers serialise it
// with the OVS-registration lock (kind 5). Any thread.
#pragma once

#include <string>
#include <vector>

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
// Starts both daemons when they do not run yet, with no bridge: the
// interfaces of this host stay as they are (a network's bridge is added
// when the network needs it here). 0 when they run, -ENOTSUP when Open
// vSwitch is not installed, -EIO when a daemon did not start.
int QXCHostOVSStart();
// Runs ovs-vsctl on this host's database (argv, no shell, root ids); its
// exit code (-1 when it could not run), its standard output in `out`.
int QXCOVSCtl(const std::vector<std::string>& args, std::string* out = nullptr);
// The bridge of the current registration ("" when none).
std::string QXCOVSBridge();

}  // namespace UlvoQXC

// Feasibility of a platform feature (9 = OVS with the arguments 1, "", "").
// 0 when it may be set up: for OVS, the tun device (setting tun_device,
// default /dev/net/tun) opens for reading and writing, as the userspace
// datapath needs; else -errno (fault switch "ovs_feasibility" refuses too).
// Other features: 0.
int ULVOFeasibilityCheck(int feature, int arg, const char* a, const char* b);
