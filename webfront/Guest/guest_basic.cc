/*
 * Answers web requests about guests: it reads records from the cluster dashboard, asks library
 * helpers and at times other hosts, and shapes the result as JSON. A handler typically checks its
 * parameters and the caller's rights, gathers data, and returns at the first failure with an error
 * code on the response. ListBasic and GetBasic fill one BasicContext per request and pass it to
 * GetGuestBasicInfo, so the cluster-wide lookups run once however many guests are listed.
 * Permitted and AdminOrAdvanced put the 409 on the response themselves, so a caller just returns
 * when they give false.
 */
#include "Guest/guest_basic.h"

#include <syslog.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Guest/guest.h"
#include "Utils/front_core.h"
#include "Utils/road.h"
#include "drcore/request.h"
#include "guestlib/front/front_guest.h"
#include "guestlib/front/front_storage.h"
#include "guestlib/front/guest_action.h"
#include "guestlib/front/guest_rows.h"
#include "guestlib/front/rights.h"
#include "guestlib/records/guest.h"
#include "guestlib/records/vdisk.h"
#include "qxc/cluster/membership.h"
#include "qxc/store/dashboard.h"
#include "qxc/peer/sender.h"
#include "qxc/store/records.h"
#include "qxc/storage/repo_support.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoQXC {
// The guest an access key names (key type 1: a replication plan); "" when
// none. Declared here: drgroup/drgroup.h cannot be included beside
// guestlib/records/vdisk.h (both name UlvoDRGroup::Operation).
std::string GuestIdGetByAccessKey(const std::string& key, int key_type);
}  // namespace UlvoQXC

