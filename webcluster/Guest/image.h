// "ULVO.QXC.Guest.Image" handlers: guest images in this host's
// repositories. "create" and "export" start background tasks (prefix
// "QXCImage") whose reporter thread publishes a combined percentage once a
// second; the others answer at once.
#pragma once

#include <json/json.h>

#include <mutex>
#include <string>

#include "Guest/guest.h"
#include "webapi/webapi.h"

namespace UlvoQXCWebAPI {

class GuestAPI::Image {
 public:
  static void Create(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Export(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void List(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void CheckIsoExist(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Delete(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void UpdateLocalConf(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void DefaultImageRepoGet(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void DefaultImageRepoSet(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // Task bodies.
  static void AddTask(ULVO::APIRequest* request, ULVO::APIResponse* response, void* arg);
  static void ExportTask(ULVO::APIRequest* request, ULVO::APIResponse* response, void* arg);
};

// The per-repository answer code of an image add result (0 for 0).
int ImageAddResultCode(int result);

}  // namespace UlvoQXCWebAPI
