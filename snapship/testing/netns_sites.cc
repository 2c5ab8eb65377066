/*
 * Builds a two-host network on one machine by running the ip tool step by step, then runs code on
 * either side of it. Create picks names and addresses from the process id and a counter, and
 * undoes its work at the first failing step. ForkIn moves a whole child process into a site, while
 * Enter moves just the calling thread and puts it back later. Children stay listed in children_
 * until Wait reaps them or Teardown kills them, and Teardown then deletes the namespaces.
 */
#include "snapship/testing/netns_sites.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

extern char** environ;

namespace UlvoBtrfsReplicaCore {
namespace testing {
namespace {

std::string IpTool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(p, X_OK) == 0) return p;
  // With no executable found a path is still returned, so the failure shows up as a non-zero
  // result from RunProgram.
  return "/usr/sbin/ip";
}

bool EnterNs(const std::string& name) {
  std::string path = "/var/run/netns/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // CLONE_NEWNET makes setns reject a descriptor of another namespace kind. Membership outlasts
  // the descriptor, so it can be closed at once.
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

std::atomic<int> g_counter{0};

}  // namespace

int RunProgram(const std::vector<std::string>& argv, std::string* output) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Both pipe ends are close-on-exec; dup2 clears that flag on the copies, so the program keeps
  // only descriptors 1 and 2, merged into one stream.
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return -1;
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  // End of file arrives only once the write ends are closed, hence the parent's close above.
  // Reading to the end before waitpid keeps a program with much output from blocking on a full
  // pipe.
  while ((n = ::read(pipefd[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output != nullptr) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::unique_ptr<NetnsSites> NetnsSites::Create(std::string* error) {
  std::unique_ptr<NetnsSites> s(new NetnsSites());
  int pid = static_cast<int>(::getpid());
  int n = g_counter.fetch_add(1);
  std::string base = "tvs" + std::to_string(pid) + std::to_string(n);
  s->ns_[kA] = base + "a";
  s->ns_[kB] = base + "b";
  // Link names are at most 15 characters.
  std::string tag = std::to_string(pid % 1000000) + std::to_string(n % 10);
  std::string va = "tvs" + tag + "a", vb = "tvs" + tag + "b";
  // Each slot is a block of four addresses, and the last octet stays within 2 to 240. With pid
  // 1000 and n 0, 7000 % 60 is 40, so the sites get .162 and .163 and the silent peer .164.
  int host = 2 + ((pid * 7 + n) % 60) * 4;
  s->addr_[kA] = "198.51.100." + std::to_string(host);
  s->addr_[kB] = "198.51.100." + std::to_string(host + 1);
  s->silent_ = "198.51.100." + std::to_string(host + 2);
  std::string ip = IpTool();
  std::vector<std::vector<std::string>> steps = {
      {ip, "netns", "add", s->ns_[kA]},
      {ip, "netns", "add", s->ns_[kB]},
      {ip, "link", "add", va, "type", "veth", "peer", "name", vb},
      {ip, "link", "set", va, "netns", s->ns_[kA]},
      {ip, "link", "set", vb, "netns", s->ns_[kB]},
      {ip, "-n", s->ns_[kA], "addr", "add", s->addr_[kA] + "/24", "dev", va},
      {ip, "-n", s->ns_[kB], "addr", "add", s->addr_[kB] + "/24", "dev", vb},
      {ip, "-n", s->ns_[kA], "link", "set", "lo", "up"},
      {ip, "-n", s->ns_[kB], "link", "set", "lo", "up"},
      {ip, "-n", s->ns_[kA], "link", "set", va, "up"},
      {ip, "-n", s->ns_[kB], "link", "set", vb, "up"},
      {ip, "-n", s->ns_[kB], "neigh", "add", s->silent_, "lladdr", "02:00:5e:00:53:01", "dev", vb,
       "nud", "permanent"},
  };
  // Order matters: moving a link to another namespace drops its addresses and takes it down, so
  // addressing and "up" follow the move. The permanent neighbour entry lets site B send to the
  // silent address without ARP, so packets go out and nothing replies.
  for (const auto& step : steps) {
    std::string out;
    if (RunProgram(step, &out) != 0) {
      if (error != nullptr) {
        *error = "";
        for (const auto& a : step) *error += a + " ";
        *error += ": " + out;
      }
      // Undo: removing the namespaces removes the links moved into them; a
      // pair still in this namespace goes with its first end.
      RunProgram({ip, "link", "del", va});
      s->Teardown();
      return nullptr;
    }
  }
  return s;
}

NetnsSites::~NetnsSites() { Teardown(); }

// Clearing the list and the names makes a second call do nothing, as when Create fails and the
// destructor follows.
void NetnsSites::Teardown() {
  for (pid_t pid : children_) {
    if (pid > 0 && ::kill(pid, SIGKILL) == 0) {
      int st;
      ::waitpid(pid, &st, 0);
    }
  }
  children_.clear();
  std::string ip = IpTool();
  for (auto& name : ns_) {
    if (!name.empty()) RunProgram({ip, "netns", "del", name});
    name.clear();
  }
}

pid_t NetnsSites::ForkIn(Site s, const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // _exit skips the destructors and exit handlers copied from the parent, so the child does not
    // tear down the shared namespaces. Status 120 means the namespace could not be entered.
    if (!EnterNs(ns_[s])) _exit(120);
    _exit(fn());
  }
  children_.push_back(pid);
  return pid;
}

int NetnsSites::Wait(pid_t pid) {
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid, &status, 0);
  } while (rc < 0 && errno == EINTR);
  // A reaped pid may be reused by the system, so it leaves the list before Teardown could signal
  // it.
  children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
  if (rc != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

NetnsSites::Enter::Enter(const NetnsSites& sites, Site s) {
  // The current namespace is opened before the switch, since the destructor needs it to return. If
  // that fails, no switch is tried and ok() stays false.
  saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (saved_ < 0) return;
  ok_ = EnterNs(sites.ns(s));
}

NetnsSites::Enter::~Enter() {
  if (saved_ >= 0) {
    ::setns(saved_, CLONE_NEWNET);
    ::close(saved_);
  }
}

}  // namespace testing
}  // namespace UlvoBtrfsReplicaCore
