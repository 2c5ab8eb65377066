/*
 * Takes, lists, restores, clones and deletes snapshots that cover a group of targets at once, a
 * target being a LUN's file, a shared folder or a volume. TargetOperation turns a target into its
 * live path and the folder for its snapshots. TargetGroupOperation keeps a group.json per group,
 * whose meta_dir names the folder of gsnaps.json, the array of snapshot records. One snapshot id
 * names both the record and each target's part on disk, which is how the two are matched. Creation
 * writes the record last and deletion removes it last. Record changes read and rewrite the whole
 * array, so two changes to one group must not overlap.
 */
#include "drgroup/target_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>

#include "btrfsvol/btrfsvol.h"
#include "drgroup/drgroup.h"
#include "guestlib/front/ova_staging.h"
#include "guestlib/front/shares.h"
#include "guestlib/records/guest.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace fs = std::filesystem;

namespace UlvoDR {

// These records are stored on disk and read back by TargetsOf, which takes kind as a number. The
// numeric values of the kinds must therefore stay as they are.
Json::Value Target::ToJson() const {
  Json::Value v(Json::objectValue);
  v["name"] = name;
  v["kind"] = kind;
  return v;
}

namespace {

// The name becomes a path component, so a slash is refused, and the check of the first character
// also covers "." and "..". Refusing a leading '@' keeps shares apart from folders such as
// @GroupSnap and, below it, @lun and @volume.
bool ShareNameOk(const std::string& n) {
  return !n.empty() && n.size() <= 255 && n[0] != '@' && n[0] != '.' &&
         n.find('/') == std::string::npos;
}

// Accepts "volume" followed by one to six digits: "volume1" has 7 characters and "volume999999"
// has 12, while "volume" alone is too short.
bool VolumeNameOk(const std::string& n) {
  if (n.size() < 7 || n.size() > 12 || n.compare(0, 6, "volume") != 0) return false;
  return std::all_of(n.begin() + 6, n.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A LUN is a virtual disk's file: its name is the disk id.
bool LunNameOk(const std::string& n) { return UlvoQXC::Utils::isUUID(n); }

// Uses lstat, so a symbolic link to a file does not count as a regular file.
bool IsRegularFile(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A target's snapshot: a reflinked file for a LUN, else a subvolume.
bool IsSnapshot(const Target& target, const std::string& path) {
  if (target.kind == Target::kLun) return IsRegularFile(path);
  return ULVOBtrfsIsSubVol(path.c_str()) == 1;
}

}  // namespace

// The name is checked against the rule of its kind before a path is built from it. An empty result
// stands for an unknown kind, a bad name, or a target that cannot be located, and callers test for
// it. A LUN's file counts only when it lies on a volume.
std::string TargetOperation::Path() const {
  if (target_.kind == Target::kLun && LunNameOk(target_.name)) {
    const std::string p = UlvoQXC::vDiskPath(target_.name);
    return p.empty() || UlvoQXC::Ova::VolumeOfPath(p).empty() ? "" : p;
  }
  if (target_.kind == Target::kShare && ShareNameOk(target_.name)) {
    std::string vp;
    if (UlvoTalvenor::GetVolumePathOfShareFolder("/" + target_.name, vp) != 0) return "";
    return vp;
  }
  if (target_.kind == Target::kVolume && VolumeNameOk(target_.name)) {
    return talvenor::RootPath("/" + target_.name);
  }
  return "";
}

// The folder lies on the target's own volume, because reflinks and btrfs snapshots cannot cross
// file systems. Examples: volume1 gives /volume1/@GroupSnap/@volume, a share at /volume1/data
// gives /volume1/@GroupSnap/data, and a LUN gives /volume1/@GroupSnap/@lun/<disk id>. The snapshot
// id is appended by the callers.
std::string TargetOperation::SnapDir() const {
  std::string p = Path();
  if (p.empty()) return "";
  if (target_.kind == Target::kVolume) return p + "/@GroupSnap/@volume";
  if (target_.kind == Target::kLun) {
    return talvenor::RootPath(UlvoQXC::Ova::VolumeOfPath(p)) + "/@GroupSnap/@lun/" + target_.name;
  }
  return fs::path(p).parent_path().string() + "/@GroupSnap/" + target_.name;
}

bool TargetOperation::ListSnapshots(std::vector<TargetSnap>& out) {
  talvenor::ScopedRootIds root;
  out.clear();
  std::string dir = SnapDir();
  if (dir.empty()) {
    SetErr(402, "bad target");
    return false;
  }
  std::error_code ec;
  // The folder is made with the first snapshot, so a missing one means an empty list and success.
  if (!fs::is_directory(dir, ec)) return true;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    // Other entries in the folder are passed over, such as a plain folder where a subvolume is
    // expected.
    if (!IsSnapshot(target_, e.path().string())) continue;
    struct stat st {};
    if (stat(e.path().c_str(), &st) != 0) continue;
    out.push_back({e.path().filename().string(), static_cast<int64_t>(st.st_mtime)});
  }
  // Directory iteration has no defined order; sorting by id makes the result repeatable.
  std::sort(out.begin(), out.end(),
            [](const TargetSnap& a, const TargetSnap& b) { return a.id < b.id; });
  return true;
}

}  // namespace UlvoDR

namespace UlvoDRGroup {

namespace {

constexpr const char* kFile = "target_group.cc";

std::string GroupRoot() { return talvenor::RootPath("/var/packages/Talvenor/etc/drgroup"); }

// The id becomes a folder name below GroupRoot. "." and ".." consist of permitted characters, so
// they need their own test.
bool GroupIdOk(const std::string& id) {
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-' || c == '.';
  });
}

std::string GroupFile(const std::string& id) { return GroupRoot() + "/" + id + "/group.json"; }

// The order of the tests matters: the id is checked before it enters a path, and members are
// looked up only once the value is known to be an object. After success, callers can rely on
// targets being an array and meta_dir a string.
bool LoadGroup(const std::string& id, Json::Value& g) {
  return GroupIdOk(id) && talvenor::JsonFromFile(GroupFile(id), &g) && g.isObject() &&
         g["targets"].isArray() && g["meta_dir"].isString();
}

std::string SnapsFile(const Json::Value& g) { return g["meta_dir"].asString() + "/gsnaps.json"; }

// A group that has no record file yet gives an empty array, so the first snapshot can simply be
// appended.
Json::Value LoadSnaps(const Json::Value& g) {
  Json::Value a;
  if (!talvenor::JsonFromFile(SnapsFile(g), &a) || !a.isArray()) a = Json::Value(Json::arrayValue);
  return a;
}

std::vector<UlvoDR::Target> TargetsOf(const Json::Value& arr) {
  std::vector<UlvoDR::Target> out;
  for (const auto& t : arr) out.push_back({t["name"].asString(), t["kind"].asInt()});
  return out;
}

// The record is const, so a member it lacks reads as null and comes out as an empty string, 0 or
// false instead of being added.
GsnapshotInfo InfoOf(const Json::Value& r) {
  GsnapshotInfo i;
  i.gsnap_id = r["gsnap_id"].asString();
  i.group_id = r["group_id"].asString();
  i.desc = r["desc"].asString();
  i.is_user_locked = r["is_user_locked"].asBool();
  i.cwtype = r["cwtype"].asInt();
  i.status = r["status"].asInt();
  i.create_time = r["create_time"].asInt64();
  i.targets = TargetsOf(r["targets"]);
  return i;
}

// The group holding a snapshot, its records and the record's index; false
// with 404 recorded on `err` when no group holds it.
bool FindSnap(UlvoDRCore::ErrRecorder& err, const std::string& gsnap_id, Json::Value& group,
              Json::Value& snaps, int& index) {
  // The id alone does not tell its group, so the groups are searched in name order and the first
  // match ends the search. The index is valid only for the returned array. On failure, group and
  // snaps may still hold data of the last group tried.
  std::vector<std::string> groups;
  if (TargetGroupOperation::GroupList(groups)) {
    for (const auto& id : groups) {
      // GroupList returns folder names without looking inside. A default metadata folder lies
      // under the same root and has no group.json of its own, so it is skipped here.
      if (!LoadGroup(id, group)) continue;
      snaps = LoadSnaps(group);
      for (Json::ArrayIndex i = 0; i < snaps.size(); ++i) {
        if (snaps[i]["gsnap_id"].asString() == gsnap_id) {
          index = static_cast<int>(i);
          return true;
        }
      }
    }
  }
  err.SetErr(404, "no such snapshot");
  return false;
}

// Writes `snaps` as the snapshot records of group `g`; false with 500
// recorded on `err` when they cannot be written.
bool WriteSnaps(UlvoDRCore::ErrRecorder& err, const Json::Value& snaps, const Json::Value& g) {
  if (talvenor::JsonToFile(snaps, SnapsFile(g))) return true;
  err.SetErr(500, "cannot write the snapshot records");
  return false;
}

// Carries on after a failure so that as much as possible is removed, and returns false if a
// removal failed. It serves both as the undo step of GsnapshotCreate and as the first half of
// GsnapshotDelete.
bool DeleteTargetSnaps(const std::vector<UlvoDR::Target>& targets, const std::string& id) {
  bool ok = true;
  for (const auto& t : targets) {
    std::string dir = UlvoDR::TargetOperation(t).SnapDir();
    // A target that can no longer be located, such as a removed share, does not count as a
    // failure; its record can still be deleted.
    if (dir.empty()) continue;
    const std::string snap = dir + "/" + id;
    if (t.kind == UlvoDR::Target::kLun) {
      // A file that is already gone counts as removed, so a deletion that failed halfway can be
      // repeated.
      if (unlink(snap.c_str()) != 0 && errno != ENOENT) ok = false;
    } else if (ULVOBtrfsDeleteSubvolFaultTolerant(snap.c_str()) != 0) {
      ok = false;
    }
  }
  return ok;
}

// Snapshots one target at `snap`: a reflink copy of a LUN's file, else a
// btrfs snapshot of the subvolume.
bool TakeTargetSnap(const UlvoDR::Target& t, const std::string& snap) {
  const std::string path = UlvoDR::TargetOperation(t).Path();
  if (t.kind == UlvoDR::Target::kLun) return ReflinkFile(path, snap, false);
  return ULVOBtrfsSnapshotTake(path.c_str(), snap.c_str()) == 0;
}

// --- restore and clone ---

// The names in folder `dir` with their lstat data; false when it cannot be
// read.
bool Entries(const std::string& dir, std::map<std::string, struct stat>& out) {
  out.clear();
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Links are described themselves, not what they point to. An entry that disappears between
    // readdir and lstat is left out.
    if (lstat((dir + "/" + name).c_str(), &st) == 0) out[name] = st;
  }
  closedir(d);
  return true;
}

// A folder that belongs to another tree than the one being copied: a
// subvolume (or mount) inside it, or the empty stand-in a btrfs snapshot
// shows for a subvolume that was nested in its source (inode 2).
bool Foreign(const struct stat& st, dev_t dev) {
  // Inode 256 is the root of a btrfs subvolume, and a differing device number shows a mount or
  // another subvolume. The test is meant for entries inside a tree: the root of a share or volume
  // is itself inode 256 and would match too.
  return S_ISDIR(st.st_mode) && (st.st_dev != dev || st.st_ino == 2 || st.st_ino == 256);
}

// Removes `path` and what it holds, except foreign folders (and the
// folders leading to them). False on a failure.
bool RemoveEntry(const std::string& path, dev_t dev) {
  struct stat st {};
  // An entry that is already gone counts as removed.
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0;
  if (Foreign(st, dev)) return true;
  std::map<std::string, struct stat> children;
  if (!Entries(path, children)) return false;
  bool ok = true, kept = false;
  for (const auto& [name, cst] : children) {
    if (Foreign(cst, dev)) {
      kept = true;
    } else if (!RemoveEntry(path + "/" + name, dev)) {
      ok = false;
    } else if (S_ISDIR(cst.st_mode) && access((path + "/" + name).c_str(), F_OK) == 0) {
      kept = true;  // it still holds a subvolume
    }
  }
  // A folder that still leads to a foreign folder is left standing without this being a failure. A
  // true result therefore does not prove that the path is gone.
  if (ok && !kept && rmdir(path.c_str()) != 0) ok = false;
  return ok;
}

// Gives `path` the owner and mode of `from`, and with `times` its times.
void CopyAttrs(const std::string& path, const struct stat& from, bool times = true) {
  // The owner is set before the mode, because changing the owner can clear the setuid and setgid
  // bits.
  if (lchown(path.c_str(), from.st_uid, from.st_gid) != 0) {
    talvenor::Log(LOG_WARNING, "%s:%d Cannot set the owner of [%s]: %m", kFile, __LINE__,
                  path.c_str());
  }
  // Skipped for links, since chmod would follow the link and change its target.
  if (!S_ISLNK(from.st_mode)) chmod(path.c_str(), from.st_mode & 07777);
  if (!times) return;
  const struct timespec at[2] = {from.st_atim, from.st_mtim};
  utimensat(AT_FDCWD, path.c_str(), at, AT_SYMLINK_NOFOLLOW);
}

// Puts a reflinked copy of the file `from` (or a copy of the link) at `to`
// through a temporary name in the same folder.
bool CopyEntry(const std::string& from, const std::string& to, const struct stat& st) {
  // The copy is finished under the temporary name and then renamed over the old entry. Readers see
  // either the old or the new file whole, and a failed copy leaves the old one in place.
  const std::string tmp =
      fs::path(to).parent_path().string() + "/.gsnap-restore." + std::to_string(getpid());
  // Clears a leftover of an earlier run; otherwise O_EXCL or symlink would fail on the existing
  // name.
  unlink(tmp.c_str());
  bool ok = false;
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = readlink(from.c_str(), buf.data(), buf.size() - 1);
    // readlink adds no terminating zero, so the string is built from the returned length.
    ok = n >= 0 && symlink(std::string(buf.data(), n).c_str(), tmp.c_str()) == 0;
  } else {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // FICLONE shares the data blocks instead of copying them, which requires both files to be on
    // the same file system.
    ok = in >= 0 && out >= 0 && ioctl(out, FICLONE, in) == 0;
    if (in >= 0) close(in);
    if (out >= 0) close(out);
  }
  if (ok) {
    // Owner, mode and times are set before the rename, so the file does not appear under its real
    // name with the temporary 0600 mode.
    CopyAttrs(tmp, st);
    ok = rename(tmp.c_str(), to.c_str()) == 0;
  }
  if (!ok) {
    talvenor::Log(LOG_ERR, "%s:%d Cannot copy [%s] to [%s]: %m", kFile, __LINE__, from.c_str(),
                  to.c_str());
    unlink(tmp.c_str());
  }
  return ok;
}

