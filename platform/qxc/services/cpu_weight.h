// CPU weights of the guests running on this host.
//
// Each guest gets the CPU weight stored in its configuration (`cpu_weight`,
// 256 when absent or not a number, held to 8..1024): a guest of weight 512
// gets twice the CPU time of a guest of weight 256 when both are busy.
//
// The host's libvirt daemon applies it through the kernel's CPU controller.
// A guest's domain carries the weight as its <cputune><shares> from the start
// (guestlib/instance), and the daemon holds the guest's QEMU in a control
// group of its own below its partition for guests ("machine"). A weight
// edited while the guest runs reaches the daemon live (schedinfo
// cpu_shares); the QEMU process is never moved between groups here.
//
// Scale: a guest of the default weight weighs what its QEMU weighed outside
// any group: the daemon starts each QEMU in a session of its own, which the
// kernel schedules as one ordinary task group (cgroup v1 "cpu.shares" 1024;
// on cgroup v2 the daemon writes the shares as "cpu.weight", whose ordinary
// value is 100).
//
// The partition: the kernel gives the partition as a whole one weight,
// shared by every guest below it, against each session of the host outside
// it. Left at an ordinary weight it starves the guests of a busy host (all
// guests of the machine together weigh what one session does), so it weighs
// what its running guests weigh together (at least one ordinary task, at
// most one per processor, so that idle guests cannot lend a busy one the
// weight to crowd the host's own agents out of its processor). The daemon's
// hook sets it whenever a guest starts, is found again or stops
// (qxc/services/libvirt_env.h); a rebalance sets it as well. Where systemd runs,
// the daemon's partition is systemd's slice for machines, a sibling of the
// system's own slices, and is left as systemd weighs it.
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

// The daemon's CPU shares for a weight (8..1024): 4 x weight on cgroup v1
// (256 -> 1024), weight x 100 / 256 rounded, at least 1, on cgroup v2
// (256 -> 100).
int GuestCpuShares(int weight, bool v2);

// Where the daemon's partition for guests gets its weight, as its hook
// reads it: the partition's folder, the weight file's name, the least and
// the most weight. False where it is not ours to weigh (no CPU controller,
// or systemd runs the machine).
struct CpuPartition {
  std::string dir;   // <controller>/machine
  std::string file;  // "cpu.shares" or "cpu.weight"
  long least = 0;    // one ordinary task
  long most = 0;     // one ordinary task per online processor
};
bool GuestCpuPartition(CpuPartition* p);

// Sets the partition's weight to the sum of the weights of its groups that
// hold a process, held to [least, most]. 0 when set or not ours to weigh;
// -EIO when it could not be written.
int GuestCpuPartitionBalance();

// Gives every running guest of this host (a live QEMU process named by the
// daemon's pid file <root>/run/libvirt/qemu/<guest id>.pid) its configured
// weight through the host's libvirt daemon, then weighs the partition.
// 0 when every running guest has its weight (also when none runs);
// negative (-ENOTSUP without a CPU controller, -EIO for a guest whose
// weight could not be read or applied) after trying all of them.
int RebalanceGuestCpuWeights();

}  // namespace UlvoQXC
