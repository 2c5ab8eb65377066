/*
 * Sets up the confinement once and then judges each run by comparing folder listings. Enter
 * prepares the mounts and ends in Watch, which stores a folder's identity, an open descriptor and
 * its top-level entries in folders_. ToolArgs uses the mount root Enter found, so it belongs after
 * Enter. Verify lists the folders again through the stored descriptors; the stored listing is not
 * renewed, so repeated runs are all measured against the state at Watch.
 */
#include "tool/receive_confine.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

namespace talvenor::btrfs {
namespace {

// Inode number of every subvolume's root folder.
constexpr ino_t kSubvolRootIno = 256;

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// Undoes the octal escapes of /proc/self/mountinfo ("\040" for a blank).
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The first digit stops at 3 so that the value fits a byte. For "\040" the sum is 0 + 4 * 8 +
    // 0 = 32, a blank. A backslash without three such digits is copied as it is.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
        IsOctal(s[i + 2]) && IsOctal(s[i + 3])) {
      out.push_back(
          static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Mount point of the mount that holds `path`, found by its mount id.
bool MountPointOf(const std::string& path, std::string* out, std::string* error) {
  struct statx stx;
  // statx can succeed without filling in the mount id, which only the mask tells. errno may be 0
  // then, so ENOSYS stands in for the message.
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &stx) != 0 ||
      (stx.stx_mask & STATX_MNT_ID) == 0) {
    *error = "cannot find the mount of " + path + ": " + strerror(errno ? errno : ENOSYS);
    return false;
  }
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    unsigned long long id = 0, parent = 0;
    std::string devno, root, point;
    if (!(fields >> id >> parent >> devno >> root >> point)) continue;
    if (id == stx.stx_mnt_id) {
      *out = Unescape(point);
      return true;
    }
  }
  *error = "no mount with id " + std::to_string(stx.stx_mnt_id) + " for " + path;
  return false;
}

}  // namespace

bool HasChrootOption(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "-C" || a == "--chroot") return true;
  }
  return false;
}

// Keeps the type bits alone, so a chmod of a watched entry does not count as a change.
ReceiveConfinement::Entry ReceiveConfinement::Of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_mode & S_IFMT};
}

bool ReceiveConfinement::Same(const Entry& a, const Entry& b) {
  return a.dev == b.dev && a.ino == b.ino && a.mode == b.mode;
}

bool ReceiveConfinement::IsSubvolRoot(const Entry& e) {
  return S_ISDIR(e.mode) && e.ino == kSubvolRootIno;
}

// Folder does not close its descriptor itself: once Watch has stored one it is closed here, and
// before that Watch closes it on each failure.
ReceiveConfinement::~ReceiveConfinement() {
  for (auto& f : folders_)
    if (f.fd >= 0) close(f.fd);
}

bool ReceiveConfinement::Enter(const std::string& dir, std::string* error) {
  char real[PATH_MAX];
  if (realpath(dir.c_str(), real) == nullptr) {
    *error = "receive folder " + dir + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  if (stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = "receive folder " + dir + " is not a folder";
    return false;
  }
  // Has to come before the bind mount, after which the folder would be its own mount point and
  // mount_root_ would name it instead of the real mount.
  if (!MountPointOf(real, &mount_root_, error)) return false;
  // A mount namespace of our own: the bind mount below is seen by this
  // process and the tool only, and goes away with them.
  if (unshare(CLONE_NEWNS) != 0) {
    *error = std::string("cannot make a private mount namespace: ") + strerror(errno);
    return false;
  }
  // A new namespace starts with the propagation of the old one. As slaves, mounts made here do not
  // spread back, while changes from outside still arrive.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
    *error = std::string("cannot make the mounts private: ") + strerror(errno);
    return false;
  }
  struct statvfs vfs;
  // The bind remount sets the mount's flags anew, so a read-only state must be passed again or it
  // would be lost.
  unsigned long ro = statvfs(real, &vfs) == 0 && (vfs.f_flag & ST_RDONLY) ? MS_RDONLY : 0;
  // Two calls are needed because the kernel ignores the other flags while it makes a bind mount;
  // the remount applies them.
  if (mount(real, real, nullptr, MS_BIND, nullptr) != 0 ||
      mount(nullptr, real, nullptr, MS_REMOUNT | MS_BIND | MS_NODEV | MS_NOSUID | MS_NOEXEC | ro,
            nullptr) != 0) {
    *error = std::string("cannot bind the receive folder ") + real + ": " + strerror(errno);
    return false;
  }
  return Watch(real, error);
}

