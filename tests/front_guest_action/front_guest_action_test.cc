// The front's guest actions on three harness hosts A, B, C (real etcd,
// apihost, HTTP between the hosts). Each host has a loop-mounted btrfs
// "/volume1" with its repository R_A, R_B, R_C; users "adv" (advanced) and
// "joe" log in on A. Checks run on guests written as records; clones, moves
// and power actions use guests made by the front's create (real QEMU when
// running). One test stops and restarts host C, so it runs last.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "guestlib/instance/guest_instance.h"
#include "harness/front_fixture.h"
#include "harness/harness.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/dashlock.h"
#include "qxc/services/service.h"
#include "talvenor/json_util.h"
#include "testing/btrfs_image.h"

namespace {

using talvenor::test::Auth;
using talvenor::test::CallResult;
using talvenor::test::Cluster;
using talvenor::test::ClusterOptions;
namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;
namespace fs = std::filesystem;

// The front API that most calls here go to: As uses it unless a test passes another name, such as
// ULVO.API.Task for a task's status.
constexpr const char* kAction = "ULVO.Talvenor.Guest.Action";
constexpr const char* kPassword = talvenor::test::kUserPassword;
// Indexes of the three hosts. The same number picks a host's entry in the cluster, its repository
// in kRepos and its image in volumes_, so the three lists must keep one order.
constexpr int A = 0, B = 1, C = 2;
const char* const kRepos[3] = {"3b0d7a52-6c1e-4f0a-9d1b-2a7c5e8f9a0a",
                               "3b0d7a52-6c1e-4f0a-9d1b-2a7c5e8f9a0b",
                               "3b0d7a52-6c1e-4f0a-9d1b-2a7c5e8f9a0c"};

// The cluster is started once and its records, cluster log and guests live on from test to test.
// Each test therefore takes guest ids and guest names of its own: Logged counts a whole line of
// text, and a name used twice would turn an expected count of 1 into 2.
class FrontGuestAction : public talvenor::test::FrontSuite<FrontGuestAction> {
 public:
  // Some tests rely on this. CheckMoveReasons, for one, ends while vDiskCountByMode is still set
  // to fail on A, and without clearing between tests the next test would start with that fault.
  static constexpr bool kClearFaultsAroundEachTest = true;

 protected:
  static void SetUpTestSuite() {
    ClusterOptions o = talvenor::test::FrontOptions(3);
    // A live migration whose status cannot be read is given up after 4 s.
    o.extra_settings = {"live_migrate_poll_timeout=4"};
#ifdef FGA_STOR_MIGRATE
    // Storage migration: the move's credential logs in over plain http.
    o.modules.push_back("libdrnodeapi.so");
    o.modules.push_back("libvdiskmoveapi.so");
    o.extra_settings.push_back("cred_plain_http=allow");
    o.extra_settings.push_back("serial=TVFGA");
#endif
    // A failed step leaves this function early, so the later steps, which need running hosts with
    // their repositories, are not tried on a cluster that is only half set up.
    if (!Start(o)) return;
    // Hosts "host-A", "host-B", "host-C", running, each started as a
    // member host starts (its agents serve its repository's disks for
    // guests that run on another host).
    error_ = talvenor::test::SwitchOnHostsWithRepositories(
        *c_, kRepos, 192ull << 20, volumes_, [](int i) -> std::string {
          // The callback's string is an error text, so the empty string stands for success and the
          // cluster's own error is handed on otherwise.
          return c_->HostStart(i) ? "" : c_->error();
        });
    if (!error_.empty()) return;
    if (!talvenor::test::AddUsers(*c_, A, {"adv", "joe"}, kPassword, &error_)) return;
    // Only "adv" gets this record; "joe" stays a plain user. The rights cases in the first test
    // depend on that difference, since both are refused there while neither holds the guest.
    talvenor::test::WriteAdvancedUser(*c_, A, "adv");
  }
  // The base class's teardown comes first and the images are released after it, because the hosts
  // have their /volume1 on those images.
  static void TearDownTestSuite() {
    FrontSuite::TearDownTestSuite();
    for (auto& v : volumes_) v.reset();
  }

  static bool PutText(const DB::DashCate& cate, const std::string& key, const std::string& part,
                      const std::string& v) {
    return talvenor::test::PutRecord(*c_, A, cate, key, part, Json::Value(v));
  }
  static bool Drop(const DB::DashCate& cate, const std::string& key) {
    return talvenor::test::RemoveRecord(*c_, A, cate, key);
  }
  static Json::Value Codes(std::initializer_list<int> codes) {
    Json::Value a(Json::arrayValue);
    for (int c : codes) a.append(c);
    return a;
  }
  static Json::Value GetRecord(const DB::DashCate& cate, const std::string& key,
                               const std::string& part = K::object) {
    return talvenor::test::GetRecord(*c_, A, cate, key, part);
  }
  static std::string IdOfGuest(const std::string& name) {
    return talvenor::test::RecordIdByName(*c_, A, DB::DashCate::Guest, name);
  }

  static void Faults(int i, const Json::Value& v) { talvenor::test::WriteFaults(*c_, i, v); }
  // Builds the setting for one faulted function: the result it is to give and, if wanted, the
  // value it hands out. Fault(0, Codes({301})) makes {"after":0,"result":0,"out":[301]}, a call
  // that succeeds but reports code 301. A null `out` is left out of the object altogether.
  static Json::Value Fault(int result, const Json::Value& out = Json::Value()) {
    Json::Value f;
    f["after"] = 0;
    f["result"] = result;
    if (!out.isNull()) f["out"] = out;
    return f;
  }
  static void ClearFaults() { talvenor::test::ClearAllFaults(*c_); }
  // An ASSERT that fails in here leaves this helper and not the test that called it; the test is
  // marked as failed but runs on.
  static void SetUpgrading(bool on) { ASSERT_TRUE(talvenor::test::SetUpgrading(*c_, A, on)); }

  // Calls version 1 of the API in the named user's session. The rights tests differ from the
  // others only in the user given here.
  static CallResult As(const std::string& user, const std::string& method,
                       const Json::Value& params, const std::string& api = kAction) {
    return sessions_.Call(*c_, user, api, 1, method, params);
  }

  // Follows a task of A to its end: {"views": each distinct data seen,
  // "last": the final view}.
  static Json::Value Follow(const std::string& task_id, const std::string& user = "admin") {
    // The status call is made as the same user for the whole run. RunTask starts its tasks as
    // admin and follows them with the default, which is admin too.
    return talvenor::test::FollowTask(
        [&](const Json::Value& p) { return As(user, "status", p, "ULVO.API.Task"); }, task_id,
        4000);
  }
  // Starts `method` and follows its task; the final view.
  static Json::Value RunTask(const std::string& method, const Json::Value& p,
                             Json::Value* views = nullptr, std::string* task = nullptr) {
    // The start call answers at once with a task id; what the method really achieved shows in the
    // task's last view, so the task is followed to its end before anything is returned.
    CallResult r = As("admin", method, p);
    // A refused start returns the whole reply. It carries ["error"]["code"] at the same place as a
    // failed task's last view, so callers read both alike. `views` and `task` stay untouched then,
    // which is why tests that must see a real task also check the prefix of its id.
    if (!r.success()) return r.body;
    const std::string id = r.data()["task_id"].asString();
    if (task) *task = id;
    Json::Value f = Follow(id);
    if (views) *views = f["views"];
    return f["last"];
  }

  static Json::Value LogLines() { return talvenor::test::ClusterLogLines(*c_, A); }
  // Counts the lines of the cluster log, read on A, that have this priority and text. The tests
  // here expect priority 3 for a success and priority 1 for a failure.
  static int Logged(int priority, const std::string& text) {
    return talvenor::test::CountLogged(*c_, A, priority, text);
  }

