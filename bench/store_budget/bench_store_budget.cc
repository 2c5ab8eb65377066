// The store's budget at cluster scale: every host's agents talk to the
// cluster store on their own schedule, and this benchmark plays those store
// clients for `hosts` hosts (default 50) over a store holding `guests`
// guests (default 2,000; each with a Guest record and a disk in the
// repository of the next host, so every guest's disk is exported), on one
// real etcd member. Two modes, each on a fresh member; `before` is the
// baseline of every ratio printed:
//   before  the heartbeat key read after each renewal, the liveness scan
//           reading the heartbeat and Host keys every second, figures
//           rewritten at every collection, the history kept, and the disk
//           export loop reading the vDisk, Guest and Repository categories
//           every 0.5 s
//   after   the liveness scan and the export loop reading a copy a store
//           watch keeps (qxc/store/store_mirror.h, qxc/export/
//           export_wants.h; the loop woken by a change), figures written
//           when HostFiguresDue says so, the history compacted as the
//           member's periodic auto-compaction does (retention 10 minutes)
//           and the file defragmented at the end
//
//   ha      as `after`, with every guest in an HA group (groups of up to 20
//           guests of one host, that host and the next as the group's
//           hosts) and one member (the first) down for the idle span, its
//           guests already started on the next host; its ratios are to
//           `after`, the same cluster without HA guests
// In `after` and `ha` the idle span also plays each host's fencer (the HA
// list and the members, every kHostFenceRefreshSec and on a change, read
// from its copy of the Host, HAGroup, Guest and Repository records, from
// the store while the copy is out of step), the revocation list read by
// the export loop every 5 s (from the export loop's copy) and, in `ha`,
// the recovery of the member that stays down: each host stands for it on
// the election key (qxc/failover/recovery_election.h) once its copy does
// not show it held; the elected host runs haRecoverOfflineHost on the
// host watch's schedule (10 s, then twice the last wait up to
// kHostRecoveryIdleSec while nothing is left), in simulated seconds.
// Reads of a copy cost the store nothing; an HA list read from a copy that
// did not change since the last is skipped (same answer, no request).
//
// Phase 1, an idle cluster over a simulated span of `minutes` (default 60):
// per host, a lease renewal every kHostKeepAliveSec, the liveness scan
// every second, figures collected every kHostFiguresRefreshSec (one figure
// changes with probability 1/100). Simulated time runs as fast as the
// member answers; the host threads keep step minute by minute. The export
// loops run through phase 2 instead (their reads in `before` are too heavy
// to play for an hour): they write nothing while idle.
//
// Phase 2, power-ons over `window` real seconds (default 15): every host
// runs its export loop against the store (the loop's store side: which of
// its disks are wanted, by whom; the announcement written; no storage
// daemon is started), and every 0.5 s a power-on writes a want for the
// disk of a guest on another host and polls (every 0.2 s, as a powering-on
// host does) until the repository host announces the export for it.
//
// Printed (a `name: value` line each, ratios after/before last): store
// requests per second (counted by the member: every gRPC call and stream
// it started), bytes it sent to clients per second, bytes written per
// simulated hour, the database file after the idle hour (and, after,
// compacted and defragmented), and the time from the want to the
// announcement (as written by the loop, and as seen by the polling host);
// for `ha` also the requests per simulated second of each tenth of the idle
// span (flatness: the largest over the smallest).
//
// Runs as root (the member's root folder); one member on free loopback
// ports. bench/run store_budget [hosts [guests [minutes [window [nobefore]]]]]
// ("nobefore" leaves the baseline out: `after` and `ha` only).
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qxc/cluster/host_figures.h"
#include "qxc/failover/ha.h"
#include "qxc/failover/liveness.h"
#include "qxc/failover/recovery_election.h"
#include "qxc/export/export_wants.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/store_mirror.h"
#include "talvenor/json_util.h"
#include "testing/etcd_fixture.h"

