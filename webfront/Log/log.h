// "ULVO.Talvenor.Log": paging through the cluster log, clearing it, and
// downloading it as a CSV or HTML file.
//
// Thread safety: handlers keep no state; any number may run at once.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

#include "webapi/webapi.h"

namespace TalvenorWebAPI {

class LogAPI {
 public:
  // What the log reader is asked for.
  struct Filter {
    int64_t offset = 0;
    int64_t limit = 0;
    std::string sort_by;
    std::string sort_dir;
    std::string level;
    std::string content;
  };

  static void List(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Clear(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Export(ULVO::APIRequest* request, ULVO::APIResponse* response);

  // Reads the rows {"time","level","user","event"} the filter selects and
  // the number of matching lines. False when the log cannot be read.
  static bool ReadLogs(const Filter& filter, Json::Value& rows, int64_t& total);

  // The export file bodies for rows of ReadLogs (oldest first). CSV fields
  // are quoted as RFC 4180 asks (a field holding a comma, quote or line
  // break is enclosed in quotes, inner quotes doubled); every HTML cell is
  // escaped.
  static std::string CsvBody(const Json::Value& rows);
  static std::string HtmlBody(const Json::Value& rows);
};

}  // namespace TalvenorWebAPI
