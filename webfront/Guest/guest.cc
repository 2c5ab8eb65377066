/*
 * Serves the virtual machine calls of the web front: creating a guest, listing guests, showing one
 * in detail and listing the USB devices of the hosts. The list and the detail view join records of
 * the cluster store with live figures asked of the hosts, and hold back guests the caller has no
 * right to. Creation checks its parameters within the request and then starts a background body,
 * which sends the job to the host of the chosen repository, follows the remote task as a
 * percentage and finally grants rights on the new guest. Helpers report failures through the
 * response they are given, so their callers simply return.
 */
#include "Guest/guest.h"

#include <syslog.h>

#include <cstdint>
#include <map>
#include <vector>

#include "Utils/front_core.h"
#include "Utils/road.h"
#include "guestlib/front/front_guest.h"
#include "guestlib/front/front_storage.h"
#include "guestlib/front/guest_rows.h"
#include "guestlib/front/ha_front.h"
#include "guestlib/front/rights.h"
#include "guestlib/front/shares.h"
#include "guestlib/records/guest.h"
#include "qxc/failover/liveness.h"
#include "qxc/cluster/upgrade.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/store/dashboard.h"
#include "qxc/web/front_support.h"
#include "qxc/peer/poll.h"
#include "qxc/peer/sender.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace TalvenorWebAPI {
namespace GuestAPI {
namespace {

namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;
using ULVO::APIRequest;
using ULVO::APIResponse;

constexpr char kFile[] = "Guest/Guest";
// The placeholder takes the refused operation, such as "create virtual machine". SendCreateRequest
// logs this line when the host answers with code 507.
constexpr char kIncompatible[] =
    "Incompatible operation [%s]. Please upgrade to a compatible NXO version and try again.";
// Largest disk size in GB whose size in MB fits a signed 32-bit field.
constexpr long long kMaxDiskGb = 2097151;

// Background body of create: forwards the request to the host of the
// repository, follows the remote task as a percentage and gives the new
// guest to its users. Everything is reported through `response`.
void wrapperCreate(APIRequest* request, APIResponse* response, void* /*argument*/) {
  // Runs after Create has accepted the same request, so the required values are used here without
  // testing IsInvalid again. A check dropped from Create would therefore be missing here too.
  const std::string user = request->GetLoginUserName();
  auto name = request->GetAndCheckString("name");
  auto vcpu_num = request->GetAndCheckInt("vcpu_num");
  auto vram_size = request->GetAndCheckInt("vram_size");
  auto cpu_passthru = request->GetAndCheckBool("cpu_passthru");
  auto autorun = request->GetAndCheckInt("autorun", ULVO::PARAM_OPTIONAL);
  auto auto_switch = request->GetAndCheckInt("auto_switch", ULVO::PARAM_OPTIONAL);
  auto usb_version = request->GetAndCheckInt("usb_version", ULVO::PARAM_OPTIONAL);
  auto repo_id = request->GetAndCheckString("repo_id");
  auto video_card = request->GetAndCheckString("video_card", ULVO::PARAM_OPTIONAL);
  auto desc = request->GetAndCheckString("desc", ULVO::PARAM_OPTIONAL);
  auto boot_from = request->GetAndCheckString("boot_from", ULVO::PARAM_OPTIONAL);
  auto kb_layout = request->GetAndCheckString("kb_layout", ULVO::PARAM_OPTIONAL);
  auto cpu_pin_num = request->GetAndCheckInt("cpu_pin_num", ULVO::PARAM_OPTIONAL);
  auto cpu_weight = request->GetAndCheckInt("cpu_weight", ULVO::PARAM_OPTIONAL);
  Json::Value vnics = request->GetParam("vnics");
  Json::Value vdisks = request->GetParam("vdisks");
  Json::Value privilege = request->GetParam("guest_privilege");
  const std::string guest_name = name.Get();

  // Sizes: GB here, MB on the cluster side; the handler bounded them.
  if (vdisks.isArray())
    for (Json::Value& d : vdisks)
      d["vdisk_size"] = static_cast<Json::Int64>(d["vdisk_size"].asLargestInt() * 1024LL);

  // The record of the repository names the host that has to create the guest. If it cannot be
  // read, the task ends with 403 and nothing has been sent.
  Json::Value repo;
  if (DB::Dashboard(DB::DashCate::Repository, repo_id.Get()).Get(repo, K::object) != 0 ||
      !repo.isObject()) {
    response->SetError(403, Json::Value());
    return;
  }
  const std::string host = repo[K::host_id].asString();

  UlvoDRCore::Request rq;
  rq.setAPI("ULVO.QXC.Guest");
  rq.setVersion(1);
  rq.setMethod("create_start");
  rq.addParam("name", guest_name);
  rq.addParam("vcpu_num", vcpu_num.Get());
  rq.addParam("cpu_passthru", cpu_passthru.Get());
  // Optional values the caller left out are sent with a default, for instance "usb_version" 2,
  // "boot_from" "disk" and "cpu_weight" 256, so the request carries a value for each of them.
  rq.addParam("autorun", autorun.IsSet() ? autorun.Get() : 0);
  rq.addParam("auto_switch", auto_switch.IsSet() ? auto_switch.Get() : 0);
  rq.addParam("usb_version", usb_version.IsSet() ? usb_version.Get() : 2);
  rq.addParam("video_card", video_card.IsSet() ? video_card.Get() : std::string("cirrus"));
  rq.addParam("desc", desc.IsSet() ? desc.Get() : std::string(""));
  rq.addParam("boot_from", boot_from.IsSet() ? boot_from.Get() : std::string("disk"));
  rq.addParam("kb_layout", kb_layout.IsSet() ? kb_layout.Get() : std::string("Default"));
  rq.addParam("cpu_pin_num", cpu_pin_num.IsSet() ? cpu_pin_num.Get() : 0);
  rq.addParam("cpu_weight", cpu_weight.IsSet() ? cpu_weight.Get() : 256);
  rq.addParam("vram_size", vram_size.Get());
  rq.addParam("vnics", vnics);
  rq.addParam("vdiskrepo", repo_id.Get());
  rq.addParam("vdisks", vdisks);
  // These options have no default here. They are passed on just when the caller sent them, so the
  // receiving host can tell an absent option from a false or empty one.
  for (const char* opt : {"is_general_vm", "hyperv_enlighten", "image_id", "iso_images",
                          "use_ovmf", "usbs", "is_windows_vm"}) {
    if (request->HasParam(opt)) rq.addParam(opt, request->GetParam(opt));
  }
  // The cluster side requires the device list: none is an empty one.
  if (!request->HasParam("usbs")) rq.addParam("usbs", Json::Value(Json::arrayValue));
  // A user's files of the list open with her rights at every start.
  rq.addParam("iso_user", request->IsAdmin() ? "" : request->GetLoginUserName());

  std::string task_id;
  // On failure the helper has already written the cluster log entry and the error, with 900 as the
  // general code, so nothing is left to do but return.
  if (!SendCreateRequest(host, rq, user, guest_name, 900, kFile, __LINE__, response, task_id))
    return;

  Json::Value result(Json::objectValue);
  Json::Value remote;
  // While this call waits, `result` is published again and again with a new percentage. Afterwards
  // `remote` holds what the finished task reported, from which the id of the new guest is read.
  int rc = PollStepsTask(host, task_id, result, remote, response);
  // Known causes of failure get their own text and code: 410 from the host becomes 411, and 940
  // stays 940. Every other non-zero value ends as 900 below.
  if (rc == 410) {
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                           "Failed to create the virtual machine [%s] because the number of iSCSI "
                           "LUN has reached the system limit.",
                           guest_name.c_str());
    response->SetError(411, Json::Value());
    return;
  }
  if (rc == 940) {
    UlvoQXC::ClusterLogAdd(
        user, UlvoQXC::kClusterLogError,
        "Failed to create the virtual machine [%s] because the selected image is not found.",
        guest_name.c_str());
    response->SetError(940, Json::Value());
    return;
  }
  if (rc != 0) {
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                           "Failed to create the virtual machine [%s].", guest_name.c_str());
    response->SetError(900, Json::Value());
    return;
  }
  UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogInfo,
                         "The virtual machine [%s] has been successfully created.",
                         guest_name.c_str());
  const std::string guest_id = remote["guest_id"].asString();
  // The same object that carried the progress also carries the id, so the final answer may contain
  // both.
  result["guest_id"] = guest_id;
  response->SetSuccess(result);

  // Comes after the success has been set, because the guest exists by now. GrantNewGuest touches
  // the response just to report 1001 when the rights could not be set, and nothing here removes
  // the guest in that case.
  GrantNewGuest(request, user, guest_id, guest_name, privilege, response);
}

