// The front's repository methods on three harness hosts (real etcd, apihost,
// HTTP between the hosts) with btrfs, ext4 and read-only volumes mounted at
// <root>/volumeN of host 0. A cluster-side module of this folder answers the
// repository requests the front forwards.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testing/btrfs_image.h"
#include "harness/front_fixture.h"
#include "harness/harness.h"
#include "qxc/store/dashboard.h"

namespace {

using talvenor::test::CallResult;
using talvenor::test::Cluster;
using talvenor::test::ClusterOptions;
namespace DB = UlvoQXC::DB;
namespace K = UlvoQXC::DB::_k;
namespace fs = std::filesystem;

// Calls the front's repository API and compares its answers with the store, the mounted volumes
// and the cluster log. Set-up mounts the volumes; repositories are mostly made through the API,
// while guests, images and replication plans are planted as records with Put. A test usually takes
// LastLogId as a mark, sends a request through Call and looks for the resulting line with Logged.
// State carries over between tests, which gtest runs in the order they are defined: B_ListGetSet
// works on r1 and r2, which A_AvailableVolumesAndCreate made.
constexpr const char* kRepo = "ULVO.Talvenor.Repo";

// Runs a command with its output discarded and returns true only for exit status 0. Single quotes
// around the arguments keep spaces and shell characters literal, so an argument must not contain a
// single quote itself.
bool Sh(const std::vector<std::string>& argv) {
  std::string cmd;
  for (const auto& a : argv) cmd += "'" + a + "' ";
  return std::system((cmd + ">/dev/null 2>&1").c_str()) == 0;
}

// Fixture that keeps the volume images and mounts in static members, because the static set-up
// creates them and the static teardown releases them after the last test.
class FrontStorage : public talvenor::test::FrontSuite<FrontStorage> {
 protected:
  static void SetUpTestSuite() {
    ClusterOptions o = talvenor::test::FrontOptions(3);
    o.modules.insert(o.modules.begin(),
                     {talvenor::test::BuildDir() + "/testmodules/libfront_storage_remote.so",
                      "libnxfsvolume.so"});
    // Switch the hosts on and give them the address the liveness test uses.
    if (!Start(o) || !talvenor::test::SwitchHostsOn(*c_, &error_)) return;
    const std::string r0 = c_->host(0).root;
    std::string err;
    for (const char* v : {"/volume1", "/volume2"}) {
      // The size is 256 shifted left by 20 bits, which is 268435456 bytes or 256 MiB.
      auto img = talvenor::testing::BtrfsImage::Create(r0 + v, 256ull << 20, &err);
      if (!img) {
        error_ = err;
        return;
      }
      // The image has to outlive this loop. Moving it into images_ keeps it until the teardown
      // clears the list; as a local it would be destroyed at the end of the round.
      images_.push_back(std::move(img));
    }
    // An ext4 volume on a loop image, and a read-only view of volume2.
    ext4_image_ = r0 + "/ext4.img";
    fs::create_directories(r0 + "/volume3");
    fs::create_directories(r0 + "/volume4");
    // The steps depend on each other and the chain stops at the first failure. mkfs.ext4 needs -F
    // because its target is a regular file and not a block device.
    if (!Sh({"truncate", "-s", "64M", ext4_image_}) || !Sh({"mkfs.ext4", "-q", "-F", ext4_image_}) ||
        !Sh({"mount", "-o", "loop", ext4_image_, r0 + "/volume3"})) {
      error_ = "ext4 volume";
      return;
    }
    // Entered once the mount has succeeded, since the teardown unmounts every path in this list.
    mounted_.push_back(r0 + "/volume3");
    // Two steps are needed: the bind shows volume2 at a second path, and the remount then makes
    // that path alone read-only. Volume2 itself stays writable for the tests.
    if (!Sh({"mount", "--bind", r0 + "/volume2", r0 + "/volume4"}) ||
        !Sh({"mount", "-o", "remount,bind,ro", r0 + "/volume4"})) {
      error_ = "read-only volume";
      return;
    }
    mounted_.push_back(r0 + "/volume4");
    // Host 1 has one btrfs volume.
    auto img = talvenor::testing::BtrfsImage::Create(c_->host(1).root + "/volume1", 256ull << 20,
                                                     &err);
    if (!img) {
      error_ = err;
      return;
    }
    images_.push_back(std::move(img));
  }
  static void TearDownTestSuite() {
    // Later mounts go first, so volume4, a view of volume2, is gone before images_ releases the
    // image beneath it. MNT_DETACH takes a mount out of the tree even if something still uses it.
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    mounted_.clear();
    images_.clear();
    // This method hides the one of the base class, so the base's teardown has to be called by
    // name. It comes last, after the mounts under the hosts' roots are gone.
    FrontSuite::TearDownTestSuite();
  }

