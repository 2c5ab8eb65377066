// Built only together with the DR core library (request and answer types).
#if __has_include("drcore/request.h")
#include "qxc/peer/poll.h"

#include <syslog.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "drcore/request.h"
#include "qxc/peer/sender.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/reason.h"

namespace UlvoQXC {
namespace Utils {
namespace {

constexpr int kFirstDelayMs = 100;
// Bound of one status read.
constexpr int kStatusTimeoutSec = 30;
// Code of a failed task whose status names none.
constexpr int kTaskFailedNoCode = 100;

}  // namespace

int PollTaskErrHandler(int code) { return code; }

int PollTaskNoOp(Json::Value& /*status*/) { return 0; }

int PollTaskWait(const std::string& host, const std::string& task_id, Json::Value* result,
                 int poll_sec, const PollProgressFn& progress, const PollErrorFn& err) {
  auto map_error = [&](int code) { return err ? err(code) : code; };
  if (task_id.empty()) {
    int mapped = map_error(kSenderBadRequest);
    return mapped != 0 ? mapped : kSenderBadRequest;
  }
  Sender sender = host.empty() ? Sender::localhost() : Sender(host);
  UlvoDRCore::Request req;
  req.setAPI("ULVO.API.Task");
  req.setVersion(1);
  req.setMethod("status");
  req.addParam("task_id", task_id);
  req.setTimeout(kStatusTimeoutSec);

  const int max_delay_ms = std::max(1, poll_sec) * 1000;
  int delay_ms = kFirstDelayMs;
  Json::Value last;  // the last status data handed to progress
  while (true) {
    UlvoDRCore::Response r = sender.process(req);
    if (!r.isSuccess()) {
      // A status read that failed is a polling error, whatever its cause.
      int mapped = map_error(kPollReadFailed);
      if (mapped != 0) return mapped;
    } else {
      Json::Value st = r.getData();
      Json::Value data = st.isObject() ? st["data"] : Json::Value();
      bool finished = st.isObject() && st.get("finished", false).asBool();
      bool ok = st.isObject() && st.get("success", false).asBool();
      if (finished) {
        const Json::Value& e = st["error"];
        if (result) *result = ok || !data.isNull() || !e.isObject() ? data : e["errors"];
        if (ok) {
          if (data != last && progress) progress(data);
          return 0;
        }
        int code = e.isObject() && e["code"].isIntegral() ? e["code"].asInt() : kTaskFailedNoCode;
        if (code == 0) code = kTaskFailedNoCode;
        // The caller gets the code alone: the reason the host gave is logged
        // here, with the id of the status read that brought it.
        const Json::Value errors = e.isObject() ? e["errors"] : Json::Value();
        const std::string reason = e.isObject() && e["reason"].isString() ? e["reason"].asString()
                                   : errors.isObject() && errors["reason"].isString()
                                       ? errors["reason"].asString()
                                   : errors.isNull() ? ""
                                                     : talvenor::RedactedText(errors);
        if (e.isObject() && e["reason"].isString()) talvenor::NoteReason(reason);
        TV_LOG(LOG_ERR, "%s:%d Task [%s] on host [%s] failed: %d %s (request %s)", "poll.cc",
               __LINE__, talvenor::LogText(task_id, 128).c_str(),
               host.empty() ? "localhost" : talvenor::LogText(host, 64).c_str(), code,
               talvenor::LogText(reason, 512).c_str(), sender.requestId().c_str());
        int mapped = map_error(code);
        return mapped != 0 ? mapped : code;
      }
      if (ok && data != last) {
        last = data;
        Json::Value copy = data;
        // Any non-zero answer of the callback ends the wait, unchanged.
        if (progress) {
          int stop = progress(copy);
          if (stop != 0) return stop;
        }
        delay_ms = kFirstDelayMs;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    delay_ms = std::min(max_delay_ms, delay_ms * 2);
  }
}

}  // namespace Utils
}  // namespace UlvoQXC

#endif  // __has_include("drcore/request.h")
