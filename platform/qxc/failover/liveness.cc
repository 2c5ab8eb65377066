#include "qxc/services/agent_alive.h"
#include "qxc/failover/liveness.h"

#include <syslog.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "qxc/cluster/host_figures.h"
#include "qxc/cluster/store_leave.h"
#include "qxc/failover/recovery_election.h"
#include "qxc/resources/reservation.h"
#include "qxc/services/service.h"
#include "qxc/clusterlog/cluster_log.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/records.h"
#include "qxc/store/store_mirror.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/stop_signals.h"

namespace UlvoQXC {
namespace {

constexpr char kHeartbeatPrefix[] = "/talvenor/liveness/";

int64_t MonotonicSec() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

// Reads one raw store value with its revision; kEtcdNotFound when absent.
int ReadRaw(const EtcdClient& etcd, const std::string& key, EtcdKv* kv) {
  std::vector<EtcdKv> kvs;
  int rc = etcd.GetPrefix(key, &kvs);
  if (rc != kEtcdOk) return rc;
  for (const auto& k : kvs) {
    if (k.key == key) {
      *kv = k;
      return kEtcdOk;
    }
  }
  return kEtcdNotFound;
}

// The members whose heartbeat key exists, each with the key's value (it
// changes with every lease the member's watch is granted: each start of
// its watch), and the keys of the Host records: from the watched copy
// while it is in step, else from the store. False when the store could
// not be read.
bool MembersNow(const StoreMirror* mirror, std::map<std::string, std::string>* beats,
                std::vector<std::string>* ids) {
  beats->clear();
  const std::string prefix = kHeartbeatPrefix;
  std::shared_ptr<const StoreMirror::Kvs> copy = mirror ? mirror->Copy() : nullptr;
  if (!copy) {
    std::vector<EtcdKv> kvs;
    if (EtcdClient("", 3).GetPrefix(prefix, &kvs) != kEtcdOk) return false;
    for (const auto& kv : kvs)
      if (kv.key.size() > prefix.size()) (*beats)[kv.key.substr(prefix.size())] = kv.value;
    int rc = DB::DashCate::Host.List(*ids);
    return rc == 0 || rc == 2;
  }
  auto it = std::lower_bound(copy->begin(), copy->end(), std::make_pair(prefix, std::string()));
  for (; it != copy->end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
    if (it->first.size() > prefix.size()) (*beats)[it->first.substr(prefix.size())] = it->second;
  DB::ReadSnapshot view({DB::DashCate::Host}, copy);
  int rc = DB::DashCate::Host.List(*ids);
  return rc == 0 || rc == 2;
}

// Whether the election for the recovery of `lapsed` may be held by `self`:
// the copy shows it so, or there is no copy in step to tell.
bool HoldsElection(const StoreMirror* mirror, const std::string& lapsed, const std::string& self) {
  StoreMirror::Kvs held;
  const std::string key = RecovererKey(lapsed);
  if (!mirror || !mirror->Below(key, &held)) return true;
  for (const auto& kv : held)
    if (kv.first == key) return kv.second == self;
  return false;
}

// Whether the copy shows the election for the recovery of `lapsed` held by
// a member other than `self` (false when the copy is not in step).
bool ElectionHeldElsewhere(const StoreMirror* mirror, const std::string& lapsed,
                           const std::string& self) {
  StoreMirror::Kvs held;
  const std::string key = RecovererKey(lapsed);
  if (!mirror || !mirror->Below(key, &held)) return false;
  for (const auto& kv : held)
    if (kv.first == key) return kv.second != self;
  return false;
}

}  // namespace

std::string HostHeartbeatKey(const std::string& host_id) { return kHeartbeatPrefix + host_id; }

int HostHeartbeatList(std::set<std::string>& alive) {
  alive.clear();
  std::vector<EtcdKv> kvs;
  int rc = EtcdClient("", 3).GetPrefix(kHeartbeatPrefix, &kvs, true);
  if (rc != kEtcdOk) return -EIO;
  const size_t n = sizeof(kHeartbeatPrefix) - 1;
  for (const auto& kv : kvs) {
    if (kv.key.size() > n) alive.insert(kv.key.substr(n));
  }
  return 0;
}

int HostHeartbeatLeases(std::map<std::string, int64_t>& leases) {
  leases.clear();
  std::vector<EtcdKv> kvs;
  if (EtcdClient("", 3).GetPrefix(kHeartbeatPrefix, &kvs, true) != kEtcdOk) return -EIO;
  const size_t n = sizeof(kHeartbeatPrefix) - 1;
  for (const auto& kv : kvs)
    if (kv.key.size() > n) leases[kv.key.substr(n)] = kv.lease;
  return 0;
}

int HostStateTransit(const std::string& host_id, bool online) {
  DB::Dashboard rec(DB::DashCate::Host, host_id);
  const std::string key = rec.PathOf(DB::_k::state);
  if (key.empty()) return -EINVAL;
  if (rec.Exist(DB::_k::object) != 0) return -ENOENT;
  EtcdClient etcd("", 3);
  EtcdKv old;
  int rc = ReadRaw(etcd, key, &old);
  if (rc != kEtcdOk && rc != kEtcdNotFound) return -EIO;
  Json::Value now;
  std::string state;
  if (rc == kEtcdOk && talvenor::JsonParse(old.value, &now) && now.isString())
    state = now.asString();
  const bool offline_now = state == kHostStateInaccessible;
  if (state == kHostStateMaintenance) {
    // Stopped on purpose: no mark, no recovery. Running again only with a
    // heartbeat written after the maintenance mark: a watch started since
    // writes the key with its new lease, also over a key an earlier watch
    // left (a start within the lease's life, or a one-member store that
    // kept the lease across its own stop).
    if (!online) return 0;
    EtcdKv beat;
    if (ReadRaw(etcd, HostHeartbeatKey(host_id), &beat) != kEtcdOk ||
        beat.mod_revision <= old.mod_revision)
      return 0;
  } else if (online == !offline_now) {
    return 0;
  }
  Json::Value txn;
  Json::Value cmp;
  cmp["key"] = key;
  cmp["result"] = "EQUAL";
  if (rc == kEtcdOk) {
    cmp["target"] = "MOD";
    cmp["mod_revision"] = std::to_string(old.mod_revision);
  } else {
    cmp["target"] = "CREATE";
    cmp["create_revision"] = "0";
  }
  txn["compare"].append(cmp);
  // The heartbeat must still say what the caller saw: present to go online,
  // absent to go inaccessible.
  txn["compare"].append(online ? EtcdCompareKeyExists(HostHeartbeatKey(host_id))
                                : EtcdCompareKeyAbsent(HostHeartbeatKey(host_id)));
  // And the host must still be a member (a removed host gets no state).
  txn["compare"].append(EtcdCompareKeyExists(rec.PathOf(DB::_k::object)));
  Json::Value op;
  op["request_put"]["key"] = key;
  op["request_put"]["value"] =
      talvenor::JsonToString(Json::Value(online ? kHostStateRunning : kHostStateInaccessible));
  txn["success"].append(op);
  bool won = false;
  if (etcd.Txn(txn, &won) != kEtcdOk) return -EIO;
  DB::ReadSnapshot::DropAll();
  return won ? 1 : 0;
}

HostWatch::HostWatch(std::string host_id) : host_id_(std::move(host_id)) {}

HostWatch::~HostWatch() = default;

int HostWatch::Beat() {
  // The store counts the lease from when it gets the request: the stamp
  // takes the earlier moment it left.
  const int64_t sent = BootClockMs();
  EtcdClient etcd("", 3);
  // While this host stops, the lease it holds is kept but no key is
  // written anew: a key written after the maintenance mark ends the
  // maintenance, and only the host's next start may end it (a watch
  // started again, or one whose lease lapsed, beats afresh only then). A
  // watch that held its lease across the stop writes its key again once
  // the host started.
  const bool stopping = HostStopping();
  if (stopping) stopping_seen_ = true;
  const bool started_since = !stopping && stopping_seen_;
  if (lease_ != 0) {
    int rc = etcd.LeaseKeepAlive(lease_);
    if (rc == kEtcdOk) {
      BeatStampWrite(sent, lease_sec_);
      if (stopping) return 0;
      // A key removed by hand while the lease lives comes back. The copy
      // saves the read while it holds the key.
      const std::string key = HostHeartbeatKey(host_id_);
      StoreMirror::Kvs mine;
      if (!started_since) {
        if (mirror_ && mirror_->Below(key, &mine))
          for (const auto& kv : mine)
            if (kv.first == key) return 0;
        std::string v;
        if (etcd.Get(key, &v) == kEtcdOk) return 0;
      }
    } else if (rc != kEtcdNotFound) {
      return -EIO;
    } else {
      lease_ = 0;
    }
  }
  if (stopping) return 0;
  if (lease_ == 0) {
    const int life = LeaseTimesGet().lease_sec;
    int64_t granted = 0;
    if (etcd.LeaseGrant(life, &granted) != kEtcdOk) return -EIO;
    lease_ = granted;
    lease_sec_ = life;
  }
  Json::Value beat(Json::objectValue);
  beat["host_id"] = host_id_;
  beat["since"] = static_cast<Json::Int64>(time(nullptr));
  // The lease names this instance of the watch: the value differs from
  // any an earlier instance wrote, so every watcher reads this member's
  // state again (HostWatch::Scan).
  beat["lease"] = std::to_string(lease_.load());
  // And each write differs from the one before (a write after the host's
  // start, under the same lease, within the same second).
  beat["written_ms"] = static_cast<Json::Int64>(sent);
  if (etcd.Put(HostHeartbeatKey(host_id_), talvenor::JsonToString(beat), lease_) != kEtcdOk)
    return -EIO;
  stopping_seen_ = false;
  BeatStampWrite(sent, lease_sec_);
  return 0;
}

namespace {
HostOfflineHandler& OfflineHandler() {
  static HostOfflineHandler handler;
  return handler;
}
}  // namespace

void HostOfflineHandlerSet(HostOfflineHandler handler) { OfflineHandler() = std::move(handler); }

int HostWatch::Scan() {
  std::map<std::string, std::string> beats;
  std::vector<std::string> ids;
  if (!MembersNow(mirror_.get(), &beats, &ids)) return -EIO;
  const int64_t now = MonotonicSec();
  // Members listed no more: their first listing is forgotten.
  for (auto it = listed_at_.begin(); it != listed_at_.end();)
    it = std::find(ids.begin(), ids.end(), it->first) == ids.end() ? listed_at_.erase(it)
                                                                      : std::next(it);
  for (const auto& id : ids) {
    auto beat = beats.find(id);
    const bool up = beat != beats.end();
    if (up) seen_.insert(id);
    // A member never seen beating may still be starting its watch: one
    // just added to the cluster as well as every one at this watcher's start.
    const int64_t listed = listed_at_.emplace(id, now).first->second;
    if (!up && !seen_.count(id) && now - listed < kHostFirstBeatGraceSec) continue;
    // The key's absence means the lease ran out: the margin counts from
    // the first scan that saw it gone.
    if (up) {
      // Back: a recovery this watcher was elected for ends.
      if (lapsed_at_.erase(id) != 0 && HoldsElection(mirror_.get(), id, host_id_))
        RecovererResign(id, host_id_);
      recovered_at_.erase(id);
      std::lock_guard<std::mutex> lock(retry_mu_);
      retry_sec_.erase(id);
    } else {
      lapsed_at_.emplace(id, MonotonicSec());
    }
    // The record is read and written only when the heartbeat changed since
    // this watcher last settled it (every member scans every second): it
    // came, went, or was written anew (the member's watch started again,
    // maybe within its old lease's life: the end of a maintenance).
    const std::string seen = up ? beat->second : std::string();
    auto known = settled_.find(id);
    if (known != settled_.end() && known->second == std::make_pair(up, seen)) continue;
    int won = HostStateTransit(id, up);
    if (won >= 0) settled_[id] = {up, seen};
    if (won != 1) continue;
    const std::string name = Utils::HostNameOrId(id);
    if (up) {
      talvenor::Log(LOG_INFO, "%s:%d Host [%s] is back online", __FILE__, __LINE__, id.c_str());
      ClusterLogAdd("SYSTEM", kClusterLogInfo, "The host [%s] is back online.", name.c_str());
    } else {
      talvenor::Log(LOG_WARNING, "%s:%d Host [%s] lost its heartbeat", __FILE__, __LINE__,
                    id.c_str());
      ClusterLogAdd("SYSTEM", kClusterLogError,
                    "The host [%s] is offline because it stopped responding.", name.c_str());
    }
  }
  return 0;
}

std::vector<std::string> HostWatch::RecoveryDue(int margin_sec) {
  std::vector<std::string> due;
  const int64_t now = MonotonicSec();
  for (const auto& [id, since] : lapsed_at_) {
    if (id == host_id_ || now - since < margin_sec) continue;
    // Another member is elected and alive (the key goes with its lease):
    // this one stands by, and stands at once when the key goes.
    if (ElectionHeldElsewhere(mirror_.get(), id, host_id_)) continue;
    int wait = kHostRecoveryRetrySec;
    {
      std::lock_guard<std::mutex> lock(retry_mu_);
      auto w = retry_sec_.find(id);
      if (w != retry_sec_.end()) wait = w->second;
    }
    auto last = recovered_at_.find(id);
    if (last != recovered_at_.end() && now - last->second < wait) continue;
    recovered_at_[id] = now;
    due.push_back(id);
  }
  return due;
}

int HostWatch::RecoverOne(const std::string& id) {
  std::string holder;
  const int elected = RecovererElect(id, host_id_, lease_.load(), &holder);
  int result = 0;
  int wait = kHostRecoveryRetrySec;
  if (elected < 0) {
    talvenor::Log(LOG_WARNING, "%s:%d Election for the HA recovery of host [%s] not held (%d)",
                  __FILE__, __LINE__, id.c_str(), elected);
    result = -1;
  } else if (elected == 0) {
    result = 1;
    // With a copy in step the scans stand by while it shows the election
    // held, and stand again as soon as its key goes.
    if (mirror_ && mirror_->Synced()) wait = 0;
  } else {
    const HostOfflineHandler& offline = OfflineHandler();
    if (offline && offline(id) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d HA recovery of host [%s] incomplete", __FILE__, __LINE__,
                    id.c_str());
      result = -1;
    }
  }
  std::lock_guard<std::mutex> lock(retry_mu_);
  if (result == 0) {
    // Nothing left undone: the next try waits twice as long.
    auto w = retry_sec_.find(id);
    const int last = w == retry_sec_.end() ? kHostRecoveryRetrySec / 2 : w->second;
    wait = std::min(kHostRecoveryIdleSec, last * 2);
  }
  retry_sec_[id] = wait;
  return result;
}

int HostWatch::Recover(int margin_sec) {
  int result = 0;
  for (const auto& id : RecoveryDue(margin_sec))
    if (RecoverOne(id) < 0) result = -1;
  return result;
}

void HostWatch::FollowStore() {
  if (mirror_) return;
  mirror_ = std::make_unique<StoreMirror>(std::vector<std::string>{
      kHeartbeatPrefix, std::string(DB::kDashboardPrefix) + DB::DashCate::Host.name() + "/",
      kRecovererPrefix});
  mirror_->Start();
}

AgentLoop& HostWatchBeatLoop() {
  static AgentLoop loop{"heartbeat", 30000};
  return loop;
}

void HostWatch::Run(const std::atomic<bool>& stop) {
  FollowStore();
  // The heartbeat renews on its own: no scan, figure or recovery waits in
  // front of it.
  std::thread beat([&] {
    int64_t last_beat = -1000000;
    bool failing = false;
    while (!stop.load()) {
      AgentLoopBeat(HostWatchBeatLoop());
      const int64_t now = BootClockMs();
      if (now - last_beat >= kHostKeepAliveSec * 1000) {
        if (Beat() == 0) {
          last_beat = now;
          failing = false;
        } else {
          if (!failing)
            talvenor::Log(LOG_ERR, "%s:%d Heartbeat of host [%s] not kept", __FILE__, __LINE__,
                          host_id_.c_str());
          failing = true;
          last_beat = now - kHostKeepAliveSec * 1000 + kHostKeepAliveRetryMs;
        }
      }
      // Asleep until the next renewal is due (at most 100 ms late before:
      // on time now).
      const int64_t due = last_beat + kHostKeepAliveSec * 1000 - BootClockMs();
      talvenor::SleepUnlessStopped(stop,
                                   std::chrono::milliseconds(std::clamp<int64_t>(due, 1, 1000)));
    }
  });
  // Recoveries may wait minutes for guests to start: on a thread of their
  // own, one pass at a time, while the scans go on.
  std::atomic<bool> recovering{false};
  std::thread recovery;
  int64_t last_figures = -1000;
  while (!stop.load()) {
    const int64_t now = MonotonicSec();
    if (now - last_figures >= kHostFiguresRefreshSec) {
      {
        // The Host records from the watched copy while it is in step (the
        // write itself stays conditional on the store's record).
        const DB::ReadSnapshot held({DB::DashCate::Host}, mirror_->Copy());
        if (HostFiguresPublish() == 0) last_figures = now;
      }
      {
        // The other members' addresses, for a start after this host died
        // (qxc/cluster/store_leave.h).
        const DB::ReadSnapshot held({DB::DashCate::Host}, mirror_->Copy());
        StoreMemberHostsKeep();
      }
      // The cluster's lease and fence times, kept on this host (the next
      // lease granted takes them; the stamp says what the held one has).
      if (LeaseTimesFollowStore() == 1)
        talvenor::Log(LOG_NOTICE, "%s:%d Lease times of the cluster taken", __FILE__, __LINE__);
    }
    Scan();
    if (!recovering.load()) {
      std::vector<std::string> due = RecoveryDue(LeaseTimesGet().margin_sec);
      if (!due.empty()) {
        if (recovery.joinable()) recovery.join();
        recovering = true;
        recovery = std::thread([this, due, &recovering] {
          for (const auto& id : due) RecoverOne(id);
          recovering = false;
        });
      }
    }
    talvenor::SleepUnlessStopped(stop, std::chrono::seconds(1));
  }
  if (recovery.joinable()) recovery.join();
  beat.join();
}

void HostWatch::Release() {
  if (const int64_t held = lease_.exchange(0); held != 0) EtcdClient("", 3).LeaseRevoke(held);
}

}  // namespace UlvoQXC