// Fills the guest record of `guest_id` from its store object into `out`.
// False (out untouched) when its host or repository name cannot be found.
// The guest's HA group into its record as read (`by_guest` from
// haGroupsByGuest): the group, not the guest record, names who it protects.
void FillHAGroup(const std::string& guest_id, const std::map<std::string, std::string>& by_guest,
                 Json::Value& rec) {
  // An id already in the record is kept; the map merely fills a missing or empty one. A guest in
  // no group stays without an id, and GetHAWarnInfo then returns at once.
  if (rec[K::ha_group_id].isString() && !rec[K::ha_group_id].asString().empty()) return;
  auto it = by_guest.find(guest_id);
  if (it != by_guest.end()) rec[K::ha_group_id] = it->second;
}

bool GetGuestInfo(const std::string& guest_id, const Json::Value& rec, bool not_ready,
                  Json::Value& out) {
  // Work is done on a copy that starts with the caller's fields. They survive into the result, and
  // a failed build leaves `out` as it was.
  Json::Value built = out;
  if (!UlvoTalvenor::GuestRecordBuild(guest_id, rec, built)) return false;
  // A guest on a member that stopped answering is not shown online; while
  // the store cannot be used this host shows what it knows by itself.
  std::string shown;
  if (not_ready) {
    shown = UlvoTalvenor::GetGuestStateFreeze(rec, guest_id);
  } else if (UlvoTalvenor::IsHostInaccessible(rec.get(K::host_id, "").asString())) {
    shown = UlvoQXC::kHostStateInaccessible;
  }
  // An empty text means that nothing overrules the record. Otherwise the guest counts as online
  // just for "running", and an action in progress is no longer shown.
  if (!shown.empty()) {
    built["is_online"] = shown == "running";
    built["is_acting"] = false;
  }
  out = built;
  return true;
}

}  // namespace

// Adds one entry per listed disk to out["vdisks"]. On -1 the array holds the disks read before the
// failure; Get does not look at the result and shows what is there.
int GetVdiskInfo(const std::string& guest_id, const Json::Value& rec, Json::Value& out) {
  out["vdisks"] = Json::Value(Json::arrayValue);
  Json::Value repo;
  if (DB::Dashboard(DB::DashCate::Repository, rec[K::repository_id].asString())
          .Get(repo, K::object) != 0)
    return -1;
  Json::Value usage;
  // The result of this call is not tested, so each disk checks below that its usage is present and
  // falls back to an empty "used".
  UlvoTalvenor::GetVdiskUsage(guest_id, repo[K::host_id].asString(), usage);
  for (const Json::Value& idv : rec[K::vdisks]) {
    const std::string id = idv.asString();
    Json::Value d;
    if (DB::Dashboard(DB::DashCate::vDisk, id).Get(d, K::object) != 0) return -1;
    // Disks of another format, or with no integer format, are passed over without an error, so the
    // answer may hold fewer disks than the record.
    if (!d[K::format].isInt() || d[K::format].asInt() != 2) continue;
    std::string state;
    int rc = DB::Dashboard(DB::DashCate::vDisk, id).Get(state, K::state);
    // Code 2 is accepted as "no state recorded" and shown as normal below. Other errors end the
    // function, since a real state might be hidden behind them.
    if (rc != 0 && rc != 2) return -1;
    Json::Value e(Json::objectValue);
    e["repo_name"] = repo[K::name];
    // Sent as text: JavaScript holds integers exactly just up to 2^53, while the size is a 64-bit
    // value.
    e["size"] = std::to_string(d[K::size].asLargestUInt());
    e["vdisk_mode"] = d[K::vdisk_mode].asInt();
    e["is_dummy"] = d[K::is_dummy].isBool() && d[K::is_dummy].asBool();
    e["is_meta_disk"] = d[K::is_meta_disk].isBool() && d[K::is_meta_disk].asBool();
    e["unmap"] = d[K::unmap].isBool() && d[K::unmap].asBool();
    e["used"] = usage.isObject() && usage[id].isObject() && usage[id].isMember("used")
                    ? usage[id]["used"].asString()
                    : std::string();
    // A disk without a recorded state is in its normal state.
    e["status"] = rc == 2 || state.empty() ? std::string("normal") : state;
    // Any recorded state other than "normal" is shown as a warning, including states this code
    // does not know.
    e["status_type"] = rc == 2 || state.empty() || state == "normal" ? "healthy" : "warning";
    out["vdisks"].append(e);
  }
  return 0;
}

// Expects a record that FillHAGroup has completed. For a guest without a group, a failed check or
// a reply that does not mention the guest, `out` gets no "ha_hosts" at all.
void GetHAWarnInfo(const std::string& guest_id, const Json::Value& rec, Json::Value& out) {
  if (!rec[K::ha_group_id].isString() || rec[K::ha_group_id].asString().empty()) return;
  UlvoDRCore::Request rq;
  rq.setAPI("ULVO.QXC.HA");
  rq.setVersion(1);
  rq.setMethod("pre_check");
  rq.addParam("guestid", guest_id);
  // The check is asked of this host, whichever host runs the guest. A failure is logged and the
  // rest of the detail view is still answered.
  UlvoDRCore::Response reply = UlvoQXC::Sender::localhost().process(rq);
  if (!reply.isSuccess()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get guest [%s] HA %s", kFile, __LINE__,
                  guest_id.c_str(), JsonText(reply.toJson()["error"]).c_str());
    return;
  }
  Json::Value data = reply.getData();
  // The reply is an object with guest ids as keys, so this guest's part has to be looked up by its
  // id.
  if (!data.isObject() || !data.isMember(guest_id)) return;
  out["ha_hosts"] = Json::Value(Json::arrayValue);
  int warning = 0;
  UlvoQXC::haWarnGet(rec[K::ha_group_id].asString(), warning);
  std::string reason;
  UlvoTalvenor::GetHAWarnReason(data[guest_id], warning, reason, out["ha_hosts"]);
}

