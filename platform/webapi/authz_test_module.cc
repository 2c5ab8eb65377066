// A module for the authorization and request-reading tests: how typed
// getters read form fields, answers nested to a chosen depth, and a handler
// that misuses a parameter's type (the JSON library throws).

#include <string>
#include <utility>

#include "api_table.h"
#include "webapi/webapi.h"

namespace {

using ULVO::APIRequest;
using ULVO::APIResponse;

// For each parameter: what the string, int and bool getters read
// ({"string": text or null, "int": n or null, "bool": b or null}).
void Typed(APIRequest* rq, APIResponse* rs) {
  Json::Value d(Json::objectValue);
  for (const auto& name : rq->GetParam("").getMemberNames()) {
    Json::Value r(Json::objectValue);
    auto s = rq->GetAndCheckString(name, ULVO::PARAM_OPTIONAL);
    auto i = rq->GetAndCheckInt(name, ULVO::PARAM_OPTIONAL);
    auto b = rq->GetAndCheckBool(name, ULVO::PARAM_OPTIONAL);
    r["string"] = s.IsInvalid() ? Json::Value() : Json::Value(s.Get());
    r["int"] = i.IsInvalid() ? Json::Value() : Json::Value(i.Get());
    r["bool"] = b.IsInvalid() ? Json::Value() : Json::Value(b.Get());
    d[name] = r;
  }
  rs->SetSuccess(d);
}

// Answers data nested `depth` arrays deep.
void Deep(APIRequest* rq, APIResponse* rs) {
  int depth = rq->GetAndCheckInt("depth").Get(0);
  Json::Value v = 1;
  for (int i = 0; i < depth && i < 100000; ++i) {
    Json::Value a(Json::arrayValue);
    a.append(std::move(v));
    v = std::move(a);
  }
  rs->SetSuccess(v);
}

// Reads "name" as text whatever it holds: an object or array makes the JSON
// library throw.
void Confused(APIRequest* rq, APIResponse* rs) { rs->SetSuccess(rq->GetParam("name").asString()); }

APITableEntry gTable[] = {
    {"ULVO.AuthzTest", 1, "typed", Typed},
    {"ULVO.AuthzTest", 1, "deep", Deep},
    {"ULVO.AuthzTest", 1, "confused", Confused},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" APITableEntry* GetAPITable() { return gTable; }
