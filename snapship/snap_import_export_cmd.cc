/*
 * Writes and reads a file of nested, length-prefixed records that wrap btrfs send streams. An
 * export walks the record tree twice over one shared SnapImportExportInstance: the pass begun by
 * BeginSizingPass collects data lengths in a plan, and the pass begun by BeginWritingPass takes
 * them back in the same order to fill the headers as they go out. Headers whose planned length
 * proved wrong are rewritten when the outermost record ends. An import reads from the instance's
 * file offset and refuses a record that is not consumed exactly. MD5 digests run on a helper
 * thread beside the reading or writing.
 */
#include "snapship/snap_import_export_cmd.h"

#include <btrfsutil.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "snapship/signal_handler.h"
#include "snapship/sync_status.h"
#include "snapship/volume_ops.h"
#include "talvenor/log.h"

// Handed to posix_spawn, so the btrfs tools started here run with this process's environment.
extern char** environ;

namespace UlvoBtrfsReplicaCore {
namespace {

#define CMD_LOG(...) talvenor::Log(LOG_ERR, __VA_ARGS__)

// True (and logged with the caller's `line`) when the export file open as
// `inst` was removed from its folder or can no longer be checked.
bool ExportFileRemoved(const SnapImportExportInstance& inst, int line) {
  // An open descriptor stays usable after its file is unlinked, so fstat still succeeds and the
  // link count of 0 is what reveals the removal. A rename keeps the count at 1 and is not
  // reported.
  struct stat st;
  if (::fstat(inst.fd(), &st) == 0 && st.st_nlink != 0) return false;
  CMD_LOG("%s:%d Export file [%s] was removed", __FILE__, line, inst.path().c_str());
  return true;
}

// The monotonic clock keeps the one-second progress intervals right when the system time is
// changed.
double MonotonicSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Starts argv with `fd` as its standard input (`target` 0) or output (1),
// the stop signals at their default action. The pid, or -1 (errno set).
pid_t SpawnWithFd(const std::vector<std::string>& args, int fd, int target) {
  // The pointers refer to the strings in `args`, which must stay unchanged until posix_spawn
  // returns. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicate made by dup2 lacks the close-on-exec flag, so it survives in the child while
  // descriptors opened with O_CLOEXEC are closed there.
  posix_spawn_file_actions_adddup2(&fa, fd, target);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, dfl;
  // A child inherits the caller's blocked signals, and ignored signals stay ignored across exec.
  // The empty mask and the default actions below undo both, so that a SIGTERM from this process
  // really ends the tool.
  sigemptyset(&none);
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGTERM);
  sigaddset(&dfl, SIGPIPE);
  sigaddset(&dfl, SIGSYS);
  sigaddset(&dfl, SIGXFSZ);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, hence the copy below. It does
  // no PATH search, so args[0] must be a usable path.
  int rc = posix_spawn(&pid, args[0].c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

// Starts argv with one end of a pipe as its stdin (to_child) or stdout;
// *fd receives our end. The pid, or -1.
pid_t SpawnWithPipe(const std::vector<std::string>& args, bool to_child, int* fd) {
  int p[2];
  // Close-on-exec keeps our end out of the child. A tool that held the write end of its own input
  // pipe would wait for an end of file that cannot come.
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  int child_end = to_child ? p[0] : p[1];
  int our_end = to_child ? p[1] : p[0];
  pid_t pid = SpawnWithFd(args, child_end, to_child ? 0 : 1);
  // Closing the child's end may change errno, and the caller logs the reason for a failed spawn.
  int saved = errno;
  ::close(child_end);
  if (pid < 0) {
    ::close(our_end);
    errno = saved;
    return -1;
  }
  // A larger pipe means fewer wake-ups per MiB (best effort).
  ::fcntl(our_end, F_SETPIPE_SZ, static_cast<int>(kExportBlockSize));
  *fd = our_end;
  return pid;
}

// Starts the btrfs tool's no-data estimate of the one stream `btrfs send`
// writes for `arg`: its output, or null when it could not be started.
FILE* StartStreamEstimate(const CmdBtrfsStreamArg& arg) {
  FILE* stream = nullptr;
  if (!volume_ops::StartSizeEstimate({arg.snapshot}, arg.cloneSources, arg.parent, &stream))
    return nullptr;
  return stream;
}

// Reads an estimate's output to its end and closes it: the stream's length
// (the last "About:" line); false when the output ended otherwise.
bool ReadStreamEstimate(FILE* stream, uint64_t* bytes) {
  char line[128];
  bool have = false;
  // A later matching line overwrites an earlier one: "About:10" followed by "About:25" yields 25.
  // Lines that do not match are skipped.
  while (fgets(line, sizeof(line), stream) != nullptr) {
    unsigned long long v = 0;
    if (sscanf(line, "About:%llu", &v) == 1) {
      *bytes = v;
      have = true;
    }
  }
  // The error flag has to be read before the stream is closed. A read error makes even a number
  // already found unusable.
  bool clean = !ferror(stream);
  volume_ops::CloseSizeEstimate(stream);
  return have && clean;
}

// Waits for a child: its exit code, 128 + signal when killed, -1 on failure.
int Reap(pid_t pid) {
  int status = 0;
  // A signal handled during the wait interrupts waitpid. Giving up then would leave the child
  // unreaped and its exit code unknown.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // For example, a tool ended by SIGTERM (15) gives 143, which cannot be mistaken for success.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Ends a tool we no longer feed or read.
void Abandon(pid_t pid, int* fd) {
  // Our end is closed first so that the tool is not left blocked on the pipe, then it is signalled
  // and reaped so that no zombie remains. Setting *fd to -1 prevents a second close of a number
  // that may since have been reused.
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
  ::kill(pid, SIGTERM);
  Reap(pid);
}

// Reads the value byte by byte, so neither alignment nor host byte order matters: bytes 01 02 00
// 00 give 513. The last byte is widened before the shift because 128 or more shifted by 24 does
// not fit a signed int.
uint32_t Le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Whether the first command of a send stream creates the subvolume `name`
// (a subvolume or snapshot command whose path attribute is the name).
bool StreamCreates(const unsigned char* b, size_t n, const std::string& name) {
  static const char kMagic[] = "btrfs-stream";
  // The stream header is the 13-byte magic, with its terminating NUL, and a 4-byte version. A
  // command header is a 4-byte length, a 2-byte command and a 4-byte checksum, which is not
  // verified here.
  constexpr size_t kHeader = 17, kCmdHeader = 10;
  constexpr uint16_t kSubvol = 1, kSnapshot = 2, kAttrPath = 15;
  if (n < kHeader + kCmdHeader || memcmp(b, kMagic, sizeof(kMagic)) != 0) return false;
  uint32_t len = Le32(b + kHeader);
  uint16_t cmd = Le16(b + kHeader + 4);
  if (cmd != kSubvol && cmd != kSnapshot) return false;
  size_t pos = kHeader + kCmdHeader;
  // The first command must lie wholly in the buffer. The subtraction cannot wrap because at least
  // 27 bytes were checked above; with n = 100, a length of up to 73 is accepted.
  if (len > n - pos) return false;
  size_t end = pos + len;
  // Attributes follow one another as a 2-byte type, a 2-byte length and the value. The first path
  // attribute decides the result, and a length reaching beyond the command makes the stream
  // unacceptable.
  while (pos + 4 <= end) {
    uint16_t type = Le16(b + pos);
    uint16_t tlen = Le16(b + pos + 2);
    pos += 4;
    if (tlen > end - pos) return false;
    if (type == kAttrPath) {
      return std::string(reinterpret_cast<const char*>(b + pos), tlen) == name;
    }
    pos += tlen;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// SnapImportExportInstance

SnapImportExportInstance::SnapImportExportInstance(std::string path, std::string mode)
    : path_(std::move(path)), mode_(std::move(mode)) {}

// Hashes the chunks given to it, in order, on a thread of its own. The
// chunks live in a fixed set of reused buffers (slots): Push copies into
// them, Take and Give let a caller fill a slot in place (so the copying and
// the hashing run side by side). Both wait while all slots are queued. The
// thread blocks every signal, so a stop request always reaches the job's own
// flow.
struct SnapImportExportInstance::Digester {
  // Bounds the memory of one digester to eight blocks: a producer faster than the hashing has to
  // wait in Take instead of queueing more.
  static constexpr size_t kSlots = 8;
  // Takes ownership of the context, which the destructor frees.
  explicit Digester(EVP_MD_CTX* c) : ctx(c) {
    for (size_t i = 0; i < kSlots; ++i) {
      slots[i].reset(new char[kExportBlockSize]);
      free_slots.push_back(i);
    }
    // A new thread inherits the signal mask of its creator. Blocking before the start and
    // restoring afterwards leaves no moment in which the worker could receive a signal.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    worker = std::thread([this] { Run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  // Ends the thread without hashing what is still queued.
  ~Digester() {
    // The worker uses the context, so it has to be joined before the context is freed. After
    // Finish the thread is already joined and this call does nothing more.
    Stop(false);
    EVP_MD_CTX_free(ctx);
  }
  void Run() {
    for (;;) {
      std::pair<size_t, size_t> item;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return done || !queue.empty(); });
        // With `drain` set, the worker goes on after `done` until the queue is empty. Without it,
        // the worker leaves at once and drops what is queued.
        if (queue.empty() || !drain) return;
        item = queue.front();
        queue.pop_front();
      }
      // Hashes without holding the lock, so other threads can fill slots meanwhile. The slot is in
      // neither list at this point, so nobody else can take and overwrite it. Since there is a
      // single worker, chunks are hashed in queue order.
      EVP_DigestUpdate(ctx, slots[item.first].get(), item.second);
      {
        std::lock_guard<std::mutex> lock(mu);
        free_slots.push_back(item.first);
      }
      // The worker and the callers of Take wait on the same condition variable, so waking just one
      // waiter could pick the wrong side.
      cv.notify_all();
    }
  }
  // A free slot of kExportBlockSize bytes to fill.
  size_t Take() {
    // The caller owns the slot until it passes it to Give, which must happen on error paths too,
    // or the pool shrinks for good. The order of the Give calls, not of the Take calls, decides
    // the hashing order.
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return !free_slots.empty(); });
    size_t slot = free_slots.back();
    free_slots.pop_back();
    return slot;
  }
  // Queues the first `n` bytes of a taken slot (n 0: just returns it).
  void Give(size_t slot, size_t n) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (n == 0)
        free_slots.push_back(slot);
      else
        queue.emplace_back(slot, n);
    }
    cv.notify_all();
  }
  void Push(const char* p, size_t n) {
    // Splits input larger than a slot: two and a half blocks become two full chunks and a half
    // one. The data is copied, so the caller may reuse its buffer as soon as this returns.
    while (n > 0) {
      size_t part = std::min(n, kExportBlockSize);
      size_t slot = Take();
      memcpy(slots[slot].get(), p, part);
      Give(slot, part);
      p += part;
      n -= part;
    }
  }
  // Hashes everything queued and gives the hex digest; ends the thread.
  bool Finish(std::string* hex) {
    // Joining the worker first makes this thread the sole user of the context before the digest is
    // finalised.
    Stop(true);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    // An MD5 digest has 16 bytes; another length is treated as a failure.
    if (EVP_DigestFinal_ex(ctx, md, &md_len) != 1 || md_len != 16) return false;
    static const char kHex[] = "0123456789abcdef";
    hex->clear();
    // The high half of a byte comes first, so 0xa7 becomes "a7" and the result has 32 lower-case
    // characters.
    for (unsigned i = 0; i < md_len; ++i) {
      hex->push_back(kHex[md[i] >> 4]);
      hex->push_back(kHex[md[i] & 15]);
    }
    return true;
  }
  // Ends the thread, after hashing what is queued when `hash_rest`.
  void Stop(bool hash_rest) {
    {
      std::lock_guard<std::mutex> lock(mu);
      // Both flags change under the mutex. Otherwise the worker could test them, miss the
      // notification and then sleep forever.
      done = true;
      drain = hash_rest;
    }
    cv.notify_all();
    // The check makes a second Stop harmless, as when the destructor runs after Finish.
    if (worker.joinable()) worker.join();
  }

