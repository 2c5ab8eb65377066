// Stops a process (SIGSTOP) and waits until every one of its threads is
// stopped. kill() returns once the signal is queued: the group stop begins
// only when a thread of the target runs to take it, and on a busy machine
// another of its threads may answer a request in between. A case that
// counts on a member that no longer answers stops it through this.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace UlvoQXC::Testing {

// True once every thread of `pid` shows the stopped state (within 5 s).
inline bool StopProcess(pid_t pid) {
  if (pid <= 0 || kill(pid, SIGSTOP) != 0) return false;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    bool all = true;
    int seen = 0;
    if (DIR* d = opendir(tasks.c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + e->d_name + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 2 >= stat.size()) continue;  // thread gone
        ++seen;
        const char state = stat[paren + 2];
        if (state != 'T' && state != 't') all = false;
      }
      closedir(d);
    }
    if (all && seen > 0) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace UlvoQXC::Testing
