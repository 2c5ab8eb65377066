// The export daemons' account and the files it reaches
// (qxc/storage/export_account.h).
#include "qxc/storage/export_account.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qxc/store/etcd_client.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {

namespace {

constexpr char kFile[] = "export_account.cc";

// The ids of `who`: a name of the system's account database or
// "uid[:gid]". False when unknown or malformed.
bool IdsOf(const std::string& who, uid_t* uid, gid_t* gid) {
  if (who.empty()) return false;
  if (who.find_first_not_of("0123456789:") == std::string::npos) {
    size_t colon = who.find(':');
    std::string u = who.substr(0, colon);
    std::string g = colon == std::string::npos ? u : who.substr(colon + 1);
    if (u.empty() || g.empty() || u.size() > 9 || g.size() > 9) return false;
    *uid = static_cast<uid_t>(std::strtoul(u.c_str(), nullptr, 10));
    *gid = static_cast<gid_t>(std::strtoul(g.c_str(), nullptr, 10));
    return true;
  }
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (getpwnam_r(who.c_str(), &pw, buf, sizeof(buf), &res) != 0 || res == nullptr) return false;
  *uid = pw.pw_uid;
  *gid = pw.pw_gid;
  return true;
}

// Makes the export's own system account (no home, no shell, a group of its
// own). True when it exists afterwards.
bool MakeAccount() {
  talvenor::Log(LOG_NOTICE, "%s:%d Making the export account %s", kFile, __LINE__, kExportUser);
  talvenor::ScopedRootIds root;
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    static char path_env[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* env[] = {path_env, nullptr};
    const char* argv[] = {"/usr/sbin/useradd", "--system", "--user-group", "--no-create-home",
                          "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin",
                          kExportUser, nullptr};
    execve(argv[0], const_cast<char**>(argv), env);
    _exit(127);
  }
  if (pid < 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) break;
  // Another process may have made it meanwhile (useradd then fails).
  uid_t u;
  gid_t g;
  return IdsOf(kExportUser, &u, &g);
}

// POSIX access ACLs as the kernel keeps them in "system.posix_acl_access"
// (acl(5)): a little-endian header (version 2) and entries {tag,
// permission bits, id}, ordered by tag, then by id.
constexpr char kAclXattr[] = "system.posix_acl_access";
constexpr uint32_t kAclVersion = 2;
constexpr uint16_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08,
                   kAclMask = 0x10, kAclOther = 0x20;
constexpr uint32_t kAclNoId = UINT32_MAX;

struct AclEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
};

