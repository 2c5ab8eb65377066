// The export daemons' account and the files it reaches
// (qxc/export/export_account.h).
#include "qxc/export/export_account.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "qxc/local/posix_acl.h"
#include "qxc/local/system_account.h"
#include "qxc/store/etcd_client.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {

namespace {

constexpr char kFile[] = "export_account.cc";

// Gives `uid` the bits `perm` on the open `fd` (see PosixAclGrant),
// logging a failure under the name `shown`.
bool GrantFd(int fd, uid_t uid, gid_t gid, uint16_t perm, bool only_when_needed,
             const std::string& shown) {
  if (PosixAclGrant(fd, uid, gid, perm, only_when_needed)) return true;
  talvenor::Log(LOG_ERR, "%s:%d Cannot let the export account reach [%s]: %s", kFile, __LINE__,
                shown.c_str(), strerror(errno));
  return false;
}

// Takes `uid`'s named entry off the open `fd`; true when it holds none.
bool RevokeFd(int fd, uid_t uid, const std::string& shown) {
  if (PosixAclRevoke(fd, uid)) return true;
  talvenor::Log(LOG_ERR, "%s:%d Cannot take the export account's entry off [%s]: %s", kFile,
                __LINE__, shown.c_str(), strerror(errno));
  return false;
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

namespace {

// The ids of the account named in setting `key` (default `def`, made when
// it is the default and missing), refused (-EACCES) when it is root or
// shares its user or group with the account of any setting in `others`.
int OwnAccount(const char* key, const char* def,
               std::initializer_list<std::pair<const char*, const char*>> others, uid_t* uid,
               gid_t* gid) {
  const std::string who = HostSetting(key, def);
  if (!SystemAccountIds(who, uid, gid)) {
    if (who != def || !SystemAccountMake(def) || !SystemAccountIds(who, uid, gid)) {
      talvenor::Log(LOG_ERR, "%s:%d No account for %s", kFile, __LINE__, key);
      return -EACCES;
    }
  }
  if (*uid == 0 || *gid == 0) return -EACCES;
  for (const auto& [other_key, other_def] : others) {
    uid_t other;
    gid_t other_gid;
    if (SystemAccountIds(HostSetting(other_key, other_def), &other, &other_gid) &&
        (other == *uid || other_gid == *gid)) {
      talvenor::Log(LOG_ERR, "%s:%d The account of %s is also %s's; refused", kFile, __LINE__,
                    key, other_key);
      return -EACCES;
    }
  }
  return 0;
}

}  // namespace

int ExportAccount(uid_t* uid, gid_t* gid) {
  return OwnAccount("export_user", kExportUser,
                    {{"worker_user", "nobody"},
                     {"qemu_user", "libvirt-qemu"},
                     {"converter_user", "tvconvert"},
                     {"export_client_user", kExportClientUser}},
                    uid, gid);
}

int ExportClientAccount(uid_t* uid, gid_t* gid) {
  return OwnAccount("export_client_user", kExportClientUser,
                    {{"worker_user", "nobody"},
                     {"qemu_user", "libvirt-qemu"},
                     {"converter_user", "tvconvert"},
                     {"export_user", kExportUser}},
                    uid, gid);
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
  std::vector<PosixAclEntry> acl;
  bool held = PosixAclRead(fd, &acl) >= 0 &&
              std::any_of(acl.begin(), acl.end(), [&](const PosixAclEntry& e) {
                return e.tag == kAclUser && e.id == uid;
              });
  close(fd);
  return held;
}

}  // namespace UlvoQXC
