/*
 * Reports the numbered volume folders under the host root, with the size and file system of each.
 * The four public functions only choose between two views and pass on to List or Get. Both of
 * these refuse callers who are not administrators, check the parameters, and have Describe match a
 * folder against a freshly read mount table. List leaves out a folder that Describe rejects, while
 * Get answers it with an error.
 */
#include "nxo_storage.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "talvenor/hostroot.h"

namespace NxoStorage {
namespace {

constexpr int kErrBadParam = 120;
constexpr int kErrRead = 117;
constexpr int kErrPermission = 105;

// The number N of "/volumeN", or -1.
long VolumeNumber(const std::string& path) {
  const std::string prefix = "/volume";
  if (path.compare(0, prefix.size(), prefix) != 0) return -1;
  const std::string n = path.substr(prefix.size());
  // Accepting digits alone rules out further path parts: "/volume12" gives 12, while "/volume",
  // "/volume1/x" and "/volume1/.." give -1. Six digits at most also keeps strtol within the range
  // of long.
  if (n.empty() || n.size() > 6 || n.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::strtol(n.c_str(), nullptr, 10);
}

bool IsVolumePath(const std::string& path) { return VolumeNumber(path) >= 0; }

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs three characters after the backslash. "/a\040b" becomes "/a b"; a sequence that is not
    // three octal digits is copied unchanged.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string oct = s.substr(i + 1, 3);
      if (oct.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::strtol(oct.c_str(), nullptr, 8));
        // Together with the loop's own increment this steps over all four characters of the
        // escape.
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

struct Mount {
  std::string point;
  std::string fs_type;
  // Taken from the options of the mount itself, not from the super block options at the end of the
  // line.
  bool readonly = false;
};

// The mount table in mount order (a later entry may cover an earlier one).
std::vector<Mount> Mounts() {
  std::vector<Mount> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // id parent major:minor root mount-point options [optional...] - fstype ...
    std::istringstream f(line);
    std::string id, parent, dev, root, point, options, tok, fstype;
    if (!(f >> id >> parent >> dev >> root >> point >> options)) continue;
    // The number of optional fields varies and may be zero, so tokens are dropped up to the lone
    // dash. A line without a dash fails the next read and is skipped.
    while (f >> tok && tok != "-") {
    }
    if (!(f >> fstype)) continue;
    // Matches "ro" only as the first whole option: "ro,noatime" is read-only, "rw,relatime" is
    // not.
    out.push_back({Unescape(point), fstype, options == "ro" || options.rfind("ro,", 0) == 0});
  }
  return out;
}

// The topmost mount whose point is `real` itself (`exact`) or holds it.
const Mount* Holding(const std::vector<Mount>& mounts, const std::string& real, bool exact) {
  // The result points into `mounts`, so that vector must outlive its use.
  const Mount* best = nullptr;
  for (const auto& m : mounts) {
    bool match = m.point == real;
    if (!exact && !match) {
      // The slash test keeps "/volume1" from holding "/volume10". The root is matched separately
      // because its point already ends in the slash that the test looks for after it.
      match = m.point == "/" ||
              (real.compare(0, m.point.size(), m.point) == 0 && real.size() > m.point.size() &&
               real[m.point.size()] == '/');
    }
    // A deeper point is nearer; on the same point a later mount is on top.
    if (match && (!best || m.point.size() >= best->point.size())) best = &m;
  }
  return best;
}

// The volume object; false when the folder is missing, not a folder, or
// (`mounted_only`) not a mount point.
bool Describe(const std::string& path, const std::vector<Mount>& mounts, bool mounted_only,
              Json::Value& out) {
  const std::string folder = talvenor::RootPath(path);
  struct stat st;
  // lstat does not follow links, so a symbolic link named like a volume is refused even when it
  // leads to a folder.
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  char buf[PATH_MAX];
  // The mount table lists resolved paths, so symbolic links in the host root's own path must be
  // resolved before comparing.
  if (!realpath(folder.c_str(), buf)) return false;
  const Mount* m = Holding(mounts, buf, mounted_only);
  if (!m) return false;
  struct statvfs vfs;
  if (statvfs(folder.c_str(), &vfs) != 0) return false;
  out = Json::Value(Json::objectValue);
  out["volume_path"] = path;
  out["display_name"] = path.substr(1);
  out["status"] = "normal";
  out["fs_type"] = m->fs_type;
  out["readonly"] = m->readonly;
  // Block counts are in units of f_frsize, so 1000 blocks of 4096 give "4096000". The cast makes
  // the product 64 bits wide, and text keeps it exact for JSON readers that hold numbers as
  // doubles.
  out["size_total_byte"] = std::to_string(static_cast<unsigned long long>(vfs.f_blocks) * vfs.f_frsize);
  out["size_free_byte"] = std::to_string(static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize);
  return true;
}

void List(ULVO::APIRequest* request, ULVO::APIResponse* response, bool mounted_only) {
  if (!request->IsAdmin()) {
    response->SetError(kErrPermission, Json::Value());
    return;
  }
  auto offset = request->GetAndCheckInt("offset", ULVO::PARAM_OPTIONAL);
  auto limit = request->GetAndCheckInt("limit", ULVO::PARAM_OPTIONAL);
  if (offset.IsInvalid() || limit.IsInvalid() || offset.Get(0) < 0) {
    response->SetError(kErrBadParam, Json::Value());
    return;
  }
  // Keyed by number because readdir gives no useful order and sorting by name would put volume10
  // before volume2.
  std::map<long, std::string> paths;
  if (DIR* d = opendir(talvenor::RootPath("/").c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string p = std::string("/") + e->d_name;
      if (long n = VolumeNumber(p); n >= 0) paths.emplace(n, p);
    }
    closedir(d);
  }
  const std::vector<Mount> mounts = Mounts();
  Json::Value volumes(Json::arrayValue);
  long skip = offset.Get(0);
  const long max = limit.Get(-1);
  for (const auto& [n, p] : paths) {
    Json::Value v;
    // Described before the offset is applied, so folders that cannot be shown do not use up any of
    // it.
    if (!Describe(p, mounts, mounted_only, v)) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    // With volumes 1, 2 and 3, offset 1 and limit 1, volume 1 is skipped, volume 2 is added and
    // the loop stops at 3. A negative limit never stops it.
    if (max >= 0 && static_cast<long>(volumes.size()) >= max) break;
    volumes.append(v);
  }
  Json::Value data(Json::objectValue);
  data["total"] = volumes.size();
  data["volumes"] = volumes;
  response->SetSuccess(data);
}

void Get(ULVO::APIRequest* request, ULVO::APIResponse* response, bool mounted_only) {
  if (!request->IsAdmin()) {
    response->SetError(kErrPermission, Json::Value());
    return;
  }
  auto path = request->GetAndCheckString("volume_path", ULVO::PARAM_REQUIRED, IsVolumePath);
  if (path.IsInvalid()) {
    response->SetError(kErrBadParam, "volume_path");
    return;
  }
  Json::Value v;
  // The temporary mount table lives until this call returns, which is long enough because Describe
  // copies what it needs into v. In the mounted view, a folder that exists but is not a mount
  // point also ends here.
  if (!Describe(path.Get(), Mounts(), mounted_only, v)) {
    response->SetError(kErrRead, Json::Value());
    return;
  }
  Json::Value data(Json::objectValue);
  data["volume"] = v;
  response->SetSuccess(data);
}

}  // namespace

void VolumeList(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  // False accepts a plain folder too, described by the nearest mount above it.
  List(request, response, false);
}
void VolumeGet(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  Get(request, response, false);
}
void MountedVolumeList(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  // True demands a mount at the folder itself, so a volume whose file system is not mounted drops
  // out instead of showing the size of the one beneath.
  List(request, response, true);
}
void MountedVolumeGet(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  Get(request, response, true);
}

}  // namespace NxoStorage
