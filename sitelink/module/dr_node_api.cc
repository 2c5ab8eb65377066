// Web-API module `drnodeapi`: the DR node APIs this host serves to other
// nodes ("ULVO.DR.Node", "ULVO.DR.Node.Session", "ULVO.DR.Node.Credential"),
// built on the site link library.
//
// Every method needs an administrator; any other caller gets 105, the
// refusal the senders of other nodes read as "no privilege". Handlers run
// in one worker process each; the parts that touch files under the host
// root (node id, node database, caches) run with raised privileges.
//
// Methods:
//   ULVO.DR.Node 1 info {additional?: ["timezone"]} -> {"node_id","hostname","serial",
//       "additional":{"timezone"}}
//   ULVO.DR.Node 1 test_privilege -> {"node_id", "account"} (the caller)
//   ULVO.DR.Node 1 test_connection {conns: [conn...]} -> the first conn that answers;
//       500 when none does
//   ULVO.DR.Node.Credential 1 get {cred_id} -> {"cred_id","node_id","conn"} (no session)
//   ULVO.DR.Node.Credential 1 relay {cred_id, webapi} -> the answer of `webapi` run on the
//       node of that credential (or here when it is this host's own id)
//   ULVO.DR.Node.Credential 1 test_create {conn, account, password | session, auth, otpcode?}
//       -> {"node_id"} of the node reached with that login
//   ULVO.DR.Node 1 test_download_speed {url (http/https), retries, timeout} -> {"speed"}
//   ULVO.DR.Node 1 test_sync_speed {node_id, retries, timeout} -> {"speed"}: how fast that
//       node fetches a test file from this host (UlvoDRNode::Node)
//   ULVO.DR.Node.Session 1 get {session} -> {"account"} of that login session here; 528
//       when it is not valid
//   ULVO.DR.Node.Session 1 delete {session} -> ends that login session here; 512 on failure
//   ULVO.DR.Node.Session 2 create {node_id} -> {"session"}: the node session of the caller's
//       account for that node (application "Halvorine", hidden, until deleted; the same one
//       again while it lives)
//   ULVO.DR.Node.Session 1 temp_create -> {"session"}: a session of the caller's account
//       for five minutes
//   ULVO.DR.Node.Credential 1 create {conn, auth, cred_direction ("unidirection"),
//       account+password[+otpcode] | session | cred_id} -> {"cred_id","node_id","src_cred"}:
//       this host registers a credential toward the node reached (DRNodeCredCreate)
//   ULVO.DR.Node.Credential 1 temp_create {conn, auth, ...} -> the same, temporary
//       (TempCredCreate)
//   ULVO.DR.Node.Credential 1 set / test_set {cred_id, account, password, otpcode?, addr,
//       protocol, port} -> moves a stored credential to that connection and account / only
//       checks that the same node answers there (DRNodeCredSet)
//   ULVO.DR.Node.Credential 1 reverse_create / test_reverse_create / temp_reverse_create
//       {cred_id, conn?} -> the node of that credential creates (tests, creates a temporary)
//       credential toward this host, with a five-minute session of the caller's account
//       that ends with the call; conn: how it reaches this host (default: every local
//       connection) (CredReverseCreate, TempCredReverseCreate)
// A conn over https names the node's certificate as an administrator confirmed
// it ("fingerprint", SHA-256); without it, and without the CA file setting
// `cred_ca_file`, every call toward that node answers 529 before anything is
// sent, naming the fingerprint the node shows; a node showing another
// certificate than the confirmed one gets nothing (530) (sitelink/sender.h).
// Sessions live in the web server's session store (NodeSession, platform/cgi); a
// session id appears only in the answer that grants it, never in a log line or
// error value. Failures answer the workflow's recorded code.

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include "api_table.h"
#include "drcore/request.h"
#include "grant_privileges.h"
#include "sitelink/conn.h"
#include "sitelink/cred_reverse_create.h"
#include "sitelink/node.h"
#include "sitelink/node_create.h"
#include "sitelink/node_session.h"
#include "sitelink/node_set.h"
#include "sitelink/dr_node.h"
#include "sitelink/node_db.h"
#include "sitelink/node_sender.h"
#include "sitelink/sender.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "webapi/session.h"
#include "webapi/webapi.h"

