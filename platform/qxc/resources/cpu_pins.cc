/*
 * Assigns host cores to guests with pinned vCPUs and records who holds which in a JSON file.
 * GuestPinCoresTake works out the pool and the stale holders first, then chooses cores inside
 * WithRecord, whose file lock makes the read, change and write one step across processes.
 * GuestPinCoresRelease uses the same path to remove an entry.
 */
#include "qxc/resources/cpu_pins.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "qxc/resources/reservation.h"
#include "qxc/store/dashboard.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace {

namespace fs = std::filesystem;

std::string RecordPath() { return talvenor::RootPath("/var/lib/talvenor/qxc/cpu_pins.json"); }

// The pool: the last `pins` CPUs of this process's affinity, never the
// first of them.
std::vector<int> Pool() {
  Json::Value cap;
  // Without a capacity the pool is empty, and a take of one or more cores then ends in -ENOSPC.
  if (Utils::ReservationCapacityGet(DB::DBLocalhostID(), cap) != 0) return {};
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return {};
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  // At least one CPU stays out of the pool. With CPUs 0 to 7, 3 pins give 5, 6 and 7, and 20 pins
  // are cut to 7, giving 1 to 7; a single CPU gives none.
  const size_t pins = static_cast<size_t>(
      std::clamp<int64_t>(cap[DB::_k::cpu_pin_num].asInt64(), 0,
                          std::max<int64_t>(0, static_cast<int64_t>(cpus.size()) - 1)));
  return std::vector<int>(cpus.end() - static_cast<std::ptrdiff_t>(pins), cpus.end());
}

// Runs `change` on the record under its lock; writes it back when
// `change` answers true.
template <typename Change>
int WithRecord(Change change) {
  talvenor::ScopedRootIds root;
  const std::string path = RecordPath();
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  // The lock is a file of its own because writing the record replaces it by a rename, which would
  // leave a lock on the old file.
  int fd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -errno;
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  Json::Value rec;
  if (!talvenor::JsonFromFile(path, &rec) || !rec.isObject()) rec = Json::Value(Json::objectValue);
  int rc = 0;
  if (change(rec, &rc) && !talvenor::JsonToFile(rec, path, 0600)) rc = -EIO;
  // Closing releases the lock, so it must come after the write.
  close(fd);
  return rc;
}

}  // namespace

int GuestPinCoresTake(const std::string& guest, int count, std::vector<int>& cores) {
  cores.clear();
  if (count <= 0) return 0;
  const std::vector<int> pool = Pool();
  // Guests whose reservation here holds no pins hold no cores.
  std::set<std::string> gone;
  {
    Json::Value rec;
    talvenor::ScopedRootIds root;
    if (talvenor::JsonFromFile(RecordPath(), &rec) && rec.isObject())
      for (const auto& g : rec.getMemberNames()) {
        Json::Value cpu;
        // A guest whose reservation cannot be read keeps its cores; only a successful read showing
        // zero pins frees them.
        if (g != guest && Utils::ReservationManageGetGuestCpuCore(g, cpu) == 0 &&
            cpu[DB::_k::cpu_pin_num].asInt64() == 0)
          gone.insert(g);
      }
  }
  return WithRecord([&](Json::Value& rec, int* rc) {
    for (const auto& g : gone) rec.removeMember(g);
    std::set<int> taken;
    for (const auto& g : rec.getMemberNames())
      if (g != guest)
        for (const auto& c : rec[g]) taken.insert(c.asInt());
    std::vector<int> mine;
    // Cores held earlier are kept only while they are still in the pool, which may have shrunk.
    for (const auto& c : rec[guest])
      if (std::find(pool.begin(), pool.end(), c.asInt()) != pool.end() &&
          static_cast<int>(mine.size()) < count)
        mine.push_back(c.asInt());
    // Fills up from the lowest free core. With pool 4 to 7, core 6 already held, core 4 taken by
    // another guest and a count of 2, the guest gets 5 and 6.
    for (int c : pool)
      if (static_cast<int>(mine.size()) < count && !taken.count(c) &&
          std::find(mine.begin(), mine.end(), c) == mine.end())
        mine.push_back(c);
    if (static_cast<int>(mine.size()) < count) {
      talvenor::Log(LOG_ERR, "cpu_pins.cc:%d Guest [%s]: %d cores to pin, %zu free of %zu",
                    __LINE__, guest.c_str(), count, mine.size(), pool.size());
      *rc = -ENOSPC;
      // The take failed, but the removal of stale entries is still worth writing; without any the
      // file stays as it is.
      return !gone.empty();
    }
    std::sort(mine.begin(), mine.end());
    Json::Value list(Json::arrayValue);
    for (int c : mine) list.append(c);
    rec[guest] = list;
    // Filled before the record is written, so the list counts only when the result is 0.
    cores = mine;
    return true;
  });
}

void GuestPinCoresRelease(const std::string& guest) {
  WithRecord([&](Json::Value& rec, int*) {
    const bool held = rec.isMember(guest);
    rec.removeMember(guest);
    return held;
  });
}

}  // namespace UlvoQXC