namespace {

using UlvoQXC::EtcdClient;
using UlvoQXC::kEtcdOk;
namespace DB = UlvoQXC::DB;
using Clock = std::chrono::steady_clock;

constexpr int kRetentionSec = 600;
constexpr int kLeaseSec = 10;
// The fencer's reading of the HA guests, the export loop's of the
// revocation list (seconds).
constexpr int kHostFenceRefreshSec = 5;
constexpr int kCrlReadSec = 5;
constexpr int kHaGroupSize = 20;
constexpr int kSpanParts = 10;

enum class Mode { kBefore, kAfter, kHa };

std::string Id(const char* head, int i) {
  char buf[40];
  std::snprintf(buf, sizeof(buf), "%s-0000-4000-8000-%012d", head, i);
  return buf;
}
std::string HostId(int i) { return Id("aaaaaaaa", i); }
std::string GuestId(int i) { return Id("bbbbbbbb", i); }
std::string DiskId(int i) { return Id("dddddddd", i); }
std::string RepoId(int i) { return Id("eeeeeeee", i); }
std::string GroupId(int i) { return Id("cccccccc", i); }

struct Figures {
  double idle_requests_per_sim_s = 0;
  long long written = 0;
  long long db_bytes = 0;
  long long db_defrag_bytes = -1;
  double idle_real_s = 0;
  double export_requests_per_s = 0;
  double export_sent_bytes_per_s = 0;
  std::vector<double> announced_ms, seen_ms;
  int power_ons_requested = 0;
  std::vector<double> part_requests_per_sim_s;  // each tenth of the idle span
  long long recoveries = 0;
  bool ok = true;
};

// The member's counters: calls and streams started, bytes sent to clients.
struct Counters {
  double started = 0, sent = 0;
};

size_t Collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

Counters ReadCounters(const std::string& endpoint) {
  Counters c;
  CURL* curl = curl_easy_init();
  if (!curl) return c;
  std::string body;
  const std::string url = endpoint + "/metrics";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t sp = line.rfind(' ');
    if (sp == std::string::npos) continue;
    const double v = std::atof(line.c_str() + sp + 1);
    if (line.rfind("grpc_server_started_total{", 0) == 0) c.started += v;
    if (line.rfind("etcd_network_client_grpc_sent_bytes_total ", 0) == 0) c.sent = v;
  }
  return c;
}

// An idle cluster's records: Host records with their state, a repository
// per host, Guest records of a typical size, each guest's disk in the
// repository of the host after its own.
bool Populate(Mode mode, int hosts, int guests) {
  Json::Value cc;
  if (DB::Dashboard(DB::DashCate::ClusterController, DB::kSkipPath)
          .Set("-----BEGIN X509 CRL-----\n" + std::string(900, 'c') + "\n-----END X509 CRL-----\n",
               "ca_crl") != 0)
    return false;
  for (int h = 0; h < hosts; ++h) {
    Json::Value o;
    o["host_id"] = HostId(h);
    o["hostname"] = "host-" + std::to_string(h);
    o["ip"] = "10.0.0." + std::to_string(h % 250 + 1);
    o["ram_size"] = 64 * 1024 * 1024;
    DB::Dashboard rec(DB::DashCate::Host, HostId(h));
    if (rec.Set(o, DB::_k::object) != 0 || rec.Set("running", DB::_k::state) != 0) return false;
    Json::Value r;
    r["host_id"] = HostId(h);
    r["name"] = "repo-" + std::to_string(h);
    r["location_volume"] = "/volume1";
    if (DB::Dashboard(DB::DashCate::Repository, RepoId(h)).Set(r, DB::_k::object) != 0)
      return false;
  }
  for (int g = 0; g < guests; ++g) {
    Json::Value o;
    o["guest_id"] = GuestId(g);
    o["name"] = "guest-" + std::to_string(g);
    // The member down has had its guests started on the next host.
    const int on = mode == Mode::kHa && g % hosts == 0 ? 1 : g % hosts;
    o["host_id"] = HostId(on);
    o["repository_id"] = RepoId((g + 1) % hosts);
    o["state"] = 1;
    o["vcpu_num"] = 2;
    o["ram_size"] = 4096;
    o["description"] = std::string(600, 'd');
    Json::Value d;
    d["guest_id"] = GuestId(g);
    d["repository_id"] = RepoId((g + 1) % hosts);
    d["size"] = static_cast<Json::Int64>(20LL << 30);
    d["format"] = "qcow2";
    if (DB::Dashboard(DB::DashCate::Guest, GuestId(g)).Set(o, DB::_k::object) != 0 ||
        DB::Dashboard(DB::DashCate::vDisk, DiskId(g)).Set(d, DB::_k::object) != 0)
      return false;
  }
  if (mode != Mode::kHa) return true;
  // HA groups: the guests of each host by twenties, that host and the next.
  int group = 0;
  for (int h = 0; h < hosts; ++h) {
    Json::Value members(Json::arrayValue);
    auto flush = [&] {
      if (members.empty()) return true;
      Json::Value o;
      o["hosts"].append(HostId(h));
      o["hosts"].append(HostId((h + 1) % hosts));
      o["guests"] = members;
      o["priority"] = 0;
      members = Json::Value(Json::arrayValue);
      return DB::Dashboard(DB::DashCate::HAGroup, GroupId(group++)).Set(o, DB::_k::object) == 0;
    };
    for (int g = h; g < guests; g += hosts) {
      members.append(GuestId(g));
      if (static_cast<int>(members.size()) == kHaGroupSize && !flush()) return false;
    }
    if (!flush()) return false;
  }
  return true;
}

