// A module for the front's limit tests: a handler that never returns and one
// that answers with the size of what it got (never the request itself).

#include <unistd.h>

#include "api_table.h"
#include "webapi/webapi.h"

namespace {

using ULVO::APIRequest;
using ULVO::APIResponse;

// Counts the values of a parameter tree.
long long Values(const Json::Value& v) {
  long long n = 1;
  if (v.isArray() || v.isObject())
    for (const auto& e : v) n += Values(e);
  return n;
}

void Size(APIRequest* rq, APIResponse* rs) {
  Json::Value d(Json::objectValue);
  Json::Value params = rq->GetParam("");
  d["members"] = static_cast<Json::UInt>(params.size());
  d["values"] = static_cast<Json::Int64>(Values(params));
  d["blob"] = static_cast<Json::UInt64>(
      rq->GetParam("blob").isString() ? rq->GetParam("blob").asString().size() : 0);
  d["pid"] = static_cast<int>(getpid());
  d["user"] = rq->GetLoginUserName();
  rs->SetSuccess(d);
}

void Hang(APIRequest*, APIResponse* rs) {
  rs->SetSuccess("never sent");
  while (true) pause();
}

APITableEntry gTable[] = {
    {"ULVO.LimitTest", 1, "size", Size},
    {"ULVO.LimitTest", 1, "hang", Hang},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" APITableEntry* GetAPITable() { return gTable; }
