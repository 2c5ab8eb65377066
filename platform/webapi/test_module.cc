// A module for the framework's own tests: trivial, faulty and long-running
// methods of the API "ULVO.Test" and one administrators-only API.

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "api_table.h"
#include "grant_privileges.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "webapi/session.h"
#include "webapi/webapi.h"

namespace {

using ULVO::APIRequest;
using ULVO::APIResponse;

void Echo(APIRequest* rq, APIResponse* rs) {
  Json::Value d(Json::objectValue);
  d["params"] = rq->GetParam("");
  d["user"] = rq->GetLoginUserName();
  d["is_admin"] = rq->IsAdmin();
  d["remote_addr"] = rq->GetEnv("REMOTE_ADDR");
  d["remote_port"] = rq->GetEnv("REMOTE_PORT");
  d["content_length"] = rq->GetEnv("CONTENT_LENGTH");
  d["euid"] = static_cast<int>(geteuid());
  d["ruid"] = static_cast<int>(getuid());
  d["pid"] = static_cast<int>(getpid());
  rs->SetSuccess(d);
}

void Nothing(APIRequest*, APIResponse*) {}

void Throw(APIRequest*, APIResponse*) { throw std::runtime_error("boom"); }

void Crash(APIRequest*, APIResponse* rs) {
  rs->SetSuccess("never sent");
  raise(SIGKILL);
}

// Gives up root for good while its ids are raised: the effective user stays
// at 1 (not the worker user), and nothing can bring the worker's ids back.
void LoseRoot(APIRequest*, APIResponse* rs) {
  UlvoQXC::Utils::GrantPrivileges([] { return setresuid(1, 1, 1); });
  Json::Value d(Json::objectValue);
  d["euid"] = static_cast<int>(geteuid());
  d["pid"] = static_cast<int>(getpid());
  rs->SetSuccess(d);
}

void Privileged(APIRequest*, APIResponse* rs) {
  Json::Value d(Json::objectValue);
  d["inside"] = static_cast<int>(UlvoQXC::Utils::GrantPrivileges([] { return geteuid(); }));
  d["after"] = static_cast<int>(geteuid());
  rs->SetSuccess(d);
}

bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Publishes steps 1..n, each after the file <dir>/go<i> appears, then the
// final result after <dir>/go<n+1>.
void ProgressBody(APIRequest* rq, APIResponse* rs, int n) {
  std::string dir = rq->GetParam("dir").asString();
  for (int i = 1; i <= n; ++i) {
    for (int t = 0; t < 600 && !Exists(dir + "/go" + std::to_string(i)); ++t)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Json::Value d(Json::objectValue);
    d["step"] = i;
    rs->SetSuccess(d);
  }
  for (int t = 0; t < 600 && !Exists(dir + "/go" + std::to_string(n + 1)); ++t)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Json::Value d(Json::objectValue);
  d["step"] = "done";
  rs->SetSuccess(d);
}

void Progress(APIRequest* rq, APIResponse* rs) {
  ULVO::APIPolling task;
  task.SetRequest(rq);
  task.SetGroupAttr("admin");
  task.SetRemoveAttr(false);
  task.SetPrefixAttr("test_progress");
  task.Start(rs, ProgressBody, 3);
}

// Runs until stopped, with a child process in its group.
void LongBody(APIRequest*, APIResponse* rs, void*) {
  pid_t child = fork();
  if (child == 0) {
    while (true) pause();
  }
  Json::Value d(Json::objectValue);
  d["child"] = static_cast<int>(child);
  d["self"] = static_cast<int>(getpid());
  rs->SetSuccess(d);
  while (true) pause();
}

void Long(APIRequest* rq, APIResponse* rs) {
  ULVO::APIPolling task;
  task.SetRequest(rq);
  task.SetRemoveAttr(false);
  task.SetPrefixAttr("test_long");
  task.Start(rs, LongBody, nullptr);
}

void SilentTask(APIRequest* rq, APIResponse* rs) {
  ULVO::APIPolling task;
  task.SetRequest(rq);
  task.SetRemoveAttr(true);
  task.StartTask(rs, [](APIRequest*, APIResponse*) {});
}

void Upload(APIRequest* rq, APIResponse* rs) {
  ULVO::APIUpload up(rq);
  Json::Value fields(Json::objectValue), file(Json::objectValue);
  int a = up.GetUploadParam(fields);
  int b = up.GetUploadFile(file);
  if (a != 1 || b != 1) {
    rs->SetError(a != 1 ? a : b, Json::Value());
    return;
  }
  std::ifstream in(file["path"].asString(), std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json::Value d(Json::objectValue);
  d["fields"] = fields;
  d["file"] = file;
  d["content"] = content;
  d["content_length"] = rq->GetEnv("CONTENT_LENGTH");
  rs->SetSuccess(d);
}

// Answers at once, without taking the file: where it is being received and
// how much of it is there.
void UploadPeek(APIRequest* rq, APIResponse* rs) {
  ULVO::APIUpload up(rq);
  Json::Value fields(Json::objectValue);
  up.GetUploadParam(fields);
  std::string receiving = up.ReceivingFile();
  struct stat st;
  Json::Value d(Json::objectValue);
  d["receiving"] = receiving;
  d["size_now"] = ::stat(receiving.c_str(), &st) == 0 ? static_cast<Json::Int64>(st.st_size) : -1;
  d["fields"] = fields;
  rs->SetSuccess(d);
}

void Download(APIRequest* rq, APIResponse* rs) {
  std::string path = "/tmp/webapi_download_" + std::to_string(getpid());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << rq->GetParam("text").asString();
  }
  ULVO::APIDownload dl(rs);
  rs->SetEnableOutput(false);
  dl.SetHeader("content-disposition", "attachment; filename=log.sql");
  dl.SetXSendFileDisabled();
  bool ok = dl.Output(path);
  ::unlink(path.c_str());
  if (!ok) rs->SetError(117, "cannot open");
}

void Exec(APIRequest* rq, APIResponse* rs) {
  Json::Value out;
  bool ok = ULVO::APIRunner::Exec(out, "ULVO.Test", 1, rq->GetParam("target").asString(),
                                  rq->GetParam("args"), "SYSTEM");
  Json::Value d(Json::objectValue);
  d["ok"] = ok;
  d["out"] = out;
  rs->SetSuccess(d);
}

// Leaves a forked child running past the request, then dies: the front must
// still see the worker's end.
void ForkAndCrash(APIRequest*, APIResponse*) {
  pid_t child = fork();
  if (child == 0) {
    sleep(30);
    _exit(0);
  }
  raise(SIGKILL);
}

void AdminPing(APIRequest* rq, APIResponse* rs) { rs->SetSuccess(rq->GetLoginUserName()); }

// Fails as a layer below would: an error line first, then a bare code.
void FailLogged(APIRequest* rq, APIResponse* rs) {
  talvenor::Log(LOG_WARNING, "%s:%d not the reason", "test_module.cc", __LINE__);
  talvenor::Log(LOG_ERR, "%s:%d %s", "test_module.cc", __LINE__,
                rq->GetParam("why", "Guest state not allowed").asCString());
  talvenor::Log(LOG_ERR, "%s:%d Failed to power on", "test_module.cc", __LINE__);
  rs->SetError(904, Json::Value());
}

// Typed getters as handlers use them: "name" (a non-empty text), "count"
// (an integer) and the optional "flag" (a boolean), with "id" probed as an
// integer and read as a text when it is none. Bad parameters answer 402 as
// handlers do; good ones fail for a reason of their own.
void Typed(APIRequest* rq, APIResponse* rs) {
  auto name = rq->GetAndCheckString("name", ULVO::PARAM_REQUIRED,
                                    [](const std::string& s) { return !s.empty(); });
  auto count = rq->GetAndCheckInt("count");
  auto flag = rq->GetAndCheckBool("flag", ULVO::PARAM_OPTIONAL);
  if (rq->GetAndCheckInt("id", ULVO::PARAM_OPTIONAL).IsInvalid())
    rq->GetAndCheckString("id", ULVO::PARAM_OPTIONAL);
  if (name.IsInvalid() || count.IsInvalid() || flag.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: [%s]", "test_module.cc", __LINE__,
                  talvenor::LogText(talvenor::JsonToString(rq->GetParam(""))).c_str());
    rs->SetError(402, Json::Value());
    return;
  }
  FailLogged(rq, rs);
}

