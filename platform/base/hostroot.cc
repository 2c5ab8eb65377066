/*
 * Places absolute paths under a configurable root prefix and does path checks on text and on
 * descriptors. The prefix is one process-wide string, read from the environment on first use and
 * replaceable later. It is kept without trailing slashes, so an absolute path can be appended
 * directly. Normalizing and comparing paths never touch the file system, so links are not resolved
 * there.
 */
#include "talvenor/hostroot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace talvenor {
namespace {

std::string& RootStorage() {
  static std::string root = [] {
    const char* env = std::getenv("TALVENOR_ROOT");
    std::string r = env ? env : "";
    while (!r.empty() && r.back() == '/') r.pop_back();
    return r;
  }();
  return root;
}

}  // namespace

const std::string& HostRoot() { return RootStorage(); }

void SetHostRoot(const std::string& root) {
  std::string r = root;
  while (!r.empty() && r.back() == '/') r.pop_back();
  RootStorage() = r;
}

std::string RootPath(const std::string& abs_path) {
  if (abs_path.empty() || abs_path[0] != '/') return abs_path;
  const std::string& root = HostRoot();
  if (root.empty()) return abs_path;
  // Already resolved (a caller passing a path it got from RootPath).
  if (abs_path.compare(0, root.size(), root) == 0 &&
      (abs_path.size() == root.size() || abs_path[root.size()] == '/'))
    return abs_path;
  return root + abs_path;
}

std::string NormalizePath(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // At the top there is nothing to drop, so "/../x" gives "/x".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

bool PathWithin(const std::string& root, const std::string& path) {
  std::string r = NormalizePath(root);
  std::string p = NormalizePath(path);
  if (r == "/") return true;
  // The slash test keeps "/a/bc" from counting as inside "/a/b".
  return p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/');
}

int OpenOwnSubdir(int parent, const char* name) {
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  // Tested on the open descriptor, so a folder that already existed must also belong to uid 0 and
  // lack group and other write bits: 0775 & 022 leaves 020 and is refused.
  if (::fstat(fd, &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace talvenor
