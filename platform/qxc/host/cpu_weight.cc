/*
 * Gives running guests their CPU share by moving each QEMU process into a control group that
 * carries the guest's weight. RebalanceGuestCpuWeights takes the guests from the pid files, finds
 * the controller's mount, then per guest reads the weight, makes the group, sets the weight and
 * moves the pid; last it removes groups of guests that are gone. GuestCpuCgroupDir builds its path
 * from the same helpers, so it names the folder the rebalance uses. Nothing is remembered between
 * calls: mounts, pid files and stored weights are read anew.
 */
#include "qxc/host/cpu_weight.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "qxc/store/dashboard.h"
#include "qxc/host/libvirt_env.h"
#include "qxc/store/records.h"
#include "qxc/host/service.h"
#include "qxc/store/validators.h"
#include "talvenor/log.h"

namespace UlvoQXC {
namespace {

constexpr int kDefaultWeight = 256;
constexpr int kMinWeight = 8;
constexpr int kMaxWeight = 1024;

// "a//b" gives "a", "", "b"; a trailing separator adds no empty last piece, and an empty text
// gives an empty list, so callers check the size before indexing.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string piece;
  while (std::getline(ss, piece, sep)) out.push_back(piece);
  return out;
}

// Undoes the octal escapes of /proc/self/mountinfo ("\040" for a blank).
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The first digit stops at 3 so that the value fits a byte: "\377" is 3*64 + 7*8 + 7 = 255,
    // and "\040" is 4*8 = 32. A backslash without three such digits is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
        s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 +
                                      (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool WriteText(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = write(fd, text.data(), text.size());
  // close() may change errno, and the rebalance logs the reason of the failed write.
  int err = errno;
  close(fd);
  errno = err;
  return n == static_cast<ssize_t>(text.size());
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Makes `dir` (and its parents below `top`); on cgroup v2 enables the CPU
// controller for the children of every folder on the way.
bool MakeGroup(const std::string& top, const std::string& rel, bool v2) {
  std::string dir = top;
  for (const std::string& part : Split(rel, '/')) {
    if (part.empty()) continue;
    // On v2 a folder has cpu.weight only when its parent hands the controller down, so this write
    // comes before the mkdir. For "talvenor/H/G" it touches the top, "talvenor" and "H", but not
    // "G": v2 does not let a group below the root both hold processes and pass such controllers
    // on.
    if (v2 && !WriteText(dir + "/cgroup.subtree_control", "+cpu")) return false;
    dir += "/" + part;
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// The guest's stored weight, held to the accepted range. False when the
// store cannot be read.
bool StoredWeight(const std::string& guest, int* weight) {
  Json::Value conf;
  int rc = vgConfGet(guest, conf);
  if (rc == -2) conf = Json::Value(Json::objectValue);  // no record: the default
  else if (rc != 0) return false;
  const Json::Value& v = conf[DB::_k::cpu_weight];
  long w = kDefaultWeight;
  if (v.isIntegral()) {
    w = static_cast<long>(v.asInt64());
  } else if (v.isString()) {
    char* end = nullptr;
    errno = 0;
    w = strtol(v.asCString(), &end, 10);
    // The whole text must be a number: "512" counts, while "512x", "" or a value too large for
    // long gives 256. A readable 5000 is cut to 1024 below, and 3 is raised to 8.
    if (errno != 0 || end == v.asCString() || *end) w = kDefaultWeight;
  }
  if (w < kMinWeight) w = kMinWeight;
  if (w > kMaxWeight) w = kMaxWeight;
  *weight = static_cast<int>(w);
  return true;
}

// Running guests of this host: guest id -> QEMU pid.
std::vector<std::pair<std::string, pid_t>> RunningGuests() {
  std::vector<std::pair<std::string, pid_t>> out;
  std::string dir = LibvirtRunDir() + "/qemu";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".pid") != 0) continue;
    std::string id = name.substr(0, name.size() - 4);
    if (!Utils::isUUID(id)) continue;
    std::string text = ReadFirstLine(dir + "/" + name);
    char* end = nullptr;
    long pid = strtol(text.c_str(), &end, 10);
    // Zero and negative numbers must go: kill() would take them for process groups.
    if (text.empty() || *end || pid <= 0) continue;
    // Signal 0 only asks whether the process exists. EPERM means that it does, under another user;
    // other errors mark a stale pid file.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) continue;
    out.emplace_back(id, static_cast<pid_t>(pid));
  }
  closedir(d);
  return out;
}

// The host id becomes a folder name, hence the checks; "" tells callers that no group path can be
// built.
std::string HostGroup() {
  std::string host = DB::DBLocalhostID();
  if (host.empty() || !DB::IsValidKeySegment(host) || host == DB::kErrorPath) return "";
  return "talvenor/" + host;
}

}  // namespace

bool CpuControllerDir(std::string* dir, bool* v2) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line, v2dir;
  while (std::getline(in, line)) {
    // id parent dev root mountpoint options [optional...] - fstype source superoptions
    size_t sep = line.find(" - ");
    if (sep == std::string::npos) continue;
    std::vector<std::string> head = Split(line.substr(0, sep), ' ');
    std::vector<std::string> tail = Split(line.substr(sep + 3), ' ');
    // Optional fields vary in number, so the mount point is counted from the line's start
    // (head[4]) and the type and options from the " - " marker (tail[0], tail[2]).
    if (head.size() < 5 || tail.size() < 3) continue;
    const std::string mnt = Unescape(head[4]);
    if (tail[0] == "cgroup") {
      // Whole options are compared, so "cpuset" or "cpuacct" does not pass for "cpu".
      for (const std::string& opt : Split(tail[2], ',')) {
        if (opt == "cpu") {
          *dir = mnt;
          *v2 = false;
          return true;
        }
      }
    } else if (tail[0] == "cgroup2" && v2dir.empty()) {
      // A v2 mount is only remembered here, because a v1 mount further down the list still takes
      // precedence.
      for (const std::string& c : Split(ReadFirstLine(mnt + "/cgroup.controllers"), ' ')) {
        if (c == "cpu") v2dir = mnt;
      }
    }
  }
  if (v2dir.empty()) return false;
  *dir = v2dir;
  *v2 = true;
  return true;
}

