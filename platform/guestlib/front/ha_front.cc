#include "guestlib/front/ha_front.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>
#include <set>

#include "qxc/failover/ha_claim.h"
#include "qxc/failover/standby_reserve.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/faults.h"
#include "qxc/store/records.h"
#include "talvenor/json_util.h"
#include "talvenor/reason.h"

namespace UlvoQXC {
namespace {

namespace K = DB::_k;
using DB::DashCate;
using DB::Dashboard;

std::string NewGroupId() {
  std::random_device rd;
  std::mt19937_64 g(rd());
  const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += hex[g() % 16];
  }
  return out;
}

Json::Value Array(const std::vector<std::string>& v) {
  Json::Value a(Json::arrayValue);
  for (const auto& s : v) a.append(s);
  return a;
}

std::vector<std::string> Strings(const Json::Value& a) {
  std::vector<std::string> out;
  if (!a.isArray()) return out;
  for (const auto& v : a) {
    if (v.isString()) out.push_back(v.asString());
  }
  return out;
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

int IntMember(const Json::Value& o, const char* key) {
  return o.isObject() && o[key].isIntegral() ? o[key].asInt() : -1;
}

// The checks host `host_id` fails for the guest object; false when the
// host has no record.
bool CheckHost(const Json::Value& guest, const std::string& host_id, std::vector<VMCHECK>& checks) {
  checks.clear();
  Json::Value host;
  if (!DB::IsValidKeySegment(host_id) ||
      Dashboard(DashCate::Host, host_id).Get(host, K::object) != 0 || !host.isObject()) {
    return false;
  }
  const int cores = IntMember(host, K::physical_cpu_cores);
  const int vcpus = IntMember(guest, K::vcpu_num);
  if (cores >= 0 && vcpus > cores * 4) checks.push_back(kCheckCpu);
  const int ram = IntMember(host, K::ram_size);
  const int vram = IntMember(guest, K::vram_size);
  if (ram >= 0 && vram > ram) checks.push_back(kCheckMemory);
  return true;
}

// Checks every host; -1 for an unknown host, -3 with `errs` when some
// cannot take the guest, else 0.
int CheckHosts(const Json::Value& guest, const std::vector<std::string>& hosts, HAHostErrs& errs) {
  errs.clear();
  for (const auto& h : hosts) {
    std::vector<VMCHECK> checks;
    if (!CheckHost(guest, h, checks)) return -1;
    if (!checks.empty()) errs.emplace_back(h, checks);
  }
  return errs.empty() ? 0 : -3;
}

// The guest's standby room on the group's hosts. 0; -2 with the hosts that
// cannot hold it in `errs`.
int Reserve(const std::string& guest_id, const std::vector<std::string>& hosts, HAHostErrs& errs) {
  errs.clear();
  int rc = 0;
  if (FaultTake("haHostResReserve", &rc) && rc != 0) {
    for (const auto& h : hosts) errs.emplace_back(h, std::vector<VMCHECK>());
    talvenor::SetReason("the standby room of guest [" + guest_id +
                        "] was not reserved: the failure switch [haHostResReserve] refused it");
    return -2;
  }
  std::map<std::string, std::vector<int>> failures;
  if (haStandbyReserve(guest_id, hosts, failures) == 0) return 0;
  for (const auto& h : hosts) {
    auto f = failures.find(h);
    if (f == failures.end()) continue;
    std::vector<VMCHECK> checks;
    for (int c : f->second) checks.push_back(static_cast<VMCHECK>(c));
    errs.emplace_back(h, checks);
  }
  if (errs.empty())
    for (const auto& h : hosts) errs.emplace_back(h, std::vector<VMCHECK>());
  return -2;
}

bool LegacyDisk(const std::string& guest_id) {
  std::vector<std::string> ids;
  if (DashCate::vDisk.List(ids) != 0) return false;
  for (const auto& id : ids) {
    Json::Value d;
    if (Dashboard(DashCate::vDisk, id).Get(d, K::object) != 0 || !d.isObject()) continue;
    if (d[K::guest_id].isString() && d[K::guest_id].asString() == guest_id &&
        d["legacy_format"].isBool() && d["legacy_format"].asBool()) {
      return true;
    }
  }
  return false;
}

// Every HA group, its id and object (one gone meanwhile or without an
// object left out); false when the groups cannot be read.
bool Groups(std::vector<std::pair<std::string, Json::Value>>& out) {
  out.clear();
  std::vector<std::string> ids;
  int rc = DashCate::HAGroup.List(ids);
  if (rc == 2) return true;
  if (rc != 0) return false;
  for (const auto& id : ids) {
    Json::Value o;
    int g = Dashboard(DashCate::HAGroup, id).Get(o, K::object);
    if (g == 2) continue;
    if (g != 0) return false;
    if (o.isObject()) out.emplace_back(id, std::move(o));
  }
  return true;
}

// The id of the group protecting the guest ("" for none); false on failure.
bool GroupOf(const std::string& guest_id, std::string& group_id, Json::Value& obj) {
  group_id.clear();
  std::vector<std::pair<std::string, Json::Value>> groups;
  if (!Groups(groups)) return false;
  for (auto& [id, o] : groups) {
    if (Contains(Strings(o["guests"]), guest_id)) {
      group_id = id;
      obj = std::move(o);
      return true;
    }
  }
  return true;
}

bool Distinct(const std::vector<std::string>& v) {
  return std::set<std::string>(v.begin(), v.end()).size() == v.size();
}

}  // namespace

int haEnable(HAInfo& info, HAHostErrs& errs) {
  errs.clear();
  Json::Value guest;
  if (!DB::IsValidKeySegment(info.guest_id) ||
      Dashboard(DashCate::Guest, info.guest_id).Get(guest, K::object) != 0 || !guest.isObject()) {
    talvenor::SetReason("HA was not enabled: guest [" + info.guest_id + "] was not found");
    return -1;
  }
  std::string existing;
  Json::Value unused;
  HAClaim claim;
  if (!GroupOf(info.guest_id, existing, unused) || HAClaimRead(info.guest_id, claim) != 0) {
    talvenor::SetReason("HA of guest [" + info.guest_id +
                        "] was not enabled: its HA groups could not be read");
    return -1;
  }
  if (!existing.empty() || claim.held) {
    talvenor::SetReason("guest [" + info.guest_id + "] is already protected by HA group [" +
                        (existing.empty() ? claim.group : existing) + "]");
    return -1;
  }
  if (info.ha_hosts.size() != HAInfo::maxHosts() || !Distinct(info.ha_hosts)) return -1;
  if (LegacyDisk(info.guest_id)) return -4;
  if (int rc = CheckHosts(guest, info.ha_hosts, errs); rc != 0) return rc;

  const std::string id = NewGroupId();
  Json::Value obj(Json::objectValue);
  obj["hosts"] = Array(info.ha_hosts);
  obj["guests"] = Array({info.guest_id});
  obj["priority"] = info.priority;
  // The group is made in one transaction with its state and the guest's
  // claim, only while no group has its key (never over another's), the
  // claim is as read (free) and the guest still exists: of several enables
  // of the guest at once, one makes its group and the others nothing.
  Json::Value also(Json::arrayValue);
  also.append(HAClaimUnchanged(info.guest_id, claim));
  also.append(EtcdCompareKeyExists(Dashboard(DashCate::Guest, info.guest_id).PathOf(K::object)));
  Json::Value ops(Json::arrayValue);
  ops.append(HAClaimPut(info.guest_id, id));
  Json::Value state;
  state["request_put"]["key"] = Dashboard(DashCate::HAGroup, id).PathOf(K::state);
  state["request_put"]["value"] = talvenor::JsonToString(Json::Value(State::HAGroup::normal));
  ops.append(state);
  constexpr int kClaimMoved = 1;
  const int made = UpdateOrCreateRecordObject(
      DashCate::HAGroup, id,
      [&](Json::Value& o) {
        if (!o.isNull()) return 2;
        o = obj;
        return 0;
      },
      also, kClaimMoved, ops);
  if (made == kClaimMoved) {
    talvenor::SetReason("guest [" + info.guest_id +
                        "] is already protected by HA: another enable of it, or its deletion, "
                        "came first");
    return -1;
  }
  if (made != 0) {
    talvenor::SetReason("HA of guest [" + info.guest_id +
                        "] was not enabled: its HA group could not be stored");
    return -1;
  }
  info.ha_group_id = id;
  return Reserve(info.guest_id, info.ha_hosts, errs);
}

int haEdit(const std::string& guest_id, const std::vector<std::string>& add,
           const std::vector<std::string>& del, HAHostErrs& errs) {
  errs.clear();
  Json::Value guest, obj;
  std::string group;
  if (!DB::IsValidKeySegment(guest_id) ||
      Dashboard(DashCate::Guest, guest_id).Get(guest, K::object) != 0 || !guest.isObject() ||
      !GroupOf(guest_id, group, obj) || group.empty()) {
    return -1;
  }
  // The group's hosts with `del` taken out and `add` put in.
  auto edited = [&](const Json::Value& o, std::vector<std::string>* added) {
    std::vector<std::string> hosts;
    for (const auto& h : Strings(o["hosts"])) {
      if (std::find(del.begin(), del.end(), h) == del.end()) hosts.push_back(h);
    }
    for (const auto& h : add) {
      if (std::find(hosts.begin(), hosts.end(), h) == hosts.end()) {
        hosts.push_back(h);
        if (added) added->push_back(h);
      }
    }
    return hosts;
  };
  std::vector<std::string> added;
  std::vector<std::string> hosts = edited(obj, &added);
  if (hosts.size() != HAInfo::maxHosts()) return -1;
  if (int rc = CheckHosts(guest, added, errs); rc != 0) return rc;
  // Written over the group as it is then (one transaction that compares
  // what it read): its guest list and the rest stay as another writer left
  // them, and the edit applies to the hosts it holds then.
  constexpr int kNotLeft = 1;
  const int u = UpdateNamedRecordObject(DashCate::HAGroup, group, [&](Json::Value& o) {
    if (!Contains(Strings(o["guests"]), guest_id)) return kNotLeft;
    std::vector<std::string> now_added;
    hosts = edited(o, &now_added);
    for (const auto& h : now_added)
      if (!Contains(added, h)) return kNotLeft;  // checked for another set of hosts
    if (hosts.size() != HAInfo::maxHosts()) return kNotLeft;
    o["hosts"] = Array(hosts);
    return 0;
  });
  if (u != 0) return -1;
  return Reserve(guest_id, hosts, errs);
}

int haGroupsByGuest(std::map<std::string, std::string>& by_guest) {
  by_guest.clear();
  std::vector<std::pair<std::string, Json::Value>> groups;
  if (!Groups(groups)) return -1;
  for (const auto& [id, o] : groups)
    for (const auto& guest : Strings(o["guests"])) by_guest.emplace(guest, id);
  return 0;
}

int haIsPaused(const std::string& ha_group_id) {
  std::string state;
  int rc = haStateGet(ha_group_id, state);
  if (rc != 0) return rc < 0 ? rc : -EIO;
  return state == State::HAGroup::pause ? 1 : 0;
}

}  // namespace UlvoQXC
