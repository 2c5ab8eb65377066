// A module loaded by the hosts of the cluster tests: trivial methods that
// show which host answered and as whom, a failure with a chosen code, a slow
// method, and a background task that publishes one status per step and
// moves on only when the test acknowledges the step (a file under the host
// root), so a poller sees every status without depending on timing.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "api_table.h"
#include "talvenor/hostroot.h"
#include "webapi/webapi.h"

namespace {

std::string HostId() {
  std::ifstream in(talvenor::RootPath("/etc/talvenor/host.conf"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("host_id=", 0) == 0) return line.substr(8);
  }
  return "";
}

bool IsTag(const std::string& s) {
  return !s.empty() && s.size() <= 32 &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c); });
}

void Echo(ULVO::APIRequest* rq, ULVO::APIResponse* rs) {
  Json::Value d(Json::objectValue);
  d["params"] = rq->GetParam("");
  d["host_id"] = HostId();
  d["user"] = rq->GetLoginUserName();
  d["admin"] = rq->IsAdmin();
  rs->SetSuccess(d);
}

void Fail(ULVO::APIRequest* rq, ULVO::APIResponse* rs) {
  auto code = rq->GetAndCheckInt("code", ULVO::PARAM_REQUIRED, [](const int& c) { return c > 0; });
  if (code.IsInvalid()) {
    rs->SetError(402);
    return;
  }
  Json::Value e(Json::objectValue);
  e["host_id"] = HostId();
  // The reason the caller asked for, when it named one.
  const Json::Value all = rq->GetParam("");
  if (all.isObject() && all["reason"].isString()) e["reason"] = all["reason"];
  rs->SetError(code.Get(), e);
}

void Sleep(ULVO::APIRequest* rq, ULVO::APIResponse* rs) {
  auto s = rq->GetAndCheckInt("seconds", ULVO::PARAM_REQUIRED,
                              [](const int& v) { return v >= 0 && v <= 30; });
  if (s.IsInvalid()) {
    rs->SetError(402);
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(s.Get()));
  rs->SetSuccess();
}

void StepsBody(ULVO::APIRequest* rq, ULVO::APIResponse* rs, int /*unused*/) {
  int steps = rq->GetAndCheckInt("steps").Get(1);
  int fail_code = rq->GetAndCheckInt("fail_code", ULVO::PARAM_OPTIONAL).Get(0);
  std::string tag = rq->GetAndCheckString("tag").Get("");
  for (int i = 1; i <= steps; ++i) {
    Json::Value st(Json::objectValue);
    st["step"] = i;
    st["of"] = steps;
    rs->SetSuccess(st);
    std::string ack = talvenor::RootPath("/tmp/ack-" + tag + "-" + std::to_string(i));
    // The test acknowledges each step; a test that went away leaves the
    // task to end on its own after a while.
    std::error_code ec;
    for (int waited = 0; waited < 6000 && !std::filesystem::exists(ack, ec); ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (fail_code > 0) {
    Json::Value e(Json::objectValue);
    e["step"] = steps;
    rs->SetError(fail_code, e);
    return;
  }
  Json::Value done(Json::objectValue);
  done["done"] = true;
  done["steps"] = steps;
  done["host_id"] = HostId();
  rs->SetSuccess(done);
}

void StepsStart(ULVO::APIRequest* rq, ULVO::APIResponse* rs) {
  auto steps = rq->GetAndCheckInt("steps", ULVO::PARAM_REQUIRED,
                                  [](const int& v) { return v >= 1 && v <= 20; });
  auto tag = rq->GetAndCheckString("tag", ULVO::PARAM_REQUIRED, IsTag);
  auto fail =
      rq->GetAndCheckInt("fail_code", ULVO::PARAM_OPTIONAL, [](const int& v) { return v >= 0; });
  if (steps.IsInvalid() || tag.IsInvalid() || fail.IsInvalid()) {
    rs->SetError(402);
    return;
  }
  ULVO::APIPolling task;
  task.SetRequest(rq);
  task.SetGroupAttr("admin");
  task.SetRemoveAttr(false);
  task.SetPrefixAttr("TVClusterTest");
  task.Start(rs, StepsBody, 0);
}

APITableEntry g_table[] = {
    {"ULVO.Test.Cluster", 1, "echo", Echo},   {"ULVO.Test.Cluster", 1, "fail", Fail},
    {"ULVO.Test.Cluster", 1, "sleep", Sleep}, {"ULVO.Test.Cluster", 1, "steps_start", StepsStart},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" APITableEntry* GetAPITable() { return g_table; }
