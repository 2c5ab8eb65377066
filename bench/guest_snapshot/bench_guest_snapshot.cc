// Cost of "ULVO.QXC.GuestSnap" create and restore for a guest whose one
// 2 GiB disk holds 1 GiB of data, against the same calls for a guest with
// an empty 2 GiB disk, in the same run on one btrfs volume. A snapshot
// reflinks the disk files, so the cost should not grow with the data.
//
//   bench_guest_snapshot [--mib N] [--rounds R]   (data, default 1024 MiB;
//                                                  rounds, default 5)
//
// Prints `name: value` lines (median seconds of the rounds) and the two
// ratios.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "GuestSnap/snapshot.h"
#include "guestlib/records/guest.h"
#include "qxc/store/dashboard.h"
#include "talvenor/hostroot.h"
#include "testing/btrfs_image.h"
#include "testing/etcd_fixture.h"
#include "webapi/webapi.h"

namespace {

namespace DB = UlvoQXC::DB;
using Clock = std::chrono::steady_clock;

constexpr const char* kRepo = "3c9a1e52-7d4b-4f0e-8a6c-1b2d3e4f5a6b";

int Run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A stopped guest with one disk of `disk_mib` MiB holding `data_mib` MiB.
std::string MakeGuest(const std::string& name, int disk_mib, int data_mib) {
  Json::Value conf(Json::objectValue);
  conf[DB::_k::name] = name;
  conf[DB::_k::repository_id] = kRepo;
  std::string guest, disk;
  if (UlvoQXC::vgConfCreate(guest, conf) != 0 ||
      UlvoQXC::vDiskCreate(kRepo, guest, 1, 0, 1, static_cast<unsigned long long>(disk_mib) << 20,
                           false, 3, false, false, disk) != 0 ||
      UlvoQXC::vgConfDiskSet(guest, {disk}) != 0 ||
      UlvoQXC::vgConfStateSet(guest, UlvoQXC::kGuestOff) != 0)
    return "";
  if (data_mib > 0 &&
      Run({"/usr/bin/qemu-io", "-f", "qcow2", "-c",
           "write -P 0x5a 0 " + std::to_string(data_mib) + "M", UlvoQXC::vDiskPath(disk)}) != 0)
    return "";
  Run({"/bin/sync"});
  return guest;
}

// One handler call; its seconds, or -1 when it failed.
template <typename Handler>
double Timed(Handler handler, const std::string& method, const Json::Value& p, Json::Value* out) {
  ULVO::APIRequest req("ULVO.QXC.GuestSnap", 1, method, p);
  ULVO::APIResponse resp;
  auto t0 = Clock::now();
  handler(&req, &resp);
  Run({"/bin/sync"});
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  if (resp.GetError() != 0) {
    fprintf(stderr, "%s failed: %d %s\n", method.c_str(), resp.GetError(),
            resp.GetBody().toStyledString().c_str());
    return -1;
  }
  if (out) *out = resp.GetBody();
  return s;
}

// Median create and restore seconds for a guest over `rounds` rounds.
bool Measure(const std::string& guest, int rounds, double& create, double& restore) {
  std::vector<double> c, r;
  for (int i = 0; i < rounds; ++i) {
    Json::Value p(Json::objectValue), d;
    p["guest_id"] = guest;
    p["is_retent"] = true;
    double s = Timed(UlvoQXCWebAPI::GuestSnapAPI::Create, "create", p, &d);
    if (s < 0) return false;
    c.push_back(s);
    Json::Value q(Json::objectValue);
    q["guest_id"] = guest;
    q["gsnap_id"] = d["gsnap_id"];
    q["is_gsnap_created"] = false;
    q["poweroff_guest"] = false;
    s = Timed(UlvoQXCWebAPI::GuestSnapAPI::Restore, "restore", q, nullptr);
    if (s < 0) return false;
    r.push_back(s);
  }
  create = Median(c);
  restore = Median(r);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int mib = 1024, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--mib")) mib = std::max(1, atoi(argv[i + 1]));
    if (!strcmp(argv[i], "--rounds")) rounds = std::max(1, atoi(argv[i + 1]));
  }
  const std::string host_id = "11111111-2222-3333-4444-555555555555";
  UlvoQXC::Testing::EtcdFixture etcd;
  if (!etcd.Start(host_id)) {
    fprintf(stderr, "etcd did not start\n");
    return 1;
  }
  std::string err;
  auto volume = talvenor::testing::BtrfsImage::Create(
      talvenor::RootPath("/volume1"), (static_cast<uint64_t>(mib) * 4 + 1024) << 20, &err);
  if (!volume) {
    fprintf(stderr, "btrfs volume: %s\n", err.c_str());
    return 1;
  }
  Json::Value repo(Json::objectValue);
  repo[DB::_k::repository_id] = kRepo;
  repo[DB::_k::host_id] = host_id;
  repo[DB::_k::location_volume] = "/volume1";
  repo[DB::_k::name] = "bench";
  if (DB::Dashboard(DB::DashCate::Repository, kRepo).Set(repo, DB::_k::object) != 0) return 1;

  const std::string empty = MakeGuest("empty", 2 * mib, 0);
  const std::string full = MakeGuest("full", 2 * mib, mib);
  if (empty.empty() || full.empty()) {
    fprintf(stderr, "guests not made\n");
    return 1;
  }
  double ce = 0, re = 0, cf = 0, rf = 0;
  if (!Measure(empty, rounds, ce, re) || !Measure(full, rounds, cf, rf)) return 1;
  printf("baseline_create_empty_disk_s: %.4f\n", ce);
  printf("create_%dmib_s: %.4f\n", mib, cf);
  printf("ratio_create_to_baseline: %.3f\n", cf / ce);
  printf("baseline_restore_empty_disk_s: %.4f\n", re);
  printf("restore_%dmib_s: %.4f\n", mib, rf);
  printf("ratio_restore_to_baseline: %.3f\n", rf / re);
  return 0;
}
