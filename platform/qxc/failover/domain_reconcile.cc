// The reconcile of a guest's domains on this host with its record
// (qxc/failover/domain_reconcile.h).
#include "qxc/failover/domain_reconcile.h"

#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <vector>

#include "qxc/export/disk_export.h"
#include "qxc/failover/guest_run_again.h"
#include "qxc/failover/guest_whereabouts.h"
#include "qxc/failover/liveness.h"
#include "qxc/guest/guest_generation.h"
#include "qxc/guest/guest_grants.h"
#include "qxc/guest/guest_proxy.h"
#include "qxc/resources/reservation.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/services/instance.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/log.h"

namespace UlvoQXC {
namespace {

namespace K = DB::_k;

constexpr const char* kFile = "domain_reconcile.cc";
// The record's member naming a live move's destination, and its state.
constexpr const char* kDestMember = "migrate_dest";
constexpr int kStateOff = 0;
constexpr int kStateRunning = 1;
constexpr int kStateMigrating = 6;

// Domains found active here while they are not their guest's current
// instance: guest id -> when first found. One that still is not a moment
// later (a live migration here moves the record just after the guest
// resumes) is destroyed.
std::map<std::string, std::chrono::steady_clock::time_point> g_stale;
constexpr auto kStaleConfirm = std::chrono::seconds(2);

// Guests whose open move this host could not settle yet, with the reason
// last logged (each reason is logged once).
std::map<std::string, std::string> g_waiting;

void LogWaiting(const std::string& id, const std::string& why) {
  auto& last = g_waiting[id];
  if (last == why) return;
  last = why;
  talvenor::Log(LOG_WARNING, "%s:%d Guest [%s]: its open move waits: %s", kFile, __LINE__,
                id.c_str(), why.c_str());
}

std::string GuestName(const Json::Value& o, const std::string& id) {
  return o[K::name].isString() && !o[K::name].asString().empty() ? o[K::name].asString() : id;
}

int StateOf(const Json::Value& o) { return o[K::state].isInt() ? o[K::state].asInt() : kStateOff; }

std::vector<std::string> DisksOf(const Json::Value& o) {
  std::vector<std::string> disks;
  for (const auto& d : o["vdisks"])
    if (d.isString() && Utils::isUUID(d.asString())) disks.push_back(d.asString());
  return disks;
}

// Ends the open move of the record `seen` (host, state "migrating" and
// destination as read) with `end`, in one transaction that compares the
// record: 0 when written, 1 when the record changed meanwhile, negative on
// a store failure.
int EndMove(const std::string& id, const Json::Value& seen,
            const std::function<void(Json::Value&)>& end) {
  const std::string host = seen[K::host_id].asString();
  const std::string dest = seen[kDestMember].asString();
  return UpdateRecordObject(DB::DashCate::Guest, id, [&](Json::Value& o) {
    if (!o.isObject() || o[K::host_id].asString() != host || StateOf(o) != kStateMigrating ||
        o[kDestMember].asString() != dest)
      return 1;
    end(o);
    o.removeMember(kDestMember);
    return 0;
  });
}

// What this host prepared for a move of the guest here that never ended
// (its export proxy, its requests for the guest's exports, its room and
// its grants) goes; nothing when there is nothing.
void DropPrepared(const std::string& id, const Json::Value& o) {
  const std::vector<std::string> ledgers = GuestGrantLedgers();
  if (std::find(ledgers.begin(), ledgers.end(), id) == ledgers.end()) return;
  GuestProxyEnd(id);
  DiskExportRelease(DisksOf(o));
  Utils::ReservationManageFree(id, Utils::kResAppGuest);
  GuestGrantsRevoke(id);
  talvenor::Log(LOG_NOTICE,
                "%s:%d Guest [%s]: no move of it to this host is open and it does not run here: "
                "its export connection and what was prepared for it here are dropped",
                kFile, __LINE__, id.c_str());
}

// The destination's side: the guest's domain here runs, the record still
// names the move here and no handler is left (the caller holds the lock).
bool TakeOver(DomainProbe& probe, const std::string& id, const Json::Value& o) {
  const int running = probe.Running(id);
  if (running < 0) return false;
  if (running == 0) {
    // Paused: not resumed here (an incoming move that did not end, which
    // its daemon ends), or halted since.
    LogWaiting(id, "its domain here is not running");
    return false;
  }
  std::string gen;
  if (!probe.Generation(id, &gen)) return false;
  const std::string self = DB::DBLocalhostID();
  const std::string from = o[K::host_id].asString();
  const int rc = EndMove(id, o, [&](Json::Value& r) {
    r[K::host_id] = self;
    r[K::state] = kStateRunning;
    // The generation the running domain carries: the record's own, or the
    // one its source gave it before it died.
    if (!gen.empty()) r[kGuestGenMember] = gen;
  });
  if (rc == 1) return true;
  if (rc != 0) return false;
  g_waiting.erase(id);
  vgInstSet(id, true);
  // The record now keeps the exports this host reaches.
  DiskExportRelease(DisksOf(o));
  talvenor::Log(LOG_NOTICE,
                "%s:%d Guest [%s]: its live move from host [%s] ended here; its record names this "
                "host now",
                kFile, __LINE__, id.c_str(), from.c_str());
  ClusterLogAdd("SYSTEM", kClusterLogWarning,
                "The live migration of the virtual machine [%s] from the host [%s] was finished "
                "by the host [%s], which runs it.",
                GuestName(o, id).c_str(), Utils::HostNameOrId(from).c_str(),
                Utils::HostNameOrId(self).c_str());
  return true;
}

// The source's side: the record names this host and a move to `dest`
// that no handler finishes. The destination is asked.
bool SourceEnds(DomainProbe& probe, const std::string& id, const Json::Value& o, bool active) {
  const std::string dest = o[kDestMember].asString();
  GuestInstanceHere there;
  std::string why;
  if (GuestInstanceOnHost(id, dest, &there, &why) != 0) {
    LogWaiting(id, why);
    return false;
  }
  if (there.active && !there.running) {
    LogWaiting(id, "its domain on host [" + Utils::HostNameOrId(dest) + "] is not running");
    return false;
  }
  const std::string name = GuestName(o, id);
  if (there.running) {
    // The move ended there: whatever is left here is a leftover.
    if (active && !probe.DestroyActive(id)) return false;
    const int rc = EndMove(id, o, [&](Json::Value& r) {
      r[K::host_id] = dest;
      r[K::state] = kStateRunning;
      if (!there.generation.empty()) r[kGuestGenMember] = there.generation;
    });
    if (rc == 1) return true;
    if (rc != 0) return false;
    g_waiting.erase(id);
    vgInstSet(id, false);
    GuestGrantsRevoke(id);
    GuestProxyEnd(id);
    Utils::ReservationManageFree(id, Utils::kResAppGuest);
    talvenor::Log(LOG_NOTICE,
                  "%s:%d Guest [%s]: host [%s] runs it since its live move; its record names that "
                  "host now",
                  kFile, __LINE__, id.c_str(), dest.c_str());
    ClusterLogAdd("SYSTEM", kClusterLogWarning,
                  "The live migration of the virtual machine [%s] to the host [%s] was finished "
                  "after the host [%s] came back.",
                  name.c_str(), Utils::HostNameOrId(dest).c_str(),
                  Utils::HostNameOrId(DB::DBLocalhostID()).c_str());
    return true;
  }
  // It never ran there: the move is rolled back, running here when it
  // still runs here.
  const bool here = active;
  const int rc =
      EndMove(id, o, [&](Json::Value& r) { r[K::state] = here ? kStateRunning : kStateOff; });
  if (rc == 1) return true;
  if (rc != 0) return false;
  g_waiting.erase(id);
  if (!here) vgInstSet(id, false);
  talvenor::Log(LOG_NOTICE,
                "%s:%d Guest [%s]: its live move to host [%s] never ended there; "
                "rolled back (%s)",
                kFile, __LINE__, id.c_str(), dest.c_str(), here ? "it runs here" : "off");
  ClusterLogAdd("SYSTEM", kClusterLogWarning,
                "The live migration of the virtual machine [%s] to the host [%s] did not end "
                "there and was rolled back: the virtual machine is %s.",
                name.c_str(), Utils::HostNameOrId(dest).c_str(), here ? "running" : "off");
  return true;
}

}  // namespace

int GuestMoveOfLapsedSourceEnd(const std::string& id, const Json::Value& seen, std::string* why) {
  std::string unused;
  if (why == nullptr) why = &unused;
  const std::string source = seen[K::host_id].asString();
  const std::string dest = seen[kDestMember].asString();
  if (StateOf(seen) != kStateMigrating || source.empty() || dest.empty()) return 1;
  std::map<std::string, int64_t> leases;
  if (HostHeartbeatLeases(leases) != 0) {
    *why = "the heartbeat leases could not be read";
    return -EAGAIN;
  }
  if (leases.count(source)) return -EALREADY;
  GuestInstanceHere there;
  if (GuestInstanceOnHost(id, dest, &there, why) != 0) return -EAGAIN;
  if (there.active && !there.running) {
    *why = "its domain on host [" + Utils::HostNameOrId(dest) + "] is not running";
    return -EAGAIN;
  }
  const std::string name = GuestName(seen, id);
  if (there.running) {
    const int rc = EndMove(id, seen, [&](Json::Value& r) {
      r[K::host_id] = dest;
      r[K::state] = kStateRunning;
      if (!there.generation.empty()) r[kGuestGenMember] = there.generation;
    });
    if (rc != 0) return rc;
    talvenor::Log(LOG_NOTICE,
                  "%s:%d Guest [%s]: host [%s] runs it since its live move from the lapsed host "
                  "[%s]; its record names that host now",
                  kFile, __LINE__, id.c_str(), dest.c_str(), source.c_str());
    ClusterLogAdd("SYSTEM", kClusterLogWarning,
                  "The live migration of the virtual machine [%s] from the offline host [%s] was "
                  "finished: the host [%s] runs it.",
                  name.c_str(), Utils::HostNameOrId(source).c_str(),
                  Utils::HostNameOrId(dest).c_str());
    return 0;
  }
  // It never ran there, and its source is gone: off, to run again where
  // the source's guests are run again (HA recovery, or the source itself).
  const int rc = EndMove(id, seen, [&](Json::Value& r) {
    r[K::state] = kStateOff;
    r[kRunAgainMark] = GuestRunAgainMarkMake(
        source, r[kGuestGenMember].isString() ? r[kGuestGenMember].asString() : "",
        kRunAgainByMove);
  });
  if (rc != 0) return rc;
  talvenor::Log(LOG_NOTICE,
                "%s:%d Guest [%s]: its live move from the lapsed host [%s] never ended on host "
                "[%s]: off, to run again",
                kFile, __LINE__, id.c_str(), source.c_str(), dest.c_str());
  ClusterLogAdd("SYSTEM", kClusterLogWarning,
                "The live migration of the virtual machine [%s] from the offline host [%s] to the "
                "host [%s] did not end there and was rolled back: the virtual machine is off "
                "until it is started again.",
                name.c_str(), Utils::HostNameOrId(source).c_str(), Utils::HostNameOrId(dest).c_str());
  return 0;
}

bool SettleStaleDomain(DomainProbe& probe, const std::string& id, bool active) {
  if (!active) {
    g_stale.erase(id);
    return true;
  }
  const std::string self = DB::DBLocalhostID();
  if (self == DB::kErrorPath) return false;
  GuestInstanceRecord rec;
  const int rrc = GuestInstanceRecordGet(id, &rec);
  if (rrc != 0) {
    g_stale.erase(id);
    // No record: nothing of the cluster's to judge it by.
    return rrc == -ENOENT || rrc == -EINVAL;
  }
  std::string gen;
  if (!probe.Generation(id, &gen)) return false;
  if (GuestDomainJudge(rec, self, gen) != DomainVerdict::kStale) {
    g_stale.erase(id);
    return true;
  }
  const auto now = std::chrono::steady_clock::now();
  auto it = g_stale.find(id);
  if (it == g_stale.end()) {
    g_stale[id] = now;
    return false;
  }
  if (now - it->second < kStaleConfirm) return false;
  g_stale.erase(it);
  if (!probe.DestroyActive(id)) return false;
  vgInstSet(id, false);
  if (rec.host == self) {
    talvenor::Log(LOG_WARNING,
                  "%s:%d Guest [%s]: a domain of an earlier instance (generation [%s], the "
                  "record's [%s]) ran here: destroyed",
                  kFile, __LINE__, id.c_str(), gen.c_str(), rec.generation.c_str());
    return false;
  }
  talvenor::Log(LOG_WARNING, "%s:%d Guest [%s] of host [%s] ran here: destroyed", kFile, __LINE__,
                id.c_str(), rec.host.c_str());
  Json::Value conf;
  std::string name = id;
  if (DB::Dashboard(DB::DashCate::Guest, id).Get(conf, K::object) == 0 && conf.isObject())
    name = GuestName(conf, id);
  ClusterLogAdd("SYSTEM", kClusterLogWarning,
                "The virtual machine [%s] was stopped on the host [%s] because the host "
                "[%s] runs it.",
                name.c_str(), Utils::HostNameOrId(self).c_str(),
                Utils::HostNameOrId(rec.host).c_str());
  return false;
}

bool SettleOpenMove(DomainProbe& probe, const std::string& id, bool active) {
  const std::string self = DB::DBLocalhostID();
  if (self == DB::kErrorPath) return false;
  Json::Value o;
  const int rc = DB::Dashboard(DB::DashCate::Guest, id).Get(o, K::object);
  if (rc == 2) {
    g_waiting.erase(id);
    return true;
  }
  if (rc != 0 || !o.isObject()) return false;
  const std::string host = o[K::host_id].asString();
  const std::string dest = o[kDestMember].asString();
  const bool open = StateOf(o) == kStateMigrating && !dest.empty() && !host.empty();
  if (!open) {
    g_waiting.erase(id);
    if (!active && host != self) DropPrepared(id, o);
    return true;
  }
  if (dest == self && host != self) {
    if (active) return TakeOver(probe, id, o);
    // It never ran here, and no handler prepares it any more.
    DropPrepared(id, o);
    // Its source ends the move while it holds its lease (looked at again
    // until it did); once the source lapsed, this host does.
    std::string why;
    const int rc = GuestMoveOfLapsedSourceEnd(id, o, &why);
    if (rc == 0 || rc == 1) {
      g_waiting.erase(id);
      return true;
    }
    LogWaiting(id, rc == -EALREADY ? "its source ends it" : why);
    return false;
  }
  if (host == self && dest != self) return SourceEnds(probe, id, o, active);
  return true;
}

}  // namespace UlvoQXC
