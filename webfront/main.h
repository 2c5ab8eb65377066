// The front web-API module ("ULVO.Talvenor.*"): its exported method table,
// the inner handler table with the host-ready gate, the dispatcher every
// exported row names, and the sharing-check table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api_table.h"
#include "webapi/webapi.h"

namespace TalvenorWebAPI {

// Who may call a row (see rows.inc): checked by the dispatcher before
// anything else of the row runs.
enum class Rights : uint8_t {
  kAdmin,     // administrators only
  kAdvanced,  // administrators and advanced users
  kGuest,     // administrators, and advanced users allowed on "guest_id"
  kOwn,       // the handler applies the row's own rule
  kAny,       // any logged-in user; the handler answers what the caller may see
};

// One row of the inner table: the gate flag (1: may run while the local
// cluster host is not ready), who may call it and the real handler (null:
// not served yet).
struct APIHandlerEntry {
  uint8_t runs_when_host_not_ready;
  Rights rights;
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
constexpr int kErrNotAllowed = 409;
constexpr int kErrHostNotReady = 620;

extern APITableEntry gTable[];
extern const APIHandlerEntry APIHandlerTable[];
extern SharingCheckEntry sharingTable[];

// Finds the request's row (exact API name, version, method), checks the
// caller against the row's rights (409 with a log line, nothing run),
// applies the host-ready gate to rows of flag 0 (620, handler not run) and
// runs the handler through the task wrapper; 405 with a log line when no
// row matches or the row has no handler yet.
void TalvenorAPIWrapper(ULVO::APIRequest* request, ULVO::APIResponse* response);

// True when the caller may call a row of `rights`; otherwise false after
// logging the refusal and answering 409 with null data.
bool CallerMayCall(Rights rights, ULVO::APIRequest* request, ULVO::APIResponse* response);

// Lets every request pass: 1, arguments untouched.
int dummyFuncCheck(ULVO::APIRequest* request, ULVO::APIResponse* response);

}  // namespace TalvenorWebAPI

extern "C" APITableEntry* GetAPITable();
extern "C" TalvenorWebAPI::SharingCheckEntry* GetAPISharingCheckTable();