namespace TalvenorWebAPI {
namespace GuestAPI {
namespace {

namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;
using ULVO::APIRequest;
using ULVO::APIResponse;
using UlvoQXC::ReplicaMetaProxy;

constexpr char kFile[] = "Guest/Guest";

std::string User(const APIRequest* request) {
  // For log lines only; a call that needs the account itself takes GetLoginUserName() directly.
  return talvenor::LogText(request->GetLoginUserName());
}

// False after answering 409 when the caller may not act on the guest.
bool Permitted(APIRequest* request, APIResponse* response, const std::string& guest_id, int line) {
  // `line` is the caller's __LINE__, so the log entry points to the handler that refused and not
  // to this helper. The answer is already set when false comes back; the caller must return
  // without setting another.
  if (UlvoTalvenor::IsGuestPermitted(request, guest_id)) return true;
  talvenor::Log(LOG_ERR, "%s:%d Action on guest[%s] is not allowed from user[%s]", kFile, line,
                talvenor::LogText(guest_id).c_str(), User(request).c_str());
  response->SetError(409, Json::Value());
  return false;
}

// False after answering 409 when the caller is neither an administrator
// nor an advanced user.
bool AdminOrAdvanced(APIRequest* request, APIResponse* response, int line) {
  // Tests the account alone and knows no guest, which is why HostSet calls Permitted as well.
  if (UlvoTalvenor::IsAdminOrAdvancedUser(request)) return true;
  talvenor::Log(LOG_ERR, "%s:%d Action not allowed from user[%s]", kFile, line,
                User(request).c_str());
  response->SetError(409, Json::Value());
  return false;
}

// What every basic record of one request shares.
struct BasicContext {
  // Cached display states by guest id. An entry here wins over the state worked out from the
  // record, with the exception made in GetGuestBasicInfo.
  std::map<std::string, UlvoTalvenor::UIState> states;
  // Filled by GetGuestsConnectedMap and read by GetGuestStateType when it works out the display
  // state.
  std::map<std::string, uint32_t> connected;
  // The names sent in "additional"; stays empty when the parameter was absent, so AddInfoHandler
  // then gets no names.
  std::vector<std::string> names;
  // Filled by CheckAllHostAlive before ordinary guest records are built; if that call fails the
  // request ends with 403.
  std::map<std::string, bool> alive;
  // Taken once at the start of a request, so that one list never mixes the two ways of finding a
  // guest's state.
  bool not_ready = false;
};

// The basic record of one guest into `out`. 0; 401 for an empty id; 403
// when its store record cannot be read or its record not built.
int GetGuestBasicInfo(const std::string& guest_id, const BasicContext& ctx, Json::Value& out) {
  // `ctx` must be filled before the call, because nothing is looked up here on its behalf. On a
  // nonzero return `out` may be partly built, and both callers then drop it and answer with the
  // code.
  if (guest_id.empty()) return 401;
  Json::Value rec;
  DB::Dashboard guest(DB::DashCate::Guest, guest_id);
  if (guest.Get(rec, K::object) != 0 || !rec.isObject()) return 403;
  if (!UlvoTalvenor::GuestRecordBuild(guest_id, rec, out)) return 403;
  std::string part_state, status, type;
  // The result of this read is not tested: a failure does not end the record, and the text goes on
  // to the state helpers as the call left it.
  guest.Get(part_state, K::state);
  // While the dashboard is not ready the state just read is dropped and GetGuestStateFreeze
  // supplies one from the record; otherwise the stored state is adjusted by GuestShownState.
  part_state = ctx.not_ready ? UlvoTalvenor::GetGuestStateFreeze(rec, guest_id)
                             : UlvoTalvenor::GuestShownState(rec, part_state);
  UlvoTalvenor::GetGuestStateType(rec, ctx.connected, guest_id, part_state, status, type);
  // The cached pair replaces status and type together, so the two always come from the same
  // source. With "running" worked out and another status cached, the cached one is shown; with
  // "paused" worked out, the cache is ignored.
  auto cached = ctx.states.find(guest_id);
  // A guest paused on a disk error shows so, whatever was cached before.
  if (cached != ctx.states.end() && status != "paused") {
    status = cached->second.status;
    type = cached->second.status_type;
  }
  // Written after GuestRecordBuild has filled `out`, so these values replace fields of the same
  // names that the builder may have set.
  out["status"] = status;
  out["status_type"] = type;
  AddInfoHandler(guest_id, ctx.names, ctx.alive, out);
  return 0;
}

// Adds the placeholders of the replication plans to `guests` and drops their
// guests from `ids`. 0, or the code to answer (logged).
int AddReplicaPlaceholders(std::vector<std::string>& ids, Json::Value& guests) {
  std::vector<std::string> plans;
  // Codes 0 and 2 both go on; with no plans in the list the loop does nothing and `ids` keeps all
  // its guests.
  int rc = ReplicaMetaProxy::Ls(plans);
  if (rc != 0 && rc != 2) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list: GuestReplica category.", kFile, __LINE__);
    return 403;
  }
  for (const std::string& p : plans) {
    ReplicaMetaProxy proxy(p);
    // Both entries are loaded in one Init, and the two Get calls below then pick them out. Code 2
    // skips this plan alone, while any other failure gives up the whole list.
    rc = proxy.Init({ReplicaMetaProxy::kEntryExtraInfo, ReplicaMetaProxy::kEntryPlan}, "");
    if (rc == 2) continue;
    if (rc != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get: GuestReplica extra info.", kFile, __LINE__);
      return 403;
    }
    Json::Value extra, plan;
    proxy.Get(ReplicaMetaProxy::kEntryExtraInfo, extra, "");
    proxy.Get(ReplicaMetaProxy::kEntryPlan, plan, "");
    // A plan whose extra information holds no guest object gets no placeholder, and its guest also
    // stays in `ids`, so it is listed as an ordinary record.
    if (!extra.isObject() || !extra[K::guest].isObject()) continue;
    // Works on a copy of the stored guest object; the fields added below go to the answer and not
    // back to the plan.
    Json::Value entry = extra[K::guest];
    entry[K::guest_id] = UlvoQXC::GuestIdGetByAccessKey(p, 1);
    const Json::Value& repo = extra[K::repository];
    // A missing repository or a name that is not text gives an empty "repo_name", so the field is
    // there in any case.
    entry["repo_name"] =
        repo.isObject() && repo[K::name].isString() ? repo[K::name].asString() : std::string();
    // Fixed values, not looked up: a placeholder does not pass through GetGuestBasicInfo, so
    // AddInfoHandler never fills these for it.
    entry["additional"]["gsnap_supported"]["is_supported"] = true;
    entry["additional"]["gsnap_supported"]["is_host_alive"] = false;
    guests.append(entry);
    // The placeholder is already in `guests` at this point. That does no harm, since the 403 makes
    // ListBasic return without using its result.
    if (!plan.isObject() || !plan.isMember(K::guest_id)) {
      talvenor::Log(LOG_ERR, "%s:%d Invalid Protect plan has no guest id.", kFile, __LINE__);
      return 403;
    }
    // Removing the id keeps a guest from showing twice, as placeholder and as ordinary record.
    // With ids {a, b, c} and a plan for b, {a, c} remain. The end check is needed because a second
    // plan for b, or a plan for a guest not in the list, finds nothing, and erasing end() is
    // undefined.
    auto it = std::find(ids.begin(), ids.end(), plan[K::guest_id].asString());
    if (it != ids.end()) ids.erase(it);
  }
  return 0;
}

}  // namespace

void ListBasic(APIRequest* request, APIResponse* response) {
  // An absent "additional" is accepted; one that is present but not an array of strings makes the
  // request fail with 401 before the store is read.
  auto additional = request->GetAndCheckArray("additional", ULVO::PARAM_OPTIONAL,
                                              UlvoQXC::Utils::IsJsonStringArray);
  BasicContext ctx;
  ctx.not_ready = !UlvoTalvenor::IsDashboardReady();
  if (additional.IsInvalid()) {
    response->SetError(401, Json::Value());
    return;
  }
  std::vector<std::string> ids;
  int rc = DB::DashCate::Guest.List(ids);
  // Code 2 counts as a usable answer, not a failure; any other nonzero code is passed to the
  // client inside the 403.
  if (rc != 0 && rc != 2) {
    response->SetError(403, Json::Value(rc));
    return;
  }
  Json::Value result(Json::objectValue);
  // Set up as an array first, so that a cluster without guests answers with an empty list and not
  // with null.
  result["guests"] = Json::Value(Json::arrayValue);
  if (additional.IsSet()) UlvoQXC::Utils::JsArrayToVector(additional.Get(), ctx.names);
  // Has to run before the loop over `ids`, because it takes out the guests that a placeholder
  // stands for.
  if (std::find(ctx.names.begin(), ctx.names.end(), K::extra_info) != ctx.names.end()) {
    int code = AddReplicaPlaceholders(ids, result["guests"]);
    if (code != 0) {
      response->SetError(code, Json::Value());
      return;
    }
  }
  if (UlvoQXC::Utils::CheckAllHostAlive(ctx.alive) != 0) {
    response->SetError(403, Json::Value());
    return;
  }
  UlvoTalvenor::GetCachedGuestUIStateDict(ctx.states);
  UlvoTalvenor::GetGuestsConnectedMap(ctx.connected);
  // One guest that fails ends the request with its code; no partial list is sent. A guest removed
  // between the listing and this read therefore turns the answer into an error.
  for (const std::string& id : ids) {
    Json::Value entry(Json::objectValue);
    int code = GetGuestBasicInfo(id, ctx, entry);
    if (code != 0) {
      response->SetError(code, Json::Value());
      return;
    }
    result["guests"].append(entry);
  }
  // An administrator gets the full list. For others GuestsOfUser derives a second list from it, so
  // the placeholders go through that step as well as the ordinary records.
  if (request->IsAdmin()) {
    response->SetSuccess(result);
    return;
  }
  Json::Value out;
  if (GuestsOfUser(request->GetLoginUserName(), result, out) < 0) {
    response->SetError(1004, Json::Value());
    return;
  }
  response->SetSuccess(out);
}

void GetBasic(APIRequest* request, APIResponse* response) {
  auto guest_id =
      request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  auto additional = request->GetAndCheckArray("additional", ULVO::PARAM_OPTIONAL,
                                              UlvoQXC::Utils::IsJsonStringArray);
  BasicContext ctx;
  ctx.not_ready = !UlvoTalvenor::IsDashboardReady();
  // Both parameters are tested before guest_id.Get() is first used, so the rights check works on a
  // validated id.
  if (guest_id.IsInvalid() || additional.IsInvalid()) {
    response->SetError(401, Json::Value());
    return;
  }
  // Only a caller who may act on the guest reads its record.
  if (!Permitted(request, response, guest_id.Get(), __LINE__)) return;
  if (additional.IsSet()) UlvoQXC::Utils::JsArrayToVector(additional.Get(), ctx.names);
  // The shared lookups come after the rights check, so a refused caller costs no host checks.
  if (UlvoQXC::Utils::CheckAllHostAlive(ctx.alive) != 0) {
    response->SetError(403, Json::Value());
    return;
  }
  UlvoTalvenor::GetCachedGuestUIStateDict(ctx.states);
  UlvoTalvenor::GetGuestsConnectedMap(ctx.connected);
  Json::Value result(Json::objectValue);
  // GetGuestBasicInfo writes straight into this member. When it fails, `result` is left unused and
  // the client sees the code alone.
  result["guest"] = Json::Value(Json::objectValue);
  int code = GetGuestBasicInfo(guest_id.Get(), ctx, result["guest"]);
  if (code != 0) {
    response->SetError(code, Json::Value());
    return;
  }
  response->SetSuccess(result);
}

void GetSetting(APIRequest* request, APIResponse* response) {
  auto guest_id =
      request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID);
  if (guest_id.IsInvalid()) return AnswerBadParameters(kFile, __LINE__, request, response);
  const std::string& id = guest_id.Get();
  if (!Permitted(request, response, id, __LINE__)) return;
  // Guest::Get puts its own answer on the response. This handler uses that answer as a starting
  // point: an error is left as it is, and a success body is copied, extended and set again.
  UlvoTalvenor::Guest::Get(request, response);
  if (response->GetError() != 0) return;
  Json::Value result = response->GetBody();
  // Used as a set: the keys are network group ids and the values are empty strings, so a group
  // that matches twice appears once. The empty object is there even when no network matches.
  result["networks_on_host"] = Json::Value(Json::objectValue);
  Json::Value rec;
  if (DB::Dashboard(DB::DashCate::Guest, id).Get(rec, K::object) != 0 || !rec.isObject()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get info of guest[%s] from dashboard.", kFile, __LINE__,
                  id.c_str());
    response->SetError(403, Json::Value());
    return;
  }
  const Json::Value host = rec[K::host_id];
  // A guest without a host is no error; it is answered with an empty "networks_on_host", and the
  // network list is not read.
  if (!host.isString() || host.asString().empty()) {
    response->SetSuccess(result);
    return;
  }
  Json::Value networks;
  if (UlvoQXC::NetworkList(networks) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list network config", kFile, __LINE__);
    return;
  }
  for (const Json::Value& n : networks) {
    if (!n.isObject()) continue;
    const std::string group = n[K::network_group_id].asString();
    // A private network names one host, so the ids are compared; any other kind keeps its nics by
    // host id, so membership decides. For a guest on h1, a private network with host_id h1 and a
    // network with nics for h1 and h2 both count, while one with nics for h2 alone does not.
    if (n[K::type].asString() == "private") {
      if (n[K::host_id] == host) result["networks_on_host"][group] = "";
    } else if (n[K::nics].isObject() && n[K::nics].isMember(host.asString())) {
      result["networks_on_host"][group] = "";
    }
  }
  response->SetSuccess(result);
}

