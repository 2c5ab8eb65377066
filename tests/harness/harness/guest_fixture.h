// Test helpers of the guest suites: the set-up of their harness hosts
// (volume, repository record, a cluster founded through the API, teardown)
// and their suite fixtures (GuestHostsSuite, FoundedHostSuite),
// guest tasks, libvirt and disk image files of a host (starting the hosts,
// store records and the failure switch are in host_fixture.h). Free
// functions taking the cluster and the host they act on.
//
// Header only: a test that includes it links qxc, guestlib and
// btrfs_testing.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "guestlib/instance/guest_instance.h"
#include "harness/harness.h"
#include "harness/host_fixture.h"
#include "qxc/store/dashboard.h"
#include "qxc/services/service.h"
#include "talvenor/json_util.h"
#include "testing/btrfs_image.h"

namespace talvenor::test {

inline constexpr const char* kGuestApi = "ULVO.QXC.Guest";

// ---- Host set-up and teardown ----

// Options of `hosts` harness hosts, each in its own IPC namespace too,
// running the cluster and volume-object modules with 4 workers.
inline ClusterOptions GuestOptions(int hosts) {
  ClusterOptions o;
  o.hosts = hosts;
  o.modules = {"libwebcluster.so", "libnxoapi.so"};
  o.workers = 4;
  o.ipc_namespace = true;
  return o;
}

// A btrfs image of `bytes` mounted at the host's "/volume1"; null with the
// reason in *err.
inline talvenor::testing::BtrfsImage* MountVolume1(Cluster& c, int host, unsigned long long bytes,
                                                   std::string* err) {
  return talvenor::testing::BtrfsImage::Create(c.host(host).root + "/volume1", bytes, err)
      .release();
}

// Mounts a btrfs image of `bytes` at the host's "/volume1" (*volume) and
// records the host's repository `repo` there, named `name`. "" or what
// failed.
inline std::string AddVolumeWithRepository(Cluster& c, int host, unsigned long long bytes,
                                           const std::string& repo, const std::string& name,
                                           talvenor::testing::BtrfsImage** volume) {
  std::string err;
  *volume = MountVolume1(c, host, bytes, &err);
  if (!*volume) return "btrfs: " + err;
  if (!WriteRepositoryRecord(c, host, repo, c.host(host).host_id, "/volume1", name))
    return "repository record";
  return "";
}

// Founds a cluster through the API on standalone host 0 with its
// "/volume1"; the repository the founding made and the host's id in
// *repo and *host_id. "" or what failed.
inline std::string FoundClusterOnHost0(Cluster& c, std::string* repo, std::string* host_id) {
  namespace DB = UlvoQXC::DB;
  Json::Value p;
  p["addr"] = c.host(0).addr;
  p["volume_paths"].append("/volume1");
  CallResult r = c.Call(0, "ULVO.QXC.Cluster", 1, "create", p, Auth::kAdmin, 120);
  if (!r.success()) return "cluster create: " + r.raw;
  Json::Value ids;
  c.RunInJson(
      0,
      [] {
        std::vector<std::string> repos;
        DB::DashCate::Repository.List(repos);
        Json::Value a(Json::arrayValue);
        for (const auto& id : repos) a.append(id);
        a.append(DB::DBLocalhostID());
        return a;
      },
      &ids);
  if (!ids.isArray() || ids.size() != 2) return "repository list: " + talvenor::JsonToString(ids);
  *repo = ids[0].asString();
  *host_id = ids[1].asString();
  return "";
}

// The host of the single-host suites: a standalone host 0 (cluster and
// guest modules, 4 workers) with a 512 MiB "/volume1", which founds its
// cluster through the API, `settings` added to its host settings. "" or
// what failed; the repository the founding made and the host's id in
// *repo and *host_id.
inline std::string StartFoundedHost(Cluster** c, talvenor::testing::BtrfsImage** volume,
                                    std::string* repo, std::string* host_id,
                                    const std::vector<std::string>& settings = {}) {
  ClusterOptions o;
  o.hosts = 1;
  o.standalone = true;
  o.modules = {"libwebcluster.so", "libnxoapi.so"};
  o.workers = 4;
  o.extra_settings = settings;
  std::string err;
  if (!StartHosts(*c, o, &err)) return err;
  *volume = MountVolume1(**c, 0, 512ull << 20, &err);
  if (!*volume) return "btrfs: " + err;
  return FoundClusterOnHost0(**c, repo, host_id);
}

// Stops libvirtd on the hosts below `libvirtd_hosts`, all at once (their
// guests live in the hosts' namespaces, which teardown empties), then tears
// the cluster down and deletes it. Nothing when `c` is null.
inline void EndCluster(Cluster*& c, int libvirtd_hosts) {
  if (!c) return;
  std::vector<pid_t> stops;
  for (int i = 0; i < libvirtd_hosts && i < c->size(); ++i)
    stops.push_back(
        c->SpawnIn(i, [] { return UlvoQXC::QXCServiceManage("libvirtd", UlvoQXC::kServiceStop); }));
  for (pid_t p : stops)
    if (p > 0) c->WaitChild(p);
  c->Teardown();
  delete c;
  c = nullptr;
}

// The fixture of a guest suite (see SuiteHosts): at its end libvirtd stops
// on the hosts below Suite::kLibvirtdHosts (1 unless the suite declares
// its own, public), the hosts are torn down and deleted, then the btrfs
// volumes the set-up mounted in volumes_ are removed, in order.
template <class Suite>
class GuestHostsSuite : public SuiteHosts<Suite> {
 protected:
  static constexpr int kLibvirtdHosts = 1;

