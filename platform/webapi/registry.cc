#include "webapi/registry.h"

#include <dlfcn.h>
#include <strings.h>
#include <syslog.h>

#include <cctype>
#include <map>
#include <mutex>

#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"
#include "talvenor/reason.h"
#include "webapi/authz.h"
#include "webapi/error_words.h"

namespace ULVO {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::tuple<std::string, int, std::string>, APIHandler> handlers;
  std::vector<std::tuple<std::string, int, std::string>> order;
  // API name -> the dispatcher of the module serving it: a table whose end
  // row carries a handler names in it the function that routes the whole
  // of its APIs. Requests for such an API that match no row go to it, so
  // the module answers them with its own "no such method" error.
  std::map<std::string, APIHandler> dispatchers;
  std::function<bool(const std::string&)> admin_resolver;
};

Registry& Reg() {
  static Registry* r = new Registry();
  return *r;
}

bool DefaultIsAdmin(const std::string& user) {
  if (user == "SYSTEM") return true;
  if (user.empty()) return false;
  Json::Value users;
  {
    talvenor::ScopedRootIds root;
    if (!talvenor::JsonFromFile(talvenor::RootPath("/etc/talvenor/users.json"), &users))
      return false;
  }
  return users.isObject() && users[user].isObject() && users[user]["admin"].isBool() &&
         users[user]["admin"].asBool();
}

}  // namespace

int RegisterAPITable(const APITableEntry* table) {
  if (!table) return 0;
  Registry& r = Reg();
  std::lock_guard<std::mutex> lk(r.mu);
  const APITableEntry* end = table;
  while (end->api != nullptr) ++end;
  int n = 0;
  for (const APITableEntry* row = table; row->api != nullptr; ++row, ++n) {
    if (!row->method) continue;
    auto key = std::make_tuple(std::string(row->api), static_cast<int>(row->version),
                               std::string(row->method));
    if (r.handlers.emplace(key, row->handler).second) r.order.push_back(key);
    if (end->handler != nullptr) r.dispatchers.emplace(row->api, end->handler);
  }
  return n;
}

bool LoadAPIModule(const std::string& path, std::string* error) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    if (error) *error = e ? e : "dlopen failed";
    return false;
  }
  auto fn = reinterpret_cast<GetAPITableFn>(dlsym(h, "GetAPITable"));
  if (!fn) {
    if (error) *error = "no GetAPITable in " + path;
    return false;
  }
  RegisterAPITable(fn());
  return true;
}

APIHandler FindAPIHandler(const std::string& api, int version, const std::string& method) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lk(r.mu);
  auto it = r.handlers.find(std::make_tuple(api, version, method));
  if (it != r.handlers.end()) return it->second;
  auto d = r.dispatchers.find(api);
  if (d != r.dispatchers.end()) return d->second;
  // A name that differs from a served one only in letter case goes to that
  // module's dispatcher too, which answers it as a method it does not have.
  for (const auto& [name, handler] : r.dispatchers)
    if (strcasecmp(name.c_str(), api.c_str()) == 0) return handler;
  return nullptr;
}

std::vector<std::tuple<std::string, int, std::string>> RegisteredAPIs() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lk(r.mu);
  return r.order;
}

void SetAdminResolver(std::function<bool(const std::string&)> resolver) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> lk(r.mu);
  r.admin_resolver = std::move(resolver);
}

bool IsAdminUser(const std::string& user) {
  std::function<bool(const std::string&)> fn;
  {
    Registry& r = Reg();
    std::lock_guard<std::mutex> lk(r.mu);
    fn = r.admin_resolver;
  }
  return fn ? fn(user) : DefaultIsAdmin(user);
}

