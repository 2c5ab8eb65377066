// "ULVO.Talvenor.Network.SRIOV": whether the physical interfaces of a
// virtual switch suit SR-IOV use by a virtual NAS guest of a given version;
// every host of the switch checks its own interfaces.
//
// Thread safety: handlers keep no state; any number may run at once.
#pragma once

#include "webapi/webapi.h"

namespace TalvenorWebAPI {

class NetworkSRIOVAPI {
 public:
  static void Validate(ULVO::APIRequest* request, ULVO::APIResponse* response);
};

}  // namespace TalvenorWebAPI