  EVP_MD_CTX* ctx;
  std::unique_ptr<char[]> slots[kSlots];
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<size_t, size_t>> queue;  // (slot, length), in file order
  // A slot is in exactly one place: in this list, in the queue, with a caller of Take, or being
  // hashed by the worker.
  std::vector<size_t> free_slots;
  bool done = false;
  bool drain = true;
  std::thread worker;
};

SnapImportExportInstance::~SnapImportExportInstance() {
  // Estimates still running when an export is dropped are closed here, since no later pass will
  // read them.
  for (const PendingEstimate& e : estimates_) volume_ops::CloseSizeEstimate(e.out);
  CloseFile();
}

bool SnapImportExportInstance::BeginDigest(uint64_t start, uint64_t len) {
  // Discards an earlier digest, finished or not. The new one covers the range from `start` up to
  // but not including `start + len`: 100 and 50 mean bytes 100 to 149. A range whose end would
  // overflow is refused.
  dg_.reset();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1 ||
      len > UINT64_MAX - start) {
    EVP_MD_CTX_free(ctx);
    return false;
  }
  dg_ = std::make_unique<Digester>(ctx);
  dg_pos_ = start;
  dg_end_ = start + len;
  dg_failed_ = false;
  return true;
}

void SnapImportExportInstance::Absorb(uint64_t pos, const char* buf, size_t len) {
  if (dg_ == nullptr || dg_failed_) return;
  // A seek may have skipped bytes that belong to the digest, so the gap is read from the file
  // first. The target is capped at the end of the range because a read may lie wholly behind it.
  if (pos > dg_pos_ && !CatchUp(std::min(pos, dg_end_))) return;
  // Drops what was hashed before and what lies behind the range. With dg_pos_ 100 and dg_end_ 200,
  // a read of 30 bytes at 90 gives end 120, and the 20 bytes from buf + 10 are pushed.
  uint64_t end = std::min(pos + len, dg_end_);
  if (end <= dg_pos_ || pos > dg_pos_) return;
  dg_->Push(buf + (dg_pos_ - pos), end - dg_pos_);
  dg_pos_ = end;
}

