#include "qxc/guest/ha.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "qxc/host/cluster_log.h"
#include "qxc/host/port_probe.h"
#include "qxc/peer/poll.h"
#include "qxc/cluster/liveness.h"
#include "qxc/store/records.h"
#include "qxc/host/reservation.h"
#include "qxc/peer/sender.h"
#include "qxc/store/validators.h"
#include "talvenor/log.h"

namespace UlvoQXC {
namespace {

namespace K = DB::_k;
using DB::DashCate;
using DB::Dashboard;

std::vector<std::string> Strings(const Json::Value& v) {
  std::vector<std::string> out;
  if (!v.isArray()) return out;
  for (const auto& e : v) {
    if (e.isString()) out.push_back(e.asString());
  }
  return out;
}

// Fills the guest-side fields of `info` (running and repository host).
int FillGuest(HAInfo& info) {
  Json::Value conf;
  int rc = Dashboard(DashCate::Guest, info.guest_id).Get(conf, K::object);
  if (rc == 2) return 0;  // a listed guest without record runs nowhere
  if (rc != 0) return rc < 0 ? rc : -EIO;
  info.running_host = conf[K::host_id].isString() ? conf[K::host_id].asString() : "";
  const std::string repo = conf[K::repository_id].isString() ? conf[K::repository_id].asString() : "";
  if (!DB::IsValidKeySegment(repo)) return 0;
  Json::Value robj;
  rc = Dashboard(DashCate::Repository, repo).Get(robj, K::object);
  if (rc == 2) return 0;
  if (rc != 0) return rc < 0 ? rc : -EIO;
  info.repo_host = robj[K::host_id].isString() ? robj[K::host_id].asString() : "";
  return 0;
}

HAInfo FromGroup(const std::string& group_id, const Json::Value& obj, const std::string& guest) {
  HAInfo info;
  info.ha_group_id = group_id;
  info.guest_id = guest;
  info.priority = obj["priority"].isInt() ? obj["priority"].asInt() : 0;
  info.ha_hosts = Strings(obj["hosts"]);
  info.excluded_hosts = Strings(obj["excluded_hosts"]);
  return info;
}

// Every group: (key, object). 0 also for none.
int Groups(std::vector<std::pair<std::string, Json::Value>>& out) {
  out.clear();
  std::vector<std::string> ids;
  int rc = DashCate::HAGroup.List(ids);
  if (rc == 2) return 0;
  if (rc != 0) return rc < 0 ? rc : -EIO;
  for (const auto& id : ids) {
    Json::Value obj;
    int g = Dashboard(DashCate::HAGroup, id).Get(obj, K::object);
    if (g == 2) continue;
    if (g != 0) return g < 0 ? g : -EIO;
    if (obj.isObject()) out.emplace_back(id, obj);
  }
  return 0;
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The user named in the cluster-log lines of HA's own moves.
constexpr char kHALogUser[] = "SYSTEM";

// Guest states of the Guest object (guestlib/records/guest.h).
constexpr int kGuestOff = 0;
constexpr int kGuestRunning = 1;

std::string GuestName(const std::string& guest_id) {
  Json::Value conf;
  if (Dashboard(DashCate::Guest, guest_id).Get(conf, K::object) == 0 && conf[K::name].isString() &&
      !conf[K::name].asString().empty())
    return conf[K::name].asString();
  return guest_id;
}

// One "ULVO.QXC.*" version 1 request to a host of the cluster.
UlvoDRCore::Response Ask(const std::string& host, const char* api, const char* method,
                         const Json::Value& params, int timeout_s) {
  UlvoDRCore::Request rq;
  rq.setAPI(api);
  rq.setVersion(1);
  rq.setMethod(method);
  rq.addParam(params);
  if (timeout_s > 0) rq.setTimeout(timeout_s);
  Sender sender(host);
  return sender.process(rq);
}

// Moves the guest from this host to `target` along the guest migration
// task of this host (live for a running guest, its record alone for a
// stopped one) and waits for its end. 0 when the task succeeded and the
// guest's record names `target`.
int MigrateAlong(const std::string& local, const std::string& guest, const std::string& target) {
  Json::Value p;
  p["guest_id"] = guest;
  p["host_id"] = target;
  UlvoDRCore::Response r = Ask(local, "ULVO.QXC.Guest", "migrate_start", p, 0);
  const Json::Value task = r.getDataField("task_id");
  if (!r.isSuccess() || !task.isString() || task.asString().empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to start moving guest [%s] to host [%s]: %d", __FILE__,
                  __LINE__, guest.c_str(), target.c_str(), r.isSuccess() ? 0 : r.getErrCode());
    return -1;
  }
  const int rc = Utils::PollTaskWait(local, task.asString(), nullptr, 2, Utils::PollTaskNoOp,
                                     Utils::PollTaskErrHandler);
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to move guest [%s] to host [%s]: %d", __FILE__, __LINE__,
                  guest.c_str(), target.c_str(), rc);
    return -1;
  }
  Json::Value conf;
  if (Dashboard(DashCate::Guest, guest).Get(conf, K::object) != 0 ||
      conf[K::host_id].asString() != target)
    return -1;
  return 0;
}