// Builds the detail view step by step: rights, record, live usage, disks, network cards and HA. An
// unreadable guest, card or network group record ends the call with 403, while HA and disk
// problems leave a partial answer.
void Get(APIRequest* request, APIResponse* response) {
  auto guest = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED,
                                          UlvoQXC::Utils::isUUID);
  if (guest.IsInvalid()) {
    response->SetError(401, Json::Value());
    return;
  }
  const std::string& guest_id = guest.Get();
  // Tested before the record is read, so a caller without the right gets 409 and learns nothing
  // from the store lookup.
  if (!UlvoTalvenor::IsGuestPermitted(request, guest_id)) {
    talvenor::Log(LOG_ERR, "%s:%d Action on guest[%s] is not allowed from user[%s]", kFile,
                  __LINE__, guest_id.c_str(),
                  talvenor::LogText(request->GetLoginUserName()).c_str());
    response->SetError(409, Json::Value());
    return;
  }
  Json::Value rec;
  if (DB::Dashboard(DB::DashCate::Guest, guest_id).Get(rec, K::object) != 0 || !rec.isObject()) {
    response->SetError(403, Json::Value());
    return;
  }
  std::map<std::string, std::string> ha_groups;
  // A failure here is logged and not fatal: a guest whose own record names no group is then shown
  // as if it had none.
  if (UlvoQXC::haGroupsByGuest(ha_groups) != 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to read the HA groups", kFile, __LINE__);
  FillHAGroup(guest_id, ha_groups, rec);
  Json::Value out(Json::objectValue);
  // The view of a single guest is built as if the store were usable (`not_ready` is false). The
  // frozen states are used by List.
  if (!GetGuestInfo(guest_id, rec, false, out)) {
    response->SetError(403, Json::Value());
    return;
  }
  UlvoTalvenor::Guest::GetInformation(guest_id, rec, out);
  out["ip"] = UlvoTalvenor::JoinJsArray(out["ip"], ", ");
  bool online = false;
  // Nothing is asked of a member that stopped answering.
  if (UlvoQXC::vgConfIsGuestOnline(guest_id, online) == 0 && online &&
      out.get("is_online", true).asBool()) {
    UlvoDRCore::Request rq;
    rq.setAPI("ULVO.QXC.Guest");
    rq.setVersion(1);
    rq.setMethod("get_usage");
    rq.addParam("guest_id", guest_id);
    UlvoQXC::Sender sender;
    sender.setHost(rec[K::host_id].asString());
    UlvoDRCore::Response reply = sender.process(rq);
    // A failed reply ends with 911 rather than zeros, so a missing figure is not mistaken for an
    // idle guest. The zeros set below belong to guests that were not asked.
    if (!reply.isSuccess()) {
      response->SetError(911, Json::Value());
      return;
    }
    out["vcpu_usage"] = reply.getDataField("vcpu_usage");
    out["ram_used"] = reply.getDataField("vmem_used");
  } else {
    out["vcpu_usage"] = 0;
    out["ram_used"] = 0;
  }
  GetVdiskInfo(guest_id, rec, out);
  out["vnics"] = Json::Value(Json::arrayValue);
  Json::Value interfaces;
  // Read once before the loop, since the same interface list serves all cards of the guest.
  UlvoTalvenor::GetAllInterfaceInfo(interfaces);
  Json::ArrayIndex index = 0;
  for (const Json::Value& idv : rec[K::vnics]) {
    Json::Value nic;
    if (DB::Dashboard(DB::DashCate::vNic, idv.asString()).Get(nic, K::object) != 0) {
      response->SetError(403, Json::Value());
      return;
    }
    Json::Value e(Json::objectValue);
    const Json::Value& running = nic[K::running];
    int use_vf = 0;
    if (running.isObject()) {
      // The running part holds one entry per member name. A single entry with use_vf 1 is enough
      // to mark the card; later entries do not reset it.
      for (const std::string& m : running.getMemberNames()) {
        const Json::Value& r = running[m];
        if (r[K::use_vf].isIntegral() && r[K::use_vf].asInt() == 1) use_vf = 1;
        if (!r.isMember(K::bridge_name)) continue;
        // rfind with position 0 tests for a prefix. A bridge whose name starts with "PN" is
        // reported as connected without a look at the interface list.
        if (r[K::bridge_name].asString().rfind("PN", 0) == 0) {
          e["status"] = "connected";
          continue;
        }
        // Other bridges take the status of the interface whose id equals the entry's nic_id.
        // Without a match this entry adds no status.
        if (interfaces.isArray())
          for (const Json::Value& itf : interfaces)
            if (itf["interface_id"] == r[K::nic_id] && itf.isMember("status"))
              e["status"] = itf["status"].asString();
      }
    }
    const std::string net = nic[K::network_group_id].isString()
                                ? nic[K::network_group_id].asString()
                                : std::string();
    // A card without a network group is normal and gets an empty network name, whereas a group
    // that is named but cannot be read ends the whole call with 403.
    if (!net.empty()) {
      Json::Value group;
      if (DB::Dashboard(DB::DashCate::NetworkGroup, net).Get(group, K::object) != 0) {
        response->SetError(403, Json::Value());
        return;
      }
      e["network_name"] = group[K::name];
    } else {
      e["network_name"] = "";
    }
    // Names follow the order of the cards in the record: the first becomes "eth0", the second
    // "eth1".
    e["nic_name"] = "eth" + std::to_string(index++);
    e["prefer_sriov"] = nic[K::prefer_sriov];
    e["running"] = running.isObject() && !running.empty();
    e["use_vf"] = use_vf;
    e["mac"] = nic[K::mac_address];
    e["vnic_type"] = nic[K::vnic_type];
    out["vnics"].append(e);
  }
  // Relies on the group id FillHAGroup put into `rec` earlier; without that step a guest known
  // just through its group would show no HA hosts.
  GetHAWarnInfo(guest_id, rec, out);
  response->SetSuccess(out);
}

