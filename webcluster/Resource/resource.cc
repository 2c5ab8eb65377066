/*
 * Turns an action number into calls to this host's reservation manager and maps their results to
 * answer codes. Manipulate checks the parameters and handles release and report itself, while
 * reserve and change go to ReserveOrChange. That one loads the guest's configuration, sizes it
 * through ReadGuestSize, issues the request and then reads the reservation back to decide whether
 * it worked. Nothing is kept here between requests. Bad parameters answer 402, an unusable
 * configuration 500 and a failed or mismatched reservation 2100.
 */
#include "Resource/resource.h"

#include <syslog.h>

#include <cstdint>
#include <map>
#include <string>

#include "qxc/store/dashboard.h"
#include "qxc/store/records.h"
#include "qxc/resources/reservation.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoQXCWebAPI {
namespace {

constexpr const char* kSrc = "Resource/resource";
namespace K = UlvoQXC::DB::_k;

// Guest configuration members that size a reservation; false when any is
// missing, not an integer or out of range.
struct GuestSize {
  // Held in 64 bits, but ReadGuestSize lets through only values that fit in 32.
  uint64_t vram = 0;
  int vcpu = 0, pins = 0, weight = 0;
};

// Writes to out only after the last check has passed, so a false return leaves it as it was.
bool ReadGuestSize(const Json::Value& conf, GuestSize* out) {
  // A member missing from a const JSON object reads as null, which then fails the type tests
  // below.
  const Json::Value& vcpu = conf[K::vcpu_num];
  const Json::Value& vram = conf[K::vram_size];
  const Json::Value& pins = conf[K::cpu_pin_num];
  const Json::Value& weight = conf[K::cpu_weight];
  if (!vcpu.isInt() || !pins.isInt() || !weight.isInt() || !vram.isIntegral()) return false;
  // No pins is allowed, no vcpu is not. Weights 8 and 1024 pass, 7 and 1025 do not.
  if (vcpu.asInt() <= 0 || pins.asInt() < 0 || weight.asInt() < 8 || weight.asInt() > 1024) return false;
  if (vram.isInt64() && vram.asInt64() <= 0) return false;  // 0, or negative read as unsigned
  // 4294967295 still passes, 4294967296 is refused. The casts in ReserveOrChange rely on this
  // bound.
  if (vram.asUInt64() > UINT32_MAX) return false;             // passed on as 32 bits
  out->vram = vram.asUInt64();
  out->vcpu = vcpu.asInt();
  out->pins = pins.asInt();
  out->weight = weight.asInt();
  return true;
}

Json::Value makeJsonObject(const std::map<std::string, int>& members) {
  Json::Value obj(Json::objectValue);
  for (const auto& [k, v] : members) obj[k] = v;
  return obj;
}

// Reserve (2) or change (3) and check what the manager holds afterwards.
void ReserveOrChange(const std::string& guest, int action, int app, ULVO::APIResponse* response) {
  Json::Value conf;
  GuestSize size;
  // Either failure ends here, before the manager has been asked for anything.
  if (UlvoQXC::vgConfGet(guest, conf) != 0 || !ReadGuestSize(conf, &size)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get guest conf [%s]", kSrc, __LINE__, guest.c_str());
    response->SetError(500, Json::Value());
    return;
  }
  // The amount to reserve is computed from both the memory size and the vcpu count. It travels
  // under the vram_size key, so that member of mem is not the configured size.
  const uint64_t mem_req = UlvoQXC::GuestMemoryRequirementCalc(static_cast<uint32_t>(size.vram),
                                                               static_cast<uint32_t>(size.vcpu));
  Json::Value mem(Json::objectValue);
  mem[K::vram_size] = static_cast<Json::UInt64>(mem_req);
  const Json::Value cpu = makeJsonObject(
      {{K::vcpu_num, size.vcpu}, {K::cpu_pin_num, size.pins}, {K::cpu_weight, size.weight}});

  // Success is judged from the values read back below, not from these two calls.
  if (action == 2) {
    UlvoQXC::Utils::ReservationManageAlloc(guest, app, mem, cpu);
  } else {
    UlvoQXC::Utils::ReservationManageEdit(guest, app, mem, cpu);
  }

  uint64_t mem_got = 0;
  Json::Value cpu_got;
  const int m = UlvoQXC::Utils::ReservationManageGetMemSize(guest, mem_got);
  const int c = UlvoQXC::Utils::ReservationManageGetCpuCore(guest, cpu_got);
  // JsonCpp equality compares type as well as value, so the manager has to hand back signed
  // integers, as makeJsonObject stores them. A failed CPU read clears all three CPU results but
  // leaves the memory result alone.
  const bool vcpu_ok = c == 0 && cpu_got[K::vcpu_num] == cpu[K::vcpu_num];
  const bool pin_ok = c == 0 && cpu_got[K::cpu_pin_num] == cpu[K::cpu_pin_num];
  const bool weight_ok = c == 0 && cpu_got[K::cpu_weight] == cpu[K::cpu_weight];
  const bool mem_ok = m == 0 && mem_got == mem_req;
  if (vcpu_ok && pin_ok && weight_ok && mem_ok) {
    response->SetSuccess(Json::Value());
    return;
  }
  talvenor::Log(LOG_ERR,
                "%s:%d Failed to op:%d for guest [%s], mem: %llu/%llu(%d), vcpu: %u/%u(%d), "
                "cpu reserved: %d/%d, cpu weight: %d/%d",
                kSrc, __LINE__, action, guest.c_str(), static_cast<unsigned long long>(mem_req),
                static_cast<unsigned long long>(mem_got), m, static_cast<unsigned>(size.vcpu),
                cpu_got[K::vcpu_num].isIntegral() ? cpu_got[K::vcpu_num].asUInt() : 0u, c, size.pins,
                cpu_got[K::cpu_pin_num].isIntegral() ? cpu_got[K::cpu_pin_num].asInt() : 0, size.weight,
                cpu_got[K::cpu_weight].isIntegral() ? cpu_got[K::cpu_weight].asInt() : 0);
  // Tells the caller which item is off: asking for 4 vcpus at weight 256 and finding 4 at weight
  // 128 gives cpu_manip 1 and cpu_weight_manip 0.
  Json::Value flags(Json::objectValue);
  flags["cpu_manip"] = vcpu_ok ? 1 : 0;
  flags["cpu_pin_manip"] = pin_ok ? 1 : 0;
  flags["cpu_weight_manip"] = weight_ok ? 1 : 0;
  flags["memory_manip"] = mem_ok ? 1 : 0;
  response->SetError(2100, flags);
}

}  // namespace

