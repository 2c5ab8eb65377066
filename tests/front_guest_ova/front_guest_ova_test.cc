// The front's OVA import and export and its memory checks on three harness
// hosts A, B, C (real etcd, apihost, HTTP between the hosts). A and B hold a
// loop-mounted btrfs "/volume1" each with repositories R_A and R_B; A's
// volume holds the shared folder "share". OVAs are made by GNU tar from an
// OVF text and a stream-optimised VMDK made by qemu-img. Users "adv"
// (advanced) and "joe" log in on A besides "admin".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness/front_fixture.h"
#include "harness/guest_fixture.h"
#include "harness/harness.h"
#include "qxc/store/dashboard.h"
#include "qxc/resources/reservation.h"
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

constexpr const char* kGuestApi = "ULVO.Talvenor.Guest";
constexpr const char* kActionApi = "ULVO.Talvenor.Guest.Action";
constexpr const char* kPassword = talvenor::test::kUserPassword;
constexpr const char* kRepoA = "5e1f3a74-9f6d-4b2a-8c8e-3d4f5a6b7c8d";
constexpr const char* kRepoB = "6f2a4b85-0a7e-4c3b-9d9f-4e5a6b7c8d9e";
// Indexes taken by c_->host() and the harness helpers. SetUpTestSuite gives a volume and a
// repository to A and B, so C can be stopped in CheckAvailabilityCombinesTheHosts without taking a
// disk away.
constexpr int A = 0, B = 1, C = 2;

// An OVF descriptor of one 64 MiB disk "disk1.vmdk", 2 CPUs, 512 MiB.
std::string OvfText(const std::string& name, const std::string& href = "disk1.vmdk") {
  // The literal is cut where `href` and `name` go in and neither is XML-escaped, so pass text
  // without `&`, `<` or quotes. The capacity is 64 units of 2^20 bytes, or 67108864 bytes, which
  // ReadOvfStagesAnUploadedOva expects back. ResourceType 3 is the processor item, 4 the memory
  // and 10 the network card.
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<Envelope xmlns="http://schemas.dmtf.org/ovf/envelope/1"
  xmlns:ovf="http://schemas.dmtf.org/ovf/envelope/1"
  xmlns:rasd="http://schemas.dmtf.org/wbem/wscim/1/cim-schema/2/CIM_ResourceAllocationSettingData">
 <References><File ovf:id="file1" ovf:href=")" +
         href + R"("/></References>
 <DiskSection><Info>Disks</Info>
  <Disk ovf:diskId="vmdisk1" ovf:fileRef="file1" ovf:capacity="64"
        ovf:capacityAllocationUnits="byte * 2^20"/>
 </DiskSection>
 <VirtualSystem ovf:id=")" +
         name + R"("><Info>A guest</Info><Name>)" + name + R"(</Name>
  <VirtualHardwareSection><Info>Hardware</Info>
   <Item><rasd:ElementName>2 virtual CPUs</rasd:ElementName><rasd:InstanceID>1</rasd:InstanceID>
    <rasd:ResourceType>3</rasd:ResourceType><rasd:VirtualQuantity>2</rasd:VirtualQuantity></Item>
   <Item><rasd:AllocationUnits>byte * 2^20</rasd:AllocationUnits>
    <rasd:ElementName>512 MB</rasd:ElementName><rasd:InstanceID>2</rasd:InstanceID>
    <rasd:ResourceType>4</rasd:ResourceType><rasd:VirtualQuantity>512</rasd:VirtualQuantity></Item>
   <Item><rasd:Connection>VM Network</rasd:Connection><rasd:ElementName>eth0</rasd:ElementName>
    <rasd:InstanceID>3</rasd:InstanceID><rasd:ResourceType>10</rasd:ResourceType></Item>
  </VirtualHardwareSection>
 </VirtualSystem>
</Envelope>
)";
}

std::string ReadAll(const std::string& path) {
  // A missing file yields "" and no error, because the iterators of a failed stream compare equal
  // at once. A test that compares two readings therefore has to make sure first that the file had
  // content.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Regular files below `dir` (recursively; none when it is missing).
std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms keep a missing or vanishing folder from throwing. The walk ends at the
  // first error and returns what it has found so far. Paths come in the folder's own order and are
  // not sorted.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(it->path().string());
  }
  return out;
}

// One cluster, its volumes, logins and log serve the whole suite, so guests, share files and log
// lines of one test are still there in the next. That is why the tests use guest and folder names
// of their own and compare file lists with a copy taken beforehand instead of expecting none.
class FrontGuestOva : public talvenor::test::GuestHostsSuite<FrontGuestOva> {
 public:
  static constexpr int kLibvirtdHosts = 3;
  // Tests such as CheckImportFollowsTheLimit end with their faults still written, so the tests
  // after them depend on this setting.
  static constexpr bool kClearFaultsAroundEachTest = true;

