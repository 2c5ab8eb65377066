#include "qxc/failover/ha.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>

#include "qxc/guest/guest_generation.h"
#include "qxc/guest/guest_move.h"
#include "qxc/services/libvirt_uri.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/network/port_probe.h"
#include "qxc/local/run.h"
#include "qxc/peer/poll.h"
#include "qxc/failover/domain_reconcile.h"
#include "qxc/failover/guest_run_again.h"
#include "qxc/failover/liveness.h"
#include "qxc/store/dashlock.h"
#include "qxc/store/records.h"
#include "qxc/resources/reservation.h"
#include "qxc/peer/sender.h"
#include "qxc/store/etcd_client.h"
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
constexpr int kGuestMigrating = 6;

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

// Powers the stopped guest on on `host` (its record names that host) with
// that host's own power-on request, waiting for its answer at most the
// setting "ha_poweron_wait" (seconds, 300 by default; 1 to 300). 0 when it
// answered success.
int PowerOnAt(const std::string& host, const std::string& guest) {
  Json::Value p;
  p["guest_id"] = guest;
  const long wait = std::strtol(HostSetting("ha_poweron_wait", "300").c_str(), nullptr, 10);
  UlvoDRCore::Response r =
      Ask(host, "ULVO.QXC.Guest", "poweron", p, wait >= 1 && wait <= 300 ? int(wait) : 300);
  if (!r.isSuccess()) {
    talvenor::Log(LOG_ERR, "%s:%d Host [%s] failed to power on guest [%s]: %d", __FILE__, __LINE__,
                  host.c_str(), guest.c_str(), r.getErrCode());
    return -1;
  }
  return 0;
}

// The Guest object's field that marks an unfinished recovery:
// {"from": lapsed host, "by": member running it, "at": epoch seconds of its
// claim, 0 once released}.
constexpr char kRecoveryMark[] = "ha_recovery";
// A claim older than this belongs to nobody (longer than a power-on waits
// plus the wait for the guest's lock and the question to the target's daemon).
constexpr int64_t kRecoveryClaimSec = 400;

// Hands a guest's claim from host `from` to host `to` in one store
// transaction, only while its record names `from` in state `from_state`
// and, unless that state is off, while `from` has no heartbeat (a member
// that is back may still run it); the guest is then recorded off (its new
// host starts it) under a new instance generation, so that no domain of it
// anywhere is its current instance until its new host starts one
// (qxc/guest/guest_generation.h), and, with `mark`, carries that recovery
// mark. A mark to run again on `from` (qxc/failover/guest_run_again.h)
// goes with the hand-over; `from_lapsed` asks for `from` without heartbeat
// also for a guest recorded off (one marked to run again there, which that
// host starts once it is back). 0 when handed over, 1 when the record no
// longer matches or `from` is back, negative on a store failure.
int HandOver(const std::string& guest, const std::string& from, int from_state,
             const std::string& to, const Json::Value* mark = nullptr, bool from_lapsed = false) {
  const std::string gen = GuestGenerationNew();
  if (gen.empty()) return -EIO;
  Json::Value also(Json::arrayValue);
  if (from_state != kGuestOff || from_lapsed)
    also.append(EtcdCompareKeyAbsent(HostHeartbeatKey(from)));
  int rc = UpdateRecordObject(
      DashCate::Guest, guest,
      [&](Json::Value& o) {
        if (!o.isObject() || o[K::host_id].asString() != from || !o[K::state].isInt() ||
            o[K::state].asInt() != from_state)
          return 1;
        o[K::host_id] = to;
        o[K::state] = kGuestOff;
        o[kGuestGenMember] = gen;
        o.removeMember(kRunAgainMark);
        if (mark) o[kRecoveryMark] = *mark;
        return 0;
      },
      also, 1);
  // (Its state mirror went "off" in the same transaction.)
  return rc;
}

