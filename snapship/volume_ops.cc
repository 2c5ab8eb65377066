/*
 * Answers questions about btrfs paths and deletes or lists subvolumes through a backend chosen at
 * build time. With TALVENOR_HAVE_BTRFSVOL the functions return early from calls into the volume
 * library; the code after those returns serves the other build, which uses libbtrfsutil, statfs
 * and a folder walk that asks IsSubvol about each folder. RunBtrfsTool is the same in both builds
 * and starts whatever BtrfsToolPath names.
 */
#include "snapship/volume_ops.h"

#include <btrfsutil.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifdef TALVENOR_HAVE_BTRFSVOL
#include "btrfsvol/btrfsvol.h"
#endif

extern char** environ;

namespace UlvoBtrfsReplicaCore {
namespace volume_ops {
namespace {

// Nearest existing ancestor of `path` (the path itself when it exists).
std::string ExistingAncestor(std::string path) {
  struct stat st;
  // Drops one trailing part per round: with only /a present, /a/b/c leads to /a/b and then /a. An
  // empty path is returned as it is, and statfs then fails on it.
  while (!path.empty() && ::stat(path.c_str(), &st) != 0) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // A slash at position 0 must yield "/", since substr(0, 0) would be empty and end the search
    // without a folder.
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return path;
}

// Post-order walk of `dir` within one file system: subvolumes found below it,
// children before their parents.
bool Walk(const std::string& dir, dev_t dev, int depth, std::vector<std::string>* out) {
  if (depth > 64) return true;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool ok = true;
  // Child folders are collected and the stream closed before descending, so the walk holds one
  // open directory at a time however deep the tree is.
  std::vector<std::string> subdirs;
  while (struct dirent* e = ::readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    std::string child = dir + "/" + e->d_name;
    struct stat st;
    // lstat does not follow links, so a link to a folder is passed over and the walk cannot leave
    // the tree or loop through it.
    if (::lstat(child.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    subdirs.push_back(child);
  }
  ::closedir(d);
  for (const auto& child : subdirs) {
    struct stat st;
    if (::lstat(child.c_str(), &st) != 0) continue;
    // A subvolume shows as its own device number on btrfs; its root inode is 256.
    bool subvol = IsSubvol(child) == 1;
    // A failure below one child is remembered, but its siblings are still walked.
    if (!Walk(child, subvol ? st.st_dev : dev, depth + 1, out)) ok = false;
    // Adding the child after its own subtree gives the deletion order: a/nested comes before a.
    if (subvol) out->push_back(child);
  }
  return ok;
}

}  // namespace

int IsSubvol(const std::string& path) {
#ifdef TALVENOR_HAVE_BTRFSVOL
  int rc = ULVOBtrfsIsSubVol(path.c_str());
  return rc > 0 ? 1 : (rc == 0 ? 0 : -1);
#endif
  enum btrfs_util_error err = btrfs_util_is_subvolume(path.c_str());
  if (err == BTRFS_UTIL_OK) return 1;
  // These two errors are clear answers of "no"; any other, such as a missing path, means the
  // question could not be answered.
  if (err == BTRFS_UTIL_ERROR_NOT_BTRFS || err == BTRFS_UTIL_ERROR_NOT_SUBVOLUME) return 0;
  return -1;
}

int IsBtrfsFileSystem(const std::string& path) {
#ifdef TALVENOR_HAVE_BTRFSVOL
  char volume[kULVOVolumePathMax];
  if (VolumePathParseEx(path.c_str(), volume, sizeof(volume)) < 0) return -1;
  int type = ULVOGetFSType(volume, 0);
  if (type < 0) return -1;
  return type == ULVO_FSTYPE_BTRFS ? 1 : 0;
#endif
  struct statfs sfs;
  // A path that does not exist yet is judged by the nearest folder above it.
  std::string existing = ExistingAncestor(path);
  if (::statfs(existing.c_str(), &sfs) != 0) return -1;
  return sfs.f_type == BTRFS_SUPER_MAGIC ? 1 : 0;
}

std::string BtrfsToolPath() {
#ifdef TALVENOR_HAVE_BTRFSVOL
  return talvenor::btrfs::BtrfsToolPath();
#endif
  static const char* kCandidates[] = {"/sbin/btrfs", "/usr/sbin/btrfs", "/usr/bin/btrfs",
                                      "/bin/btrfs"};
  for (const char* c : kCandidates)
    if (::access(c, X_OK) == 0) return c;
  // With no executable candidate a path is still returned, and the failure surfaces when
  // RunBtrfsTool tries to start it.
  return "/sbin/btrfs";
}

int RunBtrfsTool(const std::vector<std::string>& args) {
  std::string tool = BtrfsToolPath();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("btrfs"));
  // The pointers refer to the strings in `args`, which outlive the spawn call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    // posix_spawn returns its error number instead of setting errno, so it is copied for the
    // caller.
    errno = rc;
    return -1;
  }
  int status = 0;
  // A signal may interrupt the wait; giving up then would leave the child unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A tool ended by a signal has no exit status and counts as not run.
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int DeleteSubvolDirect(const std::string& path) {
#ifdef TALVENOR_HAVE_BTRFSVOL
  return ULVOBtrfsDeleteSubvolFaultTolerant(path.c_str()) < 0 ? -1 : 0;
#endif
  // Flag 0 means no recursion: a subvolume that still holds another is not deleted, which is why
  // ListSubvols puts the deepest first.
  return btrfs_util_delete_subvolume(path.c_str(), 0) == BTRFS_UTIL_OK ? 0 : -1;
}

bool ListSubvols(const std::string& dir, std::vector<std::string>* out) {
  out->clear();
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
#ifdef TALVENOR_HAVE_BTRFSVOL
  ULVOMountVolInfo info;
  memset(&info, 0, sizeof(info));
  if (ULVOMountVolInfoGet(dir.c_str(), &info) < 0) return false;
  return ULVOBtrfsListSubvol(info.mount_point, dir.c_str(), out) >= 0;
#endif
  // When the walk fails, `out` can hold part of the list, so callers must check the result before
  // using it.
  return Walk(dir, st.st_dev, 0, out);
}

bool StartSizeEstimate(const std::vector<std::string>& snapshots,
                       const std::vector<std::string>& clone_sources, const std::string& parent,
                       FILE** stream) {
#ifdef TALVENOR_HAVE_BTRFSVOL
  unsigned long long size = 0;
  return ULVOShareSnapCalculateTotalSize(
             &snapshots, clone_sources.empty() ? nullptr : &clone_sources,
             parent.empty() ? nullptr : parent.c_str(), &size, stream) >= 0;
#else
  (void)snapshots;
  (void)clone_sources;
  (void)parent;
  (void)stream;
  // `stream` is left untouched here, so callers must not read it after false.
  errno = ENOSYS;
  return false;
#endif
}

int CloseSizeEstimate(FILE* stream) {
  if (stream == nullptr) return -1;
  return ::fclose(stream) == 0 ? 0 : -1;
}

}  // namespace volume_ops
}  // namespace UlvoBtrfsReplicaCore