  // A guest written as records: `state` 0 off / 1 running; host "" none.
  struct Paper {
    // The tests fill this struct by position, as in {id, name, host, repo, state, macs, sriov,
    // isos, usbs}. A new member put in the middle would shift the values of every such list.
    std::string id, name, host, repo;
    int state = 0;
    std::vector<std::string> macs;  // one vNIC per MAC
    bool sriov = false;
    // An empty {} in the tests leaves these null, and MakeGuest then writes no iso_images or usbs
    // member at all. That differs from a list holding "unmounted", which is a slot with nothing in
    // it.
    Json::Value isos, usbs;
  };
  // Writes the vNIC records, then the guest that lists them, then its state as text. Calling it
  // again with the same id rewrites the guest, and tests use that to switch a guest between
  // running and off or to take its host away.
  static std::string MakeGuest(const Paper& p) {
    Json::Value g;
    g[K::guest_id] = p.id;
    g[K::name] = p.name;
    g[K::host_id] = p.host;
    g[K::repository_id] = p.repo;
    g[K::state] = p.state;
    g[K::is_general_vm] = true;
    g[K::vcpu_num] = 1;
    g[K::vram_size] = 512;
    g[K::vnics] = Json::arrayValue;
    g[K::vdisks] = Json::arrayValue;
    if (!p.isos.isNull()) g[K::iso_images] = p.isos;
    if (!p.usbs.isNull()) g[K::usbs] = p.usbs;
    for (size_t i = 0; i < p.macs.size(); ++i) {
      // The vNIC's id is the guest's id with its first two characters replaced by "b" and the
      // index. Guest a0000000-0000-4000-8000-000000000201 gets
      // b0000000-0000-4000-8000-000000000201 for index 0. This keeps the length of a UUID for up
      // to ten MACs, and CheckPoweronReasons builds the same id again to drop a vNIC.
      std::string nic_id = "b" + std::to_string(i) + p.id.substr(2);
      Json::Value n;
      n["vnic_id"] = nic_id;
      n[K::guest_id] = p.id;
      n[K::mac_address] = p.macs[i];
      n[K::network_group_id] = "";
      n[K::prefer_sriov] = p.sriov;
      EXPECT_TRUE(Put(DB::DashCate::vNic, nic_id, K::object, n));
      g[K::vnics].append(nic_id);
    }
    EXPECT_TRUE(Put(DB::DashCate::Guest, p.id, K::object, g));
    // The state is kept twice, as a number inside the object and as text in a part of its own.
    // Both are written here so that readers of either one see the same state.
    EXPECT_TRUE(PutText(DB::DashCate::Guest, p.id, K::state, p.state == 1 ? "running" : "off"));
    // A running paper guest has its host's instance marker, so that the
    // host's guest event service takes it for an instance of its own.
    for (int i = 0; p.state == 1 && i < static_cast<int>(c_->size()); ++i) {
      // With host "" or an id that is not in the cluster no host matches, and no marker is
      // written.
      if (Host(i) != p.host) continue;
      const std::string dir = c_->host(i).root + "/var/lib/talvenor/qxc/instances";
      std::filesystem::create_directories(dir);
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before the guest is used.
      std::ofstream(dir + "/" + p.id) << "running\n";
    }
    return p.id;
  }
  static std::string Host(int i) { return c_->host(i).host_id; }

  // A guest made by the front's create in repository `repo`, with one vNIC
  // on no switch and one 1 GB disk; its id ("" on failure).
  static std::string CreateGuest(const std::string& name, const std::string& repo,
                                 const Json::Value& privilege = Json::Value(Json::arrayValue)) {
    // Creation is a task as well: the call returns a task id, the task is followed to its end, and
    // only then is the guest looked up. The create reply is not used for the guest's id, so `name`
    // must not be in use in the cluster already.
    Json::Value cp = talvenor::test::FrontGuestParams(name, repo, 1, 1);
    cp["guest_privilege"] = privilege;
    CallResult r = c_->Call(A, "ULVO.Talvenor.Guest", 1, "create", cp, Auth::kAdmin, 120);
    EXPECT_TRUE(r.success()) << r.raw;
    if (!r.success()) return "";
    Json::Value made = Follow(r.data()["task_id"].asString());
    EXPECT_TRUE(made["last"]["success"].asBool()) << made;
    return IdOfGuest(name);
  }
  static Json::Value Id(const std::string& guest) {
    Json::Value p;
    p["guest_id"] = guest;
    return p;
  }

