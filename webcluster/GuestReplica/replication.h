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

  // ---- delete, stop, info, speed test and checks (replication_actions.cc) ----
  static void Delete(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void wrapperDelete(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);
  static void Stop(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void wrapperStop(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);
  static void Info(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void TestSyncStat(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void CanSync(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void CanDelete(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void CanSwitchover(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void CanFailover(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void CanReprotect(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // A check's value with its library "err" mapped to this API's code (329
  // 1720, 603 1712, 324 939, any other `default_code`); other members stay.
  // A value without "err" is returned unchanged.
  static Json::Value MapReplicaCheckError(const Json::Value& value, int default_code);

  // Role changes and the DR site's configuration (replication_roles.cc):
  // switchover, failover and reprotect run as tasks under the protection's
  // record lock; cfg_sync, cfg_switch and cfg_failover answer in the request.
  static void Switchover(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Failover(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Reprotect(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void CfgSync(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void CfgSwitch(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void CfgFailover(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void wrapperSwitchover(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);
  static void wrapperFailover(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);
  static void wrapperReprotect(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);
  // The target map turned around: each value names the member that holds
  // its former name ({a:b, c:d} gives {b:a, d:c}).
  static Json::Value InvertTargetMap(const Json::Value& map);

  // ---- site promote, site delete, repair and snapshot rollback
  // (replication_site.cc): act on the DR plans of the guest's replicated
  // disks on this site, answered in the request, no lock ----
  static void SitePromote(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void SiteDelete(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Repair(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void SnapRollback(ULVO::APIRequest* request, ULVO::APIResponse* response);
};

// Renames the guest's own local configuration on the volume as a
// replication copy ("Replication of <name>", desc "Data of <name> in
// replication destination"). 0, or -1 logged.
int MarkDrGuestLocalConf(const std::string& volume, const std::string& guest_id);

}  // namespace UlvoQXCWebAPI
