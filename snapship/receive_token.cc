/*
 * Keeps receive tokens in one JSON map file shared between processes; an entry holds an issue
 * time, a lock flag, the receive path, its volume and later a backup path. genRecvToken issues or
 * reuses a token, checkAndLockToken claims it, and setRecvBkupPath records what makes it
 * resumable. Entries are read and changed through a MapAccess, which holds a file lock from Open
 * until it is destroyed. JudgeEntry, BusyInMap and ResumableInMap work on an already open map, so
 * one lock can span a whole decision.
 */
#include "snapship/receive_token.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "snapship/utils.h"
#include "snapship/volume_ops.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"

#ifdef TALVENOR_HAVE_BTRFSVOL
#include "btrfsvol/btrfsvol.h"
#endif

namespace UlvoBtrfsReplicaCore {
namespace {

constexpr const char* kMapPath = "/usr/ulvo/etc/ulvobtrfsreplica/btrfs_snap_replica_recv_token";
constexpr const char* kMapDir = "/usr/ulvo/etc/ulvobtrfsreplica";
constexpr const char* kLockPath =
    "/run/lock/ulvobtrfsreplicacore/btrfs_snap_replica_recv_token.lock";
constexpr const char* kLockDir = "/run/lock/ulvobtrfsreplicacore";
constexpr const char* kReceivingDir = "@sharesnap_receiving";
constexpr int kWriteAttempts = 3;

// A token shown in log lines: its first 8 characters only, since a token
// admits a transfer.
std::string Shown(const std::string& token) {
  return token.size() > 8 ? token.substr(0, 8) + "..." : token;
}

// An empty token drops its bracket from the line. fmt must be a string literal because it is
// joined to the prefix, and ##__VA_ARGS__ removes the comma when there are no arguments.
#define TOKEN_LOG(prio, op, token, fmt, ...)                                                 \
  do {                                                                                       \
    if ((token).empty()) {                                                                   \
      talvenor::Log(prio, "%s:%d (%s)[%d]: " fmt, __FILE__, __LINE__, op, (int)getpid(),     \
                    ##__VA_ARGS__);                                                          \
    } else {                                                                                 \
      talvenor::Log(prio, "%s:%d (%s)[%d][%s]: " fmt, __FILE__, __LINE__, op, (int)getpid(), \
                    Shown(token).c_str(), ##__VA_ARGS__);                                    \
    }                                                                                        \
  } while (0)

// Creates `dir` (mode 0777 less umask) when missing; a folder made by
// another process meanwhile counts as success.
bool EnsureDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
  }
  talvenor::Log(LOG_ERR, "%s:%d Faild to mkdir %s, err:(%s).", __FILE__, __LINE__, dir.c_str(),
                strerror(errno));
  return false;
}

// Creates every missing folder of an absolute path.
bool EnsureDirs(const std::string& dir) {
  // Starts at 1 to pass over the root slash: /run/lock gives /run, then /run/lock. Parents come
  // first because mkdir creates one level only.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      std::string part = dir.substr(0, pos);
      struct stat st;
      if (::stat(part.c_str(), &st) == 0) continue;
      if (!EnsureDir(part)) return false;
    }
  }
  return true;
}

// Missing, non-string and non-object all read as an empty string, so callers treat a damaged
// member as unset.
std::string StrMember(const Json::Value& entry, const char* key) {
  if (!entry.isObject() || !entry.isMember(key) || !entry[key].isString()) return "";
  return entry[key].asString();
}

bool IsLocked(const Json::Value& entry) { return StrMember(entry, "lock") == "yes"; }

// Issue time, read back as an unsigned 32-bit number; 0 when missing.
uint32_t IssueTime(const Json::Value& entry) {
  if (!entry.isObject() || !entry.isMember("time")) return 0;
  const Json::Value& t = entry["time"];
  if (t.isInt64()) return static_cast<uint32_t>(t.asInt64());
  if (t.isUInt64()) return static_cast<uint32_t>(t.asUInt64());
  if (t.isDouble()) return static_cast<uint32_t>(static_cast<int64_t>(t.asDouble()));
  // With 0 the token counts as issued in 1970, so it is expired for any timeout shorter than the
  // time since then.
  return 0;
}

bool Now(time_t* now) {
  *now = ::time(nullptr);
  return *now != static_cast<time_t>(-1);
}