  static const std::string& H(int i) { return c().host(i).host_id; }

  static CallResult Call(const std::string& method, const Json::Value& p, int host = 0) {
    return c().Call(host, kRepo, 1, method, p);
  }

  // Cluster-log lines of host i after line `after` as {"id","user","priority","text"}.
  static Json::Value LogLines(int i, int64_t after = 0) {
    return talvenor::test::ClusterLogLines(c(), i, after);
  }
  // The id of the newest line, for use as a mark. An empty log gives 0, the same value with which
  // LogLines starts by default.
  static int64_t LastLogId(int i) {
    Json::Value all = LogLines(i);
    return all.empty() ? 0 : all[all.size() - 1]["id"].asInt64();
  }
  // True when a line after `after` has this text, user admin and priority.
  static bool Logged(int i, int64_t after, const std::string& text, int priority) {
    return talvenor::test::LoggedBy(c(), i, "admin", priority, text, after);
  }

  static void Remove(const DB::DashCate& cate, const std::string& key) {
    talvenor::test::RemoveRecord(c(), 0, cate, key);
  }
  static std::vector<std::string> RepoIds() {
    Json::Value out;
    // The list is read inside host 0 and can come back only as Json, so the ids are packed into an
    // array there and unpacked here.
    c().RunInJson(
        0,
        [] {
          std::vector<std::string> ids;
          Json::Value a(Json::arrayValue);
          DB::DashCate::Repository.List(ids);
          for (const auto& id : ids) a.append(id);
          return a;
        },
        &out);
    std::vector<std::string> v;
    for (const auto& id : out) v.push_back(id.asString());
    return v;
  }

  // Creates a repository through the front; its id ("" on failure).
  static std::string CreateRepo(int host, const std::string& volume, const std::string& name) {
    // The new id is found by comparing the repository lists before and after the request. That
    // works as long as nothing else creates a repository in between.
    std::vector<std::string> before = RepoIds();
    Json::Value p;
    p["host_id"] = H(host);
    p["volume_path"] = volume;
    p["name"] = name;
    CallResult r = Call("create", p);
    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded here
    // and the callers test for the empty id.
    EXPECT_TRUE(r.success()) << r.raw << c().LogContents(host);
    for (const auto& id : RepoIds()) {
      if (std::find(before.begin(), before.end(), id) == before.end()) return id;
    }
    return "";
  }

  // The flag lives in the shared store. A test that turns it on must turn it off again, or later
  // create requests answer 407.
  static void SetUpgrading(bool on) {
    ASSERT_TRUE(Put(DB::DashCate::ClusterController, DB::kSkipPath, K::incompatible_upgrading,
                    Json::Value(on ? 1 : 0)));
  }

