// The front's light guest methods and its P2V methods on two harness hosts
// A and B (real etcd, apihost, HTTP between the hosts). A has loop-mounted
// btrfs volumes "/volume1" (repository R_A, shared folder "s1") and
// "/volume2" (shared folder "s2"); B has "/volume1" (repository R_B). Users
// "adv" (advanced) and "joe" log in on A.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/front_fixture.h"
#include "harness/guest_fixture.h"
#include "harness/harness.h"
#include "qxc/store/dashboard.h"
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

constexpr const char* kGuestApi = "ULVO.Talvenor.Guest";
constexpr const char* kP2VApi = "ULVO.Talvenor.Guest.P2V";
constexpr const char* kPassword = talvenor::test::kUserPassword;
// These are indexes into the cluster's hosts, not host ids. Records need the id, which is read
// from c_->host(A).host_id.
constexpr int A = 0, B = 1;

// Fixture ids.
const std::string kRepoA = "3b0d7a52-6c1e-4f0a-9d1b-2a7c5e8f9a01";
const std::string kRepoB = "3b0d7a52-6c1e-4f0a-9d1b-2a7c5e8f9a02";
const std::string kGuestAdv = "6f1c2a3b-1111-4a5b-8c9d-0e1f2a3b4c01";    // adv's, on A
const std::string kGuestOther = "6f1c2a3b-1111-4a5b-8c9d-0e1f2a3b4c02";  // on A, ext4 disk
const std::string kGuestNoHost = "6f1c2a3b-1111-4a5b-8c9d-0e1f2a3b4c03";
const std::string kDiskAdv = "7a1c2a3b-2222-4a5b-8c9d-0e1f2a3b4c01";
const std::string kDiskOther = "7a1c2a3b-2222-4a5b-8c9d-0e1f2a3b4c02";
const std::string kNetPrivA = "8b1c2a3b-3333-4a5b-8c9d-0e1f2a3b4c01";
const std::string kNetShared = "8b1c2a3b-3333-4a5b-8c9d-0e1f2a3b4c02";
const std::string kNetPrivB = "8b1c2a3b-3333-4a5b-8c9d-0e1f2a3b4c03";
// Two tests store a plan under this key, and both remove it again. A plan left behind would change
// the order of list_basic and turn the answer of check_stor_migrate into reason 2005.
const std::string kPlan = "9c1c2a3b-4444-4a5b-8c9d-0e1f2a3b4c01";
// Joe's image, in his own 0700 folder of s1.
constexpr const char* kJoeImage = "/volume1/s1/joe/joe.raw";

// One cluster serves all tests of the suite, so records, files and log lines stay from test to
// test. A test that changes a shared record has to put it back, and some rely on the order of
// definition: the guest without host, for example, gets one in HostSetAndAutoSelect and keeps it
// afterwards.
class FrontGuestBasic : public talvenor::test::FrontSuite<FrontGuestBasic> {
 protected:
  // Builds the shared state in the order its parts need each other: running hosts, mounted
  // volumes, repositories, users, shared folders and images, then guests. The volumes come before
  // anything is written under them, because a mount hides what the directory held before. The
  // first step that fails ends the setup.
  static void SetUpTestSuite() {
    ClusterOptions o = talvenor::test::FrontOptions(2);
    o.modules.insert(o.modules.begin(), "libnxfsvolume.so");
    if (!Start(o)) return;
    for (int i = 0; i < c_->size(); ++i) {
      // A is the smaller host: half the memory and cores of B.
      if (!talvenor::test::SwitchHostOn(*c_, i, true, [](int h, Json::Value& obj) {
            // ResourceList relies on the hosts being unequal: the maxima it expects, 8 cores and
            // 8192 * 1024 of memory, are those of B alone.
            obj[K::ram_size] = h == A ? 4096 * 1024 : 8192 * 1024;
            obj[K::alloc_vcpu_cores] = h == A ? 4 : 8;
          }))
        return Fail("switching host " + std::to_string(i) + " on failed");
      const std::string root = c_->host(i).root;
      // A build that can move storage.
      fs::create_directories(root + "/etc.defaults");
      std::ofstream(root + "/etc.defaults/VERSION") << "buildnumber=\"42000\"\n";
      fs::create_directories(root + "/var/packages/Sorvanel");
      // Opening the stream is enough here: it creates an empty file, and the temporary closes it
      // at the end of the statement.
      std::ofstream(root + "/var/packages/Sorvanel/enabled");
    }
    std::string err;
    // Each volume is 256 MiB (256 << 20), and later numbers depend on it. A disk of 16 MiB fits
    // into R_B and one of 1 GiB does not, and ResourceList expects a volume size above 100 MiB.
    // Resizing the images means checking those tests again.
    for (auto [host, vol] : {std::pair{A, "/volume1"}, {A, "/volume2"}, {B, "/volume1"}}) {
      auto img =
          talvenor::testing::BtrfsImage::Create(c_->host(host).root + vol, 256ull << 20, &err);
      if (!img) return Fail("btrfs: " + err);
      // The static vector takes ownership, so the images live on after this function and are
      // released in TearDownTestSuite.
      volumes_.push_back(std::move(img));
    }
    // A repository is stored in two parts under one key, the object and its state. ResourceList
    // later overwrites the state part alone to make R_B look crashed, and leaves the object as it
    // is written here.
    for (auto [id, host, name] : {std::tuple{kRepoA, A, "repo-a"}, {kRepoB, B, "repo-b"}}) {
      Json::Value repo = talvenor::test::RepoRecord(id, c_->host(host).host_id, "/volume1", name);
      if (!Put(DB::DashCate::Repository, id, K::object, repo) ||
          !Put(DB::DashCate::Repository, id, K::state, Json::Value("online")))
        return Fail("repository record");
    }
    const std::string root = c_->host(A).root;
    if (!talvenor::test::AddUsers(*c_, A, {"adv", "joe"}, kPassword, &error_)) return;
    talvenor::test::WriteAdvancedUser(*c_, A, "adv");
    // The numeric ids are used again further on: joe's folder and image are given to 1031, and the
    // privilege rule for adv carries 1030. A change here must be made there too.
    std::ofstream(root + "/etc/passwd") << "root:x:0:0::/root:/bin/sh\n"
                                        << "admin:x:1024:100::/home/admin:/bin/sh\n"
                                        << "adv:x:1030:100::/home/adv:/bin/sh\n"
                                        << "joe:x:1031:100::/home/joe:/bin/sh\n";
    // Shared folders: "s1" on /volume1 (adv may write), "s2" on /volume2.
    fs::create_directories(root + "/volume1/s1/rec");
    fs::create_directories(root + "/volume2/s2");
    // The grant on s2 is for reading, which is why record_screen refuses that folder for adv. Joe
    // is named in neither folder, so even his own image inside s1 is out of his reach through the
    // share.
    std::ofstream(root + "/etc/talvenor/shares.json")
        << R"({"s1": {"write": ["adv"]}, "s2": {"read": ["adv"]}})";
    // Image files.
    for (auto [fmt, path] : {std::pair{"raw", "/volume1/s1/disk.raw"},
                             {"qcow2", "/volume1/s1/disk.qcow2"},
                             {"raw", "/volume2/s2/disk.raw"}}) {
      // The images are created empty with a virtual size of 16 MiB. The P2V tests need two formats
      // and two volumes, because a repository is rated slow both for a file that is not raw and
      // for one on another mount point.
      std::string out;
      if (c_->ExecIn(A, {"/usr/bin/qemu-img", "create", "-q", "-f", fmt, root + path, "16M"},
                     &out) != 0)
        return Fail("qemu-img: " + out);
    }
    // The link names the raw image that is accepted under its own path, so P2VSpeedVerdicts can
    // show that the same image is refused through a link.
    fs::create_symlink(root + "/volume1/s1/disk.raw", root + "/volume1/s1/link.raw");
    // Joe's own folder inside s1 (0700) with his image (0600): adv's grant
    // on s1 opens neither for her.
    fs::create_directories(root + "/volume1/s1/joe");
    std::string out;
    if (c_->ExecIn(A, {"/usr/bin/qemu-img", "create", "-q", "-f", "raw", root + kJoeImage, "16M"},
                   &out) != 0)
      return Fail("qemu-img: " + out);
    // Uid 1031 is joe in the passwd file written above. Giving a file to another user needs root
    // or CAP_CHOWN, so without that privilege the setup ends here and names the path it failed on.
    for (auto [path, mode] : {std::pair{"/volume1/s1/joe", 0700}, {kJoeImage, 0600}})
      if (chown((root + path).c_str(), 1031, 100) != 0 || chmod((root + path).c_str(), mode) != 0)
        return Fail(std::string("joe's ") + path);
    // Guests: adv's (btrfs disk, off, on A), another (ext4 disk, off, on A)
    // and one without host; adv holds its guest and may use A, R_A and the
    // private network of A.
    if (!PutGuest(kGuestAdv, "g-adv", c_->host(A).host_id, kDiskAdv, 2) ||
        !PutGuest(kGuestOther, "g-other", c_->host(A).host_id, kDiskOther, 1) ||
        !PutGuest(kGuestNoHost, "g-nohost", "", "", 2))
      return Fail("guest records");
    // What this record leaves out matters as much as what it holds. Host B is missing, so host_set
    // to B answers 409 for adv, and the shared network is missing, so list_resource shows it to
    // her as not permitted.
    Json::Value adv;
    adv["type"] = "local";
    adv["authlevel"] = "advanced";
    adv["guests"].append(kGuestAdv);
    adv["resources"]["host"].append(c_->host(A).host_id);
    adv["resources"]["repository"].append(kRepoA);
    adv["resources"]["network_group"].append(kNetPrivA);
    if (!Put(DB::DashCate::GuestAdmin, "adv", K::object, adv)) return Fail("adv's record");
  }
  // The base class is torn down first and the images are released last, because the hosts keep
  // files on these volumes and must be done with them before the volumes go away.
  static void TearDownTestSuite() {
    FrontSuite::TearDownTestSuite();
    volumes_.clear();
  }