// Makes the folder `dst` (device `ddev`) hold what the snapshot folder
// `src` (device `sdev`) holds; foreign folders on either side are left
// out, and with `skip_system` so are the '@' folders and files at this
// level. Sockets, pipes and device nodes are not copied.
bool SyncTree(const std::string& src, const std::string& dst, dev_t sdev, dev_t ddev,
              bool skip_system) {
  std::map<std::string, struct stat> have, want;
  // Both folders are read before anything is changed; if either cannot be read, this level is left
  // untouched.
  if (!Entries(src, want) || !Entries(dst, have)) return false;
  bool ok = true;
  // The first pass clears away live entries that the snapshot lacks or holds as another type.
  // Example: if "a" is now a folder but was a file in the snapshot, the folder has to go first,
  // because a file cannot be renamed over a folder.
  for (const auto& [name, st] : have) {
    if ((skip_system && name[0] == '@') || Foreign(st, ddev)) continue;
    auto w = want.find(name);
    const mode_t type = st.st_mode & S_IFMT;
    // Only folders, regular files and links can stay for the second pass. A live socket, pipe or
    // device node is removed even if the snapshot has one of the same name.
    if (w != want.end() && !Foreign(w->second, sdev) && (w->second.st_mode & S_IFMT) == type &&
        (type == S_IFDIR || type == S_IFREG || type == S_IFLNK)) {
      continue;  // synchronised or replaced below
    }
    if (!RemoveEntry(dst + "/" + name, ddev)) ok = false;
  }
  // The second pass brings over what the snapshot holds. File contents are not compared: each
  // regular file is replaced by a fresh reflink, which costs little since the data is shared.
  for (const auto& [name, st] : want) {
    if ((skip_system && name[0] == '@') || Foreign(st, sdev)) continue;
    auto h = have.find(name);
    if (h != have.end() && Foreign(h->second, ddev)) continue;  // a subvolume stays
    const std::string from = src + "/" + name, to = dst + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      struct stat cur {};
      // The folder may have stayed from the first pass. A new one starts with mode 0700 and gets
      // its real mode once it is filled.
      if (lstat(to.c_str(), &cur) != 0) {
        if (mkdir(to.c_str(), 0700) != 0 || lstat(to.c_str(), &cur) != 0) {
          ok = false;
          continue;
        }
      }
      // Below the top level, names with '@' are ordinary data, so skip_system is not passed on.
      if (!S_ISDIR(cur.st_mode) || !SyncTree(from, to, sdev, ddev, false)) ok = false;
      // Done after the contents, because adding and removing entries changes the folder's
      // modification time.
      if (S_ISDIR(cur.st_mode)) CopyAttrs(to, st);
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      if (!CopyEntry(from, to, st)) ok = false;
    }
  }
  return ok;
}

