// Cost of the front's OVA import into a repository of another host, as a
// ratio to that host's own import_start of the same OVA already there,
// measured in the same run. Two hosts (bench/common/hosts_fixture.h): this
// process is host A's front and holds the OVA; the repository R_B lies on
// host B. The front's import (ULVO.Talvenor.Guest "import", run as its
// background task) copies the OVA to B as an upload and then runs and
// follows B's import_start; the baseline sends the same import_start for a
// copy uploaded to B beforehand and follows it the same way (PollTaskWait
// from this process). The OVA holds one disk of 2 GiB with 1 GiB of data
// (half-entropy bytes, so the stream-optimised VMDK compresses about as a
// guest's data would), made by qemu-img and GNU tar.
//
// The OVA is staged as a shared-folder OVA ("from_ds"), which the import
// keeps, so every round imports the same file; an uploaded OVA takes the
// same road apart from being deleted at the end.
//
//   bench_front_ova_import [--mib N] [--rounds R]   (defaults 1024, 1)
//
// Prints `name: value` lines (seconds, best of R) and the ratio (target:
// at most 1.5).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Guest/guest_ova.h"
#include "common/hosts_fixture.h"
#include "guestlib/front/ova.h"
#include "guestlib/front/ova_staging.h"
#include "qxc/store/dashboard.h"
#include "qxc/peer/poll.h"
#include "qxc/peer/sender.h"
#include "talvenor/hostroot.h"
#include "webapi/webapi.h"

namespace {

namespace DB = UlvoQXC::DB;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kRepoB[] = "7d3b5c96-1b8f-4d4c-8eaf-5f6a7b8c9d0e";
constexpr char kUser[] = "admin";

int Run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string OvfText(int disk_mib) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<Envelope xmlns="http://schemas.dmtf.org/ovf/envelope/1"
  xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1"
  xmlns:rasd="http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ResourceAllocationSettingData">
 <References><File ovf:id="file1" ovf:href="disk1.vmdk"/></References>
 <DiskSection><Info>Disks</Info>
  <Disk ovf:diskId="vmdisk1" ovf:fileRef="file1" ovf:capacity=")" +
         std::to_string(disk_mib) + R"(" ovf:capacityAllocationUnits="byte * 2^20"/>
 </DiskSection>
 <VirtualSystem ovf:id="vm"><Info>A guest</Info><Name>vm</Name>
  <VirtualHardwareSection><Info>Hardware</Info>
   <Item><rasd:ElementName>1 virtual CPU</rasd:ElementName><rasd:InstanceID>1</rasd:InstanceID>
    <rasd:ResourceType>3</rasd:ResourceType><rasd:VirtualQuantity>1</rasd:VirtualQuantity></Item>
   <Item><rasd:AllocationUnits>byte * 2^20</rasd:AllocationUnits>
    <rasd:ElementName>256 MB</rasd:ElementName><rasd:InstanceID>2</rasd:InstanceID>
    <rasd:ResourceType>4</rasd:ResourceType><rasd:VirtualQuantity>256</rasd:VirtualQuantity></Item>
  </VirtualHardwareSection>
 </VirtualSystem>
</Envelope>
)";
}

