// "ULVO.Talvenor.GuestProtect.Plan": the front's protection plans of guests.
//
// A plan is a local snapshot plan (type 0: scheduled snapshots kept on the
// guest's own cluster, run in process through UlvoQXC::SnapPlanOp) or a
// replication plan (type 1: run by "ULVO.QXC.GuestReplica" on the host that
// holds the guest, whose task the front follows, relaying its progress).
// Entry handlers check their parameters (401 and nothing else for a bad
// one), find the plan's type (403 when its record cannot be read) and run
// the type's body inline or as a background task (prefix
// "talvenor_guest_replica", group "admin", kept after its end). Outcomes go
// to the cluster log in the requesting user's name.
//
// Thread safety: no state between requests.
#pragma once

#include <json/json.h>

#include <string>

#include "webapi/webapi.h"

namespace UlvoDRCore {
class Response;
}

namespace TalvenorWebAPI {

class GuestPlanAPI {
 public:
  enum PlanType : int { kPlanLocal = 0, kPlanReplica = 1 };

  static void Create(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Delete(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void SyncStop(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Switchover(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Failover(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Reprotect(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Edit(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void CanDo(ULVO::APIRequest* request, ULVO::APIResponse* response);

  template <PlanType T>
  static void wrapperCreate(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);
  template <PlanType T>
  static void wrapperEdit(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);
  template <PlanType T>
  static void wrapperDelete(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);
  template <PlanType T>
  static void wrapperCanDo(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);
  template <PlanType T>
  static void wrapperSyncStop(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);
  template <PlanType T>
  static void wrapperSwitchover(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);
  template <PlanType T>
  static void wrapperFailover(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);
  template <PlanType T>
  static void wrapperReprotect(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);

  // The front code of a cluster code.
  static int PlanErrorMap(int code);
};

}  // namespace TalvenorWebAPI
