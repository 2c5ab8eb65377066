/*
 * Finds the HA settings of guests in the store, moves this host's guests to other live hosts, and
 * checks whether a guest fits on this host. Lookups go from a group's guest list through the guest
 * record to the repository record. An evacuation holds one lock while it picks guests, probes the
 * possible targets and rewrites each guest's host id. DashState needs its calls in order:
 * AddTarget, Commit to load the records, WaitUntil to probe the hosts; then Object, Alive and
 * HostState::Get answer from what was gathered.
 */
#include "qxc/ha.h"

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

#include "qxc/records.h"
#include "qxc/reservation.h"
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
  // Positive codes other than 2 become -EIO, so a failure is negative here and haGet's 1 can only
  // mean that no group lists the guest.
  if (rc != 0) return rc < 0 ? rc : -EIO;
  info.running_host = conf[K::host_id].isString() ? conf[K::host_id].asString() : "";
  const std::string repo = conf[K::repository_id].isString() ? conf[K::repository_id].asString() : "";
  // running_host is already filled in; without a usable repository id the guest still counts as
  // found and repo_host stays as it was.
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
    // Callers index these values by name, which jsoncpp allows only on objects (or null), so other
    // record types are dropped here.
    if (obj.isObject()) out.emplace_back(id, obj);
  }
  return 0;
}

// True when a TCP connection to addr:port opens within `timeout_s`.
bool PortAnswers(const std::string& addr, int port, int timeout_s) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // The range is tested on the int, since the cast above wraps: 70000 would become port 4464.
  // inet_pton takes only dotted IPv4 here, so a host name or IPv6 address counts as not answering.
  if (port <= 0 || port > 65535 || inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1) return false;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, timeout_s * 1000) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // poll reports the socket ready for a refused connection too; SO_ERROR tells whether the
      // connect succeeded.
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  close(fd);
  return ok;
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

