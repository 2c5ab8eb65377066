/*
 * Builds a throwaway btrfs file system from a sparse file and a loop device, and fills, copies and
 * compares trees on it. Create runs the set-up in order (folder, owner file, image, mkfs, mount
 * point, loop device, mount) and records each step in the object, so that Teardown can undo
 * exactly what was reached. The owner file also lets a later Create sweep up after a process that
 * died. The tree helpers are independent of the object: CompareTrees snapshots both trees with
 * Walk before it reads file contents, and FillSampleTree sets times last because its other steps
 * would change them.
 */
#include "testing/btrfs_image.h"

#include <btrfsutil.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "btrfsvol/process.h"

#ifndef FICLONE
#define FICLONE _IOW(0x94, 9, int)
#endif

namespace talvenor::testing {
namespace {

// Creates each prefix of the path in turn: "/a/b" gives "/a", then "/a/b". A prefix that exists
// already is accepted. made_last becomes true only if this call created the full path itself,
// which is how Teardown knows whether the mount point is its own to remove; parents made on the
// way are not reported.
bool MakeDirs(const std::string& path, bool* made_last) {
  if (made_last) *made_last = false;
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (mkdir(cur.c_str(), 0755) == 0) {
      if (made_last && pos == std::string::npos) *made_last = true;
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return true;
}

// Reads errno at the moment of the call, so call it before any clean-up that may overwrite errno.
std::string Errno(const std::string& what) { return what + ": " + strerror(errno); }

// Attaches `image` to a free loop device with auto-clear; returns the open
// descriptor (kept until the mount holds the device) or -1.
int AttachLoop(const std::string& image, std::string* dev, std::string* error) {
  int file = open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (file < 0) {
    *error = Errno("open image");
    return -1;
  }
  int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (ctl < 0) {
    *error = Errno("open /dev/loop-control");
    close(file);
    return -1;
  }
  int result = -1;
  // The last refusal, told only when no device took the image: a caller
  // that keeps one error for several steps finds none after a later try
  // attached it.
  std::string why;
  // A device that another process is still configuring (a direct-I/O
  // set-up may take seconds on a busy machine) is offered as free yet
  // refuses us: after a refusal the next try asks for a device of its own
  // above the ones refused.
  int refused = -1;
  for (int attempt = 0; attempt < 64 && result < 0; ++attempt) {
    int n = ioctl(ctl, LOOP_CTL_GET_FREE);
    if (n < 0) {
      why = Errno("LOOP_CTL_GET_FREE");
      break;
    }
    // The device above the ones refused, made when it is not there yet;
    // never the refused one again, even when it cannot be made (its node's
    // open then fails and the next try goes one higher).
    std::string add_error;
    // If loop3 was refused and the kernel offers 3 or lower, loop4 is requested and tried; an
    // offer of 7 is taken as it is. EEXIST only means that the device node is there already, so it
    // is no error.
    if (refused >= 0 && n <= refused) {
      if (ioctl(ctl, LOOP_CTL_ADD, refused + 1) < 0 && errno != EEXIST)
        add_error = "; " + Errno("LOOP_CTL_ADD " + std::to_string(refused + 1));
      n = refused + 1;
    }
    std::string name = "/dev/loop" + std::to_string(n);
    int fd = open(name.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      why = Errno("open " + name) + add_error;
      refused = std::max(refused, n);
      continue;
    }
    // LOOP_CONFIGURE sets the backing file and the flags in one step, so the device is never
    // attached without auto-clear. The file name stored here is what Teardown later compares to
    // recognise its own device.
    struct loop_config cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.fd = static_cast<__u32>(file);
    cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    snprintf(reinterpret_cast<char*>(cfg.info.lo_file_name), LO_NAME_SIZE, "%s", image.c_str());
    if (ioctl(fd, LOOP_CONFIGURE, &cfg) == 0) {
      *dev = name;
      result = fd;
      break;
    }
    why = Errno("LOOP_CONFIGURE " + name);
    refused = std::max(refused, n);
    close(fd);  // taken by someone else meanwhile: try another
    // The kernel may offer the same device again while another process
    // still claims it or its last user is tearing it down: give that a
    // moment instead of spending every attempt at once.
    usleep(static_cast<useconds_t>(std::min(attempt + 1, 20)) * 10000);
  }
  close(ctl);
  // An attached loop device holds its own reference to the image, so our descriptor is no longer
  // needed.
  close(file);
  if (result < 0) *error = why;
  return result;
}

// What lstat, readlink and the attribute calls reported for one path, gathered by Walk. leader
// stays empty for folders and for files with a single link.
struct Entry {
  struct stat st;
  std::string link;  // symlink target
  std::map<std::string, std::string> xattrs;
  std::string leader;  // first path of its hard-link group
};

// Asks for each size first, then reads. The list is a run of NUL-terminated names: for "user.a"
// and "user.b" the loop starts at offsets 0 and 7 and stops at 14. The l-variants look at a
// symlink itself, not its target. A file system without attribute support counts as having none; a
// list or value that grows between the two calls is a failure.
bool ReadXattrs(const std::string& path, std::map<std::string, std::string>* out) {
  ssize_t n = llistxattr(path.c_str(), nullptr, 0);
  if (n < 0) return errno == ENOTSUP;
  std::string names(static_cast<size_t>(n), '\0');
  n = llistxattr(path.c_str(), names.data(), names.size());
  if (n < 0) return false;
  for (size_t i = 0; i < static_cast<size_t>(n);) {
    std::string name(names.c_str() + i);
    i += name.size() + 1;
    ssize_t vn = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (vn < 0) return false;
    std::string v(static_cast<size_t>(vn), '\0');
    vn = lgetxattr(path.c_str(), name.c_str(), v.data(), v.size());
    if (vn < 0) return false;
    v.resize(static_cast<size_t>(vn));
    (*out)[name] = v;
  }
  return true;
}

// Records rel and everything below it, keyed by path relative to root, with "" for the root
// itself. links maps an inode number to the first path seen with it and must be shared by the
// whole walk of one tree, but not between trees, since inode numbers mean nothing across them.
bool Walk(const std::string& root, const std::string& rel, std::map<std::string, Entry>* out,
          std::map<ino_t, std::string>* links, std::string* error) {
  std::string full = rel.empty() ? root : root + "/" + rel;
  Entry e;
  if (lstat(full.c_str(), &e.st) != 0) {
    *error = Errno("lstat " + full);
    return false;
  }
  if (!ReadXattrs(full, &e.xattrs)) {
    *error = Errno("xattrs of " + full);
    return false;
  }
  if (S_ISLNK(e.st.st_mode)) {
    char buf[4096];
    ssize_t n = readlink(full.c_str(), buf, sizeof(buf));
    if (n < 0) {
      *error = Errno("readlink " + full);
      return false;
    }
    // readlink does not terminate the buffer, so the length has to come from its result.
    e.link.assign(buf, static_cast<size_t>(n));
  }
  if (!S_ISDIR(e.st.st_mode) && e.st.st_nlink > 1) {
    // emplace keeps an existing entry, so later names of an inode get the first one as leader.
    // Folders are left out because their link count does not describe hard links.
    auto it = links->emplace(e.st.st_ino, rel).first;
    e.leader = it->second;
  }
  (*out)[rel] = e;
  if (!S_ISDIR(e.st.st_mode)) return true;
  // O_NOATIME: comparing must not change the access times it compares.
  int dfd = open(full.c_str(), O_RDONLY | O_DIRECTORY | O_NOATIME | O_CLOEXEC);
  DIR* d = dfd >= 0 ? fdopendir(dfd) : nullptr;
  if (d == nullptr) {
    // After a successful fdopendir the descriptor belongs to the DIR and closedir closes it; only
    // when fdopendir failed is it still ours.
    if (dfd >= 0) close(dfd);
    *error = Errno("opendir " + full);
    return false;
  }
  std::vector<std::string> names;
  while (struct dirent* de = readdir(d)) {
    std::string n = de->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  // The order of readdir may differ between two equal trees. Sorting makes both walks meet the
  // names of a hard-link group in the same order and so choose the same leader.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (!Walk(root, rel.empty() ? n : rel + "/" + n, out, links, error)) return false;
  }
  return true;
}

// Compares in 64 KiB blocks at explicit offsets. A file that cannot be opened or read counts as
// different, and so do reads of unequal length. O_NOATIME keeps the comparison from changing
// access times.
bool SameContent(const std::string& a, const std::string& b) {
  int fa = open(a.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
  int fb = open(b.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  std::vector<char> ba(1 << 16), bb(1 << 16);
  off_t off = 0;
  while (same) {
    ssize_t na = pread(fa, ba.data(), ba.size(), off);
    ssize_t nb = pread(fb, bb.data(), bb.size(), off);
    if (na < 0 || na != nb || memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) {
      same = false;
    }
    // Zero bytes from both files is the common end and leaves same true; a mismatch ends the loop
    // through its condition.
    if (na <= 0) break;
    off += na;
  }
  if (fa >= 0) close(fa);
  if (fb >= 0) close(fb);
  return same;
}

// Backing file of loop device `name` ("loop3"), "" when unattached.
std::string LoopBacking(const std::string& name) {
  FILE* f = fopen(("/sys/block/" + name + "/loop/backing_file").c_str(), "re");
  if (f == nullptr) return "";
  char buf[4096] = {0};
  if (fgets(buf, sizeof(buf), f) == nullptr) buf[0] = 0;
  fclose(f);
  std::string s = buf;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// This process's pid namespace ("pid:[4026531836]").
std::string PidNamespace() {
  // One byte of the buffer is spare, and the string is built from the returned length because
  // readlink adds no terminator.
  char buf[128];
  ssize_t n = readlink("/proc/self/ns/pid", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Removes what fixtures of processes that died without cleaning up left:
// their mounts (detached lazily), loop devices and image folders.
void SweepStale() {
  DIR* tmp = opendir("/tmp");
  if (tmp == nullptr) return;
  std::vector<std::string> dead;
  while (struct dirent* de = readdir(tmp)) {
    std::string n = de->d_name;
    // The prefix of the mkdtemp template in Create; nothing else in /tmp is considered.
    if (n.rfind("tvbtrfs-img-", 0) != 0) continue;
    std::string dir = "/tmp/" + n;
    FILE* f = fopen((dir + "/owner").c_str(), "re");
    if (f == nullptr) continue;  // still being set up
    long pid = 0;
    char ns[128] = {0};
    bool read = fscanf(f, "%ld %127s", &pid, ns) == 2;
    fclose(f);
    // Only owners in our pid namespace can be judged by their pid.
    if (!read || pid <= 0 || PidNamespace() != ns) continue;
    // Signal 0 sends nothing and only tests whether the process exists. EPERM means it exists but
    // belongs to another user, so its folder is kept.
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;
    dead.push_back(dir);
  }
  closedir(tmp);
  for (const auto& dir : dead) {
    std::string image = dir + "/btrfs.img";
    std::vector<std::string> loops;
    if (DIR* sb = opendir("/sys/block")) {
      while (struct dirent* de = readdir(sb)) {
        std::string n = de->d_name;
        // Devices are found by their backing path, since the dead process left no record of which
        // one it used.
        if (n.rfind("loop", 0) == 0 && LoopBacking(n) == image) loops.push_back("/dev/" + n);
      }
      closedir(sb);
    }
    FILE* m = fopen("/proc/self/mounts", "re");
    std::vector<std::string> points;
    char src[4096], point[4096];
    // Takes the source and the mount point and drops the rest of the line. The widths leave room
    // for the terminator in the 4096-byte buffers.
    while (m && fscanf(m, "%4095s %4095s %*[^\n]", src, point) == 2) {
      for (const auto& l : loops)
        if (l == src) points.push_back(point);
    }
    if (m) fclose(m);
    // Mounts go first, because a mounted file system keeps its loop device in use. MNT_DETACH
    // takes the mount out of the tree even when something still uses it.
    for (const auto& p : points) umount2(p.c_str(), MNT_DETACH);
    for (const auto& l : loops) {
      int fd = open(l.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ioctl(fd, LOOP_CLR_FD, 0);
        close(fd);
      }
    }
    unlink(image.c_str());
    unlink((dir + "/owner").c_str());
    rmdir(dir.c_str());
  }
}

std::string Ts(const struct timespec& t) {
  return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
}

}  // namespace

// Each early return destroys img, and its destructor undoes what the fields say was done. A field
// must therefore be set as soon as its step has left something behind. After a failed mkfs, for
// example, dir_ and image_ are set but loop_ is empty and mounted_ is false, so only the files and
// the folder are removed.
std::unique_ptr<BtrfsImage> BtrfsImage::Create(const std::string& mount_point, uint64_t size_bytes,
                                               std::string* error) {
  std::unique_ptr<BtrfsImage> img(new BtrfsImage());
  char tmpl[] = "/tmp/tvbtrfs-img-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    *error = Errno("mkdtemp");
    return nullptr;
  }
  // The new folder has no owner file yet, so this sweep, like one in another process, passes over
  // it.
  SweepStale();
  img->dir_ = tmpl;
  img->image_ = img->dir_ + "/btrfs.img";
  // The owner's pid lets a later fixture clean up after a crashed test.
  {
    // SweepStale scans this as a number and a word. If the namespace could not be read, the second
    // item is missing and the folder is never judged stale.
    FILE* f = fopen((img->dir_ + "/owner").c_str(), "we");
    bool ok = f != nullptr &&
              fprintf(f, "%ld %s\n", static_cast<long>(getpid()), PidNamespace().c_str()) > 0;
    // Buffered output may fail only when it is flushed, so fclose decides too.
    if (f != nullptr && fclose(f) != 0) ok = false;
    if (!ok) {
      *error = Errno("write owner");
      return nullptr;
    }
  }
  img->mount_point_ = mount_point;
  int fd = open(img->image_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // ftruncate only sets the length: the image takes up disk space as blocks are written.
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(size_bytes)) != 0) {
    *error = Errno("create image");
    if (fd >= 0) close(fd);
    return nullptr;
  }
  close(fd);
  std::string out, err;
  int rc =
      talvenor::btrfs::RunCapture({"/usr/sbin/mkfs.btrfs", "-q", "-f", img->image_}, &out, &err);
  // The second location is tried only if the first gave -1 and holds no executable; a mkfs that
  // ran and failed is reported as it is.
  if (rc == -1 && access("/usr/sbin/mkfs.btrfs", X_OK) != 0) {
    rc = talvenor::btrfs::RunCapture({"/sbin/mkfs.btrfs", "-q", "-f", img->image_}, &out, &err);
  }
  if (rc != 0) {
    *error = "mkfs.btrfs failed (" + std::to_string(rc) + "): " + err;
    return nullptr;
  }
  if (!MakeDirs(mount_point, &img->made_mount_point_)) {
    *error = Errno("mkdir " + mount_point);
    return nullptr;
  }
  int loop_fd = AttachLoop(img->image_, &img->loop_, error);
  if (loop_fd < 0) return nullptr;
  if (mount(img->loop_.c_str(), mount_point.c_str(), "btrfs", 0, nullptr) != 0) {
    *error = Errno("mount " + img->loop_ + " on " + mount_point);
    close(loop_fd);  // auto-clear detaches the device
    return nullptr;
  }
  img->mounted_ = true;
  close(loop_fd);  // the mount holds the device now
  return img;
}

BtrfsImage::~BtrfsImage() { Teardown(); }

// Undoes Create from the end backwards: mount, loop device, image, folder, mount point. A mount
// point cannot be removed while something is mounted on it, so its rmdir has to follow the
// unmount. Steps that were never reached are skipped by their empty or false fields.
void BtrfsImage::Teardown() {
  if (mounted_) {
    if (umount2(mount_point_.c_str(), 0) != 0) {
      if (errno == EBUSY) {
        fprintf(stderr, "btrfs image at %s busy; detaching lazily\n", mount_point_.c_str());
      }
      // Any failure of the plain unmount leads here, not only a busy one; EBUSY just adds the
      // message.
      umount2(mount_point_.c_str(), MNT_DETACH);
    }
    mounted_ = false;
  }
  if (!loop_.empty()) {
    // Auto-clear detaches at the last close; clear it explicitly when idle.
    int fd = open(loop_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      struct loop_info64 info;
      // Auto-clear may have released the device already, and another process may have attached its
      // own image to it since. Comparing the stored file name keeps us from detaching that one.
      if (ioctl(fd, LOOP_GET_STATUS64, &info) == 0 &&
          strcmp(reinterpret_cast<char*>(info.lo_file_name), image_.c_str()) == 0) {
        ioctl(fd, LOOP_CLR_FD, 0);
      }
      close(fd);
    }
    loop_.clear();
  }
  if (!image_.empty()) unlink(image_.c_str());
  if (!dir_.empty()) {
    unlink((dir_ + "/owner").c_str());
    rmdir(dir_.c_str());
  }
  // rmdir removes only an empty folder, so files found there after the unmount are kept.
  if (made_mount_point_) rmdir(mount_point_.c_str());
  image_.clear();
  dir_.clear();
}

std::string BtrfsImage::Path(const std::string& rel) const { return mount_point_ + "/" + rel; }

bool CreateSubvolume(const std::string& path, std::string* error) {
  // Cleared so that the message below cannot show an error left over from an earlier call.
  errno = 0;
  enum btrfs_util_error e = btrfs_util_create_subvolume(path.c_str(), 0, nullptr, nullptr);
  if (e != BTRFS_UTIL_OK) {
    *error = std::string(btrfs_util_strerror(e)) + ": " + strerror(errno);
    return false;
  }
  return true;
}

bool TakeSnapshot(const std::string& source, const std::string& dest, bool read_only,
                  std::string* error) {
  errno = 0;
  // The recursive flag is not passed, so subvolumes nested inside the source are not snapshotted
  // with it.
  enum btrfs_util_error e = btrfs_util_create_snapshot(
      source.c_str(), dest.c_str(), read_only ? BTRFS_UTIL_CREATE_SNAPSHOT_READ_ONLY : 0, nullptr,
      nullptr);
  if (e != BTRFS_UTIL_OK) {
    *error = std::string(btrfs_util_strerror(e)) + ": " + strerror(errno);
    return false;
  }
  return true;
}

bool WriteFile(const std::string& path, const std::string& content, mode_t mode,
               int64_t mtime_sec) {
  size_t slash = path.rfind('/');
  // A bare name has no parent to create, and neither has a path directly under "/".
  if (slash != std::string::npos && slash > 0 && !MakeDirs(path.substr(0, slash), nullptr)) {
    return false;
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const char* p = content.data();
  size_t left = content.size();
  // write may take only part of the data, so it goes on from where it stopped; a call interrupted
  // by a signal is repeated.
  while (left > 0) {
    ssize_t w = write(fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  // The mode given to open is reduced by the umask and ignored for a file that exists: 0666 under
  // umask 022 would end as 0644. fchmod sets it exactly.
  bool good = fchmod(fd, mode) == 0;
  // Comes after the last write, which would otherwise move the modification time again.
  if (mtime_sec >= 0) {
    struct timespec ts[2] = {{mtime_sec, 0}, {mtime_sec, 0}};
    good = good && futimens(fd, ts) == 0;
  }
  // close comes first in the expression so that it runs even when an earlier step failed.
  return close(fd) == 0 && good;
}

// Fills the buffer from a 64-bit xorshift generator, so equal seeds and sizes give equal files.
// The added 1 gives seed 0 the state 1; from a state of zero, xorshift yields nothing but zeros.
bool WriteRandomFile(const std::string& path, uint64_t size, uint32_t seed) {
  std::string data(static_cast<size_t>(size), '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (size_t i = 0; i < data.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Byte k of the word is (x >> 8k): the word's bytes in memory order on
    // this little-endian processor, copied at once (a file of many MiB
    // byte by byte is slow in the sanitized build).
    static_assert(std::endian::native == std::endian::little);
    // The last word may be cut: for 4095 bytes the final round starts at 4088 and copies 7.
    std::memcpy(data.data() + i, &x, std::min<size_t>(8, data.size() - i));
  }
  return WriteFile(path, data);
}

// Snapshots both trees first, then checks each path of the first against the second; a last pass
// finds paths that only the second has. A tree that cannot be walked gives false with that error
// alone in diff.
bool CompareTrees(const std::string& a, const std::string& b, std::string* diff) {
  std::map<std::string, Entry> ea, eb;
  std::map<ino_t, std::string> la, lb;
  std::string err;
  if (!Walk(a, "", &ea, &la, &err) || !Walk(b, "", &eb, &lb, &err)) {
    *diff = err;
    return false;
  }
  std::string out;
  int count = 0;
  // Counts each difference but prints ten: with 13 there are ten lines and "... 3 more".
  auto note = [&](const std::string& rel, const std::string& what) {
    if (++count <= 10) out += (rel.empty() ? "." : rel) + ": " + what + "\n";
  };
  for (const auto& [rel, x] : ea) {
    auto it = eb.find(rel);
    if (it == eb.end()) {
      note(rel, "missing in second tree");
      continue;
    }
    const Entry& y = it->second;
    // The checks below assume one common type, so an entry of another type gets this single note.
    if ((x.st.st_mode & S_IFMT) != (y.st.st_mode & S_IFMT)) {
      note(rel, "type differs");
      continue;
    }
    if (x.st.st_mode != y.st.st_mode) note(rel, "mode differs");
    if (x.st.st_uid != y.st.st_uid || x.st.st_gid != y.st.st_gid) note(rel, "owner differs");
    if (x.xattrs != y.xattrs) note(rel, "extended attributes differ");
    if (x.st.st_mtim.tv_sec != y.st.st_mtim.tv_sec || x.st.st_mtim.tv_nsec != y.st.st_mtim.tv_nsec)
      note(rel, "mtime " + Ts(x.st.st_mtim) + " vs " + Ts(y.st.st_mtim));
    if (x.st.st_atim.tv_sec != y.st.st_atim.tv_sec || x.st.st_atim.tv_nsec != y.st.st_atim.tv_nsec)
      note(rel, "atime " + Ts(x.st.st_atim) + " vs " + Ts(y.st.st_atim));
    if (S_ISLNK(x.st.st_mode) && x.link != y.link) note(rel, "symlink target differs");
    if (S_ISCHR(x.st.st_mode) || S_ISBLK(x.st.st_mode)) {
      if (x.st.st_rdev != y.st.st_rdev) note(rel, "device number differs");
    }
    // Leaders are paths, so groups compare across trees whose inode numbers differ. In the sample
    // tree "big-hardlink2" sorts before "dir0", so it leads all three names of that file. The link
    // count also catches names outside the tree.
    if (x.leader != y.leader || x.st.st_nlink != y.st.st_nlink) note(rel, "hard links differ");
    if (S_ISREG(x.st.st_mode)) {
      // Contents are read only when the sizes agree.
      if (x.st.st_size != y.st.st_size) {
        note(rel, "size differs");
      } else if (!SameContent(rel.empty() ? a : a + "/" + rel, rel.empty() ? b : b + "/" + rel)) {
        note(rel, "content differs");
      }
    }
  }
  for (const auto& [rel, y] : eb) {
    (void)y;
    if (!ea.count(rel)) note(rel, "missing in first tree");
  }
  if (count > 10) out += "... " + std::to_string(count - 10) + " more\n";
  *diff = out;
  return count == 0;
}

bool FillSampleTree(const std::string& root, uint32_t seed, int data_mib, std::string* error) {
  auto fail = [&](const std::string& what) {
    *error = Errno(what);
    return false;
  };
  const std::string r = root + "/";
  // Files of assorted sizes in nested folders, with spread-out times.
  const uint64_t sizes[] = {0, 1, 4095, 4096, 65537, 300000, 1 << 20};
  uint64_t budget = static_cast<uint64_t>(data_mib) << 20, used = 0;
  // The first seven files are written whatever the budget and come to 1422305 bytes. Later ones
  // take up to 3 MiB each until the budget is met exactly: with data_mib 8, f7 and f8 get 3 MiB
  // and f9 the remaining 674847 bytes.
  for (int i = 0; used < budget || i < 7; ++i) {
    uint64_t size = sizes[i % 7];
    if (i >= 7) size = std::min<uint64_t>(3u << 20, budget - used);
    std::string path = r + "dir" + std::to_string(i % 3) + "/sub" + std::to_string(i % 2) + "/f" +
                       std::to_string(i);
    if (!WriteRandomFile(path, size, seed + i)) return fail("write " + path);
    used += size;
    if (chmod(path.c_str(), i % 2 ? 0600 : 0754) != 0) return fail("chmod " + path);
    if (used >= budget && i >= 7) break;
  }
  std::string big = r + "dir0/big";
  if (!WriteRandomFile(big, 1 << 20, seed ^ 0x55)) return fail("write " + big);
  // Reflinked copies make the send stream use clone commands; the second
  // source ends in a partial block.
  std::string odd = r + "dir2/odd-size";
  // 100003 bytes are 24 blocks of 4096 and 1699 bytes more.
  if (!WriteRandomFile(odd, 100003, seed ^ 0x77)) return fail("write " + odd);
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{big, r + "dir1/big-clone"}, {odd, r + "odd-clone"}}) {
    int src = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int dst = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // FICLONE shares the source's extents instead of copying. It needs both files on one file
    // system that supports it, so root cannot be just anywhere.
    bool ok = src >= 0 && dst >= 0 && ioctl(dst, FICLONE, src) == 0;
    if (src >= 0) close(src);
    if (dst >= 0) close(dst);
    if (!ok) return fail("reflink copy to " + to);
  }
  // A sparse file: data, a hole, data.
  {
    int fd = open((r + "sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail("sparse");
    std::string chunk(8192, 'S');
    // The hole runs from 8192 to 4 MiB, and the file's length is 4202496 bytes.
    bool ok = pwrite(fd, chunk.data(), chunk.size(), 0) == 8192 &&
              pwrite(fd, chunk.data(), chunk.size(), 4 << 20) == 8192;
    close(fd);
    if (!ok) return fail("sparse");
  }
  if (!WriteFile(r + "setuid-tool", "#!/bin/true\n", 04755)) return fail("setuid-tool");
  if (chmod((r + "setuid-tool").c_str(), 04755) != 0) return fail("chmod setuid");
  if (setxattr((r + "dir0").c_str(), "user.folder", "f", 1, 0) != 0) return fail("xattr");
  if (setxattr(big.c_str(), "user.a", "alpha", 5, 0) != 0) return fail("xattr");
  // An attribute with an empty value is still present, and ReadXattrs lists it as such.
  if (setxattr(big.c_str(), "user.b", "", 0, 0) != 0) return fail("xattr");
  if (symlink("dir0/big", (r + "link-to-big").c_str()) != 0) return fail("symlink");
  if (symlink("/nowhere/at/all", (r + "dangling").c_str()) != 0) return fail("symlink");
  if (link(big.c_str(), (r + "dir2/big-hardlink").c_str()) != 0) return fail("link");
  if (link(big.c_str(), (r + "big-hardlink2").c_str()) != 0) return fail("link");
  if (mkfifo((r + "fifo").c_str(), 0640) != 0) return fail("mkfifo");
  if (mkdir((r + "empty-dir").c_str(), 0700) != 0) return fail("mkdir");
  // Fixed times, deepest entries first so folder times stay as set.
  std::vector<std::string> all;
  // Adds a folder after its contents: "dir0/sub0/f0", then "dir0/sub0", then "dir0". lstat keeps
  // it from following symlinks.
  std::function<void(const std::string&)> walk = [&](const std::string& rel) {
    std::string full = rel.empty() ? root : r + rel;
    DIR* d = opendir(full.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (struct dirent* de = readdir(d)) {
      std::string n = de->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    for (const auto& n : names) {
      std::string child = rel.empty() ? n : rel + "/" + n;
      struct stat st;
      if (lstat((r + child).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) walk(child);
      all.push_back(child);
    }
  };
  walk("");
  int k = 0;
  for (const auto& rel : all) {
    ++k;
    // Access time first, then modification time. The first entry gets 1600000017.123456788 and
    // 1500000031.000987655. Names of one hard-linked file share their times, so the last one
    // visited decides.
    struct timespec ts[2] = {{1600000000 + k * 17, 123456789 - k},
                             {1500000000 + k * 31, 987654 + k}};
    // Stamps a symlink itself; following "dangling" would fail because its target does not exist.
    if (utimensat(AT_FDCWD, (r + rel).c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail("utimensat " + rel);
    }
  }
  // walk lists only what is below the root, so the root gets its times here, after all else.
  struct timespec top[2] = {{1700000000, 1}, {1700000000, 2}};
  if (utimensat(AT_FDCWD, root.c_str(), top, 0) != 0) return fail("utimensat root");
  return true;
}

// Starts both commands before waiting for either: a producer with more output than the pipe holds
// cannot finish until someone reads. A command that was not started reports -1.
bool PipeCommands(const std::vector<std::string>& producer,
                  const std::vector<std::string>& consumer, int* producer_code,
                  int* consumer_code) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  pid_t a = talvenor::btrfs::Spawn(producer, -1, p[1], -1);
  // The consumer sees the end of its input only when each write end is closed, ours included.
  // O_CLOEXEC keeps stray copies out of the programs started.
  close(p[1]);
  pid_t b = a > 0 ? talvenor::btrfs::Spawn(consumer, p[0], -1, -1) : -1;
  // With our read end gone, a producer whose consumer died or never started gets a broken pipe
  // instead of blocking, so the wait below can end.
  close(p[0]);
  int ca = a > 0 ? talvenor::btrfs::ExitCode(talvenor::btrfs::WaitStatus(a)) : -1;
  int cb = b > 0 ? talvenor::btrfs::ExitCode(talvenor::btrfs::WaitStatus(b)) : -1;
  if (producer_code) *producer_code = ca;
  if (consumer_code) *consumer_code = cb;
  return a > 0 && b > 0;
}

}  // namespace talvenor::testing
