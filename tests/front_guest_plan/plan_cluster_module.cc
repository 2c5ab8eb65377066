// A cluster-side "ULVO.QXC.GuestReplica" for the front's plan action tests:
// it answers the methods the front's plan actions send (delete, stop,
// switchover, failover, reprotect, the five checks, test_sync_stat and
// info) from knob files, records every call, and starts real tasks of the
// framework, so the front meets real hosts, HTTP, tasks and the store. It
// is loaded before the cluster module, whose rows for these methods it
// takes.
//
// Knobs, per host: <root>/tmp/front_plan/<method>.json, an object:
//   "code": N       answer error N at once;
//   "no_task": true answer success without a task id;
//   "task_code": N  the task fails with N;
//   "delay_ms": N   the task runs N ms before it ends (progress on the way);
//   "data": V       the answer's data (checks, test_sync_stat), or the
//                   task's final data;
//   "status": N     (info) the "plan_info" "status" of every report.
// Without a knob a task method's task succeeds with null data, a check
// answers success with null data, info reports each plan from its record.
// Every call appends {"method","params"} as one line to
// <root>/tmp/front_plan/calls.log.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "api_table.h"
#include "qxc/store/dashboard.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "webapi/webapi.h"

namespace {

namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;
using ULVO::APIRequest;
using ULVO::APIResponse;

std::string Dir() { return talvenor::RootPath("/tmp/front_plan"); }

Json::Value Knob(const std::string& method) {
  std::ifstream in(Dir() + "/" + method + ".json");
  if (!in) return Json::Value(Json::objectValue);
  std::stringstream ss;
  ss << in.rdbuf();
  Json::Value v;
  if (!talvenor::JsonParse(ss.str(), &v) || !v.isObject()) return Json::Value(Json::objectValue);
  return v;
}

void Record(const APIRequest* rq) {
  Json::Value line(Json::objectValue);
  line["method"] = rq->GetAPIMethod();
  line["params"] = rq->GetParam("", Json::Value());
  const std::string text = talvenor::JsonToString(line) + "\n";
  int fd = ::open((Dir() + "/calls.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t n = ::write(fd, text.data(), text.size());
  (void)n;
  ::close(fd);
}

void TaskBody(APIRequest* rq, APIResponse* rs, void*) {
  const Json::Value knob = Knob(rq->GetAPIMethod());
  const int delay = knob.get("delay_ms", 0).asInt();
  if (delay > 0) {
    Json::Value progress(Json::objectValue);
    progress["progress"] = 50;
    rs->SetSuccess(progress);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  if (knob.isMember("task_code")) return rs->SetError(knob["task_code"].asInt(), Json::Value());
  rs->SetSuccess(knob.get("data", Json::Value()));
}

void TaskMethod(APIRequest* rq, APIResponse* rs) {
  Record(rq);
  const Json::Value knob = Knob(rq->GetAPIMethod());
  if (knob.isMember("code")) return rs->SetError(knob["code"].asInt(), Json::Value());
  if (knob.get("no_task", false).asBool()) return rs->SetSuccess(Json::Value());
  ULVO::APIPolling polling;
  polling.SetRequest(rq);
  polling.SetGroupAttr("admin");
  polling.SetRemoveAttr(false);
  polling.SetPrefixAttr("QXCGuestReplica");
  polling.Start(rs, TaskBody, nullptr);
}

void Answered(APIRequest* rq, APIResponse* rs) {
  Record(rq);
  const Json::Value knob = Knob(rq->GetAPIMethod());
  if (knob.isMember("code")) return rs->SetError(knob["code"].asInt(), Json::Value());
  rs->SetSuccess(knob.get("data", Json::Value()));
}

void Info(APIRequest* rq, APIResponse* rs) {
  Record(rq);
  const Json::Value knob = Knob("info");
  if (knob.isMember("code")) return rs->SetError(knob["code"].asInt(), Json::Value());
  Json::Value out(Json::objectValue);
  for (const Json::Value& id : rq->GetParam("protect_ids", Json::Value(Json::arrayValue))) {
    Json::Value plan;
    if (!id.isString() ||
        DB::Dashboard(DB::DashCate::GuestReplica, id.asString()).Get(plan, K::object) != 0 ||
        !plan.isObject())
      continue;
    Json::Value report(Json::objectValue);
    report["guest_id"] = plan[K::guest_id];
    report["plan_info"]["status"] = knob.get("status", plan[K::status].asInt()).asInt();
    if (plan.isMember(K::dr_repo_id)) report[K::dr_repo_id] = plan[K::dr_repo_id];
    out[id.asString()] = report;
  }
  rs->SetSuccess(out);
}

APITableEntry gTable[] = {
    {"ULVO.QXC.GuestReplica", 1, "delete", TaskMethod},
    {"ULVO.QXC.GuestReplica", 1, "stop", TaskMethod},
    {"ULVO.QXC.GuestReplica", 1, "switchover", TaskMethod},
    {"ULVO.QXC.GuestReplica", 1, "failover", TaskMethod},
    {"ULVO.QXC.GuestReplica", 1, "reprotect", TaskMethod},
    {"ULVO.QXC.GuestReplica", 1, "can_sync", Answered},
    {"ULVO.QXC.GuestReplica", 1, "can_delete", Answered},
    {"ULVO.QXC.GuestReplica", 1, "can_switchover", Answered},
    {"ULVO.QXC.GuestReplica", 1, "can_failover", Answered},
    {"ULVO.QXC.GuestReplica", 1, "can_reprotect", Answered},
    {"ULVO.QXC.GuestReplica", 1, "test_sync_stat", Answered},
    {"ULVO.QXC.GuestReplica", 1, "info", Info},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" APITableEntry* GetAPITable() { return gTable; }