 protected:
  static void SetUpTestSuite() {
    ClusterOptions o = talvenor::test::FrontOptions(3, 4);
    o.ipc_namespace = true;
    // Under --gtest_repeat the set-up runs again in the same process. Sessions of the former
    // cluster would still be in this static map, and Sid() would hand them out because they are
    // not empty.
    sids_.clear();
    if (!Start(o) || !talvenor::test::SwitchHostsOn(*c_, &error_)) return;
    const char* repos[2] = {kRepoA, kRepoB};
    for (int i : {A, B}) {
      std::string err;
      // The size is 1 GiB (1024 << 20 bytes). release() passes ownership from the returned pointer
      // to the raw pointer in volumes_; otherwise the image would be destroyed at the end of this
      // statement, while the tests still need the volume.
      volumes_[i] = talvenor::testing::BtrfsImage::Create(c_->host(i).root + "/volume1",
                                                         1024ull << 20, &err)
                        .release();
      if (!volumes_[i]) return Fail("btrfs: " + err);
      Json::Value repo = talvenor::test::RepoRecord(repos[i], c_->host(i).host_id, "/volume1",
                                                    i == A ? "repo-a" : "repo-b");
      // Both records go in through A, as Put does, although the second one names B's host: the
      // repository records belong to the cluster's store and not to one host.
      if (!Put(DB::DashCate::Repository, repos[i], K::object, repo))
        return Fail("repository record");
    }
    const std::string root = c_->host(A).root;
    if (!talvenor::test::AddUsers(*c_, A, {"adv", "joe"}, kPassword, &error_)) return;
    talvenor::test::WriteAdvancedUser(*c_, A, "adv");
    // Their accounts on the host: a user's files are opened with her ids.
    std::ofstream(root + "/etc/passwd", std::ios::app) << "adv:x:1030:100::/home/adv:/bin/sh\n"
                                                       << "joe:x:1031:100::/home/joe:/bin/sh\n";
    // "share" on A: adv reads and writes, joe nothing.
    fs::create_directories(Share());
    // The mode bits let everyone in, and chmod is not cut down by the umask as create_directories
    // is. A refusal of joe thus comes from the rights in shares.json and not from the file system.
    chmod(Share().c_str(), 0777);
    WriteRootFile(root + "/etc/talvenor/shares.json",
                  R"({"share": {"read": ["adv"], "write": ["adv"]}})");
    work_ = root + "/ova-work";
    fs::create_directories(work_);
    // Made once, after work_ exists, because each "@disk" member of MakeOva is a copy of this
    // file.
    if (!MakeDisk(work_ + "/disk1.vmdk")) return Fail("qemu-img");
  }
  static void WriteRootFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the text is
    // complete before the mode is narrowed to 0600.
    std::ofstream(path) << text;
    chmod(path.c_str(), 0600);
  }
  static std::string Share() { return c_->host(A).root + "/volume1/share"; }

  static bool Put(const DB::DashCate& cate, const std::string& key, const std::string& part,
                  const Json::Value& v) {
    return talvenor::test::PutRecord(*c_, A, cate, key, part, v);
  }

  static void Faults(int i, const Json::Value& v) { talvenor::test::WriteFaults(*c_, i, v); }
  static void ClearFaults() { talvenor::test::ClearAllFaults(*c_); }

  // A 64 MiB stream-optimised VMDK whose first MiB holds `pattern`.
  static bool MakeDisk(const std::string& path, const std::string& pattern = "0x5a") {
    // The disk is built as a raw file, marked and then converted, since a stream-optimised VMDK is
    // meant to be written once from start to end. The pattern lets a test tell later which disk an
    // import really read: 0x5a is the usual one, 0x77 the one that must not turn up.
    const std::string raw = path + ".raw";
    std::string out;
    if (c_->ExecIn(A, {"/usr/bin/qemu-img", "create", "-f", "raw", raw, "64M"}, &out) != 0)
      return false;
    if (c_->ExecIn(A, {"/usr/bin/qemu-io", "-f", "raw", "-c", "write -P " + pattern + " 0 1M", raw}, &out) !=
        0)
      return false;
    // The result is kept until the raw file has been removed, so a failed conversion does not
    // leave the raw file behind either.
    int rc = c_->ExecIn(A, {"/usr/bin/qemu-img", "convert", "-f", "raw", "-O", "vmdk", "-o",
                            "subformat=streamOptimized", raw, path},
                        &out);
    fs::remove(raw);
    return rc == 0;
  }

  // An OVA at `path` made by GNU tar from the files of `members` (name ->
  // content; "@disk" takes the prepared VMDK, "@file:<path>" that file;
  // "->target" makes a link).
  static void MakeOva(const std::string& path,
                      const std::vector<std::pair<std::string, std::string>>& members) {
    // A fresh numbered folder per archive keeps equal member names such as "vm.ovf" of two OVAs
    // apart; copy_file would fail on a file that exists. Tar stores the members in the order of
    // `members`, so list the descriptor first for a normal OVA.
    const std::string dir = work_ + "/m" + std::to_string(++seq_);
    fs::create_directories(dir);
    std::vector<std::string> argv = {"/bin/tar", "cf", path, "-C", dir};
    for (const auto& [name, content] : members) {
      const std::string p = dir + "/" + name;
      // A member name may hold a folder, as "sub/x.ovf" does, and the folder must exist before the
      // file is made.
      fs::create_directories(fs::path(p).parent_path());
      // The markers are tried before plain text, so a member whose real content is "@disk" or
      // starts with "@file:" or "->" cannot be made here. The 6 and 2 cut off below are the
      // lengths of the two prefixes.
      if (content == "@disk")
        fs::copy_file(work_ + "/disk1.vmdk", p);
      else if (content.rfind("@file:", 0) == 0)
        fs::copy_file(content.substr(6), p);
      else if (content.rfind("->", 0) == 0)
        fs::create_symlink(content.substr(2), p);
      else
        std::ofstream(p, std::ios::binary) << content;
      argv.push_back(name);
    }
    std::string out;
    // ASSERT needs a void function and leaves just MakeOva. The test is marked as failed but its
    // caller goes on, and may then report a missing archive as well.
    ASSERT_EQ(c_->ExecIn(A, argv, &out), 0) << out;
  }
  static std::string VmOva() {
    // The counter moves here and once more in MakeOva: from 4, the archive is "vm5.ova" and its
    // members lie in "m6".
    const std::string path = work_ + "/vm" + std::to_string(++seq_) + ".ova";
    MakeOva(path, {{"vm.ovf", OvfText("vm")}, {"disk1.vmdk", "@disk"}});
    return path;
  }

  static std::string Url() { return talvenor::test::EntryUrl(*c_, A); }

  // The session of `user` on A ("admin" too logs in here; "" while its
  // login fails).
  static std::string Sid(const std::string& user) {
    // The reference into the map is what caches the login. A filled entry is reused by later
    // tests, while an empty one makes the next call log in again.
    std::string& sid = sids_[user];
    if (sid.empty())
      sid = talvenor::test::Login(*c_, A, user,
                                  user == "admin" ? c_->admin_password() : kPassword)
                .data()["sid"]
                .asString();
    return sid;
  }

  // A call on A as `user`.
  static CallResult As(const std::string& user, const std::string& api, const std::string& method,
                       const Json::Value& params, int version = 1) {
    return talvenor::test::CallWithSid(*c_, A, Sid(user), api, version, method, params);
  }

  // read_ovf of A as a multipart upload of `file` with the text `fields`.
  static CallResult UploadReadOvf(const std::string& user, const std::string& file,
                                  std::map<std::string, std::string> fields = {}) {
    // emplace leaves a key that is already there alone, so the caller's `fields` win over these
    // defaults. ReadOvfTakesOnlyItsOwnUpload uses `fields` to slip in a "file_tmp" beside the real
    // upload.
    fields.emplace("api", kGuestApi);
    fields.emplace("version", "1");
    fields.emplace("method", "read_ovf");
    fields.emplace("get_ova_by", "upload");
    const std::string b = "----front-ova-test-boundary";
    std::string body;
    for (const auto& [k, v] : fields)
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v +
              "\r\n";
    // The file part comes after the text fields and closes the body: each part opens with "--"
    // plus the boundary, and the end has a further "--" after it. The archive is put in as raw
    // bytes, NULs included, so the whole OVA is held in memory and must not contain the boundary
    // text.
    body += "--" + b +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"vm.ova\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" +
            ReadAll(file) + "\r\n--" + b + "--\r\n";
    return c_->Http(A, Url(), &body,
                    {"Content-Type: multipart/form-data; boundary=" + b,
                     "X-Talvenor-Sid: " + Sid(user)},
                    120);
  }

  // Follows a task of A as `user` to its end: {"views": every distinct
  // view, "last": the final view}.
  static Json::Value Follow(const std::string& user, const std::string& task_id,
                            const std::function<void(const Json::Value&)>& on_view = nullptr) {
    // The status is asked with the user's own session and not as admin, so `on_view` and the
    // collected views hold what that user is shown. A callback runs while the task is still going,
    // which the swap and stop tests need.
    return talvenor::test::FollowTask(
        [&](const Json::Value& p) { return As(user, "ULVO.API.Task", "status", p); }, task_id,
        3000, on_view);
  }

  static Json::Value LogLines() { return talvenor::test::ClusterLogLines(*c_, A); }
  static int CountLogged(const std::string& text) {
    int n = 0;
    // The text must match in full, and the log holds the lines of earlier tests too. A count of 1
    // therefore means something just when the text names a guest that no other test uses.
    for (const auto& l : LogLines()) n += l["text"].asString() == text;
    return n;
  }

  // Upload-id records of host i.
  static std::vector<std::string> UploadIds(int i) {
    return FilesBelow(c_->host(i).root + "/var/lib/talvenor/qxc/uploads");
  }
  static std::string StagedPath(const std::string& id) {
    Json::Value rec;
    // This looks at A's records alone. `rec` starts as null, whose "path" reads as "", so the
    // tests take an empty result to mean that the id has been forgotten. Read the path before an
    // import or refusal that drops the record.
    talvenor::JsonFromFile(c_->host(A).root + "/var/lib/talvenor/qxc/uploads/" + id + ".json",
                           &rec);
    return rec["path"].asString();
  }

  static Json::Value ImportParams(const std::string& name, const std::string& ova_id,
                                  const std::string& by, const std::string& repo = kRepoB) {
    // The lists "vdisks" and "vdisk_struct" get one entry each for the single disk of these OVAs,
    // and tests spoil entry [0] to provoke a refusal. CPU and memory differ from the descriptor's
    // 2 and 512. With the default repository an OVA staged on A has to travel to B.
    Json::Value p;
    p["name"] = name;
    p["vcpu_num"] = 1;
    p["vram_size"] = 256;
    p["cpu_passthru"] = false;
    p["repo_id"] = repo;
    p["vnics"] = Json::arrayValue;
    Json::Value d;
    d["vdisk_mode"] = 1;
    d["vdisk_size"] = 1;
    d["unmap"] = false;
    p["vdisks"].append(d);
    Json::Value f;
    f["file_name"] = "disk1.vmdk";
    p["vdisk_struct"].append(f);
    p["guest_privilege"] = Json::arrayValue;
    p["is_general_vm"] = true;
    p["ova_path_task_id"] = ova_id;
    p["get_ova_by"] = by;
    return p;
  }

  // Uploads a fresh vm OVA through read_ovf; its OVA task id.
  static std::string StageUpload(const std::string& user = "admin") {
    CallResult r = UploadReadOvf(user, VmOva());
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. After a
    // failed upload the id is "" and the caller's next check fails too.
    EXPECT_TRUE(r.success()) << r.raw;
    return r.data()["ova_path_task_id"].asString();
  }

  // A guest named `name` on R_B with one 128 MiB disk holding `fill_mib`.
  static std::string MakeGuest(const std::string& name, int fill_mib) {
    Json::Value d;
    d["vdisk_size"] = 128;
    d["vdisk_mode"] = 1;
    d["unmap"] = true;
    Json::Value disks(Json::arrayValue);
    disks.append(d);
    Json::Value p = talvenor::test::GeneralGuestParams(name, kRepoB, Json::Value(Json::arrayValue),
                                                       disks);
    CallResult r = c_->Call(B, "ULVO.QXC.Guest", 1, "create_start", p, Auth::kAdmin, 120);
    EXPECT_TRUE(r.success()) << r.raw;
    Json::Value q;
    q["task_id"] = r.data()["task_id"];
    Json::Value st;
    // 600 rounds with 100 ms of sleep wait at least a minute. When the time runs out, `st` holds
    // the last unfinished view and the success check below reports it.
    for (int i = 0; i < 600; ++i) {
      CallResult s = c_->Call(B, "ULVO.API.Task", 1, "status", q, Auth::kAdmin);
      st = s.data();
      if (st["finished"].asBool()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(st["success"].asBool()) << st;
    const std::string disk = st["data"]["vdisks"][0].asString();
    if (fill_mib > 0) {
      std::string out;
      // The data is written straight into the image file on B, past the guest. No format is given,
      // so qemu-io detects qcow2 and counts offsets on the virtual disk. `fill_mib` therefore has
      // to stay within the disk's 128 MiB; the tests use 0, 4, 32 and 120.
      std::string file = c_->host(B).root + "/volume1/@talvenor/" + kRepoB + "/" + disk + ".qcow2";
      EXPECT_EQ(c_->ExecIn(B, {"/usr/bin/qemu-io", "-c",
                               "write -P 0x33 0 " + std::to_string(fill_mib) + "M", file},
                           &out),
                0)
          << out;
    }
    return st["data"]["guest_id"].asString();
  }
  static Json::Value ExportAndFollow(const std::string& user, const std::string& guest,
                                     const std::string& target,
                                     const std::function<void(const Json::Value&)>& on_view =
                                         nullptr) {
    Json::Value p;
    p["guest_id"] = guest;
    p["target_ova_path"] = target;
    CallResult r = As(user, kActionApi, "export", p);
    // A call that is refused outright returns its answer body, which lacks the "last" that Follow
    // adds. ExportRefusals reads its codes from "last", so it passes just when the refusal comes
    // through the task.
    if (!r.success()) return r.body;
    Json::Value t = Follow(user, r.data()["task_id"].asString(), on_view);
    t["task_id"] = r.data()["task_id"];
    return t;
  }
  static std::set<std::string> ShareEntries(const std::string& dir) {
    std::set<std::string> s;
    std::error_code ec;
    // Hidden files are listed too, which is how the export tests notice a temporary copy left
    // beside the OVA. A missing folder gives an empty set, like an empty one.
    for (const auto& e : fs::directory_iterator(dir, ec)) s.insert(e.path().filename().string());
    return s;
  }

  inline static std::string work_;
  // One counter serves archives and member folders and is not reset between tests, so their names
  // under work_ do not collide.
  inline static int seq_ = 0;
  inline static std::map<std::string, std::string> sids_;
};

// ---- memory checks ----

TEST_F(FrontGuestOva, CheckLocalMemCountsTheGuestsReservation) {
  // A offers 3072 MiB; a guest holds 2048 of them.
  Json::Value host;
  // The lambda returns a different number for each step, so the value shown by a failed assertion
  // tells which one broke: 1 for reading the host, 2 for writing it, 3 for the reservation.
  ASSERT_EQ(c_->RunIn(A,
                      [&] {
                        DB::Dashboard h(DB::DashCate::Host, c_->host(A).host_id);
                        Json::Value o;
                        if (h.Get(o, K::object) != 0) return 1;
                        // ram_size counts KiB while vram_size below counts MiB: 3072 * 1024 =
                        // 3145728 KiB are the 3072 MiB meant here.
                        o[K::ram_size] = 3072 * 1024;
                        if (h.Set(o, K::object) != 0) return 2;
                        Json::Value mem, cpu;
                        mem[K::vram_size] = 2048;
                        cpu[K::vcpu_num] = 1;
                        cpu[K::cpu_pin_num] = 0;
                        cpu[K::cpu_weight] = 256;
                        return UlvoQXC::Utils::ReservationManageAlloc("g-res", 0, mem, cpu) == 0
                                   ? 0
                                   : 3;
                      }),
            0);
  struct Case {
    int vram;
    bool with_guest;
    bool enough;
  } cases[] = {
      {4096, true, false},   // asks 2048 of the 1024 left
      {3000, true, true},    // asks 952
      {1024, true, true},    // asks 0
      {3000, false, false},  // asks 3000
  };
  for (const auto& k : cases) {
    Json::Value p;
    p["vcpu_num"] = 2;
    p["vram_size"] = k.vram;
    if (k.with_guest) p["guest_id"] = "g-res";
    CallResult r = As("admin", kGuestApi, "check_local_mem", p);
    ASSERT_TRUE(r.success()) << r.raw;
    EXPECT_EQ(r.data()["enough_memory"].asBool(), k.enough) << k.vram << " " << k.with_guest;
    // The free memory stays 3072 - 2048 = 1024 with or without the guest's id. The guest's own
    // share lowers what is asked and is not added to what is reported as free.
    EXPECT_EQ(r.data()["avail_memory"].asInt(), 1024) << r.raw;
  }
  Json::Value p;
  p["vcpu_num"] = 2;
  CallResult bad = As("admin", kGuestApi, "check_local_mem", p);
  EXPECT_EQ(bad.error_code(), 401) << bad.raw;

  // An unreadable reservation store: 405.
  Json::Value unreadable_store;
  unreadable_store["reservation_read"] = 5;
  Faults(A, unreadable_store);
  // `p` was refused above for its missing vram_size. It is completed here so that the store fault
  // is the one thing left that can make this call fail.
  p["vram_size"] = 1024;
  p["guest_id"] = "g-res";
  CallResult unreadable = As("admin", kGuestApi, "check_local_mem", p);
  ClearFaults();
  EXPECT_EQ(unreadable.error_code(), 405) << unreadable.raw;
}

// Covers the short answer for an online guest, the order of the refusals and then how the hosts'
// answers are merged. The faults replace what each host reports, so the results do not depend on
// the memory of the machine running the test.
TEST_F(FrontGuestOva, CheckAvailabilityCombinesTheHosts) {
  Json::Value online;
  online["is_online"] = true;
  CallResult r = As("joe", kGuestApi, "check_availability", online);
  ASSERT_TRUE(r.success()) << r.raw;
  Json::Value yes;
  yes["enough_memory"] = true;
  EXPECT_EQ(r.data(), yes);

  Json::Value zero;
  zero["vcpu_num"] = 1;
  zero["vram_size"] = 0;
  // joe lacks the right for this call, as the 409 below shows, yet gets 401 here: the zero is
  // refused before his right is looked at.
  EXPECT_EQ(As("joe", kGuestApi, "check_availability", zero).error_code(), 401);
  Json::Value p;
  p["vcpu_num"] = 1;
  p["vram_size"] = 4096;
  EXPECT_EQ(As("joe", kGuestApi, "check_availability", p).error_code(), 409);

  // Makes a host's memory check answer with `result` and `avail`. In the cases below, 1 stands for
  // enough room, 0 for too little and a negative value for a check that failed.
  auto offer = [](int avail, int result) {
    Json::Value f;
    f["vgCheckMemoryResource"]["result"] = result;
    f["vgCheckMemoryResource"]["out"]["available"] = avail;
    return f;
  };
  // Hosts in the order of their ids.
  std::vector<int> order = {A, B, C};
  std::sort(order.begin(), order.end(),
            [](int x, int y) { return c_->host(x).host_id < c_->host(y).host_id; });
  // The largest offer goes to the host in the middle of the id order, so taking the first or the
  // last answer would be noticed. The expected value is the maximum 3000 and not the sum 6000: the
  // sum would cover the 4096 asked, but a guest needs the memory on one host.
  const int offers[3] = {1000, 3000, 2000};
  for (int k = 0; k < 3; ++k) Faults(order[k], offer(offers[k], 0));
  CallResult none = As("adv", kGuestApi, "check_availability", p);
  ASSERT_TRUE(none.success()) << none.raw;
  EXPECT_FALSE(none.data()["enough_memory"].asBool());
  EXPECT_EQ(none.data()["avail_memory"].asInt(), 3000) << none.raw;

  // B has room: enough, without "avail_memory".
  Faults(B, offer(5000, 1));
  CallResult room = As("adv", kGuestApi, "check_availability", p);
  ASSERT_TRUE(room.success()) << room.raw;
  EXPECT_TRUE(room.data()["enough_memory"].asBool());
  EXPECT_FALSE(room.data().isMember("avail_memory")) << room.raw;

  // A host whose check fails is left out; with C down the others answer.
  Faults(B, offer(0, -1));
  ASSERT_TRUE(c_->Stop(C));
  CallResult down = As("adv", kGuestApi, "check_availability", p);
  // C is started again before the answer is checked, because a failed ASSERT on the answer would
  // leave the test and keep C down for the tests that follow.
  ASSERT_TRUE(c_->Start(C));
  ASSERT_TRUE(down.success()) << down.raw;
  EXPECT_FALSE(down.data()["enough_memory"].asBool());
  // With B's check failing and C stopped, A's offer alone remains. Its value depends on where A's
  // id fell in the order: 1000 for the first place, 3000 for the second, 2000 for the third.
  EXPECT_EQ(down.data()["avail_memory"].asInt(), A == order[0] ? 1000 : (A == order[1] ? 3000 : 2000))
      << down.raw;
}

// ---- staging ----

TEST_F(FrontGuestOva, ReadOvfStagesAnUploadedOva) {
  const std::string tmp = c_->host(A).root + "/volume1/@tmp";
  CallResult r = UploadReadOvf("admin", VmOva());
  ASSERT_TRUE(r.success()) << r.raw;
  const Json::Value& d = r.data();
  EXPECT_EQ(d["name"].asString(), "vm");
  EXPECT_EQ(d["vcpu_num"].asInt(), 2);
  EXPECT_EQ(d["vram_size"].asInt(), 512);
  ASSERT_EQ(d["vdisk_struct"].size(), 1u) << d;
  EXPECT_EQ(d["vdisk_struct"][0]["file_name"].asString(), "disk1.vmdk");
  // The descriptor's 64 units of 2^20 bytes come back as 67108864, so this field of the answer is
  // in bytes, while vram_size above is in MiB.
  EXPECT_EQ(d["vdisk_struct"][0]["vdisk_size"].asInt64(), 64ll << 20);
  ASSERT_EQ(d["vnics"].size(), 1u);
  EXPECT_EQ(d["vnics"][0]["name"].asString(), "VM Network");
  const std::string id = d["ova_path_task_id"].asString();
  ASSERT_FALSE(id.empty());
  // The staged OVA outlived the request; no extraction folder is left.
  const std::string staged = StagedPath(id);
  // The later import is a separate request that finds the OVA through this record, so the file has
  // to be there after the upload request has ended.
  EXPECT_TRUE(fs::is_regular_file(staged)) << staged;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tmp, ec))
    ADD_FAILURE() << "left in @tmp: " << e.path();
}

