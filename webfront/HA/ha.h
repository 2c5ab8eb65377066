// "ULVO.Talvenor.HA": high availability of guests (the hosts a guest may
// use, protecting a guest with two hosts, changing and dropping them) and
// the evacuation of a host's HA guests, driven on that host as a task.
//
// Thread safety: handlers keep no state; any number may run at once.
#pragma once

#include "webapi/webapi.h"

namespace TalvenorWebAPI {

class HAAPI {
 public:
  static void ListHost(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Enable(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Set(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Disable(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void HostEvacuate(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void HostEvacuateCheck(ULVO::APIRequest* request, ULVO::APIResponse* response);
};

// Task name prefix of an evacuation.
inline constexpr char kHostEvacuatePrefix[] = "talvenor_host_evacuate";

}  // namespace TalvenorWebAPI
