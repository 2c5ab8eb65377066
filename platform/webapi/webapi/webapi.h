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
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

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
  APIParameter(bool set, bool invalid, T value)
      : set_(set), invalid_(invalid), value_(std::move(value)) {}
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
  // A parameter that came as a form or query-string field is read by
  // GetAndCheckString as the text the client sent, even where that text
  // also reads as JSON (a password "12345678901234" or "true"); the other
  // getters and GetParam see its JSON reading.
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

  // The parameters a typed getter refused so far, each with why ("\"name\"
  // is missing", "\"name\" is not a string", "\"name\" was refused" by
  // its validator; at most 4): a handler that answers bad parameters has
  // them named in its reason.
  const std::vector<std::string>& RefusedParams() const { return refused_; }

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
  // The text of form and query-string fields whose JSON reading is not a
  // string: {name: text}. Members naming no parameter are ignored.
  void SetParamText(const Json::Value& texts);
  const Json::Value& GetParamText() const { return param_text_; }
  const std::map<std::string, std::string>& GetEnvAll() const { return env_; }
  // What the upload receiver stored for this request: {"fields":{name:text},
  // "files":[{"field","name","path","size","content_type"}]}.
  void SetUploadInfo(const Json::Value& info) { upload_info_ = info; }
  const Json::Value& GetUploadInfo() const { return upload_info_; }
  void SetRequestLine(const std::string& api, int version, const std::string& method) {
    api_ = api;
    version_ = version;
    method_ = method;
  }

  // JSON form {"api","version","method","params","user","is_admin","env","upload",
  // "upload_info"[,"param_text"]}. FromJson reads members of the wrong type
  // as absent.
  Json::Value ToJson() const;
  static APIRequest FromJson(const Json::Value& v);

 private:
  bool ReadIntegral(const std::string& name, long long min, long long max, long long* out,
                    bool* present) const;
  // Notes a getter's refusal of `name` (`what`: "is missing", "is not a
  // string", ...) when `p` is invalid, and passes `p` on.
  template <typename T>
  APIParameter<T> Noted(const std::string& name, const char* what, APIParameter<T> p) const;

  std::string api_;
  int version_ = 0;
  std::string method_;
  Json::Value params_{Json::objectValue};
  std::string user_;
  bool is_admin_ = false;
  bool is_upload_ = false;
  std::map<std::string, std::string> env_;
  Json::Value upload_info_;
  Json::Value param_text_{Json::objectValue};
  mutable std::vector<std::string> refused_;
};

// A file handed to the framework as the raw answer of a request (see
// APIDownload). Owns the open descriptor; closes it when the last copy goes.
struct APIDownloadFile {
  APIDownloadFile() = default;
  APIDownloadFile(const APIDownloadFile&) = delete;
  APIDownloadFile& operator=(const APIDownloadFile&) = delete;
  ~APIDownloadFile();
  int fd = -1;
  long long size = 0;
  std::string name;
  std::string content_type = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;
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
  // false: the framework writes no JSON envelope of its own; the answer is the
  // file a handler streamed with APIDownload (an empty body when none).
  void SetEnableOutput(bool enable) { raw_ = !enable; }
  // The file to stream as the answer (null when none).
  const std::shared_ptr<APIDownloadFile>& GetDownload() const { return download_; }
  void SetDownload(std::shared_ptr<APIDownloadFile> file) { download_ = std::move(file); }

 protected:
  bool set_ = false;
  int code_ = 0;
  Json::Value data_;
  bool raw_ = false;
  std::shared_ptr<APIDownloadFile> download_;
};

// Error code the framework answers when a handler set no outcome.
constexpr int kErrNoOutcome = 100;
// APIPolling::Start refusals: the task's record cannot be written, its
// process cannot start, or the host already runs `task_limit` tasks (host
// setting, default kDefaultTaskLimit).
constexpr int kErrTaskRecord = 2001;
constexpr int kErrTaskStart = 2002;
constexpr int kErrTaskLimit = 2003;
constexpr int kDefaultTaskLimit = 64;

