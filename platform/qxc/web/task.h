// Running one web-API handler on behalf of the cluster modules.
//
// Thread safety: TaskHandler and PriorityPromoter keep no shared state and
// may run on any thread.
#pragma once

namespace ULVO {
class APIRequest;
class APIResponse;
}  // namespace ULVO

namespace UlvoQXC {

using TaskHandlerFn = void (*)(ULVO::APIRequest*, ULVO::APIResponse*);

// Runs `handler` with the request and the response. An exception escaping
// the handler (from a library it calls) is caught here, logged, and answered
// as error 100 with JSON null, so it never ends the worker. 0 when the
// handler ran and returned; -1 when handler, request or response is null
// (the response, when given, then gets error 100); -2 after an exception.
int TaskHandler(TaskHandlerFn handler, ULVO::APIRequest* request, ULVO::APIResponse* response);

namespace Utils {

// A scope object placed around a handler run. It changes nothing on this
// system (requests all run at the worker's own scheduling priority); it
// exists so that callers keep the scope where a priority change belongs.
class PriorityPromoter {
 public:
  PriorityPromoter();
  ~PriorityPromoter();
  PriorityPromoter(const PriorityPromoter&) = delete;
  PriorityPromoter& operator=(const PriorityPromoter&) = delete;
};

}  // namespace Utils
}  // namespace UlvoQXC
