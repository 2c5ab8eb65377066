// Guest queries, CPU and memory use read from /proc, device operations and
// guest delete of "ULVO.QXC.Guest" on three harness hosts. Host 0 holds the
// repository (a loop-mounted btrfs "/volume1") and runs the guests: real
// QEMU processes of its own libvirtd.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "guestlib/instance/guest_instance.h"
#include "harness/guest_fixture.h"
#include "harness/harness.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/dashlock.h"
#include "qxc/cluster/membership.h"
#include "qxc/services/service.h"
#include "talvenor/json_util.h"
#include "testing/btrfs_image.h"
#include "qxc/services/instance.h"

namespace {

using namespace talvenor::test;
namespace DB = UlvoQXC::DB;
namespace fs = std::filesystem;

// kRepo is the id the suite setup gives host 0's repository, and the disk and guest paths below
// are built from it. kUnknown is a well-formed UUID that no test creates a guest for, so calls
// with it pass the parameter check and get as far as the lookup. The same UUID is written out in
// the JSON literals below, so a change here must be made there too.
constexpr const char* kGuest = "ULVO.QXC.Guest";
constexpr const char* kRepo = "3b0e8f4c-2d1a-4e5b-8c7d-9f0a1b2c3d4e";
constexpr const char* kNetwork = "6f1c2f7e-5a3b-4c1d-9e2f-0a1b2c3d4e5f";
constexpr const char* kUnknown = "0a0b0c0d-1e1f-4a2b-8c3d-4e5f60718293";

// Nothing is checked after the parse, so a typo in a literal shows up through the expectation that
// uses the value, not here.
Json::Value J(const std::string& text) {
  Json::Value v;
  talvenor::JsonParse(text, &v);
  return v;
}

// One cluster serves the whole suite, so the guests, files and running processes a test leaves
// behind are still there for the next one. Several expectations count on that order: the first
// test needs an empty store, the second expects exactly two entries from "list", and the
// running-guest test expects exactly one running guest. A new test that leaves a guest behind,
// above all a running one, belongs after those.
class GuestQuery : public GuestHostsSuite<GuestQuery> {
 public:
  static constexpr bool kClearFaultsAroundEachTest = true;

 protected:
  static void SetUpTestSuite() {
    // The repository is added after the cluster has started, and what AddVolumeWithRepository
    // returns is kept in error_. 512ull << 20 is 536870912 bytes, that is 512 MiB, which has to
    // hold the 64 MiB disks the tests create.
    ClusterOptions o;
    o.hosts = 3;
    o.modules = {"libwebcluster.so", "libnxoapi.so"};
    o.workers = 4;
    if (Start(o))
      error_ = AddVolumeWithRepository(*c_, 0, 512ull << 20, kRepo, "repo1", &volumes_[0]);
  }

  // Sends version 1 of the guest API as administrator. The host argument picks the host that
  // receives the call; tests pass 1 or 2 to show that the answer does not depend on asking the
  // host that runs the guests.
  static CallResult G(const std::string& method, const Json::Value& p, int host = 0,
                      int timeout = 120) {
    return c_->Call(host, kGuest, 1, method, p, Auth::kAdmin, timeout);
  }

  // Faults are written for host 0, so they reach calls sent there. Mostly the JSON is keyed by a
  // core function's name with the "result" it is to give; "after" lets that many calls through
  // first, so {"after":1,"result":-2} spares the first call and fails the second.
  static void Faults(const Json::Value& v) { WriteFaults(*c_, 0, v); }
  static void ClearFaults() { talvenor::test::ClearFaults(*c_, 0); }

  static Json::Value Id(const std::string& guest) { return GuestIdParam(guest); }

  static Json::Value WaitTask(const std::string& task_id) {
    return WaitGuestTask(*c_, 0, task_id);
  }

  // A general guest with `disks` data disks of 64 MiB and `nics` vNICs;
  // its id ("" on failure).
  static std::string CreateGuest(int disks, int nics, const std::string& name = "g1") {
    // The parentheses in std::vector<int>(disks, 64) matter: they make `disks` entries of 64, so 2
    // gives {64, 64}. Braces would make the two entries {disks, 64} whatever the count.
    Json::Value p = GeneralGuestParams(name, kRepo, VNicSpecs(nics, kNetwork),
                                       VDiskSpecs(std::vector<int>(disks, 64)));
    CallResult r = G("create_start", p);
    // create_start answers with a task id before the guest exists; the guest's id comes with the
    // final state of the task.
    if (!r.success()) return "";
    Json::Value st = WaitTask(r.data()["task_id"].asString());
    // ASSERT macros cannot be used in a function that returns a value, so a failed task is noted
    // here and the function goes on. A missing "guest_id" reads as a null value, whose asString()
    // is "", which is what callers test for.
    EXPECT_TRUE(st["success"].asBool()) << st;
    return st["data"]["guest_id"].asString();
  }

  // Assigns the guest to host 0 and powers it on.
  static bool PowerOn(const std::string& id) {
    // The host is assigned before the power-on. A refused assignment returns false without
    // printing the reply, while a refused power-on prints it together with host 0's log.
    Json::Value hs = Id(id);
    hs["host_id"] = c_->host(0).host_id;
    if (!G("hostset", hs).success()) return false;
    CallResult r = G("poweron", Id(id));
    EXPECT_TRUE(r.success()) << r.raw << c_->LogContents(0);
    return r.success();
  }

  // A null value means that the store holds no such record; the delete checks rely on this.
  static Json::Value Record(const DB::DashCate& cate, const std::string& id) {
    return GetRecord(*c_, 0, cate, id);
  }

