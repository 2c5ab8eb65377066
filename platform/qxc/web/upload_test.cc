/*
 * Exercises the number parser, the upload folder check and the file size helper. The folder test
 * works in a temporary host root and goes through a missing folder, a request that fits and one
 * that cannot.
 */
#include "qxc/web/upload.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "talvenor/hostroot.h"

namespace UlvoQXC {
namespace Utils {
namespace {

TEST(UploadHelpersTest, UnsignedNumbersFromDigitsOnly) {
  struct Case {
    const char* text;
    bool ok;
    unsigned long long value;
  } cases[] = {
      {"0", true, 0},
      {"1073741824", true, 1073741824ULL},
      {"18446744073709551615", true, 18446744073709551615ULL},
      {"18446744073709551616", false, 0},  // one past the largest
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"-5", false, 0},
      {"+5", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"5x", false, 0},
      {"0x10", false, 0},
      {"1e3", false, 0},
  };
  for (const auto& c : cases) {
    // 77 is a marker: a refused text must leave the output as it was. Both values above the
    // maximum have 20 digits, so they pass the length check and reach the overflow check.
    unsigned long long v = 77;
    EXPECT_EQ(stoull(c.text, v), c.ok) << c.text;
    EXPECT_EQ(v, c.ok ? c.value : 77ULL) << c.text;
  }
}

TEST(UploadHelpersTest, UploadFolderNeedsTheRoomAsked) {
  char tmpl[] = "/tmp/qxc-upload-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  talvenor::SetHostRoot(root);
  std::string dir = "unchanged";
  EXPECT_EQ(GetUploadTmpDir(1, dir), 0);  // no upload folder yet
  EXPECT_EQ(dir, "unchanged");
  std::filesystem::create_directories(root + "/var/run/talvenor/upload");
  EXPECT_EQ(GetUploadTmpDir(5242880, dir), 1);
  EXPECT_EQ(dir, root + "/var/run/talvenor/upload");
  dir = "unchanged";
  // The largest possible request exceeds the free space of a real file system, so it is refused
  // although the folder exists.
  EXPECT_EQ(GetUploadTmpDir(~0ULL, dir), 0);
  EXPECT_EQ(dir, "unchanged");

  std::ofstream(root + "/f") << "12345";
  EXPECT_EQ(getFileSize(root + "/f"), 5);
  EXPECT_EQ(getFileSize(root + "/missing"), -1);
  EXPECT_EQ(getFileSize(""), -1);
  // The root is put back before its folder goes, so later tests do not run against a deleted path.
  talvenor::SetHostRoot("/");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace Utils
}  // namespace UlvoQXC
