// "ULVO.QXC.Repo" handlers: repositories of this host (create, import,
// edit, delete, emptiness and forced clean-up of a volume) and the local
// configuration files of guests in them. All answer synchronously, take no
// lock of their own and answer 402 before touching anything on bad input.
// A "volume" must be one of this host's volumes ("/volumeN"); a "guest_id"
// that names files must be a UUID.
#pragma once

#include "webapi/webapi.h"

namespace UlvoQXCWebAPI {

class RepoAPI {
 public:
  static void Create(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Delete(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void List(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Edit(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void CheckEmpty(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void ForceClean(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Import(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void LocalConfGet(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void LocalConfSet(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void LocalConfDel(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void GuestConfDirList(ULVO::APIRequest* request, ULVO::APIResponse* response);
};

}  // namespace UlvoQXCWebAPI