std::string GuestCpuCgroupDir(const std::string& guest_id) {
  std::string top, host = HostGroup();
  bool v2 = false;
  if (host.empty() || !Utils::isUUID(guest_id) || !CpuControllerDir(&top, &v2)) return "";
  return top + "/" + host + "/" + guest_id;
}

int RebalanceGuestCpuWeights() {
  ScopedRootPrivilege root;
  auto guests = RunningGuests();
  std::string top, host = HostGroup();
  bool v2 = false;
  bool have_controller = CpuControllerDir(&top, &v2);
  // Without guests, a missing controller or host id is no error, as there is nothing to set. When
  // both are present the run goes on, to clean up old groups.
  if (guests.empty() && (!have_controller || host.empty())) return 0;
  if (!have_controller) {
    talvenor::Log(LOG_ERR, "%s:%d No CPU cgroup controller for guest weights", __FILE__,
                  __LINE__);
    return -ENOTSUP;
  }
  if (host.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d No host id for guest cgroups", __FILE__, __LINE__);
    return -EIO;
  }
  int result = 0;
  std::set<std::string> running;
  for (const auto& [id, pid] : guests) {
    // Noted before any step can fail, so the cleanup below does not take a guest with a failed
    // weight for a stopped one.
    running.insert(id);
    int weight = kDefaultWeight;
    if (!StoredWeight(id, &weight)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to read cpu weight of guest [%s]", __FILE__, __LINE__,
                    id.c_str());
      result = -EIO;
      continue;
    }
    std::string rel = host + "/" + id;
    std::string dir = top + "/" + rel;
    const char* file = v2 ? "/cpu.weight" : "/cpu.shares";
    // The weight is set before the process moves in, so the guest does not run at the new group's
    // default weight in between.
    if (!MakeGroup(top, rel, v2) || !WriteText(dir + file, std::to_string(weight)) ||
        !WriteText(dir + "/cgroup.procs", std::to_string(pid))) {
      int err = errno;
      if (kill(pid, 0) != 0 && errno == ESRCH) continue;  // stopped meanwhile
      talvenor::Log(LOG_ERR, "%s:%d Failed to set cpu weight %d of guest [%s] in %s: %s",
                    __FILE__, __LINE__, weight, id.c_str(), dir.c_str(), strerror(err));
      result = -EIO;
      continue;
    }
    talvenor::Log(LOG_INFO, "%s:%d guest [%s] cpu weight %d", __FILE__, __LINE__, id.c_str(),
                  weight);
  }
  // Groups of guests that stopped: an empty group goes, a busy one stays.
  std::string hostdir = top + "/" + host;
  if (DIR* d = opendir(hostdir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      // The UUID test passes over the group's control files and "." and "..".
      if (Utils::isUUID(name) && !running.count(name)) rmdir((hostdir + "/" + name).c_str());
    }
    closedir(d);
  }
  return result;
}

}  // namespace UlvoQXC
