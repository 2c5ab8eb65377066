/*
 * Scales stored guest weights to kernel CPU shares, applies them through virsh and weighs the
 * group that holds the guests. A rebalance goes from the daemon's pid files to each guest's
 * configuration, converts the weight for the mounted cgroup version and sets it live. The
 * partition comes last because its weight is the sum of what the guests' groups hold in the kernel
 * by then, not of the stored weights. Nothing is cached between calls, so a repeated call works
 * from current values.
 */
#include "qxc/services/cpu_weight.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "qxc/store/dashboard.h"
#include "qxc/services/libvirt_env.h"
#include "qxc/services/instance.h"
#include "qxc/store/records.h"
#include "qxc/services/service.h"
#include "qxc/store/validators.h"
#include "talvenor/log.h"

namespace UlvoQXC {
namespace {

constexpr int kDefaultWeight = 256;
constexpr int kMinWeight = 8;
constexpr int kMaxWeight = 1024;

// Empty pieces between separators are kept, but none after a final one: "a,,b" gives "a", "", "b"
// and "a," gives just "a".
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
    // The first digit stops at 3 so that the value fits one byte: "\377" is 3*64 + 7*8 + 7 = 255.
    // A backslash without three such digits after it is copied as it stands.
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
  // close() may overwrite errno, and the caller logs the reason the write failed.
  int err = errno;
  close(fd);
  errno = err;
  return n == static_cast<ssize_t>(text.size());
}

// A file that is missing or cannot be read gives the same empty string as an empty one; callers
// take it as "no process" or "no value".
std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The guest's stored weight. False when the store cannot be read.
bool StoredWeight(const std::string& guest, int* weight) {
  Json::Value conf;
  int rc = vgConfGet(guest, conf);
  if (rc == -2) conf = Json::Value(Json::objectValue);  // no record: the default
  else if (rc != 0) return false;
  *weight = GuestCpuWeight(conf);
  return true;
}

// True when the control group `dir` or one of the groups right below it
// holds a process (the daemon keeps a guest's threads in groups below the
// guest's own).
bool GroupBusy(const std::string& dir) {
  if (!ReadFirstLine(dir + "/cgroup.procs").empty()) return true;
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool busy = false;
  while (!busy) {
    struct dirent* e = readdir(d);
    if (!e) break;
    if (e->d_type != DT_DIR || e->d_name[0] == '.') continue;
    busy = !ReadFirstLine(dir + "/" + e->d_name + "/cgroup.procs").empty();
  }
  closedir(d);
  return busy;
}

// True when the daemon no longer runs the guest (stopped meanwhile).
bool GuestGone(const std::string& id, pid_t pid) {
  // Signal 0 sends nothing and just tests the pid. ESRCH alone proves that the process is gone; on
  // any other result the daemon is asked.
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::string out;
  if (VirshRun({"domstate", id}, &out) != 0) return true;
  // A prefix test, so the line end that virsh prints after the state does not matter.
  return out.rfind("shut off", 0) == 0 || out.rfind("crashed", 0) == 0;
}

// Running guests of this host: guest id -> QEMU pid.
std::vector<std::pair<std::string, pid_t>> RunningGuests() {
  std::vector<std::pair<std::string, pid_t>> out;
  std::string dir = LibvirtRunDir() + "/qemu";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // The length test comes first: size() - 4 would wrap around for a shorter name, and a bare
    // ".pid" carries no id.
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".pid") != 0) continue;
    std::string id = name.substr(0, name.size() - 4);
    if (!Utils::isUUID(id)) continue;
    std::string text = ReadFirstLine(dir + "/" + name);
    char* end = nullptr;
    long pid = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end || pid <= 0) continue;
    // EPERM means that the process exists under another user, so the guest still counts as
    // running.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) continue;
    out.emplace_back(id, static_cast<pid_t>(pid));
  }
  closedir(d);
  return out;
}

}  // namespace

