// Replication roles of virtual disks, their DR targets and DR plans
// (guestlib/records/dr_vdisk.h, guestlib/records/dr_plan.h).
#include "guestlib/records/dr_vdisk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include "guestlib/records/dr_plan.h"
#include "qxc/cluster/membership.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/faults.h"
#include "qxc/storage/disk_files.h"
#include "qxc/storage/repo_support.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace fs = std::filesystem;
using DB::Dashboard;
using DB::DashCate;
namespace _k = DB::_k;

namespace {

constexpr const char* kFile = "dr_vdisk.cc";
// Target records lie under this category keyed by target id. A source's key is its disk's storage
// uuid, a copy's key is a generated id, so a disk finds its source record without a search.
inline constexpr DashCate kDrTarget{"DrTarget"};
// A pair starts, and after a role swap starts again, as "protected"; PromoteCopy sets "promoted".
// DrPlanCanSync lets only a protected copy sync.
constexpr const char* kProtected = "protected";
constexpr const char* kPromoted = "promoted";

bool Fault(const char* fn, int* rc) { return FaultTake(fn, rc); }

// An absolute, normalised NAS path ("/volume1").
bool ValidVolume(const std::string& v) {
  // The length test comes first, so "" and "/" are refused before the first and last characters
  // are looked at.
  if (v.size() < 2 || v[0] != '/' || v.back() == '/') return false;
  // Text that normalising would change is refused: "/volume1/../etc" becomes "/etc", which
  // differs, so it is no volume.
  return fs::path(v).lexically_normal().string() == v;
}

// Filled by RepoInfoGet, which answers 0 only when `volume` passed ValidVolume; the path builders
// below rely on that and check nothing themselves.
struct RepoInfo {
  std::string volume;
  std::string host_id;
};

// The repository's volume and host: 0, -ENOENT, -EIO.
int RepoInfoGet(const std::string& repo_id, RepoInfo& info) {
  if (!Utils::isUUID(repo_id)) return -ENOENT;
  Json::Value obj;
  int rc = Dashboard(DashCate::Repository, repo_id).Get(obj, _k::object);
  // The store's answer 2 means that there is no such record. Keeping it apart from other failures
  // lets callers tell an unknown repository from one that could not be read.
  if (rc == 2) return -ENOENT;
  if (rc != 0 || !obj.isObject()) return -EIO;
  info.volume = obj[_k::location_volume].asString();
  info.host_id = obj[_k::host_id].asString();
  if (!ValidVolume(info.volume)) return -EIO;
  return 0;
}

bool IsLocalHost(const std::string& host_id) {
  // Two empty ids would compare equal, so a repository without a host id must be ruled out before
  // the comparison.
  return !host_id.empty() && host_id == DB::DBLocalhostID();
}

// <root><volume>/@talvenor/<repo>/<vdisk>.qcow2 (ids checked by the caller).
std::string WorkingFile(const std::string& volume, const std::string& repo_id,
                        const std::string& vdisk_id) {
  return talvenor::RootPath(volume + "/@talvenor/" + repo_id + "/" + vdisk_id + ".qcow2");
}

// Holds one subfolder per snapshot version, each with the disks' files:
// <volume>/@GuestSnap/<guest>/<version>/<vdisk>.qcow2. LastVersion and DrPlanFailover append the
// last two parts.
std::string SnapFolder(const std::string& volume, const std::string& guest_id) {
  return talvenor::RootPath(volume + "/@GuestSnap/" + guest_id);
}

// A target record whose ids are all UUIDs (nothing else names a path).
bool SaneTarget(const Json::Value& t) {
  // `plan_id` and `peer_target_id` are not checked here, so code that follows a peer looks it up
  // among the listed targets first.
  return t.isObject() && Utils::isUUID(t["target_id"].asString()) &&
         Utils::isUUID(t["vdisk_id"].asString()) && Utils::isUUID(t["guest_id"].asString()) &&
         Utils::isUUID(t["repo_id"].asString());
}

// A result of 0 promises that the four ids SaneTarget checks are UUIDs, so callers may build paths
// from them. A stored record that breaks this gives -EIO, not -ENOENT.
int TargetRead(const std::string& id, Json::Value& t) {
  if (!Utils::isUUID(id)) return -ENOENT;
  int rc = Dashboard(kDrTarget, id).Get(t, _k::object);
  if (rc == 2) return -ENOENT;
  if (rc != 0 || !SaneTarget(t)) return -EIO;
  return 0;
}

// Replaces the whole object, so callers change a record they have read, or build a full one. The
// key is taken from the object itself, which keeps key and `target_id` equal as TargetList
// demands.
int TargetWrite(const Json::Value& t) {
  return Dashboard(kDrTarget, t["target_id"].asString()).Set(t, _k::object) == 0 ? 0 : -EIO;
}

int TargetErase(const std::string& id) {
  return Dashboard(kDrTarget, id).RmDirForce() == 0 ? 0 : -EIO;
}

// Every sane target record, by target id (one range read of the store).
int TargetList(std::map<std::string, Json::Value>& out) {
  std::map<std::string, Json::Value> all;
  int rc = CategoryObjects(kDrTarget, all);
  // A positive code becomes -EIO, as callers promise a negative value on failure. `out` is cleared
  // only after a good read.
  if (rc != 0) return rc < 0 ? rc : -EIO;
  out.clear();
  // A malformed record, or one stored under a key other than its `target_id`, is left out without
  // failing the list. Callers can therefore use the map's key as the target id.
  for (auto& [id, t] : all)
    if (SaneTarget(t) && t["target_id"].asString() == id) out[id] = std::move(t);
  return 0;
}

// Every vDisk record as (id, object), in id order.
int DiskList(std::vector<std::pair<std::string, Json::Value>>& out) {
  std::map<std::string, Json::Value> all;
  int rc = CategoryObjects(DashCate::vDisk, all);
  if (rc != 0) return rc < 0 ? rc : -EIO;
  out.clear();
  for (auto& [id, o] : all)
    if (o.isObject()) out.emplace_back(id, std::move(o));
  return 0;
}

// A disk without a uuid of its own goes by its record id: disk A with no uuid gives A, disk A with
// uuid B gives B. In the second case the disk uses target B, whose record may be a DR copy.
std::string StorageUuid(const std::string& id, const Json::Value& disk) {
  std::string u = disk[_k::uuid].asString();
  return u.empty() ? id : u;
}

// True when a disk record uses the storage uuid.
bool UuidInUse(const std::string& uuid) {
  std::vector<std::pair<std::string, Json::Value>> disks;
  if (DiskList(disks) != 0) return true;  // unknown: keep the data
  // Compares storage uuids, not record ids: a disk that has taken over a copy carries the copy's
  // target id as its uuid. Each call lists every disk record again.
  for (const auto& [id, o] : disks)
    if (StorageUuid(id, o) == uuid) return true;
  return false;
}

// The target's repository, which must be on this host.
int LocalTargetRepo(const Json::Value& t, RepoInfo& repo) {
  // Gate for calls that change files on this host. A failed lookup passes its own error on; -EXDEV
  // means the repository was read but belongs to another host.
  int rc = RepoInfoGet(t["repo_id"].asString(), repo);
  if (rc != 0) return rc;
  return IsLocalHost(repo.host_id) ? 0 : -EXDEV;
}

// The newest snapshot version of the target's disk on `volume`, and its
// file.
int LastVersion(const Json::Value& t, const std::string& volume, std::string& ver,
                std::string& file) {
  std::string dir = SnapFolder(volume, t["guest_id"].asString());
  std::string name = t["vdisk_id"].asString() + ".qcow2";
  std::vector<std::string> snaps;
  std::error_code ec;
  {
    talvenor::ScopedRootIds root;
    // A missing folder sets `ec` and skips the loop, which ends as -ENOENT below. An error during
    // the walk stops it, and the versions found up to then are used.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string n = it->path().filename().string();
      // The version must hold this very disk: a newer snapshot without its file is passed over in
      // favour of an older one that has it. The UUID test skips other folder entries.
      if (Utils::isUUID(n) && fs::is_regular_file(it->path() / name)) snaps.push_back(n);
    }
  }
  if (snaps.empty()) return -ENOENT;
  // Snapshot ids are time-ordered texts: the largest is the newest.
  ver = *std::max_element(snaps.begin(), snaps.end());
  file = dir + "/" + ver + "/" + name;
  return 0;
}