// True when a process of this host has the file open.
bool FileInUse(const std::string& path) {
  // Compares device and inode of the file with those of every descriptor found under
  // /proc/<pid>/fd. stat follows the descriptor link to the open file, so a process that opened it
  // under another name or hard link is found as well.
  struct stat want {};
  if (stat(path.c_str(), &want) != 0) return false;
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  bool used = false;
  while (!used) {
    struct dirent* p = readdir(proc);
    if (!p) break;
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    const std::string fd_dir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    // The process may have ended since its entry was read; it is passed over.
    if (!fds) continue;
    while (struct dirent* f = readdir(fds)) {
      struct stat st {};
      if (f->d_name[0] == '.' || stat((fd_dir + "/" + f->d_name).c_str(), &st) != 0) continue;
      if (st.st_dev == want.st_dev && st.st_ino == want.st_ino) {
        used = true;
        break;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return used;
}

// Puts the target snapshot `snap` back into the target at `path`.
bool RestoreTarget(const UlvoDR::Target& t, const std::string& snap, const std::string& path) {
  // The live data is read before anything is written, since a LUN's owner and mode are put back
  // from it afterwards. For the other kinds the two device numbers let SyncTree recognise foreign
  // folders on each side.
  struct stat live {}, held {};
  if (lstat(path.c_str(), &live) != 0 || lstat(snap.c_str(), &held) != 0) return false;
  if (t.kind == UlvoDR::Target::kLun) {
    if (!ReflinkFile(snap, path, true)) return false;
    CopyAttrs(path, live, false);  // the disk keeps its owner and mode
    return true;
  }
  // A volume's top level holds @GroupSnap, including the snapshot files of LUNs. Without
  // skip_system a volume restore would also take that folder back to its older state. SyncTree
  // works on the contents, so the owner and mode of the top folder itself stay as they are.
  bool ok = SyncTree(snap, path, held.st_dev, live.st_dev, t.kind == UlvoDR::Target::kVolume);
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    // Flushes the file system so that a restore reported as successful has reached the disk.
    if (syncfs(fd) != 0) ok = false;
    close(fd);
  }
  return ok;
}

// Where the clone of target `t` (at `path`) from snapshot `id` goes.
std::string ClonePath(const UlvoDR::Target& t, const std::string& path, const std::string& id) {
  // The clone stays on the volume of its source. With id X, a share at /volume1/data gives
  // /volume1/data_X, volume1 gives /volume1/volume1_X inside itself, and a LUN file <disk id>.img
  // gives <disk id>_X.img beside it.
  const fs::path p(path);
  if (t.kind == UlvoDR::Target::kLun) {
    return p.parent_path().string() + "/" + t.name + "_" + id + p.extension().string();
  }
  if (t.kind == UlvoDR::Target::kVolume) return path + "/" + t.name + "_" + id;
  return p.parent_path().string() + "/" + t.name + "_" + id;
}

// Undo step of GsnapshotClone; results are ignored because the clone has already failed by then.
void RemoveClone(const UlvoDR::Target& t, const std::string& clone) {
  if (t.kind == UlvoDR::Target::kLun) {
    unlink(clone.c_str());
  } else {
    ULVOBtrfsDeleteSubvolFaultTolerant(clone.c_str());
  }
}

// The targets without repeats, in their order.
std::vector<UlvoDR::Target> Distinct(const std::vector<UlvoDR::Target>& targets) {
  std::vector<UlvoDR::Target> out;
  std::set<UlvoDR::Target> seen;
  for (const auto& t : targets) {
    // insert reports false for a target already seen, so the first occurrence keeps its place.
    if (seen.insert(t).second) out.push_back(t);
  }
  return out;
}

// The target's path and the path of its part of snapshot `id`; false with
// 404 recorded when the target or its snapshot is not on this host.
bool TargetAndSnap(UlvoDRCore::ErrRecorder& err, const UlvoDR::Target& t, const std::string& id,
                   std::string& path, std::string& snap) {
  UlvoDR::TargetOperation op(t);
  path = op.Path();
  const std::string dir = op.SnapDir();
  if (path.empty() || dir.empty() || access(path.c_str(), F_OK) != 0) {
    err.SetErr(404, "target [" + t.name + "] is not on this host");
    return false;
  }
  snap = dir + "/" + id;
  if (!UlvoDR::IsSnapshot(t, snap)) {
    err.SetErr(404, "the snapshot of target [" + t.name + "] is missing");
    return false;
  }
  return true;
}

}  // namespace

// Works in two passes. The first finds each target and its snapshot and refuses LUNs that are in
// use, so 404 and 409 are returned before any data has changed. The second restores in record
// order and stops at the first failure with 500; targets restored before that point keep the
// restored state.
bool TargetGroupOperation::GsnapshotRestore(const std::string& gsnap_id) {
  talvenor::ScopedRootIds root;
  ClearErr();
  Json::Value g, snaps;
  int i = 0;
  if (!FindSnap(*this, gsnap_id, g, snaps, i)) return false;
  GsnapshotInfo info = InfoOf(snaps[i]);
  info.targets = Distinct(info.targets);
  std::vector<std::pair<std::string, std::string>> plan;  // target path, snapshot path
  for (const auto& t : info.targets) {
    std::string path, snap;
    if (!TargetAndSnap(*this, t, gsnap_id, path, snap)) return false;
    if (t.kind == UlvoDR::Target::kLun && FileInUse(path)) {
      SetErr(409, "target [" + t.name + "] is busy");
      return false;
    }
    plan.emplace_back(path, snap);
  }
  // plan was filled in the order of info.targets without gaps, so index k means the same target in
  // both.
  for (size_t k = 0; k < plan.size(); ++k) {
    if (!RestoreTarget(info.targets[k], plan[k].second, plan[k].first)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to restore target [%s] from [%s]", kFile, __LINE__,
                    info.targets[k].name.c_str(), gsnap_id.c_str());
      SetErr(500, "cannot restore target [" + info.targets[k].name + "]");
      return false;
    }
  }
  return true;
}

