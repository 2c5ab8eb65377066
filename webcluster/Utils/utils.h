// "ULVO.QXC.Utils" handlers of this module that are built: the network
// status check.
#pragma once

#include "webapi/webapi.h"

namespace UlvoQXCWebAPI {

class UtilsAPI {
 public:
  // Answers whether this host's network lets cluster traffic through to the
  // given peers: null when nothing was found, else 524 with
  // {local_mgt_ip: report}.
  static void NetStatusCheck(ULVO::APIRequest* request, ULVO::APIResponse* response);
};

}  // namespace UlvoQXCWebAPI
