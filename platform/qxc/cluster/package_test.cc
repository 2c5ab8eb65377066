// The package record and the receiving side of a package push, in a
// temporary host root.
#include "qxc/cluster/package.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "talvenor/json_util.h"

namespace UlvoQXC {
namespace {

namespace fs = std::filesystem;

// One host root for the whole suite (the root is read once per process);
// each test starts from an empty record and no package files.
class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X's, so the template has to be a writable array.
    char tmpl[] = "/tmp/tvpkgXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("TALVENOR_ROOT", root_.c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }
  void SetUp() override {
    // remove_all accepts a missing path, so the first test passes here too; what a test makes
    // elsewhere under the root stays until the suite ends.
    fs::remove_all(root_ + "/etc");
    fs::remove_all(root_ + "/var");
    fs::create_directories(root_ + "/etc/talvenor");
  }
  static inline std::string root_;
};

TEST_F(PackageTest, AHostWithoutARecordRunsTheBuildsPackage) {
  TalvenorPkgState st;
  ASSERT_EQ(TalvenorPkgStateGet(st), 0);
  EXPECT_TRUE(st.installed);
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.version, "1.0.0");
  // The temporary stream closes at the end of the statement, so the record is on disk before the
  // next call reads it.
  std::ofstream(root_ + "/etc/talvenor/package.json") << "{\"running\": false}";
  EXPECT_FALSE(IsTalvenorPkgRunning());
  EXPECT_TRUE(IsTalvenorPkgInstalled());
  // Unlike a missing record, one that does not parse is an error, and the host then counts as not
  // running.
  std::ofstream(root_ + "/etc/talvenor/package.json") << "not json";
  EXPECT_LT(TalvenorPkgStateGet(st), 0);
  EXPECT_FALSE(IsTalvenorPkgRunning());
}

TEST_F(PackageTest, UploadInstallCleanStart) {
  std::string file;
  ASSERT_EQ(TalvenorPkgFile(file), 0);
  std::ofstream(root_ + "/etc/talvenor/package.json") << "{\"installed\": false}";
  EXPECT_LT(TalvenorPkgStart(), 0) << "nothing installed to start";

  std::string tmp;
  std::string junk = root_ + "/junk";
  std::ofstream(junk) << "{\"package\":\"Other\",\"version\":\"1.0.0\"}";
  EXPECT_EQ(TalvenorPkgUploadAccept(junk, tmp), -2);
  ASSERT_EQ(TalvenorPkgUploadAccept(file, tmp), 0);

  fs::create_directories(root_ + "/volume1");
  fs::create_directories(root_ + "/etc/x");
  // In turn: a volume that does not exist, a path that climbs out to an existing directory, a
  // relative path, and an existing directory that is no volume.
  for (const char* bad : {"/volume9", "/volume1/../etc", "volume1", "/etc"}) {
    EXPECT_EQ(TalvenorPkgInstallFrom(tmp, bad), -2) << bad;
  }
  EXPECT_EQ(TalvenorPkgInstallFrom("../../etc/passwd", "/volume1"), -2);
  // The refused installs left the record written above as it was.
  EXPECT_FALSE(IsTalvenorPkgInstalled());

  ASSERT_EQ(TalvenorPkgInstallFrom(tmp, "/volume1"), 0);
  TalvenorPkgState st;
  ASSERT_EQ(TalvenorPkgStateGet(st), 0);
  EXPECT_TRUE(st.installed);
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.volume, "/volume1");
  EXPECT_EQ(TalvenorPkgClean(tmp), 0);
  // Empty also means that the refused junk left nothing behind; is_empty throws if the directory
  // itself is gone.
  EXPECT_TRUE(fs::is_empty(root_ + "/var/lib/talvenor/package/upload"));
  EXPECT_LT(TalvenorPkgClean("../x"), 0);
  ASSERT_EQ(TalvenorPkgStart(), 0);
  EXPECT_TRUE(IsTalvenorPkgRunning());
}

}  // namespace
}  // namespace UlvoQXC
