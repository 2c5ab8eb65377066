/*
 * Answers calls on console sharing links by forwarding them to the sharing service of the host
 * that holds the link. Get, Set and Delete share PassThrough, which checks the host, then the
 * caller's right, and only then forwards. List merges the answers of several hosts and does the
 * paging itself. CanCreate and CanConnect compare the count of local links with the same limit.
 * ConnectedClaim skips the sharing service and updates one JSON object in the state daemon under a
 * lock.
 */
#include "Sharing/sharing.h"

#include <syslog.h>

#include <string>
#include <vector>

#include "Utils/front_core.h"
#include "Utils/road.h"
#include "qxc/store/dashboard.h"
#include "qxc/locks/filelock.h"
#include "qxc/services/host_state.h"
#include "qxc/store/records.h"
#include "qxc/peer/sender.h"
#include "qxc/state/stated.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace TalvenorWebAPI {
namespace SharingAPI {
namespace {

namespace DB = UlvoQXC::DB;
using ULVO::APIRequest;
using ULVO::APIResponse;

constexpr char kFile[] = "Sharing/sharing.cc";
constexpr char kService[] = "ULVO.Core.Sharing";
constexpr int kErrNotAllowed = 409;
// Guards the value stored under kConnectedKey. Code that reads, changes and writes back that value
// must hold this lock throughout, or one update can overwrite another.
constexpr int kConnectedLock = 31;
constexpr char kConnectedKey[] = "connected_sharings";

// `line` comes from the caller, so the log shows which check refused the request and not this
// helper. The request text goes through RedactedText before it is logged.
void BadParameters(int line, const APIRequest* request, APIResponse* response) {
  talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: [%s]", kFile, line,
                talvenor::LogText(talvenor::RedactedText(request->GetParam("")), 4096).c_str());
  response->SetError(kErrBadParam, Json::Value());
}

// The account name a login name stands for. Accounts are named exactly as
// they log in here; false for an empty name.
bool RealUserName(const std::string& login, std::string& real) {
  if (login.empty()) return false;
  real = login;
  return true;
}

// Runs a sharing-service call on `host_id`: on this host as the caller
// (its user owns what it creates), on another host over the cluster.
UlvoDRCore::Response CallService(const APIRequest& caller, const std::string& host_id,
                                 const std::string& method, const Json::Value& params) {
  UlvoDRCore::Request rq = MakeRequest(kService, 1, method, params);
  // Only the local branch passes the caller on. The cluster request carries no user name from
  // here, so the other host cannot judge who asked. The right to act must therefore be settled
  // before this call, as PassThrough does with MayActOnLink.
  if (host_id == DB::DBLocalhostID()) return LocalCall(caller, rq);
  UlvoQXC::Sender sender(host_id);
  return sender.process(rq);
}

// True when the caller may act on the link its request names: always for
// an administrator; for another user only on the local host, and for an
// existing link only when the caller owns it.
bool MayActOnLink(const APIRequest* request, const std::string& host_id) {
  if (request->IsAdmin()) return true;
  // This test comes before the lookup, so the "get" below always runs locally and as the caller.
  if (host_id != DB::DBLocalhostID()) return false;
  if (!request->HasParam("sharing_id")) return true;  // a new link is the caller's own
  Json::Value p(Json::objectValue);
  p["sharing_id"] = request->GetParam("sharing_id");
  UlvoDRCore::Response link = CallService(*request, host_id, "get", p);
  if (!link.isSuccess()) {
    // A link that does not exist is the service's to refuse; one the
    // service will not show the caller is someone else's.
    return link.getErrCode() != 105;
  }
  std::string owner, caller;
  // RealUserName fails on an empty name, so a link without an owner never matches a caller without
  // a login name, although the two strings would be equal.
  return RealUserName(link.getDataField("owner_user").asString(), owner) &&
         RealUserName(request->GetLoginUserName(), caller) && owner == caller;
}

// `fail_code` is what the client gets for any failed service call, so each action has one code of
// its own. The service's own code is only logged.
void PassThrough(APIRequest* request, APIResponse* response, const std::string& method,
                 int fail_code) {
  auto host = request->GetAndCheckString("link_host_id", ULVO::PARAM_REQUIRED,
                                         [](const std::string& s) { return !s.empty(); });
  if (host.IsInvalid()) {
    BadParameters(__LINE__, request, response);
    return;
  }
  if (!MayActOnLink(request, host.Get())) {
    talvenor::Log(LOG_ERR, "%s:%d Action not allowed from user [%s]", kFile, __LINE__,
                  talvenor::LogText(request->GetLoginUserName()).c_str());
    response->SetError(kErrNotAllowed, Json::Value());
    return;
  }
  // This is a copy, so dropping a member leaves the request as it was. "link_host_id" only chooses
  // the host here and is not sent on to the service.
  Json::Value params = request->GetParam("");
  if (!params.isObject()) params = Json::Value(Json::objectValue);
  params.removeMember("link_host_id");
  if (params.empty()) params = Json::Value();
  UlvoDRCore::Response reply = CallService(*request, host.Get(), method, params);
  // Validity is tested before success because an invalid reply has no code of its own worth
  // logging; the log then shows `fail_code`. The client receives `fail_code` in both cases.
  if (!reply.isValid()) {
    talvenor::Log(LOG_ERR, "%s:%d Response invalid, errCode: [%d]", kFile, __LINE__, fail_code);
    response->SetError(fail_code, Json::Value());
    return;
  }
  if (!reply.isSuccess()) {
    talvenor::Log(LOG_ERR, "%s:%d Response not success, errCode: [%d]", kFile, __LINE__,
                  reply.getErrCode());
    response->SetError(fail_code, Json::Value());
    return;
  }
  response->SetSuccess(reply.getData());
}

// The number of links this host holds; false when it cannot be counted.
bool CountLocalLinks(int& n) {
  Json::Value p(Json::objectValue);
  p["all_entry"] = true;
  p["project_name"] = kSharingProject;
  const std::string local = DB::DBLocalhostID();
  // Before the host has an id of its own, the sender for localhost is used instead. The call goes
  // through a Sender and not CallService because the limit counts the links of the host, not those
  // of the caller.
  UlvoQXC::Sender sender = local.empty() ? UlvoQXC::Sender::localhost() : UlvoQXC::Sender(local);
  UlvoDRCore::Response reply = sender.process(MakeRequest(kService, 1, "list", p));
  if (!reply.isSuccess()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list sharing on localhost, error[%d]", kFile, __LINE__,
                  reply.getErrCode());
    return false;
  }
  const Json::Value data = reply.getData();
  // The object test has to come before the lookup of "sharings": indexing a JSON value that is not
  // an object is an error in the library. `n` is set only on success.
  if (!data.isObject() || data.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list sharing on localhost, receive empty jsResp.",
                  kFile, __LINE__);
    return false;
  }
  if (!data["sharings"].isArray()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list sharing on localhost, bad response: [%s]", kFile,
                  __LINE__, talvenor::LogText(talvenor::RedactedText(data), 2048).c_str());
    return false;
  }
  n = static_cast<int>(data["sharings"].size());
  return true;
}

}  // namespace