  // One image for each host, in the order A, B, C. They belong to the class and not to a test,
  // since the volumes must last as long as the cluster does.
  inline static std::unique_ptr<talvenor::testing::BtrfsImage> volumes_[3];
};

TEST_F(FrontGuestAction, BadInputAndStrangersAreRefusedBeforeAnyRecordOrTask) {
  const std::string g = MakeGuest({"a0000000-0000-4000-8000-000000000001",
                                   "refuse-me",
                                   Host(A),
                                   kRepos[A],
                                   0,
                                   {},
                                   false,
                                   {},
                                   {}});
  // Starts from an empty object, so p({}) sends {} and not null. The check_move case without a
  // guest_id thus tests a missing member and not missing parameters.
  auto p = [&](std::initializer_list<std::pair<const char*, Json::Value>> members) {
    Json::Value v(Json::objectValue);
    for (const auto& m : members) v[m.first] = m.second;
    return v;
  };
  // The 401 cases are sent by admin, so that missing rights cannot be the cause. The 409 cases
  // carry well-formed parameters, so that bad input cannot be the cause. "adv" is refused for the
  // move because no GuestAdmin record gives him this guest; the next test shows the same user
  // succeeding once he has one.
  struct Case {
    const char* user;
    const char* method;
    Json::Value params;
    int code;
  } cases[] = {
      {"admin", "move", p({{"type", "fly"}, {"guest_id", g}, {"host_id", Host(C)}}), 401},
      {"admin", "move", p({{"type", ""}, {"guest_id", g}, {"host_id", Host(C)}}), 401},
      {"admin", "move", p({{"type", "host"}, {"guest_id", g}}), 401},
      {"admin", "move", p({{"type", "repo"}, {"guest_id", g}}), 401},
      {"admin", "move", p({{"type", "both"}, {"guest_id", g}, {"host_id", Host(C)}}), 401},
      {"admin", "move", p({{"type", "host"}, {"guest_id", "../x"}, {"host_id", Host(C)}}), 401},
      {"admin", "move", p({{"type", "host"}, {"guest_id", g}, {"host_id", ""}}), 401},
      {"admin", "check_move", p({{"guest_id", g}, {"called_by_ha", "yes"}}), 401},
      {"admin", "check_move", p({}), 401},
      {"admin", "clone", p({{"guest_id", g}, {"name", ""}}), 401},
      {"admin", "clone", p({{"guest_id", g}, {"name", "x"}, {"clone_num", "two"}}), 401},
      {"admin", "reset", p({{"guest_id", "not-a-uuid"}}), 401},
      {"admin", "check_poweron", p({{"guest_id", 5}}), 401},
      {"admin", "check_host_resource", p({{"guest_id", g}, {"type", ""}}), 401},
      {"admin", "pwr_ctl", p({{"guest_id", g}, {"action", "explode"}}), 401},
      {"joe", "move", p({{"type", "host"}, {"guest_id", g}, {"host_id", Host(C)}}), 409},
      {"adv", "move", p({{"type", "host"}, {"guest_id", g}, {"host_id", Host(C)}}), 409},
      {"joe", "check_move", p({{"guest_id", g}}), 409},
      {"joe", "clone", p({{"guest_id", g}, {"name", "joes"}}), 409},
      {"joe", "reset", p({{"guest_id", g}}), 409},
      {"joe", "check_poweron", p({{"guest_id", g}}), 409},
      {"joe", "pwr_ctl", p({{"guest_id", g}, {"action", "poweron"}}), 409},
  };
  for (const auto& c : cases) {
    CallResult r = As(c.user, c.method, c.params);
    EXPECT_EQ(r.error_code(), c.code) << c.user << " " << c.method << " " << r.raw;
  }
  // Nothing moved.
  EXPECT_EQ(GetRecord(DB::DashCate::Guest, g)[K::host_id].asString(), Host(A));
  // A stranger's refusal comes before the guest's record is read: the same
  // answer for a guest that does not exist.
  EXPECT_EQ(As("joe", "reset", Id("a0000000-0000-4000-8000-0000000000ff")).error_code(), 409);
}

// Takes one guest through the kinds of move in turn, and each part starts from the host the part
// before left it on: A to C, no change for the repository, HA and running-guest refusals while on
// C, then C to B by the advanced user.
TEST_F(FrontGuestAction, MoveOfAStoppedGuestChangesOnlyItsHost) {
  const std::string g = MakeGuest(
      {"a0000000-0000-4000-8000-000000000002", "mover", Host(A), kRepos[A], 0, {}, false, {}, {}});
  Json::Value p;
  p["type"] = "host";
  p["guest_id"] = g;
  p["host_id"] = Host(C);
  CallResult r = As("admin", "move", p);
  ASSERT_TRUE(r.success()) << r.raw;
  // A stopped guest's host is changed within the call itself, so the reply has null data and no
  // task id to follow.
  EXPECT_TRUE(r.data().isNull()) << r.raw;
  EXPECT_EQ(GetRecord(DB::DashCate::Guest, g)[K::host_id].asString(), Host(C));
  EXPECT_EQ(Logged(3,
                   "The virtual machine [mover] has been successfully migrated to the host "
                   "[host-C]."),
            1);

  // Into its own repository: a task that ends with null and sends nothing.
  p["type"] = "repo";
  // The guest already lies in R_A, so nothing has to be copied. A task is still made, so a caller
  // can treat every accepted storage move the same way.
  p["repo_id"] = kRepos[A];
  p.removeMember("host_id");
  std::string task;
  Json::Value last = RunTask("move", p, nullptr, &task);
  EXPECT_EQ(task.rfind("talvenor_guest_stor_migrate", 0), 0u) << task;
  EXPECT_TRUE(last["finished"].asBool()) << last;
  EXPECT_TRUE(last["success"].asBool()) << last;
  EXPECT_TRUE(last["data"].isNull()) << last;

  // HA: a host outside the guest's group 401, a failed check 403.
  Json::Value ha;
  // The group allows C and B only, so the move to A below must be refused as bad input. The same
  // request gets 403 once the group check itself fails, which keeps "not allowed" apart from
  // "could not find out".
  ha["guests"].append(g);
  ha["hosts"].append(Host(C));
  ha["hosts"].append(Host(B));
  const std::string group = "a0000000-0000-4000-8000-0000000000a1";
  ASSERT_TRUE(Put(DB::DashCate::HAGroup, group, K::object, ha));
  p = Json::Value();
  p["type"] = "host";
  p["guest_id"] = g;
  p["host_id"] = Host(A);
  EXPECT_EQ(As("admin", "move", p).error_code(), 401);
  Json::Value f;
  // The fault is set on A because the front that answers the request runs there and makes this
  // check itself.
  f["haCheckInHostList"] = Fault(-1);
  Faults(A, f);
  EXPECT_EQ(As("admin", "move", p).error_code(), 403);
  ClearFaults();
  // The group has to go before the next parts and tests, or its host list would still apply to
  // this guest.
  ASSERT_TRUE(Drop(DB::DashCate::HAGroup, group));
  EXPECT_EQ(GetRecord(DB::DashCate::Guest, g)[K::host_id].asString(), Host(C));

  // A storage move of a running guest: 413, nothing sent.
  MakeGuest({g, "mover", Host(C), kRepos[A], 1, {}, false, {}, {}});
  // `p` still holds the guest's id from the HA part; only the type and the target change. The
  // guest was just rewritten as running, which is the one thing that stands in the way of this
  // move.
  p["type"] = "repo";
  p["repo_id"] = kRepos[B];
  p.removeMember("host_id");
  EXPECT_EQ(As("admin", "move", p).error_code(), 413);

  // The advanced user who holds the guest may move it.
  MakeGuest({g, "mover", Host(C), kRepos[A], 0, {}, false, {}, {}});
  // The GuestAdmin record is keyed by the user's name and lists the guests he holds. It is what
  // turns the 409 that "adv" got in the first test into a success here.
  Json::Value holder;
  holder["guests"].append(g);
  ASSERT_TRUE(Put(DB::DashCate::GuestAdmin, "adv", K::object, holder));
  p = Json::Value();
  p["type"] = "host";
  p["guest_id"] = g;
  p["host_id"] = Host(B);
  r = As("adv", "move", p);
  EXPECT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(GetRecord(DB::DashCate::Guest, g)[K::host_id].asString(), Host(B));
  // Dropped so that "adv" holds no guest in other tests.
  ASSERT_TRUE(Drop(DB::DashCate::GuestAdmin, "adv"));
}

TEST_F(FrontGuestAction, HostChangeRefusesAGuestThatIsNoLongerOff) {
  const std::string g = MakeGuest(
      {"a0000000-0000-4000-8000-000000000003", "racer", Host(A), kRepos[A], 1, {}, false, {}, {}});
  // Calls the store's function directly, past the front's own look at the state, as if the guest
  // had been started between that look and the write. The result is negated on the way out, so 2
  // here means that vgConfHostSet returned -2.
  int rc = c_->RunIn(A, [&] { return -UlvoQXC::vgConfHostSet(g, Host(C)); });
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(GetRecord(DB::DashCate::Guest, g)[K::host_id].asString(), Host(A));
  MakeGuest({g, "racer", Host(A), kRepos[A], 0, {}, false, {}, {}});
  // The same call on the same guest, now recorded as off, succeeds. The refusal above was
  // therefore due to the state and not to the target host.
  EXPECT_EQ(c_->RunIn(A, [&] { return -UlvoQXC::vgConfHostSet(g, Host(C)); }), 0);
  EXPECT_EQ(GetRecord(DB::DashCate::Guest, g)[K::host_id].asString(), Host(C));
}

TEST_F(FrontGuestAction, LiveMoveRunsAsATaskAndMapsRemoteFailures) {
  // Recorded as running on B, but no domain runs there: the cluster side
  // refuses the migration, and a suspended guest is told apart.
  const std::string g = MakeGuest(
      {"a0000000-0000-4000-8000-000000000004", "livey", Host(B), kRepos[B], 1, {}, false, {}, {}});
  Json::Value p;
  p["type"] = "host";
  p["guest_id"] = g;
  p["host_id"] = Host(C);
  std::string task;
  // The move of a running guest is accepted first and fails later inside its task, so the error is
  // read from the task's last view. The id's prefix shows that it is the live move's task and not
  // the storage move's.
  Json::Value last = RunTask("move", p, nullptr, &task);
  EXPECT_EQ(task.rfind("talvenor_guest_move", 0), 0u) << task;
  EXPECT_EQ(last["error"]["code"].asInt(), 908) << last;
  EXPECT_EQ(Logged(1, "Failed to migrate the virtual machine [livey] to the host [host-C]."), 1);

  Json::Value f;
  // The fault goes to B, the host the guest is recorded on, because the guest's instance is looked
  // at there. Status 7 is what makes the failure 945 with its own log line instead of the general
  // 908.
  f["vgInstDetailStatus"] = Fault(7);
  Faults(B, f);
  last = RunTask("move", p);
  EXPECT_EQ(last["error"]["code"].asInt(), 945) << last;
  EXPECT_EQ(Logged(1,
                   "Failed to perform live migration of the virtual machine [livey] because "
                   "the virtual machine is suspended."),
            1);
  ClearFaults();

  // The flag must stay on until the task has ended, since the refusal may come from a step inside
  // it. RunTask returns only then, so it is switched off right after.
  SetUpgrading(true);
  last = RunTask("move", p);
  SetUpgrading(false);
  EXPECT_EQ(last["error"]["code"].asInt(), 407) << last;
  EXPECT_EQ(Logged(1,
                   "Incompatible operation [migrate virtual machine]. Please upgrade to a "
                   "compatible NXO version and try again."),
            1);
  // After three failed attempts the record still names B: a failed live move must not leave the
  // guest assigned to the target.
  EXPECT_EQ(GetRecord(DB::DashCate::Guest, g)[K::host_id].asString(), Host(B));
}

TEST_F(FrontGuestAction, CheckMoveReasons) {
  const std::string base = "a0000000-0000-4000-8000-0000000001";
  Json::Value iso(Json::arrayValue), usb(Json::arrayValue), none(Json::arrayValue);
  iso.append("unmounted");
  iso.append("/share/a.iso");
  iso.append("/share/b.iso");
  usb.append("unmounted");
  usb.append("1-1");
  none.append("unmounted");
  // This guest has SR-IOV, mounted images and a USB device, each of which can block a live move.
  // It is off, so none of them counts and the answer is still available.
  const std::string off = MakeGuest(
      {base + "01", "cm-off", Host(A), kRepos[A], 0, {"52:54:00:00:01:01"}, true, iso, usb});
  // Each of the running guests has a single obstacle, so the reason that comes back can have one
  // cause only. Here it is SR-IOV, with no media mounted.
  const std::string sriov = MakeGuest(
      {base + "02", "cm-sriov", Host(A), kRepos[A], 1, {"52:54:00:00:01:02"}, true, none, none});
  // Two images are mounted but only one kind of medium, so the answer must name unmounted_item_iso
  // once and not twice.
  const std::string media = MakeGuest(
      {base + "03", "cm-media", Host(A), kRepos[A], 1, {"52:54:00:00:01:03"}, false, iso, usb});
  const std::string clean = MakeGuest(
      {base + "04", "cm-clean", Host(A), kRepos[A], 1, {"52:54:00:00:01:04"}, false, none, none});
  const std::string badrepo = "a0000000-0000-4000-8000-0000000001ff";
  Json::Value repo;
  // The repository's record says it lies on /volume7 of host C, where the hosts here have only
  // /volume1. The record exists and its storage does not, which must give repo_unhealthy.
  repo[K::repository_id] = badrepo;
  repo[K::host_id] = Host(C);
  repo[K::location_volume] = "/volume7";
  repo[K::name] = "repo-gone";
  ASSERT_TRUE(Put(DB::DashCate::Repository, badrepo, K::object, repo));
  const std::string gone =
      MakeGuest({base + "05", "cm-gone", Host(A), badrepo, 1, {}, false, none, none});

  // An obstacle is not an error of the call: check_move succeeds and puts the finding in
  // "available" and "reason". Only a check that could not be carried out gives an error code, as
  // at the end of this test.
  auto check = [&](const std::string& g, bool by_ha) {
    Json::Value p = Id(g);
    if (by_ha) p["called_by_ha"] = true;
    CallResult r = As("admin", "check_move", p);
    EXPECT_TRUE(r.success()) << r.raw;
    return r.data();
  };
  Json::Value d = check(off, false);
  EXPECT_TRUE(d["available"].asBool()) << d;
  EXPECT_EQ(d["reason"].asString(), "");
  d = check(sriov, false);
  EXPECT_FALSE(d["available"].asBool()) << d;
  EXPECT_EQ(d["reason"].asString(), "sriov_enabled");
  EXPECT_EQ(Logged(1,
                   "Failed to perform live migration of the virtual machine [cm-sriov] because "
                   "SR-IOV is active."),
            1);
  d = check(media, false);
  EXPECT_FALSE(d["available"].asBool()) << d;
  EXPECT_EQ(d["reason"].asString(), "unmounted");
  EXPECT_EQ(talvenor::JsonToString(d["unmounted_item"]),
            R"(["unmounted_item_iso","unmounted_item_usb"])");
  // When HA asks, mounted media do not stop the move: the same guest that was just refused is
  // available, and the list of items to unmount is left out.
  d = check(media, true);
  EXPECT_TRUE(d["available"].asBool()) << d;
  EXPECT_FALSE(d.isMember("unmounted_item")) << d;
  d = check(clean, false);
  EXPECT_TRUE(d["available"].asBool()) << d;
  EXPECT_FALSE(d.isMember("unmounted_item")) << d;
  d = check(gone, false);
  EXPECT_EQ(d["reason"].asString(), "repo_unhealthy") << d;
  EXPECT_EQ(Logged(1,
                   "Failed to perform live migration of the virtual machine [cm-gone] because "
                   "the storage [repo-gone] is unavailable."),
            1);

  // A loop-mounted disk, and a disk count that fails.
  const std::string disk = "a0000000-0000-4000-8000-0000000001d1";
  Json::Value vd;
  // Mode 2 marks the disk as loop-mounted. It is the only change to the guest that was found
  // available a moment ago, so the new reason must come from it.
  vd[K::vdisk_mode] = 2;
  vd[K::repository_id] = kRepos[A];
  vd[K::guest_id] = clean;
  ASSERT_TRUE(Put(DB::DashCate::vDisk, disk, K::object, vd));
  // The guest is read, extended and written back whole, because a record is replaced as one object
  // and the other members must be kept.
  Json::Value g = GetRecord(DB::DashCate::Guest, clean);
  g[K::vdisks].append(disk);
  ASSERT_TRUE(Put(DB::DashCate::Guest, clean, K::object, g));
  d = check(clean, false);
  EXPECT_EQ(d["reason"].asString(), "loop_mount_disk_enabled") << d;
  Json::Value f;
  // The count now fails instead of giving a number. The answer must be an error and not
  // "available", since a failed count says nothing about loop-mounted disks.
  f["vDiskCountByMode"] = Fault(-1);
  Faults(A, f);
  EXPECT_EQ(As("admin", "check_move", Id(clean)).error_code(), 403);
}

TEST_F(FrontGuestAction, CheckPoweronReasons) {
  const std::string base = "a0000000-0000-4000-8000-0000000002";
  Json::Value none(Json::arrayValue);
  none.append("unmounted");
  // Both vNICs of this guest have the same MAC on purpose. The first check must still find it
  // available, as a conflict is looked for in other guests and not among a guest's own vNICs.
  const std::string healthy = MakeGuest({base + "01",
                                         "po-ok",
                                         Host(A),
                                         kRepos[A],
                                         0,
                                         {"52:54:00:00:02:01", "52:54:00:00:02:01"},
                                         false,
                                         none,
                                         none});
  Json::Value d;
  auto check = [&](const std::string& g) {
    CallResult r = As("admin", "check_poweron", Id(g));
    EXPECT_TRUE(r.success()) << r.raw;
    return r.data();
  };
  d = check(healthy);
  EXPECT_EQ(talvenor::JsonToString(d), R"({"available":true,"reason":""})");

  // Another guest's vNIC with the same MAC.
  MakeGuest({base + "02", "po-twin", "", kRepos[A], 0, {"52:54:00:00:02:01"}, false, none, none});
  // The twin is off and has no host, and its MAC still counts as taken. The answer names the other
  // guest, so that a user knows where to look.
  d = check(healthy);
  EXPECT_FALSE(d["available"].asBool()) << d;
  EXPECT_EQ(d["reason"].asString(), "macaddr_conflict");
  EXPECT_EQ(d["guest_name"].asString(), "po-twin");
  // The twin's guest and vNIC records are both removed, or macaddr_conflict would come back in the
  // later checks of po-ok, which expect other answers.
  ASSERT_TRUE(Drop(DB::DashCate::Guest, base + "02"));
  ASSERT_TRUE(Drop(DB::DashCate::vNic, "b0" + (base + "02").substr(2)));

  // The repository's volume is gone.
  const std::string badrepo = "a0000000-0000-4000-8000-0000000002ff";
  Json::Value repo;
  repo[K::repository_id] = badrepo;
  repo[K::host_id] = Host(C);
  repo[K::location_volume] = "/volume7";
  repo[K::name] = "repo-unmounted";
  ASSERT_TRUE(Put(DB::DashCate::Repository, badrepo, K::object, repo));
  d = check(MakeGuest({base + "03", "po-repo", Host(A), badrepo, 0, {}, false, none, none}));
  EXPECT_EQ(d["reason"].asString(), "repo_unhealthy") << d;
  EXPECT_EQ(Logged(1,
                   "Failed to power on the virtual machine [po-repo] because the storage "
                   "[repo-unmounted] is unavailable."),
            1);

  // The repository's limit of disk connections, reached by a running guest.
  const std::string busy =
      MakeGuest({base + "07", "po-busy", Host(A), kRepos[A], 1, {}, false, none, none});
  // One disk of mode 1 that belongs to a running guest makes one connection to R_A. With the limit
  // set to 1 the repository is full; with 100 there is room. The guest being checked has no disk
  // of its own and is refused all the same once the limit is reached.
  const std::string busy_disk = "a0000000-0000-4000-8000-0000000002d7";
  Json::Value vd;
  vd[K::vdisk_mode] = 1;
  vd[K::repository_id] = kRepos[A];
  vd[K::guest_id] = busy;
  ASSERT_TRUE(Put(DB::DashCate::vDisk, busy_disk, K::object, vd));
  {
    // The cluster's settings may have no record yet, so an empty object is used in that case. The
    // other settings are carried through each write, because the object is stored as a whole.
    const Json::Value saved = GetRecord(DB::DashCate::Setting, DB::kSkipPath);
    Json::Value limited = saved.isObject() ? saved : Json::Value(Json::objectValue);
    limited["vdisk_connection_limit"] = 1;
    ASSERT_TRUE(Put(DB::DashCate::Setting, DB::kSkipPath, K::object, limited));
    d = check(healthy);
    limited["vdisk_connection_limit"] = 100;
    ASSERT_TRUE(Put(DB::DashCate::Setting, DB::kSkipPath, K::object, limited));
    Json::Value d2 = check(healthy);
    // The limit is taken out again before the results are judged, so the power-on checks that
    // follow are not held up by it.
    limited.removeMember("vdisk_connection_limit");
    ASSERT_TRUE(Put(DB::DashCate::Setting, DB::kSkipPath, K::object, limited));
    EXPECT_EQ(d["reason"].asString(), "repo_connection_full") << d;
    EXPECT_EQ(Logged(1,
                     "Failed to power on the virtual machine [po-ok] because the number of "
                     "virtual disks on the storage [repo-a] has reached the limit."),
              1);
    EXPECT_TRUE(d2["available"].asBool()) << d2;
  }
  ASSERT_TRUE(Drop(DB::DashCate::vDisk, busy_disk));

  // No host: by the cluster's automatic selection.
  const std::string hostless =
      MakeGuest({base + "04", "po-nohost", "", kRepos[A], 0, {}, false, none, none});
  d = check(hostless);
  // A guest without a host can be powered on only if the cluster may choose one. With the setting
  // off the answer is host_not_set; with it on, the very same guest is available.
  EXPECT_EQ(d["reason"].asString(), "host_not_set") << d;
  EXPECT_FALSE(d["available"].asBool());
  const Json::Value saved = GetRecord(DB::DashCate::Setting, DB::kSkipPath);
  Json::Value conf = saved.isObject() ? saved : Json::Value(Json::objectValue);
  conf[K::auto_sel_host] = true;
  ASSERT_TRUE(Put(DB::DashCate::Setting, DB::kSkipPath, K::object, conf));
  d = check(hostless);
  EXPECT_EQ(talvenor::JsonToString(d), R"({"available":true,"reason":""})");
  // Set back to false, so that the choice of a host does not stay on for later tests.
  conf[K::auto_sel_host] = false;
  ASSERT_TRUE(Put(DB::DashCate::Setting, DB::kSkipPath, K::object, conf));

  // Its host inaccessible.
  const std::string onc =
      MakeGuest({base + "05", "po-c", Host(C), kRepos[A], 0, {}, false, none, none});
  // C's heartbeat stops: the members mark it inaccessible; it comes back
  // once its watch runs again.
  auto c_state = [&] { return GetRecord(DB::DashCate::Host, Host(C), K::state).asString(); };
  // Waits up to 120 times 500 ms, about one minute, for the state to be written by the cluster
  // itself. The state is read once more at the end, so a change during the last pause still
  // counts.
  auto wait_state = [&](const std::string& want) {
    for (int n = 0; n < 120 && c_state() != want; ++n)
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return c_state() == want;
  };
  auto watch_on_c = [&](int action) {
    return c_->RunIn(C, [action] { return UlvoQXC::QXCServiceManage("hostwatch", action); });
  };
  // Only the watch service on C is stopped; the host itself keeps running. That is enough to make
  // the others count it as inaccessible, and it can be undone without a restart.
  ASSERT_EQ(watch_on_c(UlvoQXC::kServiceStop), 0);
  ASSERT_TRUE(wait_state("inaccessible")) << c_state();
  d = check(onc);
  EXPECT_EQ(d["reason"].asString(), "host_offline") << d;
  ASSERT_EQ(watch_on_c(UlvoQXC::kServiceStart), 0);
  // The test must not go on before C is running again: later tests use C as a host, and they would
  // find it inaccessible.
  ASSERT_TRUE(wait_state("running")) << c_state();

  // An image held on B only, for a guest on A; then a USB device A lacks.
  const std::string image = "a0000000-0000-4000-8000-0000000002e1";
  Json::Value img;
  img[K::name] = "img";
  // The image's "repos" member has host ids as its keys. It is the presence of a host's key that
  // counts, even with an empty list, so this image is on B and not on A.
  img[K::repos][Host(B)] = Json::arrayValue;
  ASSERT_TRUE(Put(DB::DashCate::Image, image, K::object, img));
  Json::Value isos(Json::arrayValue), usbs(Json::arrayValue);
  isos.append("unmounted");
  isos.append(image);
  usbs.append("no-such-device-9-9");
  const std::string g6 =
      MakeGuest({base + "06", "po-media", Host(A), kRepos[A], 0, {}, false, isos, none});
  d = check(g6);
  EXPECT_EQ(d["reason"].asString(), "not_local") << d;
  EXPECT_EQ(talvenor::JsonToString(d["not_local_item"]), R"(["not_local_item_iso"])");
  // With both obstacles present the answer lists both kinds, the image before the USB device, so
  // the check does not stop at the first one it finds.
  MakeGuest({g6, "po-media", Host(A), kRepos[A], 0, {}, false, isos, usbs});
  d = check(g6);
  EXPECT_EQ(talvenor::JsonToString(d["not_local_item"]),
            R"(["not_local_item_iso","not_local_item_usb"])")
      << d;
  EXPECT_FALSE(d["available"].asBool());
  // The same image on A is usable; the USB device still is not.
  img[K::repos][Host(A)] = Json::arrayValue;
  // Only the image's record changed and the guest was not touched, so the image's item must vanish
  // while the USB item stays.
  ASSERT_TRUE(Put(DB::DashCate::Image, image, K::object, img));
  d = check(g6);
  EXPECT_EQ(talvenor::JsonToString(d["not_local_item"]), R"(["not_local_item_usb"])") << d;
  // A shared-folder image that the host's check denies.
  Json::Value share(Json::arrayValue);
  // An entry may also be a path instead of an image's id. No such file is on A's volume, and the
  // guest's host is the one to decide that; the result is the same not_local_item_iso.
  share.append("/volume1/nosuch/x.iso");
  MakeGuest({g6, "po-media", Host(A), kRepos[A], 0, {}, false, share, none});
  d = check(g6);
  EXPECT_EQ(talvenor::JsonToString(d["not_local_item"]), R"(["not_local_item_iso"])") << d;
}

TEST_F(FrontGuestAction, CheckHostResourceMarksEveryHost) {
  // The guest is placed so that each host gets an answer of its own: it is on A, its repository is
  // on B, and the group below leaves out C.
  const std::string g = MakeGuest({"a0000000-0000-4000-8000-000000000301",
                                   "hr",
                                   Host(A),
                                   kRepos[B],
                                   0,
                                   {"52:54:00:00:03:01"},
                                   true,
                                   {},
                                   {}});
  Json::Value ha;
  ha["guests"].append(g);
  ha["hosts"].append(Host(A));
  ha["hosts"].append(Host(B));
  const std::string group = "a0000000-0000-4000-8000-0000000003a1";
  ASSERT_TRUE(Put(DB::DashCate::HAGroup, group, K::object, ha));
  // Makes one string per host from its status list and its flag, such as ["no_sriov","best_io"]
  // yes. A host missing from the answer reads as an empty string and fails the comparison, so each
  // host must be present.
  auto check = [&](const char* type) {
    Json::Value p = Id(g);
    p["type"] = type;
    CallResult r = As("admin", "check_host_resource", p);
    EXPECT_TRUE(r.success()) << r.raw;
    std::map<std::string, std::string> out;
    for (const auto& h : r.data()["hosts"])
      out[h["host_id"].asString()] =
          talvenor::JsonToString(h["status"]) + (h["available"].asBool() ? " yes" : " no");
    return out;
  };
  auto m = check("move");
  EXPECT_EQ(m[Host(A)], R"(["current_host"] no)");
  // B is available although it has no SR-IOV and the guest prefers it: the remark is a warning and
  // not a bar. It is also the host that holds the guest's repository, and is the one marked
  // best_io.
  EXPECT_EQ(m[Host(B)], R"(["no_sriov","best_io"] yes)");
  EXPECT_EQ(m[Host(C)], R"(["not_ha_host"] no)");

  // The check type: failed checks of "spec" for a stopped guest's move,
  // of "boot" for a power-on.
  Json::Value f;
  // The two functions give different codes so that the answer shows which was used. A stopped
  // guest's move yields the single code 301, shown as insufficient memory. A power-on yields 302
  // and 301, shown as CPU and memory. Both faults are set on A alone and still change the answer
  // for B, so A does the judging for the other hosts.
  f["vgCheckCapability"] = Fault(0, Codes({301}));
  f["vgCheckResource"] = Fault(0, Codes({302, 301}));
  Faults(A, f);
  m = check("move");
  EXPECT_EQ(m[Host(A)], R"(["current_host"] no)");
  EXPECT_EQ(m[Host(B)], R"(["Insufficient memory"] no)");
  // For a power-on the guest's own host is a candidate like the others, so A is now judged by its
  // resources and not set aside as current_host. C is ruled out by the group before its resources
  // matter.
  m = check("poweron");
  EXPECT_EQ(m[Host(A)], R"(["Insufficient CPU","Insufficient memory"] no)");
  EXPECT_EQ(m[Host(B)], R"(["Insufficient CPU","Insufficient memory"] no)");
  EXPECT_EQ(m[Host(C)], R"(["not_ha_host"] no)");

  // No host could be judged: 925. The upgrade flag: 407.
  f = Json::Value();
  f["haCheckInHostList"] = Fault(-1);
  Faults(A, f);
  Json::Value p = Id(g);
  p["type"] = "poweron";
  EXPECT_EQ(As("admin", "check_host_resource", p).error_code(), 925);
  // Cleared before the flag is tried, so that the 407 can only come from the upgrade and not from
  // the failing group check.
  ClearFaults();
  SetUpgrading(true);
  EXPECT_EQ(As("admin", "check_host_resource", p).error_code(), 407);
  SetUpgrading(false);
  ASSERT_TRUE(Drop(DB::DashCate::HAGroup, group));
}

TEST_F(FrontGuestAction, ResetOfAGuestThatDoesNotRun) {
  // A reset needs a running instance. The guest is off, so the request fails with 921 and a log
  // line; with the upgrade flag set it is 407 with a different line.
  const std::string g = MakeGuest(
      {"a0000000-0000-4000-8000-000000000401", "rs", Host(B), kRepos[B], 0, {}, false, {}, {}});
  EXPECT_EQ(As("admin", "reset", Id(g)).error_code(), 921);
  EXPECT_EQ(Logged(1, "Failed to reset the system settings of the virtual machine [rs]."), 1);
  SetUpgrading(true);
  EXPECT_EQ(As("admin", "reset", Id(g)).error_code(), 407);
  SetUpgrading(false);
  EXPECT_EQ(Logged(1,
                   "Incompatible operation [reset virtual machine]. Please upgrade to a "
                   "compatible NXO version and try again."),
            1);
  // Without a host there is nobody to send the request to, and the answer is 403 instead of the
  // 921 given for a host that refuses.
  MakeGuest({g, "rs", "", kRepos[B], 0, {}, false, {}, {}});
  EXPECT_EQ(As("admin", "reset", Id(g)).error_code(), 403);
}

TEST_F(FrontGuestAction, PowerControlOnTheGuestsHost) {
  const std::string g = MakeGuest(
      {"a0000000-0000-4000-8000-000000000601", "pw", Host(B), kRepos[B], 0, {}, false, {}, {}});
  Json::Value p = Id(g);
  p["action"] = "poweroff";
  // The flag is tried first, on a guest that would be refused anyway. That the code is 407 here
  // and something else below shows that the upgrade is checked before the guest's state.
  SetUpgrading(true);
  EXPECT_EQ(As("admin", "pwr_ctl", p).error_code(), 407);
  SetUpgrading(false);
  // A stopped guest: the host's own refusal comes back as it is.
  CallResult r = As("admin", "pwr_ctl", p);
  EXPECT_FALSE(r.success()) << r.raw;
  EXPECT_NE(r.error_code(), 407);
  EXPECT_GT(r.error_code(), 0) << r.raw;

  // Without a host only a power-on goes on, where a host is chosen for it
  // (whether automatic selection is on or off: an administrator who powers
  // a guest on asks for it to run); when no host has room, 927 with the
  // reason, and the guest stays without host.
  MakeGuest({g, "pw", "", kRepos[B], 0, {}, false, {}, {}});
  p["action"] = "shutdown";
  EXPECT_EQ(As("admin", "pwr_ctl", p).error_code(), 403);
  Json::Value f;
  // The memory check fails for whichever host is tried, so no host can be chosen. The fault is set
  // on A alone, where the choice is made.
  f["vgCheckMemoryResource"] = Fault(-1);
  Faults(A, f);
  p["action"] = "poweron";
  // Both settings are tried because check_poweron does depend on this one while pwr_ctl must not:
  // the answer has to be the same 927 in both rounds.
  for (bool on : {false, true}) {
    Json::Value s;
    s["auto_sel_host"] = on;
    ASSERT_TRUE(As("admin", "set", s, "ULVO.Talvenor.Setting.General").success());
    CallResult full = As("admin", "pwr_ctl", p);
    EXPECT_EQ(full.error_code(), 927) << full.raw;
    EXPECT_NE(full.body["error"]["reason"].asString().find("free for the guest"),
              std::string::npos)
        << full.raw;
    EXPECT_TRUE(full.body["error"]["errors"].isNull()) << full.raw;
  }
  Json::Value s;
  s["auto_sel_host"] = false;
  ASSERT_TRUE(As("admin", "set", s, "ULVO.Talvenor.Setting.General").success());
  // A choice that failed must leave no trace, or the guest would be tied to a host that had no
  // room for it.
  EXPECT_EQ(GetRecord(DB::DashCate::Guest, g)[K::host_id].asString(), "");
}

TEST_F(FrontGuestAction, CloneSeriesNamesProgressRightsAndFailures) {
  // The source: a guest made by the front's create on R_B, with one vNIC
  // on no switch, and a permission rule.
  Json::Value rule;
  // The rule gives the clones something to inherit. It is compared as a whole later, so a copy
  // that loses or changes it is noticed.
  rule["entry_type"] = "user";
  rule["authtype"] = "local";
  rule["name"] = "adv";
  rule["authlevel"] = "basic";
  rule["allow"] = true;
  Json::Value privilege(Json::arrayValue);
  privilege.append(rule);
  const std::string src = CreateGuest("web-07", kRepos[B], privilege);
  ASSERT_FALSE(src.empty());
  CallResult r;
  const Json::Value rules = GetRecord(DB::DashCate::Guest, src, "privilege");
  ASSERT_TRUE(rules.isArray() && rules.size() == 1) << rules;

  // Without clone_num a taken name is refused at once.
  Json::Value p;
  // Without a count the name is meant literally, and the source itself already has it. With
  // clone_num below the same name becomes the start of a series instead.
  p["guest_id"] = src;
  p["name"] = "web-07";
  r = As("admin", "clone", p);
  EXPECT_EQ(r.error_code(), 1001) << r.raw;

  // The series goes on from the number at the end of the name: "web-07" is taken, 07 counts as 7,
  // and the two copies become web-8 and web-9. The leading zero is not kept.
  p["clone_num"] = 2;
  std::string task;
  Json::Value views;
  Json::Value last = RunTask("clone", p, &views, &task);
  EXPECT_EQ(task.rfind("talvenor_guest_clone", 0), 0u) << task;
  ASSERT_TRUE(last["success"].asBool()) << last;
  EXPECT_TRUE(last["data"].isNull()) << last;
  // Starts below zero so that a first progress of 0 is accepted. Views without a progress, such as
  // the last one with its null data, are passed over.
  int previous = -1;
  for (const auto& v : views) {
    if (!v["data"].isObject() || !v["data"].isMember("progress")) continue;
    const int now = v["data"]["progress"].asInt();
    EXPECT_GE(now, previous) << views;
    EXPECT_LE(now, 95) << views;
    previous = now;
  }
  for (const char* name : {"web-8", "web-9"}) {
    const std::string id = IdOfGuest(name);
    ASSERT_FALSE(id.empty()) << name;
    EXPECT_EQ(GetRecord(DB::DashCate::Guest, id, "privilege"), rules) << name;
    EXPECT_EQ(Logged(3, std::string("The virtual machine [") + name +
                            "] has been successfully cloned from the virtual machine [web-07]."),
              1)
        << name;
  }

  // Remote failures, each on B where the copy is made.
  struct Case {
    // Each row names the function that is made to fail, the result it gives, and the code and log
    // line expected for it. vDiskCloneNonBlocking appears twice because its result matters: -2
    // means the LUN limit and gives 411, while -1 is any other failure and gives 918.
    const char* fault;
    int result;
    int code;
    const char* line;
  } cases[] = {
      {"VNicCreate", -1, 917,
       "Failed to clone the virtual machine [web-07] due to network configuration error."},
      {"vDiskCloneNonBlocking", -2, 411,
       "Failed to clone the virtual machine [web-07] because the number of iSCSI LUN has reached "
       "the system limit."},
      {"vDiskCloneNonBlocking", -1, 918,
       "Failed to clone the virtual machine [web-07] because the virtual disk cannot be created."},
      {"vgConfCreate", -1, 916,
       "Failed to clone the virtual machine [web-07] due to internal read/write error."},
  };
  for (const auto& c : cases) {
    Json::Value f;
    f[c.fault] = Fault(c.result);
    Faults(B, f);
    p["clone_num"] = 1;
    // All rows use the same name. The check after the loop finds no guest called "fail", so each
    // failure must have cleaned up what it had begun, even vgConfCreate, which fails after the
    // disk step.
    p["name"] = "fail";
    last = RunTask("clone", p);
    EXPECT_EQ(last["error"]["code"].asInt(), c.code) << c.fault << " " << last;
    EXPECT_GE(Logged(1, c.line), 1) << c.fault;
    ClearFaults();
  }
  EXPECT_TRUE(IdOfGuest("fail").empty());

  // The rules of the first of two copies cannot be set: both copies are
  // made, the series ends with 1005.
  Json::Value f;
  // This fault goes to A and not to B: the copies are made on the source's host, but their
  // permission rules are set by the front that runs the series.
  f["gaGuestClone"] = Fault(-1);
  Faults(A, f);
  p["name"] = "db-";
  p["clone_num"] = 2;
  // The switch fires on every call once "after" is spent: it is taken
  // away once the second copy has started (progress 60 or more), so only
  // the first copy's rules fail. Polled here, on the test's one thread.
  CallResult started = As("admin", "clone", p);
  // RunTask cannot be used for this part, because the fault has to be taken away while the task is
  // still running.
  ASSERT_TRUE(started.success()) << started.raw;
  Json::Value q;
  q["task_id"] = started.data()["task_id"];
  last = Json::Value();
  // At most 6000 rounds with a pause of 20 ms, so the loop gives up after two minutes of waiting
  // or a little more. The short pause matters: the clearing must happen between the first copy's
  // rules and the second's.
  for (int i = 0; i < 6000; ++i) {
    CallResult st = As("admin", "status", q, "ULVO.API.Task");
    ASSERT_TRUE(st.success()) << st.raw;
    last = st.data();
    if (last["data"].isObject() && last["data"]["progress"].asInt() >= 60) ClearFaults();
    if (last["finished"].asBool()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Clears the fault also when the loop ended without having seen a progress of 60.
  ClearFaults();
  EXPECT_EQ(last["error"]["code"].asInt(), 1005) << last;
  // This name is free and ends in no number, so the first copy takes it as it is and the second
  // gets "-1" added, which makes "db-" and "db--1". The first copy is kept although its rules
  // could not be set.
  EXPECT_FALSE(IdOfGuest("db-").empty());
  EXPECT_FALSE(IdOfGuest("db--1").empty());
  EXPECT_EQ(Logged(1, "Failed to configure permission settings for the virtual machine [db-]."), 1);
  EXPECT_EQ(GetRecord(DB::DashCate::Guest, IdOfGuest("db--1"), "privilege"), rules);
}

TEST_F(FrontGuestAction, StorageMoveFollowsTheRemoteTask) {
#ifndef FGA_STOR_MIGRATE
  GTEST_SKIP() << "built without the storage migration modules";
#endif
  // A real guest is needed here and not a set of records, because its disk is copied to other
  // repositories. It goes from R_A to R_C; the two attempts at R_B fail.
  const std::string g = CreateGuest("sm", kRepos[A]);
  ASSERT_FALSE(g.empty());
  Json::Value p;
  p["type"] = "repo";
  p["guest_id"] = g;
  p["repo_id"] = kRepos[B];

  // The remote side refuses during an upgrade, then fails in its task.
  SetUpgrading(true);
  // RunTask reads the code either from the reply or from the task's last view, so the test holds
  // wherever in the move the upgrade is noticed.
  Json::Value last = RunTask("move", p);
  SetUpgrading(false);
  EXPECT_EQ(last["error"]["code"].asInt(), 407) << last;
  EXPECT_EQ(Logged(1,
                   "Incompatible operation [change VM's repository]. Please upgrade to a "
                   "compatible NXO version and try again."),
            1);
  Json::Value f;
  f["vgConfStateChange"] = Fault(-1);
  Faults(A, f);
  last = RunTask("move", p);
  ClearFaults();
  EXPECT_EQ(last["error"]["code"].asInt(), 2000) << last;
  EXPECT_EQ(Logged(1,
                   "Failed to migrate storage of the virtual machine [sm] to repository "
                   "[repo-b]."),
            1);
  // A failed storage move must leave the guest on its old repository, which is still the one that
  // holds its disk.
  EXPECT_EQ(GetRecord(DB::DashCate::Guest, g)[K::repository_id].asString(), kRepos[A]);

  // Both: the host changes at once, the disks follow in the task, whose
  // last value is its last progress.
  p["type"] = "both";
  // One request now carries two targets that belong to different hosts: the guest goes to host B
  // and its disks go to R_C. Mixing up the two would show in the record checked below.
  p["host_id"] = Host(B);
  p["repo_id"] = kRepos[C];
  Json::Value views;
  std::string task;
  last = RunTask("move", p, &views, &task);
  EXPECT_EQ(task.rfind("talvenor_guest_stor_migrate", 0), 0u) << task;
  ASSERT_TRUE(last["success"].asBool()) << last;
  ASSERT_TRUE(last["data"].isObject()) << last;
  // Unlike a live move, whose last data is null, this task leaves its last progress in place. It
  // need not reach 100: the success flag tells that the move is complete.
  const int final_progress = last["data"]["progress"].asInt();
  EXPECT_GE(final_progress, 5) << last;
  EXPECT_LE(final_progress, 95) << last;
  int previous = 0;
  for (const auto& v : views) {
    // Views that carry no data yet have no progress to compare and are left out.
    if (!v["data"].isObject()) continue;
    EXPECT_GE(v["data"]["progress"].asInt(), previous) << views;
    previous = v["data"]["progress"].asInt();
  }
  const Json::Value rec = GetRecord(DB::DashCate::Guest, g);
  EXPECT_EQ(rec[K::host_id].asString(), Host(B));
  EXPECT_EQ(rec[K::repository_id].asString(), kRepos[C]);
  EXPECT_EQ(Logged(3,
                   "The virtual machine [sm] has been successfully migrated to the host "
                   "[host-B]."),
            1);
  EXPECT_EQ(Logged(3,
                   "The virtual machine [sm] has successfully migrated to the repository "
                   "[repo-c]."),
            1);
}

TEST_F(FrontGuestAction, RunningGuestIsResetMovedLiveAndPoweredOff) {
  const std::string g = CreateGuest("runner", kRepos[A]);
  ASSERT_FALSE(g.empty());
  // The host is set by hand, so that the power-on does not choose one and the later move to B is
  // certain to be a move to another host.
  ASSERT_EQ(c_->RunIn(A, [&] { return -UlvoQXC::vgConfHostSet(g, Host(A)); }), 0);
  Json::Value p = Id(g);
  p["action"] = "poweron";
  CallResult r = As("admin", "pwr_ctl", p);
  // Everything after this needs a running guest, so the test ends here if the power-on fails.
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(GetRecord(DB::DashCate::Guest, g)[K::state].asInt(), UlvoQXC::kGuestRunning);
  EXPECT_TRUE(talvenor::test::LoggedBy(*c_, A, "admin", 3,
                                       "The virtual machine [runner] has been powered on."));

  r = As("admin", "reset", Id(g));
  EXPECT_TRUE(r.success()) << r.raw;
  EXPECT_TRUE(r.data().isNull()) << r.raw;
  EXPECT_EQ(Logged(3,
                   "The system settings of the virtual machine [runner] have been reset to "
                   "default value."),
            1);
  // Running: the host change refuses, a storage move too.
  Json::Value mv;
  mv["type"] = "repo";
  mv["guest_id"] = g;
  mv["repo_id"] = kRepos[B];
  // A storage move is refused for a running guest, as it was for the one written as records above.
  // The guest goes on running for the live move.
  EXPECT_EQ(As("admin", "move", mv).error_code(), 413);

  // Live: a task whose progress goes by the remote steps, ending on B.
  mv["type"] = "host";
  mv["host_id"] = Host(B);
  // The request is turned into a host move; the repository is taken out, since the guest's disks
  // stay in R_A and are reached from B.
  mv.removeMember("repo_id");
  Json::Value views;
  std::string task;
  Json::Value last = RunTask("move", mv, &views, &task);
  EXPECT_EQ(task.rfind("talvenor_guest_move", 0), 0u) << task;
  EXPECT_TRUE(last["success"].asBool()) << last;
  EXPECT_TRUE(last["data"].isNull()) << last;
  for (const auto& v : views) {
    if (!v["data"].isObject()) continue;
    // Progress moves in quarters, so 0, 25, 50, 75 and 100 are the values that can pass between 0
    // and 100.
    EXPECT_EQ(v["data"]["progress"].asInt() % 25, 0) << views;
  }
  const Json::Value rec = GetRecord(DB::DashCate::Guest, g);
  EXPECT_EQ(rec[K::host_id].asString(), Host(B)) << rec;
  // The guest must still be running after the move. The power-off below is then sent to A and has
  // to be carried out on B.
  EXPECT_EQ(rec[K::state].asInt(), UlvoQXC::kGuestRunning) << rec;
  EXPECT_EQ(Logged(3,
                   "The virtual machine [runner] has been successfully migrated to the host "
                   "[host-B]."),
            1);

  p["action"] = "poweroff";
  r = As("admin", "pwr_ctl", p);
  EXPECT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(GetRecord(DB::DashCate::Guest, g)[K::state].asInt(), UlvoQXC::kGuestOff);
  // A power-off by request lists as an ordinary stop, not an abnormal one.
  CallResult list = As("admin", "list", Json::Value(Json::objectValue), "ULVO.Talvenor.Guest");
  ASSERT_TRUE(list.success()) << list.raw;
  // Guests of other tests are in the list as well, so the right entry is picked by id. The flag
  // makes the test fail if the guest is not listed at all, when the loop would have checked
  // nothing.
  bool listed = false;
  for (const auto& e : list.data()["guests"]) {
    if (e["guest_id"].asString() != g) continue;
    listed = true;
    EXPECT_EQ(e["status"].asString(), "shutdown") << e;
    EXPECT_EQ(e["status_type"].asString(), "healthy") << e;
  }
  EXPECT_TRUE(listed) << list.raw;
  // The guest's host refuses a second power-off; the front answers its code
  // and null errors, with that host's reason in words.
  r = As("admin", "pwr_ctl", p);
  EXPECT_EQ(r.error_code(), 911) << r.raw;
  EXPECT_TRUE(r.body["error"]["errors"].isNull()) << r.raw;
  EXPECT_NE(r.body["error"]["reason"].asString().find("is not running"), std::string::npos)
      << r.raw;
  // Each outcome in the cluster log, a failure with the same reason.
  EXPECT_EQ(Logged(3, "The virtual machine [runner] has been powered off."), 1);
  // The reason is put into the line in words, so its start and one phrase inside it are compared
  // and not the whole text. Exactly one line may match: the first power-off succeeded and the
  // second was refused.
  int failed = 0;
  for (const auto& l : LogLines()) {
    const std::string text = l["text"].asString();
    if (l["priority"].asInt() == 1 &&
        text.rfind("Failed to power off the virtual machine [runner]. Reason: [", 0) == 0 &&
        text.find("is not running") != std::string::npos)
      ++failed;
  }
  EXPECT_EQ(failed, 1) << LogLines();
}

// Last: it stops and restarts host C.
TEST_F(FrontGuestAction, LiveMoveStopsWaitingForAHostThatIsGone) {
  // Two guests recorded as running on C; a lock held on A keeps C's
  // migration tasks waiting, then C goes away.
  const std::string stuck = MakeGuest(
      {"a0000000-0000-4000-8000-000000000501", "stuck", Host(C), kRepos[C], 1, {}, false, {}, {}});
  // The two guests are alike on purpose, but their moves end in different ways: this one's record
  // is removed while its move is being followed, while the other's stays and its host does not
  // answer.
  const std::string doomed = MakeGuest(
      {"a0000000-0000-4000-8000-000000000502", "doomed", Host(C), kRepos[C], 1, {}, false, {}, {}});
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The holder runs as a process of its own on A, so that it keeps the lock on both guests while
  // the test goes on. It reports one letter through the pipe and then sleeps far longer than the
  // test may take.
  pid_t holder = c_->SpawnIn(A, [&] {
    close(ready[0]);
    DB::DashLockTable table(DB::Dashboard(DB::DashCate::Guest, stuck), DB::DASHBOARD_LOCK_TYPE);
    table.add(DB::Dashboard(DB::DashCate::Guest, doomed));
    DB::DashLock lock(10, DB::DashLockTable::none, table);
    char c = lock.IsLocked() ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) return 1;
    sleep(120);
    return 0;
  });
  // The parent gives up its own writing end. If the child dies before it reports, the read below
  // then returns 0 and the test fails instead of waiting forever.
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  // The moves may start only once the lock is held, otherwise C's tasks could run through before
  // anything stops them.
  ASSERT_EQ(c, 'y');

  auto start = [&](const std::string& g) {
    Json::Value p;
    p["type"] = "host";
    p["guest_id"] = g;
    p["host_id"] = Host(B);
    CallResult r = As("admin", "move", p);
    EXPECT_TRUE(r.success()) << r.raw;
    return r.data()["task_id"].asString();
  };
  const std::string t1 = start(stuck);
  const std::string t2 = start(doomed);
  // Gives the migration tasks on C time to start and to come up against the lock before their host
  // is taken away.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (const auto& g : {stuck, doomed}) {
    Json::Value rec = GetRecord(DB::DashCate::Guest, g);
    // Written by hand, since the real tasks are stuck before that step. With this state the front
    // takes the move to be under way and keeps asking about it.
    rec[K::state] = UlvoQXC::kGuestMigrating;
    ASSERT_TRUE(Put(DB::DashCate::Guest, g, K::object, rec));
  }
  // C is stopped first and the record dropped after. From here on the move of "stuck" has a record
  // but no host that answers, and the move of "doomed" has no record any more.
  ASSERT_TRUE(c_->Stop(C));
  ASSERT_TRUE(Drop(DB::DashCate::Guest, doomed));
  const auto begin = std::chrono::steady_clock::now();
  // Both tasks are already running side by side, so the order in which they are followed does not
  // add their waits together.
  Json::Value r2 = Follow(t2)["last"];
  Json::Value r1 = Follow(t1)["last"];
  const auto waited = std::chrono::steady_clock::now() - begin;
  // The holder is ended and collected and C is started again before the results are judged, so a
  // failed check cannot leave them behind. The restart's own result is judged last.
  kill(holder, SIGKILL);
  c_->WaitChild(holder);
  const bool back = c_->Start(C);

  EXPECT_EQ(r2["error"]["code"].asInt(), 908) << r2;
  // Both moves end with the same code 908, so A's own log is searched to see that this one stopped
  // because its record was gone and not because its time ran out.
  EXPECT_NE(
      c_->LogContents(A).find("Guest[" + doomed + "] is no longer exist, polling process stop."),
      std::string::npos);
  // Still "moving", but C does not answer: given up after the setting's 4 s.
  EXPECT_EQ(r1["error"]["code"].asInt(), 908) << r1;
  EXPECT_EQ(Logged(1, "Failed to migrate the virtual machine [stuck] to the host [host-B]."), 1);
  // The limit is well below the 120 s that the holder sleeps, so the tasks must have ended by
  // giving up and not because the lock became free.
  EXPECT_LT(waited, std::chrono::seconds(60));
  EXPECT_TRUE(back) << c_->error();
}

}  // namespace
