// "ULVO.Talvenor.GuestProtect.Snap": the front's guest snapshot API.
//
// Each handler checks its parameters, finds the host that serves the guest
// or the protection on the main or DR site (UlvoQXC::ReplicaInfoAppend),
// sends the matching "ULVO.QXC.GuestSnap" (or "ULVO.QXC.GuestReplica")
// request there, follows the cluster task it starts, relaying its progress,
// and writes the outcome to the cluster log in the requesting user's name.
// The "_start" methods run the same work as background tasks (prefix
// "talvenor_guest_snap", group "admin", kept after their end). Bad input
// answers 401 with null data and sends nothing.
//
// Thread safety: the handlers keep no state between requests; the clock
// hook is meant to be set once, before requests run.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <string>

#include "webapi/webapi.h"

namespace TalvenorWebAPI {

class GuestSnapAPI {
 public:
  static void Create(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Sync(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void CreateStart(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Transfer(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void TransferStart(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Delete(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void DeleteStart(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void List(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void ListAll(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Get(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Set(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Restore(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void RestoreStart(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Clone(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void CloneStart(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void CanDo(ULVO::APIRequest* request, ULVO::APIResponse* response);

  static void wrapperCreateStart(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);
  static void wrapperTransferStart(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);
  static void wrapperDeleteStart(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);
  static void wrapperRestoreStart(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);
  static void wrapperCloneStart(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);

  // Seconds since the epoch as the one-hour wait limit reads them. A null
  // clock restores the system clock.
  using Clock = std::function<int64_t()>;
  static void SetClock(Clock clock);
  static int64_t Now();

  // One progress value of a followed cluster task: with the limit on and
  // Now() later than start + 3600 s, 1710 and nothing published; else the
  // value is published unchanged as the response's success data and 0.
  static int RelayProgress(bool time_limit, int64_t start, ULVO::APIResponse* response,
                           Json::Value& progress);

  // After a failed wait: when `task_id` marks a replication task
  // ("QXCGuestReplica" or "replica_sync") and `sent` (the parameters sent)
  // names a "protect_id" whose op_report loads and is not "fail" yet, its
  // status becomes "fail". Anything else writes nothing.
  static void MarkReplicaTaskFailed(const std::string& task_id, const Json::Value& sent);
};

}  // namespace TalvenorWebAPI
