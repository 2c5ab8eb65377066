// One row of a module's exported method table. The framework reads the rows
// with this exact layout (32 bytes: api, version in an 8-byte slot, method,
// handler); a table ends in a row whose api and method are null.
#pragma once

#include <cstdint>

namespace ULVO {
class APIRequest;
class APIResponse;
}  // namespace ULVO

struct APITableEntry {
  const char* api;
  int32_t version;
  const char* method;
  void (*handler)(ULVO::APIRequest*, ULVO::APIResponse*);
};

static_assert(sizeof(APITableEntry) == 32, "method-table rows are 32 bytes");

// Every module exports this with C linkage.
extern "C" {
typedef APITableEntry* (*GetAPITableFn)();
}