void ResourceAPI::Manipulate(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto guest = request->GetAndCheckString("guestid", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID);
  auto action = request->GetAndCheckInt("action");
  auto app = request->GetAndCheckInt("app");
  if (guest.IsInvalid() || action.IsInvalid() || app.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", kSrc, __LINE__,
                  talvenor::RedactedText(request->GetParam("")).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  const std::string id = guest.Get();
  switch (action.Get()) {
    case 1:
      if (UlvoQXC::Utils::ReservationManageFree(id, app.Get()) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to release resource for guest [%s]", kSrc, __LINE__, id.c_str());
        response->SetError(2100, Json::Value());
        return;
      }
      // Reached only after a successful release; a failed one has already answered 2100.
      UlvoQXC::haHostResReserveLocalAll();
      response->SetSuccess(Json::Value());
      return;
    case 2:
    case 3:
      ReserveOrChange(id, action.Get(), app.Get(), response);
      return;
    case 4: {
      int mib = 0;
      Json::Value cpu;
      const int m = UlvoQXC::Utils::ReservationManageGetMemSizeMB(id, mib);
      const int c = UlvoQXC::Utils::ReservationManageGetCpuCore(id, cpu);
      // Only negative codes count as failure here, whereas ReserveOrChange insists on 0. A CPU
      // member the manager did not fill in is answered as null.
      if (m < 0 || c < 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get used resource for guest [%s], mem: %d, core: %d", kSrc,
                      __LINE__, id.c_str(), m, c);
        response->SetError(2100, Json::Value());
        return;
      }
      Json::Value out(Json::objectValue);
      out["mem_reserved"] = mib;
      out["core_reserved"] = cpu[K::vcpu_num];
      out["pin_reserved"] = cpu[K::cpu_pin_num];
      out["weight_reserved"] = cpu[K::cpu_weight];
      response->SetSuccess(out);
      return;
    }
    default:
      talvenor::Log(LOG_ERR, "%s:%d Bad parameter: %d", kSrc, __LINE__, action.Get());
      response->SetError(402, Json::Value());
      return;
  }
}

}  // namespace UlvoQXCWebAPI
