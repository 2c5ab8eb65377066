// "ULVO.QXC.HA" handlers: background evacuation of this host and the
// placement check of HA-protected guests.
#pragma once

#include "webapi/webapi.h"

namespace UlvoQXCWebAPI {

class HAAPI {
 public:
  // Starts the evacuation of this host as a polling task (prefix
  // "QXCHA_evacuate", group "admin", kept after it ends); the framework
  // answers {"task_id"}.
  static void Evacuate(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // Task body: result "evacuating", then "finish"; 1504 while another host
  // evacuates, 1502 on any other failure.
  static void wrapperEvacuate(ULVO::APIRequest* request, ULVO::APIResponse* response, void* data);
  // Per examined guest: its group's hosts (ascending ids) with their roles
  // and, unless the group is paused, the migration findings and host states.
  // The findings of another live host come from that host's own pre_check
  // (asked with "local_only": true, which checks no other host remotely).
  static void PreCheck(ULVO::APIRequest* request, ULVO::APIResponse* response);
};

}  // namespace UlvoQXCWebAPI
