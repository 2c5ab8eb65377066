// Passwords, one-time codes, sessions, settings and the worker wire format.

#include "auth.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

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
  ASSERT_EQ(auth.Login("admin", generated, "", "127.0.0.1", &sid), apihost::kAuthOk);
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

  ASSERT_EQ(auth.Login("admin", generated, "", "127.0.0.1", &sid), apihost::kAuthOk);
  auth.Logout(sid);
  EXPECT_EQ(auth.CheckSession(sid, &who), apihost::kErrSessionInvalid);
  EXPECT_EQ(auth.Login("admin", "nope", "", "127.0.0.1", &sid), apihost::kErrBadAccount);
  EXPECT_FALSE(auth.SetUser("../evil", "pw", false, "", &err));
  EXPECT_FALSE(auth.SetUser("eve", "", false, "", &err));
}

// The delay grows with each failure past the free ones, up to its cap; a
// success or a quiet time ends the burst.
TEST(LoginThrottle, DelayGrowsAndEnds) {
  using apihost::LoginThrottle;
  using std::chrono::seconds;
  LoginThrottle t;
  const auto t0 = LoginThrottle::Clock::time_point() + std::chrono::hours(1);
  for (int i = 0; i < LoginThrottle::kFree; ++i) {
    EXPECT_EQ(t.Wait("k", t0), 0) << i;
    EXPECT_EQ(t.Fail("k", t0), i == 0) << i;  // the first failure begins the burst
  }
  // Each further failure doubles the wait, counted from that failure.
  auto now = t0;
  for (long long want : {1, 2, 4, 8, 16, 32, 60, 60}) {
    EXPECT_EQ(t.Wait("k", now), want);
    EXPECT_EQ(t.Wait("k", now + seconds(want) - std::chrono::milliseconds(1)), 1);
    now += seconds(want);
    EXPECT_EQ(t.Wait("k", now), 0);
    EXPECT_FALSE(t.Fail("k", now));
  }
  EXPECT_EQ(t.Wait("other", now), 0);  // keys are apart
  EXPECT_EQ(t.Succeed("k"), LoginThrottle::kFree + 8);
  EXPECT_EQ(t.Wait("k", now), 0);
  EXPECT_TRUE(t.Fail("k", now));

  // A burst left alone for the quiet time is over.
  for (int i = 0; i < 10; ++i) t.Fail("q", t0);
  EXPECT_GT(t.Wait("q", t0), 0);
  EXPECT_EQ(t.Wait("q", t0 + LoginThrottle::kForget), 0);
  EXPECT_TRUE(t.Fail("q", t0 + LoginThrottle::kForget));
  EXPECT_EQ(t.Wait("q", t0 + LoginThrottle::kForget), 0);

  // Many keys stay bounded: the oldest burst makes room.
  for (size_t i = 0; i <= LoginThrottle::kMaxKeys; ++i)
    t.Fail("many" + std::to_string(i), t0 + seconds(static_cast<long long>(i)));
  for (int i = 0; i < 10; ++i) t.Fail("late", t0 + seconds(20000));
  EXPECT_GT(t.Wait("late", t0 + seconds(20000)), 0);
}

// Failed logins count per account and per client address; a throttled
// attempt checks no password.
TEST_F(TempRoot, LoginThrottledPerAccountAndAddress) {
  Auth auth(60, 1000);
  std::string err, sid;
  ASSERT_TRUE(auth.SetUser("ivy", "Ivy-Pass-1", false, "", &err)) << err;
  ASSERT_TRUE(auth.SetUser("jack", "Jack-Pass-1", false, "", &err)) << err;
  for (int i = 0; i < apihost::LoginThrottle::kFree; ++i)
    EXPECT_EQ(auth.Login("ivy", "wrong", "", "10.0.0.1", &sid), apihost::kErrBadAccount);
  long long wait = 0;
  // The account waits from every address; the address for every account.
  EXPECT_EQ(auth.Login("ivy", "Ivy-Pass-1", "", "10.0.0.2", &sid, &wait),
            apihost::kErrLoginThrottled);
  EXPECT_EQ(wait, 1);
  EXPECT_EQ(auth.Login("jack", "Jack-Pass-1", "", "10.0.0.1", &sid, &wait),
            apihost::kErrLoginThrottled);
  ASSERT_EQ(auth.Login("jack", "Jack-Pass-1", "", "10.0.0.3", &sid), apihost::kAuthOk);
  // Unknown accounts and wrong one-time codes count as failures too.
  for (int i = 0; i < apihost::LoginThrottle::kFree; ++i)
    EXPECT_EQ(auth.Login("nobody-" + std::to_string(i), "x", "", "10.0.0.4", &sid),
              apihost::kErrBadAccount);
  EXPECT_EQ(auth.Login("jack", "Jack-Pass-1", "", "10.0.0.4", &sid), apihost::kErrLoginThrottled);
}

