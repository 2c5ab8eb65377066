/*
 * Reads and edits small key=value text files, makes marker and temporary files, trims text and
 * forks children, behind a C interface. Failures run through Fail, which sets the thread's error
 * code and hands back the return value; system errors are first translated by FromErrno. A key
 * change flows from ReadLines through LineKey matching into one rebuilt string, which ReplaceFile
 * swaps in. No lock is held between that read and the swap, so callers must keep writers of one
 * file apart.
 */
#include "nxlib/nxlib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// One copy per thread, so a failure in one thread can't overwrite the code another is about to
// read. Success paths must reset it, or an old failure would still show.
thread_local int t_err = NXLIB_ERR_NONE;

// Records `code` as this thread's last error and returns `result`.
int Fail(int code, int result = -1) {
  // Setting the code and returning the result together lets callers write a single return; BOOL
  // functions pass FALSE in place of the default -1.
  t_err = code;
  return result;
}

// Maps a system error number to the library's error code.
int FromErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return NXLIB_ERR_NO_SUCH_FILE;
    case EACCES:
    case EPERM:
    case EROFS:
      return NXLIB_ERR_ACCESS;
    case ENAMETOOLONG:
      return NXLIB_ERR_NAME_TOO_LONG;
    case ENOMEM:
      return NXLIB_ERR_OUT_OF_MEMORY;
    case EINVAL:
      return NXLIB_ERR_BAD_PARAMETER;
    default:
      return NXLIB_ERR_IO;
  }
}

std::string Trim(const std::string& s) {
  const char* blanks = " \t\r\n";
  size_t b = s.find_first_not_of(blanks);
  // Text of blanks alone has no first character to keep; without this exit, substr would be given
  // npos as its start and throw.
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// Reads the whole file as lines (without their line feeds). False with errno
// set when the file cannot be read.
bool ReadLines(const char* file, std::vector<std::string>* lines) {
  FILE* f = std::fopen(file, "re");
  if (!f) return false;
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  // Cleared first so that a value found after the loop comes from the reading, not from an earlier
  // call.
  errno = 0;
  while ((n = getline(&buf, &cap, f)) >= 0) {
    std::string line(buf, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines->push_back(std::move(line));
  }
  // Saved before free and fclose, which may change errno. getline returns -1 both at end of file
  // and on error, so ferror decides which it was.
  int err = errno;
  bool ok = !std::ferror(f);
  std::free(buf);
  std::fclose(f);
  if (!ok) errno = err ? err : EIO;
  return ok;
}

// The key of a "key=value" line, or "" for comments and lines without '='.
std::string LineKey(const std::string& line, std::string* value) {
  std::string t = Trim(line);
  if (t.empty() || t[0] == '#') return "";
  size_t eq = t.find('=');
  if (eq == std::string::npos) return "";
  if (value) {
    std::string v = Trim(t.substr(eq + 1));
    // The length check keeps a lone quote character from counting as both the opening and the
    // closing one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    *value = v;
  }
  // A line such as "=x" gives an empty key, like a comment does; callers refuse empty keys
  // beforehand, so neither can match.
  return Trim(t.substr(0, eq));
}

// True when `format` holds exactly two "%s" and no other conversion ("%%" is
// a literal percent sign).
bool ValidLineFormat(const char* format) {
  int strings = 0;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') continue;
    // For a percent sign at the very end, p[1] is the terminating NUL, which falls to the last
    // branch and is refused without reading further.
    if (p[1] == '%') {
      ++p;
    } else if (p[1] == 's') {
      ++strings;
      ++p;
    } else {
      return false;
    }
  }
  return strings == 2;
}

bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // write may take only part of the data, so off advances by what was accepted and the loop
    // sends the rest.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// Writes `content` to `file` through a temporary file in the same directory
// and a rename. `mode` applies to a new file (less the umask); an existing
// file keeps its mode. False with errno set on failure, the file unchanged.
bool ReplaceFile(const char* file, const std::string& content, mode_t mode) {
  // Process id plus counter keeps the names of concurrent threads and processes apart. A leftover
  // file with the same name gives EEXIST, and the loop tries the next number, up to 100 times.
  static std::atomic<unsigned> counter{0};
  struct stat old_st;
  bool had_old = ::stat(file, &old_st) == 0;
  std::string tmp;
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i) {
    tmp = std::string(file) + ".tmp." + std::to_string(::getpid()) + "." +
          std::to_string(counter.fetch_add(1));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  // The mode given to open was cut by the umask, so an existing file's mode is restored
  // explicitly. The fsync comes before the rename so that the final name doesn't point at data
  // that never reached the disk after a crash.
  bool ok = (!had_old || ::fchmod(fd, old_st.st_mode & 07777) == 0) && WriteAll(fd, content) &&
            ::fsync(fd) == 0;
  int err = errno;
  // A close failure counts too, but it must not hide an earlier error already held in err.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tmp.c_str(), file) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    errno = err;
    return false;
  }
  // The rename is an entry in the directory, so the directory is synced as well: "/etc/x" gives
  // "/etc", "/x" gives "/" and "x" gives ".". A failure here is ignored because the new content is
  // already in place.
  std::string dir = file;
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

}  // namespace

