/*
 * Keeps a few string fields of one replica in a small JSON file that several processes may read
 * and change. The constructor checks the id, derives the info and lock paths from it and creates
 * the folders; with a refused id the paths stay empty and the other methods return early. Reads
 * and writes then follow one path: take the record lock on the lock file, load the whole object,
 * use or change one key, unlock. The lock sits on a separate file, so replacing the info file does
 * not disturb it.
 */
#include "replica/replica_plan_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "snapship/receive_token.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoBtrfsReplica {

namespace {

// Creates one folder (0755) when missing; an existing one is fine.
void MakeDir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    talvenor::Log(LOG_ERR, "%s:%d Faild to mkdir %s, err:(%s).", __FILE__, __LINE__, path.c_str(),
                  strerror(errno));
  }
}

// Opens the lock file without following a link and takes a record lock,
// waiting for other holders. -1 on failure.
int LockFile(const std::string& path, bool exclusive) {
  // A write lock needs a descriptor open for writing and a read lock one open for reading, so the
  // open mode follows the lock type. O_CREAT lets a first reader lock before any writer has run.
  int fd = open(path.c_str(), (exclusive ? O_WRONLY : O_RDONLY) | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                0644);
  if (fd < 0) return -1;
  struct flock fl {};
  fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  // F_SETLKW blocks until the lock is free, but a signal can break the wait with EINTR; that is no
  // failure, so the wait starts again.
  while (fcntl(fd, F_SETLKW, &fl) != 0) {
    if (errno != EINTR) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

void UnlockFile(int fd, const std::string& path) {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  if (fcntl(fd, F_SETLK, &fl) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to unlock file (%s)", __FILE__, __LINE__, path.c_str());
  }
  // Closing a descriptor of the file also drops this process's record locks on it, so the lock
  // ends here even when the explicit unlock failed.
  close(fd);
}

// Reads the info file: true with an object (empty when the file is absent),
// false when it is not a plain file or not a JSON object.
bool ReadInfo(const std::string& path, Json::Value* out) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    *out = Json::Value(Json::objectValue);
    return errno == ENOENT;
  }
  // lstat describes a link itself and not its target, so a link fails this test.
  if (!S_ISREG(st.st_mode)) return false;
  return talvenor::JsonFromFile(path, out) && out->isObject();
}

}  // namespace

std::string ReplicaPlanInfo::InfoDir() {
  return talvenor::RootPath("/var/packages/Talvenor/etc/ulvobtrfsreplica_plan_info");
}

std::string ReplicaPlanInfo::LockDir() {
  return talvenor::RootPath("/run/lock/ulvobtrfsreplica/plan_info");
}

ReplicaPlanInfo::ReplicaPlanInfo(const std::string& id) {
  if (!UlvoBtrfsReplicaCore::RecvToken::isTokenSyntaxValid(id)) return;
  id_ = id;
  info_path_ = InfoDir() + "/" + id;
  lock_path_ = LockDir() + "/" + id + ".lock";
  // mkdir makes one level at a time, so each parent has to come before its child.
  MakeDir(talvenor::RootPath("/var/packages"));
  MakeDir(talvenor::RootPath("/var/packages/Talvenor"));
  MakeDir(talvenor::RootPath("/var/packages/Talvenor/etc"));
  MakeDir(InfoDir());
  MakeDir(talvenor::RootPath("/run"));
  MakeDir(talvenor::RootPath("/run/lock"));
  MakeDir(talvenor::RootPath("/run/lock/ulvobtrfsreplica"));
  MakeDir(LockDir());
}

bool ReplicaPlanInfo::Exists() const {
  struct stat st;
  return IsValid() && lstat(info_path_.c_str(), &st) == 0;
}

bool ReplicaPlanInfo::SetKeyValue(const std::string& key, const std::string& value) {
  if (!IsValid()) return false;
  int fd = LockFile(lock_path_, true);
  if (fd < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to lock file (%s)", __FILE__, __LINE__, lock_path_.c_str());
    return false;
  }
  bool ok = false;
  Json::Value info;
  // An unreadable or malformed file stops the update, so it is not overwritten with an object that
  // holds just the new key.
  if (!ReadInfo(info_path_, &info)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to read file (%s)", __FILE__, __LINE__, info_path_.c_str());
  } else {
    // The read and the write share one exclusive lock. Without it, two processes setting different
    // keys could each write back an old copy and lose the other's change.
    info[key] = value;
    ok = talvenor::JsonToFile(info, info_path_, 0644);
    if (!ok)
      talvenor::Log(LOG_ERR, "%s:%d Failed to write file (%s)", __FILE__, __LINE__,
                    info_path_.c_str());
  }
  UnlockFile(fd, lock_path_);
  return ok;
}

std::string ReplicaPlanInfo::GetKeyValue(const std::string& key) const {
  if (!IsValid()) return "";
  int fd = LockFile(lock_path_, false);
  if (fd < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to lock file (%s)", __FILE__, __LINE__, lock_path_.c_str());
    return "";
  }
  std::string out;
  Json::Value info;
  if (!ReadInfo(info_path_, &info)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to read file (%s)", __FILE__, __LINE__, info_path_.c_str());
  } else if (info.isMember(key) && info[key].isString()) {
    out = info[key].asString();
  }
  UnlockFile(fd, lock_path_);
  return out;
}

bool ReplicaPlanInfo::UnlinkFile() {
  if (!IsValid()) return false;
  if (unlink(info_path_.c_str()) != 0 && errno != ENOENT) {
    talvenor::Log(LOG_WARNING, "%s:%d Failed to unlink file (%s), err(%s)", __FILE__, __LINE__,
                  info_path_.c_str(), strerror(errno));
  }
  if (unlink(lock_path_.c_str()) != 0 && errno != ENOENT) {
    talvenor::Log(LOG_WARNING, "%s:%d Failed to unlink file (%s), err(%s)", __FILE__, __LINE__,
                  lock_path_.c_str(), strerror(errno));
    return false;
  }
  return true;
}

}  // namespace UlvoBtrfsReplica
