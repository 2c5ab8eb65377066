// Loop devices of this host's disks for its own guests (qxc/export/local_disk.h).
#include "qxc/export/local_disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "qxc/local/run.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace {

constexpr char kFile[] = "local_disk.cc";

std::string Losetup() { return HostSetting("losetup_bin", "/usr/sbin/losetup"); }

// A loop device's name: "loop" and digits.
bool LoopName(const std::string& name) {
  if (name.size() <= 4 || name.compare(0, 4, "loop") != 0) return false;
  for (size_t i = 4; i < name.size(); ++i)
    if (!isdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// The backing file's device and inode of loop device `dev`; false when it
// serves nothing (or is no loop device).
bool Backing(const std::string& dev, dev_t* bdev, ino_t* ino) {
  const int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct loop_info64 info {};
  const bool ok = ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
  close(fd);
  if (!ok) return false;
  *bdev = static_cast<dev_t>(info.lo_device);
  *ino = static_cast<ino_t>(info.lo_inode);
  return true;
}

// The device number of block device `dev`; false when it is none.
bool BlockRdev(const std::string& dev, dev_t* rdev) {
  struct stat st;
  if (stat(dev.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return false;
  *rdev = st.st_rdev;
  return true;
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Removes the disk link of any disk that points at `dev`.
void DropLinksTo(const std::string& dev) {
  const std::string dir = talvenor::RootPath("/run/talvenor/localdisk");
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code lec;
    if (e.is_symlink(lec) && std::filesystem::read_symlink(e.path(), lec).string() == dev)
      unlink(e.path().c_str());
  }
}

// Points disk `disk`'s link at `dev` (made aside, renamed into place).
bool LinkTo(const std::string& disk, const std::string& dev) {
  const std::string link = LocalDiskLink(disk);
  const std::string dir = std::filesystem::path(link).parent_path().string();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Searchable by every guest's QEMU; only root writes in it.
  if (chmod(dir.c_str(), 0755) != 0) return false;
  const std::string tmp = link + ".new";
  unlink(tmp.c_str());
  if (symlink(dev.c_str(), tmp.c_str()) != 0) return false;
  if (rename(tmp.c_str(), link.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Node of `dev` owned by root again, 0600.
void Disown(const std::string& dev) {
  if (chmod(dev.c_str(), 0600) != 0 || chown(dev.c_str(), 0, 0) != 0)
    talvenor::Log(LOG_WARNING, "%s:%d [%s] not given back to root: %s", kFile, __LINE__,
                  dev.c_str(), strerror(errno));
}

// Waits up to `wait_ms` until no process holds `dev`; true when none does.
bool Unheld(const std::string& dev, int wait_ms) {
  for (int waited = 0;; waited += 100) {
    if (LocalDiskHolders(dev).empty()) return true;
    if (waited >= wait_ms) return false;
    Sleep(100);
  }
}

// Detaches `dev` (no holder left); true when it serves nothing after.
bool Detach(const std::string& dev) {
  dev_t bdev;
  ino_t ino;
  if (!Backing(dev, &bdev, &ino)) return true;
  std::string out;
  // The kernel may still be closing the last holder's descriptor.
  for (int i = 0; i < 5; ++i) {
    if (QXCRunArgv({Losetup(), "-d", dev}, nullptr, &out) == 0 || !Backing(dev, &bdev, &ino)) {
      DropLinksTo(dev);
      return true;
    }
    Sleep(200);
  }
  talvenor::Log(LOG_ERR, "%s:%d [%s] not detached: %s", kFile, __LINE__, dev.c_str(),
                talvenor::LogText(out, 256).c_str());
  return false;
}

}  // namespace

std::string LocalDiskLinkRel(const std::string& disk) {
  return "/run/talvenor/localdisk/" + disk;
}

std::string LocalDiskLink(const std::string& disk) {
  return talvenor::RootPath(LocalDiskLinkRel(disk));
}

std::vector<std::string> LocalDiskDevices(const std::string& file) {
  std::vector<std::string> out;
  talvenor::ScopedRootIds root;
  struct stat st;
  if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  DIR* d = opendir("/sys/block");
  if (!d) return out;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (!LoopName(name)) continue;
    // Only a bound device has its "loop" folder.
    struct stat ls;
    if (stat(("/sys/block/" + name + "/loop").c_str(), &ls) != 0) continue;
    dev_t bdev;
    ino_t ino;
    const std::string dev = "/dev/" + name;
    if (Backing(dev, &bdev, &ino) && bdev == st.st_dev && ino == st.st_ino) out.push_back(dev);
  }
  closedir(d);
  return out;
}

std::vector<pid_t> LocalDiskHolders(const std::string& dev) {
  std::vector<pid_t> out;
  talvenor::ScopedRootIds root;
  dev_t rdev;
  if (!BlockRdev(dev, &rdev)) return out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (struct dirent* p = readdir(proc)) {
    char* end = nullptr;
    const long pid = strtol(p->d_name, &end, 10);
    if (pid <= 0 || !end || *end) continue;
    const std::string fds = std::string("/proc/") + p->d_name + "/fd";
    DIR* fd_dir = opendir(fds.c_str());
    if (!fd_dir) continue;
    bool holds = false;
    while (struct dirent* f = readdir(fd_dir)) {
      if (f->d_name[0] == '.') continue;
      struct stat st;
      if (stat((fds + "/" + f->d_name).c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
          st.st_rdev == rdev) {
        holds = true;
        break;
      }
    }
    closedir(fd_dir);
    if (holds) out.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return out;
}

namespace {

// A loop device serving `file` (stat `st`) in *dev: one that serves it
// already and nobody else's process holds, else a new one. The codes of
// LocalDiskAttach.
int FindOrMake(const std::string& disk, const std::string& file, const struct stat& st, uid_t uid,
               std::string* dev) {
  dev->clear();
  // A device that serves the file already: taken again while nobody holds
  // it (a start after a QEMU that ended a moment ago), refused while
  // another's process does.
  for (const auto& d : LocalDiskDevices(file)) {
    struct stat ds;
    if (stat(d.c_str(), &ds) != 0) continue;
    const bool held = !LocalDiskHolders(d).empty();
    if (held && ds.st_uid != uid) {
      talvenor::Log(LOG_ERR, "%s:%d Disk [%s]: [%s] serves its file and is held by another",
                    kFile, __LINE__, disk.c_str(), d.c_str());
      return -EBUSY;
    }
    if (dev->empty()) *dev = d;
  }
  if (dev->empty()) {
    std::string out, err;
    if (QXCRunArgv({Losetup(), "--direct-io=on", "--find", "--show", file}, &out, &err) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Disk [%s]: no loop device: %s", kFile, __LINE__,
                    disk.c_str(), talvenor::LogText(err, 256).c_str());
      return -EIO;
    }
    // The device's name is the last line ("/dev/loopN"); a warning (no
    // direct I/O on this file system) may come before it.
    while (!out.empty() && isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    const size_t nl = out.rfind('\n');
    *dev = nl == std::string::npos ? out : out.substr(nl + 1);
    dev_t bdev;
    ino_t ino;
    if (dev->compare(0, 5, "/dev/") != 0 || !LoopName(dev->substr(5))) {
      talvenor::Log(LOG_ERR, "%s:%d Disk [%s]: losetup answered [%s]", kFile, __LINE__,
                    disk.c_str(), talvenor::LogText(out, 256).c_str());
      dev->clear();
      return -EIO;
    }
    // Detached again already (by whoever detaches the devices nobody
    // holds): another is made.
    if (!Backing(*dev, &bdev, &ino) || bdev != st.st_dev || ino != st.st_ino) {
      dev->clear();
      return -EAGAIN;
    }
  }
  return 0;
}

// An open descriptor of `dev` that serves `st`'s file; -1 when the device
// serves another file or none by the time it is open.
int HoldServing(const std::string& dev, const struct stat& st) {
  const int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct loop_info64 info {};
  if (ioctl(fd, LOOP_GET_STATUS64, &info) != 0 ||
      static_cast<dev_t>(info.lo_device) != st.st_dev ||
      static_cast<ino_t>(info.lo_inode) != st.st_ino) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int LocalDiskAttach(const std::string& disk, const std::string& file, uid_t uid, gid_t gid,
                    std::string* dev, LocalDiskHolds* holds) {
  dev->clear();
  if (!Utils::isUUID(disk) || uid == 0) return -EINVAL;
  talvenor::ScopedRootIds root;
  struct stat st;
  if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -ENOENT;
  // A device nobody held may be detached before it is held here: then
  // another is found or made.
  int hold = -1;
  for (int attempt = 0;; ++attempt) {
    const int rc = FindOrMake(disk, file, st, uid, dev);
    if (rc != 0 && rc != -EAGAIN) return rc;
    if (rc == 0) {
      if (!holds) break;
      hold = HoldServing(*dev, st);
      if (hold >= 0) break;
    }
    if (attempt == 2) {
      talvenor::Log(LOG_ERR, "%s:%d Disk [%s]: its loop device went before it was held", kFile,
                    __LINE__, disk.c_str());
      dev->clear();
      return -EIO;
    }
  }
  // The mode first, so that the new owner never finds it open to others.
  if (chmod(dev->c_str(), 0600) != 0 || chown(dev->c_str(), uid, gid) != 0 ||
      !LinkTo(disk, *dev)) {
    talvenor::Log(LOG_ERR, "%s:%d Disk [%s]: [%s] not given to its QEMU: %s", kFile, __LINE__,
                  disk.c_str(), dev->c_str(), strerror(errno));
    if (hold >= 0) close(hold);
    Disown(*dev);
    if (LocalDiskHolders(*dev).empty()) Detach(*dev);
    dev->clear();
    return -EIO;
  }
  talvenor::Log(LOG_INFO, "%s:%d Disk [%s]: [%s] given to id %u", kFile, __LINE__, disk.c_str(),
                dev->c_str(), static_cast<unsigned>(uid));
  if (holds) {
    LocalDiskHolds::Held h;
    h.fd = hold;
    h.disk = disk;
    h.dev = *dev;
    h.uid = uid;
    h.gid = gid;
    h.file_dev = st.st_dev;
    h.file_ino = st.st_ino;
    holds->held_.push_back(h);
  }
  return 0;
}

int LocalDiskHolds::Confirm() {
  talvenor::ScopedRootIds root;
  int rc = 0;
  for (const Held& h : held_) {
    struct loop_info64 info {};
    if (ioctl(h.fd, LOOP_GET_STATUS64, &info) != 0 ||
        static_cast<dev_t>(info.lo_device) != h.file_dev ||
        static_cast<ino_t>(info.lo_inode) != h.file_ino) {
      talvenor::Log(LOG_ERR, "%s:%d Disk [%s]: [%s] no longer serves its file", kFile, __LINE__,
                    h.disk.c_str(), h.dev.c_str());
      rc = -EIO;
      continue;
    }
    if (info.lo_flags & LO_FLAGS_AUTOCLEAR) {
      info.lo_flags &= ~LO_FLAGS_AUTOCLEAR;
      if (ioctl(h.fd, LOOP_SET_STATUS64, &info) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Disk [%s]: [%s] kept its mark to go: %s", kFile,
                      __LINE__, h.disk.c_str(), h.dev.c_str(), strerror(errno));
        rc = -EIO;
        continue;
      }
      talvenor::Log(LOG_WARNING, "%s:%d Disk [%s]: [%s] was detached while held: kept", kFile,
                    __LINE__, h.disk.c_str(), h.dev.c_str());
    }
    struct stat ds;
    std::error_code ec;
    const bool owned = stat(h.dev.c_str(), &ds) == 0 && ds.st_uid == h.uid &&
                       ds.st_gid == h.gid && (ds.st_mode & 07777) == 0600;
    const bool linked =
        std::filesystem::read_symlink(LocalDiskLink(h.disk), ec).string() == h.dev && !ec;
    if ((!owned && (chmod(h.dev.c_str(), 0600) != 0 || chown(h.dev.c_str(), h.uid, h.gid) != 0)) ||
        (!linked && !LinkTo(h.disk, h.dev))) {
      talvenor::Log(LOG_ERR, "%s:%d Disk [%s]: [%s] not given to its QEMU again: %s", kFile,
                    __LINE__, h.disk.c_str(), h.dev.c_str(), strerror(errno));
      rc = -EIO;
    }
  }
  return rc;
}

void LocalDiskHolds::Drop(const std::string& dev) {
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->dev == dev) {
      close(it->fd);
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
}

void LocalDiskHolds::Release() {
  for (const Held& h : held_) close(h.fd);
  held_.clear();
}

bool LocalDiskBacking(const std::string& dev, LocalDiskFile* file) {
  if (dev.compare(0, 5, "/dev/") != 0 || !LoopName(dev.substr(5))) return false;
  talvenor::ScopedRootIds root;
  return Backing(dev, &file->dev, &file->ino);
}

int LocalDiskRelease(const std::string& dev, uid_t uid, int wait_ms, const LocalDiskFile* file) {
  if (dev.compare(0, 5, "/dev/") != 0 || !LoopName(dev.substr(5)) || uid == 0) return -EINVAL;
  talvenor::ScopedRootIds root;
  struct stat st;
  if (stat(dev.c_str(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_uid != uid) return 0;
  dev_t bdev;
  ino_t ino;
  if (!Backing(dev, &bdev, &ino)) {
    Disown(dev);
    return 0;
  }
  // The kernel hands a detached device's number out again: one that
  // serves another file now is another disk's.
  if (file && (file->dev != bdev || file->ino != ino)) return 0;
  if (!Unheld(dev, wait_ms)) {
    talvenor::Log(LOG_WARNING, "%s:%d [%s] is still held: left attached", kFile, __LINE__,
                  dev.c_str());
    return -EBUSY;
  }
  Disown(dev);
  if (!Detach(dev)) return -EBUSY;
  talvenor::Log(LOG_INFO, "%s:%d [%s] given back by id %u: detached", kFile, __LINE__, dev.c_str(),
                static_cast<unsigned>(uid));
  return 0;
}

int LocalDiskDetachAll(const std::string& file, bool kill_holders, int wait_ms) {
  talvenor::ScopedRootIds root;
  int rc = 0;
  for (const auto& dev : LocalDiskDevices(file)) {
    struct stat st;
    if (stat(dev.c_str(), &st) != 0) continue;
    if (kill_holders && st.st_uid != 0) {
      for (pid_t pid : LocalDiskHolders(dev)) {
        struct stat ps;
        if (stat(("/proc/" + std::to_string(pid)).c_str(), &ps) != 0 || ps.st_uid != st.st_uid)
          continue;
        talvenor::Log(LOG_WARNING, "%s:%d Process %d holds [%s] of [%s]: killed", kFile,
                      __LINE__, static_cast<int>(pid), dev.c_str(), file.c_str());
        kill(pid, SIGKILL);
      }
    }
    if (!Unheld(dev, wait_ms)) {
      talvenor::Log(LOG_WARNING, "%s:%d [%s] of [%s] is still held", kFile, __LINE__,
                    dev.c_str(), file.c_str());
      rc = -EBUSY;
      continue;
    }
    Disown(dev);
    if (Detach(dev))
      talvenor::Log(LOG_INFO, "%s:%d [%s] of [%s] detached", kFile, __LINE__, dev.c_str(),
                    file.c_str());
    else
      rc = -EBUSY;
  }
  return rc;
}

int LocalDiskLockFile(const std::string& file) {
  talvenor::ScopedRootIds root;
  const int fd = open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -ENOENT;
  }
  // QEMU's lock bytes: 100 + n "holds permission n", 200 + n "shares not
  // permission n"; n = 0 consistent read, 1 write, 3 resize. Read locks,
  // as QEMU takes them, each an open file description's own.
  for (const off_t at : {100, 101, 201, 203}) {
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
      const int e = errno;
      close(fd);
      return -e;
    }
  }
  return fd;
}

int LocalDiskSweepStale() {
  talvenor::ScopedRootIds root;
  const std::string volumes = talvenor::RootPath("/volume");
  int detached = 0;
  DIR* d = opendir("/sys/block");
  if (!d) return 0;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d))
    if (LoopName(e->d_name)) names.push_back(e->d_name);
  closedir(d);
  for (const auto& name : names) {
    std::ifstream in("/sys/block/" + name + "/loop/backing_file");
    std::string file;
    if (!std::getline(in, file)) continue;
    // A file removed since keeps its old path, marked.
    const std::string deleted = " (deleted)";
    if (file.size() > deleted.size() &&
        file.compare(file.size() - deleted.size(), deleted.size(), deleted) == 0)
      file.resize(file.size() - deleted.size());
    if (file.compare(0, volumes.size(), volumes) != 0) continue;
    const size_t slash = file.find('/', volumes.size());
    if (slash == std::string::npos || file.compare(slash, 11, "/@talvenor/") != 0) continue;
    const std::string dev = "/dev/" + name;
    if (!LocalDiskHolders(dev).empty()) continue;
    Disown(dev);
    if (Detach(dev)) {
      talvenor::Log(LOG_NOTICE, "%s:%d [%s] of [%s] held by nothing: detached", kFile, __LINE__,
                    dev.c_str(), file.c_str());
      ++detached;
    }
  }
  return detached;
}

int LocalDiskRefresh(const std::string& file) {
  int rc = 0;
  for (const auto& dev : LocalDiskDevices(file)) {
    std::string out;
    if (QXCRunArgv({Losetup(), "-c", dev}, nullptr, &out) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d [%s] did not take the size of [%s]: %s", kFile, __LINE__,
                    dev.c_str(), file.c_str(), talvenor::LogText(out, 256).c_str());
      rc = -EIO;
    }
  }
  return rc;
}

}  // namespace UlvoQXC
