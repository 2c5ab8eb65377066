// Web-API framework: the request and response objects handed to every
// handler, typed parameter getters, background tasks, in-process calls,
// uploads and downloads.
//
// A request object belongs to the worker process serving one request; none
// of these classes is shared between threads.
#pragma once

#include <json/json.h>

#include <functional>
#include <limits>
#include <map>
#include <string>
#include <type_traits>

namespace ULVO {

class APIRequest;
class APIResponse;

// Necessity of a parameter for the GetAndCheck* getters.
enum : int { PARAM_REQUIRED = 0, PARAM_OPTIONAL = 1 };

// One parameter read by a typed getter. Invalid when a required parameter is
// missing, a present value has the wrong JSON type, or the validator refuses
// it; an absent optional parameter is valid.
template <typename T>
class APIParameter {
 public:
  APIParameter() = default;
  APIParameter(bool set, bool invalid, T value) : set_(set), invalid_(invalid), value_(std::move(value)) {}
  bool IsInvalid() const { return invalid_; }
  bool IsSet() const { return set_; }
  const T& Get() const { return value_; }
  T Get(const T& def) const { return set_ && !invalid_ ? value_ : def; }

 private:
  bool set_ = false;
  bool invalid_ = false;
  T value_{};
};

class APIRequest {
 public:
  APIRequest() = default;
  APIRequest(std::string api, int version, std::string method, Json::Value params);

  // Request line.
  const std::string& GetAPIClass() const { return api_; }
  int GetAPIVersion() const { return version_; }
  const std::string& GetAPIMethod() const { return method_; }

  // Typed, validated getters. `necessity`: PARAM_REQUIRED or PARAM_OPTIONAL.
  APIParameter<std::string> GetAndCheckString(
      const std::string& name, int necessity = PARAM_REQUIRED,
      std::function<bool(const std::string&)> validator = nullptr) const;
  APIParameter<int> GetAndCheckInt(const std::string& name, int necessity = PARAM_REQUIRED,
                                   std::function<bool(const int&)> validator = nullptr) const;
  APIParameter<bool> GetAndCheckBool(const std::string& name, int necessity = PARAM_REQUIRED,
                                     std::function<bool(const bool&)> validator = nullptr) const;
  APIParameter<Json::Value> GetAndCheckArray(
      const std::string& name, int necessity = PARAM_REQUIRED,
      std::function<bool(const Json::Value&)> validator = nullptr) const;
  APIParameter<Json::Value> GetAndCheckObject(
      const std::string& name, int necessity = PARAM_REQUIRED,
      std::function<bool(const Json::Value&)> validator = nullptr) const;
  template <typename T>
  APIParameter<T> GetAndCheckIntegral(const std::string& name, int necessity = PARAM_REQUIRED,
                                      std::function<bool(const T&)> validator = nullptr) const;

  bool HasParam(const std::string& name) const;
  // The raw value; with the empty name, the whole parameter object.
  Json::Value GetParam(const std::string& name, const Json::Value& def = Json::Value()) const;
  // Replaces the parameters (flag: nonzero merges into the existing ones).
  void InitParam(const Json::Value& params, int flag = 0);

  bool IsAdmin() const { return is_admin_; }
  const std::string& GetLoginUserName() const { return user_; }
  std::string GetEnv(const std::string& name, const std::string& def = "") const;
  bool IsUploadRequest() const { return is_upload_; }

  // Set by the framework.
  void SetUser(const std::string& user, bool is_admin) {
    user_ = user;
    is_admin_ = is_admin;
  }
  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  void SetUpload(bool upload) { is_upload_ = upload; }
  void SetRequestLine(const std::string& api, int version, const std::string& method) {
    api_ = api;
    version_ = version;
    method_ = method;
  }

  // JSON form {"api","version","method","params","user","is_admin","env","upload"}.
  Json::Value ToJson() const;
  static APIRequest FromJson(const Json::Value& v);

 private:
  bool ReadIntegral(const std::string& name, long long min, long long max, long long* out,
                    bool* present) const;

