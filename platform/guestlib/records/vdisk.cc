// Virtual-disk listings, copy-job progress and the check of this host's
// disk loads // (guestlib/records/vdisk.h).
#include "guestlib/records/vdisk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/faults.h"
#include "qxc/locks/filelock.h"
#include "qxc/services/libvirt_env.h"
#include "qxc/migration/migrate.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace fs = std::filesystem;
using DB::Dashboard;
using DB::DashCate;
namespace _k = DB::_k;

namespace {

bool Fault(const char* fn, int* rc, Json::Value* out = nullptr) { return FaultTake(fn, rc, out); }

std::string JobDir() { return talvenor::RootPath("/var/lib/talvenor/qxc/vdisk_jobs"); }

// Reads a record's object: 0, -ENOENT, or -EIO.
int GetObject(const DashCate& cate, const std::string& id, Json::Value& obj) {
  // A malformed id is reported as not found, so callers of vDiskGet see one answer for both cases.
  if (!Utils::isUUID(id)) return -ENOENT;
  int rc = Dashboard(cate, id).Get(obj, _k::object);
  if (rc == 2) return -ENOENT;
  if (rc != 0 || !obj.isObject()) return -EIO;
  return 0;
}

// Every record of a category as (id, object).
int ListObjects(const DashCate& cate, std::vector<std::pair<std::string, Json::Value>>& out) {
  out.clear();
  std::vector<std::string> ids;
  int rc = cate.List(ids);
  if (rc == 2) return 0;
  if (rc != 0) return -EIO;
  for (const auto& id : ids) {
    Json::Value o;
    if (Dashboard(cate, id).Get(o, _k::object) == 0 && o.isObject()) out.emplace_back(id, o);
  }
  return 0;
}

// Bytes the file occupies on disk; 0 when it cannot be read.
unsigned long long UsedBytes(const std::string& path) {
  if (path.empty()) return 0;
  talvenor::ScopedRootIds root;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // st_blocks counts units of 512 bytes whatever the block size of the file system: 8 blocks are
  // 4096 bytes. For a sparse image this is far less than its apparent length.
  return static_cast<unsigned long long>(st.st_blocks) * 512ULL;
}

// True for a regular file only; a symbolic link counts as absent, because lstat looks at the link
// itself.
bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  talvenor::ScopedRootIds root;
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A record as a disk; the file's use is read from `path` ("" skips it).
tagVDisk FromObject(const std::string& id, const Json::Value& o, const std::string& path) {
  // Each number and flag is read only if it has the expected JSON type and otherwise takes 0 or
  // false. This lets older or partial records be listed, where a plain conversion of a wrong type
  // could throw.
  tagVDisk d;
  d.vdisk_id = o.isMember("vdisk_id") ? o["vdisk_id"].asString() : id;
  d.guest_id = o[_k::guest_id].asString();
  d.repo_id = o[_k::repository_id].asString();
  // A disk without a uuid of its own is known by its disk id.
  d.uuid = o[_k::uuid].isString() && !o[_k::uuid].asString().empty() ? o[_k::uuid].asString()
                                                                     : d.vdisk_id;
  d.format = o[_k::format].isInt() ? o[_k::format].asInt() : 0;
  d.type = o[_k::type].isInt() ? o[_k::type].asInt() : 0;
  d.minor_id = o["minor"].isInt() ? o["minor"].asInt() : 0;
  d.mode = o[_k::vdisk_mode].isInt() ? o[_k::vdisk_mode].asInt() : 0;
  d.size = o[_k::size].isUInt64() ? o[_k::size].asLargestUInt() : 0;
  d.used_size = UsedBytes(path);
  d.is_dummy = o[_k::is_dummy].isBool() && o[_k::is_dummy].asBool();
  d.unmap = o[_k::unmap].isBool() && o[_k::unmap].asBool();
  d.is_meta_disk = o[_k::is_meta_disk].isBool() && o[_k::is_meta_disk].asBool();
  return d;
}

// Orders disks by minor, with the id deciding between equal minors so that listings come out in
// the same order each time.
bool ByMinor(const tagVDisk& a, const tagVDisk& b) {
  if (a.minor_id != b.minor_id) return a.minor_id < b.minor_id;
  return a.vdisk_id < b.vdisk_id;
}


}  // namespace