const std::vector<DB::DashCate>& FenceCategories() {
  static const std::vector<DB::DashCate> cats = {DB::DashCate::Host, DB::DashCate::HAGroup,
                                                 DB::DashCate::Guest, DB::DashCate::Repository};
  return cats;
}

std::vector<std::string> Prefixes(const std::vector<DB::DashCate>& cats) {
  std::vector<std::string> out;
  for (const auto& c : cats) out.push_back(std::string(DB::kDashboardPrefix) + c.name() + "/");
  return out;
}

// One host's fencer, store side: the members and the HA guests, from the
// copy while it is in step (skipped while it did not change), else from
// the store, one read per category.
bool FenceRefresh(const UlvoQXC::StoreMirror& copy, uint64_t* seen) {
  std::shared_ptr<const UlvoQXC::StoreMirror::Kvs> held = copy.Copy();
  if (held) {
    const uint64_t g = copy.Generation();
    if (g == *seen) return true;
    *seen = g;
  }
  const DB::ReadSnapshot view = held ? DB::ReadSnapshot(FenceCategories(), std::move(held))
                                     : DB::ReadSnapshot(FenceCategories());
  std::vector<std::string> members;
  const int listed = DB::DashCate::Host.List(members);
  std::vector<UlvoQXC::HAInfo> list;
  return (listed == 0 || listed == 2) && UlvoQXC::haList(list) == 0;
}

Json::Value HostFigures(int changes, long long now) {
  Json::Value f;
  f["free_cpu_core"] = 16 - changes % 8;
  f["free_cpu_pin"] = 15;
  f["free_ram_mib"] = 60000 - (changes % 8) * 1024;
  f["reserved_mem_mib"] = (changes % 8) * 1024;
  f["ram_size_kib"] = 64 * 1024 * 1024;
  f["version"] = "5.2.0";
  f["package_version"] = "1.0.0";
  f["vernum"] = 52000;
  f["critnum"] = 1;
  f["time"] = static_cast<Json::Int64>(now);
  return f;
}