  static std::string RepoDir() { return talvenor::test::RepoDir(*c_, 0, kRepo); }
  static std::string DiskFile(const std::string& disk) {
    return talvenor::test::DiskFile(*c_, 0, kRepo, disk);
  }
  // get_usage finds a guest's process through this file, which is why a test can put a pid of its
  // own there and have that process measured.
  static std::string PidFile(const std::string& id) {
    return c_->host(0).root + "/run/libvirt/qemu/" + id + ".pid";
  }
  // Takes the host, unlike the other path helpers, because NVRAM files are planted and checked on
  // more hosts than the one that runs the guest.
  static std::string NvramFile(int host, const std::string& id) {
    return c_->host(host).root + "/var/lib/libvirt/qemu/nvram/" + id + "_VARS.fd";
  }

  // Asks host 0's libvirtd directly, so a test can compare what the API answered with what the
  // hypervisor really holds.
  static std::string Virsh(const std::vector<std::string>& args) {
    return talvenor::test::Virsh(*c_, 0, args);
  }
};

// Runs first: the cluster has no guest yet.
TEST_F(GuestQuery, AnEmptyClusterAndBadInput) {
  Json::Value none(Json::objectValue);
  // "Nothing there" has a different form per method: null data from the two list calls, an empty
  // array inside an object from get_usage_list, and an empty object from statusall.
  for (const char* m : {"list", "listdetail"}) {
    CallResult r = G(m, none);
    ASSERT_TRUE(r.success()) << m << r.raw;
    EXPECT_TRUE(r.data().isNull()) << m << r.raw;
  }
  CallResult r = G("get_usage_list", none);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data(), J("{\"guests\":[]}")) << r.raw;
  r = G("statusall", none);
  ASSERT_TRUE(r.success()) << r.raw;
  // empty() is also true for a null value, so isObject() is what tells {} from null here.
  EXPECT_TRUE(r.data().isObject() && r.data().empty()) << r.raw;
  for (const char* m : {"get_info_list", "get_network_usage_list", "get_extra_list"}) {
    r = G(m, none);
    ASSERT_TRUE(r.success()) << m << r.raw;
    EXPECT_TRUE(r.data()["guests"].isArray()) << m << r.raw;
  }
  r = G("check_repo_cap", Id(kUnknown));
  EXPECT_EQ(r.error_code(), 999) << r.raw;

  // Bad input: 402 before anything.
  struct Case {
    const char* method;
    const char* params;
  } cases[] = {
      {"get", R"({"guest_id":"abc"})"},
      {"get_usage", R"({"guest_id":"../x"})"},
      {"get_info", R"({})"},
      {"check_host", R"({"guest_id":"0a0b0c0d-1e1f-4a2b-8c3d-4e5f60718293","check_type":"disk"})"},
      {"check_repo_cap", R"({"guest_id":7})"},
      {"hotplug_vdisk",
       R"({"guest_id":"0a0b0c0d-1e1f-4a2b-8c3d-4e5f60718293","vdisk_id":["0a0b0c0d-1e1f-4a2b-8c3d-4e5f60718293"]})"},
      {"hotplug_vdisk", R"({"guest_id":"0a0b0c0d-1e1f-4a2b-8c3d-4e5f60718293","vdisk_offset":0,"vdisk_id":[]})"},
      {"hotunplug_vdisk", R"({"guest_id":"0a0b0c0d-1e1f-4a2b-8c3d-4e5f60718293"})"},
      {"usb_set",
       R"({"guest_id":"0a0b0c0d-1e1f-4a2b-8c3d-4e5f60718293","old_usb_ids":[],"usb_ids":["u1"]})"},
      {"update_iso_images", R"({"guest_id":"0a0b0c0d-1e1f-4a2b-8c3d-4e5f60718293","iso_images":[]})"},
      {"fs_freeze", R"({"guest_id":"0a0b0c0d-1e1f-4a2b-8c3d-4e5f60718293","freeze_reason":-1})"},
      {"fs_unfreeze", R"({"guest_id":"not-a-uuid","freeze_reason":4})"},
      {"remove_nvram", R"({"guest_id":"abc"})"},
      {"repo_ready", R"({"repo_list":[]})"},
      {"delete", R"({"guest_id":"0a0b0c0d-1e1f-4a2b-8c3d-4e5f60718293","lock":"no"})"},
  };
  // Many rows name a guest that does not exist, so 402 rather than a lookup error shows that the
  // parameters are judged first. For example update_iso_images gets 402 for an empty image list,
  // while the same guest with ["unmounted"] passes that check and gets 932 below.
  for (const Case& k : cases) {
    r = G(k.method, J(k.params));
    EXPECT_EQ(r.error_code(), 402) << k.method << " " << k.params << " " << r.raw;
  }
  // A guest without an instance here, and one that is not running.
  EXPECT_EQ(G("update_iso_images",
              J(
                  R"({"guest_id":"0a0b0c0d-1e1f-4a2b-8c3d-4e5f60718293","iso_images":["unmounted"]})"))
                .error_code(),
            932);
  EXPECT_EQ(G("get_usage", Id(kUnknown)).error_code(), 911);
  EXPECT_EQ(G("get_info", Id(kUnknown)).error_code(), 913);
  // Removing an NVRAM file that is not there counts as success, so the call can be repeated.
  EXPECT_TRUE(G("remove_nvram", Id(kUnknown)).success());
  r = G("usb_list", none);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["usbs"], Json::Value(Json::arrayValue));

  // Error maps of the core calls.
  struct Map {
    // Each row forces `fn` to give `result` and then expects `method` to answer `code`. The
    // mapping belongs to the method, not to the number: -7 becomes 929 for a freeze but 999 for a
    // thaw. It also tells results of one function apart: a hot-unplug gives 924 for -2 and 904 for
    // -1.
    const char* fn;
    int result;
    const char* method;
    const char* params;
    int code;
  } maps[] = {
      {"vgInstFsFreeze", -7, "fs_freeze", R"({"freeze_reason":4})", 929},
      {"vgInstFsUnfreeze", -7, "fs_unfreeze", R"({"freeze_reason":4})", 999},
      {"vgInstFsFreeze", -5, "fs_freeze", R"({"freeze_reason":4,"timeout":5})", 925},
      {"vgInstFsUnfreeze", -4, "fs_unfreeze", R"({"freeze_reason":4})", 900},
      {"vgInstDiskHotUnplug", -2, "hotunplug_vdisk", R"({"vdisk_id":{"a":"x"}})", 924},
      {"vgInstDiskHotUnplug", -1, "hotunplug_vdisk", R"({"vdisk_id":["x"]})", 904},
      {"UsbListFromSDK", -1, "usb_list", R"({})", 401},
      {"GuestOnRepos", -1, "repo_ready", R"({"repo_list":["r1"]})", 500},
  };
  Json::Value cg;
  // This fault is a bare number under its own key, without the "result" member used elsewhere. The
  // call repeated after clearing shows that 415 came from the fault and not from the host.
  cg["cgroup_rebalance"] = 5;
  Faults(cg);
  EXPECT_EQ(G("cpu_cgroup_rebalance", none).error_code(), 415);
  ClearFaults();
  EXPECT_TRUE(G("cpu_cgroup_rebalance", none).success());
  // An NVRAM path that cannot be removed: 401.
  fs::create_directories(NvramFile(0, kUnknown) + "/held");
  // A folder sits where the file belongs, and unlinking a folder fails even for root, which
  // changed permission bits would not ensure.
  EXPECT_EQ(G("remove_nvram", Id(kUnknown)).error_code(), 401);
  // The folder has to go first, or the stream below could not create a plain file under the same
  // name.
  fs::remove_all(NvramFile(0, kUnknown));
  std::ofstream(NvramFile(0, kUnknown)) << "vars";
  EXPECT_TRUE(G("remove_nvram", Id(kUnknown)).success());
  EXPECT_FALSE(fs::exists(NvramFile(0, kUnknown)));

  for (const Map& m : maps) {
    // Built anew for each row, so a fault of an earlier row is not carried into the next one.
    Json::Value f;
    f[m.fn]["result"] = m.result;
    Faults(f);
    Json::Value p = J(m.params);
    p["guest_id"] = kUnknown;
    r = G(m.method, p);
    EXPECT_EQ(r.error_code(), m.code) << m.fn << " " << r.raw;
  }
  ClearFaults();
}

