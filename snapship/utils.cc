/*
 * Collects the helpers that snapshot replication leans on: signalling processes, checking and
 * deleting btrfs subvolumes, locking and storing JSON files, splitting wide integers and reading
 * key=value files. The helpers keep no state between calls; results go into reference parameters
 * or return values, and failures are mostly logged where they occur. Version and transfer settings
 * all pass through getKeyValue, with their paths first mapped through the host root. Return
 * conventions differ: some functions give true on success, others 0.
 */
#include "snapship/utils.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "snapship/sync_status.h"
#include "snapship/volume_ops.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

#ifdef TALVENOR_HAVE_NXLIB
#include "nxlib/nxlib.h"
#endif

namespace UlvoBtrfsReplicaCore {
namespace {

// These paths are mapped with talvenor::RootPath before being opened, so a changed host root
// redirects them.
constexpr const char kUtilsVersionFile[] = "/etc.defaults/VERSION";
constexpr const char kPackageInfoFile[] = "/var/packages/Talvenor/INFO";
constexpr const char kTransferConfig[] =
    "/usr/local/ulvobtrfsreplicacore/snapreplica_server.config";

// Text made only of blanks gives an empty string. Once a first non-blank is found, a last one must
// exist, so the second search cannot fail.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

int Utils::killByPID(const int& pid, const int& signal) {
  talvenor::Log(LOG_DEBUG, "%s:%d kill PID (%d) with the signal (%d)", __FILE__, __LINE__, pid,
                signal);
  // For kill, 0 and negative numbers address process groups or every process, so they are refused.
  // Signal 0 then only tests that the process exists and may be signalled.
  if (pid < 1) return -1;
  if (::kill(pid, 0) != 0) return -1;
  return ::kill(pid, signal) == 0 ? 0 : -1;
}

// Guards against pid reuse: the signal goes out only if the process now holding the pid has the
// start time recorded earlier. A start time of 0 means unknown and is refused, and since
// processStartTime gives 0 for a vanished process, that case ends as a mismatch.
int Utils::killByPID(const int& pid, const int& signal, unsigned long long start_time) {
  if (pid < 1) return -1;
  if (start_time == 0) {
    talvenor::Log(LOG_ERR, "%s:%d PID (%d) has no recorded start time; signal (%d) not sent",
                  __FILE__, __LINE__, pid, signal);
    return -1;
  }
  unsigned long long now = processStartTime(pid);
  if (now != start_time) {
    talvenor::Log(LOG_ERR,
                  "%s:%d PID (%d) is no longer the recorded process (start %llu, now %llu); "
                  "signal (%d) not sent",
                  __FILE__, __LINE__, pid, start_time, now, signal);
    return -1;
  }
  return killByPID(pid, signal);
}

// Returns the start time in clock ticks since boot, as the kernel reports it in field 22 of the
// stat line, or 0 on any failure. The value is meant for comparison with an earlier one from the
// same boot, not as a wall-clock time.
unsigned long long Utils::processStartTime(pid_t pid) {
  if (pid < 1) return 0;
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  // One byte is held back for the terminator that the string functions below need.
  ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // The command name (field 2) is in parentheses and may hold blanks or
  // parentheses itself: fields are counted after the last ')'.
  char* p = strrchr(buf, ')');
  if (p == nullptr) return 0;
  ++p;
  // Field 3 follows; field 22 is the 20th field after the name.
  int field = 2;
  char* save = nullptr;
  // For "42 (a b) S 1 ..." scanning starts after the parenthesis, so "S" raises the counter to 3
  // and "1" raises it to 4.
  for (char* tok = strtok_r(p, " ", &save); tok != nullptr; tok = strtok_r(nullptr, " ", &save)) {
    ++field;
    if (field == 22) return strtoull(tok, nullptr, 10);
  }
  return 0;
}

// A random UUID in text form has 36 characters, and the buffer adds one for the terminator. The
// caller's token changes only on success.
bool Utils::genToken(std::string& token) {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  std::string t = Trim(text);
  if (t.size() != 36) return false;
  token = t;
  return true;
}

// The check has three outcomes: positive for a subvolume, 0 for something else, negative for an
// error. An error is logged and then reported as false, so callers cannot tell it from a plain no.
bool Utils::isBtrfsSubvol(const std::string& path) {
  int rc = volume_ops::IsSubvol(path);
  if (rc > 0) return true;
  if (rc < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to check subvol for path (%s) err:(%s)", __FILE__,
                  __LINE__, path.c_str(), strerror(errno));
  }
  return false;
}

// An empty parent or clone source means "none given" and is skipped, whereas an empty snapshot
// path is still checked. The first path that fails ends the check, and with nothing to check the
// result is true.
bool Utils::isValidSubvols(std::vector<std::string> snapshots, std::string parent,
                           std::vector<std::string> cloneSources) {
  std::vector<std::string> all = snapshots;
  if (!parent.empty()) all.push_back(parent);
  for (const auto& c : cloneSources)
    if (!c.empty()) all.push_back(c);
  for (const auto& p : all) {
    if (!isBtrfsSubvol(p)) {
      talvenor::Log(LOG_ERR, "%s:%d %s is not btrfs subvol", __FILE__, __LINE__, p.c_str());
      return false;
    }
  }
  return true;
}

// Only absolute paths are accepted. A failed lookup returns false just like another file system,
// but is logged.
bool Utils::isBtrfsPath(const std::string& path) {
  if (path.empty() || path[0] != '/') {
    talvenor::Log(LOG_ERR, "%s:%d Failed to parse volume path from (%s)", __FILE__, __LINE__,
                  path.c_str());
    return false;
  }
  int rc = volume_ops::IsBtrfsFileSystem(path);
  if (rc < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to fs type from path (%s) err:(%s)", __FILE__, __LINE__,
                  path.c_str(), strerror(errno));
    return false;
  }
  return rc == 1;
}