// One access to the map: lock, read, change a copy, write back, unlock.
class MapAccess {
 public:
  MapAccess(const char* op, const std::string& token) : op_(op), token_(token) {}
  // Ending the scope is what releases the lock, so a decision that depends on the map must be
  // carried out while the object lives.
  ~MapAccess() {
    if (lock_fd_ >= 0 && !Utils::unlockJsonFile(lock_fd_)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to unlock the file [%s]", __FILE__, __LINE__,
                    RecvToken::lockPath().c_str());
    }
  }
  MapAccess(const MapAccess&) = delete;
  MapAccess& operator=(const MapAccess&) = delete;

  // Steps: lock folder, lock, map folder, read (an unreadable map is empty).
  bool Open(bool exclusive) {
    if (!EnsureDirs(talvenor::RootPath(kLockDir))) return false;
    int fd = -1;
    bool locked = Utils::lockJsonFile(RecvToken::lockPath(), exclusive, fd);
    // Stored before the result is checked, so the destructor also handles a descriptor returned by
    // a failed lock.
    lock_fd_ = fd;
    if (!locked) return false;
    if (!EnsureDirs(talvenor::RootPath(kMapDir))) return false;
    Json::Value m;
    if (!Utils::JsonFromFile(m, RecvToken::mapPath()) || !m.isObject()) {
      if (::access(RecvToken::mapPath().c_str(), F_OK) == 0 || !m.isNull()) {
        TOKEN_LOG(LOG_ERR, op_, std::string(), "Failed to get attr from from the map file");
      }
      m = Json::Value(Json::objectValue);
    }
    map_ = std::move(m);
    return true;
  }

  // Changes stay in memory until Write. operator[] on this reference adds a null member for an
  // unknown key, so test with isMember first.
  Json::Value& map() { return map_; }

  // Writes the map; `attempts` tries, re-creating the map folder.
  bool Write(int attempts = 1) {
    // Call only after Open(true): the whole map is written back, and under a shared lock two
    // writers could overwrite each other's changes.
    for (int i = 0; i < attempts; ++i) {
      if (EnsureDirs(talvenor::RootPath(kMapDir)) && Utils::JsonToFile(map_, RecvToken::mapPath()))
        return true;
      TOKEN_LOG(LOG_ERR, op_, std::string(), "Failed to write json file (%s)",
                RecvToken::mapPath().c_str());
    }
    return false;
  }

 private:
  const char* op_;
  std::string token_;
  int lock_fd_ = -1;
  Json::Value map_;
};

// The token check on an entry already read: 0, 1, 32, 40, 41.
int JudgeEntry(const char* op, const std::string& token, const Json::Value& map) {
  // The tests run in a fixed order: unknown, locked, resumable, expired. A locked token is refused
  // whatever its age.
  if (!map.isMember(token) || !map[token].isObject() || map[token].empty()) {
    TOKEN_LOG(LOG_ERR, op, token, "token attr of (%s) is empty", Shown(token).c_str());
    return RecvToken::kNoSuchToken;
  }
  const Json::Value& entry = map[token];
  if (IsLocked(entry)) {
    TOKEN_LOG(LOG_ERR, op, token, "token: (%s) is locked", Shown(token).c_str());
    return RecvToken::kTokenInUse;
  }
  // A recorded backup path exempts the token from the timeout, so an interrupted transfer can
  // resume later. Only the text is tested here; ResumableInMap and cleanToken look at the
  // subvolume.
  if (!StrMember(entry, "recv_backup_path").empty()) return RecvToken::kTokenOk;
  time_t now;
  if (!Now(&now)) {
    TOKEN_LOG(LOG_ERR, op, token, "token: failed to get the current time err:(%s)",
              strerror(errno));
    return RecvToken::kTokenFailure;
  }
  uint32_t issued = IssueTime(entry);
  double age = difftime(now, static_cast<time_t>(issued));
  // With a timeout of 600, a token issued at 1000 passes at 1600 and expires at 1601. A clock set
  // back gives a negative age, which passes.
  if (age > static_cast<double>(RecvToken::getRecvTokenTimeout())) {
    TOKEN_LOG(LOG_ERR, op, token, "token: %s exceeds timeout. recvTime: %lu, curTime: %lu",
              Shown(token).c_str(), static_cast<unsigned long>(issued),
              static_cast<unsigned long>(now));
    return RecvToken::kTokenExpired;
  }
  return RecvToken::kTokenOk;
}

