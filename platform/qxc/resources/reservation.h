// Guest reservation manager of every host: memory, virtual CPU cores, pinned
// cores and CPU weight held for a guest on behalf of an application.
//
// Reservations live in the cluster store, one key per (host, guest,
// application) under /talvenor/reservation/<host>/, so any member reads
// (and, for HA, writes) any host's reservations. A host's capacity comes
// from its settings reserve_memory_mib, reserve_cpu_cores and
// reserve_cpu_pins; each defaults to the machine's (MemTotal of
// /proc/meminfo, four virtual cores per online CPU, the online CPUs less one
// for pins). The cores the member set aside for pinning (CpuCoreManager
// "/host", ULVO.QXC.Cluster.Member set) replace the pin figure once set. Another member's capacity is the one it publishes with its
// figures (qxc/cluster/host_figures.h). CPU weight has no capacity.
//
// A reservation is granted item by item: each of memory, vCPUs and pins is
// granted when it fits beside every other reservation of the host, else that
// item keeps what the guest held before (0 for a new one). Partial grants
// therefore happen; callers read back what they got. Each grant is one
// store transaction against the rows it read, so two grants on one host
// never both take the last room.
//
// Applications: 1 a guest's running instance (power-on, migration, guest
// edit), 2 HA standby room on a host that may take the guest over.
//
// Functions without a host act on this host. Reads of a guest add up its
// rows of every application (the largest weight). Memory is in MiB.
//
// The failure switch's code "reservation_read" (qxc/store/faults.h) makes
// every host's reservations unreadable.
//
// Thread safety: any thread, any process.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

namespace UlvoQXC {

// Memory a guest needs in MiB: its memory plus the hypervisor's overhead
// (64 MiB and 8 MiB per vCPU).
uint64_t GuestMemoryRequirementCalc(uint32_t vram_mib, uint32_t vcpu_num);

// Refreshes the reservation this host keeps for the HA guests it may take
// over: every HA guest whose HA host list names this host and that does not
// run here holds its standby room (application 2) here; others hold none.
// Defined with the HA reservations (standby_reserve.cc of the guest
// folder). 0; negative when the store cannot be read.
int haHostResReserveLocalAll();

// Virtual cores a host offers per online CPU by default (emulated and shared
// CPUs are overcommitted).
inline constexpr int kVcpuPerCpu = 4;

namespace Utils {

// The reserving application (handed through unchanged).
using RESERVATION_MANAGE_APP = int;
inline constexpr int kResAppGuest = 1;
inline constexpr int kResAppHa = 2;

// Releases the guest's reservation for `app`; releasing nothing succeeds.
// 0 on success, negative when the store fails.
int ReservationManageFree(const std::string& guest, RESERVATION_MANAGE_APP app);
int ReservationManageFreeOn(const std::string& host, const std::string& guest,
                            RESERVATION_MANAGE_APP app);

// Creates (Alloc) or changes (Edit) the guest's reservation for `app` from
// a memory request {"vram_size": MiB} and a CPU request {"vcpu_num",
// "cpu_pin_num", "cpu_weight"}. 0 when everything was granted, 1 when only
// a part was, negative on bad requests or store failure.
int ReservationManageAlloc(const std::string& guest, RESERVATION_MANAGE_APP app,
                           const Json::Value& mem, const Json::Value& cpu);
int ReservationManageEdit(const std::string& guest, RESERVATION_MANAGE_APP app,
                          const Json::Value& mem, const Json::Value& cpu);
// The same on any host; -ENOENT when that host published no capacity.
int ReservationManageAllocOn(const std::string& host, const std::string& guest,
                             RESERVATION_MANAGE_APP app, const Json::Value& mem,
                             const Json::Value& cpu);

// A host's capacity {"vram_size": MiB, "vcpu_num", "cpu_pin_num"}. 0;
// -ENOENT when another member published none; other negative on failure.
int ReservationCapacityGet(const std::string& host, Json::Value& capacity);
// What every guest but `except_guest` ("" for none) holds on `host`, in the
// same members. 0; negative on a store failure.
int ReservationManageUsedOn(const std::string& host, const std::string& except_guest,
                            Json::Value& used);
// Capacity less the used figures, each at least 0.
int ReservationManageFreeGetOn(const std::string& host, const std::string& guest, Json::Value& free);
// The guests holding anything on `host`.
int ReservationManageHolders(const std::string& host, std::vector<std::string>& guests);
// Drops every key of `host`'s reservations, its sequence key too, once the
// host left the cluster. 0, or -EIO on a store failure; -EINVAL for a bad id.
int ReservationHostDrop(const std::string& host);

// What the host still has free for `guest`: capacity less every other
// guest's reservations (the guest's own rows count as free), as
// {"vram_size": MiB, "vcpu_num", "cpu_pin_num"}, each at least 0. 0 on
// success, negative when the store fails.
int ReservationManageFreeGet(const std::string& guest, Json::Value& free);

// The guest's reserved memory (0 for a guest without reservation). 0 on
// success, negative on failure.
int ReservationManageGetMemSize(const std::string& guest, uint64_t& mib);
// The same as an int; negative on failure.
int ReservationManageGetMemSizeMB(const std::string& guest, int& mib);
// Memory held by every reservation of this host (or `host`) together (MiB).
// 0 on success, negative when the store fails.
int ReservationManageTotalMemMB(int64_t& mib);
int ReservationManageTotalMemMBOn(const std::string& host, int64_t& mib);
// The guest's CPU reservation {"vcpu_num","cpu_pin_num","cpu_weight"}
// (zeros without reservation). 0 on success, negative on failure. Reached
// through ReservationManageGetCpuCore with a guest id.
int ReservationManageGetGuestCpuCore(const std::string& guest, Json::Value& cpu);

// CPU-core reservations of this host for a resource path ("/host"), kept in
// <root>/tmp/qxc.cpucore.allocation.record. Pins are granted up to the
// host's cores less one; a larger ask is granted in part.
class CpuCoreManager {
 public:
  CpuCoreManager(std::string path, std::string name);
  int Reserve(const Json::Value& reservation);
  int Get(Json::Value& reservation) const;
  static std::string RecordPath();

 private:
  std::string path_;
  std::string name_;
};
// Applies a reservation (application 1, action 3 = set). Negative on failure.
int ResourceManagerDo(int application, const Json::Value& reservation, int action);
// The reservation of a resource path, or of a guest given by its id (see
// qxc/resources/reservation.h). Non-zero on failure.
int ReservationManageGetCpuCore(const std::string& path, Json::Value& reservation);
// Re-spreads the CPU cgroups of the running guests: each gets its configured
// CPU weight (qxc/services/cpu_weight.h). Negative on failure.
int IPCCpuCgroupRebalance();

}  // namespace Utils
}  // namespace UlvoQXC
