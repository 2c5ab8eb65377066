// CPU weights of the guests running on this host.
//
// Each running guest (a live QEMU process named by the daemon's pid file
// <root>/run/libvirt/qemu/<guest id>.pid) gets the CPU weight stored in its
// configuration (`cpu_weight`, 256 when absent, held to 8..1024), with the
// meaning of the hypervisor's <cputune><shares>: a guest of weight 512 gets
// twice the CPU time of a guest of weight 256 when both are busy.
//
// The weight is applied by the kernel's CPU controller. The guest's QEMU
// process is moved into a control group of its own,
// <cpu controller>/talvenor/<host id>/<guest id>, whose "cpu.shares"
// (cgroup v1) or "cpu.weight" (cgroup v2, where "+cpu" is enabled on the
// way down) is set to the weight. The controller is the first mount of
// /proc/self/mountinfo that offers it: a cgroup v1 mount with the "cpu"
// option, else the cgroup v2 mount when its root lists "cpu" among its
// controllers. The host's daemon runs without cgroup controllers of its
// own, so nothing else moves the process.
//
// Thread safety: any thread; two rebalances at once write the same values.
#pragma once

#include <string>

namespace UlvoQXC {

// The folder of the kernel's CPU controller and whether it is cgroup v2.
// False when no mount offers it.
bool CpuControllerDir(std::string* dir, bool* v2);

// The control group folder of a guest on this host ("" when there is no
// CPU controller or no host id).
std::string GuestCpuCgroupDir(const std::string& guest_id);

// Gives every running guest of this host its configured weight and removes
// the empty groups of guests that no longer run. 0 when every running guest
// has its weight (also when none runs); negative (-ENOTSUP without a CPU
// controller, -EIO for a guest whose weight could not be read or applied)
// after trying all of them.
int RebalanceGuestCpuWeights();

}  // namespace UlvoQXC
