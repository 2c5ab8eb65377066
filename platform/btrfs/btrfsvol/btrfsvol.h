// Btrfs and volume services: subvolume test, delete, list, snapshot and
// information through libbtrfsutil; file-system type, mount record and volume
// path from statfs and the mount table; the send-size estimate; and the path
// of the btrfs tool that callers run.
//
// Every ULVO* function returns an int: negative is failure with errno set and
// a log line written. The optional mark-deleted and snapshot-count operations
// are not provided, so a run-time lookup of them finds nothing and callers use
// their fallback.
//
// Thread safety: every function may be called from any thread; none keeps
// state between calls (the tool path is read from the environment and the
// host settings on each call).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

// File-system types reported by ULVOGetFSType and the mount record.
enum ULVOFsType : int {
  ULVO_FSTYPE_OTHER = 0,
  ULVO_FSTYPE_EXT3 = 1,  // ext2/3/4 share one magic number; reported as ext4
  ULVO_FSTYPE_EXT4 = 2,
  ULVO_FSTYPE_BTRFS = 3,
  ULVO_FSTYPE_XFS = 4,
  ULVO_FSTYPE_TMPFS = 5,
};

// Mount record: 112 bytes; the int at byte 12 is the file-system type and the
// text at byte 52 the mount point (NUL-terminated).
struct ULVOMountVolInfo {
  uint32_t dev_major;  // device of the mounted file system
  uint32_t dev_minor;
  uint32_t read_only;    // 1 when mounted read-only
  int32_t fs_type;       // ULVOFsType
  char device[36];       // mount source, cut to fit
  char mount_point[60];  // mount point; longer ones fail with ENAMETOOLONG
};
static_assert(sizeof(ULVOMountVolInfo) == 112);
static_assert(offsetof(ULVOMountVolInfo, fs_type) == 12);
static_assert(offsetof(ULVOMountVolInfo, mount_point) == 52);

// Minimum buffer size for VolumePathParseEx.
inline constexpr size_t kULVOVolumePathMax = 144;

// 1 when `path` is the root of a btrfs subvolume, 0 when it is not (or is not
// on btrfs), negative on error (errno set; ENOENT for a missing path).
int ULVOBtrfsIsSubVol(const char* path);

// Deletes the subvolume at `path` with every subvolume nested in it. A path
// that no longer exists counts as deleted (0). A path that exists but is not a
// subvolume is refused (-1, EINVAL) so plain folders are never removed here.
int ULVOBtrfsDeleteSubvolFaultTolerant(const char* path);

// Appends to `list` the full paths of the subvolumes below `dir` (nested ones
// included, children before their parents, so deleting in list order works).
// `dir` must lie within `vol_path` (the mount or volume path). 0 or negative.
int ULVOBtrfsListSubvol(const char* vol_path, const char* dir, std::vector<std::string>* list);

// Creates a writable snapshot of the subvolume `source` at `dest` (which must
// not exist). 0 or negative.
int ULVOBtrfsSnapshotTake(const char* source, const char* dest);

// Fills `info` with the subvolume's information: "ruuid" (received UUID; the
// nil UUID text when the subvolume was not received), "uuid", "puuid", "id",
// "parent_id", "generation", "ctransid", "otransid", "stransid", "rtransid",
// "readonly" ("1"/"0"), "otime", "ctime", "rtime" (seconds). 0 or negative.
int ULVOSnapFillSubvolInfoWithPath(const char* path, std::map<std::string, std::string>* info);

// Estimates the bytes that `btrfs send` of `snapshots` (with the optional
// clone sources and parent) produces. `*stream` receives a read stream of
// lines "About:%llu\n" with running estimates, the last being the final one;
// `*size` is set to 0 (the estimate comes through the stream). The stream is
// a pipe from a detached helper process: close it with fclose (or a pclose
// that falls back to it); nothing is left to reap. 0 or negative.
int ULVOShareSnapCalculateTotalSize(const std::vector<std::string>* snapshots,
                                    const std::vector<std::string>* clone_sources,
                                    const char* parent, unsigned long long* size, FILE** stream);

// The file-system type (ULVOFsType) of the volume holding `path`; `flags` is
// reserved (0). Negative on error.
int ULVOGetFSType(const char* path, int flags);

// Fills `info` (zeroed by the caller) with the mount that holds `path`: the
// longest mount point in the mount table that contains the resolved path.
int ULVOMountVolInfoGet(const char* path, ULVOMountVolInfo* info);

// Writes into `buffer` (`size` bytes, at least kULVOVolumePathMax by
// convention) the mount point of the volume that holds `path`. A path that
// does not fit fails with ENAMETOOLONG rather than being cut.
int VolumePathParseEx(const char* path, char* buffer, size_t size = kULVOVolumePathMax);

namespace talvenor::btrfs {

// The btrfs tool callers run for send and receive: the environment variable
// TALVENOR_BTRFS_TOOL, else the key "btrfs_tool" of <root>/etc/talvenor/host.conf,
// else the project's tool (ShimToolPath()). Relative values are ignored.
std::string BtrfsToolPath();

// The project's own tool program: TALVENOR_TVBTRFS, else its built location.
std::string ShimToolPath();

// The real btrfs program the tool runs: TALVENOR_REAL_BTRFS, else the first of
// /usr/bin/btrfs, /bin/btrfs, /usr/sbin/btrfs, /sbin/btrfs that exists.
std::string RealBtrfsPath();

// Received UUID, UUID and transids of a subvolume, through libbtrfsutil.
struct SubvolInfo {
  uint8_t uuid[16] = {};
  uint8_t received_uuid[16] = {};
  uint8_t parent_uuid[16] = {};
  uint64_t id = 0;
  uint64_t ctransid = 0;
  uint64_t stransid = 0;
  int64_t stime_sec = 0;
  int64_t stime_nsec = 0;
  bool read_only = false;
};
bool GetSubvolInfo(const std::string& path, SubvolInfo* out, std::string* error);

// Canonical lower-case UUID text.
std::string UuidText(const uint8_t uuid[16]);

}  // namespace talvenor::btrfs
