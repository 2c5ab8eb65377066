// "ULVO.Talvenor.GuestProtect.Policy": list, read, create, change and
// delete snapshot policies (schedule or retention) and bind them to
// protections. The handlers act on the cluster store directly on this
// host, holding the policy record's cluster lock (30 s) while they change
// it, and then have the hosts' local schedules brought in line (schedule
// policies) or retention applied (retention policies). Bad input answers
// 401 with null data and changes nothing.
//
// Thread safety: the handlers keep no state between requests.
#pragma once

#include <json/json.h>

#include <set>
#include <string>

#include "drgroup/policy.h"
#include "webapi/webapi.h"

namespace TalvenorWebAPI {

class GuestSnapPolicyAPI {
 public:
  static void List(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Get(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Set(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Create(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Delete(ULVO::APIRequest* request, ULVO::APIResponse* response);
};

}  // namespace TalvenorWebAPI