int haGet(HAInfo& info) {
  const std::string guest = info.guest_id;
  std::vector<std::pair<std::string, Json::Value>> groups;
  if (int rc = Groups(groups); rc != 0) return rc;
  for (const auto& [id, obj] : groups) {
    if (!Contains(Strings(obj["guests"]), guest)) continue;
    // The first group in listing order wins when several name the guest. With no match, info stays
    // untouched.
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
  // Existence is asked first because a missing state means normal only for a group that exists; a
  // missing group gives -ENOENT.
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
  // The key is one fixed name, not a group id, so evacuations contend for the same lock whichever
  // groups they touch.
  return DB::DashLockTable(Dashboard(DashCate::HAGroup, "ha_evacuation"), DB::DASHBOARD_LOCK_TYPE);
}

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
  // whether or not it runs, and its group's pause ends once every such
  // guest of the group has left. Of the other groups only running guests
  // move.
  struct Move {
    const HAInfo* info;
    bool paused;
  };
  std::vector<Move> moving;
  std::map<std::string, bool> paused_groups;  // group id -> all its guests moved
  DB::DashState state;
  int result = 0;
  for (const auto& info : list) {
    if (info.running_host != local) continue;
    std::string gstate;
    if (haStateGet(info.ha_group_id, gstate) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to read the HA state of guest [%s]", __FILE__, __LINE__,
                    info.guest_id.c_str());
      // The -1 is remembered while the other guests go on, so a negative result can come with some
      // guests already moved.
      result = -1;
      continue;
    }
    const bool paused = gstate == State::HAGroup::pause;
    if (!paused) {
      bool online = false;
      if (vgConfIsGuestOnline(info.guest_id, online) != 0 || !online) continue;
    } else {
      paused_groups.emplace(info.ha_group_id, true);
    }
    // Move points into list, so list must not grow or be reordered from here on.
    moving.push_back({&info, paused});
    for (const auto& h : info.ha_hosts) state.AddTarget(DashCate::Host, h);
  }
  if (moving.empty()) return result;
  if (state.Commit() != 0) return -1;
  state.WaitUntil(2);

  for (const Move& m : moving) {
    const HAInfo* info = m.info;
    std::string target;
    for (const auto& h : info->ha_hosts) {
      // Hosts are tried in the order of the group's list and the first online one wins. The local
      // host is passed over even if it answers.
      if (h != local && DB::HostState::Get(state, h, info->excluded_hosts) == DB::HostState::kOnline) {
        target = h;
        break;
      }
    }
    bool moved = false;
    if (target.empty()) {
      talvenor::Log(LOG_ERR, "%s:%d No live host to take guest [%s]", __FILE__, __LINE__,
                    info->guest_id.c_str());
      // A paused guest left behind stays paused: the caller reports it.
      if (!m.paused) result = -1;
    } else {
      Dashboard guest(DashCate::Guest, info->guest_id);
      Json::Value conf;
      if (guest.Get(conf, K::object) != 0 || !conf.isObject()) {
        result = -1;
      } else {
        conf[K::host_id] = target;
        if (guest.Set(conf, K::object) != 0) {
          talvenor::Log(LOG_ERR, "%s:%d Failed to move guest [%s] to host [%s]", __FILE__, __LINE__,
                        info->guest_id.c_str(), target.c_str());
          result = -1;
        } else {
          vgInstSet(info->guest_id, false);
          moved = true;
        }
      }
    }
    // One guest left behind keeps its group paused: if A moves and B finds no host, the entry
    // turns false and the resume loop skips the group. Only guests recorded on this host count.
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

// 0 means the check was made: empty codes says the guest fits, else each shortage has its code. -1
// means it could not be checked.
int vgCheckMigration(const std::string& guest_id, const std::string& dst_host,
                     std::vector<int>& codes) {
  codes.clear();
  Json::Value conf;
  if (!DB::IsValidKeySegment(guest_id) || vgConfGet(guest_id, conf) != 0) return -1;
  if (!DB::IsValidKeySegment(dst_host) || Dashboard(DashCate::Host, dst_host).Exist(K::object) != 0) {
    return -1;
  }
  // The capacity of a host is known only to its own reservation manager.
  if (dst_host != DB::DBLocalhostID()) return -1;
  Json::Value free;
  if (Utils::ReservationManageFreeGet(guest_id, free) != 0) return -1;
  const int64_t vcpu = conf[K::vcpu_num].isIntegral() ? conf[K::vcpu_num].asInt64() : 0;
  const int64_t vram = conf[K::vram_size].isIntegral() ? conf[K::vram_size].asInt64() : 0;
  const int64_t pins = conf[K::cpu_pin_num].isIntegral() ? conf[K::cpu_pin_num].asInt64() : 0;
  // Checked before the narrowing casts: a vram of 4294967296 would otherwise enter the calculation
  // as 0.
  if (vcpu < 0 || vram < 0 || pins < 0 || vram > UINT32_MAX || vcpu > UINT32_MAX) return -1;
  const uint64_t mem = GuestMemoryRequirementCalc(static_cast<uint32_t>(vram), static_cast<uint32_t>(vcpu));
  if (static_cast<int64_t>(mem) > free[K::vram_size].asInt64()) codes.push_back(kMigNoMemory);
  if (vcpu > free[K::vcpu_num].asInt64()) codes.push_back(kMigNoVcpu);
  if (pins > free[K::cpu_pin_num].asInt64()) codes.push_back(kMigNoPin);
  return 0;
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
    // An invalid key counts as a missing record, so one bad host name in a group shows as
    // kNoRecord instead of failing the Commit.
    int rc = IsValidKeySegment(key) ? Dashboard(DashCate(cate), key).Get(obj, K::object) : 2;
    if (rc != 0 && rc != 2) return rc < 0 ? rc : -EIO;
    objects_[name] = rc == 0 ? obj : Json::Value();
  }
  return 0;
}

int DashState::WaitUntil(int seconds) {
  // The smaller of the two limits holds, but at least one second: timeout_ 0 with 2 asked gives 1,
  // timeout_ 10 gives 2.
  const int limit = std::max(1, std::min(timeout_, seconds));
  std::vector<std::string> hosts;
  std::vector<std::pair<std::string, int>> addrs;
  for (const auto& [name, obj] : objects_) {
    const std::string prefix = std::string(DashCate::Host.name()) + "/";
    if (name.rfind(prefix, 0) != 0 || !obj.isObject()) continue;
    hosts.push_back(name.substr(prefix.size()));
    addrs.emplace_back(obj[K::ip].asString(), obj[K::http_port].isIntegral() ? obj[K::http_port].asInt() : 5000);
  }
  // char, not bool: the threads write neighbouring elements at once, and vector<bool> may pack
  // them into shared words, which would be a data race.
  std::vector<char> ok(hosts.size(), 0);
  std::vector<std::thread> probes;
  for (size_t i = 0; i < hosts.size(); ++i) {
    // One thread per host keeps the wait near one limit: five silent hosts at 2 seconds take about
    // 2, not 10.
    probes.emplace_back([&, i] { ok[i] = PortAnswers(addrs[i].first, addrs[i].second, limit) ? 1 : 0; });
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
  // Exclusion is tested first, so an excluded host is refused even when it answers; a host with a
  // record but no probe comes out as kUnreachable.
  if (Contains(excluded, host_id)) return kExcluded;
  if (!state.Object(DashCate::Host, host_id).isObject()) return kNoRecord;
  return state.Alive(host_id) ? kOnline : kUnreachable;
}

}  // namespace DB
}  // namespace UlvoQXC