// Replaces `dst` whole with a reflink of `src` (a temporary file beside it,
// renamed over it). The clone itself waits until the source range is written
// back. Nothing is synced here: an fsync of the temporary file before the
// rename left `dst` the old file after a crash before the next commit all
// the same (only the temporary name survived), and the received snapshot
// the clone shares its data with is not committed before then either.
int ReflinkReplace(const std::string& src, const std::string& dst) {
  talvenor::ScopedRootIds root;
  // The repository's disk folder, root's alone (the file is born 0600).
  if (!RepoDiskFolderMake(fs::path(dst).parent_path().string())) return -EIO;
  // It must lie on the same file system as `dst`, since rename cannot cross file systems.
  std::string tmp = dst + ".drplan";
  // A temporary file left by an interrupted run would make the O_EXCL open below fail with EEXIST.
  unlink(tmp.c_str());
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return -errno;
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    // errno is saved first because close may overwrite it.
    int e = errno;
    close(in);
    return -e;
  }
  // FICLONE shares the source's blocks instead of copying them, so it needs both files on one file
  // system that supports reflinks. There is no fallback to a plain copy: the error is returned.
  int rc = ioctl(out, FICLONE, in) == 0 ? 0 : -errno;
  close(in);
  close(out);
  // Reached only with a complete clone, so any earlier failure leaves `dst` as it was.
  if (rc == 0 && rename(tmp.c_str(), dst.c_str()) != 0) rc = -errno;
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to reflink [%s] to [%s]", kFile, __LINE__, src.c_str(),
                  dst.c_str());
    unlink(tmp.c_str());
  }
  return rc;
}