// An OVA at `ova` (vm.ovf, disk1.vmdk) whose disk of `disk_mib` MiB holds
// `data_mib` MiB of half-entropy data from its start.
bool MakeOva(const std::string& work, const std::string& ova, int disk_mib, int data_mib) {
  const std::string raw = work + "/disk1.raw";
  {
    std::ofstream out(raw, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    unsigned long long x = 0x9e3779b97f4a7c15ull;
    for (int m = 0; m < data_mib && out; ++m) {
      for (char& c : chunk) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>('A' + (x & 15));
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    if (!out) return false;
  }
  std::error_code ec;
  fs::resize_file(raw, static_cast<std::uintmax_t>(disk_mib) << 20, ec);
  if (ec) return false;
  std::ofstream(work + "/vm.ovf") << OvfText(disk_mib);
  bool ok = Run({"/usr/bin/qemu-img", "convert", "-f", "raw", "-O", "vmdk", "-o",
                 "subformat=streamOptimized", raw, work + "/disk1.vmdk"}) == 0 &&
            Run({"/bin/tar", "cf", ova, "-C", work, "vm.ovf", "disk1.vmdk"}) == 0;
  fs::remove(raw, ec);
  fs::remove(work + "/disk1.vmdk", ec);
  fs::remove(work + "/vm.ovf", ec);
  return ok;
}

double Seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

Json::Value DiskStruct() {
  Json::Value s(Json::arrayValue);
  Json::Value f;
  f["file_name"] = "disk1.vmdk";
  s.append(f);
  return s;
}

// The front's import of the staged OVA into R_B, followed to its end.
bool FrontImport(const std::string& ova, const std::string& name, int disk_gib) {
  std::string ova_id;
  if (UlvoQXC::Ova::StageRegister(ova, "from_ds", kUser, ova_id) != 0) {
    fprintf(stderr, "staging failed\n");
    return false;
  }
  Json::Value p(Json::objectValue);
  p["name"] = name;
  p["vcpu_num"] = 1;
  p["vram_size"] = 256;
  p["cpu_passthru"] = false;
  p["repo_id"] = kRepoB;
  p["vnics"] = Json::Value(Json::arrayValue);
  Json::Value d;
  d["vdisk_mode"] = 1;
  d["vdisk_size"] = disk_gib;
  d["unmap"] = false;
  p["vdisks"].append(d);
  p["vdisk_struct"] = DiskStruct();
  p["guest_privilege"] = Json::Value(Json::arrayValue);
  p["is_general_vm"] = true;
  p["ova_path_task_id"] = ova_id;
  p["get_ova_by"] = "from_ds";
  ULVO::APIRequest req("ULVO.Talvenor.Guest", 1, "import", p);
  req.SetUser(kUser, true);
  ULVO::APIResponse resp;
  TalvenorWebAPI::GuestAPI::Import(&req, &resp);
  const std::string task = resp.GetBody()["task_id"].asString();
  if (resp.GetError() != 0 || task.empty()) {
    fprintf(stderr, "front import refused: %d\n", resp.GetError());
    return false;
  }
  ULVO::APIPolling polling;
  polling.SetRequest(&req);
  Json::Value st;
  for (;;) {
    if (!polling.Status(task, st)) {
      fprintf(stderr, "front task status failed: %d\n", polling.GetError());
      return false;
    }
    if (st["finished"].asBool()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!st["success"].asBool() || st["data"]["progress"].asInt() != 100) {
    fprintf(stderr, "front import failed: %s\n", st.toStyledString().c_str());
    return false;
  }
  return true;
}

// B's import_start of the copy already there (upload id `remote_id`),
// sent and followed from this process as the front does.
bool HostImport(const std::string& host_b, const std::string& remote_id, const std::string& name,
                int disk_gib) {
  UlvoDRCore::Request rq;
  rq.setAPI("ULVO.QXC.Guest");
  rq.setVersion(1);
  rq.setMethod("import_start");
  rq.addParam("task_id", remote_id);
  rq.addParam("name", name);
  rq.addParam("get_ova_by", "upload");
  rq.addParam("vcpu_num", 1);
  rq.addParam("cpu_passthru", false);
  rq.addParam("vram_size", 256);
  rq.addParam("vnics", Json::Value(Json::arrayValue));
  rq.addParam("vdiskrepo", kRepoB);
  Json::Value disks(Json::arrayValue);
  Json::Value d;
  d["vdisk_mode"] = 1;
  d["vdisk_size"] = disk_gib * 1024;
  d["unmap"] = false;
  disks.append(d);
  rq.addParam("vdisks", disks);
  rq.addParam("vdisk_struct", DiskStruct());
  rq.addParam("is_general_vm", true);
  rq.addParam("usbs", Json::Value(Json::arrayValue));
  UlvoQXC::Sender sender(host_b);
  UlvoDRCore::Response reply = sender.process(rq);
  const std::string task = reply.getDataFieldtoStr("task_id");
  if (!reply.isSuccess() || task.empty()) {
    fprintf(stderr, "import_start refused\n");
    return false;
  }
  Json::Value result;
  int rc = UlvoQXC::Utils::PollTaskWait(host_b, task, &result, 1, UlvoQXC::Utils::PollTaskNoOp,
                                        UlvoQXC::Utils::PollTaskErrHandler);
  if (rc != 0 || result["guest_id"].asString().empty()) {
    fprintf(stderr, "import_start failed: %d\n", rc);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int mib = 1024, rounds = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--mib")) mib = std::max(1, atoi(argv[i + 1]));
    if (!strcmp(argv[i], "--rounds")) rounds = std::max(1, atoi(argv[i + 1]));
  }
  // The disk is twice the data, in whole GiB as the front takes it.
  const int disk_gib = std::max(1, (2 * mib + 1023) / 1024);
  signal(SIGPIPE, SIG_IGN);
  bench::HostsFixture fx;
  if (!fx.Up(2, 0)) return 2;
  const std::string host_b = fx.host_id(1);

  Json::Value repo(Json::objectValue);
  repo[DB::_k::repository_id] = kRepoB;
  repo[DB::_k::host_id] = host_b;
  repo[DB::_k::location_volume] = "/volume1";
  repo[DB::_k::name] = "repo-b";
  if (DB::Dashboard(DB::DashCate::Repository, kRepoB).Set(repo, DB::_k::object) != 0) {
    fprintf(stderr, "repository record not written\n");
    return 1;
  }
  std::error_code ec;
  fs::create_directories(fx.host(1).root() + "/volume1/@tmp", ec);

  const std::string work = talvenor::RootPath("/volume1/share");
  fs::create_directories(work, ec);
  const std::string ova = work + "/vm.ova";
  if (!MakeOva(work, ova, disk_gib * 1024, mib)) {
    fprintf(stderr, "OVA not made\n");
    return 1;
  }
  // The baseline's copy on B, made once outside the measurement.
  std::string remote_id;
  if (UlvoQXC::Utils::UploadFileToTargetHost(host_b, ova, remote_id, [](int) {}) < 0) {
    fprintf(stderr, "upload to B failed\n");
    return 1;
  }

  // Each measurement starts after a sync; the order alternates between
  // rounds so that write-back of the other's data favours neither.
  double front = 1e9, base = 1e9;
  int seq = 0;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      const bool base_turn = (r + k) % 2 == 0;
      const std::string name = "bench" + std::to_string(++seq);
      sync();
      auto t0 = Clock::now();
      bool ok = base_turn ? HostImport(host_b, remote_id, name, disk_gib)
                          : FrontImport(ova, name, disk_gib);
      sync();
      const double t = Seconds(t0);
      if (!ok) return 1;
      (base_turn ? base : front) = std::min(base_turn ? base : front, t);
    }
  }
  printf("ova_bytes: %llu\n", static_cast<unsigned long long>(fs::file_size(ova, ec)));
  printf("disk_gib: %d\n", disk_gib);
  printf("data_mib: %d\n", mib);
  printf("host_import_start_s: %.3f\n", base);
  printf("front_import_s: %.3f\n", front);
  printf("ratio_front_import_to_import_start: %.3f\n", front / base);
  return 0;
}