namespace {

using ULVO::APIRequest;
using ULVO::APIResponse;

constexpr int kErrPermission = 105;
constexpr int kErrBadParam = 401;
constexpr int kErrNotFound = 404;
constexpr int kErrUnreachable = 500;
constexpr int kErrSessionRemoval = 512;
constexpr int kErrNotDone = 407;
constexpr int kErrBadCred = 516;
constexpr int kErrSessionNotFound = 528;
// Seconds a temporary session lives.
constexpr unsigned int kTempSessionTtl = 300;

// True for an administrator; otherwise answers 105 and gives false.
bool RequireAdmin(APIRequest* rq, APIResponse* rs) {
  if (rq->IsAdmin()) return true;
  rs->SetError(kErrPermission);
  return false;
}

// This host's node id (made on first use; the file lives under the root).
std::string LocalNodeId() {
  return UlvoQXC::Utils::GrantPrivileges([] { return UlvoDRNode::DRNode::getLocalNodeId(); });
}

// The first line of a file under the root, trailing blanks cut ("" when none).
std::string FileLine(const std::string& path) {
  std::ifstream in(talvenor::RootPath(path));
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}

// This node's description: node id, host name, serial and the asked extras.
void Info(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs)) return;
  std::string node_id = LocalNodeId();
  if (node_id.empty()) {
    rs->SetError(kErrNotFound, "node_id");
    return;
  }
  Json::Value data(Json::objectValue);
  data["node_id"] = node_id;
  data["hostname"] = UlvoDRNode::DRNode::getLocalHostName();
  data["serial"] = UlvoDRNode::DRNode::getLocalSerial();
  Json::Value additional = rq->GetParam("additional");
  if (additional.isArray()) {
    data["additional"] = Json::Value(Json::objectValue);
    for (const Json::Value& a : additional) {
      if (a.isString() && a.asString() == "timezone") {
        std::string tz = FileLine("/etc/timezone");
        data["additional"]["timezone"] = tz.empty() ? "UTC" : tz;
      }
    }
  }
  rs->SetSuccess(data);
}

// Success exactly when the caller may run DR node requests here.
void TestPrivilege(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs)) return;
  Json::Value data(Json::objectValue);
  data["node_id"] = LocalNodeId();
  data["account"] = rq->GetLoginUserName();
  rs->SetSuccess(data);
}

// The first of the given connections that answers a probe from this host.
void TestConnection(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs)) return;
  Json::Value conns = rq->GetParam("conns");
  if (!conns.isArray() || conns.empty()) {
    rs->SetError(kErrBadParam, "conns");
    return;
  }
  for (const Json::Value& c : conns) {
    UlvoDRNode::Conn conn = UlvoDRNode::Conn::fromJson(c);
    if (!conn.isValid()) continue;
    bool ok = UlvoQXC::Utils::GrantPrivileges([&] {
      return UlvoDRNode::BaseSender::IsConnectable(UlvoDRNode::Conn::translateFarlynx(conn));
    });
    if (ok) {
      rs->SetSuccess(conn.toJson());
      return;
    }
  }
  rs->SetError(kErrUnreachable);
}

// One stored credential without its session.
void CredGet(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs)) return;
  auto id = rq->GetAndCheckString("cred_id", ULVO::PARAM_REQUIRED,
                                  [](const std::string& s) { return !s.empty(); });
  if (id.IsInvalid()) {
    rs->SetError(kErrBadParam, "cred_id");
    return;
  }
  UlvoDRNode::DRNode node;
  bool found = UlvoQXC::Utils::GrantPrivileges(
      [&] { return UlvoDRNode::DRNodeDB::GetCred(id.Get(), node); });
  if (!found) {
    rs->SetError(kErrNotFound, "cred_id");
    return;
  }
  Json::Value data(Json::objectValue);
  data["cred_id"] = node.getCredId();
  data["node_id"] = node.getNodeId();
  data["conn"] = node.getConn().toJson();
  rs->SetSuccess(data);
}

