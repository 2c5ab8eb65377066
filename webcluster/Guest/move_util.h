// Shared pieces of the edit, migration, clone and P2V handlers: the guest
// lock of a call site, the step record of a background body, and a sender
// of one request to one host.
//
// Thread safety: plain functions over the caller's own objects.
#pragma once

#include <json/json.h>
#include <syslog.h>

#include <string>

#include "drcore/request.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/dashlock.h"
#include "qxc/store/faults.h"
#include "qxc/peer/sender.h"
#include "talvenor/log.h"
#include "webapi/webapi.h"

namespace UlvoQXCWebAPI {
namespace guestmove {

using GuestLock = UlvoQXC::DB::DashLockDBG<>;

// The lock tag "file:handler:line".
inline std::string Tag(const char* file, const char* handler, int line) {
  return std::string(file) + ":" + handler + ":" + std::to_string(line);
}

// Takes the guest's cluster-wide lock (60 s). 0 when held.
inline int LockGuest(GuestLock& lock, const std::string& guest_id, bool exclusive) {
  using UlvoQXC::DB::DashCate;
  using UlvoQXC::DB::Dashboard;
  using UlvoQXC::DB::DashLockTable;
  DashLockTable table(Dashboard(DashCate::Guest, guest_id), UlvoQXC::DB::DASHBOARD_LOCK_TYPE);
  return exclusive ? lock.Lock(60, DashLockTable::none, table)
                   : lock.Lock(60, table, DashLockTable::none);
}

// Publishes one step of a steps-style body: the record keeps its other
// members.
inline void Step(ULVO::APIResponse* response, Json::Value& record, const char* desc, int total,
                 int current) {
  record["step_desc"] = desc;
  record["steps_total"] = total;
  record["steps_current"] = current;
  response->SetSuccess(record);
}

// Sends `api` version 1 `method` with `params` to `host_id` (the local
// host when empty); the answer. `timeout` 0 keeps the sender's default.
inline UlvoDRCore::Response Send(const std::string& host_id, const std::string& api,
                                 const std::string& method, const Json::Value& params,
                                 int timeout = 0) {
  UlvoDRCore::Request req;
  req.setAPI(api);
  req.setVersion(1);
  req.setMethod(method);
  if (params.isObject()) req.addParam(params);
  if (timeout > 0) req.setTimeout(timeout);
  UlvoQXC::Sender sender = UlvoQXC::Sender::localhost();
  if (!host_id.empty()) sender.setHost(host_id);
  return sender.process(req);
}

}  // namespace guestmove
}  // namespace UlvoQXCWebAPI