// Powers the stopped guest on on `host` (its record names that host) with
// that host's own power-on request. 0 when it answered success.
int PowerOnAt(const std::string& host, const std::string& guest) {
  Json::Value p;
  p["guest_id"] = guest;
  UlvoDRCore::Response r = Ask(host, "ULVO.QXC.Guest", "poweron", p, 300);
  if (!r.isSuccess()) {
    talvenor::Log(LOG_ERR, "%s:%d Host [%s] failed to power on guest [%s]: %d", __FILE__, __LINE__,
                  host.c_str(), guest.c_str(), r.getErrCode());
    return -1;
  }
  return 0;
}

// Hands a guest's claim from host `from` to host `to` in one store
// transaction, only while its record names `from` in state `from_state`;
// the guest is then recorded off (its new host starts it). 0 when handed
// over, 1 when the record no longer matches, negative on a store failure.
int HandOver(const std::string& guest, const std::string& from, int from_state,
             const std::string& to) {
  int rc = UpdateRecordObject(DashCate::Guest, guest, [&](Json::Value& o) {
    if (!o.isObject() || o[K::host_id].asString() != from || !o[K::state].isInt() ||
        o[K::state].asInt() != from_state)
      return 1;
    o[K::host_id] = to;
    o[K::state] = kGuestOff;
    return 0;
  });
  if (rc != 0) return rc;
  if (Dashboard(DashCate::Guest, guest).Set("off", K::state) != 0) return -EIO;
  return 0;
}

// Takes a stopped guest whose start on `target` failed back to this host.
int ReclaimStopped(const std::string& guest, const std::string& target, const std::string& local) {
  return HandOver(guest, target, kGuestOff, local) == 0 ? 0 : -1;
}

}  // namespace

int haGet(HAInfo& info) {
  const std::string guest = info.guest_id;
  std::vector<std::pair<std::string, Json::Value>> groups;
  if (int rc = Groups(groups); rc != 0) return rc;
  for (const auto& [id, obj] : groups) {
    if (!Contains(Strings(obj["guests"]), guest)) continue;
    info = FromGroup(id, obj, guest);
    return FillGuest(info);
  }
  return 1;
}

int haList(std::vector<HAInfo>& list) {
  list.clear();
  std::vector<std::pair<std::string, Json::Value>> groups;
  if (int rc = Groups(groups); rc != 0) return rc;
  for (const auto& [id, obj] : groups) {
    for (const auto& guest : Strings(obj["guests"])) {
      HAInfo info = FromGroup(id, obj, guest);
      if (int rc = FillGuest(info); rc != 0) return rc;
      list.push_back(std::move(info));
    }
  }
  return 0;
}

int haStateGet(const std::string& group_id, std::string& state) {
  if (!DB::IsValidKeySegment(group_id)) return -EINVAL;
  Dashboard rec(DashCate::HAGroup, group_id);
  int rc = rec.Exist(K::object);
  if (rc != 0) return rc == 2 ? -ENOENT : (rc < 0 ? rc : -EIO);
  rc = rec.Get(state, K::state);
  if (rc == 2) {
    state = State::HAGroup::normal;
    return 0;
  }
  return rc == 0 ? 0 : (rc < 0 ? rc : -EIO);
}

int haStateSet(const std::string& group_id, const std::string& state) {
  if (!DB::IsValidKeySegment(group_id)) return -EINVAL;
  int rc = Dashboard(DashCate::HAGroup, group_id).Set(state, K::state);
  return rc == 0 ? 0 : (rc < 0 ? rc : -EIO);
}

DB::DashLockTable haEvacuateLockTable() {
  return DB::DashLockTable(Dashboard(DashCate::HAGroup, "ha_evacuation"), DB::DASHBOARD_LOCK_TYPE);
}

