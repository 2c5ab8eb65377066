// Lease and fence times and the heartbeat's stamp (qxc/cluster/lease_fence.h).
#include "qxc/cluster/lease_fence.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qxc/store/etcd_client.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"

namespace UlvoQXC {
namespace {

int SettingInt(const char* key, int def, int lo, int hi) {
  const std::string v = HostSetting(key);
  if (v.empty()) return def;
  char* end = nullptr;
  long n = strtol(v.c_str(), &end, 10);
  if (!end || *end != '\0') return def;
  return static_cast<int>(std::clamp<long>(n, lo, hi));
}

}  // namespace

LeaseTimes LeaseTimesGet() {
  LeaseTimes t;
  t.lease_sec = SettingInt("liveness_lease_sec", 10, 5, 300);
  t.fence_sec = SettingInt("liveness_fence_sec", 6, 2, t.lease_sec - 2);
  t.margin_sec = SettingInt("liveness_fence_margin_sec", 5, 0, 300);
  t.watchdog = HostSetting("liveness_watchdog") == "1";
  return t;
}

int64_t BootClockMs() {
  struct timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string BootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

std::string BeatStampPath() { return talvenor::RootPath("/run/talvenor/liveness/beat"); }

bool BeatStampWrite(int64_t ms) {
  const std::string path = BeatStampPath();
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  const std::string boot = BootId();
  int64_t since = ms;
  BeatStamp prev;
  if (BeatStampRead(&prev) && prev.boot == boot && prev.since > 0 && prev.since <= prev.ms &&
      BootClockMs() - prev.ms < static_cast<int64_t>(LeaseTimesGet().fence_sec) * 1000)
    since = prev.since;
  return talvenor::WriteFileAtomic(
      path, boot + " " + std::to_string(ms) + " " + std::to_string(since) + "\n", 0644);
}

bool BeatStampRead(BeatStamp* stamp) {
  std::ifstream in(BeatStampPath());
  std::string boot;
  long long ms = 0;
  if (!(in >> boot >> ms) || ms < 0) return false;
  long long since = 0;
  if (!(in >> since) || since <= 0 || since > ms) since = ms;
  stamp->boot = boot;
  stamp->ms = ms;
  stamp->since = since;
  return true;
}

LeaseVerdict LeaseJudge(const BeatStamp* stamp, const std::string& boot, int64_t now_ms,
                        int fence_sec) {
  if (!stamp || stamp->boot.empty() || stamp->boot != boot) return LeaseVerdict::kNoLease;
  return now_ms - stamp->ms >= static_cast<int64_t>(fence_sec) * 1000 ? LeaseVerdict::kLapsed
                                                                       : LeaseVerdict::kHeld;
}

LeaseVerdict LeaseVerdictNow() {
  // A host outside any cluster holds no lease and fences nothing, whatever
  // a stamp of its former membership says.
  if (HostSetting("host_id").empty()) return LeaseVerdict::kNoLease;
  BeatStamp stamp;
  const bool have = BeatStampRead(&stamp);
  return LeaseJudge(have ? &stamp : nullptr, BootId(), BootClockMs(), LeaseTimesGet().fence_sec);
}

}  // namespace UlvoQXC
