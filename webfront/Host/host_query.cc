// "ULVO.Talvenor.Host": one host in depth ("get") and the questions asked
// before hosts are added: which discovered hosts may join, whether a remote
// host accepts an account, what it would bring along when imported, and the
// preferred address of a member.
#include <syslog.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Host/host.h"
#include "Utils/front_core.h"
#include "Utils/road.h"
#include "cred/cred.h"
#include "guestlib/front/front_storage.h"
#include "qxc/failover/liveness.h"
#include "qxc/cluster/member_upkeep.h"
#include "qxc/cluster/package.h"
#include "qxc/store/dashboard.h"
#include "qxc/web/front_support.h"
#include "qxc/network/network.h"
#include "qxc/network/nic_names.h"
#include "qxc/resources/reservation.h"
#include "qxc/peer/sender.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/reason.h"
#include "webapi/api_util.h"

namespace TalvenorWebAPI {
namespace {

namespace DB = UlvoQXC::DB;
using ULVO::APIRequest;
using ULVO::APIResponse;

// Joins stored cluster records with what hosts answer at the moment of the call. Get starts from
// the host's dashboard record, asks that host for live figures through a Sender, and merges the
// replies by card name, volume path or guest id. CheckCredential and ListImportData talk to a host
// outside the cluster: RemoteLoginFromRequest checks the request, logs in and sets the error
// answer itself, and the RemoteLogin object carries the session until its destructor logs out.
// ListAvailServer sets the result of a network search against the builds, addresses, names and
// serials the cluster knows. NetAnalyze works on the host it is asked about and forwards
// otherwise, and SetPreferConnect stores one address.
constexpr char kFile[] = "Host/host_query.cc";

// Free figures of a host's guest reservations: cores, pinnable threads and
// memory (MiB). This host's come from its own reservations; another
// member's are those it publishes with its heartbeat (-1 when it published
// none).
void FreeResources(const std::string& host_id, int& cores, int& pins, int& mem) {
  // Set before any read, so an early return leaves -1 in all three. A read that succeeds but lacks
  // a key gives 0 for that figure instead, which keeps "unknown" apart from "nothing free".
  cores = pins = mem = -1;
  Json::Value free;
  if (host_id == DB::DBLocalhostID()) {
    if (UlvoQXC::Utils::ReservationManageFreeGet("", free) != 0) return;
    cores = free.get("vcpu_num", 0).asInt();
    pins = free.get("cpu_pin_num", 0).asInt();
    mem = free.get("vram_size", 0).asInt();
    return;
  }
  // The published figures carry other key names than the local reservations; a key renamed on the
  // publishing side would show up here as 0, not as an error.
  if (UlvoQXC::HostFiguresGet(host_id, free) != 0) return;
  cores = free.get("free_cpu_core", 0).asInt();
  pins = free.get("free_cpu_pin", 0).asInt();
  mem = free.get("free_ram_mib", 0).asInt();
}

// The reservation figures of a host's memory (MiB): what is still free for
// guests and the capacity guests may reserve (setting reserve_memory_mib,
// else all of the machine's memory), as free plus what the guests hold.
// This host's come from its own reservations, another member's from the
// figures it publishes. False when they cannot be read.
bool ReservationMemory(const std::string& host_id, int64_t& free_mib, int64_t& capacity_mib) {
  // Both outputs are written only once every figure has been read; on false the caller's free_mib
  // and capacity_mib are as they were.
  int64_t held = 0;
  Json::Value free;
  if (host_id == DB::DBLocalhostID()) {
    // Stricter than FreeResources: a missing figure is a failure here, because a 0 in its place
    // would pass into the capacity and shift the system and guest shares computed from it.
    if (UlvoQXC::Utils::ReservationManageFreeGet("", free) != 0 ||
        UlvoQXC::Utils::ReservationManageTotalMemMB(held) != 0 || !free["vram_size"].isIntegral())
      return false;
    free_mib = free["vram_size"].asInt64();
  } else {
    if (UlvoQXC::HostFiguresGet(host_id, free) != 0 || !free["free_ram_mib"].isIntegral() ||
        !free["reserved_mem_mib"].isIntegral())
      return false;
    free_mib = free["free_ram_mib"].asInt64();
    held = free["reserved_mem_mib"].asInt64();
  }
  // Each part is clamped by itself, so a negative free figure cannot eat into what the guests
  // hold: free 2048 and held 6144 give 8192, free -512 and held 6144 give 6144. free_mib itself
  // goes back unclamped.
  capacity_mib = std::max<int64_t>(0, free_mib) + std::max<int64_t>(0, held);
  return true;
}

// Sends one request to a member host; the reply.
UlvoDRCore::Response AskHost(const std::string& host_id, const std::string& api,
                             const std::string& method, const Json::Value& params) {
  // The reply comes back whether or not it succeeded, so callers test isSuccess() before they use
  // its data. Calls that want to log the request on failure build their own Sender instead, since
  // the request made here is not handed back.
  UlvoQXC::Sender sender(host_id);
  return sender.process(MakeRequest(api, 1, method, params));
}

// An unsigned byte count sent as a number or as decimal text.
uint64_t Bytes(const Json::Value& v) {
  // A negative number counts as 0; converted straight to unsigned it would become a huge size.
  if (v.isIntegral()) return v.asInt64() > 0 ? v.asUInt64() : 0;
  // Parsing stops at the first character that is not a digit, and text without leading digits
  // gives 0. Types other than number and text also end as 0.
  if (v.isString()) return std::strtoull(v.asCString(), nullptr, 10);
  return 0;
}

}  // namespace

// Some sources are required and some are not. Stored records that cannot be read end the request
// with 403, missing utilization or memory figures with 404. Without the capability, interface,
// volume or guest usage replies the answer still succeeds, with dashes, blanks or absent fields in
// their place. Nothing is sent before the end, so a late error discards the data gathered so far.
void HostAPI::Get(APIRequest* request, APIResponse* response) {
  auto host_id_p =
      request->GetAndCheckString("host_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  if (host_id_p.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  const std::string host_id = host_id_p.Get();
  DB::Dashboard rec(DB::DashCate::Host, host_id);
  Json::Value obj, networks;
  // The networks are read up front because each card further down is matched against them to find
  // its network names.
  if (rec.Get(obj, DB::_k::object) != 0 || !obj.isObject() || UlvoQXC::NetworkList(networks) != 0) {
    response->SetError(403, Json::Value());
    return;
  }
  Json::Value data(Json::objectValue);
  data["name"] = obj.get(DB::_k::hostname, "");
  data["model"] = obj.get(DB::_k::model_name, "");
  data["cpu_num"] = obj.get(DB::_k::cpu_cores, 0);
  // Without a known physical core count the page shows a dash.
  const Json::Value& physical = obj[DB::_k::physical_cpu_cores];
  data["cpu_num_physical"] = physical.isIntegral() ? physical : Json::Value("-");
  data["cpu_pin_num"] = obj[DB::_k::cpu_pin_num].isIntegral() ? obj[DB::_k::cpu_pin_num] : 0;
  data["ip"] = obj.get(DB::_k::management_ip, "");
  int free_cores = -1, free_pins = -1, free_mem = -1;
  // A failed read does not end the request; the -1 values go out as they are.
  FreeResources(host_id, free_cores, free_pins, free_mem);
  data["free_cpu_num"] = free_cores;
  data["free_cpu_pin"] = free_pins;
  // Four per core of the record: cpu_cores 8 shows 32 here, while cpu_num stays 8.
  data["total_cpu_num"] = 4 * obj.get(DB::_k::cpu_cores, 0).asInt();

  // This one reply also feeds the card traffic and the repository speeds below, hence the early
  // stop when it is missing.
  UlvoDRCore::Response util_reply =
      AskHost(host_id, "ULVO.Core.System.Utilization", "get", Json::Value());
  if (!util_reply.isSuccess() || !util_reply.getData().isObject()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get utilization of host [%s]", kFile, __LINE__,
                  talvenor::LogText(host_id).c_str());
    response->SetError(404, Json::Value());
    return;
  }
  const Json::Value util = util_reply.getData();
  // How its guests run: with KVM or emulated, and why.
  UlvoDRCore::Response cap_reply =
      AskHost(host_id, "ULVO.Core.Talvenor.Host.Capability", "get", Json::Value());
  // A failed call leaves a null value, which fails the isObject() tests below and so leads to both
  // fallback texts.
  const Json::Value cap = cap_reply.isSuccess() ? cap_reply.getData() : Json::Value();
  data["accel"] = cap.isObject() && cap["accel"].isString() ? cap["accel"] : Json::Value("-");
  data["accel_reason"] = cap.isObject() && cap["accel_reason"].isString()
                             ? cap["accel_reason"]
                             : Json::Value("the host did not say how its guests run");
  // In KiB. The 0 used for an unreadable size is caught by the memory check below, which answers
  // 404.
  const int64_t total_kib = util["memory"]["memory_size"].isIntegral()
                                ? util["memory"]["memory_size"].asInt64()
                                : 0;
  data["cpu_usage"] = util["cpu"]["usage"].isIntegral() ? util["cpu"]["usage"].asInt() : 0;
  // MiB to KiB, widened before the multiplication: 4194304 MiB times 1024 is 4294967296, more than
  // an int holds. A figure of 0 or below is sent as -1.
  data["free_ram_size"] = free_mem > 0 ? static_cast<Json::Int64>(free_mem) * 1024 : -1;
  data["total_ram_size"] = util["memory"]["memory_size"];
  data["uptime"] = util["up_time"];
  // Memory (KiB) kept for the system and held by guests. The system keeps
  // what the reservation capacity leaves of the machine (reserve_memory_mib
  // below the machine's memory), and what the guests may still reserve but
  // the machine no longer has available is the system's too; the guests
  // hold the rest: their reservations. 404 without the figures.
  int64_t free_mib = 0, capacity_mib = 0;
  const Json::Value& avail = util["memory"]["memory_free"];
  // Unlike free_ram_size above, which may go out as -1, the shares below are differences of these
  // figures and mean nothing if one is absent, so all of them are required.
  if (total_kib <= 0 || !avail.isIntegral() || !ReservationMemory(host_id, free_mib, capacity_mib)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get memory figures of host [%s]", kFile, __LINE__,
                  talvenor::LogText(host_id).c_str());
    response->SetError(404, Json::Value());
    return;
  }
  // KiB to MiB, rounded down, to compare with free_mib.
  const int64_t avail_mib = avail.asInt64() / 1024;
  // With 16777216 KiB in the machine and a capacity of 14336 MiB (14680064 KiB) the system keeps
  // 2097152 KiB. Clamped at 0 in case the capacity is above the machine's memory.
  const int64_t sys_kib = std::max<int64_t>(0, total_kib - capacity_mib * 1024);
  // Continuing that example with 8192 MiB free: 16777216 - 8388608 - 2097152 = 6291456 KiB, the
  // 6144 MiB by which the capacity exceeds the free part.
  const int64_t vm_reserved = total_kib - free_mib * 1024 - sys_kib;
  // When nothing is left for the guests the answer is -1, not 0.
  data["vm_reserved_ram_size"] = static_cast<Json::Int64>(vm_reserved > 0 ? vm_reserved : -1);
  // If only 7168 MiB are available while 8192 are still free to reserve, the missing 1024 MiB go
  // to the system: 2097152 + 1048576 = 3145728 KiB.
  data["sys_reserved_ram_size"] =
      static_cast<Json::Int64>(free_mib > avail_mib ? sys_kib + (free_mib - avail_mib) * 1024 : sys_kib);