// isRecvPathBusy on a map already read; removes stale entries from it and
// sets *changed.
bool BusyInMap(Json::Value& map, const std::string& recvPath, bool* changed) {
  bool busy = false;
  unsigned timeout = RecvToken::getRecvTokenTimeout();
  // getMemberNames returns a separate list, so members can be removed during the loop; entry
  // refers into the map and is not used after its removal.
  for (const std::string& name : map.getMemberNames()) {
    const Json::Value& entry = map[name];
    if (!entry.isObject() || !entry.isMember("recv_path")) {
      map.removeMember(name);
      *changed = true;
      continue;
    }
    if (StrMember(entry, "recv_path") != recvPath) continue;
    // A locked entry makes the path busy; an unlocked one with a backup path leaves it free for
    // resuming.
    if (IsLocked(entry)) {
      busy = true;
      break;
    }
    if (!StrMember(entry, "recv_backup_path").empty()) break;
    time_t now;
    if (!Now(&now)) continue;
    // Here the limit itself counts as expired: issued at 1000 with a timeout of 600, the entry
    // goes at 1600, which frees the path.
    if (difftime(now, static_cast<time_t>(IssueTime(entry))) >= static_cast<double>(timeout)) {
      map.removeMember(name);
      *changed = true;
      break;
    }
    // An unlocked token that has not expired still reserves its path.
    busy = true;
    break;
  }
  return busy;
}

// findResumableToken on a map already read.
int ResumableInMap(Json::Value& map, const std::string& recvPath, std::string& token,
                   bool* changed) {
  // Returns 1 with token set, or 0. Entries for the path without a usable backup are removed
  // whatever their lock or age, so genRecvToken must run BusyInMap first.
  for (const std::string& name : map.getMemberNames()) {
    const Json::Value& entry = map[name];
    if (!entry.isObject() || !entry.isMember("recv_path")) {
      map.removeMember(name);
      *changed = true;
      continue;
    }
    if (StrMember(entry, "recv_path") != recvPath) continue;
    std::string backup = StrMember(entry, "recv_backup_path");
    if (!backup.empty() && volume_ops::IsSubvol(backup) == 1) {
      token = name;
      return 1;
    }
    map.removeMember(name);
    *changed = true;
  }
  return 0;
}

// Mount path of the volume holding `path`.
bool VolumePathOf(const std::string& path, std::string* vol) {
#ifdef TALVENOR_HAVE_BTRFSVOL
  char buf[kULVOVolumePathMax];
  if (VolumePathParseEx(path.c_str(), buf, sizeof(buf)) < 0) return false;
  *vol = buf;
  return true;
#else
  (void)path;
  (void)vol;
  errno = ENOSYS;
  return false;
#endif
}

}  // namespace

std::string RecvToken::mapPath() { return talvenor::RootPath(kMapPath); }
std::string RecvToken::lockPath() { return talvenor::RootPath(kLockPath); }
const char* RecvToken::receivingDirName() { return kReceivingDir; }

