// Why a guest here is paused on a disk I/O error
// (qxc/failover/guest_pause_cause.h).
#include "qxc/failover/guest_pause_cause.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "qxc/export/local_disk.h"
#include "qxc/guest/guest_generation.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace {

// Works out whether the local disks behind a paused guest are usable again, and keeps the reason
// for the pause in the guest's record. GuestLocalSources picks the writable local disks out of a
// domain definition, and LocalSourceReady tests one of them, following a loop device to the file
// behind it. GuestPauseRecord stores a reason together with the guest's generation, so
// GuestRecordPauseReason can ignore one left by an earlier instance. RepoSpacePublish writes a
// full or ok mark per repository, which RepoOfDiskFull reads back, both sides meeting only in the
// store.
constexpr const char* kFile = "guest_pause_cause.cc";

// The value of attribute `key` (either quote) of the first element `tag`
// in `el`; "" when absent.
std::string Attr(const std::string& el, const std::string& tag, const std::string& key) {
  const size_t t = el.find("<" + tag + " ");
  if (t == std::string::npos) return "";
  const size_t close = el.find('>', t);
  const std::string head = el.substr(t, close == std::string::npos ? close : close - t);
  // The mark starts with a space so that a key cannot match the tail of a longer attribute name.
  // With key dev, the element <target dev='vda' bus='virtio'/> gives vda.
  for (const char* q : {"'", "\""}) {
    const std::string mark = " " + key + "=" + q;
    const size_t k = head.find(mark);
    if (k == std::string::npos) continue;
    const size_t e = head.find(q, k + mark.size());
    if (e != std::string::npos) return head.substr(k + mark.size(), e - k - mark.size());
  }
  return "";
}

// A path of the definition as this process reaches it: under the host root
// when it is there, else as named.
std::string Reached(const std::string& path) {
  const std::string under = talvenor::RootPath(path);
  struct stat st;
  // lstat rather than stat, so a symbolic link counts as present even when its target does not
  // resolve from here; LocalSourceReady then reads the link itself.
  return lstat(under.c_str(), &st) == 0 ? under : path;
}

// The file a loop device serves, from the kernel's record of it, checked
// against the device and inode the device reports. "" with `why` when it
// serves none, or one this process cannot find.
std::string LoopFile(const std::string& dev, std::string* why) {
  const size_t slash = dev.rfind('/');
  const std::string name = dev.substr(slash == std::string::npos ? 0 : slash + 1);
  std::ifstream in("/sys/block/" + name + "/loop/backing_file");
  std::string file;
  LocalDiskFile served;
  // The device reports the device and inode numbers of the file it serves; they are kept to test
  // the path from sysfs below.
  if (!std::getline(in, file) || file.empty() || !LocalDiskBacking(dev, &served)) {
    *why = "its loop device [" + dev + "] serves no file";
    return "";
  }
  constexpr const char kDeleted[] = " (deleted)";
  // The kernel appends this suffix to the path of an unlinked file. It is 10 characters long, and
  // the strict comparison requires some path in front of it.
  if (file.size() > sizeof(kDeleted) - 1 &&
      file.compare(file.size() - (sizeof(kDeleted) - 1), std::string::npos, kDeleted) == 0) {
    *why = "the file of its loop device [" + dev + "] was removed";
    return "";
  }
  struct stat st;
  // A path alone proves little: another file may since have been put in its place, or the name may
  // resolve differently for this process. Matching both device and inode ensures that the space
  // measured later is that of the file really in use.
  if (stat(file.c_str(), &st) != 0 || st.st_dev != served.dev || st.st_ino != served.ino) {
    *why = "the file [" + file + "] of its loop device [" + dev + "] cannot be reached";
    return "";
  }
  return file;
}

}  // namespace

std::vector<GuestLocalSource> GuestLocalSources(const std::string& xml) {
  std::vector<GuestLocalSource> out;
  size_t pos = 0;
  while ((pos = xml.find("<disk ", pos)) != std::string::npos) {
    const size_t end = xml.find("</disk>", pos);
    const std::string el = xml.substr(pos, end == std::string::npos ? end : end - pos);
    const std::string type = Attr(el, "disk", "type");
    const std::string device = Attr(el, "disk", "device");
    GuestLocalSource src;
    src.block = type == "block";
    src.path = Attr(el, "source", src.block ? "dev" : "file");
    src.target = Attr(el, "target", "dev");
    // Read-only media are left out, as are sources without an absolute path, such as network
    // disks.
    if ((type == "file" || type == "block") && device != "cdrom" && device != "floppy" &&
        el.find("<readonly/>") == std::string::npos && !src.path.empty() && src.path[0] == '/')
      out.push_back(src);
    // An element without its end tag was taken to the end of the text, so nothing is left to scan.
    if (end == std::string::npos) break;
    pos = end;
  }
  return out;
}