void GetPrivilege(APIRequest* request, APIResponse* response) {
  auto guest_id = request->GetAndCheckString("guest_id");
  auto entry_type = request->GetAndCheckString("entrytype");
  auto auth_type = request->GetAndCheckString("authtype");
  auto substr = request->GetAndCheckString("substr", ULVO::PARAM_OPTIONAL);
  auto offset = request->GetAndCheckInt("offset");
  auto limit = request->GetAndCheckInt("limit");
  // Turns the text into the library's number; 0 means the text was not a usable type and leads to
  // 1002 below.
  const int auth = UlvoQXC::strType2authType(auth_type.Get());
  const std::string sub = request->HasParam("substr") ? substr.Get() : std::string();
  if ((entry_type.Get() != "users" && entry_type.Get() != "groups") || guest_id.IsInvalid() ||
      auth == 0) {
    response->SetError(1002, Json::Value());
    return;
  }
  // The rules name the guest's users: only a caller who may act on it
  // reads them.
  if (!Permitted(request, response, guest_id.Get(), __LINE__)) return;
  std::vector<UlvoQXC::tagGuestAdminRule> rules;
  int total = 0;
  // `rules` receives the page chosen by offset and limit, and `total` is filled by the same call,
  // so it need not equal the length of "rules".
  if (UlvoQXC::gaGuestGet(guest_id.Get(), entry_type.Get(), auth, rules, offset.Get(), limit.Get(),
                          total, sub) < 0) {
    response->SetError(1000, Json::Value());
    return;
  }
  Json::Value result(Json::objectValue);
  result["rules"] = Json::Value(Json::arrayValue);
  for (const auto& r : rules) {
    Json::Value e;
    e["entrytype"] = r.entry_type;
    e["authtype"] = r.auth_type;
    e["name"] = r.name;
    e["id"] = static_cast<Json::UInt>(r.id);
    e["authlevel"] = r.auth_level;
    e["allow"] = r.allow;
    result["rules"].append(e);
  }
  result["total"] = total;
  response->SetSuccess(result);
}

