// "ULVO.QXC.Package" handlers: this host's package versions, pushing the
// installed package to another member, installing it here when missing,
// and the package compatibility record.
//
// Handlers run in a single-threaded web worker, one request at a time.
#pragma once

#include "webapi/webapi.h"

namespace UlvoQXCWebAPI {

class PackageAPI {
 public:
  // {"version","firmware","nxo_version"}; 1002 not installed, 401 unreadable.
  static void InfoGet(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // Uploads, installs (on "volume_path") and cleans this host's package on
  // member "host_id"; 402 bad parameters, 1002 not installed here, 1003 a
  // step on the other host failed (the later steps are not tried).
  static void PullRequest(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // Installs the package here when missing; 1002 when it is still missing.
  static void PushRequest(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // The four versions of the record; 1007 when it cannot be read.
  static void PkgCompRecGet(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // Raises the record's latest values (after a reset with "update_force");
  // 1008 when the record cannot be read, a text is refused or storing fails.
  static void PkgCompRecUpdate(ULVO::APIRequest* request, ULVO::APIResponse* response);
};

}  // namespace UlvoQXCWebAPI
