#include "vmcomm_msg.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "grant_privileges.h"
#include "nxlib/nxlib.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"

namespace {

using UlvoQXC::Utils::GrantPrivileges;

constexpr const char* kSrc = "vmcomm_msg.cc";
constexpr const char* kKeyFiles[] = {"/tmp/ulvohostvmcomm/msg_queue_key_file",
                                     "/tmp/ulvovmcomm/msg_queue_key_file"};
constexpr const char* kExpiredFile = "/tmp/ulvohostvmcomm/expired_message";
constexpr const char* kExpiredDir = "/tmp/ulvohostvmcomm/";
// How long an append waits for a sweep to let go of the expired-message file.
constexpr long kAppendLockWaitNs = 500L * 1000 * 1000;
constexpr useconds_t kAppendLockStepUs = 1000;

#define VMLOG(...) TV_LOG(LOG_ERR, __VA_ARGS__)

std::string ErrText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof(buf));
}

// The key file chosen for this process. Chosen once, the first time one of
// the two exists, and kept for the rest of the process.
std::mutex g_key_mu;
std::string g_key_path;
std::atomic<bool> g_key_chosen{false};

const std::string* ChosenKeyFile() {
  if (g_key_chosen.load(std::memory_order_acquire)) return &g_key_path;
  std::lock_guard<std::mutex> lock(g_key_mu);
  if (g_key_chosen.load(std::memory_order_relaxed)) return &g_key_path;
  const std::string first = talvenor::RootPath(kKeyFiles[0]);
  const std::string second = talvenor::RootPath(kKeyFiles[1]);
  int which = GrantPrivileges([&] {
    if (NXLIBCFileExist(first.c_str())) return 0;
    if (NXLIBCFileExist(second.c_str())) return 1;
    return -1;
  });
  if (which < 0) return nullptr;
  g_key_path = which == 0 ? first : second;
  g_key_chosen.store(true, std::memory_order_release);
  return &g_key_path;
}

int64_t MonotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// True when `fd` is still the file found at `path` (not replaced by a rename).
bool StillAtPath(int fd, const std::string& path) {
  struct stat open_st, path_st;
  if (fstat(fd, &open_st) != 0 || stat(path.c_str(), &path_st) != 0) return false;
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

// Takes the exclusive lock of `fd`, retrying until `deadline_ns`. 0 when
// held, EWOULDBLOCK when still busy at the deadline, else the flock error.
int LockBefore(int fd, int64_t deadline_ns) {
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return err;
    if (MonotonicNs() >= deadline_ns) return EWOULDBLOCK;
    usleep(kAppendLockStepUs);
  }
}

bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Parses a decimal number that starts right at `text`; false when `text`
// does not start with a digit or the number is out of range. `end` receives
// the first character after the number.
bool ParseDecimal(const char* text, unsigned long max, unsigned long* out, const char** end) {
  if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
  char* stop = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text, &stop, 10);
  if (errno == ERANGE || v > max) return false;
  *out = v;
  *end = stop;
  return true;
}

// Runs `call` with root ids and returns its result; `*err` receives the
// errno it left.
template <typename Fn>
auto AsRootKeepingErrno(int* err, Fn call) {
  return GrantPrivileges([&] {
    auto r = call();
    *err = errno;
    return r;
  });
}

// A receive buffer one byte longer than a body. Receives pass MSG_NOERROR
// with this size: a message that fills it is longer than any message of the
// channel and is taken (cut short) instead of staying at the head of its
// queue, where no receive of its type or of type 0 could ever pass it.
struct ProbeMsg {
  long mtype;
  unsigned char body[kVMCommBodySize + 1];
};
constexpr size_t kProbeBodySize = kVMCommBodySize + 1;

bool Oversized(ssize_t received) { return received > static_cast<ssize_t>(kVMCommBodySize); }

// The host's default byte limit of new queues as text ("unknown" when it
// cannot be read).
std::string HostQueueLimit() {
  std::string text = "unknown";
  if (FILE* f = std::fopen("/proc/sys/kernel/msgmnb", "re")) {
    unsigned long v = 0;
    if (std::fscanf(f, "%lu", &v) == 1) text = std::to_string(v);
    std::fclose(f);
  }
  return text;
}

// The id of message queue `queue_no`, or -1 once the failure is logged with
// the caller's `line`.
int QueueIdOrLog(unsigned int queue_no, int line) {
  int id = VMCommMsgGetId_host(queue_no);
  if (id < 0) {
    VMLOG("%s:%d Failed to get message id with key [%d]", kSrc, line, static_cast<int>(queue_no));
  }
  return id;
}

}  // namespace

