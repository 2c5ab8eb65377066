/*
 * Supplies small helpers: names for error codes, random UUIDs, decimal and joined text, wall-clock
 * time and directory creation. Directories are handled at two levels. CreateDir builds a path and
 * accepts a directory that is already there, while EnsurePrivateDir calls it with mode 0700 and
 * then checks type, owner, mode and ancestors before it agrees to the folder. The functions keep
 * no state between calls.
 */
#include "talvenor/privileges.h"
#include "drcore/util.h"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include "drcore/internal.h"
#include "talvenor/hostroot.h"

namespace UlvoDRCore {
namespace ERR {

std::string ToString(int code) {
  switch (code) {
    case kNone:
      return "ERR_NONE";
    case kBadParameter:
      return "ERR_BAD_PARAMETER";
    case kAllocFailed:
      return "ERR_ALLOC_FAILED";
    case kNoHandle:
      return "ERR_NO_HANDLE";
    case kRecord:
      return "ERR_RECORD";
    case kNotDone:
      return "ERR_NOT_DONE";
    case kUnreachable:
      return "ERR_UNREACHABLE";
    // The range is spelled out because just its first value, 501, has a name in the enum.
    case 501:
    case 502:
    case 503:
    case 504:
    case 505:
      return "ERR_LOGIN_REFUSED";
    case kCredValue:
      return "ERR_CRED_VALUE";
    case kUnknownNode:
      return "ERR_UNKNOWN_NODE";
    case kNoSession:
      return "ERR_NO_SESSION";
    case kSessionNotCreated:
      return "ERR_SESSION_NOT_CREATED";
    case kSessionRemoval:
      return "ERR_SESSION_REMOVAL";
    case kInvalidCred:
      return "ERR_INVALID_CRED";
    case kNodeMismatch:
      return "ERR_NODE_MISMATCH";
    case kBadAnswer:
      return "ERR_BAD_ANSWER";
    case kSenderInvalid:
      return "ERR_SENDER_INVALID";
    case kNoValidConn:
      return "ERR_NO_VALID_CONN";
    case kLoginCall:
      return "ERR_LOGIN_CALL";
    case kCredRequest:
      return "ERR_CRED_REQUEST";
    case kNoPrivilege:
      return "ERR_NO_PRIVILEGE";
    case kCredRequest6:
      return "ERR_CRED_REQUEST_6";
    case kNoSuchUser:
      return "ERR_NO_SUCH_USER";
    case kSessionNotFound:
      return "ERR_SESSION_NOT_FOUND";
    case kPeerNotConfirmed:
      return "ERR_PEER_NOT_CONFIRMED";
    case kPeerChanged:
      return "ERR_PEER_CHANGED";
    case kDbOpen:
      return "ERR_DB_OPEN";
    case kDbStatement:
      return "ERR_DB_STATEMENT";
    case kDbBusy:
      return "ERR_DB_BUSY";
    case kBadIdentifier:
      return "ERR_BAD_IDENTIFIER";
    case kBadCommand:
      return "ERR_BAD_COMMAND";
    case kNotOpen:
      return "ERR_NOT_OPEN";
    default:
      return "ERR_CODE_" + std::to_string(code);
  }
}

}  // namespace ERR

std::string GenerateUUID() {
  uuid_t id;
  // uuid_generate_random reads the kernel's random source; it never blocks.
  uuid_generate_random(id);
  // Room for 36 characters and the terminating null.
  char text[37] = {0};
  uuid_unparse_lower(id, text);
  std::string out(text);
  return out.size() == 36 ? out : std::string();
}

std::string ToString(int value) { return std::to_string(value); }
std::string ToString(long long value) { return std::to_string(value); }

namespace File {

namespace {

bool IsDir(const std::string& path) {
  // stat follows links, so a link to a directory counts as a directory. A failed stat, as for a
  // missing path, gives false.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool CreateDir(const std::string& path, mode_t mode) {
  talvenor::ScopedRootIds root_ids;  // the library's own files are root's
  if (path.empty()) return false;
  // A relative path is left as written and is walked from the current working directory.
  std::string norm = path[0] == '/' ? talvenor::NormalizePath(path) : path;
  if (IsDir(norm)) return true;
  // Walk the components from the top; create what is missing.
  size_t pos = 0;
  while (true) {
    // Starting at pos + 1 skips the leading slash. For /a/b/c the parts are /a, /a/b and /a/b/c,
    // and npos marks the last one.
    pos = norm.find('/', pos + 1);
    std::string part = pos == std::string::npos ? norm : norm.substr(0, pos);
    bool last = pos == std::string::npos;
    if (!part.empty() && !IsDir(part)) {
      // The umask narrows the mode given to mkdir, so the chmod below sets the exact bits, on
      // directories made just now.
      mode_t m = last ? mode : 0755;
      if (::mkdir(part.c_str(), m) != 0) {
        // Another process may have created the directory since IsDir looked; EEXIST is fine as
        // long as a directory is there now.
        if (errno != EEXIST || !IsDir(part)) {
          DRCORE_LOG(LOG_ERR, "ERR", "Failed to create dir [%s]: %s", part.c_str(),
                     strerror(errno));
          return false;
        }
      } else if (::chmod(part.c_str(), m) != 0) {
        DRCORE_LOG(LOG_ERR, "ERR", "Failed to set mode of dir [%s]: %s", part.c_str(),
                   strerror(errno));
        return false;
      }
    }
    if (last) break;
  }
  return IsDir(norm);
}

}  // namespace File

namespace Container {

std::string ToString(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // Tests the index and not whether out is empty, so two empty items still give one separator.
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace Container

namespace internal {

// The wall clock can jump when it is set, so the difference of two readings is not a dependable
// duration. A double near 1.7e9 resolves about 0.24 microseconds, which drops the last nanosecond
// digits.
double NowSeconds() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool EnsurePrivateDir(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  std::string dir = talvenor::NormalizePath(path);
  if (!File::CreateDir(dir, 0700)) return false;
  struct stat st;
  // CreateDir is content with a link to a directory; lstat looks at the last component itself and
  // so refuses one.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    DRCORE_LOG(LOG_ERR, "ERR", "Refused store dir [%s]: not a plain directory", dir.c_str());
    return false;
  }
  uid_t me = ::geteuid();
  // Another owner is refused even when the mode fits, since an owner can change the mode at will.
  if (st.st_uid != me) {
    DRCORE_LOG(LOG_ERR, "ERR", "Refused store dir [%s]: owned by uid %u", dir.c_str(),
               static_cast<unsigned>(st.st_uid));
    return false;
  }
  // CreateDir leaves the mode of an existing directory alone, so it is brought to exactly 0700
  // here.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    DRCORE_LOG(LOG_ERR, "ERR", "Failed to set mode of store dir [%s]: %s", dir.c_str(),
               strerror(errno));
    return false;
  }
  // Every ancestor must be safe from renames by other users.
  std::string up = dir;
  // Climbs from /a/b/c through /a/b and /a to /, whose length of 1 ends the loop. A slash at index
  // 0 needs its own case because substr(0, 0) would be empty.
  while (up.size() > 1) {
    auto slash = up.rfind('/');
    up = slash == 0 ? "/" : up.substr(0, slash);
    struct stat a;
    if (::stat(up.c_str(), &a) != 0) return false;
    bool owner_ok = a.st_uid == 0 || a.st_uid == me;
    // Group or world write is accepted together with the sticky bit, as in a folder of mode 1777,
    // because other users cannot rename entries there that are not theirs. Mode 0777 is refused.
    bool open_write = (a.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (a.st_mode & S_ISVTX) == 0;
    if (!owner_ok || open_write) {
      DRCORE_LOG(LOG_ERR, "ERR", "Refused store dir [%s]: unsafe parent [%s]", dir.c_str(),
                 up.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace internal
}  // namespace UlvoDRCore
