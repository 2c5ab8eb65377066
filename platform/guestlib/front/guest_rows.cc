/*
 * Builds the JSON row that describes a guest and answers the front's get, set and delete requests
 * for one guest. Each handler starts with PermittedGuest, which has already sent the error
 * response when it returns an empty id. Get then reads the store directly, while Set and Delete
 * pass the request on through Forward, which writes the response itself. Delete therefore learns
 * the outcome from the response object. Two helpers stand apart: one picks an unused MAC address,
 * the other loads cached UI states from a file.
 */
#include "guestlib/front/guest_rows.h"

#include <syslog.h>

#include <cerrno>
#include <random>
#include <set>
#include <vector>

#include "drcore/request.h"
#include "guestlib/front/front_storage.h"
#include "guestlib/front/guest_action.h"
#include "guestlib/front/rights.h"
#include "guestlib/front/shares.h"
#include "guestlib/records/guest.h"
#include "guestlib/records/vdisk.h"
#include "qxc/failover/guest_pause_cause.h"
#include "qxc/store/dashboard.h"
#include "qxc/peer/sender.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/storage/repo_support.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"
#include "talvenor/reason.h"

namespace UlvoQXC {

// Draws random addresses until one is not held by any vNIC record. Nothing is reserved here: an
// address counts as taken only once a record holds it. `mac` is written only on success.
int VNicMacAddrGen(std::string& mac) {
  std::map<std::string, Json::Value> nics;
  if (CategoryObjects(DB::DashCate::vNic, nics) != 0) return -EIO;
  std::set<std::string> taken;
  for (const auto& [id, n] : nics) {
    // A record that is not an object adds an empty string to the set, which no generated address
    // can equal.
    std::string m = n.isObject() ? n[DB::_k::mac_address].asString() : "";
    // Stored addresses may be in upper case, while the format below prints lower case; without
    // this a used address would seem free. The cast matters because tolower is undefined for
    // negative char values.
    for (auto& ch : m) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    taken.insert(m);
  }
  std::random_device rd;
  // The limit keeps the call from looping forever when nearly all addresses are taken. Three
  // random bytes give 16,777,216 possibilities, so running out of tries is unlikely in a sparsely
  // used range.
  for (int i = 0; i < 1000; ++i) {
    char buf[32];
    // The mask and the two-digit format keep the length at 17 characters: a byte of 10 prints as
    // "0a".
    snprintf(buf, sizeof(buf), "52:54:00:%02x:%02x:%02x", rd() & 0xff, rd() & 0xff, rd() & 0xff);
    if (!taken.count(buf)) {
      mac = buf;
      return 0;
    }
  }
  return -EAGAIN;
}

}  // namespace UlvoQXC

