// A host started the way the README says, scripts/start-host.sh as root (in a
// network namespace of its own, so that its fixed ports are its own), then
// stopped the way an administrator stops it: one Ctrl-C (SIGINT to the
// script's process group, as a terminal sends it) or one SIGTERM of the
// script. While it runs, one web API answers (one apihost front, one
// discovery responder); after the stop nothing of it is left: no process in
// its namespace (so no port), no mount under its root, no loop device on its
// volume's image; and each part was named as it started and stopped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The network namespace of a process (its inode), 0 when it is gone.
ino_t NetNsOf(pid_t pid) {
  struct stat st;
  if (::stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &st) != 0) return 0;
  return st.st_ino;
}

std::vector<std::string> CmdLine(pid_t pid) {
  std::string raw = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (size_t at = 0; at < raw.size();) {
    size_t end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

// Every process in the network namespace `ns` but `except`, by command line.
std::vector<std::string> ProcessesIn(ino_t ns, pid_t except) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid == except || NetNsOf(pid) != ns) continue;
    std::string line;
    for (const auto& a : CmdLine(pid)) line += a + " ";
    found.push_back(name + ": " + line);
  }
  return found;
}

size_t Count(const std::vector<std::string>& lines, const std::string& what) {
  size_t n = 0;
  for (const auto& l : lines) n += l.find(what) != std::string::npos ? 1 : 0;
  return n;
}

// Mounts whose mount point lies under `root`.
std::vector<std::string> MountsUnder(const std::string& root) {
  std::vector<std::string> found;
  std::istringstream in(ReadFile("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(in, line))
    if (line.find(" " + root + "/") != std::string::npos) found.push_back(line);
  return found;
}

// Loop devices backed by `image`.
std::vector<std::string> LoopsOn(const std::string& image) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator("/sys/block")) {
    std::string backing = ReadFile(e.path().string() + "/loop/backing_file");
    while (!backing.empty() && backing.back() == '\n') backing.pop_back();
    if (backing == image || backing == image + " (deleted)") found.push_back(e.path().filename());
  }
  return found;
}

