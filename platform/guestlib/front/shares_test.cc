// Shared folders under a temporary host root: resolving NAS paths (links and
// escapes refused) and the per-user grants.
#include "guestlib/front/shares.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "talvenor/hostroot.h"

namespace {

namespace fs = std::filesystem;

class Shares : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/shares_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    talvenor::SetHostRoot(root_);
    fs::create_directories(root_ + "/volume1/s1/isos");
    fs::create_directories(root_ + "/volume2/s2");
    fs::create_directories(root_ + "/volume1/@tmp");
    fs::create_directories(root_ + "/etc/talvenor");
    std::ofstream(root_ + "/volume1/s1/isos/a.iso") << "x";
    std::ofstream(root_ + "/volume2/s2/b.iso") << "y";
    std::ofstream(root_ + "/volume1/@tmp/c.iso") << "z";
    fs::create_symlink(root_ + "/volume2/s2/b.iso", root_ + "/volume1/s1/link.iso");
    fs::create_symlink(root_ + "/volume2/s2", root_ + "/volume1/s1/dirlink");
    std::ofstream(root_ + "/etc/talvenor/shares.json")
        << R"({"s1": {"read": ["joe"]}, "s2": {"write": ["joe"]}})";
  }
  void TearDown() override {
    talvenor::SetHostRoot("/");
    fs::remove_all(root_);
  }
  std::string root_;
};

TEST_F(Shares, ResolvesFoldersOfEveryVolumeAndRefusesLinksAndEscapes) {
  std::string out;
  ASSERT_EQ(UlvoTalvenor::GetVolumePathOfShareFolder("/s1/isos/a.iso", out), 0);
  EXPECT_EQ(out, fs::canonical(root_ + "/volume1/s1/isos/a.iso").string());
  ASSERT_EQ(UlvoTalvenor::GetVolumePathOfShareFolder("/s2/b.iso", out), 0);
  EXPECT_EQ(out, fs::canonical(root_ + "/volume2/s2/b.iso").string());
  struct Case {
    const char* path;
    int rc;
  } cases[] = {
      {"/s1/link.iso", -2},  {"/s1/dirlink/b.iso", -2}, {"/s1/none.iso", -2},
      {"/s1/../s2/b.iso", -1}, {"/@tmp/c.iso", -1},     {"/nofolder/a.iso", -1},
      {"s1/isos/a.iso", -1},
  };
  for (const Case& k : cases)
    EXPECT_EQ(UlvoTalvenor::GetVolumePathOfShareFolder(k.path, out), k.rc) << k.path;

  EXPECT_TRUE(UlvoQXC::GuestImageIsShareFile("/s1/isos/a.iso"));
  EXPECT_FALSE(UlvoQXC::GuestImageIsShareFile("/s1/isos"));
  EXPECT_FALSE(UlvoQXC::GuestImageIsShareFile("/s1/link.iso"));
}

TEST_F(Shares, GrantsOfUsersAndAdministrators) {
  EXPECT_TRUE(UlvoTalvenor::ShareFolderAllowed("admin", true, "/s1/a", true));
  EXPECT_TRUE(UlvoTalvenor::ShareFolderAllowed("joe", false, "/s1/a", false));
  EXPECT_FALSE(UlvoTalvenor::ShareFolderAllowed("joe", false, "/s1/a", true));
  EXPECT_TRUE(UlvoTalvenor::ShareFolderAllowed("joe", false, "/s2/a", true));
  EXPECT_TRUE(UlvoTalvenor::ShareFolderAllowed("joe", false, "/s2/a", false));
  EXPECT_FALSE(UlvoTalvenor::ShareFolderAllowed("ann", false, "/s1/a", false));
  EXPECT_FALSE(UlvoTalvenor::ShareFolderAllowed("joe", false, "/../s1", false));
}

}  // namespace
