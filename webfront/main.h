// The front web-API module ("ULVO.Talvenor.*"): its exported method table,
// the inner handler table with the host-ready gate, the dispatcher every
// exported row names, and the sharing-check table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api_table.h"
#include "webapi/webapi.h"

namespace TalvenorWebAPI {

// One row of the inner table: the gate flag (1: may run while the local
// cluster host is not ready) and the real handler (null: not served yet).
struct APIHandlerEntry {
  uint8_t runs_when_host_not_ready;
  const char* api;
  int32_t version;
  const char* method;
  void (*handler)(ULVO::APIRequest*, ULVO::APIResponse*);
};

// One row of the sharing-check table.
struct SharingCheckEntry {
  const char* api;
  int32_t version;
  const char* method;
  int (*check)(ULVO::APIRequest*, ULVO::APIResponse*);
};

// Method rows of both tables (end rows not counted).
constexpr size_t kMethodCount = 144;

// Error codes of the frame.
constexpr int kErrNoSuchMethod = 405;
constexpr int kErrHostNotReady = 620;

extern APITableEntry gTable[];
extern const APIHandlerEntry APIHandlerTable[];
extern SharingCheckEntry sharingTable[];

// Finds the request's row (exact API name, version, method), applies the
// host-ready gate to rows of flag 0 (620, handler not run) and runs the
// handler through the task wrapper; 405 with a log line when no row matches
// or the row has no handler yet.
void TalvenorAPIWrapper(ULVO::APIRequest* request, ULVO::APIResponse* response);

// Lets every request pass: 1, arguments untouched.
int dummyFuncCheck(ULVO::APIRequest* request, ULVO::APIResponse* response);

}  // namespace TalvenorWebAPI

extern "C" APITableEntry* GetAPITable();
extern "C" TalvenorWebAPI::SharingCheckEntry* GetAPISharingCheckTable();
