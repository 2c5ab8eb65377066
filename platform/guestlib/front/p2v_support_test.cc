// A user's system ids and the confinement of user-named files under a
// temporary host root.
#include "guestlib/front/p2v_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "talvenor/hostroot.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own host root with two volumes, so the passwd file, the share list and the
// volumes all come from the temporary folder.
class P2VSupport : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/p2v_support_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    talvenor::SetHostRoot(root_);
    fs::create_directories(root_ + "/etc/talvenor");
    fs::create_directories(root_ + "/volume1/s1/rec");
    fs::create_directories(root_ + "/volume2/s2");
    // Both volumes have an "s1", but the first volume's is the shared one. b.raw below this folder
    // exists and must still be refused.
    fs::create_directories(root_ + "/volume2/s1");  // not the shared "s1"
    std::ofstream(root_ + "/volume1/s1/a.raw") << "x";
    std::ofstream(root_ + "/volume2/s1/b.raw") << "y";
    std::ofstream(root_ + "/volume2/s2/c.raw") << "z";
    // One link to a file and one to a folder, both leading into a share that "adv" may read. Their
    // refusal therefore comes from the link and not from missing rights.
    fs::create_symlink(root_ + "/volume2/s2/c.raw", root_ + "/volume1/s1/link.raw");
    fs::create_symlink(root_ + "/volume2/s2", root_ + "/volume1/s1/dirlink");
    // "adv" has only a write entry on s1 and only a read entry on s2. The cases below read from
    // s1, so a write entry has to cover reading too.
    std::ofstream(root_ + "/etc/talvenor/shares.json")
        << R"({"s1": {"write": ["adv"]}, "s2": {"read": ["adv"]}})";
    // The last two users are broken on purpose: "bad" has a letter in its uid, and "short" ends
    // after three of the four fields needed.
    std::ofstream(root_ + "/etc/passwd") << "adv:x:1030:100::/home/adv:/bin/sh\n"
                                         << "ad:x:1029:101::/home/ad:/bin/sh\n"
                                         << "bad:x:12a:100::/:/bin/sh\n"
                                         << "short:x:1040\n";
  }
  void TearDown() override {
    // The host root is reset before the folder goes, so it does not go on naming a removed path.
    talvenor::SetHostRoot("/");
    fs::remove_all(root_);
  }
  std::string root_;
};

TEST_F(P2VSupport, UserIdsFromThePasswdFile) {
  uid_t uid = 0;
  gid_t gid = 0;
  ASSERT_EQ(ULVOUserGetUGID("adv", &uid, &gid), 0);
  EXPECT_EQ(uid, 1030u);
  EXPECT_EQ(gid, 100u);
  ASSERT_EQ(ULVOUserGetUGID("ad", &uid, &gid), 0);  // not the prefix of "adv"
  EXPECT_EQ(uid, 1029u);
  EXPECT_EQ(gid, 101u);
  // "a" begins both "adv" and "ad" but is no user itself. "adv:x" would match the text of a line
  // if colons were let through.
  for (const char* user : {"joe", "bad", "short", "", "adv:x", "a"})
    EXPECT_EQ(ULVOUserGetUGID(user, &uid, &gid), -1) << user;
  EXPECT_EQ(ULVOUserGetUGID(nullptr, &uid, &gid), -1);
}

TEST_F(P2VSupport, FilesOnlyInsideReadableSharedFoldersWithoutLinks) {
  using UlvoTalvenor::kUserFileMissing;
  using UlvoTalvenor::kUserFileRefused;
  // `write` and `dir` are the arguments handed to the call, and `rc` is the expected code. The two
  // missing.raw cases differ only in the parent: with s1 present the file is missing, with the
  // folder "no" absent the path is refused.
  struct Case {
    std::string user;
    std::string path;
    bool write, dir;
    int rc;
  } cases[] = {
      {"adv", "/volume1/s1/a.raw", false, false, 0},
      {"adv", "/volume2/s2/c.raw", false, false, 0},
      {"adv", "/volume1/s1/rec", true, true, 0},
      {"adv", "/volume1/s1", true, true, 0},
      {"adv", "/volume1/s1/missing.raw", false, false, kUserFileMissing},
      {"adv", "/volume1/s1/no/missing.raw", false, false, kUserFileRefused},
      {"adv", "/volume2/s2", true, true, kUserFileRefused},  // read only
      {"joe", "/volume1/s1/a.raw", false, false, kUserFileRefused},
      {"adv", "/volume1/s1/link.raw", false, false, kUserFileRefused},
      {"adv", "/volume1/s1/dirlink/c.raw", false, false, kUserFileRefused},
      {"adv", "/volume2/s1/b.raw", false, false, kUserFileRefused},  // shadow folder
      {"adv", "/volume1/s1/../s1/a.raw", false, false, kUserFileRefused},
      {"adv", "/volume1/s1//a.raw", false, false, kUserFileRefused},
      {"adv", "/volume1/s1/rec", false, false, kUserFileRefused},  // no file
      {"adv", "/volume1/s1/a.raw", true, true, kUserFileRefused},  // no folder
      {"adv", "/etc/passwd", false, false, kUserFileRefused},
      {"adv", "/volumex/s1/a.raw", false, false, kUserFileRefused},
      {"adv", "/volume1/@tmp/a.raw", false, false, kUserFileRefused},
  };
  for (const auto& c : cases) {
    std::string real;
    EXPECT_EQ(UlvoTalvenor::P2VUserFileResolve(c.user, false, c.path, c.write, c.dir, real), c.rc)
        << c.user << " " << c.path;
    if (c.rc == 0) {
      // canonical resolves the temporary root as well, so the comparison holds even where /tmp is
      // itself a link.
      EXPECT_EQ(real, fs::canonical(root_ + c.path).string()) << c.path;
    } else {
      // `real` must stay empty for a missing file too, not just for a refused one.
      EXPECT_TRUE(real.empty()) << c.path;
    }
  }
  // An administrator reads and writes every shared folder, links still refused.
  std::string real;
  // The same folder, write access included, was refused to "adv" above, who may only read it.
  EXPECT_EQ(UlvoTalvenor::P2VUserFileResolve("admin", true, "/volume2/s2", true, true, real), 0);
  EXPECT_EQ(
      UlvoTalvenor::P2VUserFileResolve("admin", true, "/volume1/s1/link.raw", false, false, real),
      kUserFileRefused);
}

}  // namespace
