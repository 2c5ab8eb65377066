// "ULVO.QXC.VDisk" and "ULVO.QXC.VNic" on a harness host that founded a
// one-host cluster through the API; its repository lies on a loop-mounted
// btrfs "/volume1", disks are real qemu-img files, and the running guest is
// a real QEMU process of the host's own libvirtd.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "guestlib/instance/vdisk_live.h"
#include "harness/guest_fixture.h"
#include "harness/harness.h"
#include "qxc/store/dashboard.h"
#include "qxc/services/service.h"
#include "qxc/cluster/upgrade.h"
#include "talvenor/json_util.h"
#include "testing/btrfs_image.h"

namespace {

using namespace talvenor::test;
namespace DB = UlvoQXC::DB;
namespace fs = std::filesystem;

constexpr const char* kNetwork = "6f1c2f7e-5a3b-4c1d-9e2f-0a1b2c3d4e5f";
constexpr const char* kOtherNetwork = "0b8e9f10-1a2b-4c3d-8e4f-5a6b7c8d9e0f";
// A well-formed UUID that these tests give to no object, so a request with it passes the format
// check and is decided at the lookup: change_network answers 402 for the vNIC "abc" but 500 for
// this one.
constexpr const char* kUnknown = "11111111-2222-4333-8444-555555555555";
// Requests and guest specs give sizes in MiB, while records, listings and qemu-img give bytes; 64
// MiB reads back as 67108864. The `ull` suffix keeps the products in 64 bits, which the 2 TiB disk
// further down needs.
constexpr unsigned long long kMiB = 1048576ull;

// Helpers are static and act on host 0 of the shared harness `c_`, so a lambda without captures
// can call them too. Each test creates its own guest and goes by the ids it gets back. Since other
// tests' disks may lie on the same volume, a volume listing is searched with Find and not counted.
class GuestVDisk : public FoundedHostSuite<GuestVDisk> {
 public:
  // An ASSERT that fails between Faults and ClearFaults leaves the test at once, before its own
  // ClearFaults line is reached. Tests here rely on starting without a fault left over from
  // another one.
  static constexpr bool kClearFaultsAroundEachTest = true;

 protected:
  // Sends one request to host 0 as admin. V and G below only fix the API name, so a test can state
  // method and parameters alone.
  static CallResult Call(const char* api, const std::string& method, const Json::Value& p) {
    return c_->Call(0, api, 1, method, p, Auth::kAdmin, 120);
  }
  static CallResult V(const std::string& method, const Json::Value& p) {
    return Call("ULVO.QXC.VDisk", method, p);
  }
  static CallResult G(const std::string& method, const Json::Value& p) {
    return Call("ULVO.QXC.Guest", method, p);
  }

  // Each key of `v` names a function and its "result" the value that function is to give; "out"
  // holds data it hands back. The setting stays until ClearFaults, so a test clears it before it
  // goes on to the normal path.
  static void Faults(const Json::Value& v) { WriteFaults(*c_, 0, v); }
  // The namespace must be spelled out: inside the class the plain name finds this member, which
  // hides the harness function. The same holds for DiskFile below.
  static void ClearFaults() { talvenor::test::ClearFaults(*c_, 0); }

  // Creates a general guest with `disks` disks of `mib` MiB (unmap on) and
  // `nics` vNICs; its final task status.
  static Json::Value CreateGuest(int disks, int mib, int nics) {
    // The round brackets in the vector matter: (2, 64) makes two disks of 64 MiB, whereas {2, 64}
    // would make one of 2 MiB and one of 64 MiB. With `disks` 0 the list is empty and `mib` plays
    // no part.
    Json::Value p = GeneralGuestParams("vd", repo_, VNicSpecs(nics, kNetwork),
                                       VDiskSpecs(std::vector<int>(disks, mib)));
    CallResult r = G("create_start", p);
    // ASSERT cannot be used in a function that returns a value, so a refused start is only
    // recorded here. Callers therefore ASSERT "success" on the returned status before they read
    // any ids from it.
    EXPECT_TRUE(r.success()) << r.raw;
    return WaitGuestTask(*c_, 0, r.data()["task_id"].asString());
  }

  // The result is null when there is no such record, which the delete checks use as proof that the
  // record is gone.
  static Json::Value Record(const DB::DashCate& cate, const std::string& id) {
    return GetRecord(*c_, 0, cate, id);
  }

  static std::string DiskFile(const std::string& disk) {
    return talvenor::test::DiskFile(*c_, 0, repo_, disk);
  }

  // The file's virtual size as qemu-img reads it (0 when unreadable).
  static unsigned long long VirtualSize(const std::string& disk) {
    return ImageVirtualSize(*c_, 0, DiskFile(disk));
  }

