// "ULVO.Talvenor.Setting.General", ".UI", ".Notify" and "ULVO.Talvenor.User":
// cluster-wide desktop settings, the notification settings and the caller's
// guest-user level.
//
// Thread safety: handlers keep no state; any number may run at once.
#pragma once

#include "webapi/webapi.h"

namespace TalvenorWebAPI {

class SettingAPI {
 public:
  class General {
   public:
    static void Get(ULVO::APIRequest* request, ULVO::APIResponse* response);
    static void Set(ULVO::APIRequest* request, ULVO::APIResponse* response);
  };
  class UI {
   public:
    static void GetColumn(ULVO::APIRequest* request, ULVO::APIResponse* response);
    static void SetColumn(ULVO::APIRequest* request, ULVO::APIResponse* response);
  };
  class Notify {
   public:
    static void Get(ULVO::APIRequest* request, ULVO::APIResponse* response);
    static void Set(ULVO::APIRequest* request, ULVO::APIResponse* response);
    static void SendTestMail(ULVO::APIRequest* request, ULVO::APIResponse* response);
    static void GetSMTPStatus(ULVO::APIRequest* request, ULVO::APIResponse* response);
  };
};

// "ULVO.Talvenor.Package" list: the packages of every host, or the code
// of its failed answer; a failed host does not fail the list.
class PackageAPI {
 public:
  static void List(ULVO::APIRequest* request, ULVO::APIResponse* response);
};

class UserAPI {
 public:
  static void GetLoginInfo(ULVO::APIRequest* request, ULVO::APIResponse* response);
};

}  // namespace TalvenorWebAPI
