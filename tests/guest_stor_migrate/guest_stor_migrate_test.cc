// Storage migration of "ULVO.QXC.Guest" between two harness hosts A and B
// (own network and IPC namespaces, loop-mounted btrfs "/volume1" each, real
// etcd, qemu-img disk files). A's guest moves to B's repository: its disk
// files travel to B through a DR-node credential made for the move, and
// every failure leaves the guest exactly as it was.
#include <cctype>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "guestlib/records/guest.h"
#include "harness/guest_fixture.h"
#include "harness/harness.h"
#include "qxc/store/dashboard.h"
#include "qxc/services/service.h"
#include "sitelink/node_db.h"
#include "talvenor/json_util.h"
#include "testing/btrfs_image.h"

namespace {

using namespace talvenor::test;
namespace DB = UlvoQXC::DB;
namespace fs = std::filesystem;

constexpr const char* kGuest = "ULVO.QXC.Guest";
constexpr const char* kRepoA = "5e1c2a73-9f6d-4b2e-8c7a-3d4e5f6a7b8c";
constexpr const char* kRepoB = "6f2d3b84-0a7e-4c3f-9d8b-4e5f6a7b8c9d";
constexpr const char* kUnknown = "11111111-2222-4333-8444-555555555555";
constexpr int kA = 0;
constexpr int kB = 1;


class GuestStorMigrate : public GuestHostsSuite<GuestStorMigrate> {
 public:
  static constexpr int kLibvirtdHosts = 0;

 protected:
  static void SetUpTestSuite() {
    ClusterOptions o = GuestOptions(2);
    o.modules.push_back("libdrnodeapi.so");
    o.modules.push_back("libvdiskmoveapi.so");
    // The move's credential and the disk go over member TLS: nothing of it
    // may need plain http between the members.
    o.extra_settings = {"serial=TVSTORMIG"};
    Start(o);
    AddRepositories({{kRepoA, 8192ull << 20}, {kRepoB, 1024ull << 20}});
  }

  void TearDown() override {
    for (int i = 0; i < 2; ++i) ClearFaults(*c_, i);
  }

  static CallResult G(int host, const std::string& method, const Json::Value& p,
                      int timeout = 180) {
    return c_->Call(host, kGuest, 1, method, p, Auth::kAdmin, timeout);
  }

  static std::string StartTask(int host, const std::string& method, const Json::Value& p) {
    return StartGuestTask(*c_, host, method, p, 180);
  }

  // Polls task_status until the task has finished; its last status view.
  // `each` runs between polls.
  static Json::Value WaitTask(int host, const std::string& task_id,
                              const std::function<void()>& each = nullptr) {
    TaskWait w;
    w.polls = 3000;
    w.every_ms = 100;
    w.call_timeout = 180;
    w.seen = [&each](const Json::Value& d) {
      if (each && !d["finished"].asBool()) each();
    };
    return WaitGuestTask(*c_, host, task_id, w);
  }

  static std::string DiskFile(int host, const std::string& repo, const std::string& disk) {
    return talvenor::test::DiskFile(*c_, host, repo, disk);
  }

  // A general guest on A's repository with disks of `mib` MiB each; the
  // first `fill[n]` MiB of disk n hold the byte 0x20 + n. Its id.
  static std::string MakeGuest(const std::vector<int>& mib, const std::vector<int>& fill,
                               std::vector<std::string>* disks) {
    Json::Value p = GeneralGuestParams("moving guest", kRepoA, Json::Value(Json::arrayValue),
                                       VDiskSpecs(mib));
    Json::Value st = WaitTask(kA, StartTask(kA, "create", p));
    EXPECT_TRUE(st["success"].asBool()) << st;
    disks->clear();
    for (const auto& d : st["data"]["vdisks"]) disks->push_back(d.asString());
    for (size_t i = 0; i < disks->size() && i < fill.size(); ++i)
      FillImage(*c_, kA, DiskFile(kA, kRepoA, (*disks)[i]), 0x20u + static_cast<unsigned>(i),
                fill[i]);
    return st["data"]["guest_id"].asString();
  }

