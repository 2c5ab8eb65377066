// The host settings file as the host's own programs read it: one value
// looked up by HostSetting, several in one read with HostSettingIn.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qxc/store/etcd_client.h"
#include "testing/host_conf_root.h"

namespace UlvoQXC {
namespace {

namespace fs = std::filesystem;

class HostSettingTest : public testing::HostConfRoot {
 protected:
  HostSettingTest() : HostConfRoot("hostsetting") {}
};

TEST_F(HostSettingTest, LinesAreReadByTheirRules) {
  struct Case {
    const char* text;
    const char* key;
    const char* want;  // nullptr: the default
  } cases[] = {
      {"a=1\n", "a", "1"},
      {"a=1", "a", "1"},                              // no newline at the end
      {"  a  =  1  \n", "a", "1"},                    // blanks around both
      {"\ta=1\r\n", "a", "1"},                        // a tab, a carriage return
      {"a=1\na=2\n", "a", "2"},                       // the last line wins
      {"a=1\n#a=2\n", "a", "1"},                      // a comment
      {"  # a=2\n", "a", nullptr},                    // a comment after blanks
      {"a=\"x y\"\n", "a", "x y"},                    // quotes taken off
      {"a=\" x \"\n", "a", " x "},                    // what is inside them kept
      {"a=\"\n", "a", "\""},                          // one quote alone stays
      {"a=x=y\n", "a", "x=y"},                        // the first '=' splits
      {"a\n", "a", nullptr},                          // no '='
      {"ab=1\n", "a", nullptr},                       // another key
      {"a=\n", "a", ""},                              // present and empty
      {"\n\n  \nb=2\n\na=3\n", "a", "3"},             // blank lines
      {"a = 1\nb=2\na=\n", "a", ""},                  // an empty last one wins
      {"", "a", nullptr},                             // an empty file
  };
  for (const auto& c : cases) {
    Write(c.text);
    const std::string want = c.want ? c.want : "def";
    EXPECT_EQ(HostSetting(c.key, "def"), want) << "[" << c.text << "]";
    std::string text;
    ASSERT_TRUE(HostSettingsRead(&text));
    EXPECT_EQ(HostSettingIn(text, c.key, "def"), want) << "[" << c.text << "]";
  }
  // No file: the default, and an empty text.
  fs::remove(root_ / "etc/talvenor/host.conf");
  EXPECT_EQ(HostSetting("a", "def"), "def");
  std::string text = "old";
  EXPECT_FALSE(HostSettingsRead(&text));
  EXPECT_EQ(HostSettingIn(text, "a", "def"), "def");
}

}  // namespace
}  // namespace UlvoQXC
