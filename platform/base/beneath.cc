// Opening beneath a folder without links (talvenor/beneath.h).
#include "talvenor/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace talvenor {
namespace {

// The components of `rel`; false for an absolute or malformed path.
bool Components(const std::string& rel, std::vector<std::string>& out) {
  out.clear();
  if (rel.empty() || rel[0] == '/' || rel.size() > 4096 || rel.find('\0') != std::string::npos)
    return false;
  size_t start = 0;
  // With `<=` a trailing slash yields one more, empty part: "a/" gives "a", then "" at start 2,
  // and is refused.
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string part = rel.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    out.push_back(part);
    start = end + 1;
  }
  return true;
}

// The same walk without openat2: each folder opened with O_NOFOLLOW.
int Walk(int dirfd, const std::vector<std::string>& parts, int flags) {
  int at = dirfd;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved at once, since the close below may overwrite errno. The caller's dirfd is never closed
    // here.
    int err = errno;
    if (at != dirfd) close(at);
    // O_DIRECTORY with O_NOFOLLOW reports a link as ENOTDIR; ELOOP is what openat2 gives for one.
    if (next < 0) return -(err == ENOTDIR ? ELOOP : err);
    at = next;
  }
  int fd = openat(at, parts.back().c_str(), flags);
  int err = errno;
  if (at != dirfd) close(at);
  return fd >= 0 ? fd : -err;
}

}  // namespace

int OpenBeneath(int dirfd, const std::string& rel, int flags) {
  std::vector<std::string> parts;
  // Checked before either route, so both refuse the same paths and Walk always has a last part.
  // O_CREAT would need a mode, which neither route passes.
  if (dirfd < 0 || (flags & O_CREAT) != 0 || !Components(rel, parts)) return -EINVAL;
  flags |= O_CLOEXEC | O_NOFOLLOW;
  struct open_how how = {};
  how.flags = static_cast<__u64>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof(how));
  if (fd >= 0) return static_cast<int>(fd);
  // Only a kernel without openat2 falls back to the walk; another error, such as a refused link,
  // is final.
  if (errno != ENOSYS) return -errno;
  return Walk(dirfd, parts, flags);
}

int OpenBeneathPath(const std::string& root, const std::string& rel, int flags) {
  if (root.empty() || root[0] != '/') return -EINVAL;
  // O_NOFOLLOW covers only the last component of root; links in earlier ones are followed.
  int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return -errno;
  int fd = OpenBeneath(dir, rel, flags);
  close(dir);
  return fd;
}

}  // namespace talvenor
