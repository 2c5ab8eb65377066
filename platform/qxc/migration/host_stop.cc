#include "qxc/migration/host_stop.h"

#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>

#include "qxc/failover/guest_run_again.h"
#include "qxc/failover/liveness.h"
#include "qxc/guest/guest_generation.h"
#include "qxc/guest/guest_move.h"
#include "qxc/guest/guest_shutdown.h"
#include "qxc/migration/migrate.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/services/instance.h"
#include "qxc/services/service.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/log.h"

namespace UlvoQXC {
namespace {

// How long a stop asks the store again to record its maintenance.
constexpr int kMaintenanceTrySec = 15;

namespace K = DB::_k;
using DB::DashCate;
using DB::Dashboard;

// The user named in the cluster-log lines of a host stop.
constexpr char kStopLogUser[] = "SYSTEM";

// Ids of the guests whose instance runs on this host.
std::vector<std::string> RunningHere() {
  std::vector<std::string> ids;
  Json::Value statuses;
  if (vgInstStatusAll(statuses) != 0 || !statuses.isObject()) return ids;
  for (const auto& id : statuses.getMemberNames())
    if (Utils::isUUID(id) && statuses[id].isInt() && statuses[id].asInt() == 1) ids.push_back(id);
  return ids;
}

// The other members a guest may go to: heartbeat present and state
// running, in the order of the Host records.
std::vector<std::string> LiveMembers(const std::string& self) {
  std::vector<std::string> out;
  std::set<std::string> alive;
  std::vector<std::string> hosts;
  if (HostHeartbeatList(alive) != 0) return out;
  int rc = DashCate::Host.List(hosts);
  if (rc != 0 && rc != 2) return out;
  for (const auto& h : hosts) {
    if (h == self || !alive.count(h)) continue;
    Json::Value state;
    if (Dashboard(DashCate::Host, h).Get(state, K::state) != 0 || !state.isString() ||
        state.asString() != kHostStateRunning)
      continue;
    out.push_back(h);
  }
  return out;
}

// Moves one running guest to the first of `targets` its HA group admits
// and that takes it; the host it went to, "" when none did (`why` then
// says, in words, which hosts were tried and why each move failed, or
// that none could be tried).
std::string MoveGuest(const std::string& self, const std::string& guest,
                      const std::vector<std::string>& targets, std::string* why, bool* tried_any) {
  why->clear();
  bool& tried = *tried_any;
  tried = false;
  for (const auto& t : targets) {
    if (haCheckInHostList(guest, t) == -2) continue;
    std::string failed;
    if (GuestMigrateAlong(self, guest, t, &failed) == 0) {
      why->clear();
      return t;
    }
    tried = true;
    if (!why->empty()) *why += "; ";
    *why += "its migration to the host [" + Utils::HostNameOrId(t) + "] failed: " +
            (failed.empty() ? "no reason given" : failed);
  }
  if (!tried)
    *why = targets.empty() ? "no other host of the cluster is up to take it"
                           : "its HA group admits none of the hosts that are up";
  return "";
}

// Running guests of other hosts whose disks lie in `repos` (this host's).
std::vector<HostStopGuest> RemoteUsers(const std::string& self, const std::set<std::string>& repos) {
  std::vector<HostStopGuest> out;
  if (repos.empty()) return out;
  std::vector<std::string> ids;
  int rc = DashCate::Guest.List(ids);
  if (rc != 0 && rc != 2) return out;
  for (const auto& id : ids) {
    Json::Value conf;
    if (Dashboard(DashCate::Guest, id).Get(conf, K::object) != 0 || !conf.isObject()) continue;
    const std::string host = conf[K::host_id].asString();
    if (host.empty() || host == self || !repos.count(conf[K::repository_id].asString())) continue;
    bool online = false;
    if (vgConfIsGuestOnline(id, online) != 0 || !online) continue;
    out.push_back({id, GuestNameOrId(id), host, ""});
  }
  return out;
}

}  // namespace

int HostMaintenanceEnter() {
  const std::string self = DB::DBLocalhostID();
  if (self == DB::kErrorPath || !Utils::isUUID(self)) return -ENOENT;
  // From here on only the host's next start ends its maintenance: nothing
  // starts its host watch again, and the watch writes no heartbeat anew,
  // until then (qxc/services/service.h, HostStopping).
  HostStoppingBegin("host stop");
  Dashboard host(DashCate::Host, self);
  // A store without a leader for a moment (the member that led it has just
  // left, an election under load) is asked again for a while before the
  // stop takes it for a store that does not answer.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(kMaintenanceTrySec);
  for (;;) {
    const int exists = host.Exist(K::object);
    if (exists == 2) return -ENOENT;
    if (exists == 0 && host.Set(Json::Value(kHostStateMaintenance), K::state) == 0) break;
    if (std::chrono::steady_clock::now() >= give_up) return -EIO;  // the store did not answer
    talvenor::Log(LOG_WARNING, "%s:%d Maintenance of host [%s]: the store did not answer, asked again",
                  __FILE__, __LINE__, self.c_str());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  talvenor::Log(LOG_NOTICE, "%s:%d Host [%s] in maintenance", __FILE__, __LINE__, self.c_str());
  ClusterLogAdd(kStopLogUser, kClusterLogInfo, "The host [%s] is stopping for maintenance.",
                Utils::HostNameOrId(self).c_str());
  return 0;
}

namespace {

// Moves each guest running here whose disks lie outside `repos` (this
// host's repositories) to a live member (`report->moved`, logged); the
// guests that stay here (their disks here, or no member took them).
std::vector<HostStopGuest> MoveGuestsAway(const std::string& self, const std::string& self_name,
                                          const std::set<std::string>& repos,
                                          HostStopReport* report, const HostStopNotice& notice) {
  const std::vector<std::string> targets = LiveMembers(self);
  std::vector<HostStopGuest> staying;
  for (const auto& id : RunningHere()) {
    std::string repo;
    // A guest whose disks lie here would lose them once the exports stop:
    // it is shut down rather than moved.
    const bool disks_here = vgConfRepoIdGet(id, repo) == 0 && repos.count(repo) != 0;
    std::string why;
    bool tried = false;
    const std::string to = disks_here ? "" : MoveGuest(self, id, targets, &why, &tried);
    const std::string name = GuestNameOrId(id);
    if (to.empty()) {
      staying.push_back({id, name, self, why});
      if (disks_here) continue;
      // Its move was tried and failed: it is shut down to keep one writer
      // of its disks, not because anyone asked for its stop, so it runs
      // again once this host is back (qxc/failover/guest_run_again.h).
      if (tried) {
        Json::Value conf;
        const std::string gen =
            vgConfGet(id, conf) == 0 && conf[kGuestGenMember].isString()
                ? conf[kGuestGenMember].asString()
                : "";
        GuestRunAgainNote(id, gen, kRunAgainByStop);
      }
      // Said at once: its shutdown may take a while.
      talvenor::Log(LOG_WARNING, "%s:%d Guest [%s] not moved for the stop of this host: %s",
                    __FILE__, __LINE__, id.c_str(), why.c_str());
      ClusterLogAdd(kStopLogUser, kClusterLogWarning,
                    "The virtual machine [%s] could not be migrated away from the host [%s], "
                    "which is stopping: %s. It is shut down.",
                    name.c_str(), self_name.c_str(), why.c_str());
      if (notice) notice(staying.back());
      continue;
    }
    report->moved.push_back({id, name, to, ""});
    talvenor::Log(LOG_NOTICE, "%s:%d Guest [%s] moved to host [%s] for the stop of this host",
                  __FILE__, __LINE__, id.c_str(), to.c_str());
    ClusterLogAdd(kStopLogUser, kClusterLogInfo,
                  "The virtual machine [%s] has been migrated to the host [%s] because the host "
                  "[%s] is stopping.",
                  name.c_str(), Utils::HostNameOrId(to).c_str(), self_name.c_str());
  }
  return staying;
}

// After the shutdown: each guest of `staying` goes to `report->remained`
// when it still runs here, else to `report->shut_down` (logged, with the
// reason it did not move).
void ReportStaying(const std::string& self_name, const std::vector<HostStopGuest>& staying,
                   HostStopReport* report) {
  const std::vector<std::string> still = RunningHere();
  for (const auto& g : staying) {
    const bool runs = std::find(still.begin(), still.end(), g.id) != still.end();
    (runs ? report->remained : report->shut_down).push_back(g);
    const std::string because = g.why.empty() ? "" : " (not moved: " + g.why + ")";
    talvenor::Log(runs ? LOG_ERR : LOG_NOTICE, "%s:%d Guest [%s] %s for the stop of this host%s",
                  __FILE__, __LINE__, g.id.c_str(), runs ? "still runs" : "shut down",
                  because.c_str());
    ClusterLogAdd(kStopLogUser, runs ? kClusterLogWarning : kClusterLogInfo,
                  runs ? "The virtual machine [%s] still runs on the host [%s], which is "
                         "stopping%s."
                       : "The virtual machine [%s] has been shut down because the host [%s] is "
                         "stopping%s.",
                  g.name.c_str(), self_name.c_str(), because.c_str());
  }
}

// After the shutdown: the guests of other hosts on this host's disks that
// stopped go to `report->remote_shut_down`. 0, -EIO when one still runs.
int ReportRemote(const std::vector<HostStopGuest>& remote, HostStopReport* report) {
  int result = 0;
  for (const auto& g : remote) {
    bool online = true;
    if (vgConfIsGuestOnline(g.id, online) == 0 && !online) {
      report->remote_shut_down.push_back(g);
      talvenor::Log(LOG_NOTICE, "%s:%d Guest [%s] of host [%s] shut down: its disks lie here",
                    __FILE__, __LINE__, g.id.c_str(), g.host.c_str());
    } else {
      talvenor::Log(LOG_ERR, "%s:%d Guest [%s] of host [%s] still runs on this host's disks",
                    __FILE__, __LINE__, g.id.c_str(), g.host.c_str());
      result = -EIO;
    }
  }
  return result;
}

}  // namespace

// Tells `waiting` and the log that the stop now waits for `here` guests
// of this host and `elsewhere` guests on its disks to shut down.
void SayWait(size_t here, size_t elsewhere, const HostStopWaitNotice& waiting) {
  const long seconds = GuestShutdownTimeout();
  talvenor::Log(LOG_NOTICE,
                "%s:%d Waiting up to [%ld] seconds for [%zu] guest(s) here and [%zu] on this "
                "host's disks elsewhere to shut down",
                __FILE__, __LINE__, seconds, here, elsewhere);
  if (waiting) waiting(here, elsewhere, seconds);
}

int HostEvacuateForStop(HostStopReport* report, const HostStopNotice& notice,
                        const HostStopWaitNotice& waiting) {
  HostStopReport unused;
  if (report == nullptr) report = &unused;
  *report = HostStopReport();
  const std::string self = DB::DBLocalhostID();
  if (self == DB::kErrorPath || !Utils::isUUID(self)) return 0;  // no member: no guests
  if (int rc = HostMaintenanceEnter(); rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Maintenance of host [%s] not recorded: %d", __FILE__, __LINE__,
                  self.c_str(), rc);
    if (rc == -ENOENT) return 0;
    // The store does not answer: no guest can move, and none may outlive
    // the exports, proxies and volume it runs on. Each is shut down here.
    std::vector<HostStopGuest> staying;
    for (const auto& id : RunningHere())
      staying.push_back({id, GuestNameOrId(id), self,
                         "the cluster store did not answer, so no guest could move"});
    if (!staying.empty()) {
      talvenor::Log(LOG_WARNING, "%s:%d The store does not answer: [%zu] guest(s) shut down here",
                    __FILE__, __LINE__, staying.size());
      SayWait(staying.size(), 0, waiting);
      vgCtrlShutdownGuestAndRepo(false);
    }
    ReportStaying(Utils::HostNameOrId(self), staying, report);
    return report->remained.empty() ? -EIO : -EBUSY;
  }
  std::set<std::string> repos;
  {
    std::vector<std::string> ids;
    if (RepoListInHost(ids) == 0) repos.insert(ids.begin(), ids.end());
  }
  const std::string self_name = Utils::HostNameOrId(self);
  const std::vector<HostStopGuest> staying =
      MoveGuestsAway(self, self_name, repos, report, notice);
  const std::vector<HostStopGuest> remote = RemoteUsers(self, repos);
  int result = 0;
  if (!staying.empty() || !remote.empty()) {
    SayWait(staying.size(), remote.size(), waiting);
    const int rc = vgCtrlShutdownGuestAndRepo(false);
    if (rc == -EIO) result = -EIO;
  }
  ReportStaying(self_name, staying, report);
  if (ReportRemote(remote, report) != 0) result = -EIO;
  if (!report->remained.empty()) return -EBUSY;
  return result;
}

}  // namespace UlvoQXC
