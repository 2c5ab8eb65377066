/* The init of the test guest with a guest agent: loads the virtio modules
 * of its initramfs (/m0.ko ... /m9.ko, in order), finds the virtio-serial
 * port named org.qemu.guest_agent.0 and runs the packaged QEMU guest agent
 * on it, starting it again whenever it ends. The ext4 image /fs.img is
 * mounted at /data through a loop device (/loop.ko), a file system for the
 * agent to freeze. The ACPI power button (driver /button.ko when present)
 * powers the guest off. Between looks it sleeps until an ACPI event, the
 * agent's end or a second has passed (100 ms steps while the port is not
 * there yet, or when the kernel sends no ACPI events). Static. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness/guest_init_wait.h"

static const char kButton[] = "/sys/firmware/acpi/interrupts/ff_pwr_btn";
static const char kPortName[] = "org.qemu.guest_agent.0";

static void LoadModule(const char* path) {
  int m = open(path, O_RDONLY | O_CLOEXEC);
  if (m < 0) return;
  syscall(SYS_finit_module, m, "", 0);
  close(m);
}

/* Power-button events counted so far, -1 when unknown. */
static long Presses(void) {
  char buf[64] = {0};
  int fd = open(kButton, O_RDONLY);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  return n > 0 ? strtol(buf, NULL, 10) : -1;
}

/* The device of the agent's port in `dev` ("/dev/vportNpM"); 0 when found. */
static int FindPort(char* dev, size_t size) {
  DIR* d = opendir("/sys/class/virtio-ports");
  if (!d) return -1;
  int rc = -1;
  for (struct dirent* e; rc != 0 && (e = readdir(d)) != NULL;) {
    if (e->d_name[0] == '.') continue;
    char path[300], name[64] = {0};
    snprintf(path, sizeof(path), "/sys/class/virtio-ports/%s/name", e->d_name);
    int fd = open(path, O_RDONLY);
    if (fd < 0) continue;
    ssize_t n = read(fd, name, sizeof(name) - 1);
    close(fd);
    if (n > 0 && name[n - 1] == '\n') name[n - 1] = '\0';
    if (strcmp(name, kPortName) == 0) {
      snprintf(dev, size, "/dev/%s", e->d_name);
      rc = 0;
    }
  }
  closedir(d);
  return rc;
}

/* Mounts /fs.img at /data through a free loop device. */
static void MountData(void) {
  int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (ctl < 0) return;
  const int n = ioctl(ctl, LOOP_CTL_GET_FREE);
  close(ctl);
  if (n < 0) return;
  char dev[32];
  snprintf(dev, sizeof(dev), "/dev/loop%d", n);
  int loop = -1;
  for (int i = 0; i < 50 && loop < 0; ++i) {
    loop = open(dev, O_RDWR | O_CLOEXEC);
    if (loop < 0) usleep(100 * 1000);
  }
  const int img = open("/fs.img", O_RDWR | O_CLOEXEC);
  if (loop < 0 || img < 0 || ioctl(loop, LOOP_SET_FD, img) != 0) return;
  close(img);
  mkdir("/data", 0755);
  mount(dev, "/data", "ext4", 0, NULL);
}

static void OnChild(int sig) { (void)sig; }

static pid_t StartAgent(const char* dev) {
  pid_t pid = fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    char* argv[] = {"/usr/sbin/qemu-ga", "-m", "virtio-serial", "-p", (char*)dev, "-t", "/run",
                    NULL};
    char* envp[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", NULL};
    execve(argv[0], argv, envp);
    _exit(127);
  }
  return pid;
}

int main(void) {
  mkdir("/dev", 0755);
  mount("devtmpfs", "/dev", "devtmpfs", 0, NULL);
  mkdir("/proc", 0755);
  mount("proc", "/proc", "proc", 0, NULL);
  mkdir("/sys", 0755);
  mount("sysfs", "/sys", "sysfs", 0, NULL);
  mkdir("/run", 0755);
  for (int i = 0; i <= 9; ++i) {
    char path[16];
    snprintf(path, sizeof(path), "/m%d.ko", i);
    LoadModule(path);
  }
  LoadModule("/button.ko");
  LoadModule("/loop.ko");
  MountData();
  int fd = open(kButton, O_WRONLY);
  if (fd >= 0) {
    if (write(fd, "enable", 6) != 6) {
      /* the counter still tells */
    }
    close(fd);
  }
  /* SIGCHLD is taken only while waiting, so an agent's end wakes the wait. */
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnChild;
  sigaction(SIGCHLD, &sa, NULL);
  sigset_t child, waiting;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child, &waiting);
  sigdelset(&waiting, SIGCHLD);
  const int events = GuestInitAcpiEvents();
  const long start = Presses();
  char dev[300] = {0};
  pid_t agent = -1;
  for (;;) {
    if (agent <= 0 && (dev[0] != '\0' || FindPort(dev, sizeof(dev)) == 0)) agent = StartAgent(dev);
    /* Reap the agent (and anything else) without blocking. */
    for (pid_t p; (p = waitpid(-1, NULL, WNOHANG)) > 0;)
      if (p == agent) agent = -1;
    GuestInitAwaitEvent(events, events >= 0 && agent > 0 ? 1000 : 100, &waiting);
    long now = Presses();
    if (start >= 0 && now > start) {
      sync();
      reboot(RB_POWER_OFF);
    }
  }
  return 0;
}
