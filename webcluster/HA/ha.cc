/*
 * Evacuates this host in a background task and reports how well the hosts of HA-protected guests
 * could take them over. PreCheck collects one guest or all of them, loads a single dashboard state
 * for their hosts, and lets Examine build each guest's answer from it. Examine gets migration
 * findings from CheckHost, which may send the same pre_check to another host. That nested request
 * carries "local_only", so the chain ends after one hop. The state must be given its targets,
 * committed and waited for before Examine reads it.
 */
#include "HA/ha.h"

#include <syslog.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qxc/store/dashboard.h"
#include "qxc/failover/ha.h"
#include "qxc/peer/sender.h"
#include "qxc/store/validators.h"
#include "talvenor/log.h"

namespace UlvoQXCWebAPI {
namespace {

constexpr const char* kSrc = "HA/ha";
namespace DB = UlvoQXC::DB;

// Repository host and HA hosts, without duplicates, ascending byte order.
std::vector<std::string> MergedHosts(const UlvoQXC::HAInfo& info) {
  // The set does both the sorting and the merging: HA hosts "c" and "a" with repository "a" give
  // "a", "c".
  std::set<std::string> hosts(info.ha_hosts.begin(), info.ha_hosts.end());
  if (!info.repo_host.empty()) hosts.insert(info.repo_host);
  return {hosts.begin(), hosts.end()};
}

// The migration findings of `host` for the guest. Another live host is
// asked (its capacity is its own) through its pre_check of this guest alone,
// checking only itself; when it cannot answer, the local check decides.
int CheckHost(const std::string& guest, const std::string& host, const DB::DashState& state,
              bool local_only, std::vector<int>& codes) {
  codes.clear();
  // This host needs no request to itself, and a host that is not alive is not asked, so neither
  // costs a wait for a reply.
  if (!local_only && host != DB::DBLocalhostID() && state.Alive(host)) {
    UlvoDRCore::Request rq;
    rq.setAPI("ULVO.QXC.HA");
    rq.setVersion(1);
    rq.setMethod("pre_check");
    rq.addParam("guestid", guest);
    rq.addParam("local_only", true);
    rq.setTimeout(15);
    UlvoQXC::Sender sender(host);
    UlvoDRCore::Response r = sender.process(rq);
    const Json::Value data = r.getDataField(guest);
    if (r.isSuccess() && data["hosts"].isArray()) {
      for (const auto& e : data["hosts"]) {
        // The reply lists the other hosts of the group too, but only the asked host's verdict on
        // itself counts.
        if (e["host_id"] != host) continue;
        const Json::Value& found = e["ha_warn_host_not_compatible"];
        // The field has three forms, written by Examine on the other side: an array of codes,
        // absent when nothing was found, or the number 0 when the check failed. The last one
        // leaves the loop and falls through to the local check.
        if (found.isArray()) {
          for (const auto& c : found) {
            if (c.isInt()) codes.push_back(c.asInt());
          }
          return 0;
        }
        if (found.isNull()) return 0;  // no findings
        break;                         // its own check could not run
      }
    }
    // Also reached when the request succeeded but held no usable entry; the logged code is then 0.
    talvenor::Log(LOG_WARNING, "%s:%d Host [%s] did not check guest [%s]: %d", kSrc, __LINE__,
                  host.c_str(), guest.c_str(), r.isSuccess() ? 0 : r.getErrCode());
  }
  return UlvoQXC::vgCheckMigration(guest, host, codes);
}

// The answer object of one guest.
Json::Value Examine(const UlvoQXC::HAInfo& info, const DB::DashState& state, bool local_only) {
  const std::vector<std::string> hosts = MergedHosts(info);
  Json::Value entry(Json::objectValue);
  Json::Value list(Json::arrayValue);
  // Maps a host id to its index in the list, because append stores a copy and later findings must
  // be written into the list itself.
  std::map<std::string, Json::ArrayIndex> pos;
  for (const auto& h : hosts) {
    Json::Value roles(Json::arrayValue);
    // Running wins over recovery, while the repository role is added to either. A host that runs
    // the guest and holds the repository gets both; one that is only the repository gets just
    // "repo_host".
    if (h == info.running_host) {
      roles.append("running_host");
    } else if (std::find(info.ha_hosts.begin(), info.ha_hosts.end(), h) != info.ha_hosts.end()) {
      roles.append("recovery_host");
    }
    if (h == info.repo_host) roles.append("repo_host");
    Json::Value e(Json::objectValue);
    e["ha_host_role"] = roles;
    e["host_id"] = h;
    pos[h] = list.size();
    list.append(e);
  }

  std::string group_state;
  // An unreadable group state is handled like a paused group: the hosts are returned with their
  // roles only.
  if (UlvoQXC::haStateGet(info.ha_group_id, group_state) != 0 ||
      group_state == UlvoQXC::State::HAGroup::pause) {
    entry["hosts"] = list;
    return entry;
  }
  // The running host and a host that is only the repository get no migration check.
  for (const auto& h : info.ha_hosts) {
    if (h == info.running_host) continue;
    std::vector<int> codes;
    Json::Value& e = list[pos[h]];
    if (CheckHost(info.guest_id, h, state, local_only, codes) != 0) {
      talvenor::Log(LOG_DEBUG, "%s:%d Failed to migrate check by HA, guest: %s, curHost: %s, dstHost: %s",
                    kSrc, __LINE__, info.guest_id.c_str(), info.running_host.c_str(), h.c_str());
      // Marks a check that could not run, as distinct from an absent field, which means no
      // findings. CheckHost on an asking host relies on this difference.
      e["ha_warn_host_not_compatible"] = 0;
    } else if (!codes.empty()) {
      Json::Value a(Json::arrayValue);
      for (int c : codes) a.append(c);
      e["ha_warn_host_not_compatible"] = a;
    }
  }
  // Unlike the loop above, this one covers the running and repository hosts as well.
  for (const auto& h : hosts) {
    list[pos[h]]["ha_warn_host_rocky"] = DB::HostState::Get(state, h, info.excluded_hosts);
  }
  entry["hosts"] = list;
  return entry;
}

}  // namespace

void HAAPI::Evacuate(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  ULVO::APIPolling polling;
  polling.SetRequest(request);
  polling.SetGroupAttr("admin");
  polling.SetRemoveAttr(false);
  polling.SetPrefixAttr("QXCHA_evacuate");
  polling.Start(response, wrapperEvacuate, static_cast<void*>(nullptr));
}

void HAAPI::wrapperEvacuate(ULVO::APIRequest*, ULVO::APIResponse* response, void*) {
  // Interim result, set before the evacuation call and replaced by whichever answer follows it.
  response->SetSuccess(Json::Value("evacuating"));
  const int rc = UlvoQXC::haEvacuate();
  if (rc == -2) {
    response->SetError(1504, Json::Value());
  } else if (rc != 0) {
    response->SetError(1502, Json::Value());
  } else {
    response->SetSuccess(Json::Value("finish"));
  }
}

void HAAPI::PreCheck(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  const Json::Value param = request->GetParam("guestid");
  // A missing or malformed id is no error; it widens the check to each guest haList returns.
  const bool one = param.isString() && UlvoQXC::Utils::isUUID(param.asString());
  // Asked by another host's pre_check: no host is asked in turn.
  const Json::Value local_param = request->GetParam("local_only");
  // Only a real boolean counts: the text "true" is taken as false.
  const bool local_only = local_param.isBool() && local_param.asBool();
  Json::Value result(Json::objectValue);

  std::vector<UlvoQXC::HAInfo> list;
  if (one) {
    UlvoQXC::HAInfo info;
    info.guest_id = param.asString();
    const int rc = UlvoQXC::haGet(info);
    if (rc < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get hainfo for guest [%s]", kSrc, __LINE__,
                    info.guest_id.c_str());
      response->SetError(500, Json::Value());
      return;
    }
    // A positive code is not a failure; it answers success with an empty object.
    if (rc > 0) {
      response->SetSuccess(result);
      return;
    }
    list.push_back(std::move(info));
  } else if (UlvoQXC::haList(list) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get HAGroup list", kSrc, __LINE__);
    response->SetError(500, Json::Value());
    return;
  }

  // One state serves all listed guests, so the wait below happens once and not per guest.
  DB::DashState state;
  state.SetWebapiTimeout(2);
  for (const auto& info : list) {
    for (const auto& h : info.ha_hosts) state.AddTarget(DB::DashCate::Host, h);
    state.AddTarget(DB::DashCate::Host, info.repo_host);
  }
  if (state.Commit() != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get dashstate", kSrc, __LINE__);
    response->SetError(519, Json::Value());
    return;
  }
  state.WaitUntil(2);

  for (const auto& info : list) result[info.guest_id] = Examine(info, state, local_only);
  response->SetSuccess(result);
}

}  // namespace UlvoQXCWebAPI
