/*
 * Runs cluster methods inside this process and turns raw store states into the status words and
 * types that are shown. GetGuestStateType brings several parts together: it takes the state that
 * GuestShownState may have changed to inaccessible, and the card bits that GetGuestsConnectedMap
 * collected. The version helpers share one table of weights. While the store cannot be used, the
 * two freeze functions supply states without reading it.
 */
#include "Utils/front_core.h"

#include <syslog.h>

#include "qxc/store/dashboard.h"
#include "qxc/services/host_state.h"
#include "qxc/failover/guest_pause_cause.h"
#include "qxc/failover/liveness.h"
#include "qxc/store/records.h"
#include "qxc/services/instance.h"
#include "talvenor/log.h"

namespace TalvenorWebAPI {

UlvoDRCore::Response LocalCall(const ULVO::APIRequest& caller, const UlvoDRCore::Request& request) {
  Json::Value out;
  ULVO::APIRunner::Exec(out, request.getAPI(), request.getVersion(), request.getMethod(),
                        request.getParams(), caller);
  UlvoDRCore::Response reply;
  // A result without a boolean "success" means no method gave an answer. It becomes an ordinary
  // failed reply, so callers need only one check.
  if (!out.isObject() || !out["success"].isBool()) {
    reply.setError(100, "the local call did not run");
    return reply;
  }
  reply.setResp(out);
  return reply;
}

UlvoDRCore::Request MakeRequest(const std::string& api, int version, const std::string& method,
                                const Json::Value& params) {
  UlvoDRCore::Request r;
  r.setAPI(api);
  r.setVersion(version);
  r.setMethod(method);
  // Null and {} both leave the request without parameters, so callers may pass either.
  if (params.isObject() && !params.empty()) r.addParam(params);
  return r;
}

}  // namespace TalvenorWebAPI

