/*
 * Exercises the static helpers of Utils: word splits, text forms, signalling, record locks, JSON
 * file writes, version lookups and subvolume handling. Tests that touch files use a fixture with a
 * folder of their own, root_, and the version test writes host files below it, so the helpers must
 * resolve host paths under that root. The signal and lock tests fork a child, because a dead pid
 * and a competing record lock both need a second process. Successful btrfs operations are tested
 * only when TALVENOR_HAVE_BTRFS_TESTING is defined; otherwise just the refusals are.
 */
#include "snapship/utils.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "snapship/testing/helpers.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"

#ifdef TALVENOR_HAVE_BTRFS_TESTING
#include "testing/btrfs_image.h"
#endif

namespace UlvoBtrfsReplicaCore {
namespace {

namespace fs = std::filesystem;

class UtilsTest : public snapship_test::TempRootTest {
 protected:
  UtilsTest() : TempRootTest("/tmp/tv-utils-XXXXXX") {}
  // `rel` must start with a slash because it is appended straight to root_. The parent folders are
  // made first, as ofstream creates none, and the temporary stream closes at the end of its
  // statement, so the text is in the file before a helper reads it.
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(root_ + rel).parent_path());
    std::ofstream(root_ + rel) << text;
  }
};

TEST(UtilsWords, SplitsRoundTripAtThe31And32BitBoundaries) {
  // The values sit on both sides of bits 31 and 32, where the two splits cut. All stay below 2^63,
  // since the 63-bit split could not give bit 63 back.
  const unsigned long long values[] = {0,
                                       1,
                                       (1ull << 31) - 1,
                                       1ull << 31,
                                       (1ull << 31) + 1,
                                       (1ull << 32) - 1,
                                       1ull << 32,
                                       (1ull << 32) + 1,
                                       (1ull << 62) + 12345,
                                       (1ull << 63) - 1};
  for (unsigned long long v : values) {
    unsigned hi = 0, lo = 0;
    unsigned long long back = 0;
    Utils::covertU64ToU32(v, hi, lo);
    Utils::covertU32ToU64(hi, lo, back);
    EXPECT_EQ(back, v) << v;
    Utils::covertU63ToU32(v, hi, lo);
    EXPECT_EQ(lo & 1u, 1u) << v;
    Utils::covertU32ToU63(hi, lo, back);
    EXPECT_EQ(back, v) << v;
  }
  // Starting from 9, which no check below expects, makes an output word that was never written
  // show up as a failure.
  unsigned hi = 9, lo = 9;
  // Bits 62..31 of 2^31 + 5 hold 1, and the low 31 bits hold 5, so lo is 5 * 2 + 1 = 11.
  Utils::covertU63ToU32((1ull << 31) + 5, hi, lo);
  EXPECT_EQ(hi, 1u);
  EXPECT_EQ(lo, 11u);
  Utils::covertU63ToU32(0, hi, lo);
  EXPECT_EQ(hi, 0u);
  EXPECT_EQ(lo, 1u);
  // This split has no marker bit, so the low word comes back unshifted: 2^32 + 7 gives 1 and 7.
  Utils::covertU64ToU32((1ull << 32) + 7, hi, lo);
  EXPECT_EQ(hi, 1u);
  EXPECT_EQ(lo, 7u);
}

TEST(UtilsText, ListsDigestsAndTokens) {
  EXPECT_EQ(Utils::vectorToString({"a", "b", "c"}), "a,b,c");
  EXPECT_EQ(Utils::vectorToString({}), "");
  unsigned char digest[16];
  // 17 is 0x11, so byte i prints as the hex digit i twice, up to 15 * 17 = 255. Byte 0 also shows
  // that leading zeros are kept.
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<unsigned char>(i * 17);
  char* text = Utils::MD5ToString(digest);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "00112233445566778899aabbccddeeff");
  free(text);
  std::string a, b;
  ASSERT_TRUE(Utils::genToken(a));
  ASSERT_TRUE(Utils::genToken(b));
  EXPECT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
}

