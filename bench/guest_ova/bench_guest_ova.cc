// Cost of "ULVO.QXC.Guest" export and import for a guest with one 2 GiB
// disk holding 1 GiB of data, against the plain tools on the same volume
// in the same run: export against `qemu-img convert -O vmdk -o
// subformat=streamOptimized` plus `tar cf`, import against `tar xf` plus
// `qemu-img convert` of the image into a qcow2 disk.
//
//   bench_guest_ova [--mib N]   (data in the disk, default 1024)
//
// Prints `name: value` lines and the two ratios.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Guest/guest.h"
#include "guestlib/records/guest.h"
#include "qxc/store/dashboard.h"
#include "talvenor/hostroot.h"
#include "testing/etcd_fixture.h"
#include "webapi/webapi.h"

namespace {

namespace DB = UlvoQXC::DB;
namespace fs = std::filesystem;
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

double Seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int mib = 1024;
  for (int i = 1; i + 1 < argc; i += 2)
    if (!strcmp(argv[i], "--mib")) mib = std::max(1, atoi(argv[i + 1]));
  const std::string host_id = "11111111-2222-3333-4444-555555555555";
  UlvoQXC::Testing::EtcdFixture etcd;
  if (!etcd.Start(host_id)) {
    fprintf(stderr, "etcd did not start\n");
    return 1;
  }
  Json::Value repo(Json::objectValue);
  repo[DB::_k::repository_id] = kRepo;
  repo[DB::_k::host_id] = host_id;
  repo[DB::_k::location_volume] = "/volume1";
  if (DB::Dashboard(DB::DashCate::Repository, kRepo).Set(repo, DB::_k::object) != 0) return 1;
  const std::string vol = talvenor::RootPath("/volume1");
  fs::create_directories(vol + "/base");

  // The guest: one disk of twice the data size, `mib` MiB written.
  Json::Value conf(Json::objectValue);
  conf[DB::_k::name] = "bench";
  conf[DB::_k::repository_id] = kRepo;
  std::string guest, disk;
  if (UlvoQXC::vgConfCreate(guest, conf) != 0 ||
      UlvoQXC::vDiskCreate(kRepo, guest, 1, 0, 1, static_cast<unsigned long long>(mib) << 21,
                           false, 3, false, false, disk) != 0 ||
      UlvoQXC::vgConfDiskSet(guest, {disk}) != 0 ||
      UlvoQXC::vgConfStateSet(guest, UlvoQXC::kGuestOff) != 0) {
    fprintf(stderr, "guest not made\n");
    return 1;
  }
  const std::string file = UlvoQXC::vDiskPath(disk);
  if (Run({"/usr/bin/qemu-io", "-f", "qcow2", "-c", "write -P 0x5a 0 " + std::to_string(mib) + "M",
           file}) != 0) {
    fprintf(stderr, "disk not written\n");
    return 1;
  }
  Run({"/bin/sync"});

  // Baseline export: convert to a stream-optimised VMDK, then tar.
  auto t0 = Clock::now();
  if (Run({"/usr/bin/qemu-img", "convert", "-O", "vmdk", "-o", "subformat=streamOptimized", file,
           vol + "/base/d.vmdk"}) != 0 ||
      Run({"/bin/tar", "cf", vol + "/base/b.ova", "-C", vol + "/base", "d.vmdk"}) != 0)
    return 1;
  Run({"/bin/sync"});
  const double base_export = Seconds(t0);
  fs::remove(vol + "/base/d.vmdk");

  Json::Value p(Json::objectValue);
  p["guest_id"] = guest;
  p["src_host_id"] = host_id;
  ULVO::APIRequest ereq("ULVO.QXC.Guest", 1, "export", p);
  ULVO::APIResponse eresp;
  t0 = Clock::now();
  UlvoQXCWebAPI::GuestAPI::Export(&ereq, &eresp);
  Run({"/bin/sync"});
  const double exp = Seconds(t0);
  if (eresp.GetError() != 0) {
    fprintf(stderr, "export failed: %d\n", eresp.GetError());
    return 1;
  }
  const std::string task_id = eresp.GetBody()["ova_path_task_id"].asString();

  // Baseline import: extract, then convert into a qcow2 disk.
  t0 = Clock::now();
  if (Run({"/bin/tar", "xf", vol + "/base/b.ova", "-C", vol + "/base"}) != 0 ||
      Run({"/usr/bin/qemu-img", "convert", "-O", "qcow2", vol + "/base/d.vmdk",
           vol + "/base/back.qcow2"}) != 0)
    return 1;
  Run({"/bin/sync"});
  const double base_import = Seconds(t0);
  fs::remove_all(vol + "/base");

  Json::Value q(Json::objectValue);
  q["task_id"] = task_id;
  q["name"] = "imported";
  q["vcpu_num"] = 1;
  q["cpu_passthru"] = false;
  q["vram_size"] = 128;
  q["vdiskrepo"] = kRepo;
  q["is_general_vm"] = true;
  q["vnics"] = Json::Value(Json::arrayValue);
  Json::Value d;
  d["vdisk_mode"] = 1;
  d["unmap"] = false;
  d["vdisk_size"] = mib * 2;
  q["vdisks"].append(d);
  Json::Value s;
  s["file_name"] = "bench-disk1.vmdk";
  q["vdisk_struct"].append(s);
  q["usbs"] = Json::Value(Json::arrayValue);
  ULVO::APIRequest ireq("ULVO.QXC.Guest", 1, "import", q);
  ULVO::APIResponse iresp;
  t0 = Clock::now();
  UlvoQXCWebAPI::GuestAPI::Import(&ireq, &iresp);
  Run({"/bin/sync"});
  const double imp = Seconds(t0);
  if (iresp.GetError() != 0) {
    fprintf(stderr, "import failed: %d\n", iresp.GetError());
    return 1;
  }
  printf("baseline_export_%dmib_s: %.3f\n", mib, base_export);
  printf("guest_export_%dmib_s: %.3f\n", mib, exp);
  printf("ratio_export_to_baseline: %.3f\n", exp / base_export);
  printf("baseline_import_%dmib_s: %.3f\n", mib, base_import);
  printf("guest_import_%dmib_s: %.3f\n", mib, imp);
  printf("ratio_import_to_baseline: %.3f\n", imp / base_import);
  return 0;
}
