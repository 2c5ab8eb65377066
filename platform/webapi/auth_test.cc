// Passwords, one-time codes, sessions, settings and the worker wire format.

#include "auth.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "settings.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "wire.h"

namespace {

using apihost::Auth;

class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/webapi_auth.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    talvenor::SetHostRoot(root_);
  }
  void TearDown() override {
    talvenor::SetHostRoot("/");
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string root_;
};

TEST(Password, HashVerifies) {
  std::string h = Auth::HashPassword("correct horse", 10000);
  EXPECT_EQ(h.rfind("pbkdf2-sha256$10000$", 0), 0u) << h;
  EXPECT_TRUE(Auth::VerifyPassword("correct horse", h));
  EXPECT_FALSE(Auth::VerifyPassword("correct horsE", h));
  EXPECT_NE(Auth::HashPassword("correct horse", 10000), h);  // salted
  for (const std::string& bad :
       std::vector<std::string>{"", "plain", h.substr(0, h.size() - 2), "pbkdf2-sha256$1$00$00",
                                "md5$10000$00$00", h + "$x"})
    EXPECT_FALSE(Auth::VerifyPassword("correct horse", bad)) << bad;
}

TEST(Totp, Rfc6238Vectors) {
  const std::string key = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // "12345678901234567890"
  struct {
    time_t t;
    const char* code;
  } cases[] = {
      {59, "287082"}, {1111111109, "081804"}, {1234567890, "005924"}, {2000000000, "279037"}};
  for (const auto& c : cases) EXPECT_EQ(Auth::TotpCode(key, c.t), c.code) << c.t;
  EXPECT_TRUE(Auth::TotpCheck(key, "287082", 59 + 30));   // one step late
  EXPECT_FALSE(Auth::TotpCheck(key, "287082", 59 + 90));  // too late
  EXPECT_FALSE(Auth::TotpCheck(key, "28708", 59));
  EXPECT_EQ(Auth::TotpCode("not base32!", 59), "");
}

TEST_F(TempRoot, AdminSessionsAndExpiry) {
  Auth auth(2, 10000);
  std::string generated, err;
  ASSERT_TRUE(auth.EnsureAdmin("", &generated, &err)) << err;
  ASSERT_EQ(generated.size(), 20u);
  std::string again;
  ASSERT_TRUE(auth.EnsureAdmin("", &again, &err));
  EXPECT_TRUE(again.empty());  // printed once only
  struct stat st;
  ASSERT_EQ(stat((root_ + "/etc/talvenor/users.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string sid;
  ASSERT_EQ(auth.Login("admin", generated, "", &sid), apihost::kAuthOk);
  apihost::Identity who;
  ASSERT_EQ(auth.CheckSession(sid, &who), apihost::kAuthOk);
  EXPECT_EQ(who.user, "admin");
  EXPECT_TRUE(who.admin);
  // Only the digest of the id is stored.
  std::string all;
  for (const char* d : {"/var/lib/talvenor/sessions"}) {
    std::string cmd = "cat " + root_ + d + "/* > " + root_ + "/dump";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::ifstream in(root_ + "/dump");
    all.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(all.find(sid), std::string::npos);

  // A restarted front keeps the session.
  Auth restarted(2, 10000);
  restarted.LoadSessions();
  EXPECT_EQ(restarted.CheckSession(sid, &who), apihost::kAuthOk);
  sleep(3);
  EXPECT_EQ(restarted.CheckSession(sid, &who), apihost::kErrSessionInvalid);

  ASSERT_EQ(auth.Login("admin", generated, "", &sid), apihost::kAuthOk);
  auth.Logout(sid);
  EXPECT_EQ(auth.CheckSession(sid, &who), apihost::kErrSessionInvalid);
  EXPECT_EQ(auth.Login("admin", "nope", "", &sid), apihost::kErrBadAccount);
  EXPECT_FALSE(auth.SetUser("../evil", "pw", false, "", &err));
  EXPECT_FALSE(auth.SetUser("eve", "", false, "", &err));
}

TEST_F(TempRoot, ClusterKey) {
  Auth auth(60, 10000);
  EXPECT_FALSE(auth.CheckClusterKey("anything"));
  mkdir((root_ + "/etc").c_str(), 0755);
  mkdir((root_ + "/etc/talvenor").c_str(), 0755);
  ASSERT_TRUE(talvenor::WriteFileAtomic(root_ + "/etc/talvenor/cluster.key", "\n", 0600));
  EXPECT_FALSE(auth.CheckClusterKey(""));
  ASSERT_TRUE(talvenor::WriteFileAtomic(root_ + "/etc/talvenor/cluster.key", "k3y\n", 0600));
  EXPECT_TRUE(auth.CheckClusterKey("k3y"));
  EXPECT_FALSE(auth.CheckClusterKey("k3"));
  EXPECT_FALSE(auth.CheckClusterKey("k3yy"));
}

TEST(Settings, ParsesKeyValueLines) {
  char path[] = "/tmp/webapi_conf.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string text = "# comment\nhttp_port = 6000\nlog_file=\"/x y\"\nworkers=abc\nempty=\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  apihost::HostSettings s;
  ASSERT_TRUE(s.Load(path));
  unlink(path);
  EXPECT_EQ(s.GetInt("http_port", 5000, 0, 65535), 6000);
  EXPECT_EQ(s.Get("log_file"), "/x y");
  EXPECT_EQ(s.GetInt("workers", 4, 1, 256), 4);
  EXPECT_EQ(s.Get("empty", "d"), "d");
  apihost::HostSettings missing;
  EXPECT_TRUE(missing.Load("/nonexistent/host.conf"));
}

TEST(Wire, MessagesAndDescriptors) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  Json::Value big(Json::objectValue);
  big["text"] = std::string(300000, 'x');
  // A large message must not block the sender before the reader runs.
  std::thread t([&] { ASSERT_TRUE(apihost::SendMessage(sv[0], big, pipefd[0])); });
  Json::Value got;
  int fd = -1;
  ASSERT_EQ(apihost::ReceiveMessage(sv[1], &got, &fd, 5000), 1);
  t.join();
  EXPECT_EQ(got, big);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(pipefd[1], "z", 1), 1);
  char c = 0;
  ASSERT_EQ(read(fd, &c, 1), 1);
  EXPECT_EQ(c, 'z');
  close(fd);
  // A time out, then the peer's close.
  EXPECT_EQ(apihost::ReceiveMessage(sv[1], &got, &fd, 50), -1);
  close(sv[0]);
  EXPECT_EQ(apihost::ReceiveMessage(sv[1], &got, &fd, 1000), 0);
  close(sv[1]);
  close(pipefd[0]);
  close(pipefd[1]);
}

}  // namespace
