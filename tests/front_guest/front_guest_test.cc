// The front's guest methods on three harness hosts A, B, C (real etcd,
// apihost, HTTP between the hosts). B holds a repository on a loop-mounted
// btrfs "/volume1"; users "adv" (advanced) and "joe" log in on A.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness/front_fixture.h"
#include "harness/harness.h"
#include "guestlib/front/rights.h"
#include "qxc/store/dashboard.h"
#include "talvenor/json_util.h"
#include "testing/btrfs_image.h"

namespace {

using talvenor::test::Auth;
using talvenor::test::CallResult;
using talvenor::test::Cluster;
using talvenor::test::ClusterOptions;
using talvenor::test::UsbDevice;
using talvenor::test::WriteUsbDevices;
namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;
namespace fs = std::filesystem;

constexpr const char* kGuestApi = "ULVO.Talvenor.Guest";
constexpr const char* kPassword = talvenor::test::kUserPassword;
// Indexes into the cluster's hosts. The answers name the hosts from the same numbers, so B shows
// up as "host1" and C as "host2" in the checks below.
constexpr int A = 0, B = 1, C = 2;

class FrontGuest : public talvenor::test::FrontSuite<FrontGuest> {
 public:
  // A test can end with a fault still written, as CreateMapsRemoteOutcomes does on A, or leave
  // early at a failed ASSERT; this asks the base suite to clear the faults around each test.
  static constexpr bool kClearFaultsAroundEachTest = true;

 protected:
  // Runs once for the whole suite: the hosts come up first, then B gets its volume, then the store
  // gets a repository record that names B's host id and that volume. A step that fails leaves its
  // text in error_ and skips the rest.
  static void SetUpTestSuite() {
    // The order of the two calls matters: SwitchHostsOn dereferences c_, and the || reaches it
    // only when Start has succeeded.
    if (!Start(talvenor::test::FrontOptions(3)) || !talvenor::test::SwitchHostsOn(*c_, &error_))
      return;
    std::string err;
    // 256ull << 20 is 268435456 bytes, 256 MiB. That is enough for guests with 20 GB disks because
    // their files grow with what is written, not with the size the guest sees.
    volume_ = talvenor::testing::BtrfsImage::Create(c_->host(B).root + "/volume1", 256ull << 20,
                                                     &err);
    if (!volume_) return Fail("btrfs: " + err);
    // A fixed id, since the tests build the path of a disk file from it: B's root, then
    // /volume1/@talvenor/, this id and the file name from the disk's record.
    repo_ = "3b0d7a52-6c1e-4f0a-9d1b-2a7c5e8f9a01";
    Json::Value repo = talvenor::test::RepoRecord(repo_, c_->host(B).host_id, "/volume1", "repo-b");
    if (!Put(DB::DashCate::Repository, repo_, K::object, repo)) return Fail("repository record");
    // Users on A: "adv" is an advanced user, "joe" is not.
    if (!talvenor::test::AddUsers(*c_, A, {"adv", "joe"}, kPassword, &error_)) return;
    // This record is what sets "adv" apart from "joe": the same kind of login, but joe's create is
    // refused with 409 while adv's is carried out.
    talvenor::test::WriteAdvancedUser(*c_, A, "adv");
  }
  // The base's teardown comes first and the image is released after it, so that the volume is not
  // taken away from under hosts that still run. volume_ is static and would otherwise live until
  // the program exits.
  static void TearDownTestSuite() {
    FrontSuite::TearDownTestSuite();
    volume_.reset();
  }

  // Reads on A whichever host wrote the record, since the store is the cluster's. `part` picks one
  // value under the record: the object by default, or for example "privilege" for a guest's rules.
  static Json::Value GetRecord(const DB::DashCate& cate, const std::string& key,
                               const std::string& part = K::object) {
    return talvenor::test::GetRecord(*c_, A, cate, key, part);
  }
  // Covers the whole cluster, guests and disks of earlier tests included, so callers filter by id
  // or name and do not count the result.
  static std::vector<Json::Value> Records(const DB::DashCate& cate) {
    Json::Value out;
    // The lambda's result comes back from host A as JSON, which is why the records are gathered in
    // an array and turned into a vector only afterwards.
    c_->RunInJson(
        A,
        [&] {
          std::vector<std::string> ids;
          Json::Value a(Json::arrayValue);
          cate.List(ids);
          for (const auto& id : ids) {
            Json::Value v;
            // An id whose object part cannot be read is passed over, so the result may be shorter
            // than the list of ids.
            if (DB::Dashboard(cate, id).Get(v, K::object) == 0) a.append(v);
          }
          return a;
        },
        &out);
    // If nothing came back, `out` is still null, and a null value iterates as an empty range: the
    // caller gets an empty vector.
    return std::vector<Json::Value>(out.begin(), out.end());
  }

  // The failure switch of host i (root, 0600).
  static void Faults(int i, const Json::Value& v) { talvenor::test::WriteFaults(*c_, i, v); }
  // Clears every host's faults, so a test need not remember whether it wrote them on A or on B.
  static void ClearFaults() { talvenor::test::ClearAllFaults(*c_); }
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
  // on.
  static void SetUpgrading(bool on) { ASSERT_TRUE(talvenor::test::SetUpgrading(*c_, A, on)); }

  // A call on A as `user` ("admin" through the harness' own session).
  static CallResult As(const std::string& user, const std::string& api, const std::string& method,
                       const Json::Value& params, int version = 1) {
    // Mind the order: the version comes last here, with 1 as its default, while the session's Call
    // takes it before the method.
    return sessions_.Call(*c_, user, api, version, method, params);
  }

