// Lease and fence times and the heartbeat's stamp (qxc/cluster/lease_fence.h).
#include "qxc/cluster/lease_fence.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>

#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/records.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/small_file.h"

namespace UlvoQXC {
namespace {

constexpr int kFenceFloorSec = 3;
// Together with the fence floor of 3 s this makes 5 s the shortest lease.
constexpr int kLeaseOverFenceSec = 2;
constexpr int kMarginFloorSec = 2;
constexpr int kTimesCeilingSec = 300;
constexpr char kTimesPart[] = "liveness_times";

// The settings are looked up in one read of the file (`settings`).
long SettingLong(std::string_view settings, const char* key, long def) {
  // The whole text must be a number: "10" gives 10, while "10s" falls back to the default.
  // Out-of-range text gives the largest or smallest long, which the callers clamp.
  const std::string v = HostSettingIn(settings, key);
  if (v.empty()) return def;
  char* end = nullptr;
  long n = strtol(v.c_str(), &end, 10);
  if (!end || *end != '\0' || end == v.c_str()) return def;
  return n;
}

int SettingInt(std::string_view settings, const char* key, int def, int lo, int hi) {
  // Clamping happens while the value is still a long, so a huge setting cannot wrap around in the
  // cast to int.
  return static_cast<int>(std::clamp<long>(SettingLong(settings, key, def), lo, hi));
}

std::string SettingsText() {
  std::string text;
  HostSettingsRead(&text);
  return text;
}

std::string TimesCopyPath() { return talvenor::RootPath("/var/lib/talvenor/liveness/times"); }

// Takes three numbers in the order lease, fence, margin. `t` changes only when all of them parse
// and pass LeaseTimesCheck, so callers can fall back to other values. The watchdog flag is not
// part of the copy.
bool ReadCopy(LeaseTimes* t) {
  std::string text;
  if (!talvenor::ReadSmallFile(TimesCopyPath(), &text)) return false;
  std::istringstream in(text);
  LeaseTimes c;
  if (!(in >> c.lease_sec >> c.fence_sec >> c.margin_sec)) return false;
  if (!LeaseTimesCheck(c).empty()) return false;
  t->lease_sec = c.lease_sec;
  t->fence_sec = c.fence_sec;
  t->margin_sec = c.margin_sec;
  return true;
}

bool WriteCopy(const LeaseTimes& t) {
  const std::string path = TimesCopyPath();
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // The atomic write keeps a concurrent reader from seeing half a line; the text looks like "10 6
  // 5".
  return talvenor::WriteFileAtomic(path,
                                   std::to_string(t.lease_sec) + " " + std::to_string(t.fence_sec) +
                                       " " + std::to_string(t.margin_sec) + "\n",
                                   0644);
}

DB::Dashboard ControllerRecord() { return DB::Dashboard(DB::DashCate::ClusterController, DB::kSkipPath); }

}  // namespace

namespace {

LeaseTimes LeaseTimesIn(std::string_view settings) {
  LeaseTimes t;
  // A valid local copy of the cluster's times outranks this host's settings.
  if (!ReadCopy(&t)) {
    t.lease_sec = SettingInt(settings, "liveness_lease_sec", 10,
                             kFenceFloorSec + kLeaseOverFenceSec, kTimesCeilingSec);
    // The lease must be settled first because it bounds the fence: a lease of 5 s allows at most 3
    // s, so the default of 6 becomes 3. The lease's own floor keeps this upper bound from falling
    // below the lower one.
    t.fence_sec = SettingInt(settings, "liveness_fence_sec", 6, kFenceFloorSec,
                             t.lease_sec - kLeaseOverFenceSec);
    t.margin_sec =
        SettingInt(settings, "liveness_fence_margin_sec", 5, kMarginFloorSec, kTimesCeilingSec);
  }
  // The watchdog switch is read from this host's settings even when the times come from the copy.
  t.watchdog = HostSettingIn(settings, "liveness_watchdog") == "1";
  return t;
}

}  // namespace

LeaseTimes LeaseTimesGet() { return LeaseTimesIn(SettingsText()); }

namespace {
// Compared record writes give up after this host's lease time.
const bool kRetryWindowSet = [] {
  // Registered during static initialization, so no start code has to do it. The times are looked
  // up at each call, which lets a changed lease take effect without a restart.
  RecordRetryWindowSet([] { return LeaseTimesGet().lease_sec; });
  return true;
}();
}  // namespace

// Returns the first broken rule as text, or an empty string. The fence needs no ceiling test of
// its own: a lease of at most 300 s that is at least 2 s longer limits it to 298 s.
std::string LeaseTimesCheck(const LeaseTimes& t) {
  if (t.fence_sec < kFenceFloorSec)
    return "the fence time must be at least " + std::to_string(kFenceFloorSec) + " s";
  if (t.lease_sec - t.fence_sec < kLeaseOverFenceSec)
    return "the lease time must be at least " + std::to_string(kLeaseOverFenceSec) +
           " s longer than the fence time";
  if (t.margin_sec < kMarginFloorSec)
    return "the fence margin must be at least " + std::to_string(kMarginFloorSec) + " s";
  if (t.lease_sec > kTimesCeilingSec || t.margin_sec > kTimesCeilingSec)
    return "no time may exceed " + std::to_string(kTimesCeilingSec) + " s";
  return "";
}

LeaseTimes LeaseTimesFromSettings() {
  LeaseTimes t;
  const std::string settings = SettingsText();
  // The range is wider than the valid one on purpose, so that a bad setting still fails
  // LeaseTimesCheck: 999999 becomes 100000 and is refused, not turned into 300. It also keeps the
  // check's subtraction from overflowing.
  auto clip = [](long n) { return static_cast<int>(std::clamp<long>(n, -1, 100000)); };
  t.lease_sec = clip(SettingLong(settings, "liveness_lease_sec", 10));
  t.fence_sec = clip(SettingLong(settings, "liveness_fence_sec", 6));
  t.margin_sec = clip(SettingLong(settings, "liveness_fence_margin_sec", 5));
  t.watchdog = HostSettingIn(settings, "liveness_watchdog") == "1";
  return t;
}

int LeaseTimesStore(const LeaseTimes& t, std::string* why) {
  const std::string reason = LeaseTimesCheck(t);
  if (!reason.empty()) {
    if (why) *why = reason;
    return -EINVAL;
  }
  Json::Value v(Json::objectValue);
  v["lease_sec"] = t.lease_sec;
  v["fence_sec"] = t.fence_sec;
  v["margin_sec"] = t.margin_sec;
  if (ControllerRecord().Set(v, kTimesPart) != 0) {
    if (why) *why = "the cluster store did not take the times";
    return -EIO;
  }
  // The store write decides the result. If the copy is not written here, LeaseTimesFollowStore
  // finds the difference when it next runs and writes it.
  WriteCopy(t);
  return 0;
}

int LeaseTimesFollowStore() {
  Json::Value v;
  const int rc = ControllerRecord().Get(v, kTimesPart);
  // 2 means that no times are stored, and the local copy or the settings stay in force.
  if (rc == 2) return 0;
  if (rc != 0) return -EIO;
  if (!v.isObject() || !v["lease_sec"].isInt() || !v["fence_sec"].isInt() ||
      !v["margin_sec"].isInt())
    return -EINVAL;
  LeaseTimes t;
  t.lease_sec = v["lease_sec"].asInt();
  t.fence_sec = v["fence_sec"].asInt();
  t.margin_sec = v["margin_sec"].asInt();
  // Stored times that break the rules are refused before they can replace a valid copy.
  if (!LeaseTimesCheck(t).empty()) return -EINVAL;
  LeaseTimes now;
  // An equal copy is not rewritten, so 1 tells the caller that the times on this host really
  // changed.
  if (ReadCopy(&now) && now.lease_sec == t.lease_sec && now.fence_sec == t.fence_sec &&
      now.margin_sec == t.margin_sec)
    return 0;
  return WriteCopy(t) ? 1 : -EIO;
}

int64_t BootClockMs() {
  struct timespec ts;
  // This clock also counts time spent suspended, so a host that slept past its fence time finds
  // its lease lapsed on waking. It is not moved by wall clock changes but restarts at boot, hence
  // the boot id in each stamp.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string BootId() {
  // The same for the process's whole life: read once (a failed read is
  // tried again on the next call).
  static std::mutex mu;
  static std::string known;
  {
    // The lock is released before the file is read. Two first callers may both read it, which does
    // no harm as they get the same id.
    std::lock_guard<std::mutex> lk(mu);
    if (!known.empty()) return known;
  }
  std::string id;
  talvenor::ReadSmallFile("/proc/sys/kernel/random/boot_id", &id);
  // Cuts at the newline; without one, find gives the largest size and the text keeps its length.
  id.resize(std::min(id.find('\n'), id.size()));
  std::lock_guard<std::mutex> lk(mu);
  if (!id.empty()) known = id;
  return id;
}

std::string BeatStampPath() { return talvenor::RootPath("/run/talvenor/liveness/beat"); }

bool BeatStampWrite(int64_t ms, int lease_sec) {
  const std::string path = BeatStampPath();
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  const std::string boot = BootId();
  int64_t since = ms;
  BeatStamp prev;
  // `since` marks the start of an unbroken run of renewals. It carries over only within one boot
  // and while the last stamp is younger than its fence time: with a 6 s fence and a stamp at 10000
  // ms, a write at 15000 keeps the old start and one at 16000 begins a new run.
  if (BeatStampRead(&prev) && prev.boot == boot && prev.since > 0 && prev.since <= prev.ms &&
      BootClockMs() - prev.ms <
          static_cast<int64_t>(FenceSecFor(LeaseTimesGet(), prev.lease_sec)) * 1000)
    since = prev.since;
  return talvenor::WriteFileAtomic(path,
                                   boot + " " + std::to_string(ms) + " " +
                                       std::to_string(lease_sec) + " " + std::to_string(since) +
                                       "\n",
                                   0644);
}

bool BeatStampRead(BeatStamp* stamp) {
  std::string text;
  if (!talvenor::ReadSmallFile(BeatStampPath(), &text)) return false;
  std::istringstream in(text);
  std::string boot;
  long long ms = 0;
  // The boot id and the time are required, and `stamp` stays untouched when either is missing.
  if (!(in >> boot >> ms) || ms < 0) return false;
  // Older writers left out the fields at the end: no lease is 0
  // (unknown), no since is the renewal itself.
  int lease = 0;
  long long since = 0;
  if (in >> lease) {
    if (lease < 0) lease = 0;
    if (!(in >> since)) since = 0;
  } else {
    lease = 0;
  }
  // Keeps `since` between 1 and `ms` for a positive `ms`: a time of 5000 with a start of 9000
  // gives 5000.
  if (since <= 0 || since > ms) since = ms;
  stamp->boot = boot;
  stamp->ms = ms;
  stamp->lease_sec = lease;
  stamp->since = since;
  return true;
}

LeaseVerdict LeaseJudge(const BeatStamp* stamp, const std::string& boot, int64_t now_ms,
                        int fence_sec) {
  // Times from different boots cannot be compared, so a stamp from before a restart counts as no
  // lease.
  if (!stamp || stamp->boot.empty() || stamp->boot != boot) return LeaseVerdict::kNoLease;
  // The limit itself is lapsed: with a 6 s fence, an age of 5999 ms is held and 6000 ms is not.
  return now_ms - stamp->ms >= static_cast<int64_t>(fence_sec) * 1000 ? LeaseVerdict::kLapsed
                                                                       : LeaseVerdict::kHeld;
}

int FenceSecFor(const LeaseTimes& t, int lease_sec) {
  if (lease_sec <= 0) return t.fence_sec;
  // The fence must end before the lease actually granted, which may be shorter than the configured
  // one. With a fence of 6, a lease of 10 gives 6, a lease of 5 gives 3, and a lease of 2 gives
  // the minimum of 1.
  return std::max(1, std::min(t.fence_sec, lease_sec - kLeaseOverFenceSec));
}

LeaseVerdict LeaseVerdictNow() {
  // A host outside any cluster holds no lease and fences nothing, whatever
  // a stamp of its former membership says.
  const std::string settings = SettingsText();
  if (HostSettingIn(settings, "host_id").empty()) return LeaseVerdict::kOutside;
  BeatStamp stamp;
  const bool have = BeatStampRead(&stamp);
  // The membership test and the times use the same settings text, so an edit between them cannot
  // mix two states.
  return LeaseJudge(have ? &stamp : nullptr, BootId(), BootClockMs(),
                    FenceSecFor(LeaseTimesIn(settings), have ? stamp.lease_sec : 0));
}

bool LeaseAllowsGuests(LeaseVerdict v) {
  // A missing lease and a lapsed one both refuse guests.
  return v == LeaseVerdict::kHeld || v == LeaseVerdict::kOutside;
}

}  // namespace UlvoQXC