// Checks each target and each clone path before making the first clone. If a later step fails, the
// clones made so far are removed and the map is emptied, so cloned holds entries only after
// success.
bool TargetGroupOperation::GsnapshotClone(const std::string& gsnap_id,
                                          std::map<UlvoDR::Target, std::string>& cloned) {
  talvenor::ScopedRootIds root;
  ClearErr();
  cloned.clear();
  Json::Value g, snaps;
  int i = 0;
  if (!FindSnap(*this, gsnap_id, g, snaps, i)) return false;
  GsnapshotInfo info = InfoOf(snaps[i]);
  // A repeated target would plan the same clone path twice. Both would pass the check for an
  // existing clone, and the second copy would then run into the first.
  info.targets = Distinct(info.targets);
  std::vector<std::pair<std::string, std::string>> plan;  // snapshot path, clone path
  for (const auto& t : info.targets) {
    std::string path, snap;
    if (!TargetAndSnap(*this, t, gsnap_id, path, snap)) return false;
    const std::string clone = ClonePath(t, path, gsnap_id);
    struct stat st {};
    // An error other than ENOENT is also refused, since it does not show that the path is free.
    if (lstat(clone.c_str(), &st) == 0 || errno != ENOENT) {
      SetErr(409, "clone [" + clone.substr(talvenor::HostRoot().size()) + "] exists");
      return false;
    }
    plan.emplace_back(snap, clone);
  }
  for (size_t k = 0; k < plan.size(); ++k) {
    const UlvoDR::Target& t = info.targets[k];
    const auto& [snap, clone] = plan[k];
    bool ok;
    if (t.kind == UlvoDR::Target::kLun) {
      struct stat live {};
      // The live disk is looked up again because the clone takes its owner and mode from there,
      // not from the snapshot file.
      ok = lstat(UlvoDR::TargetOperation(t).Path().c_str(), &live) == 0 &&
           ReflinkFile(snap, clone, false);
      if (ok) CopyAttrs(clone, live, false);
    } else {
      ok = ULVOBtrfsSnapshotTake(snap.c_str(), clone.c_str()) == 0;
    }
    if (!ok) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to clone target [%s] from [%s]", kFile, __LINE__,
                    t.name.c_str(), gsnap_id.c_str());
      // Removes clones 0 to k-1: if target 2 fails, those of targets 0 and 1 go.
      for (size_t m = 0; m < k; ++m) RemoveClone(info.targets[m], plan[m].second);
      cloned.clear();
      SetErr(500, "cannot clone target [" + t.name + "]");
      return false;
    }
    // The host root is cut off the front, so callers get the path as it reads on the host itself.
    cloned[t] = clone.substr(talvenor::HostRoot().size());
  }
  return true;
}

