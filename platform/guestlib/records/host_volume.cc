// The volumes of this host (guestlib/records/host_volume.h).
#include "guestlib/records/host_volume.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cctype>
#include <cerrno>

#include "qxc/store/faults.h"
#include "talvenor/hostroot.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace Utils {

bool IsHostVolume(const std::string& volume) {
  // "/volume" has 7 characters, so a total length of 8 to 10 leaves one to three digits.
  if (volume.rfind("/volume", 0) != 0 || volume.size() <= 7 || volume.size() > 10) return false;
  for (size_t i = 7; i < volume.size(); ++i)
    if (!isdigit(static_cast<unsigned char>(volume[i]))) return false;
  // Refuses a leading zero, so "/volume01" is not a second name for "/volume1".
  if (volume[7] == '0') return false;
  struct stat st;
  talvenor::ScopedRootIds root;
  return lstat(talvenor::RootPath(volume).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int FirstHostVolume(std::string& volume) {
  for (int i = 1; i < 1000; ++i) {
    const std::string v = "/volume" + std::to_string(i);
    if (!IsHostVolume(v)) continue;
    volume = v;
    return 0;
  }
  return -1;
}

int VolumeInfoGet(const std::string& volume, unsigned long long& free_bytes, std::string& tmp_dir) {
  int rc = 0;
  // A fired switch must read as a failure even when its result is 0, because the outputs have not
  // been filled.
  if (FaultTake("VolumeInfoGet", &rc)) return rc == 0 ? -1 : rc;
  if (!IsHostVolume(volume)) return -1;
  const std::string real = talvenor::RootPath(volume);
  talvenor::ScopedRootIds root;
  struct statvfs vfs;
  if (statvfs(real.c_str(), &vfs) != 0) return -1;
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
  // give 4096000 bytes.
  free_bytes = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
  const std::string tmp = real + "/@tmp";
  struct stat st;
  if (lstat(tmp.c_str(), &st) != 0) {
    // EEXIST means that another caller made the folder in between. The second lstat then checks
    // what is really there.
    if (mkdir(tmp.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    if (lstat(tmp.c_str(), &st) != 0) return -1;
  }
  if (!S_ISDIR(st.st_mode)) return -1;
  tmp_dir = tmp;
  return 0;
}

int GetVolumeTmpDir(unsigned long long bytes, std::string& dir) {
  bool any = false;
  for (int i = 1; i < 100; ++i) {
    const std::string v = "/volume" + std::to_string(i);
    unsigned long long free_bytes = 0;
    std::string tmp;
    if (VolumeInfoGet(v, free_bytes, tmp) != 0) continue;
    any = true;
    if (free_bytes > bytes) {
      dir = tmp;
      return 0;
    }
  }
  // Tells apart volumes without enough room (-2) from no usable volume at all (-1).
  return any ? -2 : -1;
}

}  // namespace Utils
}  // namespace UlvoQXC