  static bool Remove(const DB::DashCate& cate, const std::string& key) {
    return talvenor::test::RemoveRecord(*c_, A, cate, key);
  }
  // A key without a record yields null, which the tests use to prove that a guest was deleted or
  // still exists.
  static Json::Value GetRecord(const DB::DashCate& cate, const std::string& key,
                               const std::string& part = K::object) {
    return talvenor::test::GetRecord(*c_, A, cate, key, part);
  }
  // A guest record in R_A with one disk of disk type `type` (none for "").
  static bool PutGuest(const std::string& id, const std::string& name, const std::string& host,
                       const std::string& disk, int type) {
    Json::Value g;
    g[K::guest_id] = id;
    g[K::name] = name;
    g[K::host_id] = host;
    g[K::repository_id] = kRepoA;
    g[K::state] = 0;
    g[K::vcpu_num] = 1;
    g[K::vram_size] = 512;
    g[K::vnics] = Json::arrayValue;
    g[K::vdisks] = Json::arrayValue;
    // Guest and disk refer to each other by id, so both records are filled from the same two
    // arguments. The disk is stored first; if that fails, no guest is written that names a disk
    // without a record.
    if (!disk.empty()) {
      g[K::vdisks].append(disk);
      Json::Value d;
      d["vdisk_id"] = disk;
      d[K::repository_id] = kRepoA;
      d[K::guest_id] = id;
      // The size is in bytes, 1 GiB here. It is far more than a 256 MiB volume holds, which does
      // not matter for a mere record but decides the storage move check to R_B.
      d[K::size] = static_cast<Json::UInt64>(1) << 30;
      d[K::vdisk_mode] = 1;
      d[K::type] = type;
      d[K::format] = 2;
      if (!Put(DB::DashCate::vDisk, disk, K::object, d)) return false;
    }
    // The state is kept twice, as the number 0 in the object and as the word "off" in its own
    // part. The two have to agree, and SetGuestState keeps them so.
    return Put(DB::DashCate::Guest, id, K::object, g) &&
           Put(DB::DashCate::Guest, id, K::state, Json::Value("off"));
  }
  // Reads the stored object and changes one field, so that host, disks and other fields survive
  // the write. State 1 is stored with the word "running", and any other number with "off".
  static bool SetGuestState(const std::string& id, int state) {
    Json::Value g = GetRecord(DB::DashCate::Guest, id);
    g[K::state] = state;
    return Put(DB::DashCate::Guest, id, K::object, g) &&
           Put(DB::DashCate::Guest, id, K::state, Json::Value(state == 1 ? "running" : "off"));
  }
  // ASSERT_TRUE leaves this helper and not the test that called it, so the test runs on after a
  // failure. The flag holds for the whole cluster: a call with true needs one with false after it,
  // or later calls are answered with 407.
  static void SetUpgrading(bool on) { ASSERT_TRUE(talvenor::test::SetUpgrading(*c_, A, on)); }

  // A call on A as `user` ("admin" through the harness' own session).
  static CallResult As(const std::string& user, const std::string& api, const std::string& method,
                       const Json::Value& params) {
    return sessions_.Call(*c_, user, api, 1, method, params);
  }
  // The error code of a call (0 on success).
  static int Code(const CallResult& r) { return r.success() ? 0 : r.error_code(); }

  // Follows a task of A as `user` to its end: {"views", "last"}.
  static Json::Value Follow(const std::string& user, const std::string& task_id) {
    // The status is asked for in the session of the user passed in, the one who started the task.
    // A task that fails still returns normally, and its code is then found under last, error,
    // code.
    return talvenor::test::FollowTask(
        [&](const Json::Value& p) { return As(user, "ULVO.API.Task", "status", p); }, task_id,
        3000);
  }
  static bool Logged(int priority, const std::string& text) {
    return talvenor::test::CountLogged(*c_, A, priority, text) > 0;
  }
  // Keeps the order of the answer, so a comparison with a fixed list checks the sequence as well
  // as the members.
  static std::vector<std::string> Ids(const Json::Value& guests) {
    std::vector<std::string> ids;
    for (const auto& g : guests) ids.push_back(g["guest_id"].asString());
    return ids;
  }
  // The lines of `text` holding `word`.
  static std::string Grep(const std::string& text, const std::string& word) {
    // Used for failure messages, to show the log lines that matter instead of the whole log.
    // Without a match the result is empty.
    std::string out, line;
    std::istringstream in(text);
    while (std::getline(in, line))
      if (line.find(word) != std::string::npos) out += line + "\n";
    return out;
  }
  // The id of the guest named `name` ("" when none).
  static std::string IdOfName(const std::string& name) {
    return talvenor::test::RecordIdByName(*c_, A, DB::DashCate::Guest, name);
  }
  // The entries keep the order of the files, which matters because open_in_vm pairs them with the
  // vdisks by position. An empty list gives an empty JSON array and not null.
  static Json::Value Structs(const std::vector<std::string>& files) {
    Json::Value a(Json::arrayValue);
    for (const auto& f : files) {
      Json::Value e;
      e["file_name"] = f;
      a.append(e);
    }
    return a;
  }

  inline static std::vector<std::unique_ptr<talvenor::testing::BtrfsImage>> volumes_;
};

