/* How the tiny test guests' init programs wait for the ACPI power button
 * without waking the emulated guest ten times a second: the kernel's ACPI
 * button driver sends a generic-netlink message (family "acpi_event",
 * group "acpi_mc_group") at each press, so an init sleeps on that socket
 * and looks at the button's counter whenever it wakes. Static C. */
#ifndef TALVENOR_TESTS_GUEST_INIT_WAIT_H
#define TALVENOR_TESTS_GUEST_INIT_WAIT_H

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* The multicast group id of `group` in the control answer `h`; 0 when absent. */
static unsigned GuestInitGroupId(const struct nlmsghdr* h, const char* group) {
  const int total = (int)h->nlmsg_len - NLMSG_LENGTH(GENL_HDRLEN);
  const char* at = (const char*)NLMSG_DATA(h) + GENL_HDRLEN;
  for (int i = 0; i + NLA_HDRLEN <= total;) {
    const struct nlattr* a = (const struct nlattr*)(at + i);
    if (a->nla_len < NLA_HDRLEN || i + a->nla_len > total) break;
    if ((a->nla_type & NLA_TYPE_MASK) == CTRL_ATTR_MCAST_GROUPS) {
      /* Nested: one entry per group, each holding its name and id. */
      const char* g = (const char*)a + NLA_HDRLEN;
      const int glen = a->nla_len - NLA_HDRLEN;
      for (int j = 0; j + NLA_HDRLEN <= glen;) {
        const struct nlattr* e = (const struct nlattr*)(g + j);
        if (e->nla_len < NLA_HDRLEN || j + e->nla_len > glen) break;
        unsigned id = 0;
        int named = 0;
        for (int k = NLA_HDRLEN; k + NLA_HDRLEN <= e->nla_len;) {
          const struct nlattr* f = (const struct nlattr*)((const char*)e + k);
          if (f->nla_len < NLA_HDRLEN || k + f->nla_len > e->nla_len) break;
          const char* v = (const char*)f + NLA_HDRLEN;
          const int vlen = f->nla_len - NLA_HDRLEN;
          if ((f->nla_type & NLA_TYPE_MASK) == CTRL_ATTR_MCAST_GRP_ID && vlen >= 4)
            memcpy(&id, v, 4);
          if ((f->nla_type & NLA_TYPE_MASK) == CTRL_ATTR_MCAST_GRP_NAME &&
              vlen == (int)strlen(group) + 1 && memcmp(v, group, (size_t)vlen) == 0)
            named = 1;
          k += NLA_ALIGN(f->nla_len);
        }
        if (named) return id;
        j += NLA_ALIGN(e->nla_len);
      }
    }
    i += NLA_ALIGN(a->nla_len);
  }
  return 0;
}

/* A netlink socket that receives the kernel's ACPI events; -1 when the
 * kernel offers none (the caller then sleeps in short steps). */
static int GuestInitAcpiEvents(void) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
  if (fd < 0) return -1;
  struct sockaddr_nl sa;
  memset(&sa, 0, sizeof(sa));
  sa.nl_family = AF_NETLINK;
  struct {
    struct nlmsghdr n;
    struct genlmsghdr g;
    char attrs[64];
  } req;
  memset(&req, 0, sizeof(req));
  static const char kFamily[] = "acpi_event";
  struct nlattr* a = (struct nlattr*)req.attrs;
  a->nla_type = CTRL_ATTR_FAMILY_NAME;
  a->nla_len = NLA_HDRLEN + sizeof(kFamily);
  memcpy(req.attrs + NLA_HDRLEN, kFamily, sizeof(kFamily));
  req.n.nlmsg_len = NLMSG_LENGTH(GENL_HDRLEN) + NLA_ALIGN(a->nla_len);
  req.n.nlmsg_type = GENL_ID_CTRL;
  req.n.nlmsg_flags = NLM_F_REQUEST;
  req.n.nlmsg_seq = 1;
  req.g.cmd = CTRL_CMD_GETFAMILY;
  req.g.version = 1;
  static char reply[8192] __attribute__((aligned(4)));
  unsigned id = 0;
  if (bind(fd, (struct sockaddr*)&sa, sizeof(sa)) == 0 &&
      send(fd, &req, req.n.nlmsg_len, 0) == (ssize_t)req.n.nlmsg_len) {
    const ssize_t n = recv(fd, reply, sizeof(reply), 0);
    const struct nlmsghdr* h = (const struct nlmsghdr*)reply;
    if (n >= (ssize_t)NLMSG_LENGTH(GENL_HDRLEN) && NLMSG_OK(h, (unsigned)n) &&
        h->nlmsg_type == GENL_ID_CTRL)
      id = GuestInitGroupId(h, "acpi_mc_group");
  }
  if (id == 0 || setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &id, sizeof(id)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/* Waits up to `ms` for an ACPI event on `fd` (the events read and
 * dropped), or for a signal `mask` leaves unblocked; with fd -1 it only
 * sleeps. */
static void GuestInitAwaitEvent(int fd, int ms, const sigset_t* mask) {
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  struct pollfd p = {fd, POLLIN, 0};
  if (ppoll(fd >= 0 ? &p : NULL, fd >= 0 ? 1 : 0, &ts, mask) > 0) {
    char drop[1024];
    while (recv(fd, drop, sizeof(drop), MSG_DONTWAIT) > 0) {
    }
  }
}

#endif
