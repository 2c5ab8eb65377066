// Node-session operations no API of this host serves, for the tests:
// "ULVO.Test.NodeSession" version 1 (administrators only)
//   temp {user, timeout} -> {"session", "code"} (CreateTempSession)
//   delete_by_user {user} -> {"code"}
//   delete_all -> {"code"}
//   list -> {"records": [{"user","app","extra","hidden","has_id"}]} (no ids)

#include "api_table.h"
#include "sitelink/node_session.h"
#include "webapi/session.h"
#include "webapi/webapi.h"

namespace {

using ULVO::APIRequest;
using ULVO::APIResponse;

// The handlers below call this first and return at once on false: error 105 is already set by
// then, and going on would run the operation for a caller who is not an administrator.
bool Admin(APIRequest* rq, APIResponse* rs) {
  if (rq->IsAdmin()) return true;
  rs->SetError(105);
  return false;
}

// Takes the code from the same object that ran the operation, so call it afterwards. The response
// is a success either way; a test sees a failed operation only in "code".
Json::Value Code(const UlvoDRNode::NodeSession& ns) {
  Json::Value d(Json::objectValue);
  d["code"] = ns.GetErrCode();
  return d;
}

void Temp(APIRequest* rq, APIResponse* rs) {
  if (!Admin(rq, rs)) return;
  UlvoDRNode::NodeSession ns;
  // The cast wraps a negative timeout: -1 reaches CreateTempSession as 4294967295.
  std::string sid = ns.CreateTempSession(rq->GetParam("user").asString(),
                                         static_cast<unsigned int>(rq->GetParam("timeout").asInt()));
  Json::Value d = Code(ns);
  d["session"] = sid;
  rs->SetSuccess(d);
}

void DeleteByUser(APIRequest* rq, APIResponse* rs) {
  if (!Admin(rq, rs)) return;
  UlvoDRNode::NodeSession ns;
  ns.DeleteByUser(rq->GetParam("user").asString());
  rs->SetSuccess(Code(ns));
}

void DeleteAll(APIRequest* rq, APIResponse* rs) {
  if (!Admin(rq, rs)) return;
  UlvoDRNode::NodeSession ns;
  ns.DeleteAllNodeSession();
  rs->SetSuccess(Code(ns));
}

void List(APIRequest* rq, APIResponse* rs) {
  if (!Admin(rq, rs)) return;
  Json::Value records;
  if (!ULVO::APISession::StoreList(&records)) {
    rs->SetError(100);
    return;
  }
  // Starting as an array makes an empty store answer [] and not null.
  Json::Value out(Json::arrayValue);
  for (const Json::Value& r : records) {
    Json::Value e(Json::objectValue);
    // Naming the copied fields keeps the session id out of the answer. A field the record lacks
    // comes out as null.
    for (const char* k : {"user", "app", "extra", "hidden"}) e[k] = r[k];
    e["has_id"] = r.isMember("sid");
    out.append(e);
  }
  Json::Value d(Json::objectValue);
  d["records"] = out;
  rs->SetSuccess(d);
}

// The null row marks the end, since GetAPITable hands out a pointer without a count; add new rows
// above it.
APITableEntry kTable[] = {
    {"ULVO.Test.NodeSession", 1, "temp", Temp},
    {"ULVO.Test.NodeSession", 1, "delete_by_user", DeleteByUser},
    {"ULVO.Test.NodeSession", 1, "delete_all", DeleteAll},
    {"ULVO.Test.NodeSession", 1, "list", List},
    {nullptr, 0, nullptr, nullptr},
};

}  // namespace

// C linkage keeps the name unmangled, so it can be looked up as plain "GetAPITable".
extern "C" __attribute__((visibility("default"))) APITableEntry* GetAPITable() { return kTable; }
