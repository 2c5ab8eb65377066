// The files of the image store on this host (guestlib/records/image_files.h).
#include "guestlib/records/image_files.h"

#include <sys/stat.h>

#include <vector>

#include "guestlib/records/host_volume.h"
#include "qxc/store/dashboard.h"
#include "qxc/storage/disk_clone.h"
#include "qxc/store/faults.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace {

using DB::DashCate;
using DB::Dashboard;
namespace _k = DB::_k;

// The name must be a single path element, since it is appended to the image's folder.
bool BareName(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
}

}  // namespace

int RepoInLocal(const std::string& repo_id) {
  int rc = 0;
  if (FaultTake("RepoInLocal", &rc)) return rc;
  // An id that is no UUID, or has no record, counts as not local. Only a failed store read is
  // negative.
  if (!Utils::isUUID(repo_id)) return 0;
  Json::Value o;
  int g = Dashboard(DashCate::Repository, repo_id).Get(o, _k::object);
  if (g == 2) return 0;
  if (g != 0) return -1;
  return o[_k::host_id].asString() == DB::DBLocalhostID() ? 1 : 0;
}

// Needs an exact 1 from RepoInLocal, so a store failure gives "" just like a foreign repository.
// The volume must also exist on this host as a real folder.
std::string GuestImageDir(const std::string& repo_id) {
  if (RepoInLocal(repo_id) != 1) return "";
  std::string vol;
  if (RepoVolumePathGetByID(repo_id, vol) != 0 || !Utils::IsHostVolume(vol)) return "";
  return talvenor::RootPath(vol) + "/@GuestImage";
}

// Tries this host's repositories in list order and returns the first that holds the image as a
// regular file; links do not count. `path` is untouched when none does.
int GuestImageGetPatchPath(const GuestImageInfo& info, std::string& path, bool /*local*/) {
  int rc = 0;
  if (FaultTake("GuestImageGetPatchPath", &rc)) return rc;
  if (!BareName(info.file_name) || !Utils::isUUID(info.id)) return -1;
  std::vector<std::string> repos;
  if (RepoListInHost(repos) != 0) return -1;
  for (const auto& r : repos) {
    std::string dir = GuestImageDir(r);
    if (dir.empty()) continue;
    std::string p = dir + "/" + info.id + "/" + info.file_name;
    talvenor::ScopedRootIds root;
    struct stat st;
    if (lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      path = p;
      return 0;
    }
  }
  return -1;
}

}  // namespace UlvoQXC
