// "ULVO.QXC.Notify" handlers: cluster mail, desktop notifications, the
// mail server settings and a test mail.
#pragma once

#include "webapi/webapi.h"

namespace UlvoQXCWebAPI {

class NotifyAPI {
 public:
  // Mails message "msg" filled from "hash_param" to the cluster's
  // recipients when cluster mail is enabled (success also when delivery
  // fails).
  static void SendMailNotification(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // Shows message "msg" to the administrators through the desktop
  // notification tool; 1400 when that fails.
  static void SendNXONotification(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // Answers {"server","user"} of the host's mail settings.
  static void GetSMTPSetting(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // Sends the cluster's test mail; 202 when it fails.
  static void SendTestMail(ULVO::APIRequest* request, ULVO::APIResponse* response);
};

}  // namespace UlvoQXCWebAPI