  std::string api_;
  int version_ = 0;
  std::string method_;
  Json::Value params_{Json::objectValue};
  std::string user_;
  bool is_admin_ = false;
  bool is_upload_ = false;
  std::map<std::string, std::string> env_;
};

// The answer to one request: success with data, or an error code with data.
// The last SetSuccess/SetError wins. An answer never set is not a success.
class APIResponse {
 public:
  virtual ~APIResponse() = default;
  virtual void SetSuccess(const Json::Value& data = Json::Value());
  virtual void SetError(int code, const Json::Value& data = Json::Value());
  // The error code set so far (0 when none or success).
  int GetError() const { return code_; }
  // The data set so far.
  const Json::Value& GetBody() const { return data_; }
  bool IsSet() const { return set_; }
  bool IsSuccess() const { return set_ && code_ == 0; }
  // The answer envelope: {"success":true,"data":X} or
  // {"success":false,"error":{"code":N,"errors":X}}. An unset answer becomes
  // an error envelope (code 100, "no outcome set").
  Json::Value ToEnvelope() const;
  // Set by the framework when a download was streamed as the answer.
  void SetRawOutput(bool raw) { raw_ = raw; }
  bool IsRawOutput() const { return raw_; }

 protected:
  bool set_ = false;
  int code_ = 0;
  Json::Value data_;
  bool raw_ = false;
};

// Error code the framework answers when a handler set no outcome.
constexpr int kErrNoOutcome = 100;

// A background task. Start answers `response` at once with {"task_id"} and
// runs the body in a child process (its own process group); every
// SetSuccess/SetError the body makes on its task response replaces the
// task's status record atomically, and is what a poller reads.
class APIPolling {
 public:
  using Body = std::function<void(APIRequest*, APIResponse*)>;
  APIPolling() = default;
  void SetRequest(APIRequest* request) { request_ = request; }
  void SetGroupAttr(const std::string& group) { group_ = group; }
  void SetRemoveAttr(bool remove) { remove_ = remove; }
  void SetPrefixAttr(const std::string& prefix) { prefix_ = prefix; }
  // body(request, task response, arg)
  template <typename Fn, typename Arg>
  bool Start(APIResponse* response, Fn body, Arg arg) {
    return StartTask(response, [&](APIRequest* rq, APIResponse* rs) { body(rq, rs, arg); });
  }
  bool StartTask(APIResponse* response, const Body& body);

 private:
  APIRequest* request_ = nullptr;
  std::string group_ = "admin";
  bool remove_ = true;
  std::string prefix_;
};

// Runs a method of a module loaded in this process as `user`; `out` gets
// {"success":..., "data":...} or {"success":false,"error":{...}}.
class APIRunner {
 public:
  static bool Exec(Json::Value& out, const std::string& api, int version,
                   const std::string& method, const Json::Value& params,
                   const std::string& user);
};

// Multipart uploads, stored in the framework's upload folder under the root.
class APIUpload {
 public:
  explicit APIUpload(APIRequest* request) : request_(request) {}
  // 1 on success, else an error number. Params: the non-file form fields.
  int GetUploadParam(Json::Value& out);
  // 1 on success; out: {"path","name","size"} of the stored file.
  int GetUploadFile(Json::Value& out);

 private:
  APIRequest* request_;
};

// Streams a file as the answer to the current request.
class APIDownload {
 public:
  explicit APIDownload(APIResponse* response) : response_(response) {}
  // Sends `path` with the given download name; true when queued.
  bool SendFile(const std::string& path, const std::string& name,
                const std::string& content_type = "application/octet-stream");

 private:
  APIResponse* response_;
};

// Method-table handler signature.
using APIHandler = void (*)(APIRequest*, APIResponse*);

template <typename T>
APIParameter<T> APIRequest::GetAndCheckIntegral(const std::string& name, int necessity,
                                                std::function<bool(const T&)> validator) const {
  static_assert(std::is_integral_v<T>);
  long long v = 0;
  bool present = false;
  bool ok = ReadIntegral(name, static_cast<long long>(std::numeric_limits<T>::min()),
                         std::is_unsigned_v<T> && sizeof(T) >= sizeof(long long)
                             ? std::numeric_limits<long long>::max()
                             : static_cast<long long>(std::numeric_limits<T>::max()),
                         &v, &present);
  if (!present) return APIParameter<T>(false, necessity == PARAM_REQUIRED, T{});
  if (!ok) return APIParameter<T>(true, true, T{});
  T value = static_cast<T>(v);
  bool invalid = validator && !validator(value);
  return APIParameter<T>(true, invalid, value);
}

}  // namespace ULVO