// Returned without the host root, which GsnapshotCreate adds itself. The folder lies inside the
// drgroup folder, as that method demands; "plan" and "g1" give .test_plan_g1 there.
std::string TargetGroupOperation::DefaultMetaDir(const std::string& kind_word,
                                                 const std::string& group_id) {
  return "/var/packages/Talvenor/etc/drgroup/.test_" + kind_word + "_" + group_id;
}

bool TargetGroupOperation::GroupList(std::vector<std::string>& out) {
  talvenor::ScopedRootIds root;
  out.clear();
  std::error_code ec;
  // Before the first group is written the root folder may not exist; that means no groups, not an
  // error.
  if (!fs::is_directory(GroupRoot(), ec)) return true;
  for (const auto& e : fs::directory_iterator(GroupRoot(), ec)) {
    if (e.is_directory(ec)) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return !ec;
}

// Checks the request and all targets before writing anything, then makes the group if needed,
// snapshots the targets and writes the record last. A failure after the first target snapshot
// removes those already taken. gsnap_id is set only on success.
bool TargetGroupOperation::GsnapshotCreate(const TargetList& list, const std::string& desc,
                                           bool is_user_locked, int cwtype,
                                           const std::string& meta_dir, std::string& gsnap_id) {
  talvenor::ScopedRootIds root;
  ClearErr();
  if (!GroupIdOk(list.group_id) || list.targets.empty()) {
    SetErr(402, "bad group id or no target");
    return false;
  }
  // The metadata folder stays inside the drgroup folder.
  const std::string meta = talvenor::RootPath(talvenor::NormalizePath(meta_dir));
  // The path has been normalised before this test, so ".." parts cannot lead it outside. The
  // drgroup folder itself is refused as well; a metadata folder has to lie below it.
  if (meta_dir.empty() || meta_dir[0] != '/' || !talvenor::PathWithin(GroupRoot(), meta) ||
      meta == GroupRoot()) {
    SetErr(402, "metadata folder outside " + GroupRoot());
    return false;
  }
  for (const auto& t : list.targets) {
    std::string p = UlvoDR::TargetOperation(t).Path();
    if (t.kind == UlvoDR::Target::kLun) {
      // The disk's file, on a btrfs volume so that it can be reflinked.
      if (p.empty() || !UlvoDR::IsRegularFile(p) ||
          ULVOGetFSType(p.c_str(), 0) != ULVO_FSTYPE_BTRFS) {
        SetErr(402, "target [" + t.name + "] is not a LUN on btrfs here");
        return false;
      }
      continue;
    }
    // btrfs can snapshot only whole subvolumes, so an ordinary folder is refused before any
    // snapshot is taken.
    if (p.empty() || ULVOBtrfsIsSubVol(p.c_str()) != 1) {
      SetErr(402, "target [" + t.name + "] is not a subvolume here");
      return false;
    }
  }
  Json::Value group;
  // The group is written with its first snapshot. For a group that already exists, the stored
  // meta_dir and targets stay in force, and the meta_dir passed in is checked but not used. The
  // targets passed in are still the ones snapshotted and recorded.
  if (!LoadGroup(list.group_id, group)) {
    group = Json::Value(Json::objectValue);
    group["group_id"] = list.group_id;
    group["meta_dir"] = meta;
    group["targets"] = Json::Value(Json::arrayValue);
    for (const auto& t : list.targets) group["targets"].append(t.ToJson());
    std::error_code ec;
    fs::create_directories(GroupRoot() + "/" + list.group_id, ec);
    fs::create_directories(meta, ec);
    if (!talvenor::JsonToFile(group, GroupFile(list.group_id))) {
      SetErr(500, "cannot write the group");
      return false;
    }
  }
  // One id is shared by all targets and names each one's snapshot, which lets the other methods
  // find the parts from the record.
  const std::string id = NewGsnapId();
  std::vector<UlvoDR::Target> done;
  for (const auto& t : list.targets) {
    std::string dir = UlvoDR::TargetOperation(t).SnapDir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!TakeTargetSnap(t, dir + "/" + id)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to snapshot target [%s]", kFile, __LINE__,
                    t.name.c_str());
      // done lists the targets finished before this one, so the undo covers exactly those.
      DeleteTargetSnaps(done, id);
      SetErr(500, "cannot snapshot target [" + t.name + "]");
      return false;
    }
    done.push_back(t);
  }
  Json::Value rec(Json::objectValue);
  rec["gsnap_id"] = id;
  rec["group_id"] = list.group_id;
  rec["desc"] = desc;
  rec["is_user_locked"] = is_user_locked;
  rec["cwtype"] = cwtype;
  rec["status"] = 0;
  rec["create_time"] = static_cast<Json::Int64>(time(nullptr));
  rec["targets"] = Json::Value(Json::arrayValue);
  for (const auto& t : list.targets) rec["targets"].append(t.ToJson());
  Json::Value snaps = LoadSnaps(group);
  snaps.append(rec);
  if (!talvenor::JsonToFile(snaps, SnapsFile(group))) {
    // Without a record the other methods could not find these snapshots, so they are removed
    // again.
    DeleteTargetSnaps(done, id);
    SetErr(500, "cannot write the snapshot records");
    return false;
  }
  gsnap_id = id;
  return true;
}

