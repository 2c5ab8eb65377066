/*
 * Sends cluster notifications by mail or through the desktop tool, and answers requests about the
 * mail settings. Both message handlers read "msg" and "hash_param" with ReadMessage, then
 * JsonToHash turns the parameters into the string hash that the text templates are filled from.
 * Mail starts from the host's mail settings and puts the cluster's recipients and subject prefix
 * over them in memory, while the desktop path looks up a text in the host's language and runs an
 * external program. The hash and the mail structure are C allocations that the function which
 * obtained them must release on each way out.
 */
#include "Notify/notify.h"

#include <syslog.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "nxlib/nxlib.h"
#include "qxc/store/dashboard.h"
#include "qxc/web/mail.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"

namespace UlvoQXCWebAPI {
namespace {

constexpr const char* kSrc = "Notify/notify";
constexpr const char* kTextsDir = "/var/packages/Talvenor/target/ui/texts/";
constexpr const char* kNotifyTool = "/usr/ulvo/bin/ulvonxonotify";
namespace K = UlvoQXC::DB::_k;

// Copies the members of `obj` into `hash` (empty names skipped). 0 on
// success, 401 when a value cannot be stored.
int JsonToHash(const Json::Value& obj, PNXLIBC_SZHASH hash) {
  for (const std::string& name : obj.getMemberNames()) {
    if (name.empty()) continue;
    const Json::Value& v = obj[name];
    // Numbers, booleans and null have a text form, so 5 is stored as "5" and null as "". An array
    // or a filled object has none and asString() would throw on it, so it is stored as "" and the
    // name still exists in the hash.
    std::string text = v.isString() ? v.asString() : (v.isConvertibleTo(Json::stringValue) ? v.asString() : "");
    if (NXLIBCSzHashSetValue(hash, name.c_str(), text.c_str()) < 0) return 401;
  }
  return 0;
}

// The language of the texts: "maillang" of the host's info file when it is
// a plain language name, else "enu" ("def" also means "enu").
std::string MailLang() {
  // Eight bytes hold a name of up to seven characters and its terminator, which is ample for
  // three-letter names such as "enu".
  char buf[8] = {0};
  if (NXLIBCFileGetKeyValue(talvenor::RootPath("/etc/ulvoinfo.conf").c_str(), "maillang", buf, sizeof(buf), 0) <
      0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get maillang, use enu instead. ulvoerr=[0x%04X]", kSrc, __LINE__,
                  static_cast<unsigned>(NXLIBCErrGet()));
    return "enu";
  }
  std::string lang = buf;
  if (lang == "def") return "enu";
  return lang;  // the text lookup refuses anything but a plain name
}

// Runs the desktop notification tool for `tag`; 0 on success.
int SendNXO(const std::string& tag, const Json::Value& params) {
  PNXLIBC_SZHASH hash = NXLIBCSzHashAlloc(1024);
  if (!hash) {
    talvenor::Log(LOG_ERR, "%s:%d Fail to allocate hash structure. Out of memory.", kSrc, __LINE__);
    return 404;
  }
  if (JsonToHash(params, hash) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Fail to parse Json HashParam: %s", kSrc, __LINE__,
                  params.toStyledString().c_str());
    NXLIBCSzHashFree(hash);
    return 1402;
  }
  const std::string lang = MailLang();
  char text[1024] = {0};
  char* extra = nullptr;
  if (ULVOMailReadByTagAndConvertRealEx(lang.c_str(), tag.c_str(), text, sizeof(text), &extra, hash,
                                        talvenor::RootPath(kTextsDir).c_str()) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get mail content.", kSrc, __LINE__);
    // Without a text for the tag, the tag itself becomes the message, so the administrators are
    // still notified. It is cut to 1023 bytes to fit the buffer.
    std::snprintf(text, sizeof(text), "%s", tag.c_str());
  }
  // extra starts as null, and free() ignores null, so this line serves both the found and the
  // fallback case.
  free(extra);

  std::vector<std::string> args = {kNotifyTool, "-c", "ULVO.UDX.Talvenor.Application", "@administrators",
                                   "app:displayname", text};
  // The tool takes the values by position, so the loop stops at the first gap: with "%0", "%1" and
  // "%3" given, two values are passed and "%3" is dropped. Names after "%8" are not looked at.
  for (int i = 0; i <= 8; ++i) {
    std::string key(1, '%');
    key.append(std::to_string(i));
    if (!params.isMember(key)) break;
    args.push_back(params[key].isString() ? params[key].asString() : params[key].asString());
  }
  // argv only borrows the strings held in args, so args must not grow or change once this loop has
  // run. The null at the end marks where the argument list stops.
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const std::string tool = talvenor::RootPath(kNotifyTool);
  int rc = NXLIBCExecv(tool.c_str(), argv.data(), 1) < 0 ? -1 : 0;
  NXLIBCSzHashFree(hash);
  return rc;
}

