/*
 * Decides who may call an API or touch a task, and answers the task calls list, status, stop and
 * remove. AuthorizeCall judges by API name and administrator flag, returning 0 or an error code,
 * while MayAccessTask judges by the owner stored in a task's record. TaskApiCall reads a record,
 * applies that second check before showing or acting on it, and wraps the outcome in a success or
 * error envelope.
 */
#include "webapi/authz.h"

#include <signal.h>
#include <syslog.h>

#include "talvenor/log.h"
#include "talvenor/privileges.h"
#include "webapi/error_words.h"
#include "webapi/task_store.h"

namespace ULVO {
namespace {

Json::Value Ok(const Json::Value& data) {
  Json::Value v(Json::objectValue);
  v["success"] = true;
  v["data"] = data;
  return v;
}

Json::Value Err(int code, const Json::Value& errors = Json::Value()) {
  Json::Value v(Json::objectValue);
  v["success"] = false;
  v["error"]["code"] = code;
  v["error"]["errors"] = errors;
  // A text in errors doubles as the reason, then a "reason" string inside an object; otherwise, as
  // in Err(kErrPermissionDenied), ErrorWords supplies it from the code.
  v["error"]["reason"] = errors.isString()                                  ? errors.asString()
                         : errors.isObject() && errors["reason"].isString() ? errors["reason"]
                                                                            : ErrorWords("", code);
  return v;
}

bool AdminOnly(const std::string& api) {
  for (const char* p : {"ULVO.QXC", "ULVO.HVKDR", "ULVO.DR"}) {
    std::string s = p;
    // The added dot keeps the match on whole name parts: "ULVO.DR" and "ULVO.DR.Node" match,
    // "ULVO.DRX" does not.
    if (api == s || api.rfind(s + ".", 0) == 0) return true;
  }
  return false;
}

}  // namespace

int AuthorizeCall(const std::string& api, const std::string& user, bool is_admin) {
  if (is_admin || !AdminOnly(api)) return 0;
  talvenor::Log(LOG_WARNING, "%s:%d %s refused to user %s", "authz.cc", __LINE__,
                talvenor::LogText(api).c_str(), talvenor::LogText(user).c_str());
  return kErrPermissionDenied;
}

bool OpenToAnyone(const std::string& api, int version, const std::string& method) {
  return api == "ULVO.QXC.Cluster.Member" && version == 1 && method == "removal";
}

bool MayAccessTask(const Json::Value& record, const std::string& user, bool is_admin) {
  if (is_admin) return true;
  const Json::Value& owner = record.isObject() ? record["owner"] : Json::Value::nullSingleton();
  // A record with a missing, non-string or empty owner belongs to nobody, so even an empty user
  // name gets no match and only administrators reach it.
  return owner.isString() && !owner.asString().empty() && owner.asString() == user;
}

Json::Value TaskApiCall(int version, const std::string& method, const Json::Value& params,
                        const std::string& user, bool is_admin) {
  if (version != 1) return Err(kErrNoSuchMethod);
  // Records are root's (0600); a worker reads them with raised ids.
  talvenor::ScopedRootIds root;
  if (method == "list") {
    Json::Value tasks(Json::arrayValue);
    for (const auto& id : ListTaskIds()) {
      Json::Value rec;
      // Unreadable records and other users' tasks are skipped silently, so a user without tasks
      // gets an empty array, not an error.
      if (!ReadTaskRecord(id, &rec) || !rec.isObject() || !MayAccessTask(rec, user, is_admin))
        continue;
      Json::Value v = TaskStatusView(rec);
      v["owner"] = rec.get("owner", "");
      v["prefix"] = rec.get("prefix", "");
      v["created"] = rec.get("created", 0);
      tasks.append(v);
    }
    Json::Value data(Json::objectValue);
    data["tasks"] = tasks;
    return Ok(data);
  }
  if (method != "status" && method != "stop" && method != "remove") return Err(kErrNoSuchMethod);
  const Json::Value& idv = params.isObject() ? params["task_id"] : Json::Value::nullSingleton();
  if (!idv.isString() || !ValidTaskId(idv.asString()))
    return Err(kErrBadRequest, "task_id is required");
  std::string id = idv.asString();
  Json::Value rec;
  if (!ReadTaskRecord(id, &rec) || !rec.isObject()) return Err(kErrNoSuchTask, "no such task");
  if (!MayAccessTask(rec, user, is_admin)) {
    talvenor::Log(LOG_WARNING, "%s:%d task %s %s refused to user %s", "authz.cc", __LINE__,
                  id.c_str(), method.c_str(), talvenor::LogText(user).c_str());
    return Err(kErrPermissionDenied);
  }
  Json::Value view = TaskStatusView(rec);
  bool finished = rec["finished"].isBool() && rec["finished"].asBool();
  // The process is checked only while the record is unfinished, since the system may reuse a
  // finished task's pid.
  bool alive = !finished && TaskProcessAlive(rec);
  if (method == "status") {
    // The view was built beforehand, so the caller still gets the final status although the record
    // is now gone.
    if (view["finished"].asBool() && rec["remove"].isBool() && rec["remove"].asBool())
      RemoveTaskRecord(id);
    return Ok(view);
  }
  if (method == "stop") {
    bool stopped = false;
    if (alive) {
      pid_t pid = static_cast<pid_t>(rec["pid"].asInt());
      // A negative pid signals the whole process group; the single process is tried only if that
      // fails. True means a signal was sent, not that the task has ended.
      stopped = ::kill(-pid, SIGTERM) == 0 || ::kill(pid, SIGTERM) == 0;
      talvenor::Log(LOG_INFO, "%s:%d task %s stopped by %s", "authz.cc", __LINE__, id.c_str(),
                    talvenor::LogText(user).c_str());
    }
    Json::Value data(Json::objectValue);
    data["task_id"] = id;
    data["stopped"] = stopped;
    return Ok(data);
  }
  // A task that died without being marked finished is not alive, so it can still be removed.
  if (alive) return Err(kErrTaskRunning, "task is running; stop it first");
  RemoveTaskRecord(id);
  return Ok(Json::Value());
}

}  // namespace ULVO