  // Copies of the guest's disk files, to compare with after the move.
  static std::vector<std::string> Keep(const std::vector<std::string>& disks) {
    std::vector<std::string> kept;
    fs::create_directories(c_->host(kA).root + "/kept");
    for (const auto& d : disks) {
      kept.push_back(c_->host(kA).root + "/kept/" + d + ".qcow2");
      fs::copy_file(DiskFile(kA, kRepoA, d), kept.back(), fs::copy_options::overwrite_existing);
    }
    return kept;
  }

  static bool Same(const std::string& a, const std::string& b) {
    return SameImages(*c_, kA, a, b);
  }

  static Json::Value Record(int host, const DB::DashCate& cate, const std::string& id) {
    return GetRecord(*c_, host, cate, id);
  }

  // node_cred rows of host i.
  static int NodeCreds(int host) {
    Json::Value out;
    c_->RunInJson(
        host,
        [] {
          std::vector<UlvoDRNode::DRNode> all;
          UlvoDRNode::DRNodeDB::List(all, UlvoDRNode::DRNodeDB::NODE_CRED);
          return Json::Value(static_cast<int>(all.size()));
        },
        &out);
    return out.isInt() ? out.asInt() : -1;
  }

  static std::vector<std::string> Files(const std::string& dir, const std::string& suffix) {
    std::vector<std::string> v;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::string n = e.path().filename().string();
      if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
        v.push_back(n);
    }
    return v;
  }

  static void SetFault(int host, const std::string& text) { WriteFaultsText(*c_, host, text); }

  static Json::Value MoveParams(const std::string& guest) {
    Json::Value p;
    p["guest_id"] = guest;
    p["repo_id"] = kRepoB;
    return p;
  }

  // The disk files in B's repository.
  static std::vector<std::string> BDisks() {
    return Files(RepoDir(*c_, kB, kRepoB), ".qcow2");
  }

  // After a failed move: the guest is off on its old disks in A's
  // repository, those disks unchanged, and B keeps no disk of the move
  // (its disk files are those of `b_disks`).
  static void ExpectUntouched(const std::string& guest, const std::vector<std::string>& disks,
                              const std::vector<std::string>& kept,
                              const std::vector<std::string>& b_disks) {
    Json::Value g = Record(kA, DB::DashCate::Guest, guest);
    EXPECT_EQ(g[DB::_k::state].asInt(), 0) << g;
    EXPECT_EQ(g[DB::_k::repository_id].asString(), kRepoA);
    ASSERT_EQ(g[DB::_k::vdisks].size(), disks.size()) << g;
    for (size_t i = 0; i < disks.size(); ++i) {
      EXPECT_EQ(g[DB::_k::vdisks][static_cast<Json::ArrayIndex>(i)].asString(), disks[i]);
      EXPECT_TRUE(Same(DiskFile(kA, kRepoA, disks[i]), kept[i]));
    }
    const std::string b_repo = RepoDir(*c_, kB, kRepoB);
    std::vector<std::string> now = BDisks();
    std::sort(now.begin(), now.end());
    std::vector<std::string> before = b_disks;
    std::sort(before.begin(), before.end());
    EXPECT_EQ(now, before);
    EXPECT_TRUE(Files(b_repo, ".part").empty());
    EXPECT_FALSE(fs::exists(b_repo + "/guests/" + guest + ".json"));
    EXPECT_TRUE(Files(c_->host(kA).root + "/var/lib/talvenor/qxc/vdisk_jobs", ".json").empty());
  }
};