namespace UlvoTalvenor {

namespace DB = UlvoQXC::DB;

void GetStateType(int category, const std::string& state, std::string& status, std::string& type) {
  // Set before the branches, so each path returns the state itself as its word. Any category other
  // than version and host is judged by the repository rules at the end. The word lists differ:
  // "crashed" is an error for a repository but only a warning for a host.
  status = state;
  if (category == kStateVersion) {
    if (state == UlvoQXC::State::Version::normal) {
      type = "healthy";
    } else if (state == UlvoQXC::State::Version::incompatible) {
      type = "error";
    } else {
      type = "warning";
    }
    return;
  }
  if (category == kStateHost) {
    if (state == "running") {
      type = "healthy";
    } else if (state == "inaccessible" || state == "offline" || state == "error") {
      type = "error";
    } else {
      type = "warning";
    }
    return;
  }
  if (state == "online") {
    type = "healthy";
  } else if (state == "inaccessible" || state == "crashed" || state == "offline") {
    type = "error";
  } else {
    type = "warning";
  }
}

void GetGuestStateType(const Json::Value& record, const std::map<std::string, uint32_t>& connected,
                       const std::string& guest_id, const std::string& state, std::string& status,
                       std::string& type) {
  // A state that is missing or not an integer counts as 0, which matches none of the numbers
  // tested below.
  int numeric = record.get(DB::_k::state, 0).isInt() ? record.get(DB::_k::state, 0).asInt() : 0;
  if (state == UlvoQXC::kHostStateInaccessible) {
    status = "inaccessible";
    type = "error";
    return;
  }
  if (state == "running") {
    // Paused on a disk error while its record says why (the resumer of its
    // host runs it on once the cause is gone).
    if (!UlvoQXC::GuestRecordPauseReason(record).empty()) {
      status = "paused";
      type = "error";
      return;
    }
    status = "running";
    type = "healthy";
    auto it = connected.find(guest_id);
    const Json::Value& vnics = record[DB::_k::vnics];
    if (it != connected.end() && vnics.isArray()) {
      // Shifting a 32-bit value by 32 is undefined, hence the separate case. Three cards give (1
      // << 3) - 1 = 7; with connected bits 5, card 1 is missing, 5 & 7 is not 7, and the guest
      // gets the warning. A guest absent from the map stays healthy.
      uint32_t all = vnics.size() >= 32 ? 0xffffffffu : ((1u << vnics.size()) - 1);
      if ((it->second & all) != all) {
        status = "nic_disconnected";
        type = "warning";
      }
    }
    return;
  }
  // Reached only when the guest is not running, so a running guest is never shown as processing,
  // whatever number its record holds.
  if (numeric == 4 || numeric == 6 || numeric == 8 || numeric == 9) {
    status = "processing";
    type = "warning";
    return;
  }
  // Reason 2, the default of a power-off or shutdown, is a stop someone
  // asked for: an ordinary stop. Any other reason says why the system
  // stopped the guest.
  constexpr long long kRequestedStop = 2;
  const Json::Value& reason = record[DB::_k::shutdownreasonvalue];
  // A missing reason is not integral and falls through to "shutdown", as 0 and 2 do. A value of 3
  // would be shown as abnormal.
  if (reason.isIntegral() && reason.asInt64() != 0 && reason.asInt64() != kRequestedStop) {
    status = "abnormal_shutdown";
    type = "error";
    return;
  }
  status = "shutdown";
  type = "healthy";
}

void GetGuestsConnectedMap(std::map<std::string, uint32_t>& connected) {
  connected.clear();
  std::vector<std::string> guests;
  // When the guests cannot be listed the map stays empty, and GetGuestStateType then gives no card
  // warnings.
  if (DB::DashCate::Guest.List(guests) != 0) return;
  for (const auto& id : guests) {
    Json::Value rec;
    if (DB::Dashboard(DB::DashCate::Guest, id).Get(rec, DB::_k::object) != 0) continue;
    const Json::Value& vnics = rec[DB::_k::vnics];
    if (!vnics.isArray() || vnics.empty()) continue;
    uint32_t bits = 0;
    // Stops at 32, the width of the mask and the same bound GetGuestStateType uses; the two must
    // stay equal.
    for (Json::ArrayIndex n = 0; n < vnics.size() && n < 32; ++n) {
      Json::Value nic;
      if (!vnics[n].isString()) continue;
      if (DB::Dashboard(DB::DashCate::vNic, vnics[n].asString()).Get(nic, DB::_k::object) != 0)
        continue;
      // Cards 0 and 2 on a network give 1 | 4 = 5.
      if (!nic.get(DB::_k::network_group_id, "").asString().empty()) bits |= 1u << n;
    }
    connected[id] = bits;
  }
}

bool IsDashboardReady() {
  std::vector<std::string> ids;
  int rc = DB::DashCate::Host.List(ids);
  // A result of 2 counts as an answer too. A read alone is not enough: the host must also not be
  // in the minority.
  return (rc == 0 || rc == 2) && !UlvoQXC::QXCHostIsMinor();
}

std::string GetHostFreezeState(const std::string&) { return "inaccessible"; }

namespace {
// A normal state and any unlisted word weigh 0. GetHostStateCate compares with 2, so new weights
// have to keep that border between unknown and upgradable.
int VersionWeight(const std::string& s) {
  if (s == UlvoQXC::State::Version::incompatible) return 3;
  if (s == UlvoQXC::State::Version::upgradable) return 2;
  if (s == UlvoQXC::State::Version::unknown) return 1;
  return 0;
}
}  // namespace

int GetHostStateCate(const std::string& host_state, const std::string& version_state) {
  // The host state wins whenever the host is not running: offline and incompatible gives 1,
  // running and upgradable gives 2, running and unknown gives 1.
  if (host_state != UlvoQXC::kHostStateRunning) return kStateHost;
  return VersionWeight(version_state) >= 2 ? kStateVersion : kStateHost;
}

int CompareVersionStatePriority(const std::string& a, const std::string& b) {
  return VersionWeight(a) - VersionWeight(b);
}

bool IsHostInaccessible(const std::string& host_id) {
  // The id is checked before it becomes part of a store key. A bad id or a failed read gives
  // false, so a host counts as inaccessible only when its record says so.
  if (host_id.empty() || !DB::IsValidKeySegment(host_id)) return false;
  std::string state;
  return DB::Dashboard(DB::DashCate::Host, host_id).Get(state, DB::_k::state) == 0 &&
         state == UlvoQXC::kHostStateInaccessible;
}

std::string GuestShownState(const Json::Value& record, const std::string& state) {
  // Only "running" can be overruled, and the record is tested before its host is read. Without a
  // host id the state stays as given.
  if (state != "running" || !record.isObject()) return state;
  return IsHostInaccessible(record.get(DB::_k::host_id, "").asString())
             ? std::string(UlvoQXC::kHostStateInaccessible)
             : state;
}

std::string GetGuestStateFreeze(const Json::Value& record, const std::string& guest_id) {
  const std::string host = record.isObject() ? record.get(DB::_k::host_id, "").asString() : "";
  // The empty test comes first so that a record without a host cannot match a local id that is
  // empty too.
  if (host.empty() || host != DB::DBLocalhostID()) return UlvoQXC::kHostStateInaccessible;
  return UlvoQXC::vgInstStatus(guest_id) == 1 ? "running" : "off";
}

void AppendError(const std::string& name, int code, Json::Value& errors) {
  // Any value that is not an array, null included, is replaced by an empty array, so callers may
  // pass a fresh Json::Value.
  if (!errors.isArray()) errors = Json::Value(Json::arrayValue);
  Json::Value e(Json::objectValue);
  e["name"] = name;
  e["code"] = code;
  errors.append(e);
}

void AppendError(const std::string& name, const std::string& detail, int code,
                 Json::Value& errors) {
  AppendError(name, code, errors);
  // Relies on the call above having put the new entry last.
  errors[errors.size() - 1]["detail"] = detail;
}

}  // namespace UlvoTalvenor
