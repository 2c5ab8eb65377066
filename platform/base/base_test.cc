#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "talvenor/beneath.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/random.h"
#include "talvenor/reason.h"
#include "talvenor/small_file.h"
#include "talvenor/stop_signals.h"
#include "talvenor/xml_text.h"

namespace talvenor {
namespace {

TEST(HostRoot, ResolvesFixedPathsUnderTheRoot) {
  std::string saved = HostRoot();
  SetHostRoot("/tmp/h1/");
  EXPECT_EQ(RootPath("/var/packages/x"), "/tmp/h1/var/packages/x");
  EXPECT_EQ(RootPath("/tmp/h1/already"), "/tmp/h1/already");
  EXPECT_EQ(RootPath("relative"), "relative");
  SetHostRoot("/");
  EXPECT_EQ(RootPath("/etc/x"), "/etc/x");
  SetHostRoot(saved);
}

// A file named beneath a folder opens only when no link is on the way and
// the path stays below the folder.
TEST(Beneath, OpensOnlyPlainPathsBelowTheFolder) {
  namespace fs = std::filesystem;
  const fs::path top = fs::temp_directory_path() / ("beneath-" + std::to_string(getpid()));
  fs::remove_all(top);
  fs::create_directories(top / "share/sub");
  fs::create_directories(top / "secret");
  std::ofstream(top / "share/sub/f.iso") << "mine";
  std::ofstream(top / "secret/key") << "root's";
  fs::create_directory_symlink(top / "secret", top / "share/dirlink");
  fs::create_symlink(top / "secret/key", top / "share/filelink");
  fs::create_symlink("sub", top / "share/rel");
  const std::string root = (top / "share").string();
  struct Case {
    const char* rel;
    int rc;  // 0: opens
  } cases[] = {
      {"sub/f.iso", 0},          {"dirlink/key", -ELOOP}, {"filelink", -ELOOP},
      {"rel/f.iso", -ELOOP},     {"../secret/key", -EINVAL}, {"sub/../../secret/key", -EINVAL},
      {"/etc/passwd", -EINVAL},  {"sub//f.iso", -EINVAL},  {"sub/missing", -ENOENT},
      {"", -EINVAL},
  };
  for (const auto& c : cases) {
    int fd = OpenBeneathPath(root, c.rel, O_RDONLY);
    if (c.rc == 0) {
      EXPECT_GE(fd, 0) << c.rel;
      char buf[8] = {};
      EXPECT_EQ(read(fd, buf, sizeof(buf)), 4) << c.rel;
    } else {
      EXPECT_EQ(fd, c.rc) << c.rel;
    }
    if (fd >= 0) close(fd);
  }
  // The folder itself is no link either.
  fs::create_directory_symlink(top / "secret", top / "rootlink");
  EXPECT_LT(OpenBeneathPath((top / "rootlink").string(), "key", O_RDONLY), 0);
  EXPECT_EQ(OpenBeneathPath(root, "sub/f.iso", O_RDONLY | O_CREAT), -EINVAL);
  fs::remove_all(top);
}

// Whole files, byte for byte (NULs and a length past the read buffer
// included), and /proc entries whose size the folder does not tell; what
// cannot be read is false with nothing left in the answer.
TEST(SmallFile, ReadsWholeFilesAndRefusesWhatIsNoFile) {
  namespace fs = std::filesystem;
  const fs::path top = fs::temp_directory_path() / ("smallfile-" + std::to_string(getpid()));
  fs::remove_all(top);
  fs::create_directories(top / "folder");
  std::string big;
  for (int i = 0; i < 5000; ++i) big += static_cast<char>('a' + i % 26);
  big[1500] = '\0';
  const std::string nul_text("12 /bin/x\0y\n", 12);
  std::ofstream(top / "big", std::ios::binary) << big;
  std::ofstream(top / "nul", std::ios::binary) << nul_text;
  std::ofstream(top / "empty");
  struct Case {
    std::string path;
    bool ok;
    std::string text;
  } cases[] = {
      {(top / "big").string(), true, big},
      {(top / "nul").string(), true, nul_text},
      {(top / "empty").string(), true, ""},
      {(top / "missing").string(), false, ""},
      {(top / "folder").string(), false, ""},
  };
  for (const auto& c : cases) {
    std::string out = "left over";
    EXPECT_EQ(talvenor::ReadSmallFile(c.path, &out), c.ok) << c.path;
    EXPECT_EQ(out, c.text) << c.path;
  }
  std::string stat;
  ASSERT_TRUE(talvenor::ReadSmallFile("/proc/self/stat", &stat));
  EXPECT_EQ(stat.rfind(std::to_string(getpid()) + " (", 0), 0u) << stat;
  EXPECT_EQ(stat.back(), '\n');
  fs::remove_all(top);
}

TEST(HostRoot, PathWithinIsLexical) {
  struct Case {
    const char* root;
    const char* path;
    bool within;
  } cases[] = {
      {"/r", "/r/a", true},   {"/r", "/r", true},         {"/r", "/r/../x", false},
      {"/r", "/rx/a", false}, {"/r/", "/r//a/./b", true}, {"/r", "/r/a/../../r/b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(PathWithin(c.root, c.path), c.within) << c.path;
}

TEST(XmlText, EscapesWhatCouldEndTextOrAnAttribute) {
  EXPECT_EQ(talvenor::XmlEscape("/v/a b.qcow2"), "/v/a b.qcow2");
  EXPECT_EQ(talvenor::XmlEscape("x'/><disk type=\"file\">&"),
            "x&apos;/&gt;&lt;disk type=&quot;file&quot;&gt;&amp;");
}

TEST(JsonUtil, RedactsSecretsAtAnyDepth) {
  Json::Value v;
  v["user"] = "admin";
  v["password"] = "hunter2";
  v["nested"]["otpcode"] = "123456";
  v["list"][0]["sid"] = "abc";
  v["list"][0]["token"] = "t";
  std::string text = RedactedText(v);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("123456"), std::string::npos);
  EXPECT_EQ(text.find("\"abc\""), std::string::npos);
  EXPECT_NE(text.find("admin"), std::string::npos);
}

TEST(JsonUtil, ParseRefusesDeepNestingWithoutThrowing) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::string deep_ok = std::string(talvenor::kJsonMaxDepth, '[') +
                              std::string(talvenor::kJsonMaxDepth, ']');
  const Case cases[] = {
      {deep_ok, true},
      {std::string(talvenor::kJsonMaxDepth + 1, '['), false},
      {std::string(1001, '['), false},
      {std::string(100000, '{'), false},
      // Brackets inside strings do not count, escaped quotes do not end them.
      {"{\"a\":\"" + std::string(5000, '[') + "\\\"\"}", true},
      {"{\"a\":1", false},
  };
  for (const auto& c : cases) {
    Json::Value v;
    EXPECT_EQ(talvenor::JsonParse(c.text, &v), c.ok) << c.text.substr(0, 40);
  }
}

TEST(Random, HexAndUuidHaveTheirShapes) {
  EXPECT_EQ(talvenor::RandomHex(0), "");
  std::string a = talvenor::RandomHex(16), b = talvenor::RandomHex(16);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  for (int i = 0; i < 64; ++i) {
    std::string u = talvenor::NewUuid();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[13], '-');
    EXPECT_EQ(u[14], '4');
    EXPECT_EQ(u[18], '-');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    EXPECT_EQ(u[23], '-');
  }
}

TEST(JsonUtil, AtomicFileRoundTripKeepsMode) {
  auto dir = std::filesystem::temp_directory_path() / ("tvbase." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "f.json").string();
  Json::Value v;
  v["a"] = 1;
  ASSERT_TRUE(JsonToFile(v, path, 0600));
  Json::Value back;
  ASSERT_TRUE(JsonFromFile(path, &back));
  EXPECT_EQ(back, v);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(JsonToFile(v, (dir / "missing" / "f.json").string()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace talvenor

#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "talvenor/privileges.h"

namespace talvenor {
namespace {

TEST(ScopedRootIds, RaisesWhileAnyScopeLastsAndRestoresAfterTheLast) {
  if (getuid() != 0) GTEST_SKIP() << "needs root as real user";
  pid_t pid = fork();
  if (pid == 0) {
    if (setresgid(-1, 65534, -1) != 0 || setresuid(-1, 65534, -1) != 0) _exit(10);
    {
      ScopedRootIds outer;
      if (!outer.ok() || geteuid() != 0 || getegid() != 0) _exit(11);
      {
        ScopedRootIds inner;
        if (!inner.ok()) _exit(12);
      }
      // The inner scope ending must not drop the outer one's root.
      if (geteuid() != 0) _exit(13);
    }
    if (geteuid() != 65534 || getegid() != 65534) _exit(14);
    // Overlapping scopes on several threads.
    std::vector<std::thread> ts;
    std::atomic<int> bad{0};
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([&] {
        for (int k = 0; k < 200; ++k) {
          ScopedRootIds s;
          if (geteuid() != 0) ++bad;
        }
      });
    for (auto& t : ts) t.join();
    if (bad != 0) _exit(15);
    if (geteuid() != 65534) _exit(16);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

// Runs `child` in a forked process and returns its exit status.
int ExitOfChild(const std::function<int()>& child) {
  pid_t pid = fork();
  if (pid == 0) _exit(child());
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

TEST(ScopedRootIds, ForkedChildKeepsOnlyTheForkingThreadsScopes) {
  if (getuid() != 0) GTEST_SKIP() << "needs root as real user";
  int rc = ExitOfChild([] {
    if (setresgid(-1, 65534, -1) != 0 || setresuid(-1, 65534, -1) != 0) return 10;
    // Another thread holds a scope while this one forks: the child must not
    // start as root, and its own scopes must still raise and drop.
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, done = false;
    std::thread holder([&] {
      ScopedRootIds s;
      std::unique_lock<std::mutex> lk(mu);
      held = true;
      cv.notify_all();
      cv.wait(lk, [&] { return done; });
    });
    {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return held; });
    }
    if (geteuid() != 0) return 11;
    int other = ExitOfChild([] {
      if (geteuid() != 65534 || getegid() != 65534) return 1;
      {
        ScopedRootIds s;
        if (!s.ok() || geteuid() != 0) return 2;
      }
      return geteuid() == 65534 ? 0 : 3;
    });
    // The forking thread's own open scope goes along and drops in the child.
    int own = -1;
    {
      ScopedRootIds s;
      own = ExitOfChild([] {
        if (geteuid() != 0) return 1;
        return 0;
      });
    }
    {
      std::lock_guard<std::mutex> lk(mu);
      done = true;
    }
    cv.notify_all();
    holder.join();
    if (other != 0) return 20 + other;
    if (own != 0) return 30 + own;
    return geteuid() == 65534 ? 0 : 12;
  });
  EXPECT_EQ(rc, 0);
}

// Whether `line` starts with a log line's time ("2026-01-31T23:59:59.123Z ").
bool StartsWithLogTime(const std::string& line) {
  static const char kShape[] = "dddd-dd-ddTdd:dd:dd.dddZ ";
  if (line.size() < sizeof(kShape) - 1) return false;
  for (size_t i = 0; i + 1 < sizeof(kShape); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}
constexpr size_t kLogTimeLen = 25;

// The lines of a log text without their times; a line without one is
// marked "NO TIME: ", so that comparing the text fails.
std::string Untimed(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(at, end - at);
    out += StartsWithLogTime(line) ? line.substr(kLogTimeLen) : "NO TIME: " + line;
    at = end;
  }
  return out;
}

std::string ReadLogFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return Untimed(ss.str());
}

// A line's head: its time in UTC (near the clock's), its priority and the
// writer's process id; a line that starts with a source file name (as
// __FILE__ gives it) names it relative to the source tree, and nothing else
// loses a leading part.
TEST(Log, LinesCarryTimeAndNameSourceFilesFromTheTree) {
  namespace fs = std::filesystem;
  std::string dir = ::testing::TempDir() + "base_log_format." + std::to_string(getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string file = dir + "/host.log";
  SetLogFile(file);
  const std::string root = TVTEST_SOURCE_ROOT;
  const std::string pid = std::to_string(getpid());
  const struct {
    std::string text, want;
  } kCases[] = {
      {std::string(__FILE__) + ":7 from here", "platform/base/base_test.cc:7 from here"},
      {root + "platform/qxc/services/service.cc:9 a", "platform/qxc/services/service.cc:9 a"},
      {root + "include/api_table.h:3 b", "include/api_table.h:3 b"},
      {root + "build-test/tests/x.img: c", root + "build-test/tests/x.img: c"},
      {root + "platform/base/log.cc", root + "platform/base/log.cc"},
      {"../notes.txt:1 d", "../notes.txt:1 d"},
      {"plain line", "plain line"},
  };
  for (const auto& c : kCases) {
    fs::remove(file);
    SetLogFile(file);
    std::time_t before = std::time(nullptr);
    Log(LOG_NOTICE, "%s", c.text.c_str());
    LogLine(LOG_WARNING, c.text);
    std::time_t after = std::time(nullptr);
    std::ifstream in(file);
    std::string line;
    for (const char* prio : {"<5> [", "<4> ["}) {
      ASSERT_TRUE(std::getline(in, line)) << c.text;
      ASSERT_TRUE(StartsWithLogTime(line)) << line;
      struct tm tm = {};
      ASSERT_NE(strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << line;
      std::time_t at = timegm(&tm);
      EXPECT_TRUE(at >= before && at <= after) << line;
      EXPECT_EQ(line.substr(kLogTimeLen), prio + pid + "] " + c.want);
    }
  }
  SetLogFile("");
  fs::remove_all(dir);
}

// Lines name the process that wrote them (a forked child its own id, even
// after its parent logged), and a log file removed or moved while open gets
// later lines in a new file by that name: at once after SetLogFile or in a
// child made after the removal, and soon after otherwise.
TEST(Log, LinesNameTheirProcessAndFollowTheFileName) {
  namespace fs = std::filesystem;
  std::string dir = ::testing::TempDir() + "base_log." + std::to_string(getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string file = dir + "/host.log";
  SetLogFile(file);
  Log(LOG_ERR, "parent one");
  std::string self = "[" + std::to_string(getpid()) + "] ";
  EXPECT_NE(ReadLogFile(file).find("<3> " + self + "parent one\n"), std::string::npos);

  // Removed, then named again: the next line makes a new file.
  fs::remove(file);
  SetLogFile(file);
  Log(LOG_WARNING, "after remove %d", 1);
  EXPECT_EQ(ReadLogFile(file), "<4> " + self + "after remove 1\n");

  // Removed, then a child is made: the child's first line makes a new file
  // and shows the child's id.
  fs::remove(file);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Log(LOG_ERR, "child line");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(ReadLogFile(file), "<3> [" + std::to_string(child) + "] child line\n");

  // Moved away while open: lines soon go to a new file by the name.
  fs::rename(file, dir + "/host.log.1");
  bool followed = false;
  for (int i = 0; i < 100 && !followed; ++i) {
    Log(LOG_ERR, "after move");
    followed = ReadLogFile(file).find("after move") != std::string::npos;
    if (!followed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(followed);

  // A line longer than the stack buffer is formatted whole, then cut.
  std::string big(kMaxLogLine + 100, 'x');
  fs::remove(file);
  SetLogFile(file);
  Log(LOG_ERR, "%s|%s", std::string(2000, 'a').c_str(), "tail");
  Log(LOG_ERR, "%s", big.c_str());
  std::string text = ReadLogFile(file);
  EXPECT_NE(text.find(std::string(2000, 'a') + "|tail\n"), std::string::npos);
  EXPECT_NE(text.find(std::string(kMaxLogLine, 'x') + "...(cut at 8192 of 8292 bytes)\n"),
            std::string::npos);

  SetLogFile("");
  fs::remove_all(dir);
}

// Threads writing at once: every line arrives whole, on its own line, and
// each thread's lines in the order it wrote them; short lines (written from
// the stack), long ones (formatted again) and escaped ones alike.
TEST(Log, LinesFromManyThreadsStayWholeAndInOrder) {
  namespace fs = std::filesystem;
  std::string dir = ::testing::TempDir() + "base_log_threads." + std::to_string(getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string file = dir + "/host.log";
  SetLogFile(file);
  constexpr int kThreads = 8, kLines = 400;
  auto body = [](int t, int i) {
    // Every seventh line is longer than the stack buffer; every fifth has
    // a tab (written escaped).
    size_t pad = i % 7 == 0 ? 3000 : static_cast<size_t>(i % 50);
    return std::string(pad, static_cast<char>('a' + t)) + (i % 5 == 0 ? "\t" : "") + "end";
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &body] {
      for (int i = 0; i < kLines; ++i) Log(LOG_INFO, "t%d n%d %s", t, i, body(t, i).c_str());
    });
  for (auto& th : threads) th.join();
  std::istringstream in(ReadLogFile(file));
  std::string line;
  std::vector<int> next(kThreads, 0);
  int lines = 0;
  const std::string head = "<6> [" + std::to_string(getpid()) + "] t";
  while (std::getline(in, line)) {
    ++lines;
    ASSERT_EQ(line.rfind(head, 0), 0u) << line.substr(0, 80);
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(line.c_str() + head.size() - 1, "t%d n%d ", &t, &i), 2) << line.substr(0, 80);
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
    EXPECT_EQ(i, next[static_cast<size_t>(t)]) << "thread " << t;
    next[static_cast<size_t>(t)] = i + 1;
    std::string want = body(t, i);
    if (i % 5 == 0) want.replace(want.find('\t'), 1, "\\t");
    std::string tail = " n" + std::to_string(i) + " " + want;
    EXPECT_EQ(line.substr(line.size() - std::min(line.size(), tail.size())), tail)
        << "thread " << t << " line " << i;
  }
  EXPECT_EQ(lines, kThreads * kLines);

  // A log "file" that cannot seek (a pipe) gets its lines too.
  std::string fifo = dir + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  SetLogFile(fifo);
  Log(LOG_ERR, "through a pipe");
  char buf[256];
  ssize_t got = read(reader, buf, sizeof(buf));
  close(reader);
  EXPECT_EQ(Untimed(std::string(buf, got > 0 ? static_cast<size_t>(got) : 0)),
            "<3> [" + std::to_string(getpid()) + "] through a pipe\n");
  SetLogFile("");
  fs::remove_all(dir);
}

// In a child, so this process keeps its own handlers: SIGPIPE does not end
// it, SIGTERM and SIGINT set the flag.
TEST(StopSignals, TermAndIntSetTheFlagPipeIsIgnored) {
  for (int sig : {SIGTERM, SIGINT}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::atomic<bool>& stop = StopOnSignals();
      raise(SIGPIPE);
      if (stop.load()) _exit(2);
      raise(sig);
      _exit(stop.load() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sig << " " << status;
  }
}

// In a child, for its handlers. A sleeper on the stop signals' flag wakes
// once for its whole wait (not every 100 ms to look at the flag), and at
// once when a stop signal comes; a sleeper on any other flag sees it set
// within its 100 ms looks; a wait with no stop runs to its end.
TEST(StopSignals, SleepsEndAtTheirTimeOrAtTheStop) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    auto ms_since = [](Clock::time_point t) {
      return std::chrono::duration_cast<milliseconds>(Clock::now() - t).count();
    };
    auto switches = [] {
      rusage u = {};
      getrusage(RUSAGE_THREAD, &u);
      return u.ru_nvcsw;  // the waits' own; preemptions by a busy machine are not
    };
    std::atomic<bool>& stop = StopOnSignals();
    // No stop: the whole wait, in one wake or two.
    auto t = Clock::now();
    const long before = switches();
    if (SleepUnlessStopped(stop, milliseconds(1000))) _exit(2);
    if (ms_since(t) < 1000) _exit(3);
    if (switches() - before > 3) _exit(4);
    // A plain flag set by another thread.
    std::atomic<bool> plain{false};
    t = Clock::now();
    const long plain_before = switches();
    std::thread setter([&] {
      std::this_thread::sleep_for(milliseconds(500));
      plain.store(true);
    });
    if (!SleepUnlessStopped(plain, milliseconds(20000))) _exit(5);
    setter.join();
    if (ms_since(t) > 5000) _exit(6);
    if (switches() - plain_before < 3) _exit(7);  // it looked every 100 ms
    // A flag of the caller's own handler, marked: woken by StopWake.
    static std::atomic<bool> own{false};
    StopWakeOnSignal(&own);
    t = Clock::now();
    std::thread waker([] {
      std::this_thread::sleep_for(milliseconds(300));
      own.store(true);
      StopWake();
    });
    if (!SleepUnlessStopped(own, milliseconds(20000))) _exit(8);
    waker.join();
    if (ms_since(t) > 5000) _exit(9);
    // The stop signal, during a long wait.
    t = Clock::now();
    std::thread signaller([] {
      std::this_thread::sleep_for(milliseconds(300));
      kill(getpid(), SIGTERM);
    });
    if (!SleepUnlessStopped(stop, milliseconds(20000))) _exit(10);
    signaller.join();
    if (ms_since(t) > 5000) _exit(11);
    // Stopped: no wait at all.
    t = Clock::now();
    if (!SleepUnlessStopped(stop, milliseconds(20000)) || ms_since(t) > 1000) _exit(12);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace talvenor

// A failure's reason: the words of the first error line or relayed reason
// seen while a scope is open, unless a layer states one; nested scopes hand
// theirs on only when their call failed.
TEST(Reason, KeepsTheFirstFailureInWordsWithinItsScope) {
  struct {
    const char* line;
    const char* words;
  } lines[] = {
      {"guest.cc:42 Guest state not allowed", "Guest state not allowed"},
      {"node.cc:7(Login)[ERR][123]: login refused", "login refused"},
      {"no position here", "no position here"},
      {"a b:12 words", "a b:12 words"},
      {"time: 12:00 words", "time: 12:00 words"},
      {"file.cc:x words", "file.cc:x words"},
  };
  for (const auto& c : lines) EXPECT_EQ(talvenor::ReasonFromLogLine(c.line), c.words) << c.line;

  talvenor::Log(LOG_ERR, "%s:%d outside any scope", "t.cc", 1);
  EXPECT_EQ(talvenor::CurrentReason(), "");
  {
    talvenor::ReasonScope outer;
    talvenor::Log(LOG_WARNING, "%s:%d only a warning", "t.cc", 2);
    EXPECT_EQ(talvenor::CurrentReason(), "");
    talvenor::Log(LOG_ERR, "%s:%d Export of disk [d1] not reached: refused", "t.cc", 3);
    talvenor::NoteReason("later words");
    talvenor::Log(LOG_ERR, "%s:%d Failed to power on", "t.cc", 4);
    EXPECT_EQ(talvenor::CurrentReason(), "Export of disk [d1] not reached: refused");
    {
      talvenor::ReasonScope inner;
      EXPECT_EQ(talvenor::CurrentReason(), "");
      talvenor::Log(LOG_ERR, "%s:%d tolerated inside", "t.cc", 5);
      inner.Forget();
    }
    EXPECT_EQ(talvenor::CurrentReason(), "Export of disk [d1] not reached: refused");
    talvenor::SetReason("stated by the layer that knows");
    talvenor::Log(LOG_ERR, "%s:%d after the statement", "t.cc", 6);
    EXPECT_EQ(talvenor::CurrentReason(), "stated by the layer that knows");
  }
  EXPECT_EQ(talvenor::CurrentReason(), "");
  {
    talvenor::ReasonScope outer;
    {
      talvenor::ReasonScope inner;
      talvenor::NoteReason(std::string(2000, 'x'));
    }
    EXPECT_EQ(talvenor::CurrentReason(), std::string(talvenor::kMaxReason, 'x'));
  }
}