// A task that fails the same way after a progress step.
void FailTask(APIRequest* rq, APIResponse* rs) {
  talvenor::Log(LOG_ERR, "%s:%d the launcher's own line", "test_module.cc", __LINE__);
  ULVO::APIPolling task;
  task.SetRequest(rq);
  task.SetRemoveAttr(false);
  task.StartTask(rs, [](APIRequest* r, APIResponse* t) {
    t->SetSuccess(Json::Value("step"));
    FailLogged(r, t);
  });
}

// Grants a session for {user, tag, ttl} and answers {"sid"}, or the framework's code.
void GrantSession(APIRequest* rq, APIResponse* rs) {
  std::string sid;
  int rc = ULVO::APISession::Grant(rq->GetParam("user").asString(), rq->GetParam("tag").asString(),
                                   rq->GetParam("ttl", 0).asInt64(), &sid);
  if (rc != 0) {
    rs->SetError(rc);
    return;
  }
  Json::Value d(Json::objectValue);
  d["sid"] = sid;
  rs->SetSuccess(d);
}

// Ends the session {sid}: {"ended": bool}.
void RevokeSession(APIRequest* rq, APIResponse* rs) {
  Json::Value d(Json::objectValue);
  d["ended"] = ULVO::APISession::Revoke(rq->GetParam("sid").asString());
  rs->SetSuccess(d);
}