  // Interfaces as the host reports them.
  std::map<std::string, Json::Value> ifaces;
  // Optional: on failure the map stays empty and the cards are listed without speed and status.
  UlvoDRCore::Response if_reply =
      AskHost(host_id, "ULVO.Core.Network.Interface", "list", Json::Value());
  if (if_reply.isSuccess() && if_reply.getData().isArray()) {
    for (const auto& i : if_reply.getData()) {
      Json::Value e(Json::objectValue);
      e["speed_mbs"] = i["speed"];
      e["status"] = i["status"];
      // Keyed by the trimmed name. The card records, the management interface and the traffic
      // devices are trimmed the same way below; a name left untrimmed on one side would not match.
      ifaces[UlvoQXC::Utils::TrimOVSPrefix(i.get("ifname", "").asString())] = e;
    }
  }
  std::vector<std::string> nic_ids;
  int rc = rec.Ls(DB::_k::nics, nic_ids);
  // A result of 2 passes like 0, and the loop then runs over whatever ids were returned; other
  // results end with 403. The repository and guest lists below follow the same rule.
  if (rc != 0 && rc != 2) {
    response->SetError(403, Json::Value());
    return;
  }
  const std::string mgmt =
      UlvoQXC::Utils::TrimOVSPrefix(obj.get(DB::_k::management_if, "").asString());
  data["nics"] = Json::Value(Json::arrayValue);
  for (const auto& nic_id : nic_ids) {
    Json::Value card;
    // One unreadable card fails the whole answer, so the client does not get a card list with
    // silent gaps.
    if (rec.Get(card, std::string(DB::_k::nics) + "/" + nic_id) != 0 || !card.isObject()) {
      response->SetError(403, Json::Value());
      return;
    }
    const std::string nic_name = UlvoQXC::Utils::TrimOVSPrefix(card.get(DB::_k::name, "").asString());
    Json::Value e(Json::objectValue);
    auto known = ifaces.find(nic_name);
    // Copied first, so the fields set below win if a name should ever occur in both.
    if (known != ifaces.end())
      for (const auto& k : known->second.getMemberNames()) e[k] = known->second[k];
    e["nic_name"] = nic_name;
    // The test for an empty name matters: a card without a name and a host record without a
    // management interface would otherwise compare equal, and the card would be labelled as the
    // cluster's.
    std::string network_name = !nic_name.empty() && nic_name == mgmt ? "Cluster Network" : "";
    if (networks.isArray()) {
      for (const auto& n : networks) {
        // A network lists the cards of a host either as an object keyed by card id or as an array
        // of ids, and both forms are accepted. A network without this host yields null, which
        // matches neither.
        const Json::Value& hn = n[DB::_k::nics][host_id];
        bool on = (hn.isObject() && hn.isMember(nic_id)) ||
                  (hn.isArray() && ULVO::WebAPIUtil::JsonArrayHasString(hn, nic_id));
        if (!on) continue;
        // Names are joined in list order: the management card that also carries a network named
        // "lab" shows "Cluster Network, lab".
        if (!network_name.empty()) network_name += ", ";
        network_name += n.get(DB::_k::name, "").asString();
      }
    }
    e["network_name"] = network_name;
    e["has_sriov"] = card[DB::_k::enable_sriov];
    if (util["network"].isArray()) {
      for (const auto& t : util["network"]) {
        // The first device of that name supplies the traffic; a card without one has no rx and tx
        // fields at all.
        if (UlvoQXC::Utils::TrimOVSPrefix(t.get("device", "").asString()) != nic_name) continue;
        e["rx"] = t["rx"];
        e["tx"] = t["tx"];
        break;
      }
    }
    data["nics"].append(e);
  }

