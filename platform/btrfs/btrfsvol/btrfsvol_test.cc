/*
 * Runs the ULVO calls and the tool path lookup against real btrfs images and compares the results
 * with what each test set up. The fixture gives each of its tests a temporary folder and image of
 * its own, so subvolumes made in one cannot show up in another. The tool path test needs no image,
 * but it changes the process-wide host root and environment, and at its end sets the root to "/"
 * and unsets the variable.
 */
#include "btrfsvol/btrfsvol.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "btrfsvol/process.h"
#include "talvenor/hostroot.h"
#include "testing/btrfs_image.h"

namespace talvenor::btrfs {
namespace {

using talvenor::testing::BtrfsImage;

// tmp_ is the folder that holds everything, vol_ the mount point of the image and img_ its owner.
// A failed ASSERT in SetUp keeps the test body from running, so tests use img_ and vol_ without
// checking them.
class BtrfsVolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so the template must be a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/tvbtrfs-vol-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    std::string err;
    img_ = BtrfsImage::Create(tmp_ + "/vol", 320ull << 20, &err);
    ASSERT_NE(img_, nullptr) << err;
    vol_ = img_->mount_point();
  }
  void TearDown() override {
    // The image object is destroyed before the folder is removed, so rm does not work on a tree
    // whose image is still held.
    img_.reset();
    std::vector<std::string> args = {"/bin/rm", "-rf", tmp_};
    std::string out;
    RunCapture(args, &out, nullptr);
  }
  std::string tmp_, vol_;
  std::unique_ptr<BtrfsImage> img_;
};

// The tree puts one subvolume inside another and one inside a plain folder, so listing has to
// descend through both kinds of parent.
TEST_F(BtrfsVolTest, SubvolumeTestListSnapshotAndDelete) {
  std::string err;
  ASSERT_TRUE(testing::CreateSubvolume(vol_ + "/a", &err)) << err;
  ASSERT_TRUE(testing::CreateSubvolume(vol_ + "/a/nested", &err)) << err;
  ASSERT_TRUE(testing::WriteFile(vol_ + "/a/file", "data"));
  ASSERT_EQ(mkdir((vol_ + "/plain").c_str(), 0755), 0);
  ASSERT_TRUE(testing::CreateSubvolume(vol_ + "/plain/inner", &err)) << err;

  // The mount root counts as a subvolume, while a plain folder, a regular file and a path on
  // another file system give 0. Only the missing path is an error.
  const struct {
    std::string path;
    int want;
  } checks[] = {{vol_ + "/a", 1},
                {vol_ + "/a/nested", 1},
                {vol_ + "/plain", 0},
                {vol_ + "/a/file", 0},
                {vol_, 1},
                {"/proc", 0},
                {vol_ + "/missing", -1}};
  for (const auto& c : checks) {
    EXPECT_EQ(ULVOBtrfsIsSubVol(c.path.c_str()), c.want) << c.path;
  }

  std::vector<std::string> list;
  ASSERT_EQ(ULVOBtrfsListSubvol(vol_.c_str(), vol_.c_str(), &list), 0);
  // a/nested comes before a, because a caller that deletes in list order must remove the child
  // first.
  EXPECT_EQ(list,
            (std::vector<std::string>{vol_ + "/a/nested", vol_ + "/a", vol_ + "/plain/inner"}));
  list.clear();
  ASSERT_EQ(ULVOBtrfsListSubvol(vol_.c_str(), (vol_ + "/plain").c_str(), &list), 0);
  EXPECT_EQ(list, std::vector<std::string>{vol_ + "/plain/inner"});
  // A folder outside the named volume is refused.
  list.clear();
  EXPECT_LT(ULVOBtrfsListSubvol((vol_ + "/plain").c_str(), (vol_ + "/a").c_str(), &list), 0);
  EXPECT_TRUE(list.empty());

  ASSERT_EQ(ULVOBtrfsSnapshotTake((vol_ + "/a").c_str(), (vol_ + "/snap").c_str()), 0);
  EXPECT_EQ(ULVOBtrfsIsSubVol((vol_ + "/snap").c_str()), 1);
  std::map<std::string, std::string> info;
  ASSERT_EQ(ULVOSnapFillSubvolInfoWithPath((vol_ + "/snap").c_str(), &info), 0);
  EXPECT_EQ(info["readonly"], "0");
  std::string diff;
  EXPECT_TRUE(testing::WriteFile(vol_ + "/snap/new", "x"));  // writable
  // The destination now exists, so a second snapshot to the same path must fail.
  EXPECT_LT(ULVOBtrfsSnapshotTake((vol_ + "/a").c_str(), (vol_ + "/snap").c_str()), 0);

  // Delete: nested subvolumes go too; a missing path counts as deleted; a
  // plain folder is refused and kept.
  EXPECT_EQ(ULVOBtrfsDeleteSubvolFaultTolerant((vol_ + "/a").c_str()), 0);
  EXPECT_NE(access((vol_ + "/a").c_str(), F_OK), 0);
  EXPECT_EQ(ULVOBtrfsDeleteSubvolFaultTolerant((vol_ + "/a").c_str()), 0);
  EXPECT_LT(ULVOBtrfsDeleteSubvolFaultTolerant((vol_ + "/plain").c_str()), 0);
  EXPECT_EQ(access((vol_ + "/plain/inner").c_str(), F_OK), 0);
}