// Lists the guests plainly, then with a plan, then as other users, and ends with single records.
// The two guests without an entry in the cache file show how the stored state is translated: "off"
// is listed as "shutdown".
TEST_F(FrontGuestBasic, BasicListsAndRecord) {
  // A cached display state wins over the stored one.
  std::ofstream(c_->host(A).root + "/var/run/talvenor/guest_ui_state.json")
      << "{\"" << kGuestOther << "\": {\"status\": \"repairing\", \"status_type\": \"warning\"}}";
  CallResult r = As("admin", kGuestApi, "list_basic", Json::objectValue);
  ASSERT_TRUE(r.success()) << r.body;
  ASSERT_EQ(r.data()["guests"].size(), 3u) << r.body;
  for (const auto& g : r.data()["guests"]) {
    if (g["guest_id"] == kGuestOther) {
      EXPECT_EQ(g["status"], "repairing");
      EXPECT_EQ(g["status_type"], "warning");
    } else {
      EXPECT_EQ(g["status"], "shutdown") << g;
    }
    EXPECT_EQ(g["repo_name"], "repo-a");
    EXPECT_EQ(g["usbs"][0], "unmounted");
  }

  // A plan holding adv's guest: its placeholder comes first, the guest is
  // not listed again.
  Json::Value plan, extra;
  plan[K::guest_id] = kGuestAdv;
  plan[K::status] = 1;
  // These names differ from the stored g-adv and repo-a. That is how the checks below can tell
  // that the first entry was built from the plan and not from the guest record.
  extra[K::guest][K::name] = "g-adv-replica";
  extra[K::repository][K::name] = "dr-repo";
  ASSERT_TRUE(Put(DB::DashCate::GuestReplica, kPlan, K::object, plan));
  ASSERT_TRUE(Put(DB::DashCate::GuestReplica, kPlan, K::extra_info, extra));
  Json::Value p;
  p["additional"].append(K::extra_info);
  r = As("admin", kGuestApi, "list_basic", p);
  ASSERT_TRUE(r.success()) << r.body;
  const Json::Value& guests = r.data()["guests"];
  // Still three entries: the placeholder takes the place of adv's guest. Without that rule the
  // guest would be listed twice and the count would be four.
  ASSERT_EQ(guests.size(), 3u) << r.body;
  EXPECT_EQ(guests[0]["name"], "g-adv-replica");
  EXPECT_EQ(guests[0][K::guest_id], kGuestAdv);
  EXPECT_EQ(guests[0]["repo_name"], "dr-repo");
  EXPECT_EQ(guests[0]["additional"]["gsnap_supported"]["is_supported"], true);
  EXPECT_EQ(guests[0]["additional"]["gsnap_supported"]["is_host_alive"], false);
  EXPECT_EQ(Ids(guests), (std::vector<std::string>{kGuestAdv, kGuestOther, kGuestNoHost}));
  // A plan without guest id.
  plan.removeMember(K::guest_id);
  ASSERT_TRUE(Put(DB::DashCate::GuestReplica, kPlan, K::object, plan));
  r = As("admin", kGuestApi, "list_basic", p);
  EXPECT_EQ(Code(r), 403) << r.body;
  EXPECT_NE(c_->LogContents(A).find("Invalid Protect plan has no guest id."), std::string::npos);
  ASSERT_TRUE(Remove(DB::DashCate::GuestReplica, kPlan));

  // Users: joe sees none, adv its own guest.
  r = As("joe", kGuestApi, "list_basic", Json::objectValue);
  ASSERT_TRUE(r.success()) << r.body;
  // Missing rights are no error for a list: joe gets success and an empty array. Asking for one
  // guest by id, as get_basic does below, answers 409 instead.
  EXPECT_EQ(r.data()["guests"], Json::Value(Json::arrayValue));
  r = As("adv", kGuestApi, "list_basic", Json::objectValue);
  ASSERT_TRUE(r.success()) << r.body;
  EXPECT_EQ(Ids(r.data()["guests"]), std::vector<std::string>{kGuestAdv});
  Json::Value bad;
  bad["additional"] = "x";
  EXPECT_EQ(Code(As("admin", kGuestApi, "list_basic", bad)), 401);

  // get_basic.
  struct Case {
    std::string user;
    Json::Value guest_id;
    int code;
  } cases[] = {
      {"admin", Json::Value(), 401},
      {"admin", "", 401},
      {"admin", "6f1c2a3b-1111-4a5b-8c9d-0e1f2a3b4cff", 403},
      {"joe", kGuestAdv, 409},
      {"adv", kGuestOther, 409},
      {"adv", kGuestAdv, 0},
      {"admin", kGuestOther, 0},
  };
  // A null guest_id in the table means that the parameter is not sent at all, while "" is sent as
  // it is; both give 401. A well-formed id without a record gives 403, and an existing guest the
  // user does not hold gives 409.
  for (const auto& c : cases) {
    Json::Value q(Json::objectValue);
    if (!c.guest_id.isNull()) q["guest_id"] = c.guest_id;
    r = As(c.user, kGuestApi, "get_basic", q);
    EXPECT_EQ(Code(r), c.code) << c.user << " " << c.guest_id << " " << r.body;
    if (c.code == 0) {
      EXPECT_EQ(r.data()["guest"]["guest_id"], c.guest_id) << r.body;
    }
  }
}

TEST_F(FrontGuestBasic, SettingsPrivilegesCountsAndMac) {
  const std::string a = c_->host(A).host_id, b = c_->host(B).host_id;
  Json::Value priv, shared, priv_b;
  priv[K::network_group_id] = kNetPrivA;
  priv[K::type] = "private";
  priv[K::host_id] = a;
  priv[K::name] = "priv-a";
  shared[K::network_group_id] = kNetShared;
  shared[K::type] = "external";
  shared[K::name] = "shared";
  shared[K::nics][a]["eth1"] = Json::objectValue;
  shared[K::nics][b]["eth1"] = Json::objectValue;
  // The copy keeps the type "private", and id, host and name are then replaced. This group belongs
  // to B and must not show up in the settings of a guest on A.
  priv_b = priv;
  priv_b[K::network_group_id] = kNetPrivB;
  priv_b[K::host_id] = b;
  priv_b[K::name] = "priv-b";
  for (const auto& n : {priv, shared, priv_b})
    ASSERT_TRUE(Put(DB::DashCate::NetworkGroup, n[K::network_group_id].asString(), K::object, n));

  Json::Value p;
  p["guest_id"] = kGuestAdv;
  CallResult r = As("admin", kGuestApi, "get_setting", p);
  ASSERT_TRUE(r.success()) << r.body;
  // A guest on A can use A's private network and the shared one, which has a card on A. The whole
  // object is compared, so priv-b turning up would fail the test.
  Json::Value want(Json::objectValue);
  want[kNetPrivA] = "";
  want[kNetShared] = "";
  EXPECT_EQ(r.data()["networks_on_host"], want) << r.body;
  EXPECT_EQ(r.data()["name"], "g-adv");
  ASSERT_EQ(r.data()["vdisks"].size(), 1u) << r.body;
  EXPECT_EQ(r.data()["vdisks"][0]["vdisk_id"], kDiskAdv);
  EXPECT_EQ(Code(As("joe", kGuestApi, "get_setting", p)), 409);
  EXPECT_TRUE(As("adv", kGuestApi, "get_setting", p).success());
  p["guest_id"] = kGuestNoHost;
  r = As("admin", kGuestApi, "get_setting", p);
  ASSERT_TRUE(r.success()) << r.body;
  // A guest without host still has settings. Its networks are an empty object, not null and not
  // the networks of the whole cluster.
  EXPECT_EQ(r.data()["networks_on_host"], Json::Value(Json::objectValue));
  p["guest_id"] = "abc";
  EXPECT_EQ(Code(As("admin", kGuestApi, "get_setting", p)), 401);

  // Rules: set through the cluster library, read back a page.
  ASSERT_EQ(
      c_->RunIn(A,
                [&] {
                  // append() stores a copy of rule, so changing the name and id afterwards makes a
                  // second rule that shares the other fields with the first. The lambda hands back
                  // the result of Set, which is 0 on success.
                  Json::Value rules;
                  Json::Value rule;
                  rule["entry_type"] = "user";
                  rule["authtype"] = "local";
                  rule["name"] = "adv";
                  rule["authlevel"] = "basic";
                  rule["id"] = 1030;
                  rule["allow"] = true;
                  rules.append(rule);
                  rule["name"] = "bob";
                  rule["id"] = 1040;
                  rules.append(rule);
                  return DB::Dashboard(DB::DashCate::Guest, kGuestOther).Set(rules, "privilege");
                }),
      0);
  Json::Value q;
  q["guest_id"] = kGuestOther;
  q["entrytype"] = "users";
  q["authtype"] = "local";
  // A page of one out of two rules: total must count both while rules holds just the first.
  q["offset"] = 0;
  q["limit"] = 1;
  r = As("admin", kGuestApi, "get_privilege", q);
  ASSERT_TRUE(r.success()) << r.body;
  EXPECT_EQ(r.data()["total"], 2) << r.body;
  ASSERT_EQ(r.data()["rules"].size(), 1u) << r.body;
  EXPECT_EQ(r.data()["rules"][0]["name"], "adv");
  EXPECT_EQ(r.data()["rules"][0]["id"], 1030);
  EXPECT_EQ(Code(As("joe", kGuestApi, "get_privilege", q)), 409);
  // The stored rule says "user" but the query wants the plural "users". The singular is refused
  // with 1002 and does not yield an empty page.
  q["entrytype"] = "user";
  EXPECT_EQ(Code(As("admin", kGuestApi, "get_privilege", q)), 1002);

  // Advanced users holding a guest.
  Json::Value u;
  // An empty guest_id is valid for this method, unlike get_basic, and counts 0 even for joe, who
  // holds no guest. With a real id the rights on that guest are checked, and a number in place of
  // the text is a 401.
  u["guest_id"] = "";
  r = As("joe", kGuestApi, "get_user_count", u);
  ASSERT_TRUE(r.success()) << r.body;
  EXPECT_EQ(r.data()["adv_user_num"], 0);
  u["guest_id"] = kGuestAdv;
  r = As("admin", kGuestApi, "get_user_count", u);
  ASSERT_TRUE(r.success()) << r.body;
  EXPECT_EQ(r.data()["adv_user_num"], 1);
  EXPECT_EQ(Code(As("joe", kGuestApi, "get_user_count", u)), 409);
  u["guest_id"] = 5;
  EXPECT_EQ(Code(As("admin", kGuestApi, "get_user_count", u)), 401);

  // A fresh MAC is a unicast address of the cluster's prefix.
  r = As("admin", kGuestApi, "gen_mac", Json::objectValue);
  ASSERT_TRUE(r.success()) << r.body;
  // Six octets of two digits with five colons make 17 characters. The low bit of the first octet,
  // 0x52, is clear, which is what makes the address a unicast one.
  EXPECT_EQ(r.data()["mac"].asString().rfind("52:54:00:", 0), 0u) << r.body;
  EXPECT_EQ(r.data()["mac"].asString().size(), 17u);
}

