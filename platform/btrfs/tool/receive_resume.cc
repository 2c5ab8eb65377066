#include "tool/receive_resume.h"

#include <btrfsutil.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/fs.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "btrfsvol/btrfsvol.h"
#include "btrfsvol/process.h"
#include "btrfsvol/send_stream.h"
#include "tool/receive_confine.h"

namespace talvenor::btrfs {
namespace {

volatile sig_atomic_t g_child = -1;
volatile sig_atomic_t g_term_signal = 0;
volatile sig_atomic_t g_input = -1;
int g_null_fd = -1;

// A stop ends the running tool and the input; the receive then winds down
// (its folders are still checked) and the process ends by the same signal.
void OnTerminate(int sig) {
  if (g_term_signal == 0) g_term_signal = sig;
  pid_t c = g_child;
  if (c > 0) kill(c, SIGTERM);
  if (g_input >= 0 && g_null_fd >= 0) dup2(g_null_fd, g_input);
}

void InstallHandlers(int input) {
  g_input = input;
  if (g_null_fd < 0) g_null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnTerminate;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

bool Stopping() { return g_term_signal != 0; }

// Ends the process by the stop signal that came in, if one did.
void EndByPendingStop() {
  int sig = g_term_signal;
  if (sig != 0) {
    signal(sig, SIG_DFL);
    raise(sig);
  }
}

// The end of every confined receive: the watched folders are checked (a
// stream that changed them fails the receive whatever the tool said), and a
// stop that came in ends the process by its signal.
int Conclude(int code, ReceiveConfinement* conf) {
  std::string error;
  if (!conf->Verify(&error)) {
    fprintf(stderr, "ERROR: %s\n", error.c_str());
    code = 1;
  }
  EndByPendingStop();
  return code;
}

// A running real receive: its input pipe and the thread that forwards its
// error output to ours, watching for a full volume.
struct Child {
  pid_t pid = -1;
  int in = -1;
  std::thread err_reader;
  std::atomic<bool> no_space{false};
};

void ForwardErrors(int fd, std::atomic<bool>* no_space) {
  const std::string needle = strerror(ENOSPC);
  std::string tail;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    WriteAll(2, buf, static_cast<size_t>(n));
    tail.append(buf, static_cast<size_t>(n));
    if (tail.find(needle) != std::string::npos) no_space->store(true);
    if (tail.size() > needle.size()) tail.erase(0, tail.size() - needle.size());
  }
  close(fd);
}

bool StartChild(const std::string& real, const std::vector<std::string>& args, int in_fd, Child* c,
                std::string* error) {
  int p[2] = {-1, -1}, e[2] = {-1, -1};
  if ((in_fd < 0 && pipe2(p, O_CLOEXEC) != 0) || pipe2(e, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    for (int fd : {p[0], p[1], e[0], e[1]})
      if (fd >= 0) close(fd);
    return false;
  }
  std::vector<std::string> argv = {real, "receive"};
  argv.insert(argv.end(), args.begin(), args.end());
  c->no_space.store(false);
  c->pid = Spawn(argv, in_fd >= 0 ? in_fd : p[0], -1, e[1]);
  int saved = errno;
  if (p[0] >= 0) close(p[0]);
  close(e[1]);
  if (c->pid < 0) {
    *error = "cannot run " + real + ": " + strerror(saved);
    if (p[1] >= 0) close(p[1]);
    close(e[0]);
    return false;
  }
  g_child = c->pid;
  // Room for more than one stream command, so that this process reads on
  // while the tool applies the last one. Best effort.
  if (p[1] >= 0) fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  c->in = p[1];
  c->err_reader = std::thread(ForwardErrors, e[0], &c->no_space);
  return true;
}

// Closes the input and waits for the tool and its error output. 0, 28 or 1.
int FinishChild(Child* c) {
  if (c->in >= 0) close(c->in);
  c->in = -1;
  int code = ExitCode(WaitStatus(c->pid));
  g_child = -1;
  c->pid = -1;
  if (c->err_reader.joinable()) c->err_reader.join();
  if (code == 0) return 0;
  return c->no_space.load() ? kExitNoSpace : 1;
}

void AbortChild(Child* c) {
  if (c->pid > 0) kill(c->pid, SIGTERM);
  FinishChild(c);
}

int Fail(const std::string& msg, int err = 0) {
  fprintf(stderr, "ERROR: %s\n", msg.c_str());
  return err == ENOSPC ? kExitNoSpace : 1;
}

// The backup records the stream's subvolume UUID masked, so that a search by
// received UUID (as an incremental receive makes for its parent) never finds
// a partial backup in place of the finished snapshot. Masking twice restores.
std::string MaskUuid(const std::string& uuid) {
  std::string m = uuid;
  for (auto& c : m) c = static_cast<char>(c ^ 0xA5);
  return m;
}

bool ValidName(const std::string& n) {
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
}

// True when `path` itself (not a link to it) is the root folder of a
// subvolume. Paths inside the receive folder are checked this way, since the
// stream may have left links there.
bool IsSubvolRoot(const std::string& path) {
  constexpr ino_t kSubvolRootIno = 256;
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_ino == kSubvolRootIno &&
         ULVOBtrfsIsSubVol(path.c_str()) == 1;
}

std::string SnapshotCommand(const std::string& name, const std::string& uuid, uint64_t ctransid,
                            const SubvolInfo& backup) {
  return CommandBuilder(kCmdSnapshot)
      .Str(kAttrPath, name)
      .Str(kAttrUuid, uuid)
      .U64(kAttrCtransid, ctransid)
      .Bytes(kAttrCloneUuid, backup.uuid, 16)
      .U64(kAttrCloneCtransid, backup.ctransid)
      .Finish();
}

// Deletes the subvolume at `path` when there is one. False (errno set) when
// something else is there (a link is never followed) or it cannot be deleted.
bool DropSubvol(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!IsSubvolRoot(path)) {
    errno = EEXIST;
    return false;
  }
  return ULVOBtrfsDeleteSubvolFaultTolerant(path.c_str()) == 0;
}

// Turns the finished piece at `piece` into the backup `backup`, recording the
// stream's subvolume UUID, transid and `count` applied commands.
bool MakeBackup(const std::string& piece, const std::string& backup, const std::string& tmp,
                const std::string& uuid, uint64_t ctransid, uint64_t count, std::string* error) {
  if (!DropSubvol(tmp)) {
    *error = "cannot clear " + tmp + ": " + strerror(errno);
    return false;
  }
  errno = 0;
  enum btrfs_util_error e =
      btrfs_util_create_snapshot(piece.c_str(), tmp.c_str(), 0, nullptr, nullptr);
  if (e != BTRFS_UTIL_OK) {
    *error = "cannot snapshot " + piece + ": " + strerror(errno ? errno : EIO);
    return false;
  }
  int fd = open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + tmp + ": " + strerror(errno);
    return false;
  }
  struct btrfs_ioctl_received_subvol_args args;
  memset(&args, 0, sizeof(args));
  std::string masked = MaskUuid(uuid);
  memcpy(args.uuid, masked.data(), 16);
  args.stransid = ctransid;
  args.stime.sec = count;
  args.stime.nsec = static_cast<__u32>(kBackupMark);
  int rc = ioctl(fd, BTRFS_IOC_SET_RECEIVED_SUBVOL, &args);
  int saved = errno;
  close(fd);
  if (rc != 0) {
    errno = saved;
    *error = "cannot record the backup state of " + tmp + ": " + strerror(saved);
    return false;
  }
  errno = 0;
  if (btrfs_util_set_subvolume_read_only(tmp.c_str(), true) != BTRFS_UTIL_OK) {
    *error = "cannot make " + tmp + " read-only: " + strerror(errno ? errno : EIO);
    return false;
  }
  // Swap the new backup in with one atomic exchange when an older one is
  // there, so some backup exists at every moment; then drop the older one.
  if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, backup.c_str(), RENAME_EXCHANGE) == 0) {
    if (!DropSubvol(tmp)) {
      *error = "cannot delete the previous backup " + tmp + ": " + strerror(errno);
      return false;
    }
  } else {
    if (!DropSubvol(backup)) {
      *error = "cannot replace " + backup + ": " + strerror(errno);
      return false;
    }
    if (rename(tmp.c_str(), backup.c_str()) != 0) {
      *error = "cannot rename " + tmp + ": " + strerror(errno);
      return false;
    }
  }
  if (!DropSubvol(piece)) {
    *error = "cannot delete " + piece + ": " + strerror(errno);
    return false;
  }
  return true;
}