bool TargetGroupOperation::GsnapshotInfoList(const std::string& group_id,
                                             std::vector<GsnapshotInfo>& out) {
  talvenor::ScopedRootIds root;
  out.clear();
  Json::Value g;
  if (!LoadGroup(group_id, g)) {
    SetErr(404, "no such group");
    return false;
  }
  // Records come in the order of creation, since new ones are appended and the other changes keep
  // the order.
  for (const auto& r : LoadSnaps(g)) out.push_back(InfoOf(r));
  return true;
}

bool TargetGroupOperation::GsnapshotInfoGet(const std::string& gsnap_id, GsnapshotInfo& out) {
  talvenor::ScopedRootIds root;
  Json::Value g, snaps;
  int i = 0;
  if (!FindSnap(*this, gsnap_id, g, snaps, i)) return false;
  out = InfoOf(snaps[i]);
  return true;
}

// Target snapshots go first and the record only after all removals succeeded. If one fails, the
// record stays, so the call can be repeated. deleted is filled in before the removal and is
// therefore set in that case too.
bool TargetGroupOperation::GsnapshotDelete(const std::string& gsnap_id, GsnapshotInfo& deleted) {
  talvenor::ScopedRootIds root;
  Json::Value g, snaps;
  int i = 0;
  if (!FindSnap(*this, gsnap_id, g, snaps, i)) return false;
  deleted = InfoOf(snaps[i]);
  if (!DeleteTargetSnaps(deleted.targets, gsnap_id)) {
    SetErr(500, "cannot delete a target snapshot");
    return false;
  }
  Json::Value kept(Json::arrayValue);
  for (Json::ArrayIndex k = 0; k < snaps.size(); ++k) {
    if (static_cast<int>(k) != i) kept.append(snaps[k]);
  }
  return WriteSnaps(*this, kept, g);
}

