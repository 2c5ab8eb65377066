#include "guestlib/front/ova_staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "guestlib/records/guest.h"
#include "guestlib/front/ova.h"
#include "guestlib/front/ova_tar.h"
#include "guestlib/front/shares.h"
#include "talvenor/beneath.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace {

std::string StageDir() { return talvenor::RootPath("/var/lib/talvenor/qxc/ova_stage"); }

// Only the ids the upload-id store hands out name a record file.
bool SafeId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

std::string StageFile(const std::string& id) { return StageDir() + "/" + id + ".json"; }

void ForgetStage(const std::string& id) {
  if (!SafeId(id)) return;
  talvenor::ScopedRootIds root;
  ::unlink(StageFile(id).c_str());
}

// Removes the request folder of the framework's upload folder that held
// `path` once it is empty.
void DropEmptyUploadFolder(const std::string& path) {
  const std::string uploads = talvenor::RootPath("/var/run/talvenor/upload") + "/";
  std::string dir = path.substr(0, path.rfind('/'));
  if (dir.size() > uploads.size() && dir.compare(0, uploads.size(), uploads) == 0 &&
      dir.find('/', uploads.size()) == std::string::npos)
    ::rmdir(dir.c_str());
}

// Copies the open file `in` into a new hidden file of the open folder `dir`
// (O_EXCL): 0 with its name, negative (nothing left) on failure.
int CopyToHidden(int in, int dir, std::string& hidden) {
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[64];
    snprintf(name, sizeof(name), ".ova_place_%08x%08x", rd(), rd());
    std::string path = name;
    int out = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
      if (errno == EEXIST) continue;
      return -errno;
    }
    char buf[1 << 16];
    int rc = 0;
    if (::lseek(in, 0, SEEK_SET) != 0) rc = -errno;
    while (rc == 0) {
      ssize_t n = ::read(in, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) rc = -errno;
      if (n <= 0) break;
      for (ssize_t done = 0; done < n && rc == 0;) {
        ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) rc = w < 0 ? -errno : -EIO;
        else done += w;
      }
    }
    if (rc == 0 && ::fsync(out) != 0) rc = -errno;
    if (::close(out) != 0 && rc == 0) rc = -errno;
    if (rc != 0) {
      ::unlinkat(dir, name, 0);
      return rc;
    }
    hidden = path;
    return 0;
  }
  return -EEXIST;
}

}  // namespace

namespace Utils {

int RemovePathFromTaskId(const std::string& task_id) {
  std::string path;
  if (UploadTaskGetPathByTaskId(task_id, path) < 0) return -ENOENT;
  {
    talvenor::ScopedRootIds root;
    struct stat st;
    // A link is removed itself; a missing file counts as removed.
    if (::lstat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0) return -errno;
    DropEmptyUploadFolder(path);
  }
  int rc = UploadTaskIdDestroy(task_id);
  ForgetStage(task_id);
  return rc < 0 ? rc : 0;
}

}  // namespace Utils