  data["repos"] = Json::Value(Json::arrayValue);
  std::vector<std::string> repo_ids;
  // The list is read only if the branch exists; a host without it gets an empty "repos" array
  // instead of an error.
  if (rec.Exist(DB::_k::repositories) == 0) {
    rc = rec.Ls(DB::_k::repositories, repo_ids);
    if (rc != 0 && rc != 2) {
      response->SetError(403, Json::Value());
      return;
    }
  }
  std::map<std::string, Json::Value> volumes;
  Json::Value vol_params(Json::objectValue);
  vol_params["location"] = "internal";
  vol_params["offset"] = 0;
  vol_params["limit"] = -1;
  // Built here and not through AskHost because the request is needed again for the log when the
  // call fails.
  UlvoDRCore::Request vol_rq = MakeRequest("ULVO.Core.Storage.Volume", 1, "list", vol_params);
  UlvoQXC::Sender vol_sender(host_id);
  UlvoDRCore::Response vol_reply = vol_sender.process(vol_rq);
  // Optional: without the volumes each repository still appears, only without size and used.
  if (vol_reply.isSuccess() && vol_reply.getDataField("volumes").isArray()) {
    for (const auto& v : vol_reply.getDataField("volumes"))
      volumes[v.get("volume_path", "").asString()] = v;
  } else {
    LogBadResponse(kFile, __LINE__, vol_reply, vol_rq);
  }
  for (const auto& repo_id : repo_ids) {
    Json::Value repo;
    // The stored record, in contrast, is required: an id in the host's list whose record cannot be
    // read ends with 403.
    if (DB::Dashboard(DB::DashCate::Repository, repo_id).Get(repo, DB::_k::object) != 0) {
      response->SetError(403, Json::Value());
      return;
    }
    const std::string path = repo.get(DB::_k::location_volume, "").asString();
    Json::Value e(Json::objectValue);
    e["name"] = repo.get(DB::_k::name, "");
    e["volume_path"] = path;
    // A repository is tied to its volume by path alone, so location_volume must equal the
    // volume_path the host reports, character for character.
    auto v = volumes.find(path);
    if (v != volumes.end()) {
      uint64_t total = Bytes(v->second["size_total_byte"]);
      uint64_t free = Bytes(v->second["size_free_byte"]);
      e["size"] = v->second["size_total_byte"];
      // Sent as decimal text: total 100 and free 30 give "70". The comparison guards the unsigned
      // subtraction, which would wrap to a huge number if free were the larger; "0" is sent then.
      e["used"] = std::to_string(total >= free ? total - free : 0);
    }
    // The utilization reply names volumes without the leading slash, so "/volume1" is looked up as
    // "volume1". The empty case is kept apart because substr(1) on an empty string throws.
    const std::string shown = path.empty() ? "" : path.substr(1);
    if (util["space"]["volume"].isArray()) {
      for (const auto& s : util["space"]["volume"]) {
        if (s.get("display_name", "").asString() != shown) continue;
        e["write_spd"] = s["write_byte"];
        e["read_spd"] = s["read_byte"];
        break;
      }
    }
    data["repos"].append(e);
  }