// A → B: the disks arrive on B equal to A's, A's files and records are
// gone, the guest names B's repository and its new disks, its local
// configuration moved, and the move's credential lived only during the move.
TEST_F(GuestStorMigrate, MovesDisksAndConfigToOtherHost) {
  std::vector<std::string> disks;
  const std::string guest = MakeGuest({192, 16}, {96, 4}, &disks);
  ASSERT_EQ(disks.size(), 2u);
  const std::vector<std::string> kept = Keep(disks);
  const std::vector<std::string> b_disks = BDisks();
  ASSERT_TRUE(fs::exists(RepoDir(*c_, kA, kRepoA) + "/guests/" + guest + ".json"));
  const int creds_before = NodeCreds(kA);
  ASSERT_GE(creds_before, 0);
  int creds_seen = creds_before;
  Json::Value st = WaitTask(kA, StartTask(kA, "stor_migrate", MoveParams(guest)),
                            [&] { creds_seen = std::max(creds_seen, NodeCreds(kA)); });
  ASSERT_TRUE(st["success"].asBool()) << st << c_->LogContents(kA) << c_->LogContents(kB);
  const Json::Value& data = st["data"];
  EXPECT_EQ(data["step_desc"].asString(), "Finishing");
  EXPECT_EQ(data["steps_total"].asInt(), 4);
  EXPECT_EQ(data["steps_current"].asInt(), 4);
  EXPECT_GT(data["migrate_disk_total"].asUInt64(), 96ull << 20);
  EXPECT_EQ(data["migrate_disk_progress"].asUInt64(), data["migrate_disk_total"].asUInt64());
  EXPECT_EQ(creds_seen, creds_before + 1) << "the move's credential during the move";
  EXPECT_EQ(NodeCreds(kA), creds_before) << "and not after it";

  Json::Value g = Record(kA, DB::DashCate::Guest, guest);
  EXPECT_EQ(g[DB::_k::state].asInt(), 0);
  EXPECT_EQ(g[DB::_k::repository_id].asString(), kRepoB);
  ASSERT_EQ(g[DB::_k::vdisks].size(), 2u) << g;
  for (Json::ArrayIndex i = 0; i < 2; ++i) {
    const std::string id = g[DB::_k::vdisks][i].asString();
    EXPECT_NE(id, disks[i]);
    EXPECT_TRUE(Same(DiskFile(kB, kRepoB, id), kept[i])) << i;
    Json::Value d = Record(kB, DB::DashCate::vDisk, id);
    EXPECT_EQ(d[DB::_k::repository_id].asString(), kRepoB) << d;
    EXPECT_EQ(d[DB::_k::guest_id].asString(), guest);
    EXPECT_EQ(d["minor"].asInt(), static_cast<int>(i));
    EXPECT_FALSE(fs::exists(DiskFile(kA, kRepoA, disks[i])));
    EXPECT_TRUE(Record(kA, DB::DashCate::vDisk, disks[i]).isNull());
  }
  EXPECT_EQ(BDisks().size(), b_disks.size() + 2);
  EXPECT_TRUE(fs::exists(RepoDir(*c_, kB, kRepoB) + "/guests/" + guest + ".json"));
  EXPECT_FALSE(fs::exists(RepoDir(*c_, kA, kRepoA) + "/guests/" + guest + ".json"));
  EXPECT_TRUE(Files(c_->host(kA).root + "/var/lib/talvenor/qxc/vdisk_jobs", ".json").empty());
  // No session or password reached a log line.
  for (int i = 0; i < 2; ++i) {
    const std::string log = c_->LogContents(i);
    EXPECT_EQ(log.find(c_->admin_password()), std::string::npos);
    EXPECT_EQ(log.find("X-Talvenor-Sid"), std::string::npos);
  }
}

// A move between two repositories of the same host goes the same way.
TEST_F(GuestStorMigrate, MovesWithinTheHost) {
  const std::string repo = "7a3e4c95-1b8f-4d40-ae9c-5f6a7b8c9d0e";
  fs::create_directories(c_->host(kA).root + "/volume2");
  const std::string host = c_->host(kA).host_id;
  ASSERT_TRUE(WriteRepositoryRecord(*c_, kA, repo, host, "/volume2", "second"));
  std::vector<std::string> disks;
  const std::string guest = MakeGuest({16}, {4}, &disks);
  const std::vector<std::string> kept = Keep(disks);
  Json::Value p = MoveParams(guest);
  p["repo_id"] = repo;
  CallResult r = G(kA, "stor_migrate", p);
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(kA);
  Json::Value g = Record(kA, DB::DashCate::Guest, guest);
  EXPECT_EQ(g[DB::_k::repository_id].asString(), repo);
  ASSERT_EQ(g[DB::_k::vdisks].size(), 1u);
  EXPECT_TRUE(Same(c_->host(kA).root + "/volume2/@talvenor/" + repo + "/" +
                       g[DB::_k::vdisks][0].asString() + ".qcow2",
                   kept[0]));
  EXPECT_FALSE(fs::exists(DiskFile(kA, kRepoA, disks[0])));
}