TEST_F(FrontGuestBasic, ResourceList) {
  // Without any network: no card for a guest.
  std::vector<std::string> nets = {kNetPrivA, kNetShared, kNetPrivB};
  std::map<std::string, Json::Value> saved;
  // The result of Remove is not checked, because the groups exist only if an earlier test has
  // stored them. This way the test can also run by itself.
  for (const auto& n : nets) {
    saved[n] = GetRecord(DB::DashCate::NetworkGroup, n);
    Remove(DB::DashCate::NetworkGroup, n);
  }
  CallResult r = As("admin", kGuestApi, "list_resource", Json::objectValue);
  EXPECT_EQ(Code(r), 923) << r.body;
  EXPECT_NE(c_->LogContents(A).find("There are no nics for VM in the cluster."), std::string::npos);
  const std::string a = c_->host(A).host_id, b = c_->host(B).host_id;
  Json::Value priv, shared;
  priv[K::type] = "private";
  priv[K::host_id] = a;
  priv[K::name] = "priv-a";
  shared[K::type] = "external";
  shared[K::name] = "shared";
  shared[K::nics][a]["eth1"] = Json::objectValue;
  shared[K::nics][b]["eth1"] = Json::objectValue;
  ASSERT_TRUE(Put(DB::DashCate::NetworkGroup, kNetPrivA, K::object, priv));
  ASSERT_TRUE(Put(DB::DashCate::NetworkGroup, kNetShared, K::object, shared));
  // The card behind the shared network has SR-IOV off on A and on on B. The network must still be
  // listed as supporting it, so one capable card is enough; the private network has no card and is
  // listed without.
  Json::Value card;
  card[K::enable_sriov] = false;
  ASSERT_TRUE(Put(DB::DashCate::Host, a, "nics/eth1", card));
  card[K::enable_sriov] = true;
  ASSERT_TRUE(Put(DB::DashCate::Host, b, "nics/eth1", card));
  // R_B in the error state.
  ASSERT_TRUE(Put(DB::DashCate::Repository, kRepoB, K::state, Json::Value("crashed")));

  r = As("admin", kGuestApi, "list_resource", Json::objectValue);
  ASSERT_TRUE(r.success()) << r.body;
  // The limits describe the largest single host, B. They are not sums, which would be 12 cores for
  // the two hosts together.
  EXPECT_EQ(r.data()["max_cpu_num"], 8);
  EXPECT_EQ(r.data()["max_ram_size"], 8192 * 1024);
  ASSERT_EQ(r.data()["networks"].size(), 2u) << r.body;
  for (const auto& n : r.data()["networks"]) {
    EXPECT_EQ(n["support_sriov"], n["network_id"] == kNetShared) << n;
    EXPECT_EQ(n["permitted"], true);
  }
  ASSERT_EQ(r.data()["repos"].size(), 2u) << r.body;
  for (const auto& e : r.data()["repos"]) {
    if (e["repo_id"] == kRepoB) {
      // The entry is compared as a whole, so a crashed repository must carry exactly these three
      // fields and no sizes. It is marked as not permitted even for admin.
      Json::Value want;
      want["name"] = "repo-b";
      want["repo_id"] = kRepoB;
      want["permitted"] = false;
      EXPECT_EQ(e, want);
    } else {
      EXPECT_EQ(e["permitted"], true);
      EXPECT_GT(e["volume_size"].asUInt64(), 100ull << 20) << e;
      EXPECT_GT(e["free_size"].asUInt64(), 0u) << e;
    }
  }
  // Joe is refused altogether, while adv gets the complete list with her rights shown in
  // permitted. A client therefore has to look at that flag and cannot take an entry in the list as
  // usable.
  EXPECT_EQ(Code(As("joe", kGuestApi, "list_resource", Json::objectValue)), 409);
  r = As("adv", kGuestApi, "list_resource", Json::objectValue);
  ASSERT_TRUE(r.success()) << r.body;
  for (const auto& n : r.data()["networks"])
    EXPECT_EQ(n["permitted"], n["network_id"] == kNetPrivA) << n;
  for (const auto& e : r.data()["repos"]) EXPECT_EQ(e["permitted"], e["repo_id"] == kRepoA) << e;
  // The next tests move storage and import images to R_B, so its state has to be online again.
  ASSERT_TRUE(Put(DB::DashCate::Repository, kRepoB, K::state, Json::Value("online")));
}

