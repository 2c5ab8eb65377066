// Test sandbox for the message channel: runs a test body in a forked child
// with its own IPC namespace (so its System V queues are its own) and its
// own host root in a temporary directory, and starts the scripted guest
// agent inside it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "talvenor/hostroot.h"
#include "talvenor/log.h"

namespace vmlink_testing {

inline constexpr const char* kHostKeyFile = "/tmp/ulvohostvmcomm/msg_queue_key_file";
inline constexpr const char* kGuestKeyFile = "/tmp/ulvovmcomm/msg_queue_key_file";
inline constexpr const char* kExpiredFile = "/tmp/ulvohostvmcomm/expired_message";

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class Sandbox {
 public:
  explicit Sandbox(std::string root) : root_(std::move(root)) {}
  ~Sandbox() {
    for (pid_t pid : agents_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // A fixed path under this sandbox's host root.
  std::string Path(const std::string& abs) const { return talvenor::RootPath(abs); }
  std::string LogPath() const { return root_ + "/test.log"; }
  std::string Log() const { return ReadFile(LogPath()); }
  void ClearLog() const { WriteFile(LogPath(), ""); }

  // The id of queue `no` keyed on `key_file`, or -1 when it does not exist.
  int ExistingQueue(const std::string& key_file, int no) const {
    key_t k = ftok(Path(key_file).c_str(), no);
    return k == -1 ? -1 : msgget(k, 0);
  }
  // Number of messages in a queue (-1 when it does not exist).
  long QueueLength(int no, const std::string& key_file = kHostKeyFile) const {
    int id = ExistingQueue(key_file, no);
    struct msqid_ds ds;
    if (id < 0 || msgctl(id, IPC_STAT, &ds) != 0) return -1;
    return static_cast<long>(ds.msg_qnum);
  }

  // Starts the scripted guest agent keyed on the host key file; it ends with
  // this process at the latest.
  pid_t StartAgent(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {
        VMLINK_GUEST_AGENT,    "--key",     Path(kHostKeyFile), "--report",
        Path("/agent.report"), "--expired", Path(kExpiredFile)};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(3);
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      execv(cargv[0], cargv.data());
      _exit(4);
    }
    if (pid > 0) agents_.push_back(pid);
    return pid;
  }
  // Waits for the agent to finish its script; its exit status, or -1.
  int WaitAgent(pid_t pid) {
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    std::erase(agents_, pid);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  std::vector<std::string> AgentReport() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(Path("/agent.report")));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

 private:
  std::string root_;
  std::vector<pid_t> agents_;
};

// Runs `body` in a forked child in a new IPC namespace, with a fresh host
// root holding the key-file directories, the first key file and an empty
// expired-message file unless `bare` is set. Failures in the child fail the
// calling test.
inline void RunIsolated(const std::function<void(Sandbox&)>& body, bool bare = false) {
  char tmpl[] = "/tmp/vmlink_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  std::fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int failed = 1;
    if (unshare(CLONE_NEWIPC) != 0) {
      ADD_FAILURE() << "unshare(CLONE_NEWIPC): " << std::strerror(errno);
    } else {
      // Set through the environment too: every copy of the base library (the
      // test's and the channel library's) reads it on first use.
      setenv("TALVENOR_ROOT", root.c_str(), 1);
      setenv("TALVENOR_LOG_FILE", (root + "/test.log").c_str(), 1);
      talvenor::SetHostRoot(root);
      talvenor::SetLogFile(root + "/test.log");
      // A host whose default queue limit is above what initialisation sets,
      // so that the limit it sets shows (the namespace's own setting).
      WriteFile("/proc/sys/kernel/msgmnb", "1048576\n");
      std::filesystem::create_directories(root + "/tmp/ulvohostvmcomm");
      std::filesystem::create_directories(root + "/tmp/ulvovmcomm");
      if (!bare) {
        WriteFile(root + kHostKeyFile, "");
        WriteFile(root + kExpiredFile, "");
      }
      {
        Sandbox sb(root);
        body(sb);
      }
      failed = ::testing::Test::HasFailure() ? 1 : 0;
    }
    std::fflush(nullptr);
    _exit(failed);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  std::filesystem::remove_all(root);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "isolated test body failed, status " << st;
}

}  // namespace vmlink_testing