// Each archive has just one thing wrong with its descriptor, and three of them carry a sound disk.
// Besides the code, every round checks that the refused upload does not stay in the upload folder.
TEST_F(FrontGuestOva, ReadOvfRefusesBadArchivesAndRemovesTheUpload) {
  const std::string uploads = c_->host(A).root + "/var/run/talvenor/upload";
  const std::string elsewhere = work_ + "/elsewhere.ovf";
  std::ofstream(elsewhere) << OvfText("outside");
  const std::string two = work_ + "/two.ova", empty = work_ + "/empty.ova",
                    link = work_ + "/link.ova", nested = work_ + "/nested.ova";
  MakeOva(two, {{"a.ovf", OvfText("a")}, {"b.ovf", OvfText("b")}, {"disk1.vmdk", "@disk"}});
  std::ofstream(empty).close();
  MakeOva(link, {{"x.ovf", "->" + elsewhere}, {"disk1.vmdk", "@disk"}});
  MakeOva(nested, {{"sub/x.ovf", OvfText("x")}, {"disk1.vmdk", "@disk"}});
  // Two descriptors, a link and a descriptor in a subfolder give the same 401, since one regular
  // OVF file at the top is required. The link points to a well-formed descriptor, so its content
  // is not the reason. The zero-length file has a code of its own.
  struct Case {
    std::string file;
    int code;
  } cases[] = {{two, 401}, {empty, 32768}, {link, 401}, {nested, 401}};
  // Earlier tests may have left staged uploads, so the folder is compared with this list and not
  // expected to be empty.
  const auto before = FilesBelow(uploads);
  for (const auto& k : cases) {
    CallResult r = UploadReadOvf("admin", k.file);
    EXPECT_EQ(r.error_code(), k.code) << k.file << " " << r.raw;
    EXPECT_EQ(FilesBelow(uploads), before) << k.file;
  }
  EXPECT_NE(c_->LogContents(A).find("The number of ovf file in ova is wrong (!=1)."),
            std::string::npos);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(c_->host(A).root + "/volume1/@tmp", ec))
    ADD_FAILURE() << "left in @tmp: " << e.path();
}