constexpr char kTmpPrefix[] = ".tvnew-";

// The one backup in `dir` (a subvolume carrying the backup mark).
bool FindBackup(const std::string& dir, std::string* name, SubvolInfo* info, std::string* error) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    *error = "cannot open backup folder " + dir + ": " + strerror(errno);
    return false;
  }
  int found = 0;
  while (struct dirent* de = readdir(d)) {
    std::string n = de->d_name;
    if (!ValidName(n) || n.rfind(kTmpPrefix, 0) == 0) continue;
    std::string p = dir + "/" + n;
    SubvolInfo si;
    if (!IsSubvolRoot(p) || !GetSubvolInfo(p, &si, nullptr)) continue;
    if (si.stime_nsec != kBackupMark) continue;
    ++found;
    *name = n;
    *info = si;
  }
  closedir(d);
  if (found != 1) {
    *error = found == 0 ? "no backup to resume from in " + dir
                        : "several backups in " + dir + "; cannot tell which to resume";
    return false;
  }
  return true;
}

// The backup receive proper (see RunBackupReceive); runs confined by `conf`.
int BackupReceive(const std::string& real_btrfs, const ReceiveOptions& opts,
                  ReceiveConfinement* conf) {
  std::vector<std::string> child_args = conf->ToolArgs(opts.child_args);
  child_args.push_back(opts.dir);

  StreamReader reader(opts.in_fd);
  if (reader.Next() != StreamReader::kHeader) return Fail("stream: " + reader.error());
  const std::string header = reader.raw_header();
  if (reader.Next() != StreamReader::kCommand) {
    return Fail("stream: " +
                (reader.error().empty() ? std::string("no commands") : reader.error()));
  }
  Command first = reader.command();

  std::string name, uuid, error;
  uint64_t ctransid = 0, count = 0;
  SubvolInfo backup_info;
  bool have_backup = false;
  if (first.cmd == kCmdSubvol || first.cmd == kCmdSnapshot) {
    name = first.Str(kAttrPath);
    uuid = first.Str(kAttrUuid);
    ctransid = first.U64(kAttrCtransid);
    if (!ValidName(name) || uuid.size() != 16) return Fail("stream names no valid subvolume");
    // A sender that starts over while the receive folder holds a copy of the
    // backup (a snapshot of it, restored for a resume): drop the copy.
    SubvolInfo bk, copy;
    const std::string placed = opts.dir + "/" + name;
    const std::string kept = opts.backup_dir + "/" + name;
    if (IsSubvolRoot(placed) && GetSubvolInfo(placed, &copy, nullptr) && IsSubvolRoot(kept) &&
        GetSubvolInfo(kept, &bk, nullptr) && bk.stime_nsec == kBackupMark &&
        memcmp(copy.parent_uuid, bk.uuid, 16) == 0 && !DropSubvol(placed)) {
      return Fail("cannot clear " + placed + ": " + strerror(errno), errno);
    }
  } else {
    if (!FindBackup(opts.backup_dir, &name, &backup_info, &error)) return Fail(error);
    have_backup = true;
    uuid = MaskUuid(std::string(reinterpret_cast<const char*>(backup_info.received_uuid), 16));
    ctransid = backup_info.stransid;
    count = static_cast<uint64_t>(backup_info.stime_sec);
    // A copy of the backup placed in the receive folder is replaced by a clone.
    if (!DropSubvol(opts.dir + "/" + name)) {
      return Fail("cannot clear " + opts.dir + "/" + name + ": " + strerror(errno), errno);
    }
  }
  const std::string piece = opts.dir + "/" + name;
  const std::string backup = opts.backup_dir + "/" + name;
  const std::string tmp = opts.backup_dir + "/" + kTmpPrefix + name;

  Child child;
  // Starts a piece: the stream header, then the clone of the backup if any.
  auto start_piece = [&]() {
    if (!StartChild(real_btrfs, child_args, -1, &child, &error)) return false;
    if (Stopping()) {
      error = "stopped";
      return false;
    }
    std::string lead = header;
    if (have_backup) lead += SnapshotCommand(name, uuid, ctransid, backup_info);
    if (!WriteAll(child.in, lead.data(), lead.size())) {
      error = std::string("writing to btrfs receive failed: ") + strerror(errno);
      return false;
    }
    return true;
  };
  // A piece that could not be started: the tool's own failure wins.
  auto piece_failed = [&]() {
    if (child.pid <= 0) return Fail(error);
    int code = FinishChild(&child);
    return code != 0 ? code : Fail(error);
  };
  if (!start_piece()) return piece_failed();
  uint64_t piece_bytes = 0;
  bool single = true;
  const Command* cur = &first;
  for (;;) {
    if (!WriteAll(child.in, cur->raw.data(), cur->raw.size())) break;  // the tool ended early
    ++count;
    piece_bytes += cur->raw.size();
    if (single && cur->cmd != kCmdEnd && piece_bytes >= opts.cut_bytes) {
      std::string end = CommandBuilder(kCmdEnd).Finish();
      if (!WriteAll(child.in, end.data(), end.size())) break;
      int code = FinishChild(&child);
      if (code != 0) return code;
      // The backup is made only from a piece that kept to its subvolume.
      if (!conf->Verify(&error)) return Fail(error);
      if (Stopping()) return 1;
      // A stop request waits until the backup is complete and in place.
      sigset_t stop, old;
      sigemptyset(&stop);
      for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, sig);
      sigprocmask(SIG_BLOCK, &stop, &old);
      bool made = MakeBackup(piece, backup, tmp, uuid, ctransid, count, &error);
      int saved = errno;
      sigprocmask(SIG_SETMASK, &old, nullptr);
      if (!made) return Fail(error, saved);
      if (!GetSubvolInfo(backup, &backup_info, &error)) return Fail(error);
      have_backup = true;
      piece_bytes = 0;
      if (!start_piece()) return piece_failed();
    }
    StreamReader::Item item = reader.Next();
    if (item == StreamReader::kEof || Stopping()) break;
    if (item == StreamReader::kError) {
      AbortChild(&child);
      return Fail("stream: " + reader.error());
    }
    if (item == StreamReader::kHeader) {
      single = false;
      const std::string& h = reader.raw_header();
      if (!WriteAll(child.in, h.data(), h.size())) break;
      item = reader.Next();
      if (item == StreamReader::kEof) break;
      if (item != StreamReader::kCommand) {
        AbortChild(&child);
        return Fail("stream: " + reader.error());
      }
    }
    // The reader's command stays valid until its next item: no copy.
    cur = &reader.command();
    single = single && !(cur->cmd == kCmdSubvol || cur->cmd == kCmdSnapshot);
  }
  return FinishChild(&child);
}

}  // namespace

