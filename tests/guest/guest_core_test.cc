// Guest create, guest tasks, power actions and guest locks of
// "ULVO.QXC.Guest" on a harness host that founded a one-host cluster
// through the API; its repository lies on a loop-mounted btrfs "/volume1".
// Guests are real QEMU processes of the host's own libvirtd.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "guestlib/instance/guest_instance.h"
#include "harness/guest_fixture.h"
#include "harness/harness.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/dashlock.h"
#include "qxc/locks/filelock.h"
#include "qxc/services/libvirt_env.h"
#include "qxc/services/service.h"
#include "talvenor/json_util.h"
#include "testing/btrfs_image.h"

namespace {

using namespace talvenor::test;
namespace DB = UlvoQXC::DB;
namespace fs = std::filesystem;

constexpr const char* kGuest = "ULVO.QXC.Guest";
constexpr const char* kNetwork = "6f1c2f7e-5a3b-4c1d-9e2f-0a1b2c3d4e5f";

// Static helpers that tie the shared harness functions to host 0 and the suite's repository. The
// tests share that host and its store, so they compare record counts before and after instead of
// expecting fixed totals.
class GuestCore : public FoundedHostSuite<GuestCore> {
 public:
  static constexpr bool kClearFaultsAroundEachTest = true;

 protected:
  // Returns the answer unchecked, so a test can expect a refusal code as easily as a success.
  static CallResult G(const std::string& method, const Json::Value& p, int timeout = 120) {
    return c_->Call(0, kGuest, 1, method, p, Auth::kAdmin, timeout);
  }

  static void Faults(const Json::Value& v) { WriteFaults(*c_, 0, v); }
  // The namespace must be spelled out: inside the class the plain name finds this member, which
  // takes no arguments, and hides the harness function. The same holds for RepoDir and Virsh
  // below.
  static void ClearFaults() { talvenor::test::ClearFaults(*c_, 0); }

  // Polls task_status until the task has finished; its last status view.
  static Json::Value WaitTask(const std::string& task_id) {
    return WaitGuestTask(*c_, 0, task_id);
  }

  static Json::Value Nic() { return VNicSpec(kNetwork); }
  static Json::Value Disk(int mib) { return VDiskSpec(mib); }

  // create_start parameters of a general guest.
  static Json::Value GuestParams(const Json::Value& vnics, const Json::Value& vdisks) {
    return GeneralGuestParams("g1", repo_, vnics, vdisks);
  }

  // Runs create_start and waits; the final status view.
  static Json::Value CreateGuest(const Json::Value& params) {
    // create_start only hands back a task id; whether the guest was made shows in the task's final
    // status. A body that fails, as with missing usbs, therefore still passes the success check
    // here and reports its code in the returned view.
    CallResult r = G("create_start", params);
    EXPECT_TRUE(r.success()) << r.raw;
    std::string task = r.data()["task_id"].asString();
    EXPECT_EQ(task.rfind("QXCGuest", 0), 0u) << task;
    return WaitTask(task);
  }

  static Json::Value Record(const DB::DashCate& cate, const std::string& id) {
    return GetRecord(*c_, 0, cate, id);
  }
  static size_t CountRecords(const DB::DashCate& cate) { return CountStoreRecords(*c_, 0, cate); }

  static std::string RepoDir() { return talvenor::test::RepoDir(*c_, 0, repo_); }
  static size_t CountDiskFiles() { return CountQcow2Files(RepoDir()); }

  static std::string Virsh(const std::vector<std::string>& args) {
    return talvenor::test::Virsh(*c_, 0, args);
  }
  // What the host's libvirtd wrote (for failure messages).
  static std::string DaemonLog() { return LibvirtdLog(*c_, 0); }
  static Json::Value Id(const std::string& guest) { return GuestIdParam(guest); }