namespace {

// Placeholders of every guest of the store, then each host's figures from
// one compound request per host. 0, or 403 when the store's host or guest
// list cannot be read.
int GetGuestFromWebapi(Json::Value& result) {
  result = Json::Value(Json::objectValue);
  result["guests"] = Json::Value(Json::arrayValue);
  std::vector<std::string> hosts, ids;
  if (DB::DashCate::Host.List(hosts) != 0) return 403;
  int rc = DB::DashCate::Guest.List(ids);
  // Code 2 is taken as a store without guests, so the answer is an empty list and not an error. No
  // host is asked in that case.
  if (rc != 0 && rc != 2) return 403;
  if (ids.empty()) return 0;
  // Remembers at which position of the array each guest stands, so that a host's report can be
  // joined to its placeholder without a search.
  std::map<std::string, Json::ArrayIndex> index;
  Json::Value& guests = result["guests"];
  for (const auto& id : ids) {
    Json::Value g(Json::objectValue);
    g["guest_id"] = id;
    // Placeholder values stay in the answer for guests no host reports on. The ports are replaced
    // once a host sends the guest's own settings.
    g["vcpu_usage"] = "";
    g["ram_used"] = 0;
    g["ip"] = "";
    g["http_port"] = 5000;
    g["https_port"] = 5001;
    g["https_enable"] = false;
    g["https_redirect"] = false;
    index[id] = guests.size();
    guests.append(g);
  }
  Json::Value compound(Json::arrayValue);
  // The order matters: the replies are read by position below, r[0] for usage, r[1] for
  // information and r[2] for the extra fields.
  for (const char* m : {"get_usage_list", "get_info_list", "get_extra_list"}) {
    Json::Value e(Json::objectValue);
    e["api"] = "ULVO.QXC.Guest";
    e["version"] = 1;
    e["method"] = m;
    compound.append(e);
  }
  auto make = [](const Json::Value& elements) {
    UlvoDRCore::Request rq;
    rq.setAPI("ULVO.Entry.Request");
    rq.setVersion(1);
    rq.setMethod("request");
    rq.addParam("compound", elements);
    rq.addParam("mode", "parallel");
    return rq;
  };
  UlvoQXC::MultiSender sender;
  for (const auto& h : hosts) sender.addHostRequest(h, make(compound));
  const std::string self = DB::DBLocalhostID();
  Json::Value ha(Json::objectValue);
  ha["api"] = "ULVO.QXC.HA";
  ha["version"] = 1;
  ha["method"] = "pre_check";
  // Appended after the loop above has built the requests for the hosts, so the HA check is a
  // fourth element just for this host. Its reply is read as r[3] under the test host == self.
  compound.append(ha);
  sender.addHostRequest(self, make(compound));
  UlvoQXC::MultiResponse replies;
  replies = sender.process();
  // Finds the placeholder for one reported guest. A report without a text id, or for a guest
  // missing from the store list, gives nullptr and is dropped, so replies cannot add guests to the
  // list.
  auto entry = [&](const Json::Value& v) -> Json::Value* {
    if (!v.isObject() || !v["guest_id"].isString()) return nullptr;
    auto it = index.find(v["guest_id"].asString());
    return it == index.end() ? nullptr : &guests[it->second];
  };
  for (const std::string& host : replies.getHostList()) {
    UlvoDRCore::Response reply = replies.getResponse(host);
    // A reply that failed, or that HasFail flags, is skipped as a whole. The other hosts still
    // count, and the guests of this one keep their placeholders.
    if (!reply.isSuccess() || UlvoTalvenor::HasFail(reply)) continue;
    Json::Value r = reply.getDataField("result");
    for (const Json::Value& u : r[0]["data"]["guests"]) {
      if (Json::Value* g = entry(u)) {
        (*g)["vcpu_usage"] = u["vcpu_usage"];
        (*g)["ram_used"] = u["vmem_used"];
      }
    }
    for (const Json::Value& f : r[1]["data"]["guests"]) {
      Json::Value* g = entry(f);
      if (!g) continue;
      (*g)["ip"] = UlvoTalvenor::JoinJsArray(f["ip"], ", ");
      // A general virtual machine reports whether it has an agent and keeps the placeholder ports.
      // The others bring their web settings, with "enable_https_redirect" stored as
      // "https_redirect".
      if (f["is_general_vm"].isBool() && f["is_general_vm"].asBool()) {
        (*g)["has_agent"] = f["has_agent"];
      } else {
        const Json::Value& nxo = f["nxo_setting"];
        (*g)["http_port"] = nxo["http_port"];
        (*g)["https_port"] = nxo["https_port"];
        (*g)["https_enable"] = nxo["https_enable"];
        (*g)["https_redirect"] = nxo["enable_https_redirect"];
      }
    }
    for (const Json::Value& x : r[2]["data"]["guests"]) {
      if (Json::Value* g = entry(x)) {
        (*g)["snap_num"] = x["snap_num"];
        (*g)["is_replica_support"] = x["is_replica_support"];
        (*g)["is_rs_install"] = x["is_rs_install"];
      }
    }
    if (host == self && r[3]["data"].isObject()) {
      // The keys of this reply are guest ids. The check result is kept under "ha" in the guest's
      // item, which List later hands to GetGuestHAStateType.
      for (const std::string& id : r[3]["data"].getMemberNames()) {
        auto it = index.find(id);
        if (it != index.end()) guests[it->second]["ha"] = r[3]["data"][id];
      }
    }
  }
  return 0;
}

// The guests of `all` that `user` may see. 0; -1 when its rights cannot be
// read.
int GetGuestsByUser(const std::string& user, const Json::Value& all, Json::Value& out) {
  out = Json::Value(Json::objectValue);
  out["guests"] = Json::Value(Json::arrayValue);
  // The guests the user holds as an advanced user or whose rules allow it
  // (by name or through one of its groups).
  Json::Value avail;
  // On failure the caller gets -1 and no list, because an empty list would look like a user
  // without guests. List turns it into 1004.
  if (UlvoQXC::gaUserListAvail(user, false, avail) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get guests by user[%s] on host[%s]", kFile, __LINE__,
                  talvenor::LogText(user).c_str(), DB::DBLocalhostID().c_str());
    return -1;
  }
  Json::Value conf;
  // A configuration that cannot be read, or a setting that is no boolean, counts as switched off.
  const bool auto_sel = UlvoQXC::ClConfGet(conf) == 0 && conf[K::auto_sel_host].isBool() &&
                        conf[K::auto_sel_host].asBool();
  for (const Json::Value& g : all["guests"]) {
    const std::string id = g["guest_id"].asString();
    if (!UlvoTalvenor::IsContainJs(avail["guests"], id)) continue;
    std::string host;
    // With automatic host selection each permitted guest is listed. Without it a guest also needs
    // a host that vgConfHostGet can name, otherwise it is left out.
    if (auto_sel || UlvoQXC::vgConfHostGet(id, host) == 0) out["guests"].append(g);
  }
  return 0;
}

}  // namespace

// Makes the filter above callable from other source files, which cannot reach a function in an
// unnamed namespace. The return values are the same: 0, or -1 when the rights cannot be read.
int GuestsOfUser(const std::string& user, const Json::Value& all, Json::Value& out) {
  return GetGuestsByUser(user, all, out);
}