// A plan passes check_replica_state with status 1, op_status "none" and a DR host that answers.
// The test breaks these conditions one at a time and expects 938 for each, then goes on to the
// reasons against a storage move.
TEST_F(FrontGuestBasic, ReplicaStateAndStorageMoveChecks) {
  Json::Value p;
  p["guest_id"] = kGuestAdv;
  CallResult r = As("admin", kGuestApi, "check_replica_state", p);
  ASSERT_TRUE(r.success()) << r.body;
  EXPECT_TRUE(r.data().isNull());

  // A plan to B as DR host.
  Json::Value plan, report;
  plan[K::guest_id] = kGuestAdv;
  plan[K::dr_host_id] = c_->host(B).host_id;
  plan[K::status] = 1;
  report[K::op_status] = "none";
  ASSERT_TRUE(Put(DB::DashCate::GuestReplica, kPlan, K::object, plan));
  ASSERT_TRUE(Put(DB::DashCate::GuestReplica, kPlan, "op_report", report));
  r = As("admin", kGuestApi, "check_replica_state", p);
  EXPECT_TRUE(r.success()) << r.body;
  plan[K::status] = 2;
  ASSERT_TRUE(Put(DB::DashCate::GuestReplica, kPlan, K::object, plan));
  EXPECT_EQ(Code(As("admin", kGuestApi, "check_replica_state", p)), 938);
  // The status goes back to 1 before the report changes, so that the next 938 can come only from
  // "failover".
  plan[K::status] = 1;
  report[K::op_status] = "failover";
  ASSERT_TRUE(Put(DB::DashCate::GuestReplica, kPlan, K::object, plan));
  ASSERT_TRUE(Put(DB::DashCate::GuestReplica, kPlan, "op_report", report));
  EXPECT_EQ(Code(As("admin", kGuestApi, "check_replica_state", p)), 938);
  // The DR host does not answer (its management address leads nowhere).
  report[K::op_status] = "none";
  ASSERT_TRUE(Put(DB::DashCate::GuestReplica, kPlan, "op_report", report));
  // The full record of B is kept for the restore below. The copy differs in one field, an address
  // from a range reserved for documentation, where no host answers.
  Json::Value host_b = GetRecord(DB::DashCate::Host, c_->host(B).host_id);
  Json::Value gone = host_b;
  gone[K::management_ip] = "192.0.2.1";
  ASSERT_TRUE(Put(DB::DashCate::Host, c_->host(B).host_id, K::object, gone));
  r = As("admin", kGuestApi, "check_replica_state", p);
  EXPECT_EQ(Code(r), 938) << r.body;
  EXPECT_NE(c_->LogContents(A).find("Failed to ping host: 192.0.2.1."), std::string::npos);
  // Later calls reach B through this record. The checks above use EXPECT and not ASSERT, so a
  // wrong code or a missing log line does not skip this restore.
  ASSERT_TRUE(Put(DB::DashCate::Host, c_->host(B).host_id, K::object, host_b));

  // Storage move: a plan.
  r = As("admin", kGuestApi, "check_stor_migrate", p);
  ASSERT_TRUE(r.success()) << r.body;
  // A move that is not possible is still a successful call, with the cause in reason; null data
  // means that the move can go ahead. A caller that looks at success alone would miss the refusal.
  EXPECT_EQ(r.data()["reason"], 2005) << r.body;
  // The plan has to be gone before the snapshot case, or its own reason 2005 could still be the
  // answer there.
  ASSERT_TRUE(Remove(DB::DashCate::GuestReplica, kPlan));
  // One snapshot of the guest (a row of its snapshot database on A).
  const std::string group = c_->host(A).root + "/var/packages/Talvenor/etc/drgroup/" + kGuestAdv;
  fs::create_directories(group);
  std::string out;
  ASSERT_EQ(c_->ExecIn(A,
                       {"/usr/bin/sqlite3", group + "/gsnap.db",
                        "CREATE TABLE gsnap (gsnap_id TEXT PRIMARY KEY, guest_id TEXT, name TEXT, "
                        "description TEXT, is_user_locked INTEGER, cwtype INTEGER, create_time "
                        "INTEGER, volume TEXT, is_received INTEGER, is_pending INTEGER, conf "
                        "TEXT, disks TEXT, nics TEXT, targets TEXT); INSERT INTO gsnap "
                        "(gsnap_id, guest_id, name, volume) VALUES "
                        "('5d1c2a3b-5555-4a5b-8c9d-0e1f2a3b4c01', '" +
                            kGuestAdv + "', 's1', '/volume1');"},
                       &out),
            0)
      << out;
  r = As("admin", kGuestApi, "check_stor_migrate", p);
  ASSERT_TRUE(r.success()) << r.body;
  EXPECT_EQ(r.data()["reason"], 2004) << r.body;
  // With the snapshot database still in place the following calls would keep answering 2004 where
  // null is expected.
  fs::remove_all(group);
  // No target, own repository: null.
  r = As("admin", kGuestApi, "check_stor_migrate", p);
  ASSERT_TRUE(r.success()) << r.body;
  EXPECT_TRUE(r.data().isNull()) << r.body;
  // Naming the repository the guest already lies in gives the same null as naming none.
  p["repo_id"] = kRepoA;
  r = As("admin", kGuestApi, "check_stor_migrate", p);
  ASSERT_TRUE(r.success()) << r.body;
  EXPECT_TRUE(r.data().isNull()) << r.body;
  // To R_B: fits; a disk larger than R_B's volume does not.
  Json::Value disk = GetRecord(DB::DashCate::vDisk, kDiskAdv);
  // The size is cut from 1 GiB to 16 MiB so that the disk fits into R_B's 256 MiB volume. Below it
  // goes back to 1 GiB, which turns the same call into reason 2003.
  disk[K::size] = static_cast<Json::UInt64>(16) << 20;
  ASSERT_TRUE(Put(DB::DashCate::vDisk, kDiskAdv, K::object, disk));
  p["repo_id"] = kRepoB;
  // R_B is not among adv's repositories, yet the check answers her with null. It is the fit of the
  // disk that is tested here, for a guest she holds.
  r = As("adv", kGuestApi, "check_stor_migrate", p);
  ASSERT_TRUE(r.success()) << r.body;
  EXPECT_TRUE(r.data().isNull()) << r.body;
  disk[K::size] = static_cast<Json::UInt64>(1) << 30;
  ASSERT_TRUE(Put(DB::DashCate::vDisk, kDiskAdv, K::object, disk));
  r = As("admin", kGuestApi, "check_stor_migrate", p);
  ASSERT_TRUE(r.success()) << r.body;
  EXPECT_EQ(r.data()["reason"], 2003) << r.body << c_->LogContents(B);
  disk[K::size] = static_cast<Json::UInt64>(1) << 30;
  ASSERT_TRUE(Put(DB::DashCate::vDisk, kDiskAdv, K::object, disk));
  // The cluster refuses during an incompatible upgrade.
  SetUpgrading(true);
  // Unlike the reasons above, the upgrade is a real error of the call, with a code and no data.
  // The flag is cleared right after it because the next calls expect answers.
  EXPECT_EQ(Code(As("admin", kGuestApi, "check_stor_migrate", p)), 407);
  SetUpgrading(false);
  // An ext4 guest; joe; bad ids.
  Json::Value q;
  q["guest_id"] = kGuestOther;
  r = As("admin", kGuestApi, "check_stor_migrate", q);
  ASSERT_TRUE(r.success()) << r.body;
  // An ext4 disk rules the move out whatever the target, so no repo_id is needed to get this
  // reason.
  EXPECT_EQ(r.data()["reason"], 941);
  EXPECT_EQ(Code(As("joe", kGuestApi, "check_stor_migrate", q)), 409);
  q["repo_id"] = "abc";
  EXPECT_EQ(Code(As("admin", kGuestApi, "check_stor_migrate", q)), 401);
}

// Moves adv's guest to B and back, so it ends on A as the fixture set it up. The refusals in
// between show the order of the checks: rights, then parameters, then the state of the guest.
TEST_F(FrontGuestBasic, HostSetAndAutoSelect) {
  Json::Value p;
  p["guest_id"] = "";
  EXPECT_EQ(Code(As("joe", kGuestApi, "host_set", p)), 409);  // rights before parameters
  p["host_id"] = c_->host(B).host_id;
  EXPECT_EQ(Code(As("admin", kGuestApi, "host_set", p)), 401);
  p["guest_id"] = kGuestAdv;
  EXPECT_EQ(Code(As("adv", kGuestApi, "host_set", p)), 409);  // B is not adv's
  CallResult r = As("admin", kGuestApi, "host_set", p);
  ASSERT_TRUE(r.success()) << r.body;
  EXPECT_EQ(GetRecord(DB::DashCate::Guest, kGuestAdv)[K::host_id], c_->host(B).host_id);
  // A running guest cannot be given another host and answers 907. It has to be off again before
  // the move back, which would otherwise fail in the same way.
  ASSERT_TRUE(SetGuestState(kGuestAdv, 1));
  p["host_id"] = c_->host(A).host_id;
  EXPECT_EQ(Code(As("admin", kGuestApi, "host_set", p)), 907);
  ASSERT_TRUE(SetGuestState(kGuestAdv, 0));
  // Adv may make this move because both the guest and the target host A are in her record; the
  // guest lying on B at that moment does not stop her.
  r = As("adv", kGuestApi, "host_set", p);
  ASSERT_TRUE(r.success()) << r.body;
  EXPECT_EQ(GetRecord(DB::DashCate::Guest, kGuestAdv)[K::host_id], c_->host(A).host_id);

  Json::Value q;
  q["guest_id"] = "abc";
  EXPECT_EQ(Code(As("admin", kP2VApi, "auto_select_host", q)), 401);
  q["guest_id"] = kGuestNoHost;
  EXPECT_EQ(Code(As("adv", kP2VApi, "auto_select_host", q)), 409);
  r = As("admin", kP2VApi, "auto_select_host", q);
  ASSERT_TRUE(r.success()) << r.body;
  EXPECT_TRUE(r.data().isNull());
  const std::string host = GetRecord(DB::DashCate::Guest, kGuestNoHost)[K::host_id].asString();
  // Either host is a valid choice, so the test does not depend on how the selection weighs them.
  // The second call must then leave that choice alone.
  EXPECT_TRUE(host == c_->host(A).host_id || host == c_->host(B).host_id) << host;
  // A guest with a host keeps it.
  ASSERT_TRUE(As("admin", kP2VApi, "auto_select_host", q).success());
  EXPECT_EQ(GetRecord(DB::DashCate::Guest, kGuestNoHost)[K::host_id], host);
}

