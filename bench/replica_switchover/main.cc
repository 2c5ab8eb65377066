// Replication switchover benchmark on two hosts A and B of the test harness
// (network namespaces, etcd, apihost with the cluster, front, replica, DR
// node, DR plan and NAS modules, loop-mounted btrfs volumes, B's snapshot
// receiver as its host service). Each round makes a fresh replication plan
// of the (stopped) guest kGuest from A to B's repository and runs a first,
// untimed sync; then
//  (a) the baseline: MiB of new random data written into the guest's disk,
//      then one cluster "sync" of the plan (an incremental send, since the
//      first sync ran before);
//  (b) MiB more of new random data, then the cluster "switchover" of the
//      plan: the last change goes over as one more incremental send, the
//      plan's engine replica turns around and B's copy of the disk is
//      promoted.
// Between rounds the guest's and disk's records are put back and the plans
// removed. Prints the load, the best round of each and (b)/(a) as a ratio,
// and the median over the rounds of each round's (b)/(a).
//
// Needs root, loop devices and network namespaces.
// Usage: bench_replica_switchover [MiB [rounds]]   (defaults 256 and 3)
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/common/replica_bench_main.h"
#include "guestlib/records/dr_vdisk.h"
#include "replica_fixture.h"

namespace {

using namespace replica_test;

double Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string LoadAvg() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

class Bench : public ReplicaFixture {
 public:
  void TestBody() override {}

  static bool Up(uint64_t mib, int rounds) {
    // Nothing is deleted between rounds: A keeps the disk and three
    // snapshots a round, B three received copies (the promoted disk shares
    // their extents).
    volume_bytes_ =
        std::max<uint64_t>(256ull << 20, (mib << 20) * (3 * rounds + 1) + (512ull << 20));
    SetUpTestSuite();
    if (!error_.empty()) fprintf(stderr, "set-up failed: %s\n", error_.c_str());
    return error_.empty();
  }
  static void Down() { TearDownTestSuite(); }

  // Puts back what a switchover changed: the guest's and disk's records
  // (now on B), the disks' DR targets and the plans.
  static bool Reset(const Json::Value& guest, const Json::Value& disk) {
    if (!Put(DB::DashCate::Guest, kGuest, K::object, guest) ||
        !Put(DB::DashCate::vDisk, kDisk, K::object, disk))
      return false;
    c_->RunIn(A, [] {
      UlvoQXC::DrTargetsRemove(kGuest, "");
      return 0;
    });
    RemovePlans();
    return true;
  }

  static bool Timed(const char* method, const Json::Value& p, double* seconds) {
    sync();
    double t0 = Now();
    Json::Value v = RunCluster(method, p);
    *seconds = Now() - t0;
    if (!v["success"].asBool()) {
      fprintf(stderr, "%s failed: %s\n%s\n%s\n", method, talvenor::JsonToString(v).c_str(),
              Log(A).c_str(), Log(B).c_str());
      return false;
    }
    return true;
  }

  static int Run(uint64_t mib, int rounds) {
    const Json::Value guest = Get(DB::DashCate::Guest, kGuest);
    const Json::Value disk = Get(DB::DashCate::vDisk, kDisk);
    if (!guest.isObject() || !disk.isObject()) {
      fprintf(stderr, "guest or disk record not read\n");
      return 1;
    }
    printf("loadavg_start: %s\n", LoadAvg().c_str());
    double best_sync = 1e9, best_switch = 1e9;
    // Each round's switchover over its own sync: the two run seconds apart,
    // so a load that comes and goes moves this less than the best of each.
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
      if (r > 0 && !Reset(guest, disk)) {
        fprintf(stderr, "cannot put the records back\n");
        return 1;
      }
      const std::string plan = MakePlan();
      if (plan.empty()) {
        fprintf(stderr, "plan create failed:\n%s\n", Log(A).c_str());
        return 1;
      }
      Json::Value p;
      p["protect_id"] = plan;
      p["guest_id"] = kGuest;
      const uint32_t seed = 100 + 3 * r;
      double first = 0, inc = 0, sw = 0;
      if (!FillDisk(mib << 20, seed) || !Timed("sync", p, &first)) return 1;
      if (!FillDisk(mib << 20, seed + 1) || !Timed("sync", p, &inc)) return 1;
      // How long the data the sync left in the page cache takes to reach the
      // volumes (the switchover's promotion waits until B's copy is written
      // back, as its clone needs): shown, not counted in the ratio.
      double t0 = Now();
      sync();
      const double flush = Now() - t0;
      const int copies = ListOn(B, plan)["count"].asInt();
      if (!FillDisk(mib << 20, seed + 2) || !Timed("switchover", p, &sw)) return 1;
      // The switchover sent one more snapshot, and B's disk is the guest's.
      Json::Value list = ListOn(B, plan);
      if (list["count"].asInt() != copies + 1) {
        fprintf(stderr, "no new snapshot on B: %s\n", talvenor::JsonToString(list).c_str());
        return 1;
      }
      const std::string on_b =
          c_->host(B).root + "/volume1/@talvenor/" + kRepoB + "/" + kDisk + ".qcow2";
      std::string out;
      if (c_->ExecIn(A, {"/usr/bin/cmp", on_b, DiskFile()}, &out) != 0) {
        fprintf(stderr, "B's disk does not match: %s\n", out.c_str());
        return 1;
      }
      printf("round_%d_first_sync_s: %.3f\nround_%d_incremental_sync_s: %.3f\n"
             "round_%d_flush_after_sync_s: %.3f\nround_%d_switchover_s: %.3f\n",
             r, first, r, inc, r, flush, r, sw);
      best_sync = std::min(best_sync, inc);
      best_switch = std::min(best_switch, sw);
      ratios.push_back(sw / inc);
    }
    printf("loadavg_end: %s\n", LoadAvg().c_str());
    printf("change_mib: %llu\n", static_cast<unsigned long long>(mib));
    printf("rounds: %d\n", rounds);
    printf("incremental_sync_s: %.3f\n", best_sync);
    printf("incremental_sync_mib_per_s: %.1f\n", mib / best_sync);
    printf("switchover_s: %.3f\n", best_switch);
    printf("switchover_vs_sync_ratio: %.3f (target <= 1.5)\n", best_switch / best_sync);
    std::sort(ratios.begin(), ratios.end());
    const size_t n = ratios.size();
    printf("median_round_ratio: %.3f\n",
           n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2);
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  return ReplicaBenchMain<Bench, Cluster>(argc, argv, "bench_replica_switchover", 256);
}
