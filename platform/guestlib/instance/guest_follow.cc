// A guest's record following its instance on this host
// (guestlib/instance/guest_follow.h).
#include "guestlib/instance/guest_follow.h"

#include <syslog.h>

#include "guestlib/records/guest.h"
#include "qxc/store/dashboard.h"
#include "qxc/services/instance.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/log.h"

namespace UlvoQXC {

namespace {
// Turns what was seen of a guest into one change of its record, off to running or running to off.
// Guests whose record names another host drop out before anything is written. The instance marker
// is set after the state on the way to running, but cleared before it on the way to off.
constexpr const char* kFile = "guest_follow.cc";
// The reason a power-off without one records.
constexpr int kDefaultShutdownReason = 2;
}  // namespace

int vgConfStateFollow(const std::string& id, int seen) {
  if (!Utils::isUUID(id)) return -EINVAL;
  if (seen == kInstSeenMarkedOnly) return 0;
  const std::string self = DB::DBLocalhostID();
  if (self == DB::kErrorPath) return -EIO;
  std::string host;
  int rc = vgConfHostGet(id, host);
  if (rc == -2) return 0;
  if (rc != 0) return -EIO;
  if (host != self) return 0;

  if (seen == kInstSeenRunning) {
    rc = vgConfStateChange(id, kGuestOff, kGuestRunning);
    if (rc == -2) return 0;
    // A positive code becomes -EIO, since callers would read 1 as a changed record.
    if (rc != 0) return rc < 0 ? rc : -EIO;
    vgInstSet(id, true);
    talvenor::Log(LOG_NOTICE, "%s:%d Guest [%s] runs here: recorded running", kFile, __LINE__,
                  id.c_str());
    return 1;
  }
  // The marker speaks for an instance only while it runs.
  vgInstSet(id, false);
  rc = vgConfStateChange(id, kGuestRunning, kGuestOff);
  // The marker is already cleared by now, even when the state stays as it was.
  if (rc == -2) return 0;
  if (rc != 0) return rc < 0 ? rc : -EIO;
  int reason = 0;
  // Reason 0 counts as none and becomes 2, while 3 would stay; a failure here is only logged, as
  // the guest is already recorded off.
  if (vgConfShutdownReasonGet(id, reason) != 0 ||
      (reason == 0 && vgConfShutdownReasonSet(id, kDefaultShutdownReason) != 0))
    talvenor::Log(LOG_ERR, "%s:%d Failed log shutdown reason [%s]", kFile, __LINE__, id.c_str());
  talvenor::Log(LOG_NOTICE, "%s:%d Guest [%s] stopped: recorded off", kFile, __LINE__, id.c_str());
  return 1;
}

}  // namespace UlvoQXC
