// The store's budget at cluster scale: every host's agents talk to the
// cluster store on their own schedule, and this benchmark plays those store
// clients for `hosts` hosts (default 50) over a store holding `guests`
// Guest records (default 2,000), on one real etcd member, for a simulated
// span of `minutes` (default 60; at least 20 shows two compactions). Simulated time runs as fast as the member
// answers; the host threads keep step minute by minute.
//
// Each host, per simulated second:
//   heartbeat    lease keep-alive every 3 s (kHostKeepAliveSec)
//   liveness     the scan every 1 s: the heartbeat keys and the Host keys
//   figures      collected every 10 s (kHostFiguresRefreshSec)
// Two runs, each on a fresh member:
//   before       figures rewritten at every collection (their time
//                changes), the member keeps all history
//   after        figures written when HostFiguresDue says so (a change, or
//                kHostFiguresSlowRefreshSec old), the history compacted as
//                the member's periodic auto-compaction does (retention 10
//                minutes: at each 10-minute mark everything older than the
//                previous mark is dropped), and at the end the file
//                defragmented (what StoreDefragmentIfWasteful does once
//                enough of it is free)
// A collection finds one figure changed with probability 1/100 (a guest
// started or stopped somewhere).
//
// Printed: requests per simulated second, bytes written per simulated hour
// (keys and values of every write), the database file after the span (and,
// after, once defragmented), and the ratios after/before. The export
// loop's reads of whole categories are not played here: they read, and
// add no history.
//
// Runs as root (the member's root folder); one member on free loopback
// ports.
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qxc/cluster/host_figures.h"
#include "qxc/cluster/liveness.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "talvenor/json_util.h"
#include "testing/etcd_fixture.h"

