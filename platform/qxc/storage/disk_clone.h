// Disk copies of the cluster core: non-blocking disk clones with a job
// record, image information, disks made from image files (reflink or
// conversion) and the import limit.
//
// Disk layout (the guest core's, guestlib/records/guest.h): a disk's file is
// <root><location_volume>/@talvenor/<repository id>/<vdisk id>.qcow2, its
// record vDisk/<id> {vdisk_id, repository_id, guest_id, size (bytes),
// vdisk_mode, unmap, minor, format, type, file}.
//
// Clone jobs: <root>/var/lib/talvenor/qxc/disk_jobs/<new vdisk id>.json
// {"status": 0 while running or done well, else the copy's exit status (a
// child killed by a signal: 128 + the signal); "total": bytes; "copied":
// bytes; "locked": true while the copy runs; "pid": the copying child, 0
// once reaped}. A copy by reflink is done when the job is written; any other
// copy is a child process, `qemu-img convert -p`, whose progress lines go
// to <id>.progress beside the record.
//
// Every call answers 0 on success and a negative value on failure; nothing
// is thrown. Each call can be made to fail by the failure switch
// (qxc/store/faults.h) under its own name.
//
// Thread safety: any thread; a job's child is reaped by the process that
// started it (others read the record and the child's liveness).
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

namespace UlvoQXC {

// Starts copying disk `src_id` into a new disk of guest `guest_id` beside
// it (same repository, same mode, size, minor and unmap): record first,
// then the copy. 0 with the new id; -2 when the repository holds its limit
// of disks (host setting vdisk_lun_limit, 256); -1 otherwise (nothing left
// behind).
int vDiskCloneNonBlocking(const std::string& src_id, const std::string& guest_id,
                          std::string& new_id);

// Reads the clone job of disk `id`: `status` (0 well, else the failure),
// `job` (1 while the copy runs, 0 when it has ended), `progress` (bytes
// copied). `reap` lets this process collect its own finished child. 0, or
// negative when there is no job record.
int vDiskAsyncJobProgressGet(const std::string& id, int& status, int& job, uint64_t& progress,
                             bool reap);

// True when the job values say the copy has ended.
bool vDiskCheckAsyncJobDone(int job, uint64_t progress, bool reap);

// `qemu-img info --output=json` of a file (read-only, shared): its members
// ("format", "virtual-size", ...). 0 or negative.
namespace Utils {
int GetDiskImageInfo(const std::string& path, Json::Value& info);
}  // namespace Utils

// 0 when `image` lies on the btrfs volume `volume_path` (under this host's
// root) so that a reflink can take it; -7 when the image is no regular file
// (links are not followed), -3 when it lies on another file system than the
// volume, -4 when the volume is not btrfs, -1 otherwise.
int vDiskLunIsCloneAbleReqSend(const std::string& image, const std::string& volume_path);

// A new disk of the guest holding a reflink copy of the image file (raw
// format recorded). 0 with the id, -2 limit reached, -1 otherwise.
int vDiskCreateFromFile(const std::string& repo_id, const std::string& guest_id,
                        const std::string& image, unsigned minor, int mode, bool unmap,
                        std::string& id);

// Writes the content of an image file into disk `id` (`qemu-img convert
// -n`, the disk keeps its size). `offset`/`length` (when not empty, bytes)
// take a byte range of the file as a raw image. `format` (when not empty,
// e.g. "vmdk") names the image format read from the file or the byte
// range. 0 or negative.
int vDiskConvertFrom(const std::string& id, const std::string& image, const std::string& offset,
                     Json::Value* progress, const std::string& length, bool in_place,
                     const std::string& format = "");

// The repository's volume path (location_volume, a NAS path). 0 or negative.
int RepoVolumePathGetByID(const std::string& repo_id, std::string& path);

// Whether one more import may start on this host: false when this host
// already builds host setting import_limit guests (default 4) in state 8.
// 0, or negative when the records cannot be read.
int vgInstImportLimitCheck(bool& allowed);

}  // namespace UlvoQXC