// Tar runs on an uploaded archive as the converter account, into a folder
// of its own: member names that climb out ("../../"), absolute names, a
// link member with a file written through it, a device member or a pipe
// place nothing outside that folder and make no descriptor; the device
// cannot even be made (tar reports it), which root could.
TEST_F(FrontGuestOva, ReadOvfUnpacksWithoutRootAndPlacesNothingOutside) {
  const std::string root = c_->host(A).root;
  const std::string uploads = root + "/var/run/talvenor/upload";
  const std::string tmp = root + "/volume1/@tmp";
  const std::string outdir = work_ + "/outdir";
  fs::create_directories(outdir);
  std::string out;
  // An archive of the files of a fresh folder made by `fill`, written by
  // GNU tar with `extra` options (names kept as given).
  auto make = [&](const std::string& name, const std::function<void(const std::string&)>& fill,
                  const std::vector<std::string>& extra, const std::vector<std::string>& files) {
    const std::string dir = work_ + "/" + name + ".d";
    fs::create_directories(dir);
    fill(dir);
    // -P makes tar keep a leading "/" and "../" in member names, which it would strip otherwise.
    // The archive is written by the harness's tar with hostile names; what is tested is how the
    // front unpacks it.
    std::vector<std::string> argv = {"/bin/tar", "cf", work_ + "/" + name + ".ova", "-P", "-C",
                                     dir};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), files.begin(), files.end());
    EXPECT_EQ(c_->ExecIn(A, argv, &out), 0) << name << out;
    return work_ + "/" + name + ".ova";
  };
  auto text = [](const std::string& dir, const std::string& name) {
    std::ofstream(dir + "/" + name) << OvfText("odd");
  };
  // --transform renames the member while it is written, so the harmless "esc.ovf" on disk is
  // stored as "../../esc.ovf". Unpacked in a folder right below @tmp it would land in /volume1;
  // the paths checked below cover the neighbouring levels too.
  const std::string climb = make(
      "climb", [&](const std::string& d) { text(d, "esc.ovf"); },
      {"--transform", "s,^esc,../../esc,"}, {"esc.ovf"});
  // substr(1) drops the leading slash of `outdir` and the pattern puts one back, so "abs.ovf" is
  // stored as `outdir` + "/abs.ovf". Commas delimit the expression because the path is full of
  // slashes.
  const std::string absolute = make(
      "absolute", [&](const std::string& d) { text(d, "abs.ovf"); },
      {"--transform", "s,^abs,/" + outdir.substr(1) + "/abs,"}, {"abs.ovf"});
  const std::string through = make(
      "through", [&](const std::string& d) { fs::create_symlink(outdir, d + "/lnk"); }, {},
      {"lnk"});
  {
    // The archive needs "lnk" first as a link and then as the folder of a file, which one
    // directory cannot hold. So a second tree with a real folder "lnk" is appended with `r`. A
    // careless unpacking would make the link and then write evil.ovf through it into `outdir`.
    const std::string d = work_ + "/through2.d/lnk";
    fs::create_directories(d);
    text(d, "evil.ovf");
    EXPECT_EQ(c_->ExecIn(A, {"/bin/tar", "rf", through, "-C", work_ + "/through2.d", "lnk/evil.ovf"},
                         &out),
              0)
        << out;
  }
  const std::string device = make(
      "device",
      [&](const std::string& d) {
        // Character device 1,3 is Linux's /dev/null. Making it needs root, so the test itself must
        // run as root, while the unpacking account must fail at the same step.
        EXPECT_EQ(mknod((d + "/dev.ovf").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
      },
      {}, {"dev.ovf"});
  // The pipe is named like a descriptor on purpose: opening a FIFO for reading waits for a writer,
  // so code that read it as the OVF file could hang.
  const std::string pipe = make(
      "pipe", [&](const std::string& d) { EXPECT_EQ(mkfifo((d + "/p.ovf").c_str(), 0644), 0); },
      {}, {"p.ovf"});
  const auto before = FilesBelow(uploads);
  for (const std::string& f : {climb, absolute, through, device, pipe}) {
    CallResult r = UploadReadOvf("admin", f);
    EXPECT_NE(r.error_code(), 0) << f << " " << r.raw;
    EXPECT_EQ(FilesBelow(uploads), before) << f;
    // symlink_status looks at the entry itself, so a dangling link placed at one of these paths
    // counts as well.
    for (const std::string& p : {tmp + "/esc.ovf", root + "/volume1/esc.ovf", root + "/esc.ovf",
                                 outdir + "/abs.ovf", outdir + "/evil.ovf"})
      EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << f << " placed " << p;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tmp, ec))
      ADD_FAILURE() << f << " left in @tmp: " << e.path();
  }
  // Tar's own message in A's log shows that the device member was reached and denied, and that the
  // archive was not refused for some earlier reason.
  EXPECT_NE(c_->LogContents(A).find("Cannot mknod"), std::string::npos);
}

