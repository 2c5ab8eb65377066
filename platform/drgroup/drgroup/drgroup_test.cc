// Snapshot ids and path confinement of the DR-group library (no cluster).
#include "drgroup/drgroup.h"

#include <btrfsutil.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "talvenor/hostroot.h"
#include "testing/btrfs_image.h"

namespace {

// The tight loop makes ids faster than the millisecond clock is likely to advance, so the order
// check also covers ids that share one timestamp.
TEST(DrGroup, SnapshotIdsAreUuidV7InCreationOrder) {
  std::string prev;
  std::set<std::string> seen;
  for (int i = 0; i < 5000; ++i) {
    std::string id = UlvoDRGroup::NewGsnapId();
    ASSERT_EQ(id.size(), 36u);
    // In the 8-4-4-4-12 layout index 14 opens the third group, the version digit, and index 19
    // opens the fourth, whose top two bits are the variant 10, hence 8, 9, a or b.
    EXPECT_EQ(id[14], '7') << id;
    EXPECT_TRUE(id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b') << id;
    // The comparison is strict and bytewise; the empty start value sorts before the first id.
    EXPECT_LT(prev, id);
    prev = id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 5000u);
}

TEST(DrGroup, PathsAreBuiltOnlyFromIds) {
  char tmpl[] = "/tmp/drgroup_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // The root has to be moved before the first path call, because the expected paths below begin
  // with the temporary folder.
  talvenor::SetHostRoot(tmpl);
  std::filesystem::create_directories(std::string(tmpl) + "/volume1");
  const std::string g = "3c9a1e52-7d4b-4f0e-8a6c-1b2d3e4f5a6b";
  const std::string s = UlvoDRGroup::NewGsnapId();
  EXPECT_EQ(UlvoDRGroup::GsnapPath("/volume1", g, s),
            std::string(tmpl) + "/volume1/@GuestSnap/" + g + "/" + s);
  // The last two samples are near misses: a valid id with a parent step appended, and one whose
  // last group has 11 digits instead of 12. Each sample is tried in the group and in the snapshot
  // position.
  for (const std::string& bad : std::vector<std::string>{"", "..", "../../etc", g + "/..",
                                                         "3c9a1e52-7d4b-4f0e-8a6c-1b2d3e4f5a6"}) {
    EXPECT_EQ(UlvoDRGroup::GsnapPath("/volume1", bad, s), "") << bad;
    EXPECT_EQ(UlvoDRGroup::GsnapPath("/volume1", g, bad), "") << bad;
    EXPECT_EQ(UlvoDRGroup::GroupDir(bad), "") << bad;
    std::vector<UlvoDRGroup::Gsnapshot> list;
    // A malformed id is an error, while a well-formed id of an unknown group, tested further down,
    // succeeds with an empty list.
    EXPECT_FALSE(UlvoDRGroup::Operation::GsnapshotList(bad, list, false));
  }
  // Both ids are valid here, so only the volume can cause the refusal.
  EXPECT_EQ(UlvoDRGroup::GsnapPath("/volume1/../etc", g, s), "");
  EXPECT_EQ(UlvoDRGroup::GsnapPath("/etc", g, s), "");
  // An unknown group has no snapshots and is not made by a read.
  std::vector<UlvoDRGroup::Gsnapshot> list;
  EXPECT_TRUE(UlvoDRGroup::Operation::GsnapshotList(g, list, false));
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(std::filesystem::exists(UlvoDRGroup::GroupDir(g)));
  std::filesystem::remove_all(tmpl);
}

// A received copy: registered only where its subvolume already lies, then
// listed with its records and target map.
TEST(DrGroup, SyncRegistersAReceivedCopy) {
  char tmpl[] = "/tmp/drgroup_sync.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  talvenor::SetHostRoot(tmpl);
  std::string err;
  // The copy has to be a real subvolume, so the test needs a btrfs file system, here 256 MiB (256
  // << 20 bytes), and fails rather than skips when it cannot get one.
  auto vol = talvenor::testing::BtrfsImage::Create(std::string(tmpl) + "/volume1", 256ull << 20, &err);
  ASSERT_TRUE(vol) << err;
  const std::string g = "3c9a1e52-7d4b-4f0e-8a6c-1b2d3e4f5a6b";
  const std::string id = UlvoDRGroup::NewGsnapId();
  Json::Value rec;
  rec["gsnap_id"] = id;
  rec["guest_id"] = g;
  rec["gsnap_name"] = "copy";
  rec["create_time"] = 1700000000;
  rec["cwtype"] = 1;
  rec["guest"]["name"] = "vm";
  rec["guest_disks"] = Json::Value(Json::arrayValue);
  rec["guest_nics"] = Json::Value(Json::arrayValue);
  Json::Value targets(Json::arrayValue);
  targets.append(Json::Value(Json::objectValue));
  targets[0]["host_id"] = "h1";
  // Not there yet: refused, nothing recorded.
  EXPECT_EQ(UlvoDRGroup::Operation::GsnapSync(g, "/volume1", rec, targets), -1);
  const std::string path = UlvoDRGroup::GsnapPath("/volume1", g, id);
  // Only the parent folders are made, since the btrfs call creates the last path component itself.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_EQ(btrfs_util_create_subvolume(path.c_str(), 0, nullptr, nullptr), BTRFS_UTIL_OK);
  Json::Value bad = rec;
  // The subvolume exists by now, so this refusal is due to the id, and the next one to the volume.
  bad["gsnap_id"] = "../" + id;
  EXPECT_EQ(UlvoDRGroup::Operation::GsnapSync(g, "/volume1", bad, targets), -1);
  EXPECT_EQ(UlvoDRGroup::Operation::GsnapSync(g, "/etc", rec, targets), -1);
  ASSERT_EQ(UlvoDRGroup::Operation::GsnapSync(g, "/volume1", rec, targets), 0);
  EXPECT_EQ(UlvoDRGroup::Operation::GsnapSync(g, "/volume1", rec, targets), -1);  // once only

  std::vector<UlvoDRGroup::Gsnapshot> list;
  ASSERT_TRUE(UlvoDRGroup::Operation::GsnapshotList(g, list, false));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].gsnap_id, id);
  EXPECT_TRUE(list[0].is_received);
  EXPECT_EQ(list[0].name, "copy");
  Json::Value conf;
  ASSERT_TRUE(UlvoDRGroup::Operation::GsnapRecord(id, "guest", conf));
  EXPECT_EQ(conf["name"].asString(), "vm");
  std::vector<UlvoDRGroup::TargetReplica> t;
  ASSERT_TRUE(UlvoDRGroup::Operation::TargetReplicaList(id, t));
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].ToJson()["host_id"].asString(), "h1");
  struct stat st {};
  ASSERT_EQ(stat((UlvoDRGroup::GroupDir(g) + "/gsnap.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The subvolume goes first, then the image is released, and only then is the folder that
  // contained both removed.
  btrfs_util_delete_subvolume(path.c_str(), 0);
  vol.reset();
  std::filesystem::remove_all(tmpl);
}

}  // namespace