  data["guests"] = Json::Value(Json::arrayValue);
  // Filled from the host's own list and from the guests' records. Being a set, it lists a guest
  // found in both once, and it fixes the output order by id.
  std::set<std::string> guest_ids;
  if (rec.Exist(DB::_k::guests) == 0) {
    std::vector<std::string> ids;
    rc = rec.Ls(DB::_k::guests, ids);
    if (rc != 0 && rc != 2) {
      response->SetError(403, Json::Value());
      return;
    }
    guest_ids.insert(ids.begin(), ids.end());
  }
  // Guests of this host also from their own records (placement kept there).
  std::vector<std::string> all_guests;
  rc = DB::DashCate::Guest.List(all_guests);
  if (rc != 0 && rc != 2) {
    response->SetError(403, Json::Value());
    return;
  }
  std::map<std::string, Json::Value> guest_objs;
  for (const auto& g : all_guests) {
    Json::Value gobj;
    // An unreadable guest record is passed over here, so a broken guest of another host does no
    // harm. If the guest is in this host's own list, the lookup below misses it and the request
    // ends with 403.
    if (DB::Dashboard(DB::DashCate::Guest, g).Get(gobj, DB::_k::object) != 0) continue;
    if (gobj.get(DB::_k::host_id, "").asString() == host_id) guest_ids.insert(g);
    guest_objs[g] = gobj;
  }
  // Fetched once for all guests and shared by the state calls in the loop.
  std::map<std::string, uint32_t> connected;
  UlvoTalvenor::GetGuestsConnectedMap(connected);
  // Guest id to position in data["guests"], used to merge the usage reply at the end. Entries are
  // only appended, so a position stays valid.
  std::map<std::string, Json::ArrayIndex> index;
  for (const auto& gid : guest_ids) {
    auto found = guest_objs.find(gid);
    if (found == guest_objs.end()) {
      response->SetError(403, Json::Value());
      return;
    }
    const Json::Value& gobj = found->second;
    std::string state, status, type;
    // A guest whose state cannot be read is treated as "off" and still listed.
    if (DB::Dashboard(DB::DashCate::Guest, gid).Get(state, DB::_k::state) != 0) state = "off";
    state = UlvoTalvenor::GuestShownState(gobj, state);
    // Only a guest placed on this host gets its real state. One that is merely in the host's list,
    // while its record names another host, is shown as standby and healthy whatever its state is.
    if (gobj.get(DB::_k::host_id, "").asString() == host_id) {
      UlvoTalvenor::GetGuestStateType(gobj, connected, gid, state, status, type);
    } else {
      status = "ha_standby";
      type = "healthy";
    }
    Json::Value e(Json::objectValue);
    e["name"] = gobj.get(DB::_k::name, "");
    e["status"] = status;
    e["status_type"] = type;
    // Blank until the usage reply fills it, as is "ip"; both stay blank for a guest that reply
    // does not mention.
    e["cpu_usage"] = "";
    // Scaled by 1024 like the other memory figures of this answer: 2048 becomes 2097152.
    e["ram_size"] = static_cast<Json::Int64>(gobj.get(DB::_k::vram_size, 0).asInt64() * 1024);
    e["ip"] = "";
    e["ha_status"] = "";
    e["ha_status_type"] = "";
    // Taken before the append, so the size is the position the new entry is about to get: 0 for
    // the first guest.
    index[gid] = data["guests"].size();
    data["guests"].append(e);
  }

  Json::Value compound(Json::arrayValue);
  // The order counts: the results are read by position below, usage at 0 and info at 1. A method
  // added in front would shift both.
  for (const char* method : {"get_usage_list", "get_info_list"}) {
    Json::Value call(Json::objectValue);
    call["api"] = "ULVO.QXC.Guest";
    call["version"] = 1;
    call["method"] = method;
    compound.append(call);
  }
  Json::Value params(Json::objectValue);
  params["compound"] = compound;
  params["mode"] = "parallel";
  UlvoDRCore::Request usage_rq = MakeRequest("ULVO.Entry.Request", 1, "request", params);
  UlvoQXC::Sender usage_sender(host_id);
  UlvoDRCore::Response usage = usage_sender.process(usage_rq);
  // The figures are an extra, so a failure is logged and the answer goes out as a success with the
  // blanks in place.
  if (UlvoTalvenor::HasFail(usage)) {
    LogBadResponse(kFile, __LINE__, usage, usage_rq);
    response->SetSuccess(data);
    return;
  }
  const Json::Value result = usage.getDataField("result");
  for (const auto& u : result[0]["data"]["guests"]) {
    // The host may report guests that are not in the list built above; they are skipped, not
    // added.
    auto it = index.find(u.get("guest_id", "").asString());
    if (it != index.end()) data["guests"][it->second]["cpu_usage"] = u.get("vcpu_usage", 0).asInt();
  }
  for (const auto& i : result[1]["data"]["guests"]) {
    auto it = index.find(i.get("guest_id", "").asString());
    if (it != index.end())
      data["guests"][it->second]["ip"] = UlvoTalvenor::JoinJsArray(i["ip"], ", ");
  }
  response->SetSuccess(data);
}

namespace {

// A remote login for the pre-checks: the credential and session records,
// logged out and freed when it ends.
class RemoteLogin {
 public:
  // Either allocation may yield null. Init() tests for that, so it has to succeed before Login()
  // or Call() is used.
  RemoteLogin() : cred_(ULVOCredAlloc()), sess_(ULVOCredSessAlloc()) {}
  ~RemoteLogin() {
    // Logs out only after a login that succeeded, and before the two records are freed, since the
    // logout still uses both.
    if (cred_ && sess_ && logged_in_) ULVO::CredRequestUtil::Logout(cred_, sess_);
    ULVOCredFree(cred_);
    ULVOCredSessFree(sess_);
  }
  // The object owns both records and the session; a copy would log out and free them a second
  // time.
  RemoteLogin(const RemoteLogin&) = delete;
  RemoteLogin& operator=(const RemoteLogin&) = delete;

