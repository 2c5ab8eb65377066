/*
 * Resolves paths into shared folders, decides whether a user may read them, and opens, measures or
 * copies the files behind them. A single strict parser splits each path; its leading segments name
 * the folder that grants apply to, and the rest is opened beneath that folder. Administrators'
 * files are opened with root's ids, other users' through OpenBeneathAsAccount, starting from a
 * descriptor of the folder. Where the type or size of an opened file matters, it is read from the
 * descriptor, so the file checked is the file used.
 */
#include "guestlib/front/shares.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "guestlib/front/front_guest.h"
#include "guestlib/instance/account_open.h"
#include "guestlib/instance/share_file.h"
#include "qxc/storage/disk_files.h"
#include "talvenor/beneath.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/privileges.h"
#include "talvenor/random.h"

namespace UlvoTalvenor {
namespace {

namespace fs = std::filesystem;

// The segments of "/a/b/c"; false for an empty, "." or ".." segment.
bool Segments(const std::string& path, std::vector<std::string>& out) {
  out.clear();
  if (path.size() < 2 || path[0] != '/' || path.size() > 4096) return false;
  size_t start = 1;
  // The bound includes the length so that a trailing slash is seen: for "/a/" the last round
  // starts at 3 and finds an empty segment, which is refused.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string seg = path.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    out.push_back(seg);
    start = end + 1;
  }
  // Only the first segment is tested for '@'. In a volume path the folder is the second segment,
  // so functions taking volume paths test that one themselves.
  return !out.empty() && out[0][0] != '@';
}

// <root>/volumeN/<name> of the first volume holding the folder ("" none).
std::string FolderPath(const std::string& name) { return UlvoQXC::ShareFolderPath(name); }

}  // namespace

int GetVolumePathOfShareFolder(const std::string& nas_path, std::string& volume_path) {
  std::vector<std::string> segs;
  if (!Segments(nas_path, segs)) return -1;
  std::string path = FolderPath(segs[0]);
  if (path.empty()) return -1;
  // Every component below the folder must exist and be no link.
  for (size_t i = 1; i < segs.size(); ++i) {
    path += "/" + segs[i];
    struct stat st;
    // lstat does not follow links, so a link is refused even when its target lies inside the same
    // folder.
    if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return -2;
  }
  char real[PATH_MAX];
  char folder_real[PATH_MAX];
  // Both paths are resolved before they are compared, since the way to the volume may itself
  // contain links; comparing a resolved path with an unresolved one would then fail.
  if (realpath(path.c_str(), real) == nullptr ||
      realpath(FolderPath(segs[0]).c_str(), folder_real) == nullptr)
    return -2;
  if (!talvenor::PathWithin(folder_real, real)) return -2;
  volume_path = real;
  return 0;
}

bool ShareFolderAllowed(const std::string& user, bool is_admin, const std::string& nas_path,
                        bool write) {
  std::vector<std::string> segs;
  if (!Segments(nas_path, segs)) return false;
  // Placed after the parse, so a malformed path is refused to administrators too.
  if (is_admin) return true;
  return UlvoQXC::ShareGrantHeld(user, segs[0], write);
}

bool ShareVolumeFileReadable(const std::string& user, bool is_admin,
                             const std::string& volume_path) {
  std::vector<std::string> segs;
  if (!Segments(volume_path, segs) || segs.size() < 3) return false;
  const std::string& vol = segs[0];
  // At least one digit must follow the word and nothing else may: "volume1" passes, "volume" is
  // too short and "volume1a" fails the digit scan.
  if (vol.size() <= 6 || vol.compare(0, 6, "volume") != 0 ||
      vol.find_first_not_of("0123456789", 6) != std::string::npos || segs[1][0] == '@')
    return false;
  if (is_admin) return true;
  return UlvoQXC::ShareVolumePathGranted(user, volume_path);
}