// Runs the inner request through a stored credential and answers its answer;
// a sender failure is answered with the sender's code (secrets masked).
void CredRelay(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs)) return;
  auto id = rq->GetAndCheckString("cred_id", ULVO::PARAM_REQUIRED,
                                  [](const std::string& s) { return !s.empty(); });
  Json::Value webapi = rq->GetParam("webapi");
  if (webapi.isString()) talvenor::JsonParse(webapi.asString(), &webapi);
  UlvoDRCore::Request inner;
  if (id.IsInvalid() || !inner.fromJson(webapi) || !inner.isValid()) {
    rs->SetError(kErrBadParam, id.IsInvalid() ? "cred_id" : "webapi");
    return;
  }
  UlvoDRCore::Response answer;
  int err = 0;
  Json::Value err_value;
  UlvoQXC::Utils::GrantPrivileges([&] {
    UlvoDRNode::CredNodeSender sender(id.Get());
    if (sender.GetErrCode() != 0) {
      err = sender.GetErrCode();
      return 0;
    }
    answer = sender.process(inner);
    err = sender.GetErrCode();
    err_value = sender.GetErr();
    return 0;
  });
  if (!answer.isValid()) {
    rs->SetError(err != 0 ? err : kErrUnreachable, talvenor::Redact(err_value));
    return;
  }
  if (answer.isSuccess())
    rs->SetSuccess(answer.getData());
  else
    rs->SetError(answer.getErrCode(), answer.getErrMsg());
}

// Whether the given login reaches the given node and is privileged there;
// nothing is stored and an account login is ended at once.
void CredTestCreate(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs)) return;
  UlvoDRNode::Conn conn = UlvoDRNode::Conn::fromJson(rq->GetParam("conn"));
  std::string auth = rq->GetParam("auth").asString();
  std::string account = rq->GetParam("account").asString();
  if (!conn.isValid() || (auth != "account" && auth != "session")) {
    rs->SetError(kErrBadParam, !conn.isValid() ? "conn" : "auth");
    return;
  }
  UlvoDRCore::Request probe;
  probe.setAPI("ULVO.DR.Node");
  probe.setVersion(1);
  probe.setMethod("test_privilege");
  UlvoDRCore::Response answer;
  int err = 0;
  UlvoQXC::Utils::GrantPrivileges([&] {
    if (auth == "account") {
      UlvoDRNode::CredAccountSender sender(conn, account, rq->GetParam("password").asString(),
                                           rq->GetParam("otpcode").asString());
      answer = sender.process(probe);
      err = sender.GetErrCode();
    } else {
      UlvoDRNode::CredSessionSender sender(conn, rq->GetParam("session").asString());
      answer = sender.process(probe);
      err = sender.GetErrCode();
    }
    return 0;
  });
  if (err != 0) {
    rs->SetError(err);
    return;
  }
  if (answer.isSuccess())
    rs->SetSuccess(answer.getData());
  else
    rs->SetError(answer.isValid() ? answer.getErrCode() : kErrUnreachable);
}

// The `session` parameter of a session method ("" when missing or empty,
// after answering 401).
std::string SessionParam(APIRequest* rq, APIResponse* rs) {
  auto session = rq->GetAndCheckString("session", ULVO::PARAM_REQUIRED,
                                       [](const std::string& v) { return !v.empty(); });
  if (session.IsInvalid()) {
    rs->SetError(kErrBadParam, "session");
    return "";
  }
  return session.Get();
}

// The account a login session of this host belongs to: {"account"}; 528
// when the session is not (or no longer) valid here.
void SessionGet(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs)) return;
  std::string session = SessionParam(rq, rs);
  if (session.empty()) return;
  UlvoDRNode::NodeSession ns;
  std::string account = ns.GetUserBySession(session);
  if (account.empty()) {
    rs->SetError(kErrSessionNotFound);
    return;
  }
  Json::Value data(Json::objectValue);
  data["account"] = account;
  rs->SetSuccess(data);
}

