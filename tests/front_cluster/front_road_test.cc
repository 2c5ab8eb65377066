// The README's road on the hosts `tvhosts 3` starts, request by request as
// the README writes them: h0 founds the cluster without naming an address
// (so on 127.0.0.1), the first host add moves it to its real address and
// issues its certificates anew, and a guest on h0's repository powers on
// right after, nothing restarted. Then a host stopped with `tvhostctl stop`
// is removed, and the cluster works on without it. Last the repository's
// host stops while the guest runs on the other member: the guest, which
// has no system to heed a shutdown request, is powered off there.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/front_fixture.h"
#include "harness/guest_fixture.h"
#include "harness/guest_writes.h"
#include "harness/harness.h"
#include "harness/readme_hosts.h"

namespace {

using talvenor::test::CallResult;
using talvenor::test::Cluster;

constexpr const char* kFront = "ULVO.Talvenor.Cluster";
constexpr const char* kHost = "ULVO.Talvenor.Host";
constexpr const char* kAction = "ULVO.Talvenor.Guest.Action";

class FrontRoad : public talvenor::test::FrontSuite<FrontRoad> {
 protected:
  static void SetUpTestSuite() {
    if (!Start(talvenor::test::ReadmeHostsOptions(3))) return;
    error_ = talvenor::test::ReadmeHostsPrepare(*c_, &volumes_);
  }
  static void TearDownTestSuite() {
    // libvirtd's own mount namespace holds the volumes' mounts.
    if (c_) talvenor::test::StopRunningHosts(*c_);
    volumes_.clear();
    FrontSuite::TearDownTestSuite();
  }

  static std::string HostCtl() { return talvenor::test::BuildDir() + "/bin/tvhostctl"; }

  // A task of host 0 followed as the README says (get_progress until
  // "finished"): its last view, or the refusal's body.
  static Json::Value Wait(const CallResult& started) {
    if (!started.success()) return started.body;
    Json::Value q;
    q["task_id"] = started.data()["task_id"];
    for (int i = 0; i < 1500; ++i) {
      CallResult r = c_->Call(0, kFront, 1, "get_progress", q);
      if (r.success() && r.data()["finished"].asBool()) return r.data();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return Json::Value();
  }
  static Json::Value Add(int i, bool with_addr) {
    Json::Value h;
    h["name"] = "h" + std::to_string(i);
    h["ip"] = c_->host(i).addr;
    h["port"] = 5001;
    h["protocol"] = "https";
    h["fingerprint"] = c_->HttpsFingerprint(i);
    h["username"] = "admin";
    h["password"] = c_->admin_password();
    h["volume_paths"].append("/volume1");
    Json::Value p;
    p["type"] = "add";
    if (with_addr) p["addr"] = c_->host(0).addr;
    p["hosts"].append(h);
    return Wait(c_->Call(0, kHost, 1, "add", p, talvenor::test::Auth::kAdmin, 120));
  }
  // The host ids the front's host list of host `on` shows.
  static std::vector<std::string> Listed(int on) {
    std::vector<std::string> ids;
    CallResult r = c_->Call(on, kHost, 1, "list");
    for (const auto& h : r.data()["hosts"]) ids.push_back(h["host_id"].asString());
    return ids;
  }
  static std::string IdOf(int i) {
    Json::Value id;
    c_->RunInJson(i, [] { return Json::Value(UlvoQXC::DB::DBLocalhostID()); }, &id);
    return id.asString();
  }
  static CallResult Power(const std::string& action) {
    Json::Value p;
    p["guest_id"] = guest_;
    p["action"] = action;
    return c_->Call(0, kAction, 1, "pwr_ctl", p, talvenor::test::Auth::kAdmin, 180);
  }
  // The host (of the first `hosts`) whose libvirtd runs the guest; -1 when
  // none does.
  static int RunsOn(int hosts) {
    for (int i = 0; i < hosts; ++i)
      if (talvenor::test::Virsh(*c_, i, {"domstate", guest_}).find("running") != std::string::npos)
        return i;
    return -1;
  }
  // Makes the guest run on h1 (of the first `hosts`): powered off where it
  // runs, placed on h1 and powered on there, unless it runs there already.
  static void RunOnH1(int hosts) {
    if (RunsOn(hosts) == 1) return;
    if (RunsOn(hosts) != -1) {
      ASSERT_TRUE(Power("poweroff").success());
    }
    Json::Value hs;
    hs["guest_id"] = guest_;
    hs["host_id"] = IdOf(1);
    CallResult r = c_->Call(0, "ULVO.QXC.Guest", 1, "hostset", hs);
    ASSERT_TRUE(r.success()) << r.raw;
    CallResult on = Power("poweron");
    ASSERT_TRUE(on.success()) << on.raw << c_->LogContents(1);
  }
  static int HostIndex(const std::string& id) {
    for (int i = 0; i < c_->size(); ++i)
      if (IdOf(i) == id) return i;
    return -1;
  }
  // The guest's host by its record, as an index; -1 when unknown.
  static int RecordedHost() {
    Json::Value g = talvenor::test::GetRecord(*c_, 0, UlvoQXC::DB::DashCate::Guest, guest_,
                                              UlvoQXC::DB::_k::object);
    return HostIndex(g[UlvoQXC::DB::_k::host_id].asString());
  }

  // True when a log of host i (its own or its services') has `text`.
  static bool LogsHave(int i, const std::string& text) {
    if (c_->LogContents(i).find(text) != std::string::npos) return true;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator(c_->host(i).root + "/var/log/talvenor", ec)) {
      std::ifstream in(e.path());
      std::stringstream all;
      all << in.rdbuf();
      if (e.is_regular_file() && all.str().find(text) != std::string::npos) return true;
    }
    return false;
  }