// Attempts in progress count towards the free failures: past them, and in a
// burst past the free failures, a key's next attempt waits for the one before.
TEST(LoginThrottle, AttemptsInProgress) {
  using apihost::LoginThrottle;
  const auto t0 = LoginThrottle::Clock::time_point() + std::chrono::hours(1);
  LoginThrottle t;
  for (int i = 0; i < LoginThrottle::kFree; ++i) {
    EXPECT_FALSE(t.Busy("k", t0)) << i;
    t.Begin("k", t0);
  }
  EXPECT_TRUE(t.Busy("k", t0));
  EXPECT_EQ(t.Wait("k", t0), 0) << "attempts in progress never refuse";
  t.End("k");
  EXPECT_EQ(t.Succeed("k"), 0);
  EXPECT_FALSE(t.Busy("k", t0));
  for (int i = 1; i < LoginThrottle::kFree; ++i) t.End("k");
  EXPECT_FALSE(t.Busy("k", t0));

  // Past the free failures, one attempt at a time (once the delay is over).
  for (int i = 0; i < LoginThrottle::kFree; ++i) t.Fail("b", t0);
  auto later = t0 + std::chrono::seconds(2);
  EXPECT_EQ(t.Wait("b", later), 0);
  EXPECT_FALSE(t.Busy("b", later));
  t.Begin("b", later);
  EXPECT_TRUE(t.Busy("b", later));
  t.End("b");
  EXPECT_FALSE(t.Busy("b", later));
  // The burst is over after the quiet time: the free attempts are back.
  t.Begin("b", t0 + LoginThrottle::kForget);
  EXPECT_FALSE(t.Busy("b", t0 + LoginThrottle::kForget));
  // End without Begin, Succeed and End of unknown keys change nothing.
  t.End("none");
  EXPECT_EQ(t.Succeed("none"), 0);
  EXPECT_FALSE(t.Busy("none", t0));
}

// Correct logins made at the same moment all succeed; wrong guesses made at
// the same moment get no more password checks than the free failures.
TEST_F(TempRoot, ParallelLogins) {
  // Slow hashes, so that the attempts overlap.
  Auth auth(60, 200000);
  std::string err;
  ASSERT_TRUE(auth.SetUser("kim", "Kim-Pass-1", false, "", &err)) << err;
  ASSERT_TRUE(auth.SetUser("lou", "Lou-Pass-1", false, "", &err)) << err;
  constexpr int kParallel = 16;
  auto run = [&](const std::string& account, const std::string& password,
                 const std::string& remote) {
    std::vector<int> codes(kParallel);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kParallel; ++i)
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        std::string sid;
        codes[static_cast<size_t>(i)] = auth.Login(account, password, "", remote, &sid);
      });
    go = true;
    for (auto& t : threads) t.join();
    std::map<int, int> count;
    for (int c : codes) ++count[c];
    return count;
  };
  EXPECT_EQ(run("kim", "Kim-Pass-1", "10.0.1.1"), (std::map<int, int>{{apihost::kAuthOk, kParallel}}));
  // Again from the same address: nothing was recorded against it.
  EXPECT_EQ(run("kim", "Kim-Pass-1", "10.0.1.1"), (std::map<int, int>{{apihost::kAuthOk, kParallel}}));
  // Guesses: the free failures are checked, every other attempt is refused.
  EXPECT_EQ(run("lou", "guess", "10.0.1.2"),
            (std::map<int, int>{{apihost::kErrBadAccount, apihost::LoginThrottle::kFree},
                                {apihost::kErrLoginThrottled, kParallel - apihost::LoginThrottle::kFree}}));
  // The burst holds for the account from another address too.
  std::string sid;
  EXPECT_EQ(auth.Login("lou", "Lou-Pass-1", "", "10.0.1.3", &sid), apihost::kErrLoginThrottled);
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

