// Small helpers shared by the guest query, device and delete handlers:
// the guest lock of one call site, bad-parameter answers and list
// conversions. Header-only; every function is inline.
#pragma once

#include <json/json.h>
#include <syslog.h>

#include <string>
#include <vector>

#include "qxc/store/dashboard.h"
#include "qxc/store/dashlock.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "webapi/webapi.h"

namespace UlvoQXCWebAPI {
namespace guest_util {

// The guest lock of one call site, tagged "file:handler:line".
using GuestLock = UlvoQXC::DB::DashLockDBG<>;
inline std::string Tag(const char* file, const char* handler, int line) {
  return std::string(file) + ":" + handler + ":" + std::to_string(line);
}

// Takes the guest's cluster-wide lock, waiting at most 60 s. 0 when held.
inline int LockGuest(GuestLock& lock, const std::string& guest_id, bool exclusive) {
  using UlvoQXC::DB::DashLockTable;
  DashLockTable table(UlvoQXC::DB::Dashboard(UlvoQXC::DB::DashCate::Guest, guest_id),
                      UlvoQXC::DB::DASHBOARD_LOCK_TYPE);
  return exclusive ? lock.Lock(60, DashLockTable::none, table)
                   : lock.Lock(60, table, DashLockTable::none);
}

// True for a valid disk request: "vdisk_size" a positive whole number of
// MiB, "vdisk_mode" an integer, "unmap" a boolean.
inline bool ValidDiskRequest(const Json::Value& d) {
  return d.isObject() && d["vdisk_size"].isIntegral() && d["vdisk_size"].asLargestInt() > 0 &&
         d["vdisk_size"].asLargestUInt() <= (1ULL << 30) && d["vdisk_mode"].isInt() &&
         d["unmap"].isBool();
}

// True for a valid NIC request: "network_id" text, "vnic_type" an integer,
// "prefer_sriov" a boolean, "mac" text when given, "network_setting" an
// object when given.
inline bool ValidNicRequest(const Json::Value& n) {
  return n.isObject() && n["network_id"].isString() && n["vnic_type"].isInt() &&
         n["prefer_sriov"].isBool() && (!n.isMember("mac") || n["mac"].isString()) &&
         (!n.isMember("network_setting") || n["network_setting"].isObject());
}

// Checks the disk list, the repository id and (when the request has them)
// the ISO images of a guest creation request. On the first fault it logs
// it (as `file`), answers 402 and returns false.
bool CheckCreateDisksRepoIsos(const ULVO::APIRequest* request, ULVO::APIResponse* response,
                              const char* file, const Json::Value& vdisks,
                              const std::string& repo_id, const Json::Value& iso_images);

// The request's parameters for a log line, secrets masked.
inline std::string ParamsText(const ULVO::APIRequest* request) {
  return talvenor::LogText(talvenor::RedactedText(request->GetParam("")), 4096);
}

// Logs "Wrong parameters" and answers 402 with null data.
inline void WrongParameters(ULVO::APIResponse* response, const char* file, int line) {
  talvenor::Log(LOG_ERR, "%s:%d Wrong parameters", file, line);
  response->SetError(402, Json::Value());
}

// Logs "Bad parameters, request: ..." and answers 402 with null data.
inline void BadParameters(ULVO::APIRequest* request, ULVO::APIResponse* response,
                          const char* file, int line) {
  talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", file, line,
                ParamsText(request).c_str());
  response->SetError(402, Json::Value());
}

inline Json::Value ToArray(const std::vector<std::string>& v) {
  Json::Value a(Json::arrayValue);
  for (const auto& s : v) a.append(s);
  return a;
}

// The string values of a JSON array or object, in iteration order; false
// when `v` is neither, is empty, or holds a value that is not a string.
inline bool StringList(const Json::Value& v, std::vector<std::string>* out) {
  out->clear();
  if ((!v.isArray() && !v.isObject()) || v.empty()) return false;
  for (const auto& s : v) {
    if (!s.isString()) return false;
    out->push_back(s.asString());
  }
  return true;
}

}  // namespace guest_util
}  // namespace UlvoQXCWebAPI
