/*
 * Decides whether a core call must fail by reading the JSON switch file afresh on each question,
 * so an edit takes effect in a running process. Taking a fault keeps one descriptor throughout:
 * check the file, lock, read, then count down or fire. The number and text look-ups parse the file
 * by path, without lock or write. Each first probes for the file and stops there when it is
 * absent.
 */
#include "qxc/store/faults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {

std::string FaultFilePath() { return talvenor::RootPath("/etc/talvenor/faults.json"); }

namespace {

// Reads the whole open file.
bool ReadAll(int fd, std::string* text) {
  text->clear();
  if (lseek(fd, 0, SEEK_SET) < 0) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text->append(buf, static_cast<size_t>(n));
    if (text->size() > (1u << 20)) return false;
  }
}

// Replaces the content of the open file.
bool WriteAll(int fd, const std::string& text) {
  // Rewriting in place keeps the inode that waiting takers lock. Truncation matters when the text
  // shrinks, as from 10 to 9: a leftover byte would spoil the JSON.
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) < 0) return false;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool FaultTake(const std::string& function, int* result, Json::Value* out) {
  std::string path = FaultFilePath();
  if (access(path.c_str(), F_OK) != 0) return false;
  talvenor::ScopedRootIds root;
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  // Checked on the descriptor, so the file judged is the one read. Mode 0640 is refused, since
  // 0640 & 0077 is 0040.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 0077) != 0) {
    close(fd);
    return false;
  }
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  bool fire = false;
  std::string text;
  Json::Value all;
  // Looking up an absent name adds a null to `all`; that is no object, so nothing is written back.
  if (ReadAll(fd, &text) && talvenor::JsonParse(text, &all) && all.isObject() &&
      all[function].isObject()) {
    Json::Value& entry = all[function];
    Json::Int64 after = entry["after"].isIntegral() ? entry["after"].asInt64() : 0;
    // With "after" at 2, two calls pass, storing 1 then 0; the third fires, and so do later ones,
    // since firing writes nothing.
    if (after > 0) {
      entry["after"] = after - 1;
      WriteAll(fd, talvenor::JsonToString(all));
    } else {
      fire = true;
      if (result) *result = entry["result"].isIntegral() ? entry["result"].asInt() : -1;
      if (out) *out = entry.get("out", Json::Value());
    }
  }
  flock(fd, LOCK_UN);
  close(fd);
  return fire;
}

namespace Utils {

namespace {

// The switch file's entry `name` (null when the file is absent or does not
// parse).
Json::Value Entry(const std::string& name) {
  std::string path = FaultFilePath();
  if (access(path.c_str(), F_OK) != 0) return Json::Value();
  Json::Value faults;
  {
    talvenor::ScopedRootIds root;
    if (!talvenor::JsonFromFile(path, &faults) || !faults.isObject()) return Json::Value();
  }
  return faults[name];
}

}  // namespace

int FaultCode(const std::string& name) {
  const Json::Value v = Entry(name);
  return v.isIntegral() ? v.asInt() : 0;
}

bool FaultNames(const std::string& name, const std::string& value) {
  const Json::Value v = Entry(name);
  return v.isString() && v.asString() == value;
}

}  // namespace Utils

}  // namespace UlvoQXC
