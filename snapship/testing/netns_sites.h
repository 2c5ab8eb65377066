// Test fixture: two sites in two network namespaces joined by a veth pair.
//
// Create() makes namespaces "tvs<pid><n>a" and "tvs<pid><n>b", a veth pair
// between them with addresses 198.51.100.x/24 chosen from the process id
// (unique per test run), brings the links up, and gives site B a neighbour
// entry for a third address that nobody answers (a silent peer). The
// destructor kills children started with ForkIn that are still running and
// deletes both namespaces (which removes the veth pair), also after a failed
// test. Needs root and the ip tool.
//
// Thread safety: one object per test process, used from its main thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace UlvoBtrfsReplicaCore {
namespace testing {

class NetnsSites {
 public:
  enum Site { kA = 0, kB = 1 };

  static std::unique_ptr<NetnsSites> Create(std::string* error);
  ~NetnsSites();
  NetnsSites(const NetnsSites&) = delete;
  NetnsSites& operator=(const NetnsSites&) = delete;

  const std::string& ns(Site s) const { return ns_[s]; }
  const std::string& addr(Site s) const { return addr_[s]; }
  // An address on the link that never answers.
  const std::string& silent_addr() const { return silent_; }

  // Forks a child that enters the site's namespace and ends with fn()'s
  // result as its exit status. Returns the pid (-1 on failure).
  pid_t ForkIn(Site s, const std::function<int()>& fn);

  // Waits for a child started by ForkIn; its exit code (128 + signal when
  // killed), or -1.
  int Wait(pid_t pid);

  // Moves the calling thread into the site's namespace until the guard ends.
  class Enter {
   public:
    Enter(const NetnsSites& sites, Site s);
    ~Enter();
    bool ok() const { return ok_; }

   private:
    int saved_ = -1;
    bool ok_ = false;
  };

 private:
  NetnsSites() = default;
  void Teardown();

  std::string ns_[2];
  std::string addr_[2];
  std::string silent_;
  std::vector<pid_t> children_;
};

// Runs argv (absolute program path first) without a shell; its exit code.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace testing
}  // namespace UlvoBtrfsReplicaCore