// Refusals before anything changes: bad parameters, an unknown guest or
// repository, a running guest, a guest with a snapshot.
TEST_F(GuestStorMigrate, RefusesBeforeChangingAnything) {
  std::vector<std::string> disks;
  const std::string guest = MakeGuest({8}, {1}, &disks);
  const std::vector<std::string> kept = Keep(disks);
  const std::vector<std::string> b_disks = BDisks();
  struct Case {
    const char* name;
    Json::Value params;
    int code;
  };
  Json::Value no_repo = MoveParams(guest);
  no_repo.removeMember("repo_id");
  Json::Value bad_guest = MoveParams("../etc");
  Json::Value unknown_guest = MoveParams(kUnknown);
  Json::Value unknown_repo = MoveParams(guest);
  unknown_repo["repo_id"] = kUnknown;
  const Case cases[] = {{"no repo", no_repo, 402},
                        {"bad guest id", bad_guest, 402},
                        {"unknown guest", unknown_guest, 900},
                        {"unknown repo", unknown_repo, 500}};
  for (const auto& c : cases) EXPECT_EQ(G(kA, "stor_migrate", c.params).error_code(), c.code) << c.name;

  ASSERT_EQ(c_->RunIn(kA, [guest] { return UlvoQXC::vgConfStateSet(guest, 1); }), 0);
  EXPECT_EQ(G(kA, "stor_migrate", MoveParams(guest)).error_code(), 910);
  ASSERT_EQ(c_->RunIn(kA, [guest] { return UlvoQXC::vgConfStateSet(guest, 0); }), 0);
  ExpectUntouched(guest, disks, kept, b_disks);

  Json::Value snap;
  snap["guest_id"] = guest;
  CallResult r = c_->Call(kA, "ULVO.QXC.GuestSnap", 1, "create", snap, Auth::kAdmin, 120);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(G(kA, "stor_migrate", MoveParams(guest)).error_code(), 1802);
  ExpectUntouched(guest, disks, kept, b_disks);
}

// B never lists the new disk: ten "list" requests, the new disk deleted on
// B, the old disk list back, 904.
TEST_F(GuestStorMigrate, DestinationNeverListingRollsBack) {
  std::vector<std::string> disks;
  const std::string guest = MakeGuest({16}, {4}, &disks);
  const std::vector<std::string> kept = Keep(disks);
  const std::vector<std::string> b_disks = BDisks();
  SetFault(kB, R"({"vDiskCollectInVolume": {"after": 0, "result": -5}})");
  // The handler's own log lines ("vdisk.cc:LINE Failed to ..."), not the
  // request's reason that repeats the text.
  auto listed = [&] {
    const std::string log = c_->LogContents(kB);
    size_t n = 0;
    const std::string what = " Failed to list vdisks in volume";
    for (size_t i = log.find(what); i != std::string::npos; i = log.find(what, i + 1)) {
      size_t j = i;
      while (j > 0 && std::isdigit(static_cast<unsigned char>(log[j - 1]))) --j;
      if (j < i && j >= 9 && log.compare(j - 9, 9, "vdisk.cc:") == 0) ++n;
    }
    return n;
  };
  const size_t before = listed();
  CallResult r = G(kA, "stor_migrate", MoveParams(guest));
  EXPECT_EQ(r.error_code(), 904) << r.raw;
  EXPECT_EQ(listed() - before, 10u);
  ClearFaults(*c_, kB);
  ExpectUntouched(guest, disks, kept, b_disks);
  EXPECT_EQ(NodeCreds(kA), 0);
}

