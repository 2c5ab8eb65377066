// The result carrier that cluster and front handlers fill: an error code and
// a JSON value, copied into the framework's response in one step.
#pragma once

#include <json/json.h>

#include "webapi/webapi.h"

namespace UlvoQXCWebAPI {
namespace ERR {

struct Resp {
  int32_t code = 0;
  Json::Value data;

  // Code becomes `c`, data becomes null.
  void SetError(int c) {
    code = c;
    data = Json::Value();
  }

  // Merges the members of a non-empty object into data; anything else is
  // ignored. The code is never touched.
  void SetData(const Json::Value& value) {
    if (value.empty() || !value.isObject()) return;
    if (data.isNull()) data = Json::Value(Json::objectValue);
    if (!data.isObject()) return;
    for (const auto& name : value.getMemberNames()) data[name] = value[name];
  }

  // Error when the code is not 0, else success; empty data goes out as null.
  void SetAPIResponse(ULVO::APIResponse* response) const {
    Json::Value x = data.empty() ? Json::Value() : data;
    if (code != 0)
      response->SetError(code, x);
    else
      response->SetSuccess(x);
  }
};

}  // namespace ERR
}  // namespace UlvoQXCWebAPI