  // `items` is taken as it comes, so a test can also pass an object where the API wants an array.
  static Json::Value Edit(const Json::Value& items) {
    Json::Value p;
    p["vdisks"] = items;
    return p;
  }
  // A null `size` or `unmap` leaves the member out of the request, which means "not told" to the
  // API and differs from sending a value. Item(d1, Json::Value(), false) holds just "vdisk_id" and
  // "unmap". The arguments are Json values so that a test can send a wrong type. The size is in
  // MiB.
  static Json::Value Item(const std::string& id, const Json::Value& size,
                          const Json::Value& unmap) {
    Json::Value e;
    e["vdisk_id"] = id;
    if (!size.isNull()) e["vdisk_size"] = size;
    if (!unmap.isNull()) e["unmap"] = unmap;
    return e;
  }
  // Builds a request with one member; callers add further members to the result.
  static Json::Value Param(const std::string& name, const Json::Value& value) {
    Json::Value p;
    p[name] = value;
    return p;
  }
};

// Returning a set lets a test compare the whole shape of an entry: an extra member fails it just
// as a missing one does, and order does not matter.
std::set<std::string> Members(const Json::Value& o) {
  std::set<std::string> s;
  for (const auto& n : o.getMemberNames()) s.insert(n);
  return s;
}

// The entry of `list` for `disk` (null when absent).
Json::Value Find(const Json::Value& list, const std::string& disk) {
  for (const auto& e : list)
    if (e["vdisk_id"].asString() == disk) return e;
  return Json::Value();
}

// Lists the same two disks by guest and by volume. The two answers have different shapes: by guest
// an entry carries "total_size" and "used_size", by volume with "vdisk_conf" it carries the disk's
// settings, and the size is then called "size".
TEST_F(GuestVDisk, ListsAGuestsDisksAndTheDisksOnAVolume) {
  Json::Value st = CreateGuest(2, 64, 0);
  ASSERT_TRUE(st["success"].asBool()) << st;
  const std::string guest = st["data"]["guest_id"].asString();
  const Json::Value disks = st["data"]["vdisks"];
  ASSERT_EQ(disks.size(), 2u);

  // By guest.
  CallResult r = V("list", Param("guest_id", guest));
  ASSERT_TRUE(r.success()) << r.raw;
  const Json::Value& list = r.data()["vdisks"];
  ASSERT_EQ(list.size(), 2u) << r.raw;
  for (const auto& d : disks) {
    Json::Value e = Find(list, d.asString());
    EXPECT_EQ(Members(e),
              (std::set<std::string>{"vdisk_id", "guest_id", "repo_id", "total_size", "used_size"}))
        << e;
    EXPECT_EQ(e["guest_id"].asString(), guest);
    EXPECT_EQ(e["repo_id"].asString(), repo_);
    EXPECT_EQ(e["total_size"].asUInt64(), 64 * kMiB);
    // "used_size" is what the file takes up, not its virtual size: a new disk already holds
    // something but far less than its 67108864 bytes, so both bounds are strict.
    EXPECT_GT(e["used_size"].asUInt64(), 0u);
    EXPECT_LT(e["used_size"].asUInt64(), 64 * kMiB);
  }
  // With both, the guest's disks; an unknown guest has none.
  Json::Value both = Param("guest_id", guest);
  both["dst_vol"] = "/volume1";
  r = V("list", both);
  ASSERT_TRUE(r.success()) << r.raw;
  // "repo_id" appears in entries listed by guest and not in those listed by volume, so its
  // presence tells which of the two filters was followed.
  EXPECT_TRUE(r.data()["vdisks"][0].isMember("repo_id")) << r.raw;
  r = V("list", Param("guest_id", kUnknown));
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["vdisks"].size(), 0u);

  // By volume, with "vdisk_conf" (the number among the options is ignored).
  Json::Value vol = Param("dst_vol", "/volume1");
  vol["additional"].append("vdisk_conf");
  vol["additional"].append(5);
  r = V("list", vol);
  ASSERT_TRUE(r.success()) << r.raw;
  for (const auto& d : disks) {
    Json::Value e = Find(r.data()["vdisks"], d.asString());
    EXPECT_EQ(Members(e),
              (std::set<std::string>{"vdisk_id", "guest_id", "uuid", "format", "minor_id", "type",
                                     "size", "unmap", "mode", "is_dummy", "is_meta_disk"}))
        << e;
    EXPECT_EQ(e["size"].asUInt64(), 64 * kMiB);
    EXPECT_TRUE(e["unmap"].asBool());
    EXPECT_EQ(e["mode"].asInt(), 1);
    EXPECT_FALSE(e["is_dummy"].asBool());
  }
  // The two disks of one guest get neighbouring minor ids in the order of creation: if the first
  // has 4, the second has 5.
  EXPECT_EQ(Find(r.data()["vdisks"], disks[0].asString())["minor_id"].asInt() + 1,
            Find(r.data()["vdisks"], disks[1].asString())["minor_id"].asInt());

