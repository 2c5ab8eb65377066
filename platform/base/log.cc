#include "talvenor/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include "talvenor/hostroot.h"
#include "talvenor/reason.h"

namespace talvenor {
namespace {

std::mutex g_mu;
bool g_loaded = false;
std::string g_file;
// Bumped by SetLogFile: a writer that saw this generation may keep the file
// it opened without asking LogFile() (and taking g_mu) again.
std::atomic<unsigned> g_file_gen{1};

std::string ReadConfiguredFile() {
  if (const char* env = std::getenv("TALVENOR_LOG_FILE")) return env;
  std::ifstream in(RootPath("/etc/talvenor/host.conf"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("log_file=", 0) == 0) {
      std::string v = line.substr(9);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
  }
  return "";
}

// Appends `c` to `out`, escaped when it is a control character (and, with
// `backslash`, when it is a backslash).
void PutEscaped(std::string* out, unsigned char c, bool backslash) {
  static const char* kHex = "0123456789abcdef";
  if (c == '\n') {
    out->append("\\n");
  } else if (c == '\r') {
    out->append("\\r");
  } else if (c == '\t') {
    out->append("\\t");
  } else if (c < 0x20 || c == 0x7f) {
    out->append("\\x");
    out->push_back(kHex[c >> 4]);
    out->push_back(kHex[c & 15]);
  } else if (c == '\\' && backslash) {
    out->append("\\\\");
  } else {
    out->push_back(static_cast<char>(c));
  }
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The line as written: the first `len` bytes of a text of `total` bytes
// (len <= total), on one line.
std::string OneLine(const char* text, size_t len, size_t total) {
  bool clean = len == total;
  for (size_t i = 0; i < len && clean; ++i) clean = !IsControl(static_cast<unsigned char>(text[i]));
  if (clean) return std::string(text, len);
  std::string out;
  out.reserve(len + 48);
  for (size_t i = 0; i < len; ++i) PutEscaped(&out, static_cast<unsigned char>(text[i]), false);
  if (len < total)
    out.append("...(cut at " + std::to_string(len) + " of " + std::to_string(total) + " bytes)");
  return out;
}

long long MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// syslog() tries to connect again on every line while no system logger
// listens, at several system calls a line: lines skip it while /dev/log is
// missing, looked at again at most once a second.
bool SyslogListening() {
  static std::atomic<long long> next_look{0};
  static std::atomic<bool> present{true};
  long long now = MonotonicMs();
  if (now >= next_look.load(std::memory_order_relaxed)) {
    next_look.store(now + 1000, std::memory_order_relaxed);
    struct stat st;
    present.store(::stat("/dev/log", &st) == 0, std::memory_order_relaxed);
  }
  return present.load(std::memory_order_relaxed);
}

// The process id written on each line, asked once per process (getpid is
// a system call): a child made by fork asks again before its first line,
// so it never writes its parent's id.
std::atomic<int> g_pid{0};

// The log file stays open between lines while its name still leads to it
// (a moved, removed or replaced file is opened again by name). The name is
// looked at (one stat) at most every kLookMs, not per line: lines written
// in that span after the file was moved or removed still go to the file
// that was open. SetLogFile and a fork make the next line look at once, so
// a file removed before either is never written to again. The lock guards
// only which file is open: the look at the name and the write run outside
// it, so that a thread descheduled in a system call does not hold up every
// other thread's line. A descriptor is closed once no line is being written
// through it.
constexpr long long kLookMs = 200;
std::atomic<long long> g_next_look{0};

struct OpenLog {
  int fd = -1;
  unsigned gen = 0;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  ~OpenLog() {
    if (fd >= 0) ::close(fd);
  }
};
std::mutex g_file_mu;
std::shared_ptr<OpenLog> g_open;

void AfterForkInChild() {
  g_pid.store(0, std::memory_order_relaxed);
  g_next_look.store(0, std::memory_order_relaxed);
}

int LinePid() {
  static const bool registered = pthread_atfork(nullptr, nullptr, AfterForkInChild) == 0;
  int pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0 || !registered) {
    pid = static_cast<int>(::getpid());
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// The file a line goes to, opened (again) when needed; null when the host
// names no log file or it cannot be opened.
std::shared_ptr<OpenLog> FileForLine() {
  std::shared_ptr<OpenLog> cur;
  {
    std::lock_guard<std::mutex> lk(g_file_mu);
    cur = g_open;
  }
  unsigned gen = g_file_gen.load(std::memory_order_acquire);
  struct stat st;
  if (cur && cur->gen == gen) {
    long long now = MonotonicMs();
    if (now < g_next_look.load(std::memory_order_relaxed)) return cur;
    g_next_look.store(now + kLookMs, std::memory_order_relaxed);
    if (::stat(cur->path.c_str(), &st) == 0 && st.st_dev == cur->dev && st.st_ino == cur->ino)
      return cur;
  }
  std::string file = cur && cur->gen == gen ? cur->path : LogFile();
  if (file.empty()) return nullptr;
  auto fresh = std::make_shared<OpenLog>();
  fresh->path = std::move(file);
  fresh->gen = gen;
  fresh->fd =
      ::open(fresh->path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fresh->fd < 0 || ::fstat(fresh->fd, &st) != 0) {
    std::lock_guard<std::mutex> lk(g_file_mu);
    if (g_open == cur) g_open.reset();
    return nullptr;
  }
  fresh->dev = st.st_dev;
  fresh->ino = st.st_ino;
  g_next_look.store(MonotonicMs() + kLookMs, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lk(g_file_mu);
    g_open = fresh;
  }
  return fresh;
}

// Appends one whole line. pwrite on an O_APPEND descriptor appends on Linux
// whatever the offset (pwrite(2), BUGS), and unlike write it does not take
// the descriptor's file position lock, which every thread writing through
// the shared descriptor would otherwise queue on; the append itself is
// still one write under the inode's lock, so lines never interleave. A log
// "file" that cannot seek (a pipe, a terminal) takes a plain write.
void Append(const OpenLog& log, const char* data, size_t size) {
  ssize_t n = ::pwrite(log.fd, data, size, 0);
  if (n < 0 && errno == ESPIPE) n = ::write(log.fd, data, size);
  (void)n;
}

// The head of a line ("2026-01-31T23:59:59.123Z <prio> [pid] ", the time in
// UTC to the millisecond) written into `out`; its length.
size_t LineHead(int priority, char* out, size_t room) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm tm;
  gmtime_r(&now.tv_sec, &tm);
  int n = snprintf(out, room, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ <%d> [%d] ", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   static_cast<int>(now.tv_nsec / 1000000), priority & LOG_PRIMASK, LinePid());
  return n < 0 ? 0 : std::min(static_cast<size_t>(n), room - 1);
}

constexpr size_t kHeadRoom = 64;

// Lines that start with a source file name ("%s:%d ..." with __FILE__)
// name it relative to the source tree. __FILE__ is the path the compiler
// was given: the tree's absolute folder (TALVENOR_SOURCE_ROOT), or the tree
// as seen from the build folder (TALVENOR_SOURCE_FROM_BUILD, e.g. "../",
// when a compiler cache hands the compiler relative paths). Either is left
// out when what follows it is a source file name and its ':'. Its length
// in `text` when the text starts so, else 0.
bool SourceNameAt(const char* text, size_t len) {
  size_t colon = 0;
  while (colon < len && text[colon] != ':' && text[colon] != ' ') ++colon;
  if (colon == len || text[colon] != ':') return false;
  for (const char* ext : {".cc", ".h", ".c", ".cpp"}) {
    size_t n = std::strlen(ext);
    if (colon > n && std::memcmp(text + colon - n, ext, n) == 0) return true;
  }
  return false;
}

size_t SourceRootAt(const char* text, size_t len) {
#if defined(TALVENOR_SOURCE_ROOT) && defined(TALVENOR_SOURCE_FROM_BUILD)
  for (const char* root : {TALVENOR_SOURCE_ROOT, TALVENOR_SOURCE_FROM_BUILD}) {
    size_t n = std::strlen(root);
    if (n > 1 && len > n && std::memcmp(text, root, n) == 0 && SourceNameAt(text + n, len - n))
      return n;
  }
#else
  (void)text;
  (void)len;
  (void)SourceNameAt;
#endif
  return 0;
}

void WriteLine(int priority, const std::string& line) {
  const size_t skip = SourceRootAt(line.data(), line.size());
  if ((priority & LOG_PRIMASK) <= LOG_ERR) NoteLoggedError(line.data() + skip, line.size() - skip);
  if (SyslogListening()) syslog(priority, "%s", line.c_str() + skip);
  std::shared_ptr<OpenLog> cur = FileForLine();
  if (!cur) return;
  char head[kHeadRoom];
  size_t h = LineHead(priority, head, sizeof(head));
  std::string out;
  out.reserve(h + line.size() + 1);
  out.append(head, h).append(line, skip).append(1, '\n');
  Append(*cur, out.data(), out.size());
}

}  // namespace

std::string LogText(const std::string& value, size_t cap) {
  size_t n = std::min(value.size(), cap);
  std::string out;
  out.reserve(n + 16);
  for (size_t i = 0; i < n; ++i) PutEscaped(&out, static_cast<unsigned char>(value[i]), true);
  if (n < value.size()) out.append("...(" + std::to_string(value.size()) + " bytes)");
  return out;
}

std::string LogFile() {
  std::lock_guard<std::mutex> lk(g_mu);
  if (!g_loaded) {
    g_file = ReadConfiguredFile();
    g_loaded = true;
  }
  return g_file;
}

void SetLogFile(const std::string& path) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_file = path;
  g_loaded = true;
  g_file_gen.fetch_add(1, std::memory_order_acq_rel);
}

void LogLine(int priority, const std::string& text) {
  WriteLine(priority, OneLine(text.data(), std::min(text.size(), kMaxLogLine), text.size()));
}

void VLog(int priority, const char* fmt, va_list ap) {
  // Only the part that is written is formatted: a huge value costs no memory.
  // Most lines fit the buffer on the stack, formatted right after the head
  // and written from there; a longer one is formatted again into a buffer of
  // the longest line (left unfilled: vsnprintf writes it).
  char small[kHeadRoom + 1024 + 1];
  constexpr size_t kText = 1024;
  size_t h = LineHead(priority, small, kHeadRoom);
  char* text = small + h;
  va_list again;
  va_copy(again, ap);
  int n = vsnprintf(text, kText, fmt, ap);
  if (n < 0) {
    va_end(again);
    return;
  }
  size_t total = static_cast<size_t>(n);
  if (total < kText) {
    va_end(again);
    bool clean = true;
    for (size_t i = 0; i < total && clean; ++i)
      clean = !IsControl(static_cast<unsigned char>(text[i]));
    if (!clean) {
      WriteLine(priority, OneLine(text, total, total));
      return;
    }
    // The head moves up over a source root the text starts with.
    const size_t skip = SourceRootAt(text, total);
    if ((priority & LOG_PRIMASK) <= LOG_ERR) NoteLoggedError(text + skip, total - skip);
    if (SyslogListening()) syslog(priority, "%s", text + skip);
    std::shared_ptr<OpenLog> cur = FileForLine();
    if (!cur) return;
    text[total] = '\n';
    if (skip > 0) std::memmove(small + skip, small, h);
    Append(*cur, small + skip, h + total + 1 - skip);
    return;
  }
  std::unique_ptr<char[]> big(new char[kMaxLogLine + 1]);
  n = vsnprintf(big.get(), kMaxLogLine + 1, fmt, again);
  va_end(again);
  if (n < 0) return;
  total = static_cast<size_t>(n);
  WriteLine(priority, OneLine(big.get(), std::min(total, kMaxLogLine), total));
}

void Log(int priority, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VLog(priority, fmt, ap);
  va_end(ap);
}

}  // namespace talvenor
