/*
 * Answers whether a host has memory left for a guest, from the host's stored record and its
 * reservations. An injected fault is taken before the arguments are checked.
 */
#include "qxc/resources/mem_check.h"

#include <algorithm>
#include <cstdint>

#include "qxc/store/dashboard.h"
#include "qxc/store/faults.h"
#include "qxc/resources/reservation.h"

namespace UlvoQXC {

int vgCheckMemoryResource(int vcpu_num, long long memory_mib, const std::string& host_id,
                          const std::string& other, long long& available) {
  int rc = 0;
  Json::Value out;
  if (FaultTake("vgCheckMemoryResource", &rc, &out)) {
    if (out.isObject() && out["available"].isIntegral()) available = out["available"].asInt64();
    return rc;
  }
  if (vcpu_num < 0 || memory_mib < 0 || host_id.empty() || !other.empty()) return -1;
  Json::Value host;
  if (DB::Dashboard(DB::DashCate::Host, host_id).Get(host, DB::_k::object) != 0 ||
      !host.isObject() || !host[DB::_k::ram_size].isIntegral())
    return -1;
  const long long ram_kib = host[DB::_k::ram_size].asInt64();
  // What the host's reservations hold, whichever member it is.
  int64_t held = 0;
  if (Utils::ReservationManageTotalMemMBOn(host_id, held) != 0) return -1;
  // The record is in KiB and reservations in MiB: 16777216 KiB is 16384 MiB, less 6000 held leaves
  // 10384. Overcommitted hosts give 0, not a negative figure.
  available = std::max<long long>(0, ram_kib / 1024 - held);
  return memory_mib <= available ? 1 : 0;
}

}  // namespace UlvoQXC