void GetUserCount(APIRequest* request, APIResponse* response) {
  auto guest_id = request->GetAndCheckString("guest_id");
  if (guest_id.IsInvalid()) return AnswerBadParameters(kFile, __LINE__, request, response);
  Json::Value result(Json::objectValue);
  result["adv_user_num"] = 0;
  // An empty id passes validation here and is answered with 0, without a rights check or a lookup,
  // as no guest is named.
  if (!guest_id.Get().empty()) {
    if (!Permitted(request, response, guest_id.Get(), __LINE__)) return;
    int n = UlvoTalvenor::GetGuestAdvUserCount(guest_id.Get());
    // A negative count is the helper's failure sign and must not reach the client as a number of
    // users.
    if (n < 0) {
      response->SetError(403, Json::Value());
      return;
    }
    result["adv_user_num"] = n;
  }
  response->SetSuccess(result);
}

void GenMac(APIRequest* /*request*/, APIResponse* response) {
  std::string mac;
  // Takes nothing from the request. The address is only generated here and not stored, so nothing
  // in this handler reserves it for the caller.
  if (UlvoQXC::VNicMacAddrGen(mac) != 0) {
    response->SetError(405, Json::Value());
    return;
  }
  Json::Value result;
  result["mac"] = mac;
  response->SetSuccess(result);
}