// Get, Set and Delete differ only in the method name and the failure code, which lets a client
// tell which action failed. 2102 is not free for them: List uses it.
void VNC::Get(APIRequest* request, APIResponse* response) {
  PassThrough(request, response, "get", 2100);
}
void VNC::Set(APIRequest* request, APIResponse* response) {
  PassThrough(request, response, "set", 2101);
}
void VNC::Delete(APIRequest* request, APIResponse* response) {
  PassThrough(request, response, "delete", 2103);
}

void VNC::List(APIRequest* request, APIResponse* response) {
  auto offset = request->GetAndCheckInt("offset", ULVO::PARAM_REQUIRED);
  auto limit = request->GetAndCheckInt("limit", ULVO::PARAM_REQUIRED);
  if (offset.IsInvalid() || limit.IsInvalid()) {
    BadParameters(__LINE__, request, response);
    return;
  }
  std::string caller;
  // Needed even for an administrator: without a login name the call ends here, before any host is
  // asked.
  if (!RealUserName(request->GetLoginUserName(), caller)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get real user name of [%s]", kFile, __LINE__,
                  talvenor::LogText(request->GetLoginUserName()).c_str());
    response->SetError(kErrBadParam, Json::Value());
    return;
  }
  const bool admin = request->IsAdmin();
  std::vector<std::string> hosts;
  if (admin) {
    if (DB::DashCate::Host.List(hosts) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get host list from dashcate.", kFile, __LINE__);
      response->SetError(403, Json::Value());
      return;
    }
    if (hosts.empty()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to list all hosts.", kFile, __LINE__);
      response->SetError(403, Json::Value());
      return;
    }
  } else {
    // Other users see the local host only, matching the rule in MayActOnLink, so they are not
    // shown links they could not open.
    hosts.push_back(DB::DBLocalhostID());
  }
  Json::Value params = request->GetParam("");
  if (!params.isObject()) params = Json::Value(Json::objectValue);
  // The client's own offset and limit are overwritten. A page can only be cut from the merged
  // list, so each host has to send its links from the first one on.
  params["offset"] = 0;
  params["limit"] = -1;
  params["all_entry"] = true;
  // Keyed by host id, so hosts are walked in sorted order whatever order the store lists them in.
  // Without a fixed order, a second page could repeat or skip links of the first.
  std::map<std::string, UlvoDRCore::Response> replies;
  if (admin) {
    UlvoQXC::MultiSender sender(hosts);
    UlvoQXC::MultiResponse multi = sender.process(MakeRequest(kService, 1, "list", params));
    // Filled from `hosts`, so each host asked has an entry and is counted below as either answered
    // or failed.
    for (const auto& h : hosts) replies[h] = multi.getResponse(h);
  } else {
    replies[hosts[0]] = CallService(*request, hosts[0], "list", params);
  }
  Json::Value page(Json::arrayValue);
  Json::Value failed(Json::arrayValue);
  int64_t i = 0;
  for (const auto& [host, reply] : replies) {
    std::string name;
    if (!UlvoQXC::Utils::GetHostNameById(host, name)) name = "Unknown host";
    const Json::Value data = reply.getData();
    if (!reply.isSuccess()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to list sharing on host [%s], error[%d]", kFile,
                    __LINE__, talvenor::LogText(host).c_str(), reply.getErrCode());
      failed.append(name);
      continue;
    }
    if (!data.isObject() || data.empty()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to list sharing on host [%s], receive empty jsResp.",
                    kFile, __LINE__, talvenor::LogText(host).c_str());
      failed.append(name);
      continue;
    }
    if (!data["sharings"].isArray()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to list sharing on host [%s], bad response: [%s]",
                    kFile, __LINE__, talvenor::LogText(host).c_str(),
                    talvenor::LogText(talvenor::RedactedText(data), 2048).c_str());
      failed.append(name);
      continue;
    }
    for (Json::Value link : data["sharings"]) {
      if (!admin) {
        std::string owner;
        if (!RealUserName(link.get("owner_user", "").asString(), owner)) {
          talvenor::Log(LOG_ERR, "%s:%d Failed to get real owner name of [%s]", kFile, __LINE__,
                        talvenor::LogText(link.get("owner_user", "").asString()).c_str());
          continue;
        }
        // Links of others are dropped before `i` is counted, so offset and total refer to the
        // caller's own links.
        if (owner != caller) continue;
      }
      // Get, Set and Delete require this member, so a client can send it back with the link's id.
      link["link_host_id"] = host;
      // `i` runs on across hosts. With 3 links on the first host and 4 on the second, offset 2 and
      // limit 3 take number 2 from the first and numbers 3 and 4 from the second, and total is 7.
      // Counting goes on after the page is full, as total needs it. A limit of 0 gives an empty
      // page with the right total.
      if (i >= offset.Get() && static_cast<int64_t>(page.size()) < limit.Get()) page.append(link);
      ++i;
    }
  }
  // With no usable answer there is nothing to show, so the error carries no data. For a user who
  // is not an administrator, one failed host is already all of them.
  if (failed.size() == hosts.size()) {
    response->SetError(2102, Json::Value());
    return;
  }
  Json::Value data(Json::objectValue);
  data["sharings"] = page;
  data["total"] = static_cast<Json::Int64>(i);
  if (failed.empty()) {
    response->SetSuccess(data);
    return;
  }
  // A partial result is still an error, but it carries its data: with 1 of 3 hosts failed, the
  // client gets 2102, the links of the other two and one name in "list_fail_host".
  data["list_fail_host"] = failed;
  response->SetError(2102, data);
}

