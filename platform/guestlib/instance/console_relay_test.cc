#include "guestlib/instance/console_relay.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "talvenor/hostroot.h"

namespace UlvoQXC {
namespace {

namespace fs = std::filesystem;

constexpr char kGuest[] = "0c7e2a31-5b6d-4e8f-9a1b-2c3d4e5f6a7b";
constexpr char kOther[] = "1d8f3b42-6c7e-4f9a-8b2c-3d4e5f6a7b8c";

class RelayGrants : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tvrelayXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    talvenor::SetHostRoot(root_);
    fs::create_directories(root_ + "/etc/talvenor");
    Conf("");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void Conf(const std::string& text) { std::ofstream(root_ + "/etc/talvenor/host.conf") << text; }

  std::string root_;
};

TEST_F(RelayGrants, AGrantOpensItsGuestOnceUntilItExpires) {
  std::string token;
  long long expires = 0;
  ASSERT_EQ(VncRelayGrant(kGuest, &token, &expires), 0);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_GE(expires, static_cast<long long>(time(nullptr)) + 119);
  // Only digests are kept, in a file of root's alone.
  const std::string file = root_ + "/var/lib/talvenor/vncrelay/grants.json";
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find(token), std::string::npos) << text;
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(VncRelayTakeGrant(kOther, token), -EACCES);  // another guest's console
  EXPECT_EQ(VncRelayTakeGrant(kGuest, std::string(64, 'a')), -EACCES);
  EXPECT_EQ(VncRelayTakeGrant(kGuest, ""), -EACCES);
  EXPECT_EQ(VncRelayTakeGrant(kGuest, token), 0);
  EXPECT_EQ(VncRelayTakeGrant(kGuest, token), -EACCES);  // spent

  // Two grants stand side by side; an expired one opens nothing.
  std::string a, b;
  ASSERT_EQ(VncRelayGrant(kGuest, &a, &expires), 0);
  Conf("vncrelay_token_ttl=1\n");
  ASSERT_EQ(VncRelayGrant(kGuest, &b, &expires), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(VncRelayTakeGrant(kGuest, b), -EACCES);
  EXPECT_EQ(VncRelayTakeGrant(kGuest, a), 0);
}

TEST_F(RelayGrants, PortSetting) {
  EXPECT_EQ(VncRelayPort(), kVncRelayDefaultPort);
  const struct {
    const char* text;
    int port;
  } cases[] = {{"vncrelay_port=6001\n", 6001}, {"vncrelay_port=0\n", kVncRelayDefaultPort},
               {"vncrelay_port=70000\n", kVncRelayDefaultPort},
               {"vncrelay_port=12ab\n", kVncRelayDefaultPort}};
  for (const auto& c : cases) {
    Conf(c.text);
    EXPECT_EQ(VncRelayPort(), c.port) << c.text;
  }
}

}  // namespace
}  // namespace UlvoQXC