void ListResource(APIRequest* request, APIResponse* response) {
  const std::string user = request->GetLoginUserName();
  const bool admin = request->IsAdmin();
  std::vector<std::string> hosts, groups, repos;
  int rh = DB::DashCate::Host.List(hosts);
  int rn = DB::DashCate::NetworkGroup.List(groups);
  int rr = DB::DashCate::Repository.List(repos);
  // The host list must succeed with 0, while the two others may also give 2. A cluster without
  // repositories or networks thus gets its own code, 922 or 923, and not the general 403.
  if (rh != 0 || (rn != 0 && rn != 2) || (rr != 0 && rr != 2)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get info from dashboard.", kFile, __LINE__);
    response->SetError(403, Json::Value());
    return;
  }
  if (repos.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d There are no repos in the cluster.", kFile, __LINE__);
    response->SetError(922, Json::Value());
    return;
  }
  if (!AdminOrAdvanced(request, response, __LINE__)) return;
  std::set<std::string> usable_nets, usable_repos;
  // For an administrator both sets stay empty, which is harmless because the later tests read
  // `admin ||` first. For others an entry missing from the sets is still listed, with "permitted"
  // false.
  if (!admin) {
    Json::Value avail;
    if (UlvoQXC::gaUserListAvail(user, false, avail) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get networks or repositories by user[%s] on host[%s]",
                    kFile, __LINE__, talvenor::LogText(user).c_str(), DB::DBLocalhostID().c_str());
      response->SetError(405, Json::Value());
      return;
    }
    for (const auto& v : avail["networks"]) usable_nets.insert(v.asString());
    for (const auto& v : avail["repositories"]) usable_repos.insert(v.asString());
  }
  Json::Value result(Json::objectValue);
  // The two maxima are taken separately and may come from different hosts: with 16 cores and 32 of
  // memory on one, 8 and 64 on the other, the answer is 16 and 64, though no single host offers
  // both. A value that is not an integer is passed over.
  long long max_cpu = 0, max_ram = 0;
  for (const std::string& h : hosts) {
    Json::Value rec;
    if (DB::Dashboard(DB::DashCate::Host, h).Get(rec, K::object) != 0 || !rec.isObject()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get info of host[%s] from dashboard.", kFile,
                    __LINE__, h.c_str());
      response->SetError(403, Json::Value());
      return;
    }
    if (rec[K::alloc_vcpu_cores].isIntegral())
      max_cpu = std::max(max_cpu, static_cast<long long>(rec[K::alloc_vcpu_cores].asInt64()));
    if (rec[K::ram_size].isIntegral())
      max_ram = std::max(max_ram, static_cast<long long>(rec[K::ram_size].asInt64()));
  }
  result["max_cpu_num"] = static_cast<Json::Int64>(max_cpu);
  result["max_ram_size"] = static_cast<Json::Int64>(max_ram);
  result["networks"] = Json::Value(Json::arrayValue);
  // Turns true once a network the caller may use is private or has a nic on some host. Networks
  // that are not permitted do not count, so a user without a usable one gets 923 even if the
  // cluster has nics.
  bool any_nic = false;
  for (const std::string& g : groups) {
    const bool permitted = admin || usable_nets.count(g) > 0;
    Json::Value rec;
    if (DB::Dashboard(DB::DashCate::NetworkGroup, g).Get(rec, K::object) != 0 || !rec.isObject()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get network geoup[%s] from dashboard.", kFile,
                    __LINE__, g.c_str());
      response->SetError(403, Json::Value());
      return;
    }
    bool sriov = false;
    if (rec[K::type].asString() == "private") {
      if (permitted) any_nic = true;
    } else if (rec[K::nics].isObject()) {
      for (const std::string& h : rec[K::nics].getMemberNames()) {
        const Json::Value& host_nics = rec[K::nics][h];
        std::vector<std::string> names =
            host_nics.isObject() ? host_nics.getMemberNames() : std::vector<std::string>();
        // The !any_nic test keeps a later host with no nics from setting the flag back to false.
        if (permitted && !any_nic) any_nic = !names.empty();
        for (const std::string& nic : names) {
          Json::Value card;
          // Reads the card from the host's own record, at the path "nics/" plus its name. Each
          // card is read even after one with SR-IOV was found, so a single unreadable card ends
          // the request with 403.
          if (DB::Dashboard(DB::DashCate::Host, h).Get(card, std::string(K::nics) + "/" + nic) !=
              0) {
            talvenor::Log(LOG_ERR, "%s:%d Failed to GetJson: Host/%s/nics/%s", kFile, __LINE__,
                          talvenor::LogText(h).c_str(), talvenor::LogText(nic).c_str());
            response->SetError(403, Json::Value());
            return;
          }
          // One card with the flag on any host is enough for the whole network; a missing flag or
          // one that is not a boolean counts as off.
          sriov = sriov || (card.isObject() && card[K::enable_sriov].isBool() &&
                            card[K::enable_sriov].asBool());
        }
      }
    }
    Json::Value e;
    e["name"] = rec[K::name];
    e["network_id"] = g;
    e["support_sriov"] = sriov;
    e["permitted"] = permitted;
    result["networks"].append(e);
  }
  if (!any_nic) {
    talvenor::Log(LOG_ERR, "%s:%d There are no nics for VM in the cluster.", kFile, __LINE__);
    response->SetError(923, Json::Value());
    return;
  }
  for (const std::string& r : repos) {
    Json::Value rec;
    std::string state;
    DB::Dashboard repo(DB::DashCate::Repository, r);
    if (repo.Get(rec, K::object) != 0 || !rec.isObject()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get info of repository[%s] from dashboard.", kFile,
                    __LINE__, r.c_str());
      response->SetError(403, Json::Value());
      return;
    }
    if (repo.Get(state, K::state) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get state info of repository[%s] from dashboard.",
                    kFile, __LINE__, r.c_str());
      response->SetError(403, Json::Value());
      return;
    }
    Json::Value e;
    e["name"] = rec[K::name];
    e["repo_id"] = r;
    std::string status, type;
    UlvoTalvenor::GetStateType(UlvoTalvenor::kStateRepo, state, status, type);
    // A repository in an error state is listed without sizes and as not permitted, even for an
    // administrator. Leaving here also avoids asking its host about the volume.
    if (type == "error") {
      e["permitted"] = false;
      result["repos"].append(e);
      continue;
    }
    const std::string host = rec[K::host_id].asString();
    Json::Value params, info;
    params["volume_path"] = rec[K::location_volume];
    // Unlike the store reads above, a failure here drops this one repository from the answer and
    // goes on, so one host that does not reply cannot block the whole list.
    if (!UlvoTalvenor::GetVolumeInfo(host, params, info)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get info of [%s] on host[%s].", kFile, __LINE__,
                    talvenor::LogText(rec[K::location_volume].asString()).c_str(), host.c_str());
      continue;
    }
    // Accepts a size as a number or as decimal text, so 1024 and "1024" both give 1024; anything
    // else gives 0. It reads `info` by reference, so it is valid only within this pass of the
    // loop.
    auto bytes = [&](const char* key) -> Json::UInt64 {
      const Json::Value& v = info["volume"][key];
      if (v.isUInt64()) return v.asUInt64();
      if (v.isString()) return std::strtoull(v.asCString(), nullptr, 10);
      return 0;
    };
    e["volume_size"] = bytes("size_total_byte");
    e["free_size"] = bytes("size_free_byte");
    e["permitted"] = admin || usable_repos.count(r) > 0;
    result["repos"].append(e);
  }
  response->SetSuccess(result);
}