// Takes a whole-file fcntl lock, creating the file if needed, and waits while another process
// holds a conflicting one. Such locks belong to the process, not the descriptor: closing any other
// descriptor of the same file in this process drops the lock. After a failed lock fd still holds
// the open descriptor; it is -1 only if the open failed.
bool Utils::lockJsonFile(const std::string& path, bool exclusive, int& fd) {
  fd = -1;
  // A write lock needs a descriptor open for writing and a read lock one open for reading, so the
  // access mode follows the lock type.
  int flags = (exclusive ? O_WRONLY : O_RDONLY) | O_CREAT | O_NONBLOCK | O_CLOEXEC;
  fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    talvenor::Log(LOG_ERR,
                  exclusive ? "%s:%d Failed to open file [%s], errmsg(%s)"
                            : "%s:%d Failed to open file [%s], errmgs(%s)",
                  __FILE__, __LINE__, path.c_str(), strerror(errno));
    return false;
  }
  struct flock fl;
  memset(&fl, 0, sizeof(fl));
  fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  // Length 0 means up to the end of the file, however far it grows.
  fl.l_len = 0;
  if (fcntl(fd, F_SETLKW, &fl) != 0) {
    // Logging may change errno, so it is kept here and restored for the caller.
    int err = errno;
    if (err == EAGAIN || err == EACCES) {
      talvenor::Log(LOG_DEBUG, "%s:%d File [%s] is already locked by another process", __FILE__,
                    __LINE__, path.c_str());
    } else {
      talvenor::Log(LOG_ERR, "%s:%d Failed to lock file [%s], errmgs(%s)", __FILE__, __LINE__,
                    path.c_str(), strerror(err));
    }
    errno = err;
    return false;
  }
  return true;
}

// Closes any non-negative fd even when unlocking reports an error, and the close itself releases
// the lock. The caller's variable keeps the old number, which must not be used again.
bool Utils::unlockJsonFile(const int& fd) {
  if (fd < 0) return false;
  bool ok = true;
  struct flock fl;
  memset(&fl, 0, sizeof(fl));
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  if (fcntl(fd, F_SETLKW, &fl) != 0) {
    if (errno == EAGAIN || errno == EACCES) {
      talvenor::Log(LOG_DEBUG, "%s:%d File is already locked by another process", __FILE__,
                    __LINE__);
    } else {
      talvenor::Log(LOG_ERR, "%s:%d Process(PID:%d) failed to unlock, errmgs(%s)", __FILE__,
                    __LINE__, static_cast<int>(getpid()), strerror(errno));
      ok = false;
    }
  }
  ::close(fd);
  return ok;
}

bool Utils::JsonToFile(const Json::Value& value, const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  // Owner and group are read before writing so that they can be restored afterwards if this
  // process runs as someone else. A new file gets mode 0600, an existing one 0644.
  bool existed = ::stat(path.c_str(), &st) == 0;
  if (!talvenor::JsonToFile(value, path, existed ? 0644 : 0600)) return false;
  if (existed && (st.st_uid != geteuid() || st.st_gid != getegid())) {
    // A failed chown is only logged: the content is already written, so the call still counts as a
    // success.
    if (::chown(path.c_str(), st.st_uid, st.st_gid) != 0) {
      talvenor::Log(LOG_DEBUG, "%s:%d Failed to chown, path(%s), owner(%u), group(%u), errno(%d)",
                    __FILE__, __LINE__, path.c_str(), st.st_uid, st.st_gid, errno);
    }
  }
  return true;
}

