// A two-host cluster made on the README's road keeps working when one host
// is stopped the ordinary way (`tvhostctl stop`): the stopped host leaves
// the store's member list, so the other keeps its quorum, its lease and its
// guests, and takes store writes; the stopped host's next start adds it
// back as a voting member. The last member never leaves, a host whose
// store peers are all stopped says so at its start and forms no cluster
// of its own, and a leave cut short or left without an answer still ends
// with both hosts voting after the next start.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/front_fixture.h"
#include "harness/guest_fixture.h"
#include "harness/guest_writes.h"
#include "harness/host_fixture.h"
#include "harness/harness.h"
#include "harness/readme_hosts.h"

namespace {

using talvenor::test::CallResult;

constexpr const char* kFront = "ULVO.Talvenor.Cluster";
constexpr const char* kHost = "ULVO.Talvenor.Host";
constexpr const char* kGuest = "ULVO.Talvenor.Guest";
constexpr const char* kAction = "ULVO.Talvenor.Guest.Action";

class QuorumRoad : public talvenor::test::FrontSuite<QuorumRoad> {
 protected:
  static void SetUpTestSuite() {
    if (!Start(talvenor::test::ReadmeHostsOptions(2))) return;
    error_ = talvenor::test::ReadmeHostsPrepare(*c_, &volumes_);
  }
  static void TearDownTestSuite() {
    // libvirtd's own mount namespace holds the volumes' mounts.
    if (c_) talvenor::test::StopRunningHosts(*c_);
    volumes_.clear();
    FrontSuite::TearDownTestSuite();
  }

  static std::string HostCtl() { return talvenor::test::BuildDir() + "/bin/tvhostctl"; }