  // "lun_plan_id" only for a disk that a plan protects.
  Json::Value f;
  // The faked lookup succeeds and maps only the second disk to a plan, so the first one shows what
  // the listing does with a disk that has no entry.
  f["ReplicaPlanIdGet"]["result"] = 0;
  f["ReplicaPlanIdGet"]["out"][disks[1].asString()] = "plan-7";
  Faults(f);
  Json::Value plan = Param("guest_id", guest);
  plan["additional"].append("lun_plan_id");
  r = V("list", plan);
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_FALSE(Find(r.data()["vdisks"], disks[0].asString()).isMember("lun_plan_id")) << r.raw;
  EXPECT_EQ(Find(r.data()["vdisks"], disks[1].asString())["lun_plan_id"].asString(), "plan-7");
  ClearFaults();

  // A disk whose file is gone is not on the volume (its guest still lists it).
  fs::rename(DiskFile(disks[1].asString()), DiskFile(disks[1].asString()) + ".away");
  r = V("list", Param("dst_vol", "/volume1"));
  ASSERT_TRUE(r.success()) << r.raw;
  // This check gives the "mode" check below its meaning: a null entry has no "mode" either, so the
  // disk must first be known to be listed. The request had no "additional", hence no settings in
  // the entry.
  EXPECT_FALSE(Find(r.data()["vdisks"], disks[0].asString()).isNull());
  EXPECT_TRUE(Find(r.data()["vdisks"], disks[1].asString()).isNull());
  EXPECT_FALSE(Find(r.data()["vdisks"], disks[0].asString()).isMember("mode"));
  EXPECT_EQ(V("list", Param("guest_id", guest)).data()["vdisks"].size(), 2u);
  fs::rename(DiskFile(disks[1].asString()) + ".away", DiskFile(disks[1].asString()));

  // Another volume holds none of them.
  r = V("list", Param("dst_vol", "/volume9"));
  // A well-formed volume path without disks is a success with an empty list, unlike the malformed
  // paths below.
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["vdisks"].size(), 0u);

  // Bad input: 402; a listing that cannot be made: 601.
  EXPECT_EQ(V("list", Json::Value(Json::objectValue)).error_code(), 402);
  EXPECT_EQ(V("list", Param("guest_id", "")).error_code(), 402);
  EXPECT_EQ(V("list", Param("guest_id", 7)).error_code(), 402);
  Json::Value not_array = Param("guest_id", guest);
  not_array["additional"] = "vdisk_conf";
  EXPECT_EQ(V("list", not_array).error_code(), 402);
  // These three are non-empty strings, so they pass the parameter check that gives 402 and fail
  // only when the listing is made. An unknown but well-formed guest id gave an empty list above.
  EXPECT_EQ(V("list", Param("guest_id", "abc")).error_code(), 601);
  EXPECT_EQ(V("list", Param("dst_vol", "/volume1/../etc")).error_code(), 601);
  EXPECT_EQ(V("list", Param("dst_vol", "volume1")).error_code(), 601);
}

