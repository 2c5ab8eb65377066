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

#include "drcore/request.h"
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

// The request's parameters, and any JSON value, as log text (secrets
// masked, at most 4096 characters).
std::string ParamsText(const ULVO::APIRequest* request);
std::string JsonText(const Json::Value& v);

// Starts `body` as a background task of `group` whose record stays after
// its end, its id beginning with `prefix`; answers the task id on `response`.
void StartKeptTask(ULVO::APIRequest* request, ULVO::APIResponse* response,
                   const std::string& group, const char* prefix,
                   void (*body)(ULVO::APIRequest*, ULVO::APIResponse*, void*));

// What create, import and open-in-VM share once their cluster-side request
// is built.
// Sends `rq` to `host` and sets `task_id` to the remote task it starts. A
// bad answer is logged (as `file` at `line`) with the cluster log line
// (the upgrade line and 407 for 507, else "Failed to create the virtual
// machine [<guest_name>]." and `fail_code`) set on `response`: false.
bool SendCreateRequest(const std::string& host, const UlvoDRCore::Request& rq,
                       const std::string& user, const std::string& guest_name, int fail_code,
                       const char* file, int line, ULVO::APIResponse* response,
                       std::string& task_id);
// Follows the remote task `task_id` on `host` to its end (its last record
// in `remote`), publishing the percentage of its steps done as
// result["progress"] on `response`. The poll's code (0 when it succeeded).
int PollStepsTask(const std::string& host, const std::string& task_id, Json::Value& result,
                  Json::Value& remote, ULVO::APIResponse* response);
// Reads the end `rc` of a remote import task of `guest_name`: true (the
// success written to the cluster log) for 0; else the failure is logged
// (with a system-log line each when `log_detail`) and answered (411 for
// 410, 16001 for 931, else 929): false.
bool ImportTaskDone(int rc, const std::string& user, const std::string& guest_name,
                    bool log_detail, ULVO::APIResponse* response);
// Gives the new guest to its users: the rules `privilege` for an
// administrator, the caller itself otherwise. A failure is logged to the
// cluster log and answers 1001 (over the success already set).
void GrantNewGuest(const ULVO::APIRequest* request, const std::string& user,
                   const std::string& guest_id, const std::string& guest_name,
                   const Json::Value& privilege, ULVO::APIResponse* response);

}  // namespace GuestAPI
}  // namespace TalvenorWebAPI
