// Guest reservation manager of this host: memory, virtual CPU cores, pinned
// cores and CPU weight held for a guest on behalf of an application.
//
// Reservations live in a host-local SQLite database
// (<root>/var/lib/talvenor/qxc/reservation.db, mode 0600, owned by root),
// one row per (guest, application). The host's capacity comes from the host
// settings reserve_memory_mib, reserve_cpu_cores and reserve_cpu_pins; each
// defaults to the machine's (MemTotal of /proc/meminfo, the online CPUs, the
// online CPUs less one for pins). CPU weight has no capacity.
//
// A reservation is granted item by item: each of memory, vCPUs and pins is
// granted when it fits beside every other reservation of the host, else that
// item keeps what the guest held before (0 for a new one). Partial grants
// therefore happen; callers read back what they got.
//
// Reads of a guest add up its rows of every application (the largest weight).
// Memory is in MiB throughout.
//
// Thread safety: any thread, any process; each change is one write
// transaction of the database.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

namespace UlvoQXC {

// Memory a guest needs in MiB: its memory plus the hypervisor's overhead
// (64 MiB and 8 MiB per vCPU).
uint64_t GuestMemoryRequirementCalc(uint32_t vram_mib, uint32_t vcpu_num);

// Refreshes the reservation this host keeps for the HA guests it may take
// over. No HA group reserves anything on a host yet: 0.
int haHostResReserveLocalAll();

namespace Utils {

// The reserving application (handed through unchanged).
using RESERVATION_MANAGE_APP = int;

// The database file.
std::string ReservationDBPath();

// Releases the guest's reservation for `app`; releasing nothing succeeds.
// 0 on success, negative when the database fails.
int ReservationManageFree(const std::string& guest, RESERVATION_MANAGE_APP app);

// Creates (Alloc) or changes (Edit) the guest's reservation for `app` from
// a memory request {"vram_size": MiB} and a CPU request {"vcpu_num",
// "cpu_pin_num", "cpu_weight"}. 0 when everything was granted, 1 when only
// a part was, negative on bad requests or database failure.
int ReservationManageAlloc(const std::string& guest, RESERVATION_MANAGE_APP app,
                           const Json::Value& mem, const Json::Value& cpu);
int ReservationManageEdit(const std::string& guest, RESERVATION_MANAGE_APP app,
                          const Json::Value& mem, const Json::Value& cpu);

// What the host still has free for `guest`: capacity less every other
// guest's reservations (the guest's own rows count as free), as
// {"vram_size": MiB, "vcpu_num", "cpu_pin_num"}, each at least 0. 0 on
// success, negative when the database fails.
int ReservationManageFreeGet(const std::string& guest, Json::Value& free);

// The guest's reserved memory (0 for a guest without reservation). 0 on
// success, negative on failure.
int ReservationManageGetMemSize(const std::string& guest, uint64_t& mib);
// The same as an int; negative on failure.
int ReservationManageGetMemSizeMB(const std::string& guest, int& mib);
// Memory held by every reservation of this host together (MiB). 0 on
// success, negative when the database fails.
int ReservationManageTotalMemMB(int64_t& mib);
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
// qxc/host/reservation.h). Non-zero on failure.
int ReservationManageGetCpuCore(const std::string& path, Json::Value& reservation);
// Re-spreads the CPU cgroups of the running guests: each gets its configured
// CPU weight (qxc/host/cpu_weight.h). Negative on failure.
int IPCCpuCgroupRebalance();

}  // namespace Utils
}  // namespace UlvoQXC
