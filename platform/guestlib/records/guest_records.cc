// Guest configuration, repository, disk and vNIC records (guestlib/records/guest.h).
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include "guestlib/records/guest.h"
#include "qxc/guest/guest_ids.h"
#include "qxc/cluster/membership.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/faults.h"
#include "qxc/migration/migrate.h"
#include "qxc/store/records.h"
#include "qxc/storage/disk_files.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"
#include "talvenor/random.h"
#include "webapi/webapi.h"

using talvenor::RandomHex;

namespace UlvoQXC {
namespace fs = std::filesystem;
using DB::DashCate;
using DB::Dashboard;
namespace _k = DB::_k;

namespace {

// The failure switch of one core call: true (with the result) when it fires.
bool Fault(const char* fn, int* rc, Json::Value* out = nullptr) {
  return FaultTake(fn, rc, out);
}

// Reads, changes and writes back a record's object in one transaction
// (UpdateRecordObject).
int UpdateObject(const DashCate& cate, const std::string& id,
                 const std::function<int(Json::Value&)>& change) {
  return UpdateRecordObject(cate, id, change);
}

// Turns the store's answers into errno values: 2 means the record is absent (-ENOENT), while
// another non-zero code, or a value that is not a JSON object, is -EIO. Callers can therefore
// index `obj` by member name after a 0.
int GetObject(const DashCate& cate, const std::string& id, Json::Value& obj) {
  if (!Utils::isUUID(id)) return -EINVAL;
  int rc = Dashboard(cate, id).Get(obj, _k::object);
  if (rc == 2) return -ENOENT;
  if (rc != 0 || !obj.isObject()) return -EIO;
  return 0;
}

// Replaces one member inside UpdateObject's transaction, so the other members keep what a
// concurrent writer stored. A missing member is created. The result is that of the transaction,
// such as a failure for an absent record.
int SetMember(const std::string& id, const char* member, const Json::Value& value) {
  return UpdateObject(DashCate::Guest, id, [&](Json::Value& o) {
    o[member] = value;
    return 0;
  });
}

Json::Value ToArray(const std::vector<std::string>& v) {
  Json::Value a(Json::arrayValue);
  for (const auto& s : v) a.append(s);
  return a;
}

// The most disks one repository may hold, as vDiskCreate and vDiskClone enforce it. The whole
// setting must be a positive number: "64" gives 64, while "64k", "0" and an empty text fall back
// to 256.
int LunLimit() {
  std::string v = HostSetting("vdisk_lun_limit", "256");
  char* end = nullptr;
  long n = strtol(v.c_str(), &end, 10);
  return end && *end == '\0' && n > 0 ? static_cast<int>(n) : 256;
}

// Reads a whole category into memory, one store read per id. A List code of 2 means that there are
// no records and counts as success with an empty list. A record that cannot be read, or is not an
// object, is left out without an error, so the result may be shorter than the id list.
int ListObjects(const DashCate& cate, std::vector<Json::Value>& out) {
  out.clear();
  std::vector<std::string> ids;
  int rc = cate.List(ids);
  if (rc == 2) return 0;
  if (rc != 0) return -EIO;
  for (const auto& id : ids) {
    Json::Value o;
    if (Dashboard(cate, id).Get(o, _k::object) == 0 && o.isObject()) out.push_back(o);
  }
  return 0;
}

// Three random bytes after 52:54:00, the prefix customary for QEMU/KVM guests. Nothing here checks
// whether the address is in use; VNicCreate draws again until it finds a free one.
std::string RandomMac() {
  std::random_device rd;
  char buf[32];
  snprintf(buf, sizeof(buf), "52:54:00:%02x:%02x:%02x", rd() & 0xff, rd() & 0xff, rd() & 0xff);
  return buf;
}

// Accepts six pairs of hex digits joined by colons, 6 * 2 + 5 = 17 characters. Either letter case
// passes.
bool ValidMac(const std::string& mac) {
  if (mac.size() != 17) return false;
  for (size_t i = 0; i < mac.size(); ++i) {
    // Counting from 0, the separators stand at 2, 5, 8, 11 and 14, the positions with remainder 2
    // when divided by 3.
    if (i % 3 == 2) {
      if (mac[i] != ':') return false;
    } else if (!isxdigit(static_cast<unsigned char>(mac[i]))) {
      return false;
    }
  }
  return true;
}

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char may hold.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// ---- configuration ----

std::string GuestStateText(int state) {
  switch (state) {
    case kGuestOff:
      return "off";
    case kGuestRunning:
      return "running";
    case kGuestCreating:
      return "being created";
    case kGuestMigrating:
      return "moving to another host";
    case kGuestImporting:
      return "being imported";
    case kGuestStorMigrating:
      return "moving its disks to another repository";
    default:
      return "in state " + std::to_string(state);
  }
}

// Stores a new guest under a fresh UUID. The caller's configuration is copied first and the
// identity, host, state and shutdown reason are written over it, so values for these in `conf`
// have no effect. `id` is set after the object is stored and is untouched on failure.
int vgConfCreate(std::string& id, const Json::Value& conf) {
  int rc = 0;
  // The switch is asked before anything is read or written, so an injected failure leaves the
  // store as it was. The other calls here that have a switch keep the same order.
  if (Fault("vgConfCreate", &rc)) return rc;
  if (!conf.isObject()) return -EINVAL;
  std::string new_id = Utils::GenerateUUID();
  Json::Value obj = conf;
  obj[_k::guest_id] = new_id;
  obj[_k::host_id] = "";
  obj[_k::state] = kGuestOff;
  obj[_k::shutdownreasonvalue] = 0;
  Dashboard rec(DashCate::Guest, new_id);
  if (rec.Set(obj, _k::object) != 0) return -EIO;
  // The state is also kept as text under a key of its own, beside the number inside the object. A
  // new record has to start with both.
  rec.Set("off", _k::state);
  id = new_id;
  return 0;
}

// Answers 1 when a record was removed, 0 when there was none and a negative value on failure. A
// caller that tests for 0 as plain success would misread a real deletion.
int vgConfDelete(const std::string& id) {
  int rc = 0;
  if (Fault("vgConfDelete", &rc)) return rc;
  if (!Utils::isUUID(id)) return -EINVAL;
  Dashboard rec(DashCate::Guest, id);
  // Exist answers 0 for a present key and 2 for an absent one; other codes are store failures, and
  // then neither the QEMU id nor the record is touched.
  int exists = rec.Exist(_k::object);
  if (exists == 2) return 0;
  if (exists != 0) return -EIO;
  // Its QEMU id is free for another guest once no record names it.
  GuestQemuIdsRelease(id);
  return rec.RmDirForce() == 0 ? 1 : -EIO;
}

int vgConfStateGet(const std::string& id, int& state) {
  Json::Value o;
  if (int rc = GetObject(DashCate::Guest, id, o); rc != 0) return rc;
  // A record without a numeric state reads as off, the same default that vgConfStateChange and
  // vgConfHostSet use when they test the state.
  state = o[_k::state].isInt() ? o[_k::state].asInt() : kGuestOff;
  return 0;
}

int vgConfStateSet(const std::string& id, int state) {
  int rc = 0;
  if (Fault("vgConfStateSet", &rc)) return rc;
  // The record's state mirror changes in the same transaction
  // (UpdateRecordObject).
  return SetMember(id, _k::state, state);
}

// Compare and set: the state moves to `to` only if it is `from` at the time of the transaction,
// otherwise the answer is -2 and nothing is written. If two callers both ask for off to running,
// the first gets 0, and the second finds running and gets -2. Use this rather than vgConfStateSet
// when the step depends on the present state.
int vgConfStateChange(const std::string& id, int from, int to) {
  int rc = 0;
  if (Fault("vgConfStateChange", &rc)) return rc;
  rc = UpdateObject(DashCate::Guest, id, [&](Json::Value& o) {
    int now = o[_k::state].isInt() ? o[_k::state].asInt() : kGuestOff;
    if (now != from) return -2;
    o[_k::state] = to;
    return 0;
  });
  return rc;
}

int vgConfStateReset(const std::string& id) { return vgConfStateSet(id, kGuestOff); }

int vgConfHostSet(const std::string& id, const std::string& host_id) {
  int rc = 0;
  if (Fault("vgConfHostSet", &rc)) return rc;
  // An empty host id is allowed and leaves the guest assigned to no host, as vgConfCreate does.
  if (!host_id.empty() && !Utils::isUUID(host_id)) return -EINVAL;
  // Only a guest that is still off changes host: the state is tested in the
  // same transaction, so a power-on in between wins (-2, nothing changed).
  return UpdateObject(DashCate::Guest, id, [&](Json::Value& o) {
    int now = o[_k::state].isInt() ? o[_k::state].asInt() : kGuestOff;
    if (now != kGuestOff) return -2;
    o[_k::host_id] = host_id;
    return 0;
  });
}

int vgConfShutdownReasonSet(const std::string& id, int reason) {
  int rc = 0;
  if (Fault("vgConfShutdownReasonSet", &rc)) return rc;
  return SetMember(id, _k::shutdownreasonvalue, reason);
}

int vgConfShutdownReasonGet(const std::string& id, int& reason) {
  Json::Value o;
  if (int rc = GetObject(DashCate::Guest, id, o); rc != 0) return rc;
  // A missing or non-numeric reason reads as 0, the value vgConfCreate stores.
  reason = o[_k::shutdownreasonvalue].isInt() ? o[_k::shutdownreasonvalue].asInt() : 0;
  return 0;
}

int vgConfCreatingSet(const std::string& id, const std::string& host_id) {
  int rc = 0;
  if (Fault("vgConfCreatingSet", &rc)) return rc;
  return SetMember(id, "creating_host", host_id);
}

int vgConfCreatingClear(const std::string& id) {
  int rc = 0;
  if (Fault("vgConfCreatingClear", &rc)) return rc;
  // The member is removed, not blanked, so the record looks as it did before vgConfCreatingSet.
  // Clearing it twice is harmless, since removing an absent member changes nothing.
  return UpdateObject(DashCate::Guest, id, [](Json::Value& o) {
    o.removeMember("creating_host");
    return 0;
  });
}

// Replaces the whole list. To add or drop single cards without losing a concurrent change, use
// vgConfNicChange, which edits the stored list inside the transaction.
int vgConfNicSet(const std::string& id, const std::vector<std::string>& nics) {
  int rc = 0;
  if (Fault("vgConfNicSet", &rc)) return rc;
  return SetMember(id, "vnics", ToArray(nics));
}

// Removes first, then adds, within one transaction. With [a, b, c] stored, `del` = [b] and `add` =
// [c, d], the pass over the stored list keeps [a, c]; c is then already held and d is appended,
// giving [a, c, d]. An id named in both lists ends up present, moved to the end.
int vgConfNicChange(const std::string& id, const std::vector<std::string>& del,
                    const std::vector<std::string>& add) {
  int rc = 0;
  if (Fault("vgConfNicSet", &rc)) return rc;
  return UpdateObject(DashCate::Guest, id, [&](Json::Value& o) {
    Json::Value nics(Json::arrayValue);
    std::vector<std::string> held;
    for (const auto& n : o["vnics"]) {
      // Entries that are not strings are dropped along with the ones to delete, so the stored list
      // comes out as plain ids.
      if (!n.isString() || std::find(del.begin(), del.end(), n.asString()) != del.end()) continue;
      nics.append(n);
      held.push_back(n.asString());
    }
    for (const auto& n : add)
      if (std::find(held.begin(), held.end(), n) == held.end()) {
        nics.append(n);
        held.push_back(n);
      }
    // Also turns a missing list into an array, because the loop above simply finds nothing to
    // copy.
    o["vnics"] = nics;
    return 0;
  });
}

int vgConfDiskSet(const std::string& id, const std::vector<std::string>& disks) {
  int rc = 0;
  if (Fault("vgConfDiskSet", &rc)) return rc;
  return SetMember(id, "vdisks", ToArray(disks));
}

// The type of the first listed disk whose record can be read; ids that lead nowhere are passed
// over. Type and error share the return value, so a negative result is an error, with -ENOENT when
// no disk could be read.
int vgConfDiskTypeGet(const std::string& id) {
  Json::Value o;
  if (int rc = GetObject(DashCate::Guest, id, o); rc != 0) return rc;
  for (const auto& d : o["vdisks"]) {
    Json::Value disk;
    if (d.isString() && GetObject(DashCate::vDisk, d.asString(), disk) == 0)
      return disk[_k::type].asInt();
  }
  return -ENOENT;
}

int vgConfVersionSet(const std::string& id, const std::string& version) {
  return SetMember(id, "version", version);
}

int vgConfBuildTimestampSet(const std::string& id, long long timestamp) {
  // The cast selects the 64-bit integer form of the JSON value, so the timestamp is not narrowed.
  return SetMember(id, _k::build_timestamp, static_cast<Json::Int64>(timestamp));
}

// Assigns USB devices to a guest unless another guest's record already lists one of them. A single
// clash refuses the complete list with -2; store failures give -1.
int vgConfUsbAtomicSet(const std::string& id, const std::vector<std::string>& usbs) {
  int rc = 0;
  if (Fault("vgConfUsbAtomicSet", &rc)) return rc;
  std::vector<Json::Value> guests;
  if (ListObjects(DashCate::Guest, guests) != 0) return -1;
  for (const auto& g : guests) {
    // The guest's own record is skipped, otherwise saving a list that keeps one of its present
    // devices would clash with itself.
    if (g[_k::guest_id].asString() == id) continue;
    for (const auto& u : g[_k::usbs])
      for (const auto& want : usbs)
        // "unmounted" marks an empty slot, never a device in use.
        if (u.isString() && u.asString() == want && want != "unmounted") return -2;
  }
  return SetMember(id, _k::usbs, ToArray(usbs)) == 0 ? 0 : -1;
}

int vgAuthUpdate() {
  int rc = 0;
  if (Fault("vgAuthUpdate", &rc)) return rc;
  return 0;
}

int haGuestPauseClear(const std::string& id) {
  int rc = 0;
  if (Fault("haGuestPauseClear", &rc)) return rc;
  return SetMember(id, "ha_pause", false);
}

// Prepares the guest's snapshot database, one SQLite file per guest. It may be called again for
// the same guest: an existing table and its rows are kept.
bool GuestSnapDBInit(const std::string& id) {
  int rc = 0;
  if (Fault("GuestSnapDBInit", &rc)) return false;
  // The id becomes part of a file name below, so it must be a UUID before the path is built.
  if (!Utils::isUUID(id)) return false;
  talvenor::ScopedRootIds root;
  std::string dir = talvenor::RootPath("/var/lib/talvenor/qxc/guestsnap");
  std::error_code ec;
  // The error code form does not throw. If the folder cannot be made, opening the database fails
  // next and that is what the caller sees.
  fs::create_directories(dir, ec);
  sqlite3* db = nullptr;
  if (sqlite3_open((dir + "/" + id + ".db").c_str(), &db) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it must be closed to free
    // it; closing a null handle does nothing.
    sqlite3_close(db);
    return false;
  }
  bool ok = sqlite3_exec(db,
                         "CREATE TABLE IF NOT EXISTS snapshots (snap_id TEXT PRIMARY KEY, "
                         "name TEXT, created INTEGER, object TEXT)",
                         nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// ---- repositories ----

static int RepoObject(const std::string& repo_id, Json::Value& repo) {
  return GetObject(DashCate::Repository, repo_id, repo);
}

// The volume of a repository resolved under the host root ("" when bad).
static std::string RepoVolumeDir(const Json::Value& repo) {
  std::string vol = repo[_k::location_volume].asString();
  // The volume must be an absolute path that stays within "/" before it is joined to the host
  // root. An empty result makes the callers stop instead of working on the root itself.
  if (vol.empty() || vol[0] != '/' || !talvenor::PathWithin("/", vol)) return "";
  return talvenor::RootPath(talvenor::NormalizePath(vol));
}

// Answers a positive code for the file system under the repository's volume: 3 for btrfs, 2 for
// ext4, 1 for anything else. Failures are negative, so callers must test the sign before comparing
// codes.
int RepoFSTypeGetById(const std::string& repo_id) {
  int rc = 0;
  if (Fault("RepoFSTypeGetById", &rc)) return rc;
  Json::Value repo;
  if (RepoObject(repo_id, repo) != 0) return -ENOENT;
  std::string dir = RepoVolumeDir(repo);
  struct statfs sfs;
  if (dir.empty() || statfs(dir.c_str(), &sfs) != 0) return -EIO;
  if (sfs.f_type == BTRFS_SUPER_MAGIC) return 3;
  if (sfs.f_type == EXT4_SUPER_MAGIC) return 2;
  return 1;
}

// Builds <volume>/@talvenor/<repository id> under the host root and passes it to
// RepoDiskFolderMake before handing it out. An unreadable record, a bad volume and a folder that
// cannot be had all give "", which callers must test before appending a file name.
std::string RepoFolder(const std::string& repo_id) {
  Json::Value repo;
  if (RepoObject(repo_id, repo) != 0) return "";
  std::string vol = RepoVolumeDir(repo);
  if (vol.empty()) return "";
  std::string dir = vol + "/@talvenor/" + repo_id;
  return RepoDiskFolderMake(dir) ? dir : "";
}

// Writes a copy of the configuration next to the guest's disks, as guests/<guest id>.json. The
// repository is looked up in the guest's record, so the record must exist first.
int RepoGuestLocalConfSet(const std::string& id, const Json::Value& conf) {
  int rc = 0;
  if (Fault("RepoGuestLocalConfSet", &rc)) return rc;
  Json::Value o;
  if (GetObject(DashCate::Guest, id, o) != 0) return -ENOENT;
  std::string dir = RepoFolder(o[_k::repository_id].asString());
  if (dir.empty()) return -EIO;
  talvenor::ScopedRootIds root;
  return talvenor::JsonToFile(conf, dir + "/guests/" + id + ".json", 0600) ? 0 : -EIO;
}

// Finds the file through the guest's record, so it has to run before vgConfDelete; afterwards it
// can answer only -ENOENT.
int RepoGuestLocalConfDelete(const std::string& id) {
  Json::Value o;
  if (GetObject(DashCate::Guest, id, o) != 0) return -ENOENT;
  std::string dir = RepoFolder(o[_k::repository_id].asString());
  if (dir.empty()) return -EIO;
  talvenor::ScopedRootIds root;
  std::string path = dir + "/guests/" + id + ".json";
  // The condition covers both tests before the ?: applies: a file that was already gone counts as
  // deleted, and other unlink errors come back as -errno.
  return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -errno;
}

// ---- virtual disks ----

int vDiskGetMinorInGuest(const std::string& guest_id, int /*format*/, int& minor) {
  int rc = 0;
  if (Fault("vDiskGetMinorInGuest", &rc)) return rc;
  if (!Utils::isUUID(guest_id)) return -EINVAL;
  std::vector<Json::Value> disks;
  if (ListObjects(DashCate::vDisk, disks) != 0) return -EIO;
  int next = 0;
  for (const auto& d : disks)
    if (d[_k::guest_id].asString() == guest_id) next = std::max(next, d["minor"].asInt() + 1);
  minor = next;
  return 0;
}

// Derives the path from the record's repository and the disk id; the file itself is not looked
// for. The record must still exist, which is why vDiskDelete asks for the path before removing it.
std::string vDiskPath(const std::string& id) {
  Json::Value d;
  if (GetObject(DashCate::vDisk, id, d) != 0) return "";
  std::string dir = RepoFolder(d[_k::repository_id].asString());
  return dir.empty() ? "" : dir + "/" + id + ".qcow2";
}

// Returns -1 when the listing fails, so that callers do not take a store failure for an empty
// repository.
static int CountRepoDisks(const std::string& repo_id) {
  std::vector<Json::Value> disks;
  if (ListObjects(DashCate::vDisk, disks) != 0) return -1;
  int n = 0;
  for (const auto& d : disks)
    if (d[_k::repository_id].asString() == repo_id) ++n;
  return n;
}

// Makes the file first and the record last, so a record is not stored before its image exists. A
// failure after the file is made unlinks it again, and `id` is set once both are in place.
int vDiskCreate(const std::string& repo_id, const std::string& guest_id, int format, int minor,
                int mode, unsigned long long size, bool, int type, bool unmap, bool,
                std::string& id) {
  int rc = 0;
  if (Fault("vDiskCreate", &rc)) return rc;
  if (!Utils::isUUID(repo_id) || !Utils::isUUID(guest_id) || size == 0) return -EINVAL;
  int count = CountRepoDisks(repo_id);
  if (count < 0) return -EIO;
  // The limit counts the disks already present: with 256, the 256th disk is still made (count 255)
  // and the next is refused with -2.
  if (count >= LunLimit()) return -2;
  std::string dir = RepoFolder(repo_id);
  if (dir.empty()) return -EIO;
  std::string new_id = Utils::GenerateUUID();
  std::string file = dir + "/" + new_id + ".qcow2";
  std::string qemu_img = HostSetting("qemu_img_bin", "/usr/bin/qemu-img");
  // The file is root's and 0600 before qemu-img writes into it.
  if (int made = DiskFileCreate(file); made != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Disk file [%s] not created: %s", "guest_records.cc", __LINE__,
                  new_id.c_str(), strerror(-made));
    return -EIO;
  }
  // The size goes to qemu-img as a bare number, which it reads as bytes. The arguments are passed
  // as a list, so the path needs no quoting.
  if (QXCRunArgv({qemu_img, "create", "-q", "-f", "qcow2", file, std::to_string(size)}) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d qemu-img failed for disk [%s]", "guest_records.cc", __LINE__,
                  new_id.c_str());
    talvenor::ScopedRootIds root;
    unlink(file.c_str());
    return -EIO;
  }
  Json::Value obj(Json::objectValue);
  obj["vdisk_id"] = new_id;
  obj[_k::repository_id] = repo_id;
  obj[_k::guest_id] = guest_id;
  obj[_k::size] = static_cast<Json::UInt64>(size);
  obj[_k::vdisk_mode] = mode;
  obj[_k::unmap] = unmap;
  obj["minor"] = minor;
  obj[_k::format] = format;
  obj[_k::type] = type;
  obj["file"] = new_id + ".qcow2";
  obj["file_format"] = "qcow2";
  if (Dashboard(DashCate::vDisk, new_id).Set(obj, _k::object) != 0) {
    talvenor::ScopedRootIds root;
    unlink(file.c_str());
    return -EIO;
  }
  id = new_id;
  return 0;
}

// Removes the record and leaves the disk file alone; vDiskDelete is the call that takes both.
int vDiskConfDelete(const std::string& id, bool /*lock*/) {
  int rc = 0;
  if (Fault("vDiskConfDelete", &rc)) return rc;
  if (!Utils::isUUID(id)) return -EINVAL;
  return Dashboard(DashCate::vDisk, id).RmDirForce() == 0 ? 0 : -EIO;
}

// The file goes first, because its path can be worked out only while the record exists. If
// unlinking fails the record stays and the call can be repeated; on a repeat a missing file is no
// error, so the record can still be removed.
int vDiskDelete(const std::string& id, bool /*whole_guest*/, bool lock) {
  int rc = 0;
  if (Fault("vDiskDelete", &rc)) return rc;
  std::string path = vDiskPath(id);
  if (path.empty()) return -ENOENT;
  {
    // The inner block ends the root identity before the record is deleted.
    talvenor::ScopedRootIds root;
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return -errno;
  }
  return vDiskConfDelete(id, lock);
}

// Makes a copy-on-write copy in the source's own repository: the new file shares the source's
// blocks until one side is written. The record follows after the file, and a failure to store it
// unlinks the copy.
int vDiskClone(const std::string& src_id, const std::string& guest_id, std::string& id) {
  int rc = 0;
  if (Fault("vDiskClone", &rc)) return rc;
  Json::Value src;
  if (GetObject(DashCate::vDisk, src_id, src) != 0 || !Utils::isUUID(guest_id)) return -ENOENT;
  std::string repo_id = src[_k::repository_id].asString();
  int count = CountRepoDisks(repo_id);
  if (count < 0) return -EIO;
  if (count >= LunLimit()) return -2;
  std::string from = vDiskPath(src_id);
  std::string dir = RepoFolder(repo_id);
  if (from.empty() || dir.empty()) return -EIO;
  std::string new_id = Utils::GenerateUUID();
  std::string to = dir + "/" + new_id + ".qcow2";
  {
    talvenor::ScopedRootIds root;
    // O_NOFOLLOW refuses a source whose last path element is a symbolic link.
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return -errno;
    // O_EXCL makes the open fail instead of writing into an existing file, and 0600 restricts the
    // file from the moment it exists.
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
      close(in);
      return -errno;
    }
    // FICLONE works within one file system that supports shared extents, such as btrfs. Elsewhere
    // the ioctl fails, the empty target is removed and the caller gets -EIO; there is no fallback
    // to a full copy.
    bool ok = ioctl(out, FICLONE, in) == 0;
    close(in);
    close(out);
    if (!ok) {
      unlink(to.c_str());
      return -EIO;
    }
  }
  // The new record starts as a copy, so size, mode, format, type and also the minor carry over
  // from the source. Only the disk id, the guest and the file name are replaced.
  Json::Value obj = src;
  obj["vdisk_id"] = new_id;
  obj[_k::guest_id] = guest_id;
  obj["file"] = new_id + ".qcow2";
  if (Dashboard(DashCate::vDisk, new_id).Set(obj, _k::object) != 0) {
    talvenor::ScopedRootIds root;
    unlink(to.c_str());
    return -EIO;
  }
  id = new_id;
  return 0;
}

int vDiskModeSet(const std::string& id, int mode) {
  return UpdateObject(DashCate::vDisk, id, [&](Json::Value& o) {
    o[_k::vdisk_mode] = mode;
    return 0;
  });
}

int vDiskUnmapSet(const std::string& id, bool unmap) {
  return UpdateObject(DashCate::vDisk, id, [&](Json::Value& o) {
    o[_k::unmap] = unmap;
    return 0;
  });
}

// ---- vNICs ----

int VNicCreate(const std::string& guest_id, const std::string& network_id, bool prefer_sriov,
               int vnic_type, const std::string& mac, std::string& id) {
  int rc = 0;
  if (Fault("VNicCreate", &rc)) return rc;
  // An empty network id: a card on no switch.
  if (!Utils::isUUID(guest_id) || (!network_id.empty() && !Utils::isUUID(network_id)))
    return -EINVAL;
  std::vector<Json::Value> nics;
  if (ListObjects(DashCate::vNic, nics) != 0) return -EIO;
  // Lower case is the form compared and stored, so 52:54:00:AB:CD:EF and 52:54:00:ab:cd:ef count
  // as one address.
  std::string use = Lower(mac);
  if (!use.empty() && !ValidMac(use)) return -EINVAL;
  // Looks through the cards read above, across all guests and networks. Stored addresses are
  // lowered too, in case a record holds capitals.
  auto taken = [&](const std::string& m) {
    for (const auto& n : nics)
      if (Lower(n[_k::mac_address].asString()) == m) return true;
    return false;
  };
  // Without a given address, random ones are drawn until one is free. A given address that is in
  // use is refused with -3, not replaced.
  if (use.empty()) {
    do {
      use = RandomMac();
    } while (taken(use));
  } else if (taken(use)) {
    return -3;
  }
  std::string new_id = Utils::GenerateUUID();
  Json::Value obj(Json::objectValue);
  obj["vnic_id"] = new_id;
  obj[_k::guest_id] = guest_id;
  obj["network_group_id"] = network_id;
  obj[_k::mac_address] = use;
  obj[_k::vnic_type] = vnic_type;
  obj[_k::prefer_sriov] = prefer_sriov;
  if (Dashboard(DashCate::vNic, new_id).Set(obj, _k::object) != 0) return -EIO;
  id = new_id;
  return 0;
}

int VNicDelete(const std::string& id, bool /*lock*/) {
  int rc = 0;
  if (Fault("VNicDelete", &rc)) return rc;
  if (!Utils::isUUID(id)) return -EINVAL;
  return Dashboard(DashCate::vNic, id).RmDirForce() == 0 ? 0 : -EIO;
}

int VNicNetParamSet(const std::string& id, const Json::Value& setting) {
  int rc = 0;
  if (Fault("VNicNetParamSet", &rc)) return rc;
  if (!setting.isObject()) return -EINVAL;
  return UpdateObject(DashCate::vNic, id, [&](Json::Value& o) {
    // The setting replaces the stored one as a whole; members missing from the new object are not
    // kept from the old.
    o["network_setting"] = setting;
    return 0;
  });
}

// ---- images ----

bool GuestImageIsValidID(const std::string& text) {
  Json::Value o;
  return Utils::isUUID(text) && GetObject(DashCate::Image, text, o) == 0;
}

bool GuestImageIsValidDsPath(const std::string& text) {
  // A NAS path: "/volumeN/..." naming a file, no "." or ".." segment.
  if (text.rfind("/volume", 0) != 0 || text.size() > 4096) return false;
  // Comparing with the normalized form rejects doubled slashes and dot segments, since normalizing
  // would change them. This is a check of the text alone; no file is looked up.
  if (!talvenor::PathWithin("/", text) || talvenor::NormalizePath(text) != text) return false;
  // The search starts at 1 to skip the leading slash. In "/volume1/a.img" it finds position 8, and
  // text follows it; "/volume1" has no second slash and is refused.
  size_t slash = text.find('/', 1);
  return slash != std::string::npos && slash + 1 < text.size();
}

namespace Utils {
// Seconds east of UTC as of now, daylight saving included: a zone two hours ahead gives 7200. The
// value can change during the year, so it should not be kept for long.
int GetNXOTimezoneOffset() {
  time_t now = time(nullptr);
  struct tm lt;
  localtime_r(&now, &lt);
  return static_cast<int>(lt.tm_gmtoff);
}

namespace {
std::string UploadRoot() { return talvenor::RootPath("/var/run/talvenor/upload"); }
std::string UploadTaskDir() { return talvenor::RootPath("/var/lib/talvenor/qxc/uploads"); }
}  // namespace

bool IsUploadedFile(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.size() > 4096) return false;
  if (talvenor::NormalizePath(path) != path) return false;
  // The closing slash keeps a sibling folder whose name merely begins like the upload root from
  // matching.
  const std::string root = UploadRoot() + "/";
  if (path.compare(0, root.size(), root) != 0) return false;
  std::string rest = path.substr(root.size());
  size_t slash = rest.find('/');
  // With the root cut off, "t1/a.iso" passes. "a.iso" has no folder, "t1/" has no file name and
  // "t1/x/a.iso" lies too deep.
  if (slash == std::string::npos || slash == 0 || slash + 1 >= rest.size() ||
      rest.find('/', slash + 1) != std::string::npos)
    return false;
  std::string dir = root + rest.substr(0, slash);
  talvenor::ScopedRootIds ids;
  struct stat st;
  // lstat does not follow links, so a symbolic link in place of the upload root, the folder or the
  // file is refused at its own step.
  if (lstat(UploadRoot().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return true;
}

// Gives an uploaded file a random name within its own folder. `new_path` is set only when the
// rename succeeded.
int RandomRename(const std::string& path, std::string& new_path) {
  if (!IsUploadedFile(path)) return -EINVAL;
  std::string dir = path.substr(0, path.rfind('/'));
  std::string name = path.substr(path.rfind('/') + 1);
  talvenor::ScopedRootIds ids;
  // Both names below are relative to this descriptor, so the file stays in the folder opened here
  // even if the path is changed meanwhile.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return -errno;
  std::string fresh = "upload_" + RandomHex(12);
  // RENAME_NOREPLACE fails with EEXIST instead of overwriting a file of that name. The error is
  // saved before close, which may change errno.
  int rc = renameat2(dfd, name.c_str(), dfd, fresh.c_str(), RENAME_NOREPLACE) == 0 ? 0 : -errno;
  close(dfd);
  if (rc == 0) new_path = dir + "/" + fresh;
  return rc;
}

int UploadFileTaskIdGenerater(const std::string& path, std::string& task_id) {
  int rc = 0;
  if (Fault("UploadFileTaskIdGenerater", &rc)) return rc;
  // The prefix has 10 characters and UploadFileByTaskId expects 26 in all, so the random part has
  // to be 16 hex digits. Change both places together.
  std::string id = "QXCUpload_" + RandomHex(8);
  Json::Value rec(Json::objectValue);
  rec["task_id"] = id;
  rec["path"] = path;
  talvenor::ScopedRootIds ids;
  std::error_code ec;
  fs::create_directories(UploadTaskDir(), ec);
  if (!talvenor::JsonToFile(rec, UploadTaskDir() + "/" + id + ".json", 0600)) return -EIO;
  task_id = id;
  return 0;
}

std::string UploadFileByTaskId(const std::string& task_id) {
  // The shape is checked before the id becomes a file name: the prefix, 26 characters, and hex
  // digits after the first 10. A slash or dot therefore cannot reach the path below.
  if (task_id.rfind("QXCUpload_", 0) != 0 || task_id.size() != 26) return "";
  for (char c : task_id.substr(10))
    if (!isxdigit(static_cast<unsigned char>(c))) return "";
  Json::Value rec;
  talvenor::ScopedRootIds ids;
  if (!talvenor::JsonFromFile(UploadTaskDir() + "/" + task_id + ".json", &rec)) return "";
  return rec["path"].asString();
}

int UploadTaskGetPathByTaskId(const std::string& task_id, std::string& path) {
  std::string found = UploadFileByTaskId(task_id);
  if (found.empty()) return -ENOENT;
  path = found;
  return 0;
}

// Removes the task's record and leaves the uploaded file in place. The lookup first also checks
// the id's form, and an unknown task gives -ENOENT.
int UploadTaskIdDestroy(const std::string& task_id) {
  if (UploadFileByTaskId(task_id).empty()) return -ENOENT;
  talvenor::ScopedRootIds ids;
  return ::unlink((UploadTaskDir() + "/" + task_id + ".json").c_str()) == 0 ? 0 : -errno;
}

}  // namespace Utils

// ---- task polling ----

bool TaskQPolling::Status(const std::string& task_id, Json::Value& out) {
  ULVO::APIPolling p;
  p.SetRequest(request_);
  bool ok = p.Status(task_id, out);
  // The error is copied out because the polling object lives only for this call.
  error_ = p.GetError();
  return ok;
}

bool TaskQPolling::Stop(const std::string& task_id, bool remove) {
  ULVO::APIPolling p;
  p.SetRequest(request_);
  bool ok = p.Stop(task_id, remove);
  error_ = p.GetError();
  return ok;
}

}  // namespace UlvoQXC
