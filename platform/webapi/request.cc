/*
 * Holds one web-API call's parameters and its outcome. The typed getters look a parameter up,
 * check its JSON type, then run the caller's validator, and report a missing, mistyped or refused
 * value through the returned APIParameter. Texts kept beside the parameters let the string getter
 * return a form field as it was sent, so a change of parameters must drop the matching texts.
 * ToJson and FromJson turn a request into a message and back, and APIResponse turns the last
 * outcome set into the answer's envelope.
 */
#include <cmath>

#include "webapi/error_words.h"
#include "webapi/webapi.h"

namespace ULVO {

APIRequest::APIRequest(std::string api, int version, std::string method, Json::Value params)
    : api_(std::move(api)), version_(version), method_(std::move(method)) {
  // Only an object is taken, because jsoncpp's lookups by name fail on an array or a scalar.
  if (params.isObject()) params_ = std::move(params);
}

namespace {

// Tests presence, type and validator in that order, so a validator sees only a present value of
// the right type. `what` is set ahead of each test and names the one that stopped the check; it
// also reads "was refused" after a pass, so it has meaning only for an invalid result.
template <typename T>
APIParameter<T> Checked(bool present, bool type_ok, int necessity, T value,
                        const std::function<bool(const T&)>& validator, const char** what) {
  *what = "is missing";
  // An absent optional parameter is not invalid; an absent required one is.
  if (!present) return APIParameter<T>(false, necessity == PARAM_REQUIRED, T{});
  *what = "is of the wrong type";
  if (!type_ok) return APIParameter<T>(true, true, T{});
  *what = "was refused";
  bool invalid = validator && !validator(value);
  return APIParameter<T>(true, invalid, std::move(value));
}

}  // namespace

APIParameter<std::string> APIRequest::GetAndCheckString(
    const std::string& name, int necessity,
    std::function<bool(const std::string&)> validator) const {
  bool present = params_.isMember(name);
  const Json::Value& v = present ? params_[name] : Json::Value::nullSingleton();
  const char* what = "";
  if (v.isString()) {
    auto p = Checked<std::string>(present, true, necessity, v.asString(), validator, &what);
    return Noted(name, what, std::move(p));
  }
  // A form field keeps the text the client sent.
  const Json::Value& text = present ? param_text_[name] : Json::Value::nullSingleton();
  // A form field sent as 123 is a number in params_ but has its text here, so it reads as "123".
  // The number 123 in a JSON body has no text and is refused.
  bool ok = text.isString();
  auto p = Checked<std::string>(present, ok, necessity, ok ? text.asString() : std::string(),
                                validator, &what);
  return Noted(name, ok || !present ? what : "is not a string", std::move(p));
}

// Call this after the parameters are set, since a text is kept only for a name that params_ holds
// with a non-string value. Earlier texts go even when `texts` is not an object.
void APIRequest::SetParamText(const Json::Value& texts) {
  param_text_ = Json::Value(Json::objectValue);
  if (!texts.isObject()) return;
  for (const auto& n : texts.getMemberNames())
    if (texts[n].isString() && params_.isMember(n) && !params_[n].isString())
      param_text_[n] = texts[n];
}

// Returns false for an absent, non-integer or out-of-range value and then leaves `out` alone;
// `present` tells absence from the rest. jsoncpp's isInt64 accepts whole reals, so 3.0 reads as 3
// while 3.5 and "3" are refused.
bool APIRequest::ReadIntegral(const std::string& name, long long min, long long max, long long* out,
                              bool* present) const {
  *present = params_.isMember(name);
  if (!*present) return false;
  const Json::Value& v = params_[name];
  if (v.isInt64()) {
    long long x = v.asInt64();
    if (x < min || x > max) return false;
    *out = x;
    return true;
  }
  if (v.isUInt64()) {
    unsigned long long x = v.asUInt64();
    if (x > static_cast<unsigned long long>(max)) return false;
    *out = static_cast<long long>(x);
    return true;
  }
  return false;
}

APIParameter<int> APIRequest::GetAndCheckInt(const std::string& name, int necessity,
                                             std::function<bool(const int&)> validator) const {
  return GetAndCheckIntegral<int>(name, necessity, std::move(validator));
}

APIParameter<bool> APIRequest::GetAndCheckBool(const std::string& name, int necessity,
                                               std::function<bool(const bool&)> validator) const {
  bool present = params_.isMember(name);
  const Json::Value& v = present ? params_[name] : Json::Value::nullSingleton();
  // Only JSON true or false passes; asBool below would also convert numbers, and it throws on a
  // string.
  bool ok = v.isBool();
  const char* what = "";
  auto p = Checked<bool>(present, ok, necessity, ok && v.asBool(), validator, &what);
  return Noted(name, ok || !present ? what : "is not a boolean", std::move(p));
}

APIParameter<Json::Value> APIRequest::GetAndCheckArray(
    const std::string& name, int necessity,
    std::function<bool(const Json::Value&)> validator) const {
  bool present = params_.isMember(name);
  const Json::Value& v = present ? params_[name] : Json::Value::nullSingleton();
  bool ok = v.isArray();
  const char* what = "";
  auto p = Checked<Json::Value>(present, ok, necessity, ok ? v : Json::Value(), validator, &what);
  return Noted(name, ok || !present ? what : "is not an array", std::move(p));
}

APIParameter<Json::Value> APIRequest::GetAndCheckObject(
    const std::string& name, int necessity,
    std::function<bool(const Json::Value&)> validator) const {
  bool present = params_.isMember(name);
  const Json::Value& v = present ? params_[name] : Json::Value::nullSingleton();
  bool ok = v.isObject();
  const char* what = "";
  auto p = Checked<Json::Value>(present, ok, necessity, ok ? v : Json::Value(), validator, &what);
  return Noted(name, ok || !present ? what : "is not an object", std::move(p));
}

bool APIRequest::HasParam(const std::string& name) const { return params_.isMember(name); }

Json::Value APIRequest::GetParam(const std::string& name, const Json::Value& def) const {
  // An empty name asks for the whole parameter object, which RunChecked hands to the task API.
  if (name.empty()) return params_;
  return params_.isMember(name) ? params_[name] : def;
}

// With flag 0 the new parameters replace the old; otherwise they are merged over them. Merging
// {b:3} into {a:1,b:2} gives {a:1,b:3}, while replacing gives {b:3}. A non-object clears
// everything in the first case and changes nothing in the second.
void APIRequest::InitParam(const Json::Value& params, int flag) {
  // A replaced parameter no longer has the text of a form field.
  if (!flag) param_text_ = Json::Value(Json::objectValue);
  if (!params.isObject()) {
    if (!flag) params_ = Json::Value(Json::objectValue);
    return;
  }
  if (!flag) {
    params_ = params;
    return;
  }
  for (const auto& n : params.getMemberNames()) {
    params_[n] = params[n];
    param_text_.removeMember(n);
  }
}

std::string APIRequest::GetEnv(const std::string& name, const std::string& def) const {
  auto it = env_.find(name);
  return it == env_.end() ? def : it->second;
}

// ApiServer::ToWorker builds the same message by hand, so a key changed here must change there and
// in FromJson.
Json::Value APIRequest::ToJson() const {
  Json::Value v;
  v["api"] = api_;
  v["version"] = version_;
  v["method"] = method_;
  v["params"] = params_;
  v["user"] = user_;
  v["is_admin"] = is_admin_;
  v["upload"] = is_upload_;
  Json::Value env(Json::objectValue);
  for (const auto& [k, val] : env_) env[k] = val;
  v["env"] = env;
  if (!upload_info_.isNull()) v["upload_info"] = upload_info_;
  if (!param_text_.empty()) v["param_text"] = param_text_;
  return v;
}

// A missing or mistyped member falls back to empty text, 0 or false instead of throwing, so admin
// rights need a real JSON true.
APIRequest APIRequest::FromJson(const Json::Value& v) {
  if (!v.isObject()) return APIRequest();
  auto text = [&v](const char* k) { return v[k].isString() ? v[k].asString() : std::string(); };
  auto flag = [&v](const char* k) { return v[k].isBool() && v[k].asBool(); };
  APIRequest r(text("api"), v["version"].isInt() ? v["version"].asInt() : 0, text("method"),
               v["params"]);
  r.SetUser(text("user"), flag("is_admin"));
  r.SetUpload(flag("upload"));
  const Json::Value& env = v["env"];
  if (env.isObject())
    for (const auto& k : env.getMemberNames())
      if (env[k].isString()) r.SetEnv(k, env[k].asString());
  if (v["upload_info"].isObject()) r.SetUploadInfo(v["upload_info"]);
  // Comes after the constructor has filled params_, which the texts are matched against.
  r.SetParamText(v["param_text"]);
  return r;
}

void APIResponse::SetSuccess(const Json::Value& data) {
  set_ = true;
  code_ = 0;
  data_ = data;
}

void APIResponse::SetError(int code, const Json::Value& data) {
  set_ = true;
  // An error set with code 0 would read as success; keep it an error.
  code_ = code == 0 ? kErrNoOutcome : code;
  data_ = data;
}

// A response on which nothing was set becomes a kErrNoOutcome error, so a silent handler never
// reads as success.
Json::Value APIResponse::ToEnvelope() const {
  Json::Value out;
  if (set_ && code_ == 0) {
    out["success"] = true;
    out["data"] = data_;
    return out;
  }
  out["success"] = false;
  out["error"]["code"] = set_ ? code_ : kErrNoOutcome;
  out["error"]["errors"] = set_ ? data_ : Json::Value("no outcome set");
  // Default words for the code; DispatchRequest overwrites them once a handler has failed.
  out["error"]["reason"] = ErrorWords("", out["error"]["code"].asInt());
  return out;
}

}  // namespace ULVO
