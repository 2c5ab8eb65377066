#include "qxc/failover/standby_reserve.h"

#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <set>

#include "qxc/failover/ha.h"
#include "qxc/resources/reservation.h"
#include "qxc/store/dashboard.h"

namespace UlvoQXC {
namespace {

namespace K = DB::_k;
constexpr int kNoMemory = 301;
constexpr int kNoCpu = 302;

int64_t Count(const Json::Value& o, const char* key) {
  return o[key].isIntegral() && o[key].asInt64() > 0 ? o[key].asInt64() : 0;
}

// The requests of a guest's room; false for a record out of range.
bool Requests(const Json::Value& conf, Json::Value* mem, Json::Value* cpu) {
  const int64_t vram = Count(conf, K::vram_size);
  const int64_t vcpu = Count(conf, K::vcpu_num);
  if (vram > UINT32_MAX || vcpu > UINT32_MAX) return false;
  *mem = Json::Value(Json::objectValue);
  (*mem)[K::vram_size] = static_cast<Json::UInt64>(
      GuestMemoryRequirementCalc(static_cast<uint32_t>(vram), static_cast<uint32_t>(vcpu)));
  *cpu = Json::Value(Json::objectValue);
  (*cpu)[K::vcpu_num] = static_cast<Json::Int64>(vcpu);
  (*cpu)[K::cpu_pin_num] = static_cast<Json::Int64>(Count(conf, K::cpu_pin_num));
  (*cpu)[K::cpu_weight] = static_cast<Json::Int64>(Count(conf, K::cpu_weight));
  return true;
}

bool GuestConf(const std::string& guest_id, Json::Value* conf) {
  return DB::IsValidKeySegment(guest_id) &&
         DB::Dashboard(DB::DashCate::Guest, guest_id).Get(*conf, K::object) == 0 && conf->isObject();
}

// Reserves on one host; the failed checks (empty list: not asked) or
// nothing when held.
bool ReserveOn(const std::string& host, const std::string& guest_id, const Json::Value& mem,
               const Json::Value& cpu, std::vector<int>* failed) {
  failed->clear();
  int rc = Utils::ReservationManageAllocOn(host, guest_id, Utils::kResAppHa, mem, cpu);
  if (rc == 0) return true;
  if (rc == 1) {
    // Find what did not fit, then hold nothing there.
    Json::Value free;
    if (Utils::ReservationManageFreeGetOn(host, guest_id, free) == 0) {
      if (mem[K::vram_size].asInt64() > free[K::vram_size].asInt64()) failed->push_back(kNoMemory);
      if (cpu[K::vcpu_num].asInt64() > free[K::vcpu_num].asInt64() ||
          cpu[K::cpu_pin_num].asInt64() > free[K::cpu_pin_num].asInt64())
        failed->push_back(kNoCpu);
    }
    Utils::ReservationManageFreeOn(host, guest_id, Utils::kResAppHa);
  }
  return false;
}

}  // namespace

int haStandbyReserve(const std::string& guest_id, const std::vector<std::string>& hosts,
                     std::map<std::string, std::vector<int>>& failures) {
  failures.clear();
  Json::Value conf, mem, cpu;
  if (!GuestConf(guest_id, &conf) || !Requests(conf, &mem, &cpu)) return -1;
  const std::string running = conf.get(K::host_id, "").asString();
  // Hosts no longer in the list give their room back.
  std::vector<std::string> members;
  if (DB::DashCate::Host.List(members) == 0) {
    for (const auto& h : members)
      if (std::find(hosts.begin(), hosts.end(), h) == hosts.end() || h == running)
        Utils::ReservationManageFreeOn(h, guest_id, Utils::kResAppHa);
  }
  for (const auto& h : hosts) {
    if (h == running) continue;
    std::vector<int> failed;
    if (!ReserveOn(h, guest_id, mem, cpu, &failed)) failures[h] = failed;
  }
  return failures.empty() ? 0 : -3;
}

int haStandbyRelease(const std::string& guest_id) {
  if (!DB::IsValidKeySegment(guest_id)) return -1;
  std::vector<std::string> members;
  int rc = DB::DashCate::Host.List(members);
  if (rc != 0 && rc != 2) return -1;
  int result = 0;
  for (const auto& h : members)
    if (Utils::ReservationManageFreeOn(h, guest_id, Utils::kResAppHa) != 0) result = -1;
  return result;
}

int haHostResReserveLocalAll() {
  const std::string local = DB::DBLocalhostID();
  std::vector<HAInfo> list;
  if (haList(list) != 0) return -1;
  std::set<std::string> keep;
  for (const auto& info : list) {
    if (std::find(info.ha_hosts.begin(), info.ha_hosts.end(), local) == info.ha_hosts.end() ||
        info.running_host == local)
      continue;
    Json::Value conf, mem, cpu;
    if (!GuestConf(info.guest_id, &conf) || !Requests(conf, &mem, &cpu)) continue;
    std::vector<int> failed;
    if (ReserveOn(local, info.guest_id, mem, cpu, &failed)) keep.insert(info.guest_id);
  }
  std::vector<std::string> holders;
  if (Utils::ReservationManageHolders(local, holders) != 0) return -1;
  for (const auto& g : holders)
    if (!keep.count(g)) Utils::ReservationManageFreeOn(local, g, Utils::kResAppHa);
  return 0;
}

}  // namespace UlvoQXC
