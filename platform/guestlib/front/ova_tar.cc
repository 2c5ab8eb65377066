/*
 * Runs GNU tar on an already open archive under the ids ConverterReader picks, and takes root ids
 * only to handle folders and entries. Extract makes the work folder and lets tar fill it, Take
 * then moves single entries into root's folder, and RemoveWorkFolder clears away the rest. The
 * caller holds the work folder's descriptor between these calls and closes it.
 */
#include "guestlib/front/ova_tar.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace OvaTar {
namespace {

bool BareName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Removes everything in the open folder `dfd` (consumed), following no
// link and crossing no mount.
void EmptyFolder(int dfd) {
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return;
  }
  std::vector<std::string> names;
  // All names are gathered before anything is removed, so deleting entries cannot disturb the
  // readdir walk.
  while (struct dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  for (const auto& n : names) {
    // On Linux unlinkat answers EISDIR for a folder, so only folders go on to be emptied and
    // removed; a link is unlinked itself.
    if (::unlinkat(dfd, n.c_str(), 0) == 0 || errno != EISDIR) continue;
    int sub = ::openat(dfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) EmptyFolder(sub);
    ::unlinkat(dfd, n.c_str(), AT_REMOVEDIR);
  }
  ::closedir(d);
}

}  // namespace

int List(int archive_fd, std::string* out) {
  ConverterReader reader;
  if (reader.Prepare(archive_fd) != 0) return -EACCES;
  return RunConverter({"/bin/tar", "-f", "/dev/fd/3", "-tv"}, {archive_fd}, reader.uid(),
                      reader.gid(), out, ConverterLimitsFor(false));
}

int Extract(int archive_fd, int parent_fd, const std::string& name,
            const std::vector<std::string>& args, const ConverterLimits& limits,
            std::string* out, int* work_fd) {
  *work_fd = -1;
  if (!BareName(name)) return -EINVAL;
  ConverterReader reader;
  if (reader.Prepare(archive_fd) != 0) return -EACCES;
  {
    talvenor::ScopedRootIds root;
    // A taken name fails with EEXIST, so tar never starts in a folder with earlier contents.
    if (::mkdirat(parent_fd, name.c_str(), 0700) != 0) return -errno;
    const int fd =
        ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    *work_fd = fd;
    // The caller already holds the descriptor if this step fails. The owner must match the ids tar
    // runs with, or the 0700 folder would refuse its writes.
    if (::fchown(fd, reader.uid(), reader.gid()) != 0 || ::fchmod(fd, 0700) != 0) return -errno;
  }
  std::vector<std::string> argv = {"/bin/tar", "-f", "/dev/fd/3"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunConverter(argv, {archive_fd}, reader.uid(), reader.gid(), out, limits, *work_fd);
}

int Take(int work_fd, const std::string& name, int dir_fd) {
  if (!BareName(name)) return -EINVAL;
  talvenor::ScopedRootIds root;
  // The entry itself is moved (a link stays a link); an existing name of
  // root's folder is never replaced.
  if (::renameat2(work_fd, name.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) != 0)
    return -errno;
  // Only a regular file is ever opened (no device, no pipe).
  struct stat lst;
  if (::fstatat(dir_fd, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(lst.st_mode))
    return -EINVAL;
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? -ENOENT : -EINVAL;
  struct stat st;
  // Checked again on the descriptor, which names the file actually opened. With a second link, the
  // change of owner and mode would also hit the file under its other name.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      ::fchown(fd, 0, 0) != 0 || ::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return -EINVAL;
  }
  return fd;
}

void RemoveWorkFolder(int parent_fd, const std::string& name) {
  if (!BareName(name)) return;
  talvenor::ScopedRootIds root;
  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) EmptyFolder(fd);
  ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace OvaTar
}  // namespace UlvoQXC