// A background task may not grant: it has no front to ask.
void GrantInTaskBody(APIRequest*, APIResponse* rs) {
  std::string sid;
  rs->SetSuccess(ULVO::APISession::Grant("admin", "", 60, &sid));
}

void GrantInTask(APIRequest* rq, APIResponse* rs) {
  ULVO::APIPolling task;
  task.SetRequest(rq);
  task.SetRemoveAttr(false);
  task.StartTask(rs, GrantInTaskBody);
}

APITableEntry gTable[] = {
    {"ULVO.Test", 1, "echo", Echo},
    {"ULVO.Test", 1, "nothing", Nothing},
    {"ULVO.Test", 1, "throw", Throw},
    {"ULVO.Test", 1, "crash", Crash},
    {"ULVO.Test", 1, "fork_and_crash", ForkAndCrash},
    {"ULVO.Test", 1, "privileged", Privileged},
    {"ULVO.Test", 1, "lose_root", LoseRoot},
    {"ULVO.Test", 1, "progress", Progress},
    {"ULVO.Test", 1, "long", Long},
    {"ULVO.Test", 1, "silent_task", SilentTask},
    {"ULVO.Test", 1, "upload", Upload},
    {"ULVO.Test", 1, "upload_peek", UploadPeek},
    {"ULVO.Test", 1, "download", Download},
    {"ULVO.Test", 1, "exec", Exec},
    {"ULVO.Test", 1, "grant_session", GrantSession},
    {"ULVO.Test", 1, "revoke_session", RevokeSession},
    {"ULVO.Test", 1, "grant_in_task", GrantInTask},
    {"ULVO.Test", 1, "fail_logged", FailLogged},
    {"ULVO.Test", 1, "typed", Typed},
    {"ULVO.Test", 1, "fail_task", FailTask},
    {"ULVO.Test", 2, "echo", Echo},
    {"ULVO.QXC.TestOnly", 1, "ping", AdminPing},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" APITableEntry* GetAPITable() { return gTable; }
