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

// The guests of `all` ({"guests": [...]}) that the non-administrator
// `user` may see, as {"guests": [...]}. 0; -1 when its rights cannot be
// read (logged).
int GuestsOfUser(const std::string& user, const Json::Value& all, Json::Value& out);

// One guest in depth: its record, live use, disks, cards and HA warnings.
void Get(ULVO::APIRequest* request, ULVO::APIResponse* response);

// Sets out["vdisks"] to one entry per format-2 disk of the guest record
// `rec`, in its order ("size" as decimal text, bytes). 0; negative at the
// first record that cannot be read (the entries made so far stay).
int GetVdiskInfo(const std::string& guest_id, const Json::Value& rec, Json::Value& out);

// Adds "ha_hosts" (the candidate hosts that failed a placement check) for a
// guest in an HA group whose pre-check names it.
void GetHAWarnInfo(const std::string& guest_id, const Json::Value& rec, Json::Value& out);

// Entry checks of the array parameters that create and import share. Each
// logs the failing entry (as Guest/Guest at `line`), sets the error on
// `response` and returns its code; 0 when every entry passes.
// "iso_images" (when present): image ids or shared-folder image paths; 934
// for a shared-folder path that is no usable image, else 401.
int CheckIsoImagesParam(const ULVO::APIRequest* request, ULVO::APIResponse* response, int line);
// "vnics": "network_id", "prefer_sriov" (boolean), "vnic_type", a usable
// "mac" when present (910 with the check's details). `import_lines` picks
// the import's wording of the missing-member line.
int CheckVnicsParam(const ULVO::APIRequest* request, const Json::Value& vnics,
                    ULVO::APIResponse* response, bool import_lines, int line);
// "vdisks": "vdisk_mode", "vdisk_size", "unmap"; the size an integer from 1
// to the largest GB count whose MB value fits a signed 32-bit field.
int CheckVdisksParam(const ULVO::APIRequest* request, const Json::Value& vdisks,
                     ULVO::APIResponse* response, int line);

}  // namespace GuestAPI
}  // namespace TalvenorWebAPI
