// The fixture of the guest move and edit tests: two harness hosts A and B: each has its own network and IPC namespace, its
// own loop-mounted btrfs "/volume1" and its own libvirtd; guests are real
// QEMU processes. The repository lies on A's volume; a guest on B reaches
// its disks through A's disk export service.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "guestlib/records/guest.h"
#include "harness/guest_fixture.h"
#include "harness/harness.h"
#include "qxc/store/dashboard.h"
#include "qxc/services/instance.h"
#include "qxc/services/service.h"
#include "talvenor/json_util.h"
#include "testing/btrfs_image.h"

namespace guest_move_test {

using namespace talvenor::test;
namespace DB = UlvoQXC::DB;
namespace fs = std::filesystem;

constexpr const char* kGuest = "ULVO.QXC.Guest";
constexpr const char* kNetwork = "6f1c2f7e-5a3b-4c1d-9e2f-0a1b2c3d4e5f";
constexpr const char* kRepo = "3c9a1e52-7d4b-4f0e-8a6c-1b2d3e4f5a6b";
constexpr int kA = 0;
constexpr int kB = 1;

class GuestMove : public talvenor::test::GuestHostsSuite<GuestMove> {
 public:
  static constexpr int kLibvirtdHosts = 2;
  static constexpr bool kClearFaultsAroundEachTest = true;

 protected:
  static void SetUpTestSuite() {
    ClusterOptions o = GuestOptions(2);
    o.modules = modules_;
    if (!Start(o)) return;
    for (int i = 0; i < 2; ++i) {
      if (i == kB && shared_volume_) {
        // B sees A's volume as its own (shared storage).
        fs::create_directories(c_->host(kB).root + "/volume1");
        if (mount((c_->host(kA).root + "/volume1").c_str(),
                  (c_->host(kB).root + "/volume1").c_str(), nullptr, MS_BIND, nullptr) != 0) {
          error_ = "bind mount";
          return;
        }
        continue;
      }
      std::string err;
      volumes_[i] = MountVolume1(*c_, i, 768ull << 20, &err);
      if (!volumes_[i]) {
        error_ = "btrfs: " + err;
        return;
      }
    }
    if (!WriteRepositoryRecord(*c_, kA, kRepo, c_->host(kA).host_id, "/volume1", "repo-a")) {
      error_ = "repository record";
      return;
    }
    // The hosts start as member hosts do: A's agents serve its
    // repository's disks to guests on B.
    for (int i = 0; i < 2 && error_.empty(); ++i)
      if (!c_->HostStart(i)) error_ = c_->error();
  }

  static void TearDownTestSuite() {
    if (c_ && shared_volume_) umount2((c_->host(kB).root + "/volume1").c_str(), MNT_DETACH);
    GuestHostsSuite::TearDownTestSuite();
  }

  static CallResult G(int host, const std::string& method, const Json::Value& p,
                      int timeout = 180) {
    return c_->Call(host, kGuest, 1, method, p, Auth::kAdmin, timeout);
  }

  // Writes the failure switch of a host (root, 0600).
  static void Faults(int host, const Json::Value& v) { WriteFaults(*c_, host, v); }
  static void ClearFaults() {
    for (int i = 0; i < 2; ++i) talvenor::test::ClearFaults(*c_, i);
  }

  // Polls task_status on `host` until the task has finished; its last
  // status view. `steps` gets each distinct steps_current seen.
  static Json::Value WaitTask(int host, const std::string& task_id, std::set<int>* steps = nullptr) {
    TaskWait w;
    w.polls = 1500;
    w.every_ms = 100;
    w.call_timeout = 180;
    w.seen = [steps](const Json::Value& d) {
      if (steps && d["data"].isMember("steps_current")) steps->insert(d["data"]["steps_current"].asInt());
    };
    return WaitGuestTask(*c_, host, task_id, w);
  }

