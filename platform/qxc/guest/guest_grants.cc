#include "qxc/guest/guest_grants.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "qxc/export/local_disk.h"
#include "qxc/guest/guest_accel.h"
#include "qxc/guest/guest_ids.h"
#include "qxc/services/libvirt_env.h"
#include "qxc/local/posix_acl.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace fs = std::filesystem;
namespace {

constexpr char kFile[] = "guest_grants.cc";

std::mutex g_ledger_mu;  // one writer of the ledgers at a time

std::string LedgerDir() { return talvenor::RootPath("/var/lib/talvenor/qxc/grants"); }

// Appends lines "<kind> <uid> <path>" (kind 'a': an ACL entry, 'o': owned,
// 'l': a loop device given, its path followed by " <dev>:<inode>" of the
// file it serves) to the guest's ledger before the grant is made. False
// when it cannot be written.
bool Note(const std::string& id, char kind, uid_t uid, const std::vector<std::string>& paths) {
  std::lock_guard<std::mutex> lock(g_ledger_mu);
  talvenor::ScopedRootIds root;
  std::error_code ec;
  fs::create_directories(LedgerDir(), ec);
  if (ec) return false;
  chmod(LedgerDir().c_str(), 0700);
  const int fd = open((LedgerDir() + "/" + id).c_str(),
                      O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string text;
  for (const auto& p : paths)
    if (!p.empty() && p.find('\n') == std::string::npos)
      text += std::string(1, kind) + " " + std::to_string(uid) + " " + p + "\n";
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// The folders on the way to `file` and their resolved forms.
std::vector<std::string> Folders(const std::string& file) {
  std::vector<std::string> out;
  talvenor::ScopedRootIds root;
  for (fs::path p = fs::path(file).parent_path(); !p.empty(); p = p.parent_path()) {
    out.push_back(p.string());
    char* real = realpath(p.c_str(), nullptr);
    if (real) {
      if (p.string() != real) out.push_back(real);
      free(real);
    }
    if (p == p.root_path()) break;
  }
  return out;
}

// Takes `uid`'s entry off the file or folder at `path` (no link followed
// on its last step).
void RevokeAt(const std::string& path, uid_t uid) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode) || S_ISCHR(st.st_mode)) &&
      !PosixAclRevoke(fd, uid))
    talvenor::Log(LOG_WARNING, "%s:%d Entry of id %u left on [%s]: %s", kFile, __LINE__,
                  static_cast<unsigned>(uid), path.c_str(), strerror(errno));
  close(fd);
}

// Gives the file at `path` back to root when `uid` owns it.
void DisownAt(const std::string& path, uid_t uid) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid &&
      (fchown(fd, 0, 0) != 0 || fchmod(fd, 0600) != 0))
    talvenor::Log(LOG_WARNING, "%s:%d [%s] not given back to root: %s", kFile, __LINE__,
                  path.c_str(), strerror(errno));
  close(fd);
}

// Releases the loop device of ledger entry `entry` ("/dev/loopN <dev>:<inode>";
// the file part missing in a ledger written before it was kept).
void ReleaseLoop(const std::string& entry, uid_t uid) {
  const size_t sp = entry.find(' ');
  if (sp == std::string::npos) {
    LocalDiskRelease(entry, uid);
    return;
  }
  unsigned long long dev = 0, ino = 0;
  char extra = 0;
  if (sscanf(entry.c_str() + sp + 1, "%llu:%llu%c", &dev, &ino, &extra) != 2) {
    talvenor::Log(LOG_WARNING, "%s:%d Ledger entry [%s] unreadable: left", kFile, __LINE__,
                  entry.c_str());
    return;
  }
  LocalDiskFile file;
  file.dev = static_cast<dev_t>(dev);
  file.ino = static_cast<ino_t>(ino);
  LocalDiskRelease(entry.substr(0, sp), uid, 5000, &file);
}

}  // namespace

namespace {

// A guest and the ids its QEMU runs as.
struct Ids {
  std::string guest;
  uid_t uid = 0;
  gid_t gid = 0;
};

bool IdsOf(const std::string& guest_id, Ids* ids) {
  ids->guest = guest_id;
  return Utils::isUUID(guest_id) && GuestQemuIds(guest_id, &ids->uid, &ids->gid);
}

// Search for the guest's ids on the folders to `file`.
bool Search(const Ids& ids, const std::string& file) {
  if (!Note(ids.guest, 'a', ids.uid, Folders(file))) return false;
  if (SearchGrantFor(ids.uid, ids.gid, file, nullptr)) return true;
  talvenor::Log(LOG_WARNING, "%s:%d Guest [%s]: its QEMU may not reach [%s]", kFile, __LINE__,
                ids.guest.c_str(), file.c_str());
  return false;
}

// An ACL entry of the guest's uid with `perm` on the regular file `file`,
// search on the way.
bool GrantFile(const Ids& ids, const std::string& file, uint16_t perm) {
  if (!Search(ids, file) || !Note(ids.guest, 'a', ids.uid, {file})) return false;
  talvenor::ScopedRootIds root;
  int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            PosixAclGrant(fd, ids.uid, ids.gid, perm, false);
  if (!ok)
    talvenor::Log(LOG_WARNING, "%s:%d Guest [%s]: its QEMU may not open [%s]: %s", kFile,
                  __LINE__, ids.guest.c_str(), file.c_str(), strerror(errno));
  if (fd >= 0) close(fd);
  return ok;
}

// An ACL entry of the guest's uid with read and write on the character
// device `device` (no folder needs one: /dev is open to search).
bool GrantDevice(const Ids& ids, const std::string& device) {
  if (!Note(ids.guest, 'a', ids.uid, {device})) return false;
  talvenor::ScopedRootIds root;
  int fd = open(device.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
            PosixAclGrant(fd, ids.uid, ids.gid, 6, false);
  if (!ok)
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s]: its QEMU may not open [%s]: %s", kFile, __LINE__,
                  ids.guest.c_str(), device.c_str(), strerror(errno));
  if (fd >= 0) close(fd);
  return ok;
}

}  // namespace