bool CpuControllerDir(std::string* dir, bool* v2) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line, v2dir;
  while (std::getline(in, line)) {
    // id parent dev root mountpoint options [optional...] - fstype source superoptions
    size_t sep = line.find(" - ");
    // The number of optional fields before " - " varies, so the line is cut there and each half is
    // indexed from its own start.
    if (sep == std::string::npos) continue;
    std::vector<std::string> head = Split(line.substr(0, sep), ' ');
    std::vector<std::string> tail = Split(line.substr(sep + 3), ' ');
    if (head.size() < 5 || tail.size() < 3) continue;
    const std::string mnt = Unescape(head[4]);
    if (tail[0] == "cgroup") {
      for (const std::string& opt : Split(tail[2], ',')) {
        // Whole options are compared, so "cpuset" or "cpuacct" alone does not pass for "cpu".
        if (opt == "cpu") {
          *dir = mnt;
          *v2 = false;
          // A v1 mount settles the search at once, while a cgroup2 mount is just remembered, since
          // a later line may still show a v1 mount that holds the controller.
          return true;
        }
      }
    } else if (tail[0] == "cgroup2" && v2dir.empty()) {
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

int GuestCpuWeight(const Json::Value& conf) {
  const Json::Value& v = conf.isObject() ? conf[DB::_k::cpu_weight] : Json::Value::nullSingleton();
  long w = kDefaultWeight;
  if (v.isIntegral()) {
    // Large values are cut before the conversion because asInt64() throws on a number beyond the
    // signed 64-bit range.
    w = v.isUInt64() && v.asUInt64() > static_cast<Json::UInt64>(kMaxWeight)
            ? kMaxWeight
            : static_cast<long>(v.asInt64());
  } else if (v.isString()) {
    char* end = nullptr;
    errno = 0;
    w = strtol(v.asCString(), &end, 10);
    // The whole text must be a number: "512" gives 512, while "512x", an empty text or one too
    // large for a long falls back to 256.
    if (errno != 0 || end == v.asCString() || *end) w = kDefaultWeight;
  }
  if (w < kMinWeight) w = kMinWeight;
  if (w > kMaxWeight) w = kMaxWeight;
  return static_cast<int>(w);
}

int GuestCpuShares(int weight, bool v2) {
  if (weight < kMinWeight) weight = kMinWeight;
  if (weight > kMaxWeight) weight = kMaxWeight;
  if (!v2) return weight * 4;
  // Adding half the divisor rounds to the nearest: weight 8 gives (800 + 128) / 256 = 3, weight
  // 1024 gives 102528 / 256 = 400.
  int w = (weight * 100 + kDefaultWeight / 2) / kDefaultWeight;
  return w < 1 ? 1 : w;
}

bool GuestCpuPartition(CpuPartition* p) {
  std::string top;
  bool v2 = false;
  if (!CpuControllerDir(&top, &v2)) return false;
  // systemd's own test of whether it runs the machine (sd_booted): the
  // daemon then places its guests in systemd's slice for machines.
  struct stat st;
  if (lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode)) return false;
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf() returns -1 on failure. At least one processor keeps `most` from falling below
  // `least`, which std::clamp in GuestCpuPartitionBalance requires.
  if (cpus < 1) cpus = 1;
  p->dir = top + "/machine";
  p->file = v2 ? "cpu.weight" : "cpu.shares";
  p->least = GuestCpuShares(kDefaultWeight, v2);
  // With 8 processors this is 8192 on v1 (8 x 1024) and 800 on v2 (8 x 100). The caps are the
  // largest values the kernel takes in each file.
  p->most = std::min(p->least * cpus, v2 ? 10000L : 262144L);
  return true;
}

int GuestCpuPartitionBalance() {
  CpuPartition p;
  if (!GuestCpuPartition(&p)) return 0;
  ScopedRootPrivilege root;
  DIR* d = opendir(p.dir.c_str());
  if (!d) return 0;  // made by the daemon with its first guest
  long sum = 0;
  while (struct dirent* e = readdir(d)) {
    if (e->d_type != DT_DIR || e->d_name[0] == '.') continue;
    const std::string group = p.dir + "/" + e->d_name;
    if (!GroupBusy(group)) continue;  // left by a guest that stopped
    std::string text = ReadFirstLine(group + "/" + p.file);
    char* end = nullptr;
    long w = strtol(text.c_str(), &end, 10);
    if (!text.empty() && *end == '\0' && w > 0) sum += w;
  }
  closedir(d);
  // On v1 with 8 processors, busy groups of 1024 and 2048 give 3072; with no busy group the sum 0
  // is raised to 1024.
  const long weight = std::clamp(sum, p.least, p.most);
  if (ReadFirstLine(p.dir + "/" + p.file) == std::to_string(weight)) return 0;
  if (!WriteText(p.dir + "/" + p.file, std::to_string(weight))) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to weigh the guests' partition %s: %s", __FILE__,
                  __LINE__, p.dir.c_str(), strerror(errno));
    return -EIO;
  }
  return 0;
}

int RebalanceGuestCpuWeights() {
  auto guests = RunningGuests();
  // Without guests the partition still has to drop back to its least weight, and returning here
  // avoids LibvirtDaemonUp, which may start a daemon.
  if (guests.empty()) return GuestCpuPartitionBalance();
  std::string top;
  bool v2 = false;
  if (!CpuControllerDir(&top, &v2)) {
    talvenor::Log(LOG_ERR, "%s:%d No CPU cgroup controller for guest weights", __FILE__,
                  __LINE__);
    return -ENOTSUP;
  }
  if (!LibvirtDaemonUp()) return -EIO;
  int result = 0;
  for (const auto& [id, pid] : guests) {
    int weight = kDefaultWeight;
    if (!StoredWeight(id, &weight)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to read cpu weight of guest [%s]", __FILE__, __LINE__,
                    id.c_str());
      result = -EIO;
      // One guest's failure is kept in `result` and the loop goes on, so the others still get
      // their weights.
      continue;
    }
    const int shares = GuestCpuShares(weight, v2);
    std::string out;
    if (VirshRun({"schedinfo", id, "--live", "cpu_shares=" + std::to_string(shares)}, nullptr,
                 &out) != 0) {
      // A guest may stop between the listing and this call; that is no failure of the rebalance.
      if (GuestGone(id, pid)) continue;
      talvenor::Log(LOG_ERR, "%s:%d Failed to set cpu weight %d of guest [%s]: %s", __FILE__,
                    __LINE__, weight, id.c_str(), talvenor::LogText(out, 512).c_str());
      result = -EIO;
      continue;
    }
    talvenor::Log(LOG_INFO, "%s:%d guest [%s] cpu weight %d (shares %d)", __FILE__, __LINE__,
                  id.c_str(), weight, shares);
  }
  // Runs even after a guest failed, and an earlier guest error is kept over the partition's own.
  if (int rc = GuestCpuPartitionBalance(); rc != 0 && result == 0) result = rc;
  return result;
}

}  // namespace UlvoQXC