bool TargetGroupOperation::GsnapshotSet(const std::string& gsnap_id, const std::string& desc,
                                        bool is_user_locked) {
  talvenor::ScopedRootIds root;
  Json::Value g, snaps;
  int i = 0;
  if (!FindSnap(*this, gsnap_id, g, snaps, i)) return false;
  // The index from FindSnap points into this same array, so the record is changed in place and the
  // whole array written back.
  snaps[i]["desc"] = desc;
  snaps[i]["is_user_locked"] = is_user_locked;
  return WriteSnaps(*this, snaps, g);
}

// Drops records that have no target snapshot left on disk. One remaining part is enough: a record
// of three targets with a single snapshot still present is kept unchanged, with all three targets
// listed. Snapshots on disk that have no record are not touched.
bool TargetGroupOperation::GsnapshotRepair(const std::string& group_id) {
  talvenor::ScopedRootIds root;
  Json::Value g;
  if (!LoadGroup(group_id, g)) {
    SetErr(404, "no such group");
    return false;
  }
  Json::Value kept(Json::arrayValue);
  for (const auto& r : LoadSnaps(g)) {
    bool any = false;
    for (const auto& t : TargetsOf(r["targets"])) {
      std::string dir = UlvoDR::TargetOperation(t).SnapDir();
      if (!dir.empty() && UlvoDR::IsSnapshot(t, dir + "/" + r["gsnap_id"].asString())) any = true;
    }
    if (any) kept.append(r);
  }
  return WriteSnaps(*this, kept, g);
}