// Each step builds on the sizes and flags the step before it left: d0 goes from 64 to 128 to 192
// MiB, d1 keeps 64 MiB throughout and loses its unmap flag.
TEST_F(GuestVDisk, EditGrowsDisksKeepsWhatItIsNotToldAndNeverShrinks) {
  Json::Value st = CreateGuest(3, 64, 0);
  ASSERT_TRUE(st["success"].asBool()) << st;
  const std::string d0 = st["data"]["vdisks"][0].asString();
  const std::string d1 = st["data"]["vdisks"][1].asString();
  const std::string d2 = st["data"]["vdisks"][2].asString();
  // Reads the size from the record, while VirtualSize asks the image file. An edit has to change
  // both, so they are checked apart. Each call fetches the record anew.
  auto size_of = [&](const std::string& d) {
    return Record(DB::DashCate::vDisk, d)["size"].asUInt64();
  };
  auto unmap_of = [&](const std::string& d) {
    return Record(DB::DashCate::vDisk, d)["unmap"].asBool();
  };

  // A larger size grows the file; the absent "unmap" keeps the flag on.
  Json::Value items(Json::arrayValue);
  items.append(Item(d0, 128, Json::Value()));
  CallResult r = V("edit", Edit(items));
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(VirtualSize(d0), 128 * kMiB);
  EXPECT_EQ(size_of(d0), 128 * kMiB);
  EXPECT_TRUE(unmap_of(d0));

  // Only "unmap": the size stays; the same size and flag change nothing.
  items = Json::Value(Json::arrayValue);
  items.append(Item(d1, Json::Value(), false));
  items.append(Item(d2, 64, true));
  ASSERT_TRUE(V("edit", Edit(items)).success());
  EXPECT_FALSE(unmap_of(d1));
  EXPECT_EQ(size_of(d1), 64 * kMiB);
  EXPECT_EQ(VirtualSize(d1), 64 * kMiB);
  EXPECT_TRUE(unmap_of(d2));
  EXPECT_EQ(VirtualSize(d2), 64 * kMiB);

  // Three disks, the second unknown: 605, the first and third changed.
  items = Json::Value(Json::arrayValue);
  // The elements are applied one by one: the failure of the second neither undoes the growth of d0
  // from 128 to 192 MiB nor keeps d2 from losing its flag, yet the answer as a whole is 605.
  items.append(Item(d0, 192, Json::Value()));
  items.append(Item(kUnknown, 100, true));
  items.append(Item(d2, Json::Value(), false));
  r = V("edit", Edit(items));
  EXPECT_EQ(r.error_code(), 605) << r.raw;
  EXPECT_EQ(VirtualSize(d0), 192 * kMiB);
  EXPECT_FALSE(unmap_of(d2));
  EXPECT_NE(c_->LogContents(0).find("Failed to get vdisk object of vdisk[" + std::string(kUnknown)),
            std::string::npos);

  // A smaller size: 605, nothing shrunk and the element's flag untouched.
  items = Json::Value(Json::arrayValue);
  // The flag is sent along with the smaller size on purpose. That unmap is still on afterwards
  // shows that a refused element is dropped whole, not applied in part.
  items.append(Item(d0, 64, false));
  EXPECT_EQ(V("edit", Edit(items)).error_code(), 605);
  EXPECT_EQ(VirtualSize(d0), 192 * kMiB);
  EXPECT_EQ(size_of(d0), 192 * kMiB);
  EXPECT_TRUE(unmap_of(d0));

  // A failing resize: 605, the record keeps its size.
  Json::Value f;
  // The request itself is valid, 64 to 256 MiB, so the resize is the one thing that can fail. The
  // record must not run ahead of the file.
  f["vDiskResize"]["result"] = -5;
  Faults(f);
  items = Json::Value(Json::arrayValue);
  items.append(Item(d1, 256, Json::Value()));
  EXPECT_EQ(V("edit", Edit(items)).error_code(), 605);
  EXPECT_EQ(size_of(d1), 64 * kMiB);
  ClearFaults();

  // Malformed requests: 402 before any disk changes.
  Json::Value object(Json::objectValue);
  // The element under "a" is valid by itself, so the 402 is due to "vdisks" being an object and
  // not an array.
  object["a"] = Item(d1, 256, Json::Value());
  EXPECT_EQ(V("edit", Edit(object)).error_code(), 402);
  EXPECT_EQ(V("edit", Json::Value(Json::objectValue)).error_code(), 402);
  // One defect for each element: text, negative and fractional sizes, a flag that is not a
  // boolean, an empty id, an element that is no object, and a size too large. The last is 2^60
  // MiB, or 2^80 bytes, which no 64-bit byte count can hold.
  const Json::Value bad_elements[] = {
      Item(d1, "abc", Json::Value()),
      Item(d1, -1, Json::Value()),
      Item(d1, 1.5, Json::Value()),
      Item(d1, Json::Value(), "yes"),
      Item("", 256, Json::Value()),
      Json::Value("x"),
      Item(d1, Json::Value(Json::UInt64(1) << 60), Json::Value()),
  };
  for (const auto& bad : bad_elements) {
    items = Json::Value(Json::arrayValue);
    // A valid change of d1 goes in front of each bad element. After the loop d1 still has 64 MiB
    // and its flag off, which holds only if the whole list is checked before the first element is
    // applied.
    items.append(Item(d1, 256, true));
    items.append(bad);
    EXPECT_EQ(V("edit", Edit(items)).error_code(), 402) << bad;
  }
  EXPECT_EQ(VirtualSize(d1), 64 * kMiB);
  EXPECT_FALSE(unmap_of(d1));
}