// Returns true when the source can be used, else false with the cause in `why`. The order matters:
// a loop device is first replaced by its backing file, because the space and read-only checks must
// see the volume holding that file, not the one holding the device node.
bool LocalSourceReady(const GuestLocalSource& src, bool need_room, std::string* why) {
  const std::string named = "disk [" + src.target + "]";
  talvenor::ScopedRootIds root;
  std::string file = Reached(src.path);
  if (src.block) {
    // The link of a disk of this host's repository names its loop device.
    char buf[4096];
    const ssize_t n = readlink(file.c_str(), buf, sizeof(buf) - 1);
    std::string dev = file;
    if (n > 0) {
      buf[n] = '\0';
      // A relative link counts from the link's own directory: /a/b/c pointing to ../x becomes
      // /a/b/../x.
      dev = buf[0] == '/' ? std::string(buf) : file.substr(0, file.rfind('/') + 1) + buf;
    }
    struct stat st;
    if (stat(dev.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
      *why = named + ": its device [" + dev + "] is gone";
      return false;
    }
    // Any other block device has no file system of its own to measure here, so being present is
    // enough, even with `need_room`.
    if (dev.rfind("/dev/loop", 0) != 0) return true;
    std::string lost;
    file = LoopFile(dev, &lost);
    if (file.empty()) {
      *why = named + ": " + lost;
      return false;
    }
  }
  struct statvfs vfs;
  if (statvfs(file.c_str(), &vfs) != 0) {
    *why = named + ": its file [" + file + "] cannot be reached (" + strerror(errno) + ")";
    return false;
  }
  if (vfs.f_flag & ST_RDONLY) {
    *why = named + ": the volume of [" + file + "] is read-only";
    return false;
  }
  // Both factors are widened before multiplying, so a large volume cannot overflow where these
  // types are 32 bits. As an example, 262144 blocks of 4096 bytes are 1 GiB, shown below as 1024
  // MiB.
  const unsigned long long room =
      static_cast<unsigned long long>(vfs.f_bavail) * static_cast<unsigned long long>(vfs.f_frsize);
  if (need_room && room < kPauseMinFreeBytes) {
    *why = std::string(kPauseNoSpace) + " (" + named + ", " + std::to_string(room >> 20) +
           " MiB free, " + std::to_string(kPauseMinFreeBytes >> 20) + " MiB needed)";
    return false;
  }
  return true;
}

std::string PauseReason(const std::map<std::string, DiskFault>& faults) {
  std::string other;
  for (const auto& [target, fault] : faults) {
    // Lack of space on any disk outranks other faults, wherever it comes in the map: vda with
    // kOther and vdb with kNoSpace gives the no-space reason. Otherwise the first kOther target in
    // map order is named.
    if (fault == DiskFault::kNoSpace) return kPauseNoSpace;
    if (fault == DiskFault::kOther && other.empty()) other = target;
  }
  return other.empty() ? "a disk I/O error" : "an I/O error of disk [" + other + "]";
}

// Sets the pause reason, or removes it when `reason` is empty. The conditions are tested inside
// the update callback, against the record it is handed. The callback gives 1 for nothing to change
// and 0 for a change; the caller gets 0 for both.
int GuestPauseRecord(const std::string& id, const std::string& self, const std::string& reason,
                     const std::string& gen) {
  if (!Utils::isUUID(id) || self.empty()) return -EINVAL;
  const int rc = UpdateRecordObject(DB::DashCate::Guest, id, [&](Json::Value& o) {
    if (!o.isObject() || o[DB::_k::host_id].asString() != self) return 1;
    // Clearing looks at neither state nor generation, so a reason left on a guest that has since
    // stopped or restarted can still be removed.
    if (reason.empty()) {
      if (!o.isMember(kGuestPauseReasonKey) && !o.isMember(kGuestPauseGenKey)) return 1;
      o.removeMember(kGuestPauseReasonKey);
      o.removeMember(kGuestPauseGenKey);
      return 0;
    }
    // A guest recorded off or moving, or another instance, is not paused
    // here.
    const std::string current = o[kGuestGenMember].isString() ? o[kGuestGenMember].asString() : "";
    if (!o[DB::_k::state].isInt() || o[DB::_k::state].asInt() != 1 || current != gen) return 1;
    // The same reason for the same generation changes nothing, so repeated reports are harmless.
    if (o[kGuestPauseReasonKey].isString() && o[kGuestPauseReasonKey].asString() == reason &&
        o[kGuestPauseGenKey].isString() && o[kGuestPauseGenKey].asString() == gen)
      return 1;
    o[kGuestPauseReasonKey] = reason;
    o[kGuestPauseGenKey] = gen;
    return 0;
  });
  if (rc == 0 || rc == 1) return 0;
  talvenor::Log(LOG_WARNING, "%s:%d Guest [%s]: its pause reason not recorded (%d)", kFile,
                __LINE__, id.c_str(), rc);
  return rc < 0 ? rc : -EIO;
}

std::string GuestRecordPauseReason(const Json::Value& rec) {
  if (!rec.isObject() || !rec[DB::_k::state].isInt() || rec[DB::_k::state].asInt() != 1)
    return "";
  const Json::Value& reason = rec[kGuestPauseReasonKey];
  const Json::Value& gen = rec[kGuestPauseGenKey];
  const Json::Value& current = rec[kGuestGenMember];
  // A missing generation in the record compares as an empty string, the same rule GuestPauseRecord
  // applies when it stores the reason.
  if (!reason.isString() || !gen.isString() ||
      gen.asString() != (current.isString() ? current.asString() : ""))
    return "";
  return reason.asString();
}

// Clears reasons left on guests outside `paused`. Records of other hosts may reach
// GuestPauseRecord too, which leaves them alone by its host check. A record that cannot be read is
// skipped.
int GuestPauseRecordSweep(const std::string& self, const std::set<std::string>& paused) {
  std::vector<std::string> ids;
  if (vgConfEnum(ids) != 0) return -EIO;
  for (const auto& id : ids) {
    if (paused.count(id)) continue;
    Json::Value o;
    if (DB::Dashboard(DB::DashCate::Guest, id).Get(o, DB::_k::object) != 0 || !o.isObject() ||
        !o.isMember(kGuestPauseReasonKey))
      continue;
    GuestPauseRecord(id, self, "");
  }
  return 0;
}

// `known` carries the last published state from one call to the next, so an unchanged repository
// costs no store write. It is replaced at the end; a failed listing leaves it as it was.
int RepoSpacePublish(std::map<std::string, bool>* known) {
  Json::Value repos;
  if (RepoListInHost(repos) != 0) return -EIO;
  std::map<std::string, bool> now;
  for (const auto& r : repos) {
    const std::string id = r[DB::_k::repository_id].asString();
    const std::string vol = r[DB::_k::location_volume].asString();
    if (!Utils::isUUID(id) || vol.empty() || vol[0] != '/' || vol.find("..") != std::string::npos)
      continue;
    struct statvfs vfs;
    {
      // The scope ends the raised ids before the store and the log are used.
      talvenor::ScopedRootIds root;
      if (statvfs(talvenor::RootPath(vol).c_str(), &vfs) != 0) continue;
    }
    const bool full = static_cast<unsigned long long>(vfs.f_bavail) *
                          static_cast<unsigned long long>(vfs.f_frsize) <
                      kPauseMinFreeBytes;
    const auto was = known->find(id);
    if (was != known->end() && was->second == full) {
      now[id] = full;
      continue;
    }
    // A failed write leaves the repository out of `now`, so the next call finds no known state and
    // writes again.
    if (DB::Dashboard(DB::DashCate::Repository, id).Set(full ? "full" : "ok", kRepoSpacePart) != 0)
      continue;
    // A repository first seen with room is published without a log line; one first seen full is
    // logged.
    if (was != known->end() || full)
      talvenor::Log(full ? LOG_WARNING : LOG_NOTICE, "%s:%d Repository [%s]: %s", kFile, __LINE__,
                    id.c_str(), full ? "its volume is full" : "its volume has room again");
    now[id] = full;
  }
  *known = std::move(now);
  return 0;
}

// True only on a stored full mark. A bad id, a failed read or a repository without a mark gives
// false, so false does not prove there is room.
bool RepoOfDiskFull(const std::string& disk) {
  Json::Value d;
  if (!Utils::isUUID(disk) || DB::Dashboard(DB::DashCate::vDisk, disk).Get(d, DB::_k::object) != 0)
    return false;
  const std::string repo = d[DB::_k::repository_id].asString();
  std::string space;
  return Utils::isUUID(repo) &&
         DB::Dashboard(DB::DashCate::Repository, repo).Get(space, kRepoSpacePart) == 0 &&
         space == "full";
}

}  // namespace UlvoQXC