TEST_F(FrontGuestOva, ReadOvfTakesOnlyItsOwnUpload) {
  const std::string conf = c_->host(A).root + "/etc/talvenor/host.conf";
  const std::string before = ReadAll(conf);
  // ReadAll gives "" for a missing file, so without this the comparison further down would hold
  // even if the file had never been there.
  ASSERT_FALSE(before.empty());
  // A form field naming another file, and a plain request naming one.
  CallResult forged = UploadReadOvf("admin", VmOva(), {{"file_tmp", conf}});
  EXPECT_EQ(forged.error_code(), 401) << forged.raw;
  Json::Value p;
  p["get_ova_by"] = "upload";
  p["file_tmp"] = conf;
  CallResult plain = As("admin", kGuestApi, "read_ovf", p);
  EXPECT_EQ(plain.error_code(), 401) << plain.raw;
  EXPECT_EQ(ReadAll(conf), before);
  EXPECT_TRUE(fs::is_regular_file(conf));

  p["get_ova_by"] = "x";
  EXPECT_EQ(As("admin", kGuestApi, "read_ovf", p).error_code(), 401);
}

// Rights and paths are refused with different codes: joe gets 409 for a path that is fine, and adv
// gets 401 for paths that are not. The source files are checked at the end because reading from a
// share must not use them up.
TEST_F(FrontGuestOva, ReadOvfFromSharedFolderNeedsARightAndStaysInside) {
  MakeOva(Share() + "/in-share.ova", {{"vm.ovf", OvfText("shared")}, {"disk1.vmdk", "@disk"}});
  const std::string outside = work_ + "/outside.ova";
  MakeOva(outside, {{"vm.ovf", OvfText("outside")}, {"disk1.vmdk", "@disk"}});
  // create_symlink fails on an existing name; remove does nothing when there is none.
  fs::remove(Share() + "/escape.ova");
  fs::create_symlink(outside, Share() + "/escape.ova");
  Json::Value p;
  p["get_ova_by"] = "from_ds";
  p["ds_file_path"] = "/share/in-share.ova";
  CallResult ok = As("adv", kGuestApi, "read_ovf", p);
  ASSERT_TRUE(ok.success()) << ok.raw;
  EXPECT_EQ(ok.data()["name"].asString(), "shared");
  EXPECT_EQ(As("joe", kGuestApi, "read_ovf", p).error_code(), 409);
  // The first path resolves back into the share and is refused for its ".." all the same. The
  // others are a link leading out of the share, a file that does not exist and a path that starts
  // with no shared folder.
  for (const char* bad : {"/share/../share/in-share.ova", "/share/escape.ova", "/share/none.ova",
                          "/etc/passwd"}) {
    p["ds_file_path"] = bad;
    EXPECT_EQ(As("adv", kGuestApi, "read_ovf", p).error_code(), 401) << bad;
  }
  EXPECT_TRUE(fs::is_regular_file(Share() + "/in-share.ova"));
  EXPECT_TRUE(fs::is_regular_file(outside));
}

TEST_F(FrontGuestOva, CheckImportFollowsTheLimit) {
  CallResult free_now = As("admin", kGuestApi, "check_import", Json::Value(Json::objectValue));
  ASSERT_TRUE(free_now.success()) << free_now.raw;
  EXPECT_TRUE(free_now.data().isNull());
  Json::Value f;
  f["vgInstImportLimitCheck"]["result"] = 0;
  // With the limit check answering false, the call ends with 16001. ImportMapsRemoteOutcomes
  // expects the same code when the refusal comes from B, but there it arrives through the task.
  f["vgInstImportLimitCheck"]["out"] = false;
  Faults(A, f);
  EXPECT_EQ(As("admin", kGuestApi, "check_import", Json::Value(Json::objectValue)).error_code(),
            16001);
}

