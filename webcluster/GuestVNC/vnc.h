// "ULVO.QXC.Guest.VNC" handlers: the VNC details of a guest running on
// this host, and a recording of its screen into a tar of PNG frames. Both
// answer synchronously and take no lock.
#pragma once

#include "webapi/webapi.h"

namespace UlvoQXCWebAPI {

class GuestVNCAPI {
 public:
  static void GetVNCInfo(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // "record_path" must be a NAS path on one of this host's volumes, outside
  // its "@" folders, with no link on the way; 402 otherwise.
  static void RecordScreen(ULVO::APIRequest* request, ULVO::APIResponse* response);
};

// The real path for a recording file named by a NAS path: "" unless it is
// "/volumeN/..." (normalised, not in a folder whose name starts with "@",
// no existing component a link, the file itself absent or a regular file).
std::string RecordPathCheck(const std::string& nas_path);

}  // namespace UlvoQXCWebAPI