bool GuestGrantSearch(const std::string& guest_id, const std::string& file) {
  Ids ids;
  return IdsOf(guest_id, &ids) && Search(ids, file);
}

bool GuestGrantRead(const std::string& guest_id, const std::string& file) {
  Ids ids;
  return IdsOf(guest_id, &ids) && GrantFile(ids, file, 4);
}

bool GuestGrantReadWrite(const std::string& guest_id, const std::string& file) {
  Ids ids;
  return IdsOf(guest_id, &ids) && GrantFile(ids, file, 6);
}

bool GuestGrantOwn(const std::string& guest_id, const std::string& file) {
  Ids ids;
  if (!IdsOf(guest_id, &ids) || !Search(ids, file) || !Note(guest_id, 'o', ids.uid, {file}))
    return false;
  talvenor::ScopedRootIds root;
  int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  // Its mode first, so that the new owner never finds it open to others.
  bool ok = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
            fchmod(fd, 0600) == 0 && fchown(fd, ids.uid, ids.gid) == 0;
  if (!ok)
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s]: [%s] not made its own: %s", kFile, __LINE__,
                  guest_id.c_str(), file.c_str(), strerror(errno));
  if (fd >= 0) close(fd);
  return ok;
}

bool GuestGrantLoopDisk(const std::string& guest_id, const std::string& disk,
                        const std::string& file, LocalDiskHolds* holds) {
  Ids ids;
  if (!IdsOf(guest_id, &ids)) return false;
  std::string dev;
  const int rc = LocalDiskAttach(disk, file, ids.uid, ids.gid, &dev, holds);
  // Written down at once, with the file it serves: a device is no grant of
  // a path the ledger could name before it exists, and its number may
  // serve another disk once it is detached.
  LocalDiskFile served;
  if (rc == 0 && LocalDiskBacking(dev, &served) &&
      Note(guest_id, 'l', ids.uid,
           {dev + " " + std::to_string(served.dev) + ":" + std::to_string(served.ino)}))
    return true;
  talvenor::Log(LOG_ERR, "%s:%d Guest [%s]: disk [%s] not given to its QEMU (%d)", kFile,
                __LINE__, guest_id.c_str(), disk.c_str(), rc);
  if (rc == 0) {
    if (holds) holds->Drop(dev);
    LocalDiskRelease(dev, ids.uid, 0);
  }
  return false;
}

bool GuestGrantHostFiles(const std::string& guest_id) {
  Ids ids;
  if (!IdsOf(guest_id, &ids)) return false;
  // The daemon's places: it makes the guest's own folders below them.
  bool ok = Search(ids, LibvirtRunDir() + "/qemu/x") &&
            Search(ids, talvenor::RootPath("/var/lib/libvirt/qemu/x")) &&
            Search(ids, talvenor::RootPath("/var/log/libvirt/qemu/x"));
  std::vector<std::string> files;
  {
    talvenor::ScopedRootIds root;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(MigrateTlsDir(), ec)) {
      std::error_code sec;
      if (e.is_regular_file(sec) && e.path().extension() == ".pem")
        files.push_back(e.path().string());
    }
  }
  for (const auto& f : files) ok = GrantFile(ids, f, 4) && ok;
  // KVM, where this host's guests run with it: the guest's own entry, so
  // no account shared with other guests (the kvm group) is needed.
  if (GuestAccelNow().kvm) ok = GrantDevice(ids, "/dev/kvm") && ok;
  return ok;
}

void GuestGrantsRevoke(const std::string& guest_id) {
  if (!Utils::isUUID(guest_id)) return;
  std::lock_guard<std::mutex> lock(g_ledger_mu);
  talvenor::ScopedRootIds root;
  const std::string ledger = LedgerDir() + "/" + guest_id;
  std::ifstream in(ledger);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    char kind = 0;
    unsigned long id = 0;
    if (!(words >> kind >> id) || id == 0 || id > UINT32_MAX) continue;
    std::string path;
    std::getline(words, path);
    if (path.size() < 2 || path[0] != ' ' || path[1] != '/') continue;
    path.erase(0, 1);
    if (kind == 'o') {
      DisownAt(path, static_cast<uid_t>(id));
      RevokeAt(fs::path(path).parent_path().string(), static_cast<uid_t>(id));
    } else if (kind == 'a') {
      RevokeAt(path, static_cast<uid_t>(id));
    } else if (kind == 'l') {
      ReleaseLoop(path, static_cast<uid_t>(id));
    }
  }
  unlink(ledger.c_str());
}

std::vector<std::string> GuestGrantLedgers() {
  std::vector<std::string> ids;
  talvenor::ScopedRootIds root;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(LedgerDir(), ec)) {
    const std::string name = e.path().filename().string();
    if (Utils::isUUID(name)) ids.push_back(name);
  }
  return ids;
}

}  // namespace UlvoQXC
