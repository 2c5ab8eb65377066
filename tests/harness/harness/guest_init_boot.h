/* The start shared by the tiny test guests' init programs (static C
 * programs of an initramfs): devices mounted, the virtio block driver
 * loaded (modules /m0.ko ... /m9.ko, in order), /dev/vda opened, and a
 * boot id that tells boots apart. */
#ifndef TALVENOR_TESTS_GUEST_INIT_BOOT_H
#define TALVENOR_TESTS_GUEST_INIT_BOOT_H

#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

/* Mounts /dev, loads the modules and opens /dev/vda with `flags`
 * (O_RDWR added), waiting up to a minute for it; -1 when it never came. */
static int GuestInitOpenDisk(int flags) {
  mkdir("/dev", 0755);
  mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
  for (int i = 0; i <= 9; ++i) {
    char path[16];
    snprintf(path, sizeof(path), "/m%d.ko", i);
    int m = open(path, O_RDONLY | O_CLOEXEC);
    if (m < 0) continue;
    syscall(SYS_finit_module, m, "", 0);
    close(m);
  }
  int fd = -1;
  for (int i = 0; i < 600 && fd < 0; ++i) {
    fd = open("/dev/vda", O_RDWR | flags);
    if (fd < 0) usleep(100 * 1000);
  }
  return fd;
}

/* A random boot id as 16 hex digits in `boot`. */
static void GuestInitBootId(char boot[17]) {
  unsigned char rnd[8] = {0};
  if (getrandom(rnd, sizeof(rnd), 0) != sizeof(rnd)) {
    /* zeros: the id then only fails to tell this boot apart */
  }
  for (int i = 0; i < 8; ++i) snprintf(boot + 2 * i, 3, "%02x", rnd[i]);
}

#endif
