// The fixture of the guest move and edit tests: two harness hosts A and B: each has its own network and IPC namespace, its
// own loop-mounted btrfs "/volume1" and its own libvirtd; guests are real
// QEMU processes. The repository lies on A's volume; a migrated guest's
// disks are copied to B's.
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

#include "guestlib/guest.h"
#include "harness/harness.h"
#include "qxc/dashboard.h"
#include "qxc/instance.h"
#include "qxc/service.h"
#include "talvenor/json_util.h"
#include "testing/btrfs_image.h"

namespace guest_move_test {

using talvenor::test::Auth;
using talvenor::test::CallResult;
using talvenor::test::Cluster;
using talvenor::test::ClusterOptions;
namespace DB = UlvoQXC::DB;
namespace fs = std::filesystem;

constexpr const char* kGuest = "ULVO.QXC.Guest";
constexpr const char* kNetwork = "6f1c2f7e-5a3b-4c1d-9e2f-0a1b2c3d4e5f";
constexpr const char* kRepo = "3c9a1e52-7d4b-4f0e-8a6c-1b2d3e4f5a6b";
constexpr int kA = 0;
constexpr int kB = 1;

class GuestMove : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ClusterOptions o;
    o.hosts = 2;
    o.modules = modules_;
    o.workers = 4;
    o.ipc_namespace = true;
    c_ = new Cluster(o);
    if (!c_->Up()) {
      setup_error_ = "harness: " + c_->error();
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (i == kB && shared_volume_) {
        // B sees A's volume as its own (shared storage).
        fs::create_directories(c_->host(kB).root + "/volume1");
        if (mount((c_->host(kA).root + "/volume1").c_str(),
                  (c_->host(kB).root + "/volume1").c_str(), nullptr, MS_BIND, nullptr) != 0) {
          setup_error_ = "bind mount";
          return;
        }
        continue;
      }
      std::string err;
      volumes_[i] = talvenor::testing::BtrfsImage::Create(c_->host(i).root + "/volume1",
                                                         768ull << 20, &err)
                        .release();
      if (!volumes_[i]) {
        setup_error_ = "btrfs: " + err;
        return;
      }
    }
    const std::string a = c_->host(kA).host_id;
    bool ok = c_->RunIn(kA, [a] {
      Json::Value r(Json::objectValue);
      r[DB::_k::repository_id] = kRepo;
      r[DB::_k::host_id] = a;
      r[DB::_k::location_volume] = "/volume1";
      r[DB::_k::name] = "repo-a";
      return DB::Dashboard(DB::DashCate::Repository, kRepo).Set(r, DB::_k::object) == 0 ? 0 : 1;
    }) == 0;
    if (!ok) setup_error_ = "repository record";
  }

  static void TearDownTestSuite() {
    if (c_ && shared_volume_) umount2((c_->host(kB).root + "/volume1").c_str(), MNT_DETACH);
    if (c_) {
      for (int i = 0; i < c_->size(); ++i)
        c_->RunIn(i, [] { return UlvoQXC::QXCServiceManage("libvirtd", UlvoQXC::kServiceStop); });
      c_->Teardown();
      delete c_;
      c_ = nullptr;
    }
    for (auto*& v : volumes_) {
      delete v;
      v = nullptr;
    }
  }

  void SetUp() override {
    if (!setup_error_.empty()) FAIL() << setup_error_;
    ClearFaults();
  }
  void TearDown() override {
    if (setup_error_.empty()) ClearFaults();
  }

  static CallResult G(int host, const std::string& method, const Json::Value& p,
                      int timeout = 180) {
    return c_->Call(host, kGuest, 1, method, p, Auth::kAdmin, timeout);
  }

  // Writes the failure switch of a host (root, 0600).
  static void Faults(int host, const Json::Value& v) {
    std::string path = c_->host(host).root + "/etc/talvenor/faults.json";
    std::ofstream(path) << talvenor::JsonToString(v);
    chmod(path.c_str(), 0600);
  }
  static void ClearFaults() {
    for (int i = 0; i < 2; ++i) fs::remove(c_->host(i).root + "/etc/talvenor/faults.json");
  }

  // Polls task_status on `host` until the task has finished; its last
  // status view. `steps` gets each distinct steps_current seen.
  static Json::Value WaitTask(int host, const std::string& task_id, std::set<int>* steps = nullptr) {
    Json::Value p;
    p["task_id"] = task_id;
    for (int i = 0; i < 1500; ++i) {
      CallResult r = G(host, "task_status", p);
      if (!r.success()) return r.body;
      const Json::Value& d = r.data();
      if (steps && d["data"].isMember("steps_current")) steps->insert(d["data"]["steps_current"].asInt());
      if (d["finished"].asBool()) return d;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return Json::Value();
  }

  // Starts `method`_start on `host` and waits for its end.
  static Json::Value RunTask(int host, const std::string& method, const Json::Value& p,
                             std::set<int>* steps = nullptr) {
    CallResult r = G(host, method + "_start", p);
    EXPECT_TRUE(r.success()) << r.raw;
    std::string task = r.data()["task_id"].asString();
    EXPECT_EQ(task.rfind("QXCGuest", 0), 0u) << task;
    return WaitTask(host, task, steps);
  }

  static Json::Value Record(const DB::DashCate& cate, const std::string& id) {
    Json::Value out;
    c_->RunInJson(
        kA,
        [&] {
          Json::Value v;
          return DB::Dashboard(cate, id).Get(v, DB::_k::object) == 0 ? v : Json::Value();
        },
        &out);
    return out;
  }

  static bool EditRecord(const std::string& id, const std::function<void(Json::Value&)>& edit) {
    Json::Value done;
    c_->RunInJson(
        kA,
        [&] {
          DB::Dashboard rec(DB::DashCate::Guest, id);
          Json::Value o;
          if (rec.Get(o, DB::_k::object) != 0) return Json::Value(false);
          edit(o);
          return Json::Value(rec.Set(o, DB::_k::object) == 0);
        },
        &done);
    return done.asBool();
  }

  static std::string RepoDir(int host) {
    return c_->host(host).root + "/volume1/@talvenor/" + kRepo;
  }

  static std::string Virsh(int host, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/virsh", "-c",
                                     "qemu:///system?socket=" + c_->host(host).root +
                                         "/run/libvirt/libvirt-sock"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    c_->ExecIn(host, argv, &out);
    return out;
  }

  static int Pid(int host, const std::string& id) {
    Json::Value pj;
    c_->RunInJson(host, [&] { return Json::Value(UlvoQXC::vgInstPid(id)); }, &pj);
    return pj.asInt();
  }

  static std::string DaemonLog(int host) {
    std::ifstream in(c_->host(host).root + "/var/log/talvenor/libvirtd.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  static Json::Value Id(const std::string& guest) {
    Json::Value p;
    p["guest_id"] = guest;
    return p;
  }

  static Json::Value Disk(int mib) {
    Json::Value d;
    d["vdisk_size"] = mib;
    d["vdisk_mode"] = 1;
    d["unmap"] = true;
    return d;
  }

  // A general guest with one vNIC and the given disks, made on A and
  // assigned to A; its id ("" on failure).
  static std::string MakeGuest(const std::vector<int>& disk_mib, const std::string& name = "g",
                               bool with_nic = true) {
    Json::Value p;
    p["name"] = name;
    p["vcpu_num"] = 1;
    p["cpu_passthru"] = false;
    p["vram_size"] = 128;
    p["vdiskrepo"] = kRepo;
    p["is_general_vm"] = true;
    Json::Value nic;
    nic["network_id"] = kNetwork;
    nic["vnic_type"] = 1;
    nic["prefer_sriov"] = false;
    p["vnics"] = Json::Value(Json::arrayValue);
    if (with_nic) p["vnics"].append(nic);
    p["vdisks"] = Json::Value(Json::arrayValue);
    for (int m : disk_mib) p["vdisks"].append(Disk(m));
    p["usbs"] = Json::Value(Json::arrayValue);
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

  static size_t Count(const DB::DashCate& cate) {
    Json::Value out;
    c_->RunInJson(
        kA,
        [&] {
          std::vector<std::string> ids;
          cate.List(ids);
          return Json::Value(static_cast<Json::UInt>(ids.size()));
        },
        &out);
    return out.asUInt();
  }

  static size_t CountDiskFiles() {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(RepoDir(kA), ec))
      if (e.path().extension() == ".qcow2") ++n;
    return n;
  }

  static inline Cluster* c_ = nullptr;
  static inline talvenor::testing::BtrfsImage* volumes_[2] = {nullptr, nullptr};
  static inline std::string setup_error_;
  // B binds A's volume in place of a volume of its own.
  static inline bool shared_volume_ = false;
  // Modules the hosts load (a derived suite may add the front).
  static inline std::vector<std::string> modules_{"libwebcluster.so"};
};

}  // namespace guest_move_test