// Puts each requested extra under guest["additional"] by its name; a name it does not know is
// ignored. Problems are written as an "error" inside that extra, so one guest's failure does not
// spoil the list.
void AddInfoHandler(const std::string& guest_id, const std::vector<std::string>& additional,
                    const std::map<std::string, bool>& alive, Json::Value& guest) {
  for (const std::string& name : additional) {
    Json::Value rec, repo;
    const bool have_rec =
        DB::Dashboard(DB::DashCate::Guest, guest_id).Get(rec, K::object) == 0 && rec.isObject();
    // Depends on have_rec through the short-circuit, so the repository is looked up just when the
    // guest record is a valid object.
    const bool have_repo =
        have_rec && DB::Dashboard(DB::DashCate::Repository, rec[K::repository_id].asString())
                            .Get(repo, K::object) == 0;
    if (name == "gsnap_supported") {
      Json::Value e(Json::objectValue);
      UlvoQXC::QXCErrRecorder recorder;
      e["is_supported"] = UlvoQXC::IsGuestSnapSupported(guest_id, recorder);
      // A host that is missing from the map, or unknown because the repository could not be read,
      // is reported as not alive.
      auto it = have_repo ? alive.find(repo[K::host_id].asString()) : alive.end();
      e["is_host_alive"] = it != alive.end() && it->second;
      // Has to follow IsGuestSnapSupported, which receives the recorder and leaves its reason
      // there. Code 0 adds no "error" key; 103 becomes 401, and a code without its own case
      // becomes 413.
      switch (recorder.GetErrCode()) {
        case 0:
          break;
        case 103:
          e["error"] = 401;
          break;
        case 300:
          e["error"] = 913;
          break;
        case 325:
          e["error"] = 1717;
          break;
        case 326:
          e["error"] = 1718;
          break;
        default:
          e["error"] = 413;
      }
      guest["additional"]["gsnap_supported"] = e;
    } else if (name == "guest_repo") {
      Json::Value e(Json::objectValue);
      // Without the repository its host is unknown, so this extra holds 403 alone, with neither a
      // host id nor disk usage.
      if (!have_repo) {
        e["error"] = 403;
      } else {
        const std::string host = repo[K::host_id].asString();
        e["host_id"] = host;
        Json::Value usage;
        UlvoTalvenor::GetVdiskUsage(guest_id, host, usage);
        e["vdisks"] = usage;
      }
      guest["additional"]["guest_repo"] = e;
    }
  }
}

// Collects all guests with their live figures, narrows them to what the caller may see, and then
// adds states, USB names and the requested extras. Narrowing comes early so that the later
// per-guest work is not spent on guests that are dropped.
void List(APIRequest* request, APIResponse* response) {
  auto additional = request->GetAndCheckArray("additional", ULVO::PARAM_OPTIONAL,
                                              UlvoQXC::Utils::IsJsonStringArray);
  if (additional.IsInvalid()) {
    response->SetError(401, Json::Value());
    return;
  }
  // Every guest's record, with its host, repository, disks and NICs, is
  // read several times below: one range read per category answers them.
  DB::ReadSnapshot snapshot({DB::DashCate::Guest, DB::DashCate::Host, DB::DashCate::Repository,
                             DB::DashCate::vDisk, DB::DashCate::vNic});
  Json::Value all;
  int rc = GetGuestFromWebapi(all);
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to GetGuestFromWebapi, ret:%d", kFile, __LINE__, rc);
    response->SetError(rc, Json::Value());
    return;
  }
  Json::Value result;
  if (request->IsAdmin()) {
    result = all;
  } else if (GetGuestsByUser(request->GetLoginUserName(), all, result) < 0) {
    response->SetError(1004, Json::Value());
    return;
  }
  const bool ready = UlvoTalvenor::IsDashboardReady();
  // The list is also marked as frozen while an incompatible upgrade runs, even if the store itself
  // is ready.
  result["is_freeze"] = !ready || UlvoQXC::QXCIsIncompatibleUpgrading() == 1;
  std::map<std::string, uint32_t> connected;
  UlvoTalvenor::GetGuestsConnectedMap(connected);
  bool moving = false;
  std::map<std::string, std::string> ha_groups;
  // With the store not ready the groups are not read at all, and the HA fields are left out
  // further down.
  if (ready && UlvoQXC::haGroupsByGuest(ha_groups) != 0)
    talvenor::Log(LOG_ERR, "%s:%d Failed to read the HA groups", kFile, __LINE__);
  for (Json::Value& g : result["guests"]) {
    const std::string id = g["guest_id"].asString();
    Json::Value rec;
    if (DB::Dashboard(DB::DashCate::Guest, id).Get(rec, K::object) != 0 || !rec.isObject())
      continue;
    FillHAGroup(id, ha_groups, rec);
    // A guest whose record cannot be read or built stays in the list with its placeholder fields
    // but gets no status.
    if (!GetGuestInfo(id, rec, !ready, g)) continue;
    std::string part_state, status, type;
    DB::Dashboard(DB::DashCate::Guest, id).Get(part_state, K::state);
    // The stored state is used just when the store is ready; otherwise the frozen state replaces
    // it. The result is passed on to GetGuestStateType, which fills both the status and its type.
    part_state = ready ? UlvoTalvenor::GuestShownState(rec, part_state)
                       : UlvoTalvenor::GetGuestStateFreeze(rec, id);
    UlvoTalvenor::GetGuestStateType(rec, connected, id, part_state, status, type);
    g["status"] = status;
    g["status_type"] = type;
    const int state = rec[K::state].isInt() ? rec[K::state].asInt() : 0;
    // Once set, the flag stays set for the rest of the loop, so a single guest in either kind of
    // migration is enough to turn "canMove" off.
    moving = moving || state == UlvoQXC::kGuestMigrating || state == UlvoQXC::kGuestStorMigrating;
    if (ready) {
      std::string ha_status, ha_type, ha_detail;
      UlvoTalvenor::GetGuestHAStateType(rec, g, ha_status, ha_type, ha_detail);
      g["ha_status"] = ha_status;
      g["ha_status_type"] = ha_type;
      g["ha_status_detail"] = ha_detail;
      g["can_ha"] = UlvoQXC::haGuestIsSupportedHA(id) == 0;
    }
  }
  // The devices the hosts report, as this module's own usb_list answers.
  APIRequest usb_request("ULVO.Talvenor.Guest", 1, "usb_list", Json::Value(Json::objectValue));
  // The request carries an empty parameter object, so UsbList sees no guest_id and returns the
  // devices without "disabled" marks.
  usb_request.SetUser("admin", true);
  APIResponse usb_response;
  UsbList(&usb_request, &usb_response);
  Json::Value devices(Json::arrayValue);
  if (usb_response.IsSuccess() && usb_response.GetBody()["usbs"].isArray()) {
    devices = usb_response.GetBody()["usbs"];
  } else {
    // A failed device list does not fail the guest list: `devices` stays empty and each guest gets
    // an empty list of names.
    talvenor::Log(LOG_ERR, "%s:%d Failed to get usbs [%s]", kFile, __LINE__,
                  JsonText(usb_response.ToEnvelope()).c_str());
  }
  for (Json::Value& g : result["guests"]) {
    Json::Value names(Json::arrayValue);
    for (const Json::Value& u : g["usbs"]) {
      const std::string id = u.isString() ? u.asString() : "";
      // Entries that are no text become an empty id, and "unmounted" stands for no device, so it
      // needs no name.
      if (!UlvoTalvenor::UsbIdValidator(id) || id == "unmounted") continue;
      for (const Json::Value& d : devices) {
        if (!d.isMember("usb_id") || !d.isMember("product_name")) {
          talvenor::Log(LOG_ERR, "%s:%d Usb list (%s) error.", kFile, __LINE__,
                        JsonText(devices).c_str());
          continue;
        }
        // The first device with the id settles the search. An id that no host reports adds no
        // name, so "usb_device_name" can be shorter than "usbs" and the two must not be matched by
        // position.
        if (d["usb_id"].asString() == id) {
          if (d["product_name"].asString() != "unmounted") names.append(d["product_name"]);
          break;
        }
      }
    }
    g["usb_device_name"] = names;
  }
  if (request->IsAdmin()) {
    std::vector<std::string> hosts;
    if (DB::DashCate::Host.List(hosts) != 0) {
      response->SetError(403, Json::Value());
      return;
    }
    // Just for administrators, whose result holds all guests, so `moving` covers the whole store
    // list.
    result["canMove"] = !moving;
    // Needs at least three hosts: with two, 2 > 2 is false.
    result["canHA"] = hosts.size() > 2;
  }
  if (additional.IsSet()) {
    std::vector<std::string> names;
    UlvoQXC::Utils::JsArrayToVector(additional.Get(), names);
    std::map<std::string, bool> alive;
    // Host liveness is checked once and shared by all guests of the loop below. If that fails the
    // whole call ends with 403.
    if (UlvoQXC::Utils::CheckAllHostAlive(alive) != 0) {
      response->SetError(403, Json::Value());
      return;
    }
    for (Json::Value& g : result["guests"])
      AddInfoHandler(g["guest_id"].asString(), names, alive, g);
  }
  response->SetSuccess(result);
}