TEST_F(GuestQuery, SummariesAndChecksOfAStoppedGuest) {
  const std::string id = CreateGuest(1, 0, "summary");
  ASSERT_FALSE(id.empty());

  CallResult r = G("listdetail", Json::Value(Json::objectValue));
  ASSERT_TRUE(r.success()) << r.raw;
  Json::Value found_entry;
  for (const auto& e : r.data())
    if (e["guest_id"].asString() == id) found_entry = e;
  ASSERT_TRUE(found_entry.isObject()) << r.raw;
  // Points into the copy made above, not into r, which is assigned again several times before the
  // disk id is read through this pointer at the end of the test.
  const Json::Value* entry = &found_entry;
  std::vector<std::string> names = entry->getMemberNames();
  std::sort(names.begin(), names.end());
  // The comparison is exact: an added member fails it just as a missing one does.
  EXPECT_EQ(names, (std::vector<std::string>{"cpu_passthru", "guest_id", "name", "vcpu_num",
                                              "vdisks", "vram_size"}))
      << r.raw;
  EXPECT_EQ((*entry)["vdisks"].size(), 1u);

  // A guest record that cannot be read is left out; the list goes on.
  ASSERT_EQ(c_->RunIn(0, [] {
    // Stores a string where the guest's object is expected. The lambda returns what Set returns,
    // so 0 means the broken record is really in place.
    return DB::Dashboard(DB::DashCate::Guest, "00000000-0000-4000-8000-000000000000")
        .Set("not an object", DB::_k::object);
  }),
            0);
  r = G("listdetail", Json::Value(Json::objectValue));
  ASSERT_TRUE(r.success()) << r.raw;
  bool found = false;
  for (const auto& e : r.data()) found = found || e["guest_id"].asString() == id;
  EXPECT_TRUE(found) << r.raw;
  r = G("list", Json::Value(Json::objectValue));
  // The broken record still counts in "list", hence 2: this test's guest and the unreadable one.
  EXPECT_EQ(r.data().size(), 2u) << r.raw;
  // Left in place, the broken record would turn up in the lists of the later tests.
  c_->RunIn(0, [] {
    return DB::Dashboard(DB::DashCate::Guest, "00000000-0000-4000-8000-000000000000").RmDirForce();
  });

  r = G("get", Id(id));
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["desc"].asString(), "");
  EXPECT_EQ(r.data()["name"].asString(), "summary");
  EXPECT_EQ(r.data()["vcpu_num"].asInt(), 1);
  EXPECT_EQ(r.data()["vram_size"].asInt(), 128);
  // A guest without vNICs has no "vnics" member at all, rather than an empty array.
  EXPECT_FALSE(r.data().isMember("vnics"));
  EXPECT_EQ(G("get", Id(kUnknown)).error_code(), 500);

  // A guest that exists but is stopped gets the same codes as one that does not exist: 913 for its
  // information and 911 for its usage.
  EXPECT_EQ(G("get_info", Id(id)).error_code(), 913);
  EXPECT_EQ(G("get_usage", Id(id)).error_code(), 911);

  Json::Value ch = Id(id);
  ch["check_type"] = "boot";
  r = G("check_host", ch);
  ASSERT_TRUE(r.success()) << r.raw;
  std::vector<std::string> hosts;
  for (int i = 0; i < 3; ++i) hosts.push_back(c_->host(i).host_id);
  // The answer is ordered by host id and not by harness index, so the expected ids are sorted
  // before they are compared by position.
  std::sort(hosts.begin(), hosts.end());
  ASSERT_EQ(r.data().size(), 3u) << r.raw;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r.data()[i]["host_id"].asString(), hosts[i]);
    EXPECT_EQ(r.data()[i]["failed_check"], Json::Value(Json::arrayValue));
  }
  ch["check_type"] = "spec";
  // Asked of host 1, and the answer still covers the three hosts of the cluster.
  r = G("check_host", ch, 1);
  EXPECT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data().size(), 3u) << r.raw;

  // The platform the guest needs, against what each host offers: H0 by its
  // own libvirt daemon, H2 (no daemon) by the summary its record keeps, H1
  // (no daemon, nothing kept) fails nothing.
  ASSERT_EQ(c_->RunIn(0, [] { return UlvoQXC::LibvirtDaemonUp() ? 0 : 1; }), 0);
  // The lambda gives 1 when a libvirtd process is found on host 2. That must not happen, as a
  // daemon there could answer for itself and the kept summary would not be what is tested.
  ASSERT_LE(c_->RunIn(2, [] { return UlvoQXC::QXCServicePid("libvirtd") > 0 ? 1 : 0; }), 0);
  // Made to differ from host 0 in one point that counts: "uefi" is false here, while host 0 offers
  // it. That is why use_ovmf fails on host 2 and passes on host 0.
  Json::Value kept = J(R"({"cpu_model":"kept-cpu","cpu_features":[],"cpu_models":[],)"
                       R"("machines":["pc"],"uefi":false})");
  ASSERT_EQ(c_->RunIn(0, [&] {
    return DB::Dashboard(DB::DashCate::Host, c_->host(2).host_id).Set(kept, "capabilities");
  }), 0);
  const Json::Value plain = Record(DB::DashCate::Guest, id);
  // The rows tie 306 to the CPU model, 307 to the machine type and 309 to UEFI firmware. The last
  // row asks for all three at once: host 0 has UEFI and reports [306,307], host 2 reports
  // [306,307,309]. The arrays are compared in order, so the codes have to come in ascending order.
  struct Case {
    const char* needs;  // members put into the guest's record
    const char* h0;     // failed checks on H0 and H2
    const char* h2;
  } cases[] = {
      {"{}", "[]", "[]"},
      {R"({"cpu_model":"no-such-cpu"})", "[306]", "[306]"},
      {R"({"machine_type":"no-such-machine"})", "[307]", "[307]"},
      {R"({"use_ovmf":true})", "[]", "[309]"},
      {R"({"cpu_model":"no-such-cpu","machine_type":"no-such-machine","use_ovmf":true})",
       "[306,307]", "[306,307,309]"},
  };
  ch["check_type"] = "spec";
  for (const auto& k : cases) {
    // Starts from the untouched record for each row, so the needs of one row do not add up with
    // those of the next.
    Json::Value rec = plain;
    const Json::Value needs = J(k.needs);
    for (const auto& m : needs.getMemberNames()) rec[m] = needs[m];
    ASSERT_EQ(c_->RunIn(0, [&] { return DB::Dashboard(DB::DashCate::Guest, id).Set(rec, DB::_k::object); }), 0);
    r = G("check_host", ch);
    ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(0);
    ASSERT_EQ(r.data().size(), 3u) << r.raw;
    for (const auto& e : r.data()) {
      const std::string h = e["host_id"].asString();
      const Json::Value want = h == c_->host(0).host_id   ? J(k.h0)
                               : h == c_->host(2).host_id ? J(k.h2)
                                                          : Json::Value(Json::arrayValue);
      EXPECT_EQ(e["failed_check"], want) << k.needs << " on " << h << ": " << r.raw;
    }
  }
  // Puts the original back, as the last row's impossible needs would otherwise stay in the record
  // for the rest of the test.
  ASSERT_EQ(c_->RunIn(0, [&] { return DB::Dashboard(DB::DashCate::Guest, id).Set(plain, DB::_k::object); }), 0);
  // H0's summary is kept for when its daemon cannot be asked.
  Json::Value summary;
  // The test writes "capabilities" into host 2's record only, so a summary found in host 0's
  // record was stored there by the checks above.
  ASSERT_TRUE(c_->RunInJson(
      0,
      [] {
        Json::Value v;
        DB::Dashboard(DB::DashCate::Host, c_->host(0).host_id).Get(v, "capabilities");
        return v;
      },
      &summary));
  bool has_pc = false;
  for (const auto& m : summary["machines"]) has_pc = has_pc || m.asString() == "pc";
  EXPECT_TRUE(has_pc) << summary;
  EXPECT_TRUE(summary["uefi"].asBool()) << summary;

  // Asked of host 2, although the repository is on host 0.
  r = G("check_repo_cap", Id(id), 2);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data(), J("{\"repo_usable\":true}"));

  // Delete of a guest that never ran anywhere: its instance status is -1.
  std::string disk = (*entry)["vdisks"][0].asString();
  EXPECT_TRUE(fs::exists(DiskFile(disk)));
  r = G("delete", Id(id));
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(0);
  // Without "reserve_repo_data" the disk file and the guest's JSON file in the repository go
  // together with the store records; DeleteKeepingDataAndWithoutTheLock checks the opposite.
  EXPECT_TRUE(Record(DB::DashCate::Guest, id).isNull());
  EXPECT_TRUE(Record(DB::DashCate::vDisk, disk).isNull());
  EXPECT_FALSE(fs::exists(DiskFile(disk)));
  EXPECT_FALSE(fs::exists(RepoDir() + "/guests/" + id + ".json"));
  EXPECT_EQ(G("delete", Id(id)).error_code(), 900);
}