// Promotes a copy target of this host from `file` (its snapshot `ver`).
int PromoteCopy(Json::Value t, const RepoInfo& repo, const std::string& ver,
                const std::string& file) {
  // The file is replaced before the record says "promoted". If the clone fails the record is
  // unchanged, and if only the record write fails the copy still counts as protected, so another
  // promotion clones the file again.
  int rc = ReflinkReplace(file, WorkingFile(repo.volume, t["repo_id"].asString(),
                                            t["vdisk_id"].asString()));
  if (rc != 0) return rc;
  t["status"] = kPromoted;
  t["promoted_ver"] = ver;
  return TargetWrite(t);
}

// Removes a file under the root; an absent file counts as removed.
int RemoveFile(const std::string& path) {
  talvenor::ScopedRootIds root;
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to unlink file [%s]", kFile, __LINE__, path.c_str());
    return -errno;
  }
  return 0;
}

// Takes the first match in target id order. -ENOENT means either an unknown plan or a plan that
// has no target of this role left.
int TargetOfRole(const std::string& plan_id, int role, Json::Value& out) {
  std::vector<Json::Value> ts;
  int rc = DrPlanTargets(plan_id, ts);
  if (rc != 0) return rc;
  for (const auto& t : ts)
    if (t["role"].asInt() == role) {
      out = t;
      return 0;
    }
  return -ENOENT;
}

// The guest's record names `repo_id` as its repository.
bool GuestLivesOn(const std::string& guest_id, const std::string& repo_id) {
  Json::Value g;
  if (Dashboard(DashCate::Guest, guest_id).Get(g, _k::object) != 0 || !g.isObject()) return false;
  return g[_k::repository_id].asString() == repo_id;
}

}  // namespace

int DrTargetGet(const std::string& target_id, Json::Value& target) {
  int rc = 0;
  if (Fault("DrTargetGet", &rc)) return rc;
  return TargetRead(target_id, target);
}

// A target that exists but names no plan also gives -ENOENT, so 0 always comes with a plan id.
int DrTargetPlanIdGet(const std::string& target_id, std::string& plan_id) {
  Json::Value t;
  int rc = TargetRead(target_id, t);
  if (rc != 0) return rc;
  plan_id = t["plan_id"].asString();
  return plan_id.empty() ? -ENOENT : 0;
}

int DrPlanTargets(const std::string& plan_id, std::vector<Json::Value>& targets) {
  int rc = 0;
  if (Fault("DrPlanTargets", &rc)) return rc;
  targets.clear();
  if (!Utils::isUUID(plan_id)) return -ENOENT;
  std::map<std::string, Json::Value> all;
  if ((rc = TargetList(all)) != 0) return rc;
  for (const auto& [id, t] : all)
    if (t["plan_id"].asString() == plan_id) targets.push_back(t);
  // A plan has no record of its own: it exists as long as some target names it. Once its last
  // target is erased, the plan is unknown.
  return targets.empty() ? -ENOENT : 0;
}