bool SnapImportExportInstance::CatchUp(uint64_t upto) {
  if (dg_pos_ >= upto) return true;
  std::unique_ptr<char[]> buf(new char[kExportBlockSize]);
  while (dg_pos_ < upto) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(upto - dg_pos_, kExportBlockSize));
    // pread leaves the shared file offset alone, so catching up does not disturb the record being
    // read.
    ssize_t n = ::pread(fd_, buf.get(), want, static_cast<off_t>(dg_pos_));
    if (n < 0 && errno == EINTR) continue;
    // An end of file before `upto` counts as a failure as well. The flag persists, so Absorb
    // ignores later reads and FinishDigest gives no digest over a range with a hole.
    if (n <= 0) {
      dg_failed_ = true;
      return false;
    }
    dg_->Push(buf.get(), static_cast<size_t>(n));
    dg_pos_ += static_cast<uint64_t>(n);
  }
  return true;
}

bool SnapImportExportInstance::FinishDigest(std::string* hex) {
  // Bytes of the range that no read has passed over are fetched here, so the digest covers the
  // whole range however the records were read. The digester is dropped on success and on failure,
  // so a new result needs BeginDigest again.
  if (dg_ == nullptr || dg_failed_ || fd_ < 0 || !CatchUp(dg_end_)) {
    dg_.reset();
    return false;
  }
  bool ok = dg_->Finish(hex);
  dg_.reset();
  return ok;
}

// ---------------------------------------------------------------------------
// Export plan and write digest

void SnapImportExportInstance::BeginSizingPass() {
  sizing_ = true;
  // A pass that was broken off may have left estimates running. They are closed before their
  // entries are forgotten.
  for (const PendingEstimate& e : estimates_) volume_ops::CloseSizeEstimate(e.out);
  estimates_.clear();
  plan_open_.clear();
  plan_.clear();
  plan_cursor_ = 0;
  plan_lost_ = false;
  patches_.clear();
  plan_misses_ = 0;
  exportDepth = 0;
}

void SnapImportExportInstance::BeginWritingPass() {
  sizing_ = false;
  // Rewinds to the first entry but keeps plan_, which is the result of the sizing pass and the
  // input of this one.
  plan_cursor_ = 0;
  plan_lost_ = false;
  patches_.clear();
  plan_misses_ = 0;
  exportDepth = 0;
}

size_t SnapImportExportInstance::PlanOpen(uint32_t type) {
  // SIZE_MAX marks an outermost record and lies beyond any index, which ends a climb through the
  // parents. Entries are stored in the order in which records begin: an outer record gets index 0
  // and its first child index 1 with parent 0. PlanNext relies on that order.
  size_t parent = plan_open_.empty() ? SIZE_MAX : plan_open_.back();
  plan_.push_back(PlannedRecord{type, parent, 0});
  plan_open_.push_back(plan_.size() - 1);
  return plan_.size() - 1;
}

void SnapImportExportInstance::PlanClose(size_t index, uint64_t dataLen) {
  if (index < plan_.size()) plan_[index].dataLen = dataLen;
  if (!plan_open_.empty() && plan_open_.back() == index) plan_open_.pop_back();
}

void SnapImportExportInstance::PlanPendingStream(size_t index, FILE* estimate) {
  // Keeps at most four estimates open at a time. With four pending, the oldest is read to its end
  // before another one is queued.
  if (estimates_.size() >= 4) ResolveOldest();
  estimates_.push_back(PendingEstimate{index, estimate});
}

bool SnapImportExportInstance::ResolveOldest() {
  PendingEstimate e = estimates_.front();
  estimates_.pop_front();
  uint64_t bytes = 0;
  bool known = ReadStreamEstimate(e.out, &bytes);
  // A missing estimate is not an error, because the writing pass measures the real length and
  // patches the header. It ends the work only when a stop was requested, which may itself be why
  // the output broke off.
  if (!known) {
    if (SignalHandler::stopRequested()) return false;
    talvenor::Log(LOG_WARNING, "%s:%d No size estimate for an export stream", __FILE__, __LINE__);
    return true;
  }
  for (size_t i = e.index; i < plan_.size(); i = plan_[i].parent) plan_[i].dataLen += bytes;
  return true;
}

int SnapImportExportInstance::ResolvePlan() {
  while (!estimates_.empty()) {
    if (!ResolveOldest() || SignalHandler::stopRequested()) {
      // The estimate just read is closed already, so only those still queued are left to close.
      for (const PendingEstimate& e : estimates_) volume_ops::CloseSizeEstimate(e.out);
      estimates_.clear();
      return SNAP_EXPORT_STOPPED;
    }
  }
  return SNAP_EXPORT_OK;
}

uint64_t SnapImportExportInstance::PlanNext(uint32_t type) {
  // Once the walk leaves the plan (another record kind where the plan has
  // one), no later entry can be trusted to belong to its record.
  if (plan_lost_ || plan_cursor_ >= plan_.size() || plan_[plan_cursor_].type != type) {
    plan_lost_ = true;
    return 0;
  }
  return plan_[plan_cursor_++].dataLen;
}

void SnapImportExportInstance::AddPatch(uint64_t offset, const CMDExportHeader& header) {
  patches_.push_back(Patch{offset, header});
  // Unlike the patch list, this count survives ApplyPatches and is cleared when the next pass
  // begins, so it still tells afterwards that headers were rewritten.
  ++plan_misses_;
}

bool SnapImportExportInstance::ApplyPatches() {
  for (const Patch& p : patches_) {
    // Writes at the recorded place without moving the file offset. The bytes bypass WriteFull, so
    // a running write digest has hashed the header as it was first written, not this corrected
    // one.
    ssize_t n = ::pwrite(fd_, &p.header, sizeof(p.header), static_cast<off_t>(p.offset));
    if (n != static_cast<ssize_t>(sizeof(p.header))) {
      // A short write does not set errno, so it is given a value for the caller, which tells a
      // full disk from other failures by it.
      if (n >= 0) errno = EIO;
      return false;
    }
  }
  patches_.clear();
  return true;
}

bool SnapImportExportInstance::BeginWriteDigest() {
  // At most one write digest runs at a time. It has no range of its own: it hashes what WriteFull
  // and DigestWritten hand to it, in the order of the calls.
  DropWriteDigest();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return false;
  }
  wdg_ = std::make_unique<Digester>(ctx);
  return true;
}

bool SnapImportExportInstance::FinishWriteDigest(std::string* hex) {
  if (wdg_ == nullptr) return false;
  bool ok = wdg_->Finish(hex);
  wdg_.reset();
  return ok;
}

void SnapImportExportInstance::DropWriteDigest() { wdg_.reset(); }

