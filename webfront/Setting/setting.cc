/*
 * Serves the web calls for cluster settings, column layouts, notification settings, the user level
 * and the package list. The General and UI handlers share one settings record and reach it only
 * through ReadConf and WriteConf, which also set the error answer. The Notify handlers use a
 * record of their own, or call the notify service on this host or on all hosts. Setters check
 * their parameters first, so a refused request writes nothing. Nothing is kept between calls.
 */
#include "Setting/setting.h"

#include <syslog.h>

#include "Utils/front_core.h"
#include "Utils/road.h"
#include "qxc/store/dashboard.h"
#include "qxc/web/front_support.h"
#include "qxc/web/mail.h"
#include "qxc/peer/sender.h"
#include "qxc/store/validators.h"
#include "talvenor/log.h"

namespace TalvenorWebAPI {
namespace {

namespace DB = UlvoQXC::DB;
using ULVO::APIRequest;
using ULVO::APIResponse;

constexpr char kFile[] = "Setting/setting.cc";
constexpr int kErrStore = 403;

// The settings record, or 403 with its log line.
bool ReadConf(Json::Value& conf, APIResponse* response) {
  // On false the error answer is already set, so a caller must return at once and not answer
  // again.
  if (UlvoQXC::ClConfGet(conf) == 0) return true;
  talvenor::Log(LOG_ERR, "%s:%d Failed to get Setting/object", kFile, __LINE__);
  response->SetError(kErrStore, Json::Value());
  return false;
}

// Sets the answer for both outcomes, so it has to be the last step of a handler. `members` holds
// just the values to change, under their record keys.
void WriteConf(const Json::Value& members, APIResponse* response) {
  if (UlvoQXC::ClConfSet(members) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to modify cluster setting.", kFile, __LINE__);
    response->SetError(kErrStore, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

// The record member of a column page ("" when none).
const char* ColumnKey(const std::string& page) {
  // Names match exactly and by case: "VM" is known, "vm" gives "". Callers test the first
  // character for the end of the string to tell an unknown page. A page added here also has to go
  // into the list in GetColumn, which names the pages again.
  if (page == "VM") return DB::_k::ui_vm_columns;
  if (page == "Plan") return DB::_k::ui_plan_columns;
  if (page == "Host") return DB::_k::ui_host_columns;
  return "";
}

}  // namespace

void SettingAPI::General::Get(APIRequest*, APIResponse* response) {
  Json::Value conf;
  if (ReadConf(conf, response)) response->SetSuccess(conf);
}

void SettingAPI::General::Set(APIRequest* request, APIResponse* response) {
  auto auto_sel = request->GetAndCheckBool("auto_sel_host", ULVO::PARAM_OPTIONAL);
  auto beta = request->GetAndCheckBool("show_beta_program", ULVO::PARAM_OPTIONAL);
  auto layout = request->GetAndCheckString("kb_layout", ULVO::PARAM_OPTIONAL);
  // A flag of the wrong type is refused too, so nothing but a boolean is
  // ever stored under it.
  if (auto_sel.IsInvalid() || beta.IsInvalid() || layout.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  // Built as an object from the start, so a request that names no setting passes {} on instead of
  // null. A request with just kb_layout passes an object with that one member.
  Json::Value members(Json::objectValue);
  if (auto_sel.IsSet()) members[DB::_k::auto_sel_host] = auto_sel.Get();
  if (beta.IsSet()) members[DB::_k::show_beta_program] = beta.Get();
  if (layout.IsSet()) members[DB::_k::kb_layout] = layout.Get();
  WriteConf(members, response);
}

void SettingAPI::UI::GetColumn(APIRequest* request, APIResponse* response) {
  auto page = request->GetAndCheckString("page_name", ULVO::PARAM_OPTIONAL);
  if (page.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  Json::Value conf;
  if (!ReadConf(conf, response)) return;
  // A column never stored is answered as "" instead of null. Asking isMember first also matters
  // because indexing a non-const Json::Value adds the missing key.
  auto column = [&](const char* key) {
    return conf.isMember(key) ? conf[key] : Json::Value("");
  };
  Json::Value data(Json::objectValue);
  const std::string name = page.Get("");
  // "Plan" answers one member, {"Plan": ...}. A missing name and an unknown one such as "Disk"
  // both take the other branch and answer all three pages.
  if (*ColumnKey(name) != '\0') {
    data[name] = column(ColumnKey(name));
  } else {
    for (const char* p : {"VM", "Plan", "Host"}) data[p] = column(ColumnKey(p));
  }
  response->SetSuccess(data);
}

void SettingAPI::UI::SetColumn(APIRequest* request, APIResponse* response) {
  auto page = request->GetAndCheckString("page_name", ULVO::PARAM_REQUIRED,
                                         UlvoQXC::Utils::IsNotEmpty);
  auto columns = request->GetAndCheckArray("columns", ULVO::PARAM_REQUIRED,
                                           UlvoQXC::Utils::IsJsonStringArray);
  // An unknown page is refused here, unlike in GetColumn, because its key would be "" and the
  // columns would be stored under an empty name. The name is read only after it has passed its own
  // check.
  if (page.IsInvalid() || columns.IsInvalid() || *ColumnKey(page.Get()) == '\0') {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  Json::Value members(Json::objectValue);
  members[ColumnKey(page.Get())] = columns.Get();
  WriteConf(members, response);
}

void SettingAPI::Notify::Get(APIRequest*, APIResponse* response) {
  Json::Value settings;
  if (UlvoQXC::NotifySettingGet(settings) != 0) {
    response->SetError(kErrStore, Json::Value());
    return;
  }
  response->SetSuccess(settings);
}

void SettingAPI::Notify::Set(APIRequest* request, APIResponse* response) {
  // The parameters are named by the store's own key constants, so changing a constant changes the
  // web call too. There is no IsSet test as in General::Set: all three values are written
  // together.
  auto enable = request->GetAndCheckBool(DB::_k::enable_mail);
  auto recipients = request->GetAndCheckArray(DB::_k::mail_recipient, ULVO::PARAM_REQUIRED,
                                              UlvoQXC::Utils::IsJsonStringArray);
  auto prefix = request->GetAndCheckString(DB::_k::subject_prefix);
  if (enable.IsInvalid() || recipients.IsInvalid() || prefix.IsInvalid()) {
    response->SetError(kErrBadParam, Json::Value());
    return;
  }
  Json::Value members(Json::objectValue);
  members[DB::_k::enable_mail] = enable.Get();
  members[DB::_k::mail_recipient] = recipients.Get();
  members[DB::_k::subject_prefix] = prefix.Get();
  if (UlvoQXC::NotifySettingSet(members) != 0) {
    response->SetError(kErrStore, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

void SettingAPI::Notify::SendTestMail(APIRequest* request, APIResponse* response) {
  UlvoDRCore::Request rq = MakeRequest("ULVO.QXC.Notify", 1, "send_testmail");
  UlvoDRCore::Response reply = LocalCall(*request, rq);
  // Covers a call that never ran (code 100 from LocalCall) as well as one the service refused. The
  // client sees 413 in both cases; the reply itself goes to LogBadResponse.
  if (!reply.isSuccess()) {
    LogBadResponse(kFile, __LINE__, reply, rq);
    response->SetError(413, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

void SettingAPI::Notify::GetSMTPStatus(APIRequest*, APIResponse* response) {
  UlvoQXC::MultiSender sender = UlvoQXC::MultiSender::allHosts();
  UlvoQXC::MultiResponse replies =
      sender.process(MakeRequest("ULVO.QXC.Notify", 1, "get_smtp_setting"));
  Json::Value list(Json::arrayValue);
  // One entry is made for each host in the reply list, answered or not, so a silent host shows up
  // with alive false.
  for (const auto& host : replies.getHostList()) {
    UlvoDRCore::Response r = replies.getResponse(host);
    Json::Value e(Json::objectValue);
    std::string name;
    e["host_name"] = UlvoQXC::Utils::GetHostNameById(host, name) ? name : "";
    e["alive"] = r.isSuccess();
    // The two SMTP members exist only when alive is true, so a client has to read alive first. A
    // field that is not a string becomes "".
    if (r.isSuccess()) {
      Json::Value server = r.getDataField("server"), user = r.getDataField("user");
      e["smtp_server"] = server.isString() ? server.asString() : "";
      e["smtp_account"] = user.isString() ? user.asString() : "";
    }
    list.append(e);
  }
  Json::Value data(Json::objectValue);
  data["smtp_info_list"] = list;
  response->SetSuccess(data);
}

void UserAPI::GetLoginInfo(APIRequest* request, APIResponse* response) {
  // Administrators are turned away before the lookup; the level is answered for other users only.
  if (request->IsAdmin()) {
    response->SetError(1006, Json::Value());
    return;
  }
  int level = UlvoQXC::gaIsAdvancedUser(request->GetLoginUserName());
  // A negative level is a failed lookup. Of the rest only 1 means "advanced": 0 or 2 would both be
  // answered as "normal".
  if (level < 0) {
    response->SetError(405, Json::Value());
    return;
  }
  Json::Value data(Json::objectValue);
  data["level"] = level == 1 ? "advanced" : "normal";
  response->SetSuccess(data);
}

void PackageAPI::List(APIRequest*, APIResponse* response) {
  UlvoQXC::MultiSender sender = UlvoQXC::MultiSender::allHosts();
  UlvoQXC::MultiResponse replies =
      sender.process(MakeRequest("ULVO.Core.Package", 1, "list", Json::Value()));
  // A failure on some host is only logged here. The loop below still runs, so the hosts that did
  // answer keep their packages in the list.
  if (!replies.isSuccess()) replies.logBadResponse();
  Json::Value hosts(Json::arrayValue);
  for (const auto& host : replies.getHostList()) {
    UlvoDRCore::Response r = replies.getResponse(host);
    Json::Value e(Json::objectValue);
    e["host_id"] = host;
    // An entry holds either "packages" or "error", not both, so a client can tell a failed host by
    // the member that is present.
    if (r.isSuccess()) {
      e["packages"] = r.getDataField("packages");
    } else {
      e["error"] = r.getErrCode();
    }
    hosts.append(e);
  }
  Json::Value data(Json::objectValue);
  data["hosts"] = hosts;
  response->SetSuccess(data);
}

}  // namespace TalvenorWebAPI
