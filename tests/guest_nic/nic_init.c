/* The init of the tiny network test guest. Its initramfs holds the virtio
 * network driver as /m0.ko, /m1.ko, ... (loaded in that order) and /net:
 * "<own address> <peer address> ask|answer". It gives eth0 its address and
 * talks UDP on port 7777 with its peer: an "ask" guest sends "ping" until
 * a "pong" comes back, then sends "done" a few times and powers off; an
 * "answer" guest answers each "ping" with "pong" and powers off on "done".
 * A guest that cannot set up its network stays up (the test sees it
 * running). Static. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

static void Idle(void) {
  for (;;) sleep(60);
}

static void Off(void) {
  sync();
  reboot(RB_POWER_OFF);
  Idle();
}

static int SetAddr(int fd, unsigned long req, const char* ifname, const char* addr) {
  struct ifreq r;
  memset(&r, 0, sizeof(r));
  strncpy(r.ifr_name, ifname, IFNAMSIZ - 1);
  struct sockaddr_in* a = (struct sockaddr_in*)&r.ifr_addr;
  a->sin_family = AF_INET;
  if (inet_pton(AF_INET, addr, &a->sin_addr) != 1) return -1;
  return ioctl(fd, req, &r);
}

int main(void) {
  mkdir("/sys", 0755);
  mount("sysfs", "/sys", "sysfs", 0, NULL);
  for (int i = 0; i < 16; ++i) {
    char name[16];
    snprintf(name, sizeof(name), "/m%d.ko", i);
    int m = open(name, O_RDONLY | O_CLOEXEC);
    if (m < 0) break;
    syscall(SYS_finit_module, m, "", 0);
    close(m);
  }
  char conf[128] = {0}, own[40] = {0}, peer[40] = {0}, role[16] = {0};
  int cf = open("/net", O_RDONLY);
  if (cf < 0 || read(cf, conf, sizeof(conf) - 1) <= 0) Idle();
  close(cf);
  if (sscanf(conf, "%39s %39s %15s", own, peer, role) != 3) Idle();
  const int ask = strcmp(role, "ask") == 0;

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) Idle();
  for (int i = 0; i < 600 && if_nametoindex("eth0") == 0; ++i) usleep(100 * 1000);
  if (SetAddr(fd, SIOCSIFADDR, "eth0", own) != 0 ||
      SetAddr(fd, SIOCSIFNETMASK, "eth0", "255.255.255.0") != 0)
    Idle();
  struct ifreq r;
  memset(&r, 0, sizeof(r));
  strncpy(r.ifr_name, "eth0", IFNAMSIZ - 1);
  if (ioctl(fd, SIOCGIFFLAGS, &r) != 0) Idle();
  r.ifr_flags |= IFF_UP;
  if (ioctl(fd, SIOCSIFFLAGS, &r) != 0) Idle();

  struct sockaddr_in me, to;
  memset(&me, 0, sizeof(me));
  me.sin_family = AF_INET;
  me.sin_port = htons(7777);
  me.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, (struct sockaddr*)&me, sizeof(me)) != 0) Idle();
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_port = htons(7777);
  inet_pton(AF_INET, peer, &to.sin_addr);
  struct timeval tv = {0, 200 * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

  int answered = 0;
  for (;;) {
    if (ask) sendto(fd, "ping", 4, 0, (struct sockaddr*)&to, sizeof(to));
    char buf[16];
    struct sockaddr_in from;
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, (struct sockaddr*)&from, &len);
    if (n != 4 || from.sin_addr.s_addr != to.sin_addr.s_addr) continue;
    if (ask && memcmp(buf, "pong", 4) == 0) {
      for (int i = 0; i < 20; ++i) {
        sendto(fd, "done", 4, 0, (struct sockaddr*)&to, sizeof(to));
        usleep(50 * 1000);
      }
      Off();
    }
    if (!ask && memcmp(buf, "ping", 4) == 0) {
      sendto(fd, "pong", 4, 0, (struct sockaddr*)&to, sizeof(to));
      ++answered;
    }
    if (!ask && answered > 0 && memcmp(buf, "done", 4) == 0) Off();
  }
  return 0;
}
