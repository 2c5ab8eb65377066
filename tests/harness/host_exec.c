/* tvhostexec: runs a program inside a harness host's namespaces without
 * the test process forking itself (Cluster::ExecIn starts it with
 * posix_spawn, its output and standard input already in place).
 *
 *   tvhostexec NETNS_FILE IPCNS_FILE STATUS_FD PROGRAM [ARG...]
 *
 * Joins the network namespace pinned on NETNS_FILE and, when IPCNS_FILE is
 * not empty, the IPC namespace pinned on that file, then executes PROGRAM
 * (searched on PATH when it has no slash) with ARGs and the environment it
 * was given. A namespace it cannot join is reported as one byte on
 * STATUS_FD and ends it with 125; a PROGRAM it cannot execute ends it with
 * 127. STATUS_FD is closed by a successful exec. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

static int Join(const char* file, int type) {
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = setns(fd, type);
  close(fd);
  return rc;
}

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  int status = atoi(argv[3]);
  if (status < 0 || fcntl(status, F_SETFD, FD_CLOEXEC) != 0) return 2;
  if (Join(argv[1], CLONE_NEWNET) != 0 || (argv[2][0] != '\0' && Join(argv[2], CLONE_NEWIPC) != 0)) {
    (void)!write(status, "j", 1);
    _exit(125);
  }
  execvp(argv[4], argv + 4);
  _exit(127);
}