// Returns 0 when the list is absent or acceptable. Otherwise it returns the code it has already
// put into the response, so the caller must not answer again. `line` is the caller's line for the
// log.
int CheckIsoImagesParam(const APIRequest* request, APIResponse* response, int line) {
  if (!request->HasParam("iso_images")) return 0;
  Json::Value isos = request->GetParam("iso_images");
  // Not an array: its entries cannot be walked, refused like a bad entry.
  int code = isos.isArray() ? 0 : 401;
  if (isos.isArray()) {
    for (const Json::Value& iso : isos) {
      if (iso.isString() && (UlvoQXC::GuestImageIsValidID(iso.asString()) ||
                             UlvoQXC::GuestImageIsValidDsPath(iso.asString())))
        continue;
      // Text in the form of a shared folder path that is not a valid one gives 934; other bad
      // entries give 401. The first bad entry decides.
      code = iso.isString() && UlvoQXC::GuestImageIsDsPath(iso.asString()) ? 934 : 401;
      break;
    }
  }
  if (code != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters (iso_images is invalid), request: %s", kFile,
                  line, ParamsText(request).c_str());
    response->SetError(code, Json::Value());
    return code;
  }
  // A file of a shared folder only for a caller who may read that folder.
  std::string refused;
  // Rights are examined once all entries have passed the form check above. `refused` receives the
  // image to name in the log.
  code = UlvoTalvenor::IsoImagesAllowed(request->GetLoginUserName(), request->IsAdmin(), isos,
                                        &refused);
  if (code != 0) {
    talvenor::Log(LOG_ERR, "%s:%d User [%s] may not read the shared folder of ISO image [%s]",
                  kFile, line, talvenor::LogText(request->GetLoginUserName()).c_str(),
                  talvenor::LogText(refused, 512).c_str());
    response->SetError(code, Json::Value());
  }
  return code;
}

// Checks the network cards up to the first bad one and returns 0 or the code already set in the
// response. `import_lines` changes the wording of one log line and not the result.
int CheckVnicsParam(const APIRequest* request, const Json::Value& nics, APIResponse* response,
                    bool import_lines, int line) {
  for (Json::ArrayIndex i = 0; i < nics.size(); ++i) {
    const Json::Value& n = nics[i];
    // isObject has to come first, since JsonCpp's isMember must not be called on a value such as a
    // number or a text.
    if (!n.isObject() || !n.isMember("network_id") || !n.isMember("prefer_sriov") ||
        !n.isMember("vnic_type")) {
      if (import_lines)
        talvenor::Log(LOG_ERR, "%s:%d Bad parameters (vnics[%u]), request: %s", kFile, line, i,
                      ParamsText(request).c_str());
      else
        talvenor::Log(LOG_ERR, "%s:%d Bad parameters, vincs[%u] = [%s] error.", kFile, line, i,
                      JsonText(n).c_str());
      response->SetError(401, Json::Value());
      return 401;
    }
    if (!n["prefer_sriov"].isBool()) {
      talvenor::Log(LOG_ERR,
                    "%s:%d Bad parameters (vincs[%u][\"prefer_sriov\"] is not bool), request: %s",
                    kFile, line, i, ParamsText(request).c_str());
      response->SetError(401, Json::Value());
      return 401;
    }
    if (n.isMember("mac")) {
      // The address is optional. When it is refused, `detail` from the check goes to the caller
      // together with 910.
      Json::Value detail;
      if (UlvoTalvenor::MacAddrCheck(n["mac"].isString() ? n["mac"].asString() : "", detail) !=
          0) {
        response->SetError(910, detail);
        return 910;
      }
    }
  }
  return 0;
}

int CheckVdisksParam(const APIRequest* request, const Json::Value& disks, APIResponse* response,
                     int line) {
  // The upper limit makes the later conversion to MB fit: 2097151 x 1024 = 2147482624 is below
  // 2^31, while 2097152 x 1024 is exactly 2^31. wrapperCreate multiplies without a check of its
  // own and relies on this.
  for (Json::ArrayIndex i = 0; i < disks.size(); ++i) {
    const Json::Value& d = disks[i];
    // A size that is no integer, or whose MB value does not fit the cluster's
    // 32-bit field, is refused like a missing one.
    bool complete = d.isObject() && d.isMember("vdisk_mode") && d.isMember("vdisk_size") &&
                    d.isMember("unmap") && d["vdisk_size"].isIntegral() &&
                    !(d["vdisk_size"].isInt64() && d["vdisk_size"].asInt64() > kMaxDiskGb) &&
                    !(d["vdisk_size"].isUInt64() && d["vdisk_size"].asUInt64() > kMaxDiskGb);
    if (!complete) {
      talvenor::Log(LOG_ERR, "%s:%d Bad parameters (vdisks[%u] parameters), request: %s", kFile,
                    line, i, ParamsText(request).c_str());
      response->SetError(401, Json::Value());
      return 401;
    }
    // Refuses 0 and negative sizes, so 1 GB is the smallest disk. An unsigned value too large for
    // a signed 64-bit integer cannot get here, as the limit above has refused it.
    if (d["vdisk_size"].isInt64() && d["vdisk_size"].asInt64() < 1) {
      talvenor::Log(LOG_ERR, "%s:%d Bad parameters (the size of vdisks[%u] <= 0), request: %s",
                    kFile, line, i, ParamsText(request).c_str());
      response->SetError(401, Json::Value());
      return 401;
    }
  }
  return 0;
}

