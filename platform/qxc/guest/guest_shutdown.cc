#include "qxc/guest/guest_shutdown.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qxc/services/instance.h"
#include "qxc/network/port_probe.h"
#include "qxc/peer/sender.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/faults.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoQXC {
using DB::Dashboard;
using DB::DashCate;

namespace {

// Records the guest off as a power-off does: shutdown reason, configuration
// state 0 with its "off" mirror, and no instance marker here.
void RecordGuestOff(const std::string& id) {
  vgInstSet(id, false);
  Json::Value m(Json::objectValue);
  m[DB::_k::state] = 0;
  m["shutdownreasonvalue"] = 2;
  // One transaction, its "off" mirror with it (UpdateRecordObject); a
  // domain without a guest record writes nothing.
  vgConfSet(id, m);
}

// The guests recorded running on host `host` whose disks lie on one of
// `repos`, in key order.
std::vector<std::string> RunningRepoUsers(const std::vector<std::string>& repos,
                                          const std::string& host) {
  std::vector<std::string> ids, users;
  if (DashCate::Guest.List(ids) != 0) return users;
  for (const auto& id : ids) {
    Json::Value g;
    if (Dashboard(DashCate::Guest, id).Get(g, DB::_k::object) != 0 || !g.isObject()) continue;
    if (g[DB::_k::host_id].asString() != host || g[DB::_k::state].asInt() != 1) continue;
    if (std::find(repos.begin(), repos.end(), g[DB::_k::repository_id].asString()) != repos.end())
      users.push_back(id);
  }
  return users;
}

// Asks every other member host to shut down its guests whose disks lie on
// this host's repositories (their "repo_shutdown"). A guest of theirs gets
// as long as a guest here (guest_shutdown_timeout) and is then powered off
// through its host, as the guests here are: its disks go away with this
// host either way. False when a host could not be asked or a guest of it
// stayed on.
bool ShutdownRepoUsers(const std::string& self) {
  std::vector<std::string> repos;
  if (RepoListInHost(repos) != 0) return false;
  if (repos.empty()) return true;
  std::vector<std::string> hosts;
  int rc = DashCate::Host.List(hosts);
  if (rc != 0 && rc != 2) return false;
  Json::Value list(Json::arrayValue);
  for (const auto& r : repos) list.append(r);
  const long limit = GuestShutdownTimeout();
  bool ok = true;
  for (const auto& h : hosts) {
    if (h == self || !Utils::isUUID(h)) continue;
    std::string ip;
    if (QXCHostMgtIPGet(h, ip) != 0 || !Utils::isHostAlive(ip, 3, 1)) {
      // A host that is down runs no guests on these repositories.
      talvenor::Log(LOG_WARNING, "%s:%d Host [%s] not reachable, skip", "records.cc", __LINE__,
                    h.c_str());
      continue;
    }
    UlvoDRCore::Request rq;
    rq.setAPI("ULVO.QXC.Guest");
    rq.setVersion(1);
    rq.setMethod("repo_shutdown");
    rq.addParam("repo_list", list);
    // The member waits no longer than this host does before powering off.
    rq.addParam("timeout", static_cast<Json::Int64>(limit));
    rq.setTimeout(static_cast<int>(limit) + 30);
    Sender sender(h);
    if (sender.process(rq).isSuccess()) continue;
    const std::vector<std::string> users = RunningRepoUsers(repos, h);
    talvenor::Log(LOG_WARNING,
                  "%s:%d Host [%s] did not shut down its [%zu] guest(s) on this host's "
                  "repositories within [%ld] seconds, power them off",
                  "records.cc", __LINE__, h.c_str(), users.size(), limit);
    for (const auto& g : users) {
      UlvoDRCore::Request off;
      off.setAPI("ULVO.QXC.Guest");
      off.setVersion(1);
      off.setMethod("poweroff");
      off.addParam("guest_id", g);
      off.setTimeout(120);
      if (!Sender(h).process(off).isSuccess()) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to power off guest [%s] on host [%s]", "records.cc",
                      __LINE__, g.c_str(), h.c_str());
        ok = false;
      }
    }
  }
  return ok;
}

}  // namespace

