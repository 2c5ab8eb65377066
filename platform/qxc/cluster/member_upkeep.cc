/*
 * Keeps the cluster's compatibility record and incompatible-upgrade mark, and answers a host's
 * questions about its own versions, memory and reserved cores. The record travels between the
 * store and NXInfo through one pair of JSON converters, and an update reads the stored record
 * before deciding whether to write. Store answers are turned into this module's own codes, where a
 * 2 from the store means that nothing is there. Output arguments are assigned only after the steps
 * that can fail, so a caller's value survives an error.
 */
#include "qxc/cluster/member_upkeep.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <tuple>
#include <vector>

#include "qxc/cluster/cluster_init.h"
#include "qxc/local/run.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/faults.h"
#include "qxc/resources/reservation.h"
#include "qxc/services/service.h"
#include "qxc/cluster/upgrade.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "webapi/session.h"

namespace UlvoConf {

// The file is read again on each call, and an unreadable or non-object file counts as empty.
// Numbers and booleans come back as their JSON text, while a null, array or object member gives
// `def`.
std::string Info(const std::string& key, const std::string& def) {
  Json::Value v;
  if (!talvenor::JsonFromFile(talvenor::RootPath("/etc/talvenor/version.json"), &v) || !v.isObject()) {
    v = Json::Value(Json::objectValue);
  }
  if (key == "ver" && !v.isMember("ver")) return "NXO 7.2";
  const Json::Value& m = v[key];
  if (m.isString()) return m.asString();
  if (m.isNumeric() || m.isBool()) return talvenor::JsonToString(m);
  return def;
}

}  // namespace UlvoConf