int vDiskCollect(std::vector<tagVDiskRep>& list, bool local_only) {
  int rc = 0;
  if (Fault("vDiskCollect", &rc)) return rc;
  list.clear();
  std::map<std::string, Json::Value> targets;
  std::vector<std::pair<std::string, Json::Value>> disks;
  // Disk records come first in id order, then the DR copies by disk id. A disk and its copy are
  // separate entries that share `vdisk_id` but differ in `uuid` and `repo_id`.
  if ((rc = TargetList(targets)) != 0 || (rc = DiskList(disks)) != 0) return rc;
  // Saves a store read per disk when many disks share a repository. A repository that cannot be
  // read is remembered as not local, so `local_only` leaves its disks out.
  std::map<std::string, bool> local;  // repository id -> on this host
  auto is_local = [&](const std::string& repo_id) {
    auto it = local.find(repo_id);
    if (it != local.end()) return it->second;
    RepoInfo r;
    bool l = RepoInfoGet(repo_id, r) == 0 && IsLocalHost(r.host_id);
    local[repo_id] = l;
    return l;
  };
  for (const auto& [id, o] : disks) {
    tagVDiskRep d;
    d.vdisk_id = id;
    d.guest_id = o[_k::guest_id].asString();
    d.repo_id = o[_k::repository_id].asString();
    d.uuid = StorageUuid(id, o);
    auto t = targets.find(d.uuid);
    // Only a source record marks the disk as replicated. A disk whose uuid belongs to a copy keeps
    // the default role here, and the copy gets its own entry below.
    if (t != targets.end() && t->second["role"].asInt() == kReplicaRoleSource) {
      d.replica_role = kReplicaRoleSource;
      d.dr_target_id = t->second["peer_target_id"].asString();
    }
    if (local_only && !is_local(d.repo_id)) continue;
    list.push_back(d);
  }
  std::vector<tagVDiskRep> copies;
  for (const auto& [id, t] : targets) {
    if (t["role"].asInt() != kReplicaRoleDrCopy) continue;
    tagVDiskRep d;
    d.vdisk_id = t["vdisk_id"].asString();
    d.guest_id = t["guest_id"].asString();
    d.repo_id = t["repo_id"].asString();
    // A copy has no disk record to take a storage uuid from, so its target id serves as both
    // `uuid` and `dr_target_id`.
    d.uuid = id;
    d.replica_role = kReplicaRoleDrCopy;
    d.dr_target_id = id;
    if (local_only && !is_local(d.repo_id)) continue;
    copies.push_back(d);
  }
  // The map yields copies by target id; the stable sort keeps that order among copies of the same
  // disk.
  std::stable_sort(copies.begin(), copies.end(),
                   [](const tagVDiskRep& a, const tagVDiskRep& b) { return a.vdisk_id < b.vdisk_id; });
  list.insert(list.end(), copies.begin(), copies.end());
  return 0;
}

