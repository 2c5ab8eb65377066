// Member upkeep handlers of "ULVO.QXC.Cluster.Member": the compatibility
// record, the incompatible-upgrade mark, the storage key, temporary session
// tokens, memory and CPU-core use, readiness and ARP renewal. Each answers
// about this host or acts on it for the cluster.
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "Cluster/cluster.h"
#include "guestlib/records/vdisk.h"
#include "qxc/cluster/member_upkeep.h"
#include "qxc/services/host_state.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "webapi/api_util.h"

namespace UlvoQXCWebAPI {
namespace {

constexpr const char* kSrc = "Cluster/member";
constexpr int kReadyPollMs = 500;

void BadParameters(ULVO::APIRequest* request, ULVO::APIResponse* response, int line) {
  talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", kSrc, line,
                talvenor::RedactedText(request->GetParam("")).c_str());
  response->SetError(402, Json::Value());
}

}  // namespace

// Answers this host's versions ("nxinfo_get" true) or the cluster's record,
// storing this host's as the cluster's when none is stored yet, with the
// firmware version taken from the version text.
void ClusterAPI::Member::CompatibilityRecordGet(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto nxinfo_get = request->GetAndCheckBool("nxinfo_get");
  if (nxinfo_get.IsInvalid()) {
    BadParameters(request, response, __LINE__);
    return;
  }
  Json::Value result(Json::objectValue);
  UlvoQXC::NXInfo info;
  if (nxinfo_get.Get()) {
    info = UlvoQXC::NXInfo::local();
  } else if (UlvoQXC::CompatibilityRecordGet(info) < 0) {
    info = UlvoQXC::NXInfo::local();
    if (UlvoQXC::QXCCompatibilityRecordUpdate(info) < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to update compatibility record", kSrc, __LINE__);
    }
  }
  result["vernum"] = info.vernum;
  result["critnum"] = info.critnum;
  result["compatible_vernum"] = info.compatible_vernum;
  result["compatible_critnum"] = info.compatible_critnum;
  const std::string ver = UlvoConf::Info("ver", "");
  result["firmware_ver"] = ver.find("NXO ") != std::string::npos && ver.size() > 4 ? ver.substr(4) : "";
  response->SetSuccess(result);
}

// Stores a valid record as the cluster's (after a reset with "update_force");
// 402 for a record that is not a real version or a missing flag.
void ClusterAPI::Member::CompatibilityRecordUpdate(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto vernum = request->GetAndCheckInt("vernum", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotZero);
  auto critnum = request->GetAndCheckInt("critnum", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotZero);
  auto comp_vernum = request->GetAndCheckInt("compatible_vernum", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotZero);
  auto comp_critnum = request->GetAndCheckInt("compatible_critnum", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotZero);
  auto force = request->GetAndCheckBool("update_force");
  // A zero critical-update number is a real one: the record's own test
  // decides, not the getters' validators.
  UlvoQXC::NXInfo rec;
  rec.vernum = vernum.Get();
  rec.critnum = critnum.Get();
  rec.compatible_vernum = comp_vernum.Get();
  rec.compatible_critnum = comp_critnum.Get();
  if (!rec.valid() || force.IsInvalid()) {
    BadParameters(request, response, __LINE__);
    return;
  }
  if (force.Get()) {
    talvenor::Log(LOG_ERR, "%s:%d Reset compatibility record", kSrc, __LINE__);
    UlvoQXC::QXCCompatibilityRecordReset();
  }
  if (UlvoQXC::QXCCompatibilityRecordUpdate(rec) == 1) {
    talvenor::Log(LOG_ERR, "%s:%d Updated compatibility record: latest:[%d-%d], compatible:[%d:%d]", kSrc,
                  __LINE__, rec.vernum, rec.critnum, rec.compatible_vernum, rec.compatible_critnum);
  }
  response->SetSuccess(Json::Value());
}

