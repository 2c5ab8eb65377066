// "ULVO.QXC.Network.SRIOV" validate: checks interfaces of this host against
// the SR-IOV blacklist of the virtual NAS guest (qxc/network/sriov.h).
#pragma once

#include "webapi/webapi.h"

namespace UlvoQXCWebAPI {

class NetworkSRIOVAPI {
 public:
  // "nics" (non-empty array of interface ids), "pelmo_version" (not
  // empty): {"error_msgs": [distinct messages, ascending]}; 402 for bad
  // parameters, 411 when the rules cannot be loaded or applied.
  static void Validate(ULVO::APIRequest* request, ULVO::APIResponse* response);
};

}  // namespace UlvoQXCWebAPI