namespace {

// A guest an evacuation moves: of a paused group (it moves whether or not
// it runs), or running.
struct EvacMove {
  const HAInfo* info;
  bool paused;
  bool running;
};

// The guests of `list` running on `local` that an evacuation moves, with
// their groups' HA hosts added to `state` and each paused group noted in
// `paused_groups` (all moved, so far). 0, or -1 when a guest's HA state or
// record could not be read (the others are still listed).
int EvacuationList(const std::vector<HAInfo>& list, const std::string& local,
                   std::vector<EvacMove>* moving, std::map<std::string, bool>* paused_groups,
                   DB::DashState* state) {
  int result = 0;
  for (const auto& info : list) {
    if (info.running_host != local) continue;
    std::string gstate;
    if (haStateGet(info.ha_group_id, gstate) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to read the HA state of guest [%s]", __FILE__, __LINE__,
                    info.guest_id.c_str());
      result = -1;
      continue;
    }
    const bool paused = gstate == State::HAGroup::pause;
    bool online = false;
    if (vgConfIsGuestOnline(info.guest_id, online) != 0) {
      result = -1;
      continue;
    }
    if (!paused && !online) continue;
    if (paused) paused_groups->emplace(info.ha_group_id, true);
    moving->push_back({&info, paused, online});
    for (const auto& h : info.ha_hosts) state->AddTarget(DashCate::Host, h);
  }
  return result;
}

// Moves one guest to the first online HA host that takes it, along the
// guest's own migration road: live for a running guest, by its record for a
// stopped one, which is then started there. True when moved; `target` names
// the host it went to, or the host where it stays stopped ("" when no host
// took it).
bool EvacuateGuest(const std::string& local, const EvacMove& m, const DB::DashState& state,
                   std::string* target) {
  const HAInfo* info = m.info;
  for (const auto& h : info->ha_hosts) {
    if (h == local || DB::HostState::Get(state, h, info->excluded_hosts) != DB::HostState::kOnline)
      continue;
    if (MigrateAlong(local, info->guest_id, h) != 0) continue;
    if (!m.running && PowerOnAt(h, info->guest_id) != 0) {
      // Not started there: it comes back, to be reported here.
      if (ReclaimStopped(info->guest_id, h, local) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Guest [%s] stays stopped on host [%s]", __FILE__, __LINE__,
                      info->guest_id.c_str(), h.c_str());
        *target = h;
        return false;
      }
      continue;
    }
    *target = h;
    return true;
  }
  return false;
}

}  // namespace

int haEvacuate() {
  const std::string local = DB::DBLocalhostID();
  if (local == DB::kErrorPath) return -1;
  DB::DashLockDBG<> lock("ha:haEvacuate");
  int lrc = lock.Lock(0, DB::DashLockTable::none, haEvacuateLockTable());
  if (lrc == 1) return -2;
  if (lrc != 0) return -1;

  std::vector<HAInfo> list;
  if (haList(list) != 0) return -1;
  // A guest of a paused group is what an evacuation is about: it moves
  // whether or not it runs (a stopped one is started on its new host), and
  // its group's pause ends once every such guest of the group has left. Of
  // the other groups only running guests move.
  std::vector<EvacMove> moving;
  std::map<std::string, bool> paused_groups;  // group id -> all its guests moved
  DB::DashState state;
  int result = EvacuationList(list, local, &moving, &paused_groups, &state);
  if (moving.empty()) return result;
  if (state.Commit() != 0) return -1;
  state.WaitUntil(2);

  for (const EvacMove& m : moving) {
    const HAInfo* info = m.info;
    const std::string name = GuestName(info->guest_id);
    std::string target;
    const bool moved = EvacuateGuest(local, m, state, &target);
    if (moved) {
      talvenor::Log(LOG_INFO, "%s:%d Guest [%s] evacuated to host [%s]", __FILE__, __LINE__,
                    info->guest_id.c_str(), target.c_str());
    } else if (target.empty()) {
      talvenor::Log(LOG_ERR, "%s:%d No live host took guest [%s]", __FILE__, __LINE__,
                    info->guest_id.c_str());
      ClusterLogAdd(kHALogUser, kClusterLogError,
                    "Failed to evacuate the HA-enabled virtual machine [%s] from the host [%s].",
                    name.c_str(), Utils::HostNameOrId(local).c_str());
      // A paused guest left behind stays paused: the caller reports it.
      if (!m.paused) result = -1;
    } else {
      // Its record names the other host, where it could not be started.
      result = -1;
    }
    if (m.paused && !moved) paused_groups[info->ha_group_id] = false;
  }
  for (const auto& [group, all_moved] : paused_groups) {
    if (!all_moved) continue;
    if (haStateSet(group, State::HAGroup::normal) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to resume HA group [%s]", __FILE__, __LINE__, group.c_str());
      result = -1;
    }
  }
  return result;
}