// ---- import ----

TEST_F(FrontGuestOva, ImportIntoAnotherHostsRepository) {
  const auto ids_before = UploadIds(A);
  const std::string id = StageUpload("adv");
  const std::string staged = StagedPath(id);
  ASSERT_TRUE(fs::is_regular_file(staged));
  CallResult r = As("adv", kGuestApi, "import", ImportParams("vm-b", id, "upload"));
  ASSERT_TRUE(r.success()) << r.raw;
  const std::string task = r.data()["task_id"].asString();
  EXPECT_EQ(task.rfind("talvenor_guest_import", 0), 0u) << task;
  Json::Value rec;
  talvenor::JsonFromFile(c_->host(A).root + "/var/run/talvenor/tasks/" + task + ".json", &rec);
  EXPECT_EQ(rec["group"].asString(), "everyone") << rec;
  Json::Value t = Follow("adv", task);
  const Json::Value& last = t["last"];
  ASSERT_TRUE(last["success"].asBool()) << t;
  EXPECT_EQ(last["data"]["progress"].asInt(), 100);
  EXPECT_FALSE(last["data"]["guest_id"].asString().empty()) << last;
  // Progress never goes back and stays within 20 while copying.
  int prev = -1;
  for (const auto& v : t["views"]) {
    // Views without an object in "data" or a whole number in "progress" are passed over; asking a
    // JSON value of another type for members would throw.
    if (!v["data"].isObject() || !v["data"]["progress"].isIntegral()) continue;
    int pr = v["data"]["progress"].asInt();
    // Views that carry "upload_progress" are held to the bound of 20 and do not move `prev`. The
    // comparison with the view before is made among the remaining ones.
    if (v["data"].isMember("upload_progress")) {
      EXPECT_LE(pr, 20) << v;
    }
    EXPECT_GE(pr, 0);
    EXPECT_LE(pr, 100);
    if (!v["data"].isMember("upload_progress")) {
      EXPECT_GE(pr, prev) << t["views"];
      prev = pr;
    }
  }
  // Two hosts take part in this import, and each line must still appear once and not once per
  // host.
  EXPECT_EQ(CountLogged("The virtual machine [vm-b] begins to be imported to the cluster."), 1);
  EXPECT_EQ(CountLogged("The virtual machine [vm-b] has been successfully imported to the cluster."),
            1);
  // The staged file, its id and B's copy are gone.
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(UploadIds(A), ids_before);
  EXPECT_TRUE(UploadIds(B).empty());
  EXPECT_TRUE(FilesBelow(c_->host(B).root + "/var/run/talvenor/upload").empty());
}

TEST_F(FrontGuestOva, ImportIntoTheLocalRepositoryKeepsASharedOva) {
  MakeOva(Share() + "/local.ova", {{"vm.ovf", OvfText("local")}, {"disk1.vmdk", "@disk"}});
  Json::Value p;
  p["get_ova_by"] = "from_ds";
  p["ds_file_path"] = "/share/local.ova";
  const auto ids_before = UploadIds(A);
  CallResult staged = As("admin", kGuestApi, "read_ovf", p);
  ASSERT_TRUE(staged.success()) << staged.raw;
  const std::string id = staged.data()["ova_path_task_id"].asString();
  CallResult r = As("admin", kGuestApi, "import", ImportParams("vm-a", id, "from_ds", kRepoA));
  ASSERT_TRUE(r.success()) << r.raw;
  Json::Value t = Follow("admin", r.data()["task_id"].asString());
  ASSERT_TRUE(t["last"]["success"].asBool()) << t;
  // The import used the id up, as the next check shows, but the user's own file in the share has
  // to outlast it.
  EXPECT_TRUE(fs::is_regular_file(Share() + "/local.ova"));
  EXPECT_EQ(UploadIds(A), ids_before);
}

// The shared-folder OVA is opened once, when read_ovf checks it: a folder
// of the share swapped for a link to a folder its user may not read before
// the import brings nothing of that folder's OVA into the new guest, and
// the private copy goes with the import.
TEST_F(FrontGuestOva, ImportFromASharedFolderReadsWhatTheCheckOpened) {
  const std::string root = c_->host(A).root;
  const std::string admins = root + "/volume1/admins";
  fs::create_directories(admins);
  chmod(admins.c_str(), 0700);
  // Both OVAs have the same member names and the same kind of disk, so an import of the wrong one
  // would succeed without a complaint. The first MiB tells them apart: 0x77 in the admins' disk,
  // 0x5a in the user's.
  ASSERT_TRUE(MakeDisk(work_ + "/secret.vmdk", "0x77"));
  MakeOva(admins + "/x.ova",
          {{"vm.ovf", OvfText("secret")}, {"disk1.vmdk", "@file:" + work_ + "/secret.vmdk"}});
  fs::create_directories(Share() + "/swap");
  MakeOva(Share() + "/swap/x.ova", {{"vm.ovf", OvfText("mine")}, {"disk1.vmdk", "@disk"}});
  Json::Value p;
  p["get_ova_by"] = "from_ds";
  p["ds_file_path"] = "/share/swap/x.ova";
  CallResult staged = As("adv", kGuestApi, "read_ovf", p);
  ASSERT_TRUE(staged.success()) << staged.raw;
  EXPECT_EQ(staged.data()["name"].asString(), "mine");
  const std::string id = staged.data()["ova_path_task_id"].asString();
  const std::string copy = StagedPath(id);
  EXPECT_EQ(copy.find(Share()), std::string::npos) << copy;
  // The order matters: the swap comes after read_ovf and before the import. From here on
  // "/share/swap/x.ova" leads to the admins' OVA, so an import that opened the path again would
  // read the wrong disk.
  fs::rename(Share() + "/swap", Share() + "/swap.was");
  fs::create_symlink(admins, Share() + "/swap");
  // Into B's repository: the OVA travels to B as the front reads it.
  const std::string repo = c_->host(B).root + "/volume1/@talvenor/" + kRepoB;
  // B's repository already holds disks of other tests' guests. Those files are noted so that the
  // loop below looks at the new ones.
  std::set<std::string> before;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(repo, ec)) before.insert(e.path().string());
  CallResult r = As("adv", kGuestApi, "import", ImportParams("vm-swap", id, "from_ds", kRepoB));
  ASSERT_TRUE(r.success()) << r.raw;
  Json::Value t = Follow("adv", r.data()["task_id"].asString());
  ASSERT_TRUE(t["last"]["success"].asBool()) << t;
  int disks = 0;
  for (const auto& e : fs::directory_iterator(repo, ec)) {
    const std::string f = e.path().string();
    // ".qcow2" has 6 characters. The length test must come before compare, since size() - 6 would
    // wrap around for a shorter path and compare would throw.
    if (before.count(f) || !e.is_regular_file() || f.size() < 6 ||
        f.compare(f.size() - 6, 6, ".qcow2") != 0)
      continue;
    ++disks;
    std::string out;
    // `read -P` compares the first MiB with the pattern on an image opened read-only. The output
    // is searched as well as the exit code, so a mismatch is noticed by its message too.
    EXPECT_EQ(c_->ExecIn(B, {"/usr/bin/qemu-io", "-r", "-c", "read -P 0x5a 0 1M", f}, &out),
              0)
        << out;
    EXPECT_EQ(out.find("Pattern verification failed"), std::string::npos) << f << out;
  }
  // Without this count the test would pass even if the loop had found no new disk to check.
  EXPECT_EQ(disks, 1);
  EXPECT_FALSE(fs::exists(copy)) << copy;
  EXPECT_TRUE(fs::is_regular_file(admins + "/x.ova"));
  EXPECT_TRUE(fs::is_regular_file(Share() + "/swap.was/x.ova"));
  // remove takes away the link itself and leaves the admins' folder behind it alone.
  fs::remove(Share() + "/swap");
  fs::remove_all(Share() + "/swap.was");
}