  // A task started on host `on`, followed there as the README says
  // (get_progress until "finished"): its last view, or the refusal's body.
  static Json::Value Wait(const CallResult& started, int on = 0) {
    if (!started.success()) return started.body;
    Json::Value q;
    q["task_id"] = started.data()["task_id"];
    for (int i = 0; i < 1500; ++i) {
      CallResult r = c_->Call(on, kFront, 1, "get_progress", q);
      if (r.success() && r.data()["finished"].asBool()) return r.data();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return Json::Value();
  }
  static std::string IdOf(int i) {
    Json::Value id;
    c_->RunInJson(i, [] { return Json::Value(UlvoQXC::DB::DBLocalhostID()); }, &id);
    return id.asString();
  }
  // A guest without a NIC on repository `repo`, made through host `on`;
  // its id ("" on failure).
  static std::string MakeGuest(int on, const std::string& name, const std::string& repo) {
    Json::Value g;
    g["name"] = name;
    g["vcpu_num"] = 1;
    g["vram_size"] = 256;
    g["cpu_passthru"] = false;
    g["repo_id"] = repo;
    g["vnics"] = Json::Value(Json::arrayValue);
    Json::Value disk;
    disk["vdisk_mode"] = 1;
    disk["vdisk_size"] = 1;
    disk["unmap"] = false;
    g["vdisks"].append(disk);
    g["guest_privilege"] = Json::Value(Json::arrayValue);
    g["is_general_vm"] = true;
    Json::Value end =
        Wait(c_->Call(on, kGuest, 1, "create", g, talvenor::test::Auth::kAdmin, 120), on);
    EXPECT_TRUE(end["success"].asBool()) << end << c_->LogContents(on);
    return end["data"]["guest_id"].asString();
  }
  static CallResult Power(int on, const std::string& guest, const std::string& action) {
    Json::Value p;
    p["guest_id"] = guest;
    p["action"] = action;
    return c_->Call(on, kAction, 1, "pwr_ctl", p, talvenor::test::Auth::kAdmin, 180);
  }
  static std::string DomState(int i, const std::string& guest) {
    return talvenor::test::Virsh(*c_, i, {"domstate", guest});
  }
  // The store's members as host i's etcdctl lists them, one line each.
  static std::vector<std::string> Members(int i) {
    std::string out;
    std::vector<std::string> lines;
    if (c_->Etcdctl(i, {"member", "list"}, &out) != 0) return {"etcdctl failed: " + out};
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
    return lines;
  }
  static std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  // Every line a started voter ("<id>, started, <name>, <peer>, <client>, false").
  static bool AllStartedVoters(const std::vector<std::string>& lines) {
    for (const auto& l : lines)
      if (l.find(", started, ") == std::string::npos || l.size() < 5 ||
          l.compare(l.size() - 5, 5, "false") != 0)
        return false;
    return true;
  }
  // What a stop prints when its member left: the removal answered, or its
  // answer lost (a member that removes itself may stop before it answers;
  // the next start then asks the other host).
  static bool Left(const std::string& out) {
    return out.find("left the cluster store's member list") != std::string::npos ||
           out.find("the store member stopped answering during its leave") != std::string::npos;
  }
  // h0 starts the way a host starts: it is added back, and both hosts list
  // two started voters.
  static void RejoinH0() {
    std::string out;
    ASSERT_EQ(c().ExecIn(0, {HostCtl(), "start"}, &out), 0) << out << c().LogContents(0);
    EXPECT_NE(out.find("a voting member of the cluster store again"), std::string::npos) << out;
    for (int i : {0, 1}) {
      const std::vector<std::string> members = Members(i);
      EXPECT_EQ(members.size(), 2u) << i << "\n" << Joined(members);
      EXPECT_TRUE(AllStartedVoters(members)) << i << "\n" << Joined(members);
    }
  }
  static void SetHostSetting(int i, const std::string& line) {
    std::ofstream(c_->host(i).root + "/etc/talvenor/host.conf", std::ios::app) << line << "\n";
  }

  inline static std::vector<std::unique_ptr<talvenor::testing::BtrfsImage>> volumes_;
};

TEST_F(QuorumRoad, AStoppedHostLeavesTheStoreAndTheOtherWorksOn) {
  Json::Value p;
  p["volume_paths"].append("/volume1");
  Json::Value end = Wait(c().Call(0, kFront, 1, "create", p));
  ASSERT_TRUE(end["success"].asBool()) << end << c().LogContents(0);
  {
    Json::Value h;
    h["name"] = "h1";
    h["ip"] = c().host(1).addr;
    h["port"] = 5001;
    h["protocol"] = "https";
    h["fingerprint"] = c().HttpsFingerprint(1);
    h["username"] = "admin";
    h["password"] = c().admin_password();
    h["volume_paths"].append("/volume1");
    Json::Value add;
    add["type"] = "add";
    add["addr"] = c().host(0).addr;
    add["hosts"].append(h);
    end = Wait(c().Call(0, kHost, 1, "add", add, talvenor::test::Auth::kAdmin, 120));
    ASSERT_TRUE(end["success"].asBool()) << end << c().LogContents(0);
  }
  const std::string h0 = IdOf(0), h1 = IdOf(1);
  std::string r1;
  CallResult repos = c().Call(0, "ULVO.Talvenor.Repo", 1, "list");
  for (const auto& r : repos.data()["repos"])
    if (r["host_id"].asString() == h1) r1 = r["repo_id"].asString();
  ASSERT_FALSE(r1.empty()) << repos.raw;

  // vm1 runs on h1, its disk in h1's repository.
  const std::string vm1 = MakeGuest(0, "vm1", r1);
  ASSERT_FALSE(vm1.empty());
  Json::Value m;
  m["type"] = "host";
  m["guest_id"] = vm1;
  m["host_id"] = h1;
  CallResult moved = c().Call(0, kAction, 1, "move", m);
  ASSERT_TRUE(moved.success()) << moved.raw;
  CallResult on = Power(0, vm1, "poweron");
  ASSERT_TRUE(on.success()) << on.raw << c().LogContents(0) << c().LogContents(1);
  ASSERT_NE(DomState(1, vm1).find("running"), std::string::npos) << c().LogContents(1);
  const std::vector<pid_t> qemu = talvenor::test::QemuPids(vm1);
  ASSERT_EQ(qemu.size(), 1u);
  ASSERT_EQ(Members(1).size(), 2u) << Joined(Members(1));

  // h0 stops the ordinary way: its member leaves the store's member list.
  const size_t h1_log_at = c().LogContents(1).size();
  std::string out;
  ASSERT_EQ(c().ExecIn(0, {HostCtl(), "stop"}, &out), 0) << out << c().LogContents(0);
  EXPECT_TRUE(Left(out)) << out;
  std::vector<std::string> members = Members(1);
  ASSERT_EQ(members.size(), 1u) << Joined(members);
  EXPECT_NE(members[0].find(c().host(1).addr), std::string::npos) << members[0];

  // Past two lease times, and then some, h1 keeps its lease: vm1 runs on,
  // the same QEMU, never paused.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(25);
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(talvenor::test::QemuPids(vm1), qemu) << c().LogContents(1);
    const std::string state = DomState(1, vm1);
    ASSERT_NE(state.find("running"), std::string::npos) << state << c().LogContents(1);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // Its fencer never saw the lease lapse.
  const std::string h1_log = c().LogContents(1);
  EXPECT_EQ(h1_log.find("Lease not renewed", h1_log_at), std::string::npos)
      << h1_log.substr(h1_log_at);
  // h1 takes store writes through its API: a new guest, which powers on
  // (a host without its lease starts none).
  const std::string vm2 = MakeGuest(1, "vm2", r1);
  ASSERT_FALSE(vm2.empty()) << c().LogContents(1);
  m["guest_id"] = vm2;
  moved = c().Call(1, kAction, 1, "move", m);
  ASSERT_TRUE(moved.success()) << moved.raw << c().LogContents(1);
  on = Power(1, vm2, "poweron");
  EXPECT_TRUE(on.success()) << on.raw << c().LogContents(1);
  EXPECT_NE(DomState(1, vm2).find("running"), std::string::npos) << c().LogContents(1);

  // h0 starts again the way a host starts: it is added back and votes.
  RejoinH0();
  // Its Host record names its new member.
  Json::Value recorded = talvenor::test::GetRecord(c(), 1, UlvoQXC::DB::DashCate::Host, h0,
                                                   UlvoQXC::DB::_k::etcd_member_id);
  members = Members(1);
  bool named = false;
  for (const auto& l : members) {
    std::istringstream row(l);
    std::string hex;
    std::getline(row, hex, ',');
    if (l.find(c().host(0).addr) != std::string::npos && !recorded.asString().empty())
      named = std::stoull(hex, nullptr, 16) == std::stoull(recorded.asString());
  }
  EXPECT_TRUE(named) << recorded << "\n" << Joined(members);
  // A write through h0's API.
  const std::string vm3 = MakeGuest(0, "vm3", r1);
  EXPECT_FALSE(vm3.empty()) << c().LogContents(0);
  EXPECT_EQ(talvenor::test::QemuPids(vm1), qemu);
}

TEST_F(QuorumRoad, BTheLastMemberStaysAndAStartWithoutPeersWaits) {
  // h1 stops (its guests shut down: their disks are there), then h0, the last
  // member, which stays in the store's member list.
  std::string out;
  ASSERT_EQ(c().ExecIn(1, {HostCtl(), "stop"}, &out), 0) << out << c().LogContents(1);
  EXPECT_TRUE(Left(out)) << out;
  ASSERT_EQ(Members(0).size(), 1u) << Joined(Members(0));
  out.clear();
  ASSERT_EQ(c().ExecIn(0, {HostCtl(), "stop"}, &out), 0) << out << c().LogContents(0);
  EXPECT_NE(out.find("the last member of the cluster store stays"), std::string::npos) << out;

  // h1 starts first: nobody answers; it says whom to start and starts no
  // store member of its own.
  SetHostSetting(1, "store_rejoin_wait_sec=4");
  out.clear();
  EXPECT_NE(c().ExecIn(1, {HostCtl(), "start"}, &out), 0) << out;
  EXPECT_NE(out.find("the cluster store's other members do not answer: start h0 first"),
            std::string::npos)
      << out;
  std::string none;
  EXPECT_NE(c().Etcdctl(1, {"member", "list"}, &none), 0) << none;

  // h0 starts, then h1 again: both vote.
  out.clear();
  ASSERT_EQ(c().ExecIn(0, {HostCtl(), "start"}, &out), 0) << out << c().LogContents(0);
  out.clear();
  ASSERT_EQ(c().ExecIn(1, {HostCtl(), "start"}, &out), 0) << out << c().LogContents(1);
  std::vector<std::string> members = Members(0);
  EXPECT_EQ(members.size(), 2u) << Joined(members);
  EXPECT_TRUE(AllStartedVoters(members)) << Joined(members);
}

TEST_F(QuorumRoad, CALeaveCutShortOrUnansweredStillEndsWithBothVoting) {
  // h0's stop ends right after the note of its leave, its member never
  // removed: the next start finds the member voting and starts it on its
  // data.
  Json::Value f(Json::objectValue);
  f["store_leave_end_after_note"] = 1;
  talvenor::test::WriteFaults(c(), 0, f);
  std::string out;
  EXPECT_NE(c().ExecIn(0, {HostCtl(), "stop"}, &out), 0) << out;
  talvenor::test::ClearFaults(c(), 0);
  EXPECT_EQ(Members(1).size(), 2u) << Joined(Members(1));
  out.clear();
  ASSERT_EQ(c().ExecIn(0, {HostCtl(), "start"}, &out), 0) << out << c().LogContents(0);
  EXPECT_NE(out.find("it did not leave the store's member list at the last stop"),
            std::string::npos)
      << out;
  std::vector<std::string> members = Members(1);
  EXPECT_EQ(members.size(), 2u) << Joined(members);
  EXPECT_TRUE(AllStartedVoters(members)) << Joined(members);

  // h0's member is removed but the answer is lost (a member that removes
  // itself may stop first): the note stays, and the next start adds it back.
  f = Json::Value(Json::objectValue);
  f["store_leave_answer_lost"] = 1;
  talvenor::test::WriteFaults(c(), 0, f);
  out.clear();
  ASSERT_EQ(c().ExecIn(0, {HostCtl(), "stop"}, &out), 0) << out << c().LogContents(0);
  talvenor::test::ClearFaults(c(), 0);
  EXPECT_TRUE(Left(out)) << out;
  ASSERT_EQ(Members(1).size(), 1u) << Joined(Members(1));
  RejoinH0();
}

}  // namespace
