// "ULVO.QXC.Resource" handler: a guest's reservation on this host.
#pragma once

#include "webapi/webapi.h"

namespace UlvoQXCWebAPI {

class ResourceAPI {
 public:
  // Releases (1), reserves (2), changes (3) or reports (4) the resources
  // this host's reservation manager holds for a guest and an application.
  // Reserve and change derive the amounts from the guest's configuration
  // and answer 2100 with per-item flags when the manager does not hold
  // exactly what was asked.
  static void Manipulate(ULVO::APIRequest* request, ULVO::APIResponse* response);
};

}  // namespace UlvoQXCWebAPI
