#include "talvenor/privileges.h"
#include "sitelink/node.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "drcore/file_lock.h"
#include "drcore/util.h"
#include "sitelink/dr_log.h"
#include "sitelink/dr_node.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"

namespace UlvoDRNode {

namespace {

constexpr const char* kSrc = "dr_node";
constexpr const char* kLockName = "drnode.info.lock";
constexpr size_t kMaxIdLen = 127;  // what a 128-byte value buffer holds
constexpr int kLockShared = 5;     // LOCK_SH | LOCK_NB
constexpr int kLockExclusive = 6;  // LOCK_EX | LOCK_NB
constexpr int kLockWait = 5;

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Outcome of reading node.info.
enum class InfoRead { kMissing, kNoId, kFound, kUnreadable };

InfoRead ReadInfo(const std::string& path, std::string* id) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errno == ENOENT ? InfoRead::kMissing : InfoRead::kUnreadable;
  std::string line;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    auto eq = t.find('=');
    if (eq == std::string::npos || Trim(t.substr(0, eq)) != "node_id") continue;
    std::string v = Trim(t.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.size() > kMaxIdLen) v.resize(kMaxIdLen);
    *id = v;
    return InfoRead::kFound;
  }
  if (in.bad()) return InfoRead::kUnreadable;
  return InfoRead::kNoId;
}

// Read phase: the stored id, "" when there is none. `lock_failed` is set when
// node.info exists but could not be read under the shared lock.
std::string ReadNodeIdFromConf(bool* lock_failed) {
  *lock_failed = false;
  const std::string path = NodeInfoPath();
  if (!Exists(path)) return "";
  UlvoDRCore::FileLock lock(kLockName);
  if (!lock.lock(kLockShared, kLockWait)) {
    DRNODE_ERR(kSrc, "Failed to lock [%s]", lock.getPath().c_str());
    *lock_failed = true;
    return "";
  }
  std::string id;
  InfoRead r = ReadInfo(path, &id);
  lock.unlock();
  if (r != InfoRead::kFound) {
    DRNODE_ERR(kSrc, "Failed to get nodeId");
    return "";
  }
  if (id.empty()) DRNODE_WARN(kSrc, "Invalid nodeId [%s]", id.c_str());
  return id;
}

// Create phase: makes and stores a new id unless another process stored one
// first; "" on failure. An existing id is never replaced.
std::string CreateNodeId() {
  std::string uuid;
  for (int i = 0; i < 7 && uuid.empty(); ++i) uuid = UlvoDRCore::GenerateUUID();
  if (uuid.empty()) {
    DRNODE_ERR(kSrc, "Failed to create nodeId");
    return "";
  }
  const std::string dir = NodeDirPath();
  if (!UlvoDRCore::File::CreateDir(dir, 0755)) {
    DRNODE_ERR(kSrc, "Failed to create dir [%s]", dir.c_str());
    return "";
  }
  UlvoDRCore::FileLock lock(kLockName);
  if (!lock.lock(kLockExclusive, kLockWait)) {
    DRNODE_ERR(kSrc, "Failed to lock [%s]", lock.getPath().c_str());
    return "";
  }
  // Another process may have stored its id since the read phase.
  std::string stored;
  InfoRead r = ReadInfo(NodeInfoPath(), &stored);
  if (r == InfoRead::kFound && !stored.empty()) return stored;
  if (r == InfoRead::kUnreadable) {
    DRNODE_ERR(kSrc, "Failed to get nodeId");
    return "";
  }
  if (!WriteNodeInfoFile(NodeInfoPath(), uuid)) {
    DRNODE_ERR(kSrc, "Failed to set node_id");
    return "";
  }
  return uuid;
}

}  // namespace

std::string NodeDirPath() { return talvenor::RootPath("/usr/ulvo/etc/ulvodr"); }
std::string NodeInfoPath() { return talvenor::RootPath("/usr/ulvo/etc/ulvodr/node.info"); }
std::string NodeDbPath() { return talvenor::RootPath("/usr/ulvo/etc/ulvodr/node.db"); }

bool ReadNodeInfoFile(const std::string& path, std::string* id) {
  std::string v;
  if (ReadInfo(path, &v) != InfoRead::kFound) return false;
  *id = v;
  return true;
}

bool WriteNodeInfoFile(const std::string& path, const std::string& id) {
  if (id.size() > kMaxIdLen || id.find_first_of("\"\r\n") != std::string::npos) return false;
  return talvenor::WriteFileAtomic(path, "node_id=\"" + id + "\"\n", 0644);
}

std::string DRNode::getLocalNodeId() {
  talvenor::ScopedRootIds root_ids;  // node files and caches are root's
  bool lock_failed = false;
  std::string id = ReadNodeIdFromConf(&lock_failed);
  if (!id.empty()) return id;
  // node.info exists but stayed locked: making an id now could replace it.
  if (lock_failed) return "";
  id = CreateNodeId();
  if (id.empty()) DRNODE_ERR(kSrc, "Failed to create nodeId");
  return id;
}

bool DRNode::resetLocalNodeId() {
  talvenor::ScopedRootIds root_ids;  // node files and caches are root's
  const std::string path = NodeInfoPath();
  if (!Exists(path)) return true;
  UlvoDRCore::FileLock lock(kLockName);
  bool ok = lock.lock(kLockExclusive, kLockWait);
  if (ok) {
    ::unlink(path.c_str());
  } else {
    DRNODE_ERR(kSrc, "Failed to lock [%s]", lock.getPath().c_str());
  }
  lock.unlock();
  DRNODE_WARN(kSrc, "Reset local nodeId: [%s]", ok ? "success" : "faled");
  return ok;
}

DRNode DRNode::getLocalNode() {
  std::string id = getLocalNodeId();
  return DRNode(id, id);
}

bool DRNode::isLocalNodeId(const std::string& id) {
  if (id.empty()) return false;
  static const std::string local = getLocalNodeId();
  return !local.empty() && id == local;
}

std::string DRNode::getLocalHostName() {
  char buf[1024];
  std::memset(buf, 0, sizeof buf);
  if (::gethostname(buf, sizeof buf - 1) < 0) DRNODE_ERR(kSrc, "Failed to get hostname.");
  return buf;
}

std::string DRNode::getLocalSerial() {
  std::ifstream in(talvenor::RootPath("/etc/talvenor/host.conf"));
  std::string line;
  while (in && std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos || Trim(line.substr(0, eq)) != "serial") continue;
    std::string v = Trim(line.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.size() > 1023) v.resize(1023);
    return v;
  }
  DRNODE_ERR(kSrc, "Failed to get serial number.");
  return "";
}

}  // namespace UlvoDRNode
