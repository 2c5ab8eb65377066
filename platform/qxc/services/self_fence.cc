// The host's record of its self-fences (qxc/services/self_fence.h).
#include "qxc/services/self_fence.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <vector>

#include "qxc/clusterlog/cluster_log.h"
#include "qxc/local/host_addr.h"
#include "qxc/local/root_privilege.h"
#include "qxc/services/agent_alive.h"
#include "talvenor/hostroot.h"
#include "talvenor/log.h"
#include "talvenor/json_util.h"
#include "talvenor/small_file.h"

namespace UlvoQXC {
namespace {

std::string RecordPath() { return talvenor::RootPath("/run/talvenor/self-fences"); }
std::string MarkPath() { return talvenor::RootPath("/run/talvenor/host-held-out"); }

// The kernel's id of this boot ("" when it cannot be read).
std::string BootId() {
  std::string id;
  // An empty id matches no line in RecentFences, as a word read from a line is never empty.
  if (!talvenor::ReadSmallFile("/proc/sys/kernel/random/boot_id", &id)) return "";
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// One self-fence: when (boot clock, ms) and the host watch it stopped.
struct Fence {
  // Comparable only within one boot, which is why each record line also carries the boot id.
  int64_t ms = 0;
  int watch_pid = 0;
};

// The self-fences of this boot within the window before `now`, oldest
// first.
std::vector<Fence> RecentFences(const std::string& boot, int64_t now) {
  std::vector<Fence> out;
  std::string text;
  if (!talvenor::ReadSmallFile(RecordPath(), &text)) return out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string at_boot;
    long long ms = 0;
    int pid = 0;
    // A line that is cut short, malformed or from another boot is passed over by itself; the lines
    // after it still count.
    if (!(words >> at_boot >> ms >> pid) || at_boot != boot || pid <= 0) continue;
    // The window's far edge is included: with 600 s, a fence at 1000 ms counts up to 601000 and is
    // out at 601001. A time later than `now` is dropped.
    if (ms <= now && now - ms <= static_cast<int64_t>(kSelfFenceWindowSec) * 1000)
      out.push_back({ms, pid});
  }
  return out;
}

std::string HeldOutWords(int fences) {
  return "Host [" + Utils::GetHostname() + "] fenced itself " + std::to_string(fences) +
         " times in " + std::to_string(kSelfFenceWindowSec / 60) +
         " minutes because its service supervisor [ulvoqxcd] hung and could not be ended: it "
         "takes no lease (its guests stay with the cluster's recovery) until an administrator "
         "starts it with `tvhostctl start`.";
}

}  // namespace

int SelfFenceNote(int watch_pid) {
  if (watch_pid <= 0) return -EINVAL;
  ScopedRootPrivilege root;
  const std::string boot = BootId();
  const int64_t now = AgentClockMs();
  std::vector<Fence> fences = RecentFences(boot, now);
  bool noted = false;
  // Watchers that stopped the same host watch pass the same pid, so the second finds it here and
  // leaves the count as it was.
  for (const Fence& f : fences) noted = noted || f.watch_pid == watch_pid;
  if (!noted) fences.push_back({now, watch_pid});
  std::string text;
  // The record is rewritten from the filtered list, so lines of other boots and those past the
  // window drop out here. New fences go last, which keeps the file oldest first.
  for (const Fence& f : fences)
    text += boot + " " + std::to_string(f.ms) + " " + std::to_string(f.watch_pid) + "\n";
  std::error_code ec;
  // The error is not looked at here: without the folder, the write below fails and is answered
  // with -EIO.
  std::filesystem::create_directories(talvenor::RootPath("/run/talvenor"), ec);
  if (!talvenor::WriteFileAtomic(RecordPath(), text, 0644)) {
    talvenor::Log(LOG_ERR, "%s:%d This host's self-fence could not be noted in %s", __FILE__,
                  __LINE__, RecordPath().c_str());
    return -EIO;
  }
  const int count = static_cast<int>(fences.size());
  // At or above the limit, not just equal to it: if the mark could not be written at the third
  // fence, a later note tries again. Once the mark is there, further notes neither rewrite it nor
  // log again.
  if (count >= kSelfFenceLimit && !HostHeldOut()) {
    const std::string words = HeldOutWords(count);
    if (!talvenor::WriteFileAtomic(MarkPath(), words + "\n", 0644)) {
      talvenor::Log(LOG_ERR, "%s:%d This host could not hold itself out (%s not written)",
                    __FILE__, __LINE__, MarkPath().c_str());
      return -EIO;
    }
    talvenor::Log(LOG_ERR, "%s:%d %s", __FILE__, __LINE__, words.c_str());
    ClusterLogAdd("", kClusterLogError, "%s", words.c_str());
  }
  return count;
}

int SelfFencesRecent() {
  ScopedRootPrivilege root;
  return static_cast<int>(RecentFences(BootId(), AgentClockMs()).size());
}

bool HostHeldOut() {
  ScopedRootPrivilege root;
  // Being there is what counts; the mark's text is read only for the reason.
  return access(MarkPath().c_str(), F_OK) == 0;
}

std::string HostHeldOutReason() {
  if (!HostHeldOut()) return "";
  ScopedRootPrivilege root;
  std::string text;
  if (!talvenor::ReadSmallFile(MarkPath(), &text)) text.clear();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // A mark without words (unreadable, or written by hand) still holds
  // the host out.
  return text.empty() ? "This host holds itself out of the cluster: it takes no lease until an "
                        "administrator starts it with `tvhostctl start`."
                      : text;
}

bool HostHeldOutEnd(const std::string& tag) {
  ScopedRootPrivilege root;
  // The record goes before the mark, and even when there is no mark: fences left behind would
  // count towards the limit again, and a single new one could hold the host out at once.
  unlink(RecordPath().c_str());
  // The removal itself tells whether the host was held out; when no mark was removed, nothing is
  // logged.
  if (unlink(MarkPath().c_str()) != 0) return false;
  talvenor::Log(LOG_NOTICE, "%s:%d This host held itself out after its self-fences: [%s] ends "
                "it, the host watch starts again", __FILE__, __LINE__, tag.c_str());
  ClusterLogAdd("", kClusterLogInfo,
                "Host [%s] was started by an administrator: it takes its lease again after "
                "it had held itself out for its self-fences.",
                Utils::GetHostname().c_str());
  return true;
}

}  // namespace UlvoQXC