// Runs a program to its end; its exit status and output.
int RunProgram(const std::vector<std::string>& argv, std::string* out) {
  std::string cmd;
  for (const auto& a : argv) cmd += "'" + a + "' ";
  FILE* p = ::popen((cmd + "2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out->append(buf, n);
  return ::pclose(p);
}

// The script's output holds `lines` in this order.
void ExpectInOrder(const std::string& out, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const auto& l : lines) {
    size_t found = out.find(l, at);
    ASSERT_NE(found, std::string::npos) << "\"" << l << "\" missing or out of order in:\n" << out;
    at = found + l.size();
  }
}

TEST(StartHost, OneSignalStopsTheHostAndLeavesNothingBehind) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespace, loop mount)";
  const std::string dir = ::testing::TempDir() + "start_host." + std::to_string(getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  const std::string root = dir + "/root";
  const std::string image = root + "/var/lib/talvenor/volume1.img";
  const struct {
    const char* name;
    int signal;
    bool to_group;  // a terminal's Ctrl-C reaches the whole foreground group
    int exit_status;
  } kCases[] = {
      {"ctrl-c", SIGINT, true, 130},
      // A later start of the same root, stopped by a kill of the script.
      {"kill", SIGTERM, false, 143},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string out_path = dir + "/" + c.name + ".out";
    const std::string host_name = std::string("tvstart-") + c.name;
    const pid_t script = ::fork();
    ASSERT_GE(script, 0);
    if (script == 0) {
      ::setpgid(0, 0);
      int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("TALVENOR_HOST_ROOT", root.c_str(), 1);
      ::setenv("TALVENOR_HOST_BUILD", TVBUILD_DIR, 1);
      ::setenv("TALVENOR_NO_BUILD", "1", 1);
      ::setenv("TALVENOR_NO_INSTALL", "1", 1);
      ::setenv("TALVENOR_HOSTNAME", host_name.c_str(), 1);
      for (const char* v : {"TALVENOR_ROOT", "TALVENOR_LOG_FILE", "TALVENOR_LISTEN_ADDR"})
        ::unsetenv(v);
      const std::string script_path = std::string(TVSOURCE_DIR) + "/scripts/start-host.sh";
      ::execl("/usr/bin/unshare", "unshare", "--net", "--", "/bin/sh", "-c",
              "ip link set lo up && exec /bin/bash \"$0\"", script_path.c_str(), nullptr);
      ::_exit(127);
    }
    ::setpgid(script, script);

    // Up: the web API answers in the host's namespace.
    bool up = false;
    std::string answer;
    for (auto deadline = Clock::now() + std::chrono::seconds(120); !up && Clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (::waitpid(script, nullptr, WNOHANG) == script) break;
      if (ReadFile(out_path).find("apihost: web API (pid") == std::string::npos) continue;
      answer.clear();
      up = RunProgram({"/usr/bin/nsenter", "--net=/proc/" + std::to_string(script) + "/ns/net",
                "/usr/bin/curl", "-s", "-m", "5",
                "http://127.0.0.1:5000/webapi/query.cgi?api=ULVO.API.Info&version=1&method=query"},
               &answer) == 0 &&
           answer.find("\"success\"") != std::string::npos;
    }
    ASSERT_TRUE(up) << ReadFile(out_path) << answer;
    const ino_t ns = NetNsOf(script);
    ASSERT_NE(ns, 0u);
    // Held open, the namespace outlives the host: what is left in it after
    // the stop can be seen (and its number is no other's meanwhile).
    const int ns_fd = ::open(("/proc/" + std::to_string(script) + "/ns/net").c_str(), O_RDONLY);
    ASSERT_GE(ns_fd, 0);
    const std::string ns_path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(ns_fd);
    std::string ports;
    EXPECT_EQ(RunProgram({"/usr/bin/nsenter", "--net=" + ns_path, "/usr/bin/ss", "-Htlnu"}, &ports), 0);
    // The web API's two ports.
    for (const char* port : {":5000 ", ":5001 "})
      EXPECT_NE(ports.find(port), std::string::npos) << port << " in\n" << ports;
    std::vector<std::string> running = ProcessesIn(ns, script);
    // One web API front (the others are its workers) and one responder.
    EXPECT_EQ(Count(running, "/apihost --root"), 1u) << ::testing::PrintToString(running);
    EXPECT_GE(Count(running, "/apihost --worker"), 1u) << ::testing::PrintToString(running);
    EXPECT_EQ(Count(running, "/tvfindhost"), 1u) << ::testing::PrintToString(running);
    // The volume: its btrfs on a shared bind mount of its own folder.
    const std::vector<std::string> mounts = MountsUnder(root);
    EXPECT_EQ(mounts.size(), 2u) << ::testing::PrintToString(mounts);
    EXPECT_EQ(Count(mounts, " " + root + "/volume1 "), 2u) << ::testing::PrintToString(mounts);
    EXPECT_EQ(Count(mounts, " - btrfs "), 1u) << ::testing::PrintToString(mounts);
    EXPECT_EQ(LoopsOn(image).size(), 1u);
    EXPECT_NE(ReadFile(root + "/etc/talvenor/host.conf").find("\nhostname=" + host_name + "\n"),
              std::string::npos);

    ASSERT_EQ(::kill(c.to_group ? -script : script, c.signal), 0);
    int status = 0;
    pid_t done = 0;
    for (auto deadline = Clock::now() + std::chrono::seconds(120);
         done == 0 && Clock::now() < deadline;) {
      done = ::waitpid(script, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (done != script) ::kill(-script, SIGKILL);
    ASSERT_EQ(done, script) << "the host did not stop:\n" << ReadFile(out_path);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exit_status)
        << status << "\n" << ReadFile(out_path);

    const std::string out = ReadFile(out_path);
    EXPECT_EQ(ProcessesIn(ns, 0), std::vector<std::string>()) << out;
    ports.clear();
    EXPECT_EQ(RunProgram({"/usr/bin/nsenter", "--net=" + ns_path, "/usr/bin/ss", "-Htlnu"}, &ports), 0);
    EXPECT_EQ(ports, "") << out;
    ::close(ns_fd);
    EXPECT_EQ(MountsUnder(root), std::vector<std::string>()) << out;
    EXPECT_EQ(LoopsOn(image), std::vector<std::string>()) << out;
    ExpectInOrder(out, {"start-host: btrfs volume", "start-host: host root " + root + ", host " +
                                                        host_name,
                        "apihost: web API (pid", "apihost: discovery responder tvfindhost (pid",
                        "start-host: stopping the host", "start-host: stopping apihost",
                        "apihost: stopping the web API and its workers",
                        "apihost: web API and its workers stopped",
                        "apihost: discovery responder stopped", "start-host: volume",
                        "start-host: host stopped"});
    // One front started: its start line is there once.
    EXPECT_EQ(out.find("apihost: web API (pid"), out.rfind("apihost: web API (pid")) << out;
  }
  fs::remove_all(dir);
}

}  // namespace