  // A disk file of a stopped guest is root's alone: 0600, in a folder of
  // root's of 0750 or tighter, and the front's worker account cannot open it.
  static void ExpectRootsAlone(const std::string& file, const std::string& when) {
    // A failed ASSERT leaves this helper but not the test that called it, so the test goes on with
    // its later steps.
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0) << when;
    // The mask 07777 drops the file type and keeps the permission, set-id and sticky bits, so a
    // stray special bit fails the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << when << ": mode " << std::oct << st.st_mode;
    EXPECT_EQ(st.st_uid, 0u) << when;
    const std::string dir = fs::path(file).parent_path().string();
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << when;
    // Tests for bits outside 0750: a folder of 0700 leaves 0 and passes, one of 0755 leaves 0005
    // and fails.
    EXPECT_EQ(st.st_mode & 07777 & ~0750u, 0u) << when << ": folder " << std::oct << st.st_mode;
    EXPECT_EQ(st.st_uid, 0u) << when;
    EXPECT_EQ(OpenAsNobody(*c_, 0, file), 1) << when << ": nobody opened " << file;
  }
};

TEST_F(GuestCore, TaskServiceMethodsRefuseBadInputAndTouchNoOutsideFile) {
  Json::Value empty;
  // An empty task_id and an absent one must be refused alike, but the code depends on the method:
  // 114 from task_status, 402 from task_stop.
  empty["task_id"] = "";
  EXPECT_EQ(G("task_status", empty).error_code(), 114);
  EXPECT_EQ(G("task_status", Json::Value(Json::objectValue)).error_code(), 114);
  Json::Value unknown;
  unknown["task_id"] = "QXCGuest_00000000deadbeef";
  CallResult r = G("task_status", unknown);
  EXPECT_EQ(r.error_code(), 117) << r.raw;
  EXPECT_TRUE(r.body["error"]["errors"].isInt()) << r.raw;
  EXPECT_EQ(G("task_stop", empty).error_code(), 402);
  EXPECT_EQ(G("task_stop", Json::Value(Json::objectValue)).error_code(), 402);
  // Stopping a task that does not exist counts as success, while asking for its status answers
  // 117.
  EXPECT_TRUE(G("task_stop", unknown).success());

  // file_upload takes only a regular file of the upload folder.
  const std::string root = c_->host(0).root;
  std::string outside = root + "/etc/talvenor/precious.txt";
  std::ofstream(outside) << "keep me";
  std::string updir = root + "/var/run/talvenor/upload/req1";
  fs::create_directories(updir);
  fs::create_symlink(outside, updir + "/link");
  std::ofstream(updir + "/upload_0") << "payload";
  // Five refusals: a file outside the folder, a link inside it that leads outside, a path with
  // ".." that would resolve to the genuine upload, an empty path, and a name directly in the
  // upload folder with no request folder between.
  for (const std::string& path :
       {outside, updir + "/link", updir + "/../req1/upload_0", std::string(""),
        root + "/var/run/talvenor/upload/upload_x"}) {
    Json::Value p;
    p["file_tmp"] = path;
    EXPECT_EQ(G("file_upload", p).error_code(), 402) << path;
  }
  // The refused calls must have left everything in place. The link is tested as a link, since
  // exists would follow it to its target. The last check also matters for the next step, which
  // uploads that same file.
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::is_symlink(updir + "/link"));
  EXPECT_TRUE(fs::exists(updir + "/upload_0"));

  Json::Value good;
  good["file_tmp"] = updir + "/upload_0";
  r = G("file_upload", good);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["task_id"].asString().rfind("QXCUpload_", 0), 0u);
  // An accepted upload no longer has its old name, yet one regular file remains in the folder.
  // symlink_status does not follow links; with a following check the leftover link would count as
  // well and the total would be 2.
  EXPECT_FALSE(fs::exists(updir + "/upload_0"));
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(updir))
    files += fs::is_regular_file(e.symlink_status()) ? 1 : 0;
  EXPECT_EQ(files, 1u);
}

