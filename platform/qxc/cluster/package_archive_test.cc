// Package files as tar archives with an INFO member: what this host makes,
// what the system's tar makes, and damaged or hostile archives, in a
// temporary host root.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qxc/cluster/package.h"

namespace UlvoQXC {
namespace {

namespace fs = std::filesystem;

// Binary mode and one whole read keep NUL bytes and padding intact, which the archive tests need
// to index fixed header offsets.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One temporary root serves the whole suite through the static root_, which TALVENOR_ROOT points
// at before the first test. SetUp empties the record, package and source folders, so no test sees
// another's installed state, while files directly under the root stay until teardown.
class PackageArchive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A writable array is required because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/tvpkgaXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("TALVENOR_ROOT", root_.c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(root_); }
  void SetUp() override {
    fs::remove_all(root_ + "/etc");
    fs::remove_all(root_ + "/var");
    fs::remove_all(root_ + "/src");
    fs::create_directories(root_ + "/etc/talvenor");
    fs::create_directories(root_ + "/volume1");
    fs::create_directories(root_ + "/src");
  }
  // Archive made by the system's tar from files {name: text} of a folder.
  static std::string SystemTar(const std::vector<std::pair<std::string, std::string>>& files,
                               const char* format) {
    // Each call overwrites the same sys.tpkg, so a caller must read or check one archive before
    // making the next.
    std::vector<std::string> argv = {"tar", std::string("--format=") + format, "-cf", root_ + "/sys.tpkg",
                                     "-C", root_ + "/src"};
    for (const auto& [name, text] : files) {
      // An empty name packs the INFO already in src without writing it, which lets a test supply a
      // symlink there.
      if (name.empty()) {  // what the folder holds already
        argv.push_back("INFO");
        continue;
      }
      fs::create_directories(fs::path(root_ + "/src/" + name).parent_path());
      std::ofstream(root_ + "/src/" + name) << text;
      argv.push_back(name);
    }
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> c;
      for (auto& a : argv) c.push_back(a.data());
      c.push_back(nullptr);
      execvp("tar", c.data());
      // Reached only when exec fails. _exit skips the exit handlers and stdio buffers inherited
      // from the test process, and 127 fails the parent's status check.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return root_ + "/sys.tpkg";
  }
  // True when a package upload of this file is accepted.
  static bool Accepted(const std::string& path) {
    std::string tmp;
    // Every nonzero result counts as refused, not just -2.
    return TalvenorPkgUploadAccept(path, tmp) == 0;
  }
  static void Write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  static inline std::string root_;
};

TEST_F(PackageArchive, OwnArchiveInstallsWithItsInfo) {
  std::ofstream(root_ + "/etc/talvenor/package.json") << R"({"version":"2.4.1"})";
  std::string file;
  ASSERT_EQ(TalvenorPkgFile(file), 0);
  const std::string bytes = ReadAll(file);
  // Three 512-byte blocks is the floor: one for the header, one for the padded INFO text and at
  // least one more for the end of the archive.
  ASSERT_GE(bytes.size(), 1536u);
  EXPECT_EQ(bytes.size() % 512, 0u);
  // The tar magic sits at byte 257 of the header.
  EXPECT_EQ(bytes.compare(257, 5, "ustar"), 0);

  std::string tmp;
  ASSERT_EQ(TalvenorPkgUploadAccept(file, tmp), 0);
  // The record now disagrees with the archive, so finding 2.4.1 after the install shows that the
  // version came from the uploaded file.
  std::ofstream(root_ + "/etc/talvenor/package.json") << R"({"version":"1.0.0","installed":false})";
  TalvenorPkgInfo info;
  EXPECT_EQ(TalvenorPkgInfoGet(info), -2);
  ASSERT_EQ(TalvenorPkgInstallFrom(tmp, "/volume1"), 0);
  EXPECT_NE(ReadAll(root_ + "/var/packages/Talvenor/INFO").find("version=\"2.4.1\""), std::string::npos);
  ASSERT_EQ(TalvenorPkgInfoGet(info), 0);
  EXPECT_EQ(info.version.ToString(), "2.4.1");
  EXPECT_EQ(info.nxo_version.ToString(), "7.2");
}

TEST_F(PackageArchive, SystemTarArchivesAndTheOlderDescriptionAreRead) {
  const std::string info = "package=\"Talvenor\"\nversion=\"3.0.0\"\nfirmware=\"7.3\"\n";
  for (const char* format : {"ustar", "gnu", "posix"}) {
    // The 3000-byte member ahead of INFO takes a header plus six blocks (3072 bytes), so the
    // reader must step over padded content to reach INFO.
    EXPECT_TRUE(Accepted(SystemTar({{"bin/tool", std::string(3000, 'x')}, {"INFO", info}}, format))) << format;
  }
  Write(root_ + "/old.tpkg", R"({"package":"Talvenor","version":"1.2.0"})");
  EXPECT_TRUE(Accepted(root_ + "/old.tpkg"));
}

TEST_F(PackageArchive, DamagedOrHostileArchivesAreRefused) {
  const std::string good = ReadAll(SystemTar({{"INFO", "package=\"Talvenor\"\nversion=\"3.0.0\"\n"}}, "ustar"));
  // The unmodified archive must pass first, otherwise the refusals below would prove nothing.
  ASSERT_TRUE(Accepted(root_ + "/sys.tpkg"));

  struct Case {
    const char* what;
    std::string bytes;
  };
  std::vector<Case> cases;
  std::string bad_sum = good;
  bad_sum[0] = 'J';  // name changed, checksum not
  cases.push_back({"checksum", bad_sum});
  std::string huge = good;
  // In octal 2^32 is 40000000000, eleven digits, which with the terminating NUL exactly fills the
  // 12-byte size field at offset 124.
  std::snprintf(huge.data() + 124, 12, "%011llo", 1ULL << 32);
  cases.push_back({"size beyond the file", huge});
  // 520 bytes leave the 512-byte header and only 8 bytes of the INFO text.
  cases.push_back({"truncated inside INFO", good.substr(0, 520)});
  cases.push_back({"empty", ""});
  cases.push_back({"zeros", std::string(4096, '\0')});
  cases.push_back({"other package",
                   ReadAll(SystemTar({{"INFO", "package=\"Other\"\nversion=\"3.0.0\"\n"}}, "ustar"))});
  cases.push_back({"bad version", ReadAll(SystemTar({{"INFO", "package=\"Talvenor\"\nversion=\"x\"\n"}}, "ustar"))});
  cases.push_back({"INFO elsewhere",
                   ReadAll(SystemTar({{"sub/INFO", "package=\"Talvenor\"\nversion=\"3.0.0\"\n"}}, "ustar"))});
  cases.push_back({"INFO too large",
                   ReadAll(SystemTar({{"INFO", "package=\"Talvenor\"\nversion=\"3.0.0\"\n" +
                                                   std::string(70000, '#')}},
                                     "ustar"))});
  for (const auto& c : cases) {
    Write(root_ + "/bad.tpkg", c.bytes);
    EXPECT_FALSE(Accepted(root_ + "/bad.tpkg")) << c.what;
  }
  // A link named INFO is not read through.
  std::ofstream(root_ + "/target") << "package=\"Talvenor\"\nversion=\"3.0.0\"\n";
  // Earlier calls left a regular INFO in src, and create_symlink throws if the name exists.
  fs::remove_all(root_ + "/src");
  fs::create_directories(root_ + "/src");
  fs::create_symlink(root_ + "/target", root_ + "/src/INFO");
  // The link's target holds a valid description, so following it would make this upload pass.
  EXPECT_FALSE(Accepted(SystemTar({{"", ""}}, "ustar"))) << "link";
}

}  // namespace
}  // namespace UlvoQXC