namespace UlvoTalvenor {

namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;
using ULVO::APIRequest;
using ULVO::APIResponse;

namespace {
constexpr char kFile[] = "guestlib/guest_rows";

std::string UIStateFile() { return talvenor::RootPath("/var/run/talvenor/guest_ui_state.json"); }
}  // namespace

// A missing, unreadable or malformed file leaves the map empty, so callers see no cached state
// instead of an error.
void GetCachedGuestUIStateDict(std::map<std::string, UIState>& states) {
  states.clear();
  Json::Value all;
  if (!talvenor::JsonFromFile(UIStateFile(), &all) || !all.isObject()) return;
  for (const auto& id : all.getMemberNames()) {
    const Json::Value& e = all[id];
    // An entry needs both strings; one with only a status is dropped, not half filled.
    if (!e.isObject() || !e["status"].isString() || !e["status_type"].isString()) continue;
    states[id] = UIState{e["status"].asString(), e["status_type"].asString()};
  }
}

// Works on a copy of `out` and assigns it at the end, so a false return leaves the caller's value
// alone. Members already in `out` that are not set here survive, which lets a caller add to an
// existing row.
bool GuestRecordBuild(const std::string& guest_id, const Json::Value& rec, Json::Value& out) {
  if (!rec.isObject()) return false;
  const std::string host_id = rec[K::host_id].isString() ? rec[K::host_id].asString() : "";
  const std::string repo_id =
      rec[K::repository_id].isString() ? rec[K::repository_id].asString() : "";
  std::string host_name, repo_name;
  // An empty id is valid and gives an empty name, but an id that cannot be resolved fails the row.
  // Get then answers 403 instead of showing a guest with a blank host or repository.
  if (!host_id.empty() && !UlvoQXC::Utils::GetHostNameById(host_id, host_name)) return false;
  if (!repo_id.empty() && GetRepoNameById(repo_id, repo_name) != 0) return false;
  bool online = false;
  UlvoQXC::vgConfIsGuestOnline(guest_id, online);
  const int state = rec[K::state].isInt() ? rec[K::state].asInt() : 0;
  const bool acting = state == UlvoQXC::kGuestCreating || state == UlvoQXC::kGuestMigrating ||
                      state == UlvoQXC::kGuestImporting || state == UlvoQXC::kGuestStorMigrating;
  // These two helpers replace a missing or wrongly typed member with a default, so older or
  // partial records still give a complete row.
  auto int_or = [&](const char* key, int def) {
    return rec[key].isIntegral() ? rec[key].asInt() : def;
  };
  auto str_or = [&](const char* key, const char* def) {
    return rec[key].isString() ? rec[key].asString() : std::string(def);
  };
  Json::Value o = out.isObject() ? out : Json::Value(Json::objectValue);
  o["name"] = rec[K::name];
  o["guest_id"] = guest_id;
  o["vcpu_num"] = int_or(K::vcpu_num, 0);
  // Widened before multiplying: a stored 4194304 becomes 4294967296, which does not fit a 32-bit
  // int.
  o["vram_size"] = static_cast<Json::Int64>(int_or(K::vram_size, 0)) * 1024;
  o["video_card"] = str_or(K::video_card, "cirrus");
  o["nxo_version"] = str_or(K::version, "");
  o["host_name"] = host_name;
  o["host_id"] = host_id;
  o["is_online"] = online;
  o["is_acting"] = acting;
  o["cpu_passthru"] = rec[K::cpu_passthru].isBool() && rec[K::cpu_passthru].asBool();
  o["is_general_vm"] = rec[K::is_general_vm].isBool() && rec[K::is_general_vm].asBool();
  // Copied only when present, so readers of the row can tell a record without the member from one
  // with an empty list.
  if (rec.isMember(K::iso_images)) o["iso_images"] = rec[K::iso_images];
  o["autorun"] = int_or(K::autorun, 0);
  Json::Value host;
  long long ram = 0;
  // The host record is read only when a host is set; without one, or without an integer size,
  // host_ram_size is 0.
  if (!host_id.empty() && DB::Dashboard(DB::DashCate::Host, host_id).Get(host, K::object) == 0 &&
      host[K::ram_size].isIntegral())
    ram = host[K::ram_size].asLargestInt();
  o["host_ram_size"] = static_cast<Json::Int64>(ram);
  o["repo_name"] = repo_name;
  o["repo_id"] = repo_id;
  o["desc"] = str_or(K::desc, "");
  o["boot_from"] = str_or(K::boot_from, "disk");
  // Without a stored choice this follows is_general_vm, so it must stay below the line that sets
  // that member. A stored value that is not a boolean counts as false.
  o["hyperv_enlighten"] = rec.isMember(K::hyperv_enlighten) ? rec[K::hyperv_enlighten].isBool() &&
                                                                  rec[K::hyperv_enlighten].asBool()
                                                            : o["is_general_vm"].asBool();
  // A record without the member is shown as having one empty slot.
  if (rec.isMember(K::usbs)) {
    o["usbs"] = rec[K::usbs];
  } else {
    o["usbs"] = Json::Value(Json::arrayValue);
    o["usbs"].append("unmounted");
  }
  o["kb_layout"] = str_or(K::kb_layout, "Default");
  o["cpu_pin_num"] = int_or(K::cpu_pin_num, 0);
  o["cpu_weight"] = int_or(K::cpu_weight, 256);
  // Why a running guest is paused (a disk error), while it is.
  const std::string paused = UlvoQXC::GuestRecordPauseReason(rec);
  // The else branch is needed because `o` may start from an earlier row: without it, a resumed
  // guest would keep its old pause reason.
  if (!paused.empty())
    o["pause_reason"] = paused;
  else
    o.removeMember("pause_reason");
  out = o;
  return true;
}

namespace Guest {

namespace {

// The checked "guest_id" of a request, or "" after answering 401 / 409.
std::string PermittedGuest(APIRequest* request, APIResponse* response) {
  auto guest_id =
      request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID);
  if (guest_id.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", kFile, __LINE__,
                  talvenor::LogText(talvenor::RedactedText(request->GetParam("")), 4096).c_str());
    response->SetError(401, Json::Value());
    return "";
  }
  // Runs only once the id is known to be a UUID, and before a handler reads or changes the guest.
  if (!IsGuestPermitted(request, guest_id.Get())) {
    talvenor::Log(LOG_ERR, "%s:%d Action on guest[%s] is not allowed from user[%s]", kFile,
                  __LINE__, guest_id.Get().c_str(),
                  talvenor::LogText(request->GetLoginUserName()).c_str());
    response->SetError(409, Json::Value());
    return "";
  }
  return guest_id.Get();
}

// Sends the request as it came to this host's ULVO.QXC.Guest `method`.
void Forward(APIRequest* request, APIResponse* response, const std::string& method) {
  UlvoDRCore::Request req;
  req.setAPI("ULVO.QXC.Guest");
  req.setVersion(1);
  req.setMethod(method);
  Json::Value params = request->GetParam("");
  // A user's files of an ISO list open with her rights at every start;
  // the name is the front's to give, never the caller's.
  if (params.isObject()) {
    params.removeMember("iso_user");
    // Only a request that carries an ISO list gets the name, which is empty for an administrator.
    // The removal above is unconditional, so a name sent without a list is dropped too.
    if (params.isMember("iso_images"))
      params["iso_user"] = request->IsAdmin() ? "" : request->GetLoginUserName();
  }
  req.addParam(params);
  // Goes to this host whatever host the guest is on, unlike PwrCtl, which asks the guest's own
  // host.
  UlvoDRCore::Response resp = UlvoQXC::Sender::localhost().process(req);
  if (resp.isSuccess()) {
    response->SetSuccess(resp.getData());
    return;
  }
  // The sender logged the failure with its reason and request id.
  const int code = resp.getErrCode();
  response->SetError(code == 507 ? 407 : code, Json::Value());
}

}  // namespace

