// Advanced users' file rules and the retry helper, on a temporary root.
#include "qxc/web/front_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"

namespace UlvoQXC {
namespace {

// Gives each test its own temporary host root with the qxc folder already made but no permission
// file, so a test starts with nobody listed and writes path_ itself when it needs entries.
class FrontSupportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qxc-front-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root_ = tmpl;
    talvenor::SetHostRoot(root_);
    std::filesystem::create_directories(root_ + "/var/lib/talvenor/qxc");
    path_ = root_ + "/var/lib/talvenor/qxc/advanced_users.json";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(root_, ec);
  }
  std::string root_, path_;
};

TEST_F(FrontSupportTest, AdvancedUsersLoseDeletedResources) {
  EXPECT_EQ(gaIsAdvancedUser("ann"), 0);  // no file: nobody
  EXPECT_EQ(gaResourceDelete("host", "h1"), 0);
  Json::Value users;
  users["ann"]["resources"]["host"].append("h1");
  users["ann"]["resources"]["host"].append("h2");
  // The same id under another kind: deleting host h1 must leave bob's repository h1 alone, which
  // shows that the kind is matched as well as the id.
  users["bob"]["resources"]["repository"].append("h1");
  ASSERT_TRUE(talvenor::JsonToFile(users, path_, 0600));
  EXPECT_EQ(gaIsAdvancedUser("ann"), 1);
  EXPECT_EQ(gaIsAdvancedUser("carl"), 0);
  ASSERT_EQ(gaResourceDelete("host", "h1"), 0);
  Json::Value after;
  ASSERT_TRUE(talvenor::JsonFromFile(path_, &after));
  ASSERT_EQ(after["ann"]["resources"]["host"].size(), 1u);
  EXPECT_EQ(after["ann"]["resources"]["host"][0].asString(), "h2");
  EXPECT_EQ(after["bob"]["resources"]["repository"][0].asString(), "h1");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The rewrite after a deletion has to keep the file private, not fall back to the umask's
  // default mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A file that is not root's, or a link, is not trusted.
  ASSERT_EQ(chown(path_.c_str(), 1234, 1234), 0);
  EXPECT_LT(gaIsAdvancedUser("ann"), 0);
  EXPECT_LT(gaResourceDelete("host", "h2"), 0);
  // Ownership goes back to root first, so the symbolic link is the one remaining reason for the
  // next refusal. Both chown calls need the test to run as root.
  ASSERT_EQ(chown(path_.c_str(), 0, 0), 0);
  std::filesystem::rename(path_, path_ + ".real");
  std::filesystem::create_symlink(path_ + ".real", path_);
  EXPECT_LT(gaIsAdvancedUser("ann"), 0);
}

TEST_F(FrontSupportTest, RetryStopsAtTheFirstSuccess) {
  int calls = 0;
  EXPECT_TRUE(Utils::Retry(5, 0, [&] { return ++calls == 3; }));
  EXPECT_EQ(calls, 3);
  calls = 0;
  // The predicate stays false, so all 4 tries are used; the interval of 0 asks for no pause
  // between them.
  EXPECT_FALSE(Utils::Retry(4, 0, [&] { return ++calls < 0; }));
  EXPECT_EQ(calls, 4);
}

}  // namespace
}  // namespace UlvoQXC
