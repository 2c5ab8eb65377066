// Error-recording base of the DR service classes: an error code and a JSON
// error message. GetErr turns them into {"err_code", "err_code_str",
// "err_msg"}. Not thread safe: one recorder belongs to one caller.
#pragma once

#include <json/json.h>

#include <string>

namespace UlvoDRCore {

class ErrRecorder {
 public:
  // {"err_code"; "err_code_str" when GetErrCodeStr gives text; "err_msg"
  // when a message is set}.
  virtual Json::Value GetErr() const {
    Json::Value out(Json::objectValue);
    out["err_code"] = err_code_;
    std::string text = GetErrCodeStr(err_code_);
    if (!text.empty()) out["err_code_str"] = text;
    if (!err_msg_.isNull()) out["err_msg"] = err_msg_;
    return out;
  }

  // Text of a code; the base knows none.
  virtual std::string GetErrCodeStr(int /*code*/) const { return std::string(); }

  int GetErrCode() const { return err_code_; }
  const Json::Value& GetErrMsg() const { return err_msg_; }
  void SetErr(int code) { err_code_ = code; }
  void SetErr(int code, const Json::Value& msg) {
    err_code_ = code;
    err_msg_ = msg;
  }
  void SetErrMsg(const Json::Value& msg) { err_msg_ = msg; }
  void ClearErr() {
    err_code_ = 0;
    err_msg_ = Json::Value();
  }

 protected:
  ErrRecorder() = default;
  ErrRecorder(const ErrRecorder&) = default;
  ErrRecorder& operator=(const ErrRecorder&) = default;
  // Not virtual: recorders are never deleted through the base.
  ~ErrRecorder() = default;

 private:
  int32_t err_code_ = 0;
  Json::Value err_msg_;
};

}  // namespace UlvoDRCore