bool Utils::JsonFromFile(Json::Value& value, const std::string& path) {
  if (path.empty()) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    talvenor::Log(LOG_DEBUG, "%s:%d Failed to open ifstream (%s), errno(%s)", __FILE__, __LINE__,
                  path.c_str(), strerror(errno));
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  // Parsing goes into a local value, so a malformed file leaves the caller's value as it was.
  Json::Value v;
  if (!talvenor::JsonParse(ss.str(), &v)) {
    talvenor::Log(LOG_DEBUG,
                  "%s:%d Some errors occurs when parseing input stream, path(%s), errno(%d)",
                  __FILE__, __LINE__, path.c_str(), errno);
    return false;
  }
  value = std::move(v);
  return true;
}

// The digest must hold 16 bytes. The result is allocated with malloc, so the caller releases it
// with free; it is null when memory runs out.
char* Utils::MD5ToString(unsigned char* digest) {
  char* out = static_cast<char*>(malloc(33));
  if (out == nullptr) return nullptr;
  // Each call writes two digits and a terminator, and the next call overwrites that terminator.
  for (int i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", digest[i]);
  out[32] = '\0';
  return out;
}

// Items are joined as they are, so {"a", "b"} gives "a,b". A comma inside an item is not escaped
// and cannot be told from a separator.
std::string Utils::vectorToString(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",";
    out += items[i];
  }
  return out;
}

// Tries the btrfs tool first and falls back to direct deletion if the tool reports failure. Only
// when both fail is the result -1.
int Utils::BtrfsDeleteSubvol(const char* path) {
  if (path == nullptr) {
    talvenor::Log(LOG_ERR, "%s:%d Invalid argument: null subvolume path", __FILE__, __LINE__);
    errno = EINVAL;
    return -1;
  }
  // A relative path starting with '-' must not reach the tool as an option.
  std::string arg = path[0] == '-' ? std::string("./") + path : std::string(path);
  if (volume_ops::RunBtrfsTool({"subvolume", "delete", arg}) == 0) return 0;
  talvenor::Log(LOG_DEBUG, "%s:%d Failed to delete subvol [%s]", __FILE__, __LINE__, path);
  // The path goes in unchanged here, as no command line is parsed.
  if (volume_ops::DeleteSubvolDirect(path) == 0) return 0;
  talvenor::Log(LOG_ERR, "%s:%d Failed to delete subvol [%s] err:(%s)", __FILE__, __LINE__, path,
                strerror(errno));
  return -1;
}

// Returns 0 on success, 14 when dir is missing or not a directory, and 1 for other failures,
// including a file system that is not btrfs. It stops at the first subvolume that cannot be
// deleted; those already deleted stay deleted.
int Utils::BtrfsDeleteSubvols(const std::string& dir, bool removeDir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to delete btrfs subvols in dir(%s)", __FILE__, __LINE__,
                  dir.c_str());
    return 14;
  }
  int fs = volume_ops::IsBtrfsFileSystem(dir);
  if (fs < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Fail to get mount volume info of path [%s].", __FILE__, __LINE__,
                  dir.c_str());
    return 1;
  }
  if (fs != 1) return 1;
  std::vector<std::string> subvols;
  if (!volume_ops::ListSubvols(dir, &subvols)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to list btrfs subvol in %s", __FILE__, __LINE__,
                  dir.c_str());
    return 1;
  }
  for (const auto& p : subvols) {
    // Each entry is checked again right before deletion, and one that is not a subvolume at that
    // point is skipped.
    if (volume_ops::IsSubvol(p) == 1 && BtrfsDeleteSubvol(p.c_str()) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to delete subvolume %s", __FILE__, __LINE__, p.c_str());
      return 1;
    }
  }
  // remove deletes only an empty directory, so ordinary files left in dir make the call return 1.
  if (removeDir && ::remove(dir.c_str()) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to remove (%s), errno(%s)", __FILE__, __LINE__,
                  dir.c_str(), strerror(errno));
    return 1;
  }
  return 0;
}

// Splits a value below 2^63 into its upper 32 bits and its lower 31 bits, the latter shifted up by
// one with the lowest bit set, so lo is never 0. For 5, hi is 0 and lo is 11; for 2^31, both are
// 1. Bit 63 would be lost.
void Utils::covertU63ToU32(const unsigned long long& value, unsigned& hi, unsigned& lo) {
  hi = static_cast<unsigned>((value >> 31) & 0xFFFFFFFFull);
  lo = static_cast<unsigned>(((value & 0x7FFFFFFFull) << 1) | 1u);
}

