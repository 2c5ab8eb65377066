// Cost of "ULVO.QXC.Guest" p2v_open_in_vm for a qcow2 image holding
// 1 GiB of data (a new 10 GiB disk, the image converted into it) against
// a plain `qemu-img convert` of the same image to the same volume,
// measured in the same run.
//
//   bench_guest_p2v [--mib N]   (data in the image, default 1024)
//
// Prints `name: value` lines; the ratio is the P2V time over the convert
// time.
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
#include "qxc/store/dashboard.h"
#include "talvenor/hostroot.h"
#include "testing/etcd_fixture.h"
#include "webapi/webapi.h"

namespace {

namespace DB = UlvoQXC::DB;
using Clock = std::chrono::steady_clock;

constexpr const char* kRepo = "3c9a1e52-7d4b-4f0e-8a6c-1b2d3e4f5a6b";

// The child's exit status is returned, 127 when execv fails, and -1 when fork fails or a signal
// ends the child, so callers need only compare with 0. The tool's stdout goes to /dev/null to keep
// the result lines on stdout clean, while its stderr still shows.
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
    // _exit skips the atexit handlers and stdio buffers inherited from the parent, which exit
    // would run and flush a second time.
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
  // Arguments are read in pairs, so a last flag without a value is ignored, and a value atoi
  // cannot read becomes 1.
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
  const std::string share = talvenor::RootPath("/volume1/share");
  std::filesystem::create_directories(share);
  const std::string image = share + "/src.qcow2";
  // The virtual size is twice the data: with 1024, a 2048M image has its first 1024M written. The
  // pattern is non-zero because qemu-img convert skips zeroed ranges.
  if (Run({"/usr/bin/qemu-img", "create", "-q", "-f", "qcow2", image,
           std::to_string(static_cast<long long>(mib) * 2) + "M"}) != 0 ||
      Run({"/usr/bin/qemu-io", "-f", "qcow2", "-c",
           "write -P 0x5a 0 " + std::to_string(mib) + "M", image}) != 0) {
    fprintf(stderr, "image not made\n");
    return 1;
  }
  // Flushes the source image first, so its write-back is not charged to the baseline.
  Run({"/bin/sync"});

  auto t0 = Clock::now();
  if (Run({"/usr/bin/qemu-img", "convert", "-O", "qcow2", image, share + "/copy.qcow2"}) != 0)
    return 1;
  // The sync falls inside the timed span, here and after the P2V call, so both times include
  // reaching the disk.
  Run({"/bin/sync"});
  const double convert = Seconds(t0);
  std::filesystem::remove(share + "/copy.qcow2");

  Json::Value p(Json::objectValue);
  p["name"] = "bench";
  p["get_ova_by"] = "";
  p["vcpu_num"] = 1;
  p["cpu_passthru"] = false;
  p["vram_size"] = 128;
  p["vdiskrepo"] = kRepo;
  p["vnics"] = Json::Value(Json::arrayValue);
  Json::Value d;
  d["vdisk_mode"] = 1;
  d["unmap"] = false;
  d["vdisk_size"] = 0;
  p["vdisks"].append(d);
  Json::Value s;
  // This is the file made above as `image`, named without the host root that RootPath put in
  // front.
  s["file_name"] = "/volume1/share/src.qcow2";
  p["vdisk_struct"].append(s);
  p["usbs"] = Json::Value(Json::arrayValue);
  ULVO::APIRequest req("ULVO.QXC.Guest", 1, "p2v_open_in_vm", p);
  ULVO::APIResponse resp;
  t0 = Clock::now();
  // Called directly in this process, so no HTTP transport enters the time.
  UlvoQXCWebAPI::GuestAPI::P2VOpenInVm(&req, &resp);
  Run({"/bin/sync"});
  const double p2v = Seconds(t0);
  if (resp.GetError() != 0) {
    fprintf(stderr, "p2v_open_in_vm failed: %d\n", resp.GetError());
    return 1;
  }
  printf("qemu_img_convert_%dmib_s: %.3f\n", mib, convert);
  printf("p2v_open_in_vm_%dmib_s: %.3f\n", mib, p2v);
  // Above 1 means P2V was slower: 12 s against 10 s prints 1.200.
  printf("ratio_p2v_to_convert: %.3f\n", p2v / convert);
  return 0;
}