TEST_F(FrontGuestBasic, P2VSpeedVerdicts) {
  // Returns the error code as a number when the call fails, else an object from repository id to
  // "speed reason". A fast repository has an empty reason, hence the trailing space in "fast ".
  auto speeds = [](const std::string& user, const Json::Value& structs) {
    Json::Value p;
    p["vdisk_struct"] = structs;
    CallResult r = As(user, kP2VApi, "repo_p2v_speed_get", p);
    if (!r.success()) return Json::Value(r.error_code());
    Json::Value out(Json::objectValue);
    for (const auto& e : r.data()[K::repository])
      out[e["repo_id"].asString()] = e["speed"].asString() + " " + e["speed_reason"].asString();
    return out;
  };
  Json::Value v = speeds("admin", Structs({"/volume1/s1/disk.raw"}));
  EXPECT_EQ(v[kRepoA], "fast ") << v;
  EXPECT_EQ(v[kRepoB], "cannot err_p2v_to_remote_repo") << v;
  // One file that is not raw is enough to rate the repository as slow, even with a raw image
  // beside it.
  v = speeds("admin", Structs({"/volume1/s1/disk.qcow2", "/volume1/s1/disk.raw"}));
  EXPECT_EQ(v[kRepoA], "slow err_p2v_not_raw_img") << v;
  v = speeds("admin", Structs({"/volume2/s2/disk.raw"}));
  EXPECT_EQ(v[kRepoA], "slow err_p2v_different_mount_point") << v;
  v = speeds("adv", Structs({"/volume1/s1/disk.raw"}));
  EXPECT_EQ(v[kRepoA], "fast ") << v;
  // Refused or missing files, before any image is read.
  struct Case {
    std::string user;
    Json::Value structs;
    int code;
  } cases[] = {
      {"admin", Structs({"/volume1/s1/missing.raw"}), 413},
      {"admin", Structs({"/etc/hostname"}), 401},
      {"admin", Structs({"/volume1/s1/link.raw"}), 401},
      {"admin", Structs({"/volume1/s1/../s1/disk.raw"}), 401},
      {"admin", Structs({"/volume2/s1/disk.raw"}), 401},
      {"admin", Structs({"/volume1/s1/rec"}), 401},
      {"joe", Structs({"/volume1/s1/disk.raw"}), 401},
      {"adv", Structs({kJoeImage}), 401},  // s1's grant, but joe's folder
      {"admin", Json::Value(Json::arrayValue), 401},
      {"admin", Json::Value("x"), 401},
  };
  // A bare number is compared, so a case also fails if the call succeeds and returns verdicts. The
  // path with ".." leads to an image that is accepted under its plain path, and /volume2/s1 names
  // an existing folder on the wrong volume; both give 401.
  for (const auto& c : cases)
    EXPECT_EQ(speeds(c.user, c.structs), Json::Value(c.code)) << c.user << " " << c.structs;
}

TEST_F(FrontGuestBasic, P2VOpenInVm) {
  auto params = [](const std::string& name, const std::string& repo) {
    Json::Value p;
    p["name"] = name;
    p["vcpu_num"] = 1;
    p["vram_size"] = 256;
    p["repo_id"] = repo;
    Json::Value d;
    d["vdisk_mode"] = 1;
    d["vdisk_size"] = 1;
    d["unmap"] = false;
    p["vdisks"].append(d);
    p["vdisk_struct"] = Structs({"/volume1/s1/disk.raw"});
    return p;
  };
  // Refused before any task.
  Json::Value two = params("p2", kRepoA);
  // Two disks but one image file: the counts have to match, and the log line checked below names
  // both numbers.
  two["vdisks"].append(two["vdisks"][0]);
  Json::Value big = params("p2", kRepoA);
  // 2097152 GB times 1024 is 2147483648 MB, one more than a signed 32-bit integer can hold.
  big["vdisks"][0]["vdisk_size"] = Json::Int64(2097152);
  Json::Value host_file = params("p2", kRepoA);
  host_file["vdisk_struct"] = Structs({"/etc/hostname"});
  struct Case {
    std::string user;
    Json::Value params;
    int code;
  } cases[] = {
      {"joe", params("", kRepoA), 409},
      {"admin", two, 401},
      {"admin", big, 401},
      {"admin", host_file, 401},
      {"admin", params("g-adv", kRepoA), 1001},  // a taken name
  };
  // Joe's request has an empty name and is still answered with 409, so rights are checked before
  // the name. The other refusals are answered directly too, without a task to follow.
  for (const auto& c : cases) {
    CallResult r = As(c.user, kP2VApi, "open_in_vm", c.params);
    EXPECT_EQ(Code(r), c.code) << c.params << " " << r.body;
  }
  EXPECT_NE(c_->LogContents(A).find("The number of created vdisk (1) is smaller than given(2)."),
            std::string::npos);

  // A repository on another host: the task ends with 413.
  CallResult r = As("admin", kP2VApi, "open_in_vm", params("p-remote", kRepoB));
  ASSERT_TRUE(r.success()) << r.body;
  Json::Value f = Follow("admin", r.data()["task_id"].asString());
  EXPECT_EQ(f["last"]["error"]["code"], 413) << f;

  // Into R_A: one generated vNIC, progress to 100 and the new guest.
  r = As("admin", kP2VApi, "open_in_vm", params("p1", kRepoA));
  ASSERT_TRUE(r.success()) << r.body;
  f = Follow("admin", r.data()["task_id"].asString());
  const Json::Value& last = f["last"];
  ASSERT_TRUE(last["success"].asBool()) << f << Grep(c_->LogContents(A), "p2v");
  const std::string id = last["data"]["guest_id"].asString();
  ASSERT_FALSE(id.empty()) << f;
  EXPECT_EQ(last["data"]["progress"], 100) << f;
  // Seven steps: the percentages seen only grow, in steps of a seventh.
  long long seen = -1;
  for (const auto& v : f["views"]) {
    if (!v["data"].isObject() || !v["data"].isMember("progress")) continue;
    const long long now = v["data"]["progress"].asInt64();
    EXPECT_GE(now, seen) << f;
    bool step = false;
    // The division is done in whole numbers, so the values allowed are 0, 14, 28, 42, 57, 71, 85
    // and 100.
    for (int c = 0; c <= 7; ++c) step = step || now == c * 100 / 7;
    EXPECT_TRUE(step) << now;
    seen = now;
  }
  EXPECT_TRUE(Logged(3, "The virtual machine [p1] has been successfully imported to the cluster."));
  Json::Value g = GetRecord(DB::DashCate::Guest, id);
  // Neither cpu_passthru nor a network card was in the request. The front fills both in:
  // passthrough is on, and the one card has a generated address and belongs to no network group.
  EXPECT_EQ(g[K::cpu_passthru], true) << g;
  ASSERT_EQ(g[K::vnics].size(), 1u) << g;
  Json::Value nic = GetRecord(DB::DashCate::vNic, g[K::vnics][0].asString());
  EXPECT_EQ(nic[K::network_group_id], "") << nic;
  EXPECT_EQ(nic[K::mac_address].asString().rfind("52:54:00:", 0), 0u) << nic;
  ASSERT_EQ(g[K::vdisks].size(), 1u) << g;
  // Deleted, with its line in the cluster log.
  Json::Value del;
  del["guest_id"] = id;
  CallResult gone = As("admin", kGuestApi, "delete", del);
  EXPECT_TRUE(gone.success()) << gone.body;
  EXPECT_TRUE(GetRecord(DB::DashCate::Guest, id).isNull());
  EXPECT_TRUE(Logged(3, "The virtual machine [p1] has been deleted."));
}