bool TargetGroupOperation::TargetSnapList(
    const std::string& group_id, std::map<UlvoDR::Target, std::vector<GsnapshotInfo>>& out) {
  talvenor::ScopedRootIds root;
  out.clear();
  Json::Value g;
  if (!LoadGroup(group_id, g)) {
    SetErr(404, "no such group");
    return false;
  }
  // Looking a target up creates its entry, so targets of the group without a snapshot appear with
  // an empty list.
  for (const auto& t : TargetsOf(g["targets"])) out[t];
  for (const auto& r : LoadSnaps(g)) {
    GsnapshotInfo info = InfoOf(r);
    // A record carries its own target list, which can differ from the group's; such targets get an
    // entry here as well.
    for (const auto& t : info.targets) out[t].push_back(info);
  }
  return true;
}

// Uses the same member names as the stored records. A new member has to be added here, in InfoOf
// and in GsnapshotCreate, which builds the stored record itself.
Json::Value GsnapshotInfo::ToJson() const {
  Json::Value v(Json::objectValue);
  v["gsnap_id"] = gsnap_id;
  v["group_id"] = group_id;
  v["desc"] = desc;
  v["is_user_locked"] = is_user_locked;
  v["cwtype"] = cwtype;
  v["status"] = status;
  v["create_time"] = static_cast<Json::Int64>(create_time);
  v["targets"] = Json::Value(Json::arrayValue);
  for (const auto& t : targets) v["targets"].append(t.ToJson());
  return v;
}

}  // namespace UlvoDRGroup