void CheckReplicaState(APIRequest* request, APIResponse* response) {
  auto guest_id =
      request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID);
  if (guest_id.IsInvalid()) return AnswerBadParameters(kFile, __LINE__, request, response);
  const std::string& id = guest_id.Get();
  std::vector<std::string> plans;
  if (UlvoQXC::ReplicaIdsGetByGuest(id, plans) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list protect ids of guest [%s].", kFile, __LINE__,
                  id.c_str());
    response->SetError(403, Json::Value());
    return;
  }
  // Looked up once, since it depends on the guest and not on the plan; the loop pairs it with each
  // plan's own dr_host_id. A guest without plans still needs this lookup to succeed.
  std::string repo_host;
  if (UlvoQXC::vgConfRepoHostIdGet(id, repo_host) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get host id of guest [%s].", kFile, __LINE__,
                  id.c_str());
    response->SetError(403, Json::Value());
    return;
  }
  // Stops at the first plan that fails, so success means that no plan reached an error. With no
  // plans the loop is empty and the answer is null.
  for (const std::string& p : plans) {
    ReplicaMetaProxy proxy(p);
    Json::Value plan, report;
    if (proxy.Init({ReplicaMetaProxy::kEntryPlan}, "") != 0 ||
        proxy.Get(ReplicaMetaProxy::kEntryPlan, plan, "") != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get object of protection [%s].", kFile, __LINE__,
                    p.c_str());
      response->SetError(403, Json::Value());
      return;
    }
    // A plan that names no second host is passed over: neither its status nor any host is tested.
    if (!plan.isObject() || !plan.isMember(K::dr_host_id)) continue;
    // The first Init asked for the plan alone. The report is loaded separately here, so plans
    // skipped above do not cost this read.
    if (proxy.Init({ReplicaMetaProxy::kEntryOpReport}, "") != 0 ||
        proxy.Get(ReplicaMetaProxy::kEntryOpReport, report, "") != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get op_report of protection [%s].", kFile, __LINE__,
                    p.c_str());
      response->SetError(403, Json::Value());
      return;
    }
    const std::string op_status = report.isObject() ? report[K::op_status].asString() : "";
    // Status must be the integer 1 and the last operation must not be "failover". Status 1 with an
    // empty op_status goes on; status 1 with "failover", or status 2, answers 938. A report that
    // is not an object reads as an empty op_status.
    if (!plan[K::status].isIntegral() || plan[K::status].asInt64() != 1 ||
        op_status == "failover") {
      talvenor::Log(LOG_ERR, "%s:%d The status of protection [%s] is not normal, op_status [%s].",
                    kFile, __LINE__, p.c_str(), talvenor::LogText(op_status).c_str());
      response->SetError(938, Json::Value());
      return;
    }
    // Tests the repository host again for each plan, so three plans can mean six host checks. An
    // unreadable host record gives 403, while a host that does not answer gives 938.
    for (const std::string& h : {repo_host, plan[K::dr_host_id].asString()}) {
      Json::Value host;
      if (DB::Dashboard(DB::DashCate::Host, h).Get(host, K::object) != 0 || !host.isObject()) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get object of host [%s].", kFile, __LINE__,
                      talvenor::LogText(h).c_str());
        response->SetError(403, Json::Value());
        return;
      }
      const std::string addr = host[K::management_ip].asString();
      if (!UlvoQXC::Utils::isHostAlive(addr, 1, 3)) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to ping host: %s.", kFile, __LINE__,
                      talvenor::LogText(addr).c_str());
        response->SetError(938, Json::Value());
        return;
      }
    }
  }
  response->SetSuccess(Json::Value());
}