TEST_F(GuestVDisk, LoadUnloadProgressAndDelete) {
  Json::Value st = CreateGuest(2, 64, 0);
  ASSERT_TRUE(st["success"].asBool()) << st;
  const std::string d0 = st["data"]["vdisks"][0].asString();
  const std::string d1 = st["data"]["vdisks"][1].asString();

  for (const char* m : {"load", "unload", "delete", "get_progress"}) {
    EXPECT_EQ(V(m, Json::Value(Json::objectValue)).error_code(), 402) << m;
    EXPECT_EQ(V(m, Param("vdisk_id", "")).error_code(), 402) << m;
  }

  // Load: a disk of this host's repository is its file here (a regular
  // file: not one moved away, not a link); no export is asked for; a failed
  // check of the host's loads answers its own code; an unknown disk is not
  // loaded.
  ASSERT_TRUE(V("load", Param("vdisk_id", d0)).success());
  EXPECT_TRUE(GetRecord(*c_, 0, DB::DashCate::vDisk, d0, "export_want").isNull());
  fs::rename(DiskFile(d0), DiskFile(d0) + ".away");
  EXPECT_EQ(V("load", Param("vdisk_id", d0)).error_code(), 602);
  // The link leads to the real image, so a check that followed links would accept it; 602 shows
  // that the entry itself must be a regular file.
  fs::create_symlink(DiskFile(d0) + ".away", DiskFile(d0));
  EXPECT_EQ(V("load", Param("vdisk_id", d0)).error_code(), 602);
  // Removing the link leaves its target alone; the image then returns to its name for the unload,
  // progress and delete steps.
  fs::remove(DiskFile(d0));
  fs::rename(DiskFile(d0) + ".away", DiskFile(d0));
  Json::Value f;
  // The file of d1 is in place, so only the faked result can make its load fail, and 604 must come
  // through unchanged and not as the usual 602.
  f["QXCLocalStorageKeyUpdate"]["result"] = 604;
  Faults(f);
  EXPECT_EQ(V("load", Param("vdisk_id", d1)).error_code(), 604);
  ClearFaults();
  EXPECT_EQ(V("load", Param("vdisk_id", kUnknown)).error_code(), 602);
  EXPECT_EQ(V("load", Param("vdisk_id", "../../etc/x")).error_code(), 602);

  ASSERT_TRUE(V("unload", Param("vdisk_id", d0)).success());
  // The one load of d1 this test has asked for so far failed with 604, and unloading it still
  // succeeds. The next line loads it without the fault.
  ASSERT_TRUE(V("unload", Param("vdisk_id", d1)).success());
  ASSERT_TRUE(V("load", Param("vdisk_id", d1)).success());
  EXPECT_EQ(V("unload", Param("vdisk_id", kUnknown)).error_code(), 603);

  // Progress: none without a copy job; a job's figures as recorded.
  EXPECT_EQ(V("get_progress", Param("vdisk_id", d0)).error_code(), 607);
  Json::Value done;
  // The setter runs within host 0, where get_progress looks for the job, and its return value
  // comes back through `done`; 0 means that the job was recorded.
  c_->RunInJson(
      0,
      [&] {
        return Json::Value(
            UlvoQXC::vDiskAsyncJobProgressSet(d0, 3, 5 * kMiB, 2 * kMiB, false, false));
      },
      &done);
  ASSERT_EQ(done.asInt(), 0);
  CallResult r = V("get_progress", Param("vdisk_id", d0));
  ASSERT_TRUE(r.success()) << r.raw;
  // The job's own error code is part of the data. The request succeeds although the job reports 3,
  // so a caller has to look at "errcode" as well.
  EXPECT_EQ(r.data()["errcode"].asInt(), 3);
  EXPECT_EQ(r.data()["total_size"].asUInt64(), 5 * kMiB);
  EXPECT_EQ(r.data()["progress"].asUInt64(), 2 * kMiB);
  EXPECT_FALSE(r.data()["is_action_locked"].asBool());
  // A job that does not say keeps the flag set.
  std::ofstream(c_->host(0).root + "/var/lib/talvenor/qxc/vdisk_jobs/" + d1 + ".json")
      << "{\"errcode\":0,\"total_size\":10,\"progress\":10}";
  r = V("get_progress", Param("vdisk_id", d1));
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_TRUE(r.data()["is_action_locked"].asBool());

  // Delete: file and record go; again 606.
  ASSERT_TRUE(fs::exists(DiskFile(d0)));
  ASSERT_TRUE(V("delete", Param("vdisk_id", d0)).success());
  EXPECT_FALSE(fs::exists(DiskFile(d0)));
  EXPECT_TRUE(Record(DB::DashCate::vDisk, d0).isNull());
  // The record went with the first delete, so a repeated one finds no disk and fails just as a
  // malformed id does.
  EXPECT_EQ(V("delete", Param("vdisk_id", d0)).error_code(), 606);
  EXPECT_EQ(V("delete", Param("vdisk_id", "not-a-disk")).error_code(), 606);
  EXPECT_TRUE(fs::exists(DiskFile(d1)));

  // A loaded disk that is deleted loads no more.
  ASSERT_TRUE(V("load", Param("vdisk_id", d1)).success());
  ASSERT_TRUE(V("delete", Param("vdisk_id", d1)).success());
  EXPECT_EQ(V("load", Param("vdisk_id", d1)).error_code(), 602);
  // A new disk must still load after a loaded one was deleted, which ties the 602 above to d1 and
  // shows that load itself goes on working.
  Json::Value other = CreateGuest(1, 64, 0);
  ASSERT_TRUE(other["success"].asBool()) << other;
  const std::string d2 = other["data"]["vdisks"][0].asString();
  ASSERT_TRUE(V("load", Param("vdisk_id", d2)).success());
}

