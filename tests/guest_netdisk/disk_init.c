/* The init of the disk test guest: loads the virtio block driver (modules
 * /m0.ko ... /m9.ko of its initramfs, in order), then keeps counting, five
 * times a second. Count n is written as a counter block at its own place,
 * 4 KiB at byte n * 4096 of its disk /dev/vda (while the disk has room):
 *   "TVCOUNT n=<n> boot=<16 hex>\n", zero-padded,
 * and then as the marker line in the disk's first sector:
 *   "TVMARK boot=<16 hex> n=<n> prev=<boot>:<count> err=<count> size=<bytes> end=<bytes>"
 * each write flushed to the disk before the next, so a marker n on the disk
 * means blocks 1 to n were written. prev is the marker the disk held when
 * this boot began ("-:0" when none) and err counts the writes or flushes of
 * this boot that failed; size is the disk's size as the guest sees it now;
 * end is where the last read of the disk's final 4 KiB that went through
 * ended (read before each marker, past the page cache; 0 when none did).
 * Static. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "harness/guest_init_boot.h"

/* The value after `key` in `line` up to a space ("" when absent). */
static void Field(const char* line, const char* key, char* out, size_t size) {
  out[0] = 0;
  const char* p = strstr(line, key);
  if (!p) return;
  p += strlen(key);
  size_t n = 0;
  while (p[n] && p[n] != ' ' && p[n] != '\n' && n + 1 < size) {
    out[n] = p[n];
    ++n;
  }
  out[n] = 0;
}

int main(void) {
  const int fd = GuestInitOpenDisk(O_SYNC);
  if (fd < 0) {
    for (;;) pause();
  }
  char boot[17];
  GuestInitBootId(boot);
  char sector[512];
  char prev[64] = "-:0";
  if (pread(fd, sector, sizeof(sector), 0) == (ssize_t)sizeof(sector) &&
      memcmp(sector, "TVMARK ", 7) == 0) {
    sector[sizeof(sector) - 1] = 0;
    char b[20], n[24];
    Field(sector, "boot=", b, sizeof(b));
    Field(sector, " n=", n, sizeof(n));
    snprintf(prev, sizeof(prev), "%s:%s", b, n);
  }
  static char block[4096];
  unsigned long err = 0;
  long long end = 0;
  for (unsigned long n = 1;; ++n) {
    const off_t size = lseek(fd, 0, SEEK_END);
    if (size >= 4096) {
      /* The page cache of the whole disk dropped first, so the read
       * reaches the device. */
      fdatasync(fd);
      posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      if (pread(fd, block, sizeof(block), size - 4096) == (ssize_t)sizeof(block))
        end = (long long)size;
    }
    if ((off_t)(n + 1) * 4096 <= size) {
      memset(block, 0, sizeof(block));
      snprintf(block, sizeof(block), "TVCOUNT n=%lu boot=%s\n", n, boot);
      if (pwrite(fd, block, sizeof(block), (off_t)n * 4096) != (ssize_t)sizeof(block)) ++err;
    }
    memset(sector, 0, sizeof(sector));
    snprintf(sector, sizeof(sector), "TVMARK boot=%s n=%lu prev=%s err=%lu size=%lld end=%lld\n",
             boot, n, prev, err, (long long)size, end);
    if (pwrite(fd, sector, sizeof(sector), 0) != (ssize_t)sizeof(sector) || fsync(fd) != 0) ++err;
    usleep(200 * 1000);
  }
  return 0;
}
