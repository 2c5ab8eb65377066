// Readers and checks of the front's guest actions (guestlib/front/guest_action.h).
#include "guestlib/front/guest_action.h"

#include <syslog.h>

#include <cerrno>
#include <climits>
#include <set>

#include "drcore/request.h"
#include "guestlib/front/auto_select.h"
#include "guestlib/front/front_storage.h"
#include "guestlib/front/rights.h"
#include "guestlib/records/guest.h"
#include "qxc/peer/sender.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/store/faults.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "qxc/web/front_support.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/reason.h"

namespace UlvoQXC {
namespace {

using DB::Dashboard;
using DB::DashCate;
namespace _k = DB::_k;

// Turns the store's codes into negative errno values for the readers below. The UUID check comes
// first, so an empty or malformed id never becomes a store key. On success `o` is certain to be an
// object, which lets callers index it without checking again; on failure its content must not be
// used.
int ReadObject(const DashCate& cate, const std::string& id, Json::Value& o) {
  if (!Utils::isUUID(id)) return -EINVAL;
  int rc = Dashboard(cate, id).Get(o, _k::object);
  if (rc == 2) return -ENOENT;
  if (rc != 0 || !o.isObject()) return -EIO;
  return 0;
}

// The string entries of a member (none when it is not an array).
std::vector<std::string> StringsOf(const Json::Value& v) {
  // Non-string entries are dropped and the rest move up, so a position in the result equals the
  // position in the record only when every entry is a string.
  std::vector<std::string> out;
  if (!v.isArray()) return out;
  for (const auto& e : v)
    if (e.isString()) out.push_back(e.asString());
  return out;
}

}  // namespace

int vgConfIsoImagesGet(const std::string& guest_id, std::vector<std::string>& images) {
  Json::Value g;
  if (ReadObject(DashCate::Guest, guest_id, g) != 0) return -1;
  images = StringsOf(g[_k::iso_images]);
  return 0;
}

int vgConfUsbGet(const std::string& guest_id, std::vector<std::string>& usbs) {
  Json::Value g;
  if (ReadObject(DashCate::Guest, guest_id, g) != 0) return -1;
  usbs = StringsOf(g[_k::usbs]);
  return 0;
}

// Follows guest to repository to host. A guest without a repository_id yields an empty string
// there, which ReadObject turns down as no UUID, so that case needs no test of its own. `host_id`
// is written only on success.
int vgConfRepoHostIdGet(const std::string& guest_id, std::string& host_id) {
  Json::Value g, repo;
  if (ReadObject(DashCate::Guest, guest_id, g) != 0) return -1;
  if (ReadObject(DashCate::Repository, g[_k::repository_id].asString(), repo) != 0) return -1;
  if (!repo[_k::host_id].isString() || repo[_k::host_id].asString().empty()) return -1;
  host_id = repo[_k::host_id].asString();
  return 0;
}

// Counts from the guest's own `vdisks` list and reads each disk record for its mode. The result is
// either a count or a negative code, so callers must test for below zero before using it as a
// number.
int vDiskCountByMode(const std::string& guest_id, int mode_set, bool running_only) {
  int rc = 0;
  // When the failure switch is set, its code is returned before the store is touched.
  if (FaultTake("vDiskCountByMode", &rc)) return rc;
  Json::Value g;
  if (ReadObject(DashCate::Guest, guest_id, g) != 0) return -1;
  if (running_only) {
    // A guest without a numeric state is taken as off, so with `running_only` it counts as having
    // no disks in use.
    int state = g[_k::state].isInt() ? g[_k::state].asInt() : kGuestOff;
    if (!Utils::IsGuestStateOnline(state)) return 0;
  }
  int count = 0;
  for (const auto& id : StringsOf(g[_k::vdisks])) {
    Json::Value d;
    // One unreadable disk fails the whole call, since skipping it would return a count that is too
    // low and looks valid.
    if (ReadObject(DashCate::vDisk, id, d) != 0) return -1;
    int mode = d[_k::vdisk_mode].isInt() ? d[_k::vdisk_mode].asInt() : 0;
    if (mode >= 1 && mode <= 31 && (mode_set & (1 << (mode - 1))) != 0) ++count;
  }
  return count;
}

// The list is emptied first and filled as records are read, so after a negative return it may hold
// only part of the vNICs.
int VNicList(std::vector<tagVNic>& vnics) {
  vnics.clear();
  std::vector<std::string> ids;
  int rc = DashCate::vNic.List(ids);
  if (rc == 2) return 0;
  if (rc != 0) return -1;
  for (const auto& id : ids) {
    Json::Value o;
    rc = Dashboard(DashCate::vNic, id).Get(o, _k::object);
    if (rc == 2) continue;  // removed meanwhile
    if (rc != 0 || !o.isObject()) return -1;
    tagVNic n;
    n.vnic_id = id;
    // Missing or wrongly typed members become empty strings or false, so one incomplete record
    // does not hide the others.
    n.guest_id = o[_k::guest_id].isString() ? o[_k::guest_id].asString() : "";
    n.mac_address = o[_k::mac_address].isString() ? o[_k::mac_address].asString() : "";
    n.network_group_id =
        o[_k::network_group_id].isString() ? o[_k::network_group_id].asString() : "";
    n.prefer_sriov = o[_k::prefer_sriov].isBool() && o[_k::prefer_sriov].asBool();
    vnics.push_back(n);
  }
  return 0;
}

int VNicGet(const std::string& vnic_id, Json::Value& vnic) {
  return ReadObject(DashCate::vNic, vnic_id, vnic) == 0 ? 0 : -1;
}

// Collects the wanted ids in a set and strikes out each one the host reports; what remains is
// missing. Duplicates collapse, so asking for the same id twice is satisfied by one device.
bool UsbExistInHost(const std::vector<std::string>& usb_ids, const std::string& host_id) {
  std::set<std::string> wanted;
  for (const auto& u : usb_ids)
    if (u != "unmounted" && !u.empty()) wanted.insert(u);
  // Decided before the request is sent, so a guest with only empty slots passes even when the host
  // cannot be reached.
  if (wanted.empty()) return true;
  UlvoDRCore::Request rq;
  rq.setAPI("ULVO.QXC.Guest");
  rq.setVersion(1);
  rq.setMethod("usb_list");
  Sender sender(host_id);
  UlvoDRCore::Response reply = sender.process(rq);
  if (!reply.isSuccess()) return false;
  Json::Value devices = reply.getDataField("usbs");
  if (!devices.isArray()) return false;
  for (const auto& d : devices)
    if (d.isObject() && d["usb_id"].isString()) wanted.erase(d["usb_id"].asString());
  return wanted.empty();
}

int QXCHostStateGet(const std::string& host_id, std::string& state) {
  if (!Utils::isUUID(host_id)) return -EINVAL;
  Dashboard h(DashCate::Host, host_id);
  // Checking the record first gives the later code 2 a single meaning: the host exists but has no
  // state stored. Without this, an unknown host would look like one with an empty state.
  if (h.Exist(_k::object) != 0) return -ENOENT;
  std::string s;
  int rc = h.Get(s, _k::state);
  if (rc == 2) {
    state.clear();
    return 0;
  }
  if (rc != 0) return -EIO;
  state = s;
  return 0;
}

bool ClConfAutoSelHostGet() {
  Json::Value conf;
  // Any doubt reads as off: an unreadable setting, a missing member or a value that is not a
  // boolean.
  return ClConfGet(conf) == 0 && conf.isObject() && conf[_k::auto_sel_host].isBool() &&
         conf[_k::auto_sel_host].asBool();
}

namespace Utils {

// vDiskCountByMode and RunningConnections both rely on this test, so a change here alters disk
// counts and the repository connection limit together.
bool IsGuestStateOnline(int state) { return state == kGuestRunning || state == kGuestMigrating; }

// An empty `ids` means every record, so a caller whose own filter left nothing must not pass that
// list on. Absent and unnamed records are skipped, so `names` may be shorter than `ids` and cannot
// be matched to it by position.
int GetNameList(const DB::DashCate& category, const std::vector<std::string>& ids,
                std::vector<std::string>& names) {
  names.clear();
  std::vector<std::string> keys = ids;
  if (keys.empty()) {
    int rc = category.List(keys);
    if (rc == 2) return 0;
    if (rc != 0) return -1;
  }
  for (const auto& k : keys) {
    Json::Value o;
    int rc = Dashboard(category, k).Get(o, _k::object);
    if (rc == 2) continue;
    if (rc != 0) return -1;
    if (o.isObject() && o[_k::name].isString()) names.push_back(o[_k::name].asString());
  }
  return 0;
}

bool stoi(const std::string& text, int& out) {
  // Ten digits is the length of INT_MAX, and a ten-digit value fits a long long, so the loop
  // cannot overflow. Longer text is refused even when leading zeros make the value small:
  // "00000000001" fails.
  if (text.empty() || text.size() > 10) return false;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // Catches ten-digit values beyond int, such as 2147483648, while 2147483647 passes.
  if (v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace Utils
}  // namespace UlvoQXC

namespace UlvoTalvenor {
namespace {
namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;
constexpr char kFile[] = "guestlib/guest_action";

// Disks of the repository's running guests other than `guest_id`.
int RunningConnections(const std::string& repo_id, const std::string& guest_id, long long& n) {
  // Walks every vDisk record in the cluster and counts disks, not guests: a running guest with
  // three disks in the repository adds 3.
  n = 0;
  std::vector<std::string> ids;
  int rc = DB::DashCate::vDisk.List(ids);
  if (rc == 2) return 0;
  if (rc != 0) return -1;
  for (const auto& id : ids) {
    Json::Value d, g;
    // A disk or owner that cannot be read is passed over, unlike in vDiskCountByMode; only a
    // failed listing fails the call.
    if (DB::Dashboard(DB::DashCate::vDisk, id).Get(d, K::object) != 0 || !d.isObject()) continue;
    if (d[K::repository_id].asString() != repo_id) continue;
    const std::string owner = d[K::guest_id].asString();
    // The guest being checked is left out so that its own disks do not count against it; a disk
    // without a valid owner has no guest that could be running.
    if (owner == guest_id || !UlvoQXC::Utils::isUUID(owner)) continue;
    if (DB::Dashboard(DB::DashCate::Guest, owner).Get(g, K::object) != 0 || !g.isObject()) continue;
    if (UlvoQXC::Utils::IsGuestStateOnline(g[K::state].isInt() ? g[K::state].asInt() : 0)) ++n;
  }
  return 0;
}

}  // namespace

// Two results are in play: the return value says whether the check could be made, and `check` says
// what it found. `check` is set only when 0 is returned. The tests run from stored state to the
// host's answer to the connection limit, and the first one that fails decides.
int CheckGuestRepoCap(const std::string& guest_id, int& check) {
  Json::Value g, repo;
  if (!UlvoQXC::Utils::isUUID(guest_id) ||
      DB::Dashboard(DB::DashCate::Guest, guest_id).Get(g, K::object) != 0 || !g.isObject())
    return 403;
  const std::string repo_id = g[K::repository_id].asString();
  if (!UlvoQXC::Utils::isUUID(repo_id) ||
      DB::Dashboard(DB::DashCate::Repository, repo_id).Get(repo, K::object) != 0 ||
      !repo.isObject())
    return 403;
  std::string state;
  int rc = DB::Dashboard(DB::DashCate::Repository, repo_id).Get(state, K::state);
  if (rc != 0 && rc != 2) return 403;
  // A repository with no state part stored is not refused here; the volume test below decides.
  if (rc == 0 && state != "online") {
    check = kRepoUnavailable;
    return 0;
  }
  Json::Value params, vol;
  // A repository without a string location_volume makes GetVolumeInfo return false, so it ends as
  // unavailable.
  params["volume_path"] = repo[K::location_volume];
  if (!GetVolumeInfo(repo[K::host_id].asString(), params, vol)) {
    check = kRepoUnavailable;
    return 0;
  }
  Json::Value conf;
  if (UlvoQXC::ClConfGet(conf) != 0) return 403;
  const Json::Value& limit = conf["vdisk_connection_limit"];
  // A missing, non-integer, zero or negative limit means no limit, and the walk over the disks is
  // skipped.
  if (limit.isIntegral() && limit.asLargestInt() > 0) {
    long long used = 0;
    if (RunningConnections(repo_id, guest_id, used) != 0) return 403;
    // Reaching the limit already counts as full: with a limit of 8, 8 disks of other running
    // guests refuse and 7 let the guest through.
    if (used >= limit.asLargestInt()) {
      check = kRepoConnectionFull;
      return 0;
    }
  }
  check = kRepoUsable;
  return 0;
}

int GetAllHosts(Json::Value& hosts) {
  std::vector<std::string> ids;
  int rc = DB::DashCate::Host.List(ids);
  if (rc != 0 && rc != 2) return 403;
  hosts = Json::Value(Json::arrayValue);
  for (const auto& id : ids) {
    Json::Value h(Json::objectValue);
    std::string name;
    h["host_id"] = id;
    // A host whose name cannot be found keeps its row with an empty hostname, so the list still
    // shows every id.
    h["hostname"] = UlvoQXC::Utils::GetHostNameById(id, name) ? name : std::string();
    hosts.append(h);
  }
  return 0;
}

namespace GuestAction {
namespace {

// The cluster-log lines of a power action: its success, and its failure
// with the reason.
struct PowerWords {
  // A printf format with one %s, the guest's name.
  const char* done;
  // A printf format with two %s, the guest's name and then the reason; PwrCtl passes them in that
  // order.
  const char* failed;
};

// The texts are static, so the returned reference stays valid after the call. Any word not matched
// gets the reboot texts, which is right only because PwrCtl admits just four actions; a new action
// needs a branch here as well as in that check.
const PowerWords& PowerWordsOf(const std::string& action) {
  static const PowerWords kOn{"The virtual machine [%s] has been powered on.",
                              "Failed to power on the virtual machine [%s]. Reason: [%s]."};
  static const PowerWords kOff{"The virtual machine [%s] has been powered off.",
                               "Failed to power off the virtual machine [%s]. Reason: [%s]."};
  static const PowerWords kShutdown{"The virtual machine [%s] has been asked to shut down.",
                                    "Failed to shut down the virtual machine [%s]. Reason: [%s]."};
  static const PowerWords kReboot{"The virtual machine [%s] has been rebooted.",
                                  "Failed to reboot the virtual machine [%s]. Reason: [%s]."};
  if (action == "poweron") return kOn;
  if (action == "poweroff") return kOff;
  if (action == "shutdown") return kShutdown;
  return kReboot;
}

}  // namespace

// Checks parameters, then the caller's right to the guest, then finds the host, sends the action
// there and logs the outcome to the cluster log. Refusals before the request is sent go only to
// the system log, and each path sets exactly one response.
void PwrCtl(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto guest = request->GetAndCheckString("guest_id", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::isUUID);
  auto action =
      request->GetAndCheckString("action", ULVO::PARAM_REQUIRED, [](const std::string& a) {
        return a == "poweron" || a == "poweroff" || a == "shutdown" || a == "reboot";
      });
  if (guest.IsInvalid() || action.IsInvalid()) {
    talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", kFile, __LINE__,
                  talvenor::LogText(talvenor::RedactedText(request->GetParam("")), 4096).c_str());
    response->SetError(401, Json::Value());
    return;
  }
  const std::string& id = guest.Get();
  if (!IsGuestPermitted(request, id)) {
    talvenor::Log(LOG_ERR, "%s:%d Action on guest[%s] is not allowed from user[%s]", kFile,
                  __LINE__, id.c_str(), talvenor::LogText(request->GetLoginUserName()).c_str());
    response->SetError(409, Json::Value());
    return;
  }
  std::string host;
  int rc = UlvoQXC::vgConfHostGet(id, host);
  // -2 is the answer for a guest that has no host. Only poweron can cure that by choosing one; for
  // the other three actions it falls through to the 403 below.
  if (rc == -2 && action.Get() == "poweron") {
    // Without a host the guest starts where the cluster finds room for it;
    // when no host has room, 927 says so.
    int sel = AutoSelectHost(id, host);
    if (sel != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to select a host for guest [%s]", kFile, __LINE__,
                    id.c_str());
      response->SetError(sel == -2 ? 927 : 403, Json::Value());
      return;
    }
    rc = 0;
  }
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get host of guest [%s]", kFile, __LINE__, id.c_str());
    response->SetError(403, Json::Value());
    return;
  }
  UlvoDRCore::Request rq;
  rq.setAPI("ULVO.QXC.Guest");
  rq.setVersion(1);
  // The action word is used directly as the remote method name, so the list accepted above also
  // limits which methods a caller can reach.
  rq.setMethod(action.Get());
  rq.addParam("guest_id", id);
  UlvoQXC::Sender sender(host);
  UlvoDRCore::Response reply = sender.process(rq);
  std::string name;
  // The log line must name the guest even when its name cannot be read, so the id takes its place.
  if (GetGuestNameById(id, name) != 0 || name.empty()) name = id;
  const PowerWords& words = PowerWordsOf(action.Get());
  if (reply.isSuccess()) {
    UlvoQXC::ClusterLogAddOnlyFromUser(request, UlvoQXC::kClusterLogInfo, words.done, name.c_str());
    response->SetSuccess(Json::Value());
    return;
  }
  talvenor::Log(LOG_ERR, "%s:%d Failed to %s guest [%s]: %d", kFile, __LINE__, action.Get().c_str(),
                id.c_str(), reply.getErrCode());
  // The first failure seen (the host's answer) says why.
  const std::string why = talvenor::CurrentReason();
  UlvoQXC::ClusterLogAddOnlyFromUser(request, UlvoQXC::kClusterLogError, words.failed, name.c_str(),
                                     why.empty() ? "unknown" : why.c_str());
  // The reply's 507 becomes 407, a positive code such as 927 passes unchanged, and zero or a
  // negative code becomes 403, so a failure never goes out with a code that is not positive.
  const int code = reply.getErrCode();
  // A request that never reached the host has no code of the cluster.
  response->SetError(code == 507 ? 407 : code > 0 ? code : 403, Json::Value());
}

}  // namespace GuestAction
}  // namespace UlvoTalvenor
