// The trivial method measured by bench_apihost.
#include "api_table.h"
#include "webapi/webapi.h"

namespace {

void Ping(ULVO::APIRequest* rq, ULVO::APIResponse* rs) {
  Json::Value d(Json::objectValue);
  // The benchmark's body carries n as 1, so its answer holds pong 1.
  d["pong"] = rq->GetParam("n", 0);
  rs->SetSuccess(d);
}

// The null row marks the end, as GetAPITable hands out a bare pointer without a count.
APITableEntry gTable[] = {
    {"ULVO.Bench", 1, "ping", Ping},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" APITableEntry* GetAPITable() { return gTable; }
