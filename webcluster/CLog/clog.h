// "ULVO.QXC.CLog" handlers: this host's copy of the cluster log.
#pragma once

#include "webapi/webapi.h"

namespace UlvoQXCWebAPI {

class CLogAPI {
 public:
  // Answers {"add_seq_num","del_seq_num"} of the cluster log; 401 when they
  // cannot be read.
  static void GetSeqNum(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // Streams a fresh copy of the cluster log database as the attachment
  // "log.sql" and removes the copy; sets no answer when no copy was made.
  static void Download(ULVO::APIRequest* request, ULVO::APIResponse* response);
};

}  // namespace UlvoQXCWebAPI
