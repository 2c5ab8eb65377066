// The volumes of this host as the guest core uses them: the file systems
// mounted at <root>/volumeN, each with its temporary folder <volume>/@tmp
// (made when missing).
//
// Thread safety: file-system checks only; any thread.
#pragma once

#include <string>

namespace UlvoQXC {
namespace Utils {

// A temporary folder (real path) on a volume of this host with at least
// `bytes` free: 0; -2 when no volume has room; -1 on other failures.
int GetVolumeTmpDir(unsigned long long bytes, std::string& dir);

// The first volume of this host ("/volumeN" with the lowest N): 0, or -1
// when the host has none.
int FirstHostVolume(std::string& volume);

// One volume of this host ("/volumeN", a NAS path): its free bytes and
// its temporary folder (real path). 0, or -1 for a path that is not one of
// this host's volumes or whose temporary folder cannot be had. Failure
// switch "VolumeInfoGet" (qxc/store/faults.h).
int VolumeInfoGet(const std::string& volume, unsigned long long& free_bytes, std::string& tmp_dir);

// True for "/volumeN" (N 1..999) that is a folder of this host's root and
// not a link.
bool IsHostVolume(const std::string& volume);

}  // namespace Utils
}  // namespace UlvoQXC