  // Starts `method`_start on `host` and waits for its end.
  static Json::Value RunTask(int host, const std::string& method, const Json::Value& p,
                             std::set<int>* steps = nullptr) {
    std::string task = StartGuestTask(*c_, host, method, p, 180);
    EXPECT_EQ(task.rfind("QXCGuest", 0), 0u) << task;
    return WaitTask(host, task, steps);
  }

  static Json::Value Record(const DB::DashCate& cate, const std::string& id) {
    return GetRecord(*c_, kA, cate, id);
  }

  static bool EditRecord(const std::string& id, const std::function<void(Json::Value&)>& edit) {
    return EditStoreRecord(*c_, kA, DB::DashCate::Guest, id, edit);
  }

  static std::string RepoDir(int host) { return talvenor::test::RepoDir(*c_, host, kRepo); }

  static std::string Virsh(int host, const std::vector<std::string>& args) {
    return talvenor::test::Virsh(*c_, host, args);
  }

  static int Pid(int host, const std::string& id) { return GuestPid(*c_, host, id); }

  static std::string DaemonLog(int host) { return LibvirtdLog(*c_, host); }

  static Json::Value Id(const std::string& guest) { return GuestIdParam(guest); }

  static Json::Value Disk(int mib) { return VDiskSpec(mib); }

  // A general guest with one vNIC and the given disks, made on A and
  // assigned to A; its id ("" on failure).
  static std::string MakeGuest(const std::vector<int>& disk_mib, const std::string& name = "g",
                               bool with_nic = true) {
    Json::Value p =
        GeneralGuestParams(name, kRepo, VNicSpecs(with_nic ? 1 : 0, kNetwork), VDiskSpecs(disk_mib));
    Json::Value st = RunTask(kA, "create", p);
    EXPECT_TRUE(st["success"].asBool()) << st;
    std::string id = st["data"]["guest_id"].asString();
    Json::Value hs = Id(id);
    hs["host_id"] = c_->host(kA).host_id;
    EXPECT_TRUE(G(kA, "hostset", hs).success());
    return id;
  }

  // Powers the guest on on A; true when its domain runs there.
  static bool PowerOn(const std::string& id) {
    CallResult r = G(kA, "poweron", Id(id));
    EXPECT_TRUE(r.success()) << r.raw << DaemonLog(kA);
    return r.success() && Virsh(kA, {"domstate", id}).find("running") != std::string::npos;
  }

  static Json::Value MigrateParams(const std::string& id, int to) {
    Json::Value p = Id(id);
    p["host_id"] = c_->host(to).host_id;
    return p;
  }

  static size_t Count(const DB::DashCate& cate) { return CountStoreRecords(*c_, kA, cate); }

  static size_t CountDiskFiles() { return CountQcow2Files(RepoDir(kA)); }

  static std::string DiskFile(const std::string& disk) { return RepoDir(kA) + "/" + disk + ".qcow2"; }
  // Writes `mib` MiB of the byte `fill` at the start of the disk's content.
  static bool Fill(const std::string& disk, int mib, char fill) {
    std::string raw = c_->host(kA).root + "/fill.raw";
    {
      std::ofstream out(raw, std::ios::binary | std::ios::trunc);
      std::string chunk(1 << 20, fill);
      for (int i = 0; i < mib; ++i) out.write(chunk.data(), chunk.size());
    }
    int rc = c_->ExecIn(kA, {"/usr/bin/qemu-img", "convert", "-n", "-f", "raw", "-O", "qcow2",
                             raw, DiskFile(disk)});
    fs::remove(raw);
    return rc == 0;
  }
  // 0 when both images hold the same content.
  static int Compare(const std::string& a, const std::string& b) {
    std::string out;
    return c_->ExecIn(kA, {"/usr/bin/qemu-img", "compare", "-U", a, b}, &out);
  }

  // B binds A's volume in place of a volume of its own.
  static inline bool shared_volume_ = false;
  // Modules the hosts load (a derived suite may add the front).
  static inline std::vector<std::string> modules_{"libwebcluster.so"};
};

}  // namespace guest_move_test