  // Fills the credential; false when a record is missing or a value refused.
  // `fingerprint` ("" none) pins the host's certificate for every call.
  bool Init(const std::string& ip, int port, const std::string& protocol,
            const std::string& user, const std::string& password,
            const std::string& fingerprint) {
    // Evaluated left to right and stopped at the first failure, so the null tests protect the
    // setters behind them, and a credential for which this returned false may be half filled.
    return cred_ && sess_ && ULVOCredItemSetHost(cred_, ip.c_str()) >= 0 &&
           ULVOCredItemSetPort(cred_, port) >= 0 &&
           ULVOCredItemSetProtocol(cred_, protocol.c_str()) >= 0 &&
           ULVOCredItemSetRemoteAccount(cred_, user.c_str()) >= 0 &&
           ULVOCredItemSetRemotePasswd(cred_, password.c_str()) >= 0 &&
           ULVOCredItemSetPeerFingerprint(cred_, fingerprint.c_str()) >= 0;
  }
  bool Login(const std::string& otp, Json::Value& error) {
    // The result is kept because it decides whether the destructor logs out. `error` lets the
    // caller tell a certificate mismatch from a refused account.
    logged_in_ = ULVO::CredRequestUtil::LoginWithOTP(cred_, otp, sess_, error);
    return logged_in_;
  }
  // One web-API call over the session; its "data" when it succeeded.
  bool Call(const std::string& api, const std::string& method, const Json::Value& params,
            Json::Value& data) {
    // Three things can fail after the request is made: the transfer, the parsing and the call
    // itself, each logged on its own. `data` is written only on success, and it is null if a
    // successful reply carries none.
    auto call = ULVO::CredRequest::CreateWebAPIRequest(cred_, sess_, api, 1, method, params);
    if (!call) {
      talvenor::Log(LOG_ERR, "%s:%d Create webapi failed", kFile, __LINE__);
      return false;
    }
    if (!call->Process(true, 0)) {
      talvenor::Log(LOG_ERR, "%s:%d Send webapi failed[%d]", kFile, __LINE__, call->GetError());
      return false;
    }
    Json::Value reply;
    if (!talvenor::JsonParse(call->GetResponse(), &reply) || !reply.isObject()) {
      talvenor::Log(LOG_ERR, "%s:%d Bad webapi response[%s]", kFile, __LINE__,
                    talvenor::LogText(call->GetResponse(), 1024).c_str());
      return false;
    }
    // A reply without a "success" field counts as failed.
    if (!reply.get("success", false).asBool()) {
      talvenor::Log(LOG_ERR, "%s:%d Exec webapi failed. response: %s", kFile, __LINE__,
                    talvenor::LogText(talvenor::RedactedText(reply), 2048).c_str());
      return false;
    }
    data = reply["data"];
    return true;
  }