bool SnapImportExportInstance::DigestWritten(uint64_t from, uint64_t to) {
  // Without a digest there is nothing to do, and that counts as success. Otherwise this must be
  // called with adjoining ranges in file order, because the digest depends on the order of the
  // bytes.
  if (wdg_ == nullptr) return true;
  while (from < to) {
    // Read straight into a slot of the hashing thread: this thread copies
    // while that one hashes.
    size_t slot = wdg_->Take();
    size_t want = static_cast<size_t>(std::min<uint64_t>(to - from, kExportBlockSize));
    ssize_t n;
    do {
      n = ::pread(fd_, wdg_->slots[slot].get(), want, static_cast<off_t>(from));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // The slot goes back unused, since a slot that is kept would be missing from the pool. An
      // end of file before `to` leaves errno unset, so EIO is put there for the caller's message.
      wdg_->Give(slot, 0);
      if (n == 0) errno = EIO;
      return false;
    }
    wdg_->Give(slot, static_cast<size_t>(n));
    from += static_cast<uint64_t>(n);
  }
  return true;
}

bool SnapImportExportInstance::OpenFile() {
  // A file that is already open is only rewound. It is neither truncated nor measured again.
  if (fd_ < 0) {
    bool reading = mode_ == "rb";
    // A mode other than exactly "rb" creates the file and empties it. It is opened for reading
    // too, because DigestWritten reads back what the btrfs tool wrote. A newly created file is
    // accessible to its owner alone.
    int flags = reading ? O_RDONLY : (O_RDWR | O_CREAT);
    int fd = ::open(path_.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0) {
      CMD_LOG("%s:%d Failed to open output file [%s]", __FILE__, __LINE__, path_.c_str());
      return false;
    }
    struct stat st;
    // Truncated only when there is something to drop: truncating an empty
    // file makes some file systems (ext4) flush the whole new content when
    // it is closed.
    if (::fstat(fd, &st) != 0 || (!reading && st.st_size > 0 && ::ftruncate(fd, 0) != 0)) {
      CMD_LOG("%s:%d Failed to open output file [%s]", __FILE__, __LINE__, path_.c_str());
      ::close(fd);
      return false;
    }
    if (!reading) st.st_size = 0;
    fd_ = fd;
    file_size_ = static_cast<uint64_t>(st.st_size);
  }
  if (!SeekSet(0)) {
    CMD_LOG("%s:%d Failed to seek file to head", __FILE__, __LINE__);
    return false;
  }
  return true;
}

