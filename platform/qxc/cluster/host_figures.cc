/*
 * Gathers one host's free, reserved and total resources and its versions into a JSON object and
 * keeps that object in the cluster store. Publishing has a fixed order: collect, find the stored
 * text, let HostFiguresDue compare the two, then write in a transaction bound to the Host record.
 * Reading takes the stored object and lays current reservation figures over it. Absence and
 * failure stay apart in the results: 2 or -ENOENT mean nothing is there, -EIO means a read or
 * write failed.
 */
#include "qxc/cluster/host_figures.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qxc/cluster/package.h"
#include "qxc/resources/reservation.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/records.h"
#include "talvenor/json_util.h"

namespace UlvoQXC {

int HostFiguresCollect(Json::Value& figures) {
  figures = Json::Value(Json::objectValue);
  Json::Value free;
  int64_t held = 0;
  // Both reads must succeed before a figure is set, so a failure here leaves an empty object, not
  // zeros that would look like a full host.
  if (Utils::ReservationManageFreeGet("", free) != 0 ||
      Utils::ReservationManageTotalMemMB(held) != 0)
    return -EIO;
  // A negative free count is published as 0, for example -2 cores as 0.
  figures["free_cpu_core"] = std::max(0, free.get(DB::_k::vcpu_num, 0).asInt());
  figures["free_cpu_pin"] = std::max(0, free.get(DB::_k::cpu_pin_num, 0).asInt());
  figures["free_ram_mib"] = static_cast<Json::Int64>(free.get(DB::_k::vram_size, 0).asInt64());
  figures["reserved_mem_mib"] = static_cast<Json::Int64>(held);
  Json::Value cap;
  if (Utils::ReservationCapacityGet(DB::DBLocalhostID(), cap) != 0) return -EIO;
  figures["capacity_ram_mib"] = cap[DB::_k::vram_size];
  figures["capacity_cpu_core"] = cap[DB::_k::vcpu_num];
  figures["capacity_cpu_pin"] = cap[DB::_k::cpu_pin_num];
  Json::Value host;
  const std::string id = DB::DBLocalhostID();
  // The memory size is optional: without a readable Host record it is left out and the other
  // figures are still returned.
  if (DB::Dashboard(DB::DashCate::Host, id).Get(host, DB::_k::object) == 0 && host.isObject() &&
      host[DB::_k::ram_size].isIntegral()) {
    figures["ram_size_kib"] = host[DB::_k::ram_size];
  }
  NXInfo nx = NXInfo::local();
  figures["vernum"] = nx.vernum;
  figures["critnum"] = nx.critnum;
  TalvenorPkgInfo pkg;
  if (TalvenorPkgInfoGet(pkg) == 0) {
    figures["version"] = pkg.nxo_version.ToString();
    figures["package_version"] = pkg.version.ToString();
  }
  figures["time"] = static_cast<Json::Int64>(time(nullptr));
  return 0;
}

bool HostFiguresDue(const std::string& stored_text, const Json::Value& figures) {
  Json::Value stored;
  if (!talvenor::JsonParse(stored_text, &stored) || !stored.isObject() ||
      !stored["time"].isIntegral() || !figures.isObject() || !figures["time"].isIntegral())
    return true;
  const int64_t age = figures["time"].asInt64() - stored["time"].asInt64();
  // With a stored time of 1000, figures taken at 1299 go on to the comparison and those taken at
  // 1300 are due at once. A negative age is due as well, else a stored time far ahead would hold
  // back the refresh until the clock caught up.
  if (age < 0 || age >= kHostFiguresSlowRefreshSec) return true;
  Json::Value same = stored;
  same["time"] = figures["time"];
  // Text is compared because a parsed number can carry another JSON integer type than a freshly
  // built one of the same value.
  return talvenor::JsonToString(same) != talvenor::JsonToString(figures);
}

int HostFiguresPublish() {
  const std::string id = DB::DBLocalhostID();
  if (id.empty() || id == DB::kErrorPath) return -ENOENT;
  Json::Value figures;
  if (int rc = HostFiguresCollect(figures); rc != 0) return rc;
  // Only into a Host record that exists: a host being joined or just
  // removed must not leave a stray part that reads as a member.
  DB::Dashboard rec(DB::DashCate::Host, id);
  const std::string object_key = rec.PathOf(DB::_k::object);
  const std::string key = rec.PathOf(kHostFiguresPart);
  if (object_key.empty() || key.empty()) return -EINVAL;
  EtcdClient etcd("", 3);
  // The stored figures from this thread's read view when one holds the
  // Host records (a watched copy), else from the store.
  std::string stored;
  bool have = false;
  // A view that answers but lacks the key leaves `have` false, and the figures are then written
  // without a comparison.
  if (std::vector<std::pair<std::string, std::string>> held; DB::ReadSnapshot::Lookup(key, &held)) {
    for (auto& [k, v] : held) {
      if (k != key) continue;
      stored = std::move(v);
      have = true;
    }
  } else {
    have = etcd.Get(key, &stored) == kEtcdOk;
  }
  if (have && !HostFiguresDue(stored, figures)) return 0;
  Json::Value txn;
  // The store tests this at commit, so a Host record removed since the collection makes the
  // transaction fail and nothing is put.
  txn["compare"].append(EtcdCompareKeyExists(object_key));
  Json::Value op;
  op["request_put"]["key"] = key;
  op["request_put"]["value"] = talvenor::JsonToString(figures);
  txn["success"].append(op);
  bool won = false;
  if (etcd.Txn(txn, &won) != kEtcdOk) return -EIO;
  DB::ReadSnapshot::DropAll();
  return won ? 0 : -ENOENT;
}

int HostFiguresGet(const std::string& host_id, Json::Value& figures) {
  if (!DB::IsValidKeySegment(host_id)) return -EINVAL;
  int rc = DB::Dashboard(DB::DashCate::Host, host_id).Get(figures, kHostFiguresPart);
  if (rc == 2) return 2;
  if (rc != 0) return -EIO;
  if (!figures.isObject()) return 2;
  // The free figures are the reservations as they stand now, not as they
  // stood at the last heartbeat.
  Json::Value free, used;
  // Both reads must succeed, or the published values stay, so free and reserved figures never come
  // from different sources.
  if (Utils::ReservationManageFreeGetOn(host_id, "", free) == 0 &&
      Utils::ReservationManageUsedOn(host_id, "", used) == 0) {
    figures["free_cpu_core"] = free[DB::_k::vcpu_num];
    figures["free_cpu_pin"] = free[DB::_k::cpu_pin_num];
    figures["free_ram_mib"] = free[DB::_k::vram_size];
    figures["reserved_mem_mib"] = used[DB::_k::vram_size];
  }
  return 0;
}

}  // namespace UlvoQXC