extern "C" {

int NXLIBCErrGet(void) { return t_err; }

BOOL NXLIBCFileExist(const char* path) {
  if (!path || !*path) return Fail(NXLIB_ERR_BAD_PARAMETER, FALSE);
  struct stat st;
  if (::stat(path, &st) != 0) return Fail(FromErrno(errno), FALSE);
  t_err = NXLIB_ERR_NONE;
  return TRUE;
}

int NXLIBCFileTouch(const char* path) {
  if (!path || !*path) return Fail(NXLIB_ERR_BAD_PARAMETER);
  // O_NONBLOCK keeps the open from hanging on a FIFO without a reader, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. Without O_TRUNC, existing content stays.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) return Fail(FromErrno(errno));
  int rc = ::futimens(fd, nullptr);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(FromErrno(err));
  t_err = NXLIB_ERR_NONE;
  return 0;
}

int NXLIBCFileGetKeyValue(const char* file, const char* key, char* value, size_t size, int flags) {
  if (!file || !key || !*key || !value || size == 0 || flags != 0)
    return Fail(NXLIB_ERR_BAD_PARAMETER);
  // Strings and vectors can throw bad_alloc, which is turned into an error code here rather than
  // leaving a C function as an exception.
  try {
    std::vector<std::string> lines;
    if (!ReadLines(file, &lines)) return Fail(FromErrno(errno));
    for (const std::string& line : lines) {
      std::string v;
      if (LineKey(line, &v) != key) continue;
      // One byte is kept for the NUL: a 9-character value with size 5 copies 4 characters and
      // returns 4, so a cut can't be told from a value of that length.
      size_t n = v.size() < size - 1 ? v.size() : size - 1;
      std::memcpy(value, v.data(), n);
      value[n] = '\0';
      t_err = NXLIB_ERR_NONE;
      return static_cast<int>(n);
    }
    return Fail(NXLIB_ERR_KEY_NOT_FOUND);
  } catch (const std::bad_alloc&) {
    return Fail(NXLIB_ERR_OUT_OF_MEMORY);
  }
}

int NXLIBCFileSetKeyValue(const char* file, const char* key, const char* value,
                          const char* format) {
  if (!format) format = "%s=\"%s\"\n";
  // A line break in the value would start a line of its own, and "=" or "#" in the key would make
  // LineKey read back something else.
  if (!file || !*file || !key || !*key || !value || !ValidLineFormat(format) ||
      std::strpbrk(key, "=# \t\r\n") || std::strpbrk(value, "\r\n\""))
    return Fail(NXLIB_ERR_BAD_PARAMETER);
  try {
    std::vector<std::string> lines;
    // A missing file counts as having no lines and is created below; other read errors stop here,
    // before anything could be overwritten.
    if (!ReadLines(file, &lines) && errno != ENOENT) return Fail(FromErrno(errno));
    // The first snprintf only measures. With "%s=%s", "c" and "3" it gives 3, so the string gets 4
    // bytes for the NUL, is cut back to 3 and then gains its line feed.
    int n = std::snprintf(nullptr, 0, format, key, value);
    if (n < 0) return Fail(NXLIB_ERR_BAD_PARAMETER);
    std::string line(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(line.data(), line.size(), format, key, value);
    line.resize(static_cast<size_t>(n));
    if (line.empty() || line.back() != '\n') line += '\n';
    std::string content;
    bool placed = false;
    for (const std::string& old : lines) {
      // The new line takes the place of the first match, and later matches are dropped. Other
      // lines, comments included, are copied as they were.
      if (LineKey(old, nullptr) == key) {
        if (!placed) content += line;
        placed = true;
        continue;
      }
      content += old + "\n";
    }
    if (!placed) content += line;
    if (!ReplaceFile(file, content, 0644)) return Fail(FromErrno(errno));
    t_err = NXLIB_ERR_NONE;
    return 0;
  } catch (const std::bad_alloc&) {
    return Fail(NXLIB_ERR_OUT_OF_MEMORY);
  }
}

int NXLIBCFileITmpName(const char* dir, char* path, size_t size) {
  if (!dir || !*dir || !path || size == 0) return Fail(NXLIB_ERR_BAD_PARAMETER);
  try {
    std::string tmpl = dir;
    if (tmpl.back() != '/') tmpl += '/';
    tmpl += "nxtmp.XXXXXX";
    // Checked before the file is made, so a short buffer leaves no file behind; the 1 is for the
    // NUL.
    if (tmpl.size() + 1 > size) return Fail(NXLIB_ERR_NAME_TOO_LONG);
    // mkostemp overwrites the X characters inside tmpl, which is why the path is copied out only
    // afterwards.
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return Fail(FromErrno(errno));
    ::close(fd);
    std::memcpy(path, tmpl.c_str(), tmpl.size() + 1);
    t_err = NXLIB_ERR_NONE;
    return 0;
  } catch (const std::bad_alloc&) {
    return Fail(NXLIB_ERR_OUT_OF_MEMORY);
  }
}

char* NXLIBCStrTrimSpace(char* text) {
  if (!text) {
    Fail(NXLIB_ERR_BAD_PARAMETER);
    return nullptr;
  }
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t len = strlen(text);
  size_t start = 0;
  while (start < len && blank(text[start])) ++start;
  while (len > start && blank(text[len - 1])) --len;
  // Source and target overlap, so memcpy would not do. For all-blank text start equals len,
  // nothing is moved and the result is empty.
  memmove(text, text + start, len - start);
  text[len - start] = '\0';
  t_err = NXLIB_ERR_NONE;
  return text;
}

int NXLIBCProcForkEx(int flags) {
  pid_t pid = fork();
  if (pid < 0) return Fail(FromErrno(errno));
  if (pid == 0) {
    if (flags & NXLIB_FORK_NEW_SESSION) setsid();
    if (flags & NXLIB_FORK_NULL_STDIO) {
      int fd = open("/dev/null", O_RDWR);
      if (fd >= 0) {
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        // If a standard stream was closed before, open may return 0, 1 or 2 itself, and closing
        // that would undo the redirection.
        if (fd > 2) close(fd);
      }
    }
  }
  t_err = NXLIB_ERR_NONE;
  return pid;
}

}  // extern "C"