TEST_F(GuestQuery, UsageOfABusyProcessFromProc) {
  // A process that keeps one CPU busy stands in for a guest's QEMU.
  pid_t busy = fork();
  ASSERT_GE(busy, 0);
  if (busy == 0) {
    // volatile keeps the compiler from dropping the loop. The child never leaves it, so it cannot
    // return into the test runner; it ends by the SIGKILL below.
    volatile unsigned long x = 0;
    for (;;) x = x + 1;
  }
  const std::string id = kUnknown;
  fs::create_directories(fs::path(PidFile(id)).parent_path());
  std::ofstream(PidFile(id)) << busy << "\n";
  // What the busy process really got while the call sampled it: on a loaded
  // machine it gets less than a whole processor, and the answer must say so.
  auto cpu_ticks = [busy] {
    std::ifstream in("/proc/" + std::to_string(busy) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field of /proc/<pid>/stat is the command name in parentheses and may itself hold
    // spaces or a ')'. Searching for the last ')' and skipping two characters lands on the third
    // field: "12 (a b) R 1" leaves "R 1". That is why the count below starts at 3.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    // Fields 14 and 15 are the user and system time in clock ticks. The others are read as text
    // and dropped, since the first of them, the state, is a letter.
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stoll(field);
    return ticks;
  };
  // The clock is started before the first tick count and read after the second, so the measured
  // time encloses the ticks. Both counts and the memory figure have to be taken while the process
  // lives, as its /proc entry goes once it is killed and waited for.
  auto t0 = std::chrono::steady_clock::now();
  long long c0 = cpu_ticks();
  CallResult r = G("get_usage", Id(id));
  long long c1 = cpu_ticks();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  fs::remove(PidFile(id));
  long rss_kib = 0;
  {
    std::ifstream st("/proc/" + std::to_string(busy) + "/status");
    std::string line;
    // "VmRSS:" is six characters long. stol skips the blanks after it and stops at the unit, so
    // "VmRSS:   1234 kB" gives 1234.
    while (std::getline(st, line))
      if (line.rfind("VmRSS:", 0) == 0) rss_kib = std::stol(line.substr(6));
  }
  // The process is ended before the first ASSERT on the answer, so a failure cannot leave it
  // spinning.
  kill(busy, SIGKILL);
  waitpid(busy, nullptr, 0);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["pid"].asInt(), busy);
  EXPECT_NEAR(r.data()["vmem_used"].asInt64(), rss_kib, 1024) << r.raw;
  const int cpus = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  // Usage is counted in thousandths of the whole host, so one busy processor out of 8 is 1000 / 8
  // = 125.
  const int share = 1000 / cpus;
  // Ticks over ticks per second give CPU seconds, which are then divided by the elapsed time and
  // scaled like `share`. With 8 processors and 100 ticks per second, 200 ticks in 2 seconds give
  // 125. The tolerance below is then 125 / 3 + 5 = 46, and the upper limit 125 + 62 + 5 = 192.
  const double got = static_cast<double>(c1 - c0) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
                     seconds * 1000.0 / cpus;
  EXPECT_GT(r.data()["vcpu_usage"].asInt(), 0) << r.raw;
  EXPECT_NEAR(r.data()["vcpu_usage"].asInt(), got, share / 3 + 5) << r.raw;
  EXPECT_LE(r.data()["vcpu_usage"].asInt(), share + share / 2 + 5) << r.raw;

  // A pid file without a number is no process.
  std::ofstream(PidFile(id)) << "garbage\n";
  EXPECT_EQ(G("get_usage", Id(id)).error_code(), 911);
  fs::remove(PidFile(id));
}

