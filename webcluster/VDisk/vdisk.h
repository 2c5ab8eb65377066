// Handlers of "ULVO.QXC.VDisk": the virtual disks of this host's
// repositories, listed by guest or by volume, grown, their unmap flag set,
// loaded, unloaded and deleted, and the progress of a disk's copy job.
//
// Every handler reads and checks its parameters first (402 with null data
// before anything is touched), then calls the disk core
// (guestlib/records/vdisk.h). None takes a lock or starts a task.
//
// Handlers run in a web worker, one request at a time per process.
#pragma once

#include "webapi/webapi.h"

namespace UlvoQXCWebAPI {

class VDiskAPI {
 public:
  static void List(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Edit(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Load(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Unload(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Delete(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void GetProgress(ULVO::APIRequest* request, ULVO::APIResponse* response);
};

}  // namespace UlvoQXCWebAPI
