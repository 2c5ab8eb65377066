// A disk of this host's repository opened by a guest's QEMU on this host:
// a loop device over the disk's file, with direct I/O (losetup, setting
// losetup_bin), whose node is owned by that guest's own QEMU ids alone
// (0600) while it runs, and a fixed link naming it,
// <root>/run/talvenor/localdisk/<disk id>, which the guest's domain names
// as its block disk. The link is the same path on every host (under its
// root), so a live migration's destination definition can name it before
// the device exists there.
//
// A loop device is found by the file it serves (the device and inode of
// its backing file, as the kernel reports them), never by its name alone.
// A device is detached only while no process holds it open; who holds it
// is read from /proc.
//
// Every call answers 0 (or true) on success and a negative errno value
// (false) on failure; nothing is thrown.
//
// Thread safety: plain functions; calls for one disk are serialised by
// their callers (power-on and power-off under the guest lock, the export
// service's one loop).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace UlvoQXC {

// The link a domain names for disk `disk`, as a path of its host
// ("/run/talvenor/localdisk/<disk>"), and under this host's root.
std::string LocalDiskLinkRel(const std::string& disk);
std::string LocalDiskLink(const std::string& disk);

// The loop devices ("/dev/loopN") that serve the regular file `file`.
std::vector<std::string> LocalDiskDevices(const std::string& file);

// The processes that hold the block device `dev` open.
std::vector<pid_t> LocalDiskHolders(const std::string& dev);

// Gives disk `disk` (its file `file`, a regular file, no link) to the QEMU
// running as `uid`:`gid`: a loop device over the file (one that serves it
// already and no process holds is taken again; a new one with direct I/O
// otherwise), its node made that uid's (0600), the disk's link pointing at
// it. 0 with the device in *dev; -EBUSY when a device of the file is held
// by a process of another uid; -ENOENT when the file is not a plain file;
// -EIO when losetup fails.
class LocalDiskHolds;
int LocalDiskAttach(const std::string& disk, const std::string& file, uid_t uid, gid_t gid,
                    std::string* dev, LocalDiskHolds* holds = nullptr);

// Loop devices held open by this process between their attach and their
// QEMU's own open (LocalDiskAttach with `holds`): each is opened before its
// link names it and checked to serve its file, so that nothing that
// detaches the devices nobody holds (a host's sweep, the export service's,
// a late release of an earlier run) takes it in between. Released (their
// descriptors closed) by Release or at the end of the scope, once the
// QEMU has them.
class LocalDiskHolds {
 public:
  LocalDiskHolds() = default;
  ~LocalDiskHolds() { Release(); }
  LocalDiskHolds(const LocalDiskHolds&) = delete;
  LocalDiskHolds& operator=(const LocalDiskHolds&) = delete;

  // Right before the QEMU opens them: each device still serves its file
  // (a detach that came while it was held only marked it to go with its
  // last holder: that mark is taken off), is its QEMU's (0600) and is what
  // its disk's link names. 0; -EIO when one no longer serves its file.
  int Confirm();
  // Lets go of device `dev` (its descriptor closed).
  void Drop(const std::string& dev);
  void Release();

 private:
  friend int LocalDiskAttach(const std::string&, const std::string&, uid_t, gid_t, std::string*,
                             LocalDiskHolds*);
  struct Held {
    int fd = -1;
    std::string disk, dev;
    uid_t uid = 0;
    gid_t gid = 0;
    dev_t file_dev = 0;
    ino_t file_ino = 0;
  };
  std::vector<Held> held_;
};

// The file a loop device serves: its file system's device number and its
// inode.
struct LocalDiskFile {
  dev_t dev = 0;
  ino_t ino = 0;
};

// What loop device `dev` serves; false when it serves nothing.
bool LocalDiskBacking(const std::string& dev, LocalDiskFile* file);

// Detaches loop device `dev` when it is owned by `uid` and, with `file`,
// still serves that file (a device given to another guest since, or
// detached and bound again to another file, is left alone), waiting up to
// `wait_ms` for its holders to close it; its node is root's again (0600)
// before it goes, and a disk link pointing at it is removed. 0 (also when
// the device serves nothing or is not that uid's or that file's); -EBUSY
// while it is still held.
int LocalDiskRelease(const std::string& dev, uid_t uid, int wait_ms = 5000,
                     const LocalDiskFile* file = nullptr);

// Detaches every loop device serving `file`. With `kill_holders`, a holder
// running as the device's owner (a guest's QEMU; never root) is killed
// first; other holders are waited for up to `wait_ms`. 0 when no device
// serves the file any more; -EBUSY when one is still held.
int LocalDiskDetachAll(const std::string& file, bool kill_holders, int wait_ms = 5000);

// Marks `file` held by a writer the way QEMU's own file locks do (a writer
// that shares no write and no resize): no other QEMU then opens the file
// for writing, nor reads it without sharing, while this host's guest
// writes it through its loop device (which takes no such lock). The
// descriptor that holds the locks (close it to let go), or a negative
// errno value.
int LocalDiskLockFile(const std::string& file);

// Makes each loop device serving `file` take the file's current size
// (losetup -c), after the file grew. 0; -EIO when one did not.
int LocalDiskRefresh(const std::string& file);

// Detaches every loop device that serves a file of this host's
// repositories (below <root>/volume*, in an "@talvenor" folder) and that
// no process holds: what a host that died left behind. Its node is root's
// again first. The number detached.
int LocalDiskSweepStale();

}  // namespace UlvoQXC