namespace {

// Asks each guest instance running here (only those of guests assigned to
// other hosts with `remote_only`) to shut down by ACPI: `domains` gets the
// domains asked; a marker without a domain is recorded off at once. The
// number of guests left running on purpose (the "guest_keep_running"
// fault) is returned.
int AskGuestsToShutDown(const Json::Value& statuses, bool remote_only, const std::string& self,
                        std::vector<std::string>* domains) {
  int left = 0;
  for (const auto& id : statuses.getMemberNames()) {
    if (!Utils::isUUID(id) || statuses[id].asInt() != 1) continue;
    if (remote_only) {
      std::string host;
      if (vgConfHostGet(id, host) == 0 && host == self) continue;
    }
    // A guest the failpoint "guest_keep_running" names is neither asked
    // nor powered off (tests).
    if (Utils::FaultNames("guest_keep_running", id)) {
      ++left;
      continue;
    }
    if (!vgInstDefined(id)) {  // a marker only: no process to stop
      RecordGuestOff(id);
      continue;
    }
    talvenor::Log(LOG_INFO, "%s:%d Shutting down guest [%s]", "records.cc", __LINE__, id.c_str());
    if (VirshRun({"shutdown", id, "--mode", "acpi"}) != 0)
      talvenor::Log(LOG_WARNING, "%s:%d Failed to ask guest [%s] to shut down", "records.cc",
                    __LINE__, id.c_str());
    domains->push_back(id);
  }
  return left;
}

// Waits up to `limit` seconds for the domains to go off, asking again every
// 10 seconds (a guest still booting misses the first request); each one
// gone is recorded off. `domains` keeps those still running.
void WaitGuestsOff(long limit, std::vector<std::string>* domains) {
  for (long waited = 0; !domains->empty(); ++waited) {
    // A guest whose QEMU still runs is still on; the daemon is asked of
    // the others only.
    std::vector<std::string> still, ask;
    for (const auto& id : *domains) (vgInstQemuRuns(id) ? still : ask).push_back(id);
    const std::map<std::string, int> statuses = vgInstStatusOf(ask);
    for (const auto& id : ask) {
      const int st = statuses.at(id);
      if (st == 1 || st == -2) {
        still.push_back(id);
        continue;
      }
      talvenor::Log(LOG_INFO, "%s:%d Guest [%s] shut down", "records.cc", __LINE__, id.c_str());
      RecordGuestOff(id);
    }
    domains->swap(still);
    if (domains->empty() || waited >= limit) break;
    if (waited > 0 && waited % 10 == 0)
      for (const auto& id : *domains) VirshRun({"shutdown", id, "--mode", "acpi"});
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

// Powers off (destroys) the domains still running after `limit` seconds
// and records each one gone off: the number that would not go off.
int PowerOffGuests(long limit, const std::vector<std::string>& domains) {
  int left = 0;
  for (const auto& id : domains) {
    talvenor::Log(LOG_WARNING, "%s:%d Guest [%s] still running after [%ld] seconds, power off",
                  "records.cc", __LINE__, id.c_str(), limit);
    VirshRun({"destroy", id});
    int st = vgInstStatus(id);
    if (st == 1 || st == -2) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to power off guest [%s]", "records.cc", __LINE__,
                    id.c_str());
      ++left;
      continue;
    }
    RecordGuestOff(id);
  }
  return left;
}

}  // namespace

long GuestShutdownTimeout() {
  long t = std::strtol(HostSetting("guest_shutdown_timeout", "60").c_str(), nullptr, 10);
  return t > 0 ? t : 60;
}

int vgCtrlShutdownGuestAndRepo(bool remote_only) {
  if (int code = Utils::FaultCode("guest_shutdown"); code != 0) return code;
  std::string self = DB::DBLocalhostID();
  Json::Value statuses;
  if (vgInstStatusAll(statuses) != 0) return -EIO;
  std::vector<std::string> domains;
  int left = AskGuestsToShutDown(statuses, remote_only, self, &domains);
  const long limit = GuestShutdownTimeout();
  WaitGuestsOff(limit, &domains);
  left += PowerOffGuests(limit, domains);
  bool repos_ok = remote_only || ShutdownRepoUsers(self);
  if (left > 0) return -EBUSY;
  return repos_ok ? 0 : -EIO;
}

}  // namespace UlvoQXC