TEST_F(BtrfsVolTest, ReceivedUuidOfAReceivedSnapshot) {
  std::string err;
  ASSERT_TRUE(testing::CreateSubvolume(vol_ + "/src", &err)) << err;
  ASSERT_TRUE(testing::WriteFile(vol_ + "/src/f", "content"));
  ASSERT_TRUE(testing::TakeSnapshot(vol_ + "/src", vol_ + "/snap", true, &err)) << err;
  ASSERT_EQ(mkdir((vol_ + "/recv").c_str(), 0755), 0);
  int sc = -1, rc = -1;
  ASSERT_TRUE(testing::PipeCommands({RealBtrfsPath(), "send", "-q", vol_ + "/snap"},
                                    {RealBtrfsPath(), "receive", "-q", vol_ + "/recv"}, &sc, &rc));
  ASSERT_EQ(sc, 0);
  ASSERT_EQ(rc, 0);

  std::map<std::string, std::string> snap, recv;
  ASSERT_EQ(ULVOSnapFillSubvolInfoWithPath((vol_ + "/snap").c_str(), &snap), 0);
  ASSERT_EQ(ULVOSnapFillSubvolInfoWithPath((vol_ + "/recv/snap").c_str(), &recv), 0);
  // A snapshot taken locally has no received UUID, so the nil text is expected. The received copy
  // records the UUID of the snapshot it was sent from.
  EXPECT_EQ(snap["ruuid"], "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(recv["ruuid"], snap["uuid"]);
  EXPECT_NE(recv["uuid"], snap["uuid"]);
  EXPECT_EQ(recv["readonly"], "1");
  // The stream carries the source's ctransid, which receive stores as the copy's stransid.
  // Together with the UUID it ties the copy to the state that was sent.
  EXPECT_EQ(recv["stransid"], snap["ctransid"]);
  EXPECT_LT(ULVOSnapFillSubvolInfoWithPath((vol_ + "/missing").c_str(), &recv), 0);
}

TEST_F(BtrfsVolTest, FileSystemTypeMountRecordAndVolumePath) {
  std::string err;
  ASSERT_TRUE(testing::CreateSubvolume(vol_ + "/sv", &err)) << err;
  ASSERT_EQ(mkdir((vol_ + "/sv/deep").c_str(), 0755), 0);
  EXPECT_EQ(ULVOGetFSType((vol_ + "/sv/deep").c_str(), 0), ULVO_FSTYPE_BTRFS);
  EXPECT_NE(ULVOGetFSType("/proc", 0), ULVO_FSTYPE_BTRFS);
  EXPECT_LT(ULVOGetFSType((vol_ + "/none").c_str(), 0), 0);

  ULVOMountVolInfo info;
  memset(&info, 0, sizeof(info));
  ASSERT_EQ(ULVOMountVolInfoGet((vol_ + "/sv/deep").c_str(), &info), 0);
  // Type and mount point are read by byte offset, not by field name, to check the layout itself:
  // three 4-byte fields put the type at 12, and 12 + 4 + 36 bytes of device text put the mount
  // point at 52.
  int type = 0;
  memcpy(&type, reinterpret_cast<const char*>(&info) + 12, sizeof(type));
  EXPECT_EQ(type, 3);
  EXPECT_STREQ(reinterpret_cast<const char*>(&info) + 52, vol_.c_str());

  char buf[kULVOVolumePathMax];
  ASSERT_EQ(VolumePathParseEx((vol_ + "/sv/deep").c_str(), buf), 0);
  EXPECT_STREQ(buf, vol_.c_str());
  // Eight bytes leave room for seven characters and the NUL, too few for this mount point.
  char tiny[8];
  EXPECT_LT(VolumePathParseEx((vol_ + "/sv").c_str(), tiny, sizeof(tiny)), 0);
  EXPECT_EQ(errno, ENAMETOOLONG);

  // A mount point too long for the record fails instead of being cut short.
  std::string long_mp = tmp_ + "/" + std::string(60, 'm');
  // The folder's 23 characters, a slash and 60 letters make 84: too long for the 60-byte record
  // field, yet within the 144-byte buffer, so the record call fails and VolumePathParseEx
  // succeeds.
  auto img2 = BtrfsImage::Create(long_mp, 128ull << 20, &err);
  ASSERT_NE(img2, nullptr) << err;
  memset(&info, 0, sizeof(info));
  EXPECT_LT(ULVOMountVolInfoGet(long_mp.c_str(), &info), 0);
  EXPECT_EQ(errno, ENAMETOOLONG);
  ASSERT_EQ(VolumePathParseEx(long_mp.c_str(), buf), 0);
  EXPECT_EQ(std::string(buf), long_mp);
}

TEST_F(BtrfsVolTest, SizeEstimateIsCloseToTheRealStream) {
  std::string err;
  ASSERT_TRUE(testing::CreateSubvolume(vol_ + "/src", &err)) << err;
  ASSERT_TRUE(testing::FillSampleTree(vol_ + "/src", 7, 40, &err)) << err;
  ASSERT_TRUE(testing::TakeSnapshot(vol_ + "/src", vol_ + "/s1", true, &err)) << err;
  // Between the snapshots one 5 MiB file is added and one file removed, so the incremental stream
  // covers new data as well as a deletion.
  ASSERT_TRUE(testing::WriteRandomFile(vol_ + "/src/dir0/added", 5 << 20, 99));
  ASSERT_EQ(unlink((vol_ + "/src/dir1/sub1/f1").c_str()), 0);
  ASSERT_TRUE(testing::TakeSnapshot(vol_ + "/src", vol_ + "/s2", true, &err)) << err;

  const struct {
    const char* name;
    std::vector<std::string> send_args;
    std::string parent;
  } cases[] = {
      {"full", {vol_ + "/s1"}, ""},
      {"incremental", {"-p", vol_ + "/s1", vol_ + "/s2"}, vol_ + "/s1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    std::vector<std::string> argv = {RealBtrfsPath(), "send", "-q"};
    argv.insert(argv.end(), c.send_args.begin(), c.send_args.end());
    ASSERT_EQ(RunCapture(argv, &out, nullptr), 0);
    double real = static_cast<double>(out.size());

    std::vector<std::string> snaps = {c.send_args.back()};
    unsigned long long size = 1;
    FILE* stream = nullptr;
    ASSERT_EQ(ULVOShareSnapCalculateTotalSize(
                  &snaps, nullptr, c.parent.empty() ? nullptr : c.parent.c_str(), &size, &stream),
              0);
    ASSERT_NE(stream, nullptr);
    char line[1024];
    unsigned long long last = 0, value = 0;
    int lines = 0;
    while (fgets(line, sizeof(line), stream)) {
      ASSERT_EQ(sscanf(line, "About:%llu\n", &value), 1) << line;
      // Running estimates may repeat but not shrink, and the last one read is the final figure.
      EXPECT_GE(value, last);
      last = value;
      ++lines;
    }
    fclose(stream);
    EXPECT_GE(lines, 1);
    // For a real stream of 5,000,000 bytes the estimate may be off by 50,000 either way.
    EXPECT_NEAR(static_cast<double>(last), real, real * 0.01) << "estimate " << last;
  }
  // Paths that could pass for options, or that are no subvolumes, are
  // refused before anything runs.
  for (const std::string& bad : {std::string("-f/etc/passwd"), vol_ + "/src/dir0"}) {
    std::vector<std::string> snaps = {bad};
    FILE* stream = nullptr;
    unsigned long long size = 0;
    EXPECT_LT(ULVOShareSnapCalculateTotalSize(&snaps, nullptr, nullptr, &size, &stream), 0);
    EXPECT_EQ(stream, nullptr);
  }
}

TEST(BtrfsToolPath, EnvironmentThenHostSettingThenOwnTool) {
  char tmpl[] = "/tmp/tvbtrfs-root-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  SetHostRoot(root);
  unsetenv("TALVENOR_BTRFS_TOOL");
  std::string shim = ShimToolPath();
  // The new root has no host.conf yet and the variable is unset, so the lookup ends at the
  // project's own tool.
  EXPECT_EQ(BtrfsToolPath(), shim);
  EXPECT_EQ(access(shim.c_str(), X_OK), 0) << shim;
  mkdir((root + "/etc").c_str(), 0755);
  mkdir((root + "/etc/talvenor").c_str(), 0755);
  ASSERT_TRUE(testing::WriteFile(root + "/etc/talvenor/host.conf",
                                 "http_port=5000\nbtrfs_tool=/opt/tool/btrfs\n"));
  EXPECT_EQ(BtrfsToolPath(), "/opt/tool/btrfs");
  setenv("TALVENOR_BTRFS_TOOL", "/env/btrfs", 1);
  EXPECT_EQ(BtrfsToolPath(), "/env/btrfs");
  setenv("TALVENOR_BTRFS_TOOL", "relative/btrfs", 1);  // ignored
  // A relative value in the variable does not end the search, which moves on to host.conf.
  EXPECT_EQ(BtrfsToolPath(), "/opt/tool/btrfs");
  unsetenv("TALVENOR_BTRFS_TOOL");
  SetHostRoot("/");
  std::string out;
  RunCapture({"/bin/rm", "-rf", root}, &out, nullptr);
}

}  // namespace
}  // namespace talvenor::btrfs