// Asks the libvirt daemon of member `host` over TLS (this host's cluster
// certificate) whether the guest's current instance runs there: 1 its
// domain is active there (running, paused, starting or shutting down) and
// carries the generation the record names (qxc/guest/guest_generation.h),
// 0 not (no domain, shut off, or a leftover of another instance, which that
// host destroys), -1 when the daemon or the record could not be asked.
int RunsAt(const std::string& host, const std::string& guest) {
  if (!Utils::isUUID(guest) || !DB::IsValidKeySegment(host)) return -1;
  Json::Value hobj;
  if (Dashboard(DashCate::Host, host).Get(hobj, K::object) != 0 || !hobj.isObject()) return -1;
  const std::string addr = LibvirtUriHost(hobj[K::ip].asString());
  if (addr.empty()) return -1;
  std::string out, err;
  const int rc = QXCRunArgv({HostSetting("timeout_bin", "/usr/bin/timeout"), "20",
                             HostSetting("virsh_bin", "/usr/bin/virsh"), "-q", "-c",
                             LibvirtTlsUri(addr), "domstate", guest},
                            &out, &err);
  while (!out.empty() && isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  if (rc != 0) {
    if (err.find("failed to get domain") != std::string::npos ||
        err.find("Domain not found") != std::string::npos)
      return 0;
    talvenor::Log(LOG_WARNING, "%s:%d Daemon of host [%s] not asked about guest [%s]: %s",
                  __FILE__, __LINE__, host.c_str(), guest.c_str(),
                  talvenor::LogText(talvenor::ChildErrorLine(err), 256).c_str());
    return -1;
  }
  if (out.empty() || out == "shut off" || out == "crashed") return 0;
  // Active: only the record's own instance counts.
  std::string meta;
  const int mrc = QXCRunArgv({HostSetting("timeout_bin", "/usr/bin/timeout"), "20",
                              HostSetting("virsh_bin", "/usr/bin/virsh"), "-q", "-c",
                              LibvirtTlsUri(addr), "metadata", guest, "--uri",
                              kGuestGenNamespace},
                             &meta, &err);
  if (mrc != 0 && err.find("metadata not found") == std::string::npos &&
      err.find("no domain metadata") == std::string::npos &&
      err.find("Requested metadata element is not present") == std::string::npos) {
    talvenor::Log(LOG_WARNING, "%s:%d Daemon of host [%s] not asked about guest [%s]'s instance: %s",
                  __FILE__, __LINE__, host.c_str(), guest.c_str(),
                  talvenor::LogText(talvenor::ChildErrorLine(err), 256).c_str());
    return -1;
  }
  GuestInstanceRecord rec;
  if (GuestInstanceRecordGet(guest, &rec) != 0) return -1;
  const std::string gen = mrc == 0 ? GuestGenerationOfXml(meta) : "";
  if (rec.host == host && gen == rec.generation) return 1;
  talvenor::Log(LOG_WARNING,
                "%s:%d Guest [%s]: the domain on host [%s] is not its current instance "
                "(generation [%s], the record's [%s] on host [%s])",
                __FILE__, __LINE__, guest.c_str(), host.c_str(), gen.c_str(),
                rec.generation.c_str(), rec.host.c_str());
  return 0;
}

// Starts the guest, whose record names `host` stopped, there: 1 when it
// runs there (the power-on answered, or it failed or timed out and the
// host's daemon runs the domain all the same), 0 when it does not run
// there, -1 when that cannot be told (the daemon did not answer, or a
// start still under way there held the guest's lock for a minute).
int StartAt(const std::string& host, const std::string& guest) {
  if (PowerOnAt(host, guest) == 0) return 1;
  // A power-on that timed out may still be defining the domain there. It
  // holds the guest's record lock while it starts, so once that lock is
  // ours the answer of the host's daemon is final; until then it cannot be
  // told.
  DB::DashLockDBG<> lock("ha.cc:StartAt");
  if (lock.Lock(60, DB::DashLockTable::none,
                DB::DashLockTable(Dashboard(DashCate::Guest, guest), DB::DASHBOARD_LOCK_TYPE)) != 0)
    return -1;
  return RunsAt(host, guest);
}

// Takes a stopped guest whose start on `target` failed back to this host.
int ReclaimStopped(const std::string& guest, const std::string& target, const std::string& local) {
  return HandOver(guest, target, kGuestOff, local) == 0 ? 0 : -1;
}

}  // namespace