void VNC::CanCreate(APIRequest*, APIResponse* response) {
  int n = 0;
  if (!CountLocalLinks(n)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to check if sharing can be created.", kFile, __LINE__);
    response->SetError(2104, Json::Value());
    return;
  }
  // Strictly below, because the new link has to fit as well: 15 links pass, 16 answer 2106 with
  // the limit.
  if (n < kMaxSharing) {
    response->SetSuccess(Json::Value());
    return;
  }
  Json::Value data(Json::objectValue);
  data["max_sharing"] = kMaxSharing;
  response->SetError(2106, data);
}

void VNC::CanConnect(APIRequest* request, APIResponse* response) {
  auto guest = request->GetAndCheckString("guest_id", ULVO::PARAM_OPTIONAL);
  if (guest.IsInvalid()) {
    BadParameters(__LINE__, request, response);
    return;
  }
  int n = 0;
  if (!CountLocalLinks(n)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to check if sharing connection is allowed.", kFile,
                  __LINE__);
    response->SetError(413, Json::Value());
    return;
  }
  // At the limit is still fine here, since connecting adds no link: 16 links pass, 17 set reason
  // 1. CanCreate uses a stricter test for the same count.
  int reasons = n <= kMaxSharing ? 0 : 1;
  if (guest.IsSet()) {
    bool online = false;
    if (UlvoQXC::vgConfIsGuestOnline(guest.Get(), online) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to check if guest online.", kFile, __LINE__);
      response->SetError(413, Json::Value());
      return;
    }
    // The reasons add up as bits: 1 for too many links, 2 for a guest that is not online, 3 for
    // both. A refusal is still a successful answer with can_connect false; an error means the
    // check itself failed.
    if (!online) reasons += 2;
  }
  Json::Value data(Json::objectValue);
  data["can_connect"] = reasons == 0;
  if (reasons != 0) data["reasons"] = reasons;
  response->SetSuccess(data);
}

