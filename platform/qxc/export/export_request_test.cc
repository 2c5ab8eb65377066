// A host's request for a disk's export is written in one transaction that
// holds only while no other request holds the disk: none, one of this host,
// or (for a guest's own start or move) one of the same guest.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "qxc/export/disk_export.h"
#include "qxc/store/dashboard.h"
#include "talvenor/hostroot.h"
#include "testing/etcd_suite.h"

namespace UlvoQXC {
namespace {

using DB::DashCate;
using DB::Dashboard;

constexpr char kSelf[] = "11111111-2222-3333-4444-555555555555";  // the fixture's host
constexpr char kRepoHost[] = "aaaaaaaa-0000-4000-8000-0000000000a1";
constexpr char kOther[] = "aaaaaaaa-0000-4000-8000-0000000000a2";
constexpr char kRepo[] = "eeeeeeee-0000-4000-8000-000000000001";
constexpr char kDisk[] = "dddddddd-0000-4000-8000-000000000001";
constexpr char kGuest[] = "99999999-0000-4000-8000-000000000001";
constexpr char kOtherGuest[] = "99999999-0000-4000-8000-000000000002";

class ExportRequestTest : public Testing::EtcdSuiteTest {
 protected:
  void SetUp() override {
    Json::Value host;
    host[DB::_k::ip] = "127.0.0.1";
    ASSERT_EQ(Dashboard(DashCate::Host, kRepoHost).Set(host, DB::_k::object), 0);
    Json::Value repo;
    repo[DB::_k::host_id] = kRepoHost;
    repo[DB::_k::location_volume] = "/volume1";
    ASSERT_EQ(Dashboard(DashCate::Repository, kRepo).Set(repo, DB::_k::object), 0);
    Json::Value disk;
    disk[DB::_k::repository_id] = kRepo;
    disk[DB::_k::guest_id] = kGuest;
    disk["format"] = "qcow2";
    ASSERT_EQ(Dashboard(DashCate::vDisk, kDisk).Set(disk, DB::_k::object), 0);
    // The repository's host admits this host already: a request written
    // is answered at once.
    Json::Value ready;
    ready["host"] = kRepoHost;
    ready["addr"] = "127.0.0.1";
    ready["port"] = 1;
    ready["clients"].append(kSelf);
    ASSERT_EQ(Dashboard(DashCate::vDisk, kDisk).Set(ready, "export_ready"), 0);
  }

  // The host of the request stored for the disk ("" when none).
  static std::string Asker() {
    Json::Value want;
    if (Dashboard(DashCate::vDisk, kDisk).Get(want, "export_want") != 0) return "";
    return want["host"].asString();
  }
};

TEST_F(ExportRequestTest, ARequestOfAnotherHostOrGuestIsNotOverwritten) {
  struct Case {
    const char* name;
    const char* held_host;   // nullptr: no request stored
    const char* held_guest;
    bool own_host_only;      // a load of the disk rather than its guest's start
    int rc;
    std::string asker;       // after
  } cases[] = {
      {"no request", nullptr, nullptr, false, 0, kSelf},
      {"this host's, another guest", kSelf, kOtherGuest, true, 0, kSelf},
      {"the same guest's on another host", kOther, kGuest, false, 0, kSelf},
      {"the same guest's on another host, for a load", kOther, kGuest, true, -EBUSY, kOther},
      {"another guest's on another host", kOther, kOtherGuest, false, -EBUSY, kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Dashboard(DashCate::vDisk, kDisk).RmDirForce("export_want"), 0);
    if (c.held_host) {
      Json::Value held;
      held["host"] = c.held_host;
      held["guest"] = c.held_guest;
      ASSERT_EQ(Dashboard(DashCate::vDisk, kDisk).Set(held, "export_want"), 0);
    }
    EXPECT_EQ(DiskExportRequest(kGuest, {kDisk}, c.own_host_only), c.rc);
    EXPECT_EQ(Asker(), c.asker);
  }
  // A disk without its record is unknown.
  EXPECT_EQ(DiskExportRequest(kGuest, {"dddddddd-0000-4000-8000-0000000000ff"}), -ENOENT);
}


// Where a domain reaches the disk: on the repository's host its loop
// device while that host serves exports (its export announced), the file
// itself otherwise; on any other host the export.
TEST_F(ExportRequestTest, TheRepositorysHostReachesItsDiskThroughItsLoopDeviceWhileItServes) {
  DiskPlace place;
  ASSERT_EQ(DiskExportPlace(kDisk, kRepoHost, &place), 0);
  EXPECT_TRUE(place.local);
  EXPECT_FALSE(place.network);
  EXPECT_EQ(place.rel_file, std::string("/volume1/@talvenor/") + kRepo + "/" + kDisk + ".qcow2");
  EXPECT_EQ(place.rel_dev, std::string("/run/talvenor/localdisk/") + kDisk);
  EXPECT_EQ(place.dev, talvenor::RootPath(place.rel_dev));

  ASSERT_EQ(DiskExportPlace(kDisk, kOther, &place), 0);
  EXPECT_TRUE(place.network);
  EXPECT_FALSE(place.local);
  EXPECT_EQ(place.port, 1);

  // No export announced: the repository's host opens the file itself.
  ASSERT_EQ(Dashboard(DashCate::vDisk, kDisk).RmDirForce("export_ready"), 0);
  ASSERT_EQ(DiskExportPlace(kDisk, kRepoHost, &place), 0);
  EXPECT_FALSE(place.local);
  EXPECT_FALSE(place.network);
  EXPECT_EQ(place.file, talvenor::RootPath(place.rel_file));
  EXPECT_TRUE(place.rel_dev.empty());
}

}  // namespace
}  // namespace UlvoQXC
