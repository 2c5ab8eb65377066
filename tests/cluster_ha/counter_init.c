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

enum { kBlock = 4096 };

static void Load(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  syscall(SYS_finit_module, fd, "", 0);
  close(fd);
}

int main(void) {
  mkdir("/dev", 0755);
  mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
  for (int i = 0; i <= 9; ++i) {
    char path[16];
    snprintf(path, sizeof(path), "/m%d.ko", i);
    Load(path);
  }
  int fd = -1;
  for (int i = 0; i < 600 && fd < 0; ++i) {
    fd = open("/dev/vda", O_RDWR | O_DIRECT);
    if (fd < 0) usleep(100 * 1000);
  }
  char* block = NULL;
  if (fd < 0 || posix_memalign((void**)&block, kBlock, kBlock) != 0) {
    for (;;) pause();
  }
  unsigned char rnd[8] = {0};
  if (getrandom(rnd, sizeof(rnd), 0) != sizeof(rnd)) {
    /* the boot id only tells boots apart */
  }
  char boot[17];
  for (int i = 0; i < 8; ++i) snprintf(boot + 2 * i, 3, "%02x", rnd[i]);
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