  // Follows a task of A as `user` to its end: {"task_id", "views": every
  // distinct view seen, "last": the final view}.
  static Json::Value Follow(const std::string& user, const std::string& task_id) {
    // The status is asked for as the same user who started the task, through the same session as
    // the call that started it.
    Json::Value out = talvenor::test::FollowTask(
        [&](const Json::Value& p) { return As(user, "ULVO.API.Task", "status", p); }, task_id,
        3000);
    // FollowTask's result holds the views and the last view; the id is added here because a test
    // also checks how the task is named.
    out["task_id"] = task_id;
    return out;
  }

  // Cluster-log lines of A as {"id","user","priority","text"}.
  static Json::Value LogLines() { return talvenor::test::ClusterLogLines(*c_, A); }
  static bool Logged(const std::string& user, int priority, const std::string& text) {
    return talvenor::test::LoggedBy(*c_, A, user, priority, text);
  }

  // A create request for `name` in B's repository with one 20 GB disk.
  static Json::Value CreateParams(const std::string& name) {
    return talvenor::test::FrontGuestParams(name, repo_, 0, 20);
  }

  // Starts a create as `user` and follows it to its end.
  static Json::Value CreateAndFollow(const std::string& user, const Json::Value& p) {
    // Tells the two ways a create can fail apart. A refused call has no task, so its body is
    // returned and has no "last" member; reading a code through "last" then gives 0 and not the
    // expected number. A task that was started is followed, and its error is found under "last".
    CallResult r = As(user, kGuestApi, "create", p);
    if (!r.success()) return r.body;
    return Follow(user, r.data()["task_id"].asString());
  }

