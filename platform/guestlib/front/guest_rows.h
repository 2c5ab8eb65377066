// Guest-library rows of the front's guest methods ("ULVO.Talvenor.Guest"
// get_setting's settings, set and delete) and the small guest readers the
// front's guest handlers share: the guest record, fresh MAC addresses and
// the cached display states. (The host of a guest's repository is
// vgConfRepoHostIdGet of guestlib/front/guest_action.h.)
//
// Display-state cache: a host-local file
// <root>/var/run/talvenor/guest_ui_state.json, {"<guest id>": {"status",
// "status_type"}}, written by whoever learns a passing display state.
//
// Thread safety: plain functions; each call reads the store or one file,
// or sends one request to this host's cluster module.
#pragma once

#include <json/json.h>

#include <map>
#include <string>

#include "webapi/webapi.h"

namespace UlvoQXC {

// A unicast MAC address ("52:54:00:xx:xx:xx") no vNIC of the cluster uses.
// 0; negative when the vNICs cannot be read or no free address was found.
int VNicMacAddrGen(std::string& mac);

}  // namespace UlvoQXC

namespace UlvoTalvenor {

// Display state of a guest: the state word and its class.
struct UIState {
  std::string status;
  std::string status_type;
};

// Guest id -> display state, from the host's display-state cache (empty
// when there is none or it cannot be read).
void GetCachedGuestUIStateDict(std::map<std::string, UIState>& states);

// The guest record of `guest_id` from its store object `rec` (name, ids,
// host and repository names, sizes, flags, with the defaults of absent
// members) written into `out`, whose other members stay. False (out
// untouched) when its host or repository name cannot be found.
bool GuestRecordBuild(const std::string& guest_id, const Json::Value& rec, Json::Value& out);

namespace Guest {

// A guest's settings: "guest_id" (a UUID, else 401); the caller must be
// allowed on the guest (409); a guest without record 403. Answers the
// guest record with "vnics" ({"vnic_id", "network_id", "mac", "vnic_type",
// "prefer_sriov"}) and "vdisks" ({"vdisk_id", "repo_id", "size" bytes,
// "vdisk_mode", "unmap"}).
void Get(ULVO::APIRequest* request, ULVO::APIResponse* response);

// Changes or deletes a guest: "guest_id" (a UUID, else 401), the caller
// allowed on it (409), then the request goes as it came to this host's
// "ULVO.QXC.Guest" set / delete; its answer is given back, its 507 (an
// incompatible upgrade) as 407.
void Set(ULVO::APIRequest* request, ULVO::APIResponse* response);
void Delete(ULVO::APIRequest* request, ULVO::APIResponse* response);

}  // namespace Guest
}  // namespace UlvoTalvenor
