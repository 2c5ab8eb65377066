#include "talvenor/privileges.h"

#include <unistd.h>

#include <mutex>

namespace talvenor {
namespace {

std::mutex g_mu;
int g_depth = 0;
uid_t g_saved_euid = 0;
gid_t g_saved_egid = 0;

}  // namespace

ScopedRootIds::ScopedRootIds() {
  std::lock_guard<std::mutex> lk(g_mu);
  if (g_depth > 0) {
    ++g_depth;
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
  counted_ = true;
  ok_ = true;
}

ScopedRootIds::~ScopedRootIds() {
  if (!counted_) return;
  std::lock_guard<std::mutex> lk(g_mu);
  if (--g_depth > 0) return;
  // Failing to drop back would leave a worker running as root: end it.
  if (setresgid(static_cast<gid_t>(-1), g_saved_egid, static_cast<gid_t>(-1)) != 0) _exit(126);
  if (setresuid(static_cast<uid_t>(-1), g_saved_euid, static_cast<uid_t>(-1)) != 0) _exit(126);
}

}  // namespace talvenor
