/* The init of the counter test guest: loads the virtio block driver
 * (modules /m0.ko ... /m9.ko of its initramfs, in order), finds the first
 * 4 KiB block of /dev/vda that holds no counter line, and from there keeps
 * writing block after block, five a second, each with O_DIRECT and flushed
 * with fdatasync before the next:
 *   "TVCOUNT n=<block index> boot=<16 hex>\n", zero-padded to 4 KiB.
 * Each block names its own place, so a block found elsewhere, or missing
 * below the last one written, shows a lost or misplaced write. Static. */
#define _GNU_SOURCE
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

enum { kBlock = 4096 };

int main(void) {
  const int fd = GuestInitOpenDisk(O_DIRECT);
  char* block = NULL;
  if (fd < 0 || posix_memalign((void**)&block, kBlock, kBlock) != 0) {
    for (;;) pause();
  }
  char boot[17];
  GuestInitBootId(boot);
  unsigned long n = 0;
  while (pread(fd, block, kBlock, (off_t)n * kBlock) == kBlock &&
         memcmp(block, "TVCOUNT ", 8) == 0)
    ++n;
  for (;; ++n) {
    memset(block, 0, kBlock);
    snprintf(block, kBlock, "TVCOUNT n=%lu boot=%s\n", n, boot);
    /* The end of the disk, or a write that failed: wait, then the same
     * block again. */
    while (pwrite(fd, block, kBlock, (off_t)n * kBlock) != kBlock || fdatasync(fd) != 0)
      sleep(1);
    usleep(200 * 1000);
  }
  return 0;
}