// A failed configuration move no longer ends as success on the new disks:
// the new disks are deleted, the old ones kept, 500, state 0. The guest
// then moves once the fault is gone.
TEST_F(GuestStorMigrate, FailedConfigMoveRollsBack) {
  std::vector<std::string> disks;
  const std::string guest = MakeGuest({16, 8}, {4, 2}, &disks);
  const std::vector<std::string> kept = Keep(disks);
  const std::vector<std::string> b_disks = BDisks();
  SetFault(kA, R"({"RepoConfMigrate": {"after": 0, "result": -5}})");
  CallResult r = G(kA, "stor_migrate", MoveParams(guest));
  EXPECT_EQ(r.error_code(), 500) << r.raw;
  ClearFaults(*c_, kA);
  ExpectUntouched(guest, disks, kept, b_disks);

  r = G(kA, "stor_migrate", MoveParams(guest));
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(Record(kA, DB::DashCate::Guest, guest)[DB::_k::repository_id].asString(), kRepoB);
}

// The copy's progress stays unreadable after the first answer: the move
// gives up after 60 failed polls in a row instead of polling for ever.
TEST_F(GuestStorMigrate, UnreadableProgressEndsTheMove) {
  std::vector<std::string> disks;
  const std::string guest = MakeGuest({256}, {160}, &disks);
  const std::vector<std::string> kept = Keep(disks);
  const std::vector<std::string> b_disks = BDisks();
  SetFault(kA, R"({"vDiskAsyncJobProgressGet": {"after": 1, "result": -5}})");
  auto t0 = std::chrono::steady_clock::now();
  CallResult r = G(kA, "stor_migrate", MoveParams(guest), 300);
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_EQ(r.error_code(), 904) << r.raw;
  EXPECT_GE(secs.count(), 59);
  ClearFaults(*c_, kA);
  ExpectUntouched(guest, disks, kept, b_disks);
}

