// The cluster web-API module ("ULVO.QXC.*"): method tables and dispatcher.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api_table.h"
#include "webapi/webapi.h"

namespace UlvoQXCWebAPI {

// One row of the internal table: the gate flag (1: may run during an
// incompatible cluster upgrade) and the real handler.
struct APIHandlerEntry {
  int32_t allow_in_incompatible_upgrade;
  const char* api;
  int32_t version;
  const char* method;
  void (*handler)(ULVO::APIRequest*, ULVO::APIResponse*);
};

// Number of method rows of both tables (the end rows not counted).
constexpr size_t kMethodCount = 175;

// The exported table: every row, the end row included, names QXCAPIWrapper.
extern APITableEntry gTable[];

// Finds the request's row, applies the upgrade gate and runs the handler
// through the task wrapper; 401 when nothing matches or the row has no
// handler, 507 when the gate refuses.
void QXCAPIWrapper(ULVO::APIRequest* request, ULVO::APIResponse* response);

}  // namespace UlvoQXCWebAPI

extern "C" APITableEntry* GetAPITable();