namespace Ova {

int StageRegister(const std::string& path, const std::string& kind, const std::string& owner,
                  std::string& task_id, bool private_copy) {
  std::string id;
  int rc = Utils::UploadFileTaskIdGenerater(path, id);
  if (rc < 0) return rc;
  if (!SafeId(id)) {
    Utils::UploadTaskIdDestroy(id);
    return -EINVAL;
  }
  Json::Value rec(Json::objectValue);
  rec["kind"] = kind;
  rec["owner"] = owner;
  if (private_copy) rec["copy"] = true;
  bool ok = false;
  {
    talvenor::ScopedRootIds root;
    std::error_code ec;
    std::filesystem::create_directories(StageDir(), ec);
    ok = talvenor::JsonToFile(rec, StageFile(id), 0600);
  }
  if (!ok) {
    Utils::UploadTaskIdDestroy(id);
    return -EIO;
  }
  task_id = id;
  return 0;
}

int StageLookup(const std::string& task_id, const std::string& kind, const std::string& owner,
                std::string& path) {
  std::string found;
  if (!SafeId(task_id) || Utils::UploadTaskGetPathByTaskId(task_id, found) < 0) return -1;
  Json::Value rec;
  bool read = false;
  {
    talvenor::ScopedRootIds root;
    read = talvenor::JsonFromFile(StageFile(task_id), &rec);
  }
  // An id that no staging recorded (another use of the upload-id store) is
  // not an OVA of this user either.
  if (!read || !rec.isObject() || rec["kind"].asString() != kind ||
      rec["owner"].asString() != owner)
    return -2;
  path = found;
  return 0;
}

int StageRelease(const std::string& task_id, bool remove_file) {
  // A private copy of a shared-folder file goes with its id, whatever its
  // kind; the shared folder's own file was never registered.
  if (!remove_file && SafeId(task_id)) {
    Json::Value rec;
    talvenor::ScopedRootIds root;
    remove_file = talvenor::JsonFromFile(StageFile(task_id), &rec) && rec.isObject() &&
                  rec["copy"].isBool() && rec["copy"].asBool();
  }
  if (remove_file) return Utils::RemovePathFromTaskId(task_id);
  int rc = Utils::UploadTaskIdDestroy(task_id);
  ForgetStage(task_id);
  return rc < 0 ? rc : 0;
}

int ExtractDescriptors(const std::string& ova, const std::string& dir) {
  const int archive = OpenUserImage(ova);
  if (archive < 0) return -1;
  int dfd;
  {
    talvenor::ScopedRootIds root;
    dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (dfd < 0) {
    ::close(archive);
    return -1;
  }
  static const char kWork[] = ".tar";
  // Tar drops a leading "/" and refuses members with ".."; with the
  // converter's ids it can write nowhere but its work folder anyway.
  std::string out;
  int work = -1;
  int rc = OvaTar::Extract(archive, dfd, kWork,
                           {"-x", "--no-same-owner", "--no-same-permissions", "--wildcards",
                            "--no-anchored", "*.ovf"},
                           ConverterLimitsFor(false), &out, &work);
  if (rc != 0)
    talvenor::Log(LOG_ERR, "ova_staging.cc:%d tar of an OVA archive failed (%d): %s", __LINE__,
                  rc, talvenor::LogText(out.substr(0, 512)).c_str());
  if (work >= 0) {
    // Every top-level "*.ovf" entry comes over (a link or other entry
    // stays one, counted and never read); regular files become root's.
    std::vector<std::string> names;
    {
      talvenor::ScopedRootIds root;
      int list = ::openat(work, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (DIR* d = list >= 0 ? ::fdopendir(list) : nullptr) {
        while (struct dirent* e = ::readdir(d)) {
          const std::string n = e->d_name;
          if (n.size() > 4 && n.compare(n.size() - 4, 4, ".ovf") == 0) names.push_back(n);
        }
        ::closedir(d);
      } else if (list >= 0) {
        ::close(list);
      }
    }
    if (rc == 0)
      for (const auto& n : names) {
        const int fd = OvaTar::Take(work, n, dfd);
        if (fd >= 0) ::close(fd);
      }
    ::close(work);
  }
  OvaTar::RemoveWorkFolder(dfd, kWork);
  ::close(dfd);
  ::close(archive);
  return rc;
}

bool DescriptorEntries(const std::string& dir, std::vector<DirEntry>& entries) {
  entries.clear();
  talvenor::ScopedRootIds root;
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return false;
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return false;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".ovf") != 0) continue;
    struct stat st;
    DirEntry entry;
    entry.name = name;
    entry.regular = ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(st.st_mode) && st.st_nlink == 1;
    entries.push_back(entry);
  }
  ::closedir(d);
  return true;
}