TEST_F(GuestQuery, DevicesUsageAndDeleteOfARunningGuest) {
  const std::string id = CreateGuest(1, 1, "runner");
  // The second guest supplies a disk that "runner" must not get, and later serves as the guest
  // that is off.
  const std::string other = CreateGuest(1, 0, "other");
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(other.empty());
  ASSERT_TRUE(PowerOn(id));
  const int pid = std::stoi(ReadFile(PidFile(id)));
  ASSERT_GT(pid, 0);

  CallResult r = G("get_usage", Id(id));
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["pid"].asInt(), pid);
  EXPECT_GT(r.data()["vmem_used"].asInt64(), 0);
  EXPECT_GE(r.data()["vcpu_usage"].asInt(), 0);
  EXPECT_LE(r.data()["vcpu_usage"].asInt(), 1000);

  r = G("get_usage_list", Json::Value(Json::objectValue));
  ASSERT_TRUE(r.success()) << r.raw;
  // One entry although two guests exist: a guest that is not running is left out.
  ASSERT_EQ(r.data()["guests"].size(), 1u) << r.raw;
  EXPECT_EQ(r.data()["guests"][0]["guest_id"].asString(), id);
  EXPECT_EQ(r.data()["guests"][0]["pid"].asInt(), pid);

  r = G("statusall", Json::Value(Json::objectValue));
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()[id].asInt(), 1) << r.raw;
  r = G("get_info", Id(id));
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["guest_id"].asString(), id);
  EXPECT_EQ(r.data()["ip"], Json::Value(Json::arrayValue));
  r = G("get_info_list", Json::Value(Json::objectValue));
  ASSERT_TRUE(r.success()) << r.raw;
  bool listed = false;
  for (const auto& g : r.data()["guests"]) listed = listed || g["guest_id"].asString() == id;
  EXPECT_TRUE(listed) << r.raw;
  r = G("get_network_usage_list", Json::Value(Json::objectValue));
  ASSERT_TRUE(r.success()) << r.raw;
  r = G("get_extra_list", Json::Value(Json::objectValue));
  ASSERT_TRUE(r.success()) << r.raw;

  // Hot-plug: a further disk of this guest goes in; another guest's is
  // refused and never reaches it.
  Json::Value made;
  ASSERT_TRUE(c_->RunInJson(
      0,
      [&] {
        std::string disk;
        // The new disk's id comes back through the last argument. A failing return code is turned
        // into a null value, which the isString() check below catches.
        int rc = UlvoQXC::vDiskCreate(kRepo, id, 2, 1, 1, 64ull << 20, false, 2, true, false,
                                      disk);
        return rc == 0 ? Json::Value(disk) : Json::Value();
      },
      &made));
  ASSERT_TRUE(made.isString());
  const std::string extra = made.asString();
  Json::Value hp = Id(id);
  // The guest already has one disk, so the new one goes in at offset 1.
  hp["vdisk_offset"] = 1;
  hp["vdisk_id"].append(extra);
  r = G("hotplug_vdisk", hp);
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(0);
  EXPECT_NE(Virsh({"dumpxml", id}).find(DiskFile(extra)), std::string::npos);
  // The live definition shows that the running guest has the disk, the inactive one that it will
  // still have it after a power cycle.
  EXPECT_NE(Virsh({"dumpxml", "--inactive", id}).find(DiskFile(extra)), std::string::npos);
  const std::string other_disk = Record(DB::DashCate::Guest, other)["vdisks"][0].asString();
  // The list is emptied first so that the foreign disk is the sole reason for the refusal; `extra`
  // is already plugged in.
  hp["vdisk_id"] = Json::Value(Json::arrayValue);
  hp["vdisk_id"].append(other_disk);
  EXPECT_EQ(G("hotplug_vdisk", hp).error_code(), 904);
  EXPECT_EQ(Virsh({"dumpxml", id}).find(DiskFile(other_disk)), std::string::npos);
  Json::Value hu = Id(id);
  hu["vdisk_id"].append(extra);
  // A guest without an OS never releases the disk: the request stays
  // pending (924) while the persistent definition no longer has it.
  r = G("hotunplug_vdisk", hu);
  EXPECT_EQ(r.error_code(), 924) << r.raw;
  EXPECT_EQ(Virsh({"dumpxml", "--inactive", id}).find(DiskFile(extra)), std::string::npos);

  // Freeze: a guest without an agent is not frozen (925), and nothing
  // records it frozen; a thaw has nothing to undo.
  Json::Value fz = Id(id);
  fz["freeze_reason"] = 4;
  fz["timeout"] = 5;
  EXPECT_EQ(G("fs_freeze", fz).error_code(), 925);
  EXPECT_FALSE(fs::exists(c_->host(0).root + "/var/lib/talvenor/qxc/freeze/" + id + ".json"));
  EXPECT_TRUE(G("fs_unfreeze", fz).success());
  // With well-formed parameters an unknown guest gets 900, not the 925 of a guest whose agent does
  // not answer.
  EXPECT_EQ(G("fs_freeze", (J(
                                R"({"guest_id":"0a0b0c0d-1e1f-4a2b-8c3d-4e5f60718293","freeze_reason":1})")))
                .error_code(),
            900);

  // ISO images: only image ids, NAS share paths and "unmounted".
  fs::create_directories(c_->host(0).root + "/volume1/iso");
  std::ofstream(c_->host(0).root + "/volume1/iso/a.iso") << "iso";
  Json::Value iso = Id(id);
  // The entries fail in different ways: an absolute path outside the volume, one that begins
  // inside it but leaves through "..", and a relative one.
  for (const char* bad : {"/etc/passwd", "/volume1/../etc/passwd", "relative.iso"}) {
    iso["iso_images"] = Json::Value(Json::arrayValue);
    iso["iso_images"].append(bad);
    r = G("update_iso_images", iso);
    EXPECT_EQ(r.error_code(), 932) << bad << r.raw;
  }
  iso["iso_images"] = Json::Value(Json::arrayValue);
  iso["iso_images"].append("/volume1/iso/a.iso");
  iso["iso_images"].append("unmounted");
  r = G("update_iso_images", iso);
  EXPECT_TRUE(r.success()) << r.raw;
  // The list is stored as given, so "unmounted" keeps its place as the second entry.
  EXPECT_EQ(Record(DB::DashCate::Guest, id)["iso_images"], iso["iso_images"]);
  Json::Value f;
  // A positive result of the core call also ends in 932, and the number itself is passed on as
  // "ret" in the error details.
  f["vgInstUpdateIsoImages"]["result"] = 2;
  Faults(f);
  r = G("update_iso_images", iso);
  EXPECT_EQ(r.error_code(), 932);
  EXPECT_EQ(r.body["error"]["errors"]["ret"].asInt(), 2) << r.raw;
  ClearFaults();
  // A guest that is off here: success, nothing applied.
  iso["guest_id"] = other;
  // Powering the guest on and off again sets up a guest that has been on this host but is off now.
  // This differs from the unknown guest in the first test, which gets 932 for the same kind of
  // call.
  ASSERT_TRUE(PowerOn(other));
  ASSERT_TRUE(G("poweroff", Id(other)).success());
  EXPECT_TRUE(G("update_iso_images", iso).success());
  EXPECT_NE(Record(DB::DashCate::Guest, other)["iso_images"], iso["iso_images"]);

  // A running guest is not deleted.
  r = G("delete", Id(id));
  EXPECT_EQ(r.error_code(), 910) << r.raw;
  EXPECT_FALSE(Record(DB::DashCate::Guest, id).isNull());
  EXPECT_TRUE(fs::exists(DiskFile(extra)));

  // Stopped: gone with disks, vNICs, disk files and NVRAM on every host,
  // though one host fails its NVRAM removal.
  const Json::Value rec = Record(DB::DashCate::Guest, id);
  // The vNIC and disk ids have to be read now, as the delete removes the record that names them.
  const std::string nic = rec["vnics"][0].asString();
  const std::string disk = rec["vdisks"][0].asString();
  ASSERT_TRUE(G("poweroff", Id(id)).success());
  for (int h = 0; h < 2; ++h) {
    fs::create_directories(fs::path(NvramFile(h, id)).parent_path());
    std::ofstream(NvramFile(h, id)) << "vars";
  }
  fs::create_directories(NvramFile(2, id) + "/busy");  // unlink refuses a folder
  r = G("delete", Id(id));
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(0);
  EXPECT_TRUE(Record(DB::DashCate::Guest, id).isNull());
  EXPECT_TRUE(Record(DB::DashCate::vNic, nic).isNull());
  EXPECT_TRUE(Record(DB::DashCate::vDisk, disk).isNull());
  // This disk goes too, although its hot-unplug was requested earlier and left pending.
  EXPECT_TRUE(Record(DB::DashCate::vDisk, extra).isNull());
  EXPECT_FALSE(fs::exists(DiskFile(disk)));
  EXPECT_FALSE(fs::exists(DiskFile(extra)));
  EXPECT_FALSE(fs::exists(NvramFile(0, id)));
  EXPECT_FALSE(fs::exists(NvramFile(1, id)));
  // The failure on host 2 does not change the answer; it is found in the log of host 0, which
  // handled the call.
  EXPECT_NE(c_->LogContents(0).find("Failed to remove nvram for guest (" + id + ") in host (" +
                                    c_->host(2).host_id + ")"),
            std::string::npos);
  // A domain that is stopped but still defined would report "shut off", so the missing text shows
  // that libvirt no longer knows it.
  EXPECT_EQ(Virsh({"domstate", id}).find("shut off"), std::string::npos) << "undefined";
  EXPECT_EQ(G("delete", Id(id)).error_code(), 900);
}

