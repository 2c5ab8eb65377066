// A module for the framework's tests whose whole API goes through one
// dispatcher named in every row and in the table's end row, so that methods
// missing from the table still reach it (and it answers 401 for them).

#include "api_table.h"
#include "webapi/webapi.h"

namespace {

void Dispatcher(ULVO::APIRequest* rq, ULVO::APIResponse* rs) {
  if (rq->GetAPIVersion() == 1 && rq->GetAPIMethod() == "known")
    rs->SetSuccess("dispatched");
  else
    rs->SetError(401, Json::Value());
}

APITableEntry gTable[] = {
    {"ULVO.Disp", 1, "known", Dispatcher},
    {nullptr, 0, nullptr, Dispatcher},
};

}  // namespace

extern "C" APITableEntry* GetAPITable() { return gTable; }
