/*
 * Inspects, lists, snapshots and deletes btrfs subvolumes through libbtrfsutil, and finds the file
 * system and mount that hold a path. The helpers in the unnamed namespace resolve paths, search
 * the mount table and walk up to a subvolume's root; the exported functions check their arguments,
 * call these helpers or the library, and answer -1 on failure. Size estimates are the exception:
 * they come from a separate helper program whose output is handed to the caller as an open stream.
 * Tool locations are looked up afresh on each call, from the environment first.
 */
#include "btrfsvol/btrfsvol.h"

#include <btrfsutil.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <mntent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>

#include "btrfsvol/process.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"

#ifndef TVBTRFS_DEFAULT_PATH
// The build may define another default; the environment variable read by ShimToolPath takes
// precedence over either.
#define TVBTRFS_DEFAULT_PATH "/var/packages/Talvenor/target/bin/tvbtrfs"
#endif

namespace talvenor::btrfs {
namespace {

// errno for a libbtrfsutil error: its saved errno when set, else EIO.
int UtilErrno(int saved) { return saved != 0 ? saved : EIO; }

// Null and empty strings answer false, so callers need no check of their own for them.
bool IsAbsolute(const char* p) { return p != nullptr && p[0] == '/'; }

// The first line that starts with the key and an equals sign wins, with no space allowed before
// the sign. Trailing spaces and carriage returns go first, then one pair of double quotes, so a
// quoted value followed by a space still loses its quotes. A missing file and a missing key both
// give an empty string.
std::string ReadHostSetting(const std::string& key) {
  std::ifstream in(RootPath("/etc/talvenor/host.conf"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string v = line.substr(key.size() + 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  return "";
}

// The mount entry of the longest mount point containing `real`.
bool FindMount(const std::string& real, std::string* dir, std::string* fsname) {
  // The e in the mode opens the table close-on-exec, so programs started by other threads do not
  // inherit it.
  FILE* f = setmntent("/proc/self/mounts", "re");
  if (f == nullptr) return false;
  bool found = false;
  struct mntent ent;
  char buf[8192];
  while (getmntent_r(f, &ent, buf, sizeof(buf)) != nullptr) {
    // The entry's strings lie in buf, which the next read overwrites, hence the copies.
    std::string mdir = ent.mnt_dir;
    if (!PathWithin(mdir, real)) continue;
    // Later entries over-mount earlier ones at the same place.
    if (!found || mdir.size() >= dir->size()) {
      *dir = mdir;
      *fsname = ent.mnt_fsname;
      found = true;
    }
  }
  endmntent(f);
  // The table was read but nothing matched, so no call has set a fitting errno. When setmntent
  // fails, its own errno stands.
  if (!found) errno = ENOENT;
  return found;
}

// The cast makes the comparison unsigned: the btrfs magic has bit 31 set and would be negative in
// a signed 32-bit f_type.
int FsTypeOf(const struct statfs& sfs) {
  switch (static_cast<unsigned long>(sfs.f_type)) {
    case BTRFS_SUPER_MAGIC:
      return ULVO_FSTYPE_BTRFS;
    case EXT4_SUPER_MAGIC:
      return ULVO_FSTYPE_EXT4;
    case XFS_SUPER_MAGIC:
      return ULVO_FSTYPE_XFS;
    case TMPFS_MAGIC:
      return ULVO_FSTYPE_TMPFS;
    default:
      return ULVO_FSTYPE_OTHER;
  }
}

bool RealPath(const char* path, std::string* out) {
  char buf[PATH_MAX];
  if (realpath(path, buf) == nullptr) return false;
  *out = buf;
  return true;
}

// The root of the subvolume that holds `real` (a resolved path): the nearest
// ancestor (or itself) whose inode is 256 on the same device.
bool SubvolRootOf(const std::string& real, std::string* root) {
  std::string cur = real;
  struct stat st;
  if (stat(cur.c_str(), &st) != 0) return false;
  dev_t dev = st.st_dev;
  for (;;) {
    if (stat(cur.c_str(), &st) != 0) return false;
    // Each btrfs subvolume has a device number of its own, so a change of device means the walk
    // has left the one it started in.
    if (st.st_dev != dev) break;
    if (st.st_ino == 256) {
      *root = cur;
      return true;
    }
    if (cur == "/") break;
    size_t slash = cur.rfind('/');
    // The parent of /a is the root itself; cutting at position 0 would leave an empty path.
    cur = slash == 0 ? "/" : cur.substr(0, slash);
  }
  errno = EINVAL;
  return false;
}

}  // namespace

std::string UuidText(const uint8_t u[16]) {
  // 32 hex digits, 4 dashes and the terminating zero.
  char s[37];
  snprintf(s, sizeof(s), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
           u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
           u[14], u[15]);
  return s;
}

// Id 0 asks for the subvolume at path itself, so path must be a subvolume's root. On failure *out
// is left untouched, *error (if given) gets the library's words and the system's, and errno is set
// last so that building the text cannot disturb it.
bool GetSubvolInfo(const std::string& path, SubvolInfo* out, std::string* error) {
  struct btrfs_util_subvolume_info info;
  // Some library errors come without a system errno. Clearing it first keeps a stale value from
  // being reported; UtilErrno then turns 0 into EIO.
  errno = 0;
  enum btrfs_util_error e = btrfs_util_subvolume_info(path.c_str(), 0, &info);
  if (e != BTRFS_UTIL_OK) {
    int saved = UtilErrno(errno);
    if (error) *error = std::string(btrfs_util_strerror(e)) + ": " + strerror(saved);
    errno = saved;
    return false;
  }
  memcpy(out->uuid, info.uuid, 16);
  memcpy(out->received_uuid, info.received_uuid, 16);
  memcpy(out->parent_uuid, info.parent_uuid, 16);
  out->id = info.id;
  out->ctransid = info.ctransid;
  out->stransid = info.stransid;
  out->stime_sec = info.stime.tv_sec;
  out->stime_nsec = info.stime.tv_nsec;
  out->read_only = (info.flags & 1ULL) != 0;  // BTRFS_ROOT_SUBVOL_RDONLY
  return true;
}

std::string ShimToolPath() {
  if (const char* env = getenv("TALVENOR_TVBTRFS"); env && *env) return env;
  return TVBTRFS_DEFAULT_PATH;
}

// Tries the environment, then host.conf, then the shim's path. A relative value is logged and
// passed over, so the next source still gets its turn.
std::string BtrfsToolPath() {
  // Only absolute paths are taken, so the tool never depends on the
  // caller's working folder.
  if (const char* env = getenv("TALVENOR_BTRFS_TOOL"); env && *env) {
    if (env[0] == '/') return env;
    Log(LOG_WARNING, "%s:%d ignoring TALVENOR_BTRFS_TOOL=%s: not an absolute path", __FILE__,
        __LINE__, env);
  }
  std::string conf = ReadHostSetting("btrfs_tool");
  if (!conf.empty()) {
    if (conf[0] == '/') return conf;
    Log(LOG_WARNING, "%s:%d ignoring btrfs_tool=%s: not an absolute path", __FILE__, __LINE__,
        conf.c_str());
  }
  return ShimToolPath();
}

std::string RealBtrfsPath() {
  if (const char* env = getenv("TALVENOR_REAL_BTRFS"); env && *env) return env;
  for (const char* p : {"/usr/bin/btrfs", "/bin/btrfs", "/usr/sbin/btrfs", "/sbin/btrfs"}) {
    if (access(p, X_OK) == 0) return p;
  }
  // Answered even when none of the candidates is executable, so a returned path does not prove
  // that the tool is there.
  return "/usr/bin/btrfs";
}

}  // namespace talvenor::btrfs

using talvenor::Log;
using namespace talvenor::btrfs;

// Answers 1 for a subvolume, 0 for anything else that could be examined, and -1 with errno when
// the check itself failed. Compare with 1: a plain truth test would take -1 for a subvolume.
int ULVOBtrfsIsSubVol(const char* path) {
  if (path == nullptr || *path == '\0') {
    errno = EINVAL;
    return -1;
  }
  errno = 0;
  enum btrfs_util_error e = btrfs_util_is_subvolume(path);
  switch (e) {
    case BTRFS_UTIL_OK:
      return 1;
    case BTRFS_UTIL_ERROR_NOT_SUBVOLUME:
    case BTRFS_UTIL_ERROR_NOT_BTRFS:
      return 0;
    default:
      errno = UtilErrno(errno);
      return -1;
  }
}

// A path that does not exist counts as deleted, so the call can be repeated. Anything that exists
// but is no subvolume is refused, which keeps ordinary folders out of reach.
int ULVOBtrfsDeleteSubvolFaultTolerant(const char* path) {
  if (!IsAbsolute(path)) {
    errno = EINVAL;
    return -1;
  }
  int r = ULVOBtrfsIsSubVol(path);
  if (r < 0) {
    if (errno == ENOENT) return 0;  // already gone
    Log(LOG_ERR, "%s:%d cannot check subvolume %s: %s", __FILE__, __LINE__, path, strerror(errno));
    return -1;
  }
  if (r == 0) {
    Log(LOG_ERR, "%s:%d refusing to delete %s: not a btrfs subvolume", __FILE__, __LINE__, path);
    errno = EINVAL;
    return -1;
  }
  errno = 0;
  // Recursive: subvolumes nested below path are deleted with it. Without the flag, their presence
  // would make the deletion fail.
  enum btrfs_util_error e =
      btrfs_util_delete_subvolume(path, BTRFS_UTIL_DELETE_SUBVOLUME_RECURSIVE);
  if (e != BTRFS_UTIL_OK) {
    int saved = UtilErrno(errno);
    // The subvolume may vanish between the check and the deletion. The path is looked at again
    // because ENOENT alone could stem from something nested while path itself still exists.
    if (saved == ENOENT && access(path, F_OK) != 0) return 0;
    Log(LOG_ERR, "%s:%d failed to delete subvolume %s: %s (%s)", __FILE__, __LINE__, path,
        btrfs_util_strerror(e), strerror(saved));
    errno = saved;
    return -1;
  }
  return 0;
}

// Appends to *list without clearing it. The entries are absolute, symlink-free paths of the
// subvolumes below dir; dir itself is not among them. Nested subvolumes come before the ones that
// hold them, so deleting in list order never meets a subvolume that still has listed children. If
// the iteration fails midway, the entries found so far stay in the list.
int ULVOBtrfsListSubvol(const char* vol_path, const char* dir, std::vector<std::string>* list) {
  if (!IsAbsolute(vol_path) || !IsAbsolute(dir) || list == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::string real_dir, real_vol;
  // Both paths are resolved first, so a symbolic link inside the volume that leads out of it fails
  // the containment test below.
  if (!RealPath(dir, &real_dir) || !RealPath(vol_path, &real_vol)) {
    Log(LOG_ERR, "%s:%d cannot resolve %s or %s: %s", __FILE__, __LINE__, vol_path, dir,
        strerror(errno));
    return -1;
  }
  if (!talvenor::PathWithin(real_vol, real_dir)) {
    Log(LOG_ERR, "%s:%d %s is not within volume %s", __FILE__, __LINE__, dir, vol_path);
    errno = EINVAL;
    return -1;
  }
  std::string root;
  if (!SubvolRootOf(real_dir, &root)) {
    Log(LOG_ERR, "%s:%d %s is not on btrfs", __FILE__, __LINE__, dir);
    return -1;
  }
  // Paths from the iterator are relative to `root`; keep those below `dir`.
  std::string rel = real_dir == root ? "" : real_dir.substr(root == "/" ? 1 : root.size() + 1);
  struct btrfs_util_subvolume_iterator* it = nullptr;
  errno = 0;
  enum btrfs_util_error e = btrfs_util_create_subvolume_iterator(
      root.c_str(), 0, BTRFS_UTIL_SUBVOLUME_ITERATOR_POST_ORDER, &it);
  if (e != BTRFS_UTIL_OK) {
    int saved = UtilErrno(errno);
    Log(LOG_ERR, "%s:%d cannot list subvolumes of %s: %s", __FILE__, __LINE__, root.c_str(),
        btrfs_util_strerror(e));
    errno = saved;
    return -1;
  }
  int result = 0;
  for (;;) {
    char* sub = nullptr;
    uint64_t id = 0;
    errno = 0;
    e = btrfs_util_subvolume_iterator_next(it, &sub, &id);
    if (e == BTRFS_UTIL_ERROR_STOP_ITERATION) break;
    if (e != BTRFS_UTIL_OK) {
      int saved = UtilErrno(errno);
      Log(LOG_ERR, "%s:%d listing subvolumes of %s failed: %s", __FILE__, __LINE__, root.c_str(),
          btrfs_util_strerror(e));
      errno = saved;
      // Leaves the loop instead of returning, so the iterator is still destroyed.
      result = -1;
      break;
    }
    std::string p = sub;
    // The library allocates each path for its caller; freeing it before the filter covers the
    // skipped ones too.
    free(sub);
    // With root /vol and dir /vol/a/b, rel is a/b: a/b/snap is kept, while a/bc is skipped thanks
    // to the added slash. An empty rel means dir is the root and keeps everything.
    if (!rel.empty() && p.rfind(rel + "/", 0) != 0) continue;
    list->push_back(root == "/" ? "/" + p : root + "/" + p);
  }
  btrfs_util_destroy_subvolume_iterator(it);
  return result;
}

int ULVOBtrfsSnapshotTake(const char* source, const char* dest) {
  if (!IsAbsolute(source) || !IsAbsolute(dest)) {
    errno = EINVAL;
    return -1;
  }
  errno = 0;
  // Flags 0 makes a writable snapshot of this subvolume alone; subvolumes nested in the source
  // appear in it as empty folders.
  enum btrfs_util_error e = btrfs_util_create_snapshot(source, dest, 0, nullptr, nullptr);
  if (e != BTRFS_UTIL_OK) {
    int saved = UtilErrno(errno);
    Log(LOG_ERR, "%s:%d failed to snapshot %s to %s: %s (%s)", __FILE__, __LINE__, source, dest,
        btrfs_util_strerror(e), strerror(saved));
    errno = saved;
    return -1;
  }
  return 0;
}

// Writes the fields as text into *info, replacing equal keys and leaving others alone; on failure
// nothing is written. Numbers are decimal, and times are whole seconds with the nanoseconds
// dropped.
int ULVOSnapFillSubvolInfoWithPath(const char* path, std::map<std::string, std::string>* info) {
  if (path == nullptr || info == nullptr) {
    errno = EINVAL;
    return -1;
  }
  struct btrfs_util_subvolume_info si;
  errno = 0;
  enum btrfs_util_error e = btrfs_util_subvolume_info(path, 0, &si);
  if (e != BTRFS_UTIL_OK) {
    int saved = UtilErrno(errno);
    Log(LOG_ERR, "%s:%d cannot read subvolume information of %s: %s", __FILE__, __LINE__, path,
        btrfs_util_strerror(e));
    errno = saved;
    return -1;
  }
  auto& m = *info;
  m["ruuid"] = UuidText(si.received_uuid);
  m["uuid"] = UuidText(si.uuid);
  m["puuid"] = UuidText(si.parent_uuid);
  m["id"] = std::to_string(si.id);
  m["parent_id"] = std::to_string(si.parent_id);
  m["generation"] = std::to_string(si.generation);
  m["ctransid"] = std::to_string(si.ctransid);
  m["otransid"] = std::to_string(si.otransid);
  m["stransid"] = std::to_string(si.stransid);
  m["rtransid"] = std::to_string(si.rtransid);
  m["readonly"] = std::string((si.flags & 1ULL) ? "1" : "0");
  m["otime"] = std::to_string(si.otime.tv_sec);
  m["ctime"] = std::to_string(si.ctime.tv_sec);
  m["rtime"] = std::to_string(si.rtime.tv_sec);
  return 0;
}

// On success the caller owns *stream and must close it. The helper's output arrives there; *size,
// if given, is merely set to 0.
int ULVOShareSnapCalculateTotalSize(const std::vector<std::string>* snapshots,
                                    const std::vector<std::string>* clone_sources,
                                    const char* parent, unsigned long long* size, FILE** stream) {
  if (snapshots == nullptr || snapshots->empty() || stream == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Every path must be an absolute path of a subvolume, so none can pass for
  // an option of the tool and a bad path fails here rather than silently in
  // the helper.
  auto check = [](const std::string& p) {
    if (p.empty() || p[0] != '/' || ULVOBtrfsIsSubVol(p.c_str()) != 1) {
      Log(LOG_ERR, "%s:%d %s is not a btrfs subvolume", __FILE__, __LINE__, p.c_str());
      errno = EINVAL;
      return false;
    }
    return true;
  };
  if (parent != nullptr && *parent != '\0' && !check(parent)) return -1;
  for (const auto& s : *snapshots) {
    if (!check(s)) return -1;
  }
  if (clone_sources != nullptr) {
    for (const auto& c : *clone_sources) {
      // Empty clone sources are skipped here and again when the arguments are built, so the two
      // loops must keep the same condition.
      if (!c.empty() && !check(c)) return -1;
    }
  }
  // With a parent and one clone source the command reads: estimate-size -p /v/old -c /v/base --
  // /v/new.
  std::vector<std::string> argv = {ShimToolPath(), "estimate-size"};
  if (parent != nullptr && *parent != '\0') argv.insert(argv.end(), {"-p", parent});
  if (clone_sources != nullptr) {
    for (const auto& c : *clone_sources) {
      if (!c.empty()) argv.insert(argv.end(), {"-c", c});
    }
  }
  argv.push_back("--");
  argv.insert(argv.end(), snapshots->begin(), snapshots->end());
  int p[2];
  // Close-on-exec keeps the write end out of programs other threads start meanwhile; a stray copy
  // would hold back the end of the stream.
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The helper forks its worker and exits at once, so there is nothing left
  // to reap once its first exit is collected here.
  pid_t pid = Spawn(argv, devnull, p[1], -1);
  // Taken before the closes below, which could overwrite the reason Spawn failed.
  int saved = errno;
  if (devnull >= 0) close(devnull);
  // Our own copy of the write end must go, or the reader would never see end of file.
  close(p[1]);
  if (pid < 0) {
    close(p[0]);
    Log(LOG_ERR, "%s:%d cannot start %s: %s", __FILE__, __LINE__, argv[0].c_str(), strerror(saved));
    errno = saved;
    return -1;
  }
  // Nothing reads the pipe during this wait. That works because the first process exits at once;
  // one that wrote more than the pipe holds before exiting would block forever.
  int code = ExitCode(WaitStatus(pid));
  if (code != 0) {
    close(p[0]);
    Log(LOG_ERR, "%s:%d size estimate helper failed with %d", __FILE__, __LINE__, code);
    errno = EIO;
    return -1;
  }
  // From here the stream owns the descriptor. If fdopen fails, it is still ours and is closed by
  // hand.
  FILE* f = fdopen(p[0], "r");
  if (f == nullptr) {
    saved = errno;
    close(p[0]);
    errno = saved;
    return -1;
  }
  if (size) *size = 0;
  *stream = f;
  return 0;
}

int ULVOGetFSType(const char* path, int /*flags*/) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  struct statfs sfs;
  if (statfs(path, &sfs) != 0) return -1;
  return FsTypeOf(sfs);
}

int ULVOMountVolInfoGet(const char* path, ULVOMountVolInfo* info) {
  if (path == nullptr || info == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::string real;
  struct statfs sfs;
  // The mount table is matched by path text, so symbolic links must be resolved before the search.
  if (!RealPath(path, &real) || statfs(real.c_str(), &sfs) != 0) {
    Log(LOG_ERR, "%s:%d cannot resolve %s: %s", __FILE__, __LINE__, path, strerror(errno));
    return -1;
  }
  std::string dir, fsname;
  if (!FindMount(real, &dir, &fsname)) {
    Log(LOG_ERR, "%s:%d no mount holds %s", __FILE__, __LINE__, real.c_str());
    return -1;
  }
  // Equal length is refused as well, since the terminating zero needs a byte. A shortened mount
  // point would name another place, whereas the device name below is simply cut to fit.
  if (dir.size() >= sizeof(info->mount_point)) {
    Log(LOG_ERR, "%s:%d mount point %s too long for the mount record", __FILE__, __LINE__,
        dir.c_str());
    errno = ENAMETOOLONG;  // set after logging, which may change errno
    return -1;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    // Btrfs reports anonymous device numbers here, so they need not match those of the block
    // device named in info->device.
    info->dev_major = major(st.st_dev);
    info->dev_minor = minor(st.st_dev);
  }
  info->read_only = (sfs.f_flags & ST_RDONLY) ? 1 : 0;
  info->fs_type = FsTypeOf(sfs);
  snprintf(info->device, sizeof(info->device), "%s", fsname.c_str());
  snprintf(info->mount_point, sizeof(info->mount_point), "%s", dir.c_str());
  return 0;
}

// Writes the mount point that holds path, not the subvolume's root. For a file under /volume1,
// mounted there, the answer is /volume1: 8 characters, so size must be at least 9, and 8 fails
// with ENAMETOOLONG and an untouched buffer.
int VolumePathParseEx(const char* path, char* buffer, size_t size) {
  if (path == nullptr || buffer == nullptr || size == 0) {
    errno = EINVAL;
    return -1;
  }
  std::string real;
  if (!RealPath(path, &real)) {
    Log(LOG_ERR, "%s:%d cannot resolve %s: %s", __FILE__, __LINE__, path, strerror(errno));
    return -1;
  }
  std::string dir, fsname;
  if (!FindMount(real, &dir, &fsname)) return -1;
  if (dir.size() >= size) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(buffer, dir.c_str(), dir.size() + 1);
  return 0;
}