// Does the checks that can be answered at once and leaves the creation itself to wrapperCreate in
// the background. Each failed step ends the call, so no task is started for a request that was
// refused.
void Create(APIRequest* request, APIResponse* response) {
  using UlvoQXC::Utils::isUUID;
  using UlvoQXC::Utils::IsNotEmpty;
  const int opt = ULVO::PARAM_OPTIONAL;
  auto name = request->GetAndCheckString("name", ULVO::PARAM_REQUIRED, IsNotEmpty);
  auto vcpu_num = request->GetAndCheckInt("vcpu_num");
  auto vram_size = request->GetAndCheckInt("vram_size");
  auto cpu_passthru = request->GetAndCheckBool("cpu_passthru");
  auto hyperv = request->GetAndCheckBool("hyperv_enlighten", opt);
  auto autorun = request->GetAndCheckInt("autorun", opt);
  auto auto_switch = request->GetAndCheckInt("auto_switch", opt);
  auto usb_version = request->GetAndCheckInt("usb_version", opt);
  auto repo_id = request->GetAndCheckString("repo_id", ULVO::PARAM_REQUIRED, isUUID);
  auto vnics = request->GetAndCheckArray("vnics");
  auto vdisks = request->GetAndCheckArray("vdisks");
  auto privilege = request->GetAndCheckArray("guest_privilege");
  auto is_general_vm = request->GetAndCheckBool("is_general_vm", opt);
  auto image_id = request->GetAndCheckString("image_id", opt, isUUID);
  auto video_card = request->GetAndCheckString("video_card", opt);
  auto boot_from = request->GetAndCheckString("boot_from", opt);
  auto use_ovmf = request->GetAndCheckBool("use_ovmf", opt);
  auto usbs = request->GetAndCheckArray("usbs", opt);
  auto is_windows_vm = request->GetAndCheckBool("is_windows_vm", opt);
  auto kb_layout = request->GetAndCheckString("kb_layout", opt);
  auto cpu_pin_num = request->GetAndCheckInt("cpu_pin_num", opt);
  auto cpu_weight = request->GetAndCheckInt("cpu_weight", opt);
  const std::string group = request->IsAdmin() ? "admin" : "everyone";

  // Comes before the parameter checks, so a user without the right gets 409 even when her
  // parameters are bad as well.
  if (!UlvoTalvenor::IsAdminOrAdvancedUser(request)) {
    talvenor::Log(LOG_ERR, "%s:%d Action not allowed from user[%s]", kFile, __LINE__,
                  talvenor::LogText(request->GetLoginUserName()).c_str());
    response->SetError(409, Json::Value());
    return;
  }
  // An optional parameter that is absent does not count as invalid; wrapperCreate later fills in
  // its default. One that is present but unsuitable is refused here.
  if (name.IsInvalid() || vcpu_num.IsInvalid() || vram_size.IsInvalid() ||
      cpu_passthru.IsInvalid() || hyperv.IsInvalid() || autorun.IsInvalid() ||
      auto_switch.IsInvalid() || usb_version.IsInvalid() || repo_id.IsInvalid() ||
      vnics.IsInvalid() || vdisks.IsInvalid() || privilege.IsInvalid() ||
      is_general_vm.IsInvalid() || image_id.IsInvalid() || video_card.IsInvalid() ||
      boot_from.IsInvalid() || use_ovmf.IsInvalid() || usbs.IsInvalid() ||
      is_windows_vm.IsInvalid() || kb_layout.IsInvalid() || cpu_pin_num.IsInvalid() ||
      cpu_weight.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  if (CheckIsoImagesParam(request, response, __LINE__) != 0) return;
  // HasParam keeps an omitted value out of the comparison, since it would equal neither "iso" nor
  // "disk".
  if (request->HasParam("boot_from") && boot_from.Get() != "iso" && boot_from.Get() != "disk") {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters (boot_from is invalid), request: %s", kFile,
                  __LINE__, ParamsText(request).c_str());
    response->SetError(401, Json::Value());
    return;
  }
  if (request->HasParam("usbs") && !request->GetParam("usbs").isArray()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters of usb (%s).", kFile, __LINE__,
                  JsonText(request->GetParam("usbs")).c_str());
    response->SetError(401, Json::Value());
    return;
  }
  if (CheckVnicsParam(request, vnics.Get(), response, false, __LINE__) != 0) return;
  if (CheckVdisksParam(request, vdisks.Get(), response, __LINE__) != 0) return;
  // The last check before the task starts, made when the form of the request is known to be good.
  // The function's own code becomes the answer.
  int conflict = UlvoTalvenor::CheckNameConflict(name.Get(), DB::DashCate::Guest);
  if (conflict != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Guest name[%s] conflict.", kFile, __LINE__,
                  talvenor::LogText(name.Get()).c_str());
    response->SetError(conflict, Json::Value());
    return;
  }
  StartKeptTask(request, response, group, "talvenor_guest_create", wrapperCreate);
}

// Collects the USB devices of all hosts that answer. With a guest_id it first learns where that
// guest runs and its USB version, and marks the devices it cannot use as disabled instead of
// hiding them.
void UsbList(APIRequest* request, APIResponse* response) {
  auto guest = request->GetAndCheckString("guest_id", ULVO::PARAM_OPTIONAL,
                                          UlvoQXC::Utils::isUUID);
  if (guest.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: (%s).", kFile, __LINE__,
                  ParamsText(request).c_str());
    response->SetError(401, Json::Value());
    return;
  }
  const std::string guest_id = guest.IsSet() ? guest.Get() : "";
  bool online = false;
  std::string running_host;
  int usb_version = 2;
  if (!guest_id.empty()) {
    // Gives the failures below one common answer, 413. Each place logs its own cause first and
    // then returns through this.
    auto fail = [&] {
      talvenor::Log(LOG_ERR, "%s:%d Failed to list usb device from all host.", kFile, __LINE__);
      response->SetError(413, Json::Value());
    };
    if (UlvoQXC::vgConfIsGuestOnline(guest_id, online) < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to check guest (%s) state.", kFile, __LINE__,
                    guest_id.c_str());
      return fail();
    }
    int r = UlvoQXC::vgConfHostGet(guest_id, running_host);
    if (r == -1) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get running host of guest (%s).", kFile, __LINE__,
                    guest_id.c_str());
      return fail();
    }
    // -2 is the accepted answer "no host" and leads to an empty name below. -1 was handled above,
    // and any other value is treated as an error.
    if (r != 0 && r != -2) {
      talvenor::Log(LOG_ERR, "%s:%d Unknown ret (%d) from vgConfHostGet", kFile, __LINE__, r);
      return fail();
    }
    if (r == -2) running_host.clear();
    usb_version = UlvoQXC::vgConfUsbVersionGet(guest_id);
    if (usb_version < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get usb version of guest (%s).", kFile, __LINE__,
                    guest_id.c_str());
      return fail();
    }
  }
  UlvoDRCore::Request rq;
  rq.setAPI("ULVO.QXC.Guest");
  rq.setVersion(1);
  rq.setMethod("usb_list");
  UlvoQXC::MultiSender sender = UlvoQXC::MultiSender::allHosts();
  UlvoQXC::MultiResponse replies = sender.process(rq);
  Json::Value devices(Json::arrayValue);
  for (const std::string& host : replies.getHostList()) {
    UlvoDRCore::Response reply = replies.getResponse(host);
    // A host that gives no usable answer is left out and the others are still listed, so a success
    // does not prove that all hosts were reached.
    if (!reply.isSuccess()) continue;
    std::string host_name;
    if (!UlvoQXC::Utils::GetHostNameById(host, host_name)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get host name of host(%s).", kFile, __LINE__,
                    host.c_str());
      continue;
    }
    Json::Value usbs = reply.getDataField("usbs");
    if (!usbs.isArray()) continue;
    // `dev` is a copy, so the marks and host fields added below go into the answer and not into
    // the host's reply.
    for (Json::Value dev : usbs) {
      if (!dev.isObject()) continue;
      if (!guest_id.empty()) {
        // Both reasons can apply to one device. For a guest with USB version 2 running on host A,
        // a "3.00" device on host B is disabled for its place and for its version; a "2.00" device
        // on host A gets no mark.
        Json::Value reasons(Json::arrayValue);
        if (online && host != running_host)
          reasons.append(UlvoTalvenor::UsbDisableReasonToString(UlvoTalvenor::kUsbGuestRunning));
        if (usb_version != 3 && dev[K::version].isString() && dev[K::version].asString() == "3.00")
          reasons.append(
              UlvoTalvenor::UsbDisableReasonToString(UlvoTalvenor::kUsbVersionMismatch));
        if (!reasons.empty()) {
          dev["disabled"] = true;
          dev["disabled_reasons"] = reasons;
        }
      }
      // The devices of all hosts end up in one list, so each carries the id and name of the host
      // it is plugged into.
      dev[K::host_id] = host;
      dev[K::hostname] = host_name;
      devices.append(dev);
    }
  }
  Json::Value out(Json::objectValue);
  out["usbs"] = devices;
  response->SetSuccess(out);
}

