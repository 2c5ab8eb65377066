// Handler of "ULVO.QXC.VNic": moves a virtual network card to another
// network (guestlib/instance/vdisk_live.h VNicDoChangeNetwork). It checks its parameters
// first (402 with null data), takes no lock and starts no task.
//
// Handlers run in a web worker, one request at a time per process.
#pragma once

#include "webapi/webapi.h"

namespace UlvoQXCWebAPI {

class VNicAPI {
 public:
  static void ChangeNetwork(ULVO::APIRequest* request, ULVO::APIResponse* response);
};

}  // namespace UlvoQXCWebAPI
