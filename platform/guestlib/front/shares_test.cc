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

// An ISO path of a volume passes only for a caller who may read its shared
// folder, and only where that folder is the shared one of that volume.
TEST_F(Shares, IsoPathsNeedTheCallersReadRight) {
  fs::create_directories(root_ + "/volume2/s1");  // not the shared s1 (volume1's is)
  std::ofstream(root_ + "/volume2/s1/x.iso") << "q";
  fs::create_directories(root_ + "/volume1/finance");
  struct Case {
    const char* user;
    bool admin;
    const char* path;
    bool ok;
  } cases[] = {
      {"joe", false, "/volume1/s1/isos/a.iso", true},
      {"joe", false, "/volume2/s2/b.iso", true},        // a write grant reads too
      {"joe", false, "/volume1/finance/report.iso", false},
      {"ann", false, "/volume1/s1/isos/a.iso", false},
      {"joe", false, "/volume2/s1/x.iso", false},       // another volume's folder of that name
      {"joe", false, "/volume1/@tmp/c.iso", false},
      {"joe", false, "/volume1/s1", false},             // the folder itself is no file
      {"admin", true, "/volume1/finance/report.iso", true},
      {"admin", true, "/volume1/@tmp/c.iso", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(UlvoTalvenor::ShareVolumeFileReadable(c.user, c.admin, c.path), c.ok) << c.path;
  Json::Value isos(Json::arrayValue);
  isos.append("unmounted");
  isos.append("0123abcd-0000-4000-8000-000000000000");
  isos.append("/volume1/s1/isos/a.iso");
  std::string refused;
  EXPECT_EQ(UlvoTalvenor::IsoImagesAllowed("joe", false, isos, &refused), 0);
  isos.append("/volume1/finance/report.iso");
  EXPECT_EQ(UlvoTalvenor::IsoImagesAllowed("joe", false, isos, &refused), 409);
  EXPECT_EQ(refused, "/volume1/finance/report.iso");
  EXPECT_EQ(UlvoTalvenor::IsoImagesAllowed("admin", true, isos, &refused), 0);
}

}  // namespace
