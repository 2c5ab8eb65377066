/*
 * Checks the form of UUIDs, the texts of numbers, codes and lists, and directory creation, whose
 * modes are read back from a temporary folder.
 */
#include "drcore/util.h"

#include <gtest/gtest.h>

#include <regex>

#include "drcore/test_support.h"

namespace UlvoDRCore {
namespace {

TEST(UtilTest, GenerateUUID) {
  std::string a = GenerateUUID(), b = GenerateUUID();
  // The 4 opening the third group marks a random UUID, and 8, 9, a or b opening the fourth marks
  // the variant.
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
}

TEST(UtilTest, Texts) {
  EXPECT_EQ(ToString(-42), "-42");
  // Too large for a 32-bit int, so this needs the long long overload.
  EXPECT_EQ(ToString(5000000000LL), "5000000000");
  EXPECT_EQ(ERR::ToString(500), "ERR_UNREACHABLE");
  EXPECT_EQ(ERR::ToString(503), "ERR_LOGIN_REFUSED");
  EXPECT_EQ(ERR::ToString(12345), "ERR_CODE_12345");
  struct Case {
    std::vector<std::string> items;
    const char* joined;
  } cases[] = {{{}, ""}, {{"a"}, "a"}, {{"a", "b", "c"}, "a,b,c"}, {{"", ""}, ","}};
  for (const auto& c : cases) EXPECT_EQ(Container::ToString(c.items), c.joined);
}

TEST(UtilTest, CreateDir) {
  drcore_test::TempDir dir;
  std::string path = dir.path() + "/usr/ulvo/etc/ulvodr";
  EXPECT_TRUE(File::CreateDir(path, 0750));
  EXPECT_EQ(drcore_test::ModeOf(path), 0750u);
  EXPECT_EQ(drcore_test::ModeOf(dir.path() + "/usr/ulvo"), 0755u);
  EXPECT_TRUE(File::CreateDir(path + "/", 0700));  // exists: kept as it is
  EXPECT_EQ(drcore_test::ModeOf(path), 0750u);
  EXPECT_FALSE(File::CreateDir("", 0755));
  std::string file = dir.path() + "/file";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  // The parent is a regular file, so no directory can be made below it.
  EXPECT_FALSE(File::CreateDir(file + "/sub", 0755));
}

}  // namespace
}  // namespace UlvoDRCore