  // Host i, in turn, gets a btrfs "/volume1" of volumes[i].second bytes
  // (volumes_[i]) holding its repository volumes[i].first, named "repo";
  // what failed first in error_.
  static void AddRepositories(
      std::initializer_list<std::pair<const char*, unsigned long long>> volumes) {
    int i = 0;
    for (const auto& [repo, bytes] : volumes) {
      if (!SuiteHosts<Suite>::error_.empty()) return;
      SuiteHosts<Suite>::error_ =
          AddVolumeWithRepository(*SuiteHosts<Suite>::c_, i, bytes, repo, "repo", &volumes_[i]);
      ++i;
    }
  }

  static void TearDownTestSuite() {
    EndCluster(SuiteHosts<Suite>::c_, Suite::kLibvirtdHosts);
    for (auto*& v : volumes_) {
      delete v;
      v = nullptr;
    }
  }

  inline static talvenor::testing::BtrfsImage* volumes_[3] = {nullptr, nullptr, nullptr};
};

// A host of a guest suite: a standalone host 0 that founded its cluster
// through the API on its "/volume1" (StartFoundedHost; the volume is
// volumes_[0]), with the repository the founding made (repo_) and the
// host's id (host_id_).
template <class Suite>
class FoundedHostSuite : public GuestHostsSuite<Suite> {
 protected:
  using Hosts = SuiteHosts<Suite>;

  static void SetUpTestSuite() {
    Hosts::error_ =
        StartFoundedHost(&Hosts::c_, &GuestHostsSuite<Suite>::volumes_[0], &repo_, &host_id_);
  }

