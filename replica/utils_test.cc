// Snapshot utilities on a real btrfs file system: listings, received UUIDs
// and their paths on a volume mounted at the top level and on one mounted
// through a subvolume.

#include "replica/utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

#include "btrfsvol/btrfsvol.h"
#include "replica/snap_replica.h"
#include "testing/btrfs_image.h"

namespace {

namespace fs = std::filesystem;
using namespace UlvoBtrfsReplica::Utils;
using talvenor::testing::BtrfsImage;

std::string Uuid(const std::string& path, bool received) {
  talvenor::btrfs::SubvolInfo info;
  std::string error;
  if (!talvenor::btrfs::GetSubvolInfo(path, &info, &error)) return "";
  return talvenor::btrfs::UuidText(received ? info.received_uuid : info.uuid);
}

TEST(ReplicaUtils, ListingsAndUuidPaths) {
  char tmpl[] = "/tmp/webreplica_utils_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  std::string dir = tmpl;
  std::string error;
  auto img = BtrfsImage::Create(dir + "/top", 256ull << 20, &error);
  ASSERT_NE(nullptr, img) << error;
  using talvenor::testing::CreateSubvolume;
  using talvenor::testing::TakeSnapshot;
  ASSERT_TRUE(CreateSubvolume(img->Path("@vol1"), &error)) << error;
  ASSERT_TRUE(CreateSubvolume(img->Path("src"), &error)) << error;
  fs::create_directories(img->Path("share"));
  ASSERT_TRUE(TakeSnapshot(img->Path("src"), img->Path("share/a"), true, &error)) << error;
  ASSERT_TRUE(TakeSnapshot(img->Path("src"), img->Path("share/b"), true, &error)) << error;
  fs::create_directories(img->Path("share/plain"));

  // Listing: missing folder leaves the output as it was.
  Json::Value out;
  EXPECT_TRUE(processListSnap(img->Path("missing"), out));
  EXPECT_TRUE(out.isNull());
  ASSERT_TRUE(processListSnap(img->Path("share"), out));
  ASSERT_EQ(2u, out["snapshots"].size());
  ASSERT_EQ(2u, out["ruuid"].size());
  for (Json::ArrayIndex i = 0; i < 2; ++i) {
    // Never received: a snapshot answers its own UUID.
    EXPECT_EQ(Uuid(img->Path("share/" + out["snapshots"][i].asString()), false),
              out["ruuid"][i].asString());
  }

  // Receive "a" into the subvolume "@vol1", mounted on its own.
  std::string vol = dir + "/volume1";
  fs::create_directories(vol);
  ASSERT_EQ(0, mount(img->loop_device().c_str(), vol.c_str(), "btrfs", 0, "subvol=@vol1"));
  fs::create_directories(vol + "/dst");
  std::string btrfs = talvenor::btrfs::RealBtrfsPath();
  int pc = -1, cc = -1;
  ASSERT_TRUE(talvenor::testing::PipeCommands({btrfs, "send", "-q", img->Path("share/a")},
                                              {btrfs, "receive", vol + "/dst"}, &pc, &cc));
  ASSERT_EQ(0, pc);
  ASSERT_EQ(0, cc);
  std::string ua = Uuid(img->Path("share/a"), false);
  EXPECT_EQ(ua, Uuid(vol + "/dst/a", true));
  std::string got;
  ASSERT_TRUE(getSnapRecvUUID(vol + "/dst/a", got));
  EXPECT_EQ(ua, got);

  std::string subvol;
  ASSERT_TRUE(mountedSubvolPath(vol, subvol));
  EXPECT_EQ("@vol1", subvol);
  ASSERT_TRUE(mountedSubvolPath(img->mount_point(), subvol));
  EXPECT_EQ("", subvol);

  int fd = open(vol.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  uint64_t id = 1;
  EXPECT_TRUE(getSubvolIdByRuuid(fd, "6f1c1f0e-2b1d-4c55-9a3e-0d9b7f1e2a10", id));
  EXPECT_EQ(0u, id);
  EXPECT_TRUE(getSubvolIdByRuuid(fd, ua, id));
  EXPECT_GT(id, 0u);
  EXPECT_FALSE(getSubvolIdByRuuid(fd, "nope", id));
  close(fd);

  // Three UUIDs, the second received by none: two entries in order, the
  // path on the subvolume mount without the subvolume's own name.
  Json::Value req(Json::objectValue);
  req["ruuid"].append(ua);
  req["ruuid"].append("6f1c1f0e-2b1d-4c55-9a3e-0d9b7f1e2a10");
  req["ruuid"].append(ua);
  Json::Value ans;
  ASSERT_TRUE(getSnapPathByRuuid(vol + "/dst", req, ans));
  ASSERT_EQ(2u, ans["ruuid"].size());
  EXPECT_EQ(fs::canonical(vol).string() + "/dst/a", ans["remote_path"][0].asString());
  EXPECT_EQ(ans["remote_path"][0], ans["remote_path"][1]);
  // On the top-level mount the same subvolume is under "@vol1".
  Json::Value top;
  ASSERT_TRUE(getSnapPathByRuuid(img->Path("share"), req, top));
  ASSERT_EQ(2u, top["remote_path"].size());
  EXPECT_EQ(fs::canonical(img->mount_point()).string() + "/@vol1/dst/a",
            top["remote_path"][0].asString());

  umount2(vol.c_str(), MNT_DETACH);
  img.reset();
  fs::remove_all(dir);
}

// Sending back toward the site that holds the originals: a received copy
// offered as a clone source makes the receive fail, so the engine leaves it
// out; the same send with the parent alone arrives.
TEST(ReplicaUtils, ReceivedCopiesAreNotOfferedAsCloneSources) {
  char tmpl[] = "/tmp/webreplica_clone_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  std::string dir = tmpl, error;
  auto a = BtrfsImage::Create(dir + "/a", 256ull << 20, &error);
  ASSERT_NE(nullptr, a) << error;
  auto b = BtrfsImage::Create(dir + "/b", 256ull << 20, &error);
  ASSERT_NE(nullptr, b) << error;
  using talvenor::testing::CreateSubvolume;
  using talvenor::testing::PipeCommands;
  using talvenor::testing::TakeSnapshot;
  using talvenor::testing::WriteRandomFile;
  const std::string btrfs = talvenor::btrfs::RealBtrfsPath();
  auto pipe = [&](std::vector<std::string> send, const std::string& into) {
    int pc = -1, cc = -1;
    send.insert(send.begin(), {btrfs, "send", "-q"});
    return PipeCommands(send, {btrfs, "receive", into}, &pc, &cc) && pc == 0 && cc == 0;
  };
  // A: two snapshots, both sent to B; "old" is only in s1.
  ASSERT_TRUE(CreateSubvolume(a->Path("src"), &error)) << error;
  ASSERT_TRUE(WriteRandomFile(a->Path("src/old"), 1 << 20, 1));
  ASSERT_TRUE(TakeSnapshot(a->Path("src"), a->Path("s1"), true, &error)) << error;
  fs::remove(a->Path("src/old"));
  ASSERT_TRUE(WriteRandomFile(a->Path("src/disk2"), 1 << 20, 2));
  ASSERT_TRUE(TakeSnapshot(a->Path("src"), a->Path("s2"), true, &error)) << error;
  ASSERT_TRUE(pipe({a->Path("s1")}, b->mount_point()));
  ASSERT_TRUE(pipe({"-p", a->Path("s1"), a->Path("s2")}, b->mount_point()));
  // B works on from s2, sharing data with its copy of s1, and sends its own
  // snapshot s3 back to A.
  ASSERT_TRUE(TakeSnapshot(b->Path("s2"), b->Path("work"), false, &error)) << error;
  {
    int from = open(b->Path("s1/old").c_str(), O_RDONLY | O_CLOEXEC);
    int to = open(b->Path("work/disk3").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(from, 0);
    ASSERT_GE(to, 0);
    ASSERT_EQ(0, ioctl(to, FICLONE, from));
    close(from);
    close(to);
  }
  ASSERT_TRUE(TakeSnapshot(b->Path("work"), b->Path("s3"), true, &error)) << error;
  fs::create_directories(a->Path("back1"));
  fs::create_directories(a->Path("back2"));
  EXPECT_FALSE(pipe({"-p", b->Path("s2"), "-c", b->Path("s1"), b->Path("s3")}, a->Path("back1")));

  UlvoBtrfsReplica::SnapReplica engine("6f1c1f0e-2b1d-4c55-9a3e-0d9b7f1e2a19");
  std::vector<std::string> clones = {b->Path("s1"), b->Path("s3")};
  engine.DropReceivedCloneSources(clones);
  EXPECT_EQ(std::vector<std::string>{b->Path("s3")}, clones);
  clones = {b->Path("s1")};
  engine.DropReceivedCloneSources(clones);
  ASSERT_TRUE(clones.empty());
  EXPECT_TRUE(pipe({"-p", b->Path("s2"), b->Path("s3")}, a->Path("back2")));
  EXPECT_TRUE(fs::exists(a->Path("back2/s3/disk3")));

  a.reset();
  b.reset();
  fs::remove_all(dir);
}

}  // namespace