  inline static std::unique_ptr<talvenor::testing::BtrfsImage> volume_;
  inline static std::string repo_;
};

// Each row sends one request and expects the call itself to fail, with no task to follow. Most
// rows change a single member of a request that is otherwise good, so the code can be laid to that
// member. Where a row names a log line, A's log must hold it.
TEST_F(FrontGuest, CreateRefusesBadRequestsBeforeAnyTask) {
  // A taken name: a guest record named "taken".
  Json::Value g;
  g[K::guest_id] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  g[K::name] = "taken";
  ASSERT_TRUE(Put(DB::DashCate::Guest, g[K::guest_id].asString(), K::object, g));
  Json::Value nic;
  nic["vnic_id"] = "8d9e6679-7425-40de-944b-e07fc1f90ae8";
  nic[K::guest_id] = g[K::guest_id];
  // The row "mac of another guest" sends this address with capital letters and still expects a
  // conflict, so the comparison must not depend on case.
  nic[K::mac_address] = "52:54:00:aa:bb:cc";
  ASSERT_TRUE(Put(DB::DashCate::vNic, nic["vnic_id"].asString(), K::object, nic));

  // Each of these helpers starts from a fresh CreateParams, so no row sees what another row
  // changed.
  auto with = [](const char* member, const Json::Value& v) {
    Json::Value p = CreateParams("vmx");
    p[member] = v;
    return p;
  };
  auto without = [](const char* member) {
    Json::Value p = CreateParams("vmx");
    p.removeMember(member);
    return p;
  };
  // Adds one card on no switch, which is valid as it stands. `member` sets or replaces a value and
  // may be null for no change; `drop` then takes a member out. The row without vnic_type passes
  // null and drops "vnic_type".
  auto nic_with = [](const char* member, const Json::Value& v, const char* drop = nullptr) {
    Json::Value p = CreateParams("vmx");
    Json::Value n;
    n["network_id"] = "";
    n["vnic_type"] = 1;
    n["prefer_sriov"] = false;
    if (member) n[member] = v;
    if (drop) n.removeMember(drop);
    p["vnics"].append(n);
    return p;
  };
  // Sizes are in GB and are turned into MB, which must fit a signed 32-bit field: 2097151 * 1024 =
  // 2147482624 is below the limit of 2147483647, while 2097152 * 1024 = 2147483648 is one past it.
  auto disk_size = [](const Json::Value& v) {
    Json::Value p = CreateParams("vmx");
    p["vdisks"][0]["vdisk_size"] = v;
    return p;
  };
  Json::Value isos(Json::arrayValue);
  isos.append("/volume1/x.iso");
  // A number after a proper path: every entry's type counts, not just the first one's. Such a
  // malformed list gets 401, while a well-formed list that names an image which is not there gets
  // 934.
  isos.append(5);
  Json::Value missing(Json::arrayValue);
  missing.append("/s1/missing.iso");
  // A shared folder adv has no right on (0700, its file root's).
  const std::string finance = c_->host(A).root + "/volume1/finance";
  fs::create_directories(finance);
  // create_directories leaves the mode to the umask, so the mode is set explicitly; adv's refusal
  // depends on it.
  chmod(finance.c_str(), 0700);
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the request that names it is sent.
  std::ofstream(finance + "/report.iso") << "figures";
  Json::Value report(Json::arrayValue);
  report.append("/volume1/finance/report.iso");
  // Used by two rows: admin gets 401 for the empty name, joe gets 409 for the same request. So the
  // right to create is checked before the parameters are.
  Json::Value bad_params = CreateParams("");

  // `what` only labels a failure. An empty `line` means that no log line is looked for, as in the
  // two mac rows.
  struct Case {
    const char* what;
    std::string user;
    Json::Value params;
    int code;
    std::string line;
  } cases[] = {
      {"not allowed, bad parameters too", "joe", bad_params, 409,
       "Action not allowed from user[joe]"},
      {"no guest_privilege", "admin", without("guest_privilege"), 401, "Bad parameters, request:"},
      {"empty name", "admin", bad_params, 401, "Bad parameters, request:"},
      {"repo_id no UUID", "admin", with("repo_id", "abc"), 401, "Bad parameters, request:"},
      {"iso entry 5", "admin", with("iso_images", isos), 401,
       "Bad parameters (iso_images is invalid)"},
      {"iso_images no array", "admin", with("iso_images", "x"), 401,
       "Bad parameters (iso_images is invalid)"},
      {"missing shared-folder image", "admin", with("iso_images", missing), 934,
       "Bad parameters (iso_images is invalid)"},
      {"ISO of a shared folder the caller may not read", "adv", with("iso_images", report), 409,
       "User [adv] may not read the shared folder of ISO image [/volume1/finance/report.iso]"},
      {"boot_from cd", "admin", with("boot_from", "cd"), 401,
       "Bad parameters (boot_from is invalid)"},
      {"usbs text", "admin", with("usbs", "u"), 401, "Bad parameters, request:"},
      {"vnic without vnic_type", "admin", nic_with(nullptr, Json::Value(), "vnic_type"), 401,
       "Bad parameters, vincs[0] = ["},
      {"prefer_sriov text", "admin", nic_with("prefer_sriov", "false"), 401,
       "Bad parameters (vincs[0][\"prefer_sriov\"] is not bool)"},
      {"vdisk_size 0", "admin", disk_size(0), 401, "Bad parameters (the size of vdisks[0] <= 0)"},
      {"vdisk_size over the 32-bit MB field", "admin", disk_size(2097152), 401,
       "Bad parameters (vdisks[0] parameters)"},
      {"vdisk_size text", "admin", disk_size("20"), 401, "Bad parameters (vdisks[0] parameters)"},
      {"mac zz", "admin", nic_with("mac", "zz"), 910, ""},
      {"mac of another guest", "admin", nic_with("mac", "52:54:00:AA:BB:CC"), 910, ""},
      {"taken name", "admin", CreateParams("taken"), 1001, "Guest name[taken] conflict."},
  };
  for (const Case& k : cases) {
    CallResult r = As(k.user, kGuestApi, "create", k.params);
    EXPECT_EQ(r.error_code(), k.code) << k.what << ": " << r.raw;
    if (!k.line.empty()) {
      EXPECT_NE(c_->LogContents(A).find(k.line), std::string::npos) << k.what << ": " << k.line;
    }
    // A refused mac address also has to say why: its error carries an object with a textual
    // reason.
    if (k.code == 910) {
      const Json::Value& e = r.body["error"]["errors"];
      EXPECT_TRUE(e.isObject() && e["reason"].isString()) << k.what << ": " << r.raw;
    }
  }
  // 2097151 GB is the largest size whose MB value fits; it is not refused
  // here (the repository record is then missing: the task ends 403).
  Json::Value p = disk_size(2097151);
  p["repo_id"] = "00000000-0000-4000-8000-000000000000";
  // The 403 has to come from the task. Had the call been refused for its size, there would be no
  // "last" and the code would read 0.
  Json::Value t = CreateAndFollow("admin", p);
  EXPECT_EQ(t["last"]["error"]["code"].asInt(), 403) << t;
}

// Follows one guest through the whole road: adv asks A, B makes the guest in its repository, the
// records are read back from the store, the disk files are checked on B, and A's get has to agree
// with all of it.
TEST_F(FrontGuest, AdvancedUserCreatesInAnotherHostsRepository) {
  Json::Value p = CreateParams("vm1");
  // A card on no switch.
  Json::Value nic;
  nic["network_id"] = "";
  nic["vnic_type"] = 1;
  nic["prefer_sriov"] = false;
  p["vnics"].append(nic);
  // A copy, not a reference: setting its size to 10 GB leaves the first disk at 20 GB.
  Json::Value small = p["vdisks"][0];
  small["vdisk_size"] = 10;
  p["vdisks"].append(small);
  Json::Value t = CreateAndFollow("adv", p);
  const Json::Value& last = t["last"];
  ASSERT_TRUE(last["success"].asBool()) << t << c_->LogContents(A) << c_->LogContents(B);
  // rfind with position 0 looks for a match at the very start only, so this checks the prefix of
  // the id.
  EXPECT_EQ(t["task_id"].asString().rfind("talvenor_guest_create_", 0), 0u) << t;
  // The sevenths of 100, rounded down: 3/7 is 42.86 and gives 42, 6/7 is 85.71 and gives 85.
  // Polling may miss steps, so the views need only stay within this set, and only the last one
  // must be 100.
  const std::set<int> allowed = {0, 14, 28, 42, 57, 71, 85, 100};
  for (const auto& v : t["views"]) {
    // A view may come without progress; only those that report one are checked.
    if (!v["data"].isMember("progress")) continue;
    EXPECT_TRUE(allowed.count(v["data"]["progress"].asInt())) << v;
  }
  EXPECT_EQ(last["data"]["progress"].asInt(), 100) << last;
  const std::string guest_id = last["data"]["guest_id"].asString();
  ASSERT_FALSE(guest_id.empty()) << last;

  // What B made from the request: the defaults, the disk in bytes.
  Json::Value g = GetRecord(DB::DashCate::Guest, guest_id);
  EXPECT_EQ(g[K::name].asString(), "vm1");
  EXPECT_EQ(g[K::autorun].asInt(), 0);
  EXPECT_EQ(g[K::auto_switch].asInt(), 0);
  EXPECT_EQ(g[K::usb_version].asInt(), 2);
  EXPECT_EQ(g[K::video_card].asString(), "cirrus");
  EXPECT_EQ(g[K::desc].asString(), "");
  EXPECT_EQ(g[K::boot_from].asString(), "disk");
  EXPECT_EQ(g[K::kb_layout].asString(), "Default");
  EXPECT_EQ(g[K::cpu_weight].asInt(), 256);
  // Each disk file gets as many MiB written as its size has tens of GB.
  int disks = 0;
  // Records returns the disks of all guests, so those of other tests are skipped here and the
  // count below is this guest's alone.
  for (const auto& d : Records(DB::DashCate::vDisk)) {
    if (d[K::guest_id].asString() != guest_id) continue;
    ++disks;
    // The request was in GB, the record is in bytes: 20 * 2^30 = 21474836480 and 10 * 2^30 =
    // 10737418240.
    const unsigned long long size = d[K::size].asUInt64();
    EXPECT_TRUE(size == 21474836480ull || size == 10737418240ull) << d;
    EXPECT_EQ(d[K::format].asInt(), 2) << d;
    std::string file = c_->host(B).root + "/volume1/@talvenor/" + repo_ + "/" +
                       d["file"].asString();
    EXPECT_TRUE(fs::exists(file)) << file;
    std::string out;
    // Writes real data from offset 0: 8 MiB into the 20 GB disk and 4 MiB into the 10 GB one. The
    // lengths differ so that the used bytes checked further down tell the two disks apart.
    EXPECT_EQ(c_->ExecIn(B, {"/usr/bin/qemu-io", "-c",
                             size == 21474836480ull ? "write -P 90 0 8M" : "write -P 90 0 4M",
                             file},
                         &out),
              0)
        << out;
  }
  EXPECT_EQ(disks, 2);
  EXPECT_TRUE(Logged("adv", 3, "The virtual machine [vm1] has been successfully created."))
      << LogLines();
  // The advanced user holds the guest.
  Json::Value admin = GetRecord(DB::DashCate::GuestAdmin, "adv");
  bool holds = false;
  // The record is kept by user name and lists guest ids; creating the guest must have added this
  // one without any call to grant it.
  for (const auto& id : admin["guests"]) holds = holds || id.asString() == guest_id;
  EXPECT_TRUE(holds) << admin;

  // The details: the advanced user holds it, joe may not see it.
  Json::Value gp;
  gp["guest_id"] = guest_id;
  CallResult got = As("adv", kGuestApi, "get", gp);
  ASSERT_TRUE(got.success()) << got.raw;
  const Json::Value& d = got.data();
  EXPECT_EQ(d["vcpu_usage"].asInt(), 0) << d;
  EXPECT_EQ(d["ram_used"].asInt(), 0) << d;
  // In KiB, while the guest's record holds MiB: 512 * 1024 = 524288.
  EXPECT_EQ(d["vram_size"].asInt(), 512 * 1024) << d;
  EXPECT_EQ(d["ip"].asString(), "") << d;
  EXPECT_EQ(d["repo_name"].asString(), "repo-b") << d;
  ASSERT_EQ(d["vdisks"].size(), 2u) << d;
  // Each disk's used bytes: what was written plus the image's own tables.
  for (const auto& e : d["vdisks"]) {
    // The answer gives sizes as text, hence the comparison with a string. The 20 GB disk must
    // report from 8388608 to below 10485760 bytes, the 10 GB one from 4194304 to below 6291456;
    // the ranges do not overlap, so swapped values would fail.
    const unsigned long long written = e["size"].asString() == "21474836480" ? 8ull << 20
                                                                              : 4ull << 20;
    // std::stoull throws on an empty string. With the leading "0" an empty value reads as 0 and
    // fails the next check instead of ending the test with an exception.
    const unsigned long long used = std::stoull("0" + e["used"].asString());
    EXPECT_GE(used, written) << e;
    EXPECT_LT(used, written + (2ull << 20)) << e;
  }
  ASSERT_EQ(d["vnics"].size(), 1u) << d;
  EXPECT_EQ(d["vnics"][0]["nic_name"].asString(), "eth0") << d;
  EXPECT_EQ(d["vnics"][0]["network_name"].asString(), "") << d;
  EXPECT_FALSE(d["vnics"][0]["running"].asBool()) << d;
  EXPECT_EQ(As("joe", kGuestApi, "get", gp).error_code(), 409);
  Json::Value bad;
  bad["guest_id"] = "abc";
  EXPECT_EQ(As("admin", kGuestApi, "get", bad).error_code(), 401);

  // The name is now taken.
  CallResult again = As("adv", kGuestApi, "create", CreateParams("vm1"));
  EXPECT_EQ(again.error_code(), 1001) << again.raw;
  EXPECT_NE(c_->LogContents(A).find("Guest name[vm1] conflict."), std::string::npos);
}

// What goes wrong on B, or in A's own last step, has to reach the caller as a code of the task and
// the administrators as a line in the cluster log. Each part sets up one failure and follows one
// create to its end.
TEST_F(FrontGuest, CreateMapsRemoteOutcomes) {
  // The LUN limit on B.
  Json::Value f;
  // Written on B, since B makes the disks. This one result has a code and a log line of its own,
  // 411; the failure of another step further down ends in the general 900.
  f["vDiskCreate"]["result"] = -2;
  Faults(B, f);
  Json::Value t = CreateAndFollow("admin", CreateParams("vm-lun"));
  EXPECT_EQ(t["last"]["error"]["code"].asInt(), 411) << t;
  EXPECT_TRUE(Logged("admin", 1,
                     "Failed to create the virtual machine [vm-lun] because the number of iSCSI "
                     "LUN has reached the system limit."))
      << LogLines();
  ClearFaults();

  // Another failure of the remote task.
  f = Json::Value();
  // `f` was emptied first, so the disk fault of the part before is not written along with this
  // one.
  f["vgConfStateSet"]["result"] = -5;
  Faults(B, f);
  t = CreateAndFollow("admin", CreateParams("vm-fail"));
  EXPECT_EQ(t["last"]["error"]["code"].asInt(), 900) << t;
  EXPECT_TRUE(Logged("admin", 1, "Failed to create the virtual machine [vm-fail]."));
  ClearFaults();

  // An unknown repository: 403 and no line.
  size_t lines = LogLines().size();
  Json::Value p = CreateParams("vm-norepo");
  // A well-formed id with no record behind it: it passes the check of the parameters, so the call
  // succeeds and the task fails.
  p["repo_id"] = "11111111-2222-4333-8444-555555555555";
  t = CreateAndFollow("admin", p);
  EXPECT_EQ(t["last"]["error"]["code"].asInt(), 403) << t;
  // The same number of lines as before the create, so this failure is not logged at all.
  EXPECT_EQ(LogLines().size(), lines);

  // The cluster in an incompatible upgrade.
  SetUpgrading(true);
  t = CreateAndFollow("admin", CreateParams("vm-up"));
  // Taken back as soon as the task has ended, before the checks, so the creates that follow run in
  // a normal cluster.
  SetUpgrading(false);
  EXPECT_EQ(t["last"]["error"]["code"].asInt(), 407) << t;
  EXPECT_TRUE(Logged("admin", 1,
                     "Incompatible operation [create virtual machine]. Please upgrade to a "
                     "compatible NXO version and try again."));

  // The rules of the new guest cannot be stored for two users: the guest stays.
  f = Json::Value();
  // Written on A, not on B: the rules are stored by the host that took the request, after B has
  // made the guest. The users in "out" are those whose rules failed, and the log line joins them
  // with a comma as [u1,u2].
  f["gaGuestSet"]["result"] = -1;
  f["gaGuestSet"]["out"].append("u1");
  f["gaGuestSet"]["out"].append("u2");
  Faults(A, f);
  t = CreateAndFollow("admin", CreateParams("vm-rules"));
  EXPECT_EQ(t["last"]["error"]["code"].asInt(), 1001) << t;
  EXPECT_TRUE(Logged("admin", 1,
                     "Failed to configure permission settings for the user [u1,u2] on the virtual "
                     "machine [vm-rules]."))
      << LogLines();
  // The task ended with 1001, yet the guest's record must exist: a failure to store rules does not
  // undo the create.
  bool present = false;
  for (const auto& g : Records(DB::DashCate::Guest)) present = present || g[K::name] == "vm-rules";
  EXPECT_TRUE(present);
}

TEST_F(FrontGuest, CreateStoresTheAdministratorsRules) {
  Json::Value p = CreateParams("vm-admin");
  Json::Value rule;
  rule["name"] = "joe";
  rule["entry_type"] = "user";
  rule["authtype"] = "local";
  rule["allow"] = true;
  p["guest_privilege"].append(rule);
  Json::Value t = CreateAndFollow("admin", p);
  ASSERT_TRUE(t["last"]["success"].asBool()) << t;
  const std::string id = t["last"]["data"]["guest_id"].asString();
  // The rules lie in a part of their own beside the guest's object, so the default part would not
  // show them.
  Json::Value stored = GetRecord(DB::DashCate::Guest, id, "privilege");
  ASSERT_EQ(stored.size(), 1u) << stored;
  EXPECT_EQ(stored[0]["name"].asString(), "joe");

  // A malformed rule fails the rules, never the request.
  p = CreateParams("vm-badrule");
  // A number where an object belongs. The request is still accepted and the task runs; it ends
  // with 1001, the code that a failed storing of rules gives as well.
  p["guest_privilege"].append(5);
  t = CreateAndFollow("admin", p);
  EXPECT_EQ(t["last"]["error"]["code"].asInt(), 1001) << t;
}

TEST_F(FrontGuest, UsbListMarksDevicesAGuestCannotTake) {
  const UsbDevice stick{"1-1", "0781", "5567", "Stick", "3.00"};
  const UsbDevice mouse{"1-2", "046d", "c077", "Mouse", "2.00"};
  const UsbDevice disk{"2-1", "0bda", "8153", "Disk", "3.00"};
  // A itself has no device, so for the guests that run on A each device listed here is on another
  // host.
  WriteUsbDevices(*c_, B, {stick, mouse});
  WriteUsbDevices(*c_, C, {disk});
  const std::string b1 = stick.id(), b2 = mouse.id(), c1 = disk.id();
  auto guest = [](const std::string& id, const std::string& host, bool running, int usb_version) {
    Json::Value g;
    g[K::guest_id] = id;
    g[K::name] = "usb-" + id.substr(0, 4);
    g[K::host_id] = host;
    g[K::usb_version] = usb_version;
    ASSERT_TRUE(Put(DB::DashCate::Guest, id, K::object, g));
    // Whether a guest runs is written to a part of its own, apart from the object put above.
    std::string state = running ? "running" : "off";
    ASSERT_EQ(c_->RunIn(A, [&] { return DB::Dashboard(DB::DashCate::Guest, id).Set(state, K::state); }),
              0);
  };
  const std::string run3 = "a1b2c3d4-0000-4000-8000-000000000001";
  const std::string off2 = "a1b2c3d4-0000-4000-8000-000000000002";
  const std::string run2 = "a1b2c3d4-0000-4000-8000-000000000003";
  guest(run3, c_->host(A).host_id, true, 3);
  guest(off2, c_->host(B).host_id, false, 2);
  guest(run2, c_->host(A).host_id, true, 2);

  auto list = [](const Json::Value& p) {
    CallResult r = As("admin", kGuestApi, "usb_list", p);
    EXPECT_TRUE(r.success()) << r.raw;
    std::map<std::string, Json::Value> by_id;
    for (const auto& d : r.data()["usbs"]) by_id[d["usb_id"].asString()] = d;
    return by_id;
  };
  // Without a guest_id there is nothing to compare the devices with, so no device may be marked.
  auto none = list(Json::Value(Json::objectValue));
  ASSERT_EQ(none.size(), 3u);
  EXPECT_EQ(none[b1][K::host_id].asString(), c_->host(B).host_id);
  EXPECT_EQ(none[b1][K::hostname].asString(), "host1");
  EXPECT_EQ(none[c1][K::hostname].asString(), "host2");
  for (auto& [id, d] : none) EXPECT_FALSE(d.isMember("disabled")) << d;

  const std::string r3 = "guest_running_elsewhere", r4 = "usb_version_mismatch";
  // Two rules meet here. A running guest cannot take a device of another host, and a guest with
  // USB version 2 cannot take a 3.00 device. run3 fails the first for all three devices. off2 is
  // off, so only the version counts, and the mouse with 2.00 stays free even though the disk on C
  // does not. run2 fails both for the stick and the disk, but only the first for the mouse.
  struct Case {
    std::string guest;
    std::map<std::string, std::vector<std::string>> reasons;
  } cases[] = {
      {run3, {{b1, {r3}}, {b2, {r3}}, {c1, {r3}}}},
      {off2, {{b1, {r4}}, {b2, {}}, {c1, {r4}}}},
      {run2, {{b1, {r3, r4}}, {b2, {r3}}, {c1, {r3, r4}}}},
  };
  for (const Case& k : cases) {
    Json::Value p;
    p["guest_id"] = k.guest;
    auto got = list(p);
    for (const auto& [id, want] : k.reasons) {
      const Json::Value& d = got[id];
      if (want.empty()) {
        EXPECT_FALSE(d.isMember("disabled")) << k.guest << " " << d;
        continue;
      }
      EXPECT_TRUE(d["disabled"].asBool()) << k.guest << " " << d;
      // The exact list is compared, order included: the reason about the host comes before the one
      // about the version.
      ASSERT_EQ(d["disabled_reasons"].size(), want.size()) << k.guest << " " << d;
      for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(d["disabled_reasons"][static_cast<int>(i)].asString(), want[i]) << d;
    }
  }
  Json::Value bad;
  bad["guest_id"] = "abc";
  EXPECT_EQ(As("admin", kGuestApi, "usb_list", bad).error_code(), 401);
  // The details of a guest its host cannot measure: 911, no partial answer.
  const std::string lost = "a1b2c3d4-0000-4000-8000-000000000004";
  // The record says that the guest runs on C, but nothing was started there, so C has no figures
  // to give.
  guest(lost, c_->host(C).host_id, true, 2);
  Json::Value gp;
  gp["guest_id"] = lost;
  EXPECT_EQ(As("admin", kGuestApi, "get", gp).error_code(), 911);
  Json::Value unknown;
  // A proper id without a record gives 413, while "abc" above is refused as a bad parameter with
  // 401.
  unknown["guest_id"] = "99999999-0000-4000-8000-000000000009";
  EXPECT_EQ(As("admin", kGuestApi, "usb_list", unknown).error_code(), 413);
}

TEST_F(FrontGuest, ListShowsEveryGuestToAdministratorsAndHeldOnesToOthers) {
  // Writes the whole object anew, so a second call for the same id replaces the record; that is
  // how g2's state is switched below.
  auto put_guest = [](const std::string& id, const std::string& name, int host, int state) {
    Json::Value g;
    g[K::guest_id] = id;
    g[K::name] = name;
    g[K::host_id] = c_->host(host).host_id;
    g[K::repository_id] = repo_;
    g[K::state] = state;
    g[K::vram_size] = 1024;
    g[K::is_general_vm] = true;
    ASSERT_TRUE(Put(DB::DashCate::Guest, id, K::object, g));
  };
  const std::string g1 = "b1b2c3d4-0000-4000-8000-000000000001";
  const std::string g2 = "b1b2c3d4-0000-4000-8000-000000000002";
  put_guest(g1, "g1", A, 0);
  put_guest(g2, "g2", C, 0);
  // adv is given g1 only, so g2 must stay out of adv's list.
  ASSERT_EQ(c_->RunIn(A, [&] { return UlvoTalvenor::AdvancedUserAddGuest("adv", g1); }), 0);

  auto list = [](const std::string& user, const Json::Value& p) {
    return As(user, kGuestApi, "list", p);
  };
  CallResult r = list("admin", Json::Value(Json::objectValue));
  ASSERT_TRUE(r.success()) << r.raw;
  // Looked up by id, since the administrators' list may hold guests of other tests too.
  std::map<std::string, Json::Value> by_id;
  for (const auto& g : r.data()["guests"]) by_id[g["guest_id"].asString()] = g;
  ASSERT_TRUE(by_id.count(g1) && by_id.count(g2)) << r.raw;
  const Json::Value& e = by_id[g2];
  // C runs no such guest: the placeholders stay.
  EXPECT_EQ(e["vcpu_usage"], Json::Value("")) << e;
  EXPECT_EQ(e["ram_used"].asInt(), 0) << e;
  EXPECT_EQ(e["ip"].asString(), "") << e;
  EXPECT_EQ(e["http_port"].asInt(), 5000) << e;
  EXPECT_EQ(e["https_port"].asInt(), 5001) << e;
  EXPECT_FALSE(e["https_enable"].asBool()) << e;
  EXPECT_FALSE(e["https_redirect"].asBool()) << e;
  EXPECT_EQ(e["host_name"].asString(), "host2") << e;
  // The record's 1024 MiB are answered in KiB: 1024 * 1024 = 1048576.
  EXPECT_EQ(e["vram_size"].asInt(), 1024 * 1024) << e;
  EXPECT_EQ(e["usb_device_name"], Json::Value(Json::arrayValue)) << e;
  EXPECT_TRUE(r.data()["canHA"].asBool());
  EXPECT_TRUE(r.data()["canMove"].asBool());
  EXPECT_FALSE(r.data()["is_freeze"].asBool());

  // A guest that moves forbids moves.
  put_guest(g2, "g2", C, 6);
  EXPECT_FALSE(list("admin", Json::Value(Json::objectValue)).data()["canMove"].asBool());
  // Back to state 0, so the later lists do not see a guest that moves.
  put_guest(g2, "g2", C, 0);

  // joe holds nothing; adv only its guest and no list-wide flags.
  CallResult joe = list("joe", Json::Value(Json::objectValue));
  ASSERT_TRUE(joe.success()) << joe.raw;
  // Holding no guest is no error: the call succeeds with an empty array, not with a missing member
  // or a refusal.
  EXPECT_EQ(joe.data()["guests"], Json::Value(Json::arrayValue)) << joe.raw;
  EXPECT_FALSE(joe.data()["is_freeze"].asBool());
  CallResult adv = list("adv", Json::Value(Json::objectValue));
  ASSERT_TRUE(adv.success()) << adv.raw;
  ASSERT_EQ(adv.data()["guests"].size(), 1u) << adv.raw;
  EXPECT_EQ(adv.data()["guests"][0]["guest_id"].asString(), g1);
  // The flags must be absent for adv, not false, so a client can tell "not yours to know" from
  // "not possible".
  EXPECT_FALSE(adv.data().isMember("canMove"));
  EXPECT_FALSE(adv.data().isMember("canHA"));

  SetUpgrading(true);
  CallResult frozen = list("admin", Json::Value(Json::objectValue));
  SetUpgrading(false);
  EXPECT_TRUE(frozen.data()["is_freeze"].asBool()) << frozen.raw;

  // A guest whose repository is gone keeps its entry; its extras say why.
  const std::string g3 = "b1b2c3d4-0000-4000-8000-000000000003";
  // Names a repository that has no record and has neither a host nor a state.
  Json::Value orphan;
  orphan[K::guest_id] = g3;
  orphan[K::name] = "g3";
  orphan[K::repository_id] = "c1b2c3d4-0000-4000-8000-00000000000f";
  ASSERT_TRUE(Put(DB::DashCate::Guest, g3, K::object, orphan));
  Json::Value extra;
  extra["additional"].append("guest_repo");
  extra["additional"].append("gsnap_supported");
  // A name the list does not know: it is passed over without an error, and g1's entry must not
  // have it.
  extra["additional"].append("other");
  CallResult more = list("admin", extra);
  ASSERT_TRUE(more.success()) << more.raw;
  // Counts the entries the loop has checked; without it, a list that lacks g1 or g3 would pass
  // with nothing compared.
  int seen = 0;
  for (const auto& g : more.data()["guests"]) {
    const Json::Value& add = g["additional"];
    if (g["guest_id"].asString() == g1) {
      ++seen;
      // The host of the repository, B, not the host of the guest, which is A.
      EXPECT_EQ(add["guest_repo"]["host_id"].asString(), c_->host(B).host_id) << g;
      EXPECT_TRUE(add["gsnap_supported"]["is_supported"].asBool()) << g;
      EXPECT_TRUE(add["gsnap_supported"]["is_host_alive"].asBool()) << g;
      EXPECT_FALSE(add["gsnap_supported"].isMember("error")) << g;
      EXPECT_FALSE(add.isMember("other")) << g;
    } else if (g["guest_id"].asString() == g3) {
      ++seen;
      // The error sits in this guest's extras only. The list call succeeds, and g1's extras in the
      // same answer are complete.
      EXPECT_EQ(add["guest_repo"]["error"].asInt(), 403) << g;
      EXPECT_FALSE(add["guest_repo"].isMember("vdisks")) << g;
      EXPECT_EQ(add["gsnap_supported"]["error"].asInt(), 1717) << g;
      EXPECT_FALSE(g.isMember("status")) << g;
    }
  }
  EXPECT_EQ(seen, 2) << more.raw;
  Json::Value bad;
  // "additional" must be an array; text is refused outright, unlike an unknown name inside the
  // array.
  bad["additional"] = "x";
  EXPECT_EQ(list("admin", bad).error_code(), 401);
}

// A guest under HA (its group lists it) whose group names a host that is
// gone: get names that host with its reasons, list shows the guest's HA
// state as a warning; a paused group warns of nothing.
TEST_F(FrontGuest, GetAndListShowHAWarnings) {
  const std::string guest = "b1b2c3d4-0000-4000-8000-0000000000a1";
  const std::string group = "b1b2c3d4-0000-4000-8000-0000000000a2";
  const std::string gone = "b1b2c3d4-0000-4000-8000-0000000000a3";
  Json::Value g;
  g[K::guest_id] = guest;
  g[K::name] = "ha1";
  g[K::host_id] = c_->host(A).host_id;
  g[K::repository_id] = repo_;
  g[K::state] = 0;
  g[K::is_general_vm] = true;
  // As an enable leaves it: the group names the guest, the guest's record
  // names no group.
  ASSERT_TRUE(Put(DB::DashCate::Guest, guest, K::object, g));
  Json::Value ha;
  // Of the group's two hosts only the second has no record. A, where the guest is, must not be
  // named in the warnings, hence the single entry expected below.
  ha["hosts"].append(c_->host(A).host_id);
  ha["hosts"].append(gone);
  ha["guests"].append(guest);
  ASSERT_TRUE(Put(DB::DashCate::HAGroup, group, K::object, ha));

  Json::Value p;
  p["guest_id"] = guest;
  // Asks for a new list at each call and returns a copy of the guest's entry, which outlives the
  // answer; a null value if the guest is not listed.
  auto listed = [&] {
    CallResult r = As("admin", kGuestApi, "list", Json::Value(Json::objectValue));
    EXPECT_TRUE(r.success()) << r.raw;
    for (const auto& e : r.data()["guests"])
      if (e["guest_id"].asString() == guest) return e;
    return Json::Value();
  };
  CallResult r = As("admin", kGuestApi, "get", p);
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(A);
  // Refers into r's answer, so it has to be read before r is assigned again below.
  const Json::Value& hosts = r.data()["ha_hosts"];
  ASSERT_EQ(hosts.size(), 1u) << r.raw;
  EXPECT_EQ(hosts[0]["host_id"].asString(), gone) << r.raw;
  // A set, because the order of these reasons does not matter here.
  std::set<std::string> reasons;
  for (const auto& w : hosts[0]["reasons"]) reasons.insert(w.asString());
  EXPECT_EQ(reasons, (std::set<std::string>{"host_not_found", "migration_check_failed"}))
      << r.raw;
  EXPECT_EQ(r.data()["ip"].asString(), "") << r.raw;
  Json::Value e = listed();
  EXPECT_EQ(e["ha_status"].asString(), "warning") << e;
  EXPECT_EQ(e["ha_status_type"].asString(), "warning") << e;
  EXPECT_EQ(e["ha_status_detail"].asString(), gone) << e;

  // Paused: the group stands still and warns of nothing.
  ASSERT_TRUE(Put(DB::DashCate::HAGroup, group, K::state, Json::Value("pause")));
  r = As("admin", kGuestApi, "get", p);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["ha_hosts"], Json::Value(Json::arrayValue)) << r.raw;
  e = listed();
  // "protected" and not "unprotected": the paused group still lists the guest, and only the
  // warning and its detail go away.
  EXPECT_EQ(e["ha_status"].asString(), "protected") << e;
  EXPECT_EQ(e["ha_status_detail"].asString(), "") << e;

