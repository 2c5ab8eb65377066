#include "qxc/guest/guest_ids.h"

#include "qxc/host/libvirt_env.h"

namespace UlvoQXC {

// Placeholder until guests get ids of their own: the hosts' QEMU account.
bool GuestQemuIds(const std::string& guest_id, uid_t* uid, gid_t* gid) {
  (void)guest_id;
  return QemuUserIds(uid, gid);
}

}  // namespace UlvoQXC