// Phase 1: the idle span.
void Idle(Mode mode, int hosts, int minutes, const std::string& endpoint, Figures* out) {
  const bool after = mode != Mode::kBefore;
  const bool ha = mode == Mode::kHa;
  std::atomic<long long> written{0};
  std::atomic<long long> recoveries{0};
  std::atomic<bool> failed{false};
  long long mark_revision = 0;
  int minute = 0;
  const int part_minutes = std::max(1, minutes / kSpanParts);
  Counters part_start;
  auto on_minute = [&]() noexcept {
    ++minute;
    if (minute % part_minutes == 0) {
      const Counters now = ReadCounters(endpoint);
      out->part_requests_per_sim_s.push_back((now.started - part_start.started) /
                                             (part_minutes * 60.0));
      part_start = now;
    }
    if (!after || minute * 60 % kRetentionSec != 0) return;
    EtcdClient etcd;
    int64_t rev = 0;
    if (etcd.Status(nullptr, nullptr, &rev) != kEtcdOk) return;
    if (mark_revision > 0) etcd.Compact(mark_revision);
    mark_revision = rev;
  };
  std::barrier step(hosts, on_minute);
  const Counters c0 = ReadCounters(endpoint);
  part_start = c0;
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  const std::string down = HostId(0);
  const std::string liveness_prefix = "/talvenor/liveness/";
  const std::string host_prefix = std::string(DB::kDashboardPrefix) + "Host/";
  for (int h = 0; h < hosts; ++h) {
    threads.emplace_back([&, h] {
      EtcdClient etcd("", 10);
      std::mt19937 rng(h + 1);
      const std::string id = HostId(h);
      const std::string beat_key = UlvoQXC::HostHeartbeatKey(id);
      const std::string figures_key =
          DB::Dashboard(DB::DashCate::Host, id).PathOf(UlvoQXC::kHostFiguresPart);
      // The member down: no agent of it talks to the store.
      if (ha && h == 0) {
        for (int m = 0; m < minutes; ++m) step.arrive_and_wait();
        return;
      }
      std::unique_ptr<UlvoQXC::StoreMirror> copy, fence;
      std::unique_ptr<UlvoQXC::ExportWants> wants;
      if (after) {
        copy = std::make_unique<UlvoQXC::StoreMirror>(
            std::vector<std::string>{liveness_prefix, host_prefix, UlvoQXC::kRecovererPrefix});
        fence = std::make_unique<UlvoQXC::StoreMirror>(Prefixes(FenceCategories()));
        wants = std::make_unique<UlvoQXC::ExportWants>();
        copy->Start();
        fence->Start();
        wants->Start();
        if (!copy->WaitSynced(60000) || !fence->WaitSynced(60000) ||
            !wants->mirror().WaitSynced(60000))
          failed = true;
      }
      uint64_t fence_seen = 0;
      long long next_recovery = -1;  // simulated second of this host's next try
      int recovery_wait = UlvoQXC::kHostRecoveryRetrySec / 2;
      int64_t lease = 0;
      int changes = 0;
      long long bytes = 0;
      auto put = [&](const std::string& k, const std::string& v, int64_t l = 0) {
        bytes += static_cast<long long>(k.size() + v.size());
        if (etcd.Put(k, v, l) != kEtcdOk) failed = true;
      };
      if (etcd.LeaseGrant(kLeaseSec, &lease) != kEtcdOk) failed = true;
      put(beat_key, "{\"host_id\":\"" + id + "\"}", lease);
      for (long long s = 0; s < minutes * 60LL; ++s) {
        const long long now = 1700000000LL + s;
        if (s % UlvoQXC::kHostKeepAliveSec == 0) {
          if (etcd.LeaseKeepAlive(lease) != kEtcdOk) failed = true;
          // The key removed by hand comes back: read it, or find it in
          // the copy.
          UlvoQXC::StoreMirror::Kvs mine;
          std::string v;
          if (!(copy && copy->Below(beat_key, &mine) && !mine.empty()) &&
              etcd.Get(beat_key, &v) != kEtcdOk)
            failed = true;
        }
        std::vector<UlvoQXC::EtcdKv> kvs;
        UlvoQXC::StoreMirror::Kvs held;
        if (copy && copy->Synced()) {
          copy->Below(liveness_prefix, &held);
          copy->Below(host_prefix, &held);
        } else if (etcd.GetPrefix(liveness_prefix, &kvs, true) != kEtcdOk ||
                   etcd.GetPrefix(host_prefix, &kvs, true) != kEtcdOk) {
          failed = true;
        }
        if (after && s % kHostFenceRefreshSec == h % kHostFenceRefreshSec &&
            !FenceRefresh(*fence, &fence_seen))
          failed = true;
        if (after && s % kCrlReadSec == h % kCrlReadSec) {
          const DB::ReadSnapshot view = wants->View();
          std::string crl;
          if (DB::Dashboard(DB::DashCate::ClusterController, DB::kSkipPath).Get(crl, "ca_crl") != 0)
            failed = true;
        }
        // The recovery of the member down, past the fence margin: stood
        // for unless the copy shows another host elected.
        if (ha && s >= kLeaseSec + 5) {
          UlvoQXC::StoreMirror::Kvs elected;
          const std::string key = UlvoQXC::RecovererKey(down);
          const bool elsewhere = copy->Below(key, &elected) && !elected.empty() &&
                                 elected.front().second != id;
          if (!elsewhere && s >= next_recovery) {
            const int won = UlvoQXC::RecovererElect(down, id, lease);
            if (won == 1) {
              ++recoveries;
              if (UlvoQXC::haRecoverOfflineHost(down) == 0) {
                recovery_wait = std::min(UlvoQXC::kHostRecoveryIdleSec, recovery_wait * 2);
              } else {
                failed = true;
                recovery_wait = UlvoQXC::kHostRecoveryRetrySec;
              }
              next_recovery = s + recovery_wait;
            } else {
              // Lost: the copy shows the winner from now on.
              next_recovery = copy->Synced() ? s + 1 : s + UlvoQXC::kHostRecoveryRetrySec;
            }
          }
        }
        if (s % UlvoQXC::kHostFiguresRefreshSec == 0) {
          if (rng() % 100 == 0) ++changes;
          const Json::Value f = HostFigures(changes, now);
          if (!after) {
            put(figures_key, talvenor::JsonToString(f));
          } else {
            std::string stored;
            const int rc = etcd.Get(figures_key, &stored);
            if (rc != kEtcdOk || UlvoQXC::HostFiguresDue(stored, f))
              put(figures_key, talvenor::JsonToString(f));
          }
        }
        if (s % 60 == 59) step.arrive_and_wait();
      }
      written += bytes;
      if (copy) copy->Stop();
      if (fence) fence->Stop();
      if (wants) wants->Stop();
    });
  }
  for (auto& t : threads) t.join();
  out->idle_real_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const Counters c1 = ReadCounters(endpoint);
  out->idle_requests_per_sim_s = (c1.started - c0.started) / (minutes * 60.0);
  out->written = written;
  out->recoveries = recoveries;
  if (failed) out->ok = false;
  EtcdClient etcd;
  int64_t size = 0;
  if (etcd.Status(&size, nullptr) == kEtcdOk) out->db_bytes = size;
  if (after) {
    if (mark_revision > 0) etcd.Compact(mark_revision);
    if (EtcdClient("", 300).Defragment() == kEtcdOk && etcd.Status(&size, nullptr) == kEtcdOk)
      out->db_defrag_bytes = size;
  }
}