void VNC::ConnectedClaim(APIRequest* request, APIResponse* response) {
  auto id = request->GetAndCheckString("sharing_id", ULVO::PARAM_REQUIRED);
  if (id.IsInvalid()) {
    BadParameters(__LINE__, request, response);
    return;
  }
  const std::string shown = talvenor::LogText(id.Get());
  UlvoQXC::State::StatedConnection conn;
  // The connection is opened before the lock is taken, so this failure has nothing to release.
  // After the lock is held, each way out has to unlock it.
  if (conn.Init(conn.Endpoint()) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to init stated connection, sharing ID [%s].", kFile,
                  __LINE__, shown.c_str());
    response->SetError(413, Json::Value());
    return;
  }
  if (UlvoQXC::QXCFileLock(kConnectedLock, 10) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to lock connected sharings, sharing ID [%s].", kFile,
                  __LINE__, shown.c_str());
    response->SetError(413, Json::Value());
    return;
  }
  // Only a missing entry starts empty: a failed read must not let the
  // write below drop the claims already stored.
  std::string text;
  int got = conn.Get(kConnectedKey, text);
  if (got == 1) text = "{}";
  if (got < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get connected sharings from stated, sharing ID [%s].",
                  kFile, __LINE__, shown.c_str());
    UlvoQXC::QXCFileUnlock(kConnectedLock);
    response->SetError(413, Json::Value());
    return;
  }
  Json::Value claimed;
  // Text that cannot be read as an object ends the call instead of being replaced by an empty one,
  // which would lose the claims it held.
  if (!talvenor::JsonParse(text, &claimed) || !claimed.isObject()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to parse json from string[%s], sharing ID [%s].", kFile,
                  __LINE__, talvenor::LogText(text, 1024).c_str(), shown.c_str());
    UlvoQXC::QXCFileUnlock(kConnectedLock);
    response->SetError(413, Json::Value());
    return;
  }
  // Other entries stay: {"a": 2} with a claim for "b" becomes {"a": 2, "b": 2}. Claiming the same
  // id again changes nothing.
  claimed[id.Get()] = 2;
  if (conn.Set(kConnectedKey, talvenor::JsonToString(claimed)) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set connected sharings to stated, sharing ID [%s].",
                  kFile, __LINE__, shown.c_str());
    UlvoQXC::QXCFileUnlock(kConnectedLock);
    response->SetError(413, Json::Value());
    return;
  }
  // Released only after the write has returned. Released earlier, another claim could read the old
  // object and write it back without this entry.
  UlvoQXC::QXCFileUnlock(kConnectedLock);
  response->SetSuccess(Json::Value());
}

}  // namespace SharingAPI
}  // namespace TalvenorWebAPI