bool ReceiveConfinement::Watch(const std::string& folder, std::string* error) {
  Folder f;
  f.path = folder;
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = folder + " is not a folder (a link is not taken)";
    return false;
  }
  f.fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat own;
  // Comparing the opened folder with the earlier lstat catches a swap between the two calls. No
  // call has failed in that case, so errno may be 0 and ESTALE is reported.
  if (f.fd < 0 || fstat(f.fd, &own) != 0 || !Same(Of(own), Of(st))) {
    *error = "cannot open " + folder + ": " + strerror(errno ? errno : ESTALE);
    if (f.fd >= 0) close(f.fd);
    return false;
  }
  f.self = Of(own);
  if (!List(f.fd, &f.entries)) {
    *error = "cannot list " + folder + ": " + strerror(errno);
    close(f.fd);
    return false;
  }
  folders_.push_back(std::move(f));
  return true;
}

std::vector<std::string> ReceiveConfinement::ToolArgs(const std::vector<std::string>& args) const {
  bool has_root = false;
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "-m") has_root = true;
  }
  std::vector<std::string> out;
  // Added options go in front, ahead of any "--" in `args`. With mount root /vol, {"-e", "/vol/r"}
  // becomes {"-C", "-m", "/vol", "-e", "/vol/r"}.
  if (!HasChrootOption(args)) out.push_back("-C");
  if (!has_root && !mount_root_.empty()) out.insert(out.end(), {"-m", mount_root_});
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

bool ReceiveConfinement::List(int fd, std::map<std::string, Entry>* out) {
  out->clear();
  // Opening "." anew gives this listing its own read position, so every call starts at the first
  // entry, and closedir leaves the caller's `fd` open.
  int own = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return false;
  DIR* d = fdopendir(own);
  if (d == nullptr) {
    close(own);
    return false;
  }
  while (struct dirent* de = readdir(d)) {
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
    struct stat st;
    if (fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    (*out)[de->d_name] = Of(st);
  }
  closedir(d);
  return true;
}

bool ReceiveConfinement::VerifyFolder(Folder* f, std::string* error) {
  std::vector<std::string> changed;
  struct stat st;
  if (lstat(f->path.c_str(), &st) != 0 || !Same(Of(st), f->self)) {
    changed.push_back(f->path + " itself");
  }
  std::map<std::string, Entry> now;
  if (!List(f->fd, &now)) {
    *error = "cannot list " + f->path + ": " + strerror(errno);
    return false;
  }
  // Inodes known from Watch, whatever their name now: a link found here was only moved, while one
  // missing here is new and gets unlinked.
  std::set<std::pair<dev_t, ino_t>> before;
  for (const auto& [name, e] : f->entries) before.insert({e.dev, e.ino});
  for (const auto& [name, e] : now) {
    // Subvolumes may appear or be replaced freely. A link that takes a subvolume's old name is not
    // skipped: its type differs from the stored entry, so it is reported.
    if (IsSubvolRoot(e)) continue;
    auto it = f->entries.find(name);
    if (it != f->entries.end() && Same(e, it->second)) continue;
    changed.push_back(name);
    // A link the stream made is removed (a moved link of the folder's own
    // is left): no later step may follow it out of the folder.
    if (S_ISLNK(e.mode) && before.count({e.dev, e.ino}) == 0) unlinkat(f->fd, name.c_str(), 0);
  }
  // The first pass sees only names that still exist; this one finds those that are gone, except
  // former subvolumes.
  for (const auto& [name, e] : f->entries) {
    if (!IsSubvolRoot(e) && now.count(name) == 0) {
      changed.push_back(name + " (removed)");
    }
  }
  if (changed.empty()) return true;
  std::string list;
  for (size_t i = 0; i < changed.size() && i < 8; ++i) list += (i ? ", " : "") + changed[i];
  if (changed.size() > 8) list += ", ...";
  *error = "the stream changed " + f->path + " outside its subvolume: " + list;
  return false;
}

bool ReceiveConfinement::Verify(std::string* error) {
  bool ok = true;
  for (auto& f : folders_) {
    std::string e;
    // Goes on after a failure so that links are removed from the remaining folders too; `*error`
    // keeps the first message.
    if (!VerifyFolder(&f, &e)) {
      if (ok) *error = e;
      ok = false;
    }
  }
  return ok;
}

}  // namespace talvenor::btrfs