extern "C" {

int VMCommMsgGetId_host(unsigned int queue_no) {
  const std::string* path = ChosenKeyFile();
  if (!path) return -1;
  int err = 0;
  key_t key =
      AsRootKeepingErrno(&err, [&] { return ftok(path->c_str(), static_cast<int>(queue_no)); });
  if (key == static_cast<key_t>(-1)) {
    VMLOG("%s:%d Failed to get key [%d]: %s", kSrc, __LINE__, static_cast<int>(queue_no),
          ErrText(err).c_str());
    return -1;
  }
  int id = AsRootKeepingErrno(&err, [&] { return msgget(key, IPC_CREAT | 0600); });
  if (id < 0) VMLOG("%s:%d Failed to get message queue: %s", kSrc, __LINE__, ErrText(err).c_str());
  return id;
}

int VMCommSendMsgToQueue_host(unsigned int queue_no, const VMCommMsg* msg) {
  if (!msg) {
    VMLOG("%s:%d Invalid parameter", kSrc, __LINE__);
    return -1;
  }
  if (msg->mtype < 1) {
    VMLOG("%s:%d Invalid mtype: %ld", kSrc, __LINE__, msg->mtype);
    return -1;
  }
  int id = QueueIdOrLog(queue_no, __LINE__);
  if (id < 0) return -1;
  int err = 0;
  int rc = AsRootKeepingErrno(&err, [&] { return msgsnd(id, msg, kVMCommBodySize, IPC_NOWAIT); });
  if (rc == 0) return 0;
  if (err != EAGAIN) {
    VMLOG("%s:%d Failed to send message to message queue [%d]: %s", kSrc, __LINE__, id,
          ErrText(err).c_str());
  }
  return -1;
}

int VMCommReceiveMsgFromQueue_host(unsigned int queue_no, void* buf, long msgtype, int* err) {
  if (!buf) {
    VMLOG("%s:%d Invalid parameter", kSrc, __LINE__);
    return -1;
  }
  int id = QueueIdOrLog(queue_no, __LINE__);
  if (id < 0) return -1;
  int rcv_err = 0;
  ProbeMsg probe;
  ssize_t rc = AsRootKeepingErrno(&rcv_err, [&] {
    return msgrcv(id, &probe, kProbeBodySize, msgtype, IPC_NOWAIT | MSG_NOERROR);
  });
  if (Oversized(rc)) {
    VMLOG("%s:%d Removed oversized message from message queue [%d]: type %ld, more than %zu bytes",
          kSrc, __LINE__, static_cast<int>(queue_no), probe.mtype, kVMCommBodySize);
    rc = -1;
    rcv_err = E2BIG;
  } else if (rc >= 0) {
    std::memcpy(buf, &probe, sizeof(probe.mtype) + static_cast<size_t>(rc));
  }
  if (err) *err = rcv_err;
  if (rc < 0 && rcv_err != ENOMSG && rcv_err != E2BIG) {
    VMLOG("%s:%d Failed to receive message from message queue: %d, %s", kSrc, __LINE__,
          static_cast<int>(rc), ErrText(rcv_err).c_str());
  }
  return static_cast<int>(rc);
}

int VMCommInitMsgQueue_host(unsigned int queue_no) {
  int id = QueueIdOrLog(queue_no, __LINE__);
  if (id < 0) return -1;
  struct msqid_ds ds;
  if (msgctl(id, IPC_STAT, &ds) < 0) {
    VMLOG("%s:%d Failed to get message status: %s", kSrc, __LINE__, ErrText(errno).c_str());
    return -1;
  }
  const unsigned long before = ds.msg_qbytes;
  ds.msg_qbytes = kVMCommQueueBytes;
  if (msgctl(id, IPC_SET, &ds) < 0) {
    int err = errno;
    if (err == EPERM && before < kVMCommQueueBytes) {
      // Raising a queue above the host's kernel.msgmnb takes CAP_SYS_RESOURCE.
      VMLOG("%s:%d Failed to set message queue [%d]: the host does not let its byte limit be "
            "raised from %lu to %lu bytes (kernel.msgmnb is %s, raising it needs "
            "CAP_SYS_RESOURCE); the queue holds %lu messages instead of %lu: %s",
            kSrc, __LINE__, static_cast<int>(queue_no), before, kVMCommQueueBytes,
            HostQueueLimit().c_str(), before / kVMCommBodySize,
            kVMCommQueueBytes / kVMCommBodySize, ErrText(err).c_str());
    } else {
      VMLOG("%s:%d Failed to set message queue [%d]: %s", kSrc, __LINE__,
            static_cast<int>(queue_no), ErrText(err).c_str());
    }
    return -1;
  }
  return 0;
}

int VMCommMsgClear_host(unsigned int queue_no) {
  int id = QueueIdOrLog(queue_no, __LINE__);
  if (id < 0) return -1;
  if (msgctl(id, IPC_RMID, nullptr) < 0) {
    VMLOG("%s:%d Failed to remove message queue [%d]: %s", kSrc, __LINE__,
          static_cast<int>(queue_no), ErrText(errno).c_str());
    return -1;
  }
  return 0;
}

void VMCommCheckExpiredMessage_host(unsigned int queue_no) {
  int id = QueueIdOrLog(queue_no, __LINE__);
  if (id < 0) return;
  struct msqid_ds ds;
  if (msgctl(id, IPC_STAT, &ds) < 0) {
    VMLOG("%s:%d Failed to get message status: %s", kSrc, __LINE__, ErrText(errno).c_str());
    return;
  }
  // By bytes, in whole messages of the byte limit the queue really has, so
  // that large messages (or a limit that could not be raised) cannot fill
  // the queue below the count threshold.
  const unsigned long capacity = ds.msg_qbytes / kVMCommBodySize;
  const unsigned long byte_threshold =
      capacity * kVMCommDrainThresholdPerHundred / 100 * kVMCommBodySize;
  unsigned long drain_bytes = capacity * kVMCommDrainBytesPerHundred / 100 * kVMCommBodySize;
  if (drain_bytes == 0) drain_bytes = kVMCommBodySize;
  const unsigned long start_bytes = ds.msg_cbytes;
  const bool by_count = ds.msg_qnum > kVMCommDrainThreshold;
  const bool by_bytes = start_bytes > byte_threshold;
  if (!by_count && !by_bytes) return;
  VMLOG("%s:%d Clear Expired messages %ld - %d", kSrc, __LINE__, static_cast<long>(ds.msg_qnum),
        kVMCommDrainCount);
  if (by_bytes) {
    VMLOG("%s:%d Message queue [%d] holds %lu of %lu bytes", kSrc, __LINE__,
          static_cast<int>(queue_no), start_bytes, static_cast<unsigned long>(ds.msg_qbytes));
  }
  ProbeMsg scratch;
  int oversized = 0;
  for (int i = 0; i < kVMCommDrainCount; ++i) {
    ssize_t rc = msgrcv(id, &scratch, kProbeBodySize, 0, IPC_NOWAIT | MSG_NOERROR);
    if (rc < 0) break;  // empty, or taken away under us
    if (Oversized(rc)) ++oversized;
    // Stop once enough bytes are free; messages sent meanwhile count against
    // that, the count bound still holds.
    if (msgctl(id, IPC_STAT, &ds) == 0 && ds.msg_cbytes < start_bytes &&
        start_bytes - ds.msg_cbytes >= drain_bytes) {
      break;
    }
  }
  if (oversized > 0) {
    VMLOG("%s:%d Removed %d oversized messages from message queue [%d]", kSrc, __LINE__, oversized,
          static_cast<int>(queue_no));
  }
}

int VMCommSetExpiredMessage_host(long id, int queue_no) {
  char line[64];
  int len = std::snprintf(line, sizeof(line), "%ld %d 0\n", id, queue_no);
  const std::string path = talvenor::RootPath(kExpiredFile);
  const int64_t deadline = MonotonicNs() + kAppendLockWaitNs;
  for (;;) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
      VMLOG("%s:%d Failed to open file [%s]: %s", kSrc, __LINE__, path.c_str(),
            ErrText(errno).c_str());
      return -1;
    }
    // A sweep holds the lock while it rewrites the file; appending beside it
    // would put the line into the copy it is about to replace.
    int lock_err = LockBefore(fd, deadline);
    if (lock_err == EWOULDBLOCK) {
      VMLOG("%s:%d Failed to require lock: %s", kSrc, __LINE__, "timeout");
      close(fd);
      return -1;
    }
    if (lock_err != 0) {
      VMLOG("%s:%d Failed to require lock: %s", kSrc, __LINE__, ErrText(lock_err).c_str());
    } else if (!StillAtPath(fd, path)) {
      // The sweep that held the lock replaced the file: append to the new one.
      close(fd);
      continue;
    }
    int result = 0;
    if (!WriteAll(fd, line, static_cast<size_t>(len))) {
      VMLOG("%s:%d Failed to write: %s", kSrc, __LINE__, ErrText(errno).c_str());
      result = -1;
    }
    if (lock_err == 0) flock(fd, LOCK_UN);
    close(fd);
    return result;
  }
}

