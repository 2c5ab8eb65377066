/*
 * Switches the process's effective group and user ids to 0 for one scope and puts the recorded
 * ones back afterwards, group first both ways.
 */
#include "privileges.h"

namespace ULVO {
namespace internal {

ScopedRootIds::ScopedRootIds() : euid_(geteuid()), egid_(getegid()) {
  uid_t r = 0, e = 0, s = 0;
  if (getresuid(&r, &e, &s) != 0 || (r != 0 && s != 0) || e == 0) return;
  // Effective root is not held yet, so this needs a real or saved group id of 0.
  if (setresgid(static_cast<gid_t>(-1), 0, static_cast<gid_t>(-1)) != 0) return;
  if (setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) != 0) {
    (void)setresgid(static_cast<gid_t>(-1), egid_, static_cast<gid_t>(-1));
    return;
  }
  raised_ = true;
}

ScopedRootIds::~ScopedRootIds() {
  if (!raised_) return;
  (void)setresgid(static_cast<gid_t>(-1), egid_, static_cast<gid_t>(-1));
  (void)setresuid(static_cast<uid_t>(-1), euid_, static_cast<uid_t>(-1));
}

}  // namespace internal
}  // namespace ULVO