// A background task. Start answers `response` at once with {"task_id"} and
// runs the body in a child process (its own process group), or answers
// kErrTaskLimit, kErrTaskStart or kErrTaskRecord and runs nothing; every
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

  // Task control on behalf of the request's user (SetRequest first), with
  // the checks of "ULVO.API.Task": Status fills the view that its "status"
  // answers, List {"tasks": [...]}, Stop ends a running task (and removes
  // its record when `remove`). False on failure, GetError() then tells the
  // task API's error code (160 no such task, 105 not the owner's, ...).
  bool Status(const std::string& task_id, Json::Value& out);
  bool List(Json::Value& out);
  bool Stop(const std::string& task_id, bool remove);
  int GetError() const { return error_; }

 private:
  int error_ = 0;
  APIRequest* request_ = nullptr;
  std::string group_ = "admin";
  bool remove_ = true;
  std::string prefix_;
};

// Runs a method of a module loaded in this process as `user`; `out` gets
// {"success":..., "data":...} or {"success":false,"error":{...}}. The call
// passes the checks of a direct call (webapi/authz.h): an administrator-only
// API answers 105 to anyone else, and "ULVO.API.Task" is served with its
// owner check. True on success.
class APIRunner {
 public:
  // The user's administrator right comes from the users file ("SYSTEM" has it).
  static bool Exec(Json::Value& out, const std::string& api, int version, const std::string& method,
                   const Json::Value& params, const std::string& user);
  // On behalf of the caller of `caller`: its user, administrator right and
  // environment (REMOTE_ADDR, ...), as the front established them.
  static bool Exec(Json::Value& out, const std::string& api, int version, const std::string& method,
                   const Json::Value& params, const APIRequest& caller);
};

// Multipart uploads, stored in the framework's upload folder under the root
// (<root>/var/run/talvenor/upload/<request>/) as they arrive. Once the text
// fields before the first file part are read (and they name the method), the
// handler runs while that file is still arriving; GetUploadFile waits for the
// end of the body. The stored files of a request are deleted when the request
// ends unless the handler moved or renamed them.
class APIUpload {
 public:
  explicit APIUpload(APIRequest* request) : request_(request) {}
  // 1 on success, else an error number (kErrUploadNotUpload when the request
  // is no upload). Merges the non-file form fields into `out` (an object):
  // those sent before the first file (all of them once GetUploadFile returned).
  int GetUploadParam(Json::Value& out);
  // Waits until the body has been received, then 1 on success, else an error
  // number (kErrUploadNoFile when no file came, kErrUploadFailed when the
  // body was cut short or refused). Merges into `out` (an object): "path" and
  // "file_tmp" (the stored file; they replace form fields of those names),
  // "name" and "file" (the name the client gave), "size" (bytes), "field".
  int GetUploadFile(Json::Value& out);
  // The file the first file part is being stored to while it arrives ("" when
  // the request carries no file): its size grows until GetUploadFile returns.
  std::string ReceivingFile() const;

 private:
  APIRequest* request_;
};

// Error numbers of APIUpload.
constexpr int kErrUploadNotUpload = 2;
constexpr int kErrUploadNoFile = 3;
constexpr int kErrUploadFailed = 4;

// Streams a file as the answer to the current request. The file is opened
// with the handler's current privileges when Output/SendFile is called; the
// framework streams the open file after the handler returns, so the handler
// may unlink the path at once.
class APIDownload {
 public:
  explicit APIDownload(APIResponse* response) : response_(response) {}
  // Sends `path` with the given download name; true when the file was opened.
  bool SendFile(const std::string& path, const std::string& name,
                const std::string& content_type = "application/octet-stream");
  // Adds a header to the streamed answer (for example content-disposition).
  void SetHeader(const std::string& name, const std::string& value);
  // Accepted for compatibility: the framework always streams the file itself.
  void SetXSendFileDisabled() {}
  // Streams `path` with the headers set so far; true when the file was opened.
  bool Output(const std::string& path);

 private:
  APIResponse* response_;
  std::vector<std::pair<std::string, std::string>> headers_;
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
  if (!present)
    return Noted(name, "is missing", APIParameter<T>(false, necessity == PARAM_REQUIRED, T{}));
  if (!ok) return Noted(name, "is not an integer in range", APIParameter<T>(true, true, T{}));
  T value = static_cast<T>(v);
  bool invalid = validator && !validator(value);
  return Noted(name, "was refused", APIParameter<T>(true, invalid, value));
}

template <typename T>
APIParameter<T> APIRequest::Noted(const std::string& name, const char* what,
                                  APIParameter<T> p) const {
  // A few are enough to say what went wrong.
  if (p.IsInvalid() && refused_.size() < 4) {
    std::string entry(1, '"');
    entry.append(name, 0, 64).append("\" ").append(what);
    refused_.push_back(std::move(entry));
  }
  return p;
}

}  // namespace ULVO