int ResolveShareEntry(const std::string& nas_path, const std::string& user, bool is_admin,
                      bool write, bool want_dir, std::string& volume_path) {
  std::string real;
  {
    // Folders need not be readable by the request's own user to be found.
    talvenor::ScopedRootIds root;
    if (UlvoTalvenor::GetVolumePathOfShareFolder(nas_path, real) != 0) return -1;
    struct stat st;
    if (::lstat(real.c_str(), &st) != 0) return -1;
    if (want_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return -1;
  }
  {
    // The grants file is root's.
    talvenor::ScopedRootIds root;
    if (!UlvoTalvenor::ShareFolderAllowed(user, is_admin, nas_path, write)) return -2;
  }
  volume_path = real;
  return 0;
}

std::string VolumeOfPath(const std::string& real_path) {
  const std::string base = talvenor::RootPath("/volume");
  if (real_path.compare(0, base.size(), base) != 0) return "";
  size_t end = base.size();
  while (end < real_path.size() && isdigit(static_cast<unsigned char>(real_path[end]))) ++end;
  if (end == base.size() || (end < real_path.size() && real_path[end] != '/')) return "";
  std::string volume = "/volume" + real_path.substr(base.size(), end - base.size());
  return Utils::IsHostVolume(volume) ? volume : "";
}

namespace {

// The folder `folder` (a real path <root>/volumeN/<shared folder>/...)
// opened beneath its shared folder with no link on the way: the descriptor,
// or -errno.
int OpenShareFolder(const std::string& folder) {
  std::string base = talvenor::RootPath("/");
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string prefix = base == "/" ? "/" : base + "/";
  if (folder.compare(0, prefix.size(), prefix) != 0) return -EINVAL;
  const std::string rel = folder.substr(prefix.size());
  const size_t vol_end = rel.find('/');
  if (vol_end == std::string::npos) return -EINVAL;
  const size_t share_end = rel.find('/', vol_end + 1);
  const std::string share = prefix + rel.substr(0, share_end);
  if (share_end == std::string::npos || share_end + 1 == rel.size()) {
    int fd = ::open(share.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd >= 0 ? fd : -errno;
  }
  return talvenor::OpenBeneathPath(share, rel.substr(share_end + 1), O_RDONLY | O_DIRECTORY);
}

}  // namespace

int PlaceOva(const std::string& staged, const std::string& folder, const std::string& name,
             std::string& placed) {
  const std::string safe = Ovf::OvfVmNameTruncate(name);
  talvenor::ScopedRootIds root;
  int in = ::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return -errno;
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return -EINVAL;
  }
  // The folder checked for the caller, opened once beneath its shared
  // folder: a folder on the way swapped for a link since is never followed.
  const int dir = OpenShareFolder(folder);
  if (dir < 0) {
    ::close(in);
    return dir;
  }
  int source_dir = AT_FDCWD;    // where `source` is named from
  std::string source = staged;  // what is linked into place
  std::string hidden;           // a copy made for another file system
  int rc = -EEXIST;
  for (unsigned long long n = 0; rc == -EEXIST; ++n) {
    std::string target = safe + (n == 0 ? "" : " (" + std::to_string(n) + ")") + ".ova";
    // link() never replaces an existing name: a name taken meanwhile is
    // EEXIST and the next number is tried.
    if (::linkat(source_dir, source.c_str(), dir, target.c_str(), 0) == 0) {
      placed = folder + "/" + target;
      rc = 0;
      break;
    }
    if (errno == EXDEV && hidden.empty()) {
      rc = CopyToHidden(in, dir, hidden);
      if (rc != 0) break;
      source_dir = dir;
      source = hidden;
      rc = -EEXIST;
      --n;  // the same name again, now from the copy
      continue;
    }
    rc = -errno;
    if (n > 1000000) break;
  }
  ::close(in);
  if (!hidden.empty()) ::unlinkat(dir, hidden.c_str(), 0);
  ::close(dir);
  return rc;
}

}  // namespace Ova
}  // namespace UlvoQXC