TEST_F(GuestQuery, FreezeThroughTheGuestAgent) {
  ASSERT_EQ(WriteAgentGuestBoot(*c_, 0), "");
  const std::string id = CreateGuest(1, 0, "agent");
  ASSERT_FALSE(id.empty());
  // Set up before the power-on, since the guest has to boot with the agent. WaitAgent then holds
  // the test back until it answers, as a freeze without an answering agent gives 925.
  ASSERT_TRUE(UseAgentGuestBoot(*c_, 0, id));
  ASSERT_TRUE(PowerOn(id));
  ASSERT_TRUE(WaitAgent(*c_, 0, id)) << LibvirtdLog(*c_, 0);
  // Asks the agent itself on every call, so the checks do not rest on what the API says about the
  // freeze.
  auto status = [&] { return AgentAnswer(*c_, 0, id, "guest-fsfreeze-status"); };
  EXPECT_NE(status().find("thawed"), std::string::npos) << status();

  // The agent freezes; the reason is held until the same reason thaws it,
  // and the agent's own state follows each answer.
  Json::Value fz = Id(id);
  fz["freeze_reason"] = 4;
  CallResult r = G("fs_freeze", fz);
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(0);
  EXPECT_NE(status().find("frozen"), std::string::npos) << status();
  // Freezing again with the reason already held succeeds and changes nothing.
  EXPECT_TRUE(G("fs_freeze", fz).success());
  fz["freeze_reason"] = 5;
  r = G("fs_freeze", fz);
  EXPECT_EQ(r.error_code(), 921) << r.raw;
  // The refusal names the reason that holds the freeze, 4, and not the 5 that was sent.
  EXPECT_EQ(r.body["error"]["errors"]["freeze_reason"].asInt(), 4) << r.raw;
  r = G("fs_unfreeze", fz);
  EXPECT_EQ(r.error_code(), 922) << r.raw;
  EXPECT_NE(status().find("frozen"), std::string::npos) << status();
  fz["freeze_reason"] = 4;
  EXPECT_TRUE(G("fs_unfreeze", fz).success());
  EXPECT_NE(status().find("thawed"), std::string::npos) << status();
  // Reason 5, refused above, is accepted now, which shows that the thaw gave up the hold of reason
  // 4.
  fz["freeze_reason"] = 5;
  EXPECT_TRUE(G("fs_freeze", fz).success());
  EXPECT_NE(status().find("frozen"), std::string::npos) << status();
  EXPECT_TRUE(G("fs_unfreeze", fz).success());
  EXPECT_NE(status().find("thawed"), std::string::npos) << status();

  // An agent that stops answering (its guest paused): no freeze is
  // recorded, and the guest is not left frozen once it runs again.
  Virsh({"suspend", id});
  fz["timeout"] = 2;
  r = G("fs_freeze", fz);
  EXPECT_EQ(r.error_code(), 925) << r.raw;
  EXPECT_FALSE(fs::exists(c_->host(0).root + "/var/lib/talvenor/qxc/freeze/" + id + ".json"));
  Virsh({"resume", id});
  EXPECT_TRUE(WaitAgent(*c_, 0, id));
  fz.removeMember("timeout");
  // This would be refused or meet a frozen guest if the timed-out attempt had left something
  // behind.
  EXPECT_TRUE(G("fs_freeze", fz).success());
  EXPECT_TRUE(G("fs_unfreeze", fz).success());
  EXPECT_NE(status().find("thawed"), std::string::npos) << status();
  G("poweroff", Id(id));
}