TEST_F(GuestVDisk, ChangeNetworkMovesTheVNicAndReportsFailure) {
  Json::Value st = CreateGuest(0, 64, 1);
  ASSERT_TRUE(st["success"].asBool()) << st;
  const std::string nic = st["data"]["vnics"][0].asString();
  // A null argument leaves its member out, so one helper makes both incomplete requests and
  // requests with a wrong type.
  auto req = [](const Json::Value& vnic, const Json::Value& network) {
    Json::Value p;
    if (!vnic.isNull()) p["vnic_id"] = vnic;
    if (!network.isNull()) p["network_id"] = network;
    return p;
  };
  auto change = [](const Json::Value& p) { return Call("ULVO.QXC.VNic", "change_network", p); };
  auto network_of = [&] { return Record(DB::DashCate::vNic, nic)["network_group_id"].asString(); };

  // These requests fail on their form: a vNIC id that is no UUID, a missing member, and a network
  // given as a number. The check of the record after them shows that nothing was changed.
  EXPECT_EQ(change(req("abc", kOtherNetwork)).error_code(), 402);
  EXPECT_EQ(change(req(Json::Value(), kOtherNetwork)).error_code(), 402);
  EXPECT_EQ(change(req(nic, Json::Value())).error_code(), 402);
  EXPECT_EQ(change(req(nic, 5)).error_code(), 402);
  EXPECT_EQ(network_of(), kNetwork);
  EXPECT_NE(c_->LogContents(0).find("Bad parameters, request:"), std::string::npos);

  CallResult r = change(req(nic, kOtherNetwork));
  ASSERT_TRUE(r.success()) << r.raw;
  EXPECT_TRUE(r.data().isNull());
  EXPECT_EQ(network_of(), kOtherNetwork);
  // An empty network leaves the vNIC unconnected.
  ASSERT_TRUE(change(req(nic, "")).success());
  EXPECT_EQ(network_of(), "");

  // A failed change is answered 500, the vNIC unchanged.
  EXPECT_EQ(change(req(nic, "not-a-network")).error_code(), 500);
  EXPECT_EQ(change(req(kUnknown, kNetwork)).error_code(), 500);
  Json::Value f;
  f["VNicDoChangeNetwork"]["result"] = -1;
  Faults(f);
  EXPECT_EQ(change(req(nic, kNetwork)).error_code(), 500);
  ClearFaults();
  // The vNIC was left unconnected before the failures, so had the last attempt gone through in
  // spite of its error, kNetwork would show up here.
  EXPECT_EQ(network_of(), "");
  EXPECT_NE(c_->LogContents(0).find("VNicDoChangeNetwork failed"), std::string::npos);
}

// Changing requests are answered 507 while the flag is set. Each of them is well-formed and would
// otherwise take effect, so the unchanged file, size and network at the end show that they were
// refused before doing any work.
TEST_F(GuestVDisk, OnlyListRunsDuringAnIncompatibleUpgrade) {
  Json::Value st = CreateGuest(1, 64, 1);
  ASSERT_TRUE(st["success"].asBool()) << st;
  const std::string guest = st["data"]["guest_id"].asString();
  const std::string disk = st["data"]["vdisks"][0].asString();
  // The lambda turns each non-zero return into 1, so the outcome is a plain 0 or 1. An ASSERT is
  // right here, since without the flag the 507 checks would mean nothing and the delete would
  // really run.
  ASSERT_EQ(c_->RunIn(0, [] { return UlvoQXC::QXCSetIncompatibleUpgrading() == 0 ? 0 : 1; }), 0);
  // From here until the flag is unset only EXPECT is used: a failing ASSERT would leave the test
  // early and the host marked as upgrading for the tests after it.
  CallResult r = V("list", Param("guest_id", guest));
  EXPECT_TRUE(r.success()) << r.raw;
  EXPECT_EQ(r.data()["vdisks"].size(), 1u);
  Json::Value items(Json::arrayValue);
  items.append(Item(disk, 128, false));
  EXPECT_EQ(V("edit", Edit(items)).error_code(), 507);
  EXPECT_EQ(V("delete", Param("vdisk_id", disk)).error_code(), 507);
  Json::Value change;
  change["vnic_id"] = st["data"]["vnics"][0];
  change["network_id"] = kOtherNetwork;
  EXPECT_EQ(Call("ULVO.QXC.VNic", "change_network", change).error_code(), 507);
  ASSERT_EQ(c_->RunIn(0, [] { return UlvoQXC::QXCUnsetIncompatibleUpgrading() == 0 ? 0 : 1; }), 0);
  EXPECT_TRUE(fs::exists(DiskFile(disk)));
  EXPECT_EQ(VirtualSize(disk), 64 * kMiB);
  EXPECT_EQ(
      Record(DB::DashCate::vNic, st["data"]["vnics"][0].asString())["network_group_id"].asString(),
      kNetwork);
}