  inline static std::vector<std::unique_ptr<talvenor::testing::BtrfsImage>> volumes_;
  inline static std::string guest_;
};

TEST_F(FrontRoad, A_GuestOnTheFoundersRepositoryRunsRightAfterTheFirstAdd) {
  // All through the set-up, one watch of every store stream of h0's
  // services that asks for progress notices hears nothing (the Host
  // records' watch of the export service's copy: its fourth), as a watch
  // its member dropped or left behind during the address move and the
  // joins would: the export service must notice, and must not drop or
  // pass over a want on its copy's word alone.
  Json::Value faults;
  faults["EtcdWatchMuteOne"]["after"] = 0;
  faults["EtcdWatchMuteOne"]["result"] = 3;
  talvenor::test::WriteFaults(c(), 0, faults);
  struct Heal {
    ~Heal() { talvenor::test::ClearFaults(*c_, 0); }
  } heal;
  Json::Value p;
  p["volume_paths"].append("/volume1");
  Json::Value end = Wait(c().Call(0, kFront, 1, "create", p));
  ASSERT_TRUE(end["success"].asBool()) << end << c().LogContents(0);
  end = Add(1, true);
  ASSERT_TRUE(end["success"].asBool()) << end << c().LogContents(0);
  end = Add(2, false);
  ASSERT_TRUE(end["success"].asBool()) << end << c().LogContents(0);

  std::string r0;
  CallResult repos = c().Call(0, "ULVO.Talvenor.Repo", 1, "list");
  const std::string h0 = IdOf(0);
  std::set<std::string> names;
  for (const auto& r : repos.data()["repos"]) {
    if (r["host_id"].asString() == h0) r0 = r["repo_id"].asString();
    // Each named after its host.
    EXPECT_EQ(r["name"].asString(), r["host_name"].asString() + "-repo1") << r;
    names.insert(r["name"].asString());
  }
  ASSERT_FALSE(r0.empty()) << repos.raw;
  EXPECT_EQ(names.size(), 3u) << repos.raw;
  Json::Value g;
  g["name"] = "vm1";
  g["vcpu_num"] = 1;
  g["vram_size"] = 256;
  g["cpu_passthru"] = false;
  g["repo_id"] = r0;
  g["vnics"] = Json::Value(Json::arrayValue);
  Json::Value disk;
  disk["vdisk_mode"] = 1;
  disk["vdisk_size"] = 1;
  disk["unmap"] = false;
  g["vdisks"].append(disk);
  g["guest_privilege"] = Json::Value(Json::arrayValue);
  g["is_general_vm"] = true;
  end = Wait(c().Call(0, "ULVO.Talvenor.Guest", 1, "create", g, talvenor::test::Auth::kAdmin, 120));
  ASSERT_TRUE(end["success"].asBool()) << end << c().LogContents(0);
  guest_ = end["data"]["guest_id"].asString();
  ASSERT_FALSE(guest_.empty()) << end;

  CallResult on = Power("poweron");
  ASSERT_TRUE(on.success()) << on.raw << c().LogContents(0);
  const int host = RunsOn(3);
  EXPECT_NE(host, -1) << c().LogContents(0);
  EXPECT_EQ(host, RecordedHost());

  // The last host to join runs it too (moved there while off, as the README
  // moves a stopped guest): its disk comes from h0's export.
  if (host != 2) {
    ASSERT_TRUE(Power("poweroff").success());
    Json::Value m;
    m["type"] = "host";
    m["guest_id"] = guest_;
    m["host_id"] = IdOf(2);
    CallResult moved = c().Call(0, kAction, 1, "move", m);
    ASSERT_TRUE(moved.success()) << moved.raw;
    on = Power("poweron");
    ASSERT_TRUE(on.success()) << on.raw << c().LogContents(0) << c().LogContents(2);
    EXPECT_EQ(RunsOn(3), 2) << c().LogContents(2);
    EXPECT_EQ(RecordedHost(), 2);
  }
  EXPECT_TRUE(LogsHave(0, "said nothing for")) << "no watch of h0 was silent";
}

TEST_F(FrontRoad, B_StoppedHostIsRemovedAndTheClusterWorksOn) {
  ASSERT_FALSE(guest_.empty());
  const std::string h2 = IdOf(2);
  // The guest runs through the removal on h1, its disk from h0's export
  // (h2 is to stop, which would move it anyway).
  ASSERT_NO_FATAL_FAILURE(RunOnH1(3));
  ASSERT_EQ(RunsOn(3), 1) << c().LogContents(1);
  std::string out;
  ASSERT_EQ(c().ExecIn(2, {HostCtl(), "stop"}, &out), 0) << out << c().LogContents(2);
  // Stopped, it stays so: a guest list still answered there starts no
  // libvirtd again.
  c().Call(2, "ULVO.Talvenor.Guest", 1, "list");
  EXPECT_LE(talvenor::test::HostServicePid(c(), 2, "libvirtd"), 0) << c().LogContents(2);

  Json::Value e;
  e["host_id"] = h2;
  e["name"] = "h2";
  Json::Value check;
  check["type"] = "remove_host";
  check["hosts"].append(e);
  CallResult r = c().Call(0, kHost, 1, "check_deletable", check);
  EXPECT_TRUE(r.success()) << r.raw;
  Json::Value p;
  p["hosts"].append(e);
  Json::Value end = Wait(c().Call(0, kHost, 2, "remove", p));
  ASSERT_TRUE(end["success"].asBool()) << end << c().LogContents(0);

  // Both remaining members see it gone, from the store's membership on.
  for (int i : {0, 1}) {
    std::vector<std::string> ids = Listed(i);
    EXPECT_EQ(ids.size(), 2u) << i;
    EXPECT_EQ(std::count(ids.begin(), ids.end(), h2), 0) << i;
  }
  ASSERT_EQ(c().Etcdctl(0, {"member", "list"}, &out), 0) << out;
  std::istringstream lines(out);
  int members = 0;
  for (std::string line; std::getline(lines, line);) members += !line.empty();
  EXPECT_EQ(members, 2) << out;

  // The removal's CA re-key paused no remote guest: h0's export daemon for
  // h1 was taken over on the new CA, h1's proxy moved the disk to it under
  // the running guest, and the former daemon ended once it had.
  bool moved = false;
  for (int i = 0; i < 120 && !moved; ++i) {
    moved = LogsHave(1, "moved to port") && LogsHave(0, "ended: its clients moved");
    if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(moved) << c().LogContents(0) << c().LogContents(1);
  EXPECT_EQ(RunsOn(2), 1) << c().LogContents(1);
  EXPECT_FALSE(LogsHave(1, "Guest [" + guest_ + "] paused on a disk I/O error"))
      << c().LogContents(1);

  // The guest still powers on.
  if (RunsOn(2) != -1) {
    ASSERT_TRUE(Power("poweroff").success());
  }
  CallResult on = Power("poweron");
  ASSERT_TRUE(on.success()) << on.raw << c().LogContents(0);
  const int host = RunsOn(2);
  EXPECT_NE(host, -1) << c().LogContents(0);
  EXPECT_EQ(host, RecordedHost());
}

TEST_F(FrontRoad, C_RepositoryHostStopsWhileItsDiskIsUsedElsewhere) {
  ASSERT_FALSE(guest_.empty());
  // The guest runs on h1, its disk on h0's repository.
  ASSERT_NO_FATAL_FAILURE(RunOnH1(2));
  ASSERT_EQ(RunsOn(2), 1) << c().LogContents(1);

  std::string out;
  ASSERT_EQ(c().ExecIn(0, {HostCtl(), "stop"}, &out), 0) << out << c().LogContents(0);
  EXPECT_EQ(RunsOn(2), -1) << c().LogContents(1);
}

}  // namespace