void Get(APIRequest* request, APIResponse* response) {
  const std::string guest_id = PermittedGuest(request, response);
  if (guest_id.empty()) return;
  Json::Value rec, out;
  // `out` starts as null, so the row is built from nothing. An unreadable record and a row that
  // cannot be completed get the same 403.
  if (DB::Dashboard(DB::DashCate::Guest, guest_id).Get(rec, K::object) != 0 ||
      !GuestRecordBuild(guest_id, rec, out)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get info of guest[%s] from dashboard.", kFile, __LINE__,
                  guest_id.c_str());
    response->SetError(403, Json::Value());
    return;
  }
  out["vnics"] = Json::Value(Json::arrayValue);
  // A listed vNIC that cannot be read is left out and the request still succeeds, so the answer
  // may hold fewer entries than the record. The disks below are treated the same way.
  for (const auto& id : rec[K::vnics]) {
    Json::Value nic;
    if (!id.isString() ||
        DB::Dashboard(DB::DashCate::vNic, id.asString()).Get(nic, K::object) != 0 ||
        !nic.isObject())
      continue;
    Json::Value e;
    e["vnic_id"] = id;
    e["network_id"] = nic[K::network_group_id].isString() ? nic[K::network_group_id] : "";
    e["mac"] = nic[K::mac_address].isString() ? nic[K::mac_address] : "";
    e["vnic_type"] = nic[K::vnic_type].isInt() ? nic[K::vnic_type].asInt() : 1;
    e["prefer_sriov"] = nic[K::prefer_sriov].isBool() && nic[K::prefer_sriov].asBool();
    out["vnics"].append(e);
  }
  out["vdisks"] = Json::Value(Json::arrayValue);
  for (const auto& id : rec[K::vdisks]) {
    UlvoQXC::tagVDisk d;
    if (!id.isString() || UlvoQXC::vDiskGet(id.asString(), d) != 0) continue;
    Json::Value e;
    e["vdisk_id"] = d.vdisk_id;
    e["repo_id"] = d.repo_id;
    e["size"] = static_cast<Json::UInt64>(d.size);
    e["vdisk_mode"] = d.mode;
    Json::Value disk;
    // A second read of the same disk, for the unmap flag in its stored object. If it fails, `disk`
    // stays null and the flag is false.
    DB::Dashboard(DB::DashCate::vDisk, id.asString()).Get(disk, K::object);
    e["unmap"] = disk.isObject() && disk[K::unmap].isBool() && disk[K::unmap].asBool();
    out["vdisks"].append(e);
  }
  response->SetSuccess(out);
}

void Set(APIRequest* request, APIResponse* response) {
  // Only emptiness matters here, since Forward takes the id from the request's own parameters.
  if (PermittedGuest(request, response).empty()) return;
  // An ISO file of a shared folder only for a caller who may read it.
  std::string refused;
  // Any nonzero result refuses the whole change, not just the one image. It has to come before
  // Forward, which sends the list on as it stands.
  if (IsoImagesAllowed(request->GetLoginUserName(), request->IsAdmin(),
                       request->GetParam("iso_images"), &refused) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d User [%s] may not read the shared folder of ISO image [%s]",
                  kFile, __LINE__, talvenor::LogText(request->GetLoginUserName()).c_str(),
                  talvenor::LogText(refused, 512).c_str());
    response->SetError(409, Json::Value());
    return;
  }
  Forward(request, response, "set");
}

void Delete(APIRequest* request, APIResponse* response) {
  const std::string guest_id = PermittedGuest(request, response);
  if (guest_id.empty()) return;
  // Named before it goes.
  std::string name;
  if (GetGuestNameById(guest_id, name) != 0 || name.empty()) name = guest_id;
  Forward(request, response, "delete");
  // Forward returns nothing, so the response it filled is the only sign of success. The cluster
  // log gets one line either way, but a refusal by PermittedGuest has already returned and leaves
  // none.
  if (response->IsSuccess()) {
    UlvoQXC::ClusterLogAddOnlyFromUser(request, UlvoQXC::kClusterLogInfo,
                                       "The virtual machine [%s] has been deleted.", name.c_str());
    return;
  }
  const std::string why = talvenor::CurrentReason();
  UlvoQXC::ClusterLogAddOnlyFromUser(request, UlvoQXC::kClusterLogError,
                                     "Failed to delete the virtual machine [%s]. Reason: [%s].",
                                     name.c_str(), why.empty() ? "unknown" : why.c_str());
}

}  // namespace Guest
}  // namespace UlvoTalvenor