// A session belongs to the account it was made for: the same name made
// again, or a password set (by apihost --set-user, another process),
// ends it for good; what else changes in the account leaves it. Each case
// makes a login and a granted session of ivy, changes the accounts, then
// checks both (also after a restart, from the stored files).
TEST_F(TempRoot, SessionsAreBoundToTheAccountAndItsPassword) {
  const std::string users = root_ + "/etc/talvenor/users.json";
  auto edit = [&](const std::function<void(Json::Value&)>& fn) {
    Json::Value u;
    ASSERT_TRUE(talvenor::JsonFromFile(users, &u));
    fn(u);
    ASSERT_TRUE(talvenor::JsonToFile(u, users, 0600));
  };
  auto set_user = [](const std::string& name, const std::string& pw) {
    Auth other(60, 10000);  // as apihost --set-user does it
    std::string err;
    ASSERT_TRUE(other.SetUser(name, pw, false, "", &err)) << err;
  };
  const struct Case {
    const char* name;
    std::function<void()> change;
    bool valid;
  } cases[] = {
      {"nothing changed", [] {}, true},
      {"another account's password set", [&] { set_user("jack", "Jack-Pass-2"); }, true},
      {"made an administrator in the file",
       [&] { edit([](Json::Value& u) { u["ivy"]["admin"] = true; }); }, true},
      {"password changed", [&] { set_user("ivy", "Ivy-Pass-2"); }, false},
      {"password set to the same again", [&] { set_user("ivy", "Ivy-Pass-1"); }, false},
      {"removed", [&] { edit([](Json::Value& u) { u.removeMember("ivy"); }); }, false},
      {"removed, then made again with the same password",
       [&] {
         edit([](Json::Value& u) { u.removeMember("ivy"); });
         set_user("ivy", "Ivy-Pass-1");
       },
       false},
  };
  for (const Case& c : cases) {
    std::string login, granted, err;
    {
      Auth auth(3600, 10000);
      ASSERT_TRUE(auth.SetUser("ivy", "Ivy-Pass-1", false, "", &err)) << err;
      ASSERT_TRUE(auth.SetUser("jack", "Jack-Pass-1", false, "", &err)) << err;
      ASSERT_EQ(auth.Login("ivy", "Ivy-Pass-1", "", "10.0.9.1", &login), apihost::kAuthOk);
      ASSERT_EQ(auth.Grant("ivy", "app", 0, &granted), apihost::kAuthOk);
      apihost::Identity who;
      ASSERT_EQ(auth.CheckSession(login, &who), apihost::kAuthOk) << c.name;
      c.change();
      const int want = c.valid ? apihost::kAuthOk : apihost::kErrSessionInvalid;
      EXPECT_EQ(auth.CheckSession(login, &who), want) << c.name;
      EXPECT_EQ(auth.CheckSession(granted, &who), want) << c.name;
      Json::Value rec;
      EXPECT_EQ(auth.FindSession(granted, &rec), c.valid) << c.name;
    }
    // Restarted: the stored sessions say the same.
    Auth again(3600, 10000);
    again.LoadSessions();
    apihost::Identity who;
    const int want = c.valid ? apihost::kAuthOk : apihost::kErrSessionInvalid;
    EXPECT_EQ(again.CheckSession(login, &who), want) << c.name << ", restarted";
    // A new login of the account as it is now works.
    std::string fresh;
    const std::string pw = std::string(c.name) == "password changed" ? "Ivy-Pass-2" : "Ivy-Pass-1";
    if (std::string(c.name) != "removed") {
      ASSERT_EQ(again.Login("ivy", pw, "", "10.0.9.1", &fresh), apihost::kAuthOk) << c.name;
      EXPECT_EQ(again.CheckSession(fresh, &who), apihost::kAuthOk) << c.name;
    }
    std::string cmd = "rm -rf '" + root_ + "/etc' '" + root_ + "/var'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // A session stored before sessions were bound to their account is no
  // longer valid, and its file goes.
  Auth auth(3600, 10000);
  std::string err;
  ASSERT_TRUE(auth.SetUser("ivy", "Ivy-Pass-1", false, "", &err)) << err;
  const std::string dir = root_ + "/var/lib/talvenor/sessions";
  Json::Value rec;
  rec["user"] = "ivy";
  rec["expires"] = static_cast<Json::Int64>(time(nullptr) + 3600);
  std::string key;
  {
    // The file name is the id's SHA-256, as a login stores it.
    std::string granted;
    ASSERT_EQ(auth.Grant("ivy", "", 0, &granted), apihost::kAuthOk);
    for (const auto& e : std::filesystem::directory_iterator(dir)) key = e.path().filename();
    ASSERT_EQ(key.size(), 64u);
    ASSERT_TRUE(talvenor::JsonToFile(rec, dir + "/" + key, 0600));  // as an older release wrote it
    Auth restarted(3600, 10000);
    restarted.LoadSessions();
    apihost::Identity who;
    EXPECT_EQ(restarted.CheckSession(granted, &who), apihost::kErrSessionInvalid);
    EXPECT_FALSE(std::filesystem::exists(dir + "/" + key));
  }
}

// The users file as another process changes it (an operator, apihost
// --set-user): the first session check after each change sees it.
namespace users_file {

// Alice is an administrator; alice demoted; alice gone (the same size as the
// first, so that only the timestamps tell an edit in place).
const char* const kAdmin = R"({"alice":{"hash":"x","admin":true,"otp_secret":""}})";
const char* const kDemoted = R"({"alice":{"hash":"x","admin":false,"otp_secret":""}})";
const char* const kGone = R"({"alicx":{"hash":"x","admin":true,"otp_secret":""}})";

void Put(const std::string& path, const std::string& text, int flags) {
  int fd = open(path.c_str(), O_WRONLY | flags, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}
void InPlace(const std::string& path, const std::string& text) { Put(path, text, O_TRUNC); }
void Create(const std::string& path, const std::string& text) { Put(path, text, O_CREAT | O_EXCL); }
void Replace(const std::string& path, const std::string& text) {
  Create(path + ".tmp", text);
  ASSERT_EQ(rename((path + ".tmp").c_str(), path.c_str()), 0);
}
void Symlink(const std::string& path, const std::string& target) {
  unlink((path + ".lnk").c_str());
  ASSERT_EQ(symlink(target.c_str(), (path + ".lnk").c_str()), 0);
  ASSERT_EQ(rename((path + ".lnk").c_str(), path.c_str()), 0);
}

enum Seen { kAdminSeen, kDemotedSeen, kInvalid };

struct Step {
  std::function<void(const std::string& file)> change;
  Seen seen;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

std::vector<Case> Cases() {
  return {
      {"edited in place", {{[](auto& f) { InPlace(f, kDemoted); }, kDemotedSeen}}},
      {"edited in place, same size", {{[](auto& f) { InPlace(f, kGone); }, kInvalid}}},
      {"replaced by rename", {{[](auto& f) { Replace(f, kDemoted); }, kDemotedSeen}}},
      {"replaced by rename, the old file linked elsewhere",
       {{[](auto& f) {
           ASSERT_EQ(link(f.c_str(), (f + ".bak").c_str()), 0);
           Replace(f, kDemoted);
         },
         kDemotedSeen}}},
      {"moved away", {{[](auto& f) { ASSERT_EQ(rename(f.c_str(), (f + ".old").c_str()), 0); },
                       kInvalid}}},
      {"removed", {{[](auto& f) { ASSERT_EQ(unlink(f.c_str()), 0); }, kInvalid}}},
      {"moved away, a new one put in place",
       {{[](auto& f) {
           ASSERT_EQ(rename(f.c_str(), (f + ".old").c_str()), 0);
           Create(f, kDemoted);
         },
         kDemotedSeen}}},
      {"removed, a new one put in place",
       {{[](auto& f) {
           ASSERT_EQ(unlink(f.c_str()), 0);
           Create(f, kDemoted);
         },
         kDemotedSeen}}},
      {"moved away and back",
       {{[](auto& f) { ASSERT_EQ(rename(f.c_str(), (f + ".old").c_str()), 0); }, kInvalid},
        {[](auto& f) { ASSERT_EQ(rename((f + ".old").c_str(), f.c_str()), 0); }, kAdminSeen}}},
      {"unreadable, then mended",
       {{[](auto& f) { InPlace(f, "{\"alice\":"); }, kInvalid},
        {[](auto& f) { InPlace(f, kAdmin); }, kAdminSeen}}},
      {"a symbolic link put in place, then pointed elsewhere",
       {{[](auto& f) {
           Create(f + ".a", kDemoted);
           Create(f + ".b", kAdmin);
           Symlink(f, f + ".a");
         },
         kDemotedSeen},
        {[](auto& f) { Symlink(f, f + ".b"); }, kAdminSeen},
        {[](auto& f) { InPlace(f + ".b", kDemoted); }, kDemotedSeen}}},
  };
}

// Checks `sid` against what `seen` expects.
void Expect(Auth& auth, const std::string& sid, Seen seen, const std::string& where) {
  apihost::Identity who;
  int rc = auth.CheckSession(sid, &who);
  if (seen == kInvalid) {
    EXPECT_EQ(rc, apihost::kErrSessionInvalid) << where;
    return;
  }
  ASSERT_EQ(rc, apihost::kAuthOk) << where;
  EXPECT_EQ(who.admin, seen == kAdminSeen) << where;
}

std::string MakeRoot() {
  char tmpl[] = "/tmp/webapi_users.XXXXXX";
  if (!mkdtemp(tmpl)) return "";
  std::string root = tmpl;
  mkdir((root + "/etc").c_str(), 0755);
  mkdir((root + "/etc/talvenor").c_str(), 0755);
  return root;
}

void RemoveRoot(const std::string& root) {
  talvenor::SetHostRoot("/");
  std::string cmd = "rm -rf '" + root + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace users_file

// Each change once the file has settled (a check then costs one fstat of
// the open file), and each followed at once by a check that must see it.
TEST(UsersFile, ChangesSeenByTheNextCheck) {
  using namespace users_file;
  std::vector<Case> cases = Cases();
  std::vector<std::string> roots;
  for (size_t i = 0; i < cases.size(); ++i) {
    roots.push_back(MakeRoot());
    ASSERT_FALSE(roots.back().empty());
    Create(roots.back() + "/etc/talvenor/users.json", kAdmin);
  }
  // One wait for all cases: past it the files' timestamps are old enough
  // for the open file's fstat to be trusted alone.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (size_t i = 0; i < cases.size(); ++i) {
    talvenor::SetHostRoot(roots[i]);
    const std::string file = roots[i] + "/etc/talvenor/users.json";
    {
      Auth auth(3600, 10000);
      std::string sid;
      ASSERT_EQ(auth.Grant("alice", "", 0, &sid), apihost::kAuthOk) << cases[i].name;
      for (int round = 0; round < 3; ++round)
        Expect(auth, sid, kAdminSeen, std::string(cases[i].name) + ": before");
      int n = 0;
      for (const Step& step : cases[i].steps) {
        step.change(file);
        Expect(auth, sid, step.seen, std::string(cases[i].name) + ": step " + std::to_string(++n));
        // And again, once the answer is cached.
        Expect(auth, sid, step.seen, std::string(cases[i].name) + ": step " + std::to_string(n));
      }
    }
    RemoveRoot(roots[i]);
  }
}

// Changes in quick succession, each within moments of the one before (on a
// file system with coarse timestamps, within one tick: the same ctime).
TEST(UsersFile, ChangesInOneTick) {
  using namespace users_file;
  std::string root = MakeRoot();
  ASSERT_FALSE(root.empty());
  talvenor::SetHostRoot(root);
  const std::string file = root + "/etc/talvenor/users.json";
  Create(file, kAdmin);
  {
    Auth auth(3600, 10000);
    std::string sid;
    ASSERT_EQ(auth.Grant("alice", "", 0, &sid), apihost::kAuthOk);
    for (int round = 0; round < 50; ++round) {
      bool gone = round % 2 == 0;
      InPlace(file, gone ? kGone : kAdmin);
      Expect(auth, sid, gone ? kInvalid : kAdminSeen, "round " + std::to_string(round));
    }
    // Settled: the last state still holds, and a later edit is seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    Expect(auth, sid, kAdminSeen, "settled");
    Expect(auth, sid, kAdminSeen, "settled, cached");
    InPlace(file, kGone);
    Expect(auth, sid, kInvalid, "after settling");
  }
  RemoveRoot(root);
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

// A message read whole in one go (ReceiveAnswer): small and large ones with
// a descriptor, a time out, bytes past the message, the peer's close.
TEST(Wire, AnswersReadWhole) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  for (size_t size : {size_t(10), size_t(200000)}) {
    Json::Value m(Json::objectValue);
    m["text"] = std::string(size, 'y');
    std::thread t([&] { ASSERT_TRUE(apihost::SendMessage(sv[0], m, pipefd[0])); });
    Json::Value got;
    int fd = -1;
    ASSERT_EQ(apihost::ReceiveAnswer(sv[1], &got, &fd, 5000), 1) << size;
    t.join();
    EXPECT_EQ(got, m);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  Json::Value got;
  int fd = -1;
  EXPECT_EQ(apihost::ReceiveAnswer(sv[1], &got, &fd, 50), -1);
  Json::Value small(Json::objectValue);
  small["n"] = 7;
  ASSERT_TRUE(apihost::SendMessage(sv[0], small));
  ASSERT_EQ(apihost::ReceiveAnswer(sv[1], &got, &fd, -1), 1);
  EXPECT_EQ(got, small);
  // Two messages at once: a peer that does not wait for its answer.
  ASSERT_TRUE(apihost::SendMessage(sv[0], small));
  ASSERT_TRUE(apihost::SendMessage(sv[0], small));
  EXPECT_EQ(apihost::ReceiveAnswer(sv[1], &got, &fd, 1000), -1);
  close(sv[0]);
  EXPECT_EQ(apihost::ReceiveAnswer(sv[1], &got, &fd, 1000), 0);
  close(sv[1]);
  close(pipefd[0]);
  close(pipefd[1]);
}

}  // namespace