TEST_F(UtilsTest, SignalsGoOnlyToLiveProcesses) {
  EXPECT_EQ(Utils::killByPID(-1, 0), -1);
  // To kill(2), pid 0 means the caller's own process group, so without the refusal this SIGTERM
  // would hit the test run itself.
  EXPECT_EQ(Utils::killByPID(0, SIGTERM), -1);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  int status;
  // The child must be reaped before the checks below: until then it is a zombie, which still has
  // its pid and accepts signal 0.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(Utils::killByPID(child, 0), -1);
  EXPECT_EQ(Utils::processStartTime(child), 0u);
  // The checked form refuses without a recorded start time.
  EXPECT_GT(Utils::processStartTime(getpid()), 0u);
  // Signal 0 only probes, so the test can name its own process here.
  EXPECT_EQ(Utils::killByPID(getpid(), 0, 0), -1);
  EXPECT_EQ(Utils::killByPID(getpid(), 0, Utils::processStartTime(getpid())), 0);
}

TEST_F(UtilsTest, ExclusiveLockWaitsForTheOtherProcess) {
  std::string lock = root_ + "/x.lock";
  std::string marker = root_ + "/released";
  // `held` tells the parent that the child has the lock, and `go` lets the child carry on to the
  // marker and the release. Without the first message the parent could get the lock before the
  // child asked for it.
  int go[2], held[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(held), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = -1;
    // Each failing step has its own exit code, which the last check of the test then prints.
    if (!Utils::lockJsonFile(lock, true, fd)) _exit(1);
    char c = 1;
    if (write(held[1], &c, 1) != 1) _exit(2);
    if (read(go[0], &c, 1) != 1) _exit(3);
    std::ofstream(marker) << "x";  // written while the lock is still held
    Utils::unlockJsonFile(fd);
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(held[0], &c, 1), 1);
  ASSERT_EQ(write(go[1], &c, 1), 1);
  int fd = -1;
  // A shared request is enough here, because it conflicts with the exclusive lock the child holds.
  ASSERT_TRUE(Utils::lockJsonFile(lock, false, fd));
  EXPECT_TRUE(fs::exists(marker));  // granted only after the holder let go
  EXPECT_TRUE(Utils::unlockJsonFile(fd));
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(UtilsTest, JsonFilesAreReplacedWholeKeepingTheirOwner) {
  Json::Value v;
  v["token"]["lock"] = "no";
  std::string fresh = root_ + "/fresh.json";
  ASSERT_TRUE(Utils::JsonToFile(v, fresh));
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Json::Value back;
  ASSERT_TRUE(Utils::JsonFromFile(back, fresh));
  EXPECT_EQ(back, v);

  std::string owned = root_ + "/owned.json";
  std::ofstream(owned) << "{}";
  // Giving a file to another user needs root or CAP_CHOWN, so the test must run with that right.
  ASSERT_EQ(chown(owned.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(Utils::JsonToFile(v, owned));
  ASSERT_EQ(stat(owned.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Finished files end in ".json", so a name with a further dot after it can only be a temporary
  // file left behind.
  int leftovers = 0;
  for (const auto& e : fs::directory_iterator(root_))
    if (e.path().filename().string().find(".json.") != std::string::npos) ++leftovers;
  EXPECT_EQ(leftovers, 0);

  std::ofstream(root_ + "/bad.json") << "{not json";
  EXPECT_FALSE(Utils::JsonFromFile(back, root_ + "/bad.json"));
  EXPECT_FALSE(Utils::JsonFromFile(back, ""));
  EXPECT_FALSE(Utils::JsonToFile(v, ""));
}

TEST_F(UtilsTest, HostAndPackageVersions) {
  std::string version;
  EXPECT_EQ(Utils::getNXOVer(version), 1);
  Write("/etc.defaults/VERSION", "majorversion=\"7\"\nbuildnumber=\"23739\"\n");
  EXPECT_EQ(Utils::getNXOVer(version), 1);
  // A missing smallfixnumber still leaves text in `version`, so callers must go by the return code
  // and not by whether the text is empty.
  EXPECT_EQ(version, "23739");
  Write("/etc.defaults/VERSION", "buildnumber=\"23739\"\nsmallfixnumber=\"2\"\n");
  EXPECT_EQ(Utils::getNXOVer(version), 0);
  EXPECT_EQ(version, "23739.2");
  EXPECT_EQ(Utils::getPackageVer(version), 1);
  Write("/var/packages/Talvenor/INFO", "package=\"Talvenor\"\nversion=\"2.6.1-0123\"\n");
  EXPECT_EQ(Utils::getPackageVer(version), 0);
  EXPECT_EQ(version, "2.6.1-0123");
}

TEST_F(UtilsTest, SubvolumeChecksAndDeletionOnRealBtrfs) {
  // Outside btrfs: nothing is a subvolume and nothing is deleted.
  EXPECT_FALSE(Utils::isBtrfsSubvol(root_));
  // With no snapshots, parent or clone sources there is nothing to reject, so the answer is true.
  EXPECT_TRUE(Utils::isValidSubvols({}, "", {}));
  EXPECT_FALSE(Utils::isValidSubvols({root_}, "", {}));
  fs::create_directories(root_ + "/plain/sub");
  // The 1 comes from the file system not being btrfs, so /tmp must be on another type for this
  // check to hold.
  EXPECT_EQ(Utils::BtrfsDeleteSubvols(root_ + "/plain", false), 1);
  EXPECT_TRUE(fs::exists(root_ + "/plain/sub"));
  EXPECT_EQ(Utils::BtrfsDeleteSubvols(root_ + "/missing", false), 14);
#ifdef TALVENOR_HAVE_BTRFS_TESTING
  std::string error;
  auto image = talvenor::testing::BtrfsImage::Create(root_ + "/vol", 256ull << 20, &error);
  ASSERT_TRUE(image) << error;
  std::string dir = image->Path("recv");
  fs::create_directories(dir);
  ASSERT_TRUE(talvenor::testing::CreateSubvolume(dir + "/a", &error)) << error;
  // With a subvolume inside "a", the deletion at the end succeeds only if "a/nested" goes before
  // "a".
  ASSERT_TRUE(talvenor::testing::CreateSubvolume(dir + "/a/nested", &error)) << error;
  ASSERT_TRUE(talvenor::testing::TakeSnapshot(dir + "/a", dir + "/b", true, &error)) << error;
  EXPECT_TRUE(Utils::isBtrfsPath(dir));
  EXPECT_FALSE(Utils::isBtrfsPath(root_));
  EXPECT_TRUE(Utils::isBtrfsSubvol(dir + "/a"));
  EXPECT_FALSE(Utils::isBtrfsSubvol(dir));
  // The empty clone source is skipped, not reported as a path that is no subvolume.
  EXPECT_TRUE(Utils::isValidSubvols({dir + "/a"}, "", {"", dir + "/b"}));
  // `dir` is a plain folder on btrfs, which is not enough for a parent.
  EXPECT_FALSE(Utils::isValidSubvols({dir + "/a"}, dir, {}));
  // A relative name that looks like an option is still a path.
  ASSERT_TRUE(talvenor::testing::CreateSubvolume(dir + "/-v", &error)) << error;
  std::string cwd = fs::current_path();
  // The name has to reach the helper as a bare "-v", without a folder before it, hence the change
  // of directory. The old one is restored before `dir` itself is deleted.
  ASSERT_EQ(chdir(dir.c_str()), 0);
  EXPECT_EQ(Utils::BtrfsDeleteSubvol("-v"), 0);
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  EXPECT_FALSE(fs::exists(dir + "/-v"));
  EXPECT_EQ(Utils::BtrfsDeleteSubvols(dir, true), 0);
  EXPECT_FALSE(fs::exists(dir));
#endif
}

}  // namespace
}  // namespace UlvoBtrfsReplicaCore
