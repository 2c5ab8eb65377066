// A user's file in a shared folder, opened as she may open it now
// (guestlib/instance/share_file.h).
#include "guestlib/instance/share_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "guestlib/instance/account_open.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace {

// The segments of "/volumeN/<share>/<rest>": false for an empty, "." or
// ".." segment, another first segment, an "@" share or no <rest>.
bool VolumeSegments(const std::string& path, std::vector<std::string>* out) {
  out->clear();
  // An embedded NUL would cut the path short at the system calls, so the name checked and the name
  // opened would differ.
  if (path.size() < 2 || path[0] != '/' || path.size() > 4096 ||
      path.find('\0') != std::string::npos)
    return false;
  // The "<=" lets a trailing slash yield one last empty segment: for "/volume1/a/" (11 characters)
  // start reaches 11, the segment is empty and the path is refused.
  for (size_t start = 1; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string seg = path.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    out->push_back(seg);
    start = end + 1;
  }
  const std::string& vol = (*out)[0];
  // A length of 7 or 8 means one or two digits: "volume1" and "volume12" pass, "volume" and
  // "volume123" do not.
  return out->size() >= 3 && vol.size() > 6 && vol.size() <= 8 &&
         vol.compare(0, 6, "volume") == 0 &&
         vol.find_first_not_of("0123456789", 6) == std::string::npos && (*out)[1][0] != '@';
}

bool Listed(const Json::Value& list, const std::string& user) {
  if (!list.isArray()) return false;
  for (const auto& v : list)
    if (v.isString() && v.asString() == user) return true;
  return false;
}

}  // namespace

// Whatever cannot be read or has the wrong shape counts as no grant. A user listed only under
// "write" may read; one listed only under "read" fails when write is asked.
bool ShareGrantHeld(const std::string& user, const std::string& share, bool write) {
  if (user.empty() || share.empty() || share[0] == '@') return false;
  Json::Value grants;
  {
    // The grants are root's.
    talvenor::ScopedRootIds root;
    if (!talvenor::JsonFromFile(talvenor::RootPath("/etc/talvenor/shares.json"), &grants) ||
        !grants.isObject())
      return false;
  }
  const Json::Value& g = grants[share];
  if (!g.isObject()) return false;
  if (Listed(g["write"], user)) return true;
  return !write && Listed(g["read"], user);
}

std::string ShareFolderPath(const std::string& share) {
  if (share.empty() || share[0] == '@' || share.find('/') != std::string::npos || share == "." ||
      share == "..")
    return "";
  talvenor::ScopedRootIds root;
  for (int n = 1; n <= 64; ++n) {
    std::string dir = talvenor::RootPath("/volume" + std::to_string(n)) + "/" + share;
    struct stat st;
    // lstat does not follow links, so a link bearing the share's name is passed over and the
    // search goes on with the next volume.
    if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
  }
  return "";
}

bool ShareVolumePathGranted(const std::string& user, const std::string& volume_path) {
  std::vector<std::string> segs;
  if (!VolumeSegments(volume_path, &segs)) return false;
  // The shared folder of that name is the one of this very volume.
  if (ShareFolderPath(segs[1]) != talvenor::RootPath("/" + segs[0]) + "/" + segs[1]) return false;
  return ShareGrantHeld(user, segs[1], false);
}

int ShareFileOpenAs(const std::string& user, const std::string& volume_path, int flags) {
  std::vector<std::string> segs;
  if (!VolumeSegments(volume_path, &segs)) return -EINVAL;
  if (user.empty() || !ShareVolumePathGranted(user, volume_path)) return -EPERM;
  // The checked segments are joined again into a relative path: "/volume1/docs/a/b.iso" leaves
  // "a/b.iso".
  std::string rest = segs[2];
  for (size_t i = 3; i < segs.size(); ++i) rest += "/" + segs[i];
  talvenor::ScopedRootIds root;
  const std::string folder = talvenor::RootPath("/" + segs[0]) + "/" + segs[1];
  // The folder is held by descriptor, so renaming it afterwards does not redirect the open beneath
  // it. O_NOFOLLOW refuses a link in place of the folder itself.
  const int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return -errno;
  const int fd = OpenBeneathAsAccount(user, dir, rest, flags);
  close(dir);
  if (fd < 0) return fd;
  // The type is asked of the open descriptor, not the path, so it is that of the very file
  // returned. Directories and devices are closed again.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -EINVAL;
  }
  return fd;
}

std::string ShareFileRefusal(const std::string& user, const std::string& volume_path, int rc) {
  if (rc == -EPERM)
    return "User [" + user + "] may not read the shared folder of [" + volume_path + "]";
  if (rc == -EACCES) return "User [" + user + "] may not open [" + volume_path + "]";
  // A result that is no negative errno has no words of its own and is reported as EIO.
  return "[" + volume_path + "] does not open (" + std::strerror(rc < 0 ? -rc : EIO) + ")";
}

}  // namespace UlvoQXC