// Accepts the 8-4-4-4-12 hex form in either case. Because only hex digits and hyphens pass, a
// token can serve as one folder name without bringing a slash or dots into the path.
bool RecvToken::isTokenSyntaxValid(const std::string& token) {
  if (token.size() != 36) return false;
  for (size_t i = 0; i < token.size(); ++i) {
    char c = token[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

unsigned RecvToken::getRecvTokenTimeout() {
  std::string value;
  if (!Utils::getTransferConfig("receive_token_timeout", value) || value.empty())
    return kDefaultTimeout;
  const char* p = value.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '+') ++p;
  // strtoul would accept a minus sign and wrap the number round, so a digit is required here. Text
  // after the digits is ignored: 600s gives 600.
  if (*p < '0' || *p > '9') return kDefaultTimeout;
  errno = 0;
  unsigned long v = strtoul(p, nullptr, 10);
  if (errno == ERANGE) return kDefaultTimeout;
  return static_cast<unsigned>(v);
}

// False means only that the map could not be opened. A malformed or unknown token returns true
// with attr untouched, so pass in an empty attr and look at its members.
bool RecvToken::getRecvTokenAttr(const std::string& token, Json::Value& attr) {
  MapAccess access("getRecvTokenAttr", token);
  if (!access.Open(false)) return false;
  if (!isTokenSyntaxValid(token)) return true;
  if (access.map().isMember(token)) attr = access.map()[token];
  return true;
}

bool RecvToken::setRecvTokenAttr(const std::string& token, const std::string& key,
                                 const std::string& value) {
  if (!isTokenSyntaxValid(token)) return false;
  MapAccess access("setRecvTokenAttr", token);
  if (!access.Open(true)) return false;
  // An unknown token gets a new entry here, and an entry that is not an object is replaced by an
  // empty one; other members of a proper entry are kept.
  Json::Value& entry = access.map()[token];
  if (!entry.isObject()) entry = Json::Value(Json::objectValue);
  entry[key] = value;
  return access.Write();
}

bool RecvToken::setRecvTokenAttr(const std::string& token, const Json::Value& entry) {
  if (!isTokenSyntaxValid(token)) return false;
  MapAccess access("setRecvTokenAttr", token);
  if (!access.Open(true)) return false;
  access.map()[token] = entry;
  return access.Write();
}

bool RecvToken::removeRecvTokenAttr(const std::string& token) {
  MapAccess access("removeRecvTokenAttr", token);
  if (!access.Open(true)) return false;
  if (!isTokenSyntaxValid(token) || !access.map().isMember(token)) return true;
  access.map().removeMember(token);
  return access.Write();
}

bool RecvToken::setTokenLocked(const std::string& token, bool locked) {
  TOKEN_LOG(LOG_DEBUG, "setTokenLocked", token, "set lock of token(%s) as [%d]",
            Shown(token).c_str(), locked ? 1 : 0);
  return setRecvTokenAttr(token, "lock", locked ? "yes" : "no");
}

namespace {

// missing_prio lets the caller choose how loudly an absent member is logged. out is written only
// on success.
bool GetMember(const char* op, const std::string& token, const char* key, int missing_prio,
               std::string& out) {
  Json::Value attr;
  if (!RecvToken::getRecvTokenAttr(token, attr)) {
    TOKEN_LOG(LOG_ERR, op, token, " Failed to getRecvTokenAttr.");
    return false;
  }
  if (!attr.isObject() || !attr.isMember(key) || !attr[key].isString()) {
    TOKEN_LOG(missing_prio, op, token, " tokenAttr has no member %s", key);
    return false;
  }
  out = attr[key].asString();
  return true;
}

}  // namespace

bool RecvToken::getRecvPath(const std::string& token, std::string& path) {
  return GetMember("getRecvPath", token, "recv_path", LOG_ERR, path);
}

bool RecvToken::getRecvVolPath(const std::string& token, std::string& volPath) {
  return GetMember("getRecvVolPath", token, "recv_vol_path", LOG_ERR, volPath);
}

bool RecvToken::getRecvBkupPath(const std::string& token, std::string& path) {
  return GetMember("getRecvBkupPath", token, "recv_backup_path", LOG_DEBUG, path);
}

// After this the token no longer times out, and BusyInMap stops holding its path once it is
// unlocked.
bool RecvToken::setRecvBkupPath(const std::string& token, const std::string& path) {
  if (!setRecvTokenAttr(token, "recv_backup_path", path)) {
    TOKEN_LOG(LOG_ERR, "setRecvBkupPath", token, " Failed to setRecvTokenAttr.");
    return false;
  }
  return true;
}

int RecvToken::isValidToken(const std::string& token) {
  if (!isTokenSyntaxValid(token)) {
    TOKEN_LOG(LOG_ERR, "isValidToken", std::string(), "malformed token refused");
    return kNoSuchToken;
  }
  MapAccess access("isValidToken", token);
  // A shared lock is enough for reading, but the answer can be outdated as soon as it returns; use
  // checkAndLockToken to claim a token.
  if (!access.Open(false)) {
    TOKEN_LOG(LOG_ERR, "isValidToken", token, "Failed to getRecvTokenAttr, err: %s",
              strerror(errno));
    return kNoSuchToken;
  }
  return JudgeEntry("isValidToken", token, access.map());
}

int RecvToken::checkAndLockToken(const std::string& token) {
  if (!isTokenSyntaxValid(token)) {
    TOKEN_LOG(LOG_ERR, "checkAndLockToken", std::string(), "malformed token refused");
    return kNoSuchToken;
  }
  MapAccess access("checkAndLockToken", token);
  // The exclusive lock covers both the check and the write, so of two processes asking for one
  // token the second finds it locked.
  if (!access.Open(true)) {
    TOKEN_LOG(LOG_ERR, "checkAndLockToken", token, "Failed to getRecvTokenAttr, err: %s",
              strerror(errno));
    return kNoSuchToken;
  }
  int rc = JudgeEntry("checkAndLockToken", token, access.map());
  if (rc != kTokenOk) return rc;
  access.map()[token]["lock"] = "yes";
  return access.Write() ? kTokenOk : kTokenFailure;
}

bool RecvToken::isRecvPathBusy(const std::string& recvPath) {
  TOKEN_LOG(LOG_DEBUG, "isRecvPathBusy", std::string(), "isRecvPathBusy, recvPath:(%s)",
            recvPath.c_str());
  MapAccess access("isRecvPathBusy", std::string());
  // Exclusive although the call looks like a query, because BusyInMap may drop stale entries.
  if (!access.Open(true)) return false;
  bool changed = false;
  bool busy = BusyInMap(access.map(), recvPath, &changed);
  if (changed) access.Write();
  TOKEN_LOG(LOG_DEBUG, "isRecvPathBusy", std::string(), "isRecvPathBusy, return:%d", busy ? 1 : 0);
  return busy;
}

int RecvToken::findResumableToken(const std::string& recvPath, std::string& token) {
  MapAccess access("findResumableToken", std::string());
  if (!access.Open(true)) return -1;
  bool changed = false;
  int rc = ResumableInMap(access.map(), recvPath, token, &changed);
  // The removals must reach the file before the result counts; on a failed write the call returns
  // -1 even if token is already set.
  if (changed && !access.Write(kWriteAttempts)) return -1;
  return rc;
}

// Returns 0 with a token, -2 when the path is busy and -1 on other failures; token is changed only
// on success.
int RecvToken::genRecvToken(const std::string& recvPath, std::string& token) {
  const char* op = "genRecvToken";
  if (recvPath.empty()) return -1;
  struct stat st;
  if (::stat(recvPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    TOKEN_LOG(LOG_ERR, op, std::string(), "Invalid path (%s).", recvPath.c_str());
    return -1;
  }
  std::string volume;
  if (!VolumePathOf(recvPath, &volume)) {
    TOKEN_LOG(LOG_ERR, op, std::string(), "Failed to parse volume path (%s)", strerror(errno));
    return -1;
  }
  MapAccess access(op, std::string());
  // One exclusive lock spans the busy check, the search and the insertion; with separate locks two
  // callers could each get a token for the same path.
  if (!access.Open(true)) return -1;
  bool changed = false;
  if (BusyInMap(access.map(), recvPath, &changed)) {
    if (changed) access.Write();
    return -2;
  }
  std::string found;
  if (ResumableInMap(access.map(), recvPath, found, &changed) == 1) {
    if (changed && !access.Write(kWriteAttempts)) return -1;
    TOKEN_LOG(LOG_DEBUG, op, found, "UUID (%s) for the path (%s) is founded.", Shown(found).c_str(),
              recvPath.c_str());
    token = found;
    return 0;
  }
  talvenor::Log(LOG_DEBUG, "%s:%d No token is found for path (%s)", __FILE__, __LINE__,
                recvPath.c_str());
  std::string fresh;
  if (!Utils::genToken(fresh)) {
    TOKEN_LOG(LOG_ERR, op, std::string(), "Failed to gen uuid err: (%s).", strerror(errno));
    return -1;
  }
  time_t now;
  if (!Now(&now)) return -1;
  Json::Value entry(Json::objectValue);
  entry["time"] = static_cast<Json::Int64>(now);
  entry["lock"] = "no";
  entry["recv_path"] = recvPath;
  // Stored now so that getOrCreateReceiveTmpDir can later find the volume from the token alone.
  entry["recv_vol_path"] = volume;
  access.map()[fresh] = entry;
  // This write also saves the removals made by BusyInMap and ResumableInMap, so changed need not
  // be looked at.
  if (!access.Write()) {
    TOKEN_LOG(LOG_ERR, op, fresh, "Failed to set token attr err: (%s).", strerror(errno));
    return -1;
  }
  token = fresh;
  return 0;
}

int RecvToken::cleanToken(const std::string& token) {
  if (!isTokenSyntaxValid(token)) return kNoSuchToken;
  MapAccess access("cleanToken", token);
  if (!access.Open(true)) return kTokenFailure;
  Json::Value& map = access.map();
  if (!map.isMember(token)) return kNoSuchToken;
  std::string backup = StrMember(map[token], "recv_backup_path");
  // A locked token or one whose backup is still a subvolume is refused; an unused token goes even
  // before its timeout.
  if (IsLocked(map[token]) || (!backup.empty() && volume_ops::IsSubvol(backup) == 1))
    return kTokenInUse;
  map.removeMember(token);
  return access.Write(kWriteAttempts) ? kTokenOk : kTokenFailure;
}

bool RecvToken::cleanAllLock() {
  MapAccess access("cleanAllLock", std::string());
  if (!access.Open(true)) return false;
  bool changed = false;
  // Locks are cleared whoever holds them, so a token of a running transfer could be claimed again
  // by checkAndLockToken.
  for (const std::string& name : access.map().getMemberNames()) {
    Json::Value& entry = access.map()[name];
    if (IsLocked(entry)) {
      entry["lock"] = "no";
      changed = true;
    }
  }
  return !changed || access.Write();
}

void RecvToken::purgeAllToken() {
  std::string path = mapPath();
  if (::access(path.c_str(), F_OK) == 0 && ::unlink(path.c_str()) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to remove output file [%s] (%s)", __FILE__, __LINE__,
                  path.c_str(), strerror(errno));
  }
}

bool RecvToken::getOrCreateReceiveTmpDir(const std::string& token, std::string& dir) {
  const char* op = "getOrCreateReceiveTmpDir";
  std::string vol;
  if (!isTokenSyntaxValid(token) || !getRecvVolPath(token, vol)) {
    TOKEN_LOG(LOG_ERR, op, token, "Faild to get recv vol path");
    return false;
  }
  std::string parent = vol + "/" + kReceivingDir;
  dir = parent + "/" + token;
  // Parent before child, since mkdir makes one level. EEXIST is accepted so that a later call for
  // the same token gets the same folder.
  for (const std::string& d : {parent, dir}) {
    if (::mkdir(d.c_str(), 0777) != 0 && errno != EEXIST) {
      TOKEN_LOG(LOG_ERR, op, token, "Faild to mkdir %s, err:(%s).", d.c_str(), strerror(errno));
      return false;
    }
  }
  return true;
}

bool RecvToken::removeReceiveTmpDir(const std::string& volPath, const std::string& token) {
  const char* op = "removeReceiveTmpDir";
  // The token becomes part of a path whose content is deleted, so its form is checked before the
  // path is built.
  if (!isTokenSyntaxValid(token)) {
    TOKEN_LOG(LOG_ERR, op, std::string(), "malformed token refused");
    return false;
  }
  std::string dir = volPath + "/" + kReceivingDir + "/" + token;
  struct stat st;
  // lstat does not follow a symbolic link, so a link in this place is left alone; a missing folder
  // already counts as removed.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    TOKEN_LOG(LOG_ERR, op, token, "Failed to enum directory in %s (%s)", dir.c_str(),
              strerror(errno));
    return false;
  }
  // Names are collected first so that entries are not deleted while readdir is still walking the
  // folder.
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    if (path.size() > 4095) continue;
    if (volume_ops::IsSubvol(path) == 1 && Utils::BtrfsDeleteSubvol(path.c_str()) != 0) {
      TOKEN_LOG(LOG_ERR, op, token, "Failed to delete subvolume %s", path.c_str());
    }
  }
  ::rmdir(dir.c_str());
  // rmdir removes only an empty folder, so whatever was left above keeps it in place while the
  // call still returns true.
  return true;
}

bool RecvToken::removeReceiveTmpDir(const std::string& token) {
  const char* op = "removeReceiveTmpDir";
  std::string vol;
  // The volume comes from the token's entry, so this must run before the entry is removed;
  // afterwards only the form with volPath works.
  if (!isTokenSyntaxValid(token) || !getRecvVolPath(token, vol)) {
    TOKEN_LOG(LOG_ERR, op, token, "Faild to get recv vol path");
    return false;
  }
  if (!removeReceiveTmpDir(vol, token)) {
    TOKEN_LOG(LOG_ERR, op, token, "Failed to remove recv. tmp dir");
    return false;
  }
  return true;
}

}  // namespace UlvoBtrfsReplicaCore
