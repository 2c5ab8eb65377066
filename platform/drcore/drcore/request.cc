/*
 * Builds web-API calls and reads their answers as JSON. A Request keeps its parameters apart from
 * the API name, version and method, and merges them only in toJson(); fromJson() splits them
 * again. A Response holds the whole reply in one value, null when the reply was unusable, and its
 * getters look into that value on each call. Both mask secrets in their log text.
 */
#include "drcore/request.h"

#include "talvenor/json_util.h"
#include "talvenor/reason.h"

namespace UlvoDRCore {

namespace {

bool IsReservedName(const std::string& key) {
  return key == "api" || key == "version" || key == "method";
}

}  // namespace

Request::Request(const Json::Value& json) { fromJson(json); }

bool Request::addParam(const std::string& key, const Json::Value& value) {
  if (key.empty() || IsReservedName(key)) return false;
  if (!params_.isObject()) params_ = Json::Value(Json::objectValue);
  params_[key] = value;
  return true;
}

bool Request::addParam(const Json::Value& object) {
  if (object.isNull()) return true;
  if (!object.isObject()) return false;
  bool ok = true;
  // A refused name does not stop the loop: {"api": "x", "id": 1} adds "id" and returns false.
  for (const auto& name : object.getMemberNames())
    if (!addParam(name, object[name])) ok = false;
  return ok;
}

bool Request::isValid() const { return !api_.empty() && !method_.empty() && version_ >= 1; }

Json::Value Request::toJson() const {
  Json::Value out(Json::objectValue);
  // Time-out, encryption flag and upload are not part of this form, so a rebuilt request has their
  // defaults.
  if (params_.isObject())
    for (const auto& name : params_.getMemberNames()) out[name] = params_[name];
  out["api"] = api_;
  out["version"] = version_;
  out["method"] = method_;
  return out;
}

Json::Value Request::toLogJson() const { return talvenor::Redact(toJson()); }

std::string Request::toStr() const { return talvenor::RedactedText(toJson()); }

bool Request::fromJson(const Json::Value& json) {
  clear();
  // Only presence and type are checked here. An empty "api" or version 0 loads and returns true,
  // but isValid() is then false.
  if (!json.isObject() || !json["api"].isString() || !json["method"].isString() ||
      !json["version"].isInt())
    return false;
  api_ = json["api"].asString();
  method_ = json["method"].asString();
  version_ = json["version"].asInt();
  for (const auto& name : json.getMemberNames())
    if (!IsReservedName(name)) addParam(name, json[name]);
  return true;
}

bool Response::setResp(const Json::Value& reply) {
  if (reply.isObject() && reply["success"].isBool())
    body_ = reply;
  else
    body_ = Json::Value();
  // A failure the answering side explained is the request's reason too,
  // unless an earlier failure already gave one.
  const Json::Value& body = body_;
  // Read through the const reference because the non-const [] of Json::Value would insert a null
  // "error" member into the stored reply.
  if (!isSuccess() && body.isObject() && body["error"].isObject() &&
      body["error"]["reason"].isString())
    talvenor::NoteReason(body["error"]["reason"].asString());
  return isValid();
}

bool Response::setResp(const std::string& text) {
  Json::Value v;
  if (!talvenor::JsonParse(text, &v)) {
    // Drops the earlier reply, so a failed parse cannot leave an old success in place.
    body_ = Json::Value();
    return false;
  }
  return setResp(v);
}

void Response::setSuccess(const Json::Value& data) {
  body_ = Json::Value(Json::objectValue);
  body_["success"] = true;
  body_["data"] = data;
}

void Response::setError(int code, const Json::Value& errors) {
  body_ = Json::Value(Json::objectValue);
  body_["success"] = false;
  body_["error"]["code"] = code;
  body_["error"]["errors"] = errors;
}

bool Response::isSuccess() const { return isValid() && body_["success"].asBool(); }

// {"success": false, "error": {"code": 1016}} gives 1016, while {"success": false} gives 100.
int Response::getErrCode() const {
  if (isSuccess()) return 0;
  if (body_.isObject() && body_["error"].isObject() && body_["error"]["code"].isInt())
    return body_["error"]["code"].asInt();
  return 100;
}

Json::Value Response::getErrMsg() const {
  if (isSuccess() || !body_.isObject() || !body_["error"].isObject()) return Json::Value();
  return body_["error"]["errors"];
}

Json::Value Response::getData() const {
  // Success is not required, so data sent along with a failure is returned too.
  if (!body_.isObject()) return Json::Value();
  return body_["data"];
}

bool Response::hasData() const { return !getData().isNull(); }

// True for a member whose value is null, which getDataField() cannot tell from an absent one.
bool Response::hasDataField(const std::string& name) const {
  Json::Value data = getData();
  return data.isObject() && data.isMember(name);
}

Json::Value Response::getDataField(const std::string& name) const {
  Json::Value data = getData();
  if (!data.isObject()) return Json::Value();
  return data[name];
}

std::string Response::getDataFieldtoStr(const std::string& name) const {
  Json::Value v = getDataField(name);
  if (v.isNull()) return std::string();
  // Handled apart because asString() throws on objects and arrays.
  if (v.isObject() || v.isArray()) return talvenor::JsonToString(v);
  return v.asString();
}

std::string Response::toStr() const { return talvenor::RedactedText(body_); }

}  // namespace UlvoDRCore