  static std::vector<std::unique_ptr<talvenor::testing::BtrfsImage>> images_;
  static std::vector<std::string> mounted_;
  static std::string ext4_image_;
};
std::vector<std::unique_ptr<talvenor::testing::BtrfsImage>> FrontStorage::images_;
std::vector<std::string> FrontStorage::mounted_;
std::string FrontStorage::ext4_image_;

// Keeps the order of the answer, so a comparison with a fixed list also checks how the front
// orders a host's volumes.
std::vector<std::string> VolumesOf(const CallResult& r, const std::string& host_id) {
  std::vector<std::string> v;
  for (const auto& e : r.data()["volumes"]) {
    if (e["host_id"].asString() == host_id) v.push_back(e["volume_path"].asString());
  }
  return v;
}

TEST_F(FrontStorage, A_AvailableVolumesAndCreate) {
  const std::string marker = c().host(0).root + "/tmp/qxc/vol_ext4";
  // A marker left from before would already offer the ext4 volume and spoil the first expectation.
  fs::remove(marker);
  CallResult avail = Call("list_avail_volume", Json::Value(Json::objectValue));
  ASSERT_TRUE(avail.success()) << avail.raw;
  // Four volumes are mounted on host 0 but two are offered: volume3 is ext4 without its marker and
  // volume4 is read-only.
  EXPECT_EQ(VolumesOf(avail, H(0)), (std::vector<std::string>{"/volume1", "/volume2"})) << avail.raw;
  EXPECT_EQ(VolumesOf(avail, H(1)), (std::vector<std::string>{"/volume1"})) << avail.raw;
  for (const auto& e : avail.data()["volumes"]) {
    EXPECT_EQ(e["fs_type"].asString(), "btrfs");
    EXPECT_TRUE(e["size"].isString() && e["free_size"].isString()) << e;
    EXPECT_EQ(e["host_name"].asString(), e["host_id"].asString() == H(0) ? "host0" : "host1");
  }
  // The ext4 volume is offered only while the marker exists under the root.
  fs::create_directories(c().host(0).root + "/tmp/qxc");
  std::ofstream(marker).put('\n');
  avail = Call("list_avail_volume", Json::Value(Json::objectValue));
  // The marker admits volume3. The read-only volume4 stays out even now.
  EXPECT_EQ(VolumesOf(avail, H(0)), (std::vector<std::string>{"/volume1", "/volume2", "/volume3"}))
      << avail.raw;
  fs::remove(marker);

  // The mark is taken before the request, so an older line with the same text cannot satisfy
  // Logged.
  int64_t mark = LastLogId(0);
  const std::string r1 = CreateRepo(0, "/volume1", "r1");
  ASSERT_FALSE(r1.empty());
  EXPECT_TRUE(Logged(0, mark, "The storage [r1] has been successfully created on the host [host0].", 3))
      << LogLines(0, mark);
  avail = Call("list_avail_volume", Json::Value(Json::objectValue));
  // A volume that holds a repository is no longer offered, so r1 takes /volume1 off the list.
  EXPECT_EQ(VolumesOf(avail, H(0)), (std::vector<std::string>{"/volume2"})) << avail.raw;

  // Failures on the host, labels from the volume path.
  struct Case {
    const char* volume;
    // The part of the path after "volume", as the log line shows it: "/volume9" gives 9. A path
    // without that form, such as "/vol", gives X.
    const char* label;
  } cases[] = {{"/volume9", "9"}, {"/vol", "X"}};
  for (const auto& cs : cases) {
    mark = LastLogId(0);
    Json::Value p;
    p["host_id"] = H(0);
    p["volume_path"] = cs.volume;
    // The names become bad9 and badX, both unused, so the failure comes from the volume and not
    // from a name conflict.
    p["name"] = std::string("bad") + cs.label;
    CallResult r = Call("create", p);
    EXPECT_EQ(r.error_code(), 700) << r.raw;
    EXPECT_TRUE(Logged(0, mark,
                       std::string("Failed to create storage from the volume [") + cs.label +
                           "] on the host [host0].",
                       1))
        << LogLines(0, mark);
  }

  // A taken name: the conflict code, nothing forwarded.
  const size_t count = RepoIds().size();
  Json::Value taken;
  taken["host_id"] = H(0);
  taken["volume_path"] = "/volume2";
  taken["name"] = "r1";
  EXPECT_EQ(Call("create", taken).error_code(), 706);
  EXPECT_EQ(Call("force_create", taken).error_code(), 706);
  EXPECT_EQ(Call("import_create", taken).error_code(), 706);
  EXPECT_EQ(RepoIds().size(), count);

  // Refused parameters: 401 with the request in the log, nothing forwarded.
  Json::Value bad[4];
  bad[0] = taken;
  bad[0].removeMember("name");
  bad[1] = taken;
  bad[1]["name"] = "";
  bad[2] = taken;
  // The name r9 is free, so only the wrong type of soft_limit, or of host_id in the next case, can
  // cause the refusal.
  bad[2]["name"] = "r9";
  bad[2]["soft_limit"] = "ten";
  bad[3] = taken;
  bad[3]["name"] = "r9";
  bad[3]["host_id"] = 7;
  for (const auto& p : bad) EXPECT_EQ(Call("create", p).error_code(), 401) << p;
  EXPECT_NE(c().LogContents(0).find("Bad parameters, request:"), std::string::npos);
  EXPECT_EQ(RepoIds().size(), count);

  // import_create does not check the optional values' types.
  Json::Value imp = taken;
  imp["name"] = "r2";
  // The same value made create answer 401 above. Here the import is expected to go through.
  imp["soft_limit"] = "ten";
  mark = LastLogId(0);
  CallResult r = Call("import_create", imp);
  EXPECT_TRUE(r.success()) << r.raw;
  EXPECT_TRUE(Logged(0, mark,
                     "The storage [r2] has been successfully created on the host [host0] and all "
                     "existing data has been imported.",
                     3));

  // force_clean refused: the volume label and the "cannot be deleted" line.
  const std::string knob = c().host(0).root + "/tmp/front_storage/force_clean_fails";
  // The file's presence makes the cleaning step fail on host 0. It is removed after the check so
  // that later requests run normally.
  fs::create_directories(fs::path(knob).parent_path());
  std::ofstream(knob).put('\n');
  Json::Value force = taken;
  force["name"] = "r3";
  force["volume_path"] = "/volume2";
  mark = LastLogId(0);
  EXPECT_EQ(Call("force_create", force).error_code(), 700);
  EXPECT_TRUE(Logged(0, mark,
                     "Failed to create storage from the volume [2] on the host [host0] because "
                     "existing data cannot be deleted.",
                     1));
  fs::remove(knob);

  // During an incompatible upgrade the host refuses: 407 and its line.
  SetUpgrading(true);
  mark = LastLogId(0);
  // The name r3 was not taken by the failed attempt, so the request passes the name check and
  // reaches the host, which refuses it.
  EXPECT_EQ(Call("create", force).error_code(), 407);
  EXPECT_TRUE(Logged(0, mark,
                     "Incompatible operation [create storage resource]. Please upgrade to a "
                     "compatible NXO version and try again.",
                     1));
  Json::Value ce;
  ce["host_id"] = H(0);
  ce["volume_path"] = "/volume2";
  mark = LastLogId(0);
  EXPECT_EQ(Call("check_empty", ce).error_code(), 407);
  // Unlike create, a refused check_empty leaves no line in the cluster log.
  EXPECT_EQ(LogLines(0, mark).size(), 0u);
  SetUpgrading(false);
  r = Call("check_empty", ce);
  ASSERT_TRUE(r.success()) << r.raw;
  // Only the type is checked. The point is that the request which got 407 succeeds once the flag
  // is off.
  EXPECT_TRUE(r.data()["is_empty"].isBool());
}

TEST_F(FrontStorage, B_ListGetSet) {
  std::vector<std::string> ids = RepoIds();
  // The two repositories come from the previous test. The rename cases below need both r1 and r2.
  ASSERT_GE(ids.size(), 2u);
  Json::Value p;
  p["additional"].append("check_stor_migrate");
  // Host 0 reports that storage migration needs a newer build.
  std::ofstream(c().host(0).root + "/tmp/front_storage/stor_migrate") << 1803;
  CallResult list = Call("list", p);
  ASSERT_TRUE(list.success()) << list.raw;
  EXPECT_FALSE(list.data()["is_freeze"].asBool());
  const Json::Value repos = list.data()["repos"];
  // Equal sizes mean that no stored repository was left out of the answer.
  ASSERT_EQ(repos.size(), ids.size()) << list.raw;
  std::vector<std::string> shown;
  for (const auto& e : repos) {
    shown.push_back(e["repo_id"].asString());
    for (const char* k : {"name", "host_name", "volume_path", "repo_id", "host_id", "status",
                          "status_type", "soft_limit", "hard_limit", "size", "used", "raid_type",
                          "host"}) {
      EXPECT_TRUE(e.isMember(k)) << k << " in " << e;
    }
    EXPECT_EQ(e["status"].asString(), "online");
    EXPECT_EQ(e["status_type"].asString(), "healthy");
    const std::string used = e["used"].asString();
    // The value is a string of decimal digits. The test for emptiness is separate because
    // find_first_not_of also returns npos for an empty string.
    EXPECT_TRUE(!used.empty() && used.find_first_not_of("0123456789") == std::string::npos) << e;
    // The repositories made so far are both on host 0, the host with the planted answer, so the
    // reason is expected on every entry.
    EXPECT_EQ(e["migrate_unavail_reason"].asInt(), 2002) << e;
  }
  // The entries come in ascending order of repository id, not of name.
  EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
  fs::remove(c().host(0).root + "/tmp/front_storage/stor_migrate");
  // Without the flag no host is asked and no reason is set.
  list = Call("list", Json::Value(Json::objectValue));
  ASSERT_TRUE(list.success());
  for (const auto& e : list.data()["repos"]) EXPECT_FALSE(e.isMember("migrate_unavail_reason"));
  Json::Value bad;
  // A plain string in place of the array is refused, even though it names a known option.
  bad["additional"] = "check_stor_migrate";
  EXPECT_EQ(Call("list", bad).error_code(), 401);

  // get lists the guests stored in the repository.
  std::string r1;
  for (const auto& e : repos) {
    if (e["name"].asString() == "r1") r1 = e["repo_id"].asString();
  }
  ASSERT_FALSE(r1.empty());
  const std::string guest = talvenor::test::NewUuid();
  Json::Value g;
  g[K::name] = "g1";
  // This member ties the guest to r1 and is what makes get list it.
  g[K::repository_id] = r1;
  g[K::statevalue] = 0;
  ASSERT_TRUE(Put(DB::DashCate::Guest, guest, K::object, g));
  Json::Value q;
  q["repo_id"] = r1;
  CallResult got = Call("get", q);
  ASSERT_TRUE(got.success()) << got.raw;
  ASSERT_EQ(got.data()["guests"].size(), 1u) << got.raw;
  EXPECT_EQ(got.data()["guests"][0]["name"].asString(), "g1");
  // The planted guest has no disks in its record, so its total is zero, sent as a string.
  EXPECT_EQ(got.data()["guests"][0]["total_size"].asString(), "0");
  EXPECT_EQ(got.data()["volume_path"].asString(), "/volume1");
  // Left in the store, the guest would remain tied to r1 for the tests that follow.
  Remove(DB::DashCate::Guest, guest);
  q["repo_id"] = talvenor::test::NewUuid();
  EXPECT_EQ(Call("get", q).error_code(), 403);
  EXPECT_EQ(Call("get", Json::Value(Json::objectValue)).error_code(), 401);

  // set: unchanged name, rename, a taken name.
  int64_t mark = LastLogId(0);
  Json::Value s;
  s["repo_id"] = r1;
  // The name is already taken, but by the repository being edited, which must not count as a
  // conflict.
  s["name"] = "r1";
  s["soft_limit"] = 80;
  ASSERT_TRUE(Call("set", s).success());
  EXPECT_TRUE(Logged(0, mark, "The storage [r1] has been successfully edited.", 3));
  // Here the name belongs to the other repository. The refusal leaves r1 as it was, so the later
  // rename still logs r1 as the old name.
  s["name"] = "r2";
  EXPECT_EQ(Call("set", s).error_code(), 706);
  s["name"] = "r1b";
  mark = LastLogId(0);
  ASSERT_TRUE(Call("set", s).success());
  EXPECT_TRUE(Logged(0, mark, "The storage [r1] has been successfully edited and renamed to [r1b].", 3));
  // An unknown repository: "-" as the old name, the edit fails.
  s["repo_id"] = talvenor::test::NewUuid();
  // An unused name keeps the 706 check out of the way, so the missing repository is what fails the
  // edit.
  s["name"] = "r7";
  mark = LastLogId(0);
  EXPECT_EQ(Call("set", s).error_code(), 703);
  EXPECT_TRUE(Logged(0, mark, "Failed to edit the storage [-].", 1));
}

TEST_F(FrontStorage, C_DeleteRetriesHereWhenTheHostIsDown) {
  // A repository of host 1, deleted while host 1 is down: retried on host 0.
  const std::string rid = CreateRepo(1, "/volume1", "far");
  ASSERT_FALSE(rid.empty());
  ASSERT_TRUE(c().Stop(1));
  int64_t mark = LastLogId(0);
  Json::Value d;
  d["host_id"] = H(1);
  d["repo_id"] = rid;
  CallResult r = Call("delete", d);
  EXPECT_TRUE(r.success()) << r.raw;
  // The answer alone would not show which host did the work. This line in host 0's log proves that
  // the first attempt failed and the local one followed.
  EXPECT_NE(c().LogContents(0).find("Failed to send repo delete to host[" + H(1) +
                                    "], try to delete it on local host[" + H(0) + "]."),
            std::string::npos);
  EXPECT_TRUE(Logged(0, mark, "The storage [far] has been successfully deleted.", 3));
  // Host 1 has to be back before the next repository can be created on it.
  ASSERT_TRUE(c().Start(1));

  // Operating guests: 704 on the first answer, no retry.
  const std::string busy = CreateRepo(1, "/volume1", "busy");
  ASSERT_FALSE(busy.empty());
  const std::string guest = talvenor::test::NewUuid();
  Json::Value g;
  g[K::name] = "runner";
  g[K::repository_id] = busy;
  // The value 1 makes the guest count as operating. The guest in B_ListGetSet, which had to block
  // nothing, has 0.
  g[K::statevalue] = 1;
  ASSERT_TRUE(Put(DB::DashCate::Guest, guest, K::object, g));
  const std::string before = c().LogContents(0);
  mark = LastLogId(0);
  d["repo_id"] = busy;
  EXPECT_EQ(Call("delete", d).error_code(), 704);
  EXPECT_TRUE(Logged(0, mark,
                     "Failed to delete the storage [busy] because there are some operating "
                     "virtual machines using this storage.",
                     1));
  const std::string now = c().LogContents(0);
  // Looks only at what was logged since the copy in before, because the first deletion wrote the
  // same retry text. The minimum keeps the start within the string, as substr throws when it lies
  // past the end.
  const std::string after = now.substr(std::min(before.size(), now.size()));
  EXPECT_EQ(after.find("try to delete it on local host"), std::string::npos) << after;
  Remove(DB::DashCate::Guest, guest);

  // A failure on this host itself is not retried: 701.
  d["host_id"] = H(0);
  d["repo_id"] = talvenor::test::NewUuid();
  mark = LastLogId(0);
  EXPECT_EQ(Call("delete", d).error_code(), 701);
  d["reserve_repo_data"] = "yes";
  // The value is a string where a wrong type is refused, so the parameter check answers 401 ahead
  // of the 701 from the deletion.
  EXPECT_EQ(Call("delete", d).error_code(), 401);
}

// Walks through the reasons for refusal by planting one obstacle at a time. The repositories exist
// as records only, with no data on a volume behind them.
TEST_F(FrontStorage, D_CheckDeletable) {
  // Repositories of host 0 as records: A busy, B images only, C with an ISO,
  // D inaccessible.
  const std::string a = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string b = "bbbbbbbb-0000-4000-8000-000000000002";
  const std::string cc = "cccccccc-0000-4000-8000-000000000003";
  const std::string d = "dddddddd-0000-4000-8000-000000000004";
  for (const auto& id : {a, b, cc, d}) {
    Json::Value o;
    // The stored names are na, nb, nc and nd, while the requests use A to D. The errors below
    // therefore show that the names come from the request.
    o[K::name] = "n" + id.substr(0, 1);
    o[K::host_id] = H(0);
    o[K::location_volume] = "/volume2";
    ASSERT_TRUE(Put(DB::DashCate::Repository, id, K::object, o));
    ASSERT_TRUE(Put(DB::DashCate::Repository, id, K::state, Json::Value(id == d ? "inaccessible" : "online")));
  }
  const std::string busy_guest = talvenor::test::NewUuid();
  Json::Value g;
  g[K::name] = "runner";
  g[K::repository_id] = a;
  g[K::statevalue] = 1;
  ASSERT_TRUE(Put(DB::DashCate::Guest, busy_guest, K::object, g));
  const std::string image = talvenor::test::NewUuid();
  Json::Value img;
  img[K::name] = "disk image";
  // An image lists its repositories by host id. This entry places the image in B on host 0.
  img[K::repos][H(0)]["repo_id"] = b;
  ASSERT_TRUE(Put(DB::DashCate::Image, image, K::object, img));

  auto Elem = [](const std::string& id, const std::string& name) {
    Json::Value e;
    e["repo_id"] = id;
    e["name"] = name;
    return e;
  };
  Json::Value p;
  p["repos"].append(Elem(a, "A"));
  p["repos"].append(Elem(b, "B"));
  CallResult r = Call("check_deletable", p);
  EXPECT_EQ(r.error_code(), 704) << r.raw;
  Json::Value want;
  // B has an image and would give 702 by itself, but the operating guest of A takes precedence and
  // A alone is named.
  want["repos"] = "A";
  EXPECT_EQ(r.body["error"]["errors"], want) << r.raw;

  p["repos"] = Json::Value(Json::arrayValue);
  p["repos"].append(Elem(b, "B"));
  r = Call("check_deletable", p);
  EXPECT_EQ(r.error_code(), 702) << r.raw;
  Json::Value want_b;
  want_b["repos"] = "B";
  // The whole error object is compared, so the flag has to be present even when it is false.
  want_b["is_replica_exist"] = false;
  EXPECT_EQ(r.body["error"]["errors"], want_b) << r.raw;

  // A replication plan of B that is syncing: 2203.
  const std::string plan = talvenor::test::NewUuid();
  Json::Value pl;
  pl[K::repository_id] = b;
  pl[K::dr_repo_id] = talvenor::test::NewUuid();
  ASSERT_TRUE(Put(DB::DashCate::Protection, plan, K::object, pl));
  // The synchronisation state is a key beside the plan's object, so it can be changed without
  // rewriting the plan.
  ASSERT_TRUE(Put(DB::DashCate::Protection, plan, "sync_status", Json::Value("syncing")));
  EXPECT_EQ(Call("check_deletable", p).error_code(), 2203);
  ASSERT_TRUE(Put(DB::DashCate::Protection, plan, "sync_status", Json::Value("idle")));
  r = Call("check_deletable", p);
  // The idle plan no longer blocks with 2203, but it still exists, which turns the replica flag to
  // true.
  EXPECT_TRUE(r.body["error"]["errors"]["is_replica_exist"].asBool()) << r.raw;
  Remove(DB::DashCate::Protection, plan);

  // An ISO of C mounted by a running guest: 705. The inaccessible D with an
  // ISO mounted by a stopped guest is named by its element's name.
  Json::Value iso;
  iso[K::name] = "setup.iso";
  iso[K::type] = "iso";
  iso[K::repos][H(0)]["repo_id"] = cc;
  const std::string iso_c = talvenor::test::NewUuid();
  ASSERT_TRUE(Put(DB::DashCate::Image, iso_c, K::object, iso));
  // The Json value is reused under a new id, giving D an ISO that differs from C's in its
  // repository alone.
  iso[K::repos][H(0)]["repo_id"] = d;
  const std::string iso_d = talvenor::test::NewUuid();
  ASSERT_TRUE(Put(DB::DashCate::Image, iso_d, K::object, iso));
  const std::string iso_guest = talvenor::test::NewUuid();
  Json::Value ig;
  ig[K::name] = "cd user";
  ig[K::repository_id] = "";
  ig[K::statevalue] = 0;
  ig[K::iso_images].append(iso_d);
  ASSERT_TRUE(Put(DB::DashCate::Guest, iso_guest, K::object, ig));
  ASSERT_TRUE(Put(DB::DashCate::Guest, iso_guest, K::state, Json::Value("off")));
  p["repos"] = Json::Value(Json::arrayValue);
  p["repos"].append(Elem(d, "D"));
  r = Call("check_deletable", p);
  EXPECT_EQ(r.error_code(), 702) << r.raw;
  Json::Value want_d;
  want_d["repos_iso_warn"] = "D";
  EXPECT_EQ(r.body["error"]["errors"], want_d) << r.raw;
  ig[K::iso_images].append(iso_c);
  ASSERT_TRUE(Put(DB::DashCate::Guest, iso_guest, K::object, ig));
  // The same guest now mounts both ISOs and runs, so D moves from a mere warning to a refusal.
  ASSERT_TRUE(Put(DB::DashCate::Guest, iso_guest, K::state, Json::Value("running")));
  p["repos"].append(Elem(cc, "C"));
  r = Call("check_deletable", p);
  EXPECT_EQ(r.error_code(), 705) << r.raw;
  // The names follow the order of the request, where D was added before C, and are joined with a
  // comma and a space.
  EXPECT_EQ(r.body["error"]["errors"]["repos"].asString(), "D, C") << r.raw;

  // Bad elements: not an object reads as empty members (403), the worker
  // serves on; an accepted id that is no UUID is 401; no array is 401.
  Json::Value x;
  x["repos"].append("x");
  EXPECT_EQ(Call("check_deletable", x).error_code(), 403);
  x["repos"] = Json::Value(Json::arrayValue);
  x["repos"].append(Json::Value(Json::arrayValue));
  x["repos"].append(5);
  EXPECT_EQ(Call("check_deletable", x).error_code(), 403);
  const std::string odd = "not-a-uuid";
  Json::Value o;
  o[K::name] = "odd";
  o[K::host_id] = H(0);
  // The record exists under this id, so the lookup succeeds and the 401 must come from the form of
  // the id.
  ASSERT_TRUE(Put(DB::DashCate::Repository, odd, K::object, o));
  ASSERT_TRUE(Put(DB::DashCate::Repository, odd, K::state, Json::Value("online")));
  Json::Value n;
  n["repos"].append(Elem(odd, "odd"));
  EXPECT_EQ(Call("check_deletable", n).error_code(), 401);
  // Removed at once so that no later request meets a repository whose id is not a UUID.
  Remove(DB::DashCate::Repository, odd);
  EXPECT_EQ(Call("check_deletable", Json::Value(Json::objectValue)).error_code(), 401);
  Json::Value empty;
  empty["repos"] = Json::Value(Json::arrayValue);
  r = Call("check_deletable", empty);
  EXPECT_TRUE(r.success()) << r.raw;
  // An empty array is accepted, unlike a missing one, and the success carries no data.
  EXPECT_TRUE(r.data().isNull());

  // The planted repositories, guests and images are removed so that the next test finds the store
  // without them.
  for (const auto& id : {a, b, cc, d}) Remove(DB::DashCate::Repository, id);
  for (const auto& id : {busy_guest, iso_guest}) Remove(DB::DashCate::Guest, id);
  for (const auto& id : {image, iso_c, iso_d}) Remove(DB::DashCate::Image, id);
}

TEST_F(FrontStorage, E_AvailableVolumesWhenHostsDoNotAnswer) {
  // Host records whose web port no web API serves: the hosts cannot be asked.
  std::vector<Json::Value> records(c().size());
  for (int i = 0; i < c().size(); ++i) {
    ASSERT_TRUE(c().RunInJson(
        0,
        [&] {
          Json::Value obj;
          DB::Dashboard(DB::DashCate::Host, H(i)).Get(obj, K::object);
          return obj;
        },
        &records[i]));
    ASSERT_TRUE(records[i].isObject()) << i;
  }
  auto unserved = [&](int i) {
    // Starts from the saved record each time, so calling this again for host 1 changes nothing
    // further. Both ports are replaced, so neither HTTP nor HTTPS reaches the host.
    Json::Value obj = records[i];
    obj[K::http_port] = 1;
    obj[K::https_port] = 1;
    ASSERT_TRUE(Put(DB::DashCate::Host, H(i), K::object, obj));
  };
  // One host left out: the others' volumes still come.
  const CallResult before = Call("list_avail_volume", Json::Value(Json::objectValue));
  ASSERT_TRUE(before.success()) << before.raw;
  unserved(1);
  CallResult avail = Call("list_avail_volume", Json::Value(Json::objectValue));
  ASSERT_TRUE(avail.success()) << avail.raw;
  EXPECT_EQ(VolumesOf(avail, H(0)), VolumesOf(before, H(0))) << avail.raw;
  EXPECT_TRUE(VolumesOf(avail, H(1)).empty()) << avail.raw;
  // No host answers: an error, never an empty list.
  for (int i = 0; i < c().size(); ++i) unserved(i);
  // The search below starts at this length, so a message logged earlier does not count.
  const size_t mark = c().LogContents(0).size();
  avail = Call("list_avail_volume", Json::Value(Json::objectValue));
  EXPECT_EQ(avail.error_code(), 403) << avail.raw;
  EXPECT_NE(c().LogContents(0).find("No host listed its volumes", mark), std::string::npos);
  for (int i = 0; i < c().size(); ++i)
    ASSERT_TRUE(Put(DB::DashCate::Host, H(i), K::object, records[i]));
  // The same request succeeds once the ports are restored, so the error came from the unreachable
  // hosts and leaves nothing behind.
  EXPECT_TRUE(Call("list_avail_volume", Json::Value(Json::objectValue)).success());
}

}  // namespace
