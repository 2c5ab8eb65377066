// Signs of life of the agents that keep one writer (qxc/services/agent_alive.h).
#include "qxc/services/agent_alive.h"

#include <fcntl.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>

#include "talvenor/hostroot.h"
#include "talvenor/log.h"
#include "talvenor/small_file.h"
#include "talvenor/stop_signals.h"

namespace UlvoQXC {
namespace {

std::string StampPath(const std::string& service) {
  return talvenor::RootPath("/run/talvenor/alive/" + service);
}

// Replaces the stamp (a rename: a reader never sees half of one).
bool WriteStamp(const std::string& service) {
  const std::string path = StampPath(service);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // The temporary file sits beside the stamp, so the rename stays within one file system and
  // replaces it in one step.
  const std::string tmp = path + ".tmp";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  char text[64];
  const int n = std::snprintf(text, sizeof(text), "%d %lld\n", static_cast<int>(getpid()),
                              static_cast<long long>(AgentClockMs()));
  // A short write counts as a failure, and the previous stamp then stays in place and goes on
  // ageing.
  const bool ok = n > 0 && write(fd, text, static_cast<size_t>(n)) == n;
  close(fd);
  return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

const std::vector<std::string>& AgentsWatchedAlive() {
  static const std::vector<std::string> agents = {"guestevents", "hostwatch"};
  return agents;
}

// Boot time is shared by all processes of the machine and ignores changes of the wall clock, so a
// reader can subtract a stamp that another process wrote. It also counts time spent suspended.
int64_t AgentClockMs() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void AgentLoopBeat(AgentLoop& loop) { loop.last_ms.store(AgentClockMs()); }

// Looks at the loops about once a second and renews the stamp only while none is late, so a single
// stuck loop lets the stamp of the whole service age.
void AgentAliveRun(const std::atomic<bool>& stop, const std::string& service,
                   const std::vector<AgentLoop*>& loops) {
  const int64_t started = AgentClockMs();
  std::set<const AgentLoop*> behind;
  bool failed = false;
  while (!stop.load()) {
    const int64_t now = AgentClockMs();
    bool all = true;
    for (AgentLoop* l : loops) {
      const int64_t last = l->last_ms.load();
      // A zero means the loop has not beaten yet, so its time runs from the start of this
      // function. With an allowance of 5000 ms it is late from 5001 ms on.
      const bool late = now - (last == 0 ? started : last) > l->allowance_ms;
      // The insert succeeds only on the first late pass, which gives one log line per lapse;
      // catching up re-arms it.
      if (late && behind.insert(l).second)
        talvenor::Log(LOG_ERR, "%s:%d Loop [%s] of [%s] has not gone round for %lld ms: no sign "
                      "of life is given",
                      __FILE__, __LINE__, l->name, service.c_str(),
                      static_cast<long long>(now - (last == 0 ? started : last)));
      if (!late) behind.erase(l);
      all = all && !late;
    }
    if (all) {
      const bool ok = WriteStamp(service);
      if (!ok && !failed)
        talvenor::Log(LOG_ERR, "%s:%d Sign of life of [%s] not written", __FILE__, __LINE__,
                      service.c_str());
      failed = !ok;
    }
    talvenor::SleepUnlessStopped(stop, std::chrono::seconds(1));
  }
}

// Returns -1 without a readable stamp or when another process wrote it, so a predecessor's stamp
// is no sign of life for this pid.
int64_t AgentStampAgeMs(const std::string& service, pid_t pid) {
  std::string text;
  if (!talvenor::ReadSmallFile(StampPath(service), &text)) return -1;
  std::istringstream in(text);
  long long who = 0, at = 0;
  if (!(in >> who >> at) || who != pid) return -1;
  const int64_t age = AgentClockMs() - at;
  // Clamped at 0, which keeps negative results for the failures above.
  return age < 0 ? 0 : age;
}

}  // namespace UlvoQXC