// Lists a guest's disks by reading all disk records and keeping those that name the guest, so the
// cost grows with the whole store. `disks` is cleared first and is empty on failure. A disk whose
// file is not found stays in the list with a used size of 0.
int vDiskList(const std::string& guest_id, std::vector<tagVDisk>& disks) {
  disks.clear();
  int rc = 0;
  if (Fault("vDiskList", &rc)) return rc;
  if (!Utils::isUUID(guest_id)) return -EINVAL;
  std::vector<std::pair<std::string, Json::Value>> all;
  if (int r = ListObjects(DashCate::vDisk, all); r != 0) return r;
  for (const auto& [id, o] : all) {
    if (o[_k::guest_id].asString() != guest_id) continue;
    disks.push_back(FromObject(id, o, vDiskPath(id)));
  }
  std::sort(disks.begin(), disks.end(), ByMinor);
  return 0;
}

// Collects the disks of this host's repositories on one volume, ordered by repository id and then
// by minor. It goes from volume to repositories to disk records, and unlike vDiskList it skips a
// record whose file is not present.
int vDiskCollectInVolume(const std::string& volume, std::vector<tagVDisk>& disks, bool with_conf) {
  disks.clear();
  int rc = 0;
  if (Fault("vDiskCollectInVolume", &rc)) return rc;
  // The volume must already be in normal form, because it is compared as text with the normalized
  // volumes of the repositories. "/" alone is too short and is refused.
  if (volume.size() < 2 || volume[0] != '/' || volume.size() > 4096 ||
      !talvenor::PathWithin("/", volume) || talvenor::NormalizePath(volume) != volume)
    return -EINVAL;
  Json::Value repos;
  // A positive code is turned into -EIO, so that callers can rely on failures being negative.
  if (int r = RepoListInHost(repos); r != 0) return r < 0 ? r : -EIO;
  std::vector<std::string> on_volume;
  for (const auto& r : repos) {
    std::string vol = r[_k::location_volume].asString();
    if (!vol.empty() && talvenor::NormalizePath(vol) == volume)
      on_volume.push_back(r[_k::repository_id].asString());
  }
  std::sort(on_volume.begin(), on_volume.end());
  if (on_volume.empty()) return 0;
  std::vector<std::pair<std::string, Json::Value>> all;
  if (int r = ListObjects(DashCate::vDisk, all); r != 0) return r;
  for (const auto& repo : on_volume) {
    std::vector<tagVDisk> of_repo;
    for (const auto& [id, o] : all) {
      if (o[_k::repository_id].asString() != repo) continue;
      std::string path = vDiskPath(id);
      if (!FileExists(path)) continue;
      tagVDisk d = FromObject(id, o, path);
      // Without the configuration, mode and the two flags are reset to their defaults, while size,
      // format, type and unmap are still filled.
      if (!with_conf) {
        d.mode = 0;
        d.is_dummy = false;
        d.is_meta_disk = false;
      }
      of_repo.push_back(d);
    }
    std::sort(of_repo.begin(), of_repo.end(), ByMinor);
    disks.insert(disks.end(), of_repo.begin(), of_repo.end());
  }
  return 0;
}

// Takes the first dummy disk in vDiskList's order, thus the one with the lowest minor. `id` is
// left alone when there is none.
int vDiskDummyIDGet(const std::string& guest_id, std::string& id) {
  std::vector<tagVDisk> disks;
  if (int rc = vDiskList(guest_id, disks); rc != 0) return rc < 0 ? rc : -EIO;
  for (const auto& d : disks) {
    if (d.is_dummy) {
      id = d.vdisk_id;
      return 0;
    }
  }
  return -ENOENT;
}

int vDiskCheckDummyExist(const std::string& guest_id, bool& exists) {
  std::string id;
  int rc = vDiskDummyIDGet(guest_id, id);
  // Not finding a dummy disk is an answer here, not an error. On other failures `exists` keeps its
  // old value and must not be read.
  if (rc != 0 && rc != -ENOENT) return rc;
  exists = rc == 0;
  return 0;
}

int vDiskGet(const std::string& id, tagVDisk& disk) {
  int rc = 0;
  if (Fault("vDiskGet", &rc)) return rc;
  Json::Value o;
  if (int r = GetObject(DashCate::vDisk, id, o); r != 0) return r;
  disk = FromObject(id, o, vDiskPath(id));
  return 0;
}

