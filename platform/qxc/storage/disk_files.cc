#include "qxc/storage/disk_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace {

namespace fs = std::filesystem;

// Makes folder `path` with mode `want` when missing and takes every bit
// outside `want` off it; the caller holds root ids. False when it is not
// a folder (a link is refused) or cannot be changed.
bool NarrowFolder(const std::string& path, mode_t want) {
  if (mkdir(path.c_str(), want) != 0 && errno != EEXIST) return false;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  // A folder with an ACL shows its mask as the group bits: narrowing to
  // 0750 keeps the mask's search, so the QEMU user's entry still counts.
  if (ok && (st.st_mode & 07777 & ~want) != 0) ok = fchmod(fd, st.st_mode & want) == 0;
  close(fd);
  return ok;
}

}  // namespace

bool RepoDiskFolderMake(const std::string& dir) {
  const fs::path repo(dir);
  const fs::path top = repo.parent_path();
  if (dir.empty() || dir[0] != '/' || top.filename() != "@talvenor") return false;
  talvenor::ScopedRootIds root;
  std::error_code ec;
  fs::create_directories(top.parent_path(), ec);
  const bool ok = !ec && NarrowFolder(top.string(), 0750) && NarrowFolder(dir, 0750) &&
                  NarrowFolder(dir + "/guests", 0700);
  if (!ok)
    talvenor::Log(LOG_ERR, "%s:%d Repository folder [%s] not made root's: %s", "disk_files.cc",
                  __LINE__, dir.c_str(), strerror(errno));
  return ok;
}

int DiskFileCreate(const std::string& path) {
  talvenor::ScopedRootIds root;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -errno;
  // The umask only takes bits away; 0600 it is.
  int rc = fchmod(fd, 0600) == 0 ? 0 : -errno;
  close(fd);
  if (rc != 0) unlink(path.c_str());
  return rc;
}

int DiskFileCopy(const std::string& from, const std::string& to) {
  talvenor::ScopedRootIds root;
  const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return -errno;
  const int rc = DiskFileCopyFd(in, to);
  close(in);
  return rc;
}

int DiskFileCopyFd(int in, const std::string& to) {
  talvenor::ScopedRootIds root;
  struct stat st;
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) return -EINVAL;
  const std::string tmp = to + ".copying";
  unlink(tmp.c_str());
  int rc = DiskFileCreate(tmp);
  const int out = rc == 0 ? open(tmp.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
  if (rc == 0 && out < 0) rc = -errno;
  char buf[1 << 16];
  off_t at = 0;
  while (rc == 0) {
    // In the kernel where it can (a reflink on btrfs), else through a
    // buffer; from the start of the file whatever `in`'s offset.
    ssize_t n = copy_file_range(in, &at, out, nullptr, 1 << 30, 0);
    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      n = pread(in, buf, sizeof(buf), at);
      if (n > 0 && write(out, buf, static_cast<size_t>(n)) != n) {
        if (errno == EINTR || errno == EXDEV || errno == EINVAL) errno = EIO;
        n = -1;
      }
      if (n > 0) at += n;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) rc = -errno;
    if (n <= 0) break;
  }
  if (rc == 0 && fsync(out) != 0) rc = -errno;
  if (out >= 0 && close(out) != 0 && rc == 0) rc = -errno;
  if (rc == 0 && rename(tmp.c_str(), to.c_str()) != 0) rc = -errno;
  if (rc != 0) unlink(tmp.c_str());
  return rc;
}

bool DiskFileNarrow(const std::string& path) {
  talvenor::ScopedRootIds root;
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok && (st.st_mode & 07177) != 0) ok = fchmod(fd, st.st_mode & 0600) == 0;
  close(fd);
  if (!ok)
    talvenor::Log(LOG_WARNING, "%s:%d Disk file [%s] not narrowed to 0600", "disk_files.cc",
                  __LINE__, path.c_str());
  return ok;
}

}  // namespace UlvoQXC
