/* The init of the tiny test guest: waits for the ACPI power button and
 * powers the guest off, as an operating system honouring a shutdown
 * request does. Static; its initramfs may also hold the kernel's ACPI
 * button driver as /button.ko, which it loads first. It sleeps until the
 * driver's event of a press (at most a second), or in steps of 100 ms
 * when the kernel sends no such events. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "harness/guest_init_wait.h"

static const char kButton[] = "/sys/firmware/acpi/interrupts/ff_pwr_btn";

/* Power-button events counted so far, -1 when unknown. */
static long Presses(void) {
  char buf[64] = {0};
  int fd = open(kButton, O_RDONLY);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  return n > 0 ? strtol(buf, NULL, 10) : -1;
}

int main(void) {
  mkdir("/sys", 0755);
  mount("sysfs", "/sys", "sysfs", 0, NULL);
  int module = open("/button.ko", O_RDONLY | O_CLOEXEC);
  if (module >= 0) {
    syscall(SYS_finit_module, module, "", 0);
    close(module);
  }
  int fd = open(kButton, O_WRONLY);
  if (fd >= 0) {
    if (write(fd, "enable", 6) != 6) {
      /* the counter still tells */
    }
    close(fd);
  }
  const int events = GuestInitAcpiEvents();
  long start = Presses();
  for (;;) {
    GuestInitAwaitEvent(events, events >= 0 ? 1000 : 100, NULL);
    long now = Presses();
    if (now > start) {
      sync();
      reboot(RB_POWER_OFF);
    }
  }
  return 0;
}