// Follows one disk from 64 to 96 MiB while QEMU has it open. The new size has to show in three
// places: the record, the running guest's block device, and, after power-off, the image file.
TEST_F(GuestVDisk, GrowsTheDiskOfARunningGuestThroughItsBlockDevice) {
  Json::Value st = CreateGuest(1, 64, 0);
  ASSERT_TRUE(st["success"].asBool()) << st;
  const std::string guest = st["data"]["guest_id"].asString();
  const std::string disk = st["data"]["vdisks"][0].asString();
  // The guest is bound to this host before it is powered on, so that its QEMU process runs where
  // Virsh looks for it.
  Json::Value hs = Param("guest_id", guest);
  hs["host_id"] = host_id_;
  ASSERT_TRUE(G("hostset", hs).success());
  CallResult r = G("poweron", Param("guest_id", guest));
  ASSERT_TRUE(r.success()) << r.raw;

  Json::Value items(Json::arrayValue);
  items.append(Item(disk, 96, Json::Value()));
  r = V("edit", Edit(items));
  EXPECT_TRUE(r.success()) << r.raw << c_->LogContents(0);
  EXPECT_EQ(Record(DB::DashCate::vDisk, disk)["size"].asUInt64(), 96 * kMiB);
  const std::string info = Virsh(*c_, 0, {"domblkinfo", guest, "--all"});
  // domblkinfo prints bytes, so the text searched for is "100663296", which is 96 MiB. This is
  // libvirt's own view of the running guest and does not come from the record.
  EXPECT_NE(info.find(std::to_string(96 * kMiB)), std::string::npos) << info;
  // A disk in use is neither unloaded nor deleted.
  EXPECT_EQ(V("unload", Param("vdisk_id", disk)).error_code(), 603);
  EXPECT_EQ(V("delete", Param("vdisk_id", disk)).error_code(), 606);
  EXPECT_TRUE(fs::exists(DiskFile(disk)));
  EXPECT_FALSE(Record(DB::DashCate::vDisk, disk).isNull());

  ASSERT_TRUE(G("poweroff", Param("guest_id", guest)).success());
  EXPECT_EQ(VirtualSize(disk), 96 * kMiB);
  // The same request was answered 603 while the guest ran; with the guest off it succeeds, so the
  // refusal was due to the use and not to the disk.
  EXPECT_TRUE(V("unload", Param("vdisk_id", disk)).success());
}

}  // namespace