int DrTargetsProtect(const std::string& guest_id, const std::string& dr_repo_id,
                     Json::Value& target_map) {
  int rc = 0;
  if (Fault("DrTargetsProtect", &rc)) return rc;
  // Maps each disk's storage uuid to its copy's target id. Repeating the call with the same
  // repository returns the same pairs. On a failure midway the pairs already written stay, and a
  // repeated call picks them up.
  target_map = Json::Value(Json::objectValue);
  if (!Utils::isUUID(guest_id) || Dashboard(DashCate::Guest, guest_id).Exist(_k::object) != 0)
    return -ENOENT;
  RepoInfo dr;
  if ((rc = RepoInfoGet(dr_repo_id, dr)) != 0) return rc;
  std::map<std::string, Json::Value> targets;
  std::vector<std::pair<std::string, Json::Value>> disks;
  if ((rc = TargetList(targets)) != 0 || (rc = DiskList(disks)) != 0) return rc;
  for (const auto& [id, o] : disks) {
    if (o[_k::guest_id].asString() != guest_id) continue;
    std::string uuid = StorageUuid(id, o);
    if (!Utils::isUUID(uuid) || !Utils::isUUID(id)) continue;
    auto src = targets.find(uuid);
    if (src != targets.end() && src->second["role"].asInt() == kReplicaRoleSource) {
      std::string peer = src->second["peer_target_id"].asString();
      auto cp = targets.find(peer);
      // An existing pair is reused only when its copy lies in the requested repository; its status
      // is not looked at or reset.
      if (cp != targets.end() && cp->second["repo_id"].asString() == dr_repo_id) {
        target_map[uuid] = peer;
        continue;
      }
      // The guest is now protected to another repository, so the old copy's record goes. Its
      // working file is not touched. The source record needs no erase, as the new one is written
      // under the same key.
      if (cp != targets.end() && (rc = TargetErase(peer)) != 0) return rc;
    }
    std::string plan_id = Utils::GenerateUUID();
    std::string copy_id = Utils::GenerateUUID();
    Json::Value s(Json::objectValue);
    s["target_id"] = uuid;
    s["plan_id"] = plan_id;
    s["role"] = kReplicaRoleSource;
    s["vdisk_id"] = id;
    s["guest_id"] = guest_id;
    s["repo_id"] = o[_k::repository_id].asString();
    s["peer_target_id"] = copy_id;
    s["status"] = kProtected;
    // The copy shares plan, disk, guest and status with the source. For a disk with uuid D and a
    // new copy id C, the source is {target D, peer C}, the copy {target C, peer D}, and the map
    // gains D -> C.
    Json::Value c = s;
    c["target_id"] = copy_id;
    c["role"] = kReplicaRoleDrCopy;
    c["repo_id"] = dr_repo_id;
    c["peer_target_id"] = uuid;
    if (!SaneTarget(s)) continue;  // a disk without repository
    // The copy goes first, so that the source record does not point to a peer that failed to be
    // written.
    if ((rc = TargetWrite(c)) != 0 || (rc = TargetWrite(s)) != 0) return rc;
    target_map[uuid] = copy_id;
  }
  return 0;
}

int DrTargetsSwap(const std::string& guest_id) {
  int rc = 0;
  if (Fault("DrTargetsSwap", &rc)) return rc;
  std::map<std::string, Json::Value> targets;
  if ((rc = TargetList(targets)) != 0) return rc;
  for (auto& [id, t] : targets) {
    if (t["guest_id"].asString() != guest_id) continue;
    int role = t["role"].asInt();
    // Both sides of a pair carry the same guest id, so the loop flips both; peer and plan ids hold
    // in either direction and stay. A second call turns the roles back, so this is not a call to
    // repeat freely.
    t["role"] = role == kReplicaRoleSource ? kReplicaRoleDrCopy : kReplicaRoleSource;
    // A promoted copy becomes a protected source, and the pair can sync the other way:
    // DrPlanCanSync would refuse a copy still marked promoted.
    t["status"] = kProtected;
    t.removeMember("promoted_ver");
    if ((rc = TargetWrite(t)) != 0) return rc;
  }
  return 0;
}

int DrTargetsRemove(const std::string& guest_id, const std::string& repo_id) {
  int rc = 0;
  if (Fault("DrTargetsRemove", &rc)) return rc;
  std::map<std::string, Json::Value> targets;
  if ((rc = TargetList(targets)) != 0) return rc;
  for (const auto& [id, t] : targets) {
    if (t["guest_id"].asString() != guest_id || t["role"].asInt() != kReplicaRoleDrCopy) continue;
    // An empty `repo_id` removes the guest's pairs in every DR repository.
    if (!repo_id.empty() && t["repo_id"].asString() != repo_id) continue;
    std::string peer = t["peer_target_id"].asString();
    // The source goes before the copy because the loop finds pairs by their copy: if a later erase
    // fails, the copy's record is still there for a repeated call. Only records are removed here,
    // no files.
    if (targets.count(peer) && (rc = TargetErase(peer)) != 0) return rc;
    if ((rc = TargetErase(id)) != 0) return rc;
  }
  return 0;
}

