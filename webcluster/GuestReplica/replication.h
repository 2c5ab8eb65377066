// Replication plans of "ULVO.QXC.GuestReplica": create, edit, sync,
// sched_sync, transfer and snap_sync of a guest's protection (a GuestReplica
// record keyed by the protection id). Each handler checks its parameters
// (402 and nothing else for a bad one) and runs its body, most of them as a
// background task (prefix "QXCGuestReplica", group "admin", kept after its
// end); a body locks the protection's record (60 s) and runs one replication
// action (drgroup/replica_task.h).
#pragma once

#include <json/json.h>

#include <string>

#include "webapi/webapi.h"

namespace UlvoQXCWebAPI {

class GuestReplicaAPI {
 public:
  using Body = void (*)(ULVO::APIRequest*, ULVO::APIResponse*, void*);

  static void Create(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Edit(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Sync(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void SchedSync(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Transfer(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void SnapSync(ULVO::APIRequest* request, ULVO::APIResponse* response);

  static void wrapperCreate(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);
  static void wrapperEdit(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);
  static void wrapperSchedSync(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);
  static void wrapperTransfer(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);

  // Runs `body` as a cluster task (async) or at once.
  static void RunReplicaTask(Body body, ULVO::APIRequest* request, ULVO::APIResponse* response,
                             bool async);
  // Clears both schedule policies and exchanges the two retention policies
  // of a protection. 0 or -1.
  static int ResetProtectSchedPolicy(const std::string& protect_id);
  // Runs the Sync action: 0, or 1701 / 1721 with "sync_fail_reason" set in
  // `err_data`.
  static int RunReplicaSync(const std::string& protect_id, const Json::Value& params,
                            ULVO::APIResponse* response, Json::Value& err_data);
  // The code and "sync_fail_reason" of a failed Sync action's error value
  // {"err", "err_info"}: 1701 or 1721.
  static int SyncErrorMap(const Json::Value& resp, Json::Value& err_data);
  // Puts "guest_snap" and "target_map" of a snapshot into `params`: 0 or -1.
  static int AppendGsnapReplicaInfo(const std::string& gsnap_id, Json::Value& params);
};

}  // namespace UlvoQXCWebAPI
