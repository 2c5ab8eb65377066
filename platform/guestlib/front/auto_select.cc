#include "guestlib/front/auto_select.h"

#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <map>

#include "guestlib/front/front_guest.h"
#include "guestlib/records/guest.h"
#include "qxc/failover/liveness.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/dashlock.h"
#include "qxc/resources/mem_check.h"
#include "qxc/resources/reservation.h"
#include "qxc/store/validators.h"
#include "talvenor/reason.h"

namespace UlvoTalvenor {
namespace GuestAction {

namespace {
long long Int(const Json::Value& obj, const char* key) {
  return obj.isObject() && obj[key].isIntegral() ? obj[key].asInt64() : -1;
}
}  // namespace

int AutoSelectHost(const std::string& guest_id, std::string& host_id) {
  namespace DB = UlvoQXC::DB;
  host_id.clear();
  Json::Value guest;
  if (!UlvoQXC::Utils::isUUID(guest_id) ||
      DB::Dashboard(DB::DashCate::Guest, guest_id).Get(guest, DB::_k::object) != 0 ||
      !guest.isObject())
    return -1;
  const long long vcpu = Int(guest, DB::_k::vcpu_num), vram = Int(guest, DB::_k::vram_size);
  if (vcpu < 0 || vram < 0 || vcpu > INT32_MAX || vram > INT32_MAX) return -1;
  const long long need = static_cast<long long>(UlvoQXC::GuestMemoryRequirementCalc(
      static_cast<uint32_t>(vram), static_cast<uint32_t>(vcpu)));
  std::map<std::string, bool> alive;
  if (UlvoQXC::Utils::CheckAllHostAlive(alive) != 0) return -1;
  std::string best;
  long long best_free = -1;
  const std::string local = DB::DBLocalhostID();
  for (const auto& [id, up] : alive) {
    if (!up) continue;
    // A member in maintenance (stopping, or stopped and not started since)
    // takes no new guest, this host included; another member marked
    // inaccessible neither.
    std::string state;
    if (DB::Dashboard(DB::DashCate::Host, id).Get(state, DB::_k::state) == 0 &&
        (state == UlvoQXC::kHostStateMaintenance ||
         (id != local && state == UlvoQXC::kHostStateInaccessible)))
      continue;
    long long avail = 0;
    if (UlvoQXC::vgCheckMemoryResource(static_cast<int>(vcpu), need, id, "", avail) != 1) continue;
    // Another member is judged by the free figures it publishes: a member
    // that published none is left out.
    if (id != local) {
      Json::Value fig;
      if (UlvoQXC::HostFiguresGet(id, fig) != 0) continue;
      avail = std::min(avail, Int(fig, "free_ram_mib"));
      if (need > avail || vcpu > Int(fig, "free_cpu_core")) continue;
    }
    if (avail > best_free) {
      best = id;
      best_free = avail;
    }
  }
  if (best.empty()) {
    talvenor::SetReason("no live host has " + std::to_string(need) + " MiB of memory and " +
                        std::to_string(vcpu) + " processors free for the guest");
    return -2;
  }
  // Under the guest's record lock, which a power-on holds while it starts
  // the guest: a start under way ends first, and the guest, running then,
  // keeps its host (the set below refuses it).
  DB::DashLockDBG<> lock("auto_select.cc:AutoSelectHost");
  if (lock.Lock(60, DB::DashLockTable::none,
                DB::DashLockTable(DB::Dashboard(DB::DashCate::Guest, guest_id),
                                  DB::DASHBOARD_LOCK_TYPE)) != 0 ||
      UlvoQXC::vgConfHostSet(guest_id, best) != 0)
    return -1;
  host_id = best;
  return 0;
}

}  // namespace GuestAction
}  // namespace UlvoTalvenor
