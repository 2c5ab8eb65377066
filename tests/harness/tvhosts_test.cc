// `tvhosts` as the README runs it, one host: a host stopped with
// `tvhostctl stop` stops serving its web API until `tvhostctl start`; a run
// killed outright leaves its host's volume mounted, and the next run
// removes that first; an ended run leaves nothing mounted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "talvenor/child.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string BuildDir() {
  const char* d = std::getenv("TALVENOR_BUILD_DIR");
  return d ? d : "";
}

// The mount points at or below `dir`.
std::vector<std::string> MountsBelow(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string skip, point;
    if (f >> skip >> skip >> skip >> skip >> point &&
        (point == dir || point.rfind(dir + "/", 0) == 0))
      out.push_back(point);
  }
  return out;
}

// One run of tvhosts, its output read line by line.
class TvHosts {
 public:
  bool Start() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const std::string bin = BuildDir() + "/bin/tvhosts";
    std::vector<char*> argv = {const_cast<char*>(bin.c_str()), const_cast<char*>("1"), nullptr};
    const int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    out_ = p[0];
    return rc == 0;
  }
  ~TvHosts() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      Wait();
    }
    if (out_ >= 0) close(out_);
  }
  // Reads until a line holds `what` (within `seconds`); that line, or "".
  std::string Until(const std::string& what, int seconds) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      for (size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        said_ += line + "\n";
        if (line.find(what) != std::string::npos) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0 || out_ < 0) return "";
      pollfd pfd = {out_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[4096];
      const ssize_t n = read(out_, b, sizeof(b));
      if (n <= 0) {
        close(out_);
        out_ = -1;
        continue;
      }
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  // The first host's row of the table: namespace and root.
  bool Host(std::string* addr, std::string* ns, std::string* root) {
    const std::string row = Until("h0 ", 5);
    std::istringstream f(row);
    std::string name;
    return static_cast<bool>(f >> name >> *addr >> *ns >> *root);
  }
  void Signal(int sig) { kill(pid_, sig); }
  // Its exit status (-1 when it ended by a signal).
  int Wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& said() const { return said_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_, said_;
};

// Runs a program (argv, no shell); its exit code, its output in `out`.
int Run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  talvenor::ChildRun run;
  const int rc = talvenor::RunChild(argv, &run);
  if (out) *out = run.out + run.err;
  return rc;
}

// Whether the host's web API answers in its namespace.
bool Serves(const std::string& ns, const std::string& addr) {
  std::string code;
  Run({"/usr/bin/ip", "netns", "exec", ns, "/usr/bin/curl", "-s", "-o", "/dev/null", "-w",
       "%{http_code}", "-m", "10",
       "http://" + addr + ":5000/webapi/query.cgi?api=ULVO.API.Info&version=1&method=query"},
      &code);
  return code == "200";
}

// `tvhostctl <what>` in the host, as the README writes it.
int HostCtl(const std::string& ns, const std::string& root, const std::string& what,
            std::string* out) {
  return Run({"/usr/bin/ip", "netns", "exec", ns, "/usr/bin/env", "TALVENOR_ROOT=" + root,
              BuildDir() + "/bin/tvhostctl", what},
             out);
}

TEST(TvHostsTest, StoppedHostStaysStoppedAndNoRunLeavesItsVolumes) {
  ASSERT_FALSE(BuildDir().empty());
  // A first run, killed outright: its host's volume stays mounted.
  std::string first_root;
  {
    TvHosts run;
    ASSERT_TRUE(run.Start());
    ASSERT_NE(run.Until("hosts up", 300), "") << run.said();
    std::string addr, ns;
    ASSERT_TRUE(run.Host(&addr, &ns, &first_root)) << run.said();
    ASSERT_NE(run.Until("Stop all hosts", 10), "") << run.said();
    ASSERT_FALSE(MountsBelow(first_root).empty());
    run.Signal(SIGKILL);
    EXPECT_EQ(run.Wait(), -1);
    EXPECT_FALSE(MountsBelow(first_root).empty());
  }

  TvHosts run;
  ASSERT_TRUE(run.Start());
  ASSERT_NE(run.Until("hosts up", 300), "") << run.said();
  // The next run removed what the killed one left.
  EXPECT_TRUE(MountsBelow(first_root).empty());
  EXPECT_FALSE(std::filesystem::exists(first_root));
  std::string addr, ns, root;
  ASSERT_TRUE(run.Host(&addr, &ns, &root)) << run.said();
  ASSERT_NE(run.Until("Stop all hosts", 10), "") << run.said();
  ASSERT_TRUE(Serves(ns, addr));

  // Stopped, it serves no more, and stays so.
  std::string out;
  ASSERT_EQ(HostCtl(ns, root, "stop", &out), 0) << out;
  ASSERT_NE(run.Until("h0 stopped", 30), "") << run.said();
  EXPECT_FALSE(Serves(ns, addr));
  sleep(2);
  EXPECT_FALSE(Serves(ns, addr));

  // Started, it serves again.
  ASSERT_EQ(HostCtl(ns, root, "start", &out), 0) << out;
  ASSERT_NE(run.Until("h0 started", 120), "") << run.said();
  EXPECT_TRUE(Serves(ns, addr)) << run.said();

  // An ended run leaves nothing mounted.
  ASSERT_FALSE(MountsBelow(root).empty());
  run.Signal(SIGHUP);
  EXPECT_EQ(run.Wait(), 0) << run.said();
  EXPECT_TRUE(MountsBelow(root).empty());
  EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