// Sizes just under and over 4 GiB and over 2 TiB read back whole: the
// record, the list's total size, the file, a guest clone's copies, growing,
// and the guard against shrinking.
TEST_F(GuestVDisk, SizesOfFourGiBAndMoreReadWhole) {
  // Chosen around 2^32 bytes. 4095 MiB is 4293918720 and just fits in 32 bits; 4097 MiB is
  // 4296015872 and would read as 1048576 if cut to 32 bits; 2097153 MiB is 2199024304128 and would
  // be cut to 1048576 as well. A value shortened anywhere on the way thus shows up.
  const std::vector<int> mib = {4095, 4097, 2 * 1024 * 1024 + 1};
  Json::Value p = GeneralGuestParams("big", repo_, VNicSpecs(1, kNetwork), VDiskSpecs(mib));
  CallResult r = G("create_start", p);
  ASSERT_TRUE(r.success()) << r.raw;
  Json::Value st = WaitGuestTask(*c_, 0, r.data()["task_id"].asString());
  ASSERT_TRUE(st["success"].asBool()) << st;
  const std::string guest = st["data"]["guest_id"].asString();
  const Json::Value disks = st["data"]["vdisks"];
  // Later steps pair disks[i] with mib[i], so the counts must agree first, for the source and then
  // for the clone.
  ASSERT_EQ(disks.size(), mib.size());

  // The clone's disks come in the source's order.
  Json::Value cp = Param("guest_id", guest);
  cp["name"] = "big-clone";
  r = G("clone_start", cp);
  ASSERT_TRUE(r.success()) << r.raw;
  Json::Value cst = WaitGuestTask(*c_, 0, r.data()["task_id"].asString());
  ASSERT_TRUE(cst["success"].asBool()) << cst;
  const std::string clone = cst["data"]["guest_id"].asString();
  const Json::Value clone_disks = cst["data"]["vdisks"];
  ASSERT_EQ(clone_disks.size(), mib.size());

  // Source and clone go through the same checks. Record, listing and image file are read
  // separately, so a failure tells which of them lost the size.
  for (const auto& [g, ds] : {std::pair{guest, disks}, std::pair{clone, clone_disks}}) {
    r = V("list", Param("guest_id", g));
    ASSERT_TRUE(r.success()) << r.raw;
    for (size_t i = 0; i < mib.size(); ++i) {
      // The cast picks one overload: a size_t index fits the signed and the unsigned operator[] of
      // Json::Value equally well and would be ambiguous.
      const std::string d = ds[static_cast<int>(i)].asString();
      const unsigned long long want = static_cast<unsigned long long>(mib[i]) * kMiB;
      EXPECT_EQ(Record(DB::DashCate::vDisk, d)["size"].asUInt64(), want) << g << " " << mib[i];
      EXPECT_EQ(Find(r.data()["vdisks"], d)["total_size"].asUInt64(), want) << g << " " << mib[i];
      EXPECT_EQ(VirtualSize(d), want) << g << " " << mib[i];
    }
  }

  // The exported archive's disk images, read in place (tar member after
  // member), have the same virtual sizes.
  Json::Value ep = Param("guest_id", guest);
  ep["src_host_id"] = host_id_;
  r = G("export_start", ep);
  ASSERT_TRUE(r.success()) << r.raw;
  Json::Value est = WaitGuestTask(*c_, 0, r.data()["task_id"].asString());
  ASSERT_TRUE(est["success"].asBool()) << est;
  Json::Value up;
  // The finished task gives only an id; the path of the archive stands in the JSON file that bears
  // this id.
  talvenor::JsonFromFile(c_->host(0).root + "/var/lib/talvenor/qxc/uploads/" +
                             est["data"]["ova_path_task_id"].asString() + ".json",
                         &up);
  const std::string ova = up["path"].asString();
  // `up` starts out null, and "path" of a null value reads as an empty string, so a record that
  // was not loaded stops the test here and not at a puzzling tar error.
  ASSERT_FALSE(ova.empty()) << est;
  // Only the members' headers are read: the images between them are
  // what qemu-img reads.
  std::ifstream in(ova, std::ios::binary);
  unsigned long long pos = 0;
  // Runs over one member more than there are disks. Member 0 comes before the images and is only
  // stepped over; members 1 to 3 belong to mib[0] to mib[2], hence the i - 1 below.
  for (size_t i = 0; i <= mib.size(); ++i) {
    char header[512];
    in.seekg(static_cast<std::streamoff>(pos));
    ASSERT_TRUE(in.read(header, sizeof header)) << "no tar header at " << pos << " of " << ova;
    // A tar header keeps the member's size as octal text at offset 124, here 11 digits:
    // "00000200000" is 65536. It is the length of the image's data in the archive, not the virtual
    // size of the disk.
    const unsigned long long size =
        std::strtoull(std::string(header + 124, 11).c_str(), nullptr, 8);
    if (i > 0) {
      // Drivers are nested to open an image without unpacking it: the file driver opens the
      // archive, the raw driver narrows it to `size` bytes starting behind the 512-byte header,
      // and the vmdk driver sees that window as a whole file.
      const std::string opts =
          "driver=vmdk,file.driver=raw,file.offset=" + std::to_string(pos + 512) +
          ",file.size=" + std::to_string(size) + ",file.file.driver=file,file.file.filename=" + ova;
      std::string info;
      ASSERT_EQ(c_->ExecIn(0, {"/usr/bin/qemu-img", "info", "-U", "--output=json", "--image-opts",
                               opts},
                           &info),
                0)
          << info;
      Json::Value parsed;
      // Parsing starts at the first brace, so text printed ahead of the JSON does no harm.
      ASSERT_TRUE(talvenor::JsonParse(info.substr(info.find('{')), &parsed)) << info;
      EXPECT_EQ(parsed["virtual-size"].asUInt64(),
                static_cast<unsigned long long>(mib[i - 1]) * kMiB)
          << mib[i - 1];
    }
    // Goes to the next header: 512 bytes for this header plus the data rounded up to full 512-byte
    // blocks. A member of 513 bytes takes 1024, so `pos` moves by 1536; one of 1024 bytes needs no
    // padding and moves it by 1536 too.
    pos += 512 + (size + 511) / 512 * 512;
  }

  for (size_t i = 0; i < mib.size(); ++i) {
    const std::string d = disks[static_cast<int>(i)].asString();
    const unsigned long long want = static_cast<unsigned long long>(mib[i]) * kMiB;
    // One MiB smaller is refused; one MiB larger grows the file.
    Json::Value items(Json::arrayValue);
    // For the 4097 MiB disk this asks for 4096 MiB, exactly 2^32 bytes, whose low 32 bits are all
    // zero. The comparison with the present size must use the full value to refuse it as a shrink.
    items.append(Item(d, mib[i] - 1, Json::Value()));
    EXPECT_EQ(V("edit", Edit(items)).error_code(), 605) << mib[i];
    EXPECT_EQ(VirtualSize(d), want) << mib[i];
    items = Json::Value(Json::arrayValue);
    // The 4095 MiB disk grows to 4096 MiB here and so crosses 2^32 bytes; the 2 TiB one goes to
    // 2097154 MiB. Since the refused edit left the file alone, the result is exactly one MiB above
    // `want`.
    items.append(Item(d, mib[i] + 1, Json::Value()));
    EXPECT_TRUE(V("edit", Edit(items)).success()) << mib[i];
    EXPECT_EQ(VirtualSize(d), want + kMiB) << mib[i];
  }
}
