// POSIX access ACLs on open descriptors (qxc/local/posix_acl.h).
#include "qxc/local/posix_acl.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace UlvoQXC {

namespace {

// The attribute's layout (acl(5)): a little-endian header (version 2) and
// entries {tag, permission bits, id}, ordered by tag, then by id.
constexpr char kAclXattr[] = "system.posix_acl_access";
constexpr uint32_t kAclVersion = 2;

uint32_t Le32(const unsigned char* p) {
  // The top byte is widened before its shift, as a value of 0x80 or more would not fit a signed
  // int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void PutLe16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
void PutLe32(std::string& s, uint32_t v) {
  PutLe16(s, static_cast<uint16_t>(v & 0xffff));
  PutLe16(s, static_cast<uint16_t>(v >> 16));
}

bool Named(const PosixAclEntry& e, uid_t uid) { return e.tag == kAclUser && e.id == uid; }

}  // namespace

int PosixAclRead(int fd, std::vector<PosixAclEntry>* acl) {
  acl->clear();
  // Room for the 4-byte header and 64 entries of 8 bytes, 516 in all; a longer attribute makes
  // fgetxattr fail, which is answered with -1.
  unsigned char buf[4 + 8 * 64];
  ssize_t n = fgetxattr(fd, kAclXattr, buf, sizeof(buf));
  if (n < 0) {
    // ENODATA means only that no ACL is stored, so the mode bits stand in for it: 0640 becomes
    // owner 6, group 4, other 0.
    if (errno != ENODATA) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    *acl = {{kAclUserObj, static_cast<uint16_t>((st.st_mode >> 6) & 7), kAclNoId},
            {kAclGroupObj, static_cast<uint16_t>((st.st_mode >> 3) & 7), kAclNoId},
            {kAclOther, static_cast<uint16_t>(st.st_mode & 7), kAclNoId}};
    return 0;
  }
  // The size must be the header plus whole entries: 28 bytes are three entries, 30 are refused.
  // This also keeps the loop below inside the bytes read.
  if (n < 4 || (n - 4) % 8 != 0 || Le32(buf) != kAclVersion) {
    errno = EINVAL;
    return -1;
  }
  for (ssize_t i = 4; i < n; i += 8)
    acl->push_back({static_cast<uint16_t>(buf[i] | (buf[i + 1] << 8)),
                    static_cast<uint16_t>(buf[i + 2] | (buf[i + 3] << 8)), Le32(buf + i + 4)});
  return 1;
}

// Works on its own copy of the list, so the caller's entries keep their old mask and order. The
// old mask is remembered before it is removed, since the branch without named entries still needs
// it.
bool PosixAclWrite(int fd, std::vector<PosixAclEntry> acl) {
  int old_mask = -1;
  for (const auto& e : acl)
    if (e.tag == kAclMask) old_mask = e.perm;
  acl.erase(std::remove_if(acl.begin(), acl.end(),
                           [](const PosixAclEntry& e) { return e.tag == kAclMask; }),
            acl.end());
  uint16_t group_class = 0;
  bool named = false;
  for (const auto& e : acl) {
    // The owner and other entries are outside the group class and must not widen the mask.
    if (e.tag == kAclUser || e.tag == kAclGroupObj || e.tag == kAclGroup) group_class |= e.perm;
    named = named || e.tag == kAclUser || e.tag == kAclGroup;
  }
  // With named entries the mask is their union with the owning group: group 4 and a named user 6
  // give 6. Without any, a group entry of 6 under an old mask of 4 is cut to 4.
  if (named) {
    acl.push_back({kAclMask, group_class, kAclNoId});
  } else if (old_mask >= 0) {
    // Without a mask the owning group's entry is the group's right again:
    // it keeps no more than the mask let it have (a chmod while the ACL
    // held named entries narrowed the mask, not the entry).
    for (auto& e : acl)
      if (e.tag == kAclGroupObj) e.perm &= static_cast<uint16_t>(old_mask);
  }
  // Callers append new entries at the end, so the order the kernel expects is made here.
  std::sort(acl.begin(), acl.end(), [](const PosixAclEntry& a, const PosixAclEntry& b) {
    return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
  });
  std::string x;
  PutLe32(x, kAclVersion);
  for (const auto& e : acl) {
    PutLe16(x, e.tag);
    PutLe16(x, e.perm);
    PutLe32(x, e.id);
  }
  return fsetxattr(fd, kAclXattr, x.data(), x.size(), 0) == 0;
}

bool PosixAclGrant(int fd, uid_t uid, gid_t gid, uint16_t perm, bool only_when_needed) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  // The owner's bits sit six places up in the mode: 0640 gives 6, which covers a `perm` of 4.
  if (only_when_needed && st.st_uid == uid && ((st.st_mode >> 6) & perm) == perm) return true;
  std::vector<PosixAclEntry> acl;
  if (PosixAclRead(fd, &acl) < 0) return false;
  auto named = std::find_if(acl.begin(), acl.end(),
                            [&](const PosixAclEntry& e) { return Named(e, uid); });
  auto mask = std::find_if(acl.begin(), acl.end(),
                           [](const PosixAclEntry& e) { return e.tag == kAclMask; });
  // A named entry counts only as far as the mask lets it through: bits 6 under a mask of 4 give
  // just 4, so the ACL is written again.
  if (named != acl.end() && (named->perm & perm) == perm &&
      (mask == acl.end() || (mask->perm & perm) == perm))
    return true;
  // The other class is the lowest three mode bits, so `perm` compares without a shift.
  if (only_when_needed && named == acl.end() && st.st_uid != uid && st.st_gid != gid &&
      (st.st_mode & perm) == perm)
    return true;
  // Bits are added to an existing entry, never taken away; a second entry for the same uid would
  // make the ACL invalid.
  if (named != acl.end())
    named->perm |= perm;
  else
    acl.push_back({kAclUser, perm, static_cast<uint32_t>(uid)});
  return PosixAclWrite(fd, acl);
}

bool PosixAclRevoke(int fd, uid_t uid) {
  std::vector<PosixAclEntry> acl;
  if (PosixAclRead(fd, &acl) < 0) return errno == EOPNOTSUPP;
  const size_t before = acl.size();
  acl.erase(std::remove_if(acl.begin(), acl.end(),
                           [&](const PosixAclEntry& e) { return Named(e, uid); }),
            acl.end());
  // An unchanged size means there was no such entry, and the file is then not written at all.
  return acl.size() == before || PosixAclWrite(fd, acl);
}

}  // namespace UlvoQXC