int vgCheckMigration(const std::string& guest_id, const std::string& dst_host,
                     std::vector<int>& codes) {
  codes.clear();
  Json::Value conf;
  if (!DB::IsValidKeySegment(guest_id) || vgConfGet(guest_id, conf) != 0) return -1;
  if (!DB::IsValidKeySegment(dst_host) || Dashboard(DashCate::Host, dst_host).Exist(K::object) != 0) {
    return -1;
  }
  // The destination's reservations as they stand; the guest's own room
  // there (its HA standby room) counts as free.
  Json::Value free;
  if (Utils::ReservationManageFreeGetOn(dst_host, guest_id, free) != 0) return -1;
  const int64_t vcpu = conf[K::vcpu_num].isIntegral() ? conf[K::vcpu_num].asInt64() : 0;
  const int64_t vram = conf[K::vram_size].isIntegral() ? conf[K::vram_size].asInt64() : 0;
  const int64_t pins = conf[K::cpu_pin_num].isIntegral() ? conf[K::cpu_pin_num].asInt64() : 0;
  if (vcpu < 0 || vram < 0 || pins < 0 || vram > UINT32_MAX || vcpu > UINT32_MAX) return -1;
  const uint64_t mem = GuestMemoryRequirementCalc(static_cast<uint32_t>(vram), static_cast<uint32_t>(vcpu));
  if (static_cast<int64_t>(mem) > free[K::vram_size].asInt64()) codes.push_back(kMigNoMemory);
  if (vcpu > free[K::vcpu_num].asInt64()) codes.push_back(kMigNoVcpu);
  if (pins > free[K::cpu_pin_num].asInt64()) codes.push_back(kMigNoPin);
  return 0;
}

namespace {
// A member that loses its heartbeat has its guests recovered by every
// process that holds this library (qxc/cluster/liveness.h).
const bool kOfflineHandlerSet = [] {
  HostOfflineHandlerSet(haRecoverOfflineHost);
  return true;
}();
}  // namespace

namespace {

// Hands a guest of the offline host `host_id` over to its online HA hosts
// in turn until one starts it: the claim moves off the dead host before the
// guest starts anywhere (that host, when it returns, finds the guest named
// on another host). `started` gets the host that started it ("" none).
// True when another member had already taken the guest over.
bool RecoverOnHaHost(const std::string& host_id, const HAInfo& info, const DB::DashState& state,
                     std::string* started) {
  std::string from = host_id;
  int from_state = kGuestRunning;
  for (const auto& h : info.ha_hosts) {
    if (h == host_id || DB::HostState::Get(state, h, info.excluded_hosts) != DB::HostState::kOnline)
      continue;
    const int rc = HandOver(info.guest_id, from, from_state, h);
    if (rc != 0) {
      // Before the first hand-over: another member already recovered it.
      return rc == 1 && from == host_id;
    }
    from = h;
    from_state = kGuestOff;
    if (PowerOnAt(h, info.guest_id) == 0) {
      *started = h;
      return false;
    }
  }
  return false;
}

}  // namespace

