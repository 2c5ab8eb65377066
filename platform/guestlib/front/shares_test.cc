// Shared folders under a temporary host root: resolving NAS paths (links and
// escapes refused) and the per-user grants.
#include "guestlib/front/shares.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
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
        << R"({"s1": {"read": ["joe", "amy", "zed"]}, "s2": {"write": ["joe"]}})";
    // The host's accounts of the users (zed has none): joe in group "team".
    std::ofstream(root_ + "/etc/passwd") << "root:x:0:0::/root:/bin/sh\n"
                                         << "joe:x:1031:100::/home/joe:/bin/sh\n"
                                         << "amy:x:1032:100::/home/amy:/bin/sh\n"
                                         << "kim:x:1040:100::/home/kim:/bin/sh\n";
    std::ofstream(root_ + "/etc/group") << "users:x:100:\nteam:x:2000:kim,joe\n";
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

// Inside a share she may read, a user reaches only what her own account
// may open: another account's private folder stays closed, whatever the
// file's own mode; a folder of a group she is in opens.
TEST_F(Shares, IsoFilesOpenOnlyWithTheCallersOwnRights) {
  struct Dir {
    const char* path;
    uid_t uid;
    gid_t gid;
    mode_t dir_mode;
    mode_t file_mode;
  } dirs[] = {
      {"/volume1/s1/kim", 1040, 100, 0700, 0600},      // kim's private folder
      {"/volume1/s1/kim-open", 1040, 100, 0700, 0644}, // an open file inside it
      {"/volume1/s1/team", 1040, 2000, 0750, 0640},    // the team's folder
      {"/volume1/s1/joe", 1031, 100, 0700, 0600},      // joe's own
  };
  for (const Dir& d : dirs) {
    fs::create_directories(root_ + d.path);
    const std::string f = root_ + d.path + "/x.iso";
    std::ofstream(f) << "CD001";
    ASSERT_EQ(chown((root_ + d.path).c_str(), d.uid, d.gid), 0);
    ASSERT_EQ(chmod((root_ + d.path).c_str(), d.dir_mode), 0);
    ASSERT_EQ(chown(f.c_str(), d.uid, d.gid), 0);
    ASSERT_EQ(chmod(f.c_str(), d.file_mode), 0);
  }
  struct Case {
    const char* user;
    bool admin;
    const char* path;
    int code;
  } cases[] = {
      {"joe", false, "/volume1/s1/kim/x.iso", 409},
      {"joe", false, "/volume1/s1/kim-open/x.iso", 409},
      {"joe", false, "/volume1/s1/team/x.iso", 0},
      {"amy", false, "/volume1/s1/team/x.iso", 409},
      {"joe", false, "/volume1/s1/joe/x.iso", 0},
      {"amy", false, "/volume1/s1/joe/x.iso", 409},
      {"zed", false, "/volume1/s1/isos/a.iso", 409},  // no account on this host
      {"admin", true, "/volume1/s1/kim/x.iso", 0},
  };
  for (const Case& c : cases) {
    Json::Value isos(Json::arrayValue);
    isos.append(c.path);
    std::string refused;
    EXPECT_EQ(UlvoTalvenor::IsoImagesAllowed(c.user, c.admin, isos, &refused), c.code)
        << c.user << " " << c.path;
    // An image made from the same file through its shared-folder path
    // stages it only as far as the same rights go.
    std::string staged;
    const std::string nas = std::string(c.path).substr(std::strlen("/volume1"));
    const int rc = UlvoTalvenor::ShareFileStage(c.user, c.admin, nas, &staged);
    EXPECT_EQ(rc == 0, c.code == 0) << c.user << " " << nas << " " << rc;
    if (rc == 0) {
      std::ifstream in(staged);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_TRUE(text == "CD001" || text == "x") << text;
      fs::remove(staged);
    }
  }
}

}  // namespace