uint32_t Le32(const unsigned char* p) {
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

// The access ACL of `fd`, or its plain mode as the three base entries when
// it has none. False on an error (errno set).
bool ReadAcl(int fd, std::vector<AclEntry>* acl) {
  acl->clear();
  unsigned char buf[4 + 8 * 64];
  ssize_t n = fgetxattr(fd, kAclXattr, buf, sizeof(buf));
  if (n < 0) {
    if (errno != ENODATA) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    *acl = {{kAclUserObj, static_cast<uint16_t>((st.st_mode >> 6) & 7), kAclNoId},
            {kAclGroupObj, static_cast<uint16_t>((st.st_mode >> 3) & 7), kAclNoId},
            {kAclOther, static_cast<uint16_t>(st.st_mode & 7), kAclNoId}};
    return true;
  }
  if (n < 4 || (n - 4) % 8 != 0 || Le32(buf) != kAclVersion) {
    errno = EINVAL;
    return false;
  }
  for (ssize_t i = 4; i < n; i += 8)
    acl->push_back({static_cast<uint16_t>(buf[i] | (buf[i + 1] << 8)),
                    static_cast<uint16_t>(buf[i + 2] | (buf[i + 3] << 8)), Le32(buf + i + 4)});
  return true;
}

// Writes `acl` with its mask made again (the union of the group class, or
// none when no named entry is left: the kernel then keeps the plain mode).
bool WriteAcl(int fd, std::vector<AclEntry> acl) {
  acl.erase(std::remove_if(acl.begin(), acl.end(),
                           [](const AclEntry& e) { return e.tag == kAclMask; }),
            acl.end());
  uint16_t group_class = 0;
  bool named = false;
  for (const auto& e : acl) {
    if (e.tag == kAclUser || e.tag == kAclGroupObj || e.tag == kAclGroup) group_class |= e.perm;
    named = named || e.tag == kAclUser || e.tag == kAclGroup;
  }
  if (named) acl.push_back({kAclMask, group_class, kAclNoId});
  std::sort(acl.begin(), acl.end(), [](const AclEntry& a, const AclEntry& b) {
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

// Gives `uid` the permission bits `perm` on the open `fd` (a named entry
// beside whatever else it holds). With `only_when_needed`, a folder the
// account can search already (as others) is left alone.
bool GrantFd(int fd, uid_t uid, gid_t gid, uint16_t perm, bool only_when_needed,
             const std::string& shown) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  std::vector<AclEntry> acl;
  if (!ReadAcl(fd, &acl)) {
    talvenor::Log(LOG_ERR, "%s:%d Cannot read the ACL of [%s]: %s", kFile, __LINE__,
                  shown.c_str(), strerror(errno));
    return false;
  }
  auto named = std::find_if(acl.begin(), acl.end(),
                            [&](const AclEntry& e) { return e.tag == kAclUser && e.id == uid; });
  auto mask = std::find_if(acl.begin(), acl.end(),
                           [](const AclEntry& e) { return e.tag == kAclMask; });
  if (named != acl.end() && (named->perm & perm) == perm &&
      (mask == acl.end() || (mask->perm & perm) == perm))
    return true;
  if (only_when_needed && named == acl.end() && st.st_uid != uid && st.st_gid != gid &&
      (st.st_mode & perm) == perm)
    return true;
  if (named != acl.end())
    named->perm |= perm;
  else
    acl.push_back({kAclUser, perm, static_cast<uint32_t>(uid)});
  if (!WriteAcl(fd, acl)) {
    talvenor::Log(LOG_ERR, "%s:%d Cannot let the export account reach [%s]: %s", kFile, __LINE__,
                  shown.c_str(), strerror(errno));
    return false;
  }
  return true;
}

// Takes `uid`'s named entry off the open `fd`; true when it holds none.
bool RevokeFd(int fd, uid_t uid, const std::string& shown) {
  std::vector<AclEntry> acl;
  if (!ReadAcl(fd, &acl)) return errno == EOPNOTSUPP;
  const size_t before = acl.size();
  acl.erase(std::remove_if(acl.begin(), acl.end(),
                           [&](const AclEntry& e) { return e.tag == kAclUser && e.id == uid; }),
            acl.end());
  if (acl.size() == before) return true;
  if (!WriteAcl(fd, acl)) {
    talvenor::Log(LOG_ERR, "%s:%d Cannot take the export account's entry off [%s]: %s", kFile,
                  __LINE__, shown.c_str(), strerror(errno));
    return false;
  }
  return true;
}

// The folders of the absolute path `path` from "/" down, as named (no "."
// or ".." parts), `path` itself last. Empty for a relative path or one
// with "..".
std::vector<std::string> Folders(const std::string& path, bool with_last) {
  std::vector<std::string> out;
  if (path.empty() || path[0] != '/') return out;
  out.push_back("/");
  std::string at;
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return {};
    at += "/" + part;
    out.push_back(at);
  }
  if (!with_last && out.size() > 1) out.pop_back();
  return out;
}

// Walks the folders of `path` from "/" without following links, calling
// `each` with each folder's descriptor and name; with `with_last` the last
// part too (a folder). False at the first failure.
template <class F>
bool Walk(const std::string& path, bool with_last, F each) {
  std::vector<std::string> folders = Folders(path, with_last);
  if (folders.empty()) return false;
  int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = each(fd, std::string("/"));
  for (size_t i = 1; ok && i < folders.size(); ++i) {
    const std::string name = folders[i].substr(folders[i].rfind('/') + 1);
    int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(fd);
    fd = child;
    if (fd < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Cannot open the folder [%s]: %s", kFile, __LINE__,
                    folders[i].c_str(), strerror(errno));
      return false;
    }
    ok = each(fd, folders[i]);
  }
  close(fd);
  return ok;
}

// Opens the regular file `file` without following a link at any step.
int OpenFile(const std::string& file) {
  std::vector<std::string> folders = Folders(file, true);
  if (folders.size() < 2) return -1;
  const std::string parent = folders[folders.size() - 2];
  int dfd = -1;
  Walk(parent, true, [&](int fd, const std::string& name) {
    if (name == parent) dfd = dup(fd);
    return true;
  });
  if (dfd < 0) return -1;
  const std::string name = file.substr(file.rfind('/') + 1);
  int fd = openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  close(dfd);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    fd = -1;
  }
  return fd;
}

}  // namespace

