/*
 * Keeps a per-thread list of fences, each stamped with its owner, endpoint and process, and copies
 * the compares of the matching ones into a store write's transaction.
 */
#include "qxc/store/lock_fence.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

namespace UlvoQXC {
namespace {

struct Fence {
  const void* owner;
  pid_t pid;
  std::string endpoint;
  std::string tag;
  Json::Value compares;
};

thread_local std::vector<Fence> t_fences;

}  // namespace

void LockFenceAdd(const void* owner, const std::string& endpoint, const std::string& tag,
                  const Json::Value& compares) {
  // Adding for an owner again replaces its fence, so stale compares are not sent along with the
  // new ones.
  LockFenceRemove(owner);
  t_fences.push_back(Fence{owner, getpid(), endpoint, tag, compares});
}

void LockFenceRemove(const void* owner) {
  t_fences.erase(std::remove_if(t_fences.begin(), t_fences.end(),
                                [&](const Fence& f) { return f.owner == owner; }),
                 t_fences.end());
}

bool LockFenceCompares(const std::string& endpoint, Json::Value* compares, std::string* tags) {
  const pid_t self = getpid();
  bool any = false;
  for (const auto& f : t_fences) {
    // A forked child inherits this list, but its getpid() differs from the stamped pid, so
    // inherited fences are skipped.
    if (f.pid != self || f.endpoint != endpoint) continue;
    for (const auto& c : f.compares) compares->append(c);
    if (tags) *tags += (tags->empty() ? "" : ", ") + f.tag;
    any = true;
  }
  return any;
}

}  // namespace UlvoQXC