int VMCommClearExpiredMessage_host(const char* id, const char* queue_no) {
  if (!id || !queue_no) {
    VMLOG("%s:%d Invalid parameter", kSrc, __LINE__);
    return -1;
  }
  // Only a positive type names one request: 0 or a negative type would take
  // some other caller's message.
  unsigned long type = 0, queue = 0;
  const char* end = nullptr;
  if (!ParseDecimal(id, LONG_MAX, &type, &end) || *end != '\0' || type == 0 ||
      !ParseDecimal(queue_no, UINT_MAX, &queue, &end)) {
    VMLOG("%s:%d Invalid parameter", kSrc, __LINE__);
    return -1;
  }
  VMCommMsg msg;
  int err = 0;
  int rc = VMCommReceiveMsgFromQueue_host(static_cast<unsigned int>(queue), &msg,
                                          static_cast<long>(type), &err);
  // An oversized reply was taken too: the receive removed it.
  return rc >= 0 || err == E2BIG ? 0 : rc;
}

void VMCommClearAllExpiredMessage_host(void) {
  const std::string path = talvenor::RootPath(kExpiredFile);
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || st.st_size == 0) return;
  FILE* in = std::fopen(path.c_str(), "re");
  if (!in) {
    VMLOG("%s:%d Failed to open file [%s]: %s", kSrc, __LINE__, path.c_str(),
          ErrText(errno).c_str());
    return;
  }
  int fd = fileno(in);
  if (fd < 0) {
    VMLOG("%s:%d Failed to get file descriptor: %s", kSrc, __LINE__, ErrText(errno).c_str());
    std::fclose(in);
    return;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      VMLOG("%s:%d Failed to get file lock: %s", kSrc, __LINE__, ErrText(errno).c_str());
    }
    std::fclose(in);
    return;
  }
  // Another sweep replaced the file between our open and our lock; the lines
  // appended since then are for the next sweep.
  if (!StillAtPath(fd, path) || fstat(fd, &st) != 0) {
    std::fclose(in);
    return;
  }
  char tmp[1024];
  if (NXLIBCFileITmpName(talvenor::RootPath(kExpiredDir).c_str(), tmp, sizeof(tmp)) != 0) {
    VMLOG("%s:%d Failed to create temp file", kSrc, __LINE__);
    std::fclose(in);
    return;
  }
  FILE* out = std::fopen(tmp, "we");
  if (!out) {
    VMLOG("%s:%d Failed to open file [%s]: %s", kSrc, __LINE__, tmp, ErrText(errno).c_str());
    unlink(tmp);
    std::fclose(in);
    return;
  }
  (void)fchmod(fileno(out), st.st_mode & 07777);

  char line[1024];
  while (std::fgets(line, sizeof(line), in)) {
    char* space = std::strchr(line, ' ');
    if (!space) continue;
    *space = '\0';
    char* rest = space + 1;
    if (VMCommClearExpiredMessage_host(line, rest) >= 0) continue;  // late reply taken
    space = std::strchr(rest, ' ');
    if (!space) continue;
    *space = '\0';
    long count = std::strtol(space + 1, nullptr, 10);
    if (count > 999) continue;
    std::fprintf(out, "%s %s %d\n", line, rest, static_cast<int>(count) + 1);
  }

  // Only a complete copy may replace the file: a read or write failure keeps
  // every record where it was.
  bool read_ok = !std::ferror(in);
  int read_err = errno;
  bool write_ok = std::fflush(out) == 0 && !std::ferror(out) && fsync(fileno(out)) == 0;
  int write_err = errno;
  if (std::fclose(out) != 0 && write_ok) {
    write_ok = false;
    write_err = errno;
  }
  if (!read_ok || !write_ok) {
    VMLOG("%s:%d Failed to %s: %s", kSrc, __LINE__, read_ok ? "write" : "read",
          ErrText(read_ok ? write_err : read_err).c_str());
    unlink(tmp);
    std::fclose(in);
    return;
  }
  // Renamed while the lock is still held, so that no append can slip into
  // the file being replaced.
  if (rename(tmp, path.c_str()) != 0) {
    VMLOG("%s:%d Failed to rename from %s to %s: %s", kSrc, __LINE__, tmp, path.c_str(),
          ErrText(errno).c_str());
  }
  std::fclose(in);
}

}  // extern "C"