int CleanVdiskAndPlan(const std::string& guest_id, const std::string& repo_id,
                      const std::string& volume) {
  int rc = 0;
  if (Fault("CleanVdiskAndPlan", &rc)) return rc;
  // All three values go into file paths. The volume is the caller's, as the repository's record is
  // not read here.
  if (!Utils::isUUID(guest_id) || !Utils::isUUID(repo_id) || !ValidVolume(volume)) return -EINVAL;
  if (GuestLivesOn(guest_id, repo_id)) return -EBUSY;
  std::map<std::string, Json::Value> targets;
  if ((rc = TargetList(targets)) != 0) return rc;
  int result = 0;
  for (const auto& [id, t] : targets) {
    if (t["guest_id"].asString() != guest_id || t["role"].asInt() != kReplicaRoleDrCopy ||
        t["repo_id"].asString() != repo_id)
      continue;
    // A copy that a disk record uses is that disk's file now.
    if (UuidInUse(id)) continue;
    // A file that cannot be removed does not stop the others; the failure is kept for the end.
    if (RemoveFile(WorkingFile(volume, repo_id, t["vdisk_id"].asString())) != 0) result = -EIO;
  }
  // Runs after the files, since the records are what names them. Its own error takes precedence
  // over a failed file removal.
  rc = DrTargetsRemove(guest_id, repo_id);
  return rc != 0 ? rc : result;
}

int RepoGuestHomeDelete(const std::string& repo_id, const std::string& guest_id) {
  int rc = 0;
  if (Fault("RepoGuestHomeDelete", &rc)) return rc;
  if (!Utils::isUUID(guest_id)) return -EINVAL;
  RepoInfo repo;
  if ((rc = RepoInfoGet(repo_id, repo)) != 0) return rc;
  // The paths below are on this host's volumes, so another host's repository is refused before
  // anything is removed.
  if (!IsLocalHost(repo.host_id)) return -EXDEV;
  if (GuestLivesOn(guest_id, repo_id)) return -EBUSY;
  int result = 0;
  std::string guests = talvenor::RootPath(repo.volume + "/@talvenor/" + repo_id + "/guests/");
  // An absent file counts as removed, so a repeated call, or a guest with only some of these
  // files, still gives 0.
  for (const char* suffix : {".json", ".vdisks.json", ".vnics.json"})
    if (RemoveFile(guests + guest_id + suffix) != 0) result = -EIO;
  std::map<std::string, Json::Value> targets;
  if ((rc = TargetList(targets)) != 0) return rc;
  for (const auto& [id, t] : targets) {
    if (t["guest_id"].asString() != guest_id || t["role"].asInt() != kReplicaRoleDrCopy ||
        t["repo_id"].asString() != repo_id)
      continue;
    // A copy in use is some disk's live file and stays. Unlike CleanVdiskAndPlan, this call leaves
    // the target records in place.
    if (UuidInUse(id)) continue;
    if (RemoveFile(WorkingFile(repo.volume, repo_id, t["vdisk_id"].asString())) != 0)
      result = -EIO;
  }
  return result;
}

int DrPlanCanSync(const std::string& plan_id, Json::Value& reason) {
  int rc = 0;
  if (Fault("DrPlanCanSync", &rc)) return rc;
  reason = Json::Value();
  std::vector<Json::Value> ts;
  if ((rc = DrPlanTargets(plan_id, ts)) != 0) return rc;
  Json::Value src, copy;
  // Sorts the plan's targets into the two sides; a side without a target stays null and is tested
  // below.
  for (const auto& t : ts) (t["role"].asInt() == kReplicaRoleSource ? src : copy) = t;
  // The first reason that applies wins: a plan whose copy was promoted and whose source is on
  // another host answers 2, not 3.
  auto refuse = [&](int code, const char* msg) {
    reason = Json::Value(Json::objectValue);
    reason["code"] = code;
    reason["msg"] = msg;
    return 1;
  };
  if (copy.isNull()) return refuse(1, "The plan has no DR copy");
  if (copy["status"].asString() != kProtected) return refuse(2, "The DR copy was promoted");
  RepoInfo repo;
  // The null test must come first, as there is no repository to look up without a source. A
  // repository that cannot be read also answers 3.
  if (src.isNull() || LocalTargetRepo(src, repo) != 0)
    return refuse(3, "The source of the plan is not on this host");
  // A source's target id is its disk's storage uuid, so no disk record with that uuid means that
  // the disk was deleted or now uses another target.
  if (!UuidInUse(src["target_id"].asString())) return refuse(4, "The source disk is gone");
  return 0;
}