// One host's export loop, its store side: the disks of its repository that
// another host asked for get an announcement naming that host; one no
// longer asked for loses it.
struct ExportLoop {
  std::string self, repo;
  std::map<std::string, Json::Value> announced;
  std::function<void(const std::string& disk)> on_announce;

  void Step() {
    std::vector<std::string> ids;
    if (int l = DB::DashCate::vDisk.List(ids); l != 0 && l != 2) return;
    std::map<std::string, std::string> repo_host;
    for (const auto& id : ids) {
      Json::Value d;
      if (DB::Dashboard(DB::DashCate::vDisk, id).Get(d, DB::_k::object) != 0) continue;
      const std::string r = d[DB::_k::repository_id].asString();
      auto it = repo_host.find(r);
      if (it == repo_host.end()) {
        Json::Value ro;
        DB::Dashboard(DB::DashCate::Repository, r).Get(ro, DB::_k::object);
        it = repo_host.emplace(r, ro[DB::_k::host_id].asString()).first;
      }
      if (it->second != self) continue;
      Json::Value g, want;
      DB::Dashboard(DB::DashCate::Guest, d[DB::_k::guest_id].asString()).Get(g, DB::_k::object);
      const bool asked =
          DB::Dashboard(DB::DashCate::vDisk, id).Get(want, "export_want") == 0 && want.isObject();
      auto have = announced.find(id);
      if (!asked) {
        if (have != announced.end()) {
          DB::Dashboard(DB::DashCate::vDisk, id).RmDirForce("export_ready");
          announced.erase(have);
        }
        continue;
      }
      Json::Value a;
      a["host"] = self;
      a["addr"] = "10.0.0.1";
      a["port"] = 10809;
      a["clients"].append(want["host"]);
      a["for"] = want["time"];
      if (have != announced.end() && have->second == a) continue;
      if (DB::Dashboard(DB::DashCate::vDisk, id).Set(a, "export_ready") == 0) {
        announced[id] = a;
        on_announce(id);
      }
    }
  }
};