namespace {

using UlvoQXC::EtcdClient;
using UlvoQXC::kEtcdOk;
namespace DB = UlvoQXC::DB;

constexpr int kRetentionSec = 600;

std::string HostId(int i) {
  char buf[40];
  std::snprintf(buf, sizeof(buf), "aaaaaaaa-0000-4000-8000-%012d", i);
  return buf;
}
std::string GuestId(int i) {
  char buf[40];
  std::snprintf(buf, sizeof(buf), "bbbbbbbb-0000-4000-8000-%012d", i);
  return buf;
}

struct Figures {
  long long requests = 0;
  long long written = 0;
  long long db_bytes = 0;
  long long db_defrag_bytes = -1;
  double seconds = 0;
  bool ok = true;
};

// The records an idle cluster holds: Host records with their state and
// Guest records of a typical size.
bool Populate(int hosts, int guests) {
  for (int h = 0; h < hosts; ++h) {
    Json::Value o;
    o["host_id"] = HostId(h);
    o["hostname"] = "host-" + std::to_string(h);
    o["ip"] = "10.0.0." + std::to_string(h % 250 + 1);
    o["ram_size"] = 64 * 1024 * 1024;
    DB::Dashboard rec(DB::DashCate::Host, HostId(h));
    if (rec.Set(o, DB::_k::object) != 0 || rec.Set("running", DB::_k::state) != 0) return false;
  }
  for (int g = 0; g < guests; ++g) {
    Json::Value o;
    o["guest_id"] = GuestId(g);
    o["name"] = "guest-" + std::to_string(g);
    o["host_id"] = HostId(g % hosts);
    o["state"] = 1;
    o["vcpu_num"] = 2;
    o["ram_size"] = 4096;
    o["description"] = std::string(600, 'd');
    if (DB::Dashboard(DB::DashCate::Guest, GuestId(g)).Set(o, DB::_k::object) != 0) return false;
  }
  return true;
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

Figures Run(bool after, int hosts, int guests, int minutes) {
  Figures out;
  UlvoQXC::Testing::EtcdFixture member;
  if (!member.Start() || !Populate(hosts, guests)) {
    std::fprintf(stderr, "store_budget: the member did not start or take the records\n");
    out.ok = false;
    return out;
  }
  std::atomic<long long> requests{0}, written{0};
  std::atomic<bool> failed{false};
  // History marks of the periodic compaction: the revision at the last
  // 10-minute mark.
  long long mark_revision = 0;
  int minute = 0;
  auto on_minute = [&]() noexcept {
    ++minute;
    if (!after || minute * 60 % kRetentionSec != 0) return;
    EtcdClient etcd;
    int64_t rev = 0;
    if (etcd.Status(nullptr, nullptr, &rev) != kEtcdOk) return;
    if (mark_revision > 0) etcd.Compact(mark_revision);
    mark_revision = rev;
  };
  std::barrier step(hosts, on_minute);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int h = 0; h < hosts; ++h) {
    threads.emplace_back([&, h] {
      EtcdClient etcd("", 10);
      std::mt19937 rng(h + 1);
      const std::string id = HostId(h);
      const std::string beat_key = UlvoQXC::HostHeartbeatKey(id);
      const std::string figures_key = DB::Dashboard(DB::DashCate::Host, id).PathOf(
          UlvoQXC::kHostFiguresPart);
      const std::string host_prefix =
          std::string(DB::kDashboardPrefix) + "Host/";  // the Host keys
      int64_t lease = 0;
      int changes = 0;
      long long n = 0, bytes = 0;
      auto put = [&](const std::string& k, const std::string& v, int64_t l = 0) {
        ++n;
        bytes += static_cast<long long>(k.size() + v.size());
        if (etcd.Put(k, v, l) != kEtcdOk) failed = true;
      };
      if (etcd.LeaseGrant(UlvoQXC::kHostLeaseTtlSec, &lease) != kEtcdOk) failed = true;
      ++n;
      put(beat_key, "{\"host_id\":\"" + id + "\"}", lease);
      for (long long s = 0; s < minutes * 60LL; ++s) {
        const long long now = 1700000000LL + s;
        if (s % UlvoQXC::kHostKeepAliveSec == 0) {
          ++n;
          if (etcd.LeaseKeepAlive(lease) != kEtcdOk) failed = true;
        }
        std::vector<UlvoQXC::EtcdKv> kvs;
        n += 2;
        if (etcd.GetPrefix("/talvenor/liveness/", &kvs, true) != kEtcdOk ||
            etcd.GetPrefix(host_prefix, &kvs, true) != kEtcdOk)
          failed = true;
        if (s % UlvoQXC::kHostFiguresRefreshSec == 0) {
          if (rng() % 100 == 0) ++changes;
          const Json::Value f = HostFigures(changes, now);
          if (!after) {
            put(figures_key, talvenor::JsonToString(f));
          } else {
            std::string stored;
            ++n;
            const int rc = etcd.Get(figures_key, &stored);
            if (rc != kEtcdOk || UlvoQXC::HostFiguresDue(stored, f))
              put(figures_key, talvenor::JsonToString(f));
          }
        }
        if (s % 60 == 59) step.arrive_and_wait();
      }
      requests += n;
      written += bytes;
    });
  }
  for (auto& t : threads) t.join();
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.requests = requests;
  out.written = written;
  out.ok = !failed;
  EtcdClient etcd;
  int64_t size = 0, in_use = 0;
  if (etcd.Status(&size, &in_use) == kEtcdOk) out.db_bytes = size;
  if (after) {
    // The span's last marks: what the member keeps at the end.
    if (mark_revision > 0) etcd.Compact(mark_revision);
    if (EtcdClient("", 300).Defragment() == kEtcdOk && etcd.Status(&size, nullptr) == kEtcdOk)
      out.db_defrag_bytes = size;
  }
  return out;
}

void Print(const char* mode, const Figures& f, int minutes) {
  const double sim = minutes * 60.0;
  std::printf("%s.requests_per_sim_s: %.1f\n", mode, f.requests / sim);
  std::printf("%s.requests_per_real_s: %.1f\n", mode, f.requests / f.seconds);
  std::printf("%s.bytes_written_per_hour: %.0f\n", mode, f.written * 3600.0 / sim);
  std::printf("%s.db_bytes: %lld\n", mode, f.db_bytes);
  if (f.db_defrag_bytes >= 0) std::printf("%s.db_bytes_defragmented: %lld\n", mode, f.db_defrag_bytes);
  std::printf("%s.real_seconds: %.1f\n", mode, f.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const int hosts = argc > 1 ? std::atoi(argv[1]) : 50;
  const int guests = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int minutes = argc > 3 ? std::atoi(argv[3]) : 60;
  if (hosts <= 0 || guests < 0 || minutes <= 0) {
    std::fprintf(stderr, "usage: bench_store_budget [hosts [guests [minutes]]]\n");
    return 2;
  }
  if (geteuid() != 0) {
    std::fprintf(stderr, "store_budget: run as root\n");
    return 1;
  }
  std::printf("hosts: %d\nguests: %d\nsimulated_minutes: %d\n", hosts, guests, minutes);
  const Figures before = Run(false, hosts, guests, minutes);
  Print("before", before, minutes);
  const Figures after = Run(true, hosts, guests, minutes);
  Print("after", after, minutes);
  if (before.written > 0)
    std::printf("bytes_written_ratio_after_to_before: %.4f\n",
                static_cast<double>(after.written) / before.written);
  if (before.db_bytes > 0 && after.db_defrag_bytes > 0)
    std::printf("db_bytes_ratio_after_to_before: %.4f\n",
                static_cast<double>(after.db_defrag_bytes) / before.db_bytes);
  return before.ok && after.ok ? 0 : 1;
}