namespace UlvoQXC {
namespace {

using DB::Dashboard;
using DB::DashCate;

constexpr char kCompatPart[] = "compatibility_record";
constexpr long long kTmpTokenTtl = 300;

Dashboard Controller() { return Dashboard(DashCate::ClusterController, DB::kSkipPath); }

Json::Value ToJson(const NXInfo& r) {
  Json::Value v(Json::objectValue);
  v["vernum"] = r.vernum;
  v["critnum"] = r.critnum;
  v["compatible_vernum"] = r.compatible_vernum;
  v["compatible_critnum"] = r.compatible_critnum;
  return v;
}

// All four members are checked before the first is assigned, so a record with one missing or
// non-integer number leaves `r` as it was.
bool FromJson(const Json::Value& v, NXInfo* r) {
  if (!v.isObject()) return false;
  for (const char* k : {"vernum", "critnum", "compatible_vernum", "compatible_critnum"}) {
    if (!v[k].isInt()) return false;
  }
  r->vernum = v["vernum"].asInt();
  r->critnum = v["critnum"].asInt();
  r->compatible_vernum = v["compatible_vernum"].asInt();
  r->compatible_critnum = v["compatible_critnum"].asInt();
  return true;
}

// Runs argv (no shell, output discarded, as qxc/local/run.h runs a child);
// true when it exits 0.
bool RunQuiet(const std::vector<std::string>& argv) { return QXCRunArgv(argv) == 0; }

}  // namespace

bool NXInfo::valid() const {
  if (vernum <= 0 || compatible_vernum <= 0 || critnum < 0 || compatible_critnum < 0) return false;
  // The pairs compare in order, critnum deciding only between equal vernums: for version (7, 2) a
  // compatible pair of (6, 9) passes and (7, 3) does not.
  return std::tie(compatible_vernum, compatible_critnum) <= std::tie(vernum, critnum);
}

int CompatibilityRecordGet(NXInfo& record) {
  Json::Value v;
  int rc = Controller().Get(v, kCompatPart);
  if (rc == 2) return -2;
  if (rc != 0) return -EIO;
  NXInfo r;
  if (!FromJson(v, &r)) return -EINVAL;
  record = r;
  return 0;
}

int QXCCompatibilityRecordUpdate(const NXInfo& record) {
  int fault = 0;
  if (FaultTake("QXCCompatibilityRecordUpdate", &fault)) return fault;
  if (!record.valid()) return -EINVAL;
  NXInfo stored;
  int rc = CompatibilityRecordGet(stored);
  // An absent (-2) or malformed (-EINVAL) record is overwritten below. Any other failure stops
  // here, because a newer record might be stored unseen.
  if (rc != 0 && rc != -2 && rc != -EINVAL) return rc;
  if (rc == 0) {
    auto newer = std::tie(record.vernum, record.critnum);
    auto have = std::tie(stored.vernum, stored.critnum);
    // With (7, 5) stored, a host at (7, 3) changes nothing; one at (7, 5) with another compatible
    // pair passes both checks and is written.
    if (newer < have) return 0;
    if (newer == have && record.compatible_vernum == stored.compatible_vernum &&
        record.compatible_critnum == stored.compatible_critnum) {
      return 0;
    }
  }
  return Controller().Set(ToJson(record), kCompatPart) == 0 ? 1 : -EIO;
}

int QXCCompatibilityRecordReset() {
  int rc = Controller().RmDirForce(kCompatPart);
  return rc == 0 || rc == 2 ? 0 : -EIO;
}

// Entering an incompatible upgrade keeps this host's local data as it was
// (the upgrade backup that export answers from); leaving it drops that.
int IncompatibleUpgradeSet() {
  // A backup that already exists is kept, so a repeated call does not replace the earlier data. A
  // failed backup is only logged and the mark is still attempted.
  if (!QXCLocalDataBackupTxzIsExist() && QXCLocalDataBackupTxz() != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to back up local data for the upgrade", __FILE__, __LINE__);
  }
  if (!QXCIsDashboardWritable(30)) return -EIO;
  return QXCSetIncompatibleUpgrading() == 0 ? 0 : -EIO;
}
int IncompatibleUpgradeUnset() {
  // The mark goes first: if it cannot be cleared, the backup stays for the upgrade still in force.
  if (QXCUnsetIncompatibleUpgrading() != 0) return -EIO;
  return QXCLocalDataBackupTxzRemove() == 0 ? 0 : -EIO;
}

int QXCSessionCreatePkgUserTmp(std::string& token) {
  std::string sid;
  if (ULVO::APISession::Grant(HostSetting("package_user", "admin"), "Talvenor:package", kTmpTokenTtl,
                              &sid) != 0) {
    return -EACCES;
  }
  token = sid;
  return 0;
}

int QXCSessionCreateAdminUserTmp(std::string& token, const std::string& remote_user_ip) {
  unsigned char buf[16];
  // The text must parse as an address before it becomes part of the session tag; 16 bytes hold
  // either family.
  if (inet_pton(AF_INET, remote_user_ip.c_str(), buf) != 1 &&
      inet_pton(AF_INET6, remote_user_ip.c_str(), buf) != 1) {
    return -EINVAL;
  }
  std::string sid;
  if (ULVO::APISession::Grant("admin", "remote_ip:" + remote_user_ip, kTmpTokenTtl, &sid) != 0) {
    return -EACCES;
  }
  token = sid;
  return 0;
}

int QXCHostMemoryGet(Json::Value& out) {
  std::ifstream in("/proc/meminfo");
  if (!in) return -EIO;
  long long total = -1, avail = -1;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string name;
    long long kib = 0;
    if (!(ls >> name >> kib)) continue;
    if (name == "MemTotal:") total = kib;
    if (name == "MemAvailable:") avail = kib;
  }
  if (total < 0) return -EIO;
  // Without a usable MemAvailable the host reports no free memory, not too much. Normally 8388608
  // KiB total and 2097152 available give 8192, 2048 and 6144 MiB.
  if (avail < 0 || avail > total) avail = 0;
  if (!out.isObject()) out = Json::Value(Json::objectValue);
  out["memory_size"] = static_cast<Json::Int64>(total / 1024);
  out["memory_free"] = static_cast<Json::Int64>(avail / 1024);
  out["memory_used"] = static_cast<Json::Int64>((total - avail) / 1024);
  return 0;
}

int QXCHostArpTableRenew(const std::string& host_id) {
  Json::Value rec;
  if (Dashboard(DashCate::Host, host_id).Get(rec, DB::_k::object) != 0 || !rec.isObject()) return -ENOENT;
  const std::string ip = rec.get(DB::_k::ip, "").asString();
  unsigned char buf[16];
  // An empty or missing address fails here too, before root is taken and the command runs.
  if (inet_pton(AF_INET, ip.c_str(), buf) != 1 && inet_pton(AF_INET6, ip.c_str(), buf) != 1) {
    return -EINVAL;
  }
  // The neighbour table is the kernel's: root for the change.
  ScopedRootPrivilege root;
  return RunQuiet({HostSetting("ip_bin", "/usr/sbin/ip"), "neigh", "flush", "to", ip}) ? 0 : -EIO;
}

namespace Utils {

bool IsNotZero(const int& value) { return value != 0; }

int ReservationManageGetCpuCoreAll(int& used_cores, int& used_pins) {
  Json::Value used;
  // On failure the code is passed on unchanged and neither count is touched.
  if (int rc = ReservationManageUsedOn(DB::DBLocalhostID(), "", used); rc != 0) return rc;
  used_cores = used[DB::_k::vcpu_num].asInt();
  used_pins = used[DB::_k::cpu_pin_num].asInt();
  return 0;
}

}  // namespace Utils
}  // namespace UlvoQXC
