#include "qxc/web/task.h"

#include <exception>

#include "talvenor/log.h"
#include "webapi/webapi.h"

namespace UlvoQXC {

int TaskHandler(TaskHandlerFn handler, ULVO::APIRequest* request, ULVO::APIResponse* response) {
  if (!handler || !request || !response) {
    talvenor::Log(LOG_ERR, "%s:%d No handler, request or response to run", __FILE__, __LINE__);
    if (response) response->SetError(ULVO::kErrNoOutcome, Json::Value());
    return -1;
  }
  try {
    handler(request, response);
  } catch (const std::exception& e) {
    talvenor::Log(LOG_ERR, "%s:%d Handler of [%s,%d,%s] failed: %s", __FILE__, __LINE__,
                  request->GetAPIClass().c_str(), request->GetAPIVersion(),
                  request->GetAPIMethod().c_str(), e.what());
    response->SetError(ULVO::kErrNoOutcome, Json::Value());
    return -2;
  } catch (...) {
    talvenor::Log(LOG_ERR, "%s:%d Handler of [%s,%d,%s] failed", __FILE__, __LINE__,
                  request->GetAPIClass().c_str(), request->GetAPIVersion(),
                  request->GetAPIMethod().c_str());
    response->SetError(ULVO::kErrNoOutcome, Json::Value());
    return -2;
  }
  return 0;
}

namespace Utils {

// Defined out of line so that a scope object alone on its line is not an
// unused variable to the compiler.
PriorityPromoter::PriorityPromoter() {}
PriorityPromoter::~PriorityPromoter() {}

}  // namespace Utils
}  // namespace UlvoQXC
