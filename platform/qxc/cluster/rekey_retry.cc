// The re-key of the cluster CA finished by a running member
// (qxc/cluster/rekey_retry.h).
#include "qxc/cluster/rekey_retry.h"

#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "qxc/cluster/membership.h"
#include "qxc/cluster/removal_notice.h"
#include "qxc/cluster/store_leave.h"
#include "qxc/ca/cluster_ca.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/stop_signals.h"

namespace UlvoQXC {
namespace {

int SettingInt(const char* key, int def, int low, int high) {
  const std::string v = HostSetting(key);
  char* end = nullptr;
  const long n = v.empty() ? def : std::strtol(v.c_str(), &end, 10);
  if (!v.empty() && (end == nullptr || *end != 0)) return def;
  return static_cast<int>(std::clamp<long>(n, low, high));
}

}  // namespace

int RekeyJobRetryOnce(std::string* why) {
  const std::string self = DB::DBLocalhostID();
  if (self.empty() || self == DB::kErrorPath) return 0;
  Json::Value entry;
  bool settled = false;
  if (CaRekeyJobEntry(self, &entry, &settled) != 0) {
    // This host's store member does not read the store (its peers may no
    // longer take its certificates): the members it kept are asked.
    const RekeyAskResult asked = RekeyAskHosts(StoreMemberHostsKept(), nullptr);
    switch (asked.kind) {
      case RekeyAskResult::kEntry:
        entry = asked.entry;
        settled = asked.settled;
        break;
      case RekeyAskResult::kCurrent:
        return 0;
      case RekeyAskResult::kNotCurrent:
      case RekeyAskResult::kForeignTag:
        *why = "no member confirms this host's cluster trust (it missed the renewal of the "
               "cluster credential, or trusts another CA): it must be removed and added again";
        return -EPERM;
      case RekeyAskResult::kNoAnswer:
        // (A store that is down for every member is no re-key's concern,
        // unless this host is half way through one.)
        if (!ClusterCaRekeyPending()) return 0;
        *why = "the cluster store cannot be read here and no member answered";
        return -EAGAIN;
    }
  }
  if (!entry.isObject()) return 0;
  if (!settled) {
    *why = "the member running the re-key is still sending its stages";
    return -EAGAIN;
  }
  // Finished earlier (the store did not take it then): only the job is
  // told.
  if (CaRekeyJobDoneHere() == 0) return 1;
  int rc = entry.isMember("finish_after") ? CaRekeyJobFinishAfter(entry["finish_after"], why)
                                          : CaRekeyJobApplyHere(entry, why);
  if (rc != 0) return rc;
  rc = CaRekeyJobDoneHere();
  if (rc != 0) {
    *why = "the new CA is taken, but the store did not take this host out of the job yet";
    return rc == -EAGAIN ? -EIO : rc;
  }
  return 1;
}

void RekeyJobRetryRun(const std::atomic<bool>& stop) {
  constexpr int kLookEverySec = 10;
  constexpr int kLongestWaitSec = 120;
  std::string tried;  // the entry the tries below are of
  int tries = 0;
  // (Not at once: a start of the host finishes a missed re-key itself.)
  int wait = kLookEverySec;  // seconds until the next look
  bool gave_up = false;
  while (!talvenor::SleepUnlessStopped(stop, std::chrono::seconds(wait))) {
    const int first = SettingInt("ca_rekey_retry_sec", 5, 1, kLongestWaitSec);
    const int most = SettingInt("ca_rekey_retry_tries", 12, 1, 1000);
    wait = kLookEverySec;
    // The entry a failure is counted against (a new removal makes another).
    Json::Value entry;
    const std::string self = DB::DBLocalhostID();
    const std::string now =
        self.empty() || CaRekeyJobEntry(self, &entry) != 0 || !entry.isObject()
            ? tried
            : talvenor::JsonToString(entry["sealed_ca"]);
    if (now != tried) {
      tried = now;
      tries = 0;
      gave_up = false;
    }
    if (gave_up) continue;
    std::string why;
    const int rc = RekeyJobRetryOnce(&why);
    if (rc == 0) {
      tries = 0;
      continue;
    }
    if (rc == 1) {
      talvenor::Log(LOG_NOTICE, "%s:%d This host finished, while it ran, the re-key of the "
                    "cluster CA it had not finished (after %d failed tr%s): it trusts the new CA "
                    "alone", __FILE__, __LINE__, tries, tries == 1 ? "y" : "ies");
      tries = 0;
      continue;
    }
    if (rc == -EAGAIN && (why.find("still sending") != std::string::npos ||
                          why.find("waiting for host") != std::string::npos))
      continue;
    ++tries;
    if (rc == -EPERM || tries >= most) {
      gave_up = true;
      talvenor::Log(LOG_ERR, "%s:%d This host gave up the re-key of the cluster CA it had not "
                    "finished after %d tr%s: %s. It trusts the former CA beside the new one "
                    "until tvhostctl start finishes it; if that fails too, remove this host "
                    "and add it again", __FILE__, __LINE__, tries, tries == 1 ? "y" : "ies",
                    why.c_str());
      continue;
    }
    wait = std::min(kLongestWaitSec, first << std::min(tries - 1, 10));
    talvenor::Log(LOG_WARNING, "%s:%d The re-key of the cluster CA this host had not finished "
                  "failed again (try %d of %d): %s; next try in %d s", __FILE__, __LINE__, tries,
                  most, why.c_str(), wait);
  }
}

}  // namespace UlvoQXC