  inline static std::string repo_;
  inline static std::string host_id_;
};

// ---- Guest tasks ----

// How WaitGuestTask polls.
struct TaskWait {
  int polls = 600;
  int every_ms = 200;
  int call_timeout = 120;  // of each task_status call
  bool fail_on_timeout = false;
  // Sees each status view read, before the finish check.
  std::function<void(const Json::Value&)> seen;
};

// Polls task_status on `host` until the task has finished; its last status
// view (the call's body when a poll fails, null when it never finished).
inline Json::Value WaitGuestTask(Cluster& c, int host, const std::string& task_id,
                                 const TaskWait& w = {}) {
  Json::Value p;
  p["task_id"] = task_id;
  for (int i = 0; i < w.polls; ++i) {
    CallResult r = c.Call(host, kGuestApi, 1, "task_status", p, Auth::kAdmin, w.call_timeout);
    if (!r.success()) return r.body;
    const Json::Value& d = r.data();
    if (w.seen) w.seen(d);
    if (d["finished"].asBool()) return d;
    std::this_thread::sleep_for(std::chrono::milliseconds(w.every_ms));
  }
  if (w.fail_on_timeout)
    ADD_FAILURE() << "task " << task_id << " on host " << host << " did not finish";
  return Json::Value();
}

// Calls `method`_start on `host`; the task id it answered (the call is
// expected to succeed).
inline std::string StartGuestTask(Cluster& c, int host, const std::string& method,
                                  const Json::Value& p, int call_timeout) {
  CallResult r = c.Call(host, kGuestApi, 1, method + "_start", p, Auth::kAdmin, call_timeout);
  EXPECT_TRUE(r.success()) << r.raw;
  return r.data()["task_id"].asString();
}

// ---- Guest parameters ----

inline Json::Value GuestIdParam(const std::string& guest) {
  Json::Value p;
  p["guest_id"] = guest;
  return p;
}

inline Json::Value VNicSpec(const std::string& network) {
  Json::Value n;
  n["network_id"] = network;
  n["vnic_type"] = 1;
  n["prefer_sriov"] = false;
  return n;
}

inline Json::Value VDiskSpec(int mib, bool unmap = true) {
  Json::Value d;
  d["vdisk_size"] = mib;
  d["vdisk_mode"] = 1;
  d["unmap"] = unmap;
  return d;
}

// `count` vNICs on `network`.
inline Json::Value VNicSpecs(int count, const std::string& network) {
  Json::Value a(Json::arrayValue);
  for (int i = 0; i < count; ++i) a.append(VNicSpec(network));
  return a;
}

// One disk of each size in `mib`.
inline Json::Value VDiskSpecs(const std::vector<int>& mib, bool unmap = true) {
  Json::Value a(Json::arrayValue);
  for (int m : mib) a.append(VDiskSpec(m, unmap));
  return a;
}

// create_start parameters of a general guest: one vCPU without
// passthrough, 128 MB of video RAM, no USB device.
inline Json::Value GeneralGuestParams(const std::string& name, const std::string& repo,
                                      const Json::Value& vnics, const Json::Value& vdisks) {
  Json::Value p;
  p["name"] = name;
  p["vcpu_num"] = 1;
  p["cpu_passthru"] = false;
  p["vram_size"] = 128;
  p["vdiskrepo"] = repo;
  p["is_general_vm"] = true;
  p["vnics"] = vnics;
  p["vdisks"] = vdisks;
  p["usbs"] = Json::Value(Json::arrayValue);
  return p;
}

// ---- Libvirt of a host ----

// What virsh prints for `args` against the host's own libvirtd.
inline std::string Virsh(Cluster& c, int host, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {
      "/usr/bin/virsh", "-c",
      "qemu:///system?socket=" + c.host(host).root + "/run/libvirt/libvirt-sock"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  c.ExecIn(host, argv, &out);
  return out;
}

// The whole of a file ("" when unreadable), read in large blocks.
inline std::string ReadFile(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// The packaged kernel of this machine, the first /boot/vmlinuz-* by name
// ("" when none).
inline std::string PackagedKernel() {
  std::error_code ec;
  std::string first;
  for (const auto& e : std::filesystem::directory_iterator("/boot", ec)) {
    const std::string path = e.path().string();
    if (e.path().filename().string().rfind("vmlinuz-", 0) == 0 && (first.empty() || path < first))
      first = path;
  }
  return first;
}

// The kernel file a test guest boots: the packaged kernel as the
// uncompressed image the build made of it (QEMU enters it directly, without
// the decompressor's work under emulation), else the packaged kernel
// itself ("" when none).
inline std::string GuestKernel() {
  const std::string packaged = PackagedKernel();
  const auto [from, built] = BuiltGuestKernel();
  std::error_code ec;
  if (!packaged.empty() && packaged == from && std::filesystem::is_regular_file(built, ec))
    return built;
  return packaged;
}

// An initramfs (cpio newc) of the files (name, content) in order; "init"
// is executable.
inline std::string Cpio(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string cpio;
  int ino = 1;
  auto entry = [&](const std::string& name, unsigned mode, const std::string& body) {
    char head[111];
    snprintf(head, sizeof(head), "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X",
             ino++, mode, 0, 0, 1, 0, static_cast<unsigned>(body.size()), 0, 0, 0, 0,
             static_cast<unsigned>(name.size() + 1), 0);
    cpio += head;
    cpio += name;
    cpio += '\0';
    while (cpio.size() % 4) cpio += '\0';
    cpio += body;
    while (cpio.size() % 4) cpio += '\0';
  };
  for (const auto& [name, body] : files) entry(name, name == "init" ? 0100755 : 0100644, body);
  entry("TRAILER!!!", 0, "");
  return cpio;
}

// The boot files of a tiny guest on the host's "/volume1/boot": the
// guest kernel (GuestKernel) as "vmlinuz" and "initrd.cpio" holding /init (the
// program `init`), the kernel's modules `modules` (paths under
// /lib/modules/<version>/kernel/) as /m0.ko, /m1.ko, ... in order, and
// `extra` files. "" or what is missing.
inline std::string WriteTinyGuestBoot(
    Cluster& c, int host, const std::string& init, const std::vector<std::string>& modules,
    const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  namespace fs = std::filesystem;
  const std::string kernel = PackagedKernel();
  if (kernel.empty()) return "no packaged kernel in /boot (scripts/install-deps.sh)";
  const std::string version = fs::path(kernel).filename().string().substr(8);
  std::vector<std::pair<std::string, std::string>> files = {{"init", ReadFile(init)}};
  if (files[0].second.empty()) return "guest init " + init;
  for (const auto& m : modules) {
    std::string body = ReadFile("/lib/modules/" + version + "/kernel/" + m);
    if (body.empty()) return "kernel module " + m + " of " + version;
    files.push_back({"m" + std::to_string(files.size() - 1) + ".ko", std::move(body)});
  }
  files.insert(files.end(), extra.begin(), extra.end());
  const std::string boot = c.host(host).root + "/volume1/boot";
  std::error_code ec;
  fs::create_directories(boot, ec);
  fs::copy_file(GuestKernel(), boot + "/vmlinuz", fs::copy_options::overwrite_existing, ec);
  if (ec) return "kernel copy: " + ec.message();
  std::ofstream(boot + "/initrd.cpio", std::ios::binary | std::ios::trunc) << Cpio(files);
  return "";
}

// The boot files of the test guest with a QEMU guest agent on the host's
// "/volume1/boot": the guest kernel (GuestKernel) as "vmlinuz" and the build's
// initramfs (AgentGuestInitrd) as "agent-initrd.cpio". "" or what is
// missing.
inline std::string WriteAgentGuestBoot(Cluster& c, int host) {
  namespace fs = std::filesystem;
  const std::string kernel = PackagedKernel();
  if (kernel.empty()) return "no packaged kernel in /boot (scripts/install-deps.sh)";
  const std::string boot = c.host(host).root + "/volume1/boot";
  std::error_code ec;
  fs::create_directories(boot, ec);
  fs::copy_file(GuestKernel(), boot + "/vmlinuz", fs::copy_options::overwrite_existing, ec);
  if (ec) return "kernel copy: " + ec.message();
  fs::copy_file(AgentGuestInitrd(), boot + "/agent-initrd.cpio",
                fs::copy_options::overwrite_existing, ec);
  if (ec) return "agent initramfs " + AgentGuestInitrd() + ": " + ec.message();
  return "";
}

// Makes the guest boot the test guest with a guest agent written by
// WriteAgentGuestBoot (the guest's record names the boot files, as it
// does for every tiny test guest). True when the record took them.
inline bool UseAgentGuestBoot(Cluster& c, int host, const std::string& id) {
  return EditStoreRecord(c, host, UlvoQXC::DB::DashCate::Guest, id, [](Json::Value& o) {
    o["boot_kernel"] = "/volume1/boot/vmlinuz";
    o["boot_initrd"] = "/volume1/boot/agent-initrd.cpio";
  });
}

// What the guest's agent answers `command` with, asked through the host's
// libvirtd ("" when it answers nothing).
inline std::string AgentAnswer(Cluster& c, int host, const std::string& id,
                               const std::string& command) {
  const std::string out = Virsh(c, host, {"qemu-agent-command", "--timeout", "10", id,
                                          "{\"execute\":\"" + command + "\"}"});
  return out.find("\"return\"") != std::string::npos ? out : "";
}

// Waits up to `seconds` for the guest's agent to answer a ping.
inline bool WaitAgent(Cluster& c, int host, const std::string& id, int seconds = 90) {
  for (int i = 0; i < seconds * 2; ++i) {
    if (!AgentAnswer(c, host, id, "guest-ping").empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

// What the host's libvirtd wrote (for failure messages).
inline std::string LibvirtdLog(const Cluster& c, int host) {
  return ReadFile(c.host(host).root + "/var/log/talvenor/libvirtd.log");
}

// The pid of the guest's QEMU process on `host` (0 or less when none).
inline int GuestPid(Cluster& c, int host, const std::string& id) {
  Json::Value pj;
  c.RunInJson(
      host, [&] { return Json::Value(UlvoQXC::vgInstPid(id)); }, &pj);
  return pj.asInt();
}

// ---- Disk image files of a host ----

inline std::string RepoDir(const Cluster& c, int host, const std::string& repo) {
  return c.host(host).root + "/volume1/@talvenor/" + repo;
}
inline std::string DiskFile(const Cluster& c, int host, const std::string& repo,
                            const std::string& disk) {
  return RepoDir(c, host, repo) + "/" + disk + ".qcow2";
}

// How many ".qcow2" files `dir` holds.
inline size_t CountQcow2Files(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().extension() == ".qcow2") ++n;
  return n;
}

// Writes the byte `pattern` into the first `mib` MiB of the image `file`
// with qemu-io on `host` (expected to work).
inline void FillImage(Cluster& c, int host, const std::string& file, unsigned pattern, int mib) {
  char cmd[64];
  snprintf(cmd, sizeof(cmd), "write -P %u 0 %dM", pattern, mib);
  std::string out;
  EXPECT_EQ(c.ExecIn(host, {"/usr/bin/qemu-io", "-c", cmd, file}, &out), 0) << out;
}

// True when qemu-img, run on `host`, finds the images' contents equal (a
// failure otherwise).
inline bool SameImages(Cluster& c, int host, const std::string& a, const std::string& b) {
  std::string out;
  int rc = c.ExecIn(host, {"/usr/bin/qemu-img", "compare", "-U", a, b}, &out);
  if (rc != 0) ADD_FAILURE() << out;
  return rc == 0;
}

// The image's virtual size as qemu-img on `host` reads it (0 when
// unreadable).
inline unsigned long long ImageVirtualSize(Cluster& c, int host, const std::string& file) {
  std::string info;
  if (c.ExecIn(host, {"/usr/bin/qemu-img", "info", "-U", "--output=json", file}, &info) != 0)
    return 0;
  Json::Value parsed;
  size_t brace = info.find('{');
  if (brace == std::string::npos || !talvenor::JsonParse(info.substr(brace), &parsed)) return 0;
  return parsed["virtual-size"].asUInt64();
}

}  // namespace talvenor::test