 private:
  // Owned from the constructor to the destructor; either may be null if its allocation failed.
  ULVOCred* cred_;
  ULVOCredSess* sess_;
  bool logged_in_ = false;
};

// Compared exactly, so "HTTPS" in capitals is refused.
bool IsWebProtocol(const std::string& p) { return p == "http" || p == "https"; }

bool IsFingerprint(const std::string& f) {
  std::string norm;
  // Only the verdict is used; the normalized form is dropped, and the fingerprint goes on to the
  // credential as it was sent.
  return ULVO::NormalizeFingerprint(f, &norm);
}

// Reads the login parameters and logs in. Over https the host's certificate
// must be confirmed first: by "fingerprint" (pinned for every call), or by
// the CA file of the setting `cred_ca_file`; otherwise nothing is sent and
// the answer is 630 naming the fingerprint the host shows (read in a
// handshake that the client ends). False when the answer is set (401 bad
// parameter, 603 credential not made, 604 login refused, 630 certificate not
// confirmed, 631 not the confirmed certificate).
bool RemoteLoginFromRequest(APIRequest* request, APIResponse* response, RemoteLogin& login,
                            const char* bad_format) {
  auto ip = request->GetAndCheckString("ip", ULVO::PARAM_REQUIRED, ULVO::APIValidator::IsIP);
  auto port = request->GetAndCheckInt("port", ULVO::PARAM_REQUIRED,
                                      [](const int& p) { return p >= 1 && p <= 65535; });
  // Only the two web protocols make a remote address.
  auto protocol = request->GetAndCheckString("protocol", ULVO::PARAM_REQUIRED, IsWebProtocol);
  auto user = request->GetAndCheckString("username", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  auto password =
      request->GetAndCheckString("password", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  auto otp = request->GetAndCheckString("otp_code", ULVO::PARAM_OPTIONAL, UlvoQXC::Utils::IsNotEmpty);
  auto fingerprint = request->GetAndCheckString("fingerprint", ULVO::PARAM_OPTIONAL, IsFingerprint);
  // The one-time code and the fingerprint may be left out, but if sent they must be valid. That is
  // why IsSet() is asked before Get() further down.
  if (ip.IsInvalid() || port.IsInvalid() || protocol.IsInvalid() || user.IsInvalid() ||
      password.IsInvalid() || otp.IsInvalid() || fingerprint.IsInvalid()) {
    // `bad_format` is used as the log format itself, so a caller's text must take a string, an int
    // and a string, in that order. The password is stripped from the request before it is written.
    talvenor::Log(LOG_ERR, bad_format, kFile, __LINE__,
                  talvenor::LogText(
                      talvenor::RedactedText(StripPassword(request->GetParam(""))), 4096)
                      .c_str());
    response->SetError(kErrBadParam, Json::Value());
    return false;
  }
  const std::string pin = fingerprint.IsSet() ? fingerprint.Get() : std::string();
  if (!login.Init(ip.Get(), port.Get(), protocol.Get(), user.Get(), password.Get(), pin)) {
    talvenor::Log(LOG_ERR, "%s:%d Init credential failed", kFile, __LINE__);
    response->SetError(603, Json::Value());
    return false;
  }
  // Has to stand before Login(), which is what carries the account and password to the host. With
  // http there is no certificate to confirm, so the block is passed over.
  if (protocol.Get() == "https" && pin.empty() && !ULVO::CredCaConfigured()) {
    std::string seen;
    int error = 0;
    // The outcome is read from `seen` alone: if it stays empty, the message says that the
    // fingerprint could not be read, and the answer carries it empty.
    ULVO::CredRequest::FetchPeerFingerprint(ip.Get(), port.Get(), 10, &seen, &error);
    Json::Value why(Json::objectValue);
    why["fingerprint"] = seen;
    std::string words =
        "The certificate of " + ip.Get() + ":" + std::to_string(port.Get()) +
        " is not confirmed" +
        (seen.empty() ? std::string(" and could not be read")
                      : ": its SHA-256 fingerprint is " + seen) +
        ". Nothing was sent to it. Read the fingerprint at that host itself (its apihost "
        "prints it at its start and logs it) and give it as \"fingerprint\"";
    talvenor::SetReason(words);
    talvenor::Log(LOG_ERR, "%s:%d %s", kFile, __LINE__, words.c_str());
    response->SetError(630, why);
    return false;
  }
  Json::Value error;
  if (!login.Login(otp.IsSet() ? otp.Get() : std::string(), error)) {
    // Kept apart from 604 so that the client can tell a changed or wrong certificate from a
    // refused account.
    if (error.isObject() && error["cred_error"].asInt() == ULVO::kCredErrPeerMismatch) {
      talvenor::Log(LOG_ERR, "%s:%d Refused %s: not the confirmed certificate", kFile, __LINE__,
                    ip.Get().c_str());
      response->SetError(631, Json::Value());
      return false;
    }
    talvenor::Log(LOG_ERR, "%s:%d Login failed: %s", kFile, __LINE__,
                  talvenor::LogText(talvenor::RedactedText(error), 2048).c_str());
    response->SetError(604, Json::Value());
    return false;
  }
  return true;
}

// The order of the calls is the order in which callers read the "result" array, even though the
// mode is "parallel"; CheckCredential relies on this for positions 0 and 1.
Json::Value Compound(std::initializer_list<Json::Value> calls) {
  Json::Value params(Json::objectValue);
  params["compound"] = Json::Value(Json::arrayValue);
  for (const auto& c : calls) params["compound"].append(c);
  params["mode"] = "parallel";
  return params;
}

// Returns a plain object so that a caller can add the call's own parameters next to these fields,
// as CheckCredential does for the volume list and the package id.
Json::Value Sub(const char* api, const char* method) {
  Json::Value c(Json::objectValue);
  c["api"] = api;
  c["version"] = 1;
  c["method"] = method;
  return c;
}

}  // namespace

// Works in two rounds over one login. The first reply is the answer for the client; the second
// only decides whether the package fits and is not sent. The session ends when `login` goes out of
// scope, on the error paths too.
void HostAPI::CheckCredential(APIRequest* request, APIResponse* response) {
  RemoteLogin login;
  if (!RemoteLoginFromRequest(request, response, login, "%s:%d Bad parameters, request: [%s]"))
    return;
  Json::Value volumes = Sub("ULVO.Core.Storage.Volume", "list");
  volumes["limit"] = 0;
  volumes["offset"] = 0;
  volumes["location"] = "internal";
  Json::Value first, second;
  // Only the compound as a whole is tested here. The result of each inner call, failed or not, is
  // passed to the client as it came.
  if (!login.Call("ULVO.Entry.Request", "request",
                  Compound({volumes, Sub("ULVO.Talvenor.Cluster", "check_exist"),
                            Sub("ULVO.Core.Talvenor.Host.Capability", "get"),
                            Sub("ULVO.Core.Network.Bond", "list"),
                            Sub("ULVO.Core.Network.OVS", "get")}),
                  first)) {
    response->SetError(605, Json::Value());
    return;
  }
  Json::Value pkg = Sub("ULVO.Core.Package", "get");
  pkg["id"] = "Talvenor";
  if (!login.Call("ULVO.Entry.Request", "request",
                  Compound({Sub("ULVO.QXC.Package", "pkg_comp_rec_get"), pkg}), second)) {
    response->SetError(605, Json::Value());
    return;
  }
  if (second.isObject() && second["result"].isArray()) {
    // By position in the compound above: `a` is the remote's compatibility record, `b` its
    // installed package.
    const Json::Value& a = second["result"][0];
    const Json::Value& b = second["result"][1];
    const bool a_ok = a.get("success", false).asBool();
    const int a_code = a["error"]["code"].isInt() ? a["error"]["code"].asInt() : 0;
    // The package is there, yet the request for its record fails with 102 or 103: refused with
    // 1303. Without the package (`b` failed) the same codes do not refuse the host.
    if (b.get("success", false).asBool() && !a_ok && (a_code == 102 || a_code == 103)) {
      response->SetError(1303, Json::Value());
      return;
    }
    if (a_ok) {
      const std::string ver_text = a["data"].get("pkg_version", "").asString();
      UlvoQXC::TalvenorPkgVer ver(ver_text);
      UlvoQXC::TalvenorPkgVer latest(a["data"].get("pkg_compatible_latest", "").asString());
      // Both versions must parse before they are compared; one that does not is answered like an
      // incompatible package.
      if (!ver.IsValid() || !latest.IsValid()) {
        talvenor::Log(LOG_ERR, "%s:%d Bad parameter %s", kFile, __LINE__,
                      talvenor::LogText(ver_text).c_str());
        response->SetError(1303, Json::Value());
        return;
      }
      // The remote may join when its package is not older than what this
      // host still works with, and this host's package is not older than
      // what the remote still works with.
      UlvoQXC::TalvenorPkgCompatibilityRecord mine;
      // For instance, with this host at 2.6 and working down to 2.0, a remote at 1.9 is refused,
      // and so is a remote at 2.8 that works only down to 2.7, because 2.6 is below it. The
      // comparison needs this host's own record to be readable and valid.
      if (UlvoQXC::TalvenorPkgCompatRecordGet(mine) == 0 && mine.pkg_compatible.IsValid() &&
          (ver < mine.pkg_compatible || mine.pkg_version < latest)) {
        // The number in the log names the side that is too old: 2 for the remote's package, 3 for
        // this host's. If both apply, 2 is logged.
        talvenor::Log(LOG_ERR, "%s:%d package version %s is incompatible(%d)", kFile, __LINE__,
                      talvenor::LogText(ver_text).c_str(), ver < mine.pkg_compatible ? 2 : 3);
        response->SetError(1303, Json::Value());
        return;
      }
    }
  }
  response->SetSuccess(first);
}

// Nothing is imported here: the remote is asked for its export, and two lists of its host section
// are passed on under the names the client expects.
void HostAPI::ListImportData(APIRequest* request, APIResponse* response) {
  RemoteLogin login;
  if (!RemoteLoginFromRequest(request, response, login, "%s:%d Bad parameters, request: %s"))
    return;
  Json::Value exported;
  if (!login.Call("ULVO.QXC.Cluster.Member", "export", Json::Value(), exported)) {
    response->SetError(614, Json::Value());
    return;
  }
  Json::Value data(Json::objectValue);
  const Json::Value& host = exported[DB::_k::host];
  for (const auto& [key, out] : {std::pair<const char*, const char*>{DB::_k::repositories, "repos"},
                                 {DB::_k::guests, "guests"}}) {
    // Both branches give a reference to a value that outlives the statement; a temporary null in
    // place of the singleton would force a copy or leave the reference dangling.
    const Json::Value& list = host.isObject() ? host[key] : Json::Value::nullSingleton();
    // Both names are present in every successful answer, as an empty array when the remote has
    // nothing to bring, so the client can loop without a check.
    data[out] = list.isArray() && !list.empty() ? list : Json::Value(Json::arrayValue);
  }
  response->SetSuccess(data);
}

// Gathers first and judges last: the lowest build, then the addresses, names and serials in use,
// then the network search, then one verdict for each host found. The search comes after the local
// reads, so a failure among those is answered without waiting for it.
void HostAPI::ListAvailServer(APIRequest*, APIResponse* response) {
  UlvoQXC::TalvenorPkgInfo info;
  UlvoQXC::NXInfo record;
  // A cluster that never stored a record works with this host's own.
  int rc = UlvoQXC::CompatibilityRecordGet(record);
  if (rc == -2) {
    record = UlvoQXC::NXInfo::local();
    rc = 0;
  }
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get cluster compatibility record.", kFile, __LINE__);
    response->SetError(405, Json::Value());
    return;
  }
  if (UlvoQXC::TalvenorPkgInfoGet(info) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get package version", kFile, __LINE__);
    response->SetError(405, Json::Value());
    return;
  }
  // The lowest build that may join: the cluster record's third number and
  // this host's own package build (the last number of its version).
  uint32_t min_build = static_cast<uint32_t>(record.compatible_vernum);
  const std::string v = info.version.ToString();
  // Takes the digits after the last '-' or '.': "2.6.1-12139" gives 12139, and with a record value
  // of 11000 the higher 12139 counts. A version without either sign leaves the record's number
  // alone.
  size_t dash = v.find_last_of("-.");
  if (dash != std::string::npos)
    min_build = std::max<uint32_t>(min_build, std::strtoul(v.c_str() + dash + 1, nullptr, 10));

  Json::Value listed;
  // The addresses come from this API's own "list" method, run as admin; names and serials are read
  // from the stored records further down.
  ULVO::APIRunner::Exec(listed, "ULVO.Talvenor.Host", 1, "list", Json::Value(), "admin");
  if (!listed.get("success", false).asBool() || !listed["data"]["hosts"].isArray()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list host, response [%s]", kFile, __LINE__,
                  talvenor::LogText(talvenor::RedactedText(listed), 2048).c_str());
    talvenor::Log(LOG_ERR, "%s:%d Failed to init host ip", kFile, __LINE__);
    response->SetError(403, Json::Value());
    return;
  }
  std::set<std::string> addrs, names, serials;
  for (const auto& h : listed["data"]["hosts"])
    if (h["ipList"].isArray())
      for (const auto& ip : h["ipList"])
        if (ip.isString()) addrs.insert(ip.asString());
  std::vector<std::string> ids;
  // Stricter than the lists in Get: any result other than 0 is a failure here.
  if (DB::DashCate::Host.List(ids) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list host", kFile, __LINE__);
    response->SetError(403, Json::Value());
    return;
  }
  for (const auto& id : ids) {
    Json::Value obj;
    if (DB::Dashboard(DB::DashCate::Host, id).Get(obj, DB::_k::object) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get host info: %s", kFile, __LINE__,
                    talvenor::LogText(id).c_str());
      // One unreadable record does not spoil the list; that host's name and serial just take no
      // part in the comparison.
      continue;
    }
    if (obj[DB::_k::serial_number].isString() && obj[DB::_k::hostname].isString()) {
      names.insert(obj[DB::_k::hostname].asString());
      serials.insert(obj[DB::_k::serial_number].asString());
    } else {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get serial_number or hostname of host[%s]", kFile,
                    __LINE__, talvenor::LogText(id).c_str());
      // Without a serial the hostname still counts, so a newcomer of the same name is still
      // reported as a conflict.
      if (obj[DB::_k::hostname].isString()) names.insert(obj[DB::_k::hostname].asString());
    }
  }
  Json::Value find(Json::objectValue);
  find["mode"] = "disk";
  find["total_time"] = 6;
  find["interval"] = 2;
  Json::Value found;
  ULVO::APIRunner::Exec(found, "ULVO.Core.Findhost", 1, "list", find, "admin");
  if (!found.get("success", false).asBool()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to find host, response [%s]", kFile, __LINE__,
                  talvenor::LogText(talvenor::RedactedText(found), 2048).c_str());
    response->SetError(602, Json::Value());
    return;
  }
  // Same reading as Bytes(): number or decimal text, 0 for everything else. A found host without a
  // build number therefore counts as build 0.
  auto number = [](const Json::Value& v) -> uint64_t {
    if (v.isIntegral()) return v.asInt64() > 0 ? v.asUInt64() : 0;
    if (v.isString()) return std::strtoull(v.asCString(), nullptr, 10);
    return 0;
  };
  Json::Value data(Json::objectValue);
  data["servers"] = Json::Value(Json::arrayValue);
  if (found["data"].isArray()) {
    // Copied on purpose: the entry is extended with the verdict and then appended, while the
    // search result stays as it was.
    for (Json::Value s : found["data"]) {
      if (!s.isObject()) continue;
      // A non-zero https port decides: https 8443 and http 8080 give "https" and 8443, https 0
      // gives "http" and 8080. The port is passed on in the form it was received.
      const bool https = number(s["https"]) != 0;
      s["protocol"] = https ? "https" : "http";
      s["port"] = https ? s["https"] : s["http"];
      std::string status;
      // The first match wins, so the order picks the reason shown. The serial stands before
      // address and hostname because a host already in the cluster would match on those as well
      // and would appear as a conflict with itself.
      if (number(s["buildnum"]) < min_build) {
        status = "incompatible_version";
      } else if (s["dhcp"].isBool() && s["dhcp"].asBool()) {
        status = "not_static_ip";
      } else if (s["sn"].isString() && serials.count(s["sn"].asString())) {
        status = "already_in_cluster";
      } else if (s["ip"].isString() && addrs.count(s["ip"].asString())) {
        status = "conflict_ip";
      } else if (s["hostname"].isString() && names.count(s["hostname"].asString())) {
        status = "conflict_hostname";
      }
      s["status"] = status;
      // Available means exactly that no reason was found; the two fields cannot disagree.
      s["available"] = status.empty();
      std::string version = s.get("version", "").isString() ? s["version"].asString() : "";
      // The build is appended to the version text: "7.2" with build 64570 becomes "7.2-64570". The
      // result is then cut to 63 characters.
      version.append(1, '-').append(std::to_string(static_cast<uint32_t>(number(s["buildnum"]))));
      s["version"] = version.substr(0, 63);
      data["servers"].append(s);
    }
  }
  response->SetSuccess(data);
}