void CheckStorMigrate(APIRequest* request, APIResponse* response) {
  auto guest_id =
      request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID);
  auto repo_id =
      request->GetAndCheckString("repo_id", ULVO::PARAM_OPTIONAL, UlvoQXC::Utils::isUUID);
  if (guest_id.IsInvalid() || repo_id.IsInvalid())
    return AnswerBadParameters(kFile, __LINE__, request, response);
  if (!AdminOrAdvanced(request, response, __LINE__)) return;
  const std::string& id = guest_id.Get();
  // A refusal is a successful answer that carries a "reason" number; error codes are kept for
  // checks that could not be carried out. The client must therefore look at the body and not just
  // at success.
  auto reason = [&](int code) {
    Json::Value r;
    r["reason"] = code;
    response->SetSuccess(r);
  };
  Json::Value rec;
  if (DB::Dashboard(DB::DashCate::Guest, id).Get(rec, K::object) != 0 || !rec.isObject() ||
      !rec.isMember(K::repository_id)) {
    talvenor::Log(LOG_ERR, "%s:%d Fail to get info of guest[%s] from dashboard", kFile, __LINE__,
                  id.c_str());
    response->SetError(403, Json::Value());
    return;
  }
  int type = UlvoQXC::vgConfDiskTypeGet(id);
  if (type < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get vdisk type of guest[%s].", kFile, __LINE__,
                  id.c_str());
    response->SetError(403, Json::Value());
    return;
  }
  // From here the tests run in a fixed order and the first that fails decides the answer. A guest
  // that has both plans and snapshots is reported with 2005 and never reaches 2004.
  if (type != 2) return reason(941);
  std::vector<std::string> plans;
  if (UlvoQXC::ReplicaIdsGetByGuest(id, plans) != 0) {
    response->SetError(403, Json::Value());
    return;
  }
  if (!plans.empty()) return reason(2005);
  std::string source;
  if (UlvoQXC::vgConfRepoHostIdGet(id, source) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Can't find the hostId by guestId [%s]", kFile, __LINE__,
                  id.c_str());
    response->SetError(1700, Json::Value());
    return;
  }
  UlvoQXC::WebapiFunctor call("ULVO.QXC.GuestSnap", 1);
  UlvoDRCore::Response reply;
  Json::Value p;
  // The guest id itself serves as the access key, with key type 0. Just the count is asked for, as
  // the snapshots themselves are not needed.
  p["access_key"] = id;
  p["key_type"] = 0;
  p["is_count_only"] = true;
  // Sent to the host found through vgConfRepoHostIdGet, not to the local one.
  call("list", p, reply, source);
  if (!reply.isSuccess() || !reply.hasDataField("count")) {
    LogBadResponse(kFile, __LINE__, reply, call.request());
    response->SetError(1703, Json::Value());
    return;
  }
  if (reply.getDataField("count").asInt64() != 0) return reason(2004);
  // Without a target the general checks are all there is to do, and null tells the caller that
  // none of them objected.
  if (!repo_id.IsSet()) return response->SetSuccess(Json::Value());
  Json::Value target;
  if (DB::Dashboard(DB::DashCate::Repository, repo_id.Get()).Get(target, K::object) != 0 ||
      !target.isObject()) {
    talvenor::Log(LOG_ERR, "%s:%d Fail to get info of guest[%s] from dashboard", kFile, __LINE__,
                  id.c_str());
    response->SetError(403, Json::Value());
    return;
  }
  // The guest's disks are already in this repository, so neither host is asked.
  if (repo_id.Get() == rec[K::repository_id].asString()) return response->SetSuccess(Json::Value());

  // Returns true only when the caller should go on; on false the answer has been set. For the
  // source, 0 goes on, 1803 and 1804 give reasons 2002 and 2006, and another nonzero code ends
  // with null. For the target, 1801 gives reason 2003 as well, and 0 ends with null. A reply value
  // that is not an integer counts as 0.
  auto ask = [&](const Json::Value& params, const std::string& host, bool target_host) -> bool {
    // `call` last served the snapshot query, so the API must be switched before the new method is
    // sent.
    call.setAPI("ULVO.QXC.Guest");
    call.setVersion(1);
    call.clear();
    call("check_stor_migrate", params, reply, host);
    if (!reply.isSuccess()) {
      response->SetError(reply.getErrCode() == 507 ? 407 : 2001, Json::Value());
      return false;
    }
    const Json::Value support = reply.getDataField("stor_migrate_support");
    const long long v = support.isIntegral() ? support.asInt64() : 0;
    if (v == 1803) {
      reason(2002);
      return false;
    }
    if (v == 1804) {
      reason(2006);
      return false;
    }
    if (target_host && v == 1801) {
      reason(2003);
      return false;
    }
    if (v != 0 || target_host) {
      response->SetSuccess(Json::Value());
      return false;
    }
    return true;
  };
  // The source goes first, with empty parameters. If its answer settles the matter, the disks are
  // not summed and the target host is not contacted.
  if (!ask(Json::Value(Json::objectValue), source, false)) return;
  Json::UInt64 total = 0;
  // The target host is told the combined size: disks of 10 and 30 make 40. One unreadable disk
  // ends the check, since a sum without it would be too small.
  for (const Json::Value& d : rec[K::vdisks]) {
    UlvoQXC::tagVDisk disk;
    if (!d.isString() || UlvoQXC::vDiskGet(d.asString(), disk) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get info of vdisk [%s]", kFile, __LINE__,
                    talvenor::LogText(d.asString()).c_str());
      response->SetError(403, Json::Value());
      return;
    }
    total += disk.size;
  }
  Json::Value params;
  params["repo_id"] = repo_id.Get();
  params["stor_migrate_size"] = total;
  // The result can be ignored: with target_host true each path through `ask` has set the answer
  // and returns false.
  ask(params, target[K::host_id].asString(), true);
}

