// Virtual disks and vNICs as the disk and network handlers see them: disk
// records read whole, listings by guest and by volume, copy-job progress
// and the check of this host's disk loads. The record calls of guestlib/records/guest.h
// (vDiskDelete, vDiskUnmapSet, ...) are reachable through this header too;
// growing a disk, loading and unloading it and moving a vNIC are
// guestlib/instance/vdisk_live.h.
//
// Host-local state (under the host root):
//   /var/lib/talvenor/qxc/vdisk_jobs/<vdisk id>.json
//       {"errcode", "total_size", "progress", "is_action_locked"} of the
//       disk's copy job while one runs (written by the copying code).
//
// Every call answers 0 on success and a negative value on failure; nothing
// is thrown. Each call can be made to fail through the failure switch
// (qxc/store/faults.h) with its own name.
//
// Thread safety: each call is a few store requests, file operations or
// child programs; any thread, any process.
#pragma once

#include <string>
#include <vector>

#include "guestlib/records/guest.h"

namespace UlvoQXC {

// One virtual disk as its record and its file describe it.
struct tagVDisk {
  std::string vdisk_id;
  std::string guest_id;
  std::string repo_id;
  // The storage uuid: the record's "uuid", else the disk id.
  std::string uuid;
  int format = 0;
  int type = 0;
  int minor_id = 0;
  int mode = 0;
  unsigned long long size = 0;       // bytes, the disk's virtual size
  unsigned long long used_size = 0;  // bytes the file occupies (0 when unreadable)
  bool is_dummy = false;
  bool unmap = false;
  bool is_meta_disk = false;
};

// The disks of one guest, ordered by minor id then disk id. An unknown
// guest has none (0 with an empty list); -EINVAL when the id is no UUID.
int vDiskList(const std::string& guest_id, std::vector<tagVDisk>& disks);

// The disks whose files lie on `volume` ("/volumeN", a NAS path): those of
// this host's repositories on that volume whose file exists, in repository
// then minor order. `with_conf` fills mode, is_dummy and is_meta_disk
// (left at their defaults otherwise). -EINVAL for a path that is not
// absolute and normalised.
int vDiskCollectInVolume(const std::string& volume, std::vector<tagVDisk>& disks, bool with_conf);

// One disk's record: 0, -ENOENT when unknown, another negative value when
// unreadable.
int vDiskGet(const std::string& id, tagVDisk& disk);

// Whether the guest keeps a placeholder disk (a disk of its own whose record
// says "is_dummy"). 0, or negative when its disks cannot be read.
int vDiskCheckDummyExist(const std::string& guest_id, bool& exists);
// The id of that placeholder disk: 0, -ENOENT when the guest has none,
// another negative value when its disks cannot be read.
int vDiskDummyIDGet(const std::string& guest_id, std::string& id);

// Progress of the disk's copy job: -ENOENT when no job runs for it; the
// out values are set only on success, `action_locked` only when the job
// says.
int vDiskAsyncJobProgressGet(const std::string& id, int& errcode, unsigned long long& total_size,
                             unsigned long long& progress, bool& action_locked);
// Records a copy job's progress for vDiskAsyncJobProgressGet (done: drops it).
int vDiskAsyncJobProgressSet(const std::string& id, int errcode, unsigned long long total_size,
                             unsigned long long progress, bool action_locked, bool done);

// Checks that this host reaches every disk it asked to (the disks whose
// vDisk part "export_want" names this host: loads and guest starts): each
// is admitted by its export (part "export_ready" names this host) or its
// request is withdrawn, waiting for pending ones as long as host setting
// diskexport_wait (seconds, default 30). 0; 604 when one is still not
// admitted or the requests cannot be read.
int QXCLocalStorageKeyUpdate();

}  // namespace UlvoQXC
