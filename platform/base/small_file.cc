// Whole small files without a stream (talvenor/small_file.h).
#include "talvenor/small_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace talvenor {

// False leaves `out` empty and errno as open or read set it; an empty file gives true with `out`
// empty.
bool ReadSmallFile(const std::string& path, std::string* out) {
  out->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is kept across it.
      const int saved = errno;
      close(fd);
      out->clear();
      errno = saved;
      return false;
    }
    break;
  }
  close(fd);
  return true;
}

}  // namespace talvenor