TEST_F(GuestCore, CreateStartWithoutUsbsEndsIn402) {
  Json::Value p = GuestParams(Json::Value(Json::arrayValue), Json::Value(Json::arrayValue));
  p.removeMember("usbs");
  // Taken before the request, so the later comparison shows that the refused create left no guest
  // record, whatever earlier tests have created.
  size_t guests = CountRecords(DB::DashCate::Guest);
  Json::Value st = CreateGuest(p);
  EXPECT_TRUE(st["finished"].asBool()) << st;
  EXPECT_EQ(st["error"]["code"].asInt(), 402) << st;
  EXPECT_EQ(CountRecords(DB::DashCate::Guest), guests);
  // The body published "Start" 0 of 7 before it checked anything.
  EXPECT_NE(c_->LogContents(0).find("Bad parameters"), std::string::npos);
}

TEST_F(GuestCore, CreatesAGeneralGuestWithItsDiskFileAndVNic) {
  Json::Value vnics(Json::arrayValue);
  vnics.append(Nic());
  Json::Value vdisks(Json::arrayValue);
  vdisks.append(Disk(1024));
  Json::Value st = CreateGuest(GuestParams(vnics, vdisks));
  ASSERT_TRUE(st["success"].asBool()) << st;
  const Json::Value& d = st["data"];
  EXPECT_EQ(d["step_desc"].asString(), "Finishing");
  EXPECT_EQ(d["steps_total"].asInt(), 7);
  EXPECT_EQ(d["steps_current"].asInt(), 7);
  EXPECT_EQ(d["vnics"].size(), 1u);
  ASSERT_EQ(d["vdisks"].size(), 1u);
  std::string id = d["guest_id"].asString();

  Json::Value rec = Record(DB::DashCate::Guest, id);
  EXPECT_EQ(rec["video_card"].asString(), "cirrus");
  EXPECT_EQ(rec["cpu_weight"].asInt(), 256);
  EXPECT_EQ(rec["kb_layout"].asString(), "Default");
  EXPECT_EQ(rec["usb_version"].asInt(), 2);
  EXPECT_EQ(rec["boot_from"].asString(), "disk");
  EXPECT_TRUE(rec["hyperv_enlighten"].asBool());
  Json::Value iso(Json::arrayValue);
  iso.append("unmounted");
  iso.append("unmounted");
  EXPECT_EQ(rec["iso_images"], iso);
  // A fresh guest is recorded as off, and creating_host must be absent from the record once the
  // task has finished.
  EXPECT_EQ(rec["state"].asInt(), 0);
  EXPECT_FALSE(rec.isMember("creating_host"));

  Json::Value nic = Record(DB::DashCate::vNic, d["vnics"][0].asString());
  // Six pairs of hex digits and five separators make 12 + 5 = 17 characters.
  EXPECT_EQ(nic["mac_address"].asString().size(), 17u) << nic;
  std::string file = RepoDir() + "/" + d["vdisks"][0].asString() + ".qcow2";
  std::string info;
  ASSERT_EQ(c_->ExecIn(0, {"/usr/bin/qemu-img", "info", "--output=json", file}, &info), 0) << info;
  Json::Value parsed;
  // Parsing starts at the first brace, so anything printed ahead of the JSON is skipped.
  ASSERT_TRUE(talvenor::JsonParse(info.substr(info.find('{')), &parsed)) << info;
  // 1024 MiB times 1048576 bytes is 1073741824.
  EXPECT_EQ(parsed["virtual-size"].asUInt64(), 1073741824ull);
  EXPECT_TRUE(fs::exists(RepoDir() + "/guests/" + id + ".json"));

  // A guest without vNICs, and a disk of 4096 MiB (4 GiB in 64 bits).
  Json::Value big(Json::arrayValue);
  big.append(Disk(4096));
  st = CreateGuest(GuestParams(Json::Value(Json::arrayValue), big));
  ASSERT_TRUE(st["success"].asBool()) << st;
  EXPECT_EQ(st["data"]["vnics"].size(), 0u);
  Json::Value disk = Record(DB::DashCate::vDisk, st["data"]["vdisks"][0].asString());
  // 4096 times 1048576 is 4294967296, exactly 2 to the 32nd. Arithmetic in 32 bits would wrap to
  // 0, so this size shows that the product is formed in 64 bits.
  EXPECT_EQ(disk["size"].asUInt64(), 4294967296ull) << disk;
}