// Starts the remote creation. True means that `task_id` is set and the response is untouched;
// false means that the cluster log entry and the error are already written. `fail_code` is the
// caller's code for a general failure, 900 for wrapperCreate.
bool SendCreateRequest(const std::string& host, const UlvoDRCore::Request& rq,
                       const std::string& user, const std::string& guest_name, int fail_code,
                       const char* file, int line, APIResponse* response, std::string& task_id) {
  UlvoQXC::Sender sender;
  sender.setHost(host);
  UlvoDRCore::Response reply = sender.process(rq);
  const Json::Value id = reply.getDataField("task_id");
  // A reply that reports success but has no text "task_id" is a failure as well, because the task
  // could not be followed.
  if (!reply.isSuccess() || !reply.hasDataField("task_id") || !id.isString()) {
    LogBadResponse(file, line, reply, rq);
    // Code 507 is told apart so that the user reads about incompatible versions and gets 407
    // instead of the general code.
    if (!reply.isSuccess() && reply.getErrCode() == 507) {
      UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError, kIncompatible,
                             "create virtual machine");
      response->SetError(407, Json::Value());
    } else {
      UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                             "Failed to create the virtual machine [%s].", guest_name.c_str());
      response->SetError(fail_code, Json::Value());
    }
    return false;
  }
  task_id = id.asString();
  return true;
}

// Waits for the remote task and returns PollTaskWait's result, which the callers map to their own
// codes. `result` and `response` are used by the callback throughout the wait; the task's data is
// left in `remote`.
int PollStepsTask(const std::string& host, const std::string& task_id, Json::Value& result,
                  Json::Value& remote, APIResponse* response) {
  auto progress = [&](Json::Value& status) {
    const Json::Value& cur = status["steps_current"];
    const Json::Value& total = status["steps_total"];
    // A record without a usable step count publishes nothing.
    if (!cur.isIntegral() || !total.isIntegral()) return 0;
    const long long t = total.asLargestInt();
    const long long c = cur.asLargestInt();
    // Protects the division below from a total of 0 and keeps negative percentages out of the
    // answer.
    if (t <= 0 || c < 0) return 0;
    // Integer division cuts off the fraction: step 3 of 8 gives 300 / 8 = 37. Multiplying first
    // matters, since 3 / 8 alone would be 0.
    result["progress"] = static_cast<Json::Int64>(c * 100 / t);
    response->SetSuccess(result);
    return 0;
  };
  return UlvoQXC::Utils::PollTaskWait(host, task_id, &remote, 1, progress,
                                      UlvoQXC::Utils::PollTaskErrHandler);
}

// Turns the end of an import task into log entries and an answer. False means that the error is
// already set; true leaves the response to the caller. `log_detail` adds system log lines and
// changes nothing else.
bool ImportTaskDone(int rc, const std::string& user, const std::string& guest_name,
                    bool log_detail, APIResponse* response) {
  if (rc == 410) {
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                           "Failed to import the virtual machine [%s] because the number of "
                           "iSCSI LUN has reached the system limit.",
                           guest_name.c_str());
    if (log_detail)
      talvenor::Log(LOG_ERR, "%s:%d Import Failed, reach max lun count", kFile, __LINE__);
    response->SetError(411, Json::Value());
    return false;
  }
  // Unlike the other failures this one writes no cluster log entry; the user learns of it through
  // code 16001.
  if (rc == 931) {
    if (log_detail)
      talvenor::Log(LOG_ERR, "%s:%d Import Failed, reach max import num", kFile, __LINE__);
    response->SetError(16001, Json::Value());
    return false;
  }
  if (rc != 0) {
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                           "Failed to import the virtual machine [%s].", guest_name.c_str());
    if (log_detail) talvenor::Log(LOG_ERR, "%s:%d Import guest failed", kFile, __LINE__);
    response->SetError(929, Json::Value());
    return false;
  }
  UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogInfo,
                         "The virtual machine [%s] has been successfully imported to the cluster.",
                         guest_name.c_str());
  return true;
}

// An administrator's request sets the rules given in `privilege`. For anyone else that list is not
// used, and the creator herself is added to the guest. On success the response is left alone, so
// the caller's earlier answer stands.
void GrantNewGuest(const APIRequest* request, const std::string& user,
                   const std::string& guest_id, const std::string& guest_name,
                   const Json::Value& privilege, APIResponse* response) {
  constexpr char kPermLine[] =
      "Failed to configure permission settings for the user [%s] on the virtual machine [%s].";
  if (request->IsAdmin()) {
    std::vector<UlvoQXC::tagGuestAdminRule> rules =
        UlvoTalvenor::Guest::jsObject2vcGaRuleList(privilege);
    std::vector<std::string> failed;
    // `failed` collects the users whose rules could not be set, and the log line names them joined
    // by commas.
    if (UlvoQXC::gaGuestSet(guest_id, rules, failed) < 0) {
      UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError, kPermLine,
                             UlvoTalvenor::JoinVecString(failed, ",").c_str(), guest_name.c_str());
      response->SetError(1001, Json::Value());
    }
  } else if (UlvoTalvenor::AdvancedUserAddGuest(user, guest_id) != 0) {
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError, kPermLine, user.c_str(),
                           guest_name.c_str());
    response->SetError(1001, Json::Value());
  }
}

// Attributes are set before Start, which is given the body to run. The body's third argument is
// null, so a body used here must not rely on it; wrapperCreate leaves it unnamed.
void StartKeptTask(APIRequest* request, APIResponse* response, const std::string& group,
                   const char* prefix, void (*body)(APIRequest*, APIResponse*, void*)) {
  ULVO::APIPolling polling;
  polling.SetRequest(request);
  polling.SetGroupAttr(group);
  polling.SetRemoveAttr(false);
  polling.SetPrefixAttr(prefix);
  polling.Start(response, body, static_cast<void*>(nullptr));
}

// Text of the whole parameter set for log lines. RedactedText works on the JSON value and LogText
// on the text it returns, with 4096 as the limit, so the order of the two cannot be swapped.
std::string ParamsText(const APIRequest* request) {
  return talvenor::LogText(talvenor::RedactedText(request->GetParam("")), 4096);
}

// The same treatment for a single value, such as one network card or a host's reply.
std::string JsonText(const Json::Value& v) {
  return talvenor::LogText(talvenor::RedactedText(v), 4096);
}

}  // namespace GuestAPI
}  // namespace TalvenorWebAPI