// Disks of 4095 MiB, 4097 MiB and 2 TiB + 1 MiB (sparse qcow2 files, so
// only their few written MiB travel) arrive on B whole: the records, B's
// lists and the files' virtual sizes keep every byte, the bytes written in
// each disk's last MiB arrive, and the task's byte counters stay whole.
// The second file also holds 4097 MiB reserved past its end (fallocate
// --keep-size: used, never read), so the used sizes the counters add up
// pass 4 GiB without any copy of that size: the total is their sum, the
// progress never above it nor going back, and at the end equal to it.
TEST_F(GuestStorMigrate, SizesOfFourGiBAndMoreMoveWhole) {
  constexpr unsigned long long kMiB = 1048576ull;
  const std::vector<int> mib = {4095, 4097, 2 * 1024 * 1024 + 1};
  std::vector<std::string> disks;
  const std::string guest = MakeGuest(mib, {1, 1, 1}, &disks);
  ASSERT_EQ(disks.size(), mib.size());
  std::string out;
  for (size_t i = 0; i < mib.size(); ++i) {
    const std::string cmd = "write -P 90 " + std::to_string(mib[i] - 1) + "M 1M";
    ASSERT_EQ(c_->ExecIn(kA, {"/usr/bin/qemu-io", "-c", cmd, DiskFile(kA, kRepoA, disks[i])},
                         &out),
              0)
        << out;
  }
  ASSERT_EQ(c_->ExecIn(kA, {"/usr/bin/fallocate", "--keep-size", "-o", "8GiB", "-l", "4097MiB",
                            DiskFile(kA, kRepoA, disks[1])},
                       &out),
            0)
      << out;
  const std::vector<std::string> kept = Keep(disks);
  CallResult r = c_->Call(kA, "ULVO.QXC.VDisk", 1, "list", GuestIdParam(guest), Auth::kAdmin);
  ASSERT_TRUE(r.success()) << r.raw;
  unsigned long long used = 0;
  for (const auto& d : r.data()["vdisks"]) used += d["used_size"].asUInt64();
  ASSERT_GT(used, 4097 * kMiB) << r.raw;

  // The counters of every status view that has them.
  std::vector<Json::Value> views;
  TaskWait w;
  w.polls = 3000;
  w.every_ms = 100;
  w.call_timeout = 180;
  w.seen = [&views](const Json::Value& v) {
    if (v["data"].isObject() && v["data"].isMember("migrate_disk_total")) views.push_back(v["data"]);
  };
  Json::Value st = WaitGuestTask(*c_, kA, StartTask(kA, "stor_migrate", MoveParams(guest)), w);
  ASSERT_TRUE(st["success"].asBool()) << st << c_->LogContents(kA) << c_->LogContents(kB);
  ASSERT_FALSE(views.empty());
  unsigned long long last = 0;
  for (const auto& d : views) {
    ASSERT_TRUE(d["migrate_disk_total"].isUInt64() && d["migrate_disk_progress"].isUInt64()) << d;
    ASSERT_EQ(d["migrate_disk_total"].asUInt64(), used) << d;
    ASSERT_LE(d["migrate_disk_progress"].asUInt64(), used) << d;
    ASSERT_GE(d["migrate_disk_progress"].asUInt64(), last) << d;
    last = d["migrate_disk_progress"].asUInt64();
  }
  EXPECT_EQ(st["data"]["steps_current"].asInt(), 4) << st;
  EXPECT_EQ(st["data"]["migrate_disk_total"].asUInt64(), used) << st;
  EXPECT_EQ(st["data"]["migrate_disk_progress"].asUInt64(), used) << st;

  Json::Value g = Record(kA, DB::DashCate::Guest, guest);
  EXPECT_EQ(g[DB::_k::repository_id].asString(), kRepoB);
  ASSERT_EQ(g[DB::_k::vdisks].size(), mib.size()) << g;
  r = c_->Call(kB, "ULVO.QXC.VDisk", 1, "list", GuestIdParam(guest), Auth::kAdmin);
  ASSERT_TRUE(r.success()) << r.raw;
  Json::Value vp;
  vp["dst_vol"] = "/volume1";
  CallResult vr = c_->Call(kB, "ULVO.QXC.VDisk", 1, "list", vp, Auth::kAdmin);
  ASSERT_TRUE(vr.success()) << vr.raw;
  auto find = [](const Json::Value& list, const std::string& id) {
    for (const auto& e : list)
      if (e["vdisk_id"].asString() == id) return e;
    return Json::Value();
  };
  for (size_t i = 0; i < mib.size(); ++i) {
    const std::string id = g[DB::_k::vdisks][static_cast<Json::ArrayIndex>(i)].asString();
    const unsigned long long want = static_cast<unsigned long long>(mib[i]) * kMiB;
    const std::string file = DiskFile(kB, kRepoB, id);
    EXPECT_EQ(Record(kB, DB::DashCate::vDisk, id)["size"].asUInt64(), want) << mib[i];
    EXPECT_EQ(find(r.data()["vdisks"], id)["total_size"].asUInt64(), want) << mib[i];
    EXPECT_EQ(find(vr.data()["vdisks"], id)["size"].asUInt64(), want) << mib[i];
    EXPECT_EQ(ImageVirtualSize(*c_, kB, file), want) << mib[i];
    const std::string cmd = "read -P 90 " + std::to_string(mib[i] - 1) + "M 1M";
    EXPECT_EQ(c_->ExecIn(kB, {"/usr/bin/qemu-io", "-r", "-c", cmd, file}, &out), 0) << out;
    EXPECT_EQ(out.find("Pattern verification failed"), std::string::npos) << out;
    EXPECT_TRUE(Same(file, kept[i])) << mib[i];
  }
}

// The receiving route takes a session login only, and only an upload.
TEST_F(GuestStorMigrate, ReceiveRouteRefusals) {
  Json::Value p(Json::objectValue);
  p["repo_id"] = kRepoB;
  EXPECT_EQ(c_->Call(kB, "ULVO.QXC.VDisk.Move", 1, "receive", p, Auth::kCluster).error_code(),
            105);
  EXPECT_EQ(c_->Call(kB, "ULVO.QXC.VDisk.Move", 1, "receive", p, Auth::kAdmin).error_code(), 402);
}

}  // namespace
