/*
 * Runs the real btrfs send as a child and passes its stream to out_fd, dropping a given number of
 * leading commands and, on request, turning clones into writes and putting a fallocate command
 * before a file's first write. Both rewrites must know which inode a stream path means at that
 * moment, so PathTracker replays the stream's creates, renames, links and deletes over the parent
 * snapshot. InodePath then gives that inode's path in the finished snapshot, where size and data
 * are read. Without rewrites, the rest is copied raw once the skip is done.
 */
#include "tool/send_filter.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "btrfsvol/btrfsvol.h"
#include "btrfsvol/process.h"

namespace talvenor::btrfs {
namespace {

// Data bytes per generated write: 49152, which still fits the 16-bit attribute length of a version
// 1 stream.
constexpr size_t kWriteChunk = 48 * 1024;

// Has no destructor, so copies share one descriptor; RunSendFilter closes it through its lists.
struct Source {
  std::string path;
  int fd = -1;
  uint8_t key[16] = {};  // the UUID a send stream names this subvolume by
};

bool OpenSource(const std::string& path, Source* s, std::string* error) {
  s->path = path;
  s->fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (s->fd < 0) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  SubvolInfo info;
  if (!GetSubvolInfo(path, &info, error)) return false;
  static const uint8_t nil[16] = {};
  // A subvolume that was itself received is named in streams by its received UUID; an all-zero one
  // means it was made locally, and its own UUID counts.
  memcpy(s->key, memcmp(info.received_uuid, nil, 16) != 0 ? info.received_uuid : info.uuid, 16);
  return true;
}

// "a/b/c" gives "a/b" and "c" gives "", which Resolve takes as the subvolume root.
std::string Dirname(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? "" : p.substr(0, s);
}

std::string Basename(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

}  // namespace

// Asks the kernel for the paths of inode `ino` in the subvolume open at `root_fd` and returns the
// first, relative to that root. A file with several hard links thus yields just one of its names.
bool InodePath(int root_fd, uint64_t ino, std::string* path) {
  // Inode 256 is the subvolume's root folder, whose relative path is empty.
  if (ino == 256) {
    path->clear();
    return true;
  }
  // 64 KiB for the answer; 64-bit elements give the alignment that btrfs_data_container needs.
  std::vector<uint64_t> buf(8192);
  struct btrfs_ioctl_ino_path_args args;
  memset(&args, 0, sizeof(args));
  args.inum = ino;
  args.size = buf.size() * sizeof(uint64_t);
  args.fspath = reinterpret_cast<uintptr_t>(buf.data());
  if (ioctl(root_fd, BTRFS_IOC_INO_PATHS, &args) != 0) return false;
  auto* dc = reinterpret_cast<struct btrfs_data_container*>(buf.data());
  if (dc->elem_cnt == 0) return false;
  // The kernel fills val with offsets counted from the start of val itself, followed by the
  // strings.
  const char* base = reinterpret_cast<const char*>(dc->val);
  *path = base + dc->val[0];
  return true;
}

// Fails only when the folder part cannot be resolved; the last component need not exist, as for a
// file about to be created.
bool PathTracker::Split(const std::string& path, uint64_t* dir, std::string* name) {
  *dir = Resolve(Dirname(path));
  *name = Basename(path);
  return *dir != 0;
}

// Looks `name` up in the parent snapshot. The folder is found by inode number, so the lookup still
// works after the stream has renamed that folder. 0 means not found.
uint64_t PathTracker::LookupParent(uint64_t dir, const std::string& name) {
  std::string dp;
  if (!InodePath(parent_fd_, dir, &dp)) return 0;
  struct stat st;
  std::string rel = dp.empty() ? name : dp + "/" + name;
  if (fstatat(parent_fd_, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  return st.st_ino;
}

// Walks the path from the root, one component at a time, and returns the inode it names at this
// point of the stream, or 0 when unknown. Entries added by the stream win over those of the parent
// snapshot.
uint64_t PathTracker::Resolve(const std::string& path) {
  uint64_t ino = 256;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    std::string comp = path.substr(pos, next - pos);
    pos = next + 1;
    if (comp.empty()) continue;
    Key key{ino, comp};
    auto it = added_.find(key);
    if (it != added_.end()) {
      ino = it->second;
      continue;
    }
    // The parent snapshot may answer only for a name the stream has not removed and a folder the
    // stream did not create; otherwise a stale entry could be taken for a current one.
    if (removed_.count(key) || created_.count(ino) || parent_fd_ < 0) return 0;
    ino = LookupParent(ino, comp);
    if (ino == 0) return 0;
  }
  return ino;
}

// Entries are keyed by folder inode and name, not by full path, so renaming a folder needs no
// change to anything below it. A name is held as added or as removed, not both.
bool PathTracker::Apply(const Command& c) {
  uint64_t dir = 0;
  std::string name;
  switch (c.cmd) {
    case kCmdMkfile:
    case kCmdMkdir:
    case kCmdMknod:
    case kCmdMkfifo:
    case kCmdMksock:
    case kCmdSymlink: {
      uint64_t ino = c.U64(kAttrIno);
      if (!Split(c.Str(kAttrPath), &dir, &name)) return false;
      added_[{dir, name}] = ino;
      removed_.erase({dir, name});
      created_.insert(ino);
      return true;
    }
    case kCmdRename: {
      // The inode must be resolved before the old entry is erased, since afterwards the old path
      // leads nowhere.
      uint64_t ino = Resolve(c.Str(kAttrPath));
      if (ino == 0 || !Split(c.Str(kAttrPath), &dir, &name)) return false;
      added_.erase({dir, name});
      // Erasing the added entry is not enough: the parent snapshot may hold the same name, and
      // Resolve would fall back to it.
      removed_.insert({dir, name});
      if (!Split(c.Str(kAttrPathTo), &dir, &name)) return false;
      added_[{dir, name}] = ino;
      removed_.erase({dir, name});
      return true;
    }
    case kCmdLink: {
      uint64_t ino = Resolve(c.Str(kAttrPathLink));
      if (ino == 0 || !Split(c.Str(kAttrPath), &dir, &name)) return false;
      added_[{dir, name}] = ino;
      removed_.erase({dir, name});
      return true;
    }
    case kCmdUnlink:
    case kCmdRmdir:
      if (!Split(c.Str(kAttrPath), &dir, &name)) return false;
      added_.erase({dir, name});
      removed_.insert({dir, name});
      return true;
    default:
      return true;
  }
}

// Returns 0 only when the whole stream was handled and the child exited with 0. After a failure,
// part of the stream may already be in `out_fd`.
int RunSendFilter(const std::string& real_btrfs, const std::vector<std::string>& send_args,
                  const SendOptions& opts, int out_fd) {
  std::string error;
  std::vector<Source> snaps(opts.snapshots.size()), others;
  // The snapshots, parent and clone sources are opened only for the rewrites; a plain skip needs
  // none of them.
  bool tracking = opts.skip_clone || opts.fallocate;
  Source parent;
  if (tracking) {
    for (size_t i = 0; i < opts.snapshots.size(); ++i) {
      if (!OpenSource(opts.snapshots[i], &snaps[i], &error)) {
        fprintf(stderr, "ERROR: %s\n", error.c_str());
        return 1;
      }
    }
    if (!opts.parent.empty()) {
      if (!OpenSource(opts.parent, &parent, &error)) {
        fprintf(stderr, "ERROR: %s\n", error.c_str());
        return 1;
      }
      others.push_back(parent);
    }
    for (const auto& c : opts.clones) {
      Source s;
      if (!OpenSource(c, &s, &error)) {
        fprintf(stderr, "ERROR: %s\n", error.c_str());
        return 1;
      }
      others.push_back(s);
    }
  }
  auto close_all = [&] {
    for (auto& s : snaps)
      if (s.fd >= 0) close(s.fd);
    for (auto& s : others)
      if (s.fd >= 0) close(s.fd);
  };

  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    perror("pipe");
    close_all();
    return 1;
  }
  std::vector<std::string> argv = {real_btrfs, "send"};
  argv.insert(argv.end(), send_args.begin(), send_args.end());
  pid_t pid = Spawn(argv, -1, p[1], -1);
  // While this process holds a write end, the reader would never see the end of the stream.
  close(p[1]);
  if (pid < 0) {
    fprintf(stderr, "ERROR: cannot run %s: %s\n", real_btrfs.c_str(), strerror(errno));
    close(p[0]);
    close_all();
    return 1;
  }

  StreamReader reader(p[0]);
  uint64_t emitted = 0;
  bool header_written = false;
  bool failed = false;
  // Position in opts.snapshots of the subvolume now being streamed: each subvolume or snapshot
  // command moves it on by one, so the list must be in stream order.
  int root_index = -1;
  std::unique_ptr<PathTracker> tracker;
  std::set<uint64_t> reserved;
  auto emit = [&](const std::string& raw) {
    // With a skip of 3, the calls that find 0, 1 and 2 are dropped and the fourth is written.
    // Generated commands count too, so a resumed send must use the same rewrites for the number to
    // match.
    if (emitted++ < opts.skip) return true;
    if (!WriteAll(out_fd, raw.data(), raw.size())) {
      error = std::string("write failed: ") + strerror(errno);
      return false;
    }
    return true;
  };
  // Fallocate command for the file at `path` before its first data.
  auto reserve = [&](const std::string& path) {
    if (!opts.fallocate || root_index < 0 || root_index >= static_cast<int>(snaps.size())) {
      return true;
    }
    uint64_t ino = tracker->Resolve(path);
    // Only the first write to an inode reserves space, whichever of its names is used. An
    // unresolved path just goes without a reservation.
    if (ino == 0 || !reserved.insert(ino).second) return true;
    std::string rel;
    struct stat st;
    int root = snaps[root_index].fd;
    // The size comes from the finished snapshot, so the whole final length is reserved at once.
    // Empty files are left out because fallocate rejects a zero length.
    if (!InodePath(root, ino, &rel) || fstatat(root, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        st.st_size == 0) {
      return true;
    }
    return emit(CommandBuilder(kCmdFallocate)
                    .Str(kAttrPath, path)
                    .U32(kAttrFallocateMode, 0)
                    .U64(kAttrFileOffset, 0)
                    .U64(kAttrSize, static_cast<uint64_t>(st.st_size))
                    .Finish());
  };
  // Reads the cloned range from the local source and emits it as writes to the target path. A
  // clone of 102400 bytes becomes writes of 49152, 49152 and 4096 bytes, each counted by emit.
  auto clone_to_writes = [&](const Command& c) {
    const std::string cuuid = c.Str(kAttrCloneUuid);
    const std::string cpath = c.Str(kAttrClonePath);
    const std::string path = c.Str(kAttrPath);
    uint64_t off = c.U64(kAttrFileOffset), len = c.U64(kAttrCloneLen);
    uint64_t src_off = c.U64(kAttrCloneOffset);
    int fd = -1;
    // Mid-stream names can differ from those in the finished snapshot, so the path goes through
    // the tracker to an inode and back to a path there. Other sources are complete, and their
    // paths open as they stand.
    if (root_index >= 0 && root_index < static_cast<int>(snaps.size()) && cuuid.size() == 16 &&
        memcmp(snaps[root_index].key, cuuid.data(), 16) == 0) {
      // A clone from the subvolume being sent names the receiver's current path.
      uint64_t ino = tracker->Resolve(cpath);
      std::string rel;
      if (ino != 0 && InodePath(snaps[root_index].fd, ino, &rel)) {
        fd = openat(snaps[root_index].fd, rel.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      }
    } else {
      for (const auto& s : others) {
        if (cuuid.size() == 16 && memcmp(s.key, cuuid.data(), 16) == 0) {
          fd = openat(s.fd, cpath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
          break;
        }
      }
      if (fd < 0) {
        for (const auto& s : snaps) {
          if (cuuid.size() == 16 && memcmp(s.key, cuuid.data(), 16) == 0) {
            fd = openat(s.fd, cpath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            break;
          }
        }
      }
    }
    if (fd < 0) {
      error = "cannot open the clone source of " + path;
      return false;
    }
    if (!reserve(path)) {
      close(fd);
      return false;
    }
    std::string data(kWriteChunk, '\0');
    uint64_t done = 0;
    bool ok = true;
    while (done < len) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(kWriteChunk, len - done));
      ssize_t n = pread(fd, data.data(), want, static_cast<off_t>(src_off + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = std::string("reading the clone source failed: ") + strerror(errno);
        ok = false;
        break;
      }
      if (n == 0) break;  // the clone ran to the source's end of file
      CommandBuilder b(kCmdWrite);
      b.Str(kAttrPath, path).U64(kAttrFileOffset, off + done);
      // From version 2 on, the data goes as the last attribute, without a length limited to 16
      // bits.
      if (reader.version() >= 2) {
        b.TrailingData(data.data(), static_cast<size_t>(n));
      } else {
        b.Bytes(kAttrData, data.data(), static_cast<size_t>(n));
      }
      if (!emit(b.Finish())) {
        ok = false;
        break;
      }
      // A short read is no problem: source and target offsets both advance by what was really
      // read.
      done += static_cast<uint64_t>(n);
    }
    close(fd);
    return ok;
  };

  for (;;) {
    StreamReader::Item item = reader.Next();
    if (item == StreamReader::kEof) break;
    if (item == StreamReader::kError) {
      error = reader.error();
      failed = true;
      break;
    }
    if (item == StreamReader::kHeader) {
      // The first header is written even while commands are being skipped, so the output is a
      // valid stream; later ones only once the skip is done.
      if (!header_written || emitted >= opts.skip) {
        if (!WriteAll(out_fd, reader.raw_header().data(), kStreamHeaderSize)) {
          error = std::string("write failed: ") + strerror(errno);
          failed = true;
          break;
        }
        header_written = true;
      }
      continue;
    }
    const Command& c = reader.command();
    bool ok = true;
    if (c.cmd == kCmdSubvol || c.cmd == kCmdSnapshot) {
      ++root_index;
      // Inode numbers are unique only within one subvolume.
      reserved.clear();
      if (tracking) {
        // An incremental stream names its parent by the clone UUID.
        int base_fd = -1;
        const std::string puuid = c.Str(kAttrCloneUuid);
        if (c.cmd == kCmdSnapshot && puuid.size() == 16) {
          for (const auto* list : {&others, &snaps}) {
            for (const auto& s : *list) {
              if (base_fd < 0 && memcmp(s.key, puuid.data(), 16) == 0) base_fd = s.fd;
            }
          }
        }
        tracker = std::make_unique<PathTracker>(base_fd);
      }
    }
    if (tracking) tracker->Apply(c);
    if (c.cmd == kCmdClone && opts.skip_clone) {
      ok = clone_to_writes(c);
    } else if (c.cmd == kCmdWrite && opts.fallocate) {
      ok = reserve(c.Str(kAttrPath)) && emit(c.raw);
    } else {
      ok = emit(c.raw);
    }
    if (!ok) {
      failed = true;
      break;
    }
    // The raw copy goes on right behind the current command, which requires that the reader has
    // taken no bytes beyond it from the pipe.
    if (!tracking && emitted >= opts.skip) {
      // Nothing left to rewrite: copy the rest as it comes.
      std::vector<char> buf(1 << 16);
      for (;;) {
        ssize_t n = read(p[0], buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          if (n < 0) {
            error = std::string("read failed: ") + strerror(errno);
            failed = true;
          }
          break;
        }
        if (!WriteAll(out_fd, buf.data(), static_cast<size_t>(n))) {
          error = std::string("write failed: ") + strerror(errno);
          failed = true;
          break;
        }
      }
      break;
    }
  }
  if (failed) kill(pid, SIGTERM);
  // Closed before the wait: a child blocked on a full pipe then gets a write error instead of
  // hanging both processes.
  close(p[0]);
  int code = ExitCode(WaitStatus(pid));
  close_all();
  // Checked before the exit status, since the SIGTERM sent above would otherwise hide the real
  // cause.
  if (failed) {
    fprintf(stderr, "ERROR: send stream: %s\n", error.c_str());
    return 1;
  }
  // A send that dies midway can look like a normal end of input in the raw copy; its status is
  // what reveals it.
  if (code != 0) {
    fprintf(stderr, "ERROR: btrfs send ended with status %d\n", code);
    return 1;
  }
  return 0;
}

}  // namespace talvenor::btrfs