// Phase 2: power-ons while every host's export loop runs.
void PowerOns(Mode mode, int hosts, int guests, int window_s, const std::string& endpoint,
              Figures* out) {
  const bool after = mode != Mode::kBefore;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<std::string, Clock::time_point> announced_at;  // disk -> when
  std::atomic<int> synced{0};
  std::vector<std::thread> loops;
  for (int h = 0; h < hosts; ++h) {
    loops.emplace_back([&, h] {
      ExportLoop loop{HostId(h), RepoId(h), {}, [&](const std::string& disk) {
                        std::lock_guard<std::mutex> lock(mu);
                        announced_at[disk] = Clock::now();
                      }};
      if (!after) {
        ++synced;
        while (!stop) {
          const auto t = Clock::now();
          {
            DB::ReadSnapshot view(
                {DB::DashCate::vDisk, DB::DashCate::Guest, DB::DashCate::Repository});
            loop.Step();
          }
          std::this_thread::sleep_until(t + std::chrono::milliseconds(500));
        }
        return;
      }
      UlvoQXC::ExportWants wants;
      wants.Start();
      if (wants.mirror().WaitSynced(120000)) ++synced;
      while (!stop) {
        {
          const DB::ReadSnapshot held = wants.View();
          DB::ReadSnapshot view({DB::DashCate::vDisk, DB::DashCate::Guest, DB::DashCate::Repository});
          loop.Step();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (int i = 0; i < 4 && !stop && !wants.Wait(100); ++i) {
        }
      }
      wants.Stop();
    });
  }
  while (synced < hosts) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The loops have started: the counting window begins.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Counters c0 = ReadCounters(endpoint);
  const auto t0 = Clock::now();
  std::vector<std::thread> requests;
  std::mt19937 rng(7);
  for (int n = 0; Clock::now() - t0 < std::chrono::seconds(window_s); ++n) {
    const int g = static_cast<int>(rng() % guests);
    const std::string requester = HostId((g + 2) % hosts);  // not the repository's host
    requests.emplace_back([&, g, n, requester] {
      const std::string disk = DiskId(g);
      Json::Value want;
      want["host"] = requester;
      want["guest"] = GuestId(g);
      want["time"] = n;
      const auto start = Clock::now();
      if (DB::Dashboard(DB::DashCate::vDisk, disk).Set(want, "export_want") != 0) return;
      for (int i = 0; i < 300; ++i) {
        Json::Value ready;
        if (DB::Dashboard(DB::DashCate::vDisk, disk).Get(ready, "export_ready") == 0 &&
            ready["for"] == Json::Value(n)) {
          const auto seen = Clock::now();
          std::lock_guard<std::mutex> lock(mu);
          out->seen_ms.push_back(std::chrono::duration<double, std::milli>(seen - start).count());
          out->announced_ms.push_back(
              std::chrono::duration<double, std::milli>(announced_at[disk] - start).count());
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      // The guest runs: the want is withdrawn.
      DB::Dashboard(DB::DashCate::vDisk, disk).RmDirForce("export_want");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  for (auto& t : requests) t.join();
  const double span = std::chrono::duration<double>(Clock::now() - t0).count();
  const Counters c1 = ReadCounters(endpoint);
  stop = true;
  for (auto& t : loops) t.join();
  out->export_requests_per_s = (c1.started - c0.started) / span;
  out->export_sent_bytes_per_s = (c1.sent - c0.sent) / span;
  out->power_ons_requested = static_cast<int>(requests.size());
  // The baseline may leave power-ons unanswered (it is printed); the
  // current way must answer every one.
  if (after && out->seen_ms.size() != requests.size()) out->ok = false;
}

Figures Run(Mode mode, int hosts, int guests, int minutes, int window_s) {
  Figures out;
  UlvoQXC::Testing::EtcdFixture member;
  if (!member.Start() || !Populate(mode, hosts, guests)) {
    std::fprintf(stderr, "store_budget: the member did not start or take the records\n");
    out.ok = false;
    return out;
  }
  PowerOns(mode, hosts, guests, window_s, member.client_url(), &out);
  Idle(mode, hosts, minutes, member.client_url(), &out);
  return out;
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double Max(const std::vector<double>& v) {
  return v.empty() ? -1 : *std::max_element(v.begin(), v.end());
}

void Print(const char* mode, const Figures& f, int minutes) {
  std::printf("%s.idle_requests_per_sim_s: %.1f\n", mode, f.idle_requests_per_sim_s);
  std::printf("%s.export_requests_per_s: %.1f\n", mode, f.export_requests_per_s);
  std::printf("%s.requests_per_s: %.1f\n", mode,
              f.idle_requests_per_sim_s + f.export_requests_per_s);
  std::printf("%s.export_sent_mb_per_s: %.2f\n", mode, f.export_sent_bytes_per_s / 1e6);
  std::printf("%s.bytes_written_per_hour: %lld\n", mode, f.written * 60 / minutes);
  std::printf("%s.db_bytes_after_idle: %lld\n", mode, f.db_bytes);
  if (f.db_defrag_bytes >= 0)
    std::printf("%s.db_bytes_after_idle_defragmented: %lld\n", mode, f.db_defrag_bytes);
  std::printf("%s.power_on_to_announced_ms_median: %.0f\n", mode, Median(f.announced_ms));
  std::printf("%s.power_on_to_announced_ms_max: %.0f\n", mode, Max(f.announced_ms));
  std::printf("%s.power_on_to_ready_seen_ms_median: %.0f\n", mode, Median(f.seen_ms));
  std::printf("%s.power_on_to_ready_seen_ms_max: %.0f\n", mode, Max(f.seen_ms));
  std::printf("%s.power_ons: %d\n", mode, f.power_ons_requested);
  std::printf("%s.power_ons_announced_within_60s: %zu\n", mode, f.seen_ms.size());
  std::printf("%s.idle_real_seconds: %.1f\n", mode, f.idle_real_s);
  if (!f.part_requests_per_sim_s.empty()) {
    std::string parts;
    for (double r : f.part_requests_per_sim_s) {
      char buf[32];
      std::snprintf(buf, sizeof(buf), "%s%.1f", parts.empty() ? "" : " ", r);
      parts += buf;
    }
    std::printf("%s.idle_requests_per_sim_s_by_tenth: %s\n", mode, parts.c_str());
    const auto [lo, hi] =
        std::minmax_element(f.part_requests_per_sim_s.begin(), f.part_requests_per_sim_s.end());
    if (*lo > 0) std::printf("%s.idle_flatness_max_over_min: %.3f\n", mode, *hi / *lo);
  }
  std::printf("%s.recoveries_run: %lld\n", mode, f.recoveries);
}

void Ratio(const char* name, double after, double before) {
  if (before > 0 && after >= 0) std::printf("%s_ratio_after_to_before: %.4f\n", name, after / before);
}

}  // namespace

int main(int argc, char** argv) {
  const int hosts = argc > 1 ? std::atoi(argv[1]) : 50;
  const int guests = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int minutes = argc > 3 ? std::atoi(argv[3]) : 60;
  const int window = argc > 4 ? std::atoi(argv[4]) : 15;
  // "nobefore": the current ways only (the baseline's hour is the long one).
  const bool with_before = !(argc > 5 && std::string(argv[5]) == "nobefore");
  // Each figure as soon as it is known.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (hosts < 3 || guests <= 0 || minutes <= 0 || window <= 0) {
    std::fprintf(stderr,
                 "usage: bench_store_budget [hosts>=3 [guests [minutes [window_s [nobefore]]]]]\n");
    return 2;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "store_budget: run as root\n");
    return 1;
  }
  std::printf("hosts: %d\nguests: %d\nsimulated_minutes: %d\npower_on_window_s: %d\n", hosts,
              guests, minutes, window);
  Figures before;
  if (with_before) {
    before = Run(Mode::kBefore, hosts, guests, minutes, window);
    Print("before", before, minutes);
  }
  const Figures after = Run(Mode::kAfter, hosts, guests, minutes, window);
  Print("after", after, minutes);
  const Figures ha = Run(Mode::kHa, hosts, guests, minutes, window);
  Print("ha", ha, minutes);
  Ratio("requests_per_s", after.idle_requests_per_sim_s + after.export_requests_per_s,
        before.idle_requests_per_sim_s + before.export_requests_per_s);
  Ratio("export_sent_bytes", after.export_sent_bytes_per_s, before.export_sent_bytes_per_s);
  Ratio("bytes_written", static_cast<double>(after.written), static_cast<double>(before.written));
  Ratio("db_bytes", static_cast<double>(after.db_defrag_bytes), static_cast<double>(before.db_bytes));
  Ratio("power_on_to_announced_median", Median(after.announced_ms), Median(before.announced_ms));
  Ratio("power_on_to_ready_seen_median", Median(after.seen_ms), Median(before.seen_ms));
  // The HA cluster with a member down against the same cluster without HA.
  if (after.idle_requests_per_sim_s > 0)
    std::printf("idle_requests_per_s_ratio_ha_to_after: %.4f\n",
                ha.idle_requests_per_sim_s / after.idle_requests_per_sim_s);
  return before.ok && after.ok && ha.ok ? 0 : 1;
}
