/*
 * Manages repositories as a pair: a record in the store and a folder on a volume of this host.
 * Calls first let the fault switch answer, then turn a volume or repository id into a path through
 * VolumeDir or GuestsDir, where an empty string means there is nothing here to work on. Store
 * requests run outside the scope of ScopedRootIds, which is held around the file work. Deletion
 * takes the records first and the files after. Import goes the other way and brings files found on
 * a volume back under a repository.
 */
#include "guestlib/front/repo_store.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "guestlib/front/ova.h"
#include "guestlib/records/guest.h"
#include "guestlib/instance/guest_ops.h"
#include "guestlib/records/vdisk.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/faults.h"
#include "qxc/store/records.h"
#include "qxc/storage/disk_files.h"
#include "qxc/storage/repo_support.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/privileges.h"
#include "talvenor/random.h"

namespace UlvoQXC {
namespace {

namespace fs = std::filesystem;
using DB::DashCate;
using DB::Dashboard;
namespace _k = DB::_k;

// True when a failure is set for `name`; the caller then returns `*rc` at once. Calls ask this
// before they touch their outputs, so a forced failure leaves those as they were.
bool Fault(const char* name, int* rc) { return FaultTake(name, rc); }

// Checks the id before the store is asked, so a malformed id gives -EINVAL and an absent or
// non-object record -ENOENT.
int RepoObject(const std::string& id, Json::Value& o) {
  if (!Utils::isUUID(id)) return -EINVAL;
  if (Dashboard(DashCate::Repository, id).Get(o, _k::object) != 0 || !o.isObject()) return -ENOENT;
  return 0;
}

// <root><volume> for one of this host's volumes; "" otherwise.
std::string VolumeDir(const std::string& volume) {
  return Utils::IsHostVolume(volume) ? talvenor::RootPath(volume) : "";
}

// Removes a repository's link under its host's record.
int UnlinkFromHost(const std::string& host_id, const std::string& repo_id) {
  // A record without a host has no link to remove, which counts as success.
  if (host_id.empty()) return 0;
  return Dashboard(DashCate::Host, host_id)
                     .RmDirForce(std::string(_k::repositories) + "/" + repo_id) == 0
             ? 0
             : -1;
}

bool FolderEmpty(const std::string& dir) {
  talvenor::ScopedRootIds root;
  std::error_code ec;
  // symlink_status does not follow links, so a missing path, a plain file or a link counts as
  // empty; only a real folder is opened.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return true;
  // A default-made iterator is the end marker, so the two are equal when the folder has no first
  // entry.
  return fs::directory_iterator(dir, ec) == fs::directory_iterator();
}

// For a repository on /volume1 this gives <root>/volume1/@talvenor/<id>/guests. The result is ""
// for an unknown repository or one whose volume is not on this host, and callers must stop there.
std::string GuestsDir(const std::string& repo_id) {
  Json::Value o;
  if (RepoObject(repo_id, o) != 0) return "";
  std::string vol = VolumeDir(o[_k::location_volume].asString());
  return vol.empty() ? "" : vol + "/@talvenor/" + repo_id + "/guests";
}

int WriteGuestFile(const std::string& repo_id, const std::string& name, const Json::Value& v) {
  std::string dir = GuestsDir(repo_id);
  if (dir.empty()) return -ENOENT;
  talvenor::ScopedRootIds root;
  // The argument is the repository's own folder, one level above `guests`.
  if (!RepoDiskFolderMake(fs::path(dir).parent_path().string())) return -EIO;
  return talvenor::JsonToFile(v, dir + "/" + name, 0600) ? 0 : -EIO;
}

}  // namespace

int RepoList(std::vector<tagRepo>& repos) {
  int rc = 0;
  if (Fault("RepoList", &rc)) return rc;
  repos.clear();
  std::vector<std::string> ids;
  int l = DashCate::Repository.List(ids);
  // A result of 2 is accepted like 0, so the caller then gets whatever `ids` holds and no error.
  if (l != 0 && l != 2) return -EIO;
  for (const auto& id : ids) {
    Json::Value o;
    // A repository whose record cannot be read, for example one deleted since the listing, is left
    // out and the rest are still returned.
    if (Dashboard(DashCate::Repository, id).Get(o, _k::object) != 0 || !o.isObject()) continue;
    repos.push_back({id, o[_k::name].asString(), o[_k::host_id].asString(),
                     o[_k::location_volume].asString()});
  }
  return 0;
}

int RepoDelete(const std::string& repo_id, bool reserve) {
  int rc = 0;
  if (Fault("RepoDelete", &rc)) return rc;
  Json::Value o;
  if (RepoObject(repo_id, o) != 0) return -1;
  // Only the host that owns the repository may delete it, since the folder lies on that host's
  // volume.
  if (o[_k::host_id].asString() != DB::DBLocalhostID()) return -1;
  std::vector<std::string> guests;
  if (GuestOnRepos({repo_id}, guests, 1) != 0) return -1;
  // The separate code lets a caller tell "still in use" from the other failures, which give -1.
  if (!guests.empty()) return -2;
  std::string vol = VolumeDir(o[_k::location_volume].asString());
  // Records go before the folder: if the store refuses, the call ends here with the data still on
  // disk.
  if (Dashboard(DashCate::Repository, repo_id).RmDirForce() != 0 ||
      UnlinkFromHost(o[_k::host_id].asString(), repo_id) != 0)
    return -1;
  // An empty `vol` means the volume is not on this host. The records are gone by then, and there
  // is no folder to remove.
  if (!reserve && !vol.empty()) {
    talvenor::ScopedRootIds root;
    std::error_code ec;
    fs::remove_all(vol + "/@talvenor/" + repo_id, ec);
  }
  return 0;
}

int RepoEdit(const std::string& repo_id, const Json::Value& settings) {
  int rc = 0;
  if (Fault("RepoEdit", &rc)) return rc;
  Json::Value o;
  if (RepoObject(repo_id, o) != 0 || !settings.isObject()) return -1;
  // The merge is one level deep: a key in `settings` replaces the old value whole. With {"a":
  // {"p": 1, "q": 2}} stored, settings of {"a": {"p": 3}} leave {"a": {"p": 3}}, and "q" is lost.
  // A null value is stored as null and does not remove the key.
  for (const auto& k : settings.getMemberNames()) o[k] = settings[k];
  return Dashboard(DashCate::Repository, repo_id).Set(o, _k::object) == 0 ? 0 : -1;
}

int RepoFreePercentGet(const std::string& volume, double& percent) {
  int rc = 0;
  Json::Value out;
  // A forced answer can carry a number as well, so a chosen percentage can be reported without
  // filling a disk.
  if (FaultTake("RepoFreePercentGet", &rc, &out)) {
    if (out.isNumeric()) percent = out.asDouble();
    return rc;
  }
  std::string dir = VolumeDir(volume);
  if (dir.empty()) return -EINVAL;
  talvenor::ScopedRootIds root;
  struct statvfs v;
  // A file system that reports no blocks would make the division below meaningless, so it counts
  // as an error.
  if (statvfs(dir.c_str(), &v) != 0 || v.f_blocks == 0) return -EIO;
  // f_bavail leaves out blocks reserved for root, so those count as used. Both counts share one
  // unit and the block size cancels out: 250 of 1000 blocks give 25.0.
  percent = 100.0 * static_cast<double>(v.f_bavail) / static_cast<double>(v.f_blocks);
  return 0;
}

int RepoUpdater(const std::vector<std::string>& volumes) {
  int rc = 0;
  if (Fault("RepoUpdater", &rc)) return rc;
  std::vector<std::string> ids;
  if (RepoListInHost(ids) != 0) return -EIO;
  int failed = 0;
  for (const auto& id : ids) {
    Json::Value o;
    if (RepoObject(id, o) != 0) continue;
    const std::string volume = o[_k::location_volume].asString();
    if (std::find(volumes.begin(), volumes.end(), volume) == volumes.end()) continue;
    // Online while its volume is mounted here and its folder, when made,
    // is a folder; inaccessible when the volume is gone; crashed when
    // something else took the folder's place.
    std::string state = State::Repo::online;
    const std::string dir = VolumeDir(volume);
    if (dir.empty()) {
      state = State::Repo::inaccessible;
    } else {
      talvenor::ScopedRootIds root;
      struct stat st;
      const std::string own = dir + "/@talvenor/" + id;
      struct statvfs v;
      // The volume is tested before the folder, so a volume that cannot be queried is reported as
      // inaccessible and never as crashed.
      if (statvfs(dir.c_str(), &v) != 0)
        state = State::Repo::inaccessible;
      else if (lstat(own.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        state = State::Repo::crashed;
    }
    std::string was;
    Dashboard rec(DashCate::Repository, id);
    // An unchanged state is not written again, which saves a store write for each repository on a
    // repeated run. A state that cannot be read is written anew.
    if (rec.Get(was, _k::state) == 0 && was == state) continue;
    // One failed write does not stop the loop; the other repositories are still updated and -EIO
    // is returned at the end.
    if (rec.Set(state, _k::state) != 0) failed = -EIO;
  }
  return failed;
}

bool IsRepoEmptyInVolume(const std::string& volume) {
  std::string dir = VolumeDir(volume);
  // A volume that is not of this host holds nothing here and counts as empty.
  if (dir.empty()) return true;
  // A repository of this host on the volume holds it, guests or not.
  std::vector<std::string> ids;
  // When the store gives no answer the volume counts as in use, so a caller does not take it for
  // empty by mistake.
  if (RepoListInHost(ids) != 0) return false;
  for (const auto& id : ids) {
    Json::Value o;
    if (RepoObject(id, o) == 0 && o[_k::location_volume].asString() == volume) return false;
  }
  return FolderEmpty(dir + "/@talvenor");
}

bool IsImageEmptyInVolume(const std::string& volume) {
  std::string dir = VolumeDir(volume);
  return dir.empty() || FolderEmpty(dir + "/@GuestImage");
}

int RepoForceDeleteAll(const std::string& volume) {
  int rc = 0;
  if (Fault("RepoForceDeleteAll", &rc)) return rc;
  std::string dir = VolumeDir(volume);
  if (dir.empty()) return -EINVAL;
  std::vector<std::string> ids;
  if (RepoListInHost(ids) != 0) return -EIO;
  // All records of the volume must go before any file is touched. A failure here leaves the
  // folders whole, though repositories handled earlier in the loop have already lost their
  // records.
  for (const auto& id : ids) {
    Json::Value o;
    if (RepoObject(id, o) == 0 && o[_k::location_volume].asString() == volume &&
        (Dashboard(DashCate::Repository, id).RmDirForce() != 0 ||
         UnlinkFromHost(o[_k::host_id].asString(), id) != 0))
      return -EIO;
  }
  talvenor::ScopedRootIds root;
  std::error_code ec;
  // remove_all reports no error for a path that does not exist, so a volume without these folders
  // still succeeds.
  fs::remove_all(dir + "/@talvenor", ec);
  if (ec) return -EIO;
  fs::remove_all(dir + "/@GuestImage", ec);
  return ec ? -EIO : 0;
}

int RepoCreateNoLock(const std::string& volume, const std::string& name,
                     const Json::Value& settings, bool flag, std::string& repo_id) {
  int rc = 0;
  if (Fault("RepoCreateNoLock", &rc)) return rc;
  if (VolumeDir(volume).empty()) return -EINVAL;
  std::vector<std::string> created;
  // RepoCreate works on lists; one volume and one name ask for one repository, whose id is then
  // the first in `created`. `repo_id` is left alone when nothing was created.
  if (RepoCreate({volume}, {name}, settings, flag, created) != 0 || created.empty()) return -1;
  repo_id = created[0];
  if (settings.isObject() && !settings.empty()) RepoEdit(repo_id, settings);
  return 0;
}

int RepoGuestImport(const std::string& volume, const std::string& /*name*/,
                    const std::string& repo_id) {
  int rc = 0;
  if (Fault("RepoGuestImport", &rc)) return rc;
  std::string dir = VolumeDir(volume);
  // The repository needs its record before this call, because GuestsDir reads the volume from it.
  std::string to = GuestsDir(repo_id);
  if (dir.empty() || to.empty()) return -EINVAL;
  talvenor::ScopedRootIds root;
  std::error_code ec;
  RepoDiskFolderMake(fs::path(to).parent_path().string());
  // Local configuration files of older repository folders move into the
  // new repository's folder.
  for (const auto& repo : fs::directory_iterator(dir + "/@talvenor", ec)) {
    // The target's own folder is among those listed and is passed over, as its files are already
    // in place.
    if (repo.path().filename() == repo_id || !repo.is_directory()) continue;
    std::error_code e2;
    // A repository folder without `guests` sets `e2` and yields no entries, so it is simply passed
    // over.
    for (const auto& f : fs::directory_iterator(repo.path() / "guests", e2)) {
      if (!f.is_regular_file() || f.is_symlink()) continue;
      std::error_code e3;
      // A rename replaces a file of the same name in the target and does not cross file systems.
      // Files moved before a failure stay moved, and a second run goes on with the rest.
      fs::rename(f.path(), fs::path(to) / f.path().filename(), e3);
      if (e3) return -EIO;
    }
  }
  return 0;
}

int RepoImageImport(const std::string& volume, const std::string& repo_id) {
  int rc = 0;
  if (Fault("RepoImageImport", &rc)) return rc;
  std::string dir = VolumeDir(volume);
  const std::string self = DB::DBLocalhostID();
  // Without a known id for this host there is no key under which the image could be noted.
  if (dir.empty() || self == DB::kErrorPath) return -EINVAL;
  std::vector<std::string> ids;
  {
    talvenor::ScopedRootIds root;
    std::error_code ec;
    // Ids are gathered first, so the root ids are dropped before the loop below talks to the
    // store.
    for (const auto& e : fs::directory_iterator(dir + "/@GuestImage", ec))
      if (e.is_directory() && !e.is_symlink() && Utils::isUUID(e.path().filename().string()))
        ids.push_back(e.path().filename().string());
  }
  for (const auto& id : ids) {
    Json::Value o;
    // The store's record wins over the file. image.json is read only when the store has no usable
    // record, and an image with neither is skipped.
    if (Dashboard(DashCate::Image, id).Get(o, _k::object) != 0 || !o.isObject()) {
      talvenor::ScopedRootIds root;
      if (!talvenor::JsonFromFile(dir + "/@GuestImage/" + id + "/image.json", &o) || !o.isObject())
        continue;
    }
    // Indexing creates the levels that are missing, and setting true again changes nothing, so the
    // import can be repeated. Entries of other hosts and repositories stay as they are.
    o[_k::repos][self][repo_id] = true;
    if (Dashboard(DashCate::Image, id).Set(o, _k::object) != 0) return -EIO;
  }
  return 0;
}

std::string RepoGuestLocalConfPath(const std::string& volume, const std::string& guest_id,
                                   int conf_class) {
  std::string dir = VolumeDir(volume);
  // `conf_class` indexes kSuffix below, so values outside 0 to 2 must stop here.
  if (dir.empty() || !Utils::isUUID(guest_id) || conf_class < 0 || conf_class > 2) return "";
  static const char* kSuffix[3] = {".json", ".vdisks.json", ".vnics.json"};
  talvenor::ScopedRootIds root;
  std::error_code ec;
  std::string first;
  for (const auto& repo : fs::directory_iterator(dir + "/@talvenor", ec)) {
    std::string p = repo.path().string() + "/guests/" + guest_id + kSuffix[conf_class];
    if (first.empty()) first = p;
    std::error_code e2;
    // The class 0 file marks the repository that holds the guest, whichever class is asked for. A
    // path of class 1 or 2 can therefore name a file that does not exist yet.
    if (fs::exists(fs::symlink_status(repo.path().string() + "/guests/" + guest_id + ".json", e2)))
      return p;
  }
  // With no folder holding the guest, this is the path in the first folder listed, and "" only
  // when there was none. Callers must check that the file exists, as RepoLocalConfGet and
  // RepoGuestLocalConfSetByPath do.
  return first;
}

int RepoLocalConfGet(const std::string& path, Json::Value& conf) {
  int rc = 0;
  if (Fault("RepoLocalConfGet", &rc)) return rc;
  talvenor::ScopedRootIds root;
  struct stat st;
  // A link is not a regular file to lstat, so it gives -ENOENT; a regular file that cannot be read
  // as JSON gives -EIO.
  if (path.empty() || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -ENOENT;
  return talvenor::JsonFromFile(path, &conf) ? 0 : -EIO;
}

int RepoGuestLocalConfSetByPath(const std::string& path, const Json::Value& conf) {
  int rc = 0;
  if (Fault("RepoGuestLocalConfSetByPath", &rc)) return rc;
  const fs::path p(path);
  // The path comes from the caller, so its form is checked before the file is looked at: it starts
  // at the host root, has an @talvenor folder on the way, sits directly in a folder named "guests"
  // and has no ".." step in between.
  if (path.empty() || p.parent_path().filename() != "guests" ||
      path.compare(0, talvenor::RootPath("/").size(), talvenor::RootPath("/")) != 0 ||
      path.find("/@talvenor/") == std::string::npos || path.find("/../") != std::string::npos)
    return -ENOENT;
  talvenor::ScopedRootIds root;
  struct stat st;
  // Only an existing file is rewritten. Creating one is left to the calls that take a repository
  // id.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -ENOENT;
  return talvenor::JsonToFile(conf, path, 0600) ? 0 : -EIO;
}

int RepoGuestLocalConfSetInLocal(const std::string& repo_id, const std::string& guest_id,
                                 const Json::Value& conf) {
  int rc = 0;
  if (Fault("RepoGuestLocalConfSetInLocal", &rc)) return rc;
  // The id becomes part of a file name, so it must have the form of a UUID.
  if (!Utils::isUUID(guest_id)) return -EINVAL;
  return WriteGuestFile(repo_id, guest_id + ".json", conf);
}

int RepoVdiskLocalConfSyncInLocal(const std::string& repo_id, const std::string& guest_id) {
  int rc = 0;
  if (Fault("RepoVdiskLocalConfSyncInLocal", &rc)) return rc;
  if (!Utils::isUUID(guest_id)) return -EINVAL;
  std::vector<tagVDisk> disks;
  if (vDiskList(guest_id, disks) != 0) return -EIO;
  Json::Value a(Json::arrayValue);
  for (const auto& d : disks) {
    Json::Value o;
    // A disk whose record cannot be read is left out. A guest without disks gives an empty array,
    // which replaces what an earlier sync wrote.
    if (Dashboard(DashCate::vDisk, d.vdisk_id).Get(o, _k::object) == 0) a.append(o);
  }
  return WriteGuestFile(repo_id, guest_id + ".vdisks.json", a);
}

int RepoVnicLocalConfSyncInLocal(const std::string& repo_id, const std::string& guest_id) {
  int rc = 0;
  if (Fault("RepoVnicLocalConfSyncInLocal", &rc)) return rc;
  if (!Utils::isUUID(guest_id)) return -EINVAL;
  Json::Value g;
  Json::Value a(Json::arrayValue);
  if (Dashboard(DashCate::Guest, guest_id).Get(g, _k::object) == 0) {
    for (const auto& n : g[_k::vnics]) {
      Json::Value o;
      // The guest's record holds only the ids of its cards, so each card's own record is fetched.
      // Entries that are not strings or have no record are skipped, and the array can be shorter
      // than the list.
      if (n.isString() && Dashboard(DashCate::vNic, n.asString()).Get(o, _k::object) == 0)
        a.append(o);
    }
  }
  return WriteGuestFile(repo_id, guest_id + ".vnics.json", a);
}

int RepoGetAllGuestDirByRepoId(const std::string& repo_id, std::vector<std::string>& names) {
  int rc = 0;
  if (Fault("RepoGetAllGuestDirByRepoId", &rc)) return rc;
  std::string dir = GuestsDir(repo_id);
  if (dir.empty()) return -ENOENT;
  names.clear();
  talvenor::ScopedRootIds root;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  // Directory order is not defined, so sorting gives callers the same order each time. A guest can
  // appear up to three times, once for each of its configuration files.
  std::sort(names.begin(), names.end());
  return 0;
}

}  // namespace UlvoQXC