// Ends a login session of this host; 512 when there was none.
void SessionDelete(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs)) return;
  std::string session = SessionParam(rq, rs);
  if (session.empty()) return;
  UlvoDRNode::NodeSession ns;
  ns.DeleteBySessionId(session);
  if (ns.GetErrCode() == 0)
    rs->SetSuccess(Json::Value(Json::objectValue));
  else
    rs->SetError(kErrSessionRemoval);
}

// Answers a workflow's recorded error (its value with secrets masked).
void AnswerErr(const UlvoDRCore::ErrRecorder& err, APIResponse* rs) {
  rs->SetError(err.GetErrCode() != 0 ? err.GetErrCode() : kErrNotDone,
               talvenor::Redact(err.GetErrMsg()));
}

// {"session": sid} or the session step's error.
void AnswerSession(const UlvoDRNode::NodeSession& ns, const std::string& sid, APIResponse* rs) {
  if (ns.GetErrCode() != 0 || sid.empty()) {
    AnswerErr(ns, rs);
    return;
  }
  Json::Value data(Json::objectValue);
  data["session"] = sid;
  rs->SetSuccess(data);
}

// A lasting session of the caller's account for the node that asks; the
// same session again when that node already holds one.
void SessionCreate(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs)) return;
  auto node_id = rq->GetAndCheckString("node_id", ULVO::PARAM_REQUIRED,
                                       [](const std::string& v) { return !v.empty(); });
  if (node_id.IsInvalid()) {
    rs->SetError(kErrBadParam, "node_id");
    return;
  }
  UlvoDRNode::NodeSession ns;
  std::string sid = ns.CreateNodeSession(node_id.Get(), rq->GetLoginUserName());
  AnswerSession(ns, sid, rs);
}

// A five-minute session of the caller's account.
void SessionTempCreate(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs)) return;
  UlvoDRNode::NodeSession ns;
  std::string sid = ns.CreateTempSession(rq->GetLoginUserName(), kTempSessionTtl);
  AnswerSession(ns, sid, rs);
}

// A string parameter ("" when absent or not a string).
std::string Str(APIRequest* rq, const std::string& name) {
  Json::Value v = rq->GetParam(name);
  return v.isString() ? v.asString() : "";
}

// Registers a credential of this host toward the node at `conn` with the
// login the parameters name (auth: account, session or cred_id).
void Register(APIRequest* rq, APIResponse* rs, UlvoDRNode::CredCreate* create) {
  std::string auth = Str(rq, "auth");
  UlvoDRNode::Conn conn = UlvoDRNode::Conn::fromJson(rq->GetParam("conn"));
  bool ok = UlvoQXC::Utils::GrantPrivileges([&] {
    bool set = false;
    if (auth == "account")
      set = create->setCred(conn, Str(rq, "account"), Str(rq, "password"), Str(rq, "otpcode"));
    else if (auth == "session")
      set = create->setCred(conn, Str(rq, "session"));
    else if (auth == "cred_id")
      set = create->setCred(Str(rq, "cred_id"));
    else
      create->SetErr(kErrBadParam, "auth");
    return set && create->process();
  });
  if (!ok) {
    AnswerErr(*create, rs);
    return;
  }
  const UlvoDRNode::DRNode& node = create->getNode();
  Json::Value data(Json::objectValue);
  data["cred_id"] = node.getCredId();
  data["node_id"] = node.getNodeId();
  data["src_cred"] = node.toJson();
  rs->SetSuccess(data);
}

// Registers a lasting credential of this host toward another node.
void CredCreate(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs)) return;
  if (Str(rq, "cred_direction") != "unidirection") {
    rs->SetError(kErrBadParam, "cred_direction");
    return;
  }
  UlvoDRNode::DRNodeCredCreate create;
  Register(rq, rs, &create);
}

// Registers a temporary credential of this host toward another node.
void CredTempCreate(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs)) return;
  if (Str(rq, "auth") == "cred_id") {
    rs->SetError(kErrBadParam, "auth");
    return;
  }
  UlvoDRNode::TempCredCreate create;
  Register(rq, rs, &create);
}