int DrPlanFailover(const std::string& plan_id, const std::string& version) {
  int rc = 0;
  if (Fault("DrPlanFailover", &rc)) return rc;
  Json::Value copy;
  if ((rc = TargetOfRole(plan_id, kReplicaRoleDrCopy, copy)) != 0) return rc;
  RepoInfo repo;
  if ((rc = LocalTargetRepo(copy, repo)) != 0) return rc;
  // Tested before the version, so repeating a failover succeeds whatever version is named and does
  // not overwrite what the guest wrote since.
  if (copy["status"].asString() == kPromoted) return 0;
  // The version becomes a folder name in the path below; text such as "../x" must not get there.
  if (!Utils::isUUID(version)) return -ENOENT;
  std::string file = SnapFolder(repo.volume, copy["guest_id"].asString()) + "/" + version + "/" +
                     copy["vdisk_id"].asString() + ".qcow2";
  {
    talvenor::ScopedRootIds root;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return -ENOENT;
  }
  return PromoteCopy(copy, repo, version, file);
}

int DrPlanSiteDelete(const std::string& plan_id, bool is_data_deleted) {
  int rc = 0;
  if (Fault("DrPlanSiteDelete", &rc)) return rc;
  std::vector<Json::Value> ts;
  if ((rc = DrPlanTargets(plan_id, ts)) != 0) return rc;
  for (const auto& t : ts) {
    RepoInfo repo;
    // Targets of other hosts are left to a call on their own host, so the plan stays known until
    // both sides are deleted.
    if (LocalTargetRepo(t, repo) != 0) continue;
    std::string id = t["target_id"].asString();
    // The file goes before the record: if the removal fails, the record remains and the call can
    // be repeated. UuidInUse comes after the cheaper tests because it lists every disk.
    if (is_data_deleted && t["role"].asInt() == kReplicaRoleDrCopy && !UuidInUse(id) &&
        (rc = RemoveFile(WorkingFile(repo.volume, t["repo_id"].asString(),
                                     t["vdisk_id"].asString()))) != 0)
      return rc;
    if ((rc = TargetErase(id)) != 0) return rc;
  }
  return 0;
}

}  // namespace UlvoQXC

namespace UlvoQXC {

int DrTargetLastVersion(const std::string& target_id, std::string& version) {
  int rc = 0;
  // The failure switch knows this call, and the two below, by the DR group's operation names, not
  // by the function names.
  if (Fault("SnapLastVerGet", &rc)) return rc;
  Json::Value t;
  if ((rc = TargetRead(target_id, t)) != 0) return rc;
  RepoInfo repo;
  if ((rc = RepoInfoGet(t["repo_id"].asString(), repo)) != 0) return rc;
  std::string file;
  return LastVersion(t, repo.volume, version, file);
}

int DrTargetPromote(const std::string& target_id) {
  int rc = 0;
  if (Fault("PlanSitePromote", &rc)) return rc;
  Json::Value t;
  if ((rc = TargetRead(target_id, t)) != 0) return rc;
  // A source's working file is the guest's own disk, which a promotion would replace with an older
  // snapshot.
  if (t["role"].asInt() != kReplicaRoleDrCopy) return -EINVAL;
  RepoInfo repo;
  if ((rc = LocalTargetRepo(t, repo)) != 0) return rc;
  // Answering before the clone matters: cloning again would discard everything written to the copy
  // since its promotion.
  if (t["status"].asString() == kPromoted) return 0;
  std::string ver, file;
  if ((rc = LastVersion(t, repo.volume, ver, file)) != 0) return rc;
  return PromoteCopy(t, repo, ver, file);
}

int DrTargetRollback(const std::string& target_id) {
  int rc = 0;
  if (Fault("DrSnapRollback", &rc)) return rc;
  Json::Value t;
  if ((rc = TargetRead(target_id, t)) != 0) return rc;
  RepoInfo repo;
  if ((rc = LocalTargetRepo(t, repo)) != 0) return rc;
  std::string ver, file;
  if ((rc = LastVersion(t, repo.volume, ver, file)) != 0) return rc;
  // The guest runs from this file when one of its disks uses the target.
  std::string state;
  if (UuidInUse(target_id) &&
      Dashboard(DashCate::Guest, t["guest_id"].asString()).Get(state, "state") == 0 &&
      state == "running")
    return -EBUSY;
  // Only the file changes; the record keeps its status and `promoted_ver`. Everything written to
  // the working file after the snapshot is gone. The role is not tested, so a source can be put
  // back too.
  return ReflinkReplace(file,
                        WorkingFile(repo.volume, t["repo_id"].asString(), t["vdisk_id"].asString()));
}

}  // namespace UlvoQXC