int haGuestHandOver(const std::string& guest, const std::string& from, int from_state,
                    const std::string& to) {
  return HandOver(guest, from, from_state, to);
}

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
    if (GuestMigrateAlong(local, info->guest_id, h) != 0) continue;
    const int runs = m.running ? 1 : StartAt(h, info->guest_id);
    if (runs < 0) {
      // Whether it started there cannot be told: its record stays there,
      // where its daemon may yet run it, rather than let two start.
      talvenor::Log(LOG_ERR, "%s:%d Guest [%s] may be starting on host [%s]", __FILE__, __LINE__,
                    info->guest_id.c_str(), h.c_str());
      *target = h;
      return false;
    }
    if (runs == 0) {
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
    const std::string name = GuestNameOrId(info->guest_id);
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
// process that holds this library (qxc/failover/liveness.h).
const bool kOfflineHandlerSet = [] {
  HostOfflineHandlerSet(haRecoverOfflineHost);
  return true;
}();
}  // namespace

namespace {

// How one guest of a lapsed host fared.
enum class Recovery {
  kNone,     // nothing to do here (another member has it, or it needs none)
  kStarted,  // runs on `started`
  kFailed,   // no host started it (its record names where it stays off)
  kUnsure,   // a host may be starting it: tried again later
};

// The members' heartbeat leases by member id (qxc/failover/liveness.h): a
// member is alive while it has one, and the lease names its instance.
using Leases = std::map<std::string, int64_t>;

// A guest's recovery mark for the lapsed host `host_id`, claimed now by
// this host's instance: its id, and its heartbeat lease as a decimal text
// ("lease"; the instance that claimed it, absent without a lease).
Json::Value ClaimMark(const std::string& host_id, const Leases& leases) {
  Json::Value m(Json::objectValue);
  const std::string self = DB::DBLocalhostID();
  m["from"] = host_id;
  m["by"] = self;
  m["at"] = static_cast<Json::Int64>(time(nullptr));
  auto lease = leases.find(self);
  if (lease != leases.end()) m["lease"] = std::to_string(lease->second);
  return m;
}

// The guests whose recovery this process is running now.
std::mutex g_in_flight_mu;
std::set<std::string> g_in_flight;

// Marks the guest's recovery as running in this process for its lifetime.
class InFlight {
 public:
  explicit InFlight(const std::string& guest) : guest_(guest) {
    std::lock_guard<std::mutex> lk(g_in_flight_mu);
    g_in_flight.insert(guest_);
  }
  ~InFlight() {
    std::lock_guard<std::mutex> lk(g_in_flight_mu);
    g_in_flight.erase(guest_);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::string guest_;
};

// True when nobody holds the mark's claim on `guest`: released, too old,
// its member lost its heartbeat, its member's heartbeat lease is another
// than the one it claimed with (the member started again since: the
// instance that claimed it is gone), or it is this host's own and no
// recovery of the guest runs here now (one that ended without releasing
// it, when the store refused the release; the taking up asks the host the
// record names whether the guest runs there before starting it again).
bool ClaimFree(const std::string& guest, const Json::Value& mark, const Leases& leases) {
  const int64_t at = mark["at"].isIntegral() ? mark["at"].asInt64() : 0;
  if (at == 0 || time(nullptr) - at > kRecoveryClaimSec) return true;
  auto held = leases.find(mark["by"].asString());
  if (held == leases.end()) return true;
  if (mark["lease"].isString() && mark["lease"].asString() != std::to_string(held->second))
    return true;
  if (held->first == DB::DBLocalhostID()) {
    std::lock_guard<std::mutex> lk(g_in_flight_mu);
    return !g_in_flight.count(guest);
  }
  return false;
}

// Rewrites the guest's recovery mark from `host_id` in one transaction
// while it is the one read (`seen`): `next` null drops it. 0 when written,
// 1 when it changed meanwhile, negative on a store failure.
int MarkSwap(const std::string& guest, const Json::Value& seen, const Json::Value* next) {
  return UpdateRecordObject(DashCate::Guest, guest, [&](Json::Value& o) {
    if (!o.isObject() || o[kRecoveryMark] != seen) return 1;
    if (next) {
      o[kRecoveryMark] = *next;
    } else {
      o.removeMember(kRecoveryMark);
    }
    return 0;
  });
}

// Ends this host's claim on the guest's recovery: dropped once it runs,
// released (at 0) for the next try otherwise.
void MarkEnd(const std::string& guest, const std::string& host_id, bool done) {
  UpdateRecordObject(DashCate::Guest, guest, [&](Json::Value& o) {
    if (!o.isObject() || !o[kRecoveryMark].isObject() ||
        o[kRecoveryMark]["from"].asString() != host_id ||
        o[kRecoveryMark]["by"].asString() != DB::DBLocalhostID())
      return 1;
    if (done) {
      o.removeMember(kRecoveryMark);
    } else {
      o[kRecoveryMark]["at"] = 0;
    }
    return 0;
  });
}

// Brings one guest of the lapsed host `host_id` up on its online HA hosts
// in turn. The claim moves off the lapsed host (with the recovery mark)
// before the guest starts anywhere, so that host, when it returns, finds
// the guest named on another; a recovery left unfinished (`pending`, its
// record naming `at` in state `at_state`, the mark claimed by this host)
// first asks `at`'s daemon whether the guest runs there already (a host
// that cannot answer and has no heartbeat counts as running nothing). A host
// whose power-on failed is asked too: a slow start still counts, and one
// that cannot be told ends the turn (the next try asks again).
Recovery RecoverGuest(const std::string& host_id, const HAInfo& info, const DB::DashState& state,
                      const Leases& leases, bool pending, const std::string& at, int at_state,
                      std::string* started) {
  const Json::Value mark = ClaimMark(host_id, leases);
  std::string from = pending ? at : host_id;
  // Recorded running there, or off and marked to run again there.
  int from_state = at_state;
  if (pending) {
    int runs = RunsAt(at, info.guest_id);
    // A host that cannot be asked and whose own lease lapsed has fenced
    // its guests (its lease outlives its fence time): it runs none.
    if (runs < 0 && !leases.count(at)) runs = 0;
    if (runs < 0) return Recovery::kUnsure;
    if (runs == 1) {
      *started = at;
      return Recovery::kStarted;
    }
  }
  for (const auto& h : info.ha_hosts) {
    if (h == host_id || DB::HostState::Get(state, h, info.excluded_hosts) != DB::HostState::kOnline)
      continue;
    if (h != from || from_state != kGuestOff) {
      const int rc = HandOver(info.guest_id, from, from_state, h, &mark, from == host_id);
      if (rc != 0) {
        // Before the first hand-over: another member already has it.
        return rc == 1 && from == host_id ? Recovery::kNone : Recovery::kFailed;
      }
      from = h;
      from_state = kGuestOff;
    }
    const int runs = StartAt(h, info.guest_id);
    if (runs == 1) {
      *started = h;
      return Recovery::kStarted;
    }
    if (runs < 0) return Recovery::kUnsure;
  }
  return Recovery::kFailed;
}

// Failure lines already written by this process ("host/guest"): a
// recovery tried again every few seconds reports each failure once.
bool FirstReport(const std::string& host_id, const std::string& guest) {
  static std::mutex mu;
  static std::set<std::string> reported;
  std::lock_guard<std::mutex> lk(mu);
  return reported.insert(host_id + "/" + guest).second;
}

// A guest of a lapsed host to recover: one it was running, or one whose
// recovery from it nobody finished (`pending`, its mark as read, its
// record's state).
struct Lost {
  const HAInfo* info;
  bool pending;
  Json::Value mark;
  int state;
};

// The guests of `list` to recover from the lapsed host `host_id` (an
// unfinished recovery only while its claim is free); `state` gains the
// hosts their recovery reads.
std::vector<Lost> LostGuests(const std::string& host_id, const std::vector<HAInfo>& list,
                             const Leases& leases, DB::DashState* state,
                             std::vector<std::pair<std::string, Json::Value>>* open_moves) {
  std::vector<Lost> lost;
  for (const auto& info : list) {
    Json::Value conf;
    if (Dashboard(DashCate::Guest, info.guest_id).Get(conf, K::object) != 0 ||
        !conf[K::state].isInt())
      continue;
    // A live move from the lapsed host that nobody ended: its destination
    // is asked first (outside this read view); the guest is recovered once
    // the record says it runs nowhere.
    if (conf[K::state].asInt() == kGuestMigrating && conf[K::host_id].asString() == host_id &&
        !conf["migrate_dest"].asString().empty()) {
      open_moves->emplace_back(info.guest_id, conf);
      continue;
    }
    const Json::Value mark = conf[kRecoveryMark];
    const bool pending = mark.isObject() && mark["from"].asString() == host_id &&
                         info.running_host != host_id;
    if (pending) {
      if (!ClaimFree(info.guest_id, mark, leases)) continue;
    } else if (info.running_host != host_id ||
               (conf[K::state].asInt() != kGuestRunning &&
                !(conf[K::state].asInt() == kGuestOff && GuestRunAgainMarkedFor(conf, host_id)))) {
      // Neither running there nor stopped there to keep one writer.
      continue;
    }
    lost.push_back({&info, pending, mark, conf[K::state].asInt()});
    for (const auto& h : info.ha_hosts) state->AddTarget(DashCate::Host, h);
    if (!info.repo_host.empty()) state->AddTarget(DashCate::Host, info.repo_host);
  }
  return lost;
}

// Recovers one lost guest of `host_id` (named `dead_name` in the cluster
// log) and reports how it went. 0 when it runs again or another member
// took it over; -1 when its disks are unreachable, it may be starting, or
// no host started it.
int RecoverLost(const std::string& host_id, const std::string& dead_name, const Lost& l,
                const DB::DashState& state, const Leases& leases) {
  const HAInfo* info = l.info;
  const std::string name = GuestNameOrId(info->guest_id);
  // Its disks are reachable while its repository's host is live.
  const bool reachable = !info->repo_host.empty() && info->repo_host != host_id &&
                         DB::HostState::Get(state, info->repo_host, {}) == DB::HostState::kOnline;
  if (!reachable) {
    if (FirstReport(host_id, info->guest_id)) {
      talvenor::Log(LOG_ERR, "%s:%d Disks of guest [%s] unreachable, repository host [%s]",
                    __FILE__, __LINE__, info->guest_id.c_str(), info->repo_host.c_str());
      ClusterLogAdd(kHALogUser, kClusterLogError,
                    "Failed to recover the HA-enabled virtual machine [%s] from the offline "
                    "host [%s] because its storage is unreachable.",
                    name.c_str(), dead_name.c_str());
    }
    return -1;
  }
  const InFlight running(info->guest_id);
  // An unfinished recovery is claimed before it is taken up again.
  if (l.pending) {
    const Json::Value claim = ClaimMark(host_id, leases);
    if (MarkSwap(info->guest_id, l.mark, &claim) != 0) return 0;
  }
  std::string started;
  const Recovery r = RecoverGuest(host_id, *info, state, leases, l.pending, info->running_host,
                                  l.state, &started);
  if (r != Recovery::kNone) MarkEnd(info->guest_id, host_id, r == Recovery::kStarted);
  if (r == Recovery::kNone) {
    talvenor::Log(LOG_INFO, "%s:%d Guest [%s] already taken over", __FILE__, __LINE__,
                  info->guest_id.c_str());
    return 0;
  }
  if (r == Recovery::kStarted) {
    talvenor::Log(LOG_INFO, "%s:%d Guest [%s] of offline host [%s] started on host [%s]",
                  __FILE__, __LINE__, info->guest_id.c_str(), host_id.c_str(), started.c_str());
    ClusterLogAdd(kHALogUser, kClusterLogInfo,
                  "The HA-enabled virtual machine [%s] has been started on the host [%s] because "
                  "the host [%s] went offline.",
                  name.c_str(), Utils::HostNameOrId(started).c_str(), dead_name.c_str());
    return 0;
  }
  if (r == Recovery::kUnsure) {
    talvenor::Log(LOG_WARNING, "%s:%d Guest [%s] may be starting; asked again later", __FILE__,
                  __LINE__, info->guest_id.c_str());
    return -1;
  }
  talvenor::Log(LOG_ERR, "%s:%d No live host started guest [%s]", __FILE__, __LINE__,
                info->guest_id.c_str());
  if (FirstReport(host_id, info->guest_id))
    ClusterLogAdd(kHALogUser, kClusterLogError,
                  "Failed to recover the HA-enabled virtual machine [%s] from the offline host "
                  "[%s].",
                  name.c_str(), dead_name.c_str());
  return -1;
}

}  // namespace

int haRecoverOfflineHost(const std::string& host_id) {
  if (!DB::IsValidKeySegment(host_id)) return -EINVAL;
  Leases leases;
  if (HostHeartbeatLeases(leases) != 0) return -EIO;
  // A member that still holds its lease runs its guests.
  if (leases.count(host_id)) return -EAGAIN;
  // A member stopped on purpose (maintenance) moved or shut down what it
  // could; what it left running is its own, never started elsewhere.
  std::vector<HAInfo> list;
  DB::DashState state;
  std::vector<Lost> lost;
  std::vector<std::pair<std::string, Json::Value>> open_moves;
  {
    // One read per category instead of a few per HA guest: a member that
    // stays down is looked at again and again.
    const DB::ReadSnapshot view(
        {DashCate::Host, DashCate::HAGroup, DashCate::Guest, DashCate::Repository});
    Json::Value host_state;
    if (Dashboard(DashCate::Host, host_id).Get(host_state, K::state) == 0 &&
        host_state.isString() && host_state.asString() == kHostStateMaintenance)
      return 0;
    if (int rc = haList(list); rc != 0) return rc;
    lost = LostGuests(host_id, list, leases, &state, &open_moves);
    if (lost.empty() && open_moves.empty()) return 0;
    if (!lost.empty())
      if (int rc = state.Commit(); rc != 0) return rc;
  }
  // Open moves from the lapsed host end first; then what is to recover is
  // read again (a move that ended off is recovered with the rest).
  bool ended_off = false;
  for (const auto& [guest, seen] : open_moves) {
    std::string why;
    const int rc = GuestMoveOfLapsedSourceEnd(guest, seen, &why);
    if (rc == -EAGAIN && FirstReport(host_id, guest + "/move"))
      talvenor::Log(LOG_WARNING, "%s:%d Guest [%s]: its open move from host [%s] waits: %s",
                    __FILE__, __LINE__, guest.c_str(), host_id.c_str(), why.c_str());
    ended_off = ended_off || rc == 0;
  }
  if (ended_off) return haRecoverOfflineHost(host_id);
  if (lost.empty()) return open_moves.empty() ? 0 : -1;
  state.WaitUntil(2);
  const std::string dead_name = Utils::HostNameOrId(host_id);
  int result = 0;
  for (const Lost& l : lost)
    if (RecoverLost(host_id, dead_name, l, state, leases) != 0) result = -1;
  return result;
}

namespace DB {

void DashState::AddTarget(const DashCate& category, const std::string& key) {
  targets_.emplace_back(category.name(), key);
}

int DashState::Commit() {
  objects_.clear();
  host_states_.clear();
  for (const auto& [cate, key] : targets_) {
    const std::string name = std::string(cate) + "/" + key;
    if (objects_.count(name)) continue;
    Json::Value obj;
    int rc = IsValidKeySegment(key) ? Dashboard(DashCate(cate), key).Get(obj, K::object) : 2;
    if (rc != 0 && rc != 2) return rc < 0 ? rc : -EIO;
    objects_[name] = rc == 0 ? obj : Json::Value();
    if (rc != 0 || std::string(cate) != DashCate::Host.name()) continue;
    Json::Value state;
    rc = Dashboard(DashCate::Host, key).Get(state, K::state);
    if (rc != 0 && rc != 2) return rc < 0 ? rc : -EIO;
    if (rc == 0 && state.isString()) host_states_[key] = state.asString();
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

bool DashState::InMaintenance(const std::string& host_id) const {
  auto it = host_states_.find(host_id);
  return it != host_states_.end() && it->second == kHostStateMaintenance;
}

int HostState::Get(const DashState& state, const std::string& host_id,
                   const std::vector<std::string>& excluded) {
  if (Contains(excluded, host_id)) return kExcluded;
  if (!state.Object(DashCate::Host, host_id).isObject()) return kNoRecord;
  if (state.InMaintenance(host_id)) return kMaintenance;
  return state.Alive(host_id) ? kOnline : kUnreachable;
}

}  // namespace DB
}  // namespace UlvoQXC