void HostSet(APIRequest* request, APIResponse* response) {
  auto guest_id =
      request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  auto host_id = request->GetAndCheckString("host_id");
  const std::string user = request->GetLoginUserName();
  // Three separate rights are tested: the kind of account here, then the guest, then for
  // non-administrators the target host. All come before the request is sent on, as nothing in this
  // handler undoes an assignment.
  if (!AdminOrAdvanced(request, response, __LINE__)) return;
  if (guest_id.IsInvalid() || host_id.IsInvalid())
    return AnswerBadParameters(kFile, __LINE__, request, response);
  if (!Permitted(request, response, guest_id.Get(), __LINE__)) return;
  if (!request->IsAdmin()) {
    Json::Value avail;
    if (UlvoQXC::gaUserListAvail(user, false, avail) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get available hosts of user[%s] from host[%s]", kFile,
                    __LINE__, talvenor::LogText(user).c_str(), DB::DBLocalhostID().c_str());
      response->SetError(405, Json::Value());
      return;
    }
    // Being allowed on the guest is not enough: the host must also be among those available to the
    // user, else the answer is 409.
    if (!UlvoTalvenor::IsContainJs(avail["hosts"], host_id.Get())) {
      talvenor::Log(LOG_ERR, "%s:%d The target host[%s] is not allowed from user[%s]", kFile,
                    __LINE__, talvenor::LogText(host_id.Get()).c_str(),
                    talvenor::LogText(user).c_str());
      response->SetError(409, Json::Value());
      return;
    }
  }
  UlvoDRCore::Request rq;
  rq.setAPI("ULVO.QXC.Guest");
  rq.setVersion(1);
  rq.setMethod("hostset");
  rq.addParam("guest_id", guest_id.Get());
  rq.addParam("host_id", host_id.Get());
  // Goes through the local host whatever the target is; the target travels only as the "host_id"
  // parameter.
  UlvoDRCore::Response reply = UlvoQXC::Sender::localhost().process(rq);
  if (reply.isSuccess()) {
    response->SetSuccess(Json::Value());
    return;
  }
  LogBadResponse(kFile, __LINE__, reply, rq);
  // Code 507 is passed on as 407, as CheckStorMigrate does; every other failure becomes 907, and
  // the details stay in the log.
  response->SetError(reply.getErrCode() == 507 ? 407 : 907, Json::Value());
}

}  // namespace GuestAPI
}  // namespace TalvenorWebAPI