int haRecoverOfflineHost(const std::string& host_id) {
  if (!DB::IsValidKeySegment(host_id)) return -EINVAL;
  std::vector<HAInfo> list;
  if (int rc = haList(list); rc != 0) return rc;
  // The guests the offline host was running.
  std::vector<const HAInfo*> lost;
  DB::DashState state;
  for (const auto& info : list) {
    if (info.running_host != host_id) continue;
    Json::Value conf;
    if (Dashboard(DashCate::Guest, info.guest_id).Get(conf, K::object) != 0 ||
        !conf[K::state].isInt() || conf[K::state].asInt() != kGuestRunning)
      continue;
    lost.push_back(&info);
    for (const auto& h : info.ha_hosts) state.AddTarget(DashCate::Host, h);
    if (!info.repo_host.empty()) state.AddTarget(DashCate::Host, info.repo_host);
  }
  if (lost.empty()) return 0;
  if (int rc = state.Commit(); rc != 0) return rc;
  state.WaitUntil(2);

  const std::string dead_name = Utils::HostNameOrId(host_id);
  int result = 0;
  for (const HAInfo* info : lost) {
    const std::string name = GuestName(info->guest_id);
    // Its disks are reachable while its repository's host is live.
    const bool reachable = !info->repo_host.empty() && info->repo_host != host_id &&
                           DB::HostState::Get(state, info->repo_host, {}) == DB::HostState::kOnline;
    if (!reachable) {
      talvenor::Log(LOG_ERR, "%s:%d Disks of guest [%s] unreachable, repository host [%s]",
                    __FILE__, __LINE__, info->guest_id.c_str(), info->repo_host.c_str());
      ClusterLogAdd(kHALogUser, kClusterLogError,
                    "Failed to recover the HA-enabled virtual machine [%s] from the offline host "
                    "[%s] because its storage is unreachable.",
                    name.c_str(), dead_name.c_str());
      result = -1;
      continue;
    }
    std::string started;
    const bool taken_elsewhere = RecoverOnHaHost(host_id, *info, state, &started);
    if (taken_elsewhere) {
      talvenor::Log(LOG_INFO, "%s:%d Guest [%s] already taken over", __FILE__, __LINE__,
                    info->guest_id.c_str());
    } else if (!started.empty()) {
      talvenor::Log(LOG_INFO, "%s:%d Guest [%s] of offline host [%s] started on host [%s]",
                    __FILE__, __LINE__, info->guest_id.c_str(), host_id.c_str(), started.c_str());
      ClusterLogAdd(kHALogUser, kClusterLogInfo,
                    "The HA-enabled virtual machine [%s] has been started on the host [%s] because "
                    "the host [%s] went offline.",
                    name.c_str(), Utils::HostNameOrId(started).c_str(), dead_name.c_str());
    } else {
      talvenor::Log(LOG_ERR, "%s:%d No live host started guest [%s]", __FILE__, __LINE__,
                    info->guest_id.c_str());
      ClusterLogAdd(kHALogUser, kClusterLogError,
                    "Failed to recover the HA-enabled virtual machine [%s] from the offline host "
                    "[%s].",
                    name.c_str(), dead_name.c_str());
      result = -1;
    }
  }
  return result;
}

namespace DB {

void DashState::AddTarget(const DashCate& category, const std::string& key) {
  targets_.emplace_back(category.name(), key);
}

int DashState::Commit() {
  objects_.clear();
  for (const auto& [cate, key] : targets_) {
    const std::string name = std::string(cate) + "/" + key;
    if (objects_.count(name)) continue;
    Json::Value obj;
    int rc = IsValidKeySegment(key) ? Dashboard(DashCate(cate), key).Get(obj, K::object) : 2;
    if (rc != 0 && rc != 2) return rc < 0 ? rc : -EIO;
    objects_[name] = rc == 0 ? obj : Json::Value();
  }
  return 0;
}

int DashState::WaitUntil(int seconds) {
  const int limit = std::max(1, std::min(timeout_, seconds));
  std::vector<std::string> hosts;
  std::vector<std::pair<std::string, int>> addrs;
  for (const auto& [name, obj] : objects_) {
    const std::string prefix = std::string(DashCate::Host.name()) + "/";
    if (name.rfind(prefix, 0) != 0 || !obj.isObject()) continue;
    hosts.push_back(name.substr(prefix.size()));
    addrs.emplace_back(obj[K::ip].asString(), obj[K::http_port].isIntegral() ? obj[K::http_port].asInt() : 5000);
  }
  std::vector<char> ok(hosts.size(), 0);
  std::vector<std::thread> probes;
  for (size_t i = 0; i < hosts.size(); ++i) {
    probes.emplace_back([&, i] { ok[i] = Utils::PortAnswers(addrs[i].first, addrs[i].second, limit) ? 1 : 0; });
  }
  for (auto& t : probes) t.join();
  for (size_t i = 0; i < hosts.size(); ++i) alive_[hosts[i]] = ok[i] != 0;
  return 0;
}

Json::Value DashState::Object(const DashCate& category, const std::string& key) const {
  auto it = objects_.find(std::string(category.name()) + "/" + key);
  return it == objects_.end() ? Json::Value() : it->second;
}

bool DashState::Alive(const std::string& host_id) const {
  auto it = alive_.find(host_id);
  return it != alive_.end() && it->second;
}

int HostState::Get(const DashState& state, const std::string& host_id,
                   const std::vector<std::string>& excluded) {
  if (Contains(excluded, host_id)) return kExcluded;
  if (!state.Object(DashCate::Host, host_id).isObject()) return kNoRecord;
  return state.Alive(host_id) ? kOnline : kUnreachable;
}

}  // namespace DB
}  // namespace UlvoQXC