// set / test_set: the connection travels as top-level addr, protocol, port;
// test_set stops after the identity check.
void CredSetOrTest(APIRequest* rq, APIResponse* rs, bool test_only) {
  if (!RequireAdmin(rq, rs)) return;
  UlvoDRNode::Conn conn = UlvoDRNode::Conn::fromJson(rq->GetParam(""));
  std::string cred_id = Str(rq, "cred_id");
  if (cred_id.empty() || !conn.isValid()) {
    rs->SetError(kErrBadParam, cred_id.empty() ? "cred_id" : "conn");
    return;
  }
  Json::Value data(Json::objectValue);
  int code = 0;
  Json::Value err;
  UlvoQXC::Utils::GrantPrivileges([&] {
    UlvoDRNode::DRNodeCredSet set;
    bool ok = set.setCredId(cred_id) &&
              set.setCred(conn, Str(rq, "account"), Str(rq, "password"), Str(rq, "otpcode")) &&
              (test_only ? set.check() : set.process());
    if (!ok) {
      code = set.GetErrCode() != 0 ? set.GetErrCode() : kErrNotDone;
      err = talvenor::Redact(set.GetErrMsg());
    } else if (!test_only) {
      data = conn.toJson();
      data["cred_id"] = cred_id;
    }
    data["node_id"] = set.getCred().getNodeId();
    return 0;
  });
  if (code != 0)
    rs->SetError(code, err);
  else
    rs->SetSuccess(data);
}
void CredSet(APIRequest* rq, APIResponse* rs) { CredSetOrTest(rq, rs, false); }
void CredTestSet(APIRequest* rq, APIResponse* rs) { CredSetOrTest(rq, rs, true); }

enum class ReverseKind { kCreate, kTest, kTemp };

// The reverse creations through the stored credential `cred_id`, with a
// five-minute session of the caller's account; conn: how the node reaches
// this host (default: every local connection).
void Reverse(APIRequest* rq, APIResponse* rs, ReverseKind kind) {
  if (!RequireAdmin(rq, rs)) return;
  std::string cred_id = Str(rq, "cred_id");
  if (cred_id.empty()) {
    rs->SetError(kErrBadParam, "cred_id");
    return;
  }
  UlvoDRNode::Conn given = UlvoDRNode::Conn::fromJson(rq->GetParam("conn"));
  UlvoDRNode::TempCredReverseCreate temp;
  UlvoDRNode::CredReverseCreate lasting;
  UlvoDRNode::CredReverseCreate& reverse =
      kind == ReverseKind::kTemp ? static_cast<UlvoDRNode::CredReverseCreate&>(temp) : lasting;
  bool ok = UlvoQXC::Utils::GrantPrivileges([&] {
    if (!reverse.setCredId(cred_id)) {
      reverse.SetErr(kErrBadCred, cred_id);
      return false;
    }
    reverse.setLocalAccount(rq->GetLoginUserName());
    if (given.isValid())
      reverse.addLocalConn(given);
    else
      reverse.addLocalConns(UlvoDRNode::DRNode::getLocalConn());
    return kind == ReverseKind::kTest ? reverse.check() : reverse.process();
  });
  if (!ok) {
    AnswerErr(reverse, rs);
    return;
  }
  Json::Value info = reverse.getCredInfo();
  Json::Value data(Json::objectValue);
  if (kind == ReverseKind::kCreate && info.isObject()) {
    // The node's answer as it was: the new credential and its ids.
    data["cred_id"] = info["cred_id"];
    data["node_id"] = info["node_id"];
    data["src_cred"] = info;
  } else if (info.isObject()) {
    data = info;
  }
  rs->SetSuccess(data);
}
void CredReverseCreate(APIRequest* rq, APIResponse* rs) {
  Reverse(rq, rs, ReverseKind::kCreate);
}
void CredTestReverseCreate(APIRequest* rq, APIResponse* rs) {
  Reverse(rq, rs, ReverseKind::kTest);
}
void CredTempReverseCreate(APIRequest* rq, APIResponse* rs) {
  Reverse(rq, rs, ReverseKind::kTemp);
}