// Reads the progress file that vDiskAsyncJobProgressSet writes. -ENOENT covers a malformed id, a
// missing file and one that does not hold an object, so it also is the answer after a job has been
// marked done.
int vDiskAsyncJobProgressGet(const std::string& id, int& errcode, unsigned long long& total_size,
                             unsigned long long& progress, bool& action_locked) {
  int rc = 0;
  if (Fault("vDiskAsyncJobProgressGet", &rc)) return rc;
  if (!Utils::isUUID(id)) return -ENOENT;
  Json::Value job;
  {
    talvenor::ScopedRootIds root;
    if (!talvenor::JsonFromFile(JobDir() + "/" + id + ".json", &job) || !job.isObject())
      return -ENOENT;
  }
  errcode = job["errcode"].isInt() ? job["errcode"].asInt() : 0;
  total_size =
      job["total_size"].isUInt64() ? job["total_size"].asLargestUInt() : 0;
  progress = job["progress"].isUInt64() ? job["progress"].asLargestUInt() : 0;
  // Unlike the numbers, the lock flag has no default: if the file lacks it, the caller's value
  // stays, so it should be set before the call.
  if (job["is_action_locked"].isBool()) action_locked = job["is_action_locked"].asBool();
  return 0;
}

int vDiskAsyncJobProgressSet(const std::string& id, int errcode, unsigned long long total_size,
                             unsigned long long progress, bool action_locked, bool done) {
  if (!Utils::isUUID(id)) return -EINVAL;
  talvenor::ScopedRootIds root;
  std::string path = JobDir() + "/" + id + ".json";
  // A finished job leaves no file behind; the other arguments are then ignored. Marking it done
  // twice succeeds, since a missing file is accepted.
  if (done) return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -errno;
  std::error_code ec;
  fs::create_directories(JobDir(), ec);
  Json::Value job(Json::objectValue);
  job["errcode"] = errcode;
  job["total_size"] = static_cast<Json::UInt64>(total_size);
  job["progress"] = static_cast<Json::UInt64>(progress);
  job["is_action_locked"] = action_locked;
  return talvenor::JsonToFile(job, path, 0600) ? 0 : -EIO;
}

// Waits until every export this host has asked for admits it. It first collects the disks whose
// "export_want" names this host, then polls their "export_ready" until all are settled or the time
// is up. It answers 0 at once when nothing is pending and 604 when a disk is not reached.
int QXCLocalStorageKeyUpdate() {
  int rc = 0;
  if (Fault("QXCLocalStorageKeyUpdate", &rc)) return rc;
  constexpr int kNotReached = 604;
  const std::string self = DB::DBLocalhostID();
  if (!Utils::isUUID(self)) return kNotReached;
  // This host's requests for exports, whatever asked (a load, a start).
  std::vector<std::string> ids;
  // Code 2 means there are no disk records, which leaves nothing to wait for.
  if (int l = DashCate::vDisk.List(ids); l != 0 && l != 2) return kNotReached;
  std::vector<std::string> pending;
  for (const auto& id : ids) {
    Json::Value want;
    if (Dashboard(DashCate::vDisk, id).Get(want, "export_want") == 0 && want.isObject() &&
        want["host"].asString() == self)
      pending.push_back(id);
  }
  long wait = std::strtol(HostSetting("diskexport_wait", "30").c_str(), nullptr, 10);
  // Zero, negative and non-numeric settings all mean 30 seconds.
  if (wait <= 0) wait = 30;
  // The steady clock keeps the waiting time right when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
  while (!pending.empty()) {
    for (auto it = pending.begin(); it != pending.end();) {
      Json::Value want, ready;
      // The request is read again in each round: if it was withdrawn or now names another host,
      // the disk no longer holds up the wait.
      const bool asked = Dashboard(DashCate::vDisk, *it).Get(want, "export_want") == 0 &&
                         want.isObject() && want["host"].asString() == self;
      bool admitted = false;
      if (asked && Dashboard(DashCate::vDisk, *it).Get(ready, "export_ready") == 0 &&
          ready.isObject())
        for (const auto& c : ready["clients"]) admitted = admitted || c.asString() == self;
      // erase returns the next element, so the iterator moves on exactly once on either branch.
      it = !asked || admitted ? pending.erase(it) : std::next(it);
    }
    if (pending.empty()) break;
    // The deadline is tested after a pass over the pending disks, so each is looked at once more
    // before the call gives up.
    if (std::chrono::steady_clock::now() >= deadline) {
      talvenor::Log(LOG_ERR, "%s:%d Disk [%s] is not reached from this host: its export does "
                    "not admit it", "vdisk.cc", __LINE__, pending.front().c_str());
      return kNotReached;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return 0;
}

}  // namespace UlvoQXC