// Sets or clears the cluster's incompatible-upgrade mark; 401 when the store
// refuses.
void ClusterAPI::Member::IncompatibleUpgrade(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto set = request->GetAndCheckBool("incompatible_upg_set");
  if (set.IsInvalid()) {
    BadParameters(request, response, __LINE__);
    return;
  }
  const int rc = set.Get() ? UlvoQXC::IncompatibleUpgradeSet() : UlvoQXC::IncompatibleUpgradeUnset();
  if (rc != 0) {
    response->SetError(401, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

// Copies the cluster's storage key to this host; the copy's code on failure.
void ClusterAPI::Member::UpdateStorageKey(ULVO::APIRequest*, ULVO::APIResponse* response) {
  const int rc = UlvoQXC::QXCLocalStorageKeyUpdate();
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to update storage key", kSrc, __LINE__);
    response->SetError(rc, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

// Answers {"access_token"} of a new temporary session of the package user.
void ClusterAPI::Member::CreatePkgUserTmpToken(ULVO::APIRequest*, ULVO::APIResponse* response) {
  std::string token;
  if (UlvoQXC::QXCSessionCreatePkgUserTmp(token) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to create temp session", kSrc, __LINE__);
    response->SetError(401, Json::Value());
    return;
  }
  Json::Value out(Json::objectValue);
  out["access_token"] = token;
  response->SetSuccess(out);
}

// Answers {"access_token"} of a new temporary administrator session bound to
// "remote_user_ip"; 402 for an address that is not one.
void ClusterAPI::Member::CreateUserTmpToken(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto ip = request->GetAndCheckString("remote_user_ip", ULVO::PARAM_REQUIRED, ULVO::APIValidator::IsIP);
  if (ip.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad Parameter", kSrc, __LINE__);
    response->SetError(402, Json::Value());
    return;
  }
  std::string token;
  if (UlvoQXC::QXCSessionCreateAdminUserTmp(token, ip.Get()) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to create temp session", kSrc, __LINE__);
    response->SetError(401, Json::Value());
    return;
  }
  Json::Value out(Json::objectValue);
  out["access_token"] = token;
  response->SetSuccess(out);
}

// Answers the memory and CPU-core use asked for by "resource" (both without
// it); 402 for a "resource" that is not an array. A failed read leaves the
// answer to the framework.
void ClusterAPI::Member::UtilizationGet(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  const bool has_resource = request->HasParam("resource");
  const Json::Value resource = request->GetParam("resource");
  if (has_resource && !resource.isArray()) {
    talvenor::Log(LOG_ERR, "%s:%d Invalid parameter %s", kSrc, __LINE__,
                  talvenor::RedactedText(resource).c_str());
    response->SetError(402, Json::Value());
    return;
  }
  Json::Value result(Json::objectValue);
  const bool memory = !has_resource || ULVO::WebAPIUtil::JsonArrayHasString(resource, "memory");
  const bool cpu = !has_resource || ULVO::WebAPIUtil::JsonArrayHasString(resource, "cpu");
  if (memory) {
    result["memory"] = Json::Value(Json::objectValue);
    if (UlvoQXC::QXCHostMemoryGet(result["memory"]) < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get memory usage", kSrc, __LINE__);
      return;
    }
  }
  if (cpu) {
    result["cpu"] = Json::Value(Json::objectValue);
    int cores = 0, pins = 0;
    if (UlvoQXC::Utils::ReservationManageGetCpuCoreAll(cores, pins) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get used cpu cores", kSrc, __LINE__);
      talvenor::Log(LOG_ERR, "%s:%d Failed to get cpu cores usage", kSrc, __LINE__);
      return;
    }
    result["cpu"]["used_cores"] = cores;
    result["cpu"]["used_pins"] = pins;
  }
  response->SetSuccess(result);
}

// Answers null once this host is ready, 412 once "timeout" seconds passed
// (tested first on every pass), 402 for a missing or negative "timeout".
void ClusterAPI::Member::WaitHostReady(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto timeout = request->GetAndCheckInt("timeout", ULVO::PARAM_REQUIRED, [](const int& v) { return v >= 0; });
  UlvoQXC::Utils::Timer timer;
  if (timeout.IsInvalid()) {
    BadParameters(request, response, __LINE__);
    return;
  }
  const long long limit_ms = static_cast<long long>(timeout.Get()) * 1000;
  while (true) {
    if (timer.ElapsedMs() > limit_ms) {
      response->SetError(412, Json::Value());
      return;
    }
    if (UlvoQXC::QXCHostIsReady()) {
      response->SetSuccess(Json::Value());
      return;
    }
    usleep(kReadyPollMs * 1000);
  }
}

// Renews this host's ARP entry of member "host_id"; 402 for an id that is
// not a UUID, 411 when the renewal fails.
void ClusterAPI::Member::RenewArpTable(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto host = request->GetAndCheckString("host_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID);
  if (host.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameter.", kSrc, __LINE__);
    response->SetError(402, Json::Value());
    return;
  }
  if (UlvoQXC::QXCHostArpTableRenew(host.Get()) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to renew arp table about host [%s].", kSrc, __LINE__,
                  host.Get().c_str());
    response->SetError(411, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

}  // namespace UlvoQXCWebAPI