  // The guest belongs to the group through the group's record alone, so removing that record is
  // what ends its protection. The guest is then put back without a group.
  c_->RunIn(A, [&] {
    DB::Dashboard(DB::DashCate::HAGroup, group).RmDirForce();
    return DB::Dashboard(DB::DashCate::Guest, guest).RmDirForce();
  });
  // Without a group the guest is unprotected and get adds no HA part.
  g.removeMember(K::ha_group_id);
  ASSERT_TRUE(Put(DB::DashCate::Guest, guest, K::object, g));
  r = As("admin", kGuestApi, "get", p);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_FALSE(r.data().isMember("ha_hosts")) << r.raw;
  EXPECT_EQ(listed()["ha_status"].asString(), "unprotected");
  // Leaves the store without this guest for the tests that follow.
  c_->RunIn(A, [&] { return DB::Dashboard(DB::DashCate::Guest, guest).RmDirForce(); });
}

// A plain TEST with a cluster of its own, one standalone host, so it needs nothing from the suite
// above and leaves nothing to it.
TEST(FrontGuestOutside, OutsideAClusterCreateIsGatedAndListFails) {
  ClusterOptions o;
  o.hosts = 1;
  o.standalone = true;
  o.modules = {"libwebfront.so"};
  Cluster c(o);
  ASSERT_TRUE(c.Up()) << c.error();
  // Sent without parameters, which inside a cluster would give 401. The 620 shows that membership
  // is checked before the parameters.
  EXPECT_EQ(c.Call(0, kGuestApi, 1, "create").error_code(), 620);
  // The list has no such gate: it goes on to fetch the guests, fails there with 403, and logs that
  // code.
  EXPECT_EQ(c.Call(0, kGuestApi, 1, "list").error_code(), 403);
  EXPECT_NE(c.LogContents(0).find("Failed to GetGuestFromWebapi, ret:403"), std::string::npos);
}

}  // namespace