namespace {

// A failure about the parameters (its words say so) names those the typed
// getters refused. The names are the handler's own, never the caller's.
std::string WithRefusedParams(const APIRequest& request, std::string words) {
  const std::vector<std::string>& refused = request.RefusedParams();
  if (refused.empty()) return words;
  std::string lower = words;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("parameter") == std::string::npos) return words;
  std::string tail = " (";
  for (size_t i = 0; i < refused.size(); ++i) tail.append(i ? "; " : "").append(refused[i]);
  tail.append(")");
  if (tail.size() > talvenor::kMaxReason / 2) tail.resize(talvenor::kMaxReason / 2);
  // A long request shown in the words gives way to the names.
  if (words.size() + tail.size() > talvenor::kMaxReason) {
    words.resize(talvenor::kMaxReason - tail.size() - 3);
    words.append("...");
  }
  return words.append(tail);
}

}  // namespace

Json::Value DispatchRequest(APIRequest* request, APIResponse* response) {
  APIHandler h =
      FindAPIHandler(request->GetAPIClass(), request->GetAPIVersion(), request->GetAPIMethod());
  if (!h) {
    response->SetError(101, Json::Value());
    return response->ToEnvelope();
  }
  // What the layers say while the handler runs is the failure's reason.
  talvenor::ReasonScope why;
  try {
    h(request, response);
  } catch (const std::exception& e) {
    talvenor::Log(LOG_ERR, "%s:%d handler of %s/%d/%s threw: %s", "registry.cc", __LINE__,
                  talvenor::LogText(request->GetAPIClass()).c_str(), request->GetAPIVersion(),
                  talvenor::LogText(request->GetAPIMethod()).c_str(),
                  talvenor::LogText(e.what()).c_str());
    response->SetError(kErrNoOutcome, "handler failed");
  } catch (...) {
    talvenor::Log(LOG_ERR, "%s:%d handler of %s/%d/%s threw", "registry.cc", __LINE__,
                  talvenor::LogText(request->GetAPIClass()).c_str(), request->GetAPIVersion(),
                  talvenor::LogText(request->GetAPIMethod()).c_str());
    response->SetError(kErrNoOutcome, "handler failed");
  }
  Json::Value out = response->ToEnvelope();
  if (response->IsSuccess()) {
    why.Forget();
  } else {
    // The failing layer's first error line, else the reason the handler put
    // in its errors, else words for the code.
    std::string words = talvenor::CurrentReason();
    const Json::Value& errs = out["error"]["errors"];
    if (words.empty() && errs.isObject() && errs["reason"].isString())
      words = errs["reason"].asString();
    out["error"]["reason"] = WithRefusedParams(
        *request,
        !words.empty() ? words : ErrorWords(request->GetAPIClass(), out["error"]["code"].asInt()));
  }
  return out;
}

namespace {

// One in-process call, past the same checks as a direct call.
bool RunChecked(Json::Value& out, APIRequest* request) {
  int code = AuthorizeCall(request->GetAPIClass(), request->GetLoginUserName(), request->IsAdmin());
  if (code != 0) {
    APIResponse denied;
    denied.SetError(code, Json::Value());
    out = denied.ToEnvelope();
    return false;
  }
  if (request->GetAPIClass() == "ULVO.API.Task") {
    out = TaskApiCall(request->GetAPIVersion(), request->GetAPIMethod(), request->GetParam(""),
                      request->GetLoginUserName(), request->IsAdmin());
    return out["success"].isBool() && out["success"].asBool();
  }
  APIResponse response;
  out = DispatchRequest(request, &response);
  return response.IsSuccess();
}

}  // namespace

bool APIRunner::Exec(Json::Value& out, const std::string& api, int version,
                     const std::string& method, const Json::Value& params,
                     const std::string& user) {
  APIRequest request(api, version, method,
                     params.isObject() ? params : Json::Value(Json::objectValue));
  request.SetUser(user, IsAdminUser(user));
  return RunChecked(out, &request);
}

bool APIRunner::Exec(Json::Value& out, const std::string& api, int version,
                     const std::string& method, const Json::Value& params,
                     const APIRequest& caller) {
  APIRequest request(api, version, method,
                     params.isObject() ? params : Json::Value(Json::objectValue));
  request.SetUser(caller.GetLoginUserName(), caller.IsAdmin());
  for (const auto& [k, v] : caller.GetEnvAll()) request.SetEnv(k, v);
  return RunChecked(out, &request);
}

}  // namespace ULVO
