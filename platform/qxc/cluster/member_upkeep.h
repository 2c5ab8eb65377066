// Core calls a member host answers about itself or does to itself for the
// cluster: the cluster's operating-system compatibility record, the
// incompatible-upgrade mark, temporary session tokens,
// memory and CPU-core use, and the renewal of an ARP entry.
//
// Files under the host root:
//   etc/talvenor/version.json  {"vernum","critnum","compatible_vernum",
//                               "compatible_critnum","ver"}: the numbers of
//                               NXInfo::local() and the version text ("ver",
//                               default "NXO 7.2") of UlvoConf::Info.
// Store: ClusterController part "compatibility_record" {"vernum","critnum",
// "compatible_vernum","compatible_critnum"}.
//
// Every call answers 0 (or the value named) on success and a negative value
// on failure; nothing is thrown.
//
// Thread safety: each call is a few store requests, one file operation or
// one child process; any thread.
#pragma once

#include <json/json.h>

#include <chrono>
#include <string>

#include "qxc/store/records.h"

namespace UlvoConf {

// The NAS core information: the member `key` of etc/talvenor/version.json
// as text ("ver" defaults to the build's "NXO 7.2"), `def` when absent.
std::string Info(const std::string& key, const std::string& def);

}  // namespace UlvoConf

namespace UlvoQXC {

// The cluster's compatibility record. Get: 0 with the record, -2 when none
// is stored, other negative values on failure.
int CompatibilityRecordGet(NXInfo& record);
// Stores `record` as the cluster's when none is stored or when it is newer
// (vernum, critnum) than the stored one, or equally new with another
// compatible pair: 1 when the stored record changed, 0 when it was kept,
// negative on failure or for a record that is not valid. Failure switch
// "QXCCompatibilityRecordUpdate" (qxc/store/faults.h).
int QXCCompatibilityRecordUpdate(const NXInfo& record);
// Removes the cluster's record (removing none succeeds).
int QXCCompatibilityRecordReset();

// The incompatible-upgrade mark of the cluster (qxc/cluster/upgrade.h).
int IncompatibleUpgradeSet();
int IncompatibleUpgradeUnset();

// Temporary session tokens (webapi/session.h), valid for 300 seconds: of the
// package user (setting "package_user", default "admin"), and of "admin"
// bound to the remote user's address (session tag "remote_ip:<ip>"). 0 with
// the token; negative when the address is not an IP address or no session
// could be granted. Tokens are secrets: never logged.
int QXCSessionCreatePkgUserTmp(std::string& token);
int QXCSessionCreateAdminUserTmp(std::string& token, const std::string& remote_user_ip);

// Memory of this host from /proc/meminfo, in MiB: fills "memory_size"
// (MemTotal), "memory_free" (MemAvailable) and "memory_used" into `out` (an
// object). Negative when /proc/meminfo cannot be read.
int QXCHostMemoryGet(Json::Value& out);

// Renews this host's ARP entry of another member: looks up its address (Host
// record member "ip") and runs `ip neigh flush to <ip>` (argv, no shell;
// setting "ip_bin", default /usr/sbin/ip). Negative without a usable record
// or when the command fails.
int QXCHostArpTableRenew(const std::string& host_id);

namespace Utils {

// True for a non-zero integer.
bool IsNotZero(const int& value);

// The reserved vCPUs and pinned cores of every guest of this host
// (qxc/resources/reservation.h). 0 on success, non-zero on failure.
int ReservationManageGetCpuCoreAll(int& used_cores, int& used_pins);

// Elapsed time since construction (monotonic clock).
class Timer {
 public:
  Timer() : start_(std::chrono::steady_clock::now()) {}
  long long ElapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
        .count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace Utils
}  // namespace UlvoQXC