TEST_F(GuestCore, AFailedDataDiskRollsEverythingBack) {
  Json::Value vnics(Json::arrayValue);
  vnics.append(Nic());
  Json::Value vdisks(Json::arrayValue);
  for (int i = 0; i < 4; ++i) vdisks.append(Disk(64));
  struct Case {
    int result;
    int code;
  } cases[] = {{-2, 410}, {-1, 904}};
  for (const Case& k : cases) {
    // The four counts are taken afresh for each case and compared after the failure, so they cover
    // the guest, its disks and vNICs in the store as well as the qcow2 files in the repository
    // folder.
    size_t guests = CountRecords(DB::DashCate::Guest);
    size_t disks = CountRecords(DB::DashCate::vDisk);
    size_t nics = CountRecords(DB::DashCate::vNic);
    size_t files = CountDiskFiles();
    Json::Value f;
    f["vDiskCreate"]["after"] = 2;
    f["vDiskCreate"]["result"] = k.result;
    Faults(f);
    Json::Value st = CreateGuest(GuestParams(vnics, vdisks));
    EXPECT_EQ(st["error"]["code"].asInt(), k.code) << st;
    EXPECT_EQ(CountRecords(DB::DashCate::Guest), guests);
    EXPECT_EQ(CountRecords(DB::DashCate::vDisk), disks);
    EXPECT_EQ(CountRecords(DB::DashCate::vNic), nics);
    EXPECT_EQ(CountDiskFiles(), files);
    // The switch may be cleared only here, after CreateGuest has waited for the task: the disks
    // are made while the task runs, not within the create_start call.
    ClearFaults();
  }
}

