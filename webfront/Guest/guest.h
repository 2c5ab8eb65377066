// The front's guest methods ("ULVO.Talvenor.Guest"): create (a background
// task on the host of the chosen repository), the USB device list of the
// cluster, and one guest's details.
//
// Thread safety: handlers keep no state between calls; the create task's
// body runs in its own task process.
#pragma once

#include <json/json.h>

#include <map>
#include <string>
#include <vector>

#include "webapi/webapi.h"

namespace TalvenorWebAPI {
namespace GuestAPI {

// Checks the caller, the parameters and the name, then starts the
// "talvenor_guest_create" task; answers {"task_id"} or an error.
void Create(ULVO::APIRequest* request, ULVO::APIResponse* response);

// Every host's USB devices with their host; given "guest_id", the devices
// that guest cannot take are marked with their reasons.
void UsbList(ULVO::APIRequest* request, ULVO::APIResponse* response);

// The guest list: every guest to an administrator, the permitted ones to
// others, with the hosts' live figures and the list-wide flags.
void List(ULVO::APIRequest* request, ULVO::APIResponse* response);

// Adds guest["additional"][name] for each requested name ("gsnap_supported",
// "guest_repo"; others are ignored). Never fails as a whole.
void AddInfoHandler(const std::string& guest_id, const std::vector<std::string>& additional,
                    const std::map<std::string, bool>& alive, Json::Value& guest);

// One guest in depth: its record, live use, disks, cards and HA warnings.
void Get(ULVO::APIRequest* request, ULVO::APIResponse* response);

// Sets out["vdisks"] to one entry per format-2 disk of the guest record
// `rec`, in its order ("size" as decimal text, bytes). 0; negative at the
// first record that cannot be read (the entries made so far stay).
int GetVdiskInfo(const std::string& guest_id, const Json::Value& rec, Json::Value& out);

// Adds "ha_hosts" (the candidate hosts that failed a placement check) for a
// guest in an HA group whose pre-check names it.
void GetHAWarnInfo(const std::string& guest_id, const Json::Value& rec, Json::Value& out);

}  // namespace GuestAPI
}  // namespace TalvenorWebAPI