// A user's image opens only as she may open it now: her grant on the
// shared folder and her own ids, on the front and again on the cluster
// side where the task opens it.
TEST_F(FrontGuestBasic, P2VOpensImagesWithTheCallersRights) {
  auto params = [](const std::string& name, const std::string& file) {
    Json::Value p;
    p["name"] = name;
    p["vcpu_num"] = 1;
    p["vram_size"] = 256;
    p["repo_id"] = kRepoA;
    Json::Value d;
    d["vdisk_mode"] = 1;
    d["vdisk_size"] = 1;
    d["unmap"] = false;
    p["vdisks"].append(d);
    p["vdisk_struct"] = Structs({file});
    return p;
  };
  auto reason = [](const Json::Value& body) { return body["error"]["reason"].asString(); };
  // adv may read s1, not joe's folder in it: refused, nothing made.
  CallResult r = As("adv", kP2VApi, "open_in_vm", params("p-joe", kJoeImage));
  // The front refuses before there is a task, so the code comes from the call. For the same user
  // and file repo_p2v_speed_get answers 401, not 409.
  EXPECT_EQ(Code(r), 409) << r.body;
  EXPECT_NE(reason(r.body).find("User [adv] may not open [/volume1/s1/joe/joe.raw]"),
            std::string::npos)
      << r.body;
  // The cluster side opens it as the user the front names, not as root:
  // adv's ids are refused by joe's folder, joe's by his missing grant on s1.
  for (auto [user, words] :
       {std::pair{"adv", "User [adv] may not open [/volume1/s1/joe/joe.raw]"},
        {"joe", "User [joe] may not read the shared folder of [/volume1/s1/joe/joe.raw]"}}) {
    // This request goes straight to the cluster API and so skips the front's own check. The user
    // is passed as iso_user, and it is her ids that decide whether the image opens. Each round has
    // its own guest name, so that the lookups below cover both.
    Json::Value cluster;
    cluster["name"] = std::string("p-joe-") + user;
    cluster["get_ova_by"] = "from_ds";
    cluster["vcpu_num"] = 1;
    cluster["cpu_passthru"] = false;
    cluster["vram_size"] = 256;
    cluster["vdiskrepo"] = kRepoA;
    cluster["vnics"] = Json::arrayValue;
    cluster["usbs"] = Json::arrayValue;
    cluster["vdisks"] = params("", kJoeImage)["vdisks"];
    cluster["vdisk_struct"] = Structs({kJoeImage});
    cluster["iso_user"] = user;
    r = c_->Call(A, "ULVO.QXC.Guest", 1, "p2v_open_in_vm_start", cluster);
    ASSERT_TRUE(r.success()) << r.body;
    // Here the start call succeeds and the refusal comes from the task, at the point where the
    // image is opened. It carries the cluster's code 402, not the front's 409.
    Json::Value st = talvenor::test::WaitGuestTask(*c_, A, r.data()["task_id"].asString());
    EXPECT_EQ(st["error"]["code"], 402) << user << " " << st;
    EXPECT_NE(reason(st).find(words), std::string::npos) << user << " " << st;
  }
  // A refused import must leave no guest record behind, neither from the front's call nor from the
  // two tasks on the cluster side.
  EXPECT_TRUE(IdOfName("p-joe").empty());
  EXPECT_TRUE(IdOfName("p-joe-adv").empty());
  EXPECT_TRUE(IdOfName("p-joe-joe").empty());

  // A file of s1 her own account reads becomes her guest's disk.
  r = As("adv", kP2VApi, "open_in_vm", params("p-adv", "/volume1/s1/disk.raw"));
  ASSERT_TRUE(r.success()) << r.body;
  Json::Value f = Follow("adv", r.data()["task_id"].asString());
  ASSERT_TRUE(f["last"]["success"].asBool()) << f << Grep(c_->LogContents(A), "p2v");
  const Json::Value g = GetRecord(DB::DashCate::Guest, f["last"]["data"]["guest_id"].asString());
  EXPECT_EQ(g[K::vdisks].size(), 1u) << g;
  // The guest record keeps the name of the user who imported it.
  EXPECT_EQ(g["iso_user"], "adv") << g;
}