// Reverses covertU63ToU32: the shift drops the marker bit, so hi 0 and lo 11 give 5 again.
void Utils::covertU32ToU63(const unsigned& hi, const unsigned& lo, unsigned long long& value) {
  value = (static_cast<unsigned long long>(hi) << 31) | (lo >> 1);
}

// A plain split with no marker bit: 4294967298, which is 2^32 + 2, gives hi 1 and lo 2. The halves
// are not interchangeable with those of the 63-bit form.
void Utils::covertU64ToU32(const unsigned long long& value, unsigned& hi, unsigned& lo) {
  hi = static_cast<unsigned>(value >> 32);
  lo = static_cast<unsigned>(value & 0xFFFFFFFFull);
}

void Utils::covertU32ToU64(const unsigned& hi, const unsigned& lo, unsigned long long& value) {
  // The cast comes before the shift because shifting a 32-bit value by 32 is undefined.
  value = (static_cast<unsigned long long>(hi) << 32) | lo;
}

bool Utils::getKeyValue(const std::string& file, const std::string& key, std::string& value) {
#ifdef TALVENOR_HAVE_NXLIB
  char buf[1024];
  if (NXLIBCFileGetKeyValue(file.c_str(), key.c_str(), buf, sizeof(buf), 0) < 0) return false;
  value = buf;
  return true;
#else
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    // Splitting at the first "=" lets the value contain more of them: a line like name = "a=b"
    // yields a=b, after one pair of enclosing quotes is removed. The first matching line wins.
    size_t eq = t.find('=');
    if (eq == std::string::npos || Trim(t.substr(0, eq)) != key) continue;
    std::string v = Trim(t.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    value = v;
    return true;
  }
  return false;
#endif
}

std::string Utils::transferConfigPath() { return talvenor::RootPath(kTransferConfig); }

bool Utils::getTransferConfig(const std::string& key, std::string& value) {
  return getKeyValue(transferConfigPath(), key, value);
}

// Joins build and fix number with a dot, so 100 and 3 give "100.3". If just the fix number is
// missing, the result is 1 but version already holds the build number.
int Utils::getNXOVer(std::string& version) {
  std::string file = talvenor::RootPath(kUtilsVersionFile);
  std::string build, fix;
  if (!getKeyValue(file, "buildnumber", build)) {
    talvenor::Log(LOG_ERR, "%s:%d get %s failed from %s", __FILE__, __LINE__, "buildnumber",
                  kUtilsVersionFile);
    return 1;
  }
  version = build;
  if (!getKeyValue(file, "smallfixnumber", fix)) {
    talvenor::Log(LOG_ERR, "%s:%d get %s failed from %s", __FILE__, __LINE__, "smallfixnumber",
                  kUtilsVersionFile);
    return 1;
  }
  version = build + "." + fix;
  return 0;
}

int Utils::getPackageVer(std::string& version) {
  std::string v;
  if (!getKeyValue(talvenor::RootPath(kPackageInfoFile), "version", v)) {
    talvenor::Log(LOG_ERR, "%s:%d get %s failed from %s", __FILE__, __LINE__, "version",
                  kPackageInfoFile);
    return 1;
  }
  version = v;
  return 0;
}

// Prepares the status record of a token for a new send, with status and pid reset. It stops at the
// first setter that fails, and values set before that are not rolled back.
bool Utils::initSendStatus(const std::string& token) {
  if (token.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Empty token(%s)", __FILE__, __LINE__, token.c_str());
    return false;
  }
  SyncStatus status;
  if (!SyncStatus::initSyncStatus(status, token)) return false;
  if (!status.setStatus(0, 0)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to setStatus for token(%s)", __FILE__, __LINE__,
                  token.c_str());
    return false;
  }
  if (!status.setPid(-1)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to set pid for token(%s)", __FILE__, __LINE__,
                  token.c_str());
    return false;
  }
  // Sizes are zeroed only when no total is recorded; a non-zero total is kept together with its
  // synced size.
  if (status.getTotalSize() == 0) {
    if (!status.setSyncedSize(0)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to setSynced and setSyncedSize for token(%s)", __FILE__,
                    __LINE__, token.c_str());
      return false;
    }
    if (!status.setTotalSize(0ULL)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to setSynced and setTotalSize for token(%s)", __FILE__,
                    __LINE__, token.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace UlvoBtrfsReplicaCore