// "msg" text and "hash_param" object; false (402 set) when either is bad.
bool ReadMessage(ULVO::APIRequest* request, ULVO::APIResponse* response, std::string* msg, Json::Value* params) {
  // Both values are checked before either output is written, so on false the caller's msg and
  // params are untouched and it only has to return.
  auto m = request->GetAndCheckString("msg");
  auto p = request->GetAndCheckObject("hash_param");
  if (m.IsInvalid() || p.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", kSrc, __LINE__,
                  request->GetParam("").toStyledString().c_str());
    response->SetError(402, Json::Value());
    return false;
  }
  *msg = m.Get();
  *params = p.Get();
  return true;
}

}  // namespace

void NotifyAPI::SendMailNotification(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  std::string msg;
  Json::Value params;
  if (!ReadMessage(request, response, &msg, &params)) return;
  PULVOMAIL mail = nullptr;
  Json::Value settings;
  if (ULVOMailGet(&mail) != 0 || UlvoQXC::NotifySettingGet(settings) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get cluster E-mail settings", kSrc, __LINE__);
    response->SetError(1401, Json::Value());
    ULVOMailFree(mail);
    return;
  }
  // Disabled cluster mail is a success, not an error: the caller's message is dropped and nothing
  // is sent.
  if (!settings[K::enable_mail].asBool()) {
    ULVOMailFree(mail);
    response->SetSuccess(Json::Value());
    return;
  }
  // Anything but a string counts as empty, and longer text is cut to its first 255 bytes.
  auto cut = [](const Json::Value& v) {
    std::string s = v.isString() ? v.asString() : "";
    return s.substr(0, 255);
  };
  const Json::Value& to = settings[K::mail_recipient];
  // Only the first two cluster recipients are used. With one entry, get(1u, "") yields "", which
  // replaces the host's own second recipient, so that address does not receive cluster mail.
  ULVOMailSetText(&mail->recipient1, cut(to.isArray() ? to.get(0u, "") : Json::Value("")));
  ULVOMailSetText(&mail->recipient2, cut(to.isArray() ? to.get(1u, "") : Json::Value("")));
  ULVOMailSetText(&mail->subject_prefix, cut(settings[K::subject_prefix]));

  PNXLIBC_SZHASH hash = NXLIBCSzHashAlloc(1024);
  if (!hash) {
    talvenor::Log(LOG_ERR, "%s:%d Fail to allocate hash structure. Out of memory.", kSrc, __LINE__);
    response->SetError(404, Json::Value());
  } else if (JsonToHash(params, hash) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Fail to parse Json HashParam: %s", kSrc, __LINE__,
                  params.toStyledString().c_str());
    response->SetError(1402, Json::Value());
  } else {
    ULVOMailSendMessage(msg.c_str(), hash, 0, mail);
    response->SetSuccess(Json::Value());
  }
  // All three branches above meet here to release the hash and the mail structure, so a new branch
  // must not return early.
  NXLIBCSzHashFree(hash);
  ULVOMailFree(mail);
}

void NotifyAPI::SendNXONotification(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  std::string msg;
  Json::Value params;
  if (!ReadMessage(request, response, &msg, &params)) return;
  // The reasons SendNXO tells apart (404, 1402, -1) all reach the client as 1400; the details are
  // only in the log.
  if (SendNXO(msg, params) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Fail to send NXO notification", kSrc, __LINE__);
    response->SetError(1400, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

void NotifyAPI::GetSMTPSetting(ULVO::APIRequest* /*request*/, ULVO::APIResponse* response) {
  PULVOMAIL mail = nullptr;
  if (ULVOMailGet(&mail) != 0) {
    response->SetError(1401, Json::Value());
  } else {
    Json::Value out(Json::objectValue);
    out["server"] = mail->server;
    out["user"] = mail->user;
    response->SetSuccess(out);
  }
  ULVOMailFree(mail);
}

void NotifyAPI::SendTestMail(ULVO::APIRequest* /*request*/, ULVO::APIResponse* response) {
  if (UlvoQXC::ClusterNotifyForce(30, Json::Value(Json::objectValue)) != 0) {
    response->SetError(202, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

}  // namespace UlvoQXCWebAPI
