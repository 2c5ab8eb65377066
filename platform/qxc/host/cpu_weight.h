// CPU weights of the guests running on this host.
//
// Each guest gets the CPU weight stored in its configuration (`cpu_weight`,
// 256 when absent, held to 8..1024), with the meaning of the hypervisor's
// <cputune><shares>: a guest of weight 512 gets twice the CPU time of a
// guest of weight 256 when both are busy.
//
// The host's libvirt daemon applies it: a guest's domain carries the weight
// as its <cputune><shares> from the start (guestlib/instance), and the
// daemon holds the guest's QEMU in a control group of its own under the
// kernel's CPU controller ("cpu.shares" on cgroup v1, "cpu.weight" on
// cgroup v2). A weight edited while the guest runs reaches the daemon live
// (virsh schedinfo --live cpu_shares=N); the QEMU process is never moved
// between groups here.
//
// Thread safety: any thread; two rebalances at once write the same values.
#pragma once

#include <json/json.h>

#include <string>

namespace UlvoQXC {

// The folder of the kernel's CPU controller and whether it is cgroup v2:
// the first mount of /proc/self/mountinfo that offers it, a cgroup v1
// mount with the "cpu" option, else the cgroup v2 mount whose root lists
// "cpu" among its controllers. False when no mount offers it.
bool CpuControllerDir(std::string* dir, bool* v2);

// The CPU weight of a guest configuration: its `cpu_weight` (an integer or
// the text of one) held to 8..1024, 256 when absent or not a number.
int GuestCpuWeight(const Json::Value& conf);

// Gives every running guest of this host (a live QEMU process named by the
// daemon's pid file <root>/run/libvirt/qemu/<guest id>.pid) its configured
// weight through the host's libvirt daemon. 0 when every running guest has
// its weight (also when none runs); negative (-ENOTSUP without a CPU
// controller, -EIO for a guest whose weight could not be read or applied)
// after trying all of them.
int RebalanceGuestCpuWeights();

}  // namespace UlvoQXC
