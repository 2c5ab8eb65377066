// Replication sync benchmark on two hosts A and B of the test harness
// (network namespaces, etcd, apihost with the cluster, front, replica, DR
// node and NAS modules, loop-mounted btrfs volumes, B's snapshot receiver as
// its host service). A replication plan copies guest kGuest from A to B's
// repository. Each round writes MiB of new random data into the guest's disk,
// then
//  (b) the front's Snap sync of the plan: the front takes the snapshot, the
//      cluster sends it to B's receiver and B registers the copy;
//  (a) the baseline: `tvreplica send --search` of that same snapshot, run in
//      A, into B;
// B's copies are deleted before each send, so both are full sends of the
// same snapshot. Prints the best round of each and (b)/(a) as a ratio.
//
// Needs root, loop devices and network namespaces.
// Usage: bench_replica_sync [MiB [rounds]]   (defaults 1024 and 3)
#include <btrfsutil.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/common/replica_bench_main.h"
#include "btrfsvol/process.h"
#include "replica_fixture.h"

namespace {

using namespace replica_test;

double Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

class Bench : public ReplicaFixture {
 public:
  void TestBody() override {}

  static bool Up(uint64_t mib, int rounds) {
    // Room for the guest's disk and the snapshots that keep each round's data.
    volume_bytes_ = std::max<uint64_t>(256ull << 20, (mib << 20) * (rounds + 1) + (512ull << 20));
    SetUpTestSuite();
    if (!error_.empty()) fprintf(stderr, "set-up failed: %s\n", error_.c_str());
    return error_.empty();
  }
  static void Down() { TearDownTestSuite(); }

  // Deletes every subvolume in kGuest's folder on B.
  static bool ClearB() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(SnapDir(B), ec)) {
      if (btrfs_util_delete_subvolume(e.path().c_str(), 0) != BTRFS_UTIL_OK) {
        fprintf(stderr, "cannot delete %s: %s\n", e.path().c_str(), strerror(errno));
        return false;
      }
    }
    // Let the volume's cleaner finish with the deleted copies first, so that
    // it does not run during the next timed send.
    std::vector<std::string> argv = {talvenor::btrfs::RealBtrfsPath(), "subvolume", "sync",
                                     c_->host(B).root + "/volume1"};
    std::string out, err;
    if (talvenor::btrfs::RunCapture(argv, &out, &err) != 0)
      fprintf(stderr, "btrfs subvolume sync: %s\n", err.c_str());
    sync();
    return !ec;
  }

  static int Run(uint64_t mib, int rounds) {
    const std::string plan = MakePlan();
    if (plan.empty()) {
      fprintf(stderr, "plan create failed:\n%s\n", Log(A).c_str());
      return 1;
    }
    const std::string replica = Get(DB::DashCate::GuestReplica, plan)["replica_id"].asString();
    double best_front = 1e9, best_send = 1e9;
    for (int r = 0; r < rounds; ++r) {
      if (!FillDisk(mib << 20, 100 + r) || !ClearB()) {
        fprintf(stderr, "cannot write the guest's disk or clear B\n");
        return 1;
      }
      sync();
      double t0 = Now();
      CallResult answer = FrontSync(plan);
      double front = Now() - t0;
      if (!answer.success()) {
        fprintf(stderr, "front sync failed: %s\n%s\n", answer.raw.c_str(), Log(A).c_str());
        return 1;
      }
      // The snapshot just sent: the newest one of the plan on B.
      std::string snap;
      Json::Value listed = ListOn(B, plan);
      for (const auto& g : listed["gsnaps"]) snap = std::max(snap, g["gsnap_id"].asString());
      if (snap.empty()) {
        fprintf(stderr, "no snapshot on B: %s\n", talvenor::JsonToString(listed).c_str());
        return 1;
      }
      if (!ClearB()) return 1;
      sync();
      std::string out;
      t0 = Now();
      int rc = c_->ExecIn(A, {TVREPLICA_BIN, "send", replica, c_->host(B).addr, "--port", "5566",
                              "--search", SnapDir(A) + "/" + snap},
                          &out);
      double send = Now() - t0;
      if (rc != 0) {
        fprintf(stderr, "tvreplica send failed: %s\n", out.c_str());
        return 1;
      }
      if (SubvolUuid(SnapDir(B) + "/" + snap, true) != SubvolUuid(SnapDir(A) + "/" + snap, false)) {
        fprintf(stderr, "copy on B does not match\n");
        return 1;
      }
      printf("round_%d_front_sync_s: %.3f\nround_%d_tvreplica_send_s: %.3f\n", r, front, r, send);
      best_front = std::min(best_front, front);
      best_send = std::min(best_send, send);
    }
    printf("data_mib: %llu\n", static_cast<unsigned long long>(mib));
    printf("tvreplica_send_s: %.3f\n", best_send);
    printf("tvreplica_send_mib_per_s: %.1f\n", mib / best_send);
    printf("front_sync_s: %.3f\n", best_front);
    printf("front_sync_mib_per_s: %.1f\n", mib / best_front);
    printf("front_sync_vs_send_ratio: %.3f (target <= 1.15)\n", best_front / best_send);
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  return ReplicaBenchMain<Bench, Cluster>(argc, argv, "bench_replica_sync", 1024);
}
