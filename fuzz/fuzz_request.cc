// Fuzz target "request": how a web-API request's parameters are read. The
// input is taken three ways, as the front and its workers meet it:
//  - a JSON body: parsed (nesting bounded), then its members read by every
//    typed getter a handler uses, and the request's JSON form decoded;
//  - a form or query string: split into fields, each value read as JSON
//    when it is JSON and as text otherwise, then read by the getters;
//  - a framed message from the front to a worker (length and JSON text),
//    decoded into a request.
// Secrets are redacted from each parameter object as a log line would be.
#include <httplib.h>

#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "talvenor/json_util.h"
#include "webapi/webapi.h"
#include "wire.h"

using talvenor_fuzz::Check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  talvenor_fuzz::UsePrivateRoot();
  return 0;
}

namespace {

// Reads every parameter with every getter, as handlers do.
void ReadParams(const ULVO::APIRequest& req) {
  Json::Value all = req.GetParam("");
  if (!all.isObject()) return;
  for (const std::string& name : all.getMemberNames()) {
    using ULVO::PARAM_OPTIONAL;
    auto s = req.GetAndCheckString(name, PARAM_OPTIONAL);
    Check(!s.IsInvalid() || !all[name].isString(), "a text parameter refused as text");
    (void)req.GetAndCheckInt(name, PARAM_OPTIONAL);
    (void)req.GetAndCheckBool(name, PARAM_OPTIONAL);
    (void)req.GetAndCheckArray(name, PARAM_OPTIONAL);
    (void)req.GetAndCheckObject(name, PARAM_OPTIONAL);
    (void)req.GetAndCheckIntegral<int64_t>(name, PARAM_OPTIONAL);
    (void)req.GetAndCheckIntegral<uint64_t>(name, PARAM_OPTIONAL);
    (void)req.GetAndCheckIntegral<uint16_t>(name, PARAM_OPTIONAL);
    Check(req.HasParam(name), "a member is not a parameter");
  }
  (void)talvenor::RedactedText(all);
}

// A form value: JSON when the whole text parses as JSON, else the text.
Json::Value FormValue(const std::string& text) {
  Json::Value v;
  if (!text.empty() && talvenor::JsonParse(text, &v)) return v;
  return Json::Value(text);
}

void JsonBody(const std::string& body) {
  Json::Value v;
  if (!talvenor::JsonParse(body, &v)) return;
  Check(!talvenor::JsonTooDeep(body.data(), body.data() + body.size()),
        "text nested too deep was parsed");
  // The text the system writes of a value reads back to the same text.
  std::string text = talvenor::JsonToString(v);
  Json::Value again;
  Check(talvenor::JsonParse(text, &again) && talvenor::JsonToString(again) == text,
        "written JSON does not read back");
  if (!v.isObject()) return;
  Json::Value params = v["params"].isObject() ? v["params"] : v;
  ULVO::APIRequest req("ULVO.Fuzz", 1, "get", params);
  ReadParams(req);
  ULVO::APIRequest decoded = ULVO::APIRequest::FromJson(v);
  ReadParams(decoded);
  (void)decoded.ToJson();
}

void FormBody(const std::string& body) {
  httplib::Params fields;
  httplib::detail::parse_query_text(body, fields);
  Json::Value params(Json::objectValue);
  for (const auto& [k, val] : fields) params[k] = FormValue(val);
  ULVO::APIRequest req("ULVO.Fuzz", 1, "get", params);
  ReadParams(req);
}

void WireMessage(const uint8_t* data, size_t size) {
  talvenor_fuzz::FedSocket feed(data, size);
  if (feed.fd() < 0) return;
  for (;;) {
    Json::Value msg;
    int fd = -1;
    if (apihost::ReceiveMessage(feed.fd(), &msg, &fd, -1) != 1) break;
    Check(fd < 0, "a descriptor came with a message nobody sent one with");
    ReadParams(ULVO::APIRequest::FromJson(msg));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talvenor_fuzz::UsePrivateRoot();
  std::string body(reinterpret_cast<const char*>(data), size);
  JsonBody(body);
  FormBody(body);
  WireMessage(data, size);
  return 0;
}
