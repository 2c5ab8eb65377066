// "ULVO.QXC.Network" handlers: apply, on this host, a change of one cluster
// network (member interfaces removed, VLAN, fail-over, bridge reference
// count and removal). Each checks its parameters, runs one network
// operation of the cluster core (qxc/network/network.h) and maps its outcome.
#pragma once

#include "webapi/webapi.h"

namespace UlvoQXCWebAPI {

class NetworkAPI {
 public:
  // "network_id" (UUID), "nics" (array): null, or 411 with the conflict or
  // error value the operation filled.
  static void NicDelete(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // "network_id": null, or 411 with the operation's error value.
  static void ChangeVlan(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // "network_id": null, or 411 with null.
  static void FailOver(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // "network_id": the reference count value of this host's bridge, or 411.
  static void PNetGet(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // "network_id": null once this host's bridge is gone, or 411.
  static void PNetRemove(ULVO::APIRequest* request, ULVO::APIResponse* response);
};

}  // namespace UlvoQXCWebAPI
