/*
 * Keeps takeover room for HA guests from two sides: haStandbyReserve and haStandbyRelease walk the
 * hosts for one guest, while haHostResReserveLocalAll walks the guests for this host. Both
 * reserving paths read the guest's record, turn it into memory and CPU requests and pass them to
 * ReserveOn, which either holds the room or gives the failed checks and the cause in words. Grants
 * and releases carry the same kResAppHa tag, so a release has to name the guest and that tag to
 * match its grant.
 */
#include "qxc/failover/standby_reserve.h"

#include <json/json.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>

#include "qxc/failover/ha.h"
#include "qxc/resources/reservation.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/validators.h"
#include "talvenor/log.h"
#include "talvenor/reason.h"

namespace UlvoQXC {
namespace {

namespace K = DB::_k;
constexpr int kNoMemory = 301;
constexpr int kNoCpu = 302;

// A field that is missing, not integral or negative counts as 0, so a record without pins asks for
// none. `o` must be an object, which GuestConf checks.
int64_t Count(const Json::Value& o, const char* key) {
  return o[key].isIntegral() && o[key].asInt64() > 0 ? o[key].asInt64() : 0;
}

// The requests of a guest's room; false for a record out of range.
bool Requests(const Json::Value& conf, Json::Value* mem, Json::Value* cpu) {
  const int64_t vram = Count(conf, K::vram_size);
  const int64_t vcpu = Count(conf, K::vcpu_num);
  // Checked before the casts below, which would wrap: 4294967297 MiB would turn into a request
  // based on 1 MiB. In range, 1000 MiB and 2 vCPUs ask for 1080 MiB, the guest's size plus its
  // overhead.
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

// The id is checked first because it becomes part of a store key. A record that is no object
// counts as unreadable, since the callers index it by field name.
bool GuestConf(const std::string& guest_id, Json::Value* conf) {
  return DB::IsValidKeySegment(guest_id) &&
         DB::Dashboard(DB::DashCate::Guest, guest_id).Get(*conf, K::object) == 0 && conf->isObject();
}

std::string Num(const Json::Value& v, const char* key) { return std::to_string(v[key].asInt64()); }

// Why a grant that was only partly made fell short on `host`: each item
// asked beside what the host has free for the guest, with the failed checks
// in `failed`.
std::string ShortOf(const std::string& host, const std::string& guest_id, const Json::Value& mem,
                    const Json::Value& cpu, std::vector<int>* failed) {
  Json::Value free;
  // This read comes after the grant, so its figures may already differ from those the grant saw.
  // When it fails, `failed` stays empty and the host is reported without a check code.
  if (int rc = Utils::ReservationManageFreeGetOn(host, guest_id, free); rc != 0)
    return "its room fell short and its free room could not be read (" + std::string(strerror(-rc)) +
           ")";
  std::string why;
  if (mem[K::vram_size].asInt64() > free[K::vram_size].asInt64()) {
    failed->push_back(kNoMemory);
    why = "memory asked " + Num(mem, K::vram_size) + " MiB, free " + Num(free, K::vram_size) + " MiB";
  }
  const bool cores = cpu[K::vcpu_num].asInt64() > free[K::vcpu_num].asInt64();
  const bool pins = cpu[K::cpu_pin_num].asInt64() > free[K::cpu_pin_num].asInt64();
  // Virtual cores and pins share one code: 2 cores asked with 1 free and no pins adds a single
  // 302, and the text still shows both pairs.
  if (cores || pins) {
    failed->push_back(kNoCpu);
    if (!why.empty()) why += ", ";
    why += "processors asked " + Num(cpu, K::vcpu_num) + " virtual cores and " +
           Num(cpu, K::cpu_pin_num) + " pinned, free " + Num(free, K::vcpu_num) + " and " +
           Num(free, K::cpu_pin_num) + " pinned";
  }
  // Room freed by another guest between the grant and this read.
  return why.empty() ? "its room fell short while other guests' room changed" : why;
}

// Reserves on one host; the failed checks (empty list: not asked) and the
// cause in words, or nothing when held.
bool ReserveOn(const std::string& host, const std::string& guest_id, const Json::Value& mem,
               const Json::Value& cpu, std::vector<int>* failed, std::string* why) {
  failed->clear();
  why->clear();
  int rc = Utils::ReservationManageAllocOn(host, guest_id, Utils::kResAppHa, mem, cpu);
  if (rc == 0) return true;
  if (rc == 1) {
    // Find what did not fit, then hold nothing there.
    *why = ShortOf(host, guest_id, mem, cpu, failed);
    // Runs after ShortOf has read the figures. Without it the part that did fit would stay held
    // and take room from other guests.
    Utils::ReservationManageFreeOn(host, guest_id, Utils::kResAppHa);
  } else if (rc == -ENOENT) {
    *why = "its capacity is not known: it has published no resource figures yet (its host watch "
           "publishes them within seconds of its start)";
  } else if (rc == -EBUSY) {
    *why = "its reservations changed under every try";
  } else {
    *why = "its reservations could not be read or written (" + std::string(strerror(-rc)) + ")";
  }
  return false;
}

}  // namespace

// A host that fails does not undo the others: after -3, the hosts missing from `failures` keep
// their room.
int haStandbyReserve(const std::string& guest_id, const std::vector<std::string>& hosts,
                     std::map<std::string, std::vector<int>>& failures) {
  failures.clear();
  Json::Value conf, mem, cpu;
  if (!GuestConf(guest_id, &conf)) {
    talvenor::SetReason("the standby room of guest [" + guest_id +
                        "] was not reserved: its record could not be read");
    return -1;
  }
  if (!Requests(conf, &mem, &cpu)) {
    talvenor::SetReason("the standby room of guest [" + guest_id +
                        "] was not reserved: its memory or processors are out of range");
    return -1;
  }
  // Without a host_id this is empty and matches no real host, so each listed host is asked for
  // room.
  const std::string running = conf.get(K::host_id, "").asString();
  // Hosts no longer in the list give their room back.
  std::vector<std::string> members;
  // The running host is released too, as it needs no standby room. With members A, B and C, list
  // {A, B} and the guest on A, A and C are freed here and B is reserved below. If the members
  // can't be listed, this step is skipped and reserving goes on.
  if (DB::DashCate::Host.List(members) == 0) {
    for (const auto& h : members)
      if (std::find(hosts.begin(), hosts.end(), h) == hosts.end() || h == running)
        Utils::ReservationManageFreeOn(h, guest_id, Utils::kResAppHa);
  }
  std::string reason;
  for (const auto& h : hosts) {
    if (h == running) continue;
    std::vector<int> failed;
    std::string why;
    if (ReserveOn(h, guest_id, mem, cpu, &failed, &why)) continue;
    // An empty list still makes an entry, so a host that could not be judged counts as a failure.
    failures[h] = failed;
    const std::string name = talvenor::LogText(Utils::HostNameOrId(h));
    talvenor::Log(LOG_ERR, "%s:%d Standby room of guest [%s] not reserved on host [%s]: %s",
                  __FILE__, __LINE__, guest_id.c_str(), name.c_str(), why.c_str());
    reason += (reason.empty() ? "" : "; ") + ("host [" + name + "]: " + why);
  }
  if (failures.empty()) return 0;
  talvenor::SetReason("the standby room of guest [" +
                      talvenor::LogText(conf.get(K::name, guest_id).asString()) +
                      "] was not reserved on " + reason);
  return -3;
}

// Walks the members, not the guest's HA list, so it needs no guest record and also reaches hosts
// already dropped from that list.
int haStandbyRelease(const std::string& guest_id) {
  if (!DB::IsValidKeySegment(guest_id)) return -1;
  std::vector<std::string> members;
  int rc = DB::DashCate::Host.List(members);
  if (rc != 0 && rc != 2) return -1;
  // One failed host makes the result -1, but the loop still tries the rest.
  int result = 0;
  for (const auto& h : members)
    if (Utils::ReservationManageFreeOn(h, guest_id, Utils::kResAppHa) != 0) result = -1;
  return result;
}

int haHostResReserveLocalAll() {
  const std::string local = DB::DBLocalhostID();
  std::vector<HAInfo> list;
  // Must return before the release loop at the end: with no list, `keep` would be empty and all
  // standby room here would go.
  if (haList(list) != 0) return -1;
  std::set<std::string> keep;
  for (const auto& info : list) {
    if (std::find(info.ha_hosts.begin(), info.ha_hosts.end(), local) == info.ha_hosts.end() ||
        info.running_host == local)
      continue;
    Json::Value conf, mem, cpu;
    // A guest skipped here is not in `keep`, so room it holds from an earlier run is released
    // below.
    if (!GuestConf(info.guest_id, &conf) || !Requests(conf, &mem, &cpu)) continue;
    std::vector<int> failed;
    std::string why;
    if (ReserveOn(local, info.guest_id, mem, cpu, &failed, &why)) keep.insert(info.guest_id);
  }
  // Read after the grants, so it can include guests that just got room; `keep` protects those. The
  // others are no longer listed for this host, run on it, or failed above.
  std::vector<std::string> holders;
  if (Utils::ReservationManageHolders(local, holders) != 0) return -1;
  for (const auto& g : holders)
    if (!keep.count(g)) Utils::ReservationManageFreeOn(local, g, Utils::kResAppHa);
  // 0 tells that the pass ran, not that each guest got its room.
  return 0;
}

}  // namespace UlvoQXC