// One id goes through three refusals, and their order matters: it must survive the wrong kind and
// the wrong user before its owner's refused import uses it up. An uploaded OVA follows, whose file
// goes along with its id.
TEST_F(FrontGuestOva, ImportRefusalsReleaseOnlyWhatTheyMay) {
  // A shared-folder OVA staged from_ds and imported as "upload": refused,
  // the file and the id stay.
  MakeOva(Share() + "/kept.ova", {{"vm.ovf", OvfText("kept")}, {"disk1.vmdk", "@disk"}});
  Json::Value p;
  p["get_ova_by"] = "from_ds";
  p["ds_file_path"] = "/share/kept.ova";
  CallResult staged = As("adv", kGuestApi, "read_ovf", p);
  ASSERT_TRUE(staged.success()) << staged.raw;
  const std::string ds_id = staged.data()["ova_path_task_id"].asString();
  Json::Value wrong = ImportParams("vm-wrong", ds_id, "upload");
  wrong["vdisks"][0]["vdisk_size"] = 0;
  EXPECT_EQ(As("adv", kGuestApi, "import", wrong).error_code(), 401);
  EXPECT_TRUE(fs::is_regular_file(Share() + "/kept.ova"));
  EXPECT_FALSE(StagedPath(ds_id).empty());
  // Another user cannot use or release the id.
  EXPECT_EQ(As("admin", kGuestApi, "import", ImportParams("vm-x", ds_id, "from_ds")).error_code(),
            401);
  EXPECT_FALSE(StagedPath(ds_id).empty());
  // Its owner's refused import forgets the id, the file stays.
  Json::Value upper = ImportParams("vm-upper", ds_id, "from_ds");
  // The archive's member is "disk1.vmdk", so a name that differs just in case does not match it.
  upper["vdisk_struct"][0]["file_name"] = "disk1.VMDK";
  EXPECT_EQ(As("adv", kGuestApi, "import", upper).error_code(), 401);
  EXPECT_TRUE(StagedPath(ds_id).empty());
  EXPECT_TRUE(fs::is_regular_file(Share() + "/kept.ova"));

  // An uploaded OVA refused for a size that wraps the cluster's field: gone.
  const std::string up_id = StageUpload();
  // The path has to be read now, because the refusal drops the record that holds it.
  const std::string up_path = StagedPath(up_id);
  Json::Value huge = ImportParams("vm-huge", up_id, "upload");
  huge["vdisks"][0]["vdisk_size"] = 2097152;
  EXPECT_EQ(As("admin", kGuestApi, "import", huge).error_code(), 401);
  EXPECT_FALSE(fs::exists(up_path));
  EXPECT_TRUE(StagedPath(up_id).empty());
}

// The faults sit on B, so the import call on A succeeds and the error shows up at the end of the
// task. Each case stages an upload of its own, since a failed import uses the upload up.
TEST_F(FrontGuestOva, ImportMapsRemoteOutcomes) {
  struct Case {
    const char* name;
    const char* fault;
    Json::Value out;
    int result;
    int code;
    std::string line;  // the failure's cluster-log line ("" none)
  } cases[] = {
      {"vm-r1", "vgInstImportLimitCheck", Json::Value(false), 0, 16001, ""},
      {"vm-r2", "vDiskCreate", Json::Value(), -2, 411,
       "Failed to import the virtual machine [vm-r2] because the number of iSCSI LUN has "
       "reached the system limit."},
  };
  for (const auto& k : cases) {
    const auto ids_before = UploadIds(A);
    const std::string id = StageUpload();
    const std::string staged = StagedPath(id);
    Json::Value f;
    f[k.fault]["result"] = k.result;
    if (!k.out.isNull()) f[k.fault]["out"] = k.out;
    Faults(B, f);
    CallResult r = As("admin", kGuestApi, "import", ImportParams(k.name, id, "upload"));
    ASSERT_TRUE(r.success()) << r.raw;
    Json::Value t = Follow("admin", r.data()["task_id"].asString());
    // Cleared after the task has ended, because B reads the faults while the import runs, and
    // before the next case writes its own.
    ClearFaults();
    EXPECT_EQ(t["last"]["error"]["code"].asInt(), k.code) << t;
    const std::string name = k.name;
    // Lines are counted by both openings, so a second failure line in the other wording would be
    // noticed. The exact text is checked separately below.
    int failure_lines = 0;
    for (const auto& l : LogLines()) {
      const std::string text = l["text"].asString();
      if (text.rfind("Failed to import the virtual machine [" + name + "]", 0) == 0 ||
          text.rfind("Failed to create the virtual machine [" + name + "]", 0) == 0)
        ++failure_lines;
    }
    EXPECT_EQ(failure_lines, k.line.empty() ? 0 : 1) << k.name << LogLines();
    if (!k.line.empty()) {
      EXPECT_EQ(CountLogged(k.line), 1) << LogLines();
    }
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(UploadIds(A), ids_before);
    EXPECT_TRUE(UploadIds(B).empty());
  }
}

// ---- export ----


TEST_F(FrontGuestOva, ExportPlacesTheOvaUnderAFreeName) {
  const std::string id = MakeGuest("web", 4);
  const auto ids_before = UploadIds(A);
  const std::string dir = Share() + "/exports";
  fs::create_directories(dir);
  // With "web.ova" and "web (1).ova" taken, the next free name is "web (2).ova". The short texts
  // show afterwards that neither file was overwritten.
  std::ofstream(dir + "/web.ova") << "first";
  std::ofstream(dir + "/web (1).ova") << "second";
  Json::Value t = ExportAndFollow("admin", id, "/share/exports");
  ASSERT_TRUE(t["last"]["success"].asBool()) << t;
  EXPECT_TRUE(t["last"]["data"].isNull());
  const std::string placed = dir + "/web (2).ova";
  ASSERT_TRUE(fs::is_regular_file(placed)) << testing::PrintToString(ShareEntries(dir));
  EXPECT_EQ(ReadAll(dir + "/web.ova"), "first");
  EXPECT_EQ(ReadAll(dir + "/web (1).ova"), "second");
  EXPECT_EQ(ShareEntries(dir).size(), 3u);  // no hidden copy left behind
  std::string listing;
  ASSERT_EQ(c_->ExecIn(A, {"/bin/tar", "tf", placed}, &listing), 0) << listing;
  // Cuts the listing at its first newline: the descriptor has to be the first member of an OVA, so
  // that a reader can start before the disks arrive.
  EXPECT_NE(listing.substr(0, listing.find('\n')).find(".ovf"), std::string::npos) << listing;
  EXPECT_EQ(CountLogged("The virtual machine [web] begins to be exported."), 1);
  EXPECT_EQ(CountLogged("The virtual machine [web] has been successfully exported"), 1);
  EXPECT_EQ(UploadIds(A), ids_before);

  // What the export wrote reads back through read_ovf.
  Json::Value p;
  p["get_ova_by"] = "from_ds";
  p["ds_file_path"] = "/share/exports/web (2).ova";
  CallResult back = As("admin", kGuestApi, "read_ovf", p);
  ASSERT_TRUE(back.success()) << back.raw;
  EXPECT_EQ(back.data()["name"].asString(), "web");
  EXPECT_EQ(back.data()["vdisk_struct"].size(), 1u);
  // 128 << 20 is 134217728 bytes, the full size of the guest's disk and not the 4 MiB written into
  // it.
  EXPECT_EQ(back.data()["vdisk_struct"][0]["vdisk_size"].asInt64(), 128ll << 20);

  // A name that would leave the folder stays inside it.
  // The store takes any name; the export must not follow it out.
  const std::string odd = MakeGuest("odd", 0);
  // The name is written straight into the store, past the checks of the API. The OVA must then
  // come out as "x.ova" in the target folder, with the "../" dropped.
  ASSERT_EQ(c_->RunIn(A,
                      [&] {
                        DB::Dashboard g(DB::DashCate::Guest, odd);
                        Json::Value o;
                        if (g.Get(o, K::object) != 0) return 1;
                        o[K::name] = "../x";
                        return g.Set(o, K::object) == 0 ? 0 : 2;
                      }),
            0);
  Json::Value t2 = ExportAndFollow("admin", odd, "/share/exports");
  ASSERT_TRUE(t2["last"]["success"].asBool()) << t2;
  EXPECT_TRUE(fs::is_regular_file(dir + "/x.ova")) << testing::PrintToString(ShareEntries(dir));
  EXPECT_FALSE(fs::exists(Share() + "/x.ova"));
}

