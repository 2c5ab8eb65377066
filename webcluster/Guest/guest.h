// Handlers of "ULVO.QXC.Guest" that create guests, run guest tasks and act
// on a guest's power and placement, with the disk and vNIC provisioning
// routines they share.
//
// Every handler checks its parameters first (402 before any lock or
// write), then takes the guest's cluster-wide lock where its method needs
// one (60 s, 403 with null data when not obtained), then calls the guest
// core (guestlib/guest.h).
//
// Handlers run in a web worker (or, for task bodies, in the task's own
// process), one request at a time per process.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

#include "webapi/webapi.h"

namespace UlvoQXCWebAPI {

class GuestAPI {
 public:
  // Background tasks and their service methods.
  static void CreateStart(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void wrapperStart(ULVO::APIRequest* request, ULVO::APIResponse* response, void* arg);
  static void TaskStatus(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void TaskStop(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void FileUpload(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // Guest create (the body of create_start).
  static void Create(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // Power and state.
  static void PowerOn(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void PowerOff(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Shutdown(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Reboot(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Reset(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void HostSet(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void ResPrepare(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void ResDestroy(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void StateReset(ULVO::APIRequest* request, ULVO::APIResponse* response);
};

// Power actions of RunLocalPowerAction.
enum PowerAction : int { kPowerOff = 1, kPowerShutdown = 2, kPowerReboot = 3 };

// One power action on this host: 0 or the guest API's error code.
int RunLocalPowerAction(const std::string& guest_id, int action, int reason, bool skip_reason);
// The same under host file lock 12 (minority mode), recording no reason.
int RunMinorityPowerAction(const std::string& guest_id, int action, int reason);

// Data disks of `disks` from index `first` on; the new ids are appended to
// `ids`. 0; -2 when the repository's disk limit was reached; -1 otherwise.
// On failure the disks made here are deleted and `ids` is as on entry.
int CreateDataDisks(const std::string& guest_id, const std::string& repo_id,
                    const Json::Value& disks, unsigned first, bool use_guest_disk_type,
                    std::vector<std::string>& ids);
// vNICs of `nics` (array or object); `ids` is emptied, then filled. 0 or -1
// (after deleting what was made here, `ids` empty).
int CreateGuestNics(const std::string& guest_id, const Json::Value& nics,
                    std::vector<std::string>& ids);
int DestroyGuestNics(const std::vector<std::string>& ids, bool lock);
int DeleteGuestDisks(const std::vector<std::string>& ids, bool whole_guest, bool conf_only,
                     bool lock);

}  // namespace UlvoQXCWebAPI
