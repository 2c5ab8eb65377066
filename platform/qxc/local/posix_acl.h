// POSIX access ACLs read and written through the extended attribute the
// kernel keeps them in, on an open descriptor (no path is followed).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace UlvoQXC {

// One entry as the kernel stores it: tag, permission bits, id.
struct PosixAclEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
};

constexpr uint16_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08,
                   kAclMask = 0x10, kAclOther = 0x20;
constexpr uint32_t kAclNoId = UINT32_MAX;

// The access ACL of `fd`: 1 with its entries; 0 when it has none (then
// *acl holds the three entries of its plain mode); -1 on an error (errno
// set; EOPNOTSUPP where the file system keeps no ACLs).
int PosixAclRead(int fd, std::vector<PosixAclEntry>* acl);

// Writes `acl` on `fd` with its mask made again: the union of the group
// class while a named entry is left, none otherwise (the kernel then keeps
// the plain mode, whose group bits are the owning group's entry bounded
// by the old mask: dropping the mask never widens a right). False on an
// error (errno set).
bool PosixAclWrite(int fd, std::vector<PosixAclEntry> acl);

// Gives `uid` the permission bits `perm` on `fd` through a named entry
// beside whatever else it holds. With `only_when_needed`, a file `uid`
// owns with those bits, or one whose other class has them (and whose owner
// and group are not `uid`'s / `gid`), is left alone. True when `uid` has
// them afterwards; false on an error (errno set).
bool PosixAclGrant(int fd, uid_t uid, gid_t gid, uint16_t perm, bool only_when_needed);

// Takes `uid`'s named entry off `fd`. True when it holds none afterwards
// (a file system without ACLs holds none).
bool PosixAclRevoke(int fd, uid_t uid);

}  // namespace UlvoQXC