int PrintCommandCount(const std::string& subvol) {
  SubvolInfo si;
  std::string error;
  if (!IsSubvolRoot(subvol) || !GetSubvolInfo(subvol, &si, &error)) {
    return Fail(subvol + " is not a subvolume " + error);
  }
  if (si.stime_nsec != kBackupMark) return Fail(subvol + " is not a receive backup");
  printf("%llu\n", static_cast<unsigned long long>(si.stime_sec));
  return fflush(stdout) == 0 ? 0 : 1;
}

int RunPlainReceive(const std::string& real_btrfs, const std::vector<std::string>& args,
                    const std::string& dir) {
  InstallHandlers(0);
  ReceiveConfinement conf;
  std::string error;
  if (!conf.Enter(dir, &error)) return Fail(error);
  if (Stopping()) return Conclude(1, &conf);
  Child c;
  if (!StartChild(real_btrfs, conf.ToolArgs(args), 0, &c, &error)) return Fail(error);
  if (Stopping()) kill(c.pid, SIGTERM);  // a stop that came before the pid was known
  return Conclude(FinishChild(&c), &conf);
}

int RunDumpReceive(const std::string& real_btrfs, const std::vector<std::string>& args) {
  InstallHandlers(0);
  Child c;
  std::string error;
  if (!StartChild(real_btrfs, args, 0, &c, &error)) return Fail(error);
  int code = FinishChild(&c);
  EndByPendingStop();
  return code;
}

int RunBackupReceive(const std::string& real_btrfs, const ReceiveOptions& opts) {
  InstallHandlers(opts.in_fd);
  struct stat st;
  if (stat(opts.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail("receive folder " + opts.dir + " is not a folder");
  }
  if (lstat(opts.backup_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Fail("backup folder " + opts.backup_dir + " is not a folder");
  }
  if (opts.cut_bytes == 0) return Fail("-s needs a byte count above 0");
  ReceiveConfinement conf;
  std::string error;
  if (!conf.Enter(opts.dir, &error) || !conf.Watch(opts.backup_dir, &error)) return Fail(error);
  return Conclude(BackupReceive(real_btrfs, opts, &conf), &conf);
}

}  // namespace talvenor::btrfs
