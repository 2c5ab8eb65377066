// Helpers the front's cluster, host and log handlers share: calls to this
// host's own cluster methods, and the guest library's state rules (how a
// host, repository or guest state is judged for the overview).
//
// Thread safety: plain functions; each call reads the store or runs one
// in-process method call.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <map>
#include <string>

#include "drcore/request.h"
#include "webapi/webapi.h"

namespace TalvenorWebAPI {

// Runs `method` of this host's own module serving `api` on behalf of the
// caller (its user and rights), as a request to the local host. Works also
// before the host holds a cluster credential (cluster creation). The reply
// is a failure with code 100 when the call could not run at all.
UlvoDRCore::Response LocalCall(const ULVO::APIRequest& caller, const UlvoDRCore::Request& request);

// A request object filled in one go.
UlvoDRCore::Request MakeRequest(const std::string& api, int version, const std::string& method,
                                const Json::Value& params = Json::Value(Json::objectValue));

}  // namespace TalvenorWebAPI

namespace UlvoTalvenor {

// Categories of GetStateType.
constexpr int kStateHost = 1;
constexpr int kStateVersion = 2;
constexpr int kStateRepo = 3;

// Which state of a member to show: 1 its host state (when it is not
// running, or its version state says nothing: normal or unknown), else 2
// its version state.
int GetHostStateCate(const std::string& host_state, const std::string& version_state);
// Above 0 when version state `a` weighs more than `b` (incompatible, then
// upgradable, then unknown, then normal), 0 when equal, below 0 otherwise.
int CompareVersionStatePriority(const std::string& a, const std::string& b);

// True when the member's Host record says it stopped answering
// (state "inaccessible", set by the host watch of the members).
bool IsHostInaccessible(const std::string& host_id);
// The guest part state to show: "inaccessible" for a guest recorded as
// running on a member that is inaccessible (its record stays as it is),
// else `state`.
std::string GuestShownState(const Json::Value& record, const std::string& state);
// The guest state this host shows while the cluster store cannot be used:
// a guest of this host by its instance here ("running" or "off"), any
// other guest "inaccessible".
std::string GetGuestStateFreeze(const Json::Value& record, const std::string& guest_id);

// The status word and type ("healthy", "warning", "error") of a host
// (category 1), version (category 2) or repository (category 3) state.
// Host: "running" healthy; "inaccessible", "offline", "error" error;
// anything else warning. Version: "normal" healthy, "incompatible" error,
// anything else warning.
// Repository: "online" healthy; "inaccessible", "crashed", "offline" error;
// anything else warning. The status word is the state itself.
void GetStateType(int category, const std::string& state, std::string& status, std::string& type);

// A guest judged from its record and part state: "inaccessible" (see
// GuestShownState) is an error ("inaccessible"); running (part "running")
// is healthy, unless its record holds a pause reason for its instance
// (error, "paused": paused on a disk error, GuestRecordPauseReason of
// qxc/failover/guest_pause_cause.h) or one of its cards is known and
// disconnected (warning, "nic_disconnected"); off without a shutdown
// reason, or with reason 2 (a power-off or shutdown by request), is healthy ("shutdown"); off with
// another reason is an error ("abnormal_shutdown"); being created,
// migrated or imported is a warning ("processing").
void GetGuestStateType(const Json::Value& record, const std::map<std::string, uint32_t>& connected,
                       const std::string& guest_id, const std::string& state, std::string& status,
                       std::string& type);

// Guest id -> bit n set when card n (order of the guest's "vnics") is
// attached to a network. Guests without cards are absent.
void GetGuestsConnectedMap(std::map<std::string, uint32_t>& connected);

// True while the cluster store can be used (it answers a read).
bool IsDashboardReady();
// The state shown for a host while the store cannot be read.
std::string GetHostFreezeState(const std::string& host_id);

// Appends {"name", "code"} (and "detail" when given) to `errors`.
void AppendError(const std::string& name, int code, Json::Value& errors);
void AppendError(const std::string& name, const std::string& detail, int code, Json::Value& errors);

}  // namespace UlvoTalvenor

namespace UlvoTalvenor {
// Stops and removes task `task_id` on another host. A caller who is not an
// administrator reaches only a task of its own there (-105 otherwise).
// 0 on success, negative on failure.
int ClearPollTaskOnHost(const ULVO::APIRequest& caller, const std::string& host_id,
                        const std::string& task_id);
}  // namespace UlvoTalvenor