// One guest is led through its states in order: no host, host set, running, asked to shut down,
// powered off. The expected codes depend on the state left by the step before, so steps cannot be
// moved freely.
TEST_F(GuestCore, PowerActionsOnARealGuest) {
  Json::Value vnics(Json::arrayValue);
  vnics.append(Nic());
  Json::Value vdisks(Json::arrayValue);
  vdisks.append(Disk(64));
  Json::Value st = CreateGuest(GuestParams(vnics, vdisks));
  ASSERT_TRUE(st["success"].asBool()) << st;
  const std::string id = st["data"]["guest_id"].asString();
  const std::string disk = DiskFile(*c_, 0, repo_, st["data"]["vdisks"][0].asString());
  ExpectRootsAlone(disk, "after create");
  // As a disk made before disk files were born 0600, in an open folder:
  // power-on narrows it as it hands it over.
  ASSERT_EQ(chmod(disk.c_str(), 0644), 0);
  ASSERT_EQ(chmod(RepoDir().c_str(), 0755), 0);

  // Must come before hostset, as 918 is the answer for a guest that has no host yet.
  CallResult r = G("poweron", Id(id));
  EXPECT_EQ(r.error_code(), 918) << r.raw;
  EXPECT_NE(c_->LogContents(0).find("Guest [" + id + "] not set host yet"), std::string::npos);

  Json::Value hs = Id(id);
  // One bad id at a time: first a bad host with a good guest, then a bad guest with a good host,
  // so each check is shown to refuse alone. Only the last pair is valid.
  hs["host_id"] = "abc";
  EXPECT_EQ(G("hostset", hs).error_code(), 402);
  hs["guest_id"] = "not-a-uuid";
  hs["host_id"] = host_id_;
  EXPECT_EQ(G("hostset", hs).error_code(), 402);
  hs["guest_id"] = id;
  ASSERT_TRUE(G("hostset", hs).success());

  // Checks and instance failures through the failure switch.
  Json::Value f;
  // The check itself returns 0, that is, it ran; the codes it lists in out are what make the
  // power-on refuse with 928.
  f["vgCheckResource"]["result"] = 0;
  f["vgCheckResource"]["out"].append(302);
  f["vgCheckResource"]["out"].append(301);
  Faults(f);
  EXPECT_EQ(G("poweron", Id(id)).error_code(), 928);
  // Starting from an empty value drops the resource fault. Left in, it would refuse the power-on
  // again with 928 before the instance failure, expected as 903, could be reached.
  f = Json::Value();
  f["vgInstCreate"]["result"] = -4;
  Faults(f);
  EXPECT_EQ(G("poweron", Id(id)).error_code(), 903);
  ClearFaults();

  r = G("poweron", Id(id));
  ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(0) << DaemonLog() << c_->ServiceOutput(0);
  EXPECT_NE(Virsh({"domstate", id}).find("running"), std::string::npos);
  // Kept for the end of the test, where the process itself must be gone and not just reported as
  // off.
  int pid = GuestPid(*c_, 0, id);
  EXPECT_GT(pid, 0);
  {
    struct stat run;
    ASSERT_EQ(stat(disk.c_str(), &run), 0);
    // While the guest runs only the group and other bits are tested, not the owner or the exact
    // mode, because power-on has handed the file over. It was 0644 in a 0755 folder just before,
    // so this shows the narrowing.
    EXPECT_EQ(run.st_mode & 077, 0u) << "running: mode " << std::oct << run.st_mode;
    EXPECT_EQ(OpenAsNobody(*c_, 0, disk), 1) << "running";
  }
  // 910 is the answer for a guest that is already running: it can neither be started again nor
  // given a host.
  EXPECT_EQ(G("poweron", Id(id)).error_code(), 910);
  EXPECT_EQ(G("hostset", hs).error_code(), 910);

  r = G("reset", Id(id));
  EXPECT_TRUE(r.success()) << r.raw;
  EXPECT_NE(c_->LogContents(0).find("Guest [" + id + "] reset done"), std::string::npos);

  // A refused shutdown: 915, reason back to 0.
  f = Json::Value();
  f["vgInstShutdown"]["result"] = -2;
  Faults(f);
  EXPECT_EQ(G("shutdown", Id(id)).error_code(), 915);
  EXPECT_EQ(Record(DB::DashCate::Guest, id)["shutdownreasonvalue"].asInt(), 0);
  ClearFaults();

  // Shutdown without a reason records 2 and asks the guest by ACPI.
  r = G("shutdown", Id(id));
  EXPECT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(Record(DB::DashCate::Guest, id)["shutdownreasonvalue"].asInt(), 2);

  // Minority: file lock 12 held elsewhere on the host refuses reboot.
  pid_t holder = c_->SpawnIn(0, [&] {
    // The child takes the lock in its own process and keeps it while it sleeps; the parent's
    // one-second pause gives it time to get there. The 30 seconds merely outlast the reboot call,
    // since the child is killed right after it.
    if (UlvoQXC::QXCFileLock(12, id, 5) != 0) return 1;
    sleep(30);
    return 0;
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  f = Json::Value();
  f["QXCHostIsMinor"]["result"] = 1;
  Faults(f);
  EXPECT_EQ(G("reboot", Id(id)).error_code(), 403);
  ClearFaults();
  kill(holder, SIGKILL);
  c_->WaitChild(holder);

  // This success needs a guest that is still running: the earlier shutdown only asked, and this
  // guest has no system to act on the request.
  r = G("poweroff", Id(id));
  EXPECT_TRUE(r.success()) << r.raw;
  EXPECT_NE(Virsh({"domstate", id}).find("shut off"), std::string::npos);
  // Signal 0 sends nothing and only tests whether the process exists. The loop allows up to 50
  // times 100 ms, 5 seconds, because the process may outlive the report that it is off.
  for (int i = 0; i < 50 && kill(pid, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(kill(pid, 0), 0) << "the QEMU process is gone";
  ExpectRootsAlone(disk, "after power-off");
  // Once off, both power-off and reset answer 911, the counterpart of the 910 for a running guest.
  EXPECT_EQ(G("poweroff", Id(id)).error_code(), 911);
  EXPECT_EQ(G("reset", Id(id)).error_code(), 911);

  // No instance: state_reset frees and resets.
  EXPECT_TRUE(G("state_reset", Id(id)).success());
  EXPECT_EQ(G("state_reset", Id("abc")).error_code(), 402);
  EXPECT_EQ(G("poweroff", Id("../x")).error_code(), 402);
}

// An initramfs holding /init, read from `init_path`, and the kernel's ACPI
// button driver as /button.ko when `button` names one.
bool WriteInitramfs(const std::string& init_path, const std::string& button,
                    const std::string& out) {
  // An unreadable or empty init fails the call, as the guest could not start without it. An
  // unreadable button module is just left out of the archive.
  std::vector<std::pair<std::string, std::string>> files = {{"init", ReadFile(init_path)}};
  if (files[0].second.empty()) return false;
  std::string module = button.empty() ? "" : ReadFile(button);
  if (!module.empty()) files.push_back({"button.ko", std::move(module)});
  std::ofstream(out, std::ios::binary) << Cpio(files);
  return true;
}

TEST_F(GuestCore, ShutdownAsksTheGuestByAcpiAndItPowersOff) {
  std::string kernel = PackagedKernel();
  ASSERT_FALSE(kernel.empty()) << "no packaged kernel in /boot (scripts/install-deps.sh)";
  const std::string boot = c_->host(0).root + "/volume1/boot";
  fs::create_directories(boot);
  fs::copy_file(GuestKernel(), boot + "/vmlinuz", fs::copy_options::overwrite_existing);
  // Cuts the prefix off the file name, so "vmlinuz-X" yields "X", which names the folder where
  // that kernel's modules lie. If no module file is there, an empty name is passed and the archive
  // holds init alone.
  std::string version = fs::path(kernel).filename().string().substr(strlen("vmlinuz-"));
  std::string button = "/lib/modules/" + version + "/kernel/drivers/acpi/button.ko";
  ASSERT_TRUE(WriteInitramfs(GUEST_TEST_INIT, fs::exists(button) ? button : "",
                             boot + "/initrd.cpio"));

  Json::Value st = CreateGuest(GuestParams(Json::Value(Json::arrayValue),
                                           Json::Value(Json::arrayValue)));
  ASSERT_TRUE(st["success"].asBool()) << st;
  const std::string id = st["data"]["guest_id"].asString();
  // The tiny guest boots the kernel directly.
  ASSERT_TRUE(EditStoreRecord(*c_, 0, DB::DashCate::Guest, id, [](Json::Value& o) {
    o["boot_kernel"] = "/volume1/boot/vmlinuz";
    o["boot_initrd"] = "/volume1/boot/initrd.cpio";
  }));
  Json::Value hs = Id(id);
  hs["host_id"] = host_id_;
  ASSERT_TRUE(G("hostset", hs).success());
  CallResult r = G("poweron", Id(id));
  ASSERT_TRUE(r.success()) << r.raw << DaemonLog();
  const int pid = GuestPid(*c_, 0, id);
  ASSERT_GT(pid, 0);

  // The guest honours the request once its init waits for the button:
  // ask again until it has gone (an emulated boot takes a while).
  bool off = false;
  // At most 30 requests, each followed by up to 20 polls 250 ms apart, so about 5 seconds per
  // round and 150 in all besides the calls themselves. A request sent before the guest listens is
  // lost, hence the repeats.
  for (int i = 0; i < 30 && !off; ++i) {
    r = G("shutdown", Id(id));
    if (!r.success()) {
      EXPECT_EQ(r.error_code(), 911) << r.raw;  // it went off meanwhile
      off = true;
      break;
    }
    EXPECT_EQ(Record(DB::DashCate::Guest, id)["shutdownreasonvalue"].asInt(), 2);
    for (int k = 0; k < 20 && !off; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      off = Virsh({"domstate", id}).find("shut off") != std::string::npos;
    }
  }
  ASSERT_TRUE(off) << Virsh({"domstate", id});
  for (int i = 0; i < 50 && kill(pid, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(kill(pid, 0), 0) << "the QEMU process is gone";
  // No power-off was ever sent, so the 911 and the state 0 show that the guest's own exit reached
  // the record.
  EXPECT_EQ(G("poweroff", Id(id)).error_code(), 911);
  EXPECT_EQ(Record(DB::DashCate::Guest, id)["state"].asInt(), 0);
}

TEST_F(GuestCore, GuestLockExcludesOtherHoldersAndSharesWithShared) {
  // Two guests: one held shared, one held exclusive by another process.
  // The power-on of the exclusively held one waits out its whole lock
  // wait; the shared one is tried meanwhile.
  std::string ids[2];
  for (std::string& id : ids) {
    Json::Value st = CreateGuest(GuestParams(Json::Value(Json::arrayValue),
                                             Json::Value(Json::arrayValue)));
    ASSERT_TRUE(st["success"].asBool()) << st;
    id = st["data"]["guest_id"].asString();
  }
  const std::string& shared_id = ids[0];
  const std::string& id = ids[1];

  // A holder that says on `ready` (one byte) once it has the lock.
  auto hold = [&](const std::string& guest, bool exclusive) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return pid_t{-1};
    const pid_t pid = c_->SpawnIn(0, [guest, exclusive, fds] {
      close(fds[0]);
      DB::DashLockTable t(DB::Dashboard(DB::DashCate::Guest, guest), DB::DASHBOARD_LOCK_TYPE);
      DB::DashLock lock;
      // Lock takes the shared table second and the exclusive one third; the place not wanted gets
      // none.
      int rc = exclusive ? lock.Lock(10, DB::DashLockTable::none, t)
                         : lock.Lock(10, t, DB::DashLockTable::none);
      if (rc != 0) return 1;
      if (write(fds[1], "L", 1) != 1) return 2;
      // Must outlast the other call's lock wait of about 60 seconds, or the lock would come free
      // and the power-on would not be refused.
      sleep(90);
      return 0;
    });
    // The parent has to close its write end before reading. Otherwise a child that exits without
    // the lock would never cause end of file, and the read would block for good.
    close(fds[1]);
    char b = 0;
    const bool locked = pid > 0 && read(fds[0], &b, 1) == 1;
    close(fds[0]);
    return locked ? pid : pid_t{-1};
  };
  const pid_t shared = hold(shared_id, false);
  ASSERT_GT(shared, 0);
  const pid_t excl = hold(id, true);
  ASSERT_GT(excl, 0);

  CallResult r;
  std::chrono::steady_clock::duration waited{};
  // The thread writes r and waited, so the test must not read them before the join; the calls made
  // meanwhile use their own results.
  std::thread power_on([&] {
    // No host child is forked while this call runs beside the test.
    NoForkNow quiet;
    auto start = std::chrono::steady_clock::now();
    r = G("poweron", Id(id), 120);
    waited = std::chrono::steady_clock::now() - start;
  });

  // Another holder keeps the guest shared: resprepare runs beside it.
  CallResult prepared = G("resprepare", Id(shared_id));
  EXPECT_TRUE(prepared.success()) << prepared.raw;
  EXPECT_TRUE(G("resdestroy", Id(shared_id)).success());

  power_on.join();
  EXPECT_EQ(r.error_code(), 403) << r.raw;
  EXPECT_TRUE(r.body["error"]["errors"].isNull()) << r.raw;
  // The lower bound shows that the 403 came after the full wait, not at once; a second of slack is
  // allowed below the minute.
  EXPECT_GE(waited, std::chrono::seconds(59));
  EXPECT_NE(c_->LogContents(0).find("Failed to lock guest [" + id + "]"), std::string::npos);
  // Both holders would otherwise sleep on for the rest of their 90 seconds; waiting for them also
  // reaps the processes.
  for (pid_t pid : {shared, excl}) {
    kill(pid, SIGKILL);
    c_->WaitChild(pid);
  }
}

}  // namespace
