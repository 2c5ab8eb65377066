// A test process that still runs a minute before ctest's limit says what it
// waits on (harness/hang_watch.h).
#include "harness/hang_watch.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"

namespace talvenor::test {
namespace {

// Prints to stderr what a stuck test is waiting on, while it is still alive to ask. The first
// HangWatchAdd starts one detached thread, which sleeps until near the limit and then runs Report
// once. Report reads /proc for this process's threads and descendants, then the log ends of the
// registered clusters. g_mu guards that set, so a cluster must be removed before it is torn down.
std::mutex g_mu;
std::set<const Cluster*>& Clusters() {
  static std::set<const Cluster*> s;
  return s;
}

// The limit is checked before each 4096-byte read, so the result can exceed it: a limit of 64 may
// return 4096 bytes. A file that cannot be opened gives an empty string.
std::string Slurp(const std::string& path, size_t limit = 1 << 20) {
  std::ifstream in(path);
  std::string text;
  char buf[4096];
  while (text.size() < limit && in.read(buf, sizeof(buf)).gcount() > 0)
    text.append(buf, static_cast<size_t>(in.gcount()));
  return text;
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Steps back over lines + 1 newlines, since the one ending the text counts too: "a\nb\nc\n" with 2
// gives "b\nc\n".
std::string Tail(const std::string& text, int lines) {
  size_t at = text.size();
  for (int n = 0; n <= lines && at > 0; ++n) {
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
  }
  return text.substr(at + 1);
}

// The parent of `pid` (0 when unknown).
int ParentOf(int pid) {
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat", 4096);
  // The name in parentheses may itself hold spaces or ')', so the last ')' ends it: "42 (a) b) S
  // 7" leaves "S 7", parent 7.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string state;
  int ppid = 0;
  in >> state >> ppid;
  return ppid;
}

std::string Cmdline(int pid) {
  std::string c = Slurp("/proc/" + std::to_string(pid) + "/cmdline", 512);
  for (char& ch : c)
    if (ch == '\0') ch = ' ';
  return c;
}

void Report(long seconds) {
  std::ostringstream out;
  out << "\n=== hang watch: the test still runs after " << seconds
      << " s; what its threads and processes wait on ===\n";
  const int self = getpid();
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string t = std::string("/proc/self/task/") + e->d_name;
      out << "thread " << e->d_name << " (" << FirstLine(Slurp(t + "/comm", 64))
          << ") waits in " << Slurp(t + "/wchan", 128) << "\n"
          << Tail(Slurp(t + "/stack", 4096), 6);
    }
    closedir(d);
  }
  // Every descendant, with what it waits in.
  std::set<int> ours = {self};
  // /proc may list a child before its parent, so passes repeat until one adds nobody.
  for (bool grew = true; grew;) {
    grew = false;
    if (DIR* d = opendir("/proc")) {
      while (dirent* e = readdir(d)) {
        const int pid = std::atoi(e->d_name);
        // Names that are not numbers become 0 here.
        if (pid <= 0 || ours.count(pid) || !ours.count(ParentOf(pid))) continue;
        ours.insert(pid);
        grew = true;
        out << "process " << pid << " (child of " << ParentOf(pid) << ") waits in "
            << Slurp("/proc/" + std::to_string(pid) + "/wchan", 128) << ": " << Cmdline(pid)
            << "\n";
      }
      closedir(d);
    }
  }
  // Held to the end, so HangWatchRemove blocks until the logs are read.
  std::lock_guard<std::mutex> lk(g_mu);
  for (const Cluster* c : Clusters()) {
    c->KeepLogs();
    for (int i = 0; i < c->size(); ++i)
      out << "--- last lines of host " << i << "'s log\n"
          << Tail(Slurp(c->host(i).log_file, 64 << 20), 40);
  }
  const std::string text = out.str();
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
}

void Start() {
  const char* limit = std::getenv("TALVENOR_TEST_TIMEOUT");
  const long seconds = limit ? std::atol(limit) : 0;
  // A minute before ctest ends the process (which leaves no teardown and
  // no word).
  if (seconds <= 120) return;
  // With a limit of 300 the report comes 240 s after the first HangWatchAdd; an unset limit counts
  // as 0 and starts no thread.
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds - 60));
    Report(seconds - 60);
  }).detach();
}

}  // namespace

void HangWatchAdd(const Cluster* c) {
  static std::once_flag started;
  std::call_once(started, Start);
  std::lock_guard<std::mutex> lk(g_mu);
  Clusters().insert(c);
}

// Cluster::Teardown calls this before it kills or deletes anything.
void HangWatchRemove(const Cluster* c) {
  std::lock_guard<std::mutex> lk(g_mu);
  Clusters().erase(c);
}

}  // namespace talvenor::test
