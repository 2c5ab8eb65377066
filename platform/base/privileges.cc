#include "talvenor/privileges.h"

#include <pthread.h>
#include <unistd.h>

#include <mutex>

namespace talvenor {
namespace {

std::mutex g_mu;
int g_depth = 0;
uid_t g_saved_euid = 0;
gid_t g_saved_egid = 0;
// Scopes opened by this thread and still open: what a child forked from
// this thread carries on its copied stack.
thread_local int t_depth = 0;

// Puts the effective ids back to what they were before the first scope;
// false when that failed.
bool TryRestoreSavedIds() {
  return setresgid(static_cast<gid_t>(-1), g_saved_egid, static_cast<gid_t>(-1)) == 0 &&
         setresuid(static_cast<uid_t>(-1), g_saved_euid, static_cast<uid_t>(-1)) == 0;
}

// The same where failing would leave the process running as root: end it.
void RestoreSavedIds() {
  if (!TryRestoreSavedIds()) _exit(126);
}

void LockBeforeFork() { g_mu.lock(); }
void UnlockInParent() { g_mu.unlock(); }

// A forked child holds only the forking thread's scopes. It keeps root for
// those (they end and drop it in the child as in the parent) and otherwise
// goes back to the ids it would have had without the other threads' scopes.
void SettleInChild() {
  if (g_depth > 0 && t_depth == 0) RestoreSavedIds();
  g_depth = t_depth;
  g_mu.unlock();
}

void InstallForkHandlers() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(LockBeforeFork, UnlockInParent, SettleInChild); });
}

}  // namespace

ScopedRootIds::ScopedRootIds() {
  InstallForkHandlers();
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_depth > 0) {
    ++g_depth;
    ++t_depth;
    counted_ = true;
    ok_ = geteuid() == 0;
    return;
  }
  uid_t euid = geteuid();
  gid_t egid = getegid();
  if (euid == 0 && egid == 0) {
    ok_ = true;
    return;
  }
  uid_t ruid, suid;
  if (getresuid(&ruid, &euid, &suid) != 0 || (ruid != 0 && suid != 0)) return;
  if (setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != 0) return;
  if (setresgid(static_cast<gid_t>(-1), 0, static_cast<gid_t>(-1)) != 0) {
    if (setresuid(static_cast<uid_t>(-1), euid, static_cast<uid_t>(-1)) != 0) _exit(126);
    return;
  }
  g_saved_euid = euid;
  g_saved_egid = egid;
  g_depth = 1;
  ++t_depth;
  counted_ = true;
  ok_ = true;
}

ScopedRootIds::~ScopedRootIds() {
  if (!Leave()) _exit(126);
}

bool ScopedRootIds::Leave() {
  if (!counted_) return true;
  counted_ = false;
  std::lock_guard<std::mutex> lk(g_mu);
  if (t_depth > 0) --t_depth;
  // (Other scopes still open expect root, whatever the code inside did.)
  if (--g_depth > 0)
    return geteuid() == 0 || setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) == 0;
  if (geteuid() != 0) (void)setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1));
  return TryRestoreSavedIds();
}

}  // namespace talvenor
