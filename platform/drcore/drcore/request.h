// One web-API call (Request) and its answer (Response).
//
// A Request carries the API name, version, method, JSON parameters, the
// answer time-out in seconds, whether it must travel encrypted, and an
// optional upload (file path and form field name). Its JSON form is flat:
// {"api", "version", "method", <each parameter as a member>}, the form in
// which calls travel inside compound and relayed requests; a Request can be
// rebuilt from it. Parameters named "api", "version" or "method" are refused
// because they would collide with the request line in that form.
//
// Log lines must use toStr()/toLogStr()/toLogJson(): these mask secrets
// (passwords, one-time codes, sessions, tokens, keys). toJson() is the
// faithful form, for sending and never for logging.
//
// Thread safety: plain values; a Request or Response object may be used by
// one thread at a time, and copies are independent.
#pragma once

#include <json/json.h>

#include <string>
#include <utility>

namespace UlvoDRCore {

class Request {
 public:
  // Answer time-out used when setTimeout was never called.
  static constexpr int kDefaultTimeout = 120;

  // Not valid: no API name, no method, version 0, parameters null.
  Request() = default;
  // Rebuilt from the JSON form (see fromJson).
  explicit Request(const Json::Value& json);

  void setAPI(const std::string& api) { api_ = api; }
  void setVersion(int version) { version_ = version; }
  void setMethod(const std::string& method) { method_ = method; }

  // Sets one parameter, replacing an earlier value of the same name. False
  // (nothing changed) for an empty name or one of "api", "version", "method".
  bool addParam(const std::string& key, const Json::Value& value);
  // Adds each member of an object as a parameter. False when `object` is not
  // an object or one of its names is refused; the other members are added.
  // An empty object or null adds nothing and is true.
  bool addParam(const Json::Value& object);

  // Answer time-out in seconds; values below 1 restore the default.
  void setTimeout(int seconds) { timeout_ = seconds > 0 ? seconds : kDefaultTimeout; }
  void setEncryptRequired(bool required = true) { encrypt_ = required; }
  // The file to upload with the call and its form field name.
  void setUploadFile(const std::string& path, const std::string& field) { upload_ = {path, field}; }

  const std::string& getAPI() const { return api_; }
  int getVersion() const { return version_; }
  const std::string& getMethod() const { return method_; }
  // Null until a parameter was added, then an object.
  const Json::Value& getParams() const { return params_; }
  int getTimeout() const { return timeout_; }
  bool isEncryptRequired() const { return encrypt_; }
  const std::pair<std::string, std::string>& getUploadFile() const { return upload_; }

  // True when the API name and method are set and the version is at least 1.
  bool isValid() const;

  // The faithful flat JSON form. Not for logs.
  Json::Value toJson() const;
  // The JSON form with secrets masked, for logs.
  Json::Value toLogJson() const;
  // One-line text of the masked JSON form, for logs.
  std::string toStr() const;
  std::string toLogStr() const { return toStr(); }

  // Replaces this request by the one the flat JSON form describes: "api" and
  // "method" strings, "version" an integer, every other member a parameter.
  // False (and an empty request) when `json` is not an object or the three
  // members are missing or of the wrong type.
  bool fromJson(const Json::Value& json);

  // Back to the default-constructed state.
  void clear() { *this = Request(); }

 private:
  std::string api_;
  int version_ = 0;
  std::string method_;
  Json::Value params_;
  int timeout_ = kDefaultTimeout;
  bool encrypt_ = false;
  std::pair<std::string, std::string> upload_;
};

class Response {
 public:
  // Empty: not valid, not a success.
  Response() = default;
  // From a reply object {"success", "data"} / {"success", "error": {"code", "errors"}}.
  explicit Response(const Json::Value& reply) { setResp(reply); }

  // Loads a reply; true when it is valid. A reply that is not an object with
  // a boolean "success" leaves the response empty.
  bool setResp(const Json::Value& reply);
  // Loads the reply's text; not JSON leaves the response empty.
  bool setResp(const std::string& text);
  // Fills a success with `data`, or a failure with `code` and `errors`.
  void setSuccess(const Json::Value& data = Json::Value());
  void setError(int code, const Json::Value& errors = Json::Value());

  // False for an empty response.
  bool isValid() const { return !body_.isNull(); }
  bool isSuccess() const;
  // 0 for a success; the reply's error code for a failure; 100 when a failed
  // or empty reply names no code.
  int getErrCode() const;
  // The failure's "errors" value (null when none).
  Json::Value getErrMsg() const;
  // The reply's "data" (null when none).
  Json::Value getData() const;
  bool hasData() const;
  bool hasDataField(const std::string& name) const;
  // A member of the data object; null when absent.
  Json::Value getDataField(const std::string& name) const;
  // The member as text: strings as they are, numbers and booleans in their
  // decimal/word form, objects and arrays as compact JSON, "" when absent or null.
  std::string getDataFieldtoStr(const std::string& name) const;

  // The whole reply, faithful (null when empty). Not for logs.
  const Json::Value& toJson() const { return body_; }
  // Masked one-line text of the reply, for logs.
  std::string toStr() const;
  std::string toLogStr() const { return toStr(); }

  void clear() { body_ = Json::Value(); }

 private:
  Json::Value body_;
};

}  // namespace UlvoDRCore