void HostAPI::SetPreferConnect(APIRequest* request, APIResponse* response) {
  auto host_id = request->GetAndCheckString("host_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID);
  auto ip = request->GetAndCheckString("ip", ULVO::PARAM_REQUIRED, ULVO::APIValidator::IsIP);
  if (host_id.IsInvalid() || ip.IsInvalid()) {
    AnswerBadParameters(kFile, __LINE__, request, response);
    return;
  }
  // Reached only when both values have the right form; a failed update is answered with 624.
  if (UlvoQXC::QXCDBHostUpdatePreferConnect(host_id.Get(), ip.Get()) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set host(%s) prefer connection info", kFile, __LINE__,
                  talvenor::LogText(host_id.Get()).c_str());
    response->SetError(624, Json::Value());
    return;
  }
  response->SetSuccess(Json::Value());
}

// Another host's view is asked of that host itself.
void HostAPI::NetAnalyze(APIRequest* request, APIResponse* response) {
  auto host_id = request->GetAndCheckString("host_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID);
  if (host_id.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameter, req [%s].", kFile, __LINE__,
                  talvenor::LogText(talvenor::RedactedText(request->GetParam("")), 4096).c_str());
    response->SetError(kErrBadParam, Json::Value());
    return;
  }
  Json::Value analysis;
  // The forwarded request carries the same host_id, so the receiver finds its own id, takes the
  // local path below and does not forward again. Its reply already holds the status fields and is
  // passed on unchanged.
  if (host_id.Get() != DB::DBLocalhostID()) {
    Json::Value p(Json::objectValue);
    p["host_id"] = host_id.Get();
    UlvoDRCore::Request rq = MakeRequest("ULVO.Talvenor.Host", 1, "net_analyze", p);
    UlvoQXC::Sender sender(host_id.Get());
    UlvoDRCore::Response reply = sender.process(rq);
    if (!reply.isSuccess() || !reply.getData().isObject()) {
      LogBadResponse(kFile, __LINE__, reply, rq);
      talvenor::Log(LOG_ERR, "%s:%d Failed to get net state in the view of host [%s].", kFile,
                    __LINE__, talvenor::LogText(host_id.Get()).c_str());
      response->SetError(403, Json::Value());
      return;
    }
    response->SetSuccess(reply.getData());
    return;
  }
  if (UlvoQXC::AnalyzeNetByHost(host_id.Get(), analysis) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get net state in the view of host [%s].", kFile,
                  __LINE__, talvenor::LogText(host_id.Get()).c_str());
    response->SetError(403, Json::Value());
    return;
  }
  // Asked once before the loop, so that all hosts in one answer are judged on the same footing.
  const bool ready = UlvoTalvenor::IsDashboardReady();
  for (auto& e : analysis["state"]) {
    const std::string id = e.get("host_id", "").asString();
    std::string state;
    // The stored state is read even when the dashboard is not ready, so an unreadable one ends the
    // request with 403 in both cases.
    if (DB::Dashboard(DB::DashCate::Host, id).Get(state, DB::_k::state) != 0) {
      response->SetError(403, Json::Value());
      return;
    }
    // Replaces the stored state before the check below, which therefore works on the replacement.
    if (!ready) state = UlvoTalvenor::GetHostFreezeState(id);
    // A stored warning gives way to what this host sees: if every field besides the id and the
    // name reads 256, the host is shown as "running"; one other value, say 0, keeps the warning.
    // Other states are not touched.
    if (state == "network_warn" || state == "control_unavail") {
      bool all_fine = true;
      for (const auto& k : e.getMemberNames()) {
        if (k == "host_id" || k == "host_name") continue;
        const Json::Value& v = e[k];
        // 256 may come as a number or as text, and both compare equal here. Any other type turns
        // into text that cannot match and so keeps the warning.
        const std::string text = v.isString() ? v.asString() : (v.isIntegral() ? v.asString() : "");
        if (text != "256") {
          all_fine = false;
          break;
        }
      }
      if (all_fine) state = "running";
    }
    std::string status, type;
    UlvoTalvenor::GetStateType(UlvoTalvenor::kStateHost, state, status, type);
    // Added only after the field check above, which walks all members of the entry; set earlier,
    // these two would be tested against 256 as well and would keep every warning in place.
    e["status"] = status;
    e["status_type"] = type;
  }
  response->SetSuccess(analysis);
}

}  // namespace TalvenorWebAPI
