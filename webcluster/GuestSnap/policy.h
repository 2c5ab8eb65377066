// "ULVO.QXC.GuestSnap.Policy": brings the cluster's snapshot policies into
// effect on this host. sync_schedule writes or removes this host's
// scheduler task of each schedule policy (under host file lock 29),
// list_schedule lists those tasks, run_retention applies retention to the
// snapshots of protections whose guests this host holds. Bad input
// answers 402 and changes nothing.
#pragma once

#include "webapi/webapi.h"

namespace UlvoQXCWebAPI {

class GuestSnapPolicyAPI {
 public:
  static void SyncSched(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void ListSchedule(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void RunRetention(ULVO::APIRequest* request, ULVO::APIResponse* response);
};

}  // namespace UlvoQXCWebAPI