// An integer parameter (number or decimal text); false when absent or bad.
bool IntParam(APIRequest* rq, const std::string& name, int* out) {
  Json::Value v = rq->GetParam(name);
  if (v.isInt()) {
    *out = v.asInt();
    return true;
  }
  if (!v.isString() || v.asString().empty()) return false;
  char* end = nullptr;
  long n = strtol(v.asString().c_str(), &end, 10);
  if (*end != '\0' || n < INT_MIN || n > INT_MAX) return false;
  *out = static_cast<int>(n);
  return true;
}

// {"speed": text} of a download of `url` from this host.
void TestDownloadSpeed(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs)) return;
  std::string url = Str(rq, "url");
  int retries = 0, timeout = 0;
  if (url.empty() || !IntParam(rq, "retries", &retries) || !IntParam(rq, "timeout", &timeout) ||
      (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0)) {
    rs->SetError(kErrBadParam);
    return;
  }
  UlvoDRNode::Node node;
  std::string speed = UlvoQXC::Utils::GrantPrivileges([&] { return node.TestDownloadSpeed(url, retries, timeout); });
  if (node.GetErrCode() != 0) {
    AnswerErr(node, rs);
    return;
  }
  Json::Value data(Json::objectValue);
  data["speed"] = speed;
  rs->SetSuccess(data);
}

// {"speed": text} of the node `node_id` fetching a test file from this host.
void TestSyncSpeed(APIRequest* rq, APIResponse* rs) {
  if (!RequireAdmin(rq, rs)) return;
  std::string node_id = Str(rq, "node_id");
  int retries = 0, timeout = 0;
  if (node_id.empty() || !IntParam(rq, "retries", &retries) ||
      !IntParam(rq, "timeout", &timeout)) {
    rs->SetError(kErrBadParam);
    return;
  }
  UlvoDRNode::Node node;
  std::string speed =
      UlvoQXC::Utils::GrantPrivileges([&] { return node.TestSyncSpeed(node_id, retries, timeout); });
  if (node.GetErrCode() != 0) {
    AnswerErr(node, rs);
    return;
  }
  Json::Value data(Json::objectValue);
  data["speed"] = speed;
  rs->SetSuccess(data);
}

APITableEntry kTable[] = {
    {"ULVO.DR.Node", 1, "info", Info},
    {"ULVO.DR.Node", 1, "test_privilege", TestPrivilege},
    {"ULVO.DR.Node", 1, "test_connection", TestConnection},
    {"ULVO.DR.Node", 1, "test_download_speed", TestDownloadSpeed},
    {"ULVO.DR.Node", 1, "test_sync_speed", TestSyncSpeed},
    {"ULVO.DR.Node.Credential", 1, "get", CredGet},
    {"ULVO.DR.Node.Credential", 1, "relay", CredRelay},
    {"ULVO.DR.Node.Credential", 1, "test_create", CredTestCreate},
    {"ULVO.DR.Node.Credential", 1, "create", CredCreate},
    {"ULVO.DR.Node.Credential", 1, "set", CredSet},
    {"ULVO.DR.Node.Credential", 1, "test_set", CredTestSet},
    {"ULVO.DR.Node.Credential", 1, "temp_create", CredTempCreate},
    {"ULVO.DR.Node.Credential", 1, "reverse_create", CredReverseCreate},
    {"ULVO.DR.Node.Credential", 1, "test_reverse_create", CredTestReverseCreate},
    {"ULVO.DR.Node.Credential", 1, "temp_reverse_create", CredTempReverseCreate},
    {"ULVO.DR.Node.Session", 2, "create", SessionCreate},
    {"ULVO.DR.Node.Session", 1, "temp_create", SessionTempCreate},
    {"ULVO.DR.Node.Session", 1, "get", SessionGet},
    {"ULVO.DR.Node.Session", 1, "delete", SessionDelete},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) APITableEntry* GetAPITable() { return kTable; }