void SnapImportExportInstance::CloseFile() {
  // Resetting the descriptor allows repeated calls, such as an explicit close followed by the
  // destructor.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool SnapImportExportInstance::ReadFull(void* buf, size_t len) {
  char* p = static_cast<char*>(buf);
  // The start position is needed only to feed the digest, so the extra system call is saved when
  // no digest runs or it is paused. In those cases -1 also switches off the Absorb call below.
  off_t start = dg_ != nullptr && !dg_paused_ ? ::lseek(fd_, 0, SEEK_CUR) : -1;
  size_t total = len;
  while (len > 0) {
    ssize_t n = ::read(fd_, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero tells the caller that the file ended early, as opposed to a real read error.
      if (n == 0) errno = 0;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  // Only a complete read is absorbed. Bytes missed here are not lost to the digest, since CatchUp
  // reads them from the file later.
  if (start >= 0) Absorb(static_cast<uint64_t>(start), static_cast<const char*>(buf), total);
  return true;
}

bool SnapImportExportInstance::WriteFull(const void* buf, size_t len) {
  // The write digest sees the bytes in the order they go out.
  if (wdg_ != nullptr) wdg_->Push(static_cast<const char*>(buf), len);
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t n = ::write(fd_, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that makes no progress is treated like a full disk, so the callers report
      // SNAP_EXPORT_NO_SPACE.
      if (n == 0) errno = ENOSPC;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool SnapImportExportInstance::SeekCur(int64_t offset) {
  // lseek accepts a position beyond the end of the file, so success does not prove that the
  // skipped bytes exist. CheckRecordHeader is the place that compares a record's length with the
  // room left.
  return ::lseek(fd_, offset, SEEK_CUR) >= 0;
}
bool SnapImportExportInstance::SeekSet(uint64_t offset) {
  // Larger values would turn negative when converted to the signed off_t.
  return offset <= static_cast<uint64_t>(INT64_MAX) &&
         ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0;
}
bool SnapImportExportInstance::SeekEnd() { return ::lseek(fd_, 0, SEEK_END) >= 0; }
bool SnapImportExportInstance::Tell(uint64_t* offset) {
  off_t o = ::lseek(fd_, 0, SEEK_CUR);
  if (o < 0) return false;
  *offset = static_cast<uint64_t>(o);
  return true;
}

bool CheckRecordHeader(const CMDExportHeader& h, uint64_t room) {
  // Known record types must have exactly the expected meta size. Types above the known range pass
  // with any size, so that a reader can step over them by their lengths.
  if (h.type <= SNAP_CMD_DATA_INTEGRITY && h.metaSize != ExpectedMetaSize(h.type)) {
    CMD_LOG("%s:%d Input file format crash, cmd [%u] meta size [%u]", __FILE__, __LINE__, h.type,
            h.metaSize);
    return false;
  }
  uint64_t fixed = kCmdHeaderSize + static_cast<uint64_t>(h.metaSize);
  // The first test keeps the sum in the next ones from wrapping. If header and meta took 24 bytes,
  // 80 bytes of data would need a room of 104. The INT64_MAX bound keeps the length usable as a
  // signed seek distance.
  if (h.dataLen > UINT64_MAX - fixed || fixed + h.dataLen > room ||
      fixed + h.dataLen > static_cast<uint64_t>(INT64_MAX)) {
    CMD_LOG("%s:%d Input file format crash, cmd [%u] size [%u + %llu] exceeds [%llu]", __FILE__,
            __LINE__, h.type, h.metaSize, static_cast<unsigned long long>(h.dataLen),
            static_cast<unsigned long long>(room));
    return false;
  }
  return true;
}

bool RecordRunsPastEnd(const CMDExportHeader& h, uint64_t room) {
  // Separates a cut-off file from a damaged one: true requires a complete, well-formed header of a
  // known type whose data would reach beyond the room. A malformed header gives false.
  if (room < kCmdHeaderSize || h.type > SNAP_CMD_DATA_INTEGRITY ||
      h.metaSize != ExpectedMetaSize(h.type))
    return false;
  uint64_t fixed = kCmdHeaderSize + static_cast<uint64_t>(h.metaSize);
  return h.dataLen > UINT64_MAX - fixed || fixed + h.dataLen > room;
}

// ---------------------------------------------------------------------------
// SnapImportExportCmdBase

SnapImportExportCmdBase::SnapImportExportCmdBase(SnapImportExportInstance& inst, bool on)
    : enabled(on), instance(inst) {}

bool SnapImportExportCmdBase::NoFile() {
  if (instance.IsOpen()) return false;
  CMD_LOG("%s:%d Invaild Argument (%s)=[%d]\n", __FILE__, __LINE__, "__null != pFile", 0);
  return true;
}

int SnapImportExportCmdBase::Export(uint64_t& size) {
  // doExport sets this to the length of the data, and exportCmdEndHeader adds header and meta. The
  // caller thus gets the full length of the record to add to its own data; a disabled record
  // counts as 0 and writes nothing.
  size = 0;
  if (!enabled) return SNAP_EXPORT_OK;
  CMDExportHeader header;
  // The structure is written to the file as raw memory, so padding bytes must not carry stray
  // values.
  memset(&header, 0, sizeof(header));
  if (!exportCmdBeginHeader(header, kCmdHeaderSize)) {
    CMD_LOG("%s:%d Failed to exportBeginHeader", __FILE__, __LINE__);
    return SNAP_EXPORT_FAILURE;
  }
  int rc = exportCmdWriteHeader(header);
  if (rc != SNAP_EXPORT_OK) return rc;
  rc = doExport(size);
  if (rc != SNAP_EXPORT_OK) {
    CMD_LOG("%s:%d Failed to doExport", __FILE__, __LINE__);
    return rc;
  }
  rc = exportCmdEndHeader(header, kCmdHeaderSize, size);
  if (rc != SNAP_EXPORT_OK) {
    CMD_LOG("%s:%d Failed to exportCmdEndHeader", __FILE__, __LINE__);
    return rc;
  }
  return SNAP_EXPORT_OK;
}

bool SnapImportExportCmdBase::exportCmdBeginHeader(CMDExportHeader& header, int) {
  if (NoFile()) return false;
  header.type = static_cast<uint32_t>(GetCmdType());
  header.ignore = IsCmdIgnore() ? 1 : 0;
  header.metaSize = GetCmdMetaSize();
  header.dataLen = 0;
  if (instance.exportSizing()) {
    // The index is kept because children add entries of their own before this record is closed.
    planIndex_ = instance.PlanOpen(header.type);
  } else {
    header.dataLen = instance.PlanNext(header.type);
    // Remembers where the header starts, so that a wrong planned length can be corrected once the
    // data is written.
    if (!instance.Tell(&headerOffset_)) {
      CMD_LOG("%s:%d Failed to seek output file with value [0] from cur", __FILE__, __LINE__);
      return false;
    }
  }
  // Counts the records currently open; back at 0, the outermost one has ended. An export that
  // fails in between does not lower it, but the start of the next pass resets it.
  ++instance.exportDepth;
  return true;
}

int SnapImportExportCmdBase::exportCmdWriteHeader(CMDExportHeader& header) {
  if (instance.exportSizing()) return SNAP_EXPORT_OK;
  if (!instance.WriteFull(&header, sizeof(header))) {
    CMD_LOG("%s:%d Failed to write cmd to pFile", __FILE__, __LINE__);
    return errno == ENOSPC ? SNAP_EXPORT_NO_SPACE : SNAP_EXPORT_FAILURE;
  }
  int rc = writeCmdMeta(header);
  if (rc != SNAP_EXPORT_OK) {
    CMD_LOG("%s:%d Failed to write cmd meta to pFile", __FILE__, __LINE__);
    return rc;
  }
  return SNAP_EXPORT_OK;
}

int SnapImportExportCmdBase::exportCmdEndHeader(CMDExportHeader& header, int headerSize,
                                                uint64_t& size) {
  if (NoFile()) return SNAP_EXPORT_FAILURE;
  --instance.exportDepth;
  // The data length has to be saved before `size` grows to the whole record. If the header took 24
  // bytes and the meta 8, 100 bytes of data would give a size of 132 while 100 stays the length
  // for the header.
  uint64_t dataLen = size;
  size += static_cast<uint64_t>(headerSize) + header.metaSize;
  if (instance.exportSizing()) {
    instance.PlanClose(planIndex_, dataLen);
    // The whole tree is walked: the stream lengths complete the plan.
    return instance.exportDepth == 0 ? instance.ResolvePlan() : SNAP_EXPORT_OK;
  }
  // The planned length went out before the data existed. If the real one differs, the corrected
  // header is noted and written later, so the file offset stays at the end for the next record.
  if (dataLen != header.dataLen) {
    header.dataLen = dataLen;
    instance.AddPatch(headerOffset_, header);
  }
  // Patches wait for the outermost record, by which time the lengths of all nested records are
  // final.
  if (instance.exportDepth == 0 && !instance.ApplyPatches()) {
    CMD_LOG("%s:%d Failed to write cmd to pFile", __FILE__, __LINE__);
    return errno == ENOSPC ? SNAP_EXPORT_NO_SPACE : SNAP_EXPORT_FAILURE;
  }
  return SNAP_EXPORT_OK;
}

int SnapImportExportCmdBase::writeCmdMeta(CMDExportHeader) { return SNAP_EXPORT_OK; }
int SnapImportExportCmdBase::readAndProcessCmdMeta(CMDExportHeader) { return SNAP_EXPORT_OK; }

bool SnapImportExportCmdBase::importCmdEndCheck(uint64_t dataLen) {
  return processedSize == dataLen;
}

int SnapImportExportCmdBase::Import(CMDExportHeader header) {
  if (!enabled) {
    if (NoFile()) return SNAP_EXPORT_FAILURE;
    // A disabled record is skipped whole, including records nested in its data. The signed
    // conversion below relies on the bounds that CheckRecordHeader sets.
    uint64_t skip = static_cast<uint64_t>(header.metaSize) + header.dataLen;
    if (!instance.SeekCur(static_cast<int64_t>(skip))) {
      CMD_LOG("%s:%d Failed to seek file with value [%llu] from cur", __FILE__, __LINE__,
              static_cast<unsigned long long>(skip));
      return SNAP_EXPORT_FAILURE;
    }
    // Marks the data as consumed although it was skipped, so that the record's size adds up.
    processedSize = header.dataLen;
    return SNAP_EXPORT_OK;
  }
  // The meta part lies before the data in the file, so it must be consumed first or doImport would
  // start at the wrong offset.
  int rc = readAndProcessCmdMeta(header);
  if (rc != SNAP_EXPORT_OK) {
    CMD_LOG("%s:%d Failed to read and process cmd meta", __FILE__, __LINE__);
    return rc;
  }
  return importDataAndCheckEnd(header, ".");
}

// Reads the data part and refuses a record not consumed exactly; `tail`
// ends the mismatch line.
int SnapImportExportCmdBase::importDataAndCheckEnd(const CMDExportHeader& header,
                                                   const char* tail) {
  int rc = doImport(header.dataLen);
  if (rc != SNAP_EXPORT_OK) {
    CMD_LOG("%s:%d Failed to doImport", __FILE__, __LINE__);
    return rc;
  }
  // A record that reads too little or too much leaves the offset off the next header, so the
  // import stops here instead of taking data for a header.
  if (!importCmdEndCheck(header.dataLen)) {
    CMD_LOG("%s:%d Failed to importEndCheck, Input file format crash expect:%llu, read:%llu%s",
            __FILE__, __LINE__, static_cast<unsigned long long>(header.dataLen),
            static_cast<unsigned long long>(processedSize), tail);
    return SNAP_EXPORT_FAILURE;
  }
  return SNAP_EXPORT_OK;
}

int SnapImportExportCmdBase::ImportWithoutDependency(CMDExportHeader header) {
  if (enabled) {
    int rc = readAndProcessCmdMeta(header);
    if (rc != SNAP_EXPORT_OK) {
      CMD_LOG("%s:%d Failed to read and process cmd meta", __FILE__, __LINE__);
      return rc;
    }
  } else {
    if (NoFile()) return SNAP_EXPORT_FAILURE;
    // Unlike Import, a disabled record skips just its own meta part here. Its data is still
    // processed, so nested records are reached.
    if (!instance.SeekCur(header.metaSize)) {
      CMD_LOG("%s:%d Failed to seek file with value [%u] from cur", __FILE__, __LINE__,
              header.metaSize);
      return SNAP_EXPORT_FAILURE;
    }
  }
  return importDataAndCheckEnd(header, "");
}

// ---------------------------------------------------------------------------
// String leaves

int SnapImportExportCmdString::doExport(uint64_t& size) {
  std::deque<std::string>& queue = GetDataQueue();
  if (queue.empty()) {
    CMD_LOG("%s:%d Failed to BAD PARAMETERS, in cmd [%d]", __FILE__, __LINE__, GetCmdType());
    return SNAP_EXPORT_FAILURE;
  }
  if (NoFile()) return SNAP_EXPORT_FAILURE;
  processedSize = 0;
  // Both passes take their text from the queue, so it must be filled again before the writing
  // pass.
  std::string text = queue.front();
  queue.pop_front();
  // The text ends at its first NUL: "ab", a NUL and "c" is exported as the two bytes "ab", which
  // makes 6 bytes of data with the 4-byte length.
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  uint32_t limit = GetCmdType() == SNAP_CMD_NAME ? kNameMaxLen : kStringMaxLen;
  if (text.size() > limit) {
    CMD_LOG("%s:%d Failed to cmd [%d] string len [%u] >= buf size", __FILE__, __LINE__,
            GetCmdType(), static_cast<unsigned>(text.size()));
    return SNAP_EXPORT_FAILURE;
  }
  uint32_t len = static_cast<uint32_t>(text.size());
  // The sizing pass must arrive at the same length as the writing below, or the header needs a
  // patch.
  if (instance.exportSizing()) {
    processedSize = sizeof(len) + len;
    size = processedSize;
    return SNAP_EXPORT_OK;
  }
  if (!instance.WriteFull(&len, sizeof(len))) {
    CMD_LOG("%s:%d Failed to write data len to pFile", __FILE__, __LINE__);
    return errno == ENOSPC ? SNAP_EXPORT_NO_SPACE : SNAP_EXPORT_FAILURE;
  }
  processedSize += sizeof(len);
  if (len > 0) {
    if (!instance.WriteFull(text.data(), len)) {
      CMD_LOG("%s:%d Failed to data to pFile", __FILE__, __LINE__);
      return errno == ENOSPC ? SNAP_EXPORT_NO_SPACE : SNAP_EXPORT_FAILURE;
    }
    processedSize += len;
  }
  size = processedSize;
  return SNAP_EXPORT_OK;
}

int SnapImportExportCmdString::doImport(uint64_t dataLen) {
  if (NoFile()) return SNAP_EXPORT_FAILURE;
  processedSize = 0;
  uint32_t len = 0;
  if (dataLen < sizeof(len) || !instance.ReadFull(&len, sizeof(len))) {
    CMD_LOG("%s:%d Failed to read string data len from input file", __FILE__, __LINE__);
    return SNAP_EXPORT_FAILURE;
  }
  processedSize += sizeof(len);
  // Checked before the string is allocated, so a damaged length cannot demand a huge amount of
  // memory.
  if (len >= kStringReadLimit) {
    CMD_LOG("%s:%d Failed to cmd string len [%u] >= buf size", __FILE__, __LINE__, len);
    return SNAP_EXPORT_FAILURE;
  }
  // The text must fill the rest of the data exactly: 9 bytes of data require a length of 5. The
  // subtraction cannot wrap because shorter data was refused above.
  if (len != dataLen - sizeof(len)) {
    CMD_LOG("%s:%d Failed to importEndCheck, Input file format crash expect:%llu, read:%llu.",
            __FILE__, __LINE__, static_cast<unsigned long long>(dataLen),
            static_cast<unsigned long long>(len + sizeof(len)));
    return SNAP_EXPORT_FAILURE;
  }
  std::string text(len, '\0');
  if (len > 0) {
    if (!instance.ReadFull(text.data(), len)) {
      CMD_LOG("%s:%d Failed to read string data from input file", __FILE__, __LINE__);
      return SNAP_EXPORT_FAILURE;
    }
    processedSize += len;
  }
  // The whole text, NUL bytes included, so that the users refuse such names
  // instead of acting on a shortened one.
  GetDataQueue().push_back(std::move(text));
  return SNAP_EXPORT_OK;
}

// ---------------------------------------------------------------------------
// Stream leaf

bool SnapImportExportCmdBtrfsStreamData::exportCmdBeginHeader(CMDExportHeader& header,
                                                              int headerSize) {
  if (!SnapImportExportCmdBase::exportCmdBeginHeader(header, headerSize)) return false;
  // Kept for doExport, which compares it with the bytes written when the tool fails. It is 0 when
  // the plan had no entry for this stream.
  planned_ = header.dataLen;
  return true;
}

int SnapImportExportCmdBtrfsStreamData::doExport(uint64_t& size) {
  if (NoFile()) return SNAP_EXPORT_FAILURE;
  if (instance.btrfsStreamDataArgs.empty()) {
    CMD_LOG("%s:%d Failed to BAD PARAMETERS", __FILE__, __LINE__);
    return SNAP_EXPORT_STREAM;
  }
  // Sizing and writing each consume one argument, so the queue has to be filled for both passes,
  // in the same order.
  CmdBtrfsStreamArg arg = instance.btrfsStreamDataArgs.front();
  instance.btrfsStreamDataArgs.pop_front();
  processedSize = 0;
  if (instance.exportSizing()) {
    // The length is added to the plan once the estimate is read (the
    // estimates of several streams run side by side).
    if (FILE* estimate = StartStreamEstimate(arg)) {
      instance.PlanPendingStream(planIndex_, estimate);
    } else {
      // The writing pass then learns the length as it goes and the
      // headers are patched afterwards.
      talvenor::Log(LOG_WARNING, "%s:%d No size estimate for the stream of [%s]", __FILE__,
                    __LINE__, arg.snapshot.c_str());
    }
    return SignalHandler::stopRequested() ? SNAP_EXPORT_STOPPED : SNAP_EXPORT_OK;
  }
  SyncStatus status;
  if (!SyncStatus::initSyncStatus(status, arg.token)) return SNAP_EXPORT_STREAM;
  unsigned long long synced = 0, total = 0;
  bool progress_ok = status.getProgress(synced, total);
  // Without readable progress the export still runs, but the status file is not updated from a
  // made-up base.
  if (!progress_ok) synced = total = 0;
  uint64_t start = 0;
  if (!instance.Tell(&start)) {
    CMD_LOG("%s:%d Failed to seek output file to end", __FILE__, __LINE__);
    return SNAP_EXPORT_FAILURE;
  }

  // The tool writes the stream straight into the file at its current
  // position (its standard output shares our open file and its offset);
  // meanwhile the bytes it has written are read back for the digest.
  std::vector<std::string> args = {volume_ops::BtrfsToolPath(), "send", "-e"};
  if (!arg.parent.empty()) args.insert(args.end(), {"-p", arg.parent});
  for (const auto& c : arg.cloneSources) args.insert(args.end(), {"-c", c});
  args.push_back(arg.snapshot);
  // The arguments reach the tool without a shell, so spaces or quotes in a path need no escaping.
  // While the tool runs, this process must not write or seek through the same descriptor, because
  // that would move the tool's position; the digest therefore reads with pread.
  pid_t pid = SpawnWithFd(args, instance.fd(), 1);
  if (pid < 0) {
    CMD_LOG("%s:%d Failed to open btrfs send with params.(%s)", __FILE__, __LINE__,
            strerror(errno));
    return SNAP_EXPORT_STREAM;
  }
  double last = MonotonicSeconds();
  bool reported = false;
  int result = SNAP_EXPORT_OK;
  int code = -1;  // the tool's exit code once it has ended
  uint64_t hashed = start;
  for (;;) {
    if (SignalHandler::stopRequested()) {
      // Once the tool has been reaped, its pid may belong to another process, so it is signalled
      // only while its exit code is unknown.
      if (code < 0) {
        ::kill(pid, SIGTERM);
        Reap(pid);
      }
      return SNAP_EXPORT_STOPPED;
    }
    struct stat st;
    if (::fstat(instance.fd(), &st) != 0) {
      result = SNAP_EXPORT_STREAM;
      break;
    }
    uint64_t end = static_cast<uint64_t>(st.st_size);
    bool moved = false;
    if (instance.writeDigesting() && end > hashed) {
      // A bounded part at a time, so stops and progress stay prompt.
      uint64_t upto = std::min<uint64_t>(end, hashed + 8 * kExportBlockSize);
      if (!instance.DigestWritten(hashed, upto)) {
        CMD_LOG("%s:%d Failed to read data from file (%s)", __FILE__, __LINE__, strerror(errno));
        result = SNAP_EXPORT_INTEGRITY;
        break;
      }
      hashed = upto;
      moved = true;
    }
    // Progress on the first bytes, then about once a second.
    double now = MonotonicSeconds();
    if ((!reported && end > start) || now - last >= 1.0) {
      reported = true;
      last = now;
      // Adds this stream's bytes to the progress made before it: with 500 synced earlier, a start
      // of 100 and a file end of 400, the status shows 800.
      if (progress_ok && !arg.token.empty() &&
          !status.setSyncedSize(synced + (end > start ? end - start : 0)))
        CMD_LOG("%s:%d Failed set synced size)", __FILE__, __LINE__);
      if (ExportFileRemoved(instance, __LINE__)) {
        result = SNAP_EXPORT_FILE_REMOVED;
        break;
      }
    }
    // While there is a backlog to hash, the loop goes round again without sleeping. waitpid is
    // thus reached only after the digest has caught up with the file size seen in this round.
    if (moved) continue;
    // Ended, and everything it wrote is hashed (or no digest runs).
    if (code >= 0) break;
    int status_word = 0;
    // Does not block, so stop requests and progress are handled while the tool runs. A result of 0
    // means it is still running and leads to the one-millisecond pause.
    pid_t r = ::waitpid(pid, &status_word, WNOHANG);
    if (r == pid) {
      code = WIFEXITED(status_word) ? WEXITSTATUS(status_word) : 128 + WTERMSIG(status_word);
      continue;  // one more look at the file for the last bytes
    }
    if (r < 0 && errno != EINTR) {
      result = SNAP_EXPORT_STREAM;
      break;
    }
    struct timespec pause = {0, 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  // The check in the loop runs about once a second, so a removal shortly before the end would
  // otherwise pass unnoticed.
  if (result == SNAP_EXPORT_OK && ExportFileRemoved(instance, __LINE__)) {
    result = SNAP_EXPORT_FILE_REMOVED;
  }
  if (result != SNAP_EXPORT_OK) {
    if (code < 0) {
      ::kill(pid, SIGTERM);
      Reap(pid);
    }
    return result;
  }
  uint64_t stop = 0;
  // The tool moved the shared offset as it wrote, so the distance from `start` is the length of
  // its stream.
  if (!instance.Tell(&stop) || stop < start) {
    CMD_LOG("%s:%d Failed to seek output file to end", __FILE__, __LINE__);
    return SNAP_EXPORT_FAILURE;
  }
  processedSize = stop - start;
  if (code != 0) {
    CMD_LOG("%s:%d Failed to btrfs send", __FILE__, __LINE__);
    // The tool cannot say why it stopped: a file system without room for
    // the rest of the stream is taken as full.
    struct statvfs vfs;
    // With 900 bytes planned and 600 written, less than 300 free counts as a full disk. If the
    // plan was too small or missing, one block is the measure.
    uint64_t want = planned_ > processedSize ? planned_ - processedSize : kExportBlockSize;
    if (::fstatvfs(instance.fd(), &vfs) == 0 &&
        static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize < want)
      return SNAP_EXPORT_NO_SPACE;
    return SNAP_EXPORT_STREAM;
  }
  if (progress_ok && !arg.token.empty() && !status.setSyncedSize(synced + processedSize))
    CMD_LOG("%s:%d Failed set synced size)", __FILE__, __LINE__);
  size = processedSize;
  return SNAP_EXPORT_OK;
}

int SnapImportExportCmdBtrfsStreamData::doImport(uint64_t dataLen) {
  if (NoFile()) return SNAP_EXPORT_FAILURE;
  if (instance.btrfsStreamDataArgs.empty()) {
    CMD_LOG("%s:%d Failed to BAD PARAMETERS", __FILE__, __LINE__);
    return SNAP_EXPORT_STREAM;
  }
  CmdBtrfsStreamArg arg = instance.btrfsStreamDataArgs.front();
  instance.btrfsStreamDataArgs.pop_front();
  SyncStatus status;
  if (!SyncStatus::initSyncStatus(status, arg.token)) return SNAP_EXPORT_STREAM;
  processedSize = 0;

  std::unique_ptr<unsigned char[]> buf(new unsigned char[kExportBlockSize]);
  // The first block is read before the tool is started, so a stream for a different snapshot is
  // refused before anything is created.
  size_t n = static_cast<size_t>(std::min<uint64_t>(dataLen, kExportBlockSize));
  if (!instance.ReadFull(buf.get(), n)) {
    CMD_LOG("%s:%d Failed to read data from input file, errno: %d, strerr: %s", __FILE__, __LINE__,
            errno, strerror(errno));
    return SNAP_EXPORT_STREAM;
  }
  if (!arg.snapshot.empty() && !StreamCreates(buf.get(), n, arg.snapshot)) {
    CMD_LOG("%s:%d Input file format crash, the stream does not create snapshot [%s]", __FILE__,
            __LINE__, arg.snapshot.c_str());
    return SNAP_EXPORT_FAILURE;
  }
  // The stream is untrusted: the tool is confined to the receiving folder.
  std::vector<std::string> args = {volume_ops::BtrfsToolPath(), "receive", "-C", "-e",
                                   arg.receiveDir};
  int fd = -1;
  pid_t pid = SpawnWithPipe(args, true, &fd);
  if (pid < 0) {
    CMD_LOG("%s:%d Failed to open btrfs receive with params.(%s)", __FILE__, __LINE__,
            strerror(errno));
    return SNAP_EXPORT_STREAM;
  }
  int result = SNAP_EXPORT_OK;
  double last = MonotonicSeconds();
  bool first = true;
  // A digested range goes through ReadFull so each byte is hashed as it
  // passes on to the receiving tool.
  bool use_splice = !instance.digesting();
  size_t off = 0;  // bytes of `buf` already fed
  for (;;) {
    // Both conditions are needed: the buffered block may not be fully fed yet, or more may remain
    // in the file. With no data at all, the loop ends here at once.
    if (off >= n && processedSize >= dataLen) break;
    if (SignalHandler::stopRequested()) {
      Abandon(pid, &fd);
      return SNAP_EXPORT_STOPPED;
    }
    ssize_t moved;
    if (off < n) {
      // A pipe may accept only part of the block. `off` then marks where the next round continues.
      moved = ::write(fd, buf.get() + off, n - off);
      if (moved > 0) off += static_cast<size_t>(moved);
    } else {
      // The buffer is used up at this point, so processedSize covers all that was read and the
      // difference is what remains of this record in the file. Reading more would eat into the
      // next record.
      size_t want =
          static_cast<size_t>(std::min<uint64_t>(dataLen - processedSize, kExportBlockSize));
      if (use_splice) {
        // The bytes move from the file into the pipe without a copy.
        moved = ::splice(instance.fd(), nullptr, fd, nullptr, want, SPLICE_F_MOVE);
        // The file system may not support splice. Nothing was moved in that case, so the same
        // bytes are simply read and written through the buffer instead.
        if (moved < 0 && (errno == EINVAL || errno == ENOSYS)) {
          use_splice = false;
          continue;
        }
      } else {
        if (!instance.ReadFull(buf.get(), want)) {
          CMD_LOG("%s:%d Failed to read data from input file, errno: %d, strerr: %s", __FILE__,
                  __LINE__, errno, strerror(errno));
          result = SNAP_EXPORT_STREAM;
          break;
        }
        // The refilled buffer is fed by the write branch in the next rounds. processedSize grows
        // there, not here, so it counts the bytes handed to the tool.
        n = want;
        off = 0;
        continue;
      }
    }
    if (moved < 0 && errno == EINTR) continue;
    // A result of 0 from splice means the file ended before the record did, which is a failure
    // too.
    if (moved <= 0) {
      CMD_LOG("%s:%d Failed to write data to btrfs receive, errno: %d, strerr: %s", __FILE__,
              __LINE__, errno, strerror(errno));
      result = SNAP_EXPORT_STREAM;
      break;
    }
    processedSize += static_cast<uint64_t>(moved);
    double now = MonotonicSeconds();
    bool done = processedSize >= dataLen;
    if (first || done || now - last >= 1.0) {
      first = false;
      uint64_t pos = 0;
      // Import progress is the position in the whole file, headers included, whereas the export
      // adds up stream bytes.
      if (!arg.token.empty() && instance.Tell(&pos) && !status.setSyncedSize(pos))
        CMD_LOG("%s:%d Failed set synced size)", __FILE__, __LINE__);
      last = now;
    }
    if (done) break;
  }
  ::close(fd);
  // Our end of the pipe is closed before the wait, because the tool finishes only after it sees
  // the end of its input.
  int code = Reap(pid);
  if (code < 0) {
    CMD_LOG("%s:%d Failed to btrfs receive, ret: %d", __FILE__, __LINE__, -1);
    return SNAP_EXPORT_STREAM;
  }
  // A clean exit does not hide a failure to feed the stream, since `result` is returned.
  if (code == 0) return result;
  // The tool's exit code outranks the feeding error: a tool that gave up for lack of space also
  // makes our write fail, and lack of space is the more useful answer.
  if (code == 28) return SNAP_EXPORT_NO_SPACE;
  CMD_LOG("%s:%d Failed to btrfs receive, ret: %d", __FILE__, __LINE__, code);
  return SNAP_EXPORT_STREAM;
}

// ---------------------------------------------------------------------------
// Helpers

bool SnapshotNameFromPath(const std::string& path, std::string& name) {
  std::string p = path.size() > 4095 ? path.substr(0, 4095) : path;
  size_t slash = p.rfind('/');
  // "/vol/snaps/a" gives "a", and a path without a slash is taken whole. A path ending in a slash
  // gives an empty name while the function still returns true, so the name needs
  // IsValidSnapshotName before use.
  name = slash == std::string::npos ? p : p.substr(slash + 1);
  return true;
}

bool IsValidSnapshotName(const std::string& name) {
  // The name must be a single path component, because it is joined to a folder path. "." and ".."
  // would lead to the folder itself or its parent.
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

namespace {

bool IsNilUuid(const uint8_t u[16]) {
  for (int i = 0; i < 16; ++i)
    if (u[i] != 0) return false;
  return true;
}

std::string UuidToText(const uint8_t u[16]) {
  // Room for 32 hex digits, 4 dashes and the terminating NUL.
  char out[37];
  snprintf(out, sizeof(out), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
           u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
           u[14], u[15]);
  return out;
}

}  // namespace

int CheckReceivedSnapshot(const std::string& dir, const std::string& name,
                          const std::string& ruuid) {
  std::string path = dir + "/" + name;
  if (path.size() > 4095) path.resize(4095);
  int sub = volume_ops::IsSubvol(path);
  // The result has three values: 1 for a match, -1 for something that is not the expected
  // snapshot, and 0 when it could not be determined.
  if (sub < 0) return 0;
  if (sub == 0) return -1;
  struct btrfs_util_subvolume_info info;
  if (btrfs_util_subvolume_info(path.c_str(), 0, &info) != BTRFS_UTIL_OK) {
    CMD_LOG("%s:%d Failed to get snapshot [%s] ruuid", __FILE__, __LINE__, path.c_str());
    return 0;
  }
  // btrfs receive sets the received UUID when it completes a subvolume, so an all-zero one means
  // it was not received or not finished.
  if (IsNilUuid(info.received_uuid)) return -1;
  // The comparison is by text, so `ruuid` must be in the lower-case dashed form that UuidToText
  // produces.
  return UuidToText(info.received_uuid) == ruuid ? 1 : -1;
}

bool SnapshotTransferUuid(const std::string& path, std::string* ruuid) {
  struct btrfs_util_subvolume_info info;
  // A snapshot that was itself received passes on the UUID it came with, and a local one its own.
  // A copy sent onwards thus keeps the identity of the first source.
  if (btrfs_util_subvolume_info(path.c_str(), 0, &info) != BTRFS_UTIL_OK) return false;
  *ruuid = UuidToText(IsNilUuid(info.received_uuid) ? info.uuid : info.received_uuid);
  return true;
}

}  // namespace UlvoBtrfsReplicaCore