long long ShareVolumeFileSize(const std::string& volume_path) {
  std::vector<std::string> segs;
  if (!Segments(volume_path, segs) || segs.size() < 3 || segs[1][0] == '@') return -EINVAL;
  std::string rest = segs[2];
  for (size_t i = 3; i < segs.size(); ++i) rest += "/" + segs[i];
  // Root's ids are held until the function returns, so the file's own permissions do not limit
  // this call; the caller must have checked the user's right.
  talvenor::ScopedRootIds root;
  // O_NONBLOCK keeps the open from waiting for a writer if the path names a FIFO, which the type
  // check then refuses.
  const int fd = talvenor::OpenBeneathPath(
      talvenor::RootPath("/" + segs[0]) + "/" + segs[1], rest, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return fd;
  struct stat st;
  const long long size =
      fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : -EINVAL;
  close(fd);
  return size;
}

int ShareFileStage(const std::string& user, bool is_admin, const std::string& nas_path,
                   std::string* staged) {
  staged->clear();
  std::vector<std::string> segs;
  if (!Segments(nas_path, segs) || segs.size() < 2) return -EINVAL;
  // The folder's grant at the moment the file opens, then her ids.
  if (!is_admin && !UlvoQXC::ShareGrantHeld(user, segs[0], false)) return -EPERM;
  std::string rest = segs[1];
  for (size_t i = 2; i < segs.size(); ++i) rest += "/" + segs[i];
  // Taken after the grant check and needed for the rest of the function, which also creates the
  // staging folder and the copy.
  talvenor::ScopedRootIds root;
  const std::string folder = FolderPath(segs[0]);
  if (folder.empty()) return -ENOENT;
  int in;
  if (is_admin) {
    in = talvenor::OpenBeneathPath(folder, rest, O_RDONLY | O_NONBLOCK);
  } else {
    // O_PATH gives a handle that only serves as a starting point, and O_NOFOLLOW refuses a folder
    // that is itself a link.
    const int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return -errno;
    in = UlvoQXC::OpenBeneathAsAccount(user, dir, rest, O_RDONLY | O_NONBLOCK);
    close(dir);
  }
  if (in < 0) return in;
  struct stat st;
  int rc = fstat(in, &st) == 0 && S_ISREG(st.st_mode) ? 0 : -EINVAL;
  // Beside the file, on its volume, so btrfs clones rather than copies.
  const std::string dir = fs::path(folder).parent_path().string() + "/@talvenor/staging";
  // Eight random bytes make 16 hex digits; another length is treated as a failure below, so a
  // short name is not used.
  const std::string hex = talvenor::RandomHex(8);
  std::error_code ec;
  if (rc == 0) fs::create_directories(dir, ec);
  // An existing staging folder is no error for create_directories. The lstat comes before the
  // chmod because chmod follows links and would change the mode of a link's target.
  if (rc == 0 && (ec || hex.size() != 16 || lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
                  chmod(dir.c_str(), 0700) != 0))
    rc = -EIO;
  const std::string to = dir + "/" + hex;
  if (rc == 0) rc = UlvoQXC::DiskFileCopyFd(in, to);
  close(in);
  // Set only after a complete copy; on failure the caller finds the string empty.
  if (rc == 0) *staged = to;
  return rc;
}

// The caller owns the returned descriptor and must close it. Neither the share's grant nor the
// file type is checked here, so a folder can be returned as well.
int ShareVolumeFileOpenAs(const std::string& user, bool is_admin,
                          const std::string& volume_path) {
  std::vector<std::string> segs;
  if (!Segments(volume_path, segs) || segs.size() < 3 || segs[1][0] == '@') return -EINVAL;
  std::string rest = segs[2];
  for (size_t i = 3; i < segs.size(); ++i) rest += "/" + segs[i];
  const std::string folder = talvenor::RootPath("/" + segs[0]) + "/" + segs[1];
  talvenor::ScopedRootIds root;
  if (is_admin) return talvenor::OpenBeneathPath(folder, rest, O_RDONLY | O_NONBLOCK);
  const int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return -errno;
  const int fd = UlvoQXC::OpenBeneathAsAccount(user, dir, rest, O_RDONLY | O_NONBLOCK);
  close(dir);
  return fd;
}

int IsoImagesAllowed(const std::string& user, bool is_admin, const Json::Value& isos,
                     std::string* refused) {
  if (!isos.isArray()) return 0;
  for (const auto& e : isos) {
    // The prefix test is loose on purpose of coverage: "/volumes/a/b" also enters the check and is
    // refused there, because "volumes" has no number.
    if (!e.isString() || e.asString().rfind("/volume", 0) != 0) continue;
    // The share's grant, then (administrators read all) the file itself,
    // opened with the user's own rights: a folder of another account
    // inside the share stays closed.
    bool ok = ShareVolumeFileReadable(user, is_admin, e.asString());
    if (ok && !is_admin) {
      const int fd = ShareVolumeFileOpenAs(user, is_admin, e.asString());
      struct stat st;
      // A folder can be opened for reading too, so the type is checked on the descriptor.
      ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
      if (fd >= 0) close(fd);
    }
    if (!ok) {
      if (refused) *refused = e.asString();
      // Stops at the first refused entry, so later ones are not examined.
      return 409;
    }
  }
  return 0;
}

}  // namespace UlvoTalvenor

namespace UlvoQXC {

// The text form is tested before the file system is touched. Every failure to resolve the path,
// including a link on the way, gives false.
bool GuestImageIsShareFile(const std::string& text) {
  if (!GuestImageIsDsPath(text)) return false;
  std::string real;
  if (UlvoTalvenor::GetVolumePathOfShareFolder(text, real) != 0) return false;
  struct stat st;
  return stat(real.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace UlvoQXC