TEST_F(GuestQuery, DeleteKeepingDataAndWithoutTheLock) {
  const std::string id = CreateGuest(1, 0, "keeper");
  ASSERT_FALSE(id.empty());
  const std::string disk = Record(DB::DashCate::Guest, id)["vdisks"][0].asString();

  // Another host holds the guest exclusively; "lock" false does not wait.
  pid_t holder = c_->SpawnIn(1, [id] {
    DB::DashLockTable t(DB::Dashboard(DB::DashCate::Guest, id), DB::DASHBOARD_LOCK_TYPE);
    DB::DashLock lock;
    // A failed lock ends the child with 1. Otherwise the lock lives as long as this scope, which
    // the sleep keeps open until the test kills the process.
    if (lock.Lock(10, DB::DashLockTable::none, t) != 0) return 1;
    sleep(120);
    return 0;
  });
  // Gives the other process time to take the lock before the delete starts.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Json::Value p = Id(id);
  p["reserve_repo_data"] = true;
  p["lock"] = false;
  auto start = std::chrono::steady_clock::now();
  CallResult r = G("delete", p);
  auto took = std::chrono::steady_clock::now() - start;
  // Ended before the first ASSERT, so the lock holder does not outlive a failing test.
  kill(holder, SIGKILL);
  c_->WaitChild(holder);
  ASSERT_TRUE(r.success()) << r.raw;
  // The holder sleeps for 120 seconds, so a delete that waited for it to let go would take well
  // over 45.
  EXPECT_LT(took, std::chrono::seconds(45));
  EXPECT_TRUE(Record(DB::DashCate::Guest, id).isNull());
  EXPECT_TRUE(Record(DB::DashCate::vDisk, disk).isNull());
  EXPECT_TRUE(fs::exists(DiskFile(disk)));
  EXPECT_TRUE(fs::exists(RepoDir() + "/guests/" + id + ".json"));
}

