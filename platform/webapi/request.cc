#include <cmath>

#include "webapi/webapi.h"

namespace ULVO {

APIRequest::APIRequest(std::string api, int version, std::string method, Json::Value params)
    : api_(std::move(api)), version_(version), method_(std::move(method)) {
  if (params.isObject()) params_ = std::move(params);
}

namespace {

template <typename T>
APIParameter<T> Checked(bool present, bool type_ok, int necessity, T value,
                        const std::function<bool(const T&)>& validator) {
  if (!present) return APIParameter<T>(false, necessity == PARAM_REQUIRED, T{});
  if (!type_ok) return APIParameter<T>(true, true, T{});
  bool invalid = validator && !validator(value);
  return APIParameter<T>(true, invalid, std::move(value));
}

}  // namespace

APIParameter<std::string> APIRequest::GetAndCheckString(
    const std::string& name, int necessity,
    std::function<bool(const std::string&)> validator) const {
  bool present = params_.isMember(name);
  const Json::Value& v = present ? params_[name] : Json::Value::nullSingleton();
  bool ok = v.isString();
  return Checked<std::string>(present, ok, necessity, ok ? v.asString() : std::string(), validator);
}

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
  bool ok = v.isBool();
  return Checked<bool>(present, ok, necessity, ok && v.asBool(), validator);
}

APIParameter<Json::Value> APIRequest::GetAndCheckArray(
    const std::string& name, int necessity,
    std::function<bool(const Json::Value&)> validator) const {
  bool present = params_.isMember(name);
  const Json::Value& v = present ? params_[name] : Json::Value::nullSingleton();
  bool ok = v.isArray();
  return Checked<Json::Value>(present, ok, necessity, ok ? v : Json::Value(), validator);
}

APIParameter<Json::Value> APIRequest::GetAndCheckObject(
    const std::string& name, int necessity,
    std::function<bool(const Json::Value&)> validator) const {
  bool present = params_.isMember(name);
  const Json::Value& v = present ? params_[name] : Json::Value::nullSingleton();
  bool ok = v.isObject();
  return Checked<Json::Value>(present, ok, necessity, ok ? v : Json::Value(), validator);
}

bool APIRequest::HasParam(const std::string& name) const { return params_.isMember(name); }

Json::Value APIRequest::GetParam(const std::string& name, const Json::Value& def) const {
  if (name.empty()) return params_;
  return params_.isMember(name) ? params_[name] : def;
}

void APIRequest::InitParam(const Json::Value& params, int flag) {
  if (!params.isObject()) {
    if (!flag) params_ = Json::Value(Json::objectValue);
    return;
  }
  if (!flag) {
    params_ = params;
    return;
  }
  for (const auto& n : params.getMemberNames()) params_[n] = params[n];
}

std::string APIRequest::GetEnv(const std::string& name, const std::string& def) const {
  auto it = env_.find(name);
  return it == env_.end() ? def : it->second;
}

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
  return v;
}

APIRequest APIRequest::FromJson(const Json::Value& v) {
  APIRequest r(v.get("api", "").asString(), v.get("version", 0).asInt(),
               v.get("method", "").asString(), v.get("params", Json::Value()));
  r.SetUser(v.get("user", "").asString(), v.get("is_admin", false).asBool());
  r.SetUpload(v.get("upload", false).asBool());
  const Json::Value& env = v["env"];
  if (env.isObject())
    for (const auto& k : env.getMemberNames())
      if (env[k].isString()) r.SetEnv(k, env[k].asString());
  if (v["upload_info"].isObject()) r.SetUploadInfo(v["upload_info"]);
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
  return out;
}

}  // namespace ULVO