// The target folder is opened beneath its shared folder when the OVA is
// placed: a folder checked at the start and swapped for a link to another
// folder while the owner exports receives nothing through that link.
TEST_F(FrontGuestOva, ExportPlacesNothingThroughALinkSwappedIn) {
  const std::string id = MakeGuest("web-swap", 4);
  const std::string other = c_->host(A).root + "/volume1/admins-out";
  fs::create_directories(other);
  chmod(other.c_str(), 0700);
  const std::string dir = Share() + "/swapout";
  fs::create_directories(dir);
  bool swapped = false;
  Json::Value t = ExportAndFollow("admin", id, "/share/swapout", [&](const Json::Value& v) {
    // Once the check passed (the answer names the guest), before the end.
    if (swapped || v["finished"].asBool() || !v["data"].isMember("name")) return;
    swapped = true;
    fs::rename(dir, dir + ".was");
    fs::create_symlink(other, dir);
  });
  // If the export ended before a view named the guest, no swap took place and the checks below
  // would say nothing about links.
  ASSERT_TRUE(swapped) << t;
  EXPECT_EQ(t["last"]["error"]["code"].asInt(), 931) << t;
  EXPECT_TRUE(ShareEntries(other).empty()) << testing::PrintToString(ShareEntries(other));
  // The folder that was checked at the start gets nothing either: the export fails as a whole and
  // does not fall back to it under its new name.
  EXPECT_TRUE(ShareEntries(dir + ".was").empty());
  fs::remove(dir);
  fs::remove_all(dir + ".was");
  fs::remove_all(other);
}

TEST_F(FrontGuestOva, ExportRefusals) {
  const std::string id = MakeGuest("refused", 0);
  // "abc" is refused for its form with 401. The later calls use a real guest, so their codes come
  // from the target: 931 for a path that is no usable shared folder, 409 for one the user may not
  // write.
  Json::Value bad = ExportAndFollow("admin", "abc", "/share");
  EXPECT_EQ(bad["last"]["error"]["code"].asInt(), 401) << bad;
  // A target outside any shared folder, and one joe may not write.
  Json::Value outside = ExportAndFollow("admin", id, "/share/../etc");
  EXPECT_EQ(outside["last"]["error"]["code"].asInt(), 931) << outside;
  Json::Value missing = ExportAndFollow("admin", id, "/nosuch");
  EXPECT_EQ(missing["last"]["error"]["code"].asInt(), 931) << missing;
  Json::Value joe = ExportAndFollow("joe", id, "/share");
  EXPECT_EQ(joe["last"]["error"]["code"].asInt(), 409) << joe;
}

TEST_F(FrontGuestOva, ExportReportsNoSpaceOnTheOwner) {
  const std::string id = MakeGuest("web-full", 32);
  // Fill B's volume so the OVA cannot be made there.
  const std::string volume = c_->host(B).root + "/volume1";
  struct statvfs sv {};
  ASSERT_EQ(statvfs(volume.c_str(), &sv), 0);
  const unsigned long long free_bytes = static_cast<unsigned long long>(sv.f_bavail) * sv.f_frsize;
  const std::string filler = volume + "/filler";
  std::string out;
  // Leaves 16 MiB free on B, half of the 32 MiB written into the guest's disk. The volume must
  // have more than 16 MiB free at this point, or the unsigned subtraction wraps. fallocate takes
  // the space without writing data.
  ASSERT_EQ(c_->ExecIn(B, {"/usr/bin/fallocate", "-l", std::to_string(free_bytes - (16ull << 20)),
                           filler},
                       &out),
            0)
      << out;
  Json::Value t = ExportAndFollow("admin", id, "/share");
  // Removed before the checks, since later tests create guests on the same volume.
  fs::remove(filler);
  EXPECT_EQ(t["last"]["error"]["code"].asInt(), 942) << t;
  EXPECT_EQ(CountLogged("Failed to export the virtual machine [web-full]. Reason: [Not enough "
                        "space.]"),
            1);
}

// The 120 MiB in the disk give the export enough work to be stopped in the middle. It is started
// by hand and not through ExportAndFollow, because the callback needs the task id while the task
// is still running.
TEST_F(FrontGuestOva, StopEndsTheOwnersExportAndLeavesNothing) {
  const std::string id = MakeGuest("web-stop", 120);
  const auto ids_before = UploadIds(A);
  const auto uploads_before = FilesBelow(c_->host(A).root + "/var/run/talvenor/upload");
  const std::string dir = Share() + "/stops";
  fs::create_directories(dir);
  bool stopped = false;
  std::string task;
  Json::Value p;
  p["guest_id"] = id;
  p["target_ova_path"] = "/share/stops";
  CallResult r = As("admin", kActionApi, "export", p);
  ASSERT_TRUE(r.success()) << r.raw;
  task = r.data()["task_id"].asString();
  Json::Value t = Follow("admin", task, [&](const Json::Value& v) {
    if (!stopped && v["data"].isObject() && v["data"].isMember("name")) {
      Json::Value q;
      q["task_id"] = task;
      // The flag takes the result of the stop call, so a stop that was refused is tried again at
      // the next view.
      stopped = As("admin", "ULVO.API.Task", "stop", q).success();
    }
  });
  ASSERT_TRUE(stopped);
  EXPECT_EQ(t["last"]["error"]["code"].asInt(), 931) << t;
  EXPECT_EQ(CountLogged("Stop exporting the virtual machine [web-stop]."), 1);
  // B's export ended too, and nothing stayed on A.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(ShareEntries(dir).empty());
  EXPECT_EQ(UploadIds(A), ids_before);
  EXPECT_EQ(FilesBelow(c_->host(A).root + "/var/run/talvenor/upload"), uploads_before);
  bool b_running = false;
  CallResult tasks = c_->Call(B, "ULVO.API.Task", 1, "list", Json::Value(Json::objectValue));
  for (const auto& e : tasks.data()["tasks"])
    if (!e["finished"].asBool() && e["task_id"].asString().find("QXCGuest") != std::string::npos)
      b_running = true;
  EXPECT_FALSE(b_running) << tasks.raw;

  // The next export of the guest succeeds.
  Json::Value again = ExportAndFollow("admin", id, "/share/stops");
  ASSERT_TRUE(again["last"]["success"].asBool()) << again;
  // The plain name, without a " (1)", shows once more that the stopped export left no file in the
  // folder.
  EXPECT_TRUE(fs::is_regular_file(dir + "/web-stop.ova"));
}

}  // namespace
