/*
 * Keeps the local node's id in node.info and measures transfer speed between nodes. An id lookup
 * first reads the file under a shared lock and, when no id comes back, makes one under an
 * exclusive lock, reading again before writing so that an id stored meanwhile wins. The sync speed
 * test creates a file in the published folder, asks the other node to download it over each local
 * connection in turn until one answers, then removes it. The download speed test is the side that
 * runs the measuring script on a given url.
 */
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
#include "sitelink/node_api.h"
#include "sitelink/node_db.h"
#include "sitelink/node_sender.h"
#include "nxlib/nxlib.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"

namespace UlvoDRNode {

namespace {

constexpr const char* kSrc = "dr_node";
// A name apart from node.info: resetLocalNodeId unlinks node.info, and a lock held on that file
// itself would go with it.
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

// The first node_id line ends the search, so later duplicates are ignored. A line such as `
// node_id = "abc" ` gives abc, while node_id2=abc is skipped because the whole key must match.
// kFound says only that the line exists; its value may be empty, and callers have to test for
// that.
InfoRead ReadInfo(const std::string& path, std::string* id) {
  std::ifstream in(path, std::ios::binary);
  // Only ENOENT counts as missing. Other open errors, such as denied access, are reported apart so
  // that CreateNodeId does not write over a file it could not see into.
  if (!in) return errno == ENOENT ? InfoRead::kMissing : InfoRead::kUnreadable;
  std::string line;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    auto eq = t.find('=');
    if (eq == std::string::npos || Trim(t.substr(0, eq)) != "node_id") continue;
    std::string v = Trim(t.substr(eq + 1));
    // One pair of quotes is removed, after trimming, so blanks inside the quotes stay part of the
    // id. The size test keeps a lone quote from matching as both ends.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.size() > kMaxIdLen) v.resize(kMaxIdLen);
    *id = v;
    return InfoRead::kFound;
  }
  // A normal end of file sets eof and fail but not bad, so this singles out a real read error from
  // a file without a node_id line.
  if (in.bad()) return InfoRead::kUnreadable;
  return InfoRead::kNoId;
}

// Read phase: the stored id, "" when there is none. `lock_failed` is set when
// node.info exists but could not be read under the shared lock.
std::string ReadNodeIdFromConf(bool* lock_failed) {
  *lock_failed = false;
  const std::string path = NodeInfoPath();
  // With no file there is nothing to lock, and lock_failed stays false, which lets getLocalNodeId
  // go on to create an id.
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
  // The uuid is made before the lock is taken, so the lock covers just the second read and the
  // write. After seven empty results the method gives up.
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
  // A node_id line with an empty value does not count as stored; it falls through and is replaced
  // by the new uuid.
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

// Takes no lock itself. On false, *id keeps its old value; on true it may still be empty.
bool ReadNodeInfoFile(const std::string& path, std::string* id) {
  std::string v;
  if (ReadInfo(path, &v) != InfoRead::kFound) return false;
  *id = v;
  return true;
}

// Refuses what ReadInfo could not give back unchanged: more than 127 characters would be cut, and
// a line break would split the line. The id abc is written as node_id="abc", and this one line is
// the whole content handed over, so other lines of an older file are not carried along.
bool WriteNodeInfoFile(const std::string& path, const std::string& id) {
  if (id.size() > kMaxIdLen || id.find_first_of("\"\r\n") != std::string::npos) return false;
  return talvenor::WriteFileAtomic(path, "node_id=\"" + id + "\"\n", 0644);
}

// Returns "" when the id can be neither read nor created. The root ids are taken first because
// both phases touch the files, and the guard, declared first, is destroyed last.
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

// A missing file already counts as reset. Otherwise the exclusive lock keeps the removal from
// falling between another process's read and write of the id.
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
  // Looked up on the first call with a non-empty id and then kept for the life of the process, so
  // later calls read no file.
  static const std::string local = getLocalNodeId();
  return !local.empty() && id == local;
}

std::string DRNode::getLocalHostName() {
  char buf[1024];
  std::memset(buf, 0, sizeof buf);
  // Passing one byte less than the zeroed buffer leaves the last byte zero, so the text is
  // terminated even if a long name is cut.
  if (::gethostname(buf, sizeof buf - 1) < 0) DRNODE_ERR(kSrc, "Failed to get hostname.");
  return buf;
}

std::string DRNode::getLocalSerial() {
  std::ifstream in(talvenor::RootPath("/etc/talvenor/host.conf"));
  std::string line;
  while (in && std::getline(in, line)) {
    auto eq = line.find('=');
    // The first line whose trimmed key is exactly serial decides the result; a line starting with
    // # fails this comparison. The value is unquoted as in ReadInfo and cut at 1023 characters.
    if (eq == std::string::npos || Trim(line.substr(0, eq)) != "serial") continue;
    std::string v = Trim(line.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.size() > 1023) v.resize(1023);
    return v;
  }
  DRNODE_ERR(kSrc, "Failed to get serial number.");
  return "";
}

namespace {

constexpr char kNodeSrc[] = "node";
constexpr char kDownloadScript[] = "/usr/ulvo/ulvodr/sbin/TestDownloadSpeed.sh";
constexpr char kSyncScript[] = "/usr/ulvo/ulvodr/sbin/TestSyncSpeed.sh";
constexpr char kModuleFilesDir[] = "/usr/ulvo/ulvodr/www";

// The first line of a stream, line feed included ("" when none).
std::string FirstLine(FILE* f) {
  std::string line;
  // An int, so that EOF stays distinct from a byte of value 255.
  int c;
  while ((c = fgetc(f)) != EOF) {
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  // Drain the rest so the script never blocks on a full pipe.
  while (fgetc(f) != EOF) {
  }
  return line;
}

// A plain file name of the published folder: no folder part.
bool PlainFileName(const std::string& name) {
  // The name is appended to both the download url and the path that TestSyncSpeed unlinks, so a
  // slash or a dot entry could point outside the published folder.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Runs the setup script; the test file's name ("" when none was made).
std::string TestSyncSpeedMakeTestFile() {
  std::string script = talvenor::RootPath(kSyncScript);
  FILE* f = NXLIBCPopen(script.c_str(), "r", "setup", static_cast<char*>(nullptr));
  if (f == nullptr) {
    DRNODE_ERR(kNodeSrc, "Failed to execute command %s.", kSyncScript);
    return "";
  }
  std::string name = FirstLine(f);
  NXLIBCPclose(f);
  // The line end is no part of the name.
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name;
}

}  // namespace

std::string Node::TestDownloadSpeed(const std::string& url, int retries, int timeout) {
  // 407 is a starting value that each exit below replaces with 401 or 0.
  SetErr(407, Json::Value());
  // The url may come from another node: only web urls reach the script.
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
    DRNODE_ERR(kNodeSrc, "Bad url to test download speed");
    SetErr(401, Json::Value());
    return "";
  }
  std::string retries_text = UlvoDRCore::ToString(retries);
  std::string timeout_text = UlvoDRCore::ToString(timeout);
  std::string script = talvenor::RootPath(kDownloadScript);
  FILE* f = NXLIBCPopen(script.c_str(), "r", "--", url.c_str(), retries_text.c_str(),
                        timeout_text.c_str(), static_cast<char*>(nullptr));
  if (f == nullptr) {
    DRNODE_ERR(kNodeSrc, "Failed to exec the command [%s].", kDownloadScript);
    SetErr(401, Json::Value());
    return "";
  }
  // The returned text keeps its line feed, if the script printed one.
  std::string speed = FirstLine(f);
  SetErr(0, Json::Value());
  NXLIBCPclose(f);
  return speed;
}

// Here 407 survives when the node is unknown or no connection gives a successful answer, provided
// the test file can be removed.
std::string Node::TestSyncSpeed(const std::string& node_id, int retries, int timeout) {
  SetErr(407, Json::Value());
  std::string name = TestSyncSpeedMakeTestFile();
  if (name.empty() || !PlainFileName(name)) {
    DRNODE_ERR(kNodeSrc, "Sync speed test file create failed.");
    SetErr(401, Json::Value());
    return "";
  }
  std::string result;
  DRNode node;
  if (!DRNodeDB::Get(node_id, node)) {
    DRNODE_ERR(kNodeSrc, "Node [%s] not exists.", node_id.c_str());
  } else {
    for (const Conn& conn : Conn::listLocal()) {
      NodeSender sender(node_id);
      std::string url = conn.protocol + "://" + conn.addr + ":" + UlvoDRCore::ToString(conn.port) +
                        "/webman/modules/ulvodr/" + name;
      DRNODE_INFO(kNodeSrc, "Download url: %s", url.c_str());
      UlvoDRCore::Response answer =
          sender.process(WebAPI::getDRNodeTestDownloadSpeedAPI(url, retries, timeout));
      // A failed answer moves on to the next local connection; the first successful one ends the
      // loop. With three connections where the first fails and the second answers, the third is
      // not tried.
      if (!answer.isSuccess()) continue;
      if (!answer.hasDataField("speed") || !answer.getDataField("speed").isString()) {
        DRNODE_ERR(kNodeSrc, "Field 'speed' sould exist, being a string.");
        SetErr(401, Json::Value());
      }
      result = answer.getDataFieldtoStr("speed");
      break;
    }
  }
  // Reached for an unknown node too, so the test file is removed whatever the outcome of the loop.
  std::string path = talvenor::RootPath(kModuleFilesDir) + "/" + name;
  if (unlink(path.c_str()) != 0) SetErr(401, Json::Value());
  // Must stay after the unlink check: a measured speed reports 0 even if removing the file has
  // just set 401.
  if (!result.empty()) SetErr(0, Json::Value());
  return result;
}

}  // namespace UlvoDRNode