int ExportAccount(uid_t* uid, gid_t* gid) {
  const std::string who = HostSetting("export_user", kExportUser);
  if (!IdsOf(who, uid, gid)) {
    if (who != kExportUser || !MakeAccount() || !IdsOf(who, uid, gid)) {
      talvenor::Log(LOG_ERR, "%s:%d No export account (export_user)", kFile, __LINE__);
      return -EACCES;
    }
  }
  if (*uid == 0 || *gid == 0) return -EACCES;
  for (const auto& [key, def] : {std::pair<const char*, const char*>{"worker_user", "nobody"},
                                 {"qemu_user", "libvirt-qemu"},
                                 {"converter_user", "tvconvert"}}) {
    uid_t other;
    gid_t other_gid;
    if (IdsOf(HostSetting(key, def), &other, &other_gid) && (other == *uid || other_gid == *gid)) {
      talvenor::Log(LOG_ERR, "%s:%d The export account is also %s's; refused", kFile, __LINE__,
                    key);
      return -EACCES;
    }
  }
  return 0;
}

bool ExportSearchGrant(const std::string& dir, uid_t uid, gid_t gid) {
  talvenor::ScopedRootIds root;
  return Walk(dir, true, [&](int fd, const std::string& name) {
    return GrantFd(fd, uid, gid, 1, true, name);
  });
}

bool ExportAccessGrant(const std::string& file, uid_t uid, gid_t gid) {
  talvenor::ScopedRootIds root;
  std::vector<std::string> folders = Folders(file, false);
  if (folders.empty() || !ExportSearchGrant(folders.back(), uid, gid)) return false;
  int fd = OpenFile(file);
  if (fd < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Cannot open the disk file [%s]", kFile, __LINE__, file.c_str());
    return false;
  }
  bool ok = GrantFd(fd, uid, gid, 6, false, file);
  close(fd);
  return ok;
}

bool ExportAccessRevoke(const std::string& file, uid_t uid, const std::vector<std::string>& keep) {
  talvenor::ScopedRootIds root;
  bool ok = true;
  int fd = OpenFile(file);
  if (fd >= 0) {
    ok = RevokeFd(fd, uid, file);
    close(fd);
  }
  // A folder stays searchable while it leads to a kept path.
  auto kept = [&](const std::string& folder) {
    const std::string prefix = folder == "/" ? "/" : folder + "/";
    for (const auto& k : keep)
      if (k == folder || k.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  };
  std::vector<std::string> folders = Folders(file, false);
  if (folders.empty()) return ok;
  // A folder that is gone holds nothing: the walk stops quietly there.
  Walk(folders.back(), true, [&](int dfd, const std::string& name) {
    if (!kept(name)) ok = RevokeFd(dfd, uid, name) && ok;
    return true;
  });
  return ok;
}

bool ExportAccessHeld(const std::string& path, uid_t uid) {
  talvenor::ScopedRootIds root;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<AclEntry> acl;
  bool held = ReadAcl(fd, &acl) &&
              std::any_of(acl.begin(), acl.end(), [&](const AclEntry& e) {
                return e.tag == kAclUser && e.id == uid;
              });
  close(fd);
  return held;
}

}  // namespace UlvoQXC