TEST_F(GuestQuery, UsbDevicesAndAutostartOnReadyRepositories) {
  const std::string a = CreateGuest(0, 0, "auto-a");
  const std::string b = CreateGuest(0, 0, "auto-b");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());

  // USB devices of the host, and a guest's set of them.
  // Hubs, the root hub and interfaces are not listed; a host without a
  // USB bus lists none.
  const UsbDevice key{"1-1", "0781", "5567", "key", "2.00"};
  const UsbDevice disk{"1-2.1", "0bda", "8153", "disk", "3.00"};
  UsbDevice hub{"1-2", "05e3", "0610", "hub", "2.00"};
  // 09 is the USB class code for hubs, and it keeps this device off the list: three are written,
  // two are expected.
  hub.device_class = "09";
  WriteUsbDevices(*c_, 0, {key, hub, disk});
  CallResult r = G("usb_list", Json::Value(Json::objectValue));
  ASSERT_TRUE(r.success()) << r.raw;
  ASSERT_EQ(r.data()["usbs"].size(), 2u) << r.raw;
  EXPECT_EQ(r.data()["usbs"][0]["usb_id"].asString(), key.id()) << r.raw;
  EXPECT_EQ(r.data()["usbs"][1]["usb_id"].asString(), disk.id()) << r.raw;
  EXPECT_EQ(r.data()["usbs"][1]["product_name"].asString(), "disk") << r.raw;
  EXPECT_EQ(r.data()["usbs"][1]["version"].asString(), "3.00") << r.raw;
  Json::Value us = Id(a);
  us["old_usb_ids"].append(key.id());
  us["usb_ids"].append(disk.id());
  r = G("usb_set", us);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(Record(DB::DashCate::Guest, a)["usbs"], us["usb_ids"]);
  us["guest_id"] = b;
  EXPECT_EQ(G("usb_set", us).error_code(), 401);  // held by the other guest
  // An id is made of port, vendor and product. Vendor and product here are those of `key`, but
  // nothing is plugged in at port 1-9, so a match on the model alone is not enough.
  us["usb_ids"][0] = "1-9:0781/5567";
  EXPECT_EQ(G("usb_set", us).error_code(), 401);  // no such device
  RemoveUsbBus(*c_, 0);
  r = G("usb_list", Json::Value(Json::objectValue));
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["usbs"], Json::Value(Json::arrayValue)) << r.raw;
  EXPECT_TRUE(G("cpu_cgroup_rebalance", Json::Value(Json::objectValue)).success());

  // Both guests start with their repository; the second start fails, the
  // answer is still success after both were tried.
  const std::string host0 = c_->host(0).host_id;
  for (const std::string& id : {a, b}) {
    // Autostart goes by the record, so both the autorun flag and the host are written straight
    // into it, without the hostset call PowerOn uses.
    ASSERT_TRUE(EditStoreRecord(*c_, 0, DB::DashCate::Guest, id, [&](Json::Value& o) {
      o[DB::_k::autorun] = 1;
      o[DB::_k::host_id] = host0;
    }));
  }
  Json::Value f;
  // The first instance is created normally and the second gets -2, so one guest starts and one
  // does not.
  f["vgInstCreate"]["after"] = 1;
  f["vgInstCreate"]["result"] = -2;
  Faults(f);
  Json::Value rr;
  rr["repo_list"].append(kRepo);
  r = G("repo_ready", rr);
  ClearFaults();
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_NE(c_->LogContents(0).find("auto start failed"), std::string::npos);
  int running = 0;
  r = G("statusall", Json::Value(Json::objectValue));
  // Which guest is tried first is not assumed, so the running ones are counted instead of naming
  // one.
  for (const std::string& id : {a, b}) running += r.data()[id].asInt() == 1 ? 1 : 0;
  EXPECT_EQ(running, 1) << r.raw;
  // The replies are ignored, because one of the two guests is not running.
  for (const std::string& id : {a, b}) G("poweroff", Id(id));
}

}  // namespace
