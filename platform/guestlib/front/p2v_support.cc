/*
 * Looks up a user's ids in the host root's passwd file and turns a user-named NAS path into a real
 * path inside a shared folder. The path passes through ever narrower checks: its spelling, the
 * user's right to the folder, the volume that really holds the share, and last the file itself.
 * The right is checked before ScopedRootIds is taken, so a refused user causes no file access with
 * those ids here. Existing files and missing ones part ways only at the end.
 */
#include "guestlib/front/p2v_support.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include "guestlib/front/shares.h"
#include "talvenor/hostroot.h"
#include "talvenor/privileges.h"

int ULVOUserGetUGID(const char* user, uid_t* uid, gid_t* gid) {
  if (user == nullptr || *user == '\0' || uid == nullptr || gid == nullptr) return -1;
  const std::string name(user);
  // A colon would let a name such as "adv:x" match the start of the line "adv:x:1030:...".
  if (name.find(':') != std::string::npos || name.find('\n') != std::string::npos) return -1;
  std::ifstream in(talvenor::RootPath("/etc/passwd"));
  if (!in) return -1;
  for (std::string line; std::getline(in, line);) {
    // The colon is part of the comparison, so "ad" does not match the line of "adv".
    if (line.compare(0, name.size() + 1, name + ":") != 0) continue;
    std::vector<std::string> f;
    size_t start = 0;
    while (f.size() < 4) {
      size_t end = line.find(':', start);
      f.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    // Nine digits at most keep the value at or below 999999999, so stoul cannot throw and the cast
    // loses nothing. A malformed line of the user ends the search, with both outputs untouched.
    if (f.size() < 4 || f[2].empty() || f[3].empty() ||
        f[2].find_first_not_of("0123456789") != std::string::npos ||
        f[3].find_first_not_of("0123456789") != std::string::npos || f[2].size() > 9 ||
        f[3].size() > 9)
      return -1;
    *uid = static_cast<uid_t>(std::stoul(f[2]));
    *gid = static_cast<gid_t>(std::stoul(f[3]));
    return 0;
  }
  return -1;
}

namespace UlvoTalvenor {

namespace {
// The segments of "/a/b/c"; false for an empty, "." or ".." segment.
bool Split(const std::string& path, std::vector<std::string>& out) {
  out.clear();
  if (path.size() < 2 || path[0] != '/' || path.size() > 4096 ||
      path.find('\0') != std::string::npos)
    return false;
  size_t start = 1;
  // The `<=` lets a trailing slash yield one more, empty segment, so "/a/" is refused like
  // "/a//b".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string seg = path.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    out.push_back(seg);
    start = end + 1;
  }
  return true;
}

bool IsVolumeName(const std::string& s) {
  // "volume" with one or two digits: "volume1" and "volume12" pass, "volume" and "volume123" do
  // not.
  return s.size() > 6 && s.size() <= 8 && s.compare(0, 6, "volume") == 0 &&
         s.find_first_not_of("0123456789", 6) == std::string::npos;
}

std::string Real(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}
}  // namespace

int P2VUserFileResolve(const std::string& user, bool is_admin, const std::string& nas_path,
                       bool write, bool dir, std::string& real) {
  real.clear();
  std::vector<std::string> segs;
  // A file lies below the shared folder; a folder may be the shared folder.
  if (!Split(nas_path, segs) || segs.size() < (dir ? 2u : 3u) || !IsVolumeName(segs[0]) ||
      segs[1][0] == '@')
    return kUserFileRefused;
  std::string share = "/" + segs[1];
  std::string rest;
  for (size_t i = 2; i < segs.size(); ++i) rest += "/" + segs[i];
  if (!ShareFolderAllowed(user, is_admin, share + rest, write)) return kUserFileRefused;

  talvenor::ScopedRootIds root;
  // The shared folder must be the one of this volume (the first volume
  // holding a folder of that name is the shared one).
  std::string folder;
  if (GetVolumePathOfShareFolder(share, folder) != 0) return kUserFileRefused;
  const std::string here = talvenor::RootPath("/" + segs[0]) + share;
  struct stat st;
  // Another volume may have a folder of the same name. Its real path then differs from `folder`,
  // and the request is refused.
  if (lstat(here.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || Real(here) != folder)
    return kUserFileRefused;
  std::string found;
  int rc = GetVolumePathOfShareFolder(share + rest, found);
  if (rc == 0) {
    // The resolved path must be spelled exactly as folder + rest, so a name that leads elsewhere
    // is refused even if its target is a regular file.
    if (lstat(found.c_str(), &st) != 0 || (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) ||
        found != folder + rest)
      return kUserFileRefused;
    real = found;
    return 0;
  }
  // Missing: every folder on the way exists (no link) and the last name
  // does not.
  std::string walk = folder;
  for (size_t i = 2; i < segs.size(); ++i) {
    walk += "/" + segs[i];
    const bool last = i + 1 == segs.size();
    // With only "missing.raw" absent below the share, the answer is kUserFileMissing. With "no"
    // absent in "no/missing.raw", the failing name is not the last, so it is kUserFileRefused.
    if (lstat(walk.c_str(), &st) != 0)
      return last && errno == ENOENT ? kUserFileMissing : kUserFileRefused;
    if (!S_ISDIR(st.st_mode)) return kUserFileRefused;
  }
  return kUserFileRefused;
}

}  // namespace UlvoTalvenor
