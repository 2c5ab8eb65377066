// Method tables of the modules loaded in this process, and the lookup that
// the worker and APIRunner::Exec use to find a handler.
//
// Thread safety: registration is meant for process start-up (a worker loads
// its modules before serving); lookups may run from any thread afterwards.
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "api_table.h"
#include "webapi/webapi.h"

namespace ULVO {

// Adds the rows of `table` up to (not including) the first row whose api is
// null. Earlier registrations win for a repeated (api, version, method).
// Returns the number of rows read.
int RegisterAPITable(const APITableEntry* table);

// dlopen()s a module, calls its GetAPITable and registers the table. False
// (with a reason in `error`) when the module cannot be loaded or exports no
// table. The module stays loaded for the life of the process.
bool LoadAPIModule(const std::string& path, std::string* error);

// The handler for (api, version, method), or nullptr. Exact, case-sensitive;
// when no row matches, the dispatcher of the module serving that API name
// (the handler its table's end row carries, if any) gets the request; an
// API name equal to a served one but for letter case goes to that
// dispatcher as well.
APIHandler FindAPIHandler(const std::string& api, int version, const std::string& method);

// Every registered (api, version, method), in registration order.
std::vector<std::tuple<std::string, int, std::string>> RegisteredAPIs();

// Decides whether a user name passed to APIRunner::Exec has administrator
// rights. The default reads the users file (<root>/etc/talvenor/users.json);
// "SYSTEM" (the system's own identity) always has them.
void SetAdminResolver(std::function<bool(const std::string&)> resolver);
bool IsAdminUser(const std::string& user);

// Runs one request through the registered handler and answers its envelope:
// 101 when no module serves it, 100 when the handler set no outcome or threw
// (an exception never leaves). Checks no right: the caller decided first
// (the front for the worker's requests, APIRunner::Exec for its calls).
Json::Value DispatchRequest(APIRequest* request, APIResponse* response);

}  // namespace ULVO
