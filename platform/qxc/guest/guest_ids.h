#pragma once

#include <sys/types.h>

#include <string>

namespace UlvoQXC {

// The uid and gid the QEMU of guest `guest_id` runs as on every host: its
// own, kept in its record, shared with no other guest of the cluster and
// with no account of the host. False (logged) when the guest has none and
// none can be given to it.
bool GuestQemuIds(const std::string& guest_id, uid_t* uid, gid_t* gid);

}  // namespace UlvoQXC
