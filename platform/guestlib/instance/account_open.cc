// Opening a user's file with her own rights (guestlib/instance/account_open.h).
#include "guestlib/instance/account_open.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "talvenor/beneath.h"
#include "talvenor/hostroot.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace {

// The fields of a colon-separated line.
std::vector<std::string> Fields(const std::string& line) {
  // Empty fields are kept: "users:x:100:" gives four, the last one empty, so a group without
  // members still passes the size check in MemberGids.
  std::vector<std::string> f;
  size_t start = 0;
  for (;;) {
    size_t end = line.find(':', start);
    f.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return f;
    start = end + 1;
  }
}

// At most nine digits keeps std::stoul from throwing and the value within a 32-bit id.
bool Number(const std::string& t) {
  return !t.empty() && t.size() <= 9 && t.find_first_not_of("0123456789") == std::string::npos;
}

// The gids of the groups of <root>/etc/group that list `user` as a member.
std::vector<gid_t> MemberGids(const std::string& user) {
  std::vector<gid_t> out;
  std::ifstream in(talvenor::RootPath("/etc/group"));
  for (std::string line; std::getline(in, line) && out.size() < 64;) {
    // Besides comments, this skips the "+" and "-" entries of NIS compat mode, which are no plain
    // groups.
    if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-') continue;
    const std::vector<std::string> f = Fields(line);
    if (f.size() < 4 || !Number(f[2])) continue;
    // Commas on both sides make only whole names match: ",kim,joe," contains ",joe," but not
    // ",jo,".
    const std::string members = "," + f[3] + ",";
    if (members.find("," + user + ",") != std::string::npos)
      out.push_back(static_cast<gid_t>(std::stoul(f[2])));
  }
  return out;
}

}  // namespace

bool HostAccountIds(const std::string& user, uid_t* uid, gid_t* gid, std::vector<gid_t>* groups) {
  // These characters separate fields, lines and members; with them "kim,joe" could match two
  // neighbouring members as one name.
  if (user.empty() || user.find_first_of(":\n,") != std::string::npos) return false;
  std::ifstream in(talvenor::RootPath("/etc/passwd"));
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, user.size() + 1, user + ":") != 0) continue;
    const std::vector<std::string> f = Fields(line);
    // The first line of that name decides; on failure the output arguments stay untouched.
    if (f.size() < 4 || !Number(f[2]) || !Number(f[3])) return false;
    *uid = static_cast<uid_t>(std::stoul(f[2]));
    *gid = static_cast<gid_t>(std::stoul(f[3]));
    *groups = MemberGids(user);
    return true;
  }
  return false;
}

int OpenBeneathAsAccount(const std::string& user, int dirfd, const std::string& rel, int flags) {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  // With uid 0 the child would keep root's rights and the kernel's checks would mean nothing.
  if (!HostAccountIds(user, &uid, &gid, &groups) || uid == 0) return -EACCES;
  int sv[2];
  // SOCK_SEQPACKET keeps message bounds, so the error number and the descriptor arrive as one
  // unit.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -errno;
  pid_t pid;
  {
    // The child needs root ids to change its own; the parent drops them again when this block
    // ends.
    talvenor::ScopedRootIds root;
    pid = fork();
    if (pid == 0) {
      close(sv[0]);
      // The uid goes last, since giving it up also takes away the right to set groups and gid.
      // Setting real, effective and saved ids leaves no way back.
      if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
          setresuid(uid, uid, uid) != 0 || geteuid() != uid)
        _exit(1);
      int fd = talvenor::OpenBeneath(dirfd, rel, flags);
      int err = fd < 0 ? -fd : 0;
      char ctl[CMSG_SPACE(sizeof(int))] = {};
      iovec iov{&err, sizeof(err)};
      msghdr mh{};
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      // The kernel gives the receiver its own duplicate, so the descriptor outlives the child.
      if (fd >= 0) {
        mh.msg_control = ctl;
        mh.msg_controllen = sizeof(ctl);
        cmsghdr* c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
      }
      // _exit skips destructors and exit handlers inherited from the parent.
      _exit(sendmsg(sv[1], &mh, MSG_NOSIGNAL) < 0 ? 2 : 0);
    }
  }
  // Were this copy left open, recvmsg would wait forever for a child that exited without sending.
  close(sv[1]);
  if (pid < 0) {
    close(sv[0]);
    return -EAGAIN;
  }
  int err = EACCES;
  int fd = -1;
  char ctl[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{&err, sizeof(err)};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = ctl;
  mh.msg_controllen = sizeof(ctl);
  ssize_t n;
  do n = recvmsg(sv[0], &mh, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  // A child that failed to take the ids sends nothing, so n is 0 and the result is EACCES.
  if (n == static_cast<ssize_t>(sizeof(err))) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
        std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
  } else {
    err = EACCES;
  }
  close(sv[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (fd >= 0) return fd;
  // An error of 0 without a descriptor becomes -EACCES, as 0 would read as a valid descriptor.
  return -(err != 0 ? err : EACCES);
}


}  // namespace UlvoQXC