// Images of 4 GiB and more become disks of their whole size: a raw image is
// cloned as it is, another format is converted into a new disk of at least
// 10 GiB, rounded up to whole GiB. A disk that cannot be made logs the size
// asked for whole, whether the front sent it (GB times 1024) or a caller of
// the cluster side, and the half-made guest is undone.
TEST_F(FrontGuestBasic, P2VSizesOfFourGiBAndMoreReadWhole) {
  constexpr unsigned long long kMiB = 1ull << 20, kGiB = 1ull << 30;
  // A 2 TiB vmdk is read slowly (its whole grain directory): 64 GiB + 1 MiB
  // stands for it there.
  struct Case {
    const char* format;
    unsigned long long mib;
    unsigned long long size;  // of the new disk, bytes
  } cases[] = {
      {"raw", 4095, 4095 * kMiB},
      {"raw", 4097, 4097 * kMiB},
      {"raw", 2 * 1024 * 1024 + 1, (2ull * 1024 * 1024 + 1) * kMiB},
      {"qcow2", 4095, 10 * kGiB},
      {"vmdk", 4097, 10 * kGiB},
      {"qcow2", 2 * 1024 * 1024 + 1, 2049 * kGiB},
      {"vmdk", 64 * 1024 + 1, 65 * kGiB},
  };
  const std::string root = c_->host(A).root;
  Json::Value p;
  p["name"] = "p2v-sizes";
  p["vcpu_num"] = 1;
  p["vram_size"] = 256;
  p["repo_id"] = kRepoA;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string file = "/volume1/s1/size-" + std::to_string(i) + "." + c.format;
    std::string out;
    // qemu-img reads the suffix M as MiB. The images are empty and sparse, which is how a virtual
    // size of 2 TiB fits on a volume of 256 MiB.
    ASSERT_EQ(c_->ExecIn(A,
                         {"/usr/bin/qemu-img", "create", "-q", "-f", c.format, root + file,
                          std::to_string(c.mib) + "M"},
                         &out),
              0)
        << out;
    Json::Value d;
    d["vdisk_mode"] = 1;
    // Rounds up to whole GiB, since the front takes the size in that unit: 4095 MiB gives 4, 4097
    // gives 5 and 2097153 gives 2049. Rounding down would ask for a disk smaller than its image.
    d["vdisk_size"] = Json::UInt64((c.mib * kMiB + kGiB - 1) / kGiB);
    d["unmap"] = false;
    p["vdisks"].append(d);
    p["vdisk_struct"].append(Structs({file})[0]);
  }
  CallResult r = As("admin", kP2VApi, "open_in_vm", p);
  ASSERT_TRUE(r.success()) << r.body;
  Json::Value f = Follow("admin", r.data()["task_id"].asString());
  ASSERT_TRUE(f["last"]["success"].asBool()) << f << Grep(c_->LogContents(A), "p2v");
  EXPECT_EQ(f["last"]["data"]["progress"], 100) << f;
  const std::string id = f["last"]["data"]["guest_id"].asString();
  const Json::Value disks = GetRecord(DB::DashCate::Guest, id)[K::vdisks];
  // All images went into one guest, and its disks must come back in the order of the request. The
  // loop below relies on that when it takes disk i for case i.
  ASSERT_EQ(disks.size(), std::size(cases)) << disks;
  Json::Value q;
  q["guest_id"] = id;
  r = c_->Call(A, "ULVO.QXC.VDisk", 1, "list", q);
  ASSERT_TRUE(r.success()) << r.body;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string d = disks[static_cast<Json::ArrayIndex>(i)].asString();
    const std::string what = std::string(c.format) + " " + std::to_string(c.mib) + " MiB";
    // The size is checked in three places that could differ: the stored record, the cluster's disk
    // list and the virtual size in the image file itself.
    EXPECT_EQ(GetRecord(DB::DashCate::vDisk, d)[K::size].asUInt64(), c.size) << what;
    // Stays null if the list has no entry for this disk; its total_size then reads as 0 and the
    // check below fails.
    Json::Value listed;
    for (const auto& e : r.data()["vdisks"])
      if (e["vdisk_id"] == d) listed = e;
    EXPECT_EQ(listed["total_size"].asUInt64(), c.size) << what << " " << r.body;
    const std::string file = talvenor::test::DiskFile(*c_, A, kRepoA, d);
    EXPECT_EQ(talvenor::test::ImageVirtualSize(*c_, A, file), c.size) << what;
    // A converted empty image leaves its new disk empty: no zeroed tables
    // of the disk's whole size (8 MiB for 65 GiB, 256 MiB for 2 TiB).
    struct stat st {};
    if (std::string(c.format) != "raw" && stat(file.c_str(), &st) == 0) {
      // st_blocks counts units of 512 bytes, so this is the space really used on the volume and
      // not the length of the file. Raw images are left out because they are cloned and not
      // converted.
      EXPECT_LT(static_cast<unsigned long long>(st.st_blocks) * 512, 2 * kMiB) << what;
    }
  }

  // A disk that cannot be made.
  Json::Value fault;
  // Makes the creation of a disk fail on host A. The fault stays active for both imports below,
  // until ClearFaults.
  fault["vDiskCreate"]["result"] = -1;
  talvenor::test::WriteFaults(*c_, A, fault);
  Json::Value front = p;
  front["name"] = "p2v-nodisk-front";
  front["vdisks"] = Json::arrayValue;
  front["vdisks"].append(p["vdisks"][5]);
  // The front turns this into 2049 * 1024 = 2098176 MB, the number expected in the log. Entry 5 is
  // the qcow2 image of 2 TiB and 1 MiB, a format that needs a new disk and so runs into the fault.
  front["vdisks"][0]["vdisk_size"] = 2049;  // GB
  front["vdisk_struct"] = Structs({p["vdisk_struct"][5]["file_name"].asString()});
  r = As("admin", kP2VApi, "open_in_vm", front);
  ASSERT_TRUE(r.success()) << r.body;
  f = Follow("admin", r.data()["task_id"].asString());
  EXPECT_EQ(f["last"]["error"]["code"], 929) << f;
  Json::Value cluster;
  cluster["name"] = "p2v-nodisk-cluster";
  cluster["get_ova_by"] = "from_ds";
  cluster["vcpu_num"] = 1;
  cluster["cpu_passthru"] = false;
  cluster["vram_size"] = 256;
  cluster["vdiskrepo"] = kRepoA;
  cluster["vnics"] = Json::arrayValue;
  cluster["usbs"] = Json::arrayValue;
  cluster["vdisks"] = front["vdisks"];
  // This is 2^32 + 1. Cut to 32 bits it would be logged as 1 MB, so the full number in the log
  // shows that the size stayed whole on its way. The cluster side takes MB, hence no factor of
  // 1024.
  cluster["vdisks"][0]["vdisk_size"] = Json::UInt64(4294967297ull);  // MB
  cluster["vdisk_struct"] = front["vdisk_struct"];
  r = c_->Call(A, "ULVO.QXC.Guest", 1, "p2v_open_in_vm_start", cluster);
  ASSERT_TRUE(r.success()) << r.body;
  Json::Value st = talvenor::test::WaitGuestTask(*c_, A, r.data()["task_id"].asString());
  // Cleared after the task has ended, because the disk is made inside the task, and before the
  // checks, so that a failed one does not leave the fault to later tests.
  talvenor::test::ClearFaults(*c_, A);
  // The same failure has two codes: 904 from the cluster's task and 929 when the front passes it
  // on.
  EXPECT_EQ(st["error"]["code"], 904) << st;
  const std::string log = c_->LogContents(A);
  for (const char* line : {"Failed to create data disk[0] size=2098176MB",
                           "Failed to create data disk[0] size=4294967297MB"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << Grep(log, "p2v");
  Json::Value names;
  ASSERT_TRUE(c_->RunInJson(
      A,
      [] {
        // Starts as an array, so a cluster without guests gives an empty list and not null. A
        // guest whose record cannot be read is left out.
        Json::Value out(Json::arrayValue);
        std::vector<std::string> ids;
        DB::DashCate::Guest.List(ids);
        for (const auto& g : ids) {
          Json::Value v;
          if (DB::Dashboard(DB::DashCate::Guest, g).Get(v, K::object) == 0) out.append(v[K::name]);
        }
        return out;
      },
      &names));
  // The common prefix covers both failed imports, the one through the front and the one on the
  // cluster side.
  for (const auto& n : names)
    EXPECT_EQ(n.asString().rfind("p2v-nodisk", 0), std::string::npos) << n;
}

TEST_F(FrontGuestBasic, RecordScreenRefusals) {
  auto rec = [](const std::string& user, const Json::Value& guest, int secs, int every,
                const std::string& path) {
    Json::Value p;
    p["guest_id"] = guest;
    p["record_time_sec"] = secs;
    p["frame_interval_sec"] = every;
    p["record_path"] = path;
    return Code(As(user, kP2VApi, "record_screen", p));
  };
  // The parameters are valid in this first case, so the 409 is about joe's rights on the guest
  // alone. The cases after it change one thing at a time and give 401.
  EXPECT_EQ(rec("joe", kGuestAdv, 2, 1, "/volume1/s1/rec"), 409);
  EXPECT_EQ(rec("admin", "abc", 2, 1, "/volume1/s1/rec"), 401);
  EXPECT_EQ(rec("admin", kGuestAdv, 0, 1, "/volume1/s1/rec"), 401);
  EXPECT_EQ(rec("admin", kGuestAdv, 601, 1, "/volume1/s1/rec"), 401);
  // An interval of 3 seconds is longer than the whole recording of 2. The two cases before fail on
  // the length itself, with 0 and 601 seconds.
  EXPECT_EQ(rec("admin", kGuestAdv, 2, 3, "/volume1/s1/rec"), 401);
  EXPECT_EQ(rec("admin", kGuestAdv, 2, 1, "/etc"), 401);
  EXPECT_EQ(rec("adv", kGuestAdv, 2, 1, "/volume2/s2"), 401);             // read-only for adv
  EXPECT_EQ(rec("admin", kGuestAdv, 2, 1, "/volume1/s1/disk.raw"), 401);  // no folder
}

}  // namespace

namespace {

TEST_F(FrontGuestBasic, GuestSetAndDeleteRows) {
  // ISO files only of shared folders the caller may read: adv's own guest
  // gets no file of "finance" (0700, no grant), and nothing is stored.
  const std::string finance = c_->host(A).root + "/volume1/finance";
  fs::create_directories(finance);
  chmod(finance.c_str(), 0700);
  std::ofstream(finance + "/report.iso") << "figures";
  const Json::Value before = GetRecord(DB::DashCate::Guest, kGuestAdv);
  Json::Value iso;
  iso["guest_id"] = kGuestAdv;
  iso["iso_images"].append("/volume1/finance/report.iso");
  EXPECT_EQ(Code(As("adv", kGuestApi, "set", iso)), 409);
  EXPECT_NE(c_->LogContents(A).find("User [adv] may not read the shared folder of ISO image "
                                    "[/volume1/finance/report.iso]"),
            std::string::npos);
  EXPECT_EQ(GetRecord(DB::DashCate::Guest, kGuestAdv)["iso_images"], before["iso_images"]);
  // Both methods must refuse in the same order: the rights of the user, then the form of the id,
  // then the state of the cluster. Because the last refusal is certain, adv's guest survives a
  // delete sent with full rights.
  for (const char* method : {"set", "delete"}) {
    Json::Value p;
    p["guest_id"] = kGuestAdv;
    EXPECT_EQ(Code(As("joe", kGuestApi, method, p)), 409) << method;
    p["guest_id"] = "abc";
    EXPECT_EQ(Code(As("admin", kGuestApi, method, p)), 401) << method;
    // Forwarded to the cluster, which refuses during an incompatible upgrade.
    p["guest_id"] = kGuestAdv;
    SetUpgrading(true);
    EXPECT_EQ(Code(As("adv", kGuestApi, method, p)), 407) << method;
    SetUpgrading(false);
  }
  // The refused delete is in the cluster log with its reason.
  int failed = 0;
  // Three deletes were refused, but the count has to be one. Joe's call and the malformed id stop
  // at the front and leave no such line; only the delete that reached the cluster is logged, with
  // priority 1 where a success has 3.
  for (const auto& l : talvenor::test::ClusterLogLines(*c_, A))
    if (l["priority"].asInt() == 1 &&
        l["text"].asString().rfind("Failed to delete the virtual machine [g-adv]. Reason: [", 0) ==
            0)
      ++failed;
  EXPECT_EQ(failed, 1);
  EXPECT_FALSE(GetRecord(DB::DashCate::Guest, kGuestAdv).isNull());
}

}  // namespace
